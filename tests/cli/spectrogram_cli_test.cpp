/* spectrogram from the command line: the PNG read back with Python's zlib
 * and struct (size, palette, pixels), a tone's row at its frequency, the
 * palettes of every colour option, panels and title, the slow transform
 * path, truncation, skipping, standard output, no temporary file left
 * behind, a file that cannot be created, and every option error. */
#include "nyk_test.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

// Python script run once per test with two arguments, the nyk program and a folder. It makes its
// own WAV files there, runs nyk on them, undoes the PNG row filters by hand and compares size,
// palette and pixels with values it works out itself. A mismatch is added to fails, so one run
// reports all of them and exits 1; a bad signature or format trips an assert and ends the script
// at once with a traceback. The tone's level as an example: 16000 of 32768 is -6.23 dBFS, so its
// palette index is 4 + int(249 * 0.948 + 1) = 241, give or take one. The raw string keeps the
// backslash escapes for Python to read.
const char* const judge = R"PY(
import numpy as np, os, struct, subprocess, sys, wave, zlib
nyk, folder = sys.argv[1], sys.argv[2]
R = 48000
fails = []

def write(name, channels, seconds=2):
    t = np.arange(int(R * seconds))
    path = os.path.join(folder, name + '.wav')
    data = np.stack([np.round(a * np.sin(2 * np.pi * f * t / R)) for a, f in channels], axis=1)
    with wave.open(path, 'wb') as w:
        w.setnchannels(len(channels))
        w.setsampwidth(2)
        w.setframerate(R)
        w.writeframes(data.astype('<i2').tobytes())
    return path

def read_png(path):
    data = open(path, 'rb').read()
    assert data[:8] == b'\x89PNG\r\n\x1a\n', 'no PNG signature'
    pos, chunks = 8, {}
    while pos < len(data):
        n, kind = struct.unpack('>I4s', data[pos:pos + 8])
        chunks.setdefault(kind, b'')
        chunks[kind] += data[pos + 8:pos + 8 + n]
        pos += 12 + n
    width, height, depth, colour = struct.unpack('>IIBB', chunks[b'IHDR'][:10])
    assert depth == 8 and colour == 3, 'not an 8-bit palette picture'
    raw = zlib.decompress(chunks[b'IDAT'])
    rows, prev = [], bytearray(width)
    for y in range(height):
        line = raw[y * (width + 1):(y + 1) * (width + 1)]
        kind, cur = line[0], bytearray(line[1:])
        for x in range(width):
            a = cur[x - 1] if x else 0
            b, c = prev[x], prev[x - 1] if x else 0
            if kind == 1:
                cur[x] = (cur[x] + a) & 255
            elif kind == 2:
                cur[x] = (cur[x] + b) & 255
            elif kind == 3:
                cur[x] = (cur[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                cur[x] = (cur[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(cur))
        prev = cur
    pal = chunks[b'PLTE']
    palette = [tuple(pal[i:i + 3]) for i in range(0, len(pal), 3)]
    return width, height, palette, np.array([list(r) for r in rows])

def spectrogram(name, inputs, options):
    out = os.path.join(folder, name + '.png')
    r = subprocess.run([nyk] + inputs + ['-n', 'spectrogram', '-o', out] + options,
                       capture_output=True, text=True)
    if r.returncode != 0:
        fails.append('%s: exit %d: %s' % (name, r.returncode, r.stderr))
        return None
    return read_png(out) + (r.stderr,)

def expected_palette(points=251, light=False, mono=False, high=False, perm=0):
    pal = [(0, 0, 0), (255, 255, 255), (0xbf,) * 3, (0x7f,) * 3]
    if light:
        pal = [(0xdf,) * 3 if mono else (0xdd, 0xd8, 0xd0), (0, 0, 0), (0x3f,) * 3, (0x3f,) * 3]
    colours = []
    states = [[4, 5, 0, 0, 2, 1, 1], [0, 0, 2, 1, 1, 3, 2], [4, 1, 1, 3, 0, 0, 2]]
    for i in range(points):
        x = i / (points - 1)
        if mono:
            c = [x, x, x]
            if high:
                lifted = max(0, (x - .4) * 1.6666666666666667)
                c[(perm + 1) % 3] = lifted
                if perm < 3:
                    c[(perm + 2) % 3] = lifted
        else:
            if high:
                s = 7 * x
                k = 6 if s > 6 else int(s)
                f = s - k
                codes = [0, 1, np.sin(f * np.pi / 2), np.cos(f * np.pi / 2), f, 1 - f]
                c = [codes[states[j][k]] for j in range(3)]
            else:
                c = [0 if x < .13 else np.sin((x - .13) / .6 * np.pi / 2) if x < .73 else 1,
                     0 if x < .6 else np.sin((x - .6) / .31 * np.pi / 2) if x < .91 else 1,
                     .5 * np.sin(x / .6 * np.pi) if x < .6 else 0 if x < .78 else (x - .78) / .22]
            q = perm
            c = [c[q % 3], c[(q + 1 + q % 2) % 3], c[(q + 2 - q % 2) % 3]]
        colours.append(tuple(int(v * 255 + .5) for v in c))
    if light:
        colours.reverse()
    return pal + colours

tone = write('tone', [(16000, 3000)])

# Without options a known length fills 800 columns.
got = spectrogram('wide', [tone], [])
if got and got[0] != 800 + 144:
    fails.append('no options: %d wide' % got[0])

# 2 s at 100 pixels/s fill 200 columns exactly; 550 rows give a
# 1024-point transform, 513 bins.
got = spectrogram('default', [tone], ['-X', '100'])
if got:
    width, height, palette, pixels, err = got
    if (width, height) != (200 + 144, 513 + 77):
        fails.append('default: %dx%d' % (width, height))
    if palette != expected_palette():
        fails.append('default: the palette differs')
    if 'actual pixels/s' in err:
        fails.append('default: %s' % err)
    # Row 48 + bin from the bottom; 3 kHz is bin 64 of 1024 points.
    plot = pixels[:, 58:58 + 200]
    rows = height - 1 - np.argmax(plot[:, 20:180], axis=0)
    if not np.all(rows == 48 + 64):
        fails.append('default: the tone lies on rows %s' % sorted(set(rows.tolist())))
    # A tone of amplitude A reads 20 log10(A) dBFS.
    level = 20 * np.log10(16000 / 32768)
    if abs(pixels[height - 1 - (48 + 64), 100] - (4 + int(249 * (level / 120 + 1) + 1))) > 1:
        fails.append('default: the tone is not at %.2f dBFS' % level)
    # The comment's glyphs in the bottom rows, the frame in grey.
    if not (pixels[height - 12:, :100] == 1).any():
        fails.append('default: no comment text')
    if pixels[height - 1 - 100, 57] != 3 or pixels[height - 1 - 47, 100] != 3:
        fails.append('default: no frame')

got = spectrogram('raw', [tone], ['-r', '-X', '100'])
if got:
    width, height, palette, pixels, err = got
    if (width, height) != (200, 513):
        fails.append('raw: %dx%d' % (width, height))
    rows = height - 1 - np.argmax(pixels[:, 20:180], axis=0)
    if not np.all(rows == 64):
        fails.append('raw: the tone lies on rows %s' % sorted(set(rows.tolist())))

# Transform sizes from -y: a power of two plus one is fast, others take
# the direct transform; the tone's bin follows the size.
for y, bin_ in [(257, 32), (300, round(3000 / (R / 598)))]:
    got = spectrogram('y%d' % y, [tone], ['-r', '-X', '100', '-y', str(y)])
    if got:
        width, height, palette, pixels, err = got
        rows = height - 1 - np.argmax(pixels[:, 20:180], axis=0)
        if height != y or not np.all(rows == bin_):
            fails.append('-y %d: height %d, tone rows %s' % (y, height, sorted(set(rows.tolist()))))

# Two channels: two panels with a row between them, the title adds 20.
# At 2 x 257 bins the transform has 512 points: 3 kHz is bin 32, 12 kHz
# bin 128; the top panel starts 258 rows above the bottom one.
def tone_rows(pixels, height, y0):
    band = pixels[height - y0 - 257:height - y0, 58 + 20:58 + 180]
    return sorted(set((y0 + 256 - np.argmax(band, axis=0)).tolist()))

stereo = write('stereo', [(16000, 3000), (16000, 12000)])
got = spectrogram('stereo', [stereo], ['-X', '100', '-t', 'Two tones'])
if got:
    width, height, palette, pixels, err = got
    if (width, height) != (344, 2 * (257 + 1) - 1 + 77 + 20):
        fails.append('stereo: %dx%d' % (width, height))
    else:
        if tone_rows(pixels, height, 48 + 258) != [48 + 258 + 32]:
            fails.append('stereo: the top panel has its tone on rows %s' % tone_rows(pixels, height, 306))
        if tone_rows(pixels, height, 48) != [48 + 128]:
            fails.append('stereo: the bottom panel has its tone on rows %s' % tone_rows(pixels, height, 48))
        if not (pixels[:20, :] == 1).any():
            fails.append('stereo: no title')
got = spectrogram('stereo_raw', [stereo], ['-X', '100', '-r'])
if got:
    width, height, palette, pixels, err = got
    if (width, height) != (200, 2 * 258 - 1) or (pixels[height - 1 - 257, :] != 0).any():
        fails.append('stereo raw: %dx%d, or no background row between the panels' % (width, height))

for name, options, want in [
        ('light', ['-l'], expected_palette(light=True)),
        ('mono', ['-m'], expected_palette(mono=True)),
        ('mono light', ['-m', '-l'], expected_palette(mono=True, light=True)),
        ('mono high', ['-m', '-h', '-p', '2'], expected_palette(mono=True, high=True, perm=1)),
        ('high', ['-h'], expected_palette(high=True)),
        ('perm', ['-p', '4'], expected_palette(perm=3)),
        ('high perm', ['-h', '-p', '6'], expected_palette(high=True, perm=5)),
        ('q0', ['-q', '0'], expected_palette(points=2)),
        ('q20', ['-q', '20'], expected_palette(points=22))]:
    got = spectrogram(name.replace(' ', '_'), [tone], options)
    if got and got[2] != want:
        fails.append('%s: the palette differs' % name)

got = spectrogram('alt', [tone], ['-A'])
if got:
    palette = got[2]
    if len(palette) != 173 or palette[4] != (0, 0, 0) or palette[-1] != (0xf2, 0xff, 0xeb):
        fails.append('alt: %d colours from %s to %s' % (len(palette), palette[4], palette[-1]))

# -x below what the audio needs: the picture is full at 1 s.
got = spectrogram('truncated', ['-V3', tone], ['-x', '100', '-X', '100'])
if got:
    if got[0] != 244 or 'PNG truncated at 1 seconds' not in got[4]:
        fails.append('truncated: %d wide, %r' % (got[0], got[4]))
# -S skips the first second: at 100 pixels/s, 100 columns remain.
got = spectrogram('skipped', [tone], ['-S', '1', '-X', '100'])
if got and got[0] != 244:
    fails.append('-S 1: %d wide' % got[0])

for f in fails:
    print(f)
sys.exit(1 if fails else 0)
)PY";

// GoogleTest builds a new fixture object for each test, so no test sees the files of another.
// tone() puts the input into dir, and files() then shows what nyk added to it.
class SpectrogramCli : public ::testing::Test
{
  protected:
    // Has to start out empty, because the tests compare its whole content with an exact set of
    // names.
    TempDir dir;
    // Names directly inside dir, folders included but not what lies within them. Hidden files are
    // listed too, so a leftover shows up whatever it is called.
    std::set<std::string> files() const
    {
        std::set<std::string> names;
        // The iterator gives entries in no fixed order; the set sorts them, which lets the tests
        // compare with a literal set.
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            names.insert(e.path().filename().string());
        return names;
    }
    // Writes in.wav, one second of a 1 kHz sine at 8000 Hz mono, with nyk itself and returns its
    // path. After this call the name in.wav belongs in each expected listing.
    std::string tone()
    {
        const std::string in = dir.file("in.wav");
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and does not
        // compile in a function that returns a string. A failure here is recorded and the calling
        // test goes on.
        EXPECT_EQ(run_nyk({"-n", "-r", "8000", "-c", "1", in, "synth", "1", "sine", "1000"}).status,
                  0);
        return in;
    }
};

TEST_F(SpectrogramCli, PicturesReadBackWithTheirSizePaletteAndTone)
{
    // An empty result means there is no Python with numpy to run the script, so the test is
    // skipped rather than failed.
    const std::string python = numpy_python();
    if (python.empty())
        GTEST_SKIP() << "numpy is not installed";
    // With -c the script itself is sys.argv[0], so the program's path arrives as argv[1] and the
    // folder as argv[2].
    RunResult r = run({python, "-c", judge, nyk_path(), dir.path()});
    // The list of mismatches comes on standard output and a Python traceback on standard error, so
    // both are printed.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // Looks through the folder after all the script's pictures are made. A name such as
    // tone.png.x1 is caught, while tone.png itself has no dot after the extension and passes.
    for (const std::string& name : files())
        EXPECT_EQ(name.find(".png."), std::string::npos) << "a temporary file is left: " << name;
}

TEST_F(SpectrogramCli, ThePictureAppearsWholeAndAlone)
{
    // This test needs no numpy: it checks only the two ends of the PNG and the folder's content,
    // so it also runs where the script is skipped.
    const std::string in = tone();
    RunResult r = run_nyk({in, "-n", "spectrogram", "-o", dir.file("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Comparing the whole set catches any extra file, not just one named after the picture.
    EXPECT_EQ(files(), (std::set<std::string>{"in.wav", "out.png"}));
    const std::string png = read_file(dir.file("out.png"));
    // Fatal on purpose: with fewer than 8 bytes, png.size() - 8 below would wrap round and substr
    // would throw.
    ASSERT_GT(png.size(), 100u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // A PNG ends with an empty IEND chunk of 12 bytes: 4 of length, 4 of type and 4 of checksum.
    // The type therefore starts 8 bytes before the end, and finding it there shows the file was
    // written to its last chunk.
    EXPECT_EQ(png.substr(png.size() - 8, 4), "IEND");

    /* A second run replaces the picture. */
    write_file(dir.file("out.png"), "old");
    // The same command as before, now with a file of three bytes in the way.
    r = run_nyk({in, "-n", "spectrogram", "-o", dir.file("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Skips the first signature byte, 0x89. Had the old text stayed, this would yield "ld" and
    // fail.
    EXPECT_EQ(read_file(dir.file("out.png")).substr(1, 3), "PNG");
    EXPECT_EQ(files(), (std::set<std::string>{"in.wav", "out.png"}));
}

TEST_F(SpectrogramCli, ADeviceIsWrittenInPlace)
{
    const std::string in = tone();
    // Moving a finished temporary file over the target would turn the device into a regular file
    // where the user has the rights to do so; the two checks below look for that and for a
    // leftover beside it.
    RunResult r = run_nyk({in, "-n", "spectrogram", "-o", "/dev/null"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::filesystem::is_character_file("/dev/null")) << "the device was replaced";
    // rfind with position 0 matches only at the start of the name, so this asks that no entry
    // begins with "null.", the device's name with something appended.
    for (const auto& e : std::filesystem::directory_iterator("/dev"))
        EXPECT_NE(e.path().filename().string().rfind("null.", 0), 0u) << e.path();
}

TEST_F(SpectrogramCli, AFileThatCannotBeCreatedIsReportedAndSkipped)
{
    const std::string in = tone();
    // The folders no and no/such do not exist, so opening the file fails with ENOENT.
    const std::string out = dir.file("no/such/folder.png");
    RunResult r = run_nyk({in, "-n", "spectrogram", "-o", out});
    // A picture that cannot be created is no reason to fail the run: the message goes to standard
    // error and the status stays 0.
    EXPECT_EQ(r.status, 0) << r.err;
    // The end of the message is the system's own text for ENOENT, so this expects English
    // messages.
    EXPECT_NE(r.err.find("spectrogram: failed to create `" + out + "': No such file or directory"),
              std::string::npos)
        << r.err;
    // Also shows that nyk did not create the missing folders, since no would be listed here.
    EXPECT_EQ(files(), (std::set<std::string>{"in.wav"}));
}

TEST_F(SpectrogramCli, StandardOutputTakesThePicture)
{
    const std::string in = tone();
    // The audio goes to the null output, which leaves standard output to the picture alone.
    RunResult r = run_nyk({in, "-n", "spectrogram", "-o", "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    // substr shortens to what is there, so too little output fails the comparison instead of
    // throwing.
    EXPECT_EQ(r.out.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));

    // Here the WAV output claims standard output as well. The two streams would be mixed, so the
    // run has to be refused.
    r = run_nyk({in, "-t", "wav", "-", "spectrogram", "-o", "-"});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("already in use by `"), std::string::npos) << r.err;
}

TEST_F(SpectrogramCli, TruncatingEndsTheStreamWhenThePictureIsFull)
{
    const std::string in = dir.file("in.wav");
    // 4 seconds at 8000 Hz are 32000 samples, the upper bound used below.
    ASSERT_EQ(run_nyk({"-n", "-r", "8000", "-c", "1", in, "synth", "4", "sine"}).status, 0);
    // 100 columns at 200 pixels/s are full after 0.5 s, about 4000 samples. -T then ends the audio
    // too, so out.wav comes out shorter than the input.
    RunResult r = run_nyk({in, dir.file("out.wav"), "spectrogram", "-X", "200", "-x", "100", "-T",
                           "-o", dir.file("out.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Prints the number of samples as a bare number, which stol reads; it would throw on text,
    // hence the fatal check of the status first.
    r = run_nyk({"--i", "-s", dir.file("out.wav")});
    ASSERT_EQ(r.status, 0) << r.err;
    const long kept = std::stol(r.out);
    // The bounds are loose: they show that some audio passed and that it stopped early, not the
    // exact sample where it stopped.
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 32000) << "the audio stops with the picture";
}

TEST_F(SpectrogramCli, OptionErrorsEndTheProgramWithTheirMessage)
{
    const std::string in = tone();
    // Only the beginning of the usage text, enough to tell it from the other messages without
    // tying the test to the full option list.
    const std::string usage_start =
        "spectrogram: usage: [options]\n\t-x num\tX-axis size in pixels";
    // One bad command line and what it must give. In the first two rows each value is acceptable
    // by itself, so only the combination can be at fault. A repeated -q is checked against the
    // value before it: after -q 10 the limit is 10, so 20 is refused although it lies within 0 to
    // 249. Trailing text, as in 1e3x, gets the same message as a number out of range.
    struct row {
        std::vector<std::string> options;
        int status;
        // Searched for anywhere in standard error, so text before or after it does not matter.
        std::string message;
    } rows[] = {
        {{"-x", "800", "-X", "100", "-d", "5"}, 1, "only two of -x, -X, -d may be given"},
        {{"-y", "257", "-Y", "300"}, 1, "only one of -y, -Y may be given"},
        {{"-x", "50"}, 1, "parameter `p->x_size0' must be between 100 and 200000"},
        {{"-X", "6000"}, 1, "parameter `p->pixels_per_sec' must be between 1 and 5000"},
        {{"-y", "20"}, 1, "parameter `p->y_size' must be between 64 and 1200"},
        {{"-Y", "3000"}, 1, "parameter `p->Y_size' must be between 130 and 2050"},
        {{"-z", "10"}, 1, "parameter `p->dB_range' must be between 20 and 180"},
        {{"-Z", "200"}, 1, "parameter `p->gain' must be between -100 and 100"},
        {{"-q", "250"}, 1, "parameter `p->spectrum_points' must be between 0 and 249"},
        {{"-q", "10", "-q", "20"}, 1, "parameter `p->spectrum_points' must be between 0 and 10"},
        {{"-p", "7"}, 1, "parameter `p->perm' must be between 1 and 6"},
        {{"-W", "11"}, 1, "parameter `p->window_adjust' must be between -10 and 10"},
        {{"-x", "1e3x"}, 1, "parameter `p->x_size0' must be between 100 and 200000"},
        {{"-k"}, 1, "invalid option `-k'"},
        {{"-w", "Triangle"}, 1, usage_start},
        {{"-d", "x"}, 1, usage_start},
        {{"-S", "x"}, 1, usage_start},
        {{"extra"}, 1, usage_start},
    };
    for (const row& w : rows) {
        // Prints the options with any failure; the checks do not stop the loop, so each row is
        // tried and the label tells which one failed.
        SCOPED_TRACE(::testing::PrintToString(w.options));
        // Built anew for each row, so options do not pile up from one run to the next. The row's
        // options come last, after a valid -o.
        std::vector<std::string> args = {in, "-n", "spectrogram", "-o", dir.file("x.png")};
        args.insert(args.end(), w.options.begin(), w.options.end());
        RunResult r = run_nyk(args);
        EXPECT_EQ(r.status, w.status);
        EXPECT_NE(r.err.find(w.message), std::string::npos) << r.err;
    }
    /* Where the audio has no length, a start position cannot be found. */
    RunOptions bounded;
    // The null input has no end, so if the error were missed the run could go on for ever; the
    // limit turns that into a failure.
    bounded.timeout_seconds = 30;
    // The first -n is the input and the second the output. A start of -1 cannot be placed without
    // knowing the length.
    RunResult r =
        run_nyk({"-n", "-n", "spectrogram", "-S", "-1", "-o", dir.file("x.png")}, bounded);
    // Status 2 here, unlike the 1 of the rows above: the options are well formed, and it is the
    // audio that makes them impossible to carry out.
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("spectrogram: -S option: audio length is unknown"), std::string::npos)
        << r.err;
    // Checked once after all the runs: none of them may leave x.png or a temporary file behind.
    EXPECT_EQ(files(), (std::set<std::string>{"in.wav"}));
}

} // namespace
