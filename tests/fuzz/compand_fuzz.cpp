/* libFuzzer entry point for compand's arguments and the transfer-function
 * points: the words of the input after its first byte are the argument
 * list; compand gives back exactly as many samples as it takes. */
#include "effect_fuzz.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const effect_fuzz::signal_t signal = effect_fuzz::signal_of(data[0]);
    std::vector<std::string> args = effect_fuzz::words(data + 1, size - 1);
    /* A delay line of hours is a fair request that only takes memory: the
     * allocation limit would report it, so such inputs are left out. */
    if (args.size() > 4 && std::abs(std::strtod(args[4].c_str(), nullptr)) > 60)
        return 0;
    effect_fuzz::run({"compand", args, signal, signal.frames * signal.channels, true});
    return 0;
}
