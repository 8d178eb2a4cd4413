/* phaser, flanger and chorus between a mock source and sink: their option
 * and start errors, how their words are taken, fixed delays by value (a
 * sweep of no depth), the phaser's shortest delay line and the chorus tail.
 * The swept delays and rates are measured end to end (tests/cli). */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

ChainPlan plan_of(const std::string& name, std::vector<std::string> args,
                  std::vector<int32_t> input, unsigned channels = 1, double rate = 1000)
{
    ChainPlan p;
    p.effects = {{name, std::move(args)}};
    p.input = std::move(input);
    p.channels = channels;
    p.rate = rate;
    p.precision = 32;
    return p;
}

std::vector<int32_t> noise(size_t n, int shift = 2)
{
    std::vector<int32_t> v(n);
    uint32_t x = 99;
    for (int32_t& s : v) {
        x = 1664525u * x + 1013904223u;
        s = (int32_t)x >> shift;
    }
    return v;
}

struct error_row {
    std::vector<std::string> args;
    std::string message; /* "" for the usage alone */
    bool at_start = false;
};

void expect_errors(const char* name, const std::vector<error_row>& rows, unsigned channels = 1)
{
    for (const error_row& w : rows) {
        SCOPED_TRACE(std::string(name) + " " + ::testing::PrintToString(w.args));
        MessageLog log;
        ChainResult r =
            run_chain(plan_of(name, w.args, std::vector<int32_t>(channels * 4), channels));
        EXPECT_EQ(w.at_start ? r.added : r.options, NYK_EOF);
        if (!w.message.empty()) {
            EXPECT_TRUE(log.has(1, w.message)) << log.dump();
        }
        if (!w.at_start && w.message.find(": to many") == std::string::npos) {
            EXPECT_TRUE(log.has_part(1, "usage: ")) << log.dump();
        }
    }
}

TEST(Phaser, OptionErrorsAndWarnings)
{
    auto range = [](const char* name, const char* lo, const char* hi) {
        return std::string("parameter `") + name + "' must be between " + lo + " and " + hi;
    };
    expect_errors("phaser", {
                                {{"1.5"}, range("in_gain", "0", "1")},
                                {{"0.5", "-1"}, range("out_gain", "0", "1000000000")},
                                {{"0.5", "0.5", "6"}, range("delay_ms", "0", "5")},
                                {{"0.5", "0.5", "3", "1"}, range("decay", "0", "0.99")},
                                {{"0.5", "0.5", "3", "0.5", "3"}, range("mod_speed", "0.1", "2")},
                                {{"0.5x"}, range("in_gain", "0", "1")},
                                {{"-x"}, ""},
                                {{"-s", "-t"}, ""},
                                {{"-st"}, ""},
                                {{"0.5", "-s", "1"}, ""},
                            });
    MessageLog log;
    EXPECT_TRUE(run_chain(plan_of("phaser", {"0.9", "0.9", "3", "0.5", "0.5"}, noise(100))).ok());
    EXPECT_TRUE(log.has(2, "warning: gain-in might cause clipping")) << log.dump();
    EXPECT_TRUE(log.has(2, "warning: gain-out might cause clipping")) << log.dump();
    log.clear();
    /* Numbers may stop early: the shape word follows whatever came. */
    EXPECT_TRUE(run_chain(plan_of("phaser", {"0.3", "-t"}, noise(100))).ok());
    EXPECT_TRUE(run_chain(plan_of("phaser", {}, noise(100))).ok());
    EXPECT_EQ(log.count(2), 0u) << log.dump();
}

TEST(Phaser, DelayUnderHalfASampleUsesOneSample)
{
    /* 0.1 ms at 1000 Hz is a tenth of a sample: the line is one sample
     * long, so each output feeds back the previous one. */
    const std::vector<int32_t> in = noise(3000, 3);
    ChainResult r = run_chain(plan_of("phaser", {"0.5", "0.8", "0.1", "0.5", "0.5"}, in));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.out.size(), in.size());
    double v = 0;
    uint64_t clips = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        v = in[i] * 0.5 + v * 0.5;
        ASSERT_EQ(r.out[i], ref_round(v * 0.8, clips)) << i;
    }
}

TEST(Flanger, FixedDelayWithoutDepth)
{
    /* No depth: the delayed copy is exactly delay samples late; width 100
     * mixes both halves equally, regen 50 feeds the delayed one back. */
    std::vector<int32_t> in(40);
    in[0] = 1 << 28;
    ChainResult r = run_chain(plan_of("flanger", {"5", "0", "0", "100"}, in));
    ASSERT_TRUE(r.ok());
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(r.out[i], i == 0 || i == 5 ? 1 << 27 : 0) << i;

    r = run_chain(plan_of("flanger", {"5", "0", "50", "100"}, in));
    ASSERT_TRUE(r.ok());
    /* in_gain 1/2, delay gain 1/2 (1 - 1/2); each pass round the loop
     * halves the echo, and the loop is a sample longer than the line, as
     * the last delayed value is fed back with the next input. */
    for (size_t i = 0; i < in.size(); ++i) {
        const bool echo = i >= 5 && (i - 5) % 6 == 0;
        const double want = i == 0 ? 0.5 : echo ? 0.25 * std::ldexp(1, -(int)((i - 5) / 6)) : 0;
        EXPECT_EQ(r.out[i], (int32_t)std::lround(want * (1 << 28))) << i;
    }
}

TEST(Flanger, WordsAndErrors)
{
    {
        MessageLog log;
        ASSERT_TRUE(
            run_chain(plan_of("flanger", {"0", "2", "0", "71", "0.5", "triangle"}, noise(100)))
                .ok());
        EXPECT_TRUE(log.has_part(3, "shape = TRIANGLE\nphase = 25%\ninterp= LINEAR")) << log.dump();
    }
    {
        MessageLog log;
        ASSERT_TRUE(
            run_chain(plan_of("flanger", {"0", "2", "0", "71", "0.5", "45", "quad"}, noise(100), 2))
                .ok());
        EXPECT_TRUE(log.has_part(3, "shape = SINE\nphase = 45%\ninterp= QUADRATIC")) << log.dump();
    }
    auto range = [](const char* name, const char* lo, const char* hi) {
        return std::string("parameter `") + name + "' must be between " + lo + " and " + hi;
    };
    expect_errors("flanger", {
                                 {{"31"}, range("delay_min", "0", "30")},
                                 {{"1", "11"}, range("delay_depth", "0", "10")},
                                 {{"1", "1", "-96"}, range("feedback_gain", "-95", "95")},
                                 {{"1", "1", "0", "101"}, range("delay_gain", "0", "100")},
                                 {{"1", "1", "0", "50", "0.05"}, range("speed", "0.1", "10")},
                                 {{"sine", "101"}, range("channel_phase", "0", "100")},
                                 {{"1", "cubic"}, ""},
                                 {{"1", "sine", "lin", "x"}, ""},
                             });
    expect_errors("flanger", {{{}, "Can not operate with more than 4 channels", true}}, 5);
}

TEST(Chorus, TailAndErrors)
{
    ChainResult r = run_chain(
        plan_of("chorus", {"0.7", "0.9", "55", "0.4", "0.25", "2", "-t"}, noise(1000), 1, 44100));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), 1000u + 2513u);
    for (int32_t s : r.out)
        ASSERT_EQ(s & 0xFF, 0);

    std::vector<std::string> eight = {"0.5", "0.5"};
    for (int i = 0; i < 8; ++i)
        eight.insert(eight.end(), {"30", "0.1", "0.5", "2", "-s"});
    const std::vector<std::string> group = {"0.5", "0.5", "50", "0.5", "1", "2"};
    auto with = [&](std::vector<std::string> g, size_t at, const char* value) {
        g[at] = value;
        g.push_back("-s");
        return g;
    };
    expect_errors(
        "chorus",
        {
            {{"0.5", "0.5", "50", "0.5", "1", "2"}, ""},
            {{"0.5", "0.5", "50", "0.5", "1", "2", "-x"}, ""},
            {{"0.5", "0.5", "50", "0.5", "1", "2", "-s", "60"}, ""},
            {eight, "chorus: to many delays, use less than 7 delays"},
            {with(group, 0, "-1"), "chorus: gain-in must be positive!", true},
            {with(group, 0, "2"), "chorus: gain-in must be less than 1.0!", true},
            {with(group, 1, "-1"), "chorus: gain-out must be positive!", true},
            {with(group, 0, "nan"), "chorus: gain-in must be positive!", true},
            {with(group, 1, "nan"), "chorus: gain-out must be positive!", true},
            {with(group, 2, "19"), "chorus: delay must be more than 20.0 msec!", true},
            {with(group, 2, "101"), "chorus: delay must be less than 100.0 msec!", true},
            {with(group, 4, "0.05"), "chorus: speed must be more than 0.1 Hz!", true},
            {with(group, 4, "6"), "chorus: speed must be less than 5.0 Hz!", true},
            {with(group, 5, "11"), "chorus: depth must be between 0.0 and 10.0 msec!", true},
            {with(group, 3, "-1"), "chorus: decay must be positive!", true},
            {with(group, 3, "2"), "chorus: decay must be less that 1.0!", true},
        });
    MessageLog log;
    EXPECT_TRUE(run_chain(plan_of("chorus", with(group, 1, "3"), noise(10))).ok());
    EXPECT_TRUE(
        log.has(2, "chorus: warning >>> gain-out can cause saturation or clipping of output <<<"))
        << log.dump();
}

TEST(Chorus, BothShapesSweepAroundTheDelay)
{
    /* Wet only, one group: each output is the input some samples back.
     * At 1000 Hz, delay 50 ms and depth 4 ms read 45 to 53 samples back
     * (the line ends one sample short of delay + depth). */
    /* Whole 24-bit values, exact in the line's floats and all but never
     * repeated within the window searched. */
    std::vector<int32_t> in = noise(4000, 0);
    for (int32_t& s : in)
        s = (int32_t)((uint32_t)s & 0xFFFFFF00u);
    for (const char* shape : {"-s", "-t"}) {
        SCOPED_TRACE(shape);
        ChainResult r = run_chain(plan_of("chorus", {"0", "1", "50", "1", "1", "4", shape}, in));
        ASSERT_TRUE(r.ok());
        int lo = 1000, hi = -1;
        double sum = 0;
        int count = 0;
        for (size_t n = 60; n < in.size(); ++n) {
            int found = -1;
            for (int d = 0; d < 60; ++d)
                if (r.out[n] == in[n - (size_t)d]) {
                    found = d;
                    break;
                }
            ASSERT_GE(found, 0) << n;
            lo = std::min(lo, found);
            hi = std::max(hi, found);
            sum += found;
            ++count;
        }
        EXPECT_EQ(lo, 45);
        EXPECT_EQ(hi, 53);
        EXPECT_NEAR(sum / count, 49, 0.1);
    }
}

} // namespace
