/* The dop effect: DSD over PCM.  Sixteen consecutive DSD bits of a channel
 * become one 24-bit sample (left-aligned in the 32-bit sample) whose top
 * byte is a marker alternating 0x05, 0xFA from frame to frame, so that a
 * receiver can tell the frames from PCM and unpack them.  The oldest bit
 * goes to bit 23.  The output rate is the DSD rate / 16 and must be set by
 * what follows (the output's rate).
 *
 * One instance handles all channels, interleaved.  Delay: up to 15 input
 * frames, given back on drain as one frame padded with the idle pattern
 * 0x69.  Largest output per input: one frame per 16 input frames.
 */
#include "effects/effect_state.h"
#include "nyk_i.h"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace
{

/* Per channel, the frame being assembled: made in start, freed in stop. */
struct state_t {
    std::vector<nyk_sample_t> frame;
};

struct priv_t {
    state_t* s;
    unsigned marker; /* marker of the next frame, 0x05 or 0xFA */
    unsigned pos;    /* bits already placed in the frame being assembled, 0..15 */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

/* The idle byte 0x69 in both payload bytes. */
constexpr uint32_t idle_payload = 0x696900;

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (effp->in_signal.precision != 1) {
        nki_fail("1-bit input required");
        return NYK_EOF;
    }
    if (effp->in_signal.rate != 16 * effp->out_signal.rate) {
        nki_fail("incorrect output rate, should be %.1fk", effp->in_signal.rate / 16 / 1000);
        return NYK_EOF;
    }
    effp->out_signal.precision = 24;
    p->s = nki::make_state<state_t>(effp, std::vector<nyk_sample_t>(effp->out_signal.channels));
    if (!p->s)
        return NYK_EOF;
    p->marker = 0x05;
    p->pos = 0;
    return NYK_SUCCESS;
}

/* Adds n bits per channel from frames at in to the partial frame. */
void add_bits(priv_t* p, const nyk_sample_t* in, size_t ch, unsigned n)
{
    for (size_t c = 0; c < ch; ++c) {
        uint32_t v = (uint32_t)p->s->frame[c];
        for (unsigned k = 0; k < n; ++k)
            v |= (uint32_t)(in[k * ch + c] > 0) << (23 - (p->pos + k));
        p->s->frame[c] = (nyk_sample_t)v;
    }
    p->pos += n;
}

nyk_sample_t with_marker(unsigned marker, uint32_t payload)
{
    return (nyk_sample_t)(marker << 24 | payload);
}

/* Emits the completed partial frame. */
void emit_partial(priv_t* p, nyk_sample_t* out, size_t ch)
{
    for (size_t c = 0; c < ch; ++c) {
        out[c] = with_marker(p->marker, (uint32_t)p->s->frame[c]);
        p->s->frame[c] = 0;
    }
    p->marker ^= 0xff;
    p->pos = 0;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t ch = effp->out_signal.channels;
    size_t ilen = *isamp / ch, olen = *osamp / ch;
    const nyk_sample_t* in = ibuf;
    nyk_sample_t* out = obuf;

    auto fill_partial = [&] {
        unsigned n = (unsigned)std::min<size_t>(16 - p->pos, ilen);
        add_bits(p, in, ch, n);
        in += n * ch;
        ilen -= n;
        if (p->pos == 16) {
            emit_partial(p, out, ch);
            out += ch;
            --olen;
        }
    };

    if (p->pos > 0 && olen)
        fill_partial();
    for (; ilen >= 16 && olen; --olen, ilen -= 16, in += 16 * ch, out += ch) {
        for (size_t c = 0; c < ch; ++c) {
            uint32_t v = 0;
            for (unsigned k = 0; k < 16; ++k)
                v |= (uint32_t)(in[k * ch + c] > 0) << (23 - k);
            out[c] = with_marker(p->marker, v);
        }
        p->marker ^= 0xff;
    }
    if (ilen > 0 && ilen < 16 && olen)
        fill_partial();

    *isamp = (size_t)(in - ibuf);
    *osamp = (size_t)(out - obuf);
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t ch = effp->out_signal.channels;
    if (p->pos == 0 || *osamp < ch) {
        *osamp = 0;
        return NYK_SUCCESS;
    }
    /* The unfilled positions, bits 23 - pos down to 8, take the idle bits. */
    const uint32_t rest = idle_payload & ((1u << (24 - p->pos)) - 1);
    for (size_t c = 0; c < ch; ++c)
        p->s->frame[c] = (nyk_sample_t)((uint32_t)p->s->frame[c] | rest);
    emit_partial(p, obuf, ch);
    *osamp = ch;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "dop",
    .usage = nullptr,
    .flags = NYK_EFF_SAMPLE_RATE | NYK_EFF_PRECISION | NYK_EFF_MULTICHANNEL,
    .getopts = nullptr,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = nki::stop_state<priv_t>,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_dop_effect_fn(void);
const nyk_effect_handler_t* nki_dop_effect_fn(void) { return &handler; }
