/* libFuzzer entry point for mcompand's bands: each line of the input after
 * its first byte is one argument (a band's compander words, or a crossover
 * frequency); mcompand gives back exactly as many samples as it takes. */
#include "effect_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const effect_fuzz::signal_t signal = effect_fuzz::signal_of(data[0]);
    effect_fuzz::run({"mcompand", effect_fuzz::words(data + 1, size - 1, "\n"), signal,
                      signal.frames * signal.channels, true});
    return 0;
}
