/* Rewriting the tags of a finished file without touching its audio: FLAC
 * (Vorbis comments, through libFLAC's metadata chain), Ogg Vorbis and Ogg
 * Opus (the comment header, repaged with libogg) and MP3 (an ID3v2 tag of
 * TXXX frames, rendered by libid3tag).
 *
 * Every comment given replaces the file's comments of the same key (keys
 * match ignoring case).  FLAC is changed in place when the new comments fit
 * in its padding; everything else is written as a whole new file beside the
 * original that replaces it only once complete, so a failure at any point
 * leaves the original as it was.  The audio bytes are copied, never decoded.
 */
#define NKI_SUBSYSTEM "formats"
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"

#include <FLAC/metadata.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <id3tag.h>
#include <memory>
#include <ogg/ogg.h>
#include <string>
#include <strings.h>
#include <vector>

namespace
{

// Thrown by the helpers and retag functions to give up on a file; it is caught in nyk_retag, which
// puts the reason after the path in its message. It does not derive from std::exception, so it
// needs a catch clause of its own beside the one for std::bad_alloc.
struct retag_error {
    std::string reason;
};

// The text before the first '='. For "TITLE=a=b" that is "TITLE"; without any '=' find gives npos
// and the whole string counts as the key.
std::string key_of(const std::string& comment) { return comment.substr(0, comment.find('=')); }

bool same_key(const std::string& comment, const std::vector<std::string>& set)
{
    const std::string key = key_of(comment);
    for (const std::string& s : set)
        if (strcasecmp(key_of(s).c_str(), key.c_str()) == 0)
            return true;
    return false;
}

// The result of fclose is dropped here, so a write that must be known to have reached the file has
// to be flushed and checked before the pointer goes out of scope.
struct file_closer {
    void operator()(FILE* f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

file_ptr open_or_throw(const char* path, const char* mode)
{
    file_ptr f(fopen(path, mode));
    if (!f)
        throw retag_error{std::string("can't open input file `") + path + "': " + strerror(errno)};
    return f;
}

/* The replacement of a file: written through an output stream of raw
 * bytes, which puts it in the original's place only on a successful close
 * and removes it otherwise. */
class replacement
{
  public:
    // The "raw" type has no header and defaults nothing, so rate, channels and encoding must all
    // be filled in for the open to pass its format check. The values do not affect the output,
    // since write() hands its bytes to nki_writebuf and bypasses sample conversion.
    explicit replacement(const char* path)
    {
        nyk_signalinfo_t signal{};
        signal.rate = 8000;
        signal.channels = 1;
        signal.precision = 8;
        nyk_encodinginfo_t encoding{};
        nyk_init_encodinginfo(&encoding);
        encoding.encoding = NYK_ENCODING_SIGN2;
        encoding.bits_per_sample = 8;
        ft_ = nyk_open_write(path, &signal, &encoding, "raw", nullptr, nullptr);
        if (!ft_)
            throw retag_error{std::string("can't write `") + path + "'"};
    }
    // Reached with ft_ still set when an exception unwinds before commit(); the unfinished output
    // is then discarded and the original stays in place.
    ~replacement()
    {
        if (ft_)
            nyk_close_discard(ft_);
    }
    replacement(const replacement&) = delete;
    replacement& operator=(const replacement&) = delete;

    void write(const void* data, size_t len)
    {
        if (nki_writebuf(ft_, data, len) != len)
            throw retag_error{std::string("error writing `") + ft_->filename + "'"};
    }
    // Copies from the current position of the input to its end, so the caller must seek first.
    // fread returns 0 both at the end and on a failure; only ferror tells them apart, and without
    // that check a read error would commit a truncated file.
    void copy_rest(FILE* in)
    {
        std::vector<char> buf(1 << 16);
        size_t n;
        while ((n = fread(buf.data(), 1, buf.size(), in)) > 0)
            write(buf.data(), n);
        if (ferror(in))
            throw retag_error{std::string("error reading `") + ft_->filename + "'"};
    }
    nyk_format_t* stream() { return ft_; }
    void commit()
    {
        // Ownership is given up before the close, because nyk_close ends the handle even when it
        // reports failure and the destructor must not discard it a second time.
        nyk_format_t* ft = ft_;
        ft_ = nullptr;
        if (nyk_close(ft) != NYK_SUCCESS)
            throw retag_error{"the new file could not be put in place"};
    }

  private:
    nyk_format_t* ft_ = nullptr;
};

/* ------------------------------------------------------------------------
 * FLAC
 * ---------------------------------------------------------------------- */

size_t flac_read(void* ptr, size_t size, size_t n, FLAC__IOHandle h)
{
    return fread(ptr, size, n, static_cast<FILE*>(h));
}
size_t flac_write(const void* ptr, size_t size, size_t n, FLAC__IOHandle h)
{
    return fwrite(ptr, size, n, static_cast<FILE*>(h));
}
int flac_seek(FLAC__IOHandle h, FLAC__int64 offset, int whence)
{
    return fseeko(static_cast<FILE*>(h), (off_t)offset, whence);
}
FLAC__int64 flac_tell(FLAC__IOHandle h) { return ftello(static_cast<FILE*>(h)); }
int flac_eof(FLAC__IOHandle h) { return feof(static_cast<FILE*>(h)); }

// Write callback whose handle is a replacement instead of a FILE. Its exceptions must not pass
// through libFLAC's C code, so a failure becomes a count of 0, which libFLAC treats as a write
// error. Like fwrite it returns items, not bytes: size 4 and n 10 write 40 bytes and return 10.
size_t flac_write_replacement(const void* ptr, size_t size, size_t n, FLAC__IOHandle h)
{
    auto* r = static_cast<replacement*>(h);
    try {
        r->write(ptr, size * n);
        return n;
    } catch (const retag_error&) {
        return 0;
    }
}

struct chain_deleter {
    void operator()(FLAC__Metadata_Chain* c) const { FLAC__metadata_chain_delete(c); }
};
struct iterator_deleter {
    void operator()(FLAC__Metadata_Iterator* i) const { FLAC__metadata_iterator_delete(i); }
};

// Loads all metadata blocks into a chain, edits the comment block in memory, then picks one of two
// ways to store it: over the old blocks if the total size can be kept, or else through a
// replacement that also receives the audio.
void retag_flac(const char* path, const std::vector<std::string>& set)
{
    // The close callback is left null because the handles belong to file_ptr.
    const FLAC__IOCallbacks file_cbs = {flac_read, flac_write, flac_seek,
                                        flac_tell, flac_eof,   nullptr};
    std::unique_ptr<FLAC__Metadata_Chain, chain_deleter> chain(FLAC__metadata_chain_new());
    std::unique_ptr<FLAC__Metadata_Iterator, iterator_deleter> it(FLAC__metadata_iterator_new());
    if (!chain || !it)
        throw std::bad_alloc();
    file_ptr in = open_or_throw(path, "rb");
    if (!FLAC__metadata_chain_read_with_callbacks(chain.get(), in.get(), file_cbs))
        throw retag_error{
            FLAC__Metadata_ChainStatusString[FLAC__metadata_chain_status(chain.get())]};

    FLAC__metadata_iterator_init(it.get(), chain.get());
    FLAC__StreamMetadata* comments = nullptr;
    // The condition tests comments first, so the iterator stops on the first comment block; next
    // returns false after the last block, which leaves comments null.
    do {
        if (FLAC__metadata_iterator_get_block_type(it.get()) == FLAC__METADATA_TYPE_VORBIS_COMMENT)
            comments = FLAC__metadata_iterator_get_block(it.get());
    } while (!comments && FLAC__metadata_iterator_next(it.get()));
    if (!comments) {
        /* The comments go right after STREAMINFO, which comes first. */
        FLAC__metadata_iterator_init(it.get(), chain.get());
        comments = FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT);
        if (!comments)
            throw std::bad_alloc();
        // On success the chain owns the new block and frees it with the rest; on failure it still
        // belongs to this function and must be deleted here.
        if (!FLAC__metadata_iterator_insert_block_after(it.get(), comments)) {
            FLAC__metadata_object_delete(comments);
            throw std::bad_alloc();
        }
    }
    for (const std::string& c : set) {
        if (FLAC__metadata_object_vorbiscomment_remove_entries_matching(comments,
                                                                        key_of(c).c_str()) < 0)
            throw std::bad_alloc();
        FLAC__StreamMetadata_VorbisComment_Entry entry;
        // The entry only borrows the string's bytes. The const_cast serves the library's field
        // type, and the final true below makes libFLAC store its own copy, so the chain does not
        // point into set.
        entry.entry = reinterpret_cast<FLAC__byte*>(const_cast<char*>(c.c_str()));
        entry.length = (FLAC__uint32)c.size();
        if (!FLAC__metadata_object_vorbiscomment_append_comment(comments, entry, true))
            throw std::bad_alloc();
    }
    // Moves the padding blocks to the end and merges them into one, so that all of it is available
    // to absorb a change in size. If the comments grow by 100 bytes and the merged padding holds
    // 4096, it shrinks to 3996 and the audio stays where it is.
    FLAC__metadata_chain_sort_padding(chain.get());
    // The true means that padding may be used, and it has to match the same argument in the write
    // calls below; otherwise the answer here would not fit the write that follows.
    if (!FLAC__metadata_chain_check_if_tempfile_needed(chain.get(), true)) {
        /* The metadata keeps its size, so only the blocks before the audio
         * are written over. */
        file_ptr out = open_or_throw(path, "r+b");
        if (!FLAC__metadata_chain_write_with_callbacks(chain.get(), true, out.get(), file_cbs))
            throw retag_error{
                FLAC__Metadata_ChainStatusString[FLAC__metadata_chain_status(chain.get())]};
        // Buffered bytes may fail only when they reach the file, and file_closer ignores that, so
        // the flush is checked while the error can still be reported.
        if (fflush(out.get()) != 0)
            throw retag_error{strerror(errno)};
        return;
    }
    replacement r(path);
    // The new file is written strictly forwards, so a write callback is all it needs; reading and
    // seeking happen on the original through file_cbs.
    const FLAC__IOCallbacks temp_cbs = {nullptr, flac_write_replacement, nullptr, nullptr, nullptr,
                                        nullptr};
    // Reading the chain moved the handle away from the start, so it is rewound before libFLAC goes
    // through the original again to copy the audio.
    if (fseeko(in.get(), 0, SEEK_SET) != 0 ||
        !FLAC__metadata_chain_write_with_callbacks_and_tempfile(chain.get(), true, in.get(),
                                                                file_cbs, &r, temp_cbs))
        throw retag_error{
            FLAC__Metadata_ChainStatusString[FLAC__metadata_chain_status(chain.get())]};
    r.commit();
}

/* ------------------------------------------------------------------------
 * Ogg Vorbis and Ogg Opus: the comment header is the second packet of the
 * first logical stream, laid out alike in both but for its magic (and a
 * framing bit after Vorbis comments).
 * ---------------------------------------------------------------------- */

struct ogg_kind {
    // The magic is compared and copied by magic_len, without relying on a terminator. For Vorbis
    // the 7 bytes are the packet type byte 3 and the six letters.
    const char* comment_magic;
    size_t magic_len;
    bool framing_bit;
    int header_packets; /* before the audio */
};
// Vorbis has identification, comment and setup headers, hence 3; Opus has only OpusHead and
// OpusTags, hence 2.
constexpr ogg_kind vorbis_kind = {"\x03vorbis", 7, true, 3};
constexpr ogg_kind opus_kind = {"OpusTags", 8, false, 2};

// Each byte is widened to uint32_t before its shift; a plain int shifted by 24 could overflow into
// the sign bit.
uint32_t le32(const unsigned char* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
// Appends the low byte first: 258 becomes the bytes 2, 1, 0, 0.
void put_le32(std::string& s, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        s += (char)(v >> (8 * i) & 0xff);
}

/* The comment packet with the new comments in place of those of their
 * keys; every length read is checked against the packet. */
std::string new_comment_packet(const ogg_packet& op, const ogg_kind& kind,
                               const std::vector<std::string>& set)
{
    const unsigned char* p = op.packet;
    const size_t len = (size_t)op.bytes;
    auto bad = [] { return retag_error{"damaged comment header"}; };
    // The 8 covers the two 32-bit fields that even an empty header has, the vendor length and the
    // comment count.
    if (len < kind.magic_len + 8 || std::memcmp(p, kind.comment_magic, kind.magic_len) != 0)
        throw bad();
    size_t at = kind.magic_len;
    // Claims the next n bytes and returns the offset where they start. As at never exceeds len,
    // len - at cannot wrap, and comparing n with it avoids the overflow that at + n could suffer
    // with a huge length from the file.
    auto take = [&](size_t n) {
        if (n > len - at)
            throw bad();
        size_t start = at;
        at += n;
        return start;
    };
    uint32_t vendor_len = le32(p + take(4));
    std::string vendor(reinterpret_cast<const char*>(p + take(vendor_len)), vendor_len);
    uint32_t count = le32(p + take(4));
    std::vector<std::string> kept;
    // The count comes from the file and is not used to reserve memory. Every round takes at least
    // 4 bytes, so a count that is too large ends in an exception as soon as the packet runs out.
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t n = le32(p + take(4));
        std::string c(reinterpret_cast<const char*>(p + take(n)), n);
        if (!same_key(c, set))
            kept.push_back(std::move(c));
    }
    // The new comments go after the kept ones in the order given, and several with the same key
    // are all stored, since same_key was applied only to the old ones.
    kept.insert(kept.end(), set.begin(), set.end());
    std::string out(kind.comment_magic, kind.magic_len);
    put_le32(out, (uint32_t)vendor.size());
    out += vendor;
    put_le32(out, (uint32_t)kept.size());
    for (const std::string& c : kept) {
        put_le32(out, (uint32_t)c.size());
        out += c;
    }
    if (kind.framing_bit)
        out += '\x01';
    return out;
}

// Feeds the file to libogg in 16 KiB pieces and hands out pages. A page points into the sync
// buffer and is valid only until the next call of next(), so callers write or copy it before they
// go on.
struct ogg_reader {
    FILE* in;
    ogg_sync_state oy{};
    ogg_reader(FILE* f) : in(f) { ogg_sync_init(&oy); }
    ~ogg_reader() { ogg_sync_clear(&oy); }
    ogg_reader(const ogg_reader&) = delete;
    ogg_reader& operator=(const ogg_reader&) = delete;
    /* The next whole page; false at the end of the file. */
    bool next(ogg_page& og)
    {
        for (;;) {
            int r = ogg_sync_pageout(&oy, &og);
            if (r == 1)
                return true;
            // A negative result means bytes had to be skipped to find a page. That counts as
            // damage here, because skipped bytes would be missing from the new file. Zero just
            // asks for more data.
            if (r < 0)
                throw retag_error{"damaged Ogg page"};
            char* buf = ogg_sync_buffer(&oy, 1 << 14);
            size_t n = fread(buf, 1, 1 << 14, in);
            // Also taken on a read error, so a caller that accepts false as the normal end must
            // check ferror itself.
            if (n == 0)
                return false;
            ogg_sync_wrote(&oy, (long)n);
        }
    }
};

void write_page(replacement& r, const ogg_page& og)
{
    r.write(og.header, (size_t)og.header_len);
    r.write(og.body, (size_t)og.body_len);
}

// Works in three steps: take the header packets out of the first stream's pages, swapping the
// second for the rebuilt one; lay them out on new pages; then pass the remaining pages through.
// The replacement is opened only after the headers have been parsed, so a damaged header is found
// before any output exists.
void retag_ogg(const char* path, const ogg_kind& kind, const std::vector<std::string>& set)
{
    file_ptr in = open_or_throw(path, "rb");
    ogg_reader reader(in.get());
    ogg_page og;
    ogg_stream_state is{}, os{};
    // Clears the libogg states on every way out, including exceptions. The flags stay false until
    // both states have been initialised.
    struct streams {
        ogg_stream_state *a, *b;
        bool a_on = false, b_on = false;
        ~streams()
        {
            if (a_on)
                ogg_stream_clear(a);
            if (b_on)
                ogg_stream_clear(b);
        }
    } guard{&is, &os};

    // The first page only supplies the serial number here; have_page then makes the loop below
    // process this same page instead of reading past it.
    if (!reader.next(og))
        throw retag_error{"not an Ogg stream"};
    const int serial = ogg_page_serialno(&og);
    ogg_stream_init(&is, serial);
    ogg_stream_init(&os, serial);
    guard.a_on = guard.b_on = true;

    /* Gather the header packets from the first stream's pages; pages of
     * other streams that come among them are kept in order. */
    std::vector<std::string> others;
    std::vector<std::vector<unsigned char>> packets;
    long header_pages = 0;
    bool have_page = true;
    while ((int)packets.size() < kind.header_packets) {
        if (!have_page && !reader.next(og))
            throw retag_error{"the headers end early"};
        have_page = false;
        if (ogg_page_serialno(&og) != serial) {
            // Copied, because the next read reuses the buffer the page points into.
            others.push_back(std::string(reinterpret_cast<char*>(og.header), og.header_len) +
                             std::string(reinterpret_cast<char*>(og.body), og.body_len));
            continue;
        }
        // Only pages of this stream count, since Ogg numbers pages separately for each stream; the
        // total is needed for renumbering the audio pages.
        ++header_pages;
        if (ogg_stream_pagein(&is, &og) != 0)
            throw retag_error{"damaged Ogg page"};
        ogg_packet op;
        int r;
        // A packet may span pages and a page may hold several packets. Zero means the packet
        // continues on a later page, so the outer loop fetches one; a negative value means data is
        // missing.
        while ((int)packets.size() < kind.header_packets && (r = ogg_stream_packetout(&is, &op))) {
            if (r < 0)
                throw retag_error{"damaged Ogg page"};
            std::vector<unsigned char> bytes(op.packet, op.packet + op.bytes);
            // With one packet stored, this is the second, the comment header. The others are
            // carried over byte for byte.
            if (packets.size() == 1) {
                std::string c = new_comment_packet(op, kind, set);
                bytes.assign(c.begin(), c.end());
            }
            packets.push_back(std::move(bytes));
        }
        /* Audio begins on a page of its own after the headers. */
        if ((int)packets.size() == kind.header_packets && ogg_stream_packetout(&is, &op) != 0)
            throw retag_error{"audio shares a page with the headers"};
    }

    replacement r(path);
    long pageno = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        ogg_packet op{};
        op.packet = packets[i].data();
        op.bytes = (long)packets[i].size();
        op.b_o_s = i == 0;
        op.granulepos = 0;
        op.packetno = (ogg_int64_t)i;
        ogg_stream_packetin(&os, &op);
        /* The identification header stands on the first page alone. */
        if (i == 0 || i + 1 == packets.size())
            while (ogg_stream_flush(&os, &og)) {
                write_page(r, og);
                ++pageno;
            }
    }
    for (const std::string& page : others)
        r.write(page.data(), page.size());
    /* The audio pages follow as they are, renumbered past the new
     * headers. */
    while (reader.next(og)) {
        if (ogg_page_serialno(&og) == serial) {
            // Shifts the number by the change in header pages. If the old headers took 2 pages and
            // the new ones take 3, the old page 2 becomes 2 - 2 + 3 = 3, directly after the new
            // pages 0 to 2.
            long n = ogg_page_pageno(&og) - header_pages + pageno;
            // Bytes 18 to 21 of an Ogg page header hold the page number, low byte first. The
            // checksum covers them, so it must be set again afterwards or readers would reject the
            // page.
            og.header[18] = (unsigned char)(n & 0xff);
            og.header[19] = (unsigned char)(n >> 8 & 0xff);
            og.header[20] = (unsigned char)(n >> 16 & 0xff);
            og.header[21] = (unsigned char)(n >> 24 & 0xff);
            ogg_page_checksum_set(&og);
        }
        write_page(r, og);
    }
    // The loop above ends the same way for a read error as for the end of the file; this check
    // keeps a partly copied file from being committed.
    if (ferror(in.get()))
        throw retag_error{strerror(errno)};
    r.commit();
}

/* ------------------------------------------------------------------------
 * MP3: comments become TXXX frames of the ID3v2 tag at the start; the
 * rest of the file (frames, an ID3v1 tag) is copied as it is.
 * ---------------------------------------------------------------------- */

struct tag_deleter {
    void operator()(id3_tag* t) const { id3_tag_delete(t); }
};
// libid3tag allocates these strings with malloc, so they are released with free, not delete.
struct ucs4_deleter {
    void operator()(id3_ucs4_t* s) const { free(s); }
};
using ucs4_ptr = std::unique_ptr<id3_ucs4_t, ucs4_deleter>;

ucs4_ptr ucs4_of(const std::string& s)
{
    ucs4_ptr u(id3_utf8_ucs4duplicate(reinterpret_cast<const id3_utf8_t*>(s.c_str())));
    if (!u)
        throw std::bad_alloc();
    return u;
}

// Field 0 of a TXXX frame is the text encoding, 1 the description, which serves as the key, and 2
// the value. A missing description gives an empty string.
std::string txxx_description(const id3_frame* frame)
{
    const id3_field* field = id3_frame_field(frame, 1);
    const id3_ucs4_t* text = field ? id3_field_getstring(field) : nullptr;
    if (!text)
        return {};
    id3_utf8_t* utf8 = id3_ucs4_utf8duplicate(text);
    if (!utf8)
        throw std::bad_alloc();
    std::string s(reinterpret_cast<char*>(utf8));
    free(utf8);
    return s;
}

void retag_mp3(const char* path, const std::vector<std::string>& set)
{
    file_ptr in = open_or_throw(path, "rb");
    unsigned char head[10];
    // The number of bytes at the start that the new tag replaces. It stays 0 without an old tag,
    // and the whole file is then copied behind the new one.
    size_t old_size = 0;
    std::unique_ptr<id3_tag, tag_deleter> tag;
    if (fread(head, 1, sizeof head, in.get()) == sizeof head && std::memcmp(head, "ID3", 3) == 0) {
        // The size includes the 10 header bytes already read. For 2058, those 10 are copied from
        // head and 2048 more are read.
        signed long size = id3_tag_query(head, sizeof head);
        if (size <= 0)
            throw retag_error{"damaged ID3v2 tag"};
        std::vector<unsigned char> bytes((size_t)size);
        std::memcpy(bytes.data(), head, sizeof head);
        if (fread(bytes.data() + sizeof head, 1, bytes.size() - sizeof head, in.get()) !=
            bytes.size() - sizeof head)
            throw retag_error{"damaged ID3v2 tag"};
        tag.reset(id3_tag_parse(bytes.data(), bytes.size()));
        if (!tag)
            throw retag_error{"damaged ID3v2 tag"};
        old_size = bytes.size();
    } else {
        tag.reset(id3_tag_new());
        if (!tag)
            throw std::bad_alloc();
    }
    // Detaching a frame moves the later ones down, so i advances only when a frame is kept;
    // otherwise the frame after a removed one would be skipped. Detaching does not free the frame,
    // so it is deleted separately.
    for (unsigned i = 0; id3_frame* frame = id3_tag_findframe(tag.get(), "TXXX", i);) {
        if (same_key(txxx_description(frame) + "=", set)) {
            id3_tag_detachframe(tag.get(), frame);
            id3_frame_delete(frame);
        } else {
            ++i;
        }
    }
    for (const std::string& c : set) {
        id3_frame* frame = id3_frame_new("TXXX");
        if (!frame)
            throw std::bad_alloc();
        const size_t eq = c.find('=');
        ucs4_ptr desc = ucs4_of(c.substr(0, eq));
        ucs4_ptr value = ucs4_of(eq == std::string::npos ? "" : c.substr(eq + 1));
        // The frame is attached last, and only then does the tag own it. If any step fails the
        // frame still belongs to this loop and is deleted before the throw.
        if (id3_field_settextencoding(id3_frame_field(frame, 0),
                                      ID3_FIELD_TEXTENCODING_ISO_8859_1) != 0 ||
            id3_field_setstring(id3_frame_field(frame, 1), desc.get()) != 0 ||
            id3_field_setstring(id3_frame_field(frame, 2), value.get()) != 0 ||
            id3_tag_attachframe(tag.get(), frame) != 0) {
            id3_frame_delete(frame);
            throw std::bad_alloc();
        }
    }
    /* Compressed or CRC-checked frames are not universally read. */
    id3_tag_options(tag.get(), ID3_TAG_OPTION_COMPRESSION | ID3_TAG_OPTION_CRC, 0);
    // The first render has no buffer and only returns the size needed; the second fills the vector
    // and must report the same length.
    std::vector<unsigned char> rendered(id3_tag_render(tag.get(), nullptr));
    if (rendered.empty() || id3_tag_render(tag.get(), rendered.data()) != rendered.size())
        throw retag_error{"cannot render the ID3v2 tag"};

    replacement r(path);
    r.write(rendered.data(), rendered.size());
    // Skips the old tag, or goes back to the start if there was none, since the probe for "ID3"
    // has already consumed up to 10 bytes.
    if (fseeko(in.get(), (off_t)old_size, SEEK_SET) != 0)
        throw retag_error{strerror(errno)};
    r.copy_rest(in.get());
    r.commit();
}

struct retag_row {
    const char* type;
    void (*retag)(const char* path, const std::vector<std::string>& set);
};

// Types are matched ignoring case and the first match is used. The lambdas bind the ogg_kind,
// because the row's function pointer has room only for the path and the comments.
const retag_row retag_rows[] = {
    {"flac", retag_flac},
    {"vorbis",
     [](const char* p, const std::vector<std::string>& s) { retag_ogg(p, vorbis_kind, s); }},
    {"ogg", [](const char* p, const std::vector<std::string>& s) { retag_ogg(p, vorbis_kind, s); }},
    {"opus", [](const char* p, const std::vector<std::string>& s) { retag_ogg(p, opus_kind, s); }},
    {"mp3", retag_mp3},
};

} // namespace

// Picks the row for the type and turns exceptions into a message and NYK_EOF. A null comments list
// counts as empty, and an unknown type falls out of the loop to the first message without the file
// being opened.
int nyk_retag(const char* path, const char* type, nyk_comments_t comments)
{
    try {
        for (const retag_row& row : retag_rows) {
            if (strcasecmp(row.type, type) != 0)
                continue;
            std::vector<std::string> set;
            for (char** t = comments; t && *t; ++t)
                set.emplace_back(*t);
            row.retag(path, set);
            return NYK_SUCCESS;
        }
        nki_fail("can't write tags into `%s': not a FLAC, Ogg Vorbis, Opus or MP3 file", path);
    } catch (const retag_error& e) {
        nki_fail("can't write tags into `%s': %s", path, e.reason.c_str());
    } catch (const std::bad_alloc&) {
        nki_fail("out of memory");
    }
    return NYK_EOF;
}
