/* libFuzzer entry point for synth's argument list: the words of the input
 * after its first byte.  The arguments choose the length, so the run stops
 * after a few seconds of output rather than judging it. */
#include "effect_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const effect_fuzz::signal_t signal = effect_fuzz::signal_of(data[0]);
    effect_fuzz::run(
        {"synth", effect_fuzz::words(data + 1, size - 1), signal, uint64_t(1) << 18, false});
    return 0;
}
