/* The chorus effect: the input plus up to seven copies read from one delay
 * line at positions swept by sine or triangle oscillators, each sweep
 * centred on its group's delay and reaching the depth either side of it.
 * Computes in the reduced 24-bit scale.
 *
 * Delay: none.  Largest output per input: one sample per sample; the
 * drain gives back a tail of the longest delay plus its depth.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_state.h"
#include "effects/scale24.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <type_traits>
#include <vector>

namespace
{

constexpr int max_chorus = 7;

/* The delay line and one oscillator table per group, in samples back from
 * the newest input; made in start, freed in stop. */
struct state {
    std::vector<float> chorusbuf;
    std::vector<int32_t> lookup_tab[max_chorus];

    state(size_t maxsamples, const long* lengths, int groups) : chorusbuf(maxsamples)
    {
        for (int i = 0; i < groups; ++i)
            lookup_tab[i].resize((size_t)lengths[i]);
    }
};

struct priv_t {
    int num_chorus;
    int modulation[max_chorus]; /* 0 sine, 1 triangle */
    int counter;
    long phase[max_chorus];
    state* s;
    float in_gain, out_gain;
    float delay[max_chorus], decay[max_chorus], speed[max_chorus], depth[max_chorus];
    long length[max_chorus];
    int depth_samples[max_chorus], samples[max_chorus];
    int maxsamples;
    unsigned fade_out;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    --argc, ++argv;
    if (argc < 7 || (argc - 2) % 5)
        return nki_usage(effp);
    std::sscanf(argv[0], "%f", &p->in_gain);
    std::sscanf(argv[1], "%f", &p->out_gain);
    p->num_chorus = 0;
    for (int i = 2; i < argc; i += 5) {
        if (p->num_chorus >= max_chorus) {
            nki_fail("chorus: to many delays, use less than %i delays", max_chorus);
            return NYK_EOF;
        }
        const int n = p->num_chorus;
        std::sscanf(argv[i], "%f", &p->delay[n]);
        std::sscanf(argv[i + 1], "%f", &p->decay[n]);
        std::sscanf(argv[i + 2], "%f", &p->speed[n]);
        std::sscanf(argv[i + 3], "%f", &p->depth[n]);
        if (std::strcmp(argv[i + 4], "-s") == 0)
            p->modulation[n] = NYK_WAVE_SINE;
        else if (std::strcmp(argv[i + 4], "-t") == 0)
            p->modulation[n] = NYK_WAVE_TRIANGLE;
        else
            return nki_usage(effp);
        ++p->num_chorus;
    }
    return NYK_SUCCESS;
}

/* The first fault of a group, or null. */
const char* check_group(const priv_t* p, int i)
{
    if (p->delay[i] < 20)
        return "chorus: delay must be more than 20.0 msec!";
    if (p->delay[i] > 100)
        return "chorus: delay must be less than 100.0 msec!";
    if (p->speed[i] < 0.1)
        return "chorus: speed must be more than 0.1 Hz!";
    if (p->speed[i] > 5)
        return "chorus: speed must be less than 5.0 Hz!";
    if (p->depth[i] < 0 || p->depth[i] > 10)
        return "chorus: depth must be between 0.0 and 10.0 msec!";
    if (p->decay[i] < 0)
        return "chorus: decay must be positive!";
    if (p->decay[i] > 1)
        return "chorus: decay must be less that 1.0!";
    /* Not a number passes none of the above as a failure: refuse it too. */
    if (!(p->delay[i] == p->delay[i] && p->speed[i] == p->speed[i] && p->depth[i] == p->depth[i] &&
          p->decay[i] == p->decay[i]))
        return "chorus: delay must be more than 20.0 msec!";
    return nullptr;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const double rate = effp->in_signal.rate;
    /* Not a number fails as a negative gain does. */
    if (!(p->in_gain >= 0)) {
        nki_fail("chorus: gain-in must be positive!");
        return NYK_EOF;
    }
    if (p->in_gain > 1) {
        nki_fail("chorus: gain-in must be less than 1.0!");
        return NYK_EOF;
    }
    if (!(p->out_gain >= 0)) {
        nki_fail("chorus: gain-out must be positive!");
        return NYK_EOF;
    }
    p->maxsamples = 0;
    double decays = 0;
    for (int i = 0; i < p->num_chorus; ++i) {
        p->samples[i] = (int)(rate * (p->delay[i] + p->depth[i]) / 1000);
        p->depth_samples[i] = (int)(p->depth[i] * rate / 1000);
        if (const char* fault = check_group(p, i)) {
            nki_fail("%s", fault);
            return NYK_EOF;
        }
        p->length[i] = std::max(1L, (long)(rate / p->speed[i]));
        p->maxsamples = std::max(p->maxsamples, p->samples[i]);
        decays += p->decay[i];
    }
    p->maxsamples = std::max(p->maxsamples, 1);
    if ((1 + decays) * p->in_gain > 1 / p->out_gain)
        nki_warn("chorus: warning >>> gain-out can cause saturation or clipping of output <<<");
    p->s = nki::make_state<state>(effp, (size_t)p->maxsamples, p->length, p->num_chorus);
    if (!p->s)
        return NYK_EOF;
    /* Both shapes sweep between delay - depth and delay + depth (one sample
     * short of the line's end, so that the newest input is never read
     * before it is written). */
    for (int i = 0; i < p->num_chorus; ++i) {
        const double hi = p->samples[i] - 1, lo = hi - 2 * p->depth_samples[i];
        const bool sine = p->modulation[i] == NYK_WAVE_SINE;
        nki_generate_wave_table(sine ? NYK_WAVE_SINE : NYK_WAVE_TRIANGLE, NYK_INT,
                                p->s->lookup_tab[i].data(), (size_t)p->length[i], lo, hi,
                                sine ? 0 : 3 * std::numbers::pi / 2);
        /* At rates of a few hertz the bounds fall outside the line. */
        for (int32_t& v : p->s->lookup_tab[i])
            v = std::clamp(v, 0, p->maxsamples - 1);
        p->phase[i] = 0;
    }
    p->counter = 0;
    p->fade_out = (unsigned)p->maxsamples;
    effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    return NYK_SUCCESS;
}

inline double step(priv_t* p, state& s, double d_in)
{
    double d_out = d_in * p->in_gain;
    for (int i = 0; i < p->num_chorus; ++i) {
        int at = p->counter - s.lookup_tab[i][(size_t)p->phase[i]];
        if (at < 0)
            at += p->maxsamples;
        d_out += s.chorusbuf[(size_t)at] * p->decay[i];
        if (++p->phase[i] == p->length[i])
            p->phase[i] = 0;
    }
    s.chorusbuf[(size_t)p->counter] = (float)d_in;
    if (++p->counter == p->maxsamples)
        p->counter = 0;
    return d_out * p->out_gain;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    auto step_of = [p](double d) { return step(p, *p->s, d); };
    return nki::flow_scale24(ibuf, obuf, isamp, osamp, effp->clips, step_of);
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    auto step_of = [p](double d) { return step(p, *p->s, d); };
    return nki::drain_scale24(obuf, osamp, p->fade_out, effp->clips, step_of);
}

const nyk_effect_handler_t handler = {
    .name = "chorus",
    .usage = "gain-in gain-out delay decay speed depth [ -s | -t ]",
    .flags = NYK_EFF_DURATION | NYK_EFF_OWN_GAIN,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = nki::stop_state<priv_t>,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_chorus_effect_fn(void) { return &handler; }
