/* The biquad family in a chain: argument errors as a table, the designs
 * that remove themselves, the rate limits, and every kind's response
 * (magnitude and phase at ten frequencies) measured with numpy on stepped
 * tones against its own transcription of the designs. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

// Runs one effect at a time between a source and a sink, and judges it by the stage that refused
// it, the messages it left, the slots in the chain or the samples that came out. Each test takes
// its plan from plan_of, changes fields where it needs to, and hands it to run_chain. Bad
// arguments show in the result's options, designs refused for their rate in its added. The last
// test writes inputs and outputs to temporary files and leaves the verdict to a Python script, so
// it needs the interpreter at this path.
const char* const python = "/usr/bin/python3";

// Builds a plan of 4800 samples, a tenth of a second at the default rate. Callers may overwrite
// any field before the run, as the numpy test does with generator and total.
ChainPlan plan_of(const std::string& effect, std::vector<std::string> args, double rate = 48000)
{
    ChainPlan s;
    s.effects = {{effect, std::move(args)}};
    s.rate = rate;
    s.precision = 24;
    // The product is cut to 32 bits and shifted to 0 .. 2^28 - 1, then centred, so samples lie
    // within +-2^27, a sixteenth of full scale (about -24 dB). The value depends on i alone, so
    // two runs get the same input and their outputs can be compared sample by sample.
    s.generator = [](uint64_t i) { return int32_t(uint32_t(i * 2654435761u) >> 4) - (1 << 27); };
    s.total = 4800;
    return s;
}

TEST(Biquad, ArgumentErrorsGiveTheUsage)
{
    struct row {
        const char* effect;
        std::vector<std::string> args;
    } rows[] = {
        {"highpass", {}},
        {"highpass", {"100", "0.7q", "3"}},
        {"highpass", {"-1", "100", "0.7q"}}, /* one pole: frequency only */
        {"highpass", {"100x"}},
        {"highpass", {"0"}},
        {"highpass", {"100", "0"}},
        {"highpass", {"100", "-1"}},
        {"highpass", {"100", "0.5s"}}, /* slope is for shelves */
        {"highpass", {"100", "0.5qq"}},
        {"lowpass", {"100", "0.5b"}},
        {"bandpass", {"1000"}},
        {"bandpass", {"-c", "1000", "2z"}},
        {"bandreject", {"1000", "1"}, /* fine: h is the default */},
        {"allpass", {"-1", "1000", "1q"}},
        {"bass", {}},
        {"bass", {"3dB"}},
        {"bass", {"3", "100", "1.5s"}}, /* a slope above 1 */
        {"treble", {"3", "3000", "0.5s", "x"}},
        {"equalizer", {"1000", "1q"}},
        {"equalizer", {"1000", "1q", "x"}},
        {"band", {"-n", "1000", "1q", "2"}},
        {"deemph", {"1"}},
        {"riaa", {"1"}},
        {"biquad", {}},
        {"biquad", {"1", "0", "0", "1", "0"}},
        {"biquad", {"1", "0", "0", "1", "0", "0x"}},
        {"biquad", {"1", "0", "0", "0", "0", "0"}}, /* no a0 */
    };
    for (const row& r : rows) {
        // The inner parentheses make a std::string first; r.effect + " " would add two pointers
        // and not compile.
        SCOPED_TRACE(r.effect + (" " + ::testing::PrintToString(r.args)));
        // The log is not passed to run_chain, so it must exist before the run to catch what the
        // run reports.
        MessageLog log;
        const ChainResult res = run_chain(plan_of(r.effect, r.args));
        // The one valid row is recognised by its effect name, so any further bandreject row would
        // also be expected to run.
        if (std::string(r.effect) == "bandreject") {
            EXPECT_TRUE(res.ok()) << log.dump();
            continue;
        }
        // The refusal must come from the options stage, before the effect is added to a chain. Any
        // message at level 1 will do here; its wording is not compared.
        EXPECT_NE(res.options, NYK_SUCCESS);
        EXPECT_FALSE(log.lines(1).empty());
    }
}

TEST(Biquad, LevelShapersOfZeroGainLeaveTheChain)
{
    const std::vector<std::string> none[] = {
        {"bass", "0"}, {"treble", "0", "5000"}, {"equalizer", "1000", "1q", "0"}};
    for (const auto& words : none) {
        SCOPED_TRACE(::testing::PrintToString(words));
        MessageLog log;
        // Iterators do not convert to strings, so the braces pick the vector's range constructor
        // and drop the effect name: {"treble", "0", "5000"} gives the arguments {"0", "5000"}.
        ChainPlan s = plan_of(words[0], {words.begin() + 1, words.end()});
        const ChainResult res = run_chain(s);
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(res.slots, 2u); /* source and sink alone */
        EXPECT_TRUE(log.has(3, "has no effect in this configuration")) << log.dump();
    }
    // The counterpart: even 0.1 dB is a real gain, so bass keeps its slot between source and sink.
    EXPECT_EQ(run_chain(plan_of("bass", {"0.1"})).slots, 3u);
}

// The arguments here are well formed; only the sample rate makes them impossible. At 48000 the
// limit is 24000 Hz, which both 30000 and 25k exceed.
TEST(Biquad, RatesTheDesignsCannotServeFail)
{
    struct row {
        const char* effect;
        std::vector<std::string> args;
        double rate;
        const char* message;
    } rows[] = {
        {"highpass",
         {"30000"},
         48000,
         "frequency must be less than half the sample-rate (Nyquist rate)"},
        {"equalizer",
         {"25k", "1q", "3"},
         48000,
         "frequency must be less than half the sample-rate (Nyquist rate)"},
        {"riaa", {}, 22050, "Sample rate must be 44.1k, 48k, 88.2k, or 96k"},
        {"deemph", {}, 96000, "sample rate must be 44100 (audio-CD) or 48000 (DAT)"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.effect);
        MessageLog log;
        const ChainResult res = run_chain(plan_of(r.effect, r.args, r.rate));
        // Options must pass and adding must fail, which pins the check to the point where the rate
        // is known. An error raised while parsing would fail this test.
        EXPECT_EQ(res.options, NYK_SUCCESS);
        EXPECT_NE(res.added, NYK_SUCCESS);
        EXPECT_TRUE(log.has(1, r.message)) << log.dump();
    }
}

/* The six coefficients as given are the filter: the cookbook's Butterworth
 * high-pass at 100 Hz / 48 kHz typed in gives highpass 100's samples. */
TEST(Biquad, SixCoefficientsAreTheFilter)
{
    // The width is a Q of sqrt(0.5), which highpass must use by default for the two runs to agree.
    // Here w0 is about 0.01309 and alpha about 0.00926.
    const double w0 = 2 * M_PI * 100 / 48000, alpha = std::sin(w0) / (2 * std::sqrt(0.5));
    const double c = std::cos(w0);
    auto text = [](double v) {
        char b[40];
        // Seventeen significant digits bring a double back exactly when parsed, so the text form
        // adds no error of its own. The longest such number, with sign and exponent, fits well
        // within 40 bytes.
        std::snprintf(b, sizeof b, "%.17g", v);
        return std::string(b);
    };
    // The order is b0 b1 b2 a0 a1 a2. As a0 is 1 + alpha and not 1, the outputs agree only if the
    // effect scales the other coefficients by it.
    const ChainResult typed =
        run_chain(plan_of("biquad", {text((1 + c) / 2), text(-(1 + c)), text((1 + c) / 2),
                                     text(1 + alpha), text(-2 * c), text(1 - alpha)}));
    const ChainResult designed = run_chain(plan_of("highpass", {"100"}));
    ASSERT_TRUE(typed.ok() && designed.ok());
    ASSERT_EQ(typed.out.size(), designed.out.size());
    int worst = 0;
    for (size_t i = 0; i < typed.out.size(); ++i)
        worst = std::max(worst, std::abs(typed.out[i] - designed.out[i]));
    // One unit of the last place is allowed, since the two sets of coefficients may be rounded
    // differently on their way to the filter.
    EXPECT_LE(worst, 1);
}

/* Headroom: a boost asks the guard upstream for its gain. */
TEST(Biquad, BoostsReserveHeadroom)
{
    double mult = 1;
    ChainPlan s = plan_of("bass", {"6"});
    s.mult = &mult;
    ASSERT_TRUE(run_chain(s).ok());
    // A 6 dB boost needs the level upstream cut by the same amount, a factor of about 0.501.
    EXPECT_NEAR(mult, std::pow(10.0, -6.0 / 20), 1e-12);
    // The first run left its factor in mult, so it starts again from 1. The new plan replaces the
    // old one whole, pointer included, so s.mult has to be set again too.
    mult = 1;
    s = plan_of("treble", {"-6"});
    s.mult = &mult;
    ASSERT_TRUE(run_chain(s).ok());
    // A cut needs no headroom, so the factor must be untouched and an exact comparison is right.
    EXPECT_EQ(mult, 1);
}

/* numpy's judgement: each case's input and output are files of 32-bit
 * samples made of stepped tones; the script fits each tone's complex
 * amplitude after it settled, and compares output / input with the
 * transfer function of the design written out below. */
const char* const judge = R"PY(
import sys, numpy as np
from math import pi, sin, cos, tan, sinh, exp, sqrt, log
def design(kind, fs, fc, gain, width, wt):
    w0 = 2*pi*fc/fs; A = 10**(gain/40); s = sin(w0); c = cos(w0)
    if wt == 'k': width *= 1000; wt = 'h'
    alpha = {'h': lambda: s/(2*fc/width), 'b': lambda: tan(pi*width/fs),
             'o': lambda: s*sinh(log(2)/2*width*w0/s), 'q': lambda: s/(2*width),
             's': lambda: s/2*sqrt((A + 1/A)*(1/width - 1) + 2)}[wt]() if width else 0
    sA = 2*sqrt(A)*alpha; e = exp(-w0)
    if kind == 'LPF': return [(1-c)/2, 1-c, (1-c)/2], [1+alpha, -2*c, 1-alpha]
    if kind == 'HPF': return [(1+c)/2, -(1+c), (1+c)/2], [1+alpha, -2*c, 1-alpha]
    if kind == 'BPF_CSG': return [s/2, 0, -s/2], [1+alpha, -2*c, 1-alpha]
    if kind == 'BPF': return [alpha, 0, -alpha], [1+alpha, -2*c, 1-alpha]
    if kind == 'notch': return [1, -2*c, 1], [1+alpha, -2*c, 1-alpha]
    if kind == 'APF': return [1-alpha, -2*c, 1+alpha], [1+alpha, -2*c, 1-alpha]
    if kind == 'peak': return [1+alpha*A, -2*c, 1-alpha*A], [1+alpha/A, -2*c, 1-alpha/A]
    if kind == 'low':
        return ([A*((A+1)-(A-1)*c+sA), 2*A*((A-1)-(A+1)*c), A*((A+1)-(A-1)*c-sA)],
                [(A+1)+(A-1)*c+sA, -2*((A-1)+(A+1)*c), (A+1)+(A-1)*c-sA])
    if kind == 'high':
        return ([A*((A+1)+(A-1)*c+sA), -2*A*((A-1)+(A+1)*c), A*((A+1)+(A-1)*c-sA)],
                [(A+1)-(A-1)*c+sA, 2*((A-1)-(A+1)*c), (A+1)-(A-1)*c-sA])
    if kind == 'LPF_1': return [1-e, 0, 0], [1, -e, 0]
    if kind == 'HPF_1': return [(1+e)/2, -(1+e)/2, 0], [1, -e, 0]
    if kind == 'AP1': return [e, -1, 0], [1, -e, 0]
    if kind == 'AP2': return [1-s, -2*c, 1+s], [1+s, -2*c, 1-s]
    if kind in ('SPK', 'SPK_N'):
        bw = {'q': fc/width if width else 0, 'h': width, 'o': fc*(2**width-1)*2**(-width/2)}[wt]
        if not width: bw = fc/2
        r = exp(-2*pi*bw/fs); a1 = -4*r/(1+r)*cos(2*pi*fc/fs)
        b0 = sqrt(1 - a1*a1/(4*r))*(1-r)
        if kind == 'SPK_N': b0 = sqrt(((1+r)**2 - a1*a1)*(1-r)/(1+r))
        return [b0, 0, 0], [1, a1, r]
    if kind == 'deemph':
        # a high shelf of -9.477 dB at 5283 Hz, slope 0.4845, at 44.1 kHz
        return design('high', fs, 5283, -9.477, 0.4845, 's')
    if kind == 'riaa':
        z = {44100: (-0.2014898, 0.923382), 48000: (-0.1766069, 0.932159)}[int(fs)]
        p = {44100: (0.7083149, 0.9924091), 48000: (0.7396325, 0.993133)}[int(fs)]
        b = np.array([1, -(z[0]+z[1]), z[0]*z[1]]); a = [1, -(p[0]+p[1]), p[0]*p[1]]
        return list(b/abs(response(b, a, fs, 1000))), a
def response(b, a, fs, f):
    z = np.exp(-2j*pi*f/fs)
    return (b[0] + b[1]*z + b[2]*z*z)/(a[0] + a[1]*z + a[2]*z*z)
def amplitude(v, t, f, fs):
    m = np.stack([np.cos(2*pi*f*t/fs), np.sin(2*pi*f*t/fs)], 1)
    c = np.linalg.lstsq(m, v, rcond=None)[0]
    return c[0] - 1j*c[1]
bad = 0
for line in open(sys.argv[1]):
    w = line.split()
    inp, out, fs, seg, settle = w[0], w[1], float(w[2]), int(w[3]), int(w[4])
    kind, fc, gain, width, wt = w[5], float(w[6]), float(w[7]), float(w[8]), w[9]
    freqs = [float(f) for f in w[10:]]
    x = np.fromfile(inp, '<i4').astype(float); y = np.fromfile(out, '<i4').astype(float)
    assert len(x) == len(y) == seg*len(freqs)
    b, a = design(kind, fs, fc, gain, width, wt)
    for i, f in enumerate(freqs):
        t = np.arange(seg*i + settle, seg*(i+1))
        h = amplitude(y[t], t, f, fs)/amplitude(x[t], t, f, fs)
        ref = response(b, a, fs, f)
        ddb = 20*np.log10(abs(h)/abs(ref)); dphase = np.degrees(np.angle(h/ref))
        ok = abs(ddb) <= 0.05 and abs(dphase) <= 0.5 or abs(h - ref) < 1e-4
        if not ok:
            bad += 1
            print('%s %s at %g Hz: %.4f dB, %.3f deg off (%.3f dB)' % (
                kind, ' '.join(w[5:10]), f, ddb, dphase, 20*np.log10(abs(ref))))
sys.exit(1 if bad else 0)
)PY";

// One case: what the effect is given and what the script should compare it with. The script skips
// the width letter when the width is 0, so "-" serves there, except for SPK and SPK_N, which look
// the letter up regardless; hence "0 h" for the plain band case.
struct judged {
    const char* effect;
    std::vector<std::string> args;
    /* The judge's words: kind fc gain width width-letter ("-": none). */
    const char* design;
    double rate = 48000;
};

TEST(Biquad, ResponsesFollowTheDesignsMeasuredWithNumpy)
{
    if (run({python, "-c", "import numpy"}).status != 0)
        GTEST_SKIP() << "numpy is not installed";
    // The design words spell out the defaults the arguments leave out: bass 6 is judged as 100 Hz
    // with slope 0.5. Their order is also fixed, gain before width, so equalizer 1000 1q -6
    // becomes "peak 1000 -6 1 q". The script has riaa constants for 44100 and 48000 only, and its
    // deemph shelf is the one for 44100.
    const judged cases[] = {
        {"highpass", {"100"}, "HPF 100 0 0.70710678118654757 q"},
        {"highpass", {"-2", "1k", "2q"}, "HPF 1000 0 2 q"},
        {"highpass", {"-1", "100"}, "HPF_1 100 0 0 -"},
        {"lowpass", {"1000"}, "LPF 1000 0 0.70710678118654757 q", 8000},
        {"lowpass", {"5000", "1o"}, "LPF 5000 0 1 o"},
        {"lowpass", {"-1", "3000"}, "LPF_1 3000 0 0 -"},
        {"bandpass", {"1000", "200h"}, "BPF 1000 0 200 h"},
        {"bandpass", {"-c", "1000", "0.2k"}, "BPF_CSG 1000 0 0.2 k"},
        {"bandreject", {"2000", "500b"}, "notch 2000 0 500 b"},
        {"allpass", {"1000", "1q"}, "APF 1000 0 1 q"},
        {"allpass", {"-1", "1000"}, "AP1 1000 0 0 -"},
        {"allpass", {"-2", "1000"}, "AP2 1000 0 0 -"},
        {"bass", {"6"}, "low 100 6 0.5 s"},
        {"bass", {"-10", "300", "1q"}, "low 300 -10 1 q"},
        {"treble", {"-3"}, "high 3000 -3 0.5 s"},
        {"treble", {"8", "6000", "0.3s"}, "high 6000 8 0.3 s"},
        {"equalizer", {"1000", "1q", "-6"}, "peak 1000 -6 1 q"},
        {"equalizer", {"200", "2o", "9"}, "peak 200 9 2 o"},
        {"band", {"1000"}, "SPK 1000 0 0 h"},
        {"band", {"-n", "2000", "300h"}, "SPK_N 2000 0 300 h"},
        {"deemph", {}, "deemph 0 0 0 -", 44100},
        {"riaa", {}, "riaa 0 0 0 -", 44100},
        {"riaa", {}, "riaa 0 0 0 -", 48000},
    };
    TempDir dir;
    std::ofstream list(dir.file("cases"));
    int n = 0;
    for (const judged& c : cases) {
        /* Ten tones from 25 Hz to 0.42 of the rate, spaced by octaves and
         * a bit, each long enough to settle. */
        std::vector<double> freqs;
        // Each tone is the previous one times a fixed ratio. At 48000 that is 806.4^(1/9), about
        // 2.10, giving 25, 52.6, 110.6 and so on up to 20160 Hz.
        for (int i = 0; i < 10; ++i)
            freqs.push_back(25 * std::pow(0.42 * c.rate / 25, i / 9.0));
        // A tone lasts a quarter of a second. At 48000 that is 12000 samples, of which the script
        // ignores the first 4000 and fits the other 8000, still about four cycles of the 25 Hz
        // tone.
        const size_t seg = size_t(c.rate / 4), settle = seg / 3;
        ChainPlan s = plan_of(c.effect, c.args, c.rate);
        s.generator = [freqs, seg, rate = c.rate](uint64_t i) {
            // The index stays in range only while i is below s.total, which is set to exactly one
            // segment per tone.
            const double f = freqs[i / seg];
            // An amplitude of 1e8 is about 4.7 % of full scale, leaving some 26 dB for a design to
            // boost before it would clip and spoil the fit.
            return int32_t(std::lround(1e8 * std::sin(2 * M_PI * f * double(i) / rate)));
        };
        s.total = seg * freqs.size();
        MessageLog log;
        const ChainResult res = run_chain(s);
        ASSERT_TRUE(res.ok()) << c.effect << " " << log.dump();
        // The generator is a pure function of i, so calling it again yields the very samples the
        // effect was fed.
        std::vector<int32_t> in(s.total);
        for (uint64_t i = 0; i < s.total; ++i)
            in[i] = s.generator(i);
        // Files are numbered because several cases share an effect name.
        const std::string base = dir.file(std::to_string(n++));
        // The samples go out as raw 4-byte integers in the host's order; the script reads them as
        // little-endian.
        write_file(base + ".in", std::string((const char*)in.data(), in.size() * 4));
        write_file(base + ".out", std::string((const char*)res.out.data(), res.out.size() * 4));
        // The script splits this line on white space and takes the words by position: input,
        // output, rate, segment, settle, five design words, then the tones. Paths must therefore
        // hold no spaces.
        list << base << ".in " << base << ".out " << c.rate << ' ' << seg << ' ' << settle << ' '
             << c.design;
        // The stream prints six significant digits, so a tone may be slightly rounded. Input and
        // output are fitted at the same rounded frequency, and the error largely cancels in their
        // ratio.
        for (double f : freqs)
            list << ' ' << f;
        list << '\n';
    }
    // Closing flushes the list; otherwise the script could read it with its last lines still in
    // the buffer.
    list.close();
    // With -c the script's first argument is the list, so one interpreter judges all cases
    // together.
    const RunResult judged = run({python, "-c", judge, dir.file("cases")});
    // The status is 1 if any tone is off by more than 0.05 dB or 0.5 degrees, unless the complex
    // error is under 1e-4, which spares deep notches where ratios mean little. The printed text
    // names each tone that failed.
    EXPECT_EQ(judged.status, 0) << judged.out << judged.err;
}

} // namespace
