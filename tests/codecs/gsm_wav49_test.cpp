/* GSM 06.10 in WAV's 65-byte blocks: the samples a data length holds, a
 * tone through blocks and back, and a block entered part way. */
#include "codecs/gsm_wav49.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <vector>

namespace
{

// Runs nki_gsm_wav49 in both directions. The helper encode() feeds samples through put(), and each
// time a block is full, or partly gathered at the end, it encodes it and copies the bytes out. The
// helper decode() copies one block at a time into bytes(), decodes it and drains the samples with
// take(). One object serves a whole stream, and a block has to be emptied before the next goes in.
constexpr size_t block_bytes = nki_gsm_wav49_block_bytes;
constexpr size_t block_samples = nki_gsm_wav49_block_samples;

TEST(GsmWav49, CountsWholeBlocksOnly)
{
    EXPECT_EQ(block_bytes, 65u);
    EXPECT_EQ(block_samples, 320u);
    EXPECT_EQ(nki_gsm_wav49_samples_in(0), 0u);
    EXPECT_EQ(nki_gsm_wav49_samples_in(64), 0u);
    EXPECT_EQ(nki_gsm_wav49_samples_in(130), 640u);
    // 194 bytes are two blocks and 64 bytes over; the incomplete third block adds nothing, so the
    // count stays 2 * 320.
    EXPECT_EQ(nki_gsm_wav49_samples_in(130 + 64), 640u);
}

std::vector<nyk_sample_t> tone(size_t samples)
{
    std::vector<nyk_sample_t> v(samples);
    for (size_t i = 0; i < samples; ++i)
        v[i] =
            (nyk_sample_t)std::lround(0.3 * NYK_SAMPLE_MAX * std::sin(2 * M_PI * 440 * i / 8000.));
    return v;
}

/* Encodes the samples in chunks into blocks, the last one padded. */
std::vector<uint8_t> encode(const std::vector<nyk_sample_t>& in, size_t chunk)
{
    nki_gsm_wav49 g;
    EXPECT_EQ(g.open(), nullptr);
    std::vector<uint8_t> out;
    uint64_t clips = 0;
    auto flush = [&] {
        g.encode();
        out.insert(out.end(), g.bytes(), g.bytes() + block_bytes);
    };
    // Advances by what put() took, not by what was offered: with a chunk of 4093 the first call
    // offers all 1060 samples of the tone, but a block holds 320 and must be encoded before the
    // rest can follow.
    for (size_t done = 0; done < in.size();) {
        done += g.put(in.data() + done, std::min(chunk, in.size() - done), clips);
        if (g.full())
            flush();
    }
    // Of 1060 samples 100 remain after three blocks and make the fourth. The condition keeps an
    // exact multiple of 320 from gaining an extra block.
    if (g.gathered())
        flush();
    EXPECT_FALSE(g.gathered());
    EXPECT_EQ(clips, 0u);
    return out;
}

std::vector<nyk_sample_t> decode(const std::vector<uint8_t>& blocks, size_t first = 0)
{
    nki_gsm_wav49 g;
    EXPECT_EQ(g.open(), nullptr);
    g.skip_to(first);
    std::vector<nyk_sample_t> out;
    for (size_t b = 0; b < blocks.size(); b += block_bytes) {
        EXPECT_TRUE(g.drained());
        std::copy(blocks.begin() + (ptrdiff_t)b, blocks.begin() + (ptrdiff_t)(b + block_bytes),
                  g.bytes());
        EXPECT_TRUE(g.decode());
        // Room for three samples more than a block, so a take() that returned too many would show
        // in the total size.
        std::vector<nyk_sample_t> part(block_samples + 3);
        part.resize(g.take(part.data(), part.size()));
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

TEST(GsmWav49, ToneSurvivesTheBlocksInAnyChunking)
{
    const std::vector<nyk_sample_t> in = tone(3 * block_samples + 100);
    const std::vector<uint8_t> blocks = encode(in, 1);
    ASSERT_EQ(blocks.size(), 4 * block_bytes);
    EXPECT_EQ(encode(in, 7), blocks);
    EXPECT_EQ(encode(in, 4093), blocks);

    const std::vector<nyk_sample_t> out = decode(blocks);
    ASSERT_EQ(out.size(), 4 * block_samples);
    /* A speech codec keeps the waveform only roughly: about 20 dB on this
     * tone from the second frame on, measured. */
    double sig = 0, err = 0;
    // Ends at the input's length, because the padding of the last block has no input to compare
    // with.
    for (size_t i = 160; i < in.size(); ++i) {
        const double x = in[i] / 65536., d = x - out[i] / 65536.;
        sig += x * x;
        err += d * d;
    }
    EXPECT_GT(10 * std::log10(sig / err), 15.);
}

TEST(GsmWav49, SkipToStartsTheNextBlockPartWay)
{
    const std::vector<uint8_t> blocks = encode(tone(2 * block_samples), 4093);
    const std::vector<nyk_sample_t> all = decode(blocks);
    const std::vector<nyk_sample_t> late = decode(blocks, 100);
    // The skip applies once, to the first block: 220 samples from it and 320 from the second.
    ASSERT_EQ(late.size(), all.size() - 100);
    EXPECT_TRUE(std::equal(late.begin(), late.end(), all.begin() + 100));
}

TEST(GsmWav49, CountsClipsOfWhatItGathers)
{
    nki_gsm_wav49 g;
    ASSERT_EQ(g.open(), nullptr);
    const nyk_sample_t loud[3] = {NYK_SAMPLE_MAX, NYK_SAMPLE_MIN, 0};
    uint64_t clips = 0;
    EXPECT_EQ(g.put(loud, 3, clips), 3u);
    // Only one of the two extreme values counts as a clip.
    EXPECT_EQ(clips, 1u);
    EXPECT_TRUE(g.gathered());
    EXPECT_FALSE(g.full());
}

} // namespace
