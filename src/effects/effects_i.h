/* What the effects share: argument helpers, usage, wave tables, auxiliary files. */
#ifndef NKI_EFFECTS_I_H
#define NKI_EFFECTS_I_H

#include "core/messages.h"
#include "core/util.h"
#include "nyk/nyk.h"

#include <climits>
#include <cstdio>

/* The module an effect's messages are attributed to: its name. */
const char* nki_effect_module(const nyk_effect_t* effp);

/* What a flow or drain returns when it failed rather than reached the end
 * of its stream: the system's error number when one is known. */
inline int nki_effect_failed(int err) { return err > 0 ? err : NYK_EINVAL; }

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

#endif
