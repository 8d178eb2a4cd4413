/* The synth effect: one generator per channel (periodic waveforms with an
 * optional frequency sweep, four kinds of noise, a plucked string), each
 * replacing its input sample or combined with it.  It consumes one input
 * sample per output sample, so pure generation reads the null file's
 * endless silence.  tremolo runs on this effect's record, so getopts keeps
 * reading the words a caller builds for it.
 *
 * Delay: none.  Largest output per input: one sample per sample; it ends
 * the stream itself once the given length is made, and has no tail.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "nyk_i.h"

#include <algorithm>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <numbers>
#include <type_traits>
#include <vector>

namespace
{

// The order carries meaning. read_frequency refuses a sweep for any type after synth_exp, and
// is_noise takes the run from synth_whitenoise to synth_brownnoise as one range, so a new type has
// to go into the group it behaves like.
enum type_t {
    synth_sine,
    synth_square,
    synth_sawtooth,
    synth_triangle,
    synth_trapezium,
    synth_exp,
    synth_whitenoise,
    synth_tpdfnoise,
    synth_pinknoise,
    synth_brownnoise,
    synth_pluck,
};

enum combine_t { synth_create, synth_mix, synth_amod, synth_fmod };

// Values are positions in the sweeps string, and read_frequency tests for both exponential laws
// with >= Exp, so neither the order here nor the order there can change alone.
enum sweep_t { Linear, Square, Exp, Exp_cycle };

const nki_enum_item synth_type[] = {
    {"sine", synth_sine},
    {"square", synth_square},
    {"sawtooth", synth_sawtooth},
    {"triangle", synth_triangle},
    {"trapezium", synth_trapezium},
    {"trapetz", synth_trapezium},
    {"exp", synth_exp},
    {"whitenoise", synth_whitenoise},
    {"noise", synth_whitenoise},
    {"tpdfnoise", synth_tpdfnoise},
    {"pinknoise", synth_pinknoise},
    {"brownnoise", synth_brownnoise},
    {"pluck", synth_pluck},
    {nullptr, 0},
};

const nki_enum_item combine_type[] = {
    {"create", synth_create}, {"mix", synth_mix}, {"amod", synth_amod},
    {"fmod", synth_fmod},     {nullptr, 0},
};

const char sweeps[] = ":+/-";

/* What the words say about one channel; the shape parameters are
 * fractions, -1 while the type's default applies. */
struct spec_t {
    type_t type;
    combine_t combine;
    double freq, freq2;
    sweep_t sweep;
    double offset, phase;
    double p1, p2, p3;
};
static_assert(std::is_trivially_copyable_v<spec_t>);

/* A running generator: its spec, as start completed it, and its state. */
struct channel_t {
    spec_t s;
    // The rate of change, in a unit that depends on the sweep law. set_sweep works it out and
    // cycle_position and fill apply it.
    double mult;
    // Filter memories of the pluck. lp_last_out also holds the running value of brown noise, which
    // is no conflict because a channel has one type.
    double lp_last_out, hp_last_out, hp_last_in, ap_last_out, ap_last_in;
    // Used by Exp_cycle alone: the time in seconds at which the current cycle began.
    double cycle_start_time_s;
    // For a pluck these are fixed coefficients, c0 to c4, set by prepare_pluck. For pink noise
    // they are filter states that change with every value.
    double c0, c1, c2, c3, c4, c5, c6;
    std::vector<double> buffer; /* the pluck's string */
    size_t pos;
};

/* Values are made a block of frames at a time, channel after channel,
 * except noise, which takes the shared generator's values in frame order. */
constexpr size_t block_frames = 256;

struct generators {
    std::vector<channel_t> channels;
    // Laid out channel by channel: frame k of channel i is at i * block_frames + k, unlike the
    // interleaved sample buffers.
    std::vector<double> values; /* block_frames per channel */
};

/* getopts_channels comes from getopts and is freed by kill; gen is made in
 * start and deleted in stop.  length_str points into the arguments, which
 * outlive the effect.  gain is what the output signal's multiplier points
 * at (the slot has one instance, so its address holds). */
struct priv_t {
    const char* length_str;
    spec_t* getopts_channels;
    size_t getopts_nchannels;
    // Both are counted in frames, not samples. A samples_to_do of 0 means no end is known, and
    // flow then never stops by itself.
    uint64_t samples_done, samples_to_do;
    generators* gen;
    nyk_bool no_headroom;
    double gain;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

constexpr double two_to_minus_31 = 1.0 / 2147483648.0;

spec_t default_spec()
{
    return {.type = synth_sine,
            .combine = synth_create,
            .freq = 440,
            .freq2 = 440,
            .sweep = Linear,
            .offset = 0,
            .phase = 0,
            .p1 = -1,
            .p2 = -1,
            .p3 = -1};
}

enum class numbers { done, failed };

/* Reads offset, phase, p1, p2, p3 (percentages) from argv[*argn] on, up to
 * the first word that is no number. */
numbers read_shape(nyk_effect_t* effp, spec_t& s, int argc, char* argv[], int* argn)
{
    struct field {
        double spec_t::*member;
        double min, max;
    };
    // The order is the order of the words on the command line, so a later value can only be given
    // together with all those before it.
    static constexpr field fields[] = {
        {&spec_t::offset, -100, 100}, {&spec_t::phase, 0, 100}, {&spec_t::p1, 0, 100},
        {&spec_t::p2, 0, 100},        {&spec_t::p3, 0, 100},
    };
    for (const field& f : fields) {
        if (*argn >= argc)
            break;
        char* end;
        const double d = std::strtod(argv[*argn], &end);
        if (end == argv[*argn])
            break;
        // A word that starts as a number has to be one to its end and lie in range; the negated
        // test also refuses NaN. A word such as "sine" has already left the loop above, without
        // error.
        if (!(d >= f.min && d <= f.max) || *end) {
            nki_fail("parameter error");
            return numbers::failed;
        }
        s.*f.member = d / 100;
        ++*argn;
    }
    return numbers::done;
}

/* The frequency word of a channel: freq, or a sweep freq:freq2 (also +, /,
 * -). */
int read_frequency(nyk_effect_t* effp, spec_t& s, const char* word, int key, bool have_length)
{
    char* end;
    // freq2 starts equal to freq, so a word without a sweep gives a Linear sweep with no change,
    // which is a steady tone.
    s.freq = s.freq2 = nki_parse_frequency_k(word, &end, key);
    const bool pluck = s.type == synth_pluck;
    if (s.freq < (pluck ? 27.5 : 0) || (pluck && s.freq > 4220)) {
        nki_fail("invalid freq");
        return NYK_EOF;
    }
    // The test of *end comes first because strchr also finds the terminating zero, which would
    // make a plain frequency look like a sweep.
    if (*end && std::strchr(sweeps, *end)) {
        if (s.type > synth_exp) {
            nki_fail("can't sweep this type");
            return NYK_EOF;
        }
        // The distance into sweeps is the enum value: "200/800" stops at '/', index 2, which is
        // Exp.
        s.sweep = (sweep_t)(std::strchr(sweeps, *end) - sweeps);
        s.freq2 = nki_parse_frequency_k(end + 1, &end, key);
        if (s.freq2 < 0) {
            nki_fail("invalid freq2");
            return NYK_EOF;
        }
        // Only a length among the effect's own words counts here; a known input length does not
        // satisfy this test.
        if (!have_length) {
            nki_fail("duration must be given when using freq2");
            return NYK_EOF;
        }
    }
    // After a sweep, end has moved past freq2, so this one check covers what follows either form.
    if (*end) {
        nki_fail("frequency: invalid trailing character");
        return NYK_EOF;
    }
    // Both exponential laws take logarithms of the frequencies in set_sweep, which a zero would
    // make infinite.
    if (s.sweep >= Exp && s.freq * s.freq2 == 0) {
        nki_fail("invalid frequency for exponential sweep");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

int kill(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    nki_free(p->getopts_channels);
    p->getopts_channels = nullptr;
    p->getopts_nchannels = 0;
    return NYK_SUCCESS;
}

// Grows the array by one. The specs are moved as plain bytes, which is why spec_t has to stay
// trivially copyable.
void add_spec(priv_t* p, const spec_t& s)
{
    p->getopts_channels = static_cast<spec_t*>(
        nki_realloc(p->getopts_channels, (p->getopts_nchannels + 1) * sizeof(spec_t)));
    p->getopts_channels[p->getopts_nchannels++] = s;
}

// Lets getopts tell the next channel's type from an optional frequency word.
bool is_type(const char* word)
{
    return nki_find_enum_text(word, synth_type, nki_find_enum_item_case_sensitive) != nullptr;
}

// The words are taken in a fixed order: options, length, shape values common to all channels, then
// per channel a type, a combine word, a frequency and its own shape values. no_headroom,
// length_str and the channel array are not set here first, so the record has to be zeroed on
// entry.
int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    int argn = 1;
    int key = INT_MAX;
    /* -n and -j KEY, in either order: the usage puts -j first. */
    for (int round = 0; round < 2; ++round) {
        // With "-j 3 -n" the first round passes over this test and takes -j, and the second takes
        // -n. Once set, the flag keeps a repeated -n from being consumed.
        if (!p->no_headroom && argn < argc && std::strcmp(argv[argn], "-n") == 0) {
            p->no_headroom = nyk_true;
            ++argn;
        }
        if (key == INT_MAX && argn + 1 < argc && std::strcmp(argv[argn], "-j") == 0) {
            int k;
            char dummy;
            char* end;
            // A result of exactly 1 means an integer with nothing after it; trailing text makes it
            // 2, and the word is then tried as a note name. If both fail, argn stays put and -j is
            // later refused as an unknown type.
            if (std::sscanf(argv[argn + 1], "%i %c", &k, &dummy) == 1 ||
                ((k = nki_parse_note(argv[argn + 1], &end)) != INT_MAX && !*end)) {
                key = k;
                argn += 2;
            }
        }
    }
    // A first word that begins with a digit or a dot is taken as the length, so an offset can come
    // first only when it is negative: "-50 25 sine" has no length, offset -0.5 and phase 0.25.
    if (argn < argc && ((argv[argn][0] >= '0' && argv[argn][0] <= '9') || argv[argn][0] == '.')) {
        uint64_t unused;
        // The rate is not known yet, so this only checks the syntax and throws the count away.
        // start parses the same text again with the real rate.
        const char* end = nki_parsesamples(0, argv[argn], &unused, 't');
        if (!end || *end)
            return nki_usage(effp);
        p->length_str = argv[argn++];
    }

    spec_t master = default_spec();
    if (read_shape(effp, master, argc, argv, &argn) == numbers::failed)
        return NYK_EOF;

    while (argn < argc) {
        const nki_enum_item* type =
            nki_find_enum_text(argv[argn], synth_type, nki_find_enum_item_case_sensitive);
        if (!type) {
            nki_fail("no type given");
            return NYK_EOF;
        }
        // Each channel starts from the common shape values and overrides what it names. In "3 25
        // sine 440 square 220 0" the length is 3, the sine keeps offset 0.25 and the square sets
        // it back to 0.
        spec_t s = master;
        s.type = (type_t)type->value;
        ++argn;
        if (argn < argc) {
            const nki_enum_item* combine =
                nki_find_enum_text(argv[argn], combine_type, nki_find_enum_item_case_sensitive);
            if (combine) {
                s.combine = (combine_t)combine->value;
                ++argn;
            }
        }
        // The frequency may be left out. A leading '-' marks a negative offset instead, so "sine
        // -10" stays at 440 with offset -0.1, while in "whitenoise 10" the 10 is read as a
        // frequency.
        if (argn < argc && !is_type(argv[argn]) && argv[argn][0] != '-') {
            if (read_frequency(effp, s, argv[argn], key, p->length_str != nullptr) != NYK_SUCCESS)
                return NYK_EOF;
            ++argn;
        }
        if (read_shape(effp, s, argc, argv, &argn) == numbers::failed)
            return NYK_EOF;
        add_spec(p, s);
    }
    // Without any type there is one channel of the default 440 Hz sine. This also keeps the count
    // above 0, which start needs for its remainder.
    if (!p->getopts_nchannels)
        add_spec(p, master);
    if (!effp->in_signal.channels)
        effp->in_signal.channels = (unsigned)p->getopts_nchannels;
    return NYK_SUCCESS;
}

// Since read_shape fills the values in order, an unset p1 means that p2 and p3 are unset too, and
// the chains below rely on that. Types under default do not use these values.
void set_shape_defaults(spec_t& s)
{
    switch (s.type) {
    case synth_square:
    case synth_triangle:
        if (s.p1 < 0)
            s.p1 = 0.5;
        break;
    case synth_trapezium:
        if (s.p1 < 0) {
            s.p1 = 0.1;
            s.p2 = 0.5;
            s.p3 = 0.6;
        } else if (s.p2 < 0) {
            // The fall is made as long as the rise and ends at half the cycle: p1 = 0.2 gives p2 =
            // 0.3 and p3 = 0.5, so the wave rises to 0.2, holds to 0.3 and falls to 0.5.
            if (s.p1 <= 0.5) {
                s.p2 = (1 - 2 * s.p1) / 2;
                s.p3 = s.p1 + s.p2;
            } else {
                // No room for a flat top: the wave rises up to p1 and falls for the rest of the
                // cycle.
                s.p2 = s.p1;
                s.p3 = 1;
            }
        } else if (s.p3 < 0)
            s.p3 = 1;
        break;
    case synth_exp:
        if (s.p1 < 0)
            s.p1 = 0.5;
        if (s.p2 < 0)
            s.p2 = 0.5;
        break;
    case synth_pluck:
        if (s.p1 < 0)
            s.p1 = 0.4;
        // p3 gets its default only together with p2. With p2 given alone it stays at -1, and
        // prepare_pluck then leaves out the second excitation pass.
        if (s.p2 < 0) {
            s.p2 = 0.2;
            s.p3 = 0.9;
        }
        break;
    default:
        break;
    }
}

/* The same law as the shared generator, for excitations that repeat. */
struct private_random {
    int32_t x;
    // The product is formed unsigned, where overflow wraps by definition; in int32_t it would be
    // undefined.
    int32_t next() { return x = (int32_t)((uint32_t)x * 1664525u + 1013904223u); }
};

/* A Karplus-Strong string: a damped, fractionally tuned delay line filled
 * with a coloured excitation.  False when the rate is outside the range
 * the damping was tuned for. */
bool prepare_pluck(nyk_effect_t* effp, channel_t& c, double rate)
{
    const double freq = c.s.freq;
    // The power gain for one trip round the string, a loss of 2/freq dB. With freq trips a second
    // this comes to 2 dB a second at the frequency df.
    const double d = std::pow(std::pow(10.0, (-2 / freq) / 20), 2);
    // At 440 Hz this is about 911, and the limit of 912 takes over from about 443 Hz.
    const double df = std::min(266 + 106 * std::log(freq), 912.0);
    // Asking a one-pole low-pass with gain 1 at zero frequency for power gain d at df gives c0 *
    // c0 - 2 * F * c0 + 1 = 0. The two roots are reciprocals, and the one below 1, which is taken
    // next, gives a stable filter.
    const double F = (d * std::cos(2 * std::numbers::pi * df / rate) - 1) / (d - 1);
    c.c0 = F - std::sqrt(F * F - 1);
    c.c1 = 1 - c.c0;
    if (rate < 44100 || rate > 48000) {
        nki_fail("sample rate for pluck must be 44100-48000; use `rate' to resample");
        return false;
    }
    // An extra loss on every trip, equal at all frequencies. At 440 Hz and 44100 the factor is
    // about 0.998 for p1 = 0.4 and 0.980 for p1 = 0; the 0.05 keeps the divisor above zero.
    c.c1 *= std::exp(-20000 / (c.s.p1 + 0.05) / freq / rate);
    // The pole of a high-pass near 10 Hz. c3 scales it to a gain of 1 at half the sample rate.
    c.c2 = std::exp(-2 * std::numbers::pi * 10 / rate);
    c.c3 = (1 + c.c2) / 2;
    // The period in samples, less the delay the low-pass adds to the loop. At 44100 and 440 Hz
    // that is 100.23 - 0.06 = 100.17: the buffer takes 100 and the all-pass set by c4 delays by
    // the remaining 0.17. A whole-sample buffer alone would be out of tune.
    const double L = rate / freq - c.c0 / (c.c0 + c.c1);
    const size_t len = (size_t)L;
    const double frac = L - (double)len;
    c.c4 = (1 - frac) / (1 + frac);
    c.pos = 0;
    c.buffer.assign(len, 0.0);

    const struct {
        double colour, weight;
    } passes[] = {{c.s.p2, 1}, {c.s.p3, 0.7}};
    for (const auto& pass : passes) {
        if (pass.colour < 0)
            continue;
        /* A smaller colour takes smaller steps: a darker, random-walk
         * excitation; at 1 every value is fresh (white). */
        const double step = std::pow(2.0, (pass.colour - 1) * 4);
        // The seed is the colour in percent, so with phase 0 the same settings give the same
        // excitation at every start. Any other phase draws from the shared generator.
        private_random own{(int32_t)std::lround(pass.colour * 100)};
        double u = 0;
        for (double& e : c.buffer) {
            double w;
            // Steps that would leave -1 .. 1 are drawn again rather than clipped. As u is inside
            // the range and step is at most 1, a usable draw exists.
            do {
                const int32_t r = c.s.phase != 0 ? nki_ranqd1_step() : own.next();
                w = u + step * (r * two_to_minus_31);
            } while (std::fabs(w) > 1);
            e += w * pass.weight;
            u = step == 1 ? 0 : w;
        }
    }

    double lo = HUGE_VAL, hi = -HUGE_VAL;
    // Runs the excitation once through the loop's own filters and fades from the raw values at the
    // start to the filtered ones at the end, so that the end leads into the second trip. The
    // filter memories are left as they are, and pluck carries on from them.
    for (size_t j = 0; j < len; ++j) {
        const double x = c.buffer[j];
        const double lp = c.c1 * x + c.c0 * c.lp_last_out;
        c.lp_last_out = lp;
        const double ap = c.c4 * lp + c.ap_last_in - c.c4 * c.ap_last_out;
        c.ap_last_out = ap;
        c.ap_last_in = lp;
        const double a = (double)j / (double)len;
        c.buffer[j] = (1 - a) * x + a * ap;
        lo = std::min(lo, c.buffer[j]);
        hi = std::max(hi, c.buffer[j]);
    }
    double sum2 = 0;
    if (hi > lo)
        for (double& e : c.buffer) {
            // Maps lo .. hi onto -1 .. 1: with lo = -1.5 and hi = 0.5, a value of 0.5 becomes 1. A
            // flat buffer is left alone, since its range would divide by zero.
            e = (2 * e - hi - lo) / (hi - lo);
            sum2 += e * e;
        }
    const double rms = len ? std::sqrt(sum2 / (double)len) : 0;
    /* Where the string's one-pole low-pass is 3 dB down, for the record. */
    const double cos_w3 = (1 + c.c0 * c.c0 - 2 * c.c1 * c.c1) / (2 * c.c0);
    // The clamp keeps acos within its domain when no such frequency exists. The result goes only
    // to the debug line.
    const double d3f = std::acos(std::clamp(cos_w3, -1.0, 1.0)) * rate / (2 * std::numbers::pi);
    nki_debug("rms=%f c0=%f c1=%f df=%f d3f=%f c2=%f c3=%f c4=%f frac=%f", rms, c.c0, c.c1, df, d3f,
              c.c2, c.c3, c.c4, frac);
    return true;
}

// n is the length in frames, 0 when unknown. May change freq, so it has to work on a fresh copy of
// the spec, as start gives it.
void set_sweep(channel_t& c, double rate, uint64_t n)
{
    spec_t& s = c.s;
    const double N = (double)n;
    /* An exponential sweep between equal frequencies is a steady tone; its
     * law would divide by the zero logarithm. */
    if ((s.sweep == Exp || s.sweep == Exp_cycle) && s.freq == s.freq2)
        s.sweep = Linear;
    switch (s.sweep) {
    case Linear:
        // Half the slope, because the position s * (freq + mult * s) has the derivative freq + 2 *
        // mult * s. From 200 to 1000 in 100 frames mult is 4, and at frame 100 the frequency is
        // 200 + 800 = 1000.
        c.mult = n ? (s.freq2 - s.freq) / N / 2 : 0;
        break;
    case Square:
        // The position grows with mult squared times s cubed, whose derivative brings the factor 3
        // undone here. Squaring loses the direction, so the sign of mult records a falling sweep
        // and cycle_position reads it back.
        c.mult = n ? std::sqrt(std::fabs(s.freq2 - s.freq)) / N / std::sqrt(3.0) : 0;
        if (s.freq > s.freq2)
            c.mult = -c.mult;
        break;
    case Exp:
        c.mult = n ? rate * std::log(s.freq2 / s.freq) / N : 1;
        // The position is freq * exp(mult * s / rate), whose derivative has mult as a factor;
        // dividing it out beforehand makes the frequency start at the one asked for.
        s.freq /= c.mult;
        break;
    case Exp_cycle:
        c.mult = n ? (std::log(s.freq2) - std::log(s.freq)) / N : 1;
        break;
    }
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    delete p->gen;
    p->gen = nullptr;
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    // Frees the generators of an earlier start. On the first start this needs gen to be null.
    stop(effp);
    const double rate = effp->in_signal.rate;
    // Counts unset channels as one, since chans is a divisor below.
    const unsigned chans = effp->in_signal.channels ? effp->in_signal.channels : 1;
    p->samples_done = 0;
    if (p->length_str) {
        if (!nki_parsesamples(rate, p->length_str, &p->samples_to_do, 't'))
            return nki_usage(effp);
    } else
        p->samples_to_do =
            nki_length_known(effp->in_signal.length) ? effp->in_signal.length / chans : 0;

    try {
        auto gen = std::make_unique<generators>();
        // Growing the vector zeroes the new channels, so all filter memories and
        // cycle_start_time_s begin at 0.
        gen->channels.resize(chans);
        gen->values.resize((size_t)chans * block_frames);
        for (unsigned i = 0; i < chans; ++i) {
            channel_t& c = gen->channels[i];
            // Specs repeat over the channels: with two specs and four channels the order is 0, 1,
            // 0, 1. Taking a copy leaves the parsed specs unchanged for another start.
            c.s = p->getopts_channels[i % p->getopts_nchannels];
            // Has to come before prepare_pluck, which uses p1 to p3 as fractions and takes a
            // negative p3 as "no second pass".
            set_shape_defaults(c.s);
            if (c.s.type == synth_pluck && !prepare_pluck(effp, c, rate))
                return NYK_EOF;
            set_sweep(c, rate, p->samples_to_do);
            nki_debug("type=%s, combine=%s, samples_to_do=%llu, f1=%g, f2=%g, offset=%g, "
                      "phase=%g, p1=%g, p2=%g, p3=%g mult=%g",
                      nki_find_enum_value(c.s.type, synth_type)->text,
                      nki_find_enum_value(c.s.combine, combine_type)->text,
                      (unsigned long long)p->samples_to_do, c.s.freq, c.s.freq2, c.s.offset,
                      c.s.phase, c.s.p1, c.s.p2, c.s.p3, c.mult);
        }
        // Handed over only once every channel is ready. Until then the unique_ptr frees everything
        // on an early return or an exception.
        p->gen = gen.release();
    } catch (const std::bad_alloc&) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
    p->gain = 1;
    effp->out_signal.mult = p->no_headroom ? nullptr : &p->gain;
    effp->out_signal.length =
        p->samples_to_do ? p->samples_to_do * chans : (uint64_t)NYK_LENGTH_UNKNOWN;
    return NYK_SUCCESS;
}

/* Where in its cycle (0 <= t < 1) a periodic generator is at frame s. */
double cycle_position(channel_t& c, double rate, uint64_t frame)
{
    const double s = (double)frame;
    double o = 0;
    switch (c.s.sweep) {
    case Linear:
        o = s * (c.s.freq + c.mult * s) / rate;
        break;
    case Square: {
        const double m = c.mult * s;
        o = s * (c.s.freq + (c.mult < 0 ? -1 : 1) * m * m) / rate;
        break;
    }
    case Exp:
        o = c.s.freq * std::exp(c.mult * s / rate);
        break;
    case Exp_cycle: {
        // This law keeps state: the start time moves on by at most one cycle per call, so it has
        // to be called once for each frame, in rising order.
        const double f = c.s.freq * std::exp(c.mult * s);
        o = f * (s / rate - c.cycle_start_time_s);
        if (o >= 1) {
            c.cycle_start_time_s += 1 / f;
            o = f * (s / rate - c.cycle_start_time_s);
        }
        break;
    }
    }
    const double x = o + c.s.phase;
    /* For x >= 0 the subtraction is as exact as fmod, and much cheaper. */
    return x >= 0 ? x - std::floor(x) : std::fmod(x, 1.0);
}

// White noise through six one-pole filters, plus a direct and a one-step delayed share, which
// together approximate a pink spectrum. The random value is used unscaled; the tiny factors
// include the scaling.
double pink(channel_t& c)
{
    const double r = nki_ranqd1_step();
    c.c0 = 0.99886 * c.c0 + r * 3.2315670978277923e-12;
    c.c1 = 0.99332 * c.c1 + r * 4.369992529973388e-12;
    c.c2 = 0.969 * c.c2 + r * 8.955365046858787e-12;
    c.c3 = 0.8665 * c.c3 + r * 1.8072640523314474e-11;
    c.c4 = 0.55 * c.c4 + r * 3.1021900940686464e-11;
    c.c5 = -0.7616 * c.c5 - r * 9.835930541157722e-13;
    const double v = c.c0 + c.c1 + c.c2 + c.c3 + c.c4 + c.c5 + c.c6 + r * 3.1210947781801224e-11;
    // Set after the sum, so that the next call adds this call's value, one step late.
    c.c6 = r * 6.747781299054623e-12;
    return v;
}

double pluck(channel_t& c)
{
    const double x = c.buffer[c.pos];
    // The high-pass shapes only what is heard. The value fed back below is made from x itself, so
    // the loop's tuning and decay are not affected.
    const double hp = c.c3 * (x - c.hp_last_in) + c.c2 * c.hp_last_out;
    c.hp_last_out = hp;
    c.hp_last_in = x;
    const double v = std::clamp(hp, -1.0, 1.0);
    const double lp = c.c1 * x + c.c0 * c.lp_last_out;
    c.lp_last_out = lp;
    const double ap = c.c4 * (lp - c.ap_last_out) + c.ap_last_in;
    // Overwrites the value just played with its damped, slightly delayed form, to be heard again
    // one trip later.
    c.buffer[c.pos] = ap;
    c.ap_last_out = ap;
    c.ap_last_in = lp;
    if (++c.pos == c.buffer.size())
        c.pos = 0;
    return v;
}

#if defined(__x86_64__) && defined(__GLIBC__)
/* glibc's vector sine: four at a time where the machine has AVX2, else
 * two.  Every value goes through the same kernel, so that how the frames
 * fall into blocks never changes a result. */
extern "C" __m128d _ZGVbN2v_sin(__m128d);

/* The target attribute rather than a target pragma: clang ignores the
 * pragma, and the fuzzing build compiles this file with clang. */
extern "C" __attribute__((target("avx2,fma"))) __m256d _ZGVdN4v_sin(__m256d);

__attribute__((target("avx2,fma"))) void sine_of_avx2(double* v, size_t n)
{
    size_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(v + i, _ZGVdN4v_sin(_mm256_loadu_pd(v + i)));
    if (i < n) {
        // The last one to three values go through a padded copy, because a full-width load or
        // store at v + i would run past the end.
        double rest[4] = {0, 0, 0, 0};
        std::copy(v + i, v + n, rest);
        _mm256_storeu_pd(rest, _ZGVdN4v_sin(_mm256_loadu_pd(rest)));
        std::copy(rest, rest + (n - i), v + i);
    }
}

void sine_of(double* v, size_t n)
{
    // Being static, the processor is asked only on the first call.
    static const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    if (avx2) {
        sine_of_avx2(v, n);
        return;
    }
    size_t i = 0;
    for (; i + 2 <= n; i += 2)
        _mm_storeu_pd(v + i, _ZGVbN2v_sin(_mm_loadu_pd(v + i)));
    if (i < n)
        _mm_store_sd(v + i, _ZGVbN2v_sin(_mm_set_pd(0, v[i])));
}
#else
void sine_of(double* v, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        v[i] = std::sin(v[i]);
}
#endif

bool is_noise(type_t type) { return type >= synth_whitenoise && type <= synth_brownnoise; }

/* The values in -1 .. 1 of a generator that needs no shared random
 * numbers, for frames s0 .. s0 + n - 1. */
void fill(channel_t& c, double rate, uint64_t s0, size_t n, double* v)
{
    const spec_t& sp = c.s;
    // pluck advances the string by one sample per call and ignores s0, so blocks have to follow
    // each other without gaps.
    if (sp.type == synth_pluck) {
        for (size_t k = 0; k < n; ++k)
            v[k] = pluck(c);
        return;
    }
    if (sp.sweep == Linear) {
        const double f = sp.freq, m = c.mult, phase = sp.phase;
        for (size_t k = 0; k < n; ++k) {
            const double s = (double)(s0 + k);
            // At 440 Hz and 44100, frame 150 is 1.4966 cycles in, so with phase 0 the value kept
            // is 0.4966.
            const double x = s * (f + m * s) / rate + phase;
            v[k] = x >= 0 ? x - std::floor(x) : std::fmod(x, 1.0);
        }
    } else
        for (size_t k = 0; k < n; ++k)
            v[k] = cycle_position(c, rate, s0 + k);

    const double p1 = sp.p1, p2 = sp.p2, p3 = sp.p3;
    switch (sp.type) {
    case synth_sine:
        for (size_t k = 0; k < n; ++k)
            v[k] *= 2 * std::numbers::pi;
        sine_of(v, n);
        break;
    case synth_square:
        for (size_t k = 0; k < n; ++k)
            v[k] = v[k] < p1 ? 1 : -1;
        break;
    case synth_sawtooth:
        for (size_t k = 0; k < n; ++k)
            v[k] = 2 * v[k] - 1;
        break;
    case synth_triangle:
        for (size_t k = 0; k < n; ++k) {
            const double t = v[k];
            // For t from 0 up to but not including 1, p1 = 0 leaves the first branch unused and p1
            // = 1 the second, so neither division by zero happens. With p1 = 0.5, t = 0.25 gives
            // 0, 0.5 gives 1 and 0.75 gives 0.
            v[k] = t < p1 ? 2 * t / p1 - 1 : 1 - 2 * (t - p1) / (1 - p1);
        }
        break;
    case synth_trapezium:
        for (size_t k = 0; k < n; ++k) {
            const double t = v[k];
            // The limits are tested in rising order. With the defaults 0.1, 0.5 and 0.6, t = 0.05
            // gives 0, 0.3 gives 1, 0.55 gives 0 and 0.8 gives -1.
            v[k] = t < p1   ? 2 * t / p1 - 1
                   : t < p2 ? 1
                   : t < p3 ? 1 - 2 * (t - p2) / (p3 - p2)
                            : -1;
        }
        break;
    default: { /* exp */
        // m is the level at the cycle's ends relative to the peak at p1. For p2 = 0.5 it is
        // 0.00001, so the value climbs from about -0.99998 to 1 and back; for p2 = 0 it is a
        // constant 1.
        const double m = std::pow(10.0, -10 * p2), depth = std::log(1 / m);
        for (size_t k = 0; k < n; ++k) {
            const double t = v[k];
            const double e = t < p1 ? depth * t / p1 : depth * (1 - t) / (1 - p1);
            v[k] = 2 * m * std::exp(e) - 1;
        }
        break;
    }
    }
}

/* The next value of a noise generator. */
double noise(channel_t& c)
{
    switch (c.s.type) {
    case synth_whitenoise:
        return nki_ranqd1_step() * two_to_minus_31;
    case synth_tpdfnoise: {
        const double r1 = nki_ranqd1_step() * two_to_minus_31;
        const double r2 = nki_ranqd1_step() * two_to_minus_31;
        // The mean of two even distributions has a triangular one and stays in the same range.
        return (r1 + r2) / 2;
    }
    case synth_pinknoise:
        return pink(c);
    default: { /* brown */
        // A random walk in steps of at most 1/16. A step past the range is drawn again, so one
        // value may use up several numbers of the shared generator.
        double v;
        do
            v = c.lp_last_out + nki_ranqd1_step() * two_to_minus_31 / 16;
        while (std::fabs(v) > 1);
        return c.lp_last_out = v;
    }
    }
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    std::vector<channel_t>& chans = p->gen->channels;
    const size_t nch = chans.size();
    // Only whole frames are made; a remainder of input or output space is left for a later call.
    size_t frames = std::min(*isamp, *osamp) / nch;
    int result = NYK_SUCCESS;
    // Reaching the length exactly also counts, so the last frames and NYK_EOF come from the same
    // call. The cap keeps samples_done from passing samples_to_do, which would wrap the unsigned
    // difference.
    if (p->samples_to_do && frames >= p->samples_to_do - p->samples_done) {
        frames = (size_t)(p->samples_to_do - p->samples_done);
        result = NYK_EOF;
    }
    const double rate = effp->in_signal.rate;
    // Read anew in each call, so a change made through the output signal's multiplier applies from
    // the next call on.
    const double gain = p->gain;
    double* values = p->gen->values.data();
    const bool any_noise = std::any_of(chans.begin(), chans.end(),
                                       [](const channel_t& c) { return is_noise(c.s.type); });
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(block_frames, frames - done);
        /* Noise first, frame after frame, so that the shared generator's
         * values go to the channels in the same order however the frames
         * arrive. */
        if (any_noise)
            for (size_t k = 0; k < n; ++k)
                for (size_t i = 0; i < nch; ++i)
                    if (is_noise(chans[i].s.type))
                        values[i * block_frames + k] = noise(chans[i]);
        for (size_t i = 0; i < nch; ++i) {
            channel_t& c = chans[i];
            double* v = values + i * block_frames;
            if (!is_noise(c.s.type))
                fill(c, rate, p->samples_done, n, v);
            // The swing shrinks by as much as the offset moves the centre, so the sum stays in -1
            // .. 1: an offset of 0.25 leaves 0.75 and a range of -0.5 to 1.
            const double offset = c.s.offset, swing = 1 - std::fabs(offset);
            const nyk_sample_t* in = ibuf + i;
            switch (c.s.combine) {
            case synth_create:
                for (size_t k = 0; k < n; ++k)
                    v[k] = (offset + v[k] * swing) * 2147483647.0 * gain;
                break;
            // The average of generator and input, so two full-scale signals do not overflow before
            // the gain.
            case synth_mix:
                for (size_t k = 0; k < n; ++k)
                    v[k] = ((offset + v[k] * swing) * 2147483647.0 + in[k * nch]) / 2 * gain;
                break;
            // Shifts the generator to 0 .. 1 and uses it as a volume on the input.
            case synth_amod:
                for (size_t k = 0; k < n; ++k)
                    v[k] = in[k * nch] * (offset + v[k] * swing + 1) / 2 * gain;
                break;
            // Multiplies by the generator in -1 .. 1, so the input also changes sign with it.
            case synth_fmod:
                for (size_t k = 0; k < n; ++k)
                    v[k] = (offset + v[k] * swing) * in[k * nch] * gain;
                break;
            }
            nyk_sample_t* out = obuf + i;
            for (size_t k = 0; k < n; ++k)
                out[k * nch] = nyk_round_clip_count(v[k], effp->clips);
        }
        ibuf += n * nch;
        obuf += n * nch;
        done += n;
        // Moved on only after all channels are done, because fill takes it as the first frame of
        // the block for each of them.
        p->samples_done += n;
    }
    *isamp = *osamp = frames * nch;
    return result;
}

// stop frees what one start made and kill what getopts parsed, so start can run again on the same
// words.
const nyk_effect_handler_t handler = {
    .name = "synth",
    .usage = "[-j KEY] [-n] [length [offset [phase [p1 [p2 [p3]]]]]]] {type [combine] "
             "[[%]freq[k][:|+|/|-[%]freq2[k]] [offset [phase [p1 [p2 [p3]]]]]]}",
    .flags = NYK_EFF_DURATION | NYK_EFF_MULTICHANNEL | NYK_EFF_OWN_GAIN,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = nullptr,
    .stop = stop,
    .kill = kill,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_synth_effect_fn(void) { return &handler; }
