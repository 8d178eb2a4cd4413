/* The raw sample codec under every PCM handler. */
#ifndef NKI_IO_RAW_H
#define NKI_IO_RAW_H

#include "nyk/nyk.h"

#include <cstddef>

/* ------------------------------------------------------------------------
 * Raw codec
 * ---------------------------------------------------------------------- */

size_t nki_rawread(nyk_format_t* ft, nyk_sample_t* buf, size_t nsamp);
size_t nki_rawwrite(nyk_format_t* ft, const nyk_sample_t* buf, size_t nsamp);
int nki_rawseek(nyk_format_t* ft, uint64_t offset);
int nki_rawstart(nyk_format_t* ft, nyk_bool default_rate, nyk_bool default_channels,
                 nyk_bool default_length, nyk_encoding_t encoding, unsigned size);

#endif
