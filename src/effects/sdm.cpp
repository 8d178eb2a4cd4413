/* The sdm effect: sigma-delta modulation of a stream already at a DSD rate
 * into a 1-bit stream (+-2147483647), with a choice of loop filter and,
 * optionally, the trellis search.  One modulator per channel.
 *
 * Delay: none in plain mode; in trellis mode the latency (1024 samples
 * unless -l says otherwise), given back on drain.  Largest output per
 * input: one sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "dsp/sdm.h"

#include "effects/effect_options.h"
#include "nyk_i.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace
{

/* sdm is created in start and freed in stop, one per flow; filter_name
 * points into the effect's arguments.  The trellis values are 0 when not
 * given: the filter's or the built-in default. */
struct priv_t {
    sdm_t* sdm;
    const char* filter_name;
    uint32_t trellis_order, trellis_num, trellis_lat;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

constexpr nki::option_row options[] = {
    nki::text<&priv_t::filter_name>('f'),
    nki::whole<&priv_t::trellis_order>('t', "p->trellis_order", 3, sdm_max_trellis_order),
    nki::whole<&priv_t::trellis_num>('n', "p->trellis_num", 4, sdm_max_trellis_num),
    nki::whole<&priv_t::trellis_lat>('l', "p->trellis_lat", 100, sdm_max_trellis_lat),
};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    return nki::parse_options(effp, *priv_of(effp), options, argc, argv);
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
        .kill = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
