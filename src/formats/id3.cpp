/* ID3 tags to comments.  The tag bytes are parsed by libid3tag; this module
 * decides where tags are looked for, how several are merged and which
 * frames become which comments. */
#define NKI_SUBSYSTEM "id3"
#include "formats/id3.h"

#include <cstdlib>
#include <cstring>
#include <id3tag.h>
#include <iterator>
#include <memory>
#include <string>
#include <strings.h>
#include <vector>

namespace
{

struct tag_deleter {
    void operator()(id3_tag* t) const { id3_tag_delete(t); }
};
using tag_ptr = std::unique_ptr<id3_tag, tag_deleter>;

struct id3_mapping {
    const char* frame;
    const char* key;
};

/* Frame identifiers and the comment keys the rest of the system uses for
 * them; the order is the order of the comments. */
constexpr id3_mapping id3tagmap[] = {
    {"TIT2", "Title"}, {"TPE1", "Artist"}, {"TALB", "Album"},   {"TRCK", "Tracknumber"},
    {"TDRC", "Year"},  {"TCON", "Genre"},  {"COMM", "Comment"}, {"TPOS", "Discnumber"},
};

/* A byte range [start, end) already read in this call, start being the
 * position just after the tag's first 10 bytes. */
struct tag_range {
    uint64_t start;
    uint64_t end;
};

struct tag_info {
    nyk_format_t* ft;
    std::vector<tag_range> ranges;
    tag_ptr tag;
};

/* Tags are read in pieces so that a size field that lies costs no more
 * memory than the bytes that are really there. */
constexpr size_t read_chunk = 65536;

/* Compressed frames state the size they inflate to, and the parser
 * allocates that much before inflating.  A claim beyond what deflate can
 * reach (about 1032:1) or beyond any sane tag frame is a lie. */
constexpr uint64_t max_inflate_ratio = 1032;
constexpr uint64_t max_inflated_bytes = (uint64_t)64 << 20;

uint32_t be32(const uint8_t* p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }
uint32_t syncsafe(const uint8_t* p)
{
    return (uint32_t)(p[0] & 0x7f) << 21 | (p[1] & 0x7f) << 14 | (p[2] & 0x7f) << 7 | (p[3] & 0x7f);
}

/* True when a compressed frame of this ID3v2.3 or v2.4 tag claims an
 * impossible inflated size. */
bool claims_too_much(const id3_byte_t* tag, size_t size)
{
    if (size < 10 || std::memcmp(tag, "ID3", 3) != 0 || (tag[3] != 3 && tag[3] != 4))
        return false;
    const unsigned version = tag[3], flags = tag[5];
    std::vector<uint8_t> b(tag, tag + size);
    if (version == 3 && (flags & 0x80)) {
        /* Undo unsynchronisation, as the parser will. */
        size_t out = 10;
        for (size_t i = 10; i < b.size(); ++i)
            if (!(b[i] == 0 && b[i - 1] == 0xff && i > 10))
                b[out++] = b[i];
        b.resize(out);
    }
    size_t pos = 10;
    if (flags & 0x40 && pos + 4 <= b.size())
        pos += version == 3 ? 4 + (size_t)be32(&b[pos]) : (size_t)syncsafe(&b[pos]);
    while (pos + 10 <= b.size() && b[pos] != 0) {
        const uint64_t frame = version == 3 ? be32(&b[pos + 4]) : syncsafe(&b[pos + 4]);
        const unsigned fflags = (unsigned)b[pos + 8] << 8 | b[pos + 9];
        size_t at = pos + 10;
        uint64_t claim = 0;
        if (version == 3 && (fflags & 0x0080) && at + 4 <= b.size()) {
            claim = be32(&b[at]);
        } else if (version == 4 && (fflags & 0x0008) && (fflags & 0x0001)) {
            at += (fflags & 0x0040 ? 1 : 0) + (fflags & 0x0004 ? 1 : 0);
            if (at + 4 <= b.size())
                claim = syncsafe(&b[at]);
        }
        if (claim > max_inflated_bytes || claim > frame * max_inflate_ratio + 1024)
            return true;
        pos += 10 + frame;
    }
    return false;
}

/* Adds the tag whose parse result is t to the merged tag.  A current tag
 * marked as an update takes the new tag's frames; otherwise the newer tag
 * replaces it. */
void merge(tag_info& info, tag_ptr t)
{
    if (!info.tag) {
        info.tag = std::move(t);
        return;
    }
    if (info.tag->extendedflags & ID3_TAG_EXTENDEDFLAG_TAGISANUPDATE) {
        /* Attaching takes a reference, so the frames outlive t. */
        for (unsigned i = 0; i < t->nframes; ++i)
            id3_tag_attachframe(info.tag.get(), t->frames[i]);
        return;
    }
    info.tag = std::move(t);
}

/* Reads the tag at the current position; true when a tag is available from
 * here (also when it was read before in this call). */
bool add_tag(tag_info& info)
{
    nyk_format_t* ft = info.ft;
    id3_byte_t head[ID3_TAG_QUERYSIZE];
    if (nki_readbuf(ft, head, sizeof head) != sizeof head)
        return false;
    signed long s = id3_tag_query(head, sizeof head);
    if (s == 0)
        return false;
    if (s < 0) {
        /* A footer: the tag's header lies -s bytes before the footer. */
        if (nki_seeki(ft, (int64_t)s - (int64_t)sizeof head, SEEK_CUR) != NYK_SUCCESS ||
            nki_readbuf(ft, head, sizeof head) != sizeof head)
            return false;
        s = id3_tag_query(head, sizeof head);
        if (s <= 0)
            return false;
    }
    const uint64_t start = nki_tell(ft);
    const uint64_t end = start + (uint64_t)s;
    for (const tag_range& r : info.ranges) {
        if (r.start == start && r.end == end)
            return true;
        if (start < r.end && r.start < end)
            return false;
    }
    std::vector<id3_byte_t> bytes(head, head + sizeof head);
    const size_t size = (size_t)s;
    while (bytes.size() < size) {
        size_t have = bytes.size();
        size_t want = std::min(read_chunk, size - have);
        bytes.resize(have + want);
        size_t got = nki_readbuf(ft, bytes.data() + have, want);
        if (got < want)
            return false;
    }
    if (claims_too_much(bytes.data(), bytes.size()))
        return false;
    tag_ptr t(id3_tag_parse(bytes.data(), bytes.size()));
    if (!t)
        return false;
    info.ranges.insert(info.ranges.begin(), tag_range{start, end});
    merge(info, std::move(t));
    return true;
}

/* The text of the first frame with that identifier: its last non-empty
 * string, as UTF-8; empty when there is none.  Comment frames keep their
 * text in the full-string field rather than a string list. */
std::string frame_text(const id3_tag* tag, const char* id)
{
    const id3_frame* frame = id3_tag_findframe(tag, id, 0);
    if (!frame)
        return {};
    const id3_ucs4_t* text = nullptr;
    if (std::strcmp(id, "COMM") == 0) {
        const id3_field* field = id3_frame_field(frame, 3);
        if (field)
            text = id3_field_getfullstring(field);
    } else {
        const id3_field* field = id3_frame_field(frame, 1);
        if (!field)
            return {};
        for (unsigned i = id3_field_getnstrings(field); i-- > 0 && !text;) {
            const id3_ucs4_t* s = id3_field_getstrings(field, i);
            if (s && *s)
                text = s;
        }
        /* Genres may be stored as the number of the ID3v1 genre list. */
        if (text && std::strcmp(id, "TCON") == 0)
            text = id3_genre_name(text);
    }
    if (!text || !*text)
        return {};
    id3_utf8_t* utf8 = id3_ucs4_utf8duplicate(text);
    if (!utf8)
        return {};
    std::string result(reinterpret_cast<const char*>(utf8));
    std::free(utf8);
    return result;
}

std::string utf8_of(const id3_ucs4_t* text)
{
    id3_utf8_t* utf8 = text ? id3_ucs4_utf8duplicate(text) : nullptr;
    if (!utf8)
        return {};
    std::string s(reinterpret_cast<const char*>(utf8));
    std::free(utf8);
    return s;
}

/* ReplayGain values live in TXXX frames named after their comment keys
 * (REPLAYGAIN_TRACK_GAIN and the others); they become those comments. */
void take_replay_gain(const id3_tag* tag, nyk_comments_t* comments)
{
    for (unsigned i = 0; const id3_frame* frame = id3_tag_findframe(tag, "TXXX", i); ++i) {
        const id3_field* desc = id3_frame_field(frame, 1);
        const id3_field* value = id3_frame_field(frame, 2);
        if (!desc || !value)
            continue;
        std::string key = utf8_of(id3_field_getstring(desc));
        if (nki_strncasecmp(key.c_str(), "REPLAYGAIN_", 11) == 0)
            nyk_append_comment(comments, (key + "=" + utf8_of(id3_field_getstring(value))).c_str());
    }
}

/* Comments from the merged tag; the TLEN milliseconds in *length_ms. */
void take_frames(const id3_tag* tag, nyk_comments_t* comments, uint64_t* length_ms)
{
    *length_ms = 0;
    if (!tag || tag->nframes == 0)
        return;
    for (const id3_mapping& m : id3tagmap) {
        std::string text = frame_text(tag, m.frame);
        if (!text.empty())
            nyk_append_comment(comments, (std::string(m.key) + "=" + text).c_str());
    }
    take_replay_gain(tag, comments);
    std::string tlen = frame_text(tag, "TLEN");
    if (tlen.empty() || tlen.size() > 10 || tlen.find_first_not_of("0123456789") != tlen.npos)
        return;
    uint64_t ms = std::strtoull(tlen.c_str(), nullptr, 10);
    if (ms >= 1 && ms <= 4294967294u) {
        nki_debug("got exact duration from ID3 TLEN");
        *length_ms = ms;
    }
}

void read_tags(nyk_format_t* ft, nyk_bool search)
{
    tag_info info{ft, {}, nullptr};
    if (!search) {
        add_tag(info);
    } else {
        auto at = [&](int64_t offset, int whence) {
            if (nki_seeki(ft, offset, whence) == NYK_SUCCESS)
                return add_tag(info);
            return false;
        };
        bool at_end = at(-128, SEEK_END);
        if (at_end && info.tag && (id3_tag_version(info.tag.get()) >> 8) == 1) {
            /* An ID3v1 tag ends the file; an ID3v2 tag with a footer may
             * precede it. */
            at(0, SEEK_SET);
            at(-138, SEEK_END);
        } else {
            at(0, SEEK_SET);
            at(-10, SEEK_END);
        }
    }
    uint64_t ms = 0;
    take_frames(info.tag.get(), &ft->oob.comments, &ms);
    if (ms)
        ft->signal.length = ms;
}

struct frame_deleter {
    void operator()(id3_frame* f) const { id3_frame_delete(f); }
};
using frame_ptr = std::unique_ptr<id3_frame, frame_deleter>;

struct ucs4_string {
    id3_ucs4_t* s;
    explicit ucs4_string(const std::string& utf8)
        : s(id3_utf8_ucs4duplicate(reinterpret_cast<const id3_utf8_t*>(utf8.c_str())))
    {
    }
    ~ucs4_string() { std::free(s); }
    ucs4_string(const ucs4_string&) = delete;
    ucs4_string& operator=(const ucs4_string&) = delete;
};

/* One frame holding the values given for its key: a text frame lists them
 * all; a comment frame (which holds one text) takes them one a line. */
frame_ptr make_frame(const char* id, const std::vector<std::string>& values)
{
    frame_ptr f(id3_frame_new(id));
    if (!f)
        return nullptr;
    if (id3_field_settextencoding(id3_frame_field(f.get(), 0), ID3_FIELD_TEXTENCODING_UTF_8))
        return nullptr;
    if (std::strcmp(id, "COMM") == 0) {
        std::string text;
        for (const std::string& v : values)
            text += (text.empty() ? "" : "\n") + v;
        ucs4_string u(text);
        if (!u.s || id3_field_setlanguage(id3_frame_field(f.get(), 1), "eng") ||
            id3_field_setfullstring(id3_frame_field(f.get(), 3), u.s))
            return nullptr;
        return f;
    }
    std::vector<std::unique_ptr<ucs4_string>> texts;
    std::vector<id3_ucs4_t*> list;
    for (const std::string& v : values) {
        texts.push_back(std::make_unique<ucs4_string>(v));
        if (!texts.back()->s)
            return nullptr;
        list.push_back(texts.back()->s);
    }
    if (id3_field_setstrings(id3_frame_field(f.get(), 1), (unsigned)list.size(), list.data()))
        return nullptr;
    return f;
}

void render_tag(nyk_comments_t comments, std::vector<uint8_t>* out)
{
    std::vector<std::vector<std::string>> values(std::size(id3tagmap));
    for (char** c = comments; c && *c; ++c) {
        const char* eq = std::strchr(*c, '=');
        const std::string key = eq ? std::string(*c, (size_t)(eq - *c)) : "Comment";
        size_t m = 0;
        while (m < std::size(id3tagmap) && strcasecmp(id3tagmap[m].key, key.c_str()) != 0)
            ++m;
        if (m == std::size(id3tagmap)) {
            nki_warn("can't store comment `%s' in an ID3 tag", *c);
            continue;
        }
        values[m].emplace_back(eq ? eq + 1 : *c);
    }
    tag_ptr tag(id3_tag_new());
    if (!tag)
        return;
    /* Plain frames any reader takes; no ID3v1 copy, no padding. */
    id3_tag_options(tag.get(),
                    ID3_TAG_OPTION_UNSYNCHRONISATION | ID3_TAG_OPTION_COMPRESSION |
                        ID3_TAG_OPTION_CRC | ID3_TAG_OPTION_ID3V1,
                    0);
    id3_tag_setlength(tag.get(), 0);
    for (size_t m = 0; m < std::size(id3tagmap); ++m) {
        if (values[m].empty())
            continue;
        frame_ptr f = make_frame(id3tagmap[m].frame, values[m]);
        if (!f || id3_tag_attachframe(tag.get(), f.get()))
            return;
        /* The tag holds a reference now and deletes the frame with it. */
        f.release();
    }
    if (tag->nframes == 0)
        return;
    const id3_length_t size = id3_tag_render(tag.get(), nullptr);
    out->resize(size);
    if (id3_tag_render(tag.get(), out->data()) != size)
        out->clear();
}

} // namespace

void nki_id3_render_tag(nyk_comments_t comments, std::vector<uint8_t>* out)
{
    out->clear();
    try {
        render_tag(comments, out);
    } catch (...) {
        out->clear();
    }
}

void nki_id3_read_tag(nyk_format_t* ft, nyk_bool search)
{
    try {
        read_tags(ft, search);
    } catch (...) {
        /* Out of memory ends the process elsewhere; anything else here
         * only means that no tag is taken. */
    }
}

bool nki_id3_parse_tag(const uint8_t* data, size_t size, nyk_comments_t* comments,
                       uint64_t* length_ms)
{
    uint64_t ms = 0;
    bool ok = false;
    try {
        signed long s = size >= ID3_TAG_QUERYSIZE ? id3_tag_query(data, size) : 0;
        if (s > 0 && (size_t)s <= size && !claims_too_much(data, (size_t)s)) {
            tag_ptr t(id3_tag_parse(data, (id3_length_t)s));
            if (t) {
                take_frames(t.get(), comments, &ms);
                ok = true;
            }
        }
    } catch (...) {
        ok = false;
    }
    if (length_ms)
        *length_ms = ms;
    return ok;
}

size_t nki_id3_tag_size(const uint8_t* data, size_t length)
{
    if (length < 3)
        return 0;
    if (std::memcmp(data, "TAG", 3) == 0)
        return 128;
    if (length < 10 || std::memcmp(data, "ID3", 3) != 0 || data[3] == 0xff || data[4] == 0xff ||
        (data[6] | data[7] | data[8] | data[9]) & 0x80)
        return 0;
    size_t size = 10 + ((size_t)data[6] << 21 | (size_t)data[7] << 14 | (size_t)data[8] << 7 |
                        (size_t)data[9]);
    if (data[5] & 0x10)
        size += 10;
    while (size < length && data[size] == 0)
        ++size;
    return size;
}
