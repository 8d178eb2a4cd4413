/* Every effect streams invariantly: delivered in pieces of 1, 7 or 4093
 * wide samples, taken out 1, 7 or 8192 at a time, at two buffer sizes, it
 * gives the same samples as one big block, tail included.  A new effect
 * adds its row here. */
#include "nyk/nyk.h"
#include "nyk_chain.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

enum class signal_kind {
    noise, /* white, about -6 dBFS, a different stream per channel */
    tone,  /* a 997 Hz-ish square-free ramp tone, integer-made */
    bits,  /* +-full scale at random: a 1-bit stream */
};

struct row {
    const char* effect;
    std::vector<std::string> args;
    unsigned channels = 2;
    double rate = 48000;
    signal_kind signal = signal_kind::noise;
    uint64_t frames = 3000;
    double out_rate = 0; /* of the destination, for effects that follow it */
    unsigned out_precision = 0;
};

void PrintTo(const row& r, std::ostream* os)
{
    *os << r.effect;
    for (const std::string& a : r.args)
        *os << ' ' << a;
    *os << " (" << r.channels << " ch, " << r.rate << " Hz)";
}

std::vector<int32_t> make_signal(const row& r)
{
    std::vector<int32_t> v;
    v.reserve(r.frames * r.channels);
    uint32_t x = 12345;
    for (uint64_t i = 0; i < r.frames * r.channels; ++i) {
        x = 1664525u * x + 1013904223u;
        switch (r.signal) {
        case signal_kind::noise:
            v.push_back((int32_t)x >> 1);
            break;
        case signal_kind::tone: {
            /* A triangle of period 48 frames, integer-made: steady and loud. */
            const int64_t t = (int64_t)((i / r.channels) % 48);
            const int64_t tri = t < 24 ? t - 12 : 36 - t;
            v.push_back((int32_t)(tri * 89478485));
            break;
        }
        case signal_kind::bits:
            v.push_back(x & 0x80000000u ? 2147483647 : -2147483647);
            break;
        }
    }
    return v;
}

const row rows[] = {
    {.effect = "gain", .args = {"-3"}},
    {.effect = "gain", .args = {"-n", "-1"}},
    {.effect = "gain", .args = {"-b"}, .channels = 3},
    {.effect = "norm", .args = {}},
    {.effect = "vol", .args = {"0.5"}},
    {.effect = "vol", .args = {"12dB", "0.05"}},
    {.effect = "remix", .args = {"2", "1"}},
    {.effect = "channels", .args = {"1"}},
    {.effect = "oops", .args = {}},
    {.effect = "trim", .args = {"100s", "1000s"}},
    {.effect = "pad", .args = {"10s", "50s@200s"}},
    {.effect = "repeat", .args = {"2"}},
    {.effect = "reverse", .args = {}},
    {.effect = "fade", .args = {"q", "500s", "2500s", "400s"}},
    {.effect = "dither", .args = {}, .out_precision = 16},
    {.effect = "dither", .args = {"-s"}, .rate = 44100, .out_precision = 16},
    {.effect = "rate", .args = {"44100"}},
    {.effect = "rate", .args = {"-q", "32000"}, .channels = 1},
    {.effect = "rate", .args = {"-v", "-M", "96000"}, .channels = 1, .frames = 1500},
    {.effect = "sdm", .args = {}, .rate = 2822400, .signal = signal_kind::tone},
    {.effect = "sdm",
     .args = {"-t", "8", "-l", "200"},
     .channels = 1,
     .rate = 2822400,
     .signal = signal_kind::tone,
     .frames = 2000},
    {.effect = "dop",
     .args = {},
     .rate = 2822400,
     .signal = signal_kind::bits,
     .frames = 4805,
     .out_rate = 2822400 / 16,
     .out_precision = 24},
    /* Loudness: measured in passing, or normalised from the whole input. */
    {.effect = "ebur128", .args = {"-j"}},
    {.effect = "ebur128", .args = {"-j", "-t", "-20", "-p", "-1"}, .channels = 6},
};

class Streaming : public ::testing::TestWithParam<row>
{
};

TEST_P(Streaming, AnyChunkingGivesTheSameSamples)
{
    const row& r = GetParam();
    ChainPlan plan;
    plan.effects = {{r.effect, r.args}};
    plan.input = make_signal(r);
    plan.channels = r.channels;
    plan.rate = r.rate;
    plan.precision = r.signal == signal_kind::bits ? 1 : 24;
    plan.out_rate = r.out_rate;
    plan.out_precision = r.out_precision;
    /* Random choices (dither) start from the same seed in every run. */
    nyk_globals_t* g = nyk_get_globals();
    const int32_t saved_seed = g->ranqd1;
    auto run = [&] {
        g->ranqd1 = 1;
        return run_chain(plan);
    };

    /* An effect that ends the stream itself (trim, fade to a stop) ends
     * the run with NYK_EOF: that is a complete run too. */
    auto ran = [](const ChainResult& c) {
        return c.options == NYK_SUCCESS && c.added == NYK_SUCCESS;
    };
    const ChainResult whole = run();
    ASSERT_TRUE(ran(whole));
    ASSERT_FALSE(whole.out.empty());
    for (size_t chunk : {1, 7, 4093})
        for (size_t room : {1, 7, 8192})
            for (size_t bufsiz : {size_t(0), size_t(60) * r.channels}) {
                SCOPED_TRACE("source chunk " + std::to_string(chunk) + ", sink room " +
                             std::to_string(room) + ", buffer " + std::to_string(bufsiz));
                plan.chunk_wide = chunk;
                plan.sink_wide = room;
                plan.bufsiz = bufsiz;
                const ChainResult c = run();
                ASSERT_TRUE(ran(c));
                ASSERT_EQ(c.flowed, whole.flowed);
                ASSERT_EQ(c.out.size(), whole.out.size());
                ASSERT_TRUE(c.out == whole.out) << "the same length, other samples";
            }
    g->ranqd1 = saved_seed;
}

INSTANTIATE_TEST_SUITE_P(EveryEffect, Streaming, ::testing::ValuesIn(rows));

} // namespace
