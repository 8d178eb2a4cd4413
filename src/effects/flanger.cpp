/* The flanger effect: each channel through a short delay line with
 * regeneration (feedback), its length swept by a sine or triangle
 * oscillator, the channels' sweeps offset by a phase; the delayed signal is
 * read between samples (linear or quadratic interpolation) and mixed with
 * the direct one.  One instance for up to four channels.
 *
 * Delay: none.  Largest output per input: one sample per sample; there is
 * no tail.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "effects/effect_options.h"
#include "effects/effect_state.h"
#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <type_traits>
#include <vector>

namespace
{

// Size of the per-channel arrays in state; start refuses more channels before it builds one.
constexpr unsigned max_channels = 4;

enum interp_t { INTERP_LINEAR = 0, INTERP_QUADRATIC = 1 };

// The row with null text ends the table for the lookups.
constexpr nki_enum_item interp_enum[] = {
    {"LINEAR", INTERP_LINEAR}, {"QUADRATIC", INTERP_QUADRATIC}, {nullptr, 0}};

/* The delay lines, the oscillator and each channel's place in it; made in
 * start, freed in stop. */
struct state {
    // Sizes and zeroes the lines of the channels in use and leaves the others empty, so channels
    // must not exceed max_channels.
    state(unsigned channels, size_t delay_length, size_t lfo_length) : lfo(lfo_length)
    {
        for (unsigned c = 0; c < channels; ++c)
            delay_bufs[c].assign(delay_length, 0.0);
    }
    std::vector<double> delay_bufs[max_channels];
    // Each channel's last interpolated output, before the mix gain, fed back into its line at the
    // next sample.
    double delay_last[max_channels] = {};
    // One period of the oscillator as delays in samples, shared by the channels.
    std::vector<float> lfo;
    size_t phase_offset[max_channels] = {};
};

// getopts fills in the settings, start derives the lengths and gains from them, and flow advances
// the two positions.
struct priv_t {
    double delay_min;     /* ms as given, seconds after getopts */
    double delay_depth;   /* likewise */
    double feedback_gain; /* % as given, a fraction after getopts */
    double delay_gain;    /* likewise, then the mix start works out */
    double speed;         /* Hz */
    nki_wave_t wave_shape;
    double channel_phase; /* % as given, a fraction after getopts */
    interp_t interpolation;
    state* s;
    size_t delay_buf_length, delay_buf_pos, lfo_length, lfo_pos;
    double in_gain;
};
// The vectors sit behind the pointer s because a struct that held them would not be trivially
// copyable.
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->delay_min = 0;
    p->delay_depth = 2;
    p->feedback_gain = 0;
    p->delay_gain = 71;
    p->speed = 0.5;
    p->wave_shape = NYK_WAVE_SINE;
    p->channel_phase = 25;
    p->interpolation = INTERP_LINEAR;

    // The order of the rows is the order of the arguments on the command line. The fields already
    // hold their defaults, which stand for arguments not given.
    const nki::optional_number sweep[] = {
        {"delay_min", 0, 30, &p->delay_min},
        {"delay_depth", 0, 10, &p->delay_depth},
        {"feedback_gain", -95, 95, &p->feedback_gain},
        {"delay_gain", 0, 100, &p->delay_gain},
        {"speed", 0.1, 10, &p->speed},
    };
    const nki::optional_number phase[] = {{"channel_phase", 0, 100, &p->channel_phase}};
    int i = 1;
    if (!nki::take_leading_numbers(effp, argc, argv, i, sweep))
        return nki_usage(effp);
    // A word that names no wave shape is not an error yet: i stays where it is, so the phase and
    // interpolation steps below can try it.
    if (i < argc)
        if (const nki_enum_item* e = nki_find_enum_text(argv[i], nki_get_wave_enum(), 0)) {
            p->wave_shape = (nki_wave_t)e->value;
            ++i;
        }
    if (!nki::take_leading_numbers(effp, argc, argv, i, phase))
        return nki_usage(effp);
    // This is the last optional argument, so a word unknown here is refused instead of being
    // passed on.
    if (i < argc) {
        const nki_enum_item* e = nki_find_enum_text(argv[i], interp_enum, 0);
        if (!e)
            return nki_usage(effp);
        p->interpolation = (interp_t)e->value;
        ++i;
    }
    if (i < argc)
        return nki_usage(effp);

    // Printed before the scaling below, while the values are still in the units the text names.
    nki_report("parameters:\ndelay = %gms\ndepth = %gms\nregen = %g%%\nwidth = %g%%\n"
               "speed = %gHz\nshape = %s\nphase = %g%%\ninterp= %s",
               p->delay_min, p->delay_depth, p->feedback_gain, p->delay_gain, p->speed,
               nki_find_enum_value(p->wave_shape, nki_get_wave_enum())->text, p->channel_phase,
               nki_find_enum_value(p->interpolation, interp_enum)->text);
    // start and flow count on these scaled values: 71 % becomes 0.71 and 2 ms becomes 0.002 s.
    p->feedback_gain /= 100;
    p->delay_gain /= 100;
    p->channel_phase /= 100;
    p->delay_min /= 1000;
    p->delay_depth /= 1000;
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const unsigned channels = effp->in_signal.channels;
    const double rate = effp->in_signal.rate;
    if (channels > max_channels) {
        nki_fail("Can not operate with more than %i channels", max_channels);
        return NYK_EOF;
    }
    // The direct and delayed shares add up to 1, and the delayed one shrinks as feedback grows,
    // since feedback can raise the line's level by up to 1 / (1 - |feedback|). Width 0.71 without
    // regeneration gives 0.585 and 0.415; with regeneration of 0.5 the second becomes about 0.208.
    const double w = p->delay_gain;
    p->in_gain = 1 / (1 + w);
    p->delay_gain = w / (1 + w) * (1 - std::fabs(p->feedback_gain));
    nki_debug("in_gain=%g feedback_gain=%g delay_gain=%g\n", p->in_gain, p->feedback_gain,
              p->delay_gain);

    // The longest delay rounded to samples, plus two places for the neighbours that interpolation
    // reads. With the defaults at 44100 Hz, 88.2 rounds to 88 and the length is 90.
    p->delay_buf_length = (size_t)((p->delay_min + p->delay_depth) * rate + 0.5) + 2;
    // Samples per sweep: 88200 for 0.5 Hz at 44100 Hz. At least 1, because the offsets below are
    // taken modulo this length.
    p->lfo_length = std::max<size_t>(1, (size_t)(rate / p->speed));
    if (!(p->s = nki::make_state<state>(effp, channels, p->delay_buf_length, p->lfo_length)))
        return NYK_EOF;
    // The table runs from the base delay to base plus depth. Phase 3 pi / 2 is the lowest point of
    // a sine, so channel 0 starts its sweep at the shortest delay.
    nki_generate_wave_table(p->wave_shape, NYK_FLOAT, p->s->lfo.data(), p->lfo_length,
                            std::floor(p->delay_min * rate + 0.5),
                            (double)(p->delay_buf_length - 2), 3 * std::numbers::pi / 2);
    // With 25 % and 88200 entries, channel 1 starts 22050 entries ahead. The modulo turns 100 %
    // into 0 and keeps offsets below lfo_length, so flow can wrap with one subtraction.
    for (unsigned c = 0; c < channels; ++c)
        p->s->phase_offset[c] =
            (size_t)(p->channel_phase * (double)p->lfo_length * c + 0.5) % p->lfo_length;
    nki_debug("delay_buf_length=%u lfo_length=%u\n", (unsigned)p->delay_buf_length,
              (unsigned)p->lfo_length);
    p->delay_buf_pos = p->lfo_pos = 0;
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    state& s = *p->s;
    const size_t channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    const size_t len = std::min(*isamp, *osamp) / channels;
    const size_t L = p->delay_buf_length;
    const float* lfo = s.lfo.data();
    for (size_t w = 0; w < len; ++w, ibuf += channels, obuf += channels) {
        // The write position steps backwards, so the place k further on holds the value written k
        // samples ago. L is added first because the position is unsigned and may be 0.
        p->delay_buf_pos = (p->delay_buf_pos + L - 1) % L;
        for (size_t c = 0; c < channels; ++c) {
            size_t at = p->lfo_pos + s.phase_offset[c];
            if (at >= p->lfo_length)
                at -= p->lfo_length;
            const double d = lfo[at];
            const size_t k = (size_t)d;
            const double f = d - (double)k;
            double* buf = s.delay_bufs[c].data();
            const double x = ibuf[c];
            // Written before the taps are read, because a delay of 0 reads this very place. The
            // feedback is therefore the output of the sample before.
            buf[p->delay_buf_pos] = x + s.delay_last[c] * p->feedback_gain;
            /* k is at most L - 2, so base + 2 wraps at most once. */
            const size_t base = p->delay_buf_pos + k;
            auto tap = [&](size_t j) { return buf[j >= L ? j - L : j]; };
            const double s0 = tap(base), s1 = tap(base + 1);
            double y;
            if (p->interpolation == INTERP_LINEAR) {
                y = s0 + f * (s1 - s0);
            } else {
                const double s2 = tap(base + 2);
                // The parabola through s0, s1 and s2 at 0, 1 and 2: f = 0 gives s0, and f = 1
                // gives s0 + a + b = s1.
                const double a = (s2 - s0) / 2 - (s1 - s0);
                const double b = 2 * (s1 - s0) - (s2 - s0) / 2;
                y = s0 + (a * f + b) * f;
            }
            s.delay_last[c] = y;
            obuf[c] = nyk_round_clip_count(x * p->in_gain + y * p->delay_gain, effp->clips);
        }
        // Moves once per wide sample, after its channels are done, so that they stay apart by
        // their phase offsets alone.
        if (++p->lfo_pos == p->lfo_length)
            p->lfo_pos = 0;
    }
    *isamp = *osamp = len * channels;
    return NYK_SUCCESS;
}

const char* const usage_lines[] = {
    "[delay depth regen width speed shape phase interp]",
    "                  .",
    "                 /|regen",
    "                / |",
    "            +--(  |------------.",
    "            |   \\ |            |   .",
    "           _V_   \\|  _______   |   |\\ width   ___",
    "          |   |   ' |       |  |   | \\       |   |",
    "      +-->| + |---->| DELAY |--+-->|  )----->|   |",
    "      |   |___|     |_______|      | /       |   |",
    "      |           delay : depth    |/        |   |",
    "  In  |                 : interp   '         |   | Out",
    "  --->+               __:__                  | + |--->",
    "      |              |     |speed            |   |",
    "      |              |  ~  |shape            |   |",
    "      |              |_____|phase            |   |",
    "      +------------------------------------->|   |",
    "                                             |___|",
    "       RANGE DEFAULT DESCRIPTION",
    "delay   0 30    0    base delay in milliseconds",
    "depth   0 10    2    added swept delay in milliseconds",
    "regen -95 +95   0    percentage regeneration (delayed signal feedback)",
    "width   0 100   71   percentage of delayed signal mixed with original",
    "speed  0.1 10  0.5   sweeps per second (Hz) ",
    "shape    --    sin   swept wave shape: sine|triangle",
    "phase   0 100   25   swept wave percentage phase-shift for multi-channel",
    "                     (e.g. stereo) flange; 0 = 100 = same phase on each channel",
    "interp   --    lin   delay-line interpolation: linear|quadratic",
};
// Must be changed together with the table when a usage line is added or removed.
static_assert(std::size(usage_lines) == 28);

} // namespace

const nyk_effect_handler_t* nki_flanger_effect_fn(void)
{
    // Static like the handler, which is built once, on the first call, and whose address is handed
    // out.
    static char* usage_cache;
    static const nyk_effect_handler_t handler = {
        .name = "flanger",
        .usage = NKI_USAGE_LINES(usage_lines),
        .flags = NYK_EFF_MULTICHANNEL,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = nullptr,
        .stop = nki::stop_state<priv_t>,
        .kill = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
