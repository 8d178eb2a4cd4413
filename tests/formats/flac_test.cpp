/* The FLAC handler through the stream interface: what it writes reads back
 * sample for sample, the encoder settings and metadata blocks are the ones
 * asked for, reads split frames correctly, seeks land on the sample, and
 * damaged files end with a message or the audio that can be recovered. */
#include "nyk/nyk.h"
#include "nyk_messages.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using nyk_test::read_file;
using nyk_test::TempDir;
using nyk_test::write_file;

// Runs samples through the encoder and decoder and compares them, and looks into the stored bytes
// where that is not enough. write_flac turns samples and a flac_out into a file; read_path and
// read_mem open one and hand it to read_all, which gathers the outcome in a decoded. blocks_of,
// find_block and be_at walk the metadata, both to check what was stored and to find the bytes to
// damage. Sample counts and seek positions run over all channels, so a stereo frame counts as two,
// while signal_bits takes frames.
struct flac_out {
    unsigned bits = 16;
    unsigned channels = 2;
    double rate = 44100;
    double level = HUGE_VAL; /* not given */
    bool announce_length = true;
    std::vector<std::string> comments;
};

/* Writes samples as FLAC; returns nyk_close's result, or -100 when the
 * open failed and -101 when a write fell short. */
int write_flac(const std::string& path, const flac_out& o, const std::vector<nyk_sample_t>& s,
               uint64_t* clips = nullptr)
{
    nyk_init();
    // A length of 0 stands for one that is not known beforehand. Otherwise it is the number of
    // samples in all channels together.
    nyk_signalinfo_t sig =
        nyk_test::signal_of(o.rate, o.channels, o.bits, o.announce_length ? s.size() : 0);
    nyk_encodinginfo_t enc = nyk_test::encoding_of(NYK_ENCODING_FLAC, o.bits);
    // HUGE_VAL is passed on as it is, and leaves the choice of level to the handler.
    enc.compression = o.level;
    nyk_oob_t oob{};
    for (const std::string& c : o.comments)
        nyk_append_comment(&oob.comments, c.c_str());
    nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, &enc, "flac", &oob, nullptr);
    // Freed on the failure path as well, and before the first sample is written, so the handler
    // must be done with this list when the open returns.
    nyk_delete_comments(&oob.comments);
    if (!ft)
        return -100;
    size_t n = nyk_write(ft, s.data(), s.size());
    // The count has to be taken before nyk_close ends the stream. It is stored, not added, so a
    // variable used for several files holds the last file's count.
    if (clips)
        *clips = ft->clips;
    int rc = nyk_close(ft);
    // A short write hides the result of the close.
    return n == s.size() ? rc : -101;
}

struct decoded {
    bool opened = false;
    std::string open_error;
    unsigned channels = 0, bits = 0, precision = 0;
    double rate = 0;
    uint64_t length = 0;
    std::vector<std::string> comments;
    std::vector<nyk_sample_t> samples;
    std::string read_error; /* what the stream recorded by the end */
};

// Takes over ft and closes it; null gives a decoded with opened false. The chunk is in samples,
// not frames, and changes how the reads are split, not what they should return.
decoded read_all(nyk_format_t* ft, size_t chunk = 4096)
{
    decoded d;
    if (!ft)
        return d;
    d.opened = true;
    d.channels = ft->signal.channels;
    d.bits = ft->encoding.bits_per_sample;
    d.precision = ft->signal.precision;
    d.rate = ft->signal.rate;
    d.length = ft->signal.length;
    // The strings belong to the stream, so they are copied before the close.
    for (char** c = ft->oob.comments; c && *c; ++c)
        d.comments.push_back(*c);
    std::vector<nyk_sample_t> buf(chunk);
    size_t n;
    while ((n = nyk_read(ft, buf.data(), chunk)) > 0)
        d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + (ptrdiff_t)n);
    // Looked at after the last read and before the close, as the error lives in the stream.
    if (ft->nyk_errno)
        d.read_error = ft->nyk_errstr;
    nyk_close(ft);
    return d;
}

decoded read_path(const std::string& path, size_t chunk = 4096)
{
    nyk_init();
    return read_all(nyk_open_read(path.c_str(), nullptr, nullptr, nullptr), chunk);
}

// Takes the data by value: the reader wants a writable buffer, and this one lives until read_all
// has closed the stream.
decoded read_mem(std::string data)
{
    nyk_init();
    return read_all(nyk_open_mem_read(data.data(), data.size(), nullptr, nullptr, "flac"));
}

/* The metadata blocks of a FLAC file as stored: offset of each block's
 * four-byte header, its type and length. */
struct block {
    // The content begins at at + 4, and length leaves the header out, so the next block starts at
    // at + 4 + length.
    size_t at;
    unsigned type;
    uint32_t length;
};
enum { STREAMINFO = 0, PADDING = 1, SEEKTABLE = 3, VORBIS_COMMENT = 4 };
/* STREAMINFO starts after "fLaC" and its block header; offsets in it. */
constexpr size_t si = 8;

// Walks the chain from just past the four-byte magic. In a block header the top bit of the first
// byte marks the last block, the other seven bits are the type, and three bytes of length follow,
// high byte first. A header cut off by the end of the data ends the walk too.
std::vector<block> blocks_of(const std::string& f)
{
    std::vector<block> v;
    for (size_t p = 4; p + 4 <= f.size();) {
        // The step through uint8_t keeps a byte above 0x7F from turning into a negative number and
        // filling the upper bits.
        auto u = [&](size_t i) { return (uint32_t)(uint8_t)f[i]; };
        uint32_t len = u(p + 1) << 16 | u(p + 2) << 8 | u(p + 3);
        v.push_back({p, u(p) & 0x7F, len});
        // Tested after the push, so the last block is in the list. Callers count on this when they
        // take the end of v.back() as the start of the audio.
        if (u(p) & 0x80)
            break;
        p += 4 + len;
    }
    return v;
}

// Gives the first block of the type, or null. The pointer leads into v, so a caller that follows
// it must keep the vector alive.
const block* find_block(const std::vector<block>& v, unsigned type)
{
    for (const block& b : v)
        if (b.type == type)
            return &b;
    return nullptr;
}

// Reads a big-endian number of up to 8 bytes: 01 02 gives 0x0102. The range must lie within the
// string.
uint64_t be_at(const std::string& f, size_t at, unsigned bytes)
{
    uint64_t v = 0;
    for (unsigned i = 0; i < bytes; ++i)
        v = v << 8 | (uint8_t)f[at + i];
    return v;
}

std::vector<nyk_sample_t> signal_bits(size_t frames, unsigned channels, unsigned bits,
                                      uint32_t seed = 3)
{
    return nyk_test::gen_samples_bits(frames, channels, bits, seed);
}

/* --------------------------------------------------------------- round trip */

struct round_trip_case {
    // Becomes part of the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    unsigned bits, channels;
    double rate;
    double level;
    // Per channel, unlike the lengths the stream reports.
    size_t frames;
};

class FlacRoundTrip : public testing::TestWithParam<round_trip_case>
{
};

TEST_P(FlacRoundTrip, ReadsBackEverySampleAtTheWrittenDepth)
{
    const round_trip_case& c = GetParam();
    TempDir dir;
    // Made at the depth of the file, so nothing needs rounding and plain equality can be asked
    // for.
    auto in = signal_bits(c.frames, c.channels, c.bits);
    flac_out o;
    o.bits = c.bits;
    o.channels = c.channels;
    o.rate = c.rate;
    o.level = c.level;
    ASSERT_EQ(write_flac(dir.file("a.flac"), o, in), NYK_SUCCESS);

    decoded d = read_path(dir.file("a.flac"));
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.channels, c.channels);
    // FLAC stores whole rates, so 44100.6 must come back as 44101.
    EXPECT_EQ(d.rate, std::floor(c.rate + 0.5));
    EXPECT_EQ(d.bits, c.bits);
    EXPECT_EQ(d.precision, c.bits);
    EXPECT_EQ(d.length, in.size());
    EXPECT_TRUE(d.samples == in);
    EXPECT_EQ(d.read_error, "");
    /* Reads of an odd size split frames and must give the same stream. */
    EXPECT_TRUE(read_path(dir.file("a.flac"), 999 * c.channels).samples == in);
}

// The rows cover 8, 16 and 24 bits and run from one channel to eight, the most FLAC holds. One has
// a fractional rate and one has only 3 frames, far less than a block.
const round_trip_case round_trip_cases[] = {
    {"U8Mono8kLevel0", 8, 1, 8000, 0, 5000},
    {"S16Stereo44kLevel5", 16, 2, 44100, 5, 20000},
    {"S24SixChannels96kLevel8", 24, 6, 96000, 8, 9000},
    {"S16EightChannelsOddRateLevel3", 16, 8, 44100.6, 3, 7000},
    {"S24Stereo384kLevel1", 24, 2, 384000, 1, 50000},
    {"S16MonoShortOfOneBlock", 16, 1, 22050, 8, 3},
};

INSTANTIATE_TEST_SUITE_P(Flac, FlacRoundTrip, testing::ValuesIn(round_trip_cases),
                         [](const auto& i) { return std::string(i.param.name); });

/* ---------------------------------------------------------- encoder settings */

TEST(FlacWrite, CompressionLevelIsAWholeNumberUpToEightAndDefaultsToEight)
{
    TempDir dir;
    auto in = signal_bits(30000, 2, 16);
    struct {
        double level;
        bool ok;
    } const rows[] = {{0, true}, {5, true}, {8, true}, {9, false}, {2.5, false}, {-1, false}};
    for (const auto& r : rows) {
        nyk_test::MessageLog log;
        flac_out o;
        o.level = r.level;
        int rc = write_flac(dir.file("l.flac"), o, in);
        // Both ways count: a good level must succeed and a bad one must fail, whichever code
        // write_flac returns for it.
        EXPECT_EQ(rc == NYK_SUCCESS, r.ok) << r.level;
        if (!r.ok) {
            EXPECT_TRUE(
                log.has_part(1, "FLAC compression level must be a whole number from 0 to 8"))
                << log.dump();
        }
    }
    // A fresh flac_out still has HUGE_VAL for its level, which must give the same bytes as an
    // explicit 8.
    flac_out o;
    ASSERT_EQ(write_flac(dir.file("default.flac"), o, in), NYK_SUCCESS);
    o.level = 8;
    ASSERT_EQ(write_flac(dir.file("8.flac"), o, in), NYK_SUCCESS);
    o.level = 0;
    ASSERT_EQ(write_flac(dir.file("0.flac"), o, in), NYK_SUCCESS);
    EXPECT_TRUE(read_file(dir.file("default.flac")) == read_file(dir.file("8.flac")));
    // Shows that the level reaches the encoder; were it ignored, the comparison above would hold
    // as well.
    EXPECT_FALSE(read_file(dir.file("0.flac")) == read_file(dir.file("8.flac")));
}

TEST(FlacWrite, OnlyTheUsualRatesAreTakenForStreamable)
{
    TempDir dir;
    auto in = signal_bits(2000, 1, 16);
    for (double rate : {44100.0, 44101.0}) {
        nyk_get_globals()->verbosity = 3;
        nyk_test::MessageLog log;
        flac_out o;
        o.channels = 1;
        o.rate = rate;
        ASSERT_EQ(write_flac(dir.file("r.flac"), o, in), NYK_SUCCESS);
        // An equality of two truths: the note must appear at 44101 and must not appear at 44100.
        EXPECT_EQ(log.has(3, "non-standard rate; output may not be streamable"), rate == 44101)
            << log.dump();
        EXPECT_TRUE(log.has(3, "encoding at 16 bits per sample"));
        EXPECT_TRUE(read_path(dir.file("r.flac")).samples == in);
    }
}

TEST(FlacWrite, SamplesAreRoundedToTheDepthAndOnlyTheTopClips)
{
    TempDir dir;
    // At 16 bits the step is 0x10000, and rounding adds half of it and drops the low bits, so
    // halves go up: 0x8000 becomes 0x10000 and -0x8000 becomes 0. 0x7FFF8000 would reach
    // 0x80000000, so it is held at 0x7FFF0000 and counted as a clip, as is 0x7FFFFFFF. 0x7FFF7FFF
    // lands on the same value by plain rounding and is not counted.
    const std::vector<nyk_sample_t> in = {0x7FFF8000, 0x7FFF7FFF, INT32_MIN, 0x8000,
                                          -0x8000,    0x7FFFFFFF, 0x17FFF,   -0x18000};
    const std::vector<nyk_sample_t> want = {0x7FFF0000, 0x7FFF0000, INT32_MIN, 0x10000,
                                            0,          0x7FFF0000, 0x10000,   -0x10000};
    flac_out o;
    o.channels = 1;
    uint64_t clips = 0;
    ASSERT_EQ(write_flac(dir.file("c.flac"), o, in, &clips), NYK_SUCCESS);
    EXPECT_EQ(clips, 2u);
    EXPECT_TRUE(read_path(dir.file("c.flac")).samples == want);

    /* 8 and 24 bits round the same way at their own step. */
    o.bits = 8;
    ASSERT_EQ(write_flac(dir.file("c8.flac"), o, {0x7F800000, 0x7F7FFFFF, 0x800000}, &clips),
              NYK_SUCCESS);
    // The step is 0x1000000 here, and 0x7F800000 is the one value that rounds past the top. The
    // count is 1, not 3, because it starts again with each stream.
    EXPECT_EQ(clips, 1u);
    EXPECT_TRUE(read_path(dir.file("c8.flac")).samples ==
                (std::vector<nyk_sample_t>{0x7F000000, 0x7F000000, 0x1000000}));
    o.bits = 24;
    // Below zero the same rule applies: -0x81 plus 0x80 is -1, which drops to -0x100.
    ASSERT_EQ(write_flac(dir.file("c24.flac"), o, {0x7FFFFF80, 0x7FFFFF7F, -0x81}, &clips),
              NYK_SUCCESS);
    EXPECT_EQ(clips, 1u);
    EXPECT_TRUE(read_path(dir.file("c24.flac")).samples ==
                (std::vector<nyk_sample_t>{0x7FFFFF00, 0x7FFFFF00, -0x100}));
}

TEST(FlacWrite, CommentsAreStoredAsKeyValueAndReadBack)
{
    TempDir dir;
    flac_out o;
    o.comments = {"Title=abc", "abc", "ARTIST=Some One"};
    auto in = signal_bits(1000, 2, 16);
    ASSERT_EQ(write_flac(dir.file("t.flac"), o, in), NYK_SUCCESS);
    // Text without a key is stored under the key Comment.
    EXPECT_EQ(read_path(dir.file("t.flac")).comments,
              (std::vector<std::string>{"Title=abc", "Comment=abc", "ARTIST=Some One"}));

    /* A value that is not UTF-8 cannot be stored; the others still are. */
    nyk_get_globals()->verbosity = 2;
    {
        nyk_test::MessageLog log;
        // The byte E9 opens a three-byte UTF-8 sequence, but the string ends there.
        o.comments = {"Title=caf\xe9", "Album=x"};
        ASSERT_EQ(write_flac(dir.file("l.flac"), o, in), NYK_SUCCESS);
        EXPECT_TRUE(log.has(2, "can't store comment `Title=caf\xe9'")) << log.dump();
        EXPECT_EQ(read_path(dir.file("l.flac")).comments, std::vector<std::string>{"Album=x"});
    }

    /* libFLAC's decoder refuses a block of more than 100000 comments, and
     * with it the whole file: the rest are left out, with a word. */
    {
        nyk_test::MessageLog log;
        // One more than the limit, with a different last entry that has to be the one dropped.
        o.comments.assign(100001, "K=v");
        o.comments.back() = "Last=one";
        ASSERT_EQ(write_flac(dir.file("m.flac"), o, in), NYK_SUCCESS);
        EXPECT_TRUE(
            log.has(2, "FLAC files are read with at most 100000 comments; the last 1 are left out"))
            << log.dump();
        auto r = read_path(dir.file("m.flac"));
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.comments.size(), 100000u);
        EXPECT_EQ(r.samples.size(), in.size());
    }

    /* Without comments the encoder's own block holds none. */
    o.comments.clear();
    ASSERT_EQ(write_flac(dir.file("n.flac"), o, in), NYK_SUCCESS);
    std::string f = read_file(dir.file("n.flac"));
    auto blocks = blocks_of(f);
    const block* vc = find_block(blocks, VORBIS_COMMENT);
    ASSERT_NE(vc, nullptr);
    // Lengths inside this block are little-endian, unlike those in the block headers. Only the low
    // two bytes are read, which is enough for a vendor string under 65536 bytes.
    size_t vendor = (uint8_t)f[vc->at + 4] | (uint8_t)f[vc->at + 5] << 8;
    // 4 bytes of block header, 4 of vendor length and the vendor string come before the entry
    // count, which must be four zero bytes.
    EXPECT_EQ(f.substr(vc->at + 8 + vendor, 4), std::string(4, '\0'));
    EXPECT_TRUE(read_path(dir.file("n.flac")).comments.empty());
}

TEST(FlacWrite, KnownLengthGivesASeekPointEveryTenSeconds)
{
    TempDir dir;
    flac_out o;
    o.channels = 1;
    o.rate = 48000;
    o.level = 0;
    auto in = signal_bits(60 * 48000, 1, 16);
    ASSERT_EQ(write_flac(dir.file("s.flac"), o, in), NYK_SUCCESS);
    std::string f = read_file(dir.file("s.flac"));
    auto blocks = blocks_of(f);
    const block* st = find_block(blocks, SEEKTABLE);
    ASSERT_NE(st, nullptr);
    // 60 seconds at 48000 Hz with a point each 480000 frames makes six points. A point takes 18
    // bytes: 8 for its first sample, 8 for its offset and 2 for the number of samples in its
    // frame.
    ASSERT_EQ(st->length, 6u * 18);
    uint64_t last_offset = 0;
    for (unsigned i = 0; i < 6; ++i) {
        size_t at = st->at + 4 + 18 * i;
        /* The encoder fills each point in with the frame that holds it
         * (1152-frame blocks at level 0). */
        EXPECT_EQ(be_at(f, at, 8), 480000u * i - 480000u * i % 1152);
        // Offsets count from the first audio frame, so the first is 0 and the later ones must
        // grow. The sample number before it is rounded down to a block: point 1 is 480000 - 768 =
        // 479232.
        uint64_t offset = be_at(f, at + 8, 8);
        EXPECT_TRUE(i == 0 ? offset == 0 : offset > last_offset) << i;
        EXPECT_GT(be_at(f, at + 16, 2), 0u) << "point " << i << " was never filled in";
        last_offset = offset;
    }
    /* STREAMINFO was completed at the end: total samples and a signature. */
    EXPECT_EQ(be_at(f, si + 13, 5) & 0xFFFFFFFFFull, 60u * 48000);
    // The total is 36 bits, the low half of byte 13 and bytes 14 to 17, hence five bytes under a
    // mask above. The 16-byte signature follows at 18, and zeros there would mean that none was
    // stored.
    EXPECT_NE(f.substr(si + 18, 16), std::string(16, '\0'));

    // Without a length the points cannot be laid out before encoding starts, so no table is
    // expected; the audio must still be complete.
    o.announce_length = false;
    ASSERT_EQ(write_flac(dir.file("u.flac"), o, in), NYK_SUCCESS);
    EXPECT_EQ(find_block(blocks_of(read_file(dir.file("u.flac"))), SEEKTABLE), nullptr);
    EXPECT_TRUE(read_path(dir.file("u.flac")).samples == in);
}

// Nine channels are one too many, and 2822400 does not fit the 20-bit rate field, which ends at
// 1048575. The result -100 means that the open itself refused, and no file may be left behind.
TEST(FlacWrite, WhatFlacCannotHoldIsRefusedWithLibFlacsReason)
{
    TempDir dir;
    struct {
        unsigned channels;
        double rate;
        const char* reason;
    } const rows[] = {
        {9, 44100, "INVALID_NUMBER_OF_CHANNELS"},
        {2, 2822400, "FLAC can't store a rate of 2822400 Hz"},
    };
    for (const auto& r : rows) {
        nyk_test::MessageLog log;
        flac_out o;
        o.channels = r.channels;
        o.rate = r.rate;
        EXPECT_EQ(write_flac(dir.file("x.flac"), o, signal_bits(100, r.channels, 16)), -100);
        EXPECT_TRUE(log.has_part(1, r.reason)) << log.dump();
        EXPECT_FALSE(nyk_test::file_exists(dir.file("x.flac")));
    }
}

TEST(FlacWrite, AFailedWriteStopsTheEncoderAndTheCloseSaysSo)
{
    /* A fixed buffer far too small for the stream. */
    nyk_init();
    // One write below is 4096 stereo frames, 16384 bytes before compression, so forty of them
    // cannot fit.
    std::vector<char> small(12000);
    nyk_signalinfo_t sig = nyk_test::signal_of(44100, 2, 16, 0);
    nyk_encodinginfo_t enc = nyk_test::encoding_of(NYK_ENCODING_FLAC, 16);
    nyk_format_t* ft = nyk_open_mem_write(small.data(), small.size(), &sig, &enc, "flac", nullptr);
    ASSERT_NE(ft, nullptr);
    auto in = signal_bits(4096, 2, 16);
    // Holds the number of the failing write plus one, so that 0 can mean no failure yet. Which
    // write fails is left open; what counts is that the later ones also return 0.
    size_t zero_at = 0;
    for (int i = 0; i < 40; ++i) {
        size_t n = nyk_write(ft, in.data(), in.size());
        if (zero_at) {
            EXPECT_EQ(n, 0u) << "a write after the failure was accepted";
        } else if (n == 0) {
            zero_at = (size_t)i + 1;
            EXPECT_NE(ft->nyk_errno, 0);
        }
    }
    EXPECT_GT(zero_at, 0u);
    // The failure must show again here, as a caller may look at nothing but the result of the
    // close.
    EXPECT_EQ(nyk_close(ft), NYK_EOF);
}

TEST(FlacWrite, ThirtyTwoBitRequestBecomesTwentyFour)
{
    /* The output choice gives 8, 16 or 24 bits; a request for 32 ends in
     * 24-bit FLAC rather than a refused stream. */
    TempDir dir;
    nyk_init();
    nyk_signalinfo_t sig = nyk_test::signal_of(44100, 2, 32, 0);
    nyk_encodinginfo_t enc = nyk_test::encoding_of(NYK_ENCODING_FLAC, 32);
    nyk_test::MessageLog log;
    // No type is given, so the handler is chosen by the extension of the path.
    nyk_format_t* ft =
        nyk_open_write(dir.file("x.flac").c_str(), &sig, &enc, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->encoding.bits_per_sample, 24u);
    EXPECT_EQ(ft->signal.precision, 24u);
    nyk_close(ft);
}

/* ------------------------------------------------------------------- reading */

class FlacRead : public testing::Test
{
  protected:
    TempDir dir;
    // 21714 frames: five full blocks and a short last one, 43428 samples in all. Members are
    // initialised in the order they are declared, so dir has to stay above path, which is built
    // from it.
    std::vector<nyk_sample_t> in = signal_bits(5 * 4096 + 1234, 2, 16);
    std::string path = dir.file("r.flac");
    void SetUp() override
    {
        flac_out o;
        o.level = 5; /* 4096-frame blocks */
        o.comments = {"Title=first", "Album=one"};
        // A fatal failure in SetUp keeps the test body from running on a file that was not
        // written.
        ASSERT_EQ(write_flac(path, o, in), NYK_SUCCESS);
    }
    // The caller checks for null and closes the stream.
    nyk_format_t* open() { return nyk_open_read(path.c_str(), nullptr, nullptr, nullptr); }
};

TEST_F(FlacRead, ExcessOfAFrameIsKeptForTheNextRead)
{
    nyk_format_t* ft = open();
    ASSERT_NE(ft, nullptr);
    std::vector<nyk_sample_t> buf(8192);
    // A full frame holds 4096 * 2 = 8192 samples, so this read takes part of one and leaves 7192.
    ASSERT_EQ(nyk_read(ft, buf.data(), 1000), 1000u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 1000, in.begin()));
    /* 7192 left of the first frame, then the second frame fills the rest. */
    ASSERT_EQ(nyk_read(ft, buf.data(), 8192), 8192u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), in.begin() + 1000));
    /* A read smaller than what is kept is served from it alone. */
    ASSERT_EQ(nyk_read(ft, buf.data(), 10), 10u);
    // 1000 + 8192 = 9192 samples have been read by now, which is 1000 into the second frame.
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 10, in.begin() + 9192));
    nyk_close(ft);
}

TEST_F(FlacRead, SeeksLandOnTheSampleInsideAFrame)
{
    nyk_format_t* ft = open();
    ASSERT_NE(ft, nullptr);
    const uint64_t frames = in.size() / 2;
    std::vector<nyk_sample_t> buf(3000);
    // The positions go forward and back, to both sides of the first block boundary, to the very
    // last frame, and twice to the same place.
    for (uint64_t frame : {uint64_t{5000}, uint64_t{0}, uint64_t{4095}, uint64_t{4096}, frames - 1,
                           uint64_t{12345}, uint64_t{12345}}) {
        ASSERT_EQ(nyk_seek(ft, 2 * frame, NYK_SEEK_SET), NYK_SUCCESS);
        // A read is cut short by the end of the stream: from the last frame there are just 2
        // samples to get.
        size_t want = std::min<size_t>(buf.size(), (size_t)(in.size() - 2 * frame));
        ASSERT_EQ(nyk_read(ft, buf.data(), buf.size()), want) << frame;
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + (ptrdiff_t)want,
                               in.begin() + (ptrdiff_t)(2 * frame)))
            << frame;
    }
    /* Past the end the read gives nothing and says why; a later seek
     * still works. */
    ASSERT_EQ(nyk_seek(ft, 2 * frames + 2, NYK_SEEK_SET), NYK_SUCCESS);
    // The seek above reports success although its target lies beyond the end; the failure comes
    // out at the read.
    EXPECT_EQ(nyk_read(ft, buf.data(), buf.size()), 0u);
    EXPECT_NE(std::string(ft->nyk_errstr).find("seek"), std::string::npos);
    ASSERT_EQ(nyk_seek(ft, 2 * 100, NYK_SEEK_SET), NYK_SUCCESS);
    ASSERT_EQ(nyk_read(ft, buf.data(), 4), 4u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 4, in.begin() + 200));
    nyk_close(ft);
}

TEST_F(FlacRead, SeekAfterTheEndReadsAgain)
{
    /* With the length ignored the stream layer does not stop the reads
     * at the count already delivered. */
    nyk_signalinfo_t ignore{};
    ignore.length = NYK_LENGTH_IGNORE;
    nyk_format_t* ft = nyk_open_read(path.c_str(), &ignore, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // The 100 spare samples make the read run into the real end of the data instead of stopping on
    // a full buffer.
    std::vector<nyk_sample_t> buf(in.size() + 100);
    EXPECT_EQ(nyk_read(ft, buf.data(), buf.size()), in.size());
    EXPECT_EQ(nyk_read(ft, buf.data(), buf.size()), 0u);
    // The decoder has reached its end by now, so the seek must bring it back to a state in which
    // it can decode.
    ASSERT_EQ(nyk_seek(ft, 0, NYK_SEEK_SET), NYK_SUCCESS);
    ASSERT_EQ(nyk_read(ft, buf.data(), 100), 100u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + 100, in.begin()));
    nyk_close(ft);
}

TEST_F(FlacRead, MemoryBuffersReadAndSeek)
{
    std::string data = read_file(path);
    // Passes a copy, so data stays as it was for the stream opened on it next.
    EXPECT_TRUE(read_mem(data).samples == in);
    // With no type given, the format has to be found from the bytes.
    nyk_format_t* ft = nyk_open_mem_read(data.data(), data.size(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<nyk_sample_t> buf(50);
    ASSERT_EQ(nyk_seek(ft, 2 * 17000, NYK_SEEK_SET), NYK_SUCCESS);
    ASSERT_EQ(nyk_read(ft, buf.data(), 50), 50u);
    EXPECT_TRUE(std::equal(buf.begin(), buf.end(), in.begin() + 34000));
    nyk_close(ft);
}

TEST_F(FlacRead, OnlyTheFirstCommentBlockCounts)
{
    /* A second comment block with other tags, spliced in after the first. */
    std::string f = read_file(path);
    auto blocks = blocks_of(f);
    const block* vc = find_block(blocks, VORBIS_COMMENT);
    ASSERT_NE(vc, nullptr);
    std::string second = f.substr(vc->at, 4 + vc->length);
    std::string altered = second;
    size_t t = altered.find("Title=first");
    ASSERT_NE(t, std::string::npos);
    // Both tags are 11 characters long, so the lengths stored in the block stay right.
    altered.replace(t, 11, "Title=other");
    f[vc->at] = (char)(f[vc->at] & 0x7F); /* no longer the last */
    // The copy takes over the original's last-block flag from second, which was cut out before the
    // flag was cleared in f. The chain therefore ends where it did, or with the copy if the
    // original was last.
    altered[0] = (char)(altered[0] | (second[0] & 0x80));
    // The offsets in blocks were taken before this insertion; past this point they no longer fit
    // f.
    f.insert(vc->at + 4 + vc->length, altered);
    write_file(dir.file("two.flac"), f);

    nyk_get_globals()->verbosity = 2;
    nyk_test::MessageLog log;
    decoded d = read_path(dir.file("two.flac"));
    EXPECT_EQ(d.comments, (std::vector<std::string>{"Title=first", "Album=one"}));
    EXPECT_TRUE(log.has(2, "multiple Vorbis comment block ignored")) << log.dump();
    EXPECT_TRUE(d.samples == in);
}

TEST_F(FlacRead, WrongSignatureIsAWarningAfterTheWholeStream)
{
    std::string f = read_file(path);
    // Flips one bit in the stored signature and leaves the audio alone, so the samples must still
    // match.
    f[si + 18 + 5] ^= 0x40;
    write_file(dir.file("md5.flac"), f);
    nyk_get_globals()->verbosity = 2;
    {
        nyk_test::MessageLog log;
        decoded d = read_path(dir.file("md5.flac"));
        EXPECT_TRUE(d.samples == in);
        EXPECT_TRUE(log.has(2, "decoder MD5 checksum mismatch.")) << log.dump();
    }
    {
        /* Half a stream cannot be judged. */
        nyk_test::MessageLog log;
        nyk_format_t* ft = nyk_open_read(dir.file("md5.flac").c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        std::vector<nyk_sample_t> buf(5000);
        // 5000 of 43428 samples are read before the close, so there is no full signature to
        // compare.
        EXPECT_EQ(nyk_read(ft, buf.data(), buf.size()), buf.size());
        nyk_close(ft);
        EXPECT_FALSE(log.has(2, "decoder MD5 checksum mismatch.")) << log.dump();
    }
}

/* ------------------------------------------------------------ damaged files */

struct damage_case {
    const char* name;
    // Changes a good file in place. DamagedFlac makes that file with a known length and one
    // comment, so the seek table and comment block that some of these look up are there.
    std::function<void(std::string&)> damage;
    bool opens;
    /* With opens: the number of leading samples that must come out intact
     * (SIZE_MAX: all of them) and a fragment of the recorded error, if
     * any; without: a fragment of the open failure. */
    size_t intact;
    // Empty when no error text is checked. It is dereferenced without a test, so it must not be
    // null.
    const char* message;
};

std::vector<damage_case> damage_cases()
{
    return {
        {"OnlyTheMagic", [](std::string& f) { f.resize(4); }, false, 0, "metadata"},
        {"TruncatedStreaminfo", [](std::string& f) { f.resize(20); }, false, 0, "metadata"},
        {"TruncatedAudio", [](std::string& f) { f.resize(f.size() / 2); }, true, 4096 * 2, ""},
        {"StreaminfoSaysOneChannel",
         [](std::string& f) { f[si + 12] = (char)(f[si + 12] & ~0x0E); }, true, 0,
         "FLAC ERROR: parameters differ between frame and header"},
        {"StreaminfoSays24Bits",
         [](std::string& f) {
             // The depth is stored minus one in five bits, the top one here and the other four in
             // the next byte. 24 becomes 23, binary 10111: a 1 here and 0111 as the upper half of
             // byte 13, whose lower half belongs to the total and is kept.
             f[si + 12] = (char)(f[si + 12] | 0x01);
             f[si + 13] = (char)((f[si + 13] & 0x0F) | 0x70);
         },
         true, 0, "FLAC ERROR: parameters differ between frame and header"},
        {"StreaminfoSays48k",
         [](std::string& f) {
             /* 48000 = 0x0BB80 in the 20-bit field */
             f[si + 10] = 0x0B;
             f[si + 11] = (char)0xB8;
             // The last four bits of the rate are 0; the lower half of the byte, with the channels
             // and the top bit of the depth, is kept.
             f[si + 12] = (char)((f[si + 12] & 0x0F) | 0x00);
         },
         true, 0, "FLAC ERROR: parameters differ between frame and header"},
        {"SeekTableLengthTooLong",
         [](std::string& f) {
             auto b = blocks_of(f);
             const block* st = find_block(b, SEEKTABLE);
             // These are the upper two of the three length bytes, so the table now claims over 16
             // million bytes, far more than the file has.
             f[st->at + 1] = (char)0xFF;
             f[st->at + 2] = (char)0xFF;
         },
         false, 0, "metadata"},
        {"CommentLengthTooShort",
         [](std::string& f) {
             auto b = blocks_of(f);
             const block* vc = find_block(b, VORBIS_COMMENT);
             /* Marked last, so that the decoder looks for frames right
              * after the 5 bytes (past the padding block). */
             f[vc->at] = (char)(f[vc->at] | 0x80);
             // 5 bytes cover the vendor string's length field and the first byte of the string
             // itself.
             f[vc->at + 1] = f[vc->at + 2] = 0;
             f[vc->at + 3] = 5;
         },
         true, 0, ""},
        {"CommentCountLies",
         [](std::string& f) {
             auto b = blocks_of(f);
             const block* vc = find_block(b, VORBIS_COMMENT);
             /* The entry count follows the vendor string. */
             size_t vendor = (uint8_t)f[vc->at + 4] | (uint8_t)f[vc->at + 5] << 8;
             size_t count = vc->at + 8 + vendor;
             // Sets the low three bytes of a little-endian count, which makes it 16777215 in place
             // of 1.
             f[count] = f[count + 1] = f[count + 2] = (char)0xFF;
         },
         false, 0, "metadata"},
        {"GarbageBeforeTheFirstFrame",
         [](std::string& f) {
             auto b = blocks_of(f);
             // The audio starts right behind the last metadata block.
             size_t audio = b.back().at + 4 + b.back().length;
             std::string junk;
             uint32_t x = 7;
             for (int i = 0; i < 3000; ++i) {
                 x = x * 1664525u + 1013904223u;
                 // The top byte is used because the low bits of such a generator repeat after a
                 // short cycle. The start value is fixed, so the junk is the same on each run.
                 junk.push_back((char)(x >> 24));
             }
             f.insert(audio, junk);
         },
         true, SIZE_MAX, ""},
        {"DamagedFrameInTheMiddle",
         [](std::string& f) {
             auto b = blocks_of(f);
             size_t audio = b.back().at + 4 + b.back().length;
             // Half way through the audio, well behind the first frame, which is why one block of
             // 4096 stereo frames must survive.
             size_t mid = audio + (f.size() - audio) / 2;
             for (size_t i = 0; i < 64; ++i)
                 f[mid + i] = (char)(f[mid + i] ^ 0x5A);
         },
         true, 4096 * 2, ""},
        {"GarbageAfterTheLastFrame", [](std::string& f) { f += std::string(5000, '\x55'); }, true,
         SIZE_MAX, ""},
        {"NoStreaminfo",
         [](std::string& f) {
             /* The STREAMINFO block turned into padding. */
             f[si - 4] = (char)((f[si - 4] & 0x80) | PADDING);
         },
         false, 0, "STREAMINFO"},
    };
}

class DamagedFlac : public testing::TestWithParam<damage_case>
{
};

TEST_P(DamagedFlac, EndsWithAMessageOrTheAudioThatSurvives)
{
    const damage_case& c = GetParam();
    TempDir dir;
    auto in = signal_bits(6 * 4096 + 77, 2, 16);
    flac_out o;
    o.level = 5;
    o.comments = {"Title=x"};
    ASSERT_EQ(write_flac(dir.file("ok.flac"), o, in), NYK_SUCCESS);
    std::string f = read_file(dir.file("ok.flac"));
    c.damage(f);
    write_file(dir.file("bad.flac"), f);

    nyk_init();
    nyk_get_globals()->verbosity = 0;
    nyk_test::MessageLog log;
    decoded d = read_path(dir.file("bad.flac"));
    ASSERT_EQ(d.opened, c.opens) << log.dump();
    if (!c.opens) {
        EXPECT_TRUE(log.has_part(1, c.message)) << log.dump();
        return;
    }
    // Damage may not make the stream grow without limit. The allowance is one block of the largest
    // size FLAC has, 65535 frames, in two channels.
    EXPECT_LE(d.samples.size(), in.size() + 2 * 65535);
    // Turns SIZE_MAX into the real number of samples. The ASSERT that follows also keeps
    // std::equal from running past the end of a shorter result.
    size_t intact = std::min(c.intact, in.size());
    ASSERT_GE(d.samples.size(), intact);
    EXPECT_TRUE(std::equal(in.begin(), in.begin() + (ptrdiff_t)intact, d.samples.begin()));
    if (*c.message) {
        EXPECT_NE(d.read_error.find(c.message), std::string::npos) << d.read_error;
    }
    /* The same through memory, where the reader cannot ask for a size. */
    decoded m = read_mem(f);
    // Compared with what the file gave, not with the original, since part of the audio may be
    // lost.
    EXPECT_TRUE(m.samples == d.samples);
}

INSTANTIATE_TEST_SUITE_P(Flac, DamagedFlac, testing::ValuesIn(damage_cases()),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(FlacDamage, DamageAfterAGoodFrameDoesNotEndTheStream)
{
    /* A frame spoilt in the middle is a warning, as a file that ends early
     * is, and the frames after it still arrive. */
    TempDir dir;
    auto in = signal_bits(8 * 4096, 1, 16);
    flac_out o;
    o.channels = 1;
    o.level = 5;
    ASSERT_EQ(write_flac(dir.file("ok.flac"), o, in), NYK_SUCCESS);
    std::string f = read_file(dir.file("ok.flac"));
    auto b = blocks_of(f);
    size_t audio = b.back().at + 4 + b.back().length;
    size_t mid = audio + (f.size() - audio) / 2;
    // Inverting a byte always changes it, so sixteen bytes in a row are certain to be wrong.
    for (size_t i = 0; i < 16; ++i)
        f[mid + i] = (char)~f[mid + i];
    write_file(dir.file("bad.flac"), f);
    decoded d;
    {
        nyk_test::MessageLog log;
        d = read_path(dir.file("bad.flac"));
        EXPECT_TRUE(log.has_part(2, "damaged FLAC data skipped"));
    }
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.read_error, "");
    // At least six of the eight blocks' worth must arrive. The next check counts back from both
    // ends, because samples lost in the middle would shift the positions after them.
    ASSERT_GE(d.samples.size(), 6u * 4096);
    /* The last frame is intact and last. */
    EXPECT_TRUE(std::equal(in.end() - 4096, in.end(), d.samples.end() - 4096));
}

} // namespace
