/* echo, echos and delay between a mock source and sink: an impulse comes
 * back at exactly the delays with exactly the gains (in the 24-bit scale of
 * echo and echos), the tails have their documented lengths, delay shifts
 * each channel by its position and pads the others to end together, and
 * every option and start error gives its message. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <map>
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

std::vector<int32_t> impulse(size_t n, int32_t level = 1 << 30)
{
    std::vector<int32_t> v(n);
    v[0] = level;
    return v;
}

/* The 24-bit output of v: truncated, clipped to 24 bits, shifted back. */
int32_t out24(double v)
{
    const double n = std::trunc(v);
    return (int32_t)((uint32_t)(int32_t)std::clamp(n, -8388608.0, 8388607.0) << 8);
}

/* The nonzero samples of out, by position. */
std::map<size_t, int32_t> nonzero(const std::vector<int32_t>& out)
{
    std::map<size_t, int32_t> m;
    for (size_t i = 0; i < out.size(); ++i)
        if (out[i])
            m[i] = out[i];
    return m;
}

TEST(Echo, ImpulseReturnsAtEachDelayWithItsDecay)
{
    /* At 1000 Hz a millisecond is a sample. */
    ChainResult r =
        run_chain(plan_of("echo", {"0.8", "0.9", "10", "0.5", "25", "0.3"}, impulse(40)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), 40u + 25u);
    const double d = (1 << 30) / 256.0, gout = 0.9f;
    const std::map<size_t, int32_t> want = {
        {0, out24(d * 0.8f * gout)}, {10, out24(d * 0.5f * gout)}, {25, out24(d * 0.3f * gout)}};
    EXPECT_EQ(nonzero(r.out), want);

    /* The tail is the longest delay: 1000 ms at 44100 Hz. */
    r = run_chain(plan_of("echo", {"0.8", "0.9", "1000", "0.3"}, impulse(100), 1, 44100));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), 100u + 44100u);
    EXPECT_EQ(nonzero(r.out).rbegin()->first, 44100u);
    EXPECT_EQ(r.signal.length, NYK_LENGTH_UNKNOWN);
}

TEST(Echos, LinesInSequenceEachFedItsMultipleOfTheInput)
{
    ChainResult r =
        run_chain(plan_of("echos", {"0.8", "0.7", "10", "0.5", "25", "0.3"}, impulse(50)));
    ASSERT_TRUE(r.ok());
    /* The tail is the lines' total length. */
    EXPECT_EQ(r.out.size(), 50u + 35u);
    const double d = (1 << 30) / 256.0, gout = 0.7f;
    const std::map<size_t, int32_t> want = {{0, out24(d * 0.8f * gout)},
                                            {10, out24(d * 0.5f * gout)},
                                            {25, out24(2 * d * 0.3f * gout)}};
    EXPECT_EQ(nonzero(r.out), want);
}

TEST(Echo, ClipsInTheTwentyFourBitScale)
{
    ChainResult r =
        run_chain(plan_of("echo", {"1", "1", "1", "1"}, std::vector<int32_t>(10, INT32_MAX)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out[0], (int32_t)(8388607u << 8));
    EXPECT_EQ(r.out[5], (int32_t)(8388607u << 8));
    EXPECT_EQ(r.clips, 9u); /* input plus its echo from the second sample on */
    for (int32_t s : r.out)
        EXPECT_EQ(s & 0xFF, 0);
}

TEST(Echo, Errors)
{
    const char* usage = "usage: gain-in gain-out delay decay [ delay decay ... ]";
    for (const char* name : {"echo", "echos"}) {
        const std::string n = name;
        struct row {
            std::vector<std::string> args;
            std::string message;
            bool at_start;
        } rows[] = {
            {{"0.8", "0.9", "1000"}, usage, false},
            {{"0.8", "0.9"}, usage, false},
            {{"0.8", "0.9", "1", "0.1", "2", "0.1", "3", "0.1", "4", "0.1", "5", "0.1", "6", "0.1",
              "7", "0.1", "8", "0.1"},
             n + ": to many delays, use less than 7 delays",
             false},
            {{"-0.1", "0.9", "10", "0.3"}, n + ": gain-in must be positive!", true},
            {{"1.1", "0.9", "10", "0.3"}, n + ": gain-in must be less than 1.0!", true},
            {{"0.5", "-1", "10", "0.3"}, n + ": gain-out must be positive!", true},
            {{"0.5", "0.9", "0.01", "0.3"}, n + ": delay must be positive!", true},
            {{"0.5", "0.9", "x", "0.3"}, n + ": delay must be positive!", true},
            {{"0.5", "0.9", "2560001000", "0.3"},
             n + ": delay must be less than 2560 seconds!",
             true},
            {{"0.5", "0.9", "10", "-0.3"}, n + ": decay must be positive!", true},
            {{"0.5", "0.9", "10", "1.3"}, n + ": decay must be less than 1.0!", true},
            {{"nan", "0.9", "10", "0.3"}, n + ": gain-in must be positive!", true},
            {{"0.5", "nan", "10", "0.3"}, n + ": gain-out must be positive!", true},
            {{"0.5", "0.9", "10", "nan"}, n + ": decay must be positive!", true},
        };
        for (const row& w : rows) {
            SCOPED_TRACE(n + " " + ::testing::PrintToString(w.args));
            MessageLog log;
            ChainResult r = run_chain(plan_of(name, w.args, {1, 2}));
            EXPECT_EQ(w.at_start ? r.added : r.options, NYK_EOF);
            EXPECT_TRUE(w.message == usage ? log.has_part(1, usage) : log.has(1, w.message))
                << log.dump();
        }
        MessageLog log;
        EXPECT_TRUE(run_chain(plan_of(name, {"1", "1", "10", "0.5"}, {1, 2})).ok());
        EXPECT_TRUE(log.has(2, n + ": warning >>> gain-out can cause saturation of output <<<"))
            << log.dump();
    }
}

TEST(Delay, ShiftsEachChannelAndPadsTheOthers)
{
    /* delay 0 0.5 at 48000 Hz: channel 1 starts 24000 samples late,
     * channel 0 ends with 24000 zeros. */
    std::vector<int32_t> in;
    for (int i = 1; i <= 1000; ++i) {
        in.push_back(i);
        in.push_back(-i);
    }
    ChainResult r = run_chain(plan_of("delay", {"0", "0.5"}, in, 2, 48000));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.out.size(), 2u * 25000u);
    EXPECT_EQ(r.signal.length, 2u * 25000u);
    for (size_t w = 0; w < 25000; ++w) {
        ASSERT_EQ(r.out[2 * w], w < 1000 ? (int32_t)w + 1 : 0) << w;
        ASSERT_EQ(r.out[2 * w + 1], w >= 24000 ? -(int32_t)(w - 24000 + 1) : 0) << w;
    }

    /* Input shorter than the delay: the silence first, then all of it. */
    std::vector<int32_t> shorter = {5, 6, 7};
    r = run_chain(plan_of("delay", {"1"}, shorter));
    ASSERT_TRUE(r.ok());
    std::vector<int32_t> want(1000, 0);
    want.insert(want.end(), shorter.begin(), shorter.end());
    EXPECT_EQ(r.out, want);

    /* Positions in samples, relative to the previous one and to the end. */
    r = run_chain(plan_of("delay", {"3s", "+2s", "-9s"}, std::vector<int32_t>(30, 1), 3));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.out.size(), 3u * (10 + 5));
    for (size_t w = 0; w < 15; ++w) {
        EXPECT_EQ(r.out[3 * w], w >= 3 && w < 13 ? 1 : 0) << w;
        EXPECT_EQ(r.out[3 * w + 1], w >= 5 && w < 15 ? 1 : 0) << w;
        EXPECT_EQ(r.out[3 * w + 2], w >= 1 && w < 11 ? 1 : 0) << w;
    }
}

TEST(Delay, FarLongerThanTheAudioHoldsOnlyTheAudio)
{
    /* A delay of a billion seconds on three samples: the line must not be
     * made the delay's whole length up front (four terabytes here), so the
     * effect starts and the silence flows until the run is stopped. */
    ChainPlan p = plan_of("delay", {"1000000000"}, {5, 6, 7});
    uint64_t seen = 0, loud = 0;
    p.consume = [&](int32_t v) {
        ++seen;
        loud += v != 0;
    };
    p.on_step = [&] { return seen >= 100000 ? NYK_EOF : NYK_SUCCESS; };
    ChainResult r = run_chain(p);
    EXPECT_EQ(r.added, NYK_SUCCESS);
    EXPECT_GE(seen, 100000u);
    EXPECT_EQ(loud, 0u);
}

TEST(Delay, DroppedOrRefused)
{
    {
        MessageLog log;
        ChainResult r = run_chain(plan_of("delay", {"0"}, {1, 2, 3}));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.slots, 2u);
        EXPECT_TRUE(log.has(3, "has no effect in this configuration")) << log.dump();
    }
    {
        MessageLog log;
        EXPECT_EQ(run_chain(plan_of("delay", {"1", "2", "3"}, {1, 2}, 2)).added, NYK_EOF);
        EXPECT_TRUE(log.has(1, "too few input channels")) << log.dump();
    }
    {
        MessageLog log;
        ChainPlan p = plan_of("delay", {"-1"}, {1, 2});
        p.length_unknown = true;
        EXPECT_EQ(run_chain(p).added, NYK_EOF);
        EXPECT_TRUE(
            log.has(1, "Position relative to end of audio specified, but audio length is unknown"))
            << log.dump();
    }
    for (const char* bad : {"x", "1.5s", "1e"}) {
        MessageLog log;
        EXPECT_EQ(run_chain(plan_of("delay", {bad}, {1, 2})).options, NYK_EOF);
        EXPECT_TRUE(log.has(1, "usage: {position}")) << log.dump();
    }
}

} // namespace
