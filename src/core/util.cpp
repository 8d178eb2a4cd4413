/* Small utilities shared across the library: name tables, text helpers,
 * three-significant-figure formatting, temporary files and the table by
 * which codec handlers obtain the functions of their libraries. */
#include "core/util.h"

#include "core/alloc.h"
#include "core/messages.h"

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace
{

// Maps ASCII letters only, whatever the locale. Taking an unsigned char keeps bytes above 127
// positive, so differences of two results order them as unsigned.
int lower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

/* Results of the sigfigs helpers rotate through this many buffers, so that
 * several may appear in one message. */
constexpr size_t n_result_buffers = 16;
/* Wide enough for any "%#.3g" text, negative values with three-digit
 * exponents included. */
constexpr size_t result_buffer_size = 16;

struct result_buffers {
    char text[n_result_buffers][result_buffer_size];
    size_t index;

    // Each helper owns a static set of these buffers, so a returned text survives 15 further calls
    // of the same helper and is overwritten by the 16th.
    char* next()
    {
        index = (index + 1) % n_result_buffers;
        return text[index];
    }
};

} // namespace

int nki_strcasecmp(const char* a, const char* b)
{
    for (;; ++a, ++b) {
        int d = lower((unsigned char)*a) - lower((unsigned char)*b);
        // When d is 0 both characters are equal, so testing *a alone detects the end of both
        // texts.
        if (d || !*a)
            return d;
    }
}

int nki_strncasecmp(const char* a, const char* b, size_t n)
{
    for (; n; --n, ++a, ++b) {
        int d = lower((unsigned char)*a) - lower((unsigned char)*b);
        if (d || !*a)
            return d;
    }
    // Reached when n characters matched, and also at once for n of 0, which therefore counts as
    // equal.
    return 0;
}

nyk_bool nki_strends(const char* text, const char* end)
{
    size_t t = strlen(text), e = strlen(end);
    // The length test comes first because text + t - e would otherwise point before the text. An
    // empty end matches every text.
    return (e <= t && memcmp(text + t - e, end, e) == 0) ? nyk_true : nyk_false;
}

const char* nki_find_file_extension(const char* path)
{
    const char* slash = strrchr(path, '/');
    // Searching from the last slash keeps a dot in a directory name out: "a.d/file" has no
    // extension and gives null, while "file." gives an empty text.
    const char* dot = strrchr(slash ? slash : path, '.');
    return dot ? dot + 1 : nullptr;
}

// An exact match wins at once, even after several abbreviations have matched. Otherwise the last
// item that text abbreviates is returned, or null when the matches carry different values. An
// empty text abbreviates every item, so it succeeds only if all items share one value.
const nki_enum_item* nki_find_enum_text(const char* text, const nki_enum_item* items, int flags)
{
    const bool case_sensitive = flags & nki_find_enum_item_case_sensitive;
    const size_t len = strlen(text);
    const nki_enum_item* candidate = nullptr;
    bool ambiguous = false;
    for (; items->text; ++items) {
        bool exact = case_sensitive ? strcmp(text, items->text) == 0
                                    : nki_strcasecmp(text, items->text) == 0;
        if (exact)
            return items;
        bool prefix = case_sensitive ? strncmp(text, items->text, len) == 0
                                     : nki_strncasecmp(text, items->text, len) == 0;
        if (!prefix)
            continue;
        /* Abbreviations that all name one value are not ambiguous. */
        if (candidate && candidate->value != items->value)
            ambiguous = true;
        candidate = items;
    }
    return ambiguous ? nullptr : candidate;
}

// Where several names share a value, the first one in the table is returned.
const nki_enum_item* nki_find_enum_value(unsigned value, const nki_enum_item* items)
{
    for (; items->text; ++items)
        if (items->value == value)
            return items;
    return nullptr;
}

// INT_MAX reports failure, for an unknown text as well as for an ambiguous one, so no item may use
// it as its value.
int nki_enum_option(int c, const char* arg, const nki_enum_item* items)
{
    const nki_enum_item* p = nki_find_enum_text(arg, items, nki_find_enum_item_none);
    if (p)
        return (int)p->value;
    std::string list;
    for (const nki_enum_item* i = items; i->text; ++i) {
        if (i != items)
            list += ", ";
        list += i->text;
    }
    nki_fail("-%c: `%s' is not one of: %s.", c, arg, list.c_str());
    return INT_MAX;
}

const char* nki_sigfigs3(double number)
{
    static const char symbols[][2] = {"", "k", "M", "G", "T", "P", "E", "Z", "Y"};
    static result_buffers results;
    char* text = results.next();

    // The # flag keeps trailing zeros, so the text has a predictable shape: 12 gives "12.0", 999
    // gives "999." and 44100 gives "4.41e+04".
    snprintf(text, result_buffer_size, "%#.3g", number);
    /* A negative count has no meaningful SI form; scanning it as unsigned
     * would wrap, so it is shown as it is. */
    if (text[0] == '-')
        return text;
    unsigned a, b, c;
    // One or two fields mean no exponent: "12.0" is then cut to "12", while "1.50" stays. A
    // negative exponent is also accepted by %u but wraps to a huge value, which the limit on c
    // below catches. "inf" and "nan" yield no field and are returned as they are.
    int fields = sscanf(text, "%u.%ue%u", &a, &b, &c);
    if (fields == 2 && b != 0)
        return text;
    if (fields == 1 || fields == 2) {
        snprintf(text, result_buffer_size, "%u", a);
        return text;
    }
    // 26 is the largest exponent the table covers, since 26 / 3 is 8, the index of "Y".
    if (fields != 3 || c > 26)
        return text;
    // Joins the three digits into one integer; the exponent's remainder by 3 then places the
    // point. For "4.41e+04" a becomes 441, c / 3 selects "k" and c % 3 is 1, which gives "44.1k".
    a = a * 100 + b;
    const char* s = symbols[c / 3];
    switch (c % 3) {
    case 1:
        snprintf(text, result_buffer_size, "%u.%u%s", a / 10, a % 10, s);
        break;
    case 2:
        snprintf(text, result_buffer_size, "%u%s", a, s);
        break;
    default:
        snprintf(text, result_buffer_size, "%u.%02u%s", a / 100, a % 100, s);
        break;
    }
    return text;
}

const char* nki_sigfigs3p(double percentage)
{
    static result_buffers results;
    char* text = results.next();

    snprintf(text, result_buffer_size, "%.1f%%", percentage);
    // Five characters, as in "12.3%", already show three figures. "5.1%" is shorter and gains a
    // decimal, "100.0%" is longer and loses its one. The length is taken after rounding, so 9.96
    // stays "10.0%".
    size_t n = strlen(text);
    if (n < 5)
        snprintf(text, result_buffer_size, "%.2f%%", percentage);
    else if (n > 5)
        snprintf(text, result_buffer_size, "%.0f%%", percentage);
    return text;
}

const char* nki_rate_text(double rate_hz)
{
    static result_buffers results;
    char* text = results.next();
    /* 15 digits fill the buffer; rates that large are nonsense anyway. */
    if (std::isfinite(rate_hz) && rate_hz == std::floor(rate_hz) && std::fabs(rate_hz) < 1e15)
        snprintf(text, result_buffer_size, "%.0f", rate_hz);
    else
        snprintf(text, result_buffer_size, "%g", rate_hz);
    return text;
}

const char* nki_tmp_dir(void)
{
    // An empty path counts as not set, here and for TMPDIR.
    const char* dir = nyk_get_globals()->tmp_path;
    if (!dir || !*dir)
        dir = getenv("TMPDIR");
    return dir && *dir ? dir : "/tmp";
}

FILE* nki_tmpfile(void)
{
    const char* dir = nki_tmp_dir();
    // mkstemp replaces the six X characters in place, so they must end the name and the string
    // must be writable.
    std::string name = std::string(dir) + "/libNyK.tmp.XXXXXX";
    /* mkstemp creates the file readable and writable by the owner only. */
    int fd = mkstemp(name.data());
    if (fd < 0)
        return nullptr;
    nki_message("libnyk_i", nki_level_debug, "mkstemp, name=%s (unlinked)", name.c_str());
    // The open descriptor keeps the file alive without a name, so the system reclaims it once the
    // stream is closed, even if the process dies.
    unlink(name.c_str());
    FILE* f = fdopen(fd, "w+b");
    if (!f)
        close(fd);
    return f;
}

int nki_open_dllibrary(int show_error_on_failure, const char* library_description,
                       const char* const library_names[], const nki_dlfunction_info func_infos[],
                       nki_dlptr selected_funcs[], nki_dlhandle* pdl)
{
    (void)library_names; /* every codec library is linked in; none is loaded */
    *pdl = nullptr;
    // The table ends at a null name, and selected_funcs must have room for one pointer per named
    // entry. A static function is preferred to its stub.
    for (size_t i = 0; func_infos[i].name; ++i) {
        nki_dlptr f =
            func_infos[i].static_func ? func_infos[i].static_func : func_infos[i].stub_func;
        if (!f) {
            // One missing function fails the whole set: entries already stored are cleared too, so
            // the caller never holds a partial table.
            for (size_t j = 0; func_infos[j].name; ++j)
                selected_funcs[j] = nullptr;
#define NKI_DL_UNAVAILABLE                                                                         \
    "Unable to load %s (%s) function \"%s\". (Dynamic library support not configured.)"
            if (show_error_on_failure)
                nki_fail(NKI_DL_UNAVAILABLE, library_description, "static", func_infos[i].name);
            else
                nki_report(NKI_DL_UNAVAILABLE, library_description, "static", func_infos[i].name);
#undef NKI_DL_UNAVAILABLE
            return 1;
        }
        selected_funcs[i] = f;
    }
    return 0;
}

void nki_close_dllibrary(nki_dlhandle dl) { (void)dl; }

uint64_t nki_resampled_length(uint64_t n, double in, double out)
{
    if (nki_whole_rate(in) && nki_whole_rate(out)) {
        // Adding half the divisor before dividing rounds to nearest, halves upwards: n = 1 from
        // rate 2 to rate 1 gives (2 + 2) / 4 = 1. The product can need 97 bits, hence the 128-bit
        // type.
        __extension__ typedef unsigned __int128 u128;
        return uint64_t((2 * u128(n) * uint64_t(out) + uint64_t(in)) / (2 * u128(uint64_t(in))));
    }
    return uint64_t(std::floor((long double)n * out / in + 0.5L));
}

// Copies the last path component without its final extension, so "a/b.tar.gz" gives "b.tar" and
// ".profile" an empty text. A longer name is cut to fit and still terminated; the result is the
// length copied.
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
