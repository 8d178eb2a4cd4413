/* The loudness effect: a gain in dB with the frequency balance corrected
 * along the equal-loudness contours (ISO 226:2003), so that music played
 * quieter than its reference level keeps the balance it had there.  The
 * correction is a linear-phase FIR filter.
 *
 * Delay: none (n/2 taps of delay are removed).  Largest output per input:
 * what the caller asks for; drain gives back the tail, so the output is as
 * long as the input.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "effects/fir_effects.h"

#include <cmath>
#include <cstdlib>
#include <type_traits>

namespace
{

struct priv_t {
    dft_filter_priv_t base;
    double delta, start; /* the gain in dB, the reference in phon */
    int n;               /* taps */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

/* ISO 226:2003 table 1: frequency, exponent of loudness perception,
 * magnitude of the linear transfer function and threshold of hearing. */
struct contour_row {
    double f, af, Lu, Tf;
};
constexpr contour_row contours[] = {
    {20, 0.532, -31.6, 78.5},    {25, 0.506, -27.2, 68.7},   {31.5, 0.480, -23.0, 59.5},
    {40, 0.455, -19.1, 51.1},    {50, 0.432, -15.9, 44.0},   {63, 0.409, -13.0, 37.5},
    {80, 0.387, -10.3, 31.5},    {100, 0.367, -8.1, 26.5},   {125, 0.349, -6.2, 22.1},
    {160, 0.330, -4.5, 17.9},    {200, 0.315, -3.1, 14.4},   {250, 0.301, -2.0, 11.4},
    {315, 0.288, -1.1, 8.6},     {400, 0.276, -0.4, 6.2},    {500, 0.267, 0.0, 4.4},
    {630, 0.259, 0.3, 3.0},      {800, 0.253, 0.5, 2.2},     {1000, 0.250, 0.0, 2.4},
    {1250, 0.246, -2.7, 3.5},    {1600, 0.244, -4.1, 1.7},   {2000, 0.243, -1.0, -1.3},
    {2500, 0.243, 1.7, -4.2},    {3150, 0.243, 2.5, -6.0},   {4000, 0.242, 1.2, -5.4},
    {5000, 0.242, -2.1, -1.5},   {6300, 0.245, -7.1, 6.0},   {8000, 0.254, -11.2, 12.6},
    {10000, 0.271, -10.7, 13.9}, {12500, 0.301, -3.1, 12.3},
};
constexpr int num_contours = int(sizeof contours / sizeof *contours);

/* The sound pressure level in dB of a tone at the row's frequency heard as
 * loud as `phon`. */
double level_of(const contour_row& r, double phon)
{
    const double Af = 4.47e-3 * (std::pow(10.0, 0.025 * phon) - 1.15) +
                      std::pow(0.4 * std::pow(10.0, (r.Tf + r.Lu) / 10 - 9), r.af);
    return 10 / r.af * std::log10(Af) - r.Lu + 94;
}

/* An optional number ending where the first word that is no number is;
 * false after the range message. */
bool optional_number(nyk_effect_t* effp, int& argc, char**& argv, const char* name, double min,
                     double max, double& value)
{
    if (!argc)
        return true;
    char* end;
    std::strtod(*argv, &end);
    if (end == *argv)
        return true;
    if (!nki::read_number(effp, *argv, name, min, max, value))
        return false;
    --argc, ++argv;
    return true;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->base.filter_ptr = &p->base.filter;
    p->delta = -10;
    p->start = 65;
    double n = 1023;
    --argc, ++argv;
    if (!optional_number(effp, argc, argv, "delta", -50, 15, p->delta) ||
        !optional_number(effp, argc, argv, "start", 50, 75, p->start) ||
        !optional_number(effp, argc, argv, "n", 127, 2047, n) || argc)
        return nki_usage(effp);
    p->n = 2 * int(n) + 1;
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->delta == 0)
        return NYK_EFF_NO_EFFECT;
    if (p->base.filter_ptr->num_taps)
        return nki_fir_effect_run(effp);
    try {
        /* The correction in dB over log frequency, flat at a fifth of the
         * gain beyond the table at both ends. */
        constexpr int points = num_contours + 2;
        std::vector<double> x(points), y(points), y_2d(points);
        x[0] = 0, y[0] = 0.2 * p->delta;
        for (int i = 0; i < num_contours; ++i) {
            x[size_t(i + 1)] = std::log(contours[i].f);
            y[size_t(i + 1)] =
                level_of(contours[i], p->start + p->delta) - level_of(contours[i], p->start);
        }
        x[points - 1] = std::log(100000.0), y[points - 1] = 0.2 * p->delta;
        nki_prepare_spline3(x.data(), y.data(), points, HUGE_VAL, HUGE_VAL, y_2d.data());

        const double rate = effp->in_signal.rate;
        int len = 8192;
        if (rate / 2 > len)
            for (len = 16384; len < rate / 2; len <<= 1) {
            }
        std::vector<double> amplitude(size_t(len) / 2 + 1);
        for (int k = 0; k <= len / 2; ++k) {
            const double f = k * rate / len;
            const double db =
                f < 1 ? 0.2 * p->delta
                      : nki_spline3(x.data(), y.data(), y_2d.data(), points, std::log(f));
            amplitude[size_t(k)] = std::pow(10.0, db / 20);
        }
        double* h = nki_fir_from_amplitudes(amplitude.data(), len, p->n);
        nki_apply_kaiser(h, p->n, nki_kaiser_beta(std::fabs(p->delta) * 2 / 3 + 40, 0.1));
        char title[80];
        std::snprintf(title, sizeof title, "NyK effect: loudness %g (%g)", p->delta, p->start);
        return nki_fir_effect_design(effp, h, p->n, p->n / 2, title, p->delta - 5, 0);
    } catch (...) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
}

} // namespace

const nyk_effect_handler_t* nki_loudness_effect_fn(void)
{
    static const nyk_effect_handler_t handler = [] {
        nyk_effect_handler_t h = *nki_dft_filter_effect_fn();
        h.name = "loudness";
        h.usage = "[gain [ref]]";
        h.getopts = getopts;
        h.start = start;
        h.priv_size = sizeof(priv_t);
        return h;
    }();
    return &handler;
}
