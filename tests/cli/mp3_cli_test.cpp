/* MP3 and MP2 through the program: the type from the file name, -C,
 * standard output, and a refused compression that leaves no file. */
#include "nyk_test.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nyk_test::run_nyk;
using nyk_test::TempDir;

// Each test writes its own stereo WAV into a temporary folder, runs the built program as a child
// process and judges it by exit status, message text and what it wrote. The codec changes the
// sample values, so decoded audio is checked by length alone: a 16-bit stereo frame takes 4 bytes,
// and a WAV file adds a header of 44. The test that needs an outside decoder skips itself where
// that is not installed.
constexpr const char* mpg123 = "/usr/bin/mpg123";

// The length is in frames, and the header needs it in bytes: 44100 frames are 88200 samples, so
// 176400 bytes. Dividing by 4 lowers the level by about 12 dB, which gives the lossy codec room to
// overshoot.
std::string make_input(const TempDir& dir, size_t frames)
{
    std::vector<int32_t> s = nyk_test::gen_samples_bits(frames, 2, 16);
    for (int32_t& v : s)
        v /= 4;
    const std::string path = dir.file("in.wav");
    nyk_test::write_file(path, nyk_test::wav16_header(44100, 2, (uint32_t)(s.size() * 2)) +
                                   nyk_test::pack_s16le(s));
    return path;
}

// Returns the text from the first occurrence of the key to the end of its line. A missing key
// gives an empty string, so a search in the result fails the expectation and nothing throws.
// Without a final newline, substr stops at the end of the text.
std::string info_line(const std::string& info, const std::string& key)
{
    size_t at = info.find(key);
    if (at == std::string::npos)
        return "";
    size_t end = info.find('\n', at);
    return info.substr(at, end - at);
}

TEST(Mp3Cli, EncodesByExtensionAndDecodesBack)
{
    TempDir dir;
    const std::string in = make_input(dir, 44100);
    for (const char* name : {"out.mp3", "out.mp2"}) {
        SCOPED_TRACE(name);
        const std::string out = dir.file(name);
        nyk_test::RunResult r = run_nyk({in, "-C", "160", out});
        ASSERT_EQ(r.status, 0) << r.err;
        nyk_test::RunResult i = run_nyk({"--i", out});
        ASSERT_EQ(i.status, 0) << i.err;
        // Searching one line keeps a digit elsewhere in the report from passing the test.
        EXPECT_NE(info_line(i.out, "Sample Rate").find("44100"), std::string::npos) << i.out;
        EXPECT_NE(info_line(i.out, "Channels").find("2"), std::string::npos) << i.out;
        EXPECT_NE(info_line(i.out, "Sample Encoding").find("MPEG audio"), std::string::npos);
        const std::string back = dir.file("back.wav");
        r = run_nyk({out, back});
        ASSERT_EQ(r.status, 0) << r.err;
        const size_t bytes = nyk_test::read_file(back).size();
        if (std::string(name) == "out.mp3") {
            /* The encoder's tag gives its delay and padding: the second
             * exactly, as announced. */
            EXPECT_EQ(bytes, 44u + 4 * 44100);
            EXPECT_EQ(run_nyk({"--i", "-s", out}).out, "44100\n");
            EXPECT_EQ(run_nyk({"--i", "-d", out}).out, "00:00:01.00\n");
            continue;
        }
        /* One second plus the codec delay and padding. */
        EXPECT_GT(bytes, 44u + 4 * 44100);
        // An MPEG audio frame here holds 1152 samples per channel. Three of them and 1024 spare
        // bytes put the limit at 191292, against 176444 for exactly one second.
        EXPECT_LT(bytes, 44u + 4 * (44100 + 3 * 1152) + 1024);
    }
}

TEST(Mp3Cli, StandardOutputIsAStreamMpg123Plays)
{
    if (access(mpg123, X_OK) != 0)
        GTEST_SKIP() << mpg123 << " is not installed";
    TempDir dir;
    const std::string in = make_input(dir, 22050);
    nyk_test::RunResult r = run_nyk({in, "-t", "mp3", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string mp3 = dir.file("piped.mp3");
    nyk_test::write_file(mp3, r.out);
    // With -s the decoder writes bare samples to standard output, so the limits below have no 44
    // bytes for a header: more than 88200 and less than 102024.
    nyk_test::RunResult m = nyk_test::run({mpg123, "-q", "-s", mp3});
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_GT(m.out.size(), 4u * 22050);
    EXPECT_LT(m.out.size(), 4u * (22050 + 3 * 1152));
}

TEST(Mp3Cli, VariableRateMp2IsRefusedAndLeavesNoFile)
{
    TempDir dir;
    const std::string in = make_input(dir, 4410);
    const std::string out = dir.file("out.mp2");
    // A negative value asks for a variable bitrate, where the 160 used above is a constant one.
    nyk_test::RunResult r = run_nyk({in, "-C", "-2", out});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Variable bitrate encoding not supported for MP2 audio"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(nyk_test::file_exists(out));
}

} // namespace

/* Standard output that is a regular file is patched as a named file is:
 * the same bytes, and no complaint about the tags. */
TEST(Mp3Cli, StandardOutputThatIsAFileGetsItsTagsPatched)
{
    TempDir dir;
    const std::string in = make_input(dir, 22050);
    const std::string named = dir.file("named.mp3"), redirected = dir.file("redirected.mp3");
    ASSERT_EQ(run_nyk({in, named}).status, 0);
    // The shell opens the file and hands it over as standard output, so the program can seek in
    // it, unlike a pipe. The single quotes keep paths with spaces whole.
    nyk_test::RunResult r = nyk_test::run(
        {"sh", "-c",
         "'" + nyk_test::nyk_path() + "' '" + in + "' -t mp3 - > '" + redirected + "'"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("cannot update"), std::string::npos) << r.err;
    EXPECT_EQ(nyk_test::read_file(redirected), nyk_test::read_file(named));
}
