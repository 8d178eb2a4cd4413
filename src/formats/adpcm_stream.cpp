/* The headerless ADPCM types' handler operations: the codec's calls on the
 * state kept in the stream's priv. */
#include "formats/adpcm_stream.h"

#include "io/raw.h"

namespace
{
inline adpcm_io_t* io_of(nyk_format_t* ft) { return static_cast<adpcm_io_t*>(ft->priv); }
} // namespace

int nki_vox_start(nyk_format_t* ft) { return nki_adpcm_oki_start(ft, io_of(ft)); }
int nki_ima_start(nyk_format_t* ft) { return nki_adpcm_ima_start(ft, io_of(ft)); }
size_t nki_vox_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len)
{
    return nki_adpcm_read(ft, io_of(ft), buf, len);
}
int nki_vox_stopread(nyk_format_t* ft) { return nki_adpcm_stopread(ft, io_of(ft)); }
size_t nki_vox_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len)
{
    return nki_adpcm_write(ft, io_of(ft), buf, len);
}
int nki_vox_stopwrite(nyk_format_t* ft) { return nki_adpcm_stopwrite(ft, io_of(ft)); }

int nki_vox_seek(nyk_format_t* ft, uint64_t offset)
{
    /* The predictor state carries over (there is none stored in the file to
     * restart from), but a half byte from the old position must not be
     * delivered at the new one. */
    int rc = nki_rawseek(ft, offset);
    if (rc == NYK_SUCCESS)
        io_of(ft)->store.flag = nyk_false;
    return rc;
}
