/* IMA ADPCM block codec of WAV files. */
#include "ima_rw.h"

#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace
{

/* Next step index for each index and 3-bit code magnitude. */
constexpr auto ima_state_adjust = [] {
    constexpr int d[8] = {-1, -1, -1, -1, 2, 4, 6, 8};
    std::array<std::array<uint8_t, 8>, NKI_IMA_MAX_INDEX + 1> t{};
    for (int i = 0; i <= NKI_IMA_MAX_INDEX; ++i)
        for (int c = 0; c < 8; ++c)
            t[i][c] = (uint8_t)std::clamp(i + d[c], 0, NKI_IMA_MAX_INDEX);
    return t;
}();

/* Byte holding the k-th code (k counts from the sample after the header
 * sample) of channel ch; odd k sit in the high nibble. */
inline size_t code_byte(unsigned chans, unsigned ch, int k)
{
    return 4u * chans * (1u + (unsigned)k / 8u) + 4u * ch + ((unsigned)k % 8u) / 2u;
}

/* One step of the predictor shared by the decoder and the encoder. */
inline int ima_step(int prediction, int& index, int code)
{
    int step = nki_ima_step_size[index];
    int delta = step >> 3;
    if (code & 4)
        delta += step;
    if (code & 2)
        delta += step >> 1;
    if (code & 1)
        delta += step >> 2;
    prediction = (code & 8) ? prediction - delta : prediction + delta;
    index = ima_state_adjust[index][code & 7];
    return std::clamp(prediction, -32768, 32767);
}

void expand_channel(unsigned chans, unsigned ch, const uint8_t* ibuff, int16_t* out, size_t stride,
                    int n)
{
    if (n <= 0)
        return;
    const uint8_t* h = ibuff + 4 * ch;
    int value = (int16_t)(uint16_t)(h[0] | (h[1] << 8));
    int index = h[2];
    if (index > NKI_IMA_MAX_INDEX) {
        nki_warn("IMA_ADPCM block ch%u initial-state (%d) out of range", ch, index);
        index = 0;
    }
    out[0] = (int16_t)value;
    for (int k = 0; k + 1 < n; ++k) {
        uint8_t b = ibuff[code_byte(chans, ch, k)];
        int code = (k & 1) ? b >> 4 : b & 0x0F;
        value = ima_step(value, index, code);
        out[(size_t)(k + 1) * stride] = (int16_t)value;
    }
}

/* Encodes channel ch of n interleaved frames starting from step index
 * *index; writes into obuff unless it is null.  Returns the RMS error of the
 * reconstruction, truncated, and leaves the index after the block. */
int ima_mash_channel(unsigned chans, unsigned ch, const int16_t* ip, int n, int* index,
                     uint8_t* obuff)
{
    int value = ip[ch];
    int idx = *index;
    if (obuff) {
        uint8_t* h = obuff + 4 * ch;
        h[0] = (uint8_t)(value & 0xFF);
        h[1] = (uint8_t)((value >> 8) & 0xFF);
        h[2] = (uint8_t)idx;
        h[3] = 0;
    }
    double err = 0;
    for (int k = 0; k + 1 < n; ++k) {
        int sample = ip[(size_t)(k + 1) * chans + ch];
        int d = sample - value;
        int sign = 0;
        if (d < 0) {
            sign = 8;
            d = -d;
        }
        int code = sign | std::min(7, (d << 2) / nki_ima_step_size[idx]);
        value = ima_step(value, idx, code);
        double e = sample - value;
        err += e * e;
        if (obuff) {
            uint8_t& b = obuff[code_byte(chans, ch, k)];
            b = (k & 1) ? (uint8_t)((b & 0x0F) | (code << 4)) : (uint8_t)((b & 0xF0) | code);
        }
    }
    *index = idx;
    return n > 0 ? (int)std::sqrt(err / n) : 0;
}

} // namespace

void nki_ima_init_table(void) {}

void nki_ima_block_expand_i(unsigned chans, const uint8_t* ibuff, int16_t* obuff, int n)
{
    for (unsigned ch = 0; ch < chans; ++ch)
        expand_channel(chans, ch, ibuff, obuff + ch, chans, n);
}

void nki_ima_block_expand_m(unsigned chans, const uint8_t* ibuff, int16_t** obuffs, int n)
{
    for (unsigned ch = 0; ch < chans; ++ch)
        expand_channel(chans, ch, ibuff, obuffs[ch], 1, n);
}

void nki_ima_block_mash_i(unsigned chans, const int16_t* ip, int n, int* st, uint8_t* obuff,
                          int opt)
{
    for (unsigned ch = 0; ch < chans; ++ch) {
        int best = std::clamp(st[ch], 0, NKI_IMA_MAX_INDEX);
        if (opt > 0) {
            int tmp = best;
            int best_err = ima_mash_channel(chans, ch, ip, n, &tmp, nullptr);
            int low = best, high = best;
            int w_low = std::max(0, best - opt), w_high = std::min(NKI_IMA_MAX_INDEX, best + opt);
            bool below = true;
            /* Widen alternately below and above what has been tried; a
             * better index re-centres the window, so the search follows the
             * error downhill until neither side can grow. */
            while (low > w_low || high < w_high) {
                int trial = -1;
                if (below && low > w_low)
                    trial = --low;
                else if (!below && high < w_high)
                    trial = ++high;
                below = !below;
                if (trial < 0)
                    continue;
                tmp = trial;
                int e = ima_mash_channel(chans, ch, ip, n, &tmp, nullptr);
                if (e < best_err) {
                    best_err = e;
                    best = trial;
                    w_low = std::max(0, best - opt);
                    w_high = std::min(NKI_IMA_MAX_INDEX, best + opt);
                }
            }
        }
        st[ch] = best;
        ima_mash_channel(chans, ch, ip, n, &st[ch], obuff);
    }
}

size_t nki_ima_samples_in(size_t dataLen, size_t chans, size_t blockAlign, size_t samplesPerBlock)
{
    if (chans == 0 || blockAlign == 0)
        return 0;
    size_t head = 4 * chans;
    if (samplesPerBlock == 0)
        return blockAlign < head ? 0 : (blockAlign - head) / head * 8 + 1;
    size_t n = samplesPerBlock * (dataLen / blockAlign);
    size_t r = dataLen % blockAlign;
    if (r >= head)
        n += std::min(samplesPerBlock, (r - head) / head * 8 + 1);
    return n;
}

size_t nki_ima_bytes_per_block(size_t chans, size_t samplesPerBlock)
{
    return ((samplesPerBlock + 14) / 8) * 4 * chans;
}
