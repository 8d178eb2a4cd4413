/* libFuzzer entry point for the AIFF, AU and native-format readers.  The
 * first byte picks the reader and whether the input comes from memory or
 * from a file (the readers seek differently on each); the rest is the file.
 * The input is read to the end, seeked back and read a little again.  Any
 * crash, hang or sanitizer report is a bug. */
#include "fuzz_init.h"
#include "nyk/nyk.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/aiff_au_fuzz." + std::to_string(getpid());
    fuzz_init_library();
    if (size < 2)
        return 0;
    static const char* const types[] = {"aiff", "aifc", "au", "nyk"};
    const char* type = types[data[0] & 3];
    const bool from_file = data[0] & 4;
    std::vector<uint8_t> copy(data + 1, data + size);
    nyk_format_t* ft;
    if (from_file) {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f)
            return 0;
        fwrite(copy.data(), 1, copy.size(), f);
        fclose(f);
        ft = nyk_open_read(path.c_str(), nullptr, nullptr, type);
    } else {
        ft = nyk_open_mem_read(copy.data(), copy.size(), nullptr, nullptr, type);
    }
    if (!ft)
        return 0;
    static nyk_sample_t buf[4096];
    /* At most 8 samples per byte (3-bit G.723 codes give 8/3), so a bound
     * well above that turns a read loop that never ends into a finding. */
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
