/* The message channel: every message of the library reaches the installed
 * handler through here, or a capture log while a thread holds one. */
#include "core/messages.h"

#include <cstdio>
#include <string>
#include <vector>

void output_message(unsigned level, const char* filename, const char* fmt, va_list ap)
{
    if (nyk_get_globals()->verbosity < level)
        return;
    char base[128];
    nyk_basename(base, sizeof base, filename ? filename : "");
    fprintf(stderr, "%s: ", base);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
}

struct nki_message_log_t {
    /* Module names are the long-lived texts of records and literals, so the
     * pointer is kept: the subsystem a replay leaves set stays valid. */
    struct entry {
        const char* module;
        unsigned level;
        std::string text;
    };
    std::vector<entry> entries;
};

namespace
{
thread_local nki_message_log_t* capturing = nullptr;
}

nki_message_log_t* nki_message_log_new(void) { return new nki_message_log_t; }
void nki_message_log_delete(nki_message_log_t* log) { delete log; }
void nki_message_capture(nki_message_log_t* log) { capturing = log; }

void nki_message_replay(nki_message_log_t* log)
{
    for (const nki_message_log_t::entry& e : log->entries)
        nki_message(e.module, e.level, "%s", e.text.c_str());
    log->entries.clear();
}

void nki_vmessage(const char* module, unsigned level, const char* fmt, va_list ap)
{
    if (capturing) {
        /* Formatted now: the arguments may not outlive the call. */
        char text[1024];
        vsnprintf(text, sizeof text, fmt, ap);
        capturing->entries.push_back({module, level, text});
        return;
    }
    nyk_globals_t* g = nyk_get_globals();
    g->subsystem = module;
    if (g->output_message_handler)
        g->output_message_handler(level, module, fmt, ap);
}

void nki_message(const char* module, unsigned level, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    nki_vmessage(module, level, fmt, ap);
    va_end(ap);
}

#define NKI_MESSAGE_IMPL(name, level)                                                              \
    void name(const char* fmt, ...)                                                                \
    {                                                                                              \
        va_list ap;                                                                                \
        va_start(ap, fmt);                                                                         \
        nki_vmessage(nyk_get_globals()->subsystem, level, fmt, ap);                                \
        va_end(ap);                                                                                \
    }

NKI_MESSAGE_IMPL(nki_fail_impl, 1)
NKI_MESSAGE_IMPL(nki_warn_impl, 2)
NKI_MESSAGE_IMPL(nki_report_impl, 3)
NKI_MESSAGE_IMPL(nki_debug_impl, 4)
NKI_MESSAGE_IMPL(nki_debug_more_impl, 5)
NKI_MESSAGE_IMPL(nki_debug_most_impl, 6)
