/* G.711 u-law and A-law tables.
 *
 * The tables are computed by the companding rules at compile time, so they
 * are constant data that no static initialiser has to run before another
 * module can use them.  Codes are as transmitted on the line: u-law codes
 * are complemented, A-law codes have their even bits inverted (XOR 0x55).
 *
 * Decoded values are 16-bit: the 14-bit u-law value times 4 and the 13-bit
 * A-law value times 8.  The encoders take 14-bit (u-law) and 13-bit (A-law)
 * two's-complement values offset to be non-negative table indexes.
 */
#include "nyk/nyk.h"

#include <cstddef>
#include <cstdint>

namespace
{

constexpr int ulaw_bias = 0x84; /* 33 in 14-bit units, times 4 */
constexpr int ulaw_clip = 8159; /* largest 14-bit magnitude the law codes */

constexpr int16_t ulaw_decode(unsigned code)
{
    unsigned u = ~code & 0xFFu;
    int t = (int)(((u & 0x0Fu) << 3) + ulaw_bias) << ((u & 0x70u) >> 4);
    return (int16_t)((u & 0x80u) ? ulaw_bias - t : t - ulaw_bias);
}

constexpr int16_t alaw_decode(unsigned code)
{
    unsigned a = (code ^ 0x55u) & 0xFFu;
    int t = (int)((a & 0x0Fu) << 4);
    unsigned seg = (a & 0x70u) >> 4;
    if (seg == 0)
        t += 8;
    else
        t = (t + 0x108) << (seg - 1);
    return (int16_t)((a & 0x80u) ? t : -t);
}

/* Smallest segment whose end is not below the magnitude; 8 if none. */
constexpr unsigned segment(int magnitude, int first_end)
{
    unsigned seg = 0;
    for (int end = first_end; seg < 8 && magnitude > end; end = end * 2 + 1)
        ++seg;
    return seg;
}

/* v: 14-bit two's-complement value.  Negative values code their magnitude
 * with the sign bit clear, so the law is symmetric about zero. */
constexpr uint8_t ulaw_encode(int v)
{
    unsigned mask = 0xFF;
    if (v < 0) {
        v = -v;
        mask = 0x7F;
    }
    if (v > ulaw_clip)
        v = ulaw_clip;
    v += ulaw_bias >> 2;
    unsigned seg = segment(v, 0x3F);
    if (seg >= 8)
        return (uint8_t)(0x7F ^ mask);
    return (uint8_t)(((seg << 4) | ((unsigned)(v >> (seg + 1)) & 0x0Fu)) ^ mask);
}

/* v: 13-bit two's-complement value.  A-law codes negative values by their
 * one's complement, which has no negative zero. */
constexpr uint8_t alaw_encode(int v)
{
    unsigned mask = 0xD5;
    if (v < 0) {
        mask = 0x55;
        v = -v - 1;
    }
    unsigned seg = segment(v, 0x1F);
    if (seg >= 8)
        return (uint8_t)(0x7F ^ mask);
    unsigned quant = (unsigned)(v >> (seg < 2 ? 1 : seg)) & 0x0Fu;
    return (uint8_t)(((seg << 4) | quant) ^ mask);
}

constexpr int16_t ulaw_entry(std::size_t i) { return ulaw_decode((unsigned)i); }
constexpr int16_t alaw_entry(std::size_t i) { return alaw_decode((unsigned)i); }
constexpr uint8_t ulaw14_entry(std::size_t i) { return ulaw_encode((int)i - 8192); }
constexpr uint8_t alaw13_entry(std::size_t i) { return alaw_encode((int)i - 4096); }

} // namespace

/* Expands f(n), f(n+1), ... for blocks of 4^k entries, so that each table is
 * an ordinary constant-initialised array. */
#define NKI_G711_R4(f, n) f((n)), f((n) + 1), f((n) + 2), f((n) + 3)
#define NKI_G711_R16(f, n)                                                                         \
    NKI_G711_R4(f, (n)), NKI_G711_R4(f, (n) + 4), NKI_G711_R4(f, (n) + 8), NKI_G711_R4(f, (n) + 12)
#define NKI_G711_R64(f, n)                                                                         \
    NKI_G711_R16(f, (n)), NKI_G711_R16(f, (n) + 16), NKI_G711_R16(f, (n) + 32),                    \
        NKI_G711_R16(f, (n) + 48)
#define NKI_G711_R256(f, n)                                                                        \
    NKI_G711_R64(f, (n)), NKI_G711_R64(f, (n) + 64), NKI_G711_R64(f, (n) + 128),                   \
        NKI_G711_R64(f, (n) + 192)
#define NKI_G711_R1024(f, n)                                                                       \
    NKI_G711_R256(f, (n)), NKI_G711_R256(f, (n) + 256), NKI_G711_R256(f, (n) + 512),               \
        NKI_G711_R256(f, (n) + 768)
#define NKI_G711_R4096(f, n)                                                                       \
    NKI_G711_R1024(f, (n)), NKI_G711_R1024(f, (n) + 1024), NKI_G711_R1024(f, (n) + 2048),          \
        NKI_G711_R1024(f, (n) + 3072)

extern const int16_t nki_ulaw2linear16[256] = {NKI_G711_R256(ulaw_entry, 0)};
extern const int16_t nki_alaw2linear16[256] = {NKI_G711_R256(alaw_entry, 0)};
extern const uint8_t nki_14linear2ulaw[16384] = {
    NKI_G711_R4096(ulaw14_entry, 0), NKI_G711_R4096(ulaw14_entry, 4096),
    NKI_G711_R4096(ulaw14_entry, 8192), NKI_G711_R4096(ulaw14_entry, 12288)};
extern const uint8_t nki_13linear2alaw[8192] = {NKI_G711_R4096(alaw13_entry, 0),
                                                NKI_G711_R4096(alaw13_entry, 4096)};
