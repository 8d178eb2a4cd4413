/* The Sun/NeXT AU handler: the four magics and their byte orders, header
 * sizes and the information text, unknown data sizes, G.721 and G.723 data
 * through the decoders, every writable encoding read back, the header
 * rewrite on close, and damaged headers refused with a message. */
#include "codecs/g72x.h"
#include "nyk/nyk.h"
#include "nyk_messages.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using nyk_test::put_be32;
using nyk_test::put_le32;
using nyk_test::read_file;
using nyk_test::TempDir;
using nyk_test::write_file;

using nyk_test::Messages;

std::string be32(uint32_t v)
{
    std::string s;
    put_be32(s, v);
    return s;
}
std::string le32(uint32_t v)
{
    std::string s;
    put_le32(s, v);
    return s;
}

/* A header in the magic's byte order followed by info text and data. */
std::string au(const std::string& magic, bool big, uint32_t header_size, uint32_t data_size,
               uint32_t code, uint32_t rate, uint32_t channels, const std::string& rest)
{
    // One function writes all five fields, so the header has a single byte order. Neither the
    // magic nor the two sizes are checked against the rest: callers must pass a matching flag and
    // work out header_size and data_size themselves, which is also how the damaged files further
    // down are made to lie about their sizes.
    auto f = big ? be32 : le32;
    return magic + f(header_size) + f(data_size) + f(code) + f(rate) + f(channels) + rest;
}

using nyk_test::read_mem;
using nyk_test::read_path;
using nyk_test::read_result;
using nyk_test::read_stream;

// Places a 16-bit value in the top half of a sample, the scale the library's samples use. The
// shift is done on an unsigned value so that negative input is well defined: s16(-1) is
// 0xFFFF0000. The int16_t cast wraps anything outside 16 bits, so callers must clip first.
nyk_sample_t s16(int v) { return (nyk_sample_t)((uint32_t)(int16_t)v << 16); }

// One magic with the byte order it stands for. The report field is only the middle of the expected
// message, between "found " and " identifier".
struct magic_case {
    const char* name;
    std::string magic;
    bool big;
    const char* report;
};

class AuMagic : public testing::TestWithParam<magic_case>
{
};

TEST_P(AuMagic, SetsTheByteOrderOfHeaderAndData)
{
    const magic_case& c = GetParam();
    // The same value, 0x0102, is laid out in whichever order the magic promises, so one expected
    // sample serves all four cases. A reader that swapped only the header fields would give 0x0201
    // in half of them.
    const std::string data = c.big ? std::string("\x01\x02", 2) : std::string("\x02\x01", 2);
    Messages msgs;
    auto r = read_mem(au(c.magic, c.big, 28, 2, 3, 8000, 1, std::string(4, '\0') + data));
    ASSERT_TRUE(r.opened) << msgs.all();
    EXPECT_EQ(r.rate, 8000);
    EXPECT_EQ(r.encoding, NYK_ENCODING_SIGN2);
    EXPECT_EQ(r.bits, 16u);
    EXPECT_EQ(r.samples, std::vector<nyk_sample_t>{s16(0x0102)});
    EXPECT_TRUE(msgs.saw(std::string("found ") + c.report + " identifier")) << msgs.all();
}

// The two DEC magics contain a zero byte, so they are built with an explicit length of 4. Built
// from the bare literal, the first would be an empty string and the second would lose its last
// byte.
const magic_case magic_cases[] = {
    {"SndIsBigEndian", ".snd", true, "big-endian `.snd'"},
    {"DnsIsLittleEndian", "dns.", false, "little-endian `.snd'"},
    {"DecIsLittleEndian", std::string("\0ds.", 4), false, "little-endian `\\0ds.' (for DEC)"},
    {"DecReversedIsBigEndian", std::string(".sd\0", 4), true, "big-endian `\\0ds.'"},
};

// The generator turns the name field into the test's suffix, so names must be unique within the
// table and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Au, AuMagic, testing::ValuesIn(magic_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(AuRead, UnknownDataSizeTakesTheLengthFromTheFile)
{
    TempDir dir;
    // 0xFFFFFFFF in the data size field means unknown. The 10 bytes after the header make 5
    // samples of 16 bits. With two channels that is two and a half frames, and the last lone
    // sample is still expected, since lengths count samples over all channels.
    write_file(dir.file("u.au"),
               au(".snd", true, 24, 0xFFFFFFFFu, 3, 8000, 2, std::string(10, 'x')));
    Messages msgs(2);
    auto r = read_stream(nyk_open_read(dir.file("u.au").c_str(), nullptr, nullptr, nullptr));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.length, 5u);
    EXPECT_EQ(r.samples.size(), 5u);
    /* 24 is the bare header: a warning that it holds no text, no more. */
    EXPECT_TRUE(msgs.saw("header size 24 is too small"));
}

TEST(AuRead, InformationTextBecomesComments)
{
    // Header size 32 leaves 8 bytes of text after the 24 fixed ones. The newline parts two
    // comments and the zero byte ends the text, so "zz" must not show up. The explicit length
    // keeps that zero byte in the string, and 0x7f is then the single data byte.
    auto r = read_mem(au(".snd", true, 32, 1, 1, 8000, 1, std::string("a=1\nb\0zz", 8) + "\x7f"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.comments, (std::vector<std::string>{"a=1", "b"}));
    EXPECT_EQ(r.encoding, NYK_ENCODING_ULAW);
    EXPECT_EQ(r.samples.size(), 1u);
}

/* Packs codes least significant bit first, as the reader unpacks them. */
std::string pack_codes(const std::vector<int>& codes, unsigned bits)
{
    std::string s;
    uint32_t acc = 0;
    unsigned n = 0;
    for (int c : codes) {
        // Fewer than 8 bits are pending here, so a new code lands just above them and the
        // accumulator cannot overflow with these small widths. With 4-bit codes 7, 7, 9, 0 the
        // first pair gives 0x77 and the second 0x09.
        acc |= (uint32_t)c << n;
        n += bits;
        while (n >= 8) {
            s.push_back((char)(acc & 0xFF));
            acc >>= 8;
            n -= 8;
        }
    }
    // Leftover bits go out in a last byte whose upper bits are zero. The 240 codes used below fill
    // whole bytes at 3, 4 and 5 bits (90, 120 and 150 bytes), so they leave nothing for this step.
    if (n)
        s.push_back((char)acc);
    return s;
}

// Ties the encoding number in the header to the code width, the encoding the reader should report,
// and the decoder that computes the expected samples.
struct g72x_case {
    const char* name;
    uint32_t code;
    unsigned bits;
    nyk_encoding_t encoding;
    int (*decoder)(int, int, nki_g72x_state*);
};

class AuG72x : public testing::TestWithParam<g72x_case>
{
};

TEST_P(AuG72x, CodesGoThroughTheDecoderAndSeekingIsRefused)
{
    const g72x_case& c = GetParam();
    std::vector<int> codes;
    // The mask keeps each code within its width, and the i / 13 term shifts the sequence so that
    // it does not simply repeat. A count divisible by 8 matters: with padding bits in the last
    // byte, the length derived from the data size could exceed the number of codes.
    for (int i = 0; i < 240; ++i)
        codes.push_back((i * 7 + i / 13) & ((1 << c.bits) - 1));
    const std::string data = pack_codes(codes, c.bits);
    std::vector<nyk_sample_t> expect;
    nki_g72x_state s;
    // The state is set up once and carried through all codes, because each output of these
    // adaptive decoders depends on the codes before it. Resetting it inside the loop would give
    // other samples than the reader's.
    nki_g72x_init_state(&s);
    for (int code : codes) {
        /* Damaged-looking code runs reconstruct beyond 16 bits: clipped. */
        const int v = c.decoder(code, NKI_G72X_LINEAR, &s);
        // Clipping has to come before s16, whose cast would turn 32768 into -32768.
        expect.push_back(s16(v > 32767 ? 32767 : v < -32768 ? -32768 : v));
    }

    TempDir dir;
    write_file(dir.file("g.au"), au(".snd", true, 32, (uint32_t)data.size(), c.code, 8000, 1,
                                    std::string(8, '\0') + data));
    nyk_format_t* ft = nyk_open_read(dir.file("g.au").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->encoding.encoding, c.encoding);
    EXPECT_EQ(ft->encoding.bits_per_sample, c.bits);
    EXPECT_EQ(ft->signal.length, data.size() * 8 / c.bits);
    // The refused seek must also leave the stream untouched: the read that follows still expects
    // all the samples from the first one.
    EXPECT_EQ(nyk_seek(ft, 10, NYK_SEEK_SET), NYK_EOF);
    auto r = read_stream(ft);
    EXPECT_EQ(r.samples, expect);
}

// Both G.723 rows report the same encoding and differ only in bits per sample, which is why the
// test checks the two together.
const g72x_case g72x_cases[] = {
    {"G721", 23, 4, NYK_ENCODING_G721, nki_g721_decoder},
    {"G723_24", 25, 3, NYK_ENCODING_G723, nki_g723_24_decoder},
    {"G723_40", 26, 5, NYK_ENCODING_G723, nki_g723_40_decoder},
};

INSTANTIATE_TEST_SUITE_P(Au, AuG72x, testing::ValuesIn(g72x_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(AuRead, G721FirstSamplesAreTheHandWorkedOnes)
{
    /* Codes 7, 7, 9, 0 packed low nibble first: 0x77, 0x09. */
    auto r = read_mem(au(".snd", true, 24, 2, 23, 8000, 1, "\x77\x09"));
    ASSERT_TRUE(r.opened);
    // The fourth sample is compared with itself, so the worked values cover the first three and
    // the vector's length covers the count.
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{s16(88), s16(104), s16(-100), r.samples[3]}));
}

/* -------------------------------------------------------------- writing */

struct write_case {
    const char* name;
    nyk_encoding_t encoding;
    unsigned bits;
    uint32_t code;
};

class AuRoundTrip : public testing::TestWithParam<write_case>
{
};

// Writes the samples to a temporary file and returns its bytes, or an empty string if opening or
// closing fails. The default for announced is all ones, meaning the true sample count, because 0
// is itself a case to test: a signal with no stated length.
std::string write_au(const std::vector<nyk_sample_t>& in, unsigned channels, nyk_encoding_t e,
                     unsigned bits, const nyk_oob_t* oob = nullptr, bool opposite = false,
                     uint64_t announced = ~(uint64_t)0)
{
    TempDir dir;
    auto sig =
        nyk_test::signal_of(44100, channels, 32, announced == ~(uint64_t)0 ? in.size() : announced);
    auto enc = nyk_test::encoding_of(e, bits);
    enc.opposite_endian = opposite ? nyk_true : nyk_false;
    nyk_format_t* ft = nyk_open_write(dir.file("w.au").c_str(), &sig, &enc, nullptr, oob, nullptr);
    if (!ft)
        return "";
    nyk_write(ft, in.data(), in.size());
    // The file is read only after a successful close, since closing is what puts the final data
    // size into the header.
    if (nyk_close(ft) != NYK_SUCCESS)
        return "";
    return read_file(dir.file("w.au"));
}

TEST_P(AuRoundTrip, EveryWritableEncodingReadsBackExactly)
{
    const write_case& c = GetParam();
    const unsigned channels = 2;
    // Two channels of 333 frames make 666 samples, so the index cast to a byte passes through all
    // 256 u-law or A-law codes more than twice.
    const size_t frames = 333;
    std::vector<nyk_sample_t> in;
    // Samples must be exact in the target encoding for an equality check to hold. A 32-bit float
    // has a 24-bit significand plus a sign, hence 25 bits for it, while a 64-bit float holds full
    // 32-bit samples exactly.
    if (c.encoding == NYK_ENCODING_ULAW || c.encoding == NYK_ENCODING_ALAW) {
        /* Every code decodes to a value that encodes back to itself. */
        for (size_t i = 0; i < frames * channels; ++i)
            in.push_back(c.encoding == NYK_ENCODING_ULAW ? nyk_ulaw_to_sample((uint8_t)i)
                                                         : nyk_alaw_to_sample((uint8_t)i));
    } else {
        in = nyk_test::gen_samples_bits(
            frames, channels, c.encoding == NYK_ENCODING_FLOAT ? (c.bits == 32 ? 25 : 32) : c.bits,
            4);
    }
    for (int opposite = 0; opposite <= 1; ++opposite) {
        std::string f = write_au(in, channels, c.encoding, c.bits, nullptr, opposite);
        ASSERT_FALSE(f.empty());
        const bool big = !opposite; /* on this little-endian machine */
        EXPECT_EQ(f.substr(0, 4), big ? ".snd" : std::string("\0ds.", 4));
        EXPECT_EQ(f.substr(12, 4), big ? be32(c.code) : le32(c.code));
        // The size field counts bytes: 666 samples of 24 bits give 1998. Like the magic and the
        // encoding number, it must change byte order with the opposite flag.
        EXPECT_EQ(f.substr(8, 4), big ? be32((uint32_t)(in.size() * c.bits / 8))
                                      : le32((uint32_t)(in.size() * c.bits / 8)));
        auto r = read_mem(f);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.encoding, c.encoding);
        EXPECT_EQ(r.bits, c.bits);
        EXPECT_EQ(r.channels, channels);
        EXPECT_EQ(r.rate, 44100);
        EXPECT_TRUE(r.samples == in) << c.name << (opposite ? " little-endian" : "");
    }
}

const write_case write_cases[] = {
    {"Ulaw", NYK_ENCODING_ULAW, 8, 1},       {"Alaw", NYK_ENCODING_ALAW, 8, 27},
    {"Signed8", NYK_ENCODING_SIGN2, 8, 2},   {"Signed16", NYK_ENCODING_SIGN2, 16, 3},
    {"Signed24", NYK_ENCODING_SIGN2, 24, 4}, {"Signed32", NYK_ENCODING_SIGN2, 32, 5},
    {"Float32", NYK_ENCODING_FLOAT, 32, 6},  {"Float64", NYK_ENCODING_FLOAT, 64, 7},
};

INSTANTIATE_TEST_SUITE_P(Au, AuRoundTrip, testing::ValuesIn(write_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(AuWrite, OneCharacterCommentGivesHeaderSize28)
{
    nyk_oob_t oob{};
    nyk_append_comment(&oob.comments, "x");
    std::string f = write_au({s16(1), s16(-1)}, 1, NYK_ENCODING_SIGN2, 16, &oob);
    nyk_delete_comments(&oob.comments);
    // The sizes fit text stored with a terminating zero and padded to a multiple of 4: "x" takes 2
    // bytes, padded to 4, for a header of 28. No comment still takes 4, and "abcd" takes 5, padded
    // to 8, for 32.
    const std::string expect = ".snd" + be32(28) + be32(4) + be32(3) + be32(44100) + be32(1) +
                               std::string("x\0\0\0", 4) + std::string("\x00\x01\xFF\xFF", 4);
    EXPECT_EQ(f, expect);
    std::string bare = write_au({0}, 1, NYK_ENCODING_SIGN2, 16);
    EXPECT_EQ(bare.substr(4, 4), be32(28));
    // The comment list is used a second time, so the delete above must have left it empty.
    // Otherwise "x" would still be part of the text and the header size would not be 32.
    nyk_append_comment(&oob.comments, "abcd");
    std::string four = write_au({0}, 1, NYK_ENCODING_SIGN2, 16, &oob);
    nyk_delete_comments(&oob.comments);
    EXPECT_EQ(four.substr(4, 4), be32(32));
}

TEST(AuWrite, HeaderIsRewrittenWithTheCountWritten)
{
    /* Announced 100 samples, wrote 6: the data size is put right at the
     * close; announced nothing, the size stays right too. */
    std::vector<nyk_sample_t> six(6, s16(5));
    // Six 16-bit samples are 12 bytes, where the announced 100 would have been 200.
    EXPECT_EQ(write_au(six, 2, NYK_ENCODING_SIGN2, 16, nullptr, false, 100).substr(8, 4), be32(12));
    EXPECT_EQ(write_au(six, 2, NYK_ENCODING_SIGN2, 16, nullptr, false, 0).substr(8, 4), be32(12));
}

TEST(AuWrite, PipeOutputWithoutALengthSaysUnknown)
{
    Messages msgs(2);
    TempDir dir;
    auto sig = nyk_test::signal_of(8000, 1, 16, 0);
    auto enc = nyk_test::encoding_of(NYK_ENCODING_SIGN2, 16);
    const std::string path = dir.file("p.fifo");
    // Opening a FIFO for writing blocks until something opens it for reading, so the cat process
    // has to be started before nyk_open_write. The name ends in .fifo, so the "au" type is passed
    // explicitly.
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    /* The reader end: a shell copies the pipe into a file. */
    FILE* reader = popen(("cat " + path + " > " + dir.file("p.au")).c_str(), "w");
    ASSERT_NE(reader, nullptr);
    nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, &enc, "au", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    const nyk_sample_t two[2] = {s16(1), s16(2)};
    EXPECT_EQ(nyk_write(ft, two, 2), 2u);
    EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);
    // Waits for the copy to finish before p.au is read. It has to follow nyk_close, because cat
    // sees the end of its input only once the writing end is closed.
    pclose(reader);
    EXPECT_TRUE(msgs.saw("can't seek in output file")) << msgs.all();
    std::string f = read_file(dir.file("p.au"));
    EXPECT_EQ(f.substr(8, 4), be32(0xFFFFFFFFu));
    auto r = read_mem(f);
    EXPECT_EQ(r.samples.size(), 2u);
}

/* --------------------------------------------------------------- damage */

struct bad_case {
    const char* name;
    std::string file;
    const char* message;
    bool opens;
    size_t samples;
};

std::vector<bad_case> bad_cases()
{
    // Where a file opens, the expected count comes from the bytes present: 6 bytes after a claim
    // of 1000 give 3 samples, and 3 bytes give 1 with the odd byte dropped. HeaderCutShort ends
    // after 12 of the 24 fixed bytes.
    return {
        {"NoMagic", "RIFF" + std::string(30, '\0'), "au: can't find Sun/NeXT/DEC identifier", false,
         0},
        {"ShortMagic", ".sn", "au: can't find Sun/NeXT/DEC identifier", false, 0},
        {"HeaderCutShort", ".snd" + be32(24) + be32(2), "", false, 0},
        {"HeaderSizeBelow24", au(".snd", true, 20, 2, 3, 8000, 1, "\0\0"),
         "header size 20 is too small", false, 0},
        {"Encoding8", au(".snd", true, 24, 2, 8, 8000, 1, "\0\0"),
         "unsupported encoding `Fragmented sampled data' (0x8)", false, 0},
        {"EncodingG722", au(".snd", true, 24, 2, 24, 8000, 1, "\0\0"),
         "unsupported encoding `G.722 ADPCM' (0x18)", false, 0},
        {"EncodingBeyondTheNames", au(".snd", true, 24, 2, 99, 8000, 1, "\0\0"),
         "unsupported encoding `Unknown' (0x63)", false, 0},
        {"InfoTextBeyondTheFile", au(".snd", true, 0x7FFFFFF0u, 2, 3, 8000, 1, "abc"), "", false,
         0},
        {"DataSizeBeyondTheFile", au(".snd", true, 24, 1000, 3, 8000, 1, std::string(6, '\0')),
         "file length indicates", true, 3},
        {"OddDataDropsTheHalfSample", au(".snd", true, 24, 3, 3, 8000, 1, std::string(3, '\0')), "",
         true, 1},
        {"RateZero", au(".snd", true, 24, 2, 3, 0, 1, "\0\0"), "sampling rate was not specified",
         false, 0},
    };
}

class DamagedAu : public testing::TestWithParam<bad_case>
{
};

TEST_P(DamagedAu, IsReadAsFarAsSoundOrRefusedWithAMessage)
{
    const bad_case& c = GetParam();
    TempDir dir;
    write_file(dir.file("bad.au"), c.file);
    // Each file is read twice, by path and then through a pipe from cat, so that the handler is
    // tested with and without seeking. Both ways must agree on whether the file opens and on the
    // sample count.
    for (int from_file = 1; from_file >= 0; --from_file) {
        Messages msgs(2);
        auto r =
            from_file
                ? read_stream(nyk_open_read(dir.file("bad.au").c_str(), nullptr, nullptr, "au"))
                : read_stream(nyk_open_read(("|cat " + dir.file("bad.au")).c_str(), nullptr,
                                            nullptr, "au"));
        EXPECT_EQ(r.opened, c.opens) << msgs.all();
        if (c.opens) {
            EXPECT_EQ(r.samples.size(), c.samples);
        }
        // The warning about the data size compares it with the file's length, which a pipe does
        // not have, so that one message is expected only when reading by path.
        if (*c.message && (from_file || std::string(c.name) != "DataSizeBeyondTheFile")) {
            EXPECT_TRUE(msgs.saw(c.message)) << "messages:\n" << msgs.all();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Au, DamagedAu, testing::ValuesIn(bad_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

} // namespace
