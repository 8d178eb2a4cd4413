/* The trim effect's start-position interface, which the front end uses to
 * seek a seekable input instead of reading up to the first position.  The
 * effect itself is still to come and will live in this file; until then no
 * effect has a start to offer, so the front end always reads. */
#include "nyk_i.h"

uint64_t nyk_trim_get_start(nyk_effect_t*) { return 0; }

void nyk_trim_clear_start(nyk_effect_t*) {}
