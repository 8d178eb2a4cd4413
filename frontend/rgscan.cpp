/* nyk --replay-gain-scan track|album FILE...: measures each file's loudness
 * and writes ReplayGain 2 tags into it (the gain that brings it to -18
 * LUFS, and its sample peak), for albums also the gain and peak of all the
 * files as one.  Opus files take their own R128 gains instead, which count
 * from -23 LUFS in steps of 1/256 dB.  The audio stays as it is. */
#include "dsp/loudness.h"
#include "frontend.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace
{

constexpr double replay_gain_reference_lufs = -18;
constexpr double r128_reference_lufs = -23;

struct scanned {
    const char* path;
    std::string type;
    std::unique_ptr<nki::loudness_meter> meter;
};

/* Reads the whole file through its meter; false after a message. */
bool scan(scanned& s)
{
    nyk_format_t* ft = nyk_open_read(s.path, nullptr, nullptr, nullptr);
    if (!ft)
        return false;
    s.type = ft->filetype ? ft->filetype : "";
    s.meter = nki::loudness_meter::make(ft->signal.channels, ft->signal.rate);
    if (!s.meter) {
        nki_fail("`%s': cannot measure %u channels at %g Hz", s.path, ft->signal.channels,
                 ft->signal.rate);
        nyk_close(ft);
        return false;
    }
    const size_t channels = ft->signal.channels;
    std::vector<nyk_sample_t> buf(8192 * channels);
    size_t n;
    while ((n = nyk_read(ft, buf.data(), buf.size())) > 0)
        s.meter->add(buf.data(), n / channels);
    const bool failed = ft->nyk_errno != 0 && ft->nyk_errno != NYK_EOF;
    if (failed)
        nki_fail("`%s': %s", s.path, ft->nyk_errstr);
    nyk_close(ft);
    return !failed;
}

std::string gain_text(double gain_db)
{
    char text[32];
    snprintf(text, sizeof text, "%.2f dB", gain_db);
    return text;
}

std::string peak_text(double peak_dbfs)
{
    char text[32];
    snprintf(text, sizeof text, "%.6f",
             std::isfinite(peak_dbfs) ? std::pow(10, peak_dbfs / 20) : 0);
    return text;
}

/* Q7.8 fixed point, held to what 16 bits can say. */
std::string r128_text(double gain_db)
{
    long q = std::lround(gain_db * 256);
    q = std::max(-32768L, std::min(32767L, q));
    return std::to_string(q);
}

/* A gain to the reference; silence has no loudness and gets none. */
double gain_to(double reference, double lufs) { return std::isfinite(lufs) ? reference - lufs : 0; }

void add(nyk_comments_t* comments, const std::string& key, const std::string& value)
{
    nyk_append_comment(comments, (key + "=" + value).c_str());
}

} // namespace

int replay_gain_scan(rg_mode mode, int argc, char** argv)
{
    std::vector<scanned> scans;
    for (int i = 0; i < argc; ++i)
        scans.push_back({argv[i], {}, nullptr});
    if (scans.empty()) {
        nki_fail("--replay-gain-scan needs the files to tag");
        return 1;
    }
    int failures = 0;
    for (scanned& s : scans)
        if (!scan(s))
            ++failures;
    if (failures)
        return 2;

    nki::loudness_t album{};
    if (mode == RG_album) {
        std::vector<const nki::loudness_meter*> meters;
        for (const scanned& s : scans)
            meters.push_back(s.meter.get());
        album = nki::loudness_meter::combined(meters);
    }
    for (const scanned& s : scans) {
        const nki::loudness_t track = s.meter->result();
        nyk_comments_t tags = nullptr;
        if (s.type == "opus") {
            add(&tags, "R128_TRACK_GAIN",
                r128_text(gain_to(r128_reference_lufs, track.integrated_lufs)));
            if (mode == RG_album)
                add(&tags, "R128_ALBUM_GAIN",
                    r128_text(gain_to(r128_reference_lufs, album.integrated_lufs)));
        } else {
            add(&tags, "REPLAYGAIN_TRACK_GAIN",
                gain_text(gain_to(replay_gain_reference_lufs, track.integrated_lufs)));
            add(&tags, "REPLAYGAIN_TRACK_PEAK", peak_text(track.sample_peak_dbfs));
            if (mode == RG_album) {
                add(&tags, "REPLAYGAIN_ALBUM_GAIN",
                    gain_text(gain_to(replay_gain_reference_lufs, album.integrated_lufs)));
                add(&tags, "REPLAYGAIN_ALBUM_PEAK", peak_text(album.sample_peak_dbfs));
            }
        }
        for (size_t i = 0; i < nyk_num_comments(tags); ++i)
            nki_report("`%s': %s", s.path, tags[i]);
        if (nyk_retag(s.path, s.type.c_str(), tags) != NYK_SUCCESS)
            ++failures;
        nyk_delete_comments(&tags);
    }
    return failures ? 2 : 0;
}
