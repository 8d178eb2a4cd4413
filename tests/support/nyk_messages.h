/* Captures the library's messages for the lifetime of a MessageLog, so that
 * tests can assert on what the user would have been told.  One log at a
 * time; the previous handler comes back on destruction. */
#ifndef NYK_MESSAGES_H
#define NYK_MESSAGES_H

#include "nyk/nyk.h"

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

namespace nyk_test
{

struct Message {
    unsigned level; /* 1 fail, 2 warn, 3 report, 4.. debug */
    std::string module;
    std::string text;
};

class MessageLog
{
  public:
    MessageLog()
    {
        nyk_globals_t* g = nyk_get_globals();
        saved_handler_ = g->output_message_handler;
        g->output_message_handler = &MessageLog::capture;
        current() = this;
    }
    ~MessageLog()
    {
        nyk_get_globals()->output_message_handler = saved_handler_;
        current() = nullptr;
    }
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    const std::vector<Message>& all() const { return messages_; }
    void clear() { messages_.clear(); }
    bool has(unsigned level, const std::string& text) const
    {
        for (const Message& m : messages_)
            if (m.level == level && m.text == text)
                return true;
        return false;
    }
    /* The same, attributed to that module (its base name). */
    bool has(unsigned level, const std::string& module, const std::string& text) const
    {
        for (const Message& m : messages_)
            if (m.level == level && m.module == module && m.text == text)
                return true;
        return false;
    }
    /* "module: text" of every message of that level, in order. */
    std::vector<std::string> lines(unsigned level) const
    {
        std::vector<std::string> out;
        for (const Message& m : messages_)
            if (m.level == level)
                out.push_back(m.module + ": " + m.text);
        return out;
    }
    /* True when a message of that level contains the fragment. */
    bool has_part(unsigned level, const std::string& fragment) const
    {
        for (const Message& m : messages_)
            if (m.level == level && m.text.find(fragment) != std::string::npos)
                return true;
        return false;
    }
    size_t count(unsigned level) const
    {
        size_t n = 0;
        for (const Message& m : messages_)
            n += m.level == level;
        return n;
    }
    std::string dump() const
    {
        std::string s;
        for (const Message& m : messages_)
            s += std::to_string(m.level) + " " + m.module + ": " + m.text + "\n";
        return s;
    }

  private:
    static MessageLog*& current()
    {
        static MessageLog* log = nullptr;
        return log;
    }
    __attribute__((format(printf, 3, 0))) static void capture(unsigned level, const char* filename,
                                                              const char* fmt, va_list ap)
    {
        /* Whole, however long: a test may assert on a message that names a
         * long path. */
        va_list again;
        va_copy(again, ap);
        int n = vsnprintf(nullptr, 0, fmt, again);
        va_end(again);
        std::string text(n > 0 ? (size_t)n : 0, '\0');
        if (n > 0)
            vsnprintf(text.data(), text.size() + 1, fmt, ap);
        char module[128];
        nyk_basename(module, sizeof module, filename ? filename : "");
        if (current())
            current()->messages_.push_back({level, module, text});
    }

    nyk_output_message_handler_t saved_handler_;
    std::vector<Message> messages_;
};

/* Puts back every global setting (verbosity, handler, paths...) that a test
 * changes, when it goes out of scope. */
class SavedGlobals
{
  public:
    SavedGlobals() : saved_(*nyk_get_globals()) {}
    ~SavedGlobals() { *nyk_get_globals() = saved_; }
    SavedGlobals(const SavedGlobals&) = delete;
    SavedGlobals& operator=(const SavedGlobals&) = delete;

  private:
    nyk_globals_t saved_;
};

/* The messages of a test up to a verbosity, for assertions on what a user
 * at that verbosity would have been told. */
class Messages
{
  public:
    explicit Messages(unsigned verbosity = 3) : max_level_((nyk_init(), verbosity)) {}
    bool saw(const std::string& part) const
    {
        for (const auto& m : log_.all())
            if (m.level <= max_level_ && m.text.find(part) != std::string::npos)
                return true;
        return false;
    }
    bool none() const
    {
        for (const auto& m : log_.all())
            if (m.level <= max_level_)
                return false;
        return true;
    }
    std::string all() const { return log_.dump(); }

  private:
    unsigned max_level_;
    MessageLog log_;
};

} // namespace nyk_test

#endif
