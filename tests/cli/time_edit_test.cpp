/* The time-editing effects through the built program: a leading trim on a
 * seekable two-hour file is reached by seeking (bytes read measured against
 * the same file through a pipe, same samples), and reverse leaves no
 * temporary file after success, failure or a kill. */
#include "nyk_test.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

using namespace nyk_test;

namespace
{

struct measured_run {
    int status = -1;
    uint64_t rchar = 0; /* bytes the program read, files and pipes alike */
    std::string err;
};

/* Runs the built nyk with its standard error in a file and reads what the
 * kernel counted of its reads before the process is reaped. */
measured_run run_measured(const std::vector<std::string>& args, const TempDir& dir)
{
    measured_run m;
    const std::string err_path = dir.file("stderr.txt");
    std::vector<std::string> argv = {nyk_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (std::string& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(in, 0);
        dup2(err, 1);
        dup2(err, 2);
        execv(cargv[0], cargv.data());
        _exit(127);
    }
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    FILE* io = fopen(("/proc/" + std::to_string(pid) + "/io").c_str(), "r");
    if (io) {
        char line[256];
        while (fgets(line, sizeof line, io))
            if (std::strncmp(line, "rchar:", 6) == 0)
                m.rchar = std::strtoull(line + 6, nullptr, 10);
        fclose(io);
    }
    int status;
    waitpid(pid, &status, 0);
    m.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    m.err = read_file(err_path);
    return m;
}

/* The recognisable samples around one hour in; silence elsewhere. */
int16_t marked(uint64_t frame, unsigned channel)
{
    return (int16_t)((frame * 7 + channel * 3001) % 60000 - 30000);
}

constexpr unsigned long_rate = 8000, long_channels = 2;
constexpr uint64_t long_frames = 2ull * 3600 * long_rate;
constexpr uint64_t marked_from = 3599ull * long_rate, marked_to = 3602ull * long_rate;

/* Two hours of 16-bit stereo, made in no time: a sparse file whose only
 * written data are three marked seconds. */
bool make_long_wav(const std::string& path)
{
    const uint64_t data_bytes = long_frames * long_channels * 2;
    std::string header = wav16_header(long_rate, long_channels, (uint32_t)data_bytes);
    std::string marks;
    for (uint64_t f = marked_from; f < marked_to; ++f)
        for (unsigned c = 0; c < long_channels; ++c) {
            uint16_t v = (uint16_t)marked(f, c);
            marks.push_back((char)(v & 0xFF));
            marks.push_back((char)(v >> 8));
        }
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    bool ok =
        pwrite(fd, header.data(), header.size(), 0) == (ssize_t)header.size() &&
        ftruncate(fd, (off_t)(header.size() + data_bytes)) == 0 &&
        pwrite(fd, marks.data(), marks.size(),
               (off_t)(header.size() + marked_from * long_channels * 2)) == (ssize_t)marks.size();
    return close(fd) == 0 && ok;
}

std::vector<int16_t> wav_samples(const std::string& path)
{
    std::string data = read_file(path);
    std::vector<int16_t> v;
    if (data.size() < 44)
        return v;
    for (size_t i = 44; i + 1 < data.size(); i += 2)
        v.push_back((int16_t)((uint8_t)data[i] | (uint8_t)data[i + 1] << 8));
    return v;
}

TEST(TrimSeek, TwoHourFileReadsOnlyWhatItNeedsAndGivesThePipeSamples)
{
    TempDir dir;
    const std::string long_wav = dir.file("long.wav");
    ASSERT_TRUE(make_long_wav(long_wav));

    measured_run seek =
        run_measured({"-V4", long_wav, dir.file("seek.wav"), "trim", "3600", "1"}, dir);
    ASSERT_EQ(seek.status, 0) << seek.err;
    EXPECT_NE(seek.err.find("optimize_trim successful"), std::string::npos) << seek.err;

    /* A pipe cannot seek: the same trim reads its way to the hour. */
    measured_run pipe = run_measured(
        {"-V4", "-t", "wav", "|cat " + long_wav, dir.file("pipe.wav"), "trim", "3600", "1"}, dir);
    ASSERT_EQ(pipe.status, 0) << pipe.err;
    EXPECT_EQ(pipe.err.find("optimize_trim successful"), std::string::npos);

    const uint64_t file_bytes = 44 + long_frames * long_channels * 2;
    std::printf("bytes read: seek %llu, pipe %llu, file %llu\n", (unsigned long long)seek.rchar,
                (unsigned long long)pipe.rchar, (unsigned long long)file_bytes);
    EXPECT_LT(seek.rchar, 8u << 20);
    EXPECT_GE(pipe.rchar, file_bytes / 2);

    std::vector<int16_t> want;
    for (uint64_t f = 3600ull * long_rate; f < 3601ull * long_rate; ++f)
        for (unsigned c = 0; c < long_channels; ++c)
            want.push_back(marked(f, c));
    EXPECT_EQ(wav_samples(dir.file("seek.wav")), want);
    EXPECT_EQ(wav_samples(dir.file("pipe.wav")), want);
}

TEST(TrimSeek, SeveralPositionsAfterTheSeekStillCount)
{
    TempDir dir;
    std::string data = wav16_header(1000, 1, 2 * 10000);
    for (int i = 0; i < 10000; ++i)
        put_le16(data, (uint16_t)(i + 1));
    write_file(dir.file("in.wav"), data);
    RunResult r = run_nyk(
        {"-V4", dir.file("in.wav"), dir.file("out.wav"), "trim", "2", "0.5", "=5", "=5.25", "-1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("optimize_trim successful"), std::string::npos);
    std::vector<int16_t> want;
    for (auto [from, to] : {std::pair{2000, 2500}, {5000, 5250}, {9000, 10000}})
        for (int i = from; i < to; ++i)
            want.push_back((int16_t)(i + 1));
    EXPECT_EQ(wav_samples(dir.file("out.wav")), want);
}

/* reverse keeps the whole input in unlinked files in the temporary folder:
 * nothing is there after the program ends, however it ends. */
class ReverseTemp : public ::testing::Test
{
  protected:
    TempDir dir;
    std::string temp = dir.file("tmp");
    void SetUp() override { std::filesystem::create_directory(temp); }
    size_t left() const
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(temp))
            ++n;
        return n;
    }
};

TEST_F(ReverseTemp, Success)
{
    std::string data = wav16_header(1000, 2, 4 * 3000);
    for (int i = 0; i < 3000; ++i) {
        put_le16(data, (uint16_t)(i + 1));
        put_le16(data, (uint16_t)(-i - 1));
    }
    write_file(dir.file("in.wav"), data);
    RunResult r = run_nyk({"--temp", temp, dir.file("in.wav"), dir.file("out.wav"), "reverse"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<int16_t> out = wav_samples(dir.file("out.wav"));
    ASSERT_EQ(out.size(), 6000u);
    EXPECT_EQ(out[0], 3000);
    EXPECT_EQ(out[1], -3000);
    EXPECT_EQ(out[5998], 1);
    EXPECT_EQ(out[5999], -1);
    EXPECT_EQ(left(), 0u);
}

TEST_F(ReverseTemp, FailureToStoreTheInput)
{
    /* A file size limit stands in for a full disk. */
    std::string data = wav16_header(8000, 1, 2 * 200000);
    data.resize(data.size() + 2 * 200000, '\x11');
    write_file(dir.file("in.wav"), data);
    RunResult r =
        run({"/bin/sh", "-c", "trap '' XFSZ; ulimit -f 128; exec \"$0\" \"$@\"", nyk_path(),
             "--temp", temp, dir.file("in.wav"), dir.file("out.wav"), "reverse"});
    EXPECT_NE(r.err.find("error writing temporary file: File too large"), std::string::npos)
        << r.err;
    EXPECT_EQ(left(), 0u);
}

TEST_F(ReverseTemp, Killed)
{
    /* The input stalls after a second of audio, and the program is killed
     * while it waits, with no chance to clean up. */
    RunOptions opts;
    opts.timeout_seconds = 1;
    RunResult r = run_nyk({"--temp", temp, "-r", "8000", "-c", "1", "-t", "s16",
                           "|head -c 16000 /dev/zero; exec sleep 3 2>/dev/null", "-n", "reverse"},
                          opts);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(left(), 0u);
}

} // namespace
