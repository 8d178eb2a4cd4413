/* Allocation that never returns null, and the random generator. */
#ifndef NKI_CORE_ALLOC_H
#define NKI_CORE_ALLOC_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>

/* ------------------------------------------------------------------------
 * Allocation: never returns null; exhaustion ends the process with
 * "out of memory" and exit status 2.
 * ---------------------------------------------------------------------- */

void* nki_malloc(size_t size);
void* nki_calloc(size_t n, size_t size);
void* nki_realloc(void* ptr, size_t newsize);
char* nki_strdup(const char* text);
#define nki_free free
/* Installed by nyk_init so that container growth inside modules takes the
 * same road as the wrappers. */
void nki_install_new_handler(void);

/* ------------------------------------------------------------------------
 * Random numbers: x <- 1664525 x + 1013904223 (mod 2^32).
 * ---------------------------------------------------------------------- */

int32_t nki_ranqd1_step(void);

#endif
