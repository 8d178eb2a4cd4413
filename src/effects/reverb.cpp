/* The reverb effect: for each channel a pre-delay line feeding one or two
 * banks of eight parallel comb filters with damped feedback and four
 * all-pass filters in series, mixed with the dry signal.  With stereo
 * depth, mono input becomes stereo and stereo input is reverberated by two
 * reverberators whose banks (their lengths spread apart) are cross-mixed.
 * start decides whether one instance takes both channels or one instance
 * runs per channel.
 *
 * Delay: none (the dry signal passes at once; the wet one after the
 * pre-delay).  Largest output per input: two samples per input sample
 * (mono to stereo).  There is no tail: what is still ringing in the delay
 * lines when the input ends is not output.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "dsp/fifo.h"
#include "effects/effect_options.h"
#include "effects/effect_state.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

namespace
{

/* Delay lengths in samples at 44100 Hz; the spread between the banks is 12
 * samples per unit of offset. */
constexpr int comb_lengths[8] = {1116, 1188, 1277, 1356, 1422, 1491, 1557, 1617};
constexpr int allpass_lengths[4] = {225, 341, 441, 556};
constexpr double stereo_spread = 12;

/* One delay line; ptr moves downwards and wraps from the start to the end. */
struct filter_t {
    std::vector<float> buffer;
    size_t ptr = 0;
    float store = 0; /* the comb's low-pass state */

    void make(double size)
    {
        buffer.assign(std::max<size_t>(1, (size_t)size), 0.f);
        ptr = 0;
        store = 0;
    }
};

struct filter_array_t {
    filter_t comb[8], allpass[4];
};

struct reverb_t {
    float feedback, hf_damping, gain;
    fifo_t input_fifo{}; /* the pre-delay and the current block */
    filter_array_t chan[2];
    std::vector<float> out[2]; /* the second only with stereo depth */

    ~reverb_t()
    {
        if (input_fifo.data)
            fifo_delete(&input_fifo);
    }
};

/* One record per input channel of the instance. */
struct record_t {
    reverb_t reverb;
    float* dry = nullptr;
};

struct state {
    record_t chan[2];
};

struct priv_t {
    double reverberance, hf_damping, pre_delay_ms, stereo_depth, wet_gain_dB, room_scale;
    nyk_bool wet_only;
    size_t ichannels, ochannels;
    state* s;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->reverberance = p->hf_damping = 50;
    p->stereo_depth = p->room_scale = 100;
    p->pre_delay_ms = p->wet_gain_dB = 0;
    p->wet_only = nyk_false;
    int i = 1;
    if (i < argc && (!std::strcmp(argv[i], "-w") || !std::strcmp(argv[i], "--wet-only"))) {
        p->wet_only = nyk_true;
        ++i;
    }
    const nki::optional_number numbers[] = {
        {"reverberance", 0, 100, &p->reverberance}, {"hf_damping", 0, 100, &p->hf_damping},
        {"room_scale", 0, 100, &p->room_scale},     {"stereo_depth", 0, 100, &p->stereo_depth},
        {"pre_delay_ms", 0, 500, &p->pre_delay_ms}, {"wet_gain_dB", -10, 10, &p->wet_gain_dB},
    };
    if (!nki::take_leading_numbers(effp, argc, argv, i, numbers))
        return nki_usage(effp);
    return i < argc ? nki_usage(effp) : NYK_SUCCESS;
}

void create(const priv_t& p, reverb_t& r, double rate, double depth, size_t wet_size)
{
    r.feedback = (float)(1 - std::exp((p.reverberance + 10.032068246767198) / -28.126641406272842));
    r.hf_damping = (float)(p.hf_damping / 100 * 0.3 + 0.2);
    r.gain = (float)(std::pow(10.0, p.wet_gain_dB / 20) * 0.015);
    fifo_create(&r.input_fifo, sizeof(float));
    const size_t pre_delay = (size_t)(p.pre_delay_ms / 1000 * rate + 0.5);
    std::memset(fifo_reserve(&r.input_fifo, pre_delay), 0, pre_delay * sizeof(float));
    const double scale = p.room_scale / 100 * 0.9 + 0.1, k = rate / 44100;
    for (int i = 0; i <= std::ceil(depth); ++i) {
        /* The offset changes sign from each filter to the next. */
        double o = i * depth;
        filter_array_t& bank = r.chan[i];
        for (int j = 0; j < 8; ++j, o = -o)
            bank.comb[j].make((comb_lengths[j] + stereo_spread * o) * k * scale + 0.5);
        for (int j = 0; j < 4; ++j, o = -o)
            bank.allpass[j].make((allpass_lengths[j] + stereo_spread * o) * k + 0.5);
        r.out[i].assign(wet_size, 0.f);
    }
}

/* The bank's wet output for n samples of x.  The filters run in the order
 * of the design (combs 7 down to 0, all-passes 3 down to 0), each output
 * summed in that order, in single precision.  The loop goes in runs over
 * which no delay line wraps, so that a filter's place is its start less
 * the step. */
void process(filter_array_t& bank, float feedback, float damping, float gain, const float* x,
             float* wet, size_t n)
{
    float* cbuf[8];
    size_t cptr[8], csize[8];
    float store[8];
    for (int j = 0; j < 8; ++j) {
        cbuf[j] = bank.comb[j].buffer.data();
        cptr[j] = bank.comb[j].ptr;
        csize[j] = bank.comb[j].buffer.size();
        store[j] = bank.comb[j].store;
    }
    float* abuf[4];
    size_t aptr[4], asize[4];
    for (int j = 0; j < 4; ++j) {
        abuf[j] = bank.allpass[j].buffer.data();
        aptr[j] = bank.allpass[j].ptr;
        asize[j] = bank.allpass[j].buffer.size();
    }
    for (size_t done = 0; done < n;) {
        /* A line at ptr is used at ptr, ptr - 1, ... 0 before it wraps. */
        size_t run = n - done;
        for (int j = 0; j < 8; ++j)
            run = std::min(run, cptr[j] + 1);
        for (int j = 0; j < 4; ++j)
            run = std::min(run, aptr[j] + 1);
        float* c[8];
        for (int j = 0; j < 8; ++j)
            c[j] = cbuf[j] + cptr[j];
        float* a[4];
        for (int j = 0; j < 4; ++j)
            a[j] = abuf[j] + aptr[j];
        /* The combs, then the all-passes over the same run: the lines do
         * not meet, and two shorter chains of additions per sample let
         * more samples be under way at once. */
        float* w = wet + done;
        for (size_t t = 0; t < run; ++t) {
            const float in = x[done + t];
            float out = 0;
            for (int j = 7; j >= 0; --j) {
                float* at = c[j] - t;
                const float y = *at;
                store[j] = y + (store[j] - y) * damping;
                *at = in + store[j] * feedback;
                out += y;
            }
            w[t] = out;
        }
        for (size_t t = 0; t < run; ++t) {
            float out = w[t];
            for (int j = 3; j >= 0; --j) {
                float* at = a[j] - t;
                const float y = *at;
                *at = out + 0.5f * y;
                out = y - out;
            }
            w[t] = out * gain;
        }
        for (int j = 0; j < 8; ++j)
            cptr[j] = cptr[j] >= run ? cptr[j] - run : csize[j] - 1;
        for (int j = 0; j < 4; ++j)
            aptr[j] = aptr[j] >= run ? aptr[j] - run : asize[j] - 1;
        done += run;
    }
    for (int j = 0; j < 8; ++j) {
        bank.comb[j].ptr = cptr[j];
        bank.comb[j].store = store[j];
    }
    for (int j = 0; j < 4; ++j)
        bank.allpass[j].ptr = aptr[j];
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const unsigned c = effp->in_signal.channels;
    const double rate = effp->in_signal.rate;
    double d = p->stereo_depth;
    p->ichannels = p->ochannels = 1;
    effp->out_signal.rate = rate;
    if (c > 2) {
        if (d != 0)
            nki_warn("stereo-depth not applicable with >2 channels");
        d = 0;
        effp->out_signal.channels = c;
        effp->flows = c;
    } else if (c == 1) {
        if (d != 0)
            p->ochannels = 2;
        effp->out_signal.channels = (unsigned)p->ochannels;
        effp->flows = 1;
    } else {
        effp->out_signal.channels = 2;
        if (d != 0)
            p->ichannels = p->ochannels = 2;
        else
            effp->flows = 2;
    }
    const size_t bufsiz = nyk_get_globals()->bufsiz;
    if (!(p->s = nki::make_state<state>(effp)))
        return NYK_EOF;
    for (size_t i = 0; i < p->ichannels; ++i)
        create(*p, p->s->chan[i].reverb, rate, d / 100, bufsiz / p->ochannels);
    if (effp->in_signal.mult)
        *effp->in_signal.mult /=
            2 * std::pow(10.0, std::max(p->wet_gain_dB, 0.0) / 20) + (p->wet_only ? 0 : 1);
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    state& s = *p->s;
    const size_t ich = p->ichannels, och = p->ochannels;
    const size_t len = std::min(*isamp / ich, *osamp / och);
    const size_t block = s.chan[0].reverb.out[0].size();
    const float dry_gain = p->wet_only ? 0.f : 1.f;
    /* Counted here and added once: a count behind a pointer keeps the
     * conversion loops from being vectorised. */
    uint64_t clips = 0;
    for (size_t done = 0; done < len;) {
        const size_t n = std::min(len - done, block);
        for (size_t c = 0; c < ich; ++c) {
            record_t& rec = s.chan[c];
            rec.dry = static_cast<float*>(fifo_reserve(&rec.reverb.input_fifo, n));
            const nyk_sample_t* in = ibuf + done * ich + c;
            float* dry = rec.dry;
            for (size_t j = 0; j < n; ++j)
                dry[j] = nyk_sample_to_f32(in[j * ich], clips);
        }
        for (size_t c = 0; c < ich; ++c) {
            reverb_t& r = s.chan[c].reverb;
            const float* head = static_cast<const float*>(fifo_read_ptr(&r.input_fifo));
            for (int i = 0; i < 2; ++i)
                if (!r.out[i].empty())
                    process(r.chan[i], r.feedback, r.hf_damping, r.gain, head, r.out[i].data(), n);
            fifo_read(&r.input_fifo, n, nullptr);
        }
        nyk_sample_t* o = obuf + done * och;
        if (ich == 2) {
            const float *dry0 = s.chan[0].dry, *dry1 = s.chan[1].dry;
            const float *w00 = s.chan[0].reverb.out[0].data(),
                        *w01 = s.chan[0].reverb.out[1].data();
            const float *w10 = s.chan[1].reverb.out[0].data(),
                        *w11 = s.chan[1].reverb.out[1].data();
            for (size_t j = 0; j < n; ++j) {
                o[2 * j] = nyk_f32_to_sample(dry_gain * dry0[j] + 0.5f * (w00[j] + w10[j]), clips);
                o[2 * j + 1] =
                    nyk_f32_to_sample(dry_gain * dry1[j] + 0.5f * (w01[j] + w11[j]), clips);
            }
        } else {
            const float* dry = s.chan[0].dry;
            for (size_t w = 0; w < och; ++w) {
                const float* wet = s.chan[0].reverb.out[w].data();
                for (size_t j = 0; j < n; ++j)
                    o[j * och + w] = nyk_f32_to_sample(dry_gain * dry[j] + wet[j], clips);
            }
        }
        done += n;
    }
    effp->clips += clips;
    *isamp = len * ich;
    *osamp = len * och;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "reverb",
    .usage = "[-w|--wet-only] [reverberance (50%) [HF-damping (50%) [room-scale (100%) "
             "[stereo-depth (100%) [pre-delay (0ms) [wet-gain (0dB)]]]]]]\n"
             "\tWith stereo-depth, mono input becomes stereo: give the output two channels\n"
             "\t(-c 2), or the automatic channels effect mixes it back to mono.",
    .flags = NYK_EFF_MULTICHANNEL,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = nullptr,
    .stop = nki::stop_state<priv_t>,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_reverb_effect_fn(void) { return &handler; }
