/* The splice effect between a mock source and sink: each fade's gains at a
 * table of points, the offset found on a periodic signal (a seamless
 * join), several splices, clips, input that ends too early, and the
 * position errors. */
#include "dynamics.h"
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

using namespace dynamics;

namespace
{

constexpr double rate = 8000;
constexpr int32_t level = 1 << 30;

/* Gains written out by hand at fractions of the overlap. */
struct fade_point {
    const char* type;
    double x;
    double fade_out, fade_in;
};

const fade_point points[] = {
    {"-h", 0, 1, 0},
    {"-h", 0.25, 0.8535533906, 0.1464466094},
    {"-h", 0.5, 0.5, 0.5},
    {"-h", 0.75, 0.1464466094, 0.8535533906},
    {"-t", 0, 1, 0},
    {"-t", 0.25, 0.75, 0.25},
    {"-t", 0.5, 0.5, 0.5},
    {"-t", 0.875, 0.125, 0.875},
    {"-q", 0, 1, 0},
    {"-q", 0.25, 0.9238795325, 0.3826834324},
    {"-q", 0.5, 0.7071067812, 0.7071067812},
    {"-q", 0.75, 0.3826834324, 0.9238795325},
};

TEST(Splice, FadesFollowTheirCurves)
{
    /* Channel 0 is loud before the position and silent after it, channel 1
     * the other way round: the seam shows the fade-out and the fade-in.
     * An excess of 5 ms at 8000 Hz is an overlap of 80 wide samples. */
    const size_t position = 4000, overlap = 80, frames = 8000;
    std::vector<int32_t> in;
    for (size_t w = 0; w < frames; ++w)
        in.insert(in.end(), {w < position ? level : 0, w < position ? 0 : level});
    for (const char* type : {"-h", "-t", "-q"}) {
        SCOPED_TRACE(type);
        const ChainResult r = run("splice", {type, "4000s,0.005,0"}, in, 2, rate);
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r.out.size(), 2 * (frames - overlap));
        for (const fade_point& pt : points)
            if (std::string(pt.type) == type) {
                const size_t w = position - overlap + (size_t)(pt.x * overlap);
                EXPECT_NEAR(r.out[2 * w] / (double)level, pt.fade_out, 1e-8) << pt.x;
                EXPECT_NEAR(r.out[2 * w + 1] / (double)level, pt.fade_in, 1e-8) << pt.x;
            }
        /* Before the seam part 1 as it was, after it part 2 from P + o. */
        EXPECT_EQ(r.out[2 * (position - overlap - 1)], level);
        EXPECT_EQ(r.out[2 * (position - overlap) + 2 * overlap + 1], level);
        EXPECT_EQ(r.out[2 * (position - overlap) + 2 * overlap], 0);
    }
}

TEST(Splice, SearchFindsTheMatchingPhase)
{
    /* A sine of period 37: part 2 matches the end of part 1 where the
     * removed stretch is whole periods.  The overlap of 80 wants an offset
     * of 31, so 111 samples (three periods) go and the sine runs on as if
     * nothing had been cut. */
    const size_t frames = 8000;
    auto sine_at = [](size_t n) {
        return (int32_t)std::lround(level * std::sin(2 * std::numbers::pi * (double)n / 37));
    };
    std::vector<int32_t> in(frames);
    for (size_t n = 0; n < frames; ++n)
        in[n] = sine_at(n);
    const ChainResult r = run("splice", {"0.5"}, in, 1, rate);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.out.size(), frames - 111);
    int32_t worst = 0;
    for (size_t n = 0; n < r.out.size(); ++n)
        worst = std::max(worst, std::abs(r.out[n] - sine_at(n)));
    EXPECT_LE(worst, 1);
    /* -q searches nothing by default: only the overlap goes. */
    const ChainResult q = run("splice", {"-q", "0.5"}, in, 1, rate);
    ASSERT_TRUE(q.ok());
    EXPECT_EQ(q.out.size(), frames - 80);
}

TEST(Splice, SeveralSplicesInOnePass)
{
    std::vector<int32_t> in(6000);
    for (size_t n = 0; n < in.size(); ++n)
        in[n] = (int32_t)((n + 1) * 1000);
    /* Excess 10 samples (an overlap of 24 after rounding), no leeway;
     * the second position is relative to the first. */
    const ChainResult r = run("splice", {"1000s,10s,0", "+2000s,10s,0"}, in, 1, rate);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.out.size(), 6000u - 48);
    EXPECT_EQ(r.out[975], in[975]);
    EXPECT_EQ(r.out[1000], in[1024]); /* part 2 after the first seam */
    EXPECT_EQ(r.out[2976], in[3024]); /* after the second */
    EXPECT_EQ(r.out.back(), in.back());
}

TEST(Splice, FullScaleSumsClipAndAreCounted)
{
    const std::vector<int32_t> in(4000, 2147483647);
    const ChainResult r = run("splice", {"-q", "0.25"}, in, 1, rate);
    ASSERT_TRUE(r.ok());
    EXPECT_GT(r.clips, 0u);
    EXPECT_EQ(r.out[2000 - 40], 2147483647);
}

TEST(Splice, InputTooShortKeepsTheAudioAndWarns)
{
    std::vector<int32_t> in(1000);
    for (size_t n = 0; n < in.size(); ++n)
        in[n] = (int32_t)(n + 1);
    /* Past the end, and ending inside the stretch the splice needs. */
    for (const char* position : {"2000s", "1000s"}) {
        SCOPED_TRACE(position);
        MessageLog log;
        const ChainResult r = run("splice", {position}, in, 1, rate);
        ASSERT_TRUE(r.ok());
        EXPECT_TRUE(r.out == in);
        EXPECT_TRUE(log.has(2, "Input audio too short; splices not made: 1")) << log.dump();
    }
}

TEST(Splice, InputEndingAsTheSpliceIsFullStillMakesIt)
{
    /* 1000 + overlap 80 + search 80: the last input sample completes it. */
    std::vector<int32_t> in(1160, level);
    MessageLog log;
    const ChainResult r = run("splice", {"1000s"}, in, 1, rate);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out.size(), 1160u - 80);
    EXPECT_EQ(log.count(2), 0u) << log.dump();
}

TEST(Splice, PositionErrors)
{
    const std::vector<int32_t> in(8000, level);
    struct bad {
        std::vector<std::string> args;
        bool at_start; /* found only once rate and length are known */
    };
    const bad cases[] = {
        {{"1,x"}, false},  {{"0.5,0.01,0.01,0.01"}, false}, {{"x"}, false},
        {{"0.001"}, true}, {{"0.5", "0.25"}, true},         {{"0.5", "0.5"}, true},
    };
    for (const bad& b : cases) {
        SCOPED_TRACE(::testing::PrintToString(b.args));
        MessageLog log;
        const ChainResult r = run("splice", b.args, in, 1, rate);
        EXPECT_EQ(b.at_start ? r.added : r.options, NYK_EOF);
        EXPECT_TRUE(log.has_part(1, "usage: ")) << log.dump();
    }
    MessageLog log;
    const ChainResult none = run("splice", {}, in, 1, rate);
    EXPECT_TRUE(none.ok());
    EXPECT_EQ(none.slots, 2u);
}

} // namespace
