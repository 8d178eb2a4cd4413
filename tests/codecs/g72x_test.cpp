/* The G.721 and G.723 decoders: the first samples of fixed code sequences
 * worked out by hand from the recommendations' integer arithmetic, the
 * multiplier's corner cases, and decoding that depends only on the state. */
#include "codecs/g72x.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

typedef int (*decoder_t)(int, int, nki_g72x_state*);

std::vector<int> decode(decoder_t dec, const std::vector<int>& codes)
{
    nki_g72x_state s;
    nki_g72x_init_state(&s);
    std::vector<int> out;
    for (int c : codes)
        out.push_back(dec(c, NKI_G72X_LINEAR, &s));
    return out;
}

TEST(G72xState, InitialValues)
{
    nki_g72x_state s;
    std::memset(&s, 0x55, sizeof s);
    nki_g72x_init_state(&s);
    EXPECT_EQ(s.yl, 34816);
    EXPECT_EQ(s.yu, 544);
    EXPECT_EQ(s.dms | s.dml | s.ap | s.a[0] | s.a[1] | s.pk[0] | s.pk[1] | s.td, 0);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(s.b[i], 0);
        EXPECT_EQ(s.dq[i], 32);
    }
    EXPECT_EQ(s.sr[0], 32);
    EXPECT_EQ(s.sr[1], 32);
}

/* Worked by hand from a fresh state (y = 544 and every prediction 0 until
 * the coefficients grow):
 *   G.721 code 7: dql = 425 + 136 = 561, dq = (177 << 7) >> 10 = 22, out 88;
 *     then yu 1649, yl 35921, ap 32, a = {192, 128}, b = 128 each;
 *   code 7 again: y = 561 + ((1088 * 8) >> 6) = 697, dql = 425 + 174 = 599,
 *     dq = (215 << 7) >> 10 = 26, out 104; then yl 37156, yu 1797, ap 62,
 *     a = {384, 249}, sr[0] holds 26 as 372;
 *   code 9: the pole term fmult(96, 372) = 159 >> 7 = 1, so se = 1 >> 1 = 0;
 *     y = 580 + ((1217 * 15) >> 6) = 865, dql = 373 + 216 = 589,
 *     |dq| = (205 << 7) >> 10 = 25, negative: out -100.
 *   G.723 24 kbit/s code 3: dql = 373 + 136 = 509, dq = (253 << 7) >> 11 = 15.
 *   G.723 40 kbit/s code 15: dql = 566 + 136 = 702, dq = (190 << 7) >> 9 = 47;
 *     code 16 is the same magnitude with the sign bit. */
struct hand_case {
    const char* name;
    decoder_t decoder;
    std::vector<int> codes;
    std::vector<int> expected;
};

class G72xByHand : public testing::TestWithParam<hand_case>
{
};

TEST_P(G72xByHand, FirstSamplesMatch)
{
    const hand_case& c = GetParam();
    EXPECT_EQ(decode(c.decoder, c.codes), c.expected);
}

const hand_case hand_cases[] = {
    /* dq from _dqlntab[0] = -2048 reconstructs to 0: the prediction alone. */
    {"G721FirstCodeZeroIsThePrediction", nki_g721_decoder, {0}, {0}},
    {"G721Sequence", nki_g721_decoder, {7, 7, 9}, {88, 104, -100}},
    {"G721CodeIsMaskedToFourBits", nki_g721_decoder, {0x17, 0xF7, 0x79}, {88, 104, -100}},
    {"G723_24FirstCode", nki_g723_24_decoder, {3}, {60}},
    {"G723_24NegativeZeroCode", nki_g723_24_decoder, {7}, {0}},
    {"G723_40FirstCode", nki_g723_40_decoder, {15}, {188}},
    {"G723_40SignBit", nki_g723_40_decoder, {16}, {-188}},
};

INSTANTIATE_TEST_SUITE_P(G72x, G72xByHand, testing::ValuesIn(hand_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(G72xFmult, ZeroCoefficientStillContributesItsRounding)
{
    /* A zero coefficient has exponent -6 and mantissa 32: against 1.0 in
     * floating form (32) the product is 67 >> 19 = 0, against the largest
     * stored value (exponent 15, mantissa 63) (32 * 63 + 48) >> 4 = 129,
     * shifted right by 4. */
    EXPECT_EQ(nki_g72x_fmult(0, 32), 0);
    EXPECT_EQ(nki_g72x_fmult(0, (15 << 6) + 63), 8);
    /* Opposite signs negate: -4 has exponent -3 and mantissa 32. */
    EXPECT_EQ(nki_g72x_fmult(-4, (15 << 6) + 63), -64);
    /* A negative stored value (0x400 taken off) against a positive one. */
    EXPECT_EQ(nki_g72x_fmult(0, (int16_t)0xFC20), 0);
    EXPECT_EQ(nki_g72x_fmult(8191, (15 << 6) + 63), (((8191 >> 7) * 63 + 48) >> 4 << 9) & 0x7FFF);
}

TEST(G72xFmult, LargeStoredValuesMakeAFreshPredictionNonZero)
{
    nki_g72x_state s;
    nki_g72x_init_state(&s);
    EXPECT_EQ(nki_g72x_predictor_pole(&s), 0);
    s.sr[0] = s.sr[1] = (15 << 6) + 63;
    EXPECT_EQ(nki_g72x_predictor_pole(&s), 16);
    for (int16_t& d : s.dq)
        d = (15 << 6) + 63;
    EXPECT_EQ(nki_g72x_predictor_zero(&s), 48);
}

TEST(G72xReconstruct, NegativeLogGivesSignedZero)
{
    EXPECT_EQ(nki_g72x_reconstruct(0, -2048, 544), 0);
    EXPECT_EQ(nki_g72x_reconstruct(8, -2048, 544), -0x8000);
    EXPECT_EQ(nki_g72x_reconstruct(0, 425, 544), 22);
    EXPECT_EQ(nki_g72x_reconstruct(8, 425, 544), 22 - 0x8000);
}

TEST(G72xStepSize, LockedAndUnlockedBlend)
{
    nki_g72x_state s;
    nki_g72x_init_state(&s);
    s.yl = 580 << 6;
    s.yu = 1797;
    s.ap = 62;
    EXPECT_EQ(nki_g72x_step_size(&s), 580 + ((1217 * 15) >> 6));
    s.yu = 100; /* dif < 0 rounds towards the locked value */
    EXPECT_EQ(nki_g72x_step_size(&s), 580 + ((-480 * 15 + 63) >> 6));
    s.ap = 256;
    EXPECT_EQ(nki_g72x_step_size(&s), 100);
}

/* A code stream that exercises every rate's sign, tone and transition
 * paths: loud bursts, silence and alternation. */
std::vector<int> busy_codes(int bits, size_t n)
{
    std::vector<int> codes(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const size_t phase = (i / 200) % 4;
        const int top = (1 << (bits - 1)) - 1;
        codes[i] = phase == 0   ? (int)(x >> 28) & ((1 << bits) - 1)
                   : phase == 1 ? top
                   : phase == 2 ? (i & 1 ? top : top | (1 << (bits - 1)))
                                : 0;
    }
    return codes;
}

TEST(G72xDecode, SameCodesFromFreshStatesGiveSameSamples)
{
    const struct {
        decoder_t dec;
        int bits;
    } rates[] = {{nki_g721_decoder, 4}, {nki_g723_24_decoder, 3}, {nki_g723_40_decoder, 5}};
    for (const auto& r : rates) {
        auto codes = busy_codes(r.bits, 4000);
        auto a = decode(r.dec, codes);
        auto b = decode(r.dec, codes);
        EXPECT_EQ(a, b);
        int peak = 0;
        for (int v : a) {
            peak = std::max(peak, std::abs(v));
            EXPECT_LE(std::abs(v), 4 * 32768);
        }
        EXPECT_GT(peak, 1000) << r.bits << "-bit codes decode to near silence";
    }
}

TEST(G72xDecode, OnlyLinearOutputIsProvided)
{
    nki_g72x_state s;
    nki_g72x_init_state(&s);
    EXPECT_EQ(nki_g721_decoder(7, NKI_G72X_ULAW, &s), -1);
    EXPECT_EQ(nki_g723_24_decoder(3, NKI_G72X_ALAW, &s), -1);
    EXPECT_EQ(nki_g723_40_decoder(3, 0, &s), -1);
}

} // namespace
