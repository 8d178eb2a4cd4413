/* Headerless OKI (Dialogic) ADPCM: the "vox" file type. */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "formats/adpcm_stream.h"
#include "io/bytes.h"
#include "io/raw.h"

namespace
{
const char* const names[] = {"vox", nullptr};
// One group: the encoding, its 4-bit sample size, a 0 ending the sizes, then a 0 ending the list.
const unsigned write_encodings[] = {NYK_ENCODING_OKI_ADPCM, 4, 0, 0};
} // namespace

const nyk_format_handler_t* nki_vox_format_fn(void);
const nyk_format_handler_t* nki_vox_format_fn(void)
{
    // Static, so it is built once, on the first call, and the returned pointer stays valid
    // afterwards.
    static const nyk_format_handler_t handler =
        nki_adpcm_stream_handler("Raw OKI/Dialogic ADPCM", names, nki_vox_start, write_encodings);
    return &handler;
}
