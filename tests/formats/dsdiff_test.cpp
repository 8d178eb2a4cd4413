/* The DSDIFF handler: the header other programs expect, the idle pattern of
 * a partial last frame, the chunk scan (skipped, odd and empty chunks,
 * refusals), seeking, and that nothing after the sound data is audio. */
#include "nyk_dsd.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using namespace dsd_test;
using nyk_test::put_be16;
using nyk_test::put_be32;
using nyk_test::read_file;
using nyk_test::TempDir;
using nyk_test::write_file;

/* A chunk with its 64-bit size and the pad byte of an odd size. */
std::string chunk(const std::string& id, const std::string& body, uint64_t size = ~(uint64_t)0)
{
    // All ones for size means the body's real length. Another value is written as it stands, so a
    // test can make a chunk claim more than it holds.
    std::string s = id;
    put_be64(s, size == ~(uint64_t)0 ? body.size() : size);
    s += body;
    // The pad byte follows the real body and is not counted in the size field: a body of "x" is
    // stored with size 1 but takes 14 bytes, 12 of them header.
    if (body.size() % 2)
        s += '\0';
    return s;
}

std::string be32(uint32_t v)
{
    std::string s;
    put_be32(s, v);
    return s;
}

std::string prop(uint32_t rate, unsigned channels, const std::string& compression = "DSD ")
{
    // The channel list is a 16-bit count followed by one four-character id per channel. "C00" plus
    // the index stays at four characters only for indexes below 10, which the callers here keep
    // to.
    std::string chnl;
    put_be16(chnl, (uint16_t)channels);
    for (unsigned c = 0; c < channels; ++c)
        chnl += "C00" + std::to_string(c);
    // A rate of 0 leaves the FS chunk out, which gives the file without a sample rate. Appending
    // the literal stops at its zero byte, so the compression name is a count byte of 14 and 14
    // characters. That makes the CMPR body 19 bytes, and chunk() pads it.
    std::string body = "SND " + (rate ? chunk("FS  ", be32(rate)) : "") + chunk("CHNL", chnl) +
                       chunk("CMPR", compression + "\x0enot compressed\0");
    return chunk("PROP", body);
}

std::string form(const std::string& chunks) { return chunk("FRM8", "DSD " + chunks); }

/* A file of version 1.5 with the given properties and sound data, and
 * chunks before and after the data. */
std::string dff_file(const std::string& props, const std::string& data,
                     const std::string& before = "", const std::string& after = "")
{
    return form(chunk("FVER", be32(0x01050000)) + props + before + chunk("DSD ", data) + after);
}

class Dsdiff : public ::testing::Test
{
  protected:
    // A new fixture is made for each test, so each one starts with its own empty directory and
    // with the library initialised before any read or write.
    void SetUp() override { nyk_init(); }
    TempDir dir;
};

TEST_F(Dsdiff, WrittenHeaderAndData)
{
    std::string path = dir.file("x.dff");
    // 32 set samples over two channels are 16 bits, or 2 bytes, per channel, hence the four 0xff
    // bytes at the end.
    ASSERT_EQ(write_dsd(path, nullptr, 2822400, 2, std::vector<nyk_sample_t>(32, one)),
              NYK_SUCCESS);
    std::string f = read_file(path);
    std::string chnl;
    put_be16(chnl, 2);
    chnl += "SLFTSRGT";
    // Built with the same helpers as the input files, but the compression text differs from
    // prop(): its count byte is 15 and includes the terminating zero, so the body is an even 20
    // bytes and needs no pad.
    std::string want =
        form(chunk("FVER", be32(0x01050000)) +
             chunk("PROP", "SND " + chunk("FS  ", be32(2822400)) + chunk("CHNL", chnl) +
                               chunk("CMPR", std::string("DSD \x0fnot compressed\0", 20))) +
             chunk("DSD ", "\xff\xff\xff\xff"));
    // The total is 12 for the form header, 4 for its type, 16 for FVER, 86 for PROP, 12 for the
    // data chunk's header and 4 for the data. The two 122s below are unrelated: one is the form
    // size, 134 - 12, the other the offset of the data chunk's size field.
    ASSERT_EQ(f.size(), 134u);
    EXPECT_EQ(be64_at(f, 4), 122u);
    EXPECT_EQ(be64_at(f, 122), 4u);
    EXPECT_EQ(f, want);
}

TEST_F(Dsdiff, ChannelIdsTailAndEmptyFiles)
{
    struct row {
        unsigned channels;
        std::vector<nyk_sample_t> samples;
        std::string ids;
        std::string data; /* empty: none written, sizes all ones */
    } rows[] = {
        /* Bits 101, then the low five bits of the idle byte 0x69. */
        {1, {one, zero, one}, "C000", "\xa9"},
        {1, {}, "C000", ""},
        {2, {}, "SLFTSRGT", ""},
        {3, std::vector<nyk_sample_t>(3 * 9, zero), "C000C001C002",
         std::string("\0\0\0\x69\x69\x69", 6)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.channels << " channels, " << r.samples.size());
        std::string path = dir.file("x.dff");
        ASSERT_EQ(write_dsd(path, nullptr, 2822400, r.channels, r.samples), NYK_SUCCESS);
        std::string f = read_file(path);
        // Only the channel ids change the header's length, by 4 bytes each: 126 bytes for one
        // channel, 130 for two. The ids begin at offset 78, just after the 16-bit channel count.
        const size_t header = 122 + 4 * r.channels;
        ASSERT_EQ(f.size(), header + r.data.size());
        EXPECT_EQ(f.substr(78, 4 * r.channels), r.ids);
        EXPECT_EQ(f.substr(header), r.data);
        // With no samples written, both the data size and the form size stay all ones. Otherwise
        // the form size is the file's length less the 12 bytes of its own header.
        uint64_t data_size = r.data.empty() ? ~(uint64_t)0 : r.data.size();
        EXPECT_EQ(be64_at(f, header - 8), data_size);
        EXPECT_EQ(be64_at(f, 4), r.data.empty() ? ~(uint64_t)0 : f.size() - 12);
    }
    nyk_test::MessageLog log;
    // Ids run from C000 to C999, so 1000 channels is the most that three digits can number. The
    // limit is tested from both sides, and the last id is then read back at index 999.
    EXPECT_EQ(write_dsd(dir.file("wide.dff"), nullptr, 2822400, 1001, {}), -100);
    EXPECT_TRUE(log.has_part(1, "too many channels")) << log.dump();
    EXPECT_EQ(write_dsd(dir.file("1000.dff"), nullptr, 2822400, 1000, {}), NYK_SUCCESS);
    EXPECT_EQ(read_file(dir.file("1000.dff")).substr(78 + 4 * 999, 4), "C999");
}

TEST_F(Dsdiff, ChunkScan)
{
    const std::string data = "\x80\x01";
    // Built by hand because dff_file always writes version 1.5.
    std::string fver2 =
        form(chunk("FVER", be32(0x02000000)) + prop(2822400, 2) + chunk("DSD ", data));
    // Rows without a message must all decode to the same two channels. The "XYZ " property chunk
    // carries a rate of 44100, so a reader that looked inside it could fail the rate check. In the
    // truncated row, 22 bytes end two bytes into the FVER chunk's size.
    struct row {
        const char* what;
        std::string file;
        const char* message; /* null: read, giving the two frames */
    } rows[] = {
        {"plain", dff_file(prop(2822400, 2), data), nullptr},
        {"odd-sized chunks before the data",
         dff_file(prop(2822400, 2), data,
                  chunk("COMT", "abc") + chunk("DIIN", "x") + chunk("ABCD", "12345")),
         nullptr},
        /* An empty chunk is skipped like any other. */
        {"an empty comment chunk", dff_file(prop(2822400, 2), data, chunk("COMT", "")), nullptr},
        {"an empty chunk inside the properties",
         dff_file(chunk("PROP", "SND " + chunk("LSCO", "") + chunk("FS  ", be32(2822400)) +
                                    chunk("CHNL", std::string("\0\x02SLFTSRGT", 10))),
                  data),
         nullptr},
        {"another property chunk skipped whole",
         dff_file(chunk("PROP", "XYZ " + chunk("FS  ", be32(44100))) + prop(2822400, 2), data),
         nullptr},
        {"DST", dff_file(prop(2822400, 2, "DST "), data), "unsupported compression"},
        {"version 2", fver2, "unknown version"},
        {"no FS", dff_file(prop(0, 2), data), "invalid file header"},
        {"no channels",
         dff_file(chunk("PROP", "SND " + chunk("FS  ", be32(2822400)) +
                                    chunk("CHNL", std::string("\0\0SLFT", 6))),
                  data),
         "invalid file header"},
        {"no DSD chunk", form(chunk("FVER", be32(0x01050000)) + prop(2822400, 2)),
         "invalid file header"},
        {"not FRM8", "FORM" + dff_file(prop(2822400, 2), data).substr(4), "FRM8 tag not found"},
        {"short form size", std::string("FRM8\0\0", 6), "error reading chunk size"},
        {"not DSD", std::string("FRM8\0\0\0\0\0\0\0\x10", 12) + "DST ", "DSD tag not found"},
        {"truncated chunk header", form(chunk("FVER", be32(0x01050000))).substr(0, 22),
         "read error"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        std::string path = dir.file("scan.dff");
        write_file(path, r.file);
        // A new log for each row, made before the read, keeps an earlier row's message from
        // satisfying this one's check.
        nyk_test::MessageLog log;
        Read got = read_dsd(path);
        if (!r.message) {
            ASSERT_TRUE(got.opened) << log.dump();
            EXPECT_EQ(got.signal.rate, 2822400);
            EXPECT_EQ(got.signal.channels, 2u);
            EXPECT_EQ(got.signal.length, 16u);
            // Each channel has one byte, most significant bit first: 0x80 sets the first sample of
            // the left channel and 0x01 the eighth of the right. The frames are therefore
            // one-zero, six silent pairs, and zero-one, 16 samples in all.
            std::vector<nyk_sample_t> want = {one, zero};
            for (int i = 0; i < 6; ++i)
                want.insert(want.end(), {zero, zero});
            want.insert(want.end(), {zero, one});
            EXPECT_EQ(got.samples, want);
        } else {
            EXPECT_FALSE(got.opened);
            EXPECT_TRUE(log.has_part(1, r.message)) << log.dump();
        }
    }
}

TEST_F(Dsdiff, DamagedStructureIsRefusedWithoutAText)
{
    // In turn: a version field of 2 bytes instead of 4, a property chunk too short for its
    // four-character type, and a size of 2 to the 63rd, one more than a signed 64-bit offset can
    // hold.
    std::string rows[] = {
        form(chunk("FVER", "\x01\x05", 2) + prop(2822400, 2) + chunk("DSD ", "ab")),
        form(chunk("FVER", be32(0x01050000)) + chunk("PROP", "SN", 2)),
        /* A chunk claiming more than any file holds. */
        form(chunk("COMT", "", (uint64_t)1 << 63) + prop(2822400, 2) + chunk("DSD ", "ab")),
    };
    for (const std::string& f : rows) {
        std::string path = dir.file("bad.dff");
        write_file(path, f);
        nyk_test::MessageLog log;
        EXPECT_FALSE(read_dsd(path).opened);
        // Exactly one message is required, whatever its wording, so a refusal is neither silent
        // nor reported twice.
        EXPECT_EQ(log.count(1), 1u) << log.dump();
    }
}

TEST_F(Dsdiff, TruncatedDataIsReadToItsLastWholeFrame)
{
    std::vector<nyk_sample_t> s = pattern(8 * 100, 3);
    std::string path = dir.file("cut.dff");
    ASSERT_EQ(write_dsd(path, nullptr, 2822400, 3, s), NYK_SUCCESS);
    std::string f = read_file(path);
    /* 40 whole frames and one byte of the next. */
    write_file(path, f.substr(0, 122 + 12 + 3 * 40 + 1));
    Read r = read_dsd(path);
    ASSERT_TRUE(r.opened);
    // The length still comes from the size in the header, 2400 samples, although only 121 of the
    // 300 data bytes remain. Reading gives 40 whole bytes per channel, or 960 samples, and drops
    // the odd byte, which has no partners in the other two channels.
    EXPECT_EQ(r.signal.length, s.size());
    EXPECT_EQ(r.samples, std::vector<nyk_sample_t>(s.begin(), s.begin() + 3 * 8 * 40));
}

/* Reads everything after a seek, in requests of `chunk` samples. */
std::vector<nyk_sample_t> read_from(const std::string& path, uint64_t offset, size_t chunk = 8192)
{
    std::vector<nyk_sample_t> out;
    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, nullptr);
    if (!ft)
        return out;
    // The offset counts samples over all channels, so callers multiply a position in time by the
    // channel count.
    EXPECT_EQ(nyk_seek(ft, offset, NYK_SEEK_SET), NYK_SUCCESS);
    std::vector<nyk_sample_t> buf(chunk);
    size_t n;
    while ((n = nyk_read(ft, buf.data(), buf.size())) > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + (long)n);
    nyk_close(ft);
    return out;
}

TEST_F(Dsdiff, SeekStartsInsideAFrame)
{
    std::vector<nyk_sample_t> s = pattern(16, 2);
    std::string path = dir.file("seek.dff");
    ASSERT_EQ(write_dsd(path, nullptr, 2822400, 2, s), NYK_SUCCESS);
    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Position 13 is 8 + 5, inside the second byte of each channel, so the reader has to load that
    // byte and skip its first five bits.
    ASSERT_EQ(nyk_seek(ft, 2 * 13, NYK_SEEK_SET), NYK_SUCCESS);
    std::vector<nyk_sample_t> buf(64);
    /* Frame 1, bit 5: three samples per channel, then the data ends. */
    ASSERT_EQ(nyk_read(ft, buf.data(), buf.size()), 6u);
    EXPECT_EQ(std::vector<nyk_sample_t>(buf.begin(), buf.begin() + 6),
              std::vector<nyk_sample_t>(s.begin() + 26, s.end()));
    // The end must hold: a further read gives nothing rather than the rest of the buffer or stale
    // bits.
    EXPECT_EQ(nyk_read(ft, buf.data(), buf.size()), 0u);
    nyk_close(ft);
}

TEST_F(Dsdiff, NothingAfterTheSoundDataIsAudio)
{
    /* A tag and an edit master chunk after the sound data: after a seek the
     * reader stops at the data's end, whatever the stream layer expects. */
    std::vector<nyk_sample_t> s = pattern(8 * 300, 2);
    std::string path = dir.file("plain.dff");
    ASSERT_EQ(write_dsd(path, nullptr, 2822400, 2, s), NYK_SUCCESS);
    std::string f = read_file(path);
    std::string tagged =
        f + chunk("ID3 ", std::string(999, 'I')) + chunk("DIIN", std::string(64, 'D'));
    // The appended chunks make the form longer, so its size at bytes 4 to 11 is rewritten, most
    // significant byte first. The ID3 body is 999 bytes, and chunk() adds its pad byte, so the
    // next chunk starts at an even offset.
    for (int i = 0; i < 8; ++i)
        tagged[4 + i] = (char)((tagged.size() - 12) >> (56 - 8 * i));
    write_file(path, tagged);
    // The targets are the start, a byte boundary, one bit into byte 125 (1001 = 125 * 8 + 1), and
    // one bit into the last byte, which leaves 7 samples per channel. Requests of 48 samples take
    // 3 bytes per channel, so the data's end is also met after many small reads.
    for (uint64_t to : {0u, 2 * 8u, 2 * 1001u, 2 * 8 * 299u + 2}) {
        for (size_t chunk_size : {(size_t)8192, (size_t)16 * 3}) {
            SCOPED_TRACE(testing::Message() << "seek to " << to << ", chunk " << chunk_size);
            EXPECT_EQ(read_from(path, to, chunk_size),
                      std::vector<nyk_sample_t>(s.begin() + (long)to, s.end()));
        }
    }
    // The same file read from the start without a seek must end at the same place.
    EXPECT_EQ(read_dsd(path).samples, s);
}

TEST_F(Dsdiff, RoundTripsAndReadsInAnyRequestSize)
{
    for (unsigned ch : {1u, 2u, 3u, 6u}) {
        std::vector<nyk_sample_t> s = pattern(8 * 5000, ch, ch);
        std::string path = dir.file("rt.dff");
        ASSERT_EQ(write_dsd(path, nullptr, 5644800, ch, s), NYK_SUCCESS);
        // The request sizes are one byte per channel, a size that is not a whole number of frames
        // for more than one channel or of bytes for any, and 8192, which 3 and 6 channels do not
        // divide. The samples must not depend on how the reads are cut.
        for (size_t chunk_size : {8 * (size_t)ch, 8 * 7 * (size_t)ch + 5, (size_t)8192}) {
            Read r = read_dsd(path, nullptr, chunk_size);
            ASSERT_TRUE(r.opened);
            EXPECT_EQ(r.signal.rate, 5644800);
            EXPECT_EQ(r.signal.length, s.size());
            EXPECT_EQ(r.samples, s) << ch << " channels, chunk " << chunk_size;
        }
    }
}

} // namespace
