/* The raw codec and the headerless types: every type round-trips by value
 * with the expected rounding and clip counts, through files and memory
 * streams, with every byte, bit and nibble order option; the start-up
 * defaults, length estimates and unsupported layouts; the null file. */
#include "nyk_i.h"
#include "nyk_messages.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using nyk_test::encoding_of;
using nyk_test::MessageLog;
using nyk_test::signal_of;
using nyk_test::TempDir;

namespace
{

/* The value a sample must come back as after one trip through a stored
 * representation, counting the clips of the way out. */
using trip_fn = std::function<nyk_sample_t(nyk_sample_t, uint64_t&)>;

// One headerless type and what it should do to a sample. The type string serves both as file
// suffix and as explicit type name, bits gives the expected stored size, and trip computes the
// expected value with the library's own conversion macros or functions, independently of the
// stream code.
struct TypeCase {
    const char* type;
    nyk_encoding_t encoding;
    unsigned bits;
    trip_fn trip;
};

// The s4, u4 and f8 rows return the sample unchanged: 32 bits hold it whole, and a double has 53
// bits of precision. These rows never add a clip, so the writer must report none for them. The
// other rows lose low bits and may clip.
const TypeCase type_cases[] = {
    {"s1", NYK_ENCODING_SIGN2, 8,
     [](nyk_sample_t x, uint64_t& c) { return nyk_s8_to_sample(nyk_sample_to_s8(x, c)); }},
    {"s2", NYK_ENCODING_SIGN2, 16,
     [](nyk_sample_t x, uint64_t& c) { return nyk_s16_to_sample(nyk_sample_to_s16(x, c)); }},
    {"s3", NYK_ENCODING_SIGN2, 24,
     [](nyk_sample_t x, uint64_t& c) {
         // The signed 24-bit result is sign-extended in its 32-bit word, so the mask removes the
         // top byte: -1 becomes 0xFFFFFF, the three bytes that would really be stored.
         return nyk_s24_to_sample((uint32_t)nyk_sample_to_s24(x, c) & 0xFFFFFF);
     }},
    {"s4", NYK_ENCODING_SIGN2, 32, [](nyk_sample_t x, uint64_t&) { return x; }},
    {"u1", NYK_ENCODING_UNSIGNED, 8,
     [](nyk_sample_t x, uint64_t& c) { return nyk_u8_to_sample(nyk_sample_to_u8(x, c)); }},
    {"u2", NYK_ENCODING_UNSIGNED, 16,
     [](nyk_sample_t x, uint64_t& c) { return nyk_u16_to_sample(nyk_sample_to_u16(x, c)); }},
    {"u3", NYK_ENCODING_UNSIGNED, 24,
     [](nyk_sample_t x, uint64_t& c) { return nyk_u24_to_sample(nyk_sample_to_u24(x, c)); }},
    {"u4", NYK_ENCODING_UNSIGNED, 32, [](nyk_sample_t x, uint64_t&) { return x; }},
    {"f4", NYK_ENCODING_FLOAT, 32,
     [](nyk_sample_t x, uint64_t& c) {
         // Clips from the way back go into a throwaway counter, because c is compared with the
         // writer's count alone. The reader's own count is checked separately in the file test.
         uint64_t ignore = 0;
         return nyk_f32_to_sample(nyk_sample_to_f32(x, c), ignore);
     }},
    {"f8", NYK_ENCODING_FLOAT, 64, [](nyk_sample_t x, uint64_t&) { return x; }},
    {"al", NYK_ENCODING_ALAW, 8,
     [](nyk_sample_t x, uint64_t& c) { return nyk_alaw_to_sample(nyk_sample_to_alaw(x, c)); }},
    {"la", NYK_ENCODING_ALAW, 8,
     [](nyk_sample_t x, uint64_t& c) { return nyk_alaw_to_sample(nyk_sample_to_alaw(x, c)); }},
    {"ul", NYK_ENCODING_ULAW, 8,
     [](nyk_sample_t x, uint64_t& c) { return nyk_ulaw_to_sample(nyk_sample_to_ulaw(x, c)); }},
    {"lu", NYK_ENCODING_ULAW, 8,
     [](nyk_sample_t x, uint64_t& c) { return nyk_ulaw_to_sample(nyk_sample_to_ulaw(x, c)); }},
    {"sln", NYK_ENCODING_SIGN2, 16,
     [](nyk_sample_t x, uint64_t& c) { return nyk_s16_to_sample(nyk_sample_to_s16(x, c)); }},
};

/* Test signal: the shared generator plus the values where rounding and
 * clipping decide (full scale, just below the clip points, ties). */
std::vector<nyk_sample_t> test_samples(unsigned channels)
{
    std::vector<int32_t> s = nyk_test::gen_samples(3000, channels);
    // Several pairs straddle a rounding limit, where adding half a step either just fits or passes
    // full scale. For 16 bits half a step is 0x8000: 0x7FFF7FFF gives 0x7FFFFFFF, while 0x7FFF8000
    // gives 0x80000000 and overflows. The 0x7F7FFFFF pair does the same for 8 bits and the
    // 0x7FFFFF7F pair for 24. Near full scale a float steps by 0x80, so 0x7FFFFFC0 is a tie
    // between 0x7FFFFF80 and 0x80000000.
    const nyk_sample_t specials[] = {
        NYK_SAMPLE_MAX, NYK_SAMPLE_MIN, 0,          1,          -1,         0x7F7FFFFF, 0x7F800000,
        0x7FFF7FFF,     0x7FFF8000,     0x7FFFFF7F, 0x7FFFFF80, 0x7FFFFFBF, 0x7FFFFFC0, 0x00008000,
        -0x00008000,    0x7FFBFFFF,     0x7FFC0000, 0x7FFDFFFF, 0x7FFE0000};
    // Each special value is repeated once per channel, so the additions are whole frames and every
    // channel meets every value.
    for (nyk_sample_t x : specials)
        for (unsigned c = 0; c < channels; ++c)
            s.push_back(x);
    return s;
}

// Result of write_all: the handle's clip total and the number of samples accepted, which is less
// than the input size when a write came up short.
struct Written {
    uint64_t clips;
    size_t count;
};

// Feeds the samples in blocks, the last one possibly smaller, and gives up at the first short
// write without counting that partial block. The clip total is taken here because callers close
// the handle afterwards.
Written write_all(nyk_format_t* ft, const std::vector<nyk_sample_t>& samples, size_t block)
{
    size_t done = 0;
    while (done < samples.size()) {
        size_t n = std::min(block, samples.size() - done);
        size_t put = nyk_write(ft, samples.data() + done, n);
        if (put != n)
            break;
        done += put;
    }
    return {ft->clips, done};
}

// Collects samples until a read returns zero. Short reads are accepted, but an error looks the
// same as the end of input, so callers have to check the size or contents of the result.
std::vector<nyk_sample_t> read_all(nyk_format_t* ft, size_t block)
{
    std::vector<nyk_sample_t> out;
    std::vector<nyk_sample_t> buf(block);
    size_t n;
    while ((n = nyk_read(ft, buf.data(), block)) > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    return out;
}

// Googletest builds a new fixture object for each test, so every type gets its own directory and
// no file is shared between cases.
class HeaderlessRoundTrip : public ::testing::TestWithParam<TypeCase>
{
  protected:
    TempDir dir;
};

TEST_P(HeaderlessRoundTrip, FileByValueWithClipCounts)
{
    const TypeCase& tc = GetParam();
    // sln runs as 8 kHz mono and every other type as two interleaved channels. The flag also picks
    // the expected length further down.
    bool mono = !strcmp(tc.type, "sln");
    unsigned channels = mono ? 1 : 2;
    double rate = mono ? 8000 : 44100;
    std::vector<nyk_sample_t> in = test_samples(channels);
    std::vector<nyk_sample_t> expect(in.size());
    uint64_t expect_clips = 0;
    // Every trip adds to the same counter, so expect_clips ends as the total for the whole input,
    // which is what the handle should report after the last block.
    for (size_t i = 0; i < in.size(); ++i)
        expect[i] = tc.trip(in[i], expect_clips);

    std::string path = dir.file(std::string("x.") + tc.type);
    nyk_signalinfo_t sig = signal_of(rate, channels);
    // Neither an encoding nor a type is passed, so the suffix of the path must select both; the
    // two checks below confirm the choice.
    nyk_format_t* out = nyk_open_write(path.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->encoding.encoding, tc.encoding);
    EXPECT_EQ(out->encoding.bits_per_sample, tc.bits);
    Written w = write_all(out, in, 1000);
    EXPECT_EQ(w.count, in.size());
    EXPECT_EQ(w.clips, expect_clips);
    EXPECT_EQ(nyk_close(out), NYK_SUCCESS);
    // Read after the close, when buffered output has reached the file. For s3 the size is 24 / 8 =
    // 3 bytes per sample, with no header or padding added.
    EXPECT_EQ(nyk_test::read_file(path).size(), in.size() * tc.bits / 8);

    nyk_format_t* rd = nyk_open_read(path.c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(rd->encoding.encoding, tc.encoding);
    /* sln states no length; the others take it from the file size. */
    EXPECT_EQ(rd->signal.length, mono ? 0u : in.size());
    // Reading in blocks of 777 does not line up with the writes of 1000, and the odd size splits
    // stereo frames between calls. The values must not depend on either.
    EXPECT_EQ(read_all(rd, 777), expect);
    EXPECT_EQ(rd->clips, 0u);
    EXPECT_EQ(nyk_close(rd), NYK_SUCCESS);
}

TEST_P(HeaderlessRoundTrip, MemoryStreamsByValue)
{
    const TypeCase& tc = GetParam();
    bool mono = !strcmp(tc.type, "sln");
    unsigned channels = mono ? 1 : 2;
    std::vector<nyk_sample_t> in = test_samples(channels);
    std::vector<nyk_sample_t> expect(in.size());
    uint64_t expect_clips = 0;
    for (size_t i = 0; i < in.size(); ++i)
        expect[i] = tc.trip(in[i], expect_clips);

    nyk_signalinfo_t sig = signal_of(8000, channels);
    char* buffer = nullptr;
    size_t size = 0;
    // There is no path to take a suffix from, so the type is named explicitly, here and again for
    // the reader.
    nyk_format_t* out = nyk_open_memstream_write(&buffer, &size, &sig, nullptr, tc.type, nullptr);
    ASSERT_NE(out, nullptr);
    Written w = write_all(out, in, 4093);
    EXPECT_EQ(w.clips, expect_clips);
    EXPECT_EQ(nyk_close(out), NYK_SUCCESS);
    // Checked after the close, when the final buffer address and size have been stored in the two
    // variables. An ASSERT is used because the reader below is handed exactly this range.
    ASSERT_EQ(size, in.size() * tc.bits / 8);

    /* The length of a memory buffer is not known from a file size. */
    nyk_signalinfo_t rsig = signal_of(8000, channels, 0, in.size());
    nyk_format_t* rd = nyk_open_mem_read(buffer, size, &rsig, nullptr, tc.type);
    ASSERT_NE(rd, nullptr);
    // Asking for one sample at a time makes each call start where the last one stopped, the
    // opposite extreme to the large blocks used for writing.
    EXPECT_EQ(read_all(rd, 1), expect);
    nyk_close(rd);
    // The buffer belongs to the caller once the writer is closed. It is freed after the reader is
    // closed, because the reader was opened on this memory.
    free(buffer);
}

// Googletest requires unique parameter names made of letters, digits and underscores, so a new
// type string in the table has to meet that too.
INSTANTIATE_TEST_SUITE_P(AllTypes, HeaderlessRoundTrip, ::testing::ValuesIn(type_cases),
                         [](const auto& p) { return std::string(p.param.type); });

/* The options change what lands in the file, and reading with the same
 * options gives the values back. */
struct OrderCase {
    const char* name;
    const char* type;
    // The default setting leaves the choice to the type, so it is not the same as no: la reverses
    // its bits by default and stops doing so when told no.
    nyk_option_t reverse_bytes, reverse_bits, reverse_nibbles;
    nyk_bool opposite_endian;
    nyk_sample_t sample;
    // Expected bytes in file order. An empty vector makes the test work out the single byte
    // itself, which suits only the four G.711 types.
    std::vector<uint8_t> stored;
};

// Samples are left-aligned in 32 bits, so 0x12340000 is 0x1234 in 16 bits and is stored low byte
// first as 34 12. For the floats, 0x40000000 is 0.5 of full scale, which is 0x3F000000 as a float
// and starts 3F E0 as a double. The u1 samples have the top bit flipped so that the stored code is
// a plain 0x01 or 0x12. In s1_both, 0x01 turns into 0x80 by bit reversal and then 0x08 by the
// nibble swap.
const OrderCase order_cases[] = {
    {"s2_host",
     "s2",
     nyk_option_default,
     nyk_option_default,
     nyk_option_default,
     nyk_false,
     0x12340000,
     {0x34, 0x12}},
    {"s2_reversed",
     "s2",
     nyk_option_yes,
     nyk_option_default,
     nyk_option_default,
     nyk_false,
     0x12340000,
     {0x12, 0x34}},
    {"s2_opposite",
     "s2",
     nyk_option_default,
     nyk_option_default,
     nyk_option_default,
     nyk_true,
     0x12340000,
     {0x12, 0x34}},
    {"s3_reversed",
     "s3",
     nyk_option_yes,
     nyk_option_default,
     nyk_option_default,
     nyk_false,
     0x12345600,
     {0x12, 0x34, 0x56}},
    {"s4_reversed",
     "s4",
     nyk_option_yes,
     nyk_option_default,
     nyk_option_default,
     nyk_false,
     0x12345678,
     {0x12, 0x34, 0x56, 0x78}},
    {"f4_reversed",
     "f4",
     nyk_option_yes,
     nyk_option_default,
     nyk_option_default,
     nyk_false,
     0x40000000,
     {0x3F, 0x00, 0x00, 0x00}},
    {"f8_reversed",
     "f8",
     nyk_option_yes,
     nyk_option_default,
     nyk_option_default,
     nyk_false,
     0x40000000,
     {0x3F, 0xE0, 0, 0, 0, 0, 0, 0}},
    {"u1_bits",
     "u1",
     nyk_option_default,
     nyk_option_yes,
     nyk_option_default,
     nyk_false,
     0x01000000 ^ (nyk_sample_t)0x80000000,
     {0x80}},
    {"u1_nibbles",
     "u1",
     nyk_option_default,
     nyk_option_default,
     nyk_option_yes,
     nyk_false,
     0x12000000 ^ (nyk_sample_t)0x80000000,
     {0x21}},
    {"s1_both",
     "s1",
     nyk_option_default,
     nyk_option_yes,
     nyk_option_yes,
     nyk_false,
     0x01000000,
     {0x08}},
    /* sln is little-endian whatever the host; opposite makes it big. */
    {"sln_fixed",
     "sln",
     nyk_option_default,
     nyk_option_default,
     nyk_option_default,
     nyk_false,
     0x12340000,
     {0x34, 0x12}},
    {"sln_opposite",
     "sln",
     nyk_option_default,
     nyk_option_default,
     nyk_option_default,
     nyk_true,
     0x12340000,
     {0x12, 0x34}},
    /* The la and lu types store their bytes bit-reversed; asking for no
     * reversal stores the plain code.  An empty layout means: the G.711 code
     * of the sample, reversed for la and lu. */
    {"al_plain",
     "al",
     nyk_option_default,
     nyk_option_default,
     nyk_option_default,
     nyk_false,
     0x12345678,
     {}},
    {"la_reversed",
     "la",
     nyk_option_default,
     nyk_option_default,
     nyk_option_default,
     nyk_false,
     0x12345678,
     {}},
    {"la_forced_plain",
     "la",
     nyk_option_default,
     nyk_option_no,
     nyk_option_default,
     nyk_false,
     0x12345678,
     {}},
    {"ul_plain",
     "ul",
     nyk_option_default,
     nyk_option_default,
     nyk_option_default,
     nyk_false,
     -0x12345678,
     {}},
    {"lu_reversed",
     "lu",
     nyk_option_default,
     nyk_option_default,
     nyk_option_default,
     nyk_false,
     -0x12345678,
     {}},
};

class ByteOrder : public ::testing::TestWithParam<OrderCase>
{
};

TEST_P(ByteOrder, StoredBytesAndRoundTrip)
{
    // Rows such as s2_host and f4_reversed depend on the byte order of the machine, so a
    // big-endian build stops here instead of failing case by case.
    static_assert(!NKI_IS_BIGENDIAN, "the expected byte layouts are for a little-endian host");
    const OrderCase& oc = GetParam();
    nyk_signalinfo_t sig = signal_of(8000, 1);
    // The same options go to the writer and the reader, so the reader has to undo exactly what the
    // writer did.
    nyk_encodinginfo_t enc = nyk_test::orders_of(oc.reverse_bytes, oc.reverse_bits,
                                                 oc.reverse_nibbles, oc.opposite_endian);

    char* buffer = nullptr;
    size_t size = 0;
    nyk_format_t* out = nyk_open_memstream_write(&buffer, &size, &sig, &enc, oc.type, nullptr);
    ASSERT_NE(out, nullptr);
    nyk_sample_t x = oc.sample;
    ASSERT_EQ(nyk_write(out, &x, 1), 1u);
    ASSERT_EQ(nyk_close(out), NYK_SUCCESS);
    std::vector<uint8_t> stored = oc.stored;
    // Consulted only when the expected bytes are computed, so its value does not matter for the
    // types that list their bytes.
    bool alaw = oc.type[0] == 'a' || !strcmp(oc.type, "la");
    if (stored.empty()) {
        uint64_t clips = 0;
        uint8_t code =
            alaw ? nyk_sample_to_alaw(oc.sample, clips) : nyk_sample_to_ulaw(oc.sample, clips);
        // The two reversed types are the ones starting with l. la_reversed leaves the option at
        // default and yields true; la_forced_plain sets it to no and yields false.
        bool reversed = oc.type[0] == 'l' && oc.reverse_bits != nyk_option_no;
        // A code that reads the same in both directions, such as 0x81, would pass with or without
        // the reversal. This guards the choice of sample when a row is added.
        ASSERT_NE(nki_bits_reversed[code], code) << "the case would not show the reversal";
        stored = {reversed ? nki_bits_reversed[code] : code};
    }
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + size), stored);

    nyk_format_t* rd = nyk_open_mem_read(buffer, size, &sig, &enc, oc.type);
    ASSERT_NE(rd, nullptr);
    // Room for two samples, though one was stored: the read must return 1 and not run past the end
    // of the buffer.
    nyk_sample_t back[2] = {};
    EXPECT_EQ(nyk_read(rd, back, 2), 1u);
    uint64_t c = 0;
    nyk_sample_t want = oc.sample;
    // The G.711 types are lossy, so the sample is expected back as its companded value. The
    // samples of the other rows fit their formats exactly and must return unchanged.
    if (!strcmp(oc.type, "al") || !strcmp(oc.type, "la"))
        want = nyk_alaw_to_sample(nyk_sample_to_alaw(oc.sample, c));
    if (!strcmp(oc.type, "ul") || !strcmp(oc.type, "lu"))
        want = nyk_ulaw_to_sample(nyk_sample_to_ulaw(oc.sample, c));
    EXPECT_EQ(back[0], want);
    nyk_close(rd);
    free(buffer);
}

INSTANTIATE_TEST_SUITE_P(Options, ByteOrder, ::testing::ValuesIn(order_cases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(ByteOrderReading, LaReadsBitReversedCodes)
{
    // 0xAA is 10101010 in binary; read from the other end it is 01010101, or 0x55. Fixing the byte
    // by hand tests the reader without relying on the writer.
    uint8_t byte = 0xAA;
    nyk_signalinfo_t sig = signal_of(8000, 1);
    nyk_format_t* ft = nyk_open_mem_read(&byte, 1, &sig, nullptr, "la");
    ASSERT_NE(ft, nullptr);
    nyk_sample_t v = 0;
    ASSERT_EQ(nyk_read(ft, &v, 1), 1u);
    EXPECT_EQ(v, nyk_alaw_to_sample(0x55));
    nyk_close(ft);
}

TEST(HeaderlessStart, DefaultsWithWarningsAndLengthFromFileSize)
{
    TempDir dir;
    std::string path = dir.file("odd.s2");
    // 2001 bytes hold 1000 two-byte samples and one byte over, so the estimated length must round
    // down.
    nyk_test::write_file(path, std::string(2001, '\x01'));
    MessageLog log;
    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << log.dump();
    // The log is created before the open, since these messages are issued while the handler
    // starts. Level 2 marks the guessed defaults; the encoding override in the next test is
    // reported at level 3.
    EXPECT_TRUE(log.has(2, "`" + path + "': sample rate not specified; trying 8kHz"));
    EXPECT_TRUE(log.has(2, "`" + path + "': # channels not specified; trying mono"));
    EXPECT_EQ(ft->signal.rate, 8000);
    EXPECT_EQ(ft->signal.channels, 1u);
    EXPECT_EQ(ft->signal.precision, 16u);
    EXPECT_EQ(ft->signal.length, 1000u);
    /* The odd last byte is dropped. */
    EXPECT_EQ(read_all(ft, 300).size(), 1000u);
    nyk_close(ft);
}

TEST(HeaderlessStart, UserEncodingOverridesTheType)
{
    TempDir dir;
    std::string path = dir.file("u.s2");
    // The explicit length of 4 is needed because the data begins with a zero byte, which would
    // otherwise end the string at once.
    nyk_test::write_file(path, std::string("\x00\x80\xff\xff", 4));
    nyk_signalinfo_t sig = signal_of(8000, 1);
    // A size of 0 leaves the width open, so it must come from the .s2 type. Getting two samples
    // out of four bytes below confirms 16 bits.
    nyk_encodinginfo_t enc = encoding_of(NYK_ENCODING_UNSIGNED, 0);
    MessageLog log;
    nyk_format_t* ft = nyk_open_read(path.c_str(), &sig, &enc, nullptr);
    ASSERT_NE(ft, nullptr) << log.dump();
    EXPECT_TRUE(log.has(3, "`" + path + "': Format options overriding file-type encoding"));
    EXPECT_EQ(log.all().back().module, "raw");
    nyk_sample_t v[2];
    ASSERT_EQ(nyk_read(ft, v, 2), 2u);
    // Little-endian 00 80 is 0x8000, the midpoint of the unsigned range and therefore silence. FF
    // FF is the top code: with its top bit flipped it becomes 0x7FFF, shifted up to 0x7FFF0000.
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[1], 0x7FFF0000);
    nyk_close(ft);
}

TEST(HeaderlessStart, IgnoreLengthIsKeptSoTheInputEndsWithTheFile)
{
    TempDir dir;
    std::string path = dir.file("i.u1");
    nyk_test::write_file(path, std::string(100, '\x80'));
    // The marker takes the place of a length and must survive the open, although the file size
    // would give 100. Every byte is 0x80, the unsigned midpoint, so the samples read back as
    // zeros.
    nyk_signalinfo_t sig = signal_of(8000, 1, 0, NYK_LENGTH_IGNORE);
    nyk_format_t* ft = nyk_open_read(path.c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.length, NYK_LENGTH_IGNORE);
    EXPECT_EQ(read_all(ft, 64), std::vector<nyk_sample_t>(100, 0));
    nyk_close(ft);
}

TEST(HeaderlessStart, StatedLengthLimitsReading)
{
    TempDir dir;
    std::string path = dir.file("l.s1");
    nyk_test::write_file(path, std::string(2000, '\x00'));
    // The file holds 2000 one-byte samples, so a stop at 1000 can come only from the stated
    // length.
    nyk_signalinfo_t sig = signal_of(8000, 1, 0, 1000);
    nyk_format_t* ft = nyk_open_read(path.c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<nyk_sample_t> buf(990);
    ASSERT_EQ(nyk_read(ft, buf.data(), 990), 990u);
    // The first read leaves 1000 - 990 = 10 samples, so the same request is cut to 10 and the next
    // one returns zero. olength ends as the running total handed out.
    EXPECT_EQ(nyk_read(ft, buf.data(), 990), 10u);
    EXPECT_EQ(nyk_read(ft, buf.data(), 990), 0u);
    EXPECT_EQ(ft->olength, 1000u);
    nyk_close(ft);
}

TEST(RawType, NeedsRateAndEncodingFromTheUser)
{
    TempDir dir;
    std::string path = dir.file("x.raw");
    nyk_test::write_file(path, std::string(16, '\0'));
    MessageLog log;
    // A rate of 0 means that none was given. The headerless types above fall back to 8 kHz in that
    // case, but raw has to refuse the file.
    nyk_signalinfo_t no_rate = signal_of(0, 1);
    nyk_encodinginfo_t s16 = encoding_of(NYK_ENCODING_SIGN2, 16);
    EXPECT_EQ(nyk_open_read(path.c_str(), &no_rate, &s16, nullptr), nullptr);
    EXPECT_TRUE(
        log.has(1, "bad input format for file `" + path + "': sampling rate was not specified"))
        << log.dump();
    // Emptied so that the checks below can match only messages from the second failed open.
    log.clear();
    nyk_signalinfo_t rate = signal_of(8000, 1);
    EXPECT_EQ(nyk_open_read(path.c_str(), &rate, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has(1, "bad input format for file `" + path +
                               "': data encoding or sample size was not specified"))
        << log.dump();
    EXPECT_EQ(log.all().back().module, "formats");

    nyk_format_t* ft = nyk_open_read(path.c_str(), &rate, &s16, nullptr);
    ASSERT_NE(ft, nullptr);
    // Once both are given, the length follows from the file size: 16 bytes at two per sample.
    EXPECT_EQ(ft->signal.length, 8u);
    nyk_close(ft);
}

TEST(RawType, SeeksToWholeFrames)
{
    TempDir dir;
    std::string path = dir.file("seek.raw");
    std::string data;
    // Sample i holds i * 100, so any value read back tells its position in the file.
    for (int i = 0; i < 20; ++i)
        nyk_test::put_le16(data, (uint16_t)(i * 100));
    nyk_test::write_file(path, data);
    nyk_signalinfo_t sig = signal_of(8000, 2);
    nyk_encodinginfo_t s16 = encoding_of(NYK_ENCODING_SIGN2, 16);
    nyk_format_t* ft = nyk_open_read(path.c_str(), &sig, &s16, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_TRUE(ft->seekable);
    // The offset counts samples across both channels. Position 5 is the second channel of frame 2,
    // so the seek must round down to 4, where that frame starts, and the next sample is 400.
    EXPECT_EQ(nyk_seek(ft, 5, NYK_SEEK_SET), NYK_SUCCESS);
    nyk_sample_t v;
    ASSERT_EQ(nyk_read(ft, &v, 1), 1u);
    EXPECT_EQ(v, nyk_s16_to_sample(400));
    EXPECT_EQ(nyk_seek(ft, 2, 1), NYK_EOF); /* only from the start */
    nyk_close(ft);

    /* The fixed-encoding types have no seek at all. */
    nyk_test::write_file(dir.file("x.s2"), data);
    // The temporary string from dir.file lives until the end of the full expression, which is long
    // enough for the call that uses its pointer.
    ft = nyk_open_read(dir.file("x.s2").c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // Offset 4 is already a frame boundary, so the refusal comes from the type and not from
    // alignment.
    EXPECT_EQ(nyk_seek(ft, 4, NYK_SEEK_SET), NYK_EOF);
    nyk_close(ft);
}

TEST(RawCodec, UnsupportedLayoutsFailEveryCall)
{
    TempDir dir;
    std::string path = dir.file("x.raw");
    nyk_test::write_file(path, std::string(64, '\0'));
    nyk_signalinfo_t sig = signal_of(8000, 1);
    nyk_encodinginfo_t s12 = encoding_of(NYK_ENCODING_SIGN2, 12);
    // The open accepts the 12-bit layout; the codec rejects it when samples are requested.
    nyk_format_t* ft = nyk_open_read(path.c_str(), &sig, &s12, nullptr);
    ASSERT_NE(ft, nullptr);
    nyk_sample_t v[4];
    EXPECT_EQ(nyk_read(ft, v, 4), 0u);
    // A count of zero also means end of input, so the error code and text are what tell the two
    // apart.
    EXPECT_EQ(ft->nyk_errno, NYK_EFMT);
    EXPECT_STREQ(ft->nyk_errstr, "this handler does not support this data size");
    // Changing the encoding on the open handle reaches the next failure without another file, and
    // it shows that the layout is examined on every call. Float is a known encoding, but not in 8
    // bits, which gives a different message.
    ft->encoding = encoding_of(NYK_ENCODING_FLOAT, 8);
    EXPECT_EQ(nyk_read(ft, v, 4), 0u);
    EXPECT_STREQ(ft->nyk_errstr, "this encoding is not supported for this data size");
    ft->encoding = encoding_of(NYK_ENCODING_DSD, 1);
    // Calls the codec's writer directly because the handle was opened for reading.
    EXPECT_EQ(nki_rawwrite(ft, v, 4), 0u);
    EXPECT_STREQ(ft->nyk_errstr, "this handler does not support this data size");
    nyk_close(ft);
}

TEST(RawCodec, FloatOverloadsClipOncePerSample)
{
    std::string data;
    for (float f : {1.5f, -0.25f, 1.5f, 1.0f, -1.0f, -3.0f}) {
        // memcpy takes the float's bit pattern without a conversion and without breaking the
        // aliasing rules; put_le32 then lays it out low byte first.
        uint32_t u;
        memcpy(&u, &f, 4);
        nyk_test::put_le32(data, u);
    }
    nyk_signalinfo_t sig = signal_of(8000, 1);
    nyk_format_t* ft = nyk_open_mem_read(data.data(), data.size(), &sig, nullptr, "f4");
    ASSERT_NE(ft, nullptr);
    nyk_sample_t v[6];
    ASSERT_EQ(nyk_read(ft, v, 6), 6u);
    EXPECT_EQ(v[0], NYK_SAMPLE_MAX);
    // -0.25 times 2^31 is -0x20000000, which the float holds exactly.
    EXPECT_EQ(v[1], -0x20000000);
    EXPECT_EQ(v[2], NYK_SAMPLE_MAX);
    EXPECT_EQ(v[3], NYK_SAMPLE_MAX);
    EXPECT_EQ(v[4], NYK_SAMPLE_MIN);
    EXPECT_EQ(v[5], NYK_SAMPLE_MIN);
    // The two 1.5 values and -3.0 count as clips. 1.0 scales to 2^31, one above the largest
    // sample, and is lowered to it without being counted; -1.0 is exactly the smallest sample.
    EXPECT_EQ(ft->clips, 3u);
    nyk_close(ft);
}

TEST(RawCodec, LargeRequestsSpanManyChunks)
{
    /* One call much larger than the codec's working chunk, in every width. */
    std::vector<nyk_sample_t> in = nyk_test::gen_samples(100003, 1, 7);
    for (const TypeCase& tc : type_cases) {
        // strcmp gives nonzero for a difference, so the row is skipped when it matches none of the
        // five names. Those five cover widths of 1, 3, 2, 4 and 8 bytes.
        if (strcmp(tc.type, "s1") && strcmp(tc.type, "s3") && strcmp(tc.type, "u2") &&
            strcmp(tc.type, "s4") && strcmp(tc.type, "f8"))
            continue;
        char* buffer = nullptr;
        size_t size = 0;
        nyk_signalinfo_t sig = signal_of(8000, 1);
        nyk_format_t* out =
            nyk_open_memstream_write(&buffer, &size, &sig, nullptr, tc.type, nullptr);
        ASSERT_NE(out, nullptr);
        ASSERT_EQ(nyk_write(out, in.data(), in.size()), in.size()) << tc.type;
        nyk_close(out);
        nyk_format_t* rd = nyk_open_mem_read(buffer, size, &sig, nullptr, tc.type);
        ASSERT_NE(rd, nullptr);
        // Ten extra slots make the request larger than the data, so the returned count shows where
        // the input really ended.
        std::vector<nyk_sample_t> back(in.size() + 10);
        ASSERT_EQ(nyk_read(rd, back.data(), back.size()), in.size()) << tc.type;
        uint64_t clips = 0;
        // ASSERT stops at the first wrong sample, which keeps one fault from printing up to 100003
        // failures. The clip counter is there because trip needs one.
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(back[i], tc.trip(in[i], clips)) << tc.type << " at " << i;
        nyk_close(rd);
        free(buffer);
    }
}

TEST(NullFile, SilenceUntilTheLengthAndAnyRate)
{
    MessageLog log;
    nyk_signalinfo_t sig = signal_of(0, 2, 0, 96000);
    // The path is empty and no file is opened, so the type has to be named and fp stays null.
    nyk_format_t* ft = nyk_open_read("", &sig, nullptr, "null");
    ASSERT_NE(ft, nullptr) << log.dump();
    EXPECT_EQ(ft->fp, nullptr);
    EXPECT_EQ(ft->signal.rate, 48000);
    EXPECT_EQ(ft->signal.precision, 32u);
    EXPECT_TRUE(log.has(3, "sample rate not specified; using 48000"));
    EXPECT_EQ(log.all().back().module, "nulfile");
    // Filled with 7 so that the zero check fails if a read reports samples without writing them.
    std::vector<nyk_sample_t> buf(8192, 7);
    size_t total = 0, n;
    bool all_zero = true;
    // 96000 is not a multiple of 8192: eleven full reads give 90112 samples and a twelfth gives
    // the remaining 5888. The length counts samples over both channels, so this is 48000 frames.
    while ((n = nyk_read(ft, buf.data(), buf.size())) > 0) {
        for (size_t i = 0; i < n; ++i)
            all_zero &= buf[i] == 0;
        total += n;
    }
    EXPECT_EQ(total, 96000u);
    EXPECT_TRUE(all_zero);
    nyk_close(ft);

    /* A given size becomes the precision; channels are left alone. */
    nyk_signalinfo_t s2 = signal_of(8000, 0);
    // The encoding stays unknown and only the size is given, which is enough for the precision
    // check below.
    nyk_encodinginfo_t e = encoding_of(NYK_ENCODING_UNKNOWN, 16);
    ft = nyk_open_read("", &s2, &e, "null");
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.precision, 16u);
    EXPECT_EQ(ft->signal.channels, 0u);
    nyk_close(ft);
}

TEST(NullFile, SinkAcceptsEverything)
{
    nyk_signalinfo_t sig = signal_of(44100, 2, 16);
    nyk_format_t* ft = nyk_open_write("", &sig, nullptr, "null", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->fp, nullptr);
    std::vector<nyk_sample_t> buf(5000, 1);
    EXPECT_EQ(nyk_write(ft, buf.data(), buf.size()), buf.size());
    // The samples go nowhere, yet they are still counted as on a real output.
    EXPECT_EQ(ft->olength, 5000u);
    EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);
}

} // namespace
