/* The DSP helpers effects share: FFT lengths for fast convolution, power
 * spectra, windows, Kaiser-window low-pass design, re-phasing a FIR,
 * sample/double conversion with clip counting, cubic splines and printing a
 * FIR for a plotting program.  Everything computes in double precision on
 * raw 32-bit sample values (no scaling to +-1).  Arrays these functions
 * return come from nki_malloc and are released with nki_free by the caller.
 *
 * Preconditions named below are the caller's to keep: a violation stops the
 * program with the condition named (see dsp/require.h).
 *
 * The FFT and its conventions are in dsp/fft.h (included here), the FIFO in
 * dsp/fifo.h and FFT convolution with its base effect in dsp/dft_filter.h.
 */
#ifndef NKI_DSP_DSP_H
#define NKI_DSP_DSP_H

#include "dsp/fft.h"
#include "nyk/nyk.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

/* FFT length for convolving with a filter of num_taps: 2^min(lo, hi) with
 * d = log2(num_taps), lo = max(floor(d + 2.77), log2_dft_min_size),
 * hi = max(floor(d + 1.77), 17): about four times the filter, at least 2^10
 * by default, and only about twice the filter beyond 2^17 points. */
int nki_set_dft_length(int num_taps);

/* out[k] = |X[k]|^2 for k = 0 .. n/2 of the forward real transform of in
 * (unscaled); n a power of two >= 2. */
void nki_power_spectrum(int n, const double in[], double out[]);
void nki_power_spectrum_f(int n, const float in[], float out[]);

/* Multiply h[0 .. num_points-1] in place by the window (symmetric, with
 * m = num_points - 1 and both ends at i = 0 and i = m). */
void nki_apply_hann(double h[], int num_points);
void nki_apply_hann_f(float h[], int num_points);
void nki_apply_hamming(double h[], int num_points);
void nki_apply_bartlett(double h[], int num_points);
void nki_apply_blackman(double h[], int num_points, double alpha);
void nki_apply_blackman_nutall(double h[], int num_points);
void nki_apply_kaiser(double h[], int num_points, double beta);
/* Dolph-Chebyshev with side lobes att dB down; N >= 2 (shorter is unchanged). */
void nki_apply_dolph(double h[], int N, double att);

/* Modified Bessel function of the first kind, order 0. */
double nki_bessel_I_0(double x);

/* Kaiser beta for a stop band att dB down and a transition width tr_bw as a
 * fraction of the Nyquist frequency relative to the cut-off, as
 * nki_kaiser_params passes it. */
double nki_kaiser_beta(double att, double tr_bw);
/* Fills *beta when negative on entry and *num_taps when 0 on entry. */
void nki_kaiser_params(double att, double Fc, double tr_bw, double* beta, int* num_taps);

/* Windowed-sinc low-pass of num_taps (odd for a symmetric centre tap),
 * cut-off Fc as a fraction of Nyquist (0 <= Fc <= 1), Kaiser beta, rho the
 * window's end offset (0.5 for a single phase), gain scale; with dc_norm the
 * taps are renormalised so the DC gain is exactly scale.  New array. */
double* nki_make_lpf(int num_taps, double Fc, double beta, double rho, double scale,
                     nyk_bool dc_norm);

/* Low-pass from band edges: Fp end of the pass band, Fs start of the stop
 * band, Fn the Nyquist frequency in the same unit (negative: only compute
 * *num_taps, return null), att dB of stop band, *num_taps 0 to estimate,
 * k > 0 polyphase phases (DC gain k), k < 0 makes the length 1 mod -k,
 * beta < 0 estimates.  Requires Fc - tr_bw >= 0 after normalisation. */
double* nki_design_lpf(double Fp, double Fs, double Fn, double att, int* num_taps, int k,
                       double beta);

/* Replaces the linear-phase filter *h of *len taps by one of phase response
 * `phase` percent: 0 minimum (causal from its peak), 50 linear (the input
 * back, almost), 100 maximum (time reverse of 0); between blends.  May
 * change *len (and reallocate *h); *post_len receives the taps after the
 * peak, i.e. the delay a caller removes. */
void nki_fir_to_phase(double** h, int* len, int* post_len, double phase);

/* Prints h for a plotting program on the caller's stream, standard output
 * by default (nothing for off). */
void nki_plot_fir(double h[], int num_points, nyk_rate_t rate, nyk_plot_t type, const char* title,
                  double y1, double y2, FILE* out = stdout);

/* Nearest integer, ties to even; a value whose nearest integer does not fit
 * 32 bits (or NaN) saturates (> 0: max, else min) and adds one to *clips. */
void nki_save_samples(nyk_sample_t dest[], const double src[], size_t n, uint64_t* clips);
/* Truncation toward zero, saturating with a clip counted; NaN saturates
 * low, as in nki_save_samples (converting it would be undefined). */
inline nyk_sample_t nki_truncate_clip_count(double v, uint64_t& clips)
{
    if (v > NYK_SAMPLE_MAX) {
        ++clips;
        return NYK_SAMPLE_MAX;
    }
    if (!(v >= NYK_SAMPLE_MIN)) {
        ++clips;
        return NYK_SAMPLE_MIN;
    }
    return (nyk_sample_t)v;
}
void nki_load_samples(double dest[], const nyk_sample_t src[], size_t n);

/* Second derivatives y_2d[0 .. n-1] of the cubic spline through (x[i], y[i])
 * (x increasing); an end slope above DBL_MAX (HUGE_VAL) makes that end
 * natural, otherwise the spline has that first derivative there. */
void nki_prepare_spline3(const double x[], const double y[], int n, double start_1d, double end_1d,
                         double y_2d[]);
/* The spline at x1; outside the table the end interval extrapolates.
 * Requires distinct abscissae around x1. */
double nki_spline3(const double x[], const double y[], const double y_2d[], int n, double x1);

#endif
