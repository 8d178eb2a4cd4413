/* spectrogram between a mock source and sink: how the picture's size,
 * pixels per second and transform follow from the options and the input
 * (the debug figures), the rate actually reached, the audio passing
 * unchanged, and the picture written once for all channels. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

// Keeps copies of the captured messages next to the chain's result, so a test can check both after
// the log has gone out of scope.
struct run_result {
    ChainResult chain;
    std::vector<std::string> debug, reports;
};

// Runs the effect alone in a chain. The frames argument counts samples per channel, while the
// plan's total counts them over all channels, hence the multiplication below.
run_result spectrogram(std::vector<std::string> args, unsigned channels, uint64_t frames,
                       double rate, bool length_unknown = false)
{
    ChainPlan plan;
    plan.effects = {{"spectrogram", std::move(args)}};
    // The value depends on the index alone, so every run gets the same input without a stored
    // vector. The product is 64 bits wide and the cast keeps its low 32 bits after the shift.
    plan.generator = [](uint64_t i) { return (int32_t)((i * 2654435761u) >> 2); };
    plan.total = frames * channels;
    plan.channels = channels;
    plan.rate = rate;
    plan.length_unknown = length_unknown;
    MessageLog log;
    nyk_globals_t* g = nyk_get_globals();
    const unsigned saved = g->verbosity;
    // The figures under test are level 4 messages, so the verbosity is raised for this run and
    // then put back, as it is global to the process.
    g->verbosity = 4;
    // Braces evaluate their members from left to right, so the chain has finished before the log
    // is read. Moving the chain member behind the others would read an empty log.
    run_result r{run_chain(plan), log.lines(4), log.lines(3)};
    g->verbosity = saved;
    return r;
}

bool has(const std::vector<std::string>& lines, const std::string& line)
{
    for (const std::string& l : lines)
        if (l == line)
            return true;
    return false;
}

TEST(Spectrogram, SizeRateAndTransformFollowTheOptions)
{
    TempDir dir;
    const std::string out = dir.file("s.png");
    // The picture's width, its duration and the pixels per second tie together: 800 / 10 s gives
    // 80, 2 s at 50 gives 100 columns, and 400 / 8 s gives 50. With -y the transform is 2 * (y -
    // 1), so 257 gives 512 and 300 gives 598.
    struct row {
        std::vector<std::string> args;
        unsigned channels;
        double seconds, rate;
        bool length_unknown;
        std::string debug;
    } rows[] = {
        {{}, 1, 10, 44100, false, "duration=10 x_size=800 pixels_per_sec=80 dft_size=1024"},
        {{}, 1, 1, 8000, true, "duration=0 x_size=800 pixels_per_sec=100 dft_size=1024"},
        {{"-X", "50"}, 2, 2, 8000, false, "duration=2 x_size=100 pixels_per_sec=50 dft_size=512"},
        {{"-x", "400", "-d", "8"},
         1,
         2,
         8000,
         false,
         "duration=8 x_size=400 pixels_per_sec=50 dft_size=1024"},
        {{"-y", "257"}, 1, 1, 8000, false, "duration=1 x_size=800 pixels_per_sec=800 dft_size=512"},
        {{"-y", "300"}, 1, 1, 8000, false, "duration=1 x_size=800 pixels_per_sec=800 dft_size=598"},
        {{"-Y", "130"}, 3, 1, 8000, false, "duration=1 x_size=800 pixels_per_sec=800 dft_size=128"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        std::vector<std::string> args = w.args;
        args.insert(args.end(), {"-o", out});
        run_result r =
            spectrogram(args, w.channels, (uint64_t)(w.seconds * w.rate), w.rate, w.length_unknown);
        ASSERT_EQ(r.chain.options, NYK_SUCCESS);
        ASSERT_EQ(r.chain.added, NYK_SUCCESS);
        EXPECT_TRUE(has(r.debug, "spectrogram: " + w.debug)) << ::testing::PrintToString(r.debug);
        EXPECT_TRUE(file_exists(out));
    }
}

TEST(Spectrogram, TheRateReachedIsReported)
{
    TempDir dir;
    run_result r = spectrogram({"-o", dir.file("s.png")}, 1, 441000, 44100);
    // A column covers a whole number of samples, 276 * 2 = 552, where the wanted 80 pixels per
    // second would need 551.25. The rate reached is therefore 44100 / 552 = 79.8913.
    EXPECT_TRUE(has(r.reports, "spectrogram: actual pixels/s = 79.8913"))
        << ::testing::PrintToString(r.reports);
    EXPECT_TRUE(has(r.debug, "spectrogram: step_size=276 block_steps=2"))
        << ::testing::PrintToString(r.debug);
}

TEST(Spectrogram, TheAudioPassesUnchanged)
{
    TempDir dir;
    ChainPlan plan;
    plan.effects = {{"spectrogram", {"-o", dir.file("s.png")}}};
    plan.input = gen_samples(5000, 2);
    plan.channels = 2;
    ChainResult r = run_chain(plan);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, plan.input);
    EXPECT_TRUE(file_exists(dir.file("s.png")));
}

} // namespace
