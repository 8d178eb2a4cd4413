/* Stream records: allocation and release, buffers, the guard that undoes a
 * half-opened stream, the caller's view of a stream before its handler
 * starts; and reading, writing, seeking and closing. */
#define NKI_SUBSYSTEM "formats"
#include "io/stream_i.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

/* Few outputs are open at once; one past the table is simply not removed
 * by a signal.  A slot is published by its path, written last. */
constexpr size_t max_unfinished = 16;
struct unfinished_output {
    std::atomic<const char*> path;
    dev_t dev;
    ino_t ino;
    bool fresh;
};
static unfinished_output unfinished[max_unfinished];

nyk_format_t* new_stream()
{
    auto* rec = static_cast<stream_record*>(nki_calloc(1, sizeof(stream_record)));
    rec->original_fd = -1;
    rec->scratch_lock_fd = -1;
    return &rec->ft;
}

void remove_if_same(const char* path, dev_t dev, ino_t ino)
{
    struct stat st;
    if (lstat(path, &st) == 0 && st.st_dev == dev && st.st_ino == ino)
        unlink(path);
}

void note_unfinished(const char* path, dev_t dev, ino_t ino, bool fresh)
{
    for (auto& slot : unfinished) {
        if (slot.path.load() != nullptr)
            continue;
        slot.dev = dev;
        slot.ino = ino;
        slot.fresh = fresh;
        const char* empty = nullptr;
        if (slot.path.compare_exchange_strong(empty, path))
            return;
    }
}

void forget_unfinished(const char* path)
{
    for (auto& slot : unfinished) {
        const char* expected = path;
        if (slot.path.compare_exchange_strong(expected, nullptr))
            return;
    }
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
    stream_record* rec = record_of(ft);
    if (rec->replacement)
        forget_unfinished(rec->replacement);
    if (rec->made_path)
        forget_unfinished(rec->made_path);
    if (rec->original_fd >= 0)
        close(rec->original_fd);
    if (rec->scratch_lock_fd >= 0)
        close(rec->scratch_lock_fd);
    nki_free(rec->made_path);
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
    stream_record* rec = record_of(ft);
    if (rec->made_path)
        remove_if_same(rec->made_path, rec->made_dev, rec->made_ino);
    if (rec->replacement)
        remove_if_same(rec->replacement, rec->made_dev, rec->made_ino);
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
        return "pipe ";
    case nki_io_url:
        return "file URL ";
    case nki_io_file:
        break;
    }
    return "file ";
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
    size_t asked = len;
    if (ft->signal.length != 0 && ft->olength <= ft->signal.length &&
        ft->signal.length - ft->olength < len)
        len = ft->signal.length - ft->olength;
    if (!ft->handler.read)
        return 0;
    size_t got = ft->handler.read(ft, buf, len);
    if (got > len)
        got = 0;
    /* Nothing more where something was asked for: the reader is at its
     * end (a short read alone may only be what a live source had). */
    if (got == 0 && asked > 0)
        record_of(ft)->read_to_end = true;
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

/* Puts the bytes of the finished replacement into the original's own
 * inode, keeping its other names, owner and mode.  The space is reserved
 * first where the file system allows, so that a full disk is found before
 * the original is touched. */
bool copy_into_original(stream_record* rec)
{
    int in = open(rec->replacement, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0)
        return false;
    struct stat st;
    bool ok = fstat(in, &st) == 0 && st.st_dev == rec->made_dev && st.st_ino == rec->made_ino;
    if (ok && st.st_size > 0 &&
        fallocate(rec->original_fd, FALLOC_FL_KEEP_SIZE, 0, st.st_size) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        ok = false;
    static char buf[1 << 16];
    off_t at = 0;
    while (ok) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        for (ssize_t done = 0; ok && done < n;) {
            ssize_t w = pwrite(rec->original_fd, buf + done, (size_t)(n - done), at);
            if (w < 0 && errno == EINTR)
                continue;
            ok = w > 0;
            if (ok) {
                done += w;
                at += w;
            }
        }
    }
    if (ok)
        ok = ftruncate(rec->original_fd, at) == 0;
    int err = errno;
    close(in);
    if (close(rec->original_fd) != 0)
        ok = false;
    rec->original_fd = -1;
    errno = err;
    return ok;
}

/* Finishes an output file this stream owns: a replacement takes the
 * original's place only when everything succeeded; a failed or discarded
 * output leaves no half-written file behind (and the original, if it was
 * being replaced, as it was).  Only a name that still refers to the file
 * this stream made is ever removed. */
int settle_output_file(nyk_format_t* ft, int result, bool discard)
{
    stream_record* rec = record_of(ft);
    if (!rec->owns_path)
        return result;
    if (rec->replacement) {
        if (result == NYK_SUCCESS && !discard) {
            bool placed = false;
            if (rec->original_fd >= 0) {
                placed = copy_into_original(rec);
                if (!placed)
                    nki_fail("can't copy the new data into `%s': %s", ft->filename,
                             strerror(errno));
            } else {
                placed = rename(rec->replacement,
                                rec->replace_target ? rec->replace_target : ft->filename) == 0;
                if (placed)
                    return result;
            }
            remove_if_same(rec->replacement, rec->made_dev, rec->made_ino);
            if (placed)
                return result;
            return NYK_EOF;
        }
        remove_if_same(rec->replacement, rec->made_dev, rec->made_ino);
        return discard ? result : NYK_EOF;
    }
    if ((discard || result != NYK_SUCCESS) && rec->made_path)
        remove_if_same(rec->made_path, rec->made_dev, rec->made_ino);
    return result;
}

int close_stream(nyk_format_t* ft, bool discard)
{
    int result = NYK_SUCCESS;
    if (ft->mode == 'r') {
        stream_record* rec = record_of(ft);
        /* After a read error what the command does next decides nothing. */
        if (rec->layer && rec->read_to_end && ft->nyk_errno == 0)
            rec->layer->reader_done = true;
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
        bool flush_failed = ft->fp == stdout && fflush(ft->fp) != 0;
        bool close_failed = close_fp(ft) != 0;
        if (ft->mode == 'w' && (flush_failed || close_failed) && result == NYK_SUCCESS)
            nki_fail("can't write the end of `%s': %s", ft->filename, strerror(errno));
        /* An input's close fails when the command or the download behind
         * it failed: what was read from it is not the whole input. */
        if ((flush_failed || close_failed) && result == NYK_SUCCESS)
            result = NYK_EOF;
    }
    if (record_of(ft)->stdout_reopened) {
        struct stat st;
        if (fstat(STDOUT_FILENO, &st) == 0)
            lseek(STDOUT_FILENO, st.st_size, SEEK_SET);
    }
    if (ft->mode == 'w')
        result = settle_output_file(ft, result, discard);
    free_stream(ft);
    return result;
}

} // namespace

int nyk_close(nyk_format_t* ft) { return close_stream(ft, false); }

nyk_bool nki_output_replaces_file(const nyk_format_t* ft)
{
    return ft && ft->mode == 'w' && record_of(const_cast<nyk_format_t*>(ft))->replacement
               ? nyk_true
               : nyk_false;
}

nyk_bool nki_output_is_new_file(const nyk_format_t* ft)
{
    const stream_record* rec = ft ? record_of(const_cast<nyk_format_t*>(ft)) : nullptr;
    return rec && ft->mode == 'w' && rec->owns_path && rec->made_path && !rec->replacement
               ? nyk_true
               : nyk_false;
}

void nki_remove_unfinished_outputs(nyk_bool new_files_too)
{
    for (auto& slot : unfinished) {
        const char* path = slot.path.load();
        if (path && (new_files_too || !slot.fresh))
            remove_if_same(path, slot.dev, slot.ino);
    }
}

int nyk_close_discard(nyk_format_t* ft) { return close_stream(ft, true); }
