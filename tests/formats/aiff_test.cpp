/* The AIFF and AIFF-C handlers: byte orders and sizes of the compression
 * types, comment chunks, instrument loops, header layouts and their rewrite
 * on close, every writable encoding read back, and damaged files refused
 * with a message or read as far as they are sound. */
#include "nyk/nyk.h"
#include "nyk_messages.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using nyk_test::put_be16;
using nyk_test::put_be32;
using nyk_test::read_file;
using nyk_test::TempDir;
using nyk_test::write_file;

using nyk_test::Messages;

/* ------------------------------------------------------------ builders */

std::string be16(unsigned v)
{
    // Only the low 16 bits are kept, so the caller has to stay within 0 to 65535 for the value to
    // survive.
    std::string s;
    put_be16(s, (uint16_t)v);
    return s;
}
std::string be32(uint32_t v)
{
    std::string s;
    put_be32(s, v);
    return s;
}

/* A chunk with its pad byte after odd data, as the format wants. */
std::string chunk(const std::string& id, const std::string& body)
{
    // The size field counts the body without the pad byte: "abc" gets size 3 but takes 12 bytes in
    // all, which keeps the next chunk at an even offset.
    return id + be32((uint32_t)body.size()) + body + (body.size() & 1 ? std::string(1, '\0') : "");
}
/* The same without the pad byte, as some writers leave it out. */
std::string chunk_unpadded(const std::string& id, const std::string& body)
{
    // After an odd body the next chunk id starts at an odd offset.
    return id + be32((uint32_t)body.size()) + body;
}

std::string form(const std::string& type, const std::string& chunks)
{
    // The FORM size covers the four-letter type and the chunks, but not the eight bytes of its own
    // id and size.
    return "FORM" + be32((uint32_t)(4 + chunks.size())) + type + chunks;
}

// These are 80-bit extended numbers, two bytes of sign and exponent before the mantissa. The
// explicit length of 10 is needed because the literals hold zero bytes. They have to stay above
// the case tables, which use them during static initialization in order of definition.
const std::string rate_44100("\x40\x0E\xAC\x44\0\0\0\0\0\0", 10);
const std::string rate_8000("\x40\x0B\xFA\0\0\0\0\0\0\0", 10);

std::string comm(unsigned channels, uint32_t frames, unsigned bits,
                 const std::string& rate = rate_44100, const std::string& compression = "")
{
    // The fixed fields take 18 bytes. A compression type adds 20: four letters, a count byte of
    // 14, the 14 characters and a zero that makes the string even, so the body is then 38 bytes.
    std::string body = be16(channels) + be32(frames) + be16(bits) + rate;
    if (!compression.empty())
        body += compression +
                "\x0e"
                "not compressed" +
                std::string(1, '\0');
    return chunk("COMM", body);
}

std::string ssnd(const std::string& data, uint32_t offset = 0, uint32_t block = 0)
{
    // The size counts the offset and block fields as well, 8 bytes more than the data. A nonzero
    // offset adds no filler, so the caller puts the bytes to be skipped at the front of data.
    return chunk("SSND", be32(offset) + be32(block) + data);
}

/* -------------------------------------------------------------- reading */

using nyk_test::read_path;
using nyk_test::read_result;
using nyk_test::read_stream;

/* Through a pipe, which cannot seek. */
read_result read_pipe(const std::string& path, const char* type = "aiff")
{
    return read_stream(nyk_open_read(("|cat " + path).c_str(), nullptr, nullptr, type));
}

read_result read_mem(std::string data, const char* type = "aiff")
{
    // The qualified name is essential, since an unqualified call would find this wrapper and
    // recurse without end.
    return nyk_test::read_mem(std::move(data), type);
}

// A 16-bit value goes into the top half of the 32-bit sample. The shift is done unsigned to avoid
// shifting a negative number: -2 becomes 0xFFFE0000.
nyk_sample_t s16(int v) { return (nyk_sample_t)((uint32_t)(int16_t)v << 16); }

// Encoding, bits and samples are what the reader must report, not what the header says: a 12-bit
// file is expected as 16 bits.
struct order_case {
    const char* name;
    std::string file;
    nyk_encoding_t encoding;
    unsigned bits;
    std::vector<nyk_sample_t> samples;
};

class AiffByteOrder : public testing::TestWithParam<order_case>
{
};

TEST_P(AiffByteOrder, DataAreReadInTheOrderOfTheirType)
{
    const order_case& c = GetParam();
    TempDir dir;
    write_file(dir.file("x.aif"), c.file);
    // The same bytes are read by path first and then through a pipe, and every expectation holds
    // for both. The pipe pass gives no type.
    for (int from_file = 1; from_file >= 0; --from_file) {
        Messages msgs;
        auto r = from_file ? read_path(dir.file("x.aif")) : read_pipe(dir.file("x.aif"), nullptr);
        ASSERT_TRUE(r.opened) << msgs.all();
        EXPECT_EQ(r.rate, 44100);
        EXPECT_EQ(r.channels, 1u);
        EXPECT_EQ(r.encoding, c.encoding);
        EXPECT_EQ(r.bits, c.bits);
        // The length is demanded from the pipe too, where it can only come from the header, as a
        // pipe has no size to ask for.
        EXPECT_EQ(r.length, c.samples.size());
        EXPECT_EQ(r.samples, c.samples) << (from_file ? "from a file" : "from memory");
    }
}

std::string f32be(float f)
{
    // memcpy takes the bit pattern without breaking the aliasing rules, and be32 then fixes the
    // byte order whatever the host uses.
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return be32(u);
}

std::string f64be(double d)
{
    uint64_t u;
    std::memcpy(&u, &d, 8);
    // The high word goes first, which makes the eight bytes big-endian as a whole.
    return be32((uint32_t)(u >> 32)) + be32((uint32_t)u);
}

// Both pairs change value when swapped: 0x0102 against 0x0201, and -2 against 0xFEFF, which is
// -257. A wrong byte order therefore cannot pass.
const std::string two16("\x01\x02\xFF\xFE", 4);

// Integers are aligned to the top of the sample, so the little-endian bytes 01 02 83 become
// 0x83020100. Floats scale by 2^31, so 0.5 becomes 0x40000000 and -0.25 becomes -0x20000000.
const order_case order_cases[] = {
    {"AiffIsBigEndian",
     form("AIFF", comm(1, 2, 16) + ssnd(two16)),
     NYK_ENCODING_SIGN2,
     16,
     {s16(0x0102), s16(-2)}},
    {"AifcNoneIsBigEndian",
     form("AIFC", comm(1, 2, 16, rate_44100, "NONE") + ssnd(two16)),
     NYK_ENCODING_SIGN2,
     16,
     {s16(0x0102), s16(-2)}},
    {"AifcTwosIsBigEndian",
     form("AIFC", comm(1, 2, 16, rate_44100, "twos") + ssnd(two16)),
     NYK_ENCODING_SIGN2,
     16,
     {s16(0x0102), s16(-2)}},
    {"AifcSowtIsLittleEndian",
     form("AIFC", comm(1, 2, 16, rate_44100, "sowt") + ssnd(two16)),
     NYK_ENCODING_SIGN2,
     16,
     {s16(0x0201), s16((int16_t)0xFEFF)}},
    {"AifcSowt24",
     form("AIFC", comm(1, 1, 24, rate_44100, "sowt") + ssnd("\x01\x02\x83")),
     NYK_ENCODING_SIGN2,
     24,
     {(nyk_sample_t)0x83020100}},
    {"Aiff12BitIsReadAs16",
     form("AIFF", comm(1, 1, 12) + ssnd("\x12\x30")),
     NYK_ENCODING_SIGN2,
     16,
     {s16(0x1230)}},
    {"Aiff8Bit",
     form("AIFF", comm(1, 2, 8) + ssnd("\x7F\x80")),
     NYK_ENCODING_SIGN2,
     8,
     {0x7F000000, (nyk_sample_t)0x80000000}},
    {"AifcFl32",
     form("AIFC", comm(1, 1, 32, rate_44100, "fl32") + ssnd(f32be(0.5f))),
     NYK_ENCODING_FLOAT,
     32,
     {0x40000000}},
    {"AifcFL32UpperCase",
     form("AIFC", comm(1, 1, 32, rate_44100, "FL32") + ssnd(f32be(-0.25f))),
     NYK_ENCODING_FLOAT,
     32,
     {-0x20000000}},
    {"AifcFl64",
     form("AIFC", comm(1, 1, 64, rate_44100, "fl64") + ssnd(f64be(0.5))),
     NYK_ENCODING_FLOAT,
     64,
     {0x40000000}},
    /* The offset field skips bytes before the first sample. */
    {"SsndOffsetIsSkipped",
     form("AIFF", comm(1, 1, 16) + ssnd("\xAA\xBB\x01\x02", 2)),
     NYK_ENCODING_SIGN2,
     16,
     {s16(0x0102)}},
};

// The name field becomes part of the test name, so it must be unique in its table and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Aiff, AiffByteOrder, testing::ValuesIn(order_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(AiffComments, ComtTextsAreJoinedAndAnnoAppended)
{
    Messages msgs;
    // After the number of comments, each entry holds a 4-byte time, a 2-byte marker, a 2-byte
    // length and the text. The length is 1 for each letter here, and the zero that evens out the
    // text is not counted.
    std::string comt = be16(2) + be32(0) + be16(0) + be16(1) + "a" + std::string(1, '\0') +
                       be32(0) + be16(0) + be16(1) + "b" + std::string(1, '\0');
    auto r = read_mem(form("AIFF", chunk("COMT", comt) + chunk("ANNO", "x=1\ny") +
                                       chunk("AUTH", "me") + comm(1, 1, 16) + ssnd("\0\0")));
    ASSERT_TRUE(r.opened) << msgs.all();
    // The two COMT texts join without a separator, the ANNO text is split at its newline, and the
    // AUTH chunk leaves no comment.
    EXPECT_EQ(r.comments, (std::vector<std::string>{"ab", "x=1", "y"}));
}

TEST(AiffComments, OneFiveLetterCommentIsPaddedWithASpaceAndCounted)
{
    nyk_test::SavedGlobals saved;
    nyk_init();
    nyk_get_globals()->repeatable = nyk_true;
    TempDir dir;
    nyk_oob_t oob{};
    nyk_append_comment(&oob.comments, "abcde");
    auto sig = nyk_test::signal_of(8000, 1, 16, 2);
    auto enc = nyk_test::encoding_of(NYK_ENCODING_SIGN2, 16);
    nyk_format_t* ft =
        nyk_open_write(dir.file("c.aiff").c_str(), &sig, &enc, nullptr, &oob, nullptr);
    // The list is freed before any sample is written, so neither the writes nor the header rewrite
    // on close may depend on the caller's comments.
    nyk_delete_comments(&oob.comments);
    ASSERT_NE(ft, nullptr);
    const nyk_sample_t two[2] = {s16(1), s16(2)};
    ASSERT_EQ(nyk_write(ft, two, 2), 2u);
    ASSERT_EQ(nyk_close(ft), NYK_SUCCESS);

    std::string f = read_file(dir.file("c.aiff"));
    // The size 16 is 2 for the number of comments, 8 for time, marker and length, and 6 for the
    // padded text. In repeatable mode the time is Unix time 0, expressed as seconds since 1904.
    const std::string expect_comt =
        "COMT" + be32(16) + be16(1) + be32(2082844800u) + be16(0) + be16(6) + "abcde ";
    // COMT comes straight after the 12 bytes of the FORM header, ahead of COMM.
    EXPECT_EQ(f.substr(12, expect_comt.size()), expect_comt);
    EXPECT_EQ(f.substr(4, 4), be32((uint32_t)f.size() - 8)); /* 46 + 24 + 4 data bytes */
    EXPECT_EQ(f.size(), 8 + 46 + 24 + 4u);
    auto r = read_path(dir.file("c.aiff"));
    EXPECT_EQ(r.comments, (std::vector<std::string>{"abcde "}));
}

TEST(AiffComments, TimeStampIsTheCurrentTimeUnlessRepeatable)
{
    nyk_test::SavedGlobals saved;
    nyk_init();
    nyk_get_globals()->repeatable = nyk_false;
    TempDir dir;
    nyk_oob_t oob{};
    nyk_append_comment(&oob.comments, "ab");
    auto sig = nyk_test::signal_of(8000, 1, 16, 0);
    nyk_format_t* ft =
        nyk_open_write(dir.file("t.aiff").c_str(), &sig, nullptr, nullptr, &oob, nullptr);
    nyk_delete_comments(&oob.comments);
    ASSERT_NE(ft, nullptr);
    ASSERT_EQ(nyk_close(ft), NYK_SUCCESS);
    std::string f = read_file(dir.file("t.aiff"));
    // The time starts at byte 22: 12 for FORM, 8 for the chunk header and 2 for the number of
    // comments. Each char passes through uint8_t first, as a signed char above 0x7F would spread
    // ones over the higher bytes.
    uint32_t stamp = (uint32_t)(uint8_t)f[22] << 24 | (uint32_t)(uint8_t)f[23] << 16 |
                     (uint32_t)(uint8_t)f[24] << 8 | (uint8_t)f[25];
    const uint64_t now = (uint64_t)time(nullptr) + 2082844800u;
    // The clock is read after the file was closed, so the stamp should not be later. If it were,
    // the unsigned difference would wrap to a huge number and fail as well.
    EXPECT_LE(now - stamp, 5u);
}

/* --------------------------------------------------------------- writing */

struct written {
    std::string bytes;
    // Holds -100 when the file could not be opened for writing, which sets a refused header apart
    // from a failed close.
    int close_rc;
};

written write_aiff(const char* type, nyk_encoding_t e, unsigned bits, unsigned channels,
                   const std::vector<nyk_sample_t>& samples, const nyk_oob_t* oob = nullptr,
                   double rate = 44100)
{
    TempDir dir;
    // The type serves as the file extension, and the open call gets no other hint about the
    // format.
    std::string path = dir.file(std::string("w.") + type);
    auto sig = nyk_test::signal_of(rate, channels, 32, samples.size());
    auto enc = nyk_test::encoding_of(e, bits);
    nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, &enc, nullptr, oob, nullptr);
    if (!ft)
        return {"", -100};
    nyk_write(ft, samples.data(), samples.size());
    // The bytes are read only after the close, because the header is rewritten then.
    int rc = nyk_close(ft);
    return {read_file(path), rc};
}

struct pad_case {
    const char* name;
    unsigned bits;
    unsigned channels;
    size_t samples;
    size_t file_size;
};

class AiffPadByte : public testing::TestWithParam<pad_case>
{
};

TEST_P(AiffPadByte, OddDataGetsAPadByteAndTheRealFrameCount)
{
    const pad_case& c = GetParam();
    std::vector<nyk_sample_t> in(c.samples, 0x12345678);
    auto w = write_aiff("aiff", NYK_ENCODING_SIGN2, c.bits, c.channels, in);
    ASSERT_EQ(w.close_rc, NYK_SUCCESS);
    EXPECT_EQ(w.bytes.size(), c.file_size);
    // Data bytes without the pad byte: three 24-bit samples give 9.
    const uint32_t data = (uint32_t)(c.samples * c.bits / 8);
    // Neither the FORM size nor the SSND size counts the trailing pad byte. With three 8-bit
    // samples the file has 58 bytes but the FORM size is 49, not 50.
    EXPECT_EQ(w.bytes.substr(4, 4), be32(46 + data));
    // The fields start at byte 20, after 12 bytes of FORM and 8 of chunk header. The last two
    // bytes belong to the rate and are compared with themselves, so only channels, frames and bits
    // are checked. Six stereo samples count as 3 frames.
    EXPECT_EQ(w.bytes.substr(20, 10), be16(c.channels) + be32((uint32_t)(c.samples / c.channels)) +
                                          be16(c.bits) + w.bytes.substr(28, 2));
    EXPECT_EQ(w.bytes.substr(38, 8), "SSND" + be32(data + 8));
    auto r = read_mem(w.bytes);
    // A pad byte taken for data would show here as a fourth 8-bit sample.
    EXPECT_EQ(r.samples.size(), c.samples);
}

const pad_case pad_cases[] = {
    {"Mono8BitThreeSamples", 8, 1, 3, 54 + 3 + 1},
    {"Mono8BitFourSamples", 8, 1, 4, 54 + 4},
    /* Three 24-bit samples are 9 bytes: odd too. */
    {"Mono24BitThreeSamples", 24, 1, 3, 54 + 9 + 1},
    {"Stereo16Bit", 16, 2, 6, 54 + 12},
};

INSTANTIATE_TEST_SUITE_P(Aiff, AiffPadByte, testing::ValuesIn(pad_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(AiffLoops, OneLoopWritesMarkAndInstAndReadsBack)
{
    Messages msgs;
    nyk_oob_t oob{};
    oob.instr.MIDInote = 60;
    oob.instr.MIDIlow = 10;
    oob.instr.MIDIhi = 100;
    oob.instr.nloops = 1;
    // The values are start 100, length 50, count 1 and type 1, as the read-back below confirms.
    oob.loops[0] = {100, 50, 1, 1};
    std::vector<nyk_sample_t> in(200, 0);
    auto w = write_aiff("aiff", NYK_ENCODING_SIGN2, 16, 1, in, &oob);
    ASSERT_EQ(w.close_rc, NYK_SUCCESS);
    // A loop is stored as two markers, 1 at its start and 3 at its end, 100 + 50 = 150. Each takes
    // 2 bytes of id, 4 of position and 2 of empty name, which with the marker count makes 18.
    const std::string mark =
        "MARK" + be32(18) + be16(2) + be16(1) + be32(100) + be16(0) + be16(3) + be32(150) + be16(0);
    // Six single bytes come first, then seven 16-bit fields, 20 bytes in all. The loop's type 1 is
    // followed by the marker ids 1 and 3, which must match those in MARK, and the second loop
    // stays zero.
    const std::string inst = "INST" + be32(20) + std::string("\x3c\0\x0a\x64\x01\x7f", 6) +
                             be16(0) + be16(1) + be16(1) + be16(3) + be16(0) + be16(0) + be16(0);
    const size_t at = 12 + 26; /* after FORM and COMM */
    EXPECT_EQ(w.bytes.substr(at, mark.size()), mark);
    EXPECT_EQ(w.bytes.substr(at + mark.size(), inst.size()), inst);
    // 84 is 4 for the type, 26 for COMM, 26 for MARK and 28 for INST. The SSND header adds 16 and
    // the 200 samples 400.
    EXPECT_EQ(w.bytes.substr(4, 4), be32(84 + 16 + 400));

    auto r = read_mem(w.bytes);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.instr.nloops, 1u);
    EXPECT_EQ(r.instr.loopmode, 0x41);
    EXPECT_EQ(r.instr.MIDInote, 60);
    EXPECT_EQ(r.instr.MIDIlow, 10);
    EXPECT_EQ(r.instr.MIDIhi, 100);
    EXPECT_EQ(r.loops[0].start, 100u);
    EXPECT_EQ(r.loops[0].length, 50u);
    EXPECT_EQ(r.loops[0].count, 1u);
    EXPECT_EQ(r.loops[0].type, 1);
    EXPECT_TRUE(msgs.saw("AIFF Loop markers:"));
    EXPECT_TRUE(msgs.saw("Loop 0: start:    100"));
    EXPECT_TRUE(msgs.saw(" type:  forward"));
    EXPECT_TRUE(msgs.saw("Unity MIDI Note: 60"));
}

TEST(AiffLoops, ReleaseLoopAloneAndMarkWithoutInst)
{
    // Marker names are a count byte and text, padded to an even length: one letter fills 2 bytes
    // by itself, while two letters need a zero to reach 4.
    const std::string marks =
        be16(2) + be16(7) + be32(10) + "\x01x" + be16(8) + be32(30) + std::string("\x02yz\0", 4);
    // The first loop is all zero and the second refers to markers 7 and 8, so ids are looked up by
    // value and need not start at 1.
    const std::string inst = std::string("\x3c\0\x0a\x64\x01\x7f", 6) + be16(0) + be16(0) +
                             be16(0) + be16(0) + be16(2) + be16(7) + be16(8);
    auto r = read_mem(
        form("AIFF", comm(1, 1, 16) + chunk("MARK", marks) + chunk("INST", inst) + ssnd("\0\0")));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.instr.nloops, 1u);
    EXPECT_EQ(r.instr.loopmode, 0x42);
    // The release loop keeps its place at index 1 although nloops is 1, so nloops is no bound for
    // the index here. Its length is the marker distance, 30 - 10.
    EXPECT_EQ(r.loops[1].start, 10u);
    EXPECT_EQ(r.loops[1].length, 20u);

    auto alone = read_mem(form("AIFF", comm(1, 1, 16) + chunk("MARK", marks) + ssnd("\0\0")));
    ASSERT_TRUE(alone.opened);
    // Markers alone make no loop; it takes an INST chunk to refer to them.
    EXPECT_EQ(alone.instr.nloops, 0u);
}

struct encoding_case {
    const char* name;
    const char* type;
    nyk_encoding_t encoding;
    unsigned bits;
    const char* form_type;
    const char* compression; /* AIFF-C only */
    // The FORM size without the data. Plain AIFF has 4 + 26 + 16 = 46; AIFC with NONE adds 12 for
    // FVER and 20 in COMM to reach 78, and the float types take six more.
    uint32_t header_size;
};

class AiffRoundTrip : public testing::TestWithParam<encoding_case>
{
};

TEST_P(AiffRoundTrip, EveryWritableEncodingReadsBackExactly)
{
    const encoding_case& c = GetParam();
    const unsigned channels = 2;
    const size_t frames = 501;
    // A 32-bit float has 24 bits of precision besides its sign, so 25-bit samples pass through
    // exactly. A 64-bit float holds any 32-bit sample. More bits in the input would break the
    // exact comparison for fl32.
    const unsigned significant =
        c.encoding == NYK_ENCODING_FLOAT ? (c.bits == 32 ? 25 : 32) : c.bits;
    auto in = nyk_test::gen_samples_bits(frames, channels, significant, 3);
    auto w = write_aiff(c.type, c.encoding, c.bits, channels, in);
    ASSERT_EQ(w.close_rc, NYK_SUCCESS);
    // 501 stereo frames are 1002 samples, so even 8-bit data have an even size and no pad byte
    // enters the sums.
    const uint32_t data = (uint32_t)(in.size() * c.bits / 8);
    EXPECT_EQ(w.bytes.substr(0, 12), "FORM" + be32(c.header_size + data) + c.form_type);
    if (*c.compression) {
        // The compression type sits at byte 50: 12 of FORM, 12 of FVER, then 8 of chunk header and
        // 18 of fixed fields within COMM.
        EXPECT_EQ(w.bytes.substr(12 + 12 + 26, 4), c.compression);
    }
    auto r = read_mem(w.bytes, nullptr);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.encoding, c.encoding);
    EXPECT_EQ(r.bits, c.bits);
    EXPECT_EQ(r.length, in.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both sample lists.
    EXPECT_TRUE(r.samples == in);
}

const encoding_case encoding_cases[] = {
    {"Aiff8", "aiff", NYK_ENCODING_SIGN2, 8, "AIFF", "", 46},
    {"Aiff16", "aif", NYK_ENCODING_SIGN2, 16, "AIFF", "", 46},
    {"Aiff24", "aiff", NYK_ENCODING_SIGN2, 24, "AIFF", "", 46},
    {"Aiff32", "aiff", NYK_ENCODING_SIGN2, 32, "AIFF", "", 46},
    {"Aifc8", "aifc", NYK_ENCODING_SIGN2, 8, "AIFC", "NONE", 78},
    {"Aifc16", "aiffc", NYK_ENCODING_SIGN2, 16, "AIFC", "NONE", 78},
    {"Aifc24", "aifc", NYK_ENCODING_SIGN2, 24, "AIFC", "NONE", 78},
    {"Aifc32", "aifc", NYK_ENCODING_SIGN2, 32, "AIFC", "NONE", 78},
    {"AifcFloat32", "aifc", NYK_ENCODING_FLOAT, 32, "AIFC", "fl32", 84},
    {"AifcFloat64", "aifc", NYK_ENCODING_FLOAT, 64, "AIFC", "fl64", 84},
};

INSTANTIATE_TEST_SUITE_P(Aiff, AiffRoundTrip, testing::ValuesIn(encoding_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(AiffHeader, AifcLayoutIsFixed)
{
    auto w = write_aiff("aifc", NYK_ENCODING_SIGN2, 16, 1, std::vector<nyk_sample_t>(2, 0));
    ASSERT_EQ(w.close_rc, NYK_SUCCESS);
    // The whole file is compared, so any added chunk, changed order or different padding fails.
    // The FORM size 82 is the fixed 78 plus 4 data bytes, and the SSND size 12 is those 4 plus its
    // two fields.
    const std::string expect = "FORM" + be32(82) + "AIFC" + "FVER" + be32(4) + be32(0xA2805140u) +
                               "COMM" + be32(38) + be16(1) + be32(2) + be16(16) + rate_44100 +
                               "NONE" + "\x0e" + "not compressed" + std::string(1, '\0') + "SSND" +
                               be32(12) + be32(0) + be32(0) + std::string(4, '\0');
    EXPECT_EQ(w.bytes, expect);
}

TEST(AiffHeader, RatesSurviveTheExtendedNumber)
{
    // Every rate has an exact binary form, including 11025.5 and 0.25, so the values read back can
    // be compared for equality.
    const double rates[] = {8000, 44100, 11025.5, 192000, 1, 2822400, 0.25};
    for (double rate : rates) {
        auto w = write_aiff("aiff", NYK_ENCODING_SIGN2, 16, 1, {0}, nullptr, rate);
        ASSERT_EQ(w.close_rc, NYK_SUCCESS);
        if (rate == 8000) {
            EXPECT_EQ(w.bytes.substr(28, 10), rate_8000);
        }
        auto r = read_mem(w.bytes);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.rate, rate);
    }
}

TEST(AiffHeader, FloatAsksForAifcAndPlainAiffTakesIntegers)
{
    /* Plain AIFF has no float type: the output choice takes its widest
     * integer encoding instead. */
    auto w = write_aiff("aiff", NYK_ENCODING_FLOAT, 32, 1, {0x40000000});
    ASSERT_EQ(w.close_rc, NYK_SUCCESS);
    auto r = read_mem(w.bytes);
    EXPECT_EQ(r.encoding, NYK_ENCODING_SIGN2);
    EXPECT_EQ(r.bits, 32u);
    EXPECT_EQ(r.samples, std::vector<nyk_sample_t>{0x40000000});
}

TEST(AiffHeader, ChannelsBeyondTheSixteenBitFieldAreRefused)
{
    Messages msgs(1);
    // A 16-bit field ends at 65535. The result -100 shows that the open itself fails, before any
    // sample is written.
    EXPECT_EQ(write_aiff("aiff", NYK_ENCODING_SIGN2, 16, 70000, {}).close_rc, -100);
    EXPECT_TRUE(msgs.saw("70000 channels do not fit in an AIFF header")) << msgs.all();
}

TEST(AiffRead, SeekLandsOnTheSample)
{
    std::vector<nyk_sample_t> in = nyk_test::gen_samples_bits(100, 2, 16, 9);
    auto w = write_aiff("aiff", NYK_ENCODING_SIGN2, 16, 2, in);
    TempDir dir;
    write_file(dir.file("s.aiff"), w.bytes);
    nyk_format_t* ft = nyk_open_read(dir.file("s.aiff").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // The position counts samples, not frames: 50 is the first sample of frame 25 in this stereo
    // file.
    ASSERT_EQ(nyk_seek(ft, 50, NYK_SEEK_SET), NYK_SUCCESS);
    nyk_sample_t got[4];
    ASSERT_EQ(nyk_read(ft, got, 4), 4u);
    EXPECT_EQ(std::vector<nyk_sample_t>(got, got + 4),
              std::vector<nyk_sample_t>(in.begin() + 50, in.begin() + 54));
    nyk_close(ft);
}

TEST(AiffRead, TailChunksOfAPipeAreReported)
{
    Messages msgs(2);
    // One marker with an empty name takes 2 + 2 + 4 + 2 = 10 bytes, the size that the message must
    // report.
    const std::string marks = be16(1) + be16(1) + be32(0) + std::string(2, '\0');
    TempDir dir;
    // The single 8-bit sample is followed by a pad byte, so the reader has to step over it to find
    // MARK. Both chunks come after the data, where a stream that cannot seek reaches them only
    // once the samples are read.
    write_file(dir.file("t.aiff"), form("AIFF", comm(1, 1, 8) + ssnd("\x10") +
                                                    chunk("MARK", marks) + chunk("APPL", "abc")));
    auto r = read_pipe(dir.file("t.aiff"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.samples.size(), 1u);
    EXPECT_TRUE(msgs.saw("Ignoring AIFF tail chunk: `MARK', 10 bytes long")) << msgs.all();
    EXPECT_TRUE(msgs.saw("You're stripping MIDI/loop info!"));
    EXPECT_TRUE(msgs.saw("Ignoring AIFF tail chunk: `APPL', 3 bytes long"));
}

/* --------------------------------------------------------------- damage */

struct bad_case {
    const char* name;
    std::string file;
    // An empty string means that no message is looked for, not that none may appear.
    const char* message;
    bool opens;
    // Compared only when the file is expected to open.
    size_t samples;
};

std::vector<bad_case> bad_cases()
{
    // These two agree, two mono 16-bit frames and four data bytes, so rows whose damage lies
    // elsewhere still expect 2 samples.
    const std::string ok_comm = comm(1, 2, 16);
    const std::string ok_ssnd = ssnd(two16);
    // Each text fits its 16-bit length field, but the 70000 characters of both together exceed
    // 65535.
    std::string long_comt = be16(2) + be32(0) + be16(0) + be16(40000) + std::string(40000, 'x') +
                            be32(0) + be16(0) + be16(30000) + std::string(30000, 'y');
    // An exponent of all ones with only the top mantissa bit set is infinity in the extended
    // format.
    std::string inf_rate("\x7F\xFF\x80\0\0\0\0\0\0\0", 10);
    // Sizes are the main danger in these rows. An SSND size of 4 is less than its two fields, so
    // subtracting 8 unsigned would wrap, and 0 samples are expected. 0xFFFFFFF0 plus 16 is 0 in 32
    // bits, so skipping such a chunk must not wrap either. An odd chunk must be passed with or
    // without its pad byte, and bad marker data must not stop the samples from being read.
    return {
        {"NotForm", "RIFF" + be32(4) + "AIFF", "AIFF header does not begin with magic word `FORM'",
         false, 0},
        {"Empty", "", "AIFF header does not begin with magic word `FORM'", false, 0},
        {"WrongFormType", form("WAVE", ok_comm + ok_ssnd),
         "AIFF `FORM' chunk does not specify `AIFF' or `AIFC' as type", false, 0},
        {"NoSsnd", form("AIFF", ok_comm), "Missing SSND chunk in AIFF file", false, 0},
        {"Fl32With64Bits", form("AIFC", comm(1, 1, 64, rate_44100, "fl32") + ok_ssnd),
         "Sample size of 64 is not consistent with `fl32' compression type", false, 0},
        {"Fl64With32Bits", form("AIFC", comm(1, 1, 32, rate_44100, "fl64") + ok_ssnd),
         "Sample size of 32 is not consistent with `fl64' compression type", false, 0},
        {"UlawCompression", form("AIFC", comm(1, 1, 8, rate_44100, "ulaw") + ok_ssnd),
         "Unsupported AIFC compression type `ulaw'", false, 0},
        {"FortyBitSamples", form("AIFF", comm(1, 1, 40) + ok_ssnd),
         "unsupported sample size in AIFF header: 40", false, 0},
        {"SixtyFourBitIntegers", form("AIFF", comm(1, 1, 64) + ok_ssnd),
         "unsupported sample size in AIFF header: 64", false, 0},
        {"NoComm", form("AIFF", ok_ssnd), "Bogus AIFF file: no COMM section.", false, 0},
        {"InfiniteRate", form("AIFF", comm(1, 2, 16, inf_rate) + ok_ssnd),
         "invalid sample rate in AIFF header", false, 0},
        {"RateCutShort", form("AIFF", "COMM" + be32(18) + be16(1) + be32(1) + be16(16) + "\x40"),
         "Missing SSND chunk in AIFF file", false, 0},
        {"AnnoCutShort", form("AIFF", ok_comm + "ANNO" + be32(100) + "abc"),
         "AIFF: Unexpected EOF in Annotation: header", false, 0},
        {"ComtCutShort", form("AIFF", ok_comm + "COMT" + be32(100) + be16(1) + be32(0)),
         "AIFF: Unexpected EOF in Comment: header", false, 0},
        {"ComtTooLong", form("AIFF", chunk("COMT", long_comt) + ok_comm + ok_ssnd),
         "AIFF: Comment too long in Comment: header", false, 0},
        {"HugeChunkBeforeSsnd", form("AIFF", ok_comm + "JUNK" + be32(0xFFFFFFF0u) + ok_ssnd),
         "Missing SSND chunk in AIFF file", false, 0},
        {"SsndLongerThanTheFile",
         form("AIFF", ok_comm + "SSND" + be32(1000) + be32(0) + be32(0) + two16), "", true, 2},
        {"SsndShorterThanItsFields", form("AIFF", ok_comm + "SSND" + be32(4) + be32(0) + be32(0)),
         "", true, 0},
        {"OffsetBeyondTheData", form("AIFF", ok_comm + ssnd(two16, 9)),
         "unexpected EOF while skipping AIFF offset", false, 0},
        {"OddUnknownChunkUnpadded", form("AIFF", chunk_unpadded("junk", "abc") + ok_comm + ok_ssnd),
         "", true, 2},
        {"OddUnknownChunkPadded", form("AIFF", chunk("junk", "abc") + ok_comm + ok_ssnd), "", true,
         2},
        {"BlockSizeIsIgnoredWithAWarning", form("AIFF", ok_comm + ssnd(two16, 0, 4096)),
         "AIFF header has invalid blocksize.  Ignoring but expect a premature EOF", true, 2},
        {"MarkCountBeyondTheChunk", form("AIFF", ok_comm + chunk("MARK", be16(1000)) + ok_ssnd), "",
         true, 2},
        {"MarkNameBeyondTheChunk",
         form("AIFF", ok_comm + chunk("MARK", be16(1) + be16(1) + be32(5) + "\xFFzz") + ok_ssnd),
         "", true, 2},
        {"ZeroChannels", form("AIFF", comm(0, 2, 16) + ok_ssnd), "", true, 2},
    };
}

class DamagedAiff : public testing::TestWithParam<bad_case>
{
};

TEST_P(DamagedAiff, IsReadAsFarAsSoundOrRefusedWithAMessage)
{
    const bad_case& c = GetParam();
    TempDir dir;
    write_file(dir.file("bad.aiff"), c.file);
    // Each damaged file must give the same result by path and through the pipe, so the outcome may
    // not depend on being able to seek.
    for (int from_file = 1; from_file >= 0; --from_file) {
        Messages msgs(2);
        auto r =
            from_file ? read_path(dir.file("bad.aiff"), "aiff") : read_pipe(dir.file("bad.aiff"));
        EXPECT_EQ(r.opened, c.opens) << msgs.all();
        if (c.opens) {
            EXPECT_EQ(r.samples.size(), c.samples) << (from_file ? "file" : "pipe");
        }
        if (*c.message) {
            EXPECT_TRUE(msgs.saw(c.message)) << "messages:\n" << msgs.all();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Aiff, DamagedAiff, testing::ValuesIn(bad_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(AiffRead, NoCommWithTheUsersFormatStillFails)
{
    Messages msgs(2);
    std::string f = form("AIFF", ssnd(two16));
    // The caller supplies rate, channels and encoding, yet these do not stand in for the absent
    // COMM chunk. The open still fails, with another message than the NoComm row expects.
    auto sig = nyk_test::signal_of(8000, 1);
    auto enc = nyk_test::encoding_of(NYK_ENCODING_SIGN2, 16);
    auto r = read_stream(nyk_open_mem_read(f.data(), f.size(), &sig, &enc, "aiff"));
    EXPECT_FALSE(r.opened);
    EXPECT_TRUE(msgs.saw("invalid format for this file type")) << msgs.all();
}

} // namespace
