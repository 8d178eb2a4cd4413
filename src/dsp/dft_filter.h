/* FFT (overlap-save) convolution with a FIR filter: the kernel under the
 * dft_filter base effect (effects/dft_filter.h).
 */
#ifndef NKI_DSP_DFT_FILTER_H
#define NKI_DSP_DFT_FILTER_H

#include "dsp/fifo.h"

#include <cstdint>

typedef struct dft_filter_t {
    int dft_length; /* power of two */
    int num_taps;
    int post_peak; /* taps after the peak: the delay removed */
    double* coefs; /* dft_length values: packed spectrum scaled by 2/dft_length */
} dft_filter_t;

/* Prepares f for the n taps h (taking h over: it is freed); post_peak is
 * the number of taps after the impulse peak.  The length comes from
 * nki_set_dft_length(n). */
void nki_set_dft_filter(dft_filter_t* f, double* h, int n, int post_peak);

/* Frees f's coefficients and zeroes it. */
void nki_clear_dft_filter(dft_filter_t* f);

/* Convolves every whole block the input FIFO holds: consumes
 * dft_length - num_taps + 1 input samples per block (keeping the overlap)
 * and appends as many filtered samples to the output FIFO. */
void nki_dft_filter_step(const dft_filter_t* f, fifo_t* input, fifo_t* output);

#endif
