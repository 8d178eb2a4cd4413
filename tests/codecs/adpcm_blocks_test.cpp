/* The WAV block framing of IMA and Microsoft ADPCM: the layouts written,
 * the frames a data length and a short last block hold, and blocks made
 * and taken apart through the framer exactly as by the block codecs. */
#include "codecs/adpcm.h"
#include "codecs/adpcm_blocks.h"
#include "codecs/ima_rw.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <vector>

namespace
{

constexpr nki_adpcm_kind ima = nki_adpcm_kind::ima;
constexpr nki_adpcm_kind ms = nki_adpcm_kind::ms;

struct writer_case {
    nki_adpcm_kind kind;
    unsigned channels;
    double rate_hz;
    size_t block_align, samples_per_block;
};

class WriterGeometry : public testing::TestWithParam<writer_case>
{
};

TEST_P(WriterGeometry, FitsTheFieldsAndTheDecoder)
{
    const writer_case& c = GetParam();
    const nki_adpcm_geometry g = nki_adpcm_writer_geometry(c.kind, c.channels, c.rate_hz);
    EXPECT_EQ(g.kind, c.kind);
    EXPECT_EQ(g.channels, c.channels);
    EXPECT_EQ(g.block_align, c.block_align);
    EXPECT_EQ(g.samples_per_block, c.samples_per_block);
    EXPECT_TRUE(nki_adpcm_geometry_fits(g));
}

const writer_case writer_cases[] = {
    {ima, 1, 8000, 256, 505}, /* 256 bytes a channel whatever the rate */
    {ima, 2, 96000, 512, 505},      {ima, 16, 44100, 4096, 505}, /* the most channels written */
    {ms, 1, 8000, 256, 500},                                     /* below 11 kHz: one unit */
    {ms, 2, 44100, 2048, 2036},                                  /* four units at 44.1 kHz */
    {ms, 1, 2822400, 32768, 65524}, /* held back by the 16-bit frame count */
    {ms, 16, 192000, 61440, 7668},  /* held back by the 16-bit block align */
};

INSTANTIATE_TEST_SUITE_P(Adpcm, WriterGeometry, testing::ValuesIn(writer_cases));

TEST(AdpcmGeometry, RefusesLayoutsTheDecoderCannotFollow)
{
    EXPECT_TRUE(nki_adpcm_geometry_fits({ima, 1, 256, 505}));
    EXPECT_FALSE(nki_adpcm_geometry_fits({ima, 1, 256, 504})); /* not 8 n + 1 */
    EXPECT_FALSE(nki_adpcm_geometry_fits({ima, 1, 256, 513})); /* more than the block holds */
    EXPECT_TRUE(nki_adpcm_geometry_fits({ima, 2, 1024, 505})); /* room to spare is allowed */
    EXPECT_TRUE(nki_adpcm_geometry_fits({ms, 1, 256, 500}));
    EXPECT_FALSE(nki_adpcm_geometry_fits({ms, 1, 256, 501}));
    EXPECT_FALSE(nki_adpcm_geometry_fits({ms, 1, 256, 1})); /* the header alone has two */
}

TEST(AdpcmGeometry, CountsWholeBlocksAndAShortLastOne)
{
    EXPECT_EQ(nki_adpcm_frames_in({ima, 1, 256, 505}, 3 * 256), 3u * 505);
    EXPECT_EQ(nki_adpcm_frames_in({ima, 1, 256, 505}, 256 + 8), 505u + 9);
    EXPECT_EQ(nki_adpcm_frames_in({ms, 2, 512, 500}, 2 * 512 + 16), 2u * 500 + 4);
    EXPECT_EQ(nki_adpcm_frames_in({ms, 2, 512, 500}, 2 * 512 + 13), 2u * 500);
}

std::vector<nyk_sample_t> noise_ramp(size_t samples)
{
    std::vector<nyk_sample_t> v(samples);
    uint32_t x = 5;
    for (size_t i = 0; i < samples; ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = (nyk_sample_t)(((int32_t)x >> 4) + (int32_t)(i % 300) * 0x200000);
    }
    return v;
}

struct framing_case {
    nki_adpcm_kind kind;
    unsigned channels;
    size_t chunk; /* samples handed over at a time */
};

class Framing : public testing::TestWithParam<framing_case>
{
};

/* The framer gathers samples in any chunking into the blocks the codec
 * makes of the same frames (a last block padded with silence), and gives
 * back what the codec decodes from them. */
TEST_P(Framing, MatchesTheBlockCodec)
{
    const framing_case& c = GetParam();
    const nki_adpcm_geometry g = nki_adpcm_writer_geometry(c.kind, c.channels, 8000);
    const size_t ch = c.channels, spb = g.samples_per_block;
    const size_t frames = 2 * spb + 37;
    const std::vector<nyk_sample_t> in = noise_ramp(frames * ch);

    nki_adpcm_blocks writer(g);
    std::vector<std::vector<uint8_t>> blocks;
    std::vector<size_t> block_frames;
    auto flush = [&] {
        if (size_t n = writer.encode()) {
            blocks.emplace_back(writer.bytes(), writer.bytes() + g.block_align);
            block_frames.push_back(n);
        }
    };
    for (size_t done = 0; done < in.size();) {
        done += writer.put(in.data() + done, std::min(c.chunk, in.size() - done));
        if (writer.full())
            flush();
    }
    flush();
    flush(); /* nothing gathered: no block */
    ASSERT_EQ(block_frames, (std::vector<size_t>{spb, spb, 37}));

    std::vector<int16_t> s16(3 * spb * ch, 0);
    for (size_t i = 0; i < in.size(); ++i)
        s16[i] = (int16_t)(in[i] >> 16);
    std::vector<int> state(ch, 0);
    std::vector<uint8_t> expect(g.block_align);
    std::vector<int16_t> decoded(spb * ch);
    std::vector<nyk_sample_t> expect_out;
    for (size_t b = 0; b < 3; ++b) {
        const int16_t* ip = s16.data() + b * spb * ch;
        if (c.kind == ms) {
            nki_ms_adpcm_block_mash_i(c.channels, ip, (int)spb, state.data(), expect.data(),
                                      (int)g.block_align);
            nki_ms_adpcm_block_expand_i(c.channels, 7, &nki_ms_adpcm_i_coef[0][0], expect.data(),
                                        decoded.data(), (int)spb);
        } else {
            nki_ima_block_mash_i(c.channels, ip, (int)spb, state.data(), expect.data(), 9);
            nki_ima_block_expand_i(c.channels, expect.data(), decoded.data(), (int)spb);
        }
        EXPECT_EQ(blocks[b], expect) << "block " << b;
        for (int16_t v : decoded)
            expect_out.push_back(nyk_s16_to_sample(v));
    }

    std::vector<int16_t> coefs(&nki_ms_adpcm_i_coef[0][0], &nki_ms_adpcm_i_coef[0][0] + 14);
    nki_adpcm_blocks reader(g, coefs);
    std::vector<nyk_sample_t> out;
    for (const auto& block : blocks) {
        std::copy(block.begin(), block.end(), reader.bytes());
        const char* warning = "unset";
        ASSERT_EQ(reader.decode(block.size(), &warning), spb);
        EXPECT_EQ(warning, nullptr);
        while (!reader.drained()) {
            std::vector<nyk_sample_t> part(c.chunk);
            part.resize(reader.take(part.data(), part.size()));
            out.insert(out.end(), part.begin(), part.end());
        }
    }
    EXPECT_EQ(out, expect_out);
}

const framing_case framing_cases[] = {
    {ima, 1, 1}, {ima, 2, 7}, {ima, 3, 4093}, {ms, 1, 1}, {ms, 2, 7}, {ms, 5, 4093},
};

INSTANTIATE_TEST_SUITE_P(Adpcm, Framing, testing::ValuesIn(framing_cases));

struct short_case {
    nki_adpcm_kind kind;
    unsigned channels;
    size_t block_align, samples_per_block;
    size_t bytes;  /* of the last block */
    size_t frames; /* it decodes to */
};

class ShortBlock : public testing::TestWithParam<short_case>
{
};

/* A short last block gives the frames its bytes hold, the same as those of
 * the whole block; one that holds none (or, for Microsoft ADPCM, claims
 * more than a block) ends the data. */
TEST_P(ShortBlock, DecodesTheFramesItHolds)
{
    const short_case& c = GetParam();
    const nki_adpcm_geometry g = {c.kind, c.channels, c.block_align, c.samples_per_block};
    std::vector<int16_t> coefs(&nki_ms_adpcm_i_coef[0][0], &nki_ms_adpcm_i_coef[0][0] + 14);
    nki_adpcm_blocks whole(g, coefs), part(g, coefs);
    uint32_t x = 3;
    for (size_t i = 0; i < c.block_align; ++i)
        whole.bytes()[i] = part.bytes()[i] = (uint8_t)((x = x * 1664525u + 1013904223u) >> 24);
    for (unsigned ch = 0; ch < c.channels; ++ch) /* valid predictors and step indices */
        whole.bytes()[c.kind == ms ? ch : 4 * ch + 2] =
            part.bytes()[c.kind == ms ? ch : 4 * ch + 2] = 0;
    const char* warning;
    ASSERT_EQ(part.decode(c.bytes, &warning), c.frames);
    if (c.frames == 0)
        return;
    ASSERT_EQ(whole.decode(c.block_align, &warning), c.samples_per_block);
    std::vector<nyk_sample_t> a(c.frames * c.channels), b(a.size());
    EXPECT_EQ(part.take(a.data(), a.size() + 5), a.size());
    EXPECT_TRUE(part.drained());
    whole.take(b.data(), b.size());
    EXPECT_EQ(a, b);
}

const short_case short_cases[] = {
    {ima, 1, 256, 505, 0, 0},   /* nothing read */
    {ima, 2, 512, 505, 7, 0},   /* shorter than the headers */
    {ima, 2, 512, 505, 8, 1},   /* the header frame */
    {ima, 2, 512, 505, 20, 9},  /* and one group, half of the next */
    {ima, 1, 1024, 9, 1000, 9}, /* never more than a block's frames */
    {ms, 1, 256, 500, 6, 0},    /* shorter than the header */
    {ms, 1, 256, 500, 7, 2},    /* the two header frames */
    {ms, 2, 512, 500, 17, 5},   /* and three frames of codes */
    {ms, 1, 1024, 4, 200, 0},   /* claims more than a block: the end */
};

INSTANTIATE_TEST_SUITE_P(Adpcm, ShortBlock, testing::ValuesIn(short_cases));

TEST(AdpcmFraming, PassesOnTheDecodersWarning)
{
    const int16_t coefs[14] = {256, 0, 512, -256, 0, 0, 192, 64, 240, 0, 460, -208, 392, -232};
    nki_adpcm_blocks reader({ms, 1, 256, 500}, std::vector<int16_t>(coefs, coefs + 14));
    std::fill(reader.bytes(), reader.bytes() + 256, 0x11);
    reader.bytes()[0] = 7; /* one past the seven pairs */
    const char* warning = nullptr;
    EXPECT_EQ(reader.decode(256, &warning), 500u);
    EXPECT_STREQ(warning, "MSADPCM bpred >= nCoef, arbitrarily using 0\n");
}

} // namespace
