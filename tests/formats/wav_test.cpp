/* The WAV handler: every writable encoding round-trips, header layouts are
 * what other programs expect, headers are fixed on close, and damaged files
 * are read as far as they are sound or refused with a message. */
#include "nyk/nyk.h"
#include "nyk_messages.h"
#include "nyk_riff.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

using nyk_test::be32_at;
using nyk_test::le16_at;
using nyk_test::le32_at;
using nyk_test::put_be16;
using nyk_test::put_be32;
using nyk_test::put_le16;
using nyk_test::put_le32;
using nyk_test::read_file;
using nyk_test::riff_chunk;
using nyk_test::riff_chunk_len;
using nyk_test::riff_file;
using nyk_test::TempDir;
using nyk_test::wav_fmt_body;
using nyk_test::write_file;

/* The library's messages up to a level (report by default), as a user
 * would see them at that verbosity. */
using nyk_test::Messages;

// Extends the helper of the same name in nyk_test with the byte order. The flag is set in both
// cases, so the result does not depend on what the helper left there.
nyk_encodinginfo_t encoding_of(nyk_encoding_t e, unsigned bits, bool opposite_endian = false)
{
    nyk_encodinginfo_t enc = nyk_test::encoding_of(e, bits);
    enc.opposite_endian = opposite_endian ? nyk_true : nyk_false;
    return enc;
}

/* Writes samples to path; length_frames is what is announced at open. */
int write_samples(const std::string& path, const nyk_signalinfo_t& sig,
                  const nyk_encodinginfo_t& enc, const char* type,
                  const std::vector<nyk_sample_t>& samples, nyk_format_t** keep = nullptr)
{
    // The announced length comes from sig and may differ from the number of samples, which is how
    // the tests provoke a header that has to be fixed on close.
    nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, &enc, type, nullptr, nullptr);
    if (!ft)
        return -100;
    size_t n = nyk_write(ft, samples.data(), samples.size());
    // The codes -100 and -101 tell a failed open and a short write apart from the result of
    // nyk_close. On a short write the stream is closed here, even if the caller asked to keep it.
    if (n != samples.size()) {
        nyk_close(ft);
        return -101;
    }
    // With keep the stream stays open and belongs to the caller, who must close it. That lets a
    // test inspect the stream, or check the result of the close separately.
    if (keep) {
        *keep = ft;
        return 0;
    }
    return nyk_close(ft);
}

using nyk_test::read_path;
using nyk_test::read_result;
using nyk_test::read_stream;

read_result read_mem(std::string data) { return nyk_test::read_mem(std::move(data), "wav"); }

// Makes interleaved samples of one sine per channel, at 300 Hz, 397 Hz and so on for a rate of
// 8000, with 1 % noise. The codecs thus get a signal that differs between channels but is the same
// on each run.
std::vector<nyk_sample_t> tone(size_t frames, unsigned channels, double amp)
{
    std::vector<nyk_sample_t> v(frames * channels);
    uint32_t x = 3;
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            // Unsigned arithmetic wraps by definition, so the fixed seed gives the same sequence
            // everywhere. It advances once per sample, which gives the channels of a frame
            // different noise.
            x = x * 1664525u + 1013904223u;
            double s = amp * std::sin(2 * M_PI * (double)i * (300.0 + 97 * c) / 8000) +
                       amp * 0.01 * ((int32_t)x / 2147483648.0);
            // The peak is about 1.01 times amp, so amp must stay below roughly 0.99 for the result
            // to fit 32 bits. The tests use 0.4 and 0.3.
            v[i * channels + c] = (nyk_sample_t)std::lround(s * 2147483647.0);
        }
    return v;
}

// Signal-to-noise ratio over the samples both vectors have. A surplus in either one is ignored, so
// callers must check the lengths themselves.
double snr_db(const std::vector<nyk_sample_t>& ref, const std::vector<nyk_sample_t>& got)
{
    double sig = 0, err = 0;
    for (size_t i = 0; i < ref.size() && i < got.size(); ++i) {
        double r = ref[i] / 65536.0, g = got[i] / 65536.0;
        sig += r * r;
        err += (r - g) * (r - g);
    }
    // The floor under the error keeps identical inputs from dividing by zero; they give a very
    // large ratio instead.
    return 10 * std::log10(sig / std::max(err, 1e-9));
}

/* ---- hand-made files -------------------------------------------------- */

std::string pcm16(size_t n, int16_t start = 0)
{
    // A ramp in steps of 7 makes a lost or shifted sample visible: pcm16(3) holds 0, 7 and 14, and
    // pcm16(2, -1) holds -1 and 6.
    std::string s;
    for (size_t i = 0; i < n; ++i)
        put_le16(s, (uint16_t)(start + (int16_t)i * 7));
    return s;
}

// Builds a 40-byte extensible fmt body: 16 plain bytes, the extension size, then 22 bytes with the
// valid bits, the channel mask and the GUID. The GUID starts with subtag, which carries the real
// format. The mask is 3 whatever ch is, and valid may be set below bits to describe padded
// samples.
std::string extensible(uint16_t ch, uint16_t bits, uint16_t valid, uint16_t subtag, uint16_t align)
{
    std::string s = wav_fmt_body(0xFFFE, ch, 8000, align, bits);
    put_le16(s, 22);
    put_le16(s, valid);
    put_le32(s, 3);
    put_le16(s, subtag);
    s += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return s;
}

// The two extension bytes hold the frames per block. Neither spb nor align is checked here, so a
// test can pass a pair that does not fit together.
std::string ima_fmt(uint16_t ch, uint16_t align, uint16_t spb)
{
    std::string s = wav_fmt_body(0x11, ch, 8000, align, 4);
    put_le16(s, 2);
    put_le16(s, spb);
    return s;
}

// By default the extension size matches the coefficients: 4 + 4 * 7 = 32 for 7 pairs. A nonzero
// ext_size replaces only the stated size and leaves the content as it is, which makes an
// inconsistent header.
std::string ms_fmt(uint16_t ch, uint16_t align, uint16_t spb, uint16_t ncoefs,
                   uint16_t ext_size = 0)
{
    std::string s = wav_fmt_body(0x02, ch, 8000, align, 4);
    put_le16(s, ext_size ? ext_size : (uint16_t)(4 + 4 * ncoefs));
    put_le16(s, spb);
    put_le16(s, ncoefs);
    static const int16_t coef[7][2] = {{256, 0}, {512, -256}, {0, 0},     {192, 64},
                                       {240, 0}, {460, -208}, {392, -232}};
    // The seven pairs repeat when more are asked for, and at most 64 are written however large the
    // stated count is.
    for (unsigned i = 0; i < ncoefs && i < 64; ++i) {
        put_le16(s, (uint16_t)coef[i % 7][0]);
        put_le16(s, (uint16_t)coef[i % 7][1]);
    }
    return s;
}

// Mono 16-bit PCM at 8000 Hz, for the cases whose damage lies outside the fmt chunk.
const std::string fmt16 = riff_chunk("fmt ", wav_fmt_body(1, 1, 8000, 2, 16));

/* ---- every encoding round-trips -------------------------------------- */

struct exact_case {
    const char* what;
    nyk_encoding_t encoding;
    unsigned bits;
    unsigned channels;
    const char* type;
    bool big_endian;
};

// Lets GoogleTest show the name of a case in its output instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const exact_case& c) { return os << c.what; }

// Produces only values the encoding can hold without loss, so the test may demand equality rather
// than closeness.
std::vector<nyk_sample_t> exact_input(const exact_case& c, size_t frames)
{
    switch (c.encoding) {
    case NYK_ENCODING_ULAW:
    case NYK_ENCODING_ALAW: {
        std::vector<nyk_sample_t> v(frames * c.channels);
        for (size_t i = 0; i < v.size(); ++i) {
            // Starting from codes instead of samples guarantees exact values. As 37 is odd, the
            // low 8 bits run through all 256 codes before repeating: 11, 48, 85 and so on. 1001
            // frames therefore cover the whole table.
            uint8_t code = (uint8_t)(i * 37 + 11);
            v[i] = c.encoding == NYK_ENCODING_ULAW ? nyk_ulaw_to_sample(code)
                                                   : nyk_alaw_to_sample(code);
        }
        return v;
    }
    case NYK_ENCODING_FLOAT:
        /* A float holds 24 significant bits plus the sign. */
        return nyk_test::gen_samples_bits(frames, c.channels, c.bits == 32 ? 25 : 32);
    default:
        return nyk_test::gen_samples_bits(frames, c.channels, c.bits);
    }
}

// The fixture holds no state; the parameter type is all that it adds.
class ExactRoundTrip : public testing::TestWithParam<exact_case>
{
};

TEST_P(ExactRoundTrip, ReadsBackEverySample)
{
    const exact_case& c = GetParam();
    TempDir dir;
    std::string path = dir.file("x.wav");
    // An odd count, so 8-bit mono gives 1001 data bytes and three channels give 3003. Both need a
    // pad byte that must not come back as a sample.
    const size_t frames = 1001;
    auto in = exact_input(c, frames);
    // The length is announced in samples over all channels, not in frames, and it is exact here.
    // The precision of 32 is the same for each case, so the encoding alone decides what is stored.
    auto sig = nyk_test::signal_of(44100, c.channels, 32, in.size());
    ASSERT_EQ(write_samples(path, sig, encoding_of(c.encoding, c.bits, c.big_endian), c.type, in),
              NYK_SUCCESS);
    std::string bytes = read_file(path);
    EXPECT_EQ(bytes.substr(0, 4), c.big_endian ? "RIFX" : "RIFF");

    /* Read as a WAV file whatever the type name it was written under. */
    auto r = read_path(path, "wav");
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, 44100);
    EXPECT_EQ(r.channels, c.channels);
    EXPECT_EQ(r.encoding, c.encoding);
    EXPECT_EQ(r.bits, c.bits);
    EXPECT_EQ(r.length, in.size());
    EXPECT_TRUE(r.samples == in) << "first difference at "
                                 << std::mismatch(in.begin(), in.end(), r.samples.begin()).first -
                                        in.begin();
}

// Covers the sample formats as well as the type names: "wavpcm" and "amb" select other headers for
// the same kind of samples. In the big-endian rows the last member also makes the test expect
// RIFX.
const exact_case exact_cases[] = {
    {"s16 stereo", NYK_ENCODING_SIGN2, 16, 2, "wav", false},
    {"s24 stereo (extensible)", NYK_ENCODING_SIGN2, 24, 2, "wav", false},
    {"s32 six channels", NYK_ENCODING_SIGN2, 32, 6, "wav", false},
    {"u8 mono, odd data length", NYK_ENCODING_UNSIGNED, 8, 1, "wav", false},
    {"u8 three channels", NYK_ENCODING_UNSIGNED, 8, 3, "wav", false},
    {"f32 stereo", NYK_ENCODING_FLOAT, 32, 2, "wav", false},
    {"f64 stereo", NYK_ENCODING_FLOAT, 64, 2, "wav", false},
    {"u-law mono", NYK_ENCODING_ULAW, 8, 1, "wav", false},
    {"A-law stereo", NYK_ENCODING_ALAW, 8, 2, "wav", false},
    {"s24 plain header", NYK_ENCODING_SIGN2, 24, 3, "wavpcm", false},
    {"s16 ambisonic", NYK_ENCODING_SIGN2, 16, 4, "amb", false},
    {"s16 big-endian", NYK_ENCODING_SIGN2, 16, 2, "wav", true},
    {"s24 big-endian", NYK_ENCODING_SIGN2, 24, 2, "wav", true},
    {"f32 big-endian", NYK_ENCODING_FLOAT, 32, 1, "wav", true},
};

INSTANTIATE_TEST_SUITE_P(Wav, ExactRoundTrip, testing::ValuesIn(exact_cases));

struct lossy_case {
    const char* what;
    nyk_encoding_t encoding;
    unsigned channels;
    double rate;
    // Frames in one codec block. The test derives the padded length from it, so it must match the
    // block size the writer picks for this rate and channel count.
    size_t block_frames;
    double min_snr_db;
};

std::ostream& operator<<(std::ostream& os, const lossy_case& c) { return os << c.what; }

class LossyRoundTrip : public testing::TestWithParam<lossy_case>
{
};

/* The decoder output of the encoder's stream is deterministic and within
 * the codec's error of the source, and the length grows only to whole
 * blocks. */
TEST_P(LossyRoundTrip, DecodesWithinTheCodecError)
{
    const lossy_case& c = GetParam();
    TempDir dir;
    const size_t frames = 5000;
    auto in = tone(frames, c.channels, 0.4);
    auto sig = nyk_test::signal_of(c.rate, c.channels, 16, in.size());
    // GSM is requested with 0 bits per sample, since its size is fixed per block; the ADPCM codecs
    // use 4.
    auto enc = encoding_of(c.encoding, c.encoding == NYK_ENCODING_GSM ? 0 : 4);
    ASSERT_EQ(write_samples(dir.file("a.wav"), sig, enc, "wav", in), NYK_SUCCESS);
    // The same input is written a second time to show that the encoder's output does not vary from
    // run to run, for example through uninitialised padding.
    ASSERT_EQ(write_samples(dir.file("b.wav"), sig, enc, "wav", in), NYK_SUCCESS);
    EXPECT_EQ(read_file(dir.file("a.wav")), read_file(dir.file("b.wav")));

    auto r = read_path(dir.file("a.wav"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.encoding, c.encoding);
    EXPECT_EQ(r.channels, c.channels);
    // Rounds up to whole blocks. With 505 frames a block, 5000 frames take 10 blocks and read back
    // as 5050; with 2036 they take 3 blocks and give 6108; with 500 they fit 10 blocks exactly.
    size_t blocks = (frames + c.block_frames - 1) / c.block_frames;
    EXPECT_EQ(r.length, blocks * c.block_frames * c.channels);
    ASSERT_EQ(r.samples.size(), r.length);
    // The ratio covers only the original 5000 frames, because the input ends there; the padding is
    // looked at separately below.
    EXPECT_GE(snr_db(in, r.samples), c.min_snr_db);
    /* The padding of the last block decodes to (near) silence. */
    for (size_t i = r.samples.size() - c.channels; i < r.samples.size() && i >= in.size(); ++i)
        EXPECT_LT(std::abs(r.samples[i] / 65536), 1000) << i;

    auto again = read_path(dir.file("a.wav"));
    EXPECT_EQ(again.samples, r.samples);
    // Reading 7 frames at a time ends most reads inside a block. The result must match the reads
    // above, so the decoder has to carry its position from call to call.
    auto chunked = read_stream(nyk_open_read(dir.file("a.wav").c_str(), nullptr, nullptr, nullptr),
                               c.channels * 7);
    EXPECT_EQ(chunked.samples, r.samples);
}

/* Thresholds sit 4-7 dB under what these codecs reach on the tone (IMA
 * 32-34 dB, MS ADPCM 41-43 dB, GSM 19.7 dB). */
const lossy_case lossy_cases[] = {
    {"IMA ADPCM mono 8 kHz", NYK_ENCODING_IMA_ADPCM, 1, 8000, 505, 28},
    {"IMA ADPCM stereo 44.1 kHz", NYK_ENCODING_IMA_ADPCM, 2, 44100, 505, 28},
    {"MS ADPCM mono 8 kHz", NYK_ENCODING_MS_ADPCM, 1, 8000, 500, 36},
    {"MS ADPCM stereo 44.1 kHz", NYK_ENCODING_MS_ADPCM, 2, 44100, 2036, 36},
    {"GSM mono 8 kHz", NYK_ENCODING_GSM, 1, 8000, 320, 15},
};

INSTANTIATE_TEST_SUITE_P(Wav, LossyRoundTrip, testing::ValuesIn(lossy_cases));

/* ---- header layouts --------------------------------------------------- */

std::string written(TempDir& dir, nyk_encoding_t e, unsigned bits, unsigned ch, double rate,
                    const char* type = "wav", size_t frames = 10)
{
    std::string path = dir.file("h.wav");
    // Silence is enough, because the callers look at header fields and sizes. The path is the same
    // for each call on one directory, so a later call overwrites the file; the bytes returned stay
    // valid.
    std::vector<nyk_sample_t> in(frames * ch, 0);
    EXPECT_EQ(write_samples(path, nyk_test::signal_of(rate, ch, 16, in.size()),
                            encoding_of(e, bits), type, in),
              NYK_SUCCESS);
    return read_file(path);
}

TEST(WavHeader, SixteenBitStereoIsTheCanonical44Bytes)
{
    TempDir dir;
    std::string h = written(dir, NYK_ENCODING_SIGN2, 16, 2, 44100);
    ASSERT_EQ(h.size(), 44u + 40);
    EXPECT_EQ(h.substr(0, 4), "RIFF");
    // 36 is what lies between the size field and the samples: 4 for "WAVE", 24 for the fmt chunk
    // and 8 for the data chunk's header.
    EXPECT_EQ(le32_at(h, 4), 36u + 40);
    EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32_at(h, 16), 16u);
    EXPECT_EQ(le16_at(h, 20), 1u);
    EXPECT_EQ(le16_at(h, 22), 2u);
    EXPECT_EQ(le32_at(h, 24), 44100u);
    EXPECT_EQ(le32_at(h, 28), 176400u);
    EXPECT_EQ(le16_at(h, 32), 4u);
    EXPECT_EQ(le16_at(h, 34), 16u);
    EXPECT_EQ(h.substr(36, 4), "data");
    EXPECT_EQ(le32_at(h, 40), 40u);
}

struct ext_case {
    unsigned bits, channels;
    // The speaker mask expected for the channel count. Three channels expect 0, which assigns no
    // speakers.
    uint32_t mask;
};

// Either more than 16 bits or more than two channels is enough for the extended header, so the
// list has cases with only one of the two.
TEST(WavHeader, HighResolutionAndMultichannelUseExtensible)
{
    for (ext_case c : {ext_case{24, 2, 0x3}, ext_case{16, 6, 0x3F}, ext_case{16, 8, 0x63F},
                       ext_case{32, 1, 0x4}, ext_case{16, 3, 0}}) {
        TempDir dir;
        std::string h = written(dir, NYK_ENCODING_SIGN2, c.bits, c.channels, 48000);
        unsigned align = c.channels * c.bits / 8;
        // The 80 bytes are 12 for the RIFF header, 48 for the fmt chunk, 12 for fact and 8 for the
        // data header. With 6 channels of 16 bits a frame has 12 bytes, which makes the file 200
        // bytes long.
        ASSERT_EQ(h.size(), 80u + 10 * align) << c.bits << "/" << c.channels;
        EXPECT_EQ(le32_at(h, 4), 72u + 10 * align);
        EXPECT_EQ(le32_at(h, 16), 40u);
        EXPECT_EQ(le16_at(h, 20), 0xFFFEu);
        EXPECT_EQ(le16_at(h, 36), 22u);
        EXPECT_EQ(le16_at(h, 38), c.bits);
        EXPECT_EQ(le32_at(h, 40), c.mask) << c.channels;
        EXPECT_EQ(le16_at(h, 44), 1u);
        EXPECT_EQ(h.substr(46, 14),
                  std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14));
        EXPECT_EQ(h.substr(60, 4), "fact");
        // The fact chunk counts frames, so it holds 10 for each channel count.
        EXPECT_EQ(le32_at(h, 68), 10u);
        EXPECT_EQ(h.substr(72, 4), "data");
    }
}

TEST(WavHeader, WavpcmKeepsThePlainHeaderAndAmbHasItsGuid)
{
    TempDir dir;
    // 24 bits and 6 channels would both call for the extended header under the name "wav"; the
    // type name alone prevents it.
    std::string plain = written(dir, NYK_ENCODING_SIGN2, 24, 6, 48000, "wavpcm");
    EXPECT_EQ(le32_at(plain, 16), 16u);
    EXPECT_EQ(le16_at(plain, 20), 1u);
    EXPECT_EQ(plain.substr(36, 4), "data");

    std::string amb = written(dir, NYK_ENCODING_SIGN2, 16, 4, 48000, "amb");
    EXPECT_EQ(le16_at(amb, 20), 0xFFFEu);
    EXPECT_EQ(le32_at(amb, 40), 0u);
    EXPECT_EQ(amb.substr(46, 14),
              std::string("\x00\x00\x21\x07\xD3\x11\x86\x44\xC8\xC1\xCA\x00\x00\x00", 14));
}

TEST(WavHeader, ImaMono8kHasBlockAlign256And505Frames)
{
    TempDir dir;
    std::string h = written(dir, NYK_ENCODING_IMA_ADPCM, 4, 1, 8000);
    EXPECT_EQ(le32_at(h, 16), 20u);
    EXPECT_EQ(le16_at(h, 20), 0x11u);
    EXPECT_EQ(le32_at(h, 28), 4055u); /* 8000 * 256 / 505, rounded */
    EXPECT_EQ(le16_at(h, 32), 256u);
    EXPECT_EQ(le16_at(h, 34), 4u);
    EXPECT_EQ(le16_at(h, 36), 2u);
    // A mono block of 256 bytes has a 4-byte header that carries the first sample, and 252 bytes
    // with two samples each: 1 + 504 = 505.
    EXPECT_EQ(le16_at(h, 38), 505u);
    EXPECT_EQ(h.substr(40, 4), "fact");
    // The fact chunk keeps the true 10 frames although the data is a complete block. This is where
    // the real length survives the padding.
    EXPECT_EQ(le32_at(h, 48), 10u);
    EXPECT_EQ(h.substr(52, 4), "data");
    EXPECT_EQ(le32_at(h, 56), 256u);
    EXPECT_EQ(h.size(), 60u + 256);
    EXPECT_EQ(le32_at(h, 4), 256u + 2 + 50);
}

TEST(WavHeader, MsAdpcmStereo44kHasBlockAlign2048AndTheCoefficients)
{
    TempDir dir;
    std::string h = written(dir, NYK_ENCODING_MS_ADPCM, 4, 2, 44100);
    // 16 plain bytes, 2 for the extension size and the 32 bytes of the extension, which holds the
    // frames per block, the coefficient count and 7 pairs of 4 bytes.
    EXPECT_EQ(le32_at(h, 16), 50u);
    EXPECT_EQ(le16_at(h, 20), 2u);
    EXPECT_EQ(le16_at(h, 32), 2048u);
    EXPECT_EQ(le16_at(h, 36), 32u);
    // Per channel, two samples come from the block header and the rest take half a byte each: (2 *
    // 2048 - 14 * 2) / 2 + 2 = 2036.
    EXPECT_EQ(le16_at(h, 38), 2036u);
    EXPECT_EQ(le16_at(h, 40), 7u);
    const int16_t coef[14] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232};
    for (int i = 0; i < 14; ++i)
        EXPECT_EQ((int16_t)le16_at(h, 42 + 2 * i), coef[i]) << i;
    EXPECT_EQ(h.substr(70, 4), "fact");
    EXPECT_EQ(h.substr(82, 4), "data");
    EXPECT_EQ(le32_at(h, 86), 2048u);
}

TEST(WavHeader, GsmIsWrittenMonoWithAReport)
{
    Messages msgs;
    TempDir dir;
    std::string path = dir.file("g.wav");
    std::vector<nyk_sample_t> in(640, 0);
    nyk_format_t* ft = nullptr;
    // No samples are written yet: the stream is opened for stereo and kept, so the changes the
    // writer made to the signal can be seen before the mono data goes in.
    ASSERT_EQ(write_samples(path, nyk_test::signal_of(8000, 2, 16, 1280),
                            encoding_of(NYK_ENCODING_GSM, 0), "wav", {}, &ft),
              0);
    EXPECT_TRUE(msgs.saw("Overriding GSM audio from 2 channel to 1")) << msgs.all();
    EXPECT_EQ(ft->signal.channels, 1u);
    // The announced 1280 samples were for two channels, so dropping to one halves them.
    EXPECT_EQ(ft->signal.length, 640u);
    ASSERT_EQ(nyk_write(ft, in.data(), in.size()), in.size());
    EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);
    std::string h = read_file(path);
    EXPECT_EQ(le16_at(h, 20), 0x31u);
    EXPECT_EQ(le16_at(h, 22), 1u);
    EXPECT_EQ(le16_at(h, 32), 65u);
    EXPECT_EQ(le16_at(h, 34), 0u);
    EXPECT_EQ(le16_at(h, 38), 320u);
    // 640 samples are two blocks of 320 frames, each stored in 65 bytes.
    EXPECT_EQ(le32_at(h, 56), 130u);
    EXPECT_EQ(le32_at(h, 4), 130u + 52);
    EXPECT_EQ(h.size(), 60u + 130);
}

// Three 8-bit samples state a data length of 3 but occupy 4 bytes. The RIFF size includes the pad
// byte, 36 + 3 + 1 = 40, and the file ends at 44 + 4 = 48.
TEST(WavHeader, OddDataLengthIsPaddedAndCounted)
{
    TempDir dir;
    std::string h = written(dir, NYK_ENCODING_UNSIGNED, 8, 1, 8000, "wav", 3);
    EXPECT_EQ(le32_at(h, 40), 3u);
    EXPECT_EQ(h.size(), 48u);
    EXPECT_EQ(le32_at(h, 4), 40u);
    EXPECT_EQ(h[47], '\0');
}

TEST(WavHeader, BigEndianRequestWritesRifx)
{
    Messages msgs;
    TempDir dir;
    std::string path = dir.file("b.wav");
    // Values whose two stored bytes differ, or are both set, show the order: 0x12340000 becomes 12
    // 34, and -0x10000 is -1 in 16 bits, FF FF.
    std::vector<nyk_sample_t> in = {0x12340000, -0x10000};
    ASSERT_EQ(write_samples(path, nyk_test::signal_of(8000, 1, 16, 2),
                            encoding_of(NYK_ENCODING_SIGN2, 16, true), "wav", in),
              NYK_SUCCESS);
    EXPECT_TRUE(msgs.saw("Requested to swap bytes so writing RIFX header"));
    std::string h = read_file(path);
    EXPECT_EQ(h.substr(0, 4), "RIFX");
    EXPECT_EQ(be32_at(h, 4), 36u + 4);
    EXPECT_EQ(be32_at(h, 16), 16u);
    EXPECT_EQ(be32_at(h, 24), 8000u);
    EXPECT_EQ(h.substr(44, 4), std::string("\x12\x34\xFF\xFF", 4));
}

TEST(WavHeader, SignalsTheFieldsCannotHoldAreRefused)
{
    Messages msgs(1);
    TempDir dir;
    struct unstorable {
        double rate;
        unsigned channels;
        nyk_encoding_t e;
        unsigned bits;
        const char* message;
    };
    // 5e9 does not fit a 32-bit rate field, and 20000 channels of 4 bytes give a frame of 80000
    // bytes, more than the 16-bit block align can hold. The ADPCM rows break the limit of 16
    // channels instead.
    for (unstorable c :
         {unstorable{5e9, 2, NYK_ENCODING_SIGN2, 16, "cannot store"},
          unstorable{48000, 20000, NYK_ENCODING_SIGN2, 32, "cannot store"},
          unstorable{48000, 17, NYK_ENCODING_IMA_ADPCM, 4, "Channels(17) must be <= 16"},
          unstorable{48000, 17, NYK_ENCODING_MS_ADPCM, 4, "must be <= 16"}}) {
        nyk_signalinfo_t sig = nyk_test::signal_of(c.rate, c.channels, 16, 0);
        nyk_encodinginfo_t enc = encoding_of(c.e, c.bits);
        nyk_format_t* ft =
            nyk_open_write(dir.file("x.wav").c_str(), &sig, &enc, "wav", nullptr, nullptr);
        EXPECT_EQ(ft, nullptr) << c.rate << " " << c.channels;
        // An unexpected success is closed, so that one failed check does not leave a stream open
        // for the remaining cases.
        if (ft)
            nyk_close(ft);
        EXPECT_TRUE(msgs.saw(c.message)) << msgs.all();
    }
    /* The largest MS ADPCM block still fits the 16-bit fields. */
    std::string h = written(dir, NYK_ENCODING_MS_ADPCM, 4, 16, 192000);
    uint16_t align = le16_at(h, 32), spb = le16_at(h, 38);
    EXPECT_EQ(align % (256 * 16), 0u);
    EXPECT_GT(align, 0u);
    // The frames per block must follow from the block align that was read, so the test catches a
    // block align cut down to 16 bits: the low bits alone would no longer agree.
    EXPECT_EQ(spb, (2 * align - 14 * 16) / 16 + 2);
}

/* ---- lengths unknown in advance --------------------------------------- */

/* The read end of a FIFO, opened before the writer so that what is written
 * waits in the pipe (small outputs only) and can be collected after the
 * writer has closed, without a second thread. */
struct fifo_end {
    int fd = -1;
    // Opening the read end without O_NONBLOCK would wait for a writer, and the writer is opened
    // later by the same thread. On failure fd stays -1, which the test checks.
    explicit fifo_end(const std::string& path)
    {
        if (mkfifo(path.c_str(), 0600) == 0)
            fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    ~fifo_end()
    {
        if (fd >= 0)
            close(fd);
    }
    // Call this after the writer has closed: read then returns 0 once the pipe is empty. With a
    // writer still open, an empty pipe gives an error on this descriptor, and the loop would stop
    // with only part of the output.
    std::string drain()
    {
        std::string data;
        char buf[4096];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0)
            data.append(buf, (size_t)n);
        return data;
    }
};

TEST(WavLength, PipeOutputAnnouncesTheLargestWholeBlockCount)
{
    Messages msgs;
    TempDir dir;
    std::string path = dir.file("fifo");
    // The reader has to exist before the writer opens the path, since opening a FIFO for writing
    // blocks until there is one.
    fifo_end reader(path);
    ASSERT_GE(reader.fd, 0);
    // 600 samples of 3 bytes and an 80-byte header make 1880 bytes, few enough to wait in the pipe
    // until drain.
    std::vector<nyk_sample_t> in(600, 0x01000000);
    nyk_format_t* ft = nullptr;
    ASSERT_EQ(write_samples(path, nyk_test::signal_of(8000, 2, 24, 0),
                            encoding_of(NYK_ENCODING_SIGN2, 24), "wav", in, &ft),
              0);
    EXPECT_TRUE(msgs.saw("Length in output .wav header will be wrong since can't seek to fix it"));
    /* Every sample reached the pipe: a header that cannot be fixed is the
     * warning above, not a failure. */
    EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);
    std::string h = reader.drain();
    ASSERT_EQ(h.size(), 80u + 600 * 3);
    // The division drops the part of a 6-byte frame: 0x7FFFF000 is 2147479552, which leaves a
    // remainder of 4, so 2147479548 is announced. Without that the header would promise a broken
    // last frame.
    const uint32_t data_len = 0x7FFFF000u / 6 * 6;
    EXPECT_EQ(le32_at(h, 76), data_len);
    EXPECT_EQ(le32_at(h, 68), data_len / 6);
    EXPECT_EQ(le32_at(h, 4), data_len + 72);
}

TEST(WavLength, PipeLengthIsIgnoredOnReading)
{
    /* The customary length, and the whole number of 6-byte frames below it
     * that a writer announces on a pipe when the RIFF length says the data
     * chunk ends the file; the same data length with a RIFF length that
     * leaves room for more chunks is taken at its word. */
    const uint32_t frames6 = 0x7FFFF000u / 6 * 6;
    // The two lengths are stated independently, because the reader weighs them against each other.
    // unknown tells whether the pair should be taken as the mark of a piped file.
    struct pipe_case {
        const char* what;
        uint16_t align;
        uint32_t data_len, riff_len;
        bool unknown;
    } cases[] = {
        {"customary length", 4, 0x7FFFF000u, 0x7FFFF024u, true},
        {"whole frames below it", 6, frames6, frames6 + 36, true},
        {"whole frames, more chunks to come", 6, frames6, frames6 + 36 + 100, false},
        {"not a whole number of frames", 6, frames6 - 2, frames6 - 2 + 36, false},
    };
    TempDir dir;
    for (const pipe_case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(
            dir.file("piped.wav"),
            riff_file(
                riff_chunk("fmt ", wav_fmt_body(1, 2, 8000, c.align, c.align == 4 ? 16 : 24)) +
                    riff_chunk_len("data", c.data_len, std::string(600 * c.align, '\x01')),
                c.riff_len));
        Messages quiet(2);
        auto r = read_path(dir.file("piped.wav"));
        ASSERT_TRUE(r.opened);
        // A length of 0 is how the reader reports that it is not known.
        EXPECT_EQ(r.length == 0, c.unknown);
        EXPECT_EQ(r.samples.size(), 1200u);
        // All four files hold just 600 frames. Where the stated length is believed, the early end
        // must be reported; where it is ignored, the end of the file is the normal end and no
        // warning may appear.
        EXPECT_EQ(quiet.saw("Premature EOF"), !c.unknown) << quiet.all();
    }
}

TEST(WavLength, HeaderIsRewrittenOnCloseWhenTheCountDiffers)
{
    TempDir dir;
    std::string path = dir.file("r.wav");
    std::vector<nyk_sample_t> in(600, 0);
    // Covers an unknown length, one too large, the exact one and another that is too large. Each
    // file holds 600 samples of 2 bytes, so the header must end up with 1200 and 1236 whatever was
    // announced.
    for (uint64_t announced : {0u, 1000u, 600u, 2000u}) {
        ASSERT_EQ(write_samples(path, nyk_test::signal_of(8000, 2, 16, announced),
                                encoding_of(NYK_ENCODING_SIGN2, 16), "wav", in),
                  NYK_SUCCESS);
        std::string h = read_file(path);
        EXPECT_EQ(le32_at(h, 40), 1200u) << announced;
        EXPECT_EQ(le32_at(h, 4), 1236u) << announced;
    }
    /* Nothing written to a file whose length was unknown: an empty file,
     * not one that claims the pipe maximum. */
    ASSERT_EQ(write_samples(path, nyk_test::signal_of(8000, 2, 16, 0),
                            encoding_of(NYK_ENCODING_SIGN2, 16), "wav", {}),
              NYK_SUCCESS);
    EXPECT_EQ(le32_at(read_file(path), 40), 0u);
}

TEST(WavLength, ExactCountLeavesTheHeaderAloneAndFewerRewritesIt)
{
    /* The GSM writer traces its second header, which shows whether the
     * header was written again. */
    TempDir dir;
    std::string path = dir.file("g.wav");
    // 960 samples fill three blocks of 320 exactly, so no padding samples blur the comparison of
    // announced and written counts.
    std::vector<nyk_sample_t> in(960, 0);
    {
        Messages msgs(4);
        ASSERT_EQ(write_samples(path, nyk_test::signal_of(8000, 1, 16, 960),
                                encoding_of(NYK_ENCODING_GSM, 0), "wav", in),
                  NYK_SUCCESS);
        EXPECT_FALSE(msgs.saw("GSM6.10 format")) << msgs.all();
    }
    {
        Messages msgs(4);
        ASSERT_EQ(write_samples(path, nyk_test::signal_of(8000, 1, 16, 3200),
                                encoding_of(NYK_ENCODING_GSM, 0), "wav", in),
                  NYK_SUCCESS);
        EXPECT_TRUE(msgs.saw("GSM6.10 format: 3 blocks 960 padded samples 196 padded data bytes"))
            << msgs.all();
        EXPECT_FALSE(msgs.saw("internal inconsistency"));
    }
    std::string h = read_file(path);
    EXPECT_EQ(le32_at(h, 48), 960u);
    // Three blocks of 65 bytes are 195, and the data length counts the pad byte as well, which
    // gives 196.
    EXPECT_EQ(le32_at(h, 56), 196u);
    EXPECT_EQ(h.size(), 60u + 196);
}

/* ---- reading ---------------------------------------------------------- */

TEST(WavRead, RifxIsBigEndianWhateverTheUserAsked)
{
    TempDir dir;
    std::string body;
    std::string fmt;
    put_be16(fmt, 1);
    put_be16(fmt, 1);
    put_be32(fmt, 8000);
    put_be32(fmt, 16000);
    put_be16(fmt, 2);
    put_be16(fmt, 16);
    std::string data;
    put_be16(data, 0x1234);
    put_be16(data, 0xFFFE);
    std::string file = "RIFX";
    // The form name, the fmt chunk with its header, and the data chunk with its header and two
    // samples: 40 bytes.
    put_be32(file, 4 + 8 + 16 + 8 + 4);
    file += "WAVEfmt ";
    put_be32(file, 16);
    file += fmt + "data";
    put_be32(file, 4);
    file += data;
    write_file(dir.file("x.wav"), file);
    // The caller explicitly asks for no byte swapping, and the file's own RIFX mark must still
    // win. Taken as little-endian, the first sample would be 0x3412 instead of 0x1234.
    auto little = encoding_of(NYK_ENCODING_UNKNOWN, 0);
    little.reverse_bytes = nyk_option_no;
    auto r = read_path(dir.file("x.wav"), nullptr, &little);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{0x12340000, -0x20000}));
}

TEST(WavRead, EncodingFollowsTheSampleSize)
{
    TempDir dir;
    // 8-bit samples are unsigned with their centre at 0x80, so 0x80 reads as 0 and 0xFF as 127
    // steps up, 0x7F000000.
    write_file(dir.file("u8.wav"), riff_file(riff_chunk("fmt ", wav_fmt_body(1, 1, 8000, 1, 8)) +
                                             riff_chunk("data", "\x80\xFF")));
    auto u8 = read_path(dir.file("u8.wav"));
    EXPECT_EQ(u8.encoding, NYK_ENCODING_UNSIGNED);
    EXPECT_EQ(u8.samples, (std::vector<nyk_sample_t>{0, 0x7F000000}));

    write_file(dir.file("s16.wav"), riff_file(riff_chunk("fmt ", wav_fmt_body(1, 1, 8000, 2, 16)) +
                                              riff_chunk("data", pcm16(2, -1))));
    EXPECT_EQ(read_path(dir.file("s16.wav")).encoding, NYK_ENCODING_SIGN2);

    // The bit pattern of the float is stored through an integer, so the file is little-endian on
    // any host. 0.5 is half of full scale and must read as 0x40000000.
    std::string f;
    float half = 0.5f;
    uint32_t bits;
    std::memcpy(&bits, &half, 4);
    put_le32(f, bits);
    write_file(dir.file("f.wav"),
               riff_file(riff_chunk("fmt ", extensible(1, 32, 32, 3, 4)) + riff_chunk("data", f)));
    Messages msgs(2);
    auto fl = read_path(dir.file("f.wav"));
    EXPECT_EQ(fl.encoding, NYK_ENCODING_FLOAT);
    EXPECT_EQ(fl.samples, (std::vector<nyk_sample_t>{0x40000000}));
    EXPECT_TRUE(msgs.none()) << msgs.all();
}

TEST(WavRead, CuePositionComesFromTheCueChunkAfterTheList)
{
    Messages msgs(2);
    TempDir dir;
    // Texts of 11 and 5 bytes are odd, so the scan has to step over pad bytes inside the list and
    // still arrive at the cue chunk.
    std::string list = "INFO" + riff_chunk("ICRD", std::string("2026-12-21\0", 11)) +
                       riff_chunk("ISFT", std::string("tool\0", 5));
    std::string cue;
    put_le32(cue, 2);
    for (uint32_t pos : {10u, 1000u}) {
        // A cue point has six 32-bit fields, and the position is put in three of them. There are
        // two points, and the test expects the start of the second, 1000, although the file has
        // only 5 samples.
        for (uint32_t v : {pos, pos, 0x61746164u, 0u, 0u, pos})
            put_le32(cue, v);
    }
    std::string file = riff_file(riff_chunk("fmt ", wav_fmt_body(1, 1, 8000, 2, 16)) +
                                 riff_chunk("data", pcm16(5)) + riff_chunk("LIST", list) +
                                 riff_chunk("cue ", cue));
    write_file(dir.file("c.wav"), file);
    auto r = read_path(dir.file("c.wav"));
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.loops[0].start, 1000u);
    EXPECT_EQ(r.instr.nloops, 0u);
    EXPECT_EQ(r.samples.size(), 5u);
    EXPECT_TRUE(msgs.none()) << msgs.all();

    if (nyk_test::have_program("cat")) {
        std::string cmd = "|cat " + dir.file("c.wav");
        auto piped = read_path(cmd, "wav");
        ASSERT_TRUE(piped.opened);
        // On a pipe the reader cannot go past the data and come back, so the cue chunk is not
        // seen. The start then has the same value as in the next test, where the scan stops too
        // early.
        EXPECT_EQ(piped.loops[0].start, ~(uint64_t)1);
        EXPECT_EQ(piped.instr.nloops, 0u);
        EXPECT_EQ(piped.samples.size(), 5u);
    }
}

TEST(WavRead, OversizedTextInTheListEndsTheScanWithAWarning)
{
    Messages msgs(2);
    TempDir dir;
    // A text of 300 characters is too long for the scan. The cue chunk behind the list is intact,
    // which shows that the scan really ended instead of skipping one field.
    std::string list = "INFO" + riff_chunk("ICRD", std::string(300, 'x'));
    std::string cue;
    put_le32(cue, 1);
    for (uint32_t v : {1u, 1u, 0x61746164u, 0u, 0u, 77u})
        put_le32(cue, v);
    write_file(dir.file("h.wav"), riff_file(riff_chunk("fmt ", wav_fmt_body(1, 1, 8000, 2, 16)) +
                                            riff_chunk("data", pcm16(4)) +
                                            riff_chunk("LIST", list) + riff_chunk("cue ", cue)));
    auto r = read_path(dir.file("h.wav"));
    ASSERT_TRUE(r.opened);
    EXPECT_TRUE(msgs.saw("Possible buffer overflow hack attack (ICRD)!"));
    EXPECT_EQ(r.loops[0].start, ~(uint64_t)1);
    // Giving up on the chunks after the data must not disturb the audio: the ramp 0, 7, 14, 21
    // arrives in the upper 16 bits.
    EXPECT_EQ(r.samples, (std::vector<nyk_sample_t>{0, 7 << 16, 14 << 16, 21 << 16}));
}

TEST(WavSeek, PcmSeeksLandOnTheSampleEvenTwice)
{
    TempDir dir;
    auto in = nyk_test::gen_samples_bits(500, 2, 16);
    ASSERT_EQ(write_samples(dir.file("s.wav"), nyk_test::signal_of(8000, 2, 16, in.size()),
                            encoding_of(NYK_ENCODING_SIGN2, 16), "wav", in),
              NYK_SUCCESS);
    nyk_format_t* ft = nyk_open_read(dir.file("s.wav").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    nyk_sample_t buf[1000];
    // Offsets count samples over all channels, so 200 is the start of frame 100.
    ASSERT_EQ(nyk_seek(ft, 200, NYK_SEEK_SET), NYK_SUCCESS);
    ASSERT_EQ(nyk_read(ft, buf, 4), 4u);
    EXPECT_EQ(buf[0], in[200]);
    EXPECT_EQ(buf[3], in[203]);
    ASSERT_EQ(nyk_seek(ft, 101, NYK_SEEK_SET), NYK_SUCCESS); /* odd: back to the frame start */
    size_t n = 0, got;
    while ((got = nyk_read(ft, buf + n, 64)) > 0 && n < 1000 - 64)
        n += got;
    // The count confirms the rounding: 900 samples remain from 100, where a start at 101 would
    // leave 899. Reading to the end also shows that the second seek reset the count of samples
    // left.
    EXPECT_EQ(n, in.size() - 100);
    EXPECT_EQ(buf[0], in[100]);
    nyk_close(ft);
}

TEST(WavSeek, AdpcmRefusesAndGsmLandsOnTheSample)
{
    TempDir dir;
    auto in = tone(2000, 1, 0.3);
    ASSERT_EQ(write_samples(dir.file("i.wav"), nyk_test::signal_of(8000, 1, 16, in.size()),
                            encoding_of(NYK_ENCODING_IMA_ADPCM, 4), "wav", in),
              NYK_SUCCESS);
    nyk_format_t* ft = nyk_open_read(dir.file("i.wav").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // 1010 is the start of the third block, 2 * 505, so even an offset on a block boundary is
    // refused.
    EXPECT_NE(nyk_seek(ft, 1010, NYK_SEEK_SET), NYK_SUCCESS);
    EXPECT_STREQ(ft->nyk_errstr, "seeking not supported with this encoding");
    nyk_close(ft);

    ASSERT_EQ(write_samples(dir.file("g.wav"), nyk_test::signal_of(8000, 1, 16, in.size()),
                            encoding_of(NYK_ENCODING_GSM, 0), "wav", in),
              NYK_SUCCESS);
    auto whole = read_path(dir.file("g.wav"));
    // 2000 samples need 7 blocks of 320, which decode to 2240.
    ASSERT_EQ(whole.samples.size(), 2240u);
    ft = nyk_open_read(dir.file("g.wav").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // 1000 lies 40 samples into the block that starts at 960, so the decoder must begin at the
    // block and drop those 40.
    ASSERT_EQ(nyk_seek(ft, 1000, NYK_SEEK_SET), NYK_SUCCESS);
    std::vector<nyk_sample_t> rest(4000);
    size_t n = 0, got;
    while ((got = nyk_read(ft, rest.data() + n, 333)) > 0)
        n += got;
    nyk_close(ft);
    EXPECT_EQ(n, 2240u - 1000);
    /* Decoding restarts at the block without the codec's memory of the
     * earlier ones; once that has faded the output is the continuous one
     * for the same positions, which a misplaced start would not be. */
    rest.resize(n);
    std::vector<nyk_sample_t> tail(whole.samples.begin() + 1000 + 600, whole.samples.end());
    // Both sides lose the 600 samples after the seek, in which the decoder has not settled yet;
    // rest[0] and tail[0] are then both position 1600.
    rest.erase(rest.begin(), rest.begin() + 600);
    std::vector<nyk_sample_t> shifted(whole.samples.begin() + 1000 + 601, whole.samples.end());
    double aligned = snr_db(tail, rest); /* about 30 dB; one sample off, 13 dB */
    EXPECT_GT(aligned, 24);
    // Comparing against a copy shifted by one sample makes the check independent of the exact
    // quality: a seek that landed one sample late would match shifted better than tail.
    EXPECT_GT(aligned - snr_db(shifted, rest), 10);
}

/* ---- damaged files ---------------------------------------------------- */

struct bad_case {
    const char* what;
    std::string file;
    // An empty text means that no particular message is required, not that there must be none.
    const char* message; /* expected text (failure or warning) */
    bool opens;
    size_t samples; /* samples read when it opens */
};

std::ostream& operator<<(std::ostream& os, const bad_case& c) { return os << c.what; }

std::vector<bad_case> bad_cases()
{
    std::string big_fmt = riff_chunk_len("fmt ", 0xFFFFFFF0u, wav_fmt_body(1, 1, 8000, 2, 16));
    std::string ms_bad_ncoefs = ms_fmt(1, 256, 500, 7);
    // Offset 20 follows 16 plain bytes, the extension size and the frames per block. Only the
    // count is changed, so the coefficients behind it remain those for 7 pairs.
    ms_bad_ncoefs[20] = '\xFF'; /* nCoefs */
    ms_bad_ncoefs[21] = '\xFF';
    std::string rf64 = "RF64";
    put_le32(rf64, 0xFFFFFFFF);
    rf64 += "WAVE";
    std::string ds64;
    // Three 64-bit sizes, low half first, and a table count: RIFF 100, data 6, samples 3, table 0.
    // That makes 28 bytes. The 6 data bytes are the three samples the cases expect.
    put_le32(ds64, 100);
    put_le32(ds64, 0);
    put_le32(ds64, 6);
    put_le32(ds64, 0);
    put_le32(ds64, 3);
    put_le32(ds64, 0);
    put_le32(ds64, 0);
    rf64 += riff_chunk("ds64", ds64) + fmt16 + riff_chunk_len("data", 0xFFFFFFFF, pcm16(3));
    std::string rf64_bad = "RF64";
    put_le32(rf64_bad, 0xFFFFFFFF);
    // ds64 gives the size of the data chunk, but not of a fmt chunk that states 0xFFFFFFFF, so
    // this file has to be refused.
    rf64_bad += "WAVE" + riff_chunk("ds64", ds64) + riff_chunk_len("fmt ", 0xFFFFFFFF, "");
    /* Some writers state 32 for a ds64 chunk of 28 bytes. */
    std::string rf64_short = "RF64";
    put_le32(rf64_short, 0xFFFFFFFF);
    rf64_short += "WAVE" + riff_chunk_len("ds64", 32, ds64) + fmt16 +
                  riff_chunk_len("data", 0xFFFFFFFF, pcm16(3));
    std::string streamed = "RIFF";
    put_le32(streamed, 0);
    streamed += "WAVE" + fmt16 + riff_chunk_len("data", 0, pcm16(6));
    std::string gsm_bad = wav_fmt_body(0x31, 1, 8000, 64, 0);
    put_le16(gsm_bad, 2);
    put_le16(gsm_bad, 320);

    // The counts follow from the blocks. A 12-byte IMA tail gives 1 + 8 * 2 = 17 samples beyond
    // the first 505. A tail of 1000 bytes has room for 1993 but stops at the 505 of a block. The 3
    // bytes after the first MS ADPCM block are less than its 7-byte header, so only 500 come out.
    return {
        {"truncated before WAVE", std::string("RIFF\x10\0\0\0WA", 10), "WAVE header not found",
         false, 0},
        {"not a RIFF file", "FORM\0\0\0\0AIFF", "RIFF header not found", false, 0},
        {"no fmt chunk", riff_file(riff_chunk("data", pcm16(2))), "WAVE chunk fmt not found", false,
         0},
        {"fmt chunk too short",
         riff_file(riff_chunk("fmt ", std::string(8, '\1')) + riff_chunk("data", "")),
         "fmt chunk is too short", false, 0},
        {"fmt cut off by the end of the file", riff_file(riff_chunk_len("fmt ", 16, "\1\0\1\0")),
         "fmt chunk is too short", false, 0},
        {"zero channels",
         riff_file(riff_chunk("fmt ", wav_fmt_body(1, 0, 8000, 2, 16)) +
                   riff_chunk("data", pcm16(2))),
         "0 channels", false, 0},
        {"zero sample size",
         riff_file(riff_chunk("fmt ", wav_fmt_body(1, 1, 8000, 2, 0)) + riff_chunk("data", "ab")),
         "don't understand .wav size", false, 0},
        {"unknown tag",
         riff_file(riff_chunk("fmt ", wav_fmt_body(0x1234, 1, 8000, 2, 16)) +
                   riff_chunk("data", "")),
         "Unknown WAV file encoding (type 1234)", false, 0},
        {"MP3 in WAV",
         riff_file(riff_chunk("fmt ", wav_fmt_body(0x55, 1, 8000, 2, 16)) + riff_chunk("data", "")),
         "WAV file encoding `MP3' is not supported", false, 0},
        {"padded extensible",
         riff_file(riff_chunk("fmt ", extensible(2, 32, 24, 1, 8)) +
                   riff_chunk("data", std::string(8, '\0'))),
         "WAVE file fmt with padded samples is not supported yet", false, 0},
        {"extensible cut short",
         riff_file(riff_chunk("fmt ", extensible(2, 16, 16, 1, 4).substr(0, 30)) +
                   riff_chunk("data", "")),
         "fmt chunk is too short", false, 0},
        {"IMA block align 0",
         riff_file(riff_chunk("fmt ", ima_fmt(1, 0, 505)) + riff_chunk("data", "")),
         "incompatible with blockAlign(0)", false, 0},
        {"IMA block too small for its frames",
         riff_file(riff_chunk("fmt ", ima_fmt(2, 256, 505)) + riff_chunk("data", "")),
         "samplesPerBlock(505) incompatible with blockAlign(256)", false, 0},
        {"MS ADPCM one frame per block",
         riff_file(riff_chunk("fmt ", ms_fmt(1, 256, 1, 7)) + riff_chunk("data", "")),
         "incompatible", false, 0},
        {"MS ADPCM nCoefs beyond the table",
         riff_file(riff_chunk("fmt ", ms_bad_ncoefs) + riff_chunk("data", "")),
         "nCoefs (ffff) makes no sense", false, 0},
        {"MS ADPCM extension too small for nCoefs",
         riff_file(riff_chunk("fmt ", ms_fmt(1, 256, 500, 7, 8)) + riff_chunk("data", "")),
         "wExtSize(8) too small for nCoefs(7)", false, 0},
        {"extension larger than the fmt chunk",
         riff_file(riff_chunk("fmt ", wav_fmt_body(3, 1, 8000, 4, 32) + "\xFF\xFF") +
                   riff_chunk("data", "")),
         "wExtSize inconsistent with wFmtLen", false, 0},
        {"GSM with a wrong block size",
         riff_file(riff_chunk("fmt ", gsm_bad) + riff_chunk("data", "")),
         "expects blockAlign(64) = 65", false, 0},
        {"no data chunk", riff_file(fmt16), "Could not find data chunk.", false, 0},
        {"huge fmt length", riff_file(big_fmt), "", false, 0},
        {"data longer than the file", riff_file(fmt16 + riff_chunk_len("data", 1000, pcm16(3))),
         "Premature EOF on .wav input file", true, 3},
        {"odd data length drops the half sample",
         riff_file(fmt16 + riff_chunk("data", pcm16(3) + "x")), "", true, 3},
        {"odd-sized chunk before fmt",
         riff_file(riff_chunk("junk", "abc") + fmt16 + riff_chunk("data", pcm16(3))), "", true, 3},
        {"empty chunk before fmt",
         riff_file(riff_chunk("junk", "") + fmt16 + riff_chunk("data", pcm16(3))), "", true, 3},
        {"zero block align in PCM",
         riff_file(riff_chunk("fmt ", wav_fmt_body(1, 1, 8000, 0, 16)) +
                   riff_chunk("data", pcm16(3))),
         "block align 0", true, 3},
        {"streamed: RIFF and data sizes 0", streamed, "reading to the end", true, 6},
        {"RF64 with the data size in ds64", rf64, "", true, 3},
        {"RF64 ds64 stating 32 bytes for 28", rf64_short, "", true, 3},
        {"RF64 other chunk without a 32-bit size", rf64_bad,
         "Cannot yet read block sizes of arbitary RF64 chunks", false, 0},
        {"IMA last block shorter than the block",
         riff_file(riff_chunk("fmt ", ima_fmt(1, 256, 505)) +
                   riff_chunk("data", std::string(256 + 12, '\0'))),
         "", true, 505 + 17},
        {"IMA block larger than its frames, short tail",
         riff_file(riff_chunk("fmt ", ima_fmt(1, 1024, 505)) +
                   riff_chunk("data", std::string(1024 + 1000, '\0'))),
         "", true, 505 + 505},
        {"MS ADPCM truncated block",
         riff_file(riff_chunk("fmt ", ms_fmt(1, 256, 500, 7)) +
                   riff_chunk_len("data", 512, std::string(256 + 3, '\0'))),
         "Premature EOF on .wav input file", true, 500},
    };
}

class DamagedWav : public testing::TestWithParam<bad_case>
{
};

TEST_P(DamagedWav, IsReadAsFarAsSoundOrRefusedWithAMessage)
{
    const bad_case& c = GetParam();
    TempDir dir;
    write_file(dir.file("bad.wav"), c.file);
    /* From a file (seekable, with the cue scan) and from memory. */
    for (int from_file = 1; from_file >= 0; --from_file) {
        // A new collector for each pass, so the message must appear both from the file and from
        // memory; one from the first pass cannot satisfy the second.
        Messages msgs(2);
        auto r = from_file ? read_path(dir.file("bad.wav"), "wav") : read_mem(c.file);
        EXPECT_EQ(r.opened, c.opens) << msgs.all();
        // The sample count is checked only for files that should open; for the others it means
        // nothing.
        if (c.opens) {
            EXPECT_EQ(r.samples.size(), c.samples);
        }
        if (*c.message) {
            EXPECT_TRUE(msgs.saw(c.message)) << "messages:\n" << msgs.all();
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Wav, DamagedWav, testing::ValuesIn(bad_cases()));

/* Inputs the fuzzer found, kept as files; the sanitizer build runs them
 * too. */
struct fixture_case {
    const char* name;
    bool opens;
    const char* message;
};

TEST(WavFixtures, FuzzFindingsStayFixed)
{
    const fixture_case cases[] = {
        /* MS ADPCM with rate 0: refused by the reader itself, so that no
         * codec state is left behind when the stream is discarded. */
        {"fuzz-rate0-ms-adpcm.wav", false, "sampling rate was not specified"},
    };
    const std::string dir = std::string(NYK_SOURCE_DIR) + "/tests/fixtures/wav/";
    for (const fixture_case& c : cases) {
        // A missing fixture would also fail to open and could pass for the expected refusal, so
        // its presence is checked first.
        ASSERT_TRUE(nyk_test::file_exists(dir + c.name)) << c.name;
        Messages msgs(1);
        auto from_file = read_path(dir + c.name, "wav");
        EXPECT_EQ(from_file.opened, c.opens) << c.name;
        EXPECT_TRUE(msgs.saw(c.message)) << c.name << ": " << msgs.all();
        // The same bytes from memory must be treated alike, since this path has no file behind it.
        EXPECT_EQ(read_mem(read_file(dir + c.name)).opened, c.opens) << c.name;
    }
}

} // namespace
