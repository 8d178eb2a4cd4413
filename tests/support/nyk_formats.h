/* Helpers for the tests of the smaller file formats: samples through a
 * type's own writer and back, the same files through ffmpeg as the judge,
 * and what content detection makes of a file in memory and on a pipe. */
#ifndef NYK_FORMATS_H
#define NYK_FORMATS_H

#include "nyk/nyk.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cstring>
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

} // namespace nyk_test

#endif
