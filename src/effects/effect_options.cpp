/* The effects' option table: scanning, range checks and their messages. */
#include "effects/effect_options.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace nki
{

namespace
{

// Turns an effect's argument words into checked values in its private data, driven by a table of
// rows. parse_options lets the option scanner take the switches first, then gives the remaining
// words to the letterless rows in table order. Both passes hand each word to take, which converts
// it by the row's kind and stores it through the row's function pointer. The numeric readers all
// report through in_range, so a bad number and an out-of-range one give the same message. Values
// are stored as they are read, so a failure leaves the earlier ones in the target.
const char* module_of(nyk_effect_t* effp) { return nki_effect_module(effp); }

/* "-3" and "-.5" are numbers, not clusters of switches. */
bool is_negative_number(const char* word)
{
    // A lone "-" is not a number: word[1] is then the terminator. Whether the rest of the word
    // parses is left to the row that takes it.
    return word[0] == '-' && ((word[1] >= '0' && word[1] <= '9') || word[1] == '.');
}

const option_row* find_switch(std::span<const option_row> rows, int c)
{
    // Positional rows have letter 0 and are skipped explicitly, or a c of 0 would match one of
    // them.
    for (const option_row& r : rows)
        if (r.letter && r.letter == c)
            return &r;
    return nullptr;
}

/* One value for its row; NYK_SUCCESS or the failure after its message. */
int take(nyk_effect_t* effp, void* target, const option_row& row, const char* text)
{
    switch (row.kind) {
    case option_kind::flag:
        row.store(target, row.min);
        return NYK_SUCCESS;
    case option_kind::number:
    // The range is checked before a whole row's store drops the fraction: with limits 1 to 8,
    // "2.7" is stored as 2 but "8.5" is refused.
    case option_kind::whole: {
        double v;
        if (!read_number(effp, text, row.name, row.min, row.max, v))
            return nki_usage(effp);
        row.store(target, v);
        return NYK_SUCCESS;
    }
    case option_kind::frequency: {
        char* end;
        const double f = nki_parse_frequency(text, &end);
        // Written as a negated comparison so that NaN is refused along with zero and negatives.
        if (!(f > 0) || *end)
            return nki_usage(effp);
        if (!in_range(effp, row.name, f, row.min, row.max))
            return nki_usage(effp);
        row.store(target, f);
        return NYK_SUCCESS;
    }
    case option_kind::enumeration: {
        const int v = nki_enum_option(row.letter, text, row.items);
        // INT_MAX marks failure here, so no item in a table may use it as its value.
        if (v == INT_MAX)
            return NYK_EOF;
        row.store(target, v);
        return NYK_SUCCESS;
    }
    case option_kind::duration: {
        // The count is discarded: parsing only vets the word, and the row keeps its text.
        uint64_t samples;
        const char* end = nki_parsesamples(0, text, &samples, 't');
        if (!end || *end)
            return nki_usage(effp);
        row.store_text(target, text);
        return NYK_SUCCESS;
    }
    case option_kind::text:
        row.store_text(target, text);
        return NYK_SUCCESS;
    case option_kind::custom:
        return row.parse(effp, target, text);
    }
    return nki_usage(effp);
}

/* Whole numbers are printed whole ("4294967294", not "4.29497e+09"), so
 * that a limit reads as the count it is. */
struct limit_text {
    char text[32];
    explicit limit_text(double v)
    {
        // Below 1e15 a whole number needs at most 15 digits and a sign, well within the buffer; an
        // infinite limit falls through to %g.
        if (v == std::trunc(v) && std::fabs(v) < 1e15)
            std::snprintf(text, sizeof text, "%.0f", v);
        else
            std::snprintf(text, sizeof text, "%g", v);
    }
};

} // namespace

bool in_range(nyk_effect_t* effp, const char* name, double value, double min, double max)
{
    // NaN fails both comparisons, which read_number and take_leading_number rely on to get the
    // message for text that is not a number.
    if (value >= min && value <= max)
        return true;
    nki_message(module_of(effp), nki_level_fail, "parameter `%s' must be between %s and %s", name,
                limit_text(min).text, limit_text(max).text);
    return false;
}

bool read_number(nyk_effect_t* effp, const char* text, const char* name, double min, double max,
                 double& value)
{
    char* end;
    const double d = std::strtod(text, &end);
    if (end == text || *end)
        return in_range(effp, name, NAN, min, max);
    if (!in_range(effp, name, d, min, max))
        return false;
    value = d;
    return true;
}

leading_number take_leading_number(nyk_effect_t* effp, const char* text, const char* name,
                                   double min, double max, double& value)
{
    char* end;
    const double d = std::strtod(text, &end);
    if (end == text)
        return leading_number::absent;
    // Trailing text skips the range check, so "5x" gets its one message from the NAN call below
    // and an out-of-range number gets its own from this test.
    if (*end || !in_range(effp, name, d, min, max)) {
        if (*end)
            (void)in_range(effp, name, NAN, min, max);
        return leading_number::failed;
    }
    value = d;
    return leading_number::taken;
}

bool take_leading_numbers(nyk_effect_t* effp, int argc, char* argv[], int& i,
                          std::span<const optional_number> numbers)
{
    for (const optional_number& n : numbers) {
        if (i >= argc)
            break;
        switch (take_leading_number(effp, argv[i], n.name, n.min, n.max, *n.value)) {
        case leading_number::taken:
            ++i;
            break;
        case leading_number::failed:
            return false;
        case leading_number::absent:
            return true; /* none of the others starts with a number either */
        }
    }
    return true;
}

int parse_options(nyk_effect_t* effp, void* target, std::span<const option_row> rows, int argc,
                  char* argv[], const option_settings& settings)
{
    /* "+" stops at the first word that is not a switch; two characters a
     * switch at most, so the string is bounded by the table. */
    char shortopts[1 + 2 * 64 + 1];
    size_t n = 0;
    shortopts[n++] = '+';
    for (const option_row& r : rows) {
        // Leaves room for a letter, its colon and the terminator; 64 switches with values just
        // fill the array.
        if (!r.letter || n + 2 >= sizeof shortopts)
            continue;
        shortopts[n++] = r.letter;
        if (r.kind != option_kind::flag)
            shortopts[n++] = ':';
    }
    shortopts[n] = '\0';

    /* A table without switches reads every word as a word, "-5" too. */
    bool const has_switches = n > 1;
    nki_getopt_t state;
    nki_getopt_init(argc, argv, shortopts, nullptr, nki_getopt_flag_none, 1, &state);
    while (has_switches) {
        // The test on curpos keeps this from firing in the middle of a cluster of switches.
        if (settings.numbers_are_words && !state.curpos && state.ind < argc &&
            is_negative_number(argv[state.ind]))
            break;
        const int c = nki_getopt(&state);
        if (c == -1)
            break;
        const option_row* row = c == '?' ? nullptr : find_switch(rows, c);
        if (!row) {
            /* A known switch without its value only needs the usage. */
            const option_row* known = find_switch(rows, state.opt);
            if (state.opt && !(known && known->kind != option_kind::flag))
                nki_message(module_of(effp), nki_level_fail, "%s option `-%c'", settings.unknown,
                            state.opt);
            return nki_usage(effp);
        }
        if (int const r = take(effp, target, *row, state.arg); r != NYK_SUCCESS)
            return r;
    }

    int i = state.ind;
    for (const option_row& r : rows) {
        // When the words run out, the remaining positional rows leave their members as they were.
        if (r.letter || i >= argc)
            continue;
        if (int const rc = take(effp, target, r, argv[i]); rc != NYK_SUCCESS)
            return rc;
        ++i;
    }
    if (settings.rest) {
        *settings.rest = i;
        return NYK_SUCCESS;
    }
    return i < argc ? nki_usage(effp) : NYK_SUCCESS;
}

} // namespace nki
