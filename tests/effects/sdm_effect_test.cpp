/* The sdm effect in a chain between a mock source and sink: what it makes of
 * its options (and the errors it refuses them with), the rate it needs, one
 * modulator per channel giving the kernel's output, 1-bit precision
 * downstream, the trellis tail given back on drain, and streaming
 * invariance. */
#include "dsp/sdm.h"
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

// 64 times 44100 Hz. It is the lowest rate these tests expect the effect to start at: 2822399 is
// refused in the start test below.
constexpr double dsd64 = 2822400;

// Converts the level from dB to a peak of the 32-bit range: the default -6 gives a factor of about
// 0.501. The qualified call is needed because an unqualified one would find only this
// four-parameter wrapper.
std::vector<int32_t> tone(size_t wide, unsigned channels, double rate, double db = -6)
{
    return nyk_test::tone(wide, channels, rate, 1000, 700, std::pow(10, db / 20) * 2147483647.0);
}

// The input is interleaved, so its size should be a multiple of the channel count. Input precision
// is 24 bits, which means a 1-bit result can only have been set by the effect.
ChainPlan plan(std::vector<std::string> args, std::vector<int32_t> in, unsigned channels = 1,
               double rate = dsd64)
{
    ChainPlan s;
    s.effects = {{"sdm", std::move(args)}};
    s.input = std::move(in);
    s.channels = channels;
    s.rate = rate;
    s.precision = 24;
    return s;
}

/* One channel through the kernel directly, the whole stream's output. */
std::vector<int32_t> kernel(const std::vector<int32_t>& in, unsigned channels, unsigned c,
                            const char* name, unsigned freq, unsigned order, unsigned num,
                            unsigned lat)
{
    std::vector<int32_t> mono;
    for (size_t i = c; i < in.size(); i += channels)
        mono.push_back(in[i]);
    sdm_t* p = sdm_init(name, freq, order, num, lat);
    EXPECT_TRUE(p);
    std::vector<int32_t> out(mono.size());
    // Both counts are passed by address: ol goes in as the room in the output and is read back as
    // the number of samples written.
    size_t il = mono.size(), ol = out.size();
    sdm_process(p, mono.data(), out.data(), &il, &ol);
    // The drain may fill only what processing left free. If processing wrote 0 of 50 samples
    // because the latency is 100, the drain gets room for all 50.
    size_t dl = out.size() - ol;
    sdm_drain(p, out.data() + ol, &dl);
    // Trimming to what was really written makes a short output show up as a size mismatch in the
    // caller's comparison.
    out.resize(ol + dl);
    sdm_close(p);
    return out;
}

// Picks every channels-th sample starting at c: with two channels and c = 1, indices 1, 3, 5 and
// so on.
std::vector<int32_t> channel(const std::vector<int32_t>& v, unsigned channels, unsigned c)
{
    std::vector<int32_t> out;
    for (size_t i = c; i < v.size(); i += channels)
        out.push_back(v[i]);
    return out;
}

// Each channel of the chain's output must equal that of a fresh kernel run on that channel alone,
// so state leaking between channels would show as a difference.
TEST(SdmEffect, OneModulatorPerChannelAtOneBit)
{
    struct row {
        std::vector<std::string> args;
        unsigned channels;
        size_t wide;
        double rate;
        const char* name; /* what the kernel is given */
        // What the effect should hand to sdm_init once its options are resolved, not the raw
        // words: -t 4 with -l 100 still expects 8 paths.
        unsigned order, num, lat;
    } rows[] = {
        {{}, 2, 20000, dsd64, nullptr, 0, 0, 0},
        {{}, 1, 20000, 5644800, nullptr, 0, 0, 0},
        {{"-f", "sdm-8"}, 2, 20000, dsd64, "sdm-8", 0, 0, 0},
        {{"-f", "sdm-6"}, 1, 5000, 11289600, "sdm-6", 0, 0, 0},
        /* -t alone: 8 paths, latency 1024. */
        {{"-t", "8"}, 2, 6000, dsd64, nullptr, 8, 8, 1024},
        {{"-t", "4", "-l", "100"}, 1, 50, dsd64, nullptr, 4, 8, 100},
        {{"-f", "clans-6", "-t", "16", "-n", "32", "-l", "2048"},
         1,
         3000,
         dsd64,
         "clans-6",
         16,
         32,
         2048},
        /* Fractions are truncated. */
        {{"-t", "4.9", "-n", "4.5", "-l", "100.99"}, 1, 2000, dsd64, nullptr, 4, 4, 100},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        const std::vector<int32_t> in = tone(r.wide, r.channels, r.rate);
        MessageLog log;
        ChainResult res = run_chain(plan(r.args, in, r.channels, r.rate));
        ASSERT_TRUE(res.ok()) << log.dump();
        EXPECT_EQ(res.signal.precision, 1u);
        // Equal sizes mean the trellis delay is neither left in the output nor cut from its end,
        // even for the 50-sample row with latency 100.
        ASSERT_EQ(res.out.size(), in.size());
        // The two levels are symmetric about zero, so the most negative 32-bit value is not
        // accepted.
        for (int32_t s : res.out)
            ASSERT_TRUE(s == 2147483647 || s == -2147483647) << s;
        for (unsigned c = 0; c < r.channels; ++c)
            EXPECT_EQ(channel(res.out, r.channels, c),
                      kernel(in, r.channels, c, r.name, (unsigned)r.rate, r.order, r.num, r.lat))
                << "channel " << c;
    }
}

TEST(SdmEffect, ChunkingDoesNotChangeTheOutput)
{
    // One pass without trellis options and one with a latency of 300, which exceeds the two
    // smaller chunk sizes.
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, std::vector<std::string>{"-t", "6", "-l", "300"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const std::vector<int32_t> in = tone(9000, 2, dsd64, -3);
        ChainResult whole = run_chain(plan(args, in, 2));
        ASSERT_TRUE(whole.ok());
        ASSERT_EQ(whole.out.size(), in.size());
        // Neither 7 nor 4093 divides the 9000 wide samples, so the last chunk is partial: 5 and
        // 814 wide samples.
        for (size_t chunk : {1, 7, 4093}) {
            ChainPlan p = plan(args, in, 2);
            p.chunk_wide = chunk;
            // For single-sample chunks the sink takes a different size, so input and output
            // boundaries do not line up.
            p.sink_wide = chunk == 1 ? 5 : chunk;
            p.bufsiz = chunk == 4093 ? 4096 : 0;
            ChainResult r = run_chain(p);
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.out, whole.out) << chunk;
        }
    }
}

TEST(SdmEffect, OptionErrors)
{
    // The numeric rows sit one step outside each limit. "8k" starts with a valid number but must
    // still fail as a whole, and "nan" needs care because it compares false with both limits.
    struct row {
        std::vector<std::string> args;
        const char* message; /* nullptr: the usage alone */
    } rows[] = {
        {{"-n", "33"}, "parameter `p->trellis_num' must be between 4 and 32"},
        {{"-n", "3"}, "parameter `p->trellis_num' must be between 4 and 32"},
        {{"-l", "99"}, "parameter `p->trellis_lat' must be between 100 and 2048"},
        {{"-l", "2049"}, "parameter `p->trellis_lat' must be between 100 and 2048"},
        {{"-t", "2"}, "parameter `p->trellis_order' must be between 3 and 32"},
        {{"-t", "33"}, "parameter `p->trellis_order' must be between 3 and 32"},
        {{"-t", "x"}, "parameter `p->trellis_order' must be between 3 and 32"},
        {{"-t", "8k"}, "parameter `p->trellis_order' must be between 3 and 32"},
        {{"-t", ""}, "parameter `p->trellis_order' must be between 3 and 32"},
        {{"-t", "nan"}, "parameter `p->trellis_order' must be between 3 and 32"},
        {{"-q"}, "invalid option `-q'"},
        {{"-f"}, nullptr},
        {{"8"}, nullptr},
        {{"-t", "8", "extra"}, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        MessageLog log;
        ChainResult res = run_chain(plan(r.args, tone(100, 1, dsd64)));
        EXPECT_EQ(res.options, NYK_EOF);
        if (r.message) {
            EXPECT_TRUE(log.has(1, r.message)) << log.dump();
        }
        // Checked outside the condition above: the usage must follow a specific message as well as
        // stand alone.
        EXPECT_TRUE(log.has_part(1, "usage: [-f filter] [-t order] [-n num] [-l latency]"))
            << log.dump();
        // Messages at other levels may come from any module; those at level 1 must be the effect's
        // own.
        for (const Message& m : log.all())
            EXPECT_TRUE(m.level != 1 || m.module == "sdm") << log.dump();
    }
}

// These options parse cleanly and fail only when the effect is added to the chain, where the rate
// is known. Without -f the message names the filter `default'.
TEST(SdmEffect, StartRefusesRatesAndFiltersItHasNoLoopFor)
{
    struct row {
        std::vector<std::string> args;
        double rate;
        const char* message;
    } rows[] = {
        {{}, 44100, "invalid filter name `default'"},
        {{}, 2822399, "invalid filter name `default'"},
        {{"-f", "sdm-5"}, 352800, "invalid filter name `sdm-5'"},
        {{"-f", "clans-9"}, dsd64, "invalid filter name `clans-9'"},
    };
    for (const row& r : rows) {
        // The rate is part of the trace because the first two rows have identical, empty
        // arguments.
        SCOPED_TRACE(::testing::PrintToString(r.args) + " at " + std::to_string(r.rate));
        MessageLog log;
        ChainResult res = run_chain(plan(r.args, tone(100, 2, r.rate), 2, r.rate));
        EXPECT_EQ(res.options, NYK_SUCCESS);
        EXPECT_EQ(res.added, NYK_EOF);
        EXPECT_TRUE(log.has_part(1, r.message)) << log.dump();
    }
}

TEST(SdmEffect, FoundByNameWithItsUsage)
{
    const nyk_effect_handler_t* h = nyk_find_effect("sdm");
    ASSERT_TRUE(h);
    EXPECT_STREQ(h->usage, "[-f filter] [-t order] [-n num] [-l latency]\n"
                           "  -f       Noise-shaping filter\n"
                           "           Advanced options:\n"
                           "  -t       Override trellis order\n"
                           "  -n       Override number of trellis paths\n"
                           "  -l       Override trellis latency");
    // Compared for equality rather than tested as a bit, so setting any further flag on the
    // handler fails here.
    EXPECT_EQ(h->flags, (unsigned)NYK_EFF_PRECISION);
}

} // namespace
