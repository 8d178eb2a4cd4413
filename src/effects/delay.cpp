/* The delay effect: delays each channel by its own position (channels
 * without one are not delayed) and pads every channel with silence at the
 * end so that all of them end together with the most delayed one.
 *
 * Delay: the channel's position.  Largest output per input: one sample
 * per sample; the drain gives back the delay line and the padding, the
 * largest delay in all.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_state.h"
#include "nyk_i.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <type_traits>
#include <vector>

namespace
{

/* What the flows of one slot share: the positions as written (pointing
 * into the effect's arguments), each channel's delay and the largest.
 * Made by getopts, filled by flow 0's start, freed by kill. */
struct shared_t {
    struct position {
        const char* str;
        uint64_t delay;
    };
    std::vector<position> args;
    uint64_t max_delay = 0;
};

/* This flow's delay line; made in start, freed in stop.  It grows with the
 * input up to the delay, so that a delay far longer than the audio holds
 * only the audio, never a buffer of the delay's whole length. */
struct line_t {
    std::vector<nyk_sample_t> buffer;
};

struct priv_t {
    shared_t* shared;
    uint64_t delay;   /* input samples stored while the line fills */
    uint64_t pre_pad; /* silence still owed at the start of the drain */
    uint64_t pad;     /* silence so that this channel ends with the others */
    uint64_t buffer_size, buffer_index;
    line_t* s;
    nyk_bool drain_started;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int kill(nyk_effect_t* effp) noexcept
{
    delete priv_of(effp)->shared;
    priv_of(effp)->shared = nullptr;
    return NYK_SUCCESS;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    try {
        p->shared = new shared_t;
        for (int i = 1; i < argc; ++i) {
            const char* end = nki_parseposition(0, argv[i], nullptr, 0, 0, '=');
            if (!end || *end)
                return nki_usage(effp);
            p->shared->args.push_back({argv[i], 0});
        }
    } catch (const std::exception&) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

/* Flow 0 works out every channel's delay for all flows. */
int plan(nyk_effect_t* effp) noexcept
{
    shared_t& sh = *priv_of(effp)->shared;
    const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    const uint64_t length = effp->in_signal.length == NYK_LENGTH_UNKNOWN
                                ? NYK_LENGTH_UNKNOWN
                                : effp->in_signal.length / channels;
    if (sh.args.size() > channels) {
        nki_fail("too few input channels");
        return NYK_EOF;
    }
    sh.max_delay = 0;
    uint64_t previous = 0;
    for (shared_t::position& a : sh.args) {
        uint64_t d;
        const char* end = nki_parseposition(effp->in_signal.rate, a.str, &d, previous, length, '=');
        if (!end || d == NYK_LENGTH_UNKNOWN) {
            nki_fail("Position relative to end of audio specified, but audio length is unknown");
            return NYK_EOF;
        }
        a.delay = previous = d;
        sh.max_delay = std::max(sh.max_delay, d);
    }
    if (sh.max_delay == 0)
        return NYK_EFF_NO_EFFECT;
    uint64_t extra;
    if (effp->in_signal.length == NYK_LENGTH_UNKNOWN ||
        __builtin_mul_overflow(sh.max_delay, (uint64_t)channels, &extra) ||
        __builtin_add_overflow(effp->in_signal.length, extra, &effp->out_signal.length))
        effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    nki_debug("extending audio by %llu samples", (unsigned long long)sh.max_delay);
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (effp->flow == 0)
        if (int const r = plan(effp); r != NYK_SUCCESS)
            return r;
    const shared_t& sh = *p->shared;
    p->buffer_size = effp->flow < sh.args.size() ? sh.args[effp->flow].delay : 0;
    p->delay = p->pre_pad = p->buffer_index = 0;
    p->pad = sh.max_delay - p->buffer_size;
    p->drain_started = nyk_false;
    if (p->buffer_size > SIZE_MAX / sizeof(nyk_sample_t)) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
    p->s = nki::make_state<line_t>(effp);
    return p->s ? NYK_SUCCESS : NYK_EOF;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t len = std::min(*isamp, *osamp);
    *isamp = *osamp = len;
    if (p->buffer_size == 0) {
        std::memcpy(obuf, ibuf, len * sizeof *obuf);
        return NYK_SUCCESS;
    }
    std::vector<nyk_sample_t>& line = p->s->buffer;
    size_t i = (size_t)std::min<uint64_t>(len, p->buffer_size - p->delay);
    if (i > 0) {
        try {
            line.insert(line.end(), ibuf, ibuf + i);
        } catch (const std::exception&) {
            nki_fail("out of memory");
            return NYK_EOF;
        }
        p->delay += i;
        std::memset(obuf, 0, i * sizeof *obuf);
    }
    nyk_sample_t* buf = line.data();
    for (; i < len; ++i) {
        obuf[i] = buf[p->buffer_index];
        buf[p->buffer_index] = ibuf[i];
        if (++p->buffer_index == p->buffer_size)
            p->buffer_index = 0;
    }
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    if (!p->drain_started) {
        p->drain_started = nyk_true;
        p->pre_pad = p->buffer_size - p->delay;
    }
    const size_t room = *osamp;
    size_t done = 0;
    const size_t zeros = (size_t)std::min<uint64_t>(room, p->pre_pad);
    std::memset(obuf, 0, zeros * sizeof *obuf);
    done += zeros;
    p->pre_pad -= zeros;
    const nyk_sample_t* buf = p->s->buffer.data();
    for (; done < room && p->delay > 0; ++done, --p->delay) {
        obuf[done] = buf[p->buffer_index];
        if (++p->buffer_index == p->buffer_size)
            p->buffer_index = 0;
    }
    const size_t tail = (size_t)std::min<uint64_t>(room - done, p->pad);
    std::memset(obuf + done, 0, tail * sizeof *obuf);
    done += tail;
    p->pad -= tail;
    *osamp = done;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "delay",
    .usage = "{position}",
    .flags = NYK_EFF_DURATION | NYK_EFF_KEEPS_VALUES,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = nki::stop_state<priv_t>,
    .kill = kill,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_delay_effect_fn(void) { return &handler; }
