/* libFuzzer entry point for bend's options and bend list: the words of the
 * input after its first byte; bend gives back as many samples as it
 * takes. */
#include "effect_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const effect_fuzz::signal_t signal = effect_fuzz::signal_of(data[0]);
    effect_fuzz::run({"bend", effect_fuzz::words(data + 1, size - 1), signal,
                      signal.frames * signal.channels, true});
    return 0;
}
