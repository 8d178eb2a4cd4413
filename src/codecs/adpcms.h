/* Stream ADPCM codec for headerless OKI (Dialogic) and IMA ADPCM data, and
 * the handler operations of the "vox" and "ima" file types built on it.
 *
 * One 4-bit code per sample, two codes per byte, the earlier one in the high
 * nibble; mono only.  The handler operations take the stream's priv as an
 * adpcm_io_t.
 */
#ifndef NYK_ADPCMS_H
#define NYK_ADPCMS_H

#include "nyk/nyk.h"

#include <cstddef>
#include <cstdint>

typedef struct adpcm_setup_t {
    int max_step_index;
    int sign;
    int shift;
    const int* steps;
    const int* changes;
    int mask;
} adpcm_setup_t;

typedef struct adpcm_t {
    adpcm_setup_t setup;
    int last_output;
    int step_index;
    unsigned errors; /* reconstructions that left the 16-bit range */
} adpcm_t;

/* A byte buffer between the codec and the stream: buf holds size bytes, of
 * which count are filled and pos consumed. */
typedef struct nyk_fileinfo_t {
    uint8_t* buf;
    size_t size;
    size_t count;
    size_t pos;
} nyk_fileinfo_t;

typedef struct adpcm_io_t {
    adpcm_t encoder;
    struct {
        uint8_t byte;
        nyk_bool flag; /* a half byte is pending */
    } store;
    nyk_fileinfo_t file;
} adpcm_io_t;

/* type: 0 IMA, 1 OKI. */
void nki_adpcm_init(adpcm_t* p, int type, int first_sample);
int nki_adpcm_decode(int code, adpcm_t* p);
int nki_adpcm_encode(int sample, adpcm_t* p);

void nki_adpcm_reset(adpcm_io_t* state, nyk_encoding_t encoding);
int nki_adpcm_oki_start(nyk_format_t* ft, adpcm_io_t* state);
int nki_adpcm_ima_start(nyk_format_t* ft, adpcm_io_t* state);
size_t nki_adpcm_read(nyk_format_t* ft, adpcm_io_t* state, nyk_sample_t* buf, size_t len);
int nki_adpcm_stopread(nyk_format_t* ft, adpcm_io_t* state);
size_t nki_adpcm_write(nyk_format_t* ft, adpcm_io_t* state, const nyk_sample_t* buf, size_t len);
int nki_adpcm_flush(nyk_format_t* ft, adpcm_io_t* state);
int nki_adpcm_stopwrite(nyk_format_t* ft, adpcm_io_t* state);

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
