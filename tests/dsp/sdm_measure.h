/* Measures what a modulator's 1-bit output carries in the audio band: a
 * Kaiser-windowed FFT of one long block (sidelobes far below the noise
 * floors being measured, so neither the tone nor the shaped noise above the
 * band leaks into it), then the tone's power against everything else from
 * 20 Hz to 20 kHz.  Independent of the library's own DSP code. */
#ifndef NYK_SDM_MEASURE_H
#define NYK_SDM_MEASURE_H

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sdm_measure
{

inline void fft(std::vector<std::complex<double>>& a)
{
    const size_t n = a.size();
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (size_t len = 2; len <= n; len <<= 1) {
        const double ang = -2 * M_PI / (double)len;
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> w = std::polar(1.0, ang * (double)k);
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    }
}

inline double bessel_i0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 200; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

struct band_result {
    double snr_db;      /* tone against the rest of 20 Hz .. 20 kHz */
    double tone_amp;    /* amplitude of the tone, full scale = 1 */
};

/* x: samples as +-1 (or any level, full scale 1), a power-of-two length. */
inline band_result measure_band(const std::vector<double>& x, double rate, double tone_hz)
{
    const size_t n = x.size();
    const double beta = 24; /* sidelobes below -200 dB */
    const double i0b = bessel_i0(beta);
    std::vector<std::complex<double>> a(n);
    double wsum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double r = 2.0 * (double)i / (double)(n - 1) - 1;
        const double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0b;
        wsum += w;
        a[i] = x[i] * w;
    }
    fft(a);
    const double bin = rate / (double)n;
    const size_t tone = (size_t)std::lround(tone_hz / bin);
    const size_t lobe = 12; /* main lobe half-width for beta 24, with room */
    double sig = 0, noise = 0;
    const size_t lo = (size_t)std::ceil(20 / bin), hi = (size_t)std::floor(20000 / bin);
    for (size_t k = lo; k <= hi; ++k) {
        const double p = std::norm(a[k]);
        if (k + lobe >= tone && k <= tone + lobe)
            sig += p;
        else
            noise += p;
    }
    /* Noise is missing from the bins under the tone; count it as the mean. */
    const size_t noise_bins = hi - lo + 1 - (2 * lobe + 1);
    noise *= (double)(hi - lo + 1) / (double)noise_bins;
    double w2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double r = 2.0 * (double)i / (double)(n - 1) - 1;
        const double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0b;
        w2 += w * w;
    }
    /* A sine of amplitude A gives a lobe of total power A^2/4 * w2 * n on
     * each side of the spectrum. */
    const double amp = std::sqrt(4 * sig / (w2 * (double)n));
    (void)wsum;
    return {10 * std::log10(sig / noise), amp};
}

} // namespace sdm_measure

#endif
