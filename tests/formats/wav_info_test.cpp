/* Tags in WAV files: the LIST/INFO chunk's texts become the stream's
 * comments, and an output with comments gets a LIST/INFO chunk. */
#include "nyk_test.h"

#include <cstring>
#include <gtest/gtest.h>

using namespace nyk_test;

namespace
{

/* A RIFF file read chunk by chunk, independently of the library. */
struct Chunk {
    // Four characters exactly as stored, so a short id keeps its trailing space, as in "fmt ".
    std::string id;
    // Holds the bytes the length field counts, without the 8-byte header and without a pad byte.
    std::string body;
};

// Gives an empty list for input that does not start as a RIFF file. A wrong RIFF size is reported
// as a test failure but does not stop the walk, so the caller still gets the chunks that could be
// split off.
std::vector<Chunk> riff_chunks(const std::string& file, std::string* form = nullptr)
{
    std::vector<Chunk> chunks;
    if (file.size() < 12 || file.compare(0, 4, "RIFF") != 0)
        return chunks;
    // Each byte goes through uint8_t first, because a plain char may be signed and 0xFF would
    // otherwise spread its sign over the upper bits.
    auto le32 = [&](size_t at) {
        return (uint32_t)(uint8_t)file[at] | (uint32_t)(uint8_t)file[at + 1] << 8 |
               (uint32_t)(uint8_t)file[at + 2] << 16 | (uint32_t)(uint8_t)file[at + 3] << 24;
    };
    EXPECT_EQ(le32(4) + 8, file.size()) << "the RIFF size covers the file";
    if (form)
        *form = file.substr(8, 4);
    // A further chunk needs a complete 8-byte header. When a length reaches past the end of the
    // file, substr shortens the body instead of failing.
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t len = le32(at + 4);
        chunks.push_back({file.substr(at, 4), file.substr(at + 8, len)});
        // The pad byte after an odd body is not part of its length: a body of 3 bytes advances by
        // 8 + 3 + 1 = 12.
        at += 8 + len + (len & 1);
    }
    return chunks;
}

/* The texts of a LIST chunk's INFO list, by id. */
std::vector<std::pair<std::string, std::string>> info_texts(const std::string& list)
{
    std::vector<std::pair<std::string, std::string>> texts;
    EXPECT_EQ(list.substr(0, 4), "INFO");
    for (size_t at = 4; at + 8 <= list.size();) {
        uint32_t len;
        // The length may lie at an unaligned address, hence the copy. It is taken in the byte
        // order of the host, so this works on little-endian machines.
        std::memcpy(&len, list.data() + at + 4, 4);
        const std::string text = list.substr(at + 8, len);
        EXPECT_EQ(text.back(), '\0') << "INFO texts end in a zero byte";
        // Cutting at the first zero makes the result independent of how many zero bytes the stored
        // length includes.
        texts.push_back({list.substr(at, 4), text.substr(0, text.find('\0'))});
        at += 8 + len + (len & 1);
    }
    return texts;
}

std::string make_wav(const TempDir& dir, const std::string& name, size_t frames)
{
    const std::string raw = pack_s16le(gen_samples(frames, 2));
    write_file(dir.file(name), wav16_header(44100, 2, (uint32_t)raw.size()) + raw);
    return dir.file(name);
}

// Returns what nyki -a prints, one element per line and without the newline, so tests can look for
// whole "Name=text" lines.
std::vector<std::string> comments_of(const std::string& path)
{
    RunResult r = run_personality("nyki", {"-a", path});
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> lines;
    for (size_t at = 0; at < r.out.size();) {
        size_t end = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

TEST(WavInfo, CommentsAreWrittenAsAListInfoChunkAndReadBack)
{
    TempDir dir;
    const std::string in = make_wav(dir, "in.wav", 1001);
    const std::string out = dir.file("out.wav");
    // "Odd length" has 10 characters and so takes 11 bytes with its zero, which exercises the pad
    // byte. "Unmapped" is a name for which no INFO field is expected.
    RunResult r = run_nyk({"-q", in, "--comment", "Title=Odd length", "--add-comment", "Artist=A",
                           "--add-comment", "Album=Al", "--add-comment", "Comment=c",
                           "--add-comment", "Year=1999", "--add-comment", "Genre=G",
                           "--add-comment", "Tracknumber=7", "--add-comment", "Unmapped=x", out});
    ASSERT_EQ(r.status, 0) << r.err;

    std::string form;
    const std::vector<Chunk> chunks = riff_chunks(read_file(out), &form);
    EXPECT_EQ(form, "WAVE");
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].id, "fmt ");
    EXPECT_EQ(chunks[1].id, "LIST");
    EXPECT_EQ(chunks[2].id, "data");
    EXPECT_EQ(chunks[2].body.size(), 1001u * 4) << "the audio is untouched";
    // The comparison covers order and count, so a field written for "Unmapped", or one missing,
    // fails it.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"INAM", "Odd length"}, {"IART", "A"}, {"IPRD", "Al"}, {"ICMT", "c"},
        {"ICRD", "1999"},       {"IGNR", "G"}, {"ITRK", "7"}};
    EXPECT_EQ(info_texts(chunks[1].body), want);

    const std::vector<std::string> read_back = comments_of(out);
    for (const char* c : {"Title=Odd length", "Artist=A", "Album=Al", "Comment=c", "Year=1999",
                          "Genre=G", "Tracknumber=7"})
        EXPECT_NE(std::find(read_back.begin(), read_back.end(), c), read_back.end()) << c;

    /* A copy keeps them. */
    const std::string copy = dir.file("copy.wav");
    ASSERT_EQ(run_nyk({"-q", out, copy}).status, 0);
    // Index 1 relies on the layout checked above: fmt, LIST, data.
    EXPECT_EQ(info_texts(riff_chunks(read_file(copy))[1].body), want);
}

TEST(WavInfo, NoCommentsNoChunk)
{
    TempDir dir;
    const std::string in = make_wav(dir, "in.wav", 10);
    ASSERT_EQ(run_nyk({"-q", in, dir.file("out.wav")}).status, 0);
    // 10 stereo frames of 16 bits are 40 bytes after the 44-byte header. An empty LIST chunk would
    // already make the file longer.
    EXPECT_EQ(read_file(dir.file("out.wav")).size(), 44u + 40);
}

/* A LIST chunk before the data and one after it, built by hand, with pad
 * bytes, an unknown field, a Latin-1 text and a field whose size lies. */
TEST(WavInfo, HandBuiltListsBeforeAndAfterTheData)
{
    TempDir dir;
    auto sub = [](const std::string& id, const std::string& text) {
        std::string s = id;
        put_le32(s, (uint32_t)text.size());
        s += text;
        if (text.size() & 1)
            s += '\0';
        return s;
    };
    // The explicit lengths keep the final zero, which a plain literal would lose. Both 5-byte
    // texts are odd, so a reader that ignores padding would misread the field that follows.
    // "skipped" has no zero at all.
    std::string before = "INFO" + sub("INAM", std::string("Caf\xe9\0", 5)) +
                         sub("IZZZ", "skipped") + sub("IART", std::string("Band\0", 5));
    // The track text is a digit, a blank and a zero; the test expects "Tracknumber=3", with the
    // blank gone.
    std::string after =
        "INFO" + sub("IPRD", std::string("Record\0", 7)) + sub("ITRK", std::string("3 \0", 3));
    const std::string data = pack_s16le(gen_samples(5, 2));
    auto chunk = [](const std::string& id, const std::string& body) {
        std::string s = id;
        put_le32(s, (uint32_t)body.size());
        return s + body + (body.size() & 1 ? std::string(1, '\0') : "");
    };
    std::string fmt;
    for (uint16_t v : {1, 2})
        put_le16(fmt, v);
    put_le32(fmt, 8000);
    put_le32(fmt, 32000);
    put_le16(fmt, 4);
    put_le16(fmt, 16);
    std::string body = "WAVE" + chunk("fmt ", fmt) + chunk("LIST", before) + chunk("data", data) +
                       chunk("LIST", after);
    std::string file = "RIFF";
    // body begins with "WAVE", so its size is just what the RIFF field must count.
    put_le32(file, (uint32_t)body.size());
    write_file(dir.file("tagged.wav"), file + body);

    const std::vector<std::string> c = comments_of(dir.file("tagged.wav"));
    for (const char* want : {"Title=Caf\xe9", "Artist=Band", "Album=Record", "Tracknumber=3"})
        EXPECT_NE(std::find(c.begin(), c.end(), want), c.end()) << want;
    RunResult r = run_nyk({"-q", dir.file("tagged.wav"), "-t", "s16", dir.file("out.s16")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("out.s16")), data);

    /* A field that claims more than its list holds ends the list, not the
     * file. */
    std::string lying = "INFO" + sub("INAM", "ok") + "IART";
    // The field claims 1000 bytes and has 2, while the LIST chunk around it states its true 24
    // bytes, so the data chunk can still be found.
    put_le32(lying, 1000);
    lying += "xx";
    body = "WAVE" + chunk("fmt ", fmt) + chunk("LIST", lying) + chunk("data", data);
    file = "RIFF";
    put_le32(file, (uint32_t)body.size());
    write_file(dir.file("lying.wav"), file + body);
    const std::vector<std::string> l = comments_of(dir.file("lying.wav"));
    EXPECT_NE(std::find(l.begin(), l.end(), "Title=ok"), l.end());
    r = run_nyk({"-q", dir.file("lying.wav"), "-t", "s16", dir.file("out2.s16")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("out2.s16")), data);
}

} // namespace
