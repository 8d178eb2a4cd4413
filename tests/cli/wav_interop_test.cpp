/* WAV files exchanged with the codec tools on the machine: what flac, lame
 * and oggdec write is read by value, and what nyk writes is read back
 * identically by flac and by Python's wave module.  A test whose tool is
 * missing is skipped with a message. */
#include "nyk_riff.h"
#include "nyk_test.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nyk_test::find_riff_chunk;
using nyk_test::le32_at;
using nyk_test::RunResult;
using nyk_test::TempDir;

/* Little-endian PCM of the test signal at 8 (unsigned), 16, 24 or 32 bits
 * (signed). */
std::string pcm(size_t frames, unsigned channels, unsigned bits)
{
    // The generated samples are 32-bit values with their significant bits at the top, whatever the
    // width; the loop below relies on that.
    auto v = nyk_test::gen_samples_bits(frames, channels, bits, 5);
    std::string s;
    for (int32_t x : v)
        for (unsigned b = 0; b < bits / 8; ++b)
            s.push_back((char)(((uint32_t)x >> (32 - bits + 8 * b)) ^ (bits == 8 ? 0x80 : 0)));
    return s;
}

/* The 32-bit samples nyk holds for little-endian 32-bit float data: the
 * value scaled by 2^31 and truncated, saturating at full scale. */
std::string float_as_s32(const std::string& f32)
{
    std::string s;
    // Stops before an incomplete last value, so fewer than four trailing bytes are ignored.
    for (size_t i = 0; i + 4 <= f32.size(); i += 4) {
        uint32_t bits = le32_at(f32, i);
        float f;
        std::memcpy(&f, &bits, 4);
        double y = (double)f * 2147483648.0;
        // The limits are tested before the cast, because converting a double outside the range of
        // int32_t is undefined. 0.5 gives 1073741824, 1.0 saturates to 2147483647 and -1.0 gives
        // the minimum.
        int32_t v = y >= 2147483647.0 ? INT32_MAX : y <= -2147483648.0 ? INT32_MIN : (int32_t)y;
        nyk_test::put_le32(s, (uint32_t)v);
    }
    return s;
}

/* A float signal in -0.9..0.9 with small values too, little-endian. */
std::string float_pcm(size_t n)
{
    std::string s;
    // n counts single values, not frames: a caller wanting 3001 stereo frames asks for 2 * 3001.
    auto v = nyk_test::gen_samples_bits(n, 1, 32, 11);
    for (int32_t x : v) {
        // The factor 0.9 keeps the signal away from full scale, so the saturation in float_as_s32
        // plays no part for this data.
        float f = (float)(x / 2147483648.0 * 0.9);
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        nyk_test::put_le32(s, bits);
    }
    return s;
}

// Runs a program directly from its argument list, so file names need no quoting here.
RunResult tool(std::vector<std::string> argv) { return nyk_test::run(argv); }

// For commands that need pipes. The status is that of the last program in the pipeline; standard
// error collects what all of them write.
RunResult sh(const std::string& cmd) { return tool({"sh", "-c", cmd}); }

// Quotes a path for the shell; the path itself must not contain a single quote.
std::string q(const std::string& path) { return "'" + path + "'"; }

// Each test has a folder of its own, so common names such as in.raw cannot clash between tests.
// Within a test the loops overwrite them, which is why the flac calls pass -f.
class WavInterop : public testing::Test
{
  protected:
    TempDir dir;
    std::string f(const std::string& name) const { return dir.file(name); }
};

TEST_F(WavInterop, FlacDecodedWavIsReadSampleForSample)
{
    NYK_NEED_PROGRAM("flac");
    for (unsigned bits : {16u, 24u}) {
        SCOPED_TRACE(bits);
        std::string raw = pcm(30011, 2, bits);
        nyk_test::write_file(f("in.raw"), raw);
        // Raw data carries no description, so flac is told byte order, sign, channels, width and
        // rate; the decode below takes them from the flac file and writes them into the WAV header
        // that nyk must read.
        auto enc = tool({"flac", "-s", "-f", "--force-raw-format", "--endian=little",
                         "--sign=signed", "--channels=2", "--bps=" + std::to_string(bits),
                         "--sample-rate=44100", f("in.raw"), "-o", f("in.flac")});
        ASSERT_EQ(enc.status, 0) << enc.err;
        auto dec = tool({"flac", "-s", "-f", "-d", f("in.flac"), "-o", f("flac.wav")});
        ASSERT_EQ(dec.status, 0) << dec.err;

        auto r = nyk_test::run_nyk({f("flac.wav"), "-t", bits == 16 ? "s16" : "s24", f("out.raw")});
        ASSERT_EQ(r.status, 0) << r.err;
        // Compared as a bool on purpose: EXPECT_EQ would print both binary strings on a mismatch.
        EXPECT_TRUE(nyk_test::read_file(f("out.raw")) == raw);
    }
}

// An encoder and decoder pair. The name is also the stem of the WAV that the decode command must
// write, and the first word of each command is the program looked up before the run.
struct lossy_tool {
    const char* name;
    std::vector<std::string> encode, decode;
};

// Lossy coding changes the samples, so the original signal cannot be the reference. What nyk reads
// is compared with the bytes in the data chunk of the decoder's own WAV.
TEST_F(WavInterop, LossyDecodersWavHasTheirLengthAndFormat)
{
    std::string raw = pcm(44100, 2, 16);
    nyk_test::write_file(f("in.raw"), raw);
    const lossy_tool tools[] = {
        {"lame",
         {"lame", "--quiet", "-r", "-s", "44.1", "--signed", "--little-endian", "--bitwidth", "16",
          "-m", "s", f("in.raw"), f("x.mp3")},
         {"lame", "--quiet", "--decode", f("x.mp3"), f("lame.wav")}},
        {"oggenc",
         {"oggenc", "-Q", "-r", "-C", "2", "-R", "44100", "-B", "16", f("in.raw"), "-o",
          f("x.ogg")},
         {"oggdec", "-Q", f("x.ogg"), "-o", f("oggenc.wav")}},
    };
    for (const lossy_tool& t : tools) {
        SCOPED_TRACE(t.name);
        // A missing pair is passed over on its own, so the other one is still tested.
        if (!nyk_test::have_program(t.encode[0]) || !nyk_test::have_program(t.decode[0])) {
            std::cout << "skipping " << t.name << ": not installed\n";
            continue;
        }
        ASSERT_EQ(tool(t.encode).status, 0);
        ASSERT_EQ(tool(t.decode).status, 0);
        std::string wav = nyk_test::read_file(f(std::string(t.name) + ".wav"));
        // Gives the offset and length of the chunk's contents; the offset is npos when there is no
        // such chunk, so it is checked before being used in substr.
        auto [data_at, data_len] = find_riff_chunk(wav, "data");
        ASSERT_NE(data_at, std::string::npos);

        auto r = nyk_test::run_nyk({f(std::string(t.name) + ".wav"), "-t", "s16", f("out.raw")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string out = nyk_test::read_file(f("out.raw"));
        EXPECT_EQ(out.size(), data_len);
        EXPECT_TRUE(out == wav.substr(data_at, data_len)) << "samples differ from the data chunk";
        /* The decoders keep the format: 44100 Hz stereo 16-bit. */
        EXPECT_EQ(le32_at(wav, 24), 44100u);
        // A guard against a decoder that produced next to nothing, which nyk could read perfectly.
        // Codecs may change the length a little, so 158760 of the 176400 bytes are enough.
        EXPECT_GE(out.size(), raw.size() * 9 / 10);
    }
}

TEST_F(WavInterop, FlacReadsBackWhatNykWrote)
{
    NYK_NEED_PROGRAM("flac");
    for (unsigned bits : {8u, 16u, 24u, 32u}) {
        SCOPED_TRACE(bits);
        std::string raw = pcm(20000, 2, bits);
        nyk_test::write_file(f("in.raw"), raw);
        // Gives u8, s16, s24 and s32: 8-bit WAV data is unsigned, the wider widths signed.
        const std::string type = (bits == 8 ? "u" : "s") + std::to_string(bits);
        auto w =
            nyk_test::run_nyk({"-t", type, "-r", "48000", "-c", "2", f("in.raw"), f("nyk.wav")});
        ASSERT_EQ(w.status, 0) << w.err;
        // No format options here: flac must learn width, channels and rate from the header nyk
        // wrote, so a wrong header fails as surely as wrong samples.
        auto enc = tool({"flac", "-s", "-f", f("nyk.wav"), "-o", f("nyk.flac")});
        ASSERT_EQ(enc.status, 0) << enc.err;
        // Raw output needs its byte order and sign spelled out; they are chosen to match in.raw,
        // so the two files can be compared byte for byte.
        auto dec = tool({"flac", "-s", "-f", "-d", "--force-raw-format", "--endian=little",
                         bits == 8 ? "--sign=unsigned" : "--sign=signed", f("nyk.flac"), "-o",
                         f("back.raw")});
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_TRUE(nyk_test::read_file(f("back.raw")) == raw);
    }
}

TEST_F(WavInterop, LameEncodesWhatNykWrote)
{
    NYK_NEED_PROGRAM("lame");
    nyk_test::write_file(f("in.raw"), pcm(44100, 1, 16));
    auto w = nyk_test::run_nyk({"-t", "s16", "-r", "44100", "-c", "1", f("in.raw"), f("nyk.wav")});
    ASSERT_EQ(w.status, 0) << w.err;
    auto enc = tool({"lame", "--quiet", f("nyk.wav"), f("nyk.mp3")});
    ASSERT_EQ(enc.status, 0) << enc.err;
    auto dec = tool({"lame", "--quiet", "--decode", f("nyk.mp3"), f("back.wav")});
    ASSERT_EQ(dec.status, 0) << dec.err;
    std::string back = nyk_test::read_file(f("back.wav"));
    auto [at, len] = find_riff_chunk(back, "data");
    ASSERT_NE(at, std::string::npos);
    // Offset 24 holds the sample rate when the fmt chunk comes first: 12 bytes of RIFF header, 8
    // of chunk header, then 2 each for format and channels.
    EXPECT_EQ(le32_at(back, 24), 44100u);
    // 44100 mono frames of two bytes make 88200; the 5 % allow 4410 bytes, or 2205 frames, either
    // way.
    EXPECT_NEAR((double)len, 88200.0, 88200.0 * 0.05); /* encoder delay and padding */
}

/* A WAV file made by a tool from raw data, and what nyk must read from it
 * (as the raw type named). */
struct tool_wav_case {
    // Also the stem of every file of the case: the loop writes the raw data to it and reads the
    // WAV from it, so the commands must be built with the same name.
    const char* what;
    const char* need;
    std::string raw; /* the data the tool is given */
    std::vector<std::string> encode, decode;
    const char* nyk_type;
    bool is_float; /* the data is 32-bit float: compared as nyk's samples */
};

TEST_F(WavInterop, WavFilesOfEveryWidthFromTheToolsAreReadByValue)
{
    const std::string raw8 = pcm(3001, 2, 8), raw32 = pcm(3001, 2, 32), raw6 = pcm(2000, 6, 24);
    // Interleaved by the wavpack case into 3001 stereo frames.
    const std::string rawf = float_pcm(2 * 3001);
    // Only builds the command; nothing runs until the loop below has written the raw file it
    // names.
    auto flac = [&](const char* sign, unsigned ch, unsigned bits, const std::string& name) {
        std::vector<std::string> argv = {"flac",
                                         "-s",
                                         "-f",
                                         "--force-raw-format",
                                         "--endian=little",
                                         sign,
                                         "--sample-rate=48000"};
        argv.push_back("--channels=" + std::to_string(ch));
        argv.push_back("--bps=" + std::to_string(bits));
        argv.insert(argv.end(), {f(name + ".raw"), "-o", f(name + ".flac")});
        return argv;
    };
    auto unflac = [&](const std::string& name) {
        std::vector<std::string> argv = {"flac", "-s", "-f", "-d"};
        argv.insert(argv.end(), {f(name + ".flac"), "-o", f(name + ".wav")});
        return argv;
    };
    // The wavpack format string gives rate, width (with f for float), channels and byte order. The
    // float case still has nyk write s32, because its expected data is converted to that form.
    const std::vector<tool_wav_case> cases = {
        {"flac8", "flac", raw8, flac("--sign=unsigned", 2, 8, "flac8"), unflac("flac8"), "u8",
         false},
        {"flac32", "flac", raw32, flac("--sign=signed", 2, 32, "flac32"), unflac("flac32"), "s32",
         false},
        /* Six channels come as WAVE_FORMAT_EXTENSIBLE. */
        {"flac6", "flac", raw6, flac("--sign=signed", 6, 24, "flac6"), unflac("flac6"), "s24",
         false},
        {"wvf32",
         "wavpack",
         rawf,
         {"wavpack", "-q", "-y", "--raw-pcm=44100,32f,2,le", f("wvf32.raw"), "-o", f("wvf32.wv")},
         {"wvunpack", "-q", "-y", f("wvf32.wv"), "-o", f("wvf32.wav")},
         "s32",
         true},
        {"wv32",
         "wavpack",
         raw32,
         {"wavpack", "-q", "-y", "--raw-pcm=44100,32,2,le", f("wv32.raw"), "-o", f("wv32.wv")},
         {"wvunpack", "-q", "-y", f("wv32.wv"), "-o", f("wv32.wav")},
         "s32",
         false},
    };
    for (const tool_wav_case& c : cases) {
        SCOPED_TRACE(c.what);
        // The check is made per case, so one absent tool leaves the other cases running.
        if (!nyk_test::have_program(c.need)) {
            std::cout << "skipping " << c.what << ": " << c.need << " is not installed\n";
            continue;
        }
        const std::string name = c.what;
        nyk_test::write_file(f(name + ".raw"), c.raw);
        auto enc = tool(c.encode);
        ASSERT_EQ(enc.status, 0) << enc.err;
        auto dec = tool(c.decode);
        ASSERT_EQ(dec.status, 0) << dec.err;
        auto r = nyk_test::run_nyk({f(name + ".wav"), "-t", c.nyk_type, f(name + ".out")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string out = nyk_test::read_file(f(name + ".out"));
        // Integer data must come back as the very bytes given to the tool; float data is first
        // turned into the 32-bit samples nyk should hold for it.
        std::string want = c.is_float ? float_as_s32(c.raw) : c.raw;
        EXPECT_EQ(out.size(), want.size());
        EXPECT_TRUE(out == want) << "samples differ";
    }
}

/* mpg123 writes WAV in the sample format asked for; its raw output of the
 * same stream is what the data chunk must read as. */
TEST_F(WavInterop, Mpg123WavIsReadLikeItsRawOutput)
{
    NYK_NEED_PROGRAM("lame");
    NYK_NEED_PROGRAM("mpg123");
    nyk_test::write_file(f("in.raw"), pcm(11025, 2, 16));
    // The MP3 is made once and decoded twice per format, so the loss in encoding affects both
    // sides alike and an exact comparison is possible.
    ASSERT_EQ(tool({"lame", "--quiet", "-r", "-s", "44.1", "--signed", "--little-endian",
                    "--bitwidth", "16", "-m", "s", f("in.raw"), f("x.mp3")})
                  .status,
              0);
    for (std::string e : {"u8", "s16", "s24", "s32", "f32"}) {
        SCOPED_TRACE(e);
        auto w = tool({"mpg123", "-q", "-e", e, "-w", f(e + ".wav"), f("x.mp3")});
        ASSERT_EQ(w.status, 0) << w.err;
        // With -s the decoded samples go to standard output without a header, so the captured
        // output is the reference.
        auto raw = tool({"mpg123", "-q", "-e", e, "-s", f("x.mp3")});
        ASSERT_EQ(raw.status, 0) << raw.err;
        // Without this, two empty results would compare equal and the test would prove nothing.
        ASSERT_FALSE(raw.out.empty());
        const bool is_float = e == "f32";
        // The integer formats are read back in their own type; f32 is read as s32 and compared
        // with the converted reference.
        auto r = nyk_test::run_nyk({f(e + ".wav"), "-t", is_float ? "s32" : e, f(e + ".out")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(nyk_test::read_file(f(e + ".out")) ==
                    (is_float ? float_as_s32(raw.out) : raw.out));
    }
}

/* WavPack takes integer and 32-bit float WAV and gives back the data bit
 * for bit; lame reads the 64-bit float that nothing else here takes. */
TEST_F(WavInterop, WavpackAndLameTakeNykWavOfEveryWidth)
{
    nyk_test::write_file(f("in.raw"), pcm(10000, 2, 16));
    // The source is 16-bit throughout; nyk widens it or turns it into float. The reference is
    // therefore the data chunk it wrote, not in.raw.
    for (std::string t : {"s16", "s24", "s32", "f32", "f64"}) {
        SCOPED_TRACE(t);
        // The digits after the type letter are the width passed to -b: f32 gives 32.
        const std::string bits = t.substr(1);
        auto w = nyk_test::run_nyk({"-t", "s16", "-r", "44100", "-c", "2", f("in.raw"), "-e",
                                    t[0] == 'f' ? "float" : "signed", "-b", bits, f(t + ".wav")});
        ASSERT_EQ(w.status, 0) << w.err;
        std::string wav = nyk_test::read_file(f(t + ".wav"));
        auto [at, len] = find_riff_chunk(wav, "data");
        ASSERT_NE(at, std::string::npos);
        if (t != "f64" && nyk_test::have_program("wavpack") && nyk_test::have_program("wvunpack")) {
            auto enc = tool({"wavpack", "-q", "-y", f(t + ".wav"), "-o", f(t + ".wv")});
            ASSERT_EQ(enc.status, 0) << enc.err;
            // The --raw option leaves out the header, so the output is the bare data and must
            // equal the chunk exactly.
            auto dec = tool({"wvunpack", "-q", "-y", "--raw", f(t + ".wv"), "-o", f(t + ".raw")});
            ASSERT_EQ(dec.status, 0) << dec.err;
            EXPECT_TRUE(nyk_test::read_file(f(t + ".raw")) == wav.substr(at, len));
        }
        if (t[0] == 'f' && nyk_test::have_program("lame")) {
            /* lame scales float input to its own level, so only the format
             * and the length are compared. */
            ASSERT_EQ(tool({"lame", "--quiet", f(t + ".wav"), f(t + ".mp3")}).status, 0);
            ASSERT_EQ(
                tool({"lame", "--quiet", "--decode", f(t + ".mp3"), f(t + "back.wav")}).status, 0);
            std::string back = nyk_test::read_file(f(t + "back.wav"));
            EXPECT_EQ(le32_at(back, 24), 44100u);
            // lame decodes to 16-bit stereo, four bytes a frame, so the 10000 frames must come
            // back as exactly 40000 bytes.
            EXPECT_EQ(find_riff_chunk(back, "data").second, 10000u * 4);
        }
    }
}

// The description goes to standard error and the frames alone to standard output, so each can be
// compared whole without parsing.
constexpr const char* python_wave_dump =
    "import sys, wave\n"
    "w = wave.open(sys.argv[1], 'rb')\n"
    "sys.stderr.write('%d %d %d %d' % (w.getnchannels(), w.getsampwidth(), w.getframerate(),"
    " w.getnframes()))\n"
    "sys.stdout.buffer.write(w.readframes(w.getnframes()))\n";

TEST_F(WavInterop, PythonWaveReadsNykPcm)
{
    NYK_NEED_PROGRAM("python3");
    struct pcm_case {
        // The summary is what the script must print: channels, bytes per sample, rate and frames.
        // For s24 that is "2 3 22050 1001", three bytes for 24 bits.
        const char* type;
        unsigned bits, channels, frames;
        const char* summary;
    };
    /* The module reads the plain fmt chunk only, which type "wavpcm" keeps
     * for the wider samples. */
    for (pcm_case c : {pcm_case{"s16", 16, 2, 12345, "2 2 22050 12345"},
                       pcm_case{"u8", 8, 1, 999, "1 1 22050 999"},
                       pcm_case{"s24", 24, 2, 1001, "2 3 22050 1001"},
                       pcm_case{"s32", 32, 1, 777, "1 4 22050 777"}}) {
        SCOPED_TRACE(c.type);
        std::string raw = pcm(c.frames, c.channels, c.bits);
        nyk_test::write_file(f("in.raw"), raw);
        auto w =
            nyk_test::run_nyk({"-t", c.type, "-r", "22050", "-c", std::to_string(c.channels),
                               f("in.raw"), "-t", c.bits > 16 ? "wavpcm" : "wav", f("nyk.wav")});
        ASSERT_EQ(w.status, 0) << w.err;
        auto py = tool({"python3", "-c", python_wave_dump, f("nyk.wav")});
        ASSERT_EQ(py.status, 0) << py.err;
        // An exact match, so a warning from python on standard error fails the test too.
        EXPECT_EQ(py.err, c.summary);
        EXPECT_TRUE(py.out == raw);
    }
}

TEST_F(WavInterop, UnknownLengthIsFixedOnAFileAndReadToTheEndFromAPipe)
{
    NYK_NEED_PROGRAM("python3");
    std::string raw = pcm(7777, 2, 16);
    nyk_test::write_file(f("in.raw"), raw);
    // Quoted because the program's path is pasted into shell commands below.
    const std::string nyk = q(nyk_test::nyk_path());
    /* Input from a pipe has no length: the file's header is rewritten at
     * the end. */
    auto file =
        sh("cat " + q(f("in.raw")) + " | " + nyk + " -t s16 -r 8000 -c 2 - " + q(f("fixed.wav")));
    ASSERT_EQ(file.status, 0) << file.err;
    auto py = tool({"python3", "-c", python_wave_dump, f("fixed.wav")});
    ASSERT_EQ(py.status, 0) << py.err;
    // The frame count shows that the final header has the true length, not just that the samples
    // are there.
    EXPECT_EQ(py.err, "2 2 8000 7777");
    EXPECT_TRUE(py.out == raw);

    /* Through a pipe at both ends the header keeps the placeholder length,
     * which the reader takes as "until the end"; with 6-byte frames the
     * placeholder is the largest whole number of frames below the
     * customary one. */
    for (std::string type : {"s16", "s24"}) {
        SCOPED_TRACE(type);
        // Each turn rewrites in.raw, as s24 needs data of its own width: 7777 frames of 6 bytes.
        std::string in = type == "s16" ? raw : pcm(7777, 2, 24);
        nyk_test::write_file(f("in.raw"), in);
        // The first nyk writes WAV into a pipe, where it cannot go back to correct the header, and
        // the second reads it from there.
        auto piped = sh("cat " + q(f("in.raw")) + " | " + nyk + " -t " + type +
                        " -r 8000 -c 2 - -t wav - | " + nyk + " -t wav - -t " + type + " " +
                        q(f("back.raw")));
        // This status is the second program's; a failure of the first shows up in the comparison
        // of the samples.
        ASSERT_EQ(piped.status, 0) << piped.err;
        EXPECT_TRUE(nyk_test::read_file(f("back.raw")) == in);
        // The reader must accept the end of the pipe as the normal end of the data, although the
        // header announces more.
        EXPECT_EQ(piped.err.find("Premature EOF"), std::string::npos) << piped.err;
    }
}

} // namespace
