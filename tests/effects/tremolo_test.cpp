/* The tremolo effect: a steady level comes out times a sine between
 * 1 - depth/100 and 1 at the given speed, at its top first; and the usage
 * errors. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

constexpr double rate = 1000;
constexpr int32_t level = 1 << 29;

ChainResult tremolo(std::vector<std::string> args, size_t frames = 1000)
{
    ChainPlan p;
    p.effects = {{"tremolo", std::move(args)}};
    p.input.assign(frames, level);
    p.rate = rate;
    p.precision = 24;
    return run_chain(p);
}

TEST(Tremolo, GainRunsBetweenOneLessTheDepthAndOneAtTheSpeed)
{
    struct row {
        std::vector<std::string> args;
        double low; /* the smallest gain */
    } rows[] = {{{"5"}, 0.6}, {{"5", "100"}, 0.0}, {{"10", "20"}, 0.8}};
    for (const row& w : rows) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        MessageLog log;
        const ChainResult r = tremolo(w.args);
        ASSERT_TRUE(r.options == NYK_SUCCESS && r.added == NYK_SUCCESS) << log.dump();
        ASSERT_EQ(r.out.size(), 1000u);
        const double speed = std::stod(w.args[0]);
        const auto period = (size_t)(rate / speed);
        auto gain = [&](size_t i) { return (double)r.out[i] / level; };
        /* The top a quarter period in is where it starts; the bottom half a
         * period later. */
        EXPECT_NEAR(gain(0), 1.0, 0.01);
        EXPECT_NEAR(gain(period / 2), w.low, 0.01);
        EXPECT_NEAR(gain(period), 1.0, 0.01);
        const auto [lo, hi] = std::minmax_element(r.out.begin(), r.out.end());
        EXPECT_NEAR((double)*lo / level, w.low, 0.01);
        EXPECT_LE((double)*hi / level, 1.0 + 1e-6);
    }
}

TEST(Tremolo, UsageErrors)
{
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {}, {"5", "0"}, {"5", "120"}, {"-1"}, {"x"}, {"5x"}, {"5", "40", "7"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        MessageLog log;
        EXPECT_EQ(tremolo(args).options, NYK_EOF);
        EXPECT_TRUE(log.has(1, "tremolo", "usage: speed_Hz [depth_percent]")) << log.dump();
    }
}

} // namespace
