/* GSM 06.10 in WAV's 65-byte blocks of two frames. */
#include "gsm_wav49.h"

#include <algorithm>
#include <gsm.h>

// Converts between 65-byte blocks and 16-bit samples with the GSM library, two 160-sample frames a
// block. The handle owns the library state and destroys it with the codec object. Opening must
// succeed before any block is decoded or encoded. A reader alternates decode and take, a writer
// put and encode, and both directions share one sample buffer and position.
struct nki_gsm_wav49::handle {
    gsm_state* g;
    ~handle() { gsm_destroy(g); }
};

uint64_t nki_gsm_wav49_samples_in(uint64_t data_bytes)
{
    // Dividing first ignores an incomplete block: 200 bytes hold 3 blocks, 960 samples.
    return data_bytes / nki_gsm_wav49_block_bytes * nki_gsm_wav49_block_samples;
}

nki_gsm_wav49::nki_gsm_wav49() = default;
nki_gsm_wav49::~nki_gsm_wav49() = default;

const char* nki_gsm_wav49::open()
{
    gsm_state* g = gsm_create();
    if (!g)
        return "cannot create GSM object";
    codec_.reset(new handle{g});
    int one = 1;
    if (gsm_option(g, GSM_OPT_WAV49, &one) < 0)
        return "error setting gsm_option for WAV49 format. Recompile gsm library with -DWAV49 "
               "option and relink nyk";
    return nullptr;
}

bool nki_gsm_wav49::decode()
{
    /* The decoder takes 33 bytes on its first call and 32 on the
     * second. */
    if (gsm_decode(codec_->g, bytes_, samples_) < 0 ||
        gsm_decode(codec_->g, bytes_ + 33, samples_ + 160) < 0)
        return false;
    // The skip applies to one block and is capped at its size. A failed decode returns earlier and
    // keeps it pending.
    pos_ = std::min(skip_, nki_gsm_wav49_block_samples);
    top_ = nki_gsm_wav49_block_samples;
    skip_ = 0;
    return true;
}

size_t nki_gsm_wav49::take(nyk_sample_t* buf, size_t len)
{
    const size_t n = std::min(len, top_ - std::min(pos_, top_));
    for (size_t i = 0; i < n; ++i)
        buf[i] = nyk_s16_to_sample(samples_[pos_ + i]);
    pos_ += n;
    return n;
}

void nki_gsm_wav49::skip_to(size_t first)
{
    // Emptying the block makes take give nothing until the next decode.
    pos_ = top_ = 0;
    skip_ = first;
}

size_t nki_gsm_wav49::put(const nyk_sample_t* buf, size_t len, uint64_t& clips)
{
    const size_t n = std::min(len, nki_gsm_wav49_block_samples - pos_);
    for (size_t i = 0; i < n; ++i)
        samples_[pos_ + i] = nyk_sample_to_s16(buf[i], clips);
    pos_ += n;
    return n;
}

void nki_gsm_wav49::encode()
{
    std::fill(samples_ + pos_, samples_ + nki_gsm_wav49_block_samples, 0);
    /* In WAV49 mode the encoder writes 32 bytes on its first call and 33
     * on the second. */
    gsm_encode(codec_->g, samples_, bytes_);
    gsm_encode(codec_->g, samples_ + 160, bytes_ + 32);
    pos_ = 0;
}
