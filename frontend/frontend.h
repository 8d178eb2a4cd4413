/* State and operations shared by the modules of the command-line front end:
 * entry and option parsing (main.cpp), the processing driver (driver.cpp),
 * the progress display (progress.cpp), file information (info.cpp) and help
 * output (help.cpp).  Everything here is a single process-wide
 * instance used from the one thread.
 */
#ifndef NYK_FRONTEND_H
#define NYK_FRONTEND_H

#include "core/getopt.h"
#include "core/messages.h"
#include "core/util.h"
#include "nyk/nyk.h"

#include <sys/time.h>

typedef enum nyk_mode_t { nyk_nyk, nyk_play, nyk_rec, nyk_nyki } nyk_mode_t;

typedef enum combine_method_t {
    nyk_sequence,
    nyk_concatenate,
    nyk_mix,
    nyk_mix_power,
    nyk_merge,
    nyk_multiply,
    nyk_default
} combine_method_t;

typedef enum output_method_t { nyk_single, nyk_multiple } output_method_t;

typedef enum rg_mode { RG_off, RG_track, RG_album, RG_default } rg_mode;

typedef struct file_t {
    char* filename;
    const char* filetype;
    nyk_signalinfo_t signal;
    nyk_encodinginfo_t encoding;
    double volume;
    double replay_gain;
    nyk_oob_t oob;
    nyk_bool no_glob;
    nyk_format_t* ft;
    uint64_t volume_clips;
    rg_mode replay_gain_mode;
} file_t;

typedef struct user_effarg_t {
    char* name;
    int argc;
    char** argv;
    size_t argv_size;
} user_effarg_t;

/* --- entry and options (main.cpp) --- */
extern nyk_mode_t nyk_mode;
extern file_t** files;
extern size_t file_count;
extern size_t input_count;
extern combine_method_t combine_method;
extern output_method_t output_method;
extern rg_mode replay_gain_mode;
extern nyk_option_t show_progress;
extern nyk_bool no_clobber, interactive, uservolume, no_dither, is_guarded, do_guarded_norm,
    is_player, stdin_is_a_tty;
extern char* norm_level;
extern char* play_rate_arg;
extern char* effects_filename;
extern const char* myname;
extern struct timeval load_timeofday;
extern nki_getopt_t optstate;

extern size_t eff_chain_count;
extern size_t current_eff_chain;
extern size_t* nuser_effects;
extern user_effarg_t** user_effargs;
extern size_t* user_effargs_size;

extern const nki_enum_item rg_modes[];

/* Whether "using NYK_OPTS=..." was issued, so the clean-up does not repeat it. */
extern nyk_bool reported_nyk_opts;

void delete_eff_chains(void);
/* -V: without a level one more, with one exactly that (exit 1 when it is
 * not a non-negative integer). */
void set_verbosity(const char* level);
/* Splits a line into words in place (quotes and backslashes as in a shell,
 * without expansions).  Returns a null-terminated vector of pointers into
 * the text, which the caller frees, or null when there are no words. */
char** strtoargv(char* text, int* argc);
/* The front end's message printer, installed as the library's handler. */
void frontend_output_message(unsigned level, const char* subsystem, const char* fmt, va_list ap);

/* --- processing driver (driver.cpp) --- */
extern nyk_signalinfo_t combiner_signal;
extern nyk_encodinginfo_t combiner_encoding;
extern nyk_signalinfo_t ofile_signal_options;
extern nyk_encodinginfo_t ofile_encoding_options;
extern size_t current_input;
extern uint64_t input_wide_samples;
extern uint64_t read_wide_samples;
extern uint64_t output_samples;
extern uint64_t mixing_clips;
extern nyk_bool input_eof, output_eof;
extern volatile nyk_bool user_abort, user_skip;
extern nyk_effects_chain_t* effects_chain;
extern nyk_bool success, cleanup_called;

/* Opens every input, last first (exit status 2 when one cannot be opened). */
void open_inputs(void);
/* Runs the chains until the inputs are exhausted or the user aborts; exits. */
[[noreturn]] void process_all(void);
/* Releases everything and deletes a half-written output after a failure. */
void cleanup(void);

/* --- progress display (progress.cpp) --- */
extern nyk_sample_t omax[2], omin[2];
int update_status(nyk_bool all_done, void* client_data);
nyk_bool since(struct timeval* then, double secs, nyk_bool always_reset);

/* --- file information (info.cpp) --- */
const char* str_time(double seconds);
const char* size_and_bitrate(nyk_format_t* ft, const char** text);
void display_file_info(nyk_format_t* ft, file_t* f, nyk_bool full);
void report_file_info(file_t* f);
int nyki(int argc, char** argv);

/* --- ReplayGain tagging (rgscan.cpp) --- */
/* Tags the files given; the exit status. */
int replay_gain_scan(rg_mode mode, int argc, char** argv);

/* --- help and version (help.cpp) --- */
void display_NyK_version(FILE* file);
void display_supported_formats(FILE* out);
void display_supported_effects(FILE* out);
void usage_format1(const nyk_format_handler_t* handler);
[[noreturn]] void usage_effect(const char* name);
[[noreturn]] void usage_format(const char* name);
/* The usage text after the message (may be null) printed at fail level;
 * exits with 1 when a message was given, else 0. */
[[noreturn]] void usage(const char* message);
/* After a failure to take the command line: when one of the file names
 * given so far is no existing path but looks like an effect's name, says so
 * (for the first such name). */
void hint_effect_name();

#endif
