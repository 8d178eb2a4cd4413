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

/* Eight floats at a time, spelled out so that the products run along the
 * contiguous rows (left to itself the compiler vectorises the outer loops,
 * across rows, which is several times slower).  Without wider registers
 * the compiler splits each into two four-wide operations. */
typedef float v8 __attribute__((vector_size(32), aligned(4), __may_alias__));

/* The vectors are read and written in place: passing them to or from a
 * function would tie the code to one calling convention. */
#define AT8(p) (*reinterpret_cast<v8*>(p))
#define CAT8(p) (*reinterpret_cast<const v8*>(p))

/* One slot: 32 subband samples into the ring at v_ (the newest V written
 * at *offset) and 32 outputs. */
inline __attribute__((always_inline)) void slot(const int32_t* sb, float scale, const float* d,
                                                float* ring, unsigned* offset, size_t history,
                                                float* out)
{
    const cosine_table& c = cosines();
    v8 ae[2] = {}, ao[2] = {};
    for (int k = 0; k < 16; ++k) {
        const float lo = (float)sb[k] * scale;
        const float hi = (float)sb[31 - k] * scale;
        const float sum = lo + hi, diff = lo - hi;
        for (int q = 0; q < 2; ++q) {
            ae[q] += sum * CAT8(&c.even[k][8 * q]);
            ao[q] += diff * CAT8(&c.odd[k][8 * q]);
        }
    }
    alignas(32) float e[16], o[16], a[33];
    for (int q = 0; q < 2; ++q) {
        AT8(e + 8 * q) = ae[q];
        AT8(o + 8 * q) = ao[q];
    }
    for (int q = 0; q < 16; ++q) {
        a[2 * q] = e[q];
        a[2 * q + 1] = o[q];
    }
    a[32] = 0;
    /* The ring holds each V twice (at o and o + history) so every block of
     * the window below is contiguous. */
    *offset = (unsigned)((*offset + history - 64) % history);
    float* v = ring + *offset;
    for (int i = 0; i <= 16; ++i)
        v[i] = a[16 + i];
    for (int i = 17; i < 48; ++i)
        v[i] = -a[48 - i];
    for (int i = 48; i < 64; ++i)
        v[i] = -a[i - 48];
    std::memcpy(v + history, v, 64 * sizeof(float));
    /* U[64 i + j] = V[128 i + j], U[64 i + 32 + j] = V[128 i + 96 + j], V
     * counted from the newest vector. */
    v8 acc[4] = {};
    for (int i = 0; i < 8; ++i) {
        const float* u0 = v + 128 * i;
        const float* u1 = v + 128 * i + 96;
        const float* d0 = d + 64 * i;
        const float* d1 = d + 64 * i + 32;
        for (int j = 0; j < 4; ++j)
            acc[j] += CAT8(d0 + 8 * j) * CAT8(u0 + 8 * j) + CAT8(d1 + 8 * j) * CAT8(u1 + 8 * j);
    }
    for (int j = 0; j < 4; ++j)
        AT8(out + 8 * j) = acc[j];
}

typedef void slots_fn(const int32_t (*)[32], size_t, float, const float*, float*, unsigned*, size_t,
                      float*);

void slots_generic(const int32_t (*sb)[32], size_t n, float scale, const float* d, float* ring,
                   unsigned* offset, size_t history, float* out)
{
    for (size_t s = 0; s < n; ++s)
        slot(sb[s], scale, d, ring, offset, history, out + 32 * s);
}

__attribute__((target("avx2,fma"))) void slots_avx2(const int32_t (*sb)[32], size_t n, float scale,
                                                    const float* d, float* ring, unsigned* offset,
                                                    size_t history, float* out)
{
    for (size_t s = 0; s < n; ++s)
        slot(sb[s], scale, d, ring, offset, history, out + 32 * s);
}

slots_fn* choose_slots()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") ? slots_avx2
                                                                           : slots_generic;
}

#undef AT8
#undef CAT8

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

void nki_mpeg_synth::run(const int32_t (*subbands)[bands], size_t slots, int fraction_bits,
                         float* out)
{
    static slots_fn* const fn = choose_slots();
    fn(subbands, slots, std::ldexp(1.0f, -fraction_bits), d_, v_, &offset_, history, out);
}
