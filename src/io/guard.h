/* The boundary between a handler's C++ inside and the plain operations the
 * stream layer calls: an exception that escapes the body becomes a failed
 * stream with its reason, never an unwinding through C callers.
 *
 *   int startread(nyk_format_t* ft) noexcept
 *   {
 *       return nki_guarded(ft, [&] { ...; return NYK_SUCCESS; });
 *   }
 *
 * `failed` is what the operation returns then: NYK_EOF for the status
 * operations, 0 for the ones that count samples. */
#ifndef NKI_IO_GUARD_H
#define NKI_IO_GUARD_H

#include "io/bytes.h"

#include <exception>
#include <new>

template <class Body>
auto nki_guarded(nyk_format_t* ft, Body&& body, decltype(body()) failed = NYK_EOF) noexcept
    -> decltype(body())
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        (void)nki_failed(ft, NYK_ENOMEM, "out of memory");
    } catch (const std::exception& e) {
        (void)nki_failed(ft, NYK_EOF, "%s", e.what());
    } catch (...) {
        (void)nki_failed(ft, NYK_EOF, "internal error");
    }
    return failed;
}

#endif
