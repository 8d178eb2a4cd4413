/* The loudness effect in a chain: its words and their ranges, 0 dB leaving
 * the chain, the default filter's length, and its gains judged by numpy
 * against the equal-loudness contours. */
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

// Runs the judge script below; the test that needs it is skipped if numpy cannot be imported.
const char* const python = "/usr/bin/python3";

// A plan whose input is silence with one spike, so that the output is the filter's impulse
// response times 2^26. The defaults put the spike in the middle, with far more room on both sides
// than the longest filter needs.
ChainPlan impulse_plan(std::vector<std::string> args, double rate = 48000, uint64_t at = 30000,
                       uint64_t total = 60000)
{
    ChainPlan s;
    s.effects = {{"loudness", std::move(args)}};
    s.rate = rate;
    s.precision = 24;
    // The position is captured by value because the plan outlives this call. At 2^26 the spike is
    // 1/32 of full scale, which leaves room for boosts, and the judge divides by the same number.
    s.generator = [at](uint64_t i) { return i == at ? int32_t(1 << 26) : 0; };
    s.total = total;
    return s;
}

// Every bad row must fail while the options are parsed and show the usage, with a range message
// before it where one is named. A number with text behind it, such as -5x, is reported as out of
// range, while x alone gives only the usage.
TEST(Loudness, WordsAndRanges)
{
    struct row {
        std::vector<std::string> args;
        const char* message; /* null: the usage alone */
    } rows[] = {
        {{"-10", "80"}, "parameter `start' must be between 50 and 75"},
        {{"-10", "65", "100"}, "parameter `n' must be between 127 and 2047"},
        {{"16"}, "parameter `delta' must be between -50 and 15"},
        {{"-5x"}, "parameter `delta' must be between -50 and 15"},
        {{"-10", "x"}, nullptr},
        {{"-10", "65", "1023", "1"}, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        MessageLog log;
        EXPECT_NE(run_chain(impulse_plan(r.args)).options, NYK_SUCCESS);
        if (r.message) {
            EXPECT_TRUE(log.has(1, r.message)) << log.dump();
        }
        EXPECT_TRUE(log.has(1, "usage: [gain [ref]]")) << log.dump();
    }
    MessageLog log;
    const ChainResult none = run_chain(impulse_plan({"0"}));
    ASSERT_TRUE(none.ok());
    // With the effect dropped, only the two ends of the chain remain.
    EXPECT_EQ(none.slots, 2u);
    EXPECT_TRUE(log.has(3, "has no effect in this configuration"));
}

/* 2n + 1 taps centred on the input's spike: 2047 unless n says otherwise. */
TEST(Loudness, FilterLength)
{
    struct row {
        std::vector<std::string> args;
        // The length is 2n + 1, so n = 127 gives 255 taps.
        size_t taps;
    } rows[] = {{{}, 2047}, {{"-20", "70", "127"}, 255}};
    for (const row& r : rows) {
        const ChainResult res = run_chain(impulse_plan(r.args));
        ASSERT_TRUE(res.ok());
        ASSERT_EQ(res.out.size(), 60000u);
        // If the output were all zeros, these start values would make the unsigned length below
        // wrap to a huge number, and the check against taps would fail.
        size_t first = res.out.size(), last = 0;
        for (size_t i = 0; i < res.out.size(); ++i)
            if (res.out[i]) {
                first = std::min(first, i);
                last = i;
            }
        EXPECT_LE(last - first + 1, r.taps);
        EXPECT_GT(last - first + 1, r.taps - 8); /* the window's ends may round to 0 */
        // For 2047 taps the response runs from 30000 - 1023 = 28977 to 31023, and the two add up
        // to 60000. A filter delay left in the output would shift both and break the sum.
        EXPECT_EQ(first + last, 2 * 30000u) << "centred";
    }
}

/* The gain of the impulse response at contour frequencies against the
 * difference of the two contours (ISO 226:2003), within 0.5 dB. */
const char* const judge = R"PY(
import sys, numpy as np
f = [20, 25, 31.5, 40, 50, 63, 80, 100, 125, 160, 200, 250, 315, 400, 500, 630, 800, 1000,
     1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500]
af = [0.532, 0.506, 0.480, 0.455, 0.432, 0.409, 0.387, 0.367, 0.349, 0.330, 0.315, 0.301,
      0.288, 0.276, 0.267, 0.259, 0.253, 0.250, 0.246, 0.244, 0.243, 0.243, 0.243, 0.242,
      0.242, 0.245, 0.254, 0.271, 0.301]
Lu = [-31.6, -27.2, -23.0, -19.1, -15.9, -13.0, -10.3, -8.1, -6.2, -4.5, -3.1, -2.0, -1.1,
      -0.4, 0.0, 0.3, 0.5, 0.0, -2.7, -4.1, -1.0, 1.7, 2.5, 1.2, -2.1, -7.1, -11.2, -10.7, -3.1]
Tf = [78.5, 68.7, 59.5, 51.1, 44.0, 37.5, 31.5, 26.5, 22.1, 17.9, 14.4, 11.4, 8.6, 6.2, 4.4,
      3.0, 2.2, 2.4, 3.5, 1.7, -1.3, -4.2, -6.0, -5.4, -1.5, 6.0, 12.6, 13.9, 12.3]
def spl(i, phon):
    Af = 4.47e-3*(10**(0.025*phon) - 1.15) + (0.4*10**((Tf[i] + Lu[i])/10 - 9))**af[i]
    return 10/af[i]*np.log10(Af) - Lu[i] + 94
bad = 0
for line in open(sys.argv[1]):
    name, fs, delta, ref = line.split()
    fs, delta, ref = float(fs), float(delta), float(ref)
    h = np.fromfile(name, '<i4').astype(float) / 2**26
    grid = np.fft.rfftfreq(1 << 20, 1/fs)
    db = 20*np.log10(np.abs(np.fft.rfft(h, 1 << 20)))
    # from 63 Hz up: below, 2047 taps (43 ms at 48 kHz, less at higher
    # rates) cannot follow the contours' steep rise at large gains
    for i in range(5, len(f)):
        want = spl(i, ref + delta) - spl(i, ref)
        got = np.interp(f[i], grid, db)
        if abs(got - want) > 0.5:
            bad += 1
            print('loudness %g %g at %g Hz: %.2f dB, the contours %.2f dB' % (delta, ref, f[i], got, want))
sys.exit(1 if bad else 0)
)PY";

// Writes each case's impulse response to a file of its own, lists all of them, and lets one run of
// the script compare them with the contours.
TEST(Loudness, GainsFollowTheContoursJudgedByNumpy)
{
    if (run({python, "-c", "import numpy"}).status != 0)
        GTEST_SKIP() << "numpy is not installed";
    struct row {
        // The change in dB, the reference level and the sample rate. For -40 at 75 the script
        // compares the contours of 35 and 75 phon.
        double delta, ref, rate;
    } rows[] = {
        {-10, 65, 48000}, {-20, 70, 48000}, {-40, 75, 44100}, {10, 60, 48000}, {-15, 65, 96000}};
    TempDir dir;
    std::ofstream list(dir.file("cases"));
    int n = 0;
    for (const row& r : rows) {
        char delta[16], ref[16];
        std::snprintf(delta, sizeof delta, "%g", r.delta);
        std::snprintf(ref, sizeof ref, "%g", r.ref);
        MessageLog log;
        const ChainResult res = run_chain(impulse_plan({delta, ref}, r.rate));
        ASSERT_TRUE(res.ok()) << log.dump();
        const std::string file = dir.file(std::to_string(n++));
        // The samples are written as raw four-byte integers, which the script reads as
        // little-endian.
        write_file(file, std::string((const char*)res.out.data(), res.out.size() * 4));
        // The four words in the order in which the script splits them: file, rate, delta and
        // reference. A space in the path would break this.
        list << file << ' ' << r.rate << ' ' << r.delta << ' ' << r.ref << '\n';
    }
    // Closing flushes the list, which the script could otherwise find empty or cut short.
    list.close();
    const RunResult judged = run({python, "-c", judge, dir.file("cases")});
    // The script exits with 1 if any frequency is off by more than 0.5 dB, and its output names
    // each of them.
    EXPECT_EQ(judged.status, 0) << judged.out << judged.err;
}

} // namespace
