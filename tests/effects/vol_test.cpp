/* The vol effect in a chain: amplitude, power and dB forms with their
 * truncation and saturation, the peak limiter curve and its count, vol 1
 * removing itself, option errors, streaming invariance. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

// M is 2^31 - 1, which a double holds exactly, so the comparisons with M and -M - 1 lose nothing
// to rounding.
constexpr double M = 2147483647.0;

/* Truncation toward zero with saturation, independent of the effect. */
int32_t ref_trunc(double v, uint64_t& clips)
{
    // The bounds are tested before truncation, so 2147483647.5 counts as a clip although its
    // truncated value would fit. Checking first also keeps the final cast in range, since casting
    // an out-of-range double is undefined. -2147483648 itself passes uncounted.
    if (v > M) {
        ++clips;
        return INT32_MAX;
    }
    if (v < -M - 1) {
        ++clips;
        return INT32_MIN;
    }
    return (int32_t)std::trunc(v);
}

// Each string is one argument to the effect, so {"6", "dB"} and {"6dB"} give the option parser
// different work.
ChainPlan vol(std::vector<std::string> args, std::vector<int32_t> in, unsigned channels = 1)
{
    ChainPlan s;
    s.effects = {{"vol", std::move(args)}};
    s.input = std::move(in);
    s.channels = channels;
    return s;
}

std::vector<int32_t> test_input()
{
    std::vector<int32_t> in = {
        0, 1, -1, 3, -3, 5, -5, 1 << 30, -(1 << 30), 2000000000, -2000000000, INT32_MAX, INT32_MIN};
    auto gen = gen_samples(2000, 2);
    in.insert(in.end(), gen.begin(), gen.end() - 1);
    return in;
}

struct linear_case {
    std::vector<std::string> args;
    double gain;
};

// Decibels become 10^(dB/20), so 6 dB is 10^0.3, about 1.995. Power takes the root of the
// magnitude and puts the sign back, so -4 gives -2. The rows also vary letter case, shorten type
// names and join number and type in one argument.
const linear_case linear_cases[] = {
    {{"0.5"}, 0.5},
    {{"2"}, 2},
    {{"-1"}, -1},
    {{"-0.3"}, -0.3},
    {{"6", "dB"}, std::pow(10.0, 0.3)},
    {{"6dB"}, std::pow(10.0, 0.3)},
    {{"-6 db"}, std::pow(10.0, -0.3)},
    {{"0.25", "power"}, 0.5},
    {{"0.25", "p"}, 0.5},
    {{"4", "POW"}, 2},
    {{"-4", "power"}, -2},
    {{"0.5", "a"}, 0.5},
    {{"0.5 amplitude"}, 0.5},
};

TEST(Vol, EveryFormTruncatesAndSaturates)
{
    auto in = test_input();
    for (const linear_case& c : linear_cases) {
        SCOPED_TRACE("vol " + ::testing::PrintToString(c.args));
        ChainResult r = run_chain(vol(c.args, in, 1));
        ASSERT_TRUE(r.ok());
        // Three slots mean that vol stayed in the chain; at unity gain the count is two.
        ASSERT_EQ(r.slots, 3u);
        ASSERT_EQ(r.out.size(), in.size());
        // The reference count restarts for each row and is complete only after ref_trunc has run
        // over the whole input.
        uint64_t clips = 0;
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(r.out[i], ref_trunc(c.gain * in[i], clips)) << "input " << in[i];
        EXPECT_EQ(r.clips, clips);
        EXPECT_EQ(r.signal.mult, nullptr);
    }
}

TEST(Vol, HalvesInvertsAndTruncates)
{
    // 1.5 becomes 1 and -1.5 becomes -1, where an arithmetic right shift would turn -3 into -2.
    ChainResult half = run_chain(vol({"0.5"}, {3, -3, 1, -1, 1 << 20}));
    EXPECT_EQ(half.out, (std::vector<int32_t>{1, -1, 0, 0, 1 << 19}));
    ChainResult inv = run_chain(vol({"-1"}, {5, -5, INT32_MIN, INT32_MAX}));
    EXPECT_EQ(inv.out, (std::vector<int32_t>{-5, 5, INT32_MAX, -INT32_MAX}));
    EXPECT_EQ(inv.clips, 1u); /* -(-2^31) does not fit */
}

TEST(Vol, UnityRemovesItself)
{
    // All three spellings come to a gain of exactly 1: 10^0 for 0 dB and the square root of 1 for
    // power.
    for (auto args : std::vector<std::vector<std::string>>{{"1"}, {"0", "dB"}, {"1", "power"}}) {
        MessageLog log;
        ChainResult r = run_chain(vol(args, {1, 2, 3}));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.slots, 2u) << ::testing::PrintToString(args);
        EXPECT_EQ(r.out, (std::vector<int32_t>{1, 2, 3}));
        EXPECT_TRUE(log.has(3, "has no effect in this configuration"));
    }
}

// Below the threshold the gain is applied as it is; beyond it the slope drops to lg, so that an
// input of M lands on M. The caller keeps both counters running across samples.
int32_t ref_limited(int32_t x, double gain, double lg, uint64_t& clips, uint64_t& limited)
{
    // This is where the two lines cross: gain * thr equals M - lg * (M - thr). For gain 2 and lg
    // 0.05 it is about 0.487 M, and both sides give about 0.974 M. The magnitude of the gain must
    // exceed lg.
    const double thr = M * (1 - lg) / (std::fabs(gain) - lg);
    const double sign = gain < 0 ? -1 : 1;
    double v;
    if (x > thr) {
        v = sign * (M - lg * (M - x));
        ++limited;
    } else if (x < -thr) {
        // INT32_MIN lies one beyond -M, so M + x is -1 and the magnitude becomes M + lg. A
        // positive gain truncates that to -INT32_MAX without a clip, while an inverting gain
        // exceeds M and counts one.
        v = -sign * (M - lg * (M + x));
        ++limited;
    } else
        v = gain * x;
    return ref_trunc(v, clips);
}

TEST(Vol, LimiterBendsPeaksToFullScale)
{
    auto in = test_input();
    struct row {
        double gain, lg;
        std::vector<std::string> args;
    } rows[] = {
        {2, 0.05, {"2", "amplitude", "0.05"}},
        {4, 0.02, {"12.0411998265592", "dB", "0.02"}},
        {3, 0.5, {"3 amplitude", "0.5"}},
        {-2, 0.05, {"-2", "amplitude", "0.05"}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        MessageLog log;
        ChainResult r = run_chain(vol(w.args, in, 1));
        ASSERT_TRUE(r.ok());
        // The decibel row recomputes its gain from the number in its argument, because 4 is only
        // the rounded value and a tiny difference can move a truncated result by one.
        const double gain =
            std::string(w.args[1]) == "dB" ? std::pow(10.0, 12.0411998265592 / 20) : w.gain;
        uint64_t clips = 0, limited = 0;
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(r.out[i], ref_limited(in[i], gain, w.lg, clips, limited)) << in[i];
        // Without a limited sample the loop would have compared only the straight part of the
        // curve.
        ASSERT_GT(limited, 0u);
        char want[80];
        // The percentage is cut to a whole number, not rounded: 2 of 3 values would read 66.
        snprintf(want, sizeof want, "limited %llu values (%d percent).",
                 (unsigned long long)limited, (int)(limited * 100.0 / (double)in.size()));
        EXPECT_TRUE(log.has(2, want)) << log.dump();
        EXPECT_EQ(r.clips, clips);
    }
}

TEST(Vol, LimiterMapsFullScaleToFullScaleAndMeetsTheLine)
{
    ChainResult r = run_chain(vol({"2", "amplitude", "0.05"}, {INT32_MAX, INT32_MIN}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out[0], INT32_MAX);
    EXPECT_EQ(r.out[1], -INT32_MAX);
    EXPECT_EQ(r.clips, 0u);
    /* Around the threshold the two parts join without a step and keep the
     * sign of the gain, for an inverting gain as well. */
    for (double gain : {2.0, -2.0}) {
        // The crossing lies near 1046209981.9, so of the seven inputs around 1046209981 the first
        // four take the straight line and the last three the curve, in both polarities.
        const int32_t thr = (int32_t)(M * 0.95 / 1.95);
        for (int sign : {1, -1}) {
            std::vector<int32_t> in;
            for (int d = -3; d <= 3; ++d)
                in.push_back(sign * (thr + d));
            ChainResult t = run_chain(vol({gain > 0 ? "2" : "-2", "amplitude", "0.05"}, in));
            ASSERT_TRUE(t.ok());
            for (size_t i = 0; i < in.size(); ++i) {
                EXPECT_EQ(t.out[i] > 0, gain * in[i] > 0) << gain << " at " << in[i];
                if (i) {
                    // The straight part moves by 2 per input and the curve by at most 1 after
                    // truncation, so a bound of 3 leaves room for rounding at the joint. Widening
                    // to long long keeps the difference from overflowing if the signs differ.
                    EXPECT_LE(std::llabs((long long)t.out[i] - t.out[i - 1]), 3)
                        << gain << " at " << in[i];
                }
            }
        }
    }
}

TEST(Vol, OptionErrorsGiveTheUsage)
{
    // Nothing may follow the number, the type or the limiter gain, and the limiter gain must lie
    // strictly between 0 and 1. 10000 dB would be 10^500, which overflows a double to infinity.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"loud"},
        {"2", "decibel"},
        {"2", "x"},
        {"2 dB extra"},
        {"2", "dB", "0.05", "more"},
        {"2", "0.05"},                /* a limiter gain follows a type */
        {"0.5", "amplitude", "0.05"}, /* the limiter needs |gain| >= 1 */
        {"2", "amplitude", "1"},
        {"2", "amplitude", "0"},
        {"2", "amplitude", "0.05x"},
        {"nan"},
        {"inf"},
        {"10000", "dB"},
    };
    for (const auto& args : bad) {
        SCOPED_TRACE(::testing::PrintToString(args));
        MessageLog log;
        ChainResult r = run_chain(vol(args, {1}));
        EXPECT_EQ(r.options, NYK_EOF);
        EXPECT_TRUE(log.has_part(1, "usage: GAIN [TYPE [LIMITERGAIN]]\n\t(default TYPE=amplitude"))
            << log.dump();
        // A row may log several messages at level 1, but each must carry the effect's name.
        for (const Message& m : log.all()) {
            if (m.level == 1) {
                EXPECT_EQ(m.module, "vol");
            }
        }
    }
}

TEST(Vol, Registration)
{
    const nyk_effect_handler_t* h = nyk_find_effect("vol");
    ASSERT_NE(h, nullptr);
    // The flags are compared as a whole, so an added flag fails here just as a lost one does.
    EXPECT_EQ(h->flags, (unsigned)(NYK_EFF_OWN_GAIN | NYK_EFF_MULTICHANNEL));
    EXPECT_STREQ(h->usage,
                 "GAIN [TYPE [LIMITERGAIN]]\n\t(default TYPE=amplitude: 1 is constant, < 0 change "
                 "phase;\n\tTYPE=power 1 is constant; TYPE=dB: 0 is constant, +6 doubles "
                 "ampl.)\n\tThe peak limiter has a gain much less than 1 (e.g. 0.05 or 0.02) "
                 "and\n\tis only used on peaks (to prevent clipping); default is no limiter.");
}

TEST(Vol, ChunkSizesDoNotChangeTheOutput)
{
    auto in = gen_samples(9000, 2);
    // One row takes the plain gain and the other the limiter, so both paths are cut into chunks.
    for (auto args : std::vector<std::vector<std::string>>{{"1.7"}, {"3", "amp", "0.05"}}) {
        EXPECT_TRUE(streams_invariantly(vol(args, in, 2)));
    }
}

} // namespace
