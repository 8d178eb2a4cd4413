/* The silence effect: drops audio until a number of non-silent periods has
 * been heard, then copies until a number of silent periods ends the output
 * (or, with negative below-periods, starts the search again), optionally
 * leaving the silence in place.  Silence is judged on a running RMS level
 * over the last 20 ms of all channels.
 *
 * Delay: a period of audio is held while it is judged (the above and below
 * durations).  Largest output per input: one sample per sample, plus the
 * held audio; what is held when the input ends comes back on drain.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace
{

enum class mode_t : unsigned char { trim, trim_flush, copy, copy_flush, stop };

/* Audio held back while a period is judged: written from `offset`,
 * appended at the end. */
struct holdoff {
    std::vector<nyk_sample_t> samples;
    size_t offset = 0, end = 0;
    void empty() { offset = end = 0; }
};

struct run_state {
    holdoff start, stop;
    size_t start_duration = 0, stop_duration = 0; /* samples */
    int start_found_periods = 0, stop_found_periods = 0;
    std::vector<double> window; /* squares of the last samples */
    size_t window_current = 0;
    double rms_sum = 0;
    int64_t mask = -1; /* the bits within the input's precision */
    mode_t mode = mode_t::trim;
};

/* The duration texts point into the effect's arguments; state is created
 * in start and deleted in stop. */
struct priv_t {
    nyk_bool start, stop, restart, leave_silence;
    int start_periods, stop_periods;
    const char* start_duration_str;
    const char* stop_duration_str;
    double start_threshold, stop_threshold;
    char start_unit, stop_unit;
    run_state* state;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

bool is_duration(const char* text)
{
    uint64_t unused;
    const char* end = nki_parsesamples(0, text, &unused, 's');
    return end && !*end;
}

/* A number with an optional unit letter; no letter means percent. */
bool read_threshold(const char* text, double& threshold, char& unit)
{
    const int n = std::sscanf(text, "%lf%c", &threshold, &unit);
    if (n < 1)
        return false;
    if (n == 1)
        unit = '%';
    return true;
}

/* The common checks of a threshold and its unit; false after a message. */
bool check_threshold(nyk_effect_t* effp, double threshold, char unit)
{
    /* Written so that a threshold that is not a number fails too: it
     * would take all the audio for silence and leave an empty file. */
    if (unit == '%' && !(threshold >= 0 && threshold <= 100)) {
        nki_fail("silence threshold should be between 0.0 and 100.0 %%");
        return false;
    }
    if (unit == 'd' && !(threshold < 0)) {
        nki_fail("silence threshold should be less than 0.0 dB");
        return false;
    }
    return true;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    --argc, ++argv;
    if (argc > 0 && std::strcmp(argv[0], "-l") == 0) {
        p->leave_silence = nyk_true;
        --argc, ++argv;
    }
    if (argc < 1 || std::sscanf(argv[0], "%d", &p->start_periods) != 1)
        return nki_usage(effp);
    if (p->start_periods < 0) {
        nki_fail("Periods must not be negative");
        return NYK_EOF;
    }
    --argc, ++argv;
    if (p->start_periods > 0) {
        p->start = nyk_true;
        if (argc < 2 || !is_duration(argv[0]) ||
            !read_threshold(argv[1], p->start_threshold, p->start_unit))
            return nki_usage(effp);
        p->start_duration_str = argv[0];
        argc -= 2, argv += 2;
    }
    if (argc > 0) {
        if (argc < 3 || std::sscanf(argv[0], "%d", &p->stop_periods) != 1)
            return nki_usage(effp);
        if (p->stop_periods < 0) {
            /* Negative: search for the start again after each silent stretch. */
            p->stop_periods = -p->stop_periods;
            p->restart = nyk_true;
        }
        p->stop = nyk_true;
        if (!is_duration(argv[1]) || !read_threshold(argv[2], p->stop_threshold, p->stop_unit))
            return nki_usage(effp);
        p->stop_duration_str = argv[1];
    }
    if (p->start) {
        if (p->start_unit != '%' && p->start_unit != 'd') {
            nki_fail("Invalid unit specified");
            return nki_usage(effp);
        }
        if (!check_threshold(effp, p->start_threshold, p->start_unit))
            return NYK_EOF;
    }
    if (p->stop) {
        if (p->stop_unit != '%' && p->stop_unit != 'd') {
            nki_fail("Invalid unit specified");
            return NYK_EOF;
        }
        if (!check_threshold(effp, p->stop_threshold, p->stop_unit))
            return NYK_EOF;
    }
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t channels = effp->in_signal.channels;
    const double rate = effp->in_signal.rate;
    uint64_t start_wide = 0, stop_wide = 0;
    if ((p->start && !nki_parsesamples(rate, p->start_duration_str, &start_wide, 's')) ||
        (p->stop && !nki_parsesamples(rate, p->stop_duration_str, &stop_wide, 's')))
        return nki_usage(effp);
    try {
        auto s = std::make_unique<run_state>();
        /* Below 50 Hz, 20 ms is less than a sample: judge one at least. */
        s->window.assign(std::max<size_t>(1, (size_t)(rate / 50)) * channels, 0);
        s->start_duration = (size_t)start_wide * channels;
        s->stop_duration = (size_t)stop_wide * channels;
        /* A zero duration still holds the wide sample that completes it. */
        s->start.samples.resize(std::max(s->start_duration, channels));
        s->stop.samples.resize(std::max(s->stop_duration, channels));
        const int precision = std::clamp((int)effp->in_signal.precision, 1, 32);
        s->mask = ~((int64_t{1} << (32 - precision)) - 1);
        s->mode = p->start ? mode_t::trim : mode_t::copy;
        p->state = s.release();
    } catch (const std::bad_alloc&) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
    effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    return NYK_SUCCESS;
}

/* The RMS level over the window if x replaced its oldest sample, without
 * changing it.  Adding and subtracting squares leaves rounding residue:
 * after loud audio and then digital silence the sum may dip below 0. */
bool above(const run_state& s, nyk_sample_t x, double threshold, char unit)
{
    const double sum = s.rms_sum - s.window[s.window_current] + (double)x * x;
    const auto rms = (int64_t)std::sqrt(std::max(sum, 0.0) / (double)s.window.size());
    double v = (double)(rms & s.mask) / 2147483647.0;
    v = unit == '%' ? v * 100 : 20 * std::log10(v);
    return v > threshold;
}

void update(run_state& s, nyk_sample_t x)
{
    const double square = (double)x * x;
    s.rms_sum += square - s.window[s.window_current];
    s.window[s.window_current] = square;
    s.window_current = s.window_current + 1 == s.window.size() ? 0 : s.window_current + 1;
}

/* Writes as much of the held audio as fits; true once all of it is out. */
bool write_held(holdoff& h, nyk_sample_t* obuf, size_t& o, size_t room)
{
    const size_t n = std::min(h.end - h.offset, room - o);
    std::memcpy(obuf + o, h.samples.data() + h.offset, n * sizeof *obuf);
    h.offset += n;
    o += n;
    if (h.offset < h.end)
        return false;
    h.empty();
    return true;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    run_state& s = *p->state;
    const size_t ch = effp->in_signal.channels;
    const size_t in = *isamp / ch * ch, room = *osamp / ch * ch;
    size_t i = 0, o = 0;
    auto done = [&](int result) {
        *isamp = i;
        *osamp = o;
        return result;
    };
    for (;;) {
        switch (s.mode) {
        case mode_t::trim:
            for (; s.mode == mode_t::trim; i += ch) {
                if (i == in)
                    return done(NYK_SUCCESS);
                const nyk_sample_t* x = ibuf + i;
                bool loud = false;
                for (size_t c = 0; c < ch; ++c)
                    loud |= above(s, x[c], p->start_threshold, p->start_unit);
                if (!loud) {
                    s.start.empty();
                    for (size_t c = 0; c < ch; ++c)
                        update(s, x[c]);
                    continue;
                }
                for (size_t c = 0; c < ch; ++c) {
                    update(s, x[c]);
                    s.start.samples[s.start.end++] = x[c];
                }
                if (s.start.end >= s.start_duration) {
                    if (++s.start_found_periods >= p->start_periods)
                        s.mode = mode_t::trim_flush;
                    else
                        s.start.empty();
                }
            }
            break;
        case mode_t::trim_flush:
            if (!write_held(s.start, obuf, o, room))
                return done(NYK_SUCCESS);
            s.mode = mode_t::copy;
            break;
        case mode_t::copy:
            if (!p->stop) {
                const size_t n = std::min(in - i, room - o);
                std::memcpy(obuf + o, ibuf + i, n * sizeof *obuf);
                i += n, o += n;
                return done(NYK_SUCCESS);
            }
            while (s.mode == mode_t::copy) {
                if (i == in)
                    return done(NYK_SUCCESS);
                const nyk_sample_t* x = ibuf + i;
                bool loud = true;
                for (size_t c = 0; c < ch; ++c)
                    loud &= above(s, x[c], p->stop_threshold, p->stop_unit);
                if (loud && s.stop.end && !p->leave_silence) {
                    /* The silence held so far was no period: it goes out
                     * before this sample. */
                    s.mode = mode_t::copy_flush;
                    break;
                }
                if ((loud || p->leave_silence) && o == room)
                    return done(NYK_SUCCESS);
                for (size_t c = 0; c < ch; ++c) {
                    update(s, x[c]);
                    if (loud || p->leave_silence)
                        obuf[o++] = x[c];
                    if (!loud)
                        s.stop.samples[s.stop.end++] = x[c];
                }
                i += ch;
                if (loud || s.stop.end < s.stop_duration)
                    continue;
                if (++s.stop_found_periods < p->stop_periods) {
                    s.mode = mode_t::copy_flush;
                    break;
                }
                s.stop.empty();
                if (!p->restart) {
                    s.mode = mode_t::stop;
                    return done(NYK_EOF);
                }
                s.start_found_periods = s.stop_found_periods = 0;
                s.start.empty();
                std::fill(s.window.begin(), s.window.end(), 0.0);
                s.window_current = 0;
                s.rms_sum = 0;
                /* Without a start to search for (no above-periods), the
                 * search is over at once: the silence just cut was all. */
                s.mode = p->start ? mode_t::trim : mode_t::copy;
            }
            break;
        case mode_t::copy_flush:
            /* With leave_silence the held samples are already out. */
            if (p->leave_silence)
                s.stop.empty();
            else if (!write_held(s.stop, obuf, o, room))
                return done(NYK_SUCCESS);
            s.mode = mode_t::copy;
            break;
        case mode_t::stop:
            i = in;
            return done(NYK_EOF);
        }
    }
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    run_state& s = *p->state;
    const size_t room = *osamp / effp->in_signal.channels * effp->in_signal.channels;
    size_t o = 0;
    /* The start may have been found just as the input ended. */
    if (s.mode == mode_t::trim_flush && write_held(s.start, obuf, o, room))
        s.mode = mode_t::copy;
    if (s.mode == mode_t::copy || s.mode == mode_t::copy_flush) {
        if (p->leave_silence)
            s.stop.empty();
        if (write_held(s.stop, obuf, o, room))
            s.mode = mode_t::stop;
    }
    *osamp = o;
    return s.mode == mode_t::stop || o == 0 ? NYK_EOF : NYK_SUCCESS;
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    delete p->state;
    p->state = nullptr;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "silence",
    .usage = "[ -l ] above_periods [ duration threshold[d|%] ] "
             "[ below_periods duration threshold[d|%] ]",
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_DURATION | NYK_EFF_KEEPS_VALUES,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = stop,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_silence_effect_fn(void) { return &handler; }
