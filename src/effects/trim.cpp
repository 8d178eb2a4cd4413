/* The trim effect: keeps the audio between pairs of positions (1-2, 3-4,
 * ...); an odd last position keeps everything from there to the end.  A
 * position without an anchor is relative to the one before it.
 *
 * The two library operations at the end let a caller that can seek its
 * input skip to the first position instead of reading up to it.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "nyk_i.h"

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

namespace
{

struct position {
    uint64_t sample;    /* wide samples from the start */
    const char* argstr; /* the effect's argument: it lives as long as the effect */
};

/* The positions are made by getopts and freed by kill (`owned`; pos is its
 * data); the slot has one instance, so the byte copies the engine takes
 * share them. */
struct priv_t {
    unsigned num_pos;
    position* pos;
    std::vector<position>* owned;
    unsigned current_pos;
    uint64_t samples_read; /* wide samples */
    nyk_bool copying;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int kill(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    delete p->owned;
    p->owned = nullptr;
    p->pos = nullptr;
    p->num_pos = 0;
    return NYK_SUCCESS;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    --argc, ++argv;
    p->num_pos = (unsigned)argc;
    p->owned = new std::vector<position>((size_t)argc);
    p->pos = p->owned->data();
    for (unsigned i = 0; i < p->num_pos; ++i) {
        p->pos[i].argstr = argv[i];
        const char* end = nki_parseposition(0, argv[i], nullptr, 0, 0, '+');
        if (!end || *end) {
            nki_fail("Error parsing position %u", i + 1);
            return nki_usage(effp);
        }
    }
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    const uint64_t in_length = effp->in_signal.length == NYK_LENGTH_UNKNOWN
                                   ? NYK_LENGTH_UNKNOWN
                                   : effp->in_signal.length / channels;
    p->copying = nyk_false;
    p->current_pos = 0;
    p->samples_read = 0;

    uint64_t latest = 0;
    for (unsigned i = 0; i < p->num_pos; ++i) {
        position& pos = p->pos[i];
        const char* end = nki_parseposition(effp->in_signal.rate, pos.argstr, &pos.sample, latest,
                                            in_length, '+');
        if (!end || *end) {
            nki_fail("Position %u is relative to end of audio, but audio length is unknown", i + 1);
            return NYK_EOF;
        }
        nki_debug_more("position %u at %llu", i + 1, (unsigned long long)pos.sample);
        latest = pos.sample;
    }
    for (unsigned i = 1; i < p->num_pos; ++i)
        if (p->pos[i].sample < p->pos[i - 1].sample) {
            nki_fail("Position %u is behind the following position.", i);
            return NYK_EOF;
        }

    if (in_length != NYK_LENGTH_UNKNOWN) {
        if (p->num_pos && p->pos[0].sample > in_length)
            nki_warn("%s position is after expected end of audio.", "Start");
        else if (p->num_pos && p->pos[p->num_pos - 1].sample > in_length)
            nki_warn("%s position is after expected end of audio.", "End");
    } else {
        /* `-0' is the end itself, whatever it turns out to be: keeping up
         * to it is keeping everything. */
        while (p->num_pos && p->pos[p->num_pos - 1].sample == NYK_LENGTH_UNKNOWN) {
            nki_debug_more("removing `-0' position");
            --p->num_pos;
        }
    }
    if (p->num_pos == 1 && p->pos[0].sample == 0)
        return NYK_EFF_NO_EFFECT;

    if (in_length == NYK_LENGTH_UNKNOWN && p->num_pos % 2) {
        effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    } else {
        uint64_t kept = 0;
        for (unsigned i = 0; i < p->num_pos; i += 2) {
            const uint64_t from = std::min(p->pos[i].sample, in_length);
            const uint64_t to =
                i + 1 < p->num_pos ? std::min(p->pos[i + 1].sample, in_length) : in_length;
            kept += to - from;
        }
        if (__builtin_mul_overflow(kept, (uint64_t)channels, &effp->out_signal.length))
            effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    }
    return NYK_SUCCESS;
}

/* Passes every position reached so far; true while audio is still wanted. */
bool wants_more(priv_t* p)
{
    while (p->current_pos < p->num_pos && p->samples_read == p->pos[p->current_pos].sample) {
        p->copying = p->copying ? nyk_false : nyk_true;
        ++p->current_pos;
    }
    return p->current_pos < p->num_pos || p->copying;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    size_t len = std::min(*isamp, *osamp) / channels;
    size_t idone = 0, odone = 0;
    int result = NYK_SUCCESS;
    for (;;) {
        /* Checked once more after the last chunk, so that the end position
         * stops the input at once rather than one buffer later. */
        if (!wants_more(p)) {
            result = NYK_EOF;
            break;
        }
        if (len == 0)
            break;
        size_t chunk = len;
        if (p->current_pos < p->num_pos)
            chunk =
                (size_t)std::min<uint64_t>(chunk, p->pos[p->current_pos].sample - p->samples_read);
        if (p->copying) {
            std::memcpy(obuf + odone, ibuf + idone, chunk * channels * sizeof *obuf);
            odone += chunk * channels;
        }
        idone += chunk * channels;
        p->samples_read += chunk;
        len -= chunk;
    }
    *isamp = idone;
    *osamp = odone;
    return result;
}

int drain(nyk_effect_t* effp, nyk_sample_t*, size_t* osamp) noexcept
{
    const priv_t* p = priv_of(effp);
    *osamp = 0;
    unsigned left = p->num_pos - p->current_pos;
    /* Audio that ends exactly at the last position reached it. */
    if (left == 1 && p->copying && p->pos[p->num_pos - 1].sample == p->samples_read)
        left = 0;
    if (left) {
        const uint64_t length = effp->in_signal.length;
        const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
        const bool shorter = length != NYK_LENGTH_UNKNOWN && length / channels != p->samples_read;
        nki_warn("Last %u position(s) not reached%s.", left,
                 shorter ? " (audio shorter than expected)" : "");
    }
    return NYK_EOF;
}

const nyk_effect_handler_t handler = {
    .name = "trim",
    .usage = "{position}",
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_DURATION | NYK_EFF_KEEPS_VALUES,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = nullptr,
    .kill = kill,
    .priv_size = sizeof(priv_t),
};

bool is_trim(const nyk_effect_t* effp) { return effp && effp->handler.flow == handler.flow; }

} // namespace

const nyk_effect_handler_t* nki_trim_effect_fn(void) { return &handler; }

uint64_t nyk_trim_get_start(nyk_effect_t* effp)
{
    if (!is_trim(effp))
        return 0;
    const priv_t* p = priv_of(effp);
    uint64_t start;
    /* A start beyond the stated length is left to the effect, which reads
     * up to it: the length may be wrong, and if it is right the effect says
     * that the audio ended first. */
    if (!p->num_pos ||
        __builtin_mul_overflow(p->pos[0].sample, (uint64_t)effp->in_signal.channels, &start) ||
        (effp->in_signal.length != NYK_LENGTH_UNKNOWN && start > effp->in_signal.length))
        return 0;
    return start;
}

void nyk_trim_clear_start(nyk_effect_t* effp)
{
    if (!is_trim(effp))
        return;
    priv_t* p = priv_of(effp);
    p->samples_read = p->num_pos ? p->pos[0].sample : 0;
}
