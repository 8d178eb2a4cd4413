/* Small facts about signals and encodings, name tables and text utilities. */
#ifndef NKI_CORE_UTIL_H
#define NKI_CORE_UTIL_H

#include "nyk/nyk.h"

#include <climits>
#include <cstdio>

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

/* A rate that is a whole number of hertz, as a 32-bit count holds it. */
inline bool nki_whole_rate(double r)
{
    return r >= 1 && r <= 4294967295.0 && r == (double)(uint64_t)r;
}

/* floor(n * out_rate / in_rate + 0.5): the samples a rate change makes of
 * n, exactly (in integers) when both rates are whole numbers, as resampling
 * delivers them. */
uint64_t nki_resampled_length(uint64_t n, double in_rate, double out_rate);

/* The long description of an encoding; empty for "unknown" and for values
 * outside the table. */
const char* nki_encoding_desc(unsigned encoding);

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
/* The directory for temporary files: --temp, else TMPDIR, else /tmp. */
const char* nki_tmp_dir(void);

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

#define NKI_IS_BIGENDIAN (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)

#endif
