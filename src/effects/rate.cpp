/* The rate effect: any sample-rate ratio, at a chosen quality, pass-band
 * width, phase response and aliasing allowance (the resampler is
 * dsp/rate.h).  One resampler per channel; the filters are designed by the
 * first channel to start and shared by the others.
 *
 * Delay: none.  Largest output per input: what the caller asks for; drain
 * makes the stream's total exactly its input length times out/in rate,
 * rounded to the nearest sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "dsp/rate.h"

#include "dsp/dsp.h"
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace
{

// One bit is 20 * log10(2) dB. getopts converts both ways with it: -R 120 becomes about 19.9 bits,
// and 20 bits become 120.4 dB.
constexpr double dB_per_bit = 6.0206;
constexpr double max_up_ratio = 1048576;

// getopts sets only the defaults that are not zero, so the record must arrive zeroed: 0 in
// out_rate, bit_depth, rej, anti_aliasing_pc or either band-width means "not given".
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
    /* What the switches said, before quality, rejection and band-width
     * settle each other in getopts. */
    int quality;
    double rej, bw_3dB_pc;
    nyk_bool allow_aliasing;
    rate_t rate;
    rate_shared_t shared;
    // Points at this record's own shared after getopts. A plain copy of the record still points at
    // the original's, so the original must stay in place while copies run.
    rate_shared_t* shared_ptr;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

// Ratio of the 3 dB point's distance from 100% to the 0 dB point's distance, for a rejection of a
// dB. At 120.4 dB it is about 0.579.
double to_3dB(double a) { return (1.6e-6 * a - 0.00075) * a + 0.646; }

// Several switches write one field: -M, -I and -L are fixed values of -p, -s is -b 99, and the
// quality letters are fixed values of -Q. getopts sees only the resulting value, not which switch
// gave it.
constexpr nki::option_row options[] = {
    nki::whole<&priv_t::coef_interp>('i', "p->coef_interp", -1, 2),
    nki::whole<&priv_t::max_coefs_size>('c', "p->max_coefs_size", 100, INT_MAX),
    nki::number<&priv_t::phase>('p', "p->phase", 0, 100),
    nki::number<&priv_t::bw_0dB_pc>('B', "p->bw_0dB_pc", 53, 99.5),
    nki::number<&priv_t::anti_aliasing_pc>('A', "p->anti_aliasing_pc", 85, 100),
    nki::number<&priv_t::bit_depth>('d', "p->bit_depth", 15, 33),
    nki::number<&priv_t::bw_3dB_pc>('b', "bw_3dB_pc", 74, 99.7),
    nki::number<&priv_t::rej>('R', "rej", 90, 200),
    nki::whole<&priv_t::quality>('Q', "quality", 0, 7),
    nki::flag<&priv_t::phase>('M', 0),
    nki::flag<&priv_t::phase>('I', 25),
    nki::flag<&priv_t::phase>('L', 50),
    nki::flag<&priv_t::bw_3dB_pc>('s', 99),
    nki::flag<&priv_t::allow_aliasing>('a', nyk_true),
    nki::flag<&priv_t::rolloff>('f', rolloff_none),
    nki::flag<&priv_t::noIOpt>('n', nyk_true),
    nki::flag<&priv_t::use_hi_prec_clock>('t', nyk_true),
    /* The qualities, lowest first. */
    nki::flag<&priv_t::quality>('q', 0),
    nki::flag<&priv_t::quality>('l', 1),
    nki::flag<&priv_t::quality>('m', 2),
    nki::flag<&priv_t::quality>('g', 3),
    nki::flag<&priv_t::quality>('h', 4),
    nki::flag<&priv_t::quality>('e', 5),
    nki::flag<&priv_t::quality>('v', 6),
    nki::flag<&priv_t::quality>('u', 7),
};

// Settles the options in an order that matters: quality gives the bit depth, bit depth and
// rejection give each other, and the rejection then ties the 0 dB and 3 dB band-widths together.
// start only passes the results on.
int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    // Not 0, which is a real quality level.
    p->quality = -1;
    p->coef_interp = -1;
    p->rolloff = rolloff_small;
    p->phase = 50;
    p->max_coefs_size = 400;
    p->shared_ptr = &p->shared;
    int first_word = 0;
    if (int const r = nki::parse_options(effp, *p, options, argc, argv,
                                         {.unknown = "unknown", .rest = &first_word});
        r != NYK_SUCCESS)
        return r;
    int quality = p->quality;
    double rej = p->rej, bw_3dB_pc = p->bw_3dB_pc;
    bool allow_aliasing = p->allow_aliasing;

    // Values are compared with the defaults, so -L or -p 50 passes here even with -q.
    if (quality >= 0 && quality <= 1 &&
        (p->bw_0dB_pc || bw_3dB_pc || p->phase != 50 || allow_aliasing || rej || p->bit_depth ||
         p->anti_aliasing_pc)) {
        nki_fail("override options not allowed with this quality level");
        return NYK_EOF;
    }
    // With -d alone the quality stays -1, which keeps the given depth from being overwritten
    // below.
    if (quality < 0 && !rej && !p->bit_depth)
        quality = 4;
    // A given rejection wins over both -d and the quality's depth.
    if (rej)
        p->bit_depth = rej / dB_per_bit;
    else {
        if (quality >= 0) {
            // Levels 1 to 3 give 16 bits, then 4 more per level: 20, 24, 28 and 32 for levels 4 to
            // 7.
            p->bit_depth = quality == 0 ? 0 : quality <= 3 ? 16 : 16 + 4 * (quality - 3);
            if (quality <= 2)
                p->rolloff = rolloff_medium;
        }
        rej = p->bit_depth * dB_per_bit;
    }
    // Each band-width is derived from the other below, so only one may be given.
    if (bw_3dB_pc && p->bw_0dB_pc) {
        nki_fail("conflicting bandwidth options");
        return NYK_EOF;
    }
    allow_aliasing |= p->anti_aliasing_pc != 0;
    // Except at level 1, the default puts the 3 dB point at 95%: at the default quality, 100 - 5 /
    // 0.579 is about 91.4. The minimums for aliasing apply only to a band-width the user gave.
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
    // For example, -b 90 at 120.4 dB puts the 0 dB point at 100 - 10 / 0.579, about 82.7.
    if (bw_3dB_pc)
        p->bw_0dB_pc = 100 - (100 - bw_3dB_pc) / to_3dB(rej);
    else {
        bw_3dB_pc = 100 - (100 - p->bw_0dB_pc) * to_3dB(rej);
        // The default band-width comes this way too, so start asks to maintain the 3 dB point only
        // after -b or -s.
        p->given_0dB_pt = nyk_true;
    }
    if (!p->anti_aliasing_pc)
        p->anti_aliasing_pc = allow_aliasing ? bw_3dB_pc : 100;

    int const rest = argc - first_word;
    if (rest > 1)
        return nki_usage(effp);
    if (rest == 1) {
        char* end;
        p->out_rate = nki_parse_frequency(argv[first_word], &end);
        // Written as a negation so that NaN is refused as well as zero and negative rates.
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
    // A rate given as an argument wins over the one the output signal carries.
    double const out_rate = p->out_rate ? p->out_rate : effp->out_signal.rate;
    if (out_rate == in_rate)
        return NYK_EFF_NO_EFFECT;
    if (!(in_rate > 0) || !(out_rate > 0)) {
        nki_fail("cannot change the rate from %sHz to %sHz", nki_rate_text(in_rate),
                 nki_rate_text(out_rate));
        return NYK_EOF;
    }
    /* The filters of a larger step up grow past any memory (a ratio of 1e7
     * asks for gigabytes) for no use: refuse it rather than fail later. */
    if (out_rate / in_rate > max_up_ratio) {
        nki_fail("cannot raise the rate more than %s times (%sHz to %sHz)",
                 nki_rate_text(max_up_ratio), nki_rate_text(in_rate), nki_rate_text(out_rate));
        return NYK_EOF;
    }
    // About 3 dB less gain, applied only once the effect is certain to run: the returns above
    // leave the multiplier untouched.
    if (effp->in_signal.mult)
        *effp->in_signal.mult *= 0.705;
    effp->out_signal.channels = effp->in_signal.channels;
    effp->out_signal.rate = out_rate;
    // factor is input over output, so 44100 to 48000 gives 0.91875 and a value above 1 lowers the
    // rate.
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

// Hands out finished output first. Only if that leaves room in obuf is the whole input block taken
// and processed, and its output waits for the next call. Otherwise *isamp is set to 0 and the
// caller keeps its input.
int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    size_t odone = *osamp;
    // odone goes in as the room in obuf and comes back as the number of samples to save.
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

// With an input count of 0, flow never reads the null ibuf. The result is not NYK_EOF even when
// nothing is left, so the end shows only as *osamp being 0. The flush is repeated on each call.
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
    // Without NYK_EFF_MULTICHANNEL, since flow treats its samples as a single channel. Not const,
    // because usage is filled in below.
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
