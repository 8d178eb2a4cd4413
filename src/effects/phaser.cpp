/* The phaser effect: a short delay line with feedback whose read position
 * is swept by a sine or triangle oscillator.
 *
 * Delay: none.  Largest output per input: one sample per sample; there is
 * no tail (the feedback that is left when the input ends is dropped).
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "effects/effect_state.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <type_traits>
#include <vector>

namespace
{

/* The oscillator table and the delay line; made in start, freed in stop. */
struct state {
    std::vector<int32_t> mod_buf;
    std::vector<double> delay_buf;
};

struct priv_t {
    double in_gain, out_gain, delay_ms, decay, mod_speed;
    nki_wave_t mod_type;
    state* s;
    size_t mod_pos, delay_pos;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->in_gain = 0.4;
    p->out_gain = 0.74;
    p->delay_ms = 3;
    p->decay = 0.4;
    p->mod_speed = 0.5;
    p->mod_type = NYK_WAVE_SINE;
    const nki::optional_number numbers[] = {
        {"in_gain", 0, 1, &p->in_gain},      {"out_gain", 0, 1e9, &p->out_gain},
        {"delay_ms", 0, 5, &p->delay_ms},    {"decay", 0, .99, &p->decay},
        {"mod_speed", .1, 2, &p->mod_speed},
    };
    int i = 1;
    if (!nki::take_leading_numbers(effp, argc, argv, i, numbers))
        return nki_usage(effp);
    if (i < argc) {
        char type[2], extra;
        if (std::sscanf(argv[i], "-%1[st]%c", type, &extra) != 1)
            return nki_usage(effp);
        p->mod_type = type[0] == 's' ? NYK_WAVE_SINE : NYK_WAVE_TRIANGLE;
        ++i;
    }
    if (p->in_gain > 1 - p->decay * p->decay)
        nki_warn("warning: gain-in might cause clipping");
    if (p->in_gain / (1 - p->decay) > 1 / p->out_gain)
        nki_warn("warning: gain-out might cause clipping");
    return i < argc ? nki_usage(effp) : NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const double rate = effp->in_signal.rate;
    /* A delay under half a sample would leave no line to read: the
     * shortest line is one sample. */
    const size_t delay_len = std::max<size_t>(1, (size_t)(p->delay_ms * .001 * rate + .5));
    const size_t mod_len = std::max<size_t>(1, (size_t)(rate / p->mod_speed + .5));
    p->s =
        nki::make_state<state>(effp, std::vector<int32_t>(mod_len), std::vector<double>(delay_len));
    if (!p->s)
        return NYK_EOF;
    nki_generate_wave_table(p->mod_type, NYK_INT, p->s->mod_buf.data(), mod_len, 1.,
                            (double)delay_len, std::numbers::pi / 2);
    p->mod_pos = p->delay_pos = 0;
    effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const int32_t* mod = p->s->mod_buf.data();
    double* line = p->s->delay_buf.data();
    const size_t mod_len = p->s->mod_buf.size(), delay_len = p->s->delay_buf.size();
    const size_t len = std::min(*isamp, *osamp);
    size_t mod_pos = p->mod_pos, delay_pos = p->delay_pos;
    for (size_t i = 0; i < len; ++i) {
        /* mod lies in 1 .. delay_len, so one subtraction wraps the sum. */
        size_t at = delay_pos + (size_t)mod[mod_pos];
        if (at >= delay_len)
            at -= delay_len;
        const double d = line[at];
        if (++mod_pos == mod_len)
            mod_pos = 0;
        if (++delay_pos == delay_len)
            delay_pos = 0;
        const double v = ibuf[i] * p->in_gain + d * p->decay;
        line[delay_pos] = v;
        obuf[i] = nyk_round_clip_count(v * p->out_gain, effp->clips);
    }
    p->mod_pos = mod_pos;
    p->delay_pos = delay_pos;
    *isamp = *osamp = len;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "phaser",
    .usage = "gain-in gain-out delay decay speed [ -s | -t ]",
    .flags = NYK_EFF_DURATION | NYK_EFF_OWN_GAIN,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = nullptr,
    .stop = nki::stop_state<priv_t>,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_phaser_effect_fn(void) { return &handler; }
