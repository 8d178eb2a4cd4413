/* libFuzzer entry point for the Ogg Vorbis reader; see ogg_fuzz.h. */
#include "ogg_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    /* A packet of a few bytes can stand for a long block. */
    return fuzz_ogg_reader(data, size, "vorbis", 8192);
}
