/* stats and stat from the command line, judged by numpy on generated
 * signals (a square wave, sines, DC, silence, a short input): every figure
 * to its printed precision, the column layout for 1, 2 and 3 channels,
 * the options, and, where the figure is the same quantity, ffmpeg's
 * astats.  stat's summary, its spectrum, dump and volume modes and the
 * raw-type guess; the option errors of both with their exit status. */
#include "nyk_test.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

/* Shared by both judges: fixtures, running the program, comparing a
 * printed figure with its value at the printed precision. */
const char* const common = R"PY(
import numpy as np, os, re, subprocess, sys, wave
nyk, folder, ffmpeg = sys.argv[1], sys.argv[2], sys.argv[3]
R = 48000
fails = []

def write(name, channels, rate=R):
    path = os.path.join(folder, name + '.wav')
    data = np.stack(channels, axis=1).astype('<i2')
    with wave.open(path, 'wb') as w:
        w.setnchannels(len(channels))
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(data.tobytes())
    return path

def nyk_err(args):
    r = subprocess.run([nyk] + args, capture_output=True, text=True)
    if r.returncode != 0:
        fails.append('%s: exit %d: %s' % (' '.join(args), r.returncode, r.stderr))
    return r.stderr

t = np.arange(48000)
square = np.where((t[:24000] // 50) % 2 == 0, 32767, -32768)
sine = np.round(16384 * np.sin(2 * np.pi * 1000 * t / R)).clip(-16384, 16384)
sine_third = np.round(10000 * np.sin(2 * np.pi * 300 * t / R + 1))
dc = np.full(20000, 8192)
silence = np.zeros(20000)
short = np.round(20000 * np.sin(2 * np.pi * 440 * t[:1000] / R))

def close(got, want, what):
    # want is the expected text; the figure must agree to its last digit.
    try:
        g = float(got)
        w = float(want)
    except ValueError:
        if got != want:
            fails.append('%s: %r, not %r' % (what, got, want))
        return
    if not np.isfinite(w) or not np.isfinite(g):
        if got != want:
            fails.append('%s: %r, not %r' % (what, got, want))
        return
    decimals = len(want.split('.')[1]) if '.' in want else 0
    if abs(g - w) > .5 * 10 ** -decimals + 1e-9:
        fails.append('%s: %s, not %s' % (what, got, want))
)PY";

// Works out every row of the table from the samples. measure() reduces one channel to sums,
// extremes, run lengths and windowed power, expected() merges the channels and formats the text,
// and check() runs the program and passes pairs of texts to close() from the common part. The
// moving power counts towards peak and trough only after five time constants, .05 * 5 * 48000 =
// 12000 samples, so that the average has settled. The 1000-sample signal never gets that far, so
// its RMS peak and trough are both the plain mean square.
const char* const stats_judge = R"PY(
labels = ['DC offset', 'Min level', 'Max level', 'Pk lev dB', 'RMS lev dB', 'RMS Pk dB',
          'RMS Tr dB', 'Crest factor', 'Flat factor', 'Pk count', 'Bit-depth', 'Num samples',
          'Length s', 'Scale max', 'Window s']

def sigfigs3(x):
    text = '%#.3g' % x
    if text.startswith('-'):
        return text
    m = re.match(r'(\d+)(?:\.(\d+))?(?:e([+-]\d+))?', text)
    a = int(m.group(1))
    if m.group(2) is None or m.group(3) is None:
        if m.group(2) is not None and int(m.group(2)) != 0:
            return text
        return str(a)
    b, c = int(m.group(2)), int(m.group(3))
    a = a * 100 + b
    s = ['', 'k', 'M', 'G', 'T', 'P', 'E', 'Z', 'Y'][c // 3]
    return ['%u.%02u%s' % (a // 100, a % 100, s), '%u.%u%s' % (a // 10, a % 10, s), '%u%s' % (a, s)][c % 3]

def to_sample(x):
    y = x * 2.0 ** 31
    if y >= 2147483647.5:
        return 0x7fffffff
    return int(np.floor(y + .5) if y >= 0 else np.ceil(y - .5)) & 0xffffffff

def bit_depth(mask, lo, hi):
    b = 32 - ((mask & -mask).bit_length() - 1) if mask else 0
    a = b
    v = to_sample(hi)
    if lo < 0:
        v |= ~(to_sample(lo) << 1) & 0xffffffff
    while a > 0 and not v & 0x80000000:
        a -= 1
        v = (v << 1) & 0xffffffff
    return a, b

def measure(s, tc=.05):
    # One channel of 16-bit samples, as the definitions read it.
    x = s / 32768.0
    n = len(x)
    lo, hi = x.min(), x.max()
    def runs(level):
        edges = np.diff(np.concatenate([[0], (x == level).astype(np.int64), [0]]))
        lengths = np.flatnonzero(edges == -1) - np.flatnonzero(edges == 1)
        return float((lengths.astype(np.float64) ** 2).sum())
    mult = np.exp(-1 / tc / R)
    tc_samples = int(np.floor(tc * 5 * R + .5))
    avg, pk, tr = 0.0, 0.0, 2.0
    for i, v in enumerate((x * x).tolist()):
        avg = mult * avg + (1 - mult) * v
        if i >= tc_samples:
            pk, tr = max(pk, avg), min(tr, avg)
    if n < tc_samples:
        pk = tr = np.mean(x * x)
    mask = 0
    for v in np.unique(s.astype(np.int64)):
        mask |= (int(v) << 16) & 0xffffffff
    return dict(n=n, sx=x.sum(), sx2=(x * x).sum(), lo=lo, hi=hi, pk=pk, tr=tr,
                min_runs=runs(lo), max_runs=runs(hi),
                count=int((x == lo).sum() + (x == hi).sum()), mask=mask)

def db(v):
    with np.errstate(divide='ignore'):
        return 20 * np.log10(v)

def expected(channels, scale=1.0, bits=0, hexa=False, tc=.05):
    ms = [measure(c, tc) for c in channels]
    def level(v):
        if not bits:
            return '%.*f' % (6 if abs(scale) < 10 else 5, v * scale)
        m = 2.0 ** (bits - 1)
        c = np.floor(v * m + .5)
        i = int(min(c, m - 1))
        if hexa:
            return '-%x' % -i if c < 0 else '%x' % i
        return '%d' % i
    n = len(ms)
    rows = {k: [] for k in labels}
    dc = max((m['sx'] for m in ms), key=abs)
    lo, hi = min(m['lo'] for m in ms), max(m['hi'] for m in ms)
    sx2, num = sum(m['sx2'] for m in ms), sum(m['n'] for m in ms)
    counts = sum(m['count'] for m in ms)
    runs = sum(m['min_runs'] for m in ms) + int(sum(m['max_runs'] for m in ms))
    mask = 0
    for m in ms:
        mask |= m['mask']
    crest = lambda m: '%.2f' % (max(-m['lo'], m['hi']) / np.sqrt(m['sx2'] / m['n']) if m['sx2'] else 1)
    tr = lambda v: '-' if v == 1 else '%.2f' % db(np.sqrt(v))
    rows['DC offset'] = [level(dc / ms[0]['n'])]
    rows['Min level'] = [level(lo)]
    rows['Max level'] = [level(hi)]
    rows['Pk lev dB'] = ['%.2f' % db(max(-lo, hi))]
    rows['RMS lev dB'] = ['%.2f' % db(np.sqrt(sx2 / num))]
    rows['RMS Pk dB'] = ['%.2f' % db(np.sqrt(max(m['pk'] for m in ms)))]
    rows['RMS Tr dB'] = [tr(min([2] + [m['tr'] for m in ms]))]
    if n == 1:
        peaks = sum(max(-m['lo'], m['hi']) for m in ms)
        rows['Crest factor'] = ['%.2f' % (peaks / n / np.sqrt(sx2 / num) if sx2 else 1)]
    else:
        rows['Crest factor'] = ['-']
    rows['Flat factor'] = ['%.2f' % db(runs / counts)]
    rows['Pk count'] = [sigfigs3(counts / n)]
    rows['Bit-depth'] = ['%d/%d' % bit_depth(mask, lo, hi)]
    if n > 1:
        for m in ms:
            rows['DC offset'].append(level(m['sx'] / m['n']))
            rows['Min level'].append(level(m['lo']))
            rows['Max level'].append(level(m['hi']))
            rows['Pk lev dB'].append('%.2f' % db(max(-m['lo'], m['hi'])))
            rows['RMS lev dB'].append('%.2f' % db(np.sqrt(m['sx2'] / m['n'])))
            rows['RMS Pk dB'].append('%.2f' % db(np.sqrt(m['pk'])))
            rows['RMS Tr dB'].append(tr(m['tr']))
            rows['Crest factor'].append(crest(m))
            rows['Flat factor'].append('%.2f' % db((m['min_runs'] + m['max_runs']) / m['count']))
            rows['Pk count'].append(sigfigs3(m['count']))
            rows['Bit-depth'].append('%d/%d' % bit_depth(m['mask'], m['lo'], m['hi']))
    rows['Num samples'] = [sigfigs3(ms[0]['n'])]
    rows['Length s'] = ['%.3f' % (ms[0]['n'] / R)]
    rows['Scale max'] = [level(1)]
    rows['Window s'] = ['%.3f' % tc]
    return rows

def parse(text):
    lines = [l for l in text.split('\n') if l and not l.startswith(nyk)]
    rows = {}
    for l in lines:
        for k in labels:
            if l.startswith(k):
                rows[k] = l[len(k):].split()
    return lines, rows

def check(name, channels, options=[], **kw):
    path = write(name, channels)
    text = nyk_err([path, '-n', 'stats'] + options)
    lines, got = parse(text)
    want = expected(channels, **kw)
    what = name + ' ' + ' '.join(options)
    for k in labels:
        if k not in got or len(got[k]) != len(want[k]):
            fails.append('%s: row %r reads %r, not %r' % (what, k, got.get(k), want[k]))
            continue
        for g, w in zip(got[k], want[k]):
            close(g, w, '%s: %s' % (what, k))
    return lines

for name, channel in [('square', square), ('sine', sine), ('dc', dc), ('silence', silence), ('short', short)]:
    check(name, [channel])
check('square', [square], ['-b', '16'], bits=16)
check('square', [square], ['-x', '16'], bits=16, hexa=True)
check('sine', [sine], ['-s', '2'], scale=2)
check('sine', [sine], ['-s', '-20'], scale=-20)
check('sine', [sine], ['-w', '0.01'], tc=.01)

# The column layout: a header from two channels on, every row as wide as
# the channels need.
for n, header in [(1, None), (2, '             Overall     Left      Right'),
                  (3, '             Overall     Ch1       Ch2       Ch3  ')]:
    channels = [sine[:24000], square, sine_third[:24000]][:n]
    lines = check('layout%d' % n, channels)
    body = lines[1:] if header else lines
    if header and lines[0] != header:
        fails.append('%d channels: header %r, not %r' % (n, lines[0], header))
    if len(body) != len(labels):
        fails.append('%d channels: %d rows' % (n, len(body)))
    for i, l in enumerate(body):
        width = 20 + 10 * n if n > 1 and i < 11 else 20
        if len(l) != width:
            fails.append('%d channels: %r is %d wide, not %d' % (n, l, len(l), width))

# Where ffmpeg's astats reports the same quantity.
if ffmpeg:
    for name, channel in [('square', square), ('sine', sine)]:
        path = write(name, [channel])
        r = subprocess.run([ffmpeg, '-hide_banner', '-nostats', '-i', path, '-af', 'astats',
                            '-f', 'null', '-'], capture_output=True, text=True)
        theirs = {}
        for l in r.stderr.split('\n'):
            m = re.search(r'\] (.*?): (.*)$', l)
            if m and m.group(1) not in theirs:
                theirs[m.group(1)] = m.group(2)
        _, ours = parse(nyk_err([path, '-n', 'stats']))
        pairs = [('DC offset', 'DC offset', 1, 1e-6), ('Min level', 'Min level', 32768, 1e-6),
                 ('Max level', 'Max level', 32768, 1e-6), ('Pk lev dB', 'Peak level dB', 1, .01),
                 ('RMS lev dB', 'RMS level dB', 1, .01), ('Crest factor', 'Crest factor', 1, .01)]
        for mine, theirs_name, scale, tol in pairs:
            if abs(float(ours[mine][0]) - float(theirs[theirs_name]) / scale) > tol:
                fails.append('%s: %s %s, ffmpeg %s' % (name, mine, ours[mine][0], theirs[theirs_name]))
        if ours['Pk count'][0] != sigfigs3(float(theirs['Peak count'])):
            fails.append('%s: Pk count %s, ffmpeg %s' % (name, ours['Pk count'][0], theirs['Peak count']))
        # The bit depth of a positive peak of exactly 2^14 is 15 here (as
        # the negative one would be) where ffmpeg counts 16; the square's
        # are the same.
        if name == 'square' and ours['Bit-depth'][0] != theirs['Bit depth']:
            fails.append('%s: Bit-depth %s, ffmpeg %s' % (name, ours['Bit-depth'][0], theirs['Bit depth']))

for f in fails:
    print(f)
sys.exit(1 if fails else 0)
)PY";

// summary() shifts the 16-bit samples up by 16 and divides by the scale, so the sine's peak reads
// 16384 * 65536 / 2147483647 = .5 and its volume adjustment 2.000. With -s 65536 the peak reads
// 16384 and the adjustment stays 2.000, as the scale is multiplied back in. The first delta is
// taken from the first sample to itself, which is why the minimum delta is 0 and the means divide
// by n - 1. Channels are interleaved first, so stereo deltas run between left and right. Silence
// has no peak, and no adjustment row may appear.
const char* const stat_judge = R"PY(
def rough(dsum2, sum2):
    # Silence has no frequency; the program prints 0 for it.
    with np.errstate(divide='ignore', invalid='ignore'):
        f = np.sqrt(dsum2 / sum2) * R / (2 * np.pi)
    return int(f) if np.isfinite(f) else 0

def summary(samples, channels=1, rms=False, scale=2147483647.0):
    f = (samples.astype(np.float64) * 65536) / scale
    n = len(f)
    d = np.abs(np.diff(np.concatenate([[f[0]], f])))
    lo, hi = f.min(), f.max()
    mid = lo / 2 + hi / 2
    asum, sum1, sum2, dmax, dsum1, dsum2 = np.abs(f).sum(), f.sum(), (f * f).sum(), d.max(), d.sum(), (d * d).sum()
    r = 1
    if rms:
        r = np.sqrt(sum2 / n)
        lo, hi, mid, asum, sum1, dmax = lo / r, hi / r, mid / r, asum / r, sum1 / r, dmax / r
        dsum1, sum2, dsum2 = dsum1 / r, sum2 / r / r, dsum2 / r / r
        scale *= r
    amp = max(hi, -lo)
    rows = [('Samples read:', '%d' % n), ('Length (seconds):', '%.6f' % (n / R / channels))]
    rows.append(('Scaled by rms:', '%.6f' % r) if rms else ('Scaled by:', '%.1f' % scale))
    rows += [('Maximum amplitude:', '%.6f' % hi), ('Minimum amplitude:', '%.6f' % lo),
             ('Midline amplitude:', '%.6f' % mid), ('Mean    norm:', '%.6f' % (asum / n)),
             ('Mean    amplitude:', '%.6f' % (sum1 / n)), ('RMS     amplitude:', '%.6f' % np.sqrt(sum2 / n)),
             ('Maximum delta:', '%.6f' % dmax), ('Minimum delta:', '0.000000'),
             ('Mean    delta:', '%.6f' % (dsum1 / (n - 1))), ('RMS     delta:', '%.6f' % np.sqrt(dsum2 / (n - 1))),
             ('Rough   frequency:', '%d' % rough(dsum2, sum2))]
    if amp > 0:
        rows.append(('Volume adjustment:', '%.3f' % (2147483647.0 / (amp * scale))))
    return rows

def check_summary(name, channels, options=[], rms=False, scale=2147483647.0):
    path = write(name, channels)
    text = nyk_err([path, '-n', 'stat'] + options)
    got = {}
    for l in text.split('\n'):
        for label, _ in summary(channels[0][:2], rms=rms):
            if l.startswith(label):
                got[label] = l[len(label):].strip()
    interleaved = np.stack(channels, axis=1).reshape(-1)
    for label, value in summary(interleaved, len(channels), rms, scale):
        if label not in got:
            fails.append('%s: no %r line in %r' % (name, label, text))
        else:
            close(got[label], value, '%s %s' % (name, label))
    return text

check_summary('sine', [sine])
check_summary('square', [square])
check_summary('stereo', [sine[:24000], square])
check_summary('rms', [sine], ['-rms'], rms=True)
check_summary('scaled', [sine], ['-s', '65536'], scale=65536.0)
text = check_summary('silence', [silence])
if 'Volume adjustment' in text:
    fails.append('silence: a volume adjustment')

# -v alone prints the adjustment: sine peaks at half scale.
path = write('half', [sine])
text = nyk_err([path, '-n', 'stat', '-v'])
if text != '2.000\n':
    fails.append('-v: %r' % text)

# -freq: a power spectrum of every 4096 samples, the last one padded.
text = nyk_err([path, '-n', 'stat', '-freq'])
spectrum = [l.split() for l in text.split('\n') if re.match(r'^\d+\.\d+  \d+\.\d+$', l)]
if len(spectrum) != 2048 * 12:
    fails.append('-freq: %d spectrum lines' % len(spectrum))
else:
    first = np.array([[float(a), float(b)] for a, b in spectrum[:2048]])
    peak = first[np.argmax(first[:, 1]), 0]
    if abs(peak - 1000) > R / 4096:
        fails.append('-freq: the peak of a 1 kHz tone is at %g Hz' % peak)

# -d dumps every sample in hex, six to a line.
text = nyk_err([path, '-n', 'stat', '-d'])
line = text.split('\n')[0].split()
want = ['%08x' % ((int(v) << 16) & 0xffffffff) for v in sine[:6]]
if line != want:
    fails.append('-d: %r, not %r' % (line, want))

# The raw-type guess on 8-bit data read with the wrong encoding.
def raw(name, data):
    path = os.path.join(folder, name + '.raw')
    data.astype(np.uint8).tofile(path)
    return path

quiet = np.round(8 * np.sin(2 * np.pi * 50 * t[:8000] / 8000))
noise = np.random.default_rng(1).integers(0, 256, 8000)
text_bytes = np.frombuffer(b'Some text, not sound at all. ' * 300, dtype=np.uint8)
guesses = [
    (raw('unsigned', quiet + 128), 'signed-integer', 'Try: -t raw -e unsigned-integer -b 8 '),
    (raw('signed', quiet % 256), 'unsigned-integer', 'Try: -t raw -e signed-integer -b 8 '),
    (raw('noise', noise), 'signed-integer', 'Try: -t raw -e mu-law -b 8 '),
    (raw('unsigned', quiet + 128), 'mu-law', 'Try: -t raw -e unsigned-integer -b 8 '),
    (raw('text', text_bytes), 'unsigned-integer', 'Probably text, not sound'),
]
for path, encoding, advice in guesses:
    text = nyk_err(['-t', 'raw', '-r', '8000', '-c', '1', '-b', '8', '-e', encoding, path, '-n', 'stat'])
    if text.split('\n')[-2] != advice:
        fails.append('%s read as %s: %r' % (path, encoding, text.split('\n')[-2]))

for f in fails:
    print(f)
sys.exit(1 if fails else 0)
)PY";

// Holds what the tests have in common: a folder for their files and the way to run a Python judge.
// GoogleTest builds a new fixture object for each test, so no test sees files that another one
// left in its folder. The judges reuse names such as square.wav within a run, which works because
// each file is written again just before the program reads it.
class StatsCli : public ::testing::Test
{
  protected:
    // Runs one judge script against the program. The script is not complete in itself: it takes
    // np, R, fails, write(), nyk_err(), close() and the signals from the common part, which
    // therefore has to come first in the text given to Python. It must return void, because
    // GTEST_SKIP and the fatal assertions of GoogleTest expand to a plain return.
    void judge(const char* script)
    {
        const std::string python = numpy_python();
        // Without an interpreter that has numpy there is nothing to compare with, so the test
        // counts as skipped and not as failed. The return leaves this method and not the test body
        // that called it; code added after a call to judge() would still run.
        if (python.empty())
            GTEST_SKIP() << "numpy is not installed";
        // With -c the script finds its own arguments from sys.argv[1] on, so their order here has
        // to match the unpacking at the top of the common part: program, folder, ffmpeg. An empty
        // third argument is false in Python and makes the stats judge leave out its comparison
        // with astats; the other judge takes the argument but does not use it.
        RunResult r = run({python, "-c", std::string(common) + script, nyk_path(), dir.path(),
                           find_program("/usr/bin/ffmpeg")});
        // The scripts collect their mismatches in fails, print one per line and exit with 1 if
        // there are any, so a single run shows them together. Standard error is added because a
        // Python exception ends the script with a traceback there instead.
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    // A member and not a local of judge(), since the tests that run the program directly also put
    // their input here.
    TempDir dir;
};

// Some figures traced through the judge. The square holds each level for 50 samples, so its 480
// runs give 480 * 2500 / 24000 = 50, a flat factor of 20 log10(50) = 33.98 dB. The DC signal is at
// its minimum and its maximum at once, so 20000 samples count twice and the peak count prints as
// 40.0k. Its value 8192 becomes 0x20000000, which uses the top 3 bits, and two shifts bring its
// one bit to the top: bit-depth 1/3. Such texts are no numbers to float(), so close() compares
// them as strings.
TEST_F(StatsCli, StatsFiguresAndLayoutMatchTheirDefinitions) { judge(stats_judge); }

// The 48000 samples make 11 full blocks of 4096 and a padded twelfth, each giving 2048 lines, so
// -freq has to print 24576. The tone's peak may be off by one bin, 48000 / 4096 = 11.7 Hz. The
// guess is taken from the last printed line, which is element -2 because split() leaves an empty
// string after the final newline. Its inputs are 8-bit data read under another encoding: the quiet
// sine stored as 120 to 136, for example, is read as signed and must be advised as unsigned.
TEST_F(StatsCli, StatSummaryModesAndGuessMatchTheirDefinitions) { judge(stat_judge); }

// Each row is one faulty option or argument for an otherwise valid command, so the exit status and
// message can come from nothing but the effect. The numeric rows sit outside the accepted range,
// except 0.1x: its number would be in range, and the row shows that trailing characters are
// refused with the same range message.
TEST_F(StatsCli, OptionErrorsEndTheProgramWithTheirMessage)
{
    const std::string in = dir.file("in.wav");
    // A tenth of a second of sine is enough, as the runs below are meant to stop at the options.
    // The assertion is fatal because without this file they would fail on the missing input and
    // tell nothing about the options.
    ASSERT_EQ(run_nyk({"-n", "-r", "8000", in, "synth", "0.1", "sine"}).status, 0);
    struct row {
        // The effect's name followed by its arguments, one string each, just as they go on the
        // command line.
        std::vector<std::string> effect;
        // Searched for as a part of standard error, so text before or after it does not matter.
        // The p-> names belong to the printed message and must be kept letter for letter.
        const char* message;
    } rows[] = {
        {{"stats", "-w", "20"}, "stats: parameter `p->time_constant' must be between 0.01 and 10"},
        {{"stats", "-b", "1"}, "stats: parameter `p->scale_bits' must be between 2 and 32"},
        {{"stats", "-x", "33"}, "stats: parameter `p->hex_bits' must be between 2 and 32"},
        {{"stats", "-s", "100"}, "stats: parameter `p->scale' must be between -99 and 99"},
        {{"stats", "-w", "0.1x"},
         "stats: parameter `p->time_constant' must be between 0.01 and 10"},
        {{"stats", "-q"}, "stats: invalid option `-q'"},
        {{"stats", "extra"}, "stats: usage: [-b bits|-x bits|-s scale] [-w window-time]"},
        {{"stat", "-s"}, "stat: -s option: invalid argument"},
        {{"stat", "-s", "many"}, "stat: -s option: invalid argument"},
        {{"stat", "-x"}, "stat: Summary effect: unknown option"},
    };
    for (const row& w : rows) {
        // Adds the row's arguments to any failure reported in this pass, since the expectations
        // below read the same for every row.
        SCOPED_TRACE(::testing::PrintToString(w.effect));
        // The null output keeps the runs from writing an audio file; the effect has to follow it,
        // as it does in the judges' commands.
        std::vector<std::string> args = {in, "-n"};
        args.insert(args.end(), w.effect.begin(), w.effect.end());
        RunResult r = run_nyk(args);
        // Not fatal, so a wrong status still lets the message be checked and the remaining rows
        // run.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(w.message), std::string::npos) << r.err;
    }
}

// An input with no samples is a case of its own: the judge's definitions have no value for it, as
// numpy refuses the minimum of an empty array and the means would divide by zero. The program is
// expected to say so and still succeed.
TEST_F(StatsCli, NoAudioIsSaidSo)
{
    const std::string in = dir.file("empty.wav");
    // Writes the header alone, with no sample data behind it, so the file can be opened and the
    // effect starts but never receives a sample.
    write_file(in, wav16_header(8000, 1, 0));
    RunResult r = run_nyk({in, "-n", "stats"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("stats: no audio"), std::string::npos) << r.err;
    // The message has to replace the table and not precede it. DC offset labels the table's first
    // row, so its absence stands for that of the whole table.
    EXPECT_EQ(r.err.find("DC offset"), std::string::npos) << r.err;
}

} // namespace
