/* The mcompand effect: a chain of fourth-order Linkwitz-Riley crossovers
 * splits the audio into bands, each band runs its own compander (level
 * follower and transfer function, as compand) and the bands are summed
 * again.  At unity gain the low and high parts of a crossover sum to an
 * all-pass, so the magnitude spectrum comes back unchanged.
 *
 * Delay: none (band delays are refused).  Largest output per input: one
 * sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/compandt.h"
#include "nyk_i.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

/* A band as the options give it; transfer_fn and times (attack, decay,
 * attack, ...) are allocated by getopts and freed by kill. */
struct band_t {
    nyk_compandt_t transfer_fn;
    double* times;
    unsigned npairs;
    double volume;  /* the initial followed level, linear */
    double delay;   /* seconds */
    double topfreq; /* the crossover above the band; 0 for the last */
};

/* One record of a crossover's history. */
struct history {
    double in, out_low, out_high;
};

/* Splits a signal into low and high parts whose sum is an all-pass: two
 * cascaded Butterworth sections each way, run as one fourth-order
 * recursion.  The four-deep history is stored twice so that it reads
 * without wrapping. */
struct crossover {
    double coefs[15];              /* low numerator, high numerator, denominator */
    std::vector<history> previous; /* 8 per channel */
    size_t pos = 0;

    void split(const nyk_sample_t* in, nyk_sample_t* low, nyk_sample_t* high, size_t wide,
               size_t channels, uint64_t& clips)
    {
        const double* a = coefs;
        for (size_t w = 0; w < wide; ++w) {
            pos = (pos + 3) % 4;
            for (size_t c = 0; c < channels; ++c) {
                history* h = previous.data() + 8 * c;
                const double x = in[w * channels + c];
                double out_low = a[0] * x, out_high = a[5] * x;
                for (size_t k = 1; k <= 4; ++k) {
                    const history& p = h[pos + k];
                    out_low += a[k] * p.in - a[10 + k] * p.out_low;
                    out_high += a[5 + k] * p.in - a[10 + k] * p.out_high;
                }
                low[w * channels + c] = nyk_round_clip_count(out_low, clips);
                high[w * channels + c] = nyk_round_clip_count(out_high, clips);
                h[pos] = h[pos + 4] = {x, out_low, out_high};
            }
        }
    }
};

/* A band's compander as it runs. */
struct band_state {
    std::vector<double> attack, decay, volume;
    crossover filter;
};

/* Blocks of this many wide samples pass through all bands in turn. */
constexpr size_t block_wide = 1024;

struct run_state {
    std::vector<band_state> bands;
    std::vector<nyk_sample_t> input, low, high, companded;
};

struct priv_t {
    unsigned nbands;
    band_t* bands;
    run_state* state; /* created in start, deleted in stop */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int kill(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    for (unsigned i = 0; p->bands && i < p->nbands; ++i) {
        nki_compandt_kill(&p->bands[i].transfer_fn);
        nki_free(p->bands[i].times);
    }
    nki_free(p->bands);
    p->bands = nullptr;
    return NYK_SUCCESS;
}

/* A band's quoted words: "attack,decay{,...} points [gain [volume [delay]]]". */
bool parse_band(nyk_effect_t* effp, band_t& b, const char* spec)
{
    std::vector<std::string> words;
    for (const char* s = spec; *s;) {
        const size_t n = std::strcspn(s, " \t");
        if (n)
            words.emplace_back(s, n);
        s += n;
        s += std::strspn(s, " \t");
    }
    if (words.size() < 2 || words.size() > 5) {
        nki_fail("Wrong number of parameters for the compander effect within mcompand; "
                 "usage:\n\t%s",
                 nki_compand_usage);
        return false;
    }
    const std::string& list = words[0];
    const size_t commas = (size_t)std::count(list.begin(), list.end(), ',');
    if (commas % 2 == 0) {
        nki_fail("compander: Odd number of attack & decay rate parameters");
        return false;
    }
    b.npairs = (unsigned)(commas / 2 + 1);
    b.times = static_cast<double*>(nki_calloc(2 * b.npairs, sizeof *b.times));
    const char* t = list.c_str();
    for (unsigned i = 0; i < 2 * b.npairs; ++i) {
        b.times[i] = std::strtod(t, nullptr);
        t = std::strchr(t, ',') ? std::strchr(t, ',') + 1 : t;
    }
    if (!nki_compandt_parse(&b.transfer_fn, words[1].c_str(),
                            words.size() > 2 ? words[2].c_str() : nullptr))
        return false;
    const double volume_dB = words.size() > 3 ? std::strtod(words[3].c_str(), nullptr) : 0;
    if (!nki_compand_initial_volume_fits(effp, volume_dB))
        return false;
    b.volume = std::pow(10.0, volume_dB / 20);
    b.delay = words.size() > 4 ? std::strtod(words[4].c_str(), nullptr) : 0;
    return true;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    --argc, ++argv;
    if (argc < 1 || argc % 2 == 0)
        return nki_usage(effp);
    p->nbands = (unsigned)(argc + 1) / 2;
    p->bands = static_cast<band_t*>(nki_calloc(p->nbands, sizeof *p->bands));
    for (unsigned i = 0; i < p->nbands; ++i) {
        band_t& b = p->bands[i];
        if (!parse_band(effp, b, argv[2 * i]))
            return NYK_EOF;
        if (i + 1 == p->nbands)
            break;
        char* end;
        b.topfreq = nki_parse_frequency_k(argv[2 * i + 1], &end, INT_MAX);
        if (b.topfreq < 0 || *end) {
            nki_fail("bad frequency in args to mcompand");
            return NYK_EOF;
        }
        if (i > 0 && b.topfreq < p->bands[i - 1].topfreq) {
            nki_fail("mcompand crossover frequencies must be in ascending order.");
            return NYK_EOF;
        }
    }
    return NYK_SUCCESS;
}

/* A second-order section (p0, p1, p2) squared: the fourth-order section. */
void square(const double p[3], double* out)
{
    out[0] = p[0] * p[0];
    out[1] = 2 * p[0] * p[1];
    out[2] = p[1] * p[1] + 2 * p[0] * p[2];
    out[3] = 2 * p[1] * p[2];
    out[4] = p[2] * p[2];
}

bool design(nyk_effect_t* effp, crossover& x, double frequency, double rate, size_t channels)
{
    const double w0 = 2 * std::numbers::pi * frequency / rate;
    if (w0 > std::numbers::pi) {
        nki_fail("frequency must not exceed half the sample-rate (Nyquist rate)");
        return false;
    }
    const double alpha = std::sin(w0) / std::sqrt(2.0), cw = std::cos(w0), a0 = 1 + alpha;
    const double low[3] = {(1 - cw) / 2 / a0, (1 - cw) / a0, (1 - cw) / 2 / a0};
    const double high[3] = {(1 + cw) / 2 / a0, -(1 + cw) / a0, (1 + cw) / 2 / a0};
    const double den[3] = {1, -2 * cw / a0, (1 - alpha) / a0};
    square(low, x.coefs);
    square(high, x.coefs + 5);
    square(den, x.coefs + 10);
    const char* names[] = {"lb", "hb", "a"};
    for (int i = 0; i < 3; ++i) {
        const double* c = x.coefs + 5 * i;
        nki_debug("%s=[%.16g %.16g %.16g %.16g %.16g];", names[i], c[0], c[1], c[2], c[3], c[4]);
    }
    x.previous.assign(8 * channels, history{});
    x.pos = 0;
    return true;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t channels = effp->in_signal.channels;
    const double rate = effp->in_signal.rate;
    for (unsigned i = 0; i < p->nbands; ++i) {
        const band_t& b = p->bands[i];
        /* A band delayed against the others would no longer sum flat. */
        if ((double)channels * (rate * b.delay) >= 1) {
            nki_fail("Using a compander delay within mcompand is currently not supported");
            return NYK_EOF;
        }
        if (!nki_compand_pairs_fit(effp, b.npairs, (unsigned)channels))
            return NYK_EOF;
    }
    try {
        auto s = std::make_unique<run_state>();
        s->bands.resize(p->nbands);
        for (unsigned i = 0; i < p->nbands; ++i) {
            const band_t& b = p->bands[i];
            band_state& bs = s->bands[i];
            for (unsigned k = 0; k < b.npairs; ++k) {
                bs.attack.push_back(nki_compand_coefficient(b.times[2 * k], rate));
                bs.decay.push_back(nki_compand_coefficient(b.times[2 * k + 1], rate));
            }
            bs.volume.assign(b.npairs, b.volume);
            if (b.topfreq && !design(effp, bs.filter, b.topfreq, rate, channels))
                return NYK_EOF;
        }
        const size_t n = block_wide * channels;
        s->input.resize(n);
        s->low.resize(n);
        s->high.resize(n);
        s->companded.resize(n);
        p->state = s.release();
    } catch (const std::bad_alloc&) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

/* One band's compander over a block, added into out. */
void compand_band(nyk_effect_t* effp, const band_t& b, band_state& bs, const nyk_sample_t* in,
                  nyk_sample_t* out, size_t wide, size_t channels)
{
    uint64_t& clips = effp->clips;
    for (size_t w = 0; w < wide; ++w) {
        const nyk_sample_t* x = in + w * channels;
        auto follow = [&bs](size_t i, double level) {
            const double d = level - bs.volume[i];
            bs.volume[i] += d * (d > 0 ? bs.attack[i] : bs.decay[i]);
        };
        /* Full scale is 2^31, so that -2^31 is a level of 1, no more. */
        if (b.npairs == 1) {
            double level = 0;
            for (size_t c = 0; c < channels; ++c)
                level = std::max(level, std::fabs((double)x[c]));
            follow(0, level * (1 / 2147483648.0));
        } else {
            for (size_t c = 0; c < channels; ++c)
                follow(c, std::fabs((double)x[c]) * (1 / 2147483648.0));
        }
        for (size_t c = 0; c < channels; ++c) {
            const double gain = nki_compandt(&b.transfer_fn, bs.volume[b.npairs == 1 ? 0 : c]);
            const nyk_sample_t y = nki_compand_sample(gain * x[c], clips);
            nyk_sample_t& sum = out[w * channels + c];
            sum = nki_compand_sample((double)sum + y, clips);
        }
    }
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    run_state& s = *p->state;
    const size_t channels = effp->in_signal.channels;
    const size_t total = std::min(*isamp, *osamp) / channels;
    for (size_t done = 0; done < total;) {
        const size_t wide = std::min(block_wide, total - done);
        const size_t n = wide * channels;
        nyk_sample_t* out = obuf + done * channels;
        std::memcpy(s.input.data(), ibuf + done * channels, n * sizeof *out);
        std::memset(out, 0, n * sizeof *out);
        for (unsigned i = 0; i < p->nbands; ++i) {
            const band_t& b = p->bands[i];
            band_state& bs = s.bands[i];
            if (b.topfreq) {
                bs.filter.split(s.input.data(), s.low.data(), s.high.data(), wide, channels,
                                effp->clips);
                compand_band(effp, b, bs, s.low.data(), out, wide, channels);
                s.input.swap(s.high);
            } else {
                compand_band(effp, b, bs, s.input.data(), out, wide, channels);
            }
        }
        done += wide;
    }
    *isamp = *osamp = total * channels;
    return NYK_SUCCESS;
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    delete p->state;
    p->state = nullptr;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "mcompand",
    .usage = "quoted_compand_args [crossover_frequency[k] quoted_compand_args [...]]\n"
             "\n"
             "quoted_compand_args are as for the compand effect:\n"
             "\n"
             "  attack1,decay1[,attack2,decay2...]\n"
             "                 in-dB1,out-dB1[,in-dB2,out-dB2...]\n"
             "                [ gain [ initial-volume [ delay ] ] ]",
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_OWN_GAIN,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = nullptr,
    .stop = stop,
    .kill = kill,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_mcompand_effect_fn(void) { return &handler; }
