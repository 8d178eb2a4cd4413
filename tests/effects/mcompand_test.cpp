/* The mcompand effect between a mock source and sink: with unity bands the
 * crossovers sum flat, a gain in one band shows only in that band, one
 * band is compand itself, full-scale negative samples stay within the
 * transfer function, and every option and start error. */
#include "dynamics.h"
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <cmath>
#include <complex>
#include <cstdint>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

using namespace dynamics;

namespace
{

// Shared by every run and by response_dB, which turns hz into an angle per sample with it; a run
// at another rate would be measured at the wrong frequencies.
constexpr double rate = 48000;
// Half of full scale. response_dB divides by it, so an effect that changes nothing reads 0 dB.
constexpr int32_t impulse = 1 << 30;

/* The response to an impulse, in dB, at frequency hz. */
double response_dB(const std::vector<int32_t>& ir, double hz)
{
    std::complex<double> sum = 0;
    // One term of the discrete Fourier transform: z turns by this angle each sample, so hz need
    // not fall on a bin. At 12000 Hz the step is a quarter turn clockwise.
    const std::complex<double> step = std::polar(1.0, -2 * std::numbers::pi * hz / rate);
    std::complex<double> z = 1;
    for (size_t n = 0; n < ir.size(); ++n, z *= step)
        sum += (double)ir[n] * z;
    return 20 * std::log10(std::abs(sum) / impulse);
}

std::vector<int32_t> impulse_response(const std::vector<std::string>& args)
{
    std::vector<int32_t> in(48000);
    in[0] = impulse;
    const ChainResult r = run("mcompand", args, in, 1, rate);
    // EXPECT, since ASSERT can't be used in a function that returns a value; after a failed run
    // the caller still gets whatever output there was.
    EXPECT_TRUE(r.ok());
    return r.out;
}

/* Every third of an octave from 20 Hz to 20 kHz. */
std::vector<double> thirds()
{
    std::vector<double> f;
    for (double hz = 20; hz <= 20000 * 1.001; hz *= std::pow(2.0, 1.0 / 3))
        f.push_back(std::min(hz, 20000.0));
    return f;
}

TEST(Mcompand, UnityBandsSumFlat)
{
    // One band is one word: attack and decay, then the transfer function, here 0 dB in to 0 dB
    // out. Crossover frequencies stand between the bands.
    const std::string unity = "0.005,0.1 0,0";
    const std::vector<std::vector<std::string>> splits = {
        {unity, "1000", unity},
        {unity, "100", unity, "6000", unity},
    };
    for (const auto& args : splits) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const std::vector<int32_t> ir = impulse_response(args);
        ASSERT_EQ(ir.size(), 48000u);
        for (double hz : thirds())
            EXPECT_NEAR(response_dB(ir, hz), 0, 0.1) << hz << " Hz";
    }
}

TEST(Mcompand, GainInOneBandShowsOnlyThere)
{
    // The -6 after the transfer function is the upper band's gain. The frequencies checked keep
    // over two octaves from the 1000 Hz crossover, as near it both bands contribute.
    const std::vector<int32_t> ir = impulse_response({"0.005,0.1 0,0", "1000", "0.005,0.1 0,0 -6"});
    for (double hz : {20.0, 50.0, 100.0, 200.0})
        EXPECT_NEAR(response_dB(ir, hz), 0, 0.1) << hz << " Hz";
    for (double hz : {5000.0, 10000.0, 20000.0})
        EXPECT_NEAR(response_dB(ir, hz), -6, 0.1) << hz << " Hz";
}

TEST(Mcompand, OneBandIsCompand)
{
    std::vector<int32_t> in;
    uint32_t x = 7;
    for (int i = 0; i < 20000; ++i) {
        x = 1664525u * x + 1013904223u;
        // The level falls by about 6 dB every 2000 values (1000 frames of two channels): shift 0,
        // 1, up to 7 at 14000, then 0 again at 16000, so the envelope has to both fall and rise.
        in.push_back((int32_t)x >> (i / 2000 % 8));
    }
    const ChainResult m = run("mcompand", {"0.01,0.1 6:-70,-60,-20 -5 -40"}, in, 2, rate);
    const ChainResult c = run("compand", {"0.01,0.1", "6:-70,-60,-20", "-5", "-40"}, in, 2, rate);
    // Needed before the comparison: two failed runs with equally empty outputs would compare
    // equal.
    ASSERT_TRUE(m.ok() && c.ok());
    EXPECT_TRUE(m.out == c.out);
}

TEST(Mcompand, FullScaleNegativeSquareStaysOnTheCurve)
{
    /* -2^31 is a level of exactly 1: the curve's end, 6 dB down. */
    std::vector<int32_t> in(4800);
    // Half a period is 24 samples, starting negative. The minimum is written as a subtraction
    // because 2147483648 doesn't fit an int.
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = i / 24 % 2 ? 2147483647 : -2147483647 - 1;
    const ChainResult r = run("mcompand", {"0,0.1 -20,-20,0,-6"}, in, 1, rate);
    ASSERT_TRUE(r.ok());
    const double g = std::pow(10.0, -6.0 / 20);
    // Steps of 7 share no factor with the 48-sample period, so every position in the cycle gets
    // checked.
    for (size_t i = 100; i < in.size(); i += 7)
        EXPECT_NEAR(r.out[i], in[i] * g, 2.0) << i;
    EXPECT_EQ(r.clips, 0u);
}

struct error_case {
    std::vector<std::string> args;
    const char* message; /* null: the usage */
    // Selects the result that must be NYK_EOF: r.added if true, r.options if false.
    bool at_start = false;
    unsigned channels = 1;
};

const char wrong_words[] =
    "Wrong number of parameters for the compander effect within mcompand; usage:\n\t"
    "attack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2} "
    "[gain [initial-volume-dB [delay]]]\n"
    "\twhere {} means optional and repeatable and [] means optional.\n"
    "\tdB values are floating point or -inf'; times are in seconds.";

// Bands and crossovers alternate, so no words at all, or a crossover with no band after it, give
// the usage. 30k is an error only at the start, where the rate is known: it exceeds 24000 Hz, half
// of 48000.
const error_case errors[] = {
    {{}, nullptr},
    {{"0.005,0.1 -70", "1000"}, nullptr},
    {{"0.005,0.1"}, wrong_words},
    {{"0.005,0.1 -70 0 0 0 0"}, wrong_words},
    {{"0.005,0.1,0.2 -70"}, "compander: Odd number of attack & decay rate parameters"},
    {{"0.005,0.1 -70,1"},
     "transfer function values are relative to maximum volume so can't exceed 0dB"},
    {{"0.005,0.1 -70 0 1"}, "initial volume is relative to maximum volume so can't exceed 0dB"},
    {{"0.005,0.1 -70", "1x", "0.005,0.1 -70"}, "bad frequency in args to mcompand"},
    {{"0.005,0.1 -70", "x", "0.005,0.1 -70"}, "bad frequency in args to mcompand"},
    {{"0.005,0.1 -70", "1000", "0.005,0.1 -70", "500", "0.005,0.1 -70"},
     "mcompand crossover frequencies must be in ascending order."},
    {{"0.005,0.1 -70", "30k", "0.005,0.1 -70"},
     "frequency must not exceed half the sample-rate (Nyquist rate)",
     true},
    {{"0.005,0.1 -70 0 0 0.01"},
     "Using a compander delay within mcompand is currently not supported",
     true},
    {{"0.1,0.1,0.1,0.1 -70"},
     "2 attack/decay pairs for 3 channels: give one pair for all "
     "channels or one for each",
     true,
     3},
};

TEST(Mcompand, OptionAndStartErrorsAreNamed)
{
    for (const error_case& e : errors) {
        SCOPED_TRACE(::testing::PrintToString(e.args));
        // A fresh log for each case, so that an earlier case's message can't satisfy this one.
        MessageLog log;
        const ChainResult r =
            run("mcompand", e.args, std::vector<int32_t>(300 * e.channels), e.channels, rate);
        EXPECT_EQ(e.at_start ? r.added : r.options, NYK_EOF);
        if (e.message)
            EXPECT_TRUE(log.has(1, e.message)) << log.dump();
        else
            EXPECT_TRUE(log.has_part(1, "usage: ")) << log.dump();
    }
}

} // namespace
