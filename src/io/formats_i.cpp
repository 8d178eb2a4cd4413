/* Byte-level I/O on an open stream: typed readers and writers in either byte
 * order with bit and nibble reversal, error recording, seeking that also
 * works forwards on pipes, and the header checks shared by every reader.
 *
 * Nothing here prints a failure: errors are recorded in the stream
 * (nyk_errno, nyk_errstr) and the caller one level up reports them. */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <sys/stat.h>
#include <type_traits>

namespace
{

inline uint8_t swap_nibbles(uint8_t b) { return (uint8_t)((b << 4) | (b >> 4)); }

inline bool yes(nyk_option_t o) { return o == nyk_option_yes; }

/* Reads len items of Size bytes into buf; whole items only are counted, a
 * trailing partial item is consumed but dropped. */
template <size_t Size> size_t read_items(nyk_format_t* ft, void* buf, size_t len)
{
    return nki_readbuf(ft, buf, len * Size) / Size;
}

template <typename T> T byte_swap(T v);
template <> inline uint16_t byte_swap(uint16_t v) { return __builtin_bswap16(v); }
template <> inline uint32_t byte_swap(uint32_t v) { return __builtin_bswap32(v); }
template <> inline uint64_t byte_swap(uint64_t v) { return __builtin_bswap64(v); }

/* Floats travel through their bit patterns so that swapping never passes a
 * signalling NaN through a floating-point register. */
template <typename T> void swap_all(T* buf, size_t n)
{
    using bits = std::conditional_t<sizeof(T) == 2, uint16_t,
                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    static_assert(sizeof(bits) == sizeof(T));
    for (size_t i = 0; i < n; ++i) {
        bits u;
        std::memcpy(&u, &buf[i], sizeof u);
        u = byte_swap(u);
        std::memcpy(&buf[i], &u, sizeof u);
    }
}

/* Multi-byte items stored whole in the file's byte order, which differs from
 * the host's exactly when reverse_bytes is set.  The writer swaps the
 * caller's buffer in place. */
template <typename T> size_t read_ordered(nyk_format_t* ft, T* buf, size_t len)
{
    size_t n = read_items<sizeof(T)>(ft, buf, len);
    if (yes(ft->encoding.reverse_bytes))
        swap_all(buf, n);
    return n;
}

template <typename T> size_t write_ordered(nyk_format_t* ft, T* buf, size_t len)
{
    if (yes(ft->encoding.reverse_bytes))
        swap_all(buf, len);
    return nki_writebuf(ft, buf, len * sizeof(T)) / sizeof(T);
}

void reverse_byte_bits(const nyk_format_t* ft, uint8_t* buf, size_t n)
{
    bool bits = yes(ft->encoding.reverse_bits);
    bool nibbles = yes(ft->encoding.reverse_nibbles);
    if (!bits && !nibbles)
        return;
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = buf[i];
        if (bits)
            b = nki_bits_reversed[b];
        if (nibbles)
            b = swap_nibbles(b);
        buf[i] = b;
    }
}

/* A single-value read that came up short: a real read error has already
 * been recorded by nki_readbuf; an early end of file is recorded here. */
int short_read(nyk_format_t* ft)
{
    if (!nki_error(ft))
        nki_fail_errno(ft, errno, "premature EOF");
    return NYK_EOF;
}

constexpr size_t chunk_bytes = 4096;

/* One value through the buffer operation of its width: a single value is a
 * buffer of one, so order options and short reads behave the same. */
template <auto Buffer, typename T> int read_one(nyk_format_t* ft, T* v)
{
    return Buffer(ft, v, 1) == 1 ? NYK_SUCCESS : short_read(ft);
}
template <auto Buffer, typename T> int write_one(nyk_format_t* ft, T v)
{
    return Buffer(ft, &v, 1) == 1 ? NYK_SUCCESS : NYK_EOF;
}

} // namespace

/* Entry i is i with its 8 bits in reverse order, built two bits at a time. */
const uint8_t nki_bits_reversed[256] = {
#define R2(n) n, n + 2 * 64, n + 1 * 64, n + 3 * 64
#define R4(n) R2(n), R2(n + 2 * 16), R2(n + 1 * 16), R2(n + 3 * 16)
#define R6(n) R4(n), R4(n + 2 * 4), R4(n + 1 * 4), R4(n + 3 * 4)
    R6(0), R6(2), R6(1), R6(3)
#undef R6
#undef R4
#undef R2
};

int nki_fail_errno(nyk_format_t* ft, int code, const char* fmt, ...)
{
    ft->nyk_errno = code;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(ft->nyk_errstr, sizeof ft->nyk_errstr, fmt, ap);
    va_end(ap);
    ft->nyk_errstr[sizeof ft->nyk_errstr - 1] = '\0';
    if (n < 0)
        return 0;
    return n < (int)sizeof ft->nyk_errstr ? n : (int)sizeof ft->nyk_errstr - 1;
}

int nki_failed(nyk_format_t* ft, int code, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    char text[sizeof ft->nyk_errstr];
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    nki_fail_errno(ft, code, "%s", text);
    return NYK_EOF;
}

/* ------------------------------------------------------------------------
 * Raw bytes
 * ---------------------------------------------------------------------- */

size_t nki_readbuf(nyk_format_t* ft, void* buf, size_t len)
{
    size_t ret = fread(buf, 1, len, ft->fp);
    if (ret != len && ferror(ft->fp))
        nki_fail_errno(ft, errno, "nki_readbuf");
    ft->tell_off += ret;
    return ret;
}

size_t nki_writebuf(nyk_format_t* ft, const void* buf, size_t len)
{
    size_t ret = fwrite(buf, 1, len, ft->fp);
    if (ret != len) {
        nki_fail_errno(ft, errno, "error writing output file");
        /* Keep the stream usable: later writes are still attempted. */
        clearerr(ft->fp);
    }
    ft->tell_off += ret;
    return ret;
}

int nki_readchars(nyk_format_t* ft, char* chars, size_t len)
{
    return nki_readbuf(ft, chars, len) == len ? NYK_SUCCESS : short_read(ft);
}

int nki_reads(nyk_format_t* ft, char* text, size_t len)
{
    size_t stored = 0;
    while (stored < len) {
        int c = getc(ft->fp);
        if (c == EOF) {
            text[stored] = '\0';
            return NYK_EOF;
        }
        ++ft->tell_off;
        if (c == '\n' || c == '\0')
            break;
        text[stored++] = (char)c;
    }
    text[stored] = '\0';
    return NYK_SUCCESS;
}

int nki_writes(nyk_format_t* ft, const char* text)
{
    size_t len = strlen(text);
    return nki_writebuf(ft, text, len) == len ? NYK_SUCCESS : NYK_EOF;
}

int nki_padbytes(nyk_format_t* ft, size_t n)
{
    static const char zeros[chunk_bytes] = {};
    while (n) {
        size_t step = n < sizeof zeros ? n : sizeof zeros;
        if (nki_writebuf(ft, zeros, step) != step)
            return NYK_EOF;
        n -= step;
    }
    return NYK_SUCCESS;
}

int nki_skipbytes(nyk_format_t* ft, size_t n)
{
    char sink[chunk_bytes];
    while (n) {
        size_t step = n < sizeof sink ? n : sizeof sink;
        if (nki_readbuf(ft, sink, step) != step)
            return short_read(ft);
        n -= step;
    }
    return NYK_SUCCESS;
}

/* ------------------------------------------------------------------------
 * Typed buffers
 * ---------------------------------------------------------------------- */

size_t nki_read_b_buf(nyk_format_t* ft, uint8_t* buf, size_t len)
{
    size_t n = read_items<1>(ft, buf, len);
    reverse_byte_bits(ft, buf, n);
    return n;
}

size_t nki_read_w_buf(nyk_format_t* ft, uint16_t* buf, size_t len)
{
    return read_ordered(ft, buf, len);
}

size_t nki_read_3_buf(nyk_format_t* ft, uint32_t* buf, size_t len)
{
    /* The packed bytes land at the front of buf and are widened in place from
     * the last item backwards: item i's bytes (3i..3i+2) always lie before
     * the slot it widens into (4i..4i+3), so nothing is overwritten early. */
    auto* bytes = reinterpret_cast<uint8_t*>(buf);
    size_t n = read_items<3>(ft, bytes, len);
    bool big_first = yes(ft->encoding.reverse_bytes);
    for (size_t i = n; i-- > 0;) {
        const uint8_t* p = bytes + 3 * i;
        uint32_t v = big_first ? ((uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2])
                               : ((uint32_t)p[2] << 16 | (uint32_t)p[1] << 8 | p[0]);
        std::memcpy(buf + i, &v, sizeof v);
    }
    return n;
}

size_t nki_read_dw_buf(nyk_format_t* ft, uint32_t* buf, size_t len)
{
    return read_ordered(ft, buf, len);
}

size_t nki_read_qw_buf(nyk_format_t* ft, uint64_t* buf, size_t len)
{
    return read_ordered(ft, buf, len);
}

size_t nki_read_f_buf(nyk_format_t* ft, float* buf, size_t len)
{
    return read_ordered(ft, buf, len);
}

size_t nki_read_df_buf(nyk_format_t* ft, double* buf, size_t len)
{
    return read_ordered(ft, buf, len);
}

size_t nki_write_b_buf(nyk_format_t* ft, uint8_t* buf, size_t len)
{
    reverse_byte_bits(ft, buf, len);
    return nki_writebuf(ft, buf, len);
}

size_t nki_write_w_buf(nyk_format_t* ft, uint16_t* buf, size_t len)
{
    return write_ordered(ft, buf, len);
}

size_t nki_write_3_buf(nyk_format_t* ft, uint32_t* buf, size_t len)
{
    uint8_t packed[chunk_bytes - chunk_bytes % 3];
    constexpr size_t per_chunk = sizeof packed / 3;
    bool big_first = yes(ft->encoding.reverse_bytes);
    size_t done = 0;
    while (done < len) {
        size_t n = len - done < per_chunk ? len - done : per_chunk;
        for (size_t i = 0; i < n; ++i) {
            uint32_t v = buf[done + i];
            uint8_t* p = packed + 3 * i;
            p[big_first ? 2 : 0] = (uint8_t)v;
            p[1] = (uint8_t)(v >> 8);
            p[big_first ? 0 : 2] = (uint8_t)(v >> 16);
        }
        size_t written = nki_writebuf(ft, packed, 3 * n) / 3;
        done += written;
        if (written != n)
            break;
    }
    return done;
}

size_t nki_write_dw_buf(nyk_format_t* ft, uint32_t* buf, size_t len)
{
    return write_ordered(ft, buf, len);
}

size_t nki_write_qw_buf(nyk_format_t* ft, uint64_t* buf, size_t len)
{
    return write_ordered(ft, buf, len);
}

size_t nki_write_f_buf(nyk_format_t* ft, float* buf, size_t len)
{
    return write_ordered(ft, buf, len);
}

size_t nki_write_df_buf(nyk_format_t* ft, double* buf, size_t len)
{
    return write_ordered(ft, buf, len);
}

/* ------------------------------------------------------------------------
 * Single values
 * ---------------------------------------------------------------------- */

int nki_readb(nyk_format_t* ft, uint8_t* b) { return read_one<nki_read_b_buf>(ft, b); }
int nki_readw(nyk_format_t* ft, uint16_t* w) { return read_one<nki_read_w_buf>(ft, w); }
int nki_read3(nyk_format_t* ft, uint32_t* u3) { return read_one<nki_read_3_buf>(ft, u3); }
int nki_readdw(nyk_format_t* ft, uint32_t* dw) { return read_one<nki_read_dw_buf>(ft, dw); }
int nki_readqw(nyk_format_t* ft, uint64_t* qw) { return read_one<nki_read_qw_buf>(ft, qw); }
int nki_readf(nyk_format_t* ft, float* f) { return read_one<nki_read_f_buf>(ft, f); }
int nki_readdf(nyk_format_t* ft, double* d) { return read_one<nki_read_df_buf>(ft, d); }

int nki_writeb(nyk_format_t* ft, unsigned b) { return write_one<nki_write_b_buf>(ft, (uint8_t)b); }
int nki_writesb(nyk_format_t* ft, signed b) { return nki_writeb(ft, (unsigned)b); }
int nki_writew(nyk_format_t* ft, unsigned w) { return write_one<nki_write_w_buf>(ft, (uint16_t)w); }
int nki_writesw(nyk_format_t* ft, signed w) { return nki_writew(ft, (unsigned)w); }
int nki_write3(nyk_format_t* ft, unsigned u3)
{
    return write_one<nki_write_3_buf>(ft, (uint32_t)u3);
}
int nki_writedw(nyk_format_t* ft, unsigned dw)
{
    return write_one<nki_write_dw_buf>(ft, (uint32_t)dw);
}
int nki_writeqw(nyk_format_t* ft, uint64_t qw) { return write_one<nki_write_qw_buf>(ft, qw); }
int nki_writef(nyk_format_t* ft, double f) { return write_one<nki_write_f_buf>(ft, (float)f); }
int nki_writedf(nyk_format_t* ft, double d) { return write_one<nki_write_df_buf>(ft, d); }

/* ------------------------------------------------------------------------
 * Stream state
 * ---------------------------------------------------------------------- */

uint64_t nki_tell(nyk_format_t* ft)
{
    if (ft->seekable) {
        off_t pos = ftello(ft->fp);
        return pos < 0 ? 0 : (uint64_t)pos;
    }
    return ft->tell_off;
}

void nki_rewind(nyk_format_t* ft)
{
    rewind(ft->fp);
    ft->tell_off = 0;
}

int nki_eof(nyk_format_t* ft) { return feof(ft->fp); }
int nki_error(nyk_format_t* ft) { return ferror(ft->fp); }
int nki_flush(nyk_format_t* ft) { return fflush(ft->fp); }

void nki_clearerr(nyk_format_t* ft)
{
    clearerr(ft->fp);
    ft->nyk_errno = 0;
}

int nki_unreadb(nyk_format_t* ft, unsigned b) { return ungetc((int)(uint8_t)b, ft->fp); }

uint64_t nki_filelength(nyk_format_t* ft)
{
    if (!ft->fp)
        return 0;
    int fd = fileno(ft->fp); /* -1 for memory buffers and wrapped pipes */
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return 0;
    return (uint64_t)st.st_size;
}

/* ------------------------------------------------------------------------
 * Seeking
 * ---------------------------------------------------------------------- */

int nki_seeki(nyk_format_t* ft, int64_t offset, int whence)
{
    if (ft->seekable) {
        if (fseeko(ft->fp, (off_t)offset, whence) != 0) {
            int err = errno;
            nki_fail_errno(ft, err, "%s", strerror(err));
            return err;
        }
    } else {
        /* A pipe can only be moved forwards, by reading. */
        if (whence != SEEK_CUR) {
            nki_fail_errno(ft, NYK_EPERM, "file not seekable");
            return NYK_EPERM;
        }
        if (offset < 0) {
            nki_fail_errno(ft, NYK_EOF, "offset past EOF");
            return NYK_EOF;
        }
        for (int64_t i = 0; i < offset; ++i) {
            if (feof(ft->fp) || getc(ft->fp) == EOF) {
                nki_fail_errno(ft, NYK_EOF, "offset past EOF");
                return NYK_EOF;
            }
            ++ft->tell_off;
        }
    }
    ft->nyk_errno = NYK_SUCCESS;
    return NYK_SUCCESS;
}

int nki_offset_seek(nyk_format_t* ft, uint64_t byte_offset, uint64_t to_sample)
{
    unsigned channels = ft->signal.channels ? ft->signal.channels : 1;
    to_sample -= to_sample % channels;
    double bytes = (double)to_sample * ft->encoding.bits_per_sample / 8;
    if (bytes + (double)byte_offset >= 0x1p63) {
        /* No stream reaches that far, and no offset type holds it. */
        nki_fail_errno(ft, EINVAL, "%s", strerror(EINVAL));
        return EINVAL;
    }
    uint64_t whole = (uint64_t)bytes;
    if ((double)whole != bytes)
        return NYK_EOF; /* e.g. 4-bit data at an odd sample */
    return nki_seeki(ft, (int64_t)(byte_offset + whole), SEEK_SET);
}

/* ------------------------------------------------------------------------
 * Header helpers
 * ---------------------------------------------------------------------- */

int nki_check_read_params(nyk_format_t* ft, unsigned channels, nyk_rate_t rate,
                          nyk_encoding_t encoding, unsigned bits_per_sample, uint64_t num_samples,
                          nyk_bool check_length)
{
    ft->signal.length = ft->signal.length == NYK_LENGTH_IGNORE ? 0 : num_samples;

    if (ft->seekable)
        ft->data_start = nki_tell(ft);

    /* What the user asserted when opening wins over the header, except for
     * the sample size, which the data layout dictates. */
    if (channels && ft->signal.channels && ft->signal.channels != channels)
        nki_warn("`%s': overriding number of channels (%u in the header)", ft->filename, channels);
    else
        ft->signal.channels = channels;

    if (rate != 0 && ft->signal.rate != 0 && ft->signal.rate != rate)
        nki_warn("`%s': overriding sample rate (%.15g Hz in the header)", ft->filename, rate);
    else
        ft->signal.rate = rate;

    if (encoding && ft->encoding.encoding && ft->encoding.encoding != encoding)
        nki_warn("`%s': overriding encoding type", ft->filename);
    else
        ft->encoding.encoding = encoding;

    if (bits_per_sample && ft->encoding.bits_per_sample &&
        ft->encoding.bits_per_sample != bits_per_sample)
        nki_warn("`%s': overriding encoding size", ft->filename);
    ft->encoding.bits_per_sample = bits_per_sample;

    uint64_t file_length = nki_filelength(ft);
    if (bits_per_sample && check_length && file_length) {
        uint64_t data_bytes = file_length > ft->data_start ? file_length - ft->data_start : 0;
        uint64_t n = data_bytes * 8 / bits_per_sample;
        if (!ft->signal.length)
            ft->signal.length = n;
        else if (num_samples != n)
            nki_warn("`%s': file header gives the total number of samples as %llu but file "
                     "length indicates the number is in fact %llu",
                     ft->filename, (unsigned long long)num_samples, (unsigned long long)n);
    }

    if (!nyk_precision(ft->encoding.encoding, ft->encoding.bits_per_sample)) {
        nki_fail_errno(ft, EINVAL, "invalid format for this file type");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

void nki_set_signal_defaults(nyk_format_t* ft)
{
    if (!ft->signal.rate)
        ft->signal.rate = 48000;
    if (!ft->signal.precision)
        ft->signal.precision = 16;
    if (!ft->signal.channels)
        ft->signal.channels = 2;
    if (!ft->encoding.bits_per_sample)
        ft->encoding.bits_per_sample = ft->signal.precision;
    if (ft->encoding.encoding == NYK_ENCODING_UNKNOWN)
        ft->encoding.encoding = NYK_ENCODING_SIGN2;
}
