/* The pitch effect: the pitch moves by a number of cents and the duration
 * stays.  It is tempo at the inverse factor (the audio gets longer by as
 * much as the pitch is to rise) declaring the rate at which that longer
 * audio lasts as long as the input; the automatic rate effect before the
 * output then resamples it to the output's rate, shortening it back and
 * raising the pitch.  The record is tempo's with its own options.
 *
 * Delay and largest output per input: as tempo's.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "nyk_i.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

/* The record pitch is made from, in tempo.cpp. */
const nyk_effect_handler_t* nki_tempo_effect_fn(void);

namespace
{

nyk_effect_handler_getopts tempo_getopts;

/* [-q] cents [segment-ms [search-ms [overlap-ms]]]: tempo's words, with the
 * cents turned into the tempo factor. */
int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    char* words[8];
    int n = 0;
    words[n++] = argv[0];
    int i = 1;
    if (i < argc && std::strcmp(argv[i], "-q") == 0)
        words[n++] = argv[i++];
    if (i >= argc)
        return nki_usage(effp);
    char* end;
    const double cents = std::strtod(argv[i], &end);
    if (end == argv[i] || *end || !std::isfinite(cents))
        return nki_usage(effp);
    ++i;
    char factor[32];
    std::snprintf(factor, sizeof factor, "%g", 1 / std::exp2(cents / 1200));
    words[n++] = factor;
    if (argc - i > (int)(sizeof words / sizeof *words) - n)
        return nki_usage(effp);
    while (i < argc)
        words[n++] = argv[i++];
    return tempo_getopts(effp, n, words);
}

} // namespace

const nyk_effect_handler_t* nki_pitch_effect_fn(void)
{
    static nyk_effect_handler_t handler = [] {
        nyk_effect_handler_t h = *nki_tempo_effect_fn();
        tempo_getopts = h.getopts;
        h.name = "pitch";
        h.usage = "[-q] shift-in-cents [segment-ms [search-ms [overlap-ms]]]";
        h.flags = NYK_EFF_SAMPLE_RATE | NYK_EFF_MULTICHANNEL;
        h.getopts = getopts;
        return h;
    }();
    return &handler;
}
