/* Helpers for the tests of the smaller file formats: samples through a
 * type's own writer and back, the same files through ffmpeg as the judge,
 * and what content detection makes of a file in memory and on a pipe. */
#ifndef NYK_FORMATS_H
#define NYK_FORMATS_H

#include "nyk/nyk.h"
#include "nyk_messages.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace nyk_test
{

/* Writes the samples through the type's writer; false when it fails. */
inline bool write_samples(const std::string& path, const char* type, double rate, unsigned channels,
                          nyk_encoding_t encoding, unsigned bits,
                          const std::vector<nyk_sample_t>& samples)
{
    const nyk_signalinfo_t signal = signal_of(rate, channels, bits > 1 && bits < 32 ? bits : 16);
    const nyk_encodinginfo_t enc = encoding_of(encoding, bits);
    nyk_format_t* ft = nyk_open_write(path.c_str(), &signal, &enc, type, nullptr, nullptr);
    if (!ft)
        return false;
    const size_t written = nyk_write(ft, samples.data(), samples.size());
    return nyk_close(ft) == NYK_SUCCESS && written == samples.size();
}

/* Deterministic samples with only the top `bits` bits set. */
inline std::vector<nyk_sample_t> samples_of(size_t frames, unsigned channels, unsigned bits,
                                            uint32_t seed = 1)
{
    std::vector<int32_t> s = gen_samples_bits(frames, channels, bits, seed);
    return std::vector<nyk_sample_t>(s.begin(), s.end());
}

inline bool have_ffmpeg() { return file_exists("/usr/bin/ffmpeg"); }

/* The file decoded by ffmpeg to interleaved 32-bit samples; `format`
 * forces its demuxer where its probe does not find the type. */
inline bool ffmpeg_decode(const std::string& path, std::vector<nyk_sample_t>& out,
                          const std::string& format = "")
{
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-v", "error", "-nostdin"};
    if (!format.empty())
        argv.insert(argv.end(), {"-f", format});
    argv.insert(argv.end(), {"-i", path, "-f", "s32le", "-"});
    const RunResult r = run(argv);
    if (r.status != 0)
        return false;
    out.resize(r.out.size() / 4);
    memcpy(out.data(), r.out.data(), out.size() * 4);
    return true;
}

/* ffmpeg writes the samples (32-bit input) with the given output options. */
inline bool ffmpeg_encode(const std::vector<nyk_sample_t>& samples, double rate, unsigned channels,
                          const std::string& path, const std::vector<std::string>& options)
{
    const std::string raw = path + ".in.s32";
    write_file(raw, std::string((const char*)samples.data(), samples.size() * 4));
    std::vector<std::string> argv = {"/usr/bin/ffmpeg",
                                     "-v",
                                     "error",
                                     "-nostdin",
                                     "-y",
                                     "-f",
                                     "s32le",
                                     "-ar",
                                     std::to_string((int)rate),
                                     "-ac",
                                     std::to_string(channels),
                                     "-i",
                                     raw};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    return run(argv).status == 0;
}

/* Writes the samples through the type's writer and reads them back; with
 * ffmpeg_too, and ffmpeg there, ffmpeg decodes the file as well.  Both
 * must give exactly the samples written, with the rate, channel count,
 * encoding and length the writer was asked for. */
inline void expect_round_trip(const char* type, double rate, unsigned channels,
                              nyk_encoding_t encoding, unsigned bits,
                              const std::vector<nyk_sample_t>& samples, bool ffmpeg_too)
{
    TempDir dir;
    const std::string path = dir.file(std::string("a.") + type);
    ASSERT_TRUE(write_samples(path, type, rate, channels, encoding, bits, samples));
    read_result r = read_path(path);
    ASSERT_TRUE(r.opened);
    EXPECT_EQ(r.rate, rate);
    EXPECT_EQ(r.channels, channels);
    EXPECT_EQ(r.encoding, encoding);
    EXPECT_EQ(r.bits, bits);
    EXPECT_EQ(r.length, samples.size());
    EXPECT_EQ(r.samples, samples);
    if (!ffmpeg_too || !have_ffmpeg())
        return;
    std::vector<nyk_sample_t> ff;
    ASSERT_TRUE(ffmpeg_decode(path, ff));
    EXPECT_EQ(ff, samples) << "ffmpeg decodes what was written";
}

/* The samples as G.711 codes decode them, so that they survive coding. */
inline std::vector<nyk_sample_t> g711_exact(std::vector<nyk_sample_t> s, nyk_encoding_t encoding)
{
    for (nyk_sample_t& v : s)
        v = encoding == NYK_ENCODING_ULAW   ? nyk_ulaw_to_sample((uint8_t)(v >> 24))
            : encoding == NYK_ENCODING_ALAW ? nyk_alaw_to_sample((uint8_t)(v >> 24))
                                            : v;
    return s;
}

/* After a seek to a frame in the middle, reading gives the samples from
 * there on, as the whole read gave them. */
inline void expect_seek(const char* type, double rate, unsigned channels, nyk_encoding_t encoding,
                        unsigned bits)
{
    TempDir dir;
    const std::string path = dir.file(std::string("a.") + type);
    const auto samples = g711_exact(samples_of(3000, channels, bits), encoding);
    ASSERT_TRUE(write_samples(path, type, rate, channels, encoding, bits, samples));
    nyk_format_t* ft = nyk_open_read(path.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<nyk_sample_t> part(100 * channels);
    const uint64_t at = 1234 * channels;
    EXPECT_EQ(nyk_seek(ft, at, NYK_SEEK_SET), NYK_SUCCESS);
    EXPECT_EQ(nyk_read(ft, part.data(), part.size()), part.size());
    nyk_close(ft);
    EXPECT_EQ(part, std::vector<nyk_sample_t>(samples.begin() + (long)at,
                                              samples.begin() + (long)(at + part.size())));
}

/* The file is refused as the type, with the message. */
inline void expect_refused(const std::string& file, const char* type, const char* message)
{
    SCOPED_TRACE(message);
    Messages msgs;
    EXPECT_FALSE(read_mem(file, type).opened);
    EXPECT_TRUE(msgs.saw(message)) << msgs.all();
}

/* The type that content detection gives a file in memory ("" for none). */
inline std::string detected_type(std::string bytes)
{
    nyk_format_t* ft = nyk_open_mem_read(bytes.data(), bytes.size(), nullptr, nullptr, nullptr);
    if (!ft)
        return "";
    const std::string type = ft->filetype ? ft->filetype : "";
    nyk_close(ft);
    return type;
}

/* The samples the program reads from the bytes on its standard input, with
 * no type given, as 32-bit raw; empty when it fails. */
inline std::vector<nyk_sample_t> piped_samples(const std::string& bytes)
{
    RunOptions o;
    o.input = bytes;
    const RunResult r = run_nyk({"-q", "-", "-t", "s32", "-"}, o);
    std::vector<nyk_sample_t> out;
    if (r.status != 0)
        return out;
    out.resize(r.out.size() / 4);
    memcpy(out.data(), r.out.data(), out.size() * 4);
    return out;
}

/* 16-bit samples as the library delivers them. */
inline nyk_sample_t s16(int v) { return (nyk_sample_t)((uint32_t)(int16_t)v << 16); }
inline nyk_sample_t s8(int v) { return (nyk_sample_t)((uint32_t)(uint8_t)(int8_t)v << 24); }

/* A Maxis XA header: magic, decoded size, then the wave format fields. */
inline std::string xa(const char* magic, uint32_t out_bytes, uint16_t channels, uint32_t rate)
{
    std::string h(magic, 4);
    put_le32(h, out_bytes);
    put_le16(h, 1);
    put_le16(h, channels);
    put_le32(h, rate);
    put_le32(h, rate * channels * 2);
    put_le16(h, (uint16_t)(channels * 2));
    put_le16(h, 16);
    return h;
}

/* Maxis XA blocks of random codes and predictor bytes. */
inline std::string xa_blocks(unsigned channels, unsigned count, uint32_t seed)
{
    std::string s;
    for (unsigned b = 0; b < count; ++b) {
        for (unsigned c = 0; c < channels; ++c) {
            seed = 1664525u * seed + 1013904223u;
            s += (char)((seed >> 28 & 3) << 4 | (seed >> 24) % 13);
        }
        for (unsigned i = 0; i < 14 * channels; ++i) {
            seed = 1664525u * seed + 1013904223u;
            s += (char)(seed >> 24);
        }
    }
    return s;
}

/* A MacBinary HCOM file: the fork header, a Huffman dictionary of child
 * pairs (a left child of -1 makes a leaf of the right one), the stored
 * first sample, then the leaves coded with the codes of hcom_tree. */
struct hcom_entry {
    int16_t left, right;
};

/* The codes of the leaves below: 0, 10 and 11. */
inline const hcom_entry hcom_tree[] = {{1, 2}, {-1, 0}, {3, 4}, {-1, 0}, {-1, 0}};
inline const char* const hcom_codes[] = {"0", "10", "11"};

inline std::string hcom(uint32_t coding, uint32_t divisor, const hcom_entry* dict, size_t entries,
                        uint8_t first, const std::vector<int>& leaves)
{
    std::string bits;
    for (int l : leaves)
        bits += hcom_codes[l];
    bits.resize((bits.size() + 31) / 32 * 32, '0');
    std::string fork = "HCOM";
    put_be32(fork, (uint32_t)leaves.size() + 1);
    put_be32(fork, 0);
    put_be32(fork, coding);
    put_be32(fork, divisor);
    put_be16(fork, (uint16_t)entries);
    for (size_t i = 0; i < entries; ++i) {
        put_be16(fork, (uint16_t)dict[i].left);
        put_be16(fork, (uint16_t)dict[i].right);
    }
    fork += '\0';
    fork += (char)first;
    for (size_t i = 0; i < bits.size(); i += 8)
        fork += (char)std::stoi(bits.substr(i, 8), nullptr, 2);
    std::string mac(128, '\0');
    mac[1] = 4;
    mac.replace(2, 4, "tone");
    mac.replace(65, 8, "FSSDHCOM");
    std::string length;
    put_be32(length, (uint32_t)fork.size());
    mac.replace(83, 4, length);
    return mac + fork;
}

} // namespace nyk_test

#endif
