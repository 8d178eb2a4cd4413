/* WSD: 1-bit DSD audio behind a fixed 2048-byte big-endian header.  The
 * sound data runs to the end of the file in the frame layout of DSDIFF, so
 * reading, seeking and stopping are the DSDIFF handler's operations; only
 * the header is parsed here.  Not writable.
 */
#include "formats/dsdiff.h"

#include <algorithm>
#include <cstring>
#include <iterator>

const nyk_format_handler_t* nki_dsdiff_format_fn(void);

namespace
{

constexpr uint64_t data_offset = 2048;

int fail(nyk_format_t* ft, const char* text) { return nki_failed(ft, NYK_EHDR, "%s", text); }

/* Fields of the header in file order: width in bytes, and whether the
 * field is reserved (must be 0). */
struct field {
    unsigned bytes;
    bool reserved;
};

/* Reads fields into values; false on a short read or a reserved field that
 * is not 0. */
template <size_t N> bool read_fields(nyk_format_t* ft, const field (&fields)[N], uint32_t* values)
{
    for (size_t i = 0; i < N; ++i) {
        uint8_t b;
        uint32_t dw = 0;
        if (fields[i].bytes == 1) {
            if (nki_readb(ft, &b) != NYK_SUCCESS)
                return false;
            dw = b;
        } else if (nki_readdw(ft, &dw) != NYK_SUCCESS)
            return false;
        if (fields[i].reserved && dw)
            return false;
        values[i] = dw;
    }
    return true;
}

/* Offsets 4 to 31. */
const field first_fields[] = {{4, true},  {1, false}, {1, true},  {1, true},  {1, true},
                              {4, false}, {4, false}, {4, false}, {4, false}, {4, true}};
enum { f_version = 1, f_size_low = 5, f_size_high = 6, f_text_offset = 7, f_data_offset = 8 };
/* Offsets 32 to 71. */
const field second_fields[] = {{4, false}, {4, false}, {4, true},  {1, false}, {1, true},
                               {1, true},  {1, true},  {4, false}, {4, true},  {4, true},
                               {4, true},  {4, false}, {4, true}};
enum { s_rate = 1, s_channels = 3, s_emphasis = 11 };

int wsd_startread(nyk_format_t* ft) noexcept
{
    auto* wsd = static_cast<nki_dsdiff_priv*>(ft->priv);
    char sig[4];
    if (nki_readbuf(ft, sig, 4) != 4 || std::memcmp(sig, "1bit", 4) != 0)
        return fail(ft, "signature not found");
    uint32_t a[std::size(first_fields)];
    if (!read_fields(ft, first_fields, a))
        return fail(ft, "error reading header");
    if (a[f_version] != 0x10 && a[f_version] != 0x11)
        return nki_failed(ft, NYK_EHDR, "unknown format version 0x%02x", a[f_version]);
    if (a[f_text_offset] != 128 || a[f_data_offset] != data_offset)
        return fail(ft, "incorrect data offset");
    /* The low half of the size comes first. */
    uint64_t file_size = (uint64_t)a[f_size_high] << 32 | a[f_size_low];
    if (file_size <= data_offset)
        return fail(ft, "invalid file size");
    uint32_t b[std::size(second_fields)];
    if (!read_fields(ft, second_fields, b))
        return fail(ft, "error reading header");
    if (b[s_emphasis])
        return fail(ft, "invalid emphasis value");
    const unsigned channels = b[s_channels];
    if (!channels)
        return nki_failed(ft, NYK_EHDR, "invalid channel count %u", channels);
    if (!b[s_rate])
        return fail(ft, "invalid sampling frequency 0");
    if (nki_seeki(ft, (int64_t)data_offset, SEEK_SET) != NYK_SUCCESS)
        return NYK_EOF;

    wsd->data_size = file_size - data_offset;
    wsd->frames_left = wsd->data_size / channels;
    wsd->frame_bytes = nki_dsdiff_buffer_bytes(channels);
    wsd->buf = static_cast<uint8_t*>(nki_malloc(wsd->frame_bytes));
    wsd->bit_pos = 0;
    ft->data_start = data_offset;
    ft->signal.channels = channels;
    ft->signal.precision = 1;
    ft->signal.rate = b[s_rate];
    uint64_t frames = wsd->frames_left;
    ft->signal.length = frames <= (NYK_LENGTH_IGNORE - 1) / 8 / channels ? frames * 8 * channels
                                                                         : NYK_LENGTH_UNKNOWN;
    ft->encoding.encoding = NYK_ENCODING_DSD;
    ft->encoding.bits_per_sample = 1;
    return NYK_SUCCESS;
}

const char* const names[] = {"wsd", nullptr};

} // namespace

const nyk_format_handler_t* nki_wsd_format_fn(void);
const nyk_format_handler_t* nki_wsd_format_fn(void)
{
    static const nyk_format_handler_t handler = [] {
        const nyk_format_handler_t* dff = nki_dsdiff_format_fn();
        return nyk_format_handler_t{
            .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
            .description = "Wideband Single-bit Data (WSD)",
            .names = names,
            .flags = NYK_FILE_FIXED_ENDIAN | NYK_FILE_BIG_ENDIAN,
            .startread = wsd_startread,
            .read = dff->read,
            .stopread = dff->stopread,
            .startwrite = nullptr,
            .write = nullptr,
            .stopwrite = nullptr,
            .seek = dff->seek,
            .write_formats = nullptr,
            .write_rates = nullptr,
            .priv_size = sizeof(nki_dsdiff_priv),
        };
    }();
    return &handler;
}
