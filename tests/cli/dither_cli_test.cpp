/* The automatic dither through the built program: a 24-bit file written
 * with 16 bits gets it and carries TPDF's error, -R repeats a run exactly
 * while runs without it differ, mixing gets it, and an effect after a
 * user's dither is warned about. */
#include "nyk_test.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

// Unsets NYK_OPTS for the child, so a value in the tester's own environment cannot alter the
// chains and messages compared below.
RunResult nyk(const std::vector<std::string>& args)
{
    RunOptions opts;
    opts.unset.push_back("NYK_OPTS");
    return run_nyk(args, opts);
}

std::string pack_s32(const std::vector<int32_t>& v)
{
    return std::string(reinterpret_cast<const char*>(v.data()), v.size() * 4);
}

// An odd last byte is dropped by the division, and memcpy copies the bytes without needing data to
// be aligned for int16_t.
std::vector<int16_t> s16_samples(const std::string& data)
{
    std::vector<int16_t> v(data.size() / 2);
    memcpy(v.data(), data.data(), v.size() * 2);
    return v;
}

bool has(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Takes the word after each tag up to the next space, so "effects chain: input   8000Hz" yields
// "input". Moving pos past the tag first keeps the search from finding the same line twice.
std::vector<std::string> chain_names(const std::string& err)
{
    std::vector<std::string> names;
    const std::string tag = "effects chain: ";
    for (size_t pos = 0; (pos = err.find(tag, pos)) != std::string::npos;) {
        pos += tag.size();
        names.push_back(err.substr(pos, err.find(' ', pos) - pos));
    }
    return names;
}

TEST(DitherCli, TwentyFourBitsWrittenWithSixteenAreDithered)
{
    TempDir dir;
    const std::vector<int32_t> in = gen_samples_bits(200000, 2, 24);
    write_file(dir.file("in.raw"), pack_s32(in));
    ASSERT_EQ(nyk({"-t", "s32", "-r", "44100", "-c", "2", dir.file("in.raw"), "-b", "24",
                   dir.file("in24.wav")})
                  .status,
              0);
    RunResult r = nyk({"-V3", dir.file("in24.wav"), "-b", "16", dir.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chain_names(r.err), (std::vector<std::string>{"input", "dither", "output"})) << r.err;

    r = nyk({dir.file("in24.wav"), "-t", "s16", dir.file("out.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int16_t> out = s16_samples(read_file(dir.file("out.raw")));
    ASSERT_EQ(out.size(), in.size());
    // Errors are counted in 16-bit steps, since dividing a 32-bit sample by 65536 puts it on that
    // scale. Triangular noise two steps wide has variance 1/6 and rounding adds 1/12, giving 1/4
    // or -6.02 dB; rounding alone would be -10.8 dB, far outside the 0.1 dB allowed.
    double sum = 0;
    for (size_t i = 0; i < in.size(); ++i) {
        const double e = out[i] - in[i] / 65536.0;
        sum += e * e;
    }
    /* TPDF of two steps peak to peak plus the rounding: 1/4 step^2. */
    EXPECT_NEAR(10 * std::log10(sum / (double)in.size()), 10 * std::log10(0.25), 0.1);
}

TEST(DitherCli, RepeatableOnlyWithR)
{
    TempDir dir;
    write_file(dir.file("in.raw"), pack_s32(gen_samples(20000, 2)));
    // Uses EXPECT because an ASSERT inside a lambda that returns a string would not compile.
    auto run = [&](bool repeatable, const std::string& out) {
        std::vector<std::string> args = {
            "-t", "s32", "-r", "48000", "-c", "2", dir.file("in.raw"), "-t", "s16", dir.file(out)};
        if (repeatable)
            args.insert(args.begin(), "-R");
        RunResult r = nyk(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return read_file(dir.file(out));
    };
    const std::string a = run(true, "a.raw"), b = run(true, "b.raw");
    // 20000 frames of 2 channels at 2 bytes each. Checking the size first keeps two empty files
    // from passing as a repeat.
    ASSERT_EQ(a.size(), 80000u);
    EXPECT_EQ(a, b);
    EXPECT_NE(run(false, "c.raw"), run(false, "d.raw"));
}

TEST(DitherCli, MixingIsDitheredAndEffectsAfterADitherAreWarnedAbout)
{
    TempDir dir;
    write_file(dir.file("a.raw"), pack_s16le(gen_samples(8000, 1, 1)));
    write_file(dir.file("b.raw"), pack_s16le(gen_samples(8000, 1, 2)));
    const std::vector<std::string> inputs = {
        "-t", "s16", "-r", "8000", "-c", "1", dir.file("a.raw"),
        "-t", "s16", "-r", "8000", "-c", "1", dir.file("b.raw")};
    // Both inputs are 16-bit, so it is the scaling and adding in the mix that creates finer values
    // for the output to dither.
    std::vector<std::string> args = {"-V3", "-m"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {"-t", "s16", dir.file("mix.raw")});
    RunResult r = nyk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chain_names(r.err), (std::vector<std::string>{"input", "dither", "output"})) << r.err;

    // Here a.raw is read as 32-bit, which turns its 8000 samples into 4000 arbitrary ones; only
    // the chain and the warning matter. The chain must also show no second dither after vol.
    r = nyk({"-V3", "-t", "s32", "-r", "8000", "-c", "1", dir.file("a.raw"), "-t", "s16",
             dir.file("x.raw"), "dither", "-S", "vol", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "vol: effects that modify audio should not follow dither")) << r.err;
    EXPECT_EQ(chain_names(r.err), (std::vector<std::string>{"input", "dither", "vol", "output"}))
        << r.err;
}

} // namespace
