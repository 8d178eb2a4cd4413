/* The FFT against a direct DFT in long double, its packing, sign and scale
 * conventions, and the shared cache. */
#include "dsp/dsp.h"
#include "dsp/fft.h"
#include "nyk_i.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace
{

/* Deterministic values in [-1, 1). */
std::vector<double> noise(size_t n, uint32_t seed)
{
    std::vector<double> v(n);
    for (double& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = double(int32_t(seed)) / 2147483648.0;
    }
    return v;
}

/* cos and sin of 2 pi k / n in long double, for every k. */
struct ld_circle {
    explicit ld_circle(size_t n) : c(n), s(n)
    {
        for (size_t k = 0; k < n; ++k) {
            long double const x = 2 * 3.141592653589793238462643383279502884L * k / n;
            c[k] = cosl(x);
            s[k] = sinl(x);
        }
    }
    std::vector<long double> c, s;
};

/* Bins to check: all of them for short transforms, a spread including both
 * ends for long ones, so the reference stays O(n) per bin. */
std::vector<size_t> bins_to_check(size_t count)
{
    std::vector<size_t> k;
    if (count <= 1024) {
        for (size_t i = 0; i < count; ++i)
            k.push_back(i);
        return k;
    }
    for (size_t i = 0; i < 40; ++i)
        k.push_back(i * 7919 % count);
    for (size_t i : {size_t{0}, size_t{1}, count / 2, count - 1})
        k.push_back(i);
    return k;
}

struct rms_error {
    long double err = 0, ref = 0;
    void add(double got, long double want)
    {
        err += (got - want) * (got - want);
        ref += want * want;
    }
    double relative() const { return double(sqrtl(err / ref)); }
};

class FftLength : public testing::TestWithParam<int>
{
};

TEST_P(FftLength, RealTransformMatchesDirectDft)
{
    size_t const n = size_t{1} << GetParam();
    ld_circle const w(n);
    std::vector<double> const x = noise(n, uint32_t(n));
    std::vector<double> a = x;
    nki_safe_rdft(int(n), 1, a.data());

    rms_error fwd;
    for (size_t k : bins_to_check(n / 2 + 1)) {
        long double re = 0, im = 0;
        for (size_t j = 0; j < n; ++j) {
            size_t const jk = j * k % n;
            re += x[j] * w.c[jk];
            im += x[j] * w.s[jk];
        }
        if (k == 0)
            fwd.add(a[0], re);
        else if (k == n / 2)
            fwd.add(a[1], re);
        else {
            fwd.add(a[2 * k], re);
            fwd.add(a[2 * k + 1], im);
        }
    }
    EXPECT_LT(fwd.relative(), 1e-13) << "forward, n = " << n;

    /* The inverse of an arbitrary packed spectrum (here: the noise itself). */
    std::vector<double> b = x;
    nki_safe_rdft(int(n), -1, b.data());
    rms_error inv;
    for (size_t j : bins_to_check(n)) {
        long double v = (x[0] + x[1] * ((j & 1) ? -1 : 1)) / 2.0L;
        for (size_t k = 1; k < n / 2; ++k) {
            size_t const jk = j * k % n;
            v += x[2 * k] * w.c[jk] + x[2 * k + 1] * w.s[jk];
        }
        inv.add(b[j], v);
    }
    EXPECT_LT(inv.relative(), 1e-13) << "inverse, n = " << n;

    /* Forward then inverse multiplies by n/2. */
    nki_safe_rdft(int(n), -1, a.data());
    rms_error round;
    for (size_t j = 0; j < n; ++j)
        round.add(a[j] * 2 / double(n), x[j]);
    EXPECT_LT(round.relative(), 1e-13) << "round trip, n = " << n;
}

TEST_P(FftLength, ComplexTransformMatchesDirectDft)
{
    size_t const n = size_t{1} << GetParam(), m = n / 2;
    if (m < 2)
        GTEST_SKIP();
    ld_circle const w(m);
    std::vector<double> const x = noise(n, uint32_t(n) + 1);
    for (int isgn : {1, -1}) {
        std::vector<double> a = x;
        nki_safe_cdft(int(n), isgn, a.data());
        rms_error e;
        for (size_t k : bins_to_check(m)) {
            long double re = 0, im = 0;
            for (size_t j = 0; j < m; ++j) {
                size_t const jk = j * k % m;
                long double const c = w.c[jk], s = isgn * w.s[jk];
                re += x[2 * j] * c - x[2 * j + 1] * s;
                im += x[2 * j] * s + x[2 * j + 1] * c;
            }
            e.add(a[2 * k], re);
            e.add(a[2 * k + 1], im);
        }
        EXPECT_LT(e.relative(), 1e-13) << "isgn " << isgn << ", n = " << n;
    }
}

INSTANTIATE_TEST_SUITE_P(PowersOfTwo, FftLength, testing::Range(1, 18));

TEST(Fft, ImpulseAtOneGivesPlusSine)
{
    int const n = 16;
    std::vector<double> a(n, 0.0);
    a[1] = 1;
    nki_safe_rdft(n, 1, a.data());
    EXPECT_DOUBLE_EQ(a[0], 1);
    EXPECT_DOUBLE_EQ(a[1], -1); /* R[n/2] = cos(pi) */
    for (int k = 1; k < n / 2; ++k) {
        EXPECT_NEAR(a[2 * k], std::cos(2 * M_PI * k / n), 1e-15) << k;
        EXPECT_NEAR(a[2 * k + 1], std::sin(2 * M_PI * k / n), 1e-15) << k;
    }
}

TEST(Fft, NyquistTermPackedAtIndexOneAndUnpacked)
{
    int const n = 8;
    std::vector<double> a = {1, -1, 1, -1, 1, -1, 1, -1, 7, 7};
    nki_safe_rdft(n, 1, a.data());
    EXPECT_NEAR(a[0], 0, 1e-15);
    EXPECT_NEAR(a[1], 8, 1e-15);
    nki_fft_unpack(a.data(), n);
    EXPECT_NEAR(a[n], 8, 1e-15);
    EXPECT_EQ(a[1], 0);
    EXPECT_EQ(a[n + 1], 0);
    nki_fft_pack(a.data(), n);
    nki_safe_rdft(n, -1, a.data());
    for (int j = 0; j < n; ++j)
        EXPECT_NEAR(a[j], (j & 1 ? -1 : 1) * n / 2, 1e-14) << j;
}

TEST(Fft, ProductOfSpectraIsCircularConvolution)
{
    int const n = 32;
    std::vector<double> x = noise(n, 5), h(n, 0.0), want(n, 0.0);
    h[0] = 0.5, h[3] = -2, h[n - 1] = 1;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j)
            want[(i + j) % n] += x[i] * h[j];
    nki_safe_rdft(n, 1, x.data());
    nki_safe_rdft(n, 1, h.data());
    nki_fft_multiply(n, x.data(), h.data(), x.data());
    nki_safe_rdft(n, -1, x.data());
    for (int i = 0; i < n; ++i)
        EXPECT_NEAR(x[i] * 2 / n, want[i], 1e-13) << i;
}

/* The product bin by bin, bins 0 and n/2 as the two reals packed in the
 * first pair, for an output apart from the inputs and for an output that is
 * either of them, at the shortest length and at lengths past the first
 * vector step. */
TEST(Fft, MultiplyIsTheProductOfEveryBinWhateverTheOutput)
{
    for (int n : {2, 4, 8, 4096}) {
        std::vector<double> const a = noise(size_t(n), 11), b = noise(size_t(n), 12);
        std::vector<double> want(a.size());
        want[0] = a[0] * b[0];
        want[1] = a[1] * b[1];
        for (int k = 2; k < n; k += 2) {
            want[k] = a[k] * b[k] - a[k + 1] * b[k + 1];
            want[k + 1] = a[k] * b[k + 1] + a[k + 1] * b[k];
        }
        for (int alias : {0, 1, 2}) {
            std::vector<double> x = a, y = b, out(size_t(n), 0.0);
            double* o = alias == 0 ? out.data() : alias == 1 ? x.data() : y.data();
            nki_fft_multiply(n, x.data(), y.data(), o);
            for (int k = 0; k < n; ++k)
                EXPECT_NEAR(o[k], want[k], 1e-15)
                    << "n = " << n << ", alias " << alias << ", " << k;
        }
    }
}

/* Lengths that are not powers of two, and filter designs outside their
 * domain, are the caller's mistakes: they stop the program naming the
 * condition rather than computing garbage. */
TEST(FftDeathTest, PreconditionsStopWithTheConditionNamed)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::vector<double> a(16, 0.0);
    EXPECT_DEATH(nki_safe_rdft(12, 1, a.data()), "is_power_of_two");
    EXPECT_DEATH(nki_safe_cdft(1, 1, a.data()), "is_power_of_two");
    EXPECT_DEATH(nki_make_lpf(11, 1.5, 5, 0.5, 1, nyk_false), "Fc >= 0 && Fc <= 1");
    int n = 0;
    EXPECT_DEATH(nki_design_lpf(0.4, NAN, 1, 60, &n, 1, -1), "Fc - tr_bw >= 0");
    n = 0; /* a pass band above the stop band sizes no filter */
    EXPECT_DEATH(nki_design_lpf(0.5, 0.4, 1, 60, &n, 1, -1), "taps >= 1 && taps <= max_taps");
}

TEST(Fft, CacheGrowsOnlyAndShorterTransformsReuseIt)
{
    clear_fft_cache();
    EXPECT_EQ(nki_fft_cache_length(), -1);
    init_fft_cache();
    init_fft_cache(); /* a second init changes nothing */
    EXPECT_EQ(nki_fft_cache_length(), 0);
    std::vector<double> a = noise(4096, 9), b = a;
    nki_safe_rdft(4096, 1, a.data());
    EXPECT_EQ(nki_fft_cache_length(), 4096);
    std::vector<double> c = noise(256, 3), d = c;
    nki_safe_rdft(256, 1, c.data());
    EXPECT_EQ(nki_fft_cache_length(), 4096);
    /* Private tables sized for just the length agree bit for bit. */
    nki::fft_tables own;
    nki_rdft(256, 1, d.data(), &own);
    EXPECT_EQ(c, d);
    nki_rdft(4096, 1, b.data(), &own);
    EXPECT_EQ(a, b);
    clear_fft_cache();
    EXPECT_EQ(nki_fft_cache_length(), -1);
    init_fft_cache();
}

} // namespace
