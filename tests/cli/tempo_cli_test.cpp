/* The time and pitch effects end to end, judged by numpy: tempo's length
 * and kept pitch on a tone and a synthetic vowel, pitch's ratios at the
 * input's rate and length, speed changing both, upsample and downsample
 * sample for sample, stretch's and bend's lengths, bend's glide and level,
 * and every refusal ending promptly with its message and status. */
#include "nyk_test.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

// One interpreter serves both the numpy probe and the judge script, so a probe that passes also
// holds for the later measurements.
const char* const python = "/usr/bin/python3";

/* Per file: frames, rate, the strongest frequency of the middle 80 % (a
 * Hann-windowed, 8 times zero-padded spectrum, its peak placed by a
 * parabola through the three largest bins) and the level in dB of that
 * part, for channel 0.  Arguments: file [from-seconds to-seconds]. */
const char* const judge = R"(
import sys, wave, numpy as np
w = wave.open(sys.argv[1])
r, n, c = w.getframerate(), w.getnframes(), w.getnchannels()
x = np.frombuffer(w.readframes(n), '<i2').reshape(-1, c)[:, 0] / 32768.0
if len(sys.argv) > 3:
    x = x[int(float(sys.argv[2]) * r):int(float(sys.argv[3]) * r)]
else:
    x = x[len(x) // 10:len(x) * 9 // 10]
m = 8 * len(x)
X = np.abs(np.fft.rfft(x * np.hanning(len(x)), m))
k = int(np.argmax(X))
a, b, g = np.log(X[k - 1:k + 2] + 1e-30)
k = k + 0.5 * (a - g) / (a - 2 * b + g)
print(n, r, k * r / m, 10 * np.log10(np.mean(x * x)))
)";

struct measure {
    size_t frames = 0;
    double rate = 0, hz = 0, db = 0;
};

// Runs the script on a file and parses its one line of output. A negative start, the default,
// passes no range, so the script takes the middle 80 %; the end counts only together with a start
// of zero or more, both in seconds.
measure judge_file(const std::string& file, double from = -1, double to = -1)
{
    std::vector<std::string> argv = {python, "-c", judge, file};
    if (from >= 0) {
        argv.push_back(std::to_string(from));
        argv.push_back(std::to_string(to));
    }
    // A failing script is recorded without ending the test. It prints only as its last step, so
    // the fields then stay zero and the caller's comparisons fail as well.
    const RunResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    measure m;
    // The order of extraction must match the script's print call, since the values carry no
    // labels.
    std::istringstream(r.out) >> m.frames >> m.rate >> m.hz >> m.db;
    return m;
}

// Default run options with only the time limit changed, so that an effect which never ends fails
// its test and does not hang the suite.
RunOptions within(int seconds)
{
    RunOptions o;
    o.timeout_seconds = seconds;
    return o;
}

// The import alone decides: python exits with a non-zero status when the module cannot be loaded.
bool have_numpy() { return run({python, "-c", "import numpy"}).status == 0; }

// The generated inputs and the expected lengths both derive from these constants: 44100 * 4 gives
// 176400 frames. The limits quoted in the refusal table depend on the rate too, but as literal
// text.
constexpr unsigned rate = 44100;
constexpr size_t seconds = 4;
constexpr size_t frames = rate * seconds;
/* tempo's default segment at 44.1 kHz, 82 ms. */
constexpr double segment = 3616;

/* A 16-bit stereo WAV of sample(i) in both channels. */
template <class F> void write_wav(const std::string& path, size_t n, F sample)
{
    // The callback gets the time in seconds, not the frame index, and must return a value within
    // -1..1.
    std::vector<int32_t> v;
    v.reserve(2 * n);
    for (size_t i = 0; i < n; ++i) {
        // The 16-bit value goes into the upper half of the 32-bit sample. For example 0.5 * 32767
        // = 16383.5 rounds to 16384 and is stored as 1073741824; full scale gives 32767 * 65536,
        // which still fits, while a larger input would overflow.
        const auto s = (int32_t)std::lround(sample((double)i / rate) * 32767) * 65536;
        v.push_back(s);
        v.push_back(s);
    }
    const std::string data = pack_s16le(v);
    write_file(path, wav16_header(rate, 2, (uint32_t)data.size()) + data);
}

// Gives each test its own folder with a freshly written tone and vowel, so no test sees another's
// output.
class TempoCli : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so without numpy even the tests
        // that measure nothing are skipped.
        if (!have_numpy())
            GTEST_SKIP() << "numpy is not installed";
        const double pi = std::numbers::pi;
        write_wav(tone, frames, [&](double t) { return 0.5 * std::sin(2 * pi * 440 * t); });
        /* A vowel: harmonics of 125 Hz under a formant envelope peaking
         * at 750 Hz (the sixth harmonic), so that one partial dominates. */
        write_wav(vowel, frames, [&](double t) {
            // The highest partial is 24 * 125 = 3000 Hz, far below half the sample rate. The phase
            // term grows with the square of h, so the partials do not all start at zero together.
            double s = 0;
            for (int h = 1; h <= 24; ++h) {
                const double f = 125.0 * h, d = (f - 750) / 300;
                s += std::exp(-d * d) / h * std::sin(2 * pi * f * t + h * h * 0.3);
            }
            // The partials' amplitudes sum to about 0.79, so the scaled signal stays below 0.24
            // and cannot clip.
            return 0.3 * s;
        });
    }
    // Must be declared before the two paths, whose initialisers call it; members are initialised
    // in order of declaration.
    TempDir dir;
    std::string tone = dir.file("tone.wav"), vowel = dir.file("vowel.wav");
};

TEST_F(TempoCli, TempoChangesTheLengthAndKeepsThePitch)
{
    for (const std::string* in : {&tone, &vowel}) {
        // The source goes through the same estimate as the output, so the pitch check is a ratio
        // of two like measurements and needs no frequency written down for the vowel.
        const measure source = judge_file(*in);
        for (const char* factor : {"0.5", "0.8", "1.25", "2"}) {
            SCOPED_TRACE(*in + " tempo " + factor);
            const std::string out = dir.file("out.wav");
            const RunResult r = run_nyk({*in, out, "tempo", factor}, within(60));
            // Every turn writes the same output name, so the run must have succeeded before the
            // file is judged; otherwise the result of the previous factor could be measured.
            ASSERT_EQ(r.status, 0) << r.err;
            const measure m = judge_file(out);
            EXPECT_EQ(m.rate, rate);
            // The factor divides the length: 0.5 expects 352800 frames and 2 expects 88200, each
            // within one segment.
            EXPECT_NEAR((double)m.frames, frames / std::atof(factor), segment);
            EXPECT_NEAR(m.hz / source.hz, 1, 0.005) << m.hz << " Hz against " << source.hz;
        }
    }
}

TEST_F(TempoCli, PitchMovesByTheCentsAndKeepsTheLength)
{
    for (const char* cents : {"100", "-100", "1200", "-1200"}) {
        SCOPED_TRACE(std::string("pitch ") + cents);
        const std::string out = dir.file("out.wav");
        // The raised verbosity makes the program list its effects chain on standard error, where
        // the check below looks for the rate effect.
        const RunResult r = run_nyk({"-V3", tone, out, "pitch", cents}, within(60));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("effects chain: rate"), std::string::npos) << r.err;
        const measure m = judge_file(out);
        EXPECT_EQ(m.rate, rate);
        EXPECT_NEAR((double)m.frames, frames, segment);
        // 1200 cents are an octave: 100 expects 440 * 1.0595, about 466.2 Hz, and -1200 expects
        // 220 Hz. The tolerance of 0.2 % is far below the 6 % of a semitone.
        EXPECT_NEAR(m.hz / 440 / std::exp2(std::atof(cents) / 1200), 1, 0.002) << m.hz;
    }
}

TEST_F(TempoCli, SpeedChangesLengthAndPitchTogether)
{
    // The argument is a plain factor or, with a trailing c, cents: -500c means 2^(-5/12), about
    // 0.749, which lowers the tone to about 330 Hz and lengthens it to about 235466 frames.
    for (const auto& [arg, factor] :
         {std::pair{"2", 2.0}, std::pair{"0.75", 0.75}, std::pair{"-500c", std::exp2(-5 / 12.)}}) {
        SCOPED_TRACE(std::string("speed ") + arg);
        const std::string out = dir.file("out.wav");
        const RunResult r = run_nyk({tone, out, "speed", arg}, within(60));
        ASSERT_EQ(r.status, 0) << r.err;
        const measure m = judge_file(out);
        EXPECT_EQ(m.rate, rate);
        // Only two frames of slack, against a whole segment for tempo and pitch.
        EXPECT_NEAR((double)m.frames, frames / factor, 2);
        EXPECT_NEAR(m.hz / 440 / factor, 1, 0.002) << m.hz;
    }
}

/* With -r the new rate stays and the samples are exact; without it the
 * automatic rate effect brings the input's rate back. */
TEST_F(TempoCli, UpsampleAndDownsampleGiveExactSamples)
{
    std::vector<int32_t> in;
    // The multiplier is odd, so the 3000 values taken modulo 65536 are all different, and a lost,
    // repeated or shifted sample shows. The product stays below 24 million and fits an int.
    for (int i = 0; i < 3000; ++i)
        in.push_back((i * 7919 % 65536 - 32768) * 65536);
    const std::string raw = dir.file("in.raw");
    write_file(raw, pack_s16le(in));
    const std::vector<std::string> input = {"-r", "8000", "-c", "1", "-t", "s16", raw};

    // The input options describe the headerless file and must come before its name; the -r added
    // after it belongs to the output. It equals the rate the effect produces, 8000 * 3 = 24000.
    std::vector<std::string> args = input;
    args.insert(args.end(), {"-r", "24000", "-t", "s16", dir.file("up.raw"), "upsample", "3"});
    RunResult r = run_nyk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int32_t> up;
    // Each sample is followed by two zeros, with no interpolation: 3000 samples become 9000.
    for (int32_t s : in)
        up.insert(up.end(), {s, 0, 0});
    EXPECT_EQ(read_file(dir.file("up.raw")), pack_s16le(up));

    args = input;
    args.insert(args.end(), {"-r", "2000", "-t", "s16", dir.file("down.raw"), "downsample", "4"});
    r = run_nyk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int32_t> down;
    // The first sample of each group of four survives unchanged, with no filtering or averaging:
    // 3000 become 750.
    for (size_t i = 0; i < in.size(); i += 4)
        down.push_back(in[i]);
    EXPECT_EQ(read_file(dir.file("down.raw")), pack_s16le(down));

    const std::string out = dir.file("back.wav");
    r = run_nyk({tone, out, "upsample", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(judge_file(out).rate, rate);
    const RunResult help = run_nyk({"--help-effect", "downsample"});
    EXPECT_NE(help.out.find("give -r to keep the new rate"), std::string::npos) << help.out;
}

TEST_F(TempoCli, StretchAndBendLengths)
{
    for (const auto& [factor, expected] : {std::pair{"2", 2.0}, std::pair{"0.5", 0.5}}) {
        SCOPED_TRACE(std::string("stretch ") + factor);
        const std::string out = dir.file("out.wav");
        const RunResult r = run_nyk({tone, out, "stretch", factor}, within(60));
        ASSERT_EQ(r.status, 0) << r.err;
        /* Within one 20 ms segment. */
        EXPECT_NEAR((double)judge_file(out).frames, frames * expected, 882);
    }
    const std::string out = dir.file("bent.wav");
    // The bend waits one second, then glides up 1200 cents during the next. The two ranges judged
    // below lie clear of the glide from 1 s to 2 s, so each holds a steady tone.
    const RunResult r = run_nyk({tone, out, "bend", "1,1200,1"}, within(60));
    ASSERT_EQ(r.status, 0) << r.err;
    const measure before = judge_file(out, 0.2, 0.9), after = judge_file(out, 2.3, 3.9);
    EXPECT_EQ(before.frames, frames);
    EXPECT_NEAR(before.hz, 440, 440 * 0.005);
    EXPECT_NEAR(after.hz, 880, 880 * 0.005);
    // The level is compared with the same stretch of the source, so the part before the bend must
    // pass through with its loudness kept.
    EXPECT_NEAR(before.db, judge_file(tone, 0.2, 0.9).db, 0.1);
}

// One refused command: the effect with its arguments, a piece of text that standard error must
// contain, and the exact exit status.
struct refusal {
    std::vector<std::string> effect;
    const char* message;
    int status;
};

/* Each refusal ends at once: with its message, the documented status and
 * no output file; the timeout would catch a loop. */
TEST_F(TempoCli, EveryRefusalEndsPromptlyWithItsMessage)
{
    // The stretch limits follow from the tone's 44100 Hz: 0.0226757 ms is one frame, 882 is 20 ms
    // in frames and 0.00113379 its inverse, 705 is 80 % of 882 rounded down and 0.00141844 its
    // inverse. Another input rate would change these texts. In the bend rows, =1 ends before the
    // start at 2 s, and =0.5 starts before the first bend ends.
    const refusal rows[] = {
        {{"tempo"}, "usage: ", 1},
        {{"tempo", "0.05"}, "parameter `factor' must be between 0.1 and 100", 1},
        {{"tempo", "101"}, "parameter `factor' must be between 0.1 and 100", 1},
        {{"tempo", "2", "121"}, "parameter `segment_ms' must be between 10 and 120", 1},
        {{"tempo", "2", "20", "31"}, "parameter `search_ms' must be between 0 and 30", 1},
        {{"tempo", "2", "20", "10", "31"}, "parameter `overlap_ms' must be between 0 and 30", 1},
        {{"tempo", "2", "20", "10", "10", "1"}, "usage: ", 1},
        {{"tempo", "-z", "2"}, "unknown option `-z'", 1},
        {{"pitch"}, "usage: ", 1},
        {{"pitch", "-q"}, "usage: ", 1},
        {{"pitch", "x"}, "usage: ", 1},
        {{"speed"}, "usage: ", 1},
        {{"speed", "0"}, "usage: ", 1},
        {{"speed", "-2"}, "usage: ", 1},
        {{"speed", "2", "3"}, "usage: ", 1},
        {{"upsample", "300"}, "parameter `factor' must be between 1 and 256", 1},
        {{"upsample", "2", "2"}, "usage: ", 1},
        {{"downsample", "0"}, "parameter `factor' must be between 1 and 16384", 1},
        {{"stretch", "x"}, "error while parsing factor", 1},
        {{"stretch", "2", "y"}, "error while parsing window size", 1},
        {{"stretch", "2", "20", "x"}, "error while parsing fade type", 1},
        {{"stretch", "2", "20", "lin", "z"}, "error while parsing shift ratio", 1},
        {{"stretch", "2", "20", "lin", "1.5"}, "error with shift ratio value", 1},
        {{"stretch", "2", "20", "lin", "0.8", "z"}, "error while parsing fading ratio", 1},
        {{"stretch", "2", "20", "lin", "0.8", "0.6"}, "error with fading ratio value", 1},
        /* Settings under which a hop would never move on, or move back. */
        {{"stretch", "2", "0"}, "parameter `window' must be between 0.0226757 and 3600000", 2},
        {{"stretch", "0.5", "0.001"}, "parameter `window' must be between", 2},
        {{"stretch", "1000"}, "parameter `factor' must be between 0.00141844 and 705", 2},
        {{"stretch", "-2"}, "parameter `factor' must be between 0.00113379 and 882", 2},
        {{"stretch", "0"}, "parameter `factor' must be between", 2},
        {{"bend", "1,0,2"}, "usage: ", 1},
        {{"bend", "1,100"}, "usage: ", 1},
        {{"bend", "-o", "3", "1,100,1"}, "parameter `p->ovsamp' must be between 4 and 32", 1},
        {{"bend", "-f", "9", "1,100,1"}, "parameter `p->frame_rate' must be between 10 and 80", 1},
        {{"bend", "-y", "1,100,1"}, "unknown option `-y'", 1},
        {{"bend", "2,100,=1"}, "Bend 1 has negative width", 2},
        {{"bend", "1,100,1", "=0.5,100,1"}, "Bend 2 overlaps with previous one", 2},
        {{"bend", "1,100,0"}, "parameter `duration' must be between", 2},
    };
    for (const refusal& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.effect));
        const std::string out = dir.file("refused.wav");
        std::vector<std::string> args = {tone, out};
        args.insert(args.end(), row.effect.begin(), row.effect.end());
        const RunResult r = run_nyk(args, within(20));
        // Checked first and fatally, because the status and message of a run that was stopped from
        // outside say nothing about the refusal.
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        // All rows share this name, so a file left by one row would also fail the rows after it.
        EXPECT_FALSE(file_exists(out));
    }
}

} // namespace
