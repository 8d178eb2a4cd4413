/* libFuzzer entry point for the DSDIFF reader (see dsd_fuzz.h). */
#include "dsd_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return fuzz_dsd_reader(data, size, "dff");
}
