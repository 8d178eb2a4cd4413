/* The native intermediate format: header sizes with and without comments,
 * both byte orders, lengths unknown on pipes and recovered from the file
 * size, and damaged headers refused. */
#include "nyk/nyk.h"
#include "nyk_messages.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using nyk_test::put_le32;
using nyk_test::read_file;
using nyk_test::TempDir;
using nyk_test::write_file;

using nyk_test::Messages;

// Appends the value through the shared byte writer and returns the four bytes as a string, so
// fields can be joined with +.
std::string le32(uint32_t v)
{
    std::string s;
    put_le32(s, v);
    return s;
}
// The low word goes first, so all eight bytes are little-endian: 1 gives 01 followed by seven zero
// bytes.
std::string le64(uint64_t v) { return le32((uint32_t)v) + le32((uint32_t)(v >> 32)); }
std::string le_double(double d)
{
    // Copies the bit pattern, not the value; a cast to uint64_t would turn 0.5 into 0.
    uint64_t u;
    std::memcpy(&u, &d, 8);
    return le64(u);
}

/* A little-endian native header as this machine writes it. */
std::string header(uint32_t h, uint64_t samples, double rate, uint32_t channels,
                   const std::string& comment, size_t padding)
{
    // After the four magic bytes come 4 + 8 + 8 + 4 + 4 = 28 bytes of fixed fields, then the
    // comment and its zero padding. The size h counts everything after the magic, itself included.
    // It is taken as given and not computed, so a test can state a size that contradicts the rest.
    return ".NyK" + le32(h) + le64(samples) + le_double(rate) + le32(channels) +
           le32((uint32_t)comment.size()) + comment + std::string(padding, '\0');
}

using nyk_test::read_mem;
using nyk_test::read_path;
using nyk_test::read_result;
using nyk_test::read_stream;

// Returns the bytes of the finished file, or an empty string when the open or the close fails. The
// count from nyk_write is not looked at here; a short write shows up when the caller compares the
// bytes or the samples read back.
std::string write_nyk(const std::string& path, const std::vector<nyk_sample_t>& in,
                      const nyk_oob_t* oob, bool opposite, uint64_t announced)
{
    auto sig = nyk_test::signal_of(48000, 2, 32, announced);
    nyk_encodinginfo_t enc =
        nyk_test::orders_of(nyk_option_default, nyk_option_default, nyk_option_default,
                            opposite ? nyk_true : nyk_false);
    nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, &enc, "nyk", oob, nullptr);
    if (!ft)
        return "";
    nyk_write(ft, in.data(), in.size());
    // The file is read back only after a successful close, so the result is the complete output.
    if (nyk_close(ft) != NYK_SUCCESS)
        return "";
    return read_file(path);
}

// One row gives a comment, the header size expected for it and the number of zero bytes expected
// after it.
struct size_case {
    const char* name;
    const char* comment;
    uint32_t h;
    size_t padding;
};

class NykHeader : public testing::TestWithParam<size_case>
{
};

TEST_P(NykHeader, SizeIsTheFieldsAndTheCommentRoundedToEight)
{
    const size_case& c = GetParam();
    TempDir dir;
    nyk_oob_t oob{};
    // An empty comment in the table stands for no comment at all, which is not the same as
    // appending an empty one.
    if (*c.comment)
        nyk_append_comment(&oob.comments, c.comment);
    auto in = nyk_test::gen_samples(10, 2, 7);
    std::string f = write_nyk(dir.file("h.nyk"), in, &oob, false, in.size());
    nyk_delete_comments(&oob.comments);
    ASSERT_FALSE(f.empty());
    // Compares the whole header byte for byte, 4 + 28 = 32 bytes without a comment. The next check
    // then leaves room for exactly four bytes per sample and nothing after them.
    EXPECT_EQ(f.substr(0, 4 + c.h), header(c.h, in.size(), 48000, 2, c.comment, c.padding));
    EXPECT_EQ(f.size(), 4 + c.h + 4 * in.size());
    auto r = read_path(dir.file("h.nyk"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.samples, in);
    EXPECT_EQ(r.bits, 32u);
    if (*c.comment) {
        EXPECT_EQ(r.comments, std::vector<std::string>{c.comment});
    }
}

// The size is 28 plus the comment rounded up to a multiple of eight. Five characters take 8 bytes,
// giving 36 with 3 zeros; nine take 16, giving 44 with 7 zeros. With the magic added, the samples
// start at byte 32, 40 or 48, always a multiple of eight.
const size_case size_cases[] = {
    {"NoComments", "", 28, 0},
    {"FiveCharacters", "a=bcd", 36, 3},
    {"EightCharacters", "abc=efgh", 36, 0},
    {"NineCharacters", "abc=efghi", 44, 7},
};

// The row name becomes part of the test name, so it must be unique and hold only letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Nyk, NykHeader, testing::ValuesIn(size_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(NykByteOrder, OppositeEndianIsWrittenKyNAndReadWithAReport)
{
    TempDir dir;
    auto in = nyk_test::gen_samples(20, 2, 3);
    std::string native = write_nyk(dir.file("n.nyk"), in, nullptr, false, in.size());
    std::string other = write_nyk(dir.file("o.nyk"), in, nullptr, true, in.size());
    EXPECT_EQ(native.substr(0, 4), ".NyK");
    // The size field checked next is 28, or 0x1c, with its most significant byte first. That
    // string needs an explicit length because it begins with zero bytes.
    EXPECT_EQ(other.substr(0, 4), "KyN.");
    /* The same bytes, every 32-bit field swapped. */
    EXPECT_EQ(other.substr(4, 4), std::string("\0\0\0\x1c", 4));
    {
        // Each read has its own Messages, and this one goes out of scope before the next is made,
        // so the absence checked here and the report checked below belong to one file each.
        Messages msgs;
        auto r = read_path(dir.file("n.nyk"));
        EXPECT_FALSE(msgs.saw("file is opposite endian"));
        EXPECT_EQ(r.samples, in);
    }
    Messages msgs;
    auto r = read_path(dir.file("o.nyk"));
    ASSERT_TRUE(r.opened);
    EXPECT_TRUE(msgs.saw("file is opposite endian")) << msgs.all();
    EXPECT_EQ(r.rate, 48000);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.samples, in);
}

TEST(NykLength, ZeroCountComesFromTheFileSize)
{
    TempDir dir;
    // A count of 0 means unknown. The 40 data bytes at four bytes per sample must therefore come
    // back as a length of 10.
    write_file(dir.file("z.nyk"), header(28, 0, 8000, 1, "", 0) + std::string(40, '\x11'));
    auto r = read_path(dir.file("z.nyk"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.length, 10u);
    EXPECT_EQ(r.samples.size(), 10u);
}

TEST(NykLength, PipeOutputNeedsNoSeekAndNoWarning)
{
    Messages msgs(2);
    TempDir dir;
    const std::string path = dir.file("p.fifo");
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    // The reader is started first because opening a FIFO for writing blocks until something has
    // opened it for reading.
    FILE* reader = popen(("cat " + path + " > " + dir.file("p.nyk")).c_str(), "w");
    ASSERT_NE(reader, nullptr);
    nyk_oob_t oob{};
    nyk_append_comment(&oob.comments, "k=v");
    auto in = nyk_test::gen_samples(30, 2, 5);
    // A length of 0 announces that the number of samples is not known in advance.
    auto sig = nyk_test::signal_of(48000, 2, 32, 0);
    nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, nullptr, "nyk", &oob, nullptr);
    // The list is freed before any sample is written, so the comment found in the file must have
    // been taken during the open.
    nyk_delete_comments(&oob.comments);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(nyk_write(ft, in.data(), in.size()), in.size());
    EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);
    // Closing the output gives cat its end of file, and pclose waits for cat to exit. Reading
    // p.nyk any earlier could find it incomplete.
    pclose(reader);
    EXPECT_FALSE(msgs.saw("can't seek")) << msgs.all();
    std::string f = read_file(dir.file("p.nyk"));
    // Bytes 8 to 15 hold the sample count, after the magic and the size. It stays zero because a
    // pipe cannot be rewound to fill it in.
    EXPECT_EQ(f.substr(8, 8), std::string(8, '\0'));
    auto r = read_path(dir.file("p.nyk"));
    EXPECT_EQ(r.length, in.size());
    EXPECT_EQ(r.samples, in);
    EXPECT_EQ(r.comments, std::vector<std::string>{"k=v"});
    /* From a pipe the length stays unknown and the data run to the end. */
    auto p = read_stream(
        nyk_open_read(("|cat " + dir.file("p.nyk")).c_str(), nullptr, nullptr, nullptr));
    EXPECT_EQ(p.samples, in);
}

TEST(NykRead, UndetectedPipeInputIsTakenAsNyk)
{
    Messages msgs;
    TempDir dir;
    /* 4 bytes only: too few for any content rule. */
    write_file(dir.file("x"), "abcd");
    auto r =
        read_stream(nyk_open_read(("|cat " + dir.file("x")).c_str(), nullptr, nullptr, nullptr));
    EXPECT_FALSE(r.opened);
    EXPECT_TRUE(msgs.saw("has file-type `nyk'")) << msgs.all();
    EXPECT_TRUE(msgs.saw("can't find nyk file format identifier")) << msgs.all();
}

// An empty message means that no particular text is required. The samples field is compared only
// for rows that open.
struct bad_case {
    const char* name;
    std::string file;
    const char* message;
    bool opens;
    size_t samples;
};

std::vector<bad_case> bad_cases()
{
    // Eight bytes make two samples, which is the count expected from both rows that open. Sizes
    // such as 0xFFFFFFF4 do leave 4 modulo 8 and do cover the stated comment, so those rows fail
    // for lack of bytes and not on the size rule. In the last row 28 + 2 + 14 = 44, eight more
    // than needed.
    const std::string data(8, '\x22');
    return {
        {"WrongMagic", "NyK." + std::string(40, '\0'), "can't find nyk file format identifier",
         false, 0},
        {"HeaderCutShort", ".NyK" + le32(28) + le64(0), "", false, 0},
        {"SizeNotFourModEight", header(32, 0, 8000, 1, "", 4) + data,
         "invalid nyk file format header", false, 0},
        {"SizeBelowTheComment", header(28, 0, 8000, 1, "abcdefgh", 0) + data,
         "invalid nyk file format header", false, 0},
        {"TooManyChannels", header(28, 0, 8000, 70000, "", 0) + data,
         "invalid nyk file format header", false, 0},
        {"RateNotANumber", header(28, 0, __builtin_nan(""), 1, "", 0) + data,
         "invalid nyk file format header", false, 0},
        {"NegativeRate", header(28, 0, -8000, 1, "", 0) + data, "invalid nyk file format header",
         false, 0},
        {"CommentBeyondTheFile",
         ".NyK" + le32(0xFFFFFFF4u) + le64(0) + le_double(8000) + le32(1) + le32(0xFFFFFF00u) +
             "abc",
         "", false, 0},
        {"PaddingBeyondTheFile", header(0x7FFFFFF4u, 0, 8000, 1, "", 0) + data, "", false, 0},
        {"CountBeyondTheData", header(28, 100, 8000, 1, "", 0) + data, "file length indicates",
         true, 2},
        {"LongerPaddingIsSkipped", header(44, 0, 8000, 1, "ab", 14) + data, "", true, 2},
    };
}

class DamagedNyk : public testing::TestWithParam<bad_case>
{
};

TEST_P(DamagedNyk, IsReadAsFarAsSoundOrRefusedWithAMessage)
{
    const bad_case& c = GetParam();
    TempDir dir;
    write_file(dir.file("bad.nyk"), c.file);
    // Every row is read twice, first by path and then through a pipe, where the file size is
    // unknown. The type is named in both cases so that a wrong magic reaches the nyk reader
    // instead of type detection.
    for (int from_file = 1; from_file >= 0; --from_file) {
        Messages msgs(2);
        auto r = from_file ? read_path(dir.file("bad.nyk"), "nyk")
                           : read_stream(nyk_open_read(("|cat " + dir.file("bad.nyk")).c_str(),
                                                       nullptr, nullptr, "nyk"));
        EXPECT_EQ(r.opened, c.opens) << msgs.all();
        if (c.opens) {
            EXPECT_EQ(r.samples.size(), c.samples);
        }
        // A count of 100 over two samples can be noticed at opening only when there is a file size
        // to compare it with, so the pipe pass does not ask for that message.
        if (*c.message && (from_file || std::string(c.name) != "CountBeyondTheData")) {
            EXPECT_TRUE(msgs.saw(c.message)) << "messages:\n" << msgs.all();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Nyk, DamagedNyk, testing::ValuesIn(bad_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
