/* Resampling throughput on one core, beside two resamplers from Debian
 * (used here only, when configure finds them): 3 minutes of stereo
 * 44.1 -> 48 kHz, 48 -> 44.1 kHz and 44.1 -> 96 kHz at -h and -v, and
 * 3 minutes of DSD64 stereo (+-full scale) -> 88.2 kHz at the default
 * quality.  Each row gives the seconds taken, the speed as a multiple of
 * real time, and the rejection measured on the same multitone signal
 * (worst alias or image relative to the pass-band tones, 64-bit float
 * output for ours, 32-bit float for theirs, which is all they offer).
 * Times are the best of several runs taken in turns.  Arguments: seconds
 * (180), "dsd" (the last row alone) or "all", and the number of runs (3).
 */
#include "dsp/dsp.h"
#include "dsp/rate.h"
#include "nyk_i.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifdef NYK_HAVE_SAMPLERATE
#include <samplerate.h>
#endif
#ifdef NYK_HAVE_SPEEXDSP
#include <speex/speex_resampler.h>
#endif

namespace
{

/* A stereo resampler fed interleaved blocks. */
struct resampler {
    // Instances are deleted through unique_ptr<resampler>, so the derived destructors that release
    // the library states depend on this being virtual.
    virtual ~resampler() = default;
    /* Appends the output of n frames. */
    virtual void process(const double* in, size_t frames, std::vector<double>& out) = 0;
};

// Turns the wanted rejection in bits into a pass-band width in percent: bits become decibels at
// 6.0206 each, then a fitted curve gives the width. For 20 bits, r is 120.4 and the result about
// 91.4; for 28 bits it is about 91.2.
double bw_0dB(double bits)
{
    double const r = bits * 6.0206;
    return 100 - 5 / ((1.6e-6 * r - 0.00075) * r + 0.646);
}

// Two single-channel converters sharing one rate_shared_t; process splits the frames between them
// and joins their outputs again.
struct ours : resampler {
    rate_t r[2];
    rate_shared_t sh{};
    std::vector<double> tmp;
    ours(double in, double out, double bits)
    {
        // factor is input over output, the inverse of the ratio the other two resamplers keep. The
        // 1e6 test tells DSD rates from PCM ones, so 2822400 gets an in_precision of 1 and 48000
        // gets 0.
        rate_params_t const a{.factor = in / out,
                              .in_rate = in,
                              .out_rate = out,
                              .bits = bits,
                              .phase = 50,
                              .bw_pc = bw_0dB(bits),
                              .anti_aliasing_pc = 100,
                              .rolloff = rolloff_small,
                              .maintain_3dB_pt = false,
                              .use_hi_prec_clock = false,
                              .interpolator = -1,
                              .max_coefs_size = 400,
                              .noSmallIntOpt = false,
                              .in_precision = in > 1e6 ? 1u : 0u};
        rate_init(&r[0], &sh, a);
        rate_init(&r[1], &sh, a);
    }
    ~ours() override
    {
        // Both channels use sh, so it goes to one close and the other gets null; it must not be
        // torn down twice.
        rate_close(&r[0], &sh);
        rate_close(&r[1], nullptr);
    }
    void process(const double* in, size_t frames, std::vector<double>& out) override
    {
        size_t got[2];
        for (int c = 0; c < 2; ++c) {
            // The samples are written straight into the converter's own input space, which spares
            // an intermediate buffer.
            double* d = rate_input(&r[c], frames);
            for (size_t i = 0; i < frames; ++i)
                d[i] = in[2 * i + size_t(c)];
            rate_process(&r[c]);
            got[c] = rate_output_available(&r[c]);
        }
        // Frames need a sample from both channels, so the smaller count decides how many are
        // taken; a surplus in one channel is not asked for in this call.
        size_t const n = std::min(got[0], got[1]), base = out.size();
        out.resize(base + 2 * n);
        for (int c = 0; c < 2; ++c) {
            // k carries the wanted count in and the delivered count out, hence a fresh copy of n
            // for each channel.
            size_t k = n;
            const double* o = rate_output(&r[c], &k);
            for (size_t i = 0; i < k; ++i)
                out[base + 2 * i + size_t(c)] = o[i];
        }
    }
};

#ifdef NYK_HAVE_SAMPLERATE
// The library works on floats, so the conversion from double is part of its measured time.
struct src : resampler {
    SRC_STATE* s;
    double ratio;
    std::vector<float> fin, fout;
    src(double in, double out, int type) : ratio(out / in)
    {
        int err;
        s = src_new(type, 2, &err);
    }
    ~src() override { src_delete(s); }
    void process(const double* in, size_t frames, std::vector<double>& out) override
    {
        fin.assign(in, in + 2 * frames);
        // Room for the expected output plus 64 spare frames, two floats each: 8192 frames from
        // 44100 to 48000 give 8980 frames, or 17960 floats.
        fout.resize(size_t(double(frames) * ratio + 64) * 2);
        SRC_DATA d{};
        d.data_in = fin.data();
        d.input_frames = long(frames);
        d.data_out = fout.data();
        d.output_frames = long(fout.size() / 2);
        d.src_ratio = ratio;
        // One call may use just part of the input, so the pointer moves two floats per frame used
        // until none is left. end_of_input stays zero from the initialiser, which tells the
        // library that more blocks follow and keeps its filter state running.
        while (d.input_frames > 0) {
            src_process(s, &d);
            out.insert(out.end(), fout.begin(), fout.begin() + 2 * d.output_frames_gen);
            d.data_in += 2 * d.input_frames_used;
            d.input_frames -= d.input_frames_used;
        }
    }
};
#endif

#ifdef NYK_HAVE_SPEEXDSP
struct speex : resampler {
    SpeexResamplerState* s;
    double ratio;
    std::vector<float> fin, fout;
    speex(double in, double out, int q) : ratio(out / in)
    {
        int err;
        s = speex_resampler_init(2, spx_uint32_t(in), spx_uint32_t(out), q, &err);
        // Drops the zeros the filter would otherwise put out first, before real signal arrives.
        speex_resampler_skip_zeros(s);
    }
    ~speex() override { speex_resampler_destroy(s); }
    void process(const double* in, size_t frames, std::vector<double>& out) override
    {
        fin.assign(in, in + 2 * frames);
        fout.resize(size_t(double(frames) * ratio + 64) * 2);
        const float* p = fin.data();
        size_t left = frames;
        while (left) {
            // Both counts are frames per channel and work both ways: available input and room
            // going in, frames consumed and written coming out.
            spx_uint32_t il = spx_uint32_t(left), ol = spx_uint32_t(fout.size() / 2);
            speex_resampler_process_interleaved_float(s, p, &il, fout.data(), &ol);
            out.insert(out.end(), fout.begin(), fout.begin() + 2 * ol);
            p += 2 * il;
            left -= il;
        }
    }
};
#endif

using factory = std::function<std::unique_ptr<resampler>()>;

/* Seconds to resample `seconds` of stereo from a repeated block. */
double time_it(const factory& make, double in_rate, double seconds, bool dsd)
{
    // Runs whole blocks, so the duration is rounded up: 180 s at 44100 is 7938000 frames, which
    // takes 969 blocks, 48 frames more than asked.
    size_t const block = 8192;
    std::vector<double> buf(2 * block);
    uint32_t lcg = 1;
    for (size_t i = 0; i < buf.size(); ++i) {
        if (dsd) {
            lcg = lcg * 1664525u + 1013904223u;
            // The top bit of the generator picks plus or minus full scale on the 32-bit sample
            // scale, drawn anew for each channel.
            buf[i] = (lcg >> 31) ? 2147483647.0 : -2147483647.0;
        } else
            buf[i] = 0.5 * std::sin(2 * M_PI * 997 * double(i / 2) / in_rate);
    }
    // Built before the clock starts, so setting up the filters is not counted.
    auto r = make();
    std::vector<double> out;
    out.reserve(4 * block * 64);
    size_t const total = size_t(seconds * in_rate);
    auto const t0 = std::chrono::steady_clock::now();
    for (size_t done = 0; done < total; done += block) {
        r->process(buf.data(), block, out);
        // Clearing keeps the reserved capacity, so the timed loop need not allocate for out again.
        out.clear();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

/* Worst spectral line outside the pass-band tones, relative to them. */
double rejection(const factory& make, double in, double out)
{
    int const n = 1 << 16;
    double const nyq = std::min(in, out) / 2;
    std::vector<double> pass, stop;
    for (double pc : {0.01, 0.2, 0.5, 0.7, 0.9})
        pass.push_back(pc * nyq);
    // When the rate goes down, tones between the two Nyquist limits test the alias rejection. For
    // 48000 to 44100 they are 22491, 22791, 23091 and 23391 Hz; the first would fold to 21609 Hz.
    // When it goes up, the images of the pass-band tones are what is looked for.
    if (in > out)
        for (double f = nyq * 1.02; f < in / 2 * 0.98 && stop.size() < 6; f += (in / 2 - nyq) / 6.5)
            stop.push_back(f);
    double const amp = 0.1;
    // Enough input for about n + 40000 output frames: the analysis skips the first 20000, where
    // the filter starts up, and leaves a similar margin at the end for output still held back.
    size_t const frames = size_t(double(n + 40000) * in / out);
    std::vector<double> x(2 * frames);
    for (size_t i = 0; i < frames; ++i) {
        double v = 0;
        for (double f : pass)
            v += amp * std::sin(2 * M_PI * f / in * double(i) + f);
        for (double f : stop)
            v += amp * std::sin(2 * M_PI * f / in * double(i) + 2 * f);
        x[2 * i] = x[2 * i + 1] = v;
    }
    auto r = make();
    std::vector<double> y;
    r->process(x.data(), frames, y);
    size_t const len = size_t(n);
    std::vector<double> w(len, 1.0), seg(len), p(len / 2 + 1);
    // Applied to ones, this leaves the window itself in w, whose sum is needed below to scale the
    // spectrum.
    nki_apply_kaiser(w.data(), n, 26);
    double sum = 0;
    for (double v : w)
        sum += v;
    for (size_t i = 0; i < size_t(n); ++i)
        seg[i] = y[2 * (20000 + i)] * w[i];
    nki_power_spectrum(n, seg.data(), p.data());
    double worst = 0;
    for (size_t k = 0; k < p.size(); ++k) {
        bool near = false;
        // A tone sits at bin f / out * n, so 11025 Hz at 48000 is near bin 15053. The 14 bins on
        // either side hold the window's main lobe and do not count as error.
        for (double f : pass)
            near |= std::fabs(double(k) - f / out * n) < 14;
        // A sine of amplitude A peaks at (A * sum / 2) squared, so the division leaves A squared.
        if (!near)
            worst = std::max(worst, p[k] / (sum * sum / 4));
    }
    // Tone level minus worst line: with amp 0.1 and a worst of 1e-18 this is -20 + 180 = 160 dB.
    // The floor keeps the logarithm finite if nothing is found.
    return 20 * std::log10(amp) - 10 * std::log10(std::max(worst, 1e-320));
}

// Holds a factory and not an instance, so each run starts with fresh filter state.
struct entry {
    const char* name;
    factory make;
};

/* The best of `rounds` runs each, taken in turns so that a busy spell of
 * the (shared) machine weighs on every resampler of a conversion alike. */
void table(const std::vector<entry>& es, double in, double out, double seconds, bool dsd,
           bool first_is_ref, int rounds)
{
    std::vector<double> t(es.size(), HUGE_VAL);
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < es.size(); ++i)
            t[i] = std::min(t[i], time_it(es[i].make, in, seconds, dsd));
    for (size_t i = 0; i < es.size(); ++i) {
        // The multitone signal has many levels, unlike the two-level DSD input, so that row shows
        // no figure.
        std::string const rej =
            dsd ? "n/a" : std::to_string(rejection(es[i].make, in, out)).substr(0, 5) + " dB";
        // Above 1 means faster than the first entry, whose own row shows 1.
        std::string const vs = first_is_ref ? std::to_string(t[0] / t[i]).substr(0, 5) + "x" : "";
        std::printf("| %-8s -> %-7g | %-26s | %7.3f s | %7.0fx | %8s | %9s |\n",
                    std::to_string(int(in)).c_str(), out, es[i].name, t[i], seconds / t[i],
                    vs.c_str(), rej.c_str());
    }
}

} // namespace

int main(int argc, char** argv)
{
    double const seconds = argc > 1 ? std::atof(argv[1]) : 180;
    std::printf("%g s of stereo per row, one core; speed is input duration / time; 'vs fastest' "
                "is SRC_SINC_FASTEST's time / this time\n\n",
                seconds);
    std::printf("| conversion          | resampler                  | time      | realtime | vs "
                "fastest | rejection |\n|---|---|---|---|---|---|\n");
    struct conv {
        double in, out;
    } const convs[] = {{44100, 48000}, {48000, 44100}, {44100, 96000}};
    bool const dsd_only = argc > 2 && std::string(argv[2]) == "dsd";
    // At least one round, or the times would stay at their infinite start value.
    int const rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    for (const conv& c : convs) {
        if (dsd_only)
            break;
        std::vector<entry> es;
        bool ref = false;
#ifdef NYK_HAVE_SAMPLERATE
        ref = true;
        // Must be pushed first, since table takes entry 0 as the reference. The factories capture
        // c by reference, which holds because table runs within the same pass of the loop.
        es.push_back({"SRC_SINC_FASTEST",
                      [&] { return std::make_unique<src>(c.in, c.out, SRC_SINC_FASTEST); }});
        es.push_back({"SRC_SINC_BEST_QUALITY",
                      [&] { return std::make_unique<src>(c.in, c.out, SRC_SINC_BEST_QUALITY); }});
#endif
#ifdef NYK_HAVE_SPEEXDSP
        es.push_back(
            {"speexdsp quality 10", [&] { return std::make_unique<speex>(c.in, c.out, 10); }});
#endif
        es.push_back({"nyk rate -h", [&] { return std::make_unique<ours>(c.in, c.out, 20); }});
        es.push_back({"nyk rate -v", [&] { return std::make_unique<ours>(c.in, c.out, 28); }});
        table(es, c.in, c.out, seconds, false, ref, rounds);
    }
    // A 32 to 1 reduction, with no reference entry to compare against.
    table({{"nyk rate (default)", [] { return std::make_unique<ours>(2822400, 88200, 20); }}},
          2822400, 88200, seconds, true, false, rounds);
    return 0;
}
