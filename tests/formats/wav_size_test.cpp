/* WAV headers whose lengths cannot be stated or fixed: outputs to pipes, and
 * outputs beyond the 4 GiB that 32-bit sizes can hold. */
#include "nyk_i.h"
#include "nyk_test.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace nyk_test;

namespace
{

uint32_t le32_at(const std::string& s, size_t at)
{
    uint32_t v;
    std::memcpy(&v, s.data() + at, 4);
    return v;
}

uint64_t le64_at(const std::string& s, size_t at)
{
    uint64_t v;
    std::memcpy(&v, s.data() + at, 8);
    return v;
}

TEST(WavSize, LengthKnownBeyond4GiBAtOpenWritesRf64)
{
    TempDir dir;
    nyk_init();
    nyk_signalinfo_t signal{};
    signal.rate = 48000;
    signal.channels = 2;
    signal.precision = 16;
    signal.length = (uint64_t)3 << 30; /* 6 GiB of 16-bit samples */
    nyk_encodinginfo_t enc{};
    nyk_init_encodinginfo(&enc);
    enc.encoding = NYK_ENCODING_SIGN2;
    enc.bits_per_sample = 16;
    const std::string path = dir.file("big.wav");
    nyk_format_t* ft = nyk_open_write(path.c_str(), &signal, &enc, "wav", nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    const std::vector<int32_t> samples = gen_samples_bits(500, 2, 16);
    ASSERT_EQ(nyk_write(ft, samples.data(), samples.size()), samples.size());
    fflush(ft->fp);
    const std::string first = read_file(path);
    ASSERT_GE(first.size(), 80u);
    EXPECT_EQ(first.substr(0, 4), "RF64");
    EXPECT_EQ(le32_at(first, 4), 0xFFFFFFFFu);
    EXPECT_EQ(first.substr(12, 4), "ds64");
    EXPECT_EQ(le64_at(first, 20 + 8), (uint64_t)3 << 31) << "ds64 states the data size expected";
    ASSERT_EQ(nyk_close(ft), NYK_SUCCESS);

    /* The input was shorter than announced: the rewritten ds64 says so. */
    const std::string file = read_file(path);
    EXPECT_EQ(file.substr(0, 4), "RF64");
    EXPECT_EQ(le64_at(file, 20), file.size() - 8);
    EXPECT_EQ(le64_at(file, 28), 2000u);
    EXPECT_EQ(le64_at(file, 36), 500u);
    RunResult r = run_nyk({"-q", path, "-t", "s16", dir.file("back.s16")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("back.s16")), pack_s16le(samples));
}

/* A raw input of unknown length: its WAV header can give no length. */
std::string raw_input(size_t frames) { return pack_s16le(gen_samples(frames, 1)); }

TEST(WavSize, PipeOutputOfUnknownLengthSucceedsWithTheWarning)
{
    const std::string raw = raw_input(3001);
    RunOptions o;
    o.input = raw;
    RunResult r = run_nyk({"-r", "8000", "-c", "1", "-t", "s16", "-", "-t", "wav", "-"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Length in output .wav header will be wrong since can't seek to fix it"),
              std::string::npos)
        << r.err;
    ASSERT_GE(r.out.size(), 44u);
    EXPECT_EQ(r.out.substr(r.out.size() - raw.size()), raw) << "every sample reached the pipe";
}

TEST(WavSize, FifoOutputOfUnknownLengthSucceeds)
{
    TempDir dir;
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const std::string raw = raw_input(1000);
    write_file(dir.file("in.s16"), raw);
    /* cat reads the FIFO into a file while nyk writes it. */
    RunResult r =
        run({"/bin/sh", "-c",
             "cat \"$1\" > \"$2\" & \"$3\" -q -r 8000 -c 1 -t s16 - -t wav \"$1\" < \"$4\";"
             " s=$?; wait; exit $s",
             "sh", fifo, dir.file("out.wav"), nyk_path(), dir.file("in.s16")});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string out = read_file(dir.file("out.wav"));
    ASSERT_GE(out.size(), raw.size());
    EXPECT_EQ(out.substr(out.size() - raw.size()), raw);
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif

/* Real outputs beyond 4 GiB, from a sparse 8-bit input that costs no disk
 * and is a quarter of the 32-bit output's size. */
class WavBeyond4GiB : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (sanitized)
            GTEST_SKIP() << "several GiB are too slow under the sanitizers";
        const int fd = open(input().c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, (off_t)bytes), 0);
        /* A mark at the very end, to see that the last samples arrive. */
        ASSERT_EQ(pwrite(fd, "\x01\x02\x03\x04", 4, (off_t)bytes - 4), 4);
        close(fd);
    }

    void TearDown() override
    {
        if (!out_dir.empty())
            run({"/bin/rm", "-rf", out_dir});
    }

    std::string input() const { return dir.file("big.s8"); }

    /* Outputs go to memory where the machine has it: several GiB written to
     * a disk take longer than the conversion itself. */
    std::string output()
    {
        char pattern[] = "/dev/shm/nyk-test-XXXXXX";
        if (out_dir.empty() && mkdtemp(pattern))
            out_dir = pattern;
        return (out_dir.empty() ? dir.path() : out_dir) + "/out.wav";
    }

    static std::string head(const std::string& path, size_t n)
    {
        std::string s(n, '\0');
        const int fd = open(path.c_str(), O_RDONLY);
        const ssize_t got = fd >= 0 ? pread(fd, s.data(), n, 0) : -1;
        if (fd >= 0)
            close(fd);
        s.resize(got > 0 ? (size_t)got : 0);
        return s;
    }

    /* Every sample comes back through the library, the last one last. */
    static void check_samples(const std::string& out)
    {
        nyk_init();
        nyk_format_t* ft = nyk_open_read(out.c_str(), nullptr, nullptr, nullptr);
        ASSERT_NE(ft, nullptr);
        std::vector<nyk_sample_t> buf(1 << 16);
        uint64_t total = 0;
        nyk_sample_t last = 0;
        for (size_t n; (n = nyk_read(ft, buf.data(), buf.size())) > 0; total += n)
            last = buf[n - 1];
        nyk_close(ft);
        EXPECT_EQ(total, bytes);
        EXPECT_EQ(last, 0x04000000);
    }

    TempDir dir;
    std::string out_dir;
    static constexpr uint64_t bytes = ((uint64_t)1 << 30) + (1 << 20); /* samples */
};

TEST_F(WavBeyond4GiB, KnownLengthGivesRf64)
{
    const std::string out = output();
    RunResult r = run_nyk({"-q", "-r", "96000", "-c", "2", "-t", "s8", input(), "-b", "32", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(head(out, 4), "RF64");
    check_samples(out);
}

TEST_F(WavBeyond4GiB, UnknownLengthGrownPast4GiBSaysUnknown)
{
    const std::string out = output();
    RunResult r = run({"/bin/sh", "-c", "cat \"$3\" | \"$1\" -q -r 96000 -c 2 -t s8 - -b 32 \"$2\"",
                       "sh", nyk_path(), out, input()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("holds more audio than a WAV header can state"), std::string::npos)
        << r.err;
    const std::string h = head(out, 100);
    EXPECT_EQ(h.substr(0, 4), "RIFF");
    EXPECT_EQ(le32_at(h, 4), 0xFFFFFFFFu);
    const size_t data = h.find("data");
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(le32_at(h, data + 4), 0xFFFFFFFFu);
    check_samples(out);
}

} // namespace
