/* AIFF, AIFF-C and AU files exchanged with Python's aifc and sunau modules,
 * which nobody here wrote: what nyk writes they read with the same samples,
 * and what they write nyk reads bit-exactly, at every sample width they
 * support.  Also the native format through a pipe between two nyk
 * processes.  A test whose Python lacks the modules is skipped. */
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

using nyk_test::read_file;
using nyk_test::RunResult;
using nyk_test::TempDir;
using nyk_test::write_file;

/* read <aifc|sunau> <in> <out>: the frames as the module returns them
 * (big-endian for linear data, host-order 16-bit for u-law), then the
 * parameters on standard output.
 * write <aifc|sunau> <out> <comptype> <width> <channels> <rate> <frames file>:
 * a file from big-endian frames (host-order 16-bit for u-law). */
const char* const script = R"(
import sys, warnings
warnings.simplefilter('ignore', DeprecationWarning)
import aifc, sunau
mode, module = sys.argv[1], {'aifc': aifc, 'sunau': sunau}[sys.argv[2]]
if mode == 'read':
    f = module.open(sys.argv[3], 'rb')
    data = f.readframes(f.getnframes())
    open(sys.argv[4], 'wb').write(data)
    print(f.getnchannels(), f.getsampwidth(), f.getframerate(), f.getnframes(),
          f.getcomptype().decode() if isinstance(f.getcomptype(), bytes) else f.getcomptype())
else:
    out, comptype, width, channels, rate, frames = sys.argv[3:9]
    f = module.open(out, 'wb')
    if module is aifc and out.endswith('.aifc'):
        f.aifc()
    f.setnchannels(int(channels))
    f.setsampwidth(int(width))
    f.setframerate(int(rate))
    if module is aifc:
        names = {'NONE': (b'NONE', b'not compressed'), 'sowt': (b'sowt', b'little-endian')}
    else:
        names = {'NONE': ('NONE', 'not compressed'), 'ULAW': ('ULAW', 'CCITT G.711 u-law')}
    f.setcomptype(*names[comptype])
    f.writeframes(open(frames, 'rb').read())
    f.close()
)";

/* The python3 that PATH finds (the test runner executes without a
 * search). */
std::string find_python()
{
    const char* path = getenv("PATH");
    // An unset PATH falls back to two standard directories, because building a std::string from a
    // null pointer is undefined.
    std::string dirs = path ? path : "/usr/bin:/bin";
    // The <= gives an empty last entry its turn. For "/a:" the size is 3: the second round starts
    // at 3, finds no colon and tests "/python3", and the next start, 4, ends the loop.
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos)
            end = dirs.size();
        const std::string candidate = dirs.substr(start, end - start) + "/python3";
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = end + 1;
    }
    // An empty string stands for "not found", which SetUp turns into a skip.
    return "";
}

// Fixture for the tests that need Python. It finds the interpreter, puts the script in a temporary
// directory and runs it on request through python().
class PythonInterop : public testing::Test
{
  protected:
    // The interpreter must be found first, since the probe runs it. GTEST_SKIP returns from SetUp,
    // and googletest then leaves the test body out.
    void SetUp() override
    {
        python_ = find_python();
        if (python_.empty())
            GTEST_SKIP() << "python3 is not installed";
        script_path_ = dir_.file("interop.py");
        write_file(script_path_, script);
        // Both modules are imported in one probe, so lacking either one skips the test. The
        // warning filter inside the script does not reach this separate process.
        RunResult r = nyk_test::run({python_, "-W", "ignore", "-c", "import aifc, sunau"});
        if (r.status != 0)
            GTEST_SKIP() << "Python has no aifc or sunau module";
    }
    // Runs the script with args as sys.argv[1] onwards. The exit status is left to the caller, who
    // must check it before trusting any output file.
    RunResult python(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{python_, script_path_};
        argv.insert(argv.end(), args.begin(), args.end());
        return nyk_test::run(argv);
    }
    // googletest constructs a new fixture object for each test, so file names such as "frames" can
    // be used again without clashing.
    TempDir dir_;
    std::string python_;
    std::string script_path_;
};

/* The test signal at a width, as big-endian bytes and as the 32-bit
 * samples nyk holds for them. */
struct signal_bytes {
    std::string big_endian;
    std::string host_order; /* little-endian, for nyk's headerless input */
    // The value sits at the top of the 32 bits: a 16-bit sample uses bits 31 to 16.
    std::vector<int32_t> samples;
};

// Gives one signal in three forms, so a test can feed one form in and compare the result with
// another. bits must be a multiple of 8, at most 32, or the shifts below go out of range.
signal_bytes make_signal(size_t frames, unsigned channels, unsigned bits)
{
    signal_bytes s;
    s.samples = nyk_test::gen_samples_bits(frames, channels, bits, 17);
    const unsigned bytes = bits / 8;
    for (int32_t x : s.samples)
        for (unsigned b = 0; b < bytes; ++b) {
            // Takes bytes from the top down. For 0x12345600 at 24 bits the shifts 24, 16 and 8
            // give 12 34 56. The unsigned cast keeps sign bits out of the shift.
            s.big_endian.push_back((char)((uint32_t)x >> (24 - 8 * b)));
            // Takes the same bytes from the lowest used one up. At 24 bits the shifts are 8, 16
            // and 24, which give 56 34 12.
            s.host_order.push_back((char)((uint32_t)x >> (32 - 8 * bytes + 8 * b)));
        }
    return s;
}

/* A 32-bit host-order headerless file as nyk writes it with -t s4. */
std::vector<int32_t> s32_samples(const std::string& raw)
{
    // The division drops a partial sample at the end: 10 bytes give 2 values. Each byte below
    // passes through uint8_t because a signed char of 0xFF would widen to all ones and overwrite
    // its neighbours.
    std::vector<int32_t> v(raw.size() / 4);
    for (size_t i = 0; i < v.size(); ++i)
        v[i] = (int32_t)((uint32_t)(uint8_t)raw[4 * i] | (uint32_t)(uint8_t)raw[4 * i + 1] << 8 |
                         (uint32_t)(uint8_t)raw[4 * i + 2] << 16 |
                         (uint32_t)(uint8_t)raw[4 * i + 3] << 24);
    return v;
}

// One row of the width tests. The extension selects the container on both sides: the script calls
// f.aifc() for names ending in .aifc, and nyk is told nothing but the output name.
struct width_case {
    // Becomes the end of the test's name, so it must be unique and free of punctuation.
    const char* name;
    const char* module;
    const char* extension;
    unsigned bits;
};

// Three containers, each at 8, 16, 24 and 32 bits.
const width_case width_cases[] = {
    {"Aiff8", "aifc", "aiff", 8},   {"Aiff16", "aifc", "aiff", 16}, {"Aiff24", "aifc", "aiff", 24},
    {"Aiff32", "aifc", "aiff", 32}, {"Aifc8", "aifc", "aifc", 8},   {"Aifc16", "aifc", "aifc", 16},
    {"Aifc24", "aifc", "aifc", 24}, {"Aifc32", "aifc", "aifc", 32}, {"Au8", "sunau", "au", 8},
    {"Au16", "sunau", "au", 16},    {"Au24", "sunau", "au", 24},    {"Au32", "sunau", "au", 32},
};

class PythonWidths : public PythonInterop, public testing::WithParamInterface<width_case>
{
};

TEST_P(PythonWidths, PythonReadsWhatNykWrites)
{
    const width_case& c = GetParam();
    const signal_bytes sig = make_signal(1001, 2, c.bits);
    const std::string raw = dir_.file("in.raw");
    const std::string out = dir_.file(std::string("out.") + c.extension);
    write_file(raw, sig.host_order);
    // The raw type is named by its byte count: 24 bits gives "s3".
    const std::string type = "s" + std::to_string(c.bits / 8);
    RunResult n = nyk_test::run_nyk({"-r", "22050", "-c", "2", "-t", type, raw, out});
    ASSERT_EQ(n.status, 0) << n.err;
    RunResult p = python({"read", c.module, out, dir_.file("frames")});
    ASSERT_EQ(p.status, 0) << p.err;
    // The script prints channels, bytes per sample, rate, frames and compression type. The 24-bit
    // rows must give "2 3 22050 1001 NONE".
    EXPECT_EQ(p.out, "2 " + std::to_string(c.bits / 8) + " 22050 1001 NONE\n");
    // Comparing inside EXPECT_TRUE keeps a mismatch from dumping both byte strings into the log.
    EXPECT_TRUE(read_file(dir_.file("frames")) == sig.big_endian);
}

TEST_P(PythonWidths, NykReadsWhatPythonWritesBitExactly)
{
    const width_case& c = GetParam();
    const signal_bytes sig = make_signal(999, 4, c.bits);
    const std::string frames = dir_.file("frames");
    const std::string file = dir_.file(std::string("py.") + c.extension);
    write_file(frames, sig.big_endian);
    RunResult p =
        python({"write", c.module, file, "NONE", std::to_string(c.bits / 8), "4", "16000", frames});
    ASSERT_EQ(p.status, 0) << p.err;
    const std::string raw = dir_.file("back.raw");
    // The s4 output has room for all 32 bits, so no sample is narrowed before the comparison.
    RunResult n = nyk_test::run_nyk({file, "-t", "s4", raw});
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_TRUE(s32_samples(read_file(raw)) == sig.samples);
    // The headerless back.raw carries no rate, so the rate that nyk found in Python's header is
    // asked for separately.
    RunResult info = nyk_test::run_personality("nyki", {"-r", file});
    EXPECT_EQ(info.out, "16000\n");
}

INSTANTIATE_TEST_SUITE_P(Interop, PythonWidths, testing::ValuesIn(width_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// The script is still handed big-endian frames; the sowt type concerns how they are stored in the
// file.
TEST_F(PythonInterop, NykReadsPythonsLittleEndianAifc)
{
    const signal_bytes sig = make_signal(500, 2, 16);
    write_file(dir_.file("frames"), sig.big_endian);
    const std::string file = dir_.file("sowt.aifc");
    RunResult p = python({"write", "aifc", file, "sowt", "2", "2", "44100", dir_.file("frames")});
    ASSERT_EQ(p.status, 0) << p.err;
    /* The module stored the data little-endian. */
    std::string bytes = read_file(file);
    // A file of type NONE would pass the sample check as well, so the type must be seen in the
    // file first.
    ASSERT_NE(bytes.find("sowt"), std::string::npos);
    RunResult n = nyk_test::run_nyk({file, "-t", "s4", dir_.file("back.raw")});
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_TRUE(s32_samples(read_file(dir_.file("back.raw"))) == sig.samples);
}

/* u-law both ways: each side's decoding of the codes the other wrote is the
 * same G.711 value. */
TEST_F(PythonInterop, UlawAuBothWays)
{
    const signal_bytes sig = make_signal(800, 1, 16);
    write_file(dir_.file("in.raw"), sig.host_order);
    const std::string ours = dir_.file("ours.au");
    RunResult n = nyk_test::run_nyk(
        {"-r", "8000", "-c", "1", "-t", "s2", dir_.file("in.raw"), "-e", "u-law", ours});
    ASSERT_EQ(n.status, 0) << n.err;
    RunResult p = python({"read", "sunau", ours, dir_.file("py16")});
    ASSERT_EQ(p.status, 0) << p.err;
    // The width is 2 although the file holds one byte per sample, because sunau expands u-law to
    // 16 bits when reading.
    EXPECT_EQ(p.out, "1 2 8000 800 ULAW\n");
    const std::string file = read_file(ours);
    // An AU header keeps the data offset big-endian in bytes 4 to 7. The two low bytes are enough
    // for offsets below 65536: 00 00 00 1C gives 28.
    const size_t header = (size_t)(uint8_t)file[7] | (size_t)(uint8_t)file[6] << 8;
    const std::string py16 = read_file(dir_.file("py16"));
    // 800 samples of 2 bytes. The assertion also keeps the indexing in the loop within the string.
    ASSERT_EQ(py16.size(), 1600u);
    for (size_t i = 0; i < 800; ++i) {
        const int16_t ours_value = nki_ulaw2linear16[(uint8_t)file[header + i]];
        // Assembled low byte first: 34 12 gives 0x1234. This matches the module's host order on a
        // little-endian machine.
        const int16_t theirs = (int16_t)((uint8_t)py16[2 * i] | (uint8_t)py16[2 * i + 1] << 8);
        ASSERT_EQ(ours_value, theirs) << "sample " << i;
    }

    /* Python encodes host-order 16-bit frames; nyk decodes its codes. */
    const std::string theirs_file = dir_.file("theirs.au");
    write_file(dir_.file("frames"), sig.host_order);
    p = python({"write", "sunau", theirs_file, "ULAW", "2", "1", "8000", dir_.file("frames")});
    ASSERT_EQ(p.status, 0) << p.err;
    n = nyk_test::run_nyk({theirs_file, "-t", "s4", dir_.file("back.raw")});
    ASSERT_EQ(n.status, 0) << n.err;
    const std::string theirs_bytes = read_file(theirs_file);
    // Python's header is measured separately, as its length need not equal that of the header nyk
    // wrote.
    const size_t theirs_header = (size_t)(uint8_t)theirs_bytes[7] | (size_t)(uint8_t)theirs_bytes[6]
                                                                        << 8;
    auto back = s32_samples(read_file(dir_.file("back.raw")));
    ASSERT_EQ(back.size(), 800u);
    // The expected value comes from the code Python stored, not from the source signal, so u-law's
    // rounding loss does not enter the comparison.
    for (size_t i = 0; i < 800; ++i)
        ASSERT_EQ(back[i], nyk_ulaw_to_sample((uint8_t)theirs_bytes[theirs_header + i]));
}

/* The native format between two processes, as -p gives it. */
TEST(NativePipe, RoundTripsSamplesAndComments)
{
    TempDir dir;
    const auto samples = nyk_test::gen_samples_bits(4410, 2, 16, 21);
    // 4410 frames of 2 channels are 8820 samples, or 17640 bytes of data for the header to
    // announce.
    std::string wav = nyk_test::wav16_header(44100, 2, (uint32_t)(samples.size() * 2)) +
                      nyk_test::pack_s16le(samples);
    write_file(dir.file("a.wav"), wav);
    const std::string nyk = nyk_test::nyk_path();
    // The first pipeline stores the native stream, the second turns it into WAV. A pipeline
    // reports the status of its last command, so the status below speaks for the reading side;
    // data lost by the writing side shows in the sample comparison.
    const std::string cmd = nyk + " " + dir.file("a.wav") + " --comment Title=pipe -p | " + nyk +
                            " -p " + dir.file("b.nyk") + " && " + nyk + " " + dir.file("a.wav") +
                            " -p | " + nyk + " -p " + dir.file("b.wav");
    RunResult r = nyk_test::run({"/bin/sh", "-c", cmd});
    ASSERT_EQ(r.status, 0) << r.err;

    for (const char* name : {"b.nyk", "b.wav"}) {
        nyk_format_t* ft = nyk_open_read(dir.file(name).c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr) << name;
        EXPECT_EQ(ft->signal.rate, 44100);
        EXPECT_EQ(ft->signal.channels, 2u);
        // Ten spare places let a file with too many samples yield a longer vector, which fails the
        // comparison instead of being cut to the right length.
        std::vector<nyk_sample_t> got(samples.size() + 10);
        got.resize(nyk_read(ft, got.data(), got.size()));
        EXPECT_TRUE(got == samples) << name;
        // The comment was given in the first pipeline alone, so b.wav has none to look for.
        if (std::string(name) == "b.nyk") {
            ASSERT_NE(nyk_find_comment(ft->oob.comments, "Title"), nullptr);
            EXPECT_STREQ(nyk_find_comment(ft->oob.comments, "Title"), "pipe");
        }
        nyk_close(ft);
    }
}

TEST(NativePipe, AiffToAPipeFailsAtTheCloseAfterTheData)
{
    TempDir dir;
    const auto samples = nyk_test::gen_samples_bits(100, 1, 16, 2);
    write_file(dir.file("a.wav"),
               nyk_test::wav16_header(8000, 1, 200) + nyk_test::pack_s16le(samples));
    const std::string nyk = nyk_test::nyk_path() + " " + dir.file("a.wav") + " -t aiff -";
    /* Standard output on a regular file can seek: the header is put right. */
    RunResult r = nyk_test::run({"/bin/sh", "-c", nyk + " > " + dir.file("p.aiff")});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string p = read_file(dir.file("p.aiff"));
    ASSERT_NE(p.find("COMM"), std::string::npos);
    // The frame count lies 10 bytes past the start of COMM: 4 for the name, 4 for the chunk size,
    // 2 for the channels. 0x64 is 100. The explicit length 4 is needed because the string starts
    // with zero bytes.
    EXPECT_EQ(p.substr(p.find("COMM") + 10, 4), std::string("\0\0\0\x64", 4));
    // cat makes standard output a pipe, which cannot seek. The shell would report cat's status, so
    // nyk's own is saved to a file inside the braces.
    r = nyk_test::run(
        {"/bin/sh", "-c",
         "{ " + nyk + "; echo $? > " + dir.file("status") + "; } | cat > " + dir.file("q.aiff")});
    EXPECT_EQ(read_file(dir.file("status")), "2\n") << r.err;
    std::string q = read_file(dir.file("q.aiff"));
    // No audio is lost: the failure comes after the data, so both files have the same length.
    EXPECT_EQ(q.size(), p.size());
    ASSERT_NE(q.find("COMM"), std::string::npos);
    /* The placeholder frame count stays. */
    EXPECT_EQ(q.substr(q.find("COMM") + 10, 4), std::string("\x3F\x80\0\0", 4));
}

} // namespace
