/* The vol effect: a fixed gain given as amplitude, power or dB, with an
 * optional peak limiter that bends the top of the range so that full scale
 * stays full scale instead of clipping.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "dsp/dsp.h"
#include "nyk_i.h"

#include <cmath>
#include <cstdio>
#include <type_traits>

namespace
{

enum vol_type { vol_amplitude, vol_dB, vol_power };

const nki_enum_item vol_types[] = {
    NKI_ENUM_ITEM(vol_, amplitude),
    NKI_ENUM_ITEM(vol_, dB),
    NKI_ENUM_ITEM(vol_, power),
    {nullptr, 0},
};

struct priv_t {
    double gain; /* linear amplitude */
    nyk_bool uselimiter;
    double limiterthreshhold; /* sample units */
    double limitergain;
    uint64_t limited, totalprocessed;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    char type_string[11];
    char dummy;
    const char* type_ptr = type_string;
    --argc, ++argv;
    int fields = argc ? sscanf(argv[0], "%lf %10s %c", &p->gain, type_string, &dummy) : 0;
    if (fields < 1 || fields > 2)
        return nki_usage(effp);
    bool have_type = fields == 2;
    --argc, ++argv;
    if (!have_type && argc) {
        have_type = true;
        type_ptr = argv[0];
        --argc, ++argv;
    }
    if (have_type) {
        const nki_enum_item* t = nki_find_enum_text(type_ptr, vol_types, nki_find_enum_item_none);
        if (!t)
            return nki_usage(effp);
        if (t->value == vol_dB)
            p->gain = std::pow(10.0, p->gain / 20);
        else if (t->value == vol_power)
            p->gain = p->gain < 0 ? -std::sqrt(-p->gain) : std::sqrt(p->gain);
    }
    /* nan, inf or an overflowing dB value would make every sample
     * undefined. */
    if (!std::isfinite(p->gain))
        return nki_usage(effp);
    if (argc) {
        if (std::fabs(p->gain) < 1 || sscanf(argv[0], "%lf %c", &p->limitergain, &dummy) != 1 ||
            !(p->limitergain > 0 && p->limitergain < 1))
            return nki_usage(effp);
        p->uselimiter = nyk_true;
        p->limiterthreshhold =
            NYK_SAMPLE_MAX * (1.0 - p->limitergain) / (std::fabs(p->gain) - p->limitergain);
        --argc, ++argv;
    }
    if (argc)
        return nki_usage(effp);
    nki_debug("mult=%g limit=%g", p->gain, p->limitergain);
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->gain == 1)
        return NYK_EFF_NO_EFFECT;
    p->limited = p->totalprocessed = 0;
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t len = *isamp < *osamp ? *isamp : *osamp;
    *isamp = *osamp = len;
    const double gain = p->gain;
    if (!p->uselimiter) {
        for (size_t i = 0; i < len; ++i)
            obuf[i] = nki_truncate_clip_count(gain * ibuf[i], effp->clips);
        return NYK_SUCCESS;
    }
    /* The limited part is computed for the magnitude of the gain and takes
     * its sign afterwards, so that an inverting vol inverts loud samples as
     * well and the curve still meets the linear part at the threshold. */
    const double sign = gain < 0 ? -1 : 1;
    const double max = NYK_SAMPLE_MAX, thr = p->limiterthreshhold, lg = p->limitergain;
    p->totalprocessed += len;
    for (size_t i = 0; i < len; ++i) {
        const double x = ibuf[i];
        double v;
        if (x > thr) {
            v = sign * (max - lg * (max - x));
            ++p->limited;
        } else if (x < -thr) {
            v = -sign * (max - lg * (max + x));
            ++p->limited;
        } else
            v = gain * x;
        obuf[i] = nki_truncate_clip_count(v, effp->clips);
    }
    return NYK_SUCCESS;
}

int stop(nyk_effect_t* effp) noexcept
{
    const priv_t* p = priv_of(effp);
    if (p->limited)
        nki_warn("limited %llu values (%d percent).", (unsigned long long)p->limited,
                 (int)((double)p->limited * 100.0 / (double)p->totalprocessed));
    return NYK_SUCCESS;
}

const char usage_text[] = "GAIN [TYPE [LIMITERGAIN]]\n"
                          "\t(default TYPE=amplitude: 1 is constant, < 0 change phase;\n"
                          "\tTYPE=power 1 is constant; TYPE=dB: 0 is constant, +6 doubles ampl.)\n"
                          "\tThe peak limiter has a gain much less than 1 (e.g. 0.05 or 0.02) and\n"
                          "\tis only used on peaks (to prevent clipping); default is no limiter.";

const nyk_effect_handler_t handler = {
    .name = "vol",
    .usage = usage_text,
    .flags = NYK_EFF_OWN_GAIN | NYK_EFF_MULTICHANNEL,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = nullptr,
    .stop = stop,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_vol_effect_fn(void) { return &handler; }
