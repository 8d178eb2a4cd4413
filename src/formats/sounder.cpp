/* Sounder files: an 8-byte little-endian header (a zero word, the sample
 * rate, a volume and a shift count) before 8-bit unsigned mono samples. */
#define NKI_SUBSYSTEM "sndr"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cmath>

namespace
{

/* The player's defaults: full volume, no shift applied. */
constexpr unsigned default_volume = 10;
constexpr unsigned default_shift = 4;

// Reads four 16-bit words, 8 bytes in all, which leaves the stream at the first sample. The format
// has no magic, so the zero first word is the only mark to test. Volume and shift are read for
// their place in the header and not applied. The header has no sample count, hence the 0 passed
// on.
int sounder_startread(nyk_format_t* ft) noexcept
{
    uint16_t zero, rate, volume, shift;
    if (nki_readw(ft, &zero) || nki_readw(ft, &rate) || nki_readw(ft, &volume) ||
        nki_readw(ft, &shift))
        return nki_failed(ft, NYK_EHDR, "incomplete Sounder header");
    if (zero != 0)
        return nki_failed(ft, NYK_EHDR, "not a Sounder file (its first word is %u, not 0)", zero);
    if (rate == 0)
        return nki_failed(ft, NYK_EHDR, "Sounder header gives a sample rate of zero");
    return nki_check_read_params(ft, 1, rate, NYK_ENCODING_UNSIGNED, 8, 0, nyk_true);
}

int sounder_startwrite(nyk_format_t* ft) noexcept
{
    // Rounds before the range check, so the test sees the value that will be stored: 65535.4
    // becomes 65535 and passes, 65535.5 becomes 65536 and is refused. A NaN is refused as well.
    const double rate = std::floor(ft->signal.rate + 0.5);
    if (!(rate >= 1 && rate <= 65535))
        return nki_failed(ft, NYK_EFMT, "Sounder cannot store a sample rate of %g Hz",
                          ft->signal.rate);
    // The words must keep the order sounder_startread uses. None depends on the amount of data, so
    // the handler needs no stopwrite.
    if (nki_writew(ft, 0) || nki_writew(ft, (unsigned)rate) || nki_writew(ft, default_volume) ||
        nki_writew(ft, default_shift))
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

const char* const names[] = {"sndr", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_UNSIGNED, 8, 0, 0};

} // namespace

const nyk_format_handler_t* nki_sounder_format_fn(void);
const nyk_format_handler_t* nki_sounder_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "8-bit linear audio as used by the Sounder player for DOS",
        .names = names,
        .flags = NYK_FILE_FIXED_ENDIAN | NYK_FILE_1_CHANNEL,
        .startread = sounder_startread,
        .read = nki_rawread,
        .stopread = nullptr,
        .startwrite = sounder_startwrite,
        .write = nki_rawwrite,
        .stopwrite = nullptr,
        .seek = nki_rawseek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = 0,
    };
    return &handler;
}
