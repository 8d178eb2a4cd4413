/* DSP code that calls an effect through the public header: the include is
 * allowed everywhere, so only the link can tell.  Linked against the DSP
 * layer it must fail, against the effects layer it must link. */
#include "nyk/nyk.h"

const void* probe() { return nyk_find_effect("gain"); }
