/* The bend effect: the pitch glides by a number of cents between two
 * positions, along a raised cosine, and stays there until the next bend;
 * the tempo does not change.  A phase vocoder does the shifting: Hann
 * frames at a fixed over-sampling are analysed into magnitude and true
 * frequency per bin, the bins move to their shifted places, and the frames
 * are resynthesised and overlap-added.  One vocoder per channel.
 *
 * Delay: the vocoder's latency, N - N / over-sampling samples (1920 at
 * 44100 Hz with the defaults), which start out silent.  Largest output per
 * input: one sample per sample; the output has the input's length, so the
 * last latency's worth of input is not heard.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "dsp/fft.h"
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <type_traits>
#include <vector>

namespace
{

/* The frame arrays were sized for this; longer frames are refused. */
constexpr size_t max_frame = 8192;

struct bend_t {
    uint64_t start;    /* in samples of one channel */
    double cents;      /* never 0 */
    uint64_t duration; /* never 0 */
};

enum class parsed { ok, syntax, negative };

/* Reads one "start,cents,end" into b, positions counted from last (a
 * syntax check alone when rate is 0). */
parsed parse_bend(nyk_rate_t rate, const char* text, uint64_t& last, uint64_t length, bend_t& b)
{
    const bool check = rate == 0;
    uint64_t start = 0, end = 0;
    const char* s = nki_parseposition(rate, text, check ? nullptr : &start, last, length, '+');
    if (!s || *s != ',')
        return parsed::syntax;
    last = start;
    char* after;
    const double cents = std::strtod(s + 1, &after);
    if (after == s + 1 || !std::isfinite(cents) || cents == 0 || *after != ',')
        return parsed::syntax;
    s = nki_parseposition(rate, after + 1, check ? nullptr : &end, last, length, '+');
    if (!s || *s)
        return parsed::syntax;
    last = end;
    if (end < start)
        return parsed::negative;
    b = {start, cents, end - start};
    return parsed::ok;
}

/* One channel's vocoder and its bends, made in start and deleted in stop.
 * Floats where the frame data is kept, doubles where it is worked on. */
struct vocoder {
    std::vector<bend_t> bends;
    size_t bends_pos = 0;
    uint64_t in_pos = 0;
    double shift = 1; /* the factor reached by the bends completed */
    size_t frame = 0, ovsamp = 0, rover = 0;
    std::vector<double> window, fft;
    std::vector<float> in_fifo, out_fifo, last_phase, sum_phase, accum;
    std::vector<float> ana_freq, ana_magn, syn_freq, syn_magn;

    void process_frame(double rate);
};

/* options and the bends' texts (pointers into the effect's words, which
 * outlive it; the array is made in getopts and freed in kill).  voc is
 * made in start and deleted in stop. */
struct priv_t {
    unsigned frame_rate;
    int ovsamp;
    const char** texts;
    size_t nbends;
    vocoder* voc;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

constexpr nki::option_row options[] = {
    nki::whole<&priv_t::frame_rate>('f', "p->frame_rate", 10, 80),
    nki::whole<&priv_t::ovsamp>('o', "p->ovsamp", 4, 32),
};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->frame_rate = 25;
    p->ovsamp = 16;
    int first = 0;
    if (int const r = nki::parse_options(effp, *p, options, argc, argv,
                                         {.unknown = "unknown", .rest = &first});
        r != NYK_SUCCESS)
        return r;
    uint64_t last = 0;
    for (int i = first; i < argc; ++i) {
        bend_t b;
        if (parse_bend(0, argv[i], last, 0, b) == parsed::syntax)
            return nki_usage(effp);
    }
    p->nbends = (size_t)(argc - first);
    p->texts = static_cast<const char**>(nki_malloc((p->nbends + 1) * sizeof *p->texts));
    for (size_t i = 0; i < p->nbends; ++i)
        p->texts[i] = argv[first + (int)i];
    return NYK_SUCCESS;
}

/* The synthesis window is scaled so that the overlapped analysis and
 * synthesis windows sum to 1: Hann squared overlaps to 3/8 of the
 * over-sampling, and the resynthesis below has 4 / over-sampling. */
constexpr double overlap_gain = 2.0 / 3;

void vocoder::process_frame(double rate)
{
    const size_t n = frame, half = n / 2, step = n / ovsamp, latency = n - step;
    const double w = rate / (double)n;
    const double expected = 2 * std::numbers::pi * (double)step / (double)n;
    const double pi = std::numbers::pi;

    float s = (float)shift;
    if (bends_pos < bends.size() && in_pos >= bends[bends_pos].start + bends[bends_pos].duration) {
        shift *= std::exp2(bends[bends_pos].cents / 1200);
        ++bends_pos;
        s = (float)shift;
    }
    if (bends_pos < bends.size() && in_pos >= bends[bends_pos].start) {
        const bend_t& b = bends[bends_pos];
        const double x = (double)(in_pos - b.start) / (double)b.duration;
        s = (float)(shift * std::exp2((1 - std::cos(pi * x)) * b.cents / 2400));
    }
    rover = latency;

    for (size_t k = 0; k < n; ++k) {
        fft[2 * k] = in_fifo[k] * window[k];
        fft[2 * k + 1] = 0;
    }
    nki_safe_cdft((int)(2 * n), 1, fft.data());

    for (size_t k = 0; k <= half; ++k) {
        const double re = fft[2 * k], im = fft[2 * k + 1];
        const double magn = 2 * std::sqrt(re * re + im * im);
        const double phase = std::atan2(-im, re);
        double d = phase - last_phase[k] - (double)k * expected;
        last_phase[k] = (float)phase;
        /* To the principal value: the nearest even multiple of pi off. */
        long q = (long)(d / pi);
        if (q >= 0)
            q += q & 1;
        else
            q -= q & 1;
        d -= pi * (double)q;
        ana_freq[k] = (float)((double)k * w + (double)ovsamp * d / (2 * pi) * w);
        ana_magn[k] = (float)magn;
    }

    std::fill(syn_magn.begin(), syn_magn.end(), 0.0f);
    std::fill(syn_freq.begin(), syn_freq.end(), 0.0f);
    for (size_t k = 0; k <= half; ++k) {
        /* Compared before it becomes an index: bends of many octaves make
         * the factor infinite. */
        const float place = (float)k * s;
        if (place < (float)(half + 1)) {
            const auto j = (size_t)place;
            syn_magn[j] += ana_magn[k];
            syn_freq[j] = ana_freq[k] * s;
        }
    }

    for (size_t k = 0; k <= half; ++k) {
        const double deviation = ((double)syn_freq[k] - (double)k * w) / w;
        sum_phase[k] += (float)((double)k * expected + 2 * pi * deviation / (double)ovsamp);
        fft[2 * k] = syn_magn[k] * std::cos((double)sum_phase[k]);
        fft[2 * k + 1] = -syn_magn[k] * std::sin((double)sum_phase[k]);
    }
    std::fill(fft.begin() + (ptrdiff_t)(n + 2), fft.end(), 0.0);

    nki_safe_cdft((int)(2 * n), -1, fft.data());
    const double scale = overlap_gain * 2 / (double)(half * ovsamp);
    for (size_t k = 0; k < n; ++k)
        accum[k] += (float)(scale * window[k] * fft[2 * k]);

    std::copy(accum.begin(), accum.begin() + (ptrdiff_t)step, out_fifo.begin());
    std::memmove(accum.data(), accum.data() + step, n * sizeof(float));
    std::memmove(in_fifo.data(), in_fifo.data() + step, latency * sizeof(float));
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const double rate = effp->in_signal.rate;
    size_t frame = 2;
    for (auto n = (unsigned long)(rate / p->frame_rate + 0.5); n > 2; n /= 2)
        frame *= 2;
    if (frame > max_frame) {
        nki_fail("%gHz at %u frames per second needs frames of %zu samples, more than %zu; raise "
                 "the frame rate with -f",
                 rate, p->frame_rate, frame, max_frame);
        return NYK_EOF;
    }
    const uint64_t length = effp->in_signal.length == NYK_LENGTH_UNKNOWN
                                ? NYK_LENGTH_UNKNOWN
                                : effp->in_signal.length / effp->in_signal.channels;
    std::vector<bend_t> bends(p->nbends);
    uint64_t last = 0;
    for (size_t i = 0; i < p->nbends; ++i) {
        bend_t& b = bends[i];
        const parsed r = parse_bend(rate, p->texts[i], last, length, b);
        if (r == parsed::syntax)
            return nki_usage(effp);
        if (r == parsed::negative) {
            nki_fail("Bend %zu has negative width", i + 1);
            return nki_usage(effp);
        }
        if (i > 0 && b.start < bends[i - 1].start) {
            nki_fail("Bend %zu overlaps with previous one", i + 1);
            return nki_usage(effp);
        }
        /* A bend needs a length to glide over. */
        if (b.duration == 0) {
            (void)nki::in_range(effp, "duration", 0, 1, (double)UINT64_MAX);
            return nki_usage(effp);
        }
    }
    if (bends.empty())
        return NYK_EFF_NO_EFFECT;

    try {
        auto v = std::make_unique<vocoder>();
        v->bends = std::move(bends);
        v->frame = frame;
        v->ovsamp = (size_t)p->ovsamp;
        const size_t half = frame / 2, step = frame / v->ovsamp;
        v->window.resize(frame);
        for (size_t k = 0; k < frame; ++k)
            v->window[k] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * (double)k / (double)frame);
        v->fft.assign(2 * frame, 0.0);
        /* The shared transform tables for this length are built here, not
         * in the first flow. */
        nki_safe_cdft((int)(2 * frame), 1, v->fft.data());
        v->in_fifo.assign(frame, 0.0f);
        v->out_fifo.assign(frame, 0.0f);
        v->last_phase.assign(half + 1, 0.0f);
        v->sum_phase.assign(half + 1, 0.0f);
        /* Beyond the frame, the hop that moves in on each shift: zeros. */
        v->accum.assign(frame + step, 0.0f);
        v->ana_freq.assign(frame, 0.0f);
        v->ana_magn.assign(frame, 0.0f);
        v->syn_freq.assign(frame, 0.0f);
        v->syn_magn.assign(frame, 0.0f);
        p->voc = v.release();
    } catch (const std::bad_alloc&) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    vocoder& v = *priv_of(effp)->voc;
    const size_t latency = v.frame - v.frame / v.ovsamp;
    const size_t len = std::min(*isamp, *osamp);
    if (v.rover == 0)
        v.rover = latency;
    for (size_t i = 0; i < len; ++i) {
        ++v.in_pos;
        v.in_fifo[v.rover] = nyk_sample_to_f32(ibuf[i], effp->clips);
        obuf[i] = nyk_f32_to_sample(v.out_fifo[v.rover - latency], effp->clips);
        if (++v.rover >= v.frame)
            v.process_frame(effp->in_signal.rate);
    }
    *isamp = *osamp = len;
    return NYK_SUCCESS;
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    delete p->voc;
    p->voc = nullptr;
    return NYK_SUCCESS;
}

int kill(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    nki_free(p->texts);
    p->texts = nullptr;
    return NYK_SUCCESS;
}

} // namespace

const nyk_effect_handler_t* nki_bend_effect_fn(void)
{
    static const nyk_effect_handler_t handler = {
        .name = "bend",
        .usage = "[-f frame-rate(25)] [-o over-sample(16)] {start,cents,end}",
        .flags = 0,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = nullptr,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
