/* CD audio tracks: headerless 44.1 kHz stereo 16-bit big-endian PCM.  A
 * track written here ends on a whole 2352-byte sector, padded with
 * silence, as a disc image expects. */
#define NKI_SUBSYSTEM "cdr"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

namespace
{

constexpr uint64_t sector_bytes = 2352;

// With no header to read, every parameter is a constant. The length is passed as 0 because nothing
// in the data states it.
int cdr_startread(nyk_format_t* ft) noexcept
{
    return nki_check_read_params(ft, 2, 44100., NYK_ENCODING_SIGN2, 16, 0, nyk_true);
}

int cdr_startwrite(nyk_format_t*) noexcept { return NYK_SUCCESS; }

// There are two bytes per sample, counted over both channels. The outer remainder turns a full
// sector of padding into none: 1000 samples make 2000 bytes and need 352 more, while 1176 samples
// fill 2352 bytes and need 0. Empty output stays empty.
int cdr_stopwrite(nyk_format_t* ft) noexcept
{
    const uint64_t bytes = ft->olength * 2;
    const uint64_t pad = (sector_bytes - bytes % sector_bytes) % sector_bytes;
    if (nki_padbytes(ft, (size_t)pad) != NYK_SUCCESS)
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

const char* const names[] = {"cdda", "cdr", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_SIGN2, 16, 0, 0};
// The single rate, ended by 0, matches the one cdr_startread assumes; a headerless file could not
// record another.
const nyk_rate_t write_rates[] = {44100, 0};

} // namespace

const nyk_format_handler_t* nki_cdr_format_fn(void);
const nyk_format_handler_t* nki_cdr_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Red Book Compact Disc Digital Audio",
        .names = names,
        .flags = NYK_FILE_FIXED_ENDIAN | NYK_FILE_BIG_ENDIAN | NYK_FILE_2_CHANNELS,
        .startread = cdr_startread,
        .read = nki_rawread,
        .stopread = nullptr,
        .startwrite = cdr_startwrite,
        .write = nki_rawwrite,
        .stopwrite = cdr_stopwrite,
        .seek = nki_rawseek,
        .write_formats = write_encodings,
        .write_rates = write_rates,
        .priv_size = 0,
    };
    return &handler;
}
