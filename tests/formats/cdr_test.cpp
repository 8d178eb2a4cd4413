/* CD tracks: round trips padded to whole sectors, big-endian stereo at
 * 44.1 kHz read from bytes laid out by hand. */
#include "nyk_formats.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

// Writes 2000 samples and reads them back, then reads eight raw bytes. The file holds sectors and
// no header, so the rate and channel count come from the type. 4000 bytes grow to 4704, or 2352
// samples: the 2000 written and 352 zeros.
TEST(Cdr, RoundTripsPaddedToWholeSectors)
{
    TempDir dir;
    const std::string path = dir.file("a.cdr");
    const auto samples = samples_of(1000, 2, 16);
    ASSERT_TRUE(write_samples(path, "cdr", 44100, 2, NYK_ENCODING_SIGN2, 16, samples));
    EXPECT_EQ(read_file(path).size(), 2352u * 2) << "4000 bytes take two sectors";
    read_result r = read_path(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 44100);
    EXPECT_EQ(r.channels, 2u);
    ASSERT_EQ(r.samples.size(), 2352u);
    EXPECT_EQ(std::vector<nyk_sample_t>(r.samples.begin(), r.samples.begin() + 2000), samples);
    EXPECT_EQ(std::vector<nyk_sample_t>(r.samples.begin() + 2000, r.samples.end()),
              std::vector<nyk_sample_t>(352, 0))
        << "the padding is silence";
}

TEST(Cdr, Seeks) { expect_seek("cdr", 44100, 2, NYK_ENCODING_SIGN2, 16); }

TEST(Cdr, ReadsBigEndianStereo)
{
    // The type is named because bare samples carry no identifier. With the high byte first, FF FE
    // is 0xFFFE, or -2.
    read_result r = read_mem(std::string("\x01\x02\xFF\xFE\x7F\xFF\x80\x00", 8), "cdr");
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.samples,
              (std::vector<nyk_sample_t>{s16(0x0102), s16(-2), s16(0x7FFF), s16(-0x8000)}));
}

} // namespace
