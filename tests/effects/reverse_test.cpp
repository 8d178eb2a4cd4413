/* The reverse effect between a mock source and sink: each channel reversed
 * on its own, empty input, options refused, streaming invariance, and the
 * temporary files: one per channel in the chosen folder, unlinked at once,
 * gone after success, interruption and failure. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"
#include "nyk_test.h"
#include "time_edit.h"

#include <csignal>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace nyk_test;
using namespace time_edit;

namespace
{

constexpr double rate = 1000;

TEST(Reverse, EachChannelIsReversedOnItsOwn)
{
    for (unsigned channels : {1u, 2u, 3u})
        for (uint64_t frames : {1u, 2u, 1000u, 9001u}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(frames));
            ChainResult r =
                run_chain(plan_of("reverse", {}, ramp(frames, channels), channels, rate));
            ASSERT_TRUE(r.ok());
            ASSERT_EQ(r.out.size(), frames * channels);
            // Frames are mirrored but the channel index is not: with 1000 frames, output frame 0
            // must be input frame 999 with its channels in their usual order.
            for (uint64_t w = 0; w < frames; ++w)
                for (unsigned c = 0; c < channels; ++c)
                    ASSERT_EQ(r.out[w * channels + c], ramp_value(frames - 1 - w, c)) << w;
            EXPECT_EQ(r.signal.length, frames * channels);
            EXPECT_EQ(r.signal.precision, 16u);
        }
}

TEST(Reverse, StereoFirstAndLastSamples)
{
    // A plain reversal of the interleaved samples would give -3, 3, -2, 2 and so on, with left and
    // right swapped. The expected list turns the frames round and keeps each pair in order.
    ChainResult r = run_chain(plan_of("reverse", {}, {1, -1, 2, -2, 3, -3}, 2, rate));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, (std::vector<int32_t>{3, -3, 2, -2, 1, -1}));
}

TEST(Reverse, EmptyInputGivesNothing)
{
    // With no frames there is no last one to begin from, so the run must end normally and hand the
    // sink nothing.
    ChainResult r = run_chain(plan_of("reverse", {}, {}, 2, rate));
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.out.empty());
}

TEST(Reverse, TakesNoParameters)
{
    MessageLog log;
    // The stray argument has to be refused while the options are read, before the effect is added
    // to a chain.
    EXPECT_EQ(run_chain(plan_of("reverse", {"1"}, {1}, 1, rate)).options, NYK_EOF);
    EXPECT_TRUE(log.has(1, "this effect takes no parameters")) << log.dump();
}

TEST(Reverse, StreamingInvariance)
{
    expect_streaming_invariant(plan_of("reverse", {}, ramp(9001, 3), 3, rate));
}

TEST(ReverseTempFile, OnePerChannelUnlinkedAndGoneAfterwards)
{
    TempDir dir;
    TempPath tp(dir.path());
    size_t max_open = 0, max_entries = 0;
    bool deleted_seen = false;
    ChainPlan s = plan_of("reverse", {}, ramp(20000, 3), 3, rate);
    s.chunk_wide = 100;
    // The peak over all steps is what counts, since the files are gone once the run is over. Three
    // channels must show three open files at once and never a visible folder entry.
    s.on_step = [&] {
        auto open = open_files_in(dir.path());
        max_open = std::max(max_open, open.size());
        for (const auto& f : open)
            deleted_seen |= f.find(" (deleted)") != std::string::npos;
        max_entries = std::max(max_entries, entries_in(dir.path()));
        return NYK_SUCCESS;
    };
    ASSERT_TRUE(run_chain(s).ok());
    EXPECT_EQ(max_open, 3u);
    EXPECT_TRUE(deleted_seen);
    EXPECT_EQ(max_entries, 0u);
    EXPECT_TRUE(open_files_in(dir.path()).empty());

    /* Interrupted while storing, and while playing back. */
    for (bool playing : {false, true}) {
        int steps = 0;
        uint64_t received = 0;
        // Every sample that reaches the sink is counted here. The first output sample comes from
        // the last input frame, so a count above zero also proves that all the input has been
        // stored.
        s.consume = [&](int32_t) { ++received; };
        s.on_step = [&] {
            // In the storing round the run stops at its 20th step, well before the 200 deliveries
            // of 100 frames are in. In the playing round it stops as soon as something has been
            // received.
            return (playing ? received > 0 : ++steps == 20) ? NYK_EOF : NYK_SUCCESS;
        };
        ChainResult r = run_chain(s);
        EXPECT_EQ(r.flowed, NYK_EOF);
        // This confirms that the stop fell into the intended phase: nothing received while
        // storing, something received while playing.
        EXPECT_EQ(playing, received > 0);
        // The full output is 20000 * 3 = 60000 samples, so a smaller count shows that playback was
        // really cut short.
        EXPECT_LT(received, 20000u * 3);
        EXPECT_EQ(entries_in(dir.path()), 0u);
        EXPECT_TRUE(open_files_in(dir.path()).empty());
    }
}

TEST(ReverseTempFile, MissingFolderFailsAtStart)
{
    TempDir dir;
    // The string is kept in a variable because TempPath stores only its pointer, which has to stay
    // valid for the whole run.
    std::string missing = dir.file("no-such-folder");
    TempPath tp(missing);
    MessageLog log;
    ChainResult r = run_chain(plan_of("reverse", {}, {1, 2, 3}, 1, rate));
    EXPECT_EQ(r.added, NYK_EOF);
    EXPECT_TRUE(log.has(1, "can't create temporary file: No such file or directory")) << log.dump();
    // The failed start must neither create the missing folder nor leave a stray file in its
    // parent.
    EXPECT_EQ(entries_in(dir.path()), 0u);
}

/* Runs in a child: a file size limit stands in for a full disk.  Nothing
 * is played back from a file that lost data, in no channel. */
[[noreturn]] void write_failure_child(const std::string& dir, unsigned channels)
{
    // The signal has to be ignored before the limit is reached, or the child would be killed
    // instead of seeing the write fail with EFBIG.
    signal(SIGXFSZ, SIG_IGN);
    // The input takes 400000 bytes per channel as 32-bit samples, far more than the 65536 bytes
    // allowed for one file.
    struct rlimit lim = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    TempPath tp(dir);
    MessageLog log;
    ChainResult r = run_chain(plan_of("reverse", {}, ramp(100000, channels), channels, rate));
    bool said = log.has(1, "error writing temporary file: File too large");
    bool quiet = !log.has_part(1, "asymmetrically");
    bool cleaned = entries_in(dir) == 0 && open_files_in(dir).empty();
    // Here no output at all is accepted, unlike in a repeat, whose first pass may come out in
    // part. Reversed audio starts with the last sample stored, so once a write is lost there is no
    // valid place to begin.
    bool ok = r.flowed == EFBIG && said && quiet && cleaned && r.out.empty();
    if (!ok)
        fprintf(stderr, "flowed %d said %d cleaned %d out %zu\n%s", r.flowed, said, cleaned,
                r.out.size(), log.dump().c_str());
    _exit(ok ? 0 : 1);
}

TEST(ReverseTempFileDeathTest, WriteFailureEndsTheRunWithNothingPlayed)
{
    // Each channel count gets a folder of its own, so leftovers of one run cannot upset the check
    // of the next.
    for (unsigned channels : {1u, 2u}) {
        TempDir dir;
        EXPECT_EXIT(write_failure_child(dir.path(), channels), ::testing::ExitedWithCode(0), "")
            << channels;
    }
}

} // namespace
