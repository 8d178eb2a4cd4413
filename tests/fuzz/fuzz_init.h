/* What every fuzz entry point does first: the library set up once, and
 * quiet, so that a million inputs do not print a million warnings. */
#ifndef NYK_FUZZ_INIT_H
#define NYK_FUZZ_INIT_H

#include "nyk/nyk.h"

inline void fuzz_init_library()
{
    static const bool ready = [] {
        nyk_init();
        nyk_get_globals()->verbosity = 0;
        return true;
    }();
    (void)ready;
}

#endif
