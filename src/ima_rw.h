/* IMA ADPCM block codec as stored in WAV files.
 *
 * A block holds samplesPerBlock frames (samplesPerBlock mod 8 = 1): a 4-byte
 * header per channel (first sample, 16-bit little-endian; step index; a zero
 * byte), then groups of 4 bytes per channel in turn, each carrying 8 samples
 * of that channel, earlier sample in the low nibble.  The codec works on
 * 16-bit samples; callers own all buffers.
 */
#ifndef NYK_IMA_RW_H
#define NYK_IMA_RW_H

#include <cstddef>
#include <cstdint>

#define NKI_IMA_MAX_INDEX 88

/* The step-index adaptation table is built at compile time; calling this is
 * harmless and kept so that every user prepares the codec the same way. */
void nki_ima_init_table(void);

/* Decodes one block of n frames into interleaved obuff (chans * n values).
 * ibuff must hold nki_ima_bytes_per_block(chans, n) bytes. */
void nki_ima_block_expand_i(unsigned chans, const uint8_t* ibuff, int16_t* obuff, int n);
/* The same into one buffer of n values per channel. */
void nki_ima_block_expand_m(unsigned chans, const uint8_t* ibuff, int16_t** obuffs, int n);

/* Encodes n interleaved frames into one block of nki_ima_bytes_per_block
 * bytes.  st[c] is channel c's step index on entry and after the block; opt
 * is the width of the search for the starting index (0 = no search). */
void nki_ima_block_mash_i(unsigned chans, const int16_t* ip, int n, int* st, uint8_t* obuff,
                          int opt);

/* Frames held by dataLen bytes of blocks of blockAlign bytes; with
 * samplesPerBlock 0, the frames that fit in one block of blockAlign bytes. */
size_t nki_ima_samples_in(size_t dataLen, size_t chans, size_t blockAlign, size_t samplesPerBlock);
/* Bytes of a block holding samplesPerBlock frames. */
size_t nki_ima_bytes_per_block(size_t chans, size_t samplesPerBlock);

#endif
