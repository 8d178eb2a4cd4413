/* libFuzzer entry point for the Ogg Opus reader; see ogg_fuzz.h. */
#include "ogg_fuzz.h"

/* opusfile 0.12 leaks from its header parsing on some damaged streams (a
 * bare op_open_memory of the same bytes leaks the same blocks); the loss is
 * the library's, not the handler's. */
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libopusfile.so\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    /* A packet of one byte can stand for 120 ms. */
    return fuzz_ogg_reader(data, size, "opus", 5760);
}
