/* The treble effect: a high-shelf tone control (0 dB is no effect).
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "effects/biquads.h"

namespace
{

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    biquad_t* p = static_cast<biquad_t*>(effp->priv);
    p->fc = 3000;
    p->width = 0.5;
    p->width_type = width_slope;
    return nki_biquad_getopts(effp, argc, argv, 1, 3, 1, 2, 0, "shkqo", filter_highShelf);
}

} // namespace

const nyk_effect_handler_t* nki_treble_effect_fn(void)
{
    static const nyk_effect_handler_t handler =
        nki_biquad_handler("treble", "gain [frequency(3000) [width[s|h|k|q|o]](0.5s)]", getopts);
    return &handler;
}
