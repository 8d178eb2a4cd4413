/* NIST SPHERE files: a text header ("NIST_1A", its own size, then one
 * `name -type value' line per field up to "end_head") before interleaved
 * PCM or u-law samples.  Shorten-compressed data is refused: it needs the
 * shorten decoder, which is not part of this program. */
#define NKI_SUBSYSTEM "sph"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Parses and writes the text header of SPHERE files, then lets the raw functions move the samples.
// sphere_startread reads the header byte by byte, hands each line to take_line, which fills a
// fields record or adds a comment, and checks the collected values only after the header is done.
// Field order in the file therefore does not matter. Writing produces a space-padded header of
// fixed size, once at the start and again at the close when the real sample count is known. The
// size is also spelled out in the text sphere_write_header prints, so both must change together.
constexpr size_t written_header_bytes = 1024;
/* Every real header fits many times over; a larger size is damage. */
constexpr unsigned long max_header_bytes = 1u << 20;

// The initial values apply when a header omits a field: mono, 2-byte PCM. A rate left at 0 is
// refused later, and 0 in channels or sample_bytes also marks a value out of range.
struct fields {
    uint64_t sample_count = 0;
    double rate = 0;
    unsigned long channels = 1;
    unsigned long sample_bytes = 2;
    std::string byte_format;
    std::string coding = "pcm";
};

// Needs at least one digit and no overflow. The minus test is there because strtoull accepts a
// sign and wraps, turning "-1" into 18446744073709551615. Text after the digits is ignored, and
// out is changed even on failure, so check the result first.
bool number(const std::string& text, unsigned long long& out)
{
    const char* s = text.c_str();
    char* end;
    errno = 0;
    out = strtoull(s, &end, 10);
    return end != s && errno == 0 && *s != '-';
}

/* One `name -type value' line; unknown fields are kept as comments. */
void take_line(nyk_format_t* ft, const std::string& line, fields& f)
{
    // In "sample_rate -i 16000" the first space is at 11, the type "-i" starts at 12 and the value
    // follows the second space at 14. Lines without this shape are ignored.
    const size_t name_end = line.find(' ');
    if (name_end == std::string::npos)
        return;
    const std::string name = line.substr(0, name_end);
    size_t type_end = line.find(' ', name_end + 1);
    if (type_end == std::string::npos || line[name_end + 1] != '-')
        return;
    const std::string type = line.substr(name_end + 1, type_end - name_end - 1);
    std::string value = line.substr(type_end + 1);
    // A trailing space or carriage return would make "pcm" fail the exact comparison in
    // sphere_startread.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r'))
        value.pop_back();
    unsigned long long n = 0;
    // A known numeric field with a bad value or the wrong type matches no branch of its own and
    // falls through to become a comment; only the rate also accepts "-r".
    const bool numeric = type == "-i" && number(value, n);
    if (name == "sample_count" && numeric)
        f.sample_count = n;
    else if (name == "sample_rate" && (numeric || type == "-r"))
        f.rate = numeric ? (double)n : strtod(value.c_str(), nullptr);
    else if (name == "channel_count" && numeric)
        f.channels = n > 0xFFFF ? 0 : (unsigned long)n; /* 0: refused below */
    else if (name == "sample_n_bytes" && numeric)
        f.sample_bytes = n > 8 ? 0 : (unsigned long)n;
    else if (name == "sample_byte_format")
        f.byte_format = value;
    else if (name == "sample_coding")
        f.coding = value;
    else if (name != "sample_sig_bits" && name != "sample_checksum")
        nyk_append_comment(&ft->oob.comments, (name + "=" + value).c_str());
}

int sphere_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        char line[256];
        if (nki_reads(ft, line, sizeof line - 1) || strcmp(line, "NIST_1A"))
            return nki_failed(ft, NYK_EHDR, "not a SPHERE file (no `NIST_1A' identifier)");
        if (nki_reads(ft, line, sizeof line - 1))
            return nki_failed(ft, NYK_EHDR, "incomplete SPHERE header");
        char* end;
        const unsigned long header_size = strtoul(line, &end, 10);
        // The upper limit bounds the loop and the skip below. The two opening lines take 16 bytes
        // as sphere_write_header prints them, hence the lower one.
        if (end == line || header_size > max_header_bytes || header_size < 16)
            return nki_failed(ft, NYK_EHDR, "SPHERE header gives an invalid header size `%s'",
                              line);
        // Counts the bytes from the start of the stream, including the two lines already read, so
        // the loop stops at header_size and does not run into the samples.
        uint64_t used = nki_tell(ft);
        fields f;
        bool ended = false;
        std::string text;
        while (!ended && used < header_size) {
            uint8_t b;
            if (nki_readb(ft, &b))
                return nki_failed(ft, NYK_EHDR, "incomplete SPHERE header");
            ++used;
            if (b != '\n') {
                text.push_back((char)b);
                continue;
            }
            if (text == "end_head")
                ended = true;
            else
                take_line(ft, text, f);
            text.clear();
        }
        if (!ended)
            return nki_failed(ft, NYK_EHDR, "SPHERE header has no `end_head'");
        // Passes over the padding after "end_head", because the samples start at header_size: if
        // the text ends at 180 of 1024, 844 bytes are skipped.
        if (used < header_size && nki_skipbytes(ft, (size_t)(header_size - used)))
            return nki_failed(ft, NYK_EHDR, "incomplete SPHERE header");

        // Searched as a substring, as the name can be one part of a longer coding value, and
        // tested first to give a more helpful message than the general one.
        if (f.coding.find("shorten") != std::string::npos)
            return nki_failed(ft, NYK_EFMT,
                              "shorten-compressed SPHERE data (`%s') is not supported; "
                              "decompress it first",
                              f.coding.c_str());
        nyk_encoding_t encoding;
        if (f.coding == "pcm")
            encoding = NYK_ENCODING_SIGN2;
        else if (f.coding == "ulaw" || f.coding == "mu-law")
            encoding = NYK_ENCODING_ULAW;
        else if (f.coding == "alaw")
            encoding = NYK_ENCODING_ALAW;
        else
            return nki_failed(ft, NYK_EFMT, "unsupported SPHERE sample coding `%s'",
                              f.coding.c_str());
        if (f.sample_bytes == 0 || f.sample_bytes > 4)
            return nki_failed(ft, NYK_EFMT, "unsupported SPHERE sample size of %lu bytes",
                              f.sample_bytes);
        if (!(f.rate > 0))
            return nki_failed(ft, NYK_EHDR, "SPHERE header gives no sample rate");
        /* A count of none, or past what a stream holds, is damage, not mono. */
        if (f.channels == 0)
            return nki_failed(ft, NYK_EHDR, "SPHERE header gives an invalid channel count");
        // A single character or a missing field says nothing about order and leaves reverse_bytes
        // alone. "10" on a little-endian host sets it to yes.
        if (f.byte_format.size() > 1) {
            /* "01" stores the low byte first, "10" the high byte first. */
            const bool big = f.byte_format[0] == '1';
            ft->encoding.reverse_bytes =
                big != (bool)NKI_IS_BIGENDIAN ? nyk_option_yes : nyk_option_no;
        }
        // The header counts samples per channel, the library all channels together: 16000 in
        // stereo gives 32000. A product that would overflow is passed as 0.
        const uint64_t samples = f.sample_count > UINT64_MAX / (f.channels ? f.channels : 1)
                                     ? 0
                                     : f.sample_count * f.channels;
        return nki_check_read_params(ft, (unsigned)f.channels, f.rate, encoding,
                                     (unsigned)f.sample_bytes * 8, samples, nyk_true);
    });
}

/* Also the header rewriter of the close, called with the stream at 0. */
int sphere_write_header(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        uint64_t samples = ft->olength ? ft->olength : ft->signal.length;
        if (samples == NYK_LENGTH_UNKNOWN || samples == NYK_LENGTH_IGNORE)
            samples = 0;
        const unsigned bytes = ft->encoding.bits_per_sample / 8;
        const bool big = (ft->encoding.reverse_bytes == nyk_option_yes) != (bool)NKI_IS_BIGENDIAN;
        // One-byte samples have no byte order and are marked "1"; the number after -s in the text
        // is the length of the string that follows.
        const char* order = bytes == 1 ? "1" : big ? "10" : "01";
        const bool ulaw = ft->encoding.encoding == NYK_ENCODING_ULAW;
        char text[written_header_bytes + 1];
        const int n = snprintf(
            text, sizeof text,
            "NIST_1A\n   1024\nsample_count -i %llu\nsample_n_bytes -i %u\nchannel_count -i "
            "%u\nsample_byte_format -s%zu %s\nsample_rate -i %.0f\nsample_coding -s%d %s\n"
            "end_head\n",
            (unsigned long long)(samples / ft->signal.channels), bytes, ft->signal.channels,
            strlen(order), order, std::floor(ft->signal.rate + 0.5), ulaw ? 4 : 3,
            ulaw ? "ulaw" : "pcm");
        std::string header(text, (size_t)n);
        // Padding to 1024 keeps the samples in place when the rewritten count has more digits than
        // the first.
        header.resize(written_header_bytes, ' ');
        if (nki_writebuf(ft, header.data(), header.size()) != header.size())
            return nki_failed(ft, NYK_EOF, "write error");
        return NYK_SUCCESS;
    });
}

const char* const names[] = {"sph", "nist", nullptr};
// A-law can be read but is not offered here; sphere_write_header labels whatever is not u-law as
// "pcm", so a new encoding needs a change there too.
const unsigned write_encodings[] = {NYK_ENCODING_SIGN2, 8, 16, 24, 32, 0,
                                    NYK_ENCODING_ULAW,  8, 0,  0};

} // namespace

const nyk_format_handler_t* nki_sphere_format_fn(void);
const nyk_format_handler_t* nki_sphere_format_fn(void)
{
    // Unlike the other handlers here, this one does not set NYK_FILE_FIXED_ENDIAN: the header
    // names the byte order, so either can be written.
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "SPeech HEader Resources; defined by NIST",
        .names = names,
        .flags = NYK_FILE_REWRITE_HEADER,
        .startread = sphere_startread,
        .read = nki_rawread,
        .stopread = nullptr,
        .startwrite = sphere_write_header,
        .write = nki_rawwrite,
        .stopwrite = nullptr,
        .seek = nki_rawseek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = 0,
    };
    return &handler;
}
