/* Stream records: allocation and release, buffers, the guard that undoes a
 * half-opened stream, the caller's view of a stream before its handler
 * starts; and reading, writing, seeking and closing. */
#define NKI_SUBSYSTEM "formats"
#include "io/stream_i.h"

#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <unistd.h>

static_assert(std::is_standard_layout_v<nki_stream::stream_record>);

namespace nki_stream
{
namespace
{

/* Byte, nibble and bit order from the type's flags and the user's wishes. */
void resolve_orders(nyk_format_t* ft)
{
    unsigned flags = ft->handler.flags;
    bool fixed = flags & NYK_FILE_FIXED_ENDIAN;
    bool host_big = NKI_IS_BIGENDIAN;
    bool type_big = fixed ? (flags & NYK_FILE_BIG_ENDIAN) != 0 : host_big;
    nyk_encodinginfo_t& e = ft->encoding;

    if (e.opposite_endian)
        e.reverse_bytes = (!type_big != host_big) ? nyk_option_yes : nyk_option_no;
    else if (e.reverse_bytes == nyk_option_default)
        e.reverse_bytes = type_big != host_big ? nyk_option_yes : nyk_option_no;

    bool data_big = (e.reverse_bytes == nyk_option_yes) != host_big;
    if (fixed && data_big != type_big)
        nki_report("`%s': overriding file-type byte-order", ft->filename);
    else if (!fixed && e.reverse_bytes == nyk_option_yes)
        nki_report("`%s': overriding machine byte-order", ft->filename);

    nyk_option_t bits = (flags & NYK_FILE_BIT_REVERSED) ? nyk_option_yes : nyk_option_no;
    if (e.reverse_bits == nyk_option_default)
        e.reverse_bits = bits;
    else if (e.reverse_bits != bits)
        nki_report("`%s': overriding file-type bit-order", ft->filename);

    nyk_option_t nibbles = (flags & NYK_FILE_NIBBLE_REVERSED) ? nyk_option_yes : nyk_option_no;
    if (e.reverse_nibbles == nyk_option_default)
        e.reverse_nibbles = nibbles;
    else if (e.reverse_nibbles != nibbles)
        nki_report("`%s': overriding file-type nibble-order", ft->filename);
}

} // namespace

nyk_format_t* new_stream()
{
    return &static_cast<stream_record*>(nki_calloc(1, sizeof(stream_record)))->ft;
}

/* The C library ignores the size asked of setvbuf unless it is also given
 * the buffer, so the buffer is ours.  Standard input and output outlive
 * their stream (and are claimed once per process): theirs is never freed. */
bool set_buffer(nyk_format_t* ft, size_t size)
{
    if (size == 0)
        return setvbuf(ft->fp, nullptr, _IOFBF, BUFSIZ) == 0;
    char* buf = static_cast<char*>(nki_malloc(size));
    if (setvbuf(ft->fp, buf, _IOFBF, size) != 0) {
        nki_free(buf);
        return false;
    }
    if (ft->fp != stdin && ft->fp != stdout)
        record_of(ft)->io_buffer = buf;
    return true;
}

int close_fp(nyk_format_t* ft)
{
    int rc = 0;
    if (ft->fp && ft->fp != stdin && ft->fp != stdout)
        rc = fclose(ft->fp);
    ft->fp = nullptr;
    nki_free(record_of(ft)->io_buffer);
    record_of(ft)->io_buffer = nullptr;
    return rc;
}

void free_stream(nyk_format_t* ft)
{
    nki_free(record_of(ft)->replacement);
    nki_free(record_of(ft)->replace_target);
    nki_free(ft->priv);
    nki_free(ft->filename);
    nki_free(ft->filetype);
    nyk_delete_comments(&ft->oob.comments);
    nki_free(record_of(ft));
}

stream_under_construction::~stream_under_construction()
{
    if (!ft)
        return;
    close_fp(ft);
    if (created_path)
        unlink(created_path);
    if (record_of(ft)->replacement)
        unlink(record_of(ft)->replacement);
    if (memstream_buffer) {
        free(*memstream_buffer);
        *memstream_buffer = nullptr;
        *memstream_size = 0;
    }
    free_stream(ft);
}

const char* type_word(const nyk_format_t* ft, bool is_stdin)
{
    if (is_stdin || (ft->handler.flags & NYK_FILE_OWN_IO))
        return "";
    switch (ft->io_type) {
    case nki_io_pipe:
        return "pipe";
    case nki_io_url:
        return "file URL";
    case nki_io_file:
        break;
    }
    return "file";
}

void describe_stream(nyk_format_t* ft, char mode, const char* type, const char* path,
                     const nyk_signalinfo_t* signal, const nyk_encodinginfo_t* encoding)
{
    ft->mode = mode;
    ft->filetype = nki_strdup(type);
    ft->filename = nki_strdup(path);
    if (signal)
        ft->signal = *signal;
    if (encoding) {
        ft->encoding = *encoding;
    } else {
        ft->encoding = nyk_encodinginfo_t{};
        nyk_init_encodinginfo(&ft->encoding);
    }
    resolve_orders(ft);
}

bool check_format(nyk_format_t* ft)
{
    if (ft->signal.rate == 0)
        nki_fail_errno(ft, NYK_EFMT, "sampling rate was not specified");
    else if (ft->signal.precision == 0)
        nki_fail_errno(ft, NYK_EFMT, "data encoding or sample size was not specified");
    else
        return true;
    return false;
}

} // namespace nki_stream

using namespace nki_stream;

size_t nyk_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len)
{
    if (ft->signal.length != 0 && ft->olength <= ft->signal.length &&
        ft->signal.length - ft->olength < len)
        len = ft->signal.length - ft->olength;
    if (!ft->handler.read)
        return 0;
    size_t got = ft->handler.read(ft, buf, len);
    if (got > len)
        got = 0;
    ft->olength += got;
    return got;
}

size_t nyk_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len)
{
    if (!ft->handler.write)
        return 0;
    size_t put = ft->handler.write(ft, buf, len);
    ft->olength += put;
    return put;
}

int nyk_seek(nyk_format_t* ft, uint64_t offset, int whence)
{
    if (whence != NYK_SEEK_SET || !ft->seekable || !ft->handler.seek)
        return NYK_EOF;
    return ft->handler.seek(ft, offset);
}

namespace
{

/* Finishes an output file this stream owns: a replacement takes the
 * original's place only when everything succeeded; a failed or discarded
 * output leaves no half-written file behind (and the original, if it was
 * being replaced, as it was). */
int settle_output_file(nyk_format_t* ft, int result, bool discard)
{
    stream_record* rec = record_of(ft);
    if (!rec->owns_path)
        return result;
    if (rec->replacement) {
        if (result == NYK_SUCCESS && !discard &&
            rename(rec->replacement, rec->replace_target ? rec->replace_target : ft->filename) == 0)
            return result;
        unlink(rec->replacement);
        return discard ? result : NYK_EOF;
    }
    if (discard || result != NYK_SUCCESS)
        unlink(ft->filename);
    return result;
}

int close_stream(nyk_format_t* ft, bool discard)
{
    int result = NYK_SUCCESS;
    if (ft->mode == 'r') {
        if (ft->handler.stopread)
            result = ft->handler.stopread(ft);
    } else if (ft->handler.flags & NYK_FILE_REWRITE_HEADER) {
        if (ft->olength != ft->signal.length && ft->seekable) {
            result = nki_seeki(ft, 0, SEEK_SET);
            if (result == NYK_SUCCESS) {
                if (ft->handler.stopwrite)
                    result = ft->handler.stopwrite(ft);
                else if (ft->handler.startwrite)
                    result = ft->handler.startwrite(ft);
            }
        }
    } else if (ft->handler.stopwrite) {
        result = ft->handler.stopwrite(ft);
    }

    if (ft->fp) {
        /* Data still buffered for an output can fail to reach the file only
         * now; that must not pass for a successful close. */
        bool output = ft->mode == 'w';
        bool flush_failed = ft->fp == stdout && fflush(ft->fp) != 0;
        bool close_failed = close_fp(ft) != 0;
        if (output && (flush_failed || close_failed) && result == NYK_SUCCESS)
            result = NYK_EOF;
    }
    if (ft->mode == 'w')
        result = settle_output_file(ft, result, discard);
    free_stream(ft);
    return result;
}

} // namespace

int nyk_close(nyk_format_t* ft) { return close_stream(ft, false); }

int nyk_close_discard(nyk_format_t* ft) { return close_stream(ft, true); }
