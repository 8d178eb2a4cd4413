/* The option scanner: short option groups and arguments, long options with
 * abbreviations and ambiguity, the end of options, and its warnings. */
#include "nyk_i.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>
#include <vector>

namespace
{

// Each table row becomes an argument vector that is scanned to its end and rendered as one line of
// text, which is compared with the expected line. Messages raised during the scan collect in the
// fixture's log and are compared afterwards as a second list, so a row fixes both the results and
// the warnings. Two tests outside the table read the scanner state directly: one after
// initialization, the other after an option that stores its value through a pointer. That pointer
// leads to this shared variable, which has to be zeroed before each scan that looks at it.
int flag_target;

// Row order matters: the expected texts name rows by index, so --file must stay at 2 and --set at
// 4. The names overlap on purpose: "ver" fits two rows, and "ab" is both a full name and the start
// of "abc". The row with a null name ends the table.
const nki_option_t long_options[] = {
    {"verbose", nki_option_arg_none, nullptr, 'V'},
    {"version", nki_option_arg_none, nullptr, 1000},
    {"file", nki_option_arg_required, nullptr, 'f'},
    {"level", nki_option_arg_optional, nullptr, 'l'},
    {"set", nki_option_arg_none, &flag_target, 42},
    {"ab", nki_option_arg_none, nullptr, 2000},
    {"abc", nki_option_arg_none, nullptr, 2001},
    {nullptr, nki_option_arg_none, nullptr, 0},
};

/* One scan, described as text: each result in turn ("a", "b=x" with its
 * argument, "?" or ":" for errors, "L<index>" appended for long options),
 * then "end@<ind>". */
struct scan_case {
    const char* what;
    const char* shortopts;
    bool with_long;
    // Kept as int so that a row can combine flags with |; scan() casts the result back to the
    // enum.
    int flags;
    std::vector<const char*> args; /* after the program name */
    const char* expect;
    // The complete list in order of arrival, so an empty one demands that the scan raise no
    // message at all.
    std::vector<std::string> expect_warnings;
};

std::ostream& operator<<(std::ostream& os, const scan_case& c) { return os << c.what; }

std::string scan(const scan_case& c)
{
    // The scanner takes char*, so the literals are copied into strings that own writable text.
    std::vector<std::string> storage = {"prog"};
    for (const char* a : c.args)
        storage.push_back(a);
    // Pointers are taken only once storage is full. Another push_back could move the strings, and
    // a short string may hold its characters inside the object itself.
    std::vector<char*> argv;
    for (auto& s : storage)
        argv.push_back(s.data());
    // The closing null is left out of the count, which comes from storage.size().
    argv.push_back(nullptr);

    nki_getopt_t state;
    nki_getopt_init((int)storage.size(), argv.data(), c.shortopts,
                    c.with_long ? long_options : nullptr, (nki_getopt_flags_t)c.flags, 1, &state);
    std::string out;
    // A scanner that stops advancing yields "no end" after 20 results instead of hanging the test.
    for (int guard = 0; guard < 20; ++guard) {
        int r = nki_getopt(&state);
        if (r == -1)
            return out + "end@" + std::to_string(state.ind);
        // Printable values appear as their character and others in decimal: 'V' gives "V", while
        // 2000 gives "2000" and a stored flag gives "0".
        if (r >= 32 && r < 127)
            out += (char)r;
        else
            out += std::to_string(r);
        // Tests the pointer, not the length: "--file=" has an argument of no characters and still
        // prints "f=".
        if (state.arg)
            out.append("=").append(state.arg);
        if (state.lngind >= 0)
            out.append("L").append(std::to_string(state.lngind));
        out += " ";
        // A required argument missing at the end moves ind beyond argc. With "-b" alone argc is 2
        // and ind becomes 3, so the text ends in "past@3" and the scanner is not called again.
        if (state.ind > state.argc)
            return out + "past@" + std::to_string(state.ind);
    }
    return out + "no end";
}

class Getopt : public testing::TestWithParam<scan_case>
{
  protected:
    void SetUp() override { flag_target = 0; }

    /* Each message as "<level> <module>: <text>". */
    std::vector<std::string> warnings() const
    {
        std::vector<std::string> out;
        for (const nyk_test::Message& m : log_.all())
            out.push_back(std::to_string(m.level) + " " + m.module + ": " + m.text);
        return out;
    }

  private:
    nyk_test::MessageLog log_;
};

TEST_P(Getopt, Scans)
{
    // The scan has to come first, since it fills the log that the next line reads.
    EXPECT_EQ(scan(GetParam()), GetParam().expect);
    EXPECT_EQ(warnings(), GetParam().expect_warnings);
}

constexpr int E = nki_getopt_flag_opterr;
constexpr int LONGONLY = nki_getopt_flag_longonly;

// The number after "end@" is the index of the first word left over, counting the program name as
// 0: "-b x y" with "b:" uses two words and ends at 3. In "-azb" the unknown z gives "?" and a
// warning, yet b is still read from the same word. A leading colon in the short options changes
// the result for a missing argument from "?" to ":" but keeps the warning. A lone "-" stays
// unconsumed, whereas "--" is passed over.
INSTANTIATE_TEST_SUITE_P(
    Options, Getopt,
    testing::ValuesIn(std::vector<scan_case>{
        {"group of short options", "ab", false, E, {"-ab", "x"}, "a b end@2", {}},
        {"argument joined", "b:", false, E, {"-bx"}, "b=x end@2", {}},
        {"argument separate", "b:", false, E, {"-b", "x", "y"}, "b=x end@3", {}},
        {"argument after a group", "ab:", false, E, {"-abx"}, "a b=x end@2", {}},
        {"missing argument",
         "b:",
         false,
         E,
         {"-b"},
         "? past@3",
         {"2 getopt: option `b' requires an argument"}},
        {"missing argument with colon",
         ":b:",
         false,
         E,
         {"-b"},
         ": past@3",
         {"2 getopt: option `b' requires an argument"}},
        {"optional argument absent", "c::", false, E, {"-c", "5"}, "c end@2", {}},
        {"optional argument joined", "c::", false, E, {"-c5"}, "c=5 end@2", {}},
        {"unknown short option continues the group",
         "ab",
         false,
         E,
         {"-azb"},
         "a ? b end@2",
         {"2 getopt: option `z' not recognized"}},
        {"colon is never an option",
         "a:",
         false,
         E,
         {"-:"},
         "? end@2",
         {"2 getopt: option `:' not recognized"}},
        {"leading plus is not an option",
         "+a",
         false,
         E,
         {"-+"},
         "? end@2",
         {"2 getopt: option `+' not recognized"}},
        {"no warnings without opterr", "a", false, 0, {"-z"}, "? end@2", {}},
        {"double dash ends and is consumed", "a", false, E, {"-a", "--", "-a"}, "a end@3", {}},
        {"single dash ends and stays", "a", false, E, {"-", "-a"}, "end@1", {}},
        {"first non-option ends", "ab", false, E, {"-a", "file", "-b"}, "a end@2", {}},
        {"nothing to scan", "a", false, E, {}, "end@1", {}},
        {"abbreviation selects", "", true, E, {"--verb"}, "VL0 end@2", {}},
        {"ambiguous abbreviation",
         "",
         true,
         E,
         {"--ver", "x"},
         "? end@2",
         {"2 getopt: parameter `--ver' is ambiguous:",
          "2 getopt: parameter `--ver' could be `--verbose'",
          "2 getopt: parameter `--ver' could be `--version'"}},
        {"exact name beats longer names", "", true, E, {"--ab"}, "2000L5 end@2", {}},
        {"prefix of two with distinct values",
         "",
         true,
         E,
         {"--a"},
         "? end@2",
         {"2 getopt: parameter `--a' is ambiguous:", "2 getopt: parameter `--a' could be `--ab'",
          "2 getopt: parameter `--a' could be `--abc'"}},
        {"unexpected argument",
         "",
         true,
         E,
         {"--verbose=1"},
         "? end@2",
         {"2 getopt: `verbose' did not expect an argument from `--verbose=1'"}},
        {"required argument joined", "", true, E, {"--file=a.wav"}, "f=a.wavL2 end@2", {}},
        {"required argument separate", "", true, E, {"--fi", "a.wav", "b"}, "f=a.wavL2 end@3", {}},
        {"required argument missing",
         "",
         true,
         E,
         {"--file"},
         "? past@3",
         {"2 getopt: `file' requires an argument from `--file'"}},
        {"required argument missing with colon",
         ":",
         true,
         E,
         {"--file"},
         ": past@3",
         {"2 getopt: `file' requires an argument from `--file'"}},
        {"empty joined argument", "", true, E, {"--file="}, "f=L2 end@2", {}},
        {"optional argument only after equals",
         "",
         true,
         E,
         {"--level", "3", "--level=4"},
         "lL3 end@2",
         {}},
        {"optional argument joined", "", true, E, {"--level=4"}, "l=4L3 end@2", {}},
        {"flag pointer", "", true, E, {"--set"}, "0L4 end@2", {}},
        {"unknown long option",
         "",
         true,
         E,
         {"--nosuch", "x"},
         "? end@2",
         {"2 getopt: parameter not recognized from `--nosuch'"}},
        {"long options and short options mix",
         "a",
         true,
         E,
         {"-a", "--verbose", "-a"},
         "a VL0 a end@4",
         {}},
        {"single dash long option", "v", true, E | LONGONLY, {"-verbose"}, "VL0 end@2", {}},
        {"single dash one letter is short", "v", true, E | LONGONLY, {"-v"}, "v end@2", {}},
        {"single dash without a match is short",
         "xy",
         true,
         E | LONGONLY,
         {"-xy"},
         "x y end@2",
         {}},
        {"without longonly a dash means short",
         "verbos",
         true,
         E,
         {"-verbose"},
         "v e r b o s e end@2",
         {}},
    }));

TEST(GetoptInit, SkipsOrderingCharacterAndSetsState)
{
    char prog[] = "prog", a[] = "-a";
    char* argv[] = {prog, a, nullptr};
    nki_getopt_t state;
    nki_getopt_init(2, argv, "-ab", long_options, nki_getopt_flag_opterr, 1, &state);
    // The pointer is moved past the leading '-', so that character cannot be taken for an option
    // letter.
    EXPECT_STREQ(state.shortopts, "ab");
    EXPECT_EQ(state.ind, 1);
    EXPECT_EQ(state.opt, '?');
    EXPECT_EQ(state.arg, nullptr);
    EXPECT_EQ(state.lngind, -1);
    EXPECT_EQ(state.curpos, nullptr);
    EXPECT_EQ(nki_getopt(&state), 'a');
    EXPECT_EQ(state.opt, 'a');
}

TEST(GetoptFlags, FlagPointerReceivesValue)
{
    char prog[] = "prog", set[] = "--set";
    char* argv[] = {prog, set, nullptr};
    nki_getopt_t state;
    // This test has no fixture to reset the variable, and a 42 left from an earlier scan would let
    // it pass wrongly.
    flag_target = 0;
    nki_getopt_init(2, argv, "", long_options, nki_getopt_flag_none, 1, &state);
    // With a flag pointer the call returns 0 and the row's value, 42, goes to the target instead.
    EXPECT_EQ(nki_getopt(&state), 0);
    EXPECT_EQ(flag_target, 42);
}

} // namespace
