/* Maxis XA: blocks built by hand decode to ffmpeg's samples in mono and
 * stereo, the predictor worked through by hand, the header's length kept,
 * damage refused, and detection in memory and on a pipe. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

TEST(Xa, DecodesToFfmpegsSamples)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "no ffmpeg";
    for (unsigned channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        TempDir dir;
        const std::string path = dir.file("a.xa");
        write_file(path, xa("XAI\0", 40 * 28 * 2 * channels, (uint16_t)channels, 22050) +
                             xa_blocks(channels, 40, channels));
        std::vector<nyk_sample_t> ff;
        ASSERT_TRUE(ffmpeg_decode(path, ff));
        read_result r = read_path(path);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.rate, 22050);
        EXPECT_EQ(r.channels, channels);
        EXPECT_EQ(r.length, 40u * 28 * channels);
        EXPECT_EQ(r.samples, ff);
    }
}

TEST(Xa, WorksThePredictorAndStopsAtTheHeadersLength)
{
    /* Predictor 1 (240/256, 0), shift nibble 4: a code n counts as n << 8. */
    std::string block("\x14\x17", 2);
    block += std::string(13, '\0');
    const std::string file = xa("XA\0\0", 6, 1, 8000) + block;
    read_result r = read_mem(file);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.length, 3u);
    /* 1 << 8 = 256; then 7 << 8 + 240 = 2032; then 0 + 2032 * 240 / 256 = 1905. */
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{s16(256), s16(2032), s16(1905)}));
    EXPECT_EQ(detected_type(file), "xa");
    EXPECT_EQ(piped_samples(file), r.samples);
}

TEST(Xa, RefusesDamagedHeadersWithAMessage)
{
    const std::pair<std::string, const char*> cases[] = {
        {xa("XA\0\0", 56, 0, 8000), "gives 0 channels"},
        {xa("XA\0\0", 56, 1, 0), "sample rate of zero"},
        {xa("XA\0\0", 56, 1, 8000).substr(0, 20), "incomplete Maxis XA header"},
        {xa("XB\0\0", 56, 1, 8000), "no `XA' identifier"},
    };
    for (const auto& [file, message] : cases)
        expect_refused(file, "xa", message);
}

} // namespace
