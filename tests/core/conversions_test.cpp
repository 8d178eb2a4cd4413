/* Sample conversions, the precision rule, the encodings table and the G.711
 * tables: exact results and clip counts at every boundary. */
#include "nyk/nyk.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace
{

// Checks each conversion first with tables of boundary cases, then with sweeps against small
// models written in wider arithmetic. The tables drive parameterised tests, and their operator<<
// prints a case in readable form when it fails. Clip counters are passed by reference and
// accumulate, so a test either clears its counter between checks or expects the running total. The
// G.711 part builds up in order: law_model checks the decode and encode tables, and those tables
// then serve as the reference for the computing encoders.
constexpr double two31 = 2147483648.0;

/* ---- integer data to sample ---------------------------------------- */

struct to_sample_case {
    const char* what;
    nyk_sample_t (*fn)(uint32_t);
    // Raw bits of the stored value, zero-extended; a negative value is given as its bit pattern,
    // such as 0xFF for an 8-bit -1.
    uint32_t stored;
    nyk_sample_t expect;
};

// Gives conversions with different parameter types one signature so that they fit in one table.
// The cast to T comes first because it restores the sign: 0xFF as int8_t is -1, which converts to
// -0x01000000. Functions that already take a uint32_t go into the table directly.
template <auto F, typename T> nyk_sample_t widen(uint32_t v) { return F((T)v); }

std::ostream& operator<<(std::ostream& os, const to_sample_case& c) { return os << c.what; }

class IntToSample : public testing::TestWithParam<to_sample_case>
{
};

TEST_P(IntToSample, PlacesDataInTheTopBits)
{
    EXPECT_EQ(GetParam().fn(GetParam().stored), GetParam().expect);
}

// Unsigned data differs from signed only by its offset: the stored midpoint, 0x80 for 8 bits, must
// become 0, and stored 0 the most negative sample. The largest value leaves the low bits zero, so
// 8-bit 0x7F gives 0x7F000000 and not NYK_SAMPLE_MAX.
const to_sample_case to_sample_cases[] = {
    {"s8 most negative", widen<nyk_s8_to_sample, int8_t>, 0x80, NYK_SAMPLE_MIN},
    {"s8 minus one", widen<nyk_s8_to_sample, int8_t>, 0xFF, -0x01000000},
    {"s8 largest", widen<nyk_s8_to_sample, int8_t>, 0x7F, 0x7F000000},
    {"u8 zero is most negative", widen<nyk_u8_to_sample, uint8_t>, 0x00, NYK_SAMPLE_MIN},
    {"u8 mid is zero", widen<nyk_u8_to_sample, uint8_t>, 0x80, 0},
    {"u8 largest", widen<nyk_u8_to_sample, uint8_t>, 0xFF, 0x7F000000},
    {"s16 most negative", widen<nyk_s16_to_sample, int16_t>, 0x8000, NYK_SAMPLE_MIN},
    {"s16 one", widen<nyk_s16_to_sample, int16_t>, 1, 0x10000},
    {"s16 largest", widen<nyk_s16_to_sample, int16_t>, 0x7FFF, 0x7FFF0000},
    {"u16 zero", widen<nyk_u16_to_sample, uint16_t>, 0, NYK_SAMPLE_MIN},
    {"u16 mid", widen<nyk_u16_to_sample, uint16_t>, 0x8000, 0},
    {"u16 largest", widen<nyk_u16_to_sample, uint16_t>, 0xFFFF, 0x7FFF0000},
    {"s24 sign bit lands in bit 31", nyk_s24_to_sample, 0x800000, NYK_SAMPLE_MIN},
    {"s24 largest", nyk_s24_to_sample, 0x7FFFFF, 0x7FFFFF00},
    {"s24 minus one", nyk_s24_to_sample, 0xFFFFFF, -0x100},
    {"u24 zero", nyk_u24_to_sample, 0, NYK_SAMPLE_MIN},
    {"u24 mid", nyk_u24_to_sample, 0x800000, 0},
    {"u24 largest", nyk_u24_to_sample, 0xFFFFFF, 0x7FFFFF00},
    {"s32 passes through", widen<nyk_s32_to_sample, int32_t>, 0x80000000u, NYK_SAMPLE_MIN},
    {"u32 zero", nyk_u32_to_sample, 0, NYK_SAMPLE_MIN},
    {"u32 largest", nyk_u32_to_sample, 0xFFFFFFFFu, NYK_SAMPLE_MAX},
};

INSTANTIATE_TEST_SUITE_P(Conversions, IntToSample, testing::ValuesIn(to_sample_cases));

/* ---- sample to integer data ----------------------------------------- */

struct from_sample_case {
    const char* what;
    int64_t (*fn)(nyk_sample_t, uint64_t&);
    nyk_sample_t x;
    int64_t expect;
    // How many clips the call must add to the counter, not the counter's final value.
    uint64_t clips;
};

// The result is widened to 64 bits so that signed results and the full unsigned 32-bit range
// compare correctly in one table; 0xFFFFFFFF stays positive.
template <auto F> int64_t narrow(nyk_sample_t x, uint64_t& clips) { return (int64_t)F(x, clips); }

std::ostream& operator<<(std::ostream& os, const from_sample_case& c) { return os << c.what; }

class SampleToInt : public testing::TestWithParam<from_sample_case>
{
};

TEST_P(SampleToInt, RoundsTiesUpAndCountsClips)
{
    const auto& c = GetParam();
    // Starting from a nonzero count shows that the conversion adds to the counter and does not
    // overwrite it.
    uint64_t clips = 5;
    EXPECT_EQ(c.fn(c.x, clips), c.expect);
    EXPECT_EQ(clips, 5 + c.clips);
}

// The limits follow from adding half a step before the shift. For 8 bits half a step is
// 0x00800000: 0x7F7FFFFF becomes 0x7FFFFFFF and gives 127, while 0x7F800000 would give 128 and so
// clips. At the bottom the addition moves away from the limit, so the minimum converts without a
// clip. A tie at -0x00800000 sums to 0, and one sample lower sums to -1, which shifts down to -1.
const from_sample_case from_sample_cases[] = {
    {"s8 largest unclipped", narrow<nyk_sample_to_s8>, 0x7F7FFFFF, 127, 0},
    {"s8 first clipped", narrow<nyk_sample_to_s8>, 0x7F800000, 127, 1},
    {"s8 maximum clips", narrow<nyk_sample_to_s8>, NYK_SAMPLE_MAX, 127, 1},
    {"s8 minimum", narrow<nyk_sample_to_s8>, NYK_SAMPLE_MIN, -128, 0},
    {"s8 tie goes up", narrow<nyk_sample_to_s8>, 0x00800000, 1, 0},
    {"s8 negative tie goes up", narrow<nyk_sample_to_s8>, -0x00800000, 0, 0},
    {"s8 below negative tie", narrow<nyk_sample_to_s8>, -0x00800001, -1, 0},
    {"u8 minimum", narrow<nyk_sample_to_u8>, NYK_SAMPLE_MIN, 0, 0},
    {"u8 zero", narrow<nyk_sample_to_u8>, 0, 128, 0},
    {"u8 largest unclipped", narrow<nyk_sample_to_u8>, 0x7F7FFFFF, 255, 0},
    {"u8 first clipped", narrow<nyk_sample_to_u8>, 0x7F800000, 255, 1},
    {"s16 largest unclipped", narrow<nyk_sample_to_s16>, 0x7FFF7FFF, 32767, 0},
    {"s16 first clipped", narrow<nyk_sample_to_s16>, 0x7FFF8000, 32767, 1},
    {"s16 minimum", narrow<nyk_sample_to_s16>, NYK_SAMPLE_MIN, -32768, 0},
    {"s16 tie goes up", narrow<nyk_sample_to_s16>, 0x00008000, 1, 0},
    {"s16 below tie", narrow<nyk_sample_to_s16>, 0x00007FFF, 0, 0},
    {"s16 negative tie goes up", narrow<nyk_sample_to_s16>, -0x00008000, 0, 0},
    {"s16 below negative tie", narrow<nyk_sample_to_s16>, -0x00008001, -1, 0},
    {"u16 minimum", narrow<nyk_sample_to_u16>, NYK_SAMPLE_MIN, 0, 0},
    {"u16 zero", narrow<nyk_sample_to_u16>, 0, 0x8000, 0},
    {"u16 largest unclipped", narrow<nyk_sample_to_u16>, 0x7FFF7FFF, 65535, 0},
    {"u16 first clipped", narrow<nyk_sample_to_u16>, 0x7FFF8000, 65535, 1},
    {"s24 largest unclipped", narrow<nyk_sample_to_s24>, 0x7FFFFF7F, 0x7FFFFF, 0},
    {"s24 first clipped", narrow<nyk_sample_to_s24>, 0x7FFFFF80, 0x7FFFFF, 1},
    {"s24 minimum", narrow<nyk_sample_to_s24>, NYK_SAMPLE_MIN, -0x800000, 0},
    {"s24 tie goes up", narrow<nyk_sample_to_s24>, 0x80, 1, 0},
    {"s24 negative tie goes up", narrow<nyk_sample_to_s24>, -0x80, 0, 0},
    {"u24 minimum", narrow<nyk_sample_to_u24>, NYK_SAMPLE_MIN, 0, 0},
    {"u24 zero", narrow<nyk_sample_to_u24>, 0, 0x800000, 0},
    {"u24 minus one step", narrow<nyk_sample_to_u24>, -0x100, 0x7FFFFF, 0},
    {"u24 largest unclipped", narrow<nyk_sample_to_u24>, 0x7FFFFF7F, 0xFFFFFF, 0},
    {"u24 first clipped", narrow<nyk_sample_to_u24>, 0x7FFFFF80, 0xFFFFFF, 1},
    {"s32 never clips", narrow<nyk_sample_to_s32>, NYK_SAMPLE_MAX, NYK_SAMPLE_MAX, 0},
    {"u32 maximum", narrow<nyk_sample_to_u32>, NYK_SAMPLE_MAX, 0xFFFFFFFF, 0},
    {"u32 minimum", narrow<nyk_sample_to_u32>, NYK_SAMPLE_MIN, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Conversions, SampleToInt, testing::ValuesIn(from_sample_cases));

/* Every narrowing against a 64-bit model of "add half a step, shift,
 * saturate at the top", over the neighbourhoods of every step boundary that
 * matters and a spread of random samples. */
struct narrowing {
    const char* what;
    int64_t (*fn)(nyk_sample_t, uint64_t&);
    // Number of low bits dropped from the 32-bit sample, so the result has 32 - shift bits.
    int shift;
    // Set when the result is offset by half its range, so that the most negative sample becomes 0.
    bool is_unsigned;
};

const narrowing narrowings[] = {
    {"s8", narrow<nyk_sample_to_s8>, 24, false},   {"u8", narrow<nyk_sample_to_u8>, 24, true},
    {"s16", narrow<nyk_sample_to_s16>, 16, false}, {"u16", narrow<nyk_sample_to_u16>, 16, true},
    {"s24", narrow<nyk_sample_to_s24>, 8, false},  {"u24", narrow<nyk_sample_to_u24>, 8, true},
};

TEST(SampleToIntModel, MatchesRoundingModelEverywhere)
{
    // The fixed seed gives the same samples in each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    std::vector<nyk_sample_t> xs;
    for (int i = 0; i < 200000; ++i)
        xs.push_back((nyk_sample_t)rng());
    // Takes 0x2000 consecutive samples upwards from the minimum, from zero and from 0x1000000
    // below the maximum. The sums are 64-bit so that the bound can be tested without overflow.
    for (int64_t base : {(int64_t)NYK_SAMPLE_MIN, (int64_t)0, (int64_t)NYK_SAMPLE_MAX - 0x1000000})
        for (int64_t d = 0; d < 0x2000 && base + d <= NYK_SAMPLE_MAX; ++d)
            xs.push_back((nyk_sample_t)(base + d));
    // The last 0x20000 or so samples include the points where 16-bit and 24-bit results begin to
    // clip, 0x7FFF8000 and 0x7FFFFF80. The counter is 64-bit because a 32-bit one could not step
    // past NYK_SAMPLE_MAX to end the loop.
    for (int64_t x = (int64_t)NYK_SAMPLE_MAX - 0x20000; x <= NYK_SAMPLE_MAX; ++x)
        xs.push_back((nyk_sample_t)x);

    for (const auto& n : narrowings) {
        SCOPED_TRACE(n.what);
        // Largest signed result: a shift of 16 gives 32767.
        const int64_t top = (int64_t(1) << (31 - n.shift)) - 1;
        const int64_t half = int64_t(1) << (n.shift - 1);
        size_t failures = 0;
        for (nyk_sample_t x : xs) {
            // The 64-bit sum cannot overflow near the maximum, and the arithmetic shift rounds
            // towards minus infinity, which together with the added half sends ties upwards.
            int64_t r = ((int64_t)x + half) >> n.shift;
            // Only the top needs a check: adding half a step to the minimum still shifts to the
            // lowest valid result.
            uint64_t want_clips = r > top;
            r = std::min(r, top);
            if (n.is_unsigned)
                r += top + 1;
            uint64_t clips = 0;
            int64_t got = n.fn(x, clips);
            // The count rises only on a mismatch, and only the first five for each format are
            // printed, which keeps a broken conversion from flooding the log.
            if ((got != r || clips != want_clips) && failures++ < 5)
                ADD_FAILURE() << "x=" << x << " got " << got << " want " << r << " clips " << clips;
        }
    }
}

TEST(SampleToIntModel, IntegerRoundTripsAreExact)
{
    uint64_t clips = 0;
    for (int v = -128; v < 128; ++v)
        ASSERT_EQ(nyk_sample_to_s8(nyk_s8_to_sample((int8_t)v), clips), v);
    for (int v = 0; v < 256; ++v)
        ASSERT_EQ(nyk_sample_to_u8(nyk_u8_to_sample((uint8_t)v), clips), v);
    for (int v = -32768; v < 32768; ++v)
        ASSERT_EQ(nyk_sample_to_s16(nyk_s16_to_sample((int16_t)v), clips), v);
    for (int v = 0; v < 65536; ++v)
        ASSERT_EQ(nyk_sample_to_u16(nyk_u16_to_sample((uint16_t)v), clips), v);
    // Samples one value in seven of the 24-bit range to save time. The stride is odd, so the low
    // bits still take every pattern.
    for (uint32_t v = 0; v < 0x1000000; v += 7) {
        // The signed result is sign-extended, so it is masked back to 24 bits before the
        // comparison: -1 becomes 0xFFFFFF.
        ASSERT_EQ(nyk_sample_to_s24(nyk_s24_to_sample(v), clips) & 0xFFFFFF, (int32_t)v);
        ASSERT_EQ(nyk_sample_to_u24(nyk_u24_to_sample(v), clips), v);
    }
    // One counter runs through all the loops: data that was widened from an integer format must
    // never clip on the way back.
    EXPECT_EQ(clips, 0u);
}

/* ---- floating point ---------------------------------------------------- */

struct float_case {
    const char* what;
    double value; /* converted to the input type of fn */
    nyk_sample_t expect;
    uint64_t clips;
};

std::ostream& operator<<(std::ostream& os, const float_case& c) { return os << c.what; }

// Floats next to the limits. The one below 1 is 1 - 2^-24, which scales by 2^31 to 0x7FFFFF80; the
// one above 1 is 1 + 2^-23, which scales to 2^31 + 256. They are computed as floats so that the
// trip through the double field of float_case and back changes nothing.
const float below_one_f = std::nextafter(1.0f, 0.0f);
const float above_one_f = std::nextafter(1.0f, 2.0f);
const float below_minus_one_f = std::nextafter(-1.0f, -2.0f);
const double inf = std::numeric_limits<double>::infinity();
const double nan_value = std::numeric_limits<double>::quiet_NaN();

class F32ToSample : public testing::TestWithParam<float_case>
{
};

TEST_P(F32ToSample, TruncatesAndSaturates)
{
    const auto& c = GetParam();
    uint64_t clips = 0;
    EXPECT_EQ(nyk_f32_to_sample((float)c.value, clips), c.expect);
    EXPECT_EQ(clips, c.clips);
}

INSTANTIATE_TEST_SUITE_P(
    Conversions, F32ToSample,
    testing::ValuesIn(std::vector<float_case>{
        {"plus one is full scale without a clip", 1.0, NYK_SAMPLE_MAX, 0},
        {"next float above one clips", above_one_f, NYK_SAMPLE_MAX, 1},
        {"largest float below one", below_one_f, 0x7FFFFF80, 0},
        {"minus one is the minimum without a clip", -1.0, NYK_SAMPLE_MIN, 0},
        {"next float below minus one clips", below_minus_one_f, NYK_SAMPLE_MIN, 1},
        {"below one step truncates to zero", 0.3 / two31, 0, 0},
        {"negative below one step truncates to zero", -0.3 / two31, 0, 0},
        {"one and a half steps truncate to one", 1.5 / two31, 1, 0},
        {"minus one and a half steps truncate to minus one", -1.5 / two31, -1, 0},
        {"half scale", 0.5, 0x40000000, 0},
        {"plus infinity", inf, NYK_SAMPLE_MAX, 1},
        {"minus infinity", -inf, NYK_SAMPLE_MIN, 1},
        {"not a number is silence", nan_value, 0, 0},
    }));

class F64ToSample : public testing::TestWithParam<float_case>
{
};

TEST_P(F64ToSample, RoundsHalfAwayFromZero)
{
    const auto& c = GetParam();
    uint64_t clips = 0;
    EXPECT_EQ(nyk_f64_to_sample(c.value, clips), c.expect);
    EXPECT_EQ(clips, c.clips);
}

// The clip limit and the rounding limit differ here. From 2147483647.5 steps up to exactly 1.0 the
// value saturates without being counted, and only values above 1.0 count. At the bottom,
// -2147483648.25 steps still round to the minimum, while -2147483648.5 would round to one below it
// and so is a clip.
INSTANTIATE_TEST_SUITE_P(
    Conversions, F64ToSample,
    testing::ValuesIn(std::vector<float_case>{
        {"half a step rounds up to one", 0.5 / two31, 1, 0},
        {"minus half a step rounds down to minus one", -0.5 / two31, -1, 0},
        {"just below half a step is zero", 0.4999 / two31, 0, 0},
        {"plus one is full scale without a clip", 1.0, NYK_SAMPLE_MAX, 0},
        {"just above one clips", std::nextafter(1.0, 2.0), NYK_SAMPLE_MAX, 1},
        {"rounding up into full scale is no clip", 2147483647.5 / two31, NYK_SAMPLE_MAX, 0},
        {"just below the rounding point is full scale unclipped",
         std::nextafter(2147483647.5, 0.0) / two31, NYK_SAMPLE_MAX, 0},
        {"below the last step", 2147483646.25 / two31, NYK_SAMPLE_MAX - 1, 0},
        {"minus one without a clip", -1.0, NYK_SAMPLE_MIN, 0},
        {"minimum plus a bit rounds to minimum", -2147483648.25 / two31, NYK_SAMPLE_MIN, 0},
        {"half a step below minus one clips", -2147483648.5 / two31, NYK_SAMPLE_MIN, 1},
        {"plus infinity", inf, NYK_SAMPLE_MAX, 1},
        {"minus infinity", -inf, NYK_SAMPLE_MIN, 1},
        {"not a number is silence", nan_value, 0, 0},
    }));

class RoundClipCount : public testing::TestWithParam<float_case>
{
};

TEST_P(RoundClipCount, CountsEverySaturation)
{
    const auto& c = GetParam();
    uint64_t clips = 0;
    // The input is already in sample units, not scaled to ±1, so table values such as 2.5 mean two
    // and a half steps.
    EXPECT_EQ(nyk_round_clip_count(c.value, clips), c.expect);
    EXPECT_EQ(clips, c.clips);
}

// The top is stricter than in nyk_f64_to_sample: 2147483647.5 rounds to 2^31, which does not fit,
// and is counted as a clip here but not there. The neighbouring double below it still rounds to
// NYK_SAMPLE_MAX without a clip. The lower limit is the same in both functions.
INSTANTIATE_TEST_SUITE_P(Conversions, RoundClipCount,
                         testing::ValuesIn(std::vector<float_case>{
                             {"half rounds away from zero", 0.5, 1, 0},
                             {"minus half rounds away from zero", -0.5, -1, 0},
                             {"just below half", 0.49999, 0, 0},
                             {"2.5 rounds to 3", 2.5, 3, 0},
                             {"-2.5 rounds to -3", -2.5, -3, 0},
                             {"largest unsaturated", std::nextafter(2147483647.5, 0.0),
                              NYK_SAMPLE_MAX, 0},
                             {"below the last step", 2147483646.49, NYK_SAMPLE_MAX - 1, 0},
                             {"maximum rounding point clips", 2147483647.5, NYK_SAMPLE_MAX, 1},
                             {"exactly full scale clips", 2147483648.0, NYK_SAMPLE_MAX, 1},
                             {"minimum is no clip", -2147483648.0, NYK_SAMPLE_MIN, 0},
                             {"just above the lower rounding point",
                              std::nextafter(-2147483648.5, 0.0), NYK_SAMPLE_MIN, 0},
                             {"lower rounding point clips", -2147483648.5, NYK_SAMPLE_MIN, 1},
                             {"not a number is silence", nan_value, 0, 0},
                         }));

// Keeping 25 bits makes the step 128, with ties going up. 0x7FFFFFBF plus 64 is 0x7FFFFFFF, which
// drops to 0x7FFFFF80; 0x7FFFFFC0 plus 64 reaches 2^31, giving 1.0 and a clip. Below zero, -65
// plus 64 is -1, which drops to -128.
TEST(SampleToFloat, F32RoundsTo25BitsAndClipsAtTheTop)
{
    uint64_t clips = 0;
    EXPECT_EQ(nyk_sample_to_f32(NYK_SAMPLE_MAX, clips), 1.0f);
    EXPECT_EQ(clips, 1u);
    clips = 0;
    EXPECT_EQ(nyk_sample_to_f32(0x7FFFFFC0, clips), 1.0f);
    EXPECT_EQ(clips, 1u);
    // Cleared for the last time: the conversions from here on share the counter, and the final
    // check shows that none of them clipped.
    clips = 0;
    EXPECT_EQ(nyk_sample_to_f32(0x7FFFFFBF, clips), (float)(0x7FFFFF80 / two31));
    EXPECT_EQ(nyk_sample_to_f32(NYK_SAMPLE_MIN, clips), -1.0f);
    EXPECT_EQ(nyk_sample_to_f32(0, clips), 0.0f);
    EXPECT_EQ(nyk_sample_to_f32(63, clips), 0.0f);
    EXPECT_EQ(nyk_sample_to_f32(64, clips), (float)(128 / two31));
    EXPECT_EQ(nyk_sample_to_f32(-65, clips), (float)(-128 / two31));
    EXPECT_EQ(clips, 0u);
}

TEST(SampleToFloat, F32RoundTripKeeps25Bits)
{
    std::mt19937 rng(7);
    uint64_t clips = 0;
    for (int i = 0; i < 100000; ++i) {
        // Clearing the low seven bits leaves multiples of 128, which a float's 24-bit significand
        // holds exactly, so the round trip has nothing to round.
        nyk_sample_t x = (nyk_sample_t)(rng() & ~127u);
        if (x > 0x7FFFFFBF)
            continue;
        ASSERT_EQ(nyk_f32_to_sample(nyk_sample_to_f32(x, clips), clips), x);
    }
    EXPECT_EQ(clips, 0u);
}

TEST(SampleToFloat, F64IsExactBothWays)
{
    uint64_t clips = 0;
    // A double has 53 significant bits and dividing by 2^31 only changes the exponent, so 32-bit
    // samples survive exactly, NYK_SAMPLE_MAX included.
    for (nyk_sample_t x : {NYK_SAMPLE_MIN, -1, 0, 1, 12345678, NYK_SAMPLE_MAX}) {
        EXPECT_EQ(nyk_sample_to_f64(x, clips), x / two31);
        EXPECT_EQ(nyk_f64_to_sample(nyk_sample_to_f64(x, clips), clips), x);
    }
    EXPECT_EQ(clips, 0u);
}

/* ---- precision rule and encodings table ------------------------------ */

struct precision_case {
    nyk_encoding_t encoding;
    // Stored bits per sample, which is 0 for encodings without a fixed size.
    unsigned bits;
    unsigned expect;
};

std::ostream& operator<<(std::ostream& os, const precision_case& c)
{
    return os << "encoding " << (int)c.encoding << " bits " << c.bits;
}

class Precision : public testing::TestWithParam<precision_case>
{
};

TEST_P(Precision, FollowsStoredSize)
{
    EXPECT_EQ(nyk_precision(GetParam().encoding, GetParam().bits), GetParam().expect);
}

// An expected 0 marks a pair that has no precision, such as FLOAT with 16 bits. The result can
// differ from the stored size: 8-bit ULAW gives 14 and 32-bit FLOAT gives 25. For GSM the size
// must be 0 to get 16, and 8 gives 0. The last two rows pass the end marker and a bare number in
// place of a real encoding.
INSTANTIATE_TEST_SUITE_P(Conversions, Precision,
                         testing::ValuesIn(std::vector<precision_case>{
                             {NYK_ENCODING_UNKNOWN, 16, 0},    {NYK_ENCODING_SIGN2, 0, 0},
                             {NYK_ENCODING_SIGN2, 1, 1},       {NYK_ENCODING_SIGN2, 12, 12},
                             {NYK_ENCODING_SIGN2, 32, 32},     {NYK_ENCODING_SIGN2, 33, 0},
                             {NYK_ENCODING_UNSIGNED, 8, 8},    {NYK_ENCODING_UNSIGNED, 12, 0},
                             {NYK_ENCODING_UNSIGNED, 24, 24},  {NYK_ENCODING_FLOAT, 32, 25},
                             {NYK_ENCODING_FLOAT, 64, 54},     {NYK_ENCODING_FLOAT, 16, 0},
                             {NYK_ENCODING_FLOAT_TEXT, 0, 54}, {NYK_ENCODING_FLOAT_TEXT, 32, 0},
                             {NYK_ENCODING_FLAC, 20, 0},       {NYK_ENCODING_FLAC, 16, 16},
                             {NYK_ENCODING_HCOM, 8, 8},        {NYK_ENCODING_WAVPACKF, 32, 25},
                             {NYK_ENCODING_ULAW, 8, 14},       {NYK_ENCODING_ULAW, 16, 0},
                             {NYK_ENCODING_ALAW, 8, 13},       {NYK_ENCODING_G721, 4, 12},
                             {NYK_ENCODING_G723, 3, 8},        {NYK_ENCODING_G723, 5, 14},
                             {NYK_ENCODING_G723, 4, 0},        {NYK_ENCODING_CL_ADPCM, 0, 0},
                             {NYK_ENCODING_CL_ADPCM, 1, 8},    {NYK_ENCODING_CL_ADPCM, 77, 8},
                             {NYK_ENCODING_CL_ADPCM16, 4, 13}, {NYK_ENCODING_MS_ADPCM, 4, 14},
                             {NYK_ENCODING_IMA_ADPCM, 4, 13},  {NYK_ENCODING_OKI_ADPCM, 4, 12},
                             {NYK_ENCODING_DPCM, 7, 7},        {NYK_ENCODING_DWVW, 64, 64},
                             {NYK_ENCODING_DWVWN, 0, 16},      {NYK_ENCODING_GSM, 0, 16},
                             {NYK_ENCODING_GSM, 8, 0},         {NYK_ENCODING_MP3, 0, 0},
                             {NYK_ENCODING_MP3, 16, 0},        {NYK_ENCODING_MP3, 24, 0},
                             {NYK_ENCODING_VORBIS, 0, 16},     {NYK_ENCODING_CVSD, 1, 16},
                             {NYK_ENCODING_CVSD, 0, 0},        {NYK_ENCODING_OPUS, 0, 16},
                             {NYK_ENCODING_DSD, 1, 1},         {NYK_ENCODINGS, 16, 0},
                             {(nyk_encoding_t)31, 16, 0},
                         }));

TEST(Encodings, TableNamesAndFlags)
{
    const nyk_encodings_info_t* info = nyk_get_encodings_info();
    EXPECT_STREQ(info[NYK_ENCODING_UNKNOWN].name, "n/a");
    EXPECT_STREQ(info[NYK_ENCODING_SIGN2].desc, "Signed Integer PCM");
    EXPECT_STREQ(info[NYK_ENCODING_FLOAT_TEXT].desc, "Floating Point (text) PCM");
    EXPECT_STREQ(info[NYK_ENCODING_CL_ADPCM16].name, "CL ADPCM (16)");
    EXPECT_STREQ(info[NYK_ENCODING_MP3].desc, "MPEG audio (layer I, II or III)");
    EXPECT_STREQ(info[NYK_ENCODING_DSD].desc, "Direct Stream Digital");
    for (int e = 0; e < NYK_ENCODINGS; ++e) {
        SCOPED_TRACE(e);
        ASSERT_NE(info[e].name, nullptr);
        ASSERT_NE(info[e].desc, nullptr);
        // The flags are expected by ranges of enum values, so these two checks depend on the order
        // of the enum: an encoding inserted between the ends of a range is expected to carry that
        // range's flag.
        bool lossy1 = (e >= NYK_ENCODING_ULAW && e <= NYK_ENCODING_DPCM);
        bool lossy2 = (e >= NYK_ENCODING_GSM && e <= NYK_ENCODING_OPUS);
        EXPECT_EQ(info[e].flags, lossy1   ? nyk_encodings_lossy1
                                 : lossy2 ? nyk_encodings_lossy2
                                          : nyk_encodings_none);
    }
}

TEST(Encodings, InitKeepsEncodingAndResetsOptions)
{
    nyk_encodinginfo_t e;
    // Gives the fields a known state before some are set to values that the call must either keep
    // or replace.
    memset(&e, 0, sizeof e);
    e.encoding = NYK_ENCODING_SIGN2;
    e.bits_per_sample = 16;
    e.compression = 3;
    e.reverse_bits = nyk_option_yes;
    // Set so that the last check can show that the call leaves this field alone, unlike the
    // reverse_ options.
    e.opposite_endian = nyk_true;
    nyk_init_encodinginfo(&e);
    EXPECT_EQ(e.encoding, NYK_ENCODING_SIGN2);
    EXPECT_EQ(e.bits_per_sample, 16u);
    EXPECT_TRUE(std::isinf(e.compression) && e.compression > 0);
    EXPECT_EQ(e.reverse_bytes, nyk_option_default);
    EXPECT_EQ(e.reverse_nibbles, nyk_option_default);
    EXPECT_EQ(e.reverse_bits, nyk_option_default);
    EXPECT_EQ(e.opposite_endian, nyk_true);
}

/* ---- G.711 ----------------------------------------------------------- */

TEST(G711, KnownDecodedValues)
{
    // u-law has two codes for zero, 0xFF and 0x7F. A-law has none: its smallest levels are 8 and
    // -8, at 0xD5 and 0x55.
    struct {
        const int16_t* table;
        unsigned code;
        int16_t expect;
    } const cases[] = {
        {nki_ulaw2linear16, 0x00, -32124}, {nki_ulaw2linear16, 0x80, 32124},
        {nki_ulaw2linear16, 0xFF, 0},      {nki_ulaw2linear16, 0x7F, 0},
        {nki_ulaw2linear16, 0xFE, 8},      {nki_ulaw2linear16, 0x7E, -8},
        {nki_ulaw2linear16, 0xEF, 132},    {nki_ulaw2linear16, 0x0F, -16764},
        {nki_alaw2linear16, 0x00, -5504},  {nki_alaw2linear16, 0x80, 5504},
        {nki_alaw2linear16, 0x55, -8},     {nki_alaw2linear16, 0xD5, 8},
        {nki_alaw2linear16, 0x2A, -32256}, {nki_alaw2linear16, 0xAA, 32256},
        {nki_alaw2linear16, 0x54, -24},    {nki_alaw2linear16, 0x45, -264},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.table[c.code], c.expect) << std::hex << "code 0x" << c.code;
}

/* An independent model of both laws, written from the segment layout of the
 * standard rather than from the bit tricks of the library: eight segments of
 * sixteen equal steps on each side of zero, given by where each segment ends
 * (its top decision value) and how wide its steps are (u-law in 14-bit
 * units, A-law in 13-bit units).
 * A step's code index counts up from the smallest magnitude (segment times 16
 * plus step); a decision value belongs to the step above it; the decoded
 * level is the middle of the step. */
struct law_model {
    // Top decision value of each segment, in the law's own units; segments lie end to end, so it
    // is also where the next one starts.
    int ends[8];
    // Width of one step in each segment; sixteen of them fill the segment.
    int steps[8];

    // Lower edge of step k, counted back from the end of its segment, with the segment in the
    // upper bits of k and the step in the low four. For u-law k = 16 this is 95 - 16 * 4 = 31, the
    // end of segment 0.
    int lower(int k) const { return ends[k >> 4] - (16 - (k & 15)) * steps[k >> 4]; }
    // For u-law k = 127 the lower edge is 8159 - 256 = 7903 and the level 7903 + 128 = 8031, which
    // times 4 is the 32124 expected above.
    int level(int k) const { return lower(k) + steps[k >> 4] / 2; }
    // Searches down from the top step for the first whose lower edge is not above the magnitude.
    // Magnitudes past the last segment therefore stay in step 127, and a value on an edge goes to
    // the upper step: u-law 31 gives 16, not 15.
    int index(int magnitude) const
    {
        int k = 127;
        while (k > 0 && lower(k) > magnitude)
            --k;
        return k;
    }
};

// The first u-law segment ends at 31, so its first step starts at -1 and is centred on 0, which
// gives that law an exact zero. A-law starts at 0, and its first level is 1.
const law_model ulaw_model = {{31, 95, 223, 479, 991, 2015, 4063, 8159},
                              {2, 4, 8, 16, 32, 64, 128, 256}};
const law_model alaw_model = {{32, 64, 128, 256, 512, 1024, 2048, 4096},
                              {2, 2, 4, 8, 16, 32, 64, 128}};

/* Codes on the line: u-law has its sign bit set for positive values and is
 * complemented as a whole; A-law has the sign bit set for positive values and
 * its even bits inverted. */
TEST(G711, TablesFollowTheStandardsSegments)
{
    for (unsigned code = 0; code < 256; ++code) {
        // Code 0xFE complements to 0x01: step 1 has level 2, times 4 is 8. The complement also
        // flips the sign bit, so a set bit means negative here, the opposite of the A-law case
        // below.
        const unsigned u = ~code & 0xFF;
        // The factors 4 and 8 bring the 14-bit and 13-bit levels of the model up to the 16-bit
        // scale of the tables.
        const int u_level = ulaw_model.level((int)(u & 0x7F)) * 4;
        EXPECT_EQ(nki_ulaw2linear16[code], (u & 0x80) ? -u_level : u_level)
            << "u-law code " << code;
        // 0x55 leaves bit 7 alone, so the sign can be read after the inversion. Code 0x54 becomes
        // 0x01, step 1 with level 3, and decodes to -24.
        const unsigned a = code ^ 0x55;
        const int a_level = alaw_model.level((int)(a & 0x7F)) * 8;
        EXPECT_EQ(nki_alaw2linear16[code], (a & 0x80) ? a_level : -a_level)
            << "A-law code " << code;
    }
    size_t failures = 0;
    for (int v = -8192; v < 8192; ++v) {
        /* Negative values are coded by their magnitude. */
        const unsigned sign = v < 0 ? 0x80 : 0x00;
        // Zero takes the positive sign and becomes 0xFF, so the negative zero code 0x7F is never
        // produced. For -1 the index is 1, and 0x81 complements to 0x7E.
        const unsigned code = ~(sign | (unsigned)ulaw_model.index(v < 0 ? -v : v)) & 0xFF;
        if (nki_14linear2ulaw[v + 8192] != code && failures++ < 5)
            ADD_FAILURE() << "u-law of " << v << " is " << (int)nki_14linear2ulaw[v + 8192]
                          << ", want " << code;
    }
    for (int v = -4096; v < 4096; ++v) {
        /* The decision values lie between integers, symmetrically about zero:
         * -1 is in the same step as 0 is, on the other side. */
        const unsigned sign = v < 0 ? 0x00 : 0x80;
        const unsigned code = (sign | (unsigned)alaw_model.index(v < 0 ? -v - 1 : v)) ^ 0x55;
        if (nki_13linear2alaw[v + 4096] != code && failures++ < 5)
            ADD_FAILURE() << "A-law of " << v << " is " << (int)nki_13linear2alaw[v + 4096]
                          << ", want " << code;
    }
}

/* The encoder is a quantiser: the values that give one code form one run,
 * runs come in increasing order of decoded level, every code but u-law's
 * negative zero has a run, and the level decoded lies inside its run. */
void expect_quantiser(const uint8_t* encode, int size, const int16_t* decode, int scale,
                      int unused_codes)
{
    // Starts below any level a 16-bit table can give, so the first run passes the order check.
    int previous_level = -100000, codes = 0;
    // The loop has no step of its own; the inner while moves i past one whole run of equal codes.
    for (int i = 0; i < size;) {
        const uint8_t code = encode[i];
        // The middle of the table stands for value 0, so half the size is taken off to turn an
        // index into a value.
        const int first = i - size / 2;
        while (i < size && encode[i] == code)
            ++i;
        const int last = i - 1 - size / 2;
        const int level = decode[code] / scale;
        // The decoded level must be a whole number in the encoder's units, or the division above
        // would have hidden a remainder.
        ASSERT_EQ(decode[code] % scale, 0);
        // Strictly rising levels also mean that no code can have two runs, so the number of runs
        // counted is the number of distinct codes used.
        ASSERT_GT(level, previous_level) << "code " << (int)code;
        ASSERT_GE(level, first) << "code " << (int)code;
        ASSERT_LE(level, last) << "code " << (int)code;
        previous_level = level;
        ++codes;
    }
    EXPECT_EQ(codes, 256 - unused_codes);
}

TEST(G711, EncodersAreMonotonicQuantisers)
{
    // The tables have one entry for each 14-bit or 13-bit value. The one unused u-law code is the
    // negative zero; A-law uses all 256.
    expect_quantiser(nki_14linear2ulaw, 16384, nki_ulaw2linear16, 4, 1);
    expect_quantiser(nki_13linear2alaw, 8192, nki_alaw2linear16, 8, 0);
}

TEST(G711, EveryCodeRoundTrips)
{
    for (int c = 0; c < 256; ++c) {
        // Decoded levels are divided back to 14-bit units and shifted by half the table, so the
        // most negative value would be at index 0.
        int u = nki_ulaw2linear16[c] / 4 + 8192;
        if (c != 0x7F) { /* negative zero encodes as positive zero */
            EXPECT_EQ(nki_14linear2ulaw[u], c) << "u-law code " << c;
        }
        int a = nki_alaw2linear16[c] / 8 + 4096;
        EXPECT_EQ(nki_13linear2alaw[a], c) << "A-law code " << c;
    }
    EXPECT_EQ(nki_14linear2ulaw[8192], 0xFF);
}

/* The encoders compute their codes; they must give exactly the table entry
 * at the rounded index, around every step boundary and across the range. */
TEST(G711, EncodersMatchTheTablesAtEveryStep)
{
    std::vector<nyk_sample_t> xs = {NYK_SAMPLE_MIN, NYK_SAMPLE_MAX};
    // A coarse walk over the whole range; the odd stride varies the low bits. The counter is
    // 64-bit so that it can pass the maximum and end the loop.
    for (int64_t x = NYK_SAMPLE_MIN; x <= NYK_SAMPLE_MAX; x += 65521)
        xs.push_back((nyk_sample_t)x);
    // Dropping 18 bits leaves u-law's 14-bit index and dropping 19 leaves A-law's 13-bit index.
    for (int shift : {18, 19})
        for (int64_t step = -(int64_t(1) << (31 - shift)); step < (int64_t(1) << (31 - shift));
             ++step)
            for (int64_t d : {-1, 0, 1}) {
                // The tie between two indexes with its neighbours on both sides. For step 0 and
                // shift 18 these are 131071, which rounds to 0, and 131072 and 131073, which round
                // to 1. Multiplying avoids a left shift of a negative step.
                int64_t x = step * (int64_t(1) << shift) + (int64_t(1) << (shift - 1)) + d;
                if (x >= NYK_SAMPLE_MIN && x <= NYK_SAMPLE_MAX)
                    xs.push_back((nyk_sample_t)x);
            }
    size_t failures = 0;
    for (nyk_sample_t x : xs) {
        // Rounds in 64 bits with ties up, caps at the top value, then moves to a table index from
        // 0. The bottom needs no cap, since rounding only moves it up.
        const int64_t u = std::min<int64_t>(((int64_t)x + (1 << 17)) >> 18, 8191) + 8192;
        const int64_t a = std::min<int64_t>(((int64_t)x + (1 << 18)) >> 19, 4095) + 4096;
        uint64_t clips = 0;
        uint8_t got_u = nyk_sample_to_ulaw(x, clips);
        uint8_t got_a = nyk_sample_to_alaw(x, clips);
        // Both encoders add to the same counter, and A-law, with its wider step, clips earlier:
        // 0x7FFC0000 expects one clip and 0x7FFE0000 expects two.
        uint64_t want_clips = (x > 0x7FFDFFFF) + (x > 0x7FFBFFFF);
        if ((got_u != nki_14linear2ulaw[u] || got_a != nki_13linear2alaw[a] ||
             clips != want_clips) &&
            failures++ < 5)
            ADD_FAILURE() << "x=" << x << " u-law " << (int)got_u << " A-law " << (int)got_a
                          << " clips " << clips;
    }
}

TEST(G711, SampleConversionsUseTheTablesAndClip)
{
    uint64_t clips = 0;
    // The decoded 16-bit level fills the top half of the sample, hence the factor 65536.
    EXPECT_EQ(nyk_ulaw_to_sample(0x00), -32124 * 65536);
    EXPECT_EQ(nyk_alaw_to_sample(0x00), -5504 * 65536);
    EXPECT_EQ(nyk_sample_to_ulaw(0x7FFDFFFF, clips), nki_14linear2ulaw[16383]);
    // The counter is not cleared in this test, so each check gives the total so far: one clip from
    // u-law, then a second from A-law.
    EXPECT_EQ(clips, 0u);
    // Half a step below 2^31 the rounded index would be 8192, one past the table's last value, so
    // the result is the largest positive code plus a clip.
    EXPECT_EQ(nyk_sample_to_ulaw(0x7FFE0000, clips), 0x80);
    EXPECT_EQ(clips, 1u);
    EXPECT_EQ(nyk_sample_to_ulaw(NYK_SAMPLE_MIN, clips), 0x00);
    EXPECT_EQ(nyk_sample_to_ulaw(0, clips), 0xFF);
    EXPECT_EQ(nyk_sample_to_alaw(0x7FFBFFFF, clips), nki_13linear2alaw[8191]);
    EXPECT_EQ(clips, 1u);
    EXPECT_EQ(nyk_sample_to_alaw(0x7FFC0000, clips), 0xAA);
    EXPECT_EQ(clips, 2u);
    EXPECT_EQ(nyk_sample_to_alaw(NYK_SAMPLE_MIN, clips), 0x2A);
    EXPECT_EQ(clips, 2u);
    /* Samples decoded from a code encode back to it. */
    for (int c = 0; c < 256; ++c) {
        // 0x7F is left out because it decodes to 0, which encodes as 0xFF.
        if (c != 0x7F) {
            EXPECT_EQ(nyk_sample_to_ulaw(nyk_ulaw_to_sample((uint8_t)c), clips), c);
        }
        EXPECT_EQ(nyk_sample_to_alaw(nyk_alaw_to_sample((uint8_t)c), clips), c);
    }
    EXPECT_EQ(clips, 2u);
}

} // namespace
