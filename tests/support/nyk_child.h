/* A run of the built program that a test talks to while it works: standard
 * input from /dev/null, a terminal the test types on or a pipe it writes
 * to; standard error collected as it comes, so that the test can wait for
 * a message; signals; its exit status with a time limit; the files it holds
 * open.  Standard output goes to /dev/null.  (nyk_test::run is the one for
 * runs that only need their output and status at the end.) */
#ifndef NYK_CHILD_H
#define NYK_CHILD_H

#include "nyk_test.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nyk_test
{

class Child
{
  public:
    struct Options {
        bool pty_stdin = false;         /* a terminal the test types on */
        bool pipe_stdin = false;        /* a pipe the test writes to (else /dev/null) */
        std::vector<std::string> env;   /* extra NAME=value entries */
        std::vector<std::string> unset; /* names removed from the environment */
        rlim_t file_size_limit = RLIM_INFINITY;
    };

    Child(const std::vector<std::string>& args, const Options& opts)
    {
        int err_pipe[2];
        if (pipe(err_pipe) != 0)
            throw std::runtime_error("pipe");
        int slave = -1;
        if (opts.pty_stdin && openpty(&master_, &slave, nullptr, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty");
        int in_pipe[2] = {-1, -1};
        if (opts.pipe_stdin && pipe(in_pipe) != 0)
            throw std::runtime_error("pipe");
        std::vector<std::string> argv{nyk_path()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char*> cargv;
        for (auto& a : argv)
            cargv.push_back(a.data());
        cargv.push_back(nullptr);
        std::vector<std::string> env = opts.env;
        pid_ = fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            setsid();
            if (slave >= 0) {
                ioctl(slave, TIOCSCTTY, 0);
                dup2(slave, 0);
            } else if (in_pipe[0] >= 0) {
                dup2(in_pipe[0], 0);
            } else {
                int null_fd = open("/dev/null", O_RDONLY);
                dup2(null_fd, 0);
            }
            int out_fd = open("/dev/null", O_WRONLY);
            dup2(out_fd, 1);
            dup2(err_pipe[1], 2);
            for (int fd = 3; fd < 256; ++fd)
                close(fd);
            for (auto& e : env)
                putenv(e.data());
            for (const std::string& name : opts.unset)
                unsetenv(name.c_str());
            if (opts.file_size_limit != RLIM_INFINITY) {
                struct rlimit rl = {opts.file_size_limit, opts.file_size_limit};
                setrlimit(RLIMIT_FSIZE, &rl);
                signal(SIGXFSZ, SIG_IGN);
            }
            signal(SIGINT, SIG_DFL);
            signal(SIGTERM, SIG_DFL);
            execv(cargv[0], cargv.data());
            _exit(127);
        }
        close(err_pipe[1]);
        slave_ = slave; /* kept to look at the terminal's settings */
        err_fd_ = err_pipe[0];
        if (in_pipe[0] >= 0) {
            close(in_pipe[0]);
            feed_ = in_pipe[1];
        }
    }

    ~Child()
    {
        close_input();
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait(5000);
        }
        if (err_fd_ >= 0)
            close(err_fd_);
        if (master_ >= 0)
            close(master_);
        if (slave_ >= 0)
            close(slave_);
    }

    /* Whether the terminal reads line by line with echo, as a shell leaves it. */
    bool terminal_is_canonical() const
    {
        struct termios t;
        return tcgetattr(slave_, &t) == 0 && (t.c_lflag & ICANON) && (t.c_lflag & ECHO);
    }

    /* Reads standard error until it contains text or the time runs out. */
    bool wait_for(const std::string& text, int timeout_ms = 10000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!contains(err_.substr(scan_from_), text)) {
            int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(
                           end - std::chrono::steady_clock::now())
                           .count();
            if (left <= 0 || !read_some(left))
                return false;
        }
        scan_from_ = err_.find(text, scan_from_) + text.size();
        return true;
    }

    void type(const std::string& keys)
    {
        ASSERT_EQ(write(master_, keys.data(), keys.size()), (ssize_t)keys.size());
    }

    void signal_it(int sig) { kill(pid_, sig); }

    /* Writes to the piped standard input, all of it. */
    void write_input(const std::string& bytes)
    {
        for (size_t done = 0; done < bytes.size();) {
            ssize_t n = write(feed_, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                throw std::runtime_error("write");
            done += (size_t)n;
        }
    }
    /* The end of the piped standard input. */
    void close_input()
    {
        if (feed_ >= 0)
            close(feed_);
        feed_ = -1;
    }

    /* Files the program holds open inside dir, waited for up to 20 s. */
    std::vector<std::string> wait_for_open_files(const std::string& dir)
    {
        for (int i = 0; i < 2000; ++i) {
            std::vector<std::string> found;
            std::error_code ec;
            for (const auto& e :
                 std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
                std::string t = std::filesystem::read_symlink(e.path(), ec).string();
                if (!ec && t.rfind(dir + "/", 0) == 0)
                    found.push_back(t);
            }
            if (!found.empty())
                return found;
            read_some(10);
        }
        return {};
    }

    /* Exit status (128 + signal when killed), -1 on timeout. */
    int wait(int timeout_ms = 20000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (status_ < 0) {
            int st;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                break;
            }
            if (std::chrono::steady_clock::now() > end)
                return -1;
            if (!read_some(20))
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        while (read_some(100)) {
        }
        return status_;
    }

    const std::string& err() const { return err_; }

  private:
    bool read_some(int timeout_ms)
    {
        if (err_fd_ < 0)
            return false;
        pollfd pfd = {err_fd_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0)
            return false;
        char buf[4096];
        ssize_t got = read(err_fd_, buf, sizeof buf);
        if (got <= 0) {
            close(err_fd_);
            err_fd_ = -1;
            return false;
        }
        err_.append(buf, (size_t)got);
        return true;
    }

    static bool contains(const std::string& text, const std::string& part)
    {
        return text.find(part) != std::string::npos;
    }

    pid_t pid_ = -1;
    int feed_ = -1;
    int err_fd_ = -1;
    int master_ = -1;
    int slave_ = -1;
    int status_ = -1;
    size_t scan_from_ = 0;
    std::string err_;
};

} // namespace nyk_test

#endif
