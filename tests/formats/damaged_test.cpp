/* Every format reader against the same damage: a good file of each
 * writable type, made by its own writer, then cut short at every header
 * boundary that matters and with each of its first header words set to
 * 0 and to all ones.  Each damaged file either opens and reads to its end
 * within a bound on the samples it may claim, or is refused with a
 * message; never a crash, a hang or a sanitizer report.  A new format adds
 * its row. */
#include "nyk/nyk.h"
#include "nyk_formats.h"
#include "nyk_messages.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace nyk_test;

namespace
{

struct format_row {
    const char* type;
    double rate;
    unsigned channels;
    nyk_encoding_t encoding;
    unsigned bits;
    /* A reader of 1-bit audio yields eight samples a byte. */
    unsigned samples_per_byte;
};

void PrintTo(const format_row& r, std::ostream* os) { *os << r.type; }

const format_row formats[] = {
    {"wav", 8000, 2, NYK_ENCODING_SIGN2, 16, 1},    {"wav", 8000, 1, NYK_ENCODING_IMA_ADPCM, 4, 4},
    {"wav", 8000, 1, NYK_ENCODING_MS_ADPCM, 4, 4},  {"wav", 8000, 1, NYK_ENCODING_GSM, 0, 8},
    {"aiff", 8000, 2, NYK_ENCODING_SIGN2, 16, 1},   {"aifc", 8000, 2, NYK_ENCODING_FLOAT, 32, 1},
    {"au", 8000, 1, NYK_ENCODING_ULAW, 8, 1},       {"nyk", 8000, 2, NYK_ENCODING_SIGN2, 32, 1},
    {"flac", 8000, 2, NYK_ENCODING_FLAC, 16, 64},   {"mp3", 8000, 1, NYK_ENCODING_MP3, 0, 64},
    {"ogg", 8000, 2, NYK_ENCODING_VORBIS, 0, 64},   {"wv", 8000, 2, NYK_ENCODING_WAVPACK, 16, 64},
    {"dsf", 2822400, 2, NYK_ENCODING_DSD, 1, 8},    {"dff", 2822400, 2, NYK_ENCODING_DSD, 1, 8},
    {"voc", 8000, 2, NYK_ENCODING_SIGN2, 16, 1},    {"voc", 8000, 1, NYK_ENCODING_UNSIGNED, 8, 1},
    {"sph", 8000, 2, NYK_ENCODING_SIGN2, 16, 1},    {"sph", 8000, 1, NYK_ENCODING_ULAW, 8, 1},
    {"8svx", 8000, 2, NYK_ENCODING_SIGN2, 8, 2},    {"8svx", 8000, 1, NYK_ENCODING_SIGN2, 8, 2},
    {"avr", 8000, 2, NYK_ENCODING_SIGN2, 16, 1},    {"sf", 8000, 2, NYK_ENCODING_FLOAT, 32, 1},
    {"htk", 8000, 1, NYK_ENCODING_SIGN2, 16, 1},    {"wve", 8000, 1, NYK_ENCODING_ALAW, 8, 1},
    {"cdr", 44100, 2, NYK_ENCODING_SIGN2, 16, 1},   {"dat", 8000, 2, NYK_ENCODING_FLOAT_TEXT, 0, 1},
    {"sndr", 8000, 1, NYK_ENCODING_UNSIGNED, 8, 1}, {"sndt", 8000, 1, NYK_ENCODING_UNSIGNED, 8, 1},
    {"gsm", 8000, 1, NYK_ENCODING_GSM, 0, 8},       {"cvsd", 16000, 1, NYK_ENCODING_CVSD, 1, 8},
    {"cvu", 16000, 1, NYK_ENCODING_CVSD, 1, 8},     {"dvms", 16000, 1, NYK_ENCODING_CVSD, 1, 8},
    {"smp", 8000, 1, NYK_ENCODING_SIGN2, 16, 1},    {"maud", 8000, 2, NYK_ENCODING_SIGN2, 16, 1},
    {"txw", 50000, 1, NYK_ENCODING_SIGN2, 12, 1},   {"xa", 22050, 2, NYK_ENCODING_IMA_ADPCM, 4, 2},
    {"hcom", 11025, 1, NYK_ENCODING_HCOM, 8, 8},    {"opus", 8000, 2, NYK_ENCODING_OPUS, 0, 64},
};

/* Readers without a writer start from a file built as their format lays
 * it out. */
struct made_by_hand {
    const char* type;
    std::string (*make)();
};
const made_by_hand hand_made[] = {
    {"xa", [] { return xa("XAJ\0", 4200 * 2 * 2, 2, 22050) + xa_blocks(2, 150, 1); }},
    {"hcom",
     [] {
         std::vector<int> leaves;
         for (size_t i = 0; i < 5000; ++i)
             leaves.push_back((int)(i * 7 % 3));
         return hcom(1, 2, hcom_tree, 5, 0x80, leaves);
     }},
};

/* A second of audio (8192 DSD bits) written by the type's own writer, or
 * the file built by hand. */
std::string good_file(const format_row& f)
{
    for (const made_by_hand& h : hand_made)
        if (!strcmp(h.type, f.type))
            return h.make();
    TempDir dir;
    const std::string path = dir.file(std::string("good.") + f.type);
    const nyk_signalinfo_t signal = signal_of(f.rate, f.channels, f.bits == 1 ? 1 : 16);
    const nyk_encodinginfo_t enc = encoding_of(f.encoding, f.bits);
    nyk_format_t* ft = nyk_open_write(path.c_str(), &signal, &enc, f.type, nullptr, nullptr);
    if (!ft)
        return {};
    const size_t wide = f.bits == 1 ? 8192 : 8000;
    std::vector<nyk_sample_t> samples(wide * f.channels);
    uint32_t x = 1;
    for (nyk_sample_t& s : samples) {
        x = 1664525u * x + 1013904223u;
        s = f.bits == 1 ? (x >> 31 ? NYK_SAMPLE_MAX : -NYK_SAMPLE_MAX) : (nyk_sample_t)x >> 2;
    }
    const size_t written = nyk_write(ft, samples.data(), samples.size());
    nyk_close(ft);
    return written == samples.size() ? read_file(path) : std::string();
}

struct damage {
    std::string what;
    std::string bytes;
};

std::vector<damage> damages_of(const std::string& good)
{
    std::vector<damage> d;
    for (size_t cut : {1,  4,  8,  11, 12, 16, 20, 24,  28,  32,  36,  40,
                       44, 48, 52, 58, 64, 80, 92, 100, 128, 256, 1024})
        if (cut < good.size())
            d.push_back({"cut at " + std::to_string(cut), good.substr(0, cut)});
    d.push_back({"cut in half", good.substr(0, good.size() / 2)});
    d.push_back({"last byte missing", good.substr(0, good.size() - 1)});
    /* Sizes, counts, rates and channels live in the first words of every
     * header here: each set to nothing and to the largest value. */
    for (size_t at = 4; at + 4 <= std::min<size_t>(good.size(), 96); at += 4)
        for (char fill : {'\0', '\xff'}) {
            std::string b = good;
            std::fill_n(b.begin() + (long)at, 4, fill);
            d.push_back({"word at " + std::to_string(at) + (fill ? " all ones" : " zero"), b});
        }
    return d;
}

class Damaged : public ::testing::TestWithParam<format_row>
{
};

TEST_P(Damaged, IsReadToItsEndOrRefusedWithAMessage)
{
    const format_row& f = GetParam();
    const std::string good = good_file(f);
    ASSERT_FALSE(good.empty()) << "the writer itself failed";
    {
        std::string bytes = good;
        read_result whole =
            read_stream(nyk_open_mem_read(bytes.data(), bytes.size(), nullptr, nullptr, f.type));
        ASSERT_TRUE(whole.opened);
        ASSERT_GE(whole.samples.size(), f.channels * 4000u) << "the good file reads back";
    }
    size_t refused = 0, read = 0;
    for (const damage& d : damages_of(good)) {
        SCOPED_TRACE(d.what);
        for (const char* type : {f.type, (const char*)nullptr}) {
            MessageLog log;
            std::string bytes = d.bytes;
            nyk_format_t* ft =
                nyk_open_mem_read(bytes.data(), bytes.size(), nullptr, nullptr, type);
            if (!ft) {
                EXPECT_GE(log.count(1), 1u) << "refused without a word";
                ++refused;
                continue;
            }
            const uint64_t bound = (uint64_t)bytes.size() * f.samples_per_byte * 2 + 1000000;
            std::vector<nyk_sample_t> buf(4096);
            uint64_t total = 0;
            size_t n;
            while ((n = nyk_read(ft, buf.data(), buf.size())) > 0 && total <= bound)
                total += n;
            EXPECT_LE(total, bound) << "a damaged file claims more audio than it can hold";
            nyk_close(ft);
            ++read;
        }
    }
    /* Cut at its first byte, no file opens; whole but for one, most do. */
    EXPECT_GT(refused, 0u);
    EXPECT_GT(read, 0u);
}

INSTANTIATE_TEST_SUITE_P(EveryReader, Damaged, ::testing::ValuesIn(formats));

} // namespace
