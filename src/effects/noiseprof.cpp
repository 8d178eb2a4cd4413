/* The noiseprof effect: passes the audio through unchanged and writes a
 * noise profile of it, for noisered: per channel, the mean natural
 * logarithm of the power of each of the 1025 bins of 2048-sample blocks
 * (no window), one text line per channel, at the end of the run.
 *
 * Delay: none.  Largest output per input: one sample per sample; the
 * partial last block is analysed, zero-padded, on drain.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "dsp/dsp.h"
#include "effects/effect_state.h"
#include "nyk_i.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

namespace
{

constexpr size_t block = 2048, bins = block / 2 + 1;

struct chandata_t {
    std::vector<float> sum = std::vector<float>(bins); /* of log power, where positive */
    std::vector<int> profilecount = std::vector<int>(bins);
    std::vector<float> window = std::vector<float>(block); /* the block being collected */
};

/* The accumulators and the profile's stream; made in start, the profile
 * written and everything freed in stop. */
struct state {
    std::vector<chandata_t> chandata;
    std::vector<float> power = std::vector<float>(bins);
    FILE* output_file = nullptr;
    bool is_stdout = false;
};

struct priv_t {
    const char* output_filename; /* absent: standard output */
    state* s;
    size_t bufdata; /* samples per channel in the current block */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    if (argc > 2)
        return nki_usage(effp);
    p->output_filename = argc == 2 ? argv[1] : nullptr;
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    nyk_globals_t* g = nyk_get_globals();
    FILE* f;
    const bool to_stdout = !p->output_filename || !std::strcmp(p->output_filename, "-");
    if (to_stdout) {
        if (g->stdout_in_use_by) {
            nki_fail("stdout already in use by `%s'", g->stdout_in_use_by);
            return NYK_EOF;
        }
        g->stdout_in_use_by = effp->handler.name;
        f = stdout;
    } else {
        f = std::fopen(p->output_filename, "wb");
        if (!f) {
            const char* reason = std::strerror(errno);
            nki_fail("Couldn't open profile file %s: %s", p->output_filename, reason);
            return NYK_EOF;
        }
    }
    p->s = nki::make_state<state>(effp, std::vector<chandata_t>(effp->in_signal.channels));
    if (!p->s) {
        if (!to_stdout)
            std::fclose(f);
        return NYK_EOF;
    }
    p->s->output_file = f;
    p->s->is_stdout = to_stdout;
    p->bufdata = 0;
    return NYK_SUCCESS;
}

void analyse(chandata_t& c, std::vector<float>& power)
{
    nki_power_spectrum_f((int)block, c.window.data(), power.data());
    for (size_t k = 0; k < bins; ++k)
        if (power[k] > 0) {
            c.sum[k] += std::log(power[k]);
            ++c.profilecount[k];
        }
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    state& s = *p->s;
    const size_t channels = s.chandata.size();
    const size_t n = std::min(std::min(*isamp, *osamp) / channels, block - p->bufdata);
    std::memcpy(obuf, ibuf, n * channels * sizeof *obuf);
    *isamp = *osamp = n * channels;
    for (size_t c = 0; c < channels; ++c) {
        chandata_t& ch = s.chandata[c];
        uint64_t unused = 0;
        for (size_t j = 0; j < n; ++j)
            ch.window[p->bufdata + j] = nyk_sample_to_f32(ibuf[j * channels + c], unused);
        if (p->bufdata + n == block)
            analyse(ch, s.power);
    }
    p->bufdata = (p->bufdata + n) % block;
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t*, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    *osamp = 0;
    if (p->bufdata) {
        for (chandata_t& ch : p->s->chandata) {
            std::fill(ch.window.begin() + (ptrdiff_t)p->bufdata, ch.window.end(), 0.f);
            analyse(ch, p->s->power);
        }
        p->bufdata = 0;
    }
    return NYK_EOF;
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    state* s = p->s;
    if (!s)
        return NYK_SUCCESS;
    FILE* f = s->output_file;
    bool ok = true;
    for (size_t c = 0; c < s->chandata.size() && ok; ++c) {
        const chandata_t& ch = s->chandata[c];
        ok = std::fprintf(f, "Channel %lu: ", (unsigned long)c) > 0;
        for (size_t k = 0; k < bins && ok; ++k)
            ok = std::fprintf(f, "%s%f", k ? ", " : "",
                              ch.profilecount[k] ? (double)(ch.sum[k] / (float)ch.profilecount[k])
                                                 : 0.0) > 0;
        ok = ok && std::fputc('\n', f) != EOF;
    }
    const char* reason = nullptr;
    if (s->is_stdout) {
        if (std::fflush(f) != 0 || !ok)
            reason = std::strerror(errno);
        nyk_globals_t* g = nyk_get_globals();
        if (g->stdout_in_use_by == effp->handler.name)
            g->stdout_in_use_by = nullptr;
    } else if (std::fclose(f) != 0 || !ok) {
        reason = std::strerror(errno);
    }
    if (reason)
        nki_fail("error writing noise profile %s: %s",
                 s->is_stdout ? "to standard output" : p->output_filename, reason);
    delete s;
    p->s = nullptr;
    return reason ? NYK_EOF : NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "noiseprof",
    .usage = "[profile-file]",
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_KEEPS_VALUES,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = stop,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_noiseprof_effect_fn(void) { return &handler; }
