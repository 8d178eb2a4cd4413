/* The WSD reader: the fixed header's checks, the file size taken low word
 * first, the data read and seeked in the DSDIFF frame layout. */
#include "nyk_dsd.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using namespace dsd_test;
using nyk_test::put_be32;
using nyk_test::TempDir;
using nyk_test::write_file;

// The defaults describe a header that the reader accepts, so a test names just the field it wants
// to break.
struct header {
    uint8_t version = 0x11;
    uint64_t file_size = 0; /* 0: the real size */
    uint32_t text_offset = 128, data_offset = 2048;
    uint32_t rate = 2822400;
    uint8_t channels = 2;
    uint32_t emphasis = 0;
    size_t nonzero_reserved = 0; /* offset of a reserved byte set to 1, or 0 */
};

// The fields are appended in file order, so a field's offset is the sum of the sizes before it:
// the version is at 8, the reserved bytes at 9 to 11, the rate at 36, the channel count at 44 and
// the emphasis at 64.
std::string wsd_file(const header& h, const std::string& data)
{
    std::string s = "1bit";
    put_be32(s, 0);
    s += (char)h.version;
    s += std::string(3, '\0');
    // Four data bytes give 2048 + 4 = 2052. Since 0 stands for the real size, a header that holds
    // a size of zero can't be built here.
    uint64_t size = h.file_size ? h.file_size : 2048 + data.size();
    put_be32(s, (uint32_t)size); /* low half first */
    put_be32(s, (uint32_t)(size >> 32));
    put_be32(s, h.text_offset);
    put_be32(s, h.data_offset);
    put_be32(s, 0);
    put_be32(s, 1234); /* playback time: not used */
    put_be32(s, h.rate);
    put_be32(s, 0);
    s += (char)h.channels;
    s += std::string(3, '\0');
    put_be32(s, 0x12345678); /* channel assignment: not used */
    put_be32(s, 0);
    put_be32(s, 0);
    put_be32(s, 0);
    put_be32(s, h.emphasis);
    put_be32(s, 0);
    s += "text area follows";
    // The data starts at 2048 whatever data_offset says, so a row with another offset changes the
    // field and not the layout.
    s.resize(2048, '\0');
    if (h.nonzero_reserved)
        s[h.nonzero_reserved] = 1;
    return s + data;
}

class Wsd : public ::testing::Test
{
  protected:
    void SetUp() override { nyk_init(); }
    TempDir dir;
};

TEST_F(Wsd, ReadsFramesMostSignificantBitFirst)
{
    std::string path = dir.file("x.wsd");
    // The explicit length keeps the final zero byte, which a plain literal would lose as its
    // terminator.
    write_file(path, wsd_file({}, std::string("\x80\x01\xff\x00", 4)));
    Read r = read_dsd(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.signal.rate, 2822400);
    EXPECT_EQ(r.signal.channels, 2u);
    EXPECT_EQ(r.signal.precision, 1u);
    // The length counts the samples of both channels: 4 bytes of 8 bits are 32 samples, or 16
    // frames.
    EXPECT_EQ(r.signal.length, 32u);
    EXPECT_EQ(r.encoding.encoding, NYK_ENCODING_DSD);
    // The channels alternate byte by byte. 0x80 on the left and 0x01 on the right give {one,
    // zero}, six silent pairs and {zero, one}; 0xff and 0x00 then give eight times {one, zero}.
    std::vector<nyk_sample_t> want = {one, zero};
    for (int i = 0; i < 6; ++i)
        want.insert(want.end(), {zero, zero});
    want.insert(want.end(), {zero, one});
    for (int i = 0; i < 8; ++i)
        want.insert(want.end(), {one, zero});
    EXPECT_EQ(r.samples, want);

    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Offsets count samples, so 26 is frame 13, which is bit 5 of the second byte pair: the seek
    // has to land inside a byte. Of the 32 samples 6 are left, fewer than the 64 asked for.
    ASSERT_EQ(nyk_seek(ft, 2 * 13, NYK_SEEK_SET), NYK_SUCCESS);
    std::vector<nyk_sample_t> buf(64);
    ASSERT_EQ(nyk_read(ft, buf.data(), buf.size()), 6u);
    EXPECT_EQ(std::vector<nyk_sample_t>(buf.begin(), buf.begin() + 6),
              std::vector<nyk_sample_t>(want.begin() + 26, want.end()));
    nyk_close(ft);
}

TEST_F(Wsd, HeaderChecks)
{
    const std::string data(64, '\x55');
    struct row {
        const char* what;
        header h;
        const char* message; /* null: read */
    } rows[] = {
        {"version 0x10", {.version = 0x10}, nullptr},
        {"version 0x12", {.version = 0x12}, "unknown format version 0x12"},
        {"data offset 4096", {.data_offset = 4096}, "incorrect data offset"},
        {"text offset 0", {.text_offset = 0}, "incorrect data offset"},
        /* The size is read low word first: a high word alone is 2^32. */
        {"size 2048", {.file_size = 2048}, "invalid file size"},
        {"size only in the high word", {.file_size = (uint64_t)1 << 32}, nullptr},
        {"emphasis", {.emphasis = 1}, "invalid emphasis value"},
        {"reserved byte 9", {.nonzero_reserved = 9}, "error reading header"},
        {"reserved word 40", {.nonzero_reserved = 43}, "error reading header"},
        {"reserved byte 45", {.nonzero_reserved = 45}, "error reading header"},
        {"no channels", {.channels = 0}, "invalid channel count 0"},
        {"no rate", {.rate = 0}, "invalid sampling frequency 0"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string path = dir.file("h.wsd");
        write_file(path, wsd_file(r.h, data));
        nyk_test::MessageLog log;
        Read got = read_dsd(path);
        if (r.message) {
            EXPECT_FALSE(got.opened);
            EXPECT_TRUE(log.has_part(1, r.message)) << log.dump();
        } else {
            // A failed ASSERT leaves the whole test, so the rows after it and the signature check
            // below don't run.
            ASSERT_TRUE(got.opened) << log.dump();
            /* A size beyond the data: what the file holds. */
            EXPECT_EQ(got.samples.size(), data.size() * 8);
        }
    }
    std::string path = dir.file("sig.wsd");
    // The mismatch is in the last of the four bytes, so comparing a shorter prefix would let this
    // file through.
    write_file(path, "1bix");
    nyk_test::MessageLog log;
    EXPECT_FALSE(read_dsd(path).opened);
    EXPECT_TRUE(log.has_part(1, "signature not found"));
}

} // namespace
