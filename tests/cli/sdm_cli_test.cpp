/* The sdm effect through the built program: PCM at a DSD rate in, one
 * full-scale bit per sample out (trellis tail included), and the exit
 * status of a rate it has no filter for and of a bad option. */
#include "nyk_test.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

// NYK_OPTS is removed from the environment so that options set by whoever runs the tests can't
// alter the result.
RunResult nyk(const std::vector<std::string>& args)
{
    RunOptions opts;
    opts.timeout_seconds = 60;
    opts.unset.push_back("NYK_OPTS");
    return run_nyk(args, opts);
}

// Interleaved samples in the machine's byte order: channel 0 carries 1000 Hz and channel 1 carries
// 1500 Hz, both at half of full scale.
std::string s32_tone(size_t frames, unsigned channels)
{
    std::string s;
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            const int32_t v = (int32_t)std::lround(
                0.5 * 2147483647.0 * std::sin(2 * M_PI * (1000.0 + 500 * c) * (double)i / 2822400));
            s.append(reinterpret_cast<const char*>(&v), 4);
        }
    return s;
}

// Bytes left over after the last whole sample are dropped, since both the size and the copy use
// the rounded-down count.
std::vector<int32_t> s32_samples(const std::string& data)
{
    std::vector<int32_t> v(data.size() / 4);
    memcpy(v.data(), data.data(), v.size() * 4);
    return v;
}

TEST(SdmCli, PcmAtADsdRateBecomesOneBitPerSample)
{
    TempDir dir;
    const size_t frames = 30000;
    write_file(dir.file("in.raw"), s32_tone(frames, 2));
    // The first pass leaves the effect at its defaults. In the second, -t follows the effect name
    // and so belongs to sdm, unlike the -t before a file, which names its type.
    for (std::vector<std::string> opts :
         {std::vector<std::string>{}, std::vector<std::string>{"-t", "8", "-l", "500"}}) {
        std::vector<std::string> args = {"-t",
                                         "s32",
                                         "-r",
                                         "2822400",
                                         "-c",
                                         "2",
                                         dir.file("in.raw"),
                                         "-t",
                                         "s32",
                                         dir.file("out.raw"),
                                         "sdm"};
        args.insert(args.end(), opts.begin(), opts.end());
        RunResult r = nyk(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::vector<int32_t> out = s32_samples(read_file(dir.file("out.raw")));
        // Samples held back while the trellis decides must still be written at the end, or the
        // output would be shorter than the input.
        ASSERT_EQ(out.size(), frames * 2);
        size_t ones = 0;
        for (int32_t s : out) {
            // The two levels are symmetric, so the low one is -2147483647 and not the smallest
            // 32-bit value.
            ASSERT_TRUE(s == 2147483647 || s == -2147483647) << s;
            // The comparison adds 1 for a high sample and 0 for a low one; of the 60000 samples,
            // 29400 to 30600 may be high.
            ones += s > 0;
        }
        /* A tone averages to half ones. */
        EXPECT_NEAR((double)ones / (double)out.size(), 0.5, 0.01);
    }
}

TEST(SdmCli, RefusedRateAndOptionFailTheRun)
{
    TempDir dir;
    write_file(dir.file("in.raw"), s32_tone(1000, 1));
    RunResult low = nyk({"-t", "s32", "-r", "44100", "-c", "1", dir.file("in.raw"), "-t", "s32",
                         dir.file("out.raw"), "sdm"});
    EXPECT_NE(low.status, 0);
    EXPECT_NE(low.err.find("invalid filter name"), std::string::npos) << low.err;
    // The rate is one that the first test shows to work, so the option alone can cause the
    // failure; 99 is just below the lower bound of 100.
    RunResult bad = nyk({"-t", "s32", "-r", "2822400", "-c", "1", dir.file("in.raw"), "-t", "s32",
                         dir.file("out.raw"), "sdm", "-l", "99"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("parameter `p->trellis_lat' must be between 100 and 2048"),
              std::string::npos)
        << bad.err;
}

} // namespace
