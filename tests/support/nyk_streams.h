/* Small builders for the records a test hands to the stream interface:
 * what the caller asserts about a signal, and an encoding with the order
 * options left to the type, as the front end leaves them. */
#ifndef NYK_STREAMS_H
#define NYK_STREAMS_H

#include "nyk/nyk.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace nyk_test
{

inline nyk_signalinfo_t signal_of(double rate, unsigned channels, unsigned precision = 0,
                                  uint64_t length = 0)
{
    nyk_signalinfo_t s{};
    s.rate = rate;
    s.channels = channels;
    s.precision = precision;
    s.length = length;
    return s;
}

inline nyk_encodinginfo_t encoding_of(nyk_encoding_t e, unsigned bits)
{
    nyk_encodinginfo_t enc{};
    enc.encoding = e;
    enc.bits_per_sample = bits;
    enc.compression = HUGE_VAL;
    enc.reverse_bytes = enc.reverse_bits = enc.reverse_nibbles = nyk_option_default;
    return enc;
}

/* No encoding asserted, only the byte, bit and nibble order options (and
 * the opposite-endian switch) as the user gave them. */
inline nyk_encodinginfo_t orders_of(nyk_option_t bytes, nyk_option_t bits, nyk_option_t nibbles,
                                    nyk_bool opposite_endian)
{
    nyk_encodinginfo_t enc = encoding_of(NYK_ENCODING_UNKNOWN, 0);
    enc.reverse_bytes = bytes;
    enc.reverse_bits = bits;
    enc.reverse_nibbles = nibbles;
    enc.opposite_endian = opposite_endian;
    return enc;
}

/* Everything a test asks of an input: what its header said and every
 * sample, read in chunks of the given size.  `opened` is false when the
 * stream could not be opened; the stream is closed either way. */
struct read_result {
    bool opened = false;
    double rate = 0;
    unsigned channels = 0;
    nyk_encoding_t encoding = NYK_ENCODING_UNKNOWN;
    unsigned bits = 0;
    uint64_t length = 0;
    std::vector<std::string> comments;
    nyk_instrinfo_t instr{};
    nyk_loopinfo_t loops[2]{};
    std::vector<nyk_sample_t> samples;
};

inline read_result read_stream(nyk_format_t* ft, size_t chunk = 4096)
{
    read_result r;
    if (!ft)
        return r;
    r.opened = true;
    r.rate = ft->signal.rate;
    r.channels = ft->signal.channels;
    r.encoding = ft->encoding.encoding;
    r.bits = ft->encoding.bits_per_sample;
    r.length = ft->signal.length;
    for (char** c = ft->oob.comments; c && *c; ++c)
        r.comments.push_back(*c);
    r.instr = ft->oob.instr;
    r.loops[0] = ft->oob.loops[0];
    r.loops[1] = ft->oob.loops[1];
    std::vector<nyk_sample_t> buf(chunk);
    size_t n;
    while ((n = nyk_read(ft, buf.data(), chunk)) > 0)
        r.samples.insert(r.samples.end(), buf.begin(), buf.begin() + (ptrdiff_t)n);
    nyk_close(ft);
    return r;
}

inline read_result read_path(const std::string& path, const char* type = nullptr,
                             const nyk_encodinginfo_t* enc = nullptr)
{
    return read_stream(nyk_open_read(path.c_str(), nullptr, enc, type));
}

inline read_result read_mem(std::string data, const char* type = nullptr)
{
    return read_stream(nyk_open_mem_read(data.data(), data.size(), nullptr, nullptr, type));
}

/* Signal to error in dB over the common length, for lossy round trips. */
inline double snr_db(const std::vector<nyk_sample_t>& ref, const std::vector<nyk_sample_t>& got)
{
    double sig = 0, err = 0;
    for (size_t i = 0; i < std::min(ref.size(), got.size()); ++i) {
        sig += (double)ref[i] * ref[i];
        double e = (double)ref[i] - got[i];
        err += e * e;
    }
    return 10 * std::log10(sig / (err + 1));
}

} // namespace nyk_test

#endif
