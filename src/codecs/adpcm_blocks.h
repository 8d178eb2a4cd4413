/* The block ADPCM encodings of WAV files, IMA and Microsoft, framed: every
 * block but perhaps the last has block_align bytes and holds
 * samples_per_block frames; a shorter last block holds the frames its bytes
 * have room for.  Containers read and write whole blocks; this keeps one
 * block as bytes and as samples, and the place in it.
 */
#ifndef NKI_CODECS_ADPCM_BLOCKS_H
#define NKI_CODECS_ADPCM_BLOCKS_H

#include "nyk/nyk.h"

#include <cstddef>
#include <cstdint>
#include <vector>

enum class nki_adpcm_kind { ima, ms };

/* A block layout as a header states it or a writer chooses it. */
struct nki_adpcm_geometry {
    nki_adpcm_kind kind;
    unsigned channels;
    size_t block_align;       /* bytes of a whole block */
    size_t samples_per_block; /* frames of a whole block */
};

/* Whether samples_per_block frames fit in block_align bytes, in a layout
 * the decoder can follow (IMA: 8 frames a group after the header frame;
 * Microsoft: at least the two frames of the header). */
bool nki_adpcm_geometry_fits(const nki_adpcm_geometry& g);

/* Frames held by data_bytes bytes of such blocks, a short last block
 * included. */
uint64_t nki_adpcm_frames_in(const nki_adpcm_geometry& g, uint64_t data_bytes);

/* The layout written for 1 to 16 channels at rate_hz (1 to 2^32 - 1):
 * IMA takes 256 bytes a channel; Microsoft about 256 bytes a channel for
 * every 11 kHz, but never more than 16-bit block align and frame count
 * fields can state. */
nki_adpcm_geometry nki_adpcm_writer_geometry(nki_adpcm_kind kind, unsigned channels,
                                             double rate_hz);

/* One block of one stream, for reading or for writing. */
class nki_adpcm_blocks
{
  public:
    /* g must fit (nki_adpcm_geometry_fits).  ms_coefs: for reading
     * Microsoft ADPCM, the coefficient pairs of the header, flattened;
     * the encoder always uses the standard ones. */
    explicit nki_adpcm_blocks(const nki_adpcm_geometry& g, std::vector<int16_t> ms_coefs = {});

    const nki_adpcm_geometry& geometry() const { return g_; }

    /* The block's block_align bytes: filled by the reader before decode,
     * valid for the writer after encode. */
    uint8_t* bytes() { return bytes_.data(); }

    /* Reading.  Decodes the first `bytes` bytes of bytes(), a whole block
     * or a short last one, and gives the frames decoded: 0 when the bytes
     * hold none (the block is not usable and the data ends there).
     * *warning is null or a text about a damaged but decoded block. */
    size_t decode(size_t bytes, const char** warning);
    /* Whether every decoded sample has been taken. */
    bool drained() const { return pos_ >= top_; }
    /* Up to len interleaved samples of the decoded block; gives the count. */
    size_t take(nyk_sample_t* buf, size_t len);

    /* Writing.  Gathers up to len interleaved samples (their top 16 bits)
     * until the block is full; gives the count. */
    size_t put(const nyk_sample_t* buf, size_t len);
    bool full() const { return pos_ == samples_.size(); }
    /* Encodes the samples gathered, silence after them, into bytes() and
     * starts the next block.  Gives the frames they make; 0, with nothing
     * encoded, when not one frame was gathered. */
    size_t encode();

  private:
    nki_adpcm_geometry g_;
    std::vector<int16_t> coefs_;
    std::vector<uint8_t> bytes_;
    std::vector<int16_t> samples_;
    std::vector<int> state_; /* the encoder's, per channel, carried between blocks */
    size_t pos_ = 0;         /* next sample to take or to fill */
    size_t top_ = 0;         /* end of the decoded samples */
};

#endif
