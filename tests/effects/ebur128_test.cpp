/* The ebur128 effect: its figures agree with ffmpeg's ebur128 filter and
 * with the known values of the generated reference cases (a 1 kHz tone at
 * -23 dBFS in both channels is -23.0 LUFS; gating, loudness range, 5.1
 * weights); it reports each file of a sequence under its name, as JSON
 * with -j; and -t normalises to a loudness ffmpeg confirms, under the -p
 * ceiling.  The audio passes unchanged. */
#include "nyk/nyk.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using nyk_test::read_path;
using nyk_test::run;
using nyk_test::run_nyk;
using nyk_test::TempDir;

struct init_once {
    init_once() { nyk_init(); }
} const init;

/* A stretch of sine: its level in dBFS per channel (or the first for all),
 * -inf for silence. */
struct segment {
    std::vector<double> dbfs;
    double seconds;
    double hz = 1000;
};

std::vector<nyk_sample_t> render(const std::vector<segment>& parts, unsigned channels, double rate)
{
    std::vector<nyk_sample_t> v;
    for (const segment& s : parts) {
        const size_t frames = (size_t)std::lround(s.seconds * rate);
        for (size_t i = 0; i < frames; ++i)
            for (unsigned c = 0; c < channels; ++c) {
                double db = s.dbfs[c < s.dbfs.size() ? c : 0];
                double a = std::pow(10.0, db / 20) * 2147483647.0;
                v.push_back((nyk_sample_t)std::lround(
                    a * std::sin(2 * M_PI * s.hz * (double)(v.size() / channels) / rate)));
            }
    }
    return v;
}

bool write_wav(const std::string& path, double rate, unsigned channels,
               const std::vector<nyk_sample_t>& samples)
{
    nyk_signalinfo_t sig = nyk_test::signal_of(rate, channels, 24, samples.size());
    nyk_encodinginfo_t enc = nyk_test::encoding_of(NYK_ENCODING_SIGN2, 24);
    nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, &enc, "wav", nullptr, nullptr);
    if (!ft)
        return false;
    bool ok = nyk_write(ft, samples.data(), samples.size()) == samples.size();
    return nyk_close(ft) == NYK_SUCCESS && ok;
}

struct figures {
    double integrated = NAN, range = NAN, true_peak = NAN;
};

/* The number after `label' following `from' in a text, NAN without one. */
double number_after(const std::string& text, const std::string& from, const std::string& label)
{
    size_t at = text.find(from);
    at = at == std::string::npos ? at : text.find(label, at);
    if (at == std::string::npos)
        return NAN;
    double v = NAN;
    return std::sscanf(text.c_str() + at + label.size(), " %lf", &v) == 1 ? v : NAN;
}

figures ffmpeg_figures(const std::string& path)
{
    auto r = run({"ffmpeg", "-nostats", "-hide_banner", "-i", path, "-af", "ebur128=peak=true",
                  "-f", "null", "-"});
    return {number_after(r.err, "Summary:", "I:"), number_after(r.err, "Summary:", "LRA:"),
            number_after(r.err, "True peak:", "Peak:")};
}

/* A JSON number or null (as NAN) of the given key. */
double json_value(const std::string& json, const std::string& key)
{
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos)
        return -1000;
    double v = NAN;
    return std::sscanf(json.c_str() + at + key.size() + 4, "%lf", &v) == 1 ? v : NAN;
}

figures nyk_figures(const std::string& path, std::string* json = nullptr)
{
    auto r = run_nyk({path, "-n", "ebur128", "-j"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (json)
        *json = r.err;
    return {json_value(r.err, "integrated_lufs"), json_value(r.err, "range_lu"),
            json_value(r.err, "true_peak_dbtp")};
}

struct loudness_case {
    const char* name;
    std::vector<segment> parts;
    unsigned channels = 2;
    double rate = 48000;
    double integrated = NAN; /* known by construction; NAN: ffmpeg alone judges */
    double range = NAN;
    /* The range comes from short-term loudness taken every second here
     * and every tenth of a second in ffmpeg: on 20 s that jump between two
     * levels the two differ by more than half a unit. */
    bool range_as_ffmpeg = true;
};

void PrintTo(const loudness_case& c, std::ostream* os) { *os << c.name; }

const double silent = -HUGE_VAL;

/* Music in a way: 40 s of tones of random pitch, level and length, from the
 * shared generator, so that no period lines up with the meter's blocks. */
std::vector<segment> music()
{
    std::vector<segment> v;
    uint32_t x = 1;
    auto next = [&x] {
        x = 1664525u * x + 1013904223u;
        return x / 4294967296.0;
    };
    for (double total = 0; total < 40;) {
        const double seconds = 2 + 4 * next(), db = -30 + 18 * next();
        v.push_back({{db, db - 3}, seconds, 110 * std::pow(2.0, (int)(next() * 48) / 12.0)});
        total += seconds;
    }
    return v;
}

const loudness_case cases[] = {
    {.name = "tone -23 dBFS", .parts = {{{-23}, 10}}, .integrated = -23, .range = 0},
    {.name = "tone -33 dBFS", .parts = {{{-33}, 10}}, .integrated = -33},
    /* The quiet parts fall under the relative gate, the silence under the
     * absolute one. */
    {.name = "gated -36 -23 -36",
     .parts = {{{-36}, 2.5}, {{-23}, 15}, {{-36}, 2.5}},
     .integrated = -23,
     .range_as_ffmpeg = false},
    {.name = "gated -72 -36 -23 -36 -72",
     .parts = {{{-72}, 2.5}, {{-36}, 2.5}, {{-23}, 15}, {{-36}, 2.5}, {{-72}, 2.5}},
     .integrated = -23,
     .range_as_ffmpeg = false},
    {.name = "-26 -20 -26",
     .parts = {{{-26}, 5.025}, {{-20}, 5}, {{-26}, 5.025}},
     .integrated = -23},
    {.name = "range -20 -30", .parts = {{{-20}, 10}, {{-30}, 10}}, .range = 10},
    {.name = "range -20 -15", .parts = {{{-20}, 10}, {{-15}, 10}}, .range = 5},
    /* 5.1: L R -28, C -24, the low-frequency channel loud but left out,
     * surrounds -30 weighted by 1.41. */
    {.name = "5.1 weights",
     .parts = {{{-28, -28, -24, -10, -30, -30}, 10}},
     .channels = 6,
     .integrated = -23},
    {.name = "mono 44.1 kHz", .parts = {{{-20}, 8, 440}}, .channels = 1, .rate = 44100},
    {.name = "music 44.1 kHz", .parts = music(), .rate = 44100},
};

class Loudness : public ::testing::TestWithParam<loudness_case>
{
};

TEST_P(Loudness, AgreesWithFfmpegAndTheKnownValue)
{
    NYK_NEED_PROGRAM("ffmpeg");
    const loudness_case& c = GetParam();
    TempDir dir;
    std::string path = dir.file("in.wav");
    ASSERT_TRUE(write_wav(path, c.rate, c.channels, render(c.parts, c.channels, c.rate)));
    const figures ours = nyk_figures(path), theirs = ffmpeg_figures(path);
    ASSERT_FALSE(std::isnan(theirs.integrated));
    EXPECT_NEAR(ours.integrated, theirs.integrated, 0.1);
    if (c.range_as_ffmpeg) {
        EXPECT_NEAR(ours.range, theirs.range, 0.5);
    }
    EXPECT_NEAR(ours.true_peak, theirs.true_peak, 0.2);
    if (!std::isnan(c.integrated)) {
        EXPECT_NEAR(ours.integrated, c.integrated, 0.1);
    }
    if (!std::isnan(c.range)) {
        EXPECT_NEAR(ours.range, c.range, 1);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Loudness, ::testing::ValuesIn(cases),
                         [](const ::testing::TestParamInfo<loudness_case>& row) {
                             std::string name;
                             for (const char* c = row.param.name; *c; ++c)
                                 name += std::isalnum((unsigned char)*c) ? *c : '_';
                             return name;
                         });

TEST(Ebur128, SpeechAgreesWithFfmpeg)
{
    NYK_NEED_PROGRAM("ffmpeg");
    NYK_NEED_PROGRAM("espeak-ng");
    TempDir dir;
    std::string path = dir.file("speech.wav");
    ASSERT_EQ(run({"espeak-ng", "-w", path,
                   "Loudness is measured over blocks of four hundred milliseconds, and the "
                   "quiet ones are left out of the mean."})
                  .status,
              0);
    const figures ours = nyk_figures(path), theirs = ffmpeg_figures(path);
    EXPECT_NEAR(ours.integrated, theirs.integrated, 0.1);
    EXPECT_NEAR(ours.range, theirs.range, 0.5);
    EXPECT_NEAR(ours.true_peak, theirs.true_peak, 0.2);
}

TEST(Ebur128, SilenceHasNoLevelAndAudioPassesUnchanged)
{
    TempDir dir;
    std::string quiet = dir.file("silence.wav"), tone = dir.file("tone.wav");
    ASSERT_TRUE(write_wav(quiet, 48000, 2, render({{{silent}, 2}}, 2, 48000)));
    std::string json;
    nyk_figures(quiet, &json);
    EXPECT_NE(json.find("\"integrated_lufs\": null"), std::string::npos) << json;
    EXPECT_NE(json.find("\"sample_peak_dbfs\": null"), std::string::npos) << json;

    auto samples = render({{{-3}, 1, 997}}, 2, 48000);
    ASSERT_TRUE(write_wav(tone, 48000, 2, samples));
    auto r = run_nyk({tone, dir.file("out.wav"), "ebur128"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Integrated loudness:"), std::string::npos) << r.err;
    EXPECT_EQ(read_path(dir.file("out.wav")).samples, read_path(tone).samples);
}

TEST(Ebur128, ReportsEachFileOfASequenceUnderItsName)
{
    TempDir dir;
    std::string a = dir.file("a \"1\".wav"), b = dir.file("b.wav");
    ASSERT_TRUE(write_wav(a, 48000, 2, render({{{-23}, 3}}, 2, 48000)));
    ASSERT_TRUE(write_wav(b, 48000, 2, render({{{-20}, 3}}, 2, 48000)));
    auto r = run_nyk({"--combine", "sequence", a, b, "-n", "ebur128", "-j"});
    ASSERT_EQ(r.status, 0) << r.err;
    const size_t first = r.err.find("{\"file\": \"" + dir.file("a \\\"1\\\".wav") + "\"");
    const size_t second = r.err.find("{\"file\": \"" + b + "\"");
    ASSERT_NE(first, std::string::npos) << r.err;
    ASSERT_NE(second, std::string::npos) << r.err;
    EXPECT_NEAR(json_value(r.err.substr(first, second - first), "integrated_lufs"), -23, 0.1);
    EXPECT_NEAR(json_value(r.err.substr(second), "integrated_lufs"), -20, 0.1);
    for (const char* key : {"range_lu", "true_peak_dbtp", "sample_peak_dbfs"})
        EXPECT_NE(r.err.find(std::string("\"") + key + "\": "), std::string::npos) << key;
}

TEST(Ebur128, NormalisesToTheTargetUnderTheCeiling)
{
    NYK_NEED_PROGRAM("ffmpeg");
    TempDir dir;
    std::string in = dir.file("in.wav"), out = dir.file("out.wav");
    ASSERT_TRUE(
        write_wav(in, 44100, 2, render({{{-30, -34}, 4, 440}, {{-24, -26}, 3, 2500}}, 2, 44100)));
    auto r = run_nyk({in, out, "ebur128", "-t", "-16"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NEAR(ffmpeg_figures(out).integrated, -16, 0.1);

    /* Loud enough that the target would push the peak over the ceiling. */
    r = run_nyk({in, out, "ebur128", "-t", "-5", "-p", "-6"});
    ASSERT_EQ(r.status, 0) << r.err;
    const figures f = ffmpeg_figures(out);
    EXPECT_LE(f.true_peak, -6 + 0.1);
    EXPECT_GE(f.true_peak, -6 - 0.3);
    EXPECT_LT(f.integrated, -5 - 1);

    for (auto args : {std::vector<std::string>{"-p", "-1"}, {"-t", "5"}, {"-t", "x"}}) {
        std::vector<std::string> argv = {in, "-n", "ebur128"};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(run_nyk(argv).status, 1) << args[0] << ' ' << args[1];
    }
}

} // namespace
