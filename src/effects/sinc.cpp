/* The sinc effect: Kaiser-windowed sinc filters, a high-pass ("1000"), a
 * low-pass ("-3000"), a band-pass ("300-3000") or a band-reject
 * ("3000-300"), of linear, minimum or any phase in between.
 *
 * Delay: none (the filter's delay is removed; see dsp/dft_filter.h).
 * Largest output per input: what the caller asks for; drain gives back the
 * tail, so the output is as long as the input.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "effects/fir_effects.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace
{

/* Edge 0 is the high-pass edge, edge 1 the low-pass one; a value of 0
 * (att, tbw, taps) means not given.  num_taps1 and tbw1 are what the
 * switches set: after the frequency, the low-pass edge's alone. */
struct priv_t {
    dft_filter_priv_t base;
    double att, beta, phase, Fc0, Fc1, tbw0, tbw1;
    int num_taps0, num_taps1;
    nyk_bool round;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int read_transition(nyk_effect_t* effp, void* target, const char* text) noexcept
{
    char* end;
    const double tbw = nki_parse_frequency(text, &end);
    if (tbw < 1 || *end)
        return nki_usage(effp);
    static_cast<priv_t*>(target)->tbw1 = tbw;
    return NYK_SUCCESS;
}

constexpr nki::option_row options[] = {
    nki::flag<&priv_t::round>('r', nyk_true),
    nki::number<&priv_t::att>('a', "p->att", 40, 180),
    nki::number<&priv_t::beta>('b', "p->beta", 0, 256),
    nki::number<&priv_t::phase>('p', "p->phase", 0, 100),
    nki::flag<&priv_t::phase>('M', 0),
    nki::flag<&priv_t::phase>('I', 25),
    nki::flag<&priv_t::phase>('L', 50),
    nki::custom('t', read_transition),
    nki::whole<&priv_t::num_taps1>('n', "p->num_taps[1]", 11, 32767),
};

/* "1000", "300-3000" or "-3000"; false for anything else. */
bool read_edges(const char* text, priv_t* p)
{
    char* end = const_cast<char*>(text);
    if (*text != '-') {
        p->Fc0 = nki_parse_frequency(text, &end);
        if (p->Fc0 < 0)
            return false;
    }
    if (*end == '-') {
        p->Fc1 = nki_parse_frequency(end + 1, &end);
        if (p->Fc1 < 0)
            return false;
    }
    return *end == '\0';
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->base.filter_ptr = &p->base.filter;
    p->phase = 50;
    p->beta = -1;
    auto conflicting = [p] { return (p->att && p->beta >= 0) || (p->tbw1 && p->num_taps1); };

    /* A frequency such as "-3000" ends the switches. */
    int word = 0;
    if (int r = nki::parse_options(effp, *p, options, argc, argv,
                                   {.numbers_are_words = true, .rest = &word});
        r != NYK_SUCCESS)
        return r;
    if (conflicting() || word >= argc)
        return nki_usage(effp);
    p->tbw0 = p->tbw1, p->num_taps0 = p->num_taps1;
    if (!read_edges(argv[word], p))
        return nki_usage(effp);
    /* The frequency word stands as the name for the switches after it. */
    if (int r = nki::parse_options(effp, *p, options, argc - word, argv + word); r != NYK_SUCCESS)
        return r;
    if (conflicting())
        return nki_usage(effp);
    if (!p->Fc1)
        p->tbw0 = p->tbw1, p->num_taps0 = p->num_taps1;
    return NYK_SUCCESS;
}

/* The low-pass at Fc (a fraction of Nyquist) for one edge; null when the
 * edge is absent or outside the band. */
double* design_edge(nyk_effect_t* effp, const priv_t* p, double Fc, double tbw, int taps, double Fn,
                    int* n, double* beta)
{
    if (!(Fc > 0 && Fc < 1))
        return nullptr;
    const double att = p->att ? p->att : 120;
    *beta = p->beta;
    *n = taps;
    nki_kaiser_params(att, Fc, (tbw ? tbw / Fn : 0.05) / 2, beta, n);
    if (!taps) {
        *n = std::clamp(*n, 11, 32767);
        if (p->round) {
            const int from = *n;
            *n = 2 * int(std::floor(std::floor((*n / 2) * Fc + 0.5) / Fc + 0.5)) + 1;
            nki_report("num taps = %i (from %i)", *n, from);
        }
    }
    *n |= 1;
    return nki_make_lpf(*n, Fc, *beta, 0, 1, nyk_false);
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->base.filter_ptr->num_taps)
        return nki_fir_effect_run(effp);
    const double Fn = effp->in_signal.rate / 2;
    if (p->Fc0 >= Fn || p->Fc1 >= Fn) {
        nki_fail("filter frequency must be less than sample-rate / 2");
        return NYK_EOF;
    }
    int n[2] = {0, 0};
    double beta[2] = {0, 0};
    double* h[2] = {design_edge(effp, p, p->Fc0 / Fn, p->tbw0, p->num_taps0, Fn, &n[0], &beta[0]),
                    design_edge(effp, p, p->Fc1 / Fn, p->tbw1, p->num_taps1, Fn, &n[1], &beta[1])};
    if (!h[0] && !h[1])
        return NYK_EFF_NO_EFFECT;
    /* The high-pass edge is what its low-pass leaves out. */
    if (h[0]) {
        for (int i = 0; i < n[0]; ++i)
            h[0][i] = -h[0][i];
        h[0][n[0] / 2] += 1;
    }
    int len = h[0] ? n[0] : n[1];
    double* taps = h[0] ? h[0] : h[1];
    if (h[0] && h[1]) {
        /* High-pass plus low-pass: a band-reject when the edges leave a gap
         * between them, else the pass band counted twice over a floor of
         * one; taking the one away leaves the band-pass with its sign. */
        const int longer = n[0] >= n[1] ? 0 : 1;
        len = n[longer];
        taps = h[longer];
        const double* shorter = h[1 - longer];
        const int offset = (len - n[1 - longer]) / 2;
        for (int i = 0; i < n[1 - longer]; ++i)
            taps[offset + i] += shorter[i];
        if (p->Fc0 < p->Fc1)
            taps[len / 2] -= 1;
        nki_free(h[1 - longer]);
    }
    int post_peak = len / 2;
    if (p->phase != 50)
        nki_fir_to_phase(&taps, &len, &post_peak, p->phase);
    char title[80];
    std::snprintf(title, sizeof title, "NyK effect: sinc filter freq=%g-%g", p->Fc0,
                  p->Fc1 ? p->Fc1 : Fn);
    const double plot_beta = std::max(beta[0], beta[1]);
    return nki_fir_effect_design(effp, taps, len, post_peak, title, -10 * plot_beta - 25, 5);
}

} // namespace

const nyk_effect_handler_t* nki_sinc_effect_fn(void)
{
    static const nyk_effect_handler_t handler = [] {
        nyk_effect_handler_t h = *nki_dft_filter_effect_fn();
        h.name = "sinc";
        h.usage = "[-a att|-b beta] [-p phase|-M|-I|-L] [-t tbw|-n taps] [freqHP][-freqLP [-t "
                  "tbw|-n taps]]";
        h.getopts = getopts;
        h.start = start;
        h.priv_size = sizeof(priv_t);
        return h;
    }();
    return &handler;
}
