/* Doubles to 32-bit samples and back.  Saving rounds to nearest, ties to
 * even; it tests a block of 8 at a time for values whose nearest integer
 * does not fit, and only such a block takes the careful path that
 * saturates and counts, so the common case stays one vectorised loop. */
#include "dsp/dsp.h"

#include <cmath>

namespace
{

/* Values that round into 32 bits: ties at the low end go to the even
 * -2147483648, at the high end to 2147483648, which does not fit.  NaN
 * fails both tests. */
constexpr double lowest = -2147483648.5, beyond = 2147483647.5;

/* Nearest integer, ties to even, for |x| < 2^51 in the default rounding
 * mode: adding and removing 1.5 * 2^52 drops the fraction the way the FPU
 * rounds.  Unlike rint this vectorises on the x86-64 baseline. */
inline double round_even(double x)
{
    constexpr double magic = 6755399441055744.0;
    return (x + magic) - magic;
}

nyk_sample_t rint_clip(double x, uint64_t* clips)
{
    if (x >= lowest && x < beyond)
        return nyk_sample_t(round_even(x));
    ++*clips;
    return x > 0 ? NYK_SAMPLE_MAX : NYK_SAMPLE_MIN;
}

} // namespace

void nki_save_samples(nyk_sample_t dest[], const double src[], size_t n, uint64_t* clips)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        bool ok = true;
        for (size_t j = 0; j < 8; ++j)
            ok &= src[i + j] >= lowest && src[i + j] < beyond;
        if (ok)
            for (size_t j = 0; j < 8; ++j)
                dest[i + j] = nyk_sample_t(round_even(src[i + j]));
        else
            for (size_t j = 0; j < 8; ++j)
                dest[i + j] = rint_clip(src[i + j], clips);
    }
    for (; i < n; ++i)
        dest[i] = rint_clip(src[i], clips);
}

void nki_load_samples(double dest[], const nyk_sample_t src[], size_t n)
{
    for (size_t i = 0; i < n; ++i)
        dest[i] = src[i];
}
