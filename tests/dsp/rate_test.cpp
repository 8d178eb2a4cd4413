/* The resampler measured on 64-bit float output: pass-band flatness,
 * rejection of aliases and images, THD+N and phase response per quality
 * class, the stage layouts the planner chooses, and the output length. */
#include "dsp/dsp.h"
#include "dsp/rate.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <utility>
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
double bw_0dB(double bits)
{
    double r = bits * 6.0206;
    return 100 - 5 / ((1.6e-6 * r - 0.00075) * r + 0.646);
}
const quality_t q_low{"-l", 16, rolloff_medium, 80, 0.35, 100};
const quality_t q_medium{"-m", 16, rolloff_medium, 95, 0.35, 100};
const quality_t q_high{"-h", 20, rolloff_small, 95, 0.01, 125};
const quality_t q_very{"-v", 28, rolloff_small, 95, 0.01, 175};

rate_params_t params(const quality_t& q, double in, double out, double phase = 50)
{
    return rate_params_t{.factor = in / out,
                         .in_rate = in,
                         .out_rate = out,
                         .bits = q.bits,
                         .phase = phase,
                         .bw_pc = q.name[1] == 'l' ? 67.625 : bw_0dB(q.bits),
                         .anti_aliasing_pc = 100,
                         .rolloff = q.rolloff,
                         .maintain_3dB_pt = false,
                         .use_hi_prec_clock = false,
                         .interpolator = -1,
                         .max_coefs_size = 400,
                         .noSmallIntOpt = false,
                         .in_precision = 0};
}

/* The whole output for `n` input samples of gen, fed in pieces of `chunk`. */
std::vector<double> resample(const rate_params_t& a, size_t n,
                             const std::function<double(size_t)>& gen, size_t chunk = 65536)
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
const conversion conversions[] = {{44100, 48000},  {48000, 44100},   {44100, 96000},
                                  {96000, 44100},  {2822400, 88200}, {44100, 44100.5},
                                  {48000, 44099.5}};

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
                double const a =
                    20 * std::log10(amplitude(y, skip, fft_len, pass[i] / c.out) / amp);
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
        }
}

/* THD+N of a 1 kHz sine at -6 dB, in dB. */
double thdn_1k(const rate_params_t& a, double in, double out, double* level = nullptr)
{
    size_t const skip = 8192;
    size_t const n = size_t(double(fft_len + 2 * skip) * in / out) + 1;
    std::vector<double> y =
        resample(a, n, [&](size_t i) { return 0.5 * std::sin(2 * M_PI * 1000 / in * double(i)); });
    if (level)
        *level = 20 * std::log10(amplitude(y, skip, fft_len, 1000 / out) / 0.5);
    std::vector<double> db = spectrum_db(y, skip);
    double const b = bin_of(1000, out);
    double sig = 0, rest = 0;
    for (size_t k = 1; k < db.size(); ++k)
        (std::fabs(double(k) - b) < 14 ? sig : rest) += std::pow(10, db[k] / 10);
    return 10 * std::log10(rest / sig);
}

/* The extended-precision clock of irrational ratios keeps the quality. */
TEST(RateQuality, HighPrecisionClock)
{
    for (const quality_t* q : {&q_high, &q_very}) {
        rate_params_t a = params(*q, 44100, 44100.5);
        a.use_hi_prec_clock = true;
        EXPECT_LT(thdn_1k(a, 44100, 44100.5), -q->rej_db) << q->name;
    }
}

/* Up to DSD rates the post-stage up-samples by 16 or more; with any phase
 * but linear its filter's peak falls between input samples, which the
 * spectrum-repeating shortcut cannot express. */
TEST(RatePhase, NonLinearPhaseUpToDsdRates)
{
    for (double out : {1411200.0, 2822400.0, 5644800.0})
        for (double phase : {0.0, 25.0, 50.0, 100.0}) {
            SCOPED_TRACE(std::to_string(int(out)) + " phase " + std::to_string(int(phase)));
            double level;
            double const t = thdn_1k(params(q_high, 44100, out, phase), 44100, out, &level);
            EXPECT_NEAR(level, 0, 0.01);
            EXPECT_LT(t, -125);
        }
}

/* The response to a unit impulse at input sample `at`. */
std::vector<double> impulse(double phase, double in, double out, size_t at)
{
    return resample(params(q_high, in, out, phase), 3 * at,
                    [at](size_t i) { return i == at ? 1.0 : 0.0; });
}

size_t peak_of(const std::vector<double>& h)
{
    return size_t(std::max_element(h.begin(), h.end()) - h.begin());
}

/* Energy more than 10 output samples before the peak, relative to all. */
double pre_echo_db(const std::vector<double>& h)
{
    size_t const peak = peak_of(h);
    double before = 0, all = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        all += h[i] * h[i];
        if (i + 10 < peak)
            before += h[i] * h[i];
    }
    return 10 * std::log10(std::max(before, 1e-300) / all);
}

/* Impulses placed where the output grid has a sample at the same time. */
const conversion phase_conversions[] = {{44100, 48000}, {48000, 44100}, {44100, 96000}};
size_t impulse_at(const conversion& c) { return c.in == 44100 ? 4410 : 4800; }

TEST(RatePhase, MinimumIntermediateLinear)
{
    for (const conversion& c : phase_conversions) {
        SCOPED_TRACE(std::to_string(int(c.in)) + " -> " + std::to_string(int(c.out)));
        size_t const at = impulse_at(c);
        double const m = pre_echo_db(impulse(0, c.in, c.out, at));
        double const i = pre_echo_db(impulse(25, c.in, c.out, at));
        double const l = pre_echo_db(impulse(50, c.in, c.out, at));
        EXPECT_LT(m, -100);
        EXPECT_GT(i, -100);
        EXPECT_LT(i, l - 10);
        /* Linear: the peak where the impulse was, and symmetric about it. */
        std::vector<double> h = impulse(50, c.in, c.out, at);
        size_t const peak = peak_of(h);
        EXPECT_EQ(double(peak), double(at) * c.out / c.in);
        for (size_t k = 1; k < 300; ++k)
            ASSERT_NEAR(h[peak - k], h[peak + k], 1e-9 * h[peak]) << k;
    }
}

/* Linear phase: the same (zero) delay at every frequency, seen as the phase
 * of tones against the input's. */
TEST(RatePhase, LinearHasConstantGroupDelay)
{
    for (const conversion& c : phase_conversions)
        for (double f : {100.0, 1000.0, 5000.0, 10000.0, 15000.0, 19000.0}) {
            SCOPED_TRACE(std::to_string(int(c.in)) + " -> " + std::to_string(int(c.out)) + " " +
                         std::to_string(f));
            std::vector<double> y = resample(params(q_high, c.in, c.out, 50), 40000, [&](size_t i) {
                return std::sin(2 * M_PI * f / c.in * double(i));
            });
            double co = 0, si = 0;
            for (size_t i = 10000; i < 30000; ++i) {
                double const ph = 2 * M_PI * f / c.out * double(i);
                double const w = 1 - std::cos(2 * M_PI * double(i - 10000) / 20000);
                co += w * y[i] * std::cos(ph);
                si += w * y[i] * std::sin(ph);
            }
            EXPECT_NEAR(std::atan2(co, si), 0, 1e-5);
        }
}

struct layout_case {
    double in, out;
    std::vector<rate_stage_kind_t> kinds;
    int half_band_coefs;                         /* 0: none */
    int pre_L, pre_M, poly_L, poly_step, post_L; /* 0: no such stage */
    double att, att_other;
};

TEST(RatePlan, StageLayouts)
{
    const layout_case cases[] = {
        {2822400,
         44100,
         {rate_stage_half_band, rate_stage_half_band, rate_stage_half_band, rate_stage_half_band,
          rate_stage_half_band, rate_stage_dft},
         9,
         1,
         2,
         0,
         0,
         0,
         126.43,
         142.0},
        {2822400,
         352800,
         {rate_stage_half_band, rate_stage_half_band, rate_stage_dft},
         8,
         1,
         2,
         0,
         0,
         0,
         126.43,
         0},
        {44100, 2822400, {rate_stage_dft, rate_stage_dft}, 0, 4, 1, 0, 0, 16, 126.43, 0},
        {44100, 48000, {rate_stage_dft, rate_stage_poly}, 0, 2, 1, 80, 147, 0, 126.43, 0},
        {48000, 48000, {}, 0, 0, 0, 0, 0, 0, 126.43, 0},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(std::to_string(int(c.in)) + " -> " + std::to_string(int(c.out)));
        rate_t r;
        rate_shared_t sh{};
        rate_init(&r, &sh, params(q_high, c.in, c.out));
        ASSERT_EQ(r.num_stages, int(c.kinds.size()));
        for (int i = 0; i < r.num_stages; ++i) {
            const stage_t& s = r.stages[i];
            EXPECT_EQ(s.kind, c.kinds[size_t(i)]) << i;
            if (s.kind == rate_stage_half_band) {
                EXPECT_EQ(s.n, c.half_band_coefs);
            }
            if (s.kind == rate_stage_poly) {
                EXPECT_EQ(s.L, c.poly_L);
                EXPECT_EQ(int(s.step >> 32), c.poly_step);
                EXPECT_EQ(uint32_t(s.step), 0u);
            }
            if (s.kind == rate_stage_dft && s.dft_filter_num == 0) {
                EXPECT_EQ(s.L, c.pre_L);
                EXPECT_EQ(s.M, c.pre_M);
            }
            if (s.kind == rate_stage_dft && s.dft_filter_num == 1) {
                EXPECT_EQ(s.L, c.post_L);
            }
        }
        if (c.kinds.size() > 1) {
            EXPECT_NEAR(r.att, c.att, 0.01);
            if (c.att_other) {
                EXPECT_NEAR(r.att_other, c.att_other, 0.01);
            }
        }
        rate_close(&r, &sh);
    }
}

/* 2822400 -> 44100 halves the rate in the frequency domain in its last
 * stage. */
TEST(RatePlan, FrequencyDomainHalvingAndPowerOfTwoUpsampling)
{
    rate_t r;
    rate_shared_t sh{};
    rate_init(&r, &sh, params(q_high, 2822400, 44100));
    EXPECT_EQ(r.stages[5].step_int, -1);
    rate_close(&r, &sh);
    rate_init(&r, &sh, params(q_high, 44100, 2822400));
    EXPECT_TRUE(r.stages[1].freq_up);
    rate_close(&r, &sh);
    rate_init(&r, &sh, params(q_high, 44100, 2822400, 0));
    EXPECT_FALSE(r.stages[1].freq_up);
    rate_close(&r, &sh);
}

/* A half-band stage fed 5 samples beyond what it keeps makes 3 and eats 6. */
TEST(RateStages, HalfBandCounts)
{
    rate_shared_t sh{};
    stage_t s{};
    s.shared = &sh;
    nki_rate_half_band_stage(&s, 8);
    fifo_t out;
    fifo_create(&s.fifo, sizeof(double));
    fifo_create(&out, sizeof(double));
    auto* d = static_cast<double*>(fifo_reserve(&s.fifo, size_t(s.pre_post) + 5));
    std::fill(d, d + s.pre_post + 5, 1.0);
    s.fn(&s, &out);
    EXPECT_EQ(fifo_occupancy(&out), 3u);
    EXPECT_EQ(fifo_occupancy(&s.fifo), size_t(s.pre_post) + 5 - 6);
    nki_free(s.work);
    fifo_delete(&s.fifo);
    fifo_delete(&out);
}

/* The spectrum-repeating up-sampler (and, doubling, its two-phase form)
 * equals zero-stuffing and filtering: compare L = 2 and 4 with the
 * shortcut against the same stage forced onto the zero-stuffing path, also
 * where the stage then takes every third sample (2:3). */
TEST(RateStages, PowerOfTwoUpsamplingMatchesZeroStuffing)
{
    for (auto [L, M] : {std::pair{2, 1}, {4, 1}, {2, 3}}) {
        SCOPED_TRACE(std::to_string(L) + "/" + std::to_string(M));
        auto run = [L, M](bool shortcut) {
            rate_shared_t sh{};
            stage_t s{};
            s.shared = &sh;
            nki_rate_dft_stage_init(0, 0.9, 1, std::max(L, M), 130, 50, &s, L, M);
            EXPECT_TRUE(s.freq_up);
            s.freq_up = shortcut;
            fifo_t out;
            fifo_create(&s.fifo, sizeof(double));
            fifo_create(&out, sizeof(double));
            auto* d = static_cast<double*>(fifo_reserve(&s.fifo, 20000));
            for (int i = 0; i < 20000; ++i)
                d[i] = std::sin(i * 0.3) + 0.25 * std::cos(i * 1.1);
            s.fn(&s, &out);
            std::vector<double> y(static_cast<const double*>(fifo_read_ptr(&out)),
                                  static_cast<const double*>(fifo_read_ptr(&out)) +
                                      fifo_occupancy(&out));
            fifo_delete(&s.fifo);
            fifo_delete(&out);
            nki_free(s.work);
            EXPECT_EQ(sh.doubling[0] != nullptr, L == 2);
            nki_free(sh.doubling[0]);
            nki_clear_dft_filter(&sh.dft_filter[0]);
            return y;
        };
        std::vector<double> a = run(true), b = run(false);
        ASSERT_EQ(a.size(), b.size());
        ASSERT_GT(a.size(), 20000u * L / M - 2000);
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_NEAR(a[i], b[i], 1e-9) << i;
    }
}

/* Output length floor(N out/in + 0.5), and the same samples whatever the
 * pieces the input arrives in. */
TEST(RateFlow, ExactLengthAndChunkingInvariance)
{
    const conversion cs[] = {{44100, 48000}, {48000, 44100}, {2822400, 44100}, {44100, 2822400},
                             {44100, 44101}, {96000, 8000},  {8000, 96000}};
    for (const conversion& c : cs)
        for (const quality_t* q : {&q_low, &q_high, &q_very})
            for (size_t n : {size_t(0), size_t(1), size_t(7), size_t(100000)}) {
                /* The DSD-rate rows stay short (the program's tests run
                 * them long). */
                bool const dsd = std::max(c.in, c.out) > 1e6;
                if (dsd && n == 100000)
                    n = 4410;
                SCOPED_TRACE(std::to_string(int(c.in)) + " -> " + std::to_string(int(c.out)) + " " +
                             q->name + " n=" + std::to_string(n));
                auto gen = [](size_t i) { return std::sin(0.01 * double(i)) * 0.5; };
                std::vector<double> a = resample(params(*q, c.in, c.out), n, gen);
                EXPECT_EQ(a.size(), size_t(std::floor(double(n) * c.out / c.in + 0.5)));
                if (n == 100000 && !dsd) {
                    std::vector<double> b = resample(params(*q, c.in, c.out), n, gen, 37);
                    std::vector<double> d = resample(params(*q, c.in, c.out), n, gen, 4099);
                    EXPECT_EQ(a, b);
                    EXPECT_EQ(a, d);
                }
            }
}

/* A one-bit stream (every sample +-full scale) decimated through the sign
 * tables gives the plain kernels' output within 1e-12 of full scale, the
 * same length, and the same samples whatever the chunking; a sample of any
 * other value hands the rest of the stream to the plain kernel. */
TEST(RateOneBit, MatchesPlainKernels)
{
    double const full = 2147483647.0, tol = 1e-12 * 2147483648.0;
    auto sign = [full](size_t i) {
        uint64_t x = (i + 1) * 0x9e3779b97f4a7c15u;
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9u;
        return (x >> 40 & 1) ? full : -full;
    };
    struct row {
        const char* name;
        size_t n;
        std::function<double(size_t)> gen;
    } const rows[] = {
        {"one-bit", 120000, sign},
        {"one other sample", 120000, [&](size_t i) { return i == 50001 ? 0.25 * full : sign(i); }},
        {"zero at the start", 120000, [&](size_t i) { return i == 0 ? 0.0 : sign(i); }},
        {"one-bit, short", 41, sign},
    };
    for (const quality_t* q : {&q_high, &q_very})
        for (double out_rate : {88200.0, 44100.0})
            for (const row& r : rows) {
                SCOPED_TRACE(std::string(q->name) + " " + std::to_string(int(out_rate)) + " " +
                             r.name);
                size_t const n = r.n;
                rate_params_t plain = params(*q, 2822400, out_rate), bits = plain;
                bits.in_precision = 1;
                std::vector<double> a = resample(plain, n, r.gen);
                std::vector<double> b = resample(bits, n, r.gen);
                ASSERT_EQ(a.size(), b.size());
                ASSERT_EQ(a.size(), size_t(std::floor(double(n) * out_rate / 2822400 + 0.5)));
                double worst = 0, rms = 0;
                for (size_t i = 0; i < a.size(); ++i)
                    worst = std::max(worst, std::fabs(a[i] - b[i])), rms += a[i] * a[i];
                EXPECT_LE(worst, tol);
                if (n > 1000) {
                    EXPECT_GT(rms / double(a.size()), 1e-4 * full * full); /* not silence */
                }
                EXPECT_EQ(b, resample(bits, n, r.gen, 37));
                EXPECT_EQ(b, resample(bits, n, r.gen, 4099));
            }
}

/* The tables are what runs on a one-bit stream (not a silent fallback),
 * and the first other value found is where the plain kernel takes over. */
TEST(RateOneBit, KernelChoice)
{
    rate_params_t a = params(q_high, 2822400, 88200);
    a.in_precision = 1;
    for (size_t other : {size_t(0), size_t(3000)}) {
        rate_t r;
        rate_shared_t sh{};
        rate_init(&r, &sh, a);
        ASSERT_NE(r.stages[0].lut, nullptr);
        EXPECT_EQ(r.stages[1].lut, nullptr);
        double* d = rate_input(&r, 8000);
        for (size_t i = 0; i < 8000; ++i)
            d[i] = i == other && other ? 1.0 : (i % 3 ? 2147483647.0 : -2147483647.0);
        rate_process(&r);
        EXPECT_EQ(r.stages[0].other_at,
                  other ? uint64_t(other) + uint64_t(r.stages[0].preload) : UINT64_MAX);
        rate_close(&r, &sh);
    }
    a.in_precision = 16;
    rate_t r;
    rate_shared_t sh{};
    rate_init(&r, &sh, a);
    EXPECT_EQ(r.stages[0].lut, nullptr);
    rate_close(&r, &sh);
}

/* The sign packing has a vector and a plain form (the machine picks one):
 * both give bit t for a positive x[t], whatever the values. */
TEST(RateOneBit, SignPackingFormsAgree)
{
    std::vector<double> x(64 * 40);
    uint64_t st = 7;
    for (double& v : x) {
        st = st * 6364136223846793005u + 1442695040888963407u;
        v = std::ldexp(double(st >> 11) / 9007199254740992.0, int(st % 60) - 30);
        if (st >> 63)
            v = -v;
    }
    x[5] = 0.0, x[6] = -0.0, x[70] = 2147483647.0, x[71] = -2147483647.0;
    for (size_t w = 0; w < x.size() / 64; ++w) {
        uint64_t expected = 0;
        for (int t = 0; t < 64; ++t)
            expected |= uint64_t(!std::signbit(x[64 * w + size_t(t)])) << t;
        EXPECT_EQ(nki_rate_signs64(&x[64 * w], false), expected) << w;
        EXPECT_EQ(nki_rate_signs64(&x[64 * w], true), expected) << w;
    }
}

} // namespace
