/* Headerless CVSD: "cvsd" decodes through the low-pass of the codec,
 * "cvu" gives the unfiltered estimate.  The bit rate is the sample rate. */
#define NKI_SUBSYSTEM "cvsd"
#include "codecs/cvsd.h"

#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <type_traits>

namespace
{

// Serves as both startread and startwrite, so the mode has to be tested here. Filtered is fixed at
// compile time and reaches the codec through nki_cvsd_start; the other operations are shared by
// both handlers.
template <bool Filtered> int cvsd_start(nyk_format_t* ft) noexcept
{
    nki_rawstart(ft, nyk_true, nyk_true, nyk_false, NYK_ENCODING_CVSD, 1);
    // One bit is one sample, so each byte counts for eight: a 1000-byte file has 8000 samples. A
    // length that is already set is kept.
    if (ft->mode == 'r' && ft->signal.length == 0)
        ft->signal.length = nki_filelength(ft) * 8;
    return nki_cvsd_start(ft, static_cast<nki_cvsd_io*>(ft->priv), Filtered);
}

size_t cvsd_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    return nki_cvsd_read(ft, static_cast<nki_cvsd_io*>(ft->priv), buf, len);
}

size_t cvsd_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    return nki_cvsd_write(ft, static_cast<nki_cvsd_io*>(ft->priv), buf, len);
}

int cvsd_stopread(nyk_format_t* ft) noexcept
{
    nki_cvsd_stop(static_cast<nki_cvsd_io*>(ft->priv));
    return NYK_SUCCESS;
}

int cvsd_stopwrite(nyk_format_t* ft) noexcept
{
    nki_cvsd_io* io = static_cast<nki_cvsd_io*>(ft->priv);
    // The flush needs the codec state, so it must come before the stop. Its result is held back so
    // that the stop runs even when the flush fails.
    const int rc = nki_cvsd_flush(ft, io);
    nki_cvsd_stop(io);
    return rc == NYK_SUCCESS ? rc : nki_failed(ft, NYK_EOF, "write error");
}

int cvsd_seek(nyk_format_t* ft, uint64_t offset) noexcept
{
    return nki_cvsd_seek(ft, static_cast<nki_cvsd_io*>(ft->priv), offset);
}

const unsigned write_encodings[] = {NYK_ENCODING_CVSD, 1, 0, 0};

// Builds either handler from the same operations. The names pointer is stored as it is, so the
// array must live as long as the handler; both callers pass a static one. The private size must
// match the nki_cvsd_io that the operations cast priv to.
template <bool Filtered>
constexpr nyk_format_handler_t cvsd_handler(const char* description, const char* const* names)
{
    return {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = description,
        .names = names,
        .flags = NYK_FILE_1_CHANNEL,
        .startread = cvsd_start<Filtered>,
        .read = cvsd_read,
        .stopread = cvsd_stopread,
        .startwrite = cvsd_start<Filtered>,
        .write = cvsd_write,
        .stopwrite = cvsd_stopwrite,
        .seek = cvsd_seek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(nki_cvsd_io),
    };
}

} // namespace

const nyk_format_handler_t* nki_cvsd_format_fn(void);
const nyk_format_handler_t* nki_cvsd_format_fn(void)
{
    static const char* const names[] = {"cvsd", "cvs", nullptr};
    static const nyk_format_handler_t handler = cvsd_handler<true>(
        "Headerless MIL Std 188 113 Continuously Variable Slope Delta modulation", names);
    return &handler;
}

const nyk_format_handler_t* nki_cvu_format_fn(void);
const nyk_format_handler_t* nki_cvu_format_fn(void)
{
    static const char* const names[] = {"cvu", nullptr};
    static const nyk_format_handler_t handler = cvsd_handler<false>(
        "Headerless Continuously Variable Slope Delta modulation (unfiltered)", names);
    return &handler;
}
