/* Overlap-save convolution.  The taps sit rotated so that the last one is
 * at index 0: each block's valid outputs then come first, and the output
 * FIFO gives back the invalid tail of every block at once. */
#include "dsp/dft_filter.h"

#include "dsp/dsp.h"
#include "dsp/fft.h"
#include "dsp/require.h"

#include <cstring>

void nki_set_dft_filter(dft_filter_t* f, double* h, int n, int post_peak)
{
    f->num_taps = n;
    f->post_peak = post_peak;
    f->dft_length = nki_set_dft_length(n);
    int const len = f->dft_length;
    nki_free(f->coefs);
    f->coefs = static_cast<double*>(nki_calloc(size_t(len), sizeof(double)));
    for (int i = 0; i < n; ++i)
        f->coefs[(i + len - n + 1) & (len - 1)] = h[i] * 2 / len;
    nki_safe_rdft(len, 1, f->coefs);
    nki_free(h);
}

void nki_clear_dft_filter(dft_filter_t* f)
{
    nki_free(f->coefs);
    *f = dft_filter_t{};
}

void nki_dft_filter_step(const dft_filter_t* f, fifo_t* input, fifo_t* output)
{
    nki_require(f->dft_length > 0 && f->num_taps > 0 && f->num_taps <= f->dft_length);
    size_t const len = size_t(f->dft_length), overlap = size_t(f->num_taps) - 1;
    while (fifo_occupancy(input) >= len) {
        auto* block = static_cast<double*>(fifo_reserve(output, len));
        fifo_trim_by(output, overlap);
        std::memcpy(block, fifo_read_ptr(input), len * sizeof(double));
        fifo_read(input, len - overlap, nullptr);
        nki_safe_rdft(int(len), 1, block);
        nki_fft_multiply(int(len), block, f->coefs, block);
        nki_safe_rdft(int(len), -1, block);
    }
}
