/* Opening inputs: the source (a file, standard input, a shell command, a
 * download or a memory buffer), its type (given, detected by content or
 * taken from the extension), and the handler's start with the checks that
 * follow it.  Every failure is reported once and undone by the guard. */
#define NKI_SUBSYSTEM "formats"
#include "io/stream_i.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

using namespace nki_stream;

namespace
{

/* What the caller asked for. */
struct read_request {
    const char* path;
    bool memory; /* read buffer instead of opening path */
    void* buffer;
    size_t buffer_size;
    const nyk_signalinfo_t* signal;
    const nyk_encodinginfo_t* encoding;
    const char* filetype; /* null: detect it */
};

/* An input being opened: the stream and what is known of it so far. */
struct input_open {
    const char* path;
    const char* filetype; /* the caller's, or what detection found */
    nyk_format_t* ft;
    size_t bufsize;
    bool want_detection;
    bool is_stdin = false;
    source* layer = nullptr; /* our look-ahead layer, when there is one */
};

bool open_memory(input_open& in, void* buffer, size_t size)
{
    in.ft->fp = fmemopen(buffer, size, "rb");
    if (!in.ft->fp) {
        nki_fail("can't open input %s `%s': %s", "file", in.path, strerror(errno));
        return false;
    }
    in.ft->seekable = nyk_true; /* a memory buffer can always be repositioned */
    return true;
}

bool open_stdin(input_open& in)
{
    nyk_globals_t* g = nyk_get_globals();
    if (g->stdin_in_use_by) {
        nki_fail("`-' (stdin) already in use by `%s'", g->stdin_in_use_by);
        return false;
    }
    g->stdin_in_use_by = "audio input";
    in.is_stdin = true;
    nyk_format_t* ft = in.ft;
    ft->fp = stdin;
    ft->seekable = is_regular(stdin) ? nyk_true : nyk_false;
    if (!ft->seekable && in.want_detection && in.bufsize >= detect_peek_bytes)
        ft->fp = wrap_source(stdin, source_owner::none, -1, &in.layer);
    return true;
}

bool open_path(input_open& in)
{
    nyk_format_t* ft = in.ft;
    std::string why;
    opened_source src = open_named_source(in.path, why);
    ft->io_type = src.io_type;
    if (!src.fp) {
        nki_fail("can't open input %s`%s': %s", type_word(ft, false), in.path, why.c_str());
        return false;
    }
    ft->fp = src.fp;
    in.layer = src.layer;
    ft->seekable = !in.layer && is_regular(ft->fp) ? nyk_true : nyk_false;
    if (!ft->seekable && !in.layer && in.want_detection && in.bufsize >= detect_peek_bytes) {
        /* a named pipe or a device node */
        ft->fp = wrap_source(ft->fp, source_owner::file, -1, &in.layer);
    }
    return true;
}

/* Opens the source the request names and gives it its buffer. */
bool open_source(input_open& in, const read_request& rq)
{
    bool opened = rq.memory               ? open_memory(in, rq.buffer, rq.buffer_size)
                  : !strcmp(in.path, "-") ? open_stdin(in)
                                          : open_path(in);
    if (!opened)
        return false;
    nyk_format_t* ft = in.ft;
    if (!ft->fp) {
        nki_fail("can't open input %s`%s': %s", type_word(ft, in.is_stdin), in.path,
                 strerror(errno));
        return false;
    }
    /* Reads are of whole blocks that mostly bypass the buffer, so the
     * buffer size asked serves: a large one would only multiply by the
     * number of inputs open at once (a playlist may name thousands). */
    if (!set_buffer(ft, in.bufsize)) {
        nki_fail("Can't set read buffer");
        return false;
    }
    return true;
}

/* The type the first bytes name, looked at without consuming them. */
const char* detect_content(input_open& in)
{
    nyk_format_t* ft = in.ft;
    if (ft->seekable) {
        unsigned char data[detect_seekable_bytes];
        size_t len = nki_readbuf(ft, data, sizeof data);
        const char* detected = detect_type(data, len, in.path);
        nki_rewind(ft);
        return detected;
    }
    if (in.layer && in.bufsize >= detect_peek_bytes) {
        size_t len = peek_source(in.layer, detect_peek_bytes);
        ft->tell_off = 0;
        return detect_type(in.layer->ahead, len, in.path);
    }
    return nullptr;
}

/* The handler for an input of no given type: by content, else a pipe is
 * taken for the native format and anything else goes by its extension. */
bool find_handler(input_open& in)
{
    nyk_format_t* ft = in.ft;
    const nyk_format_handler_t* handler = nullptr;
    if (const char* detected = detect_content(in)) {
        nki_report("detected file format type `%s'", detected);
        in.filetype = detected;
        handler = nyk_find_format(in.filetype, nyk_false);
        if (!handler) {
            nki_fail("no handler for detected file type `%s'", in.filetype);
            return false;
        }
    } else {
        if (ft->io_type == nki_io_pipe) {
            nki_report("assuming input pipe `%s' has file-type `nyk'", in.path);
            in.filetype = "nyk";
        } else {
            in.filetype = nki_find_file_extension(in.path);
            if (!in.filetype) {
                nki_fail("can't determine type of %s`%s'", type_word(ft, in.is_stdin), in.path);
                return false;
            }
        }
        handler = nyk_find_format(in.filetype, nyk_true);
        if (!handler) {
            nki_fail("no handler for file extension `%s'", in.filetype);
            return false;
        }
    }
    ft->handler = *handler;
    if (handler->flags & NYK_FILE_OWN_IO)
        close_fp(ft);
    return true;
}

/* Starts the handler and checks what it found against the caller's wishes. */
bool start_reading(input_open& in, const read_request& rq)
{
    nyk_format_t* ft = in.ft;
    if (!readable(&ft->handler)) {
        nki_fail("file type `%s' isn't readable", in.filetype);
        return false;
    }
    describe_stream(ft, 'r', in.filetype, in.path, rq.signal, rq.encoding);
    record_of(ft)->layer = ft->fp ? in.layer : nullptr;
    if ((ft->handler.flags & NYK_FILE_DEVICE) && !(ft->handler.flags & NYK_FILE_VIRTUAL))
        nki_set_signal_defaults(ft);

    ft->priv = nki_calloc(1, ft->handler.priv_size);
    const char* word = type_word(ft, in.is_stdin);
    if (ft->handler.startread && ft->handler.startread(ft) != NYK_SUCCESS) {
        nki_fail("can't open input %s`%s': %s", word, ft->filename, ft->nyk_errstr);
        return false;
    }
    if (unsigned p = nyk_precision(ft->encoding.encoding, ft->encoding.bits_per_sample))
        ft->signal.precision = p;
    if (!(ft->handler.flags & NYK_FILE_VIRTUAL) && ft->signal.channels == 0)
        ft->signal.channels = 1;

    if (!check_format(ft)) {
        nki_fail("bad input format for %s`%s': %s", word, ft->filename, ft->nyk_errstr);
        /* The handler started: let it release what it holds. */
        if (ft->handler.stopread)
            ft->handler.stopread(ft);
        return false;
    }
    if (const nyk_signalinfo_t* signal = rq.signal) {
        if (signal->rate != 0 && signal->rate != ft->signal.rate)
            nki_warn("can't set sample rate %s; using %s", nki_rate_text(signal->rate),
                     nki_rate_text(ft->signal.rate));
        if (signal->channels != 0 && signal->channels != ft->signal.channels)
            nki_warn("can't set %u channels; using %u", signal->channels, ft->signal.channels);
    }
    return true;
}

nyk_format_t* open_read(const read_request& rq)
{
    nyk_globals_t* g = nyk_get_globals();
    stream_under_construction guard;
    input_open in{.path = rq.path,
                  .filetype = rq.filetype,
                  .ft = guard.ft,
                  .bufsize = g->input_bufsiz ? g->input_bufsiz : g->bufsiz,
                  .want_detection = !rq.filetype};

    const nyk_format_handler_t* handler = nullptr;
    if (rq.filetype) {
        handler = nyk_find_format(rq.filetype, nyk_false);
        if (!handler) {
            nki_fail("no handler for given file type `%s'", rq.filetype);
            return nullptr;
        }
        in.ft->handler = *handler;
    }
    if (!handler || !(handler->flags & NYK_FILE_OWN_IO)) {
        if (!open_source(in, rq))
            return nullptr;
        if (in.want_detection && !find_handler(in))
            return nullptr;
    }
    if (!start_reading(in, rq))
        return nullptr;
    return guard.release();
}

} // namespace

nyk_format_t* nyk_open_read(const char* path, const nyk_signalinfo_t* signal,
                            const nyk_encodinginfo_t* encoding, const char* filetype)
{
    if (!path) {
        nki_fail("can't open input file `(null)': %s", strerror(EINVAL));
        return nullptr;
    }
    return open_read({.path = path,
                      .memory = false,
                      .buffer = nullptr,
                      .buffer_size = 0,
                      .signal = signal,
                      .encoding = encoding,
                      .filetype = filetype});
}

nyk_format_t* nyk_open_mem_read(void* buffer, size_t buffer_size, const nyk_signalinfo_t* signal,
                                const nyk_encodinginfo_t* encoding, const char* filetype)
{
    return open_read({.path = "",
                      .memory = true,
                      .buffer = buffer,
                      .buffer_size = buffer_size,
                      .signal = signal,
                      .encoding = encoding,
                      .filetype = filetype});
}
