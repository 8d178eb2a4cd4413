/* The resampler's planner and stage kernels (see dsp/rate.h). */
#define NKI_SUBSYSTEM "rate"
#include "dsp/rate.h"

#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "dsp/dsp.h"
#include "dsp/rate_half_fir.h"
#include "dsp/rate_poly_fir.h"
#include "dsp/require.h"
#include "dsp/v4d.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

using namespace nki_rate;

namespace
{

// Plans a chain of resampling stages for a rate ratio and runs samples through it. rate_init
// splits the ratio into halvings, FFT convolutions and a polyphase filter, gives each stage its
// kernel in fn, and preloads its FIFO with zeros for the filter's delay. rate_input adds to the
// first FIFO, rate_process runs the stages in order, each feeding the next one's FIFO, and
// rate_output reads the FIFO after the last. The filters sit in rate_shared_t, built by the first
// user and reused by later ones. rate_flush comes after the input's end and rate_close frees
// everything.
constexpr double dB2 = 6.020599913279624; /* 20 log10(2) */
constexpr double two32 = 4294967296.0;

inline double to_3dB(double a) { return (1.6e-6 * a - 0.00075) * a + 0.646; }

inline double* head(stage_t* p) { return static_cast<double*>(fifo_read_ptr(&p->fifo)); }

// How many samples the stage can still use: pre_post of those held are the filter's surroundings
// and have to stay. The cast to long comes before the subtraction because an unsigned difference
// would wrap while the FIFO is still filling. With 40 held and pre_post 32 the answer is 8; with
// 20 held it is 0.
inline long num_in_of(const stage_t* p)
{
    return std::max(0L, (long)fifo_occupancy(&p->fifo) - p->pre_post);
}

NKI_DSP_INLINE double sum4(v4d a) { return (a[0] + a[2]) + (a[1] + a[3]); }

/* Sum over taps of p_j(f) x[j]: c holds, per power from the highest down,
 * the n taps' coefficients of their polynomials. */
template <int ORDER> NKI_DSP_INLINE double poly_tap(const double* c, int n, int t, double f)
{
    // Horner's rule from the highest power: for ORDER 2 this is (c[t] f + c[n + t]) f + c[2n + t].
    // For ORDER 0 the loop does not run and the coefficient is c[t] itself.
    double v = c[t];
    for (int k = 1; k <= ORDER; ++k)
        v = v * f + c[k * n + t];
    return v;
}

template <int ORDER> NKI_DSP_INLINE v4d poly_tap4(const double* c, int n, int t, v4d f)
{
    v4d v = load4(c + t);
    for (int k = 1; k <= ORDER; ++k)
        v = v * f + load4(c + k * n + t);
    return v;
}

/* Two vector sums of four taps each keep the multiply-adds independent,
 * so they pipeline without reassociation flags.  Order 0 is the plain
 * inner product (f unused). */
template <int N, int ORDER>
NKI_DSP_INLINE double poly_dot(const double* c, const double* x, int n_run, double f)
{
    int const n = N ? N : n_run;
    v4d const f4 = {f, f, f, f};
    v4d a0{}, a1{};
    int j = 0;
    // A count of 14 is taken as eight taps here, four in the block below and two singly. With N
    // fixed at compile time the compiler knows which of these parts run; N = 0 means the count
    // comes from n_run.
    for (; j + 8 <= n; j += 8) {
        a0 += poly_tap4<ORDER>(c, n, j, f4) * load4(x + j);
        a1 += poly_tap4<ORDER>(c, n, j + 4, f4) * load4(x + j + 4);
    }
    if (j + 4 <= n) {
        a0 += poly_tap4<ORDER>(c, n, j, f4) * load4(x + j);
        j += 4;
    }
    double s = sum4(a0 + a1);
    for (; j < n; ++j)
        s += poly_tap<ORDER>(c, n, j, f) * x[j];
    return s;
}

/* ---- half-band decimators ---- */

/* Output k is centred on input 2k: half the centre sample plus the
 * symmetric pairs of odd-offset samples.  The input is split once into its
 * even and odd samples, so that the tap loop runs over the outputs with
 * unit stride, eight at a time in registers.  Each output's sum is made in
 * the same order whatever the run it belongs to. */
template <int N>
NKI_DSP_CLONES void half_band_run(stage_t* p, const double* in, double* __restrict o, long num_out)
{
    constexpr const double* h = half_firs[N - 8].coefs;
    /* ev[m] = in[2m], od[m] = in[2m + 1], m from -N to num_out + N - 2. */
    long const pairs = num_out + 2 * N - 1, room = pairs + 8; /* a last block's lanes */
    // Two arrays of room doubles lie end to end, each shifted by N so that index -N is its first
    // element. The eight spare elements let the last block load past the real samples; the lanes
    // they feed are thrown away. Old contents need no copying when the buffer grows, since each
    // call refills it.
    size_t const need = 2 * size_t(room);
    if (p->work_len < need) {
        nki_free(p->work);
        p->work = static_cast<double*>(nki_calloc(need, sizeof(double)));
        p->work_len = need;
    }
    double* __restrict ev = p->work + N;
    double* __restrict od = p->work + room + N;
    {
        // The earliest sample needed is in[-2N], so the caller must have 2N samples in front of
        // in; the stage's pre provides them.
        const double* src = in - 2 * N;
        double* e = ev - N;
        double* d = od - N;
        long m = 0;
        for (; m + 4 <= pairs; m += 4) {
            v4d const x = load4(src + 2 * m), y = load4(src + 2 * m + 4);
            v4d const xe = __builtin_shufflevector(x, y, 0, 2, 4, 6);
            v4d const xo = __builtin_shufflevector(x, y, 1, 3, 5, 7);
            store4(e + m, xe);
            store4(d + m, xo);
        }
        for (; m < pairs; ++m)
            e[m] = src[2 * m], d[m] = src[2 * m + 1];
    }
    v4d const half = {0.5, 0.5, 0.5, 0.5};
    /* Whole blocks of eight, the last one partly stored, so that every
     * output is made by the same instructions wherever it falls. */
    for (long k = 0; k < num_out; k += 8) {
        // h[j] weighs the samples 2j + 1 away on both sides: for output k, od[k - 1] is in[2k - 1]
        // and od[k] is in[2k + 1], the pair for j = 0. Even offsets other than the centre have no
        // taps in a half-band filter.
        v4d acc0 = half * load4(ev + k), acc1 = half * load4(ev + k + 4);
        for (int j = 0; j < N; ++j) {
            v4d const c = {h[j], h[j], h[j], h[j]};
            acc0 += c * (load4(od + k - j - 1) + load4(od + k + j));
            acc1 += c * (load4(od + k - j + 3) + load4(od + k + j + 4));
        }
        if (k + 8 <= num_out) {
            store4(o + k, acc0);
            store4(o + k + 4, acc1);
        } else {
            // Just num_out doubles were reserved at o, so a partial block goes through r to avoid
            // writing beyond them.
            double r[8];
            store4(r, acc0);
            store4(r + 4, acc1);
            for (long l = 0; l < num_out - k; ++l)
                o[k + l] = r[l];
        }
    }
}

template <int N> NKI_DSP_CLONES void half_band(stage_t* p, fifo_t* out)
{
    long const num_in = num_in_of(p);
    if (num_in <= 0)
        return;
    long const num_out = (num_in + 1) / 2;
    half_band_run<N>(p, head(p) + p->pre, static_cast<double*>(fifo_reserve(out, size_t(num_out))),
                     num_out);
    // Consumes two samples per output, rounding an odd count up: 5 usable samples give 3 outputs
    // and 6 consumed. The extra one comes from the samples kept after the centre, so it is always
    // held, and the next call's centre again falls on an even offset.
    fifo_read(&p->fifo, size_t((num_in + 1) & ~1L), nullptr);
}

/* ---- half-band decimator of a one-bit stream ---- */

constexpr double one_bit_full = 2147483647.0;
constexpr uint64_t one_bit_pattern = std::bit_cast<uint64_t>(one_bit_full);
/* The 2N odd-offset taps in two groups (three from 22 taps on, so that no
 * table outgrows the first-level cache) of equal width. */
constexpr int one_bit_groups(int N) { return 2 * N <= 20 ? 2 : 3; }
// Rounded up, so the last group can have spare bits: 20 taps make two groups of 10, while 22 make
// three of 8, the last with 6 real taps.
constexpr int one_bit_width(int N) { return (2 * N + one_bit_groups(N) - 1) / one_bit_groups(N); }

/* Table g holds, for each pattern of signs (bit b set: positive), the sum
 * of taps gW .. gW + W - 1 of the 2N odd-offset taps (oldest first) times
 * those signs at full scale. */
double* one_bit_tables(int N)
{
    const double* h = half_firs[N - 8].coefs;
    int const taps = 2 * N, groups = one_bit_groups(N), width = one_bit_width(N);
    size_t const size = size_t(1) << width;
    auto* lut = static_cast<double*>(nki_malloc(size_t(groups) * size * sizeof(double)));
    for (int g = 0; g < groups; ++g)
        for (size_t pattern = 0; pattern < size; ++pattern) {
            double sum = 0;
            for (int b = 0; b < width && width * g + b < taps; ++b) {
                int const i = width * g + b;
                // Unfolds the symmetric half: i = 0 is h[N - 1], i = N - 1 and i = N are both
                // h[0], and i = 2N - 1 is h[N - 1] again. Bits beyond the last tap are left out of
                // the sum, so the kernel may pass whatever it finds there.
                double const c = i < N ? h[N - 1 - i] : h[i - N];
                sum += (pattern >> b & 1) ? c * one_bit_full : -c * one_bit_full;
            }
            lut[size * size_t(g) + pattern] = sum;
        }
    return lut;
}

/* Sign bits (set: positive) of 64 samples. */
uint64_t signs64_plain(const double* x)
{
    // The sign bit of a double is set for negative values, so v gathers the negatives and the
    // final complement turns them into the positives.
    uint64_t v = 0;
    for (int t = 0; t < 64; ++t) {
        uint64_t b;
        std::memcpy(&b, x + t, sizeof b);
        v |= (b >> 63) << t;
    }
    return ~v;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Each movemask yields the sign bits of four doubles, and sixteen of them fill the word. The loads
// accept unaligned data. The code uses AVX2 instructions whatever the build's target, so callers
// must look at have_avx2 first.
__attribute__((target("avx2"))) uint64_t signs64_avx2(const double* x)
{
    uint64_t v = 0;
    for (int q = 0; q < 16; ++q)
        v |= uint64_t(unsigned(_mm256_movemask_pd(_mm256_loadu_pd(x + 4 * q)))) << (4 * q);
    return ~v;
}
bool const have_avx2 = [] {
    __builtin_cpu_init(); /* this may run before the library's own start-up */
    return __builtin_cpu_supports("avx2") != 0;
}();
// Initialised after have_avx2 because it is defined after it in the same file; swapping the two
// would test the flag before it is set.
uint64_t (*const signs64)(const double*) = have_avx2 ? signs64_avx2 : signs64_plain;
#else
bool const have_avx2 = false;
uint64_t (*const signs64)(const double*) = signs64_plain;
#endif

/* The odd-numbered bits of x, packed. */
constexpr uint32_t odd_bits(uint64_t x)
{
    // The odd bits move down to even places, then each step closes gaps twice as wide. With bits 1
    // and 3 set, x is 0b1010, the shift gives 0b0101, and the next line packs that to 0b0011.
    x = (x >> 1) & 0x5555555555555555u;
    x = (x | (x >> 1)) & 0x3333333333333333u;
    x = (x | (x >> 2)) & 0x0f0f0f0f0f0f0f0fu;
    x = (x | (x >> 4)) & 0x00ff00ff00ff00ffu;
    x = (x | (x >> 8)) & 0x0000ffff0000ffffu;
    x = (x | (x >> 16)) & 0x00000000ffffffffu;
    return uint32_t(x);
}

/* Outputs before N see the start's zeros, and outputs whose window
 * reaches a sample other than +-full scale need the plain kernel; the rest
 * take two or three table look-ups each in place of 2N multiply-adds. */
template <int N> NKI_DSP_CLONES void one_bit_half_band(stage_t* p, fifo_t* out)
{
    long const num_in = num_in_of(p);
    if (num_in <= 0)
        return;
    long const num_out = (num_in + 1) / 2;
    const double* const base = head(p);
    const double* const in = base + p->pre;
    uint64_t const k0 = p->outputs_done, base_at = 2 * k0;
    uint64_t const end_at = base_at + fifo_occupancy(&p->fifo);

    /* Where the first sample of another value is (the start's zeros are
     * the stage's own and do not count). */
    if (p->other_at == UINT64_MAX) {
        uint64_t i = std::max(p->checked_to, uint64_t(2 * N));
        for (; i < end_at; i += 64) {
            uint64_t const e = std::min(end_at, i + 64);
            /* On the bit patterns, so that it vectorises: anything but the
             * sign differing from full scale's. */
            uint64_t other = 0;
            for (uint64_t t = i; t < e; ++t) {
                uint64_t x;
                std::memcpy(&x, base + (t - base_at), sizeof x);
                other |= (x & ~(uint64_t(1) << 63)) ^ one_bit_pattern;
            }
            if (other) {
                for (uint64_t t = i; t < e; ++t)
                    if (std::fabs(base[t - base_at]) != one_bit_full) {
                        p->other_at = t;
                        break;
                    }
                break;
            }
        }
        p->checked_to = end_at;
    }

    /* Output k reads stage-input positions 2k + 1 .. 2k + 4N - 1. */
    uint64_t const B = p->other_at;
    uint64_t const lut_end = B == UINT64_MAX ? UINT64_MAX : B >= 4 * N ? (B - 4 * N) / 2 + 1 : 0;
    uint64_t const k1 = k0 + uint64_t(num_out);
    uint64_t const a = std::clamp(uint64_t(N), k0, k1), b = std::clamp(lut_end, a, k1);
    auto* o = static_cast<double*>(fifo_reserve(out, size_t(num_out)));
    if (a > k0)
        half_band_run<N>(p, in, o, long(a - k0));
    if (b > a) {
        long const first = long(a - k0), count = long(b - a);
        /* Signs of odd[m] = in[2m + 1] for m = first - N .. first + count + N - 2,
         * bit t for m = first - N + t. */
        size_t const nbits = size_t(count + 2 * N - 1), bytes = (nbits + 7) / 8 + 8;
        if (p->bits_len < bytes) {
            nki_free(p->bits);
            p->bits = static_cast<unsigned char*>(nki_malloc(bytes));
            p->bits_len = bytes;
        }
        unsigned char* __restrict bits = p->bits;
        /* Whole words of 32 odd samples from the signs of 64 samples; the
         * rest one by one. */
        const double* pairs = in + 2 * (first - N);
        size_t t = 0;
        for (; t + 32 <= nbits; t += 32) {
            uint32_t const w = odd_bits(signs64(pairs + 2 * t));
            std::memcpy(bits + t / 8, &w, sizeof w);
        }
        for (; t < nbits; t += 8) {
            unsigned v = 0;
            for (size_t j = 0; j < 8 && t + j < nbits; ++j)
                v |= unsigned(pairs[2 * (t + j) + 1] > 0) << j;
            bits[t / 8] = (unsigned char)v;
        }
        std::memset(bits + (nbits + 7) / 8, 0, 8);
        const double* centre = in + 2 * first;
        double* __restrict ob = o + first;
        constexpr int G = one_bit_groups(N), W = one_bit_width(N);
        constexpr uint64_t mask = (uint64_t(1) << W) - 1;
        const double* __restrict lut = p->lut;
        auto output = [&](uint64_t wb, long k, long l) {
            uint64_t const w = wb >> l;
            double s = 0.5 * centre[2 * (k + l)];
            for (int g = 0; g < G; ++g)
                s += lut[(size_t(g) << W) + ((w >> (W * g)) & mask)];
            ob[k + l] = s;
        };
        /* One word serves eight outputs: a window is 2N bits, at most 26.
         * Whole groups of eight unroll without a test per output. */
        long kb = 0;
        for (; kb + 8 <= count; kb += 8) {
            uint64_t wb;
            std::memcpy(&wb, bits + (kb >> 3), sizeof wb);
            for (long l = 0; l < 8; ++l)
                output(wb, kb, l);
        }
        if (kb < count) {
            uint64_t wb;
            std::memcpy(&wb, bits + (kb >> 3), sizeof wb);
            for (long l = 0; l < count - kb; ++l)
                output(wb, kb, l);
        }
    }
    if (k1 > b)
        half_band_run<N>(p, in + 2 * (b - k0), o + (b - k0), long(k1 - b));
    p->outputs_done = k1;
    fifo_read(&p->fifo, size_t((num_in + 1) & ~1L), nullptr);
}

// Indexed by N - 8, as is half_band_fns; a new tap count needs an entry in both and in half_firs.
stage_fn_t const one_bit_fns[] = {one_bit_half_band<8>,  one_bit_half_band<9>,
                                  one_bit_half_band<10>, one_bit_half_band<11>,
                                  one_bit_half_band<12>, one_bit_half_band<13>};

stage_fn_t const half_band_fns[] = {half_band<8>,  half_band<9>,  half_band<10>,
                                    half_band<11>, half_band<12>, half_band<13>};

/* ---- FFT convolution stage ---- */

bool is_pow2(int x) { return x > 0 && !(x & (x - 1)); }

NKI_DSP_CLONES void dft_stage(stage_t* p, fifo_t* out)
{
    const dft_filter_t* f = &p->shared->dft_filter[p->dft_filter_num];
    int const N = f->dft_length, overlap = f->num_taps - 1, L = p->L;
    long num_in = (long)fifo_occupancy(&p->fifo);
    while (p->remL + (long)L * num_in >= N) {
        const double* in = head(p);
        int const adv = N - overlap - p->remL + L - 1, q = adv / L, r = adv % L;
        double* o = static_cast<double*>(fifo_reserve(out, size_t(N)));
        bool filtered = false; /* o holds the filtered block in time already */
        if (L == 1) {
            std::memcpy(o, in, size_t(N) * sizeof(double));
            nki_safe_rdft(N, 1, o);
        } else if (p->freq_up) {
            /* The zero-stuffed block's spectrum is the short block's,
             * repeated L times: transformed where the long one goes, one
             * period unpacked into plain complex bins, then copied. */
            int const portion = N / L, half = portion / 2;
            std::memcpy(o, in, size_t(portion) * sizeof(double));
            nki_safe_rdft(portion, 1, o);
            double const r0 = o[0], r_half = o[1];
            if (L == 2 && p->step_int > 0) {
                /* The even and odd outputs are the short block filtered by
                 * the filter's two phases: one complex transform of the
                 * short length makes both, the pair's real and imaginary
                 * parts being the outputs in order.  The spectrum times
                 * the phases' filter, the upper bins (conjugates of the
                 * lower ones) first, so that nothing is overwritten before
                 * it is read. */
                const double* fr = p->shared->doubling[p->dft_filter_num];
                const double* fi = fr + N;
                v4d const conj = {1, -1, 1, -1};
                auto times_f = [&](int i, v4d x) {
                    v4d const z = x * load4(fr + i) +
                                  __builtin_shufflevector(x, x, 1, 0, 3, 2) * load4(fi + i);
                    store4(o + i, z);
                };
                int k = half + 1;
                for (; k + 2 <= portion; k += 2) {
                    v4d const m = load4(o + 2 * (portion - k - 1));
                    times_f(2 * k, __builtin_shufflevector(m, m, 2, 3, 0, 1) * conj);
                }
                for (; k < portion; ++k) {
                    double const xr = o[2 * (portion - k)], xi = -o[2 * (portion - k) + 1];
                    o[2 * k] = xr * fr[2 * k] - xi * fr[N + 2 * k + 1];
                    o[2 * k + 1] = xi * fr[2 * k] + xr * fr[N + 2 * k + 1];
                }
                o[1] = 0;
                for (int i = 0; i < portion; i += 4)
                    times_f(i, load4(o + i));
                /* The short block's Nyquist bin, real. */
                o[portion] = r_half * fr[portion], o[portion + 1] = r_half * fr[N + portion + 1];
                nki_safe_cdft(N, -1, o);
                filtered = true;
            } else {
                for (int k = half + 1; k < portion; ++k)
                    o[2 * k] = o[2 * (portion - k)], o[2 * k + 1] = -o[2 * (portion - k) + 1];
                o[portion] = r_half, o[portion + 1] = 0;
                o[1] = 0;
                for (int rep = 1; rep < L / 2; ++rep)
                    std::memcpy(o + size_t(2 * portion) * size_t(rep), o,
                                size_t(2 * portion) * sizeof(double));
                /* The long block's Nyquist bin is a multiple of the period:
                 * bin 0 again, packed beside bin 0. */
                o[1] = r0;
            }
        } else {
            std::fill(o, o + N, 0.0);
            for (long j = 0, i = p->remL; i < N; ++j, i += L)
                o[i] = in[j];
            p->remL = L - 1 - r;
            nki_safe_rdft(N, 1, o);
        }
        fifo_read(&p->fifo, size_t(q), nullptr);
        num_in -= q;

        if (p->step_int > 0) {
            /* Doubled through the two phases or not, the block is the
             * up-sampled signal filtered; a down-sampling factor (2:3
             * and the like) still has to take every M-th of it. */
            if (!filtered) {
                nki_fft_multiply(N, o, f->coefs, o);
                nki_safe_rdft(N, -1, o);
            }
            if (p->step_int == 1)
                fifo_trim_by(out, size_t(overlap));
            else {
                int const M = p->step_int, valid = N - overlap;
                int j = 0, i = p->remM;
                for (; i < valid; i += M)
                    o[j++] = o[i];
                p->remM = i - valid;
                fifo_trim_by(out, size_t(N - j));
            }
        } else {
            int const m = -p->step_int, Nm = N >> m;
            const double* c = f->coefs;
            o[0] *= c[0];
            for (int i = 2; i < Nm; i += 2) {
                double const re = o[i] * c[i] - o[i + 1] * c[i + 1];
                double const im = o[i] * c[i + 1] + o[i + 1] * c[i];
                o[i] = re, o[i + 1] = im;
            }
            o[1] = c[Nm] * o[Nm] - c[Nm + 1] * o[Nm + 1];
            nki_safe_rdft(Nm, -1, o);
            fifo_trim_by(out, size_t((((1L << m) - 1) * N + overlap) >> m));
        }
    }
}

/* ---- polyphase kernels ---- */

template <int N> NKI_DSP_CLONES void poly_rational(stage_t* p, fifo_t* out)
{
    long const num_in = num_in_of(p);
    int const n = N ? N : p->n;
    int64_t const L = p->L, M = int64_t(p->step >> 32), end = num_in * L;
    int64_t pos = int64_t(p->at >> 32);
    // Positions are counted in 1/L of an input sample, and this is the rounded-up number of steps
    // of M that start before end. With L = 3, M = 4, 10 inputs and pos 0 it is 8, the last at 28.
    // The position then reaches 32, so q = 10 inputs are consumed and phase r = 2 is kept.
    size_t const count = pos < end ? size_t((end - pos + M - 1) / M) : 0;
    const double* in = head(p) + p->pre;
    const double* coefs = p->shared->poly_fir_coefs;
    double* o = static_cast<double*>(fifo_reserve(out, count));
    /* The phase and the input index move on by whole steps: no division
     * per output. */
    int64_t q = pos / L, r = pos % L;
    int64_t const dq = M / L, dr = M % L;
    for (size_t i = 0; i < count; ++i) {
        o[i] = poly_dot<N, 0>(coefs + r * n, in + q, n, 0);
        q += dq, r += dr;
        if (r >= L)
            r -= L, ++q;
    }
    fifo_read(&p->fifo, size_t(q), nullptr);
    p->at = uint64_t(r) << 32;
}

template <int N, int ORDER> NKI_DSP_CLONES void poly_interp(stage_t* p, fifo_t* out)
{
    long const num_in = num_in_of(p);
    int const n = N ? N : p->n, pb = p->phase_bits;
    const double* in = head(p) + p->pre;
    const double* coefs = p->shared->poly_fir_coefs;
    size_t const stride = size_t(ORDER + 1) * size_t(n);
    if (p->use_hi_prec_clock) {
        long double at = p->at_hp;
        long double const step = p->step_hp, scale = std::ldexp(1.0L, pb);
        size_t count = 0;
        if (at < num_in)
            count = size_t(std::ceil((num_in - at) / step));
        // Rounding in the division can give one output too many; the last one must start before
        // num_in, or its window would run past the held samples.
        while (count && at + (long double)(count - 1) * step >= num_in)
            --count;
        double* o = static_cast<double*>(fifo_reserve(out, count));
        for (size_t i = 0; i < count; ++i, at += step) {
            long const index = (long)at;
            long double const y = scale * (at - index);
            // The fraction scaled by the number of phases splits into the phase and the remainder
            // for the polynomial: at = 5.3 with pb = 2 gives index 5, y = 1.2, phase 1 and 0.2.
            long const phase = (long)y;
            o[i] = poly_dot<N, ORDER>(coefs + stride * size_t(phase), in + index, n,
                                      double(y - phase));
        }
        long const used = (long)at;
        fifo_read(&p->fifo, size_t(used), nullptr);
        p->at_hp = at - used;
        return;
    }
    uint64_t at = p->at;
    uint64_t const step = p->step, end = uint64_t(num_in) << 32;
    size_t const count = at < end ? size_t((end - at + step - 1) / step) : 0;
    double* o = static_cast<double*>(fifo_reserve(out, count));
    for (size_t i = 0; i < count; ++i, at += step) {
        uint32_t const frac = uint32_t(at);
        // The clock has 32 integer and 32 fraction bits. The top pb bits of the fraction choose
        // the phase, and the shift on the next line leaves the rest as x in [0, 1): a fraction of
        // 0.8125 with pb = 2 gives phase 3 and x = 0.25. pb = 0 is treated apart because shifting
        // a 32-bit value by 32 is undefined.
        uint32_t const phase = pb ? frac >> (32 - pb) : 0;
        double const x = double(uint32_t(uint64_t(frac) << pb)) * (1.0 / two32);
        o[i] = poly_dot<N, ORDER>(coefs + stride * phase, in + (at >> 32), n, x);
    }
    fifo_read(&p->fifo, size_t(at >> 32), nullptr);
    p->at = at & 0xffffffffu;
}

/* Kernels with the tap count fixed at compile time, for the counts the
 * designs give (the loops unroll whole). */
constexpr int fixed_taps_min = 8, fixed_taps_max = 32;

template <int ORDER, int... I> constexpr auto kernel_table(std::integer_sequence<int, I...>)
{
    if constexpr (ORDER == 0)
        return std::array<stage_fn_t, sizeof...(I)>{poly_rational<fixed_taps_min + I>...};
    else
        return std::array<stage_fn_t, sizeof...(I)>{poly_interp<fixed_taps_min + I, ORDER>...};
}

template <int ORDER>
constexpr auto fixed_fns =
    kernel_table<ORDER>(std::make_integer_sequence<int, fixed_taps_max - fixed_taps_min + 1>{});

stage_fn_t poly_kernel(poly_kernel_t k, int n)
{
    // The order is not consulted for this count, and n must be 42 as well, since the fixed kernel
    // ignores p->n.
    if (k.taps == 42)
        return poly_rational<42>;
    if (n >= fixed_taps_min && n <= fixed_taps_max) {
        size_t const i = size_t(n - fixed_taps_min);
        switch (k.order) {
        case 0:
            return fixed_fns<0>[i];
        case 1:
            return fixed_fns<1>[i];
        case 2:
            return fixed_fns<2>[i];
        default:
            return fixed_fns<3>[i];
        }
    }
    // Other counts take the N = 0 kernels, which read the count from p->n. The order has to match
    // the one given to prepare_coefs, as the kernels step through the table by order + 1 runs per
    // phase.
    switch (k.order) {
    case 0:
        return poly_rational<0>;
    case 1:
        return poly_interp<0, 1>;
    case 2:
        return poly_interp<0, 2>;
    default:
        return poly_interp<0, 3>;
    }
}

/* ---- cubic interpolator (quick quality) ---- */

NKI_DSP_CLONES void cubic(stage_t* p, fifo_t* out)
{
    long const num_in = num_in_of(p);
    uint64_t at = p->at;
    uint64_t const step = p->step, end = uint64_t(num_in) << 32;
    size_t const count = at < end ? size_t((end - at + step - 1) / step) : 0;
    const double* in = head(p) + p->pre;
    double* o = static_cast<double*>(fifo_reserve(out, count));
    for (size_t i = 0; i < count; ++i, at += step) {
        const double* s = in + (at >> 32);
        double const x = double(uint32_t(at)) * (1.0 / two32);
        // The cubic passes through s[-1], s[0], s[1] and s[2], so x = 0 gives s[0] and x = 1 gives
        // s[1]. On a ramp such as 0, 1, 2, 3 both a and b vanish and c is 1, leaving a straight
        // line.
        double const b = 0.5 * (s[1] + s[-1]) - s[0];
        double const a = (1.0 / 6) * (s[2] - s[1] + s[-1] - s[0] - 4 * b);
        double const c = s[1] - s[0] - a - b;
        o[i] = ((a * x + b) * x + c) * x + s[0];
    }
    fifo_read(&p->fifo, size_t(at >> 32), nullptr);
    p->at = at & 0xffffffffu;
}

/* Taps of a designed polyphase filter rearranged per phase (taps reversed
 * for convolution) with the polynomial of each tap's interpolation between
 * neighbouring phases: per phase, a run of the n taps' coefficients for
 * each power, the highest first, so that the kernels load taps four at a
 * time. */
double* prepare_coefs(const double* c, int num_coefs, int phases, int order)
{
    long const length = long(num_coefs) * phases;
    // The design has length - 1 taps, stored from c[0], and index 0 stands for a zero in front of
    // them. Zeros beyond both ends let the neighbours m - 1 to m + 2 be read without special
    // cases.
    auto h = [&](long m) { return m <= 0 || m >= length ? 0.0 : c[m - 1]; };
    auto* result =
        static_cast<double*>(nki_malloc(size_t(length) * size_t(order + 1) * sizeof(double)));
    for (int i = 0; i < num_coefs; ++i)
        for (int j = 0; j < phases; ++j) {
            long const m = long(i) * phases + j;
            double const f0 = h(m), f1 = h(m + 1), f2 = h(m + 2), fm1 = h(m - 1);
            size_t const n = size_t(num_coefs);
            double* d = result + size_t(order + 1) * n * size_t(j) + (n - 1 - size_t(i));
            auto put = [&](int power, double v) { d[size_t(power) * n] = v; };
            // The polynomials run from this phase at x = 0 to the next at x = 1. Order 2 also
            // meets f2 at x = 2: values 1, 2, 4 give c2 = 0.5 and a linear term of 0.5. Order 3
            // meets fm1 at x = -1 as well.
            switch (order) {
            case 0:
                put(0, f0);
                break;
            case 1:
                put(0, f1 - f0), put(1, f0);
                break;
            case 2: {
                double const c2 = (f2 + f0) / 2 - f1;
                put(0, c2), put(1, f1 - c2 - f0), put(2, f0);
                break;
            }
            default: {
                double const c2 = (f1 + fm1) / 2 - f0;
                double const dd = (f2 - f1 + fm1 - f0 - 4 * c2) / 6;
                put(0, dd), put(1, c2), put(2, f1 - f0 - dd - c2), put(3, f0);
                break;
            }
            }
        }
    return result;
}

uint64_t to_fixed(double x) { return uint64_t(std::llround(x * two32)); }

/* For doubling by the FFT stage: from the packed spectrum H of the N-tap
 * filter, F[k] = (G0[k] + i G1[k]) / 2 over the short block's N/2 bins,
 * G0 = H[k] + H[k + N/2] (the even outputs' phase) and
 * G1 = (H[k] - H[k + N/2]) e^(-2 pi i k / N) (the odd ones'), so that the
 * inverse complex transform of X F gives the even outputs as its real
 * parts and the odd ones as its imaginary parts.  Stored as the real parts
 * twice each, then the imaginary parts negated and as they are, the shapes
 * the multiply reads four doubles at a time. */
double* doubling_coefs(const double* h, int N)
{
    int const P = N / 2;
    // Reads any bin of the full circle from the packed half. Bins 0 and P are real, and those
    // above P are conjugates of the lower ones: with N = 8, H(5) is bin 3, so h[6] and -h[7].
    auto H = [&](int k) -> std::pair<double, double> {
        if (k == 0)
            return {h[0], 0};
        if (k == P)
            return {h[1], 0};
        if (k < P)
            return {h[2 * k], h[2 * k + 1]};
        return {h[2 * (N - k)], -h[2 * (N - k) + 1]};
    };
    auto* c = static_cast<double*>(nki_malloc(2 * size_t(N) * sizeof(double)));
    for (int k = 0; k < P; ++k) {
        auto const [lr, li] = H(k);
        auto const [hr, hi] = H(k + P);
        double const t = 2 * M_PI * k / N, cs = std::cos(t), sn = std::sin(t);
        double const dr = lr - hr, di = li - hi;
        double const g1r = dr * cs + di * sn, g1i = di * cs - dr * sn;
        double const fr = 0.5 * ((lr + hr) - g1i), fi = 0.5 * ((li + hi) + g1r);
        c[2 * k] = c[2 * k + 1] = fr;
        c[N + 2 * k] = -fi;
        c[N + 2 * k + 1] = fi;
    }
    return c;
}

} // namespace

// Sets up a halving stage for 8 to 13 coefficients, the range of the kernel table. The 2 *
// num_coefs preloaded zeros fill the left half of the first window, so output 0 is centred on the
// first real sample. pre_post counts both sides.
void nki_rate_half_band_stage(stage_t* s, int num_coefs)
{
    s->kind = rate_stage_half_band;
    s->fn = half_band_fns[num_coefs - 8];
    s->n = num_coefs;
    s->pre = s->preload = 2 * num_coefs;
    s->pre_post = 4 * num_coefs;
    s->out_in_ratio = 0.5;
}

uint64_t nki_rate_signs64(const double* x, bool vector)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (vector && have_avx2)
        return signs64_avx2(x);
#endif
    (void)vector;
    return signs64_plain(x);
}

// Turns a stage already set up by nki_rate_half_band_stage into the table-driven one: it relies on
// n from that call and leaves the rest of the layout alone. The two counters start together with
// the FIFO, so this has to happen before samples flow. rate_close frees the tables.
void nki_rate_one_bit_stage(stage_t* s)
{
    s->fn = one_bit_fns[s->n - 8];
    s->lut = one_bit_tables(s->n);
    s->outputs_done = s->checked_to = 0;
    s->other_at = UINT64_MAX;
}

void nki_rate_dft_stage_init(unsigned instance, double Fp, double Fs, double Fn, double att,
                             double phase, stage_t* s, int L, int M)
{
    dft_filter_t* f = &s->shared->dft_filter[instance];
    // A filter already present is taken as it is and the design parameters are ignored, so users
    // of one shared record must ask for the same filter per instance.
    if (!f->num_taps) {
        int num_taps = 0, post_peak;
        int const k = phase == 50 && is_pow2(L) && L > 1 && Fn == L ? 2 * L : 4;
        double* h = nki_design_lpf(Fp, Fs, Fn, att, &num_taps, -k, -1);
        if (phase != 50)
            nki_fir_to_phase(&h, &num_taps, &post_peak, phase);
        else
            post_peak = num_taps / 2;
        int const N = nki_set_dft_length(num_taps);
        auto* coefs = static_cast<double*>(nki_malloc(size_t(N) * sizeof(double)));
        std::fill(coefs, coefs + N, 0.0);
        // The taps wrap round the block so that the last lands at index 0 and the earlier ones at
        // the end: 3 taps with N = 8 go to 6, 7 and 0. Output j then depends on samples j onwards,
        // which puts the invalid outputs at the block's end, where a trim removes them. The factor
        // 2 / N cancels the gain of the transform pair, and L makes up for the stuffed zeros.
        for (int i = 0; i < num_taps; ++i)
            coefs[(i + N - num_taps + 1) % N] = h[i] * 2 * L / N;
        nki_free(h);
        nki_safe_rdft(N, 1, coefs);
        nki_debug("fir_len=%i dft_length=%i Fp=%g Fs=%g Fn=%g att=%g %i/%i", num_taps, N, Fp, Fs,
                  Fn, att, L, M);
        f->dft_length = N;
        f->num_taps = num_taps;
        f->post_peak = post_peak;
        f->coefs = coefs;
    }
    s->kind = rate_stage_dft;
    s->fn = dft_stage;
    s->dft_filter_num = instance;
    // Together these put the first real sample under the filter's peak: with post_peak 50 and L =
    // 3, 16 zeros and an offset of 2 place it at 16 * 3 + 2 = 50.
    s->preload = f->post_peak / L;
    s->remL = f->post_peak % L;
    s->L = L;
    s->M = M;
    // A negative value selects decimation in the frequency domain by that power of two: M = 2
    // gives -1 and M = 4 gives -2, provided Fs is 1. M = 1 and M = 3 stay positive.
    s->step_int = std::abs(3 - M) == 1 && Fs == 1 ? -(M / 2) : M;
    s->out_in_ratio = double(L) / M;
    int const overlap = f->num_taps - 1;
    /* Repeating the short block's spectrum is the zero-stuffed signal's
     * only while every block starts on an input sample: no offset of the
     * peak within L and whole input samples per block. */
    s->freq_up = L > 1 && is_pow2(L) && s->remL == 0 && (f->dft_length - overlap) % L == 0;
    if (s->freq_up && L == 2 && !s->shared->doubling[instance])
        s->shared->doubling[instance] = doubling_coefs(f->coefs, f->dft_length);
}

void rate_init(rate_t* p, rate_shared_t* shared, const rate_params_t& a)
{
    double const factor = a.factor, bits = a.bits;
    double att = (bits + 1) * dB2, att_arb = att, att_other = att;
    double const tbw0 = 1 - a.bw_pc / 100, Fs_a = 2 - a.anti_aliasing_pc / 100;
    double arbM = factor, tbw_tighten = 1;
    int preL = 1, preM = 1, shift = 0, arbL = 1, postL = 1, postM = 1;
    bool upsample = false, rational = false;
    bool const iOpt = !a.noSmallIntOpt;
    int mode = a.rolloff > rolloff_small ? (factor > 1 || a.bw_pc > 67.625)
                                         : (int)std::ceil(2 + (bits - 17) / 4);
    *p = rate_t{};
    p->factor = factor;
    p->in_rate = a.in_rate;
    p->out_rate = a.out_rate;

    if (bits)
        for (bool done = false; !done;) {
            done = true;
            int const maxL = a.interpolator > 0 ? 1
                             : mode             ? 2048
                                                : (int)std::ceil(a.max_coefs_size * 1000.0 / 336);
            upsample = arbM < 1;
            shift = 0;
            // Takes out halvings until the rest is below 4: a factor of 8.8 gives two shifts and
            // leaves 2.2. The counter is read from arbM once, before the loop changes it.
            for (uint64_t i = uint64_t(arbM / 2); (i >>= 1) != 0; arbM /= 2)
                ++shift;
            // Three cases follow. Upsampling has a filter before the polyphase stage, doubling the
            // rate unless mode is 0. A factor between 1.5 and 2 goes through the polyphase stage
            // first and is then halved by postM. From 1 to 1.5 the rate is doubled in front
            // instead.
            preM = upsample || (arbM > 1.5 && arbM < 2);
            postM = 1 + (arbM > 1 && preM);
            arbM /= postM;
            preL = 1 + (!preM && arbM < 2) + (upsample && mode);
            arbM *= preL;
            double const frac = arbM - std::floor(arbM);
            double epsilon = 0;
            if (frac != 0)
                epsilon = std::fabs(double(uint32_t(frac * two32 + 0.5)) / (frac * two32) - 1);
            rational = frac == 0;
            for (int i = 1; i <= maxL && !rational; ++i) {
                // Looks for the smallest denominator that fits. For 44100 to 48000 with preL = 2,
                // arbM is 1.8375 and i = 80 gives t = 67, so arbM becomes 80 + 67 = 147 and arbL
                // 80.
                double const d = frac * i, t = std::floor(d + 0.5);
                rational = std::fabs(t / d - 1) <= epsilon;
                if (rational) {
                    if (t == i) {
                        arbM = std::ceil(arbM);
                        if (arbM > 2)
                            arbM /= 2, ++shift;
                    } else
                        arbM = i * std::floor(arbM) + t, arbL = i;
                }
            }
            long L = long(preL) * arbL, M = long(arbM * postM);
            if (!((L | M) & 1))
                L >>= 1, M >>= 1;
            double const d = preL * arbL / arbM;
            // Large upsampling hands part of the work to a final FFT stage and plans the rest
            // again. For a ratio of 40, postL becomes 8 and arbM 0.2, leaving a ratio of 5. The
            // postL == 1 test stops this from happening twice.
            if (iOpt && postL == 1 && d > 4 && d != 5) {
                postL = 4;
                for (long i = long(d / 16); (i >>= 1) != 0;)
                    postL <<= 1;
                arbM = arbM * postL / arbL / preL;
                arbL = 1;
                done = false;
            } else if (rational && (std::max(L, M) < 3 + 2 * iOpt || L * M < 6 * iOpt)) {
                preL = int(L), preM = int(M);
                arbM = 1, arbL = 1, postM = 1;
            }
            if (!mode && (!rational || !done))
                ++mode, done = false;
        }

    bool const have_pre = preL * preM != 1, have_arb = arbL * arbM != 1,
               have_post = postL * postM != 1;
    int const num_stages = bits ? shift + have_pre + have_arb + have_post : factor != 1;
    p->num_stages = num_stages;
    p->shift = shift;
    // The extra entry has no kernel; its FIFO collects the last stage's output.
    p->stages = static_cast<stage_t*>(nki_malloc(size_t(num_stages + 1) * sizeof(stage_t)));
    for (int i = 0; i <= num_stages; ++i)
        p->stages[i] = stage_t{}, p->stages[i].shared = shared;

    if (!bits) {
        if (num_stages) {
            stage_t* s = &p->stages[0];
            s->kind = rate_stage_cubic;
            s->fn = cubic;
            s->step = to_fixed(factor);
            s->pre = s->preload = 1;
            // The cubic needs three neighbours, but the clock may also end up to a whole step
            // beyond the usable input. Keeping at least that many samples means the final read
            // does not ask for more than is held.
            s->pre_post = std::max(3, int(s->step >> 32));
            s->out_in_ratio = two32 / double(s->step);
        }
    } else {
        if (num_stages > 1) {
            if (have_arb)
                att_arb = att + dB2;
            // The error is shared among the stages, so each must be better than the whole: three
            // stages besides the polyphase one ask for 9.5 dB more.
            att_other = att + 20 * std::log10(double(num_stages - have_arb));
        }
        p->att = att, p->att_arb = att_arb, p->att_other = att_other;

        int s = 0;
        if (shift) {
            const half_fir_t* hf = &half_firs[5];
            // Takes the first entry that is good enough, or the sixth when none is, so the table's
            // order matters.
            for (const half_fir_t& h : half_firs)
                if (h.att >= att_other) {
                    hf = &h;
                    break;
                }
            for (; s < shift; ++s)
                nki_rate_half_band_stage(&p->stages[s], hf->num_coefs);
            // Just the first stage can use the sign tables, because its output is no longer
            // two-valued.
            if (a.in_precision == 1)
                nki_rate_one_bit_stage(&p->stages[0]);
        }

        if (a.maintain_3dB_pt && have_post) {
            double const tbw3 = tbw0 * to_3dB(att_other);
            double const e =
                ((2.1429e-4 - 5.2083e-7 * att_other) * att_other - 0.015863) * att_other + 3.95;
            double const x =
                att_other * std::pow((tbw0 - tbw3) / (postM / (factor * postL) - 1 + tbw0), e);
            if (x > 0.035) {
                // At the threshold this is very nearly 1, the value used otherwise, so the filters
                // do not jump there.
                tbw_tighten = ((0.0043074 - 0.00039121 * x) * x - 0.040009) * x + 1.0014;
                nki_debug("x=%g tbw_tighten=%g", x, tbw_tighten);
            }
        }

        if (have_pre)
            nki_rate_dft_stage_init(0, 1 - tbw0 * tbw_tighten, Fs_a,
                                    preM ? std::max(preL, preM) : arbM / arbL, att_other, a.phase,
                                    &p->stages[s++], preL, std::max(preM, 1));

        if (have_arb) {
            int const row_num = 6 * (upsample + (preM != 0)) + mode - !upsample;
            const poly_fir_t& row = poly_firs[row_num];
            double const mult = upsample ? 1 : arbL / arbM;
            int num_coefs = (int)row.interp[0].scalar, phases = 0, order = 0, phase_bits = 0;
            double Fn, x;
            if (preM && !upsample)
                Fn = x = arbM / arbL;
            else
                Fn = 1, x = 0.5;
            double Fp = !preM ? mult : mode ? 0.5 : 1;
            double const Fs = 2 - Fp;
            Fp *= 1 - tbw0;
            if (a.rolloff == rolloff_medium && mode)
                Fp = preM ? mult * 0.05 + 0.1 : mult * 0.5 - 0.125;
            if (a.rolloff == rolloff_small)
                Fp = Fs - (Fs - 0.148 * x - 0.852 * Fp) * (0.00813 * bits + 0.973);

            // i is the table column, starting at 0 for an exact ratio and 1 otherwise, one less
            // here as the loop adds it first. With interpolator negative, a table over
            // max_coefs_size moves on to a higher order, which can do with fewer phases. From
            // column 1 on the ratio is a plain number, so arbL is folded into arbM.
            int i = (a.interpolator < 0 ? !rational : std::max(a.interpolator, int(!rational))) - 1;
            double coefs_size;
            do {
                ++i;
                nki_require(row.interp[i].fn.order >= 0);
                if (i)
                    arbM /= arbL, arbL = 1, rational = false;
                phase_bits = (int)std::ceil(double(row.interp[i].scalar) + std::log2(mult));
                phases = rational ? arbL : 1 << phase_bits;
                if (!row.interp[0].scalar) {
                    int const k = std::max(phases, 19);
                    int ntaps0 = 0;
                    nki_design_lpf(Fp, Fs, -Fn, att_arb, &ntaps0, k, row.beta);
                    num_coefs = ntaps0 / k + 1;
                    num_coefs += (num_coefs & 1) && !preM;
                }
                // An odd tap count starts the clock half an input sample in, at arbL * 0.5. The
                // exact kernel keeps whole phases, so an odd arbL is doubled along with arbM: 3
                // becomes 6 and the start is 3.
                if ((num_coefs & 1) && rational && (arbL & 1))
                    phases <<= 1, arbL <<= 1, arbM *= 2;
                order = i + (i && mode > 4);
                coefs_size = double(num_coefs) * phases * (order + 1) * 8;
            } while (a.interpolator < 0 && i < 2 && row.interp[i + 1].fn.order >= 0 &&
                     coefs_size / 1000 > a.max_coefs_size);

            if (!shared->poly_fir_coefs) {
                // One less than a full table, since prepare_coefs supplies the missing first tap
                // as zero.
                int num_taps = num_coefs * phases - 1;
                double* c = nki_design_lpf(Fp, Fs, Fn, att_arb, &num_taps, phases, row.beta);
                shared->poly_fir_coefs = prepare_coefs(c, num_coefs, phases, order);
                nki_free(c);
                nki_debug("fir_len=%i phases=%i coef_interp=%i size=%.3g", num_coefs, phases, order,
                          coefs_size);
            }
            stage_t* st = &p->stages[s++];
            st->kind = rate_stage_poly;
            st->fn = poly_kernel(row.interp[i].fn, num_coefs);
            st->order = order;
            st->pre_post = num_coefs - 1;
            st->preload = st->pre_post / 2;
            st->pre = 0;
            st->L = arbL;
            st->n = num_coefs;
            st->phase_bits = phase_bits;
            double const at = (num_coefs & 1) ? arbL * 0.5 : 0;
            if (mode > 1 && a.use_hi_prec_clock && !rational) {
                st->use_hi_prec_clock = true;
                st->at_hp = at;
                st->step_hp = arbM;
                st->out_in_ratio = arbL / arbM;
            } else {
                st->at = to_fixed(at);
                st->step = to_fixed(arbM);
                st->out_in_ratio = two32 * arbL / double(st->step);
            }
        }

        if (have_post)
            nki_rate_dft_stage_init(
                1, 1 - (1 - (1 - tbw0) * (upsample ? postL * factor / postM : 1)) * tbw_tighten,
                Fs_a, std::max(postL, postM), att_other, a.phase, &p->stages[s++], postL, postM);
    }

    for (int i = 0; i <= num_stages; ++i) {
        stage_t* s = &p->stages[i];
        fifo_create(&s->fifo, sizeof(double));
        if (i < num_stages) {
            auto* z = static_cast<double*>(fifo_reserve(&s->fifo, size_t(s->preload)));
            // fifo_reserve returns uninitialised memory, and these samples count as silence before
            // the start.
            std::fill(z, z + s->preload, 0.0);
            nki_debug("%5i|%-5i preload=%i remL=%i", s->pre, s->pre_post - s->pre, s->preload,
                      s->remL);
        }
    }
}

// Returns room for n samples that the caller must fill before rate_process. They count as input at
// once, and rate_flush works out the output length from that count.
double* rate_input(rate_t* p, size_t n)
{
    p->samples_in += n;
    return static_cast<double*>(fifo_reserve(&p->stages[0].fifo, n));
}

void rate_process(rate_t* p)
{
    // Running in order lets what one stage produces reach the later stages in the same call.
    for (int i = 0; i < p->num_stages; ++i)
        p->stages[i].fn(&p->stages[i], &p->stages[i + 1].fifo);
}

size_t rate_output_available(const rate_t* p)
{
    return fifo_occupancy(&p->stages[p->num_stages].fifo);
}

const double* rate_output(rate_t* p, size_t* n)
{
    fifo_t* f = &p->stages[p->num_stages].fifo;
    *n = std::min(*n, fifo_occupancy(f));
    // Counts what was handed out, so rate_flush can tell what is still owed. The returned pointer
    // lasts until the FIFO is next written, so use it before rate_process.
    p->samples_out += *n;
    return static_cast<const double*>(fifo_read(f, *n, nullptr));
}

namespace
{

} // namespace

void rate_flush(rate_t* p)
{
    uint64_t expected;
    double const in = p->in_rate, out = p->out_rate;
    if (nki_whole_rate(in) && nki_whole_rate(out))
        expected = nki_resampled_length(p->samples_in, in, out);
    else
        expected = uint64_t(std::floor((long double)p->samples_in / p->factor + 0.5L));
    if (expected <= p->samples_out)
        return;
    uint64_t const remaining = expected - p->samples_out;
    fifo_t* f = &p->stages[p->num_stages].fifo;
    while (fifo_occupancy(f) < remaining) {
        double* z = rate_input(p, 1024);
        std::fill(z, z + 1024, 0.0);
        rate_process(p);
    }
    fifo_trim_to(f, size_t(remaining));
    p->samples_in = 0;
}

// Frees one chain and, when shared is given, the filters too. Chains using the same shared record
// should pass it once, after the last of them has finished. The pointers are cleared, so a
// rate_init with the same record designs its filters afresh.
void rate_close(rate_t* p, rate_shared_t* shared)
{
    if (p->stages) {
        for (int i = 0; i <= p->num_stages; ++i) {
            fifo_delete(&p->stages[i].fifo);
            nki_free(p->stages[i].work);
            nki_free(p->stages[i].lut);
            nki_free(p->stages[i].bits);
        }
        nki_free(p->stages);
        p->stages = nullptr;
    }
    if (shared) {
        nki_clear_dft_filter(&shared->dft_filter[0]);
        nki_clear_dft_filter(&shared->dft_filter[1]);
        nki_free(shared->poly_fir_coefs);
        shared->poly_fir_coefs = nullptr;
        for (double*& d : shared->doubling) {
            nki_free(d);
            d = nullptr;
        }
    }
}
