/* The dft_filter base effect that sinc, fir, firfit, hilbert and loudness
 * build on, and its private state.
 *
 * A derived effect's priv begins with dft_filter_priv_t.  Its option parser
 * sets filter_ptr to the priv's own `filter` (every per-channel copy of the
 * priv then shares flow 0's filter); its start builds the taps once (when
 * filter_ptr->num_taps is still 0), hands them to nki_set_dft_filter with
 * the number of taps after the impulse peak, and calls the base start.
 *
 * Delay: none seen from outside; the post_peak taps of delay are removed by
 * feeding that many zeros first, and drain gives back exactly as many
 * samples as went in.  Largest output per input: a flow delivers at most
 * what the caller asks for; outputs appear in blocks of
 * dft_length - num_taps + 1.
 */
#ifndef NKI_EFFECTS_DFT_FILTER_H
#define NKI_EFFECTS_DFT_FILTER_H

#include "dsp/dft_filter.h"
#include "nyk/nyk.h"

#include <cstdint>
#include <type_traits>

typedef struct dft_filter_priv_t {
    uint64_t samples_in, samples_out;
    fifo_t input_fifo, output_fifo; /* of doubles */
    dft_filter_t filter;
    dft_filter_t* filter_ptr; /* the filter in use; set by the option parser */
} dft_filter_priv_t;
static_assert(std::is_trivially_copyable_v<dft_filter_priv_t>);

/* The base effect: no name or usage, only for copying by derived effects
 * (their handler takes this one and sets name, usage, getopts, start and
 * priv_size). */
const nyk_effect_handler_t* nki_dft_filter_effect_fn(void);

#endif
