/* nyk --replay-gain-scan: the ReplayGain 2 tags it writes are what
 * metaflac, vorbiscomment and mutagen read (Opus: its R128 gains), they
 * count from -18 LUFS (R128 from -23), the audio stays bit for bit, FLAC is
 * changed in place when its padding allows, and --replay-gain applies the
 * tags.  Files it cannot tag are left alone with an error. */
#include "nyk/nyk.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <cmath>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace
{

using nyk_test::read_file;
using nyk_test::run;
using nyk_test::run_nyk;
using nyk_test::TempDir;

const char* const python = "/usr/bin/python3";

/* A 1 kHz tone in both channels at the level given: its loudness is that
 * level in LUFS. */
std::string tone_wav(const TempDir& dir, const std::string& name, double dbfs)
{
    const size_t frames = 3 * 48000;
    std::vector<int32_t> v(frames * 2);
    const double a = std::pow(10.0, dbfs / 20) * 32767;
    for (size_t i = 0; i < frames; ++i)
        v[2 * i] = v[2 * i + 1] =
            (int32_t)std::lround(a * std::sin(2 * M_PI * 1000 * (double)i / 48000)) << 16;
    std::string data = nyk_test::pack_s16le(v);
    std::string path = dir.file(name);
    nyk_test::write_file(path, nyk_test::wav16_header(48000, 2, (uint32_t)data.size()) + data);
    return path;
}

/* The tag values as mutagen reads them, one "KEY=value" per line, keys in
 * upper case. */
std::string mutagen_tags(const std::string& path)
{
    auto r = run({python, "-c",
                  "import sys, mutagen\n"
                  "f = mutagen.File(sys.argv[1])\n"
                  "for k, v in f.tags.items():\n"
                  "    k = k[5:] if k.startswith('TXXX:') else k\n"
                  "    print(k.upper() + '=' + str(v[0] if isinstance(v, list) else v))\n",
                  path});
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
}

/* The number after "KEY=" in a listing, NAN without one. */
double value_of(const std::string& listing, const std::string& key)
{
    size_t at = listing.find(key + "=");
    return at == std::string::npos ? NAN
                                   : std::strtod(listing.c_str() + at + key.size() + 1, nullptr);
}

double ffmpeg_loudness(const std::string& path)
{
    auto r = run({"ffmpeg", "-nostats", "-i", path, "-af", "ebur128", "-f", "null", "-"});
    size_t at = r.err.find("Summary:");
    at = at == std::string::npos ? at : r.err.find("I:", at);
    return at == std::string::npos ? NAN : std::strtod(r.err.c_str() + at + 2, nullptr);
}

std::string decoded(const std::string& path)
{
    return run({"ffmpeg", "-v", "error", "-i", path, "-f", "s32le", "-"}).out;
}

TEST(ReplayGainScan, AlbumTagsEveryKindWithTheAudioUntouched)
{
    for (const char* program : {"flac", "metaflac", "vorbiscomment", "ffmpeg"})
        NYK_NEED_PROGRAM(program);
    TempDir dir;
    const std::string quiet = tone_wav(dir, "quiet.wav", -23),
                      loud = tone_wav(dir, "loud.wav", -20);
    /* The tool's own FLAC has room in its padding for the tags. */
    const std::string flac = dir.file("a.flac");
    ASSERT_EQ(run({"flac", "-s", "-o", flac, quiet}).status, 0);
    std::vector<std::string> files = {flac};
    for (const char* ext : {"ogg", "opus", "mp3"}) {
        files.push_back(dir.file(std::string("b.") + ext));
        ASSERT_EQ(run_nyk({loud, files.back()}).status, 0);
    }
    std::vector<std::string> before;
    for (const std::string& f : files)
        before.push_back(decoded(f));
    const std::string md5 = run({"metaflac", "--show-md5sum", flac}).out;
    struct stat st_before {
    };
    ASSERT_EQ(stat(flac.c_str(), &st_before), 0);

    std::vector<std::string> args = {"--replay-gain-scan", "album"};
    args.insert(args.end(), files.begin(), files.end());
    auto r = run_nyk(args);
    ASSERT_EQ(r.status, 0) << r.err;

    struct stat st_after {
    };
    ASSERT_EQ(stat(flac.c_str(), &st_after), 0);
    EXPECT_EQ(st_after.st_ino, st_before.st_ino) << "rewritten rather than changed in place";
    EXPECT_EQ(st_after.st_size, st_before.st_size);
    EXPECT_EQ(run({"metaflac", "--show-md5sum", flac}).out, md5);
    for (size_t i = 0; i < files.size(); ++i)
        EXPECT_EQ(decoded(files[i]), before[i]) << files[i];

    /* Each track's gain takes it from what ffmpeg measures to -18 LUFS
     * (R128 to -23, in 1/256 dB); the album's is that of all of them: for
     * tracks of one length, the mean of their powers. */
    auto ogg_tags = run({"vorbiscomment", "-l", files[1]}).out;
    EXPECT_NE(ogg_tags.find("Comment=Processed by NyK"), std::string::npos) << "other tags stay";
    std::vector<std::string> listings = {run({"metaflac", "--export-tags-to=-", flac}).out,
                                         ogg_tags};
    if (nyk_test::have_program(python)) {
        listings.push_back(mutagen_tags(files[2]));
        listings.push_back(mutagen_tags(files[3]));
    }
    double power = 0;
    for (size_t i = 0; i < listings.size(); ++i) {
        SCOPED_TRACE(files[i] + ":\n" + listings[i]);
        const bool opus = i == 2;
        const double track = opus ? value_of(listings[i], "R128_TRACK_GAIN") / 256 + 5
                                  : value_of(listings[i], "REPLAYGAIN_TRACK_GAIN");
        EXPECT_NEAR(track, -18 - ffmpeg_loudness(files[i]), 0.1);
        power += std::pow(10, (-18 - track) / 10);
        if (!opus) {
            EXPECT_NEAR(value_of(listings[i], "REPLAYGAIN_TRACK_PEAK"),
                        std::pow(10, (i == 0 ? -23 : -20) / 20.0), 0.01);
        }
    }
    const double album = -18 - 10 * std::log10(power / (double)listings.size());
    for (size_t i = 0; i < listings.size(); ++i) {
        SCOPED_TRACE(files[i] + ":\n" + listings[i]);
        if (i == 2) {
            EXPECT_NEAR(value_of(listings[i], "R128_ALBUM_GAIN") / 256 + 5, album, 0.05);
        } else {
            EXPECT_NEAR(value_of(listings[i], "REPLAYGAIN_ALBUM_GAIN"), album, 0.05);
            EXPECT_NEAR(value_of(listings[i], "REPLAYGAIN_ALBUM_PEAK"), std::pow(10, -1.0), 0.01);
        }
    }
    EXPECT_NE(listings[0].find("REPLAYGAIN_TRACK_GAIN=4.99 dB\n"), std::string::npos)
        << "a -23 dBFS tone is -23 LUFS, give or take 16-bit rounding";

    /* --replay-gain applies them: Opus through its R128 gain. */
    for (const std::string& f : {files[2], files[3]}) {
        auto info = run_nyk({"-V3", "--replay-gain", "track", f, "-n"});
        EXPECT_NE(info.err.find("Replay gain    : +2"), std::string::npos) << f << info.err;
    }
}

TEST(ReplayGainScan, ScanningAgainReplacesTheTagsAndNeedsNoPadding)
{
    NYK_NEED_PROGRAM("metaflac");
    TempDir dir;
    const std::string flac = dir.file("a.flac");
    /* nyk's own FLAC has no padding, so the file is rewritten. */
    ASSERT_EQ(run_nyk({tone_wav(dir, "t.wav", -30), flac}).status, 0);
    const std::string md5 = run({"metaflac", "--show-md5sum", flac}).out;
    ASSERT_EQ(run_nyk({"--replay-gain-scan", "track", flac}).status, 0);
    ASSERT_EQ(run_nyk({"--replay-gain-scan", "track", flac}).status, 0);
    auto tags = run({"metaflac", "--export-tags-to=-", flac}).out;
    EXPECT_EQ(tags.find("REPLAYGAIN_TRACK_GAIN="), tags.rfind("REPLAYGAIN_TRACK_GAIN=")) << tags;
    EXPECT_NEAR(value_of(tags, "REPLAYGAIN_TRACK_GAIN"), 12, 0.02) << tags;
    EXPECT_EQ(tags.find("ALBUM"), std::string::npos) << tags;
    EXPECT_EQ(run({"metaflac", "--show-md5sum", flac}).out, md5);
}

TEST(ReplayGainScan, RefusesWhatItCannotTag)
{
    TempDir dir;
    const std::string wav = tone_wav(dir, "t.wav", -20);
    const std::string bytes = read_file(wav);
    auto r = run_nyk({"--replay-gain-scan", "track", wav});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("can't write tags into"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(wav), bytes);
    EXPECT_EQ(run_nyk({"--replay-gain-scan", "loud", wav}).status, 1);
    EXPECT_EQ(run_nyk({"--replay-gain-scan", "track", dir.file("missing.flac")}).status, 2);

    /* A damaged Ogg file stays as it was. */
    const std::string ogg = dir.file("t.ogg");
    ASSERT_EQ(run_nyk({wav, ogg}).status, 0);
    std::string cut = read_file(ogg).substr(0, 200);
    nyk_test::write_file(ogg, cut);
    EXPECT_EQ(run_nyk({"--replay-gain-scan", "track", ogg}).status, 2);
    EXPECT_EQ(read_file(ogg), cut);
}

} // namespace
