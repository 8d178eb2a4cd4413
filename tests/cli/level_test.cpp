/* Level and channel effects through the built program: the automatic
 * channels effect for -c, the headroom guard's gain, remix and friends'
 * option errors with exit status 1, and normalisation's temporary file in
 * the --temp folder, gone after success, failure and interruption. */
#include "nyk_child.h"
#include "nyk_riff.h"
#include "nyk_test.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace nyk_test;

namespace
{

// Runs the program with NYK_OPTS removed from its environment, so that options a developer keeps
// there cannot change the chain or the samples these tests compare.
RunResult nyk(const std::vector<std::string>& args)
{
    RunOptions opts;
    opts.timeout_seconds = 60;
    opts.unset.push_back("NYK_OPTS");
    return run_nyk(args, opts);
}

// Keeps the upper half of each 32-bit sample: 0x12345678 becomes 0x1234. The samples then fit a
// 16-bit file exactly, which lets the tests compare what they read back without any tolerance.
std::vector<int16_t> to16(const std::vector<int32_t>& v)
{
    std::vector<int16_t> out;
    for (int32_t x : v)
        out.push_back((int16_t)(x >> 16));
    return out;
}

// The data is interleaved and counted over all channels, so its byte length is twice the sample
// count whatever the channel count is.
std::string wav_bytes(unsigned channels, unsigned rate, const std::vector<int16_t>& data)
{
    std::string s = wav16_header(rate, channels, (uint32_t)(data.size() * 2));
    for (int16_t x : data)
        put_le16(s, (uint16_t)x);
    return s;
}

// Interleaved samples with their channel count. The count stays 0 if no usable format chunk was
// found, so a broken file fails the channel comparison.
struct wav_data {
    unsigned channels = 0;
    std::vector<int16_t> samples;
};

/* The 16-bit PCM data of a WAV file, found by walking its chunks. */
wav_data read_wav(const std::string& path)
{
    std::string s = read_file(path);
    wav_data w;
    auto [fmt_at, fmt_len] = find_riff_chunk(s, "fmt ");
    auto [data_at, data_len] = find_riff_chunk(s, "data");
    // The channel count is the second 16-bit field of the chunk, so four bytes must be both
    // declared and present before it is read.
    if (fmt_at != std::string::npos && fmt_len >= 4 && fmt_at + 4 <= s.size())
        w.channels = le16_at(s, fmt_at + 2);
    if (data_at == std::string::npos)
        return w;
    // A declared length that runs past the end of the file is cut to the bytes really there.
    size_t size = std::min<size_t>(data_len, s.size() - data_at);
    // The test on i + 1 leaves out a lone last byte if the length is odd.
    for (size_t i = 0; i + 1 < size; i += 2)
        w.samples.push_back((int16_t)le16_at(s, data_at + i));
    return w;
}

// Collects the text after each "effects chain: " in the order the program printed it, which is the
// order of the effects that the tests compare.
std::vector<std::string> chain_lines(const std::string& err)
{
    std::vector<std::string> lines;
    size_t pos = 0;
    while ((pos = err.find("effects chain: ", pos)) != std::string::npos) {
        size_t end = err.find('\n', pos);
        // The label is 15 characters long. If the last line has no newline, end is npos: the rest
        // of the text is taken, and the next search starts at npos and ends the loop.
        lines.push_back(err.substr(pos + 15, end - pos - 15));
        pos = end;
    }
    return lines;
}

/* Effect names and channel counts of the chain report. */
std::vector<std::string> chain_summary(const std::string& err)
{
    std::vector<std::string> out;
    for (const std::string& l : chain_lines(err)) {
        char name[32];
        unsigned channels;
        double rate;
        // A line such as "channels 48000Hz 1 channels" gives "channels 1". The rate is parsed only
        // to get past it, and a line that does not yield all three values is skipped. The width of
        // 31 leaves room in name for the terminating zero.
        if (sscanf(l.c_str(), "%31s %lfHz %u channels", name, &rate, &channels) == 3)
            out.push_back(std::string(name) + " " + std::to_string(channels));
    }
    return out;
}

// Gives each test its own folder holding a 48 kHz stereo file of 4800 frames, with the same
// samples in data to compare against. The order of the members matters: dir must come before
// stereo, whose initialiser calls it.
class LevelCli : public ::testing::Test
{
  protected:
    TempDir dir;
    std::string stereo = dir.file("stereo.wav");
    std::vector<int16_t> data = to16(gen_samples(4800, 2));

    void SetUp() override { write_file(stereo, wav_bytes(2, 48000, data)); }
};

// -D keeps dither out of the chain, so each output sample can be predicted exactly from its input
// pair.
TEST_F(LevelCli, OneChannelOutputInsertsChannelsAndAverages)
{
    std::string out = dir.file("mono.wav");
    RunResult r = nyk({"-V3", "-D", stereo, "-c", "1", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chain_summary(r.err), (std::vector<std::string>{"input 2", "channels 1", "output 1"}))
        << r.err;
    wav_data w = read_wav(out);
    EXPECT_EQ(w.channels, 1u);
    ASSERT_EQ(w.samples.size(), data.size() / 2);
    for (size_t f = 0; f < w.samples.size(); ++f) {
        /* (a + b) / 2 at full scale rounds half away from zero, then the
         * 16-bit writer rounds half up. */
        double mean = ((double)data[2 * f] * 65536 + (double)data[2 * f + 1] * 65536) * 0.5;
        long long s32 = std::llround(mean);
        // The inputs 3 and 4 average to 3.5 * 65536 = 229376; adding 32768 and shifting gives 4.
        // For -3 and -4 the same steps give -3, because the shift rounds towards minus infinity.
        int16_t want = (int16_t)((s32 + 32768) >> 16);
        ASSERT_EQ(w.samples[f], want) << f;
    }
}

// No -D is given, yet the expected chain has no dither, unlike the mix down to one channel in
// WithoutGuardNoGainIsInserted: here samples are only copied, so 16 bits still hold them exactly.
TEST_F(LevelCli, SixChannelOutputRepeatsTheChannels)
{
    std::string out = dir.file("six.wav");
    RunResult r = nyk({"-V3", stereo, "-c", "6", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chain_summary(r.err), (std::vector<std::string>{"input 2", "channels 6", "output 6"}))
        << r.err;
    wav_data w = read_wav(out);
    EXPECT_EQ(w.channels, 6u);
    ASSERT_EQ(w.samples.size(), data.size() * 3);
    // Output channel c takes input channel c % 2, so the six channels carry left, right, left,
    // right, left, right.
    for (size_t f = 0; f < data.size() / 2; ++f)
        for (size_t c = 0; c < 6; ++c)
            ASSERT_EQ(w.samples[f * 6 + c], data[f * 2 + c % 2]) << f << " " << c;
}

// The samples must come back unchanged, so neither a channels effect nor a dither may have touched
// them.
TEST_F(LevelCli, SameChannelCountNeedsNoChannelsEffect)
{
    RunResult r = nyk({"-V3", stereo, "-c", "2", dir.file("same.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chain_summary(r.err), (std::vector<std::string>{"input 2", "output 2"})) << r.err;
    EXPECT_EQ(read_wav(dir.file("same.wav")).samples, data);
}

// There is no -c here: three output specifications make three channels. They swap the inputs, and
// the "0" makes a silent third channel.
TEST_F(LevelCli, RemixDecidesTheOutputChannelCount)
{
    std::string out = dir.file("swapped.wav");
    RunResult r = nyk({"-V3", stereo, out, "remix", "2", "1", "0"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chain_summary(r.err), (std::vector<std::string>{"input 2", "remix 3", "output 3"}))
        << r.err;
    wav_data w = read_wav(out);
    ASSERT_EQ(w.samples.size(), data.size() / 2 * 3);
    for (size_t f = 0; f < data.size() / 2; ++f) {
        ASSERT_EQ(w.samples[3 * f], data[2 * f + 1]);
        ASSERT_EQ(w.samples[3 * f + 1], data[2 * f]);
        ASSERT_EQ(w.samples[3 * f + 2], 0);
    }
}

TEST_F(LevelCli, GuardPutsHeadroomGainBeforeTheFirstEffectThatPassesTheGainOn)
{
    std::string guarded = dir.file("guarded.wav"), plain = dir.file("plain.wav");
    RunResult r = nyk({"-V3", "-D", "--guard", stereo, guarded, "channels", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chain_summary(r.err),
              (std::vector<std::string>{"input 2", "gain 2", "channels 1", "output 1"}))
        << r.err;
    /* An effect that sets its own gain is not guarded in front; the guard
     * gain then goes after the user's effects. */
    r = nyk({"-V3", "-D", "--guard", stereo, dir.file("vol.wav"), "vol", "0.5"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chain_summary(r.err),
              (std::vector<std::string>{"input 2", "vol 2", "gain 2", "output 2"}))
        << r.err;
    /* The guard gain exports its unity gain as the headroom multiplier; the
     * 16-bit output reserves one output step of it for its rounding, so
     * the guard gain attenuates by 1 - 2^15 / (2^31 - 1). */
    const double f = 1 - 32768.0 / 2147483647.0;
    wav_data w = read_wav(guarded);
    ASSERT_EQ(w.samples.size(), data.size() / 2);
    for (size_t i = 0; i < w.samples.size(); ++i) {
        // The rounding follows the chain: each channel is attenuated and rounded to 32 bits, then
        // the two are averaged and rounded, and only then is the result cut to 16 bits. Merging
        // these steps could move a sample that lies near a rounding boundary. At full scale the
        // attenuation takes off about 32767 of the 32-bit units, half a 16-bit step.
        long long a = std::llround(data[2 * i] * 65536.0 * f);
        long long b = std::llround(data[2 * i + 1] * 65536.0 * f);
        long long mean = std::llround((double)a * 0.5 + (double)b * 0.5);
        ASSERT_EQ(w.samples[i], (int16_t)((mean + 32768) >> 16)) << i;
    }
    ASSERT_EQ(nyk({"-D", stereo, plain, "channels", "1"}).status, 0);
    // The loss is so small that many samples may round to the same value with or without it. At
    // least one must differ from the unguarded run, which shows that the gain was really applied.
    EXPECT_NE(w.samples, read_wav(plain).samples);
}

// The expected peaks are 32768 * 10^(dB/20): -3 dB gives a factor of 0.707946 and a peak of about
// 23198, -20 dB gives 0.1. Without a level the target is full scale, where the largest positive
// 16-bit value is 32767. Without -D a dither follows the gain, hence the tolerance below.
TEST_F(LevelCli, NormOptionNormalisesThroughTheGuardGain)
{
    struct row {
        const char* option;
        double peak;
    } rows[] = {{"--norm", 32767}, {"--norm=-3", 32768 * 0.707946}, {"--norm=-20", 3276.8}};
    for (const row& w : rows) {
        SCOPED_TRACE(w.option);
        std::string out = dir.file("normed.wav");
        RunResult r = nyk({"-V3", w.option, stereo, out});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(chain_summary(r.err),
                  (std::vector<std::string>{"input 2", "gain 2", "dither 2", "output 2"}))
            << r.err;
        int peak = 0;
        // The absolute value is taken as an int because 32768, the magnitude of the lowest sample,
        // does not fit in 16 bits.
        for (int16_t x : read_wav(out).samples)
            peak = std::max(peak, std::abs((int)x));
        /* The dither moves a sample by less than 1.5 steps and its headroom
         * lowers the level by about one step at full scale. */
        EXPECT_NEAR(peak, w.peak, 3.0);
    }
}

// The counterpart of the guard test: the same effect without --guard has no gain in front.
// Averaging two samples needs more than 16 bits, so without -D a dither appears before the output.
TEST_F(LevelCli, WithoutGuardNoGainIsInserted)
{
    RunResult r = nyk({"-V3", stereo, dir.file("x.wav"), "channels", "1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(chain_summary(r.err),
              (std::vector<std::string>{"input 2", "channels 1", "dither 1", "output 1"}))
        << r.err;
}

// The input file is valid in every row, so the failure can only come from the effect's arguments.
// These give status 1, while an error that depends on the audio gives 2, as in
// TooFewInputChannelsFailsTheRun.
TEST_F(LevelCli, OptionErrorsExitWithStatusOne)
{
    const std::string remix_usage =
        "remix: usage: [-m|-a] [-p] <0|in-chan[v|p|i volume]{,in-chan[v|p|i volume]}>";
    // Each message is searched for as part of the error text, so whatever the program prints
    // around it does not matter. With "-m" and "-p" remix takes both as options and is left
    // without an output channel, hence the same message as with no arguments at all.
    struct row {
        std::vector<std::string> effect;
        std::string message;
    } rows[] = {
        {{"remix", "1,0"}, remix_usage},
        {{"remix", "1", "0v2"}, remix_usage},
        {{"remix", "-3"}, remix_usage},
        {{"remix", "1x"}, remix_usage},
        {{"remix", "1v0.5p3"}, remix_usage},
        {{"remix", "1-2-3"}, remix_usage},
        {{"remix"}, "remix: must specify at least one output channel"},
        {{"remix", "-m", "-p"}, "remix: must specify at least one output channel"},
        {{"channels", "0"}, "channels: usage: number"},
        {{"oops", "1"}, "oops: this effect takes no parameters"},
        {{"gain", "-x"}, "gain: invalid option `-x'"},
        {{"gain", "-e", "-b"}, "gain: only one of -e, -B, -b, -r may be given"},
        {{"gain", "3dB"}, "gain: parameter `fixed_gain' must be between -inf and inf"},
        {{"norm", "1", "2"}, "norm: usage: [level]"},
        {{"vol", "2", "x"}, "vol: usage: GAIN [TYPE [LIMITERGAIN]]"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(::testing::PrintToString(w.effect));
        std::string out = dir.file("never.wav");
        std::vector<std::string> args = {stereo, out};
        args.insert(args.end(), w.effect.begin(), w.effect.end());
        RunResult r = nyk(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(w.message), std::string::npos) << r.err;
        EXPECT_FALSE(file_exists(out));
    }
}

// "1-3" is well formed and passes the option parsing. It fails only once it meets an input of two
// channels, so the status is 2 and not 1.
TEST_F(LevelCli, TooFewInputChannelsFailsTheRun)
{
    std::string out = dir.file("few.wav");
    RunResult r = nyk({stereo, out, "remix", "1-3"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("remix: too few input channels"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(out));
}

/* ---- normalisation and its temporary file -------------------------------- */

TEST_F(LevelCli, NormaliseReachesFullScaleAndLeavesNoTemporaryFile)
{
    TempDir tmp;
    std::string out = dir.file("norm.wav");
    RunResult r = nyk({"-R", "--temp", tmp.path(), stereo, out, "gain", "-n"});
    ASSERT_EQ(r.status, 0) << r.err;
    wav_data w = read_wav(out);
    ASSERT_EQ(w.samples.size(), data.size());
    auto [lo, hi] = std::minmax_element(w.samples.begin(), w.samples.end());
    /* The automatic dither follows: the peak is within its reach. */
    EXPECT_TRUE(*hi >= 32766 || *lo <= -32766) << *lo << " " << *hi;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    /* norm is the same as gain -n. */
    ASSERT_EQ(nyk({"-R", "--temp", tmp.path(), stereo, dir.file("norm2.wav"), "norm"}).status, 0);
    EXPECT_EQ(read_wav(dir.file("norm2.wav")).samples, w.samples);
}

/* Normalised audio that the automatic dither takes to 16 bits: the level
 * leaves the dither its room, so nothing clips, and the peak is the same
 * whatever the 16-bit format. */
TEST_F(LevelCli, NormaliseBeforeTheAutomaticDitherLeavesItRoomInEveryFormat)
{
    std::vector<std::vector<int32_t>> decoded;
    for (const char* name : {"n.wav", "n.flac", "n.wv", "n.aiff"}) {
        SCOPED_TRACE(name);
        const std::string out = dir.file(name);
        RunResult r = nyk({"-R", "-V3", stereo, out, "gain", "-n"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.find("effects chain: dither") != std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("clipped"), std::string::npos) << r.err;
        RunResult d = nyk({out, "-t", "s32", "-"});
        ASSERT_EQ(d.status, 0) << d.err;
        std::vector<int32_t> v(d.out.size() / 4);
        memcpy(v.data(), d.out.data(), v.size() * 4);
        auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        /* Within the dither's reach of full scale, on 16-bit steps. */
        EXPECT_GE(std::max(*hi, -*lo), 32766 << 16);
        EXPECT_LE(*hi, 32767 << 16);
        EXPECT_GE(*lo, -32767 << 16);
        decoded.push_back(v);
    }
    for (size_t i = 1; i < decoded.size(); ++i)
        EXPECT_TRUE(decoded[i] == decoded[0]) << "format " << i << " differs";

    /* The user's own dither gets the same room. */
    RunResult u = nyk({"-R", stereo, dir.file("u.flac"), "gain", "-n", "dither"});
    ASSERT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.err.find("clipped"), std::string::npos) << u.err;

    /* With no dither the peak stays on full scale. */
    RunResult r = nyk({"-D", stereo, dir.file("d.wav"), "gain", "-n"});
    ASSERT_EQ(r.status, 0) << r.err;
    wav_data w = read_wav(dir.file("d.wav"));
    auto [lo, hi] = std::minmax_element(w.samples.begin(), w.samples.end());
    EXPECT_TRUE(*hi == 32767 || *lo == -32768) << *lo << " " << *hi;
}

// The folder is never created, so opening the temporary file fails during the run: status 2, with
// the system's own reason in the message and no output left behind.
TEST_F(LevelCli, MissingTemporaryFolderFailsCleanly)
{
    std::string out = dir.file("fail.wav");
    RunResult r = nyk({"--temp", dir.file("missing"), stereo, out, "gain", "-n"});
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_NE(r.err.find("gain: can't create temporary file: No such file or directory"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(file_exists(out));
}

/* A run reading headerless audio from a pipe, so that the test decides
 * when input ends and can interrupt the program while gain is scanning. */
Child::Options piped()
{
    Child::Options o;
    // Normalisation must see the whole input before it knows the peak, so as long as this pipe
    // stays open the program cannot get past its scan.
    o.pipe_stdin = true;
    o.unset = {"NYK_OPTS"};
    return o;
}

class PipedRun : public Child
{
  public:
    explicit PipedRun(const std::vector<std::string>& args) : Child(args, piped()) {}
};

// The temporary file has no name in the folder even while it is in use: it is deleted right after
// it is opened and lives on through the open descriptor. That is why even SIGKILL, which no
// handler can catch, leaves nothing to clean up.
TEST(LevelCliTemp, InterruptedNormalisationLeavesNothingBehind)
{
    for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
        SCOPED_TRACE(sig);
        TempDir tmp, out_dir;
        PipedRun run({"--temp", tmp.path(), "-t", "s2", "-r", "48000", "-c", "2", "-",
                      out_dir.file("out.wav"), "gain", "-n"});
        run.write_input(pack_s16le(gen_samples(48000, 2)));
        // This wait must come before the signal. A signal sent earlier could end the program
        // before it had created the file, and the test would pass without showing anything.
        std::vector<std::string> open = run.wait_for_open_files(tmp.path());
        ASSERT_EQ(open.size(), 1u);
        EXPECT_NE(open[0].find("libNyK.tmp."), std::string::npos) << open[0];
        EXPECT_NE(open[0].find("(deleted)"), std::string::npos) << open[0];
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
        // The signal goes out while the input is still open. Closing the input first would let the
        // scan finish, and the run could complete normally instead of being interrupted.
        run.signal_it(sig);
        run.close_input();
        EXPECT_NE(run.wait(), -1);
        EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    }
}

// The same set-up as the interrupted run, but the input is closed instead, so gain reads its
// temporary file back and finishes the output.
TEST(LevelCliTemp, PipedNormalisationCompletes)
{
    TempDir tmp, out_dir;
    std::string out = out_dir.file("out.wav");
    PipedRun run(
        {"--temp", tmp.path(), "-t", "s2", "-r", "48000", "-c", "2", "-", out, "gain", "-n", "-6"});
    auto in = gen_samples(48000, 2);
    run.write_input(pack_s16le(in));
    // Checked before the input is closed, since the file is gone once the program ends.
    ASSERT_EQ(run.wait_for_open_files(tmp.path()).size(), 1u);
    run.close_input();
    ASSERT_EQ(run.wait(), 0);
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    wav_data w = read_wav(out);
    ASSERT_EQ(w.samples.size(), in.size());
    int peak = 0;
    for (int16_t x : w.samples)
        peak = std::max(peak, std::abs((int)x));
    /* -6 dB below full scale, give or take the dither (less than 1.5 steps)
     * and its headroom (about half a step at this level). */
    EXPECT_NEAR(peak, 32768 * 0.501187, 2.5);
}

} // namespace
