/* Macintosh HCOM: files built by hand (a Huffman dictionary, plain and
 * delta coding) decode to the samples coded and to ffmpeg's, damaged
 * dictionaries refused, and detection by the MacBinary type and the magic. */
#include "nyk_formats.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

std::vector<int> leaves_of(size_t n)
{
    std::vector<int> l;
    uint32_t x = 7;
    for (size_t i = 0; i < n; ++i) {
        // A generator with a fixed seed gives the same leaves on each run. Unsigned arithmetic
        // wraps without trouble, and x >> 16 is at most 65535, so the cast stays non-negative and
        // the remainder is 0, 1 or 2.
        x = 1664525u * x + 1013904223u;
        l.push_back((int)(x >> 16) % 3);
    }
    return l;
}

TEST(Hcom, DecodesPlainAndDeltaCodesToTheSamplesCoded)
{
    const std::vector<int> leaves = leaves_of(400);
    for (uint32_t coding : {0u, 1u}) {
        SCOPED_TRACE(coding);
        // The shared tree is copied because the sample values of its leaves, entries 1, 3 and 4,
        // are replaced to suit each coding.
        hcom_entry dict[5];
        std::copy(std::begin(hcom_tree), std::end(hcom_tree), dict);
        // Plain coding stores levels (0x80, 0x90, 0x70). Delta coding stores steps of 0, +5 and
        // -5, the last written as 0xFB modulo 256.
        const uint8_t values[3] = {(uint8_t)(coding ? 0 : 0x80), (uint8_t)(coding ? 5 : 0x90),
                                   (uint8_t)(coding ? 0xFB : 0x70)};
        dict[1].right = values[0];
        dict[3].right = values[1];
        dict[4].right = values[2];
        const std::string file = hcom(coding, 2, dict, 5, 0x40, leaves);
        // The first sample is stored outside the Huffman codes, so 400 leaves give 401 samples.
        std::vector<nyk_sample_t> want = {nyk_u8_to_sample(0x40)};
        uint8_t x = 0x40;
        for (int l : leaves) {
            // The sum is cut to 8 bits, so adding 0xFB subtracts 5: 0x40 becomes 0x3B.
            x = coding ? (uint8_t)(x + values[l]) : values[l];
            want.push_back(nyk_u8_to_sample(x));
        }
        read_result r = read_mem(file);
        ASSERT_TRUE(r.opened);
        EXPECT_EQ(r.rate, 11025);
        EXPECT_EQ(r.length, 401u);
        EXPECT_EQ(r.samples, want);
        EXPECT_EQ(detected_type(file), "hcom");
        EXPECT_EQ(piped_samples(file), want);
        if (!have_ffmpeg())
            continue;
        /* ffmpeg takes the stored first sample as the start of the deltas
         * without giving it, and decodes the padding bits too. */
        TempDir dir;
        write_file(dir.file("a.hcom"), file);
        std::vector<nyk_sample_t> ff;
        ASSERT_TRUE(ffmpeg_decode(dir.file("a.hcom"), ff));
        ASSERT_GE(ff.size(), 400u);
        // The index is one further in want because ffmpeg leaves out the stored first sample. The
        // mask keeps the top 8 bits, all that an 8-bit source defines.
        for (size_t i = 0; i < 400; ++i)
            ASSERT_EQ(ff[i] & ~0xFFFFFF, want[i + 1]) << i;
    }
}

TEST(Hcom, RefusesDamagedHeadersWithAMessage)
{
    // The root here names entry 7 in a dictionary of two, while the dictionary below is a single
    // leaf with no branch to start from.
    const hcom_entry outside[] = {{1, 7}, {-1, 0}};
    const hcom_entry no_tree[] = {{-1, 0}};
    const std::vector<int> l = {0, 1};
    const std::string good = hcom(0, 1, hcom_tree, 5, 0, l);
    std::string not_fssd = good;
    // The four-byte file type sits at offset 65 of a MacBinary header. A replacement of the same
    // length leaves the other offsets as they were.
    not_fssd.replace(65, 4, "TEXT");
    // Cutting at 100 bytes ends inside the 128-byte MacBinary header, and cutting at 160 ends
    // after it, inside the dictionary, so the two cuts need different messages.
    const std::pair<std::string, const char*> cases[] = {
        {hcom(2, 1, hcom_tree, 5, 0, l), "unsupported HCOM coding 2"},
        {hcom(0, 0, hcom_tree, 5, 0, l), "invalid HCOM rate divisor 0"},
        {hcom(0, 5, hcom_tree, 5, 0, l), "invalid HCOM rate divisor 5"},
        {hcom(0, 1, hcom_tree, 0, 0, l), "invalid HCOM dictionary size 0"},
        {hcom(0, 1, outside, 2, 0, l), "points outside it"},
        {hcom(0, 1, no_tree, 1, 0, l), "has no tree"},
        {good.substr(0, 160), "incomplete HCOM dictionary"},
        {good.substr(0, 100), "incomplete MacBinary header"},
        {not_fssd, "MacBinary type is not FSSD"},
    };
    for (const auto& [file, message] : cases)
        expect_refused(file, "hcom", message);
}

} // namespace
