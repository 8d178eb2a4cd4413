/* The allpass effect: a two-pole all-pass of a given width, or with -1 a
 * one-pole and with -2 a fixed-width two-pole one at a frequency alone.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "effects/biquads.h"

#include <cstring>

namespace
{

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    if (argc > 1 && (std::strcmp(argv[1], "-1") == 0 || std::strcmp(argv[1], "-2") == 0)) {
        const filter_t type = argv[1][1] == '1' ? filter_AP1 : filter_AP2;
        return nki_biquad_getopts(effp, argc - 1, argv + 1, 1, 1, 0, 1, 2, "hkqo", type);
    }
    return nki_biquad_getopts(effp, argc, argv, 2, 2, 0, 1, 2, "hkqo", filter_APF);
}

} // namespace

const nyk_effect_handler_t* nki_allpass_effect_fn(void)
{
    static const nyk_effect_handler_t handler =
        nki_biquad_handler("allpass", "frequency width[h|k|q|o]", getopts);
    return &handler;
}
