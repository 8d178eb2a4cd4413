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

/* The stopread of a handler whose priv owns nothing but the reading state
 * behind one member (made in startread):
 *   .stopread = nki_stop_owned<&priv_t::decoder>,
 * static, as the option table's stores are: every handler's priv_t::d
 * mangles alike, so a shared instance would delete another handler's
 * state. */
template <class> struct nki_owner_of;
template <class Priv, class State> struct nki_owner_of<State * Priv::*> {
    using type = Priv;
};

template <auto Member> static int nki_stop_owned(nyk_format_t* ft) noexcept
{
    auto* p = static_cast<typename nki_owner_of<decltype(Member)>::type*>(ft->priv);
    delete (p->*Member);
    p->*Member = nullptr;
    return NYK_SUCCESS;
}

#endif
