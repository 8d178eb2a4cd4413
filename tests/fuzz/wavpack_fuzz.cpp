/* libFuzzer entry point for the WavPack reader: opens the input as a WavPack file
 * from memory, reads it to the end, seeks back to the start and reads a
 * little again.  Any crash, hang or sanitizer report is a bug. */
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
    nyk_format_t* ft = nyk_open_mem_read(copy.data(), copy.size(), nullptr, nullptr, "wv");
    if (!ft)
        return 0;
    static nyk_sample_t buf[4096];
    /* Silence packs into a few bytes per block, so a block (32 bytes of
     * header at least) may stand for many samples; a bound far above what
     * any block can hold still turns a read loop that never ends into a
     * finding. */
    uint64_t limit = ((uint64_t)size / 32 + 1) * ((uint64_t)1 << 22), total = 0;
    size_t n;
    while ((n = nyk_read(ft, buf, 4096)) > 0) {
        total += n;
        if (total > limit)
            __builtin_trap();
    }
    if (nyk_seek(ft, 0, NYK_SEEK_SET) == NYK_SUCCESS)
        nyk_read(ft, buf, 1000);
    nyk_close(ft);
    return 0;
}
