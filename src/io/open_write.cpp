/* Opening outputs: the handler for the name or type, the destination (a
 * file, standard output, a fixed or a growing memory buffer), the output
 * choice and the handler's start.  An existing file is replaced only when
 * the output closes successfully; until then it stays as it was. */
#define NKI_SUBSYSTEM "formats"
#include "io/stream_i.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace nki_stream;

namespace
{

enum class output_kind { path, memory, memstream };

/* What the caller asked for. */
struct write_request {
    const char* path;
    output_kind kind;
    void* buffer; /* output_kind::memory */
    size_t buffer_size;
    char** buffer_ptr; /* output_kind::memstream */
    size_t* buffer_size_ptr;
    const nyk_signalinfo_t* signal;
    const nyk_encodinginfo_t* encoding;
    const char* filetype;
    const nyk_oob_t* oob;
    nyk_overwrite_permitted_t overwrite_permitted;
};

/* Where a replacement is written: the returned descriptor and its name. */
struct scratch {
    int fd = -1;
    std::string name;
};

constexpr const char* scratch_infix = ".nyk-";
constexpr size_t scratch_suffix_len = 6; /* mkostemp's XXXXXX */

/* dir up to and including its last slash ("" for a bare name), and the
 * rest. */
void split_path(const std::string& path, std::string& dir, std::string& base)
{
    size_t slash = path.rfind('/');
    dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    base = slash == std::string::npos ? path : path.substr(slash + 1);
}

/* Creates a file from a mkostemp template: readable and writable by us
 * alone until it is given the original's mode.  It is locked while this
 * process lives, which is how a later run tells a scratch file that a
 * killed run left from one still being written. */
scratch make_scratch(const std::string& dir, const std::string& base)
{
    scratch s;
    std::string tmpl = dir + "." + base + scratch_infix + "XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    s.fd = mkostemp(buf.data(), O_CLOEXEC);
    if (s.fd >= 0) {
        s.name = buf.data();
        flock(s.fd, LOCK_EX | LOCK_NB);
    }
    return s;
}

bool is_scratch_of(const char* entry, const std::string& base)
{
    size_t n = strlen(entry), head = 1 + base.size() + strlen(scratch_infix);
    if (n != head + scratch_suffix_len || entry[0] != '.' ||
        base.compare(0, base.size(), entry + 1, base.size()) != 0 ||
        strncmp(entry + 1 + base.size(), scratch_infix, strlen(scratch_infix)) != 0)
        return false;
    for (size_t i = head; i < n; ++i)
        if (!isalnum((unsigned char)entry[i]))
            return false;
    return true;
}

/* Removes the scratch files that runs killed while writing path left
 * beside it: only names of exactly that pattern, only regular files of
 * ours, and only those no living process holds locked. */
void remove_stale_scratch(const std::string& path)
{
    std::string dir, base;
    split_path(path, dir, base);
    if (base.empty())
        return;
    DIR* d = opendir(dir.empty() ? "." : dir.c_str());
    if (!d)
        return;
    while (const dirent* e = readdir(d)) {
        if (!is_scratch_of(e->d_name, base))
            continue;
        std::string name = dir + e->d_name;
        int fd = open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0) {
            nki_report("removing `%s', left by an interrupted run", name.c_str());
            remove_if_same(name.c_str(), st.st_dev, st.st_ino);
        }
        close(fd);
    }
    closedir(d);
}

/* Follows a chain of symbolic links to the name at its end: the file an
 * output through them really writes, which may not exist yet. */
bool follow_links(const char* path, std::string& end)
{
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st;
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            end = at;
            return true;
        }
        std::vector<char> text((size_t)st.st_size + 2);
        ssize_t n = readlink(at.c_str(), text.data(), text.size());
        if (n <= 0 || (size_t)n >= text.size()) {
            end = at; /* changed under us: the open decides */
            return true;
        }
        std::string to(text.data(), (size_t)n);
        if (to[0] != '/') {
            std::string dir, base;
            split_path(at, dir, base);
            to = dir + to;
        }
        at = to;
    }
    errno = ELOOP;
    return false;
}

/* Creates a sibling of an existing regular file to write its replacement
 * in, with the original's permissions and owner, so that a run that fails
 * leaves the original as it was.  A symbolic link is followed, so that the
 * file it names is replaced and the link stays; *target then holds the
 * path to rename over.  Returns -1 when the file cannot be replaced by
 * renaming (a hard link, another owner, a directory we cannot write). */
int open_replacement(const char* path, const struct stat& st, char** replacement, char** target,
                     int* lock_fd)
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
    std::string dir, base;
    split_path(name, dir, base);
    scratch s = make_scratch(dir, base);
    if (s.fd < 0)
        return -1;
    if (fchmod(s.fd, st.st_mode & 07777) != 0 ||
        ((st.st_uid != geteuid() || st.st_gid != getegid()) &&
         fchown(s.fd, st.st_uid, st.st_gid) != 0)) {
        close(s.fd);
        unlink(s.name.c_str());
        return -1;
    }
    *replacement = nki_strdup(s.name.c_str());
    if (S_ISLNK(lst.st_mode))
        *target = nki_strdup(name.c_str());
    *lock_fd = fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
    return s.fd;
}

/* For a file that cannot be replaced by renaming: the original is opened
 * for writing now (so that a file we may not write is refused before any
 * work is done, and the bytes later go to this very inode whatever its
 * names), and the new data is written to a scratch file beside it, or in
 * the temporary directory when its own is closed to us.  Returns the
 * scratch descriptor, or -1 with errno set. */
int open_copy_back(const char* path, char** replacement, int* original_fd, int* lock_fd)
{
    int ofd = open(path, O_WRONLY | O_CLOEXEC);
    if (ofd < 0)
        return -1;
    std::string dir, base;
    split_path(path, dir, base);
    scratch s = make_scratch(dir, base);
    if (s.fd < 0)
        s = make_scratch(std::string(nki_tmp_dir()) + "/", base);
    if (s.fd < 0) {
        int err = errno;
        close(ofd);
        errno = err;
        return -1;
    }
    *replacement = nki_strdup(s.name.c_str());
    *original_fd = ofd;
    *lock_fd = fcntl(s.fd, F_DUPFD_CLOEXEC, 0);
    return s.fd;
}

/* Opens a file for writing, asking before an existing regular file is
 * replaced.  A new file is made under the name that a chain of symbolic
 * links ends in, so that it can be removed again if the run fails (the
 * links stay as they are); rec->made_path names it.  rec->replacement
 * names the file that replaces an existing one on a successful close. */
FILE* open_output_file(const char* path, nyk_overwrite_permitted_t overwrite_permitted,
                       bool* denied, stream_record* rec)
{
    *denied = false;
    char** replacement = &rec->replacement;
    char** target = &rec->replace_target;
    *replacement = *target = nullptr;
    bool fifo = false;
    int fd = -1;
    /* The name may change under us between looking and opening (a link
     * made or removed): look again, a few times. */
    for (int tries = 0; fd < 0 && tries < 4; ++tries) {
        std::string end;
        if (!follow_links(path, end))
            return nullptr;
        remove_stale_scratch(path);
        if (end != path)
            remove_stale_scratch(end);
        fd = open(end.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            rec->made_path = nki_strdup(end.c_str());
            break;
        }
        if (errno != EEXIST)
            return nullptr;
        struct stat st;
        if (stat(path, &st) != 0)
            continue; /* gone again, or a link that leads nowhere now */
        bool regular = S_ISREG(st.st_mode);
        if (regular && overwrite_permitted && !overwrite_permitted(path)) {
            *denied = true;
            return nullptr;
        }
        if (regular) {
            fd = open_replacement(path, st, replacement, target, &rec->scratch_lock_fd);
            if (fd < 0)
                fd = open_copy_back(path, replacement, &rec->original_fd, &rec->scratch_lock_fd);
            if (fd < 0)
                return nullptr;
            break;
        }
        /* A named pipe is only written: opened for reading too, the stream
         * would be a reader of its own pipe, so that a reader that never
         * comes or goes away would leave it blocked for ever instead of
         * waiting for a reader at open and being told when it leaves.
         * Neither it nor a device is created here, so no O_CREAT. */
        fifo = S_ISFIFO(st.st_mode);
        fd = open(path, (fifo ? O_WRONLY : O_RDWR) | O_TRUNC | O_CLOEXEC);
        if (fd < 0 && errno != ENOENT)
            return nullptr;
    }
    if (fd < 0) {
        if (errno == 0 || errno == ENOENT)
            errno = EEXIST;
        return nullptr;
    }
    struct stat made;
    if ((rec->made_path || *replacement) && fstat(fd, &made) == 0) {
        rec->made_dev = made.st_dev;
        rec->made_ino = made.st_ino;
    }
    FILE* fp = fdopen(fd, fifo ? "wb" : "w+b");
    if (!fp) {
        int err = errno;
        close(fd);
        if (rec->made_path)
            remove_if_same(rec->made_path, rec->made_dev, rec->made_ino);
        nki_free(rec->made_path);
        rec->made_path = nullptr;
        if (*replacement) {
            remove_if_same(*replacement, rec->made_dev, rec->made_ino);
            nki_free(*replacement);
            nki_free(*target);
            *replacement = *target = nullptr;
        }
        if (rec->original_fd >= 0)
            close(rec->original_fd);
        rec->original_fd = -1;
        errno = err;
    }
    return fp;
}

/* A named file: created, or an existing one replaced through a sibling
 * (asking first when the caller wants to be asked). */
bool open_file_destination(stream_under_construction& guard, const write_request& rq)
{
    nyk_format_t* ft = guard.ft;
    stream_record* rec = record_of(ft);
    bool denied = false;
    ft->fp = open_output_file(rq.path, rq.overwrite_permitted, &denied, rec);
    if (denied) {
        nki_fail("permission to overwrite `%s' denied", rq.path);
        return false;
    }
    if (rec->replacement)
        note_unfinished(rec->replacement, rec->made_dev, rec->made_ino, false);
    if (rec->made_path)
        note_unfinished(rec->made_path, rec->made_dev, rec->made_ino, true);
    /* Only a regular file is ours to remove: a device or a named pipe that
     * was written to stays whatever becomes of the run. */
    rec->owns_path = ft->fp && is_regular(ft->fp);
    return true;
}

/* Standard output that is a regular file is written from its start and
 * can be patched as a named file is, unless the caller gave it to us part
 * way through (a list of commands writing one file) or for appending:
 * going back to byte 0 would then overwrite what others wrote. */
bool stdout_patchable()
{
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    return flags >= 0 && !(flags & O_APPEND) && lseek(STDOUT_FILENO, 0, SEEK_CUR) == 0;
}

/* A patchable standard output opened for writing only is opened again
 * for reading and writing: handlers read back what they patch (a tag's
 * size).  Closing the stream leaves the caller's descriptor at the end of
 * the file, as plain writes would. */
FILE* open_stdout(stream_record* rec)
{
    if (!is_regular(stdout) || !stdout_patchable())
        return stdout;
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if ((flags & O_ACCMODE) == O_RDWR)
        return stdout;
    std::string self = "/proc/self/fd/" + std::to_string(STDOUT_FILENO);
    int fd = open(self.c_str(), O_RDWR | O_CLOEXEC);
    struct stat a, b;
    if (fd < 0)
        return stdout;
    if (fstat(fd, &a) != 0 || fstat(STDOUT_FILENO, &b) != 0 || a.st_dev != b.st_dev ||
        a.st_ino != b.st_ino) {
        close(fd);
        return stdout;
    }
    FILE* fp = fdopen(fd, "w+b");
    if (!fp) {
        close(fd);
        return stdout;
    }
    rec->stdout_reopened = true;
    return fp;
}

/* Opens where the samples go, for handlers that leave the I/O to us. */
bool open_destination(stream_under_construction& guard, const write_request& rq)
{
    nyk_globals_t* g = nyk_get_globals();
    nyk_format_t* ft = guard.ft;
    if (rq.kind == output_kind::path && !strcmp(rq.path, "-")) {
        if (g->stdout_in_use_by) {
            nki_fail("`-' (stdout) already in use by `%s'", g->stdout_in_use_by);
            return false;
        }
        g->stdout_in_use_by = "audio output";
        ft->fp = open_stdout(record_of(ft));
    } else if (rq.kind == output_kind::memory) {
        ft->fp = fmemopen(rq.buffer, rq.buffer_size, "w+b");
    } else if (rq.kind == output_kind::memstream) {
        ft->fp = open_growing_buffer(rq.buffer_ptr, rq.buffer_size_ptr);
        if (ft->fp) {
            guard.memstream_buffer = rq.buffer_ptr;
            guard.memstream_size = rq.buffer_size_ptr;
        }
    } else if (!open_file_destination(guard, rq)) {
        return false;
    }
    if (!ft->fp) {
        nki_fail("can't open output file `%s': %s", rq.path, strerror(errno));
        return false;
    }
    bool regular_file = rq.kind == output_kind::path && is_regular(ft->fp);
    size_t size = regular_file ? std::max<size_t>(g->bufsiz, regular_file_buffer_bytes) : g->bufsiz;
    if (!set_buffer(ft, size)) {
        nki_fail("Can't set write buffer");
        return false;
    }
    bool seekable = rq.kind != output_kind::path || is_regular(ft->fp);
    if (ft->fp == stdout)
        seekable = seekable && stdout_patchable();
    ft->seekable = seekable ? nyk_true : nyk_false;
    return true;
}

/* A length counted for the caller's signal is converted to ours; the
 * reserved values (unknown, ignore) are not counts and stay as they are. */
void convert_length(nyk_format_t* ft, const nyk_signalinfo_t* signal)
{
    uint64_t& length = ft->signal.length;
    if (signal->rate != 0 && signal->channels != 0 && nki_length_known(length)) {
        double scaled = (double)length * ft->signal.rate / signal->rate * ft->signal.channels /
                            signal->channels +
                        .5;
        length = scaled < 1.8e19 ? (uint64_t)scaled : NYK_LENGTH_UNKNOWN;
    }
}

/* Starts the handler and checks what it settled on. */
bool start_writing(nyk_format_t* ft, const nyk_signalinfo_t* signal)
{
    ft->priv = nki_calloc(1, ft->handler.priv_size);
    if (ft->handler.startwrite && ft->handler.startwrite(ft) != NYK_SUCCESS) {
        nki_fail("can't open output file `%s': %s", ft->filename, ft->nyk_errstr);
        return false;
    }
    if (!check_format(ft)) {
        nki_fail("bad format for output file `%s': %s", ft->filename, ft->nyk_errstr);
        if (ft->handler.stopwrite)
            ft->handler.stopwrite(ft);
        return false;
    }
    if (ft->handler.flags & NYK_FILE_DEVICE) {
        if (signal->rate != 0 && signal->rate != ft->signal.rate)
            nki_report("can't set sample rate %s; using %s", nki_rate_text(signal->rate),
                       nki_rate_text(ft->signal.rate));
        if (signal->channels != 0 && signal->channels != ft->signal.channels)
            nki_report("can't set %u channels; using %u", signal->channels, ft->signal.channels);
    }
    return true;
}

nyk_format_t* open_write(const write_request& rq)
{
    if (!rq.path || !rq.signal) {
        nki_fail("must specify file name and signal parameters to write file");
        return nullptr;
    }
    const char* chosen_type = nullptr;
    const nyk_format_handler_t* handler = nyk_write_handler(rq.path, rq.filetype, &chosen_type);
    if (!handler)
        return nullptr;

    stream_under_construction guard;
    nyk_format_t* ft = guard.ft;
    ft->handler = *handler;
    if (!(handler->flags & NYK_FILE_OWN_IO) && !open_destination(guard, rq))
        return nullptr;

    describe_stream(ft, 'w', chosen_type, rq.path, rq.signal, rq.encoding);
    if (rq.oob) {
        ft->oob = *rq.oob;
        ft->oob.comments = nyk_copy_comments(rq.oob->comments);
    }
    choose_output(ft);
    convert_length(ft, rq.signal);
    if ((ft->handler.flags & NYK_FILE_REWRITE_HEADER) && strcmp(ft->filetype, "nyk") != 0 &&
        ft->signal.length == 0 && !ft->seekable)
        nki_warn("can't seek in output file `%s'; length in file header will be unspecified",
                 ft->filename);

    if (!start_writing(ft, rq.signal))
        return nullptr;
    guard.memstream_buffer = nullptr;
    return guard.release();
}

} // namespace

nyk_format_t* nyk_open_write(const char* path, const nyk_signalinfo_t* signal,
                             const nyk_encodinginfo_t* encoding, const char* filetype,
                             const nyk_oob_t* oob, nyk_overwrite_permitted_t overwrite_permitted)
{
    return open_write({.path = path,
                       .kind = output_kind::path,
                       .buffer = nullptr,
                       .buffer_size = 0,
                       .buffer_ptr = nullptr,
                       .buffer_size_ptr = nullptr,
                       .signal = signal,
                       .encoding = encoding,
                       .filetype = filetype,
                       .oob = oob,
                       .overwrite_permitted = overwrite_permitted});
}

nyk_format_t* nyk_open_mem_write(void* buffer, size_t buffer_size, const nyk_signalinfo_t* signal,
                                 const nyk_encodinginfo_t* encoding, const char* filetype,
                                 const nyk_oob_t* oob)
{
    return open_write({.path = "",
                       .kind = output_kind::memory,
                       .buffer = buffer,
                       .buffer_size = buffer_size,
                       .buffer_ptr = nullptr,
                       .buffer_size_ptr = nullptr,
                       .signal = signal,
                       .encoding = encoding,
                       .filetype = filetype,
                       .oob = oob,
                       .overwrite_permitted = nullptr});
}

nyk_format_t* nyk_open_memstream_write(char** buffer_ptr, size_t* buffer_size_ptr,
                                       const nyk_signalinfo_t* signal,
                                       const nyk_encodinginfo_t* encoding, const char* filetype,
                                       const nyk_oob_t* oob)
{
    return open_write({.path = "",
                       .kind = output_kind::memstream,
                       .buffer = nullptr,
                       .buffer_size = 0,
                       .buffer_ptr = buffer_ptr,
                       .buffer_size_ptr = buffer_size_ptr,
                       .signal = signal,
                       .encoding = encoding,
                       .filetype = filetype,
                       .oob = oob,
                       .overwrite_permitted = nullptr});
}
