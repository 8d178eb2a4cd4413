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
 */
#include "nyk_i.h"

/* Messages speak for whoever called: the sdm or the dither effect. */
static const char* sdm_caller();
#undef NKI_SUBSYSTEM
#define NKI_SUBSYSTEM sdm_caller()

#include "sdm.h"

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

/* One candidate path of the trellis. */
struct alignas(32) sdm_state_t {
    double state[max_order]; /* integrators after this path's last step */
    double cost;             /* never negative; the best path's is 0 after each step */
    uint32_t path;           /* the last trellis_order bits, newest in bit 0 */
    uint8_t next;            /* the oldest bit of the history: output if this path wins */
    uint8_t hist;            /* index of this path's history buffer */
    uint8_t hist_used;       /* a child has taken over the history buffer */
    sdm_state_t* parent;
    sdm_state_t* path_list; /* next state in the same path-table bucket */
};

/* One generation: two children for each of the candidates of the one before,
 * and the survivors sorted by ascending cost. */
struct sdm_trellis_t {
    sdm_state_t sdm[2 * sdm_max_trellis_num];
    sdm_state_t* act[sdm_max_trellis_num];
};

struct alignas(32) sdm_t {
    sdm_trellis_t trellis[2]; /* current and next generation, alternately */
    sdm_state_t* path_hash[hash_buckets];
    uint8_t hist_free[hist_buffers]; /* stack of free history buffers */
    unsigned hist_fnum;
    uint32_t trellis_mask; /* 0: plain mode */
    unsigned trellis_order, trellis_num, trellis_lat;
    unsigned num_cands;
    unsigned pos;   /* write position in the circular histories */
    size_t pending; /* inputs taken while priming: outputs still owed */
    bool draining;
    unsigned idx; /* current generation; in plain mode current state array */
    const sdm_filter_t* filter;
    double plain[2][max_order];
    double prev_y; /* plain mode: the last output, +1 or -1; 0 before the first */
    double act_cost[sdm_max_trellis_num]; /* costs of the list being sorted */
    double limit[max_order];              /* bounds of the integrators of a loop that is stable */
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

/* How many of the sorted c[0 .. n-1] come before x: those <= x, or with
 * `strict` those < x.  The steps depend on n only, so the search costs no
 * mispredicted branches: the comparisons are what the trellis spends its
 * time on, and their outcome is random. */
template <bool strict, unsigned NUM>
inline unsigned sorted_position(const double* c, unsigned n, double x)
{
    if (NUM && NUM <= 8) {
        /* A short list is quicker counted whole. */
        unsigned k = 0;
        for (unsigned j = 0; j < NUM; ++j)
            k += strict ? c[j] < x : c[j] <= x;
        return k;
    }
    const double* b = c;
    for (unsigned len = n; len > 1;) {
        const unsigned half = len / 2;
        b += (strict ? b[half] < x : b[half] <= x) ? half : 0;
        len -= half;
    }
    return (unsigned)(b - c) + (strict ? *b < x : *b <= x);
}

/* Places r into the survivor list act[], kept sorted by cost with the
 * costs mirrored in cost[].  The list always spans trellis_num places, the
 * ones not filled yet costing +inf, so a full list and one still filling
 * take the same path. */
template <unsigned NUM>
inline void keep(sdm_t* p, sdm_state_t** act, double* cost, unsigned& n, sdm_state_t* r)
{
    const unsigned num = NUM ? NUM : p->trellis_num;
    const double rc = r->cost;
    if (cost[num - 1] <= rc)
        return;
    sdm_state_t** bucket = &p->path_hash[r->path & (hash_buckets - 1)];
    sdm_state_t* t = *bucket;
    while (t && t->path != r->path)
        t = t->path_list;
    unsigned k, end = num - 1;
    if (!t) {
        r->path_list = *bucket;
        *bucket = r;
        /* After every candidate that costs as much or less; a full list
         * loses its last candidate. */
        k = sorted_position<false, NUM>(cost, num, rc);
        n += n < num;
    } else {
        if (t->cost <= rc)
            return;
        /* r takes the place of t, the same path at a higher cost: before
         * every candidate that costs as much or more, the ones after it
         * moving down until t (or the last one, if t has fallen off
         * already) leaves the list. */
        k = sorted_position<true, NUM>(cost, num, rc);
        end = k;
        while (end < num - 1 && act[end] != t)
            ++end;
    }
    for (unsigned j = end; j > k; --j) {
        cost[j] = cost[j - 1];
        act[j] = act[j - 1];
    }
    cost[k] = rc;
    act[k] = r;
}

/* NUM: the number of paths when fixed at compile time, else 0. */
template <int N, unsigned NUM> nyk_sample_t trellis_step(sdm_t* p, double x)
{
    const sdm_filter_t& f = *p->filter;
    sdm_trellis_t& cur = p->trellis[p->idx];
    sdm_trellis_t& nxt = p->trellis[p->idx ^ 1];
    const unsigned pos = p->pos;
    const unsigned next_pos = pos + 1 == p->trellis_lat ? 0 : pos + 1;
    const unsigned nc = p->num_cands;
    const uint32_t mask = p->trellis_mask;

    /* Expand: the loop runs with each candidate's own last bit fed back,
     * as in plain mode; the child for bit 0 (-1) and the one for bit 1 (+1)
     * differ in the error they leave, and in what the next step feeds
     * back.  The first candidate has no bit yet (0, as plain mode). */
    for (unsigned k = 0; k < nc; ++k) {
        sdm_state_t* c = cur.act[k];
        sdm_state_t* c0 = &nxt.sdm[2 * k];
        sdm_state_t* c1 = c0 + 1;
        const double y = c->parent ? (c->path & 1 ? 1.0 : -1.0) : 0.0;
        const double v = filter_calc<N>(c->state, c0->state, f, x, y);
        for (int i = 0; i < N; ++i)
            c1->state[i] = c0->state[i];
        c0->cost = c->cost + (v + 1) * (v + 1);
        c1->cost = c->cost + (v - 1) * (v - 1);
        c0->path = (c->path << 1) & mask;
        c1->path = ((c->path << 1) + 1) & mask;
        c0->hist = c1->hist = c->hist;
        c0->next = c1->next = c->next;
        c0->parent = c1->parent = c;
        c->next = (uint8_t)hist_bit(p->hist[c->hist], next_pos);
        c->hist_used = 0;
    }

    /* Select: the cheapest child, the first among equals, decides. */
    const unsigned children = 2 * nc;
    sdm_state_t* m = &nxt.sdm[0];
    for (unsigned j = 0; j < children; ++j) {
        p->path_hash[nxt.sdm[j].path & (hash_buckets - 1)] = nullptr;
        if (nxt.sdm[j].cost < m->cost)
            m = &nxt.sdm[j];
    }
    const unsigned bit = m->next;

    /* Sort the children that agree with the bit going out. */
    /* The child that follows its quantiser's sign (the cheaper of the two)
     * first, parents in order of cost, then the others: the list fills with
     * the likely survivors, and most of the rest is refused at once. */
    unsigned eligible[2 * sdm_max_trellis_num];
    unsigned ne = 0;
    for (unsigned pass = 0; pass < 2; ++pass)
        for (unsigned k = 0; k < nc; ++k) {
            const unsigned j = 2 * k + ((nxt.sdm[2 * k + 1].cost <= nxt.sdm[2 * k].cost) ^ pass);
            eligible[ne] = j;
            ne += nxt.sdm[j].next == bit;
        }
    unsigned n = 0;
    for (unsigned j = 0; j < p->trellis_num; ++j) {
        p->act_cost[j] = HUGE_VAL;
        nxt.act[j] = nullptr;
    }
    for (unsigned j = 0; j < ne; ++j)
        keep<NUM>(p, nxt.act, p->act_cost, n, &nxt.sdm[eligible[j]]);

    /* Commit: hand histories down, copying only for a second child. */
    const double best = p->act_cost[0];
    const unsigned hist_len = (p->trellis_lat + 7) / 8;
    for (unsigned k = 0; k < n; ++k) {
        sdm_state_t* s = nxt.act[k];
        sdm_state_t* q = s->parent;
        if (!q->hist_used) {
            q->hist_used = 1;
        } else {
            s->hist = p->hist_free[--p->hist_fnum];
            memcpy(p->hist[s->hist], p->hist[q->hist], hist_len);
        }
        s->next = q->next;
        s->cost -= best;
        set_hist_bit(p->hist[s->hist], pos, s->path & 1);
    }

    /* Release the buffers of parents that left no child. */
    for (unsigned k = 0; k < nc; ++k)
        if (!cur.act[k]->hist_used)
            p->hist_free[p->hist_fnum++] = cur.act[k]->hist;
    if (n < nc)
        ++p->conv_fail;

    p->num_cands = n;
    p->pos = next_pos;
    p->idx ^= 1;
    return bit ? bit_one : bit_zero;
}

using step_fn = nyk_sample_t (*)(sdm_t*, double);
/* By order, then for 8 paths, 32 paths and any other number. */
constexpr step_fn step_fns[][3] = {
    {trellis_step<4, 8>, trellis_step<4, 32>, trellis_step<4, 0>},
    {trellis_step<5, 8>, trellis_step<5, 32>, trellis_step<5, 0>},
    {trellis_step<6, 8>, trellis_step<6, 32>, trellis_step<6, 0>},
    {trellis_step<7, 8>, trellis_step<7, 32>, trellis_step<7, 0>},
    {trellis_step<8, 8>, trellis_step<8, 32>, trellis_step<8, 0>},
};

step_fn step_for(const sdm_t* p)
{
    const unsigned num = p->trellis_num;
    return step_fns[p->filter->order - 4][num == 8 ? 0 : num == 32 ? 1 : 2];
}

/* The trellis steers towards the least energetic loop, but a hot enough
 * input still runs it away; then every candidate starts again from
 * silence, keeping the bits already decided. */
void trellis_check(sdm_t* p)
{
    const sdm_trellis_t& cur = p->trellis[p->idx];
    if (in_range(cur.act[0]->state, p->limit, p->filter->order))
        return;
    if (!p->resets++)
        nki_warn("loop unstable at this input level with filter `%s'; "
                 "restarting it (reduce the level by a few dB)",
                 p->filter->name);
    for (unsigned k = 0; k < p->num_cands; ++k) {
        memset(cur.act[k]->state, 0, sizeof cur.act[k]->state);
        cur.act[k]->cost = 0;
    }
}

/* Steps len inputs (null: silence); writes outputs unless out is null. */
void trellis_run(sdm_t* p, const nyk_sample_t* in, nyk_sample_t* out, size_t len)
{
    const step_fn step = step_for(p);
    while (len) {
        const size_t n = len < check_block ? len : check_block;
        for (size_t k = 0; k < n; ++k) {
            const nyk_sample_t y = step(p, in ? in[k] / input_scale : 0.0);
            if (out)
                out[k] = y;
        }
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
    sdm_state_t* first = &p->trellis[0].sdm[0];
    first->hist = p->hist_free[--p->hist_fnum];
    p->trellis[0].act[0] = first;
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
