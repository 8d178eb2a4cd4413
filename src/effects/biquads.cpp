/* The biquad family's shared argument reader, coefficient design, start and
 * flow.  The two-pole designs are the audio EQ cookbook's; the one-pole
 * ones, band, deemph and riaa are this family's own.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/biquads.h"

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

biquad_t* priv_of(const nyk_effect_t* effp) { return static_cast<biquad_t*>(effp->priv); }

/* Indexed by width_t. */
constexpr char all_width_types[] = "hkboqs";
// Runs parallel to all_width_types and width_t. A new unit needs an entry at the same place in all
// three, because read_width turns a letter's position straight into the enum value.
const char* const width_str[] = {
    "band-width(Hz)", "band-width(kHz)", "band-width(Hz, no warp)", "band-width(octaves)", "Q",
    "slope"};

/* A number with at most one letter after it, as "0.5q" or "2" (then the
 * first allowed letter); false for anything else. */
bool read_width(const char* text, const char* allowed, biquad_t* p)
{
    char* end;
    p->width = std::strtod(text, &end);
    // The negated test also refuses a NaN, which strtod accepts and which would pass a plain
    // "width <= 0" check.
    if (end == text || !(p->width > 0))
        return false;
    char letter = allowed[0];
    // The letter must touch the number. In "0.5 q" the space is taken as the letter and the q left
    // over fails the word, while spaces after the letter, as in "0.5q ", are skipped.
    if (*end)
        letter = *end++;
    while (*end == ' ')
        ++end;
    if (*end || !std::strchr(allowed, letter))
        return false;
    // The letter's index is the enum value: q stands at 4 in "hkboqs", which is width_Q.
    p->width_type = width_t(std::strchr(all_width_types, letter) - all_width_types);
    // Folded into Hz here, so "2k" is stored as 2000 with width_bw_Hz. A slope above 1 is refused
    // because it can make the square root in the design's slope case negative: A = 10 with slope 2
    // gives 10.1 * -0.5 + 2 = -3.05.
    if (p->width_type == width_bw_kHz) {
        p->width *= 1000;
        p->width_type = width_bw_Hz;
    } else if (p->width_type == width_slope && p->width > 1)
        return false;
    return true;
}

/* The gain at which a filter's output can exceed its input, for the
 * headroom the guard reserves upstream. */
void claim_headroom(nyk_effect_t* effp, double linear_gain)
{
    // Divides into the running multiplier, so claims add up across calls: a gain of 2 halves it. A
    // gain of 1 or less leaves it alone.
    if (effp->in_signal.mult && linear_gain > 1)
        *effp->in_signal.mult /= linear_gain;
}

// Expects coefficients already normalised, since all three formats take a0 as 1 and never read
// p->a0.
void print_plot(const nyk_effect_t* effp, const biquad_t* p, nyk_plot_t plot)
{
    const double rate = effp->in_signal.rate;
    const char* const name = effp->handler.name;
    const char* const wname = width_str[p->width_type];
    if (plot == nyk_plot_octave) {
        std::printf("%% GNU Octave file (may also work with MATLAB(R) )\n"
                    "Fs=%g;minF=10;maxF=Fs/2;\n"
                    "sweepF=logspace(log10(minF),log10(maxF),200);\n"
                    "[h,w]=freqz([%.15e %.15e %.15e],[1 %.15e %.15e],sweepF,Fs);\n"
                    "semilogx(w,20*log10(h))\n"
                    "title('NyK effect: %s gain=%g frequency=%g %s=%g (rate=%g)')\n"
                    "xlabel('Frequency (Hz)')\n"
                    "ylabel('Amplitude Response (dB)')\n"
                    "axis([minF maxF -35 25])\n"
                    "grid on\n"
                    "disp('Hit return to continue')\n"
                    "pause\n",
                    rate, p->b0, p->b1, p->b2, p->a1, p->a2, name, p->gain, p->fc, wname, p->width,
                    rate);
    } else if (plot == nyk_plot_gnuplot) {
        // H(f) is the magnitude written out in cosines. Each squared polynomial becomes the sum of
        // its squares, plus twice the neighbouring products times cos(w), plus twice the outer
        // product times cos(2w).
        std::printf("# gnuplot file\n"
                    "set title 'NyK effect: %s gain=%g frequency=%g %s=%g (rate=%g)'\n"
                    "set xlabel 'Frequency (Hz)'\n"
                    "set ylabel 'Amplitude Response (dB)'\n"
                    "Fs=%g\n"
                    "b0=%.15e; b1=%.15e; b2=%.15e; a1=%.15e; a2=%.15e\n"
                    "o=2*pi/Fs\n"
                    "H(f)=sqrt((b0*b0+b1*b1+b2*b2+2.*(b0*b1+b1*b2)*cos(f*o)+2.*(b0*b2)*cos(2.*f*o))"
                    "/(1.+a1*a1+a2*a2+2.*(a1+a1*a2)*cos(f*o)+2.*a2*cos(2.*f*o)))\n"
                    "set logscale x\n"
                    "set samples 250\n"
                    "set grid xtics ytics\n"
                    "set key off\n"
                    "plot [f=10:Fs/2] [-35:25] 20*log10(H(f))\n"
                    "pause -1 'Hit return to continue'\n",
                    name, p->gain, p->fc, wname, p->width, rate, rate, p->b0, p->b1, p->b2, p->a1,
                    p->a2);
    } else if (plot == nyk_plot_data) {
        std::printf("# NyK effect: %s gain=%g frequency=%g %s=%g (rate=%g)\n"
                    "# IIR filter\n"
                    "# rate: %g\n"
                    "# name: b\n"
                    "# type: matrix\n"
                    "# rows: 3\n"
                    "# columns: 1\n"
                    "%24.16e\n%24.16e\n%24.16e\n"
                    "# name: a\n"
                    "# type: matrix\n"
                    "# rows: 3\n"
                    "# columns: 1\n"
                    "%24.16e\n%24.16e\n%24.16e\n",
                    name, p->gain, p->fc, wname, p->width, rate, rate, p->b0, p->b1, p->b2, 1.0,
                    p->a1, p->a2);
    }
    std::fflush(stdout);
}

/* The two fixed de-emphasis shelves of CD (44.1 kHz) and DAT (48 kHz):
 * 50/15 us time constants as a high shelf of about -9.5 dB. */
struct deemph_row {
    // The last two fields restate fc and gain: w0_times_rate is 2 pi fc, and ln_A is gain / 40 *
    // ln 10. A change to fc or gain needs the matching one changed too, or the plot title and the
    // filter will disagree.
    double rate, fc, slope, gain, w0_times_rate, ln_A;
};
constexpr deemph_row deemph_rows[] = {
    {44100, 5283, 0.4845, -9.477, 33194.067977829756, -0.5455399731576143},
    {48000, 5356, 0.479, -9.62, 33652.74050525387, -0.553771714865068},
};

/* RIAA playback: two zeros and two poles per rate. */
struct riaa_row {
    // Real roots in the z plane. The poles must stay inside the unit circle for the recursion to
    // be stable.
    double rate, zeros[2], poles[2];
};
constexpr riaa_row riaa_rows[] = {
    {44100, {-0.2014898, 0.923382}, {0.7083149, 0.9924091}},
    {48000, {-0.1766069, 0.932159}, {0.7396325, 0.993133}},
    {88200, {-0.1168735, 0.9648312}, {0.8590646, 0.9964002}},
    {96000, {-0.1141486, 0.9676817}, {0.8699137, 0.9966946}},
};

int design_riaa(nyk_effect_t* effp, biquad_t* p)
{
    const double rate = effp->in_signal.rate;
    const riaa_row* row = nullptr;
    // The rate must match a row exactly; nothing is interpolated between rows.
    for (const riaa_row& r : riaa_rows)
        if (r.rate == rate)
            row = &r;
    if (!row) {
        nki_fail("Sample rate must be 44.1k, 48k, 88.2k, or 96k");
        return NYK_EOF;
    }
    // Multiplies out (1 - r0/z)(1 - r1/z) for each pair of roots. At 44100 the zeros give b1 =
    // -(-0.2014898 + 0.923382) = -0.7218922.
    p->b0 = 1, p->b1 = -(row->zeros[0] + row->zeros[1]), p->b2 = row->zeros[0] * row->zeros[1];
    p->a0 = 1, p->a1 = -(row->poles[0] + row->poles[1]), p->a2 = row->poles[0] * row->poles[1];
    /* 0 dB at 1 kHz, the reference of the curve. */
    const std::complex<double> z = std::polar(1.0, -2 * M_PI * 1000 / rate);
    // Here z already has the negative angle, so it is the one-sample delay, and the nested form
    // evaluates both polynomials in powers of it.
    const double at_1k =
        std::abs((p->b0 + (p->b1 + p->b2 * z) * z) / (p->a0 + (p->a1 + p->a2 * z) * z));
    // Scaling only the numerator changes the level and leaves the poles where they are.
    p->b0 /= at_1k, p->b1 /= at_1k, p->b2 /= at_1k;
    // At zero frequency every delay term is 1, so the gain is the ratio of the coefficient sums.
    // The playback curve falls with frequency, which makes this its peak and the right figure for
    // the headroom.
    const double dc = (p->b0 + p->b1 + p->b2) / (p->a0 + p->a1 + p->a2);
    nki_debug("gain=%f", 20 * std::log10(dc));
    claim_headroom(effp, dc);
    return NYK_SUCCESS;
}

/* A band-pass around fc with its bandwidth from the width (fc / 2 when not
 * given); unit peak gain, or with -n unit gain for noise. */
void design_band(nyk_effect_t* effp, biquad_t* p, double rate)
{
    // read_width refuses zero, so a zero here means that no width was given.
    if (p->width == 0)
        p->width = p->fc / 2, p->width_type = width_bw_Hz;
    // Brings Q and octaves to Hz. With fc = 1000, a Q of 2 gives 500 Hz, and one octave gives 1000
    // * (2 - 1) / sqrt(2), about 707 Hz, the distance between fc / sqrt(2) and fc * sqrt(2).
    double bw = p->width;
    if (p->width_type == width_Q)
        bw = p->fc / p->width;
    else if (p->width_type == width_bw_oct)
        bw = p->fc * (std::exp2(p->width) - 1) * std::exp2(-p->width / 2);
    // This becomes a2, the square of the pole radius: a wider band pulls the poles inward and
    // shortens the ringing.
    const double r = std::exp(-2 * M_PI * bw / rate);
    p->a0 = 1;
    p->a2 = r;
    p->a1 = -4 * r / (1 + r) * std::cos(2 * M_PI * p->fc / rate);
    p->b1 = p->b2 = 0;
    p->b0 = std::sqrt(1 - p->a1 * p->a1 / (4 * r)) * (1 - r);
    if (p->filter_type == filter_BPF_SPK_N) {
        const double b0 = std::sqrt(((1 + r) * (1 + r) - p->a1 * p->a1) * (1 - r) / (1 + r));
        // The b0 being replaced gives a peak gain of 1, so the ratio of the two is the new peak
        // gain. It has to be taken before the overwrite.
        claim_headroom(effp, b0 / p->b0);
        p->b0 = b0;
    }
}

} // namespace

// Positions count after the effect name is dropped. A missing optional word leaves its field
// untouched, and a position at or beyond max_args is never read, which is how a member can do
// without a gain or width.
int nki_biquad_getopts(nyk_effect_t* effp, int argc, char** argv, int min_args, int max_args,
                       int fc_pos, int width_pos, int gain_pos, const char* allowed_width_types,
                       filter_t filter_type)
{
    biquad_t* p = priv_of(effp);
    --argc, ++argv;
    p->filter_type = filter_type;
    if (argc < min_args || argc > max_args)
        return nki_usage(effp);
    if (argc > fc_pos) {
        char* end;
        // Only the sign and the syntax can be checked here; the comparison with half the sample
        // rate waits for start, where the rate is used.
        p->fc = nki_parse_frequency(argv[fc_pos], &end);
        if (!(p->fc > 0) || *end)
            return nki_usage(effp);
    }
    if (argc > width_pos && !read_width(argv[width_pos], allowed_width_types, p))
        return nki_usage(effp);
    if (argc > gain_pos) {
        char* end;
        p->gain = std::strtod(argv[gain_pos], &end);
        if (end == argv[gain_pos] || *end)
            return nki_usage(effp);
    }
    return NYK_SUCCESS;
}

int nki_biquad_design_start(nyk_effect_t* effp) noexcept
{
    biquad_t* p = priv_of(effp);
    const double rate = effp->in_signal.rate;
    double w0 = 2 * M_PI * p->fc / rate;
    // A is the square root of the linear gain, because the peak and shelf formulas reach A * A: 6
    // dB gives A = 1.41 and a level of about 2.
    double A = std::pow(10.0, p->gain / 40);
    if (p->filter_type == filter_deemph) {
        const deemph_row* row = nullptr;
        for (const deemph_row& r : deemph_rows)
            if (r.rate == rate)
                row = &r;
        if (!row) {
            nki_fail("sample rate must be 44100 (audio-CD) or 48000 (DAT)");
            return NYK_EOF;
        }
        /* The shelf as the plot names it; w0 and A to full precision. */
        p->fc = row->fc, p->width = row->slope, p->gain = row->gain;
        p->width_type = width_slope;
        w0 = row->w0_times_rate / rate;
        A = std::exp(row->ln_A);
    }
    // w0 is in radians per sample, with pi at half the rate. 30000 Hz at a rate of 48000 gives
    // 3.93 and is refused.
    if (w0 > M_PI) {
        nki_fail("frequency must be less than half the sample-rate (Nyquist rate)");
        return NYK_EOF;
    }
    const double s = std::sin(w0), c = std::cos(w0);
    // Stays 0 when no width is set. The one-pole, AP1, AP2, band and riaa designs do not read it.
    double alpha = 0;
    if (p->width != 0)
        switch (p->width_type) {
        case width_bw_Hz:
        case width_bw_kHz:
            // The same as sin(w0) / (2 Q) with Q = fc / width, so 500 Hz around 1000 Hz acts as a
            // Q of 2.
            alpha = s / (2 * p->fc / p->width);
            break;
        case width_bw_old:
            alpha = std::tan(M_PI * p->width / rate);
            break;
        case width_bw_oct:
            // The factor w0 / s makes up for the bilinear transform squeezing the bandwidth
            // towards the Nyquist rate.
            alpha = s * std::sinh(M_LN2 / 2 * p->width * w0 / s);
            break;
        case width_Q:
            alpha = s / (2 * p->width);
            break;
        case width_slope:
            // At slope 1 the term with A vanishes and alpha is s / sqrt(2) whatever the gain.
            alpha = s / 2 * std::sqrt((A + 1 / A) * (1 / p->width - 1) + 2);
            break;
        }
    const bool level_shaping = p->filter_type == filter_peakingEQ ||
                               p->filter_type == filter_lowShelf ||
                               p->filter_type == filter_highShelf;
    // Returns before any coefficient is written. deemph is left out of the test because its A
    // comes from the table and is never 1.
    if (level_shaping && A == 1)
        return NYK_EFF_NO_EFFECT;
    const double e = std::exp(-w0), sqA = std::sqrt(A);
    // The default for the one-pole cases, which set only a1 and a2; nki_biquad_start divides by a0
    // in every case.
    p->a0 = 1;
    switch (p->filter_type) {
    case filter_LPF:
        p->b0 = (1 - c) / 2, p->b1 = 1 - c, p->b2 = (1 - c) / 2;
        p->a0 = 1 + alpha, p->a1 = -2 * c, p->a2 = 1 - alpha;
        break;
    case filter_HPF:
        p->b0 = (1 + c) / 2, p->b1 = -(1 + c), p->b2 = (1 + c) / 2;
        p->a0 = 1 + alpha, p->a1 = -2 * c, p->a2 = 1 - alpha;
        break;
    case filter_BPF_CSG:
        // The peak gain is b0 / alpha, which equals Q; filter_BPF below uses alpha itself and so
        // peaks at 1.
        p->b0 = s / 2, p->b1 = 0, p->b2 = -s / 2;
        p->a0 = 1 + alpha, p->a1 = -2 * c, p->a2 = 1 - alpha;
        break;
    case filter_BPF:
        p->b0 = alpha, p->b1 = 0, p->b2 = -alpha;
        p->a0 = 1 + alpha, p->a1 = -2 * c, p->a2 = 1 - alpha;
        break;
    case filter_notch:
        p->b0 = 1, p->b1 = -2 * c, p->b2 = 1;
        p->a0 = 1 + alpha, p->a1 = -2 * c, p->a2 = 1 - alpha;
        break;
    case filter_APF:
        // The numerator is the denominator in reverse order, which keeps the magnitude at 1 and
        // alters only the phase.
        p->b0 = 1 - alpha, p->b1 = -2 * c, p->b2 = 1 + alpha;
        p->a0 = 1 + alpha, p->a1 = -2 * c, p->a2 = 1 - alpha;
        break;
    case filter_peakingEQ:
        // At the centre frequency the gain is (alpha * A) / (alpha / A) = A * A.
        p->b0 = 1 + alpha * A, p->b1 = -2 * c, p->b2 = 1 - alpha * A;
        p->a0 = 1 + alpha / A, p->a1 = -2 * c, p->a2 = 1 - alpha / A;
        break;
    case filter_lowShelf:
        // At zero frequency the sums are 4 A * A (1 - c) over 4 (1 - c), a gain of A * A; at the
        // Nyquist rate the gain is 1. The high shelf below is the mirror image.
        p->b0 = A * ((A + 1) - (A - 1) * c + 2 * sqA * alpha);
        p->b1 = 2 * A * ((A - 1) - (A + 1) * c);
        p->b2 = A * ((A + 1) - (A - 1) * c - 2 * sqA * alpha);
        p->a0 = (A + 1) + (A - 1) * c + 2 * sqA * alpha;
        p->a1 = -2 * ((A - 1) + (A + 1) * c);
        p->a2 = (A + 1) + (A - 1) * c - 2 * sqA * alpha;
        break;
    case filter_highShelf:
    case filter_deemph:
        p->b0 = A * ((A + 1) + (A - 1) * c + 2 * sqA * alpha);
        p->b1 = -2 * A * ((A - 1) + (A + 1) * c);
        p->b2 = A * ((A + 1) + (A - 1) * c - 2 * sqA * alpha);
        p->a0 = (A + 1) - (A - 1) * c + 2 * sqA * alpha;
        p->a1 = 2 * ((A - 1) - (A + 1) * c);
        p->a2 = (A + 1) - (A - 1) * c - 2 * sqA * alpha;
        break;
    case filter_LPF_1:
        // The sums at zero frequency are both 1 - e, so the gain there is 1; the high-pass below
        // is scaled to 1 at the Nyquist rate instead.
        p->b0 = 1 - e, p->b1 = p->b2 = 0;
        p->a1 = -e, p->a2 = 0;
        break;
    case filter_HPF_1:
        p->b0 = (1 + e) / 2, p->b1 = -(1 + e) / 2, p->b2 = 0;
        p->a1 = -e, p->a2 = 0;
        break;
    case filter_AP1:
        p->b0 = e, p->b1 = -1, p->b2 = 0;
        p->a1 = -e, p->a2 = 0;
        break;
    case filter_AP2:
        // The filter_APF formula with alpha = s, a fixed Q of 0.5, so a width has no influence.
        p->b0 = 1 - s, p->b1 = -2 * c, p->b2 = 1 + s;
        p->a0 = 1 + s, p->a1 = -2 * c, p->a2 = 1 - s;
        break;
    case filter_BPF_SPK:
    case filter_BPF_SPK_N:
        design_band(effp, p, rate);
        break;
    case filter_riaa:
        if (design_riaa(effp, p) != NYK_SUCCESS)
            return NYK_EOF;
        break;
    }
    // Only a boost needs room: +6 dB claims a factor of about 2. riaa has already claimed its own
    // in design_riaa.
    if (p->gain > 0 && p->filter_type != filter_riaa)
        claim_headroom(effp, std::pow(10.0, p->gain / 20));
    return nki_biquad_start(effp);
}

int nki_biquad_start(nyk_effect_t* effp) noexcept
{
    biquad_t* p = priv_of(effp);
    // a0 must be non-zero and must keep its value until all five divisions are done.
    p->b0 /= p->a0, p->b1 /= p->a0, p->b2 /= p->a0;
    p->a1 /= p->a0, p->a2 /= p->a0;
    p->a0 = 1;
    p->i1 = p->i2 = 0;
    p->o1 = p->o2 = 0;
    const nyk_plot_t plot = effp->global_info->plot;
    if (plot != nyk_plot_off) {
        // Comes after the normalisation, which print_plot relies on.
        print_plot(effp, p, plot);
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

int nki_biquad_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                    size_t* osamp) noexcept
{
    biquad_t* p = priv_of(effp);
    const size_t n = *isamp < *osamp ? *isamp : *osamp;
    /* Locals, so that the recursion stays in registers. */
    const double b0 = p->b0, b1 = p->b1, b2 = p->b2, a1 = p->a1, a2 = p->a2;
    double i1 = p->i1, i2 = p->i2, o1 = p->o1, o2 = p->o2;
    uint64_t clips = 0;
    for (size_t i = 0; i < n; ++i) {
        const double x = ibuf[i];
        // The feedback terms are subtracted because a1 and a2 belong to the output side of the
        // difference equation; a0 is 1 and drops out.
        const double o0 = b0 * x + b1 * i1 + b2 * i2 - a1 * o1 - a2 * o2;
        // The older value moves first; the other way round, both would hold the newest sample.
        i2 = i1, i1 = x;
        // Feeds back the unrounded output, so rounding and clipping affect obuf but never enter
        // the recursion.
        o2 = o1, o1 = o0;
        obuf[i] = nyk_round_clip_count(o0, clips);
    }
    // Carries the history into the next call, so the output does not depend on how the stream is
    // cut into blocks.
    p->i1 = nyk_sample_t(i1), p->i2 = nyk_sample_t(i2);
    p->o1 = o1, p->o2 = o2;
    effp->clips += clips;
    *isamp = *osamp = n;
    return NYK_SUCCESS;
}
