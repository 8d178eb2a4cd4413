/* The one object an effect's flow owns: made in start, deleted in stop.
 * The priv holds only the pointer to it (member `s`), so it stays plain
 * and zero-valid; the object holds the buffers and filter state. */
#ifndef NKI_EFFECT_STATE_H
#define NKI_EFFECT_STATE_H

#include "nyk_i.h"

#include <exception>
#include <utility>

namespace nki
{

/* A new T built from args, or null after the effect's message (a size too
 * large to allocate; exhausted memory ends the program on its own road). */
template <class T, class... A> T* make_state(nyk_effect_t* effp, A&&... args) noexcept
{
    try {
        return new T{std::forward<A>(args)...};
    } catch (const std::exception&) {
        nki_message(nki_effect_module(effp), nki_level_fail, "out of memory");
        return nullptr;
    }
}

/* The stop operation of an effect whose priv_t owns nothing but `s`. */
template <class Priv> int stop_state(nyk_effect_t* effp) noexcept
{
    Priv* p = static_cast<Priv*>(effp->priv);
    delete p->s;
    p->s = nullptr;
    return NYK_SUCCESS;
}

} // namespace nki

#endif
