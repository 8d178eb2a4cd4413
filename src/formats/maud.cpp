/* MAUD files (the Toccata card's IFF form): a 32-byte MHDR (sample count,
 * container and used bits, a clock and its divisor for the rate, the
 * channels and a compression code) and the samples in MDAT, interleaved
 * and big-endian; 8-bit PCM is unsigned.  The writer patches the sizes at
 * the close where the stream can seek back. */
#define NKI_SUBSYSTEM "maud"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cmath>
#include <cstring>
#include <string>

namespace
{

// Walks the chunks of a FORM until MDAT and leaves the samples to the shared raw routines. On
// reading, MHDR selects a row of compressions and gives the rate, while MDAT's size gives the
// length. On writing, maud_startwrite puts out a header from the declared length, and
// maud_stopwrite adds the pad byte and writes the header again if the count turned out different.
// write_header puts out a fixed number of bytes, so the second header covers the first exactly.
constexpr uint32_t mhdr_bytes = 32;
constexpr int64_t form_size_at = 4;
constexpr int64_t samples_at = 20;
constexpr int64_t mdat_size_at = 12 + 8 + mhdr_bytes + 4;
// FORM id, size and type (12), MHDR chunk head (8) and body, MDAT chunk head (8): 60 bytes, after
// which the samples begin.
constexpr uint64_t header_bytes = 12 + 8 + mhdr_bytes + 8;

// The reader searches by code and bits, the writer by encoding and bits, so a new row must be
// unique under both pairings.
struct compression_row {
    unsigned code;
    unsigned bits;
    nyk_encoding_t encoding;
};
constexpr compression_row compressions[] = {
    {0, 8, NYK_ENCODING_UNSIGNED},
    {0, 16, NYK_ENCODING_SIGN2},
    {2, 8, NYK_ENCODING_ALAW},
    {3, 8, NYK_ENCODING_ULAW},
};

int maud_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        char id[4];
        uint32_t size;
        if (nki_readchars(ft, id, 4) || memcmp(id, "FORM", 4) || nki_readdw(ft, &size) ||
            nki_readchars(ft, id, 4) || memcmp(id, "MAUD", 4))
            return nki_failed(ft, NYK_EHDR, "not a MAUD file (no `FORM' and `MAUD' identifiers)");
        bool have_mhdr = false;
        uint32_t frames = 0, clock = 0;
        uint16_t container = 0, used = 0, divisor = 0, info = 0, channels = 0, compression = 0;
        for (;;) {
            if (nki_readchars(ft, id, 4) || nki_readdw(ft, &size))
                return nki_failed(ft, NYK_EHDR, "MAUD file has no MDAT chunk");
            // Stops with the stream at the first sample and MDAT's length still in size, which the
            // length calculation below uses.
            if (!memcmp(id, "MDAT", 4))
                break;
            // Chunks are padded to an even length, so size 5 takes 6 bytes; 0xFFFFFFFF would wrap
            // to 0, which the next test catches.
            const uint32_t padded = size + (size & 1);
            if (padded < size)
                return nki_failed(ft, NYK_EHDR, "MAUD chunk size %u is too large", size);
            if (!memcmp(id, "MHDR", 4)) {
                uint32_t reserved[3];
                // The size test comes first so that padded - mhdr_bytes cannot wrap below zero;
                // the fields read add up to 32 bytes and a longer chunk's rest is skipped.
                if (size < mhdr_bytes || nki_readdw(ft, &frames) || nki_readw(ft, &container) ||
                    nki_readw(ft, &used) || nki_readdw(ft, &clock) || nki_readw(ft, &divisor) ||
                    nki_readw(ft, &info) || nki_readw(ft, &channels) ||
                    nki_readw(ft, &compression) || nki_readdw(ft, &reserved[0]) ||
                    nki_readdw(ft, &reserved[1]) || nki_readdw(ft, &reserved[2]) ||
                    nki_skipbytes(ft, padded - mhdr_bytes))
                    return nki_failed(ft, NYK_EHDR, "incomplete MAUD MHDR chunk");
                have_mhdr = true;
                continue;
            }
            // The limit bounds the allocation; a longer annotation is skipped like an unknown
            // chunk.
            if (!memcmp(id, "ANNO", 4) && size < 65536) {
                std::string text(padded, '\0');
                if (nki_readchars(ft, text.data(), padded))
                    return nki_failed(ft, NYK_EHDR, "incomplete MAUD ANNO chunk");
                // Cuts the text at its first NUL, which also drops a zero pad byte.
                text = text.c_str();
                if (!text.empty())
                    nyk_append_comment(&ft->oob.comments, text.c_str());
                continue;
            }
            if (nki_skipbytes(ft, padded))
                return nki_failed(ft, NYK_EHDR, "MAUD file has no MDAT chunk");
        }
        if (!have_mhdr)
            return nki_failed(ft, NYK_EHDR, "MAUD file has no MHDR chunk before its MDAT");
        if (divisor == 0 || clock == 0)
            return nki_failed(ft, NYK_EHDR, "MAUD header gives no sample rate");
        if (channels == 0)
            return nki_failed(ft, NYK_EHDR, "MAUD header gives 0 channels");
        const compression_row* row = nullptr;
        for (const compression_row& c : compressions)
            if (c.code == compression && c.bits == container)
                row = &c;
        if (!row)
            return nki_failed(ft, NYK_EFMT, "unsupported MAUD data (compression %u, %u bits)",
                              compression, container);
        (void)used;
        (void)info;
        (void)frames;
        // The length counts samples over all channels and comes from MDAT's size, not the header's
        // count: 1000 bytes at 16 bits give 500. The cast keeps size * 8 from overflowing 32 bits.
        return nki_check_read_params(ft, channels, (double)clock / divisor, row->encoding,
                                     row->bits, (uint64_t)size * 8 / row->bits, nyk_false);
    });
}

/* The rate as a clock and a divisor: whole rates over 1, others over a
 * divisor that makes the clock a whole number where one exists. */
void rate_fields(double rate, uint32_t& clock, uint16_t& divisor)
{
    // Takes the smallest divisor that works: 44100 Hz gives 44100 over 1, 22050.5 Hz gives 44101
    // over 2.
    for (unsigned d = 1; d <= 0xFFFF; ++d) {
        const double c = rate * d;
        if (std::fabs(c - std::floor(c + 0.5)) < 1e-6 && c < 4294967296.0) {
            clock = (uint32_t)std::floor(c + 0.5);
            divisor = (uint16_t)d;
            return;
        }
    }
    clock = (uint32_t)std::floor(rate + 0.5);
    divisor = 1;
}

int write_header(nyk_format_t* ft, uint64_t samples)
{
    const unsigned bits = ft->encoding.bits_per_sample, channels = ft->signal.channels;
    unsigned code = 0;
    for (const compression_row& c : compressions)
        if (c.encoding == ft->encoding.encoding && c.bits == bits)
            code = c.code;
    uint64_t bytes = samples * bits / 8;
    // A file whose size would overflow 32 bits, pad byte included, gets an MDAT size and sample
    // count of 0.
    if (header_bytes + bytes + (bytes & 1) > 0xFFFFFFFFu)
        bytes = samples = 0;
    uint32_t clock;
    uint16_t divisor;
    rate_fields(ft->signal.rate, clock, divisor);
    // The FORM size leaves out its own 8 bytes but counts the pad: 1001 data bytes give 52 + 1001
    // + 1 = 1054, while MDAT still says 1001.
    const uint64_t form = header_bytes - 8 + bytes + (bytes & 1);
    // samples spans all channels, so MHDR gets it divided by them; bits goes out twice, as
    // container and as used bits.
    if (nki_writebuf(ft, "FORM", 4) != 4 || nki_writedw(ft, (unsigned)form) ||
        nki_writebuf(ft, "MAUDMHDR", 8) != 8 || nki_writedw(ft, mhdr_bytes) ||
        nki_writedw(ft, (unsigned)(samples / channels)) || nki_writew(ft, bits) ||
        nki_writew(ft, bits) || nki_writedw(ft, clock) || nki_writew(ft, divisor) ||
        nki_writew(ft, channels == 1 ? 0 : 1) || nki_writew(ft, channels) || nki_writew(ft, code) ||
        nki_padbytes(ft, 12) || nki_writebuf(ft, "MDAT", 4) != 4 ||
        nki_writedw(ft, (unsigned)bytes))
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

int maud_startwrite(nyk_format_t* ft) noexcept
{
    if (!(ft->signal.rate > 0 && ft->signal.rate < 4294967296.0))
        return nki_failed(ft, NYK_EFMT, "MAUD cannot store a sample rate of %g Hz",
                          ft->signal.rate);
    uint64_t samples = ft->signal.length;
    if (samples == NYK_LENGTH_UNKNOWN || samples == NYK_LENGTH_IGNORE)
        samples = 0;
    return write_header(ft, samples);
}

int maud_stopwrite(nyk_format_t* ft) noexcept
{
    // The pad has to be written before any seek, while the stream still stands at the end of the
    // data.
    const uint64_t bytes = ft->olength * ft->encoding.bits_per_sample / 8;
    if ((bytes & 1) && nki_writeb(ft, 0))
        return nki_failed(ft, NYK_EOF, "write error");
    // A second header would come out the same, so a pipe whose length was declared correctly ends
    // without the warning.
    if (ft->olength == ft->signal.length)
        return NYK_SUCCESS;
    if (!ft->seekable) {
        nki_warn("`%s': the header's sizes could not be set", ft->filename);
        return NYK_SUCCESS;
    }
    if (nki_seeki(ft, 0, SEEK_SET))
        return nki_failed(ft, NYK_EOF, "write error");
    return write_header(ft, ft->olength);
}

const char* const names[] = {"maud", nullptr};
// Each encoding is followed by its sizes in bits and a 0; a further 0 ends the list.
const unsigned write_encodings[] = {NYK_ENCODING_SIGN2,
                                    16,
                                    0,
                                    NYK_ENCODING_UNSIGNED,
                                    8,
                                    0,
                                    NYK_ENCODING_ULAW,
                                    8,
                                    0,
                                    NYK_ENCODING_ALAW,
                                    8,
                                    0,
                                    0};

} // namespace

const nyk_format_handler_t* nki_maud_format_fn(void);
const nyk_format_handler_t* nki_maud_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Used with the \u2018Toccata\u2019 sound-card on the Amiga",
        .names = names,
        .flags =
            NYK_FILE_FIXED_ENDIAN | NYK_FILE_BIG_ENDIAN | NYK_FILE_1_CHANNEL | NYK_FILE_2_CHANNELS,
        .startread = maud_startread,
        .read = nki_rawread,
        .stopread = nullptr,
        .startwrite = maud_startwrite,
        .write = nki_rawwrite,
        .stopwrite = maud_stopwrite,
        .seek = nullptr,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = 0,
    };
    return &handler;
}
