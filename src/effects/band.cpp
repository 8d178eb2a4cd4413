/* The band effect: a band-pass resonator around a centre frequency (width
 * fc/2 unless given), of unit peak gain or, with -n, of unit gain for
 * noise-like audio.
 *
 * Delay: none.  Largest output per input: one sample per sample.
 */
#include "effects/biquads.h"

#include <cstring>

namespace
{

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    filter_t type = filter_BPF_SPK;
    if (argc > 1 && std::strcmp(argv[1], "-n") == 0)
        type = filter_BPF_SPK_N, --argc, ++argv;
    return nki_biquad_getopts(effp, argc, argv, 1, 2, 0, 1, 2, "hkqo", type);
}

} // namespace

const nyk_effect_handler_t* nki_band_effect_fn(void)
{
    static const nyk_effect_handler_t handler =
        nki_biquad_handler("band", "[-n] center [width[h|k|q|o]]", getopts);
    return &handler;
}
