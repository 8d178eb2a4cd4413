/* libFuzzer entry point for the WAV reader: opens the input as a WAV file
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
    nyk_format_t* ft = nyk_open_mem_read(copy.data(), copy.size(), nullptr, nullptr, "wav");
    if (!ft)
        return 0;
    static nyk_sample_t buf[4096];
    /* Input of n bytes decodes to at most a few samples per byte (4-bit
     * codecs, GSM's 320 samples per 65 bytes), so a bound well above that
     * turns a read loop that never ends into a finding. */
    uint64_t limit = 16 * (uint64_t)size + 100000, total = 0;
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
