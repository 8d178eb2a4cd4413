/* libnyk internal helpers shared by the library core, the format handlers
 * and the effects: messages, allocation, option scanning, name tables, text
 * utilities, byte-level I/O, the raw codec and the effect argument helpers.
 */
#ifndef NYK_I_H
#define NYK_I_H

#include "nyk/nyk.h"

#include <climits>
#include <cstdio>

#define NKI_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* ------------------------------------------------------------------------
 * Messages.  Every message goes through nki_message, which names the module
 * it is attributed to (the printers strip a directory and an extension).
 * The macros below name the source file's module: by default the file
 * itself, or NKI_SUBSYSTEM where a file defines it before including (the
 * front end speaks as "nyk").  Code that speaks for an effect names it with
 * nki_effect_module(effp).
 * ---------------------------------------------------------------------- */

typedef enum nki_level_t {
    nki_level_fail = 1,
    nki_level_warn = 2,
    nki_level_report = 3,
    nki_level_debug = 4,
    nki_level_debug_more = 5,
    nki_level_debug_most = 6
} nki_level_t;

/* Records the module as the current subsystem and hands the message to the
 * installed handler, if any. */
void nki_message(const char* module, unsigned level, const char* fmt, ...) NKI_PRINTF(3, 4);
void nki_vmessage(const char* module, unsigned level, const char* fmt, va_list ap) NKI_PRINTF(3, 0);
/* The module an effect's messages are attributed to: its name. */
const char* nki_effect_module(const nyk_effect_t* effp);

#ifndef NKI_SUBSYSTEM
#define NKI_SUBSYSTEM __FILE__
#endif

#define nki_fail(...) nki_message(NKI_SUBSYSTEM, nki_level_fail, __VA_ARGS__)
#define nki_warn(...) nki_message(NKI_SUBSYSTEM, nki_level_warn, __VA_ARGS__)
#define nki_report(...) nki_message(NKI_SUBSYSTEM, nki_level_report, __VA_ARGS__)
#define nki_debug(...) nki_message(NKI_SUBSYSTEM, nki_level_debug, __VA_ARGS__)
#define nki_debug_more(...) nki_message(NKI_SUBSYSTEM, nki_level_debug_more, __VA_ARGS__)
#define nki_debug_most(...) nki_message(NKI_SUBSYSTEM, nki_level_debug_most, __VA_ARGS__)

/* The same at a fixed level for the module that is already the current
 * subsystem; kept for callers outside the library. */
void nki_fail_impl(const char* fmt, ...) NKI_PRINTF(1, 2);
void nki_warn_impl(const char* fmt, ...) NKI_PRINTF(1, 2);
void nki_report_impl(const char* fmt, ...) NKI_PRINTF(1, 2);
void nki_debug_impl(const char* fmt, ...) NKI_PRINTF(1, 2);
void nki_debug_more_impl(const char* fmt, ...) NKI_PRINTF(1, 2);
void nki_debug_most_impl(const char* fmt, ...) NKI_PRINTF(1, 2);

/* The library's default message handler: "module: text" on stderr. */
void output_message(unsigned level, const char* filename, const char* fmt, va_list ap);

/* ------------------------------------------------------------------------
 * Allocation: never returns null; exhaustion ends the process with
 * "out of memory" and exit status 2.
 * ---------------------------------------------------------------------- */

void* nki_malloc(size_t size);
void* nki_calloc(size_t n, size_t size);
void* nki_realloc(void* ptr, size_t newsize);
char* nki_strdup(const char* text);
#define nki_free free
/* Installed by nyk_init so that container growth inside modules takes the
 * same road as the wrappers. */
void nki_install_new_handler(void);

/* ------------------------------------------------------------------------
 * Random numbers: x <- 1664525 x + 1013904223 (mod 2^32).
 * ---------------------------------------------------------------------- */

int32_t nki_ranqd1_step(void);

/* ------------------------------------------------------------------------
 * Option scanner
 * ---------------------------------------------------------------------- */

typedef enum nki_option_arg_t {
    nki_option_arg_none = 0,
    nki_option_arg_required = 1,
    nki_option_arg_optional = 2
} nki_option_arg_t;

typedef enum nki_getopt_flags_t {
    nki_getopt_flag_none = 0,
    nki_getopt_flag_opterr = 1,
    nki_getopt_flag_longonly = 2
} nki_getopt_flags_t;

typedef struct nki_option_t {
    const char* name;
    nki_option_arg_t has_arg;
    int* flag;
    int val;
} nki_option_t;

typedef struct nki_getopt_t {
    int argc;
    char* const* argv;
    const char* shortopts;
    const nki_option_t* longopts;
    nki_getopt_flags_t flags;
    const char* curpos;
    int ind;
    int opt;
    char* arg;
    int lngind;
} nki_getopt_t;

void nki_getopt_init(int argc, char* const* argv, const char* shortopts,
                     const nki_option_t* longopts, nki_getopt_flags_t flags, int first,
                     nki_getopt_t* state);
int nki_getopt(nki_getopt_t* state);

/* ------------------------------------------------------------------------
 * Small facts about signals, encodings and names
 * ---------------------------------------------------------------------- */

/* Whether a signal length is a count: 0 (not specified) and the markers
 * NYK_LENGTH_UNKNOWN and NYK_LENGTH_IGNORE are not. */
inline bool nki_length_known(uint64_t length)
{
    return length != 0 && length != NYK_LENGTH_UNKNOWN && length != NYK_LENGTH_IGNORE;
}
/* The length as a count, 0 when it is none. */
inline uint64_t nki_known_length(uint64_t length) { return nki_length_known(length) ? length : 0; }

/* floor(n * out_rate / in_rate + 0.5): the samples a rate change makes of
 * n, exactly (in integers) when both rates are whole numbers, as resampling
 * delivers them. */
uint64_t nki_resampled_length(uint64_t n, double in_rate, double out_rate);

/* The long description of an encoding; empty for "unknown" and for values
 * outside the table. */
const char* nki_encoding_desc(unsigned encoding);

/* Names that the stream layer fetches with the downloader. */
nyk_bool nki_is_url(const char* name);

/* ------------------------------------------------------------------------
 * Name tables and text utilities
 * ---------------------------------------------------------------------- */

typedef struct nki_enum_item {
    const char* text;
    unsigned value;
} nki_enum_item;

#define NKI_ENUM_ITEM(prefix, item)                                                                \
    {                                                                                              \
#item, prefix##item                                                                        \
    }

typedef enum nki_find_enum_item_flags {
    nki_find_enum_item_none = 0,
    nki_find_enum_item_case_sensitive = 1
} nki_find_enum_item_flags;

const nki_enum_item* nki_find_enum_text(const char* text, const nki_enum_item* items, int flags);
const nki_enum_item* nki_find_enum_value(unsigned value, const nki_enum_item* items);
int nki_enum_option(int c, const char* arg, const nki_enum_item* items);

int nki_strcasecmp(const char* a, const char* b);
int nki_strncasecmp(const char* a, const char* b, size_t n);
nyk_bool nki_strends(const char* text, const char* end);
const char* nki_find_file_extension(const char* path);
const char* nki_sigfigs3(double number);
const char* nki_sigfigs3p(double percentage);
/* A sample rate as people and scripts read it: a whole number of hertz in
 * full (2822400, never 2.8224e+06), any other as %g.  Rotating buffers as
 * nki_sigfigs3. */
const char* nki_rate_text(double rate_hz);
FILE* nki_tmpfile(void);
/* What a flow or drain returns when it failed rather than reached the end
 * of its stream: the system's error number when one is known. */
inline int nki_effect_failed(int err) { return err > 0 ? err : NYK_EINVAL; }
/* The directory for temporary files: --temp, else TMPDIR, else /tmp. */
const char* nki_tmp_dir(void);

/* True when the output stream writes a replacement for a file that existed
 * when it was opened (closing it successfully puts the new data in place;
 * discarding it leaves the original as it was). */
nyk_bool nki_output_replaces_file(const nyk_format_t* ft);
/* Removes the replacement files of outputs still open, which would
 * otherwise be left behind as hidden siblings.  Safe in a signal handler
 * that ends the program. */
void nki_remove_unfinished_outputs(void);

typedef void (*nki_dlptr)(void);
typedef void* nki_dlhandle;
typedef struct nki_dlfunction_info {
    const char* name;
    nki_dlptr static_func;
    nki_dlptr stub_func;
} nki_dlfunction_info;

int nki_open_dllibrary(int show_error_on_failure, const char* library_description,
                       const char* const library_names[], const nki_dlfunction_info func_infos[],
                       nki_dlptr selected_funcs[], nki_dlhandle* pdl);
void nki_close_dllibrary(nki_dlhandle dl);

/* ------------------------------------------------------------------------
 * Byte-level I/O on a stream; values move between file and host order by
 * encoding.reverse_bytes alone.
 * ---------------------------------------------------------------------- */

int nki_fail_errno(nyk_format_t* ft, int code, const char* fmt, ...) NKI_PRINTF(3, 4);

size_t nki_readbuf(nyk_format_t* ft, void* buf, size_t len);
size_t nki_writebuf(nyk_format_t* ft, const void* buf, size_t len);
int nki_readchars(nyk_format_t* ft, char* chars, size_t len);
int nki_reads(nyk_format_t* ft, char* text, size_t len);
int nki_writes(nyk_format_t* ft, const char* text);
int nki_padbytes(nyk_format_t* ft, size_t n);
int nki_skipbytes(nyk_format_t* ft, size_t n);

size_t nki_read_b_buf(nyk_format_t* ft, uint8_t* buf, size_t len);
size_t nki_read_w_buf(nyk_format_t* ft, uint16_t* buf, size_t len);
size_t nki_read_3_buf(nyk_format_t* ft, uint32_t* buf, size_t len);
size_t nki_read_dw_buf(nyk_format_t* ft, uint32_t* buf, size_t len);
size_t nki_read_qw_buf(nyk_format_t* ft, uint64_t* buf, size_t len);
size_t nki_read_f_buf(nyk_format_t* ft, float* buf, size_t len);
size_t nki_read_df_buf(nyk_format_t* ft, double* buf, size_t len);
/* The writers convert the caller's buffer in place (except the 24-bit one). */
size_t nki_write_b_buf(nyk_format_t* ft, uint8_t* buf, size_t len);
size_t nki_write_w_buf(nyk_format_t* ft, uint16_t* buf, size_t len);
size_t nki_write_3_buf(nyk_format_t* ft, uint32_t* buf, size_t len);
size_t nki_write_dw_buf(nyk_format_t* ft, uint32_t* buf, size_t len);
size_t nki_write_qw_buf(nyk_format_t* ft, uint64_t* buf, size_t len);
size_t nki_write_f_buf(nyk_format_t* ft, float* buf, size_t len);
size_t nki_write_df_buf(nyk_format_t* ft, double* buf, size_t len);

int nki_readb(nyk_format_t* ft, uint8_t* b);
int nki_readw(nyk_format_t* ft, uint16_t* w);
int nki_read3(nyk_format_t* ft, uint32_t* u3);
int nki_readdw(nyk_format_t* ft, uint32_t* dw);
int nki_readqw(nyk_format_t* ft, uint64_t* qw);
int nki_readf(nyk_format_t* ft, float* f);
int nki_readdf(nyk_format_t* ft, double* d);
int nki_writeb(nyk_format_t* ft, unsigned b);
int nki_writesb(nyk_format_t* ft, signed b);
int nki_writew(nyk_format_t* ft, unsigned w);
int nki_writesw(nyk_format_t* ft, signed w);
int nki_write3(nyk_format_t* ft, unsigned u3);
int nki_writedw(nyk_format_t* ft, unsigned dw);
int nki_writeqw(nyk_format_t* ft, uint64_t qw);
int nki_writef(nyk_format_t* ft, double f);
int nki_writedf(nyk_format_t* ft, double d);

uint64_t nki_tell(nyk_format_t* ft);
void nki_rewind(nyk_format_t* ft);
int nki_eof(nyk_format_t* ft);
int nki_error(nyk_format_t* ft);
int nki_flush(nyk_format_t* ft);
void nki_clearerr(nyk_format_t* ft);
int nki_unreadb(nyk_format_t* ft, unsigned b);
uint64_t nki_filelength(nyk_format_t* ft);
int nki_seeki(nyk_format_t* ft, int64_t offset, int whence);
int nki_offset_seek(nyk_format_t* ft, uint64_t byte_offset, uint64_t to_sample);

extern const uint8_t nki_bits_reversed[256];

int nki_check_read_params(nyk_format_t* ft, unsigned channels, nyk_rate_t rate,
                          nyk_encoding_t encoding, unsigned bits_per_sample, uint64_t num_samples,
                          nyk_bool check_length);
void nki_set_signal_defaults(nyk_format_t* ft);

/* All entries joined by line feeds, in a new text (empty for no comments). */
char* nki_cat_comments(nyk_comments_t comments);

/* ------------------------------------------------------------------------
 * Raw codec
 * ---------------------------------------------------------------------- */

size_t nki_rawread(nyk_format_t* ft, nyk_sample_t* buf, size_t nsamp);
size_t nki_rawwrite(nyk_format_t* ft, const nyk_sample_t* buf, size_t nsamp);
int nki_rawseek(nyk_format_t* ft, uint64_t offset);
int nki_rawstart(nyk_format_t* ft, nyk_bool default_rate, nyk_bool default_channels,
                 nyk_bool default_length, nyk_encoding_t encoding, unsigned size);

/* ------------------------------------------------------------------------
 * Effect helpers
 * ---------------------------------------------------------------------- */

int nki_flow_copy(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
                  size_t* osamp);
int nki_effect_set_imin(nyk_effect_t* effp, size_t imin);
/* The stream a library pseudo-effect gets as its single argument (argv[1])
 * when it is open in `mode` ('r' or 'w'); null otherwise, without a message. */
nyk_format_t* nki_stream_argument(int argc, char* argv[], char mode);
int nki_usage(nyk_effect_t* effp);
const char* nki_usage_lines(char** cache, const char* const lines[], size_t n);
#define NKI_USAGE_LINES(lines) nki_usage_lines(&usage_cache, lines, sizeof(lines) / sizeof(*lines))

const char* nki_parsesamples(nyk_rate_t rate, const char* text, uint64_t* samples, int def);
const char* nki_parseposition(nyk_rate_t rate, const char* text, uint64_t* samples, uint64_t latest,
                              uint64_t end, int def);
int nki_parse_note(const char* text, char** end);
double nki_parse_frequency_k(const char* text, char** end, int key);
#define nki_parse_frequency(t, e) nki_parse_frequency_k(t, e, INT_MAX)

typedef enum nki_wave_t { NYK_WAVE_SINE = 0, NYK_WAVE_TRIANGLE = 1 } nki_wave_t;
typedef enum nyk_data_t { NYK_SHORT = 0, NYK_INT = 1, NYK_FLOAT = 2, NYK_DOUBLE = 3 } nyk_data_t;
const nki_enum_item* nki_get_wave_enum(void);
void nki_generate_wave_table(nki_wave_t wave_type, nyk_data_t data_type, void* table,
                             size_t table_size, double min, double max, double phase);
FILE* nki_open_input_file(nyk_effect_t* effp, const char* filename, nyk_bool text_mode);

int nki_effects_init(void);
int nki_effects_quit(void);

#define NKI_IS_BIGENDIAN (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)

/* DSP helpers (FFT lengths, windows, filter design, sample conversion). */
#include "dsp/dsp.h"

#endif
