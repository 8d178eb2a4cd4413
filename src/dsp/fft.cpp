/* The FFT: a Stockham radix-4 transform (ending with one radix-8 pass when
 * the length is an odd power of two) on split real and imaginary arrays, so
 * that every butterfly loop runs over contiguous doubles with a twiddle that
 * is constant along it and the compiler vectorises it.  Where it cannot (the
 * first pass, whose outputs interleave by four; the last, which may write
 * interleaved pairs; the real split and join, which run one half of the
 * bins backwards; the product of spectra), the loops are written four
 * doubles at a time with the compiler's vector type and shuffles.  Stockham
 * needs no bit reversal; it ping-pongs between two scratch buffers instead.
 * The first pass reads the caller's interleaved values and the last writes
 * them, so the data makes no extra trips.  The real transform of n points is
 * a complex one of n/2 points plus one split pass, and the inverse sign is
 * the forward transform with real and imaginary parts exchanged, so only one
 * set of butterflies and twiddles exists.
 *
 * Tried and measured slower or no faster on a current x86-64 core: twiddled
 * radix-8 passes in the middle, the real join fused into the last complex
 * pass, and the first pass's twiddles in one interleaved stream.
 *
 * Twiddles come from one quarter-wave table of the longest length, filled
 * with the library's cos and sin and extended by exact symmetries, so every
 * factor is correctly rounded or nearly so and the error stays at the level
 * of the arithmetic itself.
 */
#include "dsp/fft.h"

#include "dsp/require.h"
#include "dsp/v4d.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace
{

NKI_DSP_INLINE v4d reverse4(const v4d& v) { return __builtin_shufflevector(v, v, 3, 2, 1, 0); }

/* (r, i) split to interleaved pairs: lo = r0 i0 r1 i1, hi = r2 i2 r3 i3. */
NKI_DSP_INLINE void interleave4(const v4d& r, const v4d& i, v4d& lo, v4d& hi)
{
    lo = __builtin_shufflevector(r, i, 0, 4, 1, 5);
    hi = __builtin_shufflevector(r, i, 2, 6, 3, 7);
}

/* The reverse: four interleaved pairs in lo, hi to (r, i). */
NKI_DSP_INLINE void deinterleave4(const v4d& lo, const v4d& hi, v4d& r, v4d& i)
{
    r = __builtin_shufflevector(lo, hi, 0, 2, 4, 6);
    i = __builtin_shufflevector(lo, hi, 1, 3, 5, 7);
}

} // namespace

namespace
{

int log2_of(size_t n)
{
    int l = 0;
    while ((size_t{1} << l) < n)
        ++l;
    return l;
}

bool is_power_of_two(int n) { return n >= 2 && (n & (n - 1)) == 0; }

/* s radix-4 butterflies over contiguous runs: inputs a, b, c, d, outputs
 * y0 .. y3 (every OS-th double, so the last pass can write interleaved
 * complex values), twiddles applied to y1 .. y3 when twiddled.  Every run is
 * its own restrict parameter: that is what lets the compiler vectorise
 * along q. */
template <bool twiddled, int OS>
NKI_DSP_INLINE void
butterflies4(size_t s, const double* __restrict ar, const double* __restrict ai,
             const double* __restrict br, const double* __restrict bi, const double* __restrict cr,
             const double* __restrict ci, const double* __restrict dr, const double* __restrict di,
             double* __restrict y0r, double* __restrict y0i, double* __restrict y1r,
             double* __restrict y1i, double* __restrict y2r, double* __restrict y2i,
             double* __restrict y3r, double* __restrict y3i, double c1, double s1, double c2,
             double s2, double c3, double s3)
{
    for (size_t q = 0; q < s; ++q) {
        double const apcr = ar[q] + cr[q], apci = ai[q] + ci[q];
        double const amcr = ar[q] - cr[q], amci = ai[q] - ci[q];
        double const bpdr = br[q] + dr[q], bpdi = bi[q] + di[q];
        double const bmdr = br[q] - dr[q], bmdi = bi[q] - di[q];
        double const t1r = amcr - bmdi, t1i = amci + bmdr;
        double const t2r = apcr - bpdr, t2i = apci - bpdi;
        double const t3r = amcr + bmdi, t3i = amci - bmdr;
        y0r[OS * q] = apcr + bpdr;
        y0i[OS * q] = apci + bpdi;
        if constexpr (twiddled) {
            y1r[OS * q] = c1 * t1r - s1 * t1i;
            y1i[OS * q] = c1 * t1i + s1 * t1r;
            y2r[OS * q] = c2 * t2r - s2 * t2i;
            y2i[OS * q] = c2 * t2i + s2 * t2r;
            y3r[OS * q] = c3 * t3r - s3 * t3i;
            y3i[OS * q] = c3 * t3i + s3 * t3r;
        } else {
            y1r[OS * q] = t1r;
            y1i[OS * q] = t1i;
            y2r[OS * q] = t2r;
            y2i[OS * q] = t2i;
            y3r[OS * q] = t3r;
            y3i[OS * q] = t3i;
        }
    }
}

/* Four complex values from index j: split runs (IS = 1), or the caller's
 * interleaved pairs (IS = 2), read from whichever of xr, xi comes first in
 * memory so that no load reaches past the last pair. */
template <int IS>
NKI_DSP_INLINE void load_complex(const double* xr, const double* xi, size_t j, v4d& r, v4d& i)
{
    if constexpr (IS == 1) {
        r = load4(xr + j);
        i = load4(xi + j);
    } else if (xr < xi) {
        deinterleave4(load4(xr + 2 * j), load4(xr + 2 * j + 4), r, i);
    } else {
        deinterleave4(load4(xi + 2 * j), load4(xi + 2 * j + 4), i, r);
    }
}

/* Rows a, b, c, d to columns, in place. */
NKI_DSP_INLINE void transpose4(v4d& a, v4d& b, v4d& c, v4d& d)
{
    v4d const t0 = __builtin_shufflevector(a, b, 0, 4, 2, 6);
    v4d const t1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    v4d const t2 = __builtin_shufflevector(c, d, 0, 4, 2, 6);
    v4d const t3 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
    a = __builtin_shufflevector(t0, t2, 0, 1, 4, 5);
    b = __builtin_shufflevector(t1, t3, 0, 1, 4, 5);
    c = __builtin_shufflevector(t0, t2, 2, 3, 6, 7);
    d = __builtin_shufflevector(t1, t3, 2, 3, 6, 7);
}

/* The first pass (s = 1) of a length 4m, m a multiple of 4: it runs along p
 * with the twiddles as arrays, reading every IS-th double (IS = 2 reads
 * interleaved complex values straight from the caller's array); the four
 * outputs of four butterflies are transposed in registers so that they
 * leave as whole runs.  y[4p + r] = W^(rp) sum_t x[p + tm] i^(rt),
 * W = e^(2 pi i / 4m). */
template <int IS>
NKI_DSP_INLINE void first_pass(size_t m, const double* xr, const double* xi, double* __restrict yr,
                               double* __restrict yi, const double* __restrict tw)
{
    for (size_t p = 0; p < m; p += 4) {
        v4d ar, ai, br, bi, cr, ci, dr, di;
        load_complex<IS>(xr, xi, p, ar, ai);
        load_complex<IS>(xr, xi, p + m, br, bi);
        load_complex<IS>(xr, xi, p + 2 * m, cr, ci);
        load_complex<IS>(xr, xi, p + 3 * m, dr, di);
        v4d const apcr = ar + cr, apci = ai + ci, amcr = ar - cr, amci = ai - ci;
        v4d const bpdr = br + dr, bpdi = bi + di, bmdr = br - dr, bmdi = bi - di;
        v4d const t1r = amcr - bmdi, t1i = amci + bmdr;
        v4d const t2r = apcr - bpdr, t2i = apci - bpdi;
        v4d const t3r = amcr + bmdi, t3i = amci - bmdr;
        v4d const w1r = load4(tw + p), w1i = load4(tw + m + p);
        v4d const w2r = load4(tw + 2 * m + p), w2i = load4(tw + 3 * m + p);
        v4d const w3r = load4(tw + 4 * m + p), w3i = load4(tw + 5 * m + p);
        v4d y0r = apcr + bpdr, y1r = w1r * t1r - w1i * t1i, y2r = w2r * t2r - w2i * t2i,
            y3r = w3r * t3r - w3i * t3i;
        v4d y0i = apci + bpdi, y1i = w1r * t1i + w1i * t1r, y2i = w2r * t2i + w2i * t2r,
            y3i = w3r * t3i + w3i * t3r;
        transpose4(y0r, y1r, y2r, y3r);
        transpose4(y0i, y1i, y2i, y3i);
        store4(yr + 4 * p, y0r);
        store4(yr + 4 * p + 4, y1r);
        store4(yr + 4 * p + 8, y2r);
        store4(yr + 4 * p + 12, y3r);
        store4(yi + 4 * p, y0i);
        store4(yi + 4 * p + 4, y1i);
        store4(yi + 4 * p + 8, y2i);
        store4(yi + 4 * p + 12, y3i);
    }
}

/* A later pass (s > 1): y[q + s (4p + r)] = W^(rp) sum_t x[q + s (p + tm)] i^(rt).
 * S fixes s at compile time (0: given at run time), so the short runs of the
 * second pass unroll completely. */
template <size_t S>
NKI_DSP_INLINE void middle_pass(size_t m, size_t s_run, const double* xr, const double* xi,
                                double* yr, double* yi, const double* tw)
{
    size_t const s = S ? S : s_run;
    for (size_t p = 0; p < m; ++p) {
        size_t const i = s * p, o = 4 * s * p, sm = s * m;
        butterflies4<true, 1>(s, xr + i, xi + i, xr + i + sm, xi + i + sm, xr + i + 2 * sm,
                              xi + i + 2 * sm, xr + i + 3 * sm, xi + i + 3 * sm, yr + o, yi + o,
                              yr + o + s, yi + o + s, yr + o + 2 * s, yi + o + 2 * s,
                              yr + o + 3 * s, yi + o + 3 * s, tw[p], tw[m + p], tw[2 * m + p],
                              tw[3 * m + p], tw[4 * m + p], tw[5 * m + p]);
    }
}

/* The last pass of an even power of two: m = 1, no twiddles. */
template <int OS>
NKI_DSP_INLINE void radix4_last(size_t s, const double* xr, const double* xi, double* yr,
                                double* yi)
{
    butterflies4<false, OS>(s, xr, xi, xr + s, xi + s, xr + 2 * s, xi + 2 * s, xr + 3 * s,
                            xi + 3 * s, yr, yi, yr + OS * s, yi + OS * s, yr + 2 * OS * s,
                            yi + 2 * OS * s, yr + 3 * OS * s, yi + 3 * OS * s, 1, 0, 1, 0, 1, 0);
}

/* The whole transform of two points: radix 2, no twiddles. */
template <int OS>
NKI_DSP_INLINE void radix2_last(size_t s, const double* __restrict xr, const double* __restrict xi,
                                double* __restrict yr, double* __restrict yi)
{
    for (size_t q = 0; q < s; ++q) {
        double const ar = xr[q], ai = xi[q], br = xr[q + s], bi = xi[q + s];
        yr[OS * q] = ar + br;
        yi[OS * q] = ai + bi;
        yr[OS * (q + s)] = ar - br;
        yi[OS * (q + s)] = ai - bi;
    }
}

/* The eight-point DFT with the plus sign, in place on (r, i): two
 * four-point DFTs, of the sums and of the differences (these turned by
 * e^(i pi t / 4) first), whose outputs interleave.  T is a double or a v4d
 * of four independent transforms. */
template <class T> NKI_DSP_INLINE void dft4(T& r0, T& i0, T& r1, T& i1, T& r2, T& i2, T& r3, T& i3)
{
    T const s02r = r0 + r2, s02i = i0 + i2, d02r = r0 - r2, d02i = i0 - i2;
    T const s13r = r1 + r3, s13i = i1 + i3, d13r = r1 - r3, d13i = i1 - i3;
    r0 = s02r + s13r, i0 = s02i + s13i;
    r2 = s02r - s13r, i2 = s02i - s13i;
    r1 = d02r - d13i, i1 = d02i + d13r;
    r3 = d02r + d13i, i3 = d02i - d13r;
}

template <class T> NKI_DSP_INLINE void dft8(T (&r)[8], T (&i)[8])
{
    constexpr double h = 0.70710678118654752440084436210484903928;
    T ar[4], ai[4], br[4], bi[4];
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) {
        ar[t] = r[t] + r[t + 4], ai[t] = i[t] + i[t + 4];
        br[t] = r[t] - r[t + 4], bi[t] = i[t] - i[t + 4];
    }
    T const b1r = h * (br[1] - bi[1]), b1i = h * (br[1] + bi[1]);
    T const b2r = -bi[2], b2i = br[2];
    T const b3r = -h * (br[3] + bi[3]), b3i = h * (br[3] - bi[3]);
    br[1] = b1r, bi[1] = b1i, br[2] = b2r, bi[2] = b2i, br[3] = b3r, bi[3] = b3i;
    dft4(ar[0], ai[0], ar[1], ai[1], ar[2], ai[2], ar[3], ai[3]);
    dft4(br[0], bi[0], br[1], bi[1], br[2], bi[2], br[3], bi[3]);
#pragma GCC unroll 4
    for (int t = 0; t < 4; ++t) {
        r[2 * t] = ar[t], i[2 * t] = ai[t];
        r[2 * t + 1] = br[t], i[2 * t + 1] = bi[t];
    }
}

template <class T> NKI_DSP_INLINE T load_as(const double* x)
{
    if constexpr (sizeof(T) == sizeof(double))
        return *x;
    else
        return load4(x);
}

/* Complex values to index j of (yr, yi): split (OS = 1) or as the caller's
 * interleaved pairs (OS = 2), then written whole from whichever of yr, yi
 * comes first in memory. */
template <int OS, class T>
NKI_DSP_INLINE void store_complex(double* yr, double* yi, size_t j, const T& r, const T& i)
{
    if constexpr (sizeof(T) == sizeof(double)) {
        yr[OS * j] = r;
        yi[OS * j] = i;
    } else if constexpr (OS == 1) {
        store4(yr + j, r);
        store4(yi + j, i);
    } else {
        v4d lo, hi;
        if (yr < yi) {
            interleave4(r, i, lo, hi);
            store4(yr + 2 * j, lo);
            store4(yr + 2 * j + 4, hi);
        } else {
            interleave4(i, r, lo, hi);
            store4(yi + 2 * j, lo);
            store4(yi + 2 * j + 4, hi);
        }
    }
}

/* The last pass of an odd power of two: radix 8, m = 1, no twiddles (one
 * pass instead of a twiddled radix-4 and a radix-2 one), s a multiple of
 * the width of T. */
template <class T, int OS>
NKI_DSP_INLINE void radix8_last(size_t s, const double* xr, const double* xi, double* yr,
                                double* yi)
{
    constexpr size_t width = sizeof(T) / sizeof(double);
    for (size_t q = 0; q < s; q += width) {
        T r[8], i[8];
#pragma GCC unroll 8
        for (size_t t = 0; t < 8; ++t) {
            r[t] = load_as<T>(xr + q + t * s);
            i[t] = load_as<T>(xi + q + t * s);
        }
        dft8(r, i);
#pragma GCC unroll 8
        for (size_t t = 0; t < 8; ++t)
            store_complex<OS>(yr, yi, q + t * s, r[t], i[t]);
    }
}

/* The twiddles of every pass length. */
struct twiddle_set {
    const double* w4;
    const size_t* off4;
};

/* The complex transform with the plus sign of m points, read from (xr, xi)
 * at stride IS.  p and q are split scratch pairs of m doubles each; the
 * input may lie in q but not in p.  With OS = 2 the result goes to (zr, zi)
 * interleaved; with OS = 1 it stays split in p or q, and (zr, zi) receive
 * where.  The minus sign is the same call with real and imaginary parts
 * exchanged on both sides. */
template <int IS, int OS>
NKI_DSP_INLINE void complex_plus(size_t m, const double* xr, const double* xi, double* pr,
                                 double* pi, double* qr, double* qi, double*& zr, double*& zi,
                                 const twiddle_set* tw)
{
    if (m < 16) {
        /* One pass at most: gather, then the pass (or a copy). */
        for (size_t j = 0; j < m; ++j) {
            pr[j] = xr[IS * j];
            pi[j] = xi[IS * j];
        }
        double* tr = OS == 2 ? zr : qr;
        double* ti = OS == 2 ? zi : qi;
        if (m == 8)
            radix8_last<double, OS>(1, pr, pi, tr, ti);
        else if (m == 4)
            radix4_last<OS>(1, pr, pi, tr, ti);
        else if (m == 2)
            radix2_last<OS>(1, pr, pi, tr, ti);
        else {
            tr[0] = pr[0];
            ti[0] = pi[0];
        }
        if constexpr (OS == 1) {
            zr = qr;
            zi = qi;
        }
        return;
    }
    first_pass<IS>(m / 4, xr, xi, pr, pi, tw->w4 + tw->off4[size_t(log2_of(m))]);
    size_t len = m / 4, s = 4;
    for (; len >= 16; len /= 4, s *= 4) {
        if (s == 4)
            middle_pass<4>(len / 4, s, pr, pi, qr, qi, tw->w4 + tw->off4[size_t(log2_of(len))]);
        else
            middle_pass<0>(len / 4, s, pr, pi, qr, qi, tw->w4 + tw->off4[size_t(log2_of(len))]);
        std::swap(pr, qr);
        std::swap(pi, qi);
    }
    double* tr = OS == 2 ? zr : qr;
    double* ti = OS == 2 ? zi : qi;
    if (len == 8)
        radix8_last<v4d, OS>(s, pr, pi, tr, ti);
    else
        radix4_last<OS>(s, pr, pi, tr, ti);
    if constexpr (OS == 1) {
        zr = qr;
        zi = qi;
    }
}

/* One cache per thread: its scratch and its growth are the caller's own, so
 * flows of one effect may transform on several threads at once.  The cache
 * is reached through a plain pointer that its owner clears when the thread
 * ends: a program's exit destroys thread objects before its exit handlers
 * run, and one of those (the library's shutdown) clears the cache again. */
thread_local nki::fft_tables* cache_ptr = nullptr;
struct cache_owner {
    ~cache_owner()
    {
        delete cache_ptr;
        cache_ptr = nullptr;
    }
};
thread_local cache_owner owner;
thread_local int cache_state = -1; /* -1 before init, else initialised */

nki::fft_tables& cache()
{
    if (!cache_ptr) {
        (void)&owner;
        cache_ptr = new nki::fft_tables;
    }
    return *cache_ptr;
}

} // namespace

namespace nki
{

void fft_tables::clear()
{
    max_len_ = 0;
    std::vector<double>().swap(stage_tw_);
    std::vector<double>().swap(real_tw_);
    std::vector<double>().swap(work_);
    std::vector<size_t>().swap(stage_off_);
    std::vector<size_t>().swap(real_off_);
}

void fft_tables::reserve(int n)
{
    nki_require(is_power_of_two(n));
    if (n > max_len_)
        build(n);
}

void fft_tables::build(int n)
{
    size_t const big = std::max<size_t>(size_t(n), 8);
    size_t const quarter = big / 4;
    /* cos and sin of 2 pi k / big for k <= big/4; the rest of the circle by
     * exact rotations. */
    std::vector<double> qc(quarter + 1), qs(quarter + 1);
    for (size_t k = 0; k <= quarter; ++k) {
        /* Each half of the quarter from its own end keeps the argument small,
         * so cos near 0 and sin near 1 come out as accurately as the rest. */
        if (2 * k <= quarter) {
            double const x = double(2.0L * 3.14159265358979323846264338327950288L * k / big);
            qc[k] = std::cos(x);
            qs[k] = std::sin(x);
        } else {
            double const x =
                double(2.0L * 3.14159265358979323846264338327950288L * (quarter - k) / big);
            qc[k] = std::sin(x);
            qs[k] = std::cos(x);
        }
    }
    auto w = [&](size_t idx) -> std::pair<double, double> {
        idx %= big;
        size_t const q = idx / quarter, r = idx % quarter;
        double const c = qc[r], s = qs[r];
        switch (q) {
        case 0:
            return {c, s};
        case 1:
            return {-s, c};
        case 2:
            return {-c, -s};
        default:
            return {s, -c};
        }
    };

    int const levels = log2_of(size_t(n));
    stage_off_.assign(size_t(levels) + 1, 0);
    real_off_.assign(size_t(levels) + 1, 0);
    stage_tw_.clear();
    real_tw_.clear();
    /* Complex passes of length 4 .. n/2. */
    for (int l = 2; l < levels; ++l) {
        size_t const len = size_t{1} << l, m = len / 4, step = big / len;
        stage_off_[size_t(l)] = stage_tw_.size();
        stage_tw_.resize(stage_tw_.size() + 6 * m);
        double* t = stage_tw_.data() + stage_off_[size_t(l)];
        for (size_t p = 0; p < m; ++p)
            for (size_t r = 1; r <= 3; ++r) {
                auto [c, s] = w(r * p * step);
                t[(2 * r - 2) * m + p] = c;
                t[(2 * r - 1) * m + p] = s;
            }
    }
    /* Real split passes of length 2 .. n. */
    for (int l = 1; l <= levels; ++l) {
        size_t const len = size_t{1} << l, count = len / 4 + 1, step = big / len;
        real_off_[size_t(l)] = real_tw_.size();
        real_tw_.resize(real_tw_.size() + 2 * count);
        double* t = real_tw_.data() + real_off_[size_t(l)];
        for (size_t k = 0; k < count; ++k) {
            auto [c, s] = w(k * step);
            t[k] = c;
            t[count + k] = s;
        }
    }
    work_.assign(2 * size_t(n) + scratch_pad, 0.0);
    max_len_ = n;
}

namespace
{

/* The three shapes the transforms need, each built for every target. */
NKI_DSP_CLONES void complex_from_interleaved(size_t m, const double* xr, const double* xi,
                                             double* pr, double* pi, double* qr, double* qi,
                                             double** zr, double** zi, const twiddle_set* tw)
{
    complex_plus<2, 1>(m, xr, xi, pr, pi, qr, qi, *zr, *zi, tw);
}

NKI_DSP_CLONES void complex_to_interleaved(size_t m, const double* xr, const double* xi, double* pr,
                                           double* pi, double* qr, double* qi, double* zr,
                                           double* zi, const twiddle_set* tw)
{
    complex_plus<1, 2>(m, xr, xi, pr, pi, qr, qi, zr, zi, tw);
}

NKI_DSP_CLONES void complex_interleaved(size_t m, const double* xr, const double* xi, double* pr,
                                        double* pi, double* qr, double* qi, double* zr, double* zi,
                                        const twiddle_set* tw)
{
    complex_plus<2, 2>(m, xr, xi, pr, pi, qr, qi, zr, zi, tw);
}

/* Forward real transform, last step: Z = E + iO holds the transforms of the
 * even and odd samples (both real sequences); split them and join
 * X[k] = E[k] + W^k O[k], X[m-k] = conj(E[k] - W^k O[k]), W = e^(2 pi i / n).
 * Bins k and m - k come from one step, so the upper bins run backwards: four
 * at a time, reversed in registers, which the vectoriser would not do. */
NKI_DSP_INLINE void join_one(size_t m, size_t k, const double* zr, const double* zi,
                             const double* wc, const double* ws, double* a)
{
    double const zkr = zr[k], zki = zi[k], zmr = zr[m - k], zmi = zi[m - k];
    double const er = 0.5 * (zkr + zmr), ei = 0.5 * (zki - zmi);
    double const orr = 0.5 * (zki + zmi), oi = -0.5 * (zkr - zmr);
    double const wor = wc[k] * orr - ws[k] * oi, woi = wc[k] * oi + ws[k] * orr;
    a[2 * k] = er + wor;
    a[2 * k + 1] = ei + woi;
    a[2 * (m - k)] = er - wor;
    a[2 * (m - k) + 1] = woi - ei;
}

NKI_DSP_CLONES void real_join(size_t m, const double* zr, const double* zi, const double* wc,
                              const double* ws, double* a)
{
    a[0] = zr[0] + zi[0];
    a[1] = zr[0] - zi[0];
    if (m < 2)
        return;
    size_t const half = m / 2;
    size_t k = 1;
    for (; k + 4 <= half; k += 4) {
        size_t const u = m - k - 3; /* the upper bins m-k-3 .. m-k */
        v4d const zkr = load4(zr + k), zki = load4(zi + k);
        v4d const zmr = reverse4(load4(zr + u)), zmi = reverse4(load4(zi + u));
        v4d const c = load4(wc + k), sn = load4(ws + k);
        v4d const er = 0.5 * (zkr + zmr), ei = 0.5 * (zki - zmi);
        v4d const orr = 0.5 * (zki + zmi), oi = 0.5 * (zmr - zkr);
        v4d const wor = c * orr - sn * oi, woi = c * oi + sn * orr;
        v4d lo, hi;
        interleave4(er + wor, ei + woi, lo, hi);
        store4(a + 2 * k, lo);
        store4(a + 2 * k + 4, hi);
        interleave4(reverse4(er - wor), reverse4(woi - ei), lo, hi);
        store4(a + 2 * u, lo);
        store4(a + 2 * u + 4, hi);
    }
    for (; k < half; ++k)
        join_one(m, k, zr, zi, wc, ws, a);
    a[m] = zr[half];
    a[m + 1] = zi[half];
}

/* Inverse real transform, first step: Y = E + iO from the packed spectrum,
 * E[k] = (X[k] + conj X[m-k]) / 2, O[k] = W^-k (X[k] - conj X[m-k]) / 2,
 * with the upper bins read backwards as in the join. */
NKI_DSP_INLINE void split_one(size_t m, size_t k, const double* a, const double* wc,
                              const double* ws, double* yr, double* yi)
{
    double const xkr = a[2 * k], xki = a[2 * k + 1];
    double const xmr = a[2 * (m - k)], xmi = a[2 * (m - k) + 1];
    double const er = 0.5 * (xkr + xmr), ei = 0.5 * (xki - xmi);
    double const dr = 0.5 * (xkr - xmr), di = 0.5 * (xki + xmi);
    double const orr = wc[k] * dr + ws[k] * di, oi = wc[k] * di - ws[k] * dr;
    yr[k] = er - oi;
    yi[k] = ei + orr;
    yr[m - k] = er + oi;
    yi[m - k] = orr - ei;
}

NKI_DSP_CLONES void real_split(size_t m, const double* a, const double* wc, const double* ws,
                               double* yr, double* yi)
{
    yr[0] = 0.5 * (a[0] + a[1]);
    yi[0] = 0.5 * (a[0] - a[1]);
    if (m < 2)
        return;
    size_t const half = m / 2;
    size_t k = 1;
    for (; k + 4 <= half; k += 4) {
        size_t const u = m - k - 3;
        v4d xkr, xki, xmr, xmi;
        deinterleave4(load4(a + 2 * k), load4(a + 2 * k + 4), xkr, xki);
        deinterleave4(load4(a + 2 * u), load4(a + 2 * u + 4), xmr, xmi);
        xmr = reverse4(xmr);
        xmi = reverse4(xmi);
        v4d const c = load4(wc + k), sn = load4(ws + k);
        v4d const er = 0.5 * (xkr + xmr), ei = 0.5 * (xki - xmi);
        v4d const dr = 0.5 * (xkr - xmr), di = 0.5 * (xki + xmi);
        v4d const orr = c * dr + sn * di, oi = c * di - sn * dr;
        store4(yr + k, er - oi);
        store4(yi + k, ei + orr);
        store4(yr + u, reverse4(er + oi));
        store4(yi + u, reverse4(orr - ei));
    }
    for (; k < half; ++k)
        split_one(m, k, a, wc, ws, yr, yi);
    yr[half] = a[m];
    yi[half] = a[m + 1];
}

} // namespace

void fft_tables::scratch(size_t m, double*& pr, double*& pi, double*& qr, double*& qi)
{
    /* The four arrays start at different offsets modulo the page: a pass
     * reads and writes runs a power of two apart, which would otherwise all
     * fall into one set of the cache and evict each other. */
    pr = work_.data();
    pi = pr + m + 16;
    qr = pi + m + 24;
    qi = qr + m + 32;
}

void fft_tables::cdft(int n, int isgn, double* a)
{
    reserve(n);
    twiddle_set const tw{stage_tw_.data(), stage_off_.data()};
    size_t const m = size_t(n) / 2;
    double *pr, *pi, *qr, *qi;
    scratch(m, pr, pi, qr, qi);
    /* In place: the first pass reads a, the last writes it, and nothing in
     * between touches it. */
    if (isgn < 0)
        complex_interleaved(m, a + 1, a, pr, pi, qr, qi, a + 1, a, &tw);
    else
        complex_interleaved(m, a, a + 1, pr, pi, qr, qi, a, a + 1, &tw);
}

void fft_tables::rdft(int n, int isgn, double* a)
{
    reserve(n);
    twiddle_set const tw{stage_tw_.data(), stage_off_.data()};
    size_t const m = size_t(n) / 2;
    const double* wc = real_tw_.data() + real_off_[size_t(log2_of(size_t(n)))];
    const double* ws = wc + size_t(n) / 4 + 1;
    double *pr, *pi, *qr, *qi;
    scratch(m, pr, pi, qr, qi);
    if (isgn >= 0) {
        double *zr = nullptr, *zi = nullptr;
        complex_from_interleaved(m, a, a + 1, pr, pi, qr, qi, &zr, &zi, &tw);
        real_join(m, zr, zi, wc, ws, a);
        return;
    }
    /* Inverse: the minus sign by exchanging real and imaginary parts. */
    real_split(m, a, wc, ws, qr, qi);
    complex_to_interleaved(m, qi, qr, pr, pi, qr, qi, a + 1, a, &tw);
}

} // namespace nki

void nki_rdft(int n, int isgn, double a[], nki::fft_tables* tables) { tables->rdft(n, isgn, a); }

void nki_cdft(int n, int isgn, double a[], nki::fft_tables* tables) { tables->cdft(n, isgn, a); }

void init_fft_cache(void)
{
    if (cache_state < 0)
        cache_state = 0;
}

void clear_fft_cache(void)
{
    if (cache_ptr)
        cache_ptr->clear();
    cache_state = -1;
}

int nki_fft_cache_length(void)
{
    return cache_state < 0 ? -1 : cache_ptr ? cache_ptr->max_length() : 0;
}

void nki_safe_rdft(int len, int type, double d[])
{
    init_fft_cache();
    cache().rdft(len, type, d);
}

void nki_safe_cdft(int len, int type, double d[])
{
    init_fft_cache();
    cache().cdft(len, type, d);
}

namespace
{

/* Two complex products per step on interleaved pairs: with A = (ar, ai) and
 * B = (br, bi), ar B + ai (-bi, br). */
NKI_DSP_CLONES void multiply_pairs(size_t n, const double* a, const double* b, double* out)
{
    for (size_t i = 0; i < n; i += 4) {
        v4d const x = load4(a + i), y = load4(b + i);
        v4d const xr = __builtin_shufflevector(x, x, 0, 0, 2, 2);
        v4d const xi = __builtin_shufflevector(x, x, 1, 1, 3, 3);
        v4d const ys = __builtin_shufflevector(y, y, 1, 0, 3, 2) * v4d{-1, 1, -1, 1};
        store4(out + i, xr * y + xi * ys);
    }
}

} // namespace

void nki_fft_multiply(int n, const double a[], const double b[], double out[])
{
    /* Bins 0 and n/2 are two reals packed as one pair; out may be a or b. */
    double const dc = a[0] * b[0], nyquist = a[1] * b[1];
    if (n >= 4)
        multiply_pairs(size_t(n), a, b, out);
    out[0] = dc;
    out[1] = nyquist;
}
