/* The program's entry: personality, message printer, NYK_OPTS and the
 * command line, the list of files, the parsed effects chains and the
 * effects file.  Opening and running is the driver's (nyk_driver.cpp).
 */
#define NKI_SUBSYSTEM "nyk"
#include "core/alloc.h"
#include "frontend.h"
#include "io/bytes.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <glob.h>
#include <string>
#include <unistd.h>
#include <vector>

/* --- shared state of the front end (declared in nyk_frontend.h) --- */
nyk_mode_t nyk_mode = nyk_nyk;
// Records stand in command-line order: the last one is the output and those before it are inputs.
// Each record has its own allocation, so a file_t pointer stays valid when add_file moves this
// array to grow it.
file_t** files = nullptr;
size_t file_count = 0;
// Set in main once parsing is over, as file_count less the one output record; until then it stays
// 0.
size_t input_count = 0;
combine_method_t combine_method = nyk_default;
output_method_t output_method = nyk_single;
rg_mode replay_gain_mode = RG_default;
nyk_option_t show_progress = nyk_option_default;
nyk_bool no_clobber = nyk_false, interactive = nyk_false, uservolume = nyk_false,
         no_dither = nyk_false, is_guarded = nyk_false, do_guarded_norm = nyk_false,
         is_player = nyk_false, stdin_is_a_tty = nyk_false;
// Owned copy, replaced through replace_text. It stays null when --norm is given without a level,
// so do_guarded_norm, not this pointer, tells whether --norm was used.
char* norm_level = nullptr;
char* play_rate_arg = nullptr;
char* effects_filename = nullptr;
const char* myname = "nyk";
struct timeval load_timeofday;
// One scanner state serves in turn for NYK_OPTS, for the command line and, through its ind field,
// for parse_effects. The steps must keep that order, because parse_effects starts at the word
// where the file name scan left ind.
nki_getopt_t optstate;
nyk_bool reported_nyk_opts = nyk_false;

// An index while chains are being parsed and a count afterwards; main and read_user_effects make
// the change at the end of their parsing.
size_t eff_chain_count = 0;
size_t current_eff_chain = 0;
// This array and the next two run in parallel, indexed by chain: effects in use, the effects
// themselves, and slots allocated for them. add_eff_chain grows the three together.
size_t* nuser_effects = nullptr;
user_effarg_t** user_effargs = nullptr;
size_t* user_effargs_size = nullptr;

// Serves both --replay-gain and --replay-gain-scan, though the scan refuses "off". The null text
// ends the table, and enum_option relies on it when listing the choices.
const nki_enum_item rg_modes[] = {
    {"off", RG_off}, {"track", RG_track}, {"album", RG_album}, {nullptr, 0}};

namespace
{

const char* const env_opts_name = "NYK_OPTS";

/* Number of chain records allocated; during parsing eff_chain_count is the
 * index of the chain being filled, so one more record exists than it says. */
size_t chains_allocated = 0;

// Slots allocated in files, of which file_count are in use. It goes 0, 8, 16, 32 as add_file
// doubles it.
size_t files_capacity = 0;

const nki_enum_item combine_methods[] = {{"sequence", nyk_sequence},
                                         {"concatenate", nyk_concatenate},
                                         {"mix", nyk_mix},
                                         {"mix-power", nyk_mix_power},
                                         {"merge", nyk_merge},
                                         {"multiply", nyk_multiply},
                                         {nullptr, 0}};

enum { endian_little, endian_big, endian_swap };
const nki_enum_item endian_options[] = {
    {"little", endian_little}, {"big", endian_big}, {"swap", endian_swap}, {nullptr, 0}};

const nki_enum_item plot_methods[] = {{"off", nyk_plot_off},
                                      {"octave", nyk_plot_octave},
                                      {"gnuplot", nyk_plot_gnuplot},
                                      {"data", nyk_plot_data},
                                      {nullptr, 0}};

const nki_enum_item encodings[] = {{"signed-integer", NYK_ENCODING_SIGN2},
                                   {"unsigned-integer", NYK_ENCODING_UNSIGNED},
                                   {"floating-point", NYK_ENCODING_FLOAT},
                                   {"ms-adpcm", NYK_ENCODING_MS_ADPCM},
                                   {"ima-adpcm", NYK_ENCODING_IMA_ADPCM},
                                   {"oki-adpcm", NYK_ENCODING_OKI_ADPCM},
                                   {"gsm-full-rate", NYK_ENCODING_GSM},
                                   {"u-law", NYK_ENCODING_ULAW},
                                   {"mu-law", NYK_ENCODING_ULAW},
                                   {"a-law", NYK_ENCODING_ALAW},
                                   {nullptr, 0}};

// One colon marks an option that needs an argument and two mark an optional one, as for V, where
// set_verbosity accepts null. Each letter here needs a case in parse_gopts_and_fopts, or it ends
// in the "invalid option" message.
const char short_options[] = "+b:c:de:hmnpqr:t:v:xBC:DGLMNRSTV::X";

/* The first entries (value 0) are told apart by their index; the rest are
 * long forms of short options and return the letter.  The order is part of
 * the interface: the index dispatch below depends on it. */
enum long_index {
    li_add_comment,
    li_buffer,
    li_combine,
    li_comment_file,
    li_comment,
    li_endian,
    li_input_buffer,
    li_interactive,
    li_help_effect,
    li_help_format,
    li_no_glob,
    li_plot,
    li_replay_gain,
    li_version,
    li_output,
    li_effects_file,
    li_temp,
    li_single_threaded,
    li_ignore_length,
    li_norm,
    li_magic,
    li_play_rate_arg,
    li_clobber,
    li_no_clobber,
    li_multi_threaded,
    // Index 25, so the lettered entries of long_options start at 26. A new option without a letter
    // has to go into this enum and into the table at the same position, before the lettered block.
    li_dft_min,
};

const nki_option_t long_options[] = {{"add-comment", nki_option_arg_required, nullptr, 0},
                                     {"buffer", nki_option_arg_required, nullptr, 0},
                                     {"combine", nki_option_arg_required, nullptr, 0},
                                     {"comment-file", nki_option_arg_required, nullptr, 0},
                                     {"comment", nki_option_arg_required, nullptr, 0},
                                     {"endian", nki_option_arg_required, nullptr, 0},
                                     {"input-buffer", nki_option_arg_required, nullptr, 0},
                                     {"interactive", nki_option_arg_none, nullptr, 0},
                                     {"help-effect", nki_option_arg_required, nullptr, 0},
                                     {"help-format", nki_option_arg_required, nullptr, 0},
                                     {"no-glob", nki_option_arg_none, nullptr, 0},
                                     {"plot", nki_option_arg_required, nullptr, 0},
                                     {"replay-gain", nki_option_arg_required, nullptr, 0},
                                     {"version", nki_option_arg_none, nullptr, 0},
                                     {"output", nki_option_arg_required, nullptr, 0},
                                     {"effects-file", nki_option_arg_required, nullptr, 0},
                                     {"temp", nki_option_arg_required, nullptr, 0},
                                     {"single-threaded", nki_option_arg_none, nullptr, 0},
                                     {"ignore-length", nki_option_arg_none, nullptr, 0},
                                     {"norm", nki_option_arg_optional, nullptr, 0},
                                     {"magic", nki_option_arg_none, nullptr, 0},
                                     {"play-rate-arg", nki_option_arg_required, nullptr, 0},
                                     {"clobber", nki_option_arg_none, nullptr, 0},
                                     {"no-clobber", nki_option_arg_none, nullptr, 0},
                                     {"multi-threaded", nki_option_arg_none, nullptr, 0},
                                     {"dft-min", nki_option_arg_required, nullptr, 0},

                                     {"bits", nki_option_arg_required, nullptr, 'b'},
                                     {"channels", nki_option_arg_required, nullptr, 'c'},
                                     {"compression", nki_option_arg_required, nullptr, 'C'},
                                     {"default-device", nki_option_arg_none, nullptr, 'd'},
                                     {"no-dither", nki_option_arg_none, nullptr, 'D'},
                                     {"encoding", nki_option_arg_required, nullptr, 'e'},
                                     {"help", nki_option_arg_none, nullptr, 'h'},
                                     {"null", nki_option_arg_none, nullptr, 'n'},
                                     {"no-show-progress", nki_option_arg_none, nullptr, 'q'},
                                     {"pipe", nki_option_arg_none, nullptr, 'p'},
                                     {"rate", nki_option_arg_required, nullptr, 'r'},
                                     {"reverse-bits", nki_option_arg_none, nullptr, 'X'},
                                     {"reverse-nibbles", nki_option_arg_none, nullptr, 'N'},
                                     {"show-progress", nki_option_arg_none, nullptr, 'S'},
                                     {"type", nki_option_arg_required, nullptr, 't'},
                                     {"volume", nki_option_arg_required, nullptr, 'v'},
                                     {"guard", nki_option_arg_none, nullptr, 'G'},

                                     {nullptr, nki_option_arg_none, nullptr, 0}};

// 26 entries told apart by index plus 17 with a letter make 43, and the null entry makes 44. The
// check catches a wrong number of entries but not two that were swapped.
static_assert(sizeof(long_options) / sizeof(*long_options) == 44,
              "43 long options and the terminator");

/* Whole-argument number parsing: a number, optional white space, nothing
 * else.  Out-of-range values are rejected rather than wrapped. */
bool parse_int(const char* text, int* value)
{
    char* end;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // reject a good number. Where long is wider than int, the INT_MIN and INT_MAX tests catch what
    // strtol itself accepts. "12 " gives 12, while "12k" and "" are refused.
    errno = 0;
    long v = strtol(text, &end, 10);
    if (end == text || errno == ERANGE || v < INT_MIN || v > INT_MAX)
        return false;
    while (isspace((unsigned char)*end))
        ++end;
    if (*end)
        return false;
    *value = (int)v;
    return true;
}

/* A number followed by at most one further non-blank character, which is
 * stored in *suffix (0 when there is none). */
bool parse_double_suffix(const char* text, double* value, char* suffix)
{
    // "44.1k" gives 44.1 with suffix 'k'; "44.1kHz" fails because 'H' is left after the suffix.
    // strtod also accepts "inf" and "nan", so callers test for a finite value themselves. On
    // failure *value is untouched, but *suffix may already have been written.
    char* end;
    double v = strtod(text, &end);
    if (end == text)
        return false;
    while (isspace((unsigned char)*end))
        ++end;
    *suffix = 0;
    if (*end) {
        *suffix = *end++;
        while (isspace((unsigned char)*end))
            ++end;
        if (*end)
            return false;
    }
    *value = v;
    return true;
}

/* Volumes and compression factors: infinities and NaN would only poison
 * the samples or the encoder, so they are not taken as numbers. */
bool parse_double(const char* text, double* value)
{
    char suffix;
    return parse_double_suffix(text, value, &suffix) && !suffix && std::isfinite(*value);
}

// Puts a record into the "nothing given" state that file_options_given compares against. The
// memset has to come first, since it would wipe out the defaults set after it.
void init_file(file_t* f)
{
    memset(f, 0, sizeof(*f));
    nyk_init_encodinginfo(&f->encoding);
    // HUGE_VAL stands for "no volume given". It cannot clash with a user's value, because
    // parse_double refuses infinities.
    f->volume = HUGE_VAL;
    f->replay_gain = HUGE_VAL;
}

/* True when any file option was given for the record since it was reset. */
bool file_options_given(const file_t* f)
{
    // Comparing with a freshly initialised record keeps the defaults in one place, init_file. An
    // option field added to file_t needs a comparison here too, or options left at the end of the
    // command line that set only that field go unnoticed.
    file_t fresh;
    init_file(&fresh);
    return f->filetype != fresh.filetype || f->signal.rate != fresh.signal.rate ||
           f->signal.channels != fresh.signal.channels ||
           f->signal.precision != fresh.signal.precision ||
           f->signal.length != fresh.signal.length ||
           f->encoding.encoding != fresh.encoding.encoding ||
           f->encoding.bits_per_sample != fresh.encoding.bits_per_sample ||
           !(f->encoding.compression == fresh.encoding.compression) ||
           f->encoding.reverse_bytes != fresh.encoding.reverse_bytes ||
           f->encoding.reverse_nibbles != fresh.encoding.reverse_nibbles ||
           f->encoding.reverse_bits != fresh.encoding.reverse_bits ||
           f->encoding.opposite_endian != fresh.encoding.opposite_endian ||
           !(f->volume == fresh.volume) || f->oob.comments != nullptr || f->no_glob;
}

// Options hold for one file, so this runs after each file has been added. The comments must be
// freed before init_file, which zeroes the only pointer to them.
void reset_file_options(file_t* opts)
{
    nyk_delete_comments(&opts->oob.comments);
    init_file(opts);
}

/* Appends a record with the options given so far; the new record owns its
 * own copy of the comments, so one set of options may serve many files. */
void add_file(const file_t* opts, const char* filename)
{
    // A null name arrives here when device_name does not know the file type, so an output of
    // unknown device type ends in this message.
    if (!filename)
        usage("missing filename");
    if (file_count == files_capacity) {
        files_capacity = files_capacity ? files_capacity * 2 : 8;
        files = (file_t**)nki_realloc(files, files_capacity * sizeof(*files));
    }
    // The structure copy is shallow. filetype still points at the caller's text (argv, the
    // environment or a literal) and is not owned by the record, whereas comments and filename get
    // copies of their own below.
    file_t* f = (file_t*)nki_malloc(sizeof(*f));
    *f = *opts;
    f->oob.comments = nyk_copy_comments(opts->oob.comments);
    f->filename = nki_strdup(filename);
    files[file_count++] = f;
}

/* Shell commands ("|...") are the user's own only when the user typed
 * them.  A name found in a directory or a playlist is a file name and stays
 * one: a leading "./" keeps it away from the shell, the downloader and
 * standard input while naming the same file. */
std::string as_file_name(const char* name, bool also_urls)
{
    // "|cmd" becomes "./|cmd" and "-" becomes "./-". A URL is changed for glob matches only;
    // playlist entries pass false, so a playlist may name URLs.
    if (name[0] == '|' || !strcmp(name, "-") || (also_urls && nki_is_url(name)))
        return std::string("./") + name;
    return name;
}

// Callback for nyk_parse_playlist; p is the option record in force at the playlist's name, so each
// entry it lists gets the same options. The temporary string lives until add_file has copied it.
int add_listed_file(void* p, const char* filename)
{
    add_file((const file_t*)p, as_file_name(filename, false).c_str());
    return 0;
}

// Adds one record per match, each with the same options. GLOB_NOCHECK hands the pattern back when
// nothing matches, which is what lets the name of an output file that does not exist yet through.
void add_glob_results(const file_t* opts, const char* pattern)
{
    glob_t globbuf;
    memset(&globbuf, 0, sizeof(globbuf));
    int rc = glob(pattern, GLOB_TILDE | GLOB_BRACE | GLOB_NOCHECK, nullptr, &globbuf);
    if (rc != 0 && rc != GLOB_NOMATCH) {
        nki_fail("glob: %s", strerror(errno));
        exit(1);
    }
    for (size_t i = 0; i < globbuf.gl_pathc; ++i) {
        const char* name = globbuf.gl_pathv[i];
        /* The pattern handed back unchanged is the user's word. */
        if (!strcmp(name, pattern))
            add_file(opts, name);
        else
            add_file(opts, as_file_name(name, true).c_str());
    }
    globfree(&globbuf);
}

/* --- default audio device --- */

const char* const device_types[] = {"sunau", "oss",       "ossdsp",     "alsa",     "ao",
                                    "sndio", "coreaudio", "pulseaudio", "waveaudio"};

// Maps a device type to the name to open: AUDIODEV if it is set, else "default". It returns null
// for a null type and for a type outside device_types; add_file then reports a missing filename.
const char* device_name(const char* type)
{
    if (!type)
        return nullptr;
    for (const char* d : device_types)
        if (!strcmp(type, d)) {
            const char* name = getenv("AUDIODEV");
            return name ? name : "default";
        }
    return nullptr;
}

/* While a device is probed its failures are no news: the next candidate may
 * work.  They stay visible as debug messages. */
nyk_output_message_handler_t outer_message_handler;

// Lifts levels 1 to 3 to 4, so a failed probe prints as DBUG and only at verbosity 4 or more.
void probe_message(unsigned level, const char* filename, const char* fmt, va_list ap)
{
    if (outer_message_handler)
        outer_message_handler(level < 4 ? 4 : level, filename, fmt, ap);
}

/* Opens the device as an output through the stream layer, with no signal,
 * and closes it again at once. */
const char* try_device(const char* type)
{
    // The result is the type itself or null, so the caller can store it straight into filetype and
    // test it in the same expression.
    const nyk_format_handler_t* handler = nyk_find_format(type, nyk_false);
    if (!handler)
        return nullptr;
    nki_debug("Looking for a default device: trying format `%s'", type);
    nyk_globals_t* g = nyk_get_globals();
    // The previous handler is kept in a file-level variable because probe_message forwards to it.
    // It is put back after nyk_close, so that messages from closing are lowered as well, and the
    // probe must not return in between.
    outer_message_handler = g->output_message_handler;
    g->output_message_handler = probe_message;
    nyk_signalinfo_t signal = {};
    nyk_format_t* ft = nyk_open_write(device_name(type), &signal, nullptr, type, nullptr, nullptr);
    if (ft)
        nyk_close(ft);
    g->output_message_handler = outer_message_handler;
    return ft ? type : nullptr;
}

// The type comes from -t if given, then from AUDIODRIVER, then from the first candidate that
// opens. The choice is written into f->filetype, so callers that reuse the record have to reset it
// afterwards.
const char* set_default_device(file_t* f)
{
    if (!f->filetype)
        f->filetype = getenv("AUDIODRIVER");
    if (!f->filetype) {
        static const char* const candidates[] = {"coreaudio", "pulseaudio", "alsa", "waveaudio",
                                                 "sndio",     "oss",        "sunau"};
        // The order is the order of preference, and probing stops at the first device that opens.
        for (const char* type : candidates)
            if ((f->filetype = try_device(type)))
                break;
        /* The ao driver cannot record, so it is no choice for rec's input. */
        if (!f->filetype && file_count)
            f->filetype = try_device("ao");
    }
    if (!f->filetype) {
        nki_fail("Sorry, there is no default audio device configured");
        exit(1);
    }
    return device_name(f->filetype);
}

/* --- options --- */

unsigned enum_option(const char* text, int option_index, const nki_enum_item* items)
{
    // An unknown word ends the program with the choices spelled out, for instance "--plot: `foo'
    // is not one of: off, octave, gnuplot, data." The names come from the table, so a new entry
    // shows up in the message by itself.
    const nki_enum_item* p = nki_find_enum_text(text, items, nki_find_enum_item_none);
    if (!p) {
        std::string names;
        for (const nki_enum_item* q = items; q->text; ++q) {
            if (!names.empty())
                names += ", ";
            names += q->text;
        }
        nki_fail("--%s: `%s' is not one of: %s.", long_options[option_index].name, text,
                 names.c_str());
        exit(1);
    }
    return p->value;
}

// Lets a short option such as -e report errors under its long name through enum_option. Pass only
// letters that long_options holds, since the fallback 0 is also the index of a real entry.
int long_index_of(int short_letter)
{
    for (int i = 0; long_options[i].name; ++i)
        if (long_options[i].val == short_letter)
            return i;
    return 0;
}

/* -b and -c: what names the option in the message ("Bits", "Channels"). */
unsigned positive_int_arg(const char* arg, const char* what)
{
    // Zero is refused as well, which keeps 0 free to mean "not given" in bits_per_sample and
    // channels.
    int i;
    if (!parse_int(arg, &i) || i <= 0) {
        nki_fail("%s value `%s' is not a positive integer", what, arg);
        exit(1);
    }
    return (unsigned)i;
}

/* -C and -v: what names the option in the message ("Compression", "Volume"). */
double number_arg(const char* arg, const char* what)
{
    double d;
    if (!parse_double(arg, &d)) {
        nki_fail("%s value `%s' is not a number", what, arg);
        exit(1);
    }
    return d;
}

// The smallest size accepted is 17.
size_t buffer_size_arg(const char* arg)
{
    int i;
    if (!parse_int(arg, &i) || i <= 16) {
        nki_fail("Buffer size `%s' must be > %d", arg, 16);
        exit(1);
    }
    return (size_t)i;
}

// *dest must be null or heap memory, as it is freed here. The old text goes before the new one is
// copied, so text must not point into it. A null text clears the setting.
void replace_text(char** dest, const char* text)
{
    free(*dest);
    *dest = text ? nki_strdup(text) : nullptr;
}

// Appends one comment per non-empty line. CR and LF each end a line, so a CRLF file yields an
// empty line between two real ones, which the empty test drops.
void read_comment_file(nyk_comments_t* comments, const char* filename)
{
    FILE* file = fopen(filename, "r");
    if (!file) {
        nki_fail("Cannot open comment file `%s'", filename);
        exit(1);
    }
    std::string line;
    // An int, so that EOF stays distinct from the byte 0xFF.
    int c;
    do {
        line.clear();
        while ((c = getc(file)) != EOF && c != '\r' && c != '\n')
            line += (char)c;
        if (ferror(file)) {
            nki_fail("Error reading comment file `%s'", filename);
            exit(1);
        }
        // This comes before the loop tests for EOF, so a last line without a line end is still
        // taken.
        if (!line.empty())
            nyk_append_comment(comments, line.c_str());
    } while (c != EOF);
    fclose(file);
}

// The options --endian, -L, -B and -x meet here, and the second one for the same file is refused.
// The test works per file because the record is reset after each file.
void set_endian(file_t* f, int which)
{
    if (f->encoding.reverse_bytes != nyk_option_default || f->encoding.opposite_endian)
        usage("only one endian option per file is allowed");
    switch (which) {
    case endian_little:
        // reverse_bytes is relative to the machine, not to a fixed order. On a little-endian host
        // "little" gives no and "big" gives yes; on a big-endian host it is the other way round.
        f->encoding.reverse_bytes = NKI_IS_BIGENDIAN ? nyk_option_yes : nyk_option_no;
        break;
    case endian_big:
        f->encoding.reverse_bytes = NKI_IS_BIGENDIAN ? nyk_option_no : nyk_option_yes;
        break;
    default:
        f->encoding.opposite_endian = nyk_true;
        break;
    }
}

/* An option that is told apart by its index in the long option table. */
void long_option(file_t* f, int index, const char* arg)
{
    // What goes into g or the front end's globals lasts for the whole run, while what goes into f
    // applies to the next file only.
    nyk_globals_t* g = nyk_get_globals();
    switch (index) {
    case li_add_comment:
        nyk_append_comment(&f->oob.comments, arg);
        break;
    case li_buffer:
        g->bufsiz = buffer_size_arg(arg);
        break;
    case li_combine:
        combine_method = (combine_method_t)enum_option(arg, index, combine_methods);
        break;
    case li_comment_file:
        nyk_append_comment(&f->oob.comments, "");
        read_comment_file(&f->oob.comments, arg);
        break;
    case li_comment:
        // --comment and --comment-file put an empty comment in first, and --add-comment does not.
        // With --comment "" the empty entry is the only one appended.
        nyk_append_comment(&f->oob.comments, "");
        if (*arg)
            nyk_append_comment(&f->oob.comments, arg);
        break;
    case li_endian:
        set_endian(f, (int)enum_option(arg, index, endian_options));
        break;
    case li_input_buffer:
        g->input_bufsiz = buffer_size_arg(arg);
        break;
    case li_interactive:
        interactive = nyk_true;
        break;
    case li_help_effect:
        // There is no break here or in the next case: the usage functions must not return, or
        // control would run on into the following option.
        usage_effect(arg);
    case li_help_format:
        usage_format(arg);
    case li_no_glob:
        f->no_glob = nyk_true;
        break;
    case li_plot:
        nyk_get_effects_globals()->plot = (nyk_plot_t)enum_option(arg, index, plot_methods);
        break;
    case li_replay_gain:
        replay_gain_mode = (rg_mode)enum_option(arg, index, rg_modes);
        break;
    case li_version:
        display_NyK_version(stdout);
        exit(0);
    case li_output:
        break;
    case li_effects_file:
        replace_text(&effects_filename, arg);
        break;
    case li_temp:
        replace_text(&g->tmp_path, arg);
        break;
    case li_single_threaded:
        g->use_threads = nyk_false;
        break;
    case li_ignore_length:
        f->signal.length = NYK_LENGTH_IGNORE;
        break;
    case li_norm:
        // --norm switches guarding on as well. Its argument is optional, and when it is absent the
        // null pointer clears a level set earlier, for example by NYK_OPTS.
        is_guarded = do_guarded_norm = nyk_true;
        replace_text(&norm_level, arg);
        break;
    case li_magic:
        if (nyk_version_info()->flags & nyk_version_have_magic)
            g->use_magic = nyk_true;
        else
            nki_warn("this build of NyK does not include `magic'");
        break;
    case li_play_rate_arg:
        replace_text(&play_rate_arg, arg);
        break;
    case li_clobber:
        no_clobber = nyk_false;
        break;
    case li_no_clobber:
        no_clobber = nyk_true;
        break;
    case li_multi_threaded:
        g->use_threads = nyk_true;
        break;
    case li_dft_min: {
        int i;
        if (!parse_int(arg, &i) || i < 8 || i > 16) {
            nki_fail("Min DFT size must be in range 8 to 16");
            exit(1);
        }
        // Stored as an exponent of two, so the accepted range 8 to 16 stands for sizes from 256 to
        // 65536.
        g->log2_dft_min_size = (size_t)i;
        break;
    }
    default:
        usage("invalid option");
    }
}

/* Scans options up to the first word that is not one.  Returns 0 there, or
 * the letter of a special-file option (d, n, p), where the scan stops. */
int parse_gopts_and_fopts(file_t* f)
{
    nyk_globals_t* g = nyk_get_globals();
    for (;;) {
        // -1 means that a word which is no option, or the end, was reached; 0 means a long option
        // without a letter, found by lngind. Long forms that have a letter come back as that
        // letter and share the cases of the short options.
        int c = nki_getopt(&optstate);
        const char* arg = optstate.arg;
        double d;
        char suffix;
        switch (c) {
        case -1:
            return 0;
        case 0:
            long_option(f, optstate.lngind, arg);
            break;
        case 'd':
        // These stand for a file, so the scan has to stop for the caller to add it with the
        // options collected so far. The next call goes on from the same optstate.
        case 'n':
        case 'p':
            return c;
        case 'm':
            combine_method = nyk_mix;
            break;
        case 'M':
            combine_method = nyk_merge;
            break;
        case 'T':
            combine_method = nyk_multiply;
            break;
        case 'D':
            no_dither = nyk_true;
            break;
        case 'G':
            is_guarded = nyk_true;
            break;
        case 'h':
            usage(nullptr);
        case 'q':
            show_progress = nyk_option_no;
            break;
        case 'S':
            show_progress = nyk_option_yes;
            break;
        case 'R':
            g->repeatable = nyk_true;
            break;
        case 'V':
            set_verbosity(arg);
            break;
        case 'b':
            f->encoding.bits_per_sample = positive_int_arg(arg, "Bits");
            break;
        case 'c':
            f->signal.channels = positive_int_arg(arg, "Channels");
            break;
        case 'C':
            f->encoding.compression = number_arg(arg, "Compression");
            break;
        case 'e':
            f->encoding.encoding = (nyk_encoding_t)enum_option(arg, long_index_of('e'), encodings);
            // Both encodings default to 8 bits. A size given earlier with -b is kept, and one
            // given later overwrites the 8.
            if ((f->encoding.encoding == NYK_ENCODING_ULAW ||
                 f->encoding.encoding == NYK_ENCODING_ALAW) &&
                !f->encoding.bits_per_sample)
                f->encoding.bits_per_sample = 8;
            break;
        case 'r':
            /* A rate that is not finite would make every later division
             * by it meaningless. */
            if (!parse_double_suffix(arg, &d, &suffix) || (suffix && suffix != 'k') ||
                !std::isfinite(d) || d <= 0 || (suffix && !std::isfinite(d * 1000))) {
                nki_fail("Rate value `%s' is not a positive number", arg);
                exit(1);
            }
            // "44.1k" is stored as 44100. The test above also refuses a number that is finite
            // itself but overflows when multiplied by 1000.
            f->signal.rate = suffix ? d * 1000 : d;
            break;
        case 't':
            // ".wav" and "wav" mean the same type. The text is not copied, so the words being
            // parsed must outlive the file records.
            f->filetype = arg[0] == '.' ? arg + 1 : arg;
            break;
        case 'v':
            f->volume = number_arg(arg, "Volume");
            uservolume = nyk_true;
            if (f->volume < 0)
                nki_report("Volume adjustment is negative; this will result in a phase change");
            break;
        case 'N':
            f->encoding.reverse_nibbles = nyk_option_yes;
            break;
        case 'X':
            f->encoding.reverse_bits = nyk_option_yes;
            break;
        case 'L':
            set_endian(f, endian_little);
            break;
        case 'B':
            set_endian(f, endian_big);
            break;
        case 'x':
            set_endian(f, endian_swap);
            break;
        default:
            usage("invalid option");
        }
    }
}

// -n and -p fix the file type themselves, so a different -t before them is dropped with a warning,
// and an equal one passes silently. wanted is stored without a copy and has to live as long as the
// records.
void warn_ignored_type(file_t* f, const char* wanted)
{
    if (f->filetype && strcmp(f->filetype, wanted))
        nki_warn("ignoring `-t %s'.", f->filetype);
    f->filetype = wanted;
}

/* The words of NYK_OPTS stay alive for the whole run: file types given
 * there point into them. */
std::vector<char> env_opts_text;
// Holds the program name, pointers into env_opts_text and a closing null. Reassigning the text
// would leave these pointers dangling.
std::vector<char*> env_opts_argv;

// Parses NYK_OPTS into the same record that the command line then continues with. Its file options
// therefore reach the first file named there, and its global settings can be overridden by later
// options.
void parse_env_options(file_t* opts, const char* program)
{
    const char* env = getenv(env_opts_name);
    if (!env || !*env)
        return;
    // strtoargv writes into its input, so it needs a copy; the + 1 takes the terminating NUL
    // along.
    env_opts_text.assign(env, env + strlen(env) + 1);
    int n;
    char** words = strtoargv(env_opts_text.data(), &n);
    /* The program name is kept out of the split so that a path with blanks
     * or quotes in it cannot shift the words. */
    env_opts_argv.assign(1, const_cast<char*>(program));
    // When NYK_OPTS is only blanks, words is null and n is 0, so this inserts nothing and the free
    // below does nothing.
    env_opts_argv.insert(env_opts_argv.end(), words, words + n);
    env_opts_argv.push_back(nullptr);
    free(words);
    // The size less one leaves out the closing null. For "-q -b 16" the vector has five entries,
    // so the count passed is 4, and scanning starts at 1, behind the program name.
    nki_getopt_init((int)env_opts_argv.size() - 1, env_opts_argv.data(), short_options,
                    long_options, nki_getopt_flag_opterr, 1, &optstate);
    // A non-zero result is one of d, n and p. Those name files, which NYK_OPTS may not do.
    if (parse_gopts_and_fopts(opts) != 0) {
        nki_fail("invalid option for %s", env_opts_name);
        exit(1);
    }
}

// Fills files from the environment and the command line, and leaves optstate.ind at the first
// effect name or at argc for parse_effects. On the way opts gathers options, each file added takes
// a copy of them, and then they are reset.
void parse_options_and_filenames(int argc, char** argv)
{
    file_t opts;
    init_file(&opts);

    // For rec the device is the first input. It is added before NYK_OPTS is read, so file options
    // given there do not touch it. The reset removes the type that set_default_device wrote into
    // opts.
    if (nyk_mode == nyk_rec) {
        add_file(&opts, set_default_device(&opts));
        reset_file_options(&opts);
    }

    parse_env_options(&opts, argv[0]);

    nki_getopt_init(argc, argv, short_options, long_options, nki_getopt_flag_opterr, 1, &optstate);
    bool scanning = true;
    // An effect name ends the file list, so a file with the same name as an effect has to be
    // written with a path, such as "./" in front.
    while (scanning && optstate.ind < argc && !nyk_find_effect(argv[optstate.ind])) {
        switch (parse_gopts_and_fopts(&opts)) {
        case 'n':
            warn_ignored_type(&opts, "null");
            add_file(&opts, "");
            break;
        case 'd':
            add_file(&opts, set_default_device(&opts));
            break;
        case 'p':
            warn_ignored_type(&opts, "nyk");
            add_file(&opts, "-");
            break;
        default: {
            if (optstate.ind >= argc || nyk_find_effect(argv[optstate.ind])) {
                /* Options with no file after them stay for the device. */
                scanning = false;
                // This goes to the loop test, which then fails. A break would leave just the
                // switch and run the reset below, losing the options meant for the output device.
                continue;
            }
            const char* word = argv[optstate.ind++];
            if (nyk_is_playlist(word)) {
                if (nyk_parse_playlist(add_listed_file, &opts, word) != NYK_SUCCESS)
                    exit(1);
            } else if (opts.no_glob || word[0] == '|') {
                /* A command for the shell is not a pattern. */
                add_file(&opts, word);
            } else {
                add_glob_results(&opts, word);
            }
            break;
        }
        }
        // Comes after the record or records were added, so the next file starts again from the
        // defaults.
        reset_file_options(&opts);
    }

    // Reported only now, when -V options from both sources have set the verbosity that decides
    // whether the message is shown.
    const char* env = getenv(env_opts_name);
    if (env && *env) {
        nki_report("using %s=%s", env_opts_name, env);
        reported_nyk_opts = nyk_true;
    }

    // The play personality always gets a device as its output. Otherwise leftover options ask for
    // one: a trailing "-t alsa" adds an alsa output, named by AUDIODEV or "default".
    if (nyk_mode == nyk_play)
        add_file(&opts, set_default_device(&opts));
    else if (file_options_given(&opts))
        add_file(&opts, device_name(opts.filetype));
    reset_file_options(&opts);
}

/* --- parsed effects chains --- */

bool is_pseudo_effect(const char* word)
{
    // These words separate chains and are not looked up as effects, so callers test for them
    // beside nyk_find_effect.
    return !strcmp(word, ":") || !strcmp(word, "newfile") || !strcmp(word, "restart");
}

/* Makes room for chain number eff_chain_count and empties it. */
void add_eff_chain(void)
{
    size_t n = eff_chain_count + 1;
    nuser_effects = (size_t*)nki_realloc(nuser_effects, n * sizeof(*nuser_effects));
    user_effargs = (user_effarg_t**)nki_realloc(user_effargs, n * sizeof(*user_effargs));
    user_effargs_size = (size_t*)nki_realloc(user_effargs_size, n * sizeof(*user_effargs_size));
    // nki_realloc leaves the new slots without defined contents. Count and capacity must both be
    // 0, so that new_user_effect finds them equal and makes the first allocation.
    nuser_effects[eff_chain_count] = 0;
    user_effargs[eff_chain_count] = nullptr;
    user_effargs_size[eff_chain_count] = 0;
    chains_allocated = n;
}

// Frees the copied names and arguments, then leaves the slot as an empty chain. Calling it again
// for the same slot is harmless, and the three outer arrays stay allocated.
void free_eff_chain_at(size_t c)
{
    for (size_t i = 0; i < nuser_effects[c]; ++i) {
        user_effarg_t* e = &user_effargs[c][i];
        free(e->name);
        for (int j = 0; j < e->argc; ++j)
            free(e->argv[j]);
        free(e->argv);
    }
    free(user_effargs[c]);
    user_effargs[c] = nullptr;
    nuser_effects[c] = 0;
    user_effargs_size[c] = 0;
}

/* Drops the unused, empty chain at the end. */
void free_last_eff_chain(void)
{
    // eff_chain_count was still the index of the open chain. With that chain gone, the same number
    // is the count of the chains kept.
    free_eff_chain_at(eff_chain_count);
    chains_allocated = eff_chain_count;
}

// The index moves first, because add_eff_chain prepares the slot at eff_chain_count. The chain
// left behind is finished.
void start_next_eff_chain(void)
{
    ++eff_chain_count;
    add_eff_chain();
}

// Appends to the chain being filled, growing it by 8 slots at a time. The returned pointer is into
// that array, so it holds only until the next call, which may move it.
user_effarg_t* new_user_effect(const char* name)
{
    size_t c = eff_chain_count;
    if (nuser_effects[c] == user_effargs_size[c]) {
        user_effargs_size[c] += 8;
        user_effargs[c] = (user_effarg_t*)nki_realloc(user_effargs[c], user_effargs_size[c] *
                                                                           sizeof(**user_effargs));
    }
    user_effarg_t* e = &user_effargs[c][nuser_effects[c]++];
    e->name = nki_strdup(name);
    e->argc = 0;
    e->argv = nullptr;
    e->argv_size = 0;
    return e;
}

// Copies the argument, so the caller's words may be freed or overwritten afterwards. The list has
// no closing null; argc is its only bound.
void add_effect_arg(user_effarg_t* e, const char* arg)
{
    if ((size_t)e->argc == e->argv_size) {
        e->argv_size += 8;
        e->argv = (char**)nki_realloc(e->argv, e->argv_size * sizeof(*e->argv));
    }
    e->argv[e->argc++] = nki_strdup(arg);
}

// Reads words from optstate.ind to argc into the current chain, starting new chains at separators.
// It copies what it keeps. On return the last chain, possibly empty, is still open, and the caller
// decides whether it counts.
void parse_effects(int argc, char** argv)
{
    while (optstate.ind < argc) {
        const char* word = argv[optstate.ind];
        bool has_effects = nuser_effects[eff_chain_count] > 0;
        if (!strcmp(word, ":")) {
            // An empty chain is not closed again, so "gain : : vol" yields two chains and not
            // three.
            if (has_effects)
                start_next_eff_chain();
            ++optstate.ind;
        } else if (!strcmp(word, "newfile") || !strcmp(word, "restart")) {
            // newfile and restart each sit alone in a chain. If the current one has effects, it is
            // closed and the same word is looked at again with ind unmoved; the second pass finds
            // an empty chain and stores it. "gain newfile vol" therefore gives three chains.
            if (has_effects) {
                start_next_eff_chain();
                continue;
            }
            new_user_effect(word);
            if (word[0] == 'n')
                output_method = nyk_multiple;
            start_next_eff_chain();
            ++optstate.ind;
        } else {
            user_effarg_t* e = new_user_effect(word);
            // Arguments run up to the next effect name or separator, so an argument spelled like
            // an effect starts a new effect instead.
            for (++optstate.ind; optstate.ind < argc; ++optstate.ind) {
                const char* arg = argv[optstate.ind];
                if (nyk_find_effect(arg) || is_pseudo_effect(arg))
                    break;
                add_effect_arg(e, arg);
            }
        }
    }
}

// Replaces the chains in memory with those of the file, so effects from the command line are
// discarded. Each line is split and parsed like a command line, and its end also ends its chain.
void read_user_effects(const char* filename)
{
    delete_eff_chains();
    current_eff_chain = 0;
    add_eff_chain();
    nki_report("Reading effects from file `%s'", filename);
    FILE* file = fopen(filename, "r");
    if (!file) {
        nki_fail("Cannot open effects file `%s': %s", filename, strerror(errno));
        exit(1);
    }

    const size_t step = 1024;
    std::vector<char> line(step);
    size_t pos = 0;
    bool last_was_colon = false;
    // pos is how much of an unfinished line the buffer already holds. A first read takes up to
    // 1023 characters; if no line feed is among them, pos becomes 1023, the buffer grows to 2048
    // bytes, and the next read overwrites the NUL and carries on.
    while (fgets(line.data() + pos, (int)(line.size() - pos), file)) {
        size_t len = strlen(line.data() + pos);
        if (len && line[pos + len - 1] == '\n') {
            line[pos + len - 1] = '\0';
            pos = 0;
        } else if (len == line.size() - pos - 1) {
            /* The line did not fit: read the rest into a larger buffer. */
            pos += len;
            line.resize(line.size() + step);
            continue;
        } else {
            /* The file ended without a line feed, or a line holds a NUL. */
            if (ferror(file))
                break;
            nki_fail("Error reading effects file `%s' (not a text file?)", filename);
            exit(1);
        }

        last_was_colon = false;
        int words_count;
        // Null means a blank line. The words point into the line buffer, which the next read
        // reuses; that works because parse_effects copies names and arguments.
        char** words = strtoargv(line.data(), &words_count);
        if (!words)
            continue;
        if (words_count == 1 && !strcmp(words[0], ":"))
            last_was_colon = true;
        // Checked here because parse_effects takes the first word it meets as an effect name
        // without looking it up.
        if (!nyk_find_effect(words[0]) && !is_pseudo_effect(words[0])) {
            nki_fail("Cannot find an effect called `%s'.", words[0]);
            exit(1);
        }
        // This list has no program name in front, so parsing starts at 0.
        optstate.ind = 0;
        parse_effects(words_count, words);
        if (nuser_effects[eff_chain_count] > 0)
            start_next_eff_chain();
        free(words);
    }
    if (ferror(file)) {
        nki_fail("Error reading effects file `%s': %s", filename, strerror(errno));
        exit(1);
    }
    /* A last line that filled the buffer exactly and then met the end of
     * the file has no line feed either. */
    if (pos) {
        nki_fail("Error reading effects file `%s' (not a text file?)", filename);
        exit(1);
    }
    fclose(file);

    // The open chain at the end is empty here. It counts if the last line was ":", so "gain"
    // followed by ":" gives two chains, the second empty. It also counts if the file held no
    // effects, which leaves one empty chain. Otherwise it is dropped.
    if (last_was_colon || eff_chain_count == 0)
        ++eff_chain_count;
    else
        free_last_eff_chain();
}

// Needs eff_chain_count to be a count already. A chain prints as " gain -3, vol 2", with a comma
// between effects and a blank before each argument.
void report_parsed_chains(void)
{
    for (size_t c = 0; c < eff_chain_count; ++c) {
        std::string text;
        for (size_t i = 0; i < nuser_effects[c]; ++i) {
            const user_effarg_t* e = &user_effargs[c][i];
            text += i ? ", " : " ";
            text += e->name;
            for (int j = 0; j < e->argc; ++j) {
                text += ' ';
                text += e->argv[j];
            }
        }
        nki_debug("user effects chain %zu:%s", c, text.empty() ? " (empty)" : text.c_str());
    }
    if (output_method == nyk_multiple)
        nki_debug("numbered output files");
}

/* --- start-up --- */

nyk_mode_t personality(const char* program)
{
    // Room for five letters and the NUL, one more than in "play" and "nyki", so that a longer name
    // cut to fit does not compare equal to them.
    char name[6];
    nyk_basename(name, sizeof(name), program);
    if (!nki_strcasecmp(name, "play"))
        return nyk_play;
    if (!nki_strcasecmp(name, "rec"))
        return nyk_rec;
    if (!nki_strcasecmp(name, "nyki"))
        return nyk_nyki;
    return nyk_nyk;
}

// Registered with atexit, so it also runs on the many exit(1) paths. The flag keeps cleanup from
// running a second time.
void run_cleanup_at_exit(void)
{
    if (!cleanup_called)
        cleanup();
}

/* Finds a replay gain comment of the given kind; the key is matched
 * without regard to case and the number follows the "=". */
bool find_replay_gain(nyk_comments_t comments, rg_mode mode, double* gain)
{
    /* Opus files say R128_TRACK_GAIN in 1/256 dB towards -23 LUFS, 5 dB
     * below the reference of the others. */
    struct kind {
        // The key includes the "=", so the number starts right behind the matched length.
        const char* key;
        // The gain is value * scale + offset. An R128 text of "-1280" gives -1280 / 256 + 5 = 0
        // dB, and "512" gives 2 + 5 = 7 dB.
        double scale, offset;
    };
    const kind kinds[2] = {
        {mode == RG_track ? "REPLAYGAIN_TRACK_GAIN=" : "REPLAYGAIN_ALBUM_GAIN=", 1, 0},
        {mode == RG_track ? "R128_TRACK_GAIN=" : "R128_ALBUM_GAIN=", 1.0 / 256, 5},
    };
    // The REPLAYGAIN key is tried over the whole comment list before the R128 key, so it wins when
    // a file carries both.
    for (const kind& k : kinds) {
        size_t n = strlen(k.key);
        for (char** c = comments; c && *c; ++c)
            if (!nki_strncasecmp(*c, k.key, n)) {
                /* The text comes from the file: a gain that is no number
                 * would turn every sample into garbage, so it counts as no
                 * gain. */
                double value = strtod(*c + n, nullptr);
                if (!std::isfinite(value))
                    continue;
                *gain = value * k.scale + k.offset;
                return true;
            }
    }
    return false;
}

// A comment missing from either file counts as not the same, so untagged files are not taken for
// one album.
bool same_comment(nyk_comments_t a, nyk_comments_t b, const char* key)
{
    const char* x = nyk_find_comment(a, key);
    const char* y = nyk_find_comment(b, key);
    return x && y && !nki_strcasecmp(x, y);
}

// Reads comments through each input's ft, so it has to run after open_inputs.
void set_replay_gain(void)
{
    if (replay_gain_mode == RG_default) {
        replay_gain_mode = RG_off;
        if (is_player) {
            replay_gain_mode = RG_track;
            // Two or more inputs count as an album when the first two agree on artist and album;
            // later inputs are not compared.
            if (input_count >= 2) {
                nyk_comments_t a = files[0]->ft->oob.comments, b = files[1]->ft->oob.comments;
                if (same_comment(a, b, "artist") && same_comment(a, b, "album"))
                    replay_gain_mode = RG_album;
            }
        }
    }
    if (replay_gain_mode == RG_off)
        return;
    for (size_t i = 0; i < input_count; ++i) {
        file_t* f = files[i];
        rg_mode other = replay_gain_mode == RG_track ? RG_album : RG_track;
        // The wanted kind is tried first and the other one as a fallback, with the kind found
        // recorded per file. If neither is there, replay_gain keeps the HUGE_VAL from init_file.
        for (rg_mode mode : {replay_gain_mode, other})
            if (find_replay_gain(f->ft->oob.comments, mode, &f->replay_gain)) {
                f->replay_gain_mode = mode;
                break;
            }
    }
}

// Needs at least one record, because it indexes files[file_count - 1]. choose_combine_method runs
// first and stops the program when there are too few inputs.
void check_file_options(void)
{
    for (size_t i = 0; i < input_count; ++i) {
        if (files[i]->encoding.compression != HUGE_VAL)
            usage("A compression factor can be given only for an output file");
        if (files[i]->oob.comments)
            usage("Comments can be given only for an output file");
    }
    file_t* out = files[file_count - 1];
    if (out->volume != HUGE_VAL)
        usage("-v can be given only for an input file;\n"
              "\tuse the `gain' or `vol' effect to set the output file volume");
    if (out->signal.length != 0)
        usage("--ignore-length can be given only for an input file");
}

// Settles nyk_default: a player plays its inputs in sequence, anything else concatenates them. It
// depends on is_player and input_count being set. A sequence of one input is treated as
// concatenation.
void choose_combine_method(void)
{
    if (combine_method == nyk_default)
        combine_method = is_player ? nyk_sequence : nyk_concatenate;
    if (combine_method == nyk_sequence && input_count == 1)
        combine_method = nyk_concatenate;
    // The mixing, merging and multiplying methods need two inputs, the other two methods just one.
    size_t min_inputs = combine_method == nyk_sequence || combine_method == nyk_concatenate ? 1 : 2;
    if (input_count < min_inputs)
        usage("Not enough input filenames specified");
}

} // namespace

// Without a number each call adds one level; with a number the level is set outright.
void set_verbosity(const char* arg)
{
    nyk_globals_t* g = nyk_get_globals();
    if (!arg) {
        ++g->verbosity;
        return;
    }
    int i;
    if (!parse_int(arg, &i) || i < 0) {
        // Set before the message, so that it is printed even if an earlier -V0 had silenced
        // failures.
        g->verbosity = 2;
        nki_fail("Verbosity value `%s' is not a non-negative integer", arg);
        exit(1);
    }
    g->verbosity = (unsigned)i;
}

// Walks chains_allocated and not eff_chain_count, which during parsing is one less than the
// records that exist. Everything ends null or 0, so add_eff_chain can start again from there.
void delete_eff_chains(void)
{
    for (size_t c = 0; c < chains_allocated; ++c)
        free_eff_chain_at(c);
    free(nuser_effects);
    free(user_effargs);
    free(user_effargs_size);
    nuser_effects = nullptr;
    user_effargs = nullptr;
    user_effargs_size = nullptr;
    chains_allocated = 0;
    eff_chain_count = 0;
}

// Splits s in place into words, handling quotes and backslashes. The words point into s and the
// caller frees just the returned array. A blank string gives null with *argc 0.
char** strtoargv(char* s, int* argc)
{
    bool squote = false, dquote = false;
    char** argv = nullptr;
    size_t capacity = 0;
    *argc = 0;
    while (*s) {
        while (isspace((unsigned char)*s))
            ++s;
        if (!*s)
            break;
        // Keeps a slot spare for the closing null: with capacity 8, storing the eighth word
        // already grows the array to 16.
        if ((size_t)*argc + 1 >= capacity) {
            capacity = capacity ? capacity * 2 : 8;
            argv = (char**)nki_realloc(argv, capacity * sizeof(*argv));
        }
        argv[(*argc)++] = s;
        // t writes while s reads. Dropping quotes and backslashes only makes the text shorter, so
        // t never passes s.
        char* t = s;
        bool esc = false;
        // A blank ends a word only outside quotes, and a quote may open in mid-word: a"b c"d
        // becomes the single word ab cd. An unclosed quote runs to the end of the string.
        for (; *s && (esc || squote || dquote || !isspace((unsigned char)*s)); ++s) {
            if (esc) {
                /* The escaped character is taken as it is. */
                *t++ = *s;
                esc = false;
            } else if (*s == '"' && !squote) {
                dquote = !dquote;
            } else if (*s == '\'' && !dquote) {
                // A quote of one kind is ordinary text inside the other kind, which the tests on
                // the opposite flag ensure.
                squote = !squote;
            } else if (*s == '\\' && s[1] && !squote && (!dquote || s[1] == '"')) {
                // A backslash stays as text inside single quotes, at the very end of the string,
                // and inside double quotes unless a double quote follows it.
                esc = true;
            } else {
                *t++ = *s;
            }
        }
        // Must come before the NUL is written. In a word without quotes t and s are equal, so the
        // NUL would land on the blank and end the outer loop after the first word.
        if (*s)
            ++s; /* the blank that ended the word */
        *t = '\0';
    }
    if (argv)
        argv[*argc] = nullptr;
    return argv;
}

// Prints a message if its level is within the current verbosity, in the form "program TAG
// subsystem: text" on standard error.
void frontend_output_message(unsigned level, const char* subsystem, const char* fmt, va_list ap)
{
    static const char* const tags[] = {"FAIL", "WARN", "INFO", "DBUG"};
    if (nyk_get_globals()->verbosity < level)
        return;
    char base_name[128];
    if (!nyk_basename(base_name, sizeof(base_name), subsystem ? subsystem : ""))
        base_name[0] = '\0';
    // Levels 1 to 4 map to FAIL, WARN, INFO and DBUG; higher ones are DBUG too, and level 0 is
    // kept from wrapping below zero.
    unsigned tag = level ? std::min(level - 1, 3u) : 0;
    fprintf(stderr, "%s %s %s: ", myname, tags[tag], base_name);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

// Picks the personality, handles the two modes that run no chain, then gathers files, opens the
// inputs, gathers effects and hands over to process_all. The files must come before the effects,
// since the file scan decides where the effects begin.
int main(int argc, char** argv)
{
    gettimeofday(&load_timeofday, nullptr);
    static char* no_args[] = {const_cast<char*>("nyk"), nullptr};
    // A process can be started with an empty argument list. The substitute is static and ends in
    // null like a real argv, so later code may index it as usual.
    if (argc < 1 || !argv[0]) {
        argc = 1;
        argv = no_args;
    }
    myname = argv[0];
    // Installed before nyk_init, so that a failure there is already printed in the front end's
    // format.
    nyk_get_globals()->output_message_handler = frontend_output_message;

    nyk_mode = personality(argv[0]);
    if (nyk_mode == nyk_nyk && argc > 1 &&
        (!strcmp(argv[1], "--i") || !strcmp(argv[1], "--info"))) {
        // Removes argv[1] and carries the closing null along. For "nyk --info a.wav" argc is 3,
        // and the two entries moved are a.wav and the null.
        memmove(argv + 1, argv + 2, (size_t)(argc - 1) * sizeof(*argv));
        --argc;
        nyk_mode = nyk_nyki;
    }

    if (nyk_init() != NYK_SUCCESS) {
        nki_fail("Failed to initialize effects library");
        exit(1);
    }
    /* The channels of per-channel effects run in parallel unless
     * --single-threaded says otherwise (the engine uses no worker on a
     * machine of one core, or for one channel). */
    nyk_get_globals()->use_threads = nyk_true;

    stdin_is_a_tty = isatty(STDIN_FILENO) ? nyk_true : nyk_false;
    // isatty sets errno when standard input is no terminal; clearing it keeps that value out of
    // later messages that print errno.
    errno = 0;
    atexit(run_cleanup_at_exit);

    /* --replay-gain-scan MODE FILE... is a job of its own: it tags the
     * files and runs no chain. */
    if (nyk_mode == nyk_nyk) {
        /* Only -V may come before it. */
        int at = 1;
        while (at < argc && !strncmp(argv[at], "-V", 2))
            ++at;
        // Asks for at + 1 < argc, so the mode word read below exists.
        if (at + 1 < argc && !strcmp(argv[at], "--replay-gain-scan")) {
            // "-V3" passes "3" on, and a bare "-V" passes null, which raises the level by one.
            for (int i = 1; i < at; ++i)
                set_verbosity(argv[i][2] ? argv[i] + 2 : nullptr);
            const nki_enum_item* mode = nki_find_enum_text(argv[at + 1], rg_modes, 0);
            if (!mode || mode->value == RG_off) {
                nki_fail("--replay-gain-scan takes track or album, not `%s'", argv[at + 1]);
                exit(1);
            }
            // For "nyk -V3 --replay-gain-scan track a b", argc is 6 and at is 2, which leaves 2
            // files starting at argv[4].
            exit(replay_gain_scan((rg_mode)mode->value, argc - at - 2, argv + at + 2));
        }
    }

    if (nyk_mode == nyk_nyki) {
        int failures = nyki(argc, argv);
        /* A count past 255 would wrap into a success status. */
        exit(std::min(failures, 255));
    }

    parse_options_and_filenames(argc, argv);
    if (nyk_get_globals()->verbosity > 2)
        display_NyK_version(stderr);

    // The test for 0 keeps the unsigned subtraction from wrapping to a huge count when no file was
    // named.
    input_count = file_count ? file_count - 1 : 0;
    if (file_count) {
        const file_t* out = files[file_count - 1];
        // The program acts as a player when the output's format is a real device, whatever name it
        // was started under. This must be known before the combine method and the replay gain mode
        // are chosen.
        const nyk_format_handler_t* h = nyk_write_handler(out->filename, out->filetype, nullptr);
        is_player = h && (h->flags & NYK_FILE_DEVICE) && !(h->flags & NYK_FILE_VIRTUAL) ? nyk_true
                                                                                        : nyk_false;
    }

    choose_combine_method();
    check_file_options();

    // Interrupts are ignored while the inputs are opened and their gains read; the default action
    // comes back after that.
    signal(SIGINT, SIG_IGN);
    open_inputs();
    set_replay_gain();
    signal(SIGINT, SIG_DFL);

    // parse_effects writes into an existing chain, so the first one has to be made before it.
    add_eff_chain();
    parse_effects(argc, argv);
    // Turns the index of the last chain into a count. That chain is included even when empty, so a
    // command line without effects still has one chain.
    ++eff_chain_count;

    const file_t* out = files[file_count - 1];
    // With -q, no effects in the first chain and a null output, there is nothing to process: the
    // inputs are reported and the program ends. An effects file has not been read yet and does not
    // change this.
    if (show_progress == nyk_option_no && nuser_effects[0] == 0 && out->filetype &&
        !strcmp(out->filetype, "null")) {
        for (size_t i = 0; i < input_count; ++i)
            report_file_info(files[i]);
        exit(0);
    }

    nyk_globals_t* g = nyk_get_globals();
    // Each run gets a different random seed from the clock unless -R was given, in which case
    // ranqd1 keeps the value it already has.
    if (!g->repeatable) {
        struct timeval now;
        gettimeofday(&now, nullptr);
        g->ranqd1 = (int32_t)((int64_t)now.tv_sec - (int64_t)now.tv_usec);
    }

    ofile_signal_options = out->signal;
    ofile_encoding_options = out->encoding;

    // Comes after the command line was parsed, as its chains replace the ones found there.
    // read_user_effects leaves a count behind, so no further increment is needed.
    if (effects_filename)
        read_user_effects(effects_filename);
    report_parsed_chains();

    process_all();
}
