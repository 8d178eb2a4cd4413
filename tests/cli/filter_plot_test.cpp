/* --plot end to end: every filter prints its response script instead of
 * running (and fails so that nothing runs); gnuplot runs the scripts, and
 * the response they plot is the filter's. */
#include "nyk_test.h"

#include <cmath>
#include <cstdio>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

RunResult plot(const std::string& kind, std::vector<std::string> effect)
{
    std::vector<std::string> args = {"--plot", kind, "-r", "48000", "-c", "1", "-n", "-n"};
    args.insert(args.end(), effect.begin(), effect.end());
    return run_nyk(args);
}

const std::vector<std::string> filters[] = {
    {"highpass", "100"},
    {"lowpass", "-1", "1k"},
    {"bandpass", "-c", "1k", "2q"},
    {"bandreject", "1k", "1o"},
    {"allpass", "1k", "1q"},
    {"bass", "6"},
    {"treble", "-3"},
    {"equalizer", "1k", "1q", "-6"},
    {"band", "1k"},
    {"deemph"},
    {"riaa"},
    {"biquad", "1", "0", "0", "1", "0", "0"},
    {"sinc", "-3000"},
    {"sinc", "300-3000"},
    {"fir", "0.25", "0.5", "0.25"},
    {"hilbert"},
    {"loudness"},
};

TEST(FilterPlot, EveryFilterPrintsItsScriptAndStops)
{
    TempDir dir;
    const bool gnuplot = have_program("gnuplot");
    for (const auto& f : filters) {
        for (const char* kind : {"gnuplot", "octave"}) {
            SCOPED_TRACE(f[0] + " " + kind);
            const RunResult r = plot(kind, f);
            EXPECT_EQ(r.status, 2) << r.err;
            if (std::string(kind) == "octave") {
                EXPECT_EQ(r.out.rfind("% GNU Octave file", 0), 0u) << r.out;
                EXPECT_NE(r.out.find("freqz("), std::string::npos);
                continue;
            }
            ASSERT_EQ(r.out.rfind("# gnuplot file\n", 0), 0u) << r.out;
            if (!gnuplot)
                continue;
            write_file(dir.file("plot.gp"), r.out);
            RunOptions o;
            o.env = {"GNUTERM=dumb"};
            const RunResult g = run({"gnuplot", dir.file("plot.gp")}, o);
            EXPECT_EQ(g.status, 0) << g.err;
            EXPECT_EQ(g.err.find("rror"), std::string::npos) << g.err;
        }
    }
    const RunResult cd = run_nyk({"--plot", "data", "-r", "44100", "-c", "1", "-n", "-n", "riaa"});
    EXPECT_EQ(cd.status, 2);
    EXPECT_EQ(cd.out.rfind("# NyK effect: riaa", 0), 0u) << cd.out;
    EXPECT_NE(cd.out.find("# IIR filter\n# rate: 44100\n"), std::string::npos) << cd.out;
}

/* Frequencies such as "-3000" reach sinc as its words, switches before or
 * not: the titles name the edges it read. */
TEST(FilterPlot, SincReadsNegativeFrequenciesAsEdges)
{
    struct row {
        std::vector<std::string> effect;
        const char* title;
    } rows[] = {
        {{"sinc", "-3000"}, "set title 'NyK effect: sinc filter freq=0-3000'"},
        {{"sinc", "300-3000"}, "set title 'NyK effect: sinc filter freq=300-3000'"},
        {{"sinc", "-a", "100", "-3000"}, "set title 'NyK effect: sinc filter freq=0-3000'"},
        {{"sinc", "1k"}, "set title 'NyK effect: sinc filter freq=1000-24000'"},
    };
    for (const row& r : rows) {
        const RunResult res = plot("gnuplot", r.effect);
        EXPECT_EQ(res.status, 2) << res.err;
        EXPECT_NE(res.out.find(r.title), std::string::npos) << res.out.substr(0, 200);
    }
}

/* The biquad script's H(f), evaluated by gnuplot, is the filter's response:
 * the Butterworth high-pass is 3 dB down at its frequency. */
TEST(FilterPlot, BiquadScriptComputesTheResponse)
{
    if (!have_program("gnuplot"))
        GTEST_SKIP() << "gnuplot is not installed";
    const RunResult r = plot("gnuplot", {"highpass", "100"});
    ASSERT_EQ(r.status, 2);
    std::string script = r.out.substr(0, r.out.find("set logscale"));
    script += "set print '-'\nprint 20*log10(H(100)), 20*log10(H(1000)), 20*log10(H(10))\n";
    TempDir dir;
    write_file(dir.file("h.gp"), script);
    const RunResult g = run({"gnuplot", dir.file("h.gp")});
    ASSERT_EQ(g.status, 0) << g.err;
    double at_fc, at_1k, at_10;
    ASSERT_EQ(std::sscanf(g.out.c_str(), "%lf %lf %lf", &at_fc, &at_1k, &at_10), 3) << g.out;
    EXPECT_NEAR(at_fc, -3.0103, 1e-3);
    EXPECT_NEAR(at_1k, 0, 0.01);
    EXPECT_NEAR(at_10, -40, 0.1); /* two poles: 40 dB per decade */
}

/* The FIR data lines are the filter's response: sinc -3000 passes 1 kHz and
 * stops 4 kHz by its 120 dB. */
TEST(FilterPlot, FirDataIsTheResponse)
{
    const RunResult r = plot("gnuplot", {"sinc", "-3000"});
    ASSERT_EQ(r.status, 2);
    std::istringstream lines(r.out);
    std::string line;
    int points = 0;
    double worst_pass = 0, worst_stop = -1000;
    while (std::getline(lines, line)) {
        double f, db;
        if (std::sscanf(line.c_str(), "%lf %lf", &f, &db) != 2)
            continue;
        ++points;
        if (f <= 2000)
            worst_pass = std::max(worst_pass, std::fabs(db));
        if (f >= 3700)
            worst_stop = std::max(worst_stop, db);
    }
    EXPECT_GT(points, 500);
    EXPECT_LT(worst_pass, 0.001);
    EXPECT_LT(worst_stop, -119.5);
}

} // namespace
