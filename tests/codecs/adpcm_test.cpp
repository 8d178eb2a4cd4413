/* IMA and Microsoft ADPCM block codecs and the OKI/IMA stream codec: block
 * geometry, decoder cases, encoder quality, and the "vox" file type. */
#include "codecs/adpcm.h"
#include "codecs/adpcms.h"
#include "codecs/ima_rw.h"
#include "nyk_i.h"
#include "nyk_messages.h"
#include "nyk_test.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace
{

using nyk_test::TempDir;

/* ---- block geometry ------------------------------------------------- */

struct size_case {
    const char* what;
    // The IMA and Microsoft functions share this signature, so one table serves both; the fields
    // below are passed in their order here.
    size_t (*fn)(size_t, size_t, size_t, size_t);
    // With data_len 0 and spb 0 the cases ask for the frames of one block, worked out from
    // block_align alone. Otherwise spb is the frame count of a full block and the cap on a short
    // last one.
    size_t data_len, chans, block_align, spb;
    size_t expect;
};

// GoogleTest finds this overload by the argument's namespace and prints the case name on failure
// instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const size_case& c) { return os << c.what; }

class BlockFrames : public testing::TestWithParam<size_case>
{
};

TEST_P(BlockFrames, MatchTheBlockLayout)
{
    const size_case& c = GetParam();
    EXPECT_EQ(c.fn(c.data_len, c.chans, c.block_align, c.spb), c.expect);
}

// An IMA block has 4 header bytes a channel holding one frame, then groups of 4 bytes a channel
// holding 8 frames: 256 mono bytes give 1 + 63 * 8 = 505, and a remainder of 8 bytes adds 1 + 8 =
// 9. A Microsoft header takes 7 bytes a channel and holds two frames, and each further byte holds
// two codes: 2 + 249 * 2 = 500, and a remainder of 8 bytes adds 4.
const size_case size_cases[] = {
    {"ima frames in one mono 256-byte block", nki_ima_samples_in, 0, 1, 256, 0, 505},
    {"ima block smaller than its header", nki_ima_samples_in, 0, 2, 7, 0, 0},
    {"ima two full blocks", nki_ima_samples_in, 512, 1, 256, 505, 1010},
    {"ima remainder shorter than a header adds nothing", nki_ima_samples_in, 259, 1, 256, 505, 505},
    {"ima remainder of header and one group", nki_ima_samples_in, 264, 1, 256, 505, 514},
    {"ima remainder never exceeds a block", nki_ima_samples_in, 1000, 1, 1024, 9, 9},
    {"ima zero block align", nki_ima_samples_in, 1000, 1, 0, 505, 0},
    {"ima zero channels", nki_ima_samples_in, 1000, 0, 256, 0, 0},
    {"ms frames in one mono 256-byte block", nki_ms_adpcm_samples_in, 0, 1, 256, 0, 500},
    {"ms stereo 512-byte block", nki_ms_adpcm_samples_in, 0, 2, 512, 0, 500},
    {"ms remainder shorter than a header adds nothing", nki_ms_adpcm_samples_in, 262, 1, 256, 500,
     500},
    {"ms remainder of header and one byte", nki_ms_adpcm_samples_in, 264, 1, 256, 500, 504},
    {"ms zero block align", nki_ms_adpcm_samples_in, 1000, 1, 0, 500, 0},
};

INSTANTIATE_TEST_SUITE_P(Adpcm, BlockFrames, testing::ValuesIn(size_cases));

TEST(BlockBytes, HoldTheirFrames)
{
    // The inverse of the frame count: 4 header bytes and 504 / 8 groups of 4 bytes make 256.
    EXPECT_EQ(nki_ima_bytes_per_block(1, 505), 256u);
    EXPECT_EQ(nki_ima_bytes_per_block(2, 505), 512u);
    EXPECT_EQ(nki_ms_adpcm_bytes_per_block(1, 500), 256u);
    EXPECT_EQ(nki_ms_adpcm_bytes_per_block(2, 500), 512u);
    // Two frames fit in the headers alone, so three channels need 3 * 7 bytes and no codes.
    EXPECT_EQ(nki_ms_adpcm_bytes_per_block(3, 2), 21u);
    /* Round trip: the frames of a block size need no more than that size. */
    for (size_t ch = 1; ch <= 8; ++ch)
        for (size_t align = 64 * ch; align <= 4096; align += 4 * ch) {
            // The sizes start at 64 bytes a channel, well past both headers, and grow by one whole
            // IMA group a channel, so the frame counts fed back here are not the zero of a block
            // that is too small.
            EXPECT_LE(nki_ima_bytes_per_block(ch, nki_ima_samples_in(0, ch, align, 0)), align);
            EXPECT_LE(nki_ms_adpcm_bytes_per_block(ch, nki_ms_adpcm_samples_in(0, ch, align, 0)),
                      align);
        }
}

/* ---- decoder cases ---------------------------------------------------- */

TEST(ImaDecode, ZeroCodesAtIndexZeroHoldTheHeaderSample)
{
    // Step index 0 has step 7, and code 0 moves the sample by 7 >> 3 = 0 and cannot lower the
    // index further, so the header sample repeats.
    std::vector<uint8_t> block(256, 0);
    // The header sample is little-endian: 1000 is 0x03E8, stored as E8 03.
    block[0] = 1000 & 0xFF;
    block[1] = 1000 >> 8;
    // Filled with -1 so that a frame the decoder leaves unwritten fails the comparison.
    std::vector<int16_t> out(505, -1);
    nki_ima_block_expand_i(1, block.data(), out.data(), 505);
    for (int16_t v : out)
        ASSERT_EQ(v, 1000);
}

TEST(ImaDecode, InterleavedAndPerChannelLayoutsAgree)
{
    std::vector<uint8_t> block(512);
    uint32_t x = 7;
    for (auto& b : block)
        b = (uint8_t)((x = x * 1664525u + 1013904223u) >> 24);
    // Each channel has its own 4-byte header, with the step index in its third byte. Random bytes
    // there could exceed 88 and set off the out-of-range fallback, so valid indices are put in;
    // they differ, so a mix-up of the channels' states would show.
    block[2] = 30;
    block[3] = 0;
    block[6] = 60;
    block[7] = 0;
    std::vector<int16_t> il(2 * 505), left(505), right(505);
    // The second decoder writes each channel to its own buffer, where the first interleaves them
    // in one.
    int16_t* chans[2] = {left.data(), right.data()};
    nki_ima_block_expand_i(2, block.data(), il.data(), 505);
    nki_ima_block_expand_m(2, block.data(), chans, 505);
    for (size_t i = 0; i < 505; ++i) {
        ASSERT_EQ(il[2 * i], left[i]) << i;
        ASSERT_EQ(il[2 * i + 1], right[i]) << i;
    }
}

TEST(ImaDecode, OutOfRangeIndexWarnsAndStartsAtZero)
{
    nyk_init();
    nyk_test::MessageLog msgs;
    std::vector<uint8_t> bad(256, 0x77), good(256, 0x77);
    bad[0] = good[0] = 0;
    bad[1] = good[1] = 0;
    // The last valid index is 88. The two blocks differ in this byte only, so equal output shows
    // that decoding went on from index 0.
    bad[2] = 200;
    good[2] = 0;
    bad[3] = good[3] = 0;
    std::vector<int16_t> a(505), b(505);
    nki_ima_block_expand_i(1, bad.data(), a.data(), 505);
    EXPECT_TRUE(msgs.has_part(2, "initial-state (200) out of range"));
    nki_ima_block_expand_i(1, good.data(), b.data(), 505);
    EXPECT_EQ(a, b);
}

TEST(MsAdpcmDecode, PredictorBeyondTableUsesTheFirst)
{
    std::vector<uint8_t> block(256, 0x3C);
    // The table passed below has seven pairs, so 6 is the last valid predictor. The copy differs
    // in this byte only.
    block[0] = 9;
    std::vector<uint8_t> first = block;
    first[0] = 0;
    std::vector<int16_t> a(500), b(500);
    const char* msg =
        nki_ms_adpcm_block_expand_i(1, 7, &nki_ms_adpcm_i_coef[0][0], block.data(), a.data(), 500);
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg, "MSADPCM bpred >= nCoef, arbitrarily using 0\n");
    // A null return means the block header raised no complaint.
    EXPECT_EQ(
        nki_ms_adpcm_block_expand_i(1, 7, &nki_ms_adpcm_i_coef[0][0], first.data(), b.data(), 500),
        nullptr);
    EXPECT_EQ(a, b);
}

TEST(MsAdpcmDecode, HeaderSamplesComeFirstAndDamagedStepsStayBounded)
{
    /* Step 32767 and all codes -8 (nibble 8, the largest adaptation) would
     * overflow a plain integer step within a few samples. */
    std::vector<uint8_t> block(256, 0x88);
    // Pair 1 is 512, -256 in units of 1/256, which predicts 2 * sample1 - sample2, a straight line
    // on from the last two samples.
    block[0] = 1;
    block[1] = 0xFF;
    block[2] = 0x7F;
    block[3] = 0x34; /* sample1 = 0x1234 */
    block[4] = 0x12;
    block[5] = 0xCC; /* sample2 = -0x1234 */
    block[6] = 0xED;
    std::vector<int16_t> out(500);
    nki_ms_adpcm_block_expand_i(1, 7, &nki_ms_adpcm_i_coef[0][0], block.data(), out.data(), 500);
    // The header stores the newer sample first, but output is in time order, so sample2 precedes
    // sample1.
    EXPECT_EQ(out[0], -0x1234);
    EXPECT_EQ(out[1], 0x1234);
    // Once two samples sit at -32768 the prediction is -32768 as well, and a code of -8 pushes
    // below it, so the clamp holds to the end.
    EXPECT_EQ(out[499], -32768);
}

TEST(MsAdpcmDecode, ExtremeCoefficientsFromAFileStayInRange)
{
    /* A file may carry any coefficient pair; the prediction then needs more
     * than 32 bits before it is clamped. */
    const int16_t coef[2] = {-32768, -32768};
    std::vector<uint8_t> block(256, 0x77);
    block[0] = 0;
    block[1] = 0xFF; /* step 32767 */
    block[2] = 0x7F;
    for (int i = 3; i < 7; ++i)
        block[i] = i % 2 ? 0x00 : 0x80; /* both samples -32768 */
    std::vector<int16_t> out(500);
    nki_ms_adpcm_block_expand_i(1, 1, coef, block.data(), out.data(), 500);
    // The first coded frame: each product is 2^30, so their sum 2^31 is one more than a 32-bit int
    // holds. Divided by 256 it is 8388608, and code 7 adds 7 * 32767, so the clamp must give the
    // positive limit. A sum that wrapped would come out negative.
    EXPECT_EQ(out[2], 32767);
    for (int16_t v : out)
        ASSERT_TRUE(v == 32767 || v == -32768 || (v > -32768 && v < 32767));
}

/* ---- encoder quality ------------------------------------------------ */

std::vector<int16_t> test_tone(size_t frames, unsigned chans, double amp)
{
    std::vector<int16_t> v(frames * chans);
    // The fixed seed gives the same noise on every run, so the measured thresholds stay
    // comparable.
    uint32_t x = 1;
    for (size_t i = 0; i < frames; ++i)
        for (unsigned c = 0; c < chans; ++c) {
            x = x * 1664525u + 1013904223u;
            // The shift leaves -2048 to 2047, so the noise is at most 1% of the amplitude.
            double noise = ((int32_t)x >> 20) / 2048.0 * 0.01;
            // Each channel has its own pitch, 440 Hz, 550 Hz and so on at 8 kHz. The peak stays
            // within 0.91 * amp, so the loudest case, 36000, reaches at most 32760 and still fits
            // 16 bits.
            double s = amp * (std::sin(2 * M_PI * i * (440.0 + 110 * c) / 8000) * 0.9 + noise);
            v[i * chans + c] = (int16_t)std::lround(s);
        }
    return v;
}

double snr_db(const std::vector<int16_t>& ref, const std::vector<int16_t>& got)
{
    double sig = 0, err = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        sig += (double)ref[i] * ref[i];
        double d = (double)ref[i] - got[i];
        err += d * d;
    }
    // The floor of 1 keeps an exact match from dividing by zero. Both sums are powers, hence the
    // factor 10.
    return 10 * std::log10(sig / std::max(err, 1.0));
}

struct codec_case {
    const char* what;
    bool ms;
    unsigned chans;
    double amp;
    double min_snr_db;
};

std::ostream& operator<<(std::ostream& os, const codec_case& c) { return os << c.what; }

class BlockCodec : public testing::TestWithParam<codec_case>
{
};

/* Measured on this tone: IMA about 29-30 dB, MS ADPCM 35-38 dB; the
 * thresholds leave some 4 dB of margin. */
TEST_P(BlockCodec, DecodesItsOwnBlocksWithinTheCodecError)
{
    const codec_case& c = GetParam();
    // 256 bytes a channel give 505 IMA or 500 Microsoft frames for any channel count used here.
    const size_t align = 256 * c.chans;
    const size_t spb = c.ms ? nki_ms_adpcm_samples_in(0, c.chans, align, 0)
                            : nki_ima_samples_in(0, c.chans, align, 0);
    const size_t blocks = 40;
    auto in = test_tone(spb * blocks, c.chans, c.amp);
    std::vector<int16_t> out(in.size());
    std::vector<uint8_t> block(align);
    // One encoder state a channel, starting at 0 and carried from block to block by the encoder
    // calls; it must not be reset inside the loop.
    int st[16] = {};
    for (size_t b = 0; b < blocks; ++b) {
        const int16_t* ip = in.data() + b * spb * c.chans;
        int16_t* op = out.data() + b * spb * c.chans;
        if (c.ms) {
            nki_ms_adpcm_block_mash_i(c.chans, ip, (int)spb, st, block.data(), (int)align);
            nki_ms_adpcm_block_expand_i(c.chans, 7, &nki_ms_adpcm_i_coef[0][0], block.data(), op,
                                        (int)spb);
        } else {
            nki_ima_block_mash_i(c.chans, ip, (int)spb, st, block.data(), 9);
            nki_ima_block_expand_i(c.chans, block.data(), op, (int)spb);
        }
    }
    EXPECT_GE(snr_db(in, out), c.min_snr_db);
}

const codec_case codec_cases[] = {
    {"ima mono tone", false, 1, 12000, 25}, {"ima stereo tone", false, 2, 12000, 25},
    {"ima quiet tone", false, 1, 300, 20},  {"ms mono tone", true, 1, 12000, 30},
    {"ms stereo tone", true, 2, 12000, 30}, {"ms loud tone", true, 1, 36000, 30},
};

INSTANTIATE_TEST_SUITE_P(Adpcm, BlockCodec, testing::ValuesIn(codec_cases));

/* The search ends only when every index within opt of the chosen one has
 * been tried, so none of them does better, and it leaves the starting
 * index only for a strictly better one.  The block error is the truncated
 * RMS of the reconstruction, which the decoder reproduces. */
TEST(ImaEncode, SearchSettlesOnTheBestIndexAroundIt)
{
    std::vector<uint8_t> block(256);
    std::vector<int16_t> out(505);
    // Width 0 encodes from the given index without a search. The lambda overwrites the shared
    // block and out on every call.
    auto error_from = [&](const int16_t* ip, int start) {
        int st[1] = {start};
        nki_ima_block_mash_i(1, ip, 505, st, block.data(), 0);
        nki_ima_block_expand_i(1, block.data(), out.data(), 505);
        double e = 0;
        for (size_t i = 0; i < 505; ++i)
            e += std::pow((double)ip[i] - out[i], 2);
        // Truncated like the encoder's own measure: errors of 10.2 and 10.9 tie at 10, and the
        // search does not move for a tie. Comparing exact values would fail on such pairs.
        return (int)std::sqrt(e / 505);
    };
    int st[1] = {0};
    size_t moved = 0;
    // Successive amplitudes differ by a factor of four or more, so the index carried over from one
    // tone is often a poor start for the next.
    for (double amp : {9000.0, 200.0, 30000.0, 50.0, 3000.0, 12000.0, 700.0}) {
        auto in = test_tone(505, 1, amp);
        for (int opt : {2, 9}) {
            SCOPED_TRACE(testing::Message() << "amplitude " << amp << ", width " << opt);
            // A copy, so that both widths search from the same starting index.
            int trial[1] = {st[0]};
            nki_ima_block_mash_i(1, in.data(), 505, trial, block.data(), opt);
            // Must be read before error_from is called, since that encodes into the same block.
            const int chosen = block[2];
            const int best = error_from(in.data(), chosen);
            // The neighbourhood is cut off at the ends of the step table: a chosen index of 3 with
            // width 9 checks 0 to 12.
            for (int i = std::max(0, chosen - opt); i <= std::min(88, chosen + opt); ++i)
                EXPECT_LE(best, error_from(in.data(), i)) << "index " << i;
            if (chosen != st[0]) {
                EXPECT_LT(best, error_from(in.data(), st[0]));
            }
            moved += chosen != st[0];
            // Only the wide search's final index goes on to the next amplitude.
            if (opt == 9)
                st[0] = trial[0];
        }
    }
    EXPECT_GT(moved, 3u); /* the cases do exercise the search */
}

TEST(ImaEncode, IndexSearchNeverDoesWorseThanNoSearch)
{
    auto in = test_tone(505 * 20, 1, 9000);
    double err_search = 0, err_plain = 0;
    int st_search[1] = {0}, st_plain[1] = {0};
    std::vector<uint8_t> block(256);
    std::vector<int16_t> out(505);
    for (size_t b = 0; b < 20; ++b) {
        const int16_t* ip = in.data() + b * 505;
        // The search must run first: the plain pass then advances st_plain, and in the other order
        // the search would start from the next block's index.
        for (int opt : {9, 0}) {
            int* st = opt ? st_search : st_plain;
            /* Start both from the same index so each block compares alike. */
            st[0] = st_plain[0];
            nki_ima_block_mash_i(1, ip, 505, st, block.data(), opt);
            nki_ima_block_expand_i(1, block.data(), out.data(), 505);
            double e = 0;
            for (size_t i = 0; i < 505; ++i)
                e += std::pow((double)ip[i] - out[i], 2);
            (opt ? err_search : err_plain) += e;
        }
    }
    // The search leaves the starting index only for a lower truncated RMS, which implies a lower
    // squared error, so the inequality holds block by block and hence for the sums.
    EXPECT_LE(err_search, err_plain);
}

/* ---- stream codec --------------------------------------------------- */

TEST(StreamCodec, EncoderTracksTheDecoder)
{
    for (int type : {0, 1}) {
        adpcm_t enc, dec;
        nki_adpcm_init(&enc, type, 0);
        nki_adpcm_init(&dec, type, 0);
        auto in = test_tone(4000, 1, 10000);
        double sig = 0, err = 0;
        for (int16_t s : in) {
            int code = nki_adpcm_encode(s, &enc);
            ASSERT_GE(code, 0);
            ASSERT_LE(code, 15);
            int v = nki_adpcm_decode(code, &dec);
            // The encoder follows its own reconstruction, not the input. If the two states ever
            // parted, the difference would carry into all later samples.
            ASSERT_EQ(v, enc.last_output);
            if (type == 1) {
                // A 12-bit value placed at the top of 16 bits leaves the low four bits zero, so it
                // is a multiple of 16.
                ASSERT_EQ(v % 16, 0) << "OKI output stays on the 12-bit grid";
            }
            sig += (double)s * s;
            err += ((double)s - v) * ((double)s - v);
        }
        EXPECT_GT(10 * std::log10(sig / err), 20) << "type " << type;
        EXPECT_EQ(dec.errors, 0u);
    }
}

TEST(StreamCodec, SteadyInputLowersTheStepIndexOneAtATime)
{
    adpcm_t p;
    nki_adpcm_init(&p, 1, 0);
    // Full-scale swings force large codes, which raise the step index and give the loop below
    // something to lower.
    for (int i = 0; i < 20; ++i)
        nki_adpcm_encode(i & 1 ? -30000 : 30000, &p);
    ASSERT_GT(p.step_index, 5);
    while (p.step_index > 0) {
        int before = p.step_index;
        // Feeding back the last output makes the difference zero, which gets the smallest code,
        // and that lowers the index by one. The output may still drift, so it is read anew each
        // time.
        nki_adpcm_encode(p.last_output, &p);
        ASSERT_EQ(p.step_index, before - 1);
    }
    // At index 0 the same input must leave the index there, not take it below the table.
    nki_adpcm_encode(p.last_output, &p);
    EXPECT_EQ(p.step_index, 0);
}

TEST(StreamCodec, OverdrivenCodesAreCountedAsErrors)
{
    adpcm_t p;
    nki_adpcm_init(&p, 0, 0);
    // Code 7 is the largest upward step and also raises the step index, so repeating it soon
    // drives the output past the 16-bit limit, where it is clamped and counted.
    for (int i = 0; i < 60; ++i)
        EXPECT_LE(nki_adpcm_decode(7, &p), 32767);
    EXPECT_EQ(p.last_output, 32767);
    EXPECT_GT(p.errors, 0u);
}

/* ---- the vox and ima file types -------------------------------------- */

nyk_format_t* open_out(const std::string& path, const char* type, double rate)
{
    nyk_signalinfo_t sig{};
    sig.rate = rate;
    sig.channels = 1;
    sig.precision = 16;
    return nyk_open_write(path.c_str(), &sig, nullptr, type, nullptr, nullptr);
}

TEST(VoxFile, ThreeSamplesMakeOneByteAndAPaddedHalf)
{
    nyk_init();
    TempDir dir;
    std::string path = dir.file("three.vox");
    nyk_format_t* ft = open_out(path, "vox", 8000);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->encoding.encoding, NYK_ENCODING_OKI_ADPCM);
    // Samples are 32 bits wide with the 16-bit value in the top half. The negative one is
    // multiplied, as shifting a negative value left is not defined in every C++ standard.
    const nyk_sample_t in[3] = {20000 << 16, -20000 * 65536, 1000 << 16};
    EXPECT_EQ(nyk_write(ft, in, 3), 3u);
    EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);

    std::string bytes = nyk_test::read_file(path);
    // Two 4-bit codes share a byte, so the third sample takes a second byte whose low half is
    // zero. The file is read after the close, when the odd code must have been written.
    ASSERT_EQ(bytes.size(), 2u);
    adpcm_t p;
    nki_adpcm_init(&p, 1, 0);
    // The declarators are evaluated left to right, which matters because each call advances the
    // state in p.
    int c0 = nki_adpcm_encode(20000, &p), c1 = nki_adpcm_encode(-20000, &p),
        c2 = nki_adpcm_encode(1000, &p);
    EXPECT_EQ((uint8_t)bytes[0], (c0 << 4) | c1);
    EXPECT_EQ((uint8_t)bytes[1], c2 << 4);
}

TEST(VoxFile, ReadsTheSameInAnyChunkingAndDefaultsTo8k)
{
    nyk_init();
    TempDir dir;
    for (const char* type : {"vox", "ima"}) {
        std::string path = dir.file(std::string("tone.") + type);
        // An odd count, so the padding code reads back as a 1002nd sample.
        auto tone = test_tone(1001, 1, 12000);
        std::vector<nyk_sample_t> in;
        for (int16_t s : tone)
            in.push_back(s * 65536);
        nyk_format_t* ft = open_out(path, type, 8000);
        ASSERT_NE(ft, nullptr);
        ASSERT_EQ(nyk_write(ft, in.data(), in.size()), in.size());
        nyk_close(ft);

        auto read_all = [&](size_t chunk) {
            // No signal description is passed, so the rate and channel count checked below come
            // from the reader itself.
            nyk_format_t* rd = nyk_open_read(path.c_str(), nullptr, nullptr, type);
            EXPECT_NE(rd, nullptr);
            std::vector<nyk_sample_t> out;
            // The lambda returns a value, so a fatal ASSERT, which returns nothing, cannot be used
            // here; the check is repeated by hand.
            if (!rd)
                return out;
            EXPECT_EQ(rd->signal.rate, 8000);
            EXPECT_EQ(rd->signal.channels, 1u);
            EXPECT_EQ(rd->signal.length, 1002u);
            std::vector<nyk_sample_t> buf(chunk);
            size_t n;
            while ((n = nyk_read(rd, buf.data(), chunk)) > 0)
                out.insert(out.end(), buf.begin(), buf.begin() + n);
            nyk_close(rd);
            return out;
        };
        auto whole = read_all(4096);
        ASSERT_EQ(whole.size(), 1002u) << type;
        // Odd chunk sizes end a read between the two codes of a byte, so the reader has to keep
        // the second one for the next call.
        EXPECT_EQ(read_all(1), whole) << type;
        EXPECT_EQ(read_all(7), whole) << type;
        std::vector<int16_t> got;
        // Runs over the tone's length only, leaving out the padding sample.
        for (size_t i = 0; i < tone.size(); ++i)
            got.push_back((int16_t)(whole[i] >> 16));
        EXPECT_GT(snr_db(tone, got), 18) << type;
    }
}

} // namespace
