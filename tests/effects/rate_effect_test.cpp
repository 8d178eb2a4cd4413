/* The rate effect in a chain: its options (every error as a table), the
 * output rate, exact lengths after drain, the same output whatever the
 * chunking, one resampler per channel sharing one filter design, and the
 * effect removing itself at equal rates. */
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

std::vector<int32_t> tone(size_t wide, unsigned channels, double rate)
{
    return nyk_test::tone(wide, channels, rate, 1000, 3000, 1e9);
}

// Puts the rate effect alone in a chain. The rate parameter here is that of the input; the output
// rate comes from the effect's own last argument.
ChainPlan plan(std::vector<std::string> args, std::vector<int32_t> in, unsigned channels = 1,
               double rate = 44100)
{
    ChainPlan s;
    s.effects = {{"rate", std::move(args)}};
    s.input = std::move(in);
    s.channels = channels;
    s.rate = rate;
    s.precision = 24;
    return s;
}

TEST(RateEffect, OptionErrors)
{
    struct row {
        std::vector<std::string> args;
        const char* message; /* null: the usage alone */
    } rows[] = {
        {{"-q", "-s", "48k"}, "override options not allowed with this quality level"},
        {{"-l", "-M", "48k"}, "override options not allowed with this quality level"},
        {{"-q", "-a", "48k"}, "override options not allowed with this quality level"},
        {{"-l", "-R", "120", "48k"}, "override options not allowed with this quality level"},
        {{"-b", "80", "-B", "90", "48k"}, "conflicting bandwidth options"},
        {{"-a", "-b", "80", "48k"}, "minimum allowed 3dB bandwidth with aliasing is 85%"},
        {{"-a", "-B", "70", "48k"}, "minimum allowed bandwidth with aliasing is 74%"},
        {{"-A", "90", "-B", "73", "48k"}, "minimum allowed bandwidth with aliasing is 74%"},
        {{"-o", "48k"}, "unknown option `-o'"},
        {{"-x", "48k"}, "unknown option `-x'"},
        {{"-p", "101", "48k"}, "parameter `p->phase' must be between 0 and 100"},
        {{"-p", "5x", "48k"}, "parameter `p->phase' must be between 0 and 100"},
        {{"-i", "3", "48k"}, "parameter `p->coef_interp' must be between -1 and 2"},
        {{"-c", "99", "48k"}, "parameter `p->max_coefs_size' must be between 100 and 2147483647"},
        {{"-B", "99.6", "48k"}, "parameter `p->bw_0dB_pc' must be between 53 and 99.5"},
        {{"-A", "84", "48k"}, "parameter `p->anti_aliasing_pc' must be between 85 and 100"},
        {{"-d", "14", "48k"}, "parameter `p->bit_depth' must be between 15 and 33"},
        {{"-b", "99.8", "48k"}, "parameter `bw_3dB_pc' must be between 74 and 99.7"},
        {{"-R", "89", "48k"}, "parameter `rej' must be between 90 and 200"},
        {{"-Q", "8", "48k"}, "parameter `quality' must be between 0 and 7"},
        {{"48k", "96k"}, nullptr},
        {{"48kx"}, nullptr},
        {{"0"}, nullptr},
        {{"-p"}, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        MessageLog log;
        ChainResult res = run_chain(plan(r.args, tone(100, 1, 44100)));
        EXPECT_NE(res.options, NYK_SUCCESS);
        if (r.message) {
            EXPECT_TRUE(log.has(1, r.message)) << log.dump();
        }
    }
}

/* Every quality and override that is allowed runs and gives the exact
 * length; the output rate is the argument's. */
TEST(RateEffect, OptionsRunAtExactLength)
{
    const std::vector<std::string> opts[] = {
        {},
        {"-q"},
        {"-l"},
        {"-m"},
        {"-h"},
        {"-v"},
        {"-g"},
        {"-e"},
        {"-u"},
        {"-Q", "5.7"},
        {"-M"},
        {"-I"},
        {"-L"},
        {"-p", "75"},
        {"-s"},
        {"-a"},
        {"-b", "90"},
        {"-B", "80"},
        {"-A", "90"},
        {"-d", "24"},
        {"-R", "150"},
        {"-f"},
        {"-n"},
        {"-t"},
        {"-i", "2"},
        {"-i", "0"},
        {"-c", "100"},
        {"-v", "-s", "-M", "-t"},
        {"-m", "-a", "-I"},
    };
    for (const auto& o : opts)
        for (double out : {48000.0, 22050.0, 44101.0}) {
            // The three output rates cover going up, an exact halving, and 44101, which shares no
            // factor with 44100 and so gives a ratio that can't be reduced.
            std::vector<std::string> args = o;
            // The rate must follow the options. The cast to int keeps the text plain, "48000",
            // where to_string on a double would write decimals.
            args.push_back(std::to_string(int(out)));
            SCOPED_TRACE(::testing::PrintToString(args));
            MessageLog log;
            ChainResult res = run_chain(plan(args, tone(5000, 1, 44100)));
            ASSERT_TRUE(res.ok()) << log.dump();
            EXPECT_EQ(res.signal.rate, out);
            // The length is rounded to the nearest frame: 5000 frames give 5442.18 at 48000, so
            // 5442, and exactly 2500 at 22050. Delay or tail left over from the filters would
            // change the count.
            EXPECT_EQ(res.out.size(), size_t(std::floor(5000 * out / 44100 + 0.5)));
        }
}

TEST(RateEffect, LengthsChunkingAndChannels)
{
    // The pairs run from 32 to 1 down (2822400 to 88200) to 1 to 64 up, with uneven ratios in
    // between.
    struct row {
        double in, out;
        std::vector<std::string> args;
    } rows[] = {
        {44100, 48000, {}},       {48000, 44100, {"-v"}}, {2822400, 88200, {}},
        {44100, 2822400, {"-M"}}, {8000, 44100, {"-q"}},  {96000, 44100, {"-m"}},
    };
    // Lengths 0, 1 and 7 test draining when there is hardly any input. The right answer can be
    // nothing: 7 frames at 32 to 1 are 0.22 of a frame and round to 0, while 1 frame from 8000 to
    // 44100 is 5.51 and gives 6.
    for (const row& r : rows)
        for (size_t wide : {size_t(0), size_t(1), size_t(7), size_t(30000)}) {
            std::vector<std::string> args = r.args;
            args.push_back(std::to_string(int(r.out)));
            SCOPED_TRACE(::testing::PrintToString(args) + " from " + std::to_string(int(r.in)) +
                         " n=" + std::to_string(wide));
            MessageLog log;
            ChainPlan p = plan(args, tone(wide, 2, r.in), 2, r.in);
            ChainResult a = run_chain(p);
            ASSERT_TRUE(a.ok()) << log.dump();
            size_t const expect = size_t(std::floor(double(wide) * r.out / r.in + 0.5));
            ASSERT_EQ(a.out.size(), 2 * expect);
            // The short inputs stop here, since they would fit into one chunk of 333 frames and
            // the comparison would show nothing.
            if (wide < 30000)
                continue;
            // The small, odd chunk sizes stay set for the run with the smaller buffer too, so that
            // run combines both limits. Each result is compared with the first run, which used the
            // default sizes.
            p.chunk_wide = 333;
            p.sink_wide = 17;
            EXPECT_EQ(run_chain(p).out, a.out);
            p.bufsiz = 1000;
            EXPECT_EQ(run_chain(p).out, a.out);
            /* Channel 1 alone gives channel 1 of the pair. */
            std::vector<int32_t> mono;
            // Samples are interleaved, so starting at 1 and stepping by 2 picks out the second
            // channel.
            for (size_t i = 1; i < p.input.size(); i += 2)
                mono.push_back(p.input[i]);
            ChainResult m = run_chain(plan(args, mono, 1, r.in));
            ASSERT_EQ(m.out.size(), expect);
            // The match is exact, sample for sample: what a channel gives must not depend on its
            // neighbour or on how many channels run beside it.
            for (size_t i = 0; i < expect; ++i)
                ASSERT_EQ(a.out[2 * i + 1], m.out[i]) << i;
        }
}

/* The frequency of the one tone in x, from its rising zero crossings
 * (interpolated) away from both ends; 0 without two of them. */
double tone_hz(const std::vector<int32_t>& x, double rate)
{
    double first = -1, last = -1;
    int cycles = -1;
    for (size_t i = x.size() / 10 + 1; i < x.size() - x.size() / 10; ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            double const t = double(i - 1) + double(-x[i - 1]) / (double(x[i]) - x[i - 1]);
            if (first < 0)
                first = t;
            last = t;
            ++cycles;
        }
    return cycles > 0 ? cycles * rate / (last - first) : 0;
}

/* Common ratio pairs at every quality: the exact length for a single
 * sample, a few and a second and a bit, and a 1 kHz tone still at 1 kHz
 * (not stretched, as a stage dropping its down-sampling would make it). */
TEST(RateEffect, RatioPairsKeepLengthAndPitch)
{
    const double pairs[][2] = {
        {48000, 32000},  {32000, 48000},  {96000, 64000}, {44100, 32000},  {44100, 22050},
        {48000, 16000},  {16000, 48000},  {48000, 8000},  {8000, 48000},   {44100, 11025},
        {192000, 44100}, {44100, 192000}, {88200, 44100}, {176400, 48000}, {48000, 24000},
        {24000, 44100},  {96000, 48000},  {11025, 44100}, {48000, 96000},  {44100, 176400},
    };
    for (const auto& pr : pairs)
        for (const char* q : {"-q", "-l", "-m", "-h", "-v"})
            for (size_t wide : {size_t(1), size_t(7), size_t(pr[0]) + 13}) {
                double const in = pr[0], out = pr[1];
                std::vector<std::string> args{q, std::to_string(int(out))};
                SCOPED_TRACE(std::to_string(int(in)) + " -> " + std::to_string(int(out)) + " " + q +
                             " n=" + std::to_string(wide));
                MessageLog log;
                ChainResult res = run_chain(plan(args, tone(wide, 1, in), 1, in));
                ASSERT_TRUE(res.ok()) << log.dump();
                ASSERT_EQ(res.out.size(), size_t(std::floor(double(wide) * out / in + 0.5)));
                if (wide > 7) {
                    EXPECT_NEAR(tone_hz(res.out, out), 1000, 0.5);
                }
            }
}

TEST(RateEffect, EqualRatesRemoveTheEffect)
{
    MessageLog log;
    ChainResult res = run_chain(plan({"44100"}, tone(1000, 1, 44100)));
    ASSERT_TRUE(res.ok()) << log.dump();
    // Just the source and the sink remain, and the samples must come through untouched rather than
    // filtered at a ratio of one.
    EXPECT_EQ(res.slots, 2u);
    EXPECT_EQ(res.out, tone(1000, 1, 44100));
}

/* A step up beyond 2^20 would ask for filters of gigabytes: refused when
 * the effect starts, with the rates named, instead of running out of
 * memory. */
TEST(RateEffect, AStepUpBeyondTwoToTheTwentiethIsRefused)
{
    MessageLog log;
    ChainResult res = run_chain(plan({"44100"}, tone(4, 1, 0.001), 1, 0.001));
    EXPECT_NE(res.added, NYK_SUCCESS);
    EXPECT_TRUE(
        log.has(1, "rate", "cannot raise the rate more than 1048576 times (0.001Hz to 44100Hz)"))
        << log.dump();
}

TEST(RateEffect, HeadroomForTheFilters)
{
    // The chain gets a pointer to this variable, so the effect's request for headroom is written
    // back here. It starts at 1 and must end at 0.705, about 3 dB down.
    double mult = 1;
    ChainPlan p = plan({"48k"}, tone(100, 1, 44100));
    p.mult = &mult;
    ChainResult res = run_chain(p);
    ASSERT_TRUE(res.ok());
    EXPECT_DOUBLE_EQ(mult, 0.705);
}

/* A one-bit input (precision 1, +-full scale) takes the sign tables of the
 * first decimator: the samples are the plain kernels' (a rounding step
 * apart at most), whatever the chunking. */
TEST(RateEffect, OneBitInputMatchesPlain)
{
    std::vector<int32_t> in;
    // The fixed seed makes the bits the same on each run. The top bit decides the sign because the
    // low bits of such a generator repeat after short periods. Both levels have the same size,
    // hence -INT32_MAX and not INT32_MIN.
    uint32_t lcg = 7;
    for (size_t i = 0; i < 2 * 60000; ++i) {
        lcg = lcg * 1664525u + 1013904223u;
        in.push_back((lcg >> 31) ? INT32_MAX : -INT32_MAX);
    }
    ChainPlan p = plan({"88200"}, in, 2, 2822400);
    // The same samples run twice. The first run keeps the precision of 24 and is the reference;
    // changing the precision to 1 is the sole difference in the second.
    ChainResult plain = run_chain(p);
    p.precision = 1;
    ChainResult bits = run_chain(p);
    ASSERT_EQ(bits.out.size(), plain.out.size());
    // 60000 frames at 32 to 1 make 1875, for each of two channels.
    ASSERT_EQ(bits.out.size(), 2u * 1875);
    // The difference is taken in 64 bits because two samples of opposite sign can be further apart
    // than 32 bits hold.
    for (size_t i = 0; i < bits.out.size(); ++i)
        ASSERT_LE(std::abs(int64_t(bits.out[i]) - plain.out[i]), 1) << i;
    // The plan still has precision 1, so this compares one-bit output with one-bit output and must
    // match exactly, without the tolerance of one.
    p.chunk_wide = 999;
    EXPECT_EQ(run_chain(p).out, bits.out);
}

} // namespace
