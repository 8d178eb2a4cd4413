/* The FFT-convolution base effect through a small derived effect (a FIR with
 * fixed taps): output equals direct convolution with the delay removed,
 * drain delivers exactly as many samples as went in, and the output does not
 * depend on how input and output are chunked; in a chain, every channel
 * shares one filter. */
#include "effects/dft_filter.h"
#include "nyk_chain.h"
#include "nyk_i.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

/* The test effect's taps and delay, read by its start. */
std::vector<double> test_taps;
int test_post_peak;
int builds; /* how often start designed the filter */

struct priv_t {
    dft_filter_priv_t base;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

int getopts(nyk_effect_t* effp, int, char**) noexcept
{
    auto* p = static_cast<priv_t*>(effp->priv);
    p->base.filter_ptr = &p->base.filter;
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    auto* p = static_cast<priv_t*>(effp->priv);
    if (test_taps.empty())
        return NYK_EFF_NO_EFFECT;
    if (!p->base.filter_ptr->num_taps) {
        ++builds;
        auto* h = static_cast<double*>(nki_malloc(test_taps.size() * sizeof(double)));
        std::copy(test_taps.begin(), test_taps.end(), h);
        nki_set_dft_filter(p->base.filter_ptr, h, int(test_taps.size()), test_post_peak);
    }
    return nki_dft_filter_effect_fn()->start(effp);
}

const nyk_effect_handler_t* test_fir()
{
    static nyk_effect_handler_t h = [] {
        nyk_effect_handler_t r = *nki_dft_filter_effect_fn();
        r.name = "testfir";
        r.getopts = getopts;
        r.start = start;
        r.priv_size = sizeof(priv_t);
        return r;
    }();
    return &h;
}

/* Runs the effect's flow and drain directly, the way the scheduler does:
 * input in pieces of `chunk`, output room of `room` per call, drain until it
 * gives nothing. */
std::vector<int32_t> run(const std::vector<int32_t>& in, size_t chunk, size_t room,
                         uint64_t* clips = nullptr)
{
    nyk_effect_t* e = nyk_create_effect(test_fir());
    EXPECT_EQ(nyk_effect_options(e, 0, nullptr), NYK_SUCCESS);
    EXPECT_EQ(e->handler.start(e), NYK_SUCCESS);
    std::vector<int32_t> out, buf(room);
    size_t pos = 0;
    while (pos < in.size()) {
        size_t isamp = std::min(chunk, in.size() - pos), osamp = room;
        EXPECT_EQ(e->handler.flow(e, in.data() + pos, buf.data(), &isamp, &osamp), NYK_SUCCESS);
        pos += isamp;
        out.insert(out.end(), buf.begin(), buf.begin() + long(osamp));
    }
    for (int guard = 0; guard < 1000000; ++guard) {
        size_t osamp = room;
        EXPECT_EQ(e->handler.drain(e, buf.data(), &osamp), NYK_SUCCESS);
        if (!osamp)
            break;
        out.insert(out.end(), buf.begin(), buf.begin() + long(osamp));
    }
    if (clips)
        *clips = e->clips;
    e->handler.stop(e);
    free(e->priv);
    free(e);
    return out;
}

std::vector<int32_t> signal(size_t n)
{
    std::vector<int32_t> v(n);
    uint32_t seed = 7;
    for (int32_t& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = int32_t(seed) >> 4;
    }
    return v;
}

/* The convolution with the peak (post taps before the end) aligned to the
 * input: y[j] = sum_i h[i] x[j + n - 1 - post - i], x zero outside, rounded
 * to nearest. */
std::vector<int32_t> direct(const std::vector<int32_t>& x, const std::vector<double>& h, int post)
{
    std::vector<int32_t> y(x.size());
    for (size_t j = 0; j < x.size(); ++j) {
        double sum = 0;
        for (size_t i = 0; i < h.size(); ++i) {
            long const k = long(j) + long(h.size()) - 1 - post - long(i);
            if (k >= 0 && k < long(x.size()))
                sum += h[i] * x[size_t(k)];
        }
        y[j] = int32_t(std::nearbyint(sum));
    }
    return y;
}

class DftFilter : public testing::Test
{
  protected:
    void SetUp() override
    {
        /* A short smoothing filter with its peak off centre (index 2, so four
         * taps follow it). */
        test_taps = {0.05, 0.2, 0.4, 0.25, -0.1, 0.08, 0.02};
        test_post_peak = 4;
    }
};

TEST_F(DftFilter, DrainedOutputHasTheInputLength)
{
    /* 1024-point blocks give 1018 outputs each: 100000 spans many. */
    for (size_t n : {0u, 1u, 7u, 1018u, 1019u, 4093u, 100000u}) {
        std::vector<int32_t> const in = signal(n);
        EXPECT_EQ(run(in, 8192, 8192).size(), n) << n;
    }
}

TEST_F(DftFilter, MatchesDirectConvolutionWithTheDelayRemoved)
{
    std::vector<int32_t> const in = signal(5000);
    std::vector<int32_t> const got = run(in, 8192, 8192), want = direct(in, test_taps, 4);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_LE(std::abs(int64_t(got[i]) - want[i]), 1) << i;
    /* An impulse as the last tap has no taps after its peak: the input
     * passes unchanged; as the first of four, three taps follow the peak
     * and are removed just the same; claiming three after the last tap
     * leaves a delay of three. */
    test_taps = {0, 0, 0, 1};
    test_post_peak = 0;
    EXPECT_EQ(run(in, 8192, 8192), in);
    test_taps = {1, 0, 0, 0};
    test_post_peak = 3;
    EXPECT_EQ(run(in, 8192, 8192), in);
    test_taps = {0, 0, 0, 1};
    std::vector<int32_t> const delayed = run(in, 8192, 8192);
    EXPECT_EQ(delayed[0], 0);
    for (size_t i = 3; i < in.size(); ++i)
        ASSERT_EQ(delayed[i], in[i - 3]) << i;
}

TEST_F(DftFilter, SameOutputWhateverTheChunking)
{
    std::vector<int32_t> const in = signal(20000);
    std::vector<int32_t> const whole = run(in, in.size(), 1 << 20);
    ASSERT_EQ(whole.size(), in.size());
    for (size_t chunk : {1u, 7u, 4093u})
        for (size_t room : {1u, 7u, 8192u})
            EXPECT_EQ(run(in, chunk, room), whole) << "chunk " << chunk << " room " << room;
}

TEST_F(DftFilter, LongFilterAcrossBlocks)
{
    /* 3000 taps: FFT length 16384 (about four times), so 30000 samples
     * take two blocks and a drained third. */
    test_taps.assign(3000, 0.0);
    for (size_t i = 0; i < test_taps.size(); ++i)
        test_taps[i] = std::sin(0.01 * double(i)) / 3000;
    test_post_peak = 1500;
    std::vector<int32_t> const in = signal(30000);
    std::vector<int32_t> const got = run(in, 4093, 8192), want = direct(in, test_taps, 1500);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); i += 97)
        ASSERT_LE(std::abs(int64_t(got[i]) - want[i]), 1) << i;
}

TEST_F(DftFilter, OverflowSaturatesAndCountsClips)
{
    test_taps = {3};
    test_post_peak = 0;
    uint64_t clips = 0;
    std::vector<int32_t> const out =
        run({1, -1, NYK_SAMPLE_MAX, NYK_SAMPLE_MIN, 5}, 8192, 8192, &clips);
    EXPECT_EQ(out, (std::vector<int32_t>{3, -3, NYK_SAMPLE_MAX, NYK_SAMPLE_MIN, 15}));
    EXPECT_EQ(clips, 2u);
}

/* In a chain, one instance per channel, one filter design for all. */
TEST_F(DftFilter, ChannelsInAChainShareOneFilter)
{
    using namespace chain_detail;
    ChainPlan plan;
    plan.channels = 2;
    std::vector<int32_t> const mono = signal(6000);
    for (size_t i = 0; i < mono.size(); ++i) {
        plan.input.push_back(mono[i]);
        plan.input.push_back(-mono[mono.size() - 1 - i] / 2);
    }
    plan.chunk_wide = 777;
    ChainResult r;
    probe pr{&plan, &r, 0};
    nyk_encodinginfo_t enc;
    nyk_init_encodinginfo(&enc);
    enc.encoding = NYK_ENCODING_SIGN2;
    enc.bits_per_sample = 32;
    nyk_effects_chain_t* chain = nyk_create_effects_chain(&enc, &enc);
    nyk_signalinfo_t running{48000, 2, 32, plan.input.size(), nullptr};
    nyk_signalinfo_t out = running;
    auto add = [&](const nyk_effect_handler_t* h, bool mock) {
        nyk_effect_t* e = nyk_create_effect(h);
        if (mock)
            static_cast<mock_priv*>(e->priv)->p = &pr;
        else
            ASSERT_EQ(nyk_effect_options(e, 0, nullptr), NYK_SUCCESS);
        ASSERT_EQ(nyk_add_effect(chain, e, &running, &out), NYK_SUCCESS);
        free(e);
    };
    builds = 0;
    add(source_handler(), true);
    add(test_fir(), false);
    add(sink_handler(), true);
    EXPECT_EQ(nyk_flow_effects(chain, step, &pr), NYK_SUCCESS);
    nyk_delete_effects_chain(chain);
    EXPECT_EQ(builds, 1);

    ASSERT_EQ(r.out.size(), plan.input.size());
    std::vector<int32_t> left, right;
    for (size_t i = 0; i < plan.input.size(); i += 2) {
        left.push_back(plan.input[i]);
        right.push_back(plan.input[i + 1]);
    }
    std::vector<int32_t> const wl = direct(left, test_taps, 4), wr = direct(right, test_taps, 4);
    for (size_t i = 0; i < wl.size(); ++i) {
        ASSERT_LE(std::abs(int64_t(r.out[2 * i]) - wl[i]), 1) << i;
        ASSERT_LE(std::abs(int64_t(r.out[2 * i + 1]) - wr[i]), 1) << i;
    }
}

} // namespace
