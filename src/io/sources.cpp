/* Input sources: files, shell commands and downloads, with the look-ahead
 * layer that lets detection read the first bytes of an input that cannot be
 * rewound; and the growing memory output. */
#define NKI_SUBSYSTEM "formats"
#include "io/stream_i.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace nki_stream
{
namespace
{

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

/* How long a child asked to end may take before it is killed. */
constexpr int grace_ms = 1000;

int wait_child(pid_t pid)
{
    int status = 0;
    pid_t r;
    while ((r = waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    return r == pid ? status : -1;
}

/* Ends a child whose output is no longer wanted: asked first, killed if it
 * does not go within the grace period, reaped either way.  The child leads
 * its own process group, so that what a command started goes with it. */
void end_child(pid_t pid)
{
    kill(-pid, SIGTERM);
    for (int waited = 0; waited < grace_ms; waited += 10) {
        int status;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        usleep(10000);
    }
    kill(-pid, SIGKILL);
    wait_child(pid);
}

/* True when the source has nothing more to give: a reader that stopped at
 * the end of what it needed has read it all if the end follows at once. */
bool drained(source* s)
{
    if (s->at_end)
        return true;
    int fd = fileno(s->inner);
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    char c;
    ssize_t n;
    while ((n = read(fd, &c, 1)) < 0 && errno == EINTR) {
    }
    return n == 0;
}

/* Reads from the child until its output ends, so that its exit status can
 * tell whether what was read is the whole input.  Bytes past the end of
 * what the reader wanted (a trailing tag, a padding chunk) are discarded;
 * a child that goes on giving more than a tag's worth is a stream the
 * reader stopped in, not one at its end.  An interrupt (the run being
 * stopped) ends the wait. */
constexpr size_t trailing_bytes_limit = 1 << 20;

bool wait_for_end(source* s)
{
    if (s->at_end)
        return true;
    int fd = fileno(s->inner);
    static char sink[1 << 14];
    for (size_t discarded = 0; discarded <= trailing_bytes_limit;) {
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, -1) < 0)
            return false;
        ssize_t n = read(fd, sink, sizeof sink);
        if (n == 0)
            return true;
        if (n < 0 && errno != EINTR && errno != EAGAIN)
            return false;
        if (n > 0)
            discarded += (size_t)n;
    }
    return false;
}

/* Returns -1 when the command or the downloader failed, so that fclose of
 * the outer stream reports the failure.  A child whose output was left
 * unread (the reader stopped early, or the run was aborted) is ended
 * instead: its fate is no failure of the input. */
int source_close(void* cookie)
{
    std::unique_ptr<source> s(static_cast<source*>(cookie));
    switch (s->owner) {
    case source_owner::none:
        return 0;
    case source_owner::file:
        return fclose(s->inner) == 0 ? 0 : -1;
    case source_owner::command:
    case source_owner::download: {
        /* A reader that took all it wanted waits for the end; one that
         * stopped early (or an aborted run) only looks. */
        bool finished = s->reader_done ? wait_for_end(s.get()) : drained(s.get());
        fclose(s->inner);
        if (!finished) {
            end_child(s->pid);
            return 0;
        }
        int status = wait_child(s->pid);
        if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            return 0;
        const char* what = s->owner == source_owner::command ? "command" : "download";
        if (status >= 0 && WIFSIGNALED(status))
            nki_fail("%s `%s' was killed by signal %d", what, s->name.c_str(), WTERMSIG(status));
        else if (status >= 0)
            nki_fail("%s `%s' failed with exit status %d", what, s->name.c_str(),
                     WEXITSTATUS(status));
        return -1;
    }
    }
    return -1;
}

/* The part of a child's start that runs in the child, between fork and
 * exec: only calls that are safe there.  A failure is sent back as errno
 * on report_fd and the child ends. */
[[noreturn]] void become_child(pid_t parent, int out_fd, int report_fd, bool null_stdin,
                               const char* file, char* const argv[])
{
    /* A process group of its own: a Ctrl-C at the terminal is for this
     * program, which then ends the child itself, and the child's own
     * children can be ended with it. */
    setpgid(0, 0);
    /* The signal actions of a fresh program, not the ones this process set
     * for itself (ignored SIGXFSZ, SIGPIPE). */
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    /* It dies with this process, however this one ends (even killed), so
     * that no command or download is left running for nobody. */
    int err = 0;
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        err = errno;
    else if (getppid() != parent)
        _exit(127);
    if (!err && dup2(out_fd, STDOUT_FILENO) < 0)
        err = errno;
    if (!err && null_stdin) {
        int in = open("/dev/null", O_RDONLY);
        if (in < 0 || dup2(in, STDIN_FILENO) < 0)
            err = errno;
    }
    if (!err) {
        execvp(file, argv);
        err = errno;
    }
    while (write(report_fd, &err, sizeof err) < 0 && errno == EINTR) {
    }
    _exit(127);
}

/* Starts a child with its standard output on a pipe we read; standard input
 * stays ours for a command (it may be the user's terminal or data) and is
 * empty for the downloader. */
FILE* start_child(const char* file, const char* what, char* const argv[], bool null_stdin,
                  pid_t* pid, std::string& why)
{
    int fds[2], report[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        why = strerror(errno);
        return nullptr;
    }
    if (pipe2(report, O_CLOEXEC) != 0) {
        why = strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    pid_t parent = getpid();
    *pid = fork();
    if (*pid == 0)
        become_child(parent, fds[1], report[1], null_stdin, file, argv);
    int fork_err = errno;
    close(fds[1]);
    close(report[1]);
    int err = 0;
    if (*pid < 0) {
        err = fork_err;
    } else {
        /* Either side may set the group first; ending the child must find
         * it. */
        setpgid(*pid, *pid);
        ssize_t n;
        while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
        }
        if (n != (ssize_t)sizeof err)
            err = 0;
        else
            wait_child(*pid);
    }
    close(report[0]);
    if (err != 0) {
        close(fds[0]);
        why = std::string("cannot run ") + what + " `" + argv[0] + "': " + strerror(err);
        return nullptr;
    }
    FILE* fp = fdopen(fds[0], "rb");
    if (!fp) {
        why = strerror(errno);
        close(fds[0]);
        end_child(*pid);
    }
    return fp;
}

/* Starts the downloader without a shell: the URL is one argument after
 * "--", so nothing in it is ever interpreted.  A silent server must not
 * hold the run for ever: reads time out and the tries are few. */
FILE* start_download(const char* url, pid_t* pid, std::string& why)
{
    char* argv[] = {
        const_cast<char*>("wget"),      const_cast<char*>("-q"), const_cast<char*>("--timeout=30"),
        const_cast<char*>("--tries=3"), const_cast<char*>("-O"), const_cast<char*>("-"),
        const_cast<char*>("--"),        const_cast<char*>(url),  nullptr};
    return start_child("wget", "the downloader", argv, true, pid, why);
}

/* Runs the user's command through the shell (running it is the point). */
FILE* start_command(const char* command, pid_t* pid, std::string& why)
{
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), const_cast<char*>(command),
                    nullptr};
    return start_child("/bin/sh", "the shell", argv, false, pid, why);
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

} // namespace

/* Puts our layer on top of inner; on failure inner is released as its owner
 * says and null is returned. */
FILE* wrap_source(FILE* inner, source_owner owner, pid_t pid, source** layer, const char* name)
{
    auto* s = new source{inner, owner, pid, name, false, false, 0, 0, {}};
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

/* Opens a named input the three ways a path can ask for: "|command", a URL,
 * or a file (never through a shell).  On failure fp is null and why says
 * what went wrong. */
opened_source open_named_source(const char* path, std::string& why)
{
    opened_source src;
    if (path[0] == '|') {
        src.io_type = nki_io_pipe;
        /* The pipe is close-on-exec, so that no later child (a downloader,
         * another command) holds it open and keeps the command from seeing
         * its reader go away. */
        pid_t pid = -1;
        FILE* inner = start_command(path + 1, &pid, why);
        if (!inner)
            return src;
        src.fp = wrap_source(inner, source_owner::command, pid, &src.layer, path);
    } else if (nki_is_url(path)) {
        src.io_type = nki_io_url;
        pid_t pid = -1;
        FILE* inner = start_download(path, &pid, why);
        if (!inner)
            return src;
        src.fp = wrap_source(inner, source_owner::download, pid, &src.layer, path);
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

} // namespace nki_stream

nyk_bool nki_is_url(const char* name)
{
    return nyk_bool(!nki_strncasecmp(name, "http:", 5) || !nki_strncasecmp(name, "https:", 6) ||
                    !nki_strncasecmp(name, "ftp:", 4));
}
