/* Psion wve files: A-law round trips, through ffmpeg both ways, a header
 * built by hand, damage refused, and detection. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

// Checks Psion wve reading and writing against headers assembled here byte by byte. This function
// builds the 32-byte header: 18 fixed bytes, a big-endian sample count and 10 zeros; the explicit
// 18 keeps the zero byte inside the literal. Tests compare it with what the writer produced, or
// append A-law codes to it and read the result from memory.
std::string wve(uint32_t samples)
{
    std::string h("ALawSoundFile**\0\x0F\x10", 18);
    put_be32(h, samples);
    return h + std::string(10, '\0');
}

// The top byte of each generated sample serves as an A-law code and is expanded, so the values are
// ones A-law can hold and a round trip can be compared exactly.
std::vector<nyk_sample_t> alaw_samples(size_t n)
{
    std::vector<nyk_sample_t> s = samples_of(n, 1, 8);
    for (nyk_sample_t& v : s)
        v = nyk_alaw_to_sample((uint8_t)(v >> 24));
    return s;
}

TEST(Wve, RoundTripsThroughTheReaderAndFfmpeg)
{
    TempDir dir;
    const std::string path = dir.file("a.wve");
    const auto samples = alaw_samples(4000);
    ASSERT_TRUE(write_samples(path, "wve", 8000, 1, NYK_ENCODING_ALAW, 8, samples));
    read_result r = read_path(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 8000);
    EXPECT_EQ(r.length, 4000u);
    EXPECT_EQ(r.samples, samples);
    EXPECT_EQ(read_file(path).substr(0, 32), wve(4000));
    if (!have_ffmpeg())
        return;
    /* ffmpeg's probe misses the type; named, it reads the file. */
    std::vector<nyk_sample_t> ff;
    ASSERT_TRUE(ffmpeg_decode(path, ff, "wve"));
    EXPECT_EQ(ff, samples);
}

TEST(Wve, Seeks) { expect_seek("wve", 8000, 1, NYK_ENCODING_ALAW, 8); }

TEST(Wve, ReadsAHeaderBuiltByHandAndIsDetected)
{
    // In A-law 0xD5 is the smallest positive value, 0x55 the smallest negative and 0x2A the
    // largest negative.
    const std::string file = wve(3) + "\xD5\x55\x2A";
    read_result r = read_mem(file);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 8000);
    EXPECT_EQ(r.channels, 1u);
    EXPECT_EQ(r.length, 3u);
    const std::vector<nyk_sample_t> want = {nyk_alaw_to_sample(0xD5), nyk_alaw_to_sample(0x55),
                                            nyk_alaw_to_sample(0x2A)};
    EXPECT_EQ(r.samples, want);
    EXPECT_EQ(detected_type(file), "wve");
    EXPECT_EQ(piped_samples(file), want);
    if (!have_ffmpeg())
        return;
    TempDir dir;
    write_file(dir.file("a.wve"), file);
    std::vector<nyk_sample_t> ff;
    ASSERT_TRUE(ffmpeg_decode(dir.file("a.wve"), ff, "wve"));
    EXPECT_EQ(ff, want);
}

TEST(Wve, RefusesDamagedHeadersWithAMessage)
{
    // The first input stops two bytes into the sample count; the second has a wrong identifier.
    for (const std::string& file : {wve(0).substr(0, 20), std::string("ALawSoundFilex*")}) {
        Messages msgs;
        EXPECT_FALSE(read_mem(file, "wve").opened);
        EXPECT_TRUE(msgs.saw("Psion wve")) << msgs.all();
    }
}

} // namespace
