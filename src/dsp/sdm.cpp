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
 * the cheaper.  The bit histories are circular buffers of `latency` bits
 * handed from parent to child; only a parent with two surviving children
 * has its buffer copied.
 *
 * The search's comparisons go either way at random, so a step is written
 * without branches on costs: the candidates are stored per field and
 * extended together in vector lanes, and the survivors are found by ranking
 * all children at once.  That gives the list the one-child-at-a-time
 * definition gives whenever no two costs of the search are equal; ties
 * (silence from rest, say), and costs that are no longer finite, are
 * settled by that definition itself, run as written.
 */
#include "nyk_i.h"

/* Messages speak for whoever called: the sdm or the dither effect. */
static const char* sdm_caller();
#undef NKI_SUBSYSTEM
#define NKI_SUBSYSTEM sdm_caller()

#include "sdm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

static const char* sdm_caller()
{
    const char* s = nyk_get_globals()->subsystem;
    return s ? s : "sdm";
}

namespace
{

constexpr int max_order = 8;
constexpr unsigned hash_buckets = 128;
constexpr unsigned hist_buffers = 2 * sdm_max_trellis_num;
constexpr unsigned hist_bytes = sdm_max_trellis_lat / 8;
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

/* One generation of candidate paths, sorted by ascending cost, stored per
 * field so that a step extends all of them together, one per vector lane. */
struct alignas(32) sdm_gen_t {
    double state[max_order][sdm_max_trellis_num]; /* integrators after the last step */
    double cost[sdm_max_trellis_num];   /* never negative; the best path's is 0 after each step */
    double y[sdm_max_trellis_num];      /* the last bit as fed back: +1, -1 (0 before the first) */
    uint32_t path[sdm_max_trellis_num]; /* the last trellis_order bits, newest in bit 0 */
    uint8_t next[sdm_max_trellis_num];  /* the oldest bit of the history: output if it wins */
    uint8_t hist[sdm_max_trellis_num];  /* index of the path's history buffer */
};

struct alignas(32) sdm_t {
    sdm_gen_t gen[2];                /* current and next generation, alternately */
    uint8_t hist_free[hist_buffers]; /* stack of free history buffers */
    unsigned hist_fnum;
    uint32_t trellis_mask; /* 0: plain mode */
    unsigned trellis_order, trellis_num, trellis_lat;
    unsigned num_cands;
    unsigned pos;   /* write position in the circular histories */
    size_t pending; /* inputs taken while priming: outputs still owed */
    bool draining;
    bool reference; /* every step through the one-child-at-a-time search */
    bool narrow;    /* no AVX2, even where the processor has it */
    unsigned idx;   /* current generation; in plain mode current state array */
    const sdm_filter_t* filter;
    double plain[2][max_order];
    double prev_y;           /* plain mode: the last output, +1 or -1; 0 before the first */
    double limit[max_order]; /* bounds of the integrators of a loop that is stable */
    uint64_t conv_fail;
    uint64_t resets;
    uint8_t hist[hist_buffers][hist_bytes]; /* bit i is bit i%8 of byte i/8 */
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

inline unsigned hist_bit(const uint8_t* h, unsigned i) { return (h[i >> 3] >> (i & 7)) & 1u; }

inline void set_hist_bit(uint8_t* h, unsigned i, unsigned bit)
{
    h[i >> 3] = (uint8_t)((h[i >> 3] & ~(1u << (i & 7))) | (bit << (i & 7)));
}

/* A step's children: child j = 2k + b extends candidate k by bit b.  Both
 * children of a candidate carry the same integrators (the bit only changes
 * what the next step feeds back), so those are kept once per parent. */
template <unsigned CAP> struct children_t {
    alignas(32) double d[max_order][CAP]; /* the parents' integrators after this step */
    alignas(32) double c[2][CAP];         /* cost of the child for bit 0 and for bit 1 */
    uint8_t qnext[CAP];                   /* the parent's history bit at the next position */
    double cost(unsigned j) const { return c[j & 1][j >> 1]; }
};

/* The survivors of a step: children in order of cost. */
struct survivors_t {
    uint8_t child[sdm_max_trellis_num];
    unsigned n;
    unsigned bit; /* the bit going out */
};

/* The search as the survivor list is defined: the cheapest child (the first
 * among equals) decides the bit going out; the children that agree with it
 * are offered one at a time (of each parent the cheaper child first,
 * parents in order of cost, then the others), each placed into a list
 * sorted by cost and at most trellis_num long, and two children with the
 * same path bits are merged, keeping the cheaper.  Ties, and costs that are
 * no longer finite, are settled here. */
template <unsigned CAP>
[[gnu::noinline]] void reference_search(const sdm_t* p, const sdm_gen_t& cur,
                                        const children_t<CAP>& ch, survivors_t& out)
{
    const unsigned nc = p->num_cands, num = p->trellis_num, children = 2 * nc;
    const uint32_t mask = p->trellis_mask;
    auto path_of = [&](unsigned j) { return ((cur.path[j >> 1] << 1) + (j & 1)) & mask; };
    unsigned m = 0;
    for (unsigned j = 0; j < children; ++j)
        if (ch.cost(j) < ch.cost(m))
            m = j;
    const unsigned bit = cur.next[m >> 1];

    unsigned order[2 * sdm_max_trellis_num], ne = 0;
    for (unsigned pass = 0; pass < 2; ++pass)
        for (unsigned k = 0; k < nc; ++k) {
            order[ne] = 2 * k + ((ch.c[1][k] <= ch.c[0][k]) ^ pass);
            ne += cur.next[k] == bit;
        }

    int8_t head[hash_buckets], link[2 * sdm_max_trellis_num];
    memset(head, -1, sizeof head);
    uint8_t act[sdm_max_trellis_num];
    memset(act, 0xff, sizeof act); /* no child */
    double cost[sdm_max_trellis_num];
    for (unsigned j = 0; j < num; ++j)
        cost[j] = HUGE_VAL;
    unsigned n = 0;
    for (unsigned e = 0; e < ne; ++e) {
        const unsigned r = order[e];
        const double rc = ch.cost(r);
        if (cost[num - 1] <= rc)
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
            while (k < num && cost[k] <= rc)
                ++k;
            n += n < num;
        } else {
            if (ch.cost((unsigned)t) <= rc)
                continue;
            /* r takes the place of t, the same path at a higher cost: before
             * every candidate that costs as much or more, the ones after it
             * moving down until t (or the last one, if t has fallen off
             * already) leaves the list. */
            k = 0;
            while (k < num && cost[k] < rc)
                ++k;
            end = k;
            while (end < num - 1 && act[end] != t)
                ++end;
        }
        for (unsigned j = end; j > k; --j) {
            cost[j] = cost[j - 1];
            act[j] = act[j - 1];
        }
        cost[k] = rc;
        act[k] = (uint8_t)r;
    }
    memcpy(out.child, act, n);
    memset(out.child + n, 0, sizeof out.child - n);
    out.n = n;
    out.bit = bit;
}

/* Sorts M distinct keys (besides any number equal to the largest; a has
 * room for one more) by counting for each how many are smaller: all of
 * them compared with all, four at a time, which needs no shuffling of
 * lanes and no branch; for these sizes fewer operations than a sorting
 * network. */
template <unsigned M> [[gnu::always_inline]] inline void sort_keys(double* a)
{
    typedef double v4d __attribute__((vector_size(32)));
    typedef int64_t v4l __attribute__((vector_size(32)));
    constexpr unsigned V = M / 4;
    v4d x[V];
    memcpy(x, a, sizeof x);
    v4l rank[V] = {};
    for (unsigned j = 0; j < M; ++j) {
        const double kj = a[j];
        for (unsigned v = 0; v < V; ++v)
            rank[v] -= (v4l)(x[v] > kj);
    }
    int64_t r[M];
    memcpy(r, rank, sizeof r);
    double keys[M];
    memcpy(keys, x, sizeof keys);
    /* All the keys that are out land on place `live`, one past the rest. */
    for (unsigned e = 0; e < M; ++e)
        a[r[e]] = keys[e];
}

/* Sort keys: a cost's bit pattern with the child's index in its lowest six
 * bits (costs are never negative, so the patterns order as the numbers do),
 * and one above every cost for a child that is out. */
constexpr double cost_limit = 1e300;
constexpr uint64_t key_out_bits = 0x7e7ull << 52; /* 2^1000, about 1.07e301 */
inline unsigned key_child(double k)
{
    uint64_t b;
    memcpy(&b, &k, sizeof b);
    return (unsigned)(b & 63);
}

/* The same result as reference_search, found without branching on costs:
 * with every cost finite and no two children of the search at the same
 * cost, the list is just the trellis_num cheapest children that agree with
 * the bit going out, of each pair with the same path the cheaper.  Two
 * candidates' children share their path exactly when the candidates differ
 * in the oldest of their path bits alone.  Returns false where that does
 * not hold (ties, costs out of range); the reference decides then. */
template <unsigned CAP>
[[gnu::always_inline]] inline bool fast_search(const sdm_t* p, const sdm_gen_t& cur,
                                               const children_t<CAP>& ch, survivors_t& out)
{
    constexpr unsigned M = 2 * CAP;
    const unsigned nc = p->num_cands, num = p->trellis_num;
    const uint32_t half = p->trellis_mask >> 1;
    /* Every test here goes either way at random, so none of them may
     * become a branch; and each loop runs over all lanes alike, so that it
     * goes into vector lanes. */
    int64_t bad = 0;

    /* The cheapest child; the first among equals is the first candidate
     * that has one at the least cost. */
    double lo[CAP];
    for (unsigned k = 0; k < CAP; ++k) {
        const double c0 = ch.c[0][k], c1 = ch.c[1][k];
        const bool valid = k < nc;
        bad |= valid & !((c0 < cost_limit) & (c1 < cost_limit));
        lo[k] = valid ? std::min(c0, c1) : HUGE_VAL;
    }
    double least = HUGE_VAL;
    for (unsigned k = 0; k < CAP; ++k)
        least = std::min(least, lo[k]);
    uint64_t at_least = 0;
    for (unsigned k = 0; k < CAP; ++k)
        at_least |= (uint64_t)(lo[k] == least) << k;
    const unsigned first = at_least ? (unsigned)__builtin_ctzll(at_least) : CAP;
    bad |= first >= nc;
    const unsigned bit = cur.next[first < nc ? first : 0];

    /* Pairs of agreeing candidates whose children merge: the same key.
     * Each key against all, in lanes over the candidates. */
    uint32_t key[CAP], in[CAP], count[CAP] = {}, other[CAP] = {};
    for (unsigned k = 0; k < CAP; ++k) {
        in[k] = -(uint32_t)((k < nc) & (cur.next[k] == bit));
        key[k] = cur.path[k] & half;
    }
    for (unsigned j = 0; j < CAP; ++j) {
        const uint32_t kj = key[j], ij = in[j];
        for (unsigned k = 0; k < CAP; ++k) {
            const uint32_t same = -(uint32_t)((key[k] == kj) & (k != j)) & ij;
            count[k] -= same;
            other[k] += same & j;
        }
    }
    /* At most one other has the same key (paths are distinct). */
    int64_t in64[CAP], alone[CAP];
    double rival[2][CAP];
    for (unsigned k = 0; k < CAP; ++k) {
        bad |= (count[k] > 1) & in[k];
        const unsigned pk = k ^ ((k ^ other[k]) & -(unsigned)(count[k] == 1));
        rival[0][k] = ch.c[0][pk];
        rival[1][k] = ch.c[1][pk];
        in64[k] = -(int64_t)(in[k] & 1);
        alone[k] = -(int64_t)((count[k] != 1) | ((in[k] & 1) ^ 1));
    }

    typedef double v4d __attribute__((vector_size(32)));
    typedef int64_t v4l __attribute__((vector_size(32)));
    double keys[M + 1];
    v4l lives = {}, ties = {};
    for (unsigned b = 0; b < 2; ++b)
        for (unsigned v = 0; v < CAP / 4; ++v) {
            v4d c, r;
            v4l inm, al;
            memcpy(&c, &ch.c[b][4 * v], sizeof c);
            memcpy(&r, &rival[b][4 * v], sizeof r);
            memcpy(&inm, &in64[4 * v], sizeof inm);
            memcpy(&al, &alone[4 * v], sizeof al);
            ties |= ~al & (v4l)(c == r);
            const v4l keep = inm & (al | (v4l)(c < r));
            lives -= keep;
            const int64_t j0 = 8 * v + b;
            const v4l idx = {j0, j0 + 2, j0 + 4, j0 + 6};
            v4l bits = ((v4l)c & ~(int64_t)63) | idx;
            bits ^= (bits ^ (int64_t)key_out_bits) & ~keep;
            memcpy(&keys[b * CAP + 4 * v], &bits, sizeof bits);
        }
    bad |= ties[0] | ties[1] | ties[2] | ties[3];
    const int64_t lives_all = lives[0] + lives[1] + lives[2] + lives[3];
    const unsigned live = (unsigned)lives_all;
    sort_keys<M>(keys);

    const unsigned n = live < num ? live : num;
    /* The order of the keys is that of the costs unless two of them differ
     * in the lowest bits alone: then neighbours show it. */
    const unsigned checked = live < num + 1 ? live : num + 1;
    for (unsigned r = 1; r < checked; ++r)
        bad |= !(ch.cost(key_child(keys[r - 1])) < ch.cost(key_child(keys[r])));
    /* Past n: any child, for the lanes nobody reads. */
    for (unsigned r = 0; r < CAP; ++r)
        out.child[r] = (uint8_t)(key_child(keys[r]) & (M - 1));
    out.n = n;
    out.bit = bit;
    return !bad;
}

/* CAP: the vector width of the candidate arrays, a power of two no less
 * than the number of paths. */
template <int N, unsigned CAP>
[[gnu::always_inline]] inline nyk_sample_t trellis_step(sdm_t* p, double x)
{
    const sdm_filter_t& f = *p->filter;
    sdm_gen_t& cur = p->gen[p->idx];
    sdm_gen_t& nxt = p->gen[p->idx ^ 1];
    const unsigned pos = p->pos;
    const unsigned next_pos = pos + 1 == p->trellis_lat ? 0 : pos + 1;
    const unsigned nc = p->num_cands < CAP ? p->num_cands : CAP; /* never more */
    const uint32_t mask = p->trellis_mask;

    /* Expand: the loop runs with each candidate's own last bit fed back,
     * as in plain mode, for all candidates at once (the unused lanes run
     * on whatever they hold and are ignored); the child for bit 0 (-1)
     * and the one for bit 1 (+1) differ in the error they leave.  The
     * order of the operations is filter_calc's. */
    children_t<CAP> ch;
    {
        double a[N], g[N];
        for (int i = 0; i < N; ++i) {
            a[i] = f.a[i];
            g[i] = f.g[i];
        }
        for (unsigned k = 0; k < CAP; ++k) {
            double s[N];
            for (int i = 0; i < N; ++i)
                s[i] = cur.state[i][k];
            double d[N];
            d[0] = (has_g<N>(0) ? s[0] - g[0] * s[1] : s[0]) + x - cur.y[k];
            for (int i = 1; i < N - 1; ++i)
                d[i] = has_g<N>(i) ? s[i] + s[i - 1] - g[i] * s[i + 1] : s[i] + s[i - 1];
            d[N - 1] = s[N - 1] + s[N - 2];
            double v = x;
            for (int i = 1; i < N; ++i)
                v += a[i] * d[i];
            v = v + a[0] * d[0];
            for (int i = 0; i < N; ++i)
                ch.d[i][k] = d[i];
            ch.c[0][k] = cur.cost[k] + (v + 1) * (v + 1);
            ch.c[1][k] = cur.cost[k] + (v - 1) * (v - 1);
        }
    }
    for (unsigned k = 0; k < nc; ++k)
        ch.qnext[k] = (uint8_t)hist_bit(p->hist[cur.hist[k]], next_pos);

    survivors_t sv;
    if (p->reference || !fast_search<CAP>(p, cur, ch, sv))
        reference_search<CAP>(p, cur, ch, sv);
    const unsigned n = sv.n;

    /* Commit: hand histories down, copying only for a second child. */
    const double best = n ? ch.cost(sv.child[0]) : 0;
    const unsigned hist_len = (p->trellis_lat + 7) / 8;
    /* Whether a parent's buffer has been taken follows the costs, so it
     * decides no branch: the copies are listed and made afterwards (their
     * sources differ from the bit just decided in nothing else). */
    unsigned used[CAP] = {};
    uint8_t copy_to[CAP], copy_from[CAP];
    unsigned copies = 0;
    /* All lanes, so the loop's length does not vary; those past n are
     * written but never read. */
    for (unsigned r = 0; r < CAP; ++r) {
        const unsigned j = sv.child[r], q = j >> 1, b = j & 1;
        const unsigned valid = r < n;
        const unsigned second = used[q] & valid;
        p->hist_fnum -= second;
        const unsigned from = cur.hist[q];
        const unsigned h = from ^ ((from ^ p->hist_free[p->hist_fnum % hist_buffers]) & -second);
        copy_to[copies] = (uint8_t)h;
        copy_from[copies] = (uint8_t)from;
        copies += second;
        used[q] |= valid;
        nxt.hist[r] = (uint8_t)h;
        nxt.next[r] = ch.qnext[q];
        nxt.cost[r] = ch.c[b][q] - best;
        nxt.path[r] = ((cur.path[q] << 1) + b) & mask;
        nxt.y[r] = 2.0 * b - 1.0;
        for (int i = 0; i < N; ++i)
            nxt.state[i][r] = ch.d[i][q];
    }
    for (unsigned c = 0; c < copies; ++c)
        memcpy(p->hist[copy_to[c]], p->hist[copy_from[c]], hist_len);
    for (unsigned r = 0; r < n; ++r)
        set_hist_bit(p->hist[nxt.hist[r]], pos, sv.child[r] & 1);

    /* Release the buffers of parents that left no child. */
    for (unsigned k = 0; k < nc; ++k) {
        p->hist_free[p->hist_fnum % hist_buffers] = cur.hist[k];
        p->hist_fnum += used[k] ^ 1;
    }
    if (n < nc)
        ++p->conv_fail;

    p->num_cands = n;
    p->pos = next_pos;
    p->idx ^= 1;
    return sv.bit ? bit_one : bit_zero;
}

/* Steps n inputs (null: silence); writes outputs unless out is null. */
template <int N, unsigned CAP>
void trellis_block(sdm_t* p, const nyk_sample_t* in, nyk_sample_t* out, size_t n)
{
    for (size_t k = 0; k < n; ++k) {
        const nyk_sample_t y = trellis_step<N, CAP>(p, in ? in[k] / input_scale : 0.0);
        if (out)
            out[k] = y;
    }
}

#if defined(__x86_64__) && defined(__GNUC__)
/* The same with the wider vectors of AVX2 (and without fused multiply-adds,
 * which would round differently). */
template <int N, unsigned CAP>
[[gnu::target("avx2")]] void trellis_block_avx2(sdm_t* p, const nyk_sample_t* in, nyk_sample_t* out,
                                                size_t n)
{
    for (size_t k = 0; k < n; ++k) {
        const nyk_sample_t y = trellis_step<N, CAP>(p, in ? in[k] / input_scale : 0.0);
        if (out)
            out[k] = y;
    }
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
    sdm_gen_t& cur = p->gen[p->idx];
    double best[max_order];
    for (int i = 0; i < max_order; ++i)
        best[i] = cur.state[i][0];
    if (in_range(best, p->limit, p->filter->order))
        return;
    if (!p->resets++)
        nki_warn("loop unstable at this input level with filter `%s'; "
                 "restarting it (reduce the level by a few dB)",
                 p->filter->name);
    for (unsigned k = 0; k < p->num_cands; ++k) {
        for (int i = 0; i < max_order; ++i)
            cur.state[i][k] = 0;
        cur.cost[k] = 0;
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
    for (unsigned i = 0; i < 2 * p->trellis_num; ++i)
        p->hist_free[p->hist_fnum++] = (uint8_t)i;
    /* One candidate: path 0, cost 0, zero integrators, nothing fed back. */
    p->gen[0].hist[0] = p->hist_free[--p->hist_fnum];
    p->num_cands = 1;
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
