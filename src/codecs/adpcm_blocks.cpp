/* Block framing of the IMA and Microsoft ADPCM encodings of WAV files. */
#include "adpcm_blocks.h"

#include "adpcm.h"
#include "ima_rw.h"

#include <algorithm>
#include <utility>

namespace
{

/* How far from each channel's last step index the IMA encoder looks for
 * the one that starts a block with the least error; the window moves with
 * every better index found. */
constexpr int ima_search_width = 9;

// Passing 0 for the samples per block makes both helpers count what fits in a single block of the
// given size. That serves a freshly chosen layout as well as a short last block.
size_t frames_in_bytes(nki_adpcm_kind kind, size_t channels, size_t bytes)
{
    return kind == nki_adpcm_kind::ms ? nki_ms_adpcm_samples_in(0, channels, bytes, 0)
                                      : nki_ima_samples_in(0, channels, bytes, 0);
}

} // namespace

bool nki_adpcm_geometry_fits(const nki_adpcm_geometry& g)
{
    if (g.kind == nki_adpcm_kind::ms)
        return g.block_align >= nki_ms_adpcm_bytes_per_block(g.channels, g.samples_per_block) &&
               g.samples_per_block >= 2;
    // An IMA block is one header frame plus whole groups of 8, so 505 frames (1 + 63 * 8) pass
    // while 504 or 0 do not.
    return g.block_align >= nki_ima_bytes_per_block(g.channels, g.samples_per_block) &&
           g.samples_per_block % 8 == 1;
}

uint64_t nki_adpcm_frames_in(const nki_adpcm_geometry& g, uint64_t data_bytes)
{
    return g.kind == nki_adpcm_kind::ms
               ? nki_ms_adpcm_samples_in(data_bytes, g.channels, g.block_align, g.samples_per_block)
               : nki_ima_samples_in(data_bytes, g.channels, g.block_align, g.samples_per_block);
}

nki_adpcm_geometry nki_adpcm_writer_geometry(nki_adpcm_kind kind, unsigned channels, double rate_hz)
{
    unsigned k = 1;
    if (kind == nki_adpcm_kind::ms) {
        // 44100 Hz gives k = 4, so a stereo block takes 256 * 2 * 4 = 2048 bytes.
        k = std::max(1u, (unsigned)(rate_hz / 11008));
        // Both values end up in 16-bit fields, so k shrinks until each fits. With 16 channels at
        // 192000 Hz, k falls from 17 to 15, as 16 would need 65536 bytes.
        while (k > 1 && (256u * channels * k > 0xFFFF ||
                         nki_ms_adpcm_samples_in(0, channels, 256u * channels * k, 0) > 0xFFFF))
            --k;
    }
    const size_t align = (uint16_t)(256 * channels * k);
    return {kind, channels, align, (uint16_t)frames_in_bytes(kind, channels, align)};
}

nki_adpcm_blocks::nki_adpcm_blocks(const nki_adpcm_geometry& g, std::vector<int16_t> ms_coefs)
    : g_(g), coefs_(std::move(ms_coefs)), bytes_(g.block_align),
      samples_(g.channels * g.samples_per_block), state_(g.channels)
{
    if (g.kind == nki_adpcm_kind::ima)
        nki_ima_init_table();
}

size_t nki_adpcm_blocks::decode(size_t bytes, const char** warning)
{
    *warning = nullptr;
    const unsigned ch = g_.channels;
    size_t frames = g_.samples_per_block;
    if (bytes < g_.block_align) {
        const bool ms = g_.kind == nki_adpcm_kind::ms;
        frames = frames_in_bytes(g_.kind, ch, bytes);
        // Returning here leaves pos_ and top_ as they were, so a block already drained still reads
        // as drained.
        if (frames == 0 || (ms && frames > g_.samples_per_block))
            return 0;
        /* A block larger than its frames need may leave a tail that looks
         * like more frames than the sample buffer holds. */
        frames = std::min(frames, g_.samples_per_block);
    }
    if (g_.kind == nki_adpcm_kind::ms)
        *warning = nki_ms_adpcm_block_expand_i(ch, (int)(coefs_.size() / 2), coefs_.data(),
                                               bytes_.data(), samples_.data(), (int)frames);
    else
        nki_ima_block_expand_i(ch, bytes_.data(), samples_.data(), (int)frames);
    pos_ = 0;
    // Counted in samples, not frames, and from the frames really decoded, so a short block does
    // not expose old samples behind it.
    top_ = frames * ch;
    return frames;
}

size_t nki_adpcm_blocks::take(nyk_sample_t* buf, size_t len)
{
    // The inner min keeps the unsigned subtraction from wrapping when pos_ lies beyond top_.
    const size_t n = std::min(len, top_ - std::min(pos_, top_));
    for (size_t i = 0; i < n; ++i)
        buf[i] = nyk_s16_to_sample(samples_[pos_ + i]);
    pos_ += n;
    return n;
}

size_t nki_adpcm_blocks::put(const nyk_sample_t* buf, size_t len)
{
    const size_t n = std::min(len, samples_.size() - pos_);
    // The shift drops the low bits without rounding, so full scale cannot overflow: 0x7FFFFFFF
    // becomes 32767.
    for (size_t i = 0; i < n; ++i)
        samples_[pos_ + i] = (int16_t)(buf[i] >> 16);
    pos_ += n;
    return n;
}

size_t nki_adpcm_blocks::encode()
{
    const unsigned ch = g_.channels;
    const size_t gathered = pos_;
    if (gathered < ch)
        return 0;
    // The rest of the buffer still holds the previous block's samples and has to be silenced
    // before a partly filled block is coded.
    std::fill(samples_.begin() + (ptrdiff_t)gathered, samples_.end(), 0);
    if (g_.kind == nki_adpcm_kind::ms)
        nki_ms_adpcm_block_mash_i(ch, samples_.data(), (int)g_.samples_per_block, state_.data(),
                                  bytes_.data(), (int)g_.block_align);
    else
        nki_ima_block_mash_i(ch, samples_.data(), (int)g_.samples_per_block, state_.data(),
                             bytes_.data(), ima_search_width);
    pos_ = 0;
    // Integer division leaves an incomplete frame out of the count: 101 stereo samples give 50.
    return gathered / ch;
}
