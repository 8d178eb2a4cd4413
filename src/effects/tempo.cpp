/* The tempo effect: the audio gets faster or slower and keeps its pitch.
 * WSOLA: the input is cut into overlapping segments; each next segment is
 * taken where, within a search window, it best matches the tail of the one
 * before, and the two are cross-faded, while the read position advances
 * through the input at the tempo factor.  One instance handles all channels,
 * so every channel takes the same cuts and the stereo image holds.
 *
 * The pitch effect runs this with its own options and declares a rate; the
 * record it copies carries NYK_EFF_SAMPLE_RATE, which is how start knows.
 *
 * Delay: none (the first segment starts where the input does, and drain
 * cuts the output to the input length / factor).  Largest output per
 * input: the whole input's worth of output on the call that takes it,
 * about that many frames / factor.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "dsp/fifo.h"
#include "dsp/v4d.h"
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace
{

typedef float v8f __attribute__((vector_size(32)));

/* The sum of squared differences of two runs of n floats.  Eight partial
 * sums keep the loop in vector registers; the order of the additions is
 * fixed, so a build gives the same choice of cut on every run. */
NKI_DSP_CLONES float difference(const float* a, const float* b, size_t n)
{
    v8f acc = {};
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        v8f x, y;
        __builtin_memcpy(&x, a + i, sizeof x);
        __builtin_memcpy(&y, b + i, sizeof y);
        const v8f d = x - y;
        acc += d * d;
    }
    float sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
    for (; i < n; ++i)
        sum += (a[i] - b[i]) * (a[i] - b[i]);
    return sum;
}

/* The WSOLA engine on interleaved float frames.  Lengths are in frames. */
class wsola
{
  public:
    wsola(size_t channels, bool quick_search, double factor, size_t segment, size_t search,
          size_t overlap)
        : channels_(channels), quick_search_(quick_search), factor_(factor), segment_(segment),
          search_(search), overlap_(overlap), overlap_buf_(overlap * channels)
    {
        process_size_ =
            std::max(overlap + (size_t)std::ceil(factor * (double)(segment - overlap)), segment) +
            search;
        fifo_create(&input_, channels * sizeof(float));
        fifo_create(&output_, channels * sizeof(float));
        /* Half a search window of silence ahead, so that the first cut may
         * also fall before the first input frame. */
        std::memset(fifo_reserve(&input_, search / 2), 0, search / 2 * channels * sizeof(float));
    }
    ~wsola()
    {
        fifo_delete(&input_);
        fifo_delete(&output_);
    }
    wsola(const wsola&) = delete;
    wsola& operator=(const wsola&) = delete;

    /* Room for n frames at the end of the input; process() takes them. */
    float* input(size_t n)
    {
        samples_in_ += n;
        return static_cast<float*>(fifo_reserve(&input_, n));
    }

    /* Up to n frames of output; n becomes the count given. */
    const float* output(size_t& n)
    {
        n = std::min(n, fifo_occupancy(&output_));
        samples_out_ += n;
        return static_cast<const float*>(fifo_read(&output_, n, nullptr));
    }

    void process()
    {
        const size_t ch = channels_;
        while (fifo_occupancy(&input_) >= process_size_) {
            const float* in = static_cast<const float*>(fifo_read_ptr(&input_));
            size_t offset;
            if (segments_total_ == 0) {
                offset = search_ / 2;
                fifo_write(&output_, overlap_, in + offset * ch);
            } else {
                offset = best_overlap_position(in);
                float* out = static_cast<float*>(fifo_reserve(&output_, overlap_));
                const float* from = in + offset * ch;
                for (size_t i = 0; i < overlap_; ++i) {
                    const float t = (float)i / (float)overlap_;
                    for (size_t c = 0; c < ch; ++c) {
                        const size_t k = i * ch + c;
                        out[k] = overlap_buf_[k] * (1 - t) + from[k] * t;
                    }
                }
            }
            fifo_write(&output_, segment_ - 2 * overlap_, in + (offset + overlap_) * ch);
            std::memcpy(overlap_buf_.data(), in + (offset + segment_ - overlap_) * ch,
                        overlap_buf_.size() * sizeof(float));
            ++segments_total_;
            const uint64_t skip =
                (uint64_t)std::floor(
                    factor_ * (double)segments_total_ * (double)(segment_ - overlap_) + 0.5) -
                skip_total_;
            skip_total_ += skip;
            fifo_read(&input_, (size_t)skip, nullptr);
        }
    }

    /* Pads the input with silence until the output holds exactly the input
     * length / factor (rounded), counted over the whole stream. */
    void flush()
    {
        const uint64_t expected = (uint64_t)std::floor((double)samples_in_ / factor_ + 0.5);
        if (expected <= samples_out_)
            return;
        const size_t remaining = (size_t)(expected - samples_out_);
        while (fifo_occupancy(&output_) < remaining) {
            std::memset(input(128), 0, 128 * channels_ * sizeof(float));
            process();
        }
        fifo_trim_to(&output_, remaining);
        samples_in_ = 0;
    }

  private:
    float diff_at(const float* in, size_t pos) const
    {
        return difference(overlap_buf_.data(), in + pos * channels_, overlap_buf_.size());
    }

    size_t best_overlap_position(const float* in) const
    {
        if (search_ <= 1)
            return 0;
        if (!quick_search_) {
            size_t best = 0;
            float least = diff_at(in, 0);
            for (size_t i = 1; i < search_; ++i)
                if (const float d = diff_at(in, i); d < least) {
                    least = d;
                    best = i;
                }
            return best;
        }
        /* Coarse to fine: each step probes around the best position so far;
         * the widest step walks the whole window, the finer ones three
         * probes a side. */
        const ptrdiff_t n = (ptrdiff_t)search_;
        ptrdiff_t best = (n + 1) / 2;
        float least = diff_at(in, (size_t)best);
        for (ptrdiff_t step = 64; step; step >>= 2) {
            const ptrdiff_t centre = best;
            for (ptrdiff_t dir : {-1, 1})
                for (int probes = 0; step == 64 || probes < 3; ++probes) {
                    const ptrdiff_t pos = centre + dir * step * (probes + 1);
                    if (pos < 0 || pos >= n)
                        break;
                    if (const float d = diff_at(in, (size_t)pos); d < least) {
                        least = d;
                        best = pos;
                    }
                }
        }
        return (size_t)best;
    }

    size_t channels_;
    bool quick_search_;
    double factor_;
    size_t segment_, search_, overlap_, process_size_;
    fifo_t input_{}, output_{};
    std::vector<float> overlap_buf_;
    uint64_t samples_in_ = 0, samples_out_ = 0, segments_total_ = 0, skip_total_ = 0;
};

enum profile_t { profile_default, profile_music, profile_speech, profile_linear };

/* tempo is made in start and deleted in stop. */
struct priv_t {
    wsola* tempo;
    nyk_bool quick_search;
    profile_t profile;
    double factor, segment_ms, search_ms, overlap_ms;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

constexpr nki::option_row options[] = {
    nki::flag<&priv_t::quick_search>('q', nyk_true),
    nki::flag<&priv_t::profile>('m', profile_music),
    nki::flag<&priv_t::profile>('s', profile_speech),
    nki::flag<&priv_t::profile>('l', profile_linear),
    nki::number<&priv_t::factor>(0, "factor", 0.1, 100),
    nki::number<&priv_t::segment_ms>(0, "segment_ms", 10, 120),
    nki::number<&priv_t::search_ms>(0, "search_ms", 0, 30),
    nki::number<&priv_t::overlap_ms>(0, "overlap_ms", 0, 30),
};

/* Per profile: the segment length at factor 1, how strongly a faster tempo
 * shortens it, and the overlap and search window as fractions of it.
 * Speech wants short segments with long cross-fades; music long segments
 * that keep its rhythm; linear is plain overlap-add at a fixed grid. */
struct profile_row {
    double segment_ms, factor_power, overlap_divisor, search_divisor;
};
constexpr profile_row profiles[] = {
    {82, 0, 6.833, 5.587},
    {82, 1, 7, 6},
    {35, .33, 2.5, 2.14},
    {20, 1, 2, 2},
};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    if (int const r = nki::parse_options(effp, *p, options, argc, argv, {.unknown = "unknown"});
        r != NYK_SUCCESS)
        return r;
    if (!p->factor)
        return nki_usage(effp);
    const profile_row& profile = profiles[p->profile];
    if (!p->segment_ms)
        p->segment_ms = std::max(
            10.0, profile.segment_ms / std::max(std::pow(p->factor, profile.factor_power), 1.0));
    if (!p->overlap_ms)
        p->overlap_ms = p->segment_ms / profile.overlap_divisor;
    if (!p->search_ms)
        p->search_ms = p->segment_ms / profile.search_divisor;
    p->overlap_ms = std::min(p->overlap_ms, p->segment_ms / 2);
    nki_report("quick_search=%u factor=%g segment=%g search=%g overlap=%g",
               (unsigned)p->quick_search, p->factor, p->segment_ms, p->search_ms, p->overlap_ms);
    return NYK_SUCCESS;
}

size_t frames_of(double rate, double ms) { return (size_t)std::floor(rate * ms / 1000 + 0.5); }

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->factor == 1)
        return NYK_EFF_NO_EFFECT;
    const double rate = effp->in_signal.rate;
    const size_t channels = effp->in_signal.channels;
    if (!(rate > 0) || !channels) {
        nki_fail("cannot change the tempo at %gHz", rate);
        return NYK_EOF;
    }
    /* A segment of at least one frame, so that every segment moves the
     * output on and the stream ends. */
    const size_t segment = std::max<size_t>(frames_of(rate, p->segment_ms), 1);
    const size_t search = frames_of(rate, p->search_ms);
    /* The difference is summed eight floats at a time, so the overlap is a
     * multiple of 8 where the segment allows.  At very low rates even the
     * smallest such overlap is more than half a segment, and the middle of
     * a segment would have a negative length: there the overlap is half. */
    size_t overlap = std::max<size_t>((size_t)std::floor(rate * p->overlap_ms / 1000 + 4.5), 16);
    overlap &= ~(size_t)7;
    if (2 * overlap > segment)
        overlap -= 8;
    if (2 * overlap > segment)
        overlap = segment / 2;
    try {
        p->tempo = new wsola(channels, p->quick_search, p->factor, segment, search, overlap);
    } catch (const std::bad_alloc&) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
    const uint64_t length = effp->in_signal.length;
    effp->out_signal.length =
        length == NYK_LENGTH_UNKNOWN
            ? NYK_LENGTH_UNKNOWN
            : (uint64_t)((double)(length / channels) / p->factor + 0.5) * channels;
    /* As pitch: the rate at which this output has the input's duration,
     * which the automatic rate effect brings back to the output's. */
    if (effp->handler.flags & NYK_EFF_SAMPLE_RATE)
        effp->out_signal.rate = rate / p->factor;
    nki_debug("segment=%zu search=%zu overlap=%zu", segment, search, overlap);
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    wsola& t = *priv_of(effp)->tempo;
    const size_t ch = effp->in_signal.channels;
    const size_t wanted = *osamp / ch;
    size_t odone = wanted;
    const float* s = t.output(odone);
    for (size_t i = 0; i < odone * ch; ++i)
        obuf[i] = nyk_f32_to_sample(s[i], effp->clips);
    *osamp = odone * ch;
    if (*isamp && odone < wanted) {
        const size_t frames = *isamp / ch;
        float* in = t.input(frames);
        for (size_t i = 0; i < frames * ch; ++i)
            in[i] = nyk_sample_to_f32(ibuf[i], effp->clips);
        t.process();
        *isamp = frames * ch;
    } else
        *isamp = 0;
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_of(effp)->tempo->flush();
    size_t isamp = 0;
    return flow(effp, nullptr, obuf, &isamp, osamp);
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    delete p->tempo;
    p->tempo = nullptr;
    return NYK_SUCCESS;
}

} // namespace

const nyk_effect_handler_t* nki_tempo_effect_fn(void)
{
    static const nyk_effect_handler_t handler = {
        .name = "tempo",
        .usage = "[-q] [-m | -s | -l] factor [segment-ms [search-ms [overlap-ms]]]",
        .flags = NYK_EFF_DURATION | NYK_EFF_MULTICHANNEL,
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
