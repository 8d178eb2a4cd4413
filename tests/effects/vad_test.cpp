/* The vad effect between a mock source and sink: silence and noise alone
 * give nothing; a voiced sound after noise is found, kept from a little
 * before its onset and passed on unchanged; every option error.  Real
 * speech is the command-line test's. */
#include "dynamics.h"
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

using namespace dynamics;

namespace
{

constexpr double rate = 16000;

/* Roughly Gaussian noise at an RMS level in dB of full scale. */
std::vector<int32_t> noise(double dB, size_t n, uint32_t seed = 3)
{
    std::vector<int32_t> v(n);
    const double scale = amplitude(dB) / std::sqrt(4.0 / 12);
    for (size_t i = 0; i < n; ++i) {
        double s = 0;
        for (int k = 0; k < 4; ++k) {
            seed = 1664525u * seed + 1013904223u;
            s += seed / 4294967296.0 - 0.5;
        }
        v[i] = (int32_t)(s * scale);
    }
    return v;
}

/* A vowel-like sound: harmonics of 200 Hz up to 3 kHz, falling 6 dB per
 * octave, at a peak level near dB. */
std::vector<int32_t> vowel(double dB, size_t n)
{
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        double s = 0;
        for (int h = 1; h * 200 <= 3000; ++h)
            s += std::sin(2 * std::numbers::pi * 200 * h * (double)i / rate) / h;
        v[i] = (int32_t)(amplitude(dB) / 2 * s);
    }
    return v;
}

TEST(Vad, SilenceAndNoiseGiveNothing)
{
    for (const std::vector<int32_t>& in :
         {std::vector<int32_t>(48000), noise(-50, 48000), noise(-20, 48000)}) {
        const ChainResult r = run("vad", {}, in, 1, rate);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.out.empty()) << r.out.size();
    }
}

TEST(Vad, VoiceAfterNoiseIsKeptFromJustBeforeItsOnset)
{
    const size_t onset = 32000; /* 2 s of noise */
    std::vector<int32_t> in = noise(-50, onset);
    const std::vector<int32_t> voice = vowel(-12, 16000);
    const std::vector<int32_t> hiss = noise(-50, 16000, 9);
    for (size_t i = 0; i < voice.size(); ++i)
        in.push_back(voice[i] + hiss[i]);
    const ChainResult r = run("vad", {}, in, 1, rate);
    ASSERT_TRUE(r.ok());
    ASSERT_FALSE(r.out.empty());
    const size_t start = in.size() - r.out.size();
    /* Kept from the start of the last silent measurement block (0.1 s),
     * at most one measurement period (0.05 s) more. */
    EXPECT_LE(start, onset);
    EXPECT_GE(start + 1600 + 800 + 160, onset);
    EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), in.begin() + (ptrdiff_t)start));
    /* A pre-trigger time keeps that much more. */
    const ChainResult p = run("vad", {"-p", "0.5"}, in, 1, rate);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(p.out.size(), r.out.size() + 8000);
}

TEST(Vad, VoiceFromTheStartInventsNoSilence)
{
    /* The voice comes 0.4 s in, well within the 2 s kept before the
     * trigger: the output is the whole input, not padded with zeros for
     * what came before it. */
    std::vector<int32_t> in = noise(-50, 6400);
    append(in, vowel(-12, 16000));
    const ChainResult r = run("vad", {"-p", "2"}, in, 1, rate);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r.out == in);
}

TEST(Vad, StereoTriggersOnEitherChannel)
{
    const size_t onset = 16000;
    const std::vector<int32_t> left = noise(-50, 32000, 5), right_noise = noise(-50, 32000, 7);
    const std::vector<int32_t> voice = vowel(-12, 16000);
    std::vector<int32_t> in;
    for (size_t i = 0; i < 32000; ++i)
        in.insert(in.end(), {left[i], right_noise[i] + (i >= onset ? voice[i - onset] : 0)});
    const ChainResult r = run("vad", {}, in, 2, rate);
    ASSERT_TRUE(r.ok());
    const size_t start = (in.size() - r.out.size()) / 2;
    EXPECT_LE(start, onset);
    EXPECT_GE(start + 1600 + 800 + 160, onset);
}

struct error_case {
    std::vector<std::string> args;
    const char* message; /* null: the usage alone */
};

const error_case errors[] = {
    {{"-t", "25"}, "parameter `p->triggerLevel' must be between 0 and 20"},
    {{"-T", "0"}, "parameter `p->triggerTc' must be between 0.01 and 1"},
    {{"-b", "x"}, "parameter `p->bootTime' must be between 0.1 and 10"},
    {{"-n", "0.2"}, "parameter `p->noiseTcDown' must be between 0.001 and 0.1"},
    {{"-N", "11"}, "parameter `p->noiseTcUp' must be between 0.1 and 10"},
    {{"-r", "3"}, "parameter `p->noiseReductionAmount' must be between 0 and 2"},
    {{"-f", "4"}, "parameter `p->measureFreq' must be between 5 and 50"},
    {{"-m", "2"}, "parameter `p->measureDuration' must be between 0.01 and 1"},
    {{"-M", "0.05"}, "parameter `p->measureTc' must be between 0.1 and 1"},
    {{"-p", "5"}, "parameter `p->preTriggerTime' must be between 0 and 4"},
    {{"-s", "5"}, "parameter `p->searchTime' must be between 0.1 and 4"},
    {{"-g", "2"}, "parameter `p->gapTime' must be between 0.1 and 1"},
    {{"-x"}, "invalid option `-x'"},
    {{"-h", "5"}, nullptr},
    {{"-l", "900"}, nullptr},
    {{"-H", "100x"}, nullptr},
    {{"-L", "1k5"}, nullptr},
    {{"7"}, nullptr},
    {{"-t"}, nullptr},
};

TEST(Vad, OptionErrorsAreNamed)
{
    for (const error_case& e : errors) {
        SCOPED_TRACE(::testing::PrintToString(e.args));
        MessageLog log;
        const ChainResult r = run("vad", e.args, noise(-50, 1000), 1, rate);
        EXPECT_EQ(r.options, NYK_EOF);
        if (e.message) {
            EXPECT_TRUE(log.has(1, e.message)) << log.dump();
        }
        EXPECT_TRUE(log.has_part(1, "usage: ")) << log.dump();
    }
    /* Notes are frequencies too. */
    EXPECT_EQ(run("vad", {"-l", "C8"}, noise(-50, 1000), 1, rate).options, NYK_SUCCESS);
}

TEST(Vad, StartFailsWithoutALifterBand)
{
    /* At 200 Hz, or with the lifter's frequencies the wrong way round; and
     * the failure is said, not left to a bare exit status. */
    struct row {
        std::vector<std::string> args;
        double rate;
    };
    for (const row& w : {row{{}, 200}, row{{}, 1}, row{{"-H", "3000", "-L", "1000"}, rate}}) {
        SCOPED_TRACE(::testing::PrintToString(w.args) + " at " + std::to_string(w.rate));
        MessageLog log;
        EXPECT_EQ(run("vad", w.args, noise(-50, 1000), 1, w.rate).added, NYK_EOF);
        EXPECT_TRUE(log.has_part(1, "the lifter band is empty")) << log.dump();
    }
}

} // namespace
