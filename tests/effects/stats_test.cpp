/* stats and stat between a mock source and sink: the audio passes
 * unchanged, stats prints one table for all channels from the first
 * channel's instance, the exact rows the definitions give for a
 * full-scale 16-bit square wave (decimal, whole and hexadecimal levels),
 * and stat's minimum delta and volume mode. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

/* A 16-bit square wave of period 100, full scale, as 32-bit samples. */
std::vector<int32_t> square(size_t frames, unsigned channels)
{
    std::vector<int32_t> v;
    for (size_t f = 0; f < frames; ++f)
        for (unsigned c = 0; c < channels; ++c)
            v.push_back((f / 50) % 2 ? INT32_MIN : 32767 * 65536);
    return v;
}

/* What the effect printed on the standard error stream. */
std::string report(const std::string& effect, std::vector<std::string> args,
                   const std::vector<int32_t>& input, unsigned channels,
                   ChainResult* result = nullptr)
{
    ChainPlan plan;
    plan.effects = {{effect, std::move(args)}};
    plan.input = input;
    plan.channels = channels;
    plan.precision = 16;
    ::testing::internal::CaptureStderr();
    ChainResult r = run_chain(plan);
    std::string text = ::testing::internal::GetCapturedStderr();
    if (result)
        *result = r;
    return text;
}

bool has_line(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(Analysis, TheAudioPassesUnchanged)
{
    const std::vector<int32_t> in = square(3000, 3);
    for (const char* effect : {"stats", "stat"}) {
        SCOPED_TRACE(effect);
        ChainResult r;
        report(effect, {}, in, 3, &r);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.out, in);
        EXPECT_EQ(r.signal.precision, 16u) << "values are kept";
    }
}

TEST(Stats, OneTableForAllChannels)
{
    const std::string text = report("stats", {}, square(3000, 3), 3);
    EXPECT_EQ(text.find("DC offset"), text.rfind("DC offset")) << text;
    EXPECT_EQ(text.rfind("             Overall     Ch1       Ch2       Ch3  \n", 0), 0u) << text;
}

TEST(Stats, ASquareWaveReadsAsItsDefinitionsSay)
{
    struct row {
        std::vector<std::string> args;
        std::vector<std::string> lines;
    } rows[] = {
        {{},
         {"Min level  -1.000000", "Max level   0.999969", "Pk lev dB       0.00",
          "Bit-depth      16/16", "Pk count       24.0k", "Scale max   1.000000",
          "Window s       0.050"}},
        {{"-b", "16"}, {"Min level     -32768", "Max level      32767", "Scale max      32767"}},
        {{"-x", "16"}, {"Min level      -8000", "Max level       7fff", "Scale max       7fff"}},
        {{"-s", "10", "-w", "0.5"}, {"Min level  -10.00000", "Window s       0.500"}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        const std::string text = report("stats", w.args, square(24000, 1), 1);
        for (const std::string& line : w.lines)
            EXPECT_TRUE(has_line(text, line)) << line << " in\n" << text;
    }
}

TEST(Stats, AShortInputHasOneRmsLevel)
{
    /* 1000 samples fill no 0.05 s window at 48 kHz: peak and trough are the
     * plain RMS level. */
    const std::string text = report("stats", {}, square(1000, 1), 1);
    auto figure = [&](const std::string& label) {
        const size_t at = text.find(label);
        return at == std::string::npos ? std::string() : text.substr(at + 10, 10);
    };
    EXPECT_EQ(figure("RMS lev dB"), figure("RMS Pk dB ")) << text;
    EXPECT_EQ(figure("RMS lev dB"), figure("RMS Tr dB ")) << text;
}

TEST(Stats, NoAudioIsSaidSo)
{
    MessageLog log;
    const std::string text = report("stats", {}, {}, 2);
    EXPECT_TRUE(log.has(2, "stats", "no audio")) << log.dump();
    EXPECT_EQ(text, "");
}

TEST(Stat, MinimumDeltaAndVolumeMode)
{
    const std::string text = report("stat", {}, square(24000, 1), 1);
    EXPECT_TRUE(has_line(text, "Minimum delta:         0.000000")) << text;
    EXPECT_TRUE(has_line(text, "Samples read:             24000")) << text;

    std::vector<int32_t> half(4800);
    for (size_t i = 0; i < half.size(); ++i)
        half[i] = i % 2 ? -(1 << 30) : 1 << 30;
    EXPECT_EQ(report("stat", {"-v"}, half, 1), "2.000\n");
    EXPECT_NE(report("stat", {"-v"}, std::vector<int32_t>(100), 1).find("Samples read:"),
              std::string::npos)
        << "silence falls through to the whole summary";
}

} // namespace
