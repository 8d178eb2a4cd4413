/* The reverb effect between a mock source and sink: the wet impulse
 * response starts after the pre-delay and the shortest comb (twice as late
 * at twice the rate), its tail decays at the rate the reverberance sets,
 * the dry signal passes at its level, mono becomes stereo with depth,
 * stereo channels are kept apart or cross-mixed as the depth says, the
 * headroom asked for, and the option errors. */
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

ChainPlan plan_of(std::vector<std::string> args, std::vector<int32_t> input, unsigned channels = 1,
                  double rate = 44100)
{
    ChainPlan p;
    p.effects = {{"reverb", std::move(args)}};
    p.input = std::move(input);
    p.channels = channels;
    p.rate = rate;
    p.precision = 32;
    return p;
}

std::vector<int32_t> impulse(size_t wide, unsigned channels = 1, unsigned channel = 0)
{
    std::vector<int32_t> v(wide * channels);
    v[channel] = 1 << 30;
    return v;
}

std::vector<int32_t> noise(size_t n)
{
    std::vector<int32_t> v(n);
    uint32_t x = 5;
    for (int32_t& s : v) {
        x = 1664525u * x + 1013904223u;
        s = (int32_t)x >> 3;
    }
    return v;
}

size_t first_nonzero(const std::vector<int32_t>& v, unsigned channels = 1, unsigned channel = 0)
{
    for (size_t i = channel; i < v.size(); i += channels)
        if (v[i])
            return i / channels;
    return SIZE_MAX;
}

/* Energy in dB over [from, to) of a mono signal's low frequencies (a
 * moving sum over 64 samples: its first zero is at rate / 64). */
double low_level_db(const std::vector<int32_t>& v, size_t from, size_t to)
{
    double e = 0;
    for (size_t i = from; i < to; ++i) {
        double sum = 0;
        for (size_t k = 0; k < 64; ++k)
            sum += v[i - k];
        e += sum * sum;
    }
    return 10 * std::log10(e / (double)(to - from) + 1e-30);
}

TEST(Reverb, WetImpulseStartsAfterThePreDelayAndTheShortestComb)
{
    struct row {
        double rate;
        const char* pre_delay_ms;
        size_t first; /* pre-delay plus the shortest comb, in samples */
    } rows[] = {
        {44100, "0", 1116},
        {44100, "20", 882 + 1116},
        {88200, "0", 2232},
        {48000, "100", 4800 + 1215},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(std::to_string(w.rate) + " Hz, pre-delay " + w.pre_delay_ms);
        ChainResult r = run_chain(
            plan_of({"-w", "50", "50", "100", "0", w.pre_delay_ms}, impulse(8000), 1, w.rate));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.out.size(), 8000u);
        EXPECT_EQ(first_nonzero(r.out), w.first);
    }
}

TEST(Reverb, TailDecaysAtTheRateOfItsFeedback)
{
    /* Low frequencies go round each comb with the feedback as their gain
     * (the damping passes them), so their tail falls by -20 log10(feedback)
     * per round: a rate between those of the longest and the shortest
     * comb. */
    double last_rate = 0;
    for (double reverberance : {10.0, 50.0, 90.0}) {
        SCOPED_TRACE(reverberance);
        const double rate = 44100;
        ChainResult r = run_chain(plan_of({"-w", std::to_string(reverberance), "0", "100", "0"},
                                          impulse(88200), 1, rate));
        ASSERT_TRUE(r.ok());
        const double feedback =
            1 - std::exp((reverberance + 10.032068246767198) / -28.126641406272842);
        const double per_round_db = -20 * std::log10(feedback);
        const double slowest = per_round_db / (1617 / rate), fastest = per_round_db / (1116 / rate);
        /* Measured between two windows well inside the tail. */
        const size_t a = 8000, b = reverberance < 30 ? 16000 : 40000, span = 2000;
        const double got = (low_level_db(r.out, a, a + span) - low_level_db(r.out, b, b + span)) /
                           ((double)(b - a) / rate);
        EXPECT_GT(got, 0.9 * slowest);
        EXPECT_LT(got, 1.1 * fastest);
        if (last_rate) {
            EXPECT_LT(got, 0.5 * last_rate); /* more reverberance, slower decay */
        }
        last_rate = got;
    }
}

TEST(Reverb, DryPassesAtItsLevelAndWetGainScalesTheRest)
{
    const std::vector<int32_t> in = noise(20000);
    ChainResult mixed = run_chain(plan_of({"50", "50", "100", "0"}, in));
    ChainResult wet = run_chain(plan_of({"-w", "50", "50", "100", "0"}, in));
    ChainResult louder = run_chain(plan_of({"-w", "50", "50", "100", "0", "0", "6"}, in));
    ASSERT_TRUE(mixed.ok() && wet.ok() && louder.ok());
    ASSERT_EQ(mixed.out.size(), in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        /* Single precision keeps 24 bits of the full scale. */
        ASSERT_NEAR((double)mixed.out[i], (double)in[i] + wet.out[i], 512) << i;
        ASSERT_NEAR((double)louder.out[i], wet.out[i] * std::pow(10.0, 6 / 20.0),
                    512 + 1e-6 * std::fabs(wet.out[i]))
            << i;
    }
    /* Before the first comb returns, the output is the input. */
    for (size_t i = 0; i < 1116; ++i)
        ASSERT_NEAR(mixed.out[i], in[i], 64) << i;
}

TEST(Reverb, MonoBecomesStereoWithDepth)
{
    const std::vector<int32_t> in = noise(10000);
    ChainResult r = run_chain(plan_of({}, in));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.signal.channels, 2u);
    ASSERT_EQ(r.out.size(), 2 * in.size());
    EXPECT_EQ(r.signal.length, 2 * in.size());
    /* The same dry signal in both, different wet ones. */
    double diff = 0, dry = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        if (i < 1000)
            dry = std::max(dry, std::fabs((double)r.out[2 * i] - r.out[2 * i + 1]));
        diff = std::max(diff, std::fabs((double)r.out[2 * i] - r.out[2 * i + 1]));
    }
    EXPECT_EQ(dry, 0);
    EXPECT_GT(diff, 1e6);

    r = run_chain(plan_of({"50", "50", "100", "0"}, in));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.signal.channels, 1u);
    EXPECT_EQ(r.out.size(), in.size());
}

TEST(Reverb, StereoChannelsApartWithoutDepthCrossMixedWithIt)
{
    /* An impulse on the left only: without depth the right stays silent. */
    ChainResult apart = run_chain(plan_of({"-w", "50", "50", "100", "0"}, impulse(6000, 2), 2));
    ASSERT_TRUE(apart.ok());
    EXPECT_EQ(first_nonzero(apart.out, 2, 1), SIZE_MAX);
    EXPECT_EQ(first_nonzero(apart.out, 2, 0), 1116u);
    ChainResult mixed = run_chain(plan_of({"-w"}, impulse(6000, 2), 2));
    ASSERT_TRUE(mixed.ok());
    EXPECT_NE(first_nonzero(mixed.out, 2, 1), SIZE_MAX);

    /* More than two channels: one reverberator each, the depth dropped. */
    MessageLog log;
    ChainResult four = run_chain(plan_of({"-w", "50", "50", "100", "40"}, impulse(3000, 4, 2), 4));
    ASSERT_TRUE(four.ok());
    EXPECT_TRUE(log.has(2, "stereo-depth not applicable with >2 channels")) << log.dump();
    EXPECT_EQ(four.signal.channels, 4u);
    for (unsigned c : {0u, 1u, 3u})
        EXPECT_EQ(first_nonzero(four.out, 4, c), SIZE_MAX) << c;
    EXPECT_EQ(first_nonzero(four.out, 4, 2), 1116u);
}

TEST(Reverb, AsksForHeadroom)
{
    struct row {
        std::vector<std::string> args;
        double mult;
    } rows[] = {{{}, 1 / 3.0},
                {{"-w"}, 1 / 2.0},
                {{"50", "50", "100", "100", "0", "6"}, 1 / (2 * std::pow(10, 0.3) + 1)},
                {{"50", "50", "100", "100", "0", "-6"}, 1 / 3.0}};
    for (const row& w : rows) {
        double mult = 1;
        ChainPlan p = plan_of(w.args, noise(100), 2);
        p.mult = &mult;
        ASSERT_TRUE(run_chain(p).ok());
        EXPECT_NEAR(mult, w.mult, 1e-12) << ::testing::PrintToString(w.args);
    }
}

TEST(Reverb, OptionErrors)
{
    auto range = [](const char* name, const char* lo, const char* hi) {
        return std::string("parameter `") + name + "' must be between " + lo + " and " + hi;
    };
    struct row {
        std::vector<std::string> args;
        std::string message; /* "" for the usage alone */
    } rows[] = {
        {{"101"}, range("reverberance", "0", "100")},
        {{"50", "-1"}, range("hf_damping", "0", "100")},
        {{"50", "50", "200"}, range("room_scale", "0", "100")},
        {{"50", "50", "50", "101"}, range("stereo_depth", "0", "100")},
        {{"50", "50", "50", "50", "501"}, range("pre_delay_ms", "0", "500")},
        {{"50", "50", "50", "50", "0", "11"}, range("wet_gain_dB", "-10", "10")},
        {{"50x"}, range("reverberance", "0", "100")},
        {{"--wet"}, ""},
        {{"50", "x"}, ""},
        {{"-w", "-w"}, ""},
        {{"1", "2", "3", "4", "5", "6", "7"}, ""},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        MessageLog log;
        EXPECT_EQ(run_chain(plan_of(w.args, {1, 2})).options, NYK_EOF);
        EXPECT_TRUE(log.has_part(1, "usage: [-w|--wet-only] [reverberance (50%)")) << log.dump();
        if (!w.message.empty()) {
            EXPECT_TRUE(log.has(1, w.message)) << log.dump();
        } else {
            EXPECT_EQ(log.count(1), 1u) << log.dump();
        }
    }
}

} // namespace
