/* noiseprof and noisered between a mock source and sink: the profile's
 * layout (a line per channel, 1025 values, silent bins as 0.000000), the
 * blocks it analyses, the lengths noisered gives, its profile errors, and
 * the reduction itself: with the profile of the noise alone, noise under a
 * tone falls by more than 20 dB while the tone keeps its level within
 * 1 dB.  The profile's values are checked against numpy end to end
 * (tests/cli). */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

ChainPlan plan_of(const std::string& name, std::vector<std::string> args,
                  std::vector<int32_t> input, unsigned channels = 1)
{
    ChainPlan p;
    p.effects = {{name, std::move(args)}};
    p.input = std::move(input);
    p.channels = channels;
    p.rate = 48000;
    p.precision = 32;
    return p;
}

/* Roughly Gaussian white noise of the given RMS (in samples): a sum of
 * four uniform values from splitmix64 (an LCG's neighbours are not
 * independent enough to be white). */
std::vector<int32_t> noise(size_t n, double rms, uint64_t seed)
{
    std::vector<int32_t> v(n);
    auto next = [&seed] {
        uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (double)((z ^ (z >> 31)) >> 11) / 9007199254740992.0 - 0.5;
    };
    for (int32_t& s : v) {
        const double sum = next() + next() + next() + next();
        s = (int32_t)std::lround(sum * rms * std::sqrt(3.0));
    }
    return v;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<std::string> values_of(const std::string& line, const std::string& head)
{
    EXPECT_EQ(line.rfind(head, 0), 0u) << line.substr(0, 20);
    std::vector<std::string> values;
    std::string rest = line.substr(head.size());
    for (size_t at = 0; at <= rest.size();) {
        const size_t comma = rest.find(", ", at);
        values.push_back(
            rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos)
            break;
        at = comma + 2;
    }
    return values;
}

TEST(Noiseprof, WritesALinePerChannelAndPassesTheAudio)
{
    TempDir dir;
    for (size_t frames : {2048u, 1000u, 5000u}) {
        SCOPED_TRACE(frames);
        /* Channel 1 is silent: every bin's power is 0, written as 0. */
        std::vector<int32_t> in = noise(frames * 2, 1e8, 3);
        for (size_t i = 1; i < in.size(); i += 2)
            in[i] = 0;
        const std::string profile = dir.file("p" + std::to_string(frames));
        ChainResult r = run_chain(plan_of("noiseprof", {profile}, in, 2));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.out, in);
        const std::vector<std::string> lines = lines_of(read_file(profile));
        ASSERT_EQ(lines.size(), 2u);
        const std::vector<std::string> v0 = values_of(lines[0], "Channel 0: ");
        const std::vector<std::string> v1 = values_of(lines[1], "Channel 1: ");
        ASSERT_EQ(v0.size(), 1025u);
        ASSERT_EQ(v1.size(), 1025u);
        double mean = 0;
        for (size_t k = 0; k < 1025; ++k) {
            EXPECT_EQ(v1[k], "0.000000") << k;
            mean += std::stod(v0[k]) / 1025;
        }
        /* White noise of power 0.00217 per sample: the mean log of an
         * exponential value is ln(2048 * 0.00217) - 0.577, less what the
         * zeros of a last, partial block take. */
        double padding = 0;
        const size_t blocks = (frames + 2047) / 2048;
        for (size_t b = 0; b < blocks; ++b)
            padding +=
                std::log((double)std::min<size_t>(2048, frames - 2048 * b) / 2048) / (double)blocks;
        EXPECT_NEAR(mean, std::log(2048 * 0.00217) - 0.577 + padding, 0.15);
    }
    MessageLog log;
    EXPECT_EQ(run_chain(plan_of("noiseprof", {"a", "b"}, {1})).options, NYK_EOF);
    EXPECT_TRUE(log.has(1, "usage: [profile-file]")) << log.dump();
    log.clear();
    EXPECT_EQ(run_chain(plan_of("noiseprof", {dir.file("no/such/dir")}, {1})).added, NYK_EOF);
    EXPECT_TRUE(log.has_part(1, "Couldn't open profile file " + dir.file("no/such/dir") + ": "))
        << log.dump();
}

TEST(Noiseprof, StandardOutputTakenByAnother)
{
    nyk_globals_t* g = nyk_get_globals();
    const char* saved = g->stdout_in_use_by;
    g->stdout_in_use_by = "audio output";
    MessageLog log;
    EXPECT_EQ(run_chain(plan_of("noiseprof", {"-"}, {1})).added, NYK_EOF);
    EXPECT_TRUE(log.has(1, "stdout already in use by `audio output'")) << log.dump();
    g->stdout_in_use_by = saved;
}

/* A profile with the given channels of one repeated value. */
std::string profile_text(unsigned channels, double value = -5, size_t values = 1025)
{
    std::string text;
    char buf[32];
    for (unsigned c = 0; c < channels; ++c) {
        text += "Channel " + std::to_string(c) + ": ";
        for (size_t k = 0; k < values; ++k) {
            std::snprintf(buf, sizeof buf, "%s%f", k ? ", " : "", value);
            text += buf;
        }
        text += "\n";
    }
    return text;
}

TEST(Noisered, OutputIsTheInputLessTheFirstHalfBlock)
{
    TempDir dir;
    const std::string profile = dir.file("p");
    struct row {
        unsigned channels;
        size_t frames, out_frames;
    } rows[] = {{1, 1000, 0}, {1, 1024, 0}, {1, 3000, 1976}, {2, 2048, 1024}, {2, 4097, 3073}};
    for (const row& w : rows) {
        SCOPED_TRACE(std::to_string(w.channels) + " channels, " + std::to_string(w.frames));
        write_file(profile, profile_text(w.channels));
        ChainResult r = run_chain(
            plan_of("noisered", {profile}, noise(w.frames * w.channels, 1e8, 9), w.channels));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.out.size(), w.out_frames * w.channels);
        EXPECT_EQ(r.signal.length, NYK_LENGTH_UNKNOWN);
    }
}

TEST(Noisered, ProfileAndOptionErrors)
{
    TempDir dir;
    const std::string profile = dir.file("p");
    struct row {
        std::string text;
        unsigned channels;
        std::string message;
    } rows[] = {
        {profile_text(2), 1, "noisered: channel mismatch: 1 in input, 2 in profile."},
        {profile_text(1), 2, "noisered: channel mismatch: 2 in input, 1 in profile."},
        {"Channel 1: 0.5", 1, "noisered: Got channel 1, expected channel 0."},
        {profile_text(1, -5, 100), 1,
         "noisered: Not enough data for channel 0 (expected 1025, got 100)"},
        {"", 1, "noisered: channel mismatch: 1 in input, 0 in profile."},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.message);
        write_file(profile, w.text);
        MessageLog log;
        EXPECT_EQ(run_chain(plan_of("noisered", {profile}, std::vector<int32_t>(4 * w.channels),
                                    w.channels))
                      .added,
                  NYK_EOF);
        EXPECT_TRUE(log.has(1, w.message)) << log.dump();
    }
    write_file(profile, profile_text(1));
    const char* usage = "usage: [profile-file [amount]]";
    const std::string range = "parameter `threshold' must be between 0 and 1";
    struct option_row {
        std::vector<std::string> args;
        std::string message;
    } options[] = {{{profile, "1.5"}, range},
                   {{profile, "-0.1"}, range},
                   {{profile, "0.5x"}, range},
                   {{profile, "x"}, ""},
                   {{profile, "0.5", "1"}, ""}};
    for (const option_row& w : options) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        MessageLog log;
        EXPECT_EQ(run_chain(plan_of("noisered", w.args, {1})).options, NYK_EOF);
        EXPECT_TRUE(log.has(1, usage)) << log.dump();
        if (!w.message.empty()) {
            EXPECT_TRUE(log.has(1, w.message)) << log.dump();
        }
    }
    /* A lone number is the profile's name. */
    MessageLog log;
    EXPECT_EQ(run_chain(plan_of("noisered", {"1.5"}, {1})).added, NYK_EOF);
    EXPECT_TRUE(log.has_part(1, "couldn't open file 1.5: ")) << log.dump();
}

/* Level of the tone at freq in y[from, to): amplitude of the best-fitting
 * sinusoid; residual receives y less that sinusoid. */
double tone_amplitude(const std::vector<int32_t>& y, size_t from, size_t to, double w,
                      std::vector<double>& residual)
{
    double a = 0, b = 0;
    for (size_t n = from; n < to; ++n) {
        a += y[n] * std::cos(w * (double)n);
        b += y[n] * std::sin(w * (double)n);
    }
    a *= 2.0 / (double)(to - from);
    b *= 2.0 / (double)(to - from);
    residual.clear();
    for (size_t n = from; n < to; ++n)
        residual.push_back(y[n] - a * std::cos(w * (double)n) - b * std::sin(w * (double)n));
    return std::hypot(a, b);
}

/* The noise floor: the summed power of y at 64 frequencies from 3 to 20
 * kHz, well away from the tone. */
double floor_power(const std::vector<double>& y)
{
    double total = 0;
    for (int j = 0; j < 64; ++j) {
        const double w = 2 * std::numbers::pi * (3000 + 17000.0 * j / 63) / 48000;
        double a = 0, b = 0;
        for (size_t n = 0; n < y.size(); ++n) {
            a += y[n] * std::cos(w * (double)n);
            b += y[n] * std::sin(w * (double)n);
        }
        total += a * a + b * b;
    }
    return total;
}

TEST(Noisered, LowersTheNoiseFloorAndKeepsTheTone)
{
    TempDir dir;
    const std::string profile = dir.file("noise.prof");
    const size_t frames = 48000 * 3;
    /* The profile from noise alone, the reduction on other noise of the
     * same level under a tone of -12 dBFS; noise at -46 dBFS RMS. */
    const double noise_rms = 2147483648.0 * 0.005, amplitude = 2147483648.0 * 0.25;
    ASSERT_TRUE(run_chain(plan_of("noiseprof", {profile}, noise(frames, noise_rms, 1))).ok());
    std::vector<int32_t> noisy = noise(frames, noise_rms, 77);
    /* A tone at a bin's centre (bin 43 of 2048 at 48 kHz) and one between
     * bins. */
    for (double freq : {43 * 48000 / 2048.0, 1234.5}) {
        SCOPED_TRACE(freq);
        const double w = 2 * std::numbers::pi * freq / 48000;
        std::vector<int32_t> in = noisy;
        for (size_t n = 0; n < frames; ++n)
            in[n] += (int32_t)std::lround(amplitude * std::sin(w * (double)n));
        for (const char* amount : {"0.5", "0.2"}) {
            SCOPED_TRACE(amount);
            ChainResult r = run_chain(plan_of("noisered", {profile, amount}, in));
            ASSERT_TRUE(r.ok());
            ASSERT_EQ(r.out.size(), frames - 1024);
            /* After the first blocks, which bring the tone's gains up. */
            std::vector<double> residual;
            const size_t from = 16384, to = from + 32768;
            const double got = tone_amplitude(r.out, from, to, w, residual);
            EXPECT_NEAR(20 * std::log10(got / amplitude), 0, 1);
            const std::vector<double> before(noisy.begin() + from, noisy.begin() + to);
            EXPECT_GT(10 * std::log10(floor_power(before) / floor_power(residual)), 20);
        }
    }
}

} // namespace
