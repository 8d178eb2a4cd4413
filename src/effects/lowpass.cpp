/* The lowpass effect: a two-pole low-pass (Butterworth Q unless a width is
 * given) or, with -1, a one-pole one.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "effects/biquads.h"

#include <cmath>
#include <cstring>

namespace
{

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    biquad_t* p = static_cast<biquad_t*>(effp->priv);
    p->width = std::sqrt(0.5);
    p->width_type = width_Q;
    filter_t type = filter_LPF;
    int max_args = 2;
    if (argc > 1 && std::strcmp(argv[1], "-1") == 0)
        type = filter_LPF_1, max_args = 1, --argc, ++argv;
    else if (argc > 1 && std::strcmp(argv[1], "-2") == 0)
        --argc, ++argv;
    return nki_biquad_getopts(effp, argc, argv, 1, max_args, 0, 1, 2, "qohk", type);
}

} // namespace

const nyk_effect_handler_t* nki_lowpass_effect_fn(void)
{
    static const nyk_effect_handler_t handler =
        nki_biquad_handler("lowpass", "[-1|-2] frequency [width[q|o|h|k]](0.707q)", getopts);
    return &handler;
}
