/* SampleVision: round trips with the count patched and the rate in the
 * trailer, a file laid out by hand with a loop, a pipe (no trailer to
 * reach), damage refused, and detection. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

// n must be at least s.size(): the subtraction is unsigned and would wrap to a huge count.
std::string padded(const std::string& s, size_t n) { return s + std::string(n - s.size(), ' '); }

// Builds 22 + 60 + 30 = 112 bytes of text, a 4-byte count, the samples, then a 215-byte trailer: 2
// bytes, 8 loops of 11, 8 entries of 14 and 13 more. The count is in samples, not bytes, and has
// to agree with data for the trailer to be found.
std::string smp(const std::string& data, uint32_t count, uint32_t rate, bool loop)
{
    std::string f = "SOUND SAMPLE DATA 2.1 " + padded("a comment", 60) + padded("a name", 30);
    put_le32(f, count);
    f += data;
    put_le16(f, 0);
    for (unsigned i = 0; i < 8; ++i) {
        // Only the first slot can hold a loop, from sample 1 to 3, played 5 times; unused slots
        // have all bits set in both positions.
        put_le32(f, loop && i == 0 ? 1 : 0xFFFFFFFF);
        put_le32(f, loop && i == 0 ? 3 : 0xFFFFFFFF);
        f += (char)(loop && i == 0 ? 1 : 0);
        put_le16(f, loop && i == 0 ? 5 : 0);
    }
    for (unsigned i = 0; i < 8; ++i) {
        f += std::string(10, ' ');
        put_le32(f, 0xFFFFFFFF);
    }
    f += (char)60;
    put_le32(f, rate);
    put_le32(f, 0);
    put_le32(f, 0);
    return f;
}

TEST(Smp, RoundTripsWithTheRateFromItsTrailer)
{
    TempDir dir;
    const std::string path = dir.file("a.smp");
    const auto samples = samples_of(3001, 1, 16);
    ASSERT_TRUE(write_samples(path, "smp", 44100, 1, NYK_ENCODING_SIGN2, 16, samples));
    // 3001 samples of 2 bytes make 6002; with header, count and trailer the file is 6333 bytes.
    EXPECT_EQ(read_file(path).size(), 112u + 4 + 6002 + 215);
    read_result r = read_path(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 44100);
    EXPECT_EQ(r.length, 3001u);
    EXPECT_EQ(r.samples, samples) << "the trailer is not read as audio";
}

TEST(Smp, Seeks) { expect_seek("smp", 8000, 1, NYK_ENCODING_SIGN2, 16); }

TEST(Smp, ReadsAFileLaidOutByHand)
{
    // The length of 8 is given because the data contains a zero byte, at which a plain literal
    // would end.
    const std::string file =
        smp(std::string("\x01\x02\xFF\xFF\x00\x80\xFF\x7F", 8), 4, 32000, true);
    TempDir dir;
    write_file(dir.file("a.smp"), file);
    read_result r = read_path(dir.file("a.smp"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 32000);
    EXPECT_EQ(r.samples,
              (std::vector<nyk_sample_t>{s16(0x0201), s16(-1), s16(-0x8000), s16(0x7FFF)}));
    // The blanks that pad both fields are gone, and the name comes first although the comment
    // precedes it in the file.
    EXPECT_EQ(r.comments, (std::vector<std::string>{"Title=a name", "Comment=a comment"}));
    EXPECT_EQ(r.instr.nloops, 1u);
    EXPECT_EQ(r.loops[0].start, 1u);
    // The stored end is exclusive: 3 - 1 = 2 samples.
    EXPECT_EQ(r.loops[0].length, 2u);
    EXPECT_EQ(r.loops[0].count, 5u);
    EXPECT_EQ(detected_type(file), "smp");

    /* On a pipe the trailer is out of reach: the samples still come. */
    Messages msgs;
    EXPECT_EQ(piped_samples(file), r.samples);
}

TEST(Smp, RefusesDamagedHeadersWithAMessage)
{
    const std::string good = smp("", 0, 8000, false);
    // 100 bytes end inside the 112 bytes of text; the second case swaps 17 characters for 17, so
    // only the identifier is wrong.
    for (const auto& [file, message] :
         {std::pair{good.substr(0, 100), "incomplete SampleVision header"},
          std::pair{"SOUND SAMPLE DATX" + good.substr(17), "not a SampleVision file"}}) {
        expect_refused(file, "smp", message);
    }
    Messages msgs;
    TempDir dir;
    // Header and count take 116 bytes, so 120 leave 4 bytes of the trailer. Only the message is
    // checked here, not whether the file opens.
    write_file(dir.file("cut.smp"), good.substr(0, 120));
    read_result r = read_path(dir.file("cut.smp"));
    EXPECT_TRUE(msgs.saw("SampleVision trailer missing")) << msgs.all();
}

} // namespace
