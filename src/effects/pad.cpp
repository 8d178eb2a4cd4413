/* The pad effect: inserts silence.  Each argument is a length, optionally
 * followed by "@" and a position in the input (absolute unless anchored
 * otherwise); without a position the first pad goes at the start and the
 * others at the end.  A length written "%n" is an alignment: as much
 * silence as makes the output position a multiple of n (0 included).
 *
 * Delay: none.  Largest output per input: the input plus the pads that
 * fall within it; the pads at the end come on drain.
 */
#include "nyk_i.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

namespace
{

struct pad_item {
    const char* str; /* the effect's argument: it lives as long as the effect */
    uint64_t start;  /* input position in wide samples */
    uint64_t pad;    /* wide samples of silence */
    uint64_t align;  /* alignment still to be worked out, 0 once settled */
};

/* The pads are made by getopts and freed by kill (`owned`; pads is its
 * data); the slot has one instance. */
struct priv_t {
    unsigned npads;
    pad_item* pads;
    std::vector<pad_item>* owned;
    uint64_t in_pos, out_pos; /* wide samples */
    unsigned pads_pos;        /* the pad being or next to be written */
    uint64_t pad_pos;         /* wide samples of it written */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

/* Silence that brings an output position to a multiple of align. */
uint64_t alignment_pad(uint64_t out_position, uint64_t align)
{
    return (align - out_position % align) % align;
}

/* First pass (in_length 0): syntax only, texts copied.  Second pass: the
 * real rate and length; positions stored, alignments settled where the
 * position is known. */
int parse(nyk_effect_t* effp, char** argv, nyk_rate_t rate) noexcept
{
    priv_t* p = priv_of(effp);
    const bool first_pass = argv != nullptr;
    uint64_t in_length = 0;
    if (!first_pass) {
        const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
        in_length = effp->in_signal.length == NYK_LENGTH_UNKNOWN
                        ? NYK_LENGTH_UNKNOWN
                        : effp->in_signal.length / channels;
    }
    uint64_t pad_sum = 0;
    for (unsigned i = 0; i < p->npads; ++i) {
        pad_item& item = p->pads[i];
        if (first_pass)
            item.str = argv[i];
        item.pad = item.align = 0;
        const char* s = item.str;
        s = *s == '%' ? nki_parsesamples(rate, s + 1, &item.align, 't')
                      : nki_parsesamples(rate, s, &item.pad, 't');
        if (!s)
            return nki_usage(effp);
        if (!*s) {
            item.start = i ? in_length : 0;
        } else {
            if (*s != '@')
                return nki_usage(effp);
            const uint64_t latest = i ? p->pads[i - 1].start : 0;
            s = nki_parseposition(rate, s + 1, first_pass ? nullptr : &item.start, latest,
                                  in_length, '=');
            if (!s || *s)
                return nki_usage(effp);
        }
        if (first_pass)
            continue;
        if (item.align && item.start != NYK_LENGTH_UNKNOWN) {
            uint64_t out_position;
            if (__builtin_add_overflow(item.start, pad_sum, &out_position))
                return nki_usage(effp);
            item.pad = alignment_pad(out_position, item.align);
            item.align = 0;
        }
        if (__builtin_add_overflow(pad_sum, item.pad, &pad_sum))
            return nki_usage(effp);
        if (i && item.start <= p->pads[i - 1].start)
            return nki_usage(effp);
    }
    return NYK_SUCCESS;
}

int kill(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    delete p->owned;
    p->owned = nullptr;
    p->pads = nullptr;
    p->npads = 0;
    return NYK_SUCCESS;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    --argc, ++argv;
    p->npads = (unsigned)argc;
    p->owned = new std::vector<pad_item>((size_t)argc);
    p->pads = p->owned->data();
    /* Any rate will do to check the syntax. */
    return parse(effp, argv, 1e5);
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (parse(effp, nullptr, effp->in_signal.rate) != NYK_SUCCESS)
        return NYK_EOF;
    const uint64_t length = effp->in_signal.length;
    const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    if (length != NYK_LENGTH_UNKNOWN) {
        uint64_t pad_sum = 0, extra, total;
        for (unsigned i = 0; i < p->npads; ++i)
            pad_sum += p->pads[i].pad; /* parse checked that the sum fits */
        if (__builtin_mul_overflow(pad_sum, (uint64_t)channels, &extra) ||
            __builtin_add_overflow(length, extra, &total))
            total = NYK_LENGTH_UNKNOWN;
        effp->out_signal.length = total;
        if (p->npads && p->pads[p->npads - 1].start > length / channels) {
            nki_fail("pad position after end of audio");
            return NYK_EOF;
        }
    } else {
        effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    }
    p->in_pos = p->out_pos = p->pad_pos = 0;
    p->pads_pos = 0;
    bool any = false;
    for (unsigned i = 0; i < p->npads; ++i)
        any |= p->pads[i].pad || p->pads[i].align;
    return any ? NYK_SUCCESS : NYK_EFF_NO_EFFECT;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    const size_t ilen = *isamp / channels, olen = *osamp / channels;
    size_t idone = 0, odone = 0;
    for (;;) {
        if (p->pads_pos < p->npads && p->in_pos == p->pads[p->pads_pos].start) {
            const pad_item& item = p->pads[p->pads_pos];
            const size_t n = (size_t)std::min<uint64_t>(item.pad - p->pad_pos, olen - odone);
            std::memset(obuf + odone * channels, 0, n * channels * sizeof *obuf);
            odone += n;
            p->out_pos += n;
            p->pad_pos += n;
            if (p->pad_pos < item.pad)
                break; /* the output is full */
            ++p->pads_pos;
            p->pad_pos = 0;
            continue;
        }
        size_t n = std::min(ilen - idone, olen - odone);
        if (p->pads_pos < p->npads)
            n = (size_t)std::min<uint64_t>(n, p->pads[p->pads_pos].start - p->in_pos);
        if (n == 0)
            break;
        std::memcpy(obuf + odone * channels, ibuf + idone * channels, n * channels * sizeof *obuf);
        idone += n;
        odone += n;
        p->in_pos += n;
        p->out_pos += n;
    }
    *isamp = idone * channels;
    *osamp = odone * channels;
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->pads_pos < p->npads && p->in_pos != p->pads[p->pads_pos].start) {
        /* The input ended before the pad's position: that is the unknown
         * end if it is where the pad goes, and otherwise it is never
         * reached. */
        p->in_pos = NYK_LENGTH_UNKNOWN;
        pad_item& item = p->pads[p->pads_pos];
        if (item.start == NYK_LENGTH_UNKNOWN && item.align) {
            item.pad = alignment_pad(p->out_pos, item.align);
            item.align = 0;
        }
    }
    size_t isamp = 0;
    flow(effp, nullptr, obuf, &isamp, osamp);
    return *osamp && p->pads_pos < p->npads ? NYK_SUCCESS : NYK_EOF;
}

int stop(nyk_effect_t* effp) noexcept
{
    const priv_t* p = priv_of(effp);
    if (p->pads_pos < p->npads)
        nki_warn("Input audio too short; pads not applied: %u", p->npads - p->pads_pos);
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "pad",
    .usage = "{length[@position]}",
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_DURATION | NYK_EFF_KEEPS_VALUES,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = stop,
    .kill = kill,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_pad_effect_fn(void) { return &handler; }
