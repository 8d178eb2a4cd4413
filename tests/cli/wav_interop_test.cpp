/* WAV files exchanged with the codec tools on the machine: what flac, lame
 * and oggdec write is read by value, and what nyk writes is read back
 * identically by flac and by Python's wave module.  A test whose tool is
 * missing is skipped with a message. */
#include "nyk_test.h"

#include <cstdint>
#include <cstdlib>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

using nyk_test::RunResult;
using nyk_test::TempDir;

#define NEED(tool)                                                                                 \
    do {                                                                                           \
        if (!nyk_test::have_program(tool))                                                         \
            GTEST_SKIP() << tool " is not installed";                                              \
    } while (0)

uint32_t le32_at(const std::string& s, size_t off)
{
    return (uint32_t)(uint8_t)s[off] | (uint32_t)(uint8_t)s[off + 1] << 8 |
           (uint32_t)(uint8_t)s[off + 2] << 16 | (uint32_t)(uint8_t)s[off + 3] << 24;
}

/* Offset and length of a top-level chunk of a WAV file, or npos. */
std::pair<size_t, uint32_t> find_chunk(const std::string& wav, const char* id)
{
    for (size_t p = 12; p + 8 <= wav.size();) {
        uint32_t len = le32_at(wav, p + 4);
        if (wav.compare(p, 4, id) == 0)
            return {p + 8, len};
        p += 8 + len + (len & 1);
    }
    return {std::string::npos, 0};
}

/* Little-endian signed PCM of the test signal at 16 or 24 bits. */
std::string pcm(size_t frames, unsigned channels, unsigned bits)
{
    auto v = nyk_test::gen_samples_bits(frames, channels, bits, 5);
    std::string s;
    for (int32_t x : v)
        for (unsigned b = 0; b < bits / 8; ++b)
            s.push_back((char)((uint32_t)x >> (32 - bits + 8 * b)));
    return s;
}

/* The runner executes a path, so tools are looked up here. */
std::string which(const std::string& name)
{
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    for (size_t b = 0; b <= dirs.size();) {
        size_t e = dirs.find(':', b);
        if (e == std::string::npos)
            e = dirs.size();
        std::string full = dirs.substr(b, e - b) + "/" + name;
        if (access(full.c_str(), X_OK) == 0)
            return full;
        b = e + 1;
    }
    return name;
}

RunResult tool(std::vector<std::string> argv)
{
    argv[0] = which(argv[0]);
    return nyk_test::run(argv);
}

RunResult sh(const std::string& cmd) { return tool({"sh", "-c", cmd}); }

std::string q(const std::string& path) { return "'" + path + "'"; }

class WavInterop : public testing::Test
{
  protected:
    TempDir dir;
    std::string f(const std::string& name) const { return dir.file(name); }
};

TEST_F(WavInterop, FlacDecodedWavIsReadSampleForSample)
{
    NEED("flac");
    for (unsigned bits : {16u, 24u}) {
        SCOPED_TRACE(bits);
        std::string raw = pcm(30011, 2, bits);
        nyk_test::write_file(f("in.raw"), raw);
        auto enc = tool({"flac", "-s", "-f", "--force-raw-format", "--endian=little",
                         "--sign=signed", "--channels=2", "--bps=" + std::to_string(bits),
                         "--sample-rate=44100", f("in.raw"), "-o", f("in.flac")});
        ASSERT_EQ(enc.status, 0) << enc.err;
        auto dec = tool({"flac", "-s", "-f", "-d", f("in.flac"), "-o", f("flac.wav")});
        ASSERT_EQ(dec.status, 0) << dec.err;

        auto r = nyk_test::run_nyk({f("flac.wav"), "-t", bits == 16 ? "s16" : "s24", f("out.raw")});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(nyk_test::read_file(f("out.raw")) == raw);
    }
}

struct lossy_tool {
    const char* name;
    std::vector<std::string> encode, decode;
};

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
        if (!nyk_test::have_program(t.encode[0]) || !nyk_test::have_program(t.decode[0])) {
            std::cout << "skipping " << t.name << ": not installed\n";
            continue;
        }
        ASSERT_EQ(tool(t.encode).status, 0);
        ASSERT_EQ(tool(t.decode).status, 0);
        std::string wav = nyk_test::read_file(f(std::string(t.name) + ".wav"));
        auto [data_at, data_len] = find_chunk(wav, "data");
        ASSERT_NE(data_at, std::string::npos);

        auto r = nyk_test::run_nyk({f(std::string(t.name) + ".wav"), "-t", "s16", f("out.raw")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string out = nyk_test::read_file(f("out.raw"));
        EXPECT_EQ(out.size(), data_len);
        EXPECT_TRUE(out == wav.substr(data_at, data_len)) << "samples differ from the data chunk";
        /* The decoders keep the format: 44100 Hz stereo 16-bit. */
        EXPECT_EQ(le32_at(wav, 24), 44100u);
        EXPECT_GE(out.size(), raw.size() * 9 / 10);
    }
}

TEST_F(WavInterop, FlacReadsBackWhatNykWrote)
{
    NEED("flac");
    for (unsigned bits : {16u, 24u}) {
        SCOPED_TRACE(bits);
        std::string raw = pcm(20000, 2, bits);
        nyk_test::write_file(f("in.raw"), raw);
        auto w = nyk_test::run_nyk({"-t", bits == 16 ? "s16" : "s24", "-r", "48000", "-c", "2",
                                    f("in.raw"), f("nyk.wav")});
        ASSERT_EQ(w.status, 0) << w.err;
        auto enc = tool({"flac", "-s", "-f", f("nyk.wav"), "-o", f("nyk.flac")});
        ASSERT_EQ(enc.status, 0) << enc.err;
        auto dec = tool({"flac", "-s", "-f", "-d", "--force-raw-format", "--endian=little",
                         "--sign=signed", f("nyk.flac"), "-o", f("back.raw")});
        ASSERT_EQ(dec.status, 0) << dec.err;
        EXPECT_TRUE(nyk_test::read_file(f("back.raw")) == raw);
    }
}

TEST_F(WavInterop, LameEncodesWhatNykWrote)
{
    NEED("lame");
    nyk_test::write_file(f("in.raw"), pcm(44100, 1, 16));
    auto w = nyk_test::run_nyk({"-t", "s16", "-r", "44100", "-c", "1", f("in.raw"), f("nyk.wav")});
    ASSERT_EQ(w.status, 0) << w.err;
    auto enc = tool({"lame", "--quiet", f("nyk.wav"), f("nyk.mp3")});
    ASSERT_EQ(enc.status, 0) << enc.err;
    auto dec = tool({"lame", "--quiet", "--decode", f("nyk.mp3"), f("back.wav")});
    ASSERT_EQ(dec.status, 0) << dec.err;
    std::string back = nyk_test::read_file(f("back.wav"));
    auto [at, len] = find_chunk(back, "data");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(le32_at(back, 24), 44100u);
    EXPECT_NEAR((double)len, 88200.0, 88200.0 * 0.05); /* encoder delay and padding */
}

constexpr const char* python_wave_dump =
    "import sys, wave\n"
    "w = wave.open(sys.argv[1], 'rb')\n"
    "sys.stderr.write('%d %d %d %d' % (w.getnchannels(), w.getsampwidth(), w.getframerate(),"
    " w.getnframes()))\n"
    "sys.stdout.buffer.write(w.readframes(w.getnframes()))\n";

TEST_F(WavInterop, PythonWaveReadsNykPcm)
{
    NEED("python3");
    struct pcm_case {
        const char* type;
        unsigned bits, channels, frames;
        const char* summary;
    };
    for (pcm_case c : {pcm_case{"s16", 16, 2, 12345, "2 2 22050 12345"},
                       pcm_case{"u8", 8, 1, 999, "1 1 22050 999"}}) {
        SCOPED_TRACE(c.type);
        std::string raw;
        auto v = nyk_test::gen_samples_bits(c.frames, c.channels, c.bits, 9);
        for (int32_t x : v) {
            if (c.bits == 8)
                raw.push_back((char)(((uint32_t)x >> 24) ^ 0x80));
            else
                nyk_test::put_le16(raw, (uint16_t)((uint32_t)x >> 16));
        }
        nyk_test::write_file(f("in.raw"), raw);
        auto w = nyk_test::run_nyk({"-t", c.type, "-r", "22050", "-c", std::to_string(c.channels),
                                    f("in.raw"), f("nyk.wav")});
        ASSERT_EQ(w.status, 0) << w.err;
        auto py = tool({"python3", "-c", python_wave_dump, f("nyk.wav")});
        ASSERT_EQ(py.status, 0) << py.err;
        EXPECT_EQ(py.err, c.summary);
        EXPECT_TRUE(py.out == raw);
    }
}

TEST_F(WavInterop, UnknownLengthIsFixedOnAFileAndReadToTheEndFromAPipe)
{
    NEED("python3");
    std::string raw = pcm(7777, 2, 16);
    nyk_test::write_file(f("in.raw"), raw);
    const std::string nyk = q(nyk_test::nyk_path());
    /* Input from a pipe has no length: the file's header is rewritten at
     * the end. */
    auto file =
        sh("cat " + q(f("in.raw")) + " | " + nyk + " -t s16 -r 8000 -c 2 - " + q(f("fixed.wav")));
    ASSERT_EQ(file.status, 0) << file.err;
    auto py = tool({"python3", "-c", python_wave_dump, f("fixed.wav")});
    ASSERT_EQ(py.status, 0) << py.err;
    EXPECT_EQ(py.err, "2 2 8000 7777");
    EXPECT_TRUE(py.out == raw);

    /* Through a pipe at both ends the header keeps the placeholder length,
     * which the reader takes as "until the end". */
    auto piped = sh("cat " + q(f("in.raw")) + " | " + nyk + " -t s16 -r 8000 -c 2 - -t wav - | " +
                    nyk + " -t wav - -t s16 " + q(f("back.raw")));
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_TRUE(nyk_test::read_file(f("back.raw")) == raw);
    EXPECT_EQ(piped.err.find("Premature EOF"), std::string::npos) << piped.err;
}

} // namespace
