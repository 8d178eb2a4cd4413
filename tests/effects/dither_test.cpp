/* The dither effect between a mock source and sink.  The requantisation
 * error (output minus input, in output steps) is measured with a windowed
 * FFT written here: TPDF gives white error of 1/4 step^2 whatever the
 * signal and no distortion of a tone near one step; each noise shaper's
 * error follows its own coefficients' response at its rate, and the rates
 * it has no filter for fall back to sloped or plain TPDF with a warning.
 * Also: bit-exact TPDF against an independent reference (generator,
 * seeding per channel, rounding, clipping), the headroom it takes, -a,
 * the target precision, the 1-bit mode as the plain modulator, options,
 * and streaming invariance. */
#include "dsp/sdm.h"
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <cmath>
#include <complex>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

/* ---- measuring ---------------------------------------------------------- */

void fft(std::vector<std::complex<double>>& a)
{
    // The length must be a power of two, as both loops below halve or double a span until it meets
    // n. The psd function passes seg = 4096. The result replaces the input in place and is not
    // scaled by 1/n.
    const size_t n = a.size();
    // Bit-reversal reordering: j is kept as the mirror image of i by adding one at the top bit and
    // carrying downwards. For n = 8 the pairs (i, j) start 1, 4 then 2, 2 then 3, 6. The swap runs
    // only when i < j, otherwise each pair would be swapped back on its second visit.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    // Butterfly passes over blocks of 2, 4, 8 up to n, which rely on the bit-reversed order made
    // above. The negative angle makes this the forward transform.
    for (size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> wl = std::polar(1.0, -2 * M_PI / (double)len);
        for (size_t i = 0; i < n; i += len) {
            // The twiddle factor restarts at 1 for each block and is built up by multiplication,
            // which keeps its rounding drift to at most len / 2 steps.
            std::complex<double> w = 1;
            for (size_t k = 0; k < len / 2; ++k, w *= wl) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
}

// Segment length of the spectra. It has to stay a power of two for fft, and the sine tests give
// their frequency in cycles per segment, so changing it moves their tones as well.
constexpr size_t seg = 4096;

/* Averaged periodogram with a 4-term Blackman-Harris window (sidelobes
 * near -92 dB, so the shapers' loud top octave does not leak into their
 * quiet bands), scaled so that white noise of variance v reads v in every
 * bin.  Bins 0 .. seg/2. */
std::vector<double> psd(const std::vector<double>& x)
{
    // The window and the sum of its squares are prepared once, then shared by all segments. Input
    // shorter than seg yields no segment, and the final division would then be 0 / 0, so callers
    // pass signals many segments long.
    std::vector<double> w(seg), p(seg / 2 + 1, 0.0);
    double w2 = 0;
    for (size_t i = 0; i < seg; ++i) {
        const double t = 2 * M_PI * (double)i / seg;
        w[i] = 0.35875 - 0.48829 * cos(t) + 0.14128 * cos(2 * t) - 0.01168 * cos(3 * t);
        // For white noise of variance v the expected squared magnitude of a windowed bin is v
        // times this sum, so dividing by it makes the bin read v.
        w2 += w[i] * w[i];
    }
    size_t segments = 0;
    std::vector<std::complex<double>> a(seg);
    // Segments overlap by half, which recovers samples that the window's tapered ends nearly
    // discard. An input of 1 << 18 samples gives 127 segments and 1 << 17 gives 63; an incomplete
    // tail is dropped.
    for (size_t start = 0; start + seg <= x.size(); start += seg / 2, ++segments) {
        for (size_t i = 0; i < seg; ++i)
            a[i] = x[start + i] * w[i];
        fft(a);
        for (size_t k = 0; k <= seg / 2; ++k)
            p[k] += std::norm(a[k]) / w2;
    }
    for (double& v : p)
        v /= (double)segments;
    return p;
}

/* Output minus input in output steps. */
std::vector<double> error_of(const std::vector<int32_t>& in, const std::vector<int32_t>& out,
                             unsigned bits)
{
    // The output must be at least as long as the input, since the loop indexes both by the input's
    // size. The subtraction is done in double, so full-scale samples of opposite sign cannot
    // overflow. At 16 bits a difference of 65536 is scaled by 2^-16 and reads 1.
    std::vector<double> e(in.size());
    for (size_t i = 0; i < in.size(); ++i)
        e[i] = std::ldexp((double)out[i] - in[i], (int)bits - 32);
    return e;
}

// Mean square in dB relative to one output step squared, with no mean removed, so a constant
// offset in the error would raise it as well. The TPDF value of 1/4 reads -6.02 dB.
double rms_db(const std::vector<double>& e)
{
    double s = 0;
    for (double v : e)
        s += v * v;
    return 10 * std::log10(s / (double)e.size());
}

// A band is (4096 / 2) / 8 = 256 bins wide. The shaper tests compare whole bands, which averages
// away most of the scatter that single bins of a noise spectrum have.
constexpr size_t bands = 8;

/* Mean level in dB of each of 8 equal bands from DC to Nyquist (DC bin
 * left out). */
std::vector<double> band_levels(const std::vector<double>& p)
{
    // The power is averaged first and the logarithm taken last; averaging dB values would give a
    // lower level for noise.
    std::vector<double> out;
    const size_t per = (seg / 2) / bands;
    for (size_t b = 0; b < bands; ++b) {
        double s = 0;
        for (size_t k = std::max<size_t>(1, b * per); k < (b + 1) * per; ++k)
            s += p[k];
        // The first band holds 255 bins because bin 0 is skipped, and the divisor follows that.
        // The Nyquist bin, 2048, falls outside the last band, which ends at 2047.
        out.push_back(10 * std::log10(s / (double)(per - (b == 0))));
    }
    return out;
}

/* ---- signals and chains ------------------------------------------------- */

/* Busy 24-bit noise at about -12 dBFS: every requantisation is a fresh one. */
std::vector<int32_t> noise24(size_t n, uint32_t seed = 7)
{
    // The generator is seeded on each call, so repeated calls in one build give the same samples.
    // Values span 2^21 either way before the factor 256, thus 2^29 afterwards, a quarter of full
    // scale, with the low 8 bits zero.
    std::mt19937 g(seed);
    std::uniform_int_distribution<int32_t> d(-(1 << 21), (1 << 21) - 1);
    std::vector<int32_t> v(n);
    for (int32_t& s : v)
        s = d(g) * 256;
    return v;
}

// The amplitude is a fraction of full scale and has to stay below 1: at 1 the peak would round to
// 2^23 and the product with 256 would be 2^31, one past the int32_t range. A whole number of
// cycles per segment puts the tone exactly on an FFT bin.
std::vector<int32_t> sine24(size_t n, double amp, double cycles_per_seg)
{
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = (int32_t)std::lround(amp * 2147483648.0 *
                                    std::sin(2 * M_PI * cycles_per_seg * (double)i / seg) / 256) *
               256;
    return v;
}

// Builds a chain plan with dither as its sole effect. The two precisions are only declared here:
// the samples are stored as given and not masked to in_bits. With more than one channel the input
// has to be interleaved already.
ChainPlan plan(std::vector<std::string> args, std::vector<int32_t> in, double rate = 44100,
               unsigned in_bits = 24, unsigned out_bits = 16, unsigned channels = 1)
{
    ChainPlan p;
    p.effects = {{"dither", std::move(args)}};
    p.input = std::move(in);
    p.rate = rate;
    p.precision = in_bits;
    p.out_precision = out_bits;
    p.channels = channels;
    return p;
}

/* A fixed seed, as -R gives. */
ChainResult run_seeded(const ChainPlan& p, int32_t seed = 12345)
{
    // The global generator is set again before each run, so a run does not depend on how many
    // numbers earlier ones drew. The comparisons between two runs rest on this.
    nyk_get_globals()->ranqd1 = seed;
    return run_chain(p);
}

/* ---- TPDF ----------------------------------------------------------------- */

TEST(Dither, TpdfErrorIsWhiteAtAQuarterStepSquaredWhateverTheSignal)
{
    // Long enough for 127 overlapped segments, which brings the band averages well within the 0.3
    // dB allowed below.
    const size_t n = 1 << 18;
    struct row {
        const char* what;
        std::vector<int32_t> in;
    } rows[] = {
        {"silence", std::vector<int32_t>(n, 0)},
        {"-90 dBFS sine", sine24(n, std::pow(10, -90 / 20.0), 37)},
        {"-6 dBFS sine", sine24(n, 0.5, 37)},
        {"noise", noise24(n)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // No options are given, so this is plain TPDF from 24 to 16 bits at 44100.
        ChainResult res = run_seeded(plan({}, r.in));
        ASSERT_TRUE(res.ok());
        ASSERT_EQ(res.out.size(), n);
        EXPECT_EQ(res.signal.precision, 16u);
        // A 16-bit result sits in the top half of the 32-bit sample, so any low bit left set would
        // mean the output is not a whole number of steps.
        for (int32_t s : res.out)
            ASSERT_EQ(s & 0xffff, 0);
        const std::vector<double> e = error_of(r.in, res.out, 16);
        /* Two uniform terms of one step each plus the rounding: 1/4. */
        EXPECT_NEAR(rms_db(e), 10 * std::log10(0.25), 0.1);
        // The total power checked above could be right with a sloped spectrum, so each band has to
        // show the same level on its own.
        const std::vector<double> levels = band_levels(psd(e));
        for (size_t b = 0; b < bands; ++b)
            EXPECT_NEAR(levels[b], 10 * std::log10(0.25), 0.3) << "band " << b;
        /* The error carries nothing of the signal. */
        double cross = 0, power = 0;
        // For an error unrelated to the signal, the cross sum scatters with a standard deviation
        // of sqrt(power / 4), as the error's variance is 1/4. The ratio below is therefore in
        // standard deviations, and 5 leaves ample room for chance.
        for (size_t i = 0; i < n; ++i) {
            cross += e[i] * r.in[i];
            power += (double)r.in[i] * r.in[i];
        }
        // Silence has zero power and would make the ratio 0 / 0.
        if (power > 0) {
            EXPECT_LT(std::fabs(cross) / std::sqrt(power * 0.25), 5.0);
        }
    }
}

TEST(Dither, NoHarmonicsOfALowSineAboveTheNoise)
{
    /* A -90 dBFS sine is about one 16-bit step: rounding alone turns it
     * into a square-ish wave full of odd harmonics. */
    const size_t n = 1 << 18;
    const double cycles = 37; /* per segment: whole bins, harmonics too */
    // 10^(-90/20) of full scale is 3.16e-5, times 32768 about 1.04 steps at peak.
    const std::vector<int32_t> in = sine24(n, std::pow(10, -90 / 20.0), cycles);
    ChainResult res = run_seeded(plan({}, in));
    ASSERT_TRUE(res.ok());
    const std::vector<double> dithered = psd(error_of(in, res.out, 16));

    std::vector<int32_t> rounded(n);
    // Plain rounding to the nearest 16-bit step, the undithered counterpart that shows the
    // measurement can detect harmonics at all.
    for (size_t i = 0; i < n; ++i)
        rounded[i] = (int32_t)(std::lround(in[i] / 65536.0) * 65536);
    const std::vector<double> plain = psd(error_of(in, rounded, 16));

    // Mean dithered level over bins 1 to 2047, which is why the divisor is seg / 2 - 1. Both the
    // dithered and the plain spectra are judged against this one level.
    double floor = 0;
    for (size_t k = 1; k < seg / 2; ++k)
        floor += dithered[k];
    floor /= seg / 2 - 1;
    /* At this level the rounded wave's 3rd harmonic happens to be near a
     * null (it steps at about 29 degrees), so the 5th and 7th judge. */
    for (int h : {5, 7}) {
        SCOPED_TRACE(h);
        // The harmonics land on whole bins: 5 * 37 = 185 and 7 * 37 = 259.
        const size_t k = (size_t)(h * cycles);
        double d = 0, p = 0;
        // A four-term cosine window spreads an on-bin tone over exactly three bins to either side,
        // so these seven bins hold all of a harmonic's power. The division by 7 below turns the
        // sum back into a mean per bin, comparable with the noise level.
        for (size_t j = k - 3; j <= k + 3; ++j)
            d += dithered[j], p += plain[j];
        EXPECT_LT(10 * std::log10(d / 7 / floor), 1.5);
        /* The same measure sees the distortion that dither removes. */
        EXPECT_GT(10 * std::log10(p / 7 / floor), 10);
    }
}

// The same silent input goes through both modes. With -a no sample has low bits to lose, so the
// output has to equal the input exactly.
TEST(Dither, SilenceStaysSilentOnlyWithAutomaticMode)
{
    const std::vector<int32_t> in(20000, 0);
    ChainResult plain = run_seeded(plan({}, in));
    ChainResult automatic = run_seeded(plan({"-a"}, in));
    ASSERT_TRUE(plain.ok() && automatic.ok());
    EXPECT_EQ(automatic.out, in);
    size_t nonzero = 0;
    for (int32_t s : plain.out)
        nonzero += s != 0;
    // The dither sum is triangular over one step either way and exceeds half a step with
    // probability 1/4, so about 5000 of the 20000 samples round to a non-zero step. The limit of
    // 2000 only has to tell that from silence.
    EXPECT_GT(nonzero, in.size() / 10);
}

/* The generator, seeding and rounding, written out independently. */
struct reference_tpdf {
    // One instance serves one channel and carries its state from sample to sample, so samples have
    // to be passed in stream order.
    int32_t state;
    int32_t prev = 0;
    uint64_t clips = 0;
    int32_t next(unsigned prec)
    {
        // The step is computed unsigned, where wrapping modulo 2^32 is defined; the same
        // arithmetic on int32_t could overflow.
        state = (int32_t)((uint32_t)state * 1664525u + 1013904223u);
        // The shift keeps the sign and scales the draw to half a step either way: at 16 bits the
        // result lies in -32768 .. 32767, while a step is 65536.
        return state >> prec;
    }
    int32_t sample(int32_t x, unsigned prec, bool sloped)
    {
        const int32_t r1 = next(prec);
        // Sloped mode reuses the previous draw negated, so the dither is the difference of
        // successive draws and has little energy at low frequencies. It takes one generator step
        // per sample where plain TPDF takes two, so the two modes run through the sequence at
        // different speeds.
        const int32_t r2 = sloped ? -prev : next(prec);
        prev = r1;
        // The output step in 32-bit units: 65536 at 16 bits, 2^30 at 2 bits.
        const double s = std::ldexp(1.0, 32 - (int)prec);
        // The sum is formed in double because a full-scale sample plus dither can leave the
        // int32_t range. Halves round away from zero.
        const double n = std::round(((double)x + r1 + r2) / s);
        // Limits in output steps: 32767 and -32768 at 16 bits, 1 and -2 at 2 bits.
        const double hi = std::ldexp(1.0, (int)prec - 1) - 1, lo = -hi - 1;
        if (n > hi) {
            ++clips;
            // The top limit is the highest whole step, 0x7fff0000 at 16 bits, and not INT32_MAX,
            // so a clipped sample still has its low bits zero.
            return (int32_t)(hi * s);
        }
        if (n < lo) {
            ++clips;
            return INT32_MIN;
        }
        return (int32_t)(n * s);
    }
};

// Each output sample must equal the reference exactly, which pins down the order and number of
// draws as well as the rounding; a statistical test would let a change in any of these pass.
TEST(Dither, TpdfMatchesTheReferenceBitForBitWithClipsCounted)
{
    const unsigned channels = 2;
    // Interleaved stereo, 3000 frames. The count is even, so of the full-scale samples added below
    // channel 0 gets only INT32_MIN and channel 1 only INT32_MAX.
    std::vector<int32_t> in = noise24(6000);
    /* Full scale both ways: the top clips whenever the dither pushes it
     * over, the bottom only below the lowest step, which is no clip. */
    for (size_t i = 0; i < 1000; ++i)
        in.push_back(i % 2 ? INT32_MAX : INT32_MIN);
    for (const auto& [args, sloped, prec] :
         {std::tuple{std::vector<std::string>{}, false, 16u},
          std::tuple{std::vector<std::string>{"-S"}, true, 16u},
          std::tuple{std::vector<std::string>{"-p", "7"}, false, 7u},
          /* The widest step: its sums need all 32 bits. */
          std::tuple{std::vector<std::string>{"-p", "2"}, false, 2u},
          std::tuple{std::vector<std::string>{"-S", "-p", "2"}, true, 2u}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const int32_t seed = -98765;
        ChainResult res = run_seeded(plan(args, in, 48000, 24, 16, channels), seed);
        ASSERT_TRUE(res.ok());
        ASSERT_EQ(res.out.size(), in.size());
        std::vector<reference_tpdf> ref;
        // Mirrors the seeding: every channel advances the global generator once and starts from
        // the new value plus its own index. The index is added to the copy only, so it does not
        // feed into the next channel's seed.
        int32_t global = seed;
        for (unsigned c = 0; c < channels; ++c) {
            global = (int32_t)((uint32_t)global * 1664525u + 1013904223u);
            ref.push_back({(int32_t)((uint32_t)global + c)});
        }
        for (size_t i = 0; i < in.size(); ++i)
            ASSERT_EQ(res.out[i], ref[i % channels].sample(in[i], prec, sloped)) << i;
        const uint64_t clips = ref[0].clips + ref[1].clips;
        EXPECT_EQ(res.clips, clips);
        // Guards the test itself: equal clip counts would say little if the input hardly ever
        // clipped.
        EXPECT_GT(clips, 100u);
    }
}

/* ---- noise shaping ------------------------------------------------------ */

struct shaper {
    // Other tests refer to these entries by position: the list of names in the shaper test runs
    // parallel to them, and the filter choice test states row numbers. Inserting or reordering
    // entries means changing both.
    double rate;
    bool iir;
    // For an IIR entry the first half holds the error feedback and the second half the output
    // feedback, so eight numbers mean four of each. A FIR entry is error feedback throughout.
    std::vector<double> c;
};

/* The filters as designed, to judge the effect's output by. */
const shaper shapers[] = {
    {44100, false, {2.033, -2.165, 1.959, -1.59, 0.6149}},
    {46000, false, {2.412, -3.37, 3.937, -4.174, 3.353, -2.205, 1.281, -0.569, 0.0847}},
    {46000, false, {1.662, -1.263, 0.4827, -0.2913, 0.1268, -0.1124, 0.03252, -0.01265, -0.03524}},
    {46000, false, {2.847, -4.685, 6.214, -7.184, 6.639, -5.032, 3.263, -1.632, 0.4191}},
    {48000, true, {2.2374, -0.7339, -0.1251, -0.6033, 0.903, 0.0116, -0.5853, -0.2571}},
    {44100, true, {2.2061, -0.4706, -0.2534, -0.6214, 1.0587, 0.0676, -0.6054, -0.2738}},
    {48000,
     false,
     {2.872073f, -5.041323f, 6.2442994f, -5.8483987f, 3.7067542f, -1.0495119f, -1.1830237f,
      2.1126792f, -1.9094532f, 0.99913085f, -0.17090806f, -0.32615602f, 0.39127645f, -0.26876462f,
      0.097676106f, -0.023473846f}},
    {44100, false, {2.6773198f,  -4.8308926f, 6.5701103f,   -7.4572015f, 6.7263274f,
                    -4.848165f,  2.041209f,   0.7006359f,   -2.9537566f, 4.0800385f,
                    -4.1845217f, 3.3311813f,  -2.1179926f,  0.879303f,   -0.031759147f,
                    -0.4238279f, 0.47882104f, -0.35490814f, 0.17496839f, -0.06090817f}},
    {37800,
     false,
     {1.6335993f, -2.2615492f, 2.407703f, -2.6341717f, 2.1440363f, -1.8153259f, 1.0816225f,
      -0.70302653f, 0.15991993f, 0.04154952f, -0.29416576f, 0.25183168f, -0.27766478f, 0.15785404f,
      -0.10165894f, 0.016833892f}},
    {32000, false, {0.8211855f,   -1.0063692f,  0.62341964f,  -1.0447187f,  0.6453251f,
                    -0.8761513f,  0.52219754f,  -0.67434263f, 0.44954318f,  -0.525575f,
                    0.345673f,    -0.39618203f, 0.2679176f,   -0.28936097f, 0.18837653f,
                    -0.19097309f, 0.1043136f,   -0.10633845f, 0.04683222f,  -0.039653312f}},
    {22050, false, {0.056581054f,  -0.56956905f,  -0.40727735f,  -0.3387029f,   -0.29810554f,
                    -0.19039162f,  -0.16510022f,  -0.1346816f,   -0.09663377f,  -0.08104913f,
                    -0.06495306f,  -0.05445909f,  -0.043378707f, -0.036600143f, -0.026256965f,
                    -0.018786207f, -0.013387726f, -0.009098323f, -0.002658591f, -0.000420833f}},
    {16000, false, {-0.37251133f, -0.81423575f,  -0.55010957f,  -0.47405767f, -0.32624707f,
                    -0.31617665f, -0.22863673f,  -0.22916608f,  -0.19565617f, -0.18160105f,
                    -0.15423152f, -0.14104481f,  -0.11844277f,  -0.09758309f, -0.0764936f,
                    -0.06810692f, -0.041881654f, -0.036922425f, -0.01936404f, -0.014994368f}},
    {11025, false, {-0.92642283f, -0.9869599f,   -0.6311563f,  -0.51966935f,  -0.39738873f,
                    -0.35679302f, -0.29720727f,  -0.26310477f, -0.21719356f,  -0.18561815f,
                    -0.15404847f, -0.12687472f,  -0.10339746f, -0.08368863f,  -0.058756825f,
                    -0.04689367f, -0.027950937f, -0.02074061f, -0.009366453f, -0.006026016f}},
    {8000, false, {-1.2028633f,  -0.941031f,    -0.67878556f, -0.5765002f,   -0.50004476f,
                   -0.44349346f, -0.37833768f,  -0.34028724f, -0.2941309f,   -0.24994957f,
                   -0.21715601f, -0.18792112f,  -0.15268312f, -0.12135543f,  -0.09961063f,
                   -0.07527361f, -0.048787497f, -0.04258632f, -0.028991291f, -0.011869125f}},
    {48000,
     false,
     {2.3925774f, -3.4350297f, 3.185371f, -1.8117272f, -0.2012477f, 1.4759908f, -1.7210904f,
      0.977467f, -0.13790138f, -0.38185903f, 0.27421242f, 0.066584215f, -0.35223302f, 0.37672344f,
      -0.23964277f, 0.068674825f}},
    {44100,
     false,
     {2.0833917f, -3.041845f, 3.2047899f, -2.7571926f, 1.497863f, -0.34275946f, -0.7173375f,
      1.0737058f, -1.0225816f, 0.56649995f, -0.20968692f, -0.06537853f, 0.10322438f, -0.06744202f,
      -0.0049519734f}},
    {44100, false, {3.025919f,   -6.0268717f, 9.1950035f,  -11.824929f,  12.767142f,
                    -11.917947f, 9.173917f,   -5.371232f,  1.1393625f,   2.448478f,
                    -4.971984f,  6.0392003f,  -5.935952f,  4.9032784f,   -3.5527444f,
                    2.1909697f,  -1.167239f,  0.49039143f, -0.16519791f, 0.023217859f}},
};

// Negative, so that they can share an int with the row numbers of shapers, which start at 0.
constexpr int sloped = -1, plain = -2;

/* What the error spectrum should be, per bin: 1/4 step^2 of white
 * requantisation error through the filter's noise transfer function,
 * 1 - A (FIR) or (1 + B - A) / (1 + B) (IIR), A and B the error and output
 * feedback delayed by one sample; for sloped TPDF the rounding's 1/12 plus
 * dither of 1/12 through 1 - z^-1; for plain TPDF 1/4. */
std::vector<double> model(int row)
{
    // Uses the bins and the scale of psd, so band_levels can be applied to both and the results
    // compared directly.
    std::vector<double> p(seg / 2 + 1);
    for (size_t k = 0; k <= seg / 2; ++k) {
        const double w = 2 * M_PI * (double)k / seg;
        if (row == plain) {
            p[k] = 0.25;
            continue;
        }
        if (row == sloped) {
            // The squared magnitude of 1 - z^-1 is 2 - 2 cos(w). The level thus runs from 1/12 at
            // DC to 5/12 at Nyquist.
            p[k] = (1 + (2 - 2 * std::cos(w))) / 12;
            continue;
        }
        const shaper& s = shapers[row];
        const size_t n = s.iir ? s.c.size() / 2 : s.c.size();
        std::complex<double> a = 0, b = 0;
        for (size_t j = 0; j < n; ++j) {
            // Coefficient j acts on the value from j + 1 samples ago; the current error cannot
            // feed back into itself.
            const std::complex<double> z = std::polar(1.0, -w * (double)(j + 1));
            a += s.c[j] * z;
            if (s.iir)
                b += s.c[n + j] * z;
        }
        // With no output feedback b stays 0 and this reduces to 1 - A. For the first entry the
        // coefficients sum to 0.8519, so at DC the level is 0.25 * 0.1481^2, or -22.6 dB; at
        // Nyquist the signs alternate, 1 - A is 9.36 and the level is +13.4 dB.
        p[k] = 0.25 * std::norm((1.0 + b - a) / (1.0 + b));
    }
    return p;
}

TEST(Dither, EachShaperShapesTheErrorAsItsCoefficientsSay)
{
    // Names by position in shapers. A name occurs several times where it has filters for several
    // rates, and the rate of the row then picks the one meant.
    const char* names[] = {"lipshitz",
                           "f-weighted",
                           "modified-e-weighted",
                           "improved-e-weighted",
                           "gesemann",
                           "gesemann",
                           "shibata",
                           "shibata",
                           "shibata",
                           "shibata",
                           "shibata",
                           "shibata",
                           "shibata",
                           "shibata",
                           "low-shibata",
                           "low-shibata",
                           "high-shibata"};
    const std::vector<int32_t> in = noise24(1 << 17);
    for (int row = 0; row < (int)std::size(shapers); ++row) {
        SCOPED_TRACE(std::string(names[row]) + " at " + std::to_string(shapers[row].rate));
        MessageLog log;
        // Runs at the filter's own design rate, so no fallback may occur; the check for an empty
        // warning list confirms it.
        ChainResult res = run_seeded(plan({"-f", names[row]}, in, shapers[row].rate));
        ASSERT_TRUE(res.ok());
        EXPECT_TRUE(log.lines(2).empty()) << log.dump();
        // Clipping would add an error of its own and spoil the spectrum. The input peaks at a
        // quarter of full scale to leave room for the shaped noise.
        EXPECT_EQ(res.clips, 0u);
        const std::vector<double> got = band_levels(psd(error_of(in, res.out, 16)));
        const std::vector<double> want = band_levels(model(row));
        double lo = want[0], hi = want[0];
        for (size_t b = 0; b < bands; ++b) {
            EXPECT_NEAR(got[b], want[b], 0.3) << "band " << b;
            lo = std::min(lo, want[b]), hi = std::max(hi, want[b]);
        }
        /* Every one tilts its noise by several dB between bands. */
        EXPECT_GT(hi - lo, 5) << "a flat model proves nothing";
    }
}

// Which filter was chosen is inferred from the measured error spectrum, not asked of the effect,
// so a wrong choice shows up even when the messages are right.
TEST(Dither, FilterChoiceByRateAndTheFallbacks)
{
    struct row {
        std::vector<std::string> args;
        double rate;
        // In these rows a filter is used up to 4.8% from its design rate and refused at 8.8%, as
        // for 24000 against 22050. Among several candidates the first wins, not the nearest: 46000
        // is closer to 44100 in Hz, yet the gesemann filter for 48000 is expected.
        int expect; /* a row of shapers, sloped or plain */
        // nullptr means that no warning at all may be logged.
        const char* warning;
    } rows[] = {
        {{"-s"}, 44100, 7, nullptr},
        {{"-s"}, 48000, 6, nullptr},
        {{"-s"}, 42000, 7, nullptr}, /* 4.8% from 44100 */
        {{"-s"},
         96000,
         sloped,
         "no `shibata' filter is available for rate 96000; using sloped TPDF"},
        {{"-s"},
         24000,
         sloped,
         "no `shibata' filter is available for rate 24000; using sloped TPDF"},
        {{"-s"}, 12000, plain, "no `shibata' filter is available for rate 12000; using plain TPDF"},
        {{"-f", "shibata"}, 8000, 13, nullptr},
        {{"-f", "lipshitz"},
         48000,
         sloped,
         "no `lipshitz' filter is available for rate 48000; using sloped TPDF"},
        {{"-f", "lipshitz"}, 44100, 0, nullptr},
        {{"-f", "f-weighted"}, 46000, 1, nullptr},
        {{"-f", "f-weighted"}, 44100, 1, nullptr}, /* 4.1% from 46000 */
        {{"-f", "gesemann"}, 46000, 4, nullptr},   /* 48000 comes first */
        {{"-f", "low-shibata"}, 44100, 15, nullptr},
        {{"-f", "high-shibata"},
         48000,
         sloped,
         "no `high-shibata' filter is available for rate 48000; using sloped TPDF"},
        {{"-f", "none"}, 44100, plain, nullptr},
        /* Shaping overrides -S. */
        {{"-S", "-s"}, 44100, 7, nullptr},
        {{"-S"}, 44100, sloped, nullptr},
    };
    const std::vector<int32_t> in = noise24(1 << 17, 3);
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args) + " at " + std::to_string(r.rate));
        MessageLog log;
        /* Stereo: one warning, from the first channel. */
        std::vector<int32_t> stereo;
        // Both channels get the same samples, so the left one can be compared with the mono input
        // later on.
        for (int32_t s : in)
            stereo.push_back(s), stereo.push_back(s);
        ChainResult res = run_seeded(plan(r.args, stereo, r.rate, 24, 16, 2));
        ASSERT_TRUE(res.ok());
        const std::vector<std::string> warnings = log.lines(2);
        if (r.warning) {
            // Comparing the whole list also fails on a second warning, as would come from a
            // message per channel.
            EXPECT_EQ(warnings, std::vector<std::string>{std::string("dither: ") + r.warning});
        } else {
            EXPECT_TRUE(warnings.empty()) << log.dump();
        }
        std::vector<int32_t> left;
        for (size_t i = 0; i < res.out.size(); i += 2)
            left.push_back(res.out[i]);
        const std::vector<double> got = band_levels(psd(error_of(in, left, 16)));
        const std::vector<double> want = band_levels(model(r.expect));
        for (size_t b = 0; b < bands; ++b)
            EXPECT_NEAR(got[b], want[b], 0.3) << "band " << b;
    }
}

TEST(Dither, HeadroomForTheDitherAndTheShapedNoise)
{
    struct row {
        std::vector<std::string> args;
        double rate;
        unsigned out_bits;
        // In tenths of a dB, so the amplitude factor is 10^(gain_cB / 200): 333 gives about 46.2,
        // and 0 gives 1.
        double gain_cB; /* of the chosen filter; 0 for TPDF */
        bool touched;
    } rows[] = {
        {{}, 44100, 16, 0, true},
        {{"-s"}, 44100, 16, 333, true},
        {{"-f", "gesemann"}, 48000, 12, 220, true},
        {{"-f", "lipshitz"}, 48000, 16, 0, true}, /* fallback: TPDF */
        {{}, 2822400, 1, 0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        // Starts at 0.5 and not at 1 to show that the effect scales the value it finds instead of
        // overwriting it.
        double mult = 0.5;
        ChainPlan p = plan(r.args, noise24(1000), r.rate, 24, r.out_bits);
        p.mult = &mult;
        MessageLog log;
        ASSERT_TRUE(run_seeded(p).ok());
        // Here e is half an output step in 32-bit units, 32768 at 16 bits.
        const double g = std::pow(10, r.gain_cB / 200), e = std::ldexp(1, 31 - (int)r.out_bits);
        // The headroom covers 2g + 1 half steps, the rounding plus the dither raised by the filter
        // gain. Plain 16-bit TPDF has g = 1, so the factor is about 1 - 65536 / 2^31 and the
        // result about 0.499985. The one-bit row has to leave the multiplier alone.
        const double want =
            r.touched ? 0.5 * (2147483647 - e * (2 * g + 1)) / (2147483647 - e) : 0.5;
        EXPECT_DOUBLE_EQ(mult, want);
    }
}

/* ---- -a -------------------------------------------------------------------- */

TEST(Dither, AutomaticModeDithersOnlyWhileLowBitsAreSet)
{
    /* 16-bit audio in a 24-bit stream, one sample with a low bit set. */
    std::vector<int32_t> in(4000);
    std::mt19937 g(5);
    // The unsigned subtraction wraps for small remainders and the cast brings it back to a
    // negative number, so values lie in -10000 .. 9999 before they are moved to the top 16 bits.
    for (int32_t& s : in)
        s = (int32_t)(g() % 20000 - 10000) * 65536;
    // Sets the lowest bit of a 24-bit sample, which 16 bits cannot hold.
    in[1000] += 256;
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-a"}, std::vector<std::string>{"-a", "-S"},
          std::vector<std::string>{"-a", "-s"}, std::vector<std::string>{"-a", "-f", "gesemann"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        MessageLog log;
        // At 48000 both the shibata and the gesemann filters exist, so none of the option sets
        // falls back to TPDF.
        ChainResult res = run_seeded(plan(args, in, 48000));
        ASSERT_TRUE(res.ok());
        ASSERT_EQ(res.out.size(), in.size());
        size_t changed = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            // A single sample with low bits keeps dithering on for 32 samples, 1000 to 1031.
            // Outside that stretch the output must equal the input bit for bit, also with the
            // shapers, whose error feedback may not carry on past the switch-off.
            if (i < 1000 || i >= 1032)
                ASSERT_EQ(res.out[i], in[i]) << i;
            else
                changed += res.out[i] != in[i];
            ASSERT_EQ(res.out[i] & 0xffff, 0) << i;
        }
        EXPECT_GT(changed, 3u);
        std::vector<std::string> debug;
        for (const Message& m : log.all())
            if (m.level == 4 && m.module == "dither")
                debug.push_back(m.text);
        // The order and the exact text count, including the two spaces after "on". The mono run
        // has one flow, number 0.
        EXPECT_EQ(debug, (std::vector<std::string>{"flow 0: off @ 0", "flow 0: on  @ 1000",
                                                   "flow 0: off @ 1032"}));
    }
}

/* ---- precision -------------------------------------------------------- */

TEST(Dither, TargetPrecision)
{
    struct row {
        std::vector<std::string> args;
        unsigned in_bits, out_bits;
        // The rows show that -p wins over the output precision, that its fraction is dropped (16.9
        // gives 16), and that the effect steps aside when the target is not below the input
        // precision, as with 20 bits from 16.
        unsigned target; /* 0: the effect removes itself */
    } rows[] = {
        {{}, 24, 16, 16},
        {{}, 16, 16, 0},
        {{}, 32, 28, 0}, /* above 24: nothing */
        {{}, 32, 24, 24},
        {{"-p", "16.9"}, 24, 24, 16},
        {{"-p", "8"}, 16, 16, 8},
        {{"-p", "20"}, 16, 8, 0},
        {{"-p", "24"}, 32, 16, 24},
        {{"-p", "2"}, 24, 16, 2},
    };
    const std::vector<int32_t> in = noise24(3000);
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args) + " " + std::to_string(r.in_bits) + " to " +
                     std::to_string(r.out_bits));
        MessageLog log;
        ChainResult res = run_seeded(plan(r.args, in, 44100, r.in_bits, r.out_bits));
        ASSERT_TRUE(res.ok()) << log.dump();
        if (!r.target) {
            // Two slots are the source and the sink alone; the effect makes a third when it stays
            // in the chain.
            EXPECT_EQ(res.slots, 2u);
            EXPECT_EQ(res.out, in);
            EXPECT_TRUE(log.has(3, "dither", "has no effect in this configuration")) << log.dump();
            continue;
        }
        EXPECT_EQ(res.slots, 3u);
        EXPECT_EQ(res.signal.precision, r.target);
        // The bits below the target: 0xffff for 16, 0xff for 24. A target of 0 would shift by 32,
        // which is undefined, but those rows have left the loop body above.
        const int32_t mask = (int32_t)((1u << (32 - r.target)) - 1);
        bool differs = false;
        for (size_t i = 0; i < in.size(); ++i) {
            ASSERT_EQ(res.out[i] & mask, 0) << i;
            differs |= res.out[i] != in[i];
        }
        // The mask check alone would pass at 24 bits for an untouched signal, since the input
        // already has its low 8 bits clear. Requiring a difference shows that dither was added.
        EXPECT_TRUE(differs);
    }
}

/* ---- 1 bit ------------------------------------------------------------- */

TEST(Dither, OneBitIsThePlainModulator)
{
    for (double rate : {2822400.0, 5644800.0}) {
        SCOPED_TRACE(rate);
        std::vector<int32_t> in(20000);
        for (size_t i = 0; i < in.size(); ++i)
            in[i] = (int32_t)std::lround(0.4 * 2147483647.0 * std::sin(2 * M_PI * 1000 * i / rate));
        for (std::vector<std::string> args :
             {std::vector<std::string>{}, std::vector<std::string>{"-s", "-a"},
              std::vector<std::string>{"-p", "1"}}) {
            // The -p 1 case declares a 16-bit output, so the one-bit target can only come from the
            // option; the other two get it from the output precision.
            ChainPlan p = plan(args, in, rate, 24, args.size() == 2 && args[0] == "-p" ? 16 : 1);
            ChainResult res = run_chain(p);
            ASSERT_TRUE(res.ok());
            EXPECT_EQ(res.signal.precision, 1u);
            // The expected output comes from a fresh modulator run outside the chain, fed the
            // whole signal in one call. The -s and -a options are expected to make no difference
            // to it.
            sdm_t* m = sdm_init(nullptr, (unsigned)rate, 0, 0, 0);
            ASSERT_TRUE(m);
            std::vector<int32_t> want(in.size());
            size_t il = in.size(), ol = want.size();
            sdm_process(m, in.data(), want.data(), &il, &ol);
            sdm_close(m);
            EXPECT_EQ(res.out, want);
        }
    }
    /* Below the DSD rates the modulator has no loop filter. */
    MessageLog log;
    ChainResult res = run_chain(plan({}, noise24(100), 44100, 24, 1));
    // The failure appears when the effect is added to the chain and not while its options are
    // parsed, since the rate is what rules the mode out.
    EXPECT_EQ(res.added, NYK_EOF);
    EXPECT_TRUE(log.has_part(1, "invalid filter name")) << log.dump();
    /* DSD to DSD: nothing to do. */
    res = run_chain(plan({}, std::vector<int32_t>(100, INT32_MAX), 2822400, 1, 1));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.slots, 2u);
}

/* ---- options and the rest --------------------------------------------- */

TEST(Dither, OptionErrors)
{
    struct row {
        std::vector<std::string> args;
        // Text that must be logged as a complete level 1 message. Where it is nullptr, only the
        // usage line and the failure are checked.
        const char* message; /* nullptr: the usage alone */
        // An unknown filter name gets the list of valid names instead of the usage text. The
        // comparison below works both ways, so usage printed where it is not expected fails too.
        bool usage;
    } rows[] = {
        {{"-p", "0"}, "parameter `p->prec' must be between 1 and 24", true},
        {{"-p", "25"}, "parameter `p->prec' must be between 1 and 24", true},
        {{"-p", "x"}, "parameter `p->prec' must be between 1 and 24", true},
        {{"-p", "8bits"}, "parameter `p->prec' must be between 1 and 24", true},
        {{"-q"}, "invalid option `-q'", true},
        {{"-f", "triangle"},
         "-f: `triangle' is not one of: none, lipshitz, f-weighted, modified-e-weighted, "
         "improved-e-weighted, gesemann, shibata, low-shibata, high-shibata.",
         false},
        {{"-f"}, nullptr, true},
        {{"-p"}, nullptr, true},
        {{"16"}, nullptr, true},
        {{"-s", "extra"}, nullptr, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.args));
        MessageLog log;
        ChainResult res = run_chain(plan(r.args, noise24(100)));
        EXPECT_EQ(res.options, NYK_EOF);
        if (r.message) {
            EXPECT_TRUE(log.has(1, r.message)) << log.dump();
        }
        EXPECT_EQ(log.has_part(1, "usage: [-S|-s|-f filter] [-a] [-p precision]"), r.usage)
            << log.dump();
    }
}

TEST(Dither, ChunkingDoesNotChangeTheOutput)
{
    /* Stretches that fit 16 bits and stretches that do not, for -a. */
    std::vector<int32_t> in = noise24(12000, 11);
    // Indices count interleaved samples, so this clears the low bits of frames 1500 to 3499 in
    // both channels and makes -a switch off and on again within the run.
    for (size_t i = 3000; i < 7000; ++i)
        in[i] &= ~0xffff;
    for (std::vector<std::string> args :
         {std::vector<std::string>{}, std::vector<std::string>{"-S"},
          std::vector<std::string>{"-s"}, std::vector<std::string>{"-a", "-f", "gesemann"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        const ChainPlan base = plan(args, in, 48000, 24, 16, 2);
        ChainResult whole = run_seeded(base);
        ASSERT_TRUE(whole.ok());
        ASSERT_EQ(whole.out.size(), in.size());
        // Sizes of one, a small odd number and a large odd number make the block borders fall at
        // many different places relative to the shapers' history and the switching of -a.
        for (size_t chunk : {1, 7, 4093})
            for (size_t bufsiz : {0, 60, 4093 * 3}) {
                ChainPlan p = base;
                p.chunk_wide = chunk;
                // With a source chunk of 1 the sink takes 5, so the two ends do not move in step.
                p.sink_wide = chunk == 1 ? 5 : chunk;
                p.bufsiz = bufsiz;
                // The run is seeded exactly as the whole one was, so any difference has to come
                // from the chunking.
                ChainResult r = run_seeded(p);
                ASSERT_TRUE(r.ok());
                EXPECT_EQ(r.out, whole.out) << chunk << " " << bufsiz;
            }
    }
}

TEST(Dither, FoundByNameWithItsUsage)
{
    const nyk_effect_handler_t* h = nyk_find_effect("dither");
    ASSERT_TRUE(h);
    // Equality and not a bit test: any further flag on the handler would fail here.
    EXPECT_EQ(h->flags, (unsigned)NYK_EFF_PRECISION);
    EXPECT_STREQ(h->usage,
                 "[-S|-s|-f filter] [-a] [-p precision]\n"
                 "  (none)   Use TPDF\n"
                 "  -S       Use sloped TPDF (without noise shaping)\n"
                 "  -s       Shape noise (with shibata filter)\n"
                 "  -f name  Set shaping filter to one of: lipshitz, f-weighted,\n"
                 "           modified-e-weighted, improved-e-weighted, gesemann,\n"
                 "           shibata, low-shibata, high-shibata.\n"
                 "  -a       Automatically turn on & off dithering as needed (use with caution!)\n"
                 "  -p bits  Override the target sample precision");
}

} // namespace
