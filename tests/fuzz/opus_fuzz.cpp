/* libFuzzer entry point for the Ogg Opus reader: opens the input as Opus
 * from memory, reads it to the end in odd-sized pieces (so packets are split
 * between reads), seeks into the middle and back to the start and reads a
 * little after each.  Any crash, hang or sanitizer report is a bug. */
#include "nyk/nyk.h"

#include <cstdint>
#include <vector>

/* opusfile 0.12 leaks from its header parsing on some damaged streams (a
 * bare op_open_memory of the same bytes leaks the same blocks); the loss is
 * the library's, not the handler's. */
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libopusfile.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool ready = [] {
        nyk_init();
        nyk_get_globals()->verbosity = 0;
        return true;
    }();
    (void)ready;
    if (size == 0)
        return 0;
    /* Memory streams take a mutable buffer. */
    std::vector<uint8_t> copy(data, data + size);
    nyk_signalinfo_t ignore{};
    ignore.length = NYK_LENGTH_IGNORE; /* read what the packets hold, whatever the pages say */
    nyk_format_t* ft = nyk_open_mem_read(copy.data(), copy.size(), &ignore, nullptr, "opus");
    if (!ft)
        return 0;
    static nyk_sample_t buf[4093 * 8];
    const size_t channels = ft->signal.channels;
    const size_t chunk = channels <= 8 ? 4093 * channels : 4093;
    /* A packet of one byte can stand for 120 ms of every channel. */
    const uint64_t limit = (uint64_t)size * 5760 * channels + 100000;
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
