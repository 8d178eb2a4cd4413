/* Low-pass design measured: stop-band attenuation and pass-band ripple of
 * designed filters, the length rules, and re-phasing that keeps the
 * magnitude response. */
#include "dsp/dsp.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <vector>

namespace
{

/* |H| in dB on a grid of `points` + 1 frequencies from 0 to Nyquist. */
std::vector<double> response_db(const double* h, int n, int points)
{
    int const len = 2 * points;
    std::vector<double> padded(size_t(len), 0.0), power(size_t(points) + 1);
    std::copy(h, h + n, padded.begin());
    nki_power_spectrum(len, padded.data(), power.data());
    for (double& p : power)
        p = 10 * std::log10(std::max(p, 1e-300));
    return power;
}

struct lpf_case {
    double Fp, Fs, att; /* edges as fractions of Nyquist, att in dB */
};

class LowPassDesign : public testing::TestWithParam<lpf_case>
{
};

TEST_P(LowPassDesign, MeetsStopBandAndKaiserRipple)
{
    lpf_case const c = GetParam();
    int n = 0;
    double* h = nki_design_lpf(c.Fp, c.Fs, 1, c.att, &n, -2, -1);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(n % 2, 1) << "one phase gives a symmetric odd length";
    int const points = 1 << 16;
    std::vector<double> const db = response_db(h, n, points);
    double stop_max = -1e9, pass_dev = 0;
    for (int k = 0; k <= points; ++k) {
        double const f = double(k) / points;
        if (f >= c.Fs)
            stop_max = std::max(stop_max, db[size_t(k)]);
        if (f <= c.Fp)
            pass_dev = std::max(pass_dev, std::fabs(db[size_t(k)]));
    }
    /* A windowed sinc has about the same ripple delta in both bands, and
     * Kaiser's design aims at delta = 10^(-att/20).  Its length and beta
     * formulas are empirical fits that land within a tenth of a dB of the
     * request, and the pass-band ripple within a quarter of delta. */
    double const delta = std::pow(10.0, -c.att / 20);
    EXPECT_LE(stop_max, -c.att + 0.1) << "n = " << n;
    EXPECT_LE(pass_dev, 20 * std::log10(1 + 1.25 * delta)) << "n = " << n;
    nki_free(h);
}

INSTANTIATE_TEST_SUITE_P(Requests, LowPassDesign,
                         testing::Values(lpf_case{0.4, 0.5, 40}, lpf_case{0.45, 0.5, 60},
                                         lpf_case{0.2, 0.3, 80}, lpf_case{0.9, 0.95, 100},
                                         lpf_case{0.45, 0.47, 120}, lpf_case{0.1, 0.2, 150},
                                         lpf_case{0.5, 0.52, 175}));

TEST(LowPassDesign, LengthRules)
{
    /* k < 0: the estimate rounded up to 1 modulo -k; k > 0 phases: to
     * phases - 1 modulo phases.  Find edges whose plain estimate is 100. */
    int n = 0;
    nki_design_lpf(0.4, 0.5, -1, 50, &n, 1, -1);
    int const plain = n;
    for (int k : {-4, 4}) {
        int m = 0;
        double* h = nki_design_lpf(0.4, 0.5, -1, 50, &m, k, -1);
        EXPECT_EQ(h, nullptr) << "a negative Nyquist only sizes";
        if (k < 0) {
            EXPECT_EQ(m % 4, 1);
            EXPECT_GE(m, plain);
            EXPECT_LT(m, plain + 4);
        } else {
            EXPECT_EQ(m % 4, 3);
        }
    }
    int given = 77;
    double* h = nki_design_lpf(0.4, 0.5, 1, 50, &given, -4, -1);
    EXPECT_EQ(given, 77) << "a given length is kept";
    nki_free(h);
}

TEST(KaiserParams, BetaAndLengthFormulas)
{
    EXPECT_DOUBLE_EQ(nki_kaiser_beta(50, 0.01), 0.58417 * std::pow(29.04, 0.4) + 0.07886 * 29.04);
    EXPECT_DOUBLE_EQ(nki_kaiser_beta(55, 0.01), 0.1102 * (55 - 8.7));
    EXPECT_EQ(nki_kaiser_beta(20, 0.01), 0);
    /* 60 dB takes the table: row 0 at tr_bw = 0.0005 exactly. */
    double const row0 = ((-6.784957e-10 * 60 + 1.02856e-05) * 60 + 0.1087556) * 60 - 0.8978365;
    EXPECT_DOUBLE_EQ(nki_kaiser_beta(60, 0.0005), row0);
    /* Far outside the table's range the end rows hold. */
    EXPECT_TRUE(std::isfinite(nki_kaiser_beta(100, 1e-30)));
    EXPECT_TRUE(std::isfinite(nki_kaiser_beta(100, 1e30)));

    double beta = -1;
    int taps = 0;
    nki_kaiser_params(50, 0.5, 0.05, &beta, &taps);
    EXPECT_DOUBLE_EQ(beta, nki_kaiser_beta(50, 0.05 * 0.5 / 0.5));
    EXPECT_EQ(taps, int(std::ceil((50 - 7.95) / (2.285 * 2 * M_PI) / 0.05 + 1)));
    beta = 3, taps = 11;
    nki_kaiser_params(100, 0.5, 0.05, &beta, &taps);
    EXPECT_EQ(beta, 3);
    EXPECT_EQ(taps, 11);
}

TEST(MakeLpf, DcNormalisedAndSymmetric)
{
    double* h = nki_make_lpf(101, 0.5, 8, 0.5, 2, nyk_true);
    double sum = 0;
    for (int i = 0; i < 101; ++i) {
        sum += h[i];
        EXPECT_EQ(h[i], h[100 - i]);
    }
    EXPECT_NEAR(sum, 2, 1e-12);
    EXPECT_NEAR(h[50], 0.5 * 2 / sum * 2, 0.1);
    nki_free(h);
}

/* A 100 dB low-pass and its re-phased versions. */
struct phased {
    std::vector<double> h;
    int post;
};

phased rephase(const std::vector<double>& lin, double phase)
{
    int len = int(lin.size()), post = 0;
    auto* h = static_cast<double*>(nki_malloc(lin.size() * sizeof(double)));
    std::copy(lin.begin(), lin.end(), h);
    nki_fir_to_phase(&h, &len, &post, phase);
    phased r{std::vector<double>(h, h + len), post};
    nki_free(h);
    return r;
}

TEST(FirToPhase, KeepsMagnitudeAndOrdersTheResponse)
{
    int n = 0;
    double* taps = nki_design_lpf(0.4, 0.5, 1, 100, &n, 0, -1);
    std::vector<double> const lin(taps, taps + n);
    nki_free(taps);
    int const points = 1 << 14;
    std::vector<double> const ref = response_db(lin.data(), n, points);

    phased const minp = rephase(lin, 0), linp = rephase(lin, 50), maxp = rephase(lin, 100),
                 mid = rephase(lin, 25);
    for (const phased* p : {&minp, &linp, &maxp, &mid}) {
        std::vector<double> const db = response_db(p->h.data(), int(p->h.size()), points);
        double worst = 0, stop = -1e9;
        for (int k = 0; k <= points; ++k) {
            double const f = double(k) / points;
            if (f <= 0.45)
                worst = std::max(worst, std::fabs(db[size_t(k)] - ref[size_t(k)]));
            if (f >= 0.5)
                stop = std::max(stop, db[size_t(k)]);
        }
        EXPECT_LT(worst, 0.01) << "phase of post " << p->post;
        EXPECT_LT(stop, -90);
    }

    /* Linear phase: the same filter and length, delay in the middle. */
    ASSERT_EQ(linp.h.size(), lin.size());
    for (size_t i = 0; i < lin.size(); ++i)
        EXPECT_NEAR(linp.h[i], lin[i], 1e-6) << i;
    EXPECT_EQ(linp.post, n / 2);

    /* Minimum phase: causal from a peak near the start. */
    size_t const len = minp.h.size();
    size_t const peak =
        size_t(std::max_element(minp.h.begin(), minp.h.end(),
                                [](double a, double b) { return std::fabs(a) < std::fabs(b); }) -
               minp.h.begin());
    EXPECT_LT(peak, len / 10);
    EXPECT_GT(minp.post, int(len) * 8 / 10);
    /* Its energy comes first: of all filters with this magnitude response
     * the minimum-phase one has the most energy in every leading stretch,
     * in particular more than the linear-phase one, which has almost none
     * in its first quarter (to within the tail that the truncation to the
     * original length drops). */
    auto energy_before = [](const std::vector<double>& h, size_t k) {
        double e = 0;
        for (size_t i = 0; i < k && i < h.size(); ++i)
            e += h[i] * h[i];
        return e;
    };
    double const total = energy_before(minp.h, len);
    for (size_t k = 1; k < len; ++k)
        ASSERT_GE(energy_before(minp.h, k), energy_before(lin, k) - 1e-5 * total) << k;
    EXPECT_GT(energy_before(minp.h, len / 4), 0.95 * total);
    EXPECT_LT(energy_before(lin, len / 4), 0.001 * total);

    /* Maximum phase: minimum phase reversed in time. */
    ASSERT_EQ(maxp.h.size(), len);
    for (size_t i = 0; i < len; ++i)
        EXPECT_EQ(maxp.h[i], minp.h[len - 1 - i]) << i;
    EXPECT_EQ(maxp.post, int(len) - 1 - minp.post);

    /* Between: a delay between the two. */
    EXPECT_LT(mid.post, minp.post);
    EXPECT_GT(mid.post, linp.post / 2);
}

} // namespace
