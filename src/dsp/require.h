/* Preconditions of the DSP kernels that callers guarantee: a violation is a
 * programming error, so it stops the program in every build type (unlike
 * assert) with the condition named. */
#ifndef NKI_DSP_REQUIRE_H
#define NKI_DSP_REQUIRE_H

#include <cstdio>
#include <cstdlib>

#define nki_require(cond)                                                                          \
    ((cond)                                                                                        \
         ? (void)0                                                                                 \
         : (std::fprintf(stderr, "%s:%d: precondition failed: %s\n", __FILE__, __LINE__, #cond),   \
            std::abort()))

#endif
