/* The gain and norm effects: a gain in dB, optionally with a simple limiter,
 * and the modes that must see the whole input before producing any output
 * (normalise, equalise, balance, reclaim headroom).  Those modes keep the
 * input in an unlinked temporary file, so nothing is left behind however the
 * run ends.  norm is gain -n with an optional level.
 *
 * Delay: none without scanning; with scanning the whole input, given back on
 * drain.  Largest output per input: one sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "effects/spool.h"
#include "nyk_i.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace
{

/* The private state is zero-valid and byte-copied into each per-channel
 * instance.  tmp_file is opened in start and closed in stop; fixed_gain of
 * the first instance is the value that counts (it is the one exported as the
 * headroom multiplier, which later effects may change). */
struct priv_t {
    nyk_bool do_equalise, do_balance, do_balance_no_clip, do_limiter;
    nyk_bool do_restore, make_headroom, do_normalise, do_scan;
    double fixed_gain; /* linear */
    double mult;       /* applied while draining */
    double reclaim;    /* 1 / upstream multiplier, for -r */
    double rms;        /* sum of squares of samples scaled to +-1 */
    double limiter;
    /* The largest positive sample the output can hold: a peak placed
     * higher would round past it (and be reported as clipped). */
    double top;
    int64_t num_samples; /* counted for rms */
    nyk_sample_t min, max;
    FILE* tmp_file;
    /* A computed multiplier of 0 (a gain of -inf dB) is legitimate, so
     * "computed" cannot be told from mult alone. */
    nyk_bool mult_ready;
    /* Set once the file lost data: what it holds must not be played. */
    nyk_bool failed;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

/* The engine keeps the instances of a slot in one array. */
nyk_effect_t* sibling(nyk_effect_t* effp, size_t i) { return effp - effp->flow + i; }

constexpr nki::option_row options[] = {
    nki::flag<&priv_t::do_normalise>('n', nyk_true),
    nki::flag<&priv_t::do_equalise>('e', nyk_true),
    nki::flag<&priv_t::do_balance>('B', nyk_true),
    nki::flag<&priv_t::do_balance_no_clip>('b', nyk_true),
    nki::flag<&priv_t::do_restore>('r', nyk_true),
    nki::flag<&priv_t::make_headroom>('h', nyk_true),
    nki::flag<&priv_t::do_limiter>('l', nyk_true),
};

const char* const usage_text[] = {
    "[-e|-b|-B|-r] [-n] [-l|-h] [gain-dB]",
    "-e\t Equalise channels: peak to that with max peak;",
    "-B\t Balance channels: rms to that with max rms; no clip protection",
    "-b\t Balance channels: rms to that with max rms; clip protection",
    "\t   Note -Bn = -bn",
    "-r\t Reclaim headroom (as much as possible without clipping); see -h",
    "-n\t Norm file to 0dBfs(output precision); gain-dB, if present, usually <0",
    "-l\t Use simple limiter",
    "-h\t Apply attenuation for headroom for subsequent effects; gain-dB, if",
    "\t   present, is subject to reclaim by a subsequent gain -r",
    "gain-dB\t Apply gain in dB",
};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->fixed_gain = 1;
    int i = 0;
    if (int const r = nki::parse_options(effp, *p, options, argc, argv,
                                         {.numbers_are_words = true, .rest = &i});
        r != NYK_SUCCESS)
        return r;
    /* All but the limiter and the headroom need the whole audio first. */
    p->do_scan = nyk_bool(p->do_normalise || p->do_equalise || p->do_balance ||
                          p->do_balance_no_clip || p->do_restore);
    if (p->do_equalise + p->do_balance + p->do_balance_no_clip + p->do_restore > 1) {
        nki_fail("only one of -e, -B, -b, -r may be given");
        return NYK_EOF;
    }
    if (p->do_normalise && p->do_restore) {
        nki_fail("only one of -n, -r may be given");
        return NYK_EOF;
    }
    if (p->do_limiter && p->make_headroom) {
        nki_fail("only one of -l, -h may be given");
        return NYK_EOF;
    }
    if (i < argc) {
        char* end;
        double db = strtod(argv[i], &end);
        if (end != argv[i]) {
            /* Besides trailing characters, refuse what would turn every
             * sample into NaN or infinity (nan, inf, thousands of dB). */
            double g = std::pow(10.0, db / 20);
            if (*end || std::isnan(db) || !std::isfinite(g)) {
                nki_fail("parameter `%s' must be between %g and %g", "fixed_gain", -HUGE_VAL,
                         HUGE_VAL);
                return nki_usage(effp);
            }
            p->fixed_gain = g;
            ++i;
        }
    }
    return i < argc ? nki_usage(effp) : NYK_SUCCESS;
}

int norm_getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    if (argc > 2)
        return nki_usage(effp);
    char dash_n[] = "-n";
    char* args[] = {argv[0], dash_n, argc > 1 ? argv[1] : nullptr, nullptr};
    return getopts(effp, argc + 1, args);
}

/* Integer outputs of fewer than 32 bits end below the sample's own top,
 * whether the integers are stored as they are or losslessly packed. */
double largest_positive(const nyk_encodinginfo_t* out)
{
    unsigned bits = out ? out->bits_per_sample : 0;
    bool integer =
        out && (out->encoding == NYK_ENCODING_SIGN2 || out->encoding == NYK_ENCODING_UNSIGNED ||
                out->encoding == NYK_ENCODING_FLAC || out->encoding == NYK_ENCODING_WAVPACK);
    if (!integer || bits == 0 || bits >= 32)
        return NYK_SAMPLE_MAX;
    return std::ldexp(std::ldexp(1.0, (int)bits - 1) - 1, 32 - (int)bits);
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (effp->flow == 0) {
        if (p->do_restore) {
            if (!effp->in_signal.mult || *effp->in_signal.mult >= 1) {
                nki_fail("can't reclaim headroom");
                return NYK_EOF;
            }
            p->reclaim = 1 / *effp->in_signal.mult;
        }
        effp->out_signal.mult = p->make_headroom ? &p->fixed_gain : nullptr;
        if (!p->do_equalise && !p->do_balance && !p->do_balance_no_clip)
            effp->flows = 1;
    }
    p->top = largest_positive(effp->out_encoding);
    p->mult = 0;
    p->mult_ready = p->failed = nyk_false;
    p->max = 1;
    p->min = -1;
    p->rms = 0;
    p->num_samples = 0;
    if (p->do_scan && nki::spool_open(effp, &p->tmp_file) != NYK_SUCCESS)
        return NYK_EOF;
    if (p->do_limiter)
        p->limiter = (1 - 1 / p->fixed_gain) / NYK_SAMPLE_MAX;
    else if (p->fixed_gain == std::floor(p->fixed_gain) && !p->do_scan)
        effp->out_signal.precision = effp->in_signal.precision;
    return NYK_SUCCESS;
}

/* The limiter bends 1/d towards 1/full-scale: a full-scale input lands on
 * full scale.  Rounding half away from zero is what truncating the value
 * shifted by half a step does; saturation only happens with gains below 1
 * at the negative end, and is then counted like any other clip. */
nyk_sample_t scale(nyk_sample_t x, double mult, const priv_t& p, uint64_t& clips)
{
    double d = mult * x;
    if (p.do_limiter) {
        if (d == 0)
            return 0;
        d = d < 0 ? 1 / (1 / d - p.limiter) : 1 / (1 / d + p.limiter);
    }
    return nyk_round_clip_count(d, clips);
}

void gather(priv_t* p, const nyk_sample_t* buf, size_t len)
{
    const bool rms = p->do_balance || p->do_balance_no_clip;
    const bool extremes = !p->do_balance || p->do_normalise || p->do_balance_no_clip;
    for (size_t i = 0; i < len; ++i) {
        nyk_sample_t x = buf[i];
        if (rms) {
            double d = x * (1.0 / 2147483648.0);
            p->rms += d * d;
        }
        if (extremes) {
            if (x > p->max)
                p->max = x;
            if (x < p->min)
                p->min = x;
        }
    }
    if (rms)
        p->num_samples += (int64_t)len;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->do_scan) {
        if (int const r = nki::spool_append(effp, p->tmp_file, ibuf, *isamp); r != NYK_SUCCESS) {
            p->failed = nyk_true;
            *osamp = 0;
            return r;
        }
        gather(p, ibuf, *isamp);
        *osamp = 0;
        return NYK_SUCCESS;
    }
    const double gain = priv_of(sibling(effp, 0))->fixed_gain;
    size_t len = *isamp < *osamp ? *isamp : *osamp;
    for (size_t i = 0; i < len; ++i)
        obuf[i] = scale(ibuf[i], gain, *p, effp->clips);
    *isamp = *osamp = len;
    return NYK_SUCCESS;
}

double peak_of(const priv_t* q)
{
    double up = q->max / q->top, down = q->min / (double)NYK_SAMPLE_MIN;
    return up > down ? up : down;
}

double rms_of(const priv_t* q)
{
    return q->num_samples ? std::sqrt(q->rms / (double)q->num_samples) : 0;
}

/* Works out every instance's multiplier from the statistics of the whole
 * slot, and rewinds their files for reading back. */
int compute_multipliers(nyk_effect_t* effp)
{
    const priv_t* p = priv_of(sibling(effp, 0));
    const size_t flows = effp->flows;
    const double fixed_gain = p->fixed_gain;
    auto q = [&](size_t i) { return priv_of(sibling(effp, i)); };

    if (p->do_balance || p->do_balance_no_clip) {
        double max_rms = 0, max_peak = 0;
        for (size_t i = 0; i < flows; ++i)
            max_rms = std::fmax(max_rms, rms_of(q(i)));
        for (size_t i = 0; i < flows; ++i) {
            double rms = rms_of(q(i));
            double m = rms != 0 ? max_rms / rms : 1;
            max_peak = std::fmax(max_peak, m * peak_of(q(i)));
            q(i)->mult = m * fixed_gain;
        }
        if (p->do_normalise || (p->do_balance_no_clip && max_peak > 1))
            for (size_t i = 0; i < flows; ++i)
                q(i)->mult /= max_peak;
    } else if (p->do_equalise && !p->do_normalise) {
        double max_peak = 0;
        for (size_t i = 0; i < flows; ++i) {
            max_peak = std::fmax(max_peak, peak_of(q(i)));
            q(i)->mult = fixed_gain / peak_of(q(i));
        }
        for (size_t i = 0; i < flows; ++i)
            q(i)->mult *= max_peak;
    } else {
        for (size_t i = 0; i < flows; ++i) {
            priv_t* r = q(i);
            r->mult = std::fmin(r->top / r->max, (double)NYK_SAMPLE_MIN / r->min);
            if (r->do_restore) {
                if (r->reclaim > r->mult)
                    nki_report("%.3gdB not reclaimed", 20 * std::log10(r->reclaim / r->mult));
                else
                    r->mult = r->reclaim;
            }
            r->mult *= fixed_gain;
        }
    }
    /* Without -h the slot exports no multiplier of its own; one found there
     * was put by whoever builds the chain, for the room an effect after
     * this one (a dither) asks of the level found. */
    const double* room = p->make_headroom ? nullptr : sibling(effp, 0)->out_signal.mult;
    bool failed = false;
    for (size_t i = 0; i < flows; ++i) {
        priv_t* r = q(i);
        if (room)
            r->mult *= *room;
        r->mult_ready = nyk_true;
        failed |= r->failed;
        if (!failed && nki::spool_rewind(effp, r->tmp_file) != NYK_SUCCESS)
            failed = true;
    }
    if (failed)
        for (size_t i = 0; i < flows; ++i)
            q(i)->failed = nyk_true;
    return failed ? NYK_EOF : NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    if (!p->do_scan) {
        *osamp = 0;
        return NYK_SUCCESS;
    }
    /* Whole wide samples of what this instance carries: one channel each
     * when the slot runs per channel. */
    size_t frame = effp->in_signal.channels / (effp->flows ? effp->flows : 1);
    if (frame == 0)
        frame = 1;
    *osamp -= *osamp % frame;
    if (!p->mult_ready)
        compute_multipliers(effp);
    if (p->failed) {
        *osamp = 0;
        return nki_effect_failed(0);
    }
    size_t len = *osamp;
    int const result = nki::spool_read(effp, p->tmp_file, obuf, &len);
    for (size_t i = 0; i < len; ++i)
        obuf[i] = scale(obuf[i], p->mult, *p, effp->clips);
    *osamp = len;
    return result;
}

int stop(nyk_effect_t* effp) noexcept
{
    nki::spool_close(&priv_of(effp)->tmp_file);
    return NYK_SUCCESS;
}

} // namespace

const nyk_effect_handler_t* nki_gain_effect_fn(void)
{
    static char* usage_cache;
    static nyk_effect_handler_t handler = {
        .name = "gain",
        .usage = nullptr,
        /* Balancing and equalising read the sibling flows' levels. */
        .flags = NYK_EFF_OWN_GAIN | NYK_EFF_IN_TURN,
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

const nyk_effect_handler_t* nki_norm_effect_fn(void)
{
    static const nyk_effect_handler_t handler = [] {
        nyk_effect_handler_t h = *nki_gain_effect_fn();
        h.name = "norm";
        h.usage = "[level]";
        h.getopts = norm_getopts;
        return h;
    }();
    return &handler;
}
