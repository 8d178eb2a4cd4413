/* The overdrive effect: soft-clipping distortion.  The driven signal goes
 * through a cubic soft clipper, a DC blocker takes out what the colour
 * (an offset before the clipper) adds, and the result is mixed with half
 * of the clean signal.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace
{

/* last_in and last_out are the DC blocker's state, per channel. */
struct priv_t {
    double gain;   /* dB as given, linear after getopts */
    double colour; /* as given, / 200 after getopts */
    double last_in, last_out;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

constexpr nki::option_row options[] = {
    nki::number<&priv_t::gain>(0, "gain", 0, 100),
    nki::number<&priv_t::colour>(0, "colour", 0, 100),
};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->gain = p->colour = 20;
    int const r = nki::parse_options(effp, *p, options, argc, argv);
    p->gain = std::pow(10.0, p->gain / 20);
    p->colour /= 200;
    return r;
}

int start(nyk_effect_t* effp) noexcept
{
    return priv_of(effp)->gain == 1 ? NYK_EFF_NO_EFFECT : NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t len = std::min(*isamp, *osamp);
    double last_in = p->last_in, last_out = p->last_out;
    for (size_t i = 0; i < len; ++i) {
        const double x = ibuf[i] * (1.0 / 2147483648.0);
        double y = p->colour + p->gain * x;
        y = y < -1 ? -2.0 / 3 : y > 1 ? 2.0 / 3 : y - y * y * y / 3;
        last_out = y - last_in + 0.995 * last_out;
        last_in = y;
        /* Saturated without counting: the mix rarely leaves the range, and
         * when it does that is the distortion asked for. */
        const double v = std::round((0.5 * x + 0.75 * last_out) * 2147483648.0);
        obuf[i] = v >= 2147483647.0    ? NYK_SAMPLE_MAX
                  : v <= -2147483648.0 ? NYK_SAMPLE_MIN
                                       : (nyk_sample_t)v;
    }
    p->last_in = last_in;
    p->last_out = last_out;
    *isamp = *osamp = len;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "overdrive",
    .usage = "[gain [colour]]",
    .flags = NYK_EFF_OWN_GAIN,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = nullptr,
    .stop = nullptr,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_overdrive_effect_fn(void) { return &handler; }
