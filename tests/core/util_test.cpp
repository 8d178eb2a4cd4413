/* Name tables, text helpers, three-significant-figure formatting, temporary
 * files, the codec function table and the allocation wrappers. */
#include "nyk_i.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <sys/stat.h>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
/* Let impossible requests fail as they do without the sanitizer, so that
 * the wrappers' own handling is what the tests see. */
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace
{

/* Captures the messages and restores the globals that tests change. */
class Util : public testing::Test
{
  private:
    nyk_test::SavedGlobals saved_; /* first in, last out: outlives the log */

  protected:
    nyk_test::MessageLog log;
};

/* ---- name tables ----------------------------------------------------- */

const nki_enum_item gain_gap[] = {{"gain", 1}, {"gap", 2}, {nullptr, 0}};
// Both names share a value, so a prefix that fits both is still unambiguous.
const nki_enum_item gain_gainx[] = {{"gain", 1}, {"gainx", 1}, {nullptr, 0}};
// The longer name comes first, to show that an exact match further down beats an earlier prefix
// match.
const nki_enum_item gapx_gap[] = {{"gapx", 1}, {"gap", 2}, {nullptr, 0}};
const nki_enum_item mixed_case[] = {{"Left", 1}, {"right", 2}, {nullptr, 0}};
const nki_enum_item a_b[] = {{"a", 1}, {"b", 2}, {nullptr, 0}};

TEST(Enum, FindsExactAndUnambiguousPrefixes)
{
    // "ga" begins both "gain" and "gap", whose values differ, so there is no answer.
    EXPECT_EQ(nki_find_enum_text("ga", gain_gap, 0), nullptr);
    EXPECT_EQ(nki_find_enum_text("gai", gain_gap, 0), &gain_gap[0]);
    // Both candidates mean 1, so the prefix is accepted; the later entry is the one returned.
    EXPECT_EQ(nki_find_enum_text("ga", gain_gainx, 0), &gain_gainx[1]);
    EXPECT_EQ(nki_find_enum_text("gap", gapx_gap, 0), &gapx_gap[1]);
    EXPECT_EQ(nki_find_enum_text("GAIN", gain_gap, 0), &gain_gap[0]);
    EXPECT_EQ(nki_find_enum_text("nothing", gain_gap, 0), nullptr);
    // With the flag set, "left" no longer matches "Left", while prefixes such as "Le" still work.
    EXPECT_EQ(nki_find_enum_text("left", mixed_case, nki_find_enum_item_case_sensitive), nullptr);
    EXPECT_EQ(nki_find_enum_text("Le", mixed_case, nki_find_enum_item_case_sensitive),
              &mixed_case[0]);
    EXPECT_EQ(nki_find_enum_text("RIGHT", mixed_case, 0), &mixed_case[1]);
}

TEST(Enum, FindsByValue)
{
    // Where two entries share a value, the lookup by value returns the first, unlike the prefix
    // lookup above.
    EXPECT_EQ(nki_find_enum_value(1, gain_gainx), &gain_gainx[0]);
    EXPECT_EQ(nki_find_enum_value(2, gapx_gap), &gapx_gap[1]);
    EXPECT_EQ(nki_find_enum_value(3, gapx_gap), nullptr);
}

TEST_F(Util, EnumOptionReportsTheChoices)
{
    EXPECT_EQ(nki_enum_option('t', "B", a_b), 2);
    EXPECT_TRUE(log.all().empty());
    // INT_MAX marks the failure, so a table used with this function cannot have it as a valid
    // value.
    EXPECT_EQ(nki_enum_option('t', "x", a_b), INT_MAX);
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0].level, 1u);
    EXPECT_EQ(log.all()[0].text, "-t: `x' is not one of: a, b.");
    EXPECT_NE(std::string(nyk_get_globals()->subsystem).find("util"), std::string::npos);
}

/* ---- text helpers ---------------------------------------------------- */

TEST(Text, CaseInsensitiveComparison)
{
    EXPECT_EQ(nki_strcasecmp("WAV", "wav"), 0);
    // As plain bytes 'a' (97) would sort after 'B' (66); the order has to come from the letters
    // with case removed.
    EXPECT_LT(nki_strcasecmp("a", "B"), 0);
    EXPECT_GT(nki_strcasecmp("b", "A"), 0);
    // When one text is the beginning of the other, the shorter sorts first.
    EXPECT_LT(nki_strcasecmp("ab", "ABC"), 0);
    EXPECT_EQ(nki_strncasecmp("AIFF-C", "aiff", 4), 0);
    // The fifth character decides: '-' against the terminator of "aiff".
    EXPECT_NE(nki_strncasecmp("AIFF-C", "aiff", 5), 0);
    EXPECT_EQ(nki_strncasecmp("x", "y", 0), 0);
}

TEST(Text, EndsWith)
{
    EXPECT_EQ(nki_strends("file.wav", ".wav"), nyk_true);
    // Unlike the comparisons above, the ending is matched with case.
    EXPECT_EQ(nki_strends("file.wav", ".WAV"), nyk_false);
    EXPECT_EQ(nki_strends("file", ""), nyk_true);
    // The text is shorter than the ending, so there is no position in it from which to compare.
    EXPECT_EQ(nki_strends("av", ".wav"), nyk_false);
}

TEST(Text, FileExtension)
{
    // A null result means there is no extension, while "dir/file." has an empty one. A dot counts
    // only after the last slash, so "a.b/c" has none. ".hidden" yields "hidden" here, although
    // nyk_basename treats the same name as all extension.
    struct {
        const char* path;
        const char* expect;
    } const cases[] = {
        {"a/b.wav", "wav"}, {"x.tar.gz", "gz"},    {"a.b/c", nullptr}, {"noext", nullptr},
        {"dir/file.", ""},  {".hidden", "hidden"}, {"/", nullptr},
    };
    for (const auto& c : cases) {
        const char* got = nki_find_file_extension(c.path);
        if (c.expect)
            EXPECT_STREQ(got, c.expect) << c.path;
        else
            EXPECT_EQ(got, nullptr) << c.path;
    }
}

/* ---- three significant figures ----------------------------------------- */

TEST(Sigfigs, CountsWithSiMultipliers)
{
    // Whole numbers below 1000 print without padding, so 1 gives "1" but 1.5 gives "1.50".
    // Rounding can move a value to the next multiplier: 999999 becomes "1.00M", not "1000k".
    // Multipliers end at Y (1e24), so 1e26 is "100Y" and 1e27 falls back to an exponent, as do
    // small fractions and -2000.
    struct {
        double number;
        const char* expect;
    } const cases[] = {
        {0, "0"},           {1, "1"},           {999, "999"},     {1000, "1.00k"},
        {1234567, "1.23M"}, {1.5, "1.50"},      {12300, "12.3k"}, {123000, "123k"},
        {999999, "1.00M"},  {4.4e9, "4.40G"},   {1e26, "100Y"},   {1e27, "1.00e+27"},
        {0.5, "0.500"},     {1e-5, "1.00e-05"}, {-1.5, "-1.50"},  {-2000, "-2.00e+03"},
        {HUGE_VAL, "inf"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(nki_sigfigs3(c.number), c.expect) << c.number;
}

TEST(Sigfigs, ResultsRotateThroughSixteenBuffers)
{
    const char* first = nki_sigfigs3(1000);
    std::vector<const char*> later;
    // With the first call these make sixteen results, all of them valid at once.
    for (int i = 0; i < 15; ++i)
        later.push_back(nki_sigfigs3(i));
    EXPECT_STREQ(first, "1.00k");
    for (const char* p : later)
        EXPECT_NE(p, first);
    // The seventeenth call reuses the first buffer, so a caller must not hold a result across
    // sixteen further calls.
    EXPECT_EQ(nki_sigfigs3(7), first);
}

TEST(RateText, WholeRatesInFullOthersAsG)
{
    // Plain %g keeps six digits and would turn 2822400 into "2.8224e+06"; whole rates need all
    // their digits. At 1e15 the exponent form is expected again.
    struct {
        double rate;
        const char* expect;
    } const cases[] = {
        {8000, "8000"},       {44100, "44100"}, {2822400, "2822400"}, {45158400, "45158400"},
        {44100.5, "44100.5"}, {0.25, "0.25"},   {1e15, "1e+15"},      {HUGE_VAL, "inf"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(nki_rate_text(c.rate), c.expect) << c.rate;
}

TEST(Sigfigs, Percentages)
{
    // The number of decimals falls as the value grows, and the choice must allow for rounding:
    // 99.96 to three figures is "100%", not "100.0%". Large values keep all their digits, without
    // a multiplier.
    struct {
        double percentage;
        const char* expect;
    } const cases[] = {
        {1.234, "1.23%"}, {12.34, "12.3%"}, {123.4, "123%"}, {0, "0.00%"},
        {100, "100%"},    {99.96, "100%"},  {5.0, "5.00%"},  {1e12, "1000000000000%"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(nki_sigfigs3p(c.percentage), c.expect) << c.percentage;
}

/* ---- temporary files ----------------------------------------------------- */

size_t entries(const std::string& dir)
{
    size_t n = 0;
    DIR* d = opendir(dir.c_str());
    if (!d)
        return 0;
    // Adds 1 only when the name differs from both "." and "..", which every directory lists.
    while (struct dirent* e = readdir(d))
        n += strcmp(e->d_name, ".") && strcmp(e->d_name, "..");
    closedir(d);
    return n;
}

void expect_usable(FILE* f)
{
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fputs("round trip", f), 1);
    // C requires a repositioning between writing and reading the same stream.
    rewind(f);
    char text[32] = {};
    ASSERT_NE(fgets(text, sizeof text, f), nullptr);
    EXPECT_STREQ(text, "round trip");
}

TEST_F(Util, TmpfileInGivenDirectoryIsPrivateAndUnlinked)
{
    nyk_test::TempDir dir;
    // tmp_path is a plain pointer, so this string must stay alive and unchanged while
    // nki_tmpfile() uses it.
    std::string path = dir.path();
    nyk_get_globals()->tmp_path = path.data();
    nyk_get_globals()->verbosity = 4;
    FILE* f = nki_tmpfile();
    expect_usable(f);
    struct stat st;
    ASSERT_EQ(fstat(fileno(f), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No name refers to the file any more; the open stream alone keeps it, and its space is
    // released when that closes.
    EXPECT_EQ(st.st_nlink, 0u);
    EXPECT_EQ(entries(path), 0u);
    fclose(f);
    ASSERT_EQ(log.all().size(), 1u);
    EXPECT_EQ(log.all()[0].level, 4u);
    // rfind(..., 0) == 0 tests for a prefix. mkstemp fills in the end of the name, so only the
    // beginning can be fixed.
    EXPECT_EQ(log.all()[0].text.rfind("mkstemp, name=" + path + "/libNyK.tmp.", 0), 0u);
    EXPECT_NE(log.all()[0].text.find(" (unlinked)"), std::string::npos);
    EXPECT_STREQ(nyk_get_globals()->subsystem, "libnyk_i");
}

TEST_F(Util, TmpfileWithoutDirectoryUsesTmpdirElseTmp)
{
    nyk_test::TempDir dir;
    const char* saved = getenv("TMPDIR");
    // Copied, because setenv() and unsetenv() may invalidate the text getenv() returned.
    // Afterwards saved tells only whether the variable existed.
    std::string saved_value = saved ? saved : "";
    nyk_get_globals()->verbosity = 4;
    // Four combinations: TMPDIR set or unset, each with a null and an empty tmp_path. Both forms
    // of tmp_path count as not given.
    for (const char* tmpdir : {dir.path().c_str(), (const char*)nullptr}) {
        for (const char* given : {(const char*)nullptr, ""}) {
            nyk_get_globals()->tmp_path = const_cast<char*>(given);
            if (tmpdir)
                setenv("TMPDIR", tmpdir, 1);
            else
                unsetenv("TMPDIR");
            // Leaves only this pass's message to be counted below.
            log.clear();
            FILE* f = nki_tmpfile();
            expect_usable(f);
            fclose(f);
            ASSERT_EQ(log.all().size(), 1u);
            std::string where = tmpdir ? tmpdir : "/tmp";
            EXPECT_EQ(log.all()[0].text.rfind("mkstemp, name=" + where + "/libNyK.tmp.", 0), 0u)
                << log.all()[0].text;
        }
    }
    if (saved)
        setenv("TMPDIR", saved_value.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST_F(Util, TmpfileInMissingDirectoryFails)
{
    nyk_test::TempDir dir;
    // The name is not created, and a directory that was given must not be replaced by TMPDIR or
    // /tmp when it fails.
    std::string path = dir.file("missing");
    nyk_get_globals()->tmp_path = path.data();
    EXPECT_EQ(nki_tmpfile(), nullptr);
}

/* ---- codec function table -------------------------------------------- */

void static_one() {}
// Empty bodies suffice, since the tests compare addresses and do not call through the table.
void stub_one() {}
void stub_two() {}

TEST_F(Util, LinkedFunctionsArePreferredToStubs)
{
    // "one" offers both a linked function and a stub, "two" only a stub. The entry with the null
    // name ends the table.
    const nki_dlfunction_info infos[] = {
        {"one", static_one, stub_one}, {"two", nullptr, stub_two}, {nullptr, nullptr, nullptr}};
    nki_dlptr selected[2] = {};
    // Starts non-null, so the null expected below has to be written by the call.
    nki_dlhandle dl = &selected;
    EXPECT_EQ(nki_open_dllibrary(1, "test library", nullptr, infos, selected, &dl), 0);
    EXPECT_EQ(selected[0], static_one);
    EXPECT_EQ(selected[1], stub_two);
    EXPECT_EQ(dl, nullptr);
    EXPECT_TRUE(log.all().empty());
    // A null handle, as left by a statically linked table, must be accepted here.
    nki_close_dllibrary(dl);
}

TEST_F(Util, MissingFunctionFailsAtTheChosenLevel)
{
    const nki_dlfunction_info infos[] = {
        {"one", static_one, nullptr}, {"two", nullptr, nullptr}, {nullptr, nullptr, nullptr}};
    for (int show : {1, 0}) {
        log.clear();
        // Preset so that the nulls below prove that both entries were cleared. Even "one", which
        // has a linked function, is withdrawn: a failure leaves no partly filled table.
        nki_dlptr selected[2] = {stub_one, stub_one};
        nki_dlhandle dl = &selected;
        EXPECT_EQ(nki_open_dllibrary(show, "test library", nullptr, infos, selected, &dl), 1);
        EXPECT_EQ(selected[0], nullptr);
        EXPECT_EQ(selected[1], nullptr);
        EXPECT_EQ(dl, nullptr);
        ASSERT_EQ(log.all().size(), 1u);
        // show chooses between a failure, level 1, and a report, level 3; the text and the result
        // stay the same.
        EXPECT_EQ(log.all()[0].level, show ? 1u : 3u);
        EXPECT_EQ(log.all()[0].text, "Unable to load test library (static) function \"two\". "
                                     "(Dynamic library support not configured.)");
    }
}

/* ---- allocation ------------------------------------------------------ */

TEST(Alloc, WrappersAllocateAndFree)
{
    // C lets malloc(0) return null; the wrapper must give at least one usable byte instead.
    auto* one = static_cast<unsigned char*>(nki_malloc(0));
    ASSERT_NE(one, nullptr);
    one[0] = 1;
    auto* zeros = static_cast<unsigned char*>(nki_calloc(0, 0));
    ASSERT_NE(zeros, nullptr);
    EXPECT_EQ(zeros[0], 0);
    auto* block = static_cast<unsigned char*>(nki_calloc(100, 3));
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(block[i], 0);
    // The old pointer is dead once realloc succeeds, so the result replaces it.
    block = static_cast<unsigned char*>(nki_realloc(block, 100000));
    block[99999] = 7;
    // Size 0 frees an existing block and returns null, so block must not be freed again. With a
    // null pointer, as in the next call, size 0 allocates instead.
    EXPECT_EQ(nki_realloc(block, 0), nullptr);
    void* fresh = nki_realloc(nullptr, 0);
    ASSERT_NE(fresh, nullptr);
    char* copy = nki_strdup("text");
    EXPECT_STREQ(copy, "text");
    nki_free(copy);
    nki_free(fresh);
    nki_free(zeros);
    nki_free(one);
}

// volatile hides the value from the compiler, which could otherwise warn about the impossible
// sizes or drop the allocations.
volatile size_t huge = SIZE_MAX - 64;

TEST(AllocDeathTest, ExhaustionEndsTheProcessWithStatusTwo)
{
    // EXPECT_EXIT runs the call in a child process, so the test program survives the exit and can
    // check its status and its message.
    EXPECT_EXIT(nki_malloc(huge), testing::ExitedWithCode(2), "xmalloc: out of memory");
    EXPECT_EXIT(nki_realloc(nullptr, huge), testing::ExitedWithCode(2), "out of memory");
    // Neither this product nor the next fits in size_t, so the request must be refused rather than
    // shrunk by wrapping.
    EXPECT_EXIT(nki_calloc(huge / 2, 4), testing::ExitedWithCode(2), "out of memory");
    EXPECT_EXIT(nki_calloc(3, huge / 2), testing::ExitedWithCode(2), "out of memory");
}

TEST(AllocDeathTest, NewHandlerTakesTheSameRoad)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's operator new ends the process itself";
#endif
    // The handler is installed inside the child and so does not reach other tests. Half of huge
    // stays just within a vector<char>'s usual limit of PTRDIFF_MAX, so reserve() gets as far as
    // operator new instead of throwing length_error.
    EXPECT_EXIT(
        {
            nki_install_new_handler();
            std::vector<char> v;
            v.reserve(huge / 2);
        },
        testing::ExitedWithCode(2), "xmalloc: out of memory");
}

} // namespace
