/* Audio Visual Research files: a 128-byte big-endian header (magic
 * "2BIT", a name, channel, size and sign words, loop points, the rate and
 * the sample count) before 8- or 16-bit PCM, stereo interleaved. */
#define NKI_SUBSYSTEM "avr"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace
{

// The fixed fields and these blocks must add up to the 128-byte header: 4 + 8 bytes of magic and
// name, five words, four double words, three words, then 20 + 64 bytes.
constexpr size_t name_bytes = 8;
constexpr size_t ext_bytes = 20;
constexpr size_t user_bytes = 64;
/* The rate field's top byte is a replay-frequency code; 0xFF says none. */
constexpr uint32_t no_replay_code = 0xFF000000u;
constexpr unsigned all_ones = 0xFFFF;
// Magic and name take 12 bytes, five words 10 and the rate 4, so the count starts at 26. This must
// follow any change to the fields that write_header puts ahead of it.
constexpr int64_t samples_offset = 26;

int avr_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        // The extra zeroed byte ends the name even when all eight bytes in the file are used.
        char magic[4], name[name_bytes + 1] = {};
        uint16_t stereo, bits, is_signed, loop, midi, split, compression, reserved;
        uint32_t rate, frames, loop_begin, loop_end;
        if (nki_readchars(ft, magic, 4) || memcmp(magic, "2BIT", 4))
            return nki_failed(ft, NYK_EHDR, "not an AVR file (no `2BIT' identifier)");
        // The order of the calls is the layout of the header. The chain stops at the first
        // failure, and the final skip leaves the stream at the first sample.
        if (nki_readchars(ft, name, name_bytes) || nki_readw(ft, &stereo) || nki_readw(ft, &bits) ||
            nki_readw(ft, &is_signed) || nki_readw(ft, &loop) || nki_readw(ft, &midi) ||
            nki_readdw(ft, &rate) || nki_readdw(ft, &frames) || nki_readdw(ft, &loop_begin) ||
            nki_readdw(ft, &loop_end) || nki_readw(ft, &split) || nki_readw(ft, &compression) ||
            nki_readw(ft, &reserved) || nki_skipbytes(ft, ext_bytes + user_bytes))
            return nki_failed(ft, NYK_EHDR, "incomplete AVR header");
        if (bits != 8 && bits != 16)
            return nki_failed(ft, NYK_EFMT, "unsupported AVR sample size of %u bits", bits);
        if (compression != 0 && compression != all_ones)
            nki_warn("`%s': compression field %#x ignored", ft->filename, compression);
        const unsigned channels = stereo ? 2 : 1;
        // Drops the replay code, so 0xFF00AC44 becomes 0xAC44, or 44100 Hz. The test for zero has
        // to come after this, since a field of 0xFF000000 holds no rate either.
        rate &= 0xFFFFFF;
        if (rate == 0)
            return nki_failed(ft, NYK_EHDR, "AVR header gives a sample rate of zero");
        if (*name)
            nyk_append_comment(&ft->oob.comments, name);
        // An empty or reversed range is ignored, which also keeps the unsigned subtraction below
        // from wrapping. A loop from 100 to 500 is stored as start 100, length 400.
        if (loop && loop_end > loop_begin) {
            ft->oob.instr.nloops = 1;
            ft->oob.loops[0].start = loop_begin;
            ft->oob.loops[0].length = loop_end - loop_begin;
            ft->oob.loops[0].type = 1;
        }
        // The header counts frames but the length passed on counts samples of all channels: 1000
        // stereo frames give 2000. The cast comes first so that the product is formed in 64 bits.
        return nki_check_read_params(ft, channels, rate,
                                     is_signed ? NYK_ENCODING_SIGN2 : NYK_ENCODING_UNSIGNED, bits,
                                     (uint64_t)frames * channels, nyk_true);
    });
}

int write_header(nyk_format_t* ft, uint64_t frames)
{
    // Rounds to the nearest whole rate, which must fit the 24 bits below the replay code. The
    // negated test also refuses a NaN, for which both comparisons are false.
    const double rate = std::floor(ft->signal.rate + 0.5);
    if (!(rate >= 1 && rate <= 0xFFFFFF))
        return nki_failed(ft, NYK_EFMT, "AVR cannot store a sample rate of %g Hz", ft->signal.rate);
    // A count too large for the 32-bit field is written as 0, the same value known_frames gives
    // for an unknown length.
    if (frames > 0xFFFFFFFFu)
        frames = 0;
    char name[name_bytes] = {};
    // Takes at most eight bytes of the first comment. Shorter text is followed by zeros; text of
    // eight or more leaves no terminator, which the reader supplies itself.
    if (ft->oob.comments && *ft->oob.comments)
        memcpy(name, *ft->oob.comments, strnlen(*ft->oob.comments, name_bytes));
    const bool is_signed = ft->encoding.encoding == NYK_ENCODING_SIGN2;
    if (nki_writebuf(ft, "2BIT", 4) != 4 || nki_writebuf(ft, name, name_bytes) != name_bytes ||
        nki_writew(ft, ft->signal.channels == 2 ? all_ones : 0) ||
        nki_writew(ft, ft->encoding.bits_per_sample) || nki_writew(ft, is_signed ? all_ones : 0) ||
        nki_writew(ft, 0) || nki_writew(ft, all_ones) ||
        nki_writedw(ft, no_replay_code | (unsigned)rate) || nki_writedw(ft, (unsigned)frames) ||
        nki_writedw(ft, 0) || nki_writedw(ft, (unsigned)frames) || nki_writew(ft, 0) ||
        nki_writew(ft, 0) || nki_writew(ft, 0) || nki_padbytes(ft, ext_bytes + user_bytes))
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

// Turns a count over all channels into frames, with 0 for an unknown or ignored length. The
// channel test also prevents a division by zero.
uint64_t known_frames(const nyk_format_t* ft, uint64_t samples)
{
    if (samples == NYK_LENGTH_UNKNOWN || samples == NYK_LENGTH_IGNORE || !ft->signal.channels)
        return 0;
    return samples / ft->signal.channels;
}

int avr_startwrite(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&] { return write_header(ft, known_frames(ft, ft->signal.length)); });
}

/* The count and the loop end are patched where the stream can seek back. */
int avr_stopwrite(nyk_format_t* ft) noexcept
{
    const uint64_t frames = known_frames(ft, ft->olength);
    // The header written at the start already holds the right count, so nothing needs patching,
    // even on a pipe.
    if (ft->olength == ft->signal.length)
        return NYK_SUCCESS;
    if (!ft->seekable || frames > 0xFFFFFFFFu) {
        nki_warn("`%s': the header's sample count could not be set", ft->filename);
        return NYK_SUCCESS;
    }
    // One seek is enough because the count, loop start and loop end are adjacent double words; the
    // loop start is rewritten as 0 just to reach the loop end.
    if (nki_seeki(ft, samples_offset, SEEK_SET) || nki_writedw(ft, (unsigned)frames) ||
        nki_writedw(ft, 0) || nki_writedw(ft, (unsigned)frames))
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

const char* const names[] = {"avr", nullptr};
// Each encoding is followed by its sample sizes and a 0; one more 0 ends the table.
const unsigned write_encodings[] = {
    NYK_ENCODING_SIGN2, 16, 8, 0, NYK_ENCODING_UNSIGNED, 16, 8, 0, 0};

} // namespace

const nyk_format_handler_t* nki_avr_format_fn(void);
const nyk_format_handler_t* nki_avr_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Audio Visual Research format; used on the Mac",
        .names = names,
        .flags =
            NYK_FILE_FIXED_ENDIAN | NYK_FILE_BIG_ENDIAN | NYK_FILE_1_CHANNEL | NYK_FILE_2_CHANNELS,
        .startread = avr_startread,
        .read = nki_rawread,
        .stopread = nullptr,
        .startwrite = avr_startwrite,
        .write = nki_rawwrite,
        .stopwrite = avr_stopwrite,
        .seek = nullptr,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = 0,
    };
    return &handler;
}
