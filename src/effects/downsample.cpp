/* The downsample effect: lowers the rate by a whole factor, keeping the
 * first sample of every group of factor and filtering nothing (what lies
 * above the new Nyquist frequency aliases; a filter before it prevents
 * that).
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <algorithm>
#include <type_traits>

namespace
{

/* carry: input samples of the last group, begun in an earlier call, still
 * to be dropped. */
struct priv_t {
    unsigned factor, carry;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

constexpr nki::option_row options[] = {nki::whole<&priv_t::factor>(0, "factor", 1, 16384)};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_of(effp)->factor = 2;
    return nki::parse_options(effp, *priv_of(effp), options, argc, argv);
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->factor == 1)
        return NYK_EFF_NO_EFFECT;
    effp->out_signal.rate = effp->in_signal.rate / p->factor;
    p->carry = 0;
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t skipped = std::min<size_t>(p->carry, *isamp);
    p->carry -= (unsigned)skipped;
    size_t ipos = skipped, opos = 0;
    const size_t factor = p->factor;
    while (*isamp - ipos >= factor && opos < *osamp) {
        obuf[opos++] = ibuf[ipos];
        ipos += factor;
    }
    if (ipos < *isamp && *isamp - ipos < factor && opos < *osamp) {
        obuf[opos++] = ibuf[ipos];
        p->carry = (unsigned)(factor - (*isamp - ipos));
        ipos = *isamp;
    }
    *isamp = ipos;
    *osamp = opos;
    return NYK_SUCCESS;
}

} // namespace

const nyk_effect_handler_t* nki_downsample_effect_fn(void)
{
    static const nyk_effect_handler_t handler = {
        .name = "downsample",
        .usage = "[factor (2)]\n"
                 "  Without -r on the output, the automatic rate effect brings the rate back\n"
                 "  to the input's; give -r to keep the new rate.",
        .flags = NYK_EFF_SAMPLE_RATE | NYK_EFF_KEEPS_VALUES,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = nullptr,
        .stop = nullptr,
        .kill = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
