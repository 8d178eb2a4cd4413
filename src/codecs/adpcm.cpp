/* Microsoft ADPCM block codec of WAV files. */
#include "adpcm.h"

#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

// Decodes and encodes blocks of 4-bit ADPCM codes and converts between block bytes and sample
// counts. A block opens with 7 bytes per channel, grouped by field: predictor indexes, steps,
// second samples, first samples; interleaved codes follow. Both directions share predict and
// adapt_step, so the encoder follows the state the decoder will rebuild. The encoder tries the
// seven predictors of this table for each channel, and the caller's step array carries the adapted
// step from one block to the next.
const int16_t nki_ms_adpcm_i_coef[7][2] = {{256, 0}, {512, -256}, {0, 0},     {192, 64},
                                           {240, 0}, {460, -208}, {392, -232}};

namespace
{

// Factors in 256ths, indexed by the code's raw four bits: index 8 is code -8, which triples the
// step (768/256), and index 15 is code -1.
constexpr int step_adjust[16] = {230, 230, 230, 230, 307, 409, 512, 614,
                                 768, 614, 512, 409, 307, 230, 230, 230};

/* A run of loud codes multiplies the step by up to 3 per sample; the cap
 * keeps damaged blocks from overflowing without touching real streams,
 * whose steps stay far below it. */
constexpr int64_t step_cap = int64_t(1) << 27;
/* The block header stores the step in 16 bits. */
constexpr int header_step_max = 32767;

struct channel_state {
    // Wide because a step at the cap times 768 exceeds 32 bits.
    int64_t step;
    int s1, s2; /* last and second-to-last sample */
    int c1, c2; /* predictor coefficients */
};

inline int adapt_step(int64_t step, int nibble)
{
    // The mask lets callers pass either a raw nibble or a signed code: -8 becomes index 8.
    int64_t s = step * step_adjust[nibble & 0x0F];
    // Products up to 4095 would shift to 15 or less, so 16 is the floor: step 100 with code 4
    // gives 30700 >> 8 = 119, step 16 with code 0 gives 3680 and stays 16. A negative step from a
    // header also ends up at 16.
    return s > 4095 ? (int)std::min(s >> 8, step_cap) : 16;
}

/* Coefficients come from the file, so the sum may exceed 32 bits. */
inline int64_t predict(const channel_state& st)
{
    // Coefficients are in 256ths: the pair 512, -256 extends a straight line, 2 * s1 - s2.
    return ((int64_t)st.s1 * st.c1 + (int64_t)st.s2 * st.c2) >> 8;
}

inline int16_t read16(const uint8_t* p) { return (int16_t)(uint16_t)(p[0] | (p[1] << 8)); }
inline void write16(uint8_t* p, int v)
{
    p[0] = (uint8_t)(v & 0xFF);
    p[1] = (uint8_t)((v >> 8) & 0xFF);
}

// The first code of a byte goes in its high half. The other half is kept, since channels are
// written one after another and may share bytes.
inline void put_nibble(uint8_t* codes, size_t k, int nibble)
{
    uint8_t& b = codes[k / 2];
    b = (k & 1) ? (uint8_t)((b & 0xF0) | (nibble & 0x0F)) : (uint8_t)((b & 0x0F) | (nibble << 4));
}

/* Encodes channel ch of n interleaved frames with predictor k and starting
 * step *step; writes the codes and header fields unless obuff is null.
 * Returns the truncated RMS error and leaves the final step in *step. */
int mash_channel(unsigned chans, unsigned ch, const int16_t* ip, int n, int k, int* step,
                 uint8_t* obuff)
{
    // Reads the first two frames whatever n is, so the input must hold at least two.
    channel_state st{*step, ip[chans + ch], ip[ch], nki_ms_adpcm_i_coef[k][0],
                     nki_ms_adpcm_i_coef[k][1]};
    if (obuff) {
        write16(obuff + chans + 2 * ch, (int)st.step);
        write16(obuff + 3 * chans + 2 * ch, st.s1);
        write16(obuff + 5 * chans + 2 * ch, st.s2);
    }
    uint8_t* codes = obuff ? obuff + 7 * chans : nullptr;
    double err = 0;
    for (int i = 2; i < n; ++i) {
        int sample = ip[(size_t)i * chans + ch];
        int64_t pred = predict(st);
        // Adding 8.5 steps makes the truncating division round to the nearest code: with step 100,
        // a difference of 130 gives 980 / 100 - 8 = 1, and 160 gives 2. The step must not be zero.
        int64_t dp = sample + 8 * st.step + st.step / 2 - pred;
        int code = dp > 0 ? (int)std::min<int64_t>(15, dp / st.step) - 8 : -8;
        // Rebuilds the sample as the decoder will, clamp included, so that later predictions start
        // from decoded values and errors do not drift.
        int v = (int)std::clamp<int64_t>(pred + st.step * code, -32768, 32767);
        double e = sample - v;
        err += e * e;
        st.step = adapt_step(st.step, code);
        st.s2 = st.s1;
        st.s1 = v;
        if (codes)
            put_nibble(codes, (size_t)(i - 2) * chans + ch, code);
    }
    *step = (int)st.step;
    return n > 0 ? (int)std::sqrt(err / n) : 0;
}

} // namespace

const char* nki_ms_adpcm_block_expand_i(unsigned chans, int nCoef, const int16_t* coef,
                                        const uint8_t* ibuff, int16_t* obuff, int n)
{
    const char* errmsg = nullptr;
    channel_state state[16 * 16]; /* enough for any header a block can hold */
    channel_state* st = state;
    std::unique_ptr<channel_state[]> big;
    if (chans > sizeof state / sizeof *state) {
        big = std::make_unique<channel_state[]>(chans);
        st = big.get();
    }
    for (unsigned ch = 0; ch < chans; ++ch) {
        int bpred = ibuff[ch];
        // A bad index does not stop decoding: the channel goes on with predictor 0 and the message
        // is returned beside the complete output.
        if (bpred >= nCoef) {
            errmsg = "MSADPCM bpred >= nCoef, arbitrarily using 0\n";
            bpred = 0;
        }
        st[ch].c1 = coef[2 * bpred];
        st[ch].c2 = coef[2 * bpred + 1];
        st[ch].step = read16(ibuff + chans + 2 * ch);
        st[ch].s1 = read16(ibuff + 3 * chans + 2 * ch);
        st[ch].s2 = read16(ibuff + 5 * chans + 2 * ch);
        // The older sample is the first frame, although the header stores it last.
        if (n > 0)
            obuff[ch] = (int16_t)st[ch].s2;
        if (n > 1)
            obuff[chans + ch] = (int16_t)st[ch].s1;
    }
    const uint8_t* codes = ibuff + 7 * chans;
    size_t k = 0;
    for (int i = 2; i < n; ++i) {
        // k runs on across frames, so with an odd channel count a frame can start in the middle of
        // a byte.
        for (unsigned ch = 0; ch < chans; ++ch, ++k) {
            int nibble = (k & 1) ? codes[k / 2] & 0x0F : codes[k / 2] >> 4;
            int code = nibble >= 8 ? nibble - 16 : nibble;
            channel_state& c = st[ch];
            int v = (int)std::clamp<int64_t>(predict(c) + c.step * code, -32768, 32767);
            c.step = adapt_step(c.step, nibble);
            c.s2 = c.s1;
            c.s1 = v;
            obuff[(size_t)i * chans + ch] = (int16_t)v;
        }
    }
    return errmsg;
}

void nki_ms_adpcm_block_mash_i(unsigned chans, const int16_t* ip, int n, int* st, uint8_t* obuff,
                               int blockAlign)
{
    if ((size_t)blockAlign > 7 * chans)
        std::memset(obuff + 7 * chans, 0, (size_t)blockAlign - 7 * chans);
    for (unsigned ch = 0; ch < chans; ++ch) {
        // The step carried over may have outgrown the signed 16-bit header field; the lower bound
        // also keeps the division in mash_channel valid.
        int c = std::clamp(st[ch], 16, header_step_max);
        int n32 = std::min(n / 2, 32);
        int best_k = 0, best_step = c, best_err = 0;
        for (int k = 0; k < 7; ++k) {
            int s = c;
            int d0 = mash_channel(chans, ch, ip, n, k, &s, nullptr);
            int s32 = c;
            mash_channel(chans, ch, ip, n32, k, &s32, nullptr);
            // The second trial starts a quarter of the way towards the step reached after at most
            // 32 frames: c = 100 and s32 = 180 give 120.
            int e = std::clamp((3 * c + s32) / 4, 16, header_step_max);
            s = e;
            int d1 = mash_channel(chans, ch, ip, n, k, &s, nullptr);
            if (k == 0 || d0 < best_err || d1 < best_err) {
                best_k = k;
                if (d1 < d0) {
                    best_err = d1;
                    best_step = e;
                } else {
                    best_err = d0;
                    best_step = c;
                }
            }
            nki_debug_more("kmin %d, smin %5d, ", best_k, best_step);
            nki_debug_more(" s32 %d\n", s32);
        }
        obuff[ch] = (uint8_t)best_k;
        int s = best_step;
        // Only this pass writes; the trials above pass a null buffer.
        mash_channel(chans, ch, ip, n, best_k, &s, obuff);
        nki_debug_more("ch%u: st %d->%d, d %.1f\n", ch, st[ch], s, (double)best_err);
        st[ch] = s;
    }
}

size_t nki_ms_adpcm_samples_in(size_t dataLen, size_t chans, size_t blockAlign,
                               size_t samplesPerBlock)
{
    if (chans == 0 || blockAlign == 0)
        return 0;
    size_t head = 7 * chans;
    // With no stated block length, returns the frames one block holds and ignores dataLen: 256
    // bytes of mono give (512 - 14) / 1 + 2 = 500.
    if (samplesPerBlock == 0)
        return blockAlign < head ? 0 : (2 * blockAlign - 2 * head) / chans + 2;
    size_t n = samplesPerBlock * (dataLen / blockAlign);
    size_t r = dataLen % blockAlign;
    // A trailing partial block counts only if its header is whole; 7 mono bytes still yield the
    // header's two frames.
    if (r >= head)
        n += std::min(samplesPerBlock, (2 * r - 2 * head) / chans + 2);
    return n;
}

size_t nki_ms_adpcm_bytes_per_block(size_t chans, size_t samplesPerBlock)
{
    // The two header frames need no codes, and an odd code count rounds up to a whole byte: mono
    // blocks of 499 and 500 frames both take 256 bytes.
    return 7 * chans + (samplesPerBlock < 3 ? 0 : (chans * (samplesPerBlock - 2) + 1) / 2);
}
