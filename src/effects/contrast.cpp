/* The contrast effect: a sine-shaped waveshaper that makes audio sound
 * louder.  Full scale maps to a quarter period of the sine, and the
 * enhancement bends the curve with a fourth harmonic of the phase.
 *
 * Delay: none.  Largest output per input: one sample per sample; the
 * output never exceeds full scale, so nothing clips.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>

namespace
{

struct priv_t {
    double contrast; /* the enhancement / 750 */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

constexpr nki::option_row options[] = {
    nki::number<&priv_t::contrast>(0, "contrast", 0, 100),
};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->contrast = 75;
    int const r = nki::parse_options(effp, *p, options, argc, argv);
    p->contrast /= 750;
    return r;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    const double c = priv_of(effp)->contrast;
    const size_t len = std::min(*isamp, *osamp);
    for (size_t i = 0; i < len; ++i) {
        const double a = ibuf[i] * (std::numbers::pi / 4294967296.0);
        obuf[i] = (nyk_sample_t)(std::sin(a + c * std::sin(4 * a)) * 2147483647.0);
    }
    *isamp = *osamp = len;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "contrast",
    .usage = "[enhancement (75)]",
    .flags = 0,
    .getopts = getopts,
    .start = nullptr,
    .flow = flow,
    .drain = nullptr,
    .stop = nullptr,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_contrast_effect_fn(void) { return &handler; }
