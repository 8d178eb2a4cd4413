/* The dynamics effects through the built program: vad finds real speech
 * (espeak-ng) after a second of noise and keeps it from just before its
 * onset, noise alone gives an empty file; the effect errors exit with
 * status 1 and the effects appear in the help. */
#include "nyk_riff.h"
#include "nyk_test.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using namespace nyk_test;

namespace
{

struct pcm16 {
    unsigned rate = 0;
    std::vector<int16_t> samples;
};

/* A mono 16-bit WAV file's samples, as espeak-ng and nyk write them. */
pcm16 read_wav16(const std::string& path)
{
    const std::string f = read_file(path);
    pcm16 w;
    const auto [fmt, fmt_len] = find_riff_chunk(f, "fmt ");
    auto [data, data_len] = find_riff_chunk(f, "data");
    if (fmt == std::string::npos || data == std::string::npos || fmt_len < 16)
        return w;
    w.rate = le32_at(f, fmt + 4);
    /* A length left unfinished by a writer on a pipe means "to the end". */
    if ((size_t)data_len > f.size() - data)
        data_len = (uint32_t)(f.size() - data);
    for (size_t i = 0; i + 1 < data_len; i += 2)
        w.samples.push_back((int16_t)(uint8_t(f[data + i]) | uint8_t(f[data + i + 1]) << 8));
    return w;
}

void write_wav16(const std::string& path, unsigned rate, const std::vector<int32_t>& s16)
{
    std::string body = wav16_header(rate, 1, (uint32_t)(2 * s16.size()));
    for (int32_t v : s16)
        put_le16(body, (uint16_t)(int16_t)v);
    write_file(path, body);
}

/* Roughly Gaussian noise of RMS level dB (16-bit full scale). */
std::vector<int32_t> noise(double dB, size_t n)
{
    std::vector<int32_t> v(n);
    uint32_t x = 11;
    const double scale = 32768 * std::pow(10.0, dB / 20) / std::sqrt(4.0 / 12);
    for (size_t i = 0; i < n; ++i) {
        double s = 0;
        for (int k = 0; k < 4; ++k) {
            x = 1664525u * x + 1013904223u;
            s += x / 4294967296.0 - 0.5;
        }
        v[i] = (int32_t)std::lround(s * scale);
    }
    return v;
}

class VadSpeech : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!have_program("espeak-ng"))
            GTEST_SKIP() << "espeak-ng is not installed";
        const std::string speech = dir.file("speech.wav");
        ASSERT_EQ(run({"espeak-ng", "-w", speech,
                       "Hello, this is a test of voice activity "
                       "detection."})
                      .status,
                  0);
        const pcm16 s = read_wav16(speech);
        ASSERT_GT(s.rate, 0u);
        ASSERT_GT(s.samples.size(), s.rate / 2);
        rate = s.rate;
        /* The onset: the first sample of speech above -40 dB. */
        size_t first = 0;
        while (first < s.samples.size() && std::abs(s.samples[first]) < 328)
            ++first;
        ASSERT_LT(first, s.samples.size());
        input = noise(-50, rate);
        const std::vector<int32_t> hiss = noise(-50, s.samples.size());
        for (size_t i = 0; i < s.samples.size(); ++i)
            input.push_back(std::clamp(s.samples[i] + hiss[i], -32768, 32767));
        onset = rate + first;
        write_wav16(dir.file("in.wav"), rate, input);
    }

    /* Where in the input the kept audio starts, in seconds from the onset. */
    double start_after_onset(const std::vector<std::string>& options)
    {
        std::vector<std::string> args = {dir.file("in.wav"), dir.file("out.wav"), "vad"};
        args.insert(args.end(), options.begin(), options.end());
        const RunResult r = run_nyk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        const pcm16 out = read_wav16(dir.file("out.wav"));
        EXPECT_FALSE(out.samples.empty());
        const size_t start = input.size() - out.samples.size();
        /* What is kept is the input from there on, unchanged. */
        for (size_t i = 0; i < out.samples.size(); i += 101)
            EXPECT_EQ(out.samples[i], input[start + i]) << i;
        return ((double)start - (double)onset) / rate;
    }

    TempDir dir;
    unsigned rate = 0;
    std::vector<int32_t> input;
    size_t onset = 0;
};

TEST_F(VadSpeech, ShortMeasurementsKeepSpeechFromWithin50msOfItsOnset)
{
    /* 25 ms blocks measured 50 times a second: the silent block kept
     * before the voice is short. */
    EXPECT_NEAR(start_after_onset({"-m", "0.025", "-f", "50"}), 0, 0.05);
}

TEST_F(VadSpeech, DefaultsKeepTheLastSilentMeasurementBlock)
{
    /* The output starts where the last measurement without voice began:
     * its 0.1 s block, at most one 0.05 s period more, before the onset. */
    const double t = start_after_onset({});
    EXPECT_LE(t, 0);
    EXPECT_GE(t, -0.1 - 0.05 - 0.02);
}

TEST(VadCli, NoiseAloneGivesAnEmptyFile)
{
    TempDir dir;
    write_wav16(dir.file("noise.wav"), 16000, noise(-50, 48000));
    const RunResult r = run_nyk({dir.file("noise.wav"), dir.file("out.wav"), "vad"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_wav16(dir.file("out.wav")).samples.empty());
}

TEST(DynamicsCli, CompandPlotsItsCurveInsteadOfRunning)
{
    TempDir dir;
    write_wav16(dir.file("in.wav"), 8000, noise(-20, 800));
    const RunResult g = run_nyk({"--plot", "gnuplot", dir.file("in.wav"), dir.file("out.wav"),
                                 "compand", "0,1", "-70,-60,-20"});
    EXPECT_NE(g.status, 0);
    EXPECT_FALSE(file_exists(dir.file("out.wav")));
    ASSERT_EQ(g.out.rfind("# gnuplot file\n", 0), 0u) << g.out;
    /* 200 points from -99.5 dB; at -60 dB the curve is at -20 dB. */
    const size_t from = g.out.find("lines\n") + 6, to = g.out.find("\ne\n");
    ASSERT_LT(from, to);
    const size_t points =
        (size_t)std::count(g.out.begin() + (ptrdiff_t)from, g.out.begin() + (ptrdiff_t)to, '\n') +
        1;
    EXPECT_EQ(points, 200u);
    const size_t at = g.out.find("\n-60 ");
    ASSERT_NE(at, std::string::npos);
    EXPECT_NEAR(std::atof(g.out.c_str() + at + 5), -20, 0.01);
    const RunResult o =
        run_nyk({"--plot", "octave", dir.file("in.wav"), "-n", "compand", "0,1", "-70,-60,-20"});
    EXPECT_EQ(o.out.rfind("% GNU Octave file (may also work with MATLAB(R) )\n", 0), 0u) << o.out;
}

TEST(DynamicsCli, ErrorsEndTheRunAndTheEffectsAreListed)
{
    TempDir dir;
    write_wav16(dir.file("in.wav"), 8000, noise(-20, 800));
    /* Wrong options end the program with status 1; an effect that cannot
     * start, before anything has run, with status 2. */
    const std::vector<std::pair<int, std::vector<std::string>>> bad = {
        {1, {"compand", "0.3,1", "-60,-60,-60,-50"}},
        {2, {"mcompand", "0.005,0.1 -70 0 0 0.1"}},
        {1, {"silence", "1", "0.1", "101%"}},
        {2, {"splice", "0.001"}},
        {1, {"vad", "-t", "25"}},
    };
    for (const auto& [status, effect] : bad) {
        std::vector<std::string> args = {dir.file("in.wav"), "-n"};
        args.insert(args.end(), effect.begin(), effect.end());
        const RunResult r = run_nyk(args);
        EXPECT_EQ(r.status, status) << effect[0] << ": " << r.err;
        EXPECT_NE(r.err.find(effect[0]), std::string::npos) << r.err;
    }
    const RunResult help = run_nyk({"--help"});
    for (const char* name : {"compand", "mcompand", "silence", "splice", "vad"})
        EXPECT_NE(help.out.find(std::string(" ") + name + " "), std::string::npos) << name;
}

} // namespace
