/* The body of the DSD readers' libFuzzer entry points: opens the input as
 * the given type from memory, reads it to the end in requests of whole
 * bytes and of odd sizes, seeks into the middle, to a few samples before the
 * end and back to the start, and reads after each.  Any crash, hang or
 * sanitizer report is a bug. */
#ifndef NYK_DSD_FUZZ_H
#define NYK_DSD_FUZZ_H

#include "fuzz_init.h"
#include "nyk/nyk.h"

#include <algorithm>
#include <cstdint>
#include <vector>

inline int fuzz_dsd_reader(const uint8_t* data, size_t size, const char* type)
{
    fuzz_init_library();
    if (size == 0)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    nyk_format_t* ft = nyk_open_mem_read(copy.data(), copy.size(), nullptr, nullptr, type);
    if (!ft)
        return 0;
    const size_t ch = ft->signal.channels;
    /* Every sample is one bit of the input: more than 8 per byte is a
     * reader that makes audio up or never ends. */
    const uint64_t limit = 8 * (uint64_t)size;
    std::vector<nyk_sample_t> buf(8 * ch * std::max<size_t>(1, 4096 / ch) + 5 * ch);
    uint64_t total = 0;
    size_t n;
    for (size_t round = 0; (n = nyk_read(ft, buf.data(), round % 2 ? 8 * ch : buf.size())) > 0;
         ++round) {
        total += n;
        if (total > limit)
            __builtin_trap();
    }
    const uint64_t frames = total / ch;
    for (uint64_t to : {frames / 2 + 3, frames > 5 ? frames - 5 : 0, (uint64_t)0})
        if (nyk_seek(ft, to * ch, NYK_SEEK_SET) == NYK_SUCCESS) {
            uint64_t again = 0;
            while ((n = nyk_read(ft, buf.data(), buf.size())) > 0 && again <= limit)
                again += n;
            if (again > limit)
                __builtin_trap();
        }
    nyk_close(ft);
    return 0;
}

#endif
