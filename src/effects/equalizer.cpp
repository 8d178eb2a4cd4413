/* The equalizer effect: a peaking equaliser (0 dB is no effect).
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "effects/biquads.h"

namespace
{

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    return nki_biquad_getopts(effp, argc, argv, 3, 3, 0, 1, 2, "qohk", filter_peakingEQ);
}

} // namespace

const nyk_effect_handler_t* nki_equalizer_effect_fn(void)
{
    static const nyk_effect_handler_t handler =
        nki_biquad_handler("equalizer", "frequency width[q|o|h|k] gain", getopts);
    return &handler;
}
