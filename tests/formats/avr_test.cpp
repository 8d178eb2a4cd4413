/* Audio Visual Research files: every writable encoding back through the
 * reader and through ffmpeg, a header built by hand, damage refused, and
 * detection in memory and on a pipe. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

// Builds the 128-byte big-endian header behind the hand-made cases: 4 bytes of identifier, 8 of
// name, five 16-bit words, four 32-bit words and 90 zero bytes. It only counts the samples; the
// caller appends them. The tests read the result from memory or expect a refusal with a given
// message, while the round trips go through the library's own writer instead.
std::string avr(unsigned stereo, unsigned bits, unsigned is_signed, uint32_t rate, uint32_t frames)
{
    std::string h = "2BIT";
    h += std::string("voice\0\0\0", 8);
    put_be16(h, (uint16_t)stereo);
    put_be16(h, (uint16_t)bits);
    put_be16(h, (uint16_t)is_signed);
    put_be16(h, 0);      /* no loop */
    put_be16(h, 0xFFFF); /* no MIDI note */
    put_be32(h, rate);
    put_be32(h, frames);
    put_be32(h, 0);
    put_be32(h, frames);
    h += std::string(6 + 20 + 64, '\0');
    return h;
}

TEST(Avr, RoundTripsEveryWritableEncodingBitExactly)
{
    for (unsigned channels : {1u, 2u})
        for (auto [enc, bits] : {std::pair{NYK_ENCODING_SIGN2, 16u},
                                 {NYK_ENCODING_SIGN2, 8u},
                                 {NYK_ENCODING_UNSIGNED, 16u},
                                 {NYK_ENCODING_UNSIGNED, 8u}}) {
            SCOPED_TRACE(std::to_string(channels) + " " + std::to_string(enc) + " " +
                         std::to_string(bits));
            expect_round_trip("avr", 22050, channels, enc, bits, samples_of(2000, channels, bits),
                              true);
        }
}

TEST(Avr, ReadsAHeaderBuiltByHand)
{
    // Only the low 24 bits of the rate word count: 0xFF00AC44 gives 0xAC44, which is 44100.
    // Unsigned bytes are centred on 0x80, so 0x80 reads as 0 and 0x00 as -128. The explicit size 4
    // keeps the zero byte in the string.
    const std::string file = avr(0xFFFF, 8, 0, 0xFF00AC44, 2) + std::string("\x80\xFF\x00\x81", 4);
    read_result r = read_mem(file);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 44100);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.encoding, NYK_ENCODING_UNSIGNED);
    EXPECT_EQ(r.length, 4u);
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{0, s8(127), s8(-128), s8(1)}));
    EXPECT_EQ(r.comments, std::vector<std::string>{"voice"});
    EXPECT_EQ(detected_type(file), "avr");
    EXPECT_EQ(piped_samples(file), r.samples);
}

TEST(Avr, RefusesDamagedHeadersWithAMessage)
{
    // 0xFF000000 leaves zero in the low 24 bits, and 100 bytes fall short of the 128-byte header.
    const std::pair<std::string, const char*> cases[] = {
        {avr(0, 12, 0, 8000, 0), "unsupported AVR sample size of 12 bits"},
        {avr(0, 16, 0, 0xFF000000, 0), "sample rate of zero"},
        {avr(0, 16, 0, 8000, 0).substr(0, 100), "incomplete AVR header"},
        {"2BIX" + avr(0, 16, 0, 8000, 0).substr(4), "no `2BIT' identifier"},
    };
    for (const auto& [file, message] : cases)
        expect_refused(file, "avr", message);
}

} // namespace
