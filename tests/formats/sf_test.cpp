/* IRCAM files: every writable encoding back through the reader and
 * through ffmpeg, what ffmpeg writes read to its samples, headers in every
 * magic and byte order built by hand, damage refused, and detection. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

/* The header in the byte order the machine's magic stands for. */
std::string ircam(unsigned machine, bool big, float rate, uint32_t channels, uint32_t code,
                  const std::string& codes = "")
{
    auto put = [&](std::string& s, uint32_t v) { big ? put_be32(s, v) : put_le32(s, v); };
    std::string h;
    // The machine number fills the third byte from the right: machine 3 gives 0x0003A364, stored
    // as 64 A3 03 00 little-endian or 00 03 A3 64 big-endian, so the magic itself shows the byte
    // order.
    put(h, 0x0000A364u | machine << 16);
    uint32_t bits;
    // The field holds the float's bit pattern, not an integer: 8000 goes out as 0x45FA0000.
    memcpy(&bits, &rate, 4);
    put(h, bits);
    put(h, channels);
    put(h, code);
    h += codes;
    // Four fields take 16 bytes and the codes follow; zeros up to 1024 put the first sample where
    // the data is appended.
    h.resize(1024, '\0');
    return h;
}

TEST(Ircam, RoundTripsEveryWritableEncodingBitExactly)
{
    const std::pair<nyk_encoding_t, unsigned> encodings[] = {
        {NYK_ENCODING_SIGN2, 8},  {NYK_ENCODING_SIGN2, 16}, {NYK_ENCODING_SIGN2, 24},
        {NYK_ENCODING_SIGN2, 32}, {NYK_ENCODING_FLOAT, 32}, {NYK_ENCODING_FLOAT, 64},
        {NYK_ENCODING_ULAW, 8},   {NYK_ENCODING_ALAW, 8}};
    for (auto [enc, bits] : encodings) {
        SCOPED_TRACE(std::to_string(enc) + " " + std::to_string(bits));
        // Encodings wider than 16 bits get 24-bit samples, because a 32-bit float has 24
        // significant bits and could not return every 32-bit integer unchanged.
        const auto samples = samples_of(2000, 2, bits == 8 ? 8 : bits == 16 ? 16 : 24);
        expect_round_trip("sf", 44100, 2, enc, bits, g711_exact(samples, enc), true);
    }
}

// Stereo at 24 bits makes a 6-byte frame, so an offset computed for 2- or 4-byte samples would
// miss.
TEST(Ircam, Seeks) { expect_seek("sf", 8000, 2, NYK_ENCODING_SIGN2, 24); }

TEST(Ircam, ReadsWhatFfmpegWritesToFfmpegsSamples)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "no ffmpeg";
    for (const char* codec : {"pcm_s16le", "pcm_s24le", "pcm_f32le", "pcm_mulaw"}) {
        SCOPED_TRACE(codec);
        TempDir dir;
        const std::string path = dir.file("ff.sf");
        ASSERT_TRUE(
            ffmpeg_encode(samples_of(3000, 2, 24), 32000, 2, path, {"-c:a", codec, "-f", "ircam"}));
        // The reference is ffmpeg's decoding and not the input, since the 16-bit and u-law codecs
        // have already dropped part of the 24-bit samples.
        std::vector<nyk_sample_t> ff;
        ASSERT_TRUE(ffmpeg_decode(path, ff));
        read_result r = read_path(path);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.rate, 32000);
        EXPECT_EQ(r.samples, ff);
    }
}

TEST(Ircam, ReadsEveryMagicInEitherByteOrder)
{
    for (unsigned machine = 1; machine <= 4; ++machine)
        for (bool big : {false, true}) {
            SCOPED_TRACE(std::to_string(machine) + (big ? " big" : " little"));
            std::string comment;
            // The block's size counts its own two 16-bit words as well as the text: 4 + 8 = 12.
            big ? put_be16(comment, 2) : put_le16(comment, 2);
            big ? put_be16(comment, 12) : put_le16(comment, 12);
            comment += std::string("a note\0\0", 8);
            // The two bytes differ, so a reader using the wrong order would return 0x0201 instead
            // of 0x0102.
            const std::string data = big ? std::string("\x01\x02", 2) : std::string("\x02\x01", 2);
            const std::string file = ircam(machine, big, 8000, 1, 2, comment) + data;
            read_result r = read_mem(file);
            ASSERT_TRUE(r.opened);
            EXPECT_EQ(r.rate, 8000);
            EXPECT_EQ(r.channels, 1u);
            EXPECT_EQ(r.samples, std::vector<nyk_sample_t>{s16(0x0102)});
            EXPECT_EQ(r.comments, std::vector<std::string>{"a note"});
            EXPECT_EQ(detected_type(file), "sf");
            EXPECT_EQ(piped_samples(file), r.samples);
        }
}

TEST(Ircam, RefusesDamagedHeadersWithAMessage)
{
    // Each header breaks one thing: the packing code, the rate (zero, then negative), the length
    // (500 of 1024 bytes) or the magic (9 is outside the 1 to 4 read above).
    const std::pair<std::string, const char*> cases[] = {
        {ircam(3, false, 8000, 1, 0x99), "unsupported IRCAM packing code 0x99"},
        {ircam(3, false, 0, 1, 2), "invalid sample rate"},
        {ircam(3, false, -8000, 1, 2), "invalid sample rate"},
        {ircam(3, false, 8000, 1, 2).substr(0, 500), "incomplete IRCAM header"},
        {ircam(9, false, 8000, 1, 2), "no IRCAM identifier"},
    };
    for (const auto& [file, message] : cases)
        expect_refused(file, "sf", message);
}

TEST(Ircam, RefusesToWriteARateItWouldNotRead)
{
    TempDir dir;
    // As a 32-bit float 4294967295 rounds up to 4294967296, one more than 32 unsigned bits hold.
    const std::string out = dir.file("fast.sf");
    const RunResult r =
        run_nyk({"-n", "-r", "4294967295", "-c", "1", out, "synth", "10s", "sine", "100"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("IRCAM cannot store a sample rate of 4.29497e+09 Hz"), std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(out));
}

} // namespace
