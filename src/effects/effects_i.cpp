/* Helpers shared by the effects: usage errors, time and position parsing,
 * notes and frequencies, wave tables, auxiliary input files, and the
 * effects library's start and stop.
 *
 * The parsers report a syntax error by returning null and print nothing;
 * the calling effect prints its usage.
 */
#include "dsp/dsp.h"
#include "nyk/nyk.h"
#include "nyk_i.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

namespace
{

/* Counts above this cannot be held in 64 bits; such a text is refused
 * rather than wrapped. */
constexpr double samples_limit = 18446744073709551616.0;

const nki_enum_item s_nki_wave_enum[] = {
    NKI_ENUM_ITEM(NYK_WAVE_, SINE),
    NKI_ENUM_ITEM(NYK_WAVE_, TRIANGLE),
    {nullptr, 0},
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

/* Reads a run of decimal digits in [s, end) as an exact integer value
 * (saturating far beyond any useful duration); returns the position after
 * the digits. */
const char* read_digits(const char* s, const char* end, double* value)
{
    double v = 0;
    while (s < end && is_digit(*s))
        v = v * 10 + (*s++ - '0');
    *value = v;
    return s;
}

/* A decimal number with optional sign, fraction and exponent, as the C
 * locale writes it; no hexadecimal, infinity or not-a-number.  On failure
 * *end is the text itself. */
bool parse_decimal(const char* text, double* value, char** end)
{
    *end = const_cast<char*>(text);
    const char* s = text;
    bool const negative = *s == '-';
    if (*s == '+' || *s == '-')
        ++s;
    if (!is_digit(*s) && !(*s == '.' && is_digit(s[1])))
        return false;
    auto const r = std::from_chars(s, s + strlen(s), *value, std::chars_format::general);
    if (r.ec != std::errc())
        return false;
    if (negative)
        *value = -*value;
    *end = const_cast<char*>(r.ptr);
    return true;
}

/* One term of a duration: a time (h:m:s.frac, optional `t`) or a sample
 * count (decimal number, exponent allowed, optional `s`).  The term must
 * end exactly at the end of its run of term characters. */
const char* parse_term(nyk_rate_t rate, const char* str, double* value, int def)
{
    size_t const extent = strspn(str, "0123456789:.ets");
    if (extent == 0)
        return nullptr;
    const char* const end = str + extent;
    bool const found_colon = memchr(str, ':', extent) != nullptr;
    bool const found_dot = memchr(str, '.', extent) != nullptr;
    bool const found_e = memchr(str, 'e', extent) != nullptr;
    char const last = end[-1];
    bool const is_time =
        found_colon || (found_dot && !found_e) || last == 't' || (def == 't' && last != 's');

    if (!is_time) {
        double number;
        auto const r = std::from_chars(str, end, number, std::chars_format::general);
        if (r.ec != std::errc() || !std::isfinite(number))
            return nullptr;
        str = r.ptr;
        *value = std::trunc(number + 0.5);
        if (str < end && *str == 's')
            ++str;
        return str == end ? str : nullptr;
    }

    if (found_e)
        return nullptr;
    double v = 0;
    for (int i = 0; i < 3; ++i) {
        if (i > 0 && str < end && *str == '.')
            break;
        double field;
        const char* const after = read_digits(str, end, &field);
        if (i == 0 && after == str)
            return nullptr;
        str = after;
        v = std::trunc(v + rate * field);
        if (i == 2 || str == end || *str != ':')
            break;
        ++str;
        v *= 60;
    }
    if (str < end && *str == '.') {
        double fraction;
        auto const r = std::from_chars(str, end, fraction, std::chars_format::fixed);
        /* A lone dot is no number. */
        if (r.ec != std::errc() || r.ptr == str + 1)
            return nullptr;
        str = r.ptr;
        v = std::trunc(v + rate * fraction + 0.5);
    }
    if (str < end && *str == 't')
        ++str;
    *value = v;
    return str == end ? str : nullptr;
}

/* A sum or difference of terms, combined into *samples starting with the
 * operator `op`; a difference never goes below 0. */
const char* parse_duration(nyk_rate_t rate, const char* str, uint64_t* samples, int def, char op)
{
    for (;;) {
        while (*str == ' ' || *str == '\t')
            ++str;
        if (!*str)
            return nullptr;
        double term;
        str = parse_term(rate, str, &term, def);
        if (!str || !(term < samples_limit))
            return nullptr;
        auto const t = (uint64_t)term;
        if (op == '+') {
            if (*samples > UINT64_MAX - t)
                return nullptr;
            *samples += t;
        } else {
            *samples = t > *samples ? 0 : *samples - t;
        }
        if (*str != '+' && *str != '-')
            return str;
        op = *str++;
    }
}

/* Semitone positions (in octaves) of the just scale above a tonic, built
 * from the ratios 16/15, 9/8, 6/5, 5/4, 4/3, 7/5 and their octave
 * complements. */
struct just_table {
    double j[13];
    just_table()
    {
        static const int n[] = {16, 9, 6, 5, 4, 7};
        static const int d[] = {15, 8, 5, 4, 3, 5};
        j[0] = 0;
        for (int i = 1; i <= 6; ++i)
            j[i] = std::log2((double)n[i - 1] / d[i - 1]);
        for (int i = 7; i <= 12; ++i)
            j[i] = 1 - j[12 - i];
    }
};

const double* just_intonation()
{
    static const just_table table;
    return table.j;
}

double note_frequency(double note, int key)
{
    /* Far outside hearing a scale has no degrees to speak of; the
     * equal-tempered value (0 or infinity there) says as much without
     * taking the note's integer part. */
    if (key == INT_MAX || !(std::fabs(note) < 1e9))
        return 440 * std::pow(2.0, note / 12);
    const double* j = just_intonation();
    double const m = std::floor(note);
    long long const mi = (long long)m;
    long long k = (mi - key) % 12;
    if (k < 0)
        k += 12;
    double const exponent = j[k] + (double)(mi - k) / 12 + (j[k + 1] - j[k]) * (note - m);
    return 440 * std::pow(2.0, exponent);
}

} // namespace

int nki_usage(nyk_effect_t* effp)
{
    if (effp->handler.usage)
        nki_message(nki_effect_module(effp), nki_level_fail, "usage: %s", effp->handler.usage);
    else
        nki_message(nki_effect_module(effp), nki_level_fail, "this effect takes no parameters");
    return NYK_EOF;
}

const char* nki_usage_lines(char** cache, const char* const lines[], size_t n)
{
    if (*cache)
        return *cache;
    size_t total = 1;
    for (size_t i = 0; i < n; ++i)
        total += strlen(lines[i]) + 1;
    char* text = static_cast<char*>(nki_malloc(total));
    char* p = text;
    for (size_t i = 0; i < n; ++i) {
        if (i)
            *p++ = '\n';
        size_t const len = strlen(lines[i]);
        memcpy(p, lines[i], len);
        p += len;
    }
    *p = '\0';
    *cache = text;
    return text;
}

const char* nki_parsesamples(nyk_rate_t rate, const char* text, uint64_t* samples, int def)
{
    *samples = 0;
    return parse_duration(rate, text, samples, def, '+');
}

const char* nki_parseposition(nyk_rate_t rate, const char* text, uint64_t* samples, uint64_t latest,
                              uint64_t end, int def)
{
    if (def != '+' && def != '-' && def != '=')
        return nullptr;
    int anchor = def;
    if (*text == '+' || *text == '-' || *text == '=')
        anchor = *text++;
    char op = '+';
    if (anchor == '+' || anchor == '-') {
        op = (char)anchor;
        if (*text == '+' || *text == '-')
            op = *text++;
    }

    if (!samples) {
        uint64_t unused = 0;
        return parse_duration(0, text, &unused, 't', '+');
    }

    *samples = anchor == '=' ? 0 : anchor == '+' ? latest : end;
    if (anchor == '-' && end == NYK_LENGTH_UNKNOWN) {
        /* The end itself is the only position known relative to an end
         * that is not known. */
        if (strspn(text, "0123456789:.ets+-") == 1 && *text == '0')
            return text + 1;
        return nullptr;
    }
    return parse_duration(rate, text, samples, 't', op);
}

int nki_parse_note(const char* text, char** end)
{
    *end = const_cast<char*>(text);
    if (*text < 'A' || *text > 'G')
        return INT_MAX;
    int result = (int)(5.0 / 3 * (*text++ - 'A') + 9.5) % 12 - 9;
    if (*text == 'b') {
        --result;
        ++text;
    } else if (*text == '#') {
        ++result;
        ++text;
    }
    if (is_digit(*text))
        result += 12 * (*text++ - '0' - 4);
    *end = const_cast<char*>(text);
    return result;
}

double nki_parse_frequency_k(const char* text, char** end, int key)
{
    double hz;
    if (*text == '%') {
        double semitones;
        if (!parse_decimal(text + 1, &semitones, end))
            return -1;
        hz = note_frequency(semitones, key);
    } else if (*text >= 'A' && *text <= 'G') {
        hz = note_frequency(nki_parse_note(text, end), key);
    } else {
        if (!parse_decimal(text, &hz, end))
            return -1;
        if (**end == 'k') {
            hz *= 1000;
            ++*end;
        }
    }
    /* Filters test their frequencies against ranges; a value that compares
     * false with everything must not reach them. */
    return hz < 0 || !std::isfinite(hz) ? -1 : hz;
}

nyk_format_t* nki_stream_argument(int argc, char* argv[], char mode)
{
    if (argc != 2 || !argv[1])
        return nullptr;
    auto* const ft = reinterpret_cast<nyk_format_t*>(argv[1]);
    return ft->mode == mode ? ft : nullptr;
}

const nki_enum_item* nki_get_wave_enum(void) { return s_nki_wave_enum; }

void nki_generate_wave_table(nki_wave_t wave_type, nyk_data_t data_type, void* table,
                             size_t table_size, double min, double max, double phase)
{
    if (table_size == 0)
        return;
    auto const size = (long long)table_size;
    auto const phase_offset = (long long)(phase / std::numbers::pi / 2 * (double)table_size + 0.5);
    for (long long i = phase_offset; i < phase_offset + size; ++i) {
        long long point = i % size;
        if (point < 0)
            point += size;
        double d;
        if (wave_type == NYK_WAVE_SINE) {
            d = (std::sin(2 * std::numbers::pi * (double)point / (double)size) + 1) / 2;
        } else {
            double const u = 2.0 * (double)point / (double)size;
            switch (4 * point / size) {
            case 0:
                d = u + 0.5;
                break;
            case 1:
            case 2:
                d = 1.5 - u;
                break;
            default:
                d = u - 1.5;
                break;
            }
        }
        double const value = min + d * (max - min);
        size_t const at = (size_t)(i - phase_offset);
        switch (data_type) {
        case NYK_SHORT:
            static_cast<int16_t*>(table)[at] = (int16_t)std::lround(value);
            break;
        case NYK_INT:
            static_cast<int32_t*>(table)[at] = (int32_t)std::lround(value);
            break;
        case NYK_FLOAT:
            static_cast<float*>(table)[at] = (float)value;
            break;
        case NYK_DOUBLE:
            static_cast<double*>(table)[at] = value;
            break;
        }
    }
}

FILE* nki_open_input_file(nyk_effect_t* effp, const char* filename, nyk_bool text_mode)
{
    nyk_globals_t* const g = nyk_get_globals();
    if (!filename || strcmp(filename, "-") == 0) {
        if (g->stdin_in_use_by) {
            nki_message(nki_effect_module(effp), nki_level_fail, "stdin already in use by `%s'",
                        g->stdin_in_use_by);
            return nullptr;
        }
        g->stdin_in_use_by = effp->handler.name;
        return stdin;
    }
    FILE* file = fopen(filename, text_mode ? "r" : "rb");
    if (!file) {
        int const err = errno;
        nki_message(nki_effect_module(effp), nki_level_fail, "couldn't open file %s: %s", filename,
                    strerror(err));
    }
    return file;
}

/* The FFT-based effects share one table cache (twiddle factors and
 * scratch, grown to the longest transform so far); it is set up and
 * released here, around the whole life of the library, and nowhere else. */
int nki_effects_init(void)
{
    init_fft_cache();
    return NYK_SUCCESS;
}

int nki_effects_quit(void)
{
    clear_fft_cache();
    return NYK_SUCCESS;
}
