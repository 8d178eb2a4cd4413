/* HTK waveforms: round trips, the header rewritten with the final count, a
 * header built by hand, feature files and damage refused. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

// Builds the 12-byte big-endian header: sample count, sample period in units of 100 ns, bytes a
// sample, and parameter kind, where 0 is a waveform.
std::string htk(uint32_t samples, uint32_t period, uint16_t bytes, uint16_t kind)
{
    std::string h;
    put_be32(h, samples);
    put_be32(h, period);
    put_be16(h, bytes);
    put_be16(h, kind);
    return h;
}

TEST(Htk, RoundTripsAndStatesTheCountAndPeriod)
{
    TempDir dir;
    const std::string path = dir.file("a.htk");
    const auto samples = samples_of(3001, 1, 16);
    ASSERT_TRUE(write_samples(path, "htk", 16000, 1, NYK_ENCODING_SIGN2, 16, samples));
    // A second holds 10,000,000 units of 100 ns, so 16000 Hz is stored as a period of 625.
    EXPECT_EQ(read_file(path).substr(0, 12), htk(3001, 625, 2, 0));
    read_result r = read_path(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 16000);
    EXPECT_EQ(r.length, 3001u);
    EXPECT_EQ(r.samples, samples);
}

TEST(Htk, Seeks) { expect_seek("htk", 8000, 1, NYK_ENCODING_SIGN2, 16); }

TEST(Htk, ReadsAHeaderBuiltByHand)
{
    // A period of 1250 gives 10,000,000 / 1250 = 8000 Hz. The data are big-endian too: FF FE is
    // -2.
    read_result r = read_mem(htk(2, 1250, 2, 0) + std::string("\x01\x02\xFF\xFE", 4), "htk");
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 8000);
    EXPECT_EQ(r.channels, 1u);
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{s16(0x0102), s16(-2)}));
}

TEST(Htk, RefusesFeaturesAndDamagedHeadersWithAMessage)
{
    // The message for 6 | 0x100 names kind 6, so the qualifier bit is left out of it. The 9-byte
    // header also has a zero period, yet must be reported as incomplete.
    const std::pair<std::string, const char*> cases[] = {
        {htk(2, 100000, 52, 6 | 0x100), "unsupported HTK parameter kind 6"},
        {htk(2, 1250, 4, 0), "unsupported HTK waveform"},
        {htk(2, 0, 2, 0), "sample period of zero"},
        {htk(2, 0, 2, 0).substr(0, 9), "incomplete HTK header"},
    };
    for (const auto& [file, message] : cases)
        expect_refused(file, "htk", message);
}

} // namespace
