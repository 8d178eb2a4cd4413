/* Small builders for the records a test hands to the stream interface:
 * what the caller asserts about a signal, and an encoding with the order
 * options left to the type, as the front end leaves them. */
#ifndef NYK_STREAMS_H
#define NYK_STREAMS_H

#include "nyk/nyk.h"

#include <cmath>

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

} // namespace nyk_test

#endif
