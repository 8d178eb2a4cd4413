/* Rate changes through the built program: the automatic rate the driver
 * inserts when the output rate differs (PCM up to the DSD rates and back
 * included), the explicit effect with and without its rate argument, and
 * the exit status of a bad option. */
#include "nyk_test.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

RunResult nyk(const std::vector<std::string>& args)
{
    RunOptions opts;
    opts.timeout_seconds = 120;
    opts.unset.push_back("NYK_OPTS");
    return run_nyk(args, opts);
}

std::string s32_tone(size_t frames, double rate, double hz)
{
    std::string s;
    for (size_t i = 0; i < frames; ++i) {
        const int32_t v =
            (int32_t)std::lround(0.5 * 2147483647.0 * std::sin(2 * M_PI * hz * (double)i / rate));
        s.append(reinterpret_cast<const char*>(&v), 4);
    }
    return s;
}

std::vector<double> s32_values(const std::string& data)
{
    std::vector<int32_t> v(data.size() / 4);
    memcpy(v.data(), data.data(), v.size() * 4);
    return std::vector<double>(v.begin(), v.end());
}

/* Largest difference from the ideal tone at the output rate, relative to
 * full scale, away from the ends. */
double tone_error(const std::vector<double>& y, double rate, double hz)
{
    double worst = 0;
    for (size_t i = y.size() / 4; i < y.size() * 3 / 4; ++i)
        worst = std::max(worst, std::fabs(y[i] / 2147483647.0 -
                                          0.5 * std::sin(2 * M_PI * hz * (double)i / rate)));
    return worst;
}

TEST(RateCli, AutomaticRateIncludingDsdRates)
{
    TempDir dir;
    struct row {
        double in, out;
        size_t frames;
    } rows[] = {
        {44100, 48000, 20000},    {48000, 44100, 20000},      {44100, 2822400, 4410},
        {44100, 5644800, 2205},   {44100, 11289600, 1103},    {2822400, 44100, 282240},
        {5644800, 44100, 564480}, {11289600, 44100, 1128960},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(int(r.in)) + " -> " + std::to_string(int(r.out)));
        write_file(dir.file("in.raw"), s32_tone(r.frames, r.in, 1000));
        RunResult res =
            nyk({"-t", "s32", "-r", std::to_string(int(r.in)), "-c", "1", dir.file("in.raw"), "-t",
                 "s32", "-r", std::to_string(int(r.out)), dir.file("out.raw")});
        ASSERT_EQ(res.status, 0) << res.err;
        std::vector<double> y = s32_values(read_file(dir.file("out.raw")));
        EXPECT_EQ(y.size(), size_t(std::floor(double(r.frames) * r.out / r.in + 0.5)));
        EXPECT_LT(tone_error(y, r.out, 1000), 1e-5);
    }
}

TEST(RateCli, ExplicitEffectTakesItsRateOrTheOutputs)
{
    TempDir dir;
    write_file(dir.file("in.raw"), s32_tone(20000, 44100, 1000));
    std::vector<std::string> const in = {"-t", "s32", "-r", "44100", "-c", "1", dir.file("in.raw")};
    for (const auto& tail :
         {std::vector<std::string>{"-t", "s32", dir.file("out.raw"), "rate", "-v", "96k"},
          std::vector<std::string>{"-t", "s32", "-r", "96000", dir.file("out.raw"), "rate",
                                   "-M"}}) {
        std::vector<std::string> args = in;
        args.insert(args.end(), tail.begin(), tail.end());
        RunResult res = nyk(args);
        ASSERT_EQ(res.status, 0) << res.err;
        std::vector<double> y = s32_values(read_file(dir.file("out.raw")));
        EXPECT_EQ(y.size(), size_t(std::floor(20000 * 96000.0 / 44100 + 0.5)));
    }
    std::vector<std::string> args = in;
    for (const char* a : {"-t", "s32", "-r", "48000"})
        args.push_back(a);
    args.push_back(dir.file("out.raw"));
    args.push_back("rate");
    args.push_back("-q");
    args.push_back("-s");
    RunResult bad = nyk(args);
    EXPECT_NE(bad.status, 0);
    EXPECT_NE(bad.err.find("override options not allowed with this quality level"),
              std::string::npos)
        << bad.err;
}

/* A WAV written to a pipe keeps the length announced before any audio was
 * made: it must be what the rate change delivers, reckoned per frame
 * (5 stereo frames at 48 kHz are 5 at 44.1 kHz; the rounded total said 4). */
TEST(RateCli, AnnouncedLengthIsWhatArrives)
{
    TempDir dir;
    struct row {
        double in, out;
        size_t frames;
        unsigned channels;
    } const rows[] = {
        {48000, 44100, 5, 2}, {48000, 44100, 7, 3}, {44100, 48000, 1001, 2}, {96000, 44100, 3, 6}};
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(int(r.in)) + " -> " + std::to_string(int(r.out)) + ", " +
                     std::to_string(r.frames) + " x " + std::to_string(r.channels));
        write_file(dir.file("in.raw"), s32_tone(r.frames * r.channels, r.in, 1000));
        RunResult res = nyk({"-t", "s32", "-r", std::to_string(int(r.in)), "-c",
                             std::to_string(r.channels), dir.file("in.raw"), "-t", "wav", "-b",
                             "16", "-r", std::to_string(int(r.out)), "-"});
        ASSERT_EQ(res.status, 0) << res.err;
        /* The chunks up to "data" (the header grows with the channels). */
        size_t at = 12;
        uint32_t size = 0;
        while (at + 8 <= res.out.size()) {
            memcpy(&size, res.out.data() + at + 4, 4);
            if (res.out.compare(at, 4, "data") == 0)
                break;
            at += 8 + size;
        }
        ASSERT_LE(at + 8, res.out.size());
        size_t const frames = size_t(std::floor(double(r.frames) * r.out / r.in + 0.5));
        EXPECT_EQ(res.out.size() - at - 8, frames * r.channels * 2);
        EXPECT_EQ(size, frames * r.channels * 2);
    }
}

} // namespace
