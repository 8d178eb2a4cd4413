/* The stream layer's own interface, shared by its files and by nothing else:
 * input sources, content detection, the stream record behind nyk_format_t,
 * the guard that undoes a half-opened stream, and the output choice.
 *
 *   registry.cpp       handler lookup and the write-handler choice
 *   sources.cpp        files, shell commands, downloads, memory outputs
 *   detect.cpp         content detection by magic numbers
 *   stream.cpp         stream records; reading, writing, seeking, closing
 *   output_choice.cpp  rate, channels and encoding of an output
 *   open_read.cpp      opening inputs
 *   open_write.cpp     opening outputs, replacing existing files safely
 *   playlists.cpp      m3u and pls lists
 *   comments.cpp       comment lists
 *
 * Every file of the layer speaks as "formats" (NKI_SUBSYSTEM) and reports an
 * open failure once, at fail level; the caller gets null and decides whether
 * to go on. */
#ifndef NKI_STREAM_I_H
#define NKI_STREAM_I_H

#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <cstdio>
#include <string>
#include <sys/types.h>

namespace nki_stream
{

inline bool readable(const nyk_format_handler_t* h) { return h->startread || h->read; }
inline bool writable(const nyk_format_handler_t* h) { return h->startwrite || h->write; }

/* Walks a write-format list: an encoding, its sizes, 0; ...; 0.  Stops when
 * fn returns true. */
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

/* ------------------------------------------------------------------------
 * Input sources (sources.cpp).  Shell commands and downloads run in child
 * processes, and an input that cannot be rewound must give back the bytes
 * looked at for detection; both are handled by one stream layer of ours
 * sitting on top of the real source, so closing is always a plain fclose.
 * ---------------------------------------------------------------------- */

enum class source_owner {
    none,    /* standard input: never closed */
    file,    /* a file we opened */
    command, /* a shell command we started */
    download /* the downloader we started; pid is its process */
};

/* Detection looks at this much of an input that cannot be rewound (through
 * the layer's look-ahead), and at this much of one that can. */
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
    pid_t pid;        /* the command's shell or the downloader */
    std::string name; /* for messages */
    bool at_end;      /* the source said end of file */
    /* The reader took all it wanted: closing waits for the child's end and
     * its verdict instead of ending it. */
    bool reader_done;
    size_t ahead_pos, ahead_len;
    unsigned char ahead[detect_peek_bytes];
};

/* Puts our layer on top of inner; on failure inner is released as its owner
 * says and null is returned. */
FILE* wrap_source(FILE* inner, source_owner owner, pid_t pid, source** layer,
                  const char* name = "");
/* Reads up to n bytes from the real source into the layer's look-ahead so
 * that the first reads of the outer stream see them again. */
size_t peek_source(source* s, size_t n);

struct opened_source {
    FILE* fp = nullptr;
    source* layer = nullptr; /* set when fp is our layer */
    nki_io_type io_type = nki_io_file;
    bool is_stdin = false;
};

/* Opens a named input the three ways a path can ask for: "|command", a URL,
 * or a file (never through a shell).  On failure fp is null and why says
 * what went wrong. */
opened_source open_named_source(const char* path, std::string& why);

/* A growing memory output whose size is the furthest byte ever written (see
 * sources.cpp); the caller's pointers always describe the buffer. */
FILE* open_growing_buffer(char** data, size_t* size);

bool is_regular(FILE* fp);

/* ------------------------------------------------------------------------
 * Content detection (detect.cpp): the type the first bytes name, or null.
 * ---------------------------------------------------------------------- */

const char* detect_type(const unsigned char* data, size_t len, const char* path);

/* ------------------------------------------------------------------------
 * Stream records (stream.cpp)
 * ---------------------------------------------------------------------- */

/* The record handed out is the first member of this one, so that what only
 * this layer needs travels with the stream without widening the public
 * record. */
struct stream_record {
    nyk_format_t ft;
    char* io_buffer; /* the buffer of fp; freed once fp is closed */
    /* An output that replaces an existing file is written to this sibling
     * and renamed over the original only when it closes successfully. */
    char* replacement;
    char* replace_target; /* what the replacement is renamed to, if not filename */
    bool owns_path;       /* an output file this stream created or replaces */
    /* The original could not be replaced by renaming (other names link to
     * it, another user owns it, its directory is closed to us): the
     * replacement is a scratch file whose bytes are copied into this
     * descriptor of the original once the output has succeeded. */
    int original_fd;
    /* The file this stream created (the new output, or the replacement):
     * a name is removed only while it still refers to it, never a file
     * that another process has put there since. */
    dev_t made_dev;
    ino_t made_ino;
    /* The name of the new file this stream created: the output's own name,
     * or the name a symbolic link led to.  Null when nothing was created. */
    char* made_path;
    /* Holds the lock on the replacement, which tells a later run that
     * the file is in use, until the replacement is settled. */
    int scratch_lock_fd;
    /* Standard output, opened again for reading and writing (its own
     * descriptor stays open and is moved to the end on closing). */
    bool stdout_reopened;
    /* An input: our layer under fp, when there is one, and whether a read
     * got nothing where it asked for something (the reader is at its end). */
    source* layer;
    bool read_to_end;
};

inline stream_record* record_of(nyk_format_t* ft) { return reinterpret_cast<stream_record*>(ft); }

nyk_format_t* new_stream();
void free_stream(nyk_format_t* ft);

/* Removes path only while it names the file (device and inode) given. */
void remove_if_same(const char* path, dev_t dev, ino_t ino);
/* Output files in progress, known to nki_remove_unfinished_outputs
 * (which may run in a signal handler): replacements, and new files
 * (fresh); forget_unfinished before the name is freed. */
void note_unfinished(const char* path, dev_t dev, ino_t ino, bool fresh);
void forget_unfinished(const char* path);

/* Regular output files get at least this much buffer: with small buffers
 * the cost of the write calls alone dominates a conversion.  Pipes and
 * devices keep the size asked, which bounds their latency; inputs keep it
 * too, since there may be thousands of them open at once. */
constexpr size_t regular_file_buffer_bytes = 1024 * 1024;

bool set_buffer(nyk_format_t* ft, size_t size);
/* Returns what fclose said; standard input and output stay open. */
int close_fp(nyk_format_t* ft);

/* Owns a stream being opened; whatever is not released is undone. */
struct stream_under_construction {
    nyk_format_t* ft = new_stream();
    char** memstream_buffer = nullptr;
    size_t* memstream_size = nullptr;

    stream_under_construction() = default;
    stream_under_construction(const stream_under_construction&) = delete;
    stream_under_construction& operator=(const stream_under_construction&) = delete;
    ~stream_under_construction();
    nyk_format_t* release()
    {
        nyk_format_t* r = ft;
        ft = nullptr;
        return r;
    }
};

/* "file ", "pipe " or "file URL " for messages, the space included, so
 * that for standard input and handlers that do their own I/O, where it is
 * empty, the path follows with one space as elsewhere. */
const char* type_word(const nyk_format_t* ft, bool is_stdin);

/* What every stream holds before its handler starts: the caller's view of
 * the signal and encoding (an encoding not given is wholly unknown) and the
 * resolved byte, nibble and bit orders. */
void describe_stream(nyk_format_t* ft, char mode, const char* type, const char* path,
                     const nyk_signalinfo_t* signal, const nyk_encodinginfo_t* encoding);

/* Records why the signal cannot be used; false then. */
bool check_format(nyk_format_t* ft);

/* ------------------------------------------------------------------------
 * Output choice (output_choice.cpp): the rate, channels and encoding the
 * output's handler can write, as near the caller's wishes as it allows.
 * ---------------------------------------------------------------------- */

void choose_output(nyk_format_t* ft);

} // namespace nki_stream

#endif
