/* The divide effect: divides every channel after the first by the first,
 * sample by sample (the first is copied).  Where the first channel is 0 the
 * other channels repeat their last quotients.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_state.h"
#include "nyk_i.h"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace
{

/* The last quotient of every channel; made in start, freed in stop. */
struct state {
    std::vector<nyk_sample_t> last;
};

struct priv_t {
    state* s;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int start(nyk_effect_t* effp) noexcept
{
    priv_of(effp)->s =
        nki::make_state<state>(effp, std::vector<nyk_sample_t>(effp->in_signal.channels));
    return priv_of(effp)->s ? NYK_SUCCESS : NYK_EOF;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    std::vector<nyk_sample_t>& last = priv_of(effp)->s->last;
    const size_t channels = last.size() ? last.size() : 1;
    const size_t len = std::min(*isamp, *osamp) / channels;
    for (size_t w = 0; w < len; ++w, ibuf += channels, obuf += channels) {
        obuf[0] = ibuf[0];
        if (ibuf[0] != 0) {
            const double divisor = ibuf[0] * (1.0 / 2147483648.0);
            for (size_t c = 1; c < channels; ++c)
                last[c] = nyk_round_clip_count(ibuf[c] / divisor, effp->clips);
        }
        for (size_t c = 1; c < channels; ++c)
            obuf[c] = last[c];
    }
    *isamp = *osamp = len * channels;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "divide",
    .usage = nullptr,
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_OWN_GAIN | NYK_EFF_EXPERIMENTAL,
    .getopts = nullptr,
    .start = start,
    .flow = flow,
    .drain = nullptr,
    .stop = nki::stop_state<priv_t>,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_divide_effect_fn(void) { return &handler; }
