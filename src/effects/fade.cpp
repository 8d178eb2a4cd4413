/* The fade effect: fades in from the start and, given a stop position,
 * fades out before it and cuts the audio there (a stop position of 0 is
 * the end of audio of known length).  Five curves: quarter sine, half
 * sine, logarithmic, linear and inverted parabola.
 *
 * Delay: none.  Largest output per input: one sample per sample; audio
 * that ends before the stop position is padded with silence on drain.
 */
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <type_traits>

namespace
{

/* The texts are copied by getopts and freed by kill; the slot has one
 * instance.  Positions count wide samples. */
struct priv_t {
    uint64_t in_start, in_stop, out_start, out_stop, samplesdone;
    char* in_stop_str;   /* fade-in length */
    char* out_start_str; /* fade-out length */
    char* out_stop_str;  /* stop position */
    char in_fadetype, out_fadetype;
    char do_out;
    int endpadwarned;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

/* Gain at index of range (both in wide samples) for a curve type. */
double fade_gain(uint64_t index, uint64_t range, char type)
{
    const double x = range ? std::clamp((double)index / (double)range, 0.0, 1.0) : 1.0;
    switch (type) {
    case 'q':
        return std::sin(x * std::numbers::pi / 2);
    case 'h':
        return (1 - std::cos(x * std::numbers::pi)) / 2;
    case 'l':
        return std::pow(0.1, (1 - x) * 5);
    case 't':
        return x;
    case 'p':
        return 1 - (1 - x) * (1 - x);
    default:
        return -1;
    }
}

bool is_duration(const char* text)
{
    uint64_t unused;
    const char* end = nki_parsesamples(0, text, &unused, 't');
    return end && !*end;
}

int kill(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    nki_free(p->in_stop_str);
    nki_free(p->out_start_str);
    nki_free(p->out_stop_str);
    p->in_stop_str = p->out_start_str = p->out_stop_str = nullptr;
    return NYK_SUCCESS;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    --argc, ++argv;
    if (argc < 1 || argc > 4)
        return nki_usage(effp);
    p->in_fadetype = p->out_fadetype = 'l';
    char type[2];
    if (std::sscanf(argv[0], "%1[qhltp]", type) == 1) {
        /* A letter and more is neither a curve nor a time. */
        if (argv[0][1])
            return nki_usage(effp);
        p->in_fadetype = p->out_fadetype = type[0];
        --argc, ++argv;
    }
    if (argc < 1 || argc > 3)
        return nki_usage(effp);
    if (!is_duration(argv[0]))
        return nki_usage(effp);
    p->in_stop_str = nki_strdup(argv[0]);
    if (argc > 1) {
        const char* end = nki_parseposition(0, argv[1], nullptr, 0, 0, '=');
        if (!end || *end)
            return nki_usage(effp);
        p->out_stop_str = nki_strdup(argv[1]);
    }
    if (argc > 2) {
        if (!is_duration(argv[2]))
            return nki_usage(effp);
        p->out_start_str = nki_strdup(argv[2]);
    }
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const nyk_rate_t rate = effp->in_signal.rate;
    const unsigned channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    const uint64_t in_length = effp->in_signal.length == NYK_LENGTH_UNKNOWN
                                   ? NYK_LENGTH_UNKNOWN
                                   : effp->in_signal.length / channels;
    p->in_start = 0;
    if (!nki_parsesamples(rate, p->in_stop_str, &p->in_stop, 't'))
        return nki_usage(effp);
    p->do_out = 0;
    p->out_start = p->out_stop = 0;
    bool truncates = false;
    if (p->out_stop_str) {
        p->do_out = 1;
        const char* end = nki_parseposition(rate, p->out_stop_str, &p->out_stop, 0, in_length, '=');
        if (!end || p->out_stop == NYK_LENGTH_UNKNOWN) {
            nki_fail("audio length is unknown");
            return NYK_EOF;
        }
        if (p->out_stop == 0) {
            if (in_length == NYK_LENGTH_UNKNOWN) {
                nki_fail("cannot fade out: audio length is neither known nor given");
                return NYK_EOF;
            }
            p->out_stop = in_length;
        }
        truncates = p->out_stop != in_length;
        uint64_t fade_out = p->in_stop;
        if (p->out_start_str && !nki_parsesamples(rate, p->out_start_str, &fade_out, 't'))
            return nki_usage(effp);
        /* A fade-out longer than the audio it ends starts at the start. */
        p->out_start = fade_out < p->out_stop ? p->out_stop - fade_out : 0;
        /* One sample of grace lets a fade-out start just where the fade-in
         * ends. */
        if (p->in_stop > p->out_start) {
            --p->in_stop;
            if (p->in_stop > p->out_start) {
                nki_fail("fade-out overlaps fade-in");
                return NYK_EOF;
            }
        }
    }
    p->samplesdone = 0;
    p->endpadwarned = 0;
    nki_debug("in_start = %llu in_stop = %llu out_start = %llu out_stop = %llu",
              (unsigned long long)p->in_start, (unsigned long long)p->in_stop,
              (unsigned long long)p->out_start, (unsigned long long)p->out_stop);
    if (p->in_stop == 0 && !truncates && p->out_start == p->out_stop)
        return NYK_EFF_NO_EFFECT;
    if (truncates) {
        if (__builtin_mul_overflow(p->out_stop, (uint64_t)channels, &effp->out_signal.length))
            effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    } else {
        effp->out_signal.length = effp->in_signal.length;
    }
    return NYK_SUCCESS;
}

bool finished(const priv_t* p) { return p->do_out && p->samplesdone >= p->out_stop; }

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    const size_t len = std::min(*isamp, *osamp) / channels;
    size_t odone = 0;
    for (size_t w = 0; w < len; ++w, ++p->samplesdone) {
        const nyk_sample_t* in = ibuf + w * channels;
        if (finished(p))
            continue; /* consumed and dropped */
        double gain;
        if (p->samplesdone < p->in_stop)
            gain =
                fade_gain(p->samplesdone - p->in_start, p->in_stop - p->in_start, p->in_fadetype);
        else if (p->do_out && p->samplesdone >= p->out_start)
            gain = fade_gain(p->out_stop - p->samplesdone, p->out_stop - p->out_start,
                             p->out_fadetype);
        else {
            std::memcpy(obuf + odone, in, channels * sizeof *obuf);
            odone += channels;
            continue;
        }
        /* gain lies in 0 ... 1, so the product always fits. */
        for (size_t c = 0; c < channels; ++c)
            obuf[odone++] = (nyk_sample_t)(in[c] * gain);
    }
    *isamp = len * channels;
    *osamp = odone;
    return finished(p) ? NYK_EOF : NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    size_t done = 0;
    if (p->do_out && p->samplesdone < p->out_stop) {
        if (!p->endpadwarned) {
            nki_warn("End time past end of audio. Padding with silence");
            p->endpadwarned = 1;
        }
        const size_t n =
            (size_t)std::min<uint64_t>(*osamp / channels, p->out_stop - p->samplesdone);
        std::memset(obuf, 0, n * channels * sizeof *obuf);
        p->samplesdone += n;
        done = n * channels;
    }
    *osamp = done;
    return finished(p) ? NYK_EOF : NYK_SUCCESS;
}

const char usage_text[] = "[ type ] fade-in-length [ stop-position [ fade-out-length ] ]\n"
                          "       Time is in hh:mm:ss.frac format.\n"
                          "       Fade type one of q, h, t, l or p.";

const nyk_effect_handler_t handler = {
    .name = "fade",
    .usage = usage_text,
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_DURATION,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = nullptr,
    .kill = kill,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_fade_effect_fn(void) { return &handler; }
