/* Microsoft ADPCM block codec as stored in WAV files.
 *
 * A block of blockAlign bytes starts with, per channel in turn, the
 * predictor index (1 byte each), the initial step (16-bit each), the second
 * sample (sample1) and the first sample (sample2), all 16-bit little-endian;
 * the remaining frames follow as signed 4-bit codes interleaved by channel,
 * the earlier code in the high nibble.  The codec works on 16-bit samples;
 * callers own all buffers.
 */
#ifndef NYK_ADPCM_H
#define NYK_ADPCM_H

#include <cstddef>
#include <cstdint>

/* The 7 standard predictor coefficient pairs, flattened. */
extern const int16_t nki_ms_adpcm_i_coef[7][2];

/* Decodes one block of n frames (n >= 2) into interleaved obuff.  coef holds
 * nCoef pairs.  ibuff must hold nki_ms_adpcm_bytes_per_block(chans, n) bytes.
 * Returns null, or a warning text when the block named a predictor beyond
 * the table (predictor 0 is used then). */
const char* nki_ms_adpcm_block_expand_i(unsigned chans, int nCoef, const int16_t* coef,
                                        const uint8_t* ibuff, int16_t* obuff, int n);

/* Encodes n interleaved frames (n >= 2) into one block of blockAlign bytes,
 * choosing the standard predictor with the smallest error per channel.
 * st[c] is channel c's step on entry and after the block. */
void nki_ms_adpcm_block_mash_i(unsigned chans, const int16_t* ip, int n, int* st, uint8_t* obuff,
                               int blockAlign);

/* Frames held by dataLen bytes of blocks of blockAlign bytes; with
 * samplesPerBlock 0, the frames that fit in one block of blockAlign bytes. */
size_t nki_ms_adpcm_samples_in(size_t dataLen, size_t chans, size_t blockAlign,
                               size_t samplesPerBlock);
/* Bytes of a block holding samplesPerBlock frames. */
size_t nki_ms_adpcm_bytes_per_block(size_t chans, size_t samplesPerBlock);

#endif
