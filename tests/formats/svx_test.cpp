/* Amiga 8SVX: round trips of 1, 2 and 4 channels, plain files read by
 * ffmpeg to what was written, a Fibonacci-delta body unpacked as the IFF
 * description lays it out, damage refused, and detection. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

std::string chunk(const char* id, const std::string& body)
{
    std::string s(id, 4);
    put_be32(s, (uint32_t)body.size());
    s += body;
    if (body.size() & 1)
        s += '\0';
    return s;
}

std::string vhdr(uint16_t rate, uint8_t compression)
{
    std::string v;
    put_be32(v, 0);
    put_be32(v, 0);
    put_be32(v, 0);
    put_be16(v, rate);
    v += '\1';
    v += (char)compression;
    put_be32(v, 0x10000);
    return chunk("VHDR", v);
}

std::string form(const std::string& chunks)
{
    std::string s = "FORM";
    put_be32(s, (uint32_t)(4 + chunks.size()));
    return s + "8SVX" + chunks;
}

std::string chan(uint32_t v)
{
    std::string s;
    put_be32(s, v);
    return chunk("CHAN", s);
}

TEST(Svx, RoundTripsOneTwoAndFourChannels)
{
    for (unsigned channels : {1u, 2u, 4u}) {
        SCOPED_TRACE(channels);
        /* ffmpeg knows mono and stereo 8SVX only. */
        expect_round_trip("8svx", 16000, channels, NYK_ENCODING_SIGN2, 8,
                          samples_of(1001, channels, 8), channels < 4);
    }
}

TEST(Svx, ReadsStereoStoredChannelAfterChannelWithText)
{
    const std::string file =
        form(vhdr(8000, 0) + chunk("NAME", "tune") + chan(6) +
             chunk("BODY", std::string("\x01\x02\x03\xFD\xFE\xFF", 6)) + chunk("ANNO", "trailing"));
    read_result r = read_mem(file);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{s8(1), s8(-3), s8(2), s8(-2), s8(3), s8(-1)}));
    EXPECT_EQ(r.comments, std::vector<std::string>{"Title=tune"});
    EXPECT_EQ(detected_type(file), "8svx");
    EXPECT_EQ(piped_samples(file), r.samples);

    /* Mono stops at the end of the BODY, before the chunk after it. */
    r = read_mem(form(vhdr(8000, 0) + chunk("BODY", "\x01\x02\x03") + chunk("ANNO", "xy")));
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{s8(1), s8(2), s8(3)}));
}

TEST(Svx, UnpacksFibonacciDeltasHighNibbleFirst)
{
    /* Per channel: a pad byte, the first value, then two codes a byte; the
     * codes index -34 -21 -13 -8 -5 -3 -2 -1 0 1 2 3 5 8 13 21. */
    const std::string left("\0\x0A\xF0\x9A", 4), right("\0\xF6\x07\x88", 4);
    read_result r = read_mem(form(vhdr(8000, 1) + chan(6) + chunk("BODY", left + right)));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.length, 8u);
    /* Left: 10+21, 31-34, -3+1, -2+2; right: -10-34, -44-1, -45+0, -45. */
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{s8(31), s8(-44), s8(-3), s8(-45), s8(-2),
                                                    s8(-45), s8(0), s8(-45)}));
    /* The deltas wrap as bytes do, as on the machine that made them. */
    r = read_mem(form(vhdr(8000, 1) + chunk("BODY", std::string("\0\x7F\xFF", 3))));
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{s8(127 + 21 - 256), s8(127 + 42 - 256)}));
}

TEST(Svx, RefusesDamagedFilesWithAMessage)
{
    const std::pair<std::string, const char*> cases[] = {
        {form(chunk("BODY", "ab")), "no VHDR chunk"},
        {form(vhdr(0, 0) + chunk("BODY", "ab")), "sample rate of zero"},
        {form(vhdr(8000, 2) + chunk("BODY", "ab")), "unsupported 8SVX compression 2"},
        {form(vhdr(8000, 0)), "no BODY chunk"},
        {form(vhdr(8000, 0)).substr(0, 20), "incomplete 8SVX VHDR chunk"},
        {form(chunk("VHDR", "short") + chunk("BODY", "ab")), "incomplete 8SVX VHDR chunk"},
    };
    for (const auto& [file, message] : cases)
        expect_refused(file, "8svx", message);
}

} // namespace
