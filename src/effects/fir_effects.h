/* What the FIR effects built on dft_filter share (sinc, fir, firfit,
 * hilbert, loudness): reading numbers from a text file, taps from an
 * amplitude response, and the end of their start (plot or run).
 */
#ifndef NKI_EFFECTS_FIR_EFFECTS_H
#define NKI_EFFECTS_FIR_EFFECTS_H

#include "dsp/dsp.h"
#include "effects/dft_filter.h"
#include "nyk_i.h"

#include <cstdio>
#include <vector>

/* Appends the numbers of a text file, separated by white space, to
 * numbers; lines whose first word starts with "#" are comments.  False at
 * the first word that is no finite number or on a read error (numbers then
 * holds what came before it). */
bool nki_read_number_file(FILE* file, std::vector<double>& numbers);

/* The n taps (n odd) of the zero-phase filter whose amplitude at
 * k * rate / len is amplitude[k] (k = 0 .. len/2; len a power of two),
 * centred on tap n/2.  New array (nki_free). */
double* nki_fir_from_amplitudes(const double amplitude[], int len, int n);

/* The end of a FIR effect's start, with the priv's filter still empty:
 * fails when h's gain may exceed 2000 dB (or h holds nan); with plotting
 * on, prints h under title with the level range y1 .. y2 and fails;
 * otherwise hands h (n taps, post_peak after the peak) to the filter.  h
 * is taken over either way. */
int nki_fir_effect_design(nyk_effect_t* effp, double* h, int n, int post_peak, const char* title,
                          double y1, double y2);

/* The base effect's start, for every flow once the filter is there. */
int nki_fir_effect_run(nyk_effect_t* effp);

#endif
