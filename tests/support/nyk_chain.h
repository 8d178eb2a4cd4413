/* Runs real effects inside a small chain between a mock source and a mock
 * sink, so that tests see exactly what the engine makes of them: option
 * errors, start failures, "no effect", output samples, clips and the
 * signal after the chain.  The source delivers a vector (or a generator)
 * in pieces of a chosen size; the sink takes in pieces of a chosen size or
 * hands every sample to a callback instead of keeping it. */
#ifndef NYK_CHAIN_H
#define NYK_CHAIN_H

#include "nyk/nyk.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <type_traits>
#include <vector>

namespace nyk_test
{

struct EffectArgs {
    std::string name;
    std::vector<std::string> args;
    bool skip_options = false; /* as a library caller that never sets them */
};

struct ChainPlan {
    std::vector<EffectArgs> effects;
    std::vector<int32_t> input;
    /* When set, replaces input: sample i (interleaved) of `total` samples. */
    std::function<int32_t(uint64_t)> generator;
    uint64_t total = 0;
    unsigned channels = 1;
    unsigned precision = 16;
    double rate = 48000;
    unsigned out_channels = 0;    /* of the destination; 0 = input channels */
    unsigned out_precision = 0;   /* 0 = input precision */
    double out_rate = 0;          /* of the destination; 0 = input rate */
    double* mult = nullptr;       /* the source's headroom multiplier */
    size_t chunk_wide = SIZE_MAX; /* largest delivery of the source per drain */
    size_t sink_wide = SIZE_MAX;  /* largest intake of the sink per flow */
    size_t bufsiz = 0;            /* 0 = leave the library setting */
    bool length_unknown = false;  /* the source announces NYK_LENGTH_UNKNOWN */
    /* Receives every sample reaching the sink instead of keeping it. */
    std::function<void(int32_t)> consume;
    /* Called after every scheduler step; NYK_EOF stops the run. */
    std::function<int()> on_step;
};

struct ChainResult {
    int options = NYK_SUCCESS; /* first option failure, if any */
    int added = NYK_SUCCESS;   /* first nyk_add_effect failure, if any */
    int flowed = NYK_EOF;
    size_t slots = 0; /* chain length including source and sink */
    std::vector<int32_t> out;
    uint64_t received = 0;     /* samples that reached the sink */
    uint64_t clips = 0;        /* clips of the effects between source and sink */
    nyk_signalinfo_t signal{}; /* running signal after the last effect */
    bool ok() const
    {
        return options == NYK_SUCCESS && added == NYK_SUCCESS && flowed == NYK_SUCCESS;
    }
};

namespace chain_detail
{

struct probe {
    const ChainPlan* plan;
    ChainResult* result;
    uint64_t pos;
};

struct mock_priv {
    probe* p;
};
static_assert(std::is_trivially_copyable_v<mock_priv>);

inline probe& P(nyk_effect_t* effp) { return *static_cast<mock_priv*>(effp->priv)->p; }

inline int source_drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    probe& p = P(effp);
    const ChainPlan& s = *p.plan;
    const uint64_t total = s.generator ? s.total : s.input.size();
    const size_t ch = s.channels;
    uint64_t n = std::min<uint64_t>({*osamp / ch, s.chunk_wide, (total - p.pos) / ch}) * ch;
    for (uint64_t i = 0; i < n; ++i, ++p.pos)
        obuf[i] = s.generator ? s.generator(p.pos) : s.input[p.pos];
    *osamp = n;
    return n ? NYK_SUCCESS : NYK_EOF;
}

/* The source announces the length it will deliver. */
inline int source_start(nyk_effect_t* effp) noexcept
{
    effp->out_signal.length = effp->in_signal.length;
    return NYK_SUCCESS;
}

inline int sink_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t*, size_t* isamp,
                     size_t* osamp) noexcept
{
    probe& p = P(effp);
    const size_t ch = effp->in_signal.channels;
    size_t n = std::min<size_t>(*isamp / ch, p.plan->sink_wide) * ch;
    for (size_t i = 0; i < n; ++i) {
        if (p.plan->consume)
            p.plan->consume(ibuf[i]);
        else
            p.result->out.push_back(ibuf[i]);
    }
    p.result->received += n;
    *isamp = n;
    *osamp = 0;
    return NYK_SUCCESS;
}

inline const nyk_effect_handler_t* source_handler()
{
    static const nyk_effect_handler_t h = {
        .name = "mock_source",
        .usage = nullptr,
        .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_DURATION | NYK_EFF_KEEPS_VALUES,
        .getopts = nullptr,
        .start = source_start,
        .flow = nullptr,
        .drain = source_drain,
        .stop = nullptr,
        .kill = nullptr,
        .priv_size = sizeof(mock_priv),
    };
    return &h;
}

inline const nyk_effect_handler_t* sink_handler()
{
    static const nyk_effect_handler_t h = {
        .name = "mock_sink",
        .usage = nullptr,
        .flags = NYK_EFF_MULTICHANNEL,
        .getopts = nullptr,
        .start = nullptr,
        .flow = sink_flow,
        .drain = nullptr,
        .stop = nullptr,
        .kill = nullptr,
        .priv_size = sizeof(mock_priv),
    };
    return &h;
}

inline int step(nyk_bool, void* data)
{
    auto* p = static_cast<probe*>(data);
    return p->plan->on_step ? p->plan->on_step() : NYK_SUCCESS;
}

/* Frees a record whose add failed: the engine did not take its priv. */
inline void discard(nyk_effect_t* e)
{
    if (e->handler.kill)
        e->handler.kill(e);
    free(e->priv);
    free(e);
}

} // namespace chain_detail

/* References for what level effects produce, written independently of the
 * library's helpers: rounding half away from zero with saturation and a
 * clip counted, and a gain in dB as a linear factor. */
inline int32_t ref_round(double d, uint64_t& clips)
{
    long long const v = std::llround(d);
    if (v > INT32_MAX) {
        ++clips;
        return INT32_MAX;
    }
    if (v < INT32_MIN) {
        ++clips;
        return INT32_MIN;
    }
    return (int32_t)v;
}

inline double db(double g) { return std::pow(10.0, g / 20); }

/* Builds source -> effects -> sink, runs it once and tears it down. */
inline ChainResult run_chain(const ChainPlan& plan)
{
    using namespace chain_detail;
    ChainResult r;
    probe pr{&plan, &r, 0};
    nyk_globals_t* g = nyk_get_globals();
    const size_t saved_bufsiz = g->bufsiz;
    if (plan.bufsiz)
        g->bufsiz = plan.bufsiz;

    nyk_encodinginfo_t enc;
    nyk_init_encodinginfo(&enc);
    enc.encoding = NYK_ENCODING_SIGN2;
    enc.bits_per_sample = plan.precision;
    nyk_effects_chain_t* chain = nyk_create_effects_chain(&enc, &enc);

    const uint64_t total = plan.generator ? plan.total : plan.input.size();
    nyk_signalinfo_t running{plan.rate, plan.channels, plan.precision,
                             plan.length_unknown ? NYK_LENGTH_UNKNOWN : total, plan.mult};
    nyk_signalinfo_t out = running;
    out.channels = plan.out_channels ? plan.out_channels : plan.channels;
    out.precision = plan.out_precision ? plan.out_precision : plan.precision;
    out.rate = plan.out_rate ? plan.out_rate : plan.rate;
    out.length = 0;
    out.mult = nullptr;

    auto add = [&](const nyk_effect_handler_t* h, const EffectArgs* args) -> bool {
        nyk_effect_t* e = nyk_create_effect(h);
        if (!args)
            static_cast<mock_priv*>(e->priv)->p = &pr;
        else if (!args->skip_options) {
            std::vector<char*> argv;
            for (const std::string& a : args->args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            if (nyk_effect_options(e, (int)args->args.size(), argv.data()) != NYK_SUCCESS) {
                r.options = NYK_EOF;
                discard(e);
                return false;
            }
        }
        if (nyk_add_effect(chain, e, &running, &out) != NYK_SUCCESS) {
            r.added = NYK_EOF;
            discard(e);
            return false;
        }
        free(e);
        return true;
    };

    bool built = add(source_handler(), nullptr);
    for (const EffectArgs& a : plan.effects) {
        if (!built)
            break;
        const nyk_effect_handler_t* h = nyk_find_effect(a.name.c_str());
        if (!h) {
            r.options = NYK_EOF;
            built = false;
            break;
        }
        built = add(h, &a);
    }
    if (built) {
        r.signal = running;
        built = add(sink_handler(), nullptr);
    }
    if (built) {
        r.slots = chain->length;
        r.flowed = nyk_flow_effects(chain, step, &pr);
        r.clips = nyk_effects_clips(chain);
    }
    nyk_delete_effects_chain(chain);
    g->bufsiz = saved_bufsiz;
    return r;
}

/* The ways of cutting a stream that a streaming-invariance check tries:
 * every source delivery size, with the sink taking whatever comes or taking
 * pieces of that same size (0 in sink_chunks), at every chain buffer size
 * (0 = the library's setting). */
struct StreamingGrid {
    std::vector<size_t> source_chunks{1, 7, 4093};
    std::vector<size_t> sink_chunks{SIZE_MAX, 0};
    std::vector<size_t> bufsizes{0, 17, 60, 64, 4093 * 3};
};

/* Runs the plan as it stands, then at every point of the grid, and asserts
 * that each run succeeds with the same output, of the same length, tail
 * included.  EXPECT_TRUE(streams_invariantly(plan)). */
inline ::testing::AssertionResult streams_invariantly(ChainPlan plan,
                                                      const StreamingGrid& grid = {})
{
    ChainResult whole = run_chain(plan);
    if (!whole.ok())
        return ::testing::AssertionFailure() << "the plan itself does not run";
    for (size_t chunk : grid.source_chunks)
        for (size_t sink : grid.sink_chunks)
            for (size_t bufsiz : grid.bufsizes) {
                plan.chunk_wide = chunk;
                plan.sink_wide = sink ? sink : chunk;
                plan.bufsiz = bufsiz;
                ChainResult r = run_chain(plan);
                const char* what = !r.ok()                            ? "does not run"
                                   : r.out.size() != whole.out.size() ? "has another length"
                                   : r.out != whole.out               ? "has other samples"
                                                                      : nullptr;
                if (what)
                    return ::testing::AssertionFailure()
                           << "source chunk " << chunk << ", sink chunk " << plan.sink_wide
                           << ", buffer " << bufsiz << ": " << what << " (" << r.out.size()
                           << " samples against " << whole.out.size() << ")";
            }
    return ::testing::AssertionSuccess();
}

} // namespace nyk_test

#endif
