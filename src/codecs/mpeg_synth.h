/* The MPEG audio polyphase synthesis filterbank in single-precision float:
 * 32 subband samples per time slot in, 32 output samples out.  The window
 * is supplied by the caller (the decoder library that produced the subband
 * samples defines its scale). */
#ifndef NKI_MPEG_SYNTH_H
#define NKI_MPEG_SYNTH_H

#include <cstddef>
#include <cstdint>

class nki_mpeg_synth
{
  public:
    static constexpr size_t window_size = 512;
    static constexpr size_t bands = 32;

    /* window: the 512 coefficients D[i] of the filterbank as the standard
     * arranges it (output j sums D[j + 32 i] U[j + 32 i] over i = 0..15). */
    explicit nki_mpeg_synth(const float* window);
    /* Clears the history, as at the start of a stream. */
    void reset();
    /* Filters `slots` time slots of subband samples (fixed point with
     * `fraction_bits` fraction bits, slot after slot, 32 bands each) into
     * 32 * slots outputs at full scale 1.0. */
    void run(const int32_t (*subbands)[bands], size_t slots, int fraction_bits, float* out);

  private:
    alignas(32) float d_[window_size];
    static constexpr size_t history = 16 * 64; /* 16 V vectors of 64 */
    alignas(32) float v_[2 * history];         /* the ring, held twice */
    unsigned offset_ = 0;                      /* start of the newest V in v_ */
};

#endif
