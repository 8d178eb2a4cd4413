/* The splice effect: joins the audio before a position to the audio after
 * it, removing a stretch in between and cross-fading the seam; it may
 * search a short window for the offset of the second part that best
 * matches the end of the first.  Several splices in one pass.
 *
 * Delay: each splice holds twice its overlap plus its search window while
 * it is made.  Largest output per input: one sample per sample; every
 * splice gives overlap + offset wide samples fewer.  Audio held for a
 * splice that the input ends too early to make comes back unspliced on
 * drain.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <type_traits>
#include <vector>

namespace
{

enum class fade_t : unsigned char { cosine_2, cosine_4, triangular };

/* Counts in wide samples; str points into the effect's arguments. */
struct splice_t {
    const char* str;
    uint64_t overlap, search, start;
};

enum class state_t : unsigned char { copying, buffering, flushing };

struct run_state {
    std::vector<nyk_sample_t> buffer;
    size_t buffer_pos = 0; /* samples */
    size_t flush_end = 0;  /* samples: where flushing stops */
    bool spliced = false;  /* the flush is of a splice made, not of held audio */
    state_t state = state_t::copying;
};

/* splices is allocated by getopts and freed by kill; state is created in
 * start and deleted in stop. */
struct priv_t {
    fade_t fade_type;
    unsigned nsplices;
    splice_t* splices;
    uint64_t in_pos; /* wide samples read */
    unsigned splices_pos;
    size_t max_buffer_size; /* wide samples */
    run_state* state;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

/* Reads every splice at a rate; in_length 0 is the first pass, which checks
 * the words only.  False after the usage error. */
bool parse(nyk_effect_t* effp, double rate, uint64_t in_length)
{
    priv_t* p = priv_of(effp);
    const bool second = in_length != 0;
    uint64_t last_position = 0;
    p->max_buffer_size = 0;
    for (unsigned i = 0; i < p->nsplices; ++i) {
        splice_t& s = p->splices[i];
        s.overlap = (uint64_t)(rate * 0.01 + 0.5);
        s.search = p->fade_type == fade_t::cosine_4 ? 0 : s.overlap;
        uint64_t position = 0;
        const char* next = nki_parseposition(rate, s.str, second ? &position : nullptr,
                                             last_position, in_length, '=');
        if (!next)
            return nki_usage(effp), false;
        if (*next == ',') {
            next = nki_parsesamples(rate, next + 1, &s.overlap, 't');
            if (!next)
                return nki_usage(effp), false;
            s.overlap *= 2;
            if (*next == ',') {
                next = nki_parsesamples(rate, next + 1, &s.search, 't');
                if (!next)
                    return nki_usage(effp), false;
                s.search *= 2;
            }
        }
        if (*next)
            return nki_usage(effp), false;
        /* Whole groups of eight wide samples, for the search's sums. */
        s.overlap = std::max<uint64_t>(s.overlap + 4, 16) & ~uint64_t{7};
        if (second) {
            if ((i > 0 && position <= last_position) || position < s.overlap)
                return nki_usage(effp), false;
            s.start = position - s.overlap;
            last_position = position;
            p->max_buffer_size =
                std::max<size_t>(p->max_buffer_size, (size_t)(2 * s.overlap + s.search));
        }
    }
    return true;
}

int kill(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    nki_free(p->splices);
    p->splices = nullptr;
    return NYK_SUCCESS;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    --argc, ++argv;
    p->fade_type = fade_t::cosine_2;
    if (argc > 0 && argv[0][0] == '-' && argv[0][1] && !argv[0][2] &&
        std::strchr("hqt", argv[0][1])) {
        p->fade_type = argv[0][1] == 'q'   ? fade_t::cosine_4
                       : argv[0][1] == 't' ? fade_t::triangular
                                           : fade_t::cosine_2;
        --argc, ++argv;
    }
    p->nsplices = (unsigned)argc;
    p->splices = static_cast<splice_t*>(nki_calloc(std::max(argc, 1), sizeof *p->splices));
    for (int i = 0; i < argc; ++i)
        p->splices[i].str = argv[i];
    /* Syntax only: positions need the real rate and length. */
    return parse(effp, 1e5, 0) ? NYK_SUCCESS : NYK_EOF;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t channels = effp->in_signal.channels;
    const uint64_t length = effp->in_signal.length == NYK_LENGTH_UNKNOWN
                                ? NYK_LENGTH_UNKNOWN
                                : effp->in_signal.length / channels;
    if (!parse(effp, effp->in_signal.rate, length))
        return NYK_EOF;
    bool any = false;
    for (unsigned i = 0; i < p->nsplices; ++i)
        any |= p->splices[i].overlap != 0;
    if (!any)
        return NYK_EFF_NO_EFFECT;
    try {
        auto s = std::make_unique<run_state>();
        s->buffer.assign(p->max_buffer_size * channels, 0);
        s->state = p->splices[0].start == 0 ? state_t::buffering : state_t::copying;
        p->state = s.release();
    } catch (const std::bad_alloc&) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
    p->in_pos = 0;
    p->splices_pos = 0;
    effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    if (p->fade_type == fade_t::cosine_4 && effp->in_signal.mult)
        *effp->in_signal.mult *= std::sqrt(0.5);
    return NYK_SUCCESS;
}

/* The offset into the search window where part 2 matches the end of part 1
 * best (least squared difference, the earliest on ties). */
size_t best_offset(const nyk_sample_t* f, size_t overlap, size_t search, size_t channels)
{
    const size_t n = overlap * channels; /* a multiple of 8 */
    size_t best = 0;
    double best_diff = HUGE_VAL;
    for (size_t i = 0; i < search; ++i) {
        const nyk_sample_t* g = f + channels * (overlap + i);
        double sum[8] = {};
        for (size_t j = 0; j < n; j += 8)
            for (size_t k = 0; k < 8; ++k) {
                const double d = (double)g[j + k] - f[j + k];
                sum[k] += d * d;
            }
        const double diff =
            ((sum[0] + sum[1]) + (sum[2] + sum[3])) + ((sum[4] + sum[5]) + (sum[6] + sum[7]));
        if (diff < best_diff) {
            best_diff = diff;
            best = i;
        }
    }
    return best;
}

/* Cross-fades the end of part 1 into part 2 in place; returns where the
 * output resumes, in wide samples. */
size_t make_splice(nyk_effect_t* effp, const splice_t& s, nyk_sample_t* f, size_t channels)
{
    const priv_t* p = priv_of(effp);
    const size_t o = (size_t)s.overlap;
    const size_t offset = s.search ? best_offset(f, o, (size_t)s.search, channels) : 0;
    for (size_t i = 0; i < o; ++i) {
        double fade_in, fade_out;
        switch (p->fade_type) {
        case fade_t::cosine_4:
            fade_in = std::sin((double)i * std::numbers::pi / (2.0 * (double)o));
            fade_out = std::cos((double)i * std::numbers::pi / (2.0 * (double)o));
            break;
        case fade_t::cosine_2:
            fade_in = 0.5 - 0.5 * std::cos((double)i * std::numbers::pi / (double)o);
            fade_out = 1 - fade_in;
            break;
        default:
            fade_in = (double)i / (double)o;
            fade_out = 1 - fade_in;
            break;
        }
        for (size_t c = 0; c < channels; ++c) {
            const double in1 = f[i * channels + c];
            nyk_sample_t& in2 = f[(o + offset + i) * channels + c];
            in2 = nyk_round_clip_count(in1 * fade_out + in2 * fade_in, effp->clips);
        }
    }
    return o + offset;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    run_state& st = *p->state;
    const size_t c = effp->in_signal.channels;
    const size_t in = *isamp / c * c, room = *osamp / c * c;
    size_t i = 0, o = 0;
    for (bool more = true; more;) {
        const splice_t* next = p->splices_pos < p->nsplices ? &p->splices[p->splices_pos] : nullptr;
        switch (st.state) {
        case state_t::copying:
            if (next && p->in_pos == next->start) {
                st.state = state_t::buffering;
            } else if (i < in && o < room) {
                std::memcpy(obuf + o, ibuf + i, c * sizeof *obuf);
                i += c, o += c, ++p->in_pos;
            } else {
                more = false;
            }
            break;
        case state_t::buffering: {
            const size_t size = (size_t)(2 * next->overlap + next->search) * c;
            if (st.buffer_pos == size) {
                st.buffer_pos = make_splice(effp, *next, st.buffer.data(), c) * c;
                st.flush_end = size;
                st.spliced = true;
                st.state = state_t::flushing;
            } else if (i < in) {
                std::memcpy(st.buffer.data() + st.buffer_pos, ibuf + i, c * sizeof *obuf);
                st.buffer_pos += c, i += c, ++p->in_pos;
            } else {
                more = false;
            }
            break;
        }
        case state_t::flushing:
            if (st.buffer_pos == st.flush_end) {
                st.buffer_pos = 0;
                if (st.spliced)
                    ++p->splices_pos;
                next = p->splices_pos < p->nsplices ? &p->splices[p->splices_pos] : nullptr;
                st.state = st.spliced && next && next->start == p->in_pos ? state_t::buffering
                                                                          : state_t::copying;
            } else if (o < room) {
                const size_t n = std::min(st.flush_end - st.buffer_pos, room - o);
                std::memcpy(obuf + o, st.buffer.data() + st.buffer_pos, n * sizeof *obuf);
                st.buffer_pos += n, o += n;
            } else {
                more = false;
            }
            break;
        }
    }
    *isamp = i;
    *osamp = o;
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    run_state& st = *p->state;
    size_t none = 0, out = *osamp;
    flow(effp, nullptr, obuf, &none, &out);
    /* The input ended inside a splice's stretch: what was held goes out as
     * it came in rather than being lost. */
    if (st.state == state_t::buffering && st.buffer_pos && out < *osamp) {
        st.flush_end = st.buffer_pos;
        st.buffer_pos = 0;
        st.spliced = false;
        st.state = state_t::flushing;
        size_t more = *osamp - out;
        flow(effp, nullptr, obuf + out, &none, &more);
        out += more;
    }
    *osamp = out;
    return out ? NYK_SUCCESS : NYK_EOF;
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->splices_pos < p->nsplices)
        nki_warn("Input audio too short; splices not made: %u", p->nsplices - p->splices_pos);
    delete p->state;
    p->state = nullptr;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "splice",
    .usage = "[-h|-t|-q] {position[,excess[,leeway]]}\n"
             "  -h        Half sine fade (default); constant gain (for correlated audio)\n"
             "  -t        Triangular (linear) fade; constant gain (for correlated audio)\n"
             "  -q        Quarter sine fade; constant power (for correlated audio e.g. x-fade)\n"
             "  position  The length of part 1 (including the excess)\n"
             "  excess    At the end of part 1 & the start of part2 (default 0.005)\n"
             "  leeway    Before part2 (default 0.005; set to 0 for cross-fade)",
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_DURATION,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = stop,
    .kill = kill,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_splice_effect_fn(void) { return &handler; }
