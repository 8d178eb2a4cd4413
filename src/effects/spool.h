/* The whole input of an effect that must see all of it before it gives any
 * back (gain's scanning modes, ebur128 -t): the samples go to an unlinked
 * temporary file in flow and come back in drain, so nothing is left behind
 * however the run ends.  Every failure has printed its message, naming the
 * effect, and returns the code for the effect to return. */
#ifndef NKI_EFFECTS_SPOOL_H
#define NKI_EFFECTS_SPOOL_H

#include "nyk_i.h"

#include <cstdio>

namespace nki
{

/* Opens an empty spool into *file: NYK_SUCCESS or NYK_EOF. */
int spool_open(nyk_effect_t* effp, FILE** file);
/* Appends len samples: NYK_SUCCESS or the failure to return. */
int spool_append(nyk_effect_t* effp, FILE* file, const nyk_sample_t* buf, size_t len);
/* Ends writing and goes back to the start; a full disk may only show here,
 * when the buffered tail is written.  NYK_SUCCESS or NYK_EOF. */
int spool_rewind(nyk_effect_t* effp, FILE* file);
/* Reads up to *len samples back into buf and sets *len to the count, 0 at
 * the end: NYK_SUCCESS or the failure to return. */
int spool_read(nyk_effect_t* effp, FILE* file, nyk_sample_t* buf, size_t* len);
/* Closes an open spool and clears *file; nothing when none is open. */
void spool_close(FILE** file);

} // namespace nki

#endif
