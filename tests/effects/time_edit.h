/* Helpers shared by the tests of the time-editing effects: a ramp whose
 * every sample tells where it came from, expected outputs written as
 * pieces of that ramp and runs of silence, the streaming-invariance check,
 * and the temporary-folder probes for the effects that store their input. */
#ifndef NYK_TIME_EDIT_H
#define NYK_TIME_EDIT_H

#include "nyk/nyk.h"
#include "nyk_chain.h"

#include <cstdint>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace time_edit
{

using namespace nyk_test;

/* Wide sample w, channel c: never 0, and different for every position. */
inline int32_t ramp_value(uint64_t w, unsigned c) { return (int32_t)((w + 1) * 256 + c); }

inline std::vector<int32_t> ramp(uint64_t frames, unsigned channels)
{
    std::vector<int32_t> v;
    v.reserve(frames * channels);
    for (uint64_t w = 0; w < frames; ++w)
        for (unsigned c = 0; c < channels; ++c)
            v.push_back(ramp_value(w, c));
    return v;
}

/* A piece of the expected output: wide samples [from, to) of the ramp, or
 * `silence` wide samples of zeros. */
struct piece {
    uint64_t from, to;
    uint64_t silence;
};
inline piece kept(uint64_t from, uint64_t to) { return {from, to, 0}; }
inline piece zeros(uint64_t n) { return {0, 0, n}; }

inline std::vector<int32_t> pieces(const std::vector<piece>& list, unsigned channels)
{
    std::vector<int32_t> v;
    for (const piece& p : list) {
        if (p.silence)
            v.insert(v.end(), p.silence * channels, 0);
        for (uint64_t w = p.from; w < p.to; ++w)
            for (unsigned c = 0; c < channels; ++c)
                v.push_back(ramp_value(w, c));
    }
    return v;
}

/* Built and run; a run that an effect ended early (a trim past its last
 * position) reports NYK_EOF from the scheduler and is still complete. */
inline bool ran(const ChainResult& r) { return r.options == NYK_SUCCESS && r.added == NYK_SUCCESS; }

inline ChainPlan plan_of(const std::string& effect, std::vector<std::string> args,
                         std::vector<int32_t> input, unsigned channels, double rate)
{
    ChainPlan s;
    s.effects = {{effect, std::move(args)}};
    s.input = std::move(input);
    s.channels = channels;
    s.rate = rate;
    return s;
}

/* One big block, then every combination of small deliveries and buffer
 * sizes: the same samples, tail included. */
inline void expect_streaming_invariant(ChainPlan s)
{
    ChainResult whole = run_chain(s);
    ASSERT_TRUE(ran(whole));
    for (size_t chunk : {1, 7, 4093})
        for (size_t bufsiz : {0, 17, 64, 4093 * 3}) {
            s.chunk_wide = chunk;
            s.bufsiz = bufsiz;
            ChainResult r = run_chain(s);
            ASSERT_TRUE(ran(r)) << "chunk " << chunk << " bufsiz " << bufsiz;
            ASSERT_EQ(r.out, whole.out) << "chunk " << chunk << " bufsiz " << bufsiz;
        }
}

/* Files this process has open inside dir. */
inline std::vector<std::string> open_files_in(const std::string& dir)
{
    std::vector<std::string> found;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (!ec && target.rfind(dir + "/", 0) == 0)
            found.push_back(target);
    }
    return found;
}

inline size_t entries_in(const std::string& dir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

/* Sets the library's temporary folder for one test. */
class TempPath
{
  public:
    explicit TempPath(const std::string& dir) : saved_(nyk_get_globals()->tmp_path)
    {
        nyk_get_globals()->tmp_path = const_cast<char*>(dir.c_str());
    }
    ~TempPath() { nyk_get_globals()->tmp_path = saved_; }
    TempPath(const TempPath&) = delete;
    TempPath& operator=(const TempPath&) = delete;

  private:
    char* saved_;
};

} // namespace time_edit

#endif
