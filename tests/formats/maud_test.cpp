/* MAUD: every writable encoding back through the reader, a file laid out
 * by hand with a clock and divisor, damage refused, and detection. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

std::string maud(uint16_t bits, uint32_t clock, uint16_t divisor, uint16_t channels,
                 uint16_t compression, const std::string& data)
{
    std::string m;
    // The count is in sample frames: 4 bytes of 8-bit stereo give 4 / 2 / 1 = 2. Zero channels,
    // used by one of the refused headers, would otherwise divide by zero; bits must be at least 8
    // for the same reason.
    put_be32(m, (uint32_t)data.size() / (channels ? channels : 1) / (bits / 8));
    put_be16(m, bits);
    put_be16(m, bits);
    put_be32(m, clock);
    put_be16(m, divisor);
    put_be16(m, channels > 1);
    put_be16(m, channels);
    put_be16(m, compression);
    // The fields so far take 20 bytes, and these 12 zeros fill the MHDR chunk up to the 32 bytes
    // stated for it below.
    m += std::string(12, '\0');
    std::string body = "MAUDMHDR";
    put_be32(body, 32);
    body += m + "MDAT";
    put_be32(body, (uint32_t)data.size());
    body += data;
    std::string f = "FORM";
    // The FORM size counts the MAUD type and both chunks but not the 8 bytes of "FORM" and the
    // size itself.
    put_be32(f, (uint32_t)body.size());
    return f + body;
}

TEST(Maud, RoundTripsEveryWritableEncodingBitExactly)
{
    const std::pair<nyk_encoding_t, unsigned> encodings[] = {{NYK_ENCODING_SIGN2, 16},
                                                             {NYK_ENCODING_UNSIGNED, 8},
                                                             {NYK_ENCODING_ULAW, 8},
                                                             {NYK_ENCODING_ALAW, 8}};
    // The four encodings run in mono and in stereo, eight round trips in all, and the trace names
    // the pair that failed.
    for (unsigned channels : {1u, 2u})
        for (auto [enc, bits] : encodings) {
            SCOPED_TRACE(std::to_string(channels) + " " + std::to_string(enc));
            expect_round_trip("maud", 22050, channels, enc, bits,
                              g711_exact(samples_of(2001, channels, bits), enc), false);
        }
}

TEST(Maud, ReadsAFileLaidOutByHand)
{
    /* 16 kHz as a 48 kHz clock divided by 3; 8-bit PCM is unsigned. */
    const std::string file = maud(8, 48000, 3, 2, 0, std::string("\x80\xFF\x00\x81", 4));
    // The explicit length of 4 keeps the zero byte inside the data. Unsigned 8-bit values are
    // centred on 0x80, so 80 FF 00 81 become 0, 127, -128 and 1, two stereo frames.
    read_result r = read_mem(file);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 16000);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{0, s8(127), s8(-128), s8(1)}));
    EXPECT_EQ(detected_type(file), "maud");
    EXPECT_EQ(piped_samples(file), r.samples);
}

TEST(Maud, RefusesDamagedHeadersWithAMessage)
{
    // A zero divisor and a zero clock must both end in the same message. Cutting at 30 bytes
    // leaves the 12-byte FORM header, the 8-byte chunk header and 10 of the 32 MHDR bytes.
    const std::pair<std::string, const char*> cases[] = {
        {maud(16, 8000, 0, 1, 0, "ab"), "gives no sample rate"},
        {maud(16, 0, 1, 1, 0, "ab"), "gives no sample rate"},
        {maud(16, 8000, 1, 0, 0, "ab"), "gives 0 channels"},
        {maud(16, 8000, 1, 1, 4, "ab"), "unsupported MAUD data (compression 4, 16 bits)"},
        {maud(16, 8000, 1, 1, 0, "ab").substr(0, 30), "incomplete MAUD MHDR chunk"},
    };
    for (const auto& [file, message] : cases)
        expect_refused(file, "maud", message);
}

} // namespace
