/* The helpers effects share: durations, positions, notes and frequencies,
 * usage texts, wave tables and auxiliary input files. */
#include "nyk/nyk.h"
#include "nyk_i.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <cmath>
#include <cstdarg>
#include <cstring>
#include <gtest/gtest.h>
#include <numbers>
#include <string>
#include <vector>

namespace
{

// This is 2^64 - 8. It must differ from every value a row expects from a successful parse,
// including the 2^64 - 1 in the last duration row.
constexpr uint64_t FAIL = ~(uint64_t)0 - 7; /* marks a row that must not parse */

/* Checks one parse against its row: a syntax error where the row says
 * FAIL, otherwise the value and what is left unconsumed. */
template <class row_t> void expect_parsed(const row_t& r, const char* end, uint64_t samples)
{
    std::string const what = std::string("`") + r.text + "' def " + (char)r.def;
    if (r.samples == FAIL) {
        EXPECT_EQ(end, nullptr) << what;
        return;
    }
    // A failed assertion returns from this helper alone, so the caller's loop goes on with its
    // next row.
    ASSERT_NE(end, nullptr) << what;
    EXPECT_EQ(samples, r.samples) << what;
    EXPECT_STREQ(end, r.rest) << what;
}

/* ---- durations ---------------------------------------------------------- */

struct duration_row {
    double rate;
    const char* text;
    // The unit of a number without a suffix: "2" is 88200 samples under 't' at 44100 Hz but 2
    // samples under 's'.
    int def;
    uint64_t samples; /* FAIL: a syntax error */
    const char* rest; /* what is left unconsumed */
};

// Times are scaled by the rate and sample counts are not, and terms add up from left to right:
// "1:00-0.5" is 59.5 * 44100 = 2623950, and "1+2s" is 44100 + 2. In the last two rows
// 18446744073709549568 is 2^64 - 2048, the largest double below 2^64; adding 4096 leaves the
// 64-bit range, while adding 2047 lands exactly on its maximum.
const duration_row duration_rows[] = {
    {44100, "1:30", 't', 3969000, ""},
    {44100, "0.5", 't', 22050, ""},
    {44100, ".5", 't', FAIL, nullptr}, /* the first field needs digits */
    {44100, "100s", 't', 100, ""},
    {44100, "2", 't', 88200, ""},
    {44100, "2", 's', 2, ""},
    {44100, "90", 's', 90, ""},
    {44100, "2t", 's', 88200, ""},
    {44100, "1e3s", 't', 1000, ""},
    {44100, "1.5e3", 's', 1500, ""},
    {44100, "1.5e3s", 't', 1500, ""},
    {44100, "2.4s", 's', FAIL, nullptr}, /* a dotted number is a time */
    {44100, "1:00-0.5", 't', 2623950, ""},
    {44100, "1:2:3", 't', 3723 * 44100, ""},
    {44100, "1:.5", 't', 60 * 44100 + 22050, ""},
    {44100, "1:", 't', 60 * 44100, ""},
    {44100, "4.7", 't', 207270, ""},
    {44100, "0.00001", 't', 0, ""}, /* 0.441 samples round to 0 */
    {44100, "0.00002", 't', 1, ""}, /* 0.882 samples round to 1 */
    {8000, "1:30", 't', 720000, ""},
    {0, "1:30.5", 't', 0, ""}, /* syntax check only */
    {44100, "1+2s", 't', 44102, ""},
    {44100, "10-20", 's', 0, ""}, /* never below zero */
    {44100, "5-2+1", 's', 4, ""},
    {44100, "  5s", 't', 5, ""},
    {44100, "5s x", 't', 5, " x"},
    {44100, "5s,6", 't', 5, ",6"},
    {44100, "", 't', FAIL, nullptr},
    {44100, "   ", 't', FAIL, nullptr},
    {44100, "1.5s", 't', FAIL, nullptr},
    {44100, "1:2:3:4", 't', FAIL, nullptr},
    {44100, "1e3", 't', FAIL, nullptr}, /* a time cannot have an exponent */
    {44100, "5s+", 't', FAIL, nullptr},
    {44100, "5+ ", 's', FAIL, nullptr},
    {44100, "s", 't', FAIL, nullptr},
    {44100, "t", 't', FAIL, nullptr},
    {44100, ".", 't', FAIL, nullptr},
    {44100, "1.", 't', FAIL, nullptr},
    {44100, ":5", 't', FAIL, nullptr},
    {44100, "x", 't', FAIL, nullptr},
    {44100, "99999999999999999999999s", 't', FAIL, nullptr},    /* beyond 64 bits */
    {44100, "18446744073709549568s+4096s", 't', FAIL, nullptr}, /* the sum wraps */
    {44100, "18446744073709549568s+2047s", 't', 18446744073709551615u, ""},
};

TEST(ParseSamples, EverySyntaxAndItsErrors)
{
    for (const duration_row& r : duration_rows) {
        // No row expects 12345, so a parse that succeeds without storing its result is noticed.
        uint64_t samples = 12345;
        const char* end = nki_parsesamples(r.rate, r.text, &samples, r.def);
        expect_parsed(r, end, samples);
    }
}

/* ---- positions ---------------------------------------------------------- */

struct position_row {
    const char* text;
    // The anchor for text that has no anchor sign of its own: '=' counts from the start, '+' from
    // the previous position and '-' back from the end. A sign in the text takes precedence, so
    // "=10" under '+' is 10000, while "10" under '+' is 5000 + 10000 = 15000. A second sign is the
    // operator: "-+5" is 20000 + 5000 = 25000, past the end, and "+-2" is 5000 - 2000 = 3000.
    // Going back beyond the start gives 0.
    int def;
    // The audio length in samples, or NYK_LENGTH_UNKNOWN, which leaves the bare end as the one
    // position that can be given relative to it.
    uint64_t end;
    uint64_t samples;
    const char* rest;
};

/* At 1000 Hz, the previous position at 5 s and the audio 20 s long. */
const position_row position_rows[] = {
    {"=10", '+', 20000, 10000, ""},
    {"10", '=', 20000, 10000, ""},
    {"10", '+', 20000, 15000, ""},
    {"+2", '=', 20000, 7000, ""},
    {"-5", '=', 20000, 15000, ""},
    {"5", '-', 20000, 15000, ""},
    {"--5", '=', 20000, 15000, ""},
    {"-+5", '=', 20000, 25000, ""},
    {"+-2", '=', 20000, 3000, ""},
    {"=1:00", '+', 20000, 60000, ""},
    {"-30", '=', 20000, 0, ""},
    {"=2+500s", '+', 20000, 2500, ""},
    {"10x", '=', 20000, 10000, "x"},
    {"=+5", '+', 20000, FAIL, nullptr},
    {"=", '+', 20000, FAIL, nullptr},
    {"10", 'x', 20000, FAIL, nullptr},
    /* Relative to an end that is not known, only the end itself. */
    {"-0", '=', NYK_LENGTH_UNKNOWN, NYK_LENGTH_UNKNOWN, ""},
    {"0", '-', NYK_LENGTH_UNKNOWN, NYK_LENGTH_UNKNOWN, ""},
    {"-0,x", '=', NYK_LENGTH_UNKNOWN, NYK_LENGTH_UNKNOWN, ",x"},
    {"-1", '=', NYK_LENGTH_UNKNOWN, FAIL, nullptr},
    {"-0s", '=', NYK_LENGTH_UNKNOWN, FAIL, nullptr},
    {"-0+1", '=', NYK_LENGTH_UNKNOWN, FAIL, nullptr},
    {"-00", '=', NYK_LENGTH_UNKNOWN, FAIL, nullptr},
    {"=5", '=', NYK_LENGTH_UNKNOWN, 5000, ""},
};

TEST(ParsePosition, AnchorsOperatorsAndUnknownEnd)
{
    for (const position_row& r : position_rows) {
        uint64_t samples = 12345;
        // The rate of 1000 makes a second 1000 samples, so the previous position of 5 s is passed
        // as 5000.
        const char* end = nki_parseposition(1000, r.text, &samples, 5000, r.end, r.def);
        expect_parsed(r, end, samples);
    }
}

TEST(ParsePosition, WithoutAResultOnlyTheSyntaxIsChecked)
{
    struct row {
        const char* text;
        int def;
        bool ok;
    } const rows[] = {
        {"-5", '=', true}, /* fine even though no end is known yet */
        {"=1:30.5", '+', true}, {"=1e3s", '+', true}, {"=1e3", '+', false},
        {"abc", '=', false},    {"", '=', false},     {"5", '?', false},
    };
    // With a null result pointer neither the rate nor the end matters. "-5" passes here against an
    // unknown end, although the table above rejects "-1" once a result is wanted.
    for (const row& r : rows)
        EXPECT_EQ(nki_parseposition(0, r.text, nullptr, 0, NYK_LENGTH_UNKNOWN, r.def) != nullptr,
                  r.ok)
            << r.text;
}

/* ---- notes and frequencies ---------------------------------------------- */

TEST(ParseNote, LettersAccidentalsAndOctaves)
{
    struct row {
        const char* text;
        // Semitones from A4, or INT_MAX when no note is found. A letter without a digit lies in
        // octave 4, and octaves change at C, so C5 is -9 + 12 = 3. "F#3" is -4 for F, +1 for the
        // sharp and -12 for the octave: -15.
        int note;
        size_t consumed;
    } const rows[] = {
        {"A", 0, 1},       {"B", 2, 1},      {"C", -9, 1},   {"D", -7, 1},     {"E", -5, 1},
        {"F", -4, 1},      {"G", -2, 1},     {"A4", 0, 2},   {"C4", -9, 2},    {"C5", 3, 2},
        {"Bb", 1, 2},      {"F#3", -15, 3},  {"A0", -48, 2}, {"Eb2x", -30, 3}, {"H", INT_MAX, 0},
        {"a", INT_MAX, 0}, {"", INT_MAX, 0},
    };
    for (const row& r : rows) {
        char* end = nullptr;
        EXPECT_EQ(nki_parse_note(r.text, &end), r.note) << r.text;
        // This holds for rejected text too: the end pointer must then be set back to the start of
        // the text, giving a length of 0.
        EXPECT_EQ((size_t)(end - r.text), r.consumed) << r.text;
    }
}

TEST(ParseFrequency, NumbersNotesAndSemitones)
{
    // C4 is nine equal-tempered semitones below A4, about 261.63 Hz.
    double const c4 = 440 * std::pow(2.0, -9.0 / 12);
    struct row {
        const char* text;
        // INT_MAX selects equal temperament. Any other value is the tonic of a just scale in
        // semitones from A4, so 0 is A and -9 is C. B3 in the key of C is then degree 11 of the
        // octave below, c4 / 2 * 15 / 8. For "%3.5" the base-2 logarithms of 6/5 and 5/4 are
        // averaged.
        int key;
        double hz; /* -1: an error */
        const char* rest;
    } const rows[] = {
        {"A4", INT_MAX, 440, ""},
        {"C4", INT_MAX, c4, ""},
        {"%12", INT_MAX, 880, ""},
        {"%-12", INT_MAX, 220, ""},
        {"%0.5", INT_MAX, 440 * std::pow(2.0, 0.5 / 12), ""},
        {"1k", INT_MAX, 1000, ""},
        {"2.5k:", INT_MAX, 2500, ":"},
        {"440", INT_MAX, 440, ""},
        {"-5", INT_MAX, -1, nullptr},
        {"%", INT_MAX, -1, nullptr},
        {"x", INT_MAX, -1, nullptr},
        {"+50", INT_MAX, 50, ""},
        {".5k", INT_MAX, 500, ""},
        {"1e3", INT_MAX, 1000, ""},
        {"nan", INT_MAX, -1, nullptr}, /* no number compares with it */
        {"inf", INT_MAX, -1, nullptr},
        {"1e999", INT_MAX, -1, nullptr},
        {"%1e9", INT_MAX, -1, nullptr},
        {"0x10", INT_MAX, 0, "x10"}, /* decimal only */
        /* Just intonation above A: the minor third is 6/5, the fifth 3/2. */
        {"C5", 0, 528, ""},
        {"E5", 0, 660, ""},
        {"A5", 0, 880, ""},
        {"A3", 0, 220, ""},
        {"%3", 0, 528, ""},
        /* Above C the tonic stays equal-tempered, its degrees are ratios. */
        {"C4", -9, c4, ""},
        {"E4", -9, c4 * 5 / 4, ""},
        {"G4", -9, c4 * 3 / 2, ""},
        {"F#4", -9, c4 * 7 / 5, ""},
        {"C#4", -9, c4 * 16 / 15, ""},
        {"B3", -9, c4 / 2 * 15 / 8, ""},
        /* Far beyond hearing, a scale degree means nothing. */
        {"%1e300", 0, -1, nullptr},
        {"%-1e300", 0, 0, ""},
        /* Between degrees the octave fraction is interpolated. */
        {"%3.5", 0, 440 * std::pow(2.0, (std::log2(1.2) + std::log2(1.25)) / 2), ""},
    };
    for (const row& r : rows) {
        char* end = nullptr;
        double const hz = nki_parse_frequency_k(r.text, &end, r.key);
        std::string const what = std::string(r.text) + " key " + std::to_string(r.key);
        // An error row has no rest to compare, so it ends here.
        if (r.hz < 0) {
            EXPECT_EQ(hz, -1) << what;
            continue;
        }
        // The tolerance scales with the expected value, which makes it zero for the rows expecting
        // 0 Hz: these have to match exactly.
        EXPECT_NEAR(hz, r.hz, 1e-9 * r.hz) << what;
        EXPECT_STREQ(end, r.rest) << what;
    }
    char* end = nullptr;
    // The reference has four decimals, so the tolerance is absolute and wider than in the table.
    EXPECT_NEAR(nki_parse_frequency("C4", &end), 261.6256, 1e-4);
}

/* ---- usage -------------------------------------------------------------- */

class Messages : public ::testing::Test
{
  protected:
    // Declared before the log, so it is constructed first and destroyed last.
    nyk_test::SavedGlobals saved;
    nyk_test::MessageLog log;
};

using Usage = Messages;

TEST_F(Usage, FailsWithTheUsageTextUnderTheEffectName)
{
    nyk_effect_t effect{};
    effect.handler.name = "echo";
    effect.handler.usage = "gain-in gain-out delay decay";
    EXPECT_EQ(nki_usage(&effect), NYK_EOF);
    // Without a usage text the function still fails, but with a fixed message about taking no
    // parameters.
    effect.handler.usage = nullptr;
    EXPECT_EQ(nki_usage(&effect), NYK_EOF);
    EXPECT_EQ(log.lines(1), (std::vector<std::string>{"echo: usage: gain-in gain-out delay decay",
                                                      "echo: this effect takes no parameters"}));
}

TEST(UsageLines, JoinsOnceAndKeepsTheText)
{
    static const char* const lines[] = {"[options]", "\t-a one", "\t-b two"};
    static const char* const other[] = {"different"};
    char* usage_cache = nullptr;
    // The macro is given just the array, yet fills usage_cache, so the local variable has to carry
    // this name.
    const char* first = NKI_USAGE_LINES(lines);
    EXPECT_STREQ(first, "[options]\n\t-a one\n\t-b two");
    // The same pointer comes back although the array differs: once the cache is set, the lines
    // passed in are ignored.
    EXPECT_EQ(nki_usage_lines(&usage_cache, other, 1), first) << "not rebuilt";
    EXPECT_STREQ(usage_cache, "[options]\n\t-a one\n\t-b two");
    // A count of zero still yields an empty string, not null, so a caller can print the result as
    // it is.
    char* empty_cache = nullptr;
    EXPECT_STREQ(nki_usage_lines(&empty_cache, lines, 0), "");
    // Both joined texts are on the heap and belong to whoever holds the cache variable.
    free(usage_cache);
    free(empty_cache);
}

/* ---- wave tables -------------------------------------------------------- */

TEST(WaveTable, SineAndTriangleOverOnePeriod)
{
    int32_t sine[4];
    // The wave swings around the middle of the range: 50 + 50 * sin at 0, 90, 180 and 270 degrees
    // gives 50, 100, 50, 0.
    nki_generate_wave_table(NYK_WAVE_SINE, NYK_INT, sine, 4, 0, 100, 0);
    EXPECT_EQ(std::vector<int32_t>(sine, sine + 4), (std::vector<int32_t>{50, 100, 50, 0}));
    /* A quarter period of phase starts the table one point later. */
    nki_generate_wave_table(NYK_WAVE_SINE, NYK_INT, sine, 4, 0, 100, std::numbers::pi / 2);
    EXPECT_EQ(std::vector<int32_t>(sine, sine + 4), (std::vector<int32_t>{100, 50, 0, 50}));

    float tri[8];
    // The triangle crosses its range of 8 in half a period, four points, so neighbours differ by
    // 2.
    nki_generate_wave_table(NYK_WAVE_TRIANGLE, NYK_FLOAT, tri, 8, 0, 8, 0);
    EXPECT_EQ(std::vector<float>(tri, tri + 8), (std::vector<float>{4, 6, 8, 6, 4, 2, 0, 2}));
    // A phase of 3/4 of a period skips six of the eight points, so the table begins at the
    // minimum.
    nki_generate_wave_table(NYK_WAVE_TRIANGLE, NYK_FLOAT, tri, 8, 0, 8, 3 * std::numbers::pi / 2);
    EXPECT_EQ(std::vector<float>(tri, tri + 8), (std::vector<float>{0, 2, 4, 6, 8, 6, 4, 2}));

    /* Integers round half away from zero: the mid-point of the first
     * sample, -0.5 or 0.5, becomes -1 or 1. */
    int16_t shorts[4];
    nki_generate_wave_table(NYK_WAVE_SINE, NYK_SHORT, shorts, 4, -1, 0, 0);
    EXPECT_EQ(shorts[0], -1);
    EXPECT_EQ(shorts[1], 0);
    nki_generate_wave_table(NYK_WAVE_SINE, NYK_SHORT, shorts, 4, 0, 1, 0);
    EXPECT_EQ(shorts[0], 1);
    EXPECT_EQ(shorts[3], 0);

    std::vector<double> fine(1000);
    // Floating-point tables are not rounded to whole steps, hence the comparison with std::sin
    // within 1e-12.
    nki_generate_wave_table(NYK_WAVE_SINE, NYK_DOUBLE, fine.data(), fine.size(), -1, 1, 0);
    for (size_t i = 0; i < fine.size(); ++i)
        ASSERT_NEAR(fine[i], std::sin(2 * std::numbers::pi * (double)i / 1000), 1e-12) << i;
}

TEST(WaveTable, NamesOfTheWaveTypes)
{
    const nki_enum_item* sine = nki_find_enum_text("sine", nki_get_wave_enum(), 0);
    // The upper-case spelling has to match as well; the lookup ignores case with these flags.
    const nki_enum_item* tri = nki_find_enum_text("TRIANGLE", nki_get_wave_enum(), 0);
    ASSERT_NE(sine, nullptr);
    ASSERT_NE(tri, nullptr);
    EXPECT_EQ(sine->value, (unsigned)NYK_WAVE_SINE);
    EXPECT_EQ(tri->value, (unsigned)NYK_WAVE_TRIANGLE);
}

/* ---- auxiliary input files ---------------------------------------------- */

using InputFile = Messages;

TEST_F(InputFile, OpensNamedFilesAndClaimsStandardInputOnce)
{
    nyk_test::TempDir dir;
    std::string const path = dir.file("profile.txt");
    nyk_test::write_file(path, "Channel 0: 1\n");
    nyk_effect_t effect{};
    effect.handler.name = "noisered";

    FILE* f = nki_open_input_file(&effect, path.c_str(), nyk_true);
    ASSERT_NE(f, nullptr);
    char line[32] = {};
    // fgets keeps the newline, so the expected line ends with one.
    EXPECT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "Channel 0: 1\n");
    fclose(f);

    std::string const missing = dir.file("missing");
    EXPECT_EQ(nki_open_input_file(&effect, missing.c_str(), nyk_false), nullptr);
    EXPECT_EQ(log.lines(1).back(),
              "noisered: couldn't open file " + missing + ": No such file or directory");

    // The owner of standard input is global to the process. It is cleared first so that the claim
    // below starts from a free stream.
    nyk_get_globals()->stdin_in_use_by = nullptr;
    EXPECT_EQ(nki_open_input_file(&effect, "-", nyk_false), stdin);
    EXPECT_STREQ(nyk_get_globals()->stdin_in_use_by, "noisered");
    nyk_effect_t other{};
    other.handler.name = "spectrogram";
    // A null name means standard input, as "-" does, and so meets the claim the first effect still
    // holds.
    EXPECT_EQ(nki_open_input_file(&other, nullptr, nyk_false), nullptr);
    EXPECT_EQ(log.lines(1).back(), "spectrogram: stdin already in use by `noisered'");
}

TEST(EffectsLibrary, StartAndStopSucceed)
{
    EXPECT_EQ(nki_effects_init(), NYK_SUCCESS);
    EXPECT_EQ(nki_effects_quit(), NYK_SUCCESS);
}

} // namespace
