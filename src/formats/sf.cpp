/* IRCAM sound files: a 1024-byte header (magic, rate as a float, channel
 * count, packing code, then tagged code blocks such as a comment) before
 * interleaved PCM, G.711 or float data.  The magic 0x000mA364 names the
 * machine m that wrote the file (1 VAX, 2 Sun, 3 MIPS, 4 NeXT) and is
 * stored in that file's byte order, so either reading of it tells the
 * order of the header and the data. */
#define NKI_SUBSYSTEM "sf"
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cstring>
#include <string>

namespace
{

// Reads and writes the header of IRCAM sound files and leaves the samples to the raw reader and
// writer. On reading, the first word settles the byte order, which goes into
// ft->encoding.reverse_bytes before the remaining fields are read; read_codes then collects
// comments, and the format is handed to nki_check_read_params. On writing, sf_startwrite produces
// the whole header in one pass, so nothing is patched at the close. Both directions search the
// packings table, one by code and the other by encoding and size.
constexpr size_t header_bytes = 1024;
// Magic, rate, channel count and packing code take four bytes each; the other 1024 - 16 = 1008
// bytes hold the code blocks.
constexpr size_t fixed_bytes = 16;
/* Above this a rate read from a header is taken for damage. */
constexpr double max_rate = 1e9;
// Clears the machine byte, bits 16 to 23, so 0x0003A364 and 0x0004A364 both reduce to magic_base.
constexpr uint32_t magic_mask = 0xFF00FFFFu;
constexpr uint32_t magic_base = 0x0000A364u;
constexpr unsigned code_end = 0;
constexpr unsigned code_comment = 2;

struct packing {
    uint32_t code;
    nyk_encoding_t encoding;
    unsigned bits;
};

// Both searches run to the end of the table and keep the last match, so codes and encoding-size
// pairs must stay unique. The whole code has to be compared: 0x00004 is 32-bit float while 0x40004
// is 32-bit integer.
constexpr packing packings[] = {
    {0x00001, NYK_ENCODING_SIGN2, 8},  {0x10001, NYK_ENCODING_ALAW, 8},
    {0x20001, NYK_ENCODING_ULAW, 8},   {0x00002, NYK_ENCODING_SIGN2, 16},
    {0x00003, NYK_ENCODING_SIGN2, 24}, {0x40004, NYK_ENCODING_SIGN2, 32},
    {0x00004, NYK_ENCODING_FLOAT, 32}, {0x00008, NYK_ENCODING_FLOAT, 64},
};

uint32_t swapped(uint32_t v)
{
    return v >> 24 | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | v << 24;
}

// A magic read in the wrong order cannot pass: 0x0003A364 then arrives as 0x64A30300, which masks
// to 0x64000300.
bool is_magic(uint32_t v)
{
    const unsigned machine = v >> 16 & 0xFF;
    return (v & magic_mask) == magic_base && machine >= 1 && machine <= 4;
}

/* The comment block, if the header carries one well formed. */
void read_codes(nyk_format_t* ft, const std::string& rest)
{
    // True for big-endian data: reversed on a little-endian host, or not reversed on a big-endian
    // one. It relies on sf_startread having corrected reverse_bytes first.
    const bool big = (ft->encoding.reverse_bytes == nyk_option_yes) != (bool)NKI_IS_BIGENDIAN;
    auto word = [&](size_t at) {
        const unsigned a = (unsigned char)rest[at], b = (unsigned char)rest[at + 1];
        return big ? a << 8 | b : b << 8 | a;
    };
    for (size_t at = 0; at + 4 <= rest.size();) {
        const unsigned code = word(at), size = word(at + 2);
        // The size counts the block's own 4-byte head, so one below 4 is malformed, and a size of
        // 0 would keep the loop in place forever. The last test keeps the block inside the header.
        if (code == code_end || size < 4 || at + size > rest.size())
            return;
        if (code == code_comment) {
            const std::string text = rest.substr(at + 4, size - 4);
            // Going through c_str() cuts the text at its first NUL, which drops the padding: a
            // block of size 12 carries 8 bytes, of which "hello" keeps 5.
            const std::string comment(text.c_str());
            if (!comment.empty())
                nyk_append_comments(&ft->oob.comments, comment.c_str());
        }
        at += size;
    }
}

int sf_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        uint32_t magic;
        if (nki_readdw(ft, &magic))
            return nki_failed(ft, NYK_EHDR, "incomplete IRCAM header");
        const bool as_read = is_magic(magic);
        if (!as_read && !is_magic(swapped(magic)))
            return nki_failed(ft, NYK_EHDR, "not an IRCAM file (no IRCAM identifier)");
        // Flips the setting rather than forcing it to yes, because the magic was read under
        // whatever order was already set. This has to come before the rate, channels and code are
        // read, as they are not swapped by hand.
        if (!as_read)
            ft->encoding.reverse_bytes =
                ft->encoding.reverse_bytes == nyk_option_yes ? nyk_option_no : nyk_option_yes;
        float rate;
        uint32_t channels, code;
        if (nki_readf(ft, &rate) || nki_readdw(ft, &channels) || nki_readdw(ft, &code))
            return nki_failed(ft, NYK_EHDR, "incomplete IRCAM header");
        const packing* p = nullptr;
        for (const packing& row : packings)
            if (row.code == code)
                p = &row;
        if (!p)
            return nki_failed(ft, NYK_EFMT, "unsupported IRCAM packing code %#x", code);
        // Written as a negated range so that a NaN, which fails every comparison, is refused too.
        if (!(rate > 0 && rate < max_rate))
            return nki_failed(ft, NYK_EHDR, "IRCAM header gives an invalid sample rate");
        // Reads all 1008 remaining bytes even if the blocks end early, which leaves the stream at
        // the first sample.
        std::string rest(header_bytes - fixed_bytes, '\0');
        if (nki_readchars(ft, rest.data(), rest.size()))
            return nki_failed(ft, NYK_EHDR, "incomplete IRCAM header");
        read_codes(ft, rest);
        return nki_check_read_params(ft, channels, rate, p->encoding, p->bits, 0, nyk_true);
    });
}

int sf_startwrite(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        /* The rates the reader takes, so that no file is written it refuses. */
        if (!(ft->signal.rate > 0 && ft->signal.rate < max_rate))
            return nki_failed(ft, NYK_EFMT, "IRCAM cannot store a sample rate of %g Hz",
                              ft->signal.rate);
        // Stays 0 if no row matches, so each pair offered in write_encodings needs a row in
        // packings.
        uint32_t code = 0;
        for (const packing& row : packings)
            if (row.encoding == ft->encoding.encoding && row.bits == ft->encoding.bits_per_sample)
                code = row.code;
        /* Little-endian data is a MIPS file, big-endian a NeXT one: both
         * keep their floats in IEEE form, which a VAX file would not. */
        const bool big = (ft->encoding.reverse_bytes == nyk_option_yes) != (bool)NKI_IS_BIGENDIAN;
        const uint32_t magic = magic_base | (big ? 4u : 3u) << 16;
        std::string codes;
        if (ft->oob.comments && *ft->oob.comments) {
            char* all = nki_cat_comments(ft->oob.comments);
            std::string text(all);
            nki_free(all);
            // 1024 - 16 - 8 = 1000 bytes: the 8 cover the comment block's head and 4 zero bytes
            // after it, which read_codes takes as the end code.
            const size_t room = header_bytes - fixed_bytes - 8;
            if (text.size() >= room)
                text.resize(room - 1);
            // Rounds up to a multiple of four with at least one NUL: 5 characters become 8, 8
            // become 12, and the longest text, 999, becomes exactly 1000.
            text.resize((text.size() + 4) & ~(size_t)3, '\0');
            const size_t size = text.size() + 4;
            // Block heads are assembled byte by byte in the order of the data, matching what the
            // word lambda in read_codes expects.
            auto put = [&](unsigned v) {
                codes.push_back((char)(big ? v >> 8 : v & 0xFF));
                codes.push_back((char)(big ? v & 0xFF : v >> 8));
            };
            put(code_comment);
            put((unsigned)size);
            codes += text;
        }
        // The zero fill completes the 1024-byte header and also serves as the end code after the
        // comment.
        codes.resize(header_bytes - fixed_bytes, '\0');
        if (nki_writedw(ft, magic) || nki_writef(ft, ft->signal.rate) ||
            nki_writedw(ft, ft->signal.channels) || nki_writedw(ft, code) ||
            nki_writebuf(ft, codes.data(), codes.size()) != codes.size())
            return nki_failed(ft, NYK_EOF, "write error");
        return NYK_SUCCESS;
    });
}

const char* const names[] = {"sf", "ircam", nullptr};
// Each group is an encoding, its sizes in bits and a 0; one more 0 ends the table.
const unsigned write_encodings[] = {NYK_ENCODING_ULAW,
                                    8,
                                    0,
                                    NYK_ENCODING_ALAW,
                                    8,
                                    0,
                                    NYK_ENCODING_SIGN2,
                                    8,
                                    16,
                                    24,
                                    32,
                                    0,
                                    NYK_ENCODING_FLOAT,
                                    32,
                                    64,
                                    0,
                                    0};

} // namespace

const nyk_format_handler_t* nki_sf_format_fn(void);
const nyk_format_handler_t* nki_sf_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Institut de Recherche et Coordination Acoustique/Musique",
        .names = names,
        .flags = NYK_FILE_FIXED_ENDIAN,
        .startread = sf_startread,
        .read = nki_rawread,
        .stopread = nullptr,
        .startwrite = sf_startwrite,
        .write = nki_rawwrite,
        .stopwrite = nullptr,
        .seek = nki_rawseek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = 0,
    };
    return &handler;
}
