/* The biquad effect: a second-order filter from the six coefficients
 * b0 b1 b2 a0 a1 a2 as given (normalised by a0).
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/biquads.h"

#include <cstdlib>

namespace
{

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    biquad_t* p = static_cast<biquad_t*>(effp->priv);
    double* const coefs[] = {&p->b0, &p->b1, &p->b2, &p->a0, &p->a1, &p->a2};
    /* Without all six (and without a0) there is no filter to run. */
    if (argc != 7)
        return nki_usage(effp);
    for (int i = 0; i < 6; ++i) {
        char* end;
        *coefs[i] = std::strtod(argv[i + 1], &end);
        if (end == argv[i + 1] || *end)
            return nki_usage(effp);
    }
    if (p->a0 == 0) {
        nki_fail("a0 must not be 0");
        return nki_usage(effp);
    }
    return NYK_SUCCESS;
}

} // namespace

const nyk_effect_handler_t* nki_biquad_effect_fn(void)
{
    static const nyk_effect_handler_t handler =
        nki_biquad_handler("biquad", "b0 b1 b2 a0 a1 a2", getopts, nki_biquad_start);
    return &handler;
}
