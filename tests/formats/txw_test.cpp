/* Yamaha TX-16W: 12-bit samples back exactly at each of the sampler's
 * rates, two samples packed in three bytes as laid out by hand, the rate
 * found from its code or from the length fields, damage refused. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

std::string txw(uint8_t rate_code, uint8_t atc_bits, const std::string& data)
{
    std::string h("LM8953", 6);
    h += std::string(16, '\0');
    h += (char)0xC9;
    h += (char)rate_code;
    h += std::string("\0\0", 2) + (char)atc_bits + std::string(5, '\0');
    return h + data;
}

TEST(Txw, RoundTrips12BitSamplesAtEachRate)
{
    for (double rate : {50000. / 3, 100000. / 3, 50000.}) {
        SCOPED_TRACE(rate);
        TempDir dir;
        const std::string path = dir.file("a.txw");
        const auto samples = samples_of(1001, 1, 12);
        ASSERT_TRUE(write_samples(path, "txw", rate, 1, NYK_ENCODING_SIGN2, 12, samples));
        EXPECT_EQ(read_file(path).size(), 32u + 501 * 3) << "an odd sample gets a partner";
        read_result r = read_path(path);
        ASSERT_TRUE(r.opened);
        EXPECT_NEAR(r.rate, rate, 1e-6);
        EXPECT_EQ(r.bits, 12u);
        ASSERT_EQ(r.samples.size(), 1002u);
        EXPECT_EQ(std::vector<nyk_sample_t>(r.samples.begin(), r.samples.end() - 1), samples);
        EXPECT_EQ(r.samples.back(), 0);
    }
}

TEST(Txw, UnpacksTwoSamplesFromThreeBytes)
{
    auto s12 = [](int v) { return (nyk_sample_t)((uint32_t)(v & 0xFFF) << 20); };
    /* 0x123 and 0x7FF, then 0x800 and 0xFFF (-2048 and -1). */
    read_result r = read_mem(txw(2, 0, std::string("\x12\x3F\x7F\x80\x0F\xFF", 6)), "txw");
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 50000);
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{s12(0x123), s12(0x7FF), s12(-2048), s12(-1)}));
    /* Without a rate code the length field's top byte tells it. */
    EXPECT_NEAR(read_mem(txw(0, 0xF6, ""), "txw").rate, 50000. / 3, 1e-6);
    const std::string file = txw(1, 0, std::string("\x12\x3F\x7F", 3));
    EXPECT_EQ(detected_type(file), "txw");
    EXPECT_EQ(piped_samples(file), (std::vector<nyk_sample_t>{s12(0x123), s12(0x7FF)}));
}

TEST(Txw, RefusesDamagedHeadersWithAMessage)
{
    for (const auto& [file, message] :
         {std::pair{txw(1, 0, "").substr(0, 20), "incomplete TX-16W header"},
          std::pair{"LM8954" + txw(1, 0, "").substr(6), "not a TX-16W file"}}) {
        expect_refused(file, "txw", message);
    }
}

} // namespace
