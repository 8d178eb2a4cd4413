/* The earwax effect: a fixed 64-tap crossfeed filter that moves the sound
 * of CD audio from inside the head to in front of it on headphones.  The
 * taps run over the interleaved stream, so even taps act within a channel
 * and odd ones across the two.
 *
 * Delay: none (the filter is causal and starts from silence).  Largest
 * output per input: one sample per sample; about 4.4 dB of headroom is
 * asked for upstream.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_state.h"
#include "nyk_i.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <type_traits>

namespace
{

constexpr int taps = 64;

/* The filter, index 0 for the newest sample of the interleaved stream. */
constexpr int8_t filt[taps] = {
    4,  -6, 4,  -11, -1,  -5,  3,  3,  -2,  5, -5, 0,   9,   1,  6, 3,   -4, -1, -5,  -3, -2, -5,
    -7, 1,  6,  -7,  30,  -29, 12, -3, -11, 4, -3, 7,   -20, 23, 2, 0,   1,  -6, -14, -5, 15, -18,
    6,  7,  15, -10, -14, 22,  -7, -2, -4,  9, 6,  -12, 6,   -6, 0, -11, 0,  -5, 4,   0};

/* The history twice over, so that the 64 newest values always lie in one
 * run: newest at pos, older ones after it. */
struct state {
    std::array<int32_t, 2 * taps> history{};
    int pos = 0;
};

struct priv_t {
    state* s;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int start(nyk_effect_t* effp) noexcept
{
    if (effp->in_signal.rate != 44100 || effp->in_signal.channels != 2) {
        nki_fail("works only with stereo audio sampled at 44100Hz (i.e. CDDA)");
        return NYK_EOF;
    }
    if (!(priv_of(effp)->s = nki::make_state<state>(effp)))
        return NYK_EOF;
    if (effp->in_signal.mult)
        *effp->in_signal.mult *= 0.6025595860743577; /* -4.4 dB */
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    state& s = *priv_of(effp)->s;
    const size_t len = std::min(*isamp, *osamp) & ~size_t(1);
    for (size_t i = 0; i < len; ++i) {
        s.pos = (s.pos + taps - 1) % taps;
        s.history[s.pos] = s.history[s.pos + taps] = ibuf[i] / 64;
        const int32_t* tap = &s.history[s.pos];
        int64_t sum = 0;
        for (int k = 0; k < taps; ++k)
            sum += (int64_t)tap[k] * filt[k];
        obuf[i] = nyk_round_clip_count((double)sum, effp->clips);
    }
    *isamp = *osamp = len;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "earwax",
    .usage = nullptr,
    .flags = NYK_EFF_MULTICHANNEL,
    .getopts = nullptr,
    .start = start,
    .flow = flow,
    .drain = nullptr,
    .stop = nki::stop_state<priv_t>,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_earwax_effect_fn(void) { return &handler; }
