/* The spectrogram effect: passes the audio through unchanged and, at the
 * end, draws the short-time power spectrum of every channel into one PNG
 * picture: time to the right, frequency upwards, power as colour, with
 * axes, tick labels, a colour bar, a title and a comment.  One instance
 * per channel analyses its channel into columns; the instance of channel
 * 0 draws them all.  The picture is written under a temporary name and
 * renamed when complete, so a failure never leaves half a picture.
 *
 * Delay: none.  Largest output per input: one sample per sample; drain
 * finishes the last windows with silence and produces nothing.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "dsp/dsp.h"
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <numbers>
#include <png.h>
#include <string>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>
#include <vector>
#include <zlib.h>

namespace
{

// Hann comes first and so has the value 0. getopts sets no window itself, so a state that starts
// out zeroed uses Hann.
enum win_type_t {
    Window_Hann,
    Window_Hamming,
    Window_Bartlett,
    Window_Rectangular,
    Window_Kaiser,
    Window_Dolph
};

// The names -w accepts, looked up by read_window. The entry with the null name ends the list.
const nki_enum_item window_options[] = {
    {"Hann", Window_Hann},
    {"Hamming", Window_Hamming},
    {"Bartlett", Window_Bartlett},
    {"Rectangular", Window_Rectangular},
    {"Kaiser", Window_Kaiser},
    {"Dolph", Window_Dolph},
    {nullptr, 0},
};

// Palette indexes with a fixed use. fixed_palette is their count, 4, and so also the index of the
// first colour of the power scale.
enum fixed_slot { Background, Text, Labels, Grid, fixed_palette };

// The largest transform the options can ask for. -Y 2050 with one channel leaves 2048 rows, and
// start doubles once more to 4096; -y 1200 needs 2398. The buffers in analysis have this size
// whatever dft_size turns out to be.
constexpr int max_dft_size = 4096;
// The limit for -x, and also for a width that start derives from a duration and -X.
constexpr int max_x_size = 200000;

/* What one channel keeps between start and the picture: the analysis
 * buffers and the columns made so far (rows values each, in dB). */
struct analysis {
    // The latest dft_size samples, scaled to +-1, oldest first. Overlapping windows read it again,
    // so transform works on a copy.
    std::vector<double> buf = std::vector<double>(max_dft_size);
    // The windowed copy of buf; the fast transform overwrites it with its result.
    std::vector<double> dft_buf = std::vector<double>(max_dft_size);
    // One entry more than the transform reads: make_window shapes a symmetric curve over dft_size
    // + 1 points, and the last point falls outside the buffer.
    std::vector<double> window = std::vector<double>(max_dft_size + 1);
    // Power per frequency row, summed over the windows of the current column and cleared by
    // make_column.
    std::vector<double> magnitudes = std::vector<double>(max_dft_size / 2 + 1);
    // Column after column, the lowest frequency first, with the gain already added. Value i of
    // column j is at j * rows + i.
    std::vector<float> dBfs;
};

/* Options first, then the analysis state.  Texts point into the effect's
 * arguments.  a is made in start and deleted at the end of the run.
 * shared_ptr points at the shared member of channel 0's state (set in
 * getopts, so every channel's copy points at the same place): channel 0
 * builds the DFT table for sizes that are no power of two, every channel
 * reads it, and channel 0 frees it when it has drawn the picture. */
struct priv_t {
    // For the two sizes on the next line that start or getopts tests, as for this rate, 0 means
    // not given; their option ranges therefore begin above 0.
    double pixels_per_sec, window_adjust;
    // getopts rewrites three of these after parsing: gain changes sign, perm becomes 0 to 5, and
    // spectrum_points grows by two.
    int x_size0, y_size, Y_size, dB_range, gain, spectrum_points, perm;
    nyk_bool monochrome, light_background, high_colour, slack_overlap, no_axes, raw, alt_palette,
        truncate;
    win_type_t win_type;
    const char *out_name, *title, *comment;
    const char *duration_str, *start_time_str;
    nyk_bool using_stdout;
    double* shared;
    double** shared_ptr;

    // Samples of this channel still to be dropped before the analysis begins (-S).
    uint64_t skip;
    // A window is taken every step_size samples, and block_steps windows make one column;
    // block_num counts those summed so far. read counts the samples since the last window and
    // starts below 0. x_size is the width at which the picture is full.
    int dft_size, step_size, block_steps, block_num, rows, cols, read, x_size;
    // Where the real audio lies in buf, as make_window takes it: above 0, that many places at the
    // front are still empty; below 0, that many at the back are padding. end_min is the floor for
    // end, and last_end is the value the current window was built for.
    int end, end_min, last_end;
    nyk_bool truncated;
    // block_norm turns a column's sum into a mean. max is the loudest value met, without the gain,
    // and is used for a debug message.
    double block_norm, max;
    analysis* a;
};
// The state is copied as plain bytes, so a vector or string member would be refused here. Such
// members live behind a.
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

/* -q may only lower the number of colours: its limit is the value so far. */
int read_quantisation(nyk_effect_t* effp, void* target, const char* text) noexcept
{
    priv_t& p = *static_cast<priv_t*>(target);
    double v;
    if (!nki::read_number(effp, text, "p->spectrum_points", 0, p.spectrum_points, v))
        return nki_usage(effp);
    // The fraction is dropped. A second -q is held to the first one's value, so -q 100 -q 200 is
    // refused.
    p.spectrum_points = (int)v;
    return NYK_SUCCESS;
}

int read_window(nyk_effect_t* effp, void* target, const char* text) noexcept
{
    // An unknown name gives null and ends in the usage message.
    const nki_enum_item* item = nki_find_enum_text(text, window_options, nki_find_enum_item_none);
    if (!item)
        return nki_usage(effp);
    static_cast<priv_t*>(target)->win_type = (win_type_t)item->value;
    return NYK_SUCCESS;
}

int read_position(nyk_effect_t* effp, void* target, const char* text) noexcept
{
    // Only the form is checked here, with a rate of 0 and nowhere to put a result. start works out
    // the position once the rate and length are known. Text left over after the position is an
    // error.
    const char* end = nki_parseposition(0, text, nullptr, 0, 0, '=');
    if (!end || *end)
        return nki_usage(effp);
    static_cast<priv_t*>(target)->start_time_str = text;
    return NYK_SUCCESS;
}

/* A duration, checked at a rate high enough to catch any fraction. */
int read_duration(nyk_effect_t* effp, void* target, const char* text) noexcept
{
    uint64_t unused;
    // The count is thrown away; start converts the kept text again at the real rate.
    const char* end = nki_parsesamples(100000, text, &unused, 't');
    if (!end || *end)
        return nki_usage(effp);
    static_cast<priv_t*>(target)->duration_str = text;
    return NYK_SUCCESS;
}

// A row either stores into its member directly or calls one of the readers above. The ranges are
// those of the user's values, before getopts converts them.
constexpr nki::option_row options[] = {
    nki::custom('S', read_position),
    nki::custom('d', read_duration),
    nki::whole<&priv_t::x_size0>('x', "p->x_size0", 100, max_x_size),
    nki::number<&priv_t::pixels_per_sec>('X', "p->pixels_per_sec", 1, 5000),
    nki::whole<&priv_t::y_size>('y', "p->y_size", 64, 1200),
    nki::whole<&priv_t::Y_size>('Y', "p->Y_size", 130, 2050),
    nki::whole<&priv_t::dB_range>('z', "p->dB_range", 20, 180),
    nki::whole<&priv_t::gain>('Z', "p->gain", -100, 100),
    nki::custom('q', read_quantisation),
    nki::whole<&priv_t::perm>('p', "p->perm", 1, 6),
    nki::number<&priv_t::window_adjust>('W', "p->window_adjust", -10, 10),
    nki::custom('w', read_window),
    nki::flag<&priv_t::slack_overlap>('s', nyk_true),
    nki::text<&priv_t::title>('t'),
    nki::text<&priv_t::comment>('c'),
    nki::flag<&priv_t::alt_palette>('A', nyk_true),
    nki::flag<&priv_t::no_axes>('a', nyk_true),
    nki::flag<&priv_t::raw>('r', nyk_true),
    nki::flag<&priv_t::monochrome>('m', nyk_true),
    nki::flag<&priv_t::light_background>('l', nyk_true),
    nki::flag<&priv_t::high_colour>('h', nyk_true),
    nki::flag<&priv_t::truncate>('T', nyk_true),
    nki::text<&priv_t::out_name>('o'),
};

// Defaults come first, since the options overwrite them and -q takes its limit from one. Then the
// switches are parsed, conflicts refused, and the values turned into the form the rest of the code
// uses.
int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->dB_range = 120;
    p->spectrum_points = 249;
    p->perm = 1;
    p->out_name = "spectrogram.png";
    p->comment = "Created by NyK";
    p->shared_ptr = &p->shared;
    if (int r = nki::parse_options(effp, *p, options, argc, argv); r != NYK_SUCCESS)
        return r;
    // Any two of the three settle the third: -x 800 with -d 8 means 100 pixels per second.
    if (p->x_size0 && p->pixels_per_sec && p->duration_str) {
        nki_fail("only two of -x, -X, -d may be given");
        return NYK_EOF;
    }
    // Both decide the transform size, one as rows per channel and the other as the height of all
    // channels together.
    if (p->y_size && p->Y_size) {
        nki_fail("only one of -y, -Y may be given");
        return NYK_EOF;
    }
    // -Z names the level at the top of the scale, while gain is what is added to reach 0 there.
    // With -Z -20 the gain is 20, and a level of -20 dBFS takes the top colour.
    p->gain = -p->gain;
    --p->perm;
    // One colour more for everything below the range and one for 0 dB and above. The default 249
    // becomes 251, and with the four fixed colours 255, which still fits a one-byte pixel.
    p->spectrum_points += 2;
    // The -A table has 169 entries, so more points would only repeat some of them.
    if (p->alt_palette)
        p->spectrum_points = std::min(p->spectrum_points, 169);
    // The name "-" stands for standard output. It can serve one user at a time, so it is claimed
    // here under the effect's name, and a claim already made by another user is an error.
    if (std::strcmp(p->out_name, "-") == 0) {
        nyk_globals_t* g = effp->global_info->global_info;
        if (g->stdout_in_use_by) {
            nki_fail("stdout already in use by `%s'", g->stdout_in_use_by);
            return NYK_EOF;
        }
        g->stdout_in_use_by = effp->handler.name;
        p->using_stdout = nyk_true;
    }
    return NYK_SUCCESS;
}

/* Builds the window for valid data from end on (end >= 0) or up to
 * dft_size + end (end < 0), scaled so that a full-scale sine reads 0 dB;
 * returns its sum, the window's density. */
double make_window(const priv_t& p, analysis& a, int end)
{
    // One point more than there are valid samples. With a size of 1024 and end 256, 769 points
    // fill w[256] to w[1024]; with end -256 they fill w[0] to w[768].
    const int n = end >= 0 ? p.dft_size - end + 1 : p.dft_size + end + 1;
    double* w = a.window.data();
    // Everything is cleared first, because the window built before may have covered places that
    // this one leaves out.
    std::fill(w, w + p.dft_size + 1, 0.0);
    double* h = end >= 0 ? w + end : w;
    std::fill(h, h + n, 1.0);
    switch (p.win_type) {
    case Window_Hann:
        nki_apply_hann(h, n);
        break;
    case Window_Hamming:
        nki_apply_hamming(h, n);
        break;
    case Window_Bartlett:
        nki_apply_bartlett(h, n);
        break;
    case Window_Rectangular:
        break;
    case Window_Kaiser:
        // The window is matched to the range on show: 120 dB gives 120 * 1.1 = 132 at -W 0 and 156
        // at -W 10. Adding gain takes in the shift that -Z makes.
        nki_apply_kaiser(h, n,
                         nki_kaiser_beta((p.dB_range + p.gain) * (1.1 + p.window_adjust / 50), .1));
        break;
    case Window_Dolph:
        // By the same rule as for Kaiser, the default range of 120 dB gives 126.6 here.
        nki_apply_dolph(h, n, (p.dB_range + p.gain) * (1.005 + p.window_adjust / 50) + 6);
        break;
    }
    // The extra last point is left out, as transform does not read it. The sum is taken before
    // scaling, because start needs the plain value.
    double sum = 0;
    for (int i = 0; i < p.dft_size; ++i)
        sum += w[i];
    // The share of the window that holds real audio. Its square lowers partly filled windows, so
    // one that is half full reads a quarter of the amplitude, about 12 dB less.
    const double k = (n - 1) / (double)p.dft_size;
    // A full-scale sine gives sum / 2 in its row; times 2 / sum that is 1, or 0 dB.
    const double scale = 2 / sum * k * k;
    for (int i = 0; i <= p.dft_size; ++i)
        w[i] *= scale;
    return sum;
}

bool is_power_of_2(int n) { return n > 0 && (n & (n - 1)) == 0; }

/* Duration of the audio per channel after the skipped start, or 0. */
double audio_duration(const nyk_effect_t* effp, double start_time)
{
    if (!nki_length_known(effp->in_signal.length))
        return 0;
    // The length counts the samples of all channels together, hence the division by their number.
    const double chans = effp->in_signal.channels ? effp->in_signal.channels : 1;
    const double d = (double)effp->in_signal.length / (chans * effp->in_signal.rate) - start_time;
    // A start at or past the end gives one second instead of 0, since start takes a duration of 0
    // as not known.
    return d <= 0 ? 1 : d;
}

// Runs once for each channel. It settles the time scale, then the transform size, then the
// buffers, and last the step, which depends on both the time scale and the window's density. Work
// on the shared tables is left to channel 0.
int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const double rate = effp->in_signal.rate;
    const unsigned chans = effp->in_signal.channels ? effp->in_signal.channels : 1;
    // An analysis left over from an earlier start is released before it is replaced.
    delete p->a;
    p->a = nullptr;
    p->skip = 0;
    p->block_num = p->cols = p->read = p->end_min = 0;
    p->truncated = nyk_false;

    double duration = 0, start_time = 0;
    if (p->duration_str) {
        uint64_t samples;
        if (!nki_parsesamples(rate, p->duration_str, &samples, 't'))
            return nki_usage(effp);
        duration = (double)samples / rate;
    }
    if (p->start_time_str) {
        // A position counts samples of one channel, so the length is divided down to match.
        const uint64_t length = nki_length_known(effp->in_signal.length)
                                    ? effp->in_signal.length / chans
                                    : NYK_LENGTH_UNKNOWN;
        uint64_t position;
        // The length is passed along for positions that depend on it. One that cannot be settled
        // stops the effect.
        if (!nki_parseposition(rate, p->start_time_str, &position, 0, length, '=') ||
            position == NYK_LENGTH_UNKNOWN) {
            nki_fail("-S option: audio length is unknown");
            return NYK_EOF;
        }
        p->skip = position;
        start_time = (double)position / rate;
    }

    // Local copies are filled in, so the options keep the user's values for another start.
    double pixels_per_sec = p->pixels_per_sec;
    int x_size = p->x_size0;
    const bool length_known = nki_length_known(effp->in_signal.length);
    // Each pass supplies one missing value of the three until all are known, or until only the
    // duration is missing and the length cannot tell it. With no options and 16 seconds of audio,
    // the passes set the duration to 16, the width to 800 and the rate to 50 pixels per second.
    // With an unknown length they set 800 and 100 and stop.
    for (;;) {
        if (pixels_per_sec && x_size && duration)
            break;
        if (pixels_per_sec && x_size) {
            if (!length_known)
                break;
            duration = audio_duration(effp, start_time);
        } else if (pixels_per_sec) {
            if (duration)
                /* At least one column, or the loop would never settle. */
                x_size =
                    (int)std::clamp(std::round(duration * pixels_per_sec), 1.0, (double)max_x_size);
            else if (length_known)
                duration = audio_duration(effp, start_time);
            else
                x_size = 800;
        } else if (x_size && duration)
            pixels_per_sec = std::min(x_size / duration, 5000.0);
        else if (length_known && !duration)
            duration = audio_duration(effp, start_time);
        else if (!x_size)
            x_size = 800;
        else
            pixels_per_sec = 100;
    }
    p->x_size = x_size;

    if (p->y_size) {
        // A transform of this size gives exactly y_size rows: -y 257 needs 512, which the fast
        // transform can take, while -y 300 needs 598 and takes the table.
        p->dft_size = 2 * (p->y_size - 1);
        if (!is_power_of_2(p->dft_size) && effp->flow == 0) {
            // A restart would otherwise leak the table of the run before.
            nki_free(*p->shared_ptr);
            // One line of dft_size cosine and sine pairs for each row, which at -y 1200 makes 1200
            // * 2398 pairs.
            const size_t n = (size_t)p->y_size * (size_t)p->dft_size;
            double* table = static_cast<double*>(nki_malloc(n * 2 * sizeof(double)));
            for (int i = 0; i < p->y_size; ++i)
                for (int j = 0; j < p->dft_size; ++j) {
                    const double phi = 2 * std::numbers::pi * i * j / p->dft_size;
                    // The cosine goes in the even place and the sine in the odd one after it;
                    // transform reads them in that layout.
                    table[2 * ((size_t)i * p->dft_size + j)] = std::cos(phi);
                    table[2 * ((size_t)i * p->dft_size + j) + 1] = std::sin(phi);
                }
            *p->shared_ptr = table;
        }
    } else {
        // The height is shared among the channels, and the loop takes the first power of two above
        // it. With 550 and two channels, y is 273 and the size 512, so 257 rows each and 515 in
        // all. Many channels still get 65 rows each, so the picture may then be taller than -Y
        // asked for.
        const int y = std::max(32, (p->Y_size ? p->Y_size : 550) / (int)chans - 2);
        if (y < 128)
            p->dft_size = 128;
        else
            for (p->dft_size = 128; p->dft_size <= y;)
                p->dft_size <<= 1;
    }
    if (is_power_of_2(p->dft_size) && effp->flow == 0) {
        /* Grows the shared transform tables now rather than in flow. */
        std::vector<double> scratch((size_t)p->dft_size);
        nki_safe_rdft(p->dft_size, 1, scratch.data());
    }
    nki_debug("duration=%g x_size=%i pixels_per_sec=%g dft_size=%i", duration, x_size,
              pixels_per_sec, p->dft_size);
    // The buffer is empty at first, so all of it counts as missing. last_end matches the full
    // window built below, which is needed for its density; analyse rebuilds it when a window
    // starts with a gap.
    p->end = p->dft_size;
    p->last_end = 0;
    p->rows = p->dft_size / 2 + 1;

    try {
        // Held by a unique_ptr until complete, so a failed allocation in between frees it.
        auto a = std::make_unique<analysis>();
        // The reservation is capped to spare memory for wide pictures; beyond 4096 columns the
        // vector grows as columns arrive.
        const size_t columns = std::min<size_t>((size_t)x_size, 4096);
        a->dBfs.reserve(columns * (size_t)p->rows);
        double density = make_window(*p, *a, p->last_end);
        nki_debug("window_density=%g", density / p->dft_size);
        // Slack overlap moves the density towards the full size, so the steps are longer and fewer
        // windows are computed. For 1024 points and a density of 512, the result is about 724.
        if (p->slack_overlap)
            density = std::sqrt(p->dft_size * density);
        p->a = a.release();

        // Samples per column, at least one even where more pixels than samples are asked for.
        const int block_steps = std::max(1, (int)(rate / pixels_per_sec));
        const double dens = std::max(1.0, std::round(density));
        // The column is split into equal steps no longer than the density, give or take rounding,
        // so neighbouring windows overlap. At 48000 Hz, 50 pixels per second and a density of 512,
        // a column has 960 samples, and ceil(960 / 512) = 2 gives two steps of 480.
        p->step_size = (int)std::round(block_steps / std::ceil(block_steps / dens));
        // analyse moves dft_size - step_size values and waits for read to reach step_size, so the
        // step has to stay within these bounds.
        p->step_size = std::clamp(p->step_size, 1, p->dft_size);
        p->block_steps = std::max(1, (int)std::round((double)block_steps / p->step_size));
    } catch (const std::bad_alloc&) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
    p->block_norm = 1.0 / p->block_steps;
    // Whole samples per step make the true rate differ from the one asked for: 130 pixels per
    // second at 48000 Hz gives 369 samples a column and 130.08. The time axis is drawn from the
    // step, so it stays right.
    const double actual = rate / p->step_size / p->block_steps;
    if (effp->flow == 0 && actual != pixels_per_sec)
        nki_report("actual pixels/s = %g", actual);
    nki_debug("step_size=%i block_steps=%i", p->step_size, p->block_steps);
    p->max = -p->dB_range;
    // A start below 0 makes the first window wait for more than one step and centres it on the
    // middle of that step. With 1024 and 480, read is -272: the first 752 samples fill places 272
    // to 1023, and the window's centre, 512, is sample 240.
    p->read = (p->step_size - p->dft_size) / 2;
    return NYK_SUCCESS;
}

/* Adds the power spectrum of the windowed buffer to the column's sums. */
void transform(priv_t& p, analysis& a)
{
    double* x = a.dft_buf.data();
    const int n = p.dft_size;
    for (int i = 0; i < n; ++i)
        x[i] = a.buf[i] * a.window[i];
    double* m = a.magnitudes.data();
    // The packed result holds the real value of the lowest row in x[0] and that of the highest in
    // x[1], then pairs of real and imaginary parts for the rows between.
    if (is_power_of_2(n)) {
        nki_safe_rdft(n, 1, x);
        m[0] += x[0] * x[0];
        m[n / 2] += x[1] * x[1];
        for (int i = 1; i < n / 2; ++i)
            m[i] += x[2 * i] * x[2 * i] + x[2 * i + 1] * x[2 * i + 1];
        return;
    }
    // Other sizes are summed directly from channel 0's table, at rows * dft_size steps per window.
    // The sign of the imaginary part does not matter, as it is squared.
    const double* table = *p.shared_ptr;
    for (int i = 0; i < p.rows; ++i) {
        const double* t = table + 2 * (size_t)i * n;
        double re = 0, im = 0;
        for (int j = 0; j < n; ++j) {
            re += x[j] * t[2 * j];
            im += x[j] * t[2 * j + 1];
        }
        m[i] += re * re + im * im;
    }
}

/* One more column; false when the picture was full already. */
bool make_column(nyk_effect_t* effp, priv_t& p, analysis& a)
{
    // Noticed when the column after the last one is complete, not when the last one is made, so
    // audio that just fills the picture is not called truncated.
    if (p.cols == p.x_size) {
        p.truncated = nyk_true;
        if (effp->flow == 0)
            nki_report("PNG truncated at %g seconds",
                       (double)p.cols * p.step_size * p.block_steps / effp->in_signal.rate);
        return false;
    }
    ++p.cols;
    for (int i = 0; i < p.rows; ++i) {
        // The sums hold power, so the mean takes 10 * log10 and not 20. Digital silence gives
        // minus infinity, which colour_of puts below the range.
        const double v = 10 * std::log10(a.magnitudes[i] * p.block_norm);
        a.dBfs.push_back((float)(v + p.gain));
        p.max = std::max(p.max, v);
    }
    // The sums start afresh for the next column. drain also relies on block_num being 0 here to
    // tell that no partial column is left.
    std::fill(a.magnitudes.begin(), a.magnitudes.begin() + p.rows, 0.0);
    p.block_num = 0;
    return true;
}

/* Takes samples into the analysis; false when the picture is full and -T
 * asks the stream to end. */
bool analyse(nyk_effect_t* effp, priv_t& p, const nyk_sample_t* in, size_t len, bool zeros)
{
    analysis& a = *p.a;
    // Once truncated is set nothing more is analysed, though flow goes on passing the audio.
    for (size_t i = 0; i < len && !p.truncated; ++i) {
        if (p.skip) {
            --p.skip;
            continue;
        }
        // The buffer is moved along when the next sample arrives, not straight after a transform.
        // read therefore stays at step_size between the two, and drain counts on that.
        if (p.read == p.step_size) {
            std::memmove(a.buf.data(), a.buf.data() + p.step_size,
                         (size_t)(p.dft_size - p.step_size) * sizeof(double));
            p.read = 0;
        }
        // New samples go in the last step_size places. A negative read, at the start, reaches
        // further forward. in is null when zeros is set, so it must not be read then.
        a.buf[(size_t)(p.dft_size - p.step_size + p.read)] =
            zeros ? 0 : in[i] * (1.0 / 2147483648.0);
        ++p.read;
        --p.end;
        if (p.read != p.step_size)
            continue;
        // While audio arrives end_min is 0, so end settles at 0 once the buffer is full and the
        // window need not be built again. drain lowers the floor so that the window can shrink
        // from the back.
        p.end = std::max(p.end, p.end_min);
        if (p.end != p.last_end) {
            make_window(p, a, p.end);
            p.last_end = p.end;
        }
        transform(p, a);
        // The count goes up at each window; make_column runs only when the block is complete, and
        // its false ends the stream only if -T was given.
        if (++p.block_num == p.block_steps && !make_column(effp, p, a) && p.truncate)
            return false;
    }
    // Further calls after the picture is full repeat the answer.
    return !(p.truncated && p.truncate);
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t len = std::min(*isamp, *osamp);
    *isamp = *osamp = len;
    // The audio is copied before the analysis, so the block in which -T ends the stream still goes
    // out whole.
    std::memcpy(obuf, ibuf, len * sizeof *obuf);
    return analyse(effp, *p, ibuf, len, false) ? NYK_SUCCESS : NYK_EOF;
}

int drain(nyk_effect_t* effp, nyk_sample_t*, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    *osamp = 0;
    // Nothing was set up, or the picture is full or drained already.
    if (!p->a || p->truncated)
        return NYK_EOF;
    const int left = p->read;
    // Enough silence to bring the last samples to the middle of a window, made up to a whole step
    // when at least half a step would be left over. With 1024 and 480, pad is 272: after 100
    // samples e is 372, so 108 more complete the step. After 400 samples e is 192, and that
    // remainder is not drawn.
    int pad = (p->dft_size - p->step_size) / 2;
    const int e = (left + pad) % p->step_size;
    if (e >= p->step_size / 2)
        pad += p->step_size - e;
    nki_debug("cols=%i left=%i end=%i", p->cols, p->read, p->end);
    // From now on each silent sample takes end one below 0, and make_window covers only the real
    // audio before it.
    p->end = 0;
    p->end_min = -p->dft_size;
    analyse(effp, *p, nullptr, (size_t)std::max(pad, 0), true);
    // A last column of fewer windows is averaged over those it has: with one window of four,
    // block_norm goes from 1/4 to 1.
    if (p->block_num) {
        p->block_norm *= (double)p->block_steps / p->block_num;
        make_column(effp, *p, *p->a);
    }
    nki_debug("flushed cols=%i left=%i end=%i", p->cols, p->read, p->end);
    /* Once drained, a second call adds nothing. */
    p->truncated = nyk_true;
    return NYK_EOF;
}

/* ---- Drawing ---------------------------------------------------------- */

/* The glyphs of the public-domain misc-fixed 6x12 font, codes 32 to 127
 * (127 a box), 12 rows from the top down, 5 pixels in bits 7 to 3. */
const unsigned char compressed_font[] = {
    0x78, 0xda, 0x65, 0x53, 0xab, 0x72, 0x04, 0x21, 0x10, 0x44, 0x22, 0x91, 0x27, 0x91, 0x91, 0x2b,
    0x23, 0x91, 0x2b, 0xf9, 0x04, 0x64, 0x24, 0xf2, 0x24, 0x72, 0xe4, 0xca, 0x95, 0x2b, 0x91, 0x91,
    0x91, 0x27, 0x4f, 0x46, 0x46, 0xe6, 0x13, 0x90, 0xc8, 0x0c, 0xf3, 0x60, 0xf7, 0x2a, 0x53, 0x57,
    0x75, 0x5d, 0xbd, 0x4d, 0xd3, 0xcc, 0x80, 0x31, 0x2f, 0xe5, 0x47, 0x19, 0x3f, 0x60, 0x8c, 0xf1,
    0xf2, 0x21, 0xf6, 0x88, 0x3f, 0x92, 0xe4, 0x7a, 0xe4, 0xb7, 0x9a, 0x49, 0xf4, 0x7c, 0x3a, 0x1f,
    0xf6, 0x9d, 0x24, 0xe1, 0x38, 0x42, 0xdd, 0x3e, 0xc4, 0x66, 0xae, 0x74, 0xde, 0x87, 0x10, 0xbc,
    0x77, 0x43, 0x82, 0x7f, 0x6e, 0x10, 0x24, 0x42, 0x8f, 0x5c, 0xbd, 0x6e, 0xdc, 0x2f, 0x6b, 0x8c,
    0x49, 0xe9, 0x21, 0xa8, 0xbf, 0x04, 0x4c, 0x89, 0xfe, 0x2c, 0xba, 0x84, 0x50, 0x08, 0x2f, 0xeb,
    0xa8, 0x85, 0x6d, 0xd2, 0x38, 0x40, 0x26, 0x9c, 0xc1, 0xa2, 0x88, 0x97, 0x77, 0xeb, 0x16, 0x0b,
    0xcc, 0xbb, 0x25, 0x6e, 0xdd, 0x39, 0xe6, 0x4b, 0xb3, 0xca, 0x2f, 0xa1, 0x34, 0x10, 0xdc, 0xc7,
    0x06, 0x12, 0x28, 0x23, 0xa9, 0x3c, 0x82, 0xbb, 0x75, 0xe9, 0x0c, 0x93, 0x5e, 0xf0, 0x43, 0x4e,
    0x1c, 0xbc, 0x33, 0x33, 0xfe, 0x3c, 0x00, 0xb2, 0x7c, 0xf2, 0xe1, 0xe3, 0xb4, 0xcf, 0x88, 0xbf,
    0xea, 0x57, 0x99, 0xfe, 0x1d, 0x00, 0x08, 0xb7, 0x75, 0xcd, 0xeb, 0xda, 0x84, 0x2f, 0xa5, 0x48,
    0x86, 0x46, 0xe7, 0x6d, 0x92, 0xbf, 0xb4, 0x52, 0xfa, 0x05, 0x97, 0xa9, 0xdf, 0x45, 0x0f, 0x17,
    0xcf, 0xec, 0xcf, 0xfe, 0xbc, 0xe3, 0x28, 0xdc, 0xc6, 0xf9, 0x61, 0x3b, 0x1e, 0xc7, 0xc6, 0x9a,
    0x42, 0xc5, 0x9e, 0xf0, 0x53, 0x41, 0xd7, 0x02, 0x3c, 0xeb, 0xae, 0x3e, 0x83, 0xd5, 0x3c, 0x00,
    0x97, 0x7d, 0x01, 0xe4, 0x0e, 0x10, 0xaf, 0x9e, 0x98, 0x27, 0x6b, 0x9f, 0xbb, 0xe7, 0x5b, 0x26,
    0xd9, 0xa6, 0xcf, 0x40, 0x31, 0x9e, 0x7c, 0xad, 0x51, 0x70, 0xf4, 0x71, 0x66, 0x88, 0x73, 0x6d,
    0x1f, 0xe3, 0xe5, 0x9c, 0x39, 0x70, 0x91, 0x51, 0xc1, 0xdb, 0xe6, 0x9c, 0x25, 0xde, 0x71, 0x0d,
    0x1e, 0x3d, 0xcc, 0xbf, 0xea, 0x34, 0x95, 0x2b, 0x93, 0xed, 0x1d, 0xee, 0xd2, 0x07, 0x3c, 0x01,
    0x34, 0xe5, 0x41, 0xfb, 0x6f, 0x51, 0x01, 0xa2, 0x19, 0x7c, 0x93, 0xd9, 0x2d, 0x6b, 0xf8, 0xc5,
    0x0c, 0x93, 0x1f, 0x57, 0x25, 0x4f, 0x1f, 0xde, 0xdc, 0x9b, 0x34, 0xfb, 0x6f, 0xcd, 0xcd, 0x62,
    0xd1, 0xcd, 0xc5, 0xe1, 0x6e, 0xbf, 0xd2, 0xab, 0x74, 0x99, 0x91, 0x31, 0xdf, 0x15, 0x4b, 0xf0,
    0xe7, 0x53, 0x7d, 0xd8, 0x5f, 0x35, 0x94, 0x53, 0x26, 0x40, 0xd9, 0xac, 0x15, 0xbd, 0xce, 0x05,
    0x79, 0x1c, 0x40, 0x3b, 0x9f, 0x9a, 0xbf, 0x09, 0x8f, 0xf2, 0xfd, 0xe3, 0xc4, 0xd1, 0x4f, 0xac,
    0xfd, 0x47, 0x1c, 0xcf, 0xe6, 0x91, 0x46, 0x5e, 0x5e, 0xd7, 0xf7, 0x35, 0xde, 0x0a, 0xbe, 0x6d,
    0xea, 0xa4, 0xd7, 0xe2, 0xf7, 0xee, 0xe9, 0x1b, 0xaf, 0x5d, 0xeb, 0x26, 0x6d, 0xe7, 0xb9, 0xe3,
    0xda, 0x3f, 0xd7, 0x1b, 0xef, 0x11};
// render inflates the table above into exactly this many bytes and draws nothing if the length
// differs.
constexpr size_t font_bytes = 96 * 12;

// The colours for -A, from the quietest level to the loudest. With fewer than 169 points
// make_palette picks entries evenly spread: three points take entries 0, 84 and 168.
const unsigned char alt_palette[][3] = {
    {0x00, 0x00, 0x00}, {0x00, 0x00, 0x03}, {0x00, 0x01, 0x05}, {0x00, 0x01, 0x08},
    {0x00, 0x01, 0x0a}, {0x00, 0x01, 0x0b}, {0x00, 0x01, 0x0e}, {0x01, 0x02, 0x10},
    {0x01, 0x02, 0x12}, {0x01, 0x02, 0x15}, {0x01, 0x02, 0x16}, {0x01, 0x02, 0x18},
    {0x01, 0x03, 0x1b}, {0x01, 0x03, 0x1d}, {0x01, 0x03, 0x1f}, {0x01, 0x03, 0x20},
    {0x01, 0x03, 0x22}, {0x01, 0x03, 0x24}, {0x01, 0x03, 0x25}, {0x01, 0x03, 0x27},
    {0x01, 0x03, 0x28}, {0x01, 0x03, 0x2a}, {0x01, 0x03, 0x2c}, {0x01, 0x03, 0x2e},
    {0x01, 0x03, 0x2f}, {0x01, 0x03, 0x30}, {0x01, 0x03, 0x32}, {0x01, 0x03, 0x34},
    {0x02, 0x03, 0x36}, {0x04, 0x03, 0x38}, {0x05, 0x03, 0x39}, {0x07, 0x03, 0x3b},
    {0x09, 0x03, 0x3d}, {0x0b, 0x03, 0x3f}, {0x0e, 0x03, 0x41}, {0x0f, 0x02, 0x42},
    {0x11, 0x02, 0x44}, {0x13, 0x02, 0x46}, {0x15, 0x02, 0x48}, {0x17, 0x02, 0x4a},
    {0x18, 0x02, 0x4b}, {0x1a, 0x02, 0x4d}, {0x1d, 0x02, 0x4f}, {0x20, 0x02, 0x51},
    {0x24, 0x02, 0x53}, {0x28, 0x02, 0x55}, {0x2b, 0x02, 0x57}, {0x30, 0x02, 0x5a},
    {0x33, 0x02, 0x5c}, {0x37, 0x02, 0x5f}, {0x3b, 0x02, 0x61}, {0x3e, 0x02, 0x63},
    {0x42, 0x02, 0x65}, {0x45, 0x02, 0x68}, {0x49, 0x02, 0x6a}, {0x4d, 0x02, 0x6c},
    {0x51, 0x02, 0x6e}, {0x55, 0x02, 0x70}, {0x5a, 0x02, 0x72}, {0x5f, 0x02, 0x74},
    {0x63, 0x02, 0x75}, {0x68, 0x02, 0x76}, {0x6c, 0x02, 0x78}, {0x70, 0x03, 0x7a},
    {0x75, 0x03, 0x7c}, {0x7a, 0x03, 0x7d}, {0x7e, 0x03, 0x7e}, {0x83, 0x03, 0x80},
    {0x87, 0x03, 0x82}, {0x8c, 0x03, 0x84}, {0x90, 0x03, 0x85}, {0x93, 0x03, 0x83},
    {0x96, 0x03, 0x80}, {0x98, 0x03, 0x7e}, {0x9b, 0x03, 0x7c}, {0x9e, 0x03, 0x7a},
    {0xa0, 0x03, 0x78}, {0xa3, 0x03, 0x75}, {0xa6, 0x03, 0x73}, {0xa9, 0x03, 0x71},
    {0xab, 0x03, 0x6f}, {0xae, 0x03, 0x6d}, {0xb1, 0x03, 0x6a}, {0xb3, 0x03, 0x68},
    {0xb6, 0x03, 0x66}, {0xba, 0x03, 0x62}, {0xbc, 0x03, 0x5e}, {0xc0, 0x03, 0x5a},
    {0xc3, 0x03, 0x56}, {0xc7, 0x03, 0x52}, {0xca, 0x03, 0x4e}, {0xcd, 0x03, 0x4a},
    {0xd1, 0x03, 0x46}, {0xd4, 0x03, 0x43}, {0xd7, 0x03, 0x3e}, {0xdb, 0x03, 0x3a},
    {0xde, 0x03, 0x36}, {0xe2, 0x03, 0x32}, {0xe4, 0x03, 0x2f}, {0xe6, 0x07, 0x2d},
    {0xe8, 0x0d, 0x2c}, {0xea, 0x11, 0x2b}, {0xec, 0x17, 0x2a}, {0xed, 0x1b, 0x29},
    {0xee, 0x20, 0x28}, {0xf0, 0x26, 0x27}, {0xf2, 0x2a, 0x26}, {0xf4, 0x2f, 0x24},
    {0xf5, 0x34, 0x23}, {0xf6, 0x39, 0x23}, {0xf8, 0x3e, 0x21}, {0xfa, 0x43, 0x20},
    {0xfc, 0x49, 0x20}, {0xfc, 0x4f, 0x22}, {0xfc, 0x56, 0x26}, {0xfc, 0x5d, 0x2a},
    {0xfc, 0x64, 0x2c}, {0xfc, 0x6b, 0x30}, {0xfc, 0x72, 0x33}, {0xfc, 0x7a, 0x37},
    {0xfd, 0x81, 0x3b}, {0xfd, 0x88, 0x3e}, {0xfd, 0x8f, 0x42}, {0xfd, 0x96, 0x45},
    {0xfd, 0x9e, 0x49}, {0xfd, 0xa5, 0x4d}, {0xfd, 0xac, 0x50}, {0xfd, 0xb1, 0x54},
    {0xfd, 0xb7, 0x58}, {0xfd, 0xbc, 0x5c}, {0xfd, 0xc1, 0x61}, {0xfd, 0xc6, 0x65},
    {0xfd, 0xcb, 0x69}, {0xfd, 0xd0, 0x6d}, {0xfe, 0xd5, 0x71}, {0xfe, 0xda, 0x76},
    {0xfe, 0xdf, 0x7a}, {0xfe, 0xe4, 0x7e}, {0xfe, 0xe9, 0x82}, {0xfe, 0xee, 0x86},
    {0xfe, 0xf3, 0x8b}, {0xfd, 0xf5, 0x8f}, {0xfc, 0xf6, 0x93}, {0xfb, 0xf7, 0x98},
    {0xfa, 0xf7, 0x9c}, {0xf9, 0xf8, 0xa1}, {0xf8, 0xf9, 0xa5}, {0xf7, 0xf9, 0xaa},
    {0xf6, 0xfa, 0xae}, {0xf5, 0xfa, 0xb3}, {0xf4, 0xfb, 0xb7}, {0xf3, 0xfc, 0xbc},
    {0xf1, 0xfd, 0xc0}, {0xf0, 0xfd, 0xc5}, {0xf0, 0xfe, 0xc9}, {0xef, 0xfe, 0xcc},
    {0xef, 0xfe, 0xcf}, {0xf0, 0xfe, 0xd1}, {0xf0, 0xfe, 0xd4}, {0xf0, 0xfe, 0xd6},
    {0xf0, 0xfe, 0xd8}, {0xf0, 0xfe, 0xda}, {0xf1, 0xff, 0xdd}, {0xf1, 0xff, 0xdf},
    {0xf1, 0xff, 0xe1}, {0xf1, 0xff, 0xe4}, {0xf1, 0xff, 0xe6}, {0xf2, 0xff, 0xe8},
    {0xf2, 0xff, 0xeb},
};
// getopts and make_palette use this size as plain numbers, 169 and 168, and have to change along
// with the table.
static_assert(sizeof alt_palette / sizeof *alt_palette == 169);

/* How each component of the high colours is made in each of seven steps:
 * 0 off, 1 on, 2 rising sine, 3 falling cosine, 4 rising, 5 falling. */
const unsigned char states[3][7] = {
    {4, 5, 0, 0, 2, 1, 1},
    {0, 0, 2, 1, 1, 3, 2},
    {4, 1, 1, 3, 0, 0, 2},
};

// The canvas, one byte per pixel, each an index into the palette made by make_palette. The drawing
// code counts rows from the bottom, and set turns them round to the order the PNG needs.
struct picture {
    int width, height;
    std::vector<unsigned char> pixels; /* top row first */
    unsigned char font[font_bytes];

    void set(int x, int y, int colour)
    {
        // Points outside are dropped, so callers may let text or ticks run over the edge of a
        // small picture.
        if (x >= 0 && x < width && y >= 0 && y < height)
            pixels[(size_t)(height - 1 - y) * (size_t)width + (size_t)x] = (unsigned char)colour;
    }
    /* Rows count from the bottom; y is the top row of left-to-right text,
     * or the row of the first glyph column of upward text. */
    void print_at(int x, int y, int colour, const char* text, bool upwards)
    {
        for (; *text; ++text) {
            const int c = (unsigned char)*text;
            // Codes without a glyph show the box, which keeps the index within 0 to 95. A
            // character of two bytes in UTF-8 shows as two boxes. The unsigned char above keeps
            // such bytes from turning negative.
            const unsigned char* g = font + (size_t)((c >= 32 && c < 128 ? c : 127) - 32) * 12;
            for (int i = 0; i < 12; ++i)
                for (int j = 0; j < 5; ++j)
                    if (g[i] & (0x80 >> j)) {
                        // Upward text is the glyph turned a quarter to the left: its rows run to
                        // the right and its columns go up.
                        if (upwards)
                            set(x + i, y + j, colour);
                        else
                            set(x + j, y - i, colour);
                    }
            // Five pixels of glyph and one of space. draw_axes centres its text by the same six.
            if (upwards)
                y += 6;
            else
                x += 6;
        }
    }
};

// Maps a level in dB, gain included, to a palette index. With 251 points and a range of 120,
// anything below -120 gives 4, -120 gives 5, -60 gives 129, and 0 or more gives 254, the last
// entry.
int colour_of(const priv_t& p, double v)
{
    if (v < -p.dB_range)
        return fixed_palette;
    if (v >= 0)
        return p.spectrum_points + 3;
    return fixed_palette + (int)((p.spectrum_points - 2) * (v / p.dB_range + 1) + 1);
}

void make_palette(const priv_t& p, std::vector<png_color>& palette)
{
    const int N = p.spectrum_points;
    // The fixed slots come first and the N colours of the scale follow, so the size is one more
    // than the highest index colour_of returns.
    palette.assign((size_t)N + fixed_palette, png_color{0, 0, 0});
    auto rgb = [](int r, int g, int b) { return png_color{(png_byte)r, (png_byte)g, (png_byte)b}; };
    if (p.light_background) {
        palette[Background] = p.monochrome ? rgb(0xdf, 0xdf, 0xdf) : rgb(0xdd, 0xd8, 0xd0);
        palette[Text] = rgb(0, 0, 0);
        palette[Labels] = rgb(0x3f, 0x3f, 0x3f);
        palette[Grid] = rgb(0x3f, 0x3f, 0x3f);
    } else {
        palette[Background] = rgb(0, 0, 0);
        palette[Text] = rgb(0xff, 0xff, 0xff);
        palette[Labels] = rgb(0xbf, 0xbf, 0xbf);
        palette[Grid] = rgb(0x7f, 0x7f, 0x7f);
    }
    const double pi = std::numbers::pi;
    // i runs from the quietest colour to the loudest, and x is the same from 0 to 1.
    for (int i = 0; i < N; ++i) {
        const double x = N > 1 ? (double)i / (N - 1) : 0;
        double c[3];
        if (p.monochrome) {
            c[0] = c[1] = c[2] = x;
            if (p.high_colour) {
                // A tint for -m with -h: the lifted components stay 0 up to x = .4 and reach 1 at
                // the top, so the middle levels take on the colour of the others. Two components
                // are lifted for perm 0 to 2, one for 3 to 5.
                const double lifted = std::max(0.0, (x - .4) * 1.6666666666666667);
                c[(p.perm + 1) % 3] = lifted;
                if (p.perm < 3)
                    c[(p.perm + 2) % 3] = lifted;
            }
        } else {
            if (p.high_colour) {
                // The scale has seven equal parts, and f is the place within one. At x = 1, s is
                // 7, so k is held at 6 with f = 1. At x = .5, part 3 is half done and the
                // components are 0, 1 and .71.
                const double s = 7 * x;
                const int k = s > 6 ? 6 : (int)s;
                const double f = s - k;
                for (int j = 0; j < 3; ++j) {
                    switch (states[j][k]) {
                    case 0:
                        c[j] = 0;
                        break;
                    case 1:
                        c[j] = 1;
                        break;
                    case 2:
                        c[j] = std::sin(f * pi / 2);
                        break;
                    case 3:
                        c[j] = std::cos(f * pi / 2);
                        break;
                    case 4:
                        c[j] = f;
                        break;
                    default:
                        c[j] = 1 - f;
                        break;
                    }
                }
            } else if (p.alt_palette) {
                const unsigned char* a = alt_palette[(int)(x * 168 + .5)];
                for (int j = 0; j < 3; ++j)
                    c[j] = a[j] / 255.0;
            } else {
                // The default scale runs from black to white. The first component rises between
                // .13 and .73, the second between .6 and .91; the third swells and fades by .6,
                // then rises from .78. At x = .3 they are about .43, 0 and .5.
                c[0] = x < .13 ? 0 : x < .73 ? std::sin((x - .13) / .6 * pi / 2) : 1;
                c[1] = x < .6 ? 0 : x < .91 ? std::sin((x - .6) / .31 * pi / 2) : 1;
                c[2] = x < .6 ? .5 * std::sin(x / .6 * pi) : x < .78 ? 0 : (x - .78) / .22;
            }
            // The six values give the six orders of the components: 0 leaves them alone, 1 gives 1
            // 0 2, 2 gives 2 0 1, 3 gives 0 2 1, 4 gives 1 2 0 and 5 gives 2 1 0. The result goes
            // through d, as c is still being read.
            const int q = p.perm;
            const double d[3] = {c[q % 3], c[(q + 1 + q % 2) % 3], c[(q + 2 - q % 2) % 3]};
            std::copy(d, d + 3, c);
        }
        auto byte = [](double v) { return (png_byte)(int)(v * 255 + .5); };
        // On a light background the scale is turned round, so quiet parts are bright like the
        // paper and loud ones dark.
        palette[(size_t)fixed_palette + (size_t)(p.light_background ? N - 1 - i : i)] =
            png_color{byte(c[0]), byte(c[1]), byte(c[2])};
    }
}

/* Tick spacing for an axis from 0 to `to` with at most max_steps steps,
 * worked in tenths: the step and the limit (both scaled by the unit
 * prefix) and the prefix letter (0 for none). */
struct axis_t {
    // In tenths of the prefixed unit, so that half units stay whole numbers: 5 is a tick every
    // 0.5.
    int step;
    double limit;
    char prefix;
};

axis_t axis(double to, int max_steps)
{
    const double T = 10 * to;
    double step = std::max(1.0, T);
    // With no room for a step, or nothing to span, the step is larger than the limit, and the
    // callers draw the tick at 0 alone.
    if (max_steps <= 0 || !(T > 0))
        return {(int)step, to, 0};
    const double min_step = T / max_steps;
    double L = HUGE_VAL;
    // Tries steps of 2, 5 and 10 times a power of ten and keeps the smallest that is not below
    // min_step. For 8 seconds and 29 steps, min_step is 2.76 tenths: i = 5 gives 20, i = 2
    // improves it to 5, and i = 1 would give 10 and is passed over.
    for (int i : {5, 2, 1}) {
        const double c = std::ceil(std::log10(min_step * i));
        if (c <= L) {
            step = std::pow(10.0, c) / i;
            L = i > 1 ? c - 1 : c;
        }
    }
    // One prefix for each three powers of ten, held to the letters at hand. For 24000 Hz and 28
    // steps, L is 4 and n is 1, so the step is 10, the limit 240 and the prefix k: a tick each
    // kHz. The dash in the text fills the place of n = 0.
    const int n = std::clamp((int)std::floor(L / 3), -4, 6);
    const double scale = std::pow(10.0, -3 * n);
    // Rounding must not give a step of 0, or the callers' tick loops would not end.
    return {std::max(1, (int)(step * scale + .5)), T * scale, n ? "pnum-kMGTPE"[n + 4] : '\0'};
}

// The spectrum area begins at column 58 and row 48, which render uses too; the margins around it
// hold the ticks, labels and colour bar. Everything is placed from channel 0's column count.
void draw_axes(const priv_t& p, picture& pic, int chans, int c_rows, double rate)
{
    const int cols = p.cols, rows = p.rows;
    const int tick_len = p.no_axes ? 2 : 3;
    char text[200];
    if (!p.no_axes)
        for (int k = 0; k < chans; ++k) {
            // Channel 0 is the top panel. With two channels of 257 rows, it starts at row 306 and
            // channel 1 at row 48.
            const int y0 = (rows + 1) * (chans - 1 - k) + 48;
            for (int y = y0; y < y0 + rows; ++y) {
                pic.set(57, y, Grid);
                pic.set(58 + cols, y, Grid);
            }
            for (int x = 57; x <= 58 + cols; ++x) {
                pic.set(x, y0 - 1, Grid);
                pic.set(x, y0 + rows, Grid);
            }
        }
    // A title too wide for the picture is left out, not cut: 100 characters need 600 pixels. The
    // comment follows the same rule.
    if (p.title && 6 * (int)std::strlen(p.title) <= pic.width)
        pic.print_at((pic.width - 6 * (int)std::strlen(p.title)) / 2, pic.height - 12, Text,
                     p.title, false);
    if (p.comment && 6 * (int)std::strlen(p.comment) <= pic.width)
        pic.print_at(1, 12, Text, p.comment, false);

    auto prefix_text = [](char prefix) { return std::string(prefix ? 1 : 0, prefix); };
    // Ticks at half units get a number only at the whole ones: with a step of 5, t = 10 is
    // labelled 1 and t = 15 is left bare.
    auto labelled = [](const axis_t& a, int t) { return !(a.step == 5 && t % 10 != 0); };

    // The span comes from the real step, not from the rate asked for, and starts at 0 even after
    // -S. Ticks are at least about 27 pixels apart.
    const axis_t time = axis((double)cols * p.step_size * p.block_steps / rate, cols / 27);
    std::snprintf(text, sizeof text, "Time (%.1ss)", prefix_text(time.prefix).c_str());
    pic.print_at(58 + (cols - 6 * (int)std::strlen(text)) / 2, 24, Text, text, false);
    for (int t = 0; t <= time.limit; t += time.step) {
        // An empty picture has a limit of 0, which must not be divided by.
        const int x = time.limit ? (int)(cols * t / time.limit + .5) : 0;
        for (int i = 0; i < tick_len; ++i) {
            pic.set(57 + x, 47 - i, Grid);
            pic.set(57 + x, c_rows + 48 + i, Grid);
        }
        if (!labelled(time, t))
            continue;
        std::snprintf(text, sizeof text, "%g", t / 10.0);
        // Three pixels back for each character centres the label on its tick.
        const int x0 = 58 + x - 3 * (int)std::strlen(text);
        pic.print_at(x0, 42, Labels, text, false);
        pic.print_at(x0, c_rows + 62, Labels, text, false);
    }

    const axis_t freq = axis(rate / 2, (rows - 1) / 18);
    std::snprintf(text, sizeof text, "Frequency (%.1sHz)", prefix_text(freq.prefix).c_str());
    pic.print_at(10, 48 + (c_rows - 6 * (int)std::strlen(text)) / 2, Text, text, true);
    for (int panel = 0; panel < chans; ++panel) {
        // Panels are counted from the bottom here, unlike the channels; they share one scale, so
        // it makes no difference.
        const int base = (rows + 1) * panel + 48;
        for (int t = 0; t <= freq.limit; t += freq.step) {
            const int y = base + (int)((rows - 1) * t / freq.limit + .5);
            for (int i = 0; i < tick_len; ++i) {
                pic.set(57 - i, y, Grid);
                pic.set(58 + cols + i, y, Grid);
            }
            // The zero mark of an upper panel would run into a label at the top of the panel
            // below, so only the lowest one gets it.
            if (!labelled(freq, t) || (t == 0 && panel != 0))
                continue;
            // Padded to five characters, the left labels end just before the ticks.
            if (t)
                std::snprintf(text, sizeof text, "%5g", t / 10.0);
            else
                std::snprintf(text, sizeof text, "   DC");
            pic.print_at(24, y + 5, Labels, text, false);
            if (t)
                std::snprintf(text, sizeof text, "%g", t / 10.0);
            else
                std::snprintf(text, sizeof text, "DC");
            pic.print_at(cols + 64, y + 5, Labels, text, false);
        }
    }

    // The colour bar is at most 400 rows high and centred beside the panels.
    const int h = std::min(c_rows, 400);
    pic.print_at(pic.width - 43, (c_rows - h) / 2 + 35, Text, "dBFS", false);
    const int b = (c_rows - h) / 2 + 48;
    for (int r = 0; r < h; ++r) {
        // The bar's rows run from -dB_range at the bottom to 0 at the top, through the same
        // mapping as the spectrum.
        const int colour = colour_of(p, (h > 1 ? (double)r / (h - 1) - 1 : 0) * p.dB_range);
        for (int x = pic.width - 49; x <= pic.width - 36; ++x)
            pic.set(x, b + r, colour);
    }
    // The label spacing is a multiple of 10 dB that leaves at least 14 pixels between labels. A
    // range of 120 takes 10 dB on a bar of 400 rows and 30 dB on one of 65.
    const int s = 10 * (int)std::ceil(p.dB_range * 1.4 / std::max(1, h - 1));
    for (int d = 0; s > 0 && d <= p.dB_range; d += s) {
        // The gain is taken off again to show real levels: with -Z -20 the top reads -20 and the
        // bottom -140.
        std::snprintf(text, sizeof text, "%+i", d - p.gain - p.dB_range);
        pic.print_at(pic.width - 34, b + 5 + (int)((double)d / p.dB_range * (h - 1) + .5), Labels,
                     text, false);
    }
}

/* libpng reports failures by a long jump: only plain values live here. */
bool write_png(FILE* file, png_bytep* rows, int width, int height, const png_color* palette,
               int colours)
{
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png)
        return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // A failing libpng call below comes back here with a value other than 0. png and info are set
    // before this point and not changed until the clean-up, so they still hold.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_init_io(png, file);
    png_set_PLTE(png, info, palette, colours);
    // Eight bits of palette index per pixel is the layout of picture::pixels, so its rows are
    // handed over without conversion.
    png_set_IHDR(png, info, (png_uint_32)width, (png_uint_32)height, 8, PNG_COLOR_TYPE_PALETTE,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_rows(png, info, rows);
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

/* A regular file (or none yet) is replaced only once complete; a device
 * or pipe is written as it is. */
bool replace_by_rename(const char* name)
{
    struct stat st;
    // A name that cannot be looked up counts as a new file; if it is unusable, creating the
    // temporary file reports why.
    return stat(name, &st) != 0 || S_ISREG(st.st_mode);
}

void save_picture(nyk_effect_t* effp, const priv_t& p, picture& pic,
                  const std::vector<png_color>& palette)
{
    std::vector<png_bytep> rows((size_t)pic.height);
    for (int y = 0; y < pic.height; ++y)
        rows[(size_t)y] = pic.pixels.data() + (size_t)y * (size_t)pic.width;

    FILE* file = nullptr;
    std::string tmp_name;
    if (p.using_stdout)
        file = stdout;
    else if (replace_by_rename(p.out_name)) {
        // The temporary file lies in the same directory, so the rename stays within one file
        // system. mkstemp replaces the six X in place.
        tmp_name = std::string(p.out_name) + ".XXXXXX";
        const int fd = mkstemp(tmp_name.data());
        if (fd >= 0) {
            /* What creating the file itself would have given. */
            const mode_t mask = umask(0);
            // The mask can be read only by setting it, so it is put back at once. mkstemp makes a
            // file for its owner alone; with a mask of 022 this gives it 0644.
            umask(mask);
            fchmod(fd, 0666 & ~mask);
            file = fdopen(fd, "wb");
            if (!file) {
                // close and unlink may change errno, which the message further down needs.
                const int err = errno;
                close(fd);
                unlink(tmp_name.c_str());
                errno = err;
            }
        }
    } else
        file = std::fopen(p.out_name, "wb");
    if (!file) {
        const int err = errno;
        nki_fail("failed to create `%s': %s", p.out_name, std::strerror(err));
        return;
    }
    nki_debug("signal-max=%g", p.max);
    bool ok =
        write_png(file, rows.data(), pic.width, pic.height, palette.data(), (int)palette.size());
    int err = ok ? 0 : errno;
    // Standard output belongs to the whole program, so it is flushed and left open.
    if (file == stdout) {
        if (std::fflush(file) != 0 && ok)
            ok = false, err = errno;
    } else if (std::fclose(file) != 0 && ok)
        ok = false, err = errno;
    // The rename comes after the close, since a write error may show up only there. The old
    // picture stays in place until the new one is fully written.
    if (ok && !tmp_name.empty() && std::rename(tmp_name.c_str(), p.out_name) != 0)
        ok = false, err = errno;
    if (!ok) {
        // After a failure the partial temporary file is removed.
        if (!tmp_name.empty())
            unlink(tmp_name.c_str());
        nki_fail("failed to write `%s': %s", p.out_name,
                 err ? std::strerror(err) : "the picture could not be encoded");
    }
}

// Called with channel 0's effect, which the effects of the other channels follow in one array.
// Size and scale come from channel 0, the levels from each channel's own analysis, which must
// still exist.
void render(nyk_effect_t* effp)
{
    const priv_t& p = *priv_of(effp);
    const int chans = (int)effp->flows;
    // The panels are set one row apart, and the last one needs no gap: two channels of 257 rows
    // make 515.
    const int c_rows = (p.rows + 1) * chans - 1;
    picture pic;
    // The extra 144 columns are 58 on the left and 86 on the right for labels and colour bar. Of
    // the 77 extra rows, 48 lie below the panels and 29 above.
    pic.width = p.raw ? p.cols : p.cols + 144;
    pic.height = p.raw ? c_rows : c_rows + 77 + (p.title ? 20 : 0);
    // A raw picture without columns has no width, and no file is made.
    if (pic.width <= 0 || pic.height <= 0)
        return;
    uLongf inflated = font_bytes;
    if (uncompress(pic.font, &inflated, compressed_font, sizeof compressed_font) != Z_OK ||
        inflated != font_bytes) {
        nki_fail("the built-in font is damaged");
        return;
    }
    pic.pixels.assign((size_t)pic.width * (size_t)pic.height, Background);
    if (!p.raw)
        draw_axes(p, pic, chans, c_rows, effp->in_signal.rate);
    const int left = p.raw ? 0 : 58;
    for (int k = 0; k < chans; ++k) {
        const priv_t& q = *priv_of(&effp[k]);
        // A channel without an analysis leaves its panel as background.
        if (!q.a)
            continue;
        const int y0 = (p.rows + 1) * (chans - 1 - k) + (p.raw ? 0 : 48);
        // A channel with fewer columns than channel 0 leaves background at the right; extra ones
        // are not drawn.
        const int cols = std::min(q.cols, p.cols);
        for (int j = 0; j < cols; ++j)
            for (int i = 0; i < p.rows; ++i)
                pic.set(left + j, y0 + i,
                        colour_of(p, q.a->dBfs[(size_t)j * (size_t)p.rows + (size_t)i]));
    }
    std::vector<png_color> palette;
    make_palette(p, palette);
    save_picture(effp, p, pic, palette);
}

// Channel 0 draws every channel here, so it has to come before the others, each of which deletes
// its own columns in its turn.
int end_run(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (effp->flow == 0) {
        if (p->a) {
            // The function is noexcept, so a failed allocation that got out would end the program.
            // The picture is given up instead, and the clean-up below still runs.
            try {
                render(effp);
            } catch (const std::bad_alloc&) {
                nki_fail("out of memory");
            }
        }
        // Cleared along with the free, so a later start does not free the table twice.
        nki_free(*p->shared_ptr);
        *p->shared_ptr = nullptr;
    }
    delete p->a;
    p->a = nullptr;
    return NYK_SUCCESS;
}

const char* const usage_text[] = {
    "[options]",
    "\t-x num\tX-axis size in pixels; default derived or 800",
    "\t-X num\tX-axis pixels/second; default derived or 100",
    "\t-y num\tY-axis size in pixels (per channel); slow if not 1 + 2^n",
    "\t-Y num\tY-height total (i.e. not per channel); default 550",
    "\t-z num\tZ-axis range in dB; default 120",
    "\t-Z num\tZ-axis maximum in dBFS; default 0",
    "\t-q num\tZ-axis quantisation (0 - 249); default 249",
    "\t-w name\tWindow: Hann(default)/Hamming/Bartlett/Rectangular/Kaiser/Dolph",
    "\t-W num\tWindow adjust parameter (-10 - 10); applies only to Kaiser/Dolph",
    "\t-s\tSlack overlap of windows",
    "\t-a\tSuppress axis lines",
    "\t-r\tRaw spectrogram; no axes or legends",
    "\t-l\tLight background",
    "\t-m\tMonochrome",
    "\t-h\tHigh colour",
    "\t-p num\tPermute colours (1 - 6); default 1",
    "\t-A\tAlternative, inferior, fixed colour-set (for compatibility only)",
    "\t-t text\tTitle text",
    "\t-c text\tComment text",
    "\t-o text\tOutput file name; default `spectrogram.png'",
    "\t-d time\tAudio duration to fit to X-axis; e.g. 1:00, 48",
    "\t-S position\tStart the spectrogram at the given input position",
};

} // namespace

const nyk_effect_handler_t* nki_spectrogram_effect_fn(void)
{
    static char* usage_cache;
    // Unlike the handlers of the other effects, this one is not const, because the usage text is
    // put together from its lines and stored at each call.
    static nyk_effect_handler_t handler = {
        .name = "spectrogram",
        .usage = nullptr,
        .flags = NYK_EFF_KEEPS_VALUES,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = end_run,
        .kill = nullptr,
        .priv_size = sizeof(priv_t),
    };
    handler.usage = NKI_USAGE_LINES(usage_text);
    return &handler;
}
