/* The null file: an endless source of silence and a sink that discards
 * everything.  It opens no stream (own I/O) and has no real signal, so the
 * library sets no defaults for it; an input of it ends only through the
 * length the caller gives. */
#include "nyk_i.h"

#include <cstring>

namespace
{

int null_startread(nyk_format_t* ft) noexcept
{
    if (ft->signal.rate == 0) {
        ft->signal.rate = 48000;
        nki_report("sample rate not specified; using %g", ft->signal.rate);
    }
    ft->signal.precision = ft->encoding.bits_per_sample ? ft->encoding.bits_per_sample : 32;
    return NYK_SUCCESS;
}

size_t null_read(nyk_format_t*, nyk_sample_t* buf, size_t len) noexcept
{
    std::memset(buf, 0, len * sizeof *buf);
    return len;
}

size_t null_write(nyk_format_t*, const nyk_sample_t*, size_t len) noexcept { return len; }

} // namespace

const nyk_format_handler_t* nki_nul_format_fn(void)
{
    static const char* const names[] = {"null", nullptr};
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = nullptr,
        .names = names,
        .flags = NYK_FILE_OWN_IO | NYK_FILE_DEVICE | NYK_FILE_VIRTUAL,
        .startread = null_startread,
        .read = null_read,
        .stopread = nullptr,
        .startwrite = nullptr,
        .write = null_write,
        .stopwrite = nullptr,
        .seek = nullptr,
        .write_formats = nullptr,
        .write_rates = nullptr,
        .priv_size = 0,
    };
    return &handler;
}
