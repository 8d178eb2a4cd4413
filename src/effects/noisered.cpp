/* The noisered effect: removes the noise described by a noiseprof profile
 * with a spectral gate.  Blocks of 2048 samples with 50 % overlap: a bin
 * whose Hann-windowed log power stays near the profile's (raised by 8 times
 * the amount) is faded towards 0, its gain moving halfway to the target
 * each block; the raw block's spectrum is gated, transformed back,
 * Hann-windowed and overlap-added.
 *
 * Delay: none, but the first 1024 samples per channel are not output:
 * N input samples give max(0, N - 1024).  Largest output per input: 1024
 * samples per channel in the call that completes a block (held back while
 * the output has no room for them); the drain gives back the last block.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "dsp/dsp.h"
#include "effects/effect_options.h"
#include "effects/effect_state.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <vector>

namespace
{

constexpr size_t block = 2048, half = block / 2, bins = half + 1;

struct chandata_t {
    std::vector<float> window = std::vector<float>(block); /* the block being filled */
    std::vector<float> lastwindow = std::vector<float>(block);
    bool has_last = false;
    std::vector<float> noisegate = std::vector<float>(bins);
    std::vector<float> smoothing = std::vector<float>(bins); /* each bin's gain */
};

/* Per-channel state, scratch and the output a block made that the output
 * buffer had no room for yet; made in start, freed in stop. */
struct state {
    /* pending gets the room of one half-block of output for every channel. */
    explicit state(size_t channels) : chandata(channels) { pending.reserve(half * channels); }
    std::vector<chandata_t> chandata;
    std::vector<double> spectrum = std::vector<double>(2 * block);
    std::vector<float> power_in = std::vector<float>(block), power = std::vector<float>(bins);
    std::vector<float> next = std::vector<float>(block);
    std::vector<nyk_sample_t> pending; /* interleaved */
    size_t pending_at = 0;
    bool drained = false;
};

struct priv_t {
    const char* profile_filename; /* absent: standard input */
    float threshold;
    state* s;
    size_t bufdata; /* samples per channel in the current block */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->threshold = 0.5f;
    p->profile_filename = argc > 1 ? argv[1] : nullptr;
    if (argc > 3)
        return nki_usage(effp);
    if (argc > 2) {
        double amount;
        switch (nki::take_leading_number(effp, argv[2], "threshold", 0, 1, amount)) {
        case nki::leading_number::taken:
            p->threshold = (float)amount;
            break;
        case nki::leading_number::failed:
        case nki::leading_number::absent:
            return nki_usage(effp);
        }
    }
    return NYK_SUCCESS;
}

/* Reads the profile into every channel's gate; false after the message. */
bool read_profile(nyk_effect_t* effp, FILE* f, std::vector<chandata_t>& chandata)
{
    const unsigned long channels = chandata.size();
    unsigned long count = 0, number;
    float value;
    while (std::fscanf(f, " Channel %lu: %f", &number, &value) == 2) {
        if (number != count) {
            nki_fail("noisered: Got channel %lu, expected channel %lu.", number, count);
            return false;
        }
        if (count >= channels) {
            nki_fail("noisered: channel mismatch: %lu in input, %lu in profile.", channels,
                     count + 1);
            return false;
        }
        std::vector<float>& gate = chandata[count].noisegate;
        gate[0] = value;
        for (unsigned long k = 1; k < bins; ++k)
            if (std::fscanf(f, ", %f", &gate[k]) != 1) {
                nki_fail("noisered: Not enough data for channel %lu (expected %d, got %lu)", count,
                         (int)bins, k);
                return false;
            }
        ++count;
    }
    if (count != channels) {
        nki_fail("noisered: channel mismatch: %lu in input, %lu in profile.", channels, count);
        return false;
    }
    return true;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (!(p->s = nki::make_state<state>(effp, effp->in_signal.channels)))
        return NYK_EOF;
    FILE* f = nki_open_input_file(effp, p->profile_filename, nyk_false);
    bool ok = f && read_profile(effp, f, p->s->chandata);
    if (f && f != stdin)
        std::fclose(f);
    if (!ok) {
        delete p->s;
        p->s = nullptr;
        return NYK_EOF;
    }
    p->bufdata = 0;
    effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    return NYK_SUCCESS;
}

void reduce_noise(state& s, chandata_t& c, float level)
{
    double* spec = s.spectrum.data();
    for (size_t j = 0; j < block; ++j) {
        spec[2 * j] = c.window[j];
        spec[2 * j + 1] = 0;
    }
    nki_safe_cdft((int)(2 * block), 1, spec);

    std::copy(c.window.begin(), c.window.end(), s.power_in.begin());
    nki_apply_hann_f(s.power_in.data(), (int)block);
    nki_power_spectrum_f((int)block, s.power_in.data(), s.power.data());

    float* sm = c.smoothing.data();
    for (size_t k = 0; k < bins; ++k) {
        const float pw = s.power[k];
        const float target = pw != 0 && std::log(pw) < c.noisegate[k] + 8 * level ? 0.f : 1.f;
        sm[k] = 0.5f * target + 0.5f * sm[k];
    }
    /* A bin that just rose above the floor on its own is more likely noise
     * than signal. */
    for (size_t k = 2; k + 2 < bins; ++k)
        if (sm[k] >= 0.5f && sm[k] <= 0.55f && sm[k - 2] < 0.1f && sm[k - 1] < 0.1f &&
            sm[k + 1] < 0.1f && sm[k + 2] < 0.1f)
            sm[k] = 0;

    spec[0] *= sm[0];
    spec[1] *= sm[0];
    spec[2 * half] *= sm[half];
    spec[2 * half + 1] *= sm[half];
    for (size_t k = 1; k < half; ++k) {
        spec[2 * k] *= sm[k];
        spec[2 * k + 1] *= sm[k];
        spec[2 * (block - k)] *= sm[k];
        spec[2 * (block - k) + 1] *= sm[k];
    }
    nki_safe_cdft((int)(2 * block), -1, spec);
    for (size_t j = 0; j < block; ++j)
        c.window[j] = (float)(spec[2 * j] / (double)block);
    nki_apply_hann_f(c.window.data(), (int)block);
}

/* Processes channel ch's block of len samples into pending; the count of
 * samples per channel it gives. */
size_t process_block(nyk_effect_t* effp, size_t ch, size_t len)
{
    priv_t* p = priv_of(effp);
    state& s = *p->s;
    chandata_t& c = s.chandata[ch];
    const size_t channels = s.chandata.size();
    const size_t use = std::min(len, block) - std::min(len, half);
    std::fill(s.next.begin(), s.next.end(), 0.f);
    std::copy(c.window.begin() + half, c.window.end(), s.next.begin());
    reduce_noise(s, c, p->threshold);
    nyk_sample_t* out = s.pending.data();
    for (size_t j = 0; j < use; ++j) {
        const float v = c.has_last ? c.window[j] + c.lastwindow[half + j] : c.window[j];
        out[ch + channels * j] = nyk_f32_to_sample(v, effp->clips);
    }
    c.lastwindow.swap(c.window);
    c.has_last = true;
    c.window.swap(s.next);
    return use;
}

/* Hands on what is pending, as far as there is room; the count given. */
size_t give_pending(state& s, nyk_sample_t* obuf, size_t room)
{
    const size_t n = std::min(room, s.pending.size() - s.pending_at);
    std::memcpy(obuf, s.pending.data() + s.pending_at, n * sizeof *obuf);
    s.pending_at += n;
    if (s.pending_at == s.pending.size()) {
        s.pending.clear();
        s.pending_at = 0;
    }
    return n;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    state& s = *p->s;
    const size_t channels = s.chandata.size();
    const size_t given = give_pending(s, obuf, *osamp);
    /* A new block waits until the last one's output is out. */
    if (!s.pending.empty()) {
        *isamp = 0;
        *osamp = given;
        return NYK_SUCCESS;
    }
    const size_t n = std::min(*isamp / channels, block - p->bufdata);
    const size_t old = p->bufdata;
    const bool whole = old + n == block;
    p->bufdata = whole ? half : old + n;
    for (size_t c = 0; c < channels; ++c) {
        float* w = s.chandata[c].window.data();
        for (size_t j = 0; j < n; ++j)
            w[old + j] = nyk_sample_to_f32(ibuf[j * channels + c], effp->clips);
    }
    size_t made = 0;
    if (whole) {
        s.pending.resize(half * channels);
        for (size_t c = 0; c < channels; ++c)
            made = process_block(effp, c, block);
        s.pending.resize(made * channels);
    }
    *isamp = n * channels;
    *osamp = given + give_pending(s, obuf + given, *osamp - given);
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    state& s = *p->s;
    const size_t channels = s.chandata.size();
    size_t given = give_pending(s, obuf, *osamp);
    if (s.pending.empty() && !s.drained) {
        s.drained = true;
        s.pending.resize(half * channels);
        size_t made = 0;
        for (size_t c = 0; c < channels; ++c)
            made = process_block(effp, c, p->bufdata);
        s.pending.resize(made * channels);
        given += give_pending(s, obuf + given, *osamp - given);
    }
    *osamp = given;
    return s.drained && s.pending.empty() ? NYK_EOF : NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "noisered",
    .usage = "[profile-file [amount]]",
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_DURATION,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = nki::stop_state<priv_t>,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_noisered_effect_fn(void) { return &handler; }
