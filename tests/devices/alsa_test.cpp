/* The ALSA handler against the real libasound, with no sound hardware: the
 * tests point libasound at a configuration of their own, where a `file' PCM
 * over the `null' PCM keeps what is played in a file and records from
 * another.  The format search is tested on its own with masks built here. */
#include "nyk_i.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <cstring>
#include <type_traits>
#include <unistd.h>

/* The handler's internals, for the format search and the conversions. */
namespace alsa_under_test
{
#include "devices/alsa.cpp"
}

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

/* --- format search ------------------------------------------------------ */

struct SelectCase {
    const char* name;
    unsigned bits;
    nyk_encoding_t enc;
    std::vector<snd_pcm_format_t> offered;
    int row; /* -1: no format found */
    bool warns;
};

class FormatSearch : public ::testing::TestWithParam<SelectCase>
{
};

TEST_P(FormatSearch, ChoosesTheRowThePreferencesGive)
{
    const SelectCase& c = GetParam();
    nyk_init();
    snd_pcm_format_mask_t* mask;
    ASSERT_EQ(snd_pcm_format_mask_malloc(&mask), 0);
    snd_pcm_format_mask_none(mask);
    for (snd_pcm_format_t f : c.offered)
        snd_pcm_format_mask_set(mask, f);

    nyk_format_t ft{};
    alsa_under_test::priv_t p{};
    ft.priv = &p;
    p.format = 99;
    ft.encoding.bits_per_sample = c.bits;
    ft.encoding.encoding = c.enc;
    MessageLog messages;
    const int rc = alsa_under_test::select_format(&ft, mask);
    snd_pcm_format_mask_free(mask);

    if (c.row < 0) {
        EXPECT_EQ(rc, NYK_EOF);
        EXPECT_NE(std::string(ft.nyk_errstr).find("select_format error"), std::string::npos)
            << ft.nyk_errstr;
        return;
    }
    ASSERT_EQ(rc, NYK_SUCCESS);
    EXPECT_EQ(p.format, (unsigned)c.row);
    EXPECT_EQ(ft.encoding.bits_per_sample, alsa_under_test::formats[c.row].bits);
    EXPECT_EQ(ft.encoding.encoding, alsa_under_test::formats[c.row].enc);
    EXPECT_EQ(messages.has_part(2, "can't encode"), c.warns);
}

INSTANTIATE_TEST_SUITE_P(
    Alsa, FormatSearch,
    ::testing::Values(
        SelectCase{"S16Offered", 16, NYK_ENCODING_SIGN2, {SND_PCM_FORMAT_S16_LE}, 2, false},
        SelectCase{"S24PrefersTheFourByteLayout",
                   24,
                   NYK_ENCODING_SIGN2,
                   {SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_LE},
                   4,
                   false},
        SelectCase{
            "PackedS24WhenAlone", 24, NYK_ENCODING_SIGN2, {SND_PCM_FORMAT_S24_3LE}, 6, false},
        SelectCase{"EncodingAtGreaterDepthBeatsDepth",
                   16,
                   NYK_ENCODING_SIGN2,
                   {SND_PCM_FORMAT_U16_LE, SND_PCM_FORMAT_S32_LE},
                   7,
                   true},
        SelectCase{
            "OtherEncodingAtTheDepth", 16, NYK_ENCODING_SIGN2, {SND_PCM_FORMAT_U16_LE}, 3, true},
        SelectCase{"FallsDownOneDepthAtATime",
                   32,
                   NYK_ENCODING_SIGN2,
                   {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S8},
                   2,
                   true},
        SelectCase{"UnsignedEightBits",
                   8,
                   NYK_ENCODING_UNSIGNED,
                   {SND_PCM_FORMAT_S8, SND_PCM_FORMAT_U8},
                   1,
                   false},
        SelectCase{"NoBitsAsked", 0, NYK_ENCODING_UNKNOWN, {SND_PCM_FORMAT_S16_LE}, 2, true},
        SelectCase{"NoneOfTheNine",
                   16,
                   NYK_ENCODING_SIGN2,
                   {SND_PCM_FORMAT_MU_LAW, SND_PCM_FORMAT_FLOAT_LE},
                   -1,
                   false},
        SelectCase{"NothingOffered", 8, NYK_ENCODING_SIGN2, {}, -1, false}),
    [](const auto& row) { return std::string(row.param.name); });

/* --- conversions -------------------------------------------------------- */

TEST(AlsaConversion, EveryLayoutRoundTripsAndCountsClips)
{
    const nyk_sample_t in[] = {0,          0x12345678, -0x12345678, NYK_SAMPLE_MIN, NYK_SAMPLE_MAX,
                               0x7FFF7FFF, 0x7FFF8000};
    const size_t n = sizeof in / sizeof *in;
    for (unsigned row = 0; row < alsa_under_test::format_rows; ++row) {
        const auto& f = alsa_under_test::formats[row];
        std::vector<unsigned char> dev(n * f.bytes);
        uint64_t clips = 0;
        alsa_under_test::to_device(row, in, dev.data(), n, false, clips);
        std::vector<nyk_sample_t> back(n);
        alsa_under_test::from_device(row, dev.data(), back.data(), n, false);
        const int shift = 32 - (int)f.bits;
        for (size_t i = 0; i < n; ++i) {
            /* Rounded to the layout's step, the top clipped to the largest. */
            int64_t want =
                shift ? (((int64_t)in[i] + (1LL << (shift - 1))) >> shift) << shift : in[i];
            want = std::min<int64_t>(want, (int64_t)NYK_SAMPLE_MAX >> shift << shift);
            EXPECT_EQ(back[i], want) << "row " << row << " sample " << i;
        }
        /* 0x7FFFFFFF clips in every layout narrower than 32 bits,
         * 0x7FFF8000 at 16 bits and below, 0x7FFF7FFF at 8 bits. */
        const uint64_t want_clips = f.bits == 32 ? 0 : f.bits == 24 ? 1 : f.bits == 16 ? 2 : 3;
        EXPECT_EQ(clips, want_clips) << "row " << row;
    }
}

TEST(AlsaConversion, LayoutsAreTheDevicesOwn)
{
    uint64_t clips = 0;
    const nyk_sample_t x = -0x01000000; /* one step below zero at 8 bits */
    unsigned char b[4];
    alsa_under_test::to_device(alsa_under_test::S24, &x, b, 1, false, clips);
    EXPECT_EQ(b[3], 0) << "a 24-bit sample in a 32-bit word has a zero top byte";
    EXPECT_EQ(b[2], 0xFF);
    alsa_under_test::to_device(alsa_under_test::U8, &x, b, 1, false, clips);
    EXPECT_EQ(b[0], 127);
    const nyk_sample_t y = 0x7FFFFFFF;
    alsa_under_test::to_device(alsa_under_test::S16, &y, b, 1, true, clips);
    EXPECT_EQ(b[0], 0x7F) << "byte-swapped when the stream asks for it";
    EXPECT_EQ(b[1], 0xFF);
    EXPECT_EQ(clips, 1u);
}

/* --- against libasound -------------------------------------------------- */

/* A configuration with a default PCM that writes what is played to
 * played.raw and records in.raw, a second named PCM that plays into
 * named.raw, one that discards everything, and one that offers only u-law.
 * The null PCM has no clock: whatever runs against it runs at full speed,
 * so only bounded runs may keep what it plays or records in a file. */
class AlsaDevice : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const std::string conf = R"(
pcm.!default {
    type file
    slave.pcm "nothing"
    file ")" + dir.file("played.raw") +
                                 R"("
    infile ")" + dir.file("in.raw") +
                                 R"("
    format "raw"
}
pcm.second {
    type file
    slave.pcm "nothing"
    file ")" + dir.file("named.raw") +
                                 R"("
    format "raw"
}
pcm.sink {
    type file
    slave.pcm "nothing"
    file "/dev/null"
    format "raw"
}
pcm.ulaw_only {
    type mulaw
    slave { pcm "nothing"; format S16_LE }
}
pcm.nothing { type null }
)";
        write_file(dir.file("asound.conf"), conf);
        env.env = {"ALSA_CONFIG_PATH=" + dir.file("asound.conf")};
        env.unset = {"AUDIODEV", "AUDIODRIVER"};
        env.timeout_seconds = 30;
    }

    /* 16-bit stereo input of n frames, as raw bytes. */
    std::string make_input(size_t frames)
    {
        std::string raw = pack_s16le(gen_samples(frames, 2));
        write_file(dir.file("in.s16"), raw);
        return raw;
    }

    TempDir dir;
    RunOptions env;
};

TEST_F(AlsaDevice, PlaysExactSamplesPaddedToWholePeriods)
{
    const std::string raw = make_input(1000);
    RunResult r = run_nyk(
        {"-q", "-r", "44100", "-c", "2", "-t", "s16", dir.file("in.s16"), "-t", "alsa", "default"},
        env);
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string played = read_file(dir.file("played.raw"));
    ASSERT_GE(played.size(), raw.size());
    EXPECT_EQ(played.substr(0, raw.size()), raw);
    /* The padding is silence and makes whole periods: the null PCM grants
     * what is asked, a buffer of 8 x the library's 8192-byte buffer in
     * 4-byte frames and a period of an eighth of that. */
    EXPECT_EQ(played.find_first_not_of('\0', raw.size()), std::string::npos);
    const size_t period_bytes = 8192 * 8 / 2 / 2 / 8 * 4;
    EXPECT_EQ(played.size(), (raw.size() + period_bytes - 1) / period_bytes * period_bytes);
}

TEST_F(AlsaDevice, NamedPcmAndAudiodev)
{
    const std::string raw = make_input(300);
    RunResult r = run_nyk(
        {"-q", "-r", "8000", "-c", "2", "-t", "s16", dir.file("in.s16"), "-t", "alsa", "second"},
        env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("named.raw")).substr(0, raw.size()), raw);
    EXPECT_FALSE(file_exists(dir.file("played.raw")));

    /* -d and play take AUDIODEV for the device name. */
    unlink(dir.file("named.raw").c_str());
    RunOptions with_dev = env;
    with_dev.unset = {"AUDIODRIVER"};
    with_dev.env.push_back("AUDIODEV=second");
    r = run_nyk({"-q", "-r", "8000", "-c", "2", "-t", "s16", dir.file("in.s16"), "-d"}, with_dev);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("named.raw")).substr(0, raw.size()), raw);
}

TEST_F(AlsaDevice, PlayPersonalityShowsProgressAndPlays)
{
    const std::string raw = make_input(5000);
    write_file(dir.file("a.wav"), wav16_header(44100, 2, (uint32_t)raw.size()) + raw);
    RunResult r = run_personality("play", {dir.file("a.wav")}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("In:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Done."), std::string::npos) << r.err;
    EXPECT_EQ(read_file(dir.file("played.raw")).substr(0, raw.size()), raw);
}

TEST_F(AlsaDevice, RecPersonalityWithTrimRecordsExactly)
{
    const std::string raw = pack_s16le(gen_samples(44100, 2));
    write_file(dir.file("in.raw"), raw);
    RunResult r = run_personality("rec",
                                  {"-q", "-c", "2", "-r", "44100", "-b", "16", "-t", "s16",
                                   dir.file("r.s16"), "trim", "0", "0.5"},
                                  env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("r.s16")), raw.substr(0, 22050 * 4));
}

TEST_F(AlsaDevice, InterruptedPlayStopsCleanly)
{
    RunResult r = run({"timeout", "-s", "INT", "0.5", nyk_path(), "-q", "-n", "-r", "8000", "-c",
                       "2", "-t", "alsa", "sink"},
                      env);
    EXPECT_FALSE(r.timed_out);
    EXPECT_LT(r.status, 128) << "ended by its own hand, not killed: " << r.err;
    EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
}

TEST_F(AlsaDevice, NoDeviceAnywhereSaysSo)
{
    make_input(100);
    write_file(dir.file("asound.conf"), "pcm.nothing { type null }\n");
    RunOptions none = env;
    none.env.push_back("OSS_AUDIODEV=" + dir.file("no-dsp"));
    for (const RunResult& r :
         {run_personality("play", {"-q", "-r", "8000", "-c", "2", "-t", "s16", dir.file("in.s16")},
                          none),
          run_nyk({"-q", "-r", "8000", "-c", "2", "-t", "s16", dir.file("in.s16"), "-d"}, none)}) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("Sorry, there is no default audio device configured"),
                  std::string::npos)
            << r.err;
        /* What the probe met on the way is no failure of the run. */
        EXPECT_EQ(r.err.find("snd_pcm_open"), std::string::npos) << r.err;
    }
}

struct OpenFailure {
    const char* name;
    const char* device;
    const char* message;
};

class AlsaOpenFailure : public AlsaDevice, public ::testing::WithParamInterface<OpenFailure>
{
};

TEST_P(AlsaOpenFailure, NamesTheCallAndEndsWithStatus2)
{
    make_input(100);
    const OpenFailure& c = GetParam();
    RunResult r = run_nyk(
        {"-q", "-r", "8000", "-c", "2", "-t", "s16", dir.file("in.s16"), "-t", "alsa", c.device},
        env);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Alsa, AlsaOpenFailure,
    ::testing::Values(OpenFailure{"UnknownPcm", "no_such_pcm", "snd_pcm_open error: "},
                      OpenFailure{"NoLinearFormat", "ulaw_only", "select_format error: "}),
    [](const auto& row) { return std::string(row.param.name); });

} // namespace
