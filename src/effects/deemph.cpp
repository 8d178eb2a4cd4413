/* The deemph effect: CD and DAT de-emphasis (50/15 us), a fixed high
 * shelf at 44100 or 48000 Hz.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "effects/biquads.h"

namespace
{

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    return nki_biquad_getopts(effp, argc, argv, 0, 0, 0, 1, 2, "s", filter_deemph);
}

} // namespace

const nyk_effect_handler_t* nki_deemph_effect_fn(void)
{
    static const nyk_effect_handler_t handler = nki_biquad_handler("deemph", nullptr, getopts);
    return &handler;
}
