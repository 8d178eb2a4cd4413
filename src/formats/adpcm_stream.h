/* The handler operations and record of the headerless ADPCM types "vox"
 * (OKI) and "ima", on the stream ADPCM codec: the stream's priv is the
 * codec's adpcm_io_t. */
#ifndef NKI_FORMATS_ADPCM_STREAM_H
#define NKI_FORMATS_ADPCM_STREAM_H

#include "codecs/adpcms.h"
#include "nyk/nyk.h"

#include <cstddef>
#include <cstdint>

/* Handler operations shared by the "vox" (OKI) and "ima" types. */
int nki_vox_start(nyk_format_t* ft);
int nki_ima_start(nyk_format_t* ft);
size_t nki_vox_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len);
int nki_vox_stopread(nyk_format_t* ft);
size_t nki_vox_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len);
int nki_vox_stopwrite(nyk_format_t* ft);
int nki_vox_seek(nyk_format_t* ft, uint64_t offset);

/* The handler record of a headerless type on this codec: start prepares
 * reading and writing alike. */
constexpr nyk_format_handler_t nki_adpcm_stream_handler(const char* description,
                                                        const char* const* names,
                                                        int (*start)(nyk_format_t*),
                                                        const unsigned* write_formats)
{
    return {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = description,
        .names = names,
        .flags = NYK_FILE_1_CHANNEL,
        .startread = start,
        .read = nki_vox_read,
        .stopread = nki_vox_stopread,
        .startwrite = start,
        .write = nki_vox_write,
        .stopwrite = nki_vox_stopwrite,
        .seek = nki_vox_seek,
        .write_formats = write_formats,
        .write_rates = nullptr,
        .priv_size = sizeof(adpcm_io_t),
    };
}

#endif
