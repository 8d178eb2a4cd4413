/* SoundTool files: the magic "SOUND" and an end-of-file mark, then a
 * little-endian header (sample count, loop start and end, rate, volume,
 * shift and a 96-byte description) before 8-bit unsigned mono samples. */
#define NKI_SUBSYSTEM "sndt"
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

// Reads and writes the fixed SoundTool header, 6 + 22 + 96 = 124 bytes, and leaves the 8-bit
// samples to the raw functions. Reading checks the magic, takes the rate, count and description,
// and passes over the other fields. Writing uses one function for both the first header and the
// final one: the first carries the expected length, the second the number of samples actually
// written. The header has the same size both times, so the rewrite does not touch the samples.
constexpr char magic[] = "SOUND\x1A";
constexpr size_t magic_bytes = 6;
constexpr size_t text_bytes = 96;
constexpr unsigned default_volume = 10;
constexpr unsigned default_shift = 4;

int soundtool_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        // One byte longer than the description, which may fill all 96 bytes without a NUL. The
        // same buffer first receives the 6 bytes of the magic.
        char text[text_bytes + 1] = {};
        uint16_t handle, rate, zero, volume, shift;
        uint32_t samples, loop_start, loop_end;
        if (nki_readchars(ft, text, magic_bytes) || memcmp(text, magic, magic_bytes))
            return nki_failed(ft, NYK_EHDR, "not a SoundTool file (no `SOUND' identifier)");
        // The reads follow the file's field order, and the chain stops at the first failure. Of
        // these fields only samples, rate and text are used further on.
        if (nki_readw(ft, &handle) || nki_readdw(ft, &samples) || nki_readdw(ft, &loop_start) ||
            nki_readdw(ft, &loop_end) || nki_readw(ft, &rate) || nki_readw(ft, &zero) ||
            nki_readw(ft, &volume) || nki_readw(ft, &shift) || nki_readchars(ft, text, text_bytes))
            return nki_failed(ft, NYK_EHDR, "incomplete SoundTool header");
        if (rate == 0)
            return nki_failed(ft, NYK_EHDR, "SoundTool header gives a sample rate of zero");
        text[text_bytes] = '\0';
        if (*text)
            nyk_append_comment(&ft->oob.comments, text);
        return nki_check_read_params(ft, 1, rate, NYK_ENCODING_UNSIGNED, 8, samples, nyk_true);
    });
}

/* Also the header rewriter of the close, called with the stream at 0. */
int soundtool_write_header(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        // olength is 0 before any sample is written, so the first call falls back on the expected
        // length.
        uint64_t samples = ft->olength ? ft->olength : ft->signal.length;
        // An unknown length, or one too large for the 32-bit field, is stored as 0.
        if (samples == NYK_LENGTH_UNKNOWN || samples == NYK_LENGTH_IGNORE || samples > 0xFFFFFFFFu)
            samples = 0;
        const double rate = std::floor(ft->signal.rate + 0.5);
        if (!(rate >= 1 && rate <= 65535))
            return nki_failed(ft, NYK_EFMT, "SoundTool cannot store a sample rate of %g Hz",
                              ft->signal.rate);
        char text[text_bytes] = {};
        // Keeps at most 95 characters of the first comment plus a NUL; the zero initialiser clears
        // the rest of the field.
        if (ft->oob.comments && *ft->oob.comments)
            snprintf(text, sizeof text, "%s", *ft->oob.comments);
        // The count appears twice: as the sample count and, after a loop start of 0, as the loop
        // end, so the loop spans the whole sound.
        if (nki_writebuf(ft, magic, magic_bytes) != magic_bytes || nki_writew(ft, 0) ||
            nki_writedw(ft, (unsigned)samples) || nki_writedw(ft, 0) ||
            nki_writedw(ft, (unsigned)samples) || nki_writew(ft, (unsigned)rate) ||
            nki_writew(ft, 0) || nki_writew(ft, default_volume) || nki_writew(ft, default_shift) ||
            nki_writebuf(ft, text, text_bytes) != text_bytes)
            return nki_failed(ft, NYK_EOF, "write error");
        return NYK_SUCCESS;
    });
}

const char* const names[] = {"sndt", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_UNSIGNED, 8, 0, 0};

} // namespace

const nyk_format_handler_t* nki_soundtool_format_fn(void);
const nyk_format_handler_t* nki_soundtool_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "8-bit linear audio as used by the SoundTool program for DOS",
        .names = names,
        .flags = NYK_FILE_REWRITE_HEADER | NYK_FILE_FIXED_ENDIAN | NYK_FILE_1_CHANNEL,
        .startread = soundtool_startread,
        .read = nki_rawread,
        .stopread = nullptr,
        .startwrite = soundtool_write_header,
        .write = nki_rawwrite,
        .stopwrite = nullptr,
        .seek = nki_rawseek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = 0,
    };
    return &handler;
}
