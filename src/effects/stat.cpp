/* The stat effect: the older summary.  It pools every channel into one set
 * of figures (amplitudes, deltas, a rough frequency, the volume that would
 * normalise the audio) and prints them on the standard error stream when
 * stopped, with a guess at the raw type of audio read with the wrong one.
 * On request it prints the power spectrum of every 4096 samples, a hex
 * dump, or only the volume adjustment.  The audio passes unchanged.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "dsp/dsp.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <type_traits>
#include <vector>

namespace
{

// Samples per spectrum; it gives fft_size / 2 + 1 = 2049 power values, from zero up to half the
// rate.
constexpr size_t fft_size = 4096;

/* The spectrum's block and its power spectrum (only with -freq). */
struct spectrum {
    std::vector<float> re_in = std::vector<float>(fft_size);
    std::vector<float> re_out = std::vector<float>(fft_size / 2 + 1);
    // Next free slot in re_in. It outlives a flow call, so one block may be filled over several
    // calls.
    size_t fft_offset = 0;
};

/* Amplitudes are f = sample / scale.  spec is made in start and deleted in
 * stop. */
struct priv_t {
    // In units of f; with -rms print_report divides these and the sums below in place.
    double min, max, mid;
    double asum, sum1, sum2;
    // Steps between neighbouring samples of the interleaved stream, as absolute values.
    double dmin, dmax, dsum1, dsum2;
    double scale;
    double last;
    // Counts single samples over all channels, not wide samples.
    uint64_t read;
    int volume; /* 1 for -v, 2 for -d */
    int srms;
    int fft;
    // Index 0 holds the most negative quarter of the range, 3 the most positive.
    unsigned long bin[4]; /* samples by their top two bits */
    spectrum* spec;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

// The fields for options that are not given keep the value they had on entry, apart from scale. -v
// and -d share one field, so the later of the two wins.
int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    // The largest positive sample gives f = 1 with this default.
    p->scale = 2147483647.0;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "-v") == 0)
            p->volume = 1;
        else if (std::strcmp(a, "-s") == 0) {
            if (i + 1 >= argc || std::sscanf(argv[i + 1], "%lf", &p->scale) != 1) {
                nki_fail("-s option: invalid argument");
                return NYK_EOF;
            }
            // Steps over the number just read, so that it isn't taken for an option.
            ++i;
        } else if (std::strcmp(a, "-rms") == 0)
            p->srms = 1;
        else if (std::strcmp(a, "-freq") == 0)
            p->fft = 1;
        else if (std::strcmp(a, "-d") == 0)
            p->volume = 2;
        else {
            nki_fail("Summary effect: unknown option");
            return NYK_EOF;
        }
    }
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    // Lets start run again without leaking the earlier block; spec must be null or valid on entry.
    delete p->spec;
    p->spec = nullptr;
    p->min = p->max = p->mid = 0;
    p->asum = p->sum1 = p->sum2 = 0;
    p->dmin = p->dmax = p->dsum1 = p->dsum2 = 0;
    p->last = 0;
    p->read = 0;
    std::fill(std::begin(p->bin), std::end(p->bin), 0ul);
    if (p->fft) {
        try {
            p->spec = new spectrum;
        } catch (const std::bad_alloc&) {
            nki_fail("out of memory");
            return NYK_EOF;
        }
    }
    return NYK_SUCCESS;
}

void print_power_spectrum(const nyk_effect_t* effp, spectrum& s)
{
    nki_power_spectrum_f((int)fft_size, s.re_in.data(), s.re_out.data());
    for (size_t i = 0; i < fft_size / 2; ++i)
        std::fprintf(stderr, "%f  %f\n", (double)i * effp->in_signal.rate / (double)fft_size,
                     (double)s.re_out[i]);
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t len = std::min(*isamp, *osamp);
    *isamp = *osamp = len;
    // The first sample sets the extremes, so the zeros from start can't pass for a minimum or
    // maximum that the audio never had. Setting last as well makes the first delta 0, so n samples
    // add n - 1 real steps to the delta sums.
    if (len && p->read == 0)
        p->min = p->max = p->mid = p->last = ibuf[0] / p->scale;

    if (p->spec) {
        spectrum& s = *p->spec;
        for (size_t i = 0; i < len; ++i) {
            // Clips in this conversion are added to effp->clips, although the samples passed on
            // are copied from ibuf untouched.
            s.re_in[s.fft_offset++] = nyk_sample_to_f32(ibuf[i], effp->clips);
            if (s.fft_offset == fft_size) {
                s.fft_offset = 0;
                print_power_spectrum(effp, s);
            }
        }
    }

    // The loop works on copies; a figure added here must also be stored back after the loop, or it
    // is lost between calls.
    double min = p->min, max = p->max, last = p->last;
    double sum1 = p->sum1, sum2 = p->sum2, asum = p->asum;
    double dmin = p->dmin, dmax = p->dmax, dsum1 = p->dsum1, dsum2 = p->dsum2;
    const double scale = p->scale;
    for (size_t i = 0; i < len; ++i) {
        const nyk_sample_t s = ibuf[i];
        // The shift keeps the sign and gives -2 to 1, hence the + 2: a sample of -1 gives -1 and
        // goes to bin 1, while 0x40000000 gives 1 and goes to bin 3.
        ++p->bin[(s >> 30) + 2];
        obuf[i] = s;
        const double f = s / scale;
        if (p->volume == 2) {
            // The cast to 32 bits keeps negative samples at eight digits: -1 prints as ffffffff.
            std::fprintf(stderr, "%08lx ", (unsigned long)(uint32_t)s);
            if ((i + 1) % 6 == 0)
                std::fprintf(stderr, "\n");
        }
        if (f < min)
            min = f;
        else if (f > max)
            max = f;
        sum1 += f;
        sum2 += f * f;
        asum += std::fabs(f);
        const double d = std::fabs(f - last);
        if (d < dmin)
            dmin = d;
        else if (d > dmax)
            dmax = d;
        dsum1 += d;
        dsum2 += d * d;
        last = f;
    }
    p->min = min, p->max = max, p->mid = min / 2 + max / 2, p->last = last;
    p->sum1 = sum1, p->sum2 = sum2, p->asum = asum;
    p->dmin = dmin, p->dmax = dmax, p->dsum1 = dsum1, p->dsum2 = dsum2;
    p->read += len;
    return NYK_SUCCESS;
}

/* The samples of the last, partial block make one more spectrum. */
int drain(nyk_effect_t* effp, nyk_sample_t*, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    // The unused end of the block still holds samples of the previous one, so it is zeroed first.
    // Resetting fft_offset makes a second drain print nothing.
    if (p->spec && p->spec->fft_offset) {
        spectrum& s = *p->spec;
        std::fill(s.re_in.begin() + (ptrdiff_t)s.fft_offset, s.re_in.end(), 0.0f);
        s.fft_offset = 0;
        print_power_spectrum(effp, s);
    }
    *osamp = 0;
    return NYK_EOF;
}

/* What the distribution of the top two bits says of 8-bit audio read
 * with the wrong encoding. */
void guess_type(const nyk_effect_t* effp, const priv_t& p)
{
    // Bins 2 and 3 hold the samples from 0 up. Plain text has bytes below 128, which read as
    // unsigned 8-bit audio all land below the middle.
    if (p.bin[2] == 0 && p.bin[3] == 0) {
        std::fprintf(stderr, "\nProbably text, not sound\n");
        return;
    }
    const unsigned encoding = effp->in_encoding ? effp->in_encoding->encoding : 0;
    // Outer quarters against inner ones. Bins of 10, 40, 40, 10 give 20 / 80 = 0.25, the shape of
    // ordinary audio, and print nothing. Reading signed bytes as unsigned, or the reverse, moves
    // quiet samples to the extremes and gives a large ratio. If both inner bins are empty, bin 3
    // is not, so the result is infinity and takes the first branch.
    const double q = (double)(p.bin[0] + p.bin[3]) / (double)(p.bin[1] + p.bin[2]);
    if (q >= 3)
        std::fprintf(stderr, encoding == NYK_ENCODING_UNSIGNED
                                 ? "\nTry: -t raw -e signed-integer -b 8 \n"
                                 : "\nTry: -t raw -e unsigned-integer -b 8 \n");
    else if (q <= 1.0 / 3)
        ;
    else if (q >= .5 && q <= 2)
        std::fprintf(stderr, encoding == NYK_ENCODING_ULAW
                                 ? "\nTry: -t raw -e unsigned-integer -b 8 \n"
                                 : "\nTry: -t raw -e mu-law -b 8 \n");
    else
        std::fprintf(stderr, "\nCan't guess the type\n");
}

// Changes p when -rms is set, so a second call without a new start would scale twice.
void print_report(nyk_effect_t* effp, priv_t& p)
{
    double r = 0;
    if (p.srms) {
        // Plain figures are divided by the RMS and sums of squares by its square. Scale is
        // multiplied by it, so amp * scale stays the peak in sample units: a peak of 0.5 with r =
        // 0.25 becomes 2 with a quarter of the scale.
        r = std::sqrt(p.sum2 / (double)p.read);
        p.max /= r, p.min /= r, p.mid /= r, p.asum /= r, p.sum1 /= r;
        p.dmax /= r, p.dmin /= r, p.dsum1 /= r;
        p.sum2 /= r * r, p.dsum2 /= r * r;
        p.scale *= r;
    }
    const double amp = std::max(p.max, -p.min);
    // The gain that brings the peak to full scale: a peak of 0.5 at the default scale gives 2. It
    // does not depend on -s or -rms, as the scale cancels out.
    const double adjustment = 2147483647.0 / (amp * p.scale);
    // Silent audio has no adjustment to print, so -v then gives the full report.
    if (p.volume == 1 && amp > 0) {
        std::fprintf(stderr, "%.3f\n", adjustment);
        return;
    }
    if (p.volume == 2)
        std::fprintf(stderr, "\n\n");
    const double rate = effp->in_signal.rate;
    const double channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    const double n = (double)p.read;
    std::fprintf(stderr, "Samples read:      %12llu\n", (unsigned long long)p.read);
    // At 48000 and two channels, 96000 samples read make 1 second.
    std::fprintf(stderr, "Length (seconds):  %12.6f\n", n / rate / channels);
    if (p.srms)
        std::fprintf(stderr, "Scaled by rms:     %12.6f\n", r);
    else
        std::fprintf(stderr, "Scaled by:         %12.1f\n", p.scale);
    std::fprintf(stderr, "Maximum amplitude: %12.6f\n", p.max);
    std::fprintf(stderr, "Minimum amplitude: %12.6f\n", p.min);
    std::fprintf(stderr, "Midline amplitude: %12.6f\n", p.mid);
    std::fprintf(stderr, "Mean    norm:      %12.6f\n", p.asum / n);
    std::fprintf(stderr, "Mean    amplitude: %12.6f\n", p.sum1 / n);
    std::fprintf(stderr, "RMS     amplitude: %12.6f\n", std::sqrt(p.sum2 / n));
    std::fprintf(stderr, "Maximum delta:     %12.6f\n", p.dmax);
    std::fprintf(stderr, "Minimum delta:     %12.6f\n", p.dmin);
    // There is one step fewer than there are samples.
    std::fprintf(stderr, "Mean    delta:     %12.6f\n", p.dsum1 / (n - 1));
    std::fprintf(stderr, "RMS     delta:     %12.6f\n", std::sqrt(p.dsum2 / (n - 1)));
    /* A figure that is no number (silence, one sample) prints as 0. */
    const double freq = std::sqrt(p.dsum2 / p.sum2) * rate / (2 * std::numbers::pi);
    // The range test keeps the conversion to int defined.
    std::fprintf(stderr, "Rough   frequency: %12d\n",
                 std::isfinite(freq) && std::fabs(freq) < 2147483647.0 ? (int)freq : 0);
    if (amp > 0)
        std::fprintf(stderr, "Volume adjustment: %12.3f\n", adjustment);
    guess_type(effp, p);
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    print_report(effp, *p);
    delete p->spec;
    p->spec = nullptr;
    return NYK_SUCCESS;
}

// No kill is needed, because stop frees the one allocation.
const nyk_effect_handler_t handler = {
    .name = "stat",
    .usage = "[ -s N ] [ -rms ] [-freq] [ -v ] [ -d ]",
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_KEEPS_VALUES,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = stop,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_stat_effect_fn(void) { return &handler; }
