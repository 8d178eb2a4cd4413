/* The upsample effect: raises the rate by a whole factor, putting factor - 1
 * zeros after every input sample and filtering nothing (the images stay;
 * a filter after it removes them if they matter).
 *
 * Delay: none.  Largest output per input: factor samples per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <type_traits>

namespace
{

/* pos counts the samples of the current group already given out; 0 when
 * the next output is an input sample. */
struct priv_t {
    unsigned factor, pos;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

constexpr nki::option_row options[] = {nki::whole<&priv_t::factor>(0, "factor", 1, 256)};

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
    effp->out_signal.rate = effp->in_signal.rate * p->factor;
    p->pos = 0;
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    size_t ipos = 0, opos = 0;
    while (opos < *osamp) {
        if (p->pos) {
            obuf[opos++] = 0;
            p->pos = (p->pos + 1) % p->factor;
        } else if (ipos < *isamp) {
            obuf[opos++] = ibuf[ipos++];
            p->pos = 1;
        } else
            break;
    }
    *isamp = ipos;
    *osamp = opos;
    return NYK_SUCCESS;
}

} // namespace

const nyk_effect_handler_t* nki_upsample_effect_fn(void)
{
    static const nyk_effect_handler_t handler = {
        .name = "upsample",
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
