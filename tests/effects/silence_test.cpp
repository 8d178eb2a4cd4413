/* The silence effect between a mock source and sink: the exact samples
 * kept and removed for tones and gaps of known length on each side of a
 * threshold, with the stop, restart and -l forms, silence after loud
 * noise, and every option error. */
#include "dynamics.h"
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace dynamics;

namespace
{

/* At 8000 Hz the RMS window of 20 ms is 160 samples.  A square's |x| is
 * steady, so its RMS over the window only depends on how many of its
 * samples the window holds. */
constexpr double rate = 8000;
constexpr size_t window = 160;

std::vector<int32_t> level(double fraction, size_t n)
{
    std::vector<int32_t> v(n);
    const auto a = (int32_t)(fraction * 2147483647.0);
    for (size_t i = 0; i < n; ++i)
        v[i] = i % 2 ? -a : a;
    return v;
}

/* 0.1 s of zeros, a 0.2 s tone at half scale, a 0.3 s gap, 0.1 s of tone,
 * 0.1 s of zeros. */
constexpr size_t lead = 800, tone1 = 1600, gap = 2400, tone2 = 800, tail = 800;
std::vector<int32_t> programme(double fraction = 0.5)
{
    std::vector<int32_t> v(lead);
    append(v, level(fraction, tone1));
    append(v, std::vector<int32_t>(gap));
    append(v, level(fraction, tone2));
    append(v, std::vector<int32_t>(tail));
    return v;
}

std::vector<int32_t> slice(const std::vector<int32_t>& v, size_t from, size_t to)
{
    return {v.begin() + (ptrdiff_t)from, v.begin() + (ptrdiff_t)to};
}

/* After a tone, the window still holds some of it for window - 1 zeros. */
constexpr size_t ring_out = window - 1;
constexpr size_t second = lead + tone1 + gap;

struct kept_case {
    std::vector<std::string> args;
    double fraction;
    std::vector<std::pair<size_t, size_t>> kept; /* ranges of the programme */
};

const kept_case kept_cases[] = {
    /* The start: the first loud sample is above 1 % at once (half scale
     * over 160 samples is 4 %); the held 0.1 s is kept. */
    {{"1", "0.1", "1%"}, 0.5, {{lead, lead + tone1 + gap + tone2 + tail}}},
    /* A 2 % tone passes 1 % RMS once the window holds a quarter of it. */
    {{"1", "0.1", "1%"}, 0.02, {{lead + window / 4, lead + tone1 + gap + tone2 + tail}}},
    {{"1", "0.1", "-40d"}, 0.02, {{lead + window / 4, lead + tone1 + gap + tone2 + tail}}},
    /* Just below the threshold nothing is ever heard. */
    {{"1", "0.1", "1%"}, 0.0099, {}},
    /* Two periods: the first 0.1 s of tone is dropped. */
    {{"2", "0.1", "1%"}, 0.5, {{lead + 800, lead + tone1 + gap + tone2 + tail}}},
    /* 0.2 s of quiet ends the output within the gap. */
    {{"1", "0.1", "1%", "1", "0.2", "1%"}, 0.5, {{lead, lead + tone1 + ring_out}}},
    /* A gap shorter than 0.3 s of quiet keeps everything. */
    {{"1", "0.1", "1%", "1", "0.3", "1%"}, 0.5, {{lead, lead + tone1 + gap + tone2 + tail}}},
    /* 2400 samples given as a bare number count samples. */
    {{"1", "0.1", "1%", "1", "2240", "1%"}, 0.5, {{lead, lead + tone1 + ring_out}}},
    {{"1", "0.1", "1%", "1", "2242", "1%"}, 0.5, {{lead, lead + tone1 + gap + tone2 + tail}}},
    /* Negative: the gap is cut and the search starts again. */
    {{"1", "0.1", "1%", "-1", "0.2", "1%"},
     0.5,
     {{lead, lead + tone1 + ring_out}, {second, second + tone2 + tail}}},
    /* -l leaves the 0.2 s of silence that ended the period in place. */
    {{"-l", "1", "0.1", "1%", "-1", "0.2", "1%"},
     0.5,
     {{lead, lead + tone1 + ring_out + 1600}, {second, second + tone2 + tail}}},
    /* With -l, quiet samples keep counting across the loud second tone:
     * 2241 from the gap and 159 of the tail make the 0.3 s that stops. */
    {{"-l", "1", "0.1", "1%", "1", "0.3", "1%"},
     0.5,
     {{lead, second + tone2 + ring_out + (2400 - (gap - ring_out))}}},
    /* No start search: only the stop. */
    {{"0", "1", "0.2", "1%"}, 0.5, {{0, lead + tone1 + ring_out}}},
    /* No start search, restarting: each 0.2 s of quiet is cut, what is
     * left of a gap stays. */
    {{"0", "-1", "0.2", "1%"},
     0.5,
     {{0, lead + tone1 + ring_out}, {lead + tone1 + ring_out + 1600, second + tone2 + tail}}},
};

TEST(Silence, KeepsAndRemovesExactLengths)
{
    for (const kept_case& k : kept_cases) {
        SCOPED_TRACE(::testing::PrintToString(k.args) + " at " + std::to_string(k.fraction));
        const std::vector<int32_t> in = programme(k.fraction);
        std::vector<int32_t> want;
        for (auto [from, to] : k.kept)
            append(want, slice(in, from, to));
        const ChainResult r = run("silence", k.args, in, 1, rate);
        ASSERT_EQ(r.options, NYK_SUCCESS);
        ASSERT_EQ(r.added, NYK_SUCCESS);
        ASSERT_EQ(r.out.size(), want.size());
        EXPECT_TRUE(r.out == want);
    }
}

TEST(Silence, StereoStartsOnAnyChannelAndStopsWhenAllAreQuiet)
{
    /* Channel 1 alone is loud from wide sample 400; channel 0 from 800 on
     * and until 1200, channel 1 until 2000. */
    std::vector<int32_t> in;
    const std::vector<int32_t> loud = level(0.5, 4000);
    for (size_t w = 0; w < 4000; ++w)
        in.insert(in.end(),
                  {w >= 800 && w < 1200 ? loud[w] : 0, w >= 400 && w < 2000 ? loud[w] : 0});
    const ChainResult r = run("silence", {"1", "10", "1%", "1", "0.05", "1%"}, in, 2, rate);
    ASSERT_TRUE(r.options == NYK_SUCCESS && r.added == NYK_SUCCESS);
    /* The window spans both channels (160 wide samples), so the stop waits
     * until the last loud channel has left it. */
    EXPECT_EQ(r.out.size(), 2 * (2000 + window - 400));
    EXPECT_EQ(r.out[0], 0);
    EXPECT_EQ(r.out[1], loud[400]);
}

TEST(Silence, DigitalSilenceAfterLoudNoiseIsQuiet)
{
    /* Full-scale noise leaves rounding residue in the running sum of
     * squares; the zeros after it must still read as silence, at the
     * sample where the window has emptied. */
    std::vector<int32_t> in;
    uint32_t x = 1;
    for (int i = 0; i < 48000; ++i) {
        x = 1664525u * x + 1013904223u;
        in.push_back((int32_t)x);
    }
    in.push_back(-2147483647 - 1);
    append(in, std::vector<int32_t>(48000));
    const ChainResult r = run("silence", {"0", "1", "0.5", "0.0001%"}, in, 1, 48000);
    ASSERT_TRUE(r.options == NYK_SUCCESS && r.added == NYK_SUCCESS);
    EXPECT_EQ(r.out.size(), 48001u + 959u);
}

TEST(Silence, LowRatesJudgeOneSampleAtLeast)
{
    std::vector<int32_t> in(40);
    append(in, level(0.5, 40));
    const ChainResult r = run("silence", {"1", "4", "1%"}, in, 1, 20);
    ASSERT_TRUE(r.options == NYK_SUCCESS && r.added == NYK_SUCCESS);
    EXPECT_TRUE(r.out == slice(in, 40, 80));
}

struct error_case {
    std::vector<std::string> args;
    const char* message; /* null: the usage */
};

const error_case errors[] = {
    {{}, nullptr},
    {{"-l"}, nullptr},
    {{"x"}, nullptr},
    {{"1"}, nullptr},
    {{"1", "0.1"}, nullptr},
    {{"1", "1.5s", "1%"}, nullptr},
    {{"1", "0.1", "x"}, nullptr},
    {{"-1", "0.1", "1%"}, "Periods must not be negative"},
    {{"1", "0.1", "1%", "1", "0.5"}, nullptr},
    {{"1", "0.1", "1%", "x", "0.5", "1%"}, nullptr},
    {{"1", "0.1", "1x"}, "Invalid unit specified"},
    {{"1", "0.1", "1%", "1", "0.5", "1x"}, "Invalid unit specified"},
    {{"1", "0.1", "101%"}, "silence threshold should be between 0.0 and 100.0 %"},
    {{"1", "0.1", "1%", "1", "0.5", "-1"}, "silence threshold should be between 0.0 and 100.0 %"},
    {{"1", "0.1", "0d"}, "silence threshold should be less than 0.0 dB"},
    {{"1", "0.1", "1%", "1", "0.5", "3d"}, "silence threshold should be less than 0.0 dB"},
    {{"1", "0.1", "nan"}, "silence threshold should be between 0.0 and 100.0 %"},
    {{"1", "0.1", "1%", "1", "0.5", "nand"}, "silence threshold should be less than 0.0 dB"},
};

TEST(Silence, OptionErrorsAreNamed)
{
    for (const error_case& e : errors) {
        SCOPED_TRACE(::testing::PrintToString(e.args));
        MessageLog log;
        const ChainResult r = run("silence", e.args, level(0.5, 100), 1, rate);
        EXPECT_EQ(r.options, NYK_EOF);
        if (e.message)
            EXPECT_TRUE(log.has(1, e.message)) << log.dump();
        else
            EXPECT_TRUE(log.has_part(1, "usage: ")) << log.dump();
    }
}

} // namespace
