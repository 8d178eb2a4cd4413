/* Cost of the effects engine itself: ten minutes of stereo audio in memory
 * through source -> 4 pass-through per-channel effects -> sink, against a
 * plain loop that makes exactly the copies the chain makes (source into the
 * scratch buffer, de-interleave, one copy per effect and channel,
 * re-interleave, sink) with no scheduler in between.
 *
 * The source and sink are mock effects copying from and to memory, so the
 * figures measure the engine and not stream I/O.  Throughput is reported in
 * samples per second (items_per_second); the closing lines give the median
 * pass of each and their ratio.
 */
#include "nyk/nyk.h"
#include "nyk_i.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

constexpr unsigned channels = 2;
constexpr size_t wide_samples = 10 * 60 * 44100;
constexpr size_t total_samples = wide_samples * channels;
constexpr size_t pass_effects = 4;

std::vector<nyk_sample_t>& input()
{
    static std::vector<nyk_sample_t> v = [] {
        std::vector<nyk_sample_t> s(total_samples);
        uint32_t x = 1;
        for (auto& y : s)
            y = (nyk_sample_t)(x = x * 1664525u + 1013904223u);
        return s;
    }();
    return v;
}

std::vector<nyk_sample_t>& output()
{
    static std::vector<nyk_sample_t> v(total_samples);
    return v;
}

struct io_priv {
    size_t pos;
};
static_assert(std::is_trivially_copyable_v<io_priv>);

int source_drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    auto* p = static_cast<io_priv*>(effp->priv);
    size_t n = std::min(*osamp - *osamp % channels, total_samples - p->pos);
    memcpy(obuf, input().data() + p->pos, n * sizeof(nyk_sample_t));
    p->pos += n;
    *osamp = n;
    return n ? NYK_SUCCESS : NYK_EOF;
}

int sink_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t*, size_t* isamp,
              size_t* osamp) noexcept
{
    auto* p = static_cast<io_priv*>(effp->priv);
    size_t n = std::min(*isamp, total_samples - p->pos);
    memcpy(output().data() + p->pos, ibuf, n * sizeof(nyk_sample_t));
    p->pos += n;
    *isamp = n;
    *osamp = 0;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t source_h = {
    .name = "source",
    .usage = nullptr,
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_DURATION,
    .getopts = nullptr,
    .start = nullptr,
    .flow = nullptr,
    .drain = source_drain,
    .stop = nullptr,
    .kill = nullptr,
    .priv_size = sizeof(io_priv),
};
const nyk_effect_handler_t sink_h = {
    .name = "sink",
    .usage = nullptr,
    .flags = NYK_EFF_MULTICHANNEL,
    .getopts = nullptr,
    .start = nullptr,
    .flow = sink_flow,
    .drain = nullptr,
    .stop = nullptr,
    .kill = nullptr,
    .priv_size = sizeof(io_priv),
};
/* No operations: the engine's defaults make it a per-channel copy. */
const nyk_effect_handler_t pass_h = {
    .name = "pass",
    .usage = nullptr,
    .flags = 0,
    .getopts = nullptr,
    .start = nullptr,
    .flow = nullptr,
    .drain = nullptr,
    .stop = nullptr,
    .kill = nullptr,
    .priv_size = 0,
};

/* Wall time of every pass; the summary takes the median, which a busy
 * machine disturbs less than the mean or the best. */
std::map<std::string, std::vector<double>> pass_seconds;

void note_pass(const std::string& name, double seconds) { pass_seconds[name].push_back(seconds); }

double median_seconds(const std::string& name)
{
    auto it = pass_seconds.find(name);
    if (it == pass_seconds.end() || it->second.empty())
        return 0;
    std::vector<double> v = it->second;
    std::nth_element(v.begin(), v.begin() + (long)(v.size() / 2), v.end());
    return v[v.size() / 2];
}

void add(nyk_effects_chain_t* chain, const nyk_effect_handler_t& h, nyk_signalinfo_t* signal)
{
    nyk_effect_t* effp = nyk_create_effect(&h);
    if (nyk_add_effect(chain, effp, signal, signal) != NYK_SUCCESS)
        abort();
    nki_free(effp);
}

void run_chain(size_t bufsiz)
{
    nyk_get_globals()->bufsiz = bufsiz;
    nyk_encodinginfo_t enc{};
    nyk_signalinfo_t signal{44100, channels, 32, total_samples, nullptr};
    nyk_effects_chain_t* chain = nyk_create_effects_chain(&enc, &enc);
    add(chain, source_h, &signal);
    for (size_t i = 0; i < pass_effects; ++i)
        add(chain, pass_h, &signal);
    add(chain, sink_h, &signal);
    if (nyk_flow_effects(chain, nullptr, nullptr) != NYK_SUCCESS)
        abort();
    nyk_delete_effects_chain(chain);
}

/* The same copies without a scheduler: per buffer of bufsiz samples, the
 * source fills the scratch buffer, which is split into one region per
 * channel; each effect copies every channel's region into the next buffer,
 * the last one into the scratch buffer, which is re-interleaved for the
 * sink. */
void run_loop(size_t bufsiz)
{
    std::vector<nyk_sample_t> scratch(bufsiz);
    std::vector<std::vector<nyk_sample_t>> slots(pass_effects + 1,
                                                 std::vector<nyk_sample_t>(bufsiz));
    size_t const region = bufsiz / channels;
    size_t const chunk = region * channels;
    for (size_t pos = 0; pos < total_samples;) {
        size_t const n = std::min(chunk, total_samples - pos);
        size_t const wide = n / channels;
        memcpy(scratch.data(), input().data() + pos, n * sizeof(nyk_sample_t));
        nyk_sample_t* left = slots[0].data();
        nyk_sample_t* right = slots[0].data() + region;
        for (size_t j = 0; j < wide; ++j) {
            left[j] = scratch[2 * j];
            right[j] = scratch[2 * j + 1];
        }
        for (size_t e = 1; e <= pass_effects; ++e) {
            nyk_sample_t* dst = e == pass_effects ? scratch.data() : slots[e].data();
            for (unsigned c = 0; c < channels; ++c)
                memcpy(dst + c * region, slots[e - 1].data() + c * region,
                       wide * sizeof(nyk_sample_t));
        }
        nyk_sample_t* out = slots[pass_effects].data();
        for (size_t j = 0; j < wide; ++j) {
            out[2 * j] = scratch[j];
            out[2 * j + 1] = scratch[region + j];
        }
        memcpy(output().data() + pos, out, n * sizeof(nyk_sample_t));
        pos += n;
    }
}

template <void (*Run)(size_t)> void bm(benchmark::State& state, const char* name)
{
    size_t const bufsiz = (size_t)state.range(0);
    input();
    output();
    for (auto _ : state) {
        auto const t0 = std::chrono::steady_clock::now();
        Run(bufsiz);
        std::chrono::duration<double> const dt = std::chrono::steady_clock::now() - t0;
        note_pass(std::string(name) + "/" + std::to_string(bufsiz), dt.count());
        benchmark::DoNotOptimize(output().data());
        benchmark::ClobberMemory();
    }
    if (output() != input())
        state.SkipWithError("output differs from input");
    state.SetItemsProcessed((int64_t)(state.iterations() * total_samples));
}

void BM_chain(benchmark::State& state) { bm<run_chain>(state, "chain"); }
void BM_loop(benchmark::State& state) { bm<run_loop>(state, "loop"); }

BENCHMARK(BM_loop)->Arg(8192)->Arg(1024)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_chain)->Arg(8192)->Arg(1024)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace

int main(int argc, char** argv)
{
    nyk_get_globals()->verbosity = 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (size_t bufsiz : {8192, 1024}) {
        double const chain = median_seconds("chain/" + std::to_string(bufsiz));
        double const loop = median_seconds("loop/" + std::to_string(bufsiz));
        if (chain <= 0 || loop <= 0)
            continue;
        printf("bufsiz %5zu: chain %.1f Msamples/s, plain loop %.1f Msamples/s, "
               "chain/loop time %.2fx (target <= 1.5x at 8192)\n",
               bufsiz, total_samples / chain / 1e6, total_samples / loop / 1e6, chain / loop);
    }
    /* The runs above take all loop passes before all chain passes, so a
     * machine whose load changes in between skews their ratio; pairs run
     * back to back are compared one by one instead. */
    for (size_t bufsiz : {8192, 1024}) {
        std::vector<double> ratios;
        for (int pair = 0; pair < 15; ++pair) {
            auto const t0 = std::chrono::steady_clock::now();
            run_loop(bufsiz);
            auto const t1 = std::chrono::steady_clock::now();
            run_chain(bufsiz);
            auto const t2 = std::chrono::steady_clock::now();
            ratios.push_back(std::chrono::duration<double>(t2 - t1).count() /
                             std::chrono::duration<double>(t1 - t0).count());
        }
        std::sort(ratios.begin(), ratios.end());
        printf("bufsiz %5zu: chain/loop time of back-to-back pairs: median %.2fx "
               "(quartiles %.2fx .. %.2fx, 15 pairs)\n",
               bufsiz, ratios[7], ratios[3], ratios[11]);
    }
    return 0;
}
