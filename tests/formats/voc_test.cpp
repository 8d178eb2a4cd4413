/* Creative Voice files: every writable encoding back through the reader
 * and through ffmpeg, files ffmpeg writes (old and new sound blocks, G.711)
 * read to ffmpeg's samples, and blocks built by hand: silence, text,
 * repeats, continuations, an extended stereo block, Creative ADPCM
 * refused, and detection in memory and on a pipe. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

std::string le16(unsigned v)
{
    std::string s;
    put_le16(s, (uint16_t)v);
    return s;
}

std::string header()
{
    return std::string("Creative Voice File\x1A", 20) + le16(26) + le16(0x114) + le16(0x111F);
}

std::string block(unsigned type, const std::string& body)
{
    std::string s(1, (char)type);
    s += (char)(body.size() & 0xFF);
    s += (char)(body.size() >> 8 & 0xFF);
    s += (char)(body.size() >> 16);
    return s + body;
}

/* A new-form sound block: rate, bits, channels, coding. */
std::string sound9(unsigned rate, unsigned bits, unsigned channels, unsigned codec,
                   const std::string& data)
{
    std::string b;
    put_le32(b, rate);
    b += (char)bits;
    b += (char)channels;
    b += le16(codec);
    put_le32(b, 0);
    return block(9, b + data);
}

TEST(Voc, RoundTripsEveryWritableEncodingBitExactly)
{
    for (unsigned channels : {1u, 2u})
        for (auto [enc, bits] : {std::pair{NYK_ENCODING_SIGN2, 16u}, {NYK_ENCODING_UNSIGNED, 8u}}) {
            SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(bits) + " bits");
            expect_round_trip("voc", 11025, channels, enc, bits, samples_of(5000, channels, bits),
                              true);
        }
}

TEST(Voc, RefusesToWriteMoreChannelsThanItReads)
{
    /* Three and more channels pass the output's channel choice untouched;
     * the writer must refuse them rather than leave a file it cannot read. */
    for (const char* channels : {"3", "64"}) {
        SCOPED_TRACE(channels);
        TempDir dir;
        const std::string out = dir.file("many.voc");
        const RunResult r =
            run_nyk({"-n", "-r", "8000", "-c", channels, out, "synth", "0.01", "sine", "100"});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(std::string("VOC cannot store ") + channels + " channels"),
                  std::string::npos)
            << r.err;
        EXPECT_FALSE(file_exists(out));
    }
}

TEST(Voc, ReadsWhatFfmpegWritesToFfmpegsSamples)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "no ffmpeg";
    /* Mono u8 is an old-form block, stereo u8 adds the extended block;
     * 16-bit and G.711 are new-form blocks. */
    for (unsigned channels : {1u, 2u})
        for (const char* codec : {"pcm_u8", "pcm_s16le", "pcm_alaw", "pcm_mulaw"}) {
            SCOPED_TRACE(std::string(codec) + " " + std::to_string(channels));
            TempDir dir;
            const std::string path = dir.file("ff.voc");
            ASSERT_TRUE(ffmpeg_encode(samples_of(3000, channels, 16), 8000, channels, path,
                                      {"-c:a", codec}));
            std::vector<nyk_sample_t> ff;
            ASSERT_TRUE(ffmpeg_decode(path, ff));
            read_result r = read_path(path);
            ASSERT_TRUE(r.opened);
            EXPECT_EQ(r.rate, 8000);
            EXPECT_EQ(r.channels, channels);
            EXPECT_EQ(r.length, 3000u * channels);
            EXPECT_EQ(r.samples, ff);
        }
}

TEST(Voc, ReadsSilenceTextMarkersContinuationsAndRepeats)
{
    const std::string file = header() + block(5, std::string("made by hand\0", 13)) +
                             sound9(8000, 16, 1, 4, le16(0x0102) + le16(0xFFFF)) +
                             block(3, le16(2) + "\x83") + block(4, le16(7)) + block(6, le16(1)) +
                             block(2, le16(0x1234)) + block(7, "") + block(0x42, "???") +
                             block(2, le16(0x7FFF)) + std::string(1, '\0');
    TempDir dir;
    write_file(dir.file("a.voc"), file);
    read_result r = read_path(dir.file("a.voc"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 8000);
    EXPECT_EQ(r.comments, std::vector<std::string>{"made by hand"});
    /* The repeat makes the length unknown; the repeated block comes twice. */
    EXPECT_EQ(r.length, 0u);
    const std::vector<nyk_sample_t> want = {s16(0x0102), s16(-1),     0,           0,
                                            0,           s16(0x1234), s16(0x1234), s16(0x7FFF)};
    EXPECT_EQ(r.samples, want);

    /* Without repeats the length is counted from the blocks. */
    write_file(dir.file("b.voc"), header() + sound9(8000, 16, 1, 4, le16(1) + le16(2)) +
                                      block(3, le16(9) + "\x83") + block(2, le16(3)));
    r = read_path(dir.file("b.voc"));
    EXPECT_EQ(r.length, 13u);
    EXPECT_EQ(r.samples.size(), 13u);
}

/* A text block inside the most repeats a file can ask for is one comment,
 * not one per pass (each pass appended it again, 65535 comments in all,
 * every append walking the whole list). */
TEST(Voc, ATextInsideRepeatsIsOneComment)
{
    const std::string file = header() + sound9(8000, 16, 1, 4, le16(5)) + block(6, le16(0xFFFE)) +
                             block(5, std::string("again\0", 6)) + block(2, le16(7)) +
                             block(7, "") + std::string(1, '\0');
    TempDir dir;
    write_file(dir.file("r.voc"), file);
    nyk_format_t* ft = nyk_open_read(dir.file("r.voc").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<nyk_sample_t> buf(4096);
    size_t total = 0, n;
    nyk_sample_t last = 0;
    while ((n = nyk_read(ft, buf.data(), buf.size())) > 0) {
        total += n;
        last = buf[n - 1];
    }
    ASSERT_EQ(nyk_num_comments(ft->oob.comments), 1u);
    EXPECT_STREQ(ft->oob.comments[0], "again");
    nyk_close(ft);
    EXPECT_EQ(total, 1u + 65535u);
    EXPECT_EQ(last, s16(7));
}

TEST(Voc, ReadsAnOldFormStereoBlockAfterItsExtendedBlock)
{
    /* Extended: time constant 65536 - 256e6 / (2 * 11025), pack 0, stereo. */
    const unsigned tc = 65536 - (unsigned)(256000000.0 / (2 * 11025) + 0.5);
    const std::string file = header() + block(8, le16(tc) + std::string("\0\1", 2)) +
                             block(1, std::string("\xA6\0\x80\xFF\x00\x81", 6));
    read_result r = read_mem(file);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_NEAR(r.rate, 11025, 1);
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{0, s8(127), s8(-128), s8(1)}));
}

TEST(Voc, RefusesCreativeAdpcmAndDamageWithAMessage)
{
    struct bad_case {
        const char* what;
        std::string file;
        const char* message;
    };
    const bad_case cases[] = {
        {"4-bit ADPCM", header() + block(1, std::string("\xA6\1", 2) + "abcd"),
         "Creative ADPCM data (code 1) is not supported"},
        {"new-form ADPCM", header() + sound9(8000, 4, 1, 0x200, "ab"),
         "unsupported VOC sample coding 0x200"},
        {"no sound", header() + std::string(1, '\0'), "VOC file holds no sound data"},
        {"zero rate", header() + sound9(0, 16, 1, 4, "ab"), "no sample rate or channels"},
        {"zero channels", header() + sound9(8000, 16, 0, 4, "ab"), "no sample rate or channels"},
        {"three channels", header() + sound9(8000, 16, 3, 4, "ab"), "VOC block gives 3 channels"},
        {"short header", header().substr(0, 22), "incomplete VOC header"},
        {"header size", header().substr(0, 20) + le16(4) + le16(0x114) + le16(0x111F),
         "VOC header size 4 is too small"},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        expect_refused(c.file, "voc", c.message);
    }
}

TEST(Voc, IsDetectedByItsMagicInMemoryAndOnAPipeAndDescribedByNyki)
{
    const std::string file = header() + sound9(8000, 16, 1, 4, le16(0x0100) + le16(0xFF00));
    EXPECT_EQ(detected_type(file), "voc");
    EXPECT_EQ(piped_samples(file), (std::vector<nyk_sample_t>{s16(0x100), s16(-256)}));
    TempDir dir;
    write_file(dir.file("a.voc"), file);
    const RunResult r = run_personality("nyki", {dir.file("a.voc")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("Sample Rate    : 8000"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 samples"), std::string::npos) << r.out;
}

} // namespace
