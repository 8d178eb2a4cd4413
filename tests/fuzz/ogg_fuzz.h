/* The body of the Ogg readers' libFuzzer entry points: opens the input as
 * the given type from memory, reads it to the end in odd-sized pieces (so
 * packets are split between reads), seeks into the middle and back to the
 * start and reads a little after each.  Any crash, hang or sanitizer report
 * is a bug. */
#ifndef NYK_OGG_FUZZ_H
#define NYK_OGG_FUZZ_H

#include "fuzz_init.h"
#include "nyk/nyk.h"

#include <cstdint>
#include <vector>

/* frames_per_byte: the most frames a packet can stand for per byte of it;
 * more output than that is a reader that makes audio up or never ends. */
inline int fuzz_ogg_reader(const uint8_t* data, size_t size, const char* type,
                           uint64_t frames_per_byte)
{
    fuzz_init_library();
    if (size == 0)
        return 0;
    /* Memory streams take a mutable buffer. */
    std::vector<uint8_t> copy(data, data + size);
    nyk_signalinfo_t ignore{};
    ignore.length = NYK_LENGTH_IGNORE; /* read what the packets hold, whatever the pages say */
    nyk_format_t* ft = nyk_open_mem_read(copy.data(), copy.size(), &ignore, nullptr, type);
    if (!ft)
        return 0;
    static nyk_sample_t buf[4093 * 8];
    const size_t channels = ft->signal.channels;
    const size_t chunk = channels <= 8 ? 4093 * channels : 4093;
    const uint64_t limit = (uint64_t)size * frames_per_byte * channels + 100000;
    uint64_t total = 0;
    size_t n;
    while ((n = nyk_read(ft, buf, chunk)) > 0) {
        total += n;
        if (total > limit)
            __builtin_trap();
    }
    const uint64_t frames = total / channels;
    if (nyk_seek(ft, (frames / 2 + 1) * channels, NYK_SEEK_SET) == NYK_SUCCESS)
        nyk_read(ft, buf, chunk);
    if (nyk_seek(ft, 0, NYK_SEEK_SET) == NYK_SUCCESS)
        nyk_read(ft, buf, chunk);
    nyk_close(ft);
    return 0;
}

#endif
