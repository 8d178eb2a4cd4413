/* Globals, the message channel, error texts, base names, version
 * information and the shared random generator. */
#include "nyk_i.h"
#include "nyk_messages.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <string>

namespace
{

/* Restores the globals that tests change. */
class Messages : public testing::Test
{
  protected:
    /* What the default handler writes to standard error for one call. */
    template <typename F> static std::string stderr_of(F f)
    {
        // Google Test allows one capture of standard error at a time, so f must not start another.
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

  private:
    // As a fixture member it outlives the test body, so the globals are restored even when an
    // ASSERT leaves the body early.
    nyk_test::SavedGlobals saved_;
};

TEST(Globals, StartWithTheirDefaults)
{
    // Looks at the live globals, so it holds only while tests that change them put them back.
    const nyk_globals_t* g = nyk_get_globals();
    EXPECT_EQ(g->verbosity, 2u);
    EXPECT_EQ(g->output_message_handler, &output_message);
    EXPECT_EQ(g->repeatable, nyk_false);
    EXPECT_EQ(g->bufsiz, 8192u);
    EXPECT_EQ(g->input_bufsiz, 0u);
    EXPECT_EQ(g->tmp_path, nullptr);
    EXPECT_EQ(g->use_magic, nyk_false);
    EXPECT_EQ(g->use_threads, nyk_false);
    EXPECT_EQ(g->log2_dft_min_size, 10u);
    EXPECT_EQ(nyk_get_effects_globals()->plot, nyk_plot_off);
    EXPECT_EQ(nyk_get_effects_globals()->global_info, nyk_get_globals());
}

TEST_F(Messages, EachLevelReachesTheHandlerWithItsModule)
{
    nyk_test::MessageLog log;
    nki_fail("a %d", 1);
    nki_warn("b");
    nki_report("c");
    nki_debug("d");
    nki_debug_more("e");
    nki_debug_most("f %s", "x");
    const auto& messages = log.all();
    ASSERT_EQ(messages.size(), 6u);
    // The six calls above run from the most to the least severe, so the message at index i has
    // level i + 1.
    for (unsigned i = 0; i < 6; ++i) {
        EXPECT_EQ(messages[i].level, i + 1);
        EXPECT_NE(messages[i].module.find("libnyk_test"), std::string::npos);
    }
    EXPECT_EQ(messages[0].text, "a 1");
    EXPECT_EQ(messages[5].text, "f x");
}

TEST_F(Messages, DefaultHandlerFiltersByVerbosity)
{
    // The _impl functions are called without the macros here, so the prefix comes from the
    // subsystem set by hand.
    nyk_get_globals()->subsystem = "formats";
    // At the default verbosity of 2 a report, level 3, is dropped and a warning, level 2, passes.
    EXPECT_EQ(stderr_of([] { nki_report_impl("not shown"); }), "");
    EXPECT_EQ(stderr_of([] { nki_warn_impl("shown %d", 2); }), "formats: shown 2\n");
    // Zero lies below the level of a failure, 1, so it silences everything.
    nyk_get_globals()->verbosity = 0;
    EXPECT_EQ(stderr_of([] { nki_fail_impl("not even a failure"); }), "");
    nyk_get_globals()->verbosity = 6;
    EXPECT_EQ(stderr_of([] { nki_debug_most_impl("everything"); }), "formats: everything\n");
}

TEST_F(Messages, DefaultHandlerShowsTheModuleBaseName)
{
    nyk_get_globals()->subsystem = "a/b.c";
    EXPECT_EQ(stderr_of([] { nki_warn_impl("x"); }), "b: x\n");
    // The macro supplies its own source file as the module, overriding the "a/b.c" set above.
    EXPECT_EQ(stderr_of([] { nki_warn("from the macro"); }), "libnyk_test: from the macro\n");
}

TEST_F(Messages, NullHandlerDropsEverything)
{
    // A null handler is a valid setting that means no output, so the message calls must not call
    // through it.
    nyk_get_globals()->output_message_handler = nullptr;
    EXPECT_EQ(stderr_of([] { nki_fail("dropped"); }), "");
}

TEST(Basename, CutsDirectoryAndExtension)
{
    // buffer_len includes the terminating zero: 4 leaves room for "lon" and 1 for the empty
    // string. The result is the length actually written, not the length of the full name. Only the
    // last dot cuts, so "long.name.ext" keeps "long.name", and a dot in the directory part is
    // ignored. A leading dot counts as the start of an extension, which leaves ".hidden" empty.
    struct {
        const char* name;
        size_t buffer_len;
        const char* expect;
        size_t result;
    } const cases[] = {
        {"dir/long.name.ext", 4, "lon", 3},
        {"dir/long.name.ext", 100, "long.name", 9},
        {"/a/b/wav.cpp", 100, "wav", 3},
        {"plain", 100, "plain", 5},
        {"dir.d/noext", 100, "noext", 5},
        {"dir/", 100, "", 0},
        {".hidden", 100, "", 0},
        {"abc", 1, "", 0},
    };
    for (const auto& c : cases) {
        char buffer[128];
        // Filled with a non-zero byte so that the terminator has to come from nyk_basename itself.
        memset(buffer, 'x', sizeof buffer);
        EXPECT_EQ(nyk_basename(buffer, c.buffer_len, c.name), c.result) << c.name;
        EXPECT_STREQ(buffer, c.expect) << c.name;
    }
    char one;
    // With no buffer, or no room even for the terminator, the result is 0.
    EXPECT_EQ(nyk_basename(nullptr, 10, "a/b"), 0u);
    EXPECT_EQ(nyk_basename(&one, 0, "a/b"), 0u);
}

TEST(Strerror, LibraryCodesAndSystemCodes)
{
    EXPECT_STREQ(nyk_strerror(NYK_EHDR), "Invalid Audio Header");
    EXPECT_STREQ(nyk_strerror(2001), "Unsupported data format");
    EXPECT_STREQ(nyk_strerror(NYK_ENOMEM), "Can't allocate memory");
    EXPECT_STREQ(nyk_strerror(NYK_EPERM), "Operation not permitted");
    EXPECT_STREQ(nyk_strerror(NYK_ENOTSUP), "Operation not supported");
    EXPECT_STREQ(nyk_strerror(NYK_EINVAL), "Invalid argument");
    EXPECT_STREQ(nyk_strerror(2006), "Unknown error");
    EXPECT_STREQ(nyk_strerror(1 << 30), "Unknown error");
    // Small codes are the system's errno values and get the system's own text, so the expected
    // string is asked of strerror() rather than written out.
    EXPECT_EQ(std::string(nyk_strerror(ENOENT)), strerror(ENOENT));
}

TEST(Version, NumbersAndRecord)
{
    EXPECT_STREQ(nyk_version(), "14.4.2");
    const nyk_version_info_t* info = nyk_version_info();
    // Both calls return the same address: the record is shared, and a caller must not free it.
    EXPECT_EQ(info, nyk_version_info());
    EXPECT_EQ(info->size, sizeof(nyk_version_info_t));
    /* popen, memopen and threads */
    EXPECT_EQ((int)info->flags, 13);
    // One byte for each part: 14 << 16, 4 << 8 and 2.
    EXPECT_EQ(info->version_code, 0x0E0402u);
    EXPECT_EQ(NYK_LIB_VERSION(14, 4, 2), NYK_LIB_VERSION_CODE);
    EXPECT_STREQ(info->version, "14.4.2");
    EXPECT_EQ(info->version_extra, nullptr);
    EXPECT_EQ(info->distro, nullptr);
    ASSERT_NE(info->time, nullptr);
    EXPECT_GT(strlen(info->time), 0u);
    ASSERT_NE(info->arch, nullptr);
    EXPECT_LE(strlen(info->arch), 29u);
}

#if defined(__x86_64__) || defined(__aarch64__)
TEST(Version, ArchDescribesA64BitLittleEndianMachine)
{
    EXPECT_STREQ(nyk_version_info()->arch, "1288 48 88 L OMP");
}
#endif

TEST(Random, SharedGeneratorSteps)
{
    nyk_globals_t* g = nyk_get_globals();
    // The generator's state is a shared global, so it is saved before the fixed start and put back
    // at the end.
    const int32_t saved = g->ranqd1;
    g->ranqd1 = 0;
    // Starting from 0 the multiplication contributes nothing, so the first value is the increment
    // alone, 1013904223 = 0x3C6EF35F. The comparisons are unsigned because the state is a signed
    // 32-bit field and values such as 0xD1CCF6E9 would be negative there.
    const uint32_t expect[] = {0x3C6EF35F, 0x47502932, 0xD1CCF6E9, 0xAAF95334, 0x6252E503};
    for (uint32_t e : expect) {
        EXPECT_EQ((uint32_t)nki_ranqd1_step(), e);
        EXPECT_EQ((uint32_t)g->ranqd1, e);
    }
    g->ranqd1 = saved;
}

TEST(Life, InitInstallsTheNewHandlerAndQuitSucceeds)
{
    // Cleared first, so that a handler found after nyk_init() must be one it installed. The
    // previous handler goes back at the end.
    std::new_handler before = std::set_new_handler(nullptr);
    EXPECT_EQ(nyk_init(), NYK_SUCCESS);
    EXPECT_NE(std::get_new_handler(), nullptr);
    EXPECT_EQ(nyk_quit(), NYK_SUCCESS);
    std::set_new_handler(before);
}

} // namespace
