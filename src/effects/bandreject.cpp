/* The bandreject effect: a two-pole notch.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "effects/biquads.h"

namespace
{

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    return nki_biquad_getopts(effp, argc, argv, 2, 2, 0, 1, 2, "hkqob", filter_notch);
}

} // namespace

const nyk_effect_handler_t* nki_bandreject_effect_fn(void)
{
    static const nyk_effect_handler_t handler =
        nki_biquad_handler("bandreject", "frequency width[h|k|q|o]", getopts);
    return &handler;
}
