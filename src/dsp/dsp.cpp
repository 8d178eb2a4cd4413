/* FFT lengths, power spectra, windows, Kaiser low-pass design and cubic
 * splines. */
#include "dsp/dsp.h"

#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "dsp/fft.h"
#include "dsp/require.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

// Picks a power of two more than 1.7 times num_taps, so each block yields new output beyond the
// overlap. 1000 taps give 4096, unless log2_dft_min_size asks for more. The upper limit stays at
// 2^17 until the filter itself needs more: 65536 taps get 131072 rather than 262144.
int nki_set_dft_length(int num_taps)
{
    // Counts below 1 are treated as 1, keeping the logarithm finite.
    double const d = std::log2(double(std::max(num_taps, 1)));
    int const lo = std::max(int(d + 2.77), int(nyk_get_globals()->log2_dft_min_size));
    int const hi = std::max(int(d + 1.77), 17);
    return 1 << std::min(lo, hi);
}

namespace
{

/* The transform's scratch, kept from call to call so that effects taking a
 * spectrum per block allocate nothing once it has grown; one per thread, as
 * the transforms' own tables are. */
std::vector<double>& spectrum_scratch()
{
    // Callers share this one vector within a thread, so its contents last only until the next
    // spectrum.
    thread_local std::vector<double> a;
    return a;
}

// Writes n / 2 + 1 powers for n inputs, so n = 8 fills out[0] to out[4]. The transform packs its
// two purely real bins, the zero and half-rate frequencies, into a[0] and a[1]; the others follow
// as real and imaginary pairs.
template <typename T> void power_spectrum(int n, const T in[], T out[])
{
    std::vector<double>& a = spectrum_scratch();
    // Copying leaves the caller's input untouched by the in-place transform and turns float input
    // into double.
    a.assign(in, in + n);
    nki_safe_rdft(n, 1, a.data());
    out[0] = T(a[0] * a[0]);
    for (int k = 1; k < n / 2; ++k)
        out[k] = T(a[2 * k] * a[2 * k] + a[2 * k + 1] * a[2 * k + 1]);
    out[n / 2] = T(a[1] * a[1]);
}

} // namespace

void nki_power_spectrum(int n, const double in[], double out[]) { power_spectrum(n, in, out); }

void nki_power_spectrum_f(int n, const float in[], float out[]) { power_spectrum(n, in, out); }

namespace
{

/* h[i] *= w(i, m) for i = 0 .. m, m = num_points - 1. */
template <typename T, typename F> void apply_window(T h[], int num_points, F w)
{
    // Dividing by the last index makes the window symmetric with both ends included: 5 points give
    // m = 4 and a centre at i = 2. Counts of zero or less also leave through the test below.
    int const m = num_points - 1;
    if (m < 1) /* a single point: every window is 1 there by symmetry */
        return;
    for (int i = 0; i <= m; ++i)
        h[i] = T(h[i] * w(i, double(m)));
}

// One full turn from i = 0 to m, so the centre is at pi; a 5-point Hann window comes out as 0,
// 0.5, 1, 0.5, 0.
double angle(int i, double m) { return 2 * M_PI * i / m; }

} // namespace

void nki_apply_hann(double h[], int num_points)
{
    apply_window(h, num_points, [](int i, double m) { return 0.5 - 0.5 * std::cos(angle(i, m)); });
}

void nki_apply_hann_f(float h[], int num_points)
{
    apply_window(h, num_points, [](int i, double m) { return 0.5 - 0.5 * std::cos(angle(i, m)); });
}

// Unlike Hann, the ends stay above zero, at 0.53836 - 0.46164 = 0.07672.
void nki_apply_hamming(double h[], int num_points)
{
    apply_window(h, num_points,
                 [](int i, double m) { return 0.53836 - 0.46164 * std::cos(angle(i, m)); });
}

// A triangle that reaches zero at both ends: 5 points give 0, 0.5, 1, 0.5, 0.
void nki_apply_bartlett(double h[], int num_points)
{
    apply_window(h, num_points,
                 [](int i, double m) { return 2 / m * (m / 2 - std::fabs(i - m / 2)); });
}

// The three weights cancel at the ends and add up to 1 at the centre whatever alpha is; alpha only
// changes the shape between.
void nki_apply_blackman(double h[], int num_points, double alpha)
{
    apply_window(h, num_points, [alpha](int i, double m) {
        double const x = angle(i, m);
        return (1 - alpha) / 2 - 0.5 * std::cos(x) + alpha / 2 * std::cos(2 * x);
    });
}

void nki_apply_blackman_nutall(double h[], int num_points)
{
    apply_window(h, num_points, [](int i, double m) {
        double const x = angle(i, m);
        return 0.3635819 - 0.4891775 * std::cos(x) + 0.1365995 * std::cos(2 * x) -
               0.0106411 * std::cos(3 * x);
    });
}

// y runs from -1 to 1 across the window, giving 1 at the centre and 1 / I0(beta) at the ends. A
// beta of 0 leaves h unchanged. The clamp keeps rounding from putting a negative number under the
// root.
void nki_apply_kaiser(double h[], int num_points, double beta)
{
    double const i0_beta = nki_bessel_I_0(beta);
    apply_window(h, num_points, [beta, i0_beta](int i, double m) {
        double const y = 2 * i / m - 1;
        return nki_bessel_I_0(beta * std::sqrt(std::max(0.0, 1 - y * y))) / i0_beta;
    });
}

// Dolph-Chebyshev window with side lobes att dB down, so att must not be negative or acosh gets an
// argument below 1. Works from the centre outwards, using the first value as the norm, and applies
// each weight to both mirrored points.
void nki_apply_dolph(double h[], int N, double att)
{
    if (N < 2)
        return;
    double const b = std::cosh(std::acosh(std::pow(10.0, att / 20)) / (N - 1));
    double const c = 1 - 1 / (b * b);
    double norm = 0;
    for (int i = (N - 1) / 2; i >= 0; --i) {
        double sum = i == 0 ? 1 : 0, t = 1;
        for (int j = 1; j <= i; ++j) {
            t = t * c * (N - i - j) / j;
            double const before = sum;
            sum += t;
            t = t * (i - j) / j;
            // Once a term no longer changes the sum, the remaining ones are skipped.
            if (sum == before)
                break;
        }
        sum /= N - 1 - i;
        if (norm == 0)
            norm = sum;
        h[i] *= sum / norm;
        // For odd N the centre is its own mirror image and must be scaled only once.
        if (N - 1 - i != i)
            h[N - 1 - i] *= sum / norm;
    }
}

// Sums the power series, each term being the last times (x / 2 / k) squared, until a term is too
// small to change the sum. For x = 2 it adds 1 + 1 + 0.25 + 0.0278 and so on, about 2.28.
double nki_bessel_I_0(double x)
{
    double term = 1, sum = 1, last_sum;
    double const x2 = x / 2;
    int k = 1;
    do {
        double const y = x2 / k++;
        last_sum = sum;
        sum += term *= y * y;
    } while (sum != last_sum);
    return sum;
}

namespace
{

/* Kaiser beta against attenuation for attenuations of 60 dB and more, one
 * cubic per octave of transition width from 0.0005 up: a fit more accurate
 * than the classic formula where long filters live. */
constexpr double beta_coefs[10][4] = {
    {-6.784957e-10, 1.02856e-05, 0.1087556, -0.8978365},
    {-6.897885e-10, 1.027433e-05, 0.10876, -0.8974658},
    {-1.000683e-09, 1.030092e-05, 0.1087677, -0.8977898},
    {-3.654474e-10, 1.040631e-05, 0.1087085, -0.8917766},
    {8.106988e-09, 6.983091e-06, 0.1091387, -0.9022048},
    {9.519571e-09, 7.272678e-06, 0.1090068, -0.8890768},
    {-5.626821e-09, 1.342186e-05, 0.1083999, -0.8565452},
    {-9.965946e-08, 5.073548e-05, 0.1040967, -0.6822778},
    {1.604808e-07, -5.856462e-05, 0.1185998, -1.24824},
    {-1.511964e-07, 6.363034e-05, 0.1064627, -0.8076665},
};

// Clamping lets nki_kaiser_beta ask for the row before the first or after the last and get the end
// row.
double beta_row(int row, double att)
{
    const double* c = beta_coefs[std::clamp(row, 0, 9)];
    return ((c[0] * att + c[1]) * att + c[2]) * att + c[3];
}

} // namespace

double nki_kaiser_beta(double att, double tr_bw)
{
    if (att >= 60) {
        double const r = std::log2(tr_bw / 0.0005);
        /* tr_bw may be anything a caller computed (0, huge, NaN); keep the
         * row index in range before converting.  Beyond either end the
         * end rows give the value anyway. */
        double const rc = r > 10 ? 10 : r >= -1 ? r : -1;
        // Blends the two nearest rows by the fraction of an octave: r = 2.5 takes half of row 2
        // and half of row 3. At rc = 10 both rows clamp to the last, and NaN has become -1, where
        // both clamp to the first.
        int const i = int(rc);
        double const b0 = beta_row(i, att), b1 = beta_row(i + 1, att);
        return b0 + (b1 - b0) * (rc - i);
    }
    // The classic formula below 60 dB: 55 dB gives 0.1102 * 46.3, about 5.1. At 20.96 dB or less
    // beta is 0, a plain rectangular window.
    if (att > 50)
        return 0.1102 * (att - 8.7);
    if (att > 20.96)
        return 0.58417 * std::pow(att - 20.96, 0.4) + 0.07886 * (att - 20.96);
    return 0;
}

// A negative beta and a zero num_taps ask for a value to be worked out; anything else is kept as
// the caller gave it.
void nki_kaiser_params(double att, double Fc, double tr_bw, double* beta, int* num_taps)
{
    if (*beta < 0)
        *beta = nki_kaiser_beta(att, tr_bw * 0.5 / Fc);
    if (!*num_taps) {
        // beta has to be settled first, since from 60 dB up the length estimate depends on it.
        // Below that, 50 dB with a tr_bw of 0.05 gives A of about 2.93 and 60 taps.
        double const b = *beta;
        double const A = att < 60
                             ? (att - 7.95) / (2.285 * 2 * M_PI)
                             : ((0.0007528358 - 1.577737e-05 * b) * b + 0.6248022) * b + 0.06186902;
        /* An inverted or empty transition band, or one too narrow to
         * build, is the caller's mistake; caught here before the count
         * becomes an int. */
        double const taps = std::ceil(A / tr_bw + 1);
        constexpr double max_taps = 1 << 30;
        nki_require(taps >= 1 && taps <= max_taps);
        *num_taps = int(taps);
    }
}

// Builds a sinc with cutoff Fc, 1 being half the sample rate, under a Kaiser window. The array
// comes from nki_malloc and belongs to the caller.
double* nki_make_lpf(int num_taps, double Fc, double beta, double rho, double scale,
                     nyk_bool dc_norm)
{
    nki_require(Fc >= 0 && Fc <= 1);
    nki_require(num_taps >= 1);
    int const m = num_taps - 1;
    auto* h = static_cast<double*>(nki_malloc(size_t(num_taps) * sizeof(double)));
    double const mult = scale / nki_bessel_I_0(beta);
    // rho stretches the window slightly past the end taps: with m = 4 and rho = 0.5, y is -0.8 at
    // the first tap instead of -1.
    double const mult1 = 1 / (0.5 * m + rho);
    nki_debug("make_lpf(n=%i Fc=%.7g β=%g ρ=%g dc-norm=%i scale=%g)", num_taps, Fc, beta, rho,
              int(dc_norm), scale);
    // Computes half the taps and mirrors them, so the filter is exactly symmetric. At the centre
    // of an odd length x is 0, and the sinc takes its limit, Fc.
    for (int i = 0; i <= m / 2; ++i) {
        double const z = i - 0.5 * m, x = z * M_PI, y = z * mult1;
        double v = x != 0 ? std::sin(Fc * x) / x : Fc;
        v *= nki_bessel_I_0(beta * std::sqrt(std::max(0.0, 1 - y * y))) * mult;
        h[i] = h[m - i] = v;
    }
    if (dc_norm) {
        double sum = 0;
        for (int i = 0; i < num_taps; ++i)
            sum += h[i];
        for (int i = 0; i < num_taps; ++i)
            h[i] *= scale / sum;
    }
    return h;
}

// A k above 1 designs for that many interpolation phases, and a k below -1 sets the step the
// length is rounded to. A negative Fn only works out num_taps and returns null; its size still
// scales the frequencies.
double* nki_design_lpf(double Fp, double Fs, double Fn, double att, int* num_taps, int k,
                       double beta)
{
    int const phases = std::max(k, 1), modulo = std::max(-k, 1);
    double const rho = phases == 1 ? 0.5 : att < 120 ? 0.63 : 0.75;
    Fp /= std::fabs(Fn);
    Fs /= std::fabs(Fn);
    double tr_bw = 0.5 * (Fs - Fp);
    tr_bw /= phases;
    Fs /= phases;
    // Holding the half-width to half of Fs keeps Fc - tr_bw, the lower edge of the transition,
    // from going below zero.
    tr_bw = std::min(tr_bw, 0.5 * Fs);
    double const Fc = Fs - tr_bw;
    nki_require(Fc - tr_bw >= 0);
    bool const estimated = *num_taps == 0;
    nki_kaiser_params(att, Fc, tr_bw, &beta, num_taps);
    // Only an estimated length is rounded, and never down. For 62 taps, 4 phases give 63, one
    // short of a multiple of 4; a modulo of 4 gives 65, one above a multiple; with neither it
    // stays 62.
    if (estimated)
        *num_taps = phases > 1 ? *num_taps / phases * phases + phases - 1
                               : (*num_taps + modulo - 2) / modulo * modulo + 1;
    return Fn < 0 ? nullptr : nki_make_lpf(*num_taps, Fc, beta, rho, phases, nyk_false);
}

// Solves the tridiagonal system for the spline's second derivatives. An infinite start_1d or
// end_1d asks for a natural end, with zero second derivative; otherwise it is the slope there. x
// must be strictly increasing, since its differences are divisors.
void nki_prepare_spline3(const double x[], const double y[], int n, double start_1d, double end_1d,
                         double y_2d[])
{
    if (n < 2) {
        if (n == 1)
            y_2d[0] = 0;
        return;
    }
    std::vector<double> u(static_cast<size_t>(n));
    if (start_1d > DBL_MAX)
        y_2d[0] = u[0] = 0;
    else {
        y_2d[0] = -0.5;
        u[0] = (3 / (x[1] - x[0])) * ((y[1] - y[0]) / (x[1] - x[0]) - start_1d);
    }
    // Forward pass: y_2d temporarily holds the elimination factors and u the reduced right-hand
    // side.
    for (int i = 1; i < n - 1; ++i) {
        double const sig = (x[i] - x[i - 1]) / (x[i + 1] - x[i - 1]);
        double const p = sig * y_2d[i - 1] + 2;
        y_2d[i] = (sig - 1) / p;
        u[size_t(i)] =
            (y[i + 1] - y[i]) / (x[i + 1] - x[i]) - (y[i] - y[i - 1]) / (x[i] - x[i - 1]);
        u[size_t(i)] = (6 * u[size_t(i)] / (x[i + 1] - x[i - 1]) - sig * u[size_t(i) - 1]) / p;
    }
    double qn, un;
    if (end_1d > DBL_MAX)
        qn = un = 0;
    else {
        qn = 0.5;
        un = 3 / (x[n - 1] - x[n - 2]) * (end_1d - (y[n - 1] - y[n - 2]) / (x[n - 1] - x[n - 2]));
    }
    y_2d[n - 1] = (un - qn * u[size_t(n) - 2]) / (qn * y_2d[n - 2] + 1);
    // Each value needs the finished one after it, so this must run downwards from the last point.
    for (int i = n - 2; i >= 0; --i)
        y_2d[i] = y_2d[i] * y_2d[i + 1] + u[size_t(i)];
}

// Bisects for the interval holding x1, so x must be sorted and y_2d must come from
// nki_prepare_spline3 on the same points. Outside the range the first or last cubic is simply
// extended.
double nki_spline3(const double x[], const double y[], const double y_2d[], int n, double x1)
{
    int lo = 0, hi = n - 1;
    while (hi - lo > 1) {
        int const mid = (lo + hi) / 2;
        if (x1 < x[mid])
            hi = mid;
        else
            lo = mid;
    }
    double const d = x[hi] - x[lo];
    nki_require(d != 0);
    // The weights add up to 1. At x[lo], a is 1 and b is 0, so the cubic terms vanish and the
    // result is exactly y[lo].
    double const a = (x[hi] - x1) / d, b = (x1 - x[lo]) / d;
    return a * y[lo] + b * y[hi] +
           ((a * a * a - a) * y_2d[lo] + (b * b * b - b) * y_2d[hi]) * d * d / 6;
}
