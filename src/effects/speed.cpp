/* The speed effect: pitch and tempo change together, as a tape played
 * faster or slower.  The samples pass unchanged; only the declared rate
 * changes, and the automatic rate effect before the output resamples to
 * the output's rate, which is where the change is heard.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <cmath>
#include <cstdlib>
#include <type_traits>

namespace
{

struct priv_t {
    double factor;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

/* A factor above 0, or cents with a trailing "c" (which may be negative). */
int read_factor(nyk_effect_t* effp, void* target, const char* text) noexcept
{
    char* end;
    const double d = std::strtod(text, &end);
    if (end == text || !std::isfinite(d))
        return nki_usage(effp);
    double factor = d;
    if (*end == 'c') {
        factor = std::exp2(d / 1200);
        ++end;
    }
    if (*end || !(factor > 0) || !std::isfinite(factor))
        return nki_usage(effp);
    static_cast<priv_t*>(target)->factor = factor;
    return NYK_SUCCESS;
}

constexpr nki::option_row options[] = {nki::custom(0, read_factor)};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    if (argc != 2)
        return nki_usage(effp);
    return nki::parse_options(effp, *priv_of(effp), options, argc, argv);
}

int start(nyk_effect_t* effp) noexcept
{
    const double factor = priv_of(effp)->factor;
    if (factor == 1)
        return NYK_EFF_NO_EFFECT;
    effp->out_signal.rate = effp->in_signal.rate * factor;
    effp->out_signal.length = effp->in_signal.length;
    return NYK_SUCCESS;
}

} // namespace

const nyk_effect_handler_t* nki_speed_effect_fn(void)
{
    static const nyk_effect_handler_t handler = {
        .name = "speed",
        .usage = "factor[c]",
        .flags =
            NYK_EFF_SAMPLE_RATE | NYK_EFF_DURATION | NYK_EFF_MULTICHANNEL | NYK_EFF_KEEPS_VALUES,
        .getopts = getopts,
        .start = start,
        .flow = nullptr,
        .drain = nullptr,
        .stop = nullptr,
        .kill = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
