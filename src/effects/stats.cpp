/* The stats effect: measures every channel on its own (one instance per
 * channel) and, when stopped, prints one table on the standard error
 * stream: an "Overall" column and, for two channels or more, one column
 * per channel.  Levels, peak and RMS in dB, the RMS of a sliding window at
 * its peak and trough, crest and flat factors, peak count, bit depth and
 * length.  The audio passes unchanged.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace
{

/* Sample values are taken as x = sample / 2^31, so -1 <= x < 1.  The
 * instance of channel 0 prints, reading the states of the instances next
 * to it in its slot, which the engine stops after it. */
struct priv_t {
    // 0 in scale_bits selects decimal fractions; a nonzero hex_bits is also copied there by
    // getopts.
    int scale_bits, hex_bits;
    double time_constant, scale;

    // last is the previous x. The sigma fields are plain sums, except that the three with avg, min
    // and max hold a smoothed mean square and its extremes.
    double last, sigma_x, sigma_x2, avg_sigma_x2, min_sigma_x2, max_sigma_x2;
    double min, max, mult;
    // Length of the current run at each extreme, and the sum of the squared lengths of the
    // finished runs.
    double min_run, max_run, min_runs, max_runs;
    // tc_samples is how many samples the smoothed mean square needs before its extremes count.
    int64_t num_samples, tc_samples, min_count, max_count;
    // All samples ORed together, which shows the low bits that were never used.
    uint32_t mask;
    // Keeps a repeated drain from adding the last run twice.
    nyk_bool drained;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

constexpr nki::option_row options[] = {
    nki::whole<&priv_t::hex_bits>('x', "p->hex_bits", 2, 32),
    nki::whole<&priv_t::scale_bits>('b', "p->scale_bits", 2, 32),
    nki::number<&priv_t::time_constant>('w', "p->time_constant", .01, 10),
    nki::number<&priv_t::scale>('s', "p->scale", -99, 99),
};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    // Defaults go in before parsing, so that options can replace them.
    p->time_constant = .05;
    p->scale = 1;
    if (int r = nki::parse_options(effp, *p, options, argc, argv); r != NYK_SUCCESS)
        return r;
    // -x wins over -b in whichever order they are given.
    if (p->hex_bits)
        p->scale_bits = p->hex_bits;
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const double rate = effp->in_signal.rate;
    p->last = 0;
    // Decay per sample of the smoothed mean square: 0.05 s at 48000 is 2400 samples, so mult is
    // exp(-1/2400), about 0.99958.
    p->mult = std::exp(-1 / p->time_constant / rate);
    // Five time constants, 12000 samples at 48000 with the default. By then the zero that the
    // average starts from weighs e^-5, under 1 percent.
    p->tc_samples = (int64_t)std::floor(p->time_constant * 5 * rate + 0.5);
    p->num_samples = 0;
    p->mask = 0;
    p->sigma_x = p->sigma_x2 = p->avg_sigma_x2 = p->max_sigma_x2 = 0;
    // Outside the range of x and of its square, so the first real value replaces these.
    p->min_sigma_x2 = 2;
    p->min = 2;
    p->max = -2;
    p->min_count = p->max_count = 0;
    p->min_run = p->max_run = p->min_runs = p->max_runs = 0;
    p->drained = nyk_false;
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t len = std::min(*isamp, *osamp);
    *isamp = *osamp = len;
    std::memcpy(obuf, ibuf, len * sizeof *obuf);

    /* Locals, so that the loop keeps its sums in registers. */
    double last = p->last, min = p->min, max = p->max;
    double min_run = p->min_run, max_run = p->max_run;
    double min_runs = p->min_runs, max_runs = p->max_runs;
    double avg = p->avg_sigma_x2, lo = p->min_sigma_x2, hi = p->max_sigma_x2;
    double sx = p->sigma_x, sx2 = p->sigma_x2;
    int64_t n = p->num_samples, min_count = p->min_count, max_count = p->max_count;
    const int64_t tc = p->tc_samples;
    const double mult = p->mult, rest = 1 - mult;
    uint32_t mask = p->mask;
    for (size_t i = 0; i < len; ++i) {
        const nyk_sample_t s = ibuf[i];
        // Exact in a double, so the comparisons with == below are reliable.
        const double x = s * (1.0 / 2147483648.0);
        // A new minimum makes all earlier runs worthless, so the count and runs start over. An
        // equal sample extends the run only if the previous one was equal too. The first different
        // sample after a run adds its squared length. The maximum works the same way: .5, .5, 0,
        // .5 counts 3, adds 4 at the 0, and drain adds 1 for the last run, making 5.
        if (x < min) {
            min = x;
            min_count = 1;
            min_run = 1;
            min_runs = 0;
        } else if (x == min) {
            ++min_count;
            min_run = x == last ? min_run + 1 : 1;
        } else if (last == min)
            min_runs += min_run * min_run;

        // Not an else of the test above: the first sample, and each sample of a constant signal,
        // is both minimum and maximum.
        if (x > max) {
            max = x;
            max_count = 1;
            max_run = 1;
            max_runs = 0;
        } else if (x == max) {
            ++max_count;
            max_run = x == last ? max_run + 1 : 1;
        } else if (last == max)
            max_runs += max_run * max_run;

        const double x2 = x * x;
        // An exponential average stands in for the sliding window, so no past samples need to be
        // stored.
        avg = mult * avg + rest * x2;
        // Earlier values are still rising from the starting 0 and would give a false trough.
        if (n >= tc) {
            hi = std::max(hi, avg);
            lo = std::min(lo, avg);
        }
        mask |= (uint32_t)s;
        sx2 += x2;
        sx += x;
        ++n;
        last = x;
    }
    p->last = last, p->min = min, p->max = max;
    p->min_run = min_run, p->max_run = max_run, p->min_runs = min_runs, p->max_runs = max_runs;
    p->avg_sigma_x2 = avg, p->min_sigma_x2 = lo, p->max_sigma_x2 = hi;
    p->sigma_x = sx, p->sigma_x2 = sx2;
    p->num_samples = n, p->min_count = min_count, p->max_count = max_count;
    p->mask = mask;
    return NYK_SUCCESS;
}

/* A run at an extreme that lasts to the end of the audio is finished too. */
int drain(nyk_effect_t* effp, nyk_sample_t*, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    if (!p->drained) {
        // A channel without samples adds nothing here: last is 0 while min and max are still 2 and
        // -2.
        if (p->last == p->min)
            p->min_runs += p->min_run * p->min_run;
        if (p->last == p->max)
            p->max_runs += p->max_run * p->max_run;
        p->drained = nyk_true;
    }
    *osamp = 0;
    return NYK_EOF;
}

/* One figure of a level row: a decimal fraction, or a whole number of
 * scale_bits bits (hexadecimal with -x). */
void print_level(const priv_t& p, double x)
{
    if (!p.scale_bits) {
        // One decimal fewer for large scales keeps the column at nine characters, as in -99.00000.
        std::fprintf(stderr, " %9.*f", std::fabs(p.scale) < 10 ? 6 : 5, x * p.scale);
        return;
    }
    // With 16 bits m is 32768, so 0.5 prints as 16384. The value 1 would give 32768, which doesn't
    // fit, and is held at 32767. The -s scale is not used in this form.
    const double m = std::ldexp(1.0, p.scale_bits - 1);
    const double c = std::floor(x * m + .5);
    const long long i = (long long)std::min(c, m - 1);
    if (p.hex_bits) {
        // Negative values print as a minus sign and the magnitude, not as two's complement. The
        // sign is padded so that both fill nine columns: for 4000 it gets a width of 5.
        if (c < 0) {
            char digits[24];
            std::snprintf(digits, sizeof digits, "%llx", -i);
            std::fprintf(stderr, " %*c%s", 9 - (int)std::strlen(digits), '-', digits);
        } else
            std::fprintf(stderr, " %9llx", i);
    } else
        std::fprintf(stderr, " %9lli", i);
}

/* Full scale as a sample, rounded half away from zero and saturated. */
uint32_t to_sample(double x)
{
    const double y = x * 2147483648.0;
    if (y >= 2147483647.5)
        return 0x7fffffffu;
    if (y <= -2147483648.5)
        return 0x80000000u;
    return (uint32_t)(int32_t)(y < 0 ? y - .5 : y + .5);
}

/* Bits in use (from the lowest set bit up) and bits the extremes need. */
struct depth_t {
    unsigned a, b;
};

depth_t bit_depth(uint32_t mask, double min, double max)
{
    // 16-bit audio has its lowest set bit at 16, giving 32 - 16 = 16 bits. Silence is tested first
    // because __builtin_ctz(0) is undefined; it gives 0.
    depth_t d{0, mask ? 32u - (unsigned)__builtin_ctz(mask) : 0u};
    d.a = d.b;
    uint32_t v = to_sample(max);
    if (min < 0) {
        if (min * 2147483648.0 <= -2147483648.5)
            return d;
        const uint32_t u = to_sample(min);
        v |= ~(u << 1);
    }
    // Drops one bit for each leading position the extremes leave free. With 16 bits in use, a
    // minimum of -0.5 and a maximum of 0.25, one step is taken and the result is 15/16.
    while (d.a > 0 && !(v & 0x80000000u)) {
        --d.a;
        v <<= 1;
    }
    return d;
}

// For amplitudes, so mean squares go through sqrt first: 0.5 gives -6.02. Zero gives minus
// infinity, which is printed as such.
double dB(double v) { return 20 * std::log10(v); }

// Must be called with the instance of channel 0, since effp[i] is taken as channel i, and while
// the states of the others are still intact.
void print_report(nyk_effect_t* effp)
{
    const priv_t& p0 = *priv_of(effp);
    const size_t n = effp->flows;
    auto ch = [effp](size_t i) -> priv_t& { return *priv_of(&effp[i]); };

    int64_t total = 0;
    for (size_t i = 0; i < n; ++i)
        total += ch(i).num_samples;
    if (total == 0) {
        nki_warn("no audio");
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        priv_t& q = ch(i);
        // Too short for the smoothed average to settle, so the mean square of the whole channel
        // serves as both peak and trough. This writes to the states of the other instances too.
        if (q.num_samples < q.tc_samples)
            q.min_sigma_x2 = q.max_sigma_x2 = q.sigma_x2 / (double)q.num_samples;
    }
    double min = 2, max = -2, min_sigma_x2 = 2, max_sigma_x2 = 0, sigma_x2 = 0, dc = 0;
    double counts = 0, runs = 0, peaks = 0;
    int64_t num = 0, max_runs = 0;
    uint32_t mask = 0;
    for (size_t i = 0; i < n; ++i) {
        const priv_t& q = ch(i);
        min = std::min(min, q.min);
        max = std::max(max, q.max);
        min_sigma_x2 = std::min(min_sigma_x2, q.min_sigma_x2);
        max_sigma_x2 = std::max(max_sigma_x2, q.max_sigma_x2);
        sigma_x2 += q.sigma_x2;
        num += q.num_samples;
        // Keeps the offset furthest from zero with its sign: sums of -30 and 20 give -30. Adding
        // them up would let opposite offsets cancel.
        if (std::fabs(q.sigma_x) > std::fabs(dc))
            dc = q.sigma_x;
        counts += (double)(q.min_count + q.max_count);
        runs += q.min_runs;
        max_runs += (int64_t)q.max_runs;
        peaks += std::max(-q.min, q.max);
        mask |= q.mask;
    }
    runs += (double)max_runs;

    if (n == 2)
        std::fprintf(stderr, "             Overall     Left      Right\n");
    else if (n >= 3) {
        std::fprintf(stderr, "             Overall");
        for (size_t i = 0; i < n; ++i)
            std::fprintf(stderr, "     Ch%-3zu", i + 1);
        std::fprintf(stderr, "\n");
    }
    // With one channel the Overall figures are the channel's own, so neither headings nor further
    // columns are printed.
    const bool columns = n >= 2;
    auto each = [&](auto&& print_one) {
        if (columns)
            for (size_t i = 0; i < n; ++i)
                print_one(ch(i));
    };
    auto rms_of = [](const priv_t& q) { return std::sqrt(q.sigma_x2 / (double)q.num_samples); };

    std::fprintf(stderr, "DC offset ");
    // The format comes from channel 0's options in every column.
    print_level(p0, dc / (double)p0.num_samples);
    each([&](const priv_t& q) { print_level(p0, q.sigma_x / (double)q.num_samples); });

    std::fprintf(stderr, "\nMin level ");
    print_level(p0, min);
    each([&](const priv_t& q) { print_level(p0, q.min); });

    std::fprintf(stderr, "\nMax level ");
    print_level(p0, max);
    each([&](const priv_t& q) { print_level(p0, q.max); });

    std::fprintf(stderr, "\nPk lev dB %10.2f", dB(std::max(-min, max)));
    each([&](const priv_t& q) { std::fprintf(stderr, "%10.2f", dB(std::max(-q.min, q.max))); });

    // Pools the energy of all channels before taking the root, rather than averaging their dB
    // values.
    std::fprintf(stderr, "\nRMS lev dB%10.2f", dB(std::sqrt(sigma_x2 / (double)num)));
    each([&](const priv_t& q) { std::fprintf(stderr, "%10.2f", dB(rms_of(q))); });

    std::fprintf(stderr, "\nRMS Pk dB %10.2f", dB(std::sqrt(max_sigma_x2)));
    each([&](const priv_t& q) { std::fprintf(stderr, "%10.2f", dB(std::sqrt(q.max_sigma_x2))); });

    auto trough = [](double v) {
        if (v == 1)
            std::fprintf(stderr, "         -");
        else
            std::fprintf(stderr, "%10.2f", dB(std::sqrt(v)));
    };
    std::fprintf(stderr, "\nRMS Tr dB ");
    trough(min_sigma_x2);
    each([&](const priv_t& q) { trough(q.min_sigma_x2); });

    // Peak over RMS as a plain ratio, not in dB: 0.5 over 0.25 gives 2.00. Silence is given as 1
    // to avoid dividing by zero.
    if (n == 1)
        std::fprintf(stderr, "\nCrest factor %7.2f",
                     sigma_x2 ? peaks / (double)n / std::sqrt(sigma_x2 / (double)num) : 1);
    else
        std::fprintf(stderr, "\nCrest factor       -");
    each([&](const priv_t& q) {
        std::fprintf(stderr, "%10.2f", q.sigma_x2 ? std::max(-q.min, q.max) / rms_of(q) : 1);
    });

    // Squared run lengths over the number of samples at the extremes. Single peaks give 1, or 0
    // dB; runs of two give 4 / 2 = 2, or 6.02 dB.
    std::fprintf(stderr, "\nFlat factor%9.2f", dB(runs / counts));
    each([&](const priv_t& q) {
        std::fprintf(stderr, " %9.2f",
                     dB((q.min_runs + q.max_runs) / (double)(q.min_count + q.max_count)));
    });

    // Overall is the mean per channel, not the total.
    std::fprintf(stderr, "\nPk count   %9s", nki_sigfigs3(counts / (double)n));
    each([&](const priv_t& q) {
        std::fprintf(stderr, " %9s", nki_sigfigs3((double)(q.min_count + q.max_count)));
    });

    // The Overall depth covers the bits used by any channel and the widest extremes.
    const depth_t d = bit_depth(mask, min, max);
    std::fprintf(stderr, "\nBit-depth      %2u/%-2u", d.a, d.b);
    each([&](const priv_t& q) {
        const depth_t e = bit_depth(q.mask, q.min, q.max);
        std::fprintf(stderr, "     %2u/%-2u", e.a, e.b);
    });

    std::fprintf(stderr, "\nNum samples%9s", nki_sigfigs3((double)p0.num_samples));
    std::fprintf(stderr, "\nLength s   %9.3f", (double)p0.num_samples / effp->in_signal.rate);
    std::fprintf(stderr, "\nScale max ");
    // Shows what full scale prints as: 1.000000 by default, 32767 with -b 16, 7fff with -x 16.
    print_level(p0, 1);
    std::fprintf(stderr, "\nWindow s   %9.3f", p0.time_constant);
    std::fprintf(stderr, "\n");
}

int stop(nyk_effect_t* effp) noexcept
{
    // The other instances print nothing, as their figures are already in the table.
    if (effp->flow == 0)
        print_report(effp);
    return NYK_SUCCESS;
}

// Nothing is allocated, so there is no kill, and stop has nothing to free.
const nyk_effect_handler_t handler = {
    .name = "stats",
    .usage = "[-b bits|-x bits|-s scale] [-w window-time]",
    .flags = NYK_EFF_KEEPS_VALUES,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = stop,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_stats_effect_fn(void) { return &handler; }
