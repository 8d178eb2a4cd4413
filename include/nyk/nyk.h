/* libnyk public interface: the sample model, stream records, format handler
 * and effect records, and the library operations.
 *
 * Records here are plain structures so that handlers and effects stay tables
 * of operations with private state of a declared size.  No operation throws;
 * every failure comes back as NYK_EOF (or an error code) with the reason kept
 * in the stream's nyk_errno/nyk_errstr.
 */
#ifndef NYK_H
#define NYK_H

#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

/* ------------------------------------------------------------------------
 * Samples and small types
 * ---------------------------------------------------------------------- */

typedef int32_t nyk_sample_t;
typedef double nyk_rate_t;

#define NYK_SAMPLE_BITS 32
#define NYK_SAMPLE_MAX ((nyk_sample_t)0x7FFFFFFF)
#define NYK_SAMPLE_MIN ((nyk_sample_t)(-0x7FFFFFFF - 1))

#include "nyk/nyk_version.h" /* NYK_LIB_VERSION_CODE, from the build */
#define NYK_LIB_VERSION(a, b, c) (((a) << 16) + ((b) << 8) + (c))

typedef enum { nyk_false = 0, nyk_true = 1, nyk_bool_dummy = -1 } nyk_bool;
typedef enum { nyk_option_no = 0, nyk_option_yes = 1, nyk_option_default = 2 } nyk_option_t;

/* All 64 bits set: the length cannot be known in advance. */
#define NYK_LENGTH_UNKNOWN (~(uint64_t)0)
/* Set by a caller opening an input: discard the length the header states. */
#define NYK_LENGTH_IGNORE (~(uint64_t)1)

typedef struct nyk_signalinfo_t {
    nyk_rate_t rate;   /* 0 = not specified */
    unsigned channels; /* 0 = not specified */
    unsigned precision;
    uint64_t length; /* samples of all channels; 0 = not specified */
    double* mult;    /* headroom multiplier, not owned, may be null */
} nyk_signalinfo_t;

typedef enum nyk_encoding_t {
    NYK_ENCODING_UNKNOWN = 0,
    NYK_ENCODING_SIGN2,
    NYK_ENCODING_UNSIGNED,
    NYK_ENCODING_FLOAT,
    NYK_ENCODING_FLOAT_TEXT,
    NYK_ENCODING_FLAC,
    NYK_ENCODING_HCOM,
    NYK_ENCODING_WAVPACK,
    NYK_ENCODING_WAVPACKF,
    NYK_ENCODING_ULAW,
    NYK_ENCODING_ALAW,
    NYK_ENCODING_G721,
    NYK_ENCODING_G723,
    NYK_ENCODING_CL_ADPCM,
    NYK_ENCODING_CL_ADPCM16,
    NYK_ENCODING_MS_ADPCM,
    NYK_ENCODING_IMA_ADPCM,
    NYK_ENCODING_OKI_ADPCM,
    NYK_ENCODING_DPCM,
    NYK_ENCODING_DWVW,
    NYK_ENCODING_DWVWN,
    NYK_ENCODING_GSM,
    NYK_ENCODING_MP3,
    NYK_ENCODING_VORBIS,
    NYK_ENCODING_AMR_WB,
    NYK_ENCODING_AMR_NB,
    NYK_ENCODING_CVSD,
    NYK_ENCODING_LPC10,
    NYK_ENCODING_OPUS,
    NYK_ENCODING_DSD,
    NYK_ENCODINGS
} nyk_encoding_t;

typedef enum nyk_encodings_flags_t {
    nyk_encodings_none = 0,
    nyk_encodings_lossy1 = 1,
    nyk_encodings_lossy2 = 2
} nyk_encodings_flags_t;

typedef struct nyk_encodings_info_t {
    nyk_encodings_flags_t flags;
    const char* name;
    const char* desc;
} nyk_encodings_info_t;

typedef struct nyk_encodinginfo_t {
    nyk_encoding_t encoding;
    unsigned bits_per_sample;
    double compression; /* +infinity = not specified */
    nyk_option_t reverse_bytes;
    nyk_option_t reverse_nibbles;
    nyk_option_t reverse_bits;
    nyk_bool opposite_endian;
} nyk_encodinginfo_t;

unsigned nyk_precision(nyk_encoding_t encoding, unsigned bits_per_sample);
const nyk_encodings_info_t* nyk_get_encodings_info(void);
void nyk_init_encodinginfo(nyk_encodinginfo_t* e);

/* Comments: a null-terminated array of owned "key=value" texts. */
typedef char** nyk_comments_t;

typedef struct nyk_loopinfo_t {
    uint64_t start;
    uint64_t length;
    unsigned count;
    unsigned char type;
} nyk_loopinfo_t;

typedef struct nyk_instrinfo_t {
    signed char MIDInote;
    signed char MIDIlow;
    signed char MIDIhi;
    unsigned char loopmode;
    unsigned nloops;
} nyk_instrinfo_t;

#define NYK_MAX_NLOOPS 8

typedef struct nyk_oob_t {
    nyk_comments_t comments;
    nyk_instrinfo_t instr;
    nyk_loopinfo_t loops[NYK_MAX_NLOOPS];
} nyk_oob_t;

typedef enum nyk_error_t {
    NYK_SUCCESS = 0,
    NYK_EOF = -1,
    NYK_EHDR = 2000,
    NYK_EFMT,
    NYK_ENOMEM,
    NYK_EPERM,
    NYK_ENOTSUP,
    NYK_EINVAL
} nyk_error_t;

/* ------------------------------------------------------------------------
 * Sample conversions.  "To sample" of integers never clips; "from sample"
 * rounds to the nearest step with ties toward +infinity and saturates only
 * at the positive end, counting each saturation in *clips.
 * ---------------------------------------------------------------------- */

inline nyk_sample_t nyk_s8_to_sample(int8_t v)
{
    return (nyk_sample_t)((uint32_t)(uint8_t)v << 24);
}
inline nyk_sample_t nyk_u8_to_sample(uint8_t v)
{
    return (nyk_sample_t)(((uint32_t)v << 24) ^ 0x80000000u);
}
inline nyk_sample_t nyk_s16_to_sample(int16_t v)
{
    return (nyk_sample_t)((uint32_t)(uint16_t)v << 16);
}
inline nyk_sample_t nyk_u16_to_sample(uint16_t v)
{
    return (nyk_sample_t)(((uint32_t)v << 16) ^ 0x80000000u);
}
inline nyk_sample_t nyk_s24_to_sample(uint32_t v) { return (nyk_sample_t)((v & 0xFFFFFFu) << 8); }
inline nyk_sample_t nyk_u24_to_sample(uint32_t v)
{
    return (nyk_sample_t)(((v & 0xFFFFFFu) << 8) ^ 0x80000000u);
}
inline nyk_sample_t nyk_s32_to_sample(int32_t v) { return v; }
inline nyk_sample_t nyk_u32_to_sample(uint32_t v) { return (nyk_sample_t)(v ^ 0x80000000u); }

/* nki_round_shift_clip, nki_float_bits and the G.711 tables below carry the
 * internal prefix but stay here: the public inline conversions are made of
 * them.  Nothing else internal belongs in this header.
 *
 * The narrowing conversions are branch-free so that loops over buffers
 * vectorise.  (x >> k) plus bit k-1 of x is (x + 2^(k-1)) >> k without the
 * overflow near the top; one past the largest output is the only sum that
 * saturates, and is taken back by one.  (A select of the largest output
 * instead lets the compiler split the loop into paths and not vectorise.) */
inline int32_t nki_round_shift_clip(nyk_sample_t x, int k, uint64_t& clips)
{
    const int32_t top = (int32_t)(0x7FFFFFFFu >> k);
    const int32_t r = (x >> k) + ((x >> (k - 1)) & 1);
    const int32_t clip = r > top;
    clips += (uint64_t)clip;
    return r - clip;
}

inline int8_t nyk_sample_to_s8(nyk_sample_t x, uint64_t& clips)
{
    return (int8_t)nki_round_shift_clip(x, 24, clips);
}
inline uint8_t nyk_sample_to_u8(nyk_sample_t x, uint64_t& clips)
{
    return (uint8_t)(nki_round_shift_clip(x, 24, clips) ^ 0x80);
}
inline int16_t nyk_sample_to_s16(nyk_sample_t x, uint64_t& clips)
{
    return (int16_t)nki_round_shift_clip(x, 16, clips);
}
inline uint16_t nyk_sample_to_u16(nyk_sample_t x, uint64_t& clips)
{
    return (uint16_t)(nki_round_shift_clip(x, 16, clips) ^ 0x8000);
}
/* Results are 24-bit patterns in the low bits of the return value. */
inline int32_t nyk_sample_to_s24(nyk_sample_t x, uint64_t& clips)
{
    return nki_round_shift_clip(x, 8, clips);
}
inline uint32_t nyk_sample_to_u24(nyk_sample_t x, uint64_t& clips)
{
    return ((uint32_t)nki_round_shift_clip(x, 8, clips) ^ 0x800000u) & 0xFFFFFFu;
}
inline int32_t nyk_sample_to_s32(nyk_sample_t x, uint64_t&) { return x; }
inline uint32_t nyk_sample_to_u32(nyk_sample_t x, uint64_t&) { return (uint32_t)x ^ 0x80000000u; }

/* Float input is scaled exactly by 2^31 and truncated.  Not-a-number, which
 * has no level, becomes silence rather than a full-scale sample. */
inline nyk_sample_t nyk_f32_to_sample(float f, uint64_t& clips)
{
    const float y = f * 2147483648.0f;
    const bool low = y < -2147483648.0f;
    const bool high = y >= 2147483648.0f;
    clips += (uint64_t)low + (uint64_t)(y > 2147483648.0f);
    const nyk_sample_t r = (nyk_sample_t)((low || high || y != y) ? 0.0f : y);
    return high ? NYK_SAMPLE_MAX : low ? NYK_SAMPLE_MIN : r;
}
/* Rounds half away from zero; +1.0 exactly is full scale without a clip. */
inline nyk_sample_t nyk_f64_to_sample(double f, uint64_t& clips)
{
    const double y = f * 2147483648.0;
    const bool low = y <= -2147483648.5;
    const bool high = y >= 2147483647.5;
    clips += (uint64_t)low + (uint64_t)(y > 2147483648.0);
    const double z = y < 0 ? y - 0.5 : y + 0.5;
    const nyk_sample_t r = (nyk_sample_t)((low || high || z != z) ? 0.0 : z);
    return high ? NYK_SAMPLE_MAX : low ? NYK_SAMPLE_MIN : r;
}
/* The float holds the sample rounded to 25 significant bits, exactly.  The
 * rounding wraps every clipped sample to -1.0, which the clip lifts to +1.0
 * without a select that would keep the loop from vectorising. */
inline float nyk_sample_to_f32(nyk_sample_t x, uint64_t& clips)
{
    const int32_t clip = x > 0x7FFFFFBF;
    clips += (uint64_t)clip;
    const int32_t rounded = (int32_t)(((uint32_t)x + 64u) & ~127u);
    return (float)rounded * (1.0f / 2147483648.0f) + (float)clip * 2.0f;
}
inline double nyk_sample_to_f64(nyk_sample_t x, uint64_t&) { return x * (1.0 / 2147483648.0); }

/* For results of arithmetic on samples: rounds half away from zero and
 * counts every saturation.  Not-a-number becomes silence. */
inline nyk_sample_t nyk_round_clip_count(double d, uint64_t& clips)
{
    const bool low = d <= -2147483648.5;
    const bool high = d >= 2147483647.5;
    clips += (uint64_t)low + (uint64_t)high;
    /* copysign rather than a test of the sign: filtered noise changes sign
     * at random, and a branch on it is mispredicted half the time. */
    const double z = d + std::copysign(0.5, d);
    const nyk_sample_t r = (nyk_sample_t)((low || high || z != z) ? 0.0 : z);
    return high ? NYK_SAMPLE_MAX : low ? NYK_SAMPLE_MIN : r;
}

/* G.711 tables (ITU-T codes as transmitted). */
extern const int16_t nki_ulaw2linear16[256];
extern const int16_t nki_alaw2linear16[256];
extern const uint8_t nki_14linear2ulaw[16384];
extern const uint8_t nki_13linear2alaw[8192];

inline nyk_sample_t nyk_ulaw_to_sample(uint8_t b)
{
    return nyk_s16_to_sample(nki_ulaw2linear16[b]);
}
inline nyk_sample_t nyk_alaw_to_sample(uint8_t b)
{
    return nyk_s16_to_sample(nki_alaw2linear16[b]);
}
/* The encoders give what the tables give at index ((x + 2^17) >> 18) + 8192
 * (u-law) and ((x + 2^18) >> 19) + 4096 (A-law), the largest index standing
 * for every clipped sample, but compute the code so that loops vectorise: a
 * segment is the exponent of the biased magnitude as a float and its step
 * the top four bits of the mantissa. */
inline uint32_t nki_float_bits(float f)
{
    uint32_t b;
    __builtin_memcpy(&b, &f, sizeof b);
    return b;
}
inline uint8_t nyk_sample_to_ulaw(nyk_sample_t x, uint64_t& clips)
{
    /* The rounded value one past the top needs no taking back: every
     * magnitude beyond the law's end gives the end's code. */
    const int32_t v = (x >> 18) + ((x >> 17) & 1);
    clips += (uint64_t)(v > 8191);
    const int32_t negative = v >> 31;
    int32_t m = (v ^ negative) - negative;
    m = (m < 8158 ? m : 8158) + 33;
    /* Complementing a code below 256 is subtracting it from 255. */
    const uint32_t code = ((127u + 5u) << 4) + 0xFFu - (nki_float_bits((float)m) >> 19);
    return (uint8_t)(code ^ ((uint32_t)negative & 0x80u));
}
inline uint8_t nyk_sample_to_alaw(nyk_sample_t x, uint64_t& clips)
{
    const int32_t v = nki_round_shift_clip(x, 19, clips);
    const int32_t negative = v >> 31;
    const int32_t m = v ^ negative; /* one's complement: no negative zero */
    /* The first segment continues the second's steps: lift it into the
     * second and take its 16 codes back. */
    const int32_t first = -(int32_t)(m < 32);
    const uint32_t lifted = nki_float_bits((float)(m + (first & 32))) >> 19;
    const uint32_t code = lifted - ((127u + 4u) << 4) - (uint32_t)(first & 16);
    return (uint8_t)(code ^ 0xD5u ^ ((uint32_t)negative & 0x80u));
}

/* ------------------------------------------------------------------------
 * Globals, messages, version
 * ---------------------------------------------------------------------- */

typedef void (*nyk_output_message_handler_t)(unsigned level, const char* filename, const char* fmt,
                                             va_list ap);

typedef struct nyk_globals_t {
    unsigned verbosity;
    nyk_output_message_handler_t output_message_handler;
    nyk_bool repeatable;
    size_t bufsiz;
    size_t input_bufsiz;
    int32_t ranqd1;
    const char* stdin_in_use_by;
    const char* stdout_in_use_by;
    const char* subsystem;
    char* tmp_path;
    nyk_bool use_magic;
    nyk_bool use_threads;
    size_t log2_dft_min_size;
} nyk_globals_t;

typedef enum nyk_plot_t {
    nyk_plot_off = 0,
    nyk_plot_octave = 1,
    nyk_plot_gnuplot = 2,
    nyk_plot_data = 3
} nyk_plot_t;

typedef struct nyk_effects_globals_t {
    nyk_plot_t plot;
    nyk_globals_t* global_info;
    /* The input a chain is reading now, as its caller named it, for effects
     * that report per file; null when the caller does not say. */
    const char* input_name;
} nyk_effects_globals_t;

nyk_globals_t* nyk_get_globals(void);
nyk_effects_globals_t* nyk_get_effects_globals(void);

typedef enum nyk_version_flags_t {
    nyk_version_none = 0,
    nyk_version_have_popen = 1,
    nyk_version_have_magic = 2,
    nyk_version_have_threads = 4,
    nyk_version_have_memopen = 8
} nyk_version_flags_t;

typedef struct nyk_version_info_t {
    size_t size;
    nyk_version_flags_t flags;
    uint32_t version_code;
    const char* version;
    const char* version_extra;
    const char* time;
    const char* distro;
    const char* compiler;
    const char* arch;
} nyk_version_info_t;

const char* nyk_version(void);
const nyk_version_info_t* nyk_version_info(void);

int nyk_init(void);
int nyk_quit(void);
int nyk_format_init(void);
void nyk_format_quit(void);

const char* nyk_strerror(int code);
size_t nyk_basename(char* buffer, size_t buffer_len, const char* filename);

/* ------------------------------------------------------------------------
 * Streams and format handlers
 * ---------------------------------------------------------------------- */

typedef enum nki_io_type { nki_io_file = 0, nki_io_pipe = 1, nki_io_url = 2 } nki_io_type;

struct nyk_format_t;

typedef int (*nyk_format_handler_startread)(nyk_format_t* ft);
typedef size_t (*nyk_format_handler_read)(nyk_format_t* ft, nyk_sample_t* buf, size_t len);
typedef int (*nyk_format_handler_stopread)(nyk_format_t* ft);
typedef int (*nyk_format_handler_startwrite)(nyk_format_t* ft);
typedef size_t (*nyk_format_handler_write)(nyk_format_t* ft, const nyk_sample_t* buf, size_t len);
typedef int (*nyk_format_handler_stopwrite)(nyk_format_t* ft);
typedef int (*nyk_format_handler_seek)(nyk_format_t* ft, uint64_t offset);

#define NYK_FILE_OWN_IO 0x0001
#define NYK_FILE_DEVICE 0x0002
#define NYK_FILE_VIRTUAL 0x0004
#define NYK_FILE_REWRITE_HEADER 0x0008
#define NYK_FILE_BIT_REVERSED 0x0010
#define NYK_FILE_NIBBLE_REVERSED 0x0020
#define NYK_FILE_FIXED_ENDIAN 0x0040
#define NYK_FILE_BIG_ENDIAN 0x0080
#define NYK_FILE_1_CHANNEL 0x0100
#define NYK_FILE_2_CHANNELS 0x0200
#define NYK_FILE_4_CHANNELS 0x0400
#define NYK_FILE_CHANNEL_MASK 0x0700
#define NYK_FILE_COMMENTS 0x0800 /* writes the stream's comments into the file */
#define NYK_FILE_ENDIAN_MASK (NYK_FILE_FIXED_ENDIAN | NYK_FILE_BIG_ENDIAN)

typedef struct nyk_format_handler_t {
    unsigned nyk_lib_version_code;
    const char* description;
    const char* const* names;
    unsigned flags;
    nyk_format_handler_startread startread;
    nyk_format_handler_read read;
    nyk_format_handler_stopread stopread;
    nyk_format_handler_startwrite startwrite;
    nyk_format_handler_write write;
    nyk_format_handler_stopwrite stopwrite;
    nyk_format_handler_seek seek;
    const unsigned* write_formats; /* encoding, sizes..., 0, encoding, ..., 0, 0 */
    const nyk_rate_t* write_rates; /* zero-terminated; null = any */
    size_t priv_size;
    /* What -C selects, for the format's help; null (as a record that does
     * not name it gets) when -C means nothing to the format. */
    const char* compression_help = nullptr;
} nyk_format_handler_t;

typedef struct nyk_format_t {
    char* filename;
    nyk_signalinfo_t signal;
    nyk_encodinginfo_t encoding;
    char* filetype;
    nyk_oob_t oob;
    nyk_bool seekable;
    char mode; /* 'r' or 'w' */
    uint64_t olength;
    uint64_t clips;
    int nyk_errno;
    char nyk_errstr[256];
    FILE* fp; /* null when the handler does its own I/O */
    nki_io_type io_type;
    uint64_t tell_off;
    uint64_t data_start;
    nyk_format_handler_t handler;
    void* priv;
} nyk_format_t;

typedef const nyk_format_handler_t* (*nyk_format_fn_t)(void);

typedef struct nyk_format_tab_t {
    char* name; /* always null in this build */
    nyk_format_fn_t fn;
} nyk_format_tab_t;

const nyk_format_tab_t* nyk_get_format_fns(void);
const nyk_format_handler_t* nyk_find_format(const char* name, nyk_bool no_dev);
const nyk_format_handler_t* nyk_write_handler(const char* path, const char* filetype,
                                              const char** filetype1);
nyk_bool nyk_format_supports_encoding(const char* path, const char* filetype,
                                      const nyk_encodinginfo_t* encoding);

typedef nyk_bool (*nyk_overwrite_permitted_t)(const char* filename);

nyk_format_t* nyk_open_read(const char* path, const nyk_signalinfo_t* signal,
                            const nyk_encodinginfo_t* encoding, const char* filetype);
nyk_format_t* nyk_open_mem_read(void* buffer, size_t buffer_size, const nyk_signalinfo_t* signal,
                                const nyk_encodinginfo_t* encoding, const char* filetype);
nyk_format_t* nyk_open_write(const char* path, const nyk_signalinfo_t* signal,
                             const nyk_encodinginfo_t* encoding, const char* filetype,
                             const nyk_oob_t* oob, nyk_overwrite_permitted_t overwrite_permitted);
nyk_format_t* nyk_open_mem_write(void* buffer, size_t buffer_size, const nyk_signalinfo_t* signal,
                                 const nyk_encodinginfo_t* encoding, const char* filetype,
                                 const nyk_oob_t* oob);
nyk_format_t* nyk_open_memstream_write(char** buffer_ptr, size_t* buffer_size_ptr,
                                       const nyk_signalinfo_t* signal,
                                       const nyk_encodinginfo_t* encoding, const char* filetype,
                                       const nyk_oob_t* oob);
size_t nyk_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len);
size_t nyk_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len);
int nyk_seek(nyk_format_t* ft, uint64_t offset, int whence);
/* Closes a stream.  An output file that fails to close completely is
 * removed; one that replaces an existing file takes its place only now. */
int nyk_close(nyk_format_t* ft);
/* Closes an output and removes what it wrote: a new file goes, an existing
 * file that was being replaced stays as it was. */
int nyk_close_discard(nyk_format_t* ft);
/* Writes comments ("KEY=value") into a finished file of the given type
 * (flac, vorbis or ogg, opus, mp3), each in place of the file's comments of
 * its key, without touching the audio: in place where the file has room
 * for them, else as a new file that replaces the old one once complete.
 * NYK_SUCCESS, or NYK_EOF after a message; the file is then unchanged. */
int nyk_retag(const char* path, const char* type, nyk_comments_t comments);

#define NYK_SEEK_SET 0

typedef int (*nyk_playlist_callback_t)(void* p, const char* filename);
nyk_bool nyk_is_playlist(const char* filename);
int nyk_parse_playlist(nyk_playlist_callback_t callback, void* p, const char* listname);

size_t nyk_num_comments(nyk_comments_t comments);
void nyk_append_comment(nyk_comments_t* comments, const char* comment);
void nyk_append_comments(nyk_comments_t* comments, const char* comment);
nyk_comments_t nyk_copy_comments(nyk_comments_t comments);
void nyk_delete_comments(nyk_comments_t* comments);
const char* nyk_find_comment(nyk_comments_t comments, const char* id);

/* ------------------------------------------------------------------------
 * Effects
 * ---------------------------------------------------------------------- */

#define NYK_EFF_CHANNELS 0x001
#define NYK_EFF_SAMPLE_RATE 0x002
#define NYK_EFF_PRECISION 0x004
#define NYK_EFF_DURATION 0x008
#define NYK_EFF_MULTICHANNEL 0x010
#define NYK_EFF_NO_EFFECT 0x020
#define NYK_EFF_DEPRECATED 0x040
#define NYK_EFF_OWN_GAIN 0x080
#define NYK_EFF_KEEPS_VALUES 0x100
#define NYK_EFF_EXPERIMENTAL 0x200
#define NYK_EFF_LIBRARY_ONLY 0x400
/* The flows of a per-channel effect touch state they share: with threads on
 * they still run one after the other. */
#define NYK_EFF_IN_TURN 0x800

struct nyk_effect_t;

typedef int (*nyk_effect_handler_getopts)(nyk_effect_t* effp, int argc, char* argv[]);
typedef int (*nyk_effect_handler_start)(nyk_effect_t* effp);
/* flow and drain return NYK_SUCCESS to go on, NYK_EOF when their stream has
 * ended (trim at its end point, a drained tail), and any other value (an
 * error code or an errno value) when they failed: nyk_flow_effects then
 * returns the first such value instead of NYK_SUCCESS or NYK_EOF. */
typedef int (*nyk_effect_handler_flow)(nyk_effect_t* effp, const nyk_sample_t* ibuf,
                                       nyk_sample_t* obuf, size_t* isamp, size_t* osamp);
typedef int (*nyk_effect_handler_drain)(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp);
typedef int (*nyk_effect_handler_stop)(nyk_effect_t* effp);
typedef int (*nyk_effect_handler_kill)(nyk_effect_t* effp);

typedef struct nyk_effect_handler_t {
    const char* name;
    const char* usage;
    unsigned flags;
    nyk_effect_handler_getopts getopts;
    nyk_effect_handler_start start;
    nyk_effect_handler_flow flow;
    nyk_effect_handler_drain drain;
    nyk_effect_handler_stop stop;
    nyk_effect_handler_kill kill;
    size_t priv_size;
} nyk_effect_handler_t;

typedef struct nyk_effect_t {
    nyk_effects_globals_t* global_info;
    nyk_signalinfo_t in_signal;
    nyk_signalinfo_t out_signal;
    const nyk_encodinginfo_t* in_encoding;
    const nyk_encodinginfo_t* out_encoding;
    nyk_effect_handler_t handler;
    uint64_t clips;
    size_t flows;
    size_t flow;
    void* priv;
    nyk_sample_t* obuf;
    size_t obeg;
    size_t oend;
    size_t imin;
} nyk_effect_t;

typedef struct nyk_effects_chain_t {
    nyk_effect_t** effects;
    size_t length;
    nyk_effects_globals_t global_info;
    const nyk_encodinginfo_t* in_enc;
    const nyk_encodinginfo_t* out_enc;
    size_t table_size;
    nyk_sample_t* il_buf;
} nyk_effects_chain_t;

typedef const nyk_effect_handler_t* (*nyk_effect_fn_t)(void);
typedef int (*nyk_flow_effects_callback)(nyk_bool all_done, void* client_data);

nyk_effect_t* nyk_create_effect(const nyk_effect_handler_t* eh);
int nyk_effect_options(nyk_effect_t* effp, int argc, char* const argv[]);
nyk_effects_chain_t* nyk_create_effects_chain(const nyk_encodinginfo_t* in_enc,
                                              const nyk_encodinginfo_t* out_enc);
int nyk_add_effect(nyk_effects_chain_t* chain, nyk_effect_t* effp, nyk_signalinfo_t* in,
                   const nyk_signalinfo_t* out);
int nyk_flow_effects(nyk_effects_chain_t* chain, nyk_flow_effects_callback callback,
                     void* client_data);
uint64_t nyk_effects_clips(const nyk_effects_chain_t* chain);
uint64_t nyk_stop_effect(nyk_effect_t* effp);
void nyk_push_effect_last(nyk_effects_chain_t* chain, nyk_effect_t* effp);
nyk_effect_t* nyk_pop_effect_last(nyk_effects_chain_t* chain);
void nyk_delete_effect(nyk_effect_t* effp);
void nyk_delete_effect_last(nyk_effects_chain_t* chain);
void nyk_delete_effects(nyk_effects_chain_t* chain);
void nyk_delete_effects_chain(nyk_effects_chain_t* chain);
const nyk_effect_fn_t* nyk_get_effect_fns(void);
const nyk_effect_handler_t* nyk_find_effect(const char* name);

/* The trim effect's start position, for callers that can seek the input
 * instead: the first position times the channels (0 without positions, for
 * a start beyond the stated length and for any other effect), and making
 * the effect behave as if the input before it had been read. */
uint64_t nyk_trim_get_start(nyk_effect_t* effp);
void nyk_trim_clear_start(nyk_effect_t* effp);

#endif
