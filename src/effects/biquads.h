/* What the biquad family shares: one private state, one argument reader,
 * one coefficient design, one start (normalisation, headroom, plotting) and
 * one direct-form-I flow.  Each member of the family is a file of its own
 * that reads its switches and hands the rest to nki_biquad_getopts.
 *
 * Delay: none (a recursive filter; its group delay is part of its response).
 * Largest output per input: one sample per sample.  Nothing to drain.
 */
#ifndef NKI_EFFECTS_BIQUADS_H
#define NKI_EFFECTS_BIQUADS_H

#include "nyk_i.h"

#include <type_traits>

typedef enum width_t {
    width_bw_Hz,
    width_bw_kHz, /* read only: becomes Hz */
    width_bw_old, /* Hz without the bilinear warp */
    width_bw_oct,
    width_Q,
    width_slope
} width_t;

typedef enum filter_t {
    filter_LPF,
    filter_HPF,
    filter_BPF_CSG, /* constant skirt gain */
    filter_BPF,     /* constant 0 dB peak */
    filter_notch,
    filter_APF,
    filter_peakingEQ,
    filter_lowShelf,
    filter_highShelf,
    filter_LPF_1,
    filter_HPF_1,
    filter_BPF_SPK,
    filter_BPF_SPK_N, /* for noise-like audio: unit power gain */
    filter_AP1,
    filter_AP2,
    filter_deemph,
    filter_riaa
} filter_t;

/* The private state of every member (options and filter state only). */
typedef struct biquad_t {
    double gain, fc, width; /* dB, Hz, in the unit of width_type */
    width_t width_type;
    filter_t filter_type;
    double b0, b1, b2, a0, a1, a2;
    nyk_sample_t i1, i2; /* the last two inputs */
    double o1, o2;       /* the last two outputs, unrounded */
} biquad_t;
static_assert(std::is_trivially_copyable_v<biquad_t>);

/* Reads argv[1 .. argc) (argv[0] is the name): between min and max words,
 * the frequency at word fc_pos, the width (a number and one of
 * allowed_width_types, "hkboqs"; none given means the first) at width_pos,
 * the gain at gain_pos (positions count from 0).  Usage on any fault. */
int nki_biquad_getopts(nyk_effect_t* effp, int argc, char** argv, int min_args, int max_args,
                       int fc_pos, int width_pos, int gain_pos, const char* allowed_width_types,
                       filter_t filter_type);

/* The start of the members that design from frequency, width and gain:
 * coefficients for p->filter_type at the input rate, then nki_biquad_start.
 * NYK_EFF_NO_EFFECT for a shelf or peak of 0 dB. */
int nki_biquad_design_start(nyk_effect_t* effp) noexcept;

/* Normalises the coefficients by a0, clears the state and, with plotting
 * on, prints the response script and fails so that nothing runs. */
int nki_biquad_start(nyk_effect_t* effp) noexcept;

int nki_biquad_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                    size_t* osamp) noexcept;

/* The handler of a family member: its name, usage and option reader, the
 * design start and the shared flow. */
constexpr nyk_effect_handler_t
nki_biquad_handler(const char* name, const char* usage, nyk_effect_handler_getopts getopts,
                   nyk_effect_handler_start start = nki_biquad_design_start)
{
    return {
        .name = name,
        .usage = usage,
        .flags = 0,
        .getopts = getopts,
        .start = start,
        .flow = nki_biquad_flow,
        .drain = nullptr,
        .stop = nullptr,
        .kill = nullptr,
        .priv_size = sizeof(biquad_t),
    };
}

#endif
