/* Sounder and SoundTool files: round trips, headers built by hand, damage
 * refused, and SoundTool detected by its magic in memory and on a pipe. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

std::string sounder(uint16_t zero, uint16_t rate)
{
    std::string h;
    // The casts give the list a single element type, without which the loop would not compile. The
    // header comes to 8 bytes and carries no sample count.
    for (uint16_t v : {zero, rate, (uint16_t)10, (uint16_t)4})
        put_le16(h, v);
    return h;
}

std::string soundtool(uint32_t samples, uint16_t rate)
{
    // The explicit length takes in the 0x1A byte, which is part of the magic.
    std::string h("SOUND\x1A", 6);
    put_le16(h, 0);
    put_le32(h, samples);
    put_le32(h, 0);
    put_le32(h, samples);
    for (uint16_t v : {rate, (uint16_t)0, (uint16_t)10, (uint16_t)4})
        put_le16(h, v);
    std::string text = "a description";
    // The text field has a fixed 96 bytes, so the header is 28 + 96 = 124 bytes long and the
    // samples start right after it.
    text.resize(96, '\0');
    return h + text;
}

TEST(Sounder, RoundTripsBothTypes)
{
    for (const char* type : {"sndr", "sndt"}) {
        SCOPED_TRACE(type);
        TempDir dir;
        const std::string path = dir.file(std::string("a.") + type);
        const auto samples = samples_of(3000, 1, 8);
        ASSERT_TRUE(write_samples(path, type, 11025, 1, NYK_ENCODING_UNSIGNED, 8, samples));
        read_result r = read_path(path);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.rate, 11025);
        EXPECT_EQ(r.channels, 1u);
        // For sndr no header field gives this number, so it has to follow from the amount of data.
        EXPECT_EQ(r.length, 3000u);
        EXPECT_EQ(r.samples, samples);
    }
}

TEST(Sounder, BothTypesSeek)
{
    // The samples start at byte 8 in one type and at 124 in the other, so each needs its own seek
    // test.
    expect_seek("sndr", 8000, 1, NYK_ENCODING_UNSIGNED, 8);
    expect_seek("sndt", 8000, 1, NYK_ENCODING_UNSIGNED, 8);
}

TEST(Sounder, ReadsHeadersBuiltByHand)
{
    const std::string data("\x80\xFF\x00", 3);
    // Unsigned bytes are centred on 0x80: 0x80 - 128 = 0, 0xFF - 128 = 127 and 0x00 - 128 = -128.
    const std::vector<nyk_sample_t> want = {0, s8(127), s8(-128)};
    // The type is named because a Sounder header starts with a zero word and has no magic; the
    // SoundTool file below is opened without one.
    read_result r = read_mem(sounder(0, 5512) + data, "sndr");
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 5512);
    EXPECT_EQ(r.samples, want);

    const std::string file = soundtool(3, 22050) + data;
    r = read_mem(file);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 22050);
    EXPECT_EQ(r.length, 3u);
    EXPECT_EQ(r.samples, want);
    EXPECT_EQ(r.comments, std::vector<std::string>{"a description"});
    EXPECT_EQ(detected_type(file), "sndt");
    EXPECT_EQ(piped_samples(file), want);
}

TEST(Sounder, RefusesDamagedHeadersWithAMessage)
{
    // The cuts fall inside the headers, 5 of 8 bytes and 40 of 124. "SOUNDS" replaces just the
    // 0x1A, so the magic has to match in all 6 bytes.
    const std::tuple<const char*, std::string, const char*> cases[] = {
        {"sndr", sounder(0, 0), "sample rate of zero"},
        {"sndr", sounder(7, 8000), "not a Sounder file"},
        {"sndr", sounder(0, 8000).substr(0, 5), "incomplete Sounder header"},
        {"sndt", soundtool(3, 0), "sample rate of zero"},
        {"sndt", soundtool(3, 8000).substr(0, 40), "incomplete SoundTool header"},
        {"sndt", "SOUNDS" + soundtool(3, 8000).substr(6), "not a SoundTool file"},
    };
    for (const auto& [type, file, message] : cases) {
        expect_refused(file, type, message);
    }
}

} // namespace
