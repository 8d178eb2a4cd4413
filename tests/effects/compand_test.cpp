/* The compand effect between a mock source and sink: the static curve
 * measured with steady tones against the points it was given, the attack
 * and decay time constants measured from level steps, the look-ahead to
 * the sample, linked and separate channels, and every option error. */
#include "dynamics.h"
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

using namespace dynamics;

namespace
{

/* The curve as drawn by hand: output level in dB, straight between the
 * points (in, out) and following the input below the first one at the
 * first point's gain. */
double polyline(const std::vector<std::pair<double, double>>& pts, double in)
{
    if (in <= pts.front().first)
        return in + pts.front().second - pts.front().first;
    for (size_t i = 1; i < pts.size(); ++i)
        if (in <= pts[i].first) {
            const auto [x0, y0] = pts[i - 1];
            const auto [x1, y1] = pts[i];
            return y0 + (y1 - y0) * (in - x0) / (x1 - x0);
        }
    return pts.back().second;
}

struct curve_case {
    const char* points;
    const char* gain;
    std::vector<std::pair<double, double>> drawn; /* the points, (0, 0) included */
    double gain_dB;
    double knee_dB; /* the radius of the rounded corners */
};

const curve_case curves[] = {
    {"-70,-60,-20", nullptr, {{-70, -70}, {-60, -20}, {0, 0}}, 0, 0},
    {"6:-70,-60,-20", "-5", {{-70, -70}, {-60, -20}, {0, 0}}, -5, 6},
    /* The first point is below the last but the gain is the same: one
     * straight line 10 dB down, not unity. */
    {"-80,-90,0,-10", nullptr, {{-80, -90}, {0, -10}}, 0, 0},
    {"-47,-40,-34,-34,-17,-33", nullptr, {{-47, -40}, {-34, -34}, {-17, -33}, {0, 0}}, 0, 0},
    {"-inf,-inf,-40,-60,0,-6", "2", {{-186.6386, -186.6386}, {-40, -60}, {0, -6}}, 2, 0},
};

/* A knee rounds a corner between the point `knee` dB before it on the way
 * in and the point `knee` dB (or half the next part) after it: there the
 * curve lies between the corner and the chord.  Gains (out - in) in dB;
 * false where no knee is. */
bool knee_bounds(const curve_case& k, double in, double& lo, double& hi)
{
    using point = std::pair<double, double>; /* (in, gain) */
    std::vector<point> g;
    for (const auto& [x, y] : k.drawn)
        g.push_back({x, y - x});
    g.insert(g.begin(), {g.front().first - 2 * k.knee_dB, g.front().second});
    for (size_t j = 1; j + 1 < g.size(); ++j) {
        auto along = [&](const point& from, const point& to, double r) {
            const double dx = to.first - from.first, dy = to.second - from.second;
            const double len = std::hypot(dx, dy);
            return point{from.first + dx / len * r, from.second + dy / len * r};
        };
        const double before =
            std::hypot(g[j].first - g[j - 1].first, g[j].second - g[j - 1].second);
        const double after = std::hypot(g[j + 1].first - g[j].first, g[j + 1].second - g[j].second);
        const point c = along(g[j], g[j - 1], std::min(k.knee_dB, before));
        const point m = along(g[j], g[j + 1], std::min(k.knee_dB, after / 2));
        if (in < c.first || in > m.first)
            continue;
        const double chord =
            c.second + (m.second - c.second) * (in - c.first) / (m.first - c.first);
        const double corner = polyline(k.drawn, in) - in;
        lo = in + std::min(chord, corner);
        hi = in + std::max(chord, corner);
        return true;
    }
    return false;
}

TEST(Compand, StaticCurveFollowsTheGivenPoints)
{
    /* An instant attack and a slow decay hold the followed level at the
     * tone's peak, so the output peak is the curve at the input peak. */
    for (const curve_case& k : curves) {
        SCOPED_TRACE(k.points);
        for (double in = -80; in <= 0; in += 5) {
            SCOPED_TRACE(in);
            /* Starting below every tone, the level rises to it at once. */
            const std::vector<std::string> args = {"0,1", k.points, k.gain ? k.gain : "0", "-90"};
            const ChainResult r = run("compand", args, sine(in, 1000, 48000, 9600));
            ASSERT_TRUE(r.ok());
            ASSERT_EQ(r.out.size(), 9600u);
            const double out = peak_dB(r.out, 4800, 9600) - k.gain_dB;
            double lo, hi;
            if (k.knee_dB && knee_bounds(k, in, lo, hi)) {
                EXPECT_GE(out, lo - 0.5);
                EXPECT_LE(out, hi + 0.5);
                EXPECT_GT(hi - lo, 0.5) << "a knee that rounds nothing proves nothing";
            } else {
                EXPECT_NEAR(out, polyline(k.drawn, in), 0.5);
            }
        }
    }
}

/* A compressor whose gain in dB is minus half the level above -90 dB:
 * the followed level comes back from the output exactly. */
double followed_dB(int32_t out, int32_t in) { return -2 * 20 * std::log10(out / (double)in) - 90; }

TEST(Compand, AttackAndDecayTakeTheirTimeConstants)
{
    const double rate = 48000, attack = 0.05, decay = 0.2;
    std::vector<int32_t> in = square(-40, 24000);
    append(in, square(-10, 48000));
    append(in, square(-40, 48000));
    const ChainResult r = run("compand", {"0.05,0.2", "-90,-90,0,-45", "0", "-40"}, in);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.out.size(), in.size());
    /* The level follower is linear in amplitude: 1 - 1/e of the way in one
     * time constant. */
    auto crossing = [&](size_t from, double target_dB, bool rising) {
        for (size_t i = from; i < in.size(); ++i) {
            const double v = followed_dB(r.out[i], in[i]);
            if (rising ? v >= target_dB : v <= target_dB)
                return (double)(i - from) / rate;
        }
        return -1.0;
    };
    const double lo = std::pow(10.0, -2.0), hi = std::pow(10.0, -0.5);
    const double up = 20 * std::log10(lo + (hi - lo) * (1 - std::exp(-1.0)));
    const double down = 20 * std::log10(lo + (hi - lo) * std::exp(-1.0));
    EXPECT_NEAR(crossing(24000, up, true), attack, attack / 10);
    EXPECT_NEAR(crossing(72000, down, false), decay, decay / 10);
}

TEST(Compand, DelayLooksAheadToTheSample)
{
    /* Quiet, then loud at `onset`: with an instant attack the gain drops
     * exactly 0.1 s (4800 samples) before the loud part comes out, and the
     * audio itself comes out whole and in order. */
    const size_t onset = 9600;
    std::vector<int32_t> in = square(-40, onset);
    append(in, square(-6, 9600));
    const ChainResult r = run("compand", {"0,1", "-90,-90,0,-45", "0", "-40", "0.1"}, in);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.out.size(), in.size());
    auto gain = [&](size_t i) { return r.out[i] / (double)in[i]; };
    const double quiet = gain(onset - 4801);
    EXPECT_NEAR(gain(100), quiet, 1e-6);
    EXPECT_LT(gain(onset - 4800), quiet / 2);
    /* Unity with a delay gives the input back unchanged. */
    const ChainResult same = run("compand", {"0,1", "0,0", "0", "0", "0.1"}, in);
    ASSERT_TRUE(same.ok());
    EXPECT_TRUE(same.out == in);
}

TEST(Compand, OnePairLinksTheChannelsToTheLouder)
{
    std::vector<int32_t> loud = square(-6, 9600), quiet = square(-50, 9600, 7);
    std::vector<int32_t> in;
    for (size_t i = 0; i < 9600; ++i)
        in.insert(in.end(), {loud[i], quiet[i]});
    const ChainResult linked = run("compand", {"0.01,0.1", "-70,-60,-20", "0", "-90"}, in, 2);
    const ChainResult apart =
        run("compand", {"0.01,0.1,0.01,0.1", "-70,-60,-20", "0", "-90"}, in, 2);
    ASSERT_TRUE(linked.ok() && apart.ok());
    for (size_t i = 4800; i < 9600; i += 97) {
        const double g0 = linked.out[2 * i] / (double)in[2 * i];
        EXPECT_NEAR(linked.out[2 * i + 1] / (double)in[2 * i + 1], g0, 1e-4) << i;
        /* Each on its own, the quiet channel is lifted far more. */
        EXPECT_GT(apart.out[2 * i + 1] / (double)in[2 * i + 1], 10 * g0) << i;
    }
}

TEST(Compand, FullScaleClipsAreCounted)
{
    const ChainResult r = run("compand", {"0,0", "-90,-90,0,0", "6"}, square(-1, 4800));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.clips, 4800u);
    EXPECT_EQ(r.out[0], 2147483647);
    EXPECT_EQ(r.out[30], -2147483647 - 1);
}

TEST(Compand, CollinearPointsCollapse)
{
    /* Three points on one line of +20 dB (and the tail below them) are one
     * straight part: the tail, one knee, the line to 0 dB and the end. */
    auto segments = [](const char* points) {
        MessageLog log;
        EXPECT_TRUE(run("compand", {"0,1", points}, square(-30, 100)).ok());
        size_t n = 0;
        for (const Message& m : log.all())
            n += m.module == "compandt" && m.text.rfind("TF: ", 0) == 0;
        return n;
    };
    EXPECT_EQ(segments("-60,-40,-40,-20,-20,0"), 4u);
    EXPECT_EQ(segments("-60,-40,-40,-25,-20,0"), 8u);
}

struct error_case {
    std::vector<std::string> args;
    const char* message; /* null: the usage */
};

const error_case errors[] = {
    {{"0.3,1"}, nullptr},
    {{"0.3,1", "-70", "0", "0", "0", "0"}, nullptr},
    {{"0.3,1,0.2", "-70"}, "there must be an even number of attack/decay parameters"},
    {{"0.3,x", "-70"}, "syntax error trying to read attack/decay time"},
    {{"0.3,,", "-70"}, "there must be an even number of attack/decay parameters"},
    {{"0.3,-1", "-70"}, "attack & decay times can't be less than 0 seconds"},
    {{"0.3,1", "-70,1"},
     "transfer function values are relative to maximum volume so can't exceed 0dB"},
    {{"0.3,1", "-60,-60,-70,-70"}, "transfer function input values must be strictly increasing"},
    {{"0.3,1", "-60,-60,-60,-50"}, "transfer function input values must be strictly increasing"},
    {{"0.3,1", "-70,abc"}, "syntax error trying to read transfer function value"},
    {{"0.3,1", "-70,,-60"}, "syntax error trying to read transfer function value"},
    {{"0.3,1", "-70", "x"}, "syntax error trying to read post-processing gain value"},
    {{"0.3,1", "-70", "0", "1"},
     "initial volume is relative to maximum volume so can't exceed 0dB"},
    {{"0.3,1", "-70", "0", "x"}, "syntax error trying to read initial volume"},
    {{"0.3,1", "-70", "0", "0", "-1"}, "delay can't be less than 0 seconds"},
    {{"0.3,1", "-70", "0", "0", "1s"}, "syntax error trying to read delay value"},
    {{"0.3,1", "-70", "0", "0", "inf"}, "syntax error trying to read delay value"},
    {{"0.3,1", "-70,nan"}, "syntax error trying to read transfer function value"},
    {{"0.3,1", "nan:-70,-60,-20"}, "syntax error trying to read transfer function value"},
    {{"0.3,1", "inf:-70,-60,-20"}, "syntax error trying to read transfer function value"},
};

TEST(Compand, OptionErrorsAreNamed)
{
    for (const error_case& e : errors) {
        SCOPED_TRACE(::testing::PrintToString(e.args));
        MessageLog log;
        const ChainResult r = run("compand", e.args, square(-6, 100));
        EXPECT_EQ(r.options, NYK_EOF);
        if (e.message)
            EXPECT_TRUE(log.has(1, e.message)) << log.dump();
        else
            EXPECT_TRUE(log.has_part(1, "usage: ")) << log.dump();
    }
    /* Two pairs cannot cover three channels. */
    MessageLog log;
    const ChainResult r = run("compand", {"0.1,0.1,0.1,0.1", "-70"}, square(-6, 300), 3);
    EXPECT_EQ(r.added, NYK_EOF);
    EXPECT_TRUE(log.has_part(1, "2 attack/decay pairs for 3 channels")) << log.dump();

    /* A delay no line could hold fails at start, not as a line of no length. */
    MessageLog huge;
    EXPECT_EQ(run("compand", {"0.3,1", "-70", "0", "0", "1e300"}, square(-6, 300)).added, NYK_EOF);
    EXPECT_TRUE(huge.has_part(1, "out of memory")) << huge.dump();
}

} // namespace
