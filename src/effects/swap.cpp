/* The swap effect: exchanges channels 0 and 1, 2 and 3, and so on; with an
 * odd count the last channel stays where it is.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "nyk_i.h"

#include <algorithm>

namespace
{

int start(nyk_effect_t* effp) noexcept
{
    return effp->in_signal.channels < 2 ? NYK_EFF_NO_EFFECT : NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    const size_t channels = effp->in_signal.channels;
    const size_t len = std::min(*isamp, *osamp) / channels;
    const size_t pairs = channels / 2 * 2;
    for (size_t w = 0; w < len; ++w, ibuf += channels, obuf += channels) {
        for (size_t c = 0; c < pairs; c += 2) {
            obuf[c] = ibuf[c + 1];
            obuf[c + 1] = ibuf[c];
        }
        if (pairs < channels)
            obuf[pairs] = ibuf[pairs];
    }
    *isamp = *osamp = len * channels;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "swap",
    .usage = nullptr,
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_KEEPS_VALUES,
    .getopts = nullptr,
    .start = start,
    .flow = flow,
    .drain = nullptr,
    .stop = nullptr,
    .kill = nullptr,
    .priv_size = 0,
};

} // namespace

const nyk_effect_handler_t* nki_swap_effect_fn(void) { return &handler; }
