/* Byte-level I/O: typed readers and writers in both byte orders, bit and
 * nibble reversal, short reads, write errors, seeking on files and pipes,
 * and the header reconciliation of nki_check_read_params. */
#include "nyk_i.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using nyk_test::MessageLog;

namespace
{

/* A bare stream record over a memory buffer, a pipe or a file, with the
 * order options set as the open functions would leave them. */
class Stream
{
  public:
    // The record owns its bytes: the text is copied into data_ and fmemopen reads from there, so
    // the argument may be a temporary.
    static Stream reading(const std::string& bytes)
    {
        Stream s;
        /* A vector keeps its storage when moved, so fmemopen's pointer stays
         * valid when the factory returns. */
        s.data_.assign(bytes.begin(), bytes.end());
        // This zero lies outside the length given to fmemopen, so the stream still ends after
        // bytes.size() bytes. It also gives an empty input real storage to point at.
        s.data_.push_back('\0');
        s.ft_.fp = fmemopen(s.data_.data(), bytes.size(), "rb");
        s.ft_.seekable = nyk_true;
        return s;
    }
    // open_memstream keeps the addresses of buf and size and writes to them on each flush and at
    // close. They live on the heap so that moving the Stream does not move them.
    static Stream writing()
    {
        Stream s;
        s.out_ = std::make_unique<Memstream>();
        s.ft_.fp = open_memstream(&s.out_->buf, &s.out_->size);
        s.ft_.seekable = nyk_true;
        s.ft_.mode = 'w';
        return s;
    }
    /* A pipe already holding the bytes and closed at the far end. */
    static Stream pipe_of(const std::string& bytes)
    {
        // The bytes are written before anyone reads, so they must fit the pipe's own buffer or
        // write would block. Closing the write end lets the reader reach end of file instead of
        // waiting for more.
        Stream s;
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        EXPECT_EQ(write(fds[1], bytes.data(), bytes.size()), (ssize_t)bytes.size());
        close(fds[1]);
        // The FILE takes over the descriptor, so the fclose in the destructor closes the read end
        // as well.
        s.ft_.fp = fdopen(fds[0], "rb");
        s.ft_.seekable = nyk_false;
        return s;
    }
    // fp is null when fopen fails, and the record's mode stays 'r' whatever the mode argument
    // says; a test that writes sets s->mode itself.
    static Stream file(const std::string& path, const char* mode)
    {
        Stream s;
        s.ft_.fp = fopen(path.c_str(), mode);
        s.ft_.seekable = nyk_true;
        return s;
    }

    // The record is copied field by field, so for a moment two objects hold the same FILE.
    // Clearing the source's pointer leaves one owner and one fclose. Declaring this constructor
    // also rules out copying.
    Stream(Stream&& o) noexcept : ft_(o.ft_), data_(std::move(o.data_)), out_(std::move(o.out_))
    {
        o.ft_.fp = nullptr;
    }
    // The body runs before the members are destroyed, and that order matters: fclose on a memory
    // stream may still touch data_ or update out_, which are released only afterwards.
    ~Stream()
    {
        if (ft_.fp)
            fclose(ft_.fp);
    }

    // This reaches the record's fields, while get() hands the record to the functions under test.
    // Both point into this object, so the pointer must not outlive it.
    nyk_format_t* operator->() { return &ft_; }
    nyk_format_t* get() { return &ft_; }
    // All three options are set on each call, so leaving out the last two turns bit and nibble
    // reversal off again.
    void order(bool bytes, bool bits = false, bool nibbles = false)
    {
        ft_.encoding.reverse_bytes = bytes ? nyk_option_yes : nyk_option_no;
        ft_.encoding.reverse_bits = bits ? nyk_option_yes : nyk_option_no;
        ft_.encoding.reverse_nibbles = nibbles ? nyk_option_yes : nyk_option_no;
    }
    // Valid only for a stream made by writing(), as out_ is null for the others. The flush is what
    // brings buf and size up to date.
    std::string written()
    {
        fflush(ft_.fp);
        return std::string(out_->buf, out_->size);
    }
    // The position as stdio sees it, to be compared with tell_off, the record's own count.
    long pos() { return ftell(ft_.fp); }

  private:
    // open_memstream allocates the buffer and leaves it to the caller to free, which may happen
    // only after the stream is closed.
    struct Memstream {
        char* buf = nullptr;
        size_t size = 0;
        ~Memstream() { free(buf); }
    };

    // Private, so that streams come from the factories. The name shows up in the messages the
    // tests compare, as in `t.bin', and points at a literal, so it must not be written to.
    Stream()
    {
        ft_.filename = const_cast<char*>("t.bin");
        ft_.mode = 'r';
    }
    // Zeroed, so that rate, channels, length and encoding count as not set until a test fills them
    // in.
    nyk_format_t ft_{};
    std::vector<char> data_;
    std::unique_ptr<Memstream> out_;
};

// Built byte by byte rather than from a C string, so zero bytes are kept. Values above 127 pass
// through uint8_t to keep their bit pattern.
std::string bytes(std::initializer_list<int> b)
{
    std::string s;
    for (int v : b)
        s += (char)(uint8_t)v;
    return s;
}

TEST(BitsReversed, TableReversesEveryByteAndIsItsOwnInverse)
{
    EXPECT_EQ(nki_bits_reversed[0x01], 0x80);
    EXPECT_EQ(nki_bits_reversed[0x02], 0x40);
    EXPECT_EQ(nki_bits_reversed[0x03], 0xC0);
    EXPECT_EQ(nki_bits_reversed[0xF0], 0x0F);
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        // Works out the reversal independently of the table: bit b moves to bit 7 - b, so 0x02
        // (bit 1) becomes 0x40 (bit 6).
        for (unsigned b = 0; b < 8; ++b)
            r |= ((i >> b) & 1u) << (7 - b);
        ASSERT_EQ(nki_bits_reversed[i], r) << i;
        ASSERT_EQ(nki_bits_reversed[nki_bits_reversed[i]], i);
    }
}

TEST(TypedRead, PartialTrailingItemIsConsumedButNotCounted)
{
    // Five bytes hold two 16-bit items and one byte over. The return value counts whole items,
    // while the offset includes the odd byte: 2 items, but position 5.
    Stream s = Stream::reading(bytes({1, 2, 3, 4, 5}));
    s.order(false);
    uint16_t w[3] = {};
    EXPECT_EQ(nki_read_w_buf(s.get(), w, 3), 2u);
    EXPECT_EQ(w[0], 0x0201);
    EXPECT_EQ(w[1], 0x0403);
    EXPECT_EQ(s->tell_off, 5u);
    EXPECT_EQ(s.pos(), 5);
}

TEST(TypedRead, ByteOrderFollowsReverseBytes)
{
    for (bool rev : {false, true}) {
        // The 17 bytes are laid out as 2 + 3 + 4 + 8, so the reads below must keep this order. The
        // three-byte group FF FF 7F is lopsided on purpose of the check: it gives 0x7FFFFF one way
        // and 0xFFFF7F the other.
        Stream s =
            Stream::reading(bytes({1, 2, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8}));
        s.order(rev);
        uint16_t w;
        uint32_t u3, dw;
        uint64_t qw;
        ASSERT_EQ(nki_readw(s.get(), &w), NYK_SUCCESS);
        ASSERT_EQ(nki_read3(s.get(), &u3), NYK_SUCCESS);
        ASSERT_EQ(nki_readdw(s.get(), &dw), NYK_SUCCESS);
        ASSERT_EQ(nki_readqw(s.get(), &qw), NYK_SUCCESS);
        EXPECT_EQ(w, rev ? 0x0102 : 0x0201);
        EXPECT_EQ(u3, rev ? 0xFFFF7Fu : 0x7FFFFFu);
        EXPECT_EQ(dw, rev ? 0x01020304u : 0x04030201u);
        EXPECT_EQ(qw, rev ? 0x0102030405060708ull : 0x0807060504030201ull);
    }
}

// The file holds 27 packed bytes and the array has room for 36, so each item has to end up in its
// own 32-bit slot. The bytes 1 to 27 all differ, which exposes an item that was overwritten or
// misplaced; item 0 is 0x030201.
TEST(TypedRead, TwentyFourBitItemsWidenInPlaceInOrder)
{
    std::string in;
    for (int i = 0; i < 9; ++i)
        in += bytes({i * 3 + 1, i * 3 + 2, i * 3 + 3});
    Stream s = Stream::reading(in);
    s.order(false);
    uint32_t v[9];
    ASSERT_EQ(nki_read_3_buf(s.get(), v, 9), 9u);
    for (uint32_t i = 0; i < 9; ++i)
        EXPECT_EQ(v[i], (i * 3 + 3) << 16 | (i * 3 + 2) << 8 | (i * 3 + 1)) << i;
}

TEST(TypedRead, FloatsInBothOrders)
{
    float f = -0.75f;
    double d = 1.0 / 3;
    // The bytes are taken from the host's own memory, so reading them without reversal must return
    // the same values. Each value is then reversed on its own, the first 4 bytes and the last 8.
    // No arithmetic is involved, so exact comparison is right.
    std::string le(reinterpret_cast<const char*>(&f), 4);
    le.append(reinterpret_cast<const char*>(&d), 8);
    std::string be = le;
    std::reverse(be.begin(), be.begin() + 4);
    std::reverse(be.begin() + 4, be.end());
    for (bool rev : {false, true}) {
        Stream s = Stream::reading(rev ? be : le);
        s.order(rev);
        float rf;
        double rd;
        ASSERT_EQ(nki_readf(s.get(), &rf), NYK_SUCCESS);
        ASSERT_EQ(nki_readdf(s.get(), &rd), NYK_SUCCESS);
        EXPECT_EQ(rf, f);
        EXPECT_EQ(rd, d);
    }
}

TEST(TypedRead, BitsThenNibbles)
{
    // Swapping the nibbles first would give the same answer for both flags: 0x01 becomes 0x10 and
    // then 0x08.
    struct Case {
        bool bits, nibbles;
        uint8_t in, out;
    } cases[] = {
        {false, false, 0x01, 0x01}, {true, false, 0x01, 0x80}, {false, true, 0x01, 0x10},
        {true, true, 0x01, 0x08}, /* bit-reversed 0x80, then the nibbles swapped */
        {true, false, 0xAA, 0x55},
    };
    for (const Case& c : cases) {
        Stream s = Stream::reading(bytes({c.in}));
        s.order(false, c.bits, c.nibbles);
        uint8_t b;
        ASSERT_EQ(nki_readb(s.get(), &b), NYK_SUCCESS);
        EXPECT_EQ(b, c.out) << c.bits << c.nibbles;
    }
}

TEST(TypedWrite, LayoutInBothOrdersAndInPlaceConversion)
{
    for (bool rev : {false, true}) {
        Stream s = Stream::writing();
        s.order(rev);
        // Declared inside the loop because the writers may leave these buffers swapped; the second
        // pass needs the original values.
        uint16_t w[1] = {0x0102};
        uint32_t u3[1] = {0x030405};
        uint32_t dw[1] = {0x06070809};
        uint64_t qw[1] = {0x0A0B0C0D0E0F1011ull};
        EXPECT_EQ(nki_write_w_buf(s.get(), w, 1), 1u);
        EXPECT_EQ(nki_write_3_buf(s.get(), u3, 1), 1u);
        EXPECT_EQ(nki_write_dw_buf(s.get(), dw, 1), 1u);
        EXPECT_EQ(nki_write_qw_buf(s.get(), qw, 1), 1u);
        // The values were chosen so that reversed output is simply 1 to 17 in order, over items of
        // 2, 3, 4 and 8 bytes. Without reversal each item comes out low byte first.
        std::string expect =
            rev ? bytes({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17})
                : bytes({2, 1, 5, 4, 3, 9, 8, 7, 6, 17, 16, 15, 14, 13, 12, 11, 10});
        EXPECT_EQ(s.written(), expect);
        EXPECT_EQ(s->tell_off, 17u);
        /* The writers swap the caller's buffer, except the packing 24-bit one. */
        EXPECT_EQ(w[0], rev ? 0x0201 : 0x0102);
        EXPECT_EQ(u3[0], 0x030405u);
        EXPECT_EQ(dw[0], rev ? 0x09080706u : 0x06070809u);
    }
}

// Writer and reader get the same options, so this checks that they undo each other, not what the
// bytes in between look like; the layout test covers byte order.
TEST(TypedWrite, SingleValuesRoundTrip)
{
    for (bool rev : {false, true}) {
        Stream out = Stream::writing();
        out.order(rev, true, true);
        ASSERT_EQ(nki_writeb(out.get(), 0x12), NYK_SUCCESS);
        ASSERT_EQ(nki_writesb(out.get(), -2), NYK_SUCCESS);
        ASSERT_EQ(nki_writew(out.get(), 0xBEEF), NYK_SUCCESS);
        ASSERT_EQ(nki_writesw(out.get(), -3), NYK_SUCCESS);
        ASSERT_EQ(nki_write3(out.get(), 0xABCDEF), NYK_SUCCESS);
        ASSERT_EQ(nki_writedw(out.get(), 0xDEADBEEF), NYK_SUCCESS);
        ASSERT_EQ(nki_writeqw(out.get(), 0x123456789ABCDEF0ull), NYK_SUCCESS);
        ASSERT_EQ(nki_writef(out.get(), 0.5), NYK_SUCCESS);
        ASSERT_EQ(nki_writedf(out.get(), -0.125), NYK_SUCCESS);
        ASSERT_EQ(nki_writes(out.get(), "text"), NYK_SUCCESS);
        ASSERT_EQ(nki_padbytes(out.get(), 5000), NYK_SUCCESS);
        std::string file = out.written();
        // The text counts as 4 bytes, so no terminator is written, and the padding adds exactly
        // 5000. The total is 5037.
        ASSERT_EQ(file.size(), 1u + 1 + 2 + 2 + 3 + 4 + 8 + 4 + 8 + 4 + 5000);

        Stream in = Stream::reading(file);
        in.order(rev, true, true);
        uint8_t b1, b2;
        uint16_t w1, w2;
        uint32_t u3, dw;
        uint64_t qw;
        float f;
        double d;
        char text[4];
        ASSERT_EQ(nki_readb(in.get(), &b1), NYK_SUCCESS);
        ASSERT_EQ(nki_readb(in.get(), &b2), NYK_SUCCESS);
        ASSERT_EQ(nki_readw(in.get(), &w1), NYK_SUCCESS);
        ASSERT_EQ(nki_readw(in.get(), &w2), NYK_SUCCESS);
        ASSERT_EQ(nki_read3(in.get(), &u3), NYK_SUCCESS);
        ASSERT_EQ(nki_readdw(in.get(), &dw), NYK_SUCCESS);
        ASSERT_EQ(nki_readqw(in.get(), &qw), NYK_SUCCESS);
        ASSERT_EQ(nki_readf(in.get(), &f), NYK_SUCCESS);
        ASSERT_EQ(nki_readdf(in.get(), &d), NYK_SUCCESS);
        // Fills the 4 bytes without adding a terminator, which is why the comparison below passes
        // the length.
        ASSERT_EQ(nki_readchars(in.get(), text, 4), NYK_SUCCESS);
        ASSERT_EQ(nki_skipbytes(in.get(), 5000), NYK_SUCCESS);
        EXPECT_EQ(b1, 0x12);
        EXPECT_EQ((int8_t)b2, -2);
        EXPECT_EQ(w1, 0xBEEF);
        EXPECT_EQ((int16_t)w2, -3);
        EXPECT_EQ(u3, 0xABCDEFu);
        EXPECT_EQ(dw, 0xDEADBEEFu);
        EXPECT_EQ(qw, 0x123456789ABCDEF0ull);
        // 0.5 and -0.125 have exact binary forms, so they survive the trip through 4 and 8 bytes
        // unchanged.
        EXPECT_EQ(f, 0.5f);
        EXPECT_EQ(d, -0.125);
        EXPECT_EQ(std::string(text, 4), "text");
        // One more byte is not there, which shows the reads took up the whole file.
        EXPECT_EQ(nki_skipbytes(in.get(), 1), NYK_EOF);
    }
}

TEST(ShortRead, SingleValuesRecordPrematureEof)
{
    // Three bytes are too few for a 32-bit value. The failed read uses them up, so the two
    // characters asked for next also meet the end of the file.
    Stream s = Stream::reading(bytes({1, 2, 3}));
    s.order(false);
    uint32_t dw = 0;
    EXPECT_EQ(nki_readdw(s.get(), &dw), NYK_EOF);
    EXPECT_STREQ(s->nyk_errstr, "premature EOF");
    char chars[2];
    EXPECT_EQ(nki_readchars(s.get(), chars, 2), NYK_EOF);
    EXPECT_TRUE(nki_eof(s.get()));
}

TEST(Reads, StopsAtLimitNewlineOrZero)
{
    // The zero is appended as a single char because it would end a literal; the stream holds
    // abcdef, newline, xy, zero, z.
    Stream s = Stream::reading(std::string("abcdef\nxy") + '\0' + "z");
    // One more than the limit of 4 passed below, as the terminator comes on top of the limit.
    char text[5];
    ASSERT_EQ(nki_reads(s.get(), text, 4), NYK_SUCCESS);
    EXPECT_STREQ(text, "abcd");
    ASSERT_EQ(nki_reads(s.get(), text, 4), NYK_SUCCESS);
    EXPECT_STREQ(text, "ef"); /* the newline ends the line and is not stored */
    ASSERT_EQ(nki_reads(s.get(), text, 4), NYK_SUCCESS);
    EXPECT_STREQ(text, "xy");
    // Running out of input returns NYK_EOF, yet the characters read before it are still stored and
    // terminated.
    EXPECT_EQ(nki_reads(s.get(), text, 4), NYK_EOF);
    EXPECT_STREQ(text, "z");
}

TEST(WriteError, IsRecordedAndTheStreamStaysUsable)
{
    // On Linux, writing to /dev/full fails with ENOSPC, as if the disk were full.
    Stream s = Stream::file("/dev/full", "wb");
    ASSERT_NE(s->fp, nullptr);
    // Without buffering the failure shows up in the write itself instead of at a later flush.
    // setvbuf has to come before any other operation on the stream.
    setvbuf(s->fp, nullptr, _IONBF, 0);
    s->mode = 'w';
    char data[16] = {};
    EXPECT_LT(nki_writebuf(s.get(), data, sizeof data), sizeof data);
    EXPECT_EQ(s->nyk_errno, ENOSPC);
    EXPECT_STREQ(s->nyk_errstr, "error writing output file");
    // The failure is kept in nyk_errno and nyk_errstr while the stream's own error flag is clear
    // again, so the next write is really tried and fails by itself.
    EXPECT_FALSE(nki_error(s.get()));
    EXPECT_EQ(nki_writeb(s.get(), 1), NYK_EOF);
}

TEST(FailErrno, TruncatesLongTextsAndKeepsTheCode)
{
    Stream s = Stream::reading("");
    std::string longtext(400, 'x');
    // Of the 400 characters 255 are kept, and the return value is the length stored, not the
    // length the full text would have had.
    int n = nki_fail_errno(s.get(), NYK_EHDR, "%s", longtext.c_str());
    EXPECT_EQ(s->nyk_errno, NYK_EHDR);
    EXPECT_EQ(strlen(s->nyk_errstr), 255u);
    EXPECT_EQ(n, 255);
    EXPECT_EQ(nki_fail_errno(s.get(), 5, "a%db", 42), 4);
    EXPECT_STREQ(s->nyk_errstr, "a42b");
}

// Each case opens its own pipe, since a seek uses up bytes and a failure leaves its code and text
// in the record.
TEST(Seek, PipeMovesOnlyForwardsByReading)
{
    {
        Stream s = Stream::pipe_of("abcd");
        // An absolute seek is refused even to offset 0, where the stream already stands.
        EXPECT_EQ(nki_seeki(s.get(), 0, SEEK_SET), NYK_EPERM);
        EXPECT_STREQ(s->nyk_errstr, "file not seekable");
    }
    {
        Stream s = Stream::pipe_of("abcd");
        EXPECT_EQ(nki_seeki(s.get(), 10, SEEK_CUR), NYK_EOF);
        EXPECT_STREQ(s->nyk_errstr, "offset past EOF");
    }
    {
        Stream s = Stream::pipe_of("abcd");
        // A step backwards gets the same code and text as one past the end.
        EXPECT_EQ(nki_seeki(s.get(), -1, SEEK_CUR), NYK_EOF);
        EXPECT_STREQ(s->nyk_errstr, "offset past EOF");
    }
    {
        Stream s = Stream::pipe_of("abcd");
        // Skipping three of the four bytes leaves 'd' as the next one and advances the record's
        // position to 3.
        EXPECT_EQ(nki_seeki(s.get(), 3, SEEK_CUR), NYK_SUCCESS);
        EXPECT_EQ(s->nyk_errno, 0);
        EXPECT_EQ(nki_tell(s.get()), 3u);
        uint8_t b;
        ASSERT_EQ(nki_readb(s.get(), &b), NYK_SUCCESS);
        EXPECT_EQ(b, 'd');
        EXPECT_EQ(nki_filelength(s.get()), 0u);
    }
}

TEST(Seek, FileSeeksAndFailuresCarryTheSystemText)
{
    Stream s = Stream::reading("0123456789");
    EXPECT_EQ(nki_seeki(s.get(), 4, SEEK_SET), NYK_SUCCESS);
    EXPECT_EQ(nki_tell(s.get()), 4u);
    EXPECT_EQ(nki_seeki(s.get(), -2, SEEK_CUR), NYK_SUCCESS);
    EXPECT_EQ(nki_tell(s.get()), 2u);
    // A position before the start is refused by the system, and its errno becomes both the return
    // value and the recorded code.
    int code = nki_seeki(s.get(), -100, SEEK_SET);
    EXPECT_EQ(code, EINVAL);
    EXPECT_EQ(s->nyk_errno, EINVAL);
    EXPECT_STREQ(s->nyk_errstr, strerror(EINVAL));
}

TEST(Seek, OffsetSeekNeedsWholeBytes)
{
    Stream s = Stream::reading(std::string(64, 'x'));
    s->signal.channels = 1;
    s->encoding.bits_per_sample = 4;
    // Moves off the start first, so that a failed seek can be told from one that went to 0.
    ASSERT_EQ(nki_seeki(s.get(), 1, SEEK_SET), NYK_SUCCESS);
    // Three 4-bit samples are 12 bits, or one and a half bytes, so there is no byte to seek to.
    // Four samples are 2 bytes, which with the offset of 10 gives 12.
    EXPECT_EQ(nki_offset_seek(s.get(), 10, 3), NYK_EOF);
    EXPECT_EQ(nki_tell(s.get()), 1u); /* did not move */
    EXPECT_EQ(nki_offset_seek(s.get(), 10, 4), NYK_SUCCESS);
    EXPECT_EQ(nki_tell(s.get()), 12u);
    /* Stereo 16-bit: sample 5 is rounded down to the frame at sample 4. */
    s->signal.channels = 2;
    s->encoding.bits_per_sample = 16;
    // Sample 4 at 2 bytes each is byte 8; sample numbers count all channels together.
    EXPECT_EQ(nki_offset_seek(s.get(), 0, 5), NYK_SUCCESS);
    EXPECT_EQ(nki_tell(s.get()), 8u);
    /* A position no offset can hold fails and leaves the stream where it was. */
    s->encoding.bits_per_sample = 32;
    // At 4 bytes a sample the first product does not fit 64 bits. In the second, UINT64_MAX / 2 is
    // already the largest signed 64-bit value, so adding 8 bytes goes beyond it.
    EXPECT_EQ(nki_offset_seek(s.get(), 0, UINT64_MAX - 1), EINVAL);
    EXPECT_EQ(nki_offset_seek(s.get(), UINT64_MAX / 2, 2), EINVAL);
    EXPECT_EQ(nki_tell(s.get()), 8u);
}

TEST(FileLength, RegularFilesOnly)
{
    nyk_test::TempDir dir;
    nyk_test::write_file(dir.file("f"), std::string(1234, 'a'));
    Stream f = Stream::file(dir.file("f"), "rb");
    EXPECT_EQ(nki_filelength(f.get()), 1234u);
    // A memory stream has no regular file behind it, so the length is 0 rather than 3.
    Stream m = Stream::reading("abc");
    EXPECT_EQ(nki_filelength(m.get()), 0u);
}

/* The header says one thing, the user asserted another. */
class CheckReadParams : public ::testing::Test
{
  protected:
    nyk_test::TempDir dir;
    // Messages add up over a whole test, so a case that expects none after an earlier warning has
    // to clear the log first.
    MessageLog log;

    /* A seekable file: an 8-byte header, then data_bytes of data. */
    Stream file_with(size_t data_bytes)
    {
        nyk_test::write_file(dir.file("h.bin"), std::string(8 + data_bytes, '\0'));
        Stream s = Stream::file(dir.file("h.bin"), "rb");
        // The position at the time of the call is what nki_check_read_params records as
        // data_start, so the stream must stand just after the header.
        fseek(s->fp, 8, SEEK_SET);
        return s;
    }
};

TEST_F(CheckReadParams, UserRateWinsHeaderSizeWins)
{
    Stream s = file_with(100);
    s->signal.rate = 8000;
    s->encoding.bits_per_sample = 8;
    s->encoding.encoding = NYK_ENCODING_SIGN2;
    // The length agrees with the file, 100 bytes at 2 bytes a sample being 50 samples over both
    // channels, so only the rate and size messages appear. The check uses the header's 16 bits;
    // the user's 8 would give 100.
    ASSERT_EQ(nki_check_read_params(s.get(), 2, 44100, NYK_ENCODING_SIGN2, 16, 50, nyk_true),
              NYK_SUCCESS);
    EXPECT_EQ(s->signal.rate, 8000);
    EXPECT_EQ(s->encoding.bits_per_sample, 16u);
    EXPECT_EQ(s->signal.channels, 2u);
    EXPECT_EQ(s->data_start, 8u);
    EXPECT_TRUE(log.has(2, "`t.bin': overriding sample rate (44100 Hz in the header)"));
    EXPECT_TRUE(log.has(2, "`t.bin': overriding encoding size"));
    EXPECT_EQ(log.count(2), 2u) << log.dump();
    EXPECT_EQ(log.all()[0].module, "formats_i");
}

TEST_F(CheckReadParams, ChannelsAndEncodingConflictsKeepTheUsersValue)
{
    Stream s = file_with(0);
    s->signal.channels = 1;
    s->encoding.encoding = NYK_ENCODING_UNSIGNED;
    // A sample count of 0 with the check off keeps the length out of this test.
    ASSERT_EQ(nki_check_read_params(s.get(), 2, 8000, NYK_ENCODING_SIGN2, 16, 0, nyk_false),
              NYK_SUCCESS);
    EXPECT_EQ(s->signal.channels, 1u);
    EXPECT_EQ(s->encoding.encoding, NYK_ENCODING_UNSIGNED);
    EXPECT_TRUE(log.has(2, "`t.bin': overriding number of channels (2 in the header)"));
    EXPECT_TRUE(log.has(2, "`t.bin': overriding encoding type"));
}

// A header that gives no channel count is no conflict and gets no default here; the field stays 0.
TEST_F(CheckReadParams, HeaderWithoutChannelsLeavesZero)
{
    Stream s = file_with(0);
    ASSERT_EQ(nki_check_read_params(s.get(), 0, 8000, NYK_ENCODING_SIGN2, 16, 0, nyk_false),
              NYK_SUCCESS);
    EXPECT_EQ(s->signal.channels, 0u);
}

TEST_F(CheckReadParams, LengthCheckAgainstTheFileSize)
{
    {
        /* Ignore-length: the header's 1000 is dropped for the 2000 the size says. */
        Stream s = file_with(4000);
        s->signal.length = NYK_LENGTH_IGNORE;
        ASSERT_EQ(nki_check_read_params(s.get(), 1, 8000, NYK_ENCODING_SIGN2, 16, 1000, nyk_true),
                  NYK_SUCCESS);
        EXPECT_EQ(s->signal.length, 2000u);
        EXPECT_EQ(log.count(2), 0u) << log.dump();
    }
    {
        // The user gave no length here, so the header's 1000 is kept although the size gives 4000
        // / 2 = 2000; the mismatch is only reported.
        Stream s = file_with(4000);
        ASSERT_EQ(nki_check_read_params(s.get(), 1, 8000, NYK_ENCODING_SIGN2, 16, 1000, nyk_true),
                  NYK_SUCCESS);
        EXPECT_EQ(s->signal.length, 1000u);
        EXPECT_TRUE(log.has(2, "`t.bin': file header gives the total number of samples as 1000 "
                               "but file length indicates the number is in fact 2000"));
    }
    {
        /* Without the check the header is simply believed. */
        log.clear();
        Stream s = file_with(4000);
        ASSERT_EQ(nki_check_read_params(s.get(), 1, 8000, NYK_ENCODING_SIGN2, 16, 1000, nyk_false),
                  NYK_SUCCESS);
        EXPECT_EQ(s->signal.length, 1000u);
        EXPECT_EQ(log.count(2), 0u);
    }
}

TEST_F(CheckReadParams, ImpossibleEncodingFails)
{
    Stream s = file_with(0);
    // Unsigned samples of 12 bits are refused: the call returns NYK_EOF, while the record carries
    // EINVAL and the text.
    EXPECT_EQ(nki_check_read_params(s.get(), 1, 8000, NYK_ENCODING_UNSIGNED, 12, 0, nyk_false),
              NYK_EOF);
    EXPECT_EQ(s->nyk_errno, EINVAL);
    EXPECT_STREQ(s->nyk_errstr, "invalid format for this file type");
}

TEST(SignalDefaults, FillOnlyWhatIsMissing)
{
    // Nothing is read from this stream; it only supplies a record with its signal and encoding
    // fields zero.
    Stream s = Stream::reading("");
    nki_set_signal_defaults(s.get());
    EXPECT_EQ(s->signal.rate, 48000);
    EXPECT_EQ(s->signal.precision, 16u);
    EXPECT_EQ(s->signal.channels, 2u);
    EXPECT_EQ(s->encoding.bits_per_sample, 16u);
    EXPECT_EQ(s->encoding.encoding, NYK_ENCODING_SIGN2);

    Stream t = Stream::reading("");
    t->signal.rate = 96000;
    t->signal.precision = 24;
    t->signal.channels = 6;
    t->encoding.encoding = NYK_ENCODING_FLOAT;
    nki_set_signal_defaults(t.get());
    EXPECT_EQ(t->signal.rate, 96000);
    EXPECT_EQ(t->signal.channels, 6u);
    // The sample size was left unset and follows the given precision of 24, not the usual 16.
    EXPECT_EQ(t->encoding.bits_per_sample, 24u);
    EXPECT_EQ(t->encoding.encoding, NYK_ENCODING_FLOAT);
}

TEST(StreamState, UnreadAndClearError)
{
    Stream s = Stream::reading("ab");
    uint8_t b;
    ASSERT_EQ(nki_readb(s.get(), &b), NYK_SUCCESS);
    // The pushed-back byte need not be the one just read: 'z' takes the place of 'a' for the next
    // read, and 'b' follows as before.
    EXPECT_NE(nki_unreadb(s.get(), 'z'), EOF);
    ASSERT_EQ(nki_readb(s.get(), &b), NYK_SUCCESS);
    EXPECT_EQ(b, 'z');
    ASSERT_EQ(nki_readb(s.get(), &b), NYK_SUCCESS);
    EXPECT_EQ(b, 'b');
    EXPECT_EQ(nki_readb(s.get(), &b), NYK_EOF);
    EXPECT_TRUE(nki_eof(s.get()));
    // Clears both the stream's end-of-file flag and the code the failed read left in the record.
    nki_clearerr(s.get());
    EXPECT_FALSE(nki_eof(s.get()));
    EXPECT_EQ(s->nyk_errno, 0);
    // The record's own count must go back to 0 along with the stream, or later positions would be
    // off by the bytes already read.
    nki_rewind(s.get());
    EXPECT_EQ(s->tell_off, 0u);
    EXPECT_EQ(nki_tell(s.get()), 0u);
}

} // namespace
