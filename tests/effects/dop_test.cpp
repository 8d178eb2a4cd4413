/* The dop effect: 16 DSD bits per channel in one 24-bit frame under
 * alternating markers, oldest bit in bit 23, at 1/16 of the DSD rate; the
 * tail padded with the idle pattern; unpacking gives back the source bits. */
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>
#include <vector>

namespace
{

using nyk_test::ChainPlan;
using nyk_test::run_chain;

// The two DSD levels as samples. The name zero stands for negative full scale, not for the sample
// value 0, which has a row of its own in PackedValuesAndTail.
constexpr int32_t one = NYK_SAMPLE_MAX, zero = -NYK_SAMPLE_MAX;

// The input holds one interleaved sample per DSD bit, and the expected output rate follows from
// the input rate: 2822400 / 16 = 176400. The refusal tests start from this valid plan and change
// one field.
ChainPlan dop_plan(std::vector<int32_t> bits, unsigned channels, double rate)
{
    ChainPlan p;
    p.effects = {{"dop", {}}};
    p.input = std::move(bits);
    p.channels = channels;
    p.precision = 1;
    p.rate = rate;
    p.out_rate = rate / 16;
    p.out_precision = 24;
    return p;
}

// A linear congruential generator modulo 2^32. The level comes from the top bit because the low
// bits of such a generator repeat after very short periods. The same seed gives the same bits.
std::vector<int32_t> bit_pattern(size_t n, uint32_t seed)
{
    std::vector<int32_t> s(n);
    for (auto& v : s) {
        seed = seed * 1664525u + 1013904223u;
        v = (seed >> 31) ? one : zero;
    }
    return s;
}

class Dop : public ::testing::Test
{
  protected:
    void SetUp() override { nyk_init(); }
};

TEST_F(Dop, FramesUnpackToTheSourceBits)
{
    struct row {
        double dsd_rate;
        unsigned channels;
    } rows[] = {{2822400, 2}, {5644800, 2}, {2822400, 1}, {5644800, 6}};
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.dsd_rate << " Hz, " << r.channels << " channels");
        // Counted in DSD bits per channel, so 16000 of them make 1000 output frames.
        const size_t frames = 16 * 1000;
        std::vector<int32_t> in = bit_pattern(frames * r.channels, r.channels);
        nyk_test::ChainResult res = run_chain(dop_plan(in, r.channels, r.dsd_rate));
        ASSERT_TRUE(res.ok());
        EXPECT_EQ(res.signal.rate, r.dsd_rate / 16);
        EXPECT_EQ(res.signal.precision, 24u);
        ASSERT_EQ(res.out.size(), frames / 16 * r.channels);
        for (size_t f = 0; f < frames / 16; ++f)
            for (unsigned c = 0; c < r.channels; ++c) {
                // As unsigned, a frame marked 0xFA shifts down to 0xFA; as a signed value it would
                // be negative and drag its sign along.
                uint32_t v = (uint32_t)res.out[f * r.channels + c];
                ASSERT_EQ(v >> 24, f % 2 ? 0xFAu : 0x05u) << "frame " << f << " channel " << c;
                ASSERT_EQ(v & 0xff, 0u);
                for (unsigned k = 0; k < 16; ++k) {
                    int32_t bit = (v >> (23 - k) & 1) ? one : zero;
                    // In stereo, frame 1, bit 2, channel 1 comes from input sample (16 + 2) * 2 +
                    // 1 = 37.
                    ASSERT_EQ(bit, in[(f * 16 + k) * r.channels + c])
                        << "frame " << f << " channel " << c << " bit " << k;
                }
            }
    }
}

TEST_F(Dop, PackedValuesAndTail)
{
    struct row {
        const char* what;
        std::vector<int32_t> bits; /* mono */
        std::vector<uint32_t> out;
    } rows[] = {
        {"oldest bit in bit 23",
         {one, zero, zero, zero, zero, zero, zero, zero, zero, zero, zero, zero, zero, zero, zero,
          zero},
         {0x05800000}},
        /* Zero is a 0 bit, as in the writers. */
        {"zero samples", std::vector<int32_t>(16, 0), {0x05000000}},
        /* Four leftover bits 1111 and the idle bits 0x696900 after them. */
        {"tail of 4", {one, one, one, one}, {0x05F96900}},
        {"tail after a frame",
         [] {
             // Seventeen bits: a full frame of ones, then a 0 that takes the top place of the idle
             // pattern 0x6969. That place is 0 already, so the second frame shows plain 0x6969.
             std::vector<int32_t> v(16, one);
             v.push_back(zero);
             return v;
         }(),
         {0x05FFFF00, 0xFA696900}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        nyk_test::ChainResult res = run_chain(dop_plan(r.bits, 1, 2822400));
        ASSERT_TRUE(res.ok());
        std::vector<uint32_t> got(res.out.begin(), res.out.end());
        EXPECT_EQ(got, r.out);
    }
}

TEST_F(Dop, StreamsInvariantly)
{
    // 4805 bits per channel make 300 whole frames and 5 leftover bits, so the padded tail is
    // covered too.
    ChainPlan p = dop_plan(bit_pattern(2 * (16 * 300 + 5), 9), 2, 2822400);
    EXPECT_TRUE(nyk_test::streams_invariantly(p));
}

TEST_F(Dop, RefusesPcmAndAWrongRate)
{
    nyk_test::MessageLog log;
    ChainPlan pcm = dop_plan(bit_pattern(64, 1), 1, 2822400);
    pcm.precision = 24;
    EXPECT_EQ(run_chain(pcm).added, NYK_EOF);
    EXPECT_TRUE(log.has(1, "dop", "1-bit input required")) << log.dump();

    ChainPlan rate = dop_plan(bit_pattern(64, 1), 1, 2822400);
    // Half of the required 176400, with the input still valid, so the rate alone causes the
    // refusal.
    rate.out_rate = 88200;
    EXPECT_EQ(run_chain(rate).added, NYK_EOF);
    EXPECT_TRUE(log.has(1, "dop", "incorrect output rate, should be 176.4k")) << log.dump();
}

} // namespace
