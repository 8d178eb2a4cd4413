/* The sdm effect: sigma-delta modulation of a stream already at a DSD rate
 * into a 1-bit stream (+-2147483647), with a choice of loop filter and,
 * optionally, the trellis search.  One modulator per channel.
 *
 * Delay: none in plain mode; in trellis mode the latency (1024 samples
 * unless -l says otherwise), given back on drain.  Largest output per
 * input: one sample per sample.
 */
#define NKI_SUBSYSTEM effp->handler.name
#include "dsp/sdm.h"

#include "nyk_i.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace
{

/* sdm is created in start and freed in stop, one per flow; filter_name is
 * allocated by getopts and freed by kill (shared by all flows).  The
 * trellis values are 0 when not given: the filter's or the built-in
 * default. */
struct priv_t {
    sdm_t* sdm;
    char* filter_name;
    uint32_t trellis_order, trellis_num, trellis_lat;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

struct numeric_option {
    char letter;
    uint32_t priv_t::*field;
    const char* name; /* as the message calls it */
    double min, max;
};

constexpr numeric_option numeric_options[] = {
    {'t', &priv_t::trellis_order, "p->trellis_order", 3, sdm_max_trellis_order},
    {'n', &priv_t::trellis_num, "p->trellis_num", 4, sdm_max_trellis_num},
    {'l', &priv_t::trellis_lat, "p->trellis_lat", 100, sdm_max_trellis_lat},
};

/* A number in range, fractions truncated; false after the message. */
bool parse_number(nyk_effect_t* effp, const numeric_option& o, const char* text, uint32_t& value)
{
    char* end;
    const double d = strtod(text, &end);
    if (end == text || *end || !(d >= o.min && d <= o.max)) {
        nki_fail("parameter `%s' must be between %g and %g", o.name, o.min, o.max);
        return false;
    }
    value = (uint32_t)d;
    return true;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    nki_getopt_t state;
    nki_getopt_init(argc, argv, "+f:t:n:l:", nullptr, nki_getopt_flag_none, 1, &state);
    int c;
    while ((c = nki_getopt(&state)) != -1) {
        if (c == 'f') {
            nki_free(p->filter_name);
            p->filter_name = nki_strdup(state.arg);
            continue;
        }
        const numeric_option* o = nullptr;
        for (const numeric_option& n : numeric_options)
            if (n.letter == c)
                o = &n;
        if (o) {
            if (!parse_number(effp, *o, state.arg, p->*o->field))
                return nki_usage(effp);
            continue;
        }
        /* A known option without its value only needs the usage. */
        if (state.opt && !strchr("ftnl", state.opt))
            nki_fail("invalid option `-%c'", state.opt);
        return nki_usage(effp);
    }
    return state.ind < argc ? nki_usage(effp) : NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const double rate = effp->in_signal.rate;
    /* Rates beyond what unsigned holds have no filter either. */
    const unsigned freq = rate >= 4294967295.0 ? 4294967295u : rate > 0 ? (unsigned)rate : 0;
    p->sdm = sdm_init(p->filter_name, freq, p->trellis_order, p->trellis_num, p->trellis_lat);
    if (!p->sdm)
        return NYK_EOF;
    effp->out_signal.precision = 1;
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    return sdm_process(priv_of(effp)->sdm, ibuf, obuf, isamp, osamp);
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    return sdm_drain(priv_of(effp)->sdm, obuf, osamp);
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    sdm_close(p->sdm);
    p->sdm = nullptr;
    return NYK_SUCCESS;
}

int kill(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    nki_free(p->filter_name);
    p->filter_name = nullptr;
    return NYK_SUCCESS;
}

} // namespace

const nyk_effect_handler_t* nki_sdm_effect_fn(void)
{
    static const nyk_effect_handler_t handler = {
        .name = "sdm",
        .usage = "[-f filter] [-t order] [-n num] [-l latency]\n"
                 "  -f       Noise-shaping filter\n"
                 "           Advanced options:\n"
                 "  -t       Override trellis order\n"
                 "  -n       Override number of trellis paths\n"
                 "  -l       Override trellis latency",
        .flags = NYK_EFF_PRECISION,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = kill,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
