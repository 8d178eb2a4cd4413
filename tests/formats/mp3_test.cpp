/* MP3 and MP2: decoding judged by an independent decoder, output judged by
 * the codec tools, the compression number, durations, seeking, tags and
 * damaged input. */
#include "formats/id3.h"
#include "nyk_messages.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nyk_test::read_file;
using nyk_test::TempDir;
using nyk_test::write_file;

/* Runs a tool found on PATH. */
nyk_test::RunResult run(std::vector<std::string> argv)
{
    // A name with a slash is run as given. A bare name is replaced by its full path when found,
    // and otherwise goes on unchanged.
    if (argv[0].find('/') == std::string::npos) {
        const char* path = getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        // The bound includes dirs.size() and a missing colon counts as the end of the string, so
        // the last directory is tried as well; b then becomes size + 1 and the loop ends.
        for (size_t b = 0; b <= dirs.size();) {
            size_t e = dirs.find(':', b);
            if (e == std::string::npos)
                e = dirs.size();
            std::string full = dirs.substr(b, e - b) + "/" + argv[0];
            // The first executable match wins, as in a shell's search.
            if (access(full.c_str(), X_OK) == 0) {
                argv[0] = full;
                break;
            }
            b = e + 1;
        }
    }
    return nyk_test::run(argv);
}

/* lame makes the fixtures and mpg123 judges the decoding. */
#define NEED_TOOLS()                                                                               \
    do {                                                                                           \
        NYK_NEED_PROGRAM("lame");                                                                  \
        NYK_NEED_PROGRAM("mpg123");                                                                \
    } while (0)

/* A quarter-scale test signal as a 16-bit WAV file. */
void make_wav(const std::string& path, unsigned rate, unsigned channels, size_t frames)
{
    std::vector<int32_t> s = nyk_test::gen_samples_bits(frames, channels, 16);
    for (int32_t& v : s)
        v /= 4;
    // s.size() already counts the samples of both channels, so two bytes a sample gives the whole
    // data size for the header.
    write_file(path, nyk_test::wav16_header(rate, channels, (uint32_t)(s.size() * 2)) +
                         nyk_test::pack_s16le(s));
}

// What read_all() brings back from one file. The defaults describe a failed open, so a caller must
// check ok before trusting the rest.
struct decoded {
    bool ok = false;
    double rate = 0;
    unsigned channels = 0;
    uint64_t length = 0; /* what the stream announced */
    std::vector<nyk_sample_t> samples;
    uint64_t clips = 0;
};

decoded read_all(const std::string& path, const char* type = nullptr)
{
    decoded d;
    // With a null type the library has to find the format itself; a test passes a name where the
    // path alone should not decide.
    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, type);
    if (!ft)
        return d;
    d.ok = true;
    d.rate = ft->signal.rate;
    d.channels = ft->signal.channels;
    // Copied before the first read, so this is the length announced at open. Tests compare it with
    // samples.size() to judge the duration logic.
    d.length = ft->signal.length;
    std::vector<nyk_sample_t> buf(10000);
    size_t n;
    // Short reads are normal, so the loop goes on until a read returns 0 and adds just the n
    // samples delivered.
    while ((n = nyk_read(ft, buf.data(), buf.size())) > 0)
        d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + (long)n);
    // The count is complete after the last read and has to be taken before nyk_close() gives up
    // ft.
    d.clips = ft->clips;
    nyk_close(ft);
    return d;
}

std::vector<int16_t> to_s16(const std::vector<nyk_sample_t>& s)
{
    std::vector<int16_t> out(s.size());
    // The conversion needs a counter for clipped samples, but the count is dropped here; clips
    // seen while decoding are in decoded::clips.
    uint64_t clips = 0;
    for (size_t i = 0; i < s.size(); ++i)
        out[i] = nyk_sample_to_s16(s[i], clips);
    return out;
}

/* mpg123's decode, gapless where the encoder's tag allows, as ours. */
std::vector<int16_t> mpg123_decode(const std::string& path)
{
    // -s sends raw 16-bit samples to standard output, channels interleaved, and -q keeps messages
    // down.
    nyk_test::RunResult r = run({"mpg123", "-q", "-s", path});
    // Integer division leaves out an odd last byte, and the copy below uses the vector's size, so
    // it stays inside both buffers.
    std::vector<int16_t> out(r.out.size() / 2);
    std::memcpy(out.data(), r.out.data(), out.size() * 2);
    return out;
}

// Zeros mean that the chunk was not found, which the comparisons with the expected rate and frame
// count then report.
struct wav_info {
    unsigned rate = 0, channels = 0;
    uint64_t frames = 0;
};

/* The format and data chunks of a WAV file a tool wrote. */
wav_info parse_wav(const std::string& bytes)
{
    wav_info w;
    auto le32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + at, 4);
        return v;
    };
    // Chunks start after the 12 bytes of RIFF, size and WAVE. The condition makes sure that a
    // whole 8-byte chunk header can be read.
    for (size_t at = 12; at + 8 <= bytes.size();) {
        uint32_t size = le32(at + 4);
        // 24 bytes are the chunk header and the 16 basic format bytes. Channels are at 8 + 2 and
        // the rate at 8 + 4. One byte of the channel count is read, which is enough below 256.
        if (bytes.compare(at, 4, "fmt ") == 0 && at + 24 <= bytes.size()) {
            w.channels = (unsigned char)bytes[at + 10];
            w.rate = le32(at + 12);
        } else if (bytes.compare(at, 4, "data") == 0 && w.channels) {
            uint64_t avail = bytes.size() - at - 8;
            // A tool may state a data size larger than what it wrote, so the bytes really present
            // set the limit. The samples are taken as 16-bit. The data chunk counts only after a
            // format chunk gave a channel count, which also keeps this division from dividing by
            // zero.
            w.frames = std::min<uint64_t>(size, avail) / 2 / w.channels;
            break;
        }
        // RIFF chunks are padded to an even length: a chunk of 5 bytes is followed by one pad
        // byte, so the next one starts 14 bytes on.
        at += 8 + size + (size & 1);
    }
    return w;
}

class Mp3 : public testing::Test
{
  protected:
    void SetUp() override { nyk_init(); }
    // googletest builds a new fixture object for each test, so tests that use the same file names
    // do not see one another's files.
    TempDir dir;
};

/* ------------------------------------------------------------------------
 * Decoding against an independent decoder
 * ---------------------------------------------------------------------- */

struct decode_case {
    // Becomes the end of the test's name, so it must be unique in the table and made of letters,
    // digits and underscores.
    const char* name;
    std::vector<std::string> lame_args;
    // The rate of both the WAV input and the MP3, since the test passes it to lame's --resample
    // too.
    unsigned rate;
    unsigned channels;
};

std::string PrintToString(const decode_case& c) { return c.name; }

class Mp3Decode : public Mp3, public testing::WithParamInterface<decode_case>
{
};

TEST_P(Mp3Decode, MatchesMpg123WithinOneLsbAndOneFrame)
{
    NEED_TOOLS();
    const decode_case& c = GetParam();
    const std::string wav = dir.file("in.wav"), mp3 = dir.file("in.mp3");
    // 3 / 2 of the rate is a second and a half of sound, 66150 frames at 44100 Hz.
    make_wav(wav, c.rate, c.channels, c.rate * 3 / 2);
    char resample[32];
    // lame takes the rate in kHz, so 44100 becomes "44.1" and 11025 becomes "11.025". Stating it
    // stops lame from choosing a lower rate itself at low bit rates, which would fail the rate
    // check.
    snprintf(resample, sizeof resample, "%g", c.rate / 1000.0);
    std::vector<std::string> argv = {"lame", "--quiet", "--resample", resample};
    argv.insert(argv.end(), c.lame_args.begin(), c.lame_args.end());
    argv.insert(argv.end(), {wav, mp3});
    ASSERT_EQ(run(argv).status, 0);

    decoded d = read_all(mp3);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rate, c.rate);
    ASSERT_EQ(d.channels, c.channels);
    std::vector<int16_t> ours = to_s16(d.samples);
    std::vector<int16_t> theirs = mpg123_decode(mp3);
    ASSERT_FALSE(theirs.empty());

    // A layer III frame holds 1152 samples a channel from 32000 Hz up and 576 below. The sizes
    // compared count interleaved samples, hence the factor: 2304 for 44100 Hz stereo, 576 for 8000
    // Hz mono.
    const size_t frame = (c.rate < 32000 ? 576 : 1152) * c.channels;
    EXPECT_LE((size_t)std::llabs((long long)ours.size() - (long long)theirs.size()), frame);
    /* Exact from a frame count; extrapolated (files without one) within a
     * frame. */
    EXPECT_NEAR((double)d.length, (double)d.samples.size(), (double)frame) << "announced length";
    // The two lengths may differ by up to a frame, so the samples are compared over the part that
    // both decoders gave.
    size_t n = std::min(ours.size(), theirs.size());
    int worst = 0;
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        int e = std::abs(ours[i] - theirs[i]);
        worst = std::max(worst, e);
        sum += (double)e * e;
    }
    // One step of difference is left for rounding. With no error above 1, an RMS below 0.5 also
    // means that fewer than a quarter of the samples may differ at all.
    EXPECT_LE(worst, 1);
    EXPECT_LT(std::sqrt(sum / (double)n), 0.5);
}

// lame's options: -b is a bit rate in kbit/s, -V a VBR quality where 0 is the best, -m the channel
// mode, and -p adds a CRC to the frames. The rates cover MPEG-1 and the lower-rate extensions,
// whose frames are half as long. A new row becomes a new test by itself.
const decode_case decode_cases[] = {
    {"Cbr32", {"-b", "32"}, 44100, 2},
    {"Cbr64", {"-b", "64"}, 44100, 2},
    {"Cbr128", {"-b", "128"}, 44100, 2},
    {"Cbr192", {"-b", "192"}, 44100, 2},
    {"Cbr320", {"-b", "320"}, 44100, 2},
    {"V0", {"-V", "0"}, 44100, 2},
    {"V2", {"-V", "2"}, 44100, 2},
    {"V4", {"-V", "4"}, 44100, 2},
    {"V6", {"-V", "6"}, 44100, 2},
    {"V9", {"-V", "9"}, 44100, 2},
    {"Mono", {"-m", "m", "-b", "96"}, 44100, 1},
    {"JointStereo", {"-m", "j", "-b", "128"}, 44100, 2},
    {"DualChannel", {"-m", "d", "-b", "192"}, 44100, 2},
    {"Crc", {"-p", "-b", "128"}, 44100, 2},
    {"CrcLsf", {"-p", "-b", "32"}, 22050, 1},
    {"Rate8k", {"-b", "16"}, 8000, 1},
    {"Rate11k", {"-b", "32"}, 11025, 2},
    {"Rate12k", {"-V", "5"}, 12000, 2},
    {"Rate16k", {"-b", "48"}, 16000, 1},
    {"Rate22k", {"-V", "3"}, 22050, 2},
    {"Rate24k", {"-b", "64"}, 24000, 2},
    {"Rate32k", {"-b", "96"}, 32000, 2},
    {"Rate48k", {"-V", "1"}, 48000, 2},
};

INSTANTIATE_TEST_SUITE_P(Lame, Mp3Decode, testing::ValuesIn(decode_cases),
                         [](const auto& p) { return std::string(p.param.name); });

/* Every MPEG-1 layer III audio frame of `mp3` from frame `first` on (the
 * Info frame being frame 0) with each granule's global gain raised by
 * `steps` (2^(1/4) each): the decoded sound grows with it, up to values no
 * encoder would make. */
std::string louder_frames(std::string mp3, unsigned first, unsigned steps)
{
    // Indexed by the header's four-bit bit rate field. Index 0 and the invalid index 15 are
    // rejected before the lookup, so the 15 entries are enough.
    static const unsigned kbps[] = {0,   32,  40,  48,  56,  64,  80, 96,
                                    112, 128, 160, 192, 224, 256, 320};
    static const unsigned rates[] = {44100, 48000, 32000};
    auto* b = reinterpret_cast<unsigned char*>(mp3.data());
    unsigned index = 0;
    // The highest bit changed lies within the first 33 bytes of a frame, so 40 bytes ahead keep
    // the accesses inside the buffer.
    for (size_t at = 0; at + 40 < mp3.size();) {
        const unsigned br = b[at + 2] >> 4, sr = (b[at + 2] >> 2) & 3;
        // The mask ignores the lowest bit, which says whether a CRC follows, so FF FB and FF FA
        // both match as MPEG-1 layer III. On a mismatch the search moves on one byte, which also
        // passes over a tag in front.
        if (b[at] != 0xff || (b[at + 1] & 0xfe) != 0xfa || !br || br == 15 || sr == 3) {
            ++at;
            continue;
        }
        // The frame length in bytes is 144 times the bit rate over the sample rate, rounded down,
        // plus the padding bit: 144 * 128000 / 44100 gives 417.
        const size_t size = 144 * kbps[br] * 1000 / rates[sr] + ((b[at + 2] >> 1) & 1);
        const unsigned nch = (b[at + 3] >> 6) == 3 ? 1 : 2;
        // Positions are in bits. The side information is taken to follow the 4-byte header
        // directly, so the input must have no CRC. Before the first granule come 9 bits, then 5
        // private bits in mono or 3 in stereo, then 4 bits a channel: 18 or 20 in all.
        const size_t side = (at + 4) * 8, head = 9 + (nch == 1 ? 5 : 3) + 4 * nch;
        // A frame has two granules for each channel, each described by 59 bits. Frames before
        // first are stepped over and counted but left unchanged.
        for (unsigned g = 0; index >= first && g < 2 * nch; ++g) {
            // The global gain comes after a 12-bit length and a 9-bit count, hence 21. In mono the
            // first one starts at bit 18 + 21 = 39, so the field crosses byte borders and is read
            // and written bit by bit, highest bit first.
            const size_t bit = side + head + g * 59 + 21;
            unsigned gain = 0;
            for (unsigned i = 0; i < 8; ++i)
                gain = gain << 1 | ((b[(bit + i) / 8] >> (7 - (bit + i) % 8)) & 1);
            // The field has 8 bits. Holding the sum at 255 keeps a loud granule from wrapping
            // round to a quiet one.
            gain = std::min(255u, gain + steps);
            for (unsigned i = 0; i < 8; ++i) {
                unsigned char& byte = b[(bit + i) / 8];
                const unsigned shift = 7 - (bit + i) % 8;
                byte =
                    (unsigned char)((byte & ~(1u << shift)) | (((gain >> (7 - i)) & 1) << shift));
            }
        }
        ++index;
        // Moving by the whole frame keeps sound data that happens to look like a header from being
        // taken for a frame.
        at += size;
    }
    return mp3;
}

/* Frames that decode far beyond full scale (8 to 32 times the tone's
 * level, so that their frequency lines reach values above 8) are clipped
 * as the independent decoder clips them, not turned into noise. */
TEST_F(Mp3, FramesBeyondFullScaleClipLikeMpg123)
{
    NEED_TOOLS();
    const std::string wav = dir.file("in.wav"), mp3 = dir.file("in.mp3");
    std::vector<int32_t> s;
    // One second of a 1000 Hz tone at a tenth of full scale, which by itself is far from clipping.
    for (size_t i = 0; i < 44100; ++i)
        s.push_back((int32_t)std::lround(0.1 * 2147483647.0 *
                                         std::sin(2 * M_PI * 1000 * (double)i / 44100)));
    write_file(wav, nyk_test::wav16_header(44100, 1, (uint32_t)(s.size() * 2)) +
                        nyk_test::pack_s16le(s));
    ASSERT_EQ(run({"lame", "--quiet", "-m", "m", "-b", "320", wav, mp3}).status, 0);
    // Four gain steps double the level, so 20 steps multiply it by 2^5 = 32 and the tone would
    // peak at about 3.2 times full scale.
    for (unsigned steps : {20u, 28u, 32u}) {
        SCOPED_TRACE(steps);
        const std::string loud = dir.file("loud.mp3");
        // Starting at frame 5 leaves the Info frame and the first frames of sound as lame wrote
        // them. Each pass starts again from the original file, so the gains do not add up.
        write_file(loud, louder_frames(read_file(mp3), 5, steps));
        decoded d = read_all(loud);
        ASSERT_TRUE(d.ok);
        std::vector<int16_t> ours = to_s16(d.samples), theirs = mpg123_decode(loud);
        // The untouched Info frame still gives delay and padding, so both decoders trim alike and
        // the lengths must be equal, not just close.
        ASSERT_EQ(ours.size(), theirs.size());
        size_t clipped = 0, wrong = 0;
        for (size_t i = 0; i < ours.size(); ++i) {
            // Testing the magnitude against 32767 catches both ends of the range, 32767 and
            // -32768.
            clipped += std::abs(theirs[i]) >= 32767;
            wrong += std::abs(ours[i] - theirs[i]) > 1;
        }
        EXPECT_GT(clipped, 1000u) << "the fixture is not loud enough to show anything";
        EXPECT_EQ(wrong, 0u);
        // Clipping must also be reported to the caller through ft->clips, besides giving the right
        // samples.
        EXPECT_GT(d.clips, 1000u);
    }
}

/* ------------------------------------------------------------------------
 * Writing, judged by the tools
 * ---------------------------------------------------------------------- */

struct write_case {
    const char* name;
    // The open call gets no type, so the extension is what decides between MP3 and MP2 output.
    const char* ext;
    unsigned rate;
    unsigned channels;
    // HUGE_VAL asks for the encoder's defaults, a positive number is a bit rate in kbit/s and a
    // negative one a VBR quality.
    double compression;
};

class Mp3Write : public Mp3, public testing::WithParamInterface<write_case>
{
};

TEST_P(Mp3Write, ToolsDecodeItWithTheRateChannelsAndDuration)
{
    NEED_TOOLS();
    const write_case& c = GetParam();
    const size_t frames = c.rate; /* one second */
    const std::string out = dir.file(std::string("out.") + c.ext);
    // The signal length counts the samples of both channels together, hence frames times channels.
    nyk_signalinfo_t sig = nyk_test::signal_of(c.rate, c.channels, 16, frames * c.channels);
    nyk_encodinginfo_t enc = nyk_test::encoding_of(NYK_ENCODING_MP3, 0);
    enc.compression = c.compression;
    nyk_format_t* ft = nyk_open_write(out.c_str(), &sig, &enc, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<int32_t> s = nyk_test::gen_samples(frames, c.channels);
    for (int32_t& v : s)
        v /= 4;
    ASSERT_EQ(nyk_write(ft, s.data(), s.size()), s.size());
    // The result of the close is checked because the encoder still has samples to flush and the
    // file to finish at that point.
    ASSERT_EQ(nyk_close(ft), NYK_SUCCESS);

    /* Decoder delay and encoder padding are within two frames. */
    const uint64_t slack = 2 * 1152;
    // Two decoders that share nothing with nyk judge the file, so an error made alike by nyk's
    // writer and reader cannot hide.
    nyk_test::RunResult m = run({"mpg123", "-q", "-w", dir.file("m.wav"), out});
    ASSERT_EQ(m.status, 0) << m.err;
    wav_info w = parse_wav(read_file(dir.file("m.wav")));
    EXPECT_EQ(w.rate, c.rate);
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_NEAR((double)w.frames, (double)frames, (double)slack);

    nyk_test::RunResult l = run({"lame", "--quiet", "--decode", out, dir.file("l.wav")});
    ASSERT_EQ(l.status, 0) << l.err;
    w = parse_wav(read_file(dir.file("l.wav")));
    EXPECT_EQ(w.rate, c.rate);
    EXPECT_EQ(w.channels, c.channels);
    EXPECT_NEAR((double)w.frames, (double)frames, (double)slack);

    /* And nyk reads its own output back with the same signal. */
    decoded d = read_all(out, "mp3");
    // The type given is "mp3" even for the .mp2 cases: one reader must handle both layers.
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.rate, c.rate);
    EXPECT_EQ(d.channels, c.channels);
    EXPECT_NEAR((double)d.samples.size() / c.channels, (double)frames, (double)slack);
}

// The rows mix defaults, fixed rates and VBR with mono, stereo and low sample rates. VBR appears
// for MP3 alone, since the writer refuses it for MP2.
const write_case write_cases[] = {
    {"Mp3Default", "mp3", 44100, 2, HUGE_VAL}, {"Mp3Cbr320", "mp3", 48000, 2, 320},
    {"Mp3Vbr", "mp3", 44100, 2, -4.2},         {"Mp3Mono8k", "mp3", 8000, 1, 16},
    {"Mp3Vbr22k", "mp3", 22050, 1, -7},        {"Mp2Default", "mp2", 44100, 2, HUGE_VAL},
    {"Mp2Mono32k", "mp2", 32000, 1, 96},       {"Mp2Lsf24k", "mp2", 24000, 2, 64},
};

INSTANTIATE_TEST_SUITE_P(Nyk, Mp3Write, testing::ValuesIn(write_cases),
                         [](const auto& p) { return std::string(p.param.name); });

/* ------------------------------------------------------------------------
 * The compression number
 * ---------------------------------------------------------------------- */

struct compression_case {
    double compression;
    const char* ext;
    std::vector<std::string> reports; /* every one must appear */
    const char* failure;              /* null: the open succeeds */
};

TEST_F(Mp3, CompressionNumberChoosesRateVbrAndQuality)
{
    // The whole part chooses the bit rate or, when negative or zero, the VBR quality; the first
    // decimal is the encoder's quality. So 128.2 is 128 kbit/s at quality 2, -4.2 is VBR 4 at
    // quality 2, and 0.2 is VBR 0 at quality 2. MP2 ignores the decimal. The last two rows ask for
    // what the encoders cannot do.
    const compression_case cases[] = {
        {128, "mp3", {"lame_set_brate(128)", "using MP3 default quality"}, nullptr},
        {128.2, "mp3", {"lame_set_brate(128)", "lame_set_quality(2)"}, nullptr},
        {-4, "mp3", {"lame_set_VBR_q(4)", "using MP3 default quality"}, nullptr},
        {-4.2, "mp3", {"lame_set_VBR_q(4)", "lame_set_quality(2)"}, nullptr},
        {0.2, "mp3", {"lame_set_VBR_q(0)", "lame_set_quality(2)"}, nullptr},
        {HUGE_VAL, "mp3", {"using MP3 encoding defaults"}, nullptr},
        {192, "mp2", {"twolame_set_brate(192)", "using MP2 default quality"}, nullptr},
        {192.3, "mp2", {"twolame_set_brate(192)", "using MP2 default quality"}, nullptr},
        {-2, "mp2", {}, "Variable bitrate encoding not supported for MP2 audio"},
        {-12, "mp3", {}, "lame_set_VBR_q(12) failed (should be between 0 and 9)"},
    };
    nyk_test::SavedGlobals saved;
    // Raised before the files are opened, because the reports checked below are made while
    // opening.
    nyk_get_globals()->verbosity = 4;
    for (const compression_case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.compression << " " << c.ext);
        // A new log for each case, so a report left by an earlier case cannot satisfy this one.
        nyk_test::MessageLog log;
        const std::string out = dir.file(std::string("c.") + c.ext);
        nyk_signalinfo_t sig = nyk_test::signal_of(44100, 2, 16, 0);
        nyk_encodinginfo_t enc = nyk_test::encoding_of(NYK_ENCODING_MP3, 0);
        enc.compression = c.compression;
        nyk_format_t* ft = nyk_open_write(out.c_str(), &sig, &enc, nullptr, nullptr, nullptr);
        // A refused setting must stop the open itself, with the reason logged as an error at level
        // 1, before any sample is taken.
        if (c.failure) {
            EXPECT_EQ(ft, nullptr);
            EXPECT_TRUE(log.has_part(1, c.failure)) << log.dump();
        } else {
            ASSERT_NE(ft, nullptr) << log.dump();
            for (const std::string& r : c.reports)
                EXPECT_TRUE(log.has(3, r)) << r << "\n" << log.dump();
            // A quarter of a second is encoded so that the chosen settings are shown to work and
            // not merely to be reported.
            std::vector<int32_t> s = nyk_test::gen_samples(11025, 2);
            nyk_write(ft, s.data(), s.size());
            EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);
        }
    }
}

TEST_F(Mp3, CbrRateAndVbrTagReachTheFile)
{
    NEED_TOOLS();
    const std::string cbr = dir.file("cbr.mp3"), vbr = dir.file("vbr.mp3");
    // 96.0 asks for a constant 96 kbit/s and -2.0 for VBR quality 2.
    for (auto [path, c] : {std::pair{cbr, 96.0}, std::pair{vbr, -2.0}}) {
        nyk_signalinfo_t sig = nyk_test::signal_of(44100, 2, 16, 2 * 44100);
        nyk_encodinginfo_t enc = nyk_test::encoding_of(NYK_ENCODING_MP3, 0);
        enc.compression = c;
        nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, &enc, nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        std::vector<int32_t> s = nyk_test::gen_samples(44100, 2);
        nyk_write(ft, s.data(), s.size());
        nyk_close(ft);
    }
    /* Bit rate index 7 of MPEG-1 layer III is 96 kbit/s. */
    std::string b = read_file(cbr);
    // The first audio frame comes after an ID3v2 tag, if there is one; the size is 0 where there
    // is none, so the offset holds in both cases.
    size_t at = nki_id3_tag_size((const uint8_t*)b.data(), b.size());
    ASSERT_LT(at + 2, b.size());
    EXPECT_EQ((unsigned char)b[at], 0xFF);
    EXPECT_EQ(((unsigned char)b[at + 2]) >> 4, 7);
    /* The VBR file starts with a filled-in Xing frame that counts the
     * frames, so its duration needs no scan. */
    std::string v = read_file(vbr);
    at = nki_id3_tag_size((const uint8_t*)v.data(), v.size());
    // The search starts behind the tag so that text inside it cannot match.
    EXPECT_NE(v.find("Xing", at), std::string::npos);
    nyk_test::SavedGlobals saved;
    nyk_get_globals()->verbosity = 4;
    nyk_test::MessageLog log;
    decoded d = read_all(vbr);
    EXPECT_TRUE(log.has_part(4, "got exact duration from XING frame count")) << log.dump();
    // Equality shows that the frame count was filled in with the real value and that delay and
    // padding were taken off.
    EXPECT_EQ(d.length, d.samples.size());
}

/* ------------------------------------------------------------------------
 * ID3 tags written from comments
 * ---------------------------------------------------------------------- */

TEST_F(Mp3, CommentsBecomeId3FramesThatOtherReadersFind)
{
    NEED_TOOLS();
    // The interpreter is looked for first and the module second; a failed import gives a non-zero
    // status and skips the test.
    if (access("/usr/bin/python3", X_OK) != 0 ||
        run({"/usr/bin/python3", "-c", "import mutagen"}).status != 0)
        GTEST_SKIP() << "python3-mutagen not installed";
    const std::string out = dir.file("tags.mp3");
    // Zero-initialised, so the comment list starts as a null pointer and the first append can
    // create it.
    nyk_oob_t oob{};
    for (const char* c : {"Title=Z\xc3\xbcrich nights", "Artist=Someone", "Album=A", "Year=1999",
                          "Tracknumber=3", "Comment=words", "Genre=Rock", "Discnumber=2/3"})
        nyk_append_comment(&oob.comments, c);
    const size_t frames = 3 * 44100;
    nyk_signalinfo_t sig = nyk_test::signal_of(44100, 2, 16, 0); /* length unknown */
    nyk_format_t* ft = nyk_open_write(out.c_str(), &sig, nullptr, nullptr, &oob, nullptr);
    // The caller's list is freed straight after the open, before a sample is written, so the tag
    // must not depend on it later. Doing this ahead of the assertion also frees it when the open
    // failed.
    nyk_delete_comments(&oob.comments);
    ASSERT_NE(ft, nullptr);
    std::vector<int32_t> s = nyk_test::gen_samples(frames, 2);
    ASSERT_EQ(nyk_write(ft, s.data(), s.size()), s.size());
    ASSERT_EQ(nyk_close(ft), NYK_SUCCESS);

    // Prints one KEY=text line for each frame id, with '-' for a frame that is missing. The part
    // behind a colon is dropped, so COMM::eng is looked up and printed as COMM.
    const char* script =
        "import sys, mutagen.id3 as m\n"
        "t = m.ID3(sys.argv[1])\n"
        "for k in ['TIT2','TPE1','TALB','TRCK','COMM::eng','TCON','TPOS','TLEN']:\n"
        "    f = t.getall(k.split(':')[0])\n"
        "    print(k.split(':')[0] + '=' + (str(f[0].text[0]) if f else '-'))\n";
    nyk_test::RunResult r = run({"/usr/bin/python3", "-c", script, out});
    ASSERT_EQ(r.status, 0) << r.err;
    // The two bytes C3 BC are one letter in UTF-8, so this shows that text outside ASCII keeps its
    // encoding through the tag.
    EXPECT_NE(r.out.find("TIT2=Z\xc3\xbcrich nights\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TPE1=Someone\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TALB=A\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TRCK=3\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("COMM=words\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TCON=Rock\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("TPOS=2/3\n"), std::string::npos) << r.out;
    /* The length was unknown at the start: the close puts in the real one. */
    EXPECT_NE(r.out.find("TLEN=3000\n"), std::string::npos) << r.out;

    /* nyk's own reader gives the same comments back. */
    nyk_format_t* in = nyk_open_read(out.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(nyk_find_comment(in->oob.comments, "Title"), "Z\xc3\xbcrich nights");
    EXPECT_STREQ(nyk_find_comment(in->oob.comments, "Discnumber"), "2/3");
    EXPECT_STREQ(nyk_find_comment(in->oob.comments, "Genre"), "Rock");
    EXPECT_STREQ(nyk_find_comment(in->oob.comments, "Comment"), "words");
    /* The Info frame, written at close, gives the codec's delay and
     * padding, so reading gives exactly what was written. */
    EXPECT_EQ(in->signal.length, 2 * frames);
    nyk_close(in);
    // nyk and mpg123 must agree on the trimmed length as well, so the delay and padding mean the
    // same to another decoder.
    EXPECT_EQ(read_all(out).samples.size(), mpg123_decode(out).size());
}

/* ------------------------------------------------------------------------
 * Durations, leading bytes, seeking
 * ---------------------------------------------------------------------- */

/* One MPEG-1 layer III frame, 128 kbit/s, 44100 Hz, stereo, no padding:
 * 417 bytes whose side information is all zero, which decodes to silence. */
std::string silent_frame()
{
    std::string f(417, '\0');
    // FF FB is the sync with MPEG-1, layer III and no CRC. 90 is bit rate index 9, 128 kbit/s,
    // with 44100 Hz and no padding, and 00 is plain stereo. The length is 144 * 128000 / 44100 =
    // 417.96, rounded down.
    f[0] = (char)0xFF;
    f[1] = (char)0xFB;
    f[2] = (char)0x90;
    f[3] = (char)0x00;
    return f;
}

std::string repeat(const std::string& s, size_t n)
{
    std::string out;
    out.reserve(s.size() * n);
    for (size_t i = 0; i < n; ++i)
        out += s;
    return out;
}

/* An ID3v2.3 tag with the given text frames (id, text). */
std::string id3v23(const std::vector<std::pair<std::string, std::string>>& frames,
                   size_t padding = 0)
{
    std::string body;
    for (const auto& [id, text] : frames) {
        // A text frame starts with an encoding byte; 0 stands for ISO-8859-1. It counts as part of
        // the frame's size.
        std::string data = std::string(1, '\0') + text;
        body += id;
        // In version 2.3 the frame size is a plain 32-bit big-endian number, unlike the tag size
        // below. Two flag bytes follow it.
        nyk_test::put_be32(body, (uint32_t)data.size());
        body += std::string(2, '\0');
        body += data;
    }
    // Padding belongs to the tag, so it is added before the size is taken.
    body += std::string(padding, '\0');
    std::string tag = "ID3";
    tag += '\x03';
    tag += '\x00';
    tag += '\x00';
    const size_t n = body.size();
    // The tag size has 7 bits in each byte, so that it cannot look like an MPEG sync, and leaves
    // out the 10-byte header. A body of 712 bytes is 5 * 128 + 72 and is written 00 00 05 48.
    for (int shift : {21, 14, 7, 0})
        tag += (char)((n >> shift) & 0x7F);
    return tag + body;
}

TEST_F(Mp3, CbrDurationIsExtrapolatedAfter25Frames)
{
    nyk_test::SavedGlobals saved;
    nyk_get_globals()->verbosity = 4;
    const std::string path = dir.file("cbr.mp3");
    // 10000 equal frames are far more than the 25 needed to take the bit rate as constant. The
    // duration must then follow from the file size: 4,170,000 bytes at 417 a frame.
    write_file(path, repeat(silent_frame(), 10000));
    nyk_test::MessageLog log;
    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_TRUE(log.has(4, "got approx. duration by CBR extrapolation")) << log.dump();
    // Without this check a full scan, which gives the same length, would pass unnoticed.
    EXPECT_FALSE(log.has_part(4, "scan to EOF"));
    EXPECT_EQ(ft->signal.length, 2u * 1152 * 10000);
    EXPECT_EQ(ft->signal.rate, 44100);
    nyk_close(ft);
}

TEST_F(Mp3, ShortOrVariableFilesAreScannedToTheEnd)
{
    nyk_test::SavedGlobals saved;
    nyk_get_globals()->verbosity = 4;
    const std::string path = dir.file("short.mp3");
    // 20 frames are fewer than the 25 needed for extrapolation, so the reader has to count them to
    // the end.
    write_file(path, repeat(silent_frame(), 20));
    nyk_test::MessageLog log;
    decoded d = read_all(path);
    ASSERT_TRUE(d.ok);
    EXPECT_TRUE(log.has_part(4, "got exact duration by scan to EOF (frames=20")) << log.dump();
    EXPECT_EQ(d.length, 2u * 1152 * 20);
    // The audio has no encoder's tag, so nothing is trimmed and the 20 frames give 46080 samples
    // in full.
    EXPECT_EQ(d.samples.size(), 2u * 1152 * 20);
}

TEST_F(Mp3, XingFrameCountGivesTheDurationWithoutAScan)
{
    NEED_TOOLS();
    nyk_test::SavedGlobals saved;
    nyk_get_globals()->verbosity = 4;
    const std::string wav = dir.file("in.wav"), mp3 = dir.file("v.mp3");
    make_wav(wav, 44100, 2, 44100);
    ASSERT_EQ(run({"lame", "--quiet", "-V", "5", wav, mp3}).status, 0);
    /* Garbage after the audio would change a scanned or extrapolated
     * duration; the frame count ignores it. */
    write_file(mp3, read_file(mp3) + std::string(5000, 'x'));
    nyk_test::MessageLog log;
    nyk_format_t* ft = nyk_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_TRUE(log.has_part(4, "got exact duration from XING frame count")) << log.dump();
    EXPECT_FALSE(log.has_part(4, "scan to EOF"));
    nyk_close(ft);
    decoded d = read_all(mp3);
    EXPECT_EQ(d.length, d.samples.size());
    EXPECT_EQ(d.samples.size(), mpg123_decode(mp3).size());
}

TEST_F(Mp3, LeadingZerosAndId3v2AreSkipped)
{
    NEED_TOOLS();
    const std::string wav = dir.file("in.wav"), mp3 = dir.file("a.mp3");
    make_wav(wav, 44100, 2, 30000);
    ASSERT_EQ(run({"lame", "--quiet", "-b", "128", wav, mp3}).status, 0);
    const std::string bare = read_file(mp3);
    // The reference is read before the loop writes the variants over the same path.
    decoded ref = read_all(mp3);
    ASSERT_TRUE(ref.ok);
    // Zeros alone, a tag with padding, and two tags with zeros between them: the reader must go on
    // skipping until it meets a frame, not just once.
    const std::string variants[] = {
        std::string(3000, '\0') + bare,
        id3v23({{"TIT2", "x"}}, 700) + bare,
        id3v23({{"TIT2", "x"}}) + std::string(100, '\0') + id3v23({{"TPE1", "y"}}) + bare,
    };
    for (const std::string& v : variants) {
        write_file(mp3, v);
        decoded d = read_all(mp3);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.samples, ref.samples);
        EXPECT_EQ(d.length, ref.length);
    }
}

/* Behind an ID3v2 tag, MP3 is found by content where the name says
 * nothing: an unknown extension, or standard input. */
TEST_F(Mp3, Id3TaggedStreamFoundByContent)
{
    NEED_TOOLS();
    const std::string wav = dir.file("in.wav"), mp3 = dir.file("in.mp3");
    make_wav(wav, 44100, 2, 44100 / 2);
    ASSERT_EQ(
        run({"lame", "--quiet", "--id3v2-only", "--tt", "Found", "-b", "128", wav, mp3}).status, 0);
    // Proves that the fixture starts with a tag; otherwise the two searches by content would be
    // testing plain MP3.
    ASSERT_EQ(read_file(mp3).substr(0, 3), "ID3");
    // The same bytes under an extension that names no format.
    const std::string odd = dir.file("in.audio");
    write_file(odd, read_file(mp3));
    decoded named = read_all(mp3), found = read_all(odd);
    ASSERT_TRUE(found.ok);
    EXPECT_EQ(found.samples, named.samples);
    nyk_test::RunOptions o;
    // Standard input has no name at all, so the program must find the type from the first bytes
    // and still decode them.
    o.input = read_file(mp3);
    nyk_test::RunResult r = nyk_test::run_nyk({"-", "-t", "s16", dir.file("out.raw")}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    // The output is headerless 16-bit data, two bytes a sample, so its size gives the sample count
    // directly.
    EXPECT_EQ(read_file(dir.file("out.raw")).size(), named.samples.size() * 2);
}

TEST_F(Mp3, PipeInputDecodesTheSameSamples)
{
    NEED_TOOLS();
    const std::string wav = dir.file("in.wav"), mp3 = dir.file("p.mp3");
    make_wav(wav, 44100, 2, 30000);
    ASSERT_EQ(run({"lame", "--quiet", "-V", "4", "--tt", "piped", "--add-id3v2", wav, mp3}).status,
              0);
    decoded file = read_all(mp3);
    // The leading bar runs a command and reads its output, which cannot be sought. The type is
    // stated, so this test is about decoding and not detection.
    decoded pipe = read_all("|cat " + mp3, "mp3");
    ASSERT_TRUE(file.ok && pipe.ok);
    /* No tags or scans on a pipe, but the Xing frame count is in the
     * stream itself. */
    EXPECT_EQ(pipe.length, file.length);
    EXPECT_EQ(pipe.samples.size(), file.samples.size());
    // Compared inside EXPECT_TRUE, so a failure does not print the contents of two long vectors.
    EXPECT_TRUE(pipe.samples == file.samples);
}

TEST_F(Mp3, TextIsNotMpegAudio)
{
    const std::string path = dir.file("text.mp3");
    std::string text;
    // ASCII text has no byte FF, so no frame sync can turn up by chance. The 14000 bytes are long
    // enough for several real frames.
    for (int i = 0; i < 400; ++i)
        text += "This is a line of text, not audio. ";
    write_file(path, text);
    nyk_test::MessageLog log;
    EXPECT_EQ(nyk_open_read(path.c_str(), nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has_part(1, "No valid MP3 frame found")) << log.dump();
}

TEST_F(Mp3, TlenGivesTheLengthWithoutAScan)
{
    nyk_test::SavedGlobals saved;
    nyk_get_globals()->verbosity = 4;
    const std::string path = dir.file("tlen.mp3");
    // 180000 ms at 44100 Hz are 7,938,000 frames, far more than the 30 frames of audio hold, so
    // the length can have come from the tag alone.
    write_file(path, id3v23({{"TLEN", "180000"}}) + repeat(silent_frame(), 30));
    nyk_test::MessageLog log;
    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.length, 2u * 7938000);
    EXPECT_TRUE(log.has(4, "got exact duration from ID3 TLEN"));
    // This wording is shared by the messages for the CBR estimate and the scan, so one check
    // excludes both.
    EXPECT_FALSE(log.has_part(4, "duration by"));
    nyk_close(ft);
}

/* With the encoder's tag (delay and padding), CBR and VBR decode to the
 * encoder's input: its length exactly, announced before reading, at lag 0,
 * and what mpg123's gapless decode gives.  Without the tag, every decoded
 * frame stays. */
TEST_F(Mp3, GaplessWithTheEncodersTag)
{
    NEED_TOOLS();
    // Not a multiple of 1152, so the encoder has to pad the last frame and the trimming at the end
    // is tested too.
    const size_t frames = 44100 + 321;
    std::vector<int32_t> s;
    // The inner loop writes one tone to the left channel and the other to the right, so swapped
    // channels could not match the input.
    for (size_t i = 0; i < frames; ++i)
        for (double hz : {440.0, 1234.0})
            s.push_back((int32_t)std::lround(0.25 * 2147483647.0 *
                                             std::sin(2 * M_PI * hz * (double)i / 44100)));
    const std::string wav = dir.file("in.wav");
    write_file(wav, nyk_test::wav16_header(44100, 2, (uint32_t)(s.size() * 2)) +
                        nyk_test::pack_s16le(s));
    const std::vector<int16_t> input = to_s16(s);
    struct {
        const char* name;
        std::vector<std::string> args;
        // False where lame's -t leaves out the Info frame, so that no delay or padding is known to
        // either decoder.
        bool tag;
    } files[] = {{"cbr.mp3", {"-b", "192"}, true},
                 {"vbr.mp3", {"-V", "2"}, true},
                 {"notag.mp3", {"-b", "128", "-t"}, false}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string mp3 = dir.file(f.name);
        std::vector<std::string> argv = {"lame", "--quiet"};
        argv.insert(argv.end(), f.args.begin(), f.args.end());
        argv.insert(argv.end(), {wav, mp3});
        ASSERT_EQ(run(argv).status, 0);
        decoded d = read_all(mp3);
        ASSERT_TRUE(d.ok);
        std::vector<int16_t> ours = to_s16(d.samples), theirs = mpg123_decode(mp3);
        for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i)
            ASSERT_LE(std::abs(ours[i] - theirs[i]), 1) << i;
        if (!f.tag) {
            /* The encoder's delay and the filterbank's stay in front; the
             * length, extrapolated, is good to a frame. */
            EXPECT_GT(ours.size(), input.size() + 2 * 1105);
            EXPECT_NEAR((double)ours.size(), (double)theirs.size(), 2 * 1152);
            continue;
        }
        ASSERT_EQ(ours.size(), theirs.size());
        EXPECT_EQ(d.length, input.size());
        // Both decoders agreeing is not enough: the length must also be that of the encoder's
        // input, with delay and padding gone.
        ASSERT_EQ(ours.size(), input.size());
        /* Lag 0: the input lines up better there than one sample either
         * way. */
        auto error_at = [&](long lag) {
            double e = 0;
            // 4096 samples are left out at both ends, which keeps the shifted index inside the
            // input. The lag is in frames, so it is doubled to stay on the same channel.
            for (size_t i = 4096; i + 4096 < ours.size(); ++i)
                e += std::fabs((double)ours[i] - input[(size_t)((long)i + 2 * lag)]);
            return e;
        };
        // Decoded audio is not identical to the input, so the test compares errors: a shift of one
        // frame either way must more than double the sum.
        EXPECT_LT(error_at(0), error_at(1) / 2);
        EXPECT_LT(error_at(0), error_at(-1) / 2);
    }

    /* Delay and padding beyond what the frames hold: the tag is damaged,
     * and every frame stays. */
    const std::string mp3 = dir.file("short.mp3");
    // 4000 samples are 2000 stereo frames of 4 bytes, short enough that the values written below
    // claim more than the file holds.
    write_file(wav, nyk_test::wav16_header(44100, 2, 4 * 2000) +
                        nyk_test::pack_s16le(std::vector<int32_t>(s.begin(), s.begin() + 4000)));
    ASSERT_EQ(run({"lame", "--quiet", "-b", "128", wav, mp3}).status, 0);
    std::string bytes = read_file(mp3);
    const size_t lame = bytes.find("LAME");
    ASSERT_NE(lame, std::string::npos);
    // The three bytes at offset 21 of the LAME part hold delay and padding, 12 bits each. All ones
    // make 4095 + 4095 = 8190 frames to cut, more than the few MPEG frames made from 2000.
    bytes.replace(lame + 21, 3, "\xff\xff\xff");
    write_file(mp3, bytes);
    decoded d = read_all(mp3);
    EXPECT_EQ(d.samples.size(), d.length);
    EXPECT_GT(d.samples.size(), 2u * 2000);
    // A remainder of 0 against 2304 samples shows that whole frames were kept and nothing was
    // trimmed from either end.
    EXPECT_EQ(d.samples.size() % (2 * 1152), 0u);
}

TEST_F(Mp3, SeekLandsOnTheSampleAPlainReadGives)
{
    NEED_TOOLS();
    const std::string wav = dir.file("in.wav");
    make_wav(wav, 44100, 2, 1152 * 200);
    struct {
        const char* name;
        std::vector<std::string> args;
    } files[] = {{"cbr.mp3", {"-b", "128"}},
                 {"cbr-notag.mp3", {"-b", "64", "-t"}},
                 {"vbr.mp3", {"-V", "3"}}};
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        const std::string mp3 = dir.file(f.name);
        // The rate is stated so that the 64 kbit/s file also stays at 44100 Hz and the offsets
        // below mean the same in the three files.
        std::vector<std::string> argv = {"lame", "--quiet", "--resample", "44.1"};
        argv.insert(argv.end(), f.args.begin(), f.args.end());
        argv.insert(argv.end(), {wav, mp3});
        ASSERT_EQ(run(argv).status, 0);
        decoded all = read_all(mp3);
        ASSERT_TRUE(all.ok);
        /* Frame 100 at sample 10, then a frame edge, the start, and a
         * seek backwards after reading. */
        nyk_format_t* ft = nyk_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        // Offsets count the samples of both channels, so they are even and start on a left sample.
        // The first is frame 100, sample 10: 230400 + 20. The fourth is the last sample of frame
        // 3, where one step more would be the next frame.
        for (uint64_t at : {2 * 1152 * 100 + 2 * 10, 2 * 1152 * 150, 0, 2 * 1152 * 3 + 2 * 1151,
                            2 * 1152 * 70 + 2 * 500}) {
            SCOPED_TRACE(at);
            ASSERT_EQ(nyk_seek(ft, at, NYK_SEEK_SET), NYK_SUCCESS);
            std::vector<nyk_sample_t> got(3000);
            // 3000 samples are more than the 2304 of a frame, so the read crosses a frame edge
            // wherever it starts. A layer III frame can draw on data and overlap from earlier
            // frames, so exact equality requires that the decoder's state was rebuilt before the
            // target.
            ASSERT_EQ(nyk_read(ft, got.data(), got.size()), got.size());
            // Makes sure that the comparison below does not run past the end of the plain read.
            ASSERT_LE(at + got.size(), all.samples.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), all.samples.begin() + (long)at));
        }
        // Ten frames beyond the end: the seek must report failure instead of stopping quietly at
        // the last sample.
        EXPECT_NE(nyk_seek(ft, all.samples.size() + 2 * 1152 * 10, NYK_SEEK_SET), NYK_SUCCESS);
        nyk_close(ft);
    }
}

/* ------------------------------------------------------------------------
 * The ID3 reader
 * ---------------------------------------------------------------------- */

std::string id3v1(const std::string& title, const std::string& artist)
{
    std::string t = "TAG";
    // Fields have a fixed width: longer text is cut and shorter text is filled with zeros. With
    // the three letters, 3 + 30 + 30 + 30 + 4 + 30 + 1 make the 128 bytes of an ID3v1 tag.
    auto field = [&](const std::string& s, size_t n) {
        t += s.substr(0, n) + std::string(n - std::min(n, s.size()), '\0');
    };
    field(title, 30);
    field(artist, 30);
    // The empty album must give no comment at all, as the expected lists below show.
    field("", 30);
    field("2001", 4);
    field("v1 comment", 30);
    t += (char)17; /* Rock */
    return t;
}

/* An ID3v2.4 tag with a footer, for appending to a file. */
std::string id3v24_footer(const std::string& id, const std::string& text)
{
    std::string data = std::string(1, '\x03') + text; /* UTF-8 */
    std::string body = id;
    // Version 2.4 writes the frame size with 7 bits a byte, where id3v23() writes a plain number.
    for (int shift : {21, 14, 7, 0})
        body += (char)((data.size() >> shift) & 0x7F);
    body += std::string(2, '\0') + data;
    // Header and footer have the same 10 bytes except for the magic. Flag 0x10 announces the
    // footer, whose "3DI" lets a reader find the tag backwards from the end. The size counts the
    // body without either of them.
    auto header = [&](const char* magic) {
        std::string h = magic;
        h += '\x04';
        h += '\x00';
        h += '\x10';
        for (int shift : {21, 14, 7, 0})
            h += (char)((body.size() >> shift) & 0x7F);
        return h;
    };
    return header("ID3") + body + header("3DI");
}

std::vector<std::string> comments_of(const std::string& path)
{
    std::vector<std::string> out;
    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, "mp3");
    if (!ft)
        return {"(open failed)"};
    // The list ends with a null pointer and may itself be null. The strings are copied because
    // they have to outlive the close.
    for (char** c = ft->oob.comments; c && *c; ++c)
        out.push_back(*c);
    nyk_close(ft);
    return out;
}

TEST_F(Mp3, Id3TagsAtBothEndsAreMerged)
{
    using v = std::vector<std::string>;
    const std::string audio = repeat(silent_frame(), 30);
    const std::string path = dir.file("t.mp3");
    // An ID3v2 tag replaces ID3v1 as a whole: with a v2 title alone, the v1 artist, year and genre
    // vanish too. This holds for a v2 tag at the front and for one between the audio and the v1
    // tag.
    struct {
        const char* name;
        // Literals with zero bytes inside are given an explicit length; otherwise the string would
        // end at the first zero.
        std::string bytes;
        v expected;
    } cases[] = {
        {"v1 only", audio + id3v1("One", "Two"),
         v{"Title=One", "Artist=Two", "Year=2001", "Genre=Rock", "Comment=v1 comment"}},
        {"v2 replaces v1", id3v23({{"TIT2", "Two point three"}}) + audio + id3v1("One", "Two"),
         v{"Title=Two point three"}},
        {"appended v2.4 with footer", audio + id3v24_footer("TPE1", "Tail"), v{"Artist=Tail"}},
        {"v2.4 footer before v1", audio + id3v24_footer("TALB", "Between") + id3v1("One", ""),
         v{"Album=Between"}},
        {"several strings: the last",
         id3v24_footer("TPE1", std::string("first\0second", 12)) + audio, v{"Artist=second"}},
        {"genre by number", id3v23({{"TCON", "(17)"}}) + audio, v{"Genre=Rock"}},
        /* A compressed frame that claims to inflate to 4 GiB: the whole tag
         * is refused rather than the memory taken. */
        {"compressed frame that lies",
         std::string("ID3\x03\0\0\0\0\0\x10TPE1\0\0\0\x06\0\x80\xff\xff\xff\xff\0a", 26) + audio,
         v{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(path, c.bytes);
        v got = comments_of(path);
        // Both lists are sorted, so the test fixes which comments are found and not their order.
        std::sort(got.begin(), got.end());
        v want = c.expected;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }
}

TEST_F(Mp3, BadTlenLeavesTheLengthAlone)
{
    const std::string audio = repeat(silent_frame(), 30);
    const std::string path = dir.file("t.mp3");
    // Zero, no number, a number too large and no text at all. The length must then come from the
    // 30 frames, as if the tag had no TLEN.
    for (const char* tlen : {"0", "abc", "99999999999", ""}) {
        SCOPED_TRACE(tlen);
        write_file(path, id3v23({{"TLEN", tlen}}) + audio);
        decoded d = read_all(path);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.length, 2u * 1152 * 30);
    }
}

TEST_F(Mp3, Id3ReaderTakesOneTagFromAPipeOrFromBytes)
{
    const std::string tag = id3v23({{"TIT2", "piped"}, {"TLEN", "1234"}, {"TPOS", "1/2"}});
    const std::string path = dir.file("tag.bin");
    write_file(path, tag + "rest of the stream");

    nyk_format_t ft{};
    // The structure is filled in by hand to call the tag reader without the rest of the open. A
    // popen stream cannot be sought, so seekable has to say so.
    ft.fp = popen(("cat " + path).c_str(), "r");
    ASSERT_NE(ft.fp, nullptr);
    ft.seekable = nyk_false;
    ft.mode = 'r';
    nki_id3_read_tag(&ft, nyk_false);
    // A stream from popen() has to be closed with pclose(), which also waits for the command, so
    // nyk_close() is not used.
    pclose(ft.fp);
    EXPECT_STREQ(nyk_find_comment(ft.oob.comments, "Title"), "piped");
    EXPECT_STREQ(nyk_find_comment(ft.oob.comments, "Discnumber"), "1/2");
    // At this stage the length holds the TLEN value in milliseconds, since ft has no sample rate
    // yet. After a full open it is in samples, as the TLEN test above shows.
    EXPECT_EQ(ft.signal.length, 1234u);
    nyk_delete_comments(&ft.oob.comments);

    nyk_comments_t comments = nullptr;
    uint64_t ms = 0;
    EXPECT_TRUE(nki_id3_parse_tag((const uint8_t*)tag.data(), tag.size(), &comments, &ms));
    EXPECT_STREQ(nyk_find_comment(comments, "Title"), "piped");
    EXPECT_EQ(ms, 1234u);
    nyk_delete_comments(&comments);
    // One byte short of the size stated in the header: a tag must be complete to be parsed.
    EXPECT_FALSE(nki_id3_parse_tag((const uint8_t*)tag.data(), tag.size() - 1, &comments, &ms));
    EXPECT_FALSE(nki_id3_parse_tag((const uint8_t*)"garbage!!!", 10, &comments, &ms));
    // The two refused inputs must not leave a partly filled list behind, which the caller would
    // have to free.
    EXPECT_EQ(comments, nullptr);
}

TEST_F(Mp3, TagSizeCountsHeaderFooterAndPadding)
{
    struct {
        std::string bytes;
        // What has to be skipped, 0 for no tag. A size of 01 00 is 128, plus the 10-byte header
        // 138; with the footer flag 5 + 10 + 10 = 25; and 2 + 10 plus three zeros up to the 'y' is
        // 15. A size byte with its top bit set, version FF or a header under 10 bytes gives 0. The
        // tag's bytes need not be present: "TAG" alone gives 128.
        size_t size;
    } cases[] = {
        {"TA", 0},
        {"TAG", 128},
        {std::string("ID3\x03\x00\x00\x00\x00\x01\x00", 10), 138},
        {std::string("ID3\x04\x00\x10\x00\x00\x00\x05", 10), 25},
        {std::string("ID3\x03\x00\x00\x00\x00\x00\x02xx\0\0\0y", 16), 15},
        {std::string("ID3\xff\x00\x00\x00\x00\x00\x02", 10), 0},
        {std::string("ID3\x03\x00\x00\x80\x00\x00\x02", 10), 0},
        {std::string("ID3\x03\x00\x00", 7), 0},
        {"\xff\xfb\x90\x00", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nki_id3_tag_size((const uint8_t*)c.bytes.data(), c.bytes.size()), c.size);
}

/* ------------------------------------------------------------------------
 * Damaged input
 * ---------------------------------------------------------------------- */

TEST_F(Mp3, DamagedFilesEndCleanly)
{
    NEED_TOOLS();
    const std::string wav = dir.file("in.wav"), mp3 = dir.file("ok.mp3");
    make_wav(wav, 44100, 2, 44100);
    ASSERT_EQ(run({"lame", "--quiet", "-V", "4", wav, mp3}).status, 0);
    const std::string good = read_file(mp3);
    std::string noise(20000, '\0');
    uint32_t x = 7;
    // The top byte of a generator with a fixed seed, so the noise, and any false sync in it, is
    // the same on each run.
    for (char& c : noise)
        c = (char)((x = x * 1664525u + 1013904223u) >> 24);
    std::string flipped = good;
    // The first 600 bytes stay whole, so the damage falls on later frames, in headers, side
    // information and sound data alike.
    for (size_t i = 600; i < flipped.size(); i += 97)
        flipped[i] = (char)~flipped[i];
    std::string lying_xing = good;
    size_t xing = lying_xing.find("Xing");
    ASSERT_NE(xing, std::string::npos);
    // The frame count follows the four letters and four bytes of flags, hence offset 8. The new
    // value claims 2,147,483,647 frames.
    lying_xing.replace(xing + 8, 4, "\x7f\xff\xff\xff");
    struct {
        const char* name;
        std::string bytes;
        // False means that the open has to be refused. True allows an open but does not demand it,
        // because of the null check below.
        bool opens;
    } cases[] = {
        {"empty", "", false},
        {"one byte", "\xff", false},
        {"header only", silent_frame().substr(0, 4), false},
        {"truncated mid-frame", good.substr(0, good.size() / 2 + 77), true},
        {"noise", noise, true /* a false sync may decode; it must end */},
        {"flipped bytes", flipped, true},
        {"lying Xing count", lying_xing, true},
        {"ID3 size past the end", std::string("ID3\x03\x00\x00\x7f\x7f\x7f\x7f", 10) + good, false},
        {"ID3 only", id3v23({{"TIT2", "x"}}, 100), false},
        {"junk then audio", noise.substr(0, 3333) + good, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(mp3, c.bytes);
        nyk_test::MessageLog log;
        nyk_format_t* ft = nyk_open_read(mp3.c_str(), nullptr, nullptr, nullptr);
        if (!c.opens) {
            // The open is refused here, so there is no handle to read or close and the case ends.
            EXPECT_EQ(ft, nullptr);
            continue;
        }
        if (!ft)
            continue; /* noise may not hold a frame at all */
        std::vector<nyk_sample_t> buf(4096);
        uint64_t total = 0;
        size_t n;
        while ((n = nyk_read(ft, buf.data(), buf.size())) > 0)
            total += n;
        // An upper bound of one stereo frame for each 24 bytes and two to spare: 24000 bytes allow
        // 1002 frames, or 2,308,608 samples. A reader that believed the false Xing count or
        // repeated its data would go past it.
        EXPECT_LT(total, 2u * 1152 * (c.bytes.size() / 24 + 2));
        // A seek and a read after the end of damaged data may succeed or fail, so their results
        // are not checked; the close after them must still succeed.
        nyk_seek(ft, 2 * 1152 * 20, NYK_SEEK_SET);
        nyk_read(ft, buf.data(), buf.size());
        EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);
    }
}

} // namespace
