/* Streams: the format handler registry and its lookups, opening inputs and
 * outputs of every kind (files, standard input and output, shell commands,
 * downloads, memory buffers), type detection by content, byte-order
 * resolution, the output encoding choice, reading, writing, seeking and
 * closing, playlists and comment lists.
 *
 * Every open failure is reported here once, at fail level; the caller gets
 * null and decides whether to go on. */
#include "nyk_i.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

extern char** environ;

#define NYK_FORMAT(name) const nyk_format_handler_t* nki_##name##_format_fn(void);
#include "formats/formats_tab.h"
#undef NYK_FORMAT

namespace
{

const nyk_format_tab_t format_tab[] = {
#define NYK_FORMAT(name) {nullptr, nki_##name##_format_fn},
#include "formats/formats_tab.h"
#undef NYK_FORMAT
    {nullptr, nullptr}};

bool registry_initialised = false;

bool readable(const nyk_format_handler_t* h) { return h->startread || h->read; }
bool writable(const nyk_format_handler_t* h) { return h->startwrite || h->write; }

/* ------------------------------------------------------------------------
 * Input sources.  Shell commands and downloads run in child processes, and
 * an input that cannot be rewound must give back the bytes looked at for
 * detection; both are handled by one stream layer of ours sitting on top of
 * the real source, so closing is always a plain fclose.
 * ---------------------------------------------------------------------- */

enum class source_owner {
    none,    /* standard input: never closed */
    file,    /* a file we opened */
    command, /* a shell command we started */
    download /* the downloader we started; pid is its process */
};

constexpr size_t detect_peek_bytes = 256;
constexpr size_t detect_seekable_bytes = 4096;

/* The layer reads the source's descriptor itself, one read at a time, as an
 * ordinary stream on a pipe does: a live source (a command, a download, a
 * named pipe) must not hold back what has arrived until a whole buffer is
 * full.  Nothing reads standard input before it is claimed, so its stdio
 * buffer holds nothing the layer would miss. */
struct source {
    FILE* inner;
    source_owner owner;
    pid_t pid;
    bool at_end; /* the source said end of file */
    size_t ahead_pos, ahead_len;
    unsigned char ahead[detect_peek_bytes];
};

ssize_t read_some(source* s, void* buf, size_t size)
{
    ssize_t n;
    while ((n = read(fileno(s->inner), buf, size)) < 0 && errno == EINTR) {
    }
    if (n == 0)
        s->at_end = true;
    return n;
}

ssize_t source_read(void* cookie, char* buf, size_t size)
{
    auto* s = static_cast<source*>(cookie);
    if (s->ahead_pos < s->ahead_len) {
        size_t n = s->ahead_len - s->ahead_pos;
        if (n > size)
            n = size;
        std::memcpy(buf, s->ahead + s->ahead_pos, n);
        s->ahead_pos += n;
        return (ssize_t)n;
    }
    return read_some(s, buf, size);
}

bool child_succeeded(pid_t pid)
{
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return r == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/* Returns -1 when the command or the downloader failed, so that fclose of
 * the outer stream reports the failure. */
int source_close(void* cookie)
{
    std::unique_ptr<source> s(static_cast<source*>(cookie));
    switch (s->owner) {
    case source_owner::none:
        return 0;
    case source_owner::file:
        return fclose(s->inner) == 0 ? 0 : -1;
    case source_owner::command:
        return pclose(s->inner) == 0 ? 0 : -1;
    case source_owner::download: {
        /* A download given up before its end may be stalled on the network,
         * and waiting for it would last as long as the downloader's own
         * time-outs; one that was read to the end has told all it will. */
        bool finished = s->at_end;
        fclose(s->inner);
        if (!finished)
            kill(s->pid, SIGTERM);
        return child_succeeded(s->pid) ? 0 : -1;
    }
    }
    return -1;
}

/* Puts our layer on top of inner; on failure inner is released as its owner
 * says and null is returned. */
FILE* wrap_source(FILE* inner, source_owner owner, pid_t pid, source** layer)
{
    auto* s = new source{inner, owner, pid, false, 0, 0, {}};
    cookie_io_functions_t io = {source_read, nullptr, nullptr, source_close};
    FILE* outer = fopencookie(s, "rb", io);
    if (!outer) {
        int err = errno;
        source_close(s);
        errno = err;
        return nullptr;
    }
    if (layer)
        *layer = s;
    return outer;
}

/* Reads up to n bytes from the real source into the layer's look-ahead so
 * that the first reads of the outer stream see them again. */
size_t peek_source(source* s, size_t n)
{
    if (n > sizeof s->ahead)
        n = sizeof s->ahead;
    size_t got = 0;
    while (got < n) {
        ssize_t r = read_some(s, s->ahead + got, n - got);
        if (r <= 0)
            break;
        got += (size_t)r;
    }
    s->ahead_len = got;
    s->ahead_pos = 0;
    return got;
}

/* Starts the downloader without a shell: the URL is one argument after
 * "--", so nothing in it is ever interpreted. */
FILE* start_download(const char* url, pid_t* pid, std::string& why)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        why = strerror(errno);
        return nullptr;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    char* argv[] = {const_cast<char*>("wget"),
                    const_cast<char*>("-q"),
                    const_cast<char*>("-O"),
                    const_cast<char*>("-"),
                    const_cast<char*>("--"),
                    const_cast<char*>(url),
                    nullptr};
    int rc = posix_spawnp(pid, "wget", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        why = std::string("cannot run the downloader `wget': ") + strerror(rc);
        return nullptr;
    }
    FILE* fp = fdopen(fds[0], "rb");
    if (!fp) {
        why = strerror(errno);
        close(fds[0]);
        child_succeeded(*pid);
    }
    return fp;
}

/* A growing memory output.  Unlike the C library's memory stream, whose
 * size is wherever the position was last left, its size is the furthest byte
 * ever written, so a handler that seeks back to patch its header keeps its
 * data.  The caller's pointers always describe the buffer (allocated with
 * malloc, zero-terminated past the end) and it is theirs after closing. */
struct growing_buffer {
    char** data;
    size_t* size;
    size_t capacity;
    off_t pos;
};

ssize_t growing_read(void* cookie, char* buf, size_t len)
{
    auto* g = static_cast<growing_buffer*>(cookie);
    if ((size_t)g->pos >= *g->size)
        return 0;
    size_t n = std::min(len, *g->size - (size_t)g->pos);
    std::memcpy(buf, *g->data + g->pos, n);
    g->pos += (off_t)n;
    return (ssize_t)n;
}

ssize_t growing_write(void* cookie, const char* buf, size_t len)
{
    auto* g = static_cast<growing_buffer*>(cookie);
    size_t end = (size_t)g->pos + len;
    if (end + 1 > g->capacity) {
        size_t cap = std::max(end + 1, g->capacity * 2);
        char* grown = static_cast<char*>(realloc(*g->data, cap));
        if (!grown) {
            errno = ENOMEM;
            return -1;
        }
        std::memset(grown + g->capacity, 0, cap - g->capacity);
        *g->data = grown;
        g->capacity = cap;
    }
    std::memcpy(*g->data + g->pos, buf, len);
    g->pos = (off_t)end;
    if (end > *g->size)
        *g->size = end;
    return (ssize_t)len;
}

int growing_seek(void* cookie, off64_t* offset, int whence)
{
    auto* g = static_cast<growing_buffer*>(cookie);
    off64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? g->pos : (off64_t)*g->size;
    off64_t target = base + *offset;
    if (target < 0) {
        errno = EINVAL;
        return -1;
    }
    g->pos = (off_t)target;
    *offset = target;
    return 0;
}

int growing_close(void* cookie)
{
    delete static_cast<growing_buffer*>(cookie);
    return 0;
}

FILE* open_growing_buffer(char** data, size_t* size)
{
    *data = static_cast<char*>(calloc(1, 1));
    *size = 0;
    if (!*data)
        return nullptr;
    auto* g = new growing_buffer{data, size, 1, 0};
    cookie_io_functions_t io = {growing_read, growing_write, growing_seek, growing_close};
    FILE* fp = fopencookie(g, "w+b", io);
    if (!fp) {
        delete g;
        free(*data);
        *data = nullptr;
    }
    return fp;
}

struct opened_source {
    FILE* fp = nullptr;
    source* layer = nullptr; /* set when fp is our layer */
    nki_io_type io_type = nki_io_file;
    bool is_stdin = false;
};

/* Opens a named input the three ways a path can ask for: "|command", a URL,
 * or a file (never through a shell).  On failure fp is null and why says
 * what went wrong. */
opened_source open_named_source(const char* path, std::string& why)
{
    opened_source src;
    if (path[0] == '|') {
        src.io_type = nki_io_pipe;
        /* Close-on-exec, so that no later child (a downloader, another
         * command) holds this pipe open and keeps the command from seeing
         * its reader go away. */
        FILE* inner = popen(path + 1, "re");
        if (!inner) {
            why = strerror(errno ? errno : ENOMEM);
            return src;
        }
        src.fp = wrap_source(inner, source_owner::command, -1, &src.layer);
    } else if (nki_is_url(path)) {
        src.io_type = nki_io_url;
        pid_t pid = -1;
        FILE* inner = start_download(path, &pid, why);
        if (!inner)
            return src;
        src.fp = wrap_source(inner, source_owner::download, pid, &src.layer);
    } else {
        src.fp = fopen(path, "rbe"); /* not inherited by commands we start */
        if (src.fp) {
            struct stat st;
            if (fstat(fileno(src.fp), &st) == 0 && S_ISDIR(st.st_mode)) {
                fclose(src.fp);
                src.fp = nullptr;
                errno = EISDIR;
            }
        }
    }
    if (!src.fp && why.empty())
        why = strerror(errno);
    return src;
}

bool is_regular(FILE* fp)
{
    struct stat st;
    int fd = fileno(fp);
    return fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
}

/* ------------------------------------------------------------------------
 * Content detection: the first rule that matches names the type.
 * ---------------------------------------------------------------------- */

struct magic_test {
    size_t offset;
    size_t length;               /* 0 = no test */
    const char* alternatives[7]; /* any one of them, all of the same length */
};

struct magic_rule {
    const char* type;
    magic_test tests[2];     /* all must hold */
    const char* only_if_ext; /* rule applies only to paths with this extension */
};

const magic_rule magic_rules[] = {
    {"voc", {{0, 20, {"Creative Voice File\x1A"}}}, nullptr},
    {"smp", {{0, 17, {"SOUND SAMPLE DATA"}}}, nullptr},
    {"wve", {{0, 15, {"ALawSoundFile**"}}}, nullptr},
    {"gsrt", {{16, 9, {"ring.bin\0"}}}, nullptr},
    {"amr-wb", {{0, 9, {"#!AMR-WB\n"}}}, nullptr},
    {"prc", {{0, 8, {"\x37\x00\x00\x10\x6D\x00\x00\x10"}}}, nullptr},
    {"sph", {{0, 7, {"NIST_1A"}}}, nullptr},
    {"amr-nb", {{0, 6, {"#!AMR\n"}}}, nullptr},
    {"txw", {{0, 6, {"LM8953"}}}, nullptr},
    {"sndt", {{0, 6, {"SOUND\x1A"}}}, nullptr},
    {"vorbis", {{0, 4, {"OggS"}}, {29, 6, {"vorbis"}}}, nullptr},
    {"opus", {{0, 4, {"OggS"}}, {28, 8, {"OpusHead"}}}, nullptr},
    {"speex", {{0, 4, {"OggS"}}, {28, 6, {"Speex\0"}}}, nullptr},
    {"hcom", {{65, 4, {"FSSD"}}, {128, 4, {"HCOM"}}}, nullptr},
    {"wav", {{0, 4, {"RIFF", "RIFX", "RF64"}}, {8, 4, {"WAVE"}}}, nullptr},
    {"aiff", {{0, 4, {"FORM"}}, {8, 4, {"AIFF"}}}, nullptr},
    {"aifc", {{0, 4, {"FORM"}}, {8, 4, {"AIFC"}}}, nullptr},
    {"8svx", {{0, 4, {"FORM"}}, {8, 4, {"8SVX"}}}, nullptr},
    {"maud", {{0, 4, {"FORM"}}, {8, 4, {"MAUD"}}}, nullptr},
    {"xa", {{0, 4, {"XA\0\0", "XAI\0", "XAJ\0"}}}, nullptr},
    {"au", {{0, 4, {".snd", "dns.", "\0ds.", ".sd\0"}}}, nullptr},
    {"flac", {{0, 4, {"fLaC"}}}, nullptr},
    {"avr", {{0, 4, {"2BIT"}}}, nullptr},
    {"caf", {{0, 4, {"caff"}}}, nullptr},
    {"wv", {{0, 4, {"wvpk"}}}, nullptr},
    {"paf", {{0, 4, {" paf"}}}, nullptr},
    {"sf",
     {{0,
       4,
       {"\x64\xA3\x01\x00", "\x00\x01\xA3\x64", "\x64\xA3\x02\x00", "\x00\x02\xA3\x64",
        "\x64\xA3\x03\x00", "\x00\x03\xA3\x64", "\x64\xA3\x04\x00"}}},
     nullptr},
    {"nyk", {{0, 4, {".NyK", "KyN."}}}, nullptr},
    /* Headerless 8-bit Sounder data has no magic; this weak test is kept to
     * files that call themselves .snd. */
    {"sndr", {{0, 2, {"\0\0"}}, {7, 1, {"\0"}}}, "snd"},
};

bool test_holds(const magic_test& t, const unsigned char* data, size_t len)
{
    if (!t.length)
        return true;
    if (len < t.offset + t.length)
        return false;
    for (const char* alt : t.alternatives)
        if (alt && std::memcmp(data + t.offset, alt, t.length) == 0)
            return true;
    return false;
}

const char* detect_type(const unsigned char* data, size_t len, const char* path)
{
    for (const magic_rule& rule : magic_rules) {
        if (rule.only_if_ext) {
            const char* ext = nki_find_file_extension(path);
            if (!ext || nki_strcasecmp(ext, rule.only_if_ext))
                continue;
        }
        if (test_holds(rule.tests[0], data, len) && test_holds(rule.tests[1], data, len))
            return rule.type;
    }
    return nullptr;
}

/* ------------------------------------------------------------------------
 * Stream records
 * ---------------------------------------------------------------------- */

/* The record handed out is the first member of this one, so that what only
 * this module needs travels with the stream without widening the public
 * record. */
struct stream_record {
    nyk_format_t ft;
    char* io_buffer; /* the buffer of fp; freed once fp is closed */
    /* An output that replaces an existing file is written to this sibling
     * and renamed over the original only when it closes successfully. */
    char* replacement;
    char* replace_target; /* what the replacement is renamed to, if not filename */
    bool owns_path;       /* an output file this stream created or replaces */
};
static_assert(std::is_standard_layout_v<stream_record>);

stream_record* record_of(nyk_format_t* ft) { return reinterpret_cast<stream_record*>(ft); }

nyk_format_t* new_stream()
{
    return &static_cast<stream_record*>(nki_calloc(1, sizeof(stream_record)))->ft;
}

/* The C library ignores the size asked of setvbuf unless it is also given
 * the buffer, so the buffer is ours.  Standard input and output outlive
 * their stream (and are claimed once per process): theirs is never freed. */
constexpr size_t regular_file_buffer_bytes = 1024 * 1024;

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

/* Returns what fclose said; standard input and output stay open. */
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

/* Owns a stream being opened; whatever is not released is undone. */
struct stream_under_construction {
    nyk_format_t* ft = new_stream();
    const char* created_path = nullptr; /* an output file we created */
    char** memstream_buffer = nullptr;
    size_t* memstream_size = nullptr;

    ~stream_under_construction()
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
    nyk_format_t* release()
    {
        nyk_format_t* r = ft;
        ft = nullptr;
        return r;
    }
};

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

/* What every stream holds before its handler starts: the caller's view of
 * the signal and encoding (an encoding not given is wholly unknown) and the
 * resolved orders. */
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

/* Records why the signal cannot be used; false then. */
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

/* ------------------------------------------------------------------------
 * Output signal and encoding choice
 * ---------------------------------------------------------------------- */

/* Walks a write-format list: an encoding, its sizes, 0; ...; 0. */
template <typename Fn> void for_each_encoding(const unsigned* list, Fn fn)
{
    while (*list) {
        nyk_encoding_t e = (nyk_encoding_t)*list++;
        const unsigned* sizes = list;
        while (*list)
            ++list;
        ++list;
        if (fn(e, sizes))
            return;
    }
}

bool is_lossy(nyk_encoding_t e)
{
    if ((unsigned)e >= NYK_ENCODINGS)
        return false;
    return nyk_get_encodings_info()[e].flags & (nyk_encodings_lossy1 | nyk_encodings_lossy2);
}

void choose_rate(nyk_format_t* ft, const char* name)
{
    const nyk_rate_t* rates = ft->handler.write_rates;
    nyk_rate_t& rate = ft->signal.rate;
    if (!rates) {
        if (rate == 0)
            rate = 48000;
        return;
    }
    if (rate == 0) {
        rate = rates[0];
        return;
    }
    nyk_rate_t above = 0, largest = 0;
    for (const nyk_rate_t* r = rates; *r; ++r) {
        if (*r == rate)
            return;
        if (*r > rate && (above == 0 || *r < above))
            above = *r;
        if (*r > largest)
            largest = *r;
    }
    nyk_rate_t chosen = above ? above : largest;
    nki_warn("%s can't encode at %gHz; using %gHz", name, rate, chosen);
    rate = chosen;
}

void choose_channels(nyk_format_t* ft, const char* name)
{
    unsigned flags = ft->handler.flags;
    unsigned& ch = ft->signal.channels;
    if (!(flags & NYK_FILE_CHANNEL_MASK)) {
        if (ch == 0)
            ch = 1;
        return;
    }
    bool can1 = flags & NYK_FILE_1_CHANNEL, can2 = flags & NYK_FILE_2_CHANNELS,
         can4 = flags & NYK_FILE_4_CHANNELS;
    if (ch == 1 && !can1) {
        ch = can2 ? 2 : 4;
        nki_warn("%s can't encode mono; setting channels to %u", name, ch);
    } else if (ch == 2 && !can2) {
        ch = can4 ? 4 : 1;
        nki_warn("%s can't encode stereo; setting channels to %u", name, ch);
    } else if (ch == 4 && !can4) {
        ch = can2 ? 2 : 1;
        nki_warn("%s can't encode quad; setting channels to %u", name, ch);
    }
}

void choose_encoding(nyk_format_t* ft, const char* name)
{
    const unsigned* list = ft->handler.write_formats;
    nyk_encodinginfo_t& enc = ft->encoding;
    unsigned precision = ft->signal.precision;

    if (enc.encoding != NYK_ENCODING_UNKNOWN) {
        const unsigned* sizes = nullptr;
        for_each_encoding(list, [&](nyk_encoding_t e, const unsigned* s) {
            if (e == enc.encoding)
                sizes = s;
            return sizes != nullptr;
        });
        if (!sizes) {
            nki_warn("%s can't encode %s", name, nki_encoding_desc(enc.encoding));
            enc.encoding = NYK_ENCODING_UNKNOWN;
        } else {
            unsigned picked = 0, best_prec = 0, highest = 0;
            bool fits = false, given_listed = false;
            for (const unsigned* s = sizes; *s; ++s) {
                unsigned p = nyk_precision(enc.encoding, *s);
                if (p >= precision && (!fits || *s < picked)) {
                    picked = *s;
                    fits = true;
                }
                if (p > best_prec) {
                    best_prec = p;
                    highest = *s;
                }
                given_listed |= *s == enc.bits_per_sample;
            }
            if (!fits)
                picked = highest;
            if (enc.bits_per_sample && !given_listed) {
                nki_warn("%s can't encode %s to %u-bit", name, nki_encoding_desc(enc.encoding),
                         enc.bits_per_sample);
                enc.bits_per_sample = picked;
            } else if (!enc.bits_per_sample) {
                enc.bits_per_sample = picked;
            }
            goto done;
        }
    }

    if (enc.bits_per_sample) {
        nyk_encoding_t found = NYK_ENCODING_UNKNOWN;
        for_each_encoding(list, [&](nyk_encoding_t e, const unsigned* s) {
            for (; *s; ++s)
                if (*s == enc.bits_per_sample)
                    found = e;
            return found != NYK_ENCODING_UNKNOWN;
        });
        if (found != NYK_ENCODING_UNKNOWN) {
            enc.encoding = found;
            goto done;
        }
        nki_warn("%s can't encode to %u-bit", name, enc.bits_per_sample);
        enc.bits_per_sample = 0;
    }

    {
        /* Lossless first: the smallest size that keeps the precision. */
        nyk_encoding_t best_e = NYK_ENCODING_UNKNOWN;
        unsigned best_size = 0;
        for_each_encoding(list, [&](nyk_encoding_t e, const unsigned* s) {
            if (is_lossy(e))
                return false;
            for (; *s; ++s)
                if (nyk_precision(e, *s) >= precision &&
                    (best_e == NYK_ENCODING_UNKNOWN || *s < best_size)) {
                    best_e = e;
                    best_size = *s;
                }
            return false;
        });
        if (best_e != NYK_ENCODING_UNKNOWN) {
            enc.encoding = best_e;
            enc.bits_per_sample = best_size;
            goto done;
        }
    }

    {
        /* Anything, lossy or without sizes (tried with size 0); failing that
         * the most precise pair.  A pair of precision 0 is no encoding at all
         * and is never taken, even when the caller asked for no precision. */
        nyk_encoding_t taken_e = NYK_ENCODING_UNKNOWN, high_e = NYK_ENCODING_UNKNOWN;
        unsigned taken_size = 0, high_size = 0, high_prec = 0;
        bool taken = false;
        for_each_encoding(list, [&](nyk_encoding_t e, const unsigned* s) {
            for (;; ++s) {
                unsigned p = nyk_precision(e, *s);
                if (p && p >= precision && (!taken || *s < taken_size)) {
                    taken = true;
                    taken_e = e;
                    taken_size = *s;
                } else if (p > high_prec) {
                    high_prec = p;
                    high_e = e;
                    high_size = *s;
                }
                if (!*s)
                    break;
            }
            return false;
        });
        enc.encoding = taken ? taken_e : high_e;
        enc.bits_per_sample = taken ? taken_size : high_size;
    }

done:
    ft->signal.precision = nyk_precision(enc.encoding, enc.bits_per_sample);
}

void choose_output(nyk_format_t* ft)
{
    const char* name = ft->handler.names[0];
    choose_rate(ft, name);
    choose_channels(ft, name);
    if (ft->handler.write_formats)
        choose_encoding(ft, name);
}

/* ------------------------------------------------------------------------
 * Opening
 * ---------------------------------------------------------------------- */

enum class input_kind { path, memory };

nyk_format_t* open_read(const char* path, void* buffer, size_t buffer_size, input_kind kind,
                        const nyk_signalinfo_t* signal, const nyk_encodinginfo_t* encoding,
                        const char* filetype)
{
    nyk_globals_t* g = nyk_get_globals();
    size_t bufsize = g->input_bufsiz ? g->input_bufsiz : g->bufsiz;
    stream_under_construction guard;
    nyk_format_t* ft = guard.ft;
    bool is_stdin = false;
    const nyk_format_handler_t* handler = nullptr;

    if (filetype) {
        handler = nyk_find_format(filetype, nyk_false);
        if (!handler) {
            nki_fail("no handler for given file type `%s'", filetype);
            return nullptr;
        }
        ft->handler = *handler;
    }

    if (!handler || !(handler->flags & NYK_FILE_OWN_IO)) {
        source* layer = nullptr;
        bool want_detection = !filetype;
        if (kind == input_kind::memory) {
            ft->fp = fmemopen(buffer, buffer_size, "rb");
            if (!ft->fp) {
                nki_fail("can't open input %s `%s': %s", "file", path, strerror(errno));
                return nullptr;
            }
            ft->seekable = nyk_true; /* a memory buffer can always be repositioned */
        } else if (!strcmp(path, "-")) {
            if (g->stdin_in_use_by) {
                nki_fail("`-' (stdin) already in use by `%s'", g->stdin_in_use_by);
                return nullptr;
            }
            g->stdin_in_use_by = "audio input";
            is_stdin = true;
            ft->fp = stdin;
            ft->seekable = is_regular(stdin) ? nyk_true : nyk_false;
            if (!ft->seekable && want_detection && bufsize >= detect_peek_bytes)
                ft->fp = wrap_source(stdin, source_owner::none, -1, &layer);
        } else {
            std::string why;
            opened_source src = open_named_source(path, why);
            ft->io_type = src.io_type;
            if (!src.fp) {
                nki_fail("can't open input %s `%s': %s", type_word(ft, false), path, why.c_str());
                return nullptr;
            }
            ft->fp = src.fp;
            layer = src.layer;
            ft->seekable = !layer && is_regular(ft->fp) ? nyk_true : nyk_false;
            if (!ft->seekable && !layer && want_detection && bufsize >= detect_peek_bytes) {
                /* a named pipe or a device node */
                ft->fp = wrap_source(ft->fp, source_owner::file, -1, &layer);
            }
        }
        if (!ft->fp) {
            nki_fail("can't open input %s `%s': %s", type_word(ft, is_stdin), path,
                     strerror(errno));
            return nullptr;
        }
        if (!set_buffer(ft, is_regular(ft->fp) && !is_stdin
                                ? std::max(bufsize, regular_file_buffer_bytes)
                                : bufsize)) {
            nki_fail("Can't set read buffer");
            return nullptr;
        }

        if (want_detection) {
            const char* detected = nullptr;
            if (ft->seekable) {
                unsigned char data[detect_seekable_bytes];
                size_t len = nki_readbuf(ft, data, sizeof data);
                detected = detect_type(data, len, path);
                nki_rewind(ft);
            } else if (layer && bufsize >= detect_peek_bytes) {
                size_t len = peek_source(layer, detect_peek_bytes);
                detected = detect_type(layer->ahead, len, path);
                ft->tell_off = 0;
            }
            if (detected) {
                nki_report("detected file format type `%s'", detected);
                filetype = detected;
                handler = nyk_find_format(filetype, nyk_false);
                if (!handler) {
                    nki_fail("no handler for detected file type `%s'", filetype);
                    return nullptr;
                }
            } else {
                if (ft->io_type == nki_io_pipe) {
                    nki_report("assuming input pipe `%s' has file-type `nyk'", path);
                    filetype = "nyk";
                } else {
                    filetype = nki_find_file_extension(path);
                    if (!filetype) {
                        nki_fail("can't determine type of %s `%s'", type_word(ft, is_stdin), path);
                        return nullptr;
                    }
                }
                handler = nyk_find_format(filetype, nyk_true);
                if (!handler) {
                    nki_fail("no handler for file extension `%s'", filetype);
                    return nullptr;
                }
            }
            ft->handler = *handler;
            if (handler->flags & NYK_FILE_OWN_IO)
                close_fp(ft);
        }
    }

    if (!readable(&ft->handler)) {
        nki_fail("file type `%s' isn't readable", filetype);
        return nullptr;
    }

    describe_stream(ft, 'r', filetype, path, signal, encoding);

    if ((ft->handler.flags & NYK_FILE_DEVICE) && !(ft->handler.flags & NYK_FILE_VIRTUAL))
        nki_set_signal_defaults(ft);

    ft->priv = nki_calloc(1, ft->handler.priv_size);
    const char* word = type_word(ft, is_stdin);
    if (ft->handler.startread && ft->handler.startread(ft) != NYK_SUCCESS) {
        nki_fail("can't open input %s `%s': %s", word, ft->filename, ft->nyk_errstr);
        return nullptr;
    }

    if (unsigned p = nyk_precision(ft->encoding.encoding, ft->encoding.bits_per_sample))
        ft->signal.precision = p;
    if (!(ft->handler.flags & NYK_FILE_VIRTUAL) && ft->signal.channels == 0)
        ft->signal.channels = 1;

    if (!check_format(ft)) {
        nki_fail("bad input format for %s `%s': %s", word, ft->filename, ft->nyk_errstr);
        /* The handler started: let it release what it holds. */
        if (ft->handler.stopread)
            ft->handler.stopread(ft);
        return nullptr;
    }

    if (signal) {
        if (signal->rate != 0 && signal->rate != ft->signal.rate)
            nki_warn("can't set sample rate %g; using %g", signal->rate, ft->signal.rate);
        if (signal->channels != 0 && signal->channels != ft->signal.channels)
            nki_warn("can't set %u channels; using %u", signal->channels, ft->signal.channels);
    }
    return guard.release();
}

enum class output_kind { path, memory, memstream };

/* Creates a sibling of an existing regular file to write its replacement
 * in, with the original's permissions and owner, so that a run that fails
 * leaves the original as it was.  A symbolic link is followed, so that the
 * file it names is replaced and the link stays; *target then holds the
 * path to rename over.  Returns -1 when the file cannot be replaced that
 * way (a hard link, another owner, a directory we cannot write): it is then
 * truncated in place as before. */
int open_replacement(const char* path, const struct stat& st, char** replacement, char** target)
{
    struct stat lst;
    if (lstat(path, &lst) != 0 || st.st_nlink != 1)
        return -1;
    if (st.st_uid != geteuid() && geteuid() != 0)
        return -1;
    std::string name = path;
    if (S_ISLNK(lst.st_mode)) {
        char* real = realpath(path, nullptr);
        if (!real)
            return -1;
        name = real;
        free(real);
    } else if (!S_ISREG(lst.st_mode)) {
        return -1;
    }
    size_t slash = name.rfind('/');
    std::string dir = slash == std::string::npos ? "" : name.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? name : name.substr(slash + 1);
    std::string tmpl = dir + "." + base + ".nyk-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fchmod(fd, st.st_mode & 07777) != 0 ||
        ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
         fchown(fd, st.st_uid, st.st_gid) != 0)) {
        close(fd);
        unlink(buf.data());
        return -1;
    }
    *replacement = nki_strdup(buf.data());
    if (S_ISLNK(lst.st_mode))
        *target = nki_strdup(name.c_str());
    return fd;
}

/* Opens a file for writing, asking before an existing regular file is
 * replaced; *created tells whether the file is new (and may be removed
 * again if the open fails later), *replacement names the sibling that
 * replaces an existing file on a successful close. */
FILE* open_output_file(const char* path, nyk_overwrite_permitted_t overwrite_permitted,
                       bool* created, bool* denied, char** replacement, char** target)
{
    *created = *denied = false;
    *replacement = *target = nullptr;
    bool fifo = false;
    int fd = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        *created = true;
    } else if (errno == EEXIST) {
        struct stat st;
        bool known = stat(path, &st) == 0;
        bool regular = known && S_ISREG(st.st_mode);
        if (regular && overwrite_permitted && !overwrite_permitted(path)) {
            *denied = true;
            return nullptr;
        }
        if (regular)
            fd = open_replacement(path, st, replacement, target);
        /* A named pipe is only written: opened for reading too, the stream
         * would be a reader of its own pipe, so that a reader that never
         * comes or goes away would leave it blocked for ever instead of
         * waiting for a reader at open and being told when it leaves. */
        fifo = known && S_ISFIFO(st.st_mode);
        if (fd < 0)
            fd = open(path, (fifo ? O_WRONLY : O_RDWR) | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
    if (fd < 0)
        return nullptr;
    FILE* fp = fdopen(fd, fifo ? "wb" : "w+b");
    if (!fp) {
        int err = errno;
        close(fd);
        if (*created)
            unlink(path);
        if (*replacement) {
            unlink(*replacement);
            nki_free(*replacement);
            nki_free(*target);
            *replacement = *target = nullptr;
        }
        *created = false;
        errno = err;
    }
    return fp;
}

nyk_format_t* open_write(const char* path, output_kind kind, void* buffer, size_t buffer_size,
                         char** buffer_ptr, size_t* buffer_size_ptr, const nyk_signalinfo_t* signal,
                         const nyk_encodinginfo_t* encoding, const char* filetype,
                         const nyk_oob_t* oob, nyk_overwrite_permitted_t overwrite_permitted)
{
    nyk_globals_t* g = nyk_get_globals();
    if (!path || !signal) {
        nki_fail("must specify file name and signal parameters to write file");
        return nullptr;
    }
    const char* chosen_type = nullptr;
    const nyk_format_handler_t* handler = nyk_write_handler(path, filetype, &chosen_type);
    if (!handler)
        return nullptr;

    stream_under_construction guard;
    nyk_format_t* ft = guard.ft;
    ft->handler = *handler;

    if (!(handler->flags & NYK_FILE_OWN_IO)) {
        if (kind == output_kind::path && !strcmp(path, "-")) {
            if (g->stdout_in_use_by) {
                nki_fail("`-' (stdout) already in use by `%s'", g->stdout_in_use_by);
                return nullptr;
            }
            g->stdout_in_use_by = "audio output";
            ft->fp = stdout;
        } else if (kind == output_kind::memory) {
            ft->fp = fmemopen(buffer, buffer_size, "w+b");
        } else if (kind == output_kind::memstream) {
            ft->fp = open_growing_buffer(buffer_ptr, buffer_size_ptr);
            if (ft->fp) {
                guard.memstream_buffer = buffer_ptr;
                guard.memstream_size = buffer_size_ptr;
            }
        } else {
            bool created = false, denied = false;
            ft->fp = open_output_file(path, overwrite_permitted, &created, &denied,
                                      &record_of(ft)->replacement, &record_of(ft)->replace_target);
            if (denied) {
                nki_fail("permission to overwrite `%s' denied", path);
                return nullptr;
            }
            if (created)
                guard.created_path = path;
            /* Only a regular file is ours to remove: a device or a named
             * pipe that was written to stays whatever becomes of the run. */
            record_of(ft)->owns_path = ft->fp && is_regular(ft->fp);
        }
        if (!ft->fp) {
            nki_fail("can't open output file `%s': %s", path, strerror(errno));
            return nullptr;
        }
        /* Regular files get at least 1 MiB: with small buffers the cost of
         * the write calls alone dominates a conversion.  Pipes and devices
         * keep the size asked, which bounds their latency. */
        size_t const size = kind == output_kind::path && is_regular(ft->fp)
                                ? std::max<size_t>(g->bufsiz, regular_file_buffer_bytes)
                                : g->bufsiz;
        if (!set_buffer(ft, size)) {
            nki_fail("Can't set write buffer");
            return nullptr;
        }
        ft->seekable = (kind != output_kind::path || is_regular(ft->fp)) ? nyk_true : nyk_false;
    }

    describe_stream(ft, 'w', chosen_type, path, signal, encoding);

    if (oob) {
        ft->oob = *oob;
        ft->oob.comments = nyk_copy_comments(oob->comments);
    }

    choose_output(ft);

    /* A length counted for the caller's signal is converted to ours; the
     * reserved values (unknown, ignore) are not counts and stay as they are. */
    uint64_t& length = ft->signal.length;
    if (signal->rate != 0 && signal->channels != 0 && nki_length_known(length)) {
        double scaled = (double)length * ft->signal.rate / signal->rate * ft->signal.channels /
                            signal->channels +
                        .5;
        length = scaled < 1.8e19 ? (uint64_t)scaled : NYK_LENGTH_UNKNOWN;
    }

    if ((ft->handler.flags & NYK_FILE_REWRITE_HEADER) && strcmp(ft->filetype, "nyk") != 0 &&
        length == 0 && !ft->seekable)
        nki_warn("can't seek in output file `%s'; length in file header will be unspecified",
                 ft->filename);

    ft->priv = nki_calloc(1, ft->handler.priv_size);
    if (ft->handler.startwrite && ft->handler.startwrite(ft) != NYK_SUCCESS) {
        nki_fail("can't open output file `%s': %s", ft->filename, ft->nyk_errstr);
        return nullptr;
    }
    if (!check_format(ft)) {
        nki_fail("bad format for output file `%s': %s", ft->filename, ft->nyk_errstr);
        if (ft->handler.stopwrite)
            ft->handler.stopwrite(ft);
        return nullptr;
    }
    if (ft->handler.flags & NYK_FILE_DEVICE) {
        if (signal->rate != 0 && signal->rate != ft->signal.rate)
            nki_report("can't set sample rate %g; using %g", signal->rate, ft->signal.rate);
        if (signal->channels != 0 && signal->channels != ft->signal.channels)
            nki_report("can't set %u channels; using %u", signal->channels, ft->signal.channels);
    }
    guard.memstream_buffer = nullptr;
    guard.created_path = nullptr;
    return guard.release();
}

/* ------------------------------------------------------------------------
 * Playlists
 * ---------------------------------------------------------------------- */

enum class playlist_kind { none, m3u, pls };

playlist_kind kind_of_playlist(const std::string& name)
{
    if (!name.empty() && name[0] == '|')
        return playlist_kind::none;
    auto ends_with = [&](const char* ext) {
        size_t n = strlen(ext);
        return name.size() >= n && !nki_strcasecmp(name.c_str() + name.size() - n, ext);
    };
    if (ends_with(".m3u"))
        return playlist_kind::m3u;
    if (ends_with(".pls"))
        return playlist_kind::pls;
    size_t q = name.rfind('?');
    if (q != std::string::npos)
        return kind_of_playlist(name.substr(0, q)); /* a URL with a query string */
    return playlist_kind::none;
}

/* Playlists may name playlists; a list that names itself (or a cycle of
 * them) must end somewhere. */
constexpr int max_playlist_depth = 16;
int playlist_depth = 0;

int parse_playlist(nyk_playlist_callback_t callback, void* p, const char* listname)
{
    bool pls = kind_of_playlist(listname) == playlist_kind::pls;
    int comment_char = pls ? ';' : '#';
    std::string dir(listname);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);

    std::string why;
    opened_source src = open_named_source(listname, why);
    if (!src.fp) {
        nki_fail("Can't open playlist file `%s': %s", listname, why.c_str());
        return NYK_EOF;
    }
    FILE* fp = src.fp;
    bool stopped = false;
    int c = getc(fp);
    std::string line;
    line.reserve(100);
    while (c != EOF && !stopped) {
        while (c != EOF && isspace(c))
            c = getc(fp);
        if (c == EOF)
            break;
        line.clear();
        bool comment = false;
        while (c != EOF && c != '\r' && c != '\n') {
            if (c == comment_char)
                comment = true;
            if (!comment)
                line += (char)c;
            c = getc(fp);
        }
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\f'))
            line.pop_back();

        const char* entry = line.c_str();
        if (pls) {
            char dummy;
            if (nki_strncasecmp(entry, "file", 4) || sscanf(entry + 4, "%*u=%c", &dummy) != 1)
                continue;
            const char* eq = strchr(entry + 5, '=');
            if (!eq)
                continue;
            entry = eq + 1;
        }
        if (!*entry)
            continue;
        std::string name;
        if (dir.empty() || nki_is_url(entry) || entry[0] == '/')
            name = entry;
        else
            name = dir + "/" + entry;
        if (nyk_is_playlist(name.c_str())) {
            if (playlist_depth >= max_playlist_depth)
                nki_fail("playlist `%s' nests other playlists too deeply", listname);
            else {
                ++playlist_depth;
                parse_playlist(callback, p, name.c_str());
                --playlist_depth;
            }
        } else if (callback(p, name.c_str())) {
            stopped = true;
        }
    }

    int result = NYK_SUCCESS;
    if (ferror(fp)) {
        nki_fail("error reading playlist file `%s': %s", listname, strerror(errno));
        result = NYK_EOF;
    }
    /* A download cut short by the caller stopping is not a failure of it. */
    bool download_failed = fclose(fp) != 0 && src.io_type == nki_io_url && !stopped;
    if (result == NYK_SUCCESS && download_failed) {
        nki_fail("error reading playlist file URL `%s'", listname);
        result = NYK_EOF;
    }
    return result;
}

} // namespace

/* ------------------------------------------------------------------------
 * Registry
 * ---------------------------------------------------------------------- */

int nyk_format_init(void)
{
    if (registry_initialised)
        return NYK_EOF;
    registry_initialised = true;
    return NYK_SUCCESS;
}

void nyk_format_quit(void) {}

const nyk_format_tab_t* nyk_get_format_fns(void) { return format_tab; }

const nyk_format_handler_t* nyk_find_format(const char* name, nyk_bool no_dev)
{
    if (!name)
        return nullptr;
    std::string wanted(name);
    wanted = wanted.substr(0, wanted.find(';')); /* "audio/mpeg; ..." */
    for (const nyk_format_tab_t* t = format_tab; t->fn; ++t) {
        const nyk_format_handler_t* h = t->fn();
        if (no_dev && (h->flags & NYK_FILE_DEVICE))
            continue;
        for (const char* const* n = h->names; *n; ++n)
            if (!nki_strcasecmp(*n, wanted.c_str()))
                return h;
    }
    registry_initialised = true;
    return nullptr;
}

const nyk_format_handler_t* nyk_write_handler(const char* path, const char* filetype,
                                              const char** filetype1)
{
    const char* type = filetype;
    bool from_path = false;
    if (!type) {
        if (!path)
            return nullptr;
        type = nki_find_file_extension(path);
        if (!type) {
            if (filetype1)
                nki_fail("can't determine type of `%s'", path);
            return nullptr;
        }
        from_path = true;
    }
    const nyk_format_handler_t* h = nyk_find_format(type, from_path ? nyk_true : nyk_false);
    if (!h) {
        if (filetype1) {
            if (from_path)
                nki_fail("no handler for file extension `%s'", type);
            else
                nki_fail("no handler for given file type `%s'", type);
        }
        return nullptr;
    }
    if (!writable(h)) {
        if (filetype1)
            nki_fail("file type `%s' isn't writable", type);
        return nullptr;
    }
    if (filetype1)
        *filetype1 = type;
    return h;
}

nyk_bool nyk_format_supports_encoding(const char* path, const char* filetype,
                                      const nyk_encodinginfo_t* encoding)
{
    const char* type = filetype ? filetype : nki_find_file_extension(path);
    if (!type)
        return nyk_false;
    const nyk_format_handler_t* h = nyk_find_format(type, filetype ? nyk_false : nyk_true);
    if (!h || !h->write_formats)
        return nyk_false;
    nyk_bool result = nyk_false;
    for_each_encoding(h->write_formats, [&](nyk_encoding_t e, const unsigned* s) {
        if (e != encoding->encoding)
            return false;
        if (!*s)
            result = encoding->bits_per_sample == 0 ? nyk_true : nyk_false;
        for (; *s; ++s)
            if (*s == encoding->bits_per_sample)
                result = nyk_true;
        return true;
    });
    return result;
}

/* ------------------------------------------------------------------------
 * Streams
 * ---------------------------------------------------------------------- */

nyk_format_t* nyk_open_read(const char* path, const nyk_signalinfo_t* signal,
                            const nyk_encodinginfo_t* encoding, const char* filetype)
{
    if (!path) {
        nki_fail("can't open input file `(null)': %s", strerror(EINVAL));
        return nullptr;
    }
    return open_read(path, nullptr, 0, input_kind::path, signal, encoding, filetype);
}

nyk_format_t* nyk_open_mem_read(void* buffer, size_t buffer_size, const nyk_signalinfo_t* signal,
                                const nyk_encodinginfo_t* encoding, const char* filetype)
{
    return open_read("", buffer, buffer_size, input_kind::memory, signal, encoding, filetype);
}

nyk_format_t* nyk_open_write(const char* path, const nyk_signalinfo_t* signal,
                             const nyk_encodinginfo_t* encoding, const char* filetype,
                             const nyk_oob_t* oob, nyk_overwrite_permitted_t overwrite_permitted)
{
    return open_write(path, output_kind::path, nullptr, 0, nullptr, nullptr, signal, encoding,
                      filetype, oob, overwrite_permitted);
}

nyk_format_t* nyk_open_mem_write(void* buffer, size_t buffer_size, const nyk_signalinfo_t* signal,
                                 const nyk_encodinginfo_t* encoding, const char* filetype,
                                 const nyk_oob_t* oob)
{
    return open_write("", output_kind::memory, buffer, buffer_size, nullptr, nullptr, signal,
                      encoding, filetype, oob, nullptr);
}

nyk_format_t* nyk_open_memstream_write(char** buffer_ptr, size_t* buffer_size_ptr,
                                       const nyk_signalinfo_t* signal,
                                       const nyk_encodinginfo_t* encoding, const char* filetype,
                                       const nyk_oob_t* oob)
{
    return open_write("", output_kind::memstream, nullptr, 0, buffer_ptr, buffer_size_ptr, signal,
                      encoding, filetype, oob, nullptr);
}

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

nyk_bool nyk_is_playlist(const char* filename)
{
    return kind_of_playlist(filename) != playlist_kind::none ? nyk_true : nyk_false;
}

int nyk_parse_playlist(nyk_playlist_callback_t callback, void* p, const char* listname)
{
    return parse_playlist(callback, p, listname);
}

/* ------------------------------------------------------------------------
 * Comments
 * ---------------------------------------------------------------------- */

size_t nyk_num_comments(nyk_comments_t comments)
{
    size_t n = 0;
    if (comments)
        while (comments[n])
            ++n;
    return n;
}

void nyk_append_comment(nyk_comments_t* comments, const char* comment)
{
    size_t n = nyk_num_comments(*comments);
    *comments = static_cast<nyk_comments_t>(nki_realloc(*comments, (n + 2) * sizeof **comments));
    (*comments)[n] = nki_strdup(comment);
    (*comments)[n + 1] = nullptr;
}

void nyk_append_comments(nyk_comments_t* comments, const char* comment)
{
    if (!comment)
        return;
    while (*comment) {
        const char* end = strchr(comment, '\n');
        if (!end) {
            nyk_append_comment(comments, comment);
            return;
        }
        std::string piece(comment, end);
        nyk_append_comment(comments, piece.c_str());
        comment = end + 1;
    }
}

nyk_comments_t nyk_copy_comments(nyk_comments_t comments)
{
    nyk_comments_t copy = nullptr;
    if (comments)
        for (char** c = comments; *c; ++c)
            nyk_append_comment(&copy, *c);
    return copy;
}

void nyk_delete_comments(nyk_comments_t* comments)
{
    if (*comments) {
        for (char** c = *comments; *c; ++c)
            nki_free(*c);
        nki_free(*comments);
    }
    *comments = nullptr;
}

char* nki_cat_comments(nyk_comments_t comments)
{
    std::string all;
    if (comments)
        for (char** c = comments; *c; ++c) {
            if (c != comments)
                all += '\n';
            all += *c;
        }
    return nki_strdup(all.c_str());
}

const char* nyk_find_comment(nyk_comments_t comments, const char* id)
{
    size_t len = strlen(id);
    if (comments)
        for (char** c = comments; *c; ++c)
            if (!nki_strncasecmp(*c, id, len) && (*c)[len] == '=')
                return *c + len + 1;
    return nullptr;
}

nyk_bool nki_is_url(const char* name)
{
    return nyk_bool(!nki_strncasecmp(name, "http:", 5) || !nki_strncasecmp(name, "https:", 6) ||
                    !nki_strncasecmp(name, "ftp:", 4));
}
