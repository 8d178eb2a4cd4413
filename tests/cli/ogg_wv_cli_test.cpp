/* Ogg Vorbis and WavPack outputs from the command line: -R makes the Ogg
 * serial number the same on every run, a compression number outside the
 * encoder's range stops the run, comments given on the command line reach
 * both kinds of file (WavPack's as a tag the WavPack tools share), and
 * WavPack's -C picks the encoder's modes. */
#include "nyk_test.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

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
    /* The audio: the tag now carries the comment the copy added. */
    ASSERT_EQ(run_nyk({dir.file("x.wv"), "-t", "s16", dir.file("back.raw")}).status, 0);
    ASSERT_EQ(run_nyk({in, "-t", "s16", dir.file("in.raw")}).status, 0);
    EXPECT_TRUE(read_file(dir.file("back.raw")) == read_file(dir.file("in.raw")));
}

/* Comments are an APEv2 tag: wvtag lists what nyk wrote, and nyk reads
 * what wvtag wrote. */
TEST(WavPackCli, CommentsAreATagThatWvtagListsAndWrites)
{
    if (!nyk_test::have_program("wvtag"))
        GTEST_SKIP() << "wvtag is not installed";
    TempDir dir;
    std::string in = tone_wav(dir), wv = dir.file("t.wv");
    ASSERT_EQ(run_nyk({in, "--comment", "Title=Abc", "--add-comment", "Artist=Me", "--add-comment",
                       "free words", "--add-comment", "Artist=You", wv})
                  .status,
              0);
    auto l = nyk_test::run({"wvtag", "-q", "-l", wv});
    ASSERT_EQ(l.status, 0) << l.err;
    for (const char* line :
         {"Title:             Abc", "Artist:            Me\\You", "Comment:           free words"})
        EXPECT_NE(l.out.find(line), std::string::npos) << line << "\n" << l.out;

    auto w = nyk_test::run({"wvtag", "-q", "-w", "Album=From wvtag", wv});
    ASSERT_EQ(w.status, 0) << w.err;
    auto info = run_nyk({"--i", "-a", wv});
    EXPECT_NE(info.out.find("Title=Abc\nArtist=Me\nArtist=You\nComment=free words\nAlbum=From "
                            "wvtag\n"),
              std::string::npos)
        << info.out;
    /* The audio is untouched by the tag. */
    ASSERT_EQ(run_nyk({wv, "-t", "s16", dir.file("back.raw")}).status, 0);
    ASSERT_EQ(run_nyk({in, "-t", "s16", dir.file("in.raw")}).status, 0);
    EXPECT_TRUE(read_file(dir.file("back.raw")) == read_file(dir.file("in.raw")));
}

/* -C picks the encoder's modes; each is lossless, no -C is the default
 * mode, and a level it does not have stops the run. */
TEST(WavPackCli, CompressionLevelsAreTheEncodersModes)
{
    TempDir dir;
    std::string in = tone_wav(dir);
    ASSERT_EQ(run_nyk({in, "-t", "s16", dir.file("in.raw")}).status, 0);
    std::vector<std::string> files;
    for (const char* level : {"0", "1", "2", "3", "4"}) {
        SCOPED_TRACE(level);
        std::string wv = dir.file(std::string("c") + level + ".wv");
        ASSERT_EQ(run_nyk({in, "-C", level, wv}).status, 0);
        ASSERT_EQ(run_nyk({wv, "-t", "s16", dir.file("back.raw")}).status, 0);
        EXPECT_TRUE(read_file(dir.file("back.raw")) == read_file(dir.file("in.raw")));
        files.push_back(read_file(wv));
    }
    for (size_t i = 0; i < files.size(); ++i)
        for (size_t j = i + 1; j < files.size(); ++j)
            EXPECT_NE(files[i], files[j]) << "levels " << i << " and " << j << " are the same";
    ASSERT_EQ(run_nyk({in, dir.file("d.wv")}).status, 0);
    EXPECT_TRUE(read_file(dir.file("d.wv")) == files[3]);
    for (const char* bad : {"5", "2.5", "-1"}) {
        auto r = run_nyk({in, "-C", bad, dir.file("bad.wv")});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("WavPack compression level must be a whole number from 0 to 4"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(nyk_test::file_exists(dir.file("bad.wv")));
    }
    auto help = run_nyk({"--help-format", "wv"});
    EXPECT_NE(help.out.find("Compression (-C): 0 fast, 1 normal, 2 high, 3 very high (the "
                            "default), 4 very high with extra processing"),
              std::string::npos)
        << help.out;
}

} // namespace
