/* DSD through the program: copies between the DSD containers keep every
 * bit, a DSD input to PCM gets a 24-bit encoding unless the user names one,
 * DoP frames come out of the dop effect, mutagen reads what nyk writes
 * (and nyk the tags mutagen writes), and the PCM <-> DSD round trip keeps
 * level and noise floor once the resampler and modulator are there. */
#include "nyk_dsd.h"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <iostream>
#include <string>
#include <vector>

namespace
{

using namespace dsd_test;
using nyk_test::read_file;
using nyk_test::run_nyk;
using nyk_test::RunResult;
using nyk_test::TempDir;

// One interpreter runs both the import probe and the scripts below, so a probe that passes speaks
// for the Python the scripts will use.
const char* const python = "/usr/bin/python3";

bool have_mutagen()
{
    return nyk_test::run({python, "-c", "import mutagen.dsf, mutagen.dsdiff"}).status == 0;
}

class DsdCli : public ::testing::Test
{
  protected:
    // The tests also call the library in this process, to look up effects and to open the files
    // the program wrote, so it is initialised here as well as in the program they start.
    void SetUp() override { nyk_init(); }
    TempDir dir;
};

// Gathers from stderr the word after each "effects chain: ", in order and each followed by a
// space. Two such lines naming input and output give "input output ", so comparing the result
// checks the effects and their order at once. The runs that use it pass -V3.
std::string chain_of(const RunResult& r)
{
    std::string lines;
    // The 15 is the length of the searched text. Stepping one past a match before searching again
    // keeps the loop from finding the same place for ever.
    for (size_t at = 0; (at = r.err.find("effects chain: ", at)) != std::string::npos; ++at)
        lines += r.err.substr(at + 15, r.err.find(' ', at + 15) - at - 15) + " ";
    return lines;
}

TEST_F(DsdCli, PcmOutputOfADsdInputIsTwentyFourBitUnlessAsked)
{
    std::string in = dir.file("in.dsf");
    ASSERT_EQ(write_dsd(in, nullptr, 2822400, 2, pattern(8 * 1000, 2)), NYK_SUCCESS);
    struct row {
        std::vector<std::string> options;
        const char* out;
        nyk_encoding_t encoding;
        unsigned bits;
    } rows[] = {
        {{}, "out.wav", NYK_ENCODING_SIGN2, 24},
        {{"-b", "16"}, "out.wav", NYK_ENCODING_SIGN2, 16},
        {{"-b", "8"}, "out.wav", NYK_ENCODING_UNSIGNED, 8},
        {{"-e", "signed-integer"}, "out.wav", NYK_ENCODING_SIGN2, 16},
        {{"-e", "floating-point"}, "out.wav", NYK_ENCODING_FLOAT, 32},
        {{}, "out.aiff", NYK_ENCODING_SIGN2, 24},
        /* A DSD output stays 1-bit. */
        {{}, "out.dff", NYK_ENCODING_DSD, 1},
        {{}, "out.dsf", NYK_ENCODING_DSD, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.out + (r.options.empty() ? "" : " " + r.options[0] + " " + r.options[1]));
        std::vector<std::string> args = {"-V3", in};
        args.insert(args.end(), r.options.begin(), r.options.end());
        args.push_back(dir.file(r.out));
        RunResult res = run_nyk(args);
        ASSERT_EQ(res.status, 0) << res.err;
        /* No rate change, so the running precision stays 1: no dither. */
        EXPECT_EQ(chain_of(res), "input output ") << res.err;
        /* Each bit is full scale of either sign, which is no clipping. */
        EXPECT_EQ(res.err.find("clipped"), std::string::npos) << res.err;
        nyk_format_t* ft = nyk_open_read(dir.file(r.out).c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(ft->encoding.encoding, r.encoding);
        EXPECT_EQ(ft->encoding.bits_per_sample, r.bits);
        EXPECT_EQ(ft->signal.rate, 2822400);
        std::vector<nyk_sample_t> got(16);
        ASSERT_EQ(nyk_read(ft, got.data(), got.size()), got.size());
        nyk_close(ft);
        if (r.encoding == NYK_ENCODING_SIGN2 || r.encoding == NYK_ENCODING_UNSIGNED) {
            const int64_t top = ((int64_t{1} << (r.bits - 1)) - 1) << (32 - r.bits);
            for (size_t i = 0; i < got.size(); ++i)
                EXPECT_EQ(std::abs((int64_t)got[i]), top) << i;
        }
    }
    /* Silence put before the bits stays silence. */
    RunResult res = run_nyk({in, "-b", "16", dir.file("pad.wav"), "pad", "16s"});
    ASSERT_EQ(res.status, 0) << res.err;
    nyk_format_t* ft = nyk_open_read(dir.file("pad.wav").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<nyk_sample_t> got(64);
    ASSERT_EQ(nyk_read(ft, got.data(), got.size()), got.size());
    nyk_close(ft);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(std::abs((int64_t)got[i]), i < 32 ? 0 : 32767 << 16) << i;
}

/* PCM into a DSD container without -r: the modulator runs at DSD64. */
TEST_F(DsdCli, PcmToDsdWithoutARateIsDsd64)
{
    const std::string raw = nyk_test::pack_s16le(nyk_test::gen_samples(4410, 2, 3));
    nyk_test::write_file(dir.file("in.wav"),
                         nyk_test::wav16_header(44100, 2, (uint32_t)raw.size()) + raw);
    for (const char* out : {"out.dsf", "out.dff"}) {
        SCOPED_TRACE(out);
        RunResult res = run_nyk({"-V3", "-S", dir.file("in.wav"), dir.file(out)});
        ASSERT_EQ(res.status, 0) << res.err;
        /* The meter shows the level the bits carry, not their full scale. */
        EXPECT_EQ(res.err.find("!=====|=====!"), std::string::npos) << res.err;
        EXPECT_NE(res.err.find("==|=="), std::string::npos) << res.err;
        EXPECT_NE(res.err.find("no rate given for 1-bit output; using 2822400 Hz"),
                  std::string::npos)
            << res.err;
        EXPECT_EQ(chain_of(res), "input rate dither output ") << res.err;
        nyk_format_t* ft = nyk_open_read(dir.file(out).c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(ft->signal.rate, 2822400);
        EXPECT_EQ(ft->encoding.encoding, NYK_ENCODING_DSD);
        nyk_close(ft);
    }
    /* A rate given is kept. */
    RunResult res = run_nyk({dir.file("in.wav"), "-r", "5644800", dir.file("o.dsf")});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(read_dsd(dir.file("o.dsf")).signal.rate, 5644800);
}

/* FLAC cannot state a DSD rate: the message says what to add. */
TEST_F(DsdCli, DsdToFlacAtTheDsdRateNamesTheLimitAndTheRateToAdd)
{
    std::string in = dir.file("in.dsf");
    ASSERT_EQ(write_dsd(in, nullptr, 2822400, 2, pattern(8 * 1000, 2)), NYK_SUCCESS);
    RunResult res = run_nyk({in, dir.file("out.flac")});
    EXPECT_EQ(res.status, 2);
    EXPECT_NE(res.err.find("FLAC can't store a rate of 2822400 Hz, only up to"), std::string::npos)
        << res.err;
    EXPECT_NE(res.err.find("-r 176400"), std::string::npos) << res.err;
    EXPECT_EQ(res.err.find("ENCODER"), std::string::npos) << res.err;
    EXPECT_FALSE(nyk_test::file_exists(dir.file("out.flac")));
}

TEST_F(DsdCli, DecimatedDsdIsTwentyFourBitWithoutDither)
{
    std::string in = dir.file("in.dsf");
    ASSERT_EQ(write_dsd(in, nullptr, 2822400, 2, pattern(64 * 4410, 2)), NYK_SUCCESS);
    RunResult res = run_nyk({"-V3", in, "-r", "88200", dir.file("out.wav")});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(chain_of(res), "input rate output ") << res.err;
    nyk_format_t* ft = nyk_open_read(dir.file("out.wav").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->encoding.bits_per_sample, 24u);
    nyk_close(ft);
    res = run_nyk({"-V3", in, "-r", "88200", dir.file("out.flac")});
    ASSERT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(chain_of(res), "input rate output ") << res.err;
    ft = nyk_open_read(dir.file("out.flac").c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->encoding.bits_per_sample, 24u);
    nyk_close(ft);
    /* Asked for 16 bits, the output is dithered. */
    res = run_nyk({"-V3", in, "-r", "44100", "-b", "16", dir.file("out16.wav")});
    if (nyk_find_effect("dither")) {
        ASSERT_EQ(res.status, 0) << res.err;
        EXPECT_EQ(chain_of(res), "input rate dither output ") << res.err;
    }
}

/* The channels' flows on several threads give the file one thread gives,
 * both ways between DSD and PCM (the resampler, then the trellis
 * modulator). */
TEST_F(DsdCli, ThreadsWriteTheFileOneThreadWrites)
{
    std::string in = dir.file("in.dsf");
    ASSERT_EQ(write_dsd(in, nullptr, 2822400, 2, pattern(64 * 2205, 2)), NYK_SUCCESS);
    struct conversion {
        std::vector<std::string> args;
        std::string out;
    };
    const conversion conversions[] = {
        {{in, "-r", "88200"}, "pcm.wav"},
        {{dir.file("one_pcm.wav"), "-r", "2822400"}, "dsd.dsf"},
    };
    for (const conversion& c : conversions) {
        SCOPED_TRACE(c.out);
        std::string files[2];
        for (int threads = 0; threads < 2; ++threads) {
            std::vector<std::string> args;
            if (!threads)
                args.push_back("--single-threaded");
            args.insert(args.end(), c.args.begin(), c.args.end());
            files[threads] = dir.file((threads ? "many_" : "one_") + c.out);
            args.push_back(files[threads]);
            if (c.out == "dsd.dsf")
                args.insert(args.end(), {"rate", "sdm", "-t", "8"});
            RunResult res = run_nyk(args);
            ASSERT_EQ(res.status, 0) << res.err;
        }
        std::string const one = read_file(files[0]);
        EXPECT_GT(one.size(), 4000u);
        EXPECT_TRUE(read_file(files[1]) == one) << "threads changed the output";
    }
}

TEST_F(DsdCli, CopiesBetweenDsdContainersKeepEveryBit)
{
    for (unsigned ch = 1; ch <= 6; ++ch) {
        SCOPED_TRACE(testing::Message() << ch << " channels");
        const size_t frames = 8 * 4096 + 13;
        std::vector<nyk_sample_t> s = pattern(frames, ch, ch + 10);
        std::string a = dir.file("a.dsf"), b = dir.file("b.dsf"), c = dir.file("c.dff"),
                    d = dir.file("d.dsf"), e = dir.file("e.dff");
        ASSERT_EQ(write_dsd(a, nullptr, 2822400, ch, s), NYK_SUCCESS);
        for (auto [from, to] : {std::pair{a, b}, {a, c}, {c, d}, {d, e}}) {
            /* Without the comment a copy adds, the headers are the same. */
            RunResult r = run_nyk({from, "--comment", "", to});
            ASSERT_EQ(r.status, 0) << from << " -> " << to << ": " << r.err;
        }
        EXPECT_EQ(read_dsd(b).samples, s);
        EXPECT_EQ(read_file(b), read_file(a));
        /* DSDIFF holds whole bytes: the last one is completed with the
         * idle pattern, and the audio before it is untouched. */
        Read via = read_dsd(d);
        ASSERT_EQ(via.samples.size(), (frames + 7) / 8 * 8 * ch);
        EXPECT_TRUE(std::equal(s.begin(), s.end(), via.samples.begin()));
        EXPECT_EQ(via.signal.rate, 2822400);
        /* DSDIFF -> DSF -> DSDIFF gives the same file. */
        EXPECT_EQ(read_file(e), read_file(c));
    }
}

TEST_F(DsdCli, DopFramesThroughTheProgram)
{
    for (double rate : {2822400.0, 5644800.0}) {
        SCOPED_TRACE(rate);
        // 2000 full groups of 16 bits per channel and 5 bits over, so the effect has to complete a
        // last, partly filled frame.
        std::vector<nyk_sample_t> s = pattern(16 * 2000 + 5, 2, 4);
        std::string in = dir.file("in.dsf"), out = dir.file("dop.wav");
        ASSERT_EQ(write_dsd(in, nullptr, rate, 2, s), NYK_SUCCESS);
        // Each DoP frame carries 16 DSD bits per channel, so the PCM rate is a sixteenth: 176400
        // for 2822400 and 352800 for 5644800.
        std::string pcm_rate = std::to_string((int)(rate / 16));
        RunResult r = run_nyk({in, "-r", pcm_rate, out, "dop"});
        ASSERT_EQ(r.status, 0) << r.err;
        nyk_format_t* ft = nyk_open_read(out.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        EXPECT_EQ(ft->signal.rate, rate / 16);
        EXPECT_EQ(ft->encoding.bits_per_sample, 24u);
        // Room for 2001 stereo frames, the last holding the leftover bits. Its left sample is
        // pcm[4000]: the five bits sit in bits 23 to 19, so the mask 0x07ffff at the end of the
        // loop keeps just the filling below them.
        std::vector<nyk_sample_t> pcm(2 * 2001);
        ASSERT_EQ(nyk_read(ft, pcm.data(), pcm.size()), pcm.size());
        nyk_close(ft);
        for (size_t f = 0; f < 2000; ++f)
            for (unsigned c = 0; c < 2; ++c) {
                // Samples are 32 bits wide with the 24-bit word at the top. The marker is thus in
                // bits 31 to 24, alternating 0x05 and 0xFA by frame, and the DSD bits are in 23 to
                // 8 with the earliest highest.
                uint32_t v = (uint32_t)pcm[2 * f + c];
                ASSERT_EQ(v >> 24, f % 2 ? 0xFAu : 0x05u) << f;
                for (unsigned k = 0; k < 16; ++k)
                    ASSERT_EQ((v >> (23 - k) & 1) ? one : zero, s[2 * (16 * f + k) + c]);
            }
        /* Five leftover bits, then the idle pattern. */
        EXPECT_EQ((uint32_t)pcm[4000] & 0x07ffff, 0x696900u & 0x07ffff);
    }
    // in.dsf is the file left by the last pass, at 5644800, which is why the message must name
    // 352.8k. Reordering the rates above would change the expected text.
    RunResult r = run_nyk({dir.file("in.dsf"), dir.file("wrong.wav"), "dop"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("incorrect output rate, should be 352.8k"), std::string::npos) << r.err;
}

TEST_F(DsdCli, MutagenReadsWhatNykWrites)
{
    if (!have_mutagen())
        GTEST_SKIP() << "python3-mutagen is not installed";
    struct row {
        const char* name;
        double rate;
        unsigned channels;
        size_t frames;
    } rows[] = {
        {"a.dsf", 2822400, 2, 2822400 / 4 + 3}, {"b.dsf", 5644800, 1, 100000},
        {"c.dsf", 11289600, 6, 8 * 4096 * 2},   {"d.dff", 2822400, 2, 2822400 / 2},
        {"e.dff", 5644800, 5, 80000},
    };
    // Prints six fields on one line for the sscanf below. The sample count comes from the DSF
    // format chunk and stays 0 for DSDIFF, and repr keeps the full precision of the length.
    const char* script = R"(
import sys, mutagen
f = mutagen.File(sys.argv[1])
i = f.info
count = 0
if sys.argv[1].endswith('.dsf'):
    import mutagen.dsf
    with open(sys.argv[1], 'rb') as fo:
        count = mutagen.dsf.DSFFile(fo).fmt_chunk.sample_count
print(type(f).__name__, i.sample_rate, i.channels, i.bits_per_sample, count, repr(i.length))
)";
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string path = dir.file(r.name);
        ASSERT_EQ(write_dsd(path, nullptr, r.rate, r.channels, pattern(r.frames, r.channels)),
                  NYK_SUCCESS);
        RunResult res = nyk_test::run({python, "-c", script, path});
        ASSERT_EQ(res.status, 0) << res.err;
        char type[32] = "";
        unsigned rate = 0, channels = 0, bits = 0;
        unsigned long long count = 0;
        double length = 0;
        // All six fields must convert, so a changed or cut-off line fails here and not as a
        // puzzling mismatch later. The %31s leaves room for the terminator in the 32-byte buffer.
        ASSERT_EQ(std::sscanf(res.out.c_str(), "%31s %u %u %u %llu %lf", type, &rate, &channels,
                              &bits, &count, &length),
                  6)
            << res.out;
        bool dsf = std::string(r.name).ends_with(".dsf");
        EXPECT_STREQ(type, dsf ? "DSF" : "DSDIFF");
        EXPECT_EQ(rate, r.rate);
        EXPECT_EQ(channels, r.channels);
        EXPECT_EQ(bits, 1u);
        /* DSDIFF stores whole bytes per channel. */
        size_t stored = dsf ? r.frames : (r.frames + 7) / 8 * 8;
        // The length check below allows a microsecond, almost three samples at 2822400, so only
        // this exact count would notice a DSF file that is one sample off.
        if (dsf) {
            EXPECT_EQ(count, r.frames);
        }
        EXPECT_NEAR(length, stored / r.rate, 1e-6);
    }
}

/* Comments become an ID3v2 tag that mutagen reads, in DSF (at the
 * metadata offset) and DSDIFF (an "ID3 " chunk); copies between the two
 * keep it, and a tag mutagen puts on a DSDIFF file is read. */
TEST_F(DsdCli, CommentsAreAnId3TagThatCopiesKeep)
{
    if (!have_mutagen())
        GTEST_SKIP() << "python3-mutagen is not installed";
    std::string in = dir.file("in.dsf");
    const std::vector<nyk_sample_t> s = pattern(8 * 4096 + 21, 2);
    ASSERT_EQ(write_dsd(in, nullptr, 2822400, 2, s), NYK_SUCCESS);
    RunResult r = run_nyk({in, "--comment", "Title=Der Titel", "--add-comment", "Artist=Ärtist",
                           "--add-comment", "Album=Das Album", dir.file("t.dsf")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> tags = {"Title=Der Titel", "Artist=Ärtist", "Album=Das Album"};
    const char* script = R"(
import sys, mutagen
f = mutagen.File(sys.argv[1])
print(f.tags['TIT2'].text[0], f.tags['TPE1'].text[0], f.tags['TALB'].text[0], sep='|')
)";
    const std::string t = dir.file("t.dsf"), u = dir.file("u.dsf"), v = dir.file("v.dff"),
                      w = dir.file("w.dsf");
    for (auto [from, to] : {std::pair{t, u}, {t, v}, {v, w}})
        ASSERT_EQ(run_nyk({from, to}).status, 0) << from << " -> " << to;
    for (const std::string& f : {t, u, v, w}) {
        SCOPED_TRACE(f);
        RunResult py = nyk_test::run({python, "-c", script, f});
        ASSERT_EQ(py.status, 0) << py.err;
        EXPECT_EQ(py.out, "Der Titel|Ärtist|Das Album\n");
        Read got = read_dsd(f);
        EXPECT_EQ(got.comments, tags);
        /* The tag is no audio. */
        EXPECT_TRUE(std::equal(s.begin(), s.end(), got.samples.begin()));
    }
    EXPECT_EQ(read_dsd(u).samples, s);

    const char* tagger = R"(
import sys
from mutagen.dsdiff import DSDIFF
from mutagen.id3 import TIT2
f = DSDIFF(sys.argv[1])
f.tags.delall('TIT2')
f.tags.add(TIT2(encoding=3, text='Neu'))
f.save()
)";
    RunResult py = nyk_test::run({python, "-c", tagger, v});
    ASSERT_EQ(py.status, 0) << py.err;
    Read got = read_dsd(v);
    EXPECT_EQ(got.comments,
              (std::vector<std::string>{"Title=Neu", "Artist=Ärtist", "Album=Das Album"}));
}

TEST_F(DsdCli, TagsMutagenWritesAreReadAndAPipeHasNone)
{
    if (!have_mutagen())
        GTEST_SKIP() << "python3-mutagen is not installed";
    std::string path = dir.file("tagged.dsf");
    std::vector<nyk_sample_t> s = pattern(8 * 4096 * 2 + 100, 2);
    ASSERT_EQ(write_dsd(path, nullptr, 2822400, 2, s), NYK_SUCCESS);
    // The artist is stored as UTF-16 (encoding 1) and the other two as UTF-8 (encoding 3). With
    // its non-ASCII letter, the artist shows that the reader converts the text and does not just
    // copy bytes.
    const char* script = R"(
import sys
from mutagen.dsf import DSF
from mutagen.id3 import TIT2, TPE1, TALB
f = DSF(sys.argv[1])
f.add_tags()
f.tags.add(TIT2(encoding=3, text='Der Titel'))
f.tags.add(TPE1(encoding=1, text='Ärtist'))
f.tags.add(TALB(encoding=3, text='Das Album'))
f.save()
)";
    RunResult py = nyk_test::run({python, "-c", script, path});
    ASSERT_EQ(py.status, 0) << py.err;
    Read r = read_dsd(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.comments,
              (std::vector<std::string>{"Title=Der Titel", "Artist=Ärtist", "Album=Das Album"}));
    // The tag follows the audio in the file, and this shows that none of it is taken for samples.
    EXPECT_EQ(r.samples, s);

    RunResult info = run_nyk({"--i", path});
    EXPECT_NE(info.out.find("Title=Der Titel"), std::string::npos) << info.out;
    /* From a pipe the tag at the end cannot be reached: the audio alone. */
    nyk_test::RunOptions o;
    // The whole tagged file is fed to standard input, tag included, so the runs below differ from
    // reading the path only in that the input is a pipe.
    o.input = read_file(path);
    info = run_nyk({"-S", "-t", "dsf", "-", "-n"}, o);
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.err.find("Input File     : '-' (dsf)"), std::string::npos) << info.err;
    EXPECT_EQ(info.err.find("Title="), std::string::npos) << info.err;
    // The counterpart of the pipe run: with the path, the same -S report does show the title.
    // Without this, a report that never printed tags would pass the check above.
    info = run_nyk({"-S", path, "-n"});
    EXPECT_NE(info.err.find("Title=Der Titel"), std::string::npos) << info.err;
    RunResult copy = run_nyk({"-t", "dsf", "-", dir.file("copy.dsf")}, o);
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_EQ(read_dsd(dir.file("copy.dsf")).samples, s);
}

/* Without a telling name (a pipe, an unknown extension) both containers
 * are found by their first bytes. */
TEST_F(DsdCli, PipesAndUnknownExtensionsAreFoundByContent)
{
    /* Whole bytes: the containers round a last part byte up. */
    std::vector<nyk_sample_t> s = pattern(4096 * 8 + 80, 2);
    for (const char* type : {"dsf", "dff"}) {
        SCOPED_TRACE(type);
        const std::string path = dir.file(std::string("in.") + type);
        ASSERT_EQ(write_dsd(path, nullptr, 2822400, 2, s), NYK_SUCCESS);
        const std::string odd = dir.file(std::string("in-") + type + ".data");
        nyk_test::write_file(odd, read_file(path));
        EXPECT_EQ(read_dsd(odd).samples, s);
        nyk_test::RunOptions o;
        o.input = read_file(path);
        const std::string copy = dir.file(std::string("copy.") + type);
        RunResult r = run_nyk({"-", copy}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_dsd(copy).samples, s);
    }
}

/* PCM already at the DSD rate into a DSF file, through the sdm effect or
 * the automatic 1-bit dither: the tone, measured on the 1-bit samples read
 * back, is there at its level. */
TEST_F(DsdCli, PcmAtTheDsdRateToDsfKeepsTheTone)
{
    const double rate = 2822400, freq = 1000, amp = 0.5;
    // A quarter of a second: 705600 samples, or 250 periods of the tone.
    const size_t frames = 2822400 / 4;
    std::string raw;
    for (size_t i = 0; i < frames; ++i) {
        int32_t v =
            (int32_t)std::lround(amp * 2147483647.0 * std::sin(2 * M_PI * freq * (double)i / rate));
        // Appends the sample in the byte order of the machine. Raw data has no header, so the
        // command line below has to give type, rate and channel count.
        raw.append(reinterpret_cast<const char*>(&v), 4);
    }
    nyk_test::write_file(dir.file("in.raw"), raw);
    for (const char* effect : {"sdm", "dither"}) {
        SCOPED_TRACE(effect);
        // Moves on to the next effect instead of using NEED_EFFECT, which would end the whole test
        // and leave the other effect untried.
        if (!nyk_find_effect(effect)) {
            std::cout << "the " << effect << " effect is not built yet\n";
            continue;
        }
        std::vector<std::string> args = {"-V3",
                                         "-t",
                                         "s32",
                                         "-r",
                                         "2822400",
                                         "-c",
                                         "1",
                                         dir.file("in.raw"),
                                         dir.file("out.dsf")};
        // sdm is named on the command line, while dither is left for the program to insert by
        // itself. The chain check expects the effect in both cases.
        bool automatic = std::string(effect) == "dither";
        if (!automatic)
            args.push_back(effect);
        RunResult r = run_nyk(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(chain_of(r), std::string("input ") + effect + " output ") << r.err;
        Read got = read_dsd(dir.file("out.dsf"));
        ASSERT_EQ(got.samples.size(), frames);
        /* Projection on the tone over whole periods: the noise the modulator
         * pushes out of band does not correlate with it. */
        const size_t n = frames / 2822 * 2822;
        double sn = 0, cs = 0;
        for (size_t i = 0; i < n; ++i) {
            // Maps the two sample values to +1 and -1, so the level is measured relative to the
            // full 1-bit swing.
            double x = got.samples[i] > 0 ? 1 : -1;
            sn += x * std::sin(2 * M_PI * freq * (double)i / rate);
            cs += x * std::cos(2 * M_PI * freq * (double)i / rate);
        }
        // A sine of amplitude A sums to about A * n / 2 against its own reference, hence the
        // factor 2 / n. Combining the sine and cosine sums makes the result independent of any
        // delay in the modulator. The expected level is 0.25, half of amp.
        double level = 2 * std::hypot(sn, cs) / (double)n;
        /* Full-scale PCM drives the modulator to half the 1-bit level. */
        EXPECT_NEAR(20 * std::log10(level / (amp / 2)), 0, 0.1);
    }
}

/* A PCM sine through DSD and back with the default modulator: the level
 * within 0.1 dB of what the modulator makes of it (full-scale PCM drives it
 * to half the 1-bit level, so -6.02 dB), and the noise and distortion in
 * 20 Hz .. 20 kHz at least 90 dB below the tone. */
TEST_F(DsdCli, PcmThroughDsdAndBackKeepsLevelAndNoiseFloor)
{
    const unsigned rate = 44100, seconds = 2;
    const double freq = 1000, amp = 0.5;
    std::string wav = dir.file("sine.wav"), dsf = dir.file("sine.dsf"), back = dir.file("back.wav");
    {
        nyk_signalinfo_t sig = nyk_test::signal_of(rate, 1, 24);
        nyk_encodinginfo_t enc = nyk_test::encoding_of(NYK_ENCODING_SIGN2, 24);
        nyk_format_t* ft = nyk_open_write(wav.c_str(), &sig, &enc, nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        std::vector<nyk_sample_t> s(rate * seconds);
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = (nyk_sample_t)std::lround(amp * std::sin(2 * M_PI * freq * (double)i / rate) *
                                             2147483392.0) &
                   ~0xff;
        ASSERT_EQ(nyk_write(ft, s.data(), s.size()), s.size());
        ASSERT_EQ(nyk_close(ft), NYK_SUCCESS);
    }
    RunResult r = run_nyk({wav, "-r", "2822400", dsf});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_nyk({dsf, "-r", "44100", "-b", "24", back});
    ASSERT_EQ(r.status, 0) << r.err;
    nyk_format_t* ft = nyk_open_read(back.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<nyk_sample_t> got(rate * seconds);
    size_t n = nyk_read(ft, got.data(), got.size());
    nyk_close(ft);
    ASSERT_GT(n, rate);
    /* 0.1 s from the middle, Hann-windowed: bins of 10 Hz, the tone on
     * bin 100, its main lobe two bins either side. */
    const size_t len = rate / 10, from = (n - len) / 2, k0 = 100;
    std::vector<double> x(len);
    double wsum = 0;
    for (size_t i = 0; i < len; ++i) {
        double w = 0.5 - 0.5 * std::cos(2 * M_PI * (double)i / (double)len);
        x[i] = got[from + i] / 2147483648.0 * w;
        wsum += w;
    }
    double tone = 0, rest = 0, peak = 0;
    for (size_t k = 2; k <= 2000; ++k) {
        std::complex<double> acc = 0, ph = 1;
        const std::complex<double> step = std::polar(1.0, -2 * M_PI * (double)k / (double)len);
        for (size_t i = 0; i < len; ++i, ph *= step)
            acc += x[i] * ph;
        double p = std::norm(acc);
        if (k == k0)
            peak = std::abs(acc);
        (k + 2 >= k0 && k <= k0 + 2 ? tone : rest) += p;
    }
    const double level_db = 20 * std::log10(2 * peak / wsum / amp);
    const double snr_db = 10 * std::log10(tone / rest);
    RecordProperty("level_db", std::to_string(level_db));
    RecordProperty("snr_db", std::to_string(snr_db));
    EXPECT_NEAR(level_db, 20 * std::log10(0.5), 0.1);
    EXPECT_GE(snr_db, 90);
}

} // namespace
