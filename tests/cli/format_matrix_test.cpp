/* Every lossless format the program writes, converted into every other the
 * way a user does it: through files, and through pipes between two
 * processes where both ends allow it, at the widths and channel counts each
 * format holds.  The samples are compared after decoding (never the files),
 * and nyki must report the rate, channels and length.  The lossy formats
 * keep the length and the level within tolerance, and the formats that store
 * comments hand them on to each other. */
#include "nyk_test.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using nyk_test::read_file;
using nyk_test::run_nyk;
using nyk_test::run_personality;
using nyk_test::RunOptions;
using nyk_test::RunResult;
using nyk_test::TempDir;
using nyk_test::write_file;

const unsigned rate = 8000;
const size_t frames = 2000;

struct Format {
    const char* name; /* -t name; a headerless type takes its width from the depth */
    unsigned widths;  /* bit mask: 1 = 8, 2 = 16, 4 = 24 bits */
    unsigned max_channels;
    bool headerless;
    bool pipe_out; /* may be written to a pipe (AIFF needs to seek back at the close) */
};

const Format formats[] = {
    {"wav", 7, 6, false, true}, {"aiff", 7, 6, false, false}, {"aifc", 7, 6, false, false},
    {"au", 7, 6, false, true},  {"nyk", 7, 6, false, true},   {"flac", 7, 6, false, true},
    {"wv", 7, 6, false, true},  {"s", 7, 6, true, true},      {"u", 7, 6, true, true},
};

struct Depth {
    unsigned bits, channels;
};

const Depth depths[] = {{8, 1}, {16, 2}, {24, 6}};

unsigned width_bit(unsigned bits) { return 1u << (bits / 8 - 1); }

bool holds(const Format& f, const Depth& d)
{
    return (f.widths & width_bit(d.bits)) && d.channels <= f.max_channels;
}

std::string type_of(const Format& f, const Depth& d)
{
    return f.headerless ? std::string(f.name) + std::to_string(d.bits / 8) : f.name;
}

/* The options that say what a stream of this format is (headerless types
 * carry neither rate nor channels). */
std::vector<std::string> format_args(const Format& f, const Depth& d)
{
    std::vector<std::string> a = {"-t", type_of(f, d)};
    if (f.headerless)
        a.insert(a.end(), {"-r", std::to_string(rate), "-c", std::to_string(d.channels)});
    return a;
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string pack_s4le(const std::vector<int32_t>& v)
{
    std::string s;
    for (int32_t x : v)
        nyk_test::put_le32(s, (uint32_t)x);
    return s;
}

/* Signed little-endian samples of the given width from 32-bit ones. */
std::string pack_signed(const std::vector<int32_t>& v, unsigned bits)
{
    std::string s;
    for (int32_t x : v)
        for (unsigned b = 32 - bits; b < 32; b += 8)
            s.push_back((char)(((uint32_t)x >> b) & 0xFF));
    return s;
}

std::string describe(const RunResult& r)
{
    return "status " + std::to_string(r.status) + ": " + r.err;
}

/* Decodes a stream to 32-bit samples (the bytes of a signed little-endian
 * headerless stream), from a file or from what stdin is given. */
RunResult decode(const std::vector<std::string>& in_args, const std::string& input = "")
{
    RunOptions o;
    o.input = input;
    return run_nyk(cat(in_args, {"-t", "s4", "-L", "-"}), o);
}

/* Rate, channels and length as nyki's full listing gives them. */
struct Info {
    unsigned rate = 0, channels = 0;
    size_t length = 0;
};

Info info_of(const std::string& path, std::string* err)
{
    Info i;
    auto r = run_personality("nyki", {path});
    if (r.status != 0)
        *err = describe(r);
    auto field = [&](const char* label) {
        size_t at = r.out.find(label);
        return at == std::string::npos ? std::string()
                                       : r.out.substr(at + std::string(label).size());
    };
    std::sscanf(field("Sample Rate    : ").c_str(), "%u", &i.rate);
    std::sscanf(field("Channels       : ").c_str(), "%u", &i.channels);
    std::string dur = field("Duration       : ");
    size_t eq = dur.find("= ");
    if (eq != std::string::npos)
        std::sscanf(dur.c_str() + eq + 2, "%zu", &i.length);
    return i;
}

void expect_info(const std::string& path, const Depth& d, const std::string& what)
{
    std::string err;
    Info i = info_of(path, &err);
    EXPECT_EQ(err, "") << what;
    EXPECT_EQ(i.rate, rate) << what;
    EXPECT_EQ(i.channels, d.channels) << what;
    EXPECT_EQ(i.length, frames) << what;
}

struct Case {
    Depth depth;
    const Format* from;
};

std::vector<Case> all_cases()
{
    std::vector<Case> v;
    for (const Depth& d : depths)
        for (const Format& f : formats)
            if (holds(f, d))
                v.push_back({d, &f});
    return v;
}

class FormatMatrix : public testing::TestWithParam<Case>
{
};

TEST_P(FormatMatrix, EveryOtherFormatGetsTheSameSamples)
{
    const Depth d = GetParam().depth;
    const Format& a = *GetParam().from;
    TempDir dir;
    auto samples = nyk_test::gen_samples_bits(frames, d.channels, d.bits, d.bits);
    const std::string want = pack_s4le(samples);
    const Format src_fmt = {"s", 7, 6, true, true};
    std::string src = dir.file("src.raw");
    write_file(src, pack_signed(samples, d.bits));
    auto src_args = cat(format_args(src_fmt, d), {src});

    std::string a_file = dir.file("a." + type_of(a, d));
    auto r = run_nyk(cat(src_args, cat(format_args(a, d), {a_file})));
    ASSERT_EQ(r.status, 0) << describe(r);
    if (!a.headerless)
        expect_info(a_file, d, a.name);
    /* What a pipe from the first process carries; for a type that cannot
     * be written to a pipe, the file it wrote. */
    std::string a_stream = read_file(a_file);
    if (a.pipe_out) {
        r = run_nyk(cat(src_args, cat(format_args(a, d), {"-"})));
        ASSERT_EQ(r.status, 0) << describe(r);
        a_stream = r.out;
    }

    for (const Format& b : formats) {
        if (!holds(b, d))
            continue;
        std::string what = type_of(a, d) + " -> " + type_of(b, d);
        std::string b_file = dir.file("b." + type_of(b, d));
        /* A native file claims 32 bits whatever it holds: a narrower
         * output would be dithered unless told not to. */
        std::vector<std::string> g;
        if (std::string(a.name) == "nyk")
            g.push_back("-D");
        r = run_nyk(
            cat(g, cat(cat(format_args(a, d), {a_file}), cat(format_args(b, d), {b_file}))));
        ASSERT_EQ(r.status, 0) << what << " " << describe(r);
        r = decode(cat(format_args(b, d), {b_file}));
        ASSERT_EQ(r.status, 0) << what << " " << describe(r);
        EXPECT_TRUE(r.out == want) << what << ": decoded samples differ (" << r.out.size()
                                   << " bytes, want " << want.size() << ")";
        if (!b.headerless)
            expect_info(b_file, d, what);

        what += " (pipes)";
        RunOptions o;
        o.input = a_stream;
        std::string b_pipe = dir.file("p." + type_of(b, d));
        r = run_nyk(cat(g, cat(cat(format_args(a, d), {"-"}),
                               cat(format_args(b, d), {b.pipe_out ? "-" : b_pipe}))),
                    o);
        ASSERT_EQ(r.status, 0) << what << " " << describe(r);
        r = decode(cat(format_args(b, d), {"-"}), b.pipe_out ? r.out : read_file(b_pipe));
        ASSERT_EQ(r.status, 0) << what << " " << describe(r);
        EXPECT_TRUE(r.out == want) << what << ": decoded samples differ (" << r.out.size()
                                   << " bytes, want " << want.size() << ")";
    }
}

INSTANTIATE_TEST_SUITE_P(Lossless, FormatMatrix, testing::ValuesIn(all_cases()), [](const auto& i) {
    const Case& c = i.param;
    return std::string(c.from->name) + "_" + std::to_string(c.depth.bits) + "bit_" +
           std::to_string(c.depth.channels) + "ch";
});

/* An input without samples gives every format either a file that reads
 * back empty or a failure that leaves no file behind, never a file that
 * nothing can open. */
TEST(FormatMatrixEmpty, EmptyInputGivesAReadableFileOrNone)
{
    TempDir dir;
    std::string src = dir.file("empty.s2");
    write_file(src, "");
    for (const Format& f : formats) {
        if (f.headerless)
            continue;
        std::string out = dir.file(std::string("e.") + f.name);
        auto r = run_nyk({"-t", "s2", "-r", "8000", "-c", "2", src, out});
        if (r.status != 0) {
            EXPECT_FALSE(nyk_test::file_exists(out)) << f.name << " failed and left its file";
            continue;
        }
        auto d = decode({out});
        EXPECT_EQ(d.status, 0) << f.name << " " << describe(d);
        EXPECT_EQ(d.out.size(), 0u) << f.name;
    }
}

/* ------------------------------------------------------------- lossy */

struct Lossy {
    const char* name;
    unsigned rate;
    size_t slack; /* samples per channel the length may differ by */
};

const Lossy lossy[] = {{"mp3", 16000, 2304}, {"mp2", 16000, 2304}, {"ogg", 16000, 0}};

/* A 16-bit stereo sine at half of full scale, as a WAV file. */
std::string sine_wav(const TempDir& dir, unsigned sine_rate, size_t n)
{
    std::vector<int32_t> v;
    for (size_t i = 0; i < n; ++i) {
        int32_t x =
            (int32_t)std::lround(16384.0 * std::sin(2 * M_PI * 441.0 * (double)i / sine_rate));
        v.push_back(x * 65536);
        v.push_back(x * 65536);
    }
    std::string data = nyk_test::pack_s16le(v);
    std::string path = dir.file("sine.wav");
    write_file(path, nyk_test::wav16_header(sine_rate, 2, (uint32_t)data.size()) + data);
    return path;
}

/* RMS level in dBFS of decoded 32-bit samples over the length the input
 * had (so that an encoder's padding with silence does not count). */
double level_db(const std::string& s4, size_t want)
{
    double sum = 0;
    size_t n = s4.size() / 4;
    for (size_t i = 0; i < n; ++i) {
        uint32_t u = (uint8_t)s4[4 * i] | (uint32_t)(uint8_t)s4[4 * i + 1] << 8 |
                     (uint32_t)(uint8_t)s4[4 * i + 2] << 16 |
                     (uint32_t)(uint8_t)s4[4 * i + 3] << 24;
        double x = (int32_t)u / 2147483648.0;
        sum += x * x;
    }
    return n ? 10 * std::log10(sum / (double)want) : -999;
}

class LossyMatrix : public testing::TestWithParam<Lossy>
{
};

TEST_P(LossyMatrix, LengthAndLevelSurviveFilesAndPipes)
{
    const Lossy& l = GetParam();
    TempDir dir;
    const size_t n = 8000;
    std::string in = sine_wav(dir, l.rate, n);
    const double want_db = 20 * std::log10(0.5 / std::sqrt(2.0));
    std::string out = dir.file(std::string("x.") + l.name);
    auto r = run_nyk({in, out});
    ASSERT_EQ(r.status, 0) << describe(r);

    std::string err;
    Info info = info_of(out, &err);
    EXPECT_EQ(err, "");
    EXPECT_EQ(info.rate, l.rate);
    EXPECT_EQ(info.channels, 2u);
    EXPECT_LE((size_t)std::llabs((long long)info.length - (long long)n), l.slack) << info.length;

    /* Decoded from the file, re-encoded through a pipe to a lossless file
     * and through a pipe again. */
    for (int pass = 0; pass < 3; ++pass) {
        std::string what = pass == 0 ? "file" : pass == 1 ? "via flac" : "pipe";
        if (pass == 1) {
            r = run_nyk({out, dir.file("y.flac")});
            ASSERT_EQ(r.status, 0) << describe(r);
            r = decode({dir.file("y.flac")});
        } else if (pass == 2) {
            auto p = run_nyk({in, "-t", l.name, "-"});
            ASSERT_EQ(p.status, 0) << describe(p);
            r = decode({"-t", l.name, "-"}, p.out);
        } else {
            r = decode({out});
        }
        ASSERT_EQ(r.status, 0) << what << " " << describe(r);
        size_t got = r.out.size() / 8;
        EXPECT_LE((size_t)std::llabs((long long)got - (long long)n), l.slack) << what << " " << got;
        EXPECT_NEAR(level_db(r.out, 2 * n), want_db, 0.5) << what;
    }
}

INSTANTIATE_TEST_SUITE_P(Lossy, LossyMatrix, testing::ValuesIn(lossy),
                         [](const auto& i) { return std::string(i.param.name); });

/* ---------------------------------------------------------- comments */

/* Comments given once pass along a chain of every format that stores them
 * (AIFF-C and WavPack files carry none). */
TEST(FormatComments, SurviveEveryFormatThatStoresThem)
{
    TempDir dir;
    auto v = nyk_test::gen_samples_bits(1000, 2, 16);
    std::string data = nyk_test::pack_s16le(v);
    std::string prev = dir.file("c0.wav");
    write_file(prev, nyk_test::wav16_header(rate, 2, (uint32_t)data.size()) + data);
    /* An even total length: AIFF pads an odd one with a space. */
    auto r = run_nyk(
        {prev, "--comment", "Title=Matrix", "--add-comment", "Artist=Tester", dir.file("c1.wav")});
    ASSERT_EQ(r.status, 0) << describe(r);
    prev = dir.file("c1.wav");
    const char* chain[] = {"aiff", "au", "flac", "mp3", "ogg", "wav", "nyk", "au", "wav"};
    int i = 2;
    for (const char* t : chain) {
        std::string next = dir.file("c" + std::to_string(i++) + "." + t);
        r = run_nyk({prev, next});
        ASSERT_EQ(r.status, 0) << t << " " << describe(r);
        auto info = run_personality("nyki", {"-a", next});
        EXPECT_EQ(info.out, "Title=Matrix\nArtist=Tester\n") << prev << " -> " << t;
        prev = next;
    }
}

} // namespace
