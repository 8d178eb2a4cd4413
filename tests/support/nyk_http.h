/* A local HTTP server for the tests of URL inputs: it serves documents
 * put into it on a loopback port of its own, records the paths asked for
 * and can stall a response half-way.  LocalDownloads keeps the downloader
 * from going anywhere else: a proxy in the environment is bypassed for the
 * loopback addresses and no user configuration file is read. */
#ifndef NYK_HTTP_H
#define NYK_HTTP_H

#include <arpa/inet.h>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace nyk_test
{

class HttpServer
{
  public:
    HttpServer()
    {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        if (bind(fd_, (sockaddr*)&addr, sizeof addr) != 0 || listen(fd_, 8) != 0)
            return;
        socklen_t len = sizeof addr;
        getsockname(fd_, (sockaddr*)&addr, &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~HttpServer()
    {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        if (thread_.joinable())
            thread_.join();
    }
    void put(const std::string& path, const std::string& body)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        files_[path] = body;
    }
    std::string url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    /* The next request for path gets the start of a long document and then
     * nothing more: the connection stays open until the client leaves (which
     * is noted) or the server gives up after 20 s or stops. */
    void stall(const std::string& path, const std::string& start)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stalls_[path] = start;
    }
    bool client_left_stalled() const { return client_left_stalled_; }
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    bool ok() const { return port_ != 0; }

  private:
    void serve()
    {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            std::string req;
            char buf[4096];
            while (req.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(c, buf, sizeof buf);
                if (n <= 0)
                    break;
                req.append(buf, (size_t)n);
            }
            std::string path;
            size_t sp = req.find(' ');
            if (sp != std::string::npos)
                path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
            std::string body, status = "404 Not Found";
            size_t length = 0;
            bool stalled = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(path);
                auto it = files_.find(path);
                if (it != files_.end()) {
                    body = it->second;
                    status = "200 OK";
                }
                auto st = stalls_.find(path);
                if (st != stalls_.end()) {
                    body = st->second;
                    status = "200 OK";
                    stalled = true;
                    stalls_.erase(st); /* once: a retry is refused */
                }
                length = stalled ? body.size() * 1000 : body.size();
            }
            std::string resp = "HTTP/1.0 " + status +
                               "\r\nContent-Length: " + std::to_string(length) +
                               "\r\nConnection: close\r\n\r\n" + body;
            size_t off = 0;
            while (off < resp.size()) {
                ssize_t n = write(c, resp.data() + off, resp.size() - off);
                if (n <= 0)
                    break;
                off += (size_t)n;
            }
            if (stalled)
                hold(c);
            close(c);
        }
    }

    void hold(int c)
    {
        for (int waited_ms = 0; !stop_ && waited_ms < 20000; waited_ms += 50) {
            pollfd p = {c, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) {
                char b[256];
                if (read(c, b, sizeof b) <= 0) {
                    client_left_stalled_ = true;
                    return;
                }
            }
        }
    }

    int fd_ = -1;
    unsigned port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::map<std::string, std::string> files_, stalls_;
    std::atomic<bool> client_left_stalled_{false};
    std::vector<std::string> requests_;
};

/* Sets, for its lifetime, what the downloader sees of the environment so
 * that tests of URLs do not depend on the machine's proxy settings or on a
 * user's configuration: no_proxy (both spellings) names the loopback host
 * and WGETRC an empty file of its own.  The previous values come back afterwards. */
class LocalDownloads
{
  public:
    LocalDownloads()
    {
        set("no_proxy", "127.0.0.1,localhost");
        set("NO_PROXY", "127.0.0.1,localhost");
        /* The downloader takes only a regular file for its configuration. */
        char name[] = "/tmp/nyk-wgetrc-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0) {
            close(fd);
            wgetrc_ = name;
        }
        set("WGETRC", wgetrc_.c_str());
    }
    ~LocalDownloads()
    {
        if (!wgetrc_.empty())
            unlink(wgetrc_.c_str());
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->had)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }
    LocalDownloads(const LocalDownloads&) = delete;
    LocalDownloads& operator=(const LocalDownloads&) = delete;

  private:
    struct saved_var {
        std::string name;
        bool had;
        std::string value;
    };
    void set(const char* name, const char* value)
    {
        const char* old = getenv(name);
        saved_.push_back({name, old != nullptr, old ? old : ""});
        setenv(name, value, 1);
    }
    std::vector<saved_var> saved_;
    std::string wgetrc_;
};

} // namespace nyk_test

#endif
