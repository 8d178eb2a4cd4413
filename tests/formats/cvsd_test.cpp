/* CVSD: a tone survives the round trip at the SNR the bit rate allows,
 * filtered and not; the DVMS header built by hand with its check word;
 * seeking restarts the decoder where asked. */
#include "codecs/cvsd.h"
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

// Measures a lossy one-bit codec, whose samples cannot be compared one by one. tone makes a sine,
// the library writes it and reads it back, and snr_db tells how much of the result is still that
// sine. The other tests need no such measure: one reads sixteen bits behind a hand-made header,
// the other compares two decodes of the same stretch.
constexpr double pi = 3.14159265358979323846;

// The amplitude is a fraction of full scale; up to 1, the rounded value fits in 32 bits.
std::vector<nyk_sample_t> tone(double rate, double hz, double amplitude, size_t n)
{
    std::vector<nyk_sample_t> s(n);
    for (size_t i = 0; i < n; ++i)
        s[i] =
            (nyk_sample_t)std::lround(amplitude * 2147483647.0 * std::sin(2 * pi * hz * i / rate));
    return s;
}

/* The tone's power over that of everything else, after the best fit of a
 * sine and cosine at its frequency (the filter's delay does not count). */
double snr_db(const std::vector<nyk_sample_t>& y, double rate, double hz, size_t skip)
{
    // Sums for a least-squares fit of y as a times sine plus b times cosine. The first skip
    // samples count neither here nor in the powers below.
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (size_t i = skip; i < y.size(); ++i) {
        const double s = std::sin(2 * pi * hz * i / rate), c = std::cos(2 * pi * hz * i / rate);
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y[i] * s;
        yc += y[i] * c;
    }
    // Solves a*ss + b*sc = ys and a*sc + b*cc = yc. An empty range would make det zero and the
    // result meaningless.
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double signal = 0, noise = 0;
    for (size_t i = skip; i < y.size(); ++i) {
        const double fit =
            a * std::sin(2 * pi * hz * i / rate) + b * std::cos(2 * pi * hz * i / rate);
        signal += fit * fit;
        noise += (y[i] - fit) * (y[i] - fit);
    }
    return 10 * std::log10(signal / noise);
}

struct snr_case {
    const char* type;
    double rate;
    double min_db;
};

TEST(Cvsd, AToneSurvivesTheRoundTrip)
{
    const snr_case cases[] = {
        {"cvsd", 16000, 12}, {"cvsd", 32000, 23}, {"cvu", 16000, 6},
        {"cvu", 32000, 11},  {"dvms", 16000, 12}, {"dvms", 32000, 23},
    };
    for (const snr_case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " at " + std::to_string((int)c.rate));
        TempDir dir;
        const std::string path = dir.file(std::string("a.") + c.type);
        const auto in = tone(c.rate, 800, 0.5, (size_t)c.rate);
        ASSERT_TRUE(write_samples(path, c.type, c.rate, 1, NYK_ENCODING_CVSD, 1, in));
        // One bit is stored per sample, so 16000 samples take 2000 bytes; dvms adds its 120-byte
        // header.
        EXPECT_EQ(read_file(path).size(),
                  (size_t)c.rate / 8 + (std::string(c.type) == "dvms" ? 120 : 0));
        nyk_signalinfo_t signal = signal_of(c.rate, 1);
        read_result r = read_stream(nyk_open_read(path.c_str(), &signal, nullptr, nullptr));
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.rate, c.rate);
        ASSERT_EQ(r.samples.size(), in.size());
        // The first tenth of a second is skipped, so the decoder's start does not count.
        EXPECT_GT(snr_db(r.samples, c.rate, 800, (size_t)c.rate / 10), c.min_db);
    }
}

TEST(Cvsd, ReadsADvmsHeaderBuiltByHand)
{
    std::string h(120, '\0');
    h[26] = 2;                    /* two data bytes */
    h[30] = (char)(16000 & 0xFF); /* the bit rate */
    h[31] = (char)(16000 >> 8);
    unsigned sum = 0;
    // The check word is the sum of the first 118 bytes, low byte first: 2 + 0x80 + 0x3E is 0xC0.
    // The cast stops 0x80 from being added as a negative number where char is signed.
    for (size_t i = 0; i < 118; ++i)
        sum += (uint8_t)h[i];
    h[118] = (char)(sum & 0xFF);
    h[119] = (char)(sum >> 8);
    Messages msgs;
    read_result r = read_mem(h + "\xAA\x55", "dvms");
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 16000);
    EXPECT_EQ(r.length, 16u);
    EXPECT_EQ(r.samples.size(), 16u);
    EXPECT_FALSE(msgs.saw("check word")) << msgs.all();

    // Spoils the high byte of the check word alone. The test asks for a message here, not for a
    // refusal.
    h[119] ^= 1;
    read_mem(h + "\xAA\x55", "dvms");
    EXPECT_TRUE(msgs.saw("DVMS header check word does not match")) << msgs.all();
    h[30] = h[31] = 0;
    EXPECT_FALSE(read_mem(h, "dvms").opened);
    EXPECT_TRUE(msgs.saw("bit rate of zero"));
}

TEST(Cvsd, DecodesTheSameBitsTheSameWayAfterASeek)
{
    TempDir dir;
    const std::string path = dir.file("a.cvu");
    ASSERT_TRUE(
        write_samples(path, "cvu", 16000, 1, NYK_ENCODING_CVSD, 1, tone(16000, 500, 0.3, 16000)));
    nyk_signalinfo_t signal = signal_of(16000, 1);
    nyk_format_t* ft = nyk_open_read(path.c_str(), &signal, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<nyk_sample_t> first(100), again(100);
    // Sample 8003 is three bits into byte 1000, so decoding has to start inside a byte. The second
    // seek goes back from 8103, and equal samples show that no state from the first pass leaks
    // into it.
    ASSERT_EQ(nyk_seek(ft, 8003, NYK_SEEK_SET), NYK_SUCCESS);
    ASSERT_EQ(nyk_read(ft, first.data(), 100), 100u);
    ASSERT_EQ(nyk_seek(ft, 8003, NYK_SEEK_SET), NYK_SUCCESS);
    ASSERT_EQ(nyk_read(ft, again.data(), 100), 100u);
    EXPECT_EQ(first, again);
    nyk_close(ft);
}

} // namespace
