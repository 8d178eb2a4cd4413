/* Stream ADPCM codec for headerless OKI (Dialogic) and IMA ADPCM data.
 *
 * One 4-bit code per sample, two codes per byte, the earlier one in the high
 * nibble; mono only.  The operations take the stream's state as an
 * adpcm_io_t (formats/adpcm_stream.h keeps it in the stream's priv).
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

#endif
