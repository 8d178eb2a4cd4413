/* The real FFT in nanoseconds per call for lengths 2^8 .. 2^17: the forward
 * transform, the inverse, and nki_fft_multiply of two packed spectra (the
 * three steps fast convolution pays per block), and (when the benchmark was
 * configured with FFTW) FFTW's real-to-complex transform of the same length
 * with an FFTW_ESTIMATE plan and with an FFTW_MEASURE plan, and the ratio of
 * our forward transform to FFTW_ESTIMATE.
 *
 * Each figure is the best of many short timed runs, the contenders taking
 * turns.  Our in-place transforms start from a fresh copy of the signal
 * every time (repeated transforms of one buffer would grow it to infinity);
 * the time of that copy, measured alongside, is subtracted.  FFTW runs out
 * of place, its fastest form; ours runs in place, as the library uses it.
 * Then the throughput of the convolution step itself for filters of several
 * lengths.  Pin it to one core (taskset -c N) on a shared machine.
 */
#include "dsp/dft_filter.h"
#include "dsp/fft.h"
#include "nyk_i.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#ifdef NYK_HAVE_FFTW
#include <fftw3.h>
#endif

namespace
{

/* Nanoseconds per call of each of fs: the best of many short runs (about
 * 2 ms each) taken in turn, so that a load from other processes on the
 * machine falls on every contender alike and the minimum finds the quiet
 * moments. */
std::vector<double> time_ns(const std::vector<std::function<void()>>& fs)
{
    using clock = std::chrono::steady_clock;
    std::vector<size_t> reps(fs.size(), 1);
    for (size_t i = 0; i < fs.size(); ++i)
        for (;;) {
            auto const t0 = clock::now();
            for (size_t r = 0; r < reps[i]; ++r)
                fs[i]();
            if (std::chrono::duration<double, std::nano>(clock::now() - t0).count() > 2e6)
                break;
            reps[i] *= 2;
        }
    std::vector<double> best(fs.size(), 1e300);
    for (int round = 0; round < 40; ++round)
        for (size_t i = 0; i < fs.size(); ++i) {
            auto const t0 = clock::now();
            for (size_t r = 0; r < reps[i]; ++r)
                fs[i]();
            double const ns = std::chrono::duration<double, std::nano>(clock::now() - t0).count();
            best[i] = std::min(best[i], ns / double(reps[i]));
        }
    return best;
}

/* A copy of v placed so that it starts half a page away from dst modulo
 * 4096 bytes: a source and destination at the same page offset make every
 * load wait on the store before it (4K aliasing), which multiplies the time
 * of the copy that the transforms' figures are corrected by. */
struct offset_copy {
    offset_copy(const std::vector<double>& v, const double* dst) : store(v.size() + 1024)
    {
        auto const gap =
            (reinterpret_cast<uintptr_t>(store.data()) - reinterpret_cast<uintptr_t>(dst) + 2048) %
            4096;
        data = store.data() + (4096 - gap) % 4096 / sizeof(double);
        std::copy(v.begin(), v.end(), data);
    }
    std::vector<double> store;
    double* data;
};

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
    std::printf("%8s %12s %12s %12s %12s %12s %10s\n", "length", "forward ns", "inverse ns",
                "multiply ns", "estimate ns", "measure ns", "fwd/est");
#else
    std::printf("%8s %12s %12s %12s   (configured without FFTW)\n", "length", "forward ns",
                "inverse ns", "multiply ns");
#endif
    for (int l = 8; l <= 17; ++l) {
        int const n = 1 << l;
        std::vector<double> const x = noise(size_t(n));
        std::vector<double> a = x, spec = x, prod = x;
        nki_safe_rdft(n, 1, spec.data());
        std::vector<double> const spec2 = spec;
        offset_copy const src(x, a.data());
        size_t const bytes = size_t(n) * sizeof(double);
        std::vector<std::function<void()>> fs = {
            [&] { std::memcpy(a.data(), src.data, bytes); },
            [&] {
                std::memcpy(a.data(), src.data, bytes);
                nki_safe_rdft(n, 1, a.data());
            },
            [&] {
                std::memcpy(a.data(), src.data, bytes);
                nki_safe_rdft(n, -1, a.data());
            },
            [&] { nki_fft_multiply(n, spec.data(), spec2.data(), prod.data()); },
        };
#ifdef NYK_HAVE_FFTW
        double* in = fftw_alloc_real(size_t(n));
        fftw_complex* out = fftw_alloc_complex(size_t(n) / 2 + 1);
        fftw_plan const estimate = fftw_plan_dft_r2c_1d(n, in, out, FFTW_ESTIMATE);
        fftw_plan const measure = fftw_plan_dft_r2c_1d(n, in, out, FFTW_MEASURE);
        std::copy(x.begin(), x.end(), in); /* MEASURE planning overwrote it */
        fs.push_back([&] { fftw_execute(estimate); });
        fs.push_back([&] { fftw_execute(measure); });
#endif
        std::vector<double> const t = time_ns(fs);
        double const fwd = t[1] - t[0], inv = t[2] - t[0];
#ifdef NYK_HAVE_FFTW
        fftw_destroy_plan(estimate);
        fftw_destroy_plan(measure);
        fftw_free(in);
        fftw_free(out);
        std::printf("%8d %12.0f %12.0f %12.0f %12.0f %12.0f %10.2f\n", n, fwd, inv, t[3], t[4],
                    t[5], fwd / t[4]);
#else
        std::printf("%8d %12.0f %12.0f %12.0f\n", n, fwd, inv, t[3]);
#endif
    }

    /* Fast convolution as the filter effects run it: samples through
     * nki_dft_filter_step per second, for filters of a few lengths. */
    std::printf("\n%8s %10s %14s\n", "taps", "FFT length", "Msamples/s");
    for (int taps : {31, 255, 1023, 4095, 16383, 65535}) {
        auto* h = static_cast<double*>(nki_malloc(size_t(taps) * sizeof(double)));
        std::vector<double> const x = noise(size_t(taps));
        std::copy(x.begin(), x.end(), h);
        dft_filter_t f{};
        nki_set_dft_filter(&f, h, taps, taps / 2);
        fifo_t in{}, out{};
        fifo_create(&in, sizeof(double));
        fifo_create(&out, sizeof(double));
        std::vector<double> const block = noise(8192);
        size_t const samples = size_t(1) << 20;
        std::vector<double> t = time_ns({[&] {
            for (size_t done = 0; done < samples; done += block.size()) {
                fifo_write(&in, block.size(), block.data());
                nki_dft_filter_step(&f, &in, &out);
                fifo_clear(&out);
            }
        }});
        std::printf("%8d %10d %14.1f\n", taps, f.dft_length, double(samples) / t[0] * 1e3);
        fifo_delete(&in);
        fifo_delete(&out);
        nki_clear_dft_filter(&f);
    }
    nyk_quit();
    return 0;
}
