/* Measures what a modulator's 1-bit output carries in the audio band,
 * independently of the library's own DSP code.
 *
 * measure_band: a Kaiser-windowed FFT of one long block (beta 24: sidelobes
 * far below the noise floors measured here, so neither the tone nor the
 * shaped noise above the band leaks into it), then the power of the tone's
 * main lobe against everything else from 20 Hz to 20 kHz.
 * correlate: amplitude and phase of one tone over a whole number of its
 * periods, where the shaped noise averages away. */
#ifndef NYK_SDM_MEASURE_H
#define NYK_SDM_MEASURE_H

#include <cmath>
#include <complex>
#include <cstddef>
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
    std::vector<std::complex<double>> w(n / 2);
    for (size_t k = 0; k < n / 2; ++k)
        w[k] = std::polar(1.0, -2 * M_PI * (double)k / (double)n);
    for (size_t len = 2; len <= n; len <<= 1) {
        const size_t step = n / len;
        for (size_t i = 0; i < n; i += len)
            for (size_t k = 0; k < len / 2; ++k) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w[k * step];
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
    }
}

inline double bessel_i0(double x)
{
    double sum = 1, term = 1;
    for (int k = 1; k < 500; ++k) {
        term *= (x / (2 * k)) * (x / (2 * k));
        sum += term;
        if (term < sum * 1e-17)
            break;
    }
    return sum;
}

struct band {
    double snr_db; /* tone against the rest of 20 Hz .. 20 kHz */
    double amp;    /* amplitude of the tone, full scale 1 */
};

/* x: the output as +-1 (full scale 1); its length a power of two. */
inline band measure_band(const std::vector<double>& x, double rate, double tone_hz)
{
    const size_t n = x.size();
    const double beta = 24;
    const double i0b = bessel_i0(beta);
    std::vector<std::complex<double>> a(n);
    double w2 = 0;
    for (size_t i = 0; i < n; ++i) {
        const double r = 2.0 * (double)i / (double)(n - 1) - 1;
        const double w = bessel_i0(beta * std::sqrt(std::max(0.0, 1 - r * r))) / i0b;
        w2 += w * w;
        a[i] = x[i] * w;
    }
    fft(a);
    const double bin = rate / (double)n;
    const size_t tone = (size_t)std::lround(tone_hz / bin);
    const size_t lobe = 12; /* the main lobe's half-width for beta 24, with room */
    const size_t lo = (size_t)std::ceil(20 / bin), hi = (size_t)std::floor(20000 / bin);
    double sig = 0, noise = 0;
    for (size_t k = lo; k <= hi; ++k)
        (k + lobe >= tone && k <= tone + lobe ? sig : noise) += std::norm(a[k]);
    /* The bins under the tone carry noise too: count them at the mean. */
    const size_t all = hi - lo + 1;
    noise *= (double)all / (double)(all - (2 * lobe + 1));
    /* A sine of amplitude A puts A^2/4 * n * sum(w^2) into its lobe. */
    return {10 * std::log10(sig / noise), std::sqrt(4 * sig / (w2 * (double)n))};
}

struct tone {
    double amp;   /* full scale 1 */
    double phase; /* radians, of a cosine starting at x[0] */
};

/* n should span a whole number of periods. */
inline tone correlate(const double* x, size_t n, double rate, double hz)
{
    std::complex<double> sum = 0;
    for (size_t i = 0; i < n; ++i)
        sum += x[i] * std::polar(1.0, -2 * M_PI * hz * (double)i / rate);
    return {2 * std::abs(sum) / (double)n, std::arg(sum)};
}

} // namespace sdm_measure

#endif
