/* GSM 06.10 full-rate speech as WAV files store it: mono, two frames of 160
 * samples packed into a block of 65 bytes.  Containers read and write
 * whole blocks; this keeps one block as bytes and as samples, the place in
 * it, and the codec's state between blocks.
 */
#ifndef NKI_CODECS_GSM_WAV49_H
#define NKI_CODECS_GSM_WAV49_H

#include "nyk/nyk.h"

#include <cstddef>
#include <cstdint>
#include <memory>

constexpr size_t nki_gsm_wav49_block_bytes = 65;
constexpr size_t nki_gsm_wav49_block_samples = 320;

/* Samples held by data_bytes bytes of blocks; a short last block holds
 * none. */
uint64_t nki_gsm_wav49_samples_in(uint64_t data_bytes);

class nki_gsm_wav49
{
  public:
    nki_gsm_wav49();
    ~nki_gsm_wav49();
    nki_gsm_wav49(const nki_gsm_wav49&) = delete;
    nki_gsm_wav49& operator=(const nki_gsm_wav49&) = delete;

    /* Creates the codec in its WAV packing; null, or the reason it cannot
     * be made.  Nothing else may be called before it succeeds. */
    const char* open();

    /* The block's bytes: filled by the reader before decode, valid for the
     * writer after encode. */
    uint8_t* bytes() { return bytes_; }

    /* Reading.  Decodes the whole block in bytes(); false when the codec
     * refuses it.  The samples before the one named by skip_to are left
     * out once, so that a seek can land inside a block. */
    bool decode();
    bool drained() const { return pos_ >= top_; }
    /* Up to len samples of the decoded block; gives the count. */
    size_t take(nyk_sample_t* buf, size_t len);
    /* Forgets the decoded samples; the next block decoded starts at its
     * sample `first`. */
    void skip_to(size_t first);

    /* Writing.  Gathers up to len samples, rounded and clipped to 16 bits
     * (clips counted), until the block is full; gives the count. */
    size_t put(const nyk_sample_t* buf, size_t len, uint64_t& clips);
    bool full() const { return pos_ == nki_gsm_wav49_block_samples; }
    /* Whether samples have been gathered since the last block. */
    bool gathered() const { return pos_ != 0; }
    /* Encodes the samples gathered, silence after them, into bytes() and
     * starts the next block. */
    void encode();

  private:
    struct handle;
    std::unique_ptr<handle> codec_;
    uint8_t bytes_[nki_gsm_wav49_block_bytes] = {};
    int16_t samples_[nki_gsm_wav49_block_samples] = {};
    size_t pos_ = 0;  /* next sample to take or to fill */
    size_t top_ = 0;  /* end of the decoded samples */
    size_t skip_ = 0; /* where the next decoded block starts */
};

#endif
