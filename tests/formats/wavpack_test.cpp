/* The WavPack handler: every width and float round-trip bit-exactly, the
 * channel masks are the standard ones, wvunpack restores nyk's files and
 * nyk reads wavpack's files bit-exactly, sample counts are right after a
 * pipe and after an unknown length, seeking lands on the sample, and
 * damaged files end cleanly.  Tests whose tool is missing are skipped. */
#include "nyk/nyk.h"
#include "nyk_messages.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>
#include <wavpack/wavpack.h>

namespace
{

using nyk_test::read_file;
using nyk_test::TempDir;
using nyk_test::write_file;

// Signals generated at a given width go through write_stream into a temporary file and come back
// through read_stream as a decoded record, which the tests compare with the input. The wavpack and
// wvunpack programs and the WavPack library act as independent judges of the same files. Lengths
// and seek positions handed to the helpers count samples over all channels, while the count in a
// WavPack header is per channel, so the two differ by the channel factor. The library has to be
// initialised before a test opens anything, which a static object sees to.
nyk_test::RunResult tool(std::vector<std::string> argv) { return nyk_test::run(argv); }

// Constructed during static initialisation, so nyk_init has run by the time a test body starts and
// no test has to call it.
struct init_once {
    init_once() { nyk_init(); }
} const init;

struct layout {
    nyk_encoding_t encoding; /* WAVPACK or WAVPACKF */
    unsigned bits;
    unsigned channels;
};

// Used as a test name, so it has to be unique and made of letters, digits and underscores. The
// letter keeps 32-bit integer and float apart: 32ix2 against 32fx2.
std::string name_of(const layout& l)
{
    return std::to_string(l.bits) + (l.encoding == NYK_ENCODING_WAVPACKF ? "f" : "i") + "x" +
           std::to_string(l.channels);
}

/* The test signal at the layout's width, and what a file of the layout
 * gives back of it: for float, the sample rounded to 25 significant bits. */
std::vector<nyk_sample_t> source(const layout& l, size_t frames)
{
    return nyk_test::gen_samples_bits(frames, l.channels, l.bits, 7);
}
// Integer layouts pass through unchanged because source() already works at the layout's width.
// Float goes through the library's own conversions there and back, and the clip count needed by
// their signature is dropped.
std::vector<nyk_sample_t> as_stored(const layout& l, std::vector<nyk_sample_t> v)
{
    if (l.encoding == NYK_ENCODING_WAVPACKF) {
        uint64_t clips = 0;
        for (auto& x : v)
            x = nyk_f32_to_sample(nyk_sample_to_f32(x, clips), clips);
    }
    return v;
}

// Returns the status of nyk_close, or -100 when the open fails and -101 on a short write, so a
// failed assertion shows which stage broke. The announced length is in samples over all channels;
// leaving it at UINT64_MAX announces the true size.
int write_stream(const std::string& path, const char* type, nyk_encoding_t e, unsigned bits,
                 unsigned channels, const std::vector<nyk_sample_t>& samples,
                 uint64_t announced = UINT64_MAX)
{
    nyk_signalinfo_t sig = nyk_test::signal_of(
        44100, channels, 0, announced == UINT64_MAX ? samples.size() : announced);
    nyk_encodinginfo_t enc = nyk_test::encoding_of(e, bits);
    nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, &enc, type, nullptr, nullptr);
    if (!ft)
        return -100;
    /* Odd chunks, so blocks do not line up with writes. */
    for (size_t at = 0; at < samples.size();) {
        // A multiple of the channel count keeps each write to whole frames: stereo goes out 2474
        // samples at a time, and the last write takes what is left.
        size_t n = std::min(samples.size() - at, (size_t)channels * 1237);
        if (nyk_write(ft, samples.data() + at, n) != n) {
            nyk_close(ft);
            return -101;
        }
        at += n;
    }
    return nyk_close(ft);
}

// What a reader reported and delivered. The signal fields are copied straight after opening, so
// length is what the header or the library promised, to be checked against samples.size(), which
// is what really came.
struct decoded {
    bool opened = false;
    nyk_encoding_t encoding = NYK_ENCODING_UNKNOWN;
    unsigned bits = 0, channels = 0;
    double rate = 0;
    uint64_t length = 0, clips = 0;
    std::vector<nyk_sample_t> samples;
};

// A null type leaves the choice of format to detection. seek_to counts samples over all channels,
// and 0 means no seek at all. max_samples is tested between reads of up to 3000, so the result can
// run past it by as much as 2999 samples.
decoded read_stream(const std::string& path, const char* type = nullptr, uint64_t seek_to = 0,
                    size_t max_samples = SIZE_MAX)
{
    decoded d;
    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, type);
    if (!ft)
        return d;
    d.opened = true;
    d.encoding = ft->encoding.encoding;
    d.bits = ft->encoding.bits_per_sample;
    d.channels = ft->signal.channels;
    d.rate = ft->signal.rate;
    d.length = ft->signal.length;
    // A failed seek is reported as not opened, so a caller's check of that one flag covers both
    // the open and the seek.
    if (seek_to && nyk_seek(ft, seek_to, NYK_SEEK_SET) != NYK_SUCCESS) {
        nyk_close(ft);
        d.opened = false;
        return d;
    }
    std::vector<nyk_sample_t> buf(3000);
    size_t n;
    while (d.samples.size() < max_samples && (n = nyk_read(ft, buf.data(), buf.size())) > 0)
        d.samples.insert(d.samples.end(), buf.begin(), buf.begin() + (ptrdiff_t)n);
    // Taken after the loop, since clips are counted as samples are converted, and before
    // nyk_close, which ends the use of ft.
    d.clips = ft->clips;
    nyk_close(ft);
    return d;
}

/* What the WavPack library itself makes of a file. */
struct library_view {
    bool opened = false;
    int64_t frames = 0;
    int mask = 0, channels = 0, bytes = 0, mode = 0;
};
// Reads the file's properties without decoding audio. On failure the error text is dropped and
// opened stays false, so callers check that first.
library_view library_open(const std::string& path)
{
    library_view v;
    char error[128] = "";
    WavpackContext* wpc = WavpackOpenFileInput(path.c_str(), error, OPEN_NORMALIZE, 0);
    if (!wpc)
        return v;
    v.opened = true;
    // This counts frames, not samples over all channels as decoded::length does.
    v.frames = WavpackGetNumSamples64(wpc);
    v.mask = WavpackGetChannelMask(wpc);
    v.channels = WavpackGetNumChannels(wpc);
    v.bytes = WavpackGetBytesPerSample(wpc);
    v.mode = WavpackGetMode(wpc);
    WavpackCloseFile(wpc);
    return v;
}

// Four integer widths by three channel counts give 12 rows, and float adds 3, so each
// parameterised test runs 15 times.
std::vector<layout> all_layouts()
{
    std::vector<layout> rows;
    for (unsigned bits : {8u, 16u, 24u, 32u})
        for (unsigned ch : {1u, 2u, 6u})
            rows.push_back({NYK_ENCODING_WAVPACK, bits, ch});
    for (unsigned ch : {1u, 2u, 6u})
        rows.push_back({NYK_ENCODING_WAVPACKF, 32, ch});
    return rows;
}

class WavPackLayout : public testing::TestWithParam<layout>
{
};

// 10007 frames make eight writes of 1237 frames and a last one of 111, so the final short write is
// exercised too.
TEST_P(WavPackLayout, RoundTripIsBitExact)
{
    const layout l = GetParam();
    TempDir dir;
    std::string path = dir.file("rt.wv");
    auto v = source(l, 10007);
    ASSERT_EQ(write_stream(path, nullptr, l.encoding, l.bits, l.channels, v), NYK_SUCCESS);
    decoded d = read_stream(path);
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.encoding, l.encoding);
    EXPECT_EQ(d.bits, l.bits);
    EXPECT_EQ(d.channels, l.channels);
    EXPECT_EQ(d.rate, 44100);
    EXPECT_EQ(d.length, v.size());
    EXPECT_TRUE(d.samples == as_stored(l, v));
    // Full scale coming back from the file must not be counted as a clip, float included.
    EXPECT_EQ(d.clips, 0u);
}

/* nyk's file restored by wvunpack, and wavpack's file of the same WAV read
 * by nyk, both give the samples back exactly. */
TEST_P(WavPackLayout, ToolsAgreeBitExactly)
{
    NYK_NEED_PROGRAM("wavpack");
    NYK_NEED_PROGRAM("wvunpack");
    const layout l = GetParam();
    TempDir dir;
    auto v = source(l, 5003);
    auto stored = as_stored(l, v);

    // First direction: nyk packs, wvunpack restores a WAV, and nyk's WAV reader supplies the
    // samples to compare. A mismatch here can therefore also come from the WAV reader.
    std::string mine = dir.file("mine.wv"), unpacked = dir.file("unpacked.wav");
    ASSERT_EQ(write_stream(mine, nullptr, l.encoding, l.bits, l.channels, v), NYK_SUCCESS);
    auto r = tool({"wvunpack", "-q", "-y", mine, "-o", unpacked});
    ASSERT_EQ(r.status, 0) << r.err;
    decoded back = read_stream(unpacked);
    ASSERT_TRUE(back.opened);
    EXPECT_EQ(back.channels, l.channels);
    EXPECT_TRUE(back.samples == stored);

    std::string wav = dir.file("src.wav"), theirs = dir.file("theirs.wv");
    // WAV holds 8-bit audio as unsigned and wider integers as signed, so the source file needs the
    // encoding that fits its width. The samples compare equal all the same, because the reader
    // turns both into the same sample type.
    nyk_encoding_t wav_enc = l.encoding == NYK_ENCODING_WAVPACKF ? NYK_ENCODING_FLOAT
                             : l.bits == 8                       ? NYK_ENCODING_UNSIGNED
                                                                 : NYK_ENCODING_SIGN2;
    ASSERT_EQ(write_stream(wav, "wav", wav_enc, l.bits, l.channels, v), NYK_SUCCESS);
    r = tool({"wavpack", "-q", "-y", wav, "-o", theirs});
    ASSERT_EQ(r.status, 0) << r.err;
    // Second direction: wavpack packed this file, so the encoding and width checked below come
    // from a header nyk did not write.
    decoded d = read_stream(theirs);
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.encoding, l.encoding);
    EXPECT_EQ(d.bits, l.bits);
    EXPECT_EQ(d.length, stored.size());
    EXPECT_TRUE(d.samples == stored);
}

// The lambda puts the layout in place of an index, giving names such as
// Layouts/WavPackLayout.RoundTripIsBitExact/16ix2.
INSTANTIATE_TEST_SUITE_P(Layouts, WavPackLayout, testing::ValuesIn(all_layouts()),
                         [](const testing::TestParamInfo<layout>& i) { return name_of(i.param); });

TEST(WavPack, ChannelMasks)
{
    TempDir dir;
    // Each bit is a speaker in the WAVE order, starting with front left, front right and front
    // centre. Mono is the exception, sitting on the centre (0x4); the other rows set the lowest
    // bits, one per channel, so 6 channels give 0x3f.
    const struct {
        unsigned channels;
        int mask;
    } rows[] = {{1, 0x4}, {2, 0x3}, {3, 0x7}, {4, 0xf}, {5, 0x1f}, {6, 0x3f}, {8, 0xff}};
    for (auto r : rows) {
        SCOPED_TRACE(r.channels);
        std::string path = dir.file("m.wv");
        ASSERT_EQ(write_stream(path, nullptr, NYK_ENCODING_WAVPACK, 16, r.channels,
                               nyk_test::gen_samples_bits(100, r.channels, 16)),
                  NYK_SUCCESS);
        // The mask is checked through the WavPack library, as the decoded record carries none.
        library_view v = library_open(path);
        ASSERT_TRUE(v.opened);
        EXPECT_EQ(v.channels, (int)r.channels);
        EXPECT_EQ(v.mask, r.mask);
    }
}

TEST(WavPack, RateGivenByTheUserWinsWithAWarning)
{
    TempDir dir;
    std::string path = dir.file("r.wv");
    ASSERT_EQ(write_stream(path, nullptr, NYK_ENCODING_WAVPACK, 16, 1,
                           nyk_test::gen_samples_bits(100, 1, 16)),
              NYK_SUCCESS);
    // The log has to exist before the open, because the warning is issued while the file is being
    // opened.
    nyk_test::MessageLog log;
    nyk_signalinfo_t asked = nyk_test::signal_of(8000, 0);
    nyk_format_t* ft = nyk_open_read(path.c_str(), &asked, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    // The handle carries the rate asked for, while the warning quotes the 44100 that write_stream
    // put in the file.
    EXPECT_EQ(ft->signal.rate, 8000);
    EXPECT_TRUE(log.has(2, "`" + path + "': overriding sample rate (44100 Hz in the file)"))
        << log.dump();
    nyk_close(ft);
}

/* An unknown or wrong announced length is put right in the first block on
 * close. */
TEST(WavPack, CountIsPatchedOnAFile)
{
    TempDir dir;
    auto v = nyk_test::gen_samples_bits(30011, 2, 24);
    // The true size is 60022 samples, 30011 in each of two channels, so 200 announces too few and
    // 90000 too many.
    for (uint64_t announced : {(uint64_t)0, NYK_LENGTH_UNKNOWN, (uint64_t)200, (uint64_t)90000}) {
        SCOPED_TRACE(announced);
        std::string path = dir.file("u.wv");
        ASSERT_EQ(write_stream(path, nullptr, NYK_ENCODING_WAVPACK, 24, 2, v, announced),
                  NYK_SUCCESS);
        std::string head = read_file(path).substr(0, 16);
        // The count is little-endian at byte 12: 0x753b is 30011, frames rather than samples. The
        // explicit length 4 keeps the two zero bytes, at which a plain literal would end.
        EXPECT_EQ(head.substr(12, 4), std::string("\x3b\x75\x00\x00", 4)); /* 30011 */
        // Read through a pipe, the file cannot be searched for its last block, so a right length
        // has to come from the patched header.
        decoded d = read_stream("|cat " + path);
        EXPECT_EQ(d.length, v.size());
        EXPECT_TRUE(d.samples == v);
    }
}

/* Without a length, a pipe cannot be patched: the count stays unknown, and
 * both wvunpack and nyk still read every sample. */
TEST(WavPack, PipeWithoutLengthKeepsUnknownCount)
{
    TempDir dir;
    auto v = nyk_test::gen_samples_bits(20000, 2, 16, 9);
    std::string raw = nyk_test::pack_s16le(v);
    nyk_test::RunOptions stdin_raw;
    stdin_raw.input = raw;
    // Both ends are pipes: raw samples come in on stdin without a length, and the packed stream
    // leaves on stdout, where the writer cannot go back to its first block.
    auto r =
        nyk_test::run_nyk({"-t", "s16", "-r", "44100", "-c", "2", "-", "-t", "wv", "-"}, stdin_raw);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string path = dir.file("p.wv");
    write_file(path, r.out);
    /* All ones in the first block's 32-bit count stand for unknown. */
    ASSERT_GT(r.out.size(), 16u);
    EXPECT_EQ(r.out.substr(0, 4), "wvpk");
    EXPECT_EQ(r.out.substr(12, 4), std::string(4, '\xff'));
    /* From a pipe the count stays unknown; a file the library can search
     * for its last block. */
    decoded piped = read_stream("|cat " + path);
    EXPECT_EQ(piped.length, 0u);
    EXPECT_TRUE(piped.samples == v);
    decoded d = read_stream(path);
    EXPECT_EQ(d.length, v.size());
    EXPECT_TRUE(d.samples == v);
    // Tested here rather than skipping at the top, so the checks of nyk's own reading still run
    // without wvunpack.
    if (nyk_test::have_program("wvunpack")) {
        auto u = tool({"wvunpack", "-q", "-y", path, "-o", dir.file("p.wav")});
        EXPECT_EQ(u.status, 0) << u.err;
        EXPECT_TRUE(read_stream(dir.file("p.wav")).samples == v);
    }
}

/* Floats beyond full scale, written by the library directly. */
TEST(WavPack, FloatBeyondFullScaleClips)
{
    std::string file;
    // The library hands over each packed piece with the id given at opening, here the string that
    // collects the file. Returning 1 reports success; 0 would make the packing fail.
    auto out = [](void* id, void* data, int32_t n) {
        static_cast<std::string*>(id)->append(static_cast<char*>(data), (size_t)n);
        return 1;
    };
    WavpackContext* wpc = WavpackOpenFileOutput(out, &file, nullptr);
    WavpackConfig config{};
    config.bits_per_sample = 32;
    config.bytes_per_sample = 4;
    config.num_channels = 1;
    config.channel_mask = 4;
    config.sample_rate = 8000;
    // 127 is the exponent of 1.0 in a 32-bit float, which declares full scale to be 1.0. With
    // another value the reader would have to scale the samples.
    config.float_norm_exp = 127;
    ASSERT_TRUE(WavpackSetConfiguration64(wpc, &config, 5, nullptr));
    ASSERT_TRUE(WavpackPackInit(wpc));
    const float values[] = {1.5f, 0.5f, -1.0f, 1.0f, -2.0f};
    int32_t packed[5];
    // The library takes float audio as int32_t words holding the bit patterns, so the bytes are
    // copied and not converted.
    std::memcpy(packed, values, sizeof packed);
    ASSERT_TRUE(WavpackPackSamples(wpc, packed, 5));
    // Pushes out the block still being filled; five samples do not fill one, so without this the
    // audio would be missing from the file.
    ASSERT_TRUE(WavpackFlushSamples(wpc));
    WavpackCloseFile(wpc);

    TempDir dir;
    write_file(dir.file("f.wv"), file);
    decoded d = read_stream(dir.file("f.wv"));
    ASSERT_TRUE(d.opened);
    EXPECT_EQ(d.encoding, NYK_ENCODING_WAVPACKF);
    // A float is scaled by 2^31: 0.5 becomes 0x40000000 and -1.0 is exactly the lowest sample. 1.0
    // would be 2^31, one above the largest sample, so it is held at NYK_SAMPLE_MAX.
    EXPECT_EQ(d.samples, (std::vector<nyk_sample_t>{NYK_SAMPLE_MAX, 0x40000000, NYK_SAMPLE_MIN,
                                                    NYK_SAMPLE_MAX, NYK_SAMPLE_MIN}));
    EXPECT_EQ(d.clips, 2u); /* 1.5 and -2.0; +1.0 is full scale without a clip */
}

TEST(WavPack, WritingClipsAtTheTopOfEachWidth)
{
    TempDir dir;
    const std::vector<nyk_sample_t> v = {NYK_SAMPLE_MAX, NYK_SAMPLE_MIN, 0x7f7fffff, 0x7fff7fff};
    struct row {
        unsigned bits;
        std::vector<nyk_sample_t> back;
        uint64_t clips;
    };
    // Narrowing rounds to nearest by adding half a step, and a sum past the top clips. At 8 bits,
    // 0x7f7fffff + 0x800000 is 0x7fffffff, which still fits and gives 0x7f, but 0x7fff7fff +
    // 0x800000 overflows and counts as a clip. At 16 bits the half step is 0x8000, so 0x7fff7fff
    // reaches just 0x7fffffff and fits. 32 bits need no rounding and cannot clip.
    const row rows[] = {
        {8, {0x7f000000, NYK_SAMPLE_MIN, 0x7f000000, 0x7f000000}, 2},
        {16, {0x7fff0000, NYK_SAMPLE_MIN, 0x7f800000, 0x7fff0000}, 1},
        {24, {0x7fffff00, NYK_SAMPLE_MIN, 0x7f800000, 0x7fff8000}, 1},
        {32, v, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.bits);
        // Opened directly instead of through write_stream, which closes the handle and returns a
        // status, leaving no way to see the clip count.
        nyk_signalinfo_t sig = nyk_test::signal_of(8000, 1, 0, v.size());
        nyk_encodinginfo_t enc = nyk_test::encoding_of(NYK_ENCODING_WAVPACK, r.bits);
        std::string path = dir.file("c.wv");
        nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, &enc, nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        ASSERT_EQ(nyk_write(ft, v.data(), v.size()), v.size());
        EXPECT_EQ(ft->clips, r.clips);
        ASSERT_EQ(nyk_close(ft), NYK_SUCCESS);
        EXPECT_EQ(read_stream(path).samples, r.back);
    }
}

TEST(WavPack, SeekLandsOnTheSample)
{
    TempDir dir;
    std::string path = dir.file("s.wv");
    auto v = nyk_test::gen_samples_bits(200000, 2, 16, 4);
    ASSERT_EQ(write_stream(path, nullptr, NYK_ENCODING_WAVPACK, 16, 2, v), NYK_SUCCESS);
    // The last position is the final frame: 399998 of 400000 samples are skipped and 2 remain.
    for (uint64_t frame : {1ull, 7777ull, 100000ull, 199999ull}) {
        SCOPED_TRACE(frame);
        decoded d = read_stream(path, nullptr, frame * 2, 6000);
        ASSERT_TRUE(d.opened);
        size_t n = std::min<size_t>(d.samples.size(), v.size() - frame * 2);
        // Without a lower bound on n, a reader that returned nothing after the seek would pass the
        // comparison below. Near the end the bound shrinks to what the file still holds.
        ASSERT_GE(n, std::min<size_t>(6000, v.size() - frame * 2));
        EXPECT_TRUE(std::equal(d.samples.begin(), d.samples.begin() + (ptrdiff_t)n,
                               v.begin() + (ptrdiff_t)(frame * 2)));
    }
}

TEST(WavPack, DamagedFilesEndCleanly)
{
    TempDir dir;
    std::string good_path = dir.file("good.wv");
    auto v = nyk_test::gen_samples_bits(100000, 2, 16, 2);
    ASSERT_EQ(write_stream(good_path, nullptr, NYK_ENCODING_WAVPACK, 16, 2, v), NYK_SUCCESS);
    const std::string good = read_file(good_path);
    // Overwrites four bytes of a copy, lowest byte first as WavPack headers store them. The
    // offsets used below are the block size at 4, the total count at 12 and the block's own count
    // at 20.
    auto patched = [&](size_t at, uint32_t value) {
        std::string s = good;
        for (int i = 0; i < 4; ++i)
            s[at + (size_t)i] = (char)(value >> (8 * i));
        return s;
    };
    std::string flipped = good;
    // One bit changes in the middle of the file, far from the first header, so the file still
    // opens and the damage shows up during decoding.
    flipped[good.size() / 2] = (char)(flipped[good.size() / 2] ^ 0x10);
    std::string garbage(4000, '\0');
    for (size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = (char)(i * 7919 % 253);

    struct row {
        const char* name;
        std::string bytes;
        bool opens;
        const char* message; /* expected in a failure or warning, or null */
    };
    // Files whose first block is incomplete must be refused; those cut or damaged later, or with a
    // false header field, must open and then end. A block size of 24 covers just the rest of the
    // 32-byte header after its first 8 bytes, leaving no room for audio.
    const row rows[] = {
        {"garbage", garbage, false, "not compatible with this version of WavPack file!"},
        {"magic only", "wvpk", false, nullptr},
        {"header cut short", good.substr(0, 20), false, nullptr},
        {"first block cut short", good.substr(0, 200), false, nullptr},
        {"cut in half", good.substr(0, good.size() / 2), true, nullptr},
        {"last byte missing", good.substr(0, good.size() - 1), true, nullptr},
        {"flipped bit in the audio", flipped, true, "damaged WavPack block"},
        {"block size far too large", patched(4, 0x00ffffff), true, nullptr},
        {"block size too small", patched(4, 24), true, nullptr},
        {"total samples lying high", patched(12, 0x7fffffff), true, nullptr},
        {"total samples zero", patched(12, 0), true, nullptr},
        {"block samples lying high", patched(20, 0x7fffffff), true, nullptr},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir.file("bad.wv");
        write_file(path, r.bytes);
        nyk_test::MessageLog log;
        // Naming the type sends even the garbage to the WavPack reader instead of leaving it to
        // detection.
        decoded d = read_stream(path, "wv");
        EXPECT_EQ(d.opened, r.opens) << log.dump();
        // Damage may lose audio but must not make the reader deliver more than was packed, even
        // where a header claims a far larger count.
        EXPECT_LE(d.samples.size(), v.size());
        if (!r.opens) {
            EXPECT_GE(log.count(1), 1u);
        }
        if (r.message) {
            // The text is looked for among warnings (2) if the file opens and among failures (1)
            // if it is refused.
            EXPECT_TRUE(log.has_part(r.opens ? 2 : 1, r.message)) << log.dump();
        }
    }
}

} // namespace
