/* The FFT-convolution base effect: start, flow, drain and stop shared by the
 * effects whose work is one FIR filter (sinc, fir, firfit, hilbert,
 * loudness).  They copy this handler and add name, usage, option parser,
 * their own start (which builds the filter once) and priv size.
 *
 * Delay: none (the filter's post-peak delay is removed).  Largest output per
 * input: what the caller asks for; drain gives back exactly the samples
 * still owed, so the output is as long as the input.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/dft_filter.h"

#include "dsp/dsp.h"
#include "dsp/require.h"
#include "nyk_i.h"

#include <algorithm>

namespace
{

dft_filter_priv_t* priv_of(const nyk_effect_t* effp)
{
    return static_cast<dft_filter_priv_t*>(effp->priv);
}

int start(nyk_effect_t* effp) noexcept
{
    dft_filter_priv_t* p = priv_of(effp);
    nki_require(p->filter_ptr && p->filter_ptr->num_taps > 0);
    fifo_create(&p->input_fifo, sizeof(double));
    fifo_create(&p->output_fifo, sizeof(double));
    size_t const delay = size_t(std::max(p->filter_ptr->post_peak, 0));
    auto* zeros = static_cast<double*>(fifo_reserve(&p->input_fifo, delay));
    std::fill(zeros, zeros + delay, 0.0);
    p->samples_in = p->samples_out = 0;
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    dft_filter_priv_t* p = priv_of(effp);
    size_t const odone = std::min(*osamp, fifo_occupancy(&p->output_fifo));
    nki_save_samples(obuf, static_cast<const double*>(fifo_read(&p->output_fifo, odone, nullptr)),
                     odone, &effp->clips);
    p->samples_out += odone;
    if (*isamp && odone < *osamp) {
        auto* t = static_cast<double*>(fifo_reserve(&p->input_fifo, *isamp));
        nki_load_samples(t, ibuf, *isamp);
        p->samples_in += *isamp;
        nki_dft_filter_step(p->filter_ptr, &p->input_fifo, &p->output_fifo);
    } else
        *isamp = 0;
    *osamp = odone;
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    dft_filter_priv_t* p = priv_of(effp);
    uint64_t const remaining = p->samples_in > p->samples_out ? p->samples_in - p->samples_out : 0;
    if (remaining > 0) {
        constexpr size_t pad = 1024;
        while (fifo_occupancy(&p->output_fifo) < remaining) {
            auto* zeros = static_cast<double*>(fifo_reserve(&p->input_fifo, pad));
            std::fill(zeros, zeros + pad, 0.0);
            p->samples_in += pad;
            nki_dft_filter_step(p->filter_ptr, &p->input_fifo, &p->output_fifo);
        }
        fifo_trim_to(&p->output_fifo, size_t(remaining));
        p->samples_in = 0;
    }
    size_t isamp = 0;
    return flow(effp, nullptr, obuf, &isamp, osamp);
}

int stop(nyk_effect_t* effp) noexcept
{
    dft_filter_priv_t* p = priv_of(effp);
    fifo_delete(&p->input_fifo);
    fifo_delete(&p->output_fifo);
    if (p->filter_ptr)
        nki_clear_dft_filter(p->filter_ptr);
    return NYK_SUCCESS;
}

} // namespace

const nyk_effect_handler_t* nki_dft_filter_effect_fn(void)
{
    static const nyk_effect_handler_t handler = {
        .name = nullptr,
        .usage = nullptr,
        .flags = NYK_EFF_OWN_GAIN,
        .getopts = nullptr,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = nullptr,
        .priv_size = 0,
    };
    return &handler;
}
