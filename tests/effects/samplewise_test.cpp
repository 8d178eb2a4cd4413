/* The sample-wise effects between a mock source and sink, each against its
 * formula written out here: contrast's sine shaper, dcshift's offset and
 * its limiter (continuous, rising, never above full scale), overdrive's
 * soft clipper with its DC blocker, divide, swap and earwax on stereo and
 * four channels; their option errors and the cases they are dropped. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

// Checks effects that work sample by sample against reference formulas computed in the tests.
// plan_of puts one effect into a plan, run_chain runs it, and the result is compared value by
// value, mostly for exact equality, so the rounding or truncation of a reference matters as much
// as its formula. Where clipping is expected, ref_round counts it on the reference side and the
// total must match the count of the run. expect_option_errors and expect_dropped cover rejected
// arguments and settings that leave the audio alone.
constexpr double pi = std::numbers::pi;

ChainPlan plan_of(const std::string& name, std::vector<std::string> args,
                  std::vector<int32_t> input, unsigned channels = 1, double rate = 48000)
{
    // The plan holds a single effect, and args and input are moved in, since they arrive by value.
    // The input is interleaved, so its size should be a multiple of channels.
    ChainPlan p;
    p.effects = {{name, std::move(args)}};
    p.input = std::move(input);
    p.channels = channels;
    p.rate = rate;
    p.precision = 32;
    return p;
}

/* Every sample value's corners plus a noise of all magnitudes. */
std::vector<int32_t> test_values(size_t n = 4000)
{
    // Thirteen fixed values come first, among them both ends of the range and their neighbours,
    // where rounding and clipping go wrong first. They are kept whatever n is, so an n below 13
    // still returns 13 values.
    std::vector<int32_t> v = {
        0,          1,           -1,        1 << 20,   -(1 << 20),    1 << 30,      -(1 << 30),
        1500000000, -1500000000, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1};
    // A fixed seed gives the same noise in every run, so a failure can be repeated.
    uint32_t x = 7;
    while (v.size() < n) {
        x = 1664525u * x + 1013904223u;
        // The shift of 0 to 4 bits mixes loud and quieter values. The first x is 1025555898, whose
        // remainder by 5 is 3, so 128194487 is stored.
        v.push_back((int32_t)x >> (x % 5));
    }
    return v;
}

std::vector<int32_t> ramp(size_t n)
{
    // Evenly spaced values from INT32_MIN to INT32_MAX, both included. n must be at least 2,
    // because the spacing divides by n - 1.
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (int32_t)(-2147483648.0 + 4294967295.0 * (double)i / (double)(n - 1));
    return v;
}

/* The option errors of one effect: each row fails with its message (or
 * the usage alone) followed by the usage. */
struct option_error {
    std::vector<std::string> args;
    const char* message; /* null: the usage alone */
};

void expect_option_errors(const char* name, const char* usage,
                          const std::vector<option_error>& rows)
{
    for (const option_error& w : rows) {
        SCOPED_TRACE(std::string(name) + " " + ::testing::PrintToString(w.args));
        MessageLog log;
        ChainResult r = run_chain(plan_of(name, w.args, {1, 2}));
        // Bad arguments must be caught while the options are parsed, before the effect joins a
        // chain.
        EXPECT_EQ(r.options, NYK_EOF);
        EXPECT_TRUE(log.has(1, std::string("usage: ") + usage)) << log.dump();
        // Without a message of its own, the usage must be the sole level 1 output; the count of 1
        // rules out a second complaint.
        if (w.message)
            EXPECT_TRUE(log.has(1, w.message)) << log.dump();
        else
            EXPECT_EQ(log.count(1), 1u) << log.dump();
    }
}

/* Dropped from the chain: source and sink only, and the audio untouched. */
void expect_dropped(const ChainPlan& p)
{
    MessageLog log;
    ChainResult r = run_chain(p);
    // A failed ASSERT in a helper leaves only the helper; the calling test carries on.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.slots, 2u);
    EXPECT_EQ(r.out, p.input);
    EXPECT_TRUE(log.has(3, "has no effect in this configuration")) << log.dump();
}

TEST(Contrast, FollowsTheSineShaper)
{
    const std::vector<int32_t> in = test_values();
    for (double enhancement : {0.0, 75.0, 100.0}) {
        SCOPED_TRACE(enhancement);
        // 75 is the default, so that round passes no argument and checks the default along with
        // the formula.
        const std::vector<std::string> args = enhancement == 75
                                                  ? std::vector<std::string>{}
                                                  : std::vector{std::to_string(enhancement)};
        ChainResult r = run_chain(plan_of("contrast", args, in));
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r.out.size(), in.size());
        // The default 75 gives c = 0.1, and 0 leaves a plain sine.
        const double c = enhancement / 750;
        for (size_t i = 0; i < in.size(); ++i) {
            // Maps the full sample range to -pi/2 to pi/2. An input of 1 << 30 becomes pi/4, where
            // sin(4a) vanishes, so the output is 0.7071 of full scale, 1518500249, for any
            // enhancement.
            const double a = in[i] * pi / 4294967296.0;
            // The cast truncates towards zero, and the effect must do the same to match exactly.
            ASSERT_EQ(r.out[i], (int32_t)(std::sin(a + c * std::sin(4 * a)) * 2147483647.0))
                << "input " << in[i];
        }
        // A sine never exceeds 1 and is scaled by 2147483647, so even full-scale input can't clip.
        EXPECT_EQ(r.clips, 0u);
    }
    expect_option_errors("contrast", "[enhancement (75)]",
                         {{{"101"}, "parameter `contrast' must be between 0 and 100"},
                          {{"-1"}, "parameter `contrast' must be between 0 and 100"},
                          {{"x"}, "parameter `contrast' must be between 0 and 100"},
                          {{"1", "2"}, nullptr}});
}

TEST(Dcshift, AddsTheShiftRoundedAndClipped)
{
    ChainResult r = run_chain(plan_of("dcshift", {"0.1"}, std::vector<int32_t>(100, 0)));
    ASSERT_TRUE(r.ok());
    // 0.1 of 2147483648 is 214748364.8, which must be rounded up, not truncated.
    EXPECT_EQ(r.out, std::vector<int32_t>(100, 214748365));

    const std::vector<int32_t> in = test_values();
    // The shift doesn't depend on the channel, so the interleaved stereo output can be checked as
    // one stream.
    r = run_chain(plan_of("dcshift", {"-0.25"}, in, 2));
    ASSERT_TRUE(r.ok());
    uint64_t clips = 0;
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.out[i], ref_round(in[i] - 0.25 * 2147483648.0, clips)) << in[i];
    EXPECT_EQ(r.clips, clips);
    // Makes sure that the input really reaches the clipping case: with -0.25, values below
    // -1610612736 leave the range, INT32_MIN among them. Otherwise two zero counts would match and
    // prove nothing.
    EXPECT_GT(clips, 0u);

    expect_dropped(plan_of("dcshift", {"0"}, {1, 2, 3}));
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"x"}, {"0.1", "y"}}) {
        MessageLog log;
        EXPECT_EQ(run_chain(plan_of("dcshift", args, {1})).options, NYK_EOF);
        EXPECT_TRUE(log.has_part(1, "usage: shift [ limitergain ]")) << log.dump();
    }
}

TEST(Dcshift, LimiterIsContinuousRisingAndStaysInRange)
{
    for (const char* shift : {"0.5", "-0.5", "0.1", "-0.9"})
        for (const char* gain : {"0.05", "0.02", "0.3"}) {
            SCOPED_TRACE(std::string(shift) + " " + gain);
            const std::vector<int32_t> in = ramp(200001);
            MessageLog log;
            ChainResult r = run_chain(plan_of("dcshift", {shift, gain}, in));
            ASSERT_TRUE(r.ok());
            // With a limiter gain the shift is scaled by 2147483647, not by 2147483648 as in the
            // plain shift above.
            const double s = std::stod(shift) * 2147483647.0;
            /* The ramp's step is about 21475: the shifted line has that
             * step, the limited part a fraction of it; no step is larger
             * and none goes down. */
            const double step = 4294967295.0 / 200000;
            // Counts the samples that differ from the plain shifted line by more than rounding can
            // explain; there must be some, or the limiter was never at work.
            double limited = 0;
            for (size_t i = 1; i < in.size(); ++i) {
                ASSERT_GE(r.out[i], r.out[i - 1]) << "at input " << in[i];
                // The extra 2 allows for both neighbours being turned into integers.
                ASSERT_LE(r.out[i] - r.out[i - 1], step + 2) << "at input " << in[i];
                const double plain = in[i] + s;
                if (std::fabs(r.out[i] - plain) > 2)
                    ++limited;
            }
            /* Full scale stays full scale on the limited side, and the
             * other side is only shifted. */
            if (s > 0) {
                // A positive shift pushes the top of the range over, so the limiter works there
                // and must bring the largest input exactly to INT32_MAX. A negative shift mirrors
                // this at the bottom, with a tolerance of 2.
                EXPECT_EQ(r.out.back(), INT32_MAX);
                EXPECT_NEAR(r.out.front(), -2147483648.0 + s, 2);
            } else {
                EXPECT_LE(std::abs((double)r.out.front() + 2147483647.0), 2);
                EXPECT_NEAR(r.out.back(), 2147483647.0 + s, 2);
            }
            // The limiter bends the curve before full scale, so nothing is left to clip.
            EXPECT_EQ(r.clips, 0u);
            EXPECT_GT(limited, 0);
            EXPECT_TRUE(log.has_part(2, "DCSHIFT limited ")) << log.dump();
        }
}

TEST(Dcshift, LimitedShareIsReported)
{
    /* 0.5 with 0.05: the limiter starts at 1 - 0.5 / 0.95 of full scale. */
    std::vector<int32_t> in(100, 0);
    // A quarter of the samples lies above the limiter's start, about 1017229096, and the zeros lie
    // below it, which gives the 25 percent in the message.
    std::fill(in.begin(), in.begin() + 25, 2000000000);
    MessageLog log;
    ChainResult r = run_chain(plan_of("dcshift", {"0.5", "0.05"}, in));
    ASSERT_TRUE(r.ok());
    const double top = 2147483647.0, T = top - 0.5 * top / 0.95;
    // Above T only 0.05 of the excess is added to the shifted threshold: 2000000000 is about
    // 982770904 over T, so the output is 2140109464.
    EXPECT_EQ(r.out[0], (int32_t)(T + 0.5 * top + 0.05 * (2000000000 - T)));
    // Below T the sample is only shifted: silence becomes 1073741823.5, truncated to 1073741823.
    EXPECT_EQ(r.out[99], (int32_t)(0.5 * top));
    EXPECT_TRUE(log.has(2, "DCSHIFT limited 25 values (25 percent).")) << log.dump();
}

void overdrive_ref(const std::vector<int32_t>& in, std::vector<int32_t>& out, double gain_db,
                   double colour)
{
    // Gain is in dB, so 20 means a factor of 10. Colour becomes a constant offset, 0.1 for 20,
    // which makes the clipper treat the two polarities differently.
    const double gain = std::pow(10.0, gain_db / 20), c = colour / 200;
    double last_in = 0, last_out = 0;
    for (int32_t s : in) {
        const double x = s / 2147483648.0;
        // The cubic y - y^3/3 reaches 2/3 at y = 1 and -2/3 at y = -1, the values used beyond
        // those points, so the curve has no jump where the branches meet.
        double y = c + gain * x;
        if (y < -1)
            y = -2.0 / 3;
        else if (y > 1)
            y = 2.0 / 3;
        else
            y = y - y * y * y / 3;
        // The DC blocker subtracts the previous clipper output and feeds back 0.995 of its own
        // last result, so the colour offset fades away. last_in must be updated after this line,
        // not before. On silence with colour 20 the first clipper value is about 0.0997, so the
        // first output isn't zero.
        last_out = y - last_in + 0.995 * last_out;
        last_in = y;
        // Half of the dry signal is mixed with three quarters of the filtered one, then rounded
        // and held within the 32-bit range.
        const double v = std::round((0.5 * x + 0.75 * last_out) * 2147483648.0);
        out.push_back(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : (int32_t)v);
    }
}

TEST(Overdrive, FollowsTheSoftClipperPerChannel)
{
    const std::vector<int32_t> in = test_values();
    struct row {
        std::vector<std::string> args;
        double gain, colour;
    } rows[] = {{{}, 20, 20}, {{"10"}, 10, 20}, {{"40", "0"}, 40, 0}, {{"5", "100"}, 5, 100}};
    for (const row& w : rows) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        ChainResult r = run_chain(plan_of("overdrive", w.args, in, 2));
        ASSERT_TRUE(r.ok());
        /* One instance per channel: each channel has its own DC blocker. */
        for (unsigned c = 0; c < 2; ++c) {
            // Fresh vectors for each channel: overdrive_ref appends to its output and starts its
            // filter from zero at every call.
            std::vector<int32_t> ch, want, got;
            for (size_t i = c; i < in.size(); i += 2) {
                ch.push_back(in[i]);
                got.push_back(r.out[i]);
            }
            overdrive_ref(ch, want, w.gain, w.colour);
            ASSERT_EQ(got, want) << "channel " << c;
        }
        // The reference saturates without counting, and the run is expected to report no clips
        // either.
        EXPECT_EQ(r.clips, 0u);
    }
    expect_dropped(plan_of("overdrive", {"0"}, {1, 2, 3}));
    expect_option_errors("overdrive", "[gain [colour]]",
                         {{{"101"}, "parameter `gain' must be between 0 and 100"},
                          {{"10", "-1"}, "parameter `colour' must be between 0 and 100"},
                          {{"1", "2", "3"}, nullptr}});
}

TEST(Divide, DividesByTheFirstChannelAndHoldsAtItsZeros)
{
    for (unsigned channels : {2u, 4u}) {
        SCOPED_TRACE(channels);
        std::vector<int32_t> in = test_values(4000);
        /* Some wide samples with a silent first channel. */
        for (size_t w = 5; w * channels < in.size(); w += 37)
            in[w * channels] = 0;
        // With a zero at the very start there is no earlier quotient to hold, so the other
        // channels must give 0.
        in[0] = 0;
        ChainResult r = run_chain(plan_of("divide", {}, in, channels));
        ASSERT_TRUE(r.ok());
        // The last quotient of each channel, which is repeated while the first channel is zero. It
        // must live outside the loop over wide samples.
        std::vector<int32_t> last(channels, 0);
        uint64_t clips = 0;
        for (size_t w = 0; w < in.size() / channels; ++w) {
            const int32_t* x = &in[w * channels];
            // The divisor channel itself passes unchanged.
            ASSERT_EQ(r.out[w * channels], x[0]);
            for (unsigned c = 1; c < channels; ++c) {
                // The divisor is taken as a fraction of full scale: 1 << 30 is 0.5 and doubles the
                // other channels, while a tiny divisor drives them into clipping. A held value
                // isn't rounded again, so a clipped quotient is counted once and not for every
                // repeat.
                if (x[0] != 0)
                    last[c] = ref_round(x[c] / (x[0] / 2147483648.0), clips);
                ASSERT_EQ(r.out[w * channels + c], last[c]) << "wide sample " << w;
            }
        }
        EXPECT_EQ(r.clips, clips);
    }
    MessageLog log;
    EXPECT_EQ(run_chain(plan_of("divide", {"1"}, {1, 2}, 2)).options, NYK_EOF);
    EXPECT_TRUE(log.has(1, "this effect takes no parameters")) << log.dump();
}

// Pairs are formed within each wide sample: with three channels, 1 2 3 becomes 2 1 3, as the last
// has no partner. Mono has no pair at all, so the effect is dropped.
TEST(Swap, ExchangesPairsAndKeepsAnOddLastChannel)
{
    struct row {
        unsigned channels;
        std::vector<int32_t> in, out;
    } rows[] = {
        {2, {1, 2, 3, 4}, {2, 1, 4, 3}},
        {3, {1, 2, 3, 4, 5, 6}, {2, 1, 3, 5, 4, 6}},
        {4, {1, 2, 3, 4, 5, 6, 7, 8}, {2, 1, 4, 3, 6, 5, 8, 7}},
    };
    for (const row& w : rows) {
        ChainResult r = run_chain(plan_of("swap", {}, w.in, w.channels));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.out, w.out) << w.channels << " channels";
    }
    expect_dropped(plan_of("swap", {}, {1, 2, 3}));
}

/* The filter as given, index 0 for the newest sample of the interleaved
 * stream. */
constexpr int earwax_filt[64] = {
    4,  -6, 4,  -11, -1,  -5,  3,  3,  -2,  5, -5, 0,   9,   1,  6, 3,   -4, -1, -5,  -3, -2, -5,
    -7, 1,  6,  -7,  30,  -29, 12, -3, -11, 4, -3, 7,   -20, 23, 2, 0,   1,  -6, -14, -5, 15, -18,
    6,  7,  15, -10, -14, 22,  -7, -2, -4,  9, 6,  -12, 6,   -6, 0, -11, 0,  -5, 4,   0};

TEST(Earwax, FiltersTheInterleavedStream)
{
    const std::vector<int32_t> in = test_values(6000);
    // Starts at 1 and is changed through the plan's pointer; the run must lower it to the factor
    // checked at the end.
    double mult = 1;
    ChainPlan p = plan_of("earwax", {}, in, 2, 44100);
    p.mult = &mult;
    ChainResult r = run_chain(p);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.out.size(), in.size());
    uint64_t clips = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        // 64 bits are needed: the absolute coefficients add up to 458, and full-scale samples
        // divided by 64 would take the sum far beyond 32 bits.
        int64_t sum = 0;
        // The filter steps through the interleaved stream, so odd k reach into the other channel.
        // Samples before the start count as zero. Each sample is divided by 64 first, dropping the
        // remainder, so dividing the finished sum instead would give other results. Sample 3, 1 <<
        // 20, gives 16384 * 4 = 65536, as the three before it are too small to count.
        for (size_t k = 0; k < 64 && k <= i; ++k)
            sum += (int64_t)(in[i - k] / 64) * earwax_filt[k];
        ASSERT_EQ(r.out[i], ref_round((double)sum, clips)) << "sample " << i;
    }
    EXPECT_EQ(r.clips, clips);
    EXPECT_NEAR(mult, 0.6025595860743577, 1e-15);

    // Each case breaks one condition, the channel count or the rate. The arguments are fine, so
    // the refusal comes when the effect is added, not while options are parsed.
    for (auto [channels, rate] : {std::pair{1u, 44100.0}, {4u, 44100.0}, {2u, 48000.0}}) {
        MessageLog log;
        EXPECT_EQ(run_chain(plan_of("earwax", {}, std::vector<int32_t>(8), channels, rate)).added,
                  NYK_EOF);
        EXPECT_TRUE(log.has(1, "works only with stereo audio sampled at 44100Hz (i.e. CDDA)"))
            << log.dump();
    }
}

} // namespace
