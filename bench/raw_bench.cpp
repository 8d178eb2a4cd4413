/* Raw conversion speed through the public stream interface: ten minutes of
 * stereo 16-bit raw audio at 44.1 kHz (about 106 MB) are converted to 32-bit
 * float raw with nyk_open_read / nyk_read / nyk_write / nyk_close, one chain
 * buffer (8192 samples) at a time.  The input is generated once in a
 * temporary directory and read once beforehand, so it comes from the page
 * cache; the figure is megabytes of input per second on one core.
 *
 * Two outputs are timed: a file next to the input (the real case, including
 * the kernel's work of allocating and filling the output's page-cache pages)
 * and /dev/null (the library's cost).  A plain write of the same output bytes
 * shows how much of the file case is the kernel's alone.
 *
 *   raw_bench [repetitions [stream buffer bytes]]
 *
 * The stream buffer of a regular file is the larger of bufsiz (8192 bytes
 * unless the front end's --buffer says otherwise) and 1 MiB; it sets the
 * size of the kernel writes, which dominate the file case.
 */
#include "nyk/nyk.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{

constexpr double rate_hz = 44100;
constexpr unsigned channels = 2;
constexpr size_t frames = (size_t)(rate_hz * 600);
constexpr size_t buffer_samples = 8192;

std::string make_input(const std::string& dir)
{
    std::string path = dir + "/in.s2";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f)
        return "";
    std::vector<int16_t> block(65536);
    uint32_t x = 1;
    for (size_t done = 0; done < frames * channels;) {
        size_t n = std::min(block.size(), frames * channels - done);
        for (size_t i = 0; i < n; ++i) {
            x = x * 1664525u + 1013904223u;
            block[i] = (int16_t)(x >> 16);
        }
        fwrite(block.data(), sizeof(int16_t), n, f);
        done += n;
    }
    fclose(f);
    return path;
}

/* Returns the seconds one conversion took, or a negative value on failure. */
double convert(const std::string& in_path, const std::string& out_path)
{
    nyk_signalinfo_t sig{};
    sig.rate = rate_hz;
    sig.channels = channels;
    auto start = std::chrono::steady_clock::now();
    nyk_format_t* in = nyk_open_read(in_path.c_str(), &sig, nullptr, "s2");
    if (!in)
        return -1;
    nyk_signalinfo_t out_sig = in->signal;
    out_sig.length = 0;
    nyk_format_t* out = nyk_open_write(out_path.c_str(), &out_sig, nullptr, "f4", nullptr, nullptr);
    if (!out) {
        nyk_close(in);
        return -1;
    }
    std::vector<nyk_sample_t> buf(buffer_samples);
    size_t n, total = 0;
    while ((n = nyk_read(in, buf.data(), buf.size())) > 0) {
        if (nyk_write(out, buf.data(), n) != n)
            break;
        total += n;
    }
    nyk_close(in);
    int rc = nyk_close(out);
    auto end = std::chrono::steady_clock::now();
    if (total != frames * channels || rc != NYK_SUCCESS)
        return -1;
    return std::chrono::duration<double>(end - start).count();
}

/* The library gives a regular file a buffer of at least this size, so its
 * writes to the file are this large. */
constexpr size_t file_buffer_bytes = 1024 * 1024;

size_t file_write_bytes() { return std::max(nyk_get_globals()->bufsiz, file_buffer_bytes); }

/* The kernel's share: writing the same number of output bytes to a fresh
 * file in writes of the size the library makes, no conversion at all. */
double kernel_write(const std::string& out_path)
{
    std::vector<char> block(file_write_bytes(), 1);
    size_t total = frames * channels * sizeof(float);
    auto start = std::chrono::steady_clock::now();
    FILE* f = fopen(out_path.c_str(), "wb");
    if (!f)
        return -1;
    setvbuf(f, nullptr, _IONBF, 0);
    for (size_t done = 0; done < total; done += block.size())
        if (fwrite(block.data(), 1, std::min(block.size(), total - done), f) == 0)
            break;
    fclose(f);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    int reps = argc > 1 ? atoi(argv[1]) : 5;
    nyk_init();
    if (argc > 2)
        nyk_get_globals()->bufsiz = (size_t)atol(argv[2]);
    const char* tmp = getenv("TMPDIR");
    std::string dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/nyk-raw-bench-XXXXXX";
    if (!mkdtemp(dir.data())) {
        perror("mkdtemp");
        return 1;
    }
    std::string in = make_input(dir);
    std::string out = dir + "/out.f4";
    if (in.empty() || convert(in, out) < 0) { /* also warms the page cache */
        fprintf(stderr, "raw_bench: conversion failed\n");
        return 1;
    }
    double mb = frames * channels * 2 / 1e6;
    printf("raw_bench: %.1f MB of stereo 16-bit raw -> 32-bit float raw, %zu samples a call\n", mb,
           buffer_samples);
    for (const char* target : {"file", "/dev/null"}) {
        double best = 1e9, sum = 0;
        for (int r = 0; r < reps; ++r) {
            /* Freeing the previous output's blocks is no part of converting. */
            unlink(out.c_str());
            sync();
            double s = convert(in, target[0] == '/' ? target : out);
            if (s < 0) {
                fprintf(stderr, "raw_bench: conversion failed\n");
                return 1;
            }
            best = std::min(best, s);
            sum += s;
        }
        printf("  to %-9s best %7.1f MB/s   mean %7.1f MB/s of input (%d runs)\n", target,
               mb / best, mb * reps / sum, reps);
    }
    double best = 1e9;
    for (int r = 0; r < reps; ++r) {
        unlink(out.c_str());
        sync();
        best = std::min(best, kernel_write(out));
    }
    printf("  (writing the %.1f MB of output alone to a fresh file in %zu-byte writes takes\n"
           "   %.3f s: the file case cannot exceed %.1f MB/s of input on this file system)\n",
           mb * 2, file_write_bytes(), best, mb / best);
    unlink(in.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
    nyk_quit();
    return 0;
}
