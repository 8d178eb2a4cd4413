/* The DSF handler: the byte layout other programs expect, the refusals of
 * damaged or unsupported headers, bit-exact round trips for every channel
 * count, reads that begin anywhere after a seek, and tags as comments. */
#include "nyk_dsd.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using namespace dsd_test;
using nyk_test::put_le32;
using nyk_test::read_file;
using nyk_test::TempDir;
using nyk_test::write_file;

// Values for the three chunk headers that dsf_file builds. The defaults describe a stereo file the
// reader takes once scount is set, so a test names just the fields it wants different.
struct header {
    uint32_t version = 1, format_id = 0, chan_type = 2, channels = 2, rate = 2822400, bps = 1;
    uint64_t scount = 0;
    uint32_t block = 4096, reserved = 0;
    uint64_t metadata = 0;
    uint64_t data_size = 0; /* 0: what the data takes */
};

/* A DSF file from a header and the bytes of its sound data. */
std::string dsf_file(const header& h, const std::string& data, const std::string& tail = "")
{
    std::string s = "DSD ";
    put_le64(s, 28);
    // The three headers take 28 + 52 + 12 = 92 bytes, so the sound data starts at offset 92; the
    // total also covers the tail behind it.
    put_le64(s, 92 + data.size() + tail.size());
    put_le64(s, h.metadata);
    s += "fmt ";
    put_le64(s, 52);
    for (uint32_t v : {h.version, h.format_id, h.chan_type, h.channels, h.rate, h.bps})
        put_le32(s, v);
    put_le64(s, h.scount);
    put_le32(s, h.block);
    put_le32(s, h.reserved);
    s += "data";
    // The chunk size counts its own 12-byte ID and size field: one stereo group gives 8192 + 12 =
    // 8204. The tail lies behind the chunk and is left out. A nonzero data_size is stored
    // unchecked, so a row can announce a wrong one.
    put_le64(s, h.data_size ? h.data_size : data.size() + 12);
    return s + data + tail;
}

/* Sound data of whole block groups whose first bytes per channel are given
 * (the rest zero). */
std::string groups(unsigned channels, unsigned count, const std::vector<std::string>& first)
{
    // A group is one 4096-byte block for each channel in turn: two channels and one group make
    // 8192 bytes, with channel 1 starting at 4096.
    std::string d(4096u * channels * count, '\0');
    for (size_t c = 0; c < first.size(); ++c)
        d.replace(c * 4096, first[c].size(), first[c]);
    return d;
}

class Dsf : public ::testing::Test
{
  protected:
    void SetUp() override { nyk_init(); }
    TempDir dir;
};

// Checks the written bytes at fixed offsets without using the reader. A mistake made alike in
// writing and reading would pass the round trips below; here it shows.
TEST_F(Dsf, WrittenLayouts)
{
    struct row {
        unsigned channels;
        std::vector<nyk_sample_t> samples; /* interleaved */
        uint32_t chan_type;
        uint64_t file_size;
        uint64_t scount; /* as stored */
        // Bit n holds sample n of the channel, set for a positive value. In the second row samples
        // 1 and 3 are positive, which is 0b1010 or 0x0a.
        uint8_t first_byte;
    } rows[] = {
        /* Earliest sample in bit 0: +, -, + is 0b101. */
        {1, {one, zero, one}, 1, 4188, 3, 0x05},
        /* Exactly 0 is no positive sample. */
        {1, {0, one, 0, 1}, 1, 4188, 4, 0x0a},
        {2, {one, one}, 2, 92 + 8192, 1, 0x01},
        {4, std::vector<nyk_sample_t>(4, one), 4, 92 + 4 * 4096, 1, 0x01},
        /* Code 5 is never written: 5 channels are 6, 5.1 is 7. */
        {5, std::vector<nyk_sample_t>(5, one), 6, 92 + 5 * 4096, 1, 0x01},
        {6, std::vector<nyk_sample_t>(6, one), 7, 92 + 6 * 4096, 1, 0x01},
        /* The last group is written whole, even one sample past a group. */
        {1, std::vector<nyk_sample_t>(8 * 4096 + 1, one), 1, 92 + 2 * 4096, 8 * 4096 + 1, 0xff},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.channels << " channels, " << r.samples.size());
        std::string path = dir.file("x.dsf");
        ASSERT_EQ(write_dsd(path, nullptr, 2822400, r.channels, r.samples), NYK_SUCCESS);
        std::string f = read_file(path);
        ASSERT_EQ(f.size(), r.file_size);
        EXPECT_EQ(f.substr(0, 4), "DSD ");
        EXPECT_EQ(le64_at(f, 4), 28u);
        EXPECT_EQ(le64_at(f, 12), r.file_size);
        EXPECT_EQ(le64_at(f, 20), 0u);
        EXPECT_EQ(f.substr(28, 4), "fmt ");
        EXPECT_EQ(le64_at(f, 32), 52u);
        EXPECT_EQ(le32_at(f, 40), 1u);
        EXPECT_EQ(le32_at(f, 44), 0u);
        EXPECT_EQ(le32_at(f, 48), r.chan_type);
        EXPECT_EQ(le32_at(f, 52), r.channels);
        EXPECT_EQ(le32_at(f, 56), 2822400u);
        EXPECT_EQ(le32_at(f, 60), 1u);
        EXPECT_EQ(le64_at(f, 64), r.scount);
        EXPECT_EQ(le32_at(f, 72), 4096u);
        EXPECT_EQ(le32_at(f, 76), 0u);
        EXPECT_EQ(f.substr(80, 4), "data");
        EXPECT_EQ(le64_at(f, 84), r.file_size - 80);
        EXPECT_EQ((uint8_t)f[92], r.first_byte);
        /* Every channel's block starts a block further on. */
        for (unsigned c = 1; c < r.channels; ++c)
            EXPECT_EQ((uint8_t)f[92 + 4096 * c], r.first_byte) << "channel " << c;
        // Looks for stray bits in the padding. Behind the first byte, a mono file must hold zeros
        // to the end; with more channels the next nonzero byte must be the start of channel 1's
        // block. The row that fills a whole group has no such padding there.
        if (r.samples.size() < 8 * 4096) {
            size_t next = r.channels == 1 ? std::string::npos : 92 + 4096u;
            EXPECT_EQ(f.find_first_not_of('\0', 93), next);
        }
    }
}

// With no samples the writer leaves the 92 header bytes and no group. The stored count is then all
// ones rather than 0, and the data size is the bare 12 bytes of the chunk header, which the reader
// turns down.
TEST_F(Dsf, EmptyWriterLeavesAHeaderTheReaderRefuses)
{
    std::string path = dir.file("empty.dsf");
    ASSERT_EQ(write_dsd(path, nullptr, 2822400, 2, {}), NYK_SUCCESS);
    std::string f = read_file(path);
    ASSERT_EQ(f.size(), 92u);
    EXPECT_EQ(le64_at(f, 12), 92u);
    EXPECT_EQ(le64_at(f, 64), ~(uint64_t)0);
    EXPECT_EQ(le64_at(f, 84), 12u);
    nyk_test::MessageLog log;
    EXPECT_FALSE(read_dsd(path).opened);
    EXPECT_TRUE(log.has_part(1, "invalid data chunk size")) << log.dump();
}

TEST_F(Dsf, RefusedHeaders)
{
    struct row {
        const char* what;
        // The data sizes are chosen to isolate one check: 2 * 2^28 + 12 fits two blocks of 256
        // MiB, so the block size itself is what is left to object to, while 8191 + 12 is one byte
        // short of a stereo group.
        header h;
        const char* message; /* empty: refused without a text of its own */
    } rows[] = {
        {"7 channels", {.chan_type = 8, .channels = 7}, "invalid channel count 7"},
        {"no channels", {.channels = 0}, "invalid channel count 0"},
        {"8 bits", {.bps = 8}, "unsupported bit depth 8"},
        {"format ID 1", {.format_id = 1}, "unknown format ID 1"},
        {"version 2", {.version = 2}, "unknown format version 2"},
        {"reserved word", {.reserved = 1}, ""},
        {"block size 0", {.block = 0}, "invalid block size 0"},
        {"block size 256 MiB",
         {.block = 1u << 28, .data_size = (2ull << 28) + 12},
         "invalid block size 268435456"},
        {"data smaller than a group", {.data_size = 8191 + 12}, "invalid data chunk size"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        header h = r.h;
        // A nonzero count, so that an empty stream cannot be the reason for the refusal.
        h.scount = 8;
        std::string path = dir.file("bad.dsf");
        write_file(path, dsf_file(h, groups(std::max(h.channels, 1u), 1, {})));
        nyk_test::MessageLog log;
        EXPECT_FALSE(read_dsd(path).opened);
        ASSERT_EQ(log.count(1), 1u) << log.dump();
        std::string line = log.lines(1)[0];
        // For the row without a text of its own, the line must end right after the separator that
        // stands before a reason.
        if (*r.message)
            EXPECT_NE(line.find(r.message), std::string::npos) << line;
        else
            EXPECT_EQ(line.substr(line.size() - 2), ": ") << line;
    }
    // Every file ends at the field at fault, so the reader has to object there. The cuts follow
    // the layout: 28 ends the DSD chunk, 32 the fmt ID, and 80 is where the data ID starts. The
    // size 0x35 is 53, one more than the 52 expected.
    struct prefix_row {
        std::string bytes;
        const char* message;
    } prefixes[] = {
        {"DSF ", "DSF signature not found"},
        {"DSD \x1c", "invalid DSD chunk size"},
        {dsf_file({}, "").substr(0, 28) + "fmx ", "fmt chunk not found"},
        {dsf_file({}, "").substr(0, 32) + std::string("\x35\0\0\0\0\0\0\0", 8),
         "invalid fmt chunk size"},
        {dsf_file({}, "").substr(0, 80) + "date", "data chunk not found"},
    };
    for (const prefix_row& r : prefixes) {
        std::string path = dir.file("bad.dsf");
        write_file(path, r.bytes);
        nyk_test::MessageLog log;
        EXPECT_FALSE(read_dsd(path).opened);
        EXPECT_TRUE(log.has_part(1, r.message)) << log.dump();
    }
}

// The bytes 0x01 and 0x80 have opposite ends set: channel 0 is positive in frame 0, channel 1 in
// frame 7. Reading the bits from the top would swap the two.
TEST_F(Dsf, StereoFramesLeastSignificantBitFirst)
{
    header h;
    h.scount = 8;
    std::string path = dir.file("s.dsf");
    write_file(path, dsf_file(h, groups(2, 1, {"\x01", "\x80"})));
    Read r = read_dsd(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.signal.rate, 2822400);
    EXPECT_EQ(r.signal.channels, 2u);
    EXPECT_EQ(r.signal.precision, 1u);
    EXPECT_EQ(r.signal.length, 16u);
    EXPECT_EQ(r.encoding.encoding, NYK_ENCODING_DSD);
    EXPECT_EQ(r.encoding.bits_per_sample, 1u);
    std::vector<nyk_sample_t> want = {one, zero};
    for (int i = 0; i < 6; ++i)
        want.insert(want.end(), {zero, zero});
    want.insert(want.end(), {zero, one});
    EXPECT_EQ(r.samples, want);
}

TEST_F(Dsf, RoundTripsEveryChannelCountAndLength)
{
    // The lengths lie around the borders of the packing: a byte is 8 frames, a group 8 * 4096 =
    // 32768. 13 ends inside a byte, 32767 is one frame short of a group, and 98325 is three groups
    // and 21 frames.
    for (unsigned ch = 1; ch <= 6; ++ch)
        for (size_t frames : {1, 7, 8, 13, 8 * 4096 - 1, 8 * 4096 + 3, 3 * 8 * 4096 + 21}) {
            SCOPED_TRACE(testing::Message() << ch << " channels, " << frames << " frames");
            std::vector<nyk_sample_t> s = pattern(frames, ch, ch);
            std::string path = dir.file("rt.dsf");
            ASSERT_EQ(write_dsd(path, nullptr, 5644800, ch, s), NYK_SUCCESS);
            /* Requests of whole bytes, of odd sizes and of the buffer size. */
            for (size_t chunk : {8 * (size_t)ch, 8 * 13 * (size_t)ch + ch, (size_t)8192}) {
                // The second size is 105 frames, 13 bytes and one bit per channel, so later reads
                // start inside a byte. With 3, 5 or 6 channels, 8192 samples are no whole number
                // of frames.
                Read r = read_dsd(path, nullptr, chunk);
                ASSERT_TRUE(r.opened);
                EXPECT_EQ(r.signal.rate, 5644800);
                EXPECT_EQ(r.signal.length, s.size());
                ASSERT_EQ(r.samples, s) << "chunk " << chunk;
            }
        }
}

TEST_F(Dsf, WritesInAnyPiecesGiveTheSameFile)
{
    std::vector<nyk_sample_t> s = pattern(8 * 4096 + 77, 3);
    std::string whole = dir.file("whole.dsf"), pieces = dir.file("pieces.dsf");
    ASSERT_EQ(write_dsd(whole, nullptr, 2822400, 3, s), NYK_SUCCESS);
    nyk_signalinfo_t sig = nyk_test::signal_of(2822400, 3, 1);
    nyk_format_t* ft = nyk_open_write(pieces.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->encoding.encoding, NYK_ENCODING_DSD);
    // All sizes are multiples of 3, so every write holds whole frames. Many end inside a byte of 8
    // frames, so started bytes and blocks have to be carried from one call to the next.
    size_t sizes[] = {3, 15, 6, 24, 300, 9, 30000};
    for (size_t at = 0, i = 0; at < s.size(); ++i) {
        size_t n = std::min(sizes[i % std::size(sizes)], s.size() - at);
        ASSERT_EQ(nyk_write(ft, s.data() + at, n), n);
        at += n;
    }
    ASSERT_EQ(nyk_close(ft), NYK_SUCCESS);
    EXPECT_EQ(read_file(pieces), read_file(whole));
}

TEST_F(Dsf, ShortTailOfTheLastGroup)
{
    /* The sample count ends 3 samples into the second group. */
    header h{.channels = 1};
    h.scount = 8 * 4096 + 3;
    std::string data = groups(1, 2, {});
    // 0x80 sets the last sample of the first byte, number 7. 0x06 is 0b110, so the second group
    // begins zero, one, one, just the three samples the count still covers.
    data[0] = '\x80';
    data[4096] = '\x06';
    std::string path = dir.file("tail.dsf");
    write_file(path, dsf_file(h, data));
    Read r = read_dsd(path);
    ASSERT_EQ(r.samples.size(), 8 * 4096 + 3u);
    EXPECT_EQ(r.samples[7], one);
    EXPECT_EQ(r.samples[8], zero);
    std::vector<nyk_sample_t> tail(r.samples.end() - 3, r.samples.end());
    EXPECT_EQ(tail, (std::vector<nyk_sample_t>{zero, one, one}));
}

/* Reads everything from a seek position on. */
std::vector<nyk_sample_t> read_from(const std::string& path, uint64_t offset, int* seek_rc,
                                    size_t chunk = 8192)
{
    // If the open fails, seek_rc is left alone, so callers preset it to a value other than the one
    // they expect.
    std::vector<nyk_sample_t> out;
    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, nullptr);
    if (!ft)
        return out;
    *seek_rc = nyk_seek(ft, offset, NYK_SEEK_SET);
    std::vector<nyk_sample_t> buf(chunk);
    size_t n;
    while (*seek_rc == NYK_SUCCESS && (n = nyk_read(ft, buf.data(), buf.size())) > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + (long)n);
    nyk_close(ft);
    return out;
}

TEST_F(Dsf, SeeksLandOnTheSample)
{
    struct row {
        unsigned channels;
        size_t frames;
        uint64_t to; /* frames */
    } rows[] = {
        {2, 3 * 8 * 4096, 8 * 4096 + 5}, /* byte 0 of the second group, bit 5 */
        {2, 3 * 8 * 4096, 2 * 8 * 4096 - 1},
        {3, 8 * 4096 + 40, 17},
        {1, 100, 100}, /* the very end: nothing more */
        {1, 100, 0},
        /* The last few samples span the last byte of one group and the first
         * byte of the next (in every channel). */
        {1, 8 * 4096 + 3, 8 * 4096 - 2},
        {2, 8 * 4096 + 3, 8 * 4096 - 2},
        {6, 2 * 8 * 4096 + 1, 2 * 8 * 4096 - 6},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.channels << " ch, seek to " << r.to);
        std::vector<nyk_sample_t> s = pattern(r.frames, r.channels, 3);
        std::string path = dir.file("seek.dsf");
        ASSERT_EQ(write_dsd(path, nullptr, 2822400, r.channels, s), NYK_SUCCESS);
        // The small size asks for 8 frames at a time, so after a seek to bit 5 a request needs
        // bits from two bytes.
        for (size_t chunk : {(size_t)8192, 8 * (size_t)r.channels}) {
            int rc = -1;
            std::vector<nyk_sample_t> got = read_from(path, r.to * r.channels, &rc, chunk);
            ASSERT_EQ(rc, NYK_SUCCESS);
            std::vector<nyk_sample_t> want(s.begin() + (long)(r.to * r.channels), s.end());
            EXPECT_EQ(got, want) << "chunk " << chunk;
        }
    }
    std::string path = dir.file("seek.dsf");
    ASSERT_EQ(write_dsd(path, nullptr, 2822400, 2, pattern(100, 2)), NYK_SUCCESS);
    int rc = 0;
    // Frame 101 of 100 is refused, while the row that seeks to frame 100 of 100 succeeds and reads
    // nothing: the end itself is a valid position.
    read_from(path, 2 * 101, &rc);
    EXPECT_EQ(rc, NYK_EOF);
}

TEST_F(Dsf, DamagedFilesReadAsFarAsTheyAreSound)
{
    std::vector<nyk_sample_t> s = pattern(3 * 8 * 4096, 2);
    std::string good = dir.file("good.dsf");
    ASSERT_EQ(write_dsd(good, nullptr, 2822400, 2, s), NYK_SUCCESS);
    std::string bytes = read_file(good);
    const size_t group = 2 * 4096, frames_per_group = 8 * 4096;

    /* Cut inside the third group: the two whole groups are read. */
    std::string path = dir.file("cut.dsf");
    // The 100 bytes left of the third group do not even complete its first channel, so nothing of
    // it is delivered and 2 * 2 * 32768 = 131072 samples remain.
    write_file(path, bytes.substr(0, 92 + 2 * group + 100));
    Read r = read_dsd(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.samples,
              std::vector<nyk_sample_t>(s.begin(), s.begin() + 2 * 2 * frames_per_group));

    /* A sample count far beyond the data, up to the all-ones count of a
     * writer that could not go back: the data that is there. */
    for (uint64_t count : {(uint64_t)1 << 40, ~(uint64_t)0}) {
        std::string big = bytes;
        for (int i = 0; i < 8; ++i)
            big[64 + i] = (char)(count >> (8 * i));
        write_file(path, big);
        r = read_dsd(path);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.samples, s);
    }

    /* A metadata pointer past the end: no tag, the audio as it is. */
    std::string far = bytes;
    // The pointer lies at offset 20. Shifts are grouped from left to right, so this takes byte i
    // of 2^50: 0x04 in byte 6, zero in the others.
    for (int i = 0; i < 8; ++i)
        far[20 + i] = (char)((uint64_t)1 << 50 >> (8 * i));
    write_file(path, far);
    r = read_dsd(path);
    ASSERT_TRUE(r.opened);
    EXPECT_TRUE(r.comments.empty());
    EXPECT_EQ(r.samples, s);
}

/* An ID3v2.3 tag of text frames (id, text) in ISO-8859-1. */
std::string id3_tag(const std::vector<std::pair<std::string, std::string>>& frames,
                    int size_lie = 0)
{
    std::string body;
    for (const auto& [id, text] : frames) {
        body += id;
        // A frame's size leaves out its ten-byte header but includes the encoding byte before the
        // text, so "Album" is stored as 6.
        uint32_t n = (uint32_t)text.size() + 1;
        for (int i = 3; i >= 0; --i)
            body += (char)(n >> (8 * i));
        body += std::string(2, '\0');
        body += '\0';
        body += text;
    }
    uint32_t size = (uint32_t)((int)body.size() + size_lie);
    std::string tag = "ID3\x03";
    tag += std::string(2, '\0');
    // The tag size is spread over four bytes of 7 bits each, unlike the frame sizes above, which
    // use all 8: 200 would be 00 00 01 48.
    for (int i = 3; i >= 0; --i)
        tag += (char)(size >> (7 * i) & 0x7f);
    return tag + body;
}

TEST_F(Dsf, TagAtTheMetadataPointerBecomesComments)
{
    std::vector<nyk_sample_t> s = pattern(8 * 4096 + 9, 2);
    std::string path = dir.file("plain.dsf");
    ASSERT_EQ(write_dsd(path, nullptr, 2822400, 2, s), NYK_SUCCESS);
    const std::string plain = read_file(path);
    const std::string tag =
        id3_tag({{"TIT2", "A title"}, {"TPE1", "Someone"}, {"TALB", "Album"}, {"TLEN", "1000"}});
    struct row {
        const char* what;
        std::string tag;
        // TLEN yields no comment, and a tag with a wrong size yields none at all: the 21-byte
        // frame of "long title" runs past its announced size of 13.
        std::vector<std::string> comments;
    } rows[] = {
        {"a sound tag", tag, {"Title=A title", "Artist=Someone", "Album=Album"}},
        {"a tag claiming more than the file holds", id3_tag({{"TIT2", "x"}}, 100000), {}},
        {"a tag claiming less than its frames", id3_tag({{"TIT2", "long title"}}, -8), {}},
        {"no tag there", "not a tag at all", {}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string f = plain + r.tag;
        for (int i = 0; i < 8; ++i) {
            // The file size at offset 12 grows by the tag, and the pointer at 20 is set to the old
            // end, where the tag begins. The data chunk keeps its size, so the tag does not count
            // as sound.
            f[12 + i] = (char)((uint64_t)f.size() >> (8 * i));
            f[20 + i] = (char)((uint64_t)plain.size() >> (8 * i));
        }
        std::string tagged = dir.file("tagged.dsf");
        nyk_test::write_file(tagged, f);
        Read got = read_dsd(tagged);
        ASSERT_TRUE(got.opened);
        EXPECT_EQ(got.comments, r.comments);
        /* The sample count, not the tag's TLEN, gives the length. */
        EXPECT_EQ(got.signal.length, s.size());
        EXPECT_EQ(got.samples, s);
    }
}

} // namespace
