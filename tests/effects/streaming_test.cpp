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

// One case of the table. The rows use designated initialisers, which must follow the order of
// declaration, so moving a field here breaks rows that name it. A row names just what differs from
// the defaults.
struct row {
    const char* effect;
    std::vector<std::string> args;
    unsigned channels = 2;
    double rate = 48000;
    signal_kind signal = signal_kind::noise;
    // Wide samples, so the signal holds this many samples for each channel.
    uint64_t frames = 3000;
    double out_rate = 0; /* of the destination, for effects that follow it */
    unsigned out_precision = 0;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter of a
// failing case. Without it the row would appear as a dump of its bytes.
void PrintTo(const row& r, std::ostream* os)
{
    *os << r.effect;
    for (const std::string& a : r.args)
        *os << ' ' << a;
    *os << " (" << r.channels << " ch, " << r.rate << " Hz)";
}

// Builds the interleaved input of a row. Nothing but the row goes into it, so both parameterised
// tests feed an effect the same samples.
std::vector<int32_t> make_signal(const row& r)
{
    std::vector<int32_t> v;
    v.reserve(r.frames * r.channels);
    uint32_t x = 12345;
    for (uint64_t i = 0; i < r.frames * r.channels; ++i) {
        // The generator steps once per sample, not per frame, so neighbouring channels receive
        // different draws. Unsigned arithmetic wraps at 32 bits, which is the modulus it relies
        // on.
        x = 1664525u * x + 1013904223u;
        switch (r.signal) {
        case signal_kind::noise:
            // The cast binds before the shift, so this halves a signed value and keeps its sign.
            // The result stays within +-2^30, half of full scale.
            v.push_back((int32_t)x >> 1);
            break;
        case signal_kind::tone: {
            /* A triangle of period 48 frames, integer-made: steady and loud. */
            const int64_t t = (int64_t)((i / r.channels) % 48);
            // Runs from -12 at t = 0 up to 12 at t = 24 and back to -11 at t = 47. Multiplied by
            // 89478485 the peak is 1073741820, just under 2^30. The index was divided by the
            // channel count first, so all channels of a frame carry the same value.
            const int64_t tri = t < 24 ? t - 12 : 36 - t;
            v.push_back((int32_t)(tri * 89478485));
            break;
        }
        case signal_kind::bits:
            // The top bit of the draw picks the sign. The negative level is -2147483647 and not
            // INT32_MIN, so both levels have the same magnitude.
            v.push_back(x & 0x80000000u ? 2147483647 : -2147483647);
            break;
        }
    }
    return v;
}

// Each row is a parameter of both streaming tests, and the last test looks effects up here by
// name. An effect may have several rows, to reach other options, channel counts or rates. The dop
// row has 4805 frames, which is 300 * 16 + 5, so its input does not end on a multiple of the 16:1
// rate ratio.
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
    /* tempo, pitch, speed, upsample, downsample, stretch, bend */
    {.effect = "tempo", .args = {"1.3"}, .rate = 8000, .frames = 6000},
    {.effect = "tempo", .args = {"-q", "0.7"}, .channels = 1, .rate = 8000, .frames = 4000},
    {.effect = "pitch", .args = {"300"}, .rate = 8000, .signal = signal_kind::tone, .frames = 4000},
    {.effect = "speed", .args = {"2"}},
    {.effect = "upsample", .args = {"3"}},
    {.effect = "downsample", .args = {"3"}},
    {.effect = "stretch", .args = {"2"}, .rate = 8000},
    {.effect = "stretch", .args = {"0.6"}, .channels = 1, .rate = 8000},
    {.effect = "bend",
     .args = {"0.05,300,0.1"},
     .channels = 1,
     .rate = 8000,
     .signal = signal_kind::tone},
    {.effect = "bend", .args = {"0.02,-200,0.08"}, .rate = 8000, .signal = signal_kind::tone},
    /* dynamics: compand, silence, splice, mcompand, vad */
    {.effect = "compand", .args = {"0.3,1", "6:-70,-60,-20", "-5", "-90", "0.02"}},
    {.effect = "compand", .args = {"0.001,0.01,0.002,0.02", "-70,-60,-20"}},
    {.effect = "silence",
     .args = {"1", "50s", "1%", "-1", "20s", "1%"},
     .signal = signal_kind::tone},
    {.effect = "silence", .args = {"1", "50s", "28.9%", "-2", "30s", "29.1%"}, .frames = 6000},
    {.effect = "silence", .args = {"-l", "1", "50s", "28.9%", "3", "30s", "29.1%"}, .frames = 6000},
    {.effect = "splice", .args = {"1000s,10s,20s", "+1000s"}, .signal = signal_kind::tone},
    {.effect = "splice", .args = {"-q", "500s", "=0.05,0.002"}, .channels = 1},
    {.effect = "splice", .args = {"-t", "2990s"}},
    {.effect = "mcompand",
     .args = {"0.005,0.1 -47,-40,-34,-34,-17,-33", "100", "0.003,0.05 -47,-40,-34,-34,-15,-33"}},
    {.effect = "mcompand",
     .args = {"0.001,0.01,0.002,0.02 6:-60,-40,0,-10 -3", "500", "0,0.1 -30,-20", "5k",
              "0.01,0.3 -20,-30 2 -6"}},
    {.effect = "vad", .args = {"-t", "0", "-p", "0.01"}, .frames = 12000},
    {.effect = "vad",
     .args = {"-t", "0", "-m", "0.01", "-f", "50", "-s", "0.1"},
     .channels = 1,
     .frames = 6000},
    /* The biquad family, sinc, fir, firfit, hilbert and loudness. */
    {.effect = "highpass", .args = {"100"}},
    {.effect = "highpass", .args = {"-1", "300"}, .channels = 1},
    {.effect = "lowpass", .args = {"5k", "2q"}},
    {.effect = "lowpass", .args = {"-1", "300"}, .channels = 1},
    {.effect = "bandpass", .args = {"-c", "1k", "1o"}},
    {.effect = "bandreject", .args = {"1k", "200h"}},
    {.effect = "allpass", .args = {"1k", "1q"}, .channels = 1},
    {.effect = "bass", .args = {"6"}},
    {.effect = "treble", .args = {"-3", "5k", "0.7s"}},
    {.effect = "equalizer", .args = {"1000", "1q", "-6"}},
    {.effect = "band", .args = {"-n", "1000"}},
    {.effect = "deemph", .args = {}, .rate = 44100},
    {.effect = "riaa", .args = {}, .channels = 1, .rate = 44100},
    {.effect = "biquad", .args = {"0.5", "0.2", "0.1", "1", "-0.3", "0.1"}, .channels = 1},
    {.effect = "sinc", .args = {"-3000"}},
    {.effect = "sinc", .args = {"-M", "-a", "80", "300-3000"}, .channels = 1},
    {.effect = "fir", .args = {"0.25", "0.5", "0.25", "-0.1"}},
    {.effect = "firfit", .args = {NYK_SOURCE_DIR "/tests/fixtures/firfit/knots.txt"}},
    {.effect = "hilbert", .args = {"-n", "101"}, .channels = 1},
    {.effect = "loudness", .args = {"-10"}, .channels = 1},
    /* synth, stats, stat and spectrogram */
    {.effect = "synth", .args = {"0.05", "sine", "440", "square", "mix", "300:900"}},
    {.effect = "synth", .args = {"pinknoise", "amod", "pluck", "330"}},
    {.effect = "stats", .args = {"-w", "0.01"}, .channels = 3},
    {.effect = "stat", .args = {"-freq"}, .channels = 1, .frames = 5000},
    {.effect = "spectrogram", .args = {"-r", "-o", "/dev/null"}},
    /* noiseprof, noisered, reverb, echo, echos, delay, chorus, flanger, phaser,
     * contrast, dcshift, overdrive, divide, swap, earwax */
    {.effect = "noiseprof", .args = {"/dev/null"}, .frames = 5000},
    {.effect = "noisered",
     .args = {NYK_SOURCE_DIR "/tests/fixtures/noise2.prof", "0.3"},
     .frames = 5000},
    {.effect = "reverb", .args = {}, .channels = 1},
    {.effect = "reverb", .args = {"-w", "80", "30", "50", "70", "10", "3"}},
    {.effect = "reverb", .args = {"50", "50", "100", "0"}, .channels = 3},
    {.effect = "echo", .args = {"0.8", "0.7", "11", "0.4", "30", "0.3"}},
    {.effect = "echos", .args = {"0.8", "0.7", "11", "0.4", "30", "0.3"}},
    {.effect = "delay", .args = {"0", "0.02"}},
    {.effect = "chorus",
     .args = {"0.5", "0.9", "25", "0.4", "2", "3", "-s", "40", "0.3", "1", "2", "-t"}},
    {.effect = "flanger", .args = {"2", "3", "-30", "70", "5", "triangle", "30", "quad"}},
    {.effect = "phaser", .args = {"0.6", "0.7", "2", "0.5", "2", "-t"}},
    {.effect = "contrast", .args = {"40"}},
    {.effect = "dcshift", .args = {"0.3", "0.05"}, .signal = signal_kind::tone},
    {.effect = "overdrive", .args = {"15", "30"}},
    {.effect = "divide", .args = {}, .channels = 4},
    {.effect = "swap", .args = {}, .channels = 3},
    {.effect = "earwax", .args = {}, .rate = 44100},
    /* tremolo */
    {.effect = "tremolo", .args = {"7", "60"}, .signal = signal_kind::tone},
    /* Loudness: measured in passing, or normalised from the whole input. */
    {.effect = "ebur128", .args = {"-j"}},
    {.effect = "ebur128", .args = {"-j", "-t", "-20", "-p", "-1"}, .channels = 6},
};

// Carries no state of its own: each test builds its plan from the row, and saves and sets the
// globals it needs.
class Streaming : public ::testing::TestWithParam<row>
{
};

// The first run, with the plan's default chunking, is the reference. Then 3 source chunks, 3 sink
// sizes and 2 buffer sizes make 18 more runs for each row, each held against that reference.
TEST_P(Streaming, AnyChunkingGivesTheSameSamples)
{
    const row& r = GetParam();
    ChainPlan plan;
    plan.effects = {{r.effect, r.args}};
    plan.input = make_signal(r);
    plan.channels = r.channels;
    plan.rate = r.rate;
    // The random full-scale signal is declared as a 1-bit stream, the other kinds as 24 bits.
    plan.precision = r.signal == signal_kind::bits ? 1 : 24;
    plan.out_rate = r.out_rate;
    plan.out_precision = r.out_precision;
    /* Random choices (dither) start from the same seed in every run. */
    nyk_globals_t* g = nyk_get_globals();
    const int32_t saved_seed = g->ranqd1;
    // Captures the plan by reference, so the chunk and buffer sizes set in the loops below take
    // effect in the next call. The seed is set again each time because it is a global that a run
    // may leave changed.
    auto run = [&] {
        g->ranqd1 = 1;
        return run_chain(plan);
    };

    /* An effect that ends the stream itself (trim, fade to a stop) ends
     * the run with NYK_EOF: that is a complete run too. */
    auto ran = [](const ChainResult& c) {
        // Leaves the flow result out on purpose; it is compared with the reference run instead.
        return c.options == NYK_SUCCESS && c.added == NYK_SUCCESS;
    };
    // Must come before the loops, which overwrite the plan's chunk, sink and buffer fields.
    const ChainResult whole = run();
    ASSERT_TRUE(ran(whole));
    // Two empty outputs would compare equal and prove nothing, so a row has to produce samples.
    ASSERT_FALSE(whole.out.empty());
    for (size_t chunk : {1, 7, 4093})
        for (size_t room : {1, 7, 8192})
            for (size_t bufsiz : {size_t(0), size_t(60) * r.channels}) {
                // Names the failing combination, as the 18 runs share the same assertions.
                SCOPED_TRACE("source chunk " + std::to_string(chunk) + ", sink room " +
                             std::to_string(room) + ", buffer " + std::to_string(bufsiz));
                plan.chunk_wide = chunk;
                plan.sink_wide = room;
                // The second size is 60 wide samples, scaled by the channel count so that it holds
                // whole frames: 360 samples for 6 channels.
                plan.bufsiz = bufsiz;
                const ChainResult c = run();
                ASSERT_TRUE(ran(c));
                // However the reference run ended, by running out of input or with the effect
                // stopping the stream, each chunking has to end the same way.
                ASSERT_EQ(c.flowed, whole.flowed);
                // Lengths come first, so that a lost or repeated tail is told apart from wrong
                // values.
                ASSERT_EQ(c.out.size(), whole.out.size());
                // Compared inside a plain truth check, which keeps a failure from printing both
                // vectors.
                ASSERT_TRUE(c.out == whole.out) << "the same length, other samples";
            }
    g->ranqd1 = saved_seed;
}

/* Threads on and off give the same bits, for every chunking: each flow of
 * a per-channel effect keeps its own state, so running them at once
 * changes nothing but the time. */
TEST_P(Streaming, ThreadsOnAndOffGiveTheSameBits)
{
    const row& r = GetParam();
    const nyk_effect_handler_t* h = nyk_find_effect(r.effect);
    // The flags are read next, so an unknown name has to stop the test here.
    ASSERT_NE(h, nullptr);
    // Such an effect, or a single channel, has just one flow, which leaves nothing to run at the
    // same time.
    if ((h->flags & NYK_EFF_MULTICHANNEL) || r.channels < 2)
        GTEST_SKIP() << r.effect << " runs one instance for all channels";
    ChainPlan plan;
    plan.effects = {{r.effect, r.args}};
    plan.input = make_signal(r);
    plan.channels = r.channels;
    plan.rate = r.rate;
    plan.precision = r.signal == signal_kind::bits ? 1 : 24;
    plan.out_rate = r.out_rate;
    plan.out_precision = r.out_precision;
    nyk_globals_t* g = nyk_get_globals();
    const nyk_bool saved_threads = g->use_threads;
    const int32_t saved_seed = g->ranqd1;
    // Sets everything the two runs could differ in: the thread switch and chunk come from the
    // arguments, and the seed is always 1. Any difference in the result then comes from the
    // threads.
    auto run = [&](bool threads, size_t chunk) {
        g->use_threads = threads ? nyk_true : nyk_false;
        g->ranqd1 = 1;
        plan.chunk_wide = chunk;
        return run_chain(plan);
    };
    // One small chunk makes many short calls, while SIZE_MAX exceeds the frame count of any row.
    for (size_t chunk : {size_t(7), SIZE_MAX}) {
        const ChainResult one = run(false, chunk);
        const ChainResult many = run(true, chunk);
        EXPECT_EQ(one.flowed, many.flowed);
        // Equal samples alone would not show a miscount of clips, so the totals are compared as
        // well.
        EXPECT_EQ(one.clips, many.clips);
        EXPECT_TRUE(one.out == many.out) << "chunk " << chunk << ": other samples with threads";
    }
    // Both settings are global to the process and would otherwise carry over into later tests.
    g->use_threads = saved_threads;
    g->ranqd1 = saved_seed;
}

// Cases are numbered by their place in the table, so a row inserted in the middle shifts the
// numbers of those behind it. The printed parameter, not the number, identifies a case.
INSTANTIATE_TEST_SUITE_P(EveryEffect, Streaming, ::testing::ValuesIn(rows));

/* Every effect a user can name has its row, so none escapes the checks
 * above. */
TEST(StreamingTable, HasARowForEveryRegisteredEffect)
{
    // The list holds functions that return a handler, and a null pointer ends it.
    for (const nyk_effect_fn_t* fn = nyk_get_effect_fns(); *fn; ++fn) {
        const nyk_effect_handler_t* h = (*fn)();
        // A handler without a name cannot be compared, and one marked as library-only is not for
        // users to name, so neither needs a row.
        if (!h->name || (h->flags & NYK_EFF_LIBRARY_ONLY))
            continue;
        bool found = false;
        // Building a std::string makes this a comparison of text; two character pointers would
        // compare by address.
        for (const row& r : rows)
            found |= std::string(r.effect) == h->name;
        // Does not stop at the first failure, so one run lists all effects that still need a row.
        EXPECT_TRUE(found) << h->name << " has no row in the streaming table";
    }
}

} // namespace
