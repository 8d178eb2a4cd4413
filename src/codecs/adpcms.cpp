/* Stream ADPCM codec for headerless OKI and IMA ADPCM files. */
#include "adpcms.h"

#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "ima_rw.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <algorithm>
#include <type_traits>

// Turns 4-bit ADPCM codes into 16-bit samples and back, one code a sample, and moves them through
// a byte buffer to or from the stream. Decoding a code advances the predictor, and the encoder
// runs that same decoder on each code it makes, so both directions keep identical state. A start
// function must run first, since it allocates the buffer and resets the predictor. Reading and
// writing may stop in the middle of a byte; the store then carries the half byte to the next call.
// Writing has to end with a flush, which the write stop function performs before it frees the
// buffer.
static_assert(std::is_trivially_copyable_v<adpcm_io_t>);

namespace
{

/* The Dialogic 12-bit step sizes scaled by 16 onto the 16-bit range; the
 * mask then keeps reconstructions on the 12-bit grid. */
constexpr int oki_steps[49] = {256,   272,   304,   336,   368,   400,   448,   496,   544,  592,
                               656,   720,   800,   880,   960,   1056,  1168,  1280,  1408, 1552,
                               1712,  1888,  2080,  2288,  2512,  2768,  3040,  3344,  3680, 4048,
                               4464,  4912,  5392,  5936,  6528,  7184,  7904,  8704,  9568, 10528,
                               11584, 12736, 14016, 15408, 16960, 18656, 20512, 22576, 24832};

// Indexed by the low three bits of a code: magnitudes 0 to 3 lower the step index by one, 4 to 7
// raise it by 2 to 8.
constexpr int step_changes[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Entry 0 is IMA, entry 1 OKI. The mask ~0 keeps all bits of a delta, ~15 clears the low four. The
// first member must stay the last valid index of its step table, 48 for the 49 OKI steps.
constexpr adpcm_setup_t setups[2] = {
    {NKI_IMA_MAX_INDEX, 8, 2, nki_ima_step_size, step_changes, ~0},
    {48, 8, 2, oki_steps, step_changes, ~15},
};

int adpcm_start(nyk_format_t* ft, adpcm_io_t* state, nyk_encoding_t type)
{
    size_t size = nyk_get_globals()->bufsiz;
    state->file.size = size ? size : 8192;
    state->file.buf = static_cast<uint8_t*>(nki_malloc(state->file.size));
    state->file.count = 0;
    state->file.pos = 0;
    ft->signal.channels = 1;
    nki_adpcm_reset(state, type);
    return nki_rawstart(ft, nyk_true, nyk_false, nyk_true, type, 4);
}

void free_buffer(adpcm_io_t* state)
{
    nki_free(state->file.buf);
    // A null buffer tells nki_adpcm_stopwrite that there is nothing to flush.
    state->file.buf = nullptr;
    state->file.size = 0;
}

} // namespace

void nki_adpcm_init(adpcm_t* p, int type, int first_sample)
{
    p->setup = setups[type ? 1 : 0];
    p->last_output = first_sample;
    p->step_index = 0;
    p->errors = 0;
}

// Adds the middle of the interval the code names, (2m + 1) / 8 of a step, to the last output. In
// OKI, code 7 at step 256 gives 15 * 256 / 8 = 480 and moves the index from 0 to 8, where the step
// is 544.
int nki_adpcm_decode(int code, adpcm_t* p)
{
    int m = code & 7;
    int step = p->setup.steps[p->step_index];
    int delta = (((2 * m + 1) * step) >> 3) & p->setup.mask;
    int s = (code & 8) ? p->last_output - delta : p->last_output + delta;
    if (s < -32768 || s > 32767) {
        // Rebuilding at the middle of an interval can overshoot a valid sample by an eighth of a
        // step. Such a result is clamped without counting as an error: at OKI step 256, up to
        // 32767 + 32.
        int grace = (step >> 3) & p->setup.mask;
        if (s < -32768 - grace || s > 32767 + grace) {
            nki_debug_most("code=%i step=%i grace=%i s=%i", code & 15, step, grace, s);
            ++p->errors;
        }
        s = std::clamp(s, -32768, 32767);
    }
    // Clamping keeps the next table lookup in range at both ends.
    p->step_index = std::clamp(p->step_index + p->setup.changes[m], 0, p->setup.max_step_index);
    p->last_output = s;
    return s;
}

int nki_adpcm_encode(int sample, adpcm_t* p)
{
    int d = sample - p->last_output;
    int sign = 0;
    if (d < 0) {
        sign = 8;
        d = -d;
    }
    // Measures the difference in quarter steps, capped at 7. In OKI from output 0, sample 300 at
    // step 256 gives 1200 / 256 = 4.
    int m = std::min(7, (d << 2) / p->setup.steps[p->step_index]);
    int code = sign | m;
    // Moves the predictor to what a decoder will hold, here 288 for the sample 300. Predicting
    // from the true sample instead would let the two drift apart.
    nki_adpcm_decode(code, p);
    return code;
}

void nki_adpcm_reset(adpcm_io_t* state, nyk_encoding_t encoding)
{
    state->store.byte = 0;
    state->store.flag = nyk_false;
    nki_adpcm_init(&state->encoder, encoding == NYK_ENCODING_OKI_ADPCM ? 1 : 0, 0);
}

int nki_adpcm_oki_start(nyk_format_t* ft, adpcm_io_t* state)
{
    return adpcm_start(ft, state, NYK_ENCODING_OKI_ADPCM);
}

int nki_adpcm_ima_start(nyk_format_t* ft, adpcm_io_t* state)
{
    return adpcm_start(ft, state, NYK_ENCODING_IMA_ADPCM);
}

size_t nki_adpcm_read(nyk_format_t* ft, adpcm_io_t* state, nyk_sample_t* buf, size_t len)
{
    size_t n = 0;
    if (len && state->store.flag) {
        buf[n++] =
            nyk_s16_to_sample((int16_t)nki_adpcm_decode(state->store.byte & 0x0F, &state->encoder));
        state->store.flag = nyk_false;
    }
    while (n < len) {
        // Rounds up, so 5 wanted samples read 3 bytes and the sixth code waits in the store.
        size_t want = std::min((len - n + 1) / 2, state->file.size);
        size_t got = nki_readbuf(ft, state->file.buf, want);
        for (size_t i = 0; i < got; ++i) {
            uint8_t b = state->file.buf[i];
            buf[n++] = nyk_s16_to_sample((int16_t)nki_adpcm_decode(b >> 4, &state->encoder));
            if (n < len)
                buf[n++] = nyk_s16_to_sample((int16_t)nki_adpcm_decode(b & 0x0F, &state->encoder));
            else {
                // The low code stays undecoded until the next call, because decoding it now would
                // advance the predictor past the samples delivered.
                state->store.byte = b;
                state->store.flag = nyk_true;
            }
        }
        if (got < want)
            break;
    }
    return n;
}

int nki_adpcm_stopread(nyk_format_t* ft, adpcm_io_t* state)
{
    if (state->encoder.errors)
        nki_warn("%s: ADPCM state errors: %u", ft->filename, state->encoder.errors);
    free_buffer(state);
    return NYK_SUCCESS;
}

size_t nki_adpcm_write(nyk_format_t* ft, adpcm_io_t* state, const nyk_sample_t* buf, size_t len)
{
    nyk_fileinfo_t& f = state->file;
    for (size_t i = 0; i < len; ++i) {
        int code = nki_adpcm_encode(nyk_sample_to_s16(buf[i], ft->clips), &state->encoder);
        if (!state->store.flag) {
            state->store.byte = (uint8_t)(code << 4);
            state->store.flag = nyk_true;
            continue;
        }
        f.buf[f.count++] = (uint8_t)(state->store.byte | code);
        state->store.flag = nyk_false;
        if (f.count == f.size) {
            size_t written = nki_writebuf(ft, f.buf, f.count);
            f.count = 0;
            if (written != f.size) {
                // Each unwritten byte loses two samples. The loss is taken off the samples
                // consumed in this call, with a floor of 0 because some may have come from earlier
                // calls.
                size_t lost = 2 * (f.size - written);
                return i + 1 > lost ? i + 1 - lost : 0;
            }
        }
    }
    return len;
}

int nki_adpcm_flush(nyk_format_t* ft, adpcm_io_t* state)
{
    nyk_fileinfo_t& f = state->file;
    if (state->store.flag) {
        // An odd last sample leaves the low nibble zero. There is room for this byte, since
        // writing empties the buffer as soon as it fills.
        f.buf[f.count++] = state->store.byte;
        state->store.flag = nyk_false;
    }
    size_t n = f.count;
    f.count = 0;
    return n == 0 || nki_writebuf(ft, f.buf, n) == n ? NYK_SUCCESS : NYK_EOF;
}

int nki_adpcm_stopwrite(nyk_format_t* ft, adpcm_io_t* state)
{
    // The result is kept so that the buffer is freed even when the flush fails.
    int rc = state->file.buf ? nki_adpcm_flush(ft, state) : NYK_SUCCESS;
    free_buffer(state);
    return rc;
}
