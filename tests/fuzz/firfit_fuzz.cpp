/* libFuzzer entry point for the knot file reader of firfit: the input after its
 * first byte is the file, run on a short signal; firfit gives back exactly as
 * many samples as it takes. */
#include "effect_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const effect_fuzz::signal_t signal = effect_fuzz::signal_of(data[0]);
    effect_fuzz::run({"firfit",
                      {effect_fuzz::as_file(data + 1, size - 1)},
                      signal,
                      signal.frames * signal.channels,
                      true});
    return 0;
}
