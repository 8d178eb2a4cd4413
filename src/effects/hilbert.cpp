/* The hilbert effect: a Hilbert transformer, shifting every frequency of
 * the band by 90 degrees (a Blackman-windowed ideal, odd length; the
 * number of taps follows the rate unless -n gives it, which sets the
 * lowest frequency shifted in full).
 *
 * Delay: none (taps/2 of delay are removed).  Largest output per input:
 * what the caller asks for; drain gives back the tail, so the output is as
 * long as the input.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "effects/fir_effects.h"

#include <cmath>
#include <type_traits>

namespace
{

struct priv_t {
    dft_filter_priv_t base;
    int taps; /* 0: from the rate */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

constexpr nki::option_row options[] = {nki::whole<&priv_t::taps>('n', "p->taps", 3, 32767)};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->base.filter_ptr = &p->base.filter;
    if (int r = nki::parse_options(effp, *p, options, argc, argv); r != NYK_SUCCESS)
        return r;
    if (p->taps && p->taps % 2 == 0) {
        nki_fail("only filters with an odd number of taps are supported");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->base.filter_ptr->num_taps)
        return nki_fir_effect_run(effp);
    int taps = p->taps;
    if (!taps) {
        /* Scaled with the rate, so the lowest frequency shifted in full
         * stays the same. */
        taps = int(std::floor(effp->in_signal.rate / 76.5 + 2));
        taps += taps % 2 == 0;
        nki_debug("choosing number of taps = %d (override with -n)", taps);
    }
    auto* h = static_cast<double*>(nki_malloc(size_t(taps) * sizeof(double)));
    for (int i = -(taps / 2); i <= taps / 2; ++i) {
        const double x = M_PI * i;
        h[i + taps / 2] = i % 2 ? (1 - std::cos(x)) / x : 0;
    }
    nki_apply_blackman(h, taps, 0.16);
    char title[64];
    std::snprintf(title, sizeof title, "NyK effect: hilbert (%d taps)", taps);
    return nki_fir_effect_design(effp, h, taps, taps / 2, title, -20, 5);
}

} // namespace

const nyk_effect_handler_t* nki_hilbert_effect_fn(void)
{
    static const nyk_effect_handler_t handler = [] {
        nyk_effect_handler_t h = *nki_dft_filter_effect_fn();
        h.name = "hilbert";
        h.usage = "[-n taps]";
        h.getopts = getopts;
        h.start = start;
        h.priv_size = sizeof(priv_t);
        return h;
    }();
    return &handler;
}
