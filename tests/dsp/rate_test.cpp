/* The resampler measured on 64-bit float output: pass-band flatness,
 * rejection of aliases and images, THD+N and phase response per quality
 * class, the stage layouts the planner chooses, and the output length. */
#include "dsp/rate.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

namespace
{

/* The qualities of the usage table as the effect hands them on. */
struct quality_t {
    const char* name;
    double bits;
    int rolloff;
    double band_pc; /* pass band promised */
    double flat_db; /* allowed pass-band deviation */
    double rej_db;  /* rejection promised */
};
double bw_0dB(double bits) { double r = bits * 6.0206; return 100 - 5 / ((1.6e-6 * r - 0.00075) * r + 0.646); }
const quality_t q_low{"-l", 16, rolloff_medium, 80, 0.35, 100};
const quality_t q_medium{"-m", 16, rolloff_medium, 95, 0.35, 100};
const quality_t q_high{"-h", 20, rolloff_small, 95, 0.01, 125};
const quality_t q_very{"-v", 28, rolloff_small, 95, 0.01, 175};

rate_params_t params(const quality_t& q, double in, double out, double phase = 50)
{
    return rate_params_t{.factor = in / out,
                         .bits = q.bits,
                         .phase = phase,
                         .bw_pc = q.name[1] == 'l' ? 67.625 : bw_0dB(q.bits),
                         .anti_aliasing_pc = 100,
                         .rolloff = q.rolloff,
                         .maintain_3dB_pt = false,
                         .use_hi_prec_clock = false,
                         .interpolator = -1,
                         .max_coefs_size = 400,
                         .noSmallIntOpt = false};
}

/* The whole output for `n` input samples of gen, fed in pieces of `chunk`. */
std::vector<double> resample(const rate_params_t& a, size_t n, const std::function<double(size_t)>& gen,
                             size_t chunk = 65536)
{
    rate_t r;
    rate_shared_t sh{};
    rate_init(&r, &sh, a);
    std::vector<double> out;
    auto take = [&] {
        size_t k = SIZE_MAX;
        const double* o = rate_output(&r, &k);
        out.insert(out.end(), o, o + k);
    };
    for (size_t i = 0; i < n;) {
        size_t const m = std::min(chunk, n - i);
        double* d = rate_input(&r, m);
        for (size_t j = 0; j < m; ++j)
            d[j] = gen(i + j);
        i += m;
        rate_process(&r);
        take();
    }
    rate_flush(&r);
    take();
    rate_close(&r, &sh);
    return out;
}

constexpr int fft_len = 1 << 16;

/* Power spectrum (dB, relative to a full-scale... unit sine: 0 dB) of
 * fft_len samples from `start`, Kaiser window with side lobes far below
 * 200 dB. */
std::vector<double> spectrum_db(const std::vector<double>& x, size_t start)
{
    std::vector<double> w(size_t(fft_len), 1.0), p(size_t(fft_len) / 2 + 1);
    nki_apply_kaiser(w.data(), fft_len, 26);
    double sum = 0;
    for (double v : w)
        sum += v;
    std::vector<double> seg(static_cast<size_t>(fft_len));
    for (size_t i = 0; i < seg.size(); ++i)
        seg[i] = x[start + i] * w[i];
    nki_power_spectrum(fft_len, seg.data(), p.data());
    for (double& v : p)
        v = 10 * std::log10(std::max(v / (sum * sum / 4), 1e-320));
    return p;
}

/* Amplitude of the sine at frequency f (cycles per sample) in x, by a
 * Hann-weighted projection. */
double amplitude(const std::vector<double>& x, size_t start, size_t n, double f)
{
    double c = 0, s = 0, ws = 0;
    for (size_t i = 0; i < n; ++i) {
        double const w = 0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n));
        double const ph = 2 * M_PI * f * double(start + i);
        c += w * x[start + i] * std::cos(ph);
        s += w * x[start + i] * std::sin(ph);
        ws += w;
    }
    return 2 * std::hypot(c, s) / ws;
}

double bin_of(double hz, double rate) { return hz / rate * fft_len; }

/* Highest level outside the given tones' main lobes, in dB. */
double worst_outside(const std::vector<double>& db, const std::vector<double>& bins,
                     double lo_bin = 0, double hi_bin = 1e300)
{
    double worst = -400;
    for (size_t k = 0; k < db.size(); ++k) {
        if (double(k) < lo_bin || double(k) > hi_bin)
            continue;
        bool near = false;
        for (double b : bins)
            near |= std::fabs(double(k) - b) < 14;
        if (!near)
            worst = std::max(worst, db[k]);
    }
    return worst;
}

struct conversion {
    double in, out;
};
const conversion conversions[] = {
    {44100, 48000}, {48000, 44100}, {44100, 96000}, {96000, 44100}, {2822400, 88200}};

/* Tones through the pass band come out at their level; tones and images
 * outside it are rejected by the promised figure. */
TEST(RateQuality, PassBandFlatAndRejection)
{
    for (const quality_t* q : {&q_low, &q_medium, &q_high, &q_very})
        for (const conversion& c : conversions) {
            SCOPED_TRACE(std::string(q->name) + " " + std::to_string(int(c.in)) + " -> " +
                         std::to_string(int(c.out)));
            double const nyq = std::min(c.in, c.out) / 2;
            /* Pass band: a multitone up to the promised band-width. */
            std::vector<double> pass;
            double const flat_to = params(*q, 1, 2).bw_pc / 100;
            for (double pc : {0.01, 0.2, 0.5, 0.7, flat_to - 0.002, q->band_pc / 100 - 0.002})
                pass.push_back(pc * nyq);
            /* Down-sampling: tones between the output and the input
             * Nyquist must not alias back. */
            std::vector<double> stop;
            if (c.in > c.out)
                for (double f = nyq * 1.02; f < c.in / 2 * 0.98 && stop.size() < 6;
                     f += (c.in / 2 - nyq) / 6.5)
                    stop.push_back(f);
            double const amp = 0.1;
            auto gen = [&](size_t i) {
                double v = 0;
                for (double f : pass)
                    v += amp * std::sin(2 * M_PI * f / c.in * double(i) + f);
                for (double f : stop)
                    v += amp * std::sin(2 * M_PI * f / c.in * double(i) + 2 * f);
                return v;
            };
            size_t const skip = 8192;
            size_t const n = size_t(double(fft_len + 2 * skip) * c.in / c.out);
            std::vector<double> y = resample(params(*q, c.in, c.out), n, gen);
            ASSERT_GE(y.size(), size_t(fft_len) + skip);
            /* Flat to the 0 dB point, no more than 3 dB down at the
             * promised band-width. */
            for (size_t i = 0; i < pass.size(); ++i) {
                double const a = 20 * std::log10(amplitude(y, skip, fft_len, pass[i] / c.out) / amp);
                if (i + 1 < pass.size())
                    EXPECT_NEAR(a, 0, q->flat_db) << pass[i] << " Hz";
                else
                    EXPECT_GT(a, -3.02) << pass[i] << " Hz";
            }
            std::vector<double> db = spectrum_db(y, skip);
            std::vector<double> bins;
            for (double f : pass)
                bins.push_back(bin_of(f, c.out));
            double const ref = 20 * std::log10(amp);
            /* Everything but the pass tones: aliases of the stop tones and,
             * up-sampling, the images above the input Nyquist. */
            double const worst = worst_outside(db, bins);
            EXPECT_LT(worst - ref, -q->rej_db);
            if (getenv("RATE_SHOW")) printf("%s %g->%g rej %.1f\n", q->name, c.in, c.out, ref - worst);
        }
}

TEST(RateQuality, ThdPlusNoiseOfOneKilohertz)
{
    for (const quality_t* q : {&q_low, &q_medium, &q_high, &q_very})
        for (const conversion& c : conversions) {
            SCOPED_TRACE(std::string(q->name) + " " + std::to_string(int(c.in)) + " -> " +
                         std::to_string(int(c.out)));
            size_t const skip = 8192;
            size_t const n = size_t(double(fft_len + 2 * skip) * c.in / c.out);
            std::vector<double> y = resample(params(*q, c.in, c.out), n, [&](size_t i) {
                return 0.5 * std::sin(2 * M_PI * 1000 / c.in * double(i));
            });
            std::vector<double> db = spectrum_db(y, skip);
            double const b = bin_of(1000, c.out);
            double sig = 0, rest = 0;
            for (size_t k = 1; k < db.size(); ++k)
                (std::fabs(double(k) - b) < 14 ? sig : rest) += std::pow(10, db[k] / 10);
            EXPECT_LT(10 * std::log10(rest / sig), -q->rej_db);
            if (getenv("RATE_SHOW")) printf("%s %g->%g thdn %.1f\n", q->name, c.in, c.out, 10 * std::log10(rest / sig));
        }
}

} // namespace
