/* Maxis XA files: a 24-byte little-endian header (magic, the size of the
 * decoded 16-bit data, then the wave format fields) before blocks of 4-bit
 * ADPCM.  A block holds 28 samples of each channel: a byte per channel
 * giving the predictor and the shift, then 14 rows of one byte per
 * channel, the earlier sample in the high nibble. */
#define NKI_SUBSYSTEM "xa"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"

#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace
{

// Opening sizes the buffers from these constants and the channel count, and reading then decodes
// one whole block at a time and hands it out in pieces. A stereo block is (14 + 1) * 2 = 30 bytes
// and yields 28 * 2 = 56 samples. Predictor history runs on from block to block, so blocks must be
// decoded in file order.
constexpr size_t block_rows = 14;
constexpr size_t block_frames = 2 * block_rows;
constexpr unsigned max_channels = 64;

/* The predictor pairs in units of 1/256. */
constexpr int predictors[4][2] = {{0, 0}, {240, 0}, {460, -208}, {392, -220}};

// The last decoded sample and the one before it, both already clipped to 16 bits. They start at
// zero and are not reset between blocks.
struct channel_state {
    int s1 = 0, s2 = 0;
};

struct decoder {
    std::vector<channel_state> channels;
    std::vector<uint8_t> block;
    std::vector<int16_t> samples; /* one block, interleaved */
    // Read position and end within samples; equal means the block is used up, as at the start, so
    // the first read decodes one.
    size_t next = 0, top = 0;
    uint64_t left = 0; /* samples the header still promises */
};

struct priv_t {
    decoder* d; /* created in startread, freed in stopread */
};
// The stream's private area is zeroed raw memory, released without a destructor, so the vectors
// live behind a pointer.
static_assert(std::is_trivially_copyable_v<priv_t>);

int xa_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        char magic[4];
        uint32_t out_bytes, rate, byte_rate;
        uint16_t tag, channels, align, bits;
        if (nki_readchars(ft, magic, 4) || memcmp(magic, "XA", 2) ||
            (magic[2] != 0 && magic[2] != 'I' && magic[2] != 'J') || magic[3] != 0)
            return nki_failed(ft, NYK_EHDR, "not a Maxis XA file (no `XA' identifier)");
        // The block size is computed from the channel count, not taken from align.
        if (nki_readdw(ft, &out_bytes) || nki_readw(ft, &tag) || nki_readw(ft, &channels) ||
            nki_readdw(ft, &rate) || nki_readdw(ft, &byte_rate) || nki_readw(ft, &align) ||
            nki_readw(ft, &bits))
            return nki_failed(ft, NYK_EHDR, "incomplete Maxis XA header");
        if (channels == 0 || channels > max_channels)
            return nki_failed(ft, NYK_EHDR, "Maxis XA header gives %u channels", channels);
        if (rate == 0)
            return nki_failed(ft, NYK_EHDR, "Maxis XA header gives a sample rate of zero");
        if (bits != 16)
            nki_warn("`%s': %u-bit output declared; decoding 16-bit", ft->filename, bits);
        auto d = std::make_unique<decoder>();
        d->channels.resize(channels);
        d->block.resize((block_rows + 1) * channels);
        d->samples.resize(block_frames * channels);
        // Rounds down to whole frames: 1003 bytes in stereo give 501 samples, kept as 500.
        d->left = out_bytes / 2 / channels * channels;
        const int rc = nki_check_read_params(ft, channels, rate, NYK_ENCODING_IMA_ADPCM, 4, d->left,
                                             nyk_false);
        // Ownership passes on only on success. After a failed start open_read does not call
        // stopread, so the unique_ptr must free the decoder.
        if (rc == NYK_SUCCESS)
            static_cast<priv_t*>(ft->priv)->d = d.release();
        return rc;
    });
}

int16_t clip16(int v) { return (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// A short read returns false before any history or position changes, so a partial block gives no
// samples.
bool decode_block(nyk_format_t* ft, decoder& d)
{
    const size_t channels = d.channels.size();
    if (nki_readbuf(ft, d.block.data(), d.block.size()) != d.block.size())
        return false;
    for (size_t c = 0; c < channels; ++c) {
        const uint8_t head = d.block[c];
        const int* k = predictors[head >> 4 & 3];
        // With the final >> 8 this scales a code by 2^(12 - low nibble), from 4096 down to 1/8.
        const int shift = 20 - (head & 0x0F);
        channel_state& st = d.channels[c];
        for (size_t row = 0; row < block_rows; ++row) {
            const uint8_t byte = d.block[channels + row * channels + c];
            for (unsigned half = 0; half < 2; ++half) {
                const int nibble = half ? byte & 0x0F : byte >> 4;
                // Sign-extends four bits: 7 stays 7, 8 becomes -8 and 15 becomes -1.
                const int code = (nibble ^ 8) - 8;
                /* The shift is 5 to 20, so the sum stays far inside 32 bits. */
                const int v = (code * (1 << shift) + st.s1 * k[0] + st.s2 * k[1] + 0x80) >> 8;
                // Must precede the update of s1. With head 0x1C, nibble 15 and s1 = 1000, v is
                // (-256 + 240000 + 128) >> 8 = 937.
                st.s2 = st.s1;
                st.s1 = clip16(v);
                d.samples[(2 * row + half) * channels + c] = (int16_t)st.s1;
            }
        }
    }
    d.next = 0;
    d.top = d.samples.size();
    return true;
}

// Stops at len, at the promised count or at a failed block. For 100 mono samples four blocks give
// 112, and the last 12 are never delivered.
size_t xa_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    decoder& d = *static_cast<priv_t*>(ft->priv)->d;
    size_t done = 0;
    while (done < len && d.left) {
        if (d.next == d.top && !decode_block(ft, d))
            break;
        // What does not fit in buf stays in samples for the next call.
        while (done < len && d.next < d.top && d.left) {
            buf[done++] = nyk_s16_to_sample(d.samples[d.next++]);
            --d.left;
        }
    }
    return done;
}

const char* const names[] = {"xa", nullptr};

} // namespace

const nyk_format_handler_t* nki_xa_format_fn(void);
const nyk_format_handler_t* nki_xa_format_fn(void)
{
    // Fixed-endian without the big-endian flag means little-endian. With seek null, nyk_seek
    // returns NYK_EOF.
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "16-bit ADPCM audio files used by Maxis games",
        .names = names,
        .flags = NYK_FILE_FIXED_ENDIAN,
        .startread = xa_startread,
        .read = xa_read,
        .stopread = nki_stop_owned<&priv_t::d>,
        .startwrite = nullptr,
        .write = nullptr,
        .stopwrite = nullptr,
        .seek = nullptr,
        .write_formats = nullptr,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
