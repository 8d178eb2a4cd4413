/* The remix, channels and oops effects in a chain: every spec form
 * by value (ranges, open ranges, either order, v/p/i multipliers, automatic
 * scaling in each mode, silence, hex and octal numbers), their syntax
 * errors, start failures, precision and headroom bookkeeping, rounding and
 * clipping, channel up- and down-mixing, streaming invariance. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

/* One input of an output channel: 1-based channel and its multiplier. */
struct term {
    unsigned channel;
    double mult;
};
using mix = std::vector<std::vector<term>>; /* per output channel */

// The reference the effects are measured against. For each complete frame it sums the terms of an
// output channel in double and rounds once at the end; an output without terms is silent. Clips
// are added to the caller's counter, which is not reset here. channels must not be zero, or the
// loop over frames would never advance.
std::vector<int32_t> apply(const mix& m, const std::vector<int32_t>& in, unsigned channels,
                           uint64_t& clips)
{
    std::vector<int32_t> out;
    // A partial frame at the end is left out: with two channels and five samples the loop takes
    // frames at 0 and 2 and stops at 4.
    for (size_t f = 0; f + channels <= in.size(); f += channels)
        for (const auto& terms : m) {
            double sum = 0;
            for (const term& t : terms)
                sum += in[f + t.channel - 1] * t.mult;
            out.push_back(ref_round(sum, clips));
        }
    return out;
}

// Describes a chain with a single effect; the tests set further fields such as bufsiz, mult or
// out_channels on the result when they need them.
ChainPlan chain(const std::string& effect, std::vector<std::string> args, unsigned channels,
                std::vector<int32_t> in)
{
    ChainPlan s;
    s.effects = {{effect, std::move(args)}};
    s.channels = channels;
    s.input = std::move(in);
    return s;
}

// The scale factors for sharing an output: a third for three inputs at equal amplitude, and
// 1/sqrt(2) for two inputs at equal power, where the squares add up to one.
const double third = 1.0 / 3, r2 = 1 / std::sqrt(2.0);

struct by_value {
    const char* effect;
    std::vector<std::string> args;
    unsigned in_channels;
    mix expect;
    // True where the multipliers are whole numbers, so that sums of 16-bit input need no finer
    // steps. A fraction such as 0.5 makes the effect announce 32 bits instead.
    bool keeps_precision;
};

// By default n inputs are scaled by 1/n, or by 1/sqrt(n) with "-p", but a multiplier on one input
// turns the scaling off for that output: "1v0.5,2" gives 0.5 and 1. With "-a" the unmarked inputs
// are scaled even then, and with "-m" none are. "v" is a factor, "p" a gain in dB and "i" the same
// gain inverted. Numbers follow C, so "010" is channel 8. The channels effect deals inputs out in
// turn: five into two gives 1, 3, 5 and 2, 4, each averaged.
const by_value by_value_cases[] = {
    {"remix", {"2", "1"}, 2, {{{2, 1}}, {{1, 1}}}, true},
    {"remix", {"1,2"}, 2, {{{1, 0.5}, {2, 0.5}}}, false},
    {"remix", {"-m", "1,2"}, 2, {{{1, 1}, {2, 1}}}, true},
    {"remix", {"-p", "1,2"}, 2, {{{1, r2}, {2, r2}}}, false},
    {"remix", {"-a", "-p", "1-4"}, 4, {{{1, 0.5}, {2, 0.5}, {3, 0.5}, {4, 0.5}}}, false},
    {"remix", {"1v0.5,2"}, 2, {{{1, 0.5}, {2, 1}}}, false},
    {"remix", {"-a", "1v0.5,2"}, 2, {{{1, 0.5}, {2, 0.5}}}, false},
    {"remix", {"-m", "1v0.5,2"}, 2, {{{1, 0.5}, {2, 1}}}, false},
    {"remix", {"-m", "1,2"}, 3, {{{1, 1}, {2, 1}}}, true},
    {"remix", {"1-3"}, 3, {{{1, third}, {2, third}, {3, third}}}, false},
    {"remix", {"3-1"}, 3, {{{1, third}, {2, third}, {3, third}}}, false},
    {"remix", {"1-"}, 4, {{{1, 0.25}, {2, 0.25}, {3, 0.25}, {4, 0.25}}}, false},
    {"remix", {"-"}, 3, {{{1, third}, {2, third}, {3, third}}}, false},
    {"remix", {"2-"}, 4, {{{2, third}, {3, third}, {4, third}}}, false},
    {"remix", {"-m", "2-v0.25"}, 3, {{{2, 0.25}, {3, 0.25}}}, false},
    {"remix", {"1-2v0.25,3"}, 3, {{{1, 0.25}, {2, 0.25}, {3, 1}}}, false},
    {"remix", {"-a", "1-2v0.25,3"}, 3, {{{1, 0.25}, {2, 0.25}, {3, third}}}, false},
    {"remix", {"0", "1"}, 2, {{}, {{1, 1}}}, true},
    {"remix", {"1p-6"}, 1, {{{1, db(-6)}}}, false},
    {"remix", {"1p6,2"}, 2, {{{1, db(6)}, {2, 1}}}, false},
    {"remix", {"1i0"}, 1, {{{1, -1}}}, true},
    {"remix", {"2i6"}, 2, {{{2, -db(6)}}}, false},
    {"remix", {"1v,2p,2i"}, 2, {{{1, 1}, {2, 1}, {2, -1}}}, true},
    {"remix", {"v2"}, 1, {{{1, 2}}}, true},
    {"remix", {"1,1"}, 1, {{{1, 0.5}, {1, 0.5}}}, false},
    {"remix", {"1,"}, 2, {{{1, 1}}}, true},
    {"remix", {"0x2"}, 2, {{{2, 1}}}, true},
    {"remix", {"010", "0x0A"}, 10, {{{8, 1}}, {{10, 1}}}, true},
    {"remix", {"3", "1", "2"}, 3, {{{3, 1}}, {{1, 1}}, {{2, 1}}}, true},
    {"oops", {}, 2, {{{1, 1}, {2, -1}}, {{1, 1}, {2, -1}}}, true},
    {"channels", {"1"}, 5, {{{1, 0.2}, {2, 0.2}, {3, 0.2}, {4, 0.2}, {5, 0.2}}}, false},
    {"channels", {"2"}, 5, {{{1, third}, {3, third}, {5, third}}, {{2, 0.5}, {4, 0.5}}}, false},
    {"channels", {"4"}, 2, {{{1, 1}}, {{2, 1}}, {{1, 1}}, {{2, 1}}}, true},
    {"channels", {"3"}, 2, {{{1, 1}}, {{2, 1}}, {{1, 1}}}, true},
    {"channels", {"1"}, 2, {{{1, 0.5}, {2, 0.5}}}, false},
};

TEST(Remix, EverySpecFormByValue)
{
    for (const by_value& c : by_value_cases) {
        SCOPED_TRACE(std::string(c.effect) + " " + ::testing::PrintToString(c.args) + " on " +
                     std::to_string(c.in_channels));
        auto in = gen_samples(700, c.in_channels);
        in.push_back(INT32_MAX); /* a partial frame, except in mono */
        // The options, the start and the flow run in one call, so one result carries both the
        // samples and the signal announced for them.
        ChainResult r = run_chain(chain(c.effect, c.args, c.in_channels, in));
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r.slots, 3u);
        uint64_t clips = 0;
        std::vector<int32_t> want = apply(c.expect, in, c.in_channels, clips);
        // The sizes must agree before the loop, which indexes both vectors by the wanted length.
        ASSERT_EQ(r.out.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i)
            ASSERT_EQ(r.out[i], want[i]) << "sample " << i;
        EXPECT_EQ(r.clips, clips);
        EXPECT_EQ(r.signal.channels, c.expect.size());
        EXPECT_EQ(r.signal.precision, c.keeps_precision ? 16u : 32u);
        // The division comes first so that it drops the partial frame. Seven samples on two
        // channels are 3 whole frames and make 9 samples on three outputs; multiplying first would
        // give 10.
        EXPECT_EQ(r.signal.length, in.size() / c.in_channels * c.expect.size());
    }
}

TEST(Remix, SumsRoundHalfAwayFromZeroAndClipOnce)
{
    // Each pair is one input frame and yields two outputs, the plain sum and half of the first
    // channel. Half of INT32_MAX is 1073741823.5 and becomes 1073741824, half of -3 becomes -2 and
    // half of 1 becomes 1. Rounding to even would turn that last one into 0.
    std::vector<int32_t> in = {INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN, 1 << 30, 1 << 30,
                               3,         0,         -3,        0,         1,       0};
    ChainResult r = run_chain(chain("remix", {"-m", "1,2", "1v0.5"}, 2, in));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, (std::vector<int32_t>{INT32_MAX, 1073741824, INT32_MIN, INT32_MIN / 2,
                                           INT32_MAX, 1 << 29, 3, 2, -3, -2, 1, 1}));
    // The first three sums leave the 32-bit range, the third by just one since 2^30 + 2^30 is
    // INT32_MAX + 1. Each counts once, and the halves don't clip.
    EXPECT_EQ(r.clips, 3u);
}

TEST(Remix, DebugListsTheMixOfEveryOutput)
{
    MessageLog log;
    // The listing numbers channels from 0, unlike the specs: "2i0" on the second output appears
    // under "1: " as input 1 with multiplier -1.
    ASSERT_TRUE(run_chain(chain("remix", {"1,2", "2i0"}, 2, {1, 2})).ok());
    EXPECT_TRUE(log.has(4, "0: "));
    EXPECT_TRUE(log.has(4, "\t0 0.5"));
    EXPECT_TRUE(log.has(4, "\t1 0.5"));
    EXPECT_TRUE(log.has(4, "1: "));
    EXPECT_TRUE(log.has(4, "\t1 -1"));
}

TEST(Remix, OptionsAnnounceTheOutputChannelCount)
{
    // The count is known from the arguments alone, before there is an input. Each spec makes one
    // output and switches make none. The channels effect without a number leaves 0, as its count
    // is settled later, when it starts.
    struct row {
        const char* effect;
        std::vector<std::string> args;
        unsigned channels;
    } rows[] = {
        {"remix", {"1", "2", "1-2"}, 3},
        {"remix", {"-m", "-p", "0"}, 1},
        {"channels", {"6"}, 6},
        {"channels", {}, 0},
        {"oops", {}, 2},
    };
    for (const row& w : rows) {
        nyk_effect_t* e = nyk_create_effect(nyk_find_effect(w.effect));
        // The pointers borrow the text of w.args, which outlives the call. The array ends in a
        // null pointer that the argument count leaves out, as in main.
        std::vector<char*> argv;
        for (const std::string& a : w.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ASSERT_EQ(nyk_effect_options(e, (int)w.args.size(), argv.data()), NYK_SUCCESS);
        EXPECT_EQ(e->out_signal.channels, w.channels) << w.effect;
        // This effect never joins a chain, so the test releases it: kill first, while priv still
        // exists, then priv, then the struct that points to it.
        e->handler.kill(e);
        free(e->priv);
        free(e);
    }
}

TEST(Remix, HeadroomMultiplierTakesTheLargestSum)
{
    // The multiplier is divided by the largest sum of absolute multipliers on one output. For
    // "1,2" and "1v3,2i0" the sums are 1 and 3 + 1 = 4, so 1 becomes 0.25; the sign does not help,
    // since inputs of opposite sign can still add up.
    struct row {
        const char* effect;
        std::vector<std::string> args;
        unsigned channels;
        double mult_after;
        bool passes_mult;
    } rows[] = {
        {"remix", {"-m", "1,2"}, 2, 0.5, false}, {"remix", {"1,2", "1v3,2i0"}, 2, 0.25, false},
        {"remix", {"1,2"}, 2, 1, false},         {"oops", {}, 2, 0.5, false},
        {"channels", {"1"}, 2, 1, true},         {"channels", {"4"}, 2, 1, true},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(std::string(w.effect) + " " + ::testing::PrintToString(w.args));
        double upstream = 1;
        ChainPlan s = chain(w.effect, w.args, w.channels, {1, 2});
        s.mult = &upstream;
        ChainResult r = run_chain(s);
        ASSERT_TRUE(r.ok());
        EXPECT_DOUBLE_EQ(upstream, w.mult_after);
        // The channels effect asks for no headroom and hands the pointer on to the next effect.
        // After remix and oops the pointer is null.
        EXPECT_EQ(r.signal.mult, w.passes_mult ? &upstream : nullptr);
    }
}

const char remix_usage[] = "usage: [-m|-a] [-p] <0|in-chan[v|p|i volume]{,in-chan[v|p|i volume]}>";

TEST(Remix, SyntaxErrorsGiveTheUsage)
{
    // "0" means silence and must stand alone, without a volume, a range or a second input. A range
    // may be open at its end but not at its start, so "-3" is refused while "-" is a full range.
    // "08" is no octal number, and "1p1e9" is a gain too large for a double.
    const std::vector<std::string> bad = {
        "1,0",   "0,1",         "0v2",   "0-2",   "2-0",     "-3", "1x",     "1v0.5x",
        "1vx",   "1-2-3",       "1v2p3", "a",     "1 2",     "-x", "1,,x",   "1vnan",
        "1p1e9", "99999999999", "08",    "1i3;2", "1v0.5-2", "0x", "1p-3dB", "1-v2,x",
    };
    for (const std::string& text : bad) {
        SCOPED_TRACE(text);
        MessageLog log;
        // The bad spec follows a good one, so a parser that checks just the first would fail here.
        // It also means that "-x" is read as a spec and not as a switch.
        ChainResult r = run_chain(chain("remix", {"1", text}, 2, {1, 2}));
        EXPECT_EQ(r.options, NYK_EOF);
        EXPECT_TRUE(log.has(1, remix_usage)) << log.dump();
        for (const Message& m : log.all()) {
            if (m.level == 1) {
                EXPECT_EQ(m.module, "remix");
            }
        }
    }
}

TEST(Remix, MissingOutputChannels)
{
    for (auto args :
         std::vector<std::vector<std::string>>{{}, {"-m"}, {"-a"}, {"-m", "-a", "-p"}}) {
        MessageLog log;
        ChainResult r = run_chain(chain("remix", args, 2, {1, 2}));
        EXPECT_EQ(r.options, NYK_EOF);
        EXPECT_TRUE(log.has(1, "must specify at least one output channel")) << log.dump();
        // Switches alone are well formed but leave nothing to produce, so the specific message
        // takes the place of the usage.
        EXPECT_FALSE(log.has_part(1, "usage:"));
    }
    /* Switches out of order are specs, and "-p" is no channel. */
    MessageLog log;
    EXPECT_EQ(run_chain(chain("remix", {"-p", "-m", "1"}, 2, {1, 2})).options, NYK_EOF);
    EXPECT_TRUE(log.has(1, remix_usage));
}

// The specs are valid by themselves, so reading the options succeeds. Only at start is the input
// known to have two channels, fewer than the highest one named; "0x10" asks for channel 16.
TEST(Remix, TooFewInputChannelsFailsAtStart)
{
    for (auto args :
         std::vector<std::vector<std::string>>{{"1-3"}, {"3"}, {"1", "0x10"}, {"2-9v2"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        MessageLog log;
        ChainResult r = run_chain(chain("remix", args, 2, {1, 2}));
        EXPECT_EQ(r.options, NYK_SUCCESS);
        EXPECT_EQ(r.added, NYK_EOF);
        EXPECT_TRUE(log.has(1, "too few input channels")) << log.dump();
    }
}

/* A signal without channels has nothing to mix from: refused at start (or
 * left alone), never flowed with a frame size of zero. */
TEST(Remix, InputWithoutChannelsIsRefused)
{
    struct row {
        const char* effect;
        std::vector<std::string> args;
        int added;
        const char* message;
    } rows[] = {
        {"remix", {"0"}, NYK_EOF, "too few input channels"},
        {"remix", {"1"}, NYK_EOF, "too few input channels"},
        {"oops", {}, NYK_EOF, "too few input channels"},
        {"channels", {"2"}, NYK_SUCCESS, "has no effect in this configuration"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.effect);
        MessageLog log;
        // The chain is built by hand here so that the test can pass a signal with zero channels
        // straight to the add call.
        nyk_encodinginfo_t enc{};
        nyk_effects_chain_t* c = nyk_create_effects_chain(&enc, &enc);
        nyk_effect_t* e = nyk_create_effect(nyk_find_effect(w.effect));
        std::vector<char*> argv;
        for (const std::string& a : w.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ASSERT_EQ(nyk_effect_options(e, (int)w.args.size(), argv.data()), NYK_SUCCESS);
        nyk_signalinfo_t in{44100, 0, 16, 0, nullptr};
        EXPECT_EQ(nyk_add_effect(c, e, &in, &in), w.added);
        // Refused or left out as having no effect, the effect must not take a slot in the chain.
        EXPECT_EQ(c->length, 0u);
        EXPECT_TRUE(log.has_part(w.added == NYK_EOF ? 1 : 3, w.message)) << log.dump();
        // The private data may already be gone after the add. A null priv means there is nothing
        // left to kill, and just the struct remains to be freed.
        if (e->priv) {
            e->handler.kill(e);
            free(e->priv);
        }
        free(e);
        nyk_delete_effects_chain(c);
    }
}

TEST(Channels, SameCountRemovesItselfAndBadCountsGiveTheUsage)
{
    {
        MessageLog log;
        ChainResult r = run_chain(chain("channels", {"2"}, 2, {1, 2}));
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.slots, 2u);
        EXPECT_TRUE(log.has(3, "has no effect in this configuration"));
        // Without a count, and with no output channel count set in the plan, the effect has
        // nothing to change and removes itself as well.
        EXPECT_EQ(run_chain(chain("channels", {}, 2, {1, 2})).slots, 2u);
    }
    // The number must fill the whole argument with digits. "+2" and " 2" are on the list because
    // strtol alone would accept a sign and leading spaces.
    for (auto args : std::vector<std::vector<std::string>>{
             {"0"}, {"-1"}, {"2x"}, {"1.5"}, {"x"}, {"1", "2"}, {"+2"}, {" 2"}, {"99999999999"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        MessageLog log;
        EXPECT_EQ(run_chain(chain("channels", args, 2, {1, 2})).options, NYK_EOF);
        EXPECT_TRUE(log.has(1, "usage: number")) << log.dump();
    }
    MessageLog log;
    EXPECT_EQ(run_chain(chain("oops", {"1"}, 2, {1, 2})).options, NYK_EOF);
    EXPECT_TRUE(log.has(1, "this effect takes no parameters")) << log.dump();
}

/* An output frame larger than a buffer can never be produced: the run must
 * fail at once rather than wait for room that never comes. */
TEST(Channels, FramesLargerThanTheBufferFailTheRun)
{
    MessageLog log;
    ChainPlan s = chain("channels", {"5"}, 2, gen_samples(100, 2));
    s.bufsiz = 4;
    int steps = 0;
    // The callback counts the steps of the run and ends it after 100000, so an endless wait
    // becomes a failed test and not a hang. The expected count is 0, because the refusal must come
    // before the first step.
    s.on_step = [&steps] { return ++steps < 100000 ? (int)NYK_SUCCESS : (int)NYK_EOF; };
    ChainResult r = run_chain(s);
    EXPECT_EQ(r.flowed, NYK_EOF);
    EXPECT_EQ(steps, 0);
    EXPECT_TRUE(log.has(1, "5 channels do not fit in a buffer of 4 samples")) << log.dump();
}

TEST(Remix, OptionsNeverSet)
{
    MessageLog log;
    ChainPlan s = chain("remix", {}, 2, {1, 2});
    // The effect is added without its options call, so its private data holds just what creation
    // gave it. With no outputs set, remix must refuse at start, with the same message as for
    // missing specs.
    s.effects[0].skip_options = true;
    EXPECT_EQ(run_chain(s).added, NYK_EOF);
    EXPECT_TRUE(log.has(1, "must specify at least one output channel")) << log.dump();
    s = chain("channels", {}, 2, {1, 2, 3, 5});
    s.effects[0].skip_options = true;
    s.out_channels = 1;
    ChainResult r = run_chain(s);
    ASSERT_TRUE(r.ok());
    // The count comes from the destination here. The frames average to 1.5, rounded to 2, and to
    // 4.
    EXPECT_EQ(r.out, (std::vector<int32_t>{2, 4}));
}

TEST(Channels, WithoutCountFollowsTheDestination)
{
    auto in = gen_samples(300, 2);
    ChainPlan s = chain("channels", {}, 2, in);
    // One effect has to mix down and up depending on the destination: to one channel it averages
    // the pair, to six it repeats the two inputs in turn. Plain copies need no extra bits, so the
    // precision stays at 16 in the second run.
    s.out_channels = 1;
    ChainResult r = run_chain(s);
    ASSERT_TRUE(r.ok());
    uint64_t clips = 0;
    EXPECT_EQ(r.out, apply({{{1, 0.5}, {2, 0.5}}}, in, 2, clips));
    s.out_channels = 6;
    r = run_chain(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out,
              apply({{{1, 1}}, {{2, 1}}, {{1, 1}}, {{2, 1}}, {{1, 1}}, {{2, 1}}}, in, 2, clips));
    EXPECT_EQ(r.signal.precision, 16u);
}

TEST(Registration, FlagsAndUsage)
{
    // The flags are compared as a whole, so one gained or lost shows up. remix_usage + 7 skips the
    // word "usage:" and the space after it, which belong to the logged message and not to the
    // handler's text.
    struct row {
        const char* name;
        unsigned flags;
        const char* usage;
    } rows[] = {
        {"remix", 0x095, remix_usage + 7},
        {"channels", 0x015, "number"},
        {"oops", 0x095, nullptr},
    };
    for (const row& w : rows) {
        const nyk_effect_handler_t* h = nyk_find_effect(w.name);
        ASSERT_NE(h, nullptr) << w.name;
        EXPECT_STREQ(h->name, w.name);
        EXPECT_EQ(h->flags, w.flags) << w.name;
        if (w.usage) {
            EXPECT_STREQ(h->usage, w.usage);
        } else {
            EXPECT_EQ(h->usage, nullptr);
        }
    }
}

TEST(Remix, ChunkSizesDoNotChangeTheOutput)
{
    auto in = gen_samples(9001, 3);
    // The frame sizes change in both directions, from three channels to four, two and five, so
    // input and output chunks end at different places. The remix row also covers a silent output,
    // an inverted input and an open range that holds a single channel.
    struct row {
        const char* effect;
        std::vector<std::string> args;
    } rows[] = {
        {"remix", {"-m", "1v0.3,2", "3-", "0", "2i1.5"}},
        {"channels", {"2"}},
        {"channels", {"5"}},
    };
    for (const row& w : rows) {
        EXPECT_TRUE(streams_invariantly(chain(w.effect, w.args, 3, in))) << w.effect;
    }
}

} // namespace
