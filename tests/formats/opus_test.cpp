/* The Ogg Opus handler: what it writes opusdec, opusinfo and ffmpeg decode
 * to the input's length (no gap, no padding) with its channels and
 * comments and an output gain of 0; what opusenc writes reads as opusdec
 * decodes it, sample for sample; the bit-rate follows -C; seeking lands on
 * the sample.  Tests whose tool is missing are skipped. */
#include "nyk/nyk.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using nyk_test::read_file;
using nyk_test::read_path;
using nyk_test::run;
using nyk_test::run_nyk;
using nyk_test::snr_db;
using nyk_test::TempDir;

struct init_once {
    init_once() { nyk_init(); }
} const init;

/* Half-scale sines, a different frequency per channel, so that a channel
 * mixed up with another shows; all low enough for the low-frequency channel
 * of 5.1, which the encoder cuts above a hundred hertz or so. */
std::vector<nyk_sample_t> tones(size_t frames, unsigned channels, double rate)
{
    std::vector<nyk_sample_t> v(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            v[i * channels + c] = (nyk_sample_t)std::lround(
                0.5 * 2147483647.0 * std::sin(2 * M_PI * (60 + 15 * c) * (double)i / rate));
    return v;
}

/* Writes samples through the library; "" on success, else the reason. */
std::string write_file(const std::string& path, const char* type, nyk_encoding_t encoding,
                       unsigned bits, double rate, unsigned channels,
                       const std::vector<nyk_sample_t>& samples, double compression = HUGE_VAL,
                       std::vector<std::string> comments = {})
{
    nyk_signalinfo_t sig = nyk_test::signal_of(rate, channels, 16, samples.size());
    nyk_encodinginfo_t enc = nyk_test::encoding_of(encoding, bits);
    enc.compression = compression;
    nyk_oob_t oob{};
    for (const std::string& c : comments)
        nyk_append_comment(&oob.comments, c.c_str());
    nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, &enc, type, &oob, nullptr);
    nyk_delete_comments(&oob.comments);
    if (!ft)
        return "cannot open";
    const bool wrote = nyk_write(ft, samples.data(), samples.size()) == samples.size();
    std::string reason = ft->nyk_errstr;
    const int closed = nyk_close(ft);
    if (!wrote || closed != NYK_SUCCESS)
        return reason.empty() ? "failed" : reason;
    return "";
}

std::string write_opus(const std::string& path, double rate, unsigned channels,
                       const std::vector<nyk_sample_t>& samples, double kbps = HUGE_VAL,
                       std::vector<std::string> comments = {})
{
    return write_file(path, "opus", NYK_ENCODING_OPUS, 0, rate, channels, samples, kbps, comments);
}

/* Largest difference in 16-bit steps at lag 0, over the common length. */
int max_lsb_diff(const std::vector<nyk_sample_t>& a, const std::vector<nyk_sample_t>& b)
{
    int worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        uint64_t clips = 0;
        worst = std::max(worst,
                         std::abs(nyk_sample_to_s16(a[i], clips) - nyk_sample_to_s16(b[i], clips)));
    }
    return worst;
}

TEST(Opus, RoundTripIsGaplessAtAnyLayout)
{
    TempDir dir;
    struct row {
        unsigned channels;
        double rate;
        double min_snr_db;
    };
    for (row r : {row{1, 48000, 20}, row{2, 48000, 20}, row{3, 48000, 15}, row{6, 48000, 12},
                  row{2, 44100, 20}}) {
        SCOPED_TRACE(std::to_string(r.channels) + " channels at " + std::to_string(r.rate));
        auto samples = tones(24000, r.channels, r.rate);
        std::string path = dir.file("rt.opus");
        ASSERT_EQ(write_opus(path, r.rate, r.channels, samples), "");
        auto d = read_path(path);
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(d.rate, 48000);
        EXPECT_EQ(d.channels, r.channels);
        EXPECT_EQ(d.encoding, NYK_ENCODING_OPUS);
        EXPECT_EQ(d.length, d.samples.size());
        if (r.rate == 48000) {
            EXPECT_EQ(d.samples.size(), samples.size());
            EXPECT_GT(snr_db(samples, d.samples), r.min_snr_db);
        } else {
            /* Another rate is resampled by the encoder: the length scales. */
            const double want = 24000 * 48000 / r.rate;
            EXPECT_NEAR((double)d.samples.size() / r.channels, want, 960);
        }
    }
}

TEST(Opus, ToolsDecodeOutputToItsLengthChannelsAndComments)
{
    NYK_NEED_PROGRAM("opusdec");
    NYK_NEED_PROGRAM("opusinfo");
    NYK_NEED_PROGRAM("ffmpeg");
    TempDir dir;
    for (unsigned channels : {2u, 6u}) {
        SCOPED_TRACE(channels);
        std::string opus = dir.file("c.opus"), wav = dir.file("c.wav");
        auto samples = tones(48000 + 123, channels, 48000);
        ASSERT_EQ(write_opus(opus, 48000, channels, samples, 96, {"Artist=X", "abc"}), "");

        auto info = run({"opusinfo", opus});
        EXPECT_EQ(info.status, 0) << info.out << info.err;
        EXPECT_NE(info.out.find("\tArtist=X\n"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("\tComment=abc\n"), std::string::npos) << info.out;
        EXPECT_NE(info.out.find("Playback gain: 0 dB"), std::string::npos) << info.out;
        EXPECT_EQ(info.out.find("WARNING"), std::string::npos) << info.out;

        ASSERT_EQ(run({"opusdec", "--quiet", "--force-wav", opus, wav}).status, 0);
        auto ref = read_path(wav);
        EXPECT_EQ(ref.channels, channels);
        EXPECT_EQ(ref.samples.size(), samples.size());

        auto ff = run({"ffmpeg", "-v", "error", "-i", opus, "-f", "s16le", "-"});
        ASSERT_EQ(ff.status, 0) << ff.err;
        EXPECT_EQ(ff.out.size(), samples.size() * 2);
    }
}

TEST(Opus, ReadsOpusencFilesAsOpusdecDecodesThem)
{
    NYK_NEED_PROGRAM("opusenc");
    NYK_NEED_PROGRAM("opusdec");
    TempDir dir;
    for (unsigned channels : {1u, 2u, 6u}) {
        SCOPED_TRACE(channels);
        std::string in = dir.file("in.wav"), opus = dir.file("e.opus"), wav = dir.file("d.wav");
        ASSERT_EQ(write_file(in, "wav", NYK_ENCODING_SIGN2, 16, 48000, channels,
                             tones(30000, channels, 48000)),
                  "");
        /* Below 16 kbit/s per channel the tool mixes surround down. */
        const std::string kbps = std::to_string(32 * channels);
        ASSERT_EQ(run({"opusenc", "--quiet", "--bitrate", kbps, "--artist", "Y", in, opus}).status,
                  0);
        /* Without dither the tool's 16-bit output is the rounded float. */
        ASSERT_EQ(run({"opusdec", "--quiet", "--no-dither", "--force-wav", opus, wav}).status, 0);
        auto ref = read_path(wav);
        auto d = read_path(opus);
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(d.channels, channels);
        ASSERT_EQ(d.samples.size(), ref.samples.size());
        EXPECT_LE(max_lsb_diff(d.samples, ref.samples), 1);
        EXPECT_NE(std::find(d.comments.begin(), d.comments.end(), "artist=Y"), d.comments.end());
    }
}

TEST(Opus, SeekLandsOnTheSample)
{
    TempDir dir;
    std::string path = dir.file("s.opus");
    auto samples = tones(48000, 2, 48000);
    ASSERT_EQ(write_opus(path, 48000, 2, samples), "");
    auto whole = read_path(path);
    ASSERT_EQ(whole.samples.size(), samples.size());
    constexpr size_t wide = 9600; /* 200 ms */
    for (size_t frame : {0u, 1u, 12345u, 30001u}) {
        SCOPED_TRACE(frame);
        nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        ASSERT_EQ(nyk_seek(ft, frame * 2, NYK_SEEK_SET), NYK_SUCCESS);
        std::vector<nyk_sample_t> got(wide * 2);
        got.resize(nyk_read(ft, got.data(), got.size()));
        nyk_close(ft);
        ASSERT_EQ(got.size(), wide * 2);
        /* The decoder restarts a little ahead of the target and its state
         * takes a while to settle to the one of a decoding from the start;
         * the last 20 ms then match at lag 0, and at no other lag. */
        auto tail = [&](size_t at) {
            return std::vector<nyk_sample_t>(
                whole.samples.begin() + (ptrdiff_t)(at * 2 + (wide - 960) * 2),
                whole.samples.begin() + (ptrdiff_t)(at * 2 + wide * 2));
        };
        std::vector<nyk_sample_t> got_tail(got.end() - 960 * 2, got.end());
        EXPECT_LE(max_lsb_diff(got_tail, tail(frame)), 8);
        EXPECT_GT(max_lsb_diff(got_tail, tail(frame + 1)), 20);
    }
}

TEST(Opus, BitRateFollowsCompressionWithinTheEncodersRange)
{
    TempDir dir;
    auto samples = tones(48000, 2, 48000);
    std::string low = dir.file("low.opus"), high = dir.file("high.opus");
    ASSERT_EQ(write_opus(low, 48000, 2, samples, 16), "");
    ASSERT_EQ(write_opus(high, 48000, 2, samples, 256), "");
    /* A second at 16 and at 256 kbit/s: 2 kB and 32 kB, give or take. */
    EXPECT_LT(read_file(low).size(), 4000u);
    EXPECT_GT(read_file(high).size(), 16000u);
    for (double kbps : {5.0, 513.0})
        EXPECT_EQ(write_opus(dir.file("bad.opus"), 48000, 2, samples, kbps), "cannot open");

    auto in = dir.file("in.wav");
    ASSERT_EQ(write_file(in, "wav", NYK_ENCODING_SIGN2, 16, 48000, 2, samples), "");
    auto r = run_nyk({in, "-C", "600", dir.file("q.opus")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("Opus bit-rate must be between 6 and 512 kbit/s"), std::string::npos)
        << r.err;
    EXPECT_FALSE(nyk_test::file_exists(dir.file("q.opus")));
}

TEST(Opus, RefusesRatesTheEncoderCannotResample)
{
    /* From a few tens of hertz the encoder's end padding overran its buffer
     * and aborted the program; the writer refuses such rates up front. */
    TempDir dir;
    for (double rate : {1.0, 3.0, 80.0}) {
        SCOPED_TRACE(rate);
        auto samples = tones(100, 2, rate);
        EXPECT_EQ(write_opus(dir.file("low.opus"), rate, 2, samples), "cannot open");
        EXPECT_FALSE(nyk_test::file_exists(dir.file("low.opus")));
    }
    auto samples = tones(300, 1, 100);
    ASSERT_EQ(write_opus(dir.file("ok.opus"), 100, 1, samples), "");
    EXPECT_TRUE(read_path(dir.file("ok.opus")).opened);
}

TEST(Opus, DetectedByContentWhateverTheName)
{
    TempDir dir;
    std::string path = dir.file("x.opus"), renamed = dir.file("x.bin");
    ASSERT_EQ(write_opus(path, 48000, 1, tones(4800, 1, 48000)), "");
    nyk_test::write_file(renamed, read_file(path));
    auto d = read_path(renamed);
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.encoding, NYK_ENCODING_OPUS);
    EXPECT_EQ(d.samples.size(), 4800u);
}

} // namespace
