/* The BS.1770 meter over libebur128. */
#include "dsp/loudness.h"

#include <algorithm>
#include <cmath>
#include <ebur128.h>
#include <new>
#include <vector>

namespace nki
{

// Feeds interleaved samples to a libebur128 state and turns its readings into loudness figures.
// make opens the state with the integrated, range and peak modes on and gives each channel its
// position before a sample arrives; add then streams frames in. result hands its own meter to
// combined, so a single stream and an album go through the same arithmetic.
struct loudness_meter::state_t {
    ebur128_state* st;
};

namespace
{

/* The WAV channel layouts of 1 to 8 channels, as libebur128 weighs them. */
constexpr int unused = EBUR128_UNUSED, left = EBUR128_LEFT, right = EBUR128_RIGHT,
              centre = EBUR128_CENTER, left_s = EBUR128_LEFT_SURROUND,
              right_s = EBUR128_RIGHT_SURROUND;
// The row is the channel count less one, the column the channel's index in a frame: 5.1 is row 5,
// whose column 3, the low-frequency channel, is unused. Shorter rows are zero-filled past their
// end, which make does not read.
constexpr int layouts[8][8] = {
    {left},
    {left, right},
    {left, right, centre},
    {left, right, left_s, right_s},                                  /* quad */
    {left, right, centre, left_s, right_s},                          /* 5.0 */
    {left, right, centre, unused, left_s, right_s},                  /* 5.1 */
    {left, right, centre, unused, left_s, left_s, right_s},          /* 6.1: back centre, sides */
    {left, right, centre, unused, left_s, right_s, left_s, right_s}, /* 7.1 */
};

double db(double linear) { return linear > 0 ? 20 * std::log10(linear) : -HUGE_VAL; }

} // namespace

std::unique_ptr<loudness_meter> loudness_meter::make(unsigned channels, double rate_hz)
{
    const double rate = std::round(rate_hz);
    // Written as a negated range test so that a NaN rate fails too; the upper bound, 2^32 - 1,
    // fits unsigned long even where that has 32 bits.
    if (channels == 0 || !(rate >= 1 && rate <= 4294967295.0))
        return nullptr;
    auto state = std::make_unique<state_t>();
    state->st = ebur128_init(channels, (unsigned long)rate,
                             EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_SAMPLE_PEAK |
                                 EBUR128_MODE_TRUE_PEAK);
    if (!state->st)
        return nullptr;
    for (unsigned c = 0; c < channels; ++c)
        ebur128_set_channel(state->st, c, channels <= 8 ? layouts[channels - 1][c] : centre);
    std::unique_ptr<loudness_meter> meter(new loudness_meter(state.get(), channels));
    state.release();
    return meter;
}

loudness_meter::~loudness_meter()
{
    ebur128_destroy(&state_->st);
    delete state_;
}

void loudness_meter::add(const int32_t* samples, size_t frames)
{
    if (frames && ebur128_add_frames_int(state_->st, samples, frames) == EBUR128_ERROR_NOMEM)
        throw std::bad_alloc();
}

loudness_t loudness_meter::result() const
{
    const loudness_meter* one[] = {this};
    return combined(one);
}

loudness_t loudness_meter::combined(std::span<const loudness_meter* const> meters)
{
    std::vector<ebur128_state*> states;
    double range = 0, true_peak = 0, sample_peak = 0;
    for (const loudness_meter* m : meters) {
        states.push_back(m->state_->st);
        double lra = 0;
        if (ebur128_loudness_range(m->state_->st, &lra) == EBUR128_SUCCESS && std::isfinite(lra))
            range = std::max(range, lra);
        for (unsigned c = 0; c < m->channels_; ++c) {
            double tp = 0, sp = 0;
            if (ebur128_true_peak(m->state_->st, c, &tp) == EBUR128_SUCCESS)
                true_peak = std::max(true_peak, tp);
            if (ebur128_sample_peak(m->state_->st, c, &sp) == EBUR128_SUCCESS)
                sample_peak = std::max(sample_peak, sp);
        }
    }
    double integrated = -HUGE_VAL;
    // Gates the blocks of all the states together, so an album's figure is not the mean of its
    // streams' figures.
    if (ebur128_loudness_global_multiple(states.data(), states.size(), &integrated) !=
        EBUR128_SUCCESS)
        integrated = -HUGE_VAL;
    // The peaks are linear until here: 0.5 becomes about -6.02 dB, and 0 becomes -infinity.
    return {integrated, range, db(true_peak), db(sample_peak)};
}

} // namespace nki
