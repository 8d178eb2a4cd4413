/* Moving 1-bit DSD samples between bytes and full-scale samples, shared by
 * the DSD containers.  A 1 bit is NYK_SAMPLE_MAX, a 0 bit -NYK_SAMPLE_MAX;
 * a sample above zero packs as 1.  The tables are built at compile time;
 * the 16-sample moves use SSE2 where the compiler has it. */
#ifndef NKI_DSD_BITS_H
#define NKI_DSD_BITS_H

#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace nki_dsd
{

constexpr nyk_sample_t bit_sample(unsigned bit) { return bit ? NYK_SAMPLE_MAX : -NYK_SAMPLE_MAX; }

/* The 8 samples of every byte value, bit 0 first (msb_first: bit 7 first). */
template <bool msb_first> struct byte_samples {
    nyk_sample_t s[256][8];
    constexpr byte_samples() : s{}
    {
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned i = 0; i < 8; ++i)
                s[b][i] = bit_sample(b >> (msb_first ? 7 - i : i) & 1);
    }
};
inline constexpr byte_samples<false> lsb_samples{};
inline constexpr byte_samples<true> msb_samples{};

/* Each bit of a byte moved to an even position, and back: two channels'
 * bytes interleave into the 16 samples of a stereo byte pair. */
struct spread_table {
    uint16_t s[256];
    constexpr spread_table() : s{}
    {
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned i = 0; i < 8; ++i)
                s[b] |= (uint16_t)((b >> i & 1) << (2 * i));
    }
};
inline constexpr spread_table spread{};
struct even_table {
    uint8_t s[256];
    constexpr even_table() : s{}
    {
        for (unsigned b = 0; b < 256; ++b)
            for (unsigned i = 0; i < 4; ++i)
                s[b] |= (uint8_t)((b >> (2 * i) & 1) << i);
    }
};
inline constexpr even_table evens{};

/* The stereo pair of bytes whose bits 0..7 interleave as bits 0..15 of w. */
inline uint8_t even_byte(unsigned w)
{
    return (uint8_t)(evens.s[w & 0xff] | evens.s[w >> 8 & 0xff] << 4);
}

/* The 16 samples of bits 0..15 of w, bit 0 first. */
inline void expand16(uint32_t w, nyk_sample_t* o)
{
#ifdef __SSE2__
    const __m128i v = _mm_set1_epi32((int)w);
    const __m128i zero_bit = _mm_set1_epi32(-NYK_SAMPLE_MAX);
    /* -NYK_SAMPLE_MAX ^ NYK_SAMPLE_MAX: what a 1 bit changes. */
    const __m128i flip = _mm_set1_epi32((int)0xfffffffe);
    for (int q = 0; q < 4; ++q) {
        const __m128i m = _mm_setr_epi32(1 << (4 * q), 2 << (4 * q), 4 << (4 * q), 8 << (4 * q));
        const __m128i set = _mm_cmpeq_epi32(_mm_and_si128(v, m), m);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + 4 * q),
                         _mm_xor_si128(zero_bit, _mm_and_si128(set, flip)));
    }
#else
    for (unsigned i = 0; i < 16; ++i)
        o[i] = bit_sample(w >> i & 1);
#endif
}

/* Bit j of the result: sample j of the 16 is above zero. */
inline unsigned positive16(const nyk_sample_t* s)
{
#ifdef __SSE2__
    const __m128i z = _mm_setzero_si128();
    unsigned w = 0;
    for (int q = 0; q < 4; ++q) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * q));
        w |= (unsigned)_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(v, z))) << (4 * q);
    }
    return w;
#else
    unsigned w = 0;
    for (unsigned i = 0; i < 16; ++i)
        w |= (unsigned)(s[i] > 0) << i;
    return w;
#endif
}

} // namespace nki_dsd

#endif
