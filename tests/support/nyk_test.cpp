/*
 * Runs programs as child processes and provides the files, sample signals and byte strings that
 * tests feed them or compare against. Program launches all end in run(), which builds the
 * environment, resolves the name, forks, then serves the three standard pipes from one poll loop
 * until both output pipes end, and only then reaps the child. Signals are interleaved 32-bit
 * samples that depend on nothing but their arguments, so expected values can be recomputed
 * anywhere. The byte packers append to a string, and the WAV header is assembled from them through
 * the RIFF builders.
 */
#include "nyk_test.h"

#include "nyk_riff.h"

#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace nyk_test
{

TempDir::TempDir()
{
    const char* base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/nyk-test-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy. An empty
    // TMPDIR counts as unset.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace
{

// Inherited entries are dropped when their whole name matches one in unset or env, then the env
// entries are appended. With unset {"A"} and env {"A=1"}, the child therefore still sees A=1.
std::vector<std::string> make_env(const RunOptions& opts)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (const auto& u : opts.unset)
            drop |= (u == name);
        for (const auto& o : opts.env)
            drop |= (o.substr(0, o.find('=')) == name);
        if (!drop)
            env.push_back(entry);
    }
    for (const auto& o : opts.env)
        env.push_back(o);
    return env;
}

} // namespace

// argv must hold at least the program name. The PATH lookup uses this process's environment, not
// the one in opts. A status of 127 also results when the child cannot change directory or execute
// the program.
RunResult run(const std::vector<std::string>& argv, const RunOptions& opts)
{
    int in_pipe[2], out_pipe[2], err_pipe[2];
    if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe))
        throw std::runtime_error("pipe failed");
    std::vector<std::string> env = make_env(opts);
    // These arrays only borrow pointers, so env, argv0 and argv must stay alive and unmodified
    // until execve has copied them.
    std::vector<char*> cargv, cenv;
    std::string argv0 = opts.argv0.empty() ? argv[0] : opts.argv0;
    /* A bare name is looked up on PATH, as a shell would. */
    const std::string found = find_program(argv[0]);
    const std::string program = found.empty() ? argv[0] : found;
    cargv.push_back(argv0.data());
    for (size_t i = 1; i < argv.size(); ++i)
        cargv.push_back(const_cast<char*>(argv[i].c_str()));
    cargv.push_back(nullptr);
    for (auto& e : env)
        cenv.push_back(e.data());
    cenv.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // The child must drop its copy of the write end of its own input, or it would never see
        // end of file there.
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            close(fd);
        if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0)
            _exit(127);
        execve(program.c_str(), cargv.data(), cenv.data());
        // _exit skips the exit handlers and stdio buffers inherited from the parent, which would
        // otherwise run or be flushed twice.
        _exit(127);
    }
    // While the parent held these write ends, reading the output pipes could never reach end of
    // file and the loop below would not finish.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);
    // A child may exit without reading its input; write then fails with EPIPE instead of killing
    // the test process. The setting stays in force after run() returns.
    signal(SIGPIPE, SIG_IGN);

    RunResult r;
    size_t in_pos = 0;
    int in_fd = in_pipe[1];
    if (opts.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    bool out_open = true, err_open = true;
    char buf[65536];
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(opts.timeout_seconds > 0 ? opts.timeout_seconds : 0);
    // Ends on end of file of both outputs, not on the child's exit, so a descendant that keeps
    // them open prolongs the loop. Without a timeout, poll waits indefinitely.
    while (out_open || err_open) {
        int wait_ms = -1;
        if (opts.timeout_seconds > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // The kill is sent once. Later rounds keep collecting output until the pipes have been
            // quiet for 100 ms.
            if (left.count() <= 0) {
                if (!r.timed_out)
                    kill(pid, SIGKILL);
                r.timed_out = true;
                wait_ms = 100; /* only drain what is left in the pipes */
            } else {
                wait_ms = (int)left.count();
            }
        }
        pollfd fds[3];
        int n = 0;
        if (out_open)
            fds[n++] = {out_pipe[0], POLLIN, 0};
        if (err_open)
            fds[n++] = {err_pipe[0], POLLIN, 0};
        if (in_fd >= 0)
            fds[n++] = {in_fd, POLLOUT, 0};
        int ready = poll(fds, n, wait_ms);
        if (ready == 0 && r.timed_out)
            break;
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < n; ++i) {
            if (!fds[i].revents)
                continue;
            if (fds[i].fd == in_fd) {
                ssize_t w = write(in_fd, opts.input.data() + in_pos, opts.input.size() - in_pos);
                if (w > 0)
                    in_pos += w;
                if (w <= 0 || in_pos == opts.input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            bool is_out = fds[i].fd == out_pipe[0];
            // A hang-up without data also arrives here: read returns 0 and that stream is marked
            // finished.
            if (got <= 0) {
                (is_out ? out_open : err_open) = false;
            } else {
                (is_out ? r.out : r.err).append(buf, got);
            }
        }
    }
    if (in_fd >= 0)
        close(in_fd);
    close(out_pipe[0]);
    close(err_pipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed at the timeout by SIGKILL (9) reports 137.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

std::string nyk_path() { return NYK_BINARY; }

RunResult run_nyk(const std::vector<std::string>& args, const RunOptions& opts)
{
    std::vector<std::string> argv{nyk_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

RunResult run_personality(const std::string& name, const std::vector<std::string>& args,
                          const RunOptions& opts)
{
    // The slash makes find_program return this path as it is, without searching PATH.
    std::vector<std::string> argv{std::string(NYK_BINARY_DIR) + "/" + name};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, opts);
}

std::string find_program(const std::string& name)
{
    if (name.find('/') != std::string::npos)
        return name;
    const char* path = getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':'))
        if (access((dir + "/" + name).c_str(), X_OK) == 0)
            return dir + "/" + name;
    return "";
}

bool have_program(const std::string& name) { return !find_program(name).empty(); }

std::string numpy_python()
{
    // The probe runs once per process and its answer is kept. A missing interpreter gives a
    // nonzero status, hence "".
    static const std::string found = [] {
        const std::string python = "/usr/bin/python3";
        return run({python, "-c", "import numpy"}).status == 0 ? python : std::string();
    }();
    return found;
}

std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, just like an empty file.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data)
{
    std::ofstream f(path, std::ios::binary);
    f.write(data.data(), (std::streamsize)data.size());
}

bool file_exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::vector<int32_t> tone(size_t frames, unsigned channels, double rate, double hz, double hz_step,
                          double amplitude)
{
    // At rate 8000 and hz 1000, frame 2 of channel 0 is a quarter period in and equals the
    // amplitude. The amplitude must fit in int32_t.
    std::vector<int32_t> v;
    v.reserve(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < channels; ++c)
            v.push_back((int32_t)std::lround(
                amplitude * std::sin(2 * M_PI * (hz + hz_step * c) * (double)i / rate)));
    return v;
}

std::vector<int32_t> gen_samples(size_t n, unsigned channels, uint32_t seed)
{
    std::vector<int32_t> out(n * channels);
    // One generator state runs through all channels of a frame before the next frame, so the noise
    // in a channel changes with the channel count. The seed affects only the noise.
    uint32_t x = seed * 2654435761u + 12345u;
    for (size_t i = 0; i < n; ++i) {
        for (unsigned c = 0; c < channels; ++c) {
            /* Triangles of periods 100 and 37 frames, phase per channel. */
            int64_t p1 = (int64_t)((i + 13 * c) % 100), p2 = (int64_t)((i + 5 * c) % 37);
            int64_t t1 = (p1 < 50 ? p1 : 100 - p1) - 25; /* -25..25 */
            int64_t t2 = (p2 < 18 ? p2 : 37 - p2) - 9;   /* -9..9 */
            x = x * 1664525u + 1013904223u;
            int64_t noise = (int32_t)x >> 8;
            // Frame 0 of channel 0 has t1 = -25 and t2 = -9, giving -1860000000 plus noise of at
            // most 8388608 in magnitude.
            int64_t v = t1 * 60000000 + t2 * 40000000 + noise;
            if (v > INT32_MAX)
                v = INT32_MAX;
            if (v < INT32_MIN)
                v = INT32_MIN;
            out[i * channels + c] = (int32_t)v;
        }
    }
    return out;
}

std::vector<int32_t> gen_samples_bits(size_t n, unsigned channels, unsigned bits, uint32_t seed)
{
    auto v = gen_samples(n, channels, seed);
    if (bits < 32) {
        // For 16 bits the mask is 0xFFFF0000. Clearing low bits rounds downwards, so -1 becomes
        // -65536. bits must be at least 1, since shifting by 32 is undefined.
        uint32_t mask = ~((1u << (32 - bits)) - 1);
        for (auto& s : v)
            s = (int32_t)((uint32_t)s & mask);
    }
    return v;
}

void put_le16(std::string& s, uint16_t v)
{
    s.push_back((char)(v & 0xFF));
    s.push_back((char)(v >> 8));
}
void put_le32(std::string& s, uint32_t v)
{
    put_le16(s, (uint16_t)(v & 0xFFFF));
    put_le16(s, (uint16_t)(v >> 16));
}
void put_be16(std::string& s, uint16_t v)
{
    s.push_back((char)(v >> 8));
    s.push_back((char)(v & 0xFF));
}
void put_be32(std::string& s, uint32_t v)
{
    put_be16(s, (uint16_t)(v >> 16));
    put_be16(s, (uint16_t)(v & 0xFFFF));
}

std::string pack_s16le(const std::vector<int32_t>& samples)
{
    std::string s;
    s.reserve(samples.size() * 2);
    // Keeps the top half without rounding: 0x12345678 is stored as bytes 34 12.
    for (int32_t v : samples)
        put_le16(s, (uint16_t)((uint32_t)v >> 16));
    return s;
}

std::string wav16_header(unsigned rate, unsigned channels, uint32_t data_bytes)
{
    const uint16_t align = (uint16_t)(channels * 2);
    std::string chunks = riff_chunk("fmt ", wav_fmt_body(1, (uint16_t)channels, rate, align, 16)) +
                         riff_chunk_len("data", data_bytes, "");
    // The data chunk has no body yet, so the length is passed explicitly: 4 for the form type, 24
    // for the fmt chunk and 8 for the data chunk's header make 36. With 400 data bytes it states
    // 436, and the caller appends the samples.
    return riff_file(chunks, 36 + data_bytes);
}

} // namespace nyk_test
