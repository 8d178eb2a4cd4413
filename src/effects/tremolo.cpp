/* The tremolo effect: the audio times a sine at the given speed whose value
 * runs between 1 - depth/100 and 1, starting a quarter period in.  It is
 * synth's amplitude modulation ("sine fmod speed offset 25") under its own
 * name and option parser; everything else is synth's.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "nyk_i.h"

#include <cstdio>

const nyk_effect_handler_t* nki_synth_effect_fn(void);

namespace
{

/* A number as "%lf %c" reads exactly one, not negative. */
bool read_amount(const char* text, double& value)
{
    char rest;
    return std::sscanf(text, "%lf %c", &value, &rest) == 1 && value >= 0;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    double speed, depth = 40;
    if (argc < 2 || argc > 3 || !read_amount(argv[1], speed) ||
        (argc == 3 && (!read_amount(argv[2], depth) || depth <= 0 || depth > 100)))
        return nki_usage(effp);
    /* synth reads its words while parsing and keeps none of these. */
    char offset[32];
    std::snprintf(offset, sizeof offset, "%g", 100 - depth / 2);
    char sine[] = "sine", fmod[] = "fmod", phase[] = "25";
    char* synth_args[] = {argv[0], sine, fmod, argv[1], offset, phase, nullptr};
    return nki_synth_effect_fn()->getopts(effp, 6, synth_args);
}

} // namespace

const nyk_effect_handler_t* nki_tremolo_effect_fn(void)
{
    static const nyk_effect_handler_t handler = [] {
        nyk_effect_handler_t h = *nki_synth_effect_fn();
        h.name = "tremolo";
        h.usage = "speed_Hz [depth_percent]";
        h.getopts = getopts;
        return h;
    }();
    return &handler;
}
