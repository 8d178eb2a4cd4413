/* Messages: every one goes through nki_message, which names its module. */
#ifndef NKI_CORE_MESSAGES_H
#define NKI_CORE_MESSAGES_H

#include "nyk/nyk.h"

#include <cstdarg>

#define NKI_PRINTF(f, a) __attribute__((format(printf, f, a)))

/* ------------------------------------------------------------------------
 * Messages.  Every message goes through nki_message, which names the module
 * it is attributed to (the printers strip a directory and an extension).
 * The macros below name the source file's module: by default the file
 * itself, or NKI_SUBSYSTEM where a file defines it before including (the
 * front end speaks as "nyk").  Code that speaks for an effect names it with
 * nki_effect_module(effp).
 * ---------------------------------------------------------------------- */

typedef enum nki_level_t {
    nki_level_fail = 1,
    nki_level_warn = 2,
    nki_level_report = 3,
    nki_level_debug = 4,
    nki_level_debug_more = 5,
    nki_level_debug_most = 6
} nki_level_t;

/* Records the module as the current subsystem and hands the message to the
 * installed handler, if any. */
void nki_message(const char* module, unsigned level, const char* fmt, ...) NKI_PRINTF(3, 4);
void nki_vmessage(const char* module, unsigned level, const char* fmt, va_list ap) NKI_PRINTF(3, 0);

#ifndef NKI_SUBSYSTEM
#define NKI_SUBSYSTEM __FILE__
#endif

#define nki_fail(...) nki_message(NKI_SUBSYSTEM, nki_level_fail, __VA_ARGS__)
#define nki_warn(...) nki_message(NKI_SUBSYSTEM, nki_level_warn, __VA_ARGS__)
#define nki_report(...) nki_message(NKI_SUBSYSTEM, nki_level_report, __VA_ARGS__)
#define nki_debug(...) nki_message(NKI_SUBSYSTEM, nki_level_debug, __VA_ARGS__)
#define nki_debug_more(...) nki_message(NKI_SUBSYSTEM, nki_level_debug_more, __VA_ARGS__)
#define nki_debug_most(...) nki_message(NKI_SUBSYSTEM, nki_level_debug_most, __VA_ARGS__)

/* The same at a fixed level for the module that is already the current
 * subsystem; kept for callers outside the library. */
void nki_fail_impl(const char* fmt, ...) NKI_PRINTF(1, 2);
void nki_warn_impl(const char* fmt, ...) NKI_PRINTF(1, 2);
void nki_report_impl(const char* fmt, ...) NKI_PRINTF(1, 2);
void nki_debug_impl(const char* fmt, ...) NKI_PRINTF(1, 2);
void nki_debug_more_impl(const char* fmt, ...) NKI_PRINTF(1, 2);
void nki_debug_most_impl(const char* fmt, ...) NKI_PRINTF(1, 2);

/* Messages held back: while a thread captures into a log, what it says is
 * kept there (formatted) instead of reaching the handler, and replaying the
 * log delivers it, in order, on the thread that replays.  The engine runs
 * the flows of one effect on several threads this way and replays their
 * messages in flow order, so the output reads as if they had run in turn.
 * A log is made and freed by its owner; capturing with null ends it. */
typedef struct nki_message_log_t nki_message_log_t;
nki_message_log_t* nki_message_log_new(void);
void nki_message_log_delete(nki_message_log_t* log);
void nki_message_capture(nki_message_log_t* log);
void nki_message_replay(nki_message_log_t* log);

/* The library's default message handler: "module: text" on stderr. */
void output_message(unsigned level, const char* filename, const char* fmt, va_list ap);

#endif
