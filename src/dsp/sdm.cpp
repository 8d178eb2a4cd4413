/* Sigma-delta modulator: plain noise-shaping loop and trellis search.
 *
 * Loop filter step, shared by both modes (n = order):
 *   d[0]   = s[0] - g[0] s[1] + x - y
 *   d[i]   = s[i] + s[i-1] - g[i] s[i+1]     1 <= i <= n-2
 *   d[n-1] = s[n-1] + s[n-2]
 *   v      = x + sum a[i] d[i]               (the quantiser input)
 * The g terms sit at every other position only (even positions for even
 * orders, odd ones for odd orders), so the step is generated per order with
 * the zero terms left out.  v adds a[0] d[0] last: it is the only term that
 * depends on the bit just decided, which keeps the loop's critical path to
 * one subtraction, one multiplication and one addition.
 *
 * Trellis: every candidate path is extended by both bits into the next
 * generation.  Each candidate runs the same loop as plain mode, its own
 * last bit fed back; a child's cost grows by the square of its quantiser
 * error (v - y), so the search looks for the bit sequence with the least
 * error energy, and a single path is exactly plain mode.  (Feeding the new
 * bit straight into the first integrator instead, and costing the
 * quantiser input after it, runs the filter one sample off its design: in
 * band that is some 4 dB worse than plain mode, and the search cannot win
 * it back.)  The cheapest child decides which bit leaves the history
 * `latency` steps back, children that contradict that bit are dropped, the
 * rest are kept sorted by cost (at most trellis_num of them), and two
 * children that agree on their last trellis_order bits are merged, keeping
 * the cheaper.
 *
 * The search's comparisons go either way at random, so a step is written
 * without branches on costs: the candidates are stored per field, one per
 * vector lane, extended together, and the survivors are found by ranking
 * all children at once.  That gives the list the one-child-at-a-time
 * definition gives whenever no two costs of the search are equal; ties
 * (silence from rest, say), and costs that are no longer finite, are
 * settled by that definition itself, run as written.
 *
 * A candidate keeps its lane: its child (the one for bit 0 where both
 * survive) takes its place, and only a second child moves, into a lane left
 * empty.  Their order by cost is kept as a rank per lane.  Each lane's bit
 * history is a ring of 64-bit words, stored word by word across the lanes,
 * so that a step reads the oldest bit and writes the newest of every lane
 * with one vector each; a second child copies its parent's live words.
 */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"

/* The modulator speaks for itself, whichever effect runs it: the module of
 * the last message printed would be anyone's (the front end's, often). */
#undef NKI_SUBSYSTEM
#define NKI_SUBSYSTEM "sdm"

#include "sdm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

constexpr int max_order = 8;
constexpr unsigned hash_buckets = 128;
/* Room for the rings of the longest latency: 64 words of 64 bits per lane. */
constexpr unsigned ring_words_max = 64;
constexpr unsigned hist_words = ring_words_max * sdm_max_trellis_num;
constexpr unsigned default_trellis_num = 8;
constexpr unsigned default_trellis_lat = 1024;

/* Full-scale PCM drives the loop to half the output level. */
constexpr double input_scale = 4294967294.0;
constexpr nyk_sample_t bit_one = 2147483647, bit_zero = -2147483647;

/* The stability check runs once per this many samples: often enough that a
 * run-away loop is caught within a fraction of a millisecond, rarely enough
 * to cost nothing. */
constexpr size_t check_block = 2048;

} // namespace

/* The candidate paths, one per vector lane, so that a step extends all of
 * them together.  A candidate stays in its lane from step to step; only a
 * second surviving child moves into a lane left empty. */
struct alignas(32) sdm_lanes_t {
    double state[max_order][sdm_max_trellis_num]; /* integrators after the last step */
    double cost[sdm_max_trellis_num];   /* never negative; the best path's is 0 after each step */
    double y[sdm_max_trellis_num];      /* the last bit as fed back: +1, -1 (0 before the first) */
    int64_t path[sdm_max_trellis_num];  /* the last trellis_order bits, newest in bit 0 */
    int64_t rank[sdm_max_trellis_num];  /* place in the order of cost */
    int64_t valid[sdm_max_trellis_num]; /* -1 where the lane holds a candidate, else 0 */
};

struct alignas(32) sdm_t {
    sdm_lanes_t lanes;
    uint32_t trellis_mask; /* 0: plain mode */
    unsigned trellis_order, trellis_num, trellis_lat;
    unsigned num_cands;
    unsigned pos;        /* the step's bit position in the history rings */
    unsigned ring_bits;  /* length of the rings: a power of two, 64 or more */
    unsigned hist_delay; /* how many steps back the bit going out was decided */
    size_t pending;      /* inputs taken while priming: outputs still owed */
    bool draining;
    bool reference; /* every step through the one-child-at-a-time search */
    bool narrow;    /* no AVX2, even where the processor has it */
    unsigned idx;   /* plain mode: current state array */
    const sdm_filter_t* filter;
    double plain[2][max_order];
    double prev_y;           /* plain mode: the last output, +1 or -1; 0 before the first */
    double limit[max_order]; /* bounds of the integrators of a loop that is stable */
    uint64_t conv_fail;
    uint64_t resets;
    /* The bit histories, a ring of 64-bit words per lane, stored word by
     * word across the lanes (word w of lane k at w * lanes + k) so that
     * one step reads and writes every lane's bit with one vector. */
    alignas(32) uint64_t hist[hist_words];
};

namespace
{

template <int N> constexpr bool has_g(int i) { return i <= N - 2 && i % 2 == N % 2; }

/* The loop filter step: new integrators d from s, returns the quantiser
 * input.  s and d may not overlap. */
template <int N>
inline double filter_calc(const double* s, double* d, const sdm_filter_t& f, double x, double y)
{
    d[0] = (has_g<N>(0) ? s[0] - f.g[0] * s[1] : s[0]) + x - y;
    for (int i = 1; i < N - 1; ++i)
        d[i] = has_g<N>(i) ? s[i] + s[i - 1] - f.g[i] * s[i + 1] : s[i] + s[i - 1];
    d[N - 1] = s[N - 1] + s[N - 2];
    double v = x;
    for (int i = 1; i < N; ++i)
        v += f.a[i] * d[i];
    return v + f.a[0] * d[0];
}

/* A loop that is stable keeps each integrator well inside the bound the
 * modulator derives from its filter; NaN fails the test as well. */
bool in_range(const double* s, const double* limit, int order)
{
    bool ok = true;
    for (int i = 0; i < order; ++i)
        ok &= std::fabs(s[i]) <= limit[i];
    return ok;
}

/* ---- plain mode ------------------------------------------------------- */

template <int N> void plain_block(sdm_t* p, const nyk_sample_t* in, nyk_sample_t* out, size_t len)
{
    const sdm_filter_t& f = *p->filter;
    double s[N];
    for (int i = 0; i < N; ++i)
        s[i] = p->plain[p->idx][i];
    double y = p->prev_y;
    for (size_t k = 0; k < len; ++k) {
        double d[N];
        const double v = filter_calc<N>(s, d, f, in[k] / input_scale, y);
        /* The sign bit decides, so +0.0 gives +1 and -0.0 gives -1. */
        y = std::copysign(1.0, v);
        out[k] = (nyk_sample_t)(y * bit_one);
        for (int i = 0; i < N; ++i)
            s[i] = d[i];
    }
    /* Each step writes the other of the two state arrays. */
    p->idx ^= (unsigned)(len & 1);
    for (int i = 0; i < N; ++i)
        p->plain[p->idx][i] = s[i];
    p->prev_y = y;
}

using plain_fn = void (*)(sdm_t*, const nyk_sample_t*, nyk_sample_t*, size_t);
constexpr plain_fn plain_fns[] = {plain_block<4>, plain_block<5>, plain_block<6>, plain_block<7>,
                                  plain_block<8>};

void plain_reset(sdm_t* p)
{
    memset(p->plain, 0, sizeof p->plain);
    p->prev_y = 0;
}

void plain_process(sdm_t* p, const nyk_sample_t* in, nyk_sample_t* out, size_t len)
{
    const plain_fn run = plain_fns[p->filter->order - 4];
    const int order = p->filter->order;
    while (len) {
        const size_t n = len < check_block ? len : check_block;
        run(p, in, out, n);
        if (!in_range(p->plain[p->idx], p->limit, order)) {
            if (!p->resets++)
                nki_warn("loop unstable at this input level with filter `%s'; "
                         "restarting it (reduce the level by a few dB)",
                         p->filter->name);
            /* Start again from silence and redo the stretch, so that a short
             * overload costs a click rather than a burst of noise. */
            plain_reset(p);
            run(p, in, out, n);
            if (!in_range(p->plain[p->idx], p->limit, order))
                plain_reset(p);
        }
        in += n;
        out += n;
        len -= n;
    }
}

/* ---- trellis mode ----------------------------------------------------- */

/* A step's children: child (k, b) extends the candidate in lane k by bit
 * b.  Both children of a candidate carry the same integrators (the bit only
 * changes what the next step feeds back), so those are kept once per lane. */
template <unsigned CAP> struct children_t {
    alignas(32) double d[max_order][CAP]; /* the parents' integrators after this step */
    alignas(32) double c[2][CAP];         /* cost of the child for bit 0 and for bit 1 */
    alignas(32) int64_t next[CAP];        /* the parent's oldest history bit */
};

/* What a step keeps: rank[b * CAP + k] is the place of child (k, b) in the
 * list of survivors by cost, or n or more when it is dropped. */
template <unsigned CAP> struct survivors_t {
    alignas(32) int64_t rank[2 * CAP];
    unsigned n;
    unsigned bit; /* the bit going out */
    double best;  /* the cost of the first survivor */
};

/* The search as the survivor list is defined: the cheapest child (the first
 * among equals) decides the bit going out; the children that agree with it
 * are offered one at a time (of each parent the cheaper child first,
 * parents in order of cost, then the others), each placed into a list
 * sorted by cost and at most trellis_num long, and two children with the
 * same path bits are merged, keeping the cheaper.  Ties, and costs that are
 * no longer finite, are settled here.  Candidate k here is the lane of
 * place k in the order of the last step. */
template <unsigned CAP>
[[gnu::noinline]] void reference_search(const sdm_t* p, const children_t<CAP>& ch,
                                        survivors_t<CAP>& out)
{
    const sdm_lanes_t& ln = p->lanes;
    const unsigned num = p->trellis_num;
    const uint32_t mask = p->trellis_mask;
    unsigned lane[CAP], nc = 0;
    for (unsigned l = 0; l < CAP; ++l)
        if (ln.valid[l]) {
            lane[(unsigned)ln.rank[l] & (CAP - 1)] = l;
            ++nc;
        }
    for (unsigned r = 0; r < 2 * CAP; ++r)
        out.rank[r] = 2 * CAP;
    if (!nc) {
        out.n = 0;
        out.bit = 0;
        out.best = 0;
        return;
    }
    auto cost = [&](unsigned j) { return ch.c[j & 1][lane[j >> 1]]; };
    auto path_of = [&](unsigned j) {
        return (uint32_t)((ln.path[lane[j >> 1]] << 1) + (j & 1)) & mask;
    };
    const unsigned children = 2 * nc;
    unsigned m = 0;
    for (unsigned j = 0; j < children; ++j)
        if (cost(j) < cost(m))
            m = j;
    const unsigned bit = (unsigned)ch.next[lane[m >> 1]];

    unsigned order[2 * sdm_max_trellis_num], ne = 0;
    for (unsigned pass = 0; pass < 2; ++pass)
        for (unsigned k = 0; k < nc; ++k) {
            const unsigned l = lane[k];
            order[ne] = 2 * k + ((ch.c[1][l] <= ch.c[0][l]) ^ pass);
            ne += ch.next[l] == bit;
        }

    int8_t head[hash_buckets], link[2 * sdm_max_trellis_num];
    memset(head, -1, sizeof head);
    uint8_t act[sdm_max_trellis_num];
    memset(act, 0xff, sizeof act); /* no child */
    double acost[sdm_max_trellis_num];
    for (unsigned j = 0; j < num; ++j)
        acost[j] = HUGE_VAL;
    unsigned n = 0;
    for (unsigned e = 0; e < ne; ++e) {
        const unsigned r = order[e];
        const double rc = cost(r);
        if (acost[num - 1] <= rc)
            continue;
        const uint32_t path = path_of(r);
        int8_t* bucket = &head[path & (hash_buckets - 1)];
        int t = *bucket;
        while (t >= 0 && path_of((unsigned)t) != path)
            t = link[t];
        unsigned k, end = num - 1;
        if (t < 0) {
            link[r] = *bucket;
            *bucket = (int8_t)r;
            /* After every candidate that costs as much or less; a full list
             * loses its last candidate. */
            k = 0;
            while (k < num && acost[k] <= rc)
                ++k;
            n += n < num;
        } else {
            if (cost((unsigned)t) <= rc)
                continue;
            /* r takes the place of t, the same path at a higher cost: before
             * every candidate that costs as much or more, the ones after it
             * moving down until t (or the last one, if t has fallen off
             * already) leaves the list. */
            k = 0;
            while (k < num && acost[k] < rc)
                ++k;
            end = k;
            while (end < num - 1 && act[end] != t)
                ++end;
        }
        for (unsigned j = end; j > k; --j) {
            acost[j] = acost[j - 1];
            act[j] = act[j - 1];
        }
        acost[k] = rc;
        act[k] = (uint8_t)r;
    }
    for (unsigned r = 0; r < n; ++r)
        out.rank[(act[r] & 1) * CAP + lane[act[r] >> 1]] = r;
    out.n = n;
    out.bit = bit;
    out.best = n ? cost(act[0]) : 0;
}

/* Ranks M costs: for each, how many are smaller.  All compared with all,
 * four at a time, which needs no branch; for these sizes fewer operations
 * than a sorting network.  Each group of four is compared with the four
 * rotations of every group, rather than with each cost broadcast: a
 * rotation serves a whole group, so it takes a quarter of the shuffles. */
template <unsigned M> [[gnu::always_inline]] inline void rank_costs(const double* c, int64_t* rank)
{
    typedef double v4d __attribute__((vector_size(32)));
    typedef int64_t v4l __attribute__((vector_size(32)));
    constexpr unsigned V = M / 4;
    v4d x[V];
    memcpy(x, c, sizeof x);
    v4l r[V] = {};
    for (unsigned b = 0; b < V; ++b) {
        const v4d rot[4] = {x[b], __builtin_shuffle(x[b], v4l{1, 2, 3, 0}),
                            __builtin_shuffle(x[b], v4l{2, 3, 0, 1}),
                            __builtin_shuffle(x[b], v4l{3, 0, 1, 2})};
        for (unsigned v = 0; v < V; ++v)
            for (unsigned q = 0; q < 4; ++q)
                r[v] -= (v4l)(x[v] > rot[q]);
    }
    memcpy(rank, r, sizeof r);
}

/* A cost at or above this is taken for a loop out of range. */
constexpr double cost_limit = 1e300;

/* Four lanes of doubles or of 64-bit integers and masks (0 or -1). */
typedef double v4d __attribute__((vector_size(32)));
typedef int64_t v4l __attribute__((vector_size(32)));

/* The same for loads and stores at any multiple of 8 bytes. */
typedef double v4d_u __attribute__((vector_size(32), aligned(8)));
typedef int64_t v4l_u __attribute__((vector_size(32), aligned(8)));

/* The same result as reference_search, found without branching on costs:
 * with every cost finite and no two children of the search at the same
 * cost, the list is just the trellis_num cheapest children that agree with
 * the bit going out, of each pair with the same path the cheaper.  Two
 * candidates' children share their path exactly when the candidates differ
 * in the oldest of their path bits alone.  Returns false where that does
 * not hold (ties, costs out of range); the reference decides then. */
template <unsigned CAP>
[[gnu::always_inline]] inline bool fast_search(const sdm_t* p, const children_t<CAP>& ch,
                                               survivors_t<CAP>& out)
{
    constexpr unsigned M = 2 * CAP, V = CAP / 4;
    const sdm_lanes_t& ln = p->lanes;
    const int64_t half = p->trellis_mask >> 1;
    const v4d inf = {HUGE_VAL, HUGE_VAL, HUGE_VAL, HUGE_VAL};
    /* Every test here goes either way at random, so none of them may
     * become a branch. */
    v4l bad = {};

    v4d c0[V], c1[V], lo[V];
    v4l valid[V];
    v4d least4 = inf;
    for (unsigned v = 0; v < V; ++v) {
        c0[v] = (*(const v4d_u*)(&ch.c[0][4 * v]));
        c1[v] = (*(const v4d_u*)(&ch.c[1][4 * v]));
        valid[v] = (*(const v4l_u*)(&ln.valid[4 * v]));
        bad |= valid[v] & ~((c0[v] < cost_limit) & (c1[v] < cost_limit));
        lo[v] = valid[v] ? (c0[v] < c1[v] ? c0[v] : c1[v]) : inf;
        least4 = lo[v] < least4 ? lo[v] : least4;
    }
    const double least = std::min(std::min(least4[0], least4[1]), std::min(least4[2], least4[3]));
    /* The cheapest child must be one lane's alone: which of two lanes
     * comes first is the order of the last step, which is the
     * reference's to keep. */
    int64_t at_least = 0;
    const v4l lane_bits = {1, 2, 4, 8};
    for (unsigned v = 0; v < V; ++v) {
        const v4l w = (lo[v] == least) & lane_bits;
        at_least |= (w[0] | w[1] | w[2] | w[3]) << (4 * v);
    }
    if (__builtin_popcountll((uint64_t)at_least) != 1)
        return false;
    const int64_t bit = (int64_t)ch.next[__builtin_ctzll((uint64_t)at_least)];

    /* Lanes whose children agree with the bit going out, and their merge
     * keys; every other lane gets a key of its own. */
    v4l k4[V];
    v4d l0[V], l1[V];
    for (unsigned v = 0; v < V; ++v) {
        const v4l in = valid[v] & ((*(const v4l_u*)(&ch.next[4 * v])) == bit);
        const int64_t own = ((int64_t)1 << 32) + 4 * v;
        const v4l own4 = {own, own + 1, own + 2, own + 3};
        k4[v] = in ? (*(const v4l_u*)(&ln.path[4 * v])) & half : own4;
        l0[v] = in ? c0[v] : inf;
        l1[v] = in ? c1[v] : inf;
    }
    /* Each lane finds the costs of the lane that shares its key, if any
     * (NaN if none, which neither drops nor ties): then the dearer child
     * of each pair is out.  Each group of lanes is compared with the
     * rotations of every group, as in rank_costs. */
    const v4d none = {NAN, NAN, NAN, NAN};
    const v4l rot1 = {1, 2, 3, 0}, rot2 = {2, 3, 0, 1}, rot3 = {3, 0, 1, 2};
    v4l same[V];
    v4d p0[V], p1[V];
    for (unsigned v = 0; v < V; ++v) {
        same[v] = v4l{};
        p0[v] = p1[v] = none;
    }
    const auto pair_up = [&](bool count, bool find) {
        for (unsigned b = 0; b < V; ++b) {
            const v4l kb[4] = {k4[b], __builtin_shuffle(k4[b], rot1),
                               __builtin_shuffle(k4[b], rot2), __builtin_shuffle(k4[b], rot3)};
            const v4d c0b[4] = {l0[b], __builtin_shuffle(l0[b], rot1),
                                __builtin_shuffle(l0[b], rot2), __builtin_shuffle(l0[b], rot3)};
            const v4d c1b[4] = {l1[b], __builtin_shuffle(l1[b], rot1),
                                __builtin_shuffle(l1[b], rot2), __builtin_shuffle(l1[b], rot3)};
            for (unsigned v = 0; v < V; ++v)
                for (unsigned q = 0; q < 4; ++q) {
                    const v4l eq = k4[v] == kb[q];
                    if (count)
                        same[v] -= eq;
                    if (!find || (v == b && q == 0)) /* each lane with itself */
                        continue;
                    p0[v] = eq ? c0b[q] : p0[v];
                    p1[v] = eq ? c1b[q] : p1[v];
                }
        }
    };
    /* Which lanes pair up changes at random from step to step: with few
     * lanes, pairing them all at once costs less than a branch on whether
     * any do; with many, pairing costs more than the branch saves. */
    if (CAP <= 8) {
        pair_up(true, true);
    } else {
        pair_up(true, false);
        v4l merges = {};
        for (unsigned v = 0; v < V; ++v)
            merges |= same[v] - 1;
        if (merges[0] | merges[1] | merges[2] | merges[3])
            pair_up(false, true);
    }
    alignas(32) double lc[M];
    for (unsigned v = 0; v < V; ++v) {
        /* Paths are distinct, so no key is any more than two lanes'. */
        bad |= (same[v] > 2) | (l0[v] == p0[v]) | (l1[v] == p1[v]);
        l0[v] = l0[v] > p0[v] ? inf : l0[v];
        l1[v] = l1[v] > p1[v] ? inf : l1[v];
        memcpy(&lc[4 * v], &l0[v], sizeof l0[v]);
        memcpy(&lc[CAP + 4 * v], &l1[v], sizeof l1[v]);
    }

    rank_costs<M>(lc, out.rank);
    /* Ranks count the smaller costs, so equal costs share one: the ranks
     * of the live children are 0, 1, 2 ... exactly when no two are equal. */
    v4l live4 = {}, sum4 = {};
    for (unsigned v = 0; v < 2 * V; ++v) {
        const v4l l = (*(const v4d_u*)(&lc[4 * v])) < inf;
        live4 -= l;
        sum4 += l & (*(const v4l_u*)(&out.rank[4 * v]));
    }
    const int64_t live = live4[0] + live4[1] + live4[2] + live4[3];
    const int64_t sum = sum4[0] + sum4[1] + sum4[2] + sum4[3];
    const unsigned num = p->trellis_num;
    out.n = (unsigned)live < num ? (unsigned)live : num;
    out.bit = (unsigned)bit;
    out.best = least;
    return !((bad[0] | bad[1] | bad[2] | bad[3]) | (sum != live * (live - 1) / 2));
}

/* One candidate: path 0, cost 0, zero integrators, nothing fed back. */
void start_lanes(sdm_t* p)
{
    memset(&p->lanes, 0, sizeof p->lanes);
    p->lanes.valid[0] = -1;
    p->num_cands = 1;
}

/* Sets lane e of an array of lanes.  The next step reads the array four
 * lanes at a time, which a processor cannot serve from a narrower store
 * still in flight: so this writes the four lanes around e. */
template <class T> [[gnu::always_inline]] inline void set_lane(T* a, unsigned e, T x)
{
    typedef T v4 __attribute__((vector_size(32), aligned(8)));
    const v4l iota = {0, 1, 2, 3};
    const v4 xs = {x, x, x, x};
    v4* g = (v4*)(a + (e & ~3u));
    *g = iota == (int64_t)(e & 3) ? xs : *g;
}

/* Bit position of step t in the history rings: t modulo ring_bits. */
inline unsigned ring_at(const sdm_t* p, unsigned t) { return t & (p->ring_bits - 1); }

/* CAP: the vector width of the candidate arrays, a power of two no less
 * than the number of paths. */
template <int N, unsigned CAP>
[[gnu::always_inline]] inline nyk_sample_t trellis_step(sdm_t* p, double x)
{
    const sdm_filter_t& f = *p->filter;
    sdm_lanes_t& ln = p->lanes;
    const unsigned t = p->pos;
    const uint32_t mask = p->trellis_mask;

    /* Expand: the loop runs with each candidate's own last bit fed back,
     * as in plain mode, for all lanes at once (those without a candidate
     * run on whatever they hold and are ignored); the child for bit 0 (-1)
     * and the one for bit 1 (+1) differ in the error they leave.  The
     * order of the operations is filter_calc's. */
    children_t<CAP> ch;
    {
        const unsigned old = ring_at(p, t - p->hist_delay);
        const uint64_t* row = p->hist + (old >> 6) * CAP;
        const unsigned shift = old & 63;
        double a[N], g[N];
        for (int i = 0; i < N; ++i) {
            a[i] = f.a[i];
            g[i] = f.g[i];
        }
        for (unsigned k = 0; k < CAP; ++k) {
            double s[N];
            for (int i = 0; i < N; ++i)
                s[i] = ln.state[i][k];
            double d[N];
            d[0] = (has_g<N>(0) ? s[0] - g[0] * s[1] : s[0]) + x - ln.y[k];
            for (int i = 1; i < N - 1; ++i)
                d[i] = has_g<N>(i) ? s[i] + s[i - 1] - g[i] * s[i + 1] : s[i] + s[i - 1];
            d[N - 1] = s[N - 1] + s[N - 2];
            double v = x;
            for (int i = 1; i < N; ++i)
                v += a[i] * d[i];
            v = v + a[0] * d[0];
            for (int i = 0; i < N; ++i)
                ch.d[i][k] = d[i];
            ch.c[0][k] = ln.cost[k] + (v + 1) * (v + 1);
            ch.c[1][k] = ln.cost[k] + (v - 1) * (v - 1);
            ch.next[k] = (int64_t)((row[k] >> shift) & 1);
        }
    }

    survivors_t<CAP> sv;
    if (p->reference || !fast_search<CAP>(p, ch, sv))
        reference_search<CAP>(p, ch, sv);
    const int64_t n = sv.n;
    const double best = sv.best;

    /* Commit in place: a lane whose candidate left a child keeps it (the
     * child for bit 0 where both survive); a second child moves into a lane
     * left empty, with a copy of the history. */
    const unsigned at = ring_at(p, t);
    uint64_t* row = p->hist + (at >> 6) * CAP;
    const unsigned shift = at & 63;
    const int64_t at_bit = (int64_t)1 << shift;
    const int64_t lane_mask = (int64_t)mask;
    const v4d one = {1.0, 1.0, 1.0, 1.0}, minus_one = -one;
    const v4l lane_bits = {1, 2, 4, 8};
    int64_t both = 0, kept = 0;
    for (unsigned v = 0; v < CAP / 4; ++v) {
        const v4l r0 = (*(const v4l_u*)(&sv.rank[4 * v])),
                  r1 = (*(const v4l_u*)(&sv.rank[CAP + 4 * v]));
        const v4l s0 = r0 < n, s1 = r1 < n;
        const v4l b = s1 & ~s0;
        for (int i = 0; i < N; ++i)
            memcpy(&ln.state[i][4 * v], &ch.d[i][4 * v], sizeof(v4d));
        const v4d cost =
            (b ? (*(const v4d_u*)(&ch.c[1][4 * v])) : (*(const v4d_u*)(&ch.c[0][4 * v]))) - best;
        const v4d y = b ? one : minus_one;
        const v4l path = (((*(const v4l_u*)(&ln.path[4 * v])) << 1) | (b & 1)) & lane_mask;
        const v4l rank = b ? r1 : r0;
        const v4l valid = s0 | s1;
        const v4l word = ((*(const v4l_u*)(&row[4 * v])) & ~at_bit) | (b & at_bit);
        memcpy(&ln.cost[4 * v], &cost, sizeof cost);
        memcpy(&ln.y[4 * v], &y, sizeof y);
        memcpy(&ln.path[4 * v], &path, sizeof path);
        memcpy(&ln.rank[4 * v], &rank, sizeof rank);
        memcpy(&ln.valid[4 * v], &valid, sizeof valid);
        memcpy(&row[4 * v], &word, sizeof word);
        const v4l lb = lane_bits << (4 * v);
        const v4l wb = s0 & s1 & lb, wk = valid & lb;
        both |= wb[0] | wb[1] | wb[2] | wb[3];
        kept |= wk[0] | wk[1] | wk[2] | wk[3];
    }
    if (both) {
        const unsigned words = p->ring_bits >> 6;
        const unsigned first = ring_at(p, t + 1 - p->hist_delay) >> 6, last = at >> 6;
        uint64_t seconds = (uint64_t)both, empty = ~(uint64_t)kept;
        do {
            const unsigned q = (unsigned)__builtin_ctzll(seconds),
                           e = (unsigned)__builtin_ctzll(empty);
            seconds &= seconds - 1;
            empty &= empty - 1;
            for (int i = 0; i < N; ++i)
                set_lane(ln.state[i], e, ch.d[i][q]);
            set_lane(ln.cost, e, ch.c[1][q] - best);
            set_lane(ln.y, e, 1.0);
            set_lane(ln.path, e, ln.path[q] | 1);
            set_lane(ln.rank, e, sv.rank[CAP + q]);
            set_lane(ln.valid, e, (int64_t)-1);
            /* The words the lane will still read, the latency back; the
             * last is the one being written.  Copied as at most two runs
             * that do not wrap, which keeps the index arithmetic out of a
             * loop that runs some twenty times per second child. */
            const auto copy_words = [&](unsigned from, unsigned to) {
                uint64_t* h = p->hist + from * CAP;
                for (unsigned w = from; w < to; ++w, h += CAP)
                    h[e] = h[q];
            };
            if (first <= last) {
                copy_words(first, last);
            } else {
                copy_words(first, words);
                copy_words(0, last);
            }
            set_lane((int64_t*)row, e, (int64_t)(row[q] | (uint64_t)at_bit));
        } while (seconds);
    }
    if (n < p->num_cands)
        ++p->conv_fail;

    p->num_cands = (unsigned)n;
    p->pos = ring_at(p, t + 1);
    return sv.bit ? bit_one : bit_zero;
}

/* Steps n inputs (null: silence); writes outputs unless out is null.  The
 * inputs are scaled a stretch at a time ahead of the steps, which takes the
 * division out of the steps and lets it run four at a time. */
template <int N, unsigned CAP>
[[gnu::always_inline]] inline void trellis_steps(sdm_t* p, const nyk_sample_t* in,
                                                 nyk_sample_t* out, size_t n)
{
    constexpr size_t stretch = 256;
    double x[stretch];
    for (size_t k0 = 0; k0 < n; k0 += stretch) {
        const size_t m = std::min(stretch, n - k0);
        for (size_t k = 0; k < m; ++k)
            x[k] = in ? in[k0 + k] / input_scale : 0.0;
        for (size_t k = 0; k < m; ++k) {
            const nyk_sample_t y = trellis_step<N, CAP>(p, x[k]);
            if (out)
                out[k0 + k] = y;
        }
    }
}

template <int N, unsigned CAP>
void trellis_block(sdm_t* p, const nyk_sample_t* in, nyk_sample_t* out, size_t n)
{
    trellis_steps<N, CAP>(p, in, out, n);
}

#if defined(__x86_64__) && defined(__GNUC__)
/* The same with the wider vectors of AVX2 (and without fused multiply-adds,
 * which would round differently). */
template <int N, unsigned CAP>
[[gnu::target("avx2")]] void trellis_block_avx2(sdm_t* p, const nyk_sample_t* in, nyk_sample_t* out,
                                                size_t n)
{
    trellis_steps<N, CAP>(p, in, out, n);
}
#define NYK_SDM_AVX2 1
#endif

using block_fn = void (*)(sdm_t*, const nyk_sample_t*, nyk_sample_t*, size_t);
/* By order, then by the vector width for the number of paths. */
template <int N>
constexpr block_fn block_row[] = {trellis_block<N, 4>, trellis_block<N, 8>, trellis_block<N, 16>,
                                  trellis_block<N, 32>};
constexpr const block_fn* block_fns[] = {block_row<4>, block_row<5>, block_row<6>, block_row<7>,
                                         block_row<8>};
#ifdef NYK_SDM_AVX2
template <int N>
constexpr block_fn block_row_avx2[] = {trellis_block_avx2<N, 4>, trellis_block_avx2<N, 8>,
                                       trellis_block_avx2<N, 16>, trellis_block_avx2<N, 32>};
constexpr const block_fn* block_fns_avx2[] = {
    block_row_avx2<4>, block_row_avx2<5>, block_row_avx2<6>, block_row_avx2<7>, block_row_avx2<8>};
#endif

block_fn block_for(const sdm_t* p)
{
    const unsigned num = p->trellis_num;
    const unsigned w = num <= 4 ? 0 : num <= 8 ? 1 : num <= 16 ? 2 : 3;
#ifdef NYK_SDM_AVX2
    if (!p->narrow && __builtin_cpu_supports("avx2"))
        return block_fns_avx2[p->filter->order - 4][w];
#endif
    return block_fns[p->filter->order - 4][w];
}

/* The trellis steers towards the least energetic loop, but a hot enough
 * input still runs it away; then every candidate starts again from
 * silence, keeping the bits already decided. */
void trellis_check(sdm_t* p)
{
    sdm_lanes_t& ln = p->lanes;
    if (!p->num_cands) {
        /* Every child was dropped (costs beyond the largest number): start
         * again from one candidate. */
        start_lanes(p);
        return;
    }
    double best[max_order] = {};
    for (unsigned k = 0; k < sdm_max_trellis_num; ++k)
        if (ln.valid[k] && ln.rank[k] == 0)
            for (int i = 0; i < max_order; ++i)
                best[i] = ln.state[i][k];
    if (in_range(best, p->limit, p->filter->order))
        return;
    if (!p->resets++)
        nki_warn("loop unstable at this input level with filter `%s'; "
                 "restarting it (reduce the level by a few dB)",
                 p->filter->name);
    for (unsigned k = 0; k < sdm_max_trellis_num; ++k)
        if (ln.valid[k]) {
            for (int i = 0; i < max_order; ++i)
                ln.state[i][k] = 0;
            ln.cost[k] = 0;
        }
}

/* Steps len inputs (null: silence); writes outputs unless out is null. */
void trellis_run(sdm_t* p, const nyk_sample_t* in, nyk_sample_t* out, size_t len)
{
    const block_fn run = block_for(p);
    while (len) {
        const size_t n = len < check_block ? len : check_block;
        run(p, in, out, n);
        trellis_check(p);
        if (in)
            in += n;
        if (out)
            out += n;
        len -= n;
    }
}

/* Integrator bounds.  In a loop that works the quantiser input stays within
 * a few units, and each a[i] d[i] with it; the bound leaves a wide margin
 * over that, since only a loop that has lost control gets near it. */
constexpr double term_bound = 1e3;

void set_limits(sdm_t* p)
{
    for (int i = 0; i < max_order; ++i) {
        const double a = std::fabs(p->filter->a[i]);
        p->limit[i] = i < p->filter->order && a > 0 ? term_bound / a : HUGE_VAL;
    }
}

const sdm_filter_t* choose_filter(const char* name, unsigned freq)
{
    for (const sdm_filter_t& f : sdm_filters)
        if ((!name || strcmp(name, f.name) == 0) && f.freq <= freq)
            return &f;
    return nullptr;
}

} // namespace

sdm_t* sdm_init(const char* filter_name, unsigned freq, unsigned trellis_order,
                unsigned trellis_num, unsigned trellis_latency)
{
    if (trellis_order > sdm_max_trellis_order) {
        nki_fail("trellis order too high (max %d)", (int)sdm_max_trellis_order);
        return nullptr;
    }
    if (trellis_num > sdm_max_trellis_num) {
        nki_fail("trellis size too high (max %d)", (int)sdm_max_trellis_num);
        return nullptr;
    }
    if (trellis_latency > sdm_max_trellis_lat) {
        nki_fail("trellis latency too high (max %d)", (int)sdm_max_trellis_lat);
        return nullptr;
    }
    const sdm_filter_t* f = choose_filter(filter_name, freq);
    if (!f) {
        if (filter_name)
            nki_fail("invalid filter name `%s'", filter_name);
        else
            nki_fail("invalid filter name `default' (no filter for %u Hz; DSD rates start at "
                     "%u Hz)",
                     freq, sdm_filters[sdm_filter_count - 1].freq);
        return nullptr;
    }
    void* mem = std::aligned_alloc(alignof(sdm_t), sizeof(sdm_t));
    if (!mem)
        return nullptr;
    memset(mem, 0, sizeof(sdm_t));
    sdm_t* p = new (mem) sdm_t;
    p->filter = f;
    set_limits(p);

    const unsigned order = trellis_order ? trellis_order : (unsigned)f->trellis_order;
    if (!order)
        return p;
    p->trellis_order = order;
    p->trellis_num = trellis_num      ? trellis_num
                     : f->trellis_num ? (unsigned)f->trellis_num
                                      : default_trellis_num;
    p->trellis_lat = trellis_latency  ? trellis_latency
                     : f->trellis_lat ? (unsigned)f->trellis_lat
                                      : default_trellis_lat;
    p->trellis_mask = order >= 32 ? 0xffffffffu : (1u << order) - 1;
    /* The bit going out was decided trellis_lat steps back; with a latency
     * of 1 the step reads it before it writes its own, which makes 2. */
    p->hist_delay = p->trellis_lat < 2 ? 2 : p->trellis_lat;
    /* Long enough that a lane's live words (the delay, plus a word at each
     * end) never wrap onto themselves, and the bits of the steps before the
     * first read as 0. */
    const unsigned words = (p->hist_delay + 127) / 64 + 1;
    p->ring_bits = 64;
    while (p->ring_bits < 64 * words)
        p->ring_bits *= 2;
    start_lanes(p);
    return p;
}

int sdm_process(sdm_t* p, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* ilen, size_t* olen)
{
    const size_t len = *ilen < *olen ? *ilen : *olen;
    *ilen = len;
    if (!p->trellis_mask) {
        plain_process(p, ibuf, obuf, len);
        *olen = len;
        return NYK_SUCCESS;
    }
    size_t primed = 0;
    if (p->pending < p->trellis_lat) {
        primed = p->trellis_lat - p->pending;
        if (primed > len)
            primed = len;
        trellis_run(p, ibuf, nullptr, primed);
        p->pending += primed;
    }
    trellis_run(p, ibuf + primed, obuf, len - primed);
    *olen = len - primed;
    return NYK_SUCCESS;
}

int sdm_drain(sdm_t* p, nyk_sample_t* obuf, size_t* olen)
{
    if (!p->trellis_mask) {
        *olen = 0;
        return NYK_SUCCESS;
    }
    const size_t len = *olen < p->pending ? *olen : p->pending;
    if (!p->draining) {
        /* An input shorter than the latency has not filled the histories
         * yet; silence pushes its decisions to the point where they come
         * out. */
        if (p->pending < p->trellis_lat)
            trellis_run(p, nullptr, nullptr, p->trellis_lat - p->pending);
        p->draining = true;
    }
    p->pending -= len;
    trellis_run(p, nullptr, obuf, len);
    *olen = len;
    return NYK_SUCCESS;
}

void sdm_close(sdm_t* p)
{
    if (!p)
        return;
    if (p->conv_fail)
        nki_warn("failed to converge %lld times", (long long)p->conv_fail);
    p->~sdm_t();
    std::free(p);
}

size_t sdm_delay(const sdm_t* p) { return p->trellis_mask ? p->trellis_lat : 0; }

sdm_config_t sdm_config(const sdm_t* p)
{
    return {p->filter, p->trellis_order, p->trellis_num, p->trellis_lat};
}

uint64_t sdm_resets(const sdm_t* p) { return p->resets; }

void sdm_use_reference_search(sdm_t* p, bool on) { p->reference = on; }

void sdm_use_narrow_vectors(sdm_t* p, bool on) { p->narrow = on; }
