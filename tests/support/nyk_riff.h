/* Building and taking apart RIFF files by hand: chunks with their length
 * (and pad byte), the RIFF header, the WAV fmt body, the little- and
 * big-endian fields of a header, and the top-level chunks of a file.  For
 * fixtures that a writer would never make and for checking what one made. */
#ifndef NYK_RIFF_H
#define NYK_RIFF_H

#include "nyk_test.h"

#include <cstdint>
#include <string>
#include <utility>

namespace nyk_test
{

inline uint16_t le16_at(const std::string& s, size_t off)
{
    return (uint16_t)((uint8_t)s[off] | (uint8_t)s[off + 1] << 8);
}
inline uint32_t le32_at(const std::string& s, size_t off)
{
    return (uint32_t)(uint8_t)s[off] | (uint32_t)(uint8_t)s[off + 1] << 8 |
           (uint32_t)(uint8_t)s[off + 2] << 16 | (uint32_t)(uint8_t)s[off + 3] << 24;
}
inline uint32_t be32_at(const std::string& s, size_t off)
{
    return (uint32_t)(uint8_t)s[off] << 24 | (uint32_t)(uint8_t)s[off + 1] << 16 |
           (uint32_t)(uint8_t)s[off + 2] << 8 | (uint32_t)(uint8_t)s[off + 3];
}

/* A chunk stating the body's length, padded to an even size unless asked
 * not to be. */
inline std::string riff_chunk(const char* id, const std::string& body, bool pad = true)
{
    std::string s(id, 4);
    put_le32(s, (uint32_t)body.size());
    s += body;
    if (pad && body.size() % 2)
        s.push_back('\0');
    return s;
}

/* A chunk stating any length at all, for damaged files. */
inline std::string riff_chunk_len(const char* id, uint32_t len, const std::string& body)
{
    std::string s(id, 4);
    put_le32(s, len);
    return s + body;
}

/* magic, the length (by default the form type and body's), the form type
 * and the chunks. */
inline std::string riff_file(const std::string& body, uint32_t len = 0xFFFFFFFF,
                             const char* magic = "RIFF", const char* form = "WAVE")
{
    std::string s(magic, 4);
    put_le32(s, len == 0xFFFFFFFF ? (uint32_t)body.size() + 4 : len);
    return s + std::string(form, 4) + body;
}

/* The 16 bytes every WAV fmt chunk starts with; the byte rate follows from
 * the rate and the block size. */
inline std::string wav_fmt_body(uint16_t tag, uint16_t ch, uint32_t rate, uint16_t align,
                                uint16_t bits)
{
    std::string s;
    put_le16(s, tag);
    put_le16(s, ch);
    put_le32(s, rate);
    put_le32(s, rate * align);
    put_le16(s, align);
    put_le16(s, bits);
    return s;
}

/* Offset of the body and stated length of the first top-level chunk of a
 * little-endian RIFF file with that id; npos and 0 when there is none. */
inline std::pair<size_t, uint32_t> find_riff_chunk(const std::string& file, const char* id)
{
    for (size_t p = 12; p + 8 <= file.size();) {
        uint32_t len = le32_at(file, p + 4);
        if (file.compare(p, 4, id) == 0)
            return {p + 8, len};
        p += 8 + (size_t)len + (len & 1);
    }
    return {std::string::npos, 0};
}

} // namespace nyk_test

#endif
