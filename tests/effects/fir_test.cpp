/* The fir, firfit and hilbert effects in a chain: fir's coefficients from
 * its arguments or a file, hilbert's design and its quarter-period shift,
 * both equal to numpy's convolution; firfit's response through its knots;
 * and the errors of each. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

const char* const python = "/usr/bin/python3";
constexpr double rate = 48000;

// Builds a chain of one effect at 48 kHz. The 9000 samples used by default are noise; tests that
// need a tone replace the generator and total afterwards.
ChainPlan plan_of(const std::string& effect, std::vector<std::string> args, uint64_t total = 9000)
{
    ChainPlan s;
    s.effects = {{effect, std::move(args)}};
    s.rate = rate;
    s.precision = 24;
    s.generator = [](uint64_t i) {
        // The generator must depend on i alone, because input_of calls it again to rebuild the
        // same input. The shift leaves 0 to 2^29 - 1, so samples lie between -2^28 and 2^28 - 1,
        // an eighth of full scale. For i = 0, 12345 >> 3 is 1543, giving -268433913. The fir taps
        // below sum to 1.52 in magnitude, so their output can't clip.
        return int32_t(uint32_t(i * 2654435761u + 12345) >> 3) - (1 << 28);
    };
    s.total = total;
    return s;
}

std::vector<int32_t> input_of(const ChainPlan& s)
{
    std::vector<int32_t> v(s.total);
    for (uint64_t i = 0; i < s.total; ++i)
        v[i] = s.generator(i);
    return v;
}

std::string bytes(const std::vector<int32_t>& v)
{
    // The samples go out in host byte order while the judge reads '<i4', so the comparison needs a
    // little-endian host.
    return std::string((const char*)v.data(), v.size() * sizeof(int32_t));
}

/* numpy's convolution with the delay of the taps before the centre taken
 * off (n/2 taps come after it), rounded, against the effect's output: the
 * largest difference in LSB. */
const char* const convolution_judge = R"PY(
import sys, numpy as np
x = np.fromfile(sys.argv[1], '<i4').astype(float)
y = np.fromfile(sys.argv[2], '<i4').astype(float)
if sys.argv[3] == 'hilbert':
    n = int(sys.argv[4]); i = np.arange(n) - n//2
    h = np.where(i % 2 != 0, (1 - np.cos(np.pi*i))/(np.pi*np.where(i == 0, 1, i)), 0)
    h = h*np.blackman(n)
else:
    h = np.array([float(v) for v in sys.argv[3:]])
d = len(h) - 1 - len(h)//2
ref = np.rint(np.convolve(x, h)[d : d + len(x)])
assert len(y) == len(x), (len(y), len(x))
print(int(np.abs(y - ref).max()))
)PY";

// The words become the judge's arguments from argv[3] on: either "hilbert" and a tap count, or the
// coefficients themselves. For six taps the judge drops 6 - 1 - 3 = 2 leading samples, for 629
// taps 314. Each call overwrites x and y in dir.
int worst_against_numpy(const TempDir& dir, const ChainPlan& s, const ChainResult& res,
                        std::vector<std::string> words)
{
    write_file(dir.file("x"), bytes(input_of(s)));
    write_file(dir.file("y"), bytes(res.out));
    std::vector<std::string> argv = {python, "-c", convolution_judge, dir.file("x"), dir.file("y")};
    argv.insert(argv.end(), words.begin(), words.end());
    const RunResult r = run(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    // A judge that stops, for instance on its length assertion, may print no number, so stoi is
    // skipped and a value far above any caller's limit is returned.
    return r.status == 0 ? std::stoi(r.out) : 1 << 30;
}

bool have_numpy() { return run({python, "-c", "import numpy"}).status == 0; }

TEST(Fir, EqualsNumpysConvolutionFromArgumentsOrAFile)
{
    if (!have_numpy())
        GTEST_SKIP() << "numpy is not installed";
    TempDir dir;
    const std::vector<std::string> coefs = {"0.1", "-0.25", "0.8", "0.3", "-0.05", "0.02"};
    // The same six taps as in coefs, split by spaces, a tab and newlines. Reading the commented 7s
    // would give nine taps and a different output.
    write_file(dir.file("coefs"), "# a comment line\n0.1 -0.25\n\t0.8\n# 7 7 7\n0.3 -0.05 0.02\n");
    const ChainPlan s = plan_of("fir", coefs);
    const ChainResult given = run_chain(s);
    const ChainResult read = run_chain(plan_of("fir", {dir.file("coefs")}));
    ASSERT_TRUE(given.ok() && read.ok());
    // Both runs must agree to the bit; only the comparison with numpy gets 1 LSB, for sums that
    // round differently.
    EXPECT_EQ(given.out, read.out);
    EXPECT_LE(worst_against_numpy(dir, s, given, coefs), 1);
}

TEST(Fir, FilesAndWordsItRefuses)
{
    TempDir dir;
    write_file(dir.file("comments"), "# nothing but\n# comments\n");
    {
        // The log is set up before the chain runs, and each case has its own, so a message from
        // one case can't satisfy another.
        MessageLog log;
        const ChainResult res = run_chain(plan_of("fir", {dir.file("comments")}));
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(res.slots, 2u) << "no coefficients: no effect";
        EXPECT_TRUE(log.has(3, "0 coefficients")) << log.dump();
    }
    /* A tap of nan or inf would make every output sample a full-scale clip. */
    for (const char* text : {"0.5 0.25\n0.25x\n", "0.5 nan 0.25\n", "0.5\n-inf\n", "1e999\n"}) {
        // The texts are a number with trailing letters, a nan, an infinity, and 1e999, which is
        // too large for a double.
        SCOPED_TRACE(text);
        write_file(dir.file("bad"), text);
        MessageLog log;
        const ChainResult res = run_chain(plan_of("fir", {dir.file("bad")}));
        EXPECT_NE(res.added, NYK_SUCCESS);
        EXPECT_TRUE(log.has(1, "error reading coefficient file")) << log.dump();
    }
    {
        MessageLog log;
        const ChainResult res = run_chain(plan_of("fir", {dir.file("absent")}));
        // The file is opened when the effect is added, so the failure shows in added, not in
        // options. Any level 1 message will do here, whatever its wording.
        EXPECT_NE(res.added, NYK_SUCCESS);
        EXPECT_FALSE(log.lines(1).empty());
    }
    {
        /* The convolution of taps as large as these overflows into nan. */
        write_file(dir.file("huge"), "1e300 1e300\n");
        MessageLog log;
        // Each tap is finite, so it parses, but 1e300 is 6000 dB, far over the limit.
        EXPECT_NE(run_chain(plan_of("fir", {dir.file("huge")})).added, NYK_SUCCESS);
        EXPECT_TRUE(log.has(1, "filter gain exceeds 2000 dB")) << log.dump();
    }
    // A lone argument may name a file, as above. The 0.5 in front makes this a coefficient list,
    // so the bad word fails as an option.
    for (const char* word : {"x", "nan", "inf"}) {
        MessageLog log;
        EXPECT_NE(run_chain(plan_of("fir", {"0.5", word})).options, NYK_SUCCESS) << word;
        EXPECT_TRUE(log.has(1, "usage: [coef-file|coefs]")) << log.dump();
    }
}

TEST(Hilbert, EqualsNumpysConvolutionAndShiftsAQuarterPeriod)
{
    if (!have_numpy())
        GTEST_SKIP() << "numpy is not installed";
    TempDir dir;
    {
        MessageLog log;
        const ChainPlan s = plan_of("hilbert", {});
        const ChainResult res = run_chain(s);
        ASSERT_TRUE(res.ok());
        /* rate / 76.5 + 2, made odd */
        EXPECT_TRUE(log.has(4, "choosing number of taps = 629 (override with -n)")) << log.dump();
        // 48000 / 76.5 is 627.45, plus 2 is 629.45, cut to 629, which is already odd. The judge
        // designs with that count, so the logged length must also be the one used.
        EXPECT_LE(worst_against_numpy(dir, s, res, {"hilbert", "629"}), 1);
    }
    const ChainPlan s = plan_of("hilbert", {"-n", "255"});
    EXPECT_LE(worst_against_numpy(dir, s, run_chain(s), {"hilbert", "255"}), 1);

    /* sin in, -cos out: 90 degrees behind at 1 kHz, at the same level. */
    ChainPlan tone = plan_of("hilbert", {});
    constexpr double a = 1e9, w = 2 * M_PI * 1000 / rate;
    tone.generator = [](uint64_t i) { return int32_t(std::lround(a * std::sin(w * double(i)))); };
    tone.total = 24000;
    const ChainResult res = run_chain(tone);
    ASSERT_TRUE(res.ok());
    double s_sum = 0, c_sum = 0;
    // The 14400 samples hold 300 whole periods of 48 samples, so the sine and cosine sums don't
    // leak into each other. Leaving out 4800 samples at each end keeps the filter's edges out.
    for (uint64_t i = 4800; i < 19200; ++i) {
        s_sum += res.out[i] * std::sin(w * double(i));
        c_sum += res.out[i] * std::cos(w * double(i));
    }
    // An output of -cos makes s_sum about 0 and c_sum negative, and atan2 then gives -90.
    const double degrees = std::atan2(c_sum, s_sum) * 180 / M_PI;
    EXPECT_NEAR(degrees, -90, 0.1);
    // Over whole periods sin squared sums to half the sample count, hence the factor 2 / 14400.
    EXPECT_NEAR(2 * std::hypot(s_sum, c_sum) / 14400 / a, 1, 1e-3);
}

TEST(Hilbert, Errors)
{
    // Each count breaks one rule only: 4 is in range but even, while 1 and 40001 are odd but out
    // of range.
    struct row {
        std::vector<std::string> args;
        const char* message;
    } rows[] = {
        {{"-n", "4"}, "only filters with an odd number of taps are supported"},
        {{"-n", "1"}, "parameter `p->taps' must be between 3 and 32767"},
        {{"-n", "40001"}, "parameter `p->taps' must be between 3 and 32767"},
        {{"-x"}, "invalid option `-x'"},
        {{"5"}, "usage: [-n taps]"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        MessageLog log;
        EXPECT_NE(run_chain(plan_of("hilbert", r.args)).options, NYK_SUCCESS);
        EXPECT_TRUE(log.has(1, r.message)) << log.dump();
    }
}

/* The level of a tone at f after the effect, in dB. */
double gain_db(const std::string& effect, std::vector<std::string> args, double f)
{
    ChainPlan s = plan_of(effect, std::move(args), 24000);
    const double w = 2 * M_PI * f / rate;
    // An amplitude of 1e8 leaves about 26 dB below full scale, ample for the 3 dB knot.
    s.generator = [w](uint64_t i) { return int32_t(std::lround(1e8 * std::sin(w * double(i)))); };
    const ChainResult res = run_chain(s);
    EXPECT_TRUE(res.ok());
    // NAN fails the caller's EXPECT_NEAR too, and the early return keeps the loop from indexing an
    // output that may be short.
    if (!res.ok())
        return NAN;
    double s_sum = 0, c_sum = 0;
    // This window lasts 0.3 s, so the frequencies tested fit whole cycles: 15 at 50 Hz, 6000 at 20
    // kHz.
    for (uint64_t i = 4800; i < 19200; ++i) {
        s_sum += res.out[i] * std::sin(w * double(i));
        c_sum += res.out[i] * std::cos(w * double(i));
    }
    // hypot joins both sums, so a phase shift in the effect doesn't change the measured level.
    return 20 * std::log10(2 * std::hypot(s_sum, c_sum) / 14400 / 1e8);
}

TEST(Firfit, FollowsItsKnots)
{
    TempDir dir;
    write_file(dir.file("knots"), "# frequency gain\n100 -6\n1000 0\n3000 3\n10000 -12\n");
    struct {
        double f, db;
    } at[] = {{50, -6}, {100, -6}, {1000, 0}, {3000, 3}, {10000, -12}, {20000, -12}};
    // 50 Hz and 20 kHz lie outside the knots and check that the end gains are held flat.
    for (const auto& k : at)
        EXPECT_NEAR(gain_db("firfit", {dir.file("knots")}, k.f), k.db, 0.3) << k.f;
}

TEST(Firfit, KnotFilesItRefuses)
{
    TempDir dir;
    // Equal frequencies are refused like falling ones, and 1 Hz itself counts as low. As an
    // amplitude, 7000 dB is 10^350 and overflows a double, while 6020 dB is 10^301 and doesn't;
    // both must meet the gain limit.
    struct row {
        const char* text;
        std::string message;
    } rows[] = {
        {"100 0\n50 3\n", "knot frequencies must be strictly increasing"},
        {"100 0\n100 3\n", "knot frequencies must be strictly increasing"},
        {"100 0\n200 3\n300\n", "error reading knot file `" + dir.file("k") + "', line number 3"},
        {"100 0\n200 x\n", "error reading knot file `" + dir.file("k") + "', line number 2"},
        {"100 0\n200 inf\n", "error reading knot file `" + dir.file("k") + "', line number 2"},
        {"nan 0\n", "error reading knot file `" + dir.file("k") + "', line number 1"},
        {"0.5 0\n1 3\n100 0\n", "only one knot may lie at or below 1 Hz"},
        {"-5 0\n0 3\n", "only one knot may lie at or below 1 Hz"},
        {"100 7000\n", "filter gain exceeds 2000 dB"},
        {"2 150\n8 -6\n900 6020\n", "filter gain exceeds 2000 dB"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.text);
        // Each case rewrites the same file k, since the expected messages were built with its
        // path.
        write_file(dir.file("k"), r.text);
        MessageLog log;
        EXPECT_NE(run_chain(plan_of("firfit", {dir.file("k")})).added, NYK_SUCCESS);
        EXPECT_TRUE(log.has(1, r.message)) << log.dump();
    }
    MessageLog log;
    // A second argument is refused as a usage error, so the result is in options, unlike the bad
    // files above.
    EXPECT_NE(run_chain(plan_of("firfit", {"a", "b"})).options, NYK_SUCCESS);
}

} // namespace
