/* The effects engine driven by small mock effects: exact output through
 * chains of per-channel and multichannel effects, lengths, tails, imin,
 * end-of-stream from the middle of a chain, the callback, signal
 * negotiation, clip accounting and the slot table. */
#include "nyk/nyk.h"
#include "nyk_i.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

/* ---- mock effects ------------------------------------------------------- */

/* Test-owned state that the mocks reach through the pointer in their priv. */
struct probe_t {
    std::vector<int32_t> data; /* what the source delivers */
    size_t pos = 0;
    // The default leaves a drain limited only by buffer room and remaining data; small values
    // force many short deliveries.
    size_t chunk_wide = SIZE_MAX; /* largest delivery per drain, wide samples */
    std::vector<int32_t> out;     /* what the sink received */
    size_t source_drains = 0;
    // Grows only after the stopper mock has set stopped, so a scheduler that keeps reading past
    // the end of the stream shows here.
    size_t drains_after_stop = 0;
    bool stopped = false;
    std::vector<size_t> block_inputs; /* input counts seen by the imin mock */
    std::vector<long> start_state;    /* priv state each flow saw in start */
    int starts = 0, stops = 0, kills = 0;
    // The default equals no flow number, so snapshot_start succeeds on each flow unless a test
    // sets this.
    int fail_start_at_flow = -1;
};

// One layout serves all the mocks, so P() can cast the state of any of them. The flows of a slot
// share the probe, while the other members belong to one flow. What param means is up to the mock:
// a delay, a block size, a sample limit or a clip count.
struct mock_priv {
    probe_t* probe;
    long param;
    // Unsigned, so a running sum wraps; the same overflow in int32_t would be undefined.
    uint32_t acc;
    size_t phase;
    size_t drained;
    // Ring buffer of the delay mock, indexed modulo param, so param must lie between 1 and 64
    // there.
    int32_t hist[64];
};
static_assert(std::is_trivially_copyable_v<mock_priv>);

mock_priv& P(nyk_effect_t* effp) { return *static_cast<mock_priv*>(effp->priv); }

// Reads the output side, which equals the input side for the mocks that call this: none of their
// handlers sets NYK_EFF_CHANNELS.
size_t channels(const nyk_effect_t* effp) { return effp->out_signal.channels; }

int count_start(nyk_effect_t* effp) noexcept
{
    ++P(effp).probe->starts;
    return NYK_SUCCESS;
}
int count_stop(nyk_effect_t* effp) noexcept
{
    ++P(effp).probe->stops;
    return NYK_SUCCESS;
}
// Expected once per slot, while start and stop are expected once per flow: deleting a
// three-channel snapshot effect must give 3 stops but 1 kill.
int count_kill(nyk_effect_t* effp) noexcept
{
    ++P(effp).probe->kills;
    return NYK_SUCCESS;
}

/* Delivers probe->data in pieces of at most chunk_wide wide samples. */
int source_drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    probe_t& p = *P(effp).probe;
    size_t const ch = channels(effp);
    ++p.source_drains;
    if (p.stopped)
        ++p.drains_after_stop;
    // The three limits are in wide samples and the product turns the smallest back into samples,
    // so no wide sample is split. With room for 17, two channels and pieces of 3, it is min(8, 3,
    // rest) * 2 = 6.
    size_t n = std::min({*osamp / ch, p.chunk_wide, (p.data.size() - p.pos) / ch}) * ch;
    std::copy_n(p.data.begin() + (long)p.pos, n, obuf);
    p.pos += n;
    *osamp = n;
    // The end is reported by an empty delivery, on the call after the last samples went out, not
    // together with them.
    return n ? NYK_SUCCESS : NYK_EOF;
}

int sink_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t*, size_t* isamp,
              size_t* osamp) noexcept
{
    // Leaving *isamp untouched reports the whole input as consumed. Since this appends, out holds
    // the output of successive runs on the same chain in one piece.
    auto& out = P(effp).probe->out;
    out.insert(out.end(), ibuf, ibuf + *isamp);
    *osamp = 0;
    return NYK_SUCCESS;
}

/* Takes one wide sample per call, as a consumer that cannot keep up. */
int slow_sink_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t*, size_t* isamp,
                   size_t* osamp) noexcept
{
    auto& out = P(effp).probe->out;
    *isamp = std::min(*isamp, channels(effp));
    // *isamp is already cut to one wide sample here, so what is stored and what is reported as
    // consumed agree. Storing before the cut would record the rest again on later calls.
    out.insert(out.end(), ibuf, ibuf + *isamp);
    *osamp = 0;
    return NYK_SUCCESS;
}

/* Per channel: adds 1000 x (flow + 1), so a sample that reaches the wrong
 * flow shows up. */
int offset_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                size_t* osamp) noexcept
{
    size_t n = std::min(*isamp, *osamp);
    // The sum is formed in uint32_t so that it wraps: 2147483647 + 1000 becomes -2147482649 in
    // flow 0. model_offset does the same arithmetic.
    for (size_t i = 0; i < n; ++i)
        obuf[i] = (int32_t)((uint32_t)ibuf[i] + 1000u * (uint32_t)(effp->flow + 1));
    *isamp = *osamp = n;
    return NYK_SUCCESS;
}

/* Per channel: running sum, so each flow's state must see only its own
 * channel, in order. */
int integrate_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                   size_t* osamp) noexcept
{
    size_t n = std::min(*isamp, *osamp);
    // The sum lives in the flow's own state, so it runs on across calls and does not depend on how
    // the input is cut up.
    for (size_t i = 0; i < n; ++i)
        obuf[i] = (int32_t)(P(effp).acc += (uint32_t)ibuf[i]);
    *isamp = *osamp = n;
    return NYK_SUCCESS;
}

/* Multichannel: bitwise complement (no overflow at the extremes). */
int negate_flow(nyk_effect_t*, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                size_t* osamp) noexcept
{
    size_t n = std::min(*isamp, *osamp);
    for (size_t i = 0; i < n; ++i)
        obuf[i] = ~ibuf[i];
    *isamp = *osamp = n;
    return NYK_SUCCESS;
}

/* Per channel: every sample twice; consumes only what fits. */
int upsample_flow(nyk_effect_t*, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                  size_t* osamp) noexcept
{
    // Half the output room bounds the input: with 64 samples in and room for 50, n is 25 and 50
    // are written. The other 39 stay unconsumed.
    size_t n = std::min(*isamp, *osamp / 2);
    for (size_t i = 0; i < n; ++i)
        obuf[2 * i] = obuf[2 * i + 1] = ibuf[i];
    *isamp = n;
    *osamp = 2 * n;
    return NYK_SUCCESS;
}

/* Multichannel: keeps wide samples 0, 3, 6, ... of the whole stream. */
int decimate_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                  size_t* osamp) noexcept
{
    size_t const ch = channels(effp);
    size_t in = 0, out = 0;
    while (in + ch <= *isamp) {
        // When the output is full, the loop breaks before phase and in move on, so the wide sample
        // to keep is offered again on the next call. Wide samples to be dropped need no room and
        // are consumed even then.
        if (P(effp).phase == 0) {
            if (out + ch > *osamp)
                break;
            std::copy_n(ibuf + in, ch, obuf + out);
            out += ch;
        }
        P(effp).phase = (P(effp).phase + 1) % 3;
        in += ch;
    }
    *isamp = in;
    *osamp = out;
    return NYK_SUCCESS;
}

/* Per channel: delays by param samples and gives the held samples back on
 * drain. */
int delay_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
               size_t* osamp) noexcept
{
    mock_priv& p = P(effp);
    size_t n = std::min(*isamp, *osamp);
    for (size_t i = 0; i < n; ++i) {
        // The slot is read before it is overwritten, so each output is the sample from param calls
        // of this loop ago. The first param outputs are the zeros the buffer began with, as in
        // model_delay.
        obuf[i] = p.hist[p.phase];
        p.hist[p.phase] = ibuf[i];
        p.phase = (p.phase + 1) % (size_t)p.param;
    }
    *isamp = *osamp = n;
    return NYK_SUCCESS;
}

// phase points at the oldest held sample, so the tail comes out in order. drained limits the total
// over several calls: with param 5 and room for 2, they give 2, 2, 1 and then 0 samples. It
// returns success even then, so the engine must take an empty drain as the end.
int delay_drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    mock_priv& p = P(effp);
    size_t n = std::min(*osamp, (size_t)p.param - p.drained);
    for (size_t i = 0; i < n; ++i) {
        obuf[i] = p.hist[p.phase];
        p.phase = (p.phase + 1) % (size_t)p.param;
    }
    p.drained += n;
    *osamp = n;
    return NYK_SUCCESS;
}

/* Multichannel: passes param samples, then says it wants no more input. */
int stopper_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                 size_t* osamp) noexcept
{
    mock_priv& p = P(effp);
    // drained counts the samples passed so far, which makes the cut exact wherever buffers end.
    // param must be a multiple of the channel count, or the last wide sample would be split; 300
    // is 150 stereo ones.
    size_t n = std::min({*isamp, *osamp, (size_t)p.param - p.drained});
    std::copy_n(ibuf, n, obuf);
    p.drained += n;
    *isamp = *osamp = n;
    // The last samples are handed over in the same call that returns NYK_EOF, so the engine has to
    // pass them on although the code is not success.
    if (p.drained == (size_t)p.param) {
        p.probe->stopped = true;
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

/* Multichannel: passes param samples, then fails as a full disk would. */
int failer_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                size_t* osamp) noexcept
{
    // The samples, counts and stopped mark are the stopper's, so both mocks end at the same sample
    // and differ in the returned code only.
    int r = stopper_flow(effp, ibuf, obuf, isamp, osamp);
    return r == NYK_EOF ? ENOSPC : r;
}

/* Multichannel, wants param samples before it is flowed: reverses each
 * block of param samples in time (wide sample order). */
int block_start(nyk_effect_t* effp) noexcept
{
    // The minimum is given in samples, not wide samples: 24 means 12 of stereo. Returning the
    // setter's result makes a refused minimum fail the start, and with it the adding of the
    // effect.
    return nki_effect_set_imin(effp, (size_t)P(effp).param);
}

int block_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
               size_t* osamp) noexcept
{
    size_t const ch = channels(effp);
    size_t const block = (size_t)P(effp).param;
    // Recorded on entry, because *isamp is overwritten at the end with the count taken.
    P(effp).probe->block_inputs.push_back(*isamp);
    size_t in = 0;
    /* Whole blocks; a shorter rest only arrives at the very end. */
    while (in < *isamp && in + std::min(block, *isamp - in) <= *osamp) {
        // A short rest is left behind when the call also brought whole blocks. With 58 samples and
        // blocks of 24, two blocks (48) are taken and 10 stay; only a later call that brings just
        // those 10 reverses them as a short block.
        size_t const len = std::min(block, *isamp - in);
        if (len < block && *isamp >= block)
            break;
        // Whole wide samples are swapped and the channels inside each keep their order: L0 R0 L1
        // R1 becomes L1 R1 L0 R0. The block size must therefore be a multiple of the channel
        // count.
        size_t const wide = len / ch;
        for (size_t w = 0; w < wide; ++w)
            std::copy_n(ibuf + in + (wide - 1 - w) * ch, ch, obuf + in + w * ch);
        in += len;
    }
    *isamp = *osamp = in;
    return NYK_SUCCESS;
}

/* Multichannel pass-through that only takes whole groups of param wide
 * samples, leaving any rest in its input buffer for the next call. */
int grouped_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                 size_t* osamp) noexcept
{
    size_t const group = (size_t)P(effp).param * channels(effp);
    // Dividing and multiplying back rounds down to whole groups. For stereo and param 3 a group is
    // 6 samples, so 22 samples give n = 18 and leave 4.
    size_t const n = std::min(*isamp, *osamp) / group * group;
    std::copy_n(ibuf, n, obuf);
    *isamp = *osamp = n;
    return NYK_SUCCESS;
}

/* Per channel: flow 1 produces one sample less than flow 0. */
int asym_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
              size_t* osamp) noexcept
{
    // Both flows consume n samples; flow 1 merely reports one less written. The flows thus differ
    // in their output counts alone.
    size_t n = std::min(*isamp, *osamp);
    std::copy_n(ibuf, n, obuf);
    *isamp = n;
    *osamp = (effp->flow == 1 && n > 0) ? n - 1 : n;
    return NYK_SUCCESS;
}

/* Per-channel source whose flow 1 delivers one sample less. */
int asym_drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    // With room for 10 or more, flow 0 gives 10 samples and flow 1 gives 9.
    size_t n = std::min<size_t>(*osamp, 10);
    std::fill_n(obuf, n, 1);
    *osamp = effp->flow == 1 ? n - 1 : n;
    return NYK_SUCCESS;
}

/* Multichannel stereo that hands back an odd count. */
int odd_flow(nyk_effect_t*, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
             size_t* osamp) noexcept
{
    // All input is consumed but one sample less is reported: 64 in gives 63 out, which ends in
    // half a stereo wide sample.
    size_t n = std::min(*isamp, *osamp);
    std::copy_n(ibuf, n, obuf);
    *isamp = n;
    *osamp = n ? n - 1 : 0;
    return NYK_SUCCESS;
}

/* Per channel: passes its input and reports each call, so the order in
 * which the flows' messages arrive shows. */
int chatty_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                size_t* osamp) noexcept
{
    size_t n = std::min(*isamp, *osamp);
    std::copy_n(ibuf, n, obuf);
    *isamp = *osamp = n;
    // Sent from inside the flow, possibly on a worker thread. Flow number and count are in the
    // text, so two runs can be compared line by line.
    nki_message(nki_effect_module(effp), 3, "flow %zu took %zu", effp->flow, n);
    return NYK_SUCCESS;
}

/* Per channel: flow 2 throws once param samples have passed it, as a
 * handler written in C++ might; the others pass their input. */
int thrower_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                 size_t* osamp)
{
    mock_priv& p = P(effp);
    size_t n = std::min(*isamp, *osamp);
    // The check comes before anything is copied or counted, so the failing call contributes no
    // output. drained is kept per flow, hence the limit is in samples of one channel.
    if (effp->flow == 2 && p.drained + n > (size_t)p.param)
        throw std::runtime_error("flow 2 gave up");
    std::copy_n(ibuf, n, obuf);
    p.drained += n;
    *isamp = *osamp = n;
    return NYK_SUCCESS;
}

int no_effect_start(nyk_effect_t* effp) noexcept
{
    ++P(effp).probe->starts;
    return NYK_EFF_NO_EFFECT;
}

/* Each flow records the state it started from, then changes it, so a flow
 * that inherited flow 0's started state would show. */
int snapshot_start(nyk_effect_t* effp) noexcept
{
    mock_priv& p = P(effp);
    // The state must be recorded before param is overwritten with 99. A flow that is told to fail
    // leaves its entry in start_state but is not counted in starts.
    p.probe->start_state.push_back(p.param);
    p.param = 99;
    if ((int)effp->flow == p.probe->fail_start_at_flow)
        return NYK_EOF;
    ++p.probe->starts;
    return NYK_SUCCESS;
}

int clipper_start(nyk_effect_t* effp) noexcept
{
    // Clips are set at start, so totals can be tested without flowing any audio. In a per-channel
    // type each flow gets the full param.
    effp->clips = (uint64_t)P(effp).param;
    return NYK_SUCCESS;
}

/* A per-channel type that treats all channels alike runs as one instance. */
int one_flow_start(nyk_effect_t* effp) noexcept
{
    effp->flows = 1;
    return NYK_SUCCESS;
}

/* A drain that says success but produces nothing (and gives up after a
 * few calls, so an engine that keeps asking fails instead of hanging). */
int empty_drain(nyk_effect_t* effp, nyk_sample_t*, size_t* osamp) noexcept
{
    *osamp = 0;
    return ++P(effp).probe->source_drains < 3 ? NYK_SUCCESS : NYK_EOF;
}

constexpr unsigned MC = NYK_EFF_MULTICHANNEL;
// Set for mocks whose output length does not simply follow from their input. Those that return one
// sample per sample, such as offset or block, go without it.
constexpr unsigned DUR = NYK_EFF_DURATION;

// usage and getopts are null for every mock, so param is set by the fixture and not by options.
// The designated initialisers must keep the member order of the handler struct, and the common
// priv_size is what lets P() work on all of them.
#define HANDLER(var, name_, flags_, start_, flow_, drain_, stop_, kill_)                           \
    const nyk_effect_handler_t var = {.name = name_,                                               \
                                      .usage = nullptr,                                            \
                                      .flags = flags_,                                             \
                                      .getopts = nullptr,                                          \
                                      .start = start_,                                             \
                                      .flow = flow_,                                               \
                                      .drain = drain_,                                             \
                                      .stop = stop_,                                               \
                                      .kill = kill_,                                               \
                                      .priv_size = sizeof(mock_priv)}

HANDLER(source_h, "source", MC | DUR, nullptr, nullptr, source_drain, nullptr, nullptr);
HANDLER(sink_h, "sink", MC, nullptr, sink_flow, nullptr, nullptr, nullptr);
HANDLER(slow_sink_h, "slowsink", MC, nullptr, slow_sink_flow, nullptr, nullptr, nullptr);
// Without MC the engine runs one instance per channel and hands each its own channel's samples;
// with MC a single instance gets interleaved wide samples.
HANDLER(offset_h, "offset", 0, nullptr, offset_flow, nullptr, nullptr, nullptr);
HANDLER(integrate_h, "integrate", 0, nullptr, integrate_flow, nullptr, nullptr, nullptr);
HANDLER(negate_h, "negate", MC, nullptr, negate_flow, nullptr, nullptr, nullptr);
HANDLER(upsample_h, "upsample", DUR, nullptr, upsample_flow, nullptr, nullptr, nullptr);
HANDLER(decimate_h, "decimate", MC | DUR, nullptr, decimate_flow, nullptr, nullptr, nullptr);
HANDLER(delay_h, "delay", DUR, nullptr, delay_flow, delay_drain, nullptr, nullptr);
HANDLER(stopper_h, "stopper", MC | DUR, nullptr, stopper_flow, nullptr, nullptr, nullptr);
HANDLER(failer_h, "failer", MC | DUR, nullptr, failer_flow, nullptr, nullptr, nullptr);
HANDLER(block_h, "block", MC, block_start, block_flow, nullptr, nullptr, nullptr);
HANDLER(asym_h, "asym", 0, nullptr, asym_flow, nullptr, nullptr, nullptr);
HANDLER(asym_source_h, "asymsrc", DUR, nullptr, nullptr, asym_drain, nullptr, nullptr);
HANDLER(odd_h, "odd", MC, nullptr, odd_flow, nullptr, nullptr, nullptr);
HANDLER(chatty_h, "chatty", 0, nullptr, chatty_flow, nullptr, nullptr, nullptr);
HANDLER(thrower_h, "thrower", 0, nullptr, thrower_flow, nullptr, nullptr, nullptr);
HANDLER(no_effect_h, "noeffect", MC, no_effect_start, nullptr, nullptr, nullptr, count_kill);
HANDLER(snapshot_h, "snapshot", 0, snapshot_start, nullptr, nullptr, count_stop, count_kill);
// This handler and the next share the name "clipper", so their messages differ only in the count.
// This one runs once per channel, the other once per slot.
HANDLER(clipper_h, "clipper", 0, clipper_start, nullptr, nullptr, nullptr, nullptr);
HANDLER(clipper_mc_h, "clipper", MC, clipper_start, nullptr, nullptr, nullptr, nullptr);
HANDLER(one_flow_h, "oneflow", 0, one_flow_start, offset_flow, nullptr, nullptr, nullptr);
HANDLER(empty_source_h, "empty", MC | DUR, nullptr, nullptr, empty_drain, nullptr, nullptr);
HANDLER(counted_h, "counted", 0, count_start, nullptr, nullptr, count_stop, count_kill);
// With no handlers at all it relies on the engine's defaults, which must pass audio through
// unchanged and refuse arguments.
HANDLER(plain_h, "plain", MC, nullptr, nullptr, nullptr, nullptr, nullptr);
HANDLER(grouped_h, "grouped", MC, nullptr, grouped_flow, nullptr, nullptr, nullptr);
// Sets a minimum through block_start but leaves flow null, so the engine's default flow has to
// work together with a minimum.
HANDLER(imin_copy_h, "imincopy", MC, block_start, nullptr, nullptr, nullptr, nullptr);

/* ---- reference models of the mocks, on whole interleaved signals --------- */

using signal_t = std::vector<int32_t>;

// Splits the signal by channel, runs fn on each and interleaves the results: stereo {1, 2, 3, 4}
// calls fn with {1, 3} for c = 0 and {2, 4} for c = 1.
signal_t per_channel(const signal_t& x, size_t ch, signal_t (*fn)(const signal_t&, size_t c))
{
    size_t const wide = x.size() / ch;
    std::vector<signal_t> outs;
    // Starts at the maximum so the first channel sets it. The shortest result then decides the
    // length, and the loop below cannot read past the end of a channel.
    size_t out_wide = SIZE_MAX;
    for (size_t c = 0; c < ch; ++c) {
        signal_t one(wide);
        for (size_t w = 0; w < wide; ++w)
            one[w] = x[w * ch + c];
        outs.push_back(fn(one, c));
        out_wide = std::min(out_wide, outs.back().size());
    }
    signal_t y(out_wide * ch);
    for (size_t w = 0; w < out_wide; ++w)
        for (size_t c = 0; c < ch; ++c)
            y[w * ch + c] = outs[c][w];
    return y;
}

signal_t model_offset(const signal_t& x, size_t c)
{
    signal_t y(x.size());
    for (size_t i = 0; i < x.size(); ++i)
        y[i] = (int32_t)((uint32_t)x[i] + 1000u * (uint32_t)(c + 1));
    return y;
}
signal_t model_integrate(const signal_t& x, size_t)
{
    signal_t y(x.size());
    // Starts at zero for each channel, since per_channel calls this function once per channel.
    uint32_t acc = 0;
    for (size_t i = 0; i < x.size(); ++i)
        y[i] = (int32_t)(acc += (uint32_t)x[i]);
    return y;
}
signal_t model_upsample(const signal_t& x, size_t)
{
    signal_t y;
    for (int32_t v : x)
        y.insert(y.end(), {v, v});
    return y;
}
// The delay is a template parameter because the function pointer that per_channel takes carries
// only the signal and the channel. The result is D samples longer per channel, so 1001 become 1006
// for a delay of 5; the mock must drain its tail to match.
template <size_t D> signal_t model_delay(const signal_t& x, size_t)
{
    signal_t y(D, 0);
    y.insert(y.end(), x.begin(), x.end());
    return y;
}
signal_t model_negate(const signal_t& x)
{
    signal_t y(x.size());
    std::transform(x.begin(), x.end(), y.begin(), [](int32_t v) { return ~v; });
    return y;
}
// Counts wide samples over the whole signal, where the mock carries its phase from call to call.
// From 1001 wide samples, numbers 0, 3, ... 999 remain: 334.
signal_t model_decimate(const signal_t& x, size_t ch)
{
    signal_t y;
    for (size_t w = 0; w * ch < x.size(); w += 3)
        y.insert(y.end(), x.begin() + (long)(w * ch), x.begin() + (long)(w * ch + ch));
    return y;
}
// block is in samples, as in the mock. 2002 stereo samples in blocks of 24 are 83 whole blocks and
// a rest of 10, which is reversed on its own as 5 wide samples.
signal_t model_block(const signal_t& x, size_t ch, size_t block)
{
    signal_t y(x.size());
    for (size_t b = 0; b < x.size(); b += block) {
        size_t const wide = std::min(block, x.size() - b) / ch;
        for (size_t w = 0; w < wide; ++w)
            std::copy_n(x.begin() + (long)(b + (wide - 1 - w) * ch), ch,
                        y.begin() + (long)(b + w * ch));
    }
    return y;
}

// A new kind needs its case in handler_of and in model, and in param_of if its mock reads param.
enum kind_t { OFFSET, INTEGRATE, NEGATE, UPSAMPLE, DECIMATE, DELAY5, BLOCK24 };

const nyk_effect_handler_t* handler_of(kind_t k)
{
    switch (k) {
    case OFFSET:
        return &offset_h;
    case INTEGRATE:
        return &integrate_h;
    case NEGATE:
        return &negate_h;
    case UPSAMPLE:
        return &upsample_h;
    case DECIMATE:
        return &decimate_h;
    case DELAY5:
        return &delay_h;
    case BLOCK24:
        return &block_h;
    }
    // Reached only for a value outside the enum. The switch has no default, so compilers that
    // check enum switches can point out a kind without a case.
    return nullptr;
}

// These numbers must agree with those in model(): model_delay<5> and the block of 24. The mocks of
// the other kinds do not read param, so they get 0.
long param_of(kind_t k) { return k == DELAY5 ? 5 : k == BLOCK24 ? 24 : 0; }

signal_t model(kind_t k, const signal_t& x, size_t ch)
{
    switch (k) {
    case OFFSET:
        return per_channel(x, ch, model_offset);
    case INTEGRATE:
        return per_channel(x, ch, model_integrate);
    case NEGATE:
        return model_negate(x);
    case UPSAMPLE:
        return per_channel(x, ch, model_upsample);
    case DECIMATE:
        return model_decimate(x, ch);
    case DELAY5:
        return per_channel(x, ch, model_delay<5>);
    case BLOCK24:
        return model_block(x, ch, 24);
    }
    return {};
}

/* ---- fixture ------------------------------------------------------------ */

class Effects : public ::testing::Test
{
  protected:
    // The globals outlive a single test, so a copy is taken before anything is changed and
    // TearDown puts it back. The length starts as unknown; source() replaces it with the real one.
    void SetUp() override
    {
        g = nyk_get_globals();
        saved = *g;
        g->verbosity = 6;
        signal = {44100, 2, 16, NYK_LENGTH_UNKNOWN, nullptr};
        chain = nyk_create_effects_chain(&enc, &enc);
    }
    void TearDown() override
    {
        // Deleting the chain may still run the mocks' stop and kill, which write through the probe
        // pointer. The probe is a member of the fixture and so is still alive here.
        nyk_delete_effects_chain(chain);
        *g = saved;
    }

    // Sets probe and param straight in the new state, in place of option parsing. The caller owns
    // the record and its state until the effect is added.
    nyk_effect_t* make(const nyk_effect_handler_t& h, long param = 0)
    {
        nyk_effect_t* effp = nyk_create_effect(&h);
        P(effp).probe = &probe;
        P(effp).param = param;
        return effp;
    }

    /* Adds like the front end does: the chain keeps a copy of the record. */
    bool said(unsigned level, const std::string& module, const std::string& text) const
    {
        return messages.has(level, module, text);
    }

    int add(const nyk_effect_handler_t& h, long param = 0)
    {
        nyk_effect_t* effp = make(h, param);
        // The running signal is passed as input and as wanted output. The engine updates it, so
        // each effect added sees what the one before it leaves.
        int const r = nyk_add_effect(chain, effp, &signal, &signal);
        /* Refused, the instance's state is still the caller's. */
        if (r != NYK_SUCCESS)
            nki_free(effp->priv);
        nki_free(effp);
        return r;
    }

    /* An empty chain for another run, with threads on or off. */
    void fresh_run(bool threads, size_t bufsiz)
    {
        // The old slots go first: their stop and kill calls would otherwise count in the new probe
        // and their messages land in the cleared log.
        nyk_delete_effects(chain);
        probe = probe_t{};
        messages.clear();
        g->use_threads = threads ? nyk_true : nyk_false;
        g->bufsiz = bufsiz;
    }

    void source(size_t wide, unsigned ch, size_t chunk_wide = SIZE_MAX)
    {
        probe.data = nyk_test::gen_samples(wide, ch, 7);
        probe.chunk_wide = chunk_wide;
        signal.channels = ch;
        // Lengths count samples over all channels, not wide samples: 1001 of stereo is 2002.
        signal.length = probe.data.size();
        // A failed ASSERT in a helper leaves only the helper; the calling test goes on.
        ASSERT_EQ(add(source_h), NYK_SUCCESS);
    }

    nyk_test::MessageLog messages; /* every message, whatever the verbosity */
    nyk_globals_t* g = nullptr;
    nyk_globals_t saved{};
    // Serves as both the input and the output encoding of the chain.
    nyk_encodinginfo_t enc{};
    nyk_signalinfo_t signal{};
    nyk_effects_chain_t* chain = nullptr;
    probe_t probe;
};

/* ---- exact output through chains ---------------------------------------- */

struct chain_case {
    const char* claim;
    unsigned channels;
    size_t bufsiz;
    // In wide samples, the most the source gives per drain; together with bufsiz it decides how
    // the stream is cut.
    size_t chunk_wide;
    // Only what lies between source and sink; the test adds those two itself.
    std::vector<kind_t> chain;
};

class EffectsChains : public Effects, public ::testing::WithParamInterface<chain_case>
{
};

TEST_P(EffectsChains, OutputEqualsTheModelSampleBySample)
{
    const chain_case& c = GetParam();
    g->bufsiz = c.bufsiz;
    // 1001 is no multiple of the decimator's 3 nor of the 12 stereo wide samples in a block of 24,
    // so those effects meet an uneven end.
    source(1001, c.channels, c.chunk_wide);
    signal_t expected = probe.data;
    // The model is applied in the order in which the effects are added, so expected ends as what
    // the sink should receive.
    for (kind_t k : c.chain) {
        ASSERT_EQ(add(*handler_of(k), param_of(k)), NYK_SUCCESS);
        expected = model(k, expected, c.channels);
    }
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);

    ASSERT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);
    ASSERT_EQ(probe.out.size(), expected.size()) << c.claim;
    for (size_t i = 0; i < expected.size(); ++i)
        ASSERT_EQ(probe.out[i], expected[i]) << c.claim << ": sample " << i;
    EXPECT_EQ(chain->il_buf, nullptr) << "the scratch buffer lives for one run only";
}

INSTANTIATE_TEST_SUITE_P(
    Scheduler, EffectsChains,
    ::testing::Values(
        chain_case{"mono per-channel effect", 1, 8192, SIZE_MAX, {OFFSET}},
        chain_case{"every stereo flow gets its own channel", 2, 64, 7, {OFFSET}},
        chain_case{"per-channel between multichannel effects",
                   2,
                   64,
                   SIZE_MAX,
                   {NEGATE, INTEGRATE, NEGATE}},
        chain_case{"three channels, buffer not a multiple of them",
                   3,
                   100,
                   13,
                   {NEGATE, INTEGRATE, OFFSET, NEGATE}},
        chain_case{"six channels, one wide sample per drain", 6, 8192, 1, {INTEGRATE, OFFSET}},
        chain_case{"length doubled per channel then cut to a third",
                   2,
                   64,
                   SIZE_MAX,
                   {UPSAMPLE, DECIMATE}},
        chain_case{"tail of a per-channel delay is drained", 2, 50, 9, {DELAY5, OFFSET}},
        chain_case{"imin effect gets whole blocks, the rest at the end",
                   2,
                   64,
                   5,
                   {INTEGRATE, BLOCK24, UPSAMPLE}},
        chain_case{"everything at once",
                   3,
                   120,
                   11,
                   {OFFSET, UPSAMPLE, BLOCK24, DELAY5, NEGATE, DECIMATE, INTEGRATE}},
        chain_case{"a buffer of 17 samples holds 8 stereo wide samples",
                   2,
                   17,
                   3,
                   {OFFSET, UPSAMPLE, DELAY5, NEGATE, DECIMATE, INTEGRATE}},
        chain_case{"a buffer of 17 samples, three channels, one wide sample per drain",
                   3,
                   17,
                   1,
                   {NEGATE, UPSAMPLE, INTEGRATE, DECIMATE, DELAY5}}),
    [](const ::testing::TestParamInfo<chain_case>& param) {
        // Test names may hold only letters, digits and underscores, so the claims cannot be used;
        // they appear in the failure messages instead.
        return "case" + std::to_string(param.index);
    });

TEST_F(Effects, ImminEffectIsOnlyFlowedWithEnoughInputUntilTheEnd)
{
    g->bufsiz = 64;
    source(1001, 2, 5);
    ASSERT_EQ(add(block_h, 24), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    ASSERT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);
    ASSERT_GE(probe.block_inputs.size(), 2u);
    // The last call is left out because only there may the input be below the minimum. 2002
    // samples are 83 blocks of 24 and 10 over.
    for (size_t i = 0; i + 1 < probe.block_inputs.size(); ++i)
        EXPECT_GE(probe.block_inputs[i], 24u) << "call " << i;
    EXPECT_EQ(probe.block_inputs.back(), 2002u % 24) << "the rest below imin still arrives";
    EXPECT_EQ(probe.out, model_block(probe.data, 2, 24));
}

TEST_F(Effects, ImminAboveTheBufferShareIsRefused)
{
    g->bufsiz = 64;
    source(10, 2);
    // One sample more than the buffer of 64 holds makes the start fail. The chain keeps only the
    // source.
    ASSERT_EQ(add(block_h, 65), NYK_EOF);
    EXPECT_TRUE(said(1, "block", "nyk_bufsiz not big enough"));
    EXPECT_EQ(chain->length, 1u);
}

TEST_F(Effects, EndFromTheMiddleStopsInputButDrainsWhatFollows)
{
    g->bufsiz = 64;
    source(1000, 2, 4);
    // 300 samples are 150 stereo wide samples. The delay after it adds its tail of 5 per channel,
    // so the sink should get 155 * 2 = 310 samples.
    ASSERT_EQ(add(stopper_h, 300), NYK_SUCCESS);
    ASSERT_EQ(add(delay_h, 5), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    /* The effect that ended the stream makes the run report it. */
    EXPECT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_EOF);
    signal_t head(probe.data.begin(), probe.data.begin() + 300);
    EXPECT_EQ(probe.out, per_channel(head, 2, model_delay<5>));
    EXPECT_EQ(probe.drains_after_stop, 0u);
}

/* Ending the stream and failing look alike to the scheduler (what follows
 * still drains), but only the failure is the run's result. */
TEST_F(Effects, AFailingEffectFailsTheRunWithItsCode)
{
    g->bufsiz = 64;
    source(1000, 2, 4);
    ASSERT_EQ(add(failer_h, 300), NYK_SUCCESS);
    ASSERT_EQ(add(delay_h, 5), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    // The delay's tail still reaches the sink, but the code from the failer must survive the
    // draining that follows it.
    EXPECT_EQ(nyk_flow_effects(chain, nullptr, nullptr), ENOSPC);
    signal_t head(probe.data.begin(), probe.data.begin() + 300);
    EXPECT_EQ(probe.out, per_channel(head, 2, model_delay<5>));
}

TEST_F(Effects, SlowConsumerLosesNothingOfASourceOrATail)
{
    for (bool with_tail : {false, true}) {
        SCOPED_TRACE(with_tail ? "tail drained into a slow consumer" : "source fills the buffer");
        nyk_delete_effects(chain);
        probe = probe_t{};
        g->bufsiz = 64;
        // The source may fill the whole buffer of 64 samples while the sink takes 2 per call, so
        // undelivered samples must wait and not be overwritten. With the tail, 1000 samples become
        // 1010.
        source(500, 2);
        signal_t expected = probe.data;
        if (with_tail) {
            ASSERT_EQ(add(delay_h, 5), NYK_SUCCESS);
            expected = per_channel(expected, 2, model_delay<5>);
        }
        ASSERT_EQ(add(slow_sink_h), NYK_SUCCESS);
        ASSERT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);
        ASSERT_EQ(probe.out.size(), expected.size());
        EXPECT_EQ(probe.out, expected);
    }
}

TEST_F(Effects, DrainProducingNothingEndsTheSourceEvenOnSuccess)
{
    signal.channels = 1;
    ASSERT_EQ(add(empty_source_h), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    EXPECT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);
    // The mock would report success once more if asked again, so exactly one drain shows that the
    // empty delivery itself ended the source.
    EXPECT_EQ(probe.source_drains, 1u);
    EXPECT_TRUE(probe.out.empty());
}

TEST_F(Effects, OnlyTheSourceInAChainRunsToItsEnd)
{
    source(500, 2, 3);
    EXPECT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);
    // Nothing consumes the output, yet the run must neither stall on a full buffer nor stop early.
    EXPECT_EQ(probe.pos, probe.data.size());
}

TEST_F(Effects, TypeTreatingChannelsAlikeRunsAsOneInstance)
{
    g->bufsiz = 64;
    source(300, 2, 7);
    ASSERT_EQ(add(one_flow_h), NYK_SUCCESS);
    // The type has no MC flag, so it would run as two flows had its start not set flows to 1.
    EXPECT_EQ(chain->effects[1][0].flows, 1u);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    ASSERT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);
    // The single instance is flow 0 and gets both channels interleaved, so the right channel also
    // gains 1000, not the 2000 a flow 1 would add.
    signal_t expected(probe.data);
    for (int32_t& v : expected)
        v = (int32_t)((uint32_t)v + 1000u);
    EXPECT_EQ(probe.out, expected);
}

/* ---- faults of effects -------------------------------------------------- */

TEST_F(Effects, PerChannelFlowsThatDisagreeStopTheRun)
{
    g->bufsiz = 64;
    source(1000, 2);
    ASSERT_EQ(add(asym_h), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    EXPECT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_EINVAL);
    EXPECT_TRUE(said(1, "asym", "flowed asymmetrically!"));
    /* Only what both flows produced goes on, as whole wide samples. */
    EXPECT_EQ(probe.out.size() % 2, 0u);
    // With flow 0 giving n samples and flow 1 n - 1, n - 1 from each may go on, so the output is
    // an unchanged but shorter beginning of the source.
    EXPECT_LT(probe.out.size(), probe.data.size());
    EXPECT_TRUE(std::equal(probe.out.begin(), probe.out.end(), probe.data.begin()));
}

TEST_F(Effects, MultichannelFlowWithAPartialWideSampleStopsTheRun)
{
    g->bufsiz = 64;
    source(1000, 2);
    ASSERT_EQ(add(odd_h), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    EXPECT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_EINVAL);
    EXPECT_TRUE(said(1, "odd", "multi-channel effect flowed asymmetrically!"));
    // An odd count from a stereo effect must be cut before the sink sees it.
    EXPECT_EQ(probe.out.size() % 2, 0u);
}

TEST_F(Effects, PerChannelDrainsThatDisagreeFailTheRun)
{
    signal.channels = 2;
    ASSERT_EQ(add(asym_source_h), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    EXPECT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_EINVAL);
    EXPECT_TRUE(said(1, "asymsrc", "drained asymmetrically!"));
    // Flow 0 drained 10 and flow 1 drained 9. The common 9 of each channel still reach the sink, 9
    // * 2 = 18 ones, although the run fails.
    EXPECT_EQ(probe.out, signal_t(18, 1));
}

/* ---- flows on several threads ------------------------------------------ */

TEST_F(Effects, FlowsOnThreadsReportInFlowOrderAndMatchTheSingleThread)
{
    // Returns the sink's samples and the lines logged at level 3, so the runs with and without
    // threads can be compared in both.
    auto run = [&](bool threads) {
        fresh_run(threads, 96);
        source(700, 6, 5);
        EXPECT_EQ(add(chatty_h), NYK_SUCCESS);
        EXPECT_EQ(add(integrate_h), NYK_SUCCESS);
        EXPECT_EQ(add(sink_h), NYK_SUCCESS);
        EXPECT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);
        return std::make_pair(probe.out, messages.lines(3));
    };
    auto const one = run(false);
    auto const many = run(true);
    // probe.data now belongs to the second run. The comparison relies on source() generating the
    // same samples for the same shape.
    EXPECT_EQ(one.first, per_channel(probe.data, 6, model_integrate));
    EXPECT_EQ(many.first, one.first);
    // 700 wide samples in pieces of 5 are 140 deliveries, and with six flows reporting each that
    // makes about 840 lines. The bound keeps the comparison below from passing on a nearly empty
    // log.
    ASSERT_GT(one.second.size(), 600u);
    EXPECT_EQ(many.second, one.second);
}

TEST_F(Effects, AFlowThatThrowsFailsTheRunWithItsReasonOnEveryThread)
{
    for (bool threads : {false, true}) {
        SCOPED_TRACE(threads ? "threads" : "one thread");
        fresh_run(threads, 64);
        source(1000, 4, 6);
        // The limit is per channel. If each delivery of 6 is flowed on its own, 16 of them pass
        // (96 samples), and the next would reach 102, so flow 2 throws.
        ASSERT_EQ(add(thrower_h, 100), NYK_SUCCESS);
        ASSERT_EQ(add(sink_h), NYK_SUCCESS);
        EXPECT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_EINVAL);
        EXPECT_TRUE(said(1, "thrower", "flow 2 gave up"));
        /* What went on came through whole and unchanged, up to the throw. */
        EXPECT_EQ(probe.out.size() % 4, 0u);
        // The other flows may have got further than flow 2, but only what all four produced may go
        // on: at most 100 wide samples.
        EXPECT_LE(probe.out.size(), 4u * 100);
        EXPECT_TRUE(std::equal(probe.out.begin(), probe.out.end(), probe.data.begin()));
        /* The thread that caught it still reports normally. */
        nki_message("after", 1, "still heard");
        EXPECT_TRUE(said(1, "after", "still heard"));
    }
}

/* ---- the callback ------------------------------------------------------- */

TEST_F(Effects, CallbackSeesAllDoneOnlyOnTheLastCallOfACompleteRun)
{
    g->bufsiz = 64;
    source(500, 2, 10);
    ASSERT_EQ(add(offset_h), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    std::vector<nyk_bool> calls;
    // Captures nothing, so that it converts to a plain function pointer; the vector travels
    // through the data argument.
    auto cb = [](nyk_bool all_done, void* data) {
        static_cast<std::vector<nyk_bool>*>(data)->push_back(all_done);
        return (int)NYK_SUCCESS;
    };
    ASSERT_EQ(nyk_flow_effects(chain, cb, &calls), NYK_SUCCESS);
    // 500 wide samples in pieces of 10 are 50 deliveries, and the callback is called for the steps
    // of each effect, not just once per delivery.
    ASSERT_GT(calls.size(), 100u);
    EXPECT_EQ(calls.back(), nyk_true);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), nyk_true), 1);
}

// State for stopping_callback: with left = 7 the seventh call ends the run, and calls tells
// whether the engine went on calling afterwards.
struct stop_after {
    int left;
    int calls = 0;
};

int stopping_callback(nyk_bool, void* data)
{
    auto* s = static_cast<stop_after*>(data);
    ++s->calls;
    // The decrement comes first, so left = 1 stops on the very first call. all_done is ignored.
    return --s->left > 0 ? NYK_SUCCESS : NYK_EOF;
}

TEST_F(Effects, CallbackStopsTheRunAndPendingAudioSurvivesToTheNext)
{
    g->bufsiz = 64;
    source(2000, 2, 10);
    ASSERT_EQ(add(integrate_h), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    stop_after stop{7};
    EXPECT_EQ(nyk_flow_effects(chain, stopping_callback, &stop), NYK_EOF);
    EXPECT_EQ(stop.calls, 7);
    EXPECT_LT(probe.out.size(), probe.data.size());
    /* The source still holds samples in the per-flow layout of its
     * consumer; they must come back interleaved for the next run. */
    EXPECT_GT(probe.pos, probe.out.size());

    ASSERT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);
    // The integrators keep their sums and the sink keeps its samples, so the two runs together
    // must equal one pass over the data. A lost, repeated or swapped sample would shift every
    // later sum.
    EXPECT_EQ(probe.out, per_channel(probe.data, 2, model_integrate));
}

TEST_F(Effects, PendingAudioKeepsItsPlaceWhenTheConsumerChangesBetweenRuns)
{
    g->bufsiz = 64;
    source(2000, 2, 10);
    ASSERT_EQ(add(offset_h), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    /* Steps: sink, offset, source, offset, sink, offset, source: the run
     * stops with the source holding one delivery in per-flow layout. */
    stop_after stop{7};
    EXPECT_EQ(nyk_flow_effects(chain, stopping_callback, &stop), NYK_EOF);

    /* Rebuild as the front end does between runs: keep the source and the
     * output slot, replace what lies between. */
    size_t const sent = probe.out.size();
    // The samples between obeg and oend are written but not yet consumed. This must be read before
    // the slots are changed below.
    size_t const src_pending = chain->effects[0][0].oend - chain->effects[0][0].obeg;
    size_t const mid_pending = chain->effects[1][0].oend - chain->effects[1][0].obeg;
    ASSERT_GT(src_pending, 0u);
    /* A one-to-one chain: every sample read is sent or pending somewhere. */
    EXPECT_EQ(sent + mid_pending + src_pending, probe.pos);
    // Popping keeps the sink alive for reuse, while the offset effect beneath it is deleted
    // together with the samples it still holds.
    nyk_effect_t* out = nyk_pop_effect_last(chain);
    nyk_delete_effect_last(chain);
    ASSERT_EQ(add(negate_h), NYK_SUCCESS);
    nyk_push_effect_last(chain, out);
    ASSERT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);

    // What had reached the sink went through the offset. The mid_pending samples after it vanished
    // with that effect, so the second part starts beyond them and goes through the complement,
    // which replaces it.
    signal_t expected =
        per_channel(signal_t(probe.data.begin(), probe.data.begin() + (long)sent), 2, model_offset);
    signal_t rest =
        model_negate(signal_t(probe.data.begin() + (long)(sent + mid_pending), probe.data.end()));
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(probe.out, expected);
}

/* A consumer may leave part of its input behind although it needs no
 * minimum: what it leaves must wait, not crowd out what follows. */
TEST_F(Effects, ConsumerLeavingARestLosesNothing)
{
    /* Deliveries of 22 samples in groups of 6 fill the buffer of 64 with
     * 4 samples left behind. */
    g->bufsiz = 64;
    // 399 wide samples are 133 whole groups of 3, so nothing may be left over at the end and the
    // output must equal the input.
    source(399, 2, 11);
    ASSERT_EQ(add(grouped_h, 3), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    ASSERT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);
    EXPECT_EQ(probe.out, probe.data);
}

/* A minimum the buffer can never hold in whole wide samples (17 samples of
 * stereo) must not stall the chain: a full buffer is all there is. */
TEST_F(Effects, MinimumAboveAFullBufferOfWideSamplesStillFlows)
{
    g->bufsiz = 17;
    source(300, 2, 3);
    // 17 is not above the buffer size, so the effect is accepted, but at most 16 samples of stereo
    // fit. The minimum is thus out of reach.
    ASSERT_EQ(add(imin_copy_h, 17), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    // If the chain stalls, the callback ends the run after 100000 steps, and the test fails where
    // it would otherwise hang.
    stop_after cap{100000};
    ASSERT_EQ(nyk_flow_effects(chain, stopping_callback, &cap), NYK_SUCCESS);
    EXPECT_EQ(probe.out, probe.data);
}

TEST_F(Effects, SmallerBufferBetweenRunsDropsWhatNoLongerFits)
{
    g->bufsiz = 64;
    source(500, 1);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    /* The first step flows the empty sink, the second drains the source. */
    stop_after stop{2};
    EXPECT_EQ(nyk_flow_effects(chain, stopping_callback, &stop), NYK_EOF);
    EXPECT_TRUE(probe.out.empty());
    g->bufsiz = 32;
    ASSERT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);
    EXPECT_TRUE(said(2, "source", "buffer size insufficient; buffered samples were dropped"));
    // The 64 waiting samples do not fit the new buffer of 32 and are lost as a whole. The source
    // has already moved on, so the output begins at sample 64.
    EXPECT_EQ(probe.out, signal_t(probe.data.begin() + 64, probe.data.end()));
}

/* ---- adding effects ----------------------------------------------------- */

TEST_F(Effects, NoEffectLeavesChainAndSignalAlone)
{
    source(10, 2);
    nyk_signalinfo_t const before = signal;
    // An effect without effect counts as added successfully, although no slot is made for it.
    ASSERT_EQ(add(no_effect_h), NYK_SUCCESS);
    EXPECT_EQ(chain->length, 1u);
    EXPECT_EQ(memcmp(&before, &signal, sizeof signal), 0);
    EXPECT_EQ(probe.starts, 1);
    // It was started, so its state must still be released through kill, and just once.
    EXPECT_EQ(probe.kills, 1);
    EXPECT_TRUE(said(3, "noeffect", "has no effect in this configuration"));
}

TEST_F(Effects, EveryFlowStartsFromTheStateOptionsLeft)
{
    signal.channels = 3;
    // snapshot_start sets param to 99, so copying flow 0's state after its start would give 7, 99,
    // 99 where 7, 7, 7 is wanted.
    ASSERT_EQ(add(snapshot_h, 7), NYK_SUCCESS);
    ASSERT_EQ(chain->length, 1u);
    EXPECT_EQ(probe.start_state, (std::vector<long>{7, 7, 7}));
    nyk_effect_t* slot = chain->effects[0];
    for (size_t f = 0; f < 3; ++f) {
        EXPECT_EQ(slot[f].flow, f);
        EXPECT_EQ(slot[f].flows, 3u);
        EXPECT_NE(slot[f].priv, nullptr);
        for (size_t o = 0; o < f; ++o)
            EXPECT_NE(slot[f].priv, slot[o].priv) << "each flow owns its state";
    }
    nyk_delete_effect_last(chain);
    // Each of the three flows is stopped, but kill runs once for the slot.
    EXPECT_EQ(probe.stops, 3);
    EXPECT_EQ(probe.kills, 1);
}

TEST_F(Effects, LaterFlowFailingToStartAddsNothingAndStopsTheStartedOnes)
{
    signal.channels = 3;
    probe.fail_start_at_flow = 2;
    // Built with make and not add, because after the refusal the record and its state are still
    // needed here to be freed.
    nyk_effect_t* effp = make(snapshot_h, 7);
    EXPECT_EQ(nyk_add_effect(chain, effp, &signal, &signal), NYK_EOF);
    EXPECT_EQ(chain->length, 0u);
    // Flows 0 and 1 started and flow 2 failed before it was counted, so two stops balance two
    // starts.
    EXPECT_EQ(probe.starts, 2);
    EXPECT_EQ(probe.stops, 2);
    nki_free(effp->priv);
    nki_free(effp);
}

TEST_F(Effects, FlagsDecideTheOutputSignal)
{
    double mult = 0.5;
    // Differs from the input in rate, channels and precision, so a row shows which of these its
    // flags let through to the result.
    nyk_signalinfo_t out{48000, 1, 24, 0, nullptr};
    struct row {
        unsigned flags;
        nyk_signalinfo_t expected;
    } const rows[] = {
        /* Nothing may change: everything follows the input, precision 32. */
        {0, {44100, 2, 32, 1001 * 2, &mult}},
        {NYK_EFF_KEEPS_VALUES, {44100, 2, 16, 2002, &mult}},
        {NYK_EFF_PRECISION, {44100, 2, 24, 2002, &mult}},
        {NYK_EFF_OWN_GAIN, {44100, 2, 32, 2002, nullptr}},
        /* 2002 samples of stereo are 1001 of mono. */
        {NYK_EFF_CHANNELS, {44100, 1, 32, 1001, &mult}},
        /* Per frame: 1001 / 44100 * 48000 = 1089.52, so 1090 frames (the
         * total rounded at once, 2179, would split one). */
        {NYK_EFF_SAMPLE_RATE, {48000, 2, 32, 2180, &mult}},
        /* Channels first: 1001 / 44100 * 48000 = 1089.52 */
        {NYK_EFF_CHANNELS | NYK_EFF_SAMPLE_RATE, {48000, 1, 32, 1090, &mult}},
        /* The effect owns its length. */
        {NYK_EFF_DURATION | NYK_EFF_CHANNELS, {44100, 1, 32, 0, &mult}},
    };
    for (const row& r : rows) {
        nyk_effect_handler_t h = plain_h;
        h.flags = r.flags | NYK_EFF_MULTICHANNEL;
        // Made anew for each row, since adding the effect overwrites it with the resulting signal.
        nyk_signalinfo_t in{44100, 2, 16, 2002, &mult};
        nyk_effect_t* effp = make(h);
        ASSERT_EQ(nyk_add_effect(chain, effp, &in, &out), NYK_SUCCESS);
        nki_free(effp);
        EXPECT_EQ(in.rate, r.expected.rate) << r.flags;
        EXPECT_EQ(in.channels, r.expected.channels) << r.flags;
        EXPECT_EQ(in.precision, r.expected.precision) << r.flags;
        EXPECT_EQ(in.length, r.expected.length) << r.flags;
        EXPECT_EQ(in.mult, r.expected.mult) << r.flags;
    }
    EXPECT_TRUE(said(4, "plain", "mult=0.5"));

    // An unknown length must not be scaled by the change of channels and rate as if it were a
    // number.
    nyk_signalinfo_t in{44100, 2, 16, NYK_LENGTH_UNKNOWN, nullptr};
    nyk_effect_handler_t h = plain_h;
    h.flags = NYK_EFF_CHANNELS | NYK_EFF_SAMPLE_RATE;
    nyk_effect_t* effp = make(h);
    ASSERT_EQ(nyk_add_effect(chain, effp, &in, &out), NYK_SUCCESS);
    nki_free(effp);
    EXPECT_EQ(in.length, NYK_LENGTH_UNKNOWN);
}

TEST_F(Effects, OnlyFlowZeroSeesTheUpstreamGain)
{
    double mult = 0.25;
    nyk_signalinfo_t in{44100, 2, 16, 100, &mult};
    nyk_effect_t* effp = make(counted_h);
    ASSERT_EQ(nyk_add_effect(chain, effp, &in, &in), NYK_SUCCESS);
    nki_free(effp);
    EXPECT_EQ(chain->effects[0][0].in_signal.mult, &mult);
    // Only one flow can reach the shared multiplier through its signal, although both start from
    // the same input.
    EXPECT_EQ(chain->effects[0][1].in_signal.mult, nullptr);
    EXPECT_EQ(chain->effects[0][0].global_info, &chain->global_info);
    EXPECT_EQ(chain->effects[0][1].in_encoding, &enc);
    EXPECT_EQ(probe.starts, 2);
}

TEST_F(Effects, OptionsSeeTheNameFirstAndDefaultsRefuseArguments)
{
    nyk_effect_t* effp = make(plain_h);
    char arg[] = "x";
    char* argv[] = {arg};
    // The count covers the arguments alone, without the effect's name: 0 is accepted here and 1 is
    // refused.
    EXPECT_EQ(nyk_effect_options(effp, 0, argv), NYK_SUCCESS);
    EXPECT_EQ(nyk_effect_options(effp, 1, argv), NYK_EOF);
    EXPECT_TRUE(said(1, "plain", "this effect takes no parameters"));
    nki_free(effp->priv);
    nki_free(effp);
}

TEST_F(Effects, TableGrowsByEightSlots)
{
    signal.channels = 1;
    std::vector<size_t> sizes;
    for (int i = 0; i < 17; ++i) {
        ASSERT_EQ(add(plain_h), NYK_SUCCESS);
        sizes.push_back(chain->table_size);
    }
    // sizes[i] is the table after i + 1 effects: the first 8 fit in 8 slots, the ninth needs 16
    // and the seventeenth 24.
    EXPECT_EQ(sizes[0], 8u);
    EXPECT_EQ(sizes[7], 8u);
    EXPECT_EQ(sizes[8], 16u);
    EXPECT_EQ(sizes[15], 16u);
    EXPECT_EQ(sizes[16], 24u);
    EXPECT_TRUE(said(5, "effects", "nyk_add_effect: extending effects table, new size = 8"));
    EXPECT_TRUE(said(5, "effects", "nyk_add_effect: extending effects table, new size = 24"));

    // Seven more fill the 24 slots. Popping one and adding another keeps the table full, so the
    // push has to extend it itself, to 32.
    for (int i = 0; i < 7; ++i)
        ASSERT_EQ(add(plain_h), NYK_SUCCESS);
    nyk_effect_t* last = nyk_pop_effect_last(chain);
    ASSERT_NE(last, nullptr);
    ASSERT_EQ(add(plain_h), NYK_SUCCESS);
    nyk_push_effect_last(chain, last);
    EXPECT_EQ(chain->length, 25u);
    EXPECT_EQ(chain->table_size, 32u);
    EXPECT_TRUE(said(5, "effects", "nyk_push_effect_last: extending effects table, new size = 32"));
    EXPECT_EQ(chain->effects[24], last);
}

TEST_F(Effects, ManySlotsStillPassAudioUnchanged)
{
    g->bufsiz = 128;
    source(3000, 2, 37);
    // With source and sink this makes 22 slots, so the table grows twice while effects are being
    // added and none may be damaged by the move.
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(add(plain_h), NYK_SUCCESS);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    ASSERT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);
    EXPECT_EQ(probe.out, probe.data);
}

/* ---- clips and teardown ------------------------------------------------- */

TEST_F(Effects, ClipsCountEveryFlowBetweenSourceAndDestination)
{
    signal.channels = 2;
    ASSERT_EQ(add(clipper_mc_h, 1000), NYK_SUCCESS);
    EXPECT_EQ(nyk_effects_clips(chain), 0u);
    ASSERT_EQ(add(clipper_mc_h, 2000), NYK_SUCCESS);
    EXPECT_EQ(nyk_effects_clips(chain), 0u) << "two slots: nothing between them";
    // The 2000 slot is taken off and pushed back last, so that it is the destination again. The
    // order becomes 1000, two flows of 3, 4, 2000, and the count between the ends is 3 + 3 + 4 =
    // 10.
    nyk_effect_t* last = nyk_pop_effect_last(chain);
    ASSERT_EQ(add(clipper_h, 3), NYK_SUCCESS); /* two flows of 3 */
    ASSERT_EQ(add(clipper_mc_h, 4), NYK_SUCCESS);
    nyk_push_effect_last(chain, last);
    EXPECT_EQ(nyk_effects_clips(chain), 10u);
    // Stopping a slot returns the sum over its flows, here 3 + 3.
    EXPECT_EQ(nyk_stop_effect(chain->effects[1]), 6u);

    messages.clear();
    nyk_delete_effects(chain);
    EXPECT_EQ(chain->length, 0u);
    EXPECT_TRUE(said(2, "clipper", "clipper clipped 6 samples; decrease volume?"));
    EXPECT_TRUE(said(2, "clipper", "clipper clipped 2000 samples; decrease volume?"));
}

TEST_F(Effects, DeletingASlotReportsWhatItStillHeld)
{
    g->bufsiz = 64;
    source(500, 2);
    ASSERT_EQ(add(sink_h), NYK_SUCCESS);
    // The first step finds the sink without input and the second fills the source's buffer, so 64
    // samples are still waiting when it is deleted.
    stop_after stop{2};
    nyk_flow_effects(chain, stopping_callback, &stop);
    nyk_effect_t* out = nyk_pop_effect_last(chain);
    nyk_delete_effect_last(chain);
    // The message counts wide samples: 64 samples of stereo are 32.
    EXPECT_TRUE(said(4, "source", "output buffer still held 32 samples; dropped."));
    nyk_delete_effect(out);
    EXPECT_EQ(chain->length, 0u);
}

/* ---- registry and pseudo-effects ---------------------------------------- */

TEST(EffectRegistry, FindsNamesIgnoringCaseAndEndsWithNull)
{
    const nyk_effect_fn_t* fns = nyk_get_effect_fns();
    size_t n = 0;
    while (fns[n])
        ++n;
    EXPECT_GE(n, 2u);
    const nyk_effect_handler_t* in = nyk_find_effect("INPUT");
    ASSERT_NE(in, nullptr);
    EXPECT_STREQ(in->name, "input");
    EXPECT_EQ(in->flags, 0x418u);
    const nyk_effect_handler_t* out = nyk_find_effect("Output");
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->flags, 0x410u);
    EXPECT_EQ(nyk_find_effect("no-such-effect"), nullptr);
}

TEST(EffectRegistry, StreamEffectsTakeOnlyAStreamOfTheRightMode)
{
    nyk_format_t reader{};
    reader.mode = 'r';
    nyk_format_t writer{};
    writer.mode = 'w';
    // A stream effect takes the stream pointer itself as its argument, disguised as a char*, and
    // not a file name.
    char* r_arg = reinterpret_cast<char*>(&reader);
    char* w_arg = reinterpret_cast<char*>(&writer);
    struct row {
        const char* effect;
        std::vector<char*> args;
        int expected;
    } const rows[] = {
        {"input", {r_arg}, NYK_SUCCESS},  {"input", {w_arg}, NYK_EOF},
        {"input", {}, NYK_EOF},           {"input", {r_arg, r_arg}, NYK_EOF},
        {"output", {w_arg}, NYK_SUCCESS}, {"output", {r_arg}, NYK_EOF},
        {"output", {}, NYK_EOF},
    };
    for (const row& r : rows) {
        nyk_effect_t* effp = nyk_create_effect(nyk_find_effect(r.effect));
        EXPECT_EQ(nyk_effect_options(effp, (int)r.args.size(), r.args.data()), r.expected)
            << r.effect << " with " << r.args.size() << " arguments";
        // These effects are not added to a chain, so the test frees both the state and the record,
        // whether the options were accepted or not.
        nki_free(effp->priv);
        nki_free(effp);
    }
}

/* ---- the library's stream pseudo-effects on memory streams ------------- */

std::string pack_s32(const signal_t& x)
{
    std::string bytes;
    // Four bytes per sample, lowest first, with no header: the value 1 becomes 01 00 00 00.
    for (int32_t v : x)
        nyk_test::put_le32(bytes, (uint32_t)v);
    return bytes;
}

class StreamEffects : public Effects
{
  protected:
    nyk_format_t* open_input(std::string& bytes, unsigned ch)
    {
        // The bytes carry no header, so rate, channels and encoding have to be supplied by the
        // caller.
        nyk_signalinfo_t sig{8000, ch, 0, 0, nullptr};
        nyk_encodinginfo_t e{};
        e.encoding = NYK_ENCODING_SIGN2;
        e.bits_per_sample = 32;
        e.compression = HUGE_VAL;
        return nyk_open_mem_read(bytes.data(), bytes.size(), &sig, &e, "s32");
    }

    int add_stream(const char* name, nyk_format_t* ft)
    {
        nyk_effect_t* effp = nyk_create_effect(nyk_find_effect(name));
        char* argv[] = {reinterpret_cast<char*>(ft)};
        int r = nyk_effect_options(effp, 1, argv);
        // Adding is tried only after the options accepted the stream. Unlike add(), this passes
        // the stream's own signal as the wanted output, and a failure at either stage leaves the
        // state to be freed here.
        if (r == NYK_SUCCESS)
            r = nyk_add_effect(chain, effp, &signal, &ft->signal);
        if (r != NYK_SUCCESS)
            nki_free(effp->priv);
        nki_free(effp);
        return r;
    }
};

TEST_F(StreamEffects, InputThroughPerChannelEffectToOutput)
{
    g->bufsiz = 100;
    signal_t const data = nyk_test::gen_samples(1234, 2, 3);
    std::string bytes = pack_s32(data);
    nyk_format_t* in = open_input(bytes, 2);
    ASSERT_NE(in, nullptr);
    // The chain starts from the signal of the opened stream, not from the fixture's default of
    // 44100.
    signal = in->signal;
    char* out_bytes = nullptr;
    size_t out_size = 0;
    nyk_format_t* out =
        nyk_open_memstream_write(&out_bytes, &out_size, &in->signal, &in->encoding, "s32", nullptr);
    ASSERT_NE(out, nullptr);

    ASSERT_EQ(add_stream("input", in), NYK_SUCCESS);
    ASSERT_EQ(add(offset_h), NYK_SUCCESS);
    ASSERT_EQ(add_stream("output", out), NYK_SUCCESS);
    EXPECT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_SUCCESS);
    // The effects hold pointers to both streams, so they go before the streams are closed. out
    // must be closed before out_bytes and out_size are read, since buffered output may only arrive
    // there on closing.
    nyk_delete_effects(chain);
    nyk_close(in);
    nyk_close(out);
    EXPECT_EQ(std::string(out_bytes, out_size), pack_s32(per_channel(data, 2, model_offset)));
    free(out_bytes);
}

TEST_F(StreamEffects, WriteFailureEndsTheRunWithAMessage)
{
    g->bufsiz = 100;
    signal_t const data = nyk_test::gen_samples(5000, 1, 3);
    std::string bytes = pack_s32(data);
    nyk_format_t* in = open_input(bytes, 1);
    ASSERT_NE(in, nullptr);
    signal = in->signal;
    // 64 bytes hold 16 samples of 4 bytes each, far fewer than the 5000 to be written.
    std::vector<char> small(64);
    nyk_format_t* out =
        nyk_open_mem_write(small.data(), small.size(), &in->signal, &in->encoding, "s32", nullptr);
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(add_stream("input", in), NYK_SUCCESS);
    ASSERT_EQ(add_stream("output", out), NYK_SUCCESS);
    EXPECT_EQ(nyk_flow_effects(chain, nullptr, nullptr), NYK_EOF);
    // Only the level and the module are checked, so the wording of the message may change.
    EXPECT_TRUE(
        std::any_of(messages.all().begin(), messages.all().end(), [](const nyk_test::Message& m) {
            return m.level == 1 && m.module == "output";
        }));
    EXPECT_LT(in->olength, data.size()) << "input is not read on after the output failed";
    EXPECT_EQ(chain->effects[1][0].oend, 0u) << "a failed write leaves nothing behind";
    nyk_delete_effects(chain);
    nyk_close(in);
    nyk_close(out);
}

} // namespace
