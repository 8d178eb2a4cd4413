/* Throughput of the dither effect on one core: ten minutes of 44.1 kHz
 * stereo (24-bit noise at about -12 dBFS) reduced to 16 bits, one effect
 * instance per channel as the chain runs it, in buffers of 8192 samples,
 * beside a plain copy of the same samples in the same buffers.
 *
 * Modes: the copy, TPDF, sloped TPDF, TPDF under -a (dithering all the
 * way, since every sample has low bits), and every noise shaper at its own
 * rate; the 20-tap FIR shapers are the longest.  items_per_second counts
 * samples; `realtime` is how many times faster than the ten minutes play.
 */
#include "nyk/nyk.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr unsigned channels = 2;
constexpr size_t wide_samples = 10 * 60 * 44100;
constexpr size_t block = 8192;
constexpr double seconds = 600;

/* One channel after the other, as the chain hands them to the flows. */
const std::vector<nyk_sample_t>& input()
{
    static const std::vector<nyk_sample_t> v = [] {
        std::vector<nyk_sample_t> s(wide_samples * channels);
        uint32_t x = 1;
        for (auto& y : s) {
            x = x * 1664525u + 1013904223u;
            y = (nyk_sample_t)((int32_t)x >> 10) & ~0xff;
        }
        return s;
    }();
    return v;
}

void copy(benchmark::State& state)
{
    const std::vector<nyk_sample_t>& in = input();
    std::vector<nyk_sample_t> out(block);
    for (auto _ : state)
        for (size_t pos = 0; pos < in.size(); pos += block) {
            const size_t n = std::min(block, in.size() - pos);
            memcpy(out.data(), in.data() + pos, n * sizeof(nyk_sample_t));
            benchmark::DoNotOptimize(out.data());
            benchmark::ClobberMemory();
        }
    state.SetItemsProcessed((int64_t)(state.iterations() * in.size()));
    state.counters["realtime"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

struct mode {
    const char* name;
    std::vector<std::string> args;
    double rate;
};

void dither(benchmark::State& state, const mode* m)
{
    const std::vector<nyk_sample_t>& in = input();
    std::vector<nyk_sample_t> out(block);
    std::vector<char*> argv;
    for (const std::string& a : m->args)
        argv.push_back(const_cast<char*>(a.c_str()));
    nyk_effect_t* flows[channels];
    for (unsigned c = 0; c < channels; ++c) {
        flows[c] = nyk_create_effect(nyk_find_effect("dither"));
        nyk_effect_t* e = flows[c];
        if (nyk_effect_options(e, (int)argv.size(), argv.data()) != NYK_SUCCESS) {
            state.SkipWithError("options refused");
            return;
        }
        e->in_signal = {m->rate, 1, 24, 0, nullptr};
        e->out_signal = e->in_signal;
        e->out_signal.precision = 16;
        e->flow = c;
        e->flows = 1;
        if (e->handler.start(e) != NYK_SUCCESS) {
            state.SkipWithError("start failed");
            return;
        }
    }
    for (auto _ : state)
        for (unsigned c = 0; c < channels; ++c) {
            const nyk_sample_t* ch = in.data() + c * wide_samples;
            for (size_t pos = 0; pos < wide_samples; pos += block) {
                size_t isamp = std::min(block, wide_samples - pos), osamp = block;
                flows[c]->handler.flow(flows[c], ch + pos, out.data(), &isamp, &osamp);
                benchmark::DoNotOptimize(out.data());
                benchmark::ClobberMemory();
            }
        }
    /* Instances outside a chain: stop them and free what create gave. */
    for (nyk_effect_t* e : flows) {
        e->handler.stop(e);
        std::free(e->priv);
        std::free(e);
    }
    state.SetItemsProcessed((int64_t)(state.iterations() * in.size()));
    state.counters["realtime"] =
        benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
}

const mode modes[] = {
    {"tpdf", {}, 44100},
    {"sloped", {"-S"}, 44100},
    {"auto", {"-a"}, 44100},
    {"lipshitz@44100", {"-f", "lipshitz"}, 44100},
    {"f-weighted@46000", {"-f", "f-weighted"}, 46000},
    {"modified-e-weighted@46000", {"-f", "modified-e-weighted"}, 46000},
    {"improved-e-weighted@46000", {"-f", "improved-e-weighted"}, 46000},
    {"gesemann@48000", {"-f", "gesemann"}, 48000},
    {"shibata@48000", {"-f", "shibata"}, 48000},
    {"shibata@44100", {"-f", "shibata"}, 44100},
    {"low-shibata@44100", {"-f", "low-shibata"}, 44100},
    {"high-shibata@44100", {"-f", "high-shibata"}, 44100},
};

} // namespace

int main(int argc, char** argv)
{
    nyk_get_globals()->verbosity = 1;
    nyk_get_globals()->ranqd1 = 1;
    benchmark::RegisterBenchmark("copy", copy)->Unit(benchmark::kMillisecond);
    for (const mode& m : modes)
        benchmark::RegisterBenchmark((std::string("dither/") + m.name).c_str(), dither, &m)
            ->Unit(benchmark::kMillisecond);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
