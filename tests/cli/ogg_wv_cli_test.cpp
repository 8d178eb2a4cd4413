/* Ogg Vorbis and WavPack outputs from the command line: -R makes the Ogg
 * serial number the same on every run, a compression number outside the
 * encoder's range stops the run, and comments given on the command line
 * reach both kinds of file. */
#include "nyk_test.h"

#include <gtest/gtest.h>
#include <string>

namespace
{

using nyk_test::read_file;
using nyk_test::run_nyk;
using nyk_test::TempDir;

// One second of 16-bit stereo at 8000 Hz, 32000 bytes of data behind the header. Each call in a
// fresh folder gives the same samples.
std::string tone_wav(const TempDir& dir)
{
    auto v = nyk_test::gen_samples_bits(8000, 2, 16);
    std::string data = nyk_test::pack_s16le(v);
    std::string path = dir.file("in.wav");
    nyk_test::write_file(path, nyk_test::wav16_header(8000, 2, (uint32_t)data.size()) + data);
    return path;
}

// An Ogg page starts with a 4-byte mark, a version byte, a flag byte and an 8-byte position, which
// puts the 4-byte serial number at offset 14. Data too short to hold it gives an empty string.
std::string serial_of(const std::string& ogg) { return ogg.size() > 18 ? ogg.substr(14, 4) : ""; }

TEST(OggCli, RepeatableRunsShareTheSerialNumber)
{
    TempDir dir;
    std::string in = tone_wav(dir);
    ASSERT_EQ(run_nyk({"-R", in, dir.file("a.ogg")}).status, 0);
    ASSERT_EQ(run_nyk({"-R", in, dir.file("b.ogg")}).status, 0);
    std::string a = serial_of(read_file(dir.file("a.ogg")));
    // Without this check two truncated files would both give an empty serial number and compare
    // equal.
    ASSERT_EQ(a.size(), 4u);
    EXPECT_EQ(a, serial_of(read_file(dir.file("b.ogg"))));
}

TEST(OggCli, CompressionOutsideTheRangeStopsTheRun)
{
    TempDir dir;
    std::string in = tone_wav(dir);
    auto r = run_nyk({in, "-C", "11", dir.file("q.ogg")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Vorbis compression quality nust be between -1 and 10"), std::string::npos)
        << r.err;
    // The refusal has to come before the output is created, so no empty file is left behind.
    EXPECT_FALSE(nyk_test::file_exists(dir.file("q.ogg")));
    // The lower bound itself is accepted, and -1 is read as the value of -C and not as another
    // option.
    EXPECT_EQ(run_nyk({in, "-C", "-1", dir.file("q.ogg")}).status, 0);
}

TEST(OggCli, CommentsReachTheFileAndComeBack)
{
    TempDir dir;
    std::string in = tone_wav(dir);
    std::string ogg = dir.file("c.ogg");
    // The text abc has no name before an equals sign, so it must come back under the name Comment.
    ASSERT_EQ(run_nyk({in, "--comment", "Artist=X", "--add-comment", "abc", ogg}).status, 0);
    auto info = run_nyk({"--i", "-a", ogg});
    EXPECT_NE(info.out.find("Artist=X"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Comment=abc"), std::string::npos) << info.out;
}

TEST(WavPackCli, CopyIsLosslessAtTheInputsWidth)
{
    TempDir dir;
    std::string in = tone_wav(dir);
    ASSERT_EQ(run_nyk({in, dir.file("x.wv")}).status, 0);
    auto info = run_nyk({"--i", dir.file("x.wv")});
    EXPECT_NE(info.out.find("16-bit WavPack"), std::string::npos) << info.out;
    ASSERT_EQ(run_nyk({dir.file("x.wv"), dir.file("back.wav")}).status, 0);
    // The comparison takes in the header as well, so width, rate and channels must survive the
    // trip along with the samples.
    EXPECT_EQ(read_file(dir.file("back.wav")), read_file(in));
}

} // namespace
