/* libFuzzer entry point for the noise profile reader of noisered: the
 * input after its first byte is the profile, run on a short signal;
 * noisered gives back all but the first 1024 wide samples it takes. */
#include "effect_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const effect_fuzz::signal_t signal = effect_fuzz::signal_of(data[0]);
    effect_fuzz::run({"noisered",
                      {effect_fuzz::as_file(data + 1, size - 1)},
                      signal,
                      (signal.frames - 1024) * signal.channels,
                      true});
    return 0;
}
