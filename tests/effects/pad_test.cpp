/* The pad effect between a mock source and sink: where the silence goes
 * and how much of it, by the exact output (start, end, "@" positions in
 * every anchor, "%" alignment at the start, inside and at a known or
 * unknown end), the announced length, "no effect", the errors, the
 * too-short warning and streaming invariance. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"
#include "time_edit.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;
using namespace time_edit;

namespace
{

/* 10 s at 100 Hz. */
constexpr double rate = 100;
// With a rate of 100, a position or length in seconds times 100 is a frame number, so the input
// ends at frame 1000, which is second 10.
constexpr uint64_t frames = 1000;

// One command line with the output it must give, written as a row of pieces in frames. In the
// rows, zeros(n) stands for n silent frames and kept(a, b) for input frames a up to but not
// including b, so neighbouring kept pieces share a boundary.
struct pad_case {
    std::vector<std::string> args;
    bool length_unknown;
    std::vector<piece> expect;
    // True where the pads add nothing and the effect must leave the chain at start. With an
    // unknown length, an alignment at the end can't be judged that early, so "%1000s@-0" stays in
    // the chain although it adds no silence.
    bool dropped;
};

// Plain numbers are seconds and an "s" suffix counts samples per channel. Without a position the
// first pad goes to the start and the second to the end. An alignment pads up to the next
// multiple: 100 + 1000 frames need 2996 more to reach 4096, and at frame 300 "%7s" adds 1, because
// 301 is 43 times 7. A lone "%4096s" sits at frame 0, already a multiple, so it adds nothing.
const pad_case pad_cases[] = {
    {{"1", "2"}, false, {zeros(100), kept(0, 1000), zeros(200)}, false},
    {{"0.5@3"}, false, {kept(0, 300), zeros(50), kept(300, 1000)}, false},
    {{"1@0", "2@=5", "3@-0"},
     false,
     {zeros(100), kept(0, 500), zeros(200), kept(500, 1000), zeros(300)},
     false},
    /* "+" is relative to the previous pad's position. */
    {{"10s@2", "20s@+1"},
     false,
     {kept(0, 200), zeros(10), kept(200, 300), zeros(20), kept(300, 1000)},
     false},
    {{"5s@-1"}, false, {kept(0, 900), zeros(5), kept(900, 1000)}, false},
    /* An alignment is a duration like any other: %4096s is 4096 samples. */
    {{"100s", "%4096s"}, false, {zeros(100), kept(0, 1000), zeros(2996)}, false},
    {{"%7s@3"}, false, {kept(0, 300), zeros(1), kept(300, 1000)}, false},
    /* The pads before count: 300 + 4 is already a multiple of 8. */
    {{"4s", "%8s@3"}, false, {zeros(4), kept(0, 1000)}, false},
    {{"%4096s"}, false, {kept(0, 1000)}, true},
    {{"0"}, false, {kept(0, 1000)}, true},
    {{"0", "0@5"}, false, {kept(0, 1000)}, true},
    {{}, false, {kept(0, 1000)}, true},
    {{"1", "2"}, true, {zeros(100), kept(0, 1000), zeros(200)}, false},
    {{"3@-0"}, true, {kept(0, 1000), zeros(300)}, false},
    /* At an unknown end the alignment is worked out when the input ends. */
    {{"100s", "%4096s"}, true, {zeros(100), kept(0, 1000), zeros(2996)}, false},
    {{"%1000s@-0"}, true, {kept(0, 1000)}, false},
};

TEST(Pad, SilenceGoesWhereAndAsLongAsAsked)
{
    for (unsigned channels : {1u, 2u}) {
        for (const pad_case& c : pad_cases) {
            SCOPED_TRACE("pad " + ::testing::PrintToString(c.args) +
                         (c.length_unknown ? " unknown length" : "") + " channels " +
                         std::to_string(channels));
            MessageLog log;
            // The verbosity is a shared global. It goes back to 2 before the ASSERT below, which
            // returns from the test on failure and would otherwise leave the raised level to later
            // tests.
            nyk_get_globals()->verbosity = 3;
            ChainPlan s = plan_of("pad", c.args, ramp(frames, channels), channels, rate);
            s.length_unknown = c.length_unknown;
            ChainResult r = run_chain(s);
            nyk_get_globals()->verbosity = 2;
            ASSERT_TRUE(r.ok()) << log.dump();
            const std::vector<int32_t> want = pieces(c.expect, channels);
            EXPECT_EQ(r.out, want);
            // The source, the pad and the sink make three slots; two mean that the pad took itself
            // out.
            EXPECT_EQ(r.slots, c.dropped ? 2u : 3u);
            EXPECT_EQ(log.has(3, "has no effect in this configuration"), c.dropped) << log.dump();
            // The announced length counts samples over the channels, not frames: pads "1" and "2"
            // on two channels give 1300 frames, announced as 2600. An unknown length must stay
            // unknown.
            if (!c.dropped) {
                EXPECT_EQ(r.signal.length, c.length_unknown ? NYK_LENGTH_UNKNOWN : want.size());
            }
            EXPECT_EQ(log.count(2), 0u) << log.dump();
        }
    }
}

TEST(Pad, AlignsTheOutputLengthToAMultiple)
{
    // The leading pad counts towards the alignment. 3996 + 100 is exactly 4096 and needs no
    // silence at the end, 4095 + 100 goes on to 8192, and a single frame grows to 4096.
    for (uint64_t n : {1u, 995u, 996u, 3996u, 4095u, 4096u, 4097u}) {
        SCOPED_TRACE(n);
        ChainResult r = run_chain(plan_of("pad", {"100s", "%4096s"}, ramp(n, 2), 2, rate));
        ASSERT_TRUE(r.ok());
        const uint64_t wide = r.out.size() / 2;
        // Together the three checks allow one length: the smallest multiple of 4096 that is not
        // below n + 100.
        EXPECT_EQ(wide % 4096, 0u);
        EXPECT_GE(wide, n + 100);
        EXPECT_LT(wide - n - 100, 4096u);
        EXPECT_EQ(r.signal.length, r.out.size());
    }
}

// at_options tells which step refuses the arguments. Bad syntax fails while the options are read;
// a position past the end, or one that does not come after the pad before it, fails when the
// effect is added.
struct pad_error {
    std::vector<std::string> args;
    bool at_options;
    const char* message; /* besides the usage, or null */
};

const pad_error pad_errors[] = {
    {{"x"}, true, nullptr},
    {{"1@"}, true, nullptr},
    {{"1#2"}, true, nullptr},
    {{"1@2x"}, true, nullptr},
    {{"%"}, true, nullptr},
    {{"1.5s"}, true, nullptr},
    {{"1@20"}, false, "pad position after end of audio"},
    {{"1@5", "1@3"}, false, nullptr},
    {{"1@5", "1@=5"}, false, nullptr},
};

TEST(Pad, ErrorsShowTheUsage)
{
    for (const pad_error& c : pad_errors) {
        SCOPED_TRACE("pad " + ::testing::PrintToString(c.args));
        MessageLog log;
        ChainResult r = run_chain(plan_of("pad", c.args, ramp(frames, 1), 1, rate));
        // One of the two steps reports the failure and the other must still read as success, so an
        // error raised too early or too late is caught as well.
        EXPECT_EQ(r.options, c.at_options ? NYK_EOF : NYK_SUCCESS);
        EXPECT_EQ(r.added, c.at_options ? NYK_SUCCESS : NYK_EOF);
        if (c.message) {
            EXPECT_TRUE(log.has(1, c.message)) << log.dump();
        } else {
            EXPECT_TRUE(log.has(1, "usage: {length[@position]}")) << log.dump();
        }
        for (const Message& m : log.all())
            if (m.level == 1) {
                EXPECT_EQ(m.module, "pad");
            }
    }
}

TEST(Pad, InputShorterThanAPositionLeavesItsPadsOut)
{
    // Second 20 is frame 2000, past the 1000 frames given. The known length in the error table
    // lets the start refuse this; here it shows only when the input ends, so the run succeeds with
    // a warning. The pad meant for the end is dropped together with the one never reached, hence
    // the 2.
    MessageLog log;
    ChainPlan s = plan_of("pad", {"1@20", "2"}, ramp(frames, 2), 2, rate);
    s.length_unknown = true;
    ChainResult r = run_chain(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, pieces({kept(0, 1000)}, 2));
    EXPECT_TRUE(log.has(2, "Input audio too short; pads not applied: 2")) << log.dump();
}

TEST(Pad, EmptyInputOfUnknownLengthStillGetsItsPads)
{
    // The 100 silent frames of the first pad are aligned to 128, the next multiple of 64, and each
    // frame holds two samples.
    ChainPlan s = plan_of("pad", {"1", "%64s"}, {}, 2, rate);
    s.length_unknown = true;
    ChainResult r = run_chain(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, std::vector<int32_t>(128 * 2, 0));
}

TEST(Pad, StreamingInvariance)
{
    // The second list has pads one frame apart, at 300 and 301, and the third has them close to
    // the start, so a small chunk can end between two pads or inside one.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"1", "2"}, {"0.5@3", "7s@=3.01", "%4096s"}, {"30s@0", "1s@1s", "%1000s@5s"}}) {
        for (bool unknown : {false, true}) {
            SCOPED_TRACE(::testing::PrintToString(args) + (unknown ? " unknown" : ""));
            ChainPlan s = plan_of("pad", args, ramp(frames, 3), 3, rate);
            s.length_unknown = unknown;
            expect_streaming_invariant(s);
        }
    }
}

} // namespace
