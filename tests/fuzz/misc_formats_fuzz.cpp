/* libFuzzer entry point for the smaller format readers (header formats,
 * speech codecs, Maxis XA and HCOM).  The first byte picks the reader (its
 * low six bits index the table, which only grows at its end, so corpus
 * files keep their meaning) and whether the input comes from memory or
 * from a file; the rest is the file.  It is read to the end, seeked back
 * where the reader can, and read a little again.  Any crash, hang or
 * sanitizer report is a bug. */
#include "fuzz_init.h"
#include "nyk/nyk.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const std::string path = "/tmp/misc_formats_fuzz." + std::to_string(getpid());
    fuzz_init_library();
    if (size < 2)
        return 0;
    static const char* const types[] = {"voc",  "sph", "8svx", "avr",  "sf",  "htk",  "wve",
                                        "cdr",  "dat", "sndr", "sndt", "gsm", "cvsd", "cvu",
                                        "dvms", "xa",  "smp",  "maud", "txw", "hcom"};
    const size_t index = data[0] & 0x3F;
    if (index >= sizeof types / sizeof *types)
        return 0;
    const char* type = types[index];
    const bool from_file = data[0] & 0x40;
    std::vector<uint8_t> copy(data + 1, data + size);
    /* The headerless types need a rate and a channel count from outside. */
    nyk_signalinfo_t signal{};
    signal.rate = 16000;
    signal.channels = 1;
    nyk_format_t* ft;
    if (from_file) {
        FILE* f = fopen(path.c_str(), "wb");
        if (!f)
            return 0;
        fwrite(copy.data(), 1, copy.size(), f);
        fclose(f);
        ft = nyk_open_read(path.c_str(), &signal, nullptr, type);
    } else {
        ft = nyk_open_mem_read(copy.data(), copy.size(), &signal, nullptr, type);
    }
    if (!ft)
        return 0;
    static nyk_sample_t buf[4096];
    /* A byte gives at most 8 samples (CVSD) and HCOM's codes can be as
     * short as a bit, so a bound well above that turns a read loop that
     * never ends into a finding.  VOC silence and repeat blocks stand for
     * far more audio than they take, so there the bound only ends the
     * read (a loop that gives nothing still meets the fuzzer's timeout). */
    const bool expands = index == 0;
    uint64_t limit = 16 * (uint64_t)size + 100000, total = 0;
    size_t n;
    while ((n = nyk_read(ft, buf, 4096)) > 0) {
        total += n;
        if (total > limit) {
            if (!expands)
                __builtin_trap();
            break;
        }
    }
    if (nyk_seek(ft, 0, NYK_SEEK_SET) == NYK_SUCCESS)
        nyk_read(ft, buf, 1000);
    nyk_close(ft);
    return 0;
}
