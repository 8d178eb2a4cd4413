/* The compand effect: a level follower per attack/decay pair (one pair
 * links all channels to the loudest) drives the transfer function; an
 * optional delay line lets the gain move before a transient arrives.
 *
 * Delay: the delay option, rounded down to whole wide samples; that tail
 * comes back on drain.  Largest output per input: one sample per sample.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/compandt.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

struct times_t {
    double attack, decay; /* seconds */
};

/* What one run changes: smoothing coefficients, followed levels, the delay
 * line (a ring of wide samples written at `index`). */
struct run_state {
    // Indexed by pair: `attack` and `decay` hold smoothing coefficients between 0 and 1, `volume`
    // the followed linear level.
    std::vector<double> attack, decay, volume;
    // Indexed by channel, even when one pair drives them all. It outlives the call to `follow`,
    // because `drain` goes on using the last gains.
    std::vector<double> gain;
    std::vector<nyk_sample_t> line;
    // `line_wide` is the ring's capacity and `count` how much of it is filled, both in wide
    // samples, so `count` never exceeds `line_wide`. Both stay 0 without a delay.
    size_t line_wide = 0, index = 0, count = 0;
};

/* transfer_fn and pairs are allocated by getopts and freed by kill; state
 * is created in start and deleted in stop. */
struct priv_t {
    nyk_compandt_t transfer_fn;
    times_t* pairs;
    unsigned npairs;
    double initial_volume; /* linear */
    double delay;          /* seconds */
    run_state* state;
};
// The vectors sit behind the `state` pointer so that this struct stays plain data.
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int kill(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    nki_compandt_kill(&p->transfer_fn);
    nki_free(p->pairs);
    p->pairs = nullptr;
    return NYK_SUCCESS;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    --argc, ++argv;
    if (argc < 2 || argc > 5)
        return nki_usage(effp);

    const char* list = argv[0];
    // A list of n pairs has 2n - 1 commas, so an even count means a time without its partner:
    // "0.3,0.8" has one comma and gives 1 pair, three commas give 2.
    const size_t commas = (size_t)std::count(list, list + std::strlen(list), ',');
    if (commas % 2 == 0) {
        nki_fail("there must be an even number of attack/decay parameters");
        return NYK_EOF;
    }
    p->npairs = (unsigned)(commas / 2 + 1);
    // Error returns from here on leave the array to `kill`.
    p->pairs = static_cast<times_t*>(nki_calloc(p->npairs, sizeof *p->pairs));
    const char* w = list;
    for (unsigned i = 0; i < 2 * p->npairs; ++i) {
        const char* comma = std::strchr(w, ',');
        // Each word is copied out because `nki_compand_number` rejects trailing text, and the
        // comma after a time would count as such.
        const std::string word(w, comma ? comma : w + std::strlen(w));
        double t;
        if (!nki_compand_number(word.c_str(), t)) {
            nki_fail("syntax error trying to read attack/decay time");
            return NYK_EOF;
        }
        if (t < 0) {
            nki_fail("attack & decay times can't be less than 0 seconds");
            return NYK_EOF;
        }
        (i % 2 ? p->pairs[i / 2].decay : p->pairs[i / 2].attack) = t;
        w = comma ? comma + 1 : w;
    }

    if (!nki_compandt_parse(&p->transfer_fn, argv[1], argc > 2 ? argv[2] : nullptr))
        return NYK_EOF;

    double initial_dB = 0;
    if (argc > 3) {
        if (!nki_compand_number(argv[3], initial_dB)) {
            nki_fail("syntax error trying to read initial volume");
            return NYK_EOF;
        }
        if (!nki_compand_initial_volume_fits(effp, initial_dB))
            return NYK_EOF;
    }
    // Decibels to a linear level: -20 gives 0.1 and "-inf" gives 0. Without the argument the
    // followers start at 1, full scale.
    p->initial_volume = std::pow(10.0, initial_dB / 20);

    p->delay = 0;
    if (argc > 4) {
        // The number reader accepts "inf", which is no usable length for a delay line, so it is
        // refused here.
        if (!nki_compand_number(argv[4], p->delay) || std::isinf(p->delay)) {
            nki_fail("syntax error trying to read delay value");
            return NYK_EOF;
        }
        if (p->delay < 0) {
            nki_fail("delay can't be less than 0 seconds");
            return NYK_EOF;
        }
    }
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const unsigned channels = effp->in_signal.channels;
    const double rate = effp->in_signal.rate;
    nki_debug("%i input channel(s) expected: actually %i", (int)p->npairs, (int)channels);
    for (unsigned i = 0; i < p->npairs; ++i)
        nki_debug("Channel %i: attack = %g decay = %g", (int)i, p->pairs[i].attack,
                  p->pairs[i].decay);
    if (!nki_compand_pairs_fit(effp, p->npairs, channels))
        return NYK_EOF;
    // With a plot mode that draws, the script is already printed at this point, and the false
    // result stops the effect from running.
    if (!nki_compandt_show(&p->transfer_fn, effp->global_info->plot))
        return NYK_EOF;
    try {
        auto s = std::make_unique<run_state>();
        for (unsigned i = 0; i < p->npairs; ++i) {
            // A time no longer than one sample period gives a coefficient of 1, so the level is
            // followed at once.
            s->attack.push_back(nki_compand_coefficient(p->pairs[i].attack, rate));
            s->decay.push_back(nki_compand_coefficient(p->pairs[i].decay, rate));
        }
        s->volume.assign(p->npairs, p->initial_volume);
        s->gain.assign(channels, 1);
        /* Whole wide samples, so that each channel's delayed sample stays
         * its own. */
        const double wide = std::floor(p->delay * rate);
        /* A line no memory could hold fails as its allocation would,
         * rather than wrapping to a short one. */
        if (!(wide < (double)(SIZE_MAX / sizeof(nyk_sample_t) / channels)))
            throw std::bad_alloc();
        // A delay of 0.0001 s at 44100 Hz is 4.41 wide samples and becomes 4.
        s->line_wide = (size_t)wide;
        s->line.assign(s->line_wide * channels, 0);
        // Ownership passes to `priv_t` only once everything is built; a `bad_alloc` before this
        // lets the `unique_ptr` free the partial state.
        p->state = s.release();
    } catch (const std::bad_alloc&) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

/* Follows the levels of one wide sample, then works out each channel's
 * gain from them. */
void follow(priv_t* p, const nyk_sample_t* x, size_t channels)
{
    run_state& s = *p->state;
    // One-pole smoothing: the level moves by a fraction of its distance to the new one, by the
    // attack when rising and the decay otherwise. From 0.5 towards 1.0 with a coefficient of 0.1
    // it reaches 0.55.
    auto update = [&s](size_t i, double level) {
        const double d = level - s.volume[i];
        s.volume[i] += d * (d > 0 ? s.attack[i] : s.decay[i]);
    };
    if (p->npairs == 1) {
        double level = 0;
        for (size_t c = 0; c < channels; ++c)
            level = std::max(level, std::fabs((double)x[c]));
        update(0, level * (1 / 2147483648.0));
        // The same gain for all channels keeps the balance between them.
        std::fill(s.gain.begin(), s.gain.end(), nki_compandt(&p->transfer_fn, s.volume[0]));
    } else {
        for (size_t c = 0; c < channels; ++c) {
            update(c, std::fabs((double)x[c]) * (1 / 2147483648.0));
            s.gain[c] = nki_compandt(&p->transfer_fn, s.volume[c]);
        }
    }
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    run_state& s = *p->state;
    const size_t channels = effp->in_signal.channels;
    const size_t in_wide = *isamp / channels, room = *osamp / channels;
    size_t i = 0, o = 0;
    for (; i < in_wide; ++i) {
        // True at once without a delay, otherwise only when the line is full; until then input is
        // consumed and nothing comes out.
        const bool outputs = s.count == s.line_wide;
        // Checked before `follow`, so that a wide sample left for the next call does not move the
        // levels twice.
        if (outputs && o == room)
            break;
        const nyk_sample_t* x = ibuf + i * channels;
        follow(p, x, channels);
        nyk_sample_t* y = obuf + o * channels;
        if (!s.line_wide) {
            for (size_t c = 0; c < channels; ++c)
                y[c] = nki_compand_sample(s.gain[c] * x[c], effp->clips);
        } else {
            nyk_sample_t* slot = s.line.data() + s.index * channels;
            // In a full line the slot at `index` holds the oldest wide sample, so it must go out
            // before the copy below overwrites it. Its gain already reflects the newest input,
            // which is the look-ahead.
            if (outputs)
                for (size_t c = 0; c < channels; ++c)
                    y[c] = nki_compand_sample(s.gain[c] * slot[c], effp->clips);
            else
                ++s.count;
            std::memcpy(slot, x, channels * sizeof *slot);
            s.index = s.index + 1 == s.line_wide ? 0 : s.index + 1;
        }
        o += outputs;
    }
    *isamp = i * channels;
    *osamp = o * channels;
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    run_state& s = *p->state;
    const size_t channels = effp->in_signal.channels;
    const size_t room = *osamp / channels;
    size_t o = 0;
    for (; o < room && s.count; ++o, --s.count) {
        // `index` stays put while `count` falls, so this steps from oldest to newest. With 3 slots
        // of which 2 are filled, `index` is 2 and the oldest is (2 + 3 - 2) % 3 = 0, then 1.
        // Without a delay `count` is 0 and the modulo is never reached.
        const size_t oldest = (s.index + s.line_wide - s.count) % s.line_wide;
        const nyk_sample_t* slot = s.line.data() + oldest * channels;
        for (size_t c = 0; c < channels; ++c)
            obuf[o * channels + c] = nki_compand_sample(s.gain[c] * slot[c], effp->clips);
    }
    *osamp = o * channels;
    // Success asks for another call while delayed samples remain.
    return s.count ? NYK_SUCCESS : NYK_EOF;
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    delete p->state;
    p->state = nullptr;
    return NYK_SUCCESS;
}

// `flow` and `drain` dereference `state`, so they need a successful `start` with no `stop` since.
const nyk_effect_handler_t handler = {
    .name = "compand",
    .usage = nki_compand_usage,
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_OWN_GAIN,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = stop,
    .kill = kill,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_compand_effect_fn(void) { return &handler; }
