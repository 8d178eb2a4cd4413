/* The dcshift effect: adds a constant to every sample, optionally with a
 * limiter that keeps the shifted peaks inside full scale.  The limiter
 * leaves the signal shifted up to a threshold and, beyond it, scales the
 * rest of the range linearly onto what is left up to full scale, with the
 * limiter gain as the slope: the curve is continuous and rising, and full
 * scale stays full scale.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "dsp/dsp.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <type_traits>

namespace
{

constexpr double top = 2147483647.0;

struct priv_t {
    double dcshift; /* a fraction of full scale */
    int uselimiter;
    double limiterthreshhold; /* in sample units, of the magnitude */
    double limitergain;       /* the slope beyond the threshold */
    uint64_t limited, totalprocessed;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->dcshift = 1;
    p->uselimiter = 0;
    --argc, ++argv;
    if (argc < 1 || std::sscanf(argv[0], "%lf", &p->dcshift) != 1)
        return nki_usage(effp);
    if (argc > 1) {
        if (std::sscanf(argv[1], "%lf", &p->limitergain) != 1)
            return nki_usage(effp);
        p->uselimiter = 1;
    }
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->dcshift == 0)
        return NYK_EFF_NO_EFFECT;
    p->limited = p->totalprocessed = 0;
    if (p->uselimiter) {
        /* Beyond T the slope is g and full scale stays full scale:
         * T + shift + g (top - T) = top.  No slope below 0 keeps the curve
         * rising; a slope of 1 or more cannot reach full scale at all, and
         * then the shifted peaks only clip. */
        const double g = std::max(p->limitergain, 0.0);
        if (g >= 1) {
            p->uselimiter = 0;
        } else {
            p->limitergain = g;
            p->limiterthreshhold = top - std::fabs(p->dcshift) * top / (1 - g);
        }
    }
    return NYK_SUCCESS;
}

nyk_sample_t limit(const priv_t& p, nyk_sample_t x, uint64_t& limited, uint64_t& clips)
{
    const double T = p.limiterthreshhold, g = p.limitergain, shift = p.dcshift * top;
    double y;
    if (shift > 0 && x > T) {
        y = T + shift + g * (x - T);
        ++limited;
    } else if (shift < 0 && x < -T) {
        y = -T + shift + g * (x + T);
        ++limited;
    } else {
        y = x + shift;
    }
    return nki_truncate_clip_count(y, clips);
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t len = std::min(*isamp, *osamp);
    if (p->uselimiter) {
        p->totalprocessed += len;
        for (size_t i = 0; i < len; ++i)
            obuf[i] = limit(*p, ibuf[i], p->limited, effp->clips);
    } else {
        const double shift = p->dcshift * 2147483648.0;
        for (size_t i = 0; i < len; ++i)
            obuf[i] = nyk_round_clip_count(ibuf[i] + shift, effp->clips);
    }
    *isamp = *osamp = len;
    return NYK_SUCCESS;
}

int stop(nyk_effect_t* effp) noexcept
{
    const priv_t* p = priv_of(effp);
    if (p->limited)
        nki_warn("DCSHIFT limited %llu values (%d percent).", (unsigned long long)p->limited,
                 (int)((double)p->limited * 100 / (double)p->totalprocessed));
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "dcshift",
    .usage = "shift [ limitergain ]\n"
             "\tThe peak limiter has a gain much less than 1.0 (ie 0.05 or 0.02) which\n"
             "\tis only used on peaks to prevent clipping. (default is no limiter)",
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_OWN_GAIN,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = nullptr,
    .stop = stop,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_dcshift_effect_fn(void) { return &handler; }
