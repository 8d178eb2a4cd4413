/* SampleVision files: a 112-byte header (magic, version, a comment and a
 * name), the sample count, mono 16-bit little-endian samples, then a
 * 215-byte trailer with 8 loops, 8 markers, the MIDI note and the sample
 * rate.  The rate comes after the data, so a reader that cannot seek
 * there takes the user's rate or 8 kHz. */
#define NKI_SUBSYSTEM "smp"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

// Handles SampleVision files, whose header and trailer lie on either side of raw 16-bit mono
// samples. Reading takes the header, jumps over the samples to the trailer for loops, note and
// rate, then returns to the first sample. Writing puts out a header with the sample count known at
// the start; smp_stopwrite appends the trailer after the last sample and, if the count turned out
// different, goes back to correct it. The size constants serve both directions and also fix the
// position of that count.
constexpr char magic[] = "SOUND SAMPLE DATA ";
// Leaves out the array's terminating NUL, which is not part of the file.
constexpr size_t magic_bytes = 18;
constexpr char version[] = "2.1 ";
constexpr size_t version_bytes = 4;
constexpr size_t comment_bytes = 60;
constexpr size_t name_bytes = 30;
// 18 + 4 + 60 + 30 = 112, the position of the count that smp_stopwrite rewrites. It must follow
// the field order in write_header.
constexpr int64_t count_offset = magic_bytes + version_bytes + comment_bytes + name_bytes;
constexpr unsigned loop_slots = 8;
constexpr unsigned marker_slots = 8;
constexpr size_t marker_name_bytes = 10;
// Fills the loop bounds and marker positions on writing; on reading, a loop that starts with it is
// skipped.
constexpr uint32_t unused = 0xFFFFFFFFu;
constexpr uint8_t no_midi_note = 60;

// The fields need not hold a NUL, so strnlen bounds the scan to n bytes. A field of nothing but
// spaces comes back empty, and the caller then adds no comment.
std::string trimmed(const char* text, size_t n)
{
    std::string s(text, strnlen(text, n));
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s;
}

/* Reads the trailer's loops, note and rate; false when it is not there. */
bool read_trailer(nyk_format_t* ft, double& rate)
{
    uint16_t reserved;
    if (nki_readw(ft, &reserved))
        return false;
    unsigned loops = 0;
    for (unsigned i = 0; i < loop_slots; ++i) {
        uint32_t start, end;
        uint8_t type;
        uint16_t count;
        if (nki_readdw(ft, &start) || nki_readdw(ft, &end) || nki_readb(ft, &type) ||
            nki_readw(ft, &count))
            return false;
        // Kept loops are packed together: if slots 0 and 2 qualify, they land in entries 0 and 1.
        // Requiring end > start keeps the unsigned subtraction from wrapping; a start of 100 and
        // end of 300 give a length of 200.
        if (type != 0 && start != unused && end > start && loops < NYK_MAX_NLOOPS) {
            ft->oob.loops[loops].start = start;
            ft->oob.loops[loops].length = end - start;
            ft->oob.loops[loops].type = type;
            ft->oob.loops[loops].count = count;
            ++loops;
        }
    }
    // Set only once all eight slots have been read, so a trailer that breaks off among them leaves
    // nloops as it was.
    ft->oob.instr.nloops = loops;
    // The markers are read only to move past them to the note and the rate.
    for (unsigned i = 0; i < marker_slots; ++i) {
        char name[marker_name_bytes];
        uint32_t position;
        if (nki_readchars(ft, name, marker_name_bytes) || nki_readdw(ft, &position))
            return false;
    }
    uint8_t note;
    uint32_t sample_rate;
    if (nki_readb(ft, &note) || nki_readdw(ft, &sample_rate))
        return false;
    // The mask limits the note to 0..127, which fits a signed char: 0xBC becomes 0x3C, or 60.
    ft->oob.instr.MIDInote = (signed char)(note & 0x7F);
    // Assigned last, so the caller's rate is unchanged whenever this function returns false.
    rate = sample_rate;
    return true;
}

int smp_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        // Sized for the longest field and reused for each one, which is why the comment is copied
        // into a string before the name is read.
        char text[comment_bytes];
        uint32_t count;
        if (nki_readchars(ft, text, magic_bytes) || memcmp(text, magic, magic_bytes))
            return nki_failed(ft, NYK_EHDR, "not a SampleVision file (no `%s' identifier)",
                              "SOUND SAMPLE DATA");
        if (nki_readchars(ft, text, version_bytes))
            return nki_failed(ft, NYK_EHDR, "incomplete SampleVision header");
        if (nki_readchars(ft, text, comment_bytes))
            return nki_failed(ft, NYK_EHDR, "incomplete SampleVision header");
        const std::string comment = trimmed(text, comment_bytes);
        if (nki_readchars(ft, text, name_bytes) || nki_readdw(ft, &count))
            return nki_failed(ft, NYK_EHDR, "incomplete SampleVision header");
        const std::string name = trimmed(text, name_bytes);
        if (!name.empty())
            nyk_append_comment(&ft->oob.comments, ("Title=" + name).c_str());
        if (!comment.empty())
            nyk_append_comment(&ft->oob.comments, ("Comment=" + comment).c_str());

        double rate = 0;
        if (ft->seekable) {
            const uint64_t data = nki_tell(ft);
            // The count is widened before doubling, as 0x80000000 samples take 4 GiB, which 32
            // bits cannot hold. A failed seek or a short trailer only causes a warning, since the
            // samples can still be read.
            if (nki_seeki(ft, (int64_t)(data + (uint64_t)count * 2), SEEK_SET) ||
                !read_trailer(ft, rate))
                nki_warn("`%s': SampleVision trailer missing", ft->filename);
            // Clears the error a failed trailer read may have left, so that it does not count
            // against the samples.
            ft->nyk_errno = 0;
            if (nki_seeki(ft, (int64_t)data, SEEK_SET))
                return NYK_EOF;
        }
        // With a user rate present, a missing file rate is passed on as 0; 8000 is used only when
        // neither exists.
        if (!(rate > 0) && !(ft->signal.rate > 0)) {
            nki_warn("`%s': sample rate not found; trying 8kHz", ft->filename);
            rate = 8000;
        }
        return nki_check_read_params(ft, 1, rate, NYK_ENCODING_SIGN2, 16, count, nyk_false);
    });
}

int write_header(nyk_format_t* ft, uint64_t samples)
{
    char comment[comment_bytes + 1], name[name_bytes + 1];
    // Both fields are padded with spaces, and the copy below takes no NUL along. The name is left
    // blank, and only the first comment is stored, cut at 60 characters.
    memset(comment, ' ', sizeof comment);
    memset(name, ' ', sizeof name);
    if (ft->oob.comments && *ft->oob.comments) {
        const char* c = *ft->oob.comments;
        memcpy(comment, c, strnlen(c, comment_bytes));
    }
    // The field has 32 bits; 0 stands in for a count that does not fit.
    if (samples > 0xFFFFFFFFu)
        samples = 0;
    if (nki_writebuf(ft, magic, magic_bytes) != magic_bytes ||
        nki_writebuf(ft, version, version_bytes) != version_bytes ||
        nki_writebuf(ft, comment, comment_bytes) != comment_bytes ||
        nki_writebuf(ft, name, name_bytes) != name_bytes || nki_writedw(ft, (unsigned)samples))
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

int smp_startwrite(nyk_format_t* ft) noexcept
{
    if (!(ft->signal.rate >= 1 && ft->signal.rate < 4294967296.0))
        return nki_failed(ft, NYK_EFMT, "SampleVision cannot store a sample rate of %g Hz",
                          ft->signal.rate);
    // An unknown length is written as 0 for now and corrected by smp_stopwrite if the stream can
    // seek.
    uint64_t samples = ft->signal.length;
    if (samples == NYK_LENGTH_UNKNOWN || samples == NYK_LENGTH_IGNORE)
        samples = 0;
    return write_header(ft, samples);
}

/* The trailer, then the count where the stream can go back for it. */
int smp_stopwrite(nyk_format_t* ft) noexcept
{
    // The trailer must go out while the stream still stands after the last sample. Its size is 2 +
    // 8 * 11 + 8 * 14 + 1 + 4 + 8 = 215 bytes. Once a write fails, ok stops the ones that follow.
    bool ok = nki_writew(ft, 0) == NYK_SUCCESS;
    for (unsigned i = 0; ok && i < loop_slots; ++i)
        ok = !nki_writedw(ft, unused) && !nki_writedw(ft, unused) && !nki_writeb(ft, 0) &&
             !nki_writew(ft, 0);
    for (unsigned i = 0; ok && i < marker_slots; ++i)
        ok = nki_writebuf(ft, "          ", marker_name_bytes) == marker_name_bytes &&
             !nki_writedw(ft, unused);
    ok = ok && !nki_writeb(ft, no_midi_note) &&
         !nki_writedw(ft, (unsigned)std::floor(ft->signal.rate + 0.5)) && !nki_writedw(ft, 0) &&
         !nki_writedw(ft, 0);
    if (!ok)
        return nki_failed(ft, NYK_EOF, "write error");
    // The length given at the start was right, so the header needs no correction.
    if (ft->olength == ft->signal.length)
        return NYK_SUCCESS;
    // Still a success: the samples and trailer are written, and only the header's count stays as
    // first written.
    if (!ft->seekable || ft->olength > 0xFFFFFFFFu) {
        nki_warn("`%s': the header's sample count could not be set", ft->filename);
        return NYK_SUCCESS;
    }
    if (nki_seeki(ft, count_offset, SEEK_SET) || nki_writedw(ft, (unsigned)ft->olength))
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

const char* const names[] = {"smp", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_SIGN2, 16, 0, 0};

} // namespace

const nyk_format_handler_t* nki_smp_format_fn(void);
const nyk_format_handler_t* nki_smp_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Turtle Beach SampleVision",
        .names = names,
        .flags = NYK_FILE_FIXED_ENDIAN | NYK_FILE_1_CHANNEL,
        .startread = smp_startread,
        .read = nki_rawread,
        .stopread = nullptr,
        .startwrite = smp_startwrite,
        .write = nki_rawwrite,
        .stopwrite = smp_stopwrite,
        .seek = nki_rawseek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = 0,
    };
    return &handler;
}
