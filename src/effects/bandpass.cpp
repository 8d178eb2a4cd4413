/* The bandpass effect: a two-pole band-pass of 0 dB peak gain or, with -c,
 * of constant skirt gain (the peak then rises with Q).
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "effects/biquads.h"

#include <cstring>

namespace
{

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    filter_t type = filter_BPF;
    if (argc > 1 && std::strcmp(argv[1], "-c") == 0)
        type = filter_BPF_CSG, --argc, ++argv;
    return nki_biquad_getopts(effp, argc, argv, 2, 2, 0, 1, 2, "hkqob", type);
}

} // namespace

const nyk_effect_handler_t* nki_bandpass_effect_fn(void)
{
    static const nyk_effect_handler_t handler =
        nki_biquad_handler("bandpass", "[-c] frequency width[h|k|q|o]", getopts);
    return &handler;
}
