/* Throughput of the sample conversions on one core, in samples per second
 * (items_per_second) and bytes per second of the stored representation
 * (bytes_per_second).  Each benchmark converts one chain buffer of 8192
 * samples per iteration, as a format handler does.
 *
 * The loops are written the way handlers write them: restrict-qualified
 * buffers and a local clip counter added to the stream's afterwards, so that
 * the compiler is free to vectorise.
 */
#include "nyk/nyk.h"

#include <benchmark/benchmark.h>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace
{

// Every vector, loop and item count below uses this length, so input and output sizes always
// agree; packed 24-bit buffers hold three times as many bytes.
constexpr size_t buffer_samples = 8192;

/* Full-range samples with a sprinkling of values that clip in every
 * narrowing, as loud material has. */
std::vector<nyk_sample_t> samples()
{
    // The fixed seed makes each call return the same samples, so all conversions are measured on
    // the same material and runs can be compared.
    std::mt19937 rng(1);
    std::vector<nyk_sample_t> v(buffer_samples);
    for (auto& x : v)
        x = (nyk_sample_t)rng();
    // Plants the maximum at indices 0, 97, 194 .. 8148, which is 85 of the 8192 samples or about
    // 1%. As 97 is odd, the planted values do not stay in one lane of a vectorised loop.
    for (size_t i = 0; i < v.size(); i += 97)
        v[i] = NYK_SAMPLE_MAX;
    return v;
}

// Builds the input of the decoding benchmarks by running the opposite conversion over samples(),
// so the stored values are ones an encoder really produces. The clips counted here belong to the
// preparation and are dropped.
template <typename T> std::vector<T> stored(T (*from)(nyk_sample_t, uint64_t&))
{
    uint64_t clips = 0;
    std::vector<T> v;
    for (nyk_sample_t x : samples())
        v.push_back(from(x, clips));
    return v;
}

// F is a template argument rather than a run-time pointer, so the compiler knows the callee and
// can inline it into the loop; an indirect call per sample would swamp the conversion.
template <typename In, nyk_sample_t (*F)(In)>
__attribute__((noinline)) void to_samples(const In* __restrict in, nyk_sample_t* __restrict out,
                                          size_t n)
{
    for (size_t i = 0; i < n; ++i)
        out[i] = F(in[i]);
}

template <typename In, typename Out, Out (*F)(In, uint64_t&)>
__attribute__((noinline)) void convert_clip(const In* __restrict in, Out* __restrict out, size_t n,
                                            uint64_t& clips_out)
{
    uint64_t clips = 0;
    for (size_t i = 0; i < n; ++i)
        out[i] = F(in[i], clips);
    // Adds to the caller's total rather than setting it, so the count grows over all iterations of
    // a benchmark.
    clips_out += clips;
}

/* 24-bit data travels packed, three bytes a sample, little-endian. */
__attribute__((noinline)) void s24_to_samples(const uint8_t* __restrict in,
                                              nyk_sample_t* __restrict out, size_t n)
{
    // The bytes 56 34 12 become 0x123456. The top eight bits stay zero, so a negative sample
    // arrives without sign extension: FF FF FF gives 0x00FFFFFF.
    for (size_t i = 0; i < n; ++i, in += 3)
        out[i] = nyk_s24_to_sample(in[0] | (uint32_t)in[1] << 8 | (uint32_t)in[2] << 16);
}

__attribute__((noinline)) void samples_to_s24(const nyk_sample_t* __restrict in,
                                              uint8_t* __restrict out, size_t n,
                                              uint64_t& clips_out)
{
    uint64_t clips = 0;
    for (size_t i = 0; i < n; ++i, out += 3) {
        // Only the low 24 bits are stored: -2 is 0xFFFFFFFE as unsigned and goes out as FE FF FF.
        uint32_t v = (uint32_t)nyk_sample_to_s24(in[i], clips);
        out[0] = (uint8_t)v;
        out[1] = (uint8_t)(v >> 8);
        out[2] = (uint8_t)(v >> 16);
    }
    clips_out += clips;
}

/* Converts one buffer per iteration and reports the figures. */
template <typename Convert>
void run(benchmark::State& state, const void* out, size_t stored_bytes, const uint64_t& clips,
         Convert convert)
{
    for (auto _ : state) {
        convert();
        // Letting the pointer escape and then clobbering memory forces the output to be written in
        // each iteration; otherwise the optimiser could drop stores that nobody reads.
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    // clips is taken by reference because convert() updates the caller's counter during the loop;
    // using it here keeps the counting from being optimised away.
    benchmark::DoNotOptimize(clips);
    state.SetItemsProcessed((int64_t)(state.iterations() * buffer_samples));
    // stored_bytes is the width of the encoded side in both directions, so decoding and encoding
    // the same format give comparable byte rates. For 16-bit data it is 2, or 16384 bytes per
    // iteration.
    state.SetBytesProcessed((int64_t)(state.iterations() * buffer_samples * stored_bytes));
}

// Stored is deduced from make and may differ from In, the parameter type of F. The values are
// converted to In before timing starts, while the byte rate still counts sizeof(Stored).
template <typename In, nyk_sample_t (*F)(In), typename Stored>
void bench_to(benchmark::State& state, Stored (*make)(nyk_sample_t, uint64_t&))
{
    std::vector<Stored> raw = stored(make);
    std::vector<In> in(raw.begin(), raw.end());
    std::vector<nyk_sample_t> out(buffer_samples);
    const uint64_t no_clips = 0;
    run(state, out.data(), sizeof(Stored), no_clips,
        [&] { to_samples<In, F>(in.data(), out.data(), buffer_samples); });
}

// For decoders that take a clip counter themselves. The lambda and run() share the one clips
// variable, so the count made in the loop is the one kept alive.
template <typename In, nyk_sample_t (*F)(In, uint64_t&)>
void bench_to_clip(benchmark::State& state, In (*make)(nyk_sample_t, uint64_t&))
{
    std::vector<In> in = stored(make);
    std::vector<nyk_sample_t> out(buffer_samples);
    uint64_t clips = 0;
    run(state, out.data(), sizeof(In), clips,
        [&] { convert_clip<In, nyk_sample_t, F>(in.data(), out.data(), buffer_samples, clips); });
}

template <typename Out, Out (*F)(nyk_sample_t, uint64_t&)> void bench_from(benchmark::State& state)
{
    // Prepared before run() starts the timed loop, so generating the samples costs the figures
    // nothing.
    std::vector<nyk_sample_t> in = samples();
    std::vector<Out> out(buffer_samples);
    uint64_t clips = 0;
    run(state, out.data(), sizeof(Out), clips,
        [&] { convert_clip<nyk_sample_t, Out, F>(in.data(), out.data(), buffer_samples, clips); });
}

void s16_to_sample(benchmark::State& s)
{
    bench_to<int16_t, nyk_s16_to_sample>(s, nyk_sample_to_s16);
}
void u16_to_sample(benchmark::State& s)
{
    bench_to<uint16_t, nyk_u16_to_sample>(s, nyk_sample_to_u16);
}
void u8_to_sample(benchmark::State& s) { bench_to<uint8_t, nyk_u8_to_sample>(s, nyk_sample_to_u8); }
void s8_to_sample(benchmark::State& s) { bench_to<int8_t, nyk_s8_to_sample>(s, nyk_sample_to_s8); }
void s32_to_sample(benchmark::State& s)
{
    bench_to<int32_t, nyk_s32_to_sample>(s, nyk_sample_to_s32);
}
void ulaw_to_sample(benchmark::State& s)
{
    bench_to<uint8_t, nyk_ulaw_to_sample>(s, nyk_sample_to_ulaw);
}
void alaw_to_sample(benchmark::State& s)
{
    bench_to<uint8_t, nyk_alaw_to_sample>(s, nyk_sample_to_alaw);
}
void f32_to_sample(benchmark::State& s)
{
    // The floating-point decoders have the counting signature, hence bench_to_clip here and for
    // f64, where the integer and companded formats use bench_to.
    bench_to_clip<float, nyk_f32_to_sample>(s, nyk_sample_to_f32);
}
void f64_to_sample(benchmark::State& s)
{
    bench_to_clip<double, nyk_f64_to_sample>(s, nyk_sample_to_f64);
}

// Scaling by 1.01 pushes samples within about 1% of either end out of range, the planted maxima
// among them, so the clipping branch is exercised along with plain rounding.
void round_clip_count(benchmark::State& state)
{
    std::vector<double> in;
    for (nyk_sample_t x : samples())
        in.push_back(x * 1.01);
    std::vector<nyk_sample_t> out(buffer_samples);
    uint64_t clips = 0;
    run(state, out.data(), sizeof(double), clips, [&] {
        convert_clip<double, nyk_sample_t, nyk_round_clip_count>(in.data(), out.data(),
                                                                 buffer_samples, clips);
    });
}

// Packed triplets have no element type for the templates to work on, so both 24-bit directions use
// their own loops and pass the width 3 by hand.
void s24_to_sample(benchmark::State& state)
{
    std::vector<uint8_t> in(buffer_samples * 3);
    uint64_t clips = 0;
    // The temporary from samples() lives until the end of this statement, long enough for the call
    // that reads it.
    samples_to_s24(samples().data(), in.data(), buffer_samples, clips);
    std::vector<nyk_sample_t> out(buffer_samples);
    const uint64_t no_clips = 0;
    run(state, out.data(), 3, no_clips,
        [&] { s24_to_samples(in.data(), out.data(), buffer_samples); });
}

void sample_to_s24(benchmark::State& state)
{
    std::vector<nyk_sample_t> in = samples();
    std::vector<uint8_t> out(buffer_samples * 3);
    uint64_t clips = 0;
    run(state, out.data(), 3, clips,
        [&] { samples_to_s24(in.data(), out.data(), buffer_samples, clips); });
}

} // namespace

BENCHMARK(s16_to_sample);
// The explicit name replaces the template spelling in the report, so it reads as the counterpart
// of the decoder registered beside it and can be picked with a simple filter.
BENCHMARK_TEMPLATE(bench_from, int16_t, nyk_sample_to_s16)->Name("sample_to_s16");
BENCHMARK(u16_to_sample);
BENCHMARK_TEMPLATE(bench_from, uint16_t, nyk_sample_to_u16)->Name("sample_to_u16");
BENCHMARK(s24_to_sample);
BENCHMARK(sample_to_s24);
BENCHMARK(f32_to_sample);
BENCHMARK_TEMPLATE(bench_from, float, nyk_sample_to_f32)->Name("sample_to_f32");
BENCHMARK(f64_to_sample);
BENCHMARK_TEMPLATE(bench_from, double, nyk_sample_to_f64)->Name("sample_to_f64");
BENCHMARK(s32_to_sample);
BENCHMARK_TEMPLATE(bench_from, int32_t, nyk_sample_to_s32)->Name("sample_to_s32");
BENCHMARK_TEMPLATE(bench_from, uint32_t, nyk_sample_to_u32)->Name("sample_to_u32");
BENCHMARK(s8_to_sample);
BENCHMARK_TEMPLATE(bench_from, int8_t, nyk_sample_to_s8)->Name("sample_to_s8");
BENCHMARK(u8_to_sample);
BENCHMARK_TEMPLATE(bench_from, uint8_t, nyk_sample_to_u8)->Name("sample_to_u8");
BENCHMARK(ulaw_to_sample);
BENCHMARK_TEMPLATE(bench_from, uint8_t, nyk_sample_to_ulaw)->Name("sample_to_ulaw");
BENCHMARK(alaw_to_sample);
BENCHMARK_TEMPLATE(bench_from, uint8_t, nyk_sample_to_alaw)->Name("sample_to_alaw");
BENCHMARK(round_clip_count);

BENCHMARK_MAIN();
