/* Throughput of the sigma-delta modulator on one core, per filter: plain
 * mode, and the trellis with 8 and with 32 paths (order 16, latency 1024).
 * Each iteration modulates one chain buffer of 8192 samples of a -6 dBFS
 * 1 kHz tone at the filter's own rate, as the sdm effect does for one
 * channel.  items_per_second is samples per second; `realtime_stereo` is
 * that over twice the rate (how many times faster than a stereo stream of
 * that rate plays).
 */
#include "dsp/sdm.h"
#include "nyk/nyk.h"

#include <benchmark/benchmark.h>
#include <cmath>
#include <string>
#include <vector>

namespace
{

constexpr size_t buffer_samples = 8192;

struct mode {
    const char* name;
    unsigned order, num, lat;
};

constexpr mode modes[] = {
    {"plain", 0, 0, 0},
    {"trellis8", 16, 8, 1024},
    {"trellis32", 16, 32, 1024},
};

void run(benchmark::State& state, const sdm_filter_t* f, const mode* m)
{
    std::vector<nyk_sample_t> in(buffer_samples * 16), out(buffer_samples);
    const double amp = std::pow(10, -6.0 / 20) * 2147483647.0;
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = (nyk_sample_t)std::lround(amp * std::sin(2 * M_PI * 1000.0 * (double)i / f->freq));
    sdm_t* p = sdm_init(f->name, f->freq, m->order, m->num, m->lat);
    size_t pos = 0;
    for (auto _ : state) {
        size_t il = buffer_samples, ol = buffer_samples;
        sdm_process(p, in.data() + pos, out.data(), &il, &ol);
        benchmark::DoNotOptimize(out.data());
        pos = (pos + buffer_samples) % in.size();
    }
    sdm_close(p);
    state.SetItemsProcessed((int64_t)(state.iterations() * buffer_samples));
    state.counters["realtime_stereo"] = benchmark::Counter(
        (double)buffer_samples / (2.0 * f->freq), benchmark::Counter::kIsIterationInvariantRate);
}

} // namespace

int main(int argc, char** argv)
{
    /* Lost trellis paths are expected with a tone this clean and would
     * only clutter the table. */
    nyk_get_globals()->verbosity = 1;
    for (const mode& m : modes)
        for (const sdm_filter_t& f : sdm_filters) {
            const std::string name =
                std::string(m.name) + "/" + f.name + "@" + std::to_string(f.freq);
            benchmark::RegisterBenchmark(name.c_str(), run, &f, &m);
        }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
