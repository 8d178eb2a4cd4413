/* AIFF-C: the AIFF handler under its own names, with the float encodings
 * added to what it writes.  The AIFF handler reads both kinds and picks the
 * AIFF-C header writer by this record's main name. */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

namespace
{

const char* const names[] = {"aifc", "aiffc", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_SIGN2, 32, 24, 16, 8, 0,
                                    NYK_ENCODING_FLOAT, 32, 64, 0,  0};

} // namespace

const nyk_format_handler_t* nki_aiff_format_fn(void);
const nyk_format_handler_t* nki_aifc_format_fn(void);
const nyk_format_handler_t* nki_aifc_format_fn(void)
{
    static const nyk_format_handler_t handler = [] {
        nyk_format_handler_t h = *nki_aiff_format_fn();
        h.description = "AIFF-C (not compressed), defined in DAVIC 1.4 Part 9 Annex B";
        h.names = names;
        h.write_formats = write_encodings;
        return h;
    }();
    return &handler;
}
