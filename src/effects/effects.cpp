/* The effects engine: effect instances, the effects chain and its
 * scheduler, clip accounting, teardown and the effect registry.
 *
 * Ownership: a chain owns its slot arrays, every instance's priv and each
 * slot's obuf.  The caller of nyk_add_effect keeps the record it passed in
 * (the chain stores a copy) but its priv now belongs to the chain.
 *
 * Buffer layout during a run: a slot whose consumer runs one instance per
 * channel keeps its output in per-flow layout (flow i owns the region
 * i * (bufsiz / flows) and its samples lie at obeg / flows .. oend / flows
 * within it); any other slot keeps interleaved samples in [obeg, oend).
 * Between runs every slot keeps its pending samples interleaved at the start
 * of its buffer (obeg is 0), so a chain may be rebuilt between runs with a
 * consumer of a different flow count without misplacing them.
 */
#include "effects/flow_pool.h"
#include "nyk/nyk.h"
#include "nyk_i.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <utility>
#include <vector>

/* Every registered module exports one function returning its type record. */
#define NYK_EFFECT(name) const nyk_effect_handler_t* nki_##name##_effect_fn(void);
#include "effects.h"
#undef NYK_EFFECT

namespace
{

const nyk_effect_fn_t s_nyk_effect_fns[] = {
#define NYK_EFFECT(name) nki_##name##_effect_fn,
#include "effects.h"
#undef NYK_EFFECT
    nullptr,
};

/* Slots are added one at a time; growing the table by a few entries keeps
 * the typical chain (about ten slots) to one or two allocations. */
constexpr size_t table_growth = 8;

int default_function(nyk_effect_t*) noexcept { return NYK_SUCCESS; }

int default_getopts(nyk_effect_t* effp, int argc, char**) noexcept
{
    return argc > 1 ? nki_usage(effp) : NYK_SUCCESS;
}

/* A type without its own drain has no tail: it is finished at once. */
int default_drain(nyk_effect_t*, nyk_sample_t*, size_t* osamp) noexcept
{
    *osamp = 0;
    return NYK_EOF;
}

void grow_table(nyk_effects_chain_t* chain, const char* caller)
{
    if (chain->length < chain->table_size)
        return;
    chain->table_size += table_growth;
    nki_debug_more("%s: extending effects table, new size = %u", caller,
                   (unsigned)chain->table_size);
    chain->effects = static_cast<nyk_effect_t**>(
        nki_realloc(chain->effects, chain->table_size * sizeof(*chain->effects)));
}

/* Stereo is by far the most common layout change; these plain loops are
 * what the vectoriser turns into shuffles (the buffers never overlap). */
void split_stereo(size_t wide, const nyk_sample_t* __restrict from, nyk_sample_t* __restrict a,
                  nyk_sample_t* __restrict b)
{
    for (size_t j = 0; j < wide; ++j) {
        a[j] = from[2 * j];
        b[j] = from[2 * j + 1];
    }
}

void join_stereo(size_t wide, const nyk_sample_t* __restrict a, const nyk_sample_t* __restrict b,
                 nyk_sample_t* __restrict to)
{
    for (size_t j = 0; j < wide; ++j) {
        to[2 * j] = a[j];
        to[2 * j + 1] = b[j];
    }
}

/* Per-flow regions of a buffer of `bufsiz` samples: flow f owns
 * [f * (bufsiz / flows), (f + 1) * (bufsiz / flows)), and a count or offset
 * over all flows maps to count / flows within each region. */
void deinterleave(size_t flows, size_t length, const nyk_sample_t* __restrict from,
                  nyk_sample_t* __restrict to, size_t bufsiz, size_t offset)
{
    size_t const wide = length / flows;
    size_t const region = bufsiz / flows;
    to += offset / flows;
    if (flows == 2) {
        split_stereo(wide, from, to, to + region);
        return;
    }
    for (size_t f = 0; f < flows; ++f) {
        nyk_sample_t* __restrict dst = to + f * region;
        for (size_t j = 0; j < wide; ++j)
            dst[j] = from[j * flows + f];
    }
}

void interleave(size_t flows, size_t length, const nyk_sample_t* __restrict from, size_t bufsiz,
                size_t offset, nyk_sample_t* __restrict to)
{
    size_t const wide = length / flows;
    size_t const region = bufsiz / flows;
    from += offset / flows;
    if (flows == 2) {
        join_stereo(wide, from, from + region, to);
        return;
    }
    for (size_t f = 0; f < flows; ++f) {
        const nyk_sample_t* __restrict src = from + f * region;
        for (size_t j = 0; j < wide; ++j)
            to[j * flows + f] = src[j];
    }
}

/* What one run needs at hand; filled once by nyk_flow_effects so the
 * per-step code does no lookups beyond indexing. */
/* One instance's call in a batch that the flow pool runs: its arguments,
 * what it returned, and the messages it gave, replayed in flow order. */
struct flow_job {
    nyk_effect_t* inst;
    const nyk_sample_t* in;
    nyk_sample_t* out;
    size_t ic, oc;
    bool flowing;
    int result;
    nki_message_log_t* log;
};

struct run_t {
    nyk_effects_chain_t* chain;
    nyk_globals_t* globals;
    size_t bufsiz;
    /* Set when a step failed (as opposed to an effect reaching its end), so
     * that a run cut short by a faulty effect is not reported as complete;
     * error is the first failure's code, what the run returns. */
    bool failed;
    int error;
    /* With threads on and a slot of several flows: the workers, and a job
     * (with its message log) per flow of the widest slot. */
    nki::flow_pool* pool = nullptr;
    std::vector<flow_job> jobs;
};

/* One flow or drain (drain when ic is null).  A handler written in C++
 * that lets an exception out fails the run with its reason instead of
 * unwinding through the engine (or ending the program on a worker). */
int call_handler(nyk_effect_t& inst, const nyk_sample_t* in, nyk_sample_t* out, size_t* ic,
                 size_t* oc) noexcept
{
    int code = NYK_EINVAL;
    try {
        return ic ? inst.handler.flow(&inst, in, out, ic, oc) : inst.handler.drain(&inst, out, oc);
    } catch (const std::bad_alloc&) {
        nki_message(nki_effect_module(&inst), nki_level_fail, "out of memory");
        code = NYK_ENOMEM;
    } catch (const std::exception& e) {
        nki_message(nki_effect_module(&inst), nki_level_fail, "%s", e.what());
    } catch (...) {
        nki_message(nki_effect_module(&inst), nki_level_fail, "internal error");
    }
    /* Nothing it did in the failed call is to be trusted. */
    if (ic)
        *ic = 0;
    *oc = 0;
    return code;
}

void run_job(void* context, size_t i)
{
    flow_job& j = static_cast<flow_job*>(context)[i];
    nki_message_capture(j.log);
    j.result = call_handler(*j.inst, j.in, j.out, j.flowing ? &j.ic : nullptr, &j.oc);
    nki_message_capture(nullptr);
}

/* A flow or drain ends its stream with NYK_EOF; any other value but
 * NYK_SUCCESS says it failed.  The scheduler treats both as the end of that
 * slot's stream (what follows still drains), but a failure is remembered
 * for the run's result. */
int note_result(run_t& run, int r)
{
    if (r == NYK_SUCCESS || r == NYK_EOF)
        return r;
    if (!run.failed) {
        run.failed = true;
        run.error = r;
    }
    return NYK_EOF;
}

void note_failure(run_t& run) { note_result(run, NYK_EINVAL); }

/* Channels of a count check; a signal without channels counts as mono so
 * that a misconfigured effect cannot divide by zero. */
inline size_t channels_of(unsigned channels) { return channels ? channels : 1; }

/* Flows of the consumer of slot n: the last slot's output goes nowhere and
 * is treated as interleaved. */
inline size_t consumer_flows(const nyk_effects_chain_t* chain, size_t n)
{
    return n + 1 < chain->length ? chain->effects[n + 1][0].flows : 1;
}

/* Moves the samples a slot still holds to the start of its buffer (of each
 * consumer flow's region), so that the slot has room to produce again. */
void compact(nyk_effect_t& slot, size_t consumer_flows, size_t bufsiz)
{
    size_t const k = consumer_flows;
    size_t const pending = (slot.oend - slot.obeg) / k;
    size_t const region = bufsiz / k;
    for (size_t i = 0; i < k; ++i)
        memmove(slot.obuf + i * region, slot.obuf + i * region + slot.obeg / k,
                pending * sizeof(nyk_sample_t));
    slot.oend -= slot.obeg;
    slot.obeg = 0;
}

/* True when the slot cannot take another wide sample of output: calling it
 * then would produce nothing, which a drain would take for its end. */
bool is_full(const nyk_effect_t& slot, size_t bufsiz)
{
    size_t const wide = std::max<size_t>(channels_of(slot.out_signal.channels), slot.flows);
    return bufsiz - slot.oend < wide;
}

/* Calls every instance of slot n once: flow when idone is given (it holds
 * the predecessor's pending count and receives what was consumed), drain
 * otherwise.  What they produced is put after the slot's output in the
 * layout its consumer reads and counted in *odone; only whole wide
 * samples, and with several flows only what every flow produced, count:
 * the rest would shift or mispair the channels of everything downstream. */
int call_instances(run_t& run, size_t n, size_t* idone, size_t* odone)
{
    nyk_effects_chain_t* const chain = run.chain;
    nyk_effect_t* const effs = chain->effects[n];
    nyk_effect_t& eff = effs[0];
    const nyk_effect_t* const pred = idone ? &chain->effects[n - 1][0] : nullptr;
    size_t const bufsiz = run.bufsiz;
    size_t const next_flows = consumer_flows(chain, n);
    bool const il_change = (eff.flows == 1) != (next_flows == 1);
    const char* const verb = idone ? "flowed" : "drained";
    int result = NYK_SUCCESS;

    auto call = [&run](nyk_effect_t& inst, const nyk_sample_t* in, nyk_sample_t* out, size_t* ic,
                       size_t* oc) {
        size_t const ioffered = ic ? *ic : 0;
        size_t const ooffered = *oc;
        int const r = call_handler(inst, in, out, ic, oc);
        assert((!ic || *ic <= ioffered) && *oc <= ooffered);
        (void)ioffered;
        (void)ooffered;
        return note_result(run, r);
    };

    *odone = bufsiz - eff.oend;
    if (eff.flows == 1) {
        if (idone)
            *idone -= *idone % channels_of(eff.in_signal.channels);
        nyk_sample_t* const dst = il_change ? chain->il_buf : eff.obuf + eff.oend;
        result = call(eff, pred ? pred->obuf + pred->obeg : nullptr, dst, idone, odone);
        size_t const ochannels = channels_of(eff.out_signal.channels);
        if (*odone % ochannels || (il_change && *odone % next_flows)) {
            nki_message(nki_effect_module(&eff), nki_level_fail,
                        "multi-channel effect %s asymmetrically!", verb);
            *odone -= *odone % ochannels;
            if (il_change)
                *odone -= *odone % next_flows;
            result = NYK_EOF;
            note_failure(run);
        }
        if (il_change)
            deinterleave(next_flows, *odone, chain->il_buf, eff.obuf, bufsiz, eff.oend);
        return result;
    }

    size_t const k = eff.flows;
    size_t const flow_offs = bufsiz / k;
    nyk_sample_t* const base = il_change ? chain->il_buf : eff.obuf;
    size_t const idone_i = idone ? *idone / k : 0;
    size_t const odone_i = *odone / k;
    size_t imin_done = SIZE_MAX, imax_done = 0, omin_done = SIZE_MAX, omax_done = 0;
    auto tally = [&](size_t ic, size_t oc) {
        imin_done = std::min(imin_done, ic);
        imax_done = std::max(imax_done, ic);
        omin_done = std::min(omin_done, oc);
        omax_done = std::max(omax_done, oc);
    };
    if (run.pool && !(eff.handler.flags & NYK_EFF_IN_TURN) && k <= run.jobs.size()) {
        /* The flows at once; each writes only its own region and state, and
         * what they said and returned is taken in flow order afterwards, so
         * the run reads exactly as the one-after-the-other one. */
        for (size_t i = 0; i < k; ++i) {
            flow_job& j = run.jobs[i];
            j.inst = &effs[i];
            j.in = pred ? pred->obuf + i * flow_offs + pred->obeg / k : nullptr;
            j.out = base + i * flow_offs + eff.oend / k;
            j.ic = idone_i;
            j.oc = odone_i;
            j.flowing = idone != nullptr;
        }
        run.pool->run(k, run_job, run.jobs.data());
        for (size_t i = 0; i < k; ++i) {
            flow_job& j = run.jobs[i];
            nki_message_replay(j.log);
            assert((!idone || j.ic <= idone_i) && j.oc <= odone_i);
            if (note_result(run, j.result) != NYK_SUCCESS)
                result = NYK_EOF;
            tally(j.ic, j.oc);
        }
    } else {
        for (size_t i = 0; i < k; ++i) {
            size_t ic = idone_i;
            size_t oc = odone_i;
            const nyk_sample_t* const in =
                pred ? pred->obuf + i * flow_offs + pred->obeg / k : nullptr;
            if (call(effs[i], in, base + i * flow_offs + eff.oend / k, idone ? &ic : nullptr,
                     &oc) != NYK_SUCCESS)
                result = NYK_EOF;
            tally(ic, oc);
        }
    }
    if (idone)
        *idone = k * imax_done;
    *odone = k * omax_done;
    if (imin_done != imax_done || omin_done != omax_done) {
        nki_message(nki_effect_module(&eff), nki_level_fail, "%s asymmetrically!", verb);
        *odone = k * omin_done;
        result = NYK_EOF;
        note_failure(run);
    }
    if (il_change)
        interleave(k, *odone, chain->il_buf, bufsiz, eff.oend, eff.obuf + eff.oend);
    return result;
}

int flow_slot(run_t& run, size_t n)
{
    nyk_effect_t& eff = run.chain->effects[n][0];
    nyk_effect_t& pred = run.chain->effects[n - 1][0];
    size_t idone = pred.oend - pred.obeg;
    size_t odone = 0;
    int const result = call_instances(run, n, &idone, &odone);

    pred.obeg += idone;
    if (pred.obeg == pred.oend) {
        pred.obeg = pred.oend = 0;
    } else if (pred.oend - pred.obeg < eff.imin) {
        /* Too little is left to flow this slot again: make room for the
         * predecessor to add to it. */
        compact(pred, eff.flows, run.bufsiz);
    }
    eff.oend += odone;
    return result;
}

int drain_slot(run_t& run, size_t n)
{
    nyk_effect_t& eff = run.chain->effects[n][0];
    size_t odone = 0;
    int result = call_instances(run, n, nullptr, &odone);
    /* Producing nothing is the end, whatever the effect said. */
    if (odone == 0)
        result = NYK_EOF;
    eff.oend += odone;
    return result;
}

/* Pending samples of slot p (consumed by slot e) go from the interleaved
 * form kept between runs into the per-flow layout of this run. */
void prepare_pending(nyk_effects_chain_t* chain, size_t bufsiz, size_t e)
{
    nyk_effect_t& pred = chain->effects[e - 1][0];
    size_t const k = chain->effects[e][0].flows;
    size_t const pending = pred.oend - pred.obeg;
    if (k <= 1 || pending == 0)
        return;
    std::swap(pred.obuf, chain->il_buf);
    deinterleave(k, pending, chain->il_buf, pred.obuf, bufsiz, 0);
    pred.obeg = 0;
    pred.oend = pending;
}

/* The reverse of prepare_pending for every slot, so that between runs all
 * pending samples lie interleaved at the start of their buffer. */
void finish_pending(nyk_effects_chain_t* chain, size_t bufsiz, size_t e)
{
    nyk_effect_t& slot = chain->effects[e][0];
    size_t const pending = slot.oend - slot.obeg;
    if (pending == 0) {
        slot.obeg = slot.oend = 0;
        return;
    }
    size_t const k = consumer_flows(chain, e);
    if (k > 1) {
        std::swap(slot.obuf, chain->il_buf);
        interleave(k, pending, chain->il_buf, bufsiz, slot.obeg, slot.obuf);
    } else if (slot.obeg) {
        memmove(slot.obuf, slot.obuf + slot.obeg, pending * sizeof(nyk_sample_t));
    }
    slot.obeg = 0;
    slot.oend = pending;
}

} // namespace

/* A nameless building block still needs some module to speak for it. */
const char* nki_effect_module(const nyk_effect_t* effp)
{
    return effp->handler.name ? effp->handler.name : "effects";
}

int nki_flow_copy(nyk_effect_t*, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                  size_t* osamp)
{
    size_t const len = std::min(*isamp, *osamp);
    if (len)
        memcpy(obuf, ibuf, len * sizeof(*obuf));
    *isamp = *osamp = len;
    return NYK_SUCCESS;
}

nyk_effect_t* nyk_create_effect(const nyk_effect_handler_t* eh)
{
    auto* effp = static_cast<nyk_effect_t*>(nki_calloc(1, sizeof(nyk_effect_t)));
    effp->global_info = nyk_get_effects_globals();
    effp->handler = *eh;
    nyk_effect_handler_t& h = effp->handler;
    if (!h.getopts)
        h.getopts = default_getopts;
    if (!h.start)
        h.start = default_function;
    if (!h.flow)
        h.flow = nki_flow_copy;
    if (!h.drain)
        h.drain = default_drain;
    if (!h.stop)
        h.stop = default_function;
    if (!h.kill)
        h.kill = default_function;
    effp->priv = nki_calloc(1, h.priv_size);
    return effp;
}

int nyk_effect_options(nyk_effect_t* effp, int argc, char* const argv[])
{
    if (argc < 0)
        argc = 0;
    auto** vector = static_cast<char**>(nki_calloc((size_t)argc + 2, sizeof(char*)));
    /* getopts never writes through argv[0]; the name stays the type's. */
    vector[0] = const_cast<char*>(effp->handler.name ? effp->handler.name : "");
    for (int i = 0; i < argc; ++i)
        vector[i + 1] = argv[i];
    int const result = effp->handler.getopts(effp, argc + 1, vector);
    nki_free(vector);
    return result;
}

nyk_effects_chain_t* nyk_create_effects_chain(const nyk_encodinginfo_t* in_enc,
                                              const nyk_encodinginfo_t* out_enc)
{
    auto* chain = static_cast<nyk_effects_chain_t*>(nki_calloc(1, sizeof(nyk_effects_chain_t)));
    chain->global_info = *nyk_get_effects_globals();
    chain->in_enc = in_enc;
    chain->out_enc = out_enc;
    return chain;
}

int nki_effect_set_imin(nyk_effect_t* effp, size_t imin)
{
    size_t const flows = effp->flows ? effp->flows : 1;
    if (imin > nyk_get_globals()->bufsiz / flows) {
        nki_message(nki_effect_module(effp), nki_level_fail, "nyk_bufsiz not big enough");
        return NYK_EOF;
    }
    effp->imin = imin;
    return NYK_SUCCESS;
}

namespace
{

/* The instance's view of the chain and the output signal its flags let it
 * decide: what it does not change passes through from the input. */
void negotiate_signal(nyk_effects_chain_t* chain, nyk_effect_t* effp, const nyk_signalinfo_t* in,
                      const nyk_signalinfo_t* out)
{
    unsigned const flags = effp->handler.flags;
    effp->global_info = &chain->global_info;
    effp->in_signal = *in;
    effp->out_signal = *out;
    effp->in_encoding = chain->in_enc;
    effp->out_encoding = chain->out_enc;
    if (!(flags & NYK_EFF_CHANNELS))
        effp->out_signal.channels = in->channels;
    if (!(flags & NYK_EFF_SAMPLE_RATE))
        effp->out_signal.rate = in->rate;
    if (!(flags & NYK_EFF_PRECISION))
        effp->out_signal.precision = (flags & NYK_EFF_KEEPS_VALUES) ? in->precision : 32;
    if (!(flags & NYK_EFF_OWN_GAIN))
        effp->out_signal.mult = in->mult;

    effp->flows = (flags & NYK_EFF_MULTICHANNEL) ? 1 : in->channels;
    effp->clips = 0;
    effp->imin = 0;
}

/* An effect that does not set its own duration keeps the input's length,
 * scaled by the channels and rate it changes.  A rate change acts on each
 * channel's samples, so it is reckoned per frame: the total rounded at once
 * can miss a frame (5 stereo frames at 48 kHz are 5 at 44.1 kHz, not 4.5). */
void settle_length(nyk_effect_t* effp, const nyk_signalinfo_t* in)
{
    unsigned const flags = effp->handler.flags;
    if (flags & NYK_EFF_DURATION)
        return;
    nyk_signalinfo_t& o = effp->out_signal;
    o.length = in->length;
    if (o.length != NYK_LENGTH_UNKNOWN) {
        /* An effect may set its channels in start without the flag
         * (reverb makes mono stereo): the length follows what it chose. */
        if (in->channels && ((flags & NYK_EFF_CHANNELS) || o.channels != in->channels))
            o.length = o.length / in->channels * o.channels;
        if ((flags & NYK_EFF_SAMPLE_RATE) && in->rate > 0) {
            unsigned const ch = o.channels ? o.channels : 1;
            o.length = nki_resampled_length(o.length / ch, in->rate, o.rate) * ch;
        }
    }
}

/* Starts flows 1 and up of a slot whose flow 0 has started, each from the
 * snapshot; false when one fails, with every flow started so far stopped
 * again. */
bool start_other_flows(nyk_effect_t* slot, size_t flows, const nyk_effect_t& snapshot,
                       const void* snapshot_priv)
{
    size_t const priv_size = snapshot.handler.priv_size;
    for (size_t f = 1; f < flows; ++f) {
        slot[f] = snapshot;
        slot[f].flow = f;
        slot[f].in_signal.mult = nullptr;
        slot[f].priv = nki_malloc(priv_size);
        if (priv_size)
            memcpy(slot[f].priv, snapshot_priv, priv_size);
        if (slot[f].handler.start(&slot[f]) != NYK_SUCCESS) {
            /* The flows started so far hold what their start acquired; give
             * it back.  Flow 0's priv stays with the caller's record, as it
             * does when flow 0 itself fails to start. */
            nki_free(slot[f].priv);
            for (size_t s = f; s-- > 0;) {
                slot[s].handler.stop(&slot[s]);
                if (s > 0)
                    nki_free(slot[s].priv);
            }
            return false;
        }
    }
    return true;
}

} // namespace

int nyk_add_effect(nyk_effects_chain_t* chain, nyk_effect_t* effp, nyk_signalinfo_t* in,
                   const nyk_signalinfo_t* out)
{
    negotiate_signal(chain, effp, in, out);

    /* Every further flow starts from the state getopts left, not from what
     * flow 0's start made of it. */
    nyk_effect_t snapshot = *effp;
    size_t const priv_size = effp->handler.priv_size;
    void* const snapshot_priv = nki_malloc(priv_size);
    if (priv_size)
        memcpy(snapshot_priv, effp->priv, priv_size);

    int const started = effp->handler.start(effp);
    if (started == NYK_EFF_NO_EFFECT) {
        nki_message(nki_effect_module(effp), nki_level_report,
                    "has no effect in this configuration");
        nki_free(snapshot_priv);
        effp->handler.kill(effp);
        nki_free(effp->priv);
        effp->priv = nullptr;
        return NYK_SUCCESS;
    }
    if (started != NYK_SUCCESS) {
        nki_free(snapshot_priv);
        return NYK_EOF;
    }

    if (in->mult)
        nki_message(nki_effect_module(effp), nki_level_debug, "mult=%g", *in->mult);
    settle_length(effp, in);
    *in = effp->out_signal;

    grow_table(chain, "nyk_add_effect");
    size_t const flows = effp->flows ? effp->flows : 1;
    effp->flows = flows;
    auto* slot = static_cast<nyk_effect_t*>(nki_calloc(flows, sizeof(nyk_effect_t)));
    slot[0] = *effp;
    bool const all_started = start_other_flows(slot, flows, snapshot, snapshot_priv);
    nki_free(snapshot_priv);
    if (!all_started) {
        nki_free(slot);
        return NYK_EOF;
    }
    chain->effects[chain->length++] = slot;
    return NYK_SUCCESS;
}

namespace
{

/* A slot that cannot hold one wide sample of its input or output (or one
 * sample per flow) could never make progress: the run would wait for room
 * that never comes. */
bool buffers_fit(nyk_effects_chain_t* chain, size_t bufsiz)
{
    size_t const length = chain->length;
    for (size_t e = 0; e < length; ++e) {
        nyk_effect_t& slot = chain->effects[e][0];
        size_t const wide = std::max({channels_of(slot.in_signal.channels),
                                      channels_of(slot.out_signal.channels), slot.flows});
        if (wide > bufsiz) {
            nki_message(nki_effect_module(&slot), nki_level_fail,
                        "%u channels do not fit in a buffer of %u samples", (unsigned)wide,
                        (unsigned)bufsiz);
            return false;
        }
    }
    return true;
}

/* Every slot's output buffer at this run's size, the interleaving buffer
 * when some slot runs per channel, and the slots' pending input. */
void prepare_slots(nyk_effects_chain_t* chain, size_t bufsiz)
{
    size_t const length = chain->length;
    bool per_flow = false;
    for (size_t e = 0; e < length; ++e) {
        nyk_effect_t& slot = chain->effects[e][0];
        slot.obuf =
            static_cast<nyk_sample_t*>(nki_realloc(slot.obuf, bufsiz * sizeof(nyk_sample_t)));
        if (slot.oend > bufsiz) {
            nki_message(nki_effect_module(&slot), nki_level_warn,
                        "buffer size insufficient; buffered samples were dropped");
            slot.obeg = slot.oend = 0;
        }
        if (slot.flows > 1)
            per_flow = true;
    }
    if (per_flow)
        chain->il_buf = static_cast<nyk_sample_t*>(nki_malloc(bufsiz * sizeof(nyk_sample_t)));
    for (size_t e = 1; e < length; ++e)
        prepare_pending(chain, bufsiz, e);
}

/* The scheduler proper: works backwards from the output, running the slot
 * that can make progress, until every slot has drained, an effect ends the
 * stream or the callback stops the run. */
int schedule(run_t& run, nyk_flow_effects_callback callback, void* client_data)
{
    nyk_effects_chain_t* const chain = run.chain;
    size_t const bufsiz = run.bufsiz;
    size_t const length = chain->length;
    size_t e = length - 1;
    size_t source_e = 0;
    bool draining = true;
    int status = NYK_SUCCESS;
    while (source_e < length) {
        nyk_effect_t& slot = chain->effects[e][0];
        size_t const osize = slot.oend - slot.obeg;
        size_t const pending =
            e > 0 ? chain->effects[e - 1][0].oend - chain->effects[e - 1][0].obeg : 0;
        /* Once everything upstream has finished, what the predecessor still
         * holds is the last input this slot will see: it gets it even when
         * it is less than imin, rather than losing it to the drain.  A full
         * predecessor cannot offer more either (a minimum need not be a
         * whole number of wide samples), so waiting for it would stall. */
        bool const have_imin =
            e > 0 && (pending >= slot.imin || is_full(chain->effects[e - 1][0], bufsiz) ||
                      (e == source_e && !draining && pending > 0));

        if (e + 1 < length && is_full(slot, bufsiz)) {
            /* The consumer took only part of this slot's output: make room,
             * or let the consumer catch up before this slot runs again. */
            if (slot.obeg > 0)
                compact(slot, consumer_flows(chain, e), bufsiz);
            if (is_full(slot, bufsiz)) {
                ++e;
                if (callback && callback(nyk_false, client_data) != NYK_SUCCESS) {
                    status = NYK_EOF;
                    break;
                }
                continue;
            }
        }

        if (e == source_e && (draining || !have_imin)) {
            if (drain_slot(run, e) == NYK_EOF) {
                ++source_e;
                draining = false;
            }
        } else if (have_imin) {
            if (flow_slot(run, e) == NYK_EOF) {
                status = NYK_EOF;
                if (e == length - 1)
                    break;
                source_e = e;
                draining = true;
            }
        }

        if (e == length - 1 && slot.oend != slot.obeg) {
            /* Output of the last slot has nowhere to go: treat it as
             * consumed so the scan stays within the chain. */
            slot.obeg = slot.oend = 0;
        } else if (slot.oend - slot.obeg > osize) {
            ++e;
        } else if (e == source_e) {
            /* The slot may drain once its last input is used up, or when it
             * no longer takes any of it; a slot that took only part of it
             * flows again first. */
            size_t const left =
                e > 0 ? chain->effects[e - 1][0].oend - chain->effects[e - 1][0].obeg : 0;
            if (left == 0 || left == pending)
                draining = true;
        } else if (e < source_e) {
            e = source_e;
        } else {
            --e;
        }

        if (callback &&
            callback(source_e == length ? nyk_true : nyk_false, client_data) != NYK_SUCCESS) {
            status = NYK_EOF;
            break;
        }
    }
    return status;
}

} // namespace

int nyk_flow_effects(nyk_effects_chain_t* chain, nyk_flow_effects_callback callback,
                     void* client_data)
{
    run_t run{chain, nyk_get_globals(), 0, false, NYK_SUCCESS, nullptr, {}};
    run.bufsiz = run.globals->bufsiz;
    size_t const bufsiz = run.bufsiz;
    size_t const length = chain->length;
    if (length == 0)
        return NYK_SUCCESS;
    if (!buffers_fit(chain, bufsiz))
        return NYK_EOF;
    prepare_slots(chain, bufsiz);

    /* Workers for the widest slot that runs per channel, if threads are on
     * and the machine has a core to spare. */
    size_t widest = 1;
    for (size_t e = 0; e < length; ++e)
        if (!(chain->effects[e][0].handler.flags & NYK_EFF_IN_TURN))
            widest = std::max(widest, chain->effects[e][0].flows);
    std::unique_ptr<nki::flow_pool> pool;
    unsigned const spare = run.globals->use_threads ? nki::flow_pool::spare_threads() : 0;
    if (widest > 1 && spare > 0) {
        pool = std::make_unique<nki::flow_pool>((unsigned)std::min<size_t>(spare, widest - 1));
        run.pool = pool.get();
        run.jobs.resize(widest);
        for (flow_job& j : run.jobs)
            j.log = nki_message_log_new();
    }
    int const status = schedule(run, callback, client_data);
    pool.reset();
    for (flow_job& j : run.jobs)
        nki_message_log_delete(j.log);
    for (size_t s = 0; s < length; ++s)
        finish_pending(chain, bufsiz, s);
    nki_free(chain->il_buf);
    chain->il_buf = nullptr;
    return run.failed ? run.error : status;
}

uint64_t nyk_effects_clips(const nyk_effects_chain_t* chain)
{
    uint64_t clips = 0;
    for (size_t e = 1; e + 1 < chain->length; ++e)
        for (size_t f = 0; f < chain->effects[e][0].flows; ++f)
            clips += chain->effects[e][f].clips;
    return clips;
}

uint64_t nyk_stop_effect(nyk_effect_t* effp)
{
    uint64_t clips = 0;
    for (size_t f = 0; f < effp[0].flows; ++f) {
        effp[f].handler.stop(&effp[f]);
        clips += effp[f].clips;
    }
    return clips;
}

void nyk_push_effect_last(nyk_effects_chain_t* chain, nyk_effect_t* effp)
{
    grow_table(chain, "nyk_push_effect_last");
    chain->effects[chain->length++] = effp;
}

nyk_effect_t* nyk_pop_effect_last(nyk_effects_chain_t* chain)
{
    if (chain->length == 0)
        return nullptr;
    nyk_effect_t* const effp = chain->effects[--chain->length];
    chain->effects[chain->length] = nullptr;
    return effp;
}

void nyk_delete_effect(nyk_effect_t* effp)
{
    uint64_t const clips = nyk_stop_effect(effp);
    if (clips != 0)
        nki_message(nki_effect_module(effp), nki_level_warn,
                    "%s clipped %llu samples; decrease volume?", nki_effect_module(effp),
                    (unsigned long long)clips);
    if (effp->obeg != effp->oend)
        nki_message(nki_effect_module(effp), nki_level_debug,
                    "output buffer still held %u samples; dropped.",
                    (unsigned)((effp->oend - effp->obeg) / channels_of(effp->out_signal.channels)));
    effp->handler.kill(effp);
    for (size_t f = 0; f < effp[0].flows; ++f)
        nki_free(effp[f].priv);
    nki_free(effp->obuf);
    nki_free(effp);
}

void nyk_delete_effect_last(nyk_effects_chain_t* chain)
{
    if (chain->length > 0) {
        --chain->length;
        nyk_delete_effect(chain->effects[chain->length]);
        chain->effects[chain->length] = nullptr;
    }
}

void nyk_delete_effects(nyk_effects_chain_t* chain)
{
    for (size_t e = 0; e < chain->length; ++e) {
        nyk_delete_effect(chain->effects[e]);
        chain->effects[e] = nullptr;
    }
    chain->length = 0;
}

void nyk_delete_effects_chain(nyk_effects_chain_t* chain)
{
    if (!chain)
        return;
    nyk_delete_effects(chain);
    nki_free(chain->effects);
    nki_free(chain->il_buf);
    nki_free(chain);
}

const nyk_effect_fn_t* nyk_get_effect_fns(void) { return s_nyk_effect_fns; }

const nyk_effect_handler_t* nyk_find_effect(const char* name)
{
    if (!name)
        return nullptr;
    for (const nyk_effect_fn_t* fn = s_nyk_effect_fns; *fn; ++fn) {
        const nyk_effect_handler_t* eh = (*fn)();
        if (eh && eh->name && nki_strcasecmp(eh->name, name) == 0)
            return eh;
    }
    return nullptr;
}
