/* An effect's options as a table: a row per switch or positional word, with
 * the member it sets, the name its range message gives, its range and how
 * its text is read.  nki_parse_options scans the words with the option
 * scanner, checks every value and reports in the effects' common words:
 *
 *   "parameter `%s' must be between %g and %g"  then the usage (a number
 *                                               out of range or not a number)
 *   "invalid option `-%c'"                      then the usage (an unknown
 *                                               switch; a table may say
 *                                               "unknown" instead)
 *   the usage alone                             (a switch without its value,
 *                                               a word too many)
 *
 * A row is made by one of the builders below from a member pointer, so the
 * table is checked by the compiler and reads like the effect's usage:
 *
 *   constexpr nki::option_row rows[] = {
 *       nki::whole<&priv_t::order>('o', "order", 1, 8),
 *       nki::flag<&priv_t::phase>('M', 0),
 *       nki::number<&priv_t::gain>(0, "gain", -30, 30),   // a positional word
 *   };
 *   return nki::parse_options(effp, *p, rows, argc, argv);
 *
 * Positional rows (letter 0) take the words after the switches in table
 * order; every one of them is optional.  Text rows keep a pointer into argv:
 * the caller of getopts keeps the words alive until the effect is deleted,
 * so nothing is copied and nothing has to be freed in kill.
 */
#ifndef NKI_EFFECT_OPTIONS_H
#define NKI_EFFECT_OPTIONS_H

#include "nyk_i.h"

#include <cmath>
#include <cstddef>
#include <span>
#include <type_traits>

namespace nki
{

enum class option_kind : unsigned char {
    flag,        /* a switch without a value: stores the row's min */
    number,      /* a decimal number in [min, max] */
    whole,       /* the same, stored with its fraction dropped */
    frequency,   /* a frequency or note (nki_parse_frequency), above 0 and up to max */
    enumeration, /* a name from the row's items (nki_enum_option prints the error) */
    text,        /* the word itself */
    duration,    /* a time or sample count (checked as nki_parsesamples does), kept as text */
    custom,      /* handed to the row's own parser */
};

struct option_row {
    char letter; /* the switch; 0 for a positional word */
    option_kind kind;
    const char* name; /* as the range message calls it */
    double min, max;
    void (*store)(void* target, double value);
    void (*store_text)(void* target, const char* text);
    const nki_enum_item* items;
    /* For custom rows: NYK_SUCCESS, or the failure to return (after its own
     * message, usage included). */
    int (*parse)(nyk_effect_t* effp, void* target, const char* text);
};

namespace detail
{
template <class M> struct member_of;
template <class C, class T> struct member_of<T C::*> {
    using owner = C;
    using type = T;
};
template <auto M> using owner_t = typename member_of<decltype(M)>::owner;
template <auto M> using type_t = typename member_of<decltype(M)>::type;

/* static: g++ gives an instantiation for a member of a class in an
 * unnamed namespace the same weak symbol in every file, so the linker
 * would keep one effect's store for another effect's member of the same
 * name (every effect's priv_t::factor). */
template <auto M> static void store_value(void* target, double value)
{
    using T = type_t<M>;
    if constexpr (std::is_enum_v<T>)
        static_cast<owner_t<M>*>(target)->*M = static_cast<T>(static_cast<long long>(value));
    else
        static_cast<owner_t<M>*>(target)->*M = static_cast<T>(value);
}
template <auto M> static void store_text(void* target, const char* text)
{
    static_cast<owner_t<M>*>(target)->*M = text;
}
} // namespace detail

template <auto M> constexpr option_row flag(char letter, double value)
{
    return {letter,  option_kind::flag, nullptr, value, value, detail::store_value<M>,
            nullptr, nullptr,           nullptr};
}
template <auto M> constexpr option_row number(char letter, const char* name, double min, double max)
{
    return {letter, option_kind::number, name, min, max, detail::store_value<M>, nullptr, nullptr,
            nullptr};
}
template <auto M> constexpr option_row whole(char letter, const char* name, double min, double max)
{
    static_assert(std::is_integral_v<detail::type_t<M>> || std::is_enum_v<detail::type_t<M>>);
    return {letter, option_kind::whole, name, min, max, detail::store_value<M>, nullptr, nullptr,
            nullptr};
}
template <auto M>
constexpr option_row frequency(char letter, const char* name, double max = HUGE_VAL)
{
    return {letter, option_kind::frequency, name, 0, max, detail::store_value<M>, nullptr, nullptr,
            nullptr};
}
template <auto M> constexpr option_row enumeration(char letter, const nki_enum_item* items)
{
    return {letter, option_kind::enumeration, nullptr, 0, 0, detail::store_value<M>, nullptr, items,
            nullptr};
}
template <auto M> constexpr option_row text(char letter)
{
    return {letter,  option_kind::text,     nullptr, 0,      0,
            nullptr, detail::store_text<M>, nullptr, nullptr};
}
template <auto M> constexpr option_row duration(char letter)
{
    return {letter,  option_kind::duration, nullptr, 0,      0,
            nullptr, detail::store_text<M>, nullptr, nullptr};
}
/* A switch (with a value) or word whose reading is the effect's own. */
constexpr option_row custom(char letter, int (*parse)(nyk_effect_t*, void*, const char*))
{
    return {letter, option_kind::custom, nullptr, 0, 0, nullptr, nullptr, nullptr, parse};
}

struct option_settings {
    /* The word for an unknown switch: "invalid option `-x'". */
    const char* unknown = "invalid";
    /* A word that reads as a negative number ("-3", "-.5") ends the
     * switches instead of being one: for gains, levels and frequencies. */
    bool numbers_are_words = false;
    /* Where the words left after the table's rows start is stored here;
     * without it, such words are a usage error. */
    int* rest = nullptr;
};

/* Scans argv[1..argc) against the rows, storing into target; NYK_SUCCESS or
 * the failure to return from getopts (the message is out). */
int parse_options(nyk_effect_t* effp, void* target, std::span<const option_row> rows, int argc,
                  char* argv[], const option_settings& settings = {});

template <class T>
int parse_options(nyk_effect_t* effp, T& target, std::span<const option_row> rows, int argc,
                  char* argv[], const option_settings& settings = {})
{
    static_assert(!std::is_pointer_v<T>);
    return parse_options(effp, static_cast<void*>(&target), rows, argc, argv, settings);
}

/* The range check alone, for values an effect reads itself: false after
 * "parameter `name' must be between min and max". */
[[nodiscard]] bool in_range(nyk_effect_t* effp, const char* name, double value, double min,
                            double max);

/* A decimal number in [min, max] with nothing after it; false after the
 * range message. */
[[nodiscard]] bool read_number(nyk_effect_t* effp, const char* text, const char* name, double min,
                               double max, double& value);

/* For effects whose numbers are each optional, where a word that is no
 * number is meant for what follows them: a word that does not start with a
 * number is `absent` (nothing printed, value untouched); one that does must
 * be wholly a number in [min, max], else `failed` after the range message
 * (the caller adds the usage). */
enum class leading_number { absent, taken, failed };
[[nodiscard]] leading_number take_leading_number(nyk_effect_t* effp, const char* text,
                                                 const char* name, double min, double max,
                                                 double& value);

/* A run of such numbers: from argv[i] on, each word that starts with a
 * number is the next value (in [min, max]), and i moves past it; the first
 * word that does not is left at i.  False after the range message. */
struct optional_number {
    const char* name;
    double min, max;
    double* value;
};
[[nodiscard]] bool take_leading_numbers(nyk_effect_t* effp, int argc, char* argv[], int& i,
                                        std::span<const optional_number> numbers);

} // namespace nki

#endif
