/* The OSS handler against a stand-in driver that answers its requests the
 * OSS way (no DSP device node exists here), and end to end for the failures
 * that real nodes give. */
#include "nyk_i.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <type_traits>
#include <unistd.h>

namespace oss_under_test
{
#include "devices/oss.cpp"
}

#include <gtest/gtest.h>

using namespace nyk_test;
namespace oss = oss_under_test;

namespace
{

/* What the stand-in driver offers and what it was asked. */
struct fake_driver {
    // fake_open accepts this path alone; a test moves it to prove which name the handler chose.
    std::string node = "/dev/dsp";
    int offered = 0x10 | 0x8; /* S16_LE and U8 */
    int rate_answer = 0;      /* 0: the rate asked for */
    bool stereo_capable = true;
    std::string written;
    std::string to_read;
    int set_format = 0;
    int set_rate = 0;
    std::string opened;
} drv;

// The path is recorded before it is checked, so a test can see what was tried even when the open
// fails. Descriptor 7 is a token that fake_ioctl demands back.
int fake_open(const char* path, int)
{
    drv.opened = path;
    if (drv.node != path) {
        errno = ENOENT;
        return -1;
    }
    return 7;
}

// Requests answer in place: the caller's value goes in through arg and what the driver settled on
// comes back there, with 0 returned even if the two differ. The handler therefore has to compare
// them itself.
int fake_ioctl(int fd, unsigned long request, int* arg)
{
    if (fd != 7) {
        errno = EBADF;
        return -1;
    }
    switch (request) {
    case oss::dsp_reset:
    case oss::dsp_sync:
        return 0;
    case oss::dsp_getfmts:
        *arg = drv.offered;
        return 0;
    case oss::dsp_setfmt:
        drv.set_format = *arg;
        // A format that is not offered is replaced by the lowest offered bit: with 0x18 offered,
        // asking for 0x20 gives 0x18 & -0x18 = 0x8.
        if (!(drv.offered & *arg))
            *arg = drv.offered & -drv.offered;
        return 0;
    case oss::dsp_stereo:
        // A capable driver leaves the request standing; writing 0 means mono was granted instead.
        if (!drv.stereo_capable)
            *arg = 0;
        return 0;
    case oss::dsp_speed:
        // Recorded before the answer overwrites it, so the rate asked for and the rate granted can
        // be checked separately.
        drv.set_rate = *arg;
        if (drv.rate_answer)
            *arg = drv.rate_answer;
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

// Five bytes at most is an odd count, so a 16-bit sample gets split between calls. Once to_read is
// empty the result is 0, the end of the data.
ssize_t fake_read(int, void* buf, size_t n)
{
    /* Short reads, as a driver gives them. */
    n = std::min({n, drv.to_read.size(), (size_t)5});
    std::memcpy(buf, drv.to_read.data(), n);
    drv.to_read.erase(0, n);
    return (ssize_t)n;
}

// At most three bytes are taken per call, so a 4-byte buffer handed over whole needs two calls, 3
// then 1, and the caller has to go on from where the last one stopped.
ssize_t fake_write(int, const void* buf, size_t n)
{
    n = std::min(n, (size_t)3);
    drv.written.append(static_cast<const char*>(buf), n);
    return (ssize_t)n;
}

int fake_close(int) { return 0; }

const oss::system_calls fake_calls = {fake_open, fake_ioctl, fake_read, fake_write, fake_close};

class Oss : public ::testing::Test
{
  protected:
    // A fresh drv keeps one test's answers and written bytes out of the next, and clearing the
    // variable keeps the user's own environment from choosing the node.
    void SetUp() override
    {
        nyk_init();
        drv = fake_driver{};
        oss::sys = &fake_calls;
        unsetenv("OSS_AUDIODEV");
    }
    // The stop has to come before the real calls return, or descriptor 7 would be closed for real.
    // Tests that stopped the handler themselves get a second stop here, so ossstop must bear being
    // repeated.
    void TearDown() override
    {
        oss::ossstop(&ft);
        oss::sys = &oss::real_calls;
    }

    // Builds ft and p from nothing on each call, so a test may open several times, but it should
    // call ossstop first because the earlier state is overwritten. reverse_bytes starts as no,
    // which makes a later yes the handler's own doing.
    int open(char mode, unsigned bits, nyk_encoding_t enc, double rate = 44100,
             unsigned channels = 2, const char* name = "")
    {
        ft = nyk_format_t{};
        p = oss::priv_t{};
        ft.priv = &p;
        ft.mode = mode;
        ft.filename = const_cast<char*>(name);
        ft.signal.rate = rate;
        ft.signal.channels = channels;
        ft.encoding.bits_per_sample = bits;
        ft.encoding.encoding = enc;
        ft.encoding.reverse_bytes = nyk_option_no;
        return oss::ossinit(&ft);
    }

    nyk_format_t ft{};
    oss::priv_t p{};
    MessageLog log;
};

TEST_F(Oss, DefaultNodeAndTheEnvironment)
{
    ASSERT_EQ(open('w', 16, NYK_ENCODING_SIGN2), NYK_SUCCESS);
    EXPECT_EQ(drv.opened, "/dev/dsp");
    EXPECT_TRUE(log.has(3, "Using default OSS device name: /dev/dsp"));
    oss::ossstop(&ft);

    // Only the new node opens now, so success proves that the variable was followed and not the
    // built-in default.
    drv.node = "/dev/dsp1";
    setenv("OSS_AUDIODEV", "/dev/dsp1", 1);
    ASSERT_EQ(open('w', 16, NYK_ENCODING_SIGN2, 44100, 2, "default"), NYK_SUCCESS);
    EXPECT_TRUE(log.has(3, "Using device name from OSS_AUDIODEV environment variable: /dev/dsp1"));
    oss::ossstop(&ft);
    unsetenv("OSS_AUDIODEV");

    EXPECT_EQ(open('w', 16, NYK_ENCODING_SIGN2, 44100, 2, "/dev/nothing"), NYK_EOF);
    EXPECT_EQ(ft.nyk_errno, ENOENT);
    EXPECT_STREQ(ft.nyk_errstr, "open failed for device: /dev/nothing");
}

TEST_F(Oss, BigEndianOnlyDriverGetsSwappedWords)
{
    drv.offered = 0x20; /* S16_BE */
    ASSERT_EQ(open('w', 16, NYK_ENCODING_SIGN2), NYK_SUCCESS);
    EXPECT_EQ(drv.set_format, 0x20);
    EXPECT_EQ(ft.encoding.reverse_bytes, nyk_option_yes);
    // Output keeps the top 16 bits of each sample: 0x12340000 becomes 12 34 and -0x10000, which is
    // 0xffff0000, becomes ff ff, high byte first.
    const nyk_sample_t s[] = {0x12340000, -0x10000};
    ASSERT_EQ(oss::osswrite(&ft, s, 2), 2u);
    EXPECT_EQ(drv.written, std::string("\x12\x34\xff\xff", 4));
}

TEST_F(Oss, FallbacksBetweenBytesAndWords)
{
    drv.offered = 0x10; /* no U8 */
    ASSERT_EQ(open('w', 8, NYK_ENCODING_UNSIGNED), NYK_SUCCESS);
    EXPECT_EQ(ft.encoding.bits_per_sample, 16u);
    EXPECT_EQ(ft.encoding.encoding, NYK_ENCODING_SIGN2);
    EXPECT_TRUE(log.has(3, "OSS driver doesn't like unsigned bytes"));
    EXPECT_TRUE(log.has(3, "Forcing to signed words"));
    oss::ossstop(&ft);

    drv.offered = 0x8; /* only U8 */
    ASSERT_EQ(open('w', 16, NYK_ENCODING_SIGN2), NYK_SUCCESS);
    EXPECT_EQ(ft.encoding.bits_per_sample, 8u);
    EXPECT_EQ(drv.set_format, 0x8);
    EXPECT_TRUE(log.has(3, "Forcing to unsigned bytes"));
    // Unsigned bytes are offset by 0x80: silence becomes 80, the minimum 00 and the maximum 7f +
    // 80 = ff. The expected string needs its explicit length because of the zero byte inside it.
    const nyk_sample_t s[] = {0, NYK_SAMPLE_MIN, NYK_SAMPLE_MAX};
    ASSERT_EQ(oss::osswrite(&ft, s, 3), 3u);
    EXPECT_EQ(drv.written, std::string("\x80\x00\xff", 3));
    oss::ossstop(&ft);

    drv.offered = 0x10;
    // A 32-bit request is refused outright, whereas 24 bits are forced to words in
    // OtherWidthsAreForcedToWords.
    EXPECT_EQ(open('w', 32, NYK_ENCODING_SIGN2), NYK_EOF);
    EXPECT_STREQ(ft.nyk_errstr, "Unable to set the sample size to 32");
}

struct RateCase {
    int answer;
    double expected;
};

TEST_F(Oss, RateWithinOnePercentIsKept)
{
    for (RateCase c : {RateCase{44000, 44100}, RateCase{48000, 48000}, RateCase{0, 44100}}) {
        drv.rate_answer = c.answer;
        ASSERT_EQ(open('w', 16, NYK_ENCODING_SIGN2), NYK_SUCCESS);
        EXPECT_EQ(ft.signal.rate, c.expected) << c.answer;
        EXPECT_EQ(drv.set_rate, 44100);
        oss::ossstop(&ft);
    }
}

TEST_F(Oss, ChannelsAreAtMostTwo)
{
    ASSERT_EQ(open('w', 16, NYK_ENCODING_SIGN2, 44100, 6), NYK_SUCCESS);
    EXPECT_EQ(ft.signal.channels, 2u);
    oss::ossstop(&ft);
    drv.stereo_capable = false;
    ASSERT_EQ(open('w', 16, NYK_ENCODING_SIGN2, 44100, 2), NYK_SUCCESS);
    EXPECT_EQ(ft.signal.channels, 1u);
}

TEST_F(Oss, OtherWidthsAreForcedToWords)
{
    ASSERT_EQ(open('w', 24, NYK_ENCODING_SIGN2), NYK_SUCCESS);
    EXPECT_EQ(ft.encoding.bits_per_sample, 16u);
    EXPECT_TRUE(log.has(3, "Forcing to signed linear word"));
    oss::ossstop(&ft);
    ASSERT_EQ(open('w', 8, NYK_ENCODING_SIGN2), NYK_SUCCESS);
    EXPECT_EQ(ft.encoding.encoding, NYK_ENCODING_UNSIGNED);
    EXPECT_TRUE(log.has(3, "Forcing to unsigned"));
}

TEST_F(Oss, ReadsAcrossShortReads)
{
    ASSERT_EQ(open('r', 16, NYK_ENCODING_SIGN2), NYK_SUCCESS);
    // Four little-endian words. The first read ends after five bytes, between the two halves of
    // the third sample (00 80), so the handler must join them to get NYK_SAMPLE_MIN.
    drv.to_read = std::string("\x01\x00\xff\x7f\x00\x80\x34\x12", 8);
    nyk_sample_t buf[4];
    ASSERT_EQ(oss::ossread(&ft, buf, 4), 4u);
    EXPECT_EQ(buf[0], 0x00010000);
    EXPECT_EQ(buf[1], 0x7fff0000);
    EXPECT_EQ(buf[2], NYK_SAMPLE_MIN);
    EXPECT_EQ(buf[3], 0x12340000);
    /* At the end of the data, the samples read whole count. */
    drv.to_read = std::string("\x01\x00\x02", 3);
    EXPECT_EQ(oss::ossread(&ft, buf, 4), 1u);
}

/* Real nodes: one that does not exist and one that is no DSP. */
TEST(OssNodes, MissingNodeAndNodeThatIsNoDsp)
{
    RunResult r = run_nyk({"-q", "-n", "-r", "8000", "-c", "2", "-t", "oss", "/nonexistent/dsp"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("open failed for device: /nonexistent/dsp"), std::string::npos) << r.err;
    // /dev/null opens without trouble but knows no DSP requests, so the failure moves from the
    // open to the reset.
    r = run_nyk({"-q", "-n", "-r", "8000", "-c", "2", "-t", "oss", "/dev/null"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Unable to reset OSS device /dev/null"), std::string::npos) << r.err;
}

} // namespace
