/* Allocation wrappers.  Callers never test for failure: exhausted memory is
 * reported once and ends the process with exit status 2, the same road the
 * new-handler takes for allocations made by containers. */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace
{

[[noreturn]] void out_of_memory()
{
    nki_fail("out of memory");
    exit(2);
}

void new_handler() { out_of_memory(); }

void* checked(void* p)
{
    if (!p)
        out_of_memory();
    return p;
}

} // namespace

void* nki_malloc(size_t size) { return checked(malloc(size ? size : 1)); }

void* nki_calloc(size_t n, size_t size)
{
    n = n ? n : 1;
    size = size ? size : 1;
    /* A product that does not fit is a request no allocator can meet. */
    if (n > SIZE_MAX / size)
        out_of_memory();
    return checked(calloc(n, size));
}

void* nki_realloc(void* ptr, size_t newsize)
{
    if (!newsize) {
        if (ptr) {
            free(ptr);
            return nullptr;
        }
        newsize = 1;
    }
    return checked(realloc(ptr, newsize));
}

char* nki_strdup(const char* text)
{
    size_t n = strlen(text) + 1;
    return static_cast<char*>(memcpy(nki_malloc(n), text, n));
}

void nki_install_new_handler(void) { std::set_new_handler(new_handler); }
