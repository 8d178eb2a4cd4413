/* Shared helpers for the unit and command-line tests: a private temporary
 * directory per test, running the built program, file helpers and a
 * deterministic integer-only sample generator. */
#ifndef NYK_TEST_H
#define NYK_TEST_H

#include <cstdint>
#include <string>
#include <vector>

namespace nyk_test
{

/* A fresh directory removed with its contents when the object dies, so
 * tests may run in parallel. */
class TempDir
{
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

struct RunResult {
    int status = -1; /* exit status, or 128 + signal number */
    std::string out;
    std::string err;
    bool timed_out = false; /* killed after RunOptions::timeout_seconds */
};

struct RunOptions {
    std::string input;              /* fed to standard input */
    std::vector<std::string> env;   /* extra NAME=value entries */
    std::vector<std::string> unset; /* names removed from the environment */
    std::string cwd;                /* working directory, empty = current */
    std::string argv0;              /* program name to pass, empty = argv[0] */
    int timeout_seconds = 0;        /* > 0: kill the program after this long */
};

/* Runs a program (no shell; a bare name is looked up on PATH) and collects
 * its output and status. */
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts = {});
/* Runs the built nyk, or one of its personalities ("play", "rec", "nyki"). */
RunResult run_nyk(const std::vector<std::string>& args, const RunOptions& opts = {});
RunResult run_personality(const std::string& name, const std::vector<std::string>& args,
                          const RunOptions& opts = {});
std::string nyk_path();
bool have_program(const std::string& name);
/* Skips the test when a program it needs (an independent judge) is not
 * installed: NYK_NEED_PROGRAM("flac"). */
#define NYK_NEED_PROGRAM(name)                                                                     \
    do {                                                                                           \
        if (!nyk_test::have_program(name))                                                         \
            GTEST_SKIP() << (name) << " is not installed";                                         \
    } while (0)
/* The full path of a program on PATH (a name with a slash as it is), or "". */
std::string find_program(const std::string& name);

/* Debian's python3, the one with numpy (the python3 that PATH finds may be
 * another), or "" when numpy is not installed: for judges written with it. */
std::string numpy_python();

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
bool file_exists(const std::string& path);

/* Deterministic test signal: a mix of two integer-period triangle waves and
 * an LCG noise floor, full 32-bit range used, identical on every run. */
std::vector<int32_t> gen_samples(size_t n, unsigned channels, uint32_t seed = 1);
/* frames wide samples of a steady tone: channel c holds a sine of
 * hz + c * hz_step at `amplitude` (in sample units), rounded. */
std::vector<int32_t> tone(size_t frames, unsigned channels, double rate, double hz, double hz_step,
                          double amplitude);
/* Same signal reduced to the given number of significant bits. */
std::vector<int32_t> gen_samples_bits(size_t n, unsigned channels, unsigned bits,
                                      uint32_t seed = 1);

/* Little-endian packing helpers for building fixtures by hand. */
void put_le16(std::string& s, uint16_t v);
void put_le32(std::string& s, uint32_t v);
void put_be16(std::string& s, uint16_t v);
void put_be32(std::string& s, uint32_t v);
std::string pack_s16le(const std::vector<int32_t>& samples); /* upper 16 bits */
/* The canonical 44-byte header of a 16-bit PCM WAV file whose data chunk
 * holds data_bytes bytes. */
std::string wav16_header(unsigned rate, unsigned channels, uint32_t data_bytes);

} // namespace nyk_test

#endif
