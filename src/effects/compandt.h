/* The compander's static transfer function, shared by compand and mcompand:
 * output level as a function of input level, piecewise linear in dB with
 * rounded knees, and the rule by which companded samples become samples.
 *
 * nki_compandt_parse allocates the segments; nki_compandt_kill frees them
 * (safe on a zeroed or already killed record).  The record is plain so that
 * it can live in an effect's priv.
 */
#ifndef NKI_COMPANDT_H
#define NKI_COMPANDT_H

#include "nyk/nyk.h"

#include <cmath>
#include <cstddef>
#include <cstdint>

/* x and y in natural-log units (dB * ln 10 / 20); y is the gain, output
 * level minus input level.  From x on, the gain is y + u (a u + b) with
 * u = v - x for a level v. */
struct nyk_compandt_segment_t {
    double x, y, a, b;
};

struct nyk_compandt_t {
    nyk_compandt_segment_t* segments;
    /* The segment whose x is 0 ends the list: levels never exceed it. */
    size_t last;
    double in_min_lin;
    double out_min_lin;
    double outgain_dB;
    double curve_dB;
};

/* The compander's arguments, as compand's usage and mcompand's message
 * show them. */
extern const char nki_compand_usage[];

/* points: "[soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2}"; gain: the
 * post-processing gain in dB, or null.  False after a message from
 * "compandt"; the record then holds nothing to free beyond what kill frees. */
bool nki_compandt_parse(nyk_compandt_t* t, const char* points, const char* gain);

/* The curve at debug level; with a plot mode that draws, the script on
 * standard output and false (the effect is not to run). */
bool nki_compandt_show(const nyk_compandt_t* t, nyk_plot_t plot);

void nki_compandt_kill(nyk_compandt_t* t);

/* The linear gain for a linear level (0 ... 1; levels above 1 are treated
 * as 1, where the list ends). */
inline double nki_compandt(const nyk_compandt_t* t, double level)
{
    if (level <= t->in_min_lin)
        return t->out_min_lin;
    const double v = std::log(level);
    size_t i = 1;
    while (i < t->last && v > t->segments[i + 1].x)
        ++i;
    const nyk_compandt_segment_t& s = t->segments[i];
    const double u = v - s.x;
    return std::exp(s.y + u * (s.a * u + s.b));
}

/* A number with nothing but blanks after it, as the compander's words are
 * read ("%lf %c"); "nan" is none. */
bool nki_compand_number(const char* text, double& value);

/* A time constant as a one-pole smoothing coefficient per sample. */
inline double nki_compand_coefficient(double seconds, double rate)
{
    return seconds > 1 / rate ? 1 - std::exp(-1 / (rate * seconds)) : 1;
}

/* Attack/decay pairs serve one channel each, or one links all channels;
 * false after a message naming the effect. */
bool nki_compand_pairs_fit(const nyk_effect_t* effp, unsigned npairs, unsigned channels);

/* The initial volume is a level relative to full scale; false after a
 * message naming the effect. */
bool nki_compand_initial_volume_fits(const nyk_effect_t* effp, double dB);

/* A companded value as a sample: beyond full scale clipped and counted,
 * otherwise truncated towards zero; not-a-number is silence. */
inline nyk_sample_t nki_compand_sample(double d, uint64_t& clips)
{
    if (d != d)
        return 0;
    if (d > 2147483647.0) {
        ++clips;
        return NYK_SAMPLE_MAX;
    }
    if (d < -2147483648.0) {
        ++clips;
        return NYK_SAMPLE_MIN;
    }
    return (nyk_sample_t)d;
}

#endif
