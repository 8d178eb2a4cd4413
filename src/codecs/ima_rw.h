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

/* The step sizes of the IMA ADPCM standard, shared with the stream codec. */
inline constexpr int nki_ima_step_size[NKI_IMA_MAX_INDEX + 1] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,   21,    23,
    25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,   73,    80,
    88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,  253,   279,
    307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,  876,   963,
    1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749, 3024,  3327,
    3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493, 10442, 11487,
    12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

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
