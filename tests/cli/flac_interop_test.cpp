/* FLAC files exchanged with the flac and metaflac tools: what flac writes at
 * every depth, channel count, rate range, level and block size is read by
 * value; what nyk writes passes flac -t, decodes to the exact input and shows
 * its comments and seek table to metaflac; seeks give what flac --skip
 * gives; pipes work both ways.  Without the tools the tests are skipped. */
#include "nyk/nyk.h"
#include "nyk_test.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nyk_test::RunResult;
using nyk_test::TempDir;

// Takes the whole command line, program name first, unlike run_nyk, which is handed just the
// arguments.
RunResult tool(std::vector<std::string> argv, const nyk_test::RunOptions& opts = {})
{
    return nyk_test::run(argv, opts);
}

/* Little-endian, low-aligned integers of bits significant bits in `bytes`
 * bytes each: what flac reads as raw input and writes as raw output. */
std::string pack_low(const std::vector<int32_t>& top_aligned, unsigned bits, unsigned bytes)
{
    std::string s;
    s.reserve(top_aligned.size() * bytes);
    // The first shift is arithmetic and drops the bits below the sample's precision; the second
    // moves the value to the top of its container, leaving zeros beneath. With 12 bits in 2 bytes,
    // 0x12345678 becomes 0x123, then 0x1230, and is written as 30 12. For whole-byte depths the
    // second shift is 0. bits must lie in 1 to 32 and bytes * 8 must be at least bits and at most
    // 32, or a shift count leaves its valid range.
    for (int32_t v : top_aligned) {
        uint32_t low = (uint32_t)(v >> (32 - bits)) << (8 * bytes - bits);
        for (unsigned b = 0; b < bytes; ++b)
            s.push_back((char)(low >> (8 * b)));
    }
    return s;
}

// At 32 bits in 4 bytes both shifts in pack_low are 0, so the samples come out unchanged, low byte
// first.
std::string pack_s32(const std::vector<int32_t>& v) { return pack_low(v, 32, 4); }

/* A WAVE_FORMAT_EXTENSIBLE file with `bits` valid bits in containers of
 * whole bytes: flac's raw input takes only whole-byte depths. */
std::string extensible_wav(const std::vector<int32_t>& v, unsigned rate, unsigned channels,
                           unsigned bits)
{
    // Rounds up to whole bytes: 12 bits give (12 + 7) / 8 * 8 = 16, and 20 bits give 24.
    const unsigned container = (bits + 7) / 8 * 8;
    /* Valid bits sit at the top of the container. */
    std::string data = pack_low(v, bits, container / 8);
    std::string fmt;
    // The fields must follow in this order. The format tag says that the real format is in the
    // GUID at the end; 22 is the size of the extension that starts with the valid bits, and the 0
    // after those is the channel mask, which names no speakers. Byte rate and block size count
    // containers, not valid bits.
    nyk_test::put_le16(fmt, 0xFFFE);
    nyk_test::put_le16(fmt, (uint16_t)channels);
    nyk_test::put_le32(fmt, rate);
    nyk_test::put_le32(fmt, rate * channels * container / 8);
    nyk_test::put_le16(fmt, (uint16_t)(channels * container / 8));
    nyk_test::put_le16(fmt, (uint16_t)container);
    nyk_test::put_le16(fmt, 22);
    nyk_test::put_le16(fmt, (uint16_t)bits);
    nyk_test::put_le32(fmt, 0);
    static const uint8_t pcm_guid[16] = {1,    0, 0, 0,    0, 0,    0x10, 0,
                                         0x80, 0, 0, 0xAA, 0, 0x38, 0x9B, 0x71};
    fmt.append((const char*)pcm_guid, 16);
    // The RIFF size written below counts from "WAVE" to the end of the data, so body is completed
    // first; the 8 bytes of "RIFF" and the size itself are left out of it.
    std::string body = "WAVEfmt ";
    nyk_test::put_le32(body, (uint32_t)fmt.size());
    body += fmt + "data";
    nyk_test::put_le32(body, (uint32_t)data.size());
    body += data;
    std::string wav = "RIFF";
    nyk_test::put_le32(wav, (uint32_t)body.size());
    return wav + body;
}

/* The bytes after the metadata blocks. */
std::string audio_frames(const std::string& flac)
{
    // Starts behind the 4-byte "fLaC" marker.
    size_t p = 4;
    while (p + 4 <= flac.size()) {
        // A metadata block header is 4 bytes: the top bit of the first marks the last block, and
        // the other three hold the big-endian length of what follows. A first header of 00 00 00
        // 22 means 34 bytes, so p goes from 4 to 42. The casts to uint8_t keep bytes above 0x7F
        // from being sign-extended into the length.
        bool last = (uint8_t)flac[p] & 0x80;
        p += 4 + ((size_t)(uint8_t)flac[p + 1] << 16 | (size_t)(uint8_t)flac[p + 2] << 8 |
                  (uint8_t)flac[p + 3]);
        if (last)
            break;
    }
    // Metadata that reaches or runs past the end of the file gives an empty string, so callers
    // that compare two results should also check that they are not empty.
    return p < flac.size() ? flac.substr(p) : std::string();
}

// GoogleTest builds a new fixture object for each test, so dir is constructed anew each time and
// the short file names can be reused from test to test.
class FlacInterop : public testing::Test
{
  protected:
    TempDir dir;
    std::string f(const std::string& name) const { return dir.file(name); }
};

/* ------------------------------------------------- files flac writes */

struct read_case {
    const char* name;
    unsigned bits, channels, rate, level;
    std::vector<std::string> extra; /* more flac options */
};

// The parameter comes in through WithParamInterface because FlacInterop already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class FlacReadsWhatFlacWrites : public FlacInterop, public testing::WithParamInterface<read_case>
{
};

TEST_P(FlacReadsWhatFlacWrites, EverySampleAtFullScale)
{
    NYK_NEED_PROGRAM("flac");
    NYK_NEED_PROGRAM("metaflac");
    const read_case& c = GetParam();
    // A tenth of a second plus 777 frames keeps the length off a multiple of the block sizes given
    // in the table, so that the last block is a short one: at 44100 Hz there are 5187 frames, and
    // blocks of 192 leave 3 over.
    const size_t frames = c.rate / 10 + 777;
    auto v = nyk_test::gen_samples_bits(frames, c.channels, c.bits, c.bits + c.channels);
    std::vector<std::string> enc = {"flac", "-s",        "-f", "-" + std::to_string(c.level),
                                    "-o",   f("in.flac")};
    // Raw input has no header, so byte order, sign, channels, depth and rate all go on the command
    // line. The 12-bit and 20-bit rows take the other branch, where the WAV header carries them.
    if (c.bits % 8 == 0) {
        nyk_test::write_file(f("in.raw"), pack_low(v, c.bits, c.bits / 8));
        for (const char* a : {"--force-raw-format", "--endian=little", "--sign=signed"})
            enc.push_back(a);
        enc.push_back("--channels=" + std::to_string(c.channels));
        enc.push_back("--bps=" + std::to_string(c.bits));
        enc.push_back("--sample-rate=" + std::to_string(c.rate));
        enc.insert(enc.end(), c.extra.begin(), c.extra.end());
        enc.push_back(f("in.raw"));
    } else {
        nyk_test::write_file(f("in.wav"), extensible_wav(v, c.rate, c.channels, c.bits));
        // The header's channel mask is 0, so there is no speaker layout to map; flac is told to
        // take the channels as they are stored.
        enc.push_back("--channel-map=none");
        enc.insert(enc.end(), c.extra.begin(), c.extra.end());
        enc.push_back(f("in.wav"));
    }
    RunResult e = tool(enc);
    ASSERT_EQ(e.status, 0) << e.err;

    RunResult r = nyk_test::run_nyk({f("in.flac"), "-t", "s32", f("out.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    // The source samples are top-aligned, so reading c.bits of precision into 32 bits must give
    // them back with zeros in the low bits.
    EXPECT_TRUE(nyk_test::read_file(f("out.raw")) == pack_s32(v)) << "nyk differs from the source";
    // flac decodes its own file as a cross-check: if this comparison fails too, the input was not
    // encoded as intended and nyk is not the suspect. It is limited to whole-byte depths because
    // the result is raw output.
    if (c.bits % 8 == 0) {
        RunResult d = tool({"flac", "-s", "-d", "-f", "--force-raw-format", "--endian=little",
                            "--sign=signed", "-o", f("dec.raw"), f("in.flac")});
        ASSERT_EQ(d.status, 0) << d.err;
        EXPECT_TRUE(nyk_test::read_file(f("dec.raw")) == pack_low(v, c.bits, c.bits / 8));
    }
    RunResult info = nyk_test::run_personality("nyki", {f("in.flac")});
    EXPECT_NE(info.out.find("Precision      : " + std::to_string(c.bits) + "-bit"),
              std::string::npos)
        << info.out;
    // The bound is written i + 1 < size() because size() - 1 would wrap round for the rows with no
    // extra options. Each word after a "-T" is a tag that nyki has to show, such as TITLE=x.
    for (size_t i = 0; i + 1 < c.extra.size(); ++i)
        if (c.extra[i] == "-T") {
            EXPECT_NE(info.out.find(c.extra[i + 1]), std::string::npos) << info.out;
        }
}

/* Depths 8 to 32, 1 to 8 channels, 8 kHz to 384 kHz, every level, block
 * sizes from 192 to 16384, with and without seek table, padding and tags. */
const read_case read_cases[] = {
    {"S8Mono8kLevel0", 8, 1, 8000, 0, {}},
    {"S12Stereo22kLevel3", 12, 2, 22050, 3, {}},
    {"S16Stereo44kLevel5TagsPadding",
     16,
     2,
     44100,
     5,
     {"-T", "TITLE=x", "-T", "ARTIST=y", "--padding=4096"}},
    {"S16SevenCh11kLevel4NoSeekTableNoPadding",
     16,
     7,
     11025,
     4,
     {"--no-seektable", "--no-padding"}},
    {"S20ThreeCh48kLevel6", 20, 3, 48000, 6, {}},
    {"S24SixCh96kLevel8Blocks16384", 24, 6, 96000, 8, {"-b", "16384"}},
    {"S32EightCh384kLevel1", 32, 8, 384000, 1, {"--lax"}},
    {"S24FourCh192kLevel2Blocks576", 24, 4, 192000, 2, {"-b", "576"}},
    {"S16FiveCh32kLevel7Blocks1152SeekEverySecond", 16, 5, 32000, 7, {"-b", "1152", "-S", "1s"}},
    {"S16Stereo44kLevel8Blocks192", 16, 2, 44100, 8, {"-b", "192"}},
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique, which limits what the name field of a new row may hold.
INSTANTIATE_TEST_SUITE_P(Flac, FlacReadsWhatFlacWrites, testing::ValuesIn(read_cases),
                         [](const auto& i) { return std::string(i.param.name); });

/* ---------------------------------------------------- files nyk writes */

struct write_case {
    const char* name;
    unsigned bits, channels, rate, level;
    double seconds;
    unsigned seek_points; /* one every ten seconds */
};

class FlacToolsReadWhatNykWrites : public FlacInterop,
                                   public testing::WithParamInterface<write_case>
{
};

TEST_P(FlacToolsReadWhatNykWrites, TestDecodeAndList)
{
    NYK_NEED_PROGRAM("flac");
    NYK_NEED_PROGRAM("metaflac");
    const write_case& c = GetParam();
    const size_t frames = (size_t)(c.rate * c.seconds);
    auto v = nyk_test::gen_samples_bits(frames, c.channels, c.bits, 9);
    // Rows need a whole-byte depth: bits / 8 is both the sample size here and the digit of the
    // type name below, so 24 bits are written as 3 bytes and read as s3.
    std::string raw = pack_low(v, c.bits, c.bits / 8);
    nyk_test::write_file(f("in.raw"), raw);
    RunResult w = nyk_test::run_nyk({"-t", "s" + std::to_string(c.bits / 8), "-r",
                                     std::to_string(c.rate), "-c", std::to_string(c.channels),
                                     f("in.raw"), "-C", std::to_string(c.level), "--comment",
                                     "Title=abc", "--add-comment", "plain words", f("out.flac")});
    ASSERT_EQ(w.status, 0) << w.err;

    RunResult t = tool({"flac", "-s", "-t", f("out.flac")});
    EXPECT_EQ(t.status, 0) << t.err;
    RunResult d = tool({"flac", "-s", "-d", "-f", "--force-raw-format", "--endian=little",
                        "--sign=signed", "-o", f("dec.raw"), f("out.flac")});
    ASSERT_EQ(d.status, 0) << d.err;
    EXPECT_TRUE(nyk_test::read_file(f("dec.raw")) == raw) << "flac -d differs from the input";

    RunResult l = tool({"metaflac", "--list", f("out.flac")});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("comment[0]: Title=abc"), std::string::npos) << l.out;
    // The second comment was given without a "name=" part, and is expected to be stored under the
    // name Comment.
    EXPECT_NE(l.out.find("comment[1]: Comment=plain words"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("bits-per-sample: " + std::to_string(c.bits)), std::string::npos);
    EXPECT_NE(l.out.find("total samples: " + std::to_string(frames)), std::string::npos);
    EXPECT_NE(l.out.find("seek points: " + std::to_string(c.seek_points)), std::string::npos)
        << l.out;
    EXPECT_EQ(l.out.find("frame_samples=0"), std::string::npos) << "a point was left unfilled";

    /* The level is libFLAC's preset of that number: flac at the same level
     * writes the same frames. */
    RunResult e =
        tool({"flac", "-s", "-f", "-" + std::to_string(c.level), "--force-raw-format",
              "--endian=little", "--sign=signed", "--channels=" + std::to_string(c.channels),
              "--bps=" + std::to_string(c.bits), "--sample-rate=" + std::to_string(c.rate), "-o",
              f("tool.flac"), f("in.raw")});
    ASSERT_EQ(e.status, 0) << e.err;
    // Just the audio frames are compared, since the metadata of the two files may differ, for
    // example in the tags that only nyk was given.
    std::string frames_nyk = audio_frames(nyk_test::read_file(f("out.flac")));
    // audio_frames returns an empty string when it finds no audio, and two empty strings would
    // pass the comparison below.
    EXPECT_GT(frames_nyk.size(), 100u);
    EXPECT_TRUE(frames_nyk == audio_frames(nyk_test::read_file(f("tool.flac"))));
}

// The last number follows from the length: 25 seconds with a point every ten have points at 0, 10
// and 20 seconds, so 3, while the rows shorter than ten seconds have the one at the start.
const write_case write_cases[] = {
    {"S8Mono8kLevel0TwentyFiveSeconds", 8, 1, 8000, 0, 25, 3},
    {"S16Stereo44kLevel5", 16, 2, 44100, 5, 1.5, 1},
    {"S16Stereo44101Level3NotStreamable", 16, 2, 44101, 3, 1, 1},
    {"S24SixCh96kLevel8", 24, 6, 96000, 8, 0.5, 1},
    {"S24EightCh192kLevel1", 24, 8, 192000, 1, 0.3, 1},
    {"S16ThreeCh384kLevel6", 16, 3, 384000, 6, 0.3, 1},
};

INSTANTIATE_TEST_SUITE_P(Flac, FlacToolsReadWhatNykWrites, testing::ValuesIn(write_cases),
                         [](const auto& i) { return std::string(i.param.name); });

/* The output leaves room after the tags, so metaflac edits them in place:
 * the file keeps its size and its audio where it was. */
TEST_F(FlacInterop, TagsAreEditedInPlace)
{
    NYK_NEED_PROGRAM("flac");
    NYK_NEED_PROGRAM("metaflac");
    auto v = nyk_test::gen_samples_bits(20000, 2, 16, 5);
    nyk_test::write_file(f("in.raw"), pack_low(v, 16, 2));
    RunResult w = nyk_test::run_nyk({"-t", "s16", "-r", "44100", "-c", "2", f("in.raw"),
                                     "--comment", "Title=abc", f("out.flac")});
    ASSERT_EQ(w.status, 0) << w.err;
    RunResult l = tool({"metaflac", "--list", "--block-type=PADDING", f("out.flac")});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find("length: 8192"), std::string::npos) << l.out;

    // Each tag takes a 4-byte length and its text: 4 + 207 for Artist and 4 + 9 for Album, 224
    // bytes together. That fits in the 8192 bytes of padding, which shrinks by as much, so the
    // file size stays the same.
    const std::string before = nyk_test::read_file(f("out.flac"));
    RunResult e = tool({"metaflac", "--set-tag=Artist=" + std::string(200, 'x'),
                        "--set-tag=Album=def", f("out.flac")});
    ASSERT_EQ(e.status, 0) << e.err;
    const std::string after = nyk_test::read_file(f("out.flac"));
    EXPECT_EQ(after.size(), before.size());
    EXPECT_TRUE(audio_frames(after) == audio_frames(before));
    RunResult t = tool({"metaflac", "--show-tag=Album", f("out.flac")});
    EXPECT_EQ(t.out, "Album=def\n");
}

/* --------------------------------------------------------------- seeking */

TEST_F(FlacInterop, SeekGivesWhatFlacSkipGives)
{
    NYK_NEED_PROGRAM("flac");
    NYK_NEED_PROGRAM("metaflac");
    // The source has 3 * 44100 + 11 = 132311 frames, so the largest skip below, 132310, leaves
    // exactly one frame to read.
    const unsigned rate = 44100, channels = 2;
    auto v = nyk_test::gen_samples_bits(3 * rate + 11, channels, 16, 21);
    nyk_test::write_file(f("in.raw"), pack_low(v, 16, 2));
    /* With flac's seek table, and without one (the decoder then searches
     * the frames), also with small blocks. */
    const std::vector<std::vector<std::string>> variants = {
        {"-5"}, {"-5", "--no-seektable"}, {"-8", "-b", "1000", "--no-seektable"}};
    // The seeks go through the library inside this process rather than through the nyk program, so
    // it has to be initialised first.
    nyk_init();
    for (const auto& variant : variants) {
        std::vector<std::string> enc = {
            "flac",          "-s",           "-f",       "--force-raw-format",  "--endian=little",
            "--sign=signed", "--channels=2", "--bps=16", "--sample-rate=44100", "-o",
            f("s.flac")};
        enc.insert(enc.end(), variant.begin(), variant.end());
        enc.push_back(f("in.raw"));
        RunResult e = tool(enc);
        ASSERT_EQ(e.status, 0) << e.err;
        // 4095 and 4097 fall on either side of the end of the first 4096-frame block that level 5
        // uses, and 999 is the last frame of the first block when blocks hold 1000.
        for (uint64_t skip : {uint64_t{1}, uint64_t{999}, uint64_t{4095}, uint64_t{4097},
                              uint64_t{50000}, uint64_t{3 * rate + 10}}) {
            RunResult d = tool({"flac", "-s", "-d", "-f", "--force-raw-format", "--endian=little",
                                "--sign=signed", "--skip=" + std::to_string(skip), "-o",
                                f("skip.raw"), f("s.flac")});
            ASSERT_EQ(d.status, 0) << d.err;
            std::string want = nyk_test::read_file(f("skip.raw"));

            nyk_signalinfo_t ignore{};
            ignore.length = NYK_LENGTH_IGNORE;
            nyk_format_t* ft = nyk_open_read(f("s.flac").c_str(), &ignore, nullptr, nullptr);
            ASSERT_NE(ft, nullptr);
            // nyk_seek counts samples over both channels while flac --skip counts frames, hence
            // the factor: a skip of 50000 seeks to sample 100000. Without it the two outputs would
            // start at different places.
            ASSERT_EQ(nyk_seek(ft, skip * channels, NYK_SEEK_SET), NYK_SUCCESS);
            std::vector<nyk_sample_t> buf(1000), got;
            size_t n;
            // Reads to the end of the stream, adding only the n samples delivered, because the
            // last read may fill just part of the buffer. Handing got to pack_low relies on
            // nyk_sample_t being int32_t.
            while ((n = nyk_read(ft, buf.data(), buf.size())) > 0)
                got.insert(got.end(), buf.begin(), buf.begin() + (ptrdiff_t)n);
            nyk_close(ft);
            EXPECT_TRUE(pack_low(got, 16, 2) == want) << variant.back() << " skip " << skip;
        }
    }
}

/* ----------------------------------------------------------------- pipes */

TEST_F(FlacInterop, PipesWorkBothWays)
{
    NYK_NEED_PROGRAM("flac");
    NYK_NEED_PROGRAM("metaflac");
    auto v = nyk_test::gen_samples_bits(30000, 2, 16, 4);
    std::string raw = pack_low(v, 16, 2);
    nyk_test::write_file(f("in.raw"), raw);

    /* To standard output: no seek table (it could not be filled in), and
     * flac accepts the stream. */
    RunResult w =
        nyk_test::run_nyk({"-t", "s16", "-r", "44100", "-c", "2", f("in.raw"), "-t", "flac", "-"});
    ASSERT_EQ(w.status, 0) << w.err;
    nyk_test::write_file(f("piped.flac"), w.out);
    RunResult t = tool({"flac", "-s", "-t", f("piped.flac")});
    EXPECT_EQ(t.status, 0) << t.err;
    RunResult l = tool({"metaflac", "--list", f("piped.flac")});
    EXPECT_EQ(l.out.find("SEEKTABLE"), std::string::npos) << l.out;

    /* From standard input and from a command. */
    nyk_test::RunOptions in;
    // The captured standard output of the first run becomes the standard input of this one. A
    // stream has no file name to take the type from, so "-t flac" names it.
    in.input = w.out;
    RunResult r = nyk_test::run_nyk({"-t", "flac", "-", "-t", "s16", f("a.raw")}, in);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(nyk_test::read_file(f("a.raw")) == raw);
    // The leading "|" makes nyk run the rest as a command and read what it prints; the single
    // quotes keep the path one word for the shell.
    RunResult c = nyk_test::run_nyk({"|cat '" + f("piped.flac") + "'", "-t", "s16", f("b.raw")});
    ASSERT_EQ(c.status, 0) << c.err;
    EXPECT_TRUE(nyk_test::read_file(f("b.raw")) == raw);
}

TEST_F(FlacInterop, DamagedInputEndsWithAMessageAndNoOutput)
{
    NYK_NEED_PROGRAM("flac");
    NYK_NEED_PROGRAM("metaflac");
    // The explicit length of 8 is needed because the literal contains zero bytes, at which the
    // string would otherwise end. The block header announces 0x22 = 34 bytes of stream
    // information, but only the 5 of "short" follow, so the input ends inside the first block.
    nyk_test::write_file(f("bad.flac"), std::string("fLaC\0\0\0\x22", 8) + "short");
    RunResult r = nyk_test::run_nyk({f("bad.flac"), f("out.wav")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("FLAC ERROR"), std::string::npos) << r.err;
    EXPECT_FALSE(nyk_test::file_exists(f("out.wav")));
}

/* A file cut short ends the same way from a file and from a pipe: what
 * could be decoded, with a warning, and a successful run. */
TEST_F(FlacInterop, TruncatedFileIsAWarningFromAFileAndFromAPipe)
{
    auto v = nyk_test::gen_samples_bits(48000, 2, 16, 5);
    nyk_test::write_file(f("in.raw"), pack_low(v, 16, 2));
    ASSERT_EQ(
        nyk_test::run_nyk({"-t", "s16", "-r", "8000", "-c", "2", f("in.raw"), f("whole.flac")})
            .status,
        0);
    // Cutting at half the compressed size will usually end inside a frame, and the header still
    // announces the full 48000 frames.
    const std::string whole = nyk_test::read_file(f("whole.flac"));
    nyk_test::write_file(f("half.flac"), whole.substr(0, whole.size() / 2));
    RunResult from_file = nyk_test::run_nyk({f("half.flac"), "-t", "s16", f("a.raw")});
    nyk_test::RunOptions in;
    in.input = whole.substr(0, whole.size() / 2);
    RunResult from_pipe = nyk_test::run_nyk({"-t", "flac", "-", "-t", "s16", f("b.raw")}, in);
    for (const RunResult* r : {&from_file, &from_pipe}) {
        EXPECT_EQ(r->status, 0) << r->err;
        EXPECT_EQ(r->err.find("FAIL"), std::string::npos) << r->err;
    }
    // File and pipe must agree to the byte, so how much is recovered may not depend on whether the
    // input can be seeked.
    const std::string a = nyk_test::read_file(f("a.raw")), b = nyk_test::read_file(f("b.raw"));
    EXPECT_EQ(a, b);
    // A stereo 16-bit frame is 4 bytes, so the full audio is 192000 bytes and the bound is a
    // quarter of it, 48000. About half is expected; the margin allows for the frame lost at the
    // cut and for uneven compression.
    EXPECT_GT(a.size(), 48000u * 4 / 4) << "about half the audio is decoded";
    // What was recovered must be an exact prefix of the source, so neither silence nor a damaged
    // frame may be added at the end.
    EXPECT_EQ(a, pack_low(v, 16, 2).substr(0, a.size()));
}

} // namespace
