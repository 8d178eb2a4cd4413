/* The native intermediate format: 32-bit signed samples behind a header
 * that keeps rate, channels, length and comments, in the byte order of the
 * machine that wrote it.  It needs no seek to be read or written, so it is
 * what pipes between two nyk processes carry; a length of 0 means "until
 * the end of the data". */
#define NKI_SUBSYSTEM "nyk-fmt"
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{

/* The 32-bit value whose little-endian bytes are ".NyK". */
constexpr uint32_t magic_value = 0x4B794E2Eu;
/* Header bytes after the magic without the comment text: the size field,
 * the length, the rate, the channels and the comment length. */
constexpr uint32_t fixed_bytes = 28;

int nyk_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        uint32_t magic;
        if (nki_readdw(ft, &magic) != NYK_SUCCESS)
            return NYK_EOF;
        char bytes[4];
        memcpy(bytes, &magic, 4);
        if (!memcmp(bytes, "KyN.", 4)) {
            ft->encoding.reverse_bytes =
                ft->encoding.reverse_bytes == nyk_option_yes ? nyk_option_no : nyk_option_yes;
            nki_report("file is opposite endian");
        } else if (memcmp(bytes, ".NyK", 4)) {
            return nki_failed(ft, NYK_EHDR, "can't find nyk file format identifier");
        }

        uint32_t header_size, channels, comment_bytes;
        uint64_t samples;
        double rate;
        if (nki_readdw(ft, &header_size) != NYK_SUCCESS ||
            nki_readqw(ft, &samples) != NYK_SUCCESS || nki_readdf(ft, &rate) != NYK_SUCCESS ||
            nki_readdw(ft, &channels) != NYK_SUCCESS ||
            nki_readdw(ft, &comment_bytes) != NYK_SUCCESS)
            return NYK_EOF;
        /* A rate that is no number of samples per second is damage too. */
        if (header_size % 8 != 4 || header_size < (uint64_t)comment_bytes + fixed_bytes ||
            channels > 65535 || !std::isfinite(rate) || rate < 0)
            return nki_failed(ft, NYK_EHDR, "invalid nyk file format header");

        if (comment_bytes) {
            /* Read as it arrives: the length comes from the file. */
            std::string text;
            char piece[4096];
            for (uint32_t left = comment_bytes; left;) {
                const size_t step = left < sizeof piece ? left : sizeof piece;
                if (nki_readchars(ft, piece, step) != NYK_SUCCESS)
                    return NYK_EOF;
                text.append(piece, step);
                left -= (uint32_t)step;
            }
            nyk_append_comments(&ft->oob.comments, text.c_str());
        }
        const uint32_t padding = header_size - fixed_bytes - comment_bytes;
        /* A file can seek past its end, which a pipe refuses: the same
         * damage ends both. */
        const uint64_t file_bytes = nki_filelength(ft);
        if (file_bytes && nki_tell(ft) + padding > file_bytes)
            return nki_failed(ft, NYK_EHDR, "invalid nyk file format header");
        if (padding && nki_seeki(ft, padding, SEEK_CUR) != NYK_SUCCESS)
            return NYK_EOF;
        return nki_check_read_params(ft, channels, rate, NYK_ENCODING_SIGN2, 32, samples, nyk_true);
    });
}

/* Also the header rewriter of the close, called with the stream at 0. */
int nyk_write_header(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        uint64_t samples = ft->olength ? ft->olength : ft->signal.length;
        if (samples == NYK_LENGTH_UNKNOWN || samples == NYK_LENGTH_IGNORE)
            samples = 0;
        std::string text;
        if (ft->oob.comments && *ft->oob.comments) {
            char* all = nki_cat_comments(ft->oob.comments);
            text = all;
            nki_free(all);
        }
        const size_t padded = (text.size() + 7) & ~(size_t)7;
        if (padded + fixed_bytes > 0xFFFFFFFFu)
            return nki_failed(ft, NYK_EOF, "comments too long for a nyk header");
        bool ok = nki_writedw(ft, magic_value) == NYK_SUCCESS &&
                  nki_writedw(ft, (unsigned)(fixed_bytes + padded)) == NYK_SUCCESS &&
                  nki_writeqw(ft, samples) == NYK_SUCCESS &&
                  nki_writedf(ft, ft->signal.rate) == NYK_SUCCESS &&
                  nki_writedw(ft, ft->signal.channels) == NYK_SUCCESS &&
                  nki_writedw(ft, (unsigned)text.size()) == NYK_SUCCESS &&
                  nki_writebuf(ft, text.data(), text.size()) == text.size() &&
                  nki_padbytes(ft, padded - text.size()) == NYK_SUCCESS;
        return ok ? NYK_SUCCESS : nki_failed(ft, NYK_EOF, "write error");
    });
}

const char* const names[] = {"nyk", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_SIGN2, 32, 0, 0};

} // namespace

const nyk_format_handler_t* nki_nyk_format_fn(void);
const nyk_format_handler_t* nki_nyk_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "NyK native intermediate format",
        .names = names,
        .flags = NYK_FILE_REWRITE_HEADER | NYK_FILE_COMMENTS,
        .startread = nyk_startread,
        .read = nki_rawread,
        .stopread = nullptr,
        .startwrite = nyk_write_header,
        .write = nki_rawwrite,
        .stopwrite = nullptr,
        .seek = nki_rawseek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = 0,
    };
    return &handler;
}
