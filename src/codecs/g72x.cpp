/* G.721 and G.723 ADPCM decoding.  Values the recommendations keep in 16
 * bits are stored in int16_t and every assignment back to them wraps as it
 * does there; intermediate sums run in int. */
#include "g72x.h"

#include <cstdlib>

namespace
{

/* Bits needed for a magnitude: 0 for 0, floor(log2 m) + 1 otherwise. */
inline int bit_length(int m) { return m <= 0 ? 0 : 32 - __builtin_clz((unsigned)m); }

/* The floating form of a 16-bit magnitude: 4-bit exponent, 6-bit mantissa,
 * 0x400 taken off for negative values. */
inline int16_t float_form(int mag, bool negative)
{
    // A magnitude of 100 has bit length 7 and mantissa 6400 >> 7 = 50, giving 7 * 64 + 50 = 498.
    // Magnitudes must stay below 0x8000, so that exponent and mantissa fit ten bits; taking off
    // 0x400 then changes the sign but leaves those ten bits as they were.
    const int e = bit_length(mag);
    const int f = (e << 6) + ((mag << 6) >> e);
    return (int16_t)(negative ? f - 0x400 : f);
}

// The three tables are indexed by the whole code, sign bit included. They are mirrored because a
// negative code is the complement of the positive one: in 4 bits, 7 and 8 share a magnitude.
struct rate_tables {
    int code_bits;
    int sign_bit;
    int sr_mask; /* magnitude bits of a negative dq added to the estimate */
    int wi_scale;
    const int16_t* dqln;
    const int16_t* wi;
    const int16_t* fi;
};

// With code 7, wi is 1122 * 32 = 35904, since this rate's wi table is stored divided by 32; the
// other two are stored at full scale.
constexpr int16_t g721_dqlntab[16] = {-2048, 4,   135, 213, 273, 323, 373, 425,
                                      425,   373, 323, 273, 213, 135, 4,   -2048};
constexpr int16_t g721_witab[16] = {-12,  18,  41,  64,  112, 198, 355, 1122,
                                    1122, 355, 198, 112, 64,  41,  18,  -12};
constexpr int16_t g721_fitab[16] = {0,    0,    0,   512, 512, 512, 1536, 3584,
                                    3584, 1536, 512, 512, 512, 0,   0,    0};

constexpr int16_t g723_24_dqlntab[8] = {-2048, 135, 273, 373, 373, 273, 135, -2048};
constexpr int16_t g723_24_witab[8] = {-128, 960, 4384, 18624, 18624, 4384, 960, -128};
constexpr int16_t g723_24_fitab[8] = {0, 512, 1024, 3584, 3584, 1024, 512, 0};

constexpr int16_t g723_40_dqlntab[32] = {-2048, -66, 28,  104, 169, 224, 274, 318, 358, 395,  429,
                                         459,   488, 514, 539, 566, 566, 539, 514, 488, 459,  429,
                                         395,   358, 318, 274, 224, 169, 104, 28,  -66, -2048};
constexpr int16_t g723_40_witab[32] = {448,   448,   768,   1248,  1280,  1312,  1856,  3200,
                                       4512,  5728,  7008,  8960,  11456, 14080, 16928, 22272,
                                       22272, 16928, 14080, 11456, 8960,  7008,  5728,  4512,
                                       3200,  1856,  1312,  1280,  1248,  768,   448,   448};
constexpr int16_t g723_40_fitab[32] = {
    0,    0,    0,    0,    0,    512,  512, 512, 512, 512, 1024, 1536, 2048, 2560, 3072, 3072,
    3072, 3072, 2560, 2048, 1536, 1024, 512, 512, 512, 512, 512,  0,    0,    0,    0,    0};

constexpr rate_tables g721 = {4, 0x08, 0x3FFF, 32, g721_dqlntab, g721_witab, g721_fitab};
constexpr rate_tables g723_24 = {3, 0x04, 0x3FFF, 1, g723_24_dqlntab, g723_24_witab, g723_24_fitab};
constexpr rate_tables g723_40 = {5, 0x10, 0x7FFF, 1, g723_40_dqlntab, g723_40_witab, g723_40_fitab};

// Prediction and step size must be taken from the state before the update changes it. On a fresh
// state code 7 gives dq = 22, an estimate of 0 and the result 88; code 8 gives -88. An output kind
// other than linear still advances the state, and its -1 cannot be mistaken for a sample, which is
// a multiple of 4.
int decode(const rate_tables& t, int code, int out_coding, nki_g72x_state* s)
{
    const int i = code & ((1 << t.code_bits) - 1);
    const int sezi = nki_g72x_predictor_zero(s);
    // Products from the multiplier carry one extra fraction bit, so the sums are halved here,
    // after adding and not term by term.
    const int16_t sez = (int16_t)(sezi >> 1);
    const int16_t se = (int16_t)((sezi + nki_g72x_predictor_pole(s)) >> 1);
    const int y = nki_g72x_step_size(s);
    const int16_t dq = (int16_t)nki_g72x_reconstruct(i & t.sign_bit, t.dqln[i], y);
    const int16_t sr = (int16_t)(dq < 0 ? se - (dq & t.sr_mask) : se + dq);
    const int16_t dqsez = (int16_t)(sr - se + sez);
    nki_g72x_update(t.code_bits, y, t.wi[i] * t.wi_scale, t.fi[i], dq, sr, dqsez, s);
    return out_coding == NKI_G72X_LINEAR ? sr * 4 : -1;
}

} // namespace

void nki_g72x_init_state(nki_g72x_state* s)
{
    *s = nki_g72x_state{};
    // The slow scale factor has six more fraction bits than the fast one: 34816 = 544 * 64, so
    // both start at the same value, the lower limit of yu.
    s->yl = 34816;
    s->yu = 544;
    // 32 is the floating form of zero (exponent 0, mantissa 32), the same value the update stores
    // for a zero.
    for (int16_t& v : s->dq)
        v = 32;
    for (int16_t& v : s->sr)
        v = 32;
}

// Multiplies mantissas and adds exponents, returning about twice the real product. With an = 4096
// (1.0) and srn = 498 (100), the exponents give 7 + 7 - 13 = 1 and the mantissas (32 * 50 + 48) >>
// 4 = 103, so the result is 206.
int nki_g72x_fmult(int an, int srn)
{
    const int16_t an16 = (int16_t)an, srn16 = (int16_t)srn;
    const int anmag = an16 > 0 ? an16 : (-an16) & 0x1FFF;
    /* A zero coefficient has bit length 0, hence exponent -6, and the
     * mantissa of 1.0; the product still rounds in its 0x30. */
    const int anexp = bit_length(anmag) - 6;
    const int anmant = anmag == 0 ? 32 : anexp >= 0 ? anmag >> anexp : anmag << -anexp;
    const int wanexp = anexp + ((srn16 >> 6) & 0xF) - 13;
    const int wanmant = (anmant * (srn16 & 0x3F) + 0x30) >> 4;
    const int retval = wanexp >= 0 ? (wanmant << wanexp) & 0x7FFF : wanmant >> -wanexp;
    return (an16 ^ srn16) < 0 ? -retval : retval;
}

int nki_g72x_predictor_zero(const nki_g72x_state* s)
{
    int sezi = 0;
    for (int i = 0; i < 6; ++i)
        sezi += nki_g72x_fmult(s->b[i] >> 2, s->dq[i]);
    return sezi;
}

int nki_g72x_predictor_pole(const nki_g72x_state* s)
{
    return nki_g72x_fmult(s->a[1] >> 2, s->sr[1]) + nki_g72x_fmult(s->a[0] >> 2, s->sr[0]);
}

int nki_g72x_step_size(const nki_g72x_state* s)
{
    // From 256 up the fast factor is used alone. Below that, ap / 4 is its weight in 64ths: yl =
    // 34816, yu = 1056 and ap = 128 give 544 + (512 * 32 >> 6) = 800.
    if (s->ap >= 256)
        return s->yu;
    int y = s->yl >> 6;
    const int dif = s->yu - y;
    const int al = s->ap >> 2;
    // The 0x3F makes the shift round a negative correction towards zero, as it does a positive
    // one.
    if (dif > 0)
        y += (dif * al) >> 6;
    else if (dif < 0)
        y += (dif * al + 0x3F) >> 6;
    return y;
}

// Turns a base-2 logarithm with 7 fraction bits back into a magnitude. For dqln = 425 and y = 544
// the sum is 561: exponent 4, fraction 49, so (177 << 7) >> 10 = 22. The result is sign and
// magnitude, not two's complement: -22 is returned as 22 - 0x8000, and -0x8000 is a negative zero.
int nki_g72x_reconstruct(int sign, int dqln, int y)
{
    const int16_t dql = (int16_t)(dqln + (y >> 2));
    if (dql < 0)
        return sign ? -0x8000 : 0;
    // With y at most 5120 and the largest table entry 566, dql reaches 1846 and the exponent 14,
    // so the shift count below stays non-negative.
    const int dex = (dql >> 7) & 15;
    const int dqt = 128 + (dql & 127);
    const int16_t dq = (int16_t)((dqt << 7) >> (14 - dex));
    return sign ? dq - 0x8000 : dq;
}

void nki_g72x_update(int code_size, int y, int wi, int fi, int dq_in, int sr_in, int dqsez_in,
                     nki_g72x_state* s)
{
    const int16_t dq = (int16_t)dq_in, sr = (int16_t)sr_in, dqsez = (int16_t)dqsez_in;
    const int16_t pk0 = dqsez < 0 ? 1 : 0;
    const int16_t mag = (int16_t)(dq & 0x7FFF);

    /* Transition detection, on the scale factor before this update. */
    const int ylint = s->yl >> 15;
    const int ylfrac = (s->yl >> 10) & 0x1F;
    // The threshold is three quarters of the slow step size: yl = 34816 gives 34 << 1 = 68, then
    // 51. The cap for ylint above 9 keeps the value within 16 bits.
    const int16_t thr1 = (int16_t)((32 + ylfrac) << ylint);
    const int16_t thr2 = ylint > 9 ? (int16_t)(31 << 10) : thr1;
    const int16_t dqthr = (int16_t)((thr2 + (thr2 >> 1)) >> 1);
    const bool tr = s->td != 0 && mag > dqthr;

    int yu = y + ((wi - y) >> 5);
    yu = yu < 544 ? 544 : yu > 5120 ? 5120 : yu;
    s->yu = (int16_t)yu;
    // Uses the yu just clamped, so the slow factor follows it with a weight of 1/64.
    s->yl += s->yu + ((-s->yl) >> 6);

    int16_t a2p = 0;
    // A transition clears the predictor; a2p stays 0, so no tone is flagged below.
    if (tr) {
        s->a[0] = s->a[1] = 0;
        for (int16_t& b : s->b)
            b = 0;
    } else {
        const int16_t pks1 = (int16_t)(pk0 ^ s->pk[0]);
        a2p = (int16_t)(s->a[1] - (s->a[1] >> 7));
        if (dqsez != 0) {
            // Reads a[0] before its own update further down. The outer branches hold the step
            // within -256 to 255.
            const int16_t fa1 = pks1 ? s->a[0] : (int16_t)-s->a[0];
            if (fa1 < -8191)
                a2p = (int16_t)(a2p - 0x100);
            else if (fa1 > 8191)
                a2p = (int16_t)(a2p + 0xFF);
            else
                a2p = (int16_t)(a2p + (fa1 >> 5));
            // Both arms move a2p by 128 and limit the result to 12288 either way; the thresholds
            // already include the step.
            if (pk0 ^ s->pk[1]) {
                if (a2p <= -12160)
                    a2p = -12288;
                else if (a2p >= 12416)
                    a2p = 12288;
                else
                    a2p = (int16_t)(a2p - 0x80);
            } else if (a2p <= -12416) {
                a2p = -12288;
            } else if (a2p >= 12160) {
                a2p = 12288;
            } else {
                a2p = (int16_t)(a2p + 0x80);
            }
        }
        s->a[1] = a2p;
        s->a[0] = (int16_t)(s->a[0] - (s->a[0] >> 8));
        if (dqsez != 0)
            s->a[0] = (int16_t)(pks1 == 0 ? s->a[0] + 192 : s->a[0] - 192);
        // The limit for a[0] depends on the new a[1], so a[1] has to be settled first.
        const int a1ul = 15360 - a2p;
        if (s->a[0] < -a1ul)
            s->a[0] = (int16_t)-a1ul;
        else if (s->a[0] > a1ul)
            s->a[0] = (int16_t)a1ul;

        for (int i = 0; i < 6; ++i) {
            s->b[i] = (int16_t)(s->b[i] - (s->b[i] >> (code_size == 5 ? 9 : 8)));
            // Compares signs with the old history, so this must run before dq is shifted. A zero
            // difference only lets the coefficients decay.
            if (mag != 0)
                s->b[i] = (int16_t)((dq ^ s->dq[i]) >= 0 ? s->b[i] + 128 : s->b[i] - 128);
        }
    }

    for (int i = 5; i > 0; --i)
        s->dq[i] = s->dq[i - 1];
    s->dq[0] = mag == 0 ? (int16_t)(dq >= 0 ? 0x20 : 0xFC20) : float_form(mag, dq < 0);

    // Unlike dq, sr is plain two's complement. -32768 is handled apart because its magnitude would
    // need exponent 16, which does not fit four bits.
    s->sr[1] = s->sr[0];
    if (sr == 0)
        s->sr[0] = 0x20;
    else if (sr > 0)
        s->sr[0] = float_form(sr, false);
    else if (sr > -32768)
        s->sr[0] = float_form(-sr, true);
    else
        s->sr[0] = (int16_t)0xFC20;

    s->pk[1] = s->pk[0];
    s->pk[0] = pk0;

    // Set for the next call's transition test, and also read by the speed control below.
    s->td = !tr && a2p < -11776;

    // dml averages fi * 4, so dms is shifted left by 2 wherever the two are compared.
    s->dms = (int16_t)(s->dms + ((fi - s->dms) >> 5));
    s->dml = (int16_t)(s->dml + (((fi << 2) - s->dml) >> 7));

    // ap falls towards 0 (slow factor) while the averages agree within an eighth, and otherwise
    // rises towards 512. After a transition, 256 makes the next step size the fast factor at once.
    if (tr)
        s->ap = 256;
    else if (y >= 1536 && s->td == 0 && std::abs((s->dms << 2) - s->dml) < (s->dml >> 3))
        s->ap = (int16_t)(s->ap + ((-s->ap) >> 4));
    else
        s->ap = (int16_t)(s->ap + ((0x200 - s->ap) >> 4));
}

int nki_g721_decoder(int code, int out_coding, nki_g72x_state* state)
{
    return decode(g721, code, out_coding, state);
}

int nki_g723_24_decoder(int code, int out_coding, nki_g72x_state* state)
{
    return decode(g723_24, code, out_coding, state);
}

// The 5-bit code size also selects the slower decay of the zero coefficients in the update, 1/512
// instead of 1/256.
int nki_g723_40_decoder(int code, int out_coding, nki_g72x_state* state)
{
    return decode(g723_40, code, out_coding, state);
}
