/* The firfit effect: a linear-phase FIR filter of 2047 taps whose response
 * follows a natural cubic spline (over log frequency) through the knots of
 * a file: pairs of a frequency in Hz and a gain in dB.
 *
 * Delay: none (1023 taps of delay are removed).  Largest output per input:
 * what the caller asks for; drain gives back the tail, so the output is as
 * long as the input.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/fir_effects.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

namespace
{

constexpr int num_taps = 2047;

struct priv_t {
    dft_filter_priv_t base;
    const char* filename; /* null: standard input */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->base.filter_ptr = &p->base.filter;
    if (argc > 2)
        return nki_usage(effp);
    p->filename = argc == 2 ? argv[1] : nullptr;
    return NYK_SUCCESS;
}

/* The knots as frequencies and gains; false after the message. */
bool read_knots(nyk_effect_t* effp, const priv_t* p, std::vector<double>& f,
                std::vector<double>& gain)
{
    FILE* file = nki_open_input_file(effp, p->filename, nyk_true);
    if (!file)
        return false;
    std::vector<double> numbers;
    const bool ok = nki_read_number_file(file, numbers) && numbers.size() % 2 == 0;
    if (file != stdin)
        std::fclose(file);
    if (!ok) {
        nki_fail("error reading knot file `%s', line number %u", p->filename ? p->filename : "-",
                 unsigned(numbers.size() / 2 + 1));
        return false;
    }
    for (size_t i = 0; i < numbers.size(); i += 2) {
        if (!f.empty() && !(numbers[i] > f.back())) {
            nki_fail("knot frequencies must be strictly increasing");
            return false;
        }
        /* The spline runs over log frequency from 1 Hz up: two knots there
         * would be two gains at one place, and a filter of nan. */
        if (!f.empty() && numbers[i] <= 1) {
            nki_fail("only one knot may lie at or below 1 Hz");
            return false;
        }
        f.push_back(numbers[i]);
        gain.push_back(numbers[i + 1]);
    }
    nki_report("%i knots", int(f.size()));
    return true;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->base.filter_ptr->num_taps)
        return nki_fir_effect_run(effp);
    try {
        std::vector<double> f, gain;
        if (!read_knots(effp, p, f, gain))
            return NYK_EOF;
        if (f.empty()) {
            nki_fail("error reading knot file `%s', line number %u",
                     p->filename ? p->filename : "-", 1u);
            return NYK_EOF;
        }
        const int knots = int(f.size());
        std::vector<double> log_f(f.size()), y_2d(f.size());
        for (size_t i = 0; i < f.size(); ++i)
            log_f[i] = std::log(std::max(f[i], 1.0));
        if (knots > 1)
            nki_prepare_spline3(log_f.data(), gain.data(), knots, HUGE_VAL, HUGE_VAL, y_2d.data());

        const double Fn = effp->in_signal.rate / 2;
        int len = 8192;
        while (len < Fn)
            len <<= 1;
        std::vector<double> amplitude(size_t(len) / 2 + 1);
        for (int k = 0; k <= len / 2; ++k) {
            const double fk = 2 * k * Fn / len;
            double g;
            if (fk <= std::max(f.front(), 1.0))
                g = gain.front();
            else if (fk >= f.back())
                g = gain.back();
            else
                g = nki_spline3(log_f.data(), gain.data(), y_2d.data(), knots, std::log(fk));
            amplitude[size_t(k)] = std::pow(10.0, g / 20);
        }
        double* h = nki_fir_from_amplitudes(amplitude.data(), len, num_taps);
        nki_apply_blackman_nutall(h, num_taps);
        return nki_fir_effect_design(effp, h, num_taps, num_taps / 2, "NyK effect: firfit", -30,
                                     30);
    } catch (...) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
}

} // namespace

const nyk_effect_handler_t* nki_firfit_effect_fn(void)
{
    static const nyk_effect_handler_t handler = [] {
        nyk_effect_handler_t h = *nki_dft_filter_effect_fn();
        h.name = "firfit";
        h.usage = "[knots-file]";
        h.flags |= NYK_EFF_EXPERIMENTAL;
        h.getopts = getopts;
        h.start = start;
        h.priv_size = sizeof(priv_t);
        return h;
    }();
    return &handler;
}
