/* The Ogg Vorbis handler: what it writes is accepted by oggdec and ogginfo
 * with its comments, what oggenc writes reads as oggdec decodes it, the
 * surround channels sit where other decoders expect them, the
 * compression number sets the encoder's quality, serial numbers follow the
 * shared generator, seeking lands on the sample, and damaged streams end
 * cleanly.  Tests whose tool is missing are skipped. */
#include "nyk/nyk.h"
#include "nyk_messages.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

/* libvorbisenc's set-up for more than two channels keeps one block that
 * vorbis_info_clear does not free (the encoder alone, opened and cleared,
 * shows it); it is the library's, not the handler's. */
extern "C" const char* __lsan_default_suppressions();
// LeakSanitizer's runtime looks this function up by its unmangled C name, hence the extern "C". It
// returns newline-separated rules, and a leak is dropped when a function in its allocation stack
// matches the text after "leak:".
extern "C" const char* __lsan_default_suppressions() { return "leak:vorbis_encode_setup_init\n"; }

namespace
{

using nyk_test::read_file;
using nyk_test::snr_db;
using nyk_test::TempDir;
using nyk_test::write_file;

nyk_test::RunResult tool(std::vector<std::string> argv) { return nyk_test::run(argv); }

// The constructor of the one global instance runs during static initialisation, so the library is
// set up before the tests below call into it.
struct init_once {
    init_once() { nyk_init(); }
} const init;

/* A sine of the given frequency at half scale, a different phase per
 * channel. */
std::vector<nyk_sample_t> sine(size_t frames, unsigned channels, double rate, double hz = 997)
{
    // Samples are interleaved, channel c of frame i at i * channels + c. The phase offset is c
    // radians, so channel 0 starts at zero and channel 1 at sin(1), about 0.84 of the peak;
    // swapped or merged channels therefore show up as a poor signal-to-noise ratio.
    std::vector<nyk_sample_t> v(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            v[i * channels + c] = (nyk_sample_t)std::lround(
                0.5 * 2147483647.0 * std::sin(2 * M_PI * hz * (double)i / rate + c));
    return v;
}

// Returns the result of nyk_close, or -100 when the open is refused and -101 when the write comes
// up short, so a test can tell at which stage an output failed. The default compression, HUGE_VAL,
// stands for "none given"; CompressionNumberSetsQuality expects that to mean quality 3.
int write_ogg(const std::string& path, double rate, unsigned channels,
              const std::vector<nyk_sample_t>& samples, double compression = HUGE_VAL,
              std::vector<std::string> comments = {})
{
    // The length announced counts samples over all channels, not frames.
    nyk_signalinfo_t sig = nyk_test::signal_of(rate, channels, 16, samples.size());
    nyk_encodinginfo_t enc = nyk_test::encoding_of(NYK_ENCODING_VORBIS, 0);
    enc.compression = compression;
    nyk_oob_t oob{};
    for (const std::string& c : comments)
        nyk_append_comment(&oob.comments, c.c_str());
    nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, &enc, "vorbis", &oob, nullptr);
    // Freed before the result of the open is looked at, so that no return path leaks the list.
    nyk_delete_comments(&oob.comments);
    if (!ft)
        return -100;
    if (nyk_write(ft, samples.data(), samples.size()) != samples.size()) {
        // The handle has to be released on this path too; the result of this close is dropped in
        // favour of -101.
        nyk_close(ft);
        return -101;
    }
    return nyk_close(ft);
}

// What one reading of a file gave. The length is the one stated at open, in samples over all
// channels, and is 0 when it is unknown, as on a pipe; samples holds what was really delivered, so
// the two can be compared.
struct decoded {
    bool opened = false;
    double rate = 0;
    unsigned channels = 0;
    uint64_t length = 0;
    std::vector<std::string> comments;
    std::vector<nyk_sample_t> samples;
    int errno_after = 0;
};

// Both seek_to and max_samples count samples over all channels. A seek_to of 0 means no seek at
// all. The limit is tested only between reads of up to 4096 samples, so the result can run past
// it: after two reads of 4000, a limit of 8192 still allows a third.
decoded read_ogg(const std::string& path, uint64_t seek_to = 0, size_t max_samples = SIZE_MAX)
{
    decoded d;
    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, "vorbis");
    if (!ft)
        return d;
    d.opened = true;
    d.rate = ft->signal.rate;
    d.channels = ft->signal.channels;
    d.length = ft->signal.length;
    for (size_t i = 0; i < nyk_num_comments(ft->oob.comments); ++i)
        d.comments.push_back(ft->oob.comments[i]);
    if (seek_to && nyk_seek(ft, seek_to, NYK_SEEK_SET) != NYK_SUCCESS) {
        nyk_close(ft);
        // A failed seek is reported like a failed open; SeekLandsOnTheSample relies on this for
        // its position beyond the end.
        d.opened = false;
        return d;
    }
    std::vector<nyk_sample_t> buf(4096);
    size_t n;
    while (d.samples.size() < max_samples && (n = nyk_read(ft, buf.data(), buf.size())) > 0)
        d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + (ptrdiff_t)n);
    // Has to be fetched before nyk_close, after which ft may not be used. It tells a stream that
    // stopped on an error from one that simply ended.
    d.errno_after = ft->nyk_errno;
    nyk_close(ft);
    return d;
}

/* The 16-bit samples of a canonical WAV file written by a tool. */
std::vector<int16_t> wav16_samples(const std::string& path)
{
    std::string s = read_file(path);
    // The samples start 8 bytes after the tag, past its four letters and the 32-bit size: with the
    // tag at 36, at byte 44. The size field is not consulted and everything up to the end of the
    // file is taken as audio, so no other chunk may follow.
    size_t at = s.find("data");
    std::vector<int16_t> v;
    if (at == std::string::npos)
        return v;
    for (size_t i = at + 8; i + 2 <= s.size(); i += 2)
        v.push_back((int16_t)((uint8_t)s[i] | (uint8_t)s[i + 1] << 8));
    return v;
}

/* Largest difference in 16-bit steps between samples and a 16-bit
 * reference, over the common length. */
int max_lsb_diff(const std::vector<nyk_sample_t>& samples, const std::vector<int16_t>& ref)
{
    // The shift drops the low 16 bits without rounding: 0x1FFFF becomes 1 where a decoder that
    // rounds gives 2, which is why callers allow a difference of 1. Empty input gives 0 and
    // surplus samples are ignored, so lengths need a check of their own.
    int worst = 0;
    for (size_t i = 0; i < std::min(samples.size(), ref.size()); ++i)
        worst = std::max(worst, std::abs((samples[i] >> 16) - ref[i]));
    return worst;
}

/* The fields of the identification header on the first page. */
uint32_t le32(const std::string& s, size_t at)
{
    // Going through uint8_t first keeps a byte of 0x80 or more from being sign-extended over the
    // higher bytes. The caller must make sure that at + 3 lies inside the string.
    return (uint32_t)(uint8_t)s[at] | (uint32_t)(uint8_t)s[at + 1] << 8 |
           (uint32_t)(uint8_t)s[at + 2] << 16 | (uint32_t)(uint8_t)s[at + 3] << 24;
}
// In an Ogg page header the serial number follows the 4-byte magic, a version byte, a flags byte
// and the 8-byte granule position: 4 + 1 + 1 + 8 = 14.
uint32_t ogg_serial(const std::string& file) { return le32(file, 14); }
/* The packet starts after the 27-byte page header and its one lacing byte. */
uint32_t nominal_bitrate(const std::string& file) { return le32(file, 28 + 7 + 4 + 1 + 4 + 4); }

TEST(Vorbis, RoundTripKeepsLengthAndSound)
{
    TempDir dir;
    /* The sixth of six channels is the low-frequency one, which the encoder
     * cuts above 120 Hz or so. */
    struct row {
        unsigned channels;
        double hz, min_snr_db;
    };
    for (row r : {row{1, 997, 25}, row{2, 997, 25}, row{6, 80, 15}}) {
        const unsigned channels = r.channels;
        SCOPED_TRACE(channels);
        auto samples = sine(48000, channels, 48000, r.hz);
        std::string path = dir.file("rt.ogg");
        ASSERT_EQ(write_ogg(path, 48000, channels, samples), NYK_SUCCESS);
        decoded d = read_ogg(path);
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(d.rate, 48000);
        EXPECT_EQ(d.channels, channels);
        EXPECT_EQ(d.length, samples.size());
        EXPECT_EQ(d.samples.size(), samples.size());
        // The coding is lossy, so the sound is held to a least signal-to-noise ratio while the
        // length must match exactly.
        EXPECT_GT(snr_db(samples, d.samples), r.min_snr_db);
    }
}

TEST(Vorbis, ToolsAcceptOutputWithComments)
{
    NYK_NEED_PROGRAM("oggdec");
    NYK_NEED_PROGRAM("ogginfo");
    TempDir dir;
    std::string ogg = dir.file("c.ogg"), wav = dir.file("c.wav");
    auto samples = sine(44100, 2, 44100);
    ASSERT_EQ(write_ogg(ogg, 44100, 2, samples, HUGE_VAL, {"Artist=X", "abc"}), NYK_SUCCESS);

    decoded d = read_ogg(ogg);
    // A Vorbis comment has the form NAME=value, so text without an equals sign is expected back
    // under the name "Comment".
    EXPECT_EQ(d.comments, (std::vector<std::string>{"Artist=X", "Comment=abc"}));

    auto info = tool({"ogginfo", ogg});
    EXPECT_EQ(info.status, 0) << info.out << info.err;
    EXPECT_NE(info.out.find("\tArtist=X\n"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("\tComment=abc\n"), std::string::npos) << info.out;
    EXPECT_EQ(info.out.find("WARNING"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Channels: 2"), std::string::npos);

    auto dec = tool({"oggdec", "-Q", "-o", wav, ogg});
    ASSERT_EQ(dec.status, 0) << dec.err;
    auto ref = wav16_samples(wav);
    EXPECT_EQ(ref.size(), samples.size());
    // Both sides are decodings of the same Ogg file, so the coding loss cancels out and only a
    // rounding step may remain.
    EXPECT_LE(max_lsb_diff(d.samples, ref), 1);
}

TEST(Vorbis, ReadsEncoderFilesAsTheDecoderDoes)
{
    NYK_NEED_PROGRAM("oggenc");
    NYK_NEED_PROGRAM("oggdec");
    TempDir dir;
    struct row {
        unsigned rate, channels;
        const char* quality;
    };
    for (row r : {row{44100, 2, "3"}, row{22050, 1, "0"}, row{48000, 2, "9"}}) {
        SCOPED_TRACE(r.rate);
        std::string src = dir.file("src.wav"), ogg = dir.file("e.ogg"), ref = dir.file("ref.wav");
        // The first argument counts frames, so using the rate gives one second of audio.
        auto v = nyk_test::gen_samples_bits(r.rate, r.channels, 16, 3);
        std::string data = nyk_test::pack_s16le(v);
        write_file(src, nyk_test::wav16_header(r.rate, r.channels, (uint32_t)data.size()) + data);
        ASSERT_EQ(tool({"oggenc", "-Q", "-q", r.quality, "-o", ogg, src}).status, 0);
        ASSERT_EQ(tool({"oggdec", "-Q", "-o", ref, ogg}).status, 0);
        auto expected = wav16_samples(ref);
        decoded d = read_ogg(ogg);
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(d.rate, r.rate);
        EXPECT_EQ(d.channels, r.channels);
        EXPECT_EQ(d.length, expected.size());
        ASSERT_EQ(d.samples.size(), expected.size());
        EXPECT_LE(max_lsb_diff(d.samples, expected), 1);
        /* Through a pipe nothing can be seeked: no length, same samples. */
        decoded piped = read_ogg("|cat " + ogg);
        ASSERT_TRUE(piped.opened);
        EXPECT_EQ(piped.length, 0u);
        // The same decoder reads the same bytes both times, so here the samples must be equal,
        // with no rounding step allowed.
        EXPECT_EQ(piped.samples, d.samples);
    }
}

/* Of tones at 60, 80, 100 ... Hz, one per channel, the index of the one
 * that is strongest in each channel of interleaved frames. */
std::vector<int> strongest_tones(const std::vector<double>& frames, unsigned channels, double rate)
{
    // Each candidate tone is scored by correlating the channel with a complex exponential at its
    // frequency, which makes the score independent of phase. Over one second the tones complete
    // whole cycles and do not leak into one another.
    std::vector<int> found;
    const size_t n = frames.size() / channels;
    for (unsigned c = 0; c < channels; ++c) {
        int best = -1;
        // Starts below any possible power, so that even a silent channel yields an index; a tie
        // keeps the lower one.
        double best_power = -1;
        for (unsigned k = 0; k < channels; ++k) {
            std::complex<double> sum = 0;
            const double w = 2 * M_PI * (60 + 20 * k) / rate;
            for (size_t i = 0; i < n; ++i)
                sum += frames[i * channels + c] * std::polar(1.0, -w * (double)i);
            if (std::norm(sum) > best_power) {
                best_power = std::norm(sum);
                best = (int)k;
            }
        }
        found.push_back(best);
    }
    return found;
}

/* Surround layouts are stored in Vorbis's own channel order: what nyk
 * writes, ffmpeg decodes with every channel where it was, and what oggenc
 * makes of a WAV file reads back in the WAV file's order. */
TEST(Vorbis, SurroundChannelsStayWhereTheToolsPutThem)
{
    NYK_NEED_PROGRAM("ffmpeg");
    NYK_NEED_PROGRAM("oggenc");
    TempDir dir;
    const double rate = 48000;
    for (unsigned channels = 1; channels <= 8; ++channels) {
        SCOPED_TRACE(channels);
        std::vector<nyk_sample_t> samples(48000 * channels);
        // Channel c carries tone c, so the expected answer is 0, 1, 2 and so on. With three
        // channels, WAV order is left, right, centre and Vorbis order left, centre, right; a
        // missing reordering would give 0, 2, 1.
        std::vector<int> want;
        for (unsigned c = 0; c < channels; ++c) {
            want.push_back((int)c);
            for (size_t i = 0; i < 48000; ++i) {
                // Only the strongest tone counts, not its level, so a low-frequency channel may
                // lose much of its tone, such as the 160 Hz in the last of six, and still be
                // recognised.
                const double x = 0.4 * std::sin(2 * M_PI * (60 + 20 * c) * (double)i / rate);
                // A 16-bit value in the upper half of the sample, so that packing it into the WAV
                // file below loses nothing.
                samples[i * channels + c] = (nyk_sample_t)std::lround(32767 * x) * 65536;
            }
        }
        std::string ogg = dir.file("n.ogg");
        ASSERT_EQ(write_ogg(ogg, rate, channels, samples), NYK_SUCCESS);
        // Headerless 16-bit samples go to standard output, so the captured text is audio from its
        // first byte.
        auto ff = tool({"ffmpeg", "-v", "error", "-i", ogg, "-f", "s16le", "-"});
        ASSERT_EQ(ff.status, 0) << ff.err;
        std::vector<double> heard(ff.out.size() / 2);
        for (size_t i = 0; i < heard.size(); ++i)
            heard[i] = (int16_t)((uint8_t)ff.out[2 * i] | (uint8_t)ff.out[2 * i + 1] << 8);
        EXPECT_EQ(strongest_tones(heard, channels, rate), want) << "ffmpeg's decoding of nyk's";

        std::string src = dir.file("src.wav"), enc = dir.file("e.ogg");
        std::string data = nyk_test::pack_s16le(samples);
        write_file(src,
                   nyk_test::wav16_header((unsigned)rate, channels, (uint32_t)data.size()) + data);
        ASSERT_EQ(tool({"oggenc", "-Q", "-o", enc, src}).status, 0);
        decoded d = read_ogg(enc);
        ASSERT_TRUE(d.opened);
        EXPECT_EQ(strongest_tones(std::vector<double>(d.samples.begin(), d.samples.end()), channels,
                                  rate),
                  want)
            << "nyk's reading of oggenc's";
    }
}

TEST(Vorbis, CompressionNumberSetsQuality)
{
    NYK_NEED_PROGRAM("oggenc");
    TempDir dir;
    std::string src = dir.file("q.wav");
    auto v = nyk_test::gen_samples_bits(4410, 2, 16);
    std::string data = nyk_test::pack_s16le(v);
    write_file(src, nyk_test::wav16_header(44100, 2, (uint32_t)data.size()) + data);
    auto samples = sine(4410, 2, 44100);
    /* The encoder's nominal bitrate follows from quality, rate and channels
     * alone, so oggenc at the same quality must state the same one. */
    struct row {
        double compression;
        const char* oggenc_quality;
    };
    // Covers both ends of the accepted range, -1 and 10, and the case where no number is given.
    for (row r : {row{HUGE_VAL, "3"}, row{10, "10"}, row{-1, "-1"}, row{5, "5"}, row{0, "0"}}) {
        SCOPED_TRACE(r.oggenc_quality);
        std::string mine = dir.file("mine.ogg"), theirs = dir.file("theirs.ogg");
        ASSERT_EQ(write_ogg(mine, 44100, 2, samples, r.compression), NYK_SUCCESS);
        ASSERT_EQ(tool({"oggenc", "-Q", "-q", r.oggenc_quality, "-o", theirs, src}).status, 0);
        EXPECT_EQ(nominal_bitrate(read_file(mine)), nominal_bitrate(read_file(theirs)));
    }
}

TEST(Vorbis, CompressionOutsideRangeIsRefused)
{
    TempDir dir;
    // The fractional values lie close to the limits, so a check made after rounding 10.01 or
    // truncating -1.5 would let them through.
    for (double c : {11.0, -1.5, 10.01}) {
        SCOPED_TRACE(c);
        nyk_test::MessageLog log;
        EXPECT_EQ(write_ogg(dir.file("bad.ogg"), 44100, 1, sine(100, 1, 44100), c), -100);
        EXPECT_TRUE(log.has_part(1, "Vorbis compression quality nust be between -1 and 10"))
            << log.dump();
        EXPECT_FALSE(nyk_test::file_exists(dir.file("bad.ogg")));
    }
}

TEST(Vorbis, SerialNumberComesFromTheSharedGenerator)
{
    nyk_test::SavedGlobals saved;
    TempDir dir;
    auto samples = sine(1000, 1, 8000);
    nyk_get_globals()->ranqd1 = 12345;
    ASSERT_EQ(write_ogg(dir.file("a.ogg"), 8000, 1, samples), NYK_SUCCESS);
    nyk_get_globals()->ranqd1 = 12345;
    ASSERT_EQ(write_ogg(dir.file("b.ogg"), 8000, 1, samples), NYK_SUCCESS);
    uint32_t a = ogg_serial(read_file(dir.file("a.ogg")));
    EXPECT_EQ(a, ogg_serial(read_file(dir.file("b.ogg"))));
    // One step of a linear congruential generator in wrapping 32-bit arithmetic, with the top bit
    // cleared: 12345 * 1664525 + 1013904223 leaves 87628868 modulo 2^32. The match also shows that
    // the writer draws exactly once before taking its serial number.
    EXPECT_EQ(a, (12345u * 1664525u + 1013904223u) & 0x7fffffffu);
    /* The next output takes the next number. */
    ASSERT_EQ(write_ogg(dir.file("c.ogg"), 8000, 1, samples), NYK_SUCCESS);
    EXPECT_NE(a, ogg_serial(read_file(dir.file("c.ogg"))));
}

TEST(Vorbis, SeekLandsOnTheSample)
{
    TempDir dir;
    std::string path = dir.file("s.ogg");
    auto samples = sine(100000, 2, 44100, 440);
    ASSERT_EQ(write_ogg(path, 44100, 2, samples), NYK_SUCCESS);
    // The reference is a straight decoding, not the original samples, because the coding loss
    // would hide a seek that is slightly off.
    decoded all = read_ogg(path);
    for (uint64_t frame : {1ull, 4095ull, 50000ull, 99990ull}) {
        SCOPED_TRACE(frame);
        // Seek positions are in samples, so a stereo frame number is doubled: frame 4095 is sample
        // 8190.
        decoded part = read_ogg(path, frame * 2, 8192);
        ASSERT_TRUE(part.opened);
        // Must stop the test when too little arrived, since the loop below indexes part.samples up
        // to this bound. From frame 99990 only 10 frames, or 20 samples, are left.
        ASSERT_GE(part.samples.size(), std::min<size_t>(8192, all.samples.size() - frame * 2));
        for (size_t i = 0; i < std::min<size_t>(8192, all.samples.size() - frame * 2); ++i)
            ASSERT_LE(std::abs((part.samples[i] >> 16) - (all.samples[frame * 2 + i] >> 16)), 1)
                << i;
    }
    /* Beyond the end. */
    EXPECT_FALSE(read_ogg(path, 200000 * 2).opened);
}

TEST(Vorbis, ChainThatChangesChannelsStopsWithAMessage)
{
    TempDir dir;
    std::string mono = dir.file("m.ogg"), stereo = dir.file("s.ogg");
    ASSERT_EQ(write_ogg(mono, 44100, 1, sine(20000, 1, 44100)), NYK_SUCCESS);
    ASSERT_EQ(write_ogg(stereo, 44100, 2, sine(20000, 2, 44100)), NYK_SUCCESS);
    std::string chain = dir.file("chain.ogg");
    // Ogg streams may simply be joined end to end, which makes a chain whose second link has two
    // channels.
    write_file(chain, read_file(mono) + read_file(stereo));
    decoded d = read_ogg(chain);
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.channels, 1u);
    /* Never stereo frames passed off as mono ones. */
    EXPECT_LE(d.samples.size(), 20000u);
    // The reading must end with an error set, not look like an ordinary end of file.
    EXPECT_NE(d.errno_after, 0);
}

TEST(Vorbis, DamagedStreamsEndCleanly)
{
    TempDir dir;
    std::string good_path = dir.file("good.ogg");
    /* Noise, so that the audio fills several pages. */
    auto samples = nyk_test::gen_samples(44100, 2);
    ASSERT_EQ(write_ogg(good_path, 44100, 2, samples), NYK_SUCCESS);
    const std::string good = read_file(good_path);
    // Changing a byte breaks the checksum of the Ogg page that holds it, so the whole page is lost
    // to the decoder, not just one value.
    auto flip = [&](size_t at) {
        std::string s = good;
        s[at] = (char)(s[at] ^ 0x55);
        return s;
    };
    std::string garbage(5000, '\0');
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = (char)(i * 7919 % 251);
    std::string lying_length = good;
    /* A segment table that claims more than the page holds, on the first
     * audio page. */
    std::vector<size_t> pages;
    // Collects the page starts by their magic. The headers fill the first two pages, so index 2 is
    // where audio begins.
    for (size_t at = good.find("OggS"); at != std::string::npos; at = good.find("OggS", at + 1))
        pages.push_back(at);
    ASSERT_GE(pages.size(), 4u);
    const size_t audio_page = pages[2];
    // Byte 27 is the first entry of the segment table, right behind the fixed page header.
    lying_length[audio_page + 27] = (char)0xff;

    struct row {
        const char* name;
        std::string bytes;
        bool opens;
        const char* warning = nullptr;
    };
    // The 58 bytes of the first page are 27 of header, 1 lacing byte and the 30-byte
    // identification packet. The setup header is the last packet before the audio, so 100 bytes
    // ahead of the first audio page falls inside it.
    const row rows[] = {
        {"garbage", garbage, false},
        {"magic only", "OggS" + std::string(60, '\0'), false},
        {"first page only", good.substr(0, 58), false},
        {"cut in the headers", good.substr(0, 200), false},
        {"cut in the audio", good.substr(0, good.size() / 2), true},
        {"last byte missing", good.substr(0, good.size() - 1), true},
        {"flipped byte in the audio", flip(good.size() / 2), true,
         "Warning: hole in stream; probably harmless"},
        {"flipped byte in the setup header", flip(audio_page - 100), false},
        {"lying segment table", lying_length, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir.file("bad.ogg");
        write_file(path, r.bytes);
        // A new log for each row, in place before the file is opened, so a message from an earlier
        // row cannot satisfy this one.
        nyk_test::MessageLog log;
        decoded d = read_ogg(path);
        EXPECT_EQ(d.opened, r.opens);
        // Damage may cost audio but must not invent it; the bound leaves 4096 samples of slack
        // over the original.
        EXPECT_LE(d.samples.size(), samples.size() + 4096);
        if (!r.opens) {
            EXPECT_TRUE(log.has_part(1, "Input not an Ogg Vorbis audio stream")) << log.dump();
        }
        if (r.warning) {
            EXPECT_TRUE(log.has(2, r.warning)) << log.dump();
        }
    }
}

} // namespace
