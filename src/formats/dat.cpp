/* Text data: "; Sample Rate" and "; Channels" lines, then a line per frame
 * holding its time in seconds and a value per channel on the scale -1 to
 * 1.  Eleven significant digits carry every 32-bit sample exactly. */
#define NKI_SUBSYSTEM "dat"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace
{

constexpr size_t line_bytes = 8192;
/* The header lines must come first; a few other comments may precede them. */
constexpr unsigned max_header_lines = 64;

struct priv_t {
    char line[line_bytes + 1]; /* reading: the frame being taken apart */
    // Zero is free to mean no line because a time column takes at least one character, so a real
    // position is 1 or more.
    size_t cursor;             /* reading: where its next value starts; 0 = no line */
    uint64_t frame;            /* writing: the frame being written */
    unsigned channel;          /* writing: its next channel */
    // Reading: how many values of the current line have been delivered. The line is finished when
    // this reaches the channel count.
    unsigned header_channels;
};
// The private block is used through a plain cast with no constructor run. Writing also relies on
// it starting zeroed, as dat_startwrite does not set frame or channel.
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv); }

/* False at the end of the input, or with the reason recorded. */
bool read_line(nyk_format_t* ft, priv_t* p)
{
    // A read that reports the end but left some text still counts as a line, so a last line
    // without a newline is not lost.
    if (nki_reads(ft, p->line, line_bytes))
        if (!*p->line)
            return false;
    // A line that fills the limit may have been cut short, so it is refused; the longest accepted
    // has 8191 characters.
    if (strlen(p->line) == line_bytes) {
        (void)nki_failed(ft, NYK_EHDR, "line longer than %zu characters", line_bytes);
        return false;
    }
    return true;
}

bool blank(const char* s)
{
    // Carriage returns count as blank, so empty lines in files with CR LF endings are skipped too.
    while (*s == ' ' || *s == '\t' || *s == '\r')
        ++s;
    return !*s;
}

int dat_startread(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    double rate = 0;
    unsigned channels = 0;
    for (unsigned n = 0; n < max_header_lines; ++n) {
        uint8_t c;
        if (nki_readb(ft, &c))
            break;
        // The first byte that is not a semicolon goes back, so dat_read sees the first data line
        // whole. A semicolon stays consumed, which is why the patterns below start after it.
        if (c != ';') {
            nki_unreadb(ft, c);
            break;
        }
        if (!read_line(ft, p))
            break;
        double v;
        if (sscanf(p->line, " Sample Rate %lf", &v) == 1)
            rate = v;
        else if (sscanf(p->line, " Channels %lf", &v) == 1)
            channels = v >= 1 && v <= 65535 ? (unsigned)v : 0;
    }
    // The loop stops alike at the end of the input and on an overlong line; the recorded error
    // tells them apart.
    if (ft->nyk_errno)
        return NYK_EOF;
    if (!(rate > 0) && !(ft->signal.rate > 0))
        return nki_failed(ft, NYK_EHDR, "no valid `; Sample Rate' line");
    // Mono is assumed when neither the file nor the caller gives a count. A Channels value outside
    // 1 to 65535 was turned into 0 above and ends up here too.
    if (!channels && !ft->signal.channels)
        channels = 1;
    p->cursor = 0;
    return nki_check_read_params(ft, channels, rate, NYK_ENCODING_FLOAT_TEXT, 0, 0, nyk_false);
}

// A call may end in the middle of a line: cursor and header_channels keep the place. Asked for 3
// stereo samples, it returns one frame and the left value of the next, and the following call
// resumes at the right value.
size_t dat_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* p = priv_of(ft);
    const unsigned channels = ft->signal.channels;
    size_t done = 0;
    while (done < len) {
        if (!p->cursor) {
            if (!read_line(ft, p))
                break;
            if (*p->line == ';' || blank(p->line))
                continue;
            char* end;
            // Just the end position is used; the time itself is dropped, so frames follow the
            // order of the lines.
            strtod(p->line, &end); /* the time column */
            if (end == p->line) {
                (void)nki_failed(ft, NYK_EOF, "malformed line `%.40s'", p->line);
                break;
            }
            p->cursor = (size_t)(end - p->line);
            p->header_channels = 0;
        }
        char* end;
        errno = 0;
        const double v = strtod(p->line + p->cursor, &end);
        // No number could be parsed before the line was complete. Samples converted earlier in
        // this call are still returned.
        if (end == p->line + p->cursor) {
            (void)nki_failed(ft, NYK_EOF, "a line has fewer than %u values", channels);
            break;
        }
        buf[done++] = nyk_f64_to_sample(v, ft->clips);
        p->cursor = (size_t)(end - p->line);
        // Dropping the line after the last channel means that any further columns are ignored.
        if (++p->header_channels == channels)
            p->cursor = 0;
    }
    return done;
}

int dat_startwrite(nyk_format_t* ft) noexcept
{
    char text[128];
    snprintf(text, sizeof text, "; Sample Rate %.15g\n; Channels %u\n", ft->signal.rate,
             ft->signal.channels);
    if (nki_writes(ft, text))
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

size_t dat_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* p = priv_of(ft);
    char text[64];
    for (size_t i = 0; i < len; ++i) {
        int n = 0;
        // The time opens a line, so it is printed before the first channel alone: frame 22050 at
        // 44100 Hz gives 0.5. Frame and channel persist, so a buffer may end partway through a
        // frame.
        if (p->channel == 0)
            n = snprintf(text, sizeof text, "  %15.8g ", (double)p->frame / ft->signal.rate);
        n += snprintf(text + n, sizeof text - (size_t)n, " %15.11g ",
                      nyk_sample_to_f64(buf[i], ft->clips));
        if (++p->channel == ft->signal.channels) {
            p->channel = 0;
            ++p->frame;
            // The newline overwrites the terminating zero, which is harmless because the text is
            // written by its length.
            text[n++] = '\n';
        }
        if (nki_writebuf(ft, text, (size_t)n) != (size_t)n)
            return i;
    }
    return len;
}

const char* const names[] = {"dat", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_FLOAT_TEXT, 0, 0};

} // namespace

const nyk_format_handler_t* nki_dat_format_fn(void);
const nyk_format_handler_t* nki_dat_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Textual representation of the sampled audio",
        .names = names,
        .flags = 0,
        .startread = dat_startread,
        .read = dat_read,
        .stopread = nullptr,
        .startwrite = dat_startwrite,
        .write = dat_write,
        .stopwrite = nullptr,
        .seek = nullptr,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
