/* The riaa effect: RIAA playback equalisation of a phono signal, 0 dB at
 * 1 kHz, at 44.1, 48, 88.2 or 96 kHz.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "effects/biquads.h"

namespace
{

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    return nki_biquad_getopts(effp, argc, argv, 0, 0, 0, 1, 2, "", filter_riaa);
}

} // namespace

const nyk_effect_handler_t* nki_riaa_effect_fn(void)
{
    static const nyk_effect_handler_t handler = nki_biquad_handler("riaa", nullptr, getopts);
    return &handler;
}
