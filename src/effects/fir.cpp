/* The fir effect: a FIR filter of the coefficients given as arguments or
 * read from a file (standard input when none is named), run with its delay
 * removed as if its centre tap were its peak.
 *
 * Delay: none (n/2 taps of delay are removed).  Largest output per input:
 * what the caller asks for; drain gives back the tail, so the output is as
 * long as the input.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/fir_effects.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace
{

/* Either a file name (null: standard input) or the coefficients given as
 * arguments, allocated by getopts and freed by kill. */
struct priv_t {
    dft_filter_priv_t base;
    const char* filename;
    int num_given;
    double* given;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

bool plain_number(const char* text, double* value)
{
    char* end;
    *value = std::strtod(text, &end);
    return end != text && !*end && std::isfinite(*value);
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->base.filter_ptr = &p->base.filter;
    if (argc == 2)
        p->filename = argv[1];
    else if (argc > 2) {
        p->given = static_cast<double*>(nki_malloc(size_t(argc - 1) * sizeof(double)));
        for (int i = 1; i < argc; ++i)
            if (!plain_number(argv[i], &p->given[p->num_given++]))
                return nki_usage(effp);
    }
    return NYK_SUCCESS;
}

int kill(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    nki_free(p->given);
    p->given = nullptr;
    return NYK_SUCCESS;
}

bool read_coefficients(nyk_effect_t* effp, const priv_t* p, std::vector<double>& h)
{
    if (p->given) {
        h.assign(p->given, p->given + p->num_given);
        return true;
    }
    FILE* file = nki_open_input_file(effp, p->filename, nyk_true);
    if (!file)
        return false;
    const bool ok = nki_read_number_file(file, h);
    if (file != stdin)
        std::fclose(file);
    if (!ok)
        nki_fail("error reading coefficient file");
    return ok;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->base.filter_ptr->num_taps)
        return nki_fir_effect_run(effp);
    try {
        std::vector<double> coefs;
        if (!read_coefficients(effp, p, coefs))
            return NYK_EOF;
        const int n = int(coefs.size());
        nki_report("%i coefficients", n);
        if (!n)
            return NYK_EFF_NO_EFFECT;
        auto* h = static_cast<double*>(nki_malloc(coefs.size() * sizeof(double)));
        std::memcpy(h, coefs.data(), coefs.size() * sizeof(double));
        char title[64];
        std::snprintf(title, sizeof title, "NyK effect: fir (%d coefficients)", n);
        return nki_fir_effect_design(effp, h, n, n / 2, title, -30, 30);
    } catch (...) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
}

} // namespace

const nyk_effect_handler_t* nki_fir_effect_fn(void)
{
    static const nyk_effect_handler_t handler = [] {
        nyk_effect_handler_t h = *nki_dft_filter_effect_fn();
        h.name = "fir";
        h.usage = "[coef-file|coefs]";
        h.getopts = getopts;
        h.start = start;
        h.kill = kill;
        h.priv_size = sizeof(priv_t);
        return h;
    }();
    return &handler;
}
