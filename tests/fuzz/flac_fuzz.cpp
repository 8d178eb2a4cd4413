/* libFuzzer entry point for the FLAC reader: opens the input as a FLAC
 * stream from memory, reads it to the end in odd-sized pieces (so frames are
 * split between reads), seeks into the middle and back to the start and
 * reads a little after each.  Any crash, hang or sanitizer report is a bug. */
#include "fuzz_init.h"
#include "nyk/nyk.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz_init_library();
    if (size == 0)
        return 0;
    std::vector<uint8_t> copy(data, data + size);
    nyk_signalinfo_t ignore{};
    ignore.length = NYK_LENGTH_IGNORE; /* read what the frames hold, whatever STREAMINFO says */
    nyk_format_t* ft = nyk_open_mem_read(copy.data(), copy.size(), &ignore, nullptr, "flac");
    if (!ft)
        return 0;
    static nyk_sample_t buf[4093 * 8];
    const size_t chunk = 4093 * (size_t)ft->signal.channels;
    /* A frame header of a few bytes can announce 65535 frames of 8
     * channels of constant subframes, so the bound is per byte of input
     * times the largest frame. */
    const uint64_t limit = (uint64_t)size * 65536 * 8 + 100000;
    uint64_t total = 0;
    size_t n;
    while ((n = nyk_read(ft, buf, chunk)) > 0) {
        total += n;
        if (total > limit)
            __builtin_trap();
    }
    const uint64_t frames = total / ft->signal.channels;
    if (nyk_seek(ft, (frames / 2 + 1) * ft->signal.channels, NYK_SEEK_SET) == NYK_SUCCESS)
        nyk_read(ft, buf, 1000 * ft->signal.channels);
    if (nyk_seek(ft, 0, NYK_SEEK_SET) == NYK_SUCCESS)
        nyk_read(ft, buf, 1000 * ft->signal.channels);
    nyk_close(ft);
    return 0;
}
