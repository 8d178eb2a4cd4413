/* The sigma-delta modulator on its own: the filter table and the choice of
 * filter by rate, the settings it refuses, plain mode sample by sample
 * against the loop written out literally, output counts and alignment of
 * the trellis, in-band SNR of the 1-bit output, stability at the levels a
 * user can feed, and what happens when a filter is overdriven. */
#include "dsp/sdm.h"
#include "nyk_messages.h"
#include "sdm_measure.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

using nyk_test::MessageLog;

namespace
{

constexpr double dsd64 = 2822400, dsd128 = 5644800, dsd256 = 11289600;

/* Sine of `db` dBFS (PCM full scale) at the given frequency. */
std::vector<int32_t> sine(size_t n, double rate, double db, double hz = 1000, double phase = 0)
{
    std::vector<int32_t> v(n);
    const double amp = std::pow(10, db / 20) * 2147483647.0;
    for (size_t i = 0; i < n; ++i)
        v[i] = (int32_t)std::lround(amp * std::sin(2 * M_PI * hz * (double)i / rate + phase));
    return v;
}

struct sdm_deleter {
    void operator()(sdm_t* p) const { sdm_close(p); }
};
using sdm_ptr = std::unique_ptr<sdm_t, sdm_deleter>;

sdm_ptr make(const char* name, unsigned freq, unsigned order = 0, unsigned num = 0,
             unsigned lat = 0)
{
    return sdm_ptr(sdm_init(name, freq, order, num, lat));
}

/* Feeds `in` in pieces of `chunk`, then drains in pieces of `drain_chunk`;
 * every output in order, the whole stream's. */
std::vector<int32_t> modulate(sdm_t* p, const std::vector<int32_t>& in, size_t chunk = SIZE_MAX,
                              size_t drain_chunk = 4096)
{
    std::vector<int32_t> out(in.size() + 64);
    size_t o = 0;
    for (size_t i = 0; i < in.size();) {
        size_t il = std::min(chunk, in.size() - i), ol = out.size() - o;
        EXPECT_EQ(sdm_process(p, in.data() + i, out.data() + o, &il, &ol), NYK_SUCCESS);
        EXPECT_GT(il, 0u);
        i += il;
        o += ol;
    }
    for (;;) {
        size_t ol = std::min(drain_chunk, out.size() - o);
        EXPECT_EQ(sdm_drain(p, out.data() + o, &ol), NYK_SUCCESS);
        if (!ol)
            break;
        o += ol;
    }
    out.resize(o);
    return out;
}

std::vector<int32_t> modulate(const char* name, unsigned freq, const std::vector<int32_t>& in,
                              unsigned order = 0, unsigned num = 0, unsigned lat = 0)
{
    sdm_ptr p = make(name, freq, order, num, lat);
    return modulate(p.get(), in);
}

std::vector<double> as_unit(const std::vector<int32_t>& v, size_t from, size_t n)
{
    std::vector<double> x(n);
    for (size_t i = 0; i < n; ++i)
        x[i] = v[from + i] / 2147483647.0;
    return x;
}

size_t longest_run(const std::vector<int32_t>& v, size_t from = 0)
{
    size_t run = 0, best = 0;
    for (size_t i = from; i < v.size(); ++i) {
        run = i > from && v[i] == v[i - 1] ? run + 1 : 1;
        best = std::max(best, run);
    }
    return best;
}

size_t row_of(const sdm_filter_t* f) { return (size_t)(f - sdm_filters); }

/* ---- the filter table --------------------------------------------------- */

TEST(SdmFilters, ThreeBandsOfTenInTableOrder)
{
    const char* names[] = {"clans-4", "sdm-4",   "clans-5", "sdm-5",   "clans-6",
                           "sdm-6",   "clans-7", "sdm-7",   "clans-8", "sdm-8"};
    const unsigned bands[] = {11289600, 5644800, 2822400};
    for (size_t r = 0; r < sdm_filter_count; ++r) {
        const sdm_filter_t& f = sdm_filters[r];
        SCOPED_TRACE("row " + std::to_string(r));
        EXPECT_STREQ(f.name, names[r % 10]);
        EXPECT_EQ(f.freq, bands[r / 10]);
        EXPECT_EQ(f.order, 4 + (int)(r % 10) / 2);
        EXPECT_EQ(f.trellis_order, 0);
        EXPECT_EQ(f.trellis_num, 0);
        EXPECT_EQ(f.trellis_lat, 0);
        /* The pair of one order shares its resonators. */
        const sdm_filter_t& pair = sdm_filters[r ^ 1];
        EXPECT_EQ(memcmp(f.g, pair.g, sizeof f.g), 0);
        for (int i = 0; i < 8; ++i) {
            if (i >= f.order) {
                EXPECT_EQ(f.a[i], 0) << i;
            }
            /* Resonators close pairs of integrators: g sits at every other
             * position, ending at order - 2, which the loop relies on. */
            const bool resonator = i <= f.order - 2 && i % 2 == f.order % 2;
            EXPECT_EQ(f.g[i] != 0, resonator) << i;
        }
    }
}

TEST(SdmFilters, CoefficientsAsDesigned)
{
    struct spot {
        size_t row;
        bool is_a;
        int i;
        double value;
    } spots[] = {
        {0, true, 0, 1.00323940832478},       {0, false, 0, 1.74071110561285e-05},
        {5, true, 5, 5.51622876557856e-05},   {9, true, 7, 1.2046641104102e-07},
        {12, false, 3, 0.00049458050438393},  {18, true, 7, -1.75063180618551e-09},
        {19, false, 6, 0.000555397776875272}, {20, true, 0, 1.27879853057675},
        {26, true, 6, -1.01500259908072e-06}, {28, true, 7, -7.39020160622772e-08},
        {29, false, 4, 0.00152852264942192},  {29, true, 3, 0.00952771711245796},
    };
    for (const spot& s : spots) {
        const sdm_filter_t& f = sdm_filters[s.row];
        EXPECT_EQ(s.is_a ? f.a[s.i] : f.g[s.i], s.value) << "row " << s.row << " index " << s.i;
    }
}

/* ---- initialisation -------------------------------------------------------- */

TEST(SdmInit, FilterByNameAndRateBand)
{
    struct row {
        const char* name;
        unsigned freq;
        size_t want; /* table row */
    } rows[] = {
        {nullptr, 2822400, 20},   {nullptr, 3000000, 20},    {nullptr, 5644799, 20},
        {nullptr, 5644800, 10},   {nullptr, 11289599, 10},   {nullptr, 11289600, 0},
        {nullptr, 22579200, 0},   {"sdm-6", 11289600, 5},    {"sdm-6", 2822400, 25},
        {"clans-8", 5644800, 18}, {"sdm-8", 4294967295u, 9},
    };
    for (const row& r : rows) {
        sdm_ptr p = make(r.name, r.freq);
        ASSERT_TRUE(p) << (r.name ? r.name : "(none)") << " " << r.freq;
        const sdm_config_t c = sdm_config(p.get());
        EXPECT_EQ(row_of(c.filter), r.want) << (r.name ? r.name : "(none)") << " " << r.freq;
        EXPECT_EQ(c.trellis_order, 0u);
        EXPECT_EQ(sdm_delay(p.get()), 0u);
    }
}

TEST(SdmInit, RefusesWhatItCannotDo)
{
    struct row {
        const char* name;
        unsigned freq, order, num, lat;
        const char* message;
    } rows[] = {
        {nullptr, 2822400, 33, 0, 0, "trellis order too high (max 32)"},
        {nullptr, 2822400, 8, 33, 0, "trellis size too high (max 32)"},
        {nullptr, 2822400, 8, 0, 2049, "trellis latency too high (max 2048)"},
        {"sdm-9", 2822400, 0, 0, 0, "invalid filter name `sdm-9'"},
        {"CLANS-4", 2822400, 0, 0, 0, "invalid filter name `CLANS-4'"},
        {"sdm-5", 2822399, 0, 0, 0, "invalid filter name `sdm-5'"},
        {nullptr, 2822399, 0, 0, 0, "invalid filter name `default'"},
        {nullptr, 44100, 0, 0, 0, "invalid filter name `default'"},
        {nullptr, 0, 0, 0, 0, "invalid filter name `default'"},
    };
    for (const row& r : rows) {
        MessageLog log;
        EXPECT_EQ(sdm_init(r.name, r.freq, r.order, r.num, r.lat), nullptr) << r.message;
        EXPECT_TRUE(log.has_part(1, r.message)) << log.dump();
    }
}

TEST(SdmInit, TrellisDefaultsAndLimits)
{
    struct row {
        unsigned order, num, lat;
        sdm_config_t want;
    } rows[] = {
        {4, 0, 0, {nullptr, 4, 8, 1024}},
        {3, 4, 100, {nullptr, 3, 4, 100}},
        {32, 32, 2048, {nullptr, 32, 32, 2048}},
        {1, 1, 1, {nullptr, 1, 1, 1}},
    };
    for (const row& r : rows) {
        sdm_ptr p = make(nullptr, 2822400, r.order, r.num, r.lat);
        ASSERT_TRUE(p);
        const sdm_config_t c = sdm_config(p.get());
        EXPECT_EQ(c.trellis_order, r.want.trellis_order);
        EXPECT_EQ(c.trellis_num, r.want.trellis_num);
        EXPECT_EQ(c.trellis_lat, r.want.trellis_lat);
        EXPECT_EQ(sdm_delay(p.get()), r.want.trellis_lat);
    }
}

/* ---- plain mode -------------------------------------------------------------- */

/* The loop exactly as written down: every g term, the quantiser input
 * summed from a[0] up. */
std::vector<int32_t> literal_plain(const sdm_filter_t& f, const std::vector<int32_t>& in)
{
    std::vector<int32_t> out;
    double s[8] = {}, d[8];
    double prev_y = 0;
    const int n = f.order;
    for (int32_t sample : in) {
        const double x = sample / 4294967294.0;
        d[0] = s[0] - f.g[0] * s[1] + x - prev_y;
        for (int i = 1; i <= n - 2; ++i)
            d[i] = s[i] + s[i - 1] - f.g[i] * s[i + 1];
        d[n - 1] = s[n - 1] + s[n - 2];
        double v = x;
        for (int i = 0; i < n; ++i)
            v += f.a[i] * d[i];
        const double y = std::signbit(v) ? -1 : 1;
        out.push_back(y > 0 ? 2147483647 : -2147483647);
        memcpy(s, d, sizeof s);
        prev_y = y;
    }
    return out;
}

TEST(SdmPlain, EveryFilterFollowsTheLoopBitForBit)
{
    /* A tone with some noise, so every integrator is exercised.  The two
     * summation orders round differently only when the quantiser input is
     * within an ulp of zero, which no sample of this input comes near. */
    std::vector<int32_t> in = sine(20000, dsd64, -6, 1000, 0.3);
    uint32_t r = 1;
    for (int32_t& s : in)
        s += (int32_t)((r = r * 1664525u + 1013904223u) >> 8) - (1 << 23);
    for (size_t row = 0; row < sdm_filter_count; ++row) {
        const sdm_filter_t& f = sdm_filters[row];
        const std::vector<int32_t> got = modulate(f.name, f.freq, in);
        ASSERT_EQ(got, literal_plain(f, in)) << "row " << row;
    }
}

TEST(SdmPlain, OneFullScaleBitPerInputAtOnceAndNothingToDrain)
{
    const std::vector<int32_t> in = sine(10000, dsd64, -3);
    sdm_ptr p = make(nullptr, 2822400);
    std::vector<int32_t> out(in.size());
    size_t il = in.size(), ol = 3000;
    sdm_process(p.get(), in.data(), out.data(), &il, &ol);
    EXPECT_EQ(il, 3000u); /* min of what was offered and what fits */
    EXPECT_EQ(ol, 3000u);
    il = in.size() - 3000;
    ol = out.size() - 3000;
    sdm_process(p.get(), in.data() + 3000, out.data() + 3000, &il, &ol);
    EXPECT_EQ(il, 7000u);
    EXPECT_EQ(ol, 7000u);
    for (int32_t s : out)
        ASSERT_TRUE(s == 2147483647 || s == -2147483647) << s;
    size_t dl = 100;
    sdm_drain(p.get(), out.data(), &dl);
    EXPECT_EQ(dl, 0u);
    /* Silence from rest: +0.0 into the quantiser gives bit 1. */
    const std::vector<int32_t> zero(1, 0);
    EXPECT_EQ(modulate(nullptr, 2822400, zero), std::vector<int32_t>{2147483647});
}

TEST(SdmPlain, ChunkingDoesNotChangeTheOutput)
{
    const std::vector<int32_t> in = sine(30000, dsd64, -1, 3000);
    const std::vector<int32_t> whole = modulate(nullptr, 2822400, in);
    for (size_t chunk : {1, 7, 4093}) {
        sdm_ptr p = make(nullptr, 2822400);
        EXPECT_EQ(modulate(p.get(), in, chunk), whole) << chunk;
    }
}

/* ---- trellis mode ------------------------------------------------------------ */

TEST(SdmTrellis, OutputsOwedUntilDrainedExactCounts)
{
    struct row {
        unsigned order, num, lat;
        size_t inputs, chunk, drain_chunk;
    } rows[] = {
        {4, 0, 100, 50, SIZE_MAX, 4096},  {4, 0, 100, 50, 7, 7},
        {4, 0, 100, 100, 1, 1},           {4, 0, 100, 101, 1, 3},
        {8, 8, 1024, 5000, 4093, 500},    {8, 32, 2048, 2048, 7, 4096},
        {32, 32, 2048, 9000, 4093, 1000}, {3, 4, 100, 1, 1, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::to_string(r.order) + "/" + std::to_string(r.num) + "/" +
                     std::to_string(r.lat) + " " + std::to_string(r.inputs));
        const std::vector<int32_t> in = sine(r.inputs, dsd64, -6);
        sdm_ptr p = make(nullptr, 2822400, r.order, r.num, r.lat);
        std::vector<int32_t> out(r.inputs + 16);
        size_t produced = 0;
        for (size_t i = 0; i < in.size();) {
            size_t il = std::min(r.chunk, in.size() - i), ol = out.size();
            sdm_process(p.get(), in.data() + i, out.data(), &il, &ol);
            /* Nothing comes out before `lat` inputs went in. */
            const size_t before = i;
            i += il;
            const size_t owed_before = std::min<size_t>(before, r.lat);
            const size_t owed_after = std::min<size_t>(i, r.lat);
            EXPECT_EQ(ol, il - (owed_after - owed_before));
            produced += ol;
        }
        EXPECT_EQ(produced, r.inputs > r.lat ? r.inputs - r.lat : 0);
        size_t drained = 0;
        for (;;) {
            size_t ol = r.drain_chunk;
            sdm_drain(p.get(), out.data(), &ol);
            if (!ol)
                break;
            drained += ol;
        }
        EXPECT_EQ(produced + drained, r.inputs);
        size_t ol = 10;
        sdm_drain(p.get(), out.data(), &ol);
        EXPECT_EQ(ol, 0u);
    }
}

TEST(SdmTrellis, OnePathIsPlainModeDelayed)
{
    /* The same loop with no choice left: bit for bit the plain output. */
    const std::vector<int32_t> in = sine(20000, dsd64, -2, 1000, 0.7);
    for (size_t row : {20, 23, 29}) {
        const sdm_filter_t& f = sdm_filters[row];
        EXPECT_EQ(modulate(f.name, f.freq, in, 1, 1, 100), modulate(f.name, f.freq, in)) << f.name;
    }
}

TEST(SdmTrellis, ChunkingDoesNotChangeTheOutput)
{
    const std::vector<int32_t> in = sine(12000, dsd64, -3, 5000);
    const std::vector<int32_t> whole = modulate(nullptr, 2822400, in, 8, 8, 700);
    ASSERT_EQ(whole.size(), in.size());
    for (int32_t s : whole)
        ASSERT_TRUE(s == 2147483647 || s == -2147483647) << s;
    for (size_t chunk : {1, 7, 4093}) {
        sdm_ptr p = make(nullptr, 2822400, 8, 8, 700);
        EXPECT_EQ(modulate(p.get(), in, chunk, chunk), whole) << chunk;
    }
}

/* The trellis output pinned bit for bit, so that a faster search cannot
 * change what it decides.  Each row: a fixed input through one setting, fed
 * in odd-sized pieces, hashed (FNV-1a over the output samples) with the
 * number of restarts.  After an intended change of the search, refresh the
 * values with
 *   NYK_SDM_REPIN=1 build/dev/tests/dsp/sdm_test --gtest_filter=SdmTrellis.PinnedOutputs
 * which rewrites the table below in the source. */
struct pinned {
    const char* name;
    unsigned freq, order, num, lat;
    int input; /* 0: tone and noise; 1: full-scale square wave; 2: silence, then tone */
    uint64_t hash;
    uint64_t resets;
};

const std::vector<pinned> pinned_outputs = {
    // pinned-begin
    {"clans-4", 2822400, 16, 8, 1024, 0, 0x0c0737450cb8bcc5ull, 0},
    {"sdm-8", 2822400, 16, 32, 1024, 0, 0x22cffe3e4cbbbcf5ull, 0},
    {"clans-4", 2822400, 4, 8, 100, 0, 0xd33dccdbe4cc6385ull, 0},
    {"sdm-5", 5644800, 8, 12, 700, 0, 0xb71cd63ef867813dull, 0},
    {"clans-7", 11289600, 32, 32, 2048, 0, 0x3e58c0067f5b124dull, 0},
    {"sdm-6", 2822400, 3, 4, 100, 0, 0x400309281d856b45ull, 0},
    {"clans-8", 2822400, 6, 5, 333, 1, 0x82ae355778bf6ffdull, 0},
    {"clans-4", 2822400, 16, 8, 1024, 1, 0x20ea8437a19de1fdull, 0},
    {"sdm-4", 2822400, 2, 16, 1, 2, 0xa1950f92aba1f440ull, 0},
    {"clans-6", 2822400, 12, 8, 1024, 2, 0x92f75fb5c08f0ac0ull, 0},
    {"clans-5", 2822400, 1, 2, 50, 2, 0xe56f028ddeaba5b0ull, 0},
    // pinned-end
};

std::vector<int32_t> pinned_input(const pinned& r)
{
    if (r.input == 1) {
        std::vector<int32_t> v(20000);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = i / 1411 % 2 ? -2147483647 : 2147483647;
        return v;
    }
    std::vector<int32_t> v = sine(20000, r.freq, -3, 1000, 0.3);
    uint32_t seed = 7;
    for (int32_t& s : v)
        s += (int32_t)((seed = seed * 1664525u + 1013904223u) >> 6) - (1 << 25);
    /* Silence from rest gives candidates of exactly equal cost. */
    if (r.input == 2)
        std::fill(v.begin(), v.begin() + 3000, 0);
    return v;
}

uint64_t fnv1a(const std::vector<int32_t>& v)
{
    uint64_t h = 14695981039346656037ull;
    for (int32_t s : v)
        for (int b = 0; b < 4; ++b)
            h = (h ^ (((uint32_t)s >> (8 * b)) & 0xff)) * 1099511628211ull;
    return h;
}

/* Rewrites the table between the markers with the values of `rows`. */
void repin(const std::vector<pinned>& rows)
{
    const std::string path = std::string(NYK_SOURCE_DIR) + "/tests/dsp/sdm_test.cpp";
    std::string src;
    {
        FILE* f = fopen(path.c_str(), "rb");
        ASSERT_TRUE(f) << path;
        char buf[65536];
        for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;)
            src.append(buf, n);
        fclose(f);
    }
    const std::string begin = "    // pinned-"
                              "begin\n",
                      end = "    // pinned-"
                            "end\n";
    const size_t b = src.find(begin), e = src.find(end);
    ASSERT_TRUE(b != std::string::npos && e != std::string::npos && b < e);
    std::string table;
    for (const pinned& r : rows) {
        char line[256];
        snprintf(line, sizeof line, "    {\"%s\", %u, %u, %u, %u, %d, 0x%016llxull, %llu},\n",
                 r.name, r.freq, r.order, r.num, r.lat, r.input, (unsigned long long)r.hash,
                 (unsigned long long)r.resets);
        table += line;
    }
    src.replace(b + begin.size(), e - b - begin.size(), table);
    FILE* f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f) << path;
    ASSERT_EQ(fwrite(src.data(), 1, src.size(), f), src.size());
    fclose(f);
}

TEST(SdmTrellis, PinnedOutputs)
{
    /* The settings (the values come from the run that pinned them). */
    const pinned settings[] = {
        {"clans-4", 2822400, 16, 8, 1024, 0, 0, 0}, /* the benchmark's */
        {"sdm-8", 2822400, 16, 32, 1024, 0, 0, 0},
        {"clans-4", 2822400, 4, 8, 100, 0, 0, 0}, /* merges, lost paths */
        {"sdm-5", 5644800, 8, 12, 700, 0, 0, 0},
        {"clans-7", 11289600, 32, 32, 2048, 0, 0, 0},
        {"sdm-6", 2822400, 3, 4, 100, 0, 0, 0},
        {"clans-8", 2822400, 6, 5, 333, 1, 0, 0},
        {"clans-4", 2822400, 16, 8, 1024, 1, 0, 0},
        {"sdm-4", 2822400, 2, 16, 1, 2, 0, 0}, /* the smallest history */
        {"clans-6", 2822400, 12, 8, 1024, 2, 0, 0},
        {"clans-5", 2822400, 1, 2, 50, 2, 0, 0},
    };
    std::vector<pinned> got;
    for (const pinned& r : settings) {
        sdm_ptr p = make(r.name, r.freq, r.order, r.num, r.lat);
        const std::vector<int32_t> out = modulate(p.get(), pinned_input(r), 4093, 1000);
        EXPECT_EQ(out.size(), 20000u);
        pinned g = r;
        g.hash = fnv1a(out);
        g.resets = sdm_resets(p.get());
        got.push_back(g);
        /* The search kept for ties decides every step alike, and so does
         * the kernel for processors without the wider vectors. */
        for (int variant = 0; variant < 2; ++variant) {
            sdm_ptr other = make(r.name, r.freq, r.order, r.num, r.lat);
            (variant ? sdm_use_narrow_vectors : sdm_use_reference_search)(other.get(), true);
            EXPECT_EQ(fnv1a(modulate(other.get(), pinned_input(r), 4093, 1000)), g.hash)
                << r.name << " " << r.order << "/" << r.num << "/" << r.lat
                << (variant ? " narrow" : " by reference");
        }
    }
    if (getenv("NYK_SDM_REPIN")) {
        repin(got);
        return;
    }
    ASSERT_EQ(pinned_outputs.size(), got.size()) << "refresh the table (see above)";
    for (size_t i = 0; i < got.size(); ++i) {
        const pinned &w = pinned_outputs[i], &g = got[i];
        SCOPED_TRACE(std::string(g.name) + " " + std::to_string(g.order) + "/" +
                     std::to_string(g.num) + "/" + std::to_string(g.lat));
        EXPECT_TRUE(!strcmp(w.name, g.name) && w.freq == g.freq && w.order == g.order &&
                    w.num == g.num && w.lat == g.lat && w.input == g.input)
            << "row " << i << " pins another setting";
        EXPECT_EQ(w.hash, g.hash);
        EXPECT_EQ(w.resets, g.resets);
    }
}

/* Where the output's tone sits against the input's, in samples. */
double lag_samples(const std::vector<int32_t>& out, double rate, double hz, double in_phase)
{
    const size_t skip = 14112, n = 14112 * 5; /* whole periods of 1 kHz at DSD64 */
    const std::vector<double> x = as_unit(out, skip, n);
    const sdm_measure::tone t = sdm_measure::correlate(x.data(), n, rate, hz);
    double d = in_phase - t.phase;
    d = std::remainder(d, 2 * M_PI);
    return d / (2 * M_PI * hz / rate);
}

TEST(SdmTrellis, DecisionsComeOutAlignedWithTheInput)
{
    /* The loop itself runs one sample ahead of its input (the bit fed back
     * is the one that must match it); the trellis must add nothing to
     * that once its latency is taken out. */
    const size_t n = 14112 * 6 + 2048;
    const std::vector<int32_t> in = sine(n, dsd64, -6, 1000, M_PI / 2);
    const std::vector<double> xin = as_unit(in, 14112, 14112 * 5);
    const double in_phase = sdm_measure::correlate(xin.data(), xin.size(), dsd64, 1000).phase;
    const double plain = lag_samples(modulate(nullptr, 2822400, in), dsd64, 1000, in_phase);
    EXPECT_NEAR(std::fabs(plain), 1, 0.05);
    struct row {
        unsigned order, num, lat;
    } rows[] = {{4, 8, 100}, {8, 8, 1024}, {16, 12, 2048}, {3, 4, 2047}};
    for (const row& r : rows) {
        const std::vector<int32_t> out = modulate(nullptr, 2822400, in, r.order, r.num, r.lat);
        ASSERT_EQ(out.size(), n);
        EXPECT_NEAR(lag_samples(out, dsd64, 1000, in_phase), plain, 0.05)
            << r.order << "/" << r.num << "/" << r.lat;
    }
}

TEST(SdmTrellis, PathsLostToTheLatencyAreReportedAtClose)
{
    /* A latency far too short for the number of paths makes survivors
     * disagree with the bit going out. */
    MessageLog log;
    const std::vector<int32_t> in = sine(50000, dsd64, -6);
    modulate(nullptr, 2822400, in, 8, 8, 100);
    EXPECT_TRUE(log.has_part(2, "failed to converge ")) << log.dump();
    log.clear();
    modulate(nullptr, 2822400, in, 8, 8, 1024);
    modulate(nullptr, 2822400, in);
    EXPECT_EQ(log.count(2), 0u) << log.dump();
}

/* ---- quality ----------------------------------------------------------------- */

/* A block of 2^18 samples after the loop has settled: 93 ms at DSD64, a
 * 10.8 Hz resolution, plenty for a 1 kHz tone over 20 Hz .. 20 kHz. */
double snr_of(const char* name, double rate, unsigned order = 0, unsigned num = 0, unsigned lat = 0)
{
    const size_t skip = 16384, n = 1 << 18;
    const std::vector<int32_t> out =
        modulate(name, (unsigned)rate, sine(skip + n, rate, -6), order, num, lat);
    const sdm_measure::band b = sdm_measure::measure_band(as_unit(out, skip, n), rate, 1000);
    /* The loop passes the tone at its level: full scale PCM is half the
     * output's. */
    EXPECT_NEAR(20 * std::log10(b.amp / (0.5 * std::pow(10, -6.0 / 20))), 0, 0.05);
    return b.snr_db;
}

TEST(SdmQuality, InBandSnrOfAMinusSixDbTone)
{
    struct row {
        const char* name;
        double min_db;
    } rows[] = {{"clans-4", 95}, {"sdm-5", 106}, {"sdm-7", 125}, {"sdm-8", 129}};
    for (const row& r : rows)
        EXPECT_GE(snr_of(r.name, dsd64), r.min_db) << r.name;
}

TEST(SdmQuality, HigherRatesAtLeastAsClean)
{
    const double base = snr_of(nullptr, dsd64);
    EXPECT_GE(snr_of(nullptr, dsd128), base);
    EXPECT_GE(snr_of(nullptr, dsd256), base);
}

TEST(SdmQuality, TrellisNotWorseThanPlain)
{
    for (const char* name : {"clans-4", "sdm-8"}) {
        const double plain = snr_of(name, dsd64);
        EXPECT_GE(snr_of(name, dsd64, 8, 8, 1024), plain) << name;
    }
}

/* ---- stability ---------------------------------------------------------------- */

TEST(SdmStability, EveryFilterStaysBoundedAtMinusThreeAndFullScale)
{
    for (size_t row = 0; row < sdm_filter_count; ++row) {
        const sdm_filter_t& f = sdm_filters[row];
        const size_t periods5 = f.freq / 200; /* five periods of 1 kHz */
        for (double db : {-3.0, 0.0}) {
            SCOPED_TRACE(std::string(f.name) + " at " + std::to_string(f.freq) + " Hz, " +
                         std::to_string(db) + " dBFS");
            MessageLog log;
            sdm_ptr p = make(f.name, f.freq);
            const std::vector<int32_t> out = modulate(p.get(), sine(periods5 * 8, f.freq, db));
            EXPECT_EQ(sdm_resets(p.get()), 0u);
            EXPECT_EQ(log.count(2), 0u) << log.dump();
            EXPECT_LE(longest_run(out, periods5), 64u);
            const std::vector<double> x = as_unit(out, periods5, periods5 * 7);
            const double amp = sdm_measure::correlate(x.data(), x.size(), f.freq, 1000).amp;
            EXPECT_NEAR(20 * std::log10(amp / (0.5 * std::pow(10, db / 20))), 0, 0.5);
        }
    }
}

TEST(SdmStability, OverloadIsReportedAndTheLoopRecovers)
{
    /* A full-scale square wave is more than the default DSD64 filter can
     * take; a tone at -6 dBFS follows. */
    const size_t hot = 282240, calm = 282240;
    std::vector<int32_t> in;
    for (size_t i = 0; i < hot; ++i)
        in.push_back(i / 1411 % 2 ? -2147483647 : 2147483647);
    const std::vector<int32_t> tone = sine(calm, dsd64, -6);
    in.insert(in.end(), tone.begin(), tone.end());

    {
        MessageLog log;
        /* As after a message of the front end's: the warning still names
         * the modulator. */
        nyk_get_globals()->subsystem = "nyk";
        sdm_ptr p = make(nullptr, 2822400);
        /* The overload, and a little time to recover from it. */
        const size_t settle = hot + 14112;
        std::vector<int32_t> out(in.size());
        size_t il = settle, ol = out.size();
        sdm_process(p.get(), in.data(), out.data(), &il, &ol);
        size_t o = ol;
        const uint64_t resets = sdm_resets(p.get());
        EXPECT_GT(resets, 0u);
        EXPECT_EQ(log.count(2), 1u) << log.dump();
        EXPECT_TRUE(log.has_part(2, "unstable")) << log.dump();
        EXPECT_EQ(log.lines(2).at(0).rfind("sdm: loop unstable", 0), 0u) << log.dump();
        il = in.size() - settle;
        ol = out.size() - o;
        sdm_process(p.get(), in.data() + settle, out.data() + o, &il, &ol);
        o += ol;
        ol = out.size() - o;
        sdm_drain(p.get(), out.data() + o, &ol);
        ASSERT_EQ(o + ol, in.size());
        /* After it: bounded, at the right level, no more restarts. */
        EXPECT_EQ(sdm_resets(p.get()), resets);
        const size_t from = settle;
        EXPECT_LE(longest_run(out, from), 64u);
        const std::vector<double> x = as_unit(out, from, 14112 * 15);
        const double amp = sdm_measure::correlate(x.data(), x.size(), dsd64, 1000).amp;
        EXPECT_NEAR(20 * std::log10(amp / (0.5 * std::pow(10, -6.0 / 20))), 0, 0.5);
    }
}

} // namespace
