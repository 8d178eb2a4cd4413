/* Loudness of a stream by the ITU-R BS.1770 measure: integrated loudness
 * (LUFS), loudness range (LU), true peak (dBTP) and sample peak (dBFS), all
 * from libebur128.  Channels come in the order of WAV; 3 to 8 channels take
 * the weights of their surround layout (surrounds and backs 1.41, the
 * low-frequency channel left out).  Levels of silence are -infinity. */
#ifndef NYK_DSP_LOUDNESS_H
#define NYK_DSP_LOUDNESS_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace nki
{

struct loudness_t {
    double integrated_lufs;
    double range_lu;
    double true_peak_dbtp;
    double sample_peak_dbfs;
};

class loudness_meter
{
  public:
    /* Null when libebur128 cannot measure this layout or rate (no
     * channels, a rate it does not take); throws std::bad_alloc. */
    static std::unique_ptr<loudness_meter> make(unsigned channels, double rate_hz);
    ~loudness_meter();
    loudness_meter(const loudness_meter&) = delete;
    loudness_meter& operator=(const loudness_meter&) = delete;

    /* Interleaved frames of full-scale 2^31 samples. */
    void add(const int32_t* samples, size_t frames);
    loudness_t result() const;
    /* Of several streams measured as one (an album): the gated loudness of
     * all of them, the largest range and the largest peaks. */
    static loudness_t combined(std::span<const loudness_meter* const> meters);

  private:
    struct state_t; /* the library's state, which has no name to declare */
    loudness_meter(state_t* state, unsigned channels) : state_(state), channels_(channels) {}
    state_t* state_;
    unsigned channels_;
};

} // namespace nki

#endif
