/* Helpers of the FIR effects built on dft_filter. */
#include "effects/fir_effects.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

bool nki_read_number_file(FILE* file, std::vector<double>& numbers)
{
    char* line = nullptr;
    size_t size = 0;
    bool ok = true;
    while (ok && getline(&line, &size, file) >= 0) {
        const char* at = line + std::strspn(line, " \t\r\n\f\v");
        if (*at == '#')
            continue;
        while (*at) {
            char* end;
            const double d = std::strtod(at, &end);
            /* strtod also reads "nan" and "inf": as a tap or a knot they
             * make every output sample a full-scale clip. */
            if (end == at || (*end && !std::strchr(" \t\r\n\f\v", *end)) || !std::isfinite(d)) {
                ok = false;
                break;
            }
            numbers.push_back(d);
            at = end + std::strspn(end, " \t\r\n\f\v");
        }
    }
    std::free(line);
    return ok && !std::ferror(file);
}

double* nki_fir_from_amplitudes(const double amplitude[], int len, int n)
{
    std::vector<double> work(size_t(len), 0.0);
    for (int k = 0; k < len / 2; ++k)
        work[size_t(2 * k)] = amplitude[k];
    work[1] = amplitude[len / 2]; /* the Nyquist bin's packed place */
    nki_safe_rdft(len, -1, work.data());
    auto* h = static_cast<double*>(nki_malloc(size_t(n) * sizeof(double)));
    for (int j = 0; j < n; ++j)
        h[j] = work[size_t((len - n / 2 + j) % len)] * 2 / len;
    return h;
}

int nki_fir_effect_design(nyk_effect_t* effp, double* h, int n, int post_peak, const char* title,
                          double y1, double y2)
{
    /* Taps whose magnitudes sum to 1e100 (2000 dB) or more may overflow
     * the convolution into nan, and every output sample would be a
     * full-scale clip; any gain short of that is the user's to ask for. */
    double total = 0;
    for (int i = 0; i < n; ++i)
        total += std::fabs(h[i]);
    if (!(total < 1e100)) {
        nki_message(nki_effect_module(effp), nki_level_fail, "filter gain exceeds 2000 dB");
        nki_free(h);
        return NYK_EOF;
    }
    const nyk_plot_t plot = effp->global_info->plot;
    if (plot != nyk_plot_off) {
        nki_plot_fir(h, n, effp->in_signal.rate, plot, title, y1, y2);
        std::fflush(stdout);
        nki_free(h);
        return NYK_EOF;
    }
    auto* p = static_cast<dft_filter_priv_t*>(effp->priv);
    nki_set_dft_filter(p->filter_ptr, h, n, post_peak);
    return nki_fir_effect_run(effp);
}

int nki_fir_effect_run(nyk_effect_t* effp) { return nki_dft_filter_effect_fn()->start(effp); }
