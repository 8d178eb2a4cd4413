/* The fade effect between a mock source and sink: each curve's gain at a
 * table of points within 1e-6 of its formula, fading in and out, every
 * sample of the edge cases against a reference written from the rules
 * (truncation towards zero, cut at the stop position, padding when the
 * audio ends early), "no effect", the errors, streaming invariance. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"
#include "nyk_test.h"
#include "time_edit.h"

#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

using namespace nyk_test;
using namespace time_edit;

namespace
{

constexpr double pi = std::numbers::pi;
// A power of two, so dividing an output sample by it is exact in double and the truncation to an
// integer is the one error left.
constexpr int32_t level = 1 << 30;

// Here x runs from 0 at the silent end of a fade to 1 at full level, so one function serves both
// directions. 'p' has no case of its own: it lands in the default with every unlisted letter, and
// x = 0.5 gives 1 - 0.25 = 0.75.
double curve(char type, double x)
{
    switch (type) {
    case 'q':
        return std::sin(x * pi / 2);
    case 'h':
        return (1 - std::cos(x * pi)) / 2;
    case 'l':
        // Five decades between the ends, so this curve starts at 0.1^5 = 0.00001 and not at zero.
        return std::pow(0.1, (1 - x) * 5);
    case 't':
        return x;
    default:
        return 1 - (1 - x) * (1 - x);
    }
}

/* Gains written out by hand at chosen points of a fade-in. */
struct point {
    char type;
    // Multiplied by 1000 and truncated to get a sample index, so a new point should be a whole
    // thousandth.
    double x;
    double gain;
};

// These values do not come from curve(), so a mistake shared by curve() and the effect would still
// show up here.
const point points[] = {
    {'q', 0, 0},
    {'q', 0.25, 0.3826834324},
    {'q', 0.5, 0.7071067812},
    {'q', 0.9, 0.9876883406},
    {'h', 0.25, 0.1464466094},
    {'h', 0.5, 0.5},
    {'h', 0.75, 0.8535533906},
    {'h', 0.1, 0.0244717419},
    {'l', 0, 0.00001},
    {'l', 0.5, 0.0031622777},
    {'l', 0.8, 0.1},
    {'l', 0.9, 0.3162277660},
    {'t', 0, 0},
    {'t', 0.3, 0.3},
    {'t', 0.999, 0.999},
    {'p', 0.1, 0.19},
    {'p', 0.5, 0.75},
    {'p', 0.75, 0.9375},
};

TEST(Fade, CurvesFollowTheirFormulas)
{
    /* A constant level, faded in over 1000 samples and out over the 1000
     * before the stop at 3000: the output divided by the level is the
     * gain, exact to 2^-30. */
    for (char type : {'q', 'h', 'l', 't', 'p'}) {
        SCOPED_TRACE(std::string(1, type));
        // At a rate of 1000 the arguments 1, 3 and 1 become a fade-in of 1000 samples, a stop at
        // 3000 and a fade-out of 1000. The last 1000 of the 4000 input samples must be cut.
        ChainResult r = run_chain(plan_of("fade", {std::string(1, type), "1", "3", "1"},
                                          std::vector<int32_t>(4000, level), 1, 1000));
        ASSERT_TRUE(ran(r));
        ASSERT_EQ(r.out.size(), 3000u);
        for (const point& p : points)
            if (p.type == type) {
                EXPECT_NEAR((double)r.out[(size_t)(p.x * 1000)] / level, p.gain, 1e-6) << p.x;
                /* The fade-out mirrors the fade-in. */
                if (p.x > 0) {
                    // For x = 0.25 this reads sample 2750, which lies 250 samples before the stop.
                    // A point at x = 0 would read index 3000, one past the end, hence the
                    // condition above.
                    EXPECT_NEAR((double)r.out[(size_t)(3000 - p.x * 1000)] / level, p.gain, 1e-6)
                        << p.x;
                }
            }
        for (size_t i = 0; i < 3000; ++i) {
            // The fade-out starts at curve(1) = 1 and its last sample, 2999, gets curve(0.001), so
            // it stops one step short of x = 0.
            double want = i < 1000   ? curve(type, i / 1000.0)
                          : i < 2000 ? 1
                                     : curve(type, (3000 - i) / 1000.0);
            ASSERT_NEAR((double)r.out[i] / level, want, 1e-6) << i;
        }
    }
}

/* The rules, sample by sample. */
std::vector<int32_t> reference(const std::vector<int32_t>& in, unsigned channels, char type,
                               uint64_t in_stop, bool out, uint64_t out_start, uint64_t out_stop)
{
    std::vector<int32_t> v;
    const uint64_t frames = in.size() / channels;
    // A stop position alone decides the length: it may cut the input short or run beyond it.
    // Without a fade-out the length is that of the input.
    const uint64_t end = out ? out_stop : frames;
    for (uint64_t w = 0; w < end; ++w)
        for (unsigned c = 0; c < channels; ++c) {
            // Frames past the end of the input count as silence, which is the padding.
            const double x = w < frames ? in[w * channels + c] : 0;
            double g = 1;
            // With in_stop at 0 this branch is not taken, so the division by in_stop is safe from
            // zero. Equal out_start and out_stop also never divide, because the loop has ended by
            // then.
            if (w < in_stop)
                g = curve(type, (double)w / in_stop);
            else if (out && w >= out_start)
                g = curve(type, (double)(out_stop - w) / (out_stop - out_start));
            // The cast drops the fraction on both sides of zero: -7 at gain 0.5 is -3.5 and
            // becomes -3.
            v.push_back((int32_t)(x * g));
        }
    return v;
}

// Pairs the arguments with the positions they must resolve to, in frames. For example "q 0:01.5 0"
// fades in over 150 frames, takes the end at 2000 as its stop, and reuses 150 as the fade-out
// length, so it starts at 1850.
struct fade_case {
    std::vector<std::string> args;
    // Rows whose arguments name no type expect 'l'.
    char type;
    uint64_t in_stop;
    bool out;
    // The fade-out covers out_start up to but not including out_stop; both are ignored when out is
    // false.
    uint64_t out_start, out_stop;
    bool pads; /* the stop lies past the end */
};

/* 20 s at 100 Hz. */
const fade_case fade_cases[] = {
    {{"1"}, 'l', 100, false, 0, 0, false},
    {{"h", "1", "10", "2"}, 'h', 100, true, 800, 1000, false},
    {{"0", "0", "1"}, 'l', 0, true, 1900, 2000, false},
    {{"q", "0:01.5", "0"}, 'q', 150, true, 1850, 2000, false},
    {{"t", "1", "-2"}, 't', 100, true, 1700, 1800, false},
    {{"p", "0", "5"}, 'p', 0, true, 500, 500, false},
    {{"t", "1", "25"}, 't', 100, true, 2400, 2500, true},
    /* A fade-out may start one sample before the fade-in ends. */
    {{"t", "1", "2", "101s"}, 't', 99, true, 99, 200, false},
    /* A fade-out longer than the audio it ends starts at the start. */
    {{"t", "0", "1", "2"}, 't', 0, true, 0, 100, false},
};

TEST(Fade, EdgeCasesSampleBySample)
{
    const std::vector<int32_t> in = gen_samples(2000, 2);
    for (const fade_case& c : fade_cases) {
        SCOPED_TRACE("fade " + ::testing::PrintToString(c.args));
        MessageLog log;
        ChainResult r = run_chain(plan_of("fade", c.args, in, 2, 100));
        ASSERT_TRUE(ran(r)) << log.dump();
        const auto want = reference(in, 2, c.type, c.in_stop, c.out, c.out_start, c.out_stop);
        ASSERT_EQ(r.out.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(r.out[i], want[i]) << i;
        // The announced length counts samples over both channels, so a stop at frame 1000 gives
        // 2000.
        EXPECT_EQ(r.signal.length, want.size());
        // Comparing with c.pads checks both directions: the warning must appear when padding is
        // needed and stay away otherwise.
        EXPECT_EQ(log.has(2, "End time past end of audio. Padding with silence"), c.pads)
            << log.dump();
        EXPECT_LE(log.count(2), 1u);
    }
}

// With "0 20" the stop falls exactly on the end of the 20 s of audio and the fade-out length
// follows the zero fade-in, so nothing is cut or faded.
TEST(Fade, NothingToDoIsDropped)
{
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"0"}, {"q", "0"}, {"0", "0"}, {"0", "0", "0"}, {"0", "20"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        MessageLog log;
        nyk_get_globals()->verbosity = 3;
        ChainResult r = run_chain(plan_of("fade", args, ramp(2000, 2), 2, 100));
        // Restored before the assertions, since a failing ASSERT leaves the test at once and would
        // carry the raised level into later tests.
        nyk_get_globals()->verbosity = 2;
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.slots, 2u);
        EXPECT_TRUE(log.has(3, "has no effect in this configuration")) << log.dump();
    }
}

TEST(Fade, UnknownLength)
{
    /* A fade-in and an explicit stop need no length. */
    ChainPlan s = plan_of("fade", {"t", "1", "5", "1"}, gen_samples(2000, 1), 1, 100);
    s.length_unknown = true;
    ChainResult r = run_chain(s);
    ASSERT_TRUE(ran(r));
    EXPECT_EQ(r.out, reference(s.input, 1, 't', 100, true, 400, 500));
    // The explicit stop at 5 s makes the length known again, although the input's is not.
    EXPECT_EQ(r.signal.length, 500u);

    // The plan is reused with its length still unknown; a fade-in alone sets no end, so the length
    // must stay unknown afterwards.
    s.effects[0].args = {"1"};
    r = run_chain(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.signal.length, NYK_LENGTH_UNKNOWN);
    EXPECT_EQ(r.out, reference(s.input, 1, 'l', 100, false, 0, 0));
}

struct fade_error {
    std::vector<std::string> args;
    bool length_unknown;
    // True when parsing the arguments fails, false when they parse and the effect is refused on
    // being added. "5 8" belongs to the second kind: a 5 s fade-out before 8 s starts at 3 s,
    // inside the 5 s fade-in.
    bool at_options;
    const char* message; /* null: the usage */
};

const fade_error fade_errors[] = {
    {{}, false, true, nullptr},
    {{"h"}, false, true, nullptr},
    {{"x", "1"}, false, true, nullptr},
    {{"hx", "1"}, false, true, nullptr},
    {{"1", "2", "3", "4"}, false, true, nullptr},
    {{"h", "1", "2", "3", "4"}, false, true, nullptr},
    {{"1", "2", "abc"}, false, true, nullptr},
    {{"1", "2x"}, false, true, nullptr},
    {{"1.5s"}, false, true, nullptr},
    {{"5", "8"}, false, false, "fade-out overlaps fade-in"},
    {{"1", "0"}, true, false, "cannot fade out: audio length is neither known nor given"},
    {{"1", "-0"}, true, false, "audio length is unknown"},
    {{"1", "-5"}, true, false, "audio length is unknown"},
};

TEST(Fade, Errors)
{
    const std::string usage =
        "usage: [ type ] fade-in-length [ stop-position [ fade-out-length ] ]\n"
        "       Time is in hh:mm:ss.frac format.\n"
        "       Fade type one of q, h, t, l or p.";
    for (const fade_error& c : fade_errors) {
        SCOPED_TRACE("fade " + ::testing::PrintToString(c.args));
        MessageLog log;
        ChainPlan s = plan_of("fade", c.args, ramp(2000, 1), 1, 100);
        s.length_unknown = c.length_unknown;
        ChainResult r = run_chain(s);
        EXPECT_EQ(r.options, c.at_options ? NYK_EOF : NYK_SUCCESS);
        // After a parsing failure the added result is still expected to read success, so the two
        // results tell which stage refused.
        EXPECT_EQ(r.added, c.at_options ? NYK_SUCCESS : NYK_EOF);
        EXPECT_TRUE(log.has(1, c.message ? c.message : usage)) << log.dump();
        for (const Message& m : log.all())
            if (m.level == 1) {
                EXPECT_EQ(m.module, "fade");
            }
    }
}

// The cases cover a lone fade-in, a cut, a fade-out up to the end and padding, with three channels
// so that frames and samples do not coincide.
TEST(Fade, StreamingInvariance)
{
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"q", "0.3"}, {"h", "1", "10", "2"}, {"0", "0", "1"}, {"t", "1", "25"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        MessageLog log;
        expect_streaming_invariant(plan_of("fade", args, gen_samples(2000, 3), 3, 100));
    }
}

} // namespace
