/* The reduced scale echo, echos and chorus compute in: a sample enters as
 * x / 256, and a result leaves truncated to 24 bits, clipped there (each
 * clip counted) and shifted back to the top of the word.  The low eight bits
 * of every output are therefore 0. */
#ifndef NKI_EFFECTS_SCALE24_H
#define NKI_EFFECTS_SCALE24_H

#include "nyk/nyk.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace nki
{

inline double from_sample24(nyk_sample_t x) { return x / 256.0; }

inline nyk_sample_t to_sample24(double v, uint64_t& clips)
{
    constexpr double top = 8388607.0, bottom = -8388608.0;
    /* Compared before the conversion, which is undefined out of range; a
     * not-a-number result is silence. */
    int32_t n;
    if (v >= top + 1) {
        n = 8388607;
        ++clips;
    } else if (v <= bottom - 1) {
        n = -8388608;
        ++clips;
    } else {
        n = v == v ? (int32_t)v : 0;
    }
    return (nyk_sample_t)((uint32_t)n << 8);
}

/* n outputs of step, a function of the next input in the reduced scale:
 * of the samples of in, or of silence (the tail) when in is null. */
template <class Step>
void run_scale24(const nyk_sample_t* in, nyk_sample_t* out, size_t n, uint64_t& clips, Step step)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = to_sample24(step(in ? from_sample24(in[i]) : 0.0), clips);
}

/* A flow: as many outputs as both sides allow, one per input. */
template <class Step>
int flow_scale24(const nyk_sample_t* in, nyk_sample_t* out, size_t* isamp, size_t* osamp,
                 uint64_t& clips, Step step)
{
    const size_t n = std::min(*isamp, *osamp);
    run_scale24(in, out, n, clips, step);
    *isamp = *osamp = n;
    return NYK_SUCCESS;
}

/* A drain: the tail of `remaining` outputs on silence, as much of it as
 * there is room for; NYK_EOF once it is all out. */
template <class Count, class Step>
int drain_scale24(nyk_sample_t* out, size_t* osamp, Count& remaining, uint64_t& clips, Step step)
{
    const size_t n = std::min<size_t>(*osamp, remaining);
    run_scale24(nullptr, out, n, clips, step);
    remaining -= (Count)n;
    *osamp = n;
    return remaining ? NYK_SUCCESS : NYK_EOF;
}

} // namespace nki

#endif
