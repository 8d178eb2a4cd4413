/* The options echo and echos share: gain-in, gain-out and up to seven
 * pairs of delay (ms) and decay, read the same way and checked with the
 * same messages, each headed by the effect's name. */
#ifndef NKI_EFFECTS_ECHO_PARAMS_H
#define NKI_EFFECTS_ECHO_PARAMS_H

#include "nyk_i.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <type_traits>

namespace nki
{

struct echo_params {
    static constexpr int max_delays = 7;
    int num_delays;
    float in_gain, out_gain;
    float delay[max_delays], decay[max_delays]; /* ms, factor */
    ptrdiff_t samples[max_delays];              /* set by check */
};
static_assert(std::is_trivially_copyable_v<echo_params>);

/* getopts: NYK_SUCCESS or the failure to return.  A word that is no number
 * leaves its value at 0, which check refuses where 0 is out of range. */
inline int parse_echo_params(nyk_effect_t* effp, echo_params& p, int argc, char* argv[])
{
    const char* name = effp->handler.name;
    --argc, ++argv;
    if (argc < 4 || argc % 2)
        return nki_usage(effp);
    std::sscanf(argv[0], "%f", &p.in_gain);
    std::sscanf(argv[1], "%f", &p.out_gain);
    p.num_delays = 0;
    for (int i = 2; i < argc; i += 2) {
        if (p.num_delays >= echo_params::max_delays) {
            nki_message(nki_effect_module(effp), nki_level_fail,
                        "%s: to many delays, use less than %i delays", name,
                        echo_params::max_delays);
            return NYK_EOF;
        }
        std::sscanf(argv[i], "%f", &p.delay[p.num_delays]);
        std::sscanf(argv[i + 1], "%f", &p.decay[p.num_delays]);
        ++p.num_delays;
    }
    return NYK_SUCCESS;
}

/* start: fills samples at the rate; false after the message.  Warns when
 * the gains can saturate the output. */
inline bool check_echo_params(nyk_effect_t* effp, echo_params& p, double rate)
{
    const char* name = effp->handler.name;
    auto fail = [effp, name](const char* what) {
        nki_message(nki_effect_module(effp), nki_level_fail, "%s: %s", name, what);
        return false;
    };
    /* Written so that a gain or decay that is not a number fails too. */
    if (!(p.in_gain >= 0))
        return fail("gain-in must be positive!");
    if (p.in_gain > 1)
        return fail("gain-in must be less than 1.0!");
    if (!(p.out_gain >= 0))
        return fail("gain-out must be positive!");
    double decays = 0;
    for (int i = 0; i < p.num_delays; ++i) {
        const double samples = std::trunc(rate * p.delay[i] / 1000);
        if (!(samples > 0))
            return fail("delay must be positive!");
        if (samples > 2560000) {
            nki_message(nki_effect_module(effp), nki_level_fail,
                        "%s: delay must be less than %g seconds!", name, 2560000 / rate);
            return false;
        }
        if (!(p.decay[i] >= 0))
            return fail("decay must be positive!");
        if (p.decay[i] > 1)
            return fail("decay must be less than 1.0!");
        p.samples[i] = (ptrdiff_t)samples;
        decays += p.decay[i];
    }
    if ((1 + decays) * p.in_gain > 1 / p.out_gain)
        nki_message(nki_effect_module(effp), nki_level_warn,
                    "%s: warning >>> gain-out can cause saturation of output <<<", name);
    return true;
}

} // namespace nki

#endif
