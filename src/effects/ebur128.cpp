/* The ebur128 effect: measures the loudness of what flows through it
 * (integrated loudness, loudness range, true peak, sample peak) and reports
 * it on standard error for each input file, as text or with -j as one JSON
 * object per file.  The audio passes unchanged.
 *
 * With -t the effect normalises to the target loudness instead: the whole
 * input is measured while it is kept in a temporary file, then read back
 * with the one gain that brings it to the target, lowered where needed so
 * that the true peak stays at or below the -p ceiling.  The report is then
 * the one of the whole run's input.
 *
 * Delay: none without -t; with -t the whole input, given back on drain.
 * Largest output per input: one sample per sample.
 */
#include "dsp/loudness.h"
#include "effects/effect_options.h"
#include "effects/spool.h"
#include "nyk_i.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

namespace
{

/* What a flow owns from start to stop. */
struct meter_run_t {
    std::unique_ptr<nki::loudness_meter> meter;
    const char* file = nullptr; /* the input measured, as the caller named it */
    uint64_t frames = 0;        /* measured since the last report */
    bool reported = false;
    double gain = 1; /* applied while draining */
    bool gain_ready = false;
};

struct priv_t {
    nyk_bool json;
    double target_lufs; /* with -t */
    double ceiling_dbtp;
    nyk_bool normalise, limit_peak;
    FILE* tmp_file;   /* the spool of -t */
    meter_run_t* run; /* owned */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int parse_target(nyk_effect_t* effp, void* target, const char* text)
{
    auto* p = static_cast<priv_t*>(target);
    if (!nki::read_number(effp, text, "target", -70, 0, p->target_lufs))
        return nki_usage(effp);
    p->normalise = nyk_true;
    return NYK_SUCCESS;
}

int parse_ceiling(nyk_effect_t* effp, void* target, const char* text)
{
    auto* p = static_cast<priv_t*>(target);
    if (!nki::read_number(effp, text, "ceiling", -50, 0, p->ceiling_dbtp))
        return nki_usage(effp);
    p->limit_peak = nyk_true;
    return NYK_SUCCESS;
}

constexpr nki::option_row options[] = {
    nki::flag<&priv_t::json>('j', nyk_true),
    nki::custom('t', parse_target),
    nki::custom('p', parse_ceiling),
};

const char* const usage_text[] = {
    "[-j] [-t LUFS [-p dBTP]]",
    "-j\t Report as one JSON object per file",
    "-t\t Normalise to this integrated loudness (two passes)",
    "-p\t With -t: keep the true peak at or below this level",
};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    if (int const r = nki::parse_options(effp, *p, options, argc, argv); r != NYK_SUCCESS)
        return r;
    if (p->limit_peak && !p->normalise) {
        nki_message(nki_effect_module(effp), nki_level_fail, "-p needs -t");
        return nki_usage(effp);
    }
    return NYK_SUCCESS;
}

/* A level as text and as JSON, which has no infinities. */
std::string level(double v, bool json)
{
    if (std::isfinite(v)) {
        char text[32];
        snprintf(text, sizeof text, json ? "%.2f" : "%.1f", v);
        return text;
    }
    return json ? "null" : v < 0 ? "-inf" : "inf";
}

std::string json_string(const char* s)
{
    std::string out = "\"";
    for (; *s; ++s) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += (char)c;
        }
    }
    return out + "\"";
}

void report(const priv_t* p, const nki::loudness_t& l)
{
    const char* file = p->run->file ? p->run->file : "-";
    std::string text;
    if (p->json) {
        text = "{\"file\": " + json_string(file) +
               ", \"integrated_lufs\": " + level(l.integrated_lufs, true) +
               ", \"range_lu\": " + level(l.range_lu, true) +
               ", \"true_peak_dbtp\": " + level(l.true_peak_dbtp, true) +
               ", \"sample_peak_dbfs\": " + level(l.sample_peak_dbfs, true) + "}\n";
    } else {
        text = std::string(file) + "\n" +
               "  Integrated loudness: " + level(l.integrated_lufs, false) + " LUFS\n" +
               "  Loudness range:      " + level(l.range_lu, false) + " LU\n" +
               "  True peak:           " + level(l.true_peak_dbtp, false) + " dBTP\n" +
               "  Sample peak:         " + level(l.sample_peak_dbfs, false) + " dBFS\n";
        if (p->normalise)
            text +=
                "  Gain applied:        " + level(20 * std::log10(p->run->gain), false) + " dB\n";
    }
    fputs(text.c_str(), stderr);
    fflush(stderr);
    p->run->reported = true;
}

/* The input being read now, as the front end names it for effects. */
const char* current_file(const nyk_effect_t* effp)
{
    return effp->global_info ? effp->global_info->input_name : nullptr;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    try {
        auto run = std::make_unique<meter_run_t>();
        run->meter = nki::loudness_meter::make(effp->in_signal.channels, effp->in_signal.rate);
        if (!run->meter) {
            nki_message(nki_effect_module(effp), nki_level_fail,
                        "cannot measure %u channels at %g Hz", effp->in_signal.channels,
                        effp->in_signal.rate);
            return NYK_EOF;
        }
        run->file = current_file(effp);
        if (p->normalise) {
            if (nki::spool_open(effp, &p->tmp_file) != NYK_SUCCESS)
                return NYK_EOF;
            /* The values change, so the output has the full precision. */
            effp->out_signal.precision = 32;
        }
        p->run = run.release();
    } catch (const std::bad_alloc&) {
        nki_message(nki_effect_module(effp), nki_level_fail, "out of memory");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    meter_run_t* run = p->run;
    const size_t channels = effp->in_signal.channels;
    size_t len = p->normalise ? *isamp : std::min(*isamp, *osamp);
    len -= len % channels;
    try {
        /* A file after another in the same run is a file of its own. */
        const char* file = current_file(effp);
        if (p->normalise) {
            if (!run->file)
                run->file = file;
        } else if (file != run->file) {
            if (run->frames) {
                report(p, run->meter->result());
                run->meter =
                    nki::loudness_meter::make(effp->in_signal.channels, effp->in_signal.rate);
                run->frames = 0;
            }
            run->file = file;
        }
        run->meter->add(ibuf, len / channels);
        run->frames += len / channels;
    } catch (const std::bad_alloc&) {
        nki_message(nki_effect_module(effp), nki_level_fail, "out of memory");
        return NYK_EOF;
    }
    *isamp = len;
    if (p->normalise) {
        *osamp = 0;
        return nki::spool_append(effp, p->tmp_file, ibuf, len);
    }
    std::copy(ibuf, ibuf + len, obuf);
    *osamp = len;
    return NYK_SUCCESS;
}

/* The one gain that brings the input to the target, held down to keep the
 * true peak under the ceiling.  Silence has no loudness and stays as it
 * is. */
double normalising_gain(const priv_t* p, const nki::loudness_t& l)
{
    if (!std::isfinite(l.integrated_lufs))
        return 1;
    double gain_db = p->target_lufs - l.integrated_lufs;
    if (p->limit_peak && std::isfinite(l.true_peak_dbtp))
        gain_db = std::min(gain_db, p->ceiling_dbtp - l.true_peak_dbtp);
    return std::pow(10.0, gain_db / 20);
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    meter_run_t* run = p->run;
    if (!p->normalise) {
        *osamp = 0;
        return NYK_SUCCESS;
    }
    if (!run->gain_ready) {
        const nki::loudness_t l = run->meter->result();
        run->gain = normalising_gain(p, l);
        run->gain_ready = true;
        report(p, l);
        run->frames = 0;
        if (nki::spool_rewind(effp, p->tmp_file) != NYK_SUCCESS) {
            *osamp = 0;
            return NYK_EOF;
        }
    }
    size_t len = *osamp - *osamp % effp->in_signal.channels;
    int const result = nki::spool_read(effp, p->tmp_file, obuf, &len);
    for (size_t i = 0; i < len; ++i)
        obuf[i] = nyk_round_clip_count(run->gain * obuf[i], effp->clips);
    *osamp = len;
    return result;
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->run) {
        /* The last file of a run ends with the run (a run without audio
         * is reported too); a normalising run was reported when it had
         * been measured. */
        if (p->run->frames || !p->run->reported) {
            try {
                report(p, p->run->meter->result());
            } catch (const std::bad_alloc&) {
                nki_message(nki_effect_module(effp), nki_level_fail, "out of memory");
            }
        }
        delete p->run;
        p->run = nullptr;
    }
    nki::spool_close(&p->tmp_file);
    return NYK_SUCCESS;
}

} // namespace

const nyk_effect_handler_t* nki_ebur128_effect_fn(void)
{
    static char* usage_cache;
    static nyk_effect_handler_t handler = {
        .name = "ebur128",
        .usage = nullptr,
        .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_KEEPS_VALUES | NYK_EFF_OWN_GAIN,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = nullptr,
        .priv_size = sizeof(priv_t),
    };
    handler.usage = NKI_USAGE_LINES(usage_text);
    return &handler;
}
