/* G.721 (32 kbit/s, 4-bit codes) and G.723 (24 kbit/s with 3-bit codes,
 * 40 kbit/s with 5-bit codes) ADPCM decoders, in the integer form of the
 * recommendations: every decoded sample feeds the state of the next, so the
 * arithmetic is 16- and 32-bit exactly as there.
 *
 * One nki_g72x_state per decoded stream; it is plain data, valid once
 * nki_g72x_init_state has run, and holds everything the decoder keeps.
 */
#ifndef NYK_G72X_H
#define NYK_G72X_H

#include <cstdint>
#include <type_traits>

struct nki_g72x_state {
    int32_t yl;    /* locked (slow) quantiser scale factor */
    int16_t yu;    /* unlocked (fast) quantiser scale factor */
    int16_t dms;   /* short-term average of F(I) */
    int16_t dml;   /* long-term average of F(I) */
    int16_t ap;    /* adaptation speed control */
    int16_t a[2];  /* pole coefficients */
    int16_t b[6];  /* zero coefficients */
    int16_t pk[2]; /* signs of the last two partial reconstructions, 1 = negative */
    int16_t dq[6]; /* last six quantised differences, floating form */
    int16_t sr[2]; /* last two reconstructed signals, floating form */
    uint8_t td;    /* tone detected */
};
static_assert(std::is_trivially_copyable_v<nki_g72x_state>);

/* Output kinds of the decoders.  Only linear output is provided: the G.711
 * kinds need the synchronous coding adjustment, which has no caller here,
 * and give -1 like any unknown kind. */
enum : int { NKI_G72X_ULAW = 1, NKI_G72X_ALAW = 2, NKI_G72X_LINEAR = 3 };

void nki_g72x_init_state(nki_g72x_state* state);

/* Decode one code (masked to 4, 3 or 5 bits) into a 16-bit linear sample. */
int nki_g721_decoder(int code, int out_coding, nki_g72x_state* state);
int nki_g723_24_decoder(int code, int out_coding, nki_g72x_state* state);
int nki_g723_40_decoder(int code, int out_coding, nki_g72x_state* state);

/* Building blocks shared by the three rates. */
int nki_g72x_predictor_zero(const nki_g72x_state* state);
int nki_g72x_predictor_pole(const nki_g72x_state* state);
int nki_g72x_step_size(const nki_g72x_state* state);
int nki_g72x_reconstruct(int sign, int dqln, int y);
void nki_g72x_update(int code_size, int y, int wi, int fi, int dq, int sr, int dqsez,
                     nki_g72x_state* state);
/* A predictor coefficient times a value in floating form. */
int nki_g72x_fmult(int an, int srn);

#endif
