/* NIST SPHERE: every writable encoding back through the reader and through
 * ffmpeg, headers written by hand in both byte orders and with u-law,
 * shorten refused with its message, damaged headers, and detection. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

std::string sphere(const std::string& fields, size_t size = 1024)
{
    // The three blanks are fixed, so the fields start at byte 16 for a size of 1024 but at byte 15
    // for 512.
    std::string h = "NIST_1A\n   " + std::to_string(size) + "\n" + fields + "end_head\n";
    // Blanks fill the header to exactly the size it states, where the samples begin. Fields longer
    // than that would be cut, and end_head with them.
    h.resize(size, ' ');
    return h;
}

TEST(Sphere, RoundTripsEveryWritableEncodingBitExactly)
{
    const std::pair<nyk_encoding_t, unsigned> encodings[] = {{NYK_ENCODING_SIGN2, 8},
                                                             {NYK_ENCODING_SIGN2, 16},
                                                             {NYK_ENCODING_SIGN2, 24},
                                                             {NYK_ENCODING_SIGN2, 32},
                                                             {NYK_ENCODING_ULAW, 8}};
    for (auto [enc, bits] : encodings) {
        // Just the width is traced, so an 8 can mean either signed 8-bit or u-law.
        SCOPED_TRACE(bits);
        /* ffmpeg takes 1-byte pcm as unsigned. */
        const auto samples = samples_of(3000, 2, enc == NYK_ENCODING_ULAW ? 8 : bits);
        expect_round_trip("sph", 16000, 2, enc, bits, g711_exact(samples, enc),
                          enc == NYK_ENCODING_ULAW || bits > 8);
    }
}

TEST(Sphere, Seeks) { expect_seek("sph", 8000, 2, NYK_ENCODING_SIGN2, 16); }

TEST(Sphere, ReadsHandWrittenHeadersInEitherByteOrder)
{
    // Each field is a name, a type and a value: -i marks an integer and -s3 a string of 3
    // characters. The fields describing the audio set up the reader; database_id does not, and
    // comes back as a comment.
    const std::string fields = "sample_count -i 2\nsample_n_bytes -i 2\nchannel_count -i 1\n"
                               "sample_rate -i 20000\nsample_coding -s3 pcm\n"
                               "database_id -s5 TIMIT\n";
    // Both orders spell the same samples, 0x0102 and 0x7FFF, so one expectation serves the two
    // passes.
    for (auto [order, data] : {std::pair{"01", std::string("\x02\x01\xFF\x7F", 4)},
                               std::pair{"10", std::string("\x01\x02\x7F\xFF", 4)}}) {
        SCOPED_TRACE(order);
        // With a 512-byte header the file is 516 bytes long, so a reader that took 1024 for
        // granted would find no samples.
        const std::string file =
            sphere(fields + "sample_byte_format -s2 " + order + "\n", 512) + data;
        read_result r = read_mem(file);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.rate, 20000);
        EXPECT_EQ(r.length, 2u);
        EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{s16(0x0102), s16(0x7FFF)}));
        EXPECT_EQ(r.comments, std::vector<std::string>{"database_id=TIMIT"});
        // Without ffmpeg just the cross-check is left out; skipping the whole test would also lose
        // the other byte order and the u-law part.
        if (!have_ffmpeg())
            continue;
        TempDir dir;
        write_file(dir.file("a.sph"), file);
        std::vector<nyk_sample_t> ff;
        ASSERT_TRUE(ffmpeg_decode(dir.file("a.sph"), ff));
        EXPECT_EQ(ff, r.samples);
    }
    // Count, channels and byte order are left out, so the reader has to manage without them. The
    // two codes are the ends of the byte range: in u-law 0x00 is the largest negative value and
    // 0xFF is zero.
    read_result u = read_mem(sphere("sample_n_bytes -i 1\nsample_rate -i 8000\n"
                                    "sample_coding -s4 ulaw\n") +
                             std::string("\x00\xFF", 2));
    ASSERT_TRUE(u.opened);
    EXPECT_EQ(u.encoding, NYK_ENCODING_ULAW);
    EXPECT_EQ(u.samples,
              (std::vector<nyk_sample_t>{nyk_ulaw_to_sample(0), nyk_ulaw_to_sample(0xFF)}));
}

TEST(Sphere, RefusesShortenAndDamagedHeadersWithAMessage)
{
    // 70000 channels would wrap to 4464 in 16 bits and look valid. The last three headers differ
    // in what fails: a size that is itself refused, a stated 1024 bytes that the file does not
    // have, and 64 bytes that are all there (14 + 20 + 60 = 94) but hold no end_head.
    const std::pair<std::string, const char*> cases[] = {
        {sphere("sample_rate -i 8000\nsample_coding -s26 pcm,embedded-shorten-v2.00\n"),
         "shorten-compressed SPHERE data (`pcm,embedded-shorten-v2.00') is not supported"},
        {sphere("sample_coding -s3 pcm\n"), "SPHERE header gives no sample rate"},
        {sphere("sample_rate -i 8000\nsample_n_bytes -i 9\n"), "unsupported SPHERE sample size"},
        {sphere("sample_rate -i 8000\nchannel_count -i 0\n"), "invalid channel count"},
        {sphere("sample_rate -i 8000\nchannel_count -i 70000\n"), "invalid channel count"},
        {sphere("sample_rate -i 8000\nsample_coding -s4 wxyz\n"),
         "unsupported SPHERE sample coding"},
        {"NIST_1A\n   99999999\n", "invalid header size"},
        {"NIST_1A\n   1024\nsample_rate -i 8000\n", "incomplete SPHERE header"},
        {"NIST_1A\n   64\nsample_rate -i 8000\n" + std::string(60, ' '), "has no `end_head'"},
    };
    for (const auto& [file, message] : cases)
        expect_refused(file, "sph", message);
}

TEST(Sphere, IsDetectedByItsMagicInMemoryAndOnAPipe)
{
    // Only the rate and byte order are given, yet the data must come out as 16-bit samples: 00 01
    // is 0x0100 with the low byte first.
    const std::string file = sphere("sample_rate -i 8000\nsample_byte_format -s2 01\n") +
                             std::string("\x00\x01\x00\x02", 4);
    EXPECT_EQ(detected_type(file), "sph");
    EXPECT_EQ(piped_samples(file), (std::vector<nyk_sample_t>{s16(0x100), s16(0x200)}));
}

} // namespace
