/* The gain and norm effects in a chain between a mock source and sink:
 * every option checked sample by sample against its formula (rounding half
 * away from zero, saturation counted as clips, the limiter curve), the
 * scanning modes (normalise, equalise, balance, reclaim), headroom export,
 * option errors, streaming invariance, and the temporary file: in the
 * chosen folder, unlinked at once, gone after success, failure and
 * interruption. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

using namespace nyk_test;

namespace
{

// The two ends of the 32-bit sample range, 2^31 - 1 upwards and 2^31 downwards. They differ by
// one, so peaks are scaled against the end on their own side. A double holds both exactly.
constexpr double M = 2147483647.0;
constexpr double N = 2147483648.0;

// Reference for the limiter curve: the amplified value d becomes 1 / (1 / d + limiter). For small
// d the added term hardly counts and the full gain applies. With mult equal to fixed_gain, an
// input of M gives 1 / (1 / (g * M) + (1 - 1 / g) / M), which is M again. Clips from the final
// rounding are added to the caller's count.
int32_t ref_limit(int32_t x, double mult, double fixed_gain, uint64_t& clips)
{
    const double limiter = (1 - 1 / fixed_gain) / M;
    double d = mult * x;
    // Zero has no reciprocal, so it is answered before the division. A multiplier of 0 ends here
    // as well.
    if (d == 0)
        return 0;
    // The limiter term takes the sign of d, so that it adds to the magnitude of 1 / d on both
    // sides and the curve is symmetric about zero.
    return ref_round(d < 0 ? 1 / (1 / d - limiter) : 1 / (1 / d + limiter), clips);
}

/* Edge values: extremes, halves, signs, small values. */
const std::vector<int32_t> edge_values = {
    0,          1,           -1,         2,           3,         -3,       100,
    -100,       1 << 16,     -(1 << 16), 12345678,    -12345678, 1 << 29,  -(1 << 29),
    1073741823, -1073741824, 1500000000, -1500000000, INT32_MAX, INT32_MIN};

// Builds a plan with a single effect. The samples in the input are interleaved by channel, and
// tests change further fields or append effects before they run the plan.
ChainPlan one(const std::string& name, std::vector<std::string> args, std::vector<int32_t> in,
              unsigned channels = 1)
{
    ChainPlan s;
    s.effects = {{name, std::move(args)}};
    s.input = std::move(in);
    s.channels = channels;
    return s;
}

/* A normalised peak goes to the top of the output's precision: these
 * tests follow the 32-bit arithmetic, so their output is 32 bits. */
ChainPlan full_scale(ChainPlan s)
{
    s.precision = 32;
    return s;
}

// Starting at 1 and -1 instead of 0 keeps the divisions in normalising_mult finite: silence gives
// a multiplier of M and not infinity.
struct peaks {
    int32_t max = 1, min = -1;
};

// Steps through interleaved samples from the given channel with a stride of the channel count.
// With the defaults it takes the peaks over the whole vector, whatever number of channels it
// holds.
peaks peaks_of(const std::vector<int32_t>& v, unsigned channels = 1, unsigned channel = 0)
{
    peaks p;
    for (size_t i = channel; i < v.size(); i += channels) {
        p.max = std::max(p.max, v[i]);
        p.min = std::min(p.min, v[i]);
    }
    return p;
}

// The largest factor that keeps both ends in range. For peaks of 2^30 and -(2^30) + 1 the positive
// side gives just under 2 and the negative side just over 2, so the smaller, positive one decides.
double normalising_mult(const peaks& p) { return std::min(M / p.max, -N / p.min); }

/* Files currently open by this process that live in dir. */
std::vector<std::string> open_files_in(const std::string& dir)
{
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor can be closed between listing and reading its link. The error code form
        // skips such an entry instead of throwing.
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        // A prefix test: rfind from position 0 can only match at the start. The added slash keeps
        // a sibling folder such as /tmp/ab from matching /tmp/a. Unlinked files still match, since
        // Linux only appends a suffix to their path.
        if (!ec && target.rfind(dir + "/", 0) == 0)
            found.push_back(target);
    }
    return found;
}

// Counts names in the folder. A file that is unlinked but still open does not show here, only in
// open_files_in, so the two together tell an unlinked file from no file.
size_t entries_in(const std::string& dir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

/* Sets the temporary folder for one test. */
class TempPath
{
  public:
    explicit TempPath(const std::string& dir) : saved_(nyk_get_globals()->tmp_path)
    {
        // Only the pointer is stored in the global, so the string has to outlive every use of the
        // temporary folder while this object exists. The cast is needed because the field is a
        // plain char pointer.
        nyk_get_globals()->tmp_path = const_cast<char*>(dir.c_str());
    }
    // Restoring in the destructor also covers tests that leave early through a failed ASSERT, so a
    // later test does not inherit the folder.
    ~TempPath() { nyk_get_globals()->tmp_path = saved_; }

  private:
    char* saved_;
};

/* ---- fixed gain and limiter ---------------------------------------------- */

struct fixed_case {
    std::vector<std::string> args;
    double gain; /* linear */
    // Chooses the reference in the test: ref_limit when set, plain multiplication with ref_round
    // otherwise.
    bool limiter;
    // True where the output signal stays at 16 bits, false where it is reported as 32 bits.
    bool keeps_precision;
};

// Unity gain keeps the precision when given as 0 or left out, but not with -l, even though the
// limiter's curve at gain 1 has a term of zero.
const fixed_case fixed_cases[] = {
    {{"6"}, db(6), false, false},
    {{"-3"}, db(-3), false, false},
    {{"-.5"}, db(-0.5), false, false},
    {{"0"}, 1, false, true},
    {{}, 1, false, true},
    {{"6.02"}, db(6.02), false, false},
    {{"-l", "6"}, db(6), true, false},
    {{"-l", "20"}, db(20), true, false},
    {{"-l"}, 1, true, false},
    /* Attenuating through the limiter overshoots full scale at the
     * negative end; that saturates and counts as a clip. */
    {{"-l", "-6"}, db(-6), true, false},
};

// Runs the edge values followed by generated samples through each case, and compares the samples,
// the number of clips and the resulting precision with the reference.
TEST(GainFixed, EverySampleFollowsTheFormula)
{
    std::vector<int32_t> in = edge_values;
    auto gen = gen_samples(3000, 1);
    in.insert(in.end(), gen.begin(), gen.end());
    for (const fixed_case& c : fixed_cases) {
        SCOPED_TRACE("gain " + ::testing::PrintToString(c.args));
        ChainResult r = run_chain(one("gain", c.args, in));
        ASSERT_TRUE(r.ok());
        ASSERT_EQ(r.out.size(), in.size());
        uint64_t clips = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            // Nothing is scanned here, so the total multiplier and the gain that shapes the
            // limiter are the same number.
            int32_t want = c.limiter ? ref_limit(in[i], c.gain, c.gain, clips)
                                     : ref_round(c.gain * in[i], clips);
            ASSERT_EQ(r.out[i], want) << "input " << in[i];
        }
        EXPECT_EQ(r.clips, clips);
        EXPECT_EQ(r.signal.precision, c.keeps_precision ? 16u : 32u);
    }
}

// At 12 dB the gain is about 3.98. INT32_MIN comes out at a magnitude of about M + 0.25, because 1
// / 3.98 of the weight lies on N and the rest on M, and this rounds to M. An input of 2^30 comes
// out near 0.8 of full scale, between its old value and the top.
TEST(GainFixed, LimiterKeepsFullScaleAndNeverClipsWhenBoosting)
{
    ChainResult r =
        run_chain(one("gain", {"-l", "12"}, {INT32_MAX, INT32_MIN, 1 << 30, -(1 << 30)}));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out[0], INT32_MAX);
    EXPECT_EQ(r.out[1], -INT32_MAX); /* slightly inside full scale */
    EXPECT_LT(r.out[2], INT32_MAX);
    EXPECT_GT(r.out[2], 1 << 30);
    EXPECT_EQ(r.out[3], -r.out[2]);
    EXPECT_EQ(r.clips, 0u);
}

// Half scale times 3.98 is about twice full scale, so all 1000 samples saturate, the even ones at
// the bottom and the odd ones at the top, and each adds one clip.
TEST(GainFixed, ClipsAreCountedOncePerSample)
{
    std::vector<int32_t> in(1000, 1 << 30);
    for (size_t i = 0; i < in.size(); i += 2)
        in[i] = -(1 << 30);
    ChainResult r = run_chain(one("gain", {"12"}, in));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.clips, 1000u);
    EXPECT_EQ(r.out[0], INT32_MIN);
    EXPECT_EQ(r.out[1], INT32_MAX);
}

/* ---- option errors --------------------------------------------------------- */

struct option_error {
    const char* effect;
    std::vector<std::string> args;
    const char* message; /* first failure, or null for the usage alone */
    // Whether the usage text must appear. The test compares it both ways, so a usage text printed
    // where none is expected fails too.
    bool usage;
};

// Conflicting options give their message without the usage text, while the other errors show it.
// Letters can be bundled, and the message for -nq names only the unknown q. A gain of 10000 dB
// would be a factor of 10^500, more than a double can hold.
const option_error option_errors[] = {
    {"gain", {"-x"}, "invalid option `-x'", true},
    {"gain", {"-nq", "3"}, "invalid option `-q'", true},
    {"gain", {"-eB"}, "only one of -e, -B, -b, -r may be given", false},
    {"gain", {"-e", "-r"}, "only one of -e, -B, -b, -r may be given", false},
    {"gain", {"-bB"}, "only one of -e, -B, -b, -r may be given", false},
    {"gain", {"-nr"}, "only one of -n, -r may be given", false},
    {"gain", {"-l", "-h"}, "only one of -l, -h may be given", false},
    {"gain", {"3dB"}, "parameter `fixed_gain' must be between -inf and inf", true},
    {"gain", {"nan"}, "parameter `fixed_gain' must be between -inf and inf", true},
    {"gain", {"10000"}, "parameter `fixed_gain' must be between -inf and inf", true},
    {"gain", {"3", "4"}, nullptr, true},
    {"gain", {"loud"}, nullptr, true},
    {"gain", {"-"}, nullptr, true},
    {"norm", {"-3", "-6"}, nullptr, true},
    {"norm", {"-3x"}, "parameter `fixed_gain' must be between -inf and inf", true},
};

// The errors must come up while the options are parsed, before the effect joins a chain. The log
// is created before the run so that it sees these messages.
TEST(GainOptions, ErrorsNameTheEffectAndShowItsUsage)
{
    for (const option_error& c : option_errors) {
        SCOPED_TRACE(std::string(c.effect) + " " + ::testing::PrintToString(c.args));
        MessageLog log;
        ChainResult r = run_chain(one(c.effect, c.args, {1, 2, 3}));
        EXPECT_EQ(r.options, NYK_EOF);
        if (c.message) {
            EXPECT_TRUE(log.has(1, c.message)) << log.dump();
        }
        // For gain only the beginning of the text is matched, up to the first option.
        // FullUsageText compares the whole of it.
        const std::string usage =
            std::string(c.effect) == "norm"
                ? "usage: [level]"
                : "usage: [-e|-b|-B|-r] [-n] [-l|-h] [gain-dB]\n-e\t Equalise";
        EXPECT_EQ(log.has_part(1, usage), c.usage) << log.dump();
        // Each message at level 1 must carry the name the effect was called by, so a failing norm
        // must not report itself as gain.
        for (const Message& m : log.all()) {
            if (m.level == 1) {
                EXPECT_EQ(m.module, c.effect);
            }
        }
    }
}

// Compares the handler found by name directly, without running a chain. Both effects must carry
// the same two flags, though their usage texts differ.
TEST(GainOptions, FullUsageText)
{
    const nyk_effect_handler_t* h = nyk_find_effect("gain");
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->usage,
                 "[-e|-b|-B|-r] [-n] [-l|-h] [gain-dB]\n"
                 "-e\t Equalise channels: peak to that with max peak;\n"
                 "-B\t Balance channels: rms to that with max rms; no clip protection\n"
                 "-b\t Balance channels: rms to that with max rms; clip protection\n"
                 "\t   Note -Bn = -bn\n"
                 "-r\t Reclaim headroom (as much as possible without clipping); see -h\n"
                 "-n\t Norm file to 0dBfs(output precision); gain-dB, if present, usually <0\n"
                 "-l\t Use simple limiter\n"
                 "-h\t Apply attenuation for headroom for subsequent effects; gain-dB, if\n"
                 "\t   present, is subject to reclaim by a subsequent gain -r\n"
                 "gain-dB\t Apply gain in dB");
    EXPECT_EQ(h->flags, (unsigned)(NYK_EFF_OWN_GAIN | NYK_EFF_IN_TURN));
    const nyk_effect_handler_t* n = nyk_find_effect("norm");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->flags, (unsigned)(NYK_EFF_OWN_GAIN | NYK_EFF_IN_TURN));
    EXPECT_STREQ(n->usage, "[level]");
}

/* ---- normalise ---------------------------------------------------------------- */

TEST(GainNormalise, HalfScalePeakIsDoubled)
{
    // The negative peak is one step smaller than the positive one, so the positive end sets the
    // multiplier and lands exactly on INT32_MAX.
    std::vector<int32_t> in = {0, 1 << 29, -(1 << 29), 1 << 30, -(1 << 30) + 1, 12345, -7};
    ChainResult r = run_chain(full_scale(one("gain", {"-n"}, in)));
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.out.size(), in.size());
    const double mult = normalising_mult(peaks_of(in));
    uint64_t clips = 0;
    for (size_t i = 0; i < in.size(); ++i)
        EXPECT_EQ(r.out[i], ref_round(in[i] * mult, clips));
    EXPECT_EQ(r.out[3], INT32_MAX); /* 2^30 * (2^31 - 1) / 2^30 */
    EXPECT_EQ(r.clips, 0u);
    EXPECT_EQ(r.signal.precision, 32u);
}

// A peak of 0 would make the multiplier infinite, and 0 times infinity is not a number. The
// samples must still come out as zeros.
TEST(GainNormalise, SilenceStaysSilent)
{
    ChainResult r = run_chain(one("gain", {"-n"}, std::vector<int32_t>(500, 0)));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, std::vector<int32_t>(500, 0));
}

// Without any sample there is no peak to find, and the run must still end in success.
TEST(GainNormalise, EmptyInputGivesEmptyOutput)
{
    ChainResult r = run_chain(one("gain", {"-n"}, {}));
    EXPECT_EQ(r.flowed, NYK_SUCCESS);
    EXPECT_TRUE(r.out.empty());
}

TEST(GainNormalise, LevelBelowFullScaleAndNegativePeak)
{
    auto in = gen_samples(5000, 2);
    // Index 777 belongs to the second channel of the stereo input. Plain normalising takes one
    // peak over both channels, so this value sets the multiplier of the first channel too.
    in[777] = -2000000000; /* the negative end decides */
    for (const char* effect : {"gain", "norm"}) {
        // norm takes its level as the only argument, where gain needs -n in front of it.
        std::vector<std::string> args = std::string(effect) == "gain"
                                            ? std::vector<std::string>{"-n", "-3"}
                                            : std::vector<std::string>{"-3"};
        ChainResult r = run_chain(one(effect, args, in, 2));
        ASSERT_TRUE(r.ok()) << effect;
        const double mult = normalising_mult(peaks_of(in)) * db(-3);
        uint64_t clips = 0;
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(r.out[i], ref_round(in[i] * mult, clips)) << effect << " at " << i;
        // The sample at the peak is multiplied by N / 2000000000 and so reaches -N, before the
        // level of -3 dB brings it down from there.
        EXPECT_EQ(r.out[777], ref_round(-N * db(-3), clips));
        EXPECT_EQ(clips, 0u);
    }
}

TEST(GainNormalise, NormWithoutLevelIsGainMinusN)
{
    auto in = gen_samples(3000, 1);
    EXPECT_EQ(run_chain(one("norm", {}, in)).out, run_chain(one("gain", {"-n"}, in)).out);
}

/* Bound for a 16-bit output, the peak goes to the largest 16-bit value and
 * not to the 32-bit top, which would round past it and count as a clip. */
TEST(GainNormalise, PeakFitsTheOutputPrecision)
{
    // The negative peak is smaller by 2^16, so the positive one decides and its 2^29 must become
    // 0x7FFF0000, the top 16-bit value in the upper half of a 32-bit sample.
    std::vector<int32_t> in = {0, 1 << 29, -(1 << 29) + (1 << 16), 12345};
    for (const auto& args : {std::vector<std::string>{"-n"}, std::vector<std::string>{"-n", "0"}}) {
        ChainPlan s = one("gain", args, in);
        s.precision = 16;
        ChainResult r = run_chain(s);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.out[1], 0x7FFF0000);
        EXPECT_EQ(r.clips, 0u);
        // Adding 0x8000, half a 16-bit step, is what rounding to 16 bits does. The sum is taken in
        // 64 bits so that a sample too close to the top is found and does not overflow.
        for (int32_t x : r.out)
            EXPECT_LE((int64_t)x + 0x8000, (int64_t)INT32_MAX) << "rounds past 16 bits";
    }
}

TEST(GainNormalise, WithLimiterUsesTheNormalisingMultiplier)
{
    auto in = gen_samples(2000, 1);
    ChainResult r = run_chain(full_scale(one("gain", {"-n", "-l", "3"}, in)));
    ASSERT_TRUE(r.ok());
    // The multiplier holds both the normalising factor and the 3 dB, but the limiter curve is
    // shaped by the 3 dB alone. A normalised peak raised by that gain then comes back to full
    // scale, which is why no clip is expected.
    const double mult = normalising_mult(peaks_of(in)) * db(3);
    uint64_t clips = 0;
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.out[i], ref_limit(in[i], mult, db(3), clips)) << i;
    EXPECT_EQ(r.clips, 0u);
}

TEST(GainNormalise, MinusInfinityDbGivesSilenceAndEnds)
{
    /* A computed multiplier of 0 must not look like "not computed yet",
     * which would rewind the file on every read and never end. */
    auto in = gen_samples(20000, 1);
    // A level of -10000 dB is a factor of 10^-500, which is below the smallest double and becomes
    // exactly 0.
    ChainResult r = run_chain(one("gain", {"-n", "-10000"}, in));
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, std::vector<int32_t>(in.size(), 0));
}

/* ---- equalise and balance --------------------------------------------------- */

/* Stereo: left peaks at half scale, right at quarter scale; right has the
 * lower rms. */
std::vector<int32_t> uneven_stereo(size_t frames)
{
    std::vector<int32_t> v(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        // A triangle with a period of 200 frames that runs from -500000000 to 500000000. Doubled
        // for the left channel it still fits into 32 bits.
        int32_t tri = (int32_t)((i % 200 < 100 ? i % 200 : 200 - i % 200) * 10000000) - 500000000;
        v[2 * i] = tri * 2 + (int32_t)(i % 3); /* peak about 2^30 */
        v[2 * i + 1] = tri - (int32_t)(i % 5); /* peak about 2^29 */
    }
    // Frame 5 gets the exact peaks, 2^30 on the left and 2^29 on the right, above what the
    // triangles reach. The ratio of the peaks is then exactly 2. It needs at least six frames.
    v[10] = 1 << 30;
    v[11] = 1 << 29;
    return v;
}

TEST(GainEqualise, BothChannelsGetThePeakOfTheLoudest)
{
    auto in = uneven_stereo(3000);
    ChainResult r = run_chain(one("gain", {"-e"}, in, 2));
    ASSERT_TRUE(r.ok());
    peaks l = peaks_of(in, 2, 0), rt = peaks_of(in, 2, 1);
    // The peak as a fraction of full scale, each end measured against its own limit. For this
    // input the left channel gets a multiplier of 1 and the right one of 2.
    auto peak = [](const peaks& p) { return std::max(p.max / M, p.min / -N); };
    const double max_peak = std::max(peak(l), peak(rt));
    const double mult[2] = {max_peak / peak(l), max_peak / peak(rt)};
    uint64_t clips = 0;
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.out[i], ref_round(in[i] * mult[i % 2], clips)) << i;
    EXPECT_EQ(peaks_of(r.out, 2, 0).max, peaks_of(r.out, 2, 1).max);
}

// With -en each channel is normalised by its own peaks, so neither multiplier depends on the other
// channel.
TEST(GainEqualise, WithNormaliseEachChannelReachesFullScale)
{
    auto in = uneven_stereo(3000);
    ChainResult r = run_chain(full_scale(one("gain", {"-en", "-1"}, in, 2)));
    ASSERT_TRUE(r.ok());
    uint64_t clips = 0;
    for (unsigned c = 0; c < 2; ++c) {
        const double mult = normalising_mult(peaks_of(in, 2, c)) * db(-1);
        for (size_t i = c; i < in.size(); i += 2)
            ASSERT_EQ(r.out[i], ref_round(in[i] * mult, clips)) << i;
    }
}

// One multiplier per channel, left first, applied by the caller to the interleaved samples.
struct balance_ref {
    double mult[2];
};

/* rms balance of two channels: m = max_rms / rms, optional division by
 * the largest resulting peak. */
balance_ref balance(const std::vector<int32_t>& in, bool divide_always, bool divide_if_over)
{
    double sum[2] = {0, 0}, peak[2] = {0, 0};
    for (size_t i = 0; i < in.size(); ++i) {
        double d = in[i] / N;
        sum[i % 2] += d * d;
    }
    for (unsigned c = 0; c < 2; ++c) {
        peaks p = peaks_of(in, 2, c);
        peak[c] = std::max(p.max / M, p.min / -N);
    }
    const double frames = (double)in.size() / 2;
    double rms[2] = {std::sqrt(sum[0] / frames), std::sqrt(sum[1] / frames)};
    double max_rms = std::max(rms[0], rms[1]);
    balance_ref b{};
    double max_peak = 0;
    for (unsigned c = 0; c < 2; ++c) {
        // A silent channel has no rms to divide by and keeps a multiplier of 1.
        b.mult[c] = rms[c] != 0 ? max_rms / rms[c] : 1;
        max_peak = std::max(max_peak, b.mult[c] * peak[c]);
    }
    // Both multipliers are divided by the same peak, which keeps the ratio between the channels.
    // With divide_always this also raises a result that stays below full scale; with
    // divide_if_over only a result above 1 is touched.
    if (divide_always || (divide_if_over && max_peak > 1))
        for (double& m : b.mult)
            m /= max_peak;
    return b;
}

TEST(GainBalance, UnprotectedMayClipProtectedNever)
{
    /* Left is a loud square wave, right a quiet one with one high spike:
     * matching rms lifts the spike beyond full scale. */
    std::vector<int32_t> in;
    for (int i = 0; i < 4000; ++i) {
        in.push_back(i % 2 ? 1 << 30 : -(1 << 30));
        // The right channel's rms is about 0.0088 against 0.5 on the left, so it is raised by
        // about 57. The spike at a quarter of full scale would then reach some 14 times full
        // scale, while the other samples stay below half.
        in.push_back(i == 100 ? (1 << 29) : (i % 2 ? 1 << 24 : -(1 << 24)));
    }
    // The arguments with the matching switches for balance(), and whether saturation is expected
    // from them.
    struct row {
        std::vector<std::string> args;
        bool divide_always, divide_if_over, may_clip;
    } rows[] = {
        {{"-B"}, false, false, true},
        {{"-b"}, false, true, false},
        {{"-Bn"}, true, false, false},
        {{"-bn"}, true, false, false},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.args[0]);
        ChainResult r = run_chain(full_scale(one("gain", w.args, in, 2)));
        ASSERT_TRUE(r.ok());
        balance_ref b = balance(in, w.divide_always, w.divide_if_over);
        uint64_t clips = 0;
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(r.out[i], ref_round(in[i] * b.mult[i % 2], clips)) << i;
        EXPECT_EQ(r.clips, clips);
        EXPECT_EQ(clips > 0, w.may_clip);
    }
    EXPECT_EQ(run_chain(one("gain", {"-Bn"}, in, 2)).out,
              run_chain(one("gain", {"-bn"}, in, 2)).out);
}

/* ---- headroom and reclaim ------------------------------------------------------ */

TEST(GainHeadroom, ExportsItsGainAsTheMultiplier)
{
    ChainResult r = run_chain(one("gain", {"-h", "-6"}, {1000, -1000}));
    ASSERT_TRUE(r.ok());
    ASSERT_NE(r.signal.mult, nullptr);
    ChainResult plain = run_chain(one("gain", {"-6"}, {1000, -1000}));
    EXPECT_EQ(plain.signal.mult, nullptr);
    EXPECT_EQ(r.out, plain.out);
}

TEST(GainHeadroom, ReclaimUndoesEarlierHeadroom)
{
    auto in = gen_samples(4000, 1);
    ChainPlan s = one("gain", {"-h", "-6"}, in);
    s.effects.push_back({"gain", {"-r"}});
    ChainResult r = run_chain(s);
    ASSERT_TRUE(r.ok());
    uint64_t clips = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        // The first effect hands on whole samples, so the reference has to round twice as well.
        // Rounding once would miss the error that the reclaiming gain enlarges.
        int32_t attenuated = ref_round(in[i] * db(-6), clips);
        ASSERT_EQ(r.out[i], ref_round(attenuated * (1 / db(-6)), clips)) << i;
    }
    // Once reclaimed, the multiplier must be gone, or a further gain -r could apply it again.
    EXPECT_EQ(r.signal.mult, nullptr);
}

TEST(GainReclaim, AsFarAsThePeaksAllow)
{
    auto in = gen_samples(4000, 1); /* peak below 0.9 of full scale */
    double upstream = 0.25;
    MessageLog log;
    ChainPlan s = full_scale(one("gain", {"-r"}, in));
    // The plan keeps a pointer to upstream, so the new value set below reaches the second run
    // without a new plan.
    s.mult = &upstream;
    ChainResult r = run_chain(s);
    ASSERT_TRUE(r.ok());
    const double mult = normalising_mult(peaks_of(in));
    // Reclaiming all of 0.25 would take a factor of 4. The peaks must allow less than that, or
    // nothing would be left over to report.
    ASSERT_LT(mult, 4.0);
    uint64_t clips = 0;
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.out[i], ref_round(in[i] * mult, clips)) << i;
    char expect[64];
    snprintf(expect, sizeof expect, "%.3gdB not reclaimed", 20 * std::log10(4.0 / mult));
    EXPECT_TRUE(log.has(3, expect)) << log.dump();

    upstream = 0.9; /* all of it fits */
    // Drops the first run's message, which would otherwise fail the check that nothing is reported
    // now.
    log.clear();
    r = run_chain(s);
    ASSERT_TRUE(r.ok());
    for (size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(r.out[i], ref_round(in[i] * (1 / 0.9), clips)) << i;
    EXPECT_FALSE(log.has_part(3, "not reclaimed"));
}

// The options themselves are valid and parse well. The failure comes when the effect is added,
// where the incoming signal is known: it has no multiplier, or one of 1 that leaves nothing to
// reclaim.
TEST(GainReclaim, NeedsAnUpstreamMultiplierBelowOne)
{
    double unity = 1;
    for (double* m : {(double*)nullptr, &unity}) {
        MessageLog log;
        ChainPlan s = one("gain", {"-r"}, {1, 2});
        s.mult = m;
        ChainResult r = run_chain(s);
        EXPECT_EQ(r.options, NYK_SUCCESS);
        EXPECT_EQ(r.added, NYK_EOF);
        EXPECT_TRUE(log.has(1, "can't reclaim headroom")) << log.dump();
    }
}

/* ---- streaming invariance ---------------------------------------------------------- */

TEST(GainStreaming, ChunkSizesDoNotChangeTheOutput)
{
    struct config {
        std::vector<std::string> args;
        unsigned channels;
    } configs[] = {
        {{"6"}, 1}, {{"-l", "9"}, 2}, {{"-n", "-2"}, 2}, {{"-e"}, 2}, {{"-b"}, 3}, {{"-r"}, 1},
    };
    auto base = gen_samples(9001, 3);
    double upstream = 0.5;
    for (const config& c : configs) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // Takes the first 9001 frames' worth of samples for this channel count from one shared
        // base, which is made for three channels, the most any case uses.
        std::vector<int32_t> in(base.begin(), base.begin() + 9001L * c.channels);
        ChainPlan s = one("gain", c.args, in, c.channels);
        // Only -r requires the multiplier; the other modes run with it in place too.
        s.mult = &upstream;
        ChainResult whole = run_chain(s);
        ASSERT_TRUE(whole.ok());
        ASSERT_EQ(whole.out.size(), in.size());
        EXPECT_TRUE(streams_invariantly(s));
    }
}

TEST(GainStreaming, PerChannelModesSurviveTinyBuffers)
{
    /* Six channels in per-channel instances leave each instance a couple
     * of samples of a small buffer: output must still be complete. */
    auto in = gen_samples(500, 6);
    ChainPlan s = one("gain", {"-e"}, in, 6);
    ChainResult whole = run_chain(s);
    ASSERT_TRUE(whole.ok());
    // Twelve samples are two frames of six channels. The run with the default buffer above serves
    // as the reference.
    s.bufsiz = 12;
    ChainResult r = run_chain(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.out, whole.out);
}

/* ---- the temporary file ------------------------------------------------------------------ */

TEST(GainTempFile, LivesUnlinkedInTheChosenFolder)
{
    TempDir dir;
    TempPath tp(dir.path());
    size_t max_open = 0, max_entries = 0;
    bool deleted_seen = false;
    ChainPlan s = one("gain", {"-n"}, gen_samples(20000, 2), 2);
    s.chunk_wide = 100;
    s.on_step = [&] {
        auto open = open_files_in(dir.path());
        max_open = std::max(max_open, open.size());
        // Linux appends this suffix to the link target of an open file whose name has been
        // removed.
        for (const auto& f : open)
            deleted_seen |= f.find(" (deleted)") != std::string::npos;
        max_entries = std::max(max_entries, entries_in(dir.path()));
        return NYK_SUCCESS;
    };
    ChainResult r = run_chain(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(max_open, 1u);
    EXPECT_TRUE(deleted_seen);
    EXPECT_EQ(max_entries, 0u);
    EXPECT_EQ(entries_in(dir.path()), 0u);
    EXPECT_TRUE(open_files_in(dir.path()).empty());
}

// In a per-channel mode each of the three channels is scanned into a file of its own, and all
// three are open at the same time.
TEST(GainTempFile, OnePerChannelInPerChannelModes)
{
    TempDir dir;
    TempPath tp(dir.path());
    size_t max_open = 0;
    ChainPlan s = one("gain", {"-B"}, gen_samples(3000, 3), 3);
    s.on_step = [&] {
        max_open = std::max(max_open, open_files_in(dir.path()).size());
        return NYK_SUCCESS;
    };
    ASSERT_TRUE(run_chain(s).ok());
    EXPECT_EQ(max_open, 3u);
    EXPECT_TRUE(open_files_in(dir.path()).empty());
}

// The multiplier is known only after the whole input has been read, so the empty output shows that
// the stop came during the scan, with the temporary file still in use.
TEST(GainTempFile, InterruptedRunLeavesNothing)
{
    TempDir dir;
    TempPath tp(dir.path());
    int steps = 0;
    ChainPlan s = one("gain", {"-n"}, gen_samples(50000, 1));
    s.chunk_wide = 1000;
    s.on_step = [&] { return ++steps == 20 ? NYK_EOF : NYK_SUCCESS; };
    ChainResult r = run_chain(s);
    EXPECT_EQ(r.flowed, NYK_EOF);
    EXPECT_TRUE(r.out.empty());
    EXPECT_EQ(entries_in(dir.path()), 0u);
    EXPECT_TRUE(open_files_in(dir.path()).empty());
}

TEST(GainTempFile, MissingFolderFailsAtStart)
{
    TempDir dir;
    // Only the path is made, not the folder. The string is declared before tp and so outlives the
    // pointer that tp stores.
    std::string missing = dir.file("no-such-folder");
    TempPath tp(missing);
    MessageLog log;
    ChainResult r = run_chain(one("gain", {"-n"}, {1, 2, 3}));
    EXPECT_EQ(r.added, NYK_EOF);
    EXPECT_TRUE(log.has(1, "can't create temporary file: No such file or directory")) << log.dump();
    /* Modes that do not scan need no file. */
    EXPECT_TRUE(run_chain(one("gain", {"-h", "3"}, {1, 2, 3})).ok());
}

/* Runs in a child: a file size limit stands in for a full disk. */
[[noreturn]] void write_failure_child(const std::string& dir)
{
    // Ignoring the signal makes the write fail with EFBIG. By default the signal would end the
    // process.
    signal(SIGXFSZ, SIG_IGN);
    // The limit is 64 KiB, and 200000 samples of four bytes need about 800000 bytes, so the write
    // fails well before the scan is complete.
    struct rlimit lim = {64 * 1024, 64 * 1024};
    setrlimit(RLIMIT_FSIZE, &lim);
    TempPath tp(dir);
    MessageLog log;
    ChainResult r = run_chain(one("gain", {"-n"}, gen_samples(200000, 1)));
    bool said = log.has(1, "error writing temporary file: File too large");
    bool cleaned = entries_in(dir) == 0 && open_files_in(dir).empty();
    // The parent sees only the exit status, so the details go to stderr first.
    if (!(r.flowed == EFBIG && said && cleaned && r.out.empty()))
        fprintf(stderr, "flowed %d said %d cleaned %d out %zu\n%s", r.flowed, said, cleaned,
                r.out.size(), log.dump().c_str());
    // Leaves at once, without running destructors or exit handlers in the child. Status 0 means
    // that all four conditions held.
    _exit(r.flowed == EFBIG && said && cleaned && r.out.empty() ? 0 : 1);
}

// The size limit and the ignored signal stay in the child process and do not touch the other
// tests.
TEST(GainTempFileDeathTest, WriteFailureFailsTheRun)
{
    TempDir dir;
    EXPECT_EXIT(write_failure_child(dir.path()), ::testing::ExitedWithCode(0), "");
}

/* ---- a long input ---------------------------------------------------------------------------- */

/* Integer-only generator of three minutes of stereo at 44100 Hz: two
 * triangles and hashed noise, with the largest magnitude at one place. */
constexpr uint64_t long_frames = 3 * 60 * 44100;
// The second channel of frame 5000001, of 7938000 frames in all, so a scan that stopped early
// would miss the peak.
constexpr uint64_t long_peak_at = 2 * 5000001 + 1;

// A pure function of the index, so the test can compute any sample again and need not store almost
// 16 million of them.
int32_t long_sample(uint64_t i)
{
    if (i == long_peak_at)
        return -1987654321;
    uint64_t f = i / 2, c = i % 2;
    int64_t p1 = (int64_t)((f + 31 * c) % 441), p2 = (int64_t)((f + 7 * c) % 97);
    int64_t t1 = (p1 < 220 ? p1 : 441 - p1) - 110;
    int64_t t2 = (p2 < 48 ? p2 : 97 - p2) - 24;
    // The product is cut to 32 bits. All steps of the hash are unsigned, where wrapping is well
    // defined.
    uint32_t h = (uint32_t)(i * 2654435761u);
    h ^= h >> 15;
    h *= 2246822519u;
    h ^= h >> 13;
    // The triangles reach at most 111 * 12000000 + 25 * 5000000 = 1457000000, and the noise adds
    // less than 4200000. The sum fits into 32 bits and stays below the planted peak.
    return (int32_t)(t1 * 12000000 + t2 * 5000000 + ((int32_t)h >> 9));
}

TEST(GainLong, ThreeMinutesReachTheRequestedPeakExactly)
{
    TempDir dir;
    TempPath tp(dir.path());
    peaks p;
    for (uint64_t i = 0; i < long_frames * 2; ++i) {
        int32_t x = long_sample(i);
        p.max = std::max(p.max, x);
        p.min = std::min(p.min, x);
    }
    // Makes sure that the planted sample really is the lowest, as want_peak relies on it.
    ASSERT_EQ(p.min, -1987654321);
    const double mult = normalising_mult(p) * db(-1);
    const int32_t want_peak = (int32_t)std::llround(-N * db(-1));

    uint64_t index = 0, mismatches = 0, clips = 0;
    int32_t out_min = 0, out_max = 0;
    size_t max_open = 0;
    ChainPlan s;
    s.effects = {{"gain", {"-n", "-1"}}};
    s.generator = long_sample;
    s.total = long_frames * 2;
    s.channels = 2;
    s.rate = 44100;
    s.consume = [&](int32_t y) {
        // The sink delivers samples in order, so the running index finds the matching input.
        // Mismatches are counted and checked once at the end instead of asserting for each sample.
        mismatches += y != ref_round(long_sample(index++) * mult, clips);
        out_min = std::min(out_min, y);
        out_max = std::max(out_max, y);
    };
    s.on_step = [&] {
        max_open = std::max(max_open, open_files_in(dir.path()).size());
        return NYK_SUCCESS;
    };
    ChainResult r = run_chain(s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.received, long_frames * 2);
    EXPECT_EQ(mismatches, 0u);
    EXPECT_EQ(out_min, want_peak);
    // The positive side is smaller in the input, so after one common multiplier it must not pass
    // the negative peak.
    EXPECT_LE(out_max, -want_peak);
    EXPECT_EQ(r.clips, 0u);
    // Plain normalising uses one file for both channels, unlike the per-channel modes.
    EXPECT_EQ(max_open, 1u);
    EXPECT_EQ(entries_in(dir.path()), 0u);
    EXPECT_TRUE(open_files_in(dir.path()).empty());
}

} // namespace
