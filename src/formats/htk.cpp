/* HTK waveform files: a 12-byte big-endian header (sample count, sample
 * period in units of 100 ns, bytes per sample, parameter kind) before
 * mono 16-bit PCM.  Only the WAVEFORM kind holds audio; the other kinds
 * are feature vectors and are refused. */
#define NKI_SUBSYSTEM "htk"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cmath>

namespace
{

// Converts between the 12-byte header and the stream's signal settings, leaving the samples to the
// shared raw routines. htk_startread refuses what is not plain 16-bit waveform data before it
// derives a rate from the period. htk_write_header does the reverse and runs at the start and, as
// NYK_FILE_REWRITE_HEADER asks, again at the close; no private state is kept between them.
constexpr unsigned waveform_kind = 0;
constexpr double period_unit_hz = 1e7;

int htk_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        uint32_t samples, period;
        uint16_t sample_bytes, kind;
        if (nki_readdw(ft, &samples) || nki_readdw(ft, &period) || nki_readw(ft, &sample_bytes) ||
            nki_readw(ft, &kind))
            return nki_failed(ft, NYK_EHDR, "incomplete HTK header");
        if ((kind & 0x3f) != waveform_kind)
            return nki_failed(ft, NYK_EFMT, "unsupported HTK parameter kind %u (not a waveform)",
                              kind & 0x3f);
        // The first test looks at the low six bits alone, so a waveform with higher bits set, such
        // as kind 0x40, gets past it and is refused here.
        if (kind != waveform_kind || sample_bytes != 2)
            return nki_failed(ft, NYK_EFMT, "unsupported HTK waveform (kind %#x, %u-byte samples)",
                              kind, sample_bytes);
        if (period == 0)
            return nki_failed(ft, NYK_EHDR, "HTK header gives a sample period of zero");
        // A period of 625 gives 10000000 / 625 = 16000 Hz.
        return nki_check_read_params(ft, 1, period_unit_hz / period, NYK_ENCODING_SIGN2, 16,
                                     samples, nyk_true);
    });
}

/* Also the header rewriter of the close, called with the stream at 0. */
int htk_write_header(nyk_format_t* ft) noexcept
{
    uint64_t samples = ft->olength ? ft->olength : ft->signal.length;
    // A count the 32-bit field cannot hold, or one not known yet, is stored as 0.
    if (samples == NYK_LENGTH_UNKNOWN || samples == NYK_LENGTH_IGNORE || samples > 0xFFFFFFFFu)
        samples = 0;
    // The period is rounded to whole units, so some rates shift: 44100 Hz gives 226.76, stored as
    // 227, which reads back as about 44053 Hz.
    const double period = std::floor(period_unit_hz / ft->signal.rate + 0.5);
    // Written as a negation so that NaN fails too; a rate above 20 MHz rounds to period 0 and is
    // refused.
    if (!(period >= 1 && period < 4294967296.0))
        return nki_failed(ft, NYK_EFMT, "HTK cannot store a sample rate of %g Hz", ft->signal.rate);
    if (nki_writedw(ft, (unsigned)samples) || nki_writedw(ft, (unsigned)period) ||
        nki_writew(ft, 2) || nki_writew(ft, waveform_kind))
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

const char* const names[] = {"htk", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_SIGN2, 16, 0, 0};

} // namespace

const nyk_format_handler_t* nki_htk_format_fn(void);
const nyk_format_handler_t* nki_htk_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "PCM format used for Hidden Markov Model speech processing",
        .names = names,
        .flags = NYK_FILE_REWRITE_HEADER | NYK_FILE_FIXED_ENDIAN | NYK_FILE_BIG_ENDIAN |
                 NYK_FILE_1_CHANNEL,
        .startread = htk_startread,
        .read = nki_rawread,
        .stopread = nullptr,
        .startwrite = htk_write_header,
        .write = nki_rawwrite,
        .stopwrite = nullptr,
        .seek = nki_rawseek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = 0,
    };
    return &handler;
}
