/* AIFF and AIFF-C: one reader for both (uncompressed AIFF-C variants
 * "NONE", "twos", little-endian "sowt", float "fl32" and "fl64"), and two
 * header writers, chosen by the main name of the stream's handler, since
 * the AIFF-C record is this one with another name, list and description.
 * Sample data go through the raw codec. */
#define NKI_SUBSYSTEM "aiff"
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

// Per-stream state, reached by a cast from ft->priv and sized through priv_size in the handler.
// aiff_startread stores the payload size here, and aiff_stopread compares it with what was read to
// find where the chunks after the sound data begin.
struct priv_t {
    uint64_t data_bytes; /* reading: SSND data after the offset */
};
// Nothing in this code constructs or destroys the record, so it has to stay plain data; a
// std::string member would need a constructor call that isn't made here.
static_assert(std::is_trivially_copyable_v<priv_t>);

/* Seconds from 1904-01-01 (the format's epoch) to 1970-01-01. */
constexpr uint32_t epoch_1904 = 2082844800u;
// Markers past this count are still read, so the stream stays in step, but they are not stored. A
// loop that names one of them gets position 0 from marker_position.
constexpr size_t max_markers = 32;
// Cuts the marker name for the debug message; how many bytes are taken from the stream does not
// depend on it.
constexpr size_t marker_name_max = 39;
// The largest value of a 16-bit length field. The reader caps the joined text of a COMT chunk with
// it; the writer stops one lower, at 65534, the largest even length that fits.
constexpr size_t comment_text_max = 65535;

/* What a chunk reader returns besides NYK_SUCCESS and NYK_EOF (the input
 * ended inside the chunk): a damage that ends the open, already recorded. */
constexpr int parse_fatal = 1;

// Formats first and passes the result on through "%s", so a percent sign in text taken from the
// file is not read as a conversion a second time. Messages past 255 characters are cut. The return
// value lets a chunk reader record the error and leave in one statement, and it makes read_chunks
// fail even when the sound data have been found already.
NKI_PRINTF(3, 4) int fatal(nyk_format_t* ft, int code, const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    nki_fail_errno(ft, code, "%s", text);
    return parse_fatal;
}

// The choice rests on the first entry of the handler's name list. Putting "aiffc" before "aifc" in
// the AIFF-C record would silently switch that format to plain AIFF headers.
bool is_aifc_writer(const nyk_format_t* ft)
{
    return ft->handler.names && strcmp(ft->handler.names[0], "aifc") == 0;
}

/* ---------------------------------------------------- 80-bit extended */

int read_ieee_extended(nyk_format_t* ft, double* value)
{
    // Ten bytes, big-endian: a sign bit, a 15-bit exponent, then a 64-bit mantissa whose top bit
    // is the integer part, which a double would leave implied.
    unsigned char b[10];
    if (nki_readbuf(ft, b, 10) != 10) {
        // The -1 matters when SSND came before a COMM chunk that is cut off here: read_chunks then
        // accepts the end of the input, found_comm is already set, and aiff_startread turns the
        // negative rate down.
        nki_fail_errno(ft, NYK_EOF, "EOF while reading IEEE extended number");
        *value = -1;
        return NYK_EOF;
    }
    // For the bytes 40 0E AC 44 followed by six zeros, exponent is 16398 and hi is 0xAC440000.
    // Scaling hi by 2^(16398 - 16383 - 31), which is 2^-16, gives 0xAC44, a rate of 44100.
    const int exponent = ((b[0] & 0x7F) << 8) | b[1];
    const uint32_t hi = (uint32_t)b[2] << 24 | (uint32_t)b[3] << 16 | (uint32_t)b[4] << 8 | b[5];
    // The two halves are scaled apart because a double has 53 bits of precision: each 32-bit half
    // converts exactly, and rounding is left to the final sum.
    const uint32_t lo = (uint32_t)b[6] << 24 | (uint32_t)b[7] << 16 | (uint32_t)b[8] << 8 | b[9];
    double f;
    // The top exponent stands for infinity and NaN alike; both become HUGE_VAL, which
    // aiff_startread refuses through its isfinite test.
    if (exponent == 0 && hi == 0 && lo == 0)
        f = 0;
    else if (exponent == 0x7FFF)
        f = HUGE_VAL;
    else
        f = std::ldexp((double)hi, exponent - 16383 - 31) +
            std::ldexp((double)lo, exponent - 16383 - 63);
    *value = (b[0] & 0x80) ? -f : f;
    return NYK_SUCCESS;
}

void encode_ieee_extended(double value, unsigned char b[10])
{
    std::memset(b, 0, 10);
    // The cleared buffer already is the encoding of zero. Without this return, frexp's exponent of
    // 0 would be stored as 16382 over an empty mantissa.
    if (value == 0)
        return;
    const unsigned sign = std::signbit(value) ? 0x8000 : 0;
    value = std::fabs(value);
    int e2;
    const double m = std::frexp(value, &e2); /* value = m * 2^e2, m in [0.5, 1) */
    // The format wants a mantissa in [1, 2) where frexp gives [0.5, 1), hence the minus one. 44100
    // is about 0.673 * 2^16, so the exponent is 16 - 1 + 16383 = 16398, or 0x400E.
    const int exponent = e2 - 1 + 16383;
    uint64_t mantissa = 0;
    unsigned biased;
    // frexp leaves e2 unspecified for infinity and NaN, so the range test alone would not catch
    // them. They are stored with a zero mantissa and read back as infinity.
    if (!std::isfinite(value) || exponent >= 0x7FFF) {
        biased = 0x7FFF;
    } else {
        biased = (unsigned)exponent;
        // With m below 1 the product stays under 2^64 and fits the integer; with m at least 0.5
        // the top bit is set, as the explicit integer bit must be. For 44100 the result is 0xAC44
        // followed by twelve zero digits.
        mantissa = (uint64_t)std::ldexp(m, 64);
    }
    const unsigned top = sign | biased;
    b[0] = (unsigned char)(top >> 8);
    b[1] = (unsigned char)top;
    for (int i = 0; i < 8; ++i)
        b[2 + i] = (unsigned char)(mantissa >> (56 - 8 * i));
}

/* ------------------------------------------------------------- reading */

/* Reads len bytes of text as they arrive, so that a length from a damaged
 * header costs no more memory than the file really holds. */
int read_text(nyk_format_t* ft, uint64_t len, std::string& text)
{
    char piece[4096];
    while (len) {
        const size_t step = len < sizeof piece ? (size_t)len : sizeof piece;
        // On a short read the earlier pieces are already in text; the callers fail then and leave
        // it unused.
        if (nki_readbuf(ft, piece, step) != step)
            return NYK_EOF;
        text.append(piece, step);
        len -= step;
    }
    return NYK_SUCCESS;
}

// Moves forward and folds a failed seek into NYK_EOF, which read_chunks takes as a chunk cut
// short. A distance above INT64_MAX is refused before the cast, which could otherwise make it
// negative and move the stream backwards.
int skip(nyk_format_t* ft, uint64_t bytes)
{
    if (bytes == 0)
        return NYK_SUCCESS;
    if (bytes > (uint64_t)INT64_MAX)
        return NYK_EOF;
    return nki_seeki(ft, (int64_t)bytes, SEEK_CUR) == NYK_SUCCESS ? NYK_SUCCESS : NYK_EOF;
}

/* A text chunk: length, text, a pad byte after odd lengths.  Only the
 * caller knows whether the text is kept. */
int read_text_chunk(nyk_format_t* ft, const char* label, std::string& text)
{
    uint32_t len;
    // The length field leaves out the pad byte, so a text of 5 bytes takes 6 from the stream. A
    // cut text is fatal, unlike a cut MARK or INST chunk: the open fails even if the sound data
    // were found before it.
    if (nki_readdw(ft, &len) != NYK_SUCCESS || read_text(ft, len, text) != NYK_SUCCESS ||
        ((len & 1) && skip(ft, 1) != NYK_SUCCESS)) {
        return fatal(ft, NYK_EOF, "AIFF: Unexpected EOF in %s header", label);
    }
    text.resize(strlen(text.c_str())); /* the text ends at a zero byte */
    return NYK_SUCCESS;
}

// Joins the texts of the chunk with nothing between them and drops their time stamps and marker
// ids. consumed counts the bytes after the length field: 2 for the count, then 8 plus the padded
// text per comment. A single text of 5 bytes gives 2 + 8 + 6 = 16.
int read_comment_chunk(nyk_format_t* ft, std::string& text)
{
    uint32_t len;
    uint16_t count;
    if (nki_readdw(ft, &len) != NYK_SUCCESS || nki_readw(ft, &count) != NYK_SUCCESS) {
        return fatal(ft, NYK_EOF, "AIFF: Unexpected EOF in %s header", "Comment:");
    }
    uint64_t consumed = 2;
    for (unsigned i = 0; i < count; ++i) {
        uint32_t time_stamp;
        uint16_t marker_id, text_len;
        if (nki_readdw(ft, &time_stamp) != NYK_SUCCESS ||
            nki_readw(ft, &marker_id) != NYK_SUCCESS || nki_readw(ft, &text_len) != NYK_SUCCESS) {
            return fatal(ft, NYK_EOF, "AIFF: Unexpected EOF in %s header", "Comment:");
        }
        consumed += 8;
        // Tested before the text is read, so a count of 65535 long comments cannot pile up in
        // memory.
        if (text.size() + text_len > comment_text_max) {
            return fatal(ft, NYK_EOF, "AIFF: Comment too long in %s header", "Comment:");
        }
        if (read_text(ft, text_len, text) != NYK_SUCCESS ||
            ((text_len & 1) && skip(ft, 1) != NYK_SUCCESS)) {
            return fatal(ft, NYK_EOF, "AIFF: Unexpected EOF in %s header", "Comment:");
        }
        consumed += text_len + (text_len & 1);
    }
    // The count and the text lengths decide how much is read; len matters when it claims more than
    // that, and the rest is then passed over to reach the next chunk.
    if (consumed < len && skip(ft, len - consumed) != NYK_SUCCESS) {
        return fatal(ft, NYK_EOF, "AIFF: Unexpected EOF in %s header", "Comment:");
    }
    text.resize(strlen(text.c_str()));
    return NYK_SUCCESS;
}

// An id with the position it stands for. Loops in the INST chunk refer to the id, so the position
// has no use until marker_position looks it up.
struct marker {
    uint16_t id;
    uint32_t position;
};

// begin_id and end_id name markers, not positions. take_loops resolves them after the chunk loop,
// because MARK may come before or after INST. A play_mode of 0 means that the loop is not in use.
struct loop_spec {
    uint16_t play_mode, begin_id, end_id;
};

// Collects what the chunks say until aiff_startread can judge it as a whole, since chunks are
// accepted in whatever order they come. The found flags tell a missing chunk from one that holds
// zeros. Note numbers and comment texts bypass this record and go straight to ft->oob.
struct header {
    bool found_comm = false, found_ssnd = false, found_mark = false, found_inst = false;
    uint16_t channels = 0;
    uint16_t bits = 0;
    double rate = 0;
    nyk_encoding_t encoding = NYK_ENCODING_SIGN2;
    bool little_endian = false;
    // ssnd_len also counts the 8 bytes of offset and block_size, so the sound data are ssnd_len -
    // 8 bytes, of which the first offset bytes are not samples.
    uint32_t ssnd_len = 0, offset = 0, block_size = 0;
    // Set on seekable input only; on a pipe read_chunks returns with the stream already standing
    // there.
    uint64_t ssnd_pos = 0;
    std::vector<marker> markers;
    loop_spec loops[2] = {};
    std::string comments;
};

// The fixed part is 2 + 4 + 2 + 10 = 18 bytes, and a chunk of that length ends there. From 22
// bytes on, a four-letter compression type follows, and the name after it is skipped by length.
// The frame count is read and dropped, since aiff_startread works out the samples from the SSND
// size.
int read_comm(nyk_format_t* ft, header& h)
{
    uint32_t len, frames;
    if (nki_readdw(ft, &len) != NYK_SUCCESS || nki_readw(ft, &h.channels) != NYK_SUCCESS ||
        nki_readdw(ft, &frames) != NYK_SUCCESS || nki_readw(ft, &h.bits) != NYK_SUCCESS)
        return NYK_EOF;
    h.found_comm = true;
    if (read_ieee_extended(ft, &h.rate) != NYK_SUCCESS)
        return NYK_EOF;
    if (len <= 18)
        return NYK_SUCCESS;
    char type[5] = {};
    // 19 to 21 bytes cannot hold a type, so the rest is skipped and the default of big-endian
    // signed integers stands.
    if (len < 22)
        return skip(ft, len - 18);
    if (nki_readchars(ft, type, 4) != NYK_SUCCESS)
        return NYK_EOF;
    // "sowt" changes the byte order and leaves the signed integer encoding alone. The float types
    // must agree with the sample size, because aiff_startread divides the payload by that size.
    if (!strcmp(type, "sowt")) {
        h.little_endian = true;
    } else if (!strcmp(type, "fl32") || !strcmp(type, "FL32")) {
        h.encoding = NYK_ENCODING_FLOAT;
        if (h.bits != 32)
            return fatal(ft, NYK_EHDR,
                         "Sample size of %u is not consistent with `fl32' compression type",
                         h.bits);
    } else if (!strcmp(type, "fl64") || !strcmp(type, "FL64")) {
        h.encoding = NYK_ENCODING_FLOAT;
        if (h.bits != 64)
            return fatal(ft, NYK_EHDR,
                         "Sample size of %u is not consistent with `fl64' compression type",
                         h.bits);
    } else if (strcmp(type, "NONE") && strcmp(type, "twos")) {
        return fatal(ft, NYK_EHDR, "Unsupported AIFC compression type `%s'", type);
    }
    return skip(ft, len - 22);
}

// remaining holds what is left of the chunk and bounds the marker reads, so a false count or name
// length cannot run into the next chunk. With len 12 and a count of 3, the count leaves 10 bytes,
// one marker with an empty padded name leaves 2, which is too few for another, and those 2 are
// skipped.
int read_mark(nyk_format_t* ft, header& h)
{
    uint32_t len;
    if (nki_readdw(ft, &len) != NYK_SUCCESS)
        return NYK_EOF;
    int64_t remaining = len;
    uint16_t count = 0;
    if (len >= 2) {
        if (nki_readw(ft, &count) != NYK_SUCCESS)
            return NYK_EOF;
        remaining -= 2;
    }
    // A chunk with a count of zero is treated as absent, so take_loops then ignores the INST loops
    // as well.
    h.found_mark = count != 0;
    h.markers.clear();
    for (unsigned i = 0; i < count && remaining >= 6; ++i) {
        marker m;
        uint8_t name_len;
        if (nki_readw(ft, &m.id) != NYK_SUCCESS || nki_readdw(ft, &m.position) != NYK_SUCCESS)
            return NYK_EOF;
        remaining -= 6;
        if (h.markers.size() < max_markers)
            h.markers.push_back(m);
        if (remaining == 0 || nki_readb(ft, &name_len) != NYK_SUCCESS)
            break;
        --remaining;
        // The name is cut to what the chunk still holds. name_len is at most 255, so the name and
        // its terminator fit the 256 bytes.
        size_t n = name_len < remaining ? name_len : (size_t)remaining;
        char name[256];
        if (nki_readbuf(ft, name, n) != n)
            return NYK_EOF;
        remaining -= (int64_t)n;
        name[n < marker_name_max ? n : marker_name_max] = '\0';
        nki_debug("marker %u `%s' at %u", m.id, name, m.position);
        /* The length byte and the name fill an even number of bytes. */
        if ((name_len & 1) == 0 && remaining > 0) {
            if (skip(ft, 1) != NYK_SUCCESS)
                return NYK_EOF;
            --remaining;
        }
    }
    return remaining > 0 ? skip(ft, (uint64_t)remaining) : NYK_SUCCESS;
}

// Reads 20 bytes: six single ones, 2 of gain and two loops of 6. Detune, velocities and gain are
// read to keep the stream in step and then dropped.
int read_inst(nyk_format_t* ft, header& h)
{
    uint32_t len;
    uint8_t base_note, detune, low_note, high_note, low_velocity, high_velocity;
    uint16_t gain;
    if (nki_readdw(ft, &len) != NYK_SUCCESS || nki_readb(ft, &base_note) != NYK_SUCCESS ||
        nki_readb(ft, &detune) != NYK_SUCCESS || nki_readb(ft, &low_note) != NYK_SUCCESS ||
        nki_readb(ft, &high_note) != NYK_SUCCESS || nki_readb(ft, &low_velocity) != NYK_SUCCESS ||
        nki_readb(ft, &high_velocity) != NYK_SUCCESS || nki_readw(ft, &gain) != NYK_SUCCESS)
        return NYK_EOF;
    for (loop_spec& l : h.loops)
        if (nki_readw(ft, &l.play_mode) != NYK_SUCCESS ||
            nki_readw(ft, &l.begin_id) != NYK_SUCCESS || nki_readw(ft, &l.end_id) != NYK_SUCCESS)
            return NYK_EOF;
    ft->oob.instr.MIDInote = (signed char)base_note;
    ft->oob.instr.MIDIlow = (signed char)low_note;
    ft->oob.instr.MIDIhi = (signed char)high_note;
    h.found_inst = true;
    return len > 20 ? skip(ft, len - 20) : NYK_SUCCESS;
}

/* The position of the last marker with that id, or 0. */
uint32_t marker_position(const header& h, uint16_t id)
{
    uint32_t position = 0;
    for (const marker& m : h.markers)
        if (m.id == id)
            position = m.position;
    return position;
}

const char* loop_type_word(unsigned type)
{
    return type == 1 ? "forward" : type == 2 ? "forward/backward" : "off";
}

// Resolves the marker ids to positions, which takes both MARK and INST; with one of them missing
// the loops in ft->oob are left untouched. Begin and end markers at 1000 and 5000 give a start of
// 1000 and a length of 4000.
void take_loops(nyk_format_t* ft, const header& h)
{
    if (h.found_mark && !h.found_inst) {
        nki_debug("Ignoring MARK chunk since no INSTR found.");
        return;
    }
    if (!h.found_mark && h.found_inst) {
        nki_debug("Ignoring INSTR chunk since no MARK found.");
        return;
    }
    if (!h.found_mark)
        return;
    nyk_instrinfo_t& instr = ft->oob.instr;
    instr.nloops = 0;
    for (int i = 0; i < 2; ++i) {
        const loop_spec& l = h.loops[i];
        if (l.play_mode == 0)
            continue;
        const uint32_t begin = marker_position(h, l.begin_id);
        const uint32_t end = marker_position(h, l.end_id);
        nyk_loopinfo_t& loop = ft->oob.loops[i];
        loop.start = begin;
        /* Markers in the wrong order make an empty loop, not a huge one. */
        loop.length = end > begin ? end - begin : 0;
        loop.count = 1;
        loop.type = (unsigned char)l.play_mode;
        // Both loops share this one field, so with two in use the mode of the second one stays.
        instr.loopmode = (unsigned char)((l.play_mode & 0xFF) | 0x40);
        ++instr.nloops;
    }
    if (instr.nloops) {
        nki_report("AIFF Loop markers:");
        for (int i = 0; i < 2; ++i) {
            const nyk_loopinfo_t& loop = ft->oob.loops[i];
            if (!loop.count)
                continue;
            nki_report("Loop %d: start: %6lu end:   %6lu count: %6d type:  %s", i,
                       (unsigned long)loop.start, (unsigned long)(loop.start + loop.length),
                       (int)loop.count, loop_type_word(loop.type));
        }
    }
    nki_report("Unity MIDI Note: %d", instr.MIDInote);
    nki_report("Low   MIDI Note: %d", instr.MIDIlow);
    nki_report("High  MIDI Note: %d", instr.MIDIhi);
}

/* Reads chunks until the sound data (on a pipe) or the end of the input;
 * on return a seekable input is positioned at the SSND data. */
int read_chunks(nyk_format_t* ft, header& h)
{
    // A chunk reader's result decides how the loop goes on: NYK_SUCCESS moves to the next chunk,
    // parse_fatal fails the open, and anything else means a cut chunk, which is forgiven once SSND
    // has been found.
    for (;;) {
        char id[5];
        if (nki_reads(ft, id, 4) != NYK_SUCCESS) {
            if (!h.found_ssnd)
                return nki_failed(ft, NYK_EHDR, "Missing SSND chunk in AIFF file");
            break;
        }
        int rc = NYK_SUCCESS;
        // Declared inside the loop so that it starts empty for each chunk, because the text
        // readers append to it.
        std::string text;
        if (id[0] == '\0') {
            /* A zero byte where a chunk should start is the pad byte of an
             * odd-sized chunk before it. */
            continue;
        } else if (!strcmp(id, "COMM")) {
            rc = read_comm(ft, h);
        } else if (!strcmp(id, "SSND")) {
            if (nki_readdw(ft, &h.ssnd_len) != NYK_SUCCESS ||
                nki_readdw(ft, &h.offset) != NYK_SUCCESS ||
                nki_readdw(ft, &h.block_size) != NYK_SUCCESS) {
                rc = NYK_EOF;
            } else {
                h.found_ssnd = true;
                // A pipe cannot come back to the sound data, so the header ends here and later
                // chunks are left to aiff_stopread. COMM therefore has to come before SSND on a
                // pipe to be seen at all.
                if (!ft->seekable)
                    return NYK_SUCCESS;
                h.ssnd_pos = nki_tell(ft);
                // A length of 1009 means 1001 bytes of sound, and 1002 are passed over with the
                // pad byte. A length below 8 counts as no data instead of wrapping round to a huge
                // one.
                const uint64_t data = h.ssnd_len >= 8 ? h.ssnd_len - 8u : 0;
                rc = skip(ft, data + (data & 1));
            }
        } else if (!strcmp(id, "MARK")) {
            rc = read_mark(ft, h);
        } else if (!strcmp(id, "INST")) {
            rc = read_inst(ft, h);
        } else if (!strcmp(id, "APPL")) {
            uint32_t len;
            rc =
                nki_readdw(ft, &len) == NYK_SUCCESS ? skip(ft, (uint64_t)len + (len & 1)) : NYK_EOF;
        } else if (!strcmp(id, "ALCH")) {
            uint32_t envs, len;
            rc = nki_readdw(ft, &envs) == NYK_SUCCESS && nki_readdw(ft, &len) == NYK_SUCCESS
                     ? skip(ft, len)
                     : NYK_EOF;
        } else if (!strcmp(id, "ANNO")) {
            rc = read_text_chunk(ft, "Annotation:", text);
            if (rc == NYK_SUCCESS)
                nyk_append_comments(&ft->oob.comments, text.c_str());
        } else if (!strcmp(id, "COMT")) {
            rc = read_comment_chunk(ft, text);
            if (rc == NYK_SUCCESS)
                nyk_append_comments(&ft->oob.comments, text.c_str());
        } else if (!strcmp(id, "AUTH")) {
            rc = read_text_chunk(ft, "Author:", text);
        } else if (!strcmp(id, "NAME")) {
            rc = read_text_chunk(ft, "Name:", text);
        } else if (!strcmp(id, "(c) ")) {
            rc = read_text_chunk(ft, "Copyright:", text);
        } else {
            nki_debug("AIFFstartread: ignoring `%s' chunk", id);
            uint32_t len;
            rc = nki_readdw(ft, &len) == NYK_SUCCESS ? skip(ft, len) : NYK_EOF;
        }
        if (rc == parse_fatal)
            return NYK_EOF;
        if (rc != NYK_SUCCESS) {
            /* A chunk cut short by the end of the file ends the header like
             * the end of the file itself. */
            if (!h.found_ssnd)
                return nki_failed(ft, NYK_EHDR, "Missing SSND chunk in AIFF file");
            break;
        }
    }
    if (!h.found_ssnd)
        return nki_failed(ft, NYK_EOF, "AIFF: no sound data on input file");
    // The loop has run on to the end of the header chunks, so the stream must go back before the
    // offset is skipped and samples are read.
    if (nki_seeki(ft, (int64_t)h.ssnd_pos, SEEK_SET) != NYK_SUCCESS)
        return NYK_EOF;
    return NYK_SUCCESS;
}

int aiff_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        char magic[5];
        if (nki_reads(ft, magic, 4) != NYK_SUCCESS || strcmp(magic, "FORM"))
            return nki_failed(ft, NYK_EHDR, "AIFF header does not begin with magic word `FORM'");
        uint32_t total;
        char type[5];
        if (nki_readdw(ft, &total) != NYK_SUCCESS || nki_reads(ft, type, 4) != NYK_SUCCESS ||
            (strcmp(type, "AIFF") && strcmp(type, "AIFC")))
            return nki_failed(ft, NYK_EHDR,
                              "AIFF `FORM' chunk does not specify `AIFF' or `AIFC' as type");

        header h;
        if (read_chunks(ft, h) != NYK_SUCCESS)
            return NYK_EOF;

        if (h.block_size != 0)
            nki_warn("AIFF header has invalid blocksize.  Ignoring but expect a premature EOF");
        // The offset is compared with the data size first, since a larger one would make the
        // payload subtraction further down wrap round.
        const uint64_t data = h.ssnd_len >= 8 ? h.ssnd_len - 8u : 0;
        if (h.offset > data || skip(ft, h.offset) != NYK_SUCCESS)
            return nki_failed(ft, errno ? errno : NYK_EOF,
                              "unexpected EOF while skipping AIFF offset");

        /* Without a COMM chunk the user's size counts the samples, but the
         * absent header values still replace the user's and fail the check. */
        unsigned bits = h.bits, header_bits = h.bits;
        if (h.found_comm) {
            if (!std::isfinite(h.rate) || h.rate < 0)
                return nki_failed(ft, NYK_EHDR, "invalid sample rate in AIFF header");
            // Samples fill whole bytes, so 12-bit data are read as 16 bits and 20-bit data as 24.
            // A size of 64 is accepted for floats alone.
            if (bits <= 8)
                bits = 8;
            else if (bits <= 16)
                bits = 16;
            else if (bits <= 24)
                bits = 24;
            else if (bits <= 32)
                bits = 32;
            else if (bits != 64 || h.encoding != NYK_ENCODING_FLOAT)
                return nki_failed(ft, NYK_EFMT, "unsupported sample size in AIFF header: %d",
                                  (int)h.bits);
        } else {
            if (!ft->signal.channels || ft->signal.rate == 0 || !ft->encoding.encoding ||
                !ft->encoding.bits_per_sample) {
                nki_report("You must specify # channels, sample rate, signed/unsigned,");
                nki_report("and 8/16 on the command line.");
                return nki_failed(ft, NYK_EFMT, "Bogus AIFF file: no COMM section.");
            }
            bits = ft->encoding.bits_per_sample;
        }
        if (h.found_comm)
            header_bits = bits;

        const uint64_t payload = data - h.offset;
        const uint64_t samples = payload / (bits / 8);
        static_cast<priv_t*>(ft->priv)->data_bytes = payload;
        // Inverts the setting instead of fixing it, so a byte swap already asked for is kept
        // relative to the file's own order.
        if (h.little_endian)
            ft->encoding.reverse_bytes =
                ft->encoding.reverse_bytes == nyk_option_yes ? nyk_option_no : nyk_option_yes;
        take_loops(ft, h);
        return nki_check_read_params(ft, h.channels, h.rate,
                                     h.found_comm ? h.encoding : NYK_ENCODING_UNKNOWN, header_bits,
                                     samples, nyk_false);
    });
}

/* On a pipe the chunks after the sound data are only seen now; what they
 * held is worth a warning.  Only an input read to the end of its sound data
 * is looked at: the rest of an input left early may never end. */
int aiff_stopread(nyk_format_t* ft) noexcept
{
    // Seekable input needs nothing here, as read_chunks has been through its later chunks. The
    // result is NYK_SUCCESS whatever turns up, because the samples have been delivered by now.
    const priv_t* aiff = static_cast<const priv_t*>(ft->priv);
    if (ft->seekable || ft->olength < ft->signal.length)
        return NYK_SUCCESS;
    // A payload of 1001 bytes at 16 bits yields 500 samples, or 1000 bytes; the odd byte must be
    // skipped before chunk names can be looked for.
    const uint64_t read_bytes = ft->olength * (ft->encoding.bits_per_sample / 8);
    if (read_bytes < aiff->data_bytes && nki_skipbytes(ft, aiff->data_bytes - read_bytes))
        return NYK_SUCCESS;
    for (;;) {
        char id[5];
        uint32_t len;
        if (nki_reads(ft, id, 4) != NYK_SUCCESS)
            break;
        if (id[0] == '\0') /* the pad byte after odd data */
            continue;
        if (nki_readdw(ft, &len) != NYK_SUCCESS)
            break;
        nki_warn("Ignoring AIFF tail chunk: `%s', %u bytes long", id, len);
        if (!strcmp(id, "MARK") || !strcmp(id, "INST"))
            nki_warn("       You're stripping MIDI/loop info!");
        if (nki_skipbytes(ft, len) != NYK_SUCCESS)
            break;
    }
    return NYK_SUCCESS;
}

/* ------------------------------------------------------------- writing */

/* Writes header fields in order and remembers whether all of them went
 * out; each call is sequenced after the one before it. */
struct header_writer {
    nyk_format_t* ft;
    // Once false it stays false, and the && in the methods keeps later fields from being written.
    // A failure is reported by result() alone, so a header must end with a call to it.
    bool ok = true;
    header_writer& id(const char* text)
    {
        ok = ok && nki_writes(ft, text) == NYK_SUCCESS;
        return *this;
    }
    // A value past 32 bits is stored as 0xFFFFFFFF, so an overlong file shows the largest size and
    // not a small wrapped one.
    header_writer& dw(uint64_t v)
    {
        ok = ok && nki_writedw(ft, (unsigned)(v > 0xFFFFFFFFu ? 0xFFFFFFFFu : v)) == NYK_SUCCESS;
        return *this;
    }
    // Keeps the low 16 bits without a warning, so ranges are checked beforehand: channels in
    // write_header, the comment length against comment_text_max.
    header_writer& w(unsigned v)
    {
        ok = ok && nki_writew(ft, v & 0xFFFF) == NYK_SUCCESS;
        return *this;
    }
    header_writer& b(unsigned v)
    {
        ok = ok && nki_writeb(ft, v & 0xFF) == NYK_SUCCESS;
        return *this;
    }
    header_writer& extended(double rate)
    {
        unsigned char bytes[10];
        encode_ieee_extended(rate, bytes);
        ok = ok && nki_writebuf(ft, bytes, 10) == 10;
        return *this;
    }
    int result() const { return ok ? NYK_SUCCESS : nki_failed(ft, NYK_EOF, "write error"); }
};

// The size leaves out the 8 bytes of the FORM name and of the field itself, so header_size must do
// so too. 100 stereo frames of 16 bits without extras give 46 + 400 = 446.
uint32_t form_size(uint64_t header_size, uint64_t data_bytes, const char* kind)
{
    const uint64_t size = header_size + data_bytes;
    if (size > 0xFFFFFFFFu) {
        nki_warn("file size too big for accurate %s header", kind);
        return 0xFFFFFFFFu;
    }
    return (uint32_t)size;
}

int aiff_write_header(nyk_format_t* ft, uint64_t frames)
{
    const unsigned bits = ft->encoding.bits_per_sample;
    if (ft->encoding.encoding != NYK_ENCODING_SIGN2 ||
        (bits != 8 && bits != 16 && bits != 24 && bits != 32))
        return nki_failed(ft, NYK_EFMT, "unsupported output encoding/size for AIFF header");
    const unsigned ch = ft->signal.channels;
    const unsigned nloops = ft->oob.instr.nloops > 2 ? 2 : ft->oob.instr.nloops;
    // 46 is 4 for the AIFF name, 26 for COMM and 16 for the SSND fields. Loops add 10 + 16 per
    // loop for MARK and 28 for INST, hence 84 + 16 * nloops. A change to the chunks written below
    // has to be matched here.
    uint64_t h = nloops ? 84 + 16 * nloops : 46;

    std::string text;
    if (ft->oob.comments && *ft->oob.comments) {
        char* all = nki_cat_comments(ft->oob.comments);
        text = all;
        nki_free(all);
        /* The text length field has 16 bits and counts the pad space. */
        if (text.size() > comment_text_max - 1) {
            nki_warn("comments cut to %zu bytes to fit the AIFF header", comment_text_max - 1);
            text.resize(comment_text_max - 1);
        }
    }
    // The space keeps the chunk even and is counted in its length. A text of 5 bytes becomes 6,
    // the COMT size field holds 16, and the header grows by 6 + 18 = 24.
    if (text.size() & 1)
        text += ' ';
    if (!text.empty())
        h += text.size() + 18;

    const uint64_t data_bytes = frames * ch * (bits / 8);
    header_writer out{ft};
    out.id("FORM").dw(form_size(h, data_bytes, "AIFF")).id("AIFF");
    if (!text.empty()) {
        const nyk_globals_t* g = nyk_get_globals();
        // In repeatable mode the stamp is fixed at the start of 1970, so the same input gives the
        // same bytes on another day.
        const uint32_t stamp =
            g->repeatable ? epoch_1904 : (uint32_t)((uint64_t)time(nullptr) + epoch_1904);
        out.id("COMT").dw(text.size() + 10).w(1).dw(stamp).w(0).w((unsigned)text.size());
        out.id(text.c_str());
    }
    out.id("COMM").dw(18).w(ch).dw(frames).w(bits).extended(ft->signal.rate);
    if (nloops) {
        out.id("MARK").dw(2 + 16 * nloops).w(2 * nloops);
        // Begin markers get ids 1 and 2, end markers 3 and 4, and the INST chunk below refers to
        // them by these numbers; a single loop uses 1 and 3. The closing w(0) is an empty name: a
        // zero length byte and its pad.
        for (unsigned i = 0; i < nloops; ++i) {
            const nyk_loopinfo_t& loop = ft->oob.loops[i];
            out.w(i + 1).dw(loop.start).w(0);
            out.w(i + 3).dw(loop.start + loop.length).w(0);
        }
        const nyk_instrinfo_t& instr = ft->oob.instr;
        out.id("INST").dw(20);
        out.b((unsigned char)instr.MIDInote).b(0);
        out.b((unsigned char)instr.MIDIlow).b((unsigned char)instr.MIDIhi);
        out.b(1).b(127).w(0);
        out.w(ft->oob.loops[0].type).w(1).w(3);
        if (nloops == 2)
            out.w(ft->oob.loops[1].type).w(2).w(4);
        else
            out.w(0).w(0).w(0);
    }
    // The size field counts the two zero fields after it, offset and block size, hence the 8 on
    // top of the data.
    out.id("SSND").dw(data_bytes + 8).dw(0).dw(0);
    return out.result();
}

// One row per kind of AIFF-C output. header_size is 4 for the AIFC name, 12 for FVER, 8 plus the
// body for COMM and 16 for the SSND fields, so the COMM body is header_size - 40. For "NONE" that
// is 38 = 18 + 4 + 1 + 14 + 1 pad byte; a changed name needs a new header_size.
struct aifc_type {
    nyk_encoding_t encoding;
    unsigned bits; /* 0: any of 8, 16, 24, 32 */
    const char* id;
    const char* name;
    unsigned header_size;
};

constexpr aifc_type aifc_types[] = {
    {NYK_ENCODING_SIGN2, 0, "NONE", "not compressed", 78},
    {NYK_ENCODING_FLOAT, 32, "fl32", "32-bit floating point", 84},
    {NYK_ENCODING_FLOAT, 64, "fl64", "64-bit floating point", 84},
};

// Comments and loops are not written here, so the header's length depends on the table row alone
// and the rewrite at the close covers the first header exactly.
int aifc_write_header(nyk_format_t* ft, uint64_t frames)
{
    const unsigned bits = ft->encoding.bits_per_sample;
    const aifc_type* t = nullptr;
    // The rows exclude one another, so at most one matches and running on to the end of the table
    // does no harm.
    for (const aifc_type& row : aifc_types)
        if (row.encoding == ft->encoding.encoding &&
            (row.bits ? row.bits == bits : bits == 8 || bits == 16 || bits == 24 || bits == 32))
            t = &row;
    if (!t)
        return nki_failed(ft, NYK_EFMT, "unsupported output encoding/size for AIFC header");
    const unsigned ch = ft->signal.channels;
    const uint64_t data_bytes = frames * ch * (bits / 8);
    const size_t name_len = strlen(t->name);
    header_writer out{ft};
    out.id("FORM").dw(form_size(t->header_size, data_bytes, "AIFC")).id("AIFC");
    out.id("FVER").dw(4).dw(0xA2805140u);
    out.id("COMM").dw(t->header_size - 40).w(ch).dw(frames).w(bits).extended(ft->signal.rate);
    out.id(t->id).b((unsigned)name_len).id(t->name);
    /* The name field (length byte and text) fills an even number of bytes. */
    if ((name_len & 1) == 0)
        out.b(0);
    out.id("SSND").dw(data_bytes + 8).dw(0).dw(0);
    return out.result();
}

int write_header(nyk_format_t* ft, uint64_t frames)
{
    // The channel field has 16 bits, and header_writer::w would quietly drop the higher ones.
    if (ft->signal.channels > 65535)
        return nki_failed(ft, NYK_EFMT, "%u channels do not fit in an AIFF header",
                          ft->signal.channels);
    return is_aifc_writer(ft) ? aifc_write_header(ft, frames) : aiff_write_header(ft, frames);
}

int aiff_startwrite(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        nki_rawstart(ft, nyk_false, nyk_false, nyk_false, NYK_ENCODING_UNKNOWN, 0);
        // The result can be zero, and the division below is guarded for that. 16-bit stereo gives
        // 4 bytes, so the first header claims 0x1FC00000 frames.
        const unsigned frame_bytes = ft->encoding.bits_per_sample / 8 * ft->signal.channels;
        /* The sizes stand in for the real ones until the close. */
        return write_header(ft, frame_bytes ? 0x7F000000u / frame_bytes : 0);
    });
}

int aiff_stopwrite(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        // olength counts samples over all channels, so it is divided by this to get frames; the 1
        // avoids a division by zero.
        const unsigned ch = ft->signal.channels ? ft->signal.channels : 1;
        /* Chunks start on even offsets: odd sound data gets a pad byte,
         * which the header's sizes leave out. */
        if ((ft->olength * (ft->encoding.bits_per_sample / 8)) & 1) {
            if (nki_writeb(ft, 0) != NYK_SUCCESS)
                return nki_failed(ft, NYK_EOF, "write error");
        }
        // The pad byte above must go out before the seek, while the stream still stands at the end
        // of the sound data. A pipe fails here because the sizes written at the start cannot be
        // corrected.
        if (!ft->seekable)
            return nki_failed(ft, NYK_EOF, "Non-seekable file.");
        if (nki_seeki(ft, 0, SEEK_SET) != NYK_SUCCESS)
            return nki_failed(ft, errno ? errno : NYK_EOF,
                              "can't rewind output file to rewrite %s header",
                              is_aifc_writer(ft) ? "AIFC" : "AIFF");
        return write_header(ft, ft->olength / ch);
    });
}

const char* const names[] = {"aiff", "aif", nullptr};
// An encoding is followed by its sample sizes and a zero; a further zero in place of an encoding
// ends the list.
const unsigned write_encodings[] = {NYK_ENCODING_SIGN2, 32, 24, 16, 8, 0, 0};

} // namespace

const nyk_format_handler_t* nki_aiff_format_fn(void);
const nyk_format_handler_t* nki_aiff_format_fn(void)
{
    // nki_aifc_format_fn copies this record and replaces the description, names and encodings, so
    // a callback or flag changed here changes AIFF-C as well.
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "AIFF files used on Apple IIc/IIgs and SGI",
        .names = names,
        .flags = NYK_FILE_FIXED_ENDIAN | NYK_FILE_BIG_ENDIAN | NYK_FILE_COMMENTS,
        .startread = aiff_startread,
        .read = nki_rawread,
        .stopread = aiff_stopread,
        .startwrite = aiff_startwrite,
        .write = nki_rawwrite,
        .stopwrite = aiff_stopwrite,
        .seek = nki_rawseek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
