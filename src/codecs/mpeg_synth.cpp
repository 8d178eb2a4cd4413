/* Each slot: V = N S with N[i][k] = cos((16 + i)(2k + 1) pi / 64), i < 64,
 * which needs only the 32-point transform A[r] = sum S[k] cos(r (2k + 1)
 * pi / 64): V[i] = A[16 + i] (i <= 16), -A[48 - i] (i < 48), -A[i - 48].
 * The output then windows the 16 newest V vectors. */
#include "codecs/mpeg_synth.h"

#include <cmath>
#include <cstring>

namespace
{

/* S[31 - k] meets cos(r (63 - 2k) pi / 64) = (-1)^r cos(r (2k + 1) pi / 64),
 * so the even r need only the sums S[k] + S[31 - k] and the odd r the
 * differences: two 16 by 16 products instead of one 32 by 32. */
struct cosine_table {
    alignas(32) float even[16][16]; /* even[k][q] = cos(2q (2k + 1) pi / 64) */
    alignas(32) float odd[16][16];  /* odd[k][q] = cos((2q + 1)(2k + 1) pi / 64) */
    cosine_table()
    {
        for (int k = 0; k < 16; ++k)
            for (int q = 0; q < 16; ++q) {
                even[k][q] = (float)std::cos(M_PI * (2 * q) * (2 * k + 1) / 64.0);
                odd[k][q] = (float)std::cos(M_PI * (2 * q + 1) * (2 * k + 1) / 64.0);
            }
    }
};

const cosine_table& cosines()
{
    static const cosine_table t;
    return t;
}

} // namespace

nki_mpeg_synth::nki_mpeg_synth(const float* window)
{
    std::memcpy(d_, window, sizeof d_);
    reset();
}

void nki_mpeg_synth::reset()
{
    std::memset(v_, 0, sizeof v_);
    offset_ = 0;
}

/* Four floats at a time, spelled out so that the products run along the
 * contiguous rows (left to itself the compiler vectorises the outer loops,
 * across rows, which is several times slower). */
typedef float v4 __attribute__((vector_size(16)));

static inline v4 load4(const float* p)
{
    v4 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
static inline void store4(float* p, v4 v) { __builtin_memcpy(p, &v, sizeof v); }

void nki_mpeg_synth::run(const int32_t (*subbands)[bands], size_t slots, int fraction_bits,
                         float* out)
{
    const float scale = std::ldexp(1.0f, -fraction_bits);
    const cosine_table& c = cosines();
    for (size_t s = 0; s < slots; ++s) {
        v4 ae[4] = {}, ao[4] = {};
        for (int k = 0; k < 16; ++k) {
            const float lo = (float)subbands[s][k] * scale;
            const float hi = (float)subbands[s][31 - k] * scale;
            const float sum = lo + hi, diff = lo - hi;
            for (int q = 0; q < 4; ++q) {
                ae[q] += sum * load4(&c.even[k][4 * q]);
                ao[q] += diff * load4(&c.odd[k][4 * q]);
            }
        }
        alignas(16) float e[16], o16[16], a[33];
        for (int q = 0; q < 4; ++q) {
            store4(e + 4 * q, ae[q]);
            store4(o16 + 4 * q, ao[q]);
        }
        for (int q = 0; q < 16; ++q) {
            a[2 * q] = e[q];
            a[2 * q + 1] = o16[q];
        }
        a[32] = 0;
        /* The ring holds each V twice (at o and o + history) so every
         * block of the window below is contiguous. */
        offset_ = (unsigned)((offset_ + history - 64) % history);
        float* v = v_ + offset_;
        for (int i = 0; i <= 16; ++i)
            v[i] = a[16 + i];
        for (int i = 17; i < 48; ++i)
            v[i] = -a[48 - i];
        for (int i = 48; i < 64; ++i)
            v[i] = -a[i - 48];
        std::memcpy(v + history, v, 64 * sizeof(float));
        /* U[64 i + j] = V[128 i + j], U[64 i + 32 + j] = V[128 i + 96 + j],
         * V counted from the newest vector. */
        v4 acc[8] = {};
        for (int i = 0; i < 8; ++i) {
            const float* u0 = v + 128 * i;
            const float* u1 = v + 128 * i + 96;
            const float* d0 = d_ + 64 * i;
            const float* d1 = d_ + 64 * i + 32;
            for (int j = 0; j < 8; ++j)
                acc[j] += load4(d0 + 4 * j) * load4(u0 + 4 * j) + load4(d1 + 4 * j) * load4(u1 + 4 * j);
        }
        for (int j = 0; j < 8; ++j)
            store4(out + 32 * s + 4 * j, acc[j]);
    }
}
