/* The synth effect between a mock source and sink: the length and the end
 * of the stream, the waveforms' values at their phase, offset and duty
 * rules, one generator per channel repeating the channel settings, the four
 * ways of meeting the input, the headroom multiplier, and every argument
 * error with its message. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

// Plans a chain with synth alone, fed with a constant input. The frames argument counts per
// channel and also limits the run: a test of a given length must supply at least that much input,
// or the input's end could be mistaken for the effect's.
ChainPlan synth_plan(std::vector<std::string> args, unsigned channels, uint64_t frames,
                     double rate = 48000, int32_t input = 0)
{
    ChainPlan plan;
    plan.effects = {{"synth", std::move(args)}};
    plan.input.assign(frames * channels, input);
    plan.channels = channels;
    plan.rate = rate;
    plan.precision = 32;
    return plan;
}

// At namespace scope the waveform lambdas can use it without a capture. They have to stay free of
// captures to convert to the plain function pointers in the table.
constexpr double pi = std::numbers::pi;

// Scales -1..1 to a 32-bit sample symmetrically: 1 gives 2147483647 and -1 gives -2147483647.
// Values beyond that range would not fit the cast.
int32_t full(double y) { return (int32_t)std::lround(y * 2147483647.0); }

TEST(Synth, MakesTheGivenLengthAndEndsTheStream)
{
    // The input is 60000 frames but 1 s is 48000, so the output can only have the right size if
    // the effect stops by itself.
    ChainPlan plan = synth_plan({"1", "sine", "1000"}, 1, 60000);
    ChainResult r = run_chain(plan);
    ASSERT_EQ(r.options, NYK_SUCCESS);
    ASSERT_EQ(r.added, NYK_SUCCESS);
    EXPECT_EQ(r.flowed, NYK_EOF) << "the effect ends the run itself";
    ASSERT_EQ(r.out.size(), 48000u);
    EXPECT_EQ(r.signal.length, 48000u);
    EXPECT_EQ(r.out[0], 0);
    // 1000 Hz at 48000 Hz has 48 samples to a period, which puts the peak at 12, the zero crossing
    // at 24 and the trough at 36.
    EXPECT_EQ(r.out[12], 2147483647) << "a quarter period of 1 kHz at 48 kHz";
    EXPECT_EQ(r.out[24], 0);
    EXPECT_EQ(r.out[36], -2147483647);
}

TEST(Synth, LengthsReadAsTimesOrSampleCounts)
{
    // The sum 0.1+50s mixes both units: 4800 samples for the time plus 50 gives 4850.
    const struct {
        const char* length;
        size_t frames;
    } rows[] = {{"0.5", 24000}, {"1000s", 1000}, {"0:01", 48000}, {"0.1+50s", 4850}};
    for (const auto& w : rows) {
        SCOPED_TRACE(w.length);
        ChainResult r = run_chain(synth_plan({w.length, "sine"}, 2, 60000));
        ASSERT_EQ(r.added, NYK_SUCCESS);
        EXPECT_EQ(r.out.size(), w.frames * 2);
        // The signal's length counts the samples of all channels, so two channels double the frame
        // count.
        EXPECT_EQ(r.signal.length, w.frames * 2);
    }
}

TEST(Synth, WithoutALengthRunsAsLongAsInputArrives)
{
    ChainPlan plan = synth_plan({"sine"}, 1, 5000);
    // With neither a length argument nor a known input length, the effect cannot tell its own
    // length and reports it as unknown, yet still delivers one sample for each one it receives.
    plan.length_unknown = true;
    ChainResult r = run_chain(plan);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), 5000u);
    EXPECT_EQ(r.signal.length, NYK_LENGTH_UNKNOWN);

    ChainPlan known = synth_plan({"sine"}, 2, 700);
    r = run_chain(known);
    ASSERT_EQ(r.added, NYK_SUCCESS);
    EXPECT_EQ(r.out.size(), 1400u) << "a known input length is the length";
    EXPECT_EQ(r.signal.length, 1400u);
}

/* First samples of each waveform at 48 kHz, from the definitions. */
TEST(Synth, WaveformsFollowTheirPhaseOffsetAndShapeRules)
{
    // The expected curve is a function of the position within one cycle, with frequency and phase
    // kept apart from it. In the arguments offset, phase and shape points are percentages, in the
    // table fractions: a phase of 25 becomes .25.
    struct row {
        std::vector<std::string> args;
        double (*value)(double t); /* y at cycle position t (0 <= t < 1) */
        double freq, phase;
    } rows[] = {
        {{"1", "sine", "1000"}, [](double t) { return std::sin(2 * pi * t); }, 1000, 0},
        {{"1", "sine", "440", "50"},
         [](double t) { return .5 + .5 * std::sin(2 * pi * t); },
         440,
         0},
        {{"1", "square", "440", "0", "0", "25"},
         [](double t) { return t < .25 ? 1.0 : -1.0; },
         440,
         0},
        {{"1", "sawtooth", "300", "0", "25"}, [](double t) { return 2 * t - 1; }, 300, .25},
        {{"1", "triangle", "500", "-20", "10", "30"},
         [](double t) {
             // Rises from -1 to 1 over the first 30 % of the cycle and falls back over the other
             // 70 %.
             const double v = t < .3 ? 2 * t / .3 - 1 : 1 - 2 * (t - .3) / .7;
             // An offset also shrinks the wave so that it stays in range: -20 % leaves an
             // amplitude of .8, giving a trough of -1 and a peak of .6.
             return -.2 + v * .8;
         },
         500,
         .1},
        {{"1", "trapezium", "200", "0", "0", "10", "40", "70"},
         [](double t) {
             // The three points end the rise, the high level and the fall: up until .1, high until
             // .4, down until .7, then low for the rest of the cycle.
             return t < .1 ? 2 * t / .1 - 1 : t < .4 ? 1 : t < .7 ? 1 - 2 * (t - .4) / .3 : -1;
         },
         200,
         0},
        {{"1", "exp", "300", "0", "0", "30", "60"},
         [](double t) {
             // The curve grows by a factor of a million, from m at the start to 1 at .3, then
             // decays again. Doubling it and subtracting 1 maps that to nearly -1 up to 1.
             const double m = std::pow(10.0, -6.0), k = std::log(1 / m);
             return 2 * m * std::exp(t < .3 ? k * t / .3 : k * (1 - t) / .7) - 1;
         },
         300,
         0},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        ChainResult r = run_chain(synth_plan(w.args, 1, 48000));
        ASSERT_EQ(r.out.size(), 48000u);
        // Covers several cycles of each wave; the slowest, 200 Hz, has 240 samples to a cycle and
        // so passes through more than eight.
        for (size_t s = 0; s < 2000; ++s) {
            // Keeps just the fraction of the cycle. At 440 Hz sample 110 lies at 1.0083 cycles, so
            // it is checked at .0083 of the second one.
            double t = std::fmod(s * w.freq / 48000 + w.phase, 1.0);
            ASSERT_NEAR(r.out[s], full(w.value(t)), 1.0) << "sample " << s;
        }
    }
}

TEST(Synth, ChannelsRepeatTheirSettingsInTurn)
{
    // Two generator settings serve four channels, so channels 2 and 3 take those of 0 and 1 again.
    ChainResult r = run_chain(synth_plan({"0.01", "square", "100", "sawtooth", "100"}, 4, 480));
    ASSERT_EQ(r.out.size(), 480u * 4);
    for (size_t f = 0; f < 480; ++f) {
        ASSERT_EQ(r.out[4 * f], r.out[4 * f + 2]) << "frame " << f;
        ASSERT_EQ(r.out[4 * f + 1], r.out[4 * f + 3]) << "frame " << f;
    }
    // Comparing pairs alone would pass if the two settings were swapped, so the first frame fixes
    // the order: a square starts high and a sawtooth starts at its lowest value.
    EXPECT_EQ(r.out[0], 2147483647) << "square first";
    EXPECT_EQ(r.out[1], -2147483647) << "sawtooth second";
}

TEST(Synth, CombinesWithTheInput)
{
    const int32_t in = 1 << 28;
    // The expected result takes the wave y in -1..1 and the raw input sample. Mixing averages the
    // two. Amplitude modulation scales the input by 0..1, so y = -1 silences it, while fmod
    // multiplies by y itself and turns the input's sign over in the negative half.
    struct row {
        const char* combine;
        double (*expect)(double y, double in);
    } rows[] = {
        {"create", [](double y, double) { return y * 2147483647.0; }},
        {"mix", [](double y, double x) { return (y * 2147483647.0 + x) / 2; }},
        {"amod", [](double y, double x) { return x * (y + 1) / 2; }},
        {"fmod", [](double y, double x) { return y * x; }},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.combine);
        ChainResult r =
            run_chain(synth_plan({"0.01", "sine", w.combine, "750"}, 1, 480, 48000, in));
        ASSERT_EQ(r.out.size(), 480u);
        for (size_t s = 0; s < 480; ++s) {
            // Works out the wave independently of the effect. 750 Hz has 64 samples to a period,
            // so 480 samples hold 7.5 periods and both halves of the wave are covered.
            const double y = std::sin(2 * std::numbers::pi * std::fmod(s * 750 / 48000.0, 1.0));
            ASSERT_NEAR(r.out[s], std::round(w.expect(y, in)), 1.0) << "sample " << s;
        }
    }
}

TEST(Synth, CarriesItsHeadroomMultiplierUnlessToldNot)
{
    ChainResult with = run_chain(synth_plan({"0.01", "sine"}, 1, 480));
    ASSERT_TRUE(with.options == NYK_SUCCESS && with.added == NYK_SUCCESS);
    ASSERT_NE(with.signal.mult, nullptr);
    // The switch has to work wherever it stands among the options, before or after -j.
    for (std::vector<std::string> args : {std::vector<std::string>{"-n", "0.01", "sine"},
                                          {"-n", "-j", "0", "0.01", "sine"},
                                          {"-j", "0", "-n", "0.01", "sine"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ChainResult without = run_chain(synth_plan(args, 1, 480));
        ASSERT_TRUE(without.options == NYK_SUCCESS && without.added == NYK_SUCCESS);
        EXPECT_EQ(without.signal.mult, nullptr);
        // The multiplier is only information attached to the signal; leaving it out must not alter
        // a sample.
        EXPECT_EQ(with.out, without.out);
    }
}

TEST(Synth, KeysAndNotesSetTheFrequency)
{
    /* A4 is 440 Hz; %12 is an octave above it; 1k is 1000 Hz. */
    const std::vector<std::string> same[][2] = {
        {{"0.01", "sine", "A4"}, {"0.01", "sine", "440"}},
        {{"0.01", "sine", "%12"}, {"0.01", "sine", "880"}},
        {{"0.01", "sine", "1k"}, {"0.01", "sine", "1000"}},
        {{"-j", "0", "0.01", "sine", "%0"}, {"0.01", "sine", "440"}},
    };
    // Both spellings must give the same frequency exactly, as the outputs are compared sample by
    // sample without a tolerance. For %12 that is 440 * 2^(12/12) = 880.
    for (const auto& pair : same) {
        SCOPED_TRACE(::testing::PrintToString(pair[0]));
        ChainResult a = run_chain(synth_plan(pair[0], 1, 480));
        ChainResult b = run_chain(synth_plan(pair[1], 1, 480));
        ASSERT_FALSE(a.out.empty());
        EXPECT_EQ(a.out, b.out);
    }
}

TEST(Synth, NoiseAndPluckStayInRangeAndRepeatFromTheSeed)
{
    for (const char* type : {"whitenoise", "tpdfnoise", "pinknoise", "brownnoise", "pluck"}) {
        SCOPED_TRACE(type);
        // The random state is global, so it is set before both runs. Without the second reset the
        // next run would start from whatever the first one left behind.
        nyk_get_globals()->ranqd1 = 7;
        ChainResult a = run_chain(synth_plan({"0.5", type, "440"}, 1, 24000));
        nyk_get_globals()->ranqd1 = 7;
        ChainResult b = run_chain(synth_plan({"0.5", type, "440"}, 1, 24000));
        ASSERT_EQ(a.out.size(), 24000u);
        EXPECT_EQ(a.out, b.out);
        double sum2 = 0;
        for (int32_t v : a.out)
            sum2 += (double)v * v;
        // The RMS level must exceed about 0.5 % of full scale, which silence or a few stray
        // samples would not reach. The squares are summed as doubles, since they do not fit in 32
        // bits.
        EXPECT_GT(std::sqrt(sum2 / 24000), 1e7) << "audible";
    }
}

TEST(Synth, ArgumentErrorsSayWhatIsWrong)
{
    struct row {
        std::vector<std::string> args;
        const char* message;
        double rate = 48000;
        // Marks an error that appears only when the effect starts, because it depends on the
        // sample rate: the arguments themselves are accepted, and 22050 Hz is then refused for
        // pluck.
        bool at_start = false;
    } rows[] = {
        {{"sine", "300-3300"}, "duration must be given when using freq2"},
        {{"1", "pinknoise", "440:880"}, "can't sweep this type"},
        {{"1", "pluck", "20"}, "invalid freq"},
        {{"1", "pluck", "5000"}, "invalid freq"},
        {{"1", "sine", "abc"}, "invalid freq"},
        {{"1", "sine", "440:-5"}, "invalid freq2"},
        {{"1", "sine", "440x"}, "frequency: invalid trailing character"},
        {{"1", "sine", "440:880x"}, "frequency: invalid trailing character"},
        {{"1", "sine", "0/880"}, "invalid frequency for exponential sweep"},
        {{"1", "sine", "440-0"}, "invalid frequency for exponential sweep"},
        {{"1", "sine", "440", "101"}, "parameter error"},
        {{"1", "sine", "440", "0", "-1"}, "parameter error"},
        {{"1", "sine", "440", "5x"}, "parameter error"},
        {{"1", "200"}, "parameter error"},
        {{"1", "blah"}, "no type given"},
        {{"-j", "Q", "sine"}, "no type given"},
        {{"1.5s", "sine"},
         "usage: [-j KEY] [-n] [length [offset [phase [p1 [p2 [p3]]]]]]] {type [combine] "
         "[[%]freq[k][:|+|/|-[%]freq2[k]] [offset [phase [p1 [p2 [p3]]]]]]}"},
        {{"1", "pluck", "440"},
         "sample rate for pluck must be 44100-48000; use `rate' to resample",
         22050,
         true},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        // A fresh log for each row, so that a message from an earlier row cannot satisfy the
        // check.
        MessageLog log;
        ChainResult r = run_chain(synth_plan(w.args, 1, 100, w.rate));
        // Works in both directions: bad arguments must be refused while the options are read, and
        // an error due at the start must not be raised that early.
        EXPECT_EQ(r.options == NYK_SUCCESS, w.at_start);
        if (w.at_start) {
            EXPECT_NE(r.added, NYK_SUCCESS);
        }
        EXPECT_TRUE(log.has(1, "synth", w.message)) << log.dump();
    }
    // Near neighbours of the refused cases that must be accepted: pink noise with one frequency,
    // the sweep once it has a length, and pluck at 27.5 where 20 is too low. Shortened type names
    // count as well.
    for (std::vector<std::string> fine : {std::vector<std::string>{"1", "pinknoise", "440"},
                                          {"3", "sine", "300-3300"},
                                          {"1", "pluck", "27.5"},
                                          {"1", "sq"},
                                          {"1", "tri", "mix", "500"}}) {
        SCOPED_TRACE(::testing::PrintToString(fine));
        MessageLog log;
        EXPECT_TRUE(run_chain(synth_plan(fine, 1, 100)).options == NYK_SUCCESS) << log.dump();
    }
}

} // namespace
