/* Raw GSM 06.10: frames identical to libgsm's own toast and untoast (and
 * to ffmpeg), the last frame completed with silence, several channels a
 * frame each in turn, and bad frames refused. */
#include "nyk_formats.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

/* Speech-like 16-bit samples: the generator at a modest level. */
std::vector<nyk_sample_t> speech(size_t n)
{
    std::vector<nyk_sample_t> s = samples_of(n, 1, 16);
    // Shifting down, dividing and shifting back leaves the low 16 bits zero, so nothing is lost
    // when s16le() keeps the upper half. For example 0x40000000 becomes 0x4000, then 0x1000, then
    // 0x10000000. The cast to uint32_t keeps the left shift off negative signed values.
    for (nyk_sample_t& v : s)
        v = (nyk_sample_t)((uint32_t)((v >> 16) / 4) << 16);
    return s;
}

std::string s16le(const std::vector<nyk_sample_t>& s)
{
    std::string out;
    // The upper 16 bits are taken without rounding, which is exact for samples from speech() and
    // for decoded GSM held as 16-bit values.
    for (nyk_sample_t v : s)
        put_le16(out, (uint16_t)(v >> 16));
    return out;
}

TEST(Gsm, EncodesAndDecodesFrameForFrameLikeToastAndUntoast)
{
    if (!have_program("toast") || !have_program("untoast"))
        GTEST_SKIP() << "libgsm-tools not installed";
    TempDir dir;
    // 1600 samples are exactly ten frames of 160, so no silence is added and the announced length
    // can equal the input length.
    const auto samples = speech(1600);
    write_file(dir.file("in.raw"), s16le(samples));
    ASSERT_TRUE(write_samples(dir.file("a.gsm"), "gsm", 8000, 1, NYK_ENCODING_GSM, 0, samples));
    RunResult t = run({"toast", "-l", "-c", dir.file("in.raw")});
    ASSERT_EQ(t.status, 0) << t.err;
    // Ten frames of 33 bytes make 330 bytes. Checking this first shows that toast really encoded
    // the whole input before its output serves as the reference.
    ASSERT_EQ(t.out.size(), 10u * 33);
    EXPECT_EQ(read_file(dir.file("a.gsm")), t.out);

    RunResult u = run({"untoast", "-l", "-c", dir.file("a.gsm")});
    ASSERT_EQ(u.status, 0) << u.err;
    read_result r = read_path(dir.file("a.gsm"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 8000);
    EXPECT_EQ(r.length, 1600u);
    EXPECT_EQ(s16le(r.samples), u.out);
    if (!have_ffmpeg())
        return;
    std::vector<nyk_sample_t> ff;
    ASSERT_TRUE(ffmpeg_decode(dir.file("a.gsm"), ff, "gsm"));
    EXPECT_EQ(ff, r.samples);
}

TEST(Gsm, CompletesTheLastFrameAndCodesChannelsInTurn)
{
    TempDir dir;
    const auto mono = speech(1000);
    ASSERT_TRUE(write_samples(dir.file("a.gsm"), "gsm", 8000, 1, NYK_ENCODING_GSM, 0, mono));
    EXPECT_EQ(read_file(dir.file("a.gsm")).size(), 7u * 33) << "1000 samples take 7 frames";

    /* Two channels: each channel's frames decode as that channel alone. */
    std::vector<nyk_sample_t> left = speech(320), right = speech(320), both;
    // Both channels come from the same speech(320) call. Reversing one makes them differ, so that
    // swapped channels would show up.
    std::reverse(right.begin(), right.end());
    for (size_t i = 0; i < 320; ++i)
        both.insert(both.end(), {left[i], right[i]});
    ASSERT_TRUE(write_samples(dir.file("l.gsm"), "gsm", 8000, 1, NYK_ENCODING_GSM, 0, left));
    ASSERT_TRUE(write_samples(dir.file("r.gsm"), "gsm", 8000, 1, NYK_ENCODING_GSM, 0, right));
    ASSERT_TRUE(write_samples(dir.file("s.gsm"), "gsm", 8000, 2, NYK_ENCODING_GSM, 0, both));
    const std::string l = read_file(dir.file("l.gsm")), r = read_file(dir.file("r.gsm"));
    // 320 samples a channel are two frames of 33 bytes, so the stereo file must hold left 0, right
    // 0, left 1, right 1: 132 bytes in all.
    EXPECT_EQ(read_file(dir.file("s.gsm")),
              l.substr(0, 33) + r.substr(0, 33) + l.substr(33) + r.substr(33));
    // Raw GSM has no header to give the channel count, so the caller must pass it in.
    nyk_signalinfo_t two = signal_of(8000, 2);
    read_result s = read_stream(nyk_open_read(dir.file("s.gsm").c_str(), &two, nullptr, nullptr));
    read_result lr = read_path(dir.file("l.gsm"));
    ASSERT_EQ(s.samples.size(), 640u);
    for (size_t i = 0; i < 320; ++i)
        ASSERT_EQ(s.samples[2 * i], lr.samples[i]) << i;
}

TEST(Gsm, StopsAtAFrameWithoutTheGsmMagic)
{
    std::string bytes(66, '\0');
    bytes[0] = (char)0xD0; /* a frame of zeros with the magic nibble */
    nyk_format_t* ft = nyk_open_mem_read(bytes.data(), bytes.size(), nullptr, nullptr, "gsm");
    ASSERT_NE(ft, nullptr);
    std::vector<nyk_sample_t> buf(400);
    // The 66 bytes are two 33-byte frames and only the first starts with the nibble 0xD. The read
    // gives that frame's 160 samples, not the 400 asked for, and leaves the reason in nyk_errstr.
    EXPECT_EQ(nyk_read(ft, buf.data(), buf.size()), 160u);
    EXPECT_STREQ(ft->nyk_errstr, "invalid GSM frame");
    nyk_close(ft);
}

} // namespace
