/* The rate effect: any sample-rate ratio, at a chosen quality, pass-band
 * width, phase response and aliasing allowance (the resampler is
 * dsp/rate.h).  One resampler per channel; the filters are designed by the
 * first channel to start and shared by the others.
 *
 * Delay: none.  Largest output per input: what the caller asks for; drain
 * makes the stream's total exactly its input length times out/in rate,
 * rounded to the nearest sample.
 */
#define NKI_SUBSYSTEM effp->handler.name
#include "dsp/rate.h"

#include "nyk_i.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace
{

constexpr double dB_per_bit = 6.0206;

struct priv_t {
    nyk_rate_t out_rate;
    int rolloff;
    int coef_interp;
    int max_coefs_size;
    double bit_depth;
    double phase;
    double bw_0dB_pc;
    double anti_aliasing_pc;
    nyk_bool use_hi_prec_clock;
    nyk_bool noIOpt;
    nyk_bool given_0dB_pt;
    rate_t rate;
    rate_shared_t shared;
    rate_shared_t* shared_ptr;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

double to_3dB(double a) { return (1.6e-6 * a - 0.00075) * a + 0.646; }

/* A number in [min, max] with nothing after it; false after the message. */
bool number(nyk_effect_t* effp, const char* text, const char* name, double min, double max,
            double& value)
{
    char* end;
    double const d = std::strtod(text, &end);
    if (end == text || *end || !(d >= min && d <= max)) {
        nki_fail("parameter `%s' must be between %g and %g", name, min, max);
        return false;
    }
    value = d;
    return true;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    int quality = -1;
    double rej = 0, bw_3dB_pc = 0, v = 0;
    bool allow_aliasing = false;
    p->coef_interp = -1;
    p->rolloff = rolloff_small;
    p->phase = 50;
    p->max_coefs_size = 400;
    p->shared_ptr = &p->shared;

    nki_getopt_t state;
    nki_getopt_init(argc, argv, "+i:c:b:B:A:p:Q:R:d:MILafnostqlmghevu", nullptr,
                    nki_getopt_flag_none, 1, &state);
    int c;
    const char* const qualities = "qlmghevu";
    while ((c = nki_getopt(&state)) != -1) {
        bool ok = true;
        switch (c) {
        case 'i':
            ok = number(effp, state.arg, "p->coef_interp", -1, 2, v);
            p->coef_interp = (int)v;
            break;
        case 'c':
            ok = number(effp, state.arg, "p->max_coefs_size", 100, INT_MAX, v);
            p->max_coefs_size = (int)v;
            break;
        case 'p':
            ok = number(effp, state.arg, "p->phase", 0, 100, p->phase);
            break;
        case 'B':
            ok = number(effp, state.arg, "p->bw_0dB_pc", 53, 99.5, p->bw_0dB_pc);
            break;
        case 'A':
            ok = number(effp, state.arg, "p->anti_aliasing_pc", 85, 100, p->anti_aliasing_pc);
            break;
        case 'd':
            ok = number(effp, state.arg, "p->bit_depth", 15, 33, p->bit_depth);
            break;
        case 'b':
            ok = number(effp, state.arg, "bw_3dB_pc", 74, 99.7, bw_3dB_pc);
            break;
        case 'R':
            ok = number(effp, state.arg, "rej", 90, 200, rej);
            break;
        case 'Q':
            ok = number(effp, state.arg, "quality", 0, 7, v);
            quality = (int)v;
            break;
        case 'M':
            p->phase = 0;
            break;
        case 'I':
            p->phase = 25;
            break;
        case 'L':
            p->phase = 50;
            break;
        case 's':
            bw_3dB_pc = 99;
            break;
        case 'a':
            allow_aliasing = true;
            break;
        case 'f':
            p->rolloff = rolloff_none;
            break;
        case 'n':
            p->noIOpt = nyk_true;
            break;
        case 't':
            p->use_hi_prec_clock = nyk_true;
            break;
        default:
            if (c != '?' && std::strchr(qualities, c)) {
                quality = int(std::strchr(qualities, c) - qualities);
                break;
            }
            /* A known option without its value only needs the usage. */
            if (c == 'o' || (state.opt && !std::strchr("icbBApQRd", state.opt)))
                nki_fail("unknown option `-%c'", c == 'o' ? 'o' : state.opt);
            return nki_usage(effp);
        }
        if (!ok)
            return nki_usage(effp);
    }

    if (quality >= 0 && quality <= 1 &&
        (p->bw_0dB_pc || bw_3dB_pc || p->phase != 50 || allow_aliasing || rej || p->bit_depth ||
         p->anti_aliasing_pc)) {
        nki_fail("override options not allowed with this quality level");
        return NYK_EOF;
    }
    if (quality < 0 && !rej && !p->bit_depth)
        quality = 4;
    if (rej)
        p->bit_depth = rej / dB_per_bit;
    else {
        if (quality >= 0) {
            p->bit_depth = quality == 0 ? 0 : quality <= 3 ? 16 : 16 + 4 * (quality - 3);
            if (quality <= 2)
                p->rolloff = rolloff_medium;
        }
        rej = p->bit_depth * dB_per_bit;
    }
    if (bw_3dB_pc && p->bw_0dB_pc) {
        nki_fail("conflicting bandwidth options");
        return NYK_EOF;
    }
    allow_aliasing |= p->anti_aliasing_pc != 0;
    if (!bw_3dB_pc && !p->bw_0dB_pc)
        p->bw_0dB_pc = quality == 1 ? 67.625 : 100 - 5 / to_3dB(rej);
    else if (allow_aliasing) {
        if (bw_3dB_pc && bw_3dB_pc < 85) {
            nki_fail("minimum allowed 3dB bandwidth with aliasing is %g%%", 85.);
            return NYK_EOF;
        }
        if (p->bw_0dB_pc && p->bw_0dB_pc < 74) {
            nki_fail("minimum allowed bandwidth with aliasing is %g%%", 74.);
            return NYK_EOF;
        }
    }
    if (bw_3dB_pc)
        p->bw_0dB_pc = 100 - (100 - bw_3dB_pc) / to_3dB(rej);
    else {
        bw_3dB_pc = 100 - (100 - p->bw_0dB_pc) * to_3dB(rej);
        p->given_0dB_pt = nyk_true;
    }
    if (!p->anti_aliasing_pc)
        p->anti_aliasing_pc = allow_aliasing ? bw_3dB_pc : 100;

    int const rest = argc - state.ind;
    if (rest > 1)
        return nki_usage(effp);
    if (rest == 1) {
        char* end;
        p->out_rate = nki_parse_frequency(argv[state.ind], &end);
        if (!(p->out_rate > 0) || *end)
            return nki_usage(effp);
        effp->out_signal.rate = p->out_rate;
    }
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    double const in_rate = effp->in_signal.rate;
    double const out_rate = p->out_rate ? p->out_rate : effp->out_signal.rate;
    if (out_rate == in_rate)
        return NYK_EFF_NO_EFFECT;
    if (!(in_rate > 0) || !(out_rate > 0)) {
        nki_fail("cannot change the rate from %sHz to %sHz", nki_rate_text(in_rate),
                 nki_rate_text(out_rate));
        return NYK_EOF;
    }
    if (effp->in_signal.mult)
        *effp->in_signal.mult *= 0.705;
    effp->out_signal.channels = effp->in_signal.channels;
    effp->out_signal.rate = out_rate;
    rate_params_t const params = {
        .factor = in_rate / out_rate,
        .in_rate = in_rate,
        .out_rate = out_rate,
        .bits = p->bit_depth,
        .phase = p->phase,
        .bw_pc = p->bw_0dB_pc,
        .anti_aliasing_pc = p->anti_aliasing_pc,
        .rolloff = p->rolloff,
        .maintain_3dB_pt = !p->given_0dB_pt,
        .use_hi_prec_clock = p->use_hi_prec_clock != nyk_false,
        .interpolator = p->coef_interp,
        .max_coefs_size = p->max_coefs_size,
        .noSmallIntOpt = p->noIOpt != nyk_false,
        .in_precision = effp->in_signal.precision,
    };
    rate_init(&p->rate, p->shared_ptr, params);
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    size_t odone = *osamp;
    const double* s = rate_output(&p->rate, &odone);
    nki_save_samples(obuf, s, odone, &effp->clips);
    if (*isamp && odone < *osamp) {
        nki_load_samples(rate_input(&p->rate, *isamp), ibuf, *isamp);
        rate_process(&p->rate);
    } else
        *isamp = 0;
    *osamp = odone;
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    rate_flush(&p->rate);
    size_t isamp = 0;
    return flow(effp, nullptr, obuf, &isamp, osamp);
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    rate_close(&p->rate, p->shared_ptr);
    return NYK_SUCCESS;
}

const char* const usage_text[] = {
    "[-q|-l|-m|-h|-v] [override-options] RATE[k]",
    "                    BAND-",
    "     QUALITY        WIDTH  REJ dB   TYPICAL USE",
    " -q  quick          n/a  ~30 @ Fs/4 playback on ancient hardware",
    " -l  low            80%     100     playback on old hardware",
    " -m  medium         95%     100     audio playback",
    " -h  high (default) 95%     125     16-bit mastering (use with dither)",
    " -v  very high      95%     175     24-bit mastering",
    "              OVERRIDE OPTIONS (only with -m, -h, -v)",
    " -M/-I/-L     Phase response = minimum/intermediate/linear(default)",
    " -s           Steep filter (band-width = 99%)",
    " -a           Allow aliasing above the pass-band",
    " -b 74-99.7   Any band-width %",
    " -p 0-100     Any phase response (0 = minimum, 25 = intermediate,",
    "              50 = linear, 100 = maximum)",
};

} // namespace

const nyk_effect_handler_t* nki_rate_effect_fn(void)
{
    static char* usage_cache;
    static nyk_effect_handler_t handler = {
        .name = "rate",
        .usage = nullptr,
        .flags = NYK_EFF_SAMPLE_RATE,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = nullptr,
        .priv_size = sizeof(priv_t),
    };
    handler.usage = NKI_USAGE_LINES(usage_text);
    return &handler;
}
