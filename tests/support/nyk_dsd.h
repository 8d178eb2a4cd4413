/* Helpers shared by the DSD container tests: writing and reading 1-bit
 * streams through the library, and DSD bit patterns. */
#ifndef NYK_DSD_H
#define NYK_DSD_H

#include "nyk/nyk.h"
#include "nyk_messages.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dsd_test
{

constexpr nyk_sample_t one = NYK_SAMPLE_MAX;
constexpr nyk_sample_t zero = -NYK_SAMPLE_MAX;

/* Frames of DSD samples from a deterministic bit pattern (an LCG), so that
 * every channel and position differs. */
inline std::vector<nyk_sample_t> pattern(size_t frames, unsigned channels, uint32_t seed = 7)
{
    std::vector<nyk_sample_t> s(frames * channels);
    uint32_t x = seed;
    for (auto& v : s) {
        x = x * 1664525u + 1013904223u;
        v = (x >> 31) ? one : zero;
    }
    return s;
}

/* Writes samples to path as the given type; the close result, or -100 when
 * the output did not open. */
inline int write_dsd(const std::string& path, const char* type, double rate, unsigned channels,
                     const std::vector<nyk_sample_t>& samples)
{
    nyk_signalinfo_t sig = nyk_test::signal_of(rate, channels, 1);
    nyk_encodinginfo_t enc = nyk_test::encoding_of(NYK_ENCODING_DSD, 1);
    nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, &enc, type, nullptr, nullptr);
    if (!ft)
        return -100;
    if (!samples.empty() && nyk_write(ft, samples.data(), samples.size()) != samples.size()) {
        nyk_close(ft);
        return -101;
    }
    return nyk_close(ft);
}

struct Read {
    bool opened = false;
    nyk_signalinfo_t signal{};
    nyk_encodinginfo_t encoding{};
    std::vector<std::string> comments;
    std::vector<nyk_sample_t> samples;
};

/* Reads a whole file in requests of `chunk` samples (rounded down to whole
 * frames by the readers themselves). */
inline Read read_dsd(const std::string& path, const char* type = nullptr, size_t chunk = 8192)
{
    Read r;
    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, type);
    if (!ft)
        return r;
    r.opened = true;
    r.signal = ft->signal;
    r.encoding = ft->encoding;
    for (char** c = ft->oob.comments; c && *c; ++c)
        r.comments.emplace_back(*c);
    std::vector<nyk_sample_t> buf(chunk);
    size_t n;
    while ((n = nyk_read(ft, buf.data(), buf.size())) > 0)
        r.samples.insert(r.samples.end(), buf.begin(), buf.begin() + (long)n);
    nyk_close(ft);
    return r;
}

inline uint64_t le64_at(const std::string& s, size_t off)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = v << 8 | (uint8_t)s[off + (size_t)i];
    return v;
}
inline uint32_t le32_at(const std::string& s, size_t off)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | (uint8_t)s[off + (size_t)i];
    return v;
}
inline uint64_t be64_at(const std::string& s, size_t off)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v = v << 8 | (uint8_t)s[off + i];
    return v;
}
inline uint32_t be32_at(const std::string& s, size_t off)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = v << 8 | (uint8_t)s[off + i];
    return v;
}
inline void put_le64(std::string& s, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        s += (char)(v >> (8 * i));
}
inline void put_be64(std::string& s, uint64_t v)
{
    for (int i = 7; i >= 0; --i)
        s += (char)(v >> (8 * i));
}

} // namespace dsd_test

#endif
