/* The trim effect between a mock source and sink: every position form by
 * the exact samples kept (relative, absolute, from the end, several pairs,
 * an odd last position), the announced length, "no effect", the position
 * errors and warnings, unknown lengths, streaming invariance, and the
 * start hand-over used by callers that seek. */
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

/* 40 s at 100 Hz: one second is 100 wide samples. */
constexpr double rate = 100;
constexpr uint64_t frames = 4000;

// One command line and what it must give. The samples kept and the announced length are stated
// separately because they can differ: with an input of unknown length the output may be exact
// while its length stays unknown.
struct trim_case {
    std::vector<std::string> args;
    bool length_unknown;
    std::vector<piece> expect;
    bool dropped;
    uint64_t announced; /* wide samples; NYK_LENGTH_UNKNOWN for unknown */
};

// At 100 Hz a plain number is seconds after the previous position, so "10", "20" means frames 1000
// and 3000. "=20" counts from the start, "-5" from the end (4000 - 500 = 3500), and a trailing "s"
// makes it samples, so "100s", "1s" keeps frame 100 alone. "-0" is the end itself and "--2" is 2 s
// before it, frame 3800. Positions switch copying on and off in turn. An end position counted from
// the start makes the length known even when the input's is not, as in "10", "20" with 2000
// frames.
const trim_case trim_cases[] = {
    {{"0"}, false, {kept(0, 4000)}, true, 4000},
    {{"10"}, false, {kept(1000, 4000)}, false, 3000},
    {{"10", "20"}, false, {kept(1000, 3000)}, false, 2000},
    {{"0", "=20"}, false, {kept(0, 2000)}, false, 2000},
    {{"-5"}, false, {kept(3500, 4000)}, false, 500},
    {{"=5", "=10", "=20", "=25"}, false, {kept(500, 1000), kept(2000, 2500)}, false, 1000},
    /* Positions 1, 3 and 6 s: the odd last one keeps the rest. */
    {{"1", "2", "3"}, false, {kept(100, 300), kept(600, 4000)}, false, 3600},
    {{"100s", "1s"}, false, {kept(100, 101)}, false, 1},
    {{"0:01.5", "+0.25"}, false, {kept(150, 175)}, false, 25},
    {{"-10", "-0"}, false, {kept(3000, 4000)}, false, 1000},
    {{"-10", "--2"}, false, {kept(3000, 3800)}, false, 800},
    {{"10", "0"}, false, {}, false, 0},
    {{}, false, {}, false, 0},
    {{"39.99", "0.01"}, false, {kept(3999, 4000)}, false, 1},
    {{"10"}, true, {kept(1000, 4000)}, false, NYK_LENGTH_UNKNOWN},
    {{"10", "20"}, true, {kept(1000, 3000)}, false, 2000},
    {{"0", "-0"}, true, {kept(0, 4000)}, true, NYK_LENGTH_UNKNOWN},
    {{"10", "-0"}, true, {kept(1000, 4000)}, false, NYK_LENGTH_UNKNOWN},
};

TEST(Trim, EveryPositionFormKeepsExactlyItsSamples)
{
    for (unsigned channels : {1u, 2u}) {
        for (const trim_case& c : trim_cases) {
            SCOPED_TRACE("trim " + ::testing::PrintToString(c.args) +
                         (c.length_unknown ? " unknown length" : "") + " channels " +
                         std::to_string(channels));
            MessageLog log;
            // Level 3 is needed to see the "no effect" notice, and the setting goes back to 2
            // before any ASSERT can leave the test.
            nyk_get_globals()->verbosity = 3;
            ChainPlan s = plan_of("trim", c.args, ramp(frames, channels), channels, rate);
            s.length_unknown = c.length_unknown;
            ChainResult r = run_chain(s);
            nyk_get_globals()->verbosity = 2;
            ASSERT_TRUE(ran(r)) << log.dump();
            EXPECT_EQ(r.out, pieces(c.expect, channels));
            EXPECT_EQ(r.slots, c.dropped ? 2u : 3u);
            EXPECT_EQ(log.has(3, "has no effect in this configuration"), c.dropped) << log.dump();
            if (!c.dropped) {
                // The table holds frames while the signal counts samples, hence the factor. The
                // unknown marker is a special value and must not be multiplied.
                EXPECT_EQ(r.signal.length, c.announced == NYK_LENGTH_UNKNOWN
                                               ? NYK_LENGTH_UNKNOWN
                                               : c.announced * channels);
            }
            // Every position in the table lies within the audio, so a "not reached" warning would
            // be false, also where the end position equals the end of the audio.
            EXPECT_FALSE(log.has_part(2, "not reached")) << log.dump();
        }
    }
}

// An error row also says when the error appears. Malformed text is found while parsing options;
// order and end-relative positions can be judged only at start, when the rate and length are
// known.
struct trim_error {
    std::vector<std::string> args;
    bool length_unknown;
    bool at_options; /* else at start */
    const char* message;
};

// Positions are numbered from 1 and the message names the earlier of the two in conflict. "1",
// "2", "=2" resolves to frames 100, 300 and 200, so position 2 is the one behind its follower.
// "1.5s" is refused because a position given in samples must be whole.
const trim_error trim_errors[] = {
    {{"10", "=5"}, false, false, "Position 1 is behind the following position."},
    {{"1", "2", "=2"}, false, false, "Position 2 is behind the following position."},
    {{"abc"}, false, true, "Error parsing position 1"},
    {{"1", "2x"}, false, true, "Error parsing position 2"},
    {{"1.5s"}, false, true, "Error parsing position 1"},
    {{"-5"}, true, false, "Position 1 is relative to end of audio, but audio length is unknown"},
    {{"1", "-1"},
     true,
     false,
     "Position 2 is relative to end of audio, but audio length is unknown"},
};

TEST(Trim, PositionErrorsSayWhichPosition)
{
    for (const trim_error& c : trim_errors) {
        SCOPED_TRACE("trim " + ::testing::PrintToString(c.args));
        MessageLog log;
        ChainPlan s = plan_of("trim", c.args, ramp(100, 1), 1, rate);
        s.length_unknown = c.length_unknown;
        ChainResult r = run_chain(s);
        EXPECT_EQ(r.options, c.at_options ? NYK_EOF : NYK_SUCCESS);
        // When the options are refused, the adding step is expected to keep its success value, so
        // exactly one of the two results reports the failure.
        EXPECT_EQ(r.added, c.at_options ? NYK_SUCCESS : NYK_EOF);
        EXPECT_TRUE(log.has(1, c.message)) << log.dump();
        // The usage helps with a malformed argument, not with positions that parse but do not fit
        // this audio, so it must appear for the first kind only.
        EXPECT_EQ(log.has(1, "usage: {position}"), c.at_options) << log.dump();
        for (const Message& m : log.all())
            if (m.level == 1) {
                EXPECT_EQ(m.module, "trim");
            }
    }
}

TEST(Trim, PositionsBeyondTheEndWarn)
{
    // The audio has 4000 frames. "50" starts at 5000 and keeps nothing; "30", "20" ends at 5000
    // and keeps the 1000 frames there are. Both finish normally with warnings and are not errors.
    struct row {
        std::vector<std::string> args;
        std::vector<const char*> warnings;
        std::vector<piece> expect;
    } rows[] = {
        {{"50"},
         {"Start position is after expected end of audio.", "Last 1 position(s) not reached."},
         {}},
        {{"30", "20"},
         {"End position is after expected end of audio.", "Last 1 position(s) not reached."},
         {kept(3000, 4000)}},
        /* Ending exactly at the end is reaching it. */
        {{"30", "10"}, {}, {kept(3000, 4000)}},
    };
    for (const row& w : rows) {
        SCOPED_TRACE("trim " + ::testing::PrintToString(w.args));
        MessageLog log;
        ChainResult r = run_chain(plan_of("trim", w.args, ramp(frames, 2), 2, rate));
        ASSERT_TRUE(ran(r));
        EXPECT_EQ(r.out, pieces(w.expect, 2));
        // The exact number of level 2 messages is checked, so an additional warning fails the test
        // as well.
        EXPECT_EQ(log.count(2), w.warnings.size()) << log.dump();
        for (const char* text : w.warnings)
            EXPECT_TRUE(log.has(2, text)) << log.dump();
    }
}

/* Runs trim by hand on a stream that announces a length and delivers
 * fewer samples, as a damaged header would. */
TEST(Trim, AudioShorterThanItsLengthIsSaid)
{
    // The stream announces 4000 frames but delivers 2000. "10", "20" reaches frame 1000 but not
    // 3000, and "30" never reaches 3000, so each leaves one position over. "10" has passed its
    // only position and must stay silent.
    struct row {
        std::vector<std::string> args;
        const char* warning;
    } rows[] = {
        {{"10", "20"}, "Last 1 position(s) not reached (audio shorter than expected)."},
        {{"30"}, "Last 1 position(s) not reached (audio shorter than expected)."},
        {{"10"}, nullptr},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        MessageLog log;
        nyk_effect_t* e = nyk_create_effect(nyk_find_effect("trim"));
        // argv points into the strings of the row, which must stay alive and unchanged while the
        // effect uses them.
        std::vector<char*> argv;
        for (const std::string& a : w.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        ASSERT_EQ(nyk_effect_options(e, (int)argv.size(), argv.data()), NYK_SUCCESS);
        // The signal has to be filled in before start, which turns the positions into sample
        // counts using this rate and length.
        e->in_signal = {rate, 1, 16, frames, nullptr};
        e->out_signal = e->in_signal;
        ASSERT_EQ(e->handler.start(e), NYK_SUCCESS);
        std::vector<int32_t> in = ramp(2000, 1), out(2000);
        size_t isamp = in.size(), osamp = out.size();
        EXPECT_EQ(e->handler.flow(e, in.data(), out.data(), &isamp, &osamp), NYK_SUCCESS);
        // All the input must be taken, including the part before the start position that is thrown
        // away.
        EXPECT_EQ(isamp, 2000u);
        // Offers room for 100 samples; the drain must write none, set the size to zero and report
        // the end.
        size_t none = 100;
        EXPECT_EQ(e->handler.drain(e, out.data(), &none), NYK_EOF);
        EXPECT_EQ(none, 0u);
        if (w.warning) {
            EXPECT_TRUE(log.has(2, w.warning)) << log.dump();
        } else {
            EXPECT_EQ(log.count(2), 0u) << log.dump();
        }
        // The effect is shut down first, then its private data is freed, and the structure last,
        // since it holds the pointer to that data.
        e->handler.kill(e);
        free(e->priv);
        free(e);
    }
}

TEST(Trim, StopsTakingInputAtItsLastPosition)
{
    /* The end position ends the input at once: the source is not asked
     * for more than a buffer beyond it. */
    ChainPlan s = plan_of("trim", {"0", "1s"}, {}, 1, rate);
    // Remembers how far the source was read, by the index of the latest sample generated plus one.
    uint64_t asked = 0;
    s.generator = [&](uint64_t i) {
        asked = i + 1;
        return ramp_value(i, 0);
    };
    s.total = 1000000;
    s.chunk_wide = 10;
    ChainResult r = run_chain(s);
    ASSERT_TRUE(ran(r));
    EXPECT_EQ(r.out, pieces({kept(0, 1)}, 1));
    // With deliveries of 10 frames this allows two of them, so the effect must end the run soon
    // after its last position instead of reading on.
    EXPECT_LE(asked, 20u);
}

TEST(Trim, StreamingInvariance)
{
    // The positions fall at awkward places for the chunk sizes. "=0.07", "=0.08" keeps frame 7
    // alone, the first of the second delivery when chunks are 7 frames long, and copying resumes
    // at frame 1100. "0", "1s", "1s", "1s" gives positions 0, 1, 2 and 3, so frames 0 and 2 are
    // kept and frame 1 is dropped.
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"1", "2", "3"}, {"=0.07", "=0.08", "=11"}, {"-30"}, {"0", "1s", "1s", "1s"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        expect_streaming_invariant(plan_of("trim", args, ramp(frames, 3), 3, rate));
    }
}

/* The start hand-over: a caller that has skipped the input up to the first
 * position tells the effect, which then keeps what follows. */
TEST(Trim, SeekingCallerGetsTheStartAndTheEffectCarriesOn)
{
    const nyk_effect_handler_t* h = nyk_find_effect("trim");
    ASSERT_NE(h, nullptr);
    MessageLog log;
    // The start is handed over in samples of all channels: "10" is frame 1000 at 100 Hz, hence
    // 2000 in stereo. "-1" is 4000 - 100 = 3900 frames, hence 7800. "50" lies beyond the 4000
    // frames announced and gives 0, but with an unknown length nothing contradicts it and the
    // answer is 5000 * 2 = 10000.
    struct row {
        std::vector<std::string> args;
        uint64_t length; /* samples, stereo */
        uint64_t start;  /* samples */
    } rows[] = {
        {{"10", "1"}, 8000, 2000},
        {{"=0.5"}, 8000, 100},
        {{"-1"}, 8000, 7800},
        {{}, 8000, 0},
        {{"0", "1"}, 8000, 0},
        /* Beyond the stated end: left to the effect. */
        {{"50"}, 8000, 0},
        {{"50"}, NYK_LENGTH_UNKNOWN, 10000},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        nyk_effect_t* e = nyk_create_effect(h);
        std::vector<char*> argv;
        for (const std::string& a : w.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        ASSERT_EQ(nyk_effect_options(e, (int)argv.size(), argv.data()), NYK_SUCCESS);
        e->in_signal = {100, 2, 16, w.length, nullptr};
        e->out_signal = e->in_signal;
        ASSERT_EQ(e->handler.start(e), NYK_SUCCESS);
        // The start can be asked for only after start has resolved the positions against the rate
        // and length.
        EXPECT_EQ(nyk_trim_get_start(e), w.start);
        // Clearing tells the effect that the caller has already skipped that part. Without it the
        // effect would drop the same stretch again, and for "10" the 400 samples fed below would
        // all vanish.
        nyk_trim_clear_start(e);

        /* After the hand-over the input starts at the first position. */
        std::vector<int32_t> in(400), out(400);
        // Values start at 1, so the first sample fed can be told from untouched output, which is
        // zero.
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = (int32_t)i + 1;
        size_t isamp = in.size(), osamp = out.size();
        // Rows with a start of 0 skip this check, since their caller has not skipped anything.
        if (w.start) {
            e->handler.flow(e, in.data(), out.data(), &isamp, &osamp);
            ASSERT_GE(osamp, 2u);
            EXPECT_EQ(out[0], 1);
        }
        e->handler.kill(e);
        free(e->priv);
        free(e);
    }
    /* Another effect is not asked. */
    nyk_effect_t* g = nyk_create_effect(nyk_find_effect("vol"));
    // Both calls must cope with an effect of another kind: the query answers 0, so a caller need
    // not check the type first.
    EXPECT_EQ(nyk_trim_get_start(g), 0u);
    nyk_trim_clear_start(g);
    free(g->priv);
    free(g);
}

} // namespace
