/* Output files that already exist: a replacement is written beside the
 * original and takes its place only when it closes successfully, so a run
 * that fails or is discarded leaves the original as it was. */
#include "nyk/nyk.h"
#include "nyk_messages.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using nyk_test::encoding_of;
using nyk_test::MessageLog;
using nyk_test::read_file;
using nyk_test::signal_of;
using nyk_test::TempDir;
using nyk_test::write_file;

namespace
{

// Counts only the direct entries of the directory, so a subdirectory or a link adds one whatever
// lies behind it. Names with a leading dot count too, while "." and ".." do not, which is how the
// tests notice a hidden sibling left behind.
size_t entries_in(const std::string& dir)
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir))
        ++n;
    return n;
}

// Names the "s16" type outright, so the handler does not depend on the file name. Returns null
// when the open is refused; otherwise the caller must end the handle with nyk_close or
// nyk_close_discard.
nyk_format_t* open_s16(const std::string& path)
{
    nyk_signalinfo_t sig = signal_of(8000, 1, 16);
    nyk_encodinginfo_t enc = encoding_of(NYK_ENCODING_SIGN2, 16);
    return nyk_open_write(path.c_str(), &sig, &enc, "s16", nullptr, nullptr);
}

// Writes 100 mono samples of 16 bits, which makes 200 bytes in a file without a header. That
// length cannot be mistaken for the 12 bytes of "old contents". A failed ASSERT here leaves only
// this helper, and the calling test goes on.
void write_some(nyk_format_t* ft)
{
    std::vector<nyk_sample_t> v(100, 0x01000000);
    ASSERT_EQ(nyk_write(ft, v.data(), v.size()), v.size());
}

} // namespace

TEST(OutputFile, ReplacementTakesThePlaceAndTheModeOfTheOriginalOnClose)
{
    MessageLog log;
    TempDir dir;
    const std::string out = dir.file("out.s16");
    write_file(out, "old contents");
    // 0640 differs from the 0600 that mkstemp gives and from the 0644 of a new file under umask
    // 022, so finding it again after the close points to a mode taken from the original.
    ASSERT_EQ(chmod(out.c_str(), 0640), 0);
    nyk_format_t* ft = open_s16(out);
    ASSERT_NE(ft, nullptr);
    write_some(ft);
    EXPECT_EQ(read_file(out), "old contents") << "the original stays until the close";
    ASSERT_EQ(nyk_close(ft), NYK_SUCCESS);
    EXPECT_EQ(read_file(out).size(), 200u);
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions together with setuid, setgid and
    // sticky.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(entries_in(dir.path()), 1u) << "no sibling is left behind";
}

TEST(OutputFile, DiscardKeepsAReplacedOriginalAndRemovesANewFile)
{
    MessageLog log;
    TempDir dir;
    const std::string old_file = dir.file("old.s16"), new_file = dir.file("new.s16");
    write_file(old_file, "old contents");
    // The same steps run over a path that exists and one that does not; afterwards the directory
    // must hold old.s16 alone.
    for (const std::string& path : {old_file, new_file}) {
        nyk_format_t* ft = open_s16(path);
        ASSERT_NE(ft, nullptr);
        write_some(ft);
        EXPECT_EQ(nyk_close_discard(ft), NYK_SUCCESS);
    }
    EXPECT_EQ(read_file(old_file), "old contents");
    EXPECT_FALSE(nyk_test::file_exists(new_file));
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(OutputFile, AFailedOpenLeavesAnExistingFileAsItWas)
{
    if (!nyk_find_format("wav", nyk_false))
        GTEST_SKIP() << "needs a handler that can refuse a signal at start";
    MessageLog log;
    TempDir dir;
    const std::string out = dir.file("out.wav");
    write_file(out, "old contents");
    // The rate field in the header has 32 bits and ends at 4294967295, below 5e9.
    nyk_signalinfo_t sig = signal_of(5e9, 1, 16); /* no WAV header can state this rate */
    EXPECT_EQ(nyk_open_write(out.c_str(), &sig, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_EQ(read_file(out), "old contents");
    EXPECT_EQ(entries_in(dir.path()), 1u);
}

TEST(OutputFile, AHardLinkedFileIsRewrittenInPlaceSoBothNamesSeeIt)
{
    MessageLog log;
    TempDir dir;
    const std::string out = dir.file("out.s16"), other = dir.file("other.s16");
    write_file(out, "old contents");
    // Both names now share one inode. Renaming a sibling over one of them would leave the other
    // with the old contents, so this case has to write into the existing file.
    ASSERT_EQ(link(out.c_str(), other.c_str()), 0);
    nyk_format_t* ft = open_s16(out);
    ASSERT_NE(ft, nullptr);
    write_some(ft);
    ASSERT_EQ(nyk_close(ft), NYK_SUCCESS);
    EXPECT_EQ(read_file(other).size(), 200u);
    EXPECT_EQ(read_file(out), read_file(other));
}

TEST(OutputFile, ASymbolicLinkKeepsPointingAtTheReplacedFile)
{
    MessageLog log;
    TempDir dir;
    // The target gets a directory of its own, so the counts at the end tell a sibling left beside
    // the target from one left beside the link.
    std::filesystem::create_directory(dir.file("real"));
    const std::string target = dir.file("real/out.s16"), link_path = dir.file("link.s16");
    write_file(target, "old contents");
    ASSERT_EQ(symlink(target.c_str(), link_path.c_str()), 0);

    nyk_format_t* ft = open_s16(link_path);
    ASSERT_NE(ft, nullptr);
    write_some(ft);
    EXPECT_EQ(nyk_close_discard(ft), NYK_SUCCESS);
    EXPECT_EQ(read_file(target), "old contents") << "a discarded run leaves the file as it was";

    ft = open_s16(link_path);
    ASSERT_NE(ft, nullptr);
    write_some(ft);
    ASSERT_EQ(nyk_close(ft), NYK_SUCCESS);
    // A rename onto the link's own path would have put a regular file here and left the target
    // untouched.
    EXPECT_TRUE(std::filesystem::is_symlink(link_path));
    EXPECT_EQ(read_file(target).size(), 200u);
    EXPECT_EQ(entries_in(dir.file("real")), 1u) << "no sibling is left beside the file";
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

TEST(OutputFile, ANewFileBehindLinksIsMadeAndRemovedWhereTheyLead)
{
    /* A link that leads nowhere yet, directly and through a second link:
     * the file is made where the chain ends, a discarded run removes it
     * again and the links stay as they were. */
    MessageLog log;
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    const std::string target = dir.file("real/out.s16");
    // A relative link target is resolved from the directory holding the link, not from the working
    // directory of the test.
    ASSERT_EQ(symlink("real/out.s16", dir.file("direct.s16").c_str()), 0);
    ASSERT_EQ(symlink("direct.s16", dir.file("chain.s16").c_str()), 0);
    for (const char* name : {"direct.s16", "chain.s16"}) {
        SCOPED_TRACE(name);
        nyk_format_t* ft = open_s16(dir.file(name));
        ASSERT_NE(ft, nullptr);
        write_some(ft);
        // With no original to protect, the file is already visible at its final place before the
        // close.
        EXPECT_TRUE(nyk_test::file_exists(target));
        EXPECT_EQ(nyk_close_discard(ft), NYK_SUCCESS);
        EXPECT_FALSE(nyk_test::file_exists(target));

        ft = open_s16(dir.file(name));
        ASSERT_NE(ft, nullptr);
        write_some(ft);
        ASSERT_EQ(nyk_close(ft), NYK_SUCCESS);
        EXPECT_EQ(read_file(target).size(), 200u);
        // Clears the way for the next name, which must again start from a link that leads nowhere.
        std::filesystem::remove(target);
    }
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("direct.s16")), "real/out.s16");
    EXPECT_EQ(std::filesystem::read_symlink(dir.file("chain.s16")), "direct.s16");
    EXPECT_EQ(entries_in(dir.path()), 3u);
    EXPECT_EQ(entries_in(dir.file("real")), 0u);
}

TEST(OutputFile, ALinkCycleIsRefusedWithTheSystemsReason)
{
    MessageLog log;
    TempDir dir;
    ASSERT_EQ(symlink("b.s16", dir.file("a.s16").c_str()), 0);
    ASSERT_EQ(symlink("a.s16", dir.file("b.s16").c_str()), 0);
    EXPECT_EQ(open_s16(dir.file("a.s16")), nullptr);
    // The message names the path as the caller gave it, followed by the system's text for ELOOP.
    EXPECT_TRUE(log.has(1, "can't open output file `" + dir.file("a.s16") +
                               "': Too many levels of symbolic links"));
    EXPECT_EQ(entries_in(dir.path()), 2u);
}

/* Hidden siblings that a killed run left are removed when the same output
 * is written again; nothing else that merely looks like one is. */
TEST(OutputFile, ScratchFilesOfKilledRunsAreRemovedAndNothingElse)
{
    MessageLog log;
    TempDir dir;
    const std::string out = dir.file("out.s16");
    write_file(out, "old contents");
    const std::vector<std::string> stale = {".out.s16.nyk-AbC123", ".out.s16.nyk-000000"};
    // Near misses in turn: five characters after the dash, seven, a punctuation mark, a non-ASCII
    // letter, another output's name, and no leading dot.
    std::vector<std::string> kept = {".out.s16.nyk-AbC12",    ".out.s16.nyk-AbC1234",
                                     ".out.s16.nyk-AbC12!",   ".out.s16.nyk-AbC12\xc3\xa9",
                                     ".other.s16.nyk-AbC123", "out.s16.nyk-AbC123"};
    for (const auto& name : stale)
        write_file(dir.file(name), "left");
    for (const auto& name : kept)
        write_file(dir.file(name), "not ours to remove");
    // This name and the directory's below fit the pattern with six letters or digits, so only
    // their file type can spare them. Following the link would lead to a regular file, the output
    // itself.
    ASSERT_EQ(symlink("out.s16", dir.file(".out.s16.nyk-Link12").c_str()), 0);
    std::filesystem::create_directory(dir.file(".out.s16.nyk-Dir123"));
    kept.insert(kept.end(), {".out.s16.nyk-Link12", ".out.s16.nyk-Dir123"});
    // Only root can give a file to another user, so the ownership case is left out otherwise.
    if (geteuid() == 0) {
        write_file(dir.file(".out.s16.nyk-Other1"), "another user's");
        ASSERT_EQ(chown(dir.file(".out.s16.nyk-Other1").c_str(), 65534, 65534), 0);
        kept.push_back(".out.s16.nyk-Other1");
    }

    /* An output still being written holds its sibling: a second writer of
     * the same name leaves it alone. */
    nyk_format_t* first = open_s16(out);
    ASSERT_NE(first, nullptr);
    // The stale files must be gone after the open alone, before any sample is written.
    for (const auto& name : stale)
        EXPECT_FALSE(nyk_test::file_exists(dir.file(name))) << name;
    size_t with_first = entries_in(dir.path());
    // With 8 names kept this is 10 entries, or 11 when root has added the ninth.
    EXPECT_EQ(with_first, 1 + kept.size() + 1) << "the original, the look-alikes, the sibling";
    nyk_format_t* second = open_s16(out);
    ASSERT_NE(second, nullptr);
    // Exactly one more entry: the second writer adds its own sibling and removes none, the first
    // writer's included.
    EXPECT_EQ(entries_in(dir.path()), with_first + 1);
    write_some(second);
    // The second writer closes before the first, so each close must succeed although the other has
    // replaced, or will replace, the same output.
    EXPECT_EQ(nyk_close(second), NYK_SUCCESS);
    write_some(first);
    EXPECT_EQ(nyk_close(first), NYK_SUCCESS);
    EXPECT_EQ(read_file(out).size(), 200u);
    // symlink_status looks at the link itself, so the check does not pass or fail on what the link
    // points to.
    for (const auto& name : kept)
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir.file(name))))
            << name;
    EXPECT_EQ(entries_in(dir.path()), 1 + kept.size());
}
