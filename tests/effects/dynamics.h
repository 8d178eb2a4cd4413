/* Helpers shared by the tests of the dynamics effects (compand, mcompand,
 * silence, splice, vad): steady tones and steps at a level in dB, levels
 * measured back, and one call that runs an effect on a signal. */
#ifndef NYK_DYNAMICS_H
#define NYK_DYNAMICS_H

#include "nyk/nyk.h"
#include "nyk_chain.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <string>
#include <vector>

namespace dynamics
{

using namespace nyk_test;

inline double amplitude(double dB) { return 2147483648.0 * std::pow(10.0, dB / 20); }

/* A sine of peak level dB, `frames` long. */
inline std::vector<int32_t> sine(double dB, double hz, double rate, size_t frames)
{
    std::vector<int32_t> v(frames);
    for (size_t i = 0; i < frames; ++i)
        v[i] = (int32_t)std::lround(std::min(amplitude(dB), 2147483647.0) *
                                    std::sin(2 * std::numbers::pi * hz * (double)i / rate));
    return v;
}

/* A square of period 2 * half frames alternating +-level: |x| is steady. */
inline std::vector<int32_t> square(double dB, size_t frames, size_t half = 24)
{
    const int32_t a = (int32_t)std::min(std::lround(amplitude(dB)), 2147483647L);
    std::vector<int32_t> v(frames);
    for (size_t i = 0; i < frames; ++i)
        v[i] = (i / half) % 2 ? -a : a;
    return v;
}

inline void append(std::vector<int32_t>& to, const std::vector<int32_t>& more)
{
    to.insert(to.end(), more.begin(), more.end());
}

/* The peak of samples [from, to) in dB of full scale. */
inline double peak_dB(const std::vector<int32_t>& v, size_t from, size_t to)
{
    double m = 0;
    for (size_t i = from; i < to && i < v.size(); ++i)
        m = std::max(m, std::fabs((double)v[i]));
    return 20 * std::log10(m / 2147483648.0);
}

inline ChainPlan plan(const std::string& effect, const std::vector<std::string>& args,
                      std::vector<int32_t> input, unsigned channels = 1, double rate = 48000)
{
    ChainPlan p;
    p.effects = {{effect, args}};
    p.input = std::move(input);
    p.channels = channels;
    p.rate = rate;
    p.precision = 32;
    return p;
}

inline ChainResult run(const std::string& effect, const std::vector<std::string>& args,
                       std::vector<int32_t> input, unsigned channels = 1, double rate = 48000)
{
    return run_chain(plan(effect, args, std::move(input), channels, rate));
}

} // namespace dynamics

#endif
