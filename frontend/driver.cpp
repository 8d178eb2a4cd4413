/* The processing driver of the command-line front end: opens the inputs,
 * combines them, decides the output signal and encoding, opens the output,
 * builds one effects chain per run (input combiner first, output last, with
 * automatic rate, channels, guard gain and dither between), runs it, reacts
 * to interrupts, moves on to further chains and files, and cleans up. */
#define NKI_SUBSYSTEM "nyk"

#include "core/alloc.h"
#include "effects/effects_i.h"
#include "frontend.h"
#include "io/bytes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

nyk_signalinfo_t combiner_signal;
nyk_encodinginfo_t combiner_encoding;
nyk_signalinfo_t ofile_signal_options;
nyk_encodinginfo_t ofile_encoding_options;
size_t current_input;
uint64_t input_wide_samples;
uint64_t read_wide_samples;
uint64_t output_samples;
uint64_t mixing_clips;
nyk_bool input_eof, output_eof;
volatile nyk_bool user_abort, user_skip;
nyk_effects_chain_t* effects_chain;
nyk_bool success, cleanup_called;

namespace
{

nyk_effect_t** user_efftab;
size_t user_efftab_size;
size_t user_efftab_count;
nyk_effect_t* save_output_eff;
size_t output_count;
nyk_bool very_first_effchain = nyk_true;
struct termios original_termios;
nyk_bool original_termios_saved;

/* Keys act at once and are not echoed while the program runs interactively. */
void enter_key_mode()
{
    struct termios modified = original_termios;
    modified.c_lflag &= ~(ICANON | ECHO);
    modified.c_cc[VMIN] = modified.c_cc[VTIME] = 0;
    tcsetattr(STDIN_FILENO, TCSANOW, &modified);
}

/* The terminal as the program found it (also from a signal handler). */
void restore_terminal()
{
    if (original_termios_saved)
        tcsetattr(STDIN_FILENO, TCSANOW, &original_termios);
}
/* A write that failed with an error: the run did not produce what was asked. */
nyk_bool output_failed;
/* An input, an effect or the chain itself failed (not merely ended): the
 * run's output is incomplete and the run fails as a failed write does. */
nyk_bool run_failed;
/* The signal that asked for the abort: one sent by another process to end
 * the program (SIGTERM, SIGHUP) makes the exit status say so. */
volatile sig_atomic_t abort_signal;
/* The run records from a sound device: stopping it is how a recording
 * ends, whatever stops it. */
bool reads_a_device;
/* Said when a second signal ends the program at once and takes the new
 * output it cut short with it (made ready beforehand: a signal handler
 * cannot format). */
char forced_removal_note[512];
/* Clips counted by output streams already closed, and the name to report
 * them under. */
uint64_t closed_output_clips;
std::string closed_output_name;

file_t* ofile() { return files[file_count - 1]; }

bool is_serial(combine_method_t method)
{
    return method == nyk_sequence || method == nyk_concatenate;
}

bool progress_shown() { return show_progress == nyk_option_yes; }

bool is_pseudo_effect(const char* name)
{
    return std::strcmp(name, "newfile") == 0 || std::strcmp(name, "restart") == 0;
}

/* A chain made of one pseudo-effect only marks a file or chain boundary. */
const char* pseudo_chain(size_t chain)
{
    if (chain < eff_chain_count && nuser_effects[chain] == 1 &&
        is_pseudo_effect(user_effargs[chain][0].name))
        return user_effargs[chain][0].name;
    return nullptr;
}

bool is_device(const nyk_format_t* ft)
{
    return (ft->handler.flags & NYK_FILE_DEVICE) && !(ft->handler.flags & NYK_FILE_VIRTUAL);
}

/* ---------------------------------------------------------------------------
 * Input combiner
 * ------------------------------------------------------------------------- */

struct input_combiner_t {
    nyk_sample_t** ibuf; /* one bufsiz buffer per input, parallel modes only */
    size_t* ilen;        /* wide samples read into each buffer */
};
static_assert(std::is_trivially_copyable_v<input_combiner_t>);

void progress_to_next_input_file(file_t* f, nyk_effect_t* effp)
{
    if (user_skip) {
        user_skip = nyk_false;
        fputs("\nSkipped (Ctrl-C twice to quit).\n", stderr);
    }
    read_wide_samples = 0;
    unsigned channels = f->ft->signal.channels ? f->ft->signal.channels : 1;
    input_wide_samples = nki_known_length(f->ft->signal.length) / channels;
    if (progress_shown() &&
        (nyk_get_globals()->verbosity < 3 || (is_serial(combine_method) && input_count > 1)))
        display_file_info(f->ft, f, nyk_false);
    if (f->volume == HUGE_VAL)
        f->volume = 1;
    if (f->replay_gain != HUGE_VAL)
        f->volume *= std::pow(10.0, f->replay_gain / 20);
    if (effp && f->volume != std::floor(f->volume))
        effp->out_signal.precision = NYK_SAMPLE_BITS;
    errno = 0;
    f->ft->nyk_errno = 0;
}

void balance_input(nyk_sample_t* buf, size_t ws, file_t* f)
{
    if (f->volume == 1)
        return;
    size_t n = ws * f->ft->signal.channels;
    for (size_t i = 0; i < n; ++i)
        buf[i] = nyk_round_clip_count(buf[i] * f->volume, f->volume_clips);
}

/* The first read error of this run, as the combiner hands it on. */
int read_error;

/* Reads up to ws wide samples in the input's own channel count.  An input
 * whose reader failed has not given all it holds: that fails the run (a
 * short file that only warns is read to its end, and that is no error). */
size_t read_wide(file_t* f, nyk_sample_t* buf, size_t ws)
{
    nyk_format_t* ft = f->ft;
    size_t got = nyk_read(ft, buf, ws * ft->signal.channels) / ft->signal.channels;
    if (!got && ft->nyk_errno) {
        nki_fail("`%s' %s: %s", ft->filename, ft->nyk_errstr, nyk_strerror(ft->nyk_errno));
        if (!read_error)
            read_error = nki_effect_failed(ft->nyk_errno);
        /* Said once: an ended input of a mix is read again on every step. */
        ft->nyk_errno = 0;
    }
    return got;
}

int combiner_start(nyk_effect_t* effp) noexcept
{
    auto* z = static_cast<input_combiner_t*>(effp->priv);
    if (is_serial(combine_method)) {
        progress_to_next_input_file(files[current_input], effp);
    } else {
        size_t bufsiz = nyk_get_globals()->bufsiz;
        uint64_t ws = 0;
        z->ibuf = static_cast<nyk_sample_t**>(nki_calloc(input_count, sizeof(*z->ibuf)));
        for (size_t i = 0; i < input_count; ++i) {
            z->ibuf[i] = static_cast<nyk_sample_t*>(nki_malloc(bufsiz * sizeof(nyk_sample_t)));
            progress_to_next_input_file(files[i], effp);
            ws = std::max(ws, input_wide_samples);
        }
        input_wide_samples = ws;
    }
    z->ilen = static_cast<size_t*>(nki_calloc(input_count, sizeof(*z->ilen)));
    return NYK_SUCCESS;
}

bool can_segue(size_t i)
{
    return files[i]->ft->signal.channels == files[i - 1]->ft->signal.channels &&
           files[i]->ft->signal.rate == files[i - 1]->ft->signal.rate;
}

int combiner_drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    auto* z = static_cast<input_combiner_t*>(effp->priv);
    unsigned channels = effp->out_signal.channels;
    size_t want = *osamp / channels;
    size_t olen = 0;

    if (is_serial(combine_method)) {
        for (;;) {
            if (!user_skip)
                olen = read_wide(files[current_input], obuf, want);
            if (read_error) {
                *osamp = 0;
                return read_error;
            }
            if (olen) {
                balance_input(obuf, olen, files[current_input]);
                effp->global_info->input_name = files[current_input]->filename;
                break;
            }
            if (++current_input >= input_count)
                break;
            if (combine_method == nyk_sequence && !can_segue(current_input)) {
                input_eof = nyk_true;
                *osamp = 0;
                return NYK_EOF;
            }
            progress_to_next_input_file(files[current_input], nullptr);
        }
    } else {
        /* Inputs read side by side are measured as one, under the first
         * one's name. */
        effp->global_info->input_name = files[0]->filename;
        for (size_t i = 0; i < input_count; ++i) {
            z->ilen[i] = read_wide(files[i], z->ibuf[i], want);
            balance_input(z->ibuf[i], z->ilen[i], files[i]);
            olen = std::max(olen, z->ilen[i]);
        }
        nyk_sample_t* p = obuf;
        for (size_t w = 0; w < olen; ++w) {
            if (combine_method == nyk_merge) {
                for (size_t i = 0; i < input_count; ++i) {
                    unsigned ich = files[i]->ft->signal.channels;
                    for (unsigned s = 0; s < ich; ++s)
                        *p++ = w < z->ilen[i] ? z->ibuf[i][w * ich + s] : 0;
                }
                continue;
            }
            for (unsigned s = 0; s < channels; ++s) {
                nyk_sample_t out = 0;
                for (size_t i = 0; i < input_count; ++i) {
                    unsigned ich = files[i]->ft->signal.channels;
                    bool have = w < z->ilen[i] && s < ich;
                    nyk_sample_t x = have ? z->ibuf[i][w * ich + s] : 0;
                    if (combine_method == nyk_multiply) {
                        out = i == 0 ? x
                                     : nyk_round_clip_count(out * (x * (1.0 / 2147483648.0)),
                                                            mixing_clips);
                    } else if (have) {
                        out = nyk_round_clip_count((double)out + x, mixing_clips);
                    }
                }
                *p++ = out;
            }
        }
        if (read_error) {
            *osamp = 0;
            return read_error;
        }
        if (!olen)
            current_input += input_count;
    }
    read_wide_samples += olen;
    *osamp = olen * channels;
    input_eof = olen ? nyk_false : nyk_true;
    return olen ? NYK_SUCCESS : NYK_EOF;
}

int combiner_stop(nyk_effect_t* effp) noexcept
{
    auto* z = static_cast<input_combiner_t*>(effp->priv);
    if (z->ibuf) {
        for (size_t i = 0; i < input_count; ++i)
            nki_free(z->ibuf[i]);
        nki_free(z->ibuf);
        z->ibuf = nullptr;
    }
    nki_free(z->ilen);
    z->ilen = nullptr;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t* input_combiner_effect_fn()
{
    static const nyk_effect_handler_t handler = {
        .name = "input",
        .usage = nullptr,
        .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_KEEPS_VALUES,
        .getopts = nullptr,
        .start = combiner_start,
        .flow = nullptr,
        .drain = combiner_drain,
        .stop = combiner_stop,
        .kill = nullptr,
        .priv_size = sizeof(input_combiner_t),
    };
    return &handler;
}

/* ---------------------------------------------------------------------------
 * Output effect
 * ------------------------------------------------------------------------- */

int ostart(nyk_effect_t* effp) noexcept
{
    unsigned prec = effp->out_signal.precision;
    /* Leave room for the rounding of the final quantisation. */
    if (effp->in_signal.mult && prec >= 1 && prec <= 31 && effp->in_signal.precision > prec)
        *effp->in_signal.mult *= 1 - std::ldexp(1.0, 31 - (int)prec) / 2147483647.0;
    return NYK_SUCCESS;
}

void track_levels(const nyk_sample_t* buf, size_t n, unsigned channels)
{
    if (!channels)
        return;
    for (size_t i = 0; i + channels <= n; i += channels) {
        for (unsigned c = 0; c < 2; ++c) {
            nyk_sample_t x = buf[i + (channels > 1 ? c : 0)];
            omax[c] = std::max(omax[c], x);
            omin[c] = std::min(omin[c], x);
        }
    }
}

/* Every 1-bit sample is at full scale; what it carries is the density of
 * ones.  So a 1-bit output is metered by the mean of each run of 64 bits,
 * the audio band (and some of the noise above it) at DSD64. */
void track_1_bit_levels(const nyk_sample_t* buf, size_t n, unsigned channels)
{
    constexpr size_t run = 64;
    if (!channels)
        return;
    const size_t frames = n / channels;
    for (size_t f0 = 0; f0 + run <= frames; f0 += run)
        for (unsigned c = 0; c < 2; ++c) {
            const unsigned ch = channels > 1 ? c : 0;
            int ones = 0;
            for (size_t f = f0; f < f0 + run; ++f)
                ones += buf[f * channels + ch] > 0 ? 1 : -1;
            const nyk_sample_t x = (nyk_sample_t)((double)ones / run * 2147483647.0);
            omax[c] = std::max(omax[c], x);
            omin[c] = std::min(omin[c], x);
        }
}

/* A 1-bit stream written as PCM: each bit is the largest value of either
 * sign that the output's precision holds, not a sample beyond it that the
 * output must clip.  Anything else (the silence of a pad) stays as it is.  Maps into out (room for
 * n samples); returns it. */
const nyk_sample_t* bits_as_pcm(const nyk_sample_t* in, nyk_sample_t* out, size_t n,
                                unsigned precision)
{
    const nyk_sample_t top = (nyk_sample_t)(((1u << (precision - 1)) - 1) << (32 - precision));
    for (size_t i = 0; i < n; ++i)
        out[i] = std::clamp(in[i], (nyk_sample_t)-top, top);
    return out;
}

int output_flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                size_t* osamp) noexcept
{
    nyk_format_t* ft = ofile()->ft;
    const unsigned out_precision = effp->out_signal.precision;
    if (progress_shown()) {
        if (out_precision == 1)
            track_1_bit_levels(ibuf, *isamp, effp->in_signal.channels);
        else
            track_levels(ibuf, *isamp, effp->in_signal.channels);
    }
    /* The output buffer is unused (this is the last effect): it holds the
     * mapped samples, as many whole frames as fit. */
    if (effp->in_signal.precision == 1 && out_precision > 1 && out_precision < 32) {
        const unsigned channels = std::max(effp->in_signal.channels, 1u);
        *isamp = std::min(*isamp, *osamp / channels * channels);
        ibuf = bits_as_pcm(ibuf, obuf, *isamp, out_precision);
    }
    *osamp = 0;
    size_t len = *isamp ? nyk_write(ft, ibuf, *isamp) : 0;
    output_samples += len / (ft->signal.channels ? ft->signal.channels : 1);
    output_eof = len != *isamp ? nyk_true : nyk_false;
    if (output_eof) {
        if (ft->nyk_errno) {
            output_failed = nyk_true;
            nki_fail("`%s' %s: %s", ft->filename, ft->nyk_errstr, nyk_strerror(ft->nyk_errno));
        }
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

const nyk_effect_handler_t* output_effect_fn()
{
    static const nyk_effect_handler_t handler = {
        .name = "output",
        .usage = nullptr,
        .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_PRECISION | NYK_EFF_KEEPS_VALUES,
        .getopts = nullptr,
        .start = ostart,
        .flow = output_flow,
        .drain = nullptr,
        .stop = nullptr,
        .kill = nullptr,
        .priv_size = 0,
    };
    return &handler;
}

/* ---------------------------------------------------------------------------
 * Chain assembly
 * ------------------------------------------------------------------------- */

/* Why the front end inserts each automatic effect, for the message shown
 * when this build lacks it. */
struct auto_effect_reason {
    const char* name;
    const char* purpose;
};
const auto_effect_reason auto_effect_reasons[] = {
    {"rate", "to change the sample rate"},
    {"channels", "to change the number of channels"},
    {"gain", "to guard against clipping"},
    {"dither", "to reduce the sample precision"},
};

int add_effect(nyk_effects_chain_t* chain, nyk_effect_t* effp, nyk_signalinfo_t* in,
               const nyk_signalinfo_t* out, int* guard);

void auto_effect(nyk_effects_chain_t* chain, const char* name, int argc, char* argv[],
                 nyk_signalinfo_t* signal, int* guard)
{
    const nyk_effect_handler_t* handler = nyk_find_effect(name);
    if (!handler) {
        const char* purpose = "by this effects chain";
        for (const auto& r : auto_effect_reasons)
            if (std::strcmp(r.name, name) == 0)
                purpose = r.purpose;
        nki_fail("effect `%s' is needed %s but is not available", name, purpose);
        exit(2);
    }
    nyk_effect_t* effp = nyk_create_effect(handler);
    if (nyk_effect_options(effp, argc, argv) == NYK_EOF)
        exit(1);
    /* A failing start has said why. */
    if (add_effect(chain, effp, signal, &ofile()->ft->signal, guard) != NYK_SUCCESS)
        exit(2);
    nki_free(effp);
}

void auto_gain(nyk_effects_chain_t* chain, const char* arg, nyk_signalinfo_t* signal)
{
    int no_guard = -1;
    char* argv[] = {const_cast<char*>(arg), nullptr};
    auto_effect(chain, "gain", 1, argv, signal, &no_guard);
}

int add_effect(nyk_effects_chain_t* chain, nyk_effect_t* effp, nyk_signalinfo_t* in,
               const nyk_signalinfo_t* out, int* guard)
{
    unsigned flags = effp->handler.flags;
    switch (*guard) {
    case 0:
        if (!(flags & NYK_EFF_OWN_GAIN)) {
            auto_gain(chain, "-h", in);
            *guard = 1;
        }
        break;
    case 1:
        if (flags & NYK_EFF_OWN_GAIN) {
            auto_gain(chain, "-r", in);
            *guard = 0;
        }
        break;
    case 2:
        if (!(flags & NYK_EFF_KEEPS_VALUES))
            nki_warn("%s: effects that modify audio should not follow dither", effp->handler.name);
        break;
    default:
        break;
    }
    return nyk_add_effect(chain, effp, in, out);
}

void add_user_effect(nyk_effects_chain_t* chain, size_t i, nyk_signalinfo_t* signal, int* guard)
{
    nyk_effect_t* effp = user_efftab[i];
    user_efftab[i] = nullptr;
    if (add_effect(chain, effp, signal, &ofile()->ft->signal, guard) != NYK_SUCCESS)
        exit(2);
    nki_free(effp);
}

bool is_dither(const nyk_effect_t* effp)
{
    return effp->handler.name && std::strcmp(effp->handler.name, "dither") == 0;
}

void report_chain(const nyk_effects_chain_t* chain)
{
    for (size_t i = 0; i < chain->length; ++i) {
        const nyk_effect_t* e = chain->effects[i];
        const nyk_signalinfo_t& s = e->out_signal;
        const char* duration = "unknown length";
        if (s.length != NYK_LENGTH_UNKNOWN && s.channels && s.rate)
            duration = str_time((double)(s.length / s.channels) / s.rate);
        if (nyk_get_globals()->verbosity >= 4)
            nki_report("effects chain: %-10s %7sHz %2u channels %7s %2u bits %s", e->handler.name,
                       nki_rate_text(s.rate), s.channels,
                       (e->handler.flags & NYK_EFF_MULTICHANNEL) ? "(multi)" : "", s.precision,
                       duration);
        else
            nki_report("effects chain: %-10s %7sHz %2u channels", e->handler.name,
                       nki_rate_text(s.rate), s.channels);
    }
}

/* The room the dither asks of the level before it. */
double dither_room = 1;

/* A level found by a gain's scan (gain -n, norm) just before a dither (the
 * automatic one or the user's) would put the peak on full scale, and the
 * dither's noise past it.
 * The dither asks its room through the signal's multiplier; a gain that
 * exports none of its own is given one to read it from. */
void leave_room_for_dither(nyk_effects_chain_t* chain, nyk_signalinfo_t* signal)
{
    if (signal->mult || chain->length == 0)
        return;
    nyk_effect_t* slot = chain->effects[chain->length - 1];
    const char* name = slot->handler.name;
    if (!name || (std::strcmp(name, "gain") != 0 && std::strcmp(name, "norm") != 0))
        return;
    dither_room = 1;
    for (size_t f = 0; f < slot->flows; ++f)
        slot[f].out_signal.mult = &dither_room;
    signal->mult = &dither_room;
}

void add_effects(nyk_effects_chain_t* chain)
{
    nyk_signalinfo_t signal = combiner_signal;
    const nyk_signalinfo_t& osig = ofile()->ft->signal;
    int guard = is_guarded - 1;
    size_t n = user_efftab_count;

    char* rate_argv[] = {nullptr, nullptr};
    int rate_argc = 0;
    if (is_player) {
        rate_argv[0] = play_rate_arg ? play_rate_arg : const_cast<char*>("-l");
        rate_argc = 1;
    }

    if (chain->length == 0) {
        nyk_effect_t* effp = nyk_create_effect(input_combiner_effect_fn());
        if (nyk_add_effect(chain, effp, &signal, &osig) != NYK_SUCCESS)
            exit(2);
        nki_free(effp);
    }

    size_t i = 0;
    for (; i < n && !is_dither(user_efftab[i]); ++i)
        add_user_effect(chain, i, &signal, &guard);
    bool user_dither = i < n;

    /* A rate change is cheaper at the lower channel count. */
    if (signal.channels < osig.channels && signal.rate != osig.rate)
        auto_effect(chain, "rate", rate_argc, rate_argv, &signal, &guard);
    if (signal.channels != osig.channels)
        auto_effect(chain, "channels", 0, nullptr, &signal, &guard);
    if (signal.rate != osig.rate)
        auto_effect(chain, "rate", rate_argc, rate_argv, &signal, &guard);

    if (is_guarded && (do_guarded_norm || !signal.mult || *signal.mult != 1)) {
        char* argv[] = {const_cast<char*>(do_guarded_norm ? "-nh"
                                          : guard         ? "-rh"
                                                          : "-h"),
                        norm_level, nullptr};
        int no_guard = -1;
        auto_effect(chain, "gain", norm_level ? 2 : 1, argv, &signal, &no_guard);
        guard = 1;
    }

    if (!user_dither && !no_dither && osig.precision < signal.precision && osig.precision < 24) {
        leave_room_for_dither(chain, &signal);
        auto_effect(chain, "dither", 0, nullptr, &signal, &guard);
    }

    if (user_dither)
        leave_room_for_dither(chain, &signal);
    for (; i < n; ++i) {
        add_user_effect(chain, i, &signal, &guard);
        guard = 2;
    }

    if (save_output_eff) {
        nyk_push_effect_last(chain, save_output_eff);
        save_output_eff = nullptr;
    } else {
        nyk_effect_t* effp = nyk_create_effect(output_effect_fn());
        if (nyk_add_effect(chain, effp, &signal, &osig) != NYK_SUCCESS)
            exit(2);
        nki_free(effp);
    }
    report_chain(chain);
}

/* ---------------------------------------------------------------------------
 * One run
 * ------------------------------------------------------------------------- */

void create_user_effects()
{
    size_t c = current_eff_chain;
    size_t n = c < eff_chain_count ? nuser_effects[c] : 0;
    if (n > user_efftab_size) {
        user_efftab =
            static_cast<nyk_effect_t**>(nki_realloc(user_efftab, n * sizeof(*user_efftab)));
        user_efftab_size = n;
    }
    user_efftab_count = 0;
    for (size_t i = 0; i < n; ++i) {
        user_effarg_t* arg = &user_effargs[c][i];
        if (is_pseudo_effect(arg->name))
            continue;
        const nyk_effect_handler_t* handler = nyk_find_effect(arg->name);
        if (!handler) {
            nki_fail("Cannot find an effect called `%s'.", arg->name);
            exit(1);
        }
        nyk_effect_t* effp = nyk_create_effect(handler);
        if (handler->flags & NYK_EFF_DEPRECATED) {
            nki_warn("effect `%s' is deprecated; see nyk(1) for an alternative", handler->name);
        } else if (handler->flags & NYK_EFF_EXPERIMENTAL) {
            nki_warn("effect `%s' is experimental/incomplete", handler->name);
        } else if (handler->flags & NYK_EFF_LIBRARY_ONLY) {
            nki_fail("`%s' is a libNyK-only effect", handler->name);
            exit(1);
        }
        if (nyk_effect_options(effp, arg->argc, arg->argv) == NYK_EOF)
            exit(1);
        user_efftab[user_efftab_count++] = effp;
    }
}

/* Lengths and loop points come from file headers: a product that does not
 * fit saturates instead of wrapping (or, converted from a double, being
 * undefined). */
uint64_t saturated(double x)
{
    if (!(x >= 0))
        return 0;
    return x >= 18446744073709551616.0 ? UINT64_MAX : (uint64_t)x;
}

uint64_t saturated_add(uint64_t a, uint64_t b)
{
    uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

bool known(uint64_t length) { return nki_length_known(length); }

void set_combiner_signal()
{
    combiner_signal = files[current_input]->ft->signal;
    if (combine_method == nyk_sequence) {
        if (very_first_effchain && current_input == 0)
            for (size_t i = 0; i < input_count; ++i)
                report_file_info(files[i]);
        combiner_signal.length = NYK_LENGTH_UNKNOWN;
        return;
    }
    unsigned total_channels = 0, min_channels = UINT_MAX, max_channels = 0;
    double min_rate = HUGE_VAL, max_rate = 0;
    uint64_t total_length = 0, max_wide = 0;
    bool total_known = true, max_known = true;
    for (size_t i = 0; i < input_count; ++i) {
        const nyk_signalinfo_t& s = files[i]->ft->signal;
        if (very_first_effchain)
            report_file_info(files[i]);
        total_channels += s.channels;
        min_channels = std::min(min_channels, s.channels);
        max_channels = std::max(max_channels, s.channels);
        double rate = std::trunc(s.rate);
        min_rate = std::min(min_rate, rate);
        max_rate = std::max(max_rate, rate);
        if (known(s.length)) {
            max_wide = std::max(max_wide, s.length / s.channels);
            total_length = saturated_add(total_length, s.length);
        } else {
            max_known = total_known = false;
        }
    }
    if (min_rate != max_rate)
        nki_fail("Input files must have the same sample-rate");
    if (min_channels != max_channels) {
        if (combine_method == nyk_concatenate) {
            nki_fail("Input files must have the same # channels");
            exit(1);
        } else if (combine_method != nyk_merge) {
            nki_warn("Input files don't have the same # channels");
        }
    }
    if (min_rate != max_rate)
        exit(1);
    combiner_signal.channels = combine_method == nyk_merge ? total_channels : max_channels;
    uint64_t parallel_length;
    if (__builtin_mul_overflow(max_wide, (uint64_t)combiner_signal.channels, &parallel_length))
        max_known = false;
    if (total_length == UINT64_MAX)
        total_known = false;
    if (combine_method == nyk_concatenate)
        combiner_signal.length = total_known ? total_length : NYK_LENGTH_UNKNOWN;
    else
        combiner_signal.length = max_known ? parallel_length : NYK_LENGTH_UNKNOWN;
}

void set_output_encoding()
{
    file_t* of = ofile();
    combiner_encoding = files[current_input]->ft->encoding;
    of->encoding = ofile_encoding_options;
    nyk_encodinginfo_t trial = of->encoding;
    if (!trial.encoding)
        trial.encoding = combiner_encoding.encoding;
    if (!trial.bits_per_sample)
        trial.bits_per_sample = combiner_encoding.bits_per_sample;
    if (nyk_format_supports_encoding(of->filename, of->filetype, &trial))
        of->encoding = trial;
}

/* The lowest common DSD rate (64 x 44100 Hz), and the one every DSD
 * player takes. */
constexpr nyk_rate_t dsd64_rate_hz = 2822400;

/* Whether the output's handler writes 1-bit encodings only, so that PCM
 * must be modulated to reach it. */
bool output_holds_only_1_bit()
{
    const file_t* of = ofile();
    if (of->encoding.encoding == NYK_ENCODING_DSD)
        return true;
    const nyk_format_handler_t* h = nyk_write_handler(of->filename, of->filetype, nullptr);
    if (!h || !h->write_formats || !*h->write_formats)
        return false;
    bool sized = false;
    for (const unsigned* f = h->write_formats; *f; ++f)
        while (*++f) {
            if (*f != 1)
                return false;
            sized = true;
        }
    return sized;
}

void set_output_signal()
{
    file_t* of = ofile();
    bool known_length = combine_method != nyk_sequence;
    uint64_t olen = 0;
    for (size_t i = 0; i < input_count; ++i) {
        const nyk_signalinfo_t& s = files[i]->ft->signal;
        if (!known(s.length)) {
            known_length = false;
            continue;
        }
        uint64_t ws = s.length / s.channels;
        olen = combine_method == nyk_concatenate ? saturated_add(olen, ws) : std::max(olen, ws);
    }
    of->signal = ofile_signal_options;
    if (!of->signal.rate) {
        of->signal.rate = combiner_signal.rate;
        for (size_t i = user_efftab_count; i-- > 0;)
            if (user_efftab[i]->out_signal.rate) {
                of->signal.rate = user_efftab[i]->out_signal.rate;
                break;
            }
    }
    /* No modulator works at a PCM rate: without -r, 1-bit output is made
     * at the DSD rate every player takes. */
    if (!ofile_signal_options.rate && of->signal.rate < dsd64_rate_hz &&
        output_holds_only_1_bit()) {
        nki_report("`%s': no rate given for 1-bit output; using %u Hz", of->filename,
                   (unsigned)dsd64_rate_hz);
        of->signal.rate = dsd64_rate_hz;
    }
    if (!of->signal.channels) {
        of->signal.channels = combiner_signal.channels;
        for (size_t i = user_efftab_count; i-- > 0;)
            if (user_efftab[i]->out_signal.channels) {
                of->signal.channels = user_efftab[i]->out_signal.channels;
                break;
            }
    }
    of->signal.precision = combiner_signal.precision;
    /* 1-bit DSD carries far more than one bit of PCM precision (it has
     * more than 100 dB of range in the audio band): to an output that
     * cannot store it and without -b or -e, the encoding is chosen as for
     * 24-bit audio rather than the format's smallest. */
    if (combiner_signal.precision == 1 && combiner_encoding.encoding == NYK_ENCODING_DSD &&
        !ofile_encoding_options.encoding && !ofile_encoding_options.bits_per_sample &&
        of->encoding.encoding != NYK_ENCODING_DSD)
        of->signal.precision = 24;
    for (size_t i = 0; i < user_efftab_count; ++i)
        if (user_efftab[i]->handler.flags & NYK_EFF_DURATION)
            known_length = false;
    /* Reckoned per frame, as a rate change delivers it: rounding the
     * total at once can miss a frame. */
    uint64_t length = 0;
    if (known_length && olen) {
        double const rough =
            (double)olen * of->signal.channels * of->signal.rate / combiner_signal.rate;
        length = saturated(rough + 0.5);
        if (length != UINT64_MAX && combiner_signal.rate > 0)
            length = nki_resampled_length(olen, combiner_signal.rate, of->signal.rate) *
                     of->signal.channels;
    }
    /* Too long to state is as good as unknown. */
    of->signal.length = length == UINT64_MAX ? 0 : length;
}

/* The chain moves whole wide samples through buffers of bufsiz samples, so
 * a signal with more channels than a buffer holds could never move at all
 * (a damaged header or a mistyped -c would hang the run).  It is refused
 * before the output is touched. */
void check_wide_samples_fit()
{
    size_t bufsiz = nyk_get_globals()->bufsiz;
    unsigned widest = std::max(combiner_signal.channels, ofile()->signal.channels);
    for (size_t i = 0; i < user_efftab_count; ++i)
        widest = std::max(
            {widest, user_efftab[i]->in_signal.channels, user_efftab[i]->out_signal.channels});
    if (widest > bufsiz) {
        nki_fail("%u channels do not fit in a buffer of %zu samples (see --buffer)", widest,
                 bufsiz);
        exit(2);
    }
}

/* Expands the count markers of a numbered output name; without a marker the
 * count goes before the extension. */
std::string numbered_name(const char* name, size_t count)
{
    std::string out;
    bool inserted = false;
    char digits[32];
    for (const char* p = name; *p; ++p) {
        if (*p != '%') {
            out += *p;
            continue;
        }
        int width = 2;
        if (p[1] >= '1' && p[1] <= '9') {
            width = p[1] - '0';
            ++p;
        }
        if (p[1] == 'n') {
            snprintf(digits, sizeof digits, "%0*lu", width, (unsigned long)count);
            out += digits;
            inserted = true;
            ++p;
        } else if (p[1]) {
            out += p[1];
            ++p;
        }
    }
    if (!inserted) {
        /* Only a dot in the last path component starts an extension. */
        size_t slash = out.rfind('/');
        size_t dot = out.rfind('.');
        if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
            dot = out.size();
        snprintf(digits, sizeof digits, "%03lu", (unsigned long)count);
        out.insert(dot, digits);
    }
    return out;
}

/* Asks on the terminal; the terminal is in its normal mode meanwhile so
 * that the answer can be typed. */
nyk_bool ask_overwrite(const char* filename)
{
    restore_terminal();
    nyk_bool permitted = nyk_false;
    for (;;) {
        fprintf(stderr, "%s nyk: overwrite `%s' (y/n)? ", myname, filename);
        fflush(stderr);
        char c;
        if (scanf(" %c%*[^\n]", &c) != 1)
            break;
        if (c == 'y' || c == 'Y') {
            permitted = nyk_true;
            break;
        }
        if (c == 'n' || c == 'N')
            break;
    }
    clearerr(stdin);
    if (original_termios_saved)
        enter_key_mode();
    return permitted;
}

nyk_bool overwrite_permitted(const char* filename)
{
    if (!no_clobber) {
        nki_report("Overwriting `%s'", filename);
        return nyk_true;
    }
    nki_warn("Output file `%s' already exists", filename);
    if (!stdin_is_a_tty)
        return nyk_false;
    return ask_overwrite(filename);
}

/* Writing over a file that is still being read destroys it before it has
 * been read, whatever name it goes by. */
bool is_an_input(const char* name)
{
    struct stat out;
    if (stat(name, &out) != 0 || !S_ISREG(out.st_mode))
        return false;
    for (size_t i = 0; i < input_count; ++i) {
        const nyk_format_t* ft = files[i]->ft;
        struct stat in;
        if (ft && ft->fp && fstat(fileno(ft->fp), &in) == 0 && in.st_dev == out.st_dev &&
            in.st_ino == out.st_ino)
            return true;
    }
    return false;
}

/* Comments the user gave for an output that has nowhere to keep them would
 * vanish without a word. */
void warn_comments_left_out(const file_t* of)
{
    if (of->ft->handler.flags & (NYK_FILE_COMMENTS | NYK_FILE_DEVICE))
        return;
    for (char** c = of->oob.comments; c && *c; ++c)
        if (**c) {
            nki_warn("`%s': this file type can't store comments; they are left out",
                     of->ft->filename);
            return;
        }
}

void open_output()
{
    file_t* of = ofile();
    std::string name = of->filename;
    if (output_method == nyk_multiple)
        name = numbered_name(of->filename, ++output_count);
    if (is_an_input(name.c_str())) {
        nki_fail("Output file `%s' is also an input file", name.c_str());
        exit(2);
    }

    const nyk_format_t* first = files[0]->ft;
    nyk_oob_t oob = first->oob;
    for (auto& loop : oob.loops) {
        loop.start = saturated((double)loop.start * of->signal.rate / combiner_signal.rate);
        loop.length = saturated((double)loop.length * of->signal.rate / combiner_signal.rate);
    }
    oob.comments = nyk_copy_comments(first->oob.comments);
    nyk_comments_t own = of->oob.comments;
    if (own) {
        size_t j = 0;
        if (own[0] && !own[0][0]) {
            nyk_delete_comments(&oob.comments);
            j = 1;
        }
        for (; own[j]; ++j)
            nyk_append_comment(&oob.comments, own[j]);
    } else if (!oob.comments) {
        nyk_append_comment(&oob.comments, "Processed by NyK");
    }

    of->ft = nyk_open_write(name.c_str(), &of->signal, &of->encoding, of->filetype, &oob,
                            overwrite_permitted);
    nyk_delete_comments(&oob.comments);
    if (!of->ft)
        exit(2);
    warn_comments_left_out(of);
    if (show_progress == nyk_option_default)
        show_progress = is_device(of->ft) ? nyk_option_yes : nyk_option_no;
    forced_removal_note[0] = '\0';
    if (nki_output_is_new_file(of->ft))
        snprintf(forced_removal_note, sizeof forced_removal_note,
                 "%s WARN nyk: interrupted: `%s' was cut short and is removed\n", myname,
                 name.c_str());
    report_file_info(of);
}

const char* stream_name(const nyk_format_t* ft)
{
    return (ft->handler.flags & NYK_FILE_DEVICE) && ft->handler.names ? ft->handler.names[0]
                                                                      : ft->filename;
}

/* Buffered data and rewritten headers reach the file only on closing, so a
 * failure here leaves an incomplete output: it goes, and the program fails. */
void close_output()
{
    file_t* of = ofile();
    if (!of->ft)
        return;
    closed_output_clips += of->ft->clips;
    closed_output_name = stream_name(of->ft);
    std::string name = of->ft->filename;
    /* A file that fails to close is removed by the library itself (and a
     * file it was replacing stays as it was). */
    int status = nyk_close(of->ft);
    of->ft = nullptr;
    if (status != NYK_SUCCESS) {
        nki_fail("error writing output file `%s'", name.c_str());
        exit(2);
    }
}

void optimize_trim()
{
    if (input_count != 1 || effects_chain->length < 2)
        return;
    nyk_effect_t* trim = effects_chain->effects[1];
    if (!trim->handler.name || std::strcmp(trim->handler.name, "trim") != 0)
        return;
    nyk_format_t* ft = files[0]->ft;
    if (!ft->seekable || !ft->handler.seek)
        return;
    uint64_t start = nyk_trim_get_start(trim);
    if (start && nyk_seek(ft, start, NYK_SEEK_SET) == NYK_SUCCESS) {
        read_wide_samples = start / ft->signal.channels;
        nyk_trim_clear_start(trim);
        nki_debug("optimize_trim successful");
    }
}

void sigint(int s);

/* A run stopped on purpose (Ctrl-C, or any stop of a recording) keeps what
 * a new output received; one ended by another process (SIGTERM, SIGHUP)
 * did not finish, and its new output is removed, so that a file that is
 * there is a finished one. */
bool keeps_what_was_received(int s) { return s == SIGINT || reads_a_device; }

void handle_signal(int s, void (*handler)(int))
{
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(s, &sa, nullptr);
}

/* A hang-up ends the run as an interrupt does, unless the program was
 * started to outlive one (nohup).  A file grown past the size limit is a
 * write error (EFBIG) for the write-error path, not a signal that would
 * end the program with a half-written file. */
void install_sigint()
{
    handle_signal(SIGINT, sigint);
    handle_signal(SIGTERM, sigint);
    struct sigaction hup;
    if (sigaction(SIGHUP, nullptr, &hup) != 0 || hup.sa_handler != SIG_IGN)
        handle_signal(SIGHUP, sigint);
    signal(SIGXFSZ, SIG_IGN);
}

void sigint(int s)
{
    static struct timeval then;
    if (user_abort) {
        /* Asked again while an abort is still pending: the program is
         * stuck (a blocked device or pipe), so it ends at once, but gives
         * the terminal back as it found it and leaves no replacement file
         * behind (the file it would have replaced stays as it was). */
        bool remove_new = !keeps_what_was_received(s);
        nki_remove_unfinished_outputs(remove_new ? nyk_true : nyk_false);
        if (remove_new && forced_removal_note[0] &&
            write(STDERR_FILENO, forced_removal_note, strlen(forced_removal_note)) < 0) {
        }
        restore_terminal();
        handle_signal(s, SIG_DFL);
        raise(s);
    } else if (input_count > 1 && s == SIGINT && show_progress == nyk_option_yes &&
               is_serial(combine_method) && since(&then, 1.0, nyk_true)) {
        user_skip = nyk_true;
    } else {
        abort_signal = s;
        user_abort = nyk_true;
    }
}

void set_interactive_mode()
{
    if (stdin_is_a_tty) {
        if (progress_shown() && is_player && !interactive) {
            nki_debug("automatically entering interactive mode");
            interactive = nyk_true;
        }
        if (interactive && !original_termios_saved &&
            tcgetattr(fileno(stdin), &original_termios) == 0) {
            original_termios_saved = nyk_true;
            enter_key_mode();
        }
    } else if (interactive) {
        nki_warn("Standard input has to be a terminal for interactive mode");
        interactive = nyk_false;
    }
}

int process()
{
    file_t* of = ofile();
    create_user_effects();

    for (size_t i = 0; i < input_count; ++i) {
        nyk_format_t* ft = files[i]->ft;
        if (ft->signal.channels)
            continue;
        unsigned channels = 1;
        for (size_t j = 0; j < user_efftab_count; ++j)
            if (user_efftab[j]->in_signal.channels) {
                channels = user_efftab[j]->in_signal.channels;
                break;
            }
        ft->signal.channels = channels;
    }

    /* Before the output exists, so that no signal can end the program
     * between its creation and the handlers that clean up after it. */
    install_sigint();
    set_combiner_signal();
    set_output_encoding();
    set_output_signal();
    check_wide_samples_fit();
    if (!save_output_eff)
        open_output();

    if (!effects_chain)
        effects_chain = nyk_create_effects_chain(&combiner_encoding, &of->ft->encoding);
    effects_chain->in_enc = &combiner_encoding;
    effects_chain->out_enc = &of->ft->encoding;

    add_effects(effects_chain);
    if (very_first_effchain)
        optimize_trim();

    set_interactive_mode();
    if (very_first_effchain) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        nki_debug("start-up time = %g", (double)(now.tv_sec - load_timeofday.tv_sec) +
                                            (now.tv_usec - load_timeofday.tv_usec) * 1e-6);
    }

    /* Both describe this run only. */
    input_eof = output_eof = nyk_false;
    int flow_status = nyk_flow_effects(effects_chain, update_status, nullptr);
    if (flow_status != NYK_SUCCESS && flow_status != NYK_EOF) {
        run_failed = nyk_true;
        return flow_status;
    }

    if (input_eof && current_input < input_count)
        return NYK_SUCCESS;
    if (!output_eof && current_eff_chain < eff_chain_count)
        return NYK_SUCCESS;
    return flow_status;
}

/* Moves to the next chain after a run that left input over; false when no
 * chain remains. */
bool next_chain(bool* close_output_file)
{
    if (++current_eff_chain >= eff_chain_count)
        return false;
    /* Bounded so that a chain list made of restarts alone cannot spin. */
    for (size_t steps = 0; const char* pseudo = pseudo_chain(current_eff_chain); ++steps) {
        if (steps > eff_chain_count)
            return false;
        if (std::strcmp(pseudo, "newfile") == 0) {
            if (++current_eff_chain >= eff_chain_count)
                return false;
            *close_output_file = true;
        } else {
            current_eff_chain = 0;
        }
    }
    return true;
}

} // namespace

void open_inputs(void)
{
    for (size_t i = input_count; i-- > 0;) {
        file_t* f = files[i];
        if (!uservolume) {
            if (combine_method == nyk_mix)
                f->volume = 1.0 / input_count;
            else if (combine_method == nyk_mix_power)
                f->volume = 1.0 / std::sqrt((double)input_count);
        }
        if (nyk_mode == nyk_rec && i == 0) {
            if (input_count > 1) {
                f->signal = files[1]->ft->signal;
                f->encoding = files[1]->ft->encoding;
            } else {
                f->signal = ofile()->signal;
                f->encoding = ofile()->encoding;
            }
        }
        f->ft = nyk_open_read(f->filename, &f->signal, &f->encoding, f->filetype);
        if (!f->ft) {
            hint_effect_name();
            exit(2);
        }
        if (is_device(f->ft)) {
            reads_a_device = true;
            if (show_progress == nyk_option_default)
                show_progress = nyk_option_yes;
        }
    }
}

namespace
{

/* An interrupted run never puts a partial output in the place of a file
 * that was there before; a new output keeps what it received only when
 * the run was stopped on purpose, and the user is told how much that is. */
void settle_interrupted_output(file_t* of)
{
    nyk_format_t* ft = of->ft;
    std::string name = ft->filename;
    if (nki_output_replaces_file(ft)) {
        nyk_close_discard(ft);
        of->ft = nullptr;
        nki_warn("interrupted: `%s' was left as it was", name.c_str());
    } else if (!nki_output_is_new_file(ft)) {
        return;
    } else if (keeps_what_was_received(abort_signal)) {
        unsigned channels = ft->signal.channels ? ft->signal.channels : 1;
        uint64_t wide = ft->olength / channels;
        double secs = ft->signal.rate > 0 ? (double)wide / ft->signal.rate : 0;
        nki_warn("interrupted: `%s' keeps the %s (%llu samples) it received", name.c_str(),
                 str_time(secs), (unsigned long long)wide);
    } else {
        closed_output_clips += ft->clips;
        closed_output_name = stream_name(ft);
        nyk_close_discard(ft);
        of->ft = nullptr;
        nki_warn("interrupted: `%s' was cut short and is removed", name.c_str());
    }
}

} // namespace

void process_all(void)
{
    int status = process();
    while (status == NYK_SUCCESS && !user_abort && current_input < input_count) {
        very_first_effchain = nyk_false;
        if (input_eof) {
            nyk_delete_effects(effects_chain);
            if (!save_output_eff)
                close_output();
        } else {
            bool close_output_file = false;
            if (!next_chain(&close_output_file))
                break;
            if (!close_output_file)
                save_output_eff = nyk_pop_effect_last(effects_chain);
            while (effects_chain->length > 1)
                nyk_delete_effect_last(effects_chain);
            if (!save_output_eff)
                close_output();
        }
        status = process();
    }

    nyk_delete_effects_chain(effects_chain);
    effects_chain = nullptr;
    delete_eff_chains();

    /* A command or a download tells whether it succeeded only when it is
     * closed, so the inputs are closed before the output is settled. */
    std::vector<uint64_t> input_clips(input_count);
    for (size_t i = 0; i < input_count; ++i) {
        nyk_format_t* ft = files[i]->ft;
        if (!ft)
            continue;
        input_clips[i] = ft->clips;
        std::string name = stream_name(ft);
        files[i]->ft = nullptr;
        if (nyk_close(ft) != NYK_SUCCESS && !user_abort && !output_failed && !run_failed) {
            nki_fail("error reading input `%s'", name.c_str());
            run_failed = nyk_true;
        }
    }
    bool failed = output_failed || run_failed;

    file_t* of = ofile();
    if (!failed && user_abort && of->ft)
        settle_interrupted_output(of);
    if (!failed)
        close_output();

    for (size_t i = 0; i < file_count; ++i) {
        const nyk_format_t* ft = files[i]->ft;
        bool is_output = i == file_count - 1;
        uint64_t clips = (is_output ? (ft ? ft->clips : 0) + closed_output_clips : input_clips[i]);
        if (!clips)
            continue;
        const char* name = is_output && !ft ? closed_output_name.c_str()
                           : ft             ? stream_name(ft)
                                            : files[i]->filename;
        if (is_output)
            nki_warn("`%s' output clipped %llu samples; decrease volume?", name,
                     (unsigned long long)clips);
        else
            nki_warn("`%s' input clipped %llu samples", name, (unsigned long long)clips);
    }
    if (mixing_clips)
        nki_warn("mix-combining clipped %llu samples; decrease volume?",
                 (unsigned long long)mixing_clips);
    for (size_t i = 0; i < file_count; ++i)
        if (files[i]->volume_clips)
            nki_warn("`%s' balancing clipped %llu samples; decrease volume?", files[i]->filename,
                     (unsigned long long)files[i]->volume_clips);

    /* A failed write, input or effect leaves a truncated output: that is a
     * failure, not a finished conversion, and the exit hook removes the
     * partial file (a file it was to replace stays as it was). */
    if (failed)
        exit(2);

    if (show_progress == nyk_option_yes) {
        if (user_abort)
            fputs("Aborted.\n", stderr);
        else if (user_skip && nyk_mode != nyk_rec)
            fputs("Skipped.\n", stderr);
        else
            fputs("Done.\n", stderr);
    }
    success = nyk_true;
    int sig = abort_signal;
    cleanup();
    /* Ended by another process: a supervisor must be able to tell. */
    exit(user_abort && (sig == SIGTERM || sig == SIGHUP) ? 128 + sig : 0);
}

void cleanup(void)
{
    const char* env_opts = getenv("NYK_OPTS");
    if (!success && env_opts && *env_opts && !reported_nyk_opts)
        nki_report("used NYK_OPTS=%s", env_opts);

    for (size_t i = 0; i + 1 < file_count; ++i) {
        if (files[i]->ft)
            nyk_close(files[i]->ft);
        files[i]->ft = nullptr;
    }
    if (file_count) {
        file_t* of = ofile();
        nyk_format_t* ft = of->ft;
        if (ft) {
            /* The library removes only a regular file this stream created or
             * replaces: standard output and devices are left alone. */
            if (!success) {
                std::string name = ft->filename;
                bool kept = nki_output_replaces_file(ft);
                nyk_close_discard(ft);
                if (kept)
                    nki_warn("`%s' was left as it was", name.c_str());
            } else
                nyk_close(ft);
            of->ft = nullptr;
        }
    }
    for (size_t i = 0; i < file_count; ++i) {
        if (!files[i])
            continue;
        nki_free(files[i]->filename);
        nyk_delete_comments(&files[i]->oob.comments);
        nki_free(files[i]);
        files[i] = nullptr;
    }
    file_count = 0;
    input_count = 0;

    restore_terminal();
    original_termios_saved = nyk_false;
    /* Effects created but never added to the chain (the program stopped
     * while assembling it) are not slots: release them by hand. */
    for (size_t i = 0; i < user_efftab_count; ++i) {
        nyk_effect_t* effp = user_efftab[i];
        if (!effp)
            continue;
        effp->handler.kill(effp);
        nki_free(effp->priv);
        nki_free(effp);
    }
    nki_free(user_efftab);
    user_efftab = nullptr;
    user_efftab_size = user_efftab_count = 0;
    nki_free(nyk_get_globals()->tmp_path);
    nyk_get_globals()->tmp_path = nullptr;
    nki_free(play_rate_arg);
    play_rate_arg = nullptr;
    nki_free(effects_filename);
    effects_filename = nullptr;
    nki_free(norm_level);
    norm_level = nullptr;
    nyk_quit();
    cleanup_called = nyk_true;
}
