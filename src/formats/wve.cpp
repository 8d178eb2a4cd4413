/* Psion 3 sound files: a 32-byte big-endian header (the magic text, a
 * version word, the sample count, silence padding and a repeat count)
 * before 8 kHz mono A-law. */
#define NKI_SUBSYSTEM "wve"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cstring>

namespace
{

// Reading and writing share this one 32-byte layout: 16 bytes of text, 2 of version, 4 of sample
// count, two 2-byte fields and 6 reserved bytes. The start functions handle just the header and
// leave the stream at the first A-law byte, from where the raw routines carry the audio. A
// finished output may pass through the header writer a second time, so its size must stay fixed.
constexpr char magic[16] = "ALawSoundFile**"; /* with its terminating zero */
constexpr unsigned version = 0x0F10;
constexpr size_t reserved_bytes = 6;

int wve_startread(nyk_format_t* ft) noexcept
{
    char text[sizeof magic];
    uint16_t file_version, padding, repeats;
    uint32_t samples;
    if (nki_readchars(ft, text, sizeof text) || memcmp(text, magic, sizeof magic))
        return nki_failed(ft, NYK_EHDR, "not a Psion wve file (no `%s' identifier)", magic);
    // The chain stops at the first short read. Padding and repeats are read to keep the position
    // right; their values do not affect the signal.
    if (nki_readw(ft, &file_version) || nki_readdw(ft, &samples) || nki_readw(ft, &padding) ||
        nki_readw(ft, &repeats) || nki_skipbytes(ft, reserved_bytes))
        return nki_failed(ft, NYK_EHDR, "incomplete Psion wve header");
    // An unexpected version is only warned about, and the header is still used.
    if (file_version != version)
        nki_warn("`%s': unexpected version %#x", ft->filename, file_version);
    return nki_check_read_params(ft, 1, 8000., NYK_ENCODING_ALAW, 8, samples, nyk_true);
}

/* Also the header rewriter of the close, called with the stream at 0. */
int wve_write_header(nyk_format_t* ft) noexcept
{
    // At open nothing has been written, so olength is 0 and the declared length is used; at close
    // olength holds the real count.
    uint64_t samples = ft->olength ? ft->olength : ft->signal.length;
    // The field has 32 bits; a reserved or larger length is stored as 0.
    if (samples == NYK_LENGTH_UNKNOWN || samples == NYK_LENGTH_IGNORE || samples > 0xFFFFFFFFu)
        samples = 0;
    if (nki_writebuf(ft, magic, sizeof magic) != sizeof magic || nki_writew(ft, version) ||
        nki_writedw(ft, (unsigned)samples) || nki_writew(ft, 0) || nki_writew(ft, 0) ||
        nki_padbytes(ft, reserved_bytes))
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

const char* const names[] = {"wve", nullptr};
// An encoding, its sizes, a 0 ending the sizes, and a 0 ending the list.
const unsigned write_encodings[] = {NYK_ENCODING_ALAW, 8, 0, 0};
const nyk_rate_t write_rates[] = {8000, 0};

} // namespace

const nyk_format_handler_t* nki_wve_format_fn(void);
const nyk_format_handler_t* nki_wve_format_fn(void)
{
    // With stopwrite null, close_stream calls startwrite again to correct the count; a stopwrite
    // added here would be called instead.
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Psion 3 audio format",
        .names = names,
        .flags = NYK_FILE_REWRITE_HEADER | NYK_FILE_FIXED_ENDIAN | NYK_FILE_BIG_ENDIAN |
                 NYK_FILE_1_CHANNEL,
        .startread = wve_startread,
        .read = nki_rawread,
        .stopread = nullptr,
        .startwrite = wve_write_header,
        .write = nki_rawwrite,
        .stopwrite = nullptr,
        .seek = nki_rawseek,
        .write_formats = write_encodings,
        .write_rates = write_rates,
        .priv_size = 0,
    };
    return &handler;
}
