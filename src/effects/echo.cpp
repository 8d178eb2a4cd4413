/* The echo effect: the input plus up to seven delayed copies of it, each
 * with its own delay and decay, read from one delay line of the longest
 * delay.  Computes in the reduced 24-bit scale.
 *
 * Delay: none.  Largest output per input: one sample per sample; the
 * drain gives back a tail of the longest delay.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/echo_params.h"
#include "effects/effect_state.h"
#include "effects/scale24.h"
#include "nyk_i.h"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace
{

/* The delay line; made in start, freed in stop. */
struct state {
    std::vector<double> delay_buf;
};

struct priv_t {
    nki::echo_params e;
    int counter;
    state* s;
    ptrdiff_t maxsamples;
    size_t fade_out;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    return nki::parse_echo_params(effp, priv_of(effp)->e, argc, argv);
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (!nki::check_echo_params(effp, p->e, effp->in_signal.rate))
        return NYK_EOF;
    p->maxsamples = *std::max_element(p->e.samples, p->e.samples + p->e.num_delays);
    if (!(p->s = nki::make_state<state>(effp, std::vector<double>((size_t)p->maxsamples))))
        return NYK_EOF;
    p->counter = 0;
    p->fade_out = (size_t)p->maxsamples;
    effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    return NYK_SUCCESS;
}

/* One step of the line: what leaves for input d_in (0 in the tail). */
inline double step(priv_t* p, double* buf, double d_in)
{
    const nki::echo_params& e = p->e;
    double d_out = d_in * e.in_gain;
    for (int j = 0; j < e.num_delays; ++j) {
        ptrdiff_t at = p->counter - e.samples[j];
        if (at < 0)
            at += p->maxsamples;
        d_out += buf[at] * e.decay[j];
    }
    buf[p->counter] = d_in;
    if (++p->counter == p->maxsamples)
        p->counter = 0;
    return d_out * e.out_gain;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    double* buf = p->s->delay_buf.data();
    auto step_of = [p, buf](double d) { return step(p, buf, d); };
    return nki::flow_scale24(ibuf, obuf, isamp, osamp, effp->clips, step_of);
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    double* buf = p->s->delay_buf.data();
    auto step_of = [p, buf](double d) { return step(p, buf, d); };
    return nki::drain_scale24(obuf, osamp, p->fade_out, effp->clips, step_of);
}

const nyk_effect_handler_t handler = {
    .name = "echo",
    .usage = "gain-in gain-out delay decay [ delay decay ... ]",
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

const nyk_effect_handler_t* nki_echo_effect_fn(void) { return &handler; }
