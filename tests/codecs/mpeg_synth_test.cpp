/* The float synthesis filterbank against the filterbank written out the
 * long way (64 by 32 matrixing, the U vector, the 512-tap window), with an
 * arbitrary window so that every coefficient's place is checked. */
#include "codecs/mpeg_synth.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace
{

// Compares nki_mpeg_synth with a plain double-precision model fed the same window and samples.
// Each slot() call pushes 64 new cosine sums into the 1024-entry history v, picks u out of it and
// windows u down to 32 outputs. The history carries over from call to call, so both sides must see
// the slots in the same order. A second test checks that reset() makes a used object give the same
// output as a new one.
struct reference_synth {
    std::vector<double> d, v = std::vector<double>(1024, 0.0);
    explicit reference_synth(const std::vector<double>& window) : d(window) {}
    void slot(const int32_t* s, int fraction_bits, double* out)
    {
        // Runs downwards so that each entry is read before it is overwritten; upwards, the first
        // 64 would be copied through the whole array.
        for (int i = 1023; i >= 64; --i)
            v[i] = v[i - 64];
        for (int i = 0; i < 64; ++i) {
            double sum = 0;
            for (int k = 0; k < 32; ++k)
                sum +=
                    std::cos((16 + i) * (2 * k + 1) * M_PI / 64) * std::ldexp(s[k], -fraction_bits);
            v[i] = sum;
        }
        double u[512];
        for (int i = 0; i < 8; ++i)
            for (int j = 0; j < 32; ++j) {
                // For i = 1, u[64..95] comes from v[128..159] and u[96..127] from v[224..255].
                u[64 * i + j] = v[128 * i + j];
                u[64 * i + 32 + j] = v[128 * i + 96 + j];
            }
        for (int j = 0; j < 32; ++j) {
            double sum = 0;
            for (int i = 0; i < 16; ++i)
                sum += u[j + 32 * i] * d[j + 32 * i];
            out[j] = sum;
        }
    }
};

TEST(MpegSynth, MatchesTheFilterbankWrittenOutTheLongWay)
{
    uint32_t x = 99;
    auto next = [&] { return x = x * 1664525u + 1013904223u; };
    std::vector<double> window(512);
    std::vector<float> windowf(512);
    for (int i = 0; i < 512; ++i) {
        // The shift leaves 24 signed bits, so the values lie in [-1, 1) and convert to float
        // exactly; both sides use the same window.
        window[i] = ((int32_t)next() >> 8) / 8388608.0;
        windowf[i] = (float)window[i];
    }
    nki_mpeg_synth fast(windowf.data());
    reference_synth slow(window);
    const int fraction_bits = 28;
    /* 40 slots of 36: the 1024-sample history wraps several times. */
    for (int frame = 0; frame < 40; ++frame) {
        int32_t sb[36][32];
        for (auto& slot : sb)
            for (int32_t& s : slot)
                s = (int32_t)next() >> 4;
        float out[36 * 32];
        fast.run(sb, 36, fraction_bits, out);
        for (int t = 0; t < 36; ++t) {
            double ref[32];
            slow.slot(sb[t], fraction_bits, ref);
            for (int j = 0; j < 32; ++j)
                ASSERT_NEAR(out[32 * t + j], ref[j], 1e-4) << "frame " << frame << " slot " << t;
        }
    }
}

TEST(MpegSynth, ResetForgetsTheHistory)
{
    std::vector<float> window(512, 0.25f);
    nki_mpeg_synth a(window.data()), b(window.data());
    int32_t loud[36][32], quiet[12][32] = {};
    // With 28 fraction bits, 1 << 27 is 0.5.
    for (auto& slot : loud)
        for (int32_t& s : slot)
            s = 1 << 27;
    float out[36 * 32], fresh[12 * 32];
    a.run(loud, 36, 28, out);
    a.reset();
    a.run(quiet, 12, 28, out);
    b.run(quiet, 12, 28, fresh);
    for (int i = 0; i < 12 * 32; ++i)
        EXPECT_EQ(out[i], fresh[i]);
}

} // namespace
