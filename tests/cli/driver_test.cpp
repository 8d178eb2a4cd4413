/* End-to-end tests of the processing driver and the progress display: input
 * combining by value, runs that reopen or number the output, clean-up after
 * failures, overwrite protection, chain reports, the status line, the
 * interactive keys under a pseudo-terminal, and interrupts. */
#include "nyk/nyk.h"
#include "nyk_child.h"
#include "nyk_test.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <ostream>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <tuple>
#include <unistd.h>

using namespace nyk_test;

namespace
{

/* ---- headerless fixtures (host order, which the raw types default to) ---- */

std::vector<int32_t> to_s16_samples(const std::vector<int32_t>& v)
{
    // Clearing the low half leaves values that survive a trip through a 16-bit file unchanged:
    // 0x12345678 becomes 0x12340000, which write_s16 stores as 0x1234 and read_s16 brings back as
    // 0x12340000. The mask works on the bit pattern, so negative values move down, -1 becoming
    // -65536.
    std::vector<int32_t> out(v.size());
    for (size_t i = 0; i < v.size(); ++i)
        out[i] = (int32_t)((uint32_t)v[i] & 0xFFFF0000u);
    return out;
}

// Stores the upper 16 bits of each sample and drops the rest without rounding, so expected values
// match exactly only when their low half is already zero, as fixture() guarantees. The shift is
// done on an unsigned value and the cast to int16_t brings the sign back.
void write_s16(const std::string& path, const std::vector<int32_t>& samples)
{
    std::string s;
    for (int32_t v : samples) {
        int16_t x = (int16_t)((uint32_t)v >> 16);
        s.append(reinterpret_cast<const char*>(&x), 2);
    }
    write_file(path, s);
}

// Reads host-order 32-bit samples at full precision. The integer division ignores one to three
// stray bytes at the end, so a test that cares about length has to compare the size of the result
// itself.
std::vector<int32_t> read_s32(const std::string& path)
{
    std::string s = read_file(path);
    std::vector<int32_t> out(s.size() / 4);
    std::memcpy(out.data(), s.data(), out.size() * 4);
    return out;
}

// The inverse of write_s16: each 16-bit value returns to the upper half of a 32-bit sample, so it
// can be compared directly with the fixture that was written.
std::vector<int32_t> read_s16(const std::string& path)
{
    std::string s = read_file(path);
    std::vector<int32_t> out(s.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) {
        int16_t x;
        std::memcpy(&x, s.data() + 2 * i, 2);
        // Going through uint16_t keeps the sign from spreading into the upper half before the
        // shift: -1 becomes 0xFFFF and then 0xFFFF0000, which is -65536.
        out[i] = (int32_t)((uint32_t)(uint16_t)x << 16);
    }
    return out;
}

/* Mono 8 kHz 16-bit input i of a test. */
std::vector<int32_t> fixture(size_t frames, unsigned channels, uint32_t seed)
{
    // Samples of several channels are interleaved, so channel k of frame w lies at index channels
    // * w + k. Different seeds give the inputs of one test different content, which lets a swapped
    // or repeated input show up.
    return to_s16_samples(gen_samples(frames, channels, seed));
}

// Headerless data say nothing about themselves, so the type, rate and channel count must be given,
// and they must stand before the path they describe. Passing a different rate for the same file is
// enough to make it a conflicting input.
std::vector<std::string> raw_in(const std::string& path, unsigned channels = 1,
                                const char* rate = "8000")
{
    return {"-t", "s16", "-r", rate, "-c", std::to_string(channels), path};
}

// Joins argument lists in the order given, which matters because the program's options apply to
// the file that follows them. The first list is taken by value, so the caller's copy stays as it
// was, and the fold over the comma operator appends the others from left to right.
template <class... T> std::vector<std::string> cat(std::vector<std::string> a, const T&... rest)
{
    (a.insert(a.end(), rest.begin(), rest.end()), ...);
    return a;
}

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

/* A program run we can talk to while it works. */
using Spawned = nyk_test::Child;

/* ------------------------------------------------------------------------
 * Combining inputs, checked sample by sample against the documented
 * arithmetic (balance each input, then add or multiply with rounding and
 * saturation after every step).
 * ---------------------------------------------------------------------- */

struct CombineCase {
    // Also serves as the suffix of the generated test name, so it must be unique within the list
    // and made of letters, digits and underscores.
    const char* name;
    std::vector<std::string> method; /* options selecting the method */
    size_t inputs;
    bool user_volume; /* every input given -v 1: no automatic scaling */
    double volume;    /* automatic balance per input */
    // Selects the arithmetic the test uses for its expected values; it must agree with the options
    // in method, since nothing derives one from the other.
    bool multiply;
};

// GoogleTest uses this to print the parameter in its messages; without it a failing case would be
// shown as raw bytes.
std::ostream& operator<<(std::ostream& os, const CombineCase& c) { return os << c.name; }

// Carries no state of its own; it ties the CombineCase parameter to the TEST_P body below.
class CombineByValue : public ::testing::TestWithParam<CombineCase>
{
};

// Runs the program on several mono files and recomputes each output sample here. The expected
// value is rounded and clipped at the same steps as the documented arithmetic, because rounding
// once at the end could differ in the lowest bit and the comparison is exact.
TEST_P(CombineByValue, MatchesTheArithmetic)
{
    const CombineCase& c = GetParam();
    TempDir dir;
    const size_t frames = 3000;
    std::vector<std::vector<int32_t>> in;
    std::vector<std::string> args = c.method;
    for (size_t i = 0; i < c.inputs; ++i) {
        // Each input is 500 frames shorter than the one before, so three inputs have 3000, 2500
        // and 2000 frames, and the end of the output covers inputs that have already run out. The
        // count is unsigned, so a case with more than six inputs would wrap around here.
        in.push_back(fixture(frames - 500 * i, 1, (uint32_t)(7 + i)));
        std::string path = dir.file("in" + std::to_string(i) + ".raw");
        write_s16(path, in.back());
        // The volume has to come before the file options of its own input, and is therefore
        // repeated for each one.
        if (c.user_volume)
            args.insert(args.end(), {"-v", "1"});
        args = cat(args, raw_in(path));
    }
    // A 32-bit output keeps the combined value as computed; a 16-bit one would add its own
    // reduction on top and spoil the exact comparison.
    args = cat(args, std::vector<std::string>{"-t", "s32", dir.file("out.raw")});
    RunResult r = run_nyk(args);
    ASSERT_EQ(r.status, 0) << r.err;

    std::vector<int32_t> out = read_s32(dir.file("out.raw"));
    ASSERT_EQ(out.size(), frames) << "the longest input decides the length";
    // Needed as an argument of the rounding helper; the count itself is not checked in this test.
    uint64_t clips = 0;
    for (size_t w = 0; w < frames; ++w) {
        nyk_sample_t expect = 0;
        for (size_t i = 0; i < c.inputs; ++i) {
            // An input that has ended counts as silence. When adding it contributes nothing, and
            // when multiplying its zero makes the product zero, so the multiplied output is silent
            // from frame 2500 on.
            bool have = w < in[i].size();
            nyk_sample_t x = have ? in[i][w] : 0;
            if (have && c.volume != 1)
                x = nyk_round_clip_count(x * c.volume, clips);
            // The first input sets the starting value, since multiplying into the initial zero
            // would give silence throughout. Later factors are scaled to a fraction of full scale:
            // a sample of 0x40000000 is 0.5 and halves the product. The sum is formed in double so
            // that it cannot overflow before it is clipped.
            if (c.multiply)
                expect =
                    i == 0 ? x : nyk_round_clip_count(expect * (x * (1.0 / 2147483648.0)), clips);
            else if (have)
                expect = nyk_round_clip_count((double)expect + x, clips);
        }
        ASSERT_EQ(out[w], expect) << c.name << " at wide sample " << w;
    }
}

// Plain mixing of n inputs scales each by 1/n, here a third, and mix-power by 1/sqrt(n), about
// 0.707 for two. With volumes given by the user, and when multiplying, the balance is 1 and the
// scaling step is skipped.
INSTANTIATE_TEST_SUITE_P(
    Methods, CombineByValue,
    ::testing::Values(
        CombineCase{"mix3", {"-m"}, 3, false, 1.0 / 3, false},
        CombineCase{"mix_power2", {"--combine", "mix-power"}, 2, false, 1 / std::sqrt(2.0), false},
        CombineCase{"mix_user_volume", {"--combine", "mix"}, 2, true, 1, false},
        CombineCase{"multiply", {"-T"}, 2, false, 1, true}),
    [](const ::testing::TestParamInfo<CombineCase>& param) {
        // Names the instances after the case, so a failure reads as mix3 or multiply instead of a
        // bare index.
        return std::string(param.param.name);
    });

/* Combines a mono and a stereo input into dir's out.raw of the given type. */
RunResult combine_mono_and_stereo(const TempDir& dir, const char* method,
                                  const std::vector<int32_t>& mono,
                                  const std::vector<int32_t>& stereo, const char* out_type)
{
    // The mono file comes first on the command line. That order decides which output channels each
    // input lands in when merging, and the callers' index arithmetic depends on it.
    write_s16(dir.file("m.raw"), mono);
    write_s16(dir.file("s.raw"), stereo);
    return run_nyk(cat(std::vector<std::string>{method}, raw_in(dir.file("m.raw"), 1),
                       raw_in(dir.file("s.raw"), 2),
                       std::vector<std::string>{"-t", out_type, dir.file("out.raw")}));
}

TEST(Combine, MergeStacksChannelsOfEveryInput)
{
    // The inputs differ in length as well as in channel count: 900 mono frames beside 600 stereo
    // ones. The result has 900 frames of three channels, with the mono input in channel 0 and the
    // stereo pair in channels 1 and 2, silent from frame 600 on.
    TempDir dir;
    auto mono = fixture(900, 1, 3), stereo = fixture(600, 2, 4);
    RunResult r = combine_mono_and_stereo(dir, "-M", mono, stereo, "s16");
    ASSERT_EQ(r.status, 0) << r.err;
    // Differing channel counts are normal when merging, so the warning that mixing gives must not
    // appear.
    EXPECT_FALSE(contains(r.err, "same # channels")) << r.err;
    auto out = read_s16(dir.file("out.raw"));
    ASSERT_EQ(out.size(), 900u * 3);
    for (size_t w = 0; w < 900; ++w) {
        ASSERT_EQ(out[3 * w], mono[w]);
        ASSERT_EQ(out[3 * w + 1], w < 600 ? stereo[2 * w] : 0) << w;
        ASSERT_EQ(out[3 * w + 2], w < 600 ? stereo[2 * w + 1] : 0) << w;
    }
}

TEST(Combine, MixingDifferentChannelCountsWarnsAndUsesTheLargest)
{
    // The stereo input sets the output to two channels, so 500 frames make 1000 samples. Channel 0
    // is the sum of both inputs and channel 1 comes from the stereo input alone.
    TempDir dir;
    auto mono = fixture(500, 1, 5), stereo = fixture(500, 2, 6);
    RunResult r = combine_mono_and_stereo(dir, "-m", mono, stereo, "s32");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Input files don't have the same # channels")) << r.err;
    auto out = read_s32(dir.file("out.raw"));
    ASSERT_EQ(out.size(), 1000u);
    uint64_t clips = 0;
    for (size_t w = 0; w < 500; ++w) {
        // Each input is halved because there are two of them, and rounded before the sum is taken,
        // in the order the program uses.
        nyk_sample_t a = nyk_round_clip_count(mono[w] * 0.5, clips);
        nyk_sample_t l = nyk_round_clip_count(stereo[2 * w] * 0.5, clips);
        // The second channel is halved as well although only one input supplies it: the balance
        // follows the number of inputs, not how many of them reach a given channel.
        nyk_sample_t rr = nyk_round_clip_count(stereo[2 * w + 1] * 0.5, clips);
        ASSERT_EQ(out[2 * w], nyk_round_clip_count((double)a + l, clips));
        ASSERT_EQ(out[2 * w + 1], rr) << "the mono input has no second channel";
    }
}

TEST(Combine, ConcatenateJoinsInputsInOrder)
{
    // Different lengths and seeds make the order visible: 700 frames of the first file must be
    // followed directly by 300 of the second, with no gap or scaling between them.
    TempDir dir;
    auto a = fixture(700, 2, 8), b = fixture(300, 2, 9);
    write_s16(dir.file("a.raw"), a);
    write_s16(dir.file("b.raw"), b);
    RunResult r = run_nyk(cat(raw_in(dir.file("a.raw"), 2), raw_in(dir.file("b.raw"), 2),
                              std::vector<std::string>{"-t", "s16", dir.file("out.raw")}));
    ASSERT_EQ(r.status, 0) << r.err;
    auto expect = a;
    expect.insert(expect.end(), b.begin(), b.end());
    EXPECT_EQ(read_s16(dir.file("out.raw")), expect);
}

TEST(Combine, InconsistentInputsAreRejectedWithStatus1)
{
    // Each row keeps the same first input, mono at 8000 Hz, and changes the second one or the
    // combining method. Mixing tolerates differing channel counts, as shown above, but not
    // differing rates.
    struct Row {
        const char* what;
        std::vector<std::string> second;
        std::vector<std::string> method;
        const char* message;
    };
    // One directory can serve the whole table because a rejected run must not create out.raw,
    // which is checked after each row.
    TempDir dir;
    write_s16(dir.file("a.raw"), fixture(100, 1, 1));
    write_s16(dir.file("b.raw"), fixture(100, 2, 2));
    const Row rows[] = {
        {"rates",
         raw_in(dir.file("a.raw"), 1, "16000"),
         {},
         "Input files must have the same sample-rate"},
        {"rates when mixing",
         raw_in(dir.file("a.raw"), 1, "16000"),
         {"-m"},
         "Input files must have the same sample-rate"},
        {"channels", raw_in(dir.file("b.raw"), 2), {}, "Input files must have the same # channels"},
    };
    for (const Row& row : rows) {
        RunResult r = run_nyk(cat(row.method, raw_in(dir.file("a.raw")), row.second,
                                  std::vector<std::string>{"-t", "s16", dir.file("out.raw")}));
        EXPECT_EQ(r.status, 1) << row.what << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, row.message)) << row.what << "\n" << r.err;
        EXPECT_FALSE(file_exists(dir.file("out.raw"))) << row.what;
    }
}

TEST(Combine, ClippingIsReportedWhereItHappened)
{
    struct Row {
        const char* what;
        std::vector<std::string> args; /* {in} and {out} stand for the paths */
        std::string in_data;
        std::string message;
    };
    TempDir dir;
    const std::string in = dir.file("in.raw"), out = dir.file("out.raw");
    // Gives the raw host-order bytes of one sample, which the table repeats to build its input
    // data.
    auto s16 = [](int16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); };
    auto repeat = [](const std::string& unit, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += unit;
        return s;
    };
    const int32_t s32_max = INT32_MAX;
    const float f_over = 1.5f;
    // Each row overflows at a single stage, once per sample, so 100 samples give exactly 100
    // clips. Mixing adds 30000 + 30000, above 32767; balancing doubles 20000 to 40000; INT32_MAX
    // rounds up past the largest 16-bit value; and 1.5 lies beyond the float full scale of 1. The
    // output row uses -D so that dither noise cannot alter its count.
    const Row rows[] = {
        {"mixing",
         {"-m", "-v", "1",   "-t", "s16",  "-r", "8000", "-c",   "1",  "{in}", "-v",
          "1",  "-t", "s16", "-r", "8000", "-c", "1",    "{in}", "-t", "s32",  "{out}"},
         repeat(s16(30000), 100),
         "mix-combining clipped 100 samples; decrease volume?"},
        {"balancing",
         {"-v", "2", "-t", "s16", "-r", "8000", "-c", "1", "{in}", "-t", "s32", "{out}"},
         repeat(s16(20000), 100),
         "`" + in + "' balancing clipped 100 samples; decrease volume?"},
        {"output",
         {"-D", "-t", "s32", "-r", "8000", "-c", "1", "{in}", "-t", "s16", "{out}"},
         repeat(std::string(reinterpret_cast<const char*>(&s32_max), 4), 100),
         "`" + out + "' output clipped 100 samples; decrease volume?"},
        {"input",
         {"-t", "f32", "-r", "8000", "-c", "1", "{in}", "-t", "s32", "{out}"},
         repeat(std::string(reinterpret_cast<const char*>(&f_over), 4), 100),
         "`" + in + "' input clipped 100 samples\n"},
    };
    // The input file is rewritten for each row and the output is simply overwritten. The mixing
    // row names the same input twice.
    for (const Row& row : rows) {
        write_file(in, row.in_data);
        // The status line must be switched on for the total in "Clip:100", which is checked next
        // to the message naming the stage.
        std::vector<std::string> args{"-S"};
        for (const auto& a : row.args)
            args.push_back(a == "{in}" ? in : a == "{out}" ? out : a);
        RunResult r = run_nyk(args);
        EXPECT_EQ(r.status, 0) << row.what << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, row.message)) << row.what << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "Clip:100")) << row.what << "\n" << r.err;
    }
}

/* ------------------------------------------------------------------------
 * Runs: a sequence reopens the output when the next input cannot follow on;
 * numbered output names.
 * ---------------------------------------------------------------------- */

TEST(Runs, SequenceReopensTheOutputForEachGroupOfJoinableInputs)
{
    // The first two inputs share 8000 Hz and are joined in one run; the third is at 16000 Hz and
    // cannot follow on, so it starts a second run.
    TempDir dir;
    auto a = fixture(400, 1, 1), b = fixture(300, 1, 2), c = fixture(200, 1, 3);
    write_s16(dir.file("a.raw"), a);
    write_s16(dir.file("b.raw"), b);
    write_s16(dir.file("c.raw"), c);
    // The chain report that shows the two runs appears at verbosity 3, hence -V3.
    RunResult r = run_nyk(cat(std::vector<std::string>{"-V3", "--combine", "sequence"},
                              raw_in(dir.file("a.raw")), raw_in(dir.file("b.raw")),
                              raw_in(dir.file("c.raw"), 1, "16000"),
                              std::vector<std::string>{"-t", "s16", dir.file("out.raw")}));
    ASSERT_EQ(r.status, 0) << r.err;
    /* Two runs: one chain report at each rate. */
    EXPECT_TRUE(contains(r.err, "effects chain: output        8000Hz")) << r.err;
    EXPECT_TRUE(contains(r.err, "effects chain: output       16000Hz")) << r.err;
    /* The same name was opened again, so it holds the last group. */
    EXPECT_EQ(read_s16(dir.file("out.raw")), c);
}

TEST(Runs, NumberedOutputsGetOneFilePerRun)
{
    struct Row {
        const char* pattern;
        const char* first;
        const char* second;
    };
    // Without a placeholder the number has three digits and goes before the extension. %n alone
    // gives two digits and %4n four, while %% yields a plain percent sign. In the fourth row %5z
    // is no placeholder and stays as it is, and with no extension the number goes at the end. In
    // the last row the dot belongs to the directory and must not be taken for an extension.
    const Row rows[] = {
        {"out.s16", "out001.s16", "out002.s16"},          {"out%n.s16", "out01.s16", "out02.s16"},
        {"out%4n.s16", "out0001.s16", "out0002.s16"},     {"x%%y%5z", "x%yz001", "x%yz002"},
        {"d.dir/take", "d.dir/take001", "d.dir/take002"},
    };
    for (const Row& row : rows) {
        // A fresh directory for each row keeps the files of one pattern from satisfying or
        // upsetting the checks of the next.
        TempDir dir;
        mkdir(dir.file("d.dir").c_str(), 0700);
        auto a = fixture(400, 1, 1), b = fixture(300, 1, 2), c = fixture(200, 1, 3);
        write_s16(dir.file("a.raw"), a);
        write_s16(dir.file("b.raw"), b);
        write_s16(dir.file("c.raw"), c);
        /* An effects file may start with the pseudo-effect itself. */
        write_file(dir.file("chains"), "newfile\n");
        RunResult r = run_nyk(cat(
            std::vector<std::string>{"--combine", "sequence", "--effects-file", dir.file("chains")},
            raw_in(dir.file("a.raw")), raw_in(dir.file("b.raw")),
            raw_in(dir.file("c.raw"), 1, "16000"),
            std::vector<std::string>{"-t", "s16", dir.file(row.pattern)}));
        ASSERT_EQ(r.status, 0) << row.pattern << "\n" << r.err;
        // The first two inputs share a rate and land together in the first file; the change to
        // 16000 Hz starts the second.
        auto ab = a;
        ab.insert(ab.end(), b.begin(), b.end());
        EXPECT_EQ(read_s16(dir.file(row.first)), ab) << row.pattern;
        EXPECT_EQ(read_s16(dir.file(row.second)), c) << row.pattern;
        // The pattern is a template for names, so a file with that literal name would mean that
        // the numbering was bypassed.
        EXPECT_FALSE(file_exists(dir.file(row.pattern))) << row.pattern;
    }
}

TEST(Runs, NumberedWavOutputsKeepEachGroupsRate)
{
    // Both inputs last 0.1 s but differ in rate: 800 frames at 8000 Hz and 1600 at 16000 Hz. Rate
    // and length thus tell the two groups apart in the headers of the numbered files.
    TempDir dir;
    write_s16(dir.file("a.raw"), fixture(800, 2, 1));
    write_s16(dir.file("b.raw"), fixture(1600, 2, 2));
    // The raw data are first converted to WAV, so that the sequence run takes its rates from file
    // headers and not from options.
    ASSERT_EQ(
        run_nyk(cat(raw_in(dir.file("a.raw"), 2), std::vector<std::string>{dir.file("a.wav")}))
            .status,
        0);
    ASSERT_EQ(run_nyk(cat(raw_in(dir.file("b.raw"), 2, "16000"),
                          std::vector<std::string>{dir.file("b.wav")}))
                  .status,
              0);
    write_file(dir.file("chains"), "newfile\n");
    RunResult r = run_nyk({"--combine", "sequence", "--effects-file", dir.file("chains"),
                           dir.file("a.wav"), dir.file("b.wav"), dir.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The sample count is reported per channel: the stereo fixture of 800 frames holds 1600 values
    // but reads as 800.
    for (auto [name, rate, samples] :
         {std::tuple{"out001.wav", "8000", "800"}, std::tuple{"out002.wav", "16000", "1600"}}) {
        EXPECT_EQ(run_nyk({"--i", "-r", dir.file(name)}).out, std::string(rate) + "\n") << name;
        EXPECT_EQ(run_nyk({"--i", "-s", dir.file(name)}).out, std::string(samples) + "\n")
            << name << ": the header was completed on close";
    }
    EXPECT_FALSE(file_exists(dir.file("out.wav")));
}

TEST(Runs, NewfileAndRestartCutTheInputIntoNumberedPieces)
{
    // At 8000 Hz, 0.025 s is 200 samples, so the 800 samples of the input make four pieces.
    TempDir dir;
    auto a = fixture(800, 1, 1);
    write_s16(dir.file("a.raw"), a);
    /* Chains: [trim 0 0.025] [newfile] [restart]: every run takes the next
     * 200 samples into a file of its own, the rest staying buffered. */
    RunResult r =
        run_nyk(cat(raw_in(dir.file("a.raw")),
                    std::vector<std::string>{"-t", "s16", dir.file("out.raw"), "trim", "0", "0.025",
                                             ":", "newfile", ":", "restart"}));
    ASSERT_EQ(r.status, 0) << r.err;
    // Piece k holds samples 200k up to 200k + 200, so k = 1 is 200 to 399 in out002.raw. A sample
    // lost or repeated between two runs would shift every later piece and fail here.
    for (size_t k = 0; k < 4; ++k) {
        std::string name = dir.file("out00" + std::to_string(k + 1) + ".raw");
        EXPECT_EQ(read_s16(name),
                  std::vector<int32_t>(a.begin() + 200 * k, a.begin() + 200 * (k + 1)))
            << name;
    }
}

TEST(Runs, ColonContinuesTheSameOutputAndATrimStartIsSeeked)
{
    TempDir dir;
    auto a = fixture(800, 1, 1);
    write_s16(dir.file("a.raw"), a);
    /* The raw type can seek, so the first trim's start is reached by seeking. */
    RunResult r = run_nyk({"-V4",
                           "-t",
                           "raw",
                           "-e",
                           "signed-integer",
                           "-b",
                           "16",
                           "-r",
                           "8000",
                           "-c",
                           "1",
                           dir.file("a.raw"),
                           "-t",
                           "s16",
                           dir.file("out.raw"),
                           "trim",
                           "0.05",
                           "0.025",
                           ":",
                           "trim",
                           "0",
                           "0.01"});
    ASSERT_EQ(r.status, 0) << r.err;
    // This message shows that the start was reached by seeking; the samples alone would be the
    // same if the program had read and discarded them. It needs the -V4 given above.
    EXPECT_TRUE(contains(r.err, "optimize_trim successful")) << r.err;
    // The first trim skips 0.05 s, 400 samples, and passes 0.025 s, 200 samples, ending at 600.
    // The second chain goes on from there and passes 0.01 s, 80 samples, so the output is samples
    // 400 to 679 without a break.
    std::vector<int32_t> expect(a.begin() + 400, a.begin() + 600 + 80);
    EXPECT_EQ(read_s16(dir.file("out.raw")), expect);
}

/* ------------------------------------------------------------------------
 * Failures: what is left on disk, and the exit status.
 * ---------------------------------------------------------------------- */

TEST(Failure, UnopenableInputLeavesNoOutputAndKeepsAnExistingOne)
{
    // The first input is good and the second is missing, so the failure comes after one file could
    // already be opened. The output must still be untouched at that point.
    TempDir dir;
    write_s16(dir.file("a.raw"), fixture(100, 1, 1));
    auto args = cat(raw_in(dir.file("a.raw")), raw_in(dir.file("missing.raw")),
                    std::vector<std::string>{"-t", "s16", dir.file("out.raw")});
    RunResult r = run_nyk(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_FALSE(file_exists(dir.file("out.raw")));

    // The same command again, now with a file in the way: neither truncating it at the start nor
    // deleting it while cleaning up is acceptable.
    write_file(dir.file("out.raw"), "precious");
    r = run_nyk(args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(read_file(dir.file("out.raw")), "precious");
}

TEST(Failure, NoClobberWithoutATerminalRefusesWithStatus2)
{
    // There is no terminal to ask on, so the program has to refuse by itself and leave the old
    // contents alone.
    TempDir dir;
    write_s16(dir.file("a.raw"), fixture(100, 1, 1));
    write_file(dir.file("out.raw"), "precious");
    RunResult r = run_nyk(cat(std::vector<std::string>{"--no-clobber"}, raw_in(dir.file("a.raw")),
                              std::vector<std::string>{"-t", "s16", dir.file("out.raw")}));
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_TRUE(contains(r.err, "already exists")) << r.err;
    EXPECT_EQ(read_file(dir.file("out.raw")), "precious");

    /* --clobber after it wins again, and says what it overwrites. */
    r = run_nyk(cat(std::vector<std::string>{"--no-clobber", "--clobber", "-V3"},
                    raw_in(dir.file("a.raw")),
                    std::vector<std::string>{"-t", "s16", dir.file("out.raw")}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Overwriting `" + dir.file("out.raw") + "'")) << r.err;
    // 100 samples of two bytes each replace the eight bytes of the old text.
    EXPECT_EQ(read_file(dir.file("out.raw")).size(), 200u);
}

/* A write error fails the run; a new output goes, and an output that
 * replaces an existing file leaves that file as it was (the replacement is
 * written beside it and takes its place only on success). */
TEST(Failure, AWriteErrorLeavesNoHalfWrittenOutputAndKeepsTheOldFile)
{
    struct Row {
        const char* what;
        size_t samples;
        rlim_t limit; /* the output cannot grow past this many bytes */
        bool existing;
    };
    // 50000 samples need 100000 bytes and pass the 16384-byte limit in the middle of the run. 3000
    // samples need 6000 bytes, little enough to sit in a buffer until the file is closed, where
    // the 4096-byte limit stops them. Each point of failure is tried with and without an existing
    // output.
    const Row rows[] = {
        {"while running", 50000, 16384, false},
        {"while running, replacing a file", 50000, 16384, true},
        {"when the last buffered data are flushed on closing", 3000, 4096, false},
        {"when flushing on closing, replacing a file", 3000, 4096, true},
    };
    for (const Row& row : rows) {
        TempDir dir;
        write_s16(dir.file("a.raw"), fixture(row.samples, 1, 1));
        if (row.existing)
            write_file(dir.file("out.raw"), "old contents");
        // The limit is handed to the child process. The input may be larger than the limit, and
        // the test has already written it by this point.
        Spawned::Options opts;
        opts.file_size_limit = row.limit;
        Spawned p(cat(raw_in(dir.file("a.raw")),
                      std::vector<std::string>{"-t", "s16", dir.file("out.raw")}),
                  opts);
        EXPECT_EQ(p.wait(), 2) << row.what << "\n" << p.err();
        EXPECT_TRUE(contains(p.err(), dir.file("out.raw"))) << row.what << "\n" << p.err();
        if (row.existing)
            EXPECT_EQ(read_file(dir.file("out.raw")), "old contents") << row.what;
        else
            EXPECT_FALSE(file_exists(dir.file("out.raw")))
                << row.what << ": a half-written output must not remain";
        // Counts whatever lies beside the input. Besides a half-written output this catches a
        // replacement file left next to the old one: one entry is expected when an old output
        // existed, otherwise none.
        size_t entries = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            entries += e.path().filename() != "a.raw";
        EXPECT_EQ(entries, row.existing ? 1u : 0u) << row.what << ": nothing else is left";
        EXPECT_FALSE(contains(p.err(), "Done.")) << row.what << "\n" << p.err();
    }
}

/* An output that is one of the inputs, by the same or another name, would be
 * truncated before it is read: it is refused and left as it was. */
TEST(Failure, AnOutputThatIsAlsoAnInputIsRefused)
{
    TempDir dir;
    const std::string a = dir.file("a.raw"), b = dir.file("b.raw");
    write_s16(a, fixture(1000, 1, 1));
    write_s16(b, fixture(1000, 1, 2));
    // A hard link is a second name for the same file, so comparing path strings would not find the
    // match.
    ASSERT_EQ(link(a.c_str(), dir.file("link.raw").c_str()), 0);
    const std::string before = read_file(a);
    struct Row {
        const char* what;
        std::vector<std::string> args;
    };
    // The last row puts the clashing file second, so a check against the first input alone would
    // miss it.
    const Row rows[] = {
        {"the same name", cat(raw_in(a), std::vector<std::string>{"-t", "s16", a})},
        {"another name",
         cat(raw_in(a), std::vector<std::string>{"-t", "s16", dir.file("link.raw")})},
        {"the second of two inputs",
         cat(raw_in(b), raw_in(a), std::vector<std::string>{"-t", "s16", a})},
    };
    // The rows share their files, which works because a refused run must leave the input as it
    // was; the content is compared after each one.
    for (const Row& row : rows) {
        RunResult r = run_nyk(row.args);
        EXPECT_EQ(r.status, 2) << row.what << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "' is also an input file")) << row.what << "\n" << r.err;
        EXPECT_EQ(read_file(a), before) << row.what;
    }
}

/* A wide sample must fit in one chain buffer.  A channel count beyond that
 * (a damaged header, a mistyped -c) is refused at once instead of hanging,
 * before an existing output is touched. */
TEST(Failure, ChannelsBeyondTheBufferAreRefused)
{
    struct Row {
        const char* what;
        std::vector<std::string> args; /* {in} and {out} stand for the paths */
        int status;
    };
    // The last two rows mark the boundary: with a buffer of 17, 18 channels are refused and 17
    // still pass. The buffer is counted in samples, as 17 channels of 16-bit data would take 34
    // bytes. The output row shows that the limit also holds when the count comes from the output
    // options.
    const Row rows[] = {
        {"input", {"-t", "s16", "-r", "8000", "-c", "9000", "{in}", "-t", "s16", "{out}"}, 2},
        {"output",
         {"-t", "s16", "-r", "8000", "-c", "1", "{in}", "-c", "9000", "-t", "s16", "{out}"},
         2},
        {"small buffer",
         {"--buffer", "17", "-t", "s16", "-r", "8000", "-c", "18", "{in}", "-t", "s16", "{out}"},
         2},
        {"exactly a buffer",
         {"--buffer", "17", "-t", "s16", "-r", "8000", "-c", "17", "{in}", "-t", "s16", "{out}"},
         0},
    };
    for (const Row& row : rows) {
        TempDir dir;
        const std::string in = dir.file("in.raw"), out = dir.file("out.raw");
        // 18000 samples give two whole frames at 9000 channels and 1000 at 18, so a refusal cannot
        // be put down to a lack of input.
        write_s16(in, fixture(2 * 9000, 1, 1));
        write_file(out, "precious");
        std::vector<std::string> args;
        for (const auto& a : row.args)
            args.push_back(a == "{in}" ? in : a == "{out}" ? out : a);
        // A hang is one of the failures looked for, so the run gets a time limit and is reported
        // as timed out instead of stalling the whole suite.
        RunOptions opts;
        opts.timeout_seconds = 60;
        RunResult r = run_nyk(args, opts);
        EXPECT_FALSE(r.timed_out) << row.what;
        EXPECT_EQ(r.status, row.status) << row.what << "\n" << r.err;
        // An accepted run rightly replaces the old output, so the remaining checks apply to
        // refused rows alone.
        if (row.status == 0)
            continue;
        EXPECT_TRUE(contains(r.err, "channels do not fit in a buffer of ")) << row.what << r.err;
        EXPECT_EQ(read_file(out), "precious") << row.what;
    }
}

TEST(Failure, AMissingAutomaticEffectIsAnErrorNotASilentSkip)
{
    // Writing 8000 Hz input at 16000 Hz requires a rate effect that the user did not ask for by
    // name.
    TempDir dir;
    write_s16(dir.file("a.raw"), fixture(800, 1, 1));
    RunResult r =
        run_nyk(cat(raw_in(dir.file("a.raw")),
                    std::vector<std::string>{"-t", "s16", "-r", "16000", dir.file("out.raw")}));
    // Either outcome is accepted, depending on whether the program under test has the rate effect:
    // without it the run must fail with a message naming it, with it the conversion must really
    // happen.
    if (contains(r.err, "not available")) {
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_TRUE(contains(
            r.err, "effect `rate' is needed to change the sample rate but is not available"))
            << r.err;
        EXPECT_FALSE(file_exists(dir.file("out.raw"))) << "the opened output is removed";
    } else {
        ASSERT_EQ(r.status, 0) << r.err;
        // 800 samples become about 1600, or 3200 bytes. The margin of 8 bytes allows four samples
        // of difference at the edges of the resampling.
        EXPECT_NEAR((double)read_file(dir.file("out.raw")).size(), 3200.0, 8.0)
            << "the rate change doubles the samples";
    }
}

/* ------------------------------------------------------------------------
 * Reports and the status line.
 * ---------------------------------------------------------------------- */

TEST(Report, EffectsChainLinesDescribeEverySlot)
{
    // 8000 frames at 8000 Hz last exactly one second, which is the 00:00:01.00 expected in the
    // longer report.
    TempDir dir;
    write_s16(dir.file("a.raw"), fixture(8000, 2, 1));
    auto args = cat(raw_in(dir.file("a.raw"), 2),
                    std::vector<std::string>{"-t", "s32", dir.file("out.raw")});
    RunResult r = run_nyk(cat(std::vector<std::string>{"-V3"}, args));
    ASSERT_EQ(r.status, 0) << r.err;
    // The newline is part of the match, so at -V3 the line must end after the channel count;
    // precision and duration belong to -V4.
    EXPECT_TRUE(contains(r.err, "effects chain: input         8000Hz  2 channels\n")) << r.err;
    EXPECT_TRUE(contains(r.err, "effects chain: output        8000Hz  2 channels\n")) << r.err;
    EXPECT_LT(r.err.find("effects chain: input"), r.err.find("effects chain: output"));

    r = run_nyk(cat(std::vector<std::string>{"-V4"}, args));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "effects chain: input         8000Hz  2 channels (multi) 16 bits "
                                "00:00:01.00\n"))
        << r.err;
    EXPECT_TRUE(contains(r.err, "effects chain: output        8000Hz  2 channels (multi) 32 bits "
                                "00:00:01.00\n"))
        << r.err;

    r = run_nyk(args);
    EXPECT_FALSE(contains(r.err, "effects chain:")) << "report level only";
}

/* The slots named by the "effects chain:" report, in order. */
std::vector<std::string> chain_names(const std::string& err)
{
    // Works through the text tag by tag: it steps past the tag and takes the characters up to the
    // next space, so "effects chain: input         8000Hz" yields "input". A log with several runs
    // would give their slots one after the other.
    std::vector<std::string> names;
    const std::string tag = "effects chain: ";
    for (size_t pos = 0; (pos = err.find(tag, pos)) != std::string::npos;) {
        pos += tag.size();
        names.push_back(err.substr(pos, err.find(' ', pos) - pos));
    }
    return names;
}

TEST(Report, AutomaticEffectsGoWhereTheSignalNeedsThem)
{
    struct Row {
        const char* what;
        std::vector<std::string> in; /* input options before the file */
        std::vector<std::string> out_and_effects;
        // The full list of slots from input to output, so an unexpected extra effect fails the row
        // just as a missing one does.
        std::vector<std::string> chain;
    };
    // All rows read the same file. Those that declare it as s32 take its 1600 bytes as 400
    // samples; the values do not matter here, since the chain depends on the formats and options.
    TempDir dir;
    write_s16(dir.file("a.raw"), fixture(800, 1, 1));
    const std::string out = dir.file("out.raw");
    // Dither is expected where the signal carries more precision than a 16-bit output holds,
    // either from a 32-bit input or because an effect such as vol widened it. It is absent with
    // -D, for 24-bit output and once the user has placed a dither. With --guard a gain goes before
    // channels but after vol. The last row resamples before adding a channel, so that one channel
    // is processed instead of two.
    const Row rows[] = {
        {"upmix", {"-t", "s16"}, {"-c", "2", "-t", "s16", out}, {"input", "channels", "output"}},
        {"16 to 24 bits", {"-t", "s16"}, {"-t", "s24", out}, {"input", "output"}},
        {"32 to 16 bits", {"-t", "s32"}, {"-t", "s16", out}, {"input", "dither", "output"}},
        {"-D", {"-D", "-t", "s32"}, {"-t", "s16", out}, {"input", "output"}},
        {"24 bits are never dithered", {"-t", "s32"}, {"-t", "s24", out}, {"input", "output"}},
        {"dither after gain",
         {"-t", "s16"},
         {"-t", "s16", out, "gain", "-3"},
         {"input", "gain", "dither", "output"}},
        {"dither after vol",
         {"-t", "s16"},
         {"-t", "s16", out, "vol", "0.5"},
         {"input", "vol", "dither", "output"}},
        {"dither after rate",
         {"-t", "s32"},
         {"-r", "16000", "-t", "s16", out},
         {"input", "rate", "dither", "output"}},
        {"dither after the guard gain",
         {"--guard", "-t", "s16"},
         {"-t", "s16", out, "vol", "0.5"},
         {"input", "vol", "gain", "dither", "output"}},
        {"no dither into 24 bits",
         {"-t", "s16"},
         {"-t", "s24", out, "vol", "0.5"},
         {"input", "vol", "output"}},
        {"-D after vol",
         {"-D", "-t", "s16"},
         {"-t", "s16", out, "vol", "0.5"},
         {"input", "vol", "output"}},
        {"a user dither replaces the automatic one",
         {"-t", "s32"},
         {"-t", "s16", out, "dither", "-s"},
         {"input", "dither", "output"}},
        {"nothing after a user dither gets another",
         {"-t", "s32"},
         {"-t", "s16", out, "dither", "vol", "0.5"},
         {"input", "dither", "vol", "output"}},
        {"guard before an effect without its own gain",
         {"--guard", "-t", "s16"},
         {"-c", "2", "-t", "s32", out},
         {"input", "gain", "channels", "output"}},
        {"guard after an effect with its own gain",
         {"--guard", "-t", "s16"},
         {"-t", "s32", out, "vol", "0.5"},
         {"input", "vol", "gain", "output"}},
        {"mono 8k to stereo 16k: rate at the lower channel count",
         {"-t", "s16"},
         {"-r", "16000", "-c", "2", "-t", "s32", out},
         {"input", "rate", "channels", "output"}},
    };
    for (const Row& row : rows) {
        RunResult r =
            run_nyk(cat(std::vector<std::string>{"-V3"}, row.in,
                        std::vector<std::string>{"-r", "8000", "-c", "1", dir.file("a.raw")},
                        row.out_and_effects));
        // A build that lacks one of the effects stops with a message of the form "effect `rate' is
        // needed to ...". Finding that phrase selects the reduced check.
        size_t missing = r.err.find("is needed ");
        if (missing != std::string::npos) {
            /* Not built yet: the run must stop, naming an effect it needed. */
            size_t q = r.err.rfind('`', missing);
            // Takes the text between the backquote found by searching backwards and the following
            // apostrophe, giving "rate" for the example above. The name must be one of those the
            // row expects.
            std::string name = r.err.substr(q + 1, r.err.find('\'', q) - q - 1);
            EXPECT_EQ(r.status, 2) << row.what;
            EXPECT_NE(std::find(row.chain.begin(), row.chain.end(), name), row.chain.end())
                << row.what << "\n"
                << r.err;
            EXPECT_FALSE(file_exists(out)) << row.what;
            continue;
        }
        ASSERT_EQ(r.status, 0) << row.what << "\n" << r.err;
        EXPECT_EQ(chain_names(r.err), row.chain) << row.what << "\n" << r.err;
        // The output is removed so that the check for a missing file in a later row does not find
        // one left by this row.
        unlink(out.c_str());
    }
}

std::vector<int32_t> constant(size_t n, int16_t v);

TEST(Report, GuardedNormalisationReachesTheGivenLevel)
{
    // Dividing the samples by four puts the peak at least 12 dB below full scale, so reaching -6
    // dB takes real amplification and not just a guard against clipping.
    TempDir dir;
    std::vector<int32_t> in = fixture(4000, 1, 3);
    for (auto& x : in)
        x /= 4; /* peaks well below full scale */
    // The division leaves bits in the low half, so the samples are cut to 16 bits once more before
    // writing.
    write_s16(dir.file("a.raw"), to_s16_samples(in));
    RunResult r =
        run_nyk(cat(std::vector<std::string>{"-V3", "--norm=-6"}, raw_in(dir.file("a.raw")),
                    std::vector<std::string>{"-t", "s32", dir.file("out.raw")}));
    ASSERT_EQ(r.status, 0) << r.err;
    // One gain slot does the whole job, and the 32-bit output calls for no dither.
    EXPECT_EQ(chain_names(r.err), (std::vector<std::string>{"input", "gain", "output"})) << r.err;
    // 64 bits are needed because the magnitude of INT32_MIN does not fit in 32.
    int64_t peak = 0;
    for (int32_t x : read_s32(dir.file("out.raw")))
        peak = std::max<int64_t>(peak, std::abs((int64_t)x));
    // Converts the peak to decibels relative to full scale: -6 dB corresponds to a peak of about
    // 0.501 times 2^31.
    EXPECT_NEAR(20 * std::log10(peak / 2147483648.0), -6.0, 0.05);
}

// Yields n samples of one 16-bit level in the upper half of the 32-bit range, so 32767 becomes
// 0x7FFF0000 and passes through write_s16 unchanged.
std::vector<int32_t> constant(size_t n, int16_t v)
{
    return std::vector<int32_t>(n, (int32_t)((uint32_t)(uint16_t)v << 16));
}

TEST(Progress, StatusLineShowsPositionMeterAndDone)
{
    struct Row {
        const char* what;
        std::vector<int32_t> samples;
        // A null meter or headroom means that the row does not check that part of the line.
        const char* meter;
        const char* headroom;
    };
    // The sign alternates so that both directions reach the same peak: 26000 / 32768 is 0.793,
    // which is 2.0 dB below full scale and appears as "Hd:2.0".
    std::vector<int32_t> peak2db(4000);
    for (size_t i = 0; i < peak2db.size(); ++i) /* -2.01 dBFS peaks */
        peak2db[i] = (int32_t)((uint32_t)(uint16_t)(int16_t)(i % 2 ? 26000 : -26000) << 16);
    const Row rows[] = {
        {"full scale", constant(4000, 32767), "[!=====|=====!]", nullptr},
        {"silence", constant(4000, 0), "[      |      ]", "      "},
        {"-2 dB", peak2db, nullptr, "Hd:2.0"},
    };
    for (const Row& row : rows) {
        TempDir dir;
        write_s16(dir.file("a.raw"), row.samples);
        RunResult r = run_nyk(cat(std::vector<std::string>{"-S"}, raw_in(dir.file("a.raw")),
                                  std::vector<std::string>{"-t", "s16", dir.file("out.raw")}));
        ASSERT_EQ(r.status, 0) << row.what << r.err;
        // The line is redrawn in place after a carriage return, so the captured text holds several
        // versions of it. The last one carries the final figures.
        size_t last = r.err.rfind("\rIn:");
        ASSERT_NE(last, std::string::npos) << row.what << r.err;
        std::string line = r.err.substr(last, r.err.find('\n', last) - last);
        EXPECT_TRUE(contains(line, "In:100%")) << row.what << line;
        // 4000 samples at 8000 Hz are 0.50 s, with nothing left to process and 4.00k samples
        // written.
        EXPECT_TRUE(contains(line, "00:00:00.50 [00:00:00.00] Out:4.00k")) << row.what << line;
        if (row.meter) {
            EXPECT_TRUE(contains(line, row.meter)) << row.what << line;
        }
        if (row.headroom) {
            EXPECT_TRUE(contains(line, std::string("] ") + row.headroom + " Clip:0"))
                << row.what << line;
        }
        EXPECT_TRUE(contains(r.err, "\nDone.\n")) << row.what << r.err;
    }

    // The counterpart without -S: error output that is captured and not a terminal gets neither a
    // status line nor a verdict.
    TempDir dir;
    write_s16(dir.file("a.raw"), constant(100, 1));
    RunResult r = run_nyk(
        cat(raw_in(dir.file("a.raw")), std::vector<std::string>{"-t", "s16", dir.file("out.raw")}));
    EXPECT_FALSE(contains(r.err, "In:")) << "no progress to a file by default";
    EXPECT_FALSE(contains(r.err, "Done.")) << r.err;
}

TEST(Progress, RedrawsAtMostTenTimesASecond)
{
    /* A null input never ends by itself; stop it after a while. */
    Spawned p({"-S", "-n", "-n"}, {});
    // Waiting for the first status line keeps the start-up time of the program out of the
    // measurement.
    ASSERT_TRUE(p.wait_for("In:"));
    auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    p.signal_it(SIGINT);
    ASSERT_EQ(p.wait(), 0) << p.err();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    size_t lines = 0;
    for (size_t pos = 0; (pos = p.err().find("\rIn:", pos)) != std::string::npos; ++pos)
        ++lines;
    // 0.8 s allows about eight redraws; the low bound of three leaves room for a slow machine. The
    // upper bound uses the time measured until the program ended, about 11 lines for 0.8 s, where
    // the extra three cover the line drawn before the clock started and the final one.
    EXPECT_GE(lines, 3u) << p.err();
    EXPECT_LE((double)lines, secs * 10 + 3) << p.err();
    EXPECT_TRUE(contains(p.err(), "In:0.00% ")) << "unknown length: no percentage";
    EXPECT_TRUE(contains(p.err(), "[00:00:00.00]")) << "unknown length: nothing left";
}

/* ------------------------------------------------------------------------
 * Interactive keys and the overwrite question, through a pseudo-terminal.
 * ---------------------------------------------------------------------- */

TEST(Interactive, VolumeKeysRingTheBellWithoutAMixer)
{
    TempDir dir;
    Spawned::Options opts;
    opts.pty_stdin = true;
    // Points the mixer at a path that does not exist in the fresh directory, so the result is the
    // same on a machine that has a sound device.
    opts.env = {"MIXERDEV=" + dir.file("no-mixer")};
    Spawned p({"-S", "--interactive", "-n", "-n"}, opts);
    ASSERT_TRUE(p.wait_for("In:"));
    EXPECT_FALSE(p.terminal_is_canonical()) << "keys must arrive one by one, unechoed";
    p.type("x");
    // The absence of a bell cannot be waited for, so the test allows a fixed time for a wrong
    // reaction to show before it looks.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(contains(p.err(), "\a")) << "other keys are ignored";
    p.type("V");
    EXPECT_TRUE(p.wait_for("\a")) << p.err();
    p.type("v");
    EXPECT_TRUE(p.wait_for("\a")) << p.err();
    p.signal_it(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_TRUE(contains(p.err(), "Aborted.")) << p.err();
    // The check comes after wait(), once the program has had its chance to put the terminal
    // settings back.
    EXPECT_TRUE(p.terminal_is_canonical()) << "the terminal is restored at the end";
}

TEST(Interactive, RequiresATerminal)
{
    // The lack of a terminal brings a warning and not a failure: the conversion still completes
    // with status 0.
    TempDir dir;
    write_s16(dir.file("a.raw"), constant(100, 1));
    RunResult r = run_nyk(cat(std::vector<std::string>{"--interactive"}, raw_in(dir.file("a.raw")),
                              std::vector<std::string>{"-t", "s16", dir.file("out.raw")}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "Standard input has to be a terminal for interactive mode"))
        << r.err;
}

TEST(Interactive, NoClobberAsksOnTheTerminal)
{
    struct Row {
        const char* answer;
        int status;
        bool overwritten;
    };
    // "maybe" is no answer, so the question stands until the second line says n. Leading blanks
    // are skipped, and a capital Y with more text behind it still counts as yes.
    const Row rows[] = {{"maybe\nn\n", 2, false}, {"  y\n", 0, true}, {"Yes please\n", 0, true}};
    for (const Row& row : rows) {
        TempDir dir;
        write_s16(dir.file("a.raw"), constant(100, 1));
        write_file(dir.file("out.raw"), "precious");
        Spawned::Options opts;
        opts.pty_stdin = true;
        Spawned p(cat(std::vector<std::string>{"--no-clobber"}, raw_in(dir.file("a.raw")),
                      std::vector<std::string>{"-t", "s16", dir.file("out.raw")}),
                  opts);
        // The answer is typed once the question is there, which also proves that the program asked
        // before it touched the file.
        ASSERT_TRUE(p.wait_for("overwrite `" + dir.file("out.raw") + "' (y/n)? ")) << p.err();
        p.type(row.answer);
        EXPECT_EQ(p.wait(), row.status) << row.answer << p.err();
        EXPECT_EQ(read_file(dir.file("out.raw")) != "precious", row.overwritten) << row.answer;
    }
}

/* ------------------------------------------------------------------------
 * Interrupts while a conversion runs.
 * ---------------------------------------------------------------------- */

TEST(Interrupt, OneInputAborts)
{
    /* Ctrl-C ends the run as a finished one; a signal from another process
     * that asks the program to end makes the status say so. */
    for (auto [sig, status] :
         {std::pair{SIGINT, 0}, {SIGTERM, 128 + SIGTERM}, {SIGHUP, 128 + SIGHUP}}) {
        // With a null input and a null output the run goes on until the signal comes. Seeing "In:"
        // first makes sure that processing has begun, so the signal does not hit the start-up. The
        // expected statuses are 0 for SIGINT, 143 for SIGTERM and 129 for SIGHUP.
        Spawned p({"-S", "-n", "-n"}, {});
        ASSERT_TRUE(p.wait_for("In:"));
        p.signal_it(sig);
        EXPECT_EQ(p.wait(), status) << p.err();
        EXPECT_TRUE(contains(p.err(), "\nAborted.\n")) << "final line, then the verdict\n"
                                                       << p.err();
    }
}

TEST(Interrupt, CtrlCSkipsToTheNextInputAndTwiceQuickAborts)
{
    // The last -n is the output, which leaves three inputs. One is still waiting after the first
    // skip, so a second interrupt wrongly taken as a skip would print the hint again and be
    // counted below.
    Spawned p({"-S", "-n", "-n", "-n", "-n"}, {});
    ASSERT_TRUE(p.wait_for("In:"));
    p.signal_it(SIGINT);
    ASSERT_TRUE(p.wait_for("\nSkipped (Ctrl-C twice to quit).\n")) << p.err();
    // Sent as soon as the skip is reported, so it falls close enough to the first to count as a
    // double Ctrl-C.
    p.signal_it(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_TRUE(contains(p.err(), "Aborted.\n")) << p.err();
    size_t skips = 0;
    for (size_t pos = 0; (pos = p.err().find("Skipped (Ctrl-C", pos)) != std::string::npos; ++pos)
        ++skips;
    EXPECT_EQ(skips, 1u) << p.err();
}

TEST(Interrupt, SkippingTheLastInputEndsWithSkipped)
{
    // Two inputs and one output: the first interrupt moves on to the second input, the next one
    // finds nothing to move on to.
    Spawned p({"-S", "-n", "-n", "-n"}, {});
    ASSERT_TRUE(p.wait_for("In:"));
    p.signal_it(SIGINT);
    ASSERT_TRUE(p.wait_for("Skipped (Ctrl-C twice to quit).")) << p.err();
    ASSERT_TRUE(p.wait_for("In:"));
    // The pause separates the two interrupts enough for the second to be a skip of its own. Sent
    // at once, it would abort the program as in the test before.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    p.signal_it(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_TRUE(contains(p.err(), "\nSkipped.\n")) << p.err();
    EXPECT_FALSE(contains(p.err(), "Aborted.")) << p.err();
}

/* An output nobody reads blocks the program for good: the first Ctrl-C only
 * asks for an abort, the next one ends it, and the terminal that
 * interactive mode changed is given back either way. */
TEST(Interrupt, AStuckProgramEndsOnTheNextInterruptAndRestoresTheTerminal)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The read end has to exist before the program starts, because opening a FIFO for writing
    // blocks while nobody has it open for reading. O_NONBLOCK lets this open return although there
    // is no writer yet.
    int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK); /* opened, never read */
    ASSERT_GE(reader, 0);
    Spawned::Options opts;
    opts.pty_stdin = true;
    Spawned p({"-S", "--interactive", "-n", "-t", "s32", fifo}, opts);
    ASSERT_TRUE(p.wait_for("In:")) << p.err();
    /* Wait until the pipe is full and stays full, so the program is blocked
     * in its write when the signals come (a loaded machine is slow). */
    int held = -1, steady_ms = 0;
    // Polls every 20 ms and asks for 300 ms without change, 15 equal readings in a row, giving up
    // after about 20 s.
    for (int ms = 0; ms < 20000 && steady_ms < 300; ms += 20) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        int now = 0;
        ASSERT_EQ(ioctl(reader, FIONREAD, &now), 0);
        // FIONREAD reports the bytes waiting in the pipe. An empty pipe is steady too, before the
        // program has written anything, so a reading of zero does not count, and any change starts
        // the count again.
        steady_ms = (now > 0 && now == held) ? steady_ms + 20 : 0;
        held = now;
    }
    ASSERT_GE(steady_ms, 300) << "the pipe never filled";
    EXPECT_FALSE(p.terminal_is_canonical());
    p.signal_it(SIGINT);
    // A result of -1 means that the program had not ended within the 500 ms, so the first
    // interrupt alone did not stop it.
    EXPECT_EQ(p.wait(500), -1) << "still blocked in its write\n" << p.err();
    p.signal_it(SIGINT);
    // Being forced to end shows in the status: 128 + 2 is 130, unlike the 0 of an orderly abort.
    EXPECT_EQ(p.wait(), 128 + SIGINT) << p.err();
    EXPECT_TRUE(p.terminal_is_canonical());
    // The read end stays open to this point because closing it earlier would make the blocked
    // write fail and free the program without a second interrupt.
    close(reader);
}

TEST(Interrupt, WithoutProgressEveryInterruptAborts)
{
    // With -q there is no status line to wait for, so the test uses the "start-up time" message
    // that -V4 brings as the sign that the program is running.
    Spawned p({"-q", "-V4", "-n", "-n", "-t", "s32", "/dev/null"}, {});
    ASSERT_TRUE(p.wait_for("start-up time")) << p.err();
    // A second input is still waiting, yet a single interrupt ends the run: skipping belongs to
    // the mode that shows progress.
    p.signal_it(SIGINT);
    EXPECT_EQ(p.wait(), 0) << p.err();
    EXPECT_FALSE(contains(p.err(), "Skipped")) << p.err();
    EXPECT_FALSE(contains(p.err(), "Aborted.")) << "no verdict without progress";
}

} // namespace
