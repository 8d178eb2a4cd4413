/* The sinc effect in a chain: its words (a frequency such as "-3000" is no
 * switch), its errors, each kind passing and stopping the tones it should
 * with the sign and timing of the input, and its impulse responses judged
 * by numpy: stop band, pass-band ripple and transition band as asked, and
 * the phase responses of -M, -I and -L. */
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

const char* const python = "/usr/bin/python3";
constexpr double rate = 48000;
constexpr double amplitude = 1e9;

ChainPlan tone_plan(std::vector<std::string> args, double f, uint64_t total = 24000)
{
    ChainPlan s;
    s.effects = {{"sinc", std::move(args)}};
    s.rate = rate;
    s.precision = 24;
    s.generator = [f](uint64_t i) {
        return int32_t(std::lround(amplitude * std::sin(2 * M_PI * f * double(i) / rate)));
    };
    s.total = total;
    return s;
}

/* A single full-scale-ish spike at `at` of `total` samples. */
ChainPlan impulse_plan(std::vector<std::string> args, uint64_t at, uint64_t total)
{
    ChainPlan s = tone_plan(std::move(args), 0, total);
    s.generator = [at](uint64_t i) { return i == at ? int32_t(1 << 30) : 0; };
    return s;
}

TEST(Sinc, WordsItAccepts)
{
    const std::vector<std::string> accepted[] = {
        {"-3000"},
        {"300-3000"},
        {"-a", "100", "-3000"},
        {"1000"},
        {"3000-300"},
        {"-t", "100", "-3000"},
        {"-3000", "-t", "100"},
        {"-n", "201", "1000"},
        {"-b", "5", "1k"},
        {"-M", "1000"},
        {"-I", "-3000"},
        {"-p", "30", "1k-2k"},
        {"-r", "1000"},
        {"-L", "-t", "200", "300-3000", "-t", "500"},
    };
    for (const auto& args : accepted) {
        SCOPED_TRACE(::testing::PrintToString(args));
        MessageLog log;
        const ChainResult res = run_chain(tone_plan(args, 1000, 4800));
        EXPECT_TRUE(res.ok()) << log.dump();
        EXPECT_EQ(res.out.size(), 4800u);
    }
}

TEST(Sinc, ErrorsAndTheirMessages)
{
    struct row {
        std::vector<std::string> args;
        const char* message; /* null: the usage alone */
        bool at_start = false;
    } rows[] = {
        {{}, nullptr},
        {{"-a", "30", "1000"}, "parameter `p->att' must be between 40 and 180"},
        {{"-b", "300", "1000"}, "parameter `p->beta' must be between 0 and 256"},
        {{"-p", "101", "1000"}, "parameter `p->phase' must be between 0 and 100"},
        {{"-n", "5", "1000"}, "parameter `p->num_taps[1]' must be between 11 and 32767"},
        {{"-1000", "-n", "40000"}, "parameter `p->num_taps[1]' must be between 11 and 32767"},
        {{"-x", "1000"}, "invalid option `-x'"},
        {{"-a", "60", "-b", "3", "1000"}, nullptr},
        {{"-t", "100", "-n", "101", "1000"}, nullptr},
        {{"-3000", "-t", "100", "-n", "101"}, nullptr},
        {{"-t", "0.5", "1000"}, nullptr},
        {{"1000", "2000"}, nullptr},
        {{"1000-"}, nullptr},
        {{"1000x"}, nullptr},
        {{"-t"}, nullptr},
        {{"30000"}, "filter frequency must be less than sample-rate / 2", true},
        {{"100-24000"}, "filter frequency must be less than sample-rate / 2", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        MessageLog log;
        const ChainResult res = run_chain(tone_plan(r.args, 1000, 480));
        if (r.at_start) {
            EXPECT_EQ(res.options, NYK_SUCCESS);
            EXPECT_NE(res.added, NYK_SUCCESS);
        } else
            EXPECT_NE(res.options, NYK_SUCCESS);
        if (r.message)
            EXPECT_TRUE(log.has(1, r.message)) << log.dump();
        else
            EXPECT_EQ(log.lines(1).size(), 1u) << log.dump(); /* the usage */
    }
}

/* A tone in the pass band comes out as it went in: same sign, same time,
 * same level; one in the stop band is gone.  Linear phase and the delay
 * removed make that a sample-by-sample comparison. */
TEST(Sinc, EachKindPassesAndStopsWithTheInputsSign)
{
    struct row {
        std::vector<std::string> args;
        double pass, stop;
    } rows[] = {
        /* Tones clear of the transition bands (1200 Hz wide by default). */
        {{"1000"}, 5000, 100},
        {{"-1000"}, 300, 5000},
        {{"-t", "200", "300-3000"}, 1000, 50},
        {{"-t", "200", "300-3000"}, 1000, 8000},
        {{"-t", "200", "3000-300"}, 100, 1000},
        {{"-t", "200", "3000-300"}, 8000, 1000},
        {{"-a", "80", "2k-4k"}, 3000, 500},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args) + " at " + std::to_string(r.pass));
        const ChainPlan pass = tone_plan(r.args, r.pass);
        const ChainResult p = run_chain(pass);
        const ChainResult s = run_chain(tone_plan(r.args, r.stop));
        ASSERT_TRUE(p.ok() && s.ok());
        ASSERT_EQ(p.out.size(), pass.total);
        ASSERT_EQ(s.out.size(), pass.total);
        double worst_pass = 0, worst_stop = 0;
        const double att = r.args[0] == "-a" ? 80 : 120;
        /* Away from the ends, where the filter sees the silence around. */
        for (uint64_t i = 6000; i < pass.total - 6000; ++i) {
            worst_pass = std::max(worst_pass, std::fabs(p.out[i] - double(pass.generator(i))));
            worst_stop = std::max(worst_stop, std::fabs(double(s.out[i])));
        }
        EXPECT_LT(worst_pass, amplitude * 1e-4);
        EXPECT_LT(worst_stop, amplitude * std::pow(10.0, (2 - att) / 20));
    }
}

/* Energy of h more than `margin` samples before its peak, in dB of the
 * whole: a minimum-phase low-pass rises over a few periods of its cut-off
 * to its peak, and has nothing before that rise. */
double pre_peak_db(const std::vector<int32_t>& h, size_t margin)
{
    size_t peak = 0;
    for (size_t i = 0; i < h.size(); ++i)
        if (std::abs(double(h[i])) > std::abs(double(h[peak])))
            peak = i;
    double before = 0, all = 0;
    for (size_t i = 0; i < h.size(); ++i) {
        const double e = double(h[i]) * h[i];
        all += e;
        if (i + margin < peak)
            before += e;
    }
    return 10 * std::log10(before / all + 1e-30);
}

TEST(Sinc, PhaseResponses)
{
    constexpr uint64_t at = 20000, total = 40000;
    const ChainResult lin = run_chain(impulse_plan({"-L", "-3000"}, at, total));
    const ChainResult inter = run_chain(impulse_plan({"-I", "-3000"}, at, total));
    const ChainResult min = run_chain(impulse_plan({"-M", "-3000"}, at, total));
    ASSERT_TRUE(lin.ok() && inter.ok() && min.ok());
    /* Linear: symmetric about the input's spike, which it keeps in place. */
    for (uint64_t k = 1; k < at; ++k)
        ASSERT_NEAR(lin.out[at - k], lin.out[at + k], 1) << k;
    for (uint64_t i = 0; i < total; ++i)
        ASSERT_LE(std::abs(double(lin.out[i])), std::abs(double(lin.out[at])));
    /* Two periods of the 3 kHz cut-off. */
    constexpr size_t margin = 32;
    const double m = pre_peak_db(min.out, margin), I = pre_peak_db(inter.out, margin),
                 L = pre_peak_db(lin.out, margin);
    EXPECT_LT(m, -100);
    EXPECT_GT(I, -100);
    EXPECT_LT(I, L - 10);
}

/* numpy's judgement of impulse responses: the spectrum (zero-padded to a
 * fine grid) stays at least att dB down beyond the transition band, and
 * within the ripple a Kaiser design of that attenuation allows short of
 * it; the transition band is where -t puts it, or as narrow as -n taps
 * can make it. */
const char* const judge = R"PY(
import sys, numpy as np
bad = 0
for line in open(sys.argv[1]):
    w = line.split()
    h = np.fromfile(w[0], '<i4').astype(float) / 2**30
    fs, lo, hi, tbw, att = (float(v) for v in w[1:6])
    f = np.fft.rfftfreq(1 << 20, 1/fs)
    H = np.abs(np.fft.rfft(h, 1 << 20))
    db = 20*np.log10(np.maximum(H, 1e-20))
    # the pass band (between lo and hi; lo > hi: outside them) and the stop band
    if lo <= hi:
        passing = (f >= lo + tbw/2) & (f <= hi - tbw/2)
        stopping = (f <= lo - tbw/2) | (f >= hi + tbw/2)
    else:
        passing = (f <= hi - tbw/2) | (f >= lo + tbw/2)
        stopping = (f >= hi + tbw/2) & (f <= lo - tbw/2)
    ripple = 20*np.log10(1 + 2*10**(-att/20))
    stop, worst = db[stopping].max(), np.abs(db[passing]).max()
    # the Kaiser estimates of length and beta land within 0.2 dB of att
    if stop > -att + 0.2 or worst > ripple:
        bad += 1
        print('%s: stop band %.2f dB (%g asked), pass band within %.2e dB (%.2e allowed)' % (
            ' '.join(w[6:]), stop, -att, worst, ripple))
sys.exit(1 if bad else 0)
)PY";

TEST(Sinc, ResponsesJudgedByNumpy)
{
    if (run({python, "-c", "import numpy"}).status != 0)
        GTEST_SKIP() << "numpy is not installed";
    /* Edges: lo (0: none) and hi (the Nyquist frequency: none), the full
     * transition width in Hz (the default is 5% of Nyquist) and att. */
    struct row {
        std::vector<std::string> args;
        double lo, hi, tbw, att;
    } rows[] = {
        {{"-3000"}, 0, 3000, 1200, 120},
        {{"1000"}, 1000, 24000, 1200, 120},
        {{"300-3000"}, 300, 3000, 1200, 120},
        {{"6000-2000"}, 6000, 2000, 1200, 120},
        {{"-a", "80", "-t", "500", "-3000"}, 0, 3000, 500, 80},
        {{"-a", "60", "-3000", "-t", "200"}, 0, 3000, 200, 60},
        {{"-a", "100", "-t", "300", "1000-5000", "-t", "800"}, 1000, 5000, 800, 100},
        {{"-a", "150", "-t", "2000", "-10000"}, 0, 10000, 2000, 150},
    };
    TempDir dir;
    std::ofstream list(dir.file("cases"));
    constexpr uint64_t at = 40000, total = 80000;
    int n = 0;
    for (const row& r : rows) {
        MessageLog log;
        const ChainResult res = run_chain(impulse_plan(r.args, at, total));
        ASSERT_TRUE(res.ok()) << log.dump();
        const std::string file = dir.file(std::to_string(n++));
        write_file(file, std::string((const char*)res.out.data(), res.out.size() * 4));
        /* The band-pass's low-pass edge has its own -t: judge by the wider. */
        list << file << ' ' << rate << ' ' << r.lo << ' ' << r.hi << ' ' << r.tbw << ' ' << r.att
             << ' ' << ::testing::PrintToString(r.args) << '\n';
    }
    list.close();
    const RunResult judged = run({python, "-c", judge, dir.file("cases")});
    EXPECT_EQ(judged.status, 0) << judged.out << judged.err;
}

/* -n sets the length, which sets how narrow the transition can be: twice
 * the taps, half the band. */
TEST(Sinc, TapsGiveTheLength)
{
    constexpr uint64_t at = 5000, total = 10000;
    for (int taps : {101, 1001}) {
        const ChainResult res =
            run_chain(impulse_plan({"-n", std::to_string(taps), "-3000"}, at, total));
        ASSERT_TRUE(res.ok());
        size_t first = total, last = 0;
        for (size_t i = 0; i < total; ++i)
            if (res.out[i]) {
                first = std::min(first, i);
                last = i;
            }
        EXPECT_EQ(last - first + 1, size_t(taps));
        EXPECT_EQ(first, at - size_t(taps) / 2);
    }
}

} // namespace
