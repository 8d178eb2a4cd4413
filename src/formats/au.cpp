/* Sun/NeXT AU (.au, .snd): a 24-byte header in either byte order (and the
 * DEC variants of the magic), an information text, then PCM, G.711 or
 * float data through the raw codec, or G.721/G.723 ADPCM codes through the
 * decoders.  Written big-endian unless the user asks otherwise; the header
 * is written again at the close once the length is known. */
#define NKI_SUBSYSTEM "au"
#include "codecs/g72x.h"
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

namespace
{

// The magic and five 4-byte fields; the information text takes up the rest of the header size.
constexpr uint32_t fixed_header_bytes = 24;
// The data size of a stream whose length is not known. The reader turns it into a sample count of
// 0; the writer stores it while there is no length, or when the length does not fit the field.
constexpr uint32_t unknown_data_size = 0xFFFFFFFFu;

// bytes is not a terminated string, and two of the magics contain a zero byte, so they are
// compared with memcmp over all four bytes.
struct magic_info {
    char bytes[4];
    bool big_endian;
    const char* text;
};

constexpr magic_info magics[] = {
    {{'.', 's', 'n', 'd'}, true, "big-endian `.snd'"},
    {{'d', 'n', 's', '.'}, false, "little-endian `.snd'"},
    {{'\0', 'd', 's', '.'}, false, "little-endian `\\0ds.' (for DEC)"},
    {{'.', 's', 'd', '\0'}, true, "big-endian `\\0ds.'"},
};

typedef int (*g72x_decoder_t)(int code, int out_coding, nki_g72x_state* state);

// bits is the size of one code in the file. A decoder marks the rows that g72x_read handles; the
// writer passes over them, since it has the raw codec alone.
struct encoding_info {
    uint32_t code;
    nyk_encoding_t encoding;
    unsigned bits;
    g72x_decoder_t decoder;
};

/* The codes read; the writer's choice is the first row for its pair. */
constexpr encoding_info encodings[] = {
    {1, NYK_ENCODING_ULAW, 8, nullptr},
    {2, NYK_ENCODING_SIGN2, 8, nullptr},
    {3, NYK_ENCODING_SIGN2, 16, nullptr},
    {4, NYK_ENCODING_SIGN2, 24, nullptr},
    {5, NYK_ENCODING_SIGN2, 32, nullptr},
    {6, NYK_ENCODING_FLOAT, 32, nullptr},
    {7, NYK_ENCODING_FLOAT, 64, nullptr},
    {23, NYK_ENCODING_G721, 4, nki_g721_decoder},
    {25, NYK_ENCODING_G723, 3, nki_g723_24_decoder},
    {26, NYK_ENCODING_G723, 5, nki_g723_40_decoder},
    {27, NYK_ENCODING_ALAW, 8, nullptr},
};

// Indexed by the header's code, so the order is fixed: entry 23 has to stay G.721, unused codes
// included. It serves the message about an encoding that cannot be read.
const char* const encoding_names[] = {"Unspecified",
                                      "8-bit mu-law",
                                      "8-bit signed linear",
                                      "16-bit signed linear",
                                      "24-bit signed linear",
                                      "32-bit signed linear",
                                      "Floating-point",
                                      "Double precision float",
                                      "Fragmented sampled data",
                                      "Unknown",
                                      "DSP program",
                                      "8-bit fixed-point",
                                      "16-bit fixed-point",
                                      "24-bit fixed-point",
                                      "32-bit fixed-point",
                                      "Unknown",
                                      "Non-audio data",
                                      "Mu-law squelch",
                                      "16-bit linear with emphasis",
                                      "16-bit linear with compression",
                                      "16-bit linear with emphasis and compression",
                                      "Music Kit DSP commands",
                                      "Music Kit DSP samples",
                                      "4-bit G.721 ADPCM",
                                      "G.722 ADPCM",
                                      "3-bit G.723 ADPCM",
                                      "5-bit G.723 ADPCM",
                                      "8-bit a-law"};

const char* encoding_name(uint32_t code)
{
    return code < sizeof encoding_names / sizeof *encoding_names ? encoding_names[code] : "Unknown";
}

// Carries the decoder over from one g72x_read call to the next: a call may stop in the middle of a
// byte, and the next one goes on from the bits left in in_buffer.
struct priv_t {
    nki_g72x_state state;
    g72x_decoder_t dec_routine;
    uint32_t in_buffer; /* codes not yet decoded, the oldest in the low bits */
    unsigned in_bits;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

/* Codes are packed from the least significant bit of each byte up. */
size_t g72x_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* au = static_cast<priv_t*>(ft->priv);
    const unsigned bits = ft->encoding.bits_per_sample;
    // At the end of the input the loop stops early and the count so far is returned; bits too few
    // for a whole code are left undecoded.
    size_t done = 0;
    while (done < len) {
        // Codes have 3 to 5 bits, so one byte is enough to complete the next one. At most 4 bits
        // are waiting at this point, and the buffer never holds more than 12.
        if (au->in_bits < bits) {
            uint8_t byte;
            if (nki_readb(ft, &byte) != NYK_SUCCESS)
                break;
            // New bits go above the waiting ones. With 3-bit codes the byte 10110101 gives 101,
            // then 110, and leaves 10; the next byte is shifted up by 2 and its lowest bit
            // completes the third code.
            au->in_buffer |= (uint32_t)byte << au->in_bits;
            au->in_bits += 8;
        }
        const int code = (int)(au->in_buffer & ((1u << bits) - 1));
        au->in_buffer >>= bits;
        au->in_bits -= bits;
        // The call also updates the state, which the next code depends on, so codes must be
        // decoded once each and in file order.
        const int v = au->dec_routine(code, NKI_G72X_LINEAR, &au->state);
        /* The reconstruction can run past 16 bits on damaged codes. */
        const int clipped = v > 32767 ? 32767 : v < -32768 ? -32768 : v;
        ft->clips += clipped != v;
        buf[done++] = nyk_s16_to_sample((int16_t)clipped);
    }
    return done;
}

int au_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        char magic[4];
        if (nki_readchars(ft, magic, 4) != NYK_SUCCESS)
            return nki_failed(ft, NYK_EHDR, "au: can't find Sun/NeXT/DEC identifier");
        const magic_info* found = nullptr;
        for (const magic_info& m : magics)
            if (!memcmp(magic, m.bytes, 4)) {
                found = &m;
                break;
            }
        if (!found)
            return nki_failed(ft, NYK_EHDR, "au: can't find Sun/NeXT/DEC identifier");
        nki_report("found %s identifier", found->text);
        // Must be set before the first nki_readdw below, as the header fields follow the order
        // that the magic names. On a little-endian host ".snd" turns swapping on and "dns." turns
        // it off; a setting made earlier is replaced.
        ft->encoding.reverse_bytes =
            found->big_endian != (bool)NKI_IS_BIGENDIAN ? nyk_option_yes : nyk_option_no;

        uint32_t header_size, data_size, code, rate, channels;
        if (nki_readdw(ft, &header_size) != NYK_SUCCESS ||
            nki_readdw(ft, &data_size) != NYK_SUCCESS || nki_readdw(ft, &code) != NYK_SUCCESS ||
            nki_readdw(ft, &rate) != NYK_SUCCESS || nki_readdw(ft, &channels) != NYK_SUCCESS)
            return NYK_EOF;
        // Sizes from 24 to 27 pass with a warning. Below 24 the subtraction that gives the text
        // length would wrap round to nearly 4 GB.
        if (header_size < fixed_header_bytes)
            return nki_failed(ft, NYK_EHDR, "header size %u is too small", header_size);
        if (header_size < 28)
            nki_warn("header size %u is too small", header_size);

        const encoding_info* enc = nullptr;
        for (const encoding_info& e : encodings)
            if (e.code == code)
                enc = &e;
        if (!enc)
            return nki_failed(ft, NYK_EFMT, "unsupported encoding `%s' (%#x)", encoding_name(code),
                              code);
        // Seeking is switched off because the decoder state depends on the codes before it, so
        // decoding cannot start in the middle. The change is made in this stream's own handler and
        // leaves the shared constant record alone.
        if (enc->decoder) {
            priv_t* au = static_cast<priv_t*>(ft->priv);
            nki_g72x_init_state(&au->state);
            au->dec_routine = enc->decoder;
            ft->handler.seek = nullptr;
            ft->handler.read = g72x_read;
        }

        if (header_size > fixed_header_bytes) {
            /* Read as it arrives: the size comes from the file. */
            std::string info;
            char piece[4096];
            for (uint64_t left = header_size - fixed_header_bytes; left;) {
                const size_t step = left < sizeof piece ? (size_t)left : sizeof piece;
                if (nki_readchars(ft, piece, step) != NYK_SUCCESS)
                    return NYK_EOF;
                info.append(piece, step);
                left -= step;
            }
            // Passing a C string ends the comment at its first zero byte, which drops the padding
            // that au_write_header adds.
            nyk_append_comments(&ft->oob.comments, info.c_str());
        }

        // Widened to 64 bits before the multiplication, which would overflow 32 bits from 512 MB
        // on. 1000 bytes of 3-bit codes give 2666 samples, the last 2 bits being left over.
        const uint64_t samples =
            data_size == unknown_data_size ? 0 : (uint64_t)data_size * 8 / enc->bits;
        return nki_check_read_params(ft, channels, rate, enc->encoding, enc->bits, samples,
                                     nyk_true);
    });
}

/* Also the header rewriter of the close, called with the stream at 0. */
int au_write_header(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        const unsigned bits = ft->encoding.bits_per_sample;
        // At the start nothing has been written, so the expected length is used if there is one;
        // at the close olength holds the real count. The comments must not change between the two
        // calls, or the second header would differ in length from the first.
        uint64_t samples = ft->olength ? ft->olength : ft->signal.length;
        if (samples == NYK_LENGTH_UNKNOWN || samples == NYK_LENGTH_IGNORE)
            samples = 0;
        // A result of 0 is stored as unknown, so a header whose rewrite never happens does not
        // claim an empty file.
        const uint64_t bytes = samples * bits / 8;
        const uint32_t data_size =
            bytes == 0 || bytes >= unknown_data_size ? unknown_data_size : (uint32_t)bytes;

        uint32_t code = 0;
        // Rows with a decoder are passed over, so an ADPCM code is not written over data that come
        // from the raw codec.
        for (const encoding_info& e : encodings)
            if (!e.decoder && e.encoding == ft->encoding.encoding && e.bits == bits) {
                code = e.code;
                break;
            }

        std::string info;
        if (ft->oob.comments && *ft->oob.comments) {
            char* all = nki_cat_comments(ft->oob.comments);
            info = all;
            nki_free(all);
        }
        // The text always ends in a zero byte and is then filled up to a multiple of 4: "abc"
        // takes 4 bytes, "abcd" takes 8. Without comments 4 zero bytes remain, so the header has
        // at least 28 bytes and does not set off the reader's warning.
        info.push_back('\0');
        info.resize((info.size() + 3) & ~(size_t)3, '\0');
        const uint64_t header_size = fixed_header_bytes + info.size();
        if (header_size > 0xFFFFFFFFu)
            return nki_failed(ft, NYK_EOF, "comments too long for an AU header");

        /* The fields follow the stream's byte order; the magic names it. */
        const bool big = (ft->encoding.reverse_bytes == nyk_option_yes) != (bool)NKI_IS_BIGENDIAN;
        // This undoes the test in au_startread: on a little-endian host swapped data are
        // big-endian and get ".snd". The other magic starts with a zero byte, so it has to be
        // written by count and not as a string.
        const char* magic = big ? ".snd" : "\0ds.";
        const double rate = std::floor(ft->signal.rate + 0.5);
        // The field holds whole numbers, so 44099.7 is stored as 44100. The range test comes first
        // because converting a double that does not fit is undefined; such a rate is stored as 0.
        const unsigned rate_field = rate > 0 && rate < 4294967296.0 ? (unsigned)rate : 0;
        // The && chain fixes the order of the fields and stops at the first one that fails.
        bool ok = nki_writebuf(ft, magic, 4) == 4 &&
                  nki_writedw(ft, (unsigned)header_size) == NYK_SUCCESS &&
                  nki_writedw(ft, data_size) == NYK_SUCCESS &&
                  nki_writedw(ft, code) == NYK_SUCCESS &&
                  nki_writedw(ft, rate_field) == NYK_SUCCESS &&
                  nki_writedw(ft, ft->signal.channels) == NYK_SUCCESS &&
                  nki_writebuf(ft, info.data(), info.size()) == info.size();
        return ok ? NYK_SUCCESS : nki_failed(ft, NYK_EOF, "write error");
    });
}

const char* const names[] = {"au", "snd", nullptr};
// Encodings with their sizes, a zero after the sizes of each and one more at the end. A pair
// listed here needs a row without a decoder in encodings, where au_write_header looks up its code.
const unsigned write_encodings[] = {NYK_ENCODING_ULAW,
                                    8,
                                    0,
                                    NYK_ENCODING_ALAW,
                                    8,
                                    0,
                                    NYK_ENCODING_SIGN2,
                                    8,
                                    16,
                                    24,
                                    32,
                                    0,
                                    NYK_ENCODING_FLOAT,
                                    32,
                                    64,
                                    0,
                                    0};

} // namespace

const nyk_format_handler_t* nki_au_format_fn(void);
const nyk_format_handler_t* nki_au_format_fn(void)
{
    // There is no stopwrite: the rewrite flag stands for the second call of au_write_header. The
    // read and seek set here are the ones for raw data; au_startread replaces them for ADPCM
    // streams.
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "PCM file format used widely on Sun systems",
        .names = names,
        .flags = NYK_FILE_REWRITE_HEADER | NYK_FILE_FIXED_ENDIAN | NYK_FILE_BIG_ENDIAN |
                 NYK_FILE_COMMENTS,
        .startread = au_startread,
        .read = nki_rawread,
        .stopread = nullptr,
        .startwrite = au_write_header,
        .write = nki_rawwrite,
        .stopwrite = nullptr,
        .seek = nki_rawseek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
