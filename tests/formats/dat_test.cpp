/* Text data: any 32-bit samples come back exactly, the header lines and
 * the columns read from text written by hand, malformed lines refused. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

// Checks the text form in both directions: samples written and read back must be identical, and
// lines typed by hand must give known values. A data line holds one leading column that is not
// returned as audio, then one value per channel, with 1.0 standing for 2 to the 31st.
TEST(Dat, RoundTripsEvery32BitSampleExactly)
{
    TempDir dir;
    const std::string path = dir.file("a.dat");
    std::vector<nyk_sample_t> samples = samples_of(2000, 3, 32);
    // Six extra values make two whole frames of three channels, with both ends of the range among
    // them.
    samples.insert(samples.end(), {NYK_SAMPLE_MAX, NYK_SAMPLE_MIN, 1, -1, 0, 0});
    ASSERT_TRUE(write_samples(path, "dat", 96000, 3, NYK_ENCODING_FLOAT_TEXT, 0, samples));
    EXPECT_EQ(read_file(path).substr(0, 34), "; Sample Rate 96000\n; Channels 3\n ");
    read_result r = read_path(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 96000);
    EXPECT_EQ(r.channels, 3u);
    EXPECT_EQ(r.samples, samples);
}

TEST(Dat, ReadsTextWrittenByHand)
{
    // Blank lines, tabs, leading spaces and CRLF ends are accepted. 1e-1 is 214748364.8 and rounds
    // to 214748365.
    read_result r = read_mem("; Sample Rate 8000\r\n; Channels 2\n; another comment\n"
                             "0 0.5 -0.5\n\n  0.000125\t-1 1e-1\r\n",
                             "dat");
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 8000);
    EXPECT_EQ(r.channels, 2u);
    EXPECT_EQ(r.samples,
              (std::vector<nyk_sample_t>{1 << 30, -(1 << 30), NYK_SAMPLE_MIN, 214748365}));
}

TEST(Dat, RefusesTextWithoutARateAndStopsAtAShortLine)
{
    Messages msgs;
    EXPECT_FALSE(read_mem("; Channels 1\n0 0.5\n", "dat").opened);
    EXPECT_TRUE(msgs.saw("no valid `; Sample Rate' line")) << msgs.all();

    std::string text = "; Sample Rate 8000\n; Channels 2\n0 0.5 0.5\n1 0.25\n";
    nyk_format_t* ft = nyk_open_mem_read(text.data(), text.size(), nullptr, nullptr, "dat");
    ASSERT_NE(ft, nullptr);
    nyk_sample_t buf[8];
    // The short line's single value is still delivered after the two of the full line, hence 3;
    // the error is recorded on the stream.
    EXPECT_EQ(nyk_read(ft, buf, 8), 3u);
    EXPECT_NE(std::string(ft->nyk_errstr).find("fewer than 2 values"), std::string::npos);
    nyk_close(ft);
}

} // namespace
