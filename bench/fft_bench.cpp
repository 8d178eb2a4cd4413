/* The real FFT in nanoseconds per forward transform for lengths 2^8 .. 2^17,
 * and (when the benchmark was configured with FFTW) FFTW's real-to-complex
 * transform of the same length with an FFTW_ESTIMATE plan and with an
 * FFTW_MEASURE plan, and the ratio of ours to FFTW_ESTIMATE.
 *
 * Each figure is the best of several timed runs of back-to-back transforms
 * on the same buffer (the transform is linear, so the values stay bounded
 * after rescaling).  FFTW runs out of place, its fastest form; ours runs in
 * place, as the library uses it.  Also times forward plus inverse of ours,
 * the pair fast convolution pays per block.
 */
#include "dsp/fft.h"
#include "nyk_i.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#ifdef NYK_HAVE_FFTW
#include <fftw3.h>
#endif

namespace
{

/* Nanoseconds per call of f, best of 7 runs of about 20 ms each. */
double time_ns(const std::function<void()>& f)
{
    using clock = std::chrono::steady_clock;
    size_t reps = 1;
    for (;;) {
        auto const t0 = clock::now();
        for (size_t i = 0; i < reps; ++i)
            f();
        double const ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
        if (ns > 2e7)
            break;
        reps *= 2;
    }
    double best = 1e300;
    for (int run = 0; run < 7; ++run) {
        auto const t0 = clock::now();
        for (size_t i = 0; i < reps; ++i)
            f();
        double const ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
        best = std::min(best, ns / double(reps));
    }
    return best;
}

std::vector<double> noise(size_t n)
{
    std::vector<double> v(n);
    uint32_t seed = 1;
    for (double& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = double(int32_t(seed)) / 2147483648.0;
    }
    return v;
}

} // namespace

int main()
{
    nyk_init();
#ifdef NYK_HAVE_FFTW
    std::printf("%8s %12s %12s %12s %12s %10s\n", "length", "nyk ns", "nyk fwd+inv", "estimate ns",
                "measure ns", "nyk/est");
#else
    std::printf("%8s %12s %12s   (configured without FFTW)\n", "length", "nyk ns", "nyk fwd+inv");
#endif
    for (int l = 8; l <= 17; ++l) {
        int const n = 1 << l;
        std::vector<double> a = noise(size_t(n));
        nki_safe_rdft(n, 1, a.data());
        double const ours = time_ns([&] { nki_safe_rdft(n, 1, a.data()); });
        double const scale = 2.0 / n;
        double const pair = time_ns([&] {
            nki_safe_rdft(n, 1, a.data());
            nki_safe_rdft(n, -1, a.data());
            for (double& x : a)
                x *= scale;
        });
#ifdef NYK_HAVE_FFTW
        double* in = fftw_alloc_real(size_t(n));
        fftw_complex* out = fftw_alloc_complex(size_t(n) / 2 + 1);
        double figures[2];
        unsigned const flags[2] = {FFTW_ESTIMATE, FFTW_MEASURE};
        for (int f = 0; f < 2; ++f) {
            fftw_plan plan = fftw_plan_dft_r2c_1d(n, in, out, flags[f]);
            std::vector<double> const x = noise(size_t(n));
            std::copy(x.begin(), x.end(), in);
            figures[f] = time_ns([&] { fftw_execute(plan); });
            fftw_destroy_plan(plan);
        }
        fftw_free(in);
        fftw_free(out);
        std::printf("%8d %12.0f %12.0f %12.0f %12.0f %10.2f\n", n, ours, pair, figures[0],
                    figures[1], ours / figures[0]);
#else
        std::printf("%8d %12.0f %12.0f\n", n, ours, pair);
#endif
    }
    nyk_quit();
    return 0;
}
