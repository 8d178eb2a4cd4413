/* The dither effect: reduces the sample precision to a target of 1 to 24
 * bits.  Above 1 bit it adds triangular (TPDF) dither of two output steps
 * peak to peak before rounding, optionally sloped (the second term is the
 * previous random value negated, which tilts the dither towards high
 * frequencies), or shapes the requantisation noise with one of the named
 * error-feedback filters, each designed for one sample rate.  At 1 bit it
 * is the plain sigma-delta modulator instead, which is how PCM at a DSD
 * rate becomes DSD.  With -a it dithers only while the input has bits below
 * the target, so audio that already fits passes untouched.
 *
 * Delay: none in any mode (the modulator runs in plain mode).  Largest
 * output per input: one sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "dsp/sdm.h"
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <type_traits>

namespace
{

enum filter_name_t {
    Shape_none,
    Shape_lipshitz,
    Shape_f_weighted,
    Shape_modified_e_weighted,
    Shape_improved_e_weighted,
    Shape_gesemann,
    Shape_shibata,
    Shape_low_shibata,
    Shape_high_shibata,
};

const nki_enum_item filter_names[] = {
    {"none", Shape_none},
    {"lipshitz", Shape_lipshitz},
    {"f-weighted", Shape_f_weighted},
    {"modified-e-weighted", Shape_modified_e_weighted},
    {"improved-e-weighted", Shape_improved_e_weighted},
    {"gesemann", Shape_gesemann},
    {"shibata", Shape_shibata},
    {"low-shibata", Shape_low_shibata},
    {"high-shibata", Shape_high_shibata},
    {nullptr, 0},
};

enum filter_type { fir, iir };

/* coefs: for FIR the len weights of the past errors, newest first; for IIR
 * len weights of the past errors followed by len weights of the past
 * filter outputs.  The noise reaching the output is then shaped by
 * 1 - sum c[j] z^-(j+1) (FIR) or (1 + B(z) - A(z)) / (1 + B(z)) (IIR).
 * gain_cB is the filter's noise gain, used for the headroom it needs. */
struct filter_t {
    nyk_rate_t rate;
    filter_type type;
    size_t len;
    int gain_cB;
    const double* coefs;
    filter_name_t name;
};

constexpr double lip44[] = {2.033, -2.165, 1.959, -1.59, 0.6149};
constexpr double fwe46[] = {2.412, -3.37, 3.937, -4.174, 3.353, -2.205, 1.281, -0.569, 0.0847};
constexpr double mew46[] = {1.662,   -1.263,  0.4827,   -0.2913, 0.1268,
                            -0.1124, 0.03252, -0.01265, -0.03524};
constexpr double iew46[] = {2.847, -4.685, 6.214, -7.184, 6.639, -5.032, 3.263, -1.632, 0.4191};
constexpr double ges48[] = {2.2374, -0.7339, -0.1251, -0.6033, 0.903, 0.0116, -0.5853, -0.2571};
constexpr double ges44[] = {2.2061, -0.4706, -0.2534, -0.6214, 1.0587, 0.0676, -0.6054, -0.2738};
/* The shibata family was designed in single precision: the float values
 * are the coefficients, widened exactly. */
constexpr double shi48[] = {
    2.872073f,   -5.041323f,   6.2442994f,   -5.8483987f,   3.7067542f,   -1.0495119f,
    -1.1830237f, 2.1126792f,   -1.9094532f,  0.99913085f,   -0.17090806f, -0.32615602f,
    0.39127645f, -0.26876462f, 0.097676106f, -0.023473846f,
};
constexpr double shi44[] = {
    2.6773198f,    -4.8308926f, 6.5701103f,  -7.4572015f,  6.7263274f,  -4.848165f,   2.041209f,
    0.7006359f,    -2.9537566f, 4.0800385f,  -4.1845217f,  3.3311813f,  -2.1179926f,  0.879303f,
    -0.031759147f, -0.4238279f, 0.47882104f, -0.35490814f, 0.17496839f, -0.06090817f,
};
constexpr double shi38[] = {
    1.6335993f,   -2.2615492f,  2.407703f,    -2.6341717f,  2.1440363f,   -1.8153259f,
    1.0816225f,   -0.70302653f, 0.15991993f,  0.04154952f,  -0.29416576f, 0.25183168f,
    -0.27766478f, 0.15785404f,  -0.10165894f, 0.016833892f,
};
constexpr double shi32[] = {
    0.8211855f,   -1.0063692f,  0.62341964f,  -1.0447187f,  0.6453251f,
    -0.8761513f,  0.52219754f,  -0.67434263f, 0.44954318f,  -0.525575f,
    0.345673f,    -0.39618203f, 0.2679176f,   -0.28936097f, 0.18837653f,
    -0.19097309f, 0.1043136f,   -0.10633845f, 0.04683222f,  -0.039653312f,
};
constexpr double shi22[] = {
    0.056581054f,  -0.56956905f,  -0.40727735f,  -0.3387029f,   -0.29810554f,
    -0.19039162f,  -0.16510022f,  -0.1346816f,   -0.09663377f,  -0.08104913f,
    -0.06495306f,  -0.05445909f,  -0.043378707f, -0.036600143f, -0.026256965f,
    -0.018786207f, -0.013387726f, -0.009098323f, -0.002658591f, -0.000420833f,
};
constexpr double shi16[] = {
    -0.37251133f, -0.81423575f,  -0.55010957f,  -0.47405767f, -0.32624707f,
    -0.31617665f, -0.22863673f,  -0.22916608f,  -0.19565617f, -0.18160105f,
    -0.15423152f, -0.14104481f,  -0.11844277f,  -0.09758309f, -0.0764936f,
    -0.06810692f, -0.041881654f, -0.036922425f, -0.01936404f, -0.014994368f,
};
constexpr double shi11[] = {
    -0.92642283f, -0.9869599f,   -0.6311563f,  -0.51966935f,  -0.39738873f,
    -0.35679302f, -0.29720727f,  -0.26310477f, -0.21719356f,  -0.18561815f,
    -0.15404847f, -0.12687472f,  -0.10339746f, -0.08368863f,  -0.058756825f,
    -0.04689367f, -0.027950937f, -0.02074061f, -0.009366453f, -0.006026016f,
};
constexpr double shi08[] = {
    -1.2028633f,  -0.941031f,    -0.67878556f, -0.5765002f,   -0.50004476f,
    -0.44349346f, -0.37833768f,  -0.34028724f, -0.2941309f,   -0.24994957f,
    -0.21715601f, -0.18792112f,  -0.15268312f, -0.12135543f,  -0.09961063f,
    -0.07527361f, -0.048787497f, -0.04258632f, -0.028991291f, -0.011869125f,
};
constexpr double shl48[] = {
    2.3925774f,   -3.4350297f, 3.185371f,    -1.8117272f,  -0.2012477f, 1.4759908f,
    -1.7210904f,  0.977467f,   -0.13790138f, -0.38185903f, 0.27421242f, 0.066584215f,
    -0.35223302f, 0.37672344f, -0.23964277f, 0.068674825f,
};
constexpr double shl44[] = {
    2.0833917f,   -3.041845f,   3.2047899f,  -2.7571926f,  1.497863f,
    -0.34275946f, -0.7173375f,  1.0737058f,  -1.0225816f,  0.56649995f,
    -0.20968692f, -0.06537853f, 0.10322438f, -0.06744202f, -0.0049519734f,
};
constexpr double shh44[] = {
    3.025919f,   -6.0268717f, 9.1950035f, -11.824929f, 12.767142f,   -11.917947f,  9.173917f,
    -5.371232f,  1.1393625f,  2.448478f,  -4.971984f,  6.0392003f,   -5.935952f,   4.9032784f,
    -3.5527444f, 2.1909697f,  -1.167239f, 0.49039143f, -0.16519791f, 0.023217859f,
};

#define NKI_FILTER(rate, type, c, cB, name)                                                        \
    filter_t { rate, type, sizeof(c) / sizeof(*(c)), cB, c, name }

/* First match wins: a name's entries go from the rate it suits best. */
constexpr filter_t filters[] = {
    NKI_FILTER(44100, fir, lip44, 210, Shape_lipshitz),
    NKI_FILTER(46000, fir, fwe46, 276, Shape_f_weighted),
    NKI_FILTER(46000, fir, mew46, 160, Shape_modified_e_weighted),
    NKI_FILTER(46000, fir, iew46, 321, Shape_improved_e_weighted),
    filter_t{48000, iir, 4, 220, ges48, Shape_gesemann},
    filter_t{44100, iir, 4, 230, ges44, Shape_gesemann},
    NKI_FILTER(48000, fir, shi48, 301, Shape_shibata),
    NKI_FILTER(44100, fir, shi44, 333, Shape_shibata),
    NKI_FILTER(37800, fir, shi38, 240, Shape_shibata),
    NKI_FILTER(32000, fir, shi32, 240, Shape_shibata),
    NKI_FILTER(22050, fir, shi22, 240, Shape_shibata),
    NKI_FILTER(16000, fir, shi16, 240, Shape_shibata),
    NKI_FILTER(11025, fir, shi11, 240, Shape_shibata),
    NKI_FILTER(8000, fir, shi08, 240, Shape_shibata),
    NKI_FILTER(48000, fir, shl48, 250, Shape_low_shibata),
    NKI_FILTER(44100, fir, shl44, 250, Shape_low_shibata),
    NKI_FILTER(44100, fir, shh44, 383, Shape_high_shibata),
    filter_t{0, fir, 0, 0, nullptr, Shape_none},
};

#undef NKI_FILTER

constexpr size_t max_len = 20;

/* All zero is "TPDF at the output precision".  The histories hold each
 * value twice, at pos and pos + len, so that the len newest values are
 * always one run from pos on, newest first.  sdm is created in start and
 * closed in stop, one per flow; everything else is plain state of the
 * flow. */
struct priv_t {
    filter_name_t filter_name;
    nyk_bool auto_detect;
    nyk_bool alt_tpdf;
    double previous_errors[max_len * 2];
    double previous_outputs[max_len * 2];
    size_t pos;
    size_t prec;
    uint64_t num_output;
    uint32_t history;
    int32_t ranqd1;
    int32_t r;
    const double* coefs;
    nyk_bool dither_off;
    nyk_effect_handler_flow flow;
    sdm_t* sdm;
};
static_assert(std::is_trivially_copyable_v<priv_t>);
static_assert(max_len * 2 <= 40);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

/* Uniform over one output step, centred on 0. */
inline int32_t next_random(priv_t* p)
{
    p->ranqd1 = (int32_t)((uint32_t)p->ranqd1 * 1664525u + 1013904223u);
    return p->ranqd1 >> p->prec;
}

/* The -a bookkeeping for one sample; whether to dither it.  Dither stops
 * once 32 samples in a row fit the target and resumes at the first one
 * that does not. */
inline bool dithering(nyk_effect_t* effp, priv_t* p, nyk_sample_t x, uint32_t low_bits,
                      uint64_t index)
{
    p->history = (p->history << 1) + ((uint32_t)x & low_bits ? 1u : 0u);
    if (p->history && p->dither_off) {
        p->dither_off = nyk_false;
        nki_debug("flow %u: on  @ %llu", (unsigned)effp->flow, (unsigned long long)index);
    } else if (!p->history && !p->dither_off) {
        p->dither_off = nyk_true;
        /* Noise shaped for a stretch that is not dithered must not leak
         * into the next one. */
        std::fill(std::begin(p->previous_errors), std::end(p->previous_errors), 0.0);
        std::fill(std::begin(p->previous_outputs), std::end(p->previous_outputs), 0.0);
        nki_debug("flow %u: off @ %llu", (unsigned)effp->flow, (unsigned long long)index);
    }
    return !p->dither_off;
}

/* The quantiser's output range in output steps, and the clipped results.
 * The lowest step is full scale negative exactly, so it is no clip. */
struct range {
    unsigned shift; /* 32 - prec */
    int64_t lo, hi;
    explicit range(size_t prec)
        : shift(32 - (unsigned)prec), lo(-(int64_t(1) << (prec - 1))),
          hi((int64_t(1) << (prec - 1)) - 1)
    {
    }
    nyk_sample_t out(int64_t i, uint64_t& clips) const
    {
        if (i > hi) {
            ++clips;
            return (nyk_sample_t)(hi << shift);
        }
        if (i < lo) {
            ++clips;
            return NYK_SAMPLE_MIN;
        }
        return (nyk_sample_t)(i * (int64_t(1) << shift));
    }
};

/* The generator k steps ahead in one step: x_{n+k} = a[k-1] x_n + c[k-1]
 * (mod 2^32), so that the random values of a block of W samples do not
 * wait on each other. */
template <size_t W> struct jump_table {
    uint32_t a[2 * W], c[2 * W];
    /* Steps 1, 3, 5 .. and 2, 4, 6 ..: the two values of each sample. */
    uint32_t odd_a[W], odd_c[W], even_a[W], even_c[W];
};
template <size_t W> constexpr jump_table<W> make_jumps()
{
    jump_table<W> t{};
    uint32_t a = 1, c = 0;
    for (size_t k = 0; k < 2 * W; ++k) {
        a *= 1664525u;
        c = c * 1664525u + 1013904223u;
        t.a[k] = a, t.c[k] = c;
    }
    for (size_t i = 0; i < W; ++i) {
        t.odd_a[i] = t.a[2 * i], t.odd_c[i] = t.c[2 * i];
        t.even_a[i] = t.a[2 * i + 1], t.even_c[i] = t.c[2 * i + 1];
    }
    return t;
}
template <size_t W> constexpr jump_table<W> jumps = make_jumps<W>();

template <size_t W> struct lane_types {
    typedef int32_t s __attribute__((vector_size(4 * W)));
    typedef uint32_t u __attribute__((vector_size(4 * W)));
};

struct tpdf_args {
    const nyk_sample_t* in;
    nyk_sample_t* out;
    size_t samples; /* a multiple of the block */
    int32_t state, prev;
    unsigned prec, shift;
    int32_t lo, hi;
    uint64_t clips;
};

/* Blocks of unshaped TPDF, W samples at a time in 32-bit lanes.  With
 * x = a s + b (0 <= b < s) and t = b + r1 + r2, the quotient rounded half
 * up is a + floor((t + s/2) / s); it differs from half away from zero only
 * at an exact tie with a negative result, one step lower.  The lowest step
 * shifted up is full scale negative exactly, which is why a result below it
 * clips to that too.  The generator state and the previous random value
 * are taken and given back in t; its clips are added to. */
template <bool Sloped, size_t W> [[gnu::always_inline]] inline void tpdf_blocks(tpdf_args& t)
{
    typedef typename lane_types<W>::s lanes;
    typedef typename lane_types<W>::u ulanes;
    const jump_table<W>& j = jumps<W>;
    ulanes a1, c1, a2, c2;
    memcpy(&a1, Sloped ? j.a : j.odd_a, sizeof a1);
    memcpy(&c1, Sloped ? j.c : j.odd_c, sizeof c1);
    memcpy(&a2, j.even_a, sizeof a2);
    memcpy(&c2, j.even_c, sizeof c2);
    const uint32_t step_a = j.a[(Sloped ? 1 : 2) * W - 1];
    const uint32_t step_c = j.c[(Sloped ? 1 : 2) * W - 1];
    const unsigned prec = t.prec, shift = t.shift;
    const lanes mask = lanes{} + (int32_t)((1u << shift) - 1);
    const lanes lov = lanes{} + t.lo, hiv = lanes{} + t.hi;
    const uint32_t up = (1u << (shift - 1)) + (1u << shift);

    const nyk_sample_t* in = t.in;
    nyk_sample_t* out = t.out;
    uint32_t state = (uint32_t)t.state;
    lanes prev = lanes{} + t.prev; /* only its last lane counts */
    lanes clipped = {};
    for (size_t b = 0; b < t.samples; b += W, in += W, out += W) {
        const ulanes x0 = ulanes{} + state;
        state = step_a * state + step_c;
        const lanes r1 = (lanes)(a1 * x0 + c1) >> (int)prec;
        lanes r2;
        /* Sloped: each lane's previous random value, negated. */
        if constexpr (Sloped && W == 4)
            r2 = -__builtin_shufflevector(prev, r1, 3, 4, 5, 6);
        else if constexpr (Sloped)
            r2 = -__builtin_shufflevector(prev, r1, 7, 8, 9, 10, 11, 12, 13, 14);
        else
            r2 = (lanes)(a2 * x0 + c2) >> (int)prec;
        prev = r1;

        lanes x;
        memcpy(&x, in, sizeof x);
        /* t + s/2 lies in [-s/2, 2.5 s); shifted up by s it is positive and,
         * even for the widest step of 2^30, below 2^32. */
        const ulanes u = (ulanes)(x & mask) + (ulanes)r1 + (ulanes)r2 + up;
        lanes n = (x >> (int)shift) + (lanes)(u >> shift) - 1;
        n += (lanes)((u & (ulanes)mask) == 0) & (n <= 0); /* comparisons give -1 */
        const lanes over = n > hiv, under = n < lov;
        n = (n & ~(over | under)) | (hiv & over) | (lov & under);
        clipped += over + under;
        const lanes y = (lanes)((ulanes)n << shift);
        memcpy(out, &y, sizeof y);
    }
    t.state = (int32_t)state;
    t.prev = prev[W - 1];
    for (size_t i = 0; i < W; ++i)
        t.clips -= (uint64_t)(int64_t)clipped[i];
}

template <bool Sloped> void tpdf_blocks_sse(tpdf_args& t) { tpdf_blocks<Sloped, 4>(t); }

#if defined(__x86_64__) && defined(__GNUC__)
/* Eight lanes where the processor has them; the same results. */
template <bool Sloped> __attribute__((target("avx2"))) void tpdf_blocks_avx2(tpdf_args& t)
{
    tpdf_blocks<Sloped, 8>(t);
}

bool have_avx2()
{
    /* Static initialisation may run before the library's own processor
     * probe, so it is asked for explicitly. */
    static const bool avx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));
    return avx2;
}
#endif

/* Returns the samples it did, a multiple of its block. */
size_t tpdf_run(bool sloped, tpdf_args& t, size_t len)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (have_avx2()) {
        t.samples = len / 8 * 8;
        (sloped ? tpdf_blocks_avx2<true> : tpdf_blocks_avx2<false>)(t);
        return t.samples;
    }
#endif
    t.samples = len / 4 * 4;
    (sloped ? tpdf_blocks_sse<true> : tpdf_blocks_sse<false>)(t);
    return t.samples;
}

/* Unshaped TPDF: whole blocks at once unless -a has to look at every
 * sample; the rest one at a time, with the same generator sequence. */
int flow_tpdf(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
              size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t len = std::min(*isamp, *osamp);
    const range q(p->prec);
    const unsigned prec = (unsigned)p->prec;
    size_t i = 0;
    if (!p->auto_detect) {
        tpdf_args t = {.in = ibuf,
                       .out = obuf,
                       .samples = 0,
                       .state = p->ranqd1,
                       .prev = p->r,
                       .prec = prec,
                       .shift = q.shift,
                       .lo = (int32_t)q.lo,
                       .hi = (int32_t)q.hi,
                       .clips = 0};
        i = tpdf_run(p->alt_tpdf, t, len);
        p->ranqd1 = t.state;
        p->r = t.prev;
        effp->clips += t.clips;
    }
    const int64_t half = int64_t(1) << (q.shift - 1);
    const uint32_t low_bits = (uint32_t(1) << q.shift) - 1;
    for (; i < len; ++i) {
        const nyk_sample_t x = ibuf[i];
        if (p->auto_detect && !dithering(effp, p, x, low_bits, p->num_output + i)) {
            obuf[i] = x;
            continue;
        }
        const int32_t r1 = next_random(p);
        const int32_t r2 = p->alt_tpdf ? -p->r : next_random(p);
        p->r = r1;
        const int64_t v = (int64_t)x + r1 + r2;
        const int64_t n = v >= 0 ? (v + half) >> q.shift : -((half - v) >> q.shift);
        obuf[i] = q.out(n, effp->clips);
    }
    p->num_output += len;
    *isamp = *osamp = len;
    return NYK_SUCCESS;
}

/* Error feedback through N past errors (FIR) or through 4 past errors and
 * 4 past filter outputs (IIR).  Always plain TPDF: a sloped dither would
 * only add to the shaped noise. */
template <filter_type Type, size_t N>
int flow_shaped(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t len = std::min(*isamp, *osamp);
    const range q(p->prec);
    const double step = std::ldexp(1.0, (int)q.shift), inv_step = 1 / step;
    const uint32_t low_bits = (uint32_t(1) << q.shift) - 1;
    const double* c = p->coefs;
    double* pe = p->previous_errors;
    double* po = p->previous_outputs;
    size_t pos = p->pos;
    for (size_t i = 0; i < len; ++i) {
        const nyk_sample_t x = ibuf[i];
        if (p->auto_detect && !dithering(effp, p, x, low_bits, p->num_output + i)) {
            obuf[i] = x;
            continue;
        }
        const int32_t r1 = next_random(p);
        const int32_t r2 = next_random(p);
        double y = 0;
        if constexpr (Type == fir) {
            for (size_t j = 0; j < N; ++j)
                y += c[j] * pe[pos + j];
        } else {
            for (size_t j = 0; j < N; ++j)
                y += c[j] * pe[pos + j] - c[N + j] * po[pos + j];
        }
        pos = pos ? pos - 1 : N - 1;
        const double d = x - y;
        if constexpr (Type == iir)
            po[pos] = po[pos + N] = y;
        const double n = std::round((d + r1 + r2) * inv_step);
        pe[pos] = pe[pos + N] = n * step - d;
        /* Far outside the range (a runaway filter) the double would not
         * fit an integer; it clips either way. */
        const double bound = (double)(q.hi + 1);
        obuf[i] = q.out(n > bound ? q.hi + 1 : n < -bound - 1 ? q.lo - 1 : (int64_t)n, effp->clips);
    }
    p->pos = pos;
    p->num_output += len;
    *isamp = *osamp = len;
    return NYK_SUCCESS;
}

int flow_sdm(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
             size_t* osamp) noexcept
{
    return sdm_process(priv_of(effp)->sdm, ibuf, obuf, isamp, osamp);
}

nyk_effect_handler_flow shaped_flow(const filter_t& f)
{
    if (f.type == iir)
        return f.len == 4 ? flow_shaped<iir, 4> : nullptr;
    switch (f.len) {
    case 5:
        return flow_shaped<fir, 5>;
    case 9:
        return flow_shaped<fir, 9>;
    case 15:
        return flow_shaped<fir, 15>;
    case 16:
        return flow_shaped<fir, 16>;
    case 20:
        return flow_shaped<fir, 20>;
    default:
        return nullptr;
    }
}

constexpr nki::option_row options[] = {
    nki::flag<&priv_t::auto_detect>('a', nyk_true),
    nki::flag<&priv_t::alt_tpdf>('S', nyk_true),
    nki::flag<&priv_t::filter_name>('s', Shape_shibata),
    nki::enumeration<&priv_t::filter_name>('f', filter_names),
    nki::whole<&priv_t::prec>('p', "p->prec", 1, 24),
};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    return nki::parse_options(effp, *priv_of(effp), options, argc, argv);
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t prec = p->prec ? p->prec : effp->out_signal.precision;
    /* An output of unknown precision (0) gives nothing to aim at. */
    if (prec == 0 || prec >= effp->in_signal.precision || prec > 24)
        return NYK_EFF_NO_EFFECT;
    p->prec = prec;
    effp->out_signal.precision = (unsigned)prec;

    const double rate = effp->in_signal.rate;
    if (prec == 1) {
        /* Rates beyond what unsigned holds have no loop filter either. */
        const unsigned freq = rate >= 4294967295.0 ? 4294967295u : rate > 0 ? (unsigned)rate : 0;
        p->sdm = sdm_init(nullptr, freq, 0, 0, 0);
        if (!p->sdm)
            return NYK_EOF;
        p->flow = flow_sdm;
        return NYK_SUCCESS;
    }

    p->flow = flow_tpdf;
    double gain = 1;
    if (p->filter_name != Shape_none) {
        const filter_t* f = filters;
        for (; f->len; ++f)
            if (f->name == p->filter_name && std::fabs(rate - f->rate) / f->rate <= 0.05)
                break;
        if (f->len) {
            p->coefs = f->coefs;
            gain = std::pow(10.0, f->gain_cB / 200.0);
            p->flow = shaped_flow(*f);
        } else {
            p->alt_tpdf = rate >= 22050 ? nyk_true : nyk_false;
            if (effp->flow == 0)
                nki_warn("no `%s' filter is available for rate %s; using %s TPDF",
                         nki_find_enum_value(p->filter_name, filter_names)->text,
                         nki_rate_text(rate), p->alt_tpdf ? "sloped" : "plain");
        }
    }

    p->ranqd1 = (int32_t)((uint32_t)nki_ranqd1_step() + (uint32_t)effp->flow);

    if (effp->in_signal.mult) {
        const double e = std::ldexp(1.0, 31 - (int)prec);
        *effp->in_signal.mult *= (2147483647 - e * (2 * gain + 1)) / (2147483647 - e);
    }
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    return priv_of(effp)->flow(effp, ibuf, obuf, isamp, osamp);
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->sdm)
        return sdm_drain(p->sdm, obuf, osamp);
    *osamp = 0;
    return NYK_EOF;
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    sdm_close(p->sdm);
    p->sdm = nullptr;
    return NYK_SUCCESS;
}

} // namespace

const nyk_effect_handler_t* nki_dither_effect_fn(void)
{
    static const nyk_effect_handler_t handler = {
        .name = "dither",
        .usage = "[-S|-s|-f filter] [-a] [-p precision]\n"
                 "  (none)   Use TPDF\n"
                 "  -S       Use sloped TPDF (without noise shaping)\n"
                 "  -s       Shape noise (with shibata filter)\n"
                 "  -f name  Set shaping filter to one of: lipshitz, f-weighted,\n"
                 "           modified-e-weighted, improved-e-weighted, gesemann,\n"
                 "           shibata, low-shibata, high-shibata.\n"
                 "  -a       Automatically turn on & off dithering as needed (use with caution!)\n"
                 "  -p bits  Override the target sample precision",
        .flags = NYK_EFF_PRECISION,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
