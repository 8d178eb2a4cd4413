/* Delay, modulation, reverberation and noise effects through the built
 * program, judged by outside tools: ffmpeg's aecho, aphaser, flanger and
 * adelay follow the same definitions and must agree within a 16-bit LSB;
 * numpy measures the chorus sweep on a tone (centred on the delay, of the
 * depth either side, at the speed) and recomputes the noise profile; the
 * profile travels through a pipe to noisered; reverb's mono input stays
 * mono unless the output has two channels; and the help lists every one
 * of these effects with its usage. */
#include "nyk_test.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

const char* const python = "/usr/bin/python3";
const char* const ffmpeg = "/usr/bin/ffmpeg";

RunResult nyk(const std::vector<std::string>& args, const std::string& input = {})
{
    RunOptions opts;
    opts.timeout_seconds = 120;
    opts.unset.push_back("NYK_OPTS");
    opts.input = input;
    return run_nyk(args, opts);
}

bool have_numpy() { return run({python, "-c", "import numpy"}).status == 0; }
bool have_ffmpeg() { return run({ffmpeg, "-version"}).status == 0; }

/* A 16-bit WAV: a 440 Hz tone at -10 dBFS under white noise at -30 dBFS
 * (splitmix64, so the same on every run), channel c a little different. */
std::string test_wav(size_t frames, unsigned channels, double rate = 44100)
{
    std::vector<int32_t> v;
    uint64_t seed = 11;
    auto uniform = [&seed] {
        uint64_t z = (seed += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return (double)((z ^ (z >> 31)) >> 11) / 9007199254740992.0 - 0.5;
    };
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c) {
            const double x =
                0.3 * std::sin(2 * std::numbers::pi * (440 + 110 * c) * (double)i / rate) +
                0.055 * uniform();
            v.push_back((int32_t)std::lround(x * 32767) * 65536);
        }
    const std::string data = pack_s16le(v);
    return wav16_header((unsigned)rate, channels, (uint32_t)data.size()) + data;
}

std::vector<int32_t> s32_of(const std::string& data)
{
    std::vector<int32_t> v(data.size() / 4);
    std::memcpy(v.data(), data.data(), v.size() * 4);
    return v;
}

struct judged {
    std::string effect; /* as nyk takes it */
    std::string filter; /* ffmpeg's */
    unsigned channels;
    double max_lsb16; /* largest difference allowed, in 16-bit LSB */
};

class FfmpegJudges : public ::testing::TestWithParam<judged>
{
};

TEST_P(FfmpegJudges, AgreeWithinA16BitLsb)
{
    if (!have_ffmpeg() || !have_numpy())
        GTEST_SKIP() << "ffmpeg or numpy missing";
    const judged& j = GetParam();
    TempDir dir;
    const std::string in = dir.file("in.wav"), ours = dir.file("ours.raw"),
                      theirs = dir.file("theirs.raw");
    write_file(in, test_wav(88200, j.channels));
    std::vector<std::string> args = {in, "-t", "s32", ours};
    for (size_t at = 0, end; at < j.effect.size(); at = end + 1) {
        end = j.effect.find(' ', at);
        if (end == std::string::npos)
            end = j.effect.size();
        args.push_back(j.effect.substr(at, end - at));
    }
    RunResult r = nyk(args);
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({ffmpeg, "-loglevel", "error", "-y", "-i", in, "-af", j.filter, "-f", "s32le", theirs});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<int32_t> a = s32_of(read_file(ours)), b = s32_of(read_file(theirs));
    ASSERT_EQ(a.size(), b.size());
    double worst = 0;
    for (size_t i = 0; i < a.size(); ++i)
        worst = std::max(worst, std::fabs((double)a[i] - b[i]) / 65536);
    EXPECT_LE(worst, j.max_lsb16);
}

const judged judges[] = {
    {"echo 0.8 0.88 100 0.3 60 0.2", "aecho=0.8:0.88:100|60:0.3|0.2", 1, 1},
    {"echo 0.6 0.9 7 0.5", "aecho=0.6:0.9:7:0.5", 2, 1},
    {"phaser 0.6 0.66 3 0.6 2 -t",
     "aphaser=in_gain=0.6:out_gain=0.66:delay=3:decay=0.6:speed=2:type=t", 1, 1},
    {"phaser 0.4 0.74 1.5 0.4 0.5",
     "aphaser=in_gain=0.4:out_gain=0.74:delay=1.5:decay=0.4:speed=0.5:type=s", 2, 1},
    {"flanger 1 3 20 60 1 sine 25 lin",
     "flanger=delay=1:depth=3:regen=20:width=60:speed=1:shape=sinusoidal:phase=25:interp=linear", 2,
     1},
    {"flanger 0 5 -40 90 3 triangle 50 quadratic",
     "flanger=delay=0:depth=5:regen=-40:width=90:speed=3:shape=triangular:phase=50:interp="
     "quadratic",
     2, 1},
    {"delay 0.25", "adelay=250:all=1", 1, 0},
    {"delay 0 0.5", "adelay=0|500", 2, 0},
};

INSTANTIATE_TEST_SUITE_P(Effects, FfmpegJudges, ::testing::ValuesIn(judges),
                         [](const ::testing::TestParamInfo<judged>& p) {
                             std::string name = p.param.effect.substr(0, p.param.effect.find(' '));
                             return name + std::to_string(p.index);
                         });

/* Tracks the delay of a 10 Hz tone through the chorus (wet only) from the
 * phases of the analytic signals, and prints its mean, its extremes and
 * the rate of its sweep, all in ms and Hz. */
const char* const sweep_script = R"(
import numpy as np, sys
rate = 44100.0
x = np.fromfile(sys.argv[1], dtype='<i4').astype(float)
y = np.fromfile(sys.argv[2], dtype='<i4').astype(float)[:len(x)]
def phase(s):
    S = np.fft.fft(s); S[len(s)//2+1:] = 0; S[1:len(s)//2] *= 2
    return np.unwrap(np.angle(np.fft.ifft(S)))
lag = (phase(x) - phase(y)) / (2 * np.pi * 10)
lag = lag[int(rate):-int(rate)]
lag = np.mod(lag, 0.1) * 1000
t = lag - lag.mean()
F = np.abs(np.fft.rfft(t))
print(lag.mean(), lag.min(), lag.max(), np.argmax(F[1:]) * rate / len(t) + rate / len(t))
)";

TEST(ChorusSweep, BothShapesCentreOnTheDelay)
{
    if (!have_numpy())
        GTEST_SKIP() << "numpy missing";
    TempDir dir;
    const std::string in = dir.file("tone.raw"), out = dir.file("out.raw");
    std::string data;
    for (size_t i = 0; i < 44100 * 8; ++i) {
        const int32_t v = (int32_t)std::lround(
            0.5 * 2147483647.0 * std::sin(2 * std::numbers::pi * 10 * (double)i / 44100));
        data.append(reinterpret_cast<const char*>(&v), 4);
    }
    write_file(in, data);
    for (const char* shape : {"-s", "-t"}) {
        SCOPED_TRACE(shape);
        /* Wet only: the tone comes out 50 ms late, give or take 2 ms at
         * 0.5 Hz (the line ends a sample short of delay + depth). */
        RunResult r = nyk({"-t", "s32", "-r", "44100", "-c", "1", in, "-t", "s32", out, "chorus",
                           "0", "1", "50", "1", "0.5", "2", shape});
        ASSERT_EQ(r.status, 0) << r.err;
        r = run({python, "-c", sweep_script, in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        double mean, lo, hi, speed;
        ASSERT_EQ(std::sscanf(r.out.c_str(), "%lf %lf %lf %lf", &mean, &lo, &hi, &speed), 4)
            << r.out;
        const double sample_ms = 1000 / 44100.0;
        EXPECT_NEAR(mean, 50 - sample_ms, 0.05);
        EXPECT_NEAR(lo, 48 - sample_ms, 0.1);
        EXPECT_NEAR(hi, 52 - sample_ms, 0.1);
        EXPECT_NEAR(speed, 0.5, 0.05);
    }
}

/* Recomputes the profile of a 16-bit WAV: per channel, the mean natural
 * log of |rfft|^2 of each 2048-sample block (the last zero-padded), over
 * the blocks where it is positive; prints the largest difference. */
const char* const profile_script = R"(
import numpy as np, sys, wave
w = wave.open(sys.argv[1])
ch = w.getnchannels()
x = np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').astype(np.float32) / 32768
x = x.reshape(-1, ch)
n = -(-len(x) // 2048) * 2048
x = np.vstack([x, np.zeros((n - len(x), ch), np.float32)])
lines = open(sys.argv[2]).read().splitlines()
assert len(lines) == ch, len(lines)
worst = 0
for c in range(ch):
    head, values = lines[c].split(': ', 1)
    assert head == 'Channel %d' % c, head
    got = np.array([float(v) for v in values.split(', ')])
    assert len(got) == 1025, len(got)
    p = np.abs(np.fft.rfft(x[:, c].reshape(-1, 2048).astype(np.float64), axis=1)) ** 2
    with np.errstate(divide='ignore'):
        logs = np.where(p > 0, np.log(p), 0)
    count = (p > 0).sum(axis=0)
    want = np.where(count > 0, logs.sum(axis=0) / np.maximum(count, 1), 0)
    worst = max(worst, np.abs(got - want).max())
print(worst)
)";

TEST(Noiseprof, ProfileAgreesWithNumpy)
{
    if (!have_numpy())
        GTEST_SKIP() << "numpy missing";
    TempDir dir;
    const std::string in = dir.file("noise.wav"), profile = dir.file("noise.prof");
    write_file(in, test_wav(2048 * 5 + 700, 2));
    RunResult r = nyk({in, "-n", "noiseprof", profile});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({python, "-c", profile_script, in, profile});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_LT(std::stod(r.out), 1e-4) << r.out;
}

TEST(Noisered, ProfileThroughAPipe)
{
    TempDir dir;
    const std::string noise = dir.file("noise.wav"), in = dir.file("in.wav"),
                      out = dir.file("out.wav");
    write_file(noise, test_wav(20000, 2));
    write_file(in, test_wav(30000, 2));
    /* noiseprof writes to standard output, noisered reads "-". */
    RunResult prof = nyk({noise, "-n", "noiseprof"});
    ASSERT_EQ(prof.status, 0) << prof.err;
    EXPECT_EQ(prof.out.rfind("Channel 0: ", 0), 0u);
    RunResult r = nyk({in, out, "noisered", "-", "0.3"}, prof.out);
    ASSERT_EQ(r.status, 0) << r.err;
    r = nyk({"--i", "-s", out});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(std::stoul(r.out), 30000u - 1024u);
    /* Standard output cannot carry both the audio and the profile. */
    r = nyk({in, "-t", "wav", "-", "noiseprof"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("stdout already in use by `"), std::string::npos) << r.err;
}

TEST(Reverb, MonoStaysMonoUnlessTheOutputHasTwoChannels)
{
    TempDir dir;
    const std::string in = dir.file("mono.wav"), out = dir.file("out.wav");
    write_file(in, test_wav(10000, 1));
    for (auto [options, channels] :
         {std::pair{std::vector<std::string>{}, "1"}, {std::vector<std::string>{"-c", "2"}, "2"}}) {
        std::vector<std::string> args = {in};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), {out, "reverb"});
        RunResult r = nyk(args);
        ASSERT_EQ(r.status, 0) << r.err;
        r = nyk({"--i", "-c", out});
        EXPECT_EQ(r.out, std::string(channels) + "\n");
        r = nyk({"--i", "-s", out});
        EXPECT_EQ(std::stoul(r.out), 10000u);
    }
    RunResult help = nyk({"--help-effect", "reverb"});
    EXPECT_NE(help.out.find("(-c 2), or the automatic channels effect mixes it back to mono."),
              std::string::npos)
        << help.out;
}

TEST(Help, ListsEveryEffectWithItsUsage)
{
    const RunResult all = nyk({"--help-effect", "all"});
    const struct {
        const char* name;
        const char* usage;
    } effects[] = {
        {"chorus", "gain-in gain-out delay decay speed depth [ -s | -t ]"},
        {"contrast", "[enhancement (75)]"},
        {"dcshift", "shift [ limitergain ]"},
        {"delay", "{position}"},
        {"divide", ""},
        {"earwax", ""},
        {"echo", "gain-in gain-out delay decay [ delay decay ... ]"},
        {"echos", "gain-in gain-out delay decay [ delay decay ... ]\n\tThe delay lines run one "
                  "after another; line n is fed n times the input."},
        {"flanger", "[delay depth regen width speed shape phase interp]"},
        {"noiseprof", "[profile-file]"},
        {"noisered", "[profile-file [amount]]"},
        {"overdrive", "[gain [colour]]"},
        {"phaser", "gain-in gain-out delay decay speed [ -s | -t ]"},
        {"reverb", "[-w|--wet-only] [reverberance (50%) [HF-damping (50%) [room-scale (100%) "
                   "[stereo-depth (100%) [pre-delay (0ms) [wet-gain (0dB)]]]]]]"},
        {"swap", ""},
    };
    const RunResult list = nyk({"--help"});
    for (const auto& e : effects) {
        SCOPED_TRACE(e.name);
        EXPECT_NE(all.out.find("\n" + std::string(e.name) + " " + e.usage + "\n"),
                  std::string::npos);
        EXPECT_NE(
            list.out.find(" " + std::string(e.name) + (std::strcmp(e.name, "divide") ? "" : "+")),
            std::string::npos);
    }
}

} // namespace
