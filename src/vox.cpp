/* Headerless OKI (Dialogic) ADPCM: the "vox" file type. */
#include "adpcms.h"
#include "nyk_i.h"

namespace
{
// Builds one handler table for headerless OKI ADPCM audio. The table joins a name list and a
// write-encoding list to start, read, write, stop and seek callbacks, and a getter hands out its
// address.
const char* const names[] = {"vox", nullptr};
// OKI ADPCM packs a sample into 4 bits, hence the size 4 after the encoding.
const unsigned write_encodings[] = {NYK_ENCODING_OKI_ADPCM, 4, 0, 0};
} // namespace

const nyk_format_handler_t* nki_vox_format_fn(void);
const nyk_format_handler_t* nki_vox_format_fn(void)
{
    // Static storage keeps the table valid after the return. Entries are positional, so their
    // order must follow the struct's fields; nki_vox_start fills two slots.
    static const nyk_format_handler_t handler = {NYK_LIB_VERSION_CODE,
                                                 "Raw OKI/Dialogic ADPCM",
                                                 names,
                                                 NYK_FILE_1_CHANNEL,
                                                 nki_vox_start,
                                                 nki_vox_read,
                                                 nki_vox_stopread,
                                                 nki_vox_start,
                                                 nki_vox_write,
                                                 nki_vox_stopwrite,
                                                 nki_vox_seek,
                                                 write_encodings,
                                                 nullptr,
                                                 sizeof(adpcm_io_t)};
    return &handler;
}
