/* libFuzzer entry point for the MP3 reader: opens the input as an MP3 file
 * from memory, reads it to the end, seeks into it and back to the start,
 * reading a little after each seek.  Any crash, hang or sanitizer report is a bug. */
#include "fuzz_init.h"
#include "nyk/nyk.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_init_library();
    if (size == 0)
        return 0;
    /* The reader may not write to its input, but memory streams take a
     * mutable buffer. */
    std::vector<uint8_t> copy(data, data + size);
    nyk_format_t* ft = nyk_open_mem_read(copy.data(), copy.size(), nullptr, nullptr, "mp3");
    if (!ft)
        return 0;
    static nyk_sample_t buf[4096];
    /* The smallest frame (24 bytes at 8 kbit/s) holds 576 samples per
     * channel, so a bound well above that turns a read loop that never
     * ends into a finding. */
    uint64_t limit = 2 * 1152 * ((uint64_t)size / 24 + 2), total = 0;
    size_t n;
    while ((n = nyk_read(ft, buf, 4096)) > 0) {
        total += n;
        if (total > limit)
            __builtin_trap();
    }
    /* Seeks into the middle, past the CBR jump, and back to the start. */
    for (uint64_t at : {(uint64_t)2 * 1152 * 100 + 20, (uint64_t)0})
        if (nyk_seek(ft, at, NYK_SEEK_SET) == NYK_SUCCESS)
            nyk_read(ft, buf, 1000);
    nyk_close(ft);
    return 0;
}
