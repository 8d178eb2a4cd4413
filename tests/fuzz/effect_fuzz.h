/* The body of the effects' libFuzzer entry points: runs one effect, with
 * arguments made from the input, in a chain between a source of a short
 * generated signal and a sink that counts what arrives.  The first input
 * byte chooses the signal (bit 0: one or two channels, bits 1-2: the rate),
 * the rest is the effect's file or its argument list.  A crash, hang,
 * sanitizer report or more output than the effect can make of its input is
 * a bug. */
#ifndef NYK_EFFECT_FUZZ_H
#define NYK_EFFECT_FUZZ_H

#include "fuzz_init.h"
#include "nyk/nyk.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/mman.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace effect_fuzz
{

struct signal_t {
    unsigned channels;
    double rate;
    uint64_t frames;
};

/* The signal the first byte asks for: a fraction of a second, so that a
 * run stays quick while still filling several blocks of the block-wise
 * effects. */
inline signal_t signal_of(uint8_t config)
{
    static const double rates[] = {8000, 44100, 48000, 11025};
    return {1u + (config & 1u), rates[(config >> 1) & 3u], 5000};
}

struct plan_t {
    const char* effect;
    std::vector<std::string> args; /* without the effect's name */
    signal_t signal;
    /* Most samples the sink may receive.  Past it, an effect of a known
     * output length is at fault (trap), and so it is when a run that
     * succeeds ends short of it: a lost tail.  An effect whose output the
     * arguments choose is only stopped there. */
    uint64_t limit;
    bool known_length;
};

namespace detail
{

struct probe {
    const plan_t* plan;
    uint64_t pos; /* samples delivered by the source */
    uint64_t received;
    bool all_lowest; /* every sample received was NYK_SAMPLE_MIN */
};

struct mock_priv {
    probe* p;
};
static_assert(std::is_trivially_copyable_v<mock_priv>);

inline probe& of(nyk_effect_t* effp) { return *static_cast<mock_priv*>(effp->priv)->p; }

/* Noise with a tone in it, the same on every run. */
inline nyk_sample_t sample_at(uint64_t i)
{
    uint32_t x = (uint32_t)i * 2654435761u + 12345u;
    x ^= x >> 15;
    const int32_t noise = (int32_t)(x % 65536u) - 32768;
    const int32_t tone = (int32_t)((i % 64) < 32 ? 1 << 28 : -(1 << 28));
    return tone + noise * 256;
}

inline int source_drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    probe& p = of(effp);
    const uint64_t total = p.plan->signal.frames * p.plan->signal.channels;
    const size_t ch = p.plan->signal.channels;
    uint64_t n = (*osamp / ch) * ch;
    if (n > total - p.pos)
        n = total - p.pos;
    for (uint64_t i = 0; i < n; ++i, ++p.pos)
        obuf[i] = sample_at(p.pos);
    *osamp = (size_t)n;
    return n ? NYK_SUCCESS : NYK_EOF;
}

inline int source_start(nyk_effect_t* effp) noexcept
{
    effp->out_signal.length = effp->in_signal.length;
    return NYK_SUCCESS;
}

inline int sink_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t*, size_t* isamp,
                     size_t* osamp) noexcept
{
    probe& p = of(effp);
    for (size_t i = 0; i < *isamp && p.all_lowest; ++i)
        p.all_lowest = ibuf[i] == NYK_SAMPLE_MIN;
    p.received += *isamp;
    if (p.received > p.plan->limit && p.plan->known_length)
        __builtin_trap();
    *osamp = 0;
    return NYK_SUCCESS;
}

inline int step(nyk_bool, void* data)
{
    const probe& p = *static_cast<const probe*>(data);
    return p.received > p.plan->limit ? NYK_EOF : NYK_SUCCESS;
}

inline const nyk_effect_handler_t* source_handler()
{
    static const nyk_effect_handler_t h = {
        .name = "fuzz_source",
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
        .name = "fuzz_sink",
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

/* A record whose add failed still owns its priv. */
inline void discard(nyk_effect_t* e)
{
    if (e->handler.kill)
        e->handler.kill(e);
    std::free(e->priv);
    std::free(e);
}

} // namespace detail

/* Runs the plan once; nothing is reported, the sanitizers and the limit
 * are the judges. */
inline void run(const plan_t& plan)
{
    using namespace detail;
    fuzz_init_library();
    probe pr{&plan, 0, 0, true};
    nyk_encodinginfo_t enc;
    nyk_init_encodinginfo(&enc);
    enc.encoding = NYK_ENCODING_SIGN2;
    enc.bits_per_sample = 16;
    nyk_effects_chain_t* chain = nyk_create_effects_chain(&enc, &enc);
    nyk_signalinfo_t running{plan.signal.rate, plan.signal.channels, 16,
                             plan.signal.frames * plan.signal.channels, nullptr};
    nyk_signalinfo_t out = running;
    out.length = 0;

    auto add = [&](nyk_effect_t* e) {
        if (nyk_add_effect(chain, e, &running, &out) != NYK_SUCCESS) {
            discard(e);
            return false;
        }
        std::free(e);
        return true;
    };
    auto add_mock = [&](const nyk_effect_handler_t* h) {
        nyk_effect_t* e = nyk_create_effect(h);
        static_cast<mock_priv*>(e->priv)->p = &pr;
        return add(e);
    };

    bool built = add_mock(source_handler());
    if (built) {
        nyk_effect_t* e = nyk_create_effect(nyk_find_effect(plan.effect));
        std::vector<char*> argv;
        for (const std::string& a : plan.args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (nyk_effect_options(e, (int)plan.args.size(), argv.data()) != NYK_SUCCESS) {
            discard(e);
            built = false;
        } else
            built = add(e);
    }
    /* The signal swings both ways, so output of nothing but the lowest
     * value is nan turned into samples, not a loud setting. */
    if (built && add_mock(sink_handler()) && nyk_flow_effects(chain, step, &pr) == NYK_SUCCESS &&
        plan.known_length && (pr.received != plan.limit || (pr.received && pr.all_lowest)))
        __builtin_trap();
    nyk_delete_effects_chain(chain);
}

/* A name under which the effect can open bytes as a file: an anonymous
 * memory file, rewritten for every input, so that nothing touches the
 * disk. */
inline std::string as_file(const uint8_t* data, size_t size)
{
    static const int fd = memfd_create("effect-fuzz", 0);
    if (fd < 0 || ftruncate(fd, 0) != 0)
        std::abort();
    for (size_t done = 0; done < size;) {
        const ssize_t n = pwrite(fd, data + done, size - done, (off_t)done);
        if (n <= 0)
            std::abort();
        done += (size_t)n;
    }
    return "/proc/self/fd/" + std::to_string(fd);
}

/* The words of a text, split at any of the separators, as an argument
 * list; at most `most` of them, so that a long input stays a quick one. */
inline std::vector<std::string> words(const uint8_t* data, size_t size,
                                      const char* separators = " \n\t\r", size_t most = 64)
{
    std::vector<std::string> out;
    std::string word;
    for (size_t i = 0; i <= size && out.size() < most; ++i) {
        const char c = i < size ? (char)data[i] : '\0';
        if (c == '\0' || std::strchr(separators, c)) {
            if (!word.empty())
                out.push_back(word);
            word.clear();
        } else
            word += c;
    }
    return out;
}

} // namespace effect_fuzz

#endif
