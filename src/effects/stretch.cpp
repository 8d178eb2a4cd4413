/* The stretch effect: the audio lasts factor times as long and keeps its
 * pitch, by the plainest overlap-add: segments of a fixed length are taken
 * from the input every ishift samples and added into the output every
 * oshift samples, their edges faded linearly into each other.  One instance
 * per channel.
 *
 * Delay: none (the first half segment of the accumulator, which only ever
 * sees a fade-in over silence, is skipped).  Largest output per input:
 * oshift samples per ishift samples, about factor per sample; the last
 * segment comes on drain.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>
#include <vector>

namespace
{

/* output: giving out the accumulator up to oshift; tail: the last, partly
 * filled segment is in and the accumulator goes out up to index. */
enum stretch_status_t { input_state, output_state, tail_state };

/* The segment's buffers, one set per flow. */
struct buffers {
    std::vector<nyk_sample_t> ibuf;
    std::vector<double> obuf;       /* the overlap-add accumulator */
    std::vector<double> fade_coefs; /* 1 down to 0 over the overlap */
};

/* buf is made in start and deleted in stop. */
struct priv_t {
    double factor, window, shift, fading;
    stretch_status_t state;
    size_t segment, index, ishift, oindex, oshift, overlap;
    buffers* buf;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

bool read_double(const char* text, double& value) { return std::sscanf(text, "%lf", &value) == 1; }

int refuse(nyk_effect_t* effp, const char* message)
{
    nki_fail("%s", message);
    return nki_usage(effp);
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->factor = 1;
    p->window = 20;
    if (argc > 6)
        return nki_usage(effp);
    if (argc > 1 && !read_double(argv[1], p->factor))
        return refuse(effp, "error while parsing factor");
    if (argc > 2 && !read_double(argv[2], p->window))
        return refuse(effp, "error while parsing window size");
    if (argc > 3 && argv[3][0] != 'l' && argv[3][0] != 'L')
        return refuse(effp, "error while parsing fade type");
    p->shift = p->factor <= 1 ? 1 : 0.8;
    if (argc > 4) {
        if (!read_double(argv[4], p->shift))
            return refuse(effp, "error while parsing shift ratio");
        if (!(p->shift > 0 && p->shift <= 1))
            return refuse(effp, "error with shift ratio value");
    }
    p->fading = p->factor < 1 ? 1 - p->shift * p->factor : 1 - p->shift;
    if (p->fading > 0.5)
        p->fading = 0.5;
    if (argc > 5) {
        if (!read_double(argv[5], p->fading))
            return refuse(effp, "error while parsing fading ratio");
        if (!(p->fading >= 0 && p->fading <= 0.5))
            return refuse(effp, "error with fading ratio value");
    }
    return NYK_SUCCESS;
}

/* The range message for a value that does not work, whatever it is (the
 * bounds are worked out from other settings, which the value may meet
 * while the counts made from it still come out 0). */
void out_of_range(nyk_effect_t* effp, const char* name, double min, double max)
{
    (void)nki::in_range(effp, name, NAN, min, max);
}

/* A segment of an hour and more is far beyond any use and would only
 * exhaust memory. */
constexpr double longest_window_ms = 3.6e6;

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->factor == 1)
        return NYK_EFF_NO_EFFECT;
    const double rate = effp->in_signal.rate;
    const double segment = rate * 0.001 * p->window;
    if (!(segment >= 1) || !(p->window <= longest_window_ms)) {
        out_of_range(effp, "window", 1000 / rate, longest_window_ms);
        return NYK_EOF;
    }
    p->segment = (size_t)segment;
    /* The hop taken from shift: the input hop when stretching less than
     * 1, the output hop otherwise; the other hop is it scaled by the
     * factor, and both must move by at least a sample or the stream never
     * advances. */
    const double hop = std::floor(p->shift * (double)p->segment);
    if (hop < 1) {
        out_of_range(effp, "shift", 1 / (double)p->segment, 1);
        return NYK_EOF;
    }
    const double other = p->factor < 1 ? std::floor(p->factor * hop) : std::floor(hop / p->factor);
    if (!(p->factor > 0) || !(other >= 1)) {
        out_of_range(effp, "factor", 1 / hop, hop);
        return NYK_EOF;
    }
    if (p->factor < 1) {
        p->ishift = (size_t)hop;
        p->oshift = (size_t)other;
    } else {
        p->oshift = (size_t)hop;
        p->ishift = (size_t)other;
    }
    p->index = p->segment / 2;
    p->oindex = p->index;
    p->overlap = (size_t)((double)p->segment * p->fading);
    try {
        p->buf = new buffers{std::vector<nyk_sample_t>(p->segment), std::vector<double>(p->segment),
                             std::vector<double>(p->overlap)};
    } catch (const std::bad_alloc&) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
    std::vector<double>& fade = p->buf->fade_coefs;
    if (p->overlap == 1)
        fade[0] = 1;
    for (size_t i = 0; p->overlap > 1 && i < p->overlap; ++i)
        fade[i] = (double)(p->overlap - 1 - i) / (double)(p->overlap - 1);
    nki_debug("start: (factor=%g segment=%g shift=%g overlap=%g)\nstate=%d\nsegment=%u\nindex=%u\n"
              "ishift=%u\noindex=%u\noshift=%u\noverlap=%u",
              p->factor, p->window, p->shift, p->fading, (int)p->state, (unsigned)p->segment,
              (unsigned)p->index, (unsigned)p->ishift, (unsigned)p->oindex, (unsigned)p->oshift,
              (unsigned)p->overlap);
    p->state = input_state;
    effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    return NYK_SUCCESS;
}

/* Adds the full input segment into the accumulator, faded in and out. */
void combine(priv_t* p)
{
    const nyk_sample_t* in = p->buf->ibuf.data();
    double* out = p->buf->obuf.data();
    const double* fade = p->buf->fade_coefs.data();
    const size_t segment = p->segment, overlap = p->overlap;
    for (size_t j = 0; j < overlap; ++j)
        out[j] += in[j] * fade[overlap - 1 - j];
    for (size_t j = overlap; j < segment - overlap; ++j)
        out[j] += in[j];
    for (size_t j = segment - overlap; j < segment; ++j)
        out[j] += in[j] * fade[j - (segment - overlap)];
}

nyk_sample_t to_sample(double v, uint64_t& clips)
{
    return nyk_f32_to_sample((float)(v * (1.0 / 2147483648.0)), clips);
}

/* The output state: the accumulator up to oshift, then its next hop. */
void give_output(nyk_effect_t* effp, nyk_sample_t* obuf, size_t& opos, size_t osamp)
{
    priv_t* p = priv_of(effp);
    double* acc = p->buf->obuf.data();
    while (p->oindex < p->oshift && opos < osamp)
        obuf[opos++] = to_sample(acc[p->oindex++], effp->clips);
    if (p->oindex >= p->oshift && opos < osamp) {
        p->oindex -= p->oshift;
        std::memmove(acc, acc + p->oshift, (p->segment - p->oshift) * sizeof *acc);
        std::fill(acc + p->segment - p->oshift, acc + p->segment, 0.0);
        p->state = input_state;
    }
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    size_t ipos = 0, opos = 0;
    /* The output state needs no input: going on without it keeps the
     * output the same however the input is cut into pieces. */
    while (opos < *osamp && (ipos < *isamp || p->state == output_state)) {
        if (p->state == input_state) {
            const size_t n = std::min(p->segment - p->index, *isamp - ipos);
            std::memcpy(p->buf->ibuf.data() + p->index, ibuf + ipos, n * sizeof *ibuf);
            p->index += n;
            ipos += n;
            if (p->index == p->segment) {
                combine(p);
                nyk_sample_t* in = p->buf->ibuf.data();
                std::memmove(in, in + p->ishift, (p->segment - p->ishift) * sizeof *in);
                p->index -= p->ishift;
                p->state = output_state;
            }
        }
        if (p->state == output_state)
            give_output(effp, obuf, opos, *osamp);
    }
    *isamp = ipos;
    *osamp = opos;
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    size_t opos = 0;
    if (p->state == output_state)
        give_output(effp, obuf, opos, *osamp);
    if (p->state == input_state) {
        std::fill(p->buf->ibuf.begin() + (ptrdiff_t)p->index, p->buf->ibuf.end(), 0);
        combine(p);
        p->state = tail_state;
    }
    if (p->state == tail_state) {
        const double* acc = p->buf->obuf.data();
        while (p->oindex < p->index && opos < *osamp)
            obuf[opos++] = to_sample(acc[p->oindex++], effp->clips);
    }
    *osamp = opos;
    return p->state == tail_state && p->oindex >= p->index ? NYK_EOF : NYK_SUCCESS;
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    delete p->buf;
    p->buf = nullptr;
    return NYK_SUCCESS;
}

} // namespace

const nyk_effect_handler_t* nki_stretch_effect_fn(void)
{
    static const nyk_effect_handler_t handler = {
        .name = "stretch",
        .usage = "factor [window fade shift fading]\n"
                 "       (expansion, frame in ms, lin/..., unit<1.0, unit<0.5)\n"
                 "       (defaults: 1.0 20 lin ...)",
        .flags = NYK_EFF_DURATION,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
