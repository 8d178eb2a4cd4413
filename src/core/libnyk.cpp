/* Library-wide state and services: the globals, start and stop, version
 * information, error texts, the message channel, the encodings table with
 * its precision rule, and the shared random generator. */
#include "nyk_i.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/types.h>
#include <vector>

namespace
{

nyk_globals_t globals = {
    .verbosity = 2,
    .output_message_handler = output_message,
    .repeatable = nyk_false,
    .bufsiz = 8192,
    .input_bufsiz = 0,
    .ranqd1 = 0,
    .stdin_in_use_by = nullptr,
    .stdout_in_use_by = nullptr,
    .subsystem = nullptr,
    .tmp_path = nullptr,
    .use_magic = nyk_false,
    .use_threads = nyk_false,
    .log2_dft_min_size = 10,
};

nyk_effects_globals_t effects_globals = {
    .plot = nyk_plot_off, .global_info = &globals, .input_name = nullptr};

constexpr int version_major = (NYK_LIB_VERSION_CODE >> 16) & 0xFF;
constexpr int version_minor = (NYK_LIB_VERSION_CODE >> 8) & 0xFF;
constexpr int version_patch = NYK_LIB_VERSION_CODE & 0xFF;

#ifdef NYK_BUILD_COMPILER
const char* const build_compiler = NYK_BUILD_COMPILER;
#else
const char* const build_compiler = nullptr;
#endif

/* Texts of the library's own codes, NYK_EHDR upwards. */
const char* const error_texts[] = {
    "Invalid Audio Header",    "Unsupported data format", "Can't allocate memory",
    "Operation not permitted", "Operation not supported", "Invalid argument",
};

const nyk_encodings_info_t encodings_info[] = {
    {nyk_encodings_none, "n/a", "Unknown or not applicable"},
    {nyk_encodings_none, "Signed PCM", "Signed Integer PCM"},
    {nyk_encodings_none, "Unsigned PCM", "Unsigned Integer PCM"},
    {nyk_encodings_none, "F.P. PCM", "Floating Point PCM"},
    {nyk_encodings_none, "F.P. PCM", "Floating Point (text) PCM"},
    {nyk_encodings_none, "FLAC", "FLAC"},
    {nyk_encodings_none, "HCOM", "HCOM"},
    {nyk_encodings_none, "WavPack", "WavPack"},
    {nyk_encodings_none, "F.P. WavPack", "Floating Point WavPack"},
    {nyk_encodings_lossy1, "u-law", "u-law"},
    {nyk_encodings_lossy1, "A-law", "A-law"},
    {nyk_encodings_lossy1, "G.721 ADPCM", "G.721 ADPCM"},
    {nyk_encodings_lossy1, "G.723 ADPCM", "G.723 ADPCM"},
    {nyk_encodings_lossy1, "CL ADPCM (8)", "CL ADPCM (from 8-bit)"},
    {nyk_encodings_lossy1, "CL ADPCM (16)", "CL ADPCM (from 16-bit)"},
    {nyk_encodings_lossy1, "MS ADPCM", "MS ADPCM"},
    {nyk_encodings_lossy1, "IMA ADPCM", "IMA ADPCM"},
    {nyk_encodings_lossy1, "OKI ADPCM", "OKI ADPCM"},
    {nyk_encodings_lossy1, "DPCM", "DPCM"},
    {nyk_encodings_none, "DWVW", "DWVW"},
    {nyk_encodings_none, "DWVWN", "DWVWN"},
    {nyk_encodings_lossy2, "GSM", "GSM"},
    {nyk_encodings_lossy2, "MPEG audio", "MPEG audio (layer I, II or III)"},
    {nyk_encodings_lossy2, "Vorbis", "Vorbis"},
    {nyk_encodings_lossy2, "AMR-WB", "AMR-WB"},
    {nyk_encodings_lossy2, "AMR-NB", "AMR-NB"},
    {nyk_encodings_lossy2, "CVSD", "CVSD"},
    {nyk_encodings_lossy2, "LPC10", "LPC10"},
    {nyk_encodings_lossy2, "Opus", "Opus"},
    {nyk_encodings_none, "DSD", "Direct Stream Digital"},
};
static_assert(sizeof encodings_info / sizeof *encodings_info == NYK_ENCODINGS);

/* How the significant bits follow from the stored size. */
enum class precision_kind {
    none,       /* always 0: unknown, or the handler decides */
    same,       /* b, whatever it is */
    same_to_32, /* b for 0 <= b <= 32 */
    same_whole, /* b for whole bytes of 8, 16, 24 or 32 bits */
    at_least_1, /* the first pair's precision for any b >= 1 */
    pairs,      /* only the listed stored sizes */
};

struct precision_rule {
    precision_kind kind;
    struct {
        unsigned bits, precision;
    } pairs[2];
};

constexpr precision_rule none{precision_kind::none, {}};
constexpr precision_rule same{precision_kind::same, {}};
constexpr precision_rule whole{precision_kind::same_whole, {}};
constexpr precision_rule single(unsigned b, unsigned p)
{
    return {precision_kind::pairs, {{b, p}}};
}
constexpr precision_rule two(unsigned b1, unsigned p1, unsigned b2, unsigned p2)
{
    return {precision_kind::pairs, {{b1, p1}, {b2, p2}}};
}

/* Indexed by encoding, in the order of encodings_info. */
const precision_rule precision_rules[] = {
    none,                                   /* UNKNOWN */
    {precision_kind::same_to_32, {}},       /* SIGN2 */
    whole,                                  /* UNSIGNED */
    two(32, 25, 64, 54),                    /* FLOAT: the mantissa and its sign */
    single(0, 54),                          /* FLOAT_TEXT */
    whole,                                  /* FLAC */
    single(8, 8),                           /* HCOM */
    whole,                                  /* WAVPACK */
    two(32, 25, 64, 54),                    /* WAVPACKF */
    single(8, 14),                          /* ULAW */
    single(8, 13),                          /* ALAW */
    single(4, 12),                          /* G721 */
    two(3, 8, 5, 14),                       /* G723 */
    {precision_kind::at_least_1, {{0, 8}}}, /* CL_ADPCM */
    single(4, 13),                          /* CL_ADPCM16 */
    single(4, 14),                          /* MS_ADPCM */
    single(4, 13),                          /* IMA_ADPCM */
    single(4, 12),                          /* OKI_ADPCM */
    same,                                   /* DPCM */
    same,                                   /* DWVW */
    single(0, 16),                          /* DWVWN */
    single(0, 16),                          /* GSM */
    none,                                   /* MP3: the handler sets it */
    single(0, 16),                          /* VORBIS */
    single(0, 16),                          /* AMR_WB */
    single(0, 16),                          /* AMR_NB */
    single(1, 16),                          /* CVSD */
    single(0, 16),                          /* LPC10 */
    single(0, 16),                          /* OPUS */
    same,                                   /* DSD */
};
static_assert(sizeof precision_rules / sizeof *precision_rules == NYK_ENCODINGS);

} // namespace

nyk_globals_t* nyk_get_globals(void) { return &globals; }
nyk_effects_globals_t* nyk_get_effects_globals(void) { return &effects_globals; }

int nyk_init(void)
{
    nki_install_new_handler();
    return nki_effects_init();
}

int nyk_quit(void)
{
    nyk_format_quit();
    nki_effects_quit();
    return NYK_SUCCESS;
}

const char* nyk_version(void)
{
    static char text[20];
    snprintf(text, sizeof text, "%d.%d.%d", version_major, version_minor, version_patch);
    return text;
}

const nyk_version_info_t* nyk_version_info(void)
{
    static char arch[30];
    static nyk_version_info_t info = {
        .size = sizeof(nyk_version_info_t),
        .flags = nyk_version_flags_t(nyk_version_have_popen | nyk_version_have_memopen |
                                     nyk_version_have_threads),
        .version_code = NYK_LIB_VERSION_CODE,
        .version = nullptr,
        .version_extra = nullptr,
        .time = __DATE__ " " __TIME__,
        .distro = nullptr,
        .compiler = build_compiler,
        .arch = nullptr,
    };
    if (!info.version)
        info.version = nyk_version();
    if (!info.arch) {
        /* Sizes of the basic types, byte order and threading, so that a bug
         * report says what kind of machine the library was built for. */
        snprintf(arch, sizeof arch, "%u%u%u%u %u%u %u%u %c %s", (unsigned)sizeof(char),
                 (unsigned)sizeof(short), (unsigned)sizeof(long), (unsigned)sizeof(off_t),
                 (unsigned)sizeof(float), (unsigned)sizeof(double), (unsigned)sizeof(void*),
                 (unsigned)sizeof(void (*)()), NKI_IS_BIGENDIAN ? 'B' : 'L',
                 (info.flags & nyk_version_have_threads) ? "OMP" : "");
        info.arch = arch;
    }
    return &info;
}

const char* nyk_strerror(int code)
{
    if (code < NYK_EHDR)
        return strerror(code);
    if (code <= NYK_EINVAL)
        return error_texts[code - NYK_EHDR];
    return "Unknown error";
}

size_t nyk_basename(char* buffer, size_t buffer_len, const char* filename)
{
    if (!buffer || !buffer_len)
        return 0;
    const char* slash = strrchr(filename, '/');
    const char* base = slash ? slash + 1 : filename;
    const char* dot = strrchr(base, '.');
    size_t n = dot ? (size_t)(dot - base) : strlen(base);
    if (n > buffer_len - 1)
        n = buffer_len - 1;
    memcpy(buffer, base, n);
    buffer[n] = '\0';
    return n;
}

void output_message(unsigned level, const char* filename, const char* fmt, va_list ap)
{
    if (globals.verbosity < level)
        return;
    char base[128];
    nyk_basename(base, sizeof base, filename ? filename : "");
    fprintf(stderr, "%s: ", base);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

struct nki_message_log_t {
    /* Module names are the long-lived texts of records and literals, so the
     * pointer is kept: the subsystem a replay leaves set stays valid. */
    struct entry {
        const char* module;
        unsigned level;
        std::string text;
    };
    std::vector<entry> entries;
};

namespace
{
thread_local nki_message_log_t* capturing = nullptr;
}

nki_message_log_t* nki_message_log_new(void) { return new nki_message_log_t; }
void nki_message_log_delete(nki_message_log_t* log) { delete log; }
void nki_message_capture(nki_message_log_t* log) { capturing = log; }

void nki_message_replay(nki_message_log_t* log)
{
    for (const nki_message_log_t::entry& e : log->entries)
        nki_message(e.module, e.level, "%s", e.text.c_str());
    log->entries.clear();
}

void nki_vmessage(const char* module, unsigned level, const char* fmt, va_list ap)
{
    if (capturing) {
        /* Formatted now: the arguments may not outlive the call. */
        char text[1024];
        vsnprintf(text, sizeof text, fmt, ap);
        capturing->entries.push_back({module, level, text});
        return;
    }
    globals.subsystem = module;
    if (globals.output_message_handler)
        globals.output_message_handler(level, module, fmt, ap);
}

void nki_message(const char* module, unsigned level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    nki_vmessage(module, level, fmt, ap);
    va_end(ap);
}

#define NKI_MESSAGE_IMPL(name, level)                                                              \
    void name(const char* fmt, ...)                                                                \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        nki_vmessage(globals.subsystem, level, fmt, ap);                                           \
        va_end(ap);                                                                                \
    }

NKI_MESSAGE_IMPL(nki_fail_impl, 1)
NKI_MESSAGE_IMPL(nki_warn_impl, 2)
NKI_MESSAGE_IMPL(nki_report_impl, 3)
NKI_MESSAGE_IMPL(nki_debug_impl, 4)
NKI_MESSAGE_IMPL(nki_debug_more_impl, 5)
NKI_MESSAGE_IMPL(nki_debug_most_impl, 6)

unsigned nyk_precision(nyk_encoding_t encoding, unsigned bits_per_sample)
{
    if ((unsigned)encoding >= NYK_ENCODINGS)
        return 0;
    const precision_rule& rule = precision_rules[encoding];
    unsigned b = bits_per_sample;
    switch (rule.kind) {
    case precision_kind::none:
        return 0;
    case precision_kind::same:
        return b;
    case precision_kind::same_to_32:
        return b <= 32 ? b : 0;
    case precision_kind::same_whole:
        return (b == 8 || b == 16 || b == 24 || b == 32) ? b : 0;
    case precision_kind::at_least_1:
        return b >= 1 ? rule.pairs[0].precision : 0;
    case precision_kind::pairs:
        for (const auto& pair : rule.pairs)
            if (pair.precision && pair.bits == b)
                return pair.precision;
        return 0;
    }
    return 0;
}

const nyk_encodings_info_t* nyk_get_encodings_info(void) { return encodings_info; }

const char* nki_encoding_desc(unsigned encoding)
{
    if (encoding == NYK_ENCODING_UNKNOWN || encoding >= NYK_ENCODINGS)
        return "";
    return encodings_info[encoding].desc;
}

void nyk_init_encodinginfo(nyk_encodinginfo_t* e)
{
    e->reverse_bytes = nyk_option_default;
    e->reverse_nibbles = nyk_option_default;
    e->reverse_bits = nyk_option_default;
    e->compression = HUGE_VAL;
}

int32_t nki_ranqd1_step(void)
{
    globals.ranqd1 = (int32_t)((uint32_t)globals.ranqd1 * 1664525u + 1013904223u);
    return globals.ranqd1;
}
