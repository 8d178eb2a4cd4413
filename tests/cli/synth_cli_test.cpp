/* synth from the command line, judged by numpy: the first samples of every
 * waveform and sweep law against their definitions, the frequency of each
 * sweep at set points, and the level and spectral slope of every noise.
 * Also the program's exit status for argument and start errors. */
#include "nyk/nyk.h"
#include "nyk_test.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

/* Called with the program and a folder; prints one line per failed claim
 * and exits non-zero if there was any. */
const char* const judge = R"PY(
import numpy as np, os, subprocess, sys
nyk, folder = sys.argv[1], sys.argv[2]
R = 48000.0
fails = []

def make(name, args, seconds_arg=None):
    path = os.path.join(folder, name + '.s32')
    cmd = [nyk, '-n', '-r', '48000', '-t', 'raw', '-e', 'signed', '-b', '32', path, 'synth'] + args
    subprocess.run(cmd, check=True)
    data = np.fromfile(path, dtype='<i4').astype(np.float64)
    os.remove(path)
    return data

def sample(y):
    v = y * 2147483647.0
    return np.where(v < 0, np.ceil(v - 0.5), np.floor(v + 0.5))

K = 4800
s = np.arange(K, dtype=np.float64)
N = 48000.0

def frac(o):
    return np.fmod(o, 1.0)

def linear(f1, f2):
    m = (f2 - f1) / N / 2
    return s * (f1 + m * s) / R

def square_law(f1, f2):
    m = np.sqrt(abs(f2 - f1)) / N / np.sqrt(3.0)
    if f1 > f2:
        m = -m
    return s * (f1 + np.sign(m) * (m * s) ** 2) / R

def exp_law(f1, f2):
    m = R * np.log(f2 / f1) / N
    return (f1 / m) * np.exp(m * s / R)

def exp_cycle(f1, f2):
    m = (np.log(f2) - np.log(f1)) / N
    start, out = 0.0, []
    for i in range(K):
        f = f1 * np.exp(m * i)
        o = f * (i / R - start)
        if o >= 1:
            start += 1 / f
            o = f * (i / R - start)
        out.append(o)
    return np.array(out)

def tri(t, p1):
    return np.where(t < p1, 2 * t / p1 - 1, 1 - 2 * (t - p1) / (1 - p1))

def trap(t, p1, p2, p3):
    return np.select([t < p1, t < p2, t < p3], [2 * t / p1 - 1, 1.0, 1 - 2 * (t - p2) / (p3 - p2)], -1.0)

def expo(t, p1, p2):
    m = 10 ** (-10 * p2)
    k = np.log(1 / m)
    return 2 * m * np.exp(np.where(t < p1, k * t / p1, k * (1 - t) / (1 - p1))) - 1

def with_offset(v, off):
    return off + v * (1 - abs(off))

cases = [
    ('sine', ['1', 'sine', '440'], np.sin(2 * np.pi * frac(s * 440 / R))),
    ('sine offset', ['1', 'sine', '440', '50'], with_offset(np.sin(2 * np.pi * frac(s * 440 / R)), .5)),
    ('sine phase', ['1', 'sine', '440', '0', '30'], np.sin(2 * np.pi * frac(s * 440 / R + .3))),
    ('square', ['1', 'square', '440'], np.where(frac(s * 440 / R) < .5, 1.0, -1.0)),
    ('square duty', ['1', 'square', '440', '0', '0', '25'], np.where(frac(s * 440 / R) < .25, 1.0, -1.0)),
    ('sawtooth', ['1', 'sawtooth', '300', '-40', '25'], with_offset(2 * frac(s * 300 / R + .25) - 1, -.4)),
    ('triangle', ['1', 'triangle', '500'], tri(frac(s * 500 / R), .5)),
    ('triangle shaped', ['1', 'triangle', '500', '0', '10', '30'], tri(frac(s * 500 / R + .1), .3)),
    ('trapezium', ['1', 'trapezium', '200'], trap(frac(s * 200 / R), .1, .5, .6)),
    ('trapezium p1', ['1', 'trapezium', '200', '0', '0', '20'], trap(frac(s * 200 / R), .2, .3, .5)),
    ('trapezium p1 p2', ['1', 'trapezium', '200', '0', '0', '10', '40'], trap(frac(s * 200 / R), .1, .4, 1)),
    ('trapezium all', ['1', 'trapezium', '200', '0', '0', '10', '40', '70'], trap(frac(s * 200 / R), .1, .4, .7)),
    ('exp', ['1', 'exp', '300'], expo(frac(s * 300 / R), .5, .5)),
    ('exp shaped', ['1', 'exp', '300', '0', '0', '30', '60'], expo(frac(s * 300 / R), .3, .6)),
    ('global defaults', ['1', '20', '0', '25', 'square', '100'], with_offset(np.where(frac(s * 100 / R) < .25, 1.0, -1.0), .2)),
    ('linear sweep', ['1', 'sine', '100:1000'], np.sin(2 * np.pi * frac(linear(100, 1000)))),
    ('square sweep', ['1', 'sine', '1000+100'], np.sin(2 * np.pi * frac(square_law(1000, 100)))),
    ('exp sweep', ['1', 'sine', '100/1000'], np.sin(2 * np.pi * frac(exp_law(100, 1000)))),
    ('exp cycle sweep', ['1', 'sine', '100-1000'], np.sin(2 * np.pi * frac(exp_cycle(100, 1000)))),
]
for name, args, y in cases:
    got = make('w', args)[:K]
    want = sample(y)
    worst = np.max(np.abs(got - want))
    if len(got) != K or worst > 1:
        fails.append('%s: first samples differ by up to %g' % (name, worst))

# Instantaneous frequency from the analytic signal's phase.
def frequency_at(x, points):
    n = len(x)
    h = np.zeros(n)
    h[0] = 1
    h[1:n // 2] = 2
    h[n // 2] = 1
    phase = np.unwrap(np.angle(np.fft.ifft(np.fft.fft(x) * h)))
    f = np.diff(phase) * R / (2 * np.pi)
    return [np.mean(f[int(u * n) - 240:int(u * n) + 240]) for u in points]

points = [.25, .5, .75]
laws = [
    (':', lambda u: 200 + 1800 * u),
    ('+', lambda u: 200 + 1800 * u * u),
    ('/', lambda u: 200 * 10 ** u),
    # Each cycle runs at the frequency of its start, stretched as that
    # rises: on average by half a cycle's rise, df/dt / (2 f).
    ('-', lambda u: 200 * 10 ** u + np.log(10) / 2 / 2),
]
for c, law in laws:
    high = '2000'
    x = make('sweep', ['2', 'sine', '200' + c + high])
    for u, f in zip(points, frequency_at(x, points)):
        if abs(f / law(u) - 1) > 1e-3:
            fails.append('sweep %s at %g: %g Hz, not %g' % (c, u, f, law(u)))

def db(v):
    return 20 * np.log10(v)

def slope_per_octave(x):
    seg = 8192
    w = np.hanning(seg)
    spectra = [np.abs(np.fft.rfft(x[i:i + seg] * w)) ** 2 for i in range(0, len(x) - seg, seg // 2)]
    psd = np.mean(spectra, axis=0)
    f = np.arange(len(psd)) * R / seg
    band = (f >= 200) & (f <= 5000)
    return np.polyfit(np.log2(f[band]), 10 * np.log10(psd[band]), 1)[0]

# The pink filter's level follows from its impulse response and a white
# input uniform over the 32-bit range.
poles = np.array([.99886, .99332, .969, .8665, .55, -.7616])
gains = np.array([3.2315670978277923e-12, 4.369992529973388e-12, 8.955365046858787e-12,
                  1.8072640523314474e-11, 3.1021900940686464e-11, -9.835930541157722e-13])
n = np.arange(40000)
h = (gains[:, None] * poles[:, None] ** n).sum(axis=0)
h[0] += 3.1210947781801224e-11
h[1] += 6.747781299054623e-12
pink_rms = np.sqrt((h ** 2).sum() * 2.0 ** 62 / 3)

noises = [
    ('whitenoise', '10', db(1 / np.sqrt(3)), 0),
    ('tpdfnoise', '10', db(1 / np.sqrt(6)), 0),
    ('pinknoise', '10', db(pink_rms), -3),
    ('brownnoise', '30', db(1 / np.sqrt(3)), -6),
]
for name, seconds, level, slope in noises:
    x = make('noise', [seconds, name]) / 2147483648.0
    got = db(np.sqrt(np.mean(x * x)))
    if abs(got - level) > .5:
        fails.append('%s: RMS %.2f dBFS, not %.2f' % (name, got, level))
    got = slope_per_octave(x)
    if abs(got - slope) > .5:
        fails.append('%s: %.2f dB per octave, not %g' % (name, got, slope))

for f in fails:
    print(f)
sys.exit(1 if fails else 0)
)PY";

// The judge compares the first 4800 samples of each waveform with its formula and allows a
// difference of 1 in 32-bit units. For sweeps it reads the frequency off the phase of the analytic
// signal: from 200 to 2000 Hz the midpoint must be 1100 Hz for the linear law, 650 for the square
// one and 632.5 for the exponential one, within one part in a thousand. The cycle-wise law adds
// ln(10) / 4 = .58 Hz, which at 356 Hz already exceeds that tolerance. Noises are judged by level
// and slope, each within .5 dB.
TEST(SynthCli, WaveformsSweepsAndNoisesMatchTheirDefinitions)
{
    const std::string python = numpy_python();
    // A machine without numpy skips this test; the tests below need no Python and still run there.
    if (python.empty())
        GTEST_SKIP() << "numpy is not installed";
    TempDir dir;
    // The script is complete in itself and reads just two arguments, the program and the folder.
    // Its make() writes raw 32-bit samples there, loads them and removes the file, so one name can
    // serve many cases. It runs the program with check=True, so a command that fails raises an
    // exception and ends the script at once, unlike a wrong sample, which is noted before the next
    // case goes on.
    RunResult r = run({python, "-c", judge, nyk_path(), dir.path()});
    // Mismatches arrive on standard output and a traceback on standard error, so both are shown.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// Separates two kinds of failure by exit status. Arguments that are wrong whatever the audio is,
// such as a sweep without a duration or a pluck at 20 Hz, end with 1. The pluck at 440 Hz is well
// formed and fails just because of the 22050 Hz rate, and that ends with 2.
TEST(SynthCli, ErrorsEndTheProgramWithTheirStatus)
{
    TempDir dir;
    struct row {
        std::vector<std::string> args;
        // Kept per row because the last case differs from the others; a shared constant would hide
        // that distinction.
        int status;
        // Given without the effect's name, which is put in front when the output is searched.
        const char* message;
    } rows[] = {
        {{"-n", "-n", "synth", "sine", "300-3300"}, 1, "duration must be given when using freq2"},
        {{"-n", "-n", "synth", "1", "pluck", "20"}, 1, "invalid freq"},
        {{"-n", "-n", "synth", "1", "pinknoise", "440:880"}, 1, "can't sweep this type"},
        {{"-r", "22050", "-n", "-n", "synth", "1", "pluck", "440"},
         2,
         "sample rate for pluck must be 44100-48000; use `rate' to resample"},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(::testing::PrintToString(w.args));
        RunOptions in_dir;
        // Runs the program inside the temporary folder, so a file it might create under a relative
        // name does not land in the directory the tests were started from.
        in_dir.cwd = dir.path();
        RunResult r = run_nyk(w.args, in_dir);
        EXPECT_EQ(r.status, w.status) << r.err;
        // The prefix ties the message to the effect: the same words reported by another part of
        // the program would not satisfy the check.
        EXPECT_NE(r.err.find(std::string("synth: ") + w.message), std::string::npos) << r.err;
    }
}

// The only input on this command line is the null one, so the file's whole content has to come
// from synth. The header is then read back through the library to check that the requested rate,
// the channel count and the three seconds reached the file.
TEST(SynthCli, AloneWithTheNullInputItNeedsNoOther)
{
    TempDir dir;
    const std::string out = dir.file("tone.wav");
    RunResult r = run_nyk({"-n", "-r", "44100", "-c", "2", "-b", "16", out, "synth", "3", "sine",
                           "440", "square", "220"});
    // Fatal, as the checks below would otherwise open a file that may not exist.
    ASSERT_EQ(r.status, 0) << r.err;
    nyk_init();
    nyk_format_t* ft = nyk_open_read(out.c_str(), nullptr, nullptr, nullptr);
    // Also fatal, because the lines below dereference the pointer. Leaving here skips nyk_close,
    // but then there is no open file to close.
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.channels, 2u);
    EXPECT_EQ(ft->signal.rate, 44100);
    // The length counts samples over both channels and not per channel: 3 * 44100 * 2 = 264600. A
    // file with a single channel's worth of samples would give half of that.
    EXPECT_EQ(ft->signal.length, 3u * 44100 * 2);
    // Reached even when one of the three expectations above fails, since they are not fatal, and
    // it runs before the folder goes out of scope.
    nyk_close(ft);
}

} // namespace
