/* The smaller DSP helpers: FFT lengths, power spectrum, windows, sample
 * conversion with clips, splines, FIR printing and the FIFO. */
#include "dsp/dsp.h"
#include "dsp/fifo.h"
#include "nyk_i.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <vector>

namespace
{

// With d = log2(taps), the first rule is 2^floor(d + 2.77), but never below the configured
// minimum. For 40000 taps d = 15.29 would give 2^18, yet the expected length stays at 2^17; past
// that the longer filters get one power of two less than the first rule.
TEST(DftLength, FourTimesTheFilterThenTwiceAbove2To17)
{
    struct row {
        int taps, length;
    } const rows[] = {
        {1, 1024},          {100, 1024},      {200, 1024}, /* d = 7.64: floor(10.41) */
        {400, 2048},        {1000, 4096},     {30000, 131072},
        {40000, 131072},    {100000, 262144}, /* lo = 19, hi = 18 */
        {1000000, 2097152},
    };
    for (row r : rows)
        EXPECT_EQ(nki_set_dft_length(r.taps), r.length) << r.taps;
    nyk_globals_t* g = nyk_get_globals();
    size_t const saved = g->log2_dft_min_size;
    // The minimum is a process-wide setting, so it is put back below; the checks in between are
    // EXPECT, which carry on after a failure and so still reach the restore. One tap now gives 2^6
    // = 64, and 64 taps give floor(6 + 2.77) = 8, hence 256.
    g->log2_dft_min_size = 6;
    EXPECT_EQ(nki_set_dft_length(1), 64);
    EXPECT_EQ(nki_set_dft_length(64), 256);
    g->log2_dft_min_size = saved;
}

// The input is a constant 1, a cosine of amplitude 2 at bin 3 and an alternating ±0.5. Unscaled,
// these sum to 1 * 16, 2 * 16 / 2 and 0.5 * 16, so the squares are 256, 256 and 64 and the other
// bins are zero.
TEST(PowerSpectrum, SquaredMagnitudesIncludingDcAndNyquist)
{
    int const n = 16;
    std::vector<double> x(n);
    std::vector<float> xf(n);
    for (int i = 0; i < n; ++i)
        xf[size_t(i)] =
            float(x[size_t(i)] = 1 + 2 * std::cos(2 * M_PI * 3 * i / n) + (i & 1 ? -0.5 : 0.5));
    // n real inputs give n / 2 + 1 powers, DC and Nyquist included, so the output is one longer
    // than half the input.
    std::vector<double> p(n / 2 + 1);
    std::vector<float> pf(n / 2 + 1);
    nki_power_spectrum(n, x.data(), p.data());
    nki_power_spectrum_f(n, xf.data(), pf.data());
    for (int k = 0; k <= n / 2; ++k) {
        double const want = k == 0 ? 256 : k == 3 ? 256 : k == n / 2 ? 64 : 0;
        EXPECT_NEAR(p[size_t(k)], want, 1e-10) << k;
        EXPECT_NEAR(pf[size_t(k)], want, 1e-3) << k;
    }
}

TEST(Windows, ShapesAtEndsAndCentre)
{
    // An odd length puts one sample exactly on the centre, h[4], where each window should be 1.
    int const n = 9;
    // The window functions multiply the array in place, so starting from ones leaves the window
    // itself in h.
    auto window = [&](auto apply) {
        std::vector<double> h(n, 1.0);
        apply(h.data());
        return h;
    };
    struct row {
        const char* name;
        std::vector<double> h;
        double end, centre;
    } const rows[] = {
        {"hann", window([](double* h) { nki_apply_hann(h, n); }), 0, 1},
        {"hamming", window([](double* h) { nki_apply_hamming(h, n); }), 0.53836 - 0.46164, 1},
        {"bartlett", window([](double* h) { nki_apply_bartlett(h, n); }), 0, 1},
        {"blackman", window([](double* h) { nki_apply_blackman(h, n, 0.16); }), 0, 1},
        {"nuttall", window([](double* h) { nki_apply_blackman_nutall(h, n); }),
         0.3635819 - 0.4891775 + 0.1365995 - 0.0106411, 1},
        {"kaiser", window([](double* h) { nki_apply_kaiser(h, n, 8); }), 1 / nki_bessel_I_0(8), 1},
        {"dolph", window([](double* h) { nki_apply_dolph(h, n, 60); }), -1, 1},
    };
    for (const row& r : rows) {
        EXPECT_NEAR(r.h[n / 2], r.centre, 1e-12) << r.name;
        // The negative end value in the dolph row means that no end value is checked; its
        // symmetry, peak and side lobes still are.
        if (r.end >= 0) {
            EXPECT_NEAR(r.h[0], r.end, 1e-12) << r.name;
        }
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(r.h[size_t(i)], r.h[size_t(n - 1 - i)], 1e-12) << r.name << i;
            EXPECT_LE(r.h[size_t(i)], 1 + 1e-12) << r.name << i;
        }
    }
    std::vector<float> hf(n, 1.0f);
    nki_apply_hann_f(hf.data(), n);
    // The period is n - 1 = 8, so index 2 is a quarter of the way: 0.5 - 0.5 * cos(pi / 2) = 0.5.
    EXPECT_FLOAT_EQ(hf[2], float(0.5 - 0.5 * std::cos(2 * M_PI * 2 / 8)));
    /* Dolph-Chebyshev: equiripple side lobes att dB down. */
    int const m = 64;
    // Padding 64 samples to 4096 samples the spectrum 64 times more finely, so the side lobe peaks
    // are not missed between bins. The 2049 powers are 4096 / 2 + 1.
    std::vector<double> d(m, 1.0), padded(4096, 0.0), p(2049);
    nki_apply_dolph(d.data(), m, 80);
    std::copy(d.begin(), d.end(), padded.begin());
    nki_power_spectrum(4096, padded.data(), p.data());
    size_t k = 1;
    // Power falls steadily from DC to the first minimum; the first rise marks the start of the
    // side lobes. The bound on k keeps the walk inside p if no rise comes.
    while (k < p.size() && p[k] < p[k - 1])
        ++k; /* end of the main lobe */
    double side = 0;
    for (; k < p.size(); ++k)
        side = std::max(side, p[k]);
    // These are powers, so the ratio takes 10 * log10 and not 20.
    EXPECT_NEAR(10 * std::log10(side / p[0]), -80, 0.5);
    EXPECT_NEAR(nki_bessel_I_0(0), 1, 0);
    EXPECT_NEAR(nki_bessel_I_0(1), 1.2660658777520082, 1e-15);
}

TEST(SaveSamples, RoundsTiesToEvenAndCountsOnlyOverflows)
{
    /* Enough values that both the block path and the tail are used, with
     * overflows in one block only. */
    struct row {
        double in;
        nyk_sample_t out;
        // Clipping is judged after rounding. 2147483647.5 ties to the even 2147483648 and
        // overflows, while -2147483648.5 ties to -2147483648, which still fits and is not counted.
        bool clip;
    } const rows[] = {
        {2.5, 2, false},
        {3.5, 4, false},
        {-2.5, -2, false},
        {-0.4, 0, false},
        {2147483647.4, 2147483647, false},
        {2147483647.6, 2147483647, true},
        {2147483647.5, 2147483647, true},
        {-2147483648.4, -2147483647 - 1, false},
        {-2147483648.5, -2147483647 - 1, false},
        {-2147483648.6, -2147483647 - 1, true},
        {1e300, 2147483647, true},
        {-HUGE_VAL, -2147483647 - 1, true},
        {NAN, -2147483647 - 1, true},
        {123456.75, 123457, false},
    };
    // Five leading clean values shift every row to another position, so the same edge cases meet
    // different places in a block.
    for (size_t offset : {0u, 5u}) {
        std::vector<double> in(offset, 7.0);
        std::vector<nyk_sample_t> want(offset, 7);
        uint64_t want_clips = 0;
        for (const row& r : rows) {
            in.push_back(r.in);
            want.push_back(r.out);
            want_clips += r.clip;
        }
        for (int i = 0; i < 19; ++i) { /* a clean block and a tail */
            in.push_back(i - 9.5);
            // Each of these is a tie: -9.5 goes to -10 and 8.5 to 8, under the default rounding
            // mode that nearbyint follows.
            want.push_back(nyk_sample_t(std::nearbyint(i - 9.5)));
        }
        std::vector<nyk_sample_t> out(in.size());
        // Starting at 3 shows that clips are added to the caller's count: six rows clip, so 9 is
        // expected.
        uint64_t clips = 3;
        nki_save_samples(out.data(), in.data(), in.size(), &clips);
        EXPECT_EQ(out, want) << "offset " << offset;
        EXPECT_EQ(clips, 3 + want_clips) << "offset " << offset;
    }
    std::vector<nyk_sample_t> s = {NYK_SAMPLE_MIN, -1, 0, NYK_SAMPLE_MAX};
    std::vector<double> d(s.size());
    // Loading does not scale to ±1; each 32-bit value fits a double exactly, so exact equality is
    // right here.
    nki_load_samples(d.data(), s.data(), s.size());
    EXPECT_EQ(d, (std::vector<double>{-2147483648.0, -1, 0, 2147483647.0}));
}

TEST(TruncateClipCount, TruncatesTowardZeroAndSaturatesWhatDoesNotFit)
{
    struct row {
        double in;
        nyk_sample_t out;
        bool clip;
    } const rows[] = {
        {2.9, 2, false},
        {-2.9, -2, false},
        {2147483647.0, 2147483647, false},
        {2147483647.9, 2147483647, true},
        {2147483648.0, 2147483647, true},
        {-2147483648.0, -2147483647 - 1, false},
        {-2147483648.5, -2147483647 - 1, true},
        {HUGE_VAL, 2147483647, true},
        {NAN, -2147483647 - 1, true},
    };
    for (const row& r : rows) {
        uint64_t clips = 0;
        EXPECT_EQ(nki_truncate_clip_count(r.in, clips), r.out) << r.in;
        EXPECT_EQ(clips, r.clip ? 1u : 0u) << r.in;
    }
}

TEST(Spline, NaturalAndClampedEndsInterpolateCubics)
{
    /* A natural spline reproduces a straight line exactly. */
    std::vector<double> x = {0, 1, 2.5, 4, 7}, y(5), y2(5);
    for (size_t i = 0; i < 5; ++i)
        y[i] = 3 * x[i] - 2;
    // HUGE_VAL as an end slope asks for a natural end; a finite value is taken as the slope
    // itself, as in the clamped case below.
    nki_prepare_spline3(x.data(), y.data(), 5, HUGE_VAL, HUGE_VAL, y2.data());
    for (double v : y2)
        EXPECT_NEAR(v, 0, 1e-12);
    for (double t : {0.3, 2.0, 6.9, -1.0, 8.0}) /* also extrapolating */
        EXPECT_NEAR(nki_spline3(x.data(), y.data(), y2.data(), 5, t), 3 * t - 2, 1e-12) << t;
    /* With the true end slopes a cubic is reproduced exactly too. */
    auto f = [](double t) { return t * t * t - 2 * t * t + 0.5; };
    auto df = [](double t) { return 3 * t * t - 4 * t; };
    for (size_t i = 0; i < 5; ++i)
        y[i] = f(x[i]);
    nki_prepare_spline3(x.data(), y.data(), 5, df(0), df(7), y2.data());
    for (double t : {0.1, 1.7, 3.3, 5.5, 6.99})
        EXPECT_NEAR(nki_spline3(x.data(), y.data(), y2.data(), 5, t), f(t), 1e-10) << t;
    /* Natural ends: zero curvature there. */
    nki_prepare_spline3(x.data(), y.data(), 5, HUGE_VAL, HUGE_VAL, y2.data());
    EXPECT_EQ(y2[0], 0);
    EXPECT_EQ(y2[4], 0);
}

/* What nki_plot_fir prints on the stream it is given. */
std::string plot(std::vector<double> h, nyk_plot_t type)
{
    FILE* tmp = tmpfile();
    nki_plot_fir(h.data(), int(h.size()), 48000, type, "the title", -120, 10, tmp);
    std::string text;
    rewind(tmp);
    for (int c; (c = fgetc(tmp)) != EOF;)
        text += char(c);
    fclose(tmp);
    return text;
}

TEST(PlotFir, GnuplotOctaveDataAndOff)
{
    std::vector<double> const h = {0.25, 0.5, 0.25};
    std::string const g = plot(h, nyk_plot_gnuplot);
    // rfind with position 0 can match only at the very start, so a result of 0 is a prefix test.
    EXPECT_EQ(g.rfind("# gnuplot file\nset title 'the title'\n", 0), 0u) << g.substr(0, 80);
    EXPECT_NE(g.find("plot '-' with lines\n0 0\n"), std::string::npos); /* DC gain 1: 0 dB */
    EXPECT_NE(g.find("\n24000 -"), std::string::npos);                  /* a null at Nyquist */
    EXPECT_EQ(g.substr(g.size() - 36), "e\npause -1 'Hit return to continue'\n");
    size_t const lines = size_t(std::count(g.begin(), g.end(), '\n'));
    EXPECT_EQ(lines, 7 + 513 + 2u); /* header, N/2 + 1 points of N = 1024, trailer */

    std::string const o = plot(h, nyk_plot_octave);
    EXPECT_EQ(o.rfind("% GNU Octave file (may also work with MATLAB(R) )\nb=["
                      "  2.5000000000000000e-01\n",
                      0),
              0u)
        << o.substr(0, 120);
    // The frequency axis runs to half the rate, 48000 / 2 = 24000.
    EXPECT_NE(o.find("[h,w]=freqz(b,1,1024);\nplot(24000*w/pi,20*log10(h))\ntitle('the title')"),
              std::string::npos);
    EXPECT_NE(o.find("axis([0 24000 -120 10])\ndisp('Hit return to continue')\npause\n"),
              std::string::npos);

    EXPECT_EQ(plot(h, nyk_plot_data), "# the title\n# FIR filter\n# rate: 48000\n# name: b\n"
                                      "# type: matrix\n# rows: 3\n# columns: 1\n"
                                      "  2.5000000000000000e-01\n  5.0000000000000000e-01\n"
                                      "  2.5000000000000000e-01\n");
    EXPECT_EQ(plot(h, nyk_plot_off), "");
}

// The values are consecutive integers, so next_in - next_out is the count held and any lost,
// repeated or reordered element breaks the comparison.
TEST(Fifo, OrderGrowthCompactionAndShortReads)
{
    fifo_t f{};
    fifo_create(&f, sizeof(double));
    double next_in = 0, next_out = 0;
    size_t max_held = 0;
    /* Writes and reads of uneven sizes: order survives growth and the
     * move to the front, and occupancy follows. */
    for (int round = 0; round < 200; ++round) {
        // The two moduli differ, so the fill level wanders and some reads ask for more than is
        // held. Round 0 writes and reads nothing, and even that read must return non-null.
        size_t const w = size_t(round * 37 % 3000), r = size_t(round * 53 % 2900);
        // Reserving already counts the space as occupied, so all w elements must be filled in
        // before the next read. The pointer is fetched anew each round because the buffer may grow
        // or move.
        auto* p = static_cast<double*>(fifo_reserve(&f, w));
        for (size_t i = 0; i < w; ++i)
            p[i] = next_in++;
        size_t const held = fifo_occupancy(&f);
        max_held = std::max(max_held, held);
        ASSERT_EQ(held, size_t(next_in - next_out));
        std::vector<double> got(r);
        if (r > held) {
            // A read that asks for too much returns null and consumes nothing; it does not hand
            // out a part.
            EXPECT_EQ(fifo_read(&f, r, got.data()), nullptr);
            EXPECT_EQ(fifo_occupancy(&f), held);
            continue;
        }
        ASSERT_NE(fifo_read(&f, r, got.data()), nullptr);
        for (double v : got)
            ASSERT_EQ(v, next_out++);
        ASSERT_LE(f.begin, f.end);
        ASSERT_LE(f.end, f.allocation);
    }
    /* Consumed space at the head is reused rather than grown into: at
     * most the dead head below the move threshold, the most ever held and
     * one more write. */
    EXPECT_LE(f.allocation, fifo_min + (max_held + 3000) * sizeof(double));
    double const one = 42;
    fifo_write(&f, 1, &one);
    // Trimming one element cancels the write just made, so the occupancy returns to what the loop
    // left.
    fifo_trim_by(&f, 1);
    EXPECT_EQ(fifo_occupancy(&f), size_t(next_in - next_out));
    fifo_trim_to(&f, 0);
    EXPECT_EQ(fifo_occupancy(&f), 0u);
    fifo_delete(&f);
    EXPECT_EQ(f.data, nullptr);
}

} // namespace
