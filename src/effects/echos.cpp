/* The echos effect: up to seven delay lines one after another; the output
 * is the input plus every line's oldest value with its decay.  Line j is
 * fed (j + 1) times the input (the previous line's newest value plus the
 * input), not the previous line's output.  Computes in the reduced 24-bit
 * scale.
 *
 * Delay: none.  Largest output per input: one sample per sample; the
 * drain gives back a tail of the total length of the lines.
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

constexpr int max_delays = nki::echo_params::max_delays;

/* All lines in one buffer; made in start, freed in stop. */
struct state {
    std::vector<double> delay_buf;
};

struct priv_t {
    nki::echo_params e;
    ptrdiff_t counter[max_delays]; /* the position within each line */
    ptrdiff_t pointer[max_delays]; /* where each line starts */
    state* s;
    size_t sumsamples; /* the lines' total; in the drain, what is left of the tail */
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
    p->sumsamples = 0;
    for (int j = 0; j < p->e.num_delays; ++j) {
        p->pointer[j] = (ptrdiff_t)p->sumsamples;
        p->counter[j] = 0;
        p->sumsamples += (size_t)p->e.samples[j];
    }
    if (!(p->s = nki::make_state<state>(effp, std::vector<double>(p->sumsamples))))
        return NYK_EOF;
    effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    return NYK_SUCCESS;
}

inline double step(priv_t* p, double* buf, double d_in)
{
    const nki::echo_params& e = p->e;
    double d_out = d_in * e.in_gain;
    for (int j = 0; j < e.num_delays; ++j)
        d_out += buf[p->pointer[j] + p->counter[j]] * e.decay[j];
    double fed = buf[p->pointer[0] + p->counter[0]] = d_in;
    for (int j = 1; j < e.num_delays; ++j)
        fed = buf[p->pointer[j] + p->counter[j]] = fed + d_in;
    for (int j = 0; j < e.num_delays; ++j)
        if (++p->counter[j] == e.samples[j])
            p->counter[j] = 0;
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
    return nki::drain_scale24(obuf, osamp, p->sumsamples, effp->clips, step_of);
}

const nyk_effect_handler_t handler = {
    .name = "echos",
    .usage = "gain-in gain-out delay decay [ delay decay ... ]\n"
             "\tThe delay lines run one after another; line n is fed n times the input.",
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

const nyk_effect_handler_t* nki_echos_effect_fn(void) { return &handler; }
