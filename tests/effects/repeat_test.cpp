/* The repeat effect between a mock source and sink: the count of passes by
 * the exact output, the announced length, "no effect", looping until
 * interrupted, empty input, the count errors, streaming invariance, and
 * the temporary file: in the chosen folder, unlinked at once, gone after
 * success, interruption and failure. */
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

// Runs the repeat effect on short ramps and compares the output with copies of the input laid end
// to end. A plan from plan_of goes to run_chain, whose result carries a status for each stage:
// options for argument parsing, added for joining the chain, flowed for the run itself. The
// on_step hook returns a status of its own, so a test can stop an endless run or look at the
// temporary folder while audio is moving. The write failure runs in a child process, because it
// changes limits of the whole process.
constexpr double rate = 1000;

TEST(Repeat, PlaysTheAudioCountMoreTimes)
{
    struct row {
        std::vector<std::string> args;
        unsigned passes; /* 1 = dropped */
    } rows[] = {
        {{}, 2}, {{"1"}, 2}, {{"2"}, 3}, {{"5"}, 6}, {{"0"}, 1},
    };
    for (unsigned channels : {1u, 2u})
        for (const row& w : rows) {
            SCOPED_TRACE("repeat " + ::testing::PrintToString(w.args) + " channels " +
                         std::to_string(channels));
            MessageLog log;
            // Raised for the run because the "no effect" message expected below is a level 3
            // message.
            nyk_get_globals()->verbosity = 3;
            ChainResult r =
                run_chain(plan_of("repeat", w.args, ramp(777, channels), channels, rate));
            // Put back before the first ASSERT: a failed ASSERT returns from the test at once and
            // would leave the raised verbosity to the tests after it.
            nyk_get_globals()->verbosity = 2;
            ASSERT_TRUE(r.ok()) << log.dump();
            std::vector<piece> want(w.passes, kept(0, 777));
            EXPECT_EQ(r.out, pieces(want, channels));
            // Source and sink take two slots; a count of 0 leaves just those, any other count in
            // the table adds one for repeat.
            EXPECT_EQ(r.slots, w.passes == 1 ? 2u : 3u);
            EXPECT_EQ(log.has(3, "has no effect in this configuration"), w.passes == 1);
            if (w.passes > 1) {
                // The length counts samples over all channels: 777 wide samples, 2 channels and 3
                // passes announce 4662.
                EXPECT_EQ(r.signal.length, 777u * channels * w.passes);
            }
        }
}

TEST(Repeat, UnknownOrEndlessLengthIsAnnouncedUnknown)
{
    ChainPlan s = plan_of("repeat", {"3"}, ramp(100, 2), 2, rate);
    s.length_unknown = true;
    ChainResult r = run_chain(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.signal.length, NYK_LENGTH_UNKNOWN);
    EXPECT_EQ(r.out, pieces({kept(0, 100), kept(0, 100), kept(0, 100), kept(0, 100)}, 2));
}

TEST(Repeat, MinusLoopsUntilInterrupted)
{
    int steps = 0;
    ChainPlan s = plan_of("repeat", {"-"}, ramp(50, 2), 2, rate);
    s.bufsiz = 64;
    // Nothing in the audio ends this run, so the hook does it on its 2000th call, and its NYK_EOF
    // must come back as the flow status.
    s.on_step = [&] { return ++steps == 2000 ? NYK_EOF : NYK_SUCCESS; };
    ChainResult r = run_chain(s);
    EXPECT_EQ(r.flowed, NYK_EOF);
    EXPECT_EQ(r.signal.length, NYK_LENGTH_UNKNOWN);
    // One pass is 50 wide samples of 2 channels, 100 values, so more than 20 passes must have come
    // out before the stop.
    ASSERT_GT(r.out.size(), 20u * 100);
    const std::vector<int32_t> once = ramp(50, 2);
    // The stop may fall inside a pass, so each value is checked by its place modulo 100 rather
    // than by whole passes.
    for (size_t i = 0; i < r.out.size(); ++i)
        ASSERT_EQ(r.out[i], once[i % once.size()]) << i;
}

TEST(Repeat, EmptyInputEndsEvenWhenEndless)
{
    for (const char* count : {"3", "-"}) {
        SCOPED_TRACE(count);
        ChainPlan s = plan_of("repeat", {count}, {}, 1, rate);
        int steps = 0;
        // A guard against hanging: if empty input were looped for ever, the hook would end the run
        // at call 1001. The limit of 100 steps below shows that the effect ended by itself.
        s.on_step = [&] { return ++steps > 1000 ? NYK_EOF : NYK_SUCCESS; };
        ChainResult r = run_chain(s);
        EXPECT_TRUE(r.ok());
        EXPECT_TRUE(r.out.empty());
        EXPECT_LT(steps, 100);
    }
}

TEST(Repeat, CountErrors)
{
    // 4294967295 is one past the largest count, so it fails with this message, while 4294967294 is
    // accepted at the end of the test.
    const char* range = "parameter `num_repeats' must be between 0 and 4294967294";
    struct row {
        std::vector<std::string> args;
        const char* message; /* null: the usage alone */
    } rows[] = {
        {{"4294967295"}, range}, {{"-1"}, range}, {{"nan"}, range},
        {{"x"}, range},          {{"2x"}, range}, {{"2.5"}, nullptr},
        {{"1", "2"}, nullptr},   {{""}, range},   {{"-x"}, range},
    };
    for (const row& w : rows) {
        SCOPED_TRACE("repeat " + ::testing::PrintToString(w.args));
        MessageLog log;
        ChainResult r = run_chain(plan_of("repeat", w.args, {1, 2}, 1, rate));
        EXPECT_EQ(r.options, NYK_EOF);
        EXPECT_TRUE(log.has(1, "usage: [count (1)]")) << log.dump();
        if (w.message)
            EXPECT_TRUE(log.has(1, w.message)) << log.dump();
        else
            EXPECT_EQ(log.count(1), 1u) << log.dump();
    }
    // The largest count is tried on empty input, where there is nothing to play so many times.
    EXPECT_TRUE(run_chain(plan_of("repeat", {"4294967294"}, {}, 1, rate)).ok());
}

TEST(Repeat, StreamingInvariance)
{
    for (const char* count : {"1", "3"})
        expect_streaming_invariant(plan_of("repeat", {count}, ramp(5000, 3), 3, rate));
}

TEST(RepeatTempFile, UnlinkedInTheChosenFolderAndGoneAfterwards)
{
    TempDir dir;
    TempPath tp(dir.path());
    size_t max_open = 0, max_entries = 0;
    bool deleted_seen = false;
    ChainPlan s = plan_of("repeat", {"2"}, ramp(20000, 2), 2, rate);
    s.chunk_wide = 100;
    // Samples the folder while the chain runs and keeps the maxima, since the file can no longer
    // be seen once the run is over. Linux adds " (deleted)" to the name of an open file that has
    // been unlinked, which tells it from one that still has a directory entry.
    s.on_step = [&] {
        auto open = open_files_in(dir.path());
        max_open = std::max(max_open, open.size());
        for (const auto& f : open)
            deleted_seen |= f.find(" (deleted)") != std::string::npos;
        max_entries = std::max(max_entries, entries_in(dir.path()));
        return NYK_SUCCESS;
    };
    ASSERT_TRUE(run_chain(s).ok());
    EXPECT_EQ(max_open, 1u);
    EXPECT_TRUE(deleted_seen);
    EXPECT_EQ(max_entries, 0u);
    EXPECT_TRUE(open_files_in(dir.path()).empty());

    int steps = 0;
    // The same plan is run again with a hook that stops it at the 50th call, so the clean-up is
    // also checked for a run that never finishes.
    s.on_step = [&] { return ++steps == 50 ? NYK_EOF : NYK_SUCCESS; };
    EXPECT_EQ(run_chain(s).flowed, NYK_EOF);
    EXPECT_EQ(entries_in(dir.path()), 0u);
    EXPECT_TRUE(open_files_in(dir.path()).empty());
}

TEST(RepeatTempFile, MissingFolderFailsAtStart)
{
    TempDir dir;
    std::string missing = dir.file("no-such-folder");
    TempPath tp(missing);
    MessageLog log;
    ChainResult r = run_chain(plan_of("repeat", {"2"}, {1, 2, 3}, 1, rate));
    // The failure belongs to adding the effect, before any audio flows, not to parsing its
    // options.
    EXPECT_EQ(r.added, NYK_EOF);
    EXPECT_TRUE(log.has(1, "can't create temporary file: No such file or directory")) << log.dump();
}

/* Runs in a child: a file size limit stands in for a full disk.  Nothing
 * of the lost part is repeated, and the run ends. */
[[noreturn]] void write_failure_child(const std::string& dir)
{
    // By default SIGXFSZ kills the process when a write passes the limit; ignored, it lets the
    // write fail with EFBIG, which the effect can report.
    signal(SIGXFSZ, SIG_IGN);
    // 64 KiB is too small for the 100000 samples below, even at one byte each. Soft and hard limit
    // are both lowered, and an ordinary process can't raise the hard one again, hence the child.
    struct rlimit lim = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    TempPath tp(dir);
    MessageLog log;
    ChainResult r = run_chain(plan_of("repeat", {"2"}, ramp(100000, 1), 1, rate));
    bool said = log.has(1, "error writing temporary file: File too large");
    bool cleaned = entries_in(dir) == 0 && open_files_in(dir).empty();
    // Less output than a single pass of the input.
    bool short_out = r.out.size() < 100000;
    if (!(r.flowed == EFBIG && said && cleaned && short_out))
        fprintf(stderr, "flowed %d said %d cleaned %d out %zu\n%s", r.flowed, said, cleaned,
                r.out.size(), log.dump().c_str());
    // Leaves without running destructors or exit handlers, so the child doesn't act on objects
    // copied from the parent. The parent sees just the exit code: 0 when all four conditions hold.
    _exit(r.flowed == EFBIG && said && cleaned && short_out ? 0 : 1);
}

TEST(RepeatTempFileDeathTest, WriteFailureEndsTheRun)
{
    TempDir dir;
    EXPECT_EXIT(write_failure_child(dir.path()), ::testing::ExitedWithCode(0), "");
}

} // namespace
