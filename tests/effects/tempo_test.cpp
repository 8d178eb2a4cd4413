/* The time and pitch effects between a mock source and sink: tempo's
 * lengths and kept pitch under every profile and at a very low rate,
 * pitch's and speed's declared rates, upsample's and downsample's exact
 * samples, stretch's hops and lengths, bend's latency, level and glide,
 * and every option error and range refusal of each. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

// The frames are interleaved and the channels of a frame hold the same value, so a test can
// compare channels of an output with each other. The phase starts at 0, making the first frame 0.
// The peak is amplitude * 2147483647, so an amplitude above 1 would not fit an int32_t.
std::vector<int32_t> tone(size_t frames, unsigned channels, double hz, double rate,
                          double amplitude = 0.5)
{
    std::vector<int32_t> v;
    v.reserve(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            v.push_back((int32_t)std::lround(
                amplitude * 2147483647.0 * std::sin(2 * std::numbers::pi * hz * (double)i / rate)));
    return v;
}

/* Channel 0 of [from, to) wide samples. */
std::vector<double> channel(const std::vector<int32_t>& v, unsigned channels, size_t from,
                            size_t to)
{
    // from and to count frames, not samples: with 2 channels, frame 10 is v[20]. A range past the
    // end of v is cut short without an error and may come back empty, so check the output size
    // first where that matters.
    std::vector<double> x;
    for (size_t i = from; i < to && i * channels < v.size(); ++i)
        x.push_back(v[i * channels] / 2147483648.0);
    return x;
}

/* The frequency from the first and last rising zero crossing, placed
 * between samples by linear interpolation. */
double frequency(const std::vector<double>& x, double rate)
{
    // A time is 0 or later, so -1 can mark that no crossing was found yet. crossings starts at -1
    // because n crossings enclose n - 1 whole periods.
    double first = -1, last = -1;
    int crossings = -1;
    for (size_t i = 1; i < x.size(); ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            // From -0.25 at sample 9 to 0.75 at sample 10 the zero lies at 9 + 0.25 = 9.25.
            // Without the fraction the result would be off by up to a sample at either end of the
            // range.
            const double t = (double)(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
            if (first < 0)
                first = t;
            last = t;
            ++crossings;
        }
    // With fewer than two crossings there is no period to measure. The 0 then fails the callers'
    // comparisons instead of dividing by zero.
    return crossings > 0 ? crossings * rate / (last - first) : 0;
}

// Relative to a full scale of 1: a sine of amplitude 0.5 has a mean square of 0.125, about -9 dB.
// All zeros give minus infinity, and an empty x gives NaN, which no EXPECT_NEAR or EXPECT_LT
// accepts.
double rms_db(const std::vector<double>& x)
{
    double sum = 0;
    for (double v : x)
        sum += v * v;
    return 10 * std::log10(sum / (double)x.size());
}

// Builds a chain of one effect. The fields not set here keep their defaults, so a test that needs
// an unknown length or small pieces changes the returned plan before running it.
ChainPlan plan(const std::string& effect, std::vector<std::string> args, std::vector<int32_t> input,
               unsigned channels, double rate)
{
    ChainPlan s;
    s.effects = {{effect, std::move(args)}};
    s.input = std::move(input);
    s.channels = channels;
    s.rate = rate;
    return s;
}

// One row of the refusal table. The last two members have defaults, so a row names a rate and
// at_start just where it needs them.
struct refusal {
    const char* effect;
    std::vector<std::string> args;
    const char* message; /* fail level; nullptr: the usage alone */
    double rate = 44100;
    bool at_start = false; /* refused when added rather than by its options */
};

TEST(TimeAndPitch, EveryOptionErrorAndRangeIsRefused)
{
    // Several limits are derived. 5000 cents is a ratio of 2^(5000/1200) = 17.96, whose inverse
    // 0.056 falls below tempo's 0.1. The stretch window must hold one sample, 1000 / 44100 =
    // 0.0226757 ms. Its factor limits come from the hop: 705 samples when slowing down, the whole
    // 882-sample segment otherwise, with 1/705 and 1/882 as the lower ends. In the bend rows,
    // "2,100,=1" ends at 1 s, before its start at 2 s, and "=0.5" starts inside a bend that runs
    // from 1 s to 2 s.
    const refusal rows[] = {
        {"tempo", {}, nullptr},
        {"tempo", {"0.05"}, "parameter `factor' must be between 0.1 and 100"},
        {"tempo", {"101"}, "parameter `factor' must be between 0.1 and 100"},
        {"tempo", {"2", "5"}, "parameter `segment_ms' must be between 10 and 120"},
        {"tempo", {"2", "20", "31"}, "parameter `search_ms' must be between 0 and 30"},
        {"tempo", {"2", "20", "10", "-1"}, "parameter `overlap_ms' must be between 0 and 30"},
        {"tempo", {"2", "20", "10", "10", "5"}, nullptr},
        {"tempo", {"-x", "2"}, "unknown option `-x'"},
        {"tempo", {"fast"}, "parameter `factor' must be between 0.1 and 100"},
        {"pitch", {}, nullptr},
        {"pitch", {"-q"}, nullptr},
        {"pitch", {"up"}, nullptr},
        {"pitch", {"5000"}, "parameter `factor' must be between 0.1 and 100"},
        {"pitch", {"100", "5"}, "parameter `segment_ms' must be between 10 and 120"},
        {"speed", {}, nullptr},
        {"speed", {"0"}, nullptr},
        {"speed", {"-2"}, nullptr},
        {"speed", {"2x"}, nullptr},
        {"speed", {"2", "3"}, nullptr},
        {"upsample", {"0"}, "parameter `factor' must be between 1 and 256"},
        {"upsample", {"257"}, "parameter `factor' must be between 1 and 256"},
        {"upsample", {"2", "3"}, nullptr},
        {"downsample", {"16385"}, "parameter `factor' must be between 1 and 16384"},
        {"stretch", {"x"}, "error while parsing factor"},
        {"stretch", {"2", "y"}, "error while parsing window size"},
        {"stretch", {"2", "20", "x"}, "error while parsing fade type"},
        {"stretch", {"2", "20", "lin", "z"}, "error while parsing shift ratio"},
        {"stretch", {"2", "20", "lin", "1.5"}, "error with shift ratio value"},
        {"stretch", {"2", "20", "lin", "0"}, "error with shift ratio value"},
        {"stretch", {"2", "20", "lin", "0.8", "z"}, "error while parsing fading ratio"},
        {"stretch", {"2", "20", "lin", "0.8", "0.7"}, "error with fading ratio value"},
        /* Settings under which no hop would move on. */
        {"stretch",
         {"2", "0"},
         "parameter `window' must be between 0.0226757 and 3600000",
         44100,
         true},
        {"stretch", {"1000"}, "parameter `factor' must be between 0.00141844 and 705", 44100, true},
        {"stretch", {"-1"}, "parameter `factor' must be between 0.00113379 and 882", 44100, true},
        {"stretch", {"0"}, "parameter `factor' must be between 0.00113379 and 882", 44100, true},
        {"stretch",
         {"0.5", "0.001"},
         "parameter `window' must be between 0.0226757 and 3600000",
         44100,
         true},
        {"bend", {"1,0,2"}, nullptr},
        {"bend", {"1,100"}, nullptr},
        {"bend", {"1,100,2,3"}, nullptr},
        {"bend", {"-o", "3", "1,100,2"}, "parameter `p->ovsamp' must be between 4 and 32"},
        {"bend", {"-f", "81", "1,100,2"}, "parameter `p->frame_rate' must be between 10 and 80"},
        {"bend", {"-x", "1,100,2"}, "unknown option `-x'"},
        {"bend", {"2,100,=1"}, "Bend 1 has negative width", 44100, true},
        {"bend", {"1,100,1", "=0.5,100,1"}, "Bend 2 overlaps with previous one", 44100, true},
        {"bend",
         {"1,100,0"},
         "parameter `duration' must be between 1 and 1.84467e+19",
         44100,
         true},
        {"bend", {"-f", "10", "1,100,1"}, "192000Hz at 10 frames per second", 192000, true},
    };
    for (const refusal& r : rows) {
        SCOPED_TRACE(std::string(r.effect) + " " + ::testing::PrintToString(r.args));
        // A fresh log for each row, made before the run: the count of lines below must cover this
        // row's messages alone.
        MessageLog log;
        const ChainResult c =
            run_chain(plan(r.effect, r.args, tone(4410, 1, 440, r.rate), 1, r.rate));
        // The two stages are told apart: a refusal at the start must first have had its options
        // accepted, otherwise the row would pass for the wrong reason.
        if (r.at_start) {
            EXPECT_EQ(c.options, NYK_SUCCESS);
            EXPECT_NE(c.added, NYK_SUCCESS);
        } else
            EXPECT_NE(c.options, NYK_SUCCESS);
        if (r.message)
            EXPECT_TRUE(log.has_part(1, r.message)) << log.dump();
        else
            EXPECT_EQ(log.lines(1).size(), 1u) << "the usage alone: " << log.dump();
        // Rows refused at the start are not checked for a usage text either way.
        if (!r.at_start) {
            EXPECT_TRUE(log.has_part(1, "usage: ")) << log.dump();
        }
    }
}

TEST(TimeAndPitch, FactorsOfOneHaveNoEffect)
{
    // Each row comes to a factor of one by its own route: 0 cents is 2^0 = 1 for pitch and for
    // speed's "0c", while stretch without arguments relies on its default and bend has no bends to
    // make.
    const std::vector<std::pair<const char*, std::vector<std::string>>> rows = {
        {"tempo", {"1"}},   {"pitch", {"0"}},    {"speed", {"1"}},
        {"speed", {"0c"}},  {"upsample", {"1"}}, {"downsample", {"1"}},
        {"stretch", {"1"}}, {"stretch", {}},     {"bend", {}},
    };
    for (const auto& [effect, args] : rows) {
        SCOPED_TRACE(std::string(effect) + " " + ::testing::PrintToString(args));
        MessageLog log;
        // The notice looked for below is at level 3, one above the level of 2 that is put back
        // after the run.
        nyk_get_globals()->verbosity = 3;
        const ChainResult c = run_chain(plan(effect, args, tone(1000, 2, 440, 8000), 2, 8000));
        // Put back before the first ASSERT, which returns from the test on failure and would leave
        // the raised level to the tests that follow.
        nyk_get_globals()->verbosity = 2;
        ASSERT_TRUE(c.ok()) << log.dump();
        // The source and the sink alone: the effect was left out of the chain rather than run as a
        // copy.
        EXPECT_EQ(c.slots, 2u);
        EXPECT_TRUE(log.has(3, "has no effect in this configuration"));
        EXPECT_EQ(c.out, tone(1000, 2, 440, 8000));
    }
}

struct tempo_case {
    std::vector<std::string> args;
    // Repeats the factor found in args, whose position there varies with the options before it.
    double factor;
    double rate;
    unsigned channels;
    /* false where the search window is shorter than the tone's period */
    bool pitch_kept = true;
};

/* The length is exact (the input length / factor, rounded) and the tone
 * keeps its pitch, whatever the profile and search. */
TEST(Tempo, LengthFollowsTheFactorAndPitchStays)
{
    const tempo_case rows[] = {
        {{"2"}, 2, 44100, 2},
        {{"0.5"}, 0.5, 44100, 1},
        {{"1.25"}, 1.25, 48000, 2},
        {{"-q", "0.8"}, 0.8, 44100, 2},
        {{"-m", "1.5"}, 1.5, 44100, 1},
        {{"-s", "0.5"}, 0.5, 22050, 1},
        {{"-l", "3"}, 3, 44100, 1},
        {{"-q", "-s", "1.1", "40", "10", "8"}, 1.1, 32000, 3},
        /* Below 1.6 kHz the smallest overlap exceeds half of a short
         * segment; it is halved so that every copy has a length. */
        {{"1.5", "10"}, 1.5, 1000, 1, false},
        {{"0.7", "10"}, 0.7, 1000, 2, false},
        {{"-m", "8"}, 8, 1000, 1, false},
        {{"1.5"}, 1.5, 1000, 1, false},
    };
    for (const tempo_case& t : rows) {
        SCOPED_TRACE("tempo " + ::testing::PrintToString(t.args) + " at " + std::to_string(t.rate));
        // Three seconds, so at 1000 Hz there are just 3000 frames, and a factor of 8 leaves 375 of
        // them.
        const size_t frames = (size_t)(t.rate * 3);
        // A period of 40.3 samples at any rate, about 1094 Hz at 44100. At 1000 Hz a 10 ms segment
        // searches 2 frames, far less than a period, so no matching position need be in reach and
        // those rows give up the pitch check.
        const double hz = t.rate / 40.3;
        const ChainResult c = run_chain(
            plan("tempo", t.args, tone(frames, t.channels, hz, t.rate), t.channels, t.rate));
        ASSERT_TRUE(c.ok());
        // Rounded to the nearest frame: 3000 frames at 0.7 are 4285.7, so 4286 are expected. The
        // comparisons below multiply by the channels because both sizes count samples.
        const size_t expected = (size_t)std::floor((double)frames / t.factor + 0.5);
        EXPECT_EQ(c.out.size(), expected * t.channels);
        EXPECT_EQ(c.signal.length, expected * t.channels);
        // The middle three fifths, which keeps the start and the flushed tail out of the
        // measurement.
        const std::vector<double> x = channel(c.out, t.channels, expected / 5, expected * 4 / 5);
        if (t.pitch_kept) {
            EXPECT_NEAR(frequency(x, t.rate) / hz, 1, 0.005);
        }
        // The input channels are identical, so they must still agree in the middle of the output.
        // Joining the channels at different positions would show here.
        for (unsigned ch = 1; ch < t.channels; ++ch)
            EXPECT_EQ(c.out[expected / 2 * t.channels + ch], c.out[expected / 2 * t.channels]);
    }
}

/* Segment, search and overlap from the profile, in milliseconds and then
 * in frames (the overlap a multiple of 8 unless that leaves no middle). */
TEST(Tempo, PlansItsSegmentsFromTheProfile)
{
    // The frames follow from the milliseconds: 82 ms * 44.1 = 3616.2 gives 3616, and an overlap of
    // 12.0006 ms is 529.2, taken down to 528 = 66 * 8. In the 10-frame segment a multiple of 8
    // would not fit twice, so the overlap is half the segment, 5.
    const struct {
        std::vector<std::string> args;
        double rate;
        const char* report;
        const char* frames;
    } rows[] = {
        {{"2"},
         44100,
         "quick_search=0 factor=2 segment=82 search=14.6769 overlap=12.0006",
         "segment=3616 search=647 overlap=528"},
        {{"-s", "0.5"},
         44100,
         "segment=35 search=16.3551 overlap=14",
         "segment=1544 search=721 overlap=616"},
        {{"-q", "-m", "2"},
         44100,
         "quick_search=1 factor=2 segment=41 search=6.83333",
         "segment=1808 search=301 overlap=256"},
        {{"1.5", "10"}, 1000, "segment=10", "segment=10 search=2 overlap=5"},
        {{"1.5", "20"}, 1000, "segment=20", "segment=20 search=4 overlap=8"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        MessageLog log;
        // The milliseconds are reported at level 3 and the frames at level 4, so both need this
        // setting.
        nyk_get_globals()->verbosity = 4;
        const ChainResult c = run_chain(plan("tempo", r.args, tone(100, 1, 50, r.rate), 1, r.rate));
        nyk_get_globals()->verbosity = 2;
        ASSERT_TRUE(c.ok()) << log.dump();
        EXPECT_TRUE(log.has_part(3, r.report)) << log.dump();
        EXPECT_TRUE(log.has_part(4, r.frames)) << log.dump();
    }
}

TEST(Tempo, UnknownLengthStaysUnknownAndSilenceStaysSilent)
{
    // 20000 samples in 2 channels are 10000 frames, and 10000 / 1.3 rounds to 7692 frames, or
    // 15384 samples.
    ChainPlan s = plan("tempo", {"1.3"}, std::vector<int32_t>(20000, 0), 2, 44100);
    s.length_unknown = true;
    const ChainResult c = run_chain(s);
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.signal.length, NYK_LENGTH_UNKNOWN);
    // The amount written is exact even though the declared length stays unknown.
    EXPECT_EQ(c.out, std::vector<int32_t>(2 * (size_t)std::floor(10000 / 1.3 + 0.5), 0));
}

/* pitch is tempo at the inverse factor that declares the rate which the
 * automatic rate effect turns back: the output has 2^(cents/1200) as many
 * samples at that many times the rate. */
TEST(Pitch, DeclaresTheRateThatRestoresTheDuration)
{
    const struct {
        const char* cents;
        double factor;
    } rows[] = {{"1200", 2}, {"-1200", 0.5}, {"100", 1.0594631}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.cents);
        const size_t frames = 48000;
        const ChainResult c =
            run_chain(plan("pitch", {r.cents}, tone(frames, 2, 500, 48000), 2, 48000));
        ASSERT_TRUE(c.ok());
        // Compared as a ratio to the input rate, with a tolerance because the factor is passed on
        // as text.
        EXPECT_NEAR(c.signal.rate / 48000, r.factor, 1e-5);
        EXPECT_NEAR((double)c.out.size() / 2, frames * r.factor, 1.0);
        EXPECT_EQ(c.signal.length, c.out.size());
        // Measured against 48000, not the declared rate: with 1200 cents the samples still hold
        // 500 Hz at 48000, and would sound at 1000 Hz when played at the declared 96000.
        const std::vector<double> x = channel(c.out, 2, c.out.size() / 10, c.out.size() * 4 / 10);
        EXPECT_NEAR(frequency(x, 48000), 500, 2.5) << "tempo keeps the pitch before the rate";
    }
    const ChainResult q =
        run_chain(plan("pitch", {"-q", "-300", "50"}, tone(9600, 1, 500, 48000), 1, 48000));
    ASSERT_TRUE(q.ok());
    /* The factor travels as text of six digits. */
    EXPECT_NEAR(q.signal.rate / (48000 * std::exp2(-0.25)), 1, 1e-5);
}

TEST(Speed, RelabelsTheRateAndKeepsTheSamples)
{
    // A plain number is a ratio and a trailing c means cents: 100c is 2^(100/1200) and -1200c is
    // 2^-1 = 0.5.
    const struct {
        const char* arg;
        double factor;
    } rows[] = {{"2", 2}, {"0.5", 0.5}, {"100c", 1.0594630943592953}, {"-1200c", 0.5}};
    const std::vector<int32_t> in = tone(3000, 2, 440, 44100);
    for (const auto& r : rows) {
        SCOPED_TRACE(r.arg);
        const ChainResult c = run_chain(plan("speed", {r.arg}, in, 2, 44100));
        ASSERT_TRUE(c.ok());
        EXPECT_DOUBLE_EQ(c.signal.rate, 44100 * r.factor);
        EXPECT_EQ(c.signal.length, in.size());
        EXPECT_EQ(c.out, in);
    }
}

TEST(UpDownSample, ExactSamplesInPiecesOfAnyLength)
{
    // A fractional factor is cut to a whole one, 2.9 to 2, which also shows in the declared 16000.
    // Downsampling keeps the first sample of each group, a short last group included: 7 samples by
    // 3 give samples 1, 4 and 7.
    const struct {
        const char* effect;
        std::vector<std::string> args;
        std::vector<int32_t> in, out;
        double rate;
    } rows[] = {
        {"upsample", {"3"}, {1, 2}, {1, 0, 0, 2, 0, 0}, 24000},
        {"upsample", {}, {5, -6, 7}, {5, 0, -6, 0, 7, 0}, 16000},
        {"upsample", {"2.9"}, {9}, {9, 0}, 16000},
        {"downsample", {"3"}, {1, 2, 3, 4, 5, 6, 7}, {1, 4, 7}, 2666.6666666666665},
        {"downsample", {}, {1, 2, 3, 4, 5}, {1, 3, 5}, 4000},
        {"downsample", {"4"}, {1, 2, 3, 4, 5, 6, 7, 8}, {1, 5}, 2000},
    };
    // Pieces smaller than the factor split a group over several calls, so the position within it
    // has to survive from one call to the next, on the input side as on the output side.
    for (const auto& r : rows)
        for (size_t chunk : {1, 2, 4, 100})
            for (size_t room : {1, 3, 100}) {
                SCOPED_TRACE(std::string(r.effect) + " " + ::testing::PrintToString(r.args) +
                             " chunk " + std::to_string(chunk) + " room " + std::to_string(room));
                ChainPlan s = plan(r.effect, r.args, r.in, 1, 8000);
                s.chunk_wide = chunk;
                s.sink_wide = room;
                const ChainResult c = run_chain(s);
                ASSERT_TRUE(c.ok());
                EXPECT_EQ(c.out, r.out);
                EXPECT_DOUBLE_EQ(c.signal.rate, r.rate);
            }
    /* Per channel: every channel keeps its own samples. */
    const ChainResult c = run_chain(plan("downsample", {"2"}, {1, -1, 2, -2, 3, -3}, 2, 8000));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.out, (std::vector<int32_t>{1, -1, 3, -3}));
}

TEST(Stretch, HopsFromTheFactorAndTheLengthFollows)
{
    // For factor 2 the segment is 20 ms * 44.1 = 882 samples. The output hop is 0.8 of it, 705,
    // the input hop is half of that, 352, and the overlap is 0.2 of it, 176. For 0.5 the input hop
    // is the whole segment, 882, and the output hop 441.
    const struct {
        std::vector<std::string> args;
        const char* debug; /* the planned hops */
        double factor;
    } rows[] = {
        {{"2"}, "segment=882\nindex=441\nishift=352\noindex=441\noshift=705\noverlap=176", 2},
        {{"0.5"}, "segment=882\nindex=441\nishift=882\noindex=441\noshift=441\noverlap=441", 0.5},
        {{"1.5", "40", "lin", "0.5", "0.25"}, "segment=1764\nindex=882\nishift=588", 1.5},
        {{"0.7", "10", "Linear"}, "segment=441\nindex=220\nishift=441", 0.7},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        MessageLog log;
        nyk_get_globals()->verbosity = 4;
        const size_t frames = 44100;
        const ChainResult c =
            run_chain(plan("stretch", r.args, tone(frames, 2, 441, 44100), 2, 44100));
        nyk_get_globals()->verbosity = 2;
        ASSERT_TRUE(c.ok()) << log.dump();
        EXPECT_TRUE(log.has_part(4, r.debug)) << log.dump();
        // Unlike tempo, stretch declares no length even when the input's is known.
        EXPECT_EQ(c.signal.length, NYK_LENGTH_UNKNOWN);
        /* Within one segment of the stretched length. */
        EXPECT_NEAR((double)c.out.size() / 2, frames * r.factor, 882 * 2);
    }
}

constexpr double bend_rate = 44100;

/* Latency 1920 samples, the input's length, a steady tone at its level
 * (the overlapping windows sum to 1), and the pitch raised by the bend. */
TEST(Bend, DelaysByItsLatencyKeepsTheLevelAndRaisesThePitch)
{
    // Four seconds: the bend runs from 1 s to 2 s, samples 44100 to 88200, which leaves a steady
    // stretch before and after it to measure.
    const size_t frames = (size_t)(bend_rate * 4);
    const std::vector<int32_t> in = tone(frames, 1, 441, bend_rate);
    const ChainResult c = run_chain(plan("bend", {"1,1200,1"}, in, 1, bend_rate));
    ASSERT_TRUE(c.ok());
    // Fatal, because the windows below reach up to sample 170000 and would be cut short on a
    // shorter output.
    ASSERT_EQ(c.out.size(), in.size());
    EXPECT_EQ(c.signal.length, in.size());
    /* Silent but for the smear of the first frames' resynthesis. */
    const double level = rms_db(channel(in, 1, 0, 1920));
    EXPECT_LT(rms_db(channel(c.out, 1, 0, 1920)), level - 40);
    // The first 512 samples after the latency hold about five periods of the tone, too few for a
    // closer tolerance than 0.5 dB.
    EXPECT_NEAR(rms_db(channel(c.out, 1, 1920 + 512, 1920 + 1024)), level, 0.5);
    // Ends before the bend starts at 44100. The later window starts at 100000, past the bend's end
    // at 88200 plus the latency of 1920.
    const std::vector<double> before = channel(c.out, 1, 4000, 40000);
    EXPECT_NEAR(frequency(before, bend_rate), 441, 0.5);
    EXPECT_NEAR(rms_db(before), rms_db(channel(in, 1, 4000, 40000)), 0.1);
    const std::vector<double> after = channel(c.out, 1, 100000, 170000);
    // 1200 cents double the frequency, 441 to 882 Hz, and the pitch reached is held after the bend
    // ends.
    EXPECT_NEAR(frequency(after, bend_rate), 882, 882 * 0.005);
}

TEST(Bend, LevelHoldsForEveryFrameSizeAndOverSampling)
{
    // The bend starts at 3 s but the input lasts 2 s, so the pitch is not moved within it. A bend
    // must still be given, since without one the effect drops out of the chain and nothing would
    // be resynthesised.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-o", "4", "3,100,1"},
                                                 {"-f", "80", "-o", "32", "3,100,1"},
                                                 {"-f", "10", "3,100,1"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const std::vector<int32_t> in = tone(88200, 1, 300, bend_rate, 0.25);
        const ChainResult c = run_chain(plan("bend", args, in, 1, bend_rate));
        ASSERT_TRUE(c.ok());
        // The window starts at sample 20000, well after the fade-in of the first frames, and input
        // and output are compared over the same positions, as a steady tone has the same level
        // wherever it is measured.
        EXPECT_NEAR(rms_db(channel(c.out, 1, 20000, 80000)), rms_db(channel(in, 1, 20000, 80000)),
                    0.1);
    }
}

} // namespace
