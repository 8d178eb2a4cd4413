/* The raw sample codec: moves plain PCM, floating-point, u-law and A-law data
 * between a stream and nyk_sample_t buffers for every handler whose audio is
 * stored that way, and the start-up shared by the headerless types.
 *
 * Each call works through a small stack chunk of stored items, so nested
 * streams need no shared state and no call allocates. */
#include "io/raw.h"

#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"

#include <cstring>

namespace
{

/* Large enough that a call with a typical 8192-sample buffer is a handful of
 * stream reads, small enough to stay in the first-level cache together with
 * the caller's buffer. */
constexpr size_t chunk_bytes = 16384;

/* One stored representation: its item type, the typed buffer operations of
 * the byte-level layer, and the sample conversions. */
template <typename Item, size_t (*Read)(nyk_format_t*, Item*, size_t),
          size_t (*Write)(nyk_format_t*, Item*, size_t), typename Codec>
struct layout {
    // Items per chunk depend on the in-memory item: 16384 for bytes, 8192 for 16-bit words, 4096
    // for 32-bit items and floats, 2048 for doubles.
    static constexpr size_t per_chunk = chunk_bytes / sizeof(Item);

    /* Moves nsamp items a chunk at a time: step(first, count) moves count
     * items from index first on and says how many it moved; the first short
     * step ends the call. */
    template <typename Step> static size_t in_chunks(size_t nsamp, Step step)
    {
        // With 16-bit items and nsamp 10000 the steps are (0, 8192) and (8192, 1808). The part
        // moved by a short step is added before the loop ends, so the result is the exact number
        // of items moved; nsamp 0 runs no step at all.
        size_t done = 0;
        while (done < nsamp) {
            size_t want = nsamp - done < per_chunk ? nsamp - done : per_chunk;
            size_t moved = step(done, want);
            done += moved;
            if (moved != want)
                break;
        }
        return done;
    }

    // Reads stored items into chunk and decodes them into buf. Entries of buf from the returned
    // count on are left as they were.
    static size_t read(nyk_format_t* ft, nyk_sample_t* buf, size_t nsamp)
    {
        Item chunk[per_chunk];
        uint64_t clips = 0;
        size_t done = in_chunks(nsamp, [&](size_t first, size_t want) {
            size_t got = Read(ft, chunk, want);
            // Only the first got items of chunk were filled; the rest is uninitialised and must
            // not be decoded.
            for (size_t i = 0; i < got; ++i)
                buf[first + i] = Codec::decode(chunk[i], clips);
            return got;
        });
        // Clips are counted in a local and added once, after the last chunk, so a short read still
        // reports the clips of what it decoded.
        ft->clips += clips;
        return done;
    }

    // The mirror of read. Write takes a non-const pointer while buf is const, so the samples are
    // encoded into chunk and the caller's buffer is never handed to the byte layer.
    static size_t write(nyk_format_t* ft, const nyk_sample_t* buf, size_t nsamp)
    {
        Item chunk[per_chunk];
        uint64_t clips = 0;
        size_t done = in_chunks(nsamp, [&](size_t first, size_t want) {
            for (size_t i = 0; i < want; ++i)
                chunk[i] = Codec::encode(buf[first + i], clips);
            return Write(ft, chunk, want);
        });
        ft->clips += clips;
        return done;
    }
};

// The byte layer carries unsigned items, so signed codecs cast at the border: 0xFF becomes -1 on
// decoding. Integer decoders leave the clip counter alone and take it only to share a signature
// with the floating-point ones.
struct s8_codec {
    static nyk_sample_t decode(uint8_t v, uint64_t&) { return nyk_s8_to_sample((int8_t)v); }
    static uint8_t encode(nyk_sample_t x, uint64_t& c) { return (uint8_t)nyk_sample_to_s8(x, c); }
};
struct u8_codec {
    static nyk_sample_t decode(uint8_t v, uint64_t&) { return nyk_u8_to_sample(v); }
    static uint8_t encode(nyk_sample_t x, uint64_t& c) { return nyk_sample_to_u8(x, c); }
};
// Same item type and stream functions as linear bytes; only the encoding in the converters table
// tells the companded forms apart.
struct ulaw_codec {
    static nyk_sample_t decode(uint8_t v, uint64_t&) { return nyk_ulaw_to_sample(v); }
    static uint8_t encode(nyk_sample_t x, uint64_t& c) { return nyk_sample_to_ulaw(x, c); }
};
struct alaw_codec {
    static nyk_sample_t decode(uint8_t v, uint64_t&) { return nyk_alaw_to_sample(v); }
    static uint8_t encode(nyk_sample_t x, uint64_t& c) { return nyk_sample_to_alaw(x, c); }
};
// The cast to int16_t gives the word its sign back: 0xFFFF is -1 here, not 65535.
struct s16_codec {
    static nyk_sample_t decode(uint16_t v, uint64_t&) { return nyk_s16_to_sample((int16_t)v); }
    static uint16_t encode(nyk_sample_t x, uint64_t& c)
    {
        return (uint16_t)nyk_sample_to_s16(x, c);
    }
};
struct u16_codec {
    static nyk_sample_t decode(uint16_t v, uint64_t&) { return nyk_u16_to_sample(v); }
    static uint16_t encode(nyk_sample_t x, uint64_t& c) { return nyk_sample_to_u16(x, c); }
};
// Unlike the 16 and 32-bit signed codecs, decode passes the unsigned item on without a cast,
// because a 24-bit value has its sign in bit 23 and a cast of the 32-bit item would not extend it.
struct s24_codec {
    static nyk_sample_t decode(uint32_t v, uint64_t&) { return nyk_s24_to_sample(v); }
    static uint32_t encode(nyk_sample_t x, uint64_t& c)
    {
        return (uint32_t)nyk_sample_to_s24(x, c);
    }
};
struct u24_codec {
    static nyk_sample_t decode(uint32_t v, uint64_t&) { return nyk_u24_to_sample(v); }
    static uint32_t encode(nyk_sample_t x, uint64_t& c) { return nyk_sample_to_u24(x, c); }
};
struct s32_codec {
    static nyk_sample_t decode(uint32_t v, uint64_t&) { return nyk_s32_to_sample((int32_t)v); }
    static uint32_t encode(nyk_sample_t x, uint64_t& c)
    {
        return (uint32_t)nyk_sample_to_s32(x, c);
    }
};
struct u32_codec {
    static nyk_sample_t decode(uint32_t v, uint64_t&) { return nyk_u32_to_sample(v); }
    static uint32_t encode(nyk_sample_t x, uint64_t& c) { return nyk_sample_to_u32(x, c); }
};
// Decoding passes the clip counter on, since a stored float can lie outside the sample range;
// reading can therefore raise ft->clips, not just writing.
struct f32_codec {
    static nyk_sample_t decode(float v, uint64_t& c) { return nyk_f32_to_sample(v, c); }
    static float encode(nyk_sample_t x, uint64_t& c) { return nyk_sample_to_f32(x, c); }
};
struct f64_codec {
    static nyk_sample_t decode(double v, uint64_t& c) { return nyk_f64_to_sample(v, c); }
    static double encode(nyk_sample_t x, uint64_t& c) { return nyk_sample_to_f64(x, c); }
};

template <typename Codec>
using byte_layout = layout<uint8_t, nki_read_b_buf, nki_write_b_buf, Codec>;
template <typename Codec>
using word_layout = layout<uint16_t, nki_read_w_buf, nki_write_w_buf, Codec>;
// A 24-bit sample occupies a whole uint32_t in memory, so this layout and dword_layout share an
// item type and differ in the stream functions they call.
template <typename Codec>
using tri_layout = layout<uint32_t, nki_read_3_buf, nki_write_3_buf, Codec>;
template <typename Codec>
using dword_layout = layout<uint32_t, nki_read_dw_buf, nki_write_dw_buf, Codec>;

// A row of the table below. The item type is hidden inside the static functions, so layouts of
// different item types fit the same two pointer types.
struct converter {
    unsigned bits;
    nyk_encoding_t encoding;
    size_t (*read)(nyk_format_t*, nyk_sample_t*, size_t);
    size_t (*write)(nyk_format_t*, const nyk_sample_t*, size_t);
};

template <typename L> constexpr converter row(unsigned bits, nyk_encoding_t encoding)
{
    return {bits, encoding, L::read, L::write};
}

// Both size and encoding must match: 32 bits alone has three rows. No pair occurs twice, so the
// order of rows does not matter. A row with a new size also needs that size in known_size, or
// failed lookups get the wrong message.
const converter converters[] = {
    row<byte_layout<s8_codec>>(8, NYK_ENCODING_SIGN2),
    row<byte_layout<u8_codec>>(8, NYK_ENCODING_UNSIGNED),
    row<byte_layout<ulaw_codec>>(8, NYK_ENCODING_ULAW),
    row<byte_layout<alaw_codec>>(8, NYK_ENCODING_ALAW),
    row<word_layout<s16_codec>>(16, NYK_ENCODING_SIGN2),
    row<word_layout<u16_codec>>(16, NYK_ENCODING_UNSIGNED),
    row<tri_layout<s24_codec>>(24, NYK_ENCODING_SIGN2),
    row<tri_layout<u24_codec>>(24, NYK_ENCODING_UNSIGNED),
    row<dword_layout<s32_codec>>(32, NYK_ENCODING_SIGN2),
    row<dword_layout<u32_codec>>(32, NYK_ENCODING_UNSIGNED),
    row<layout<float, nki_read_f_buf, nki_write_f_buf, f32_codec>>(32, NYK_ENCODING_FLOAT),
    row<layout<double, nki_read_df_buf, nki_write_df_buf, f64_codec>>(64, NYK_ENCODING_FLOAT),
};

/* The sizes the codec knows at all; any other size gets the blunter message. */
bool known_size(unsigned bits)
{
    return bits == 8 || bits == 16 || bits == 24 || bits == 32 || bits == 64;
}

// Finds the row for the encoding now set in ft, or sets NYK_EFMT on ft and returns null. It runs
// on each read and write call, so nothing is cached between them.
const converter* find_converter(nyk_format_t* ft)
{
    for (const converter& c : converters)
        if (c.bits == ft->encoding.bits_per_sample && c.encoding == ft->encoding.encoding)
            return &c;
    // For example, 16-bit u-law is a known size with no such row, while 12 bits is no known size
    // at all.
    if (known_size(ft->encoding.bits_per_sample))
        nki_fail_errno(ft, NYK_EFMT, "this encoding is not supported for this data size");
    else
        nki_fail_errno(ft, NYK_EFMT, "this handler does not support this data size");
    return nullptr;
}

} // namespace

// The lookup comes before the test for nsamp, so an unsupported format sets the error even when no
// samples are asked for. A return of 0 may mean that error, an empty request or no data read.
size_t nki_rawread(nyk_format_t* ft, nyk_sample_t* buf, size_t nsamp)
{
    const converter* c = find_converter(ft);
    if (!c || !nsamp)
        return 0;
    return c->read(ft, buf, nsamp);
}

size_t nki_rawwrite(nyk_format_t* ft, const nyk_sample_t* buf, size_t nsamp)
{
    const converter* c = find_converter(ft);
    if (!c || !nsamp)
        return 0;
    return c->write(ft, buf, nsamp);
}

// The offset is taken relative to ft->data_start, so that field must be right before the first
// seek.
int nki_rawseek(nyk_format_t* ft, uint64_t offset)
{
    return nki_offset_seek(ft, ft->data_start, offset);
}

// Fills in what the caller left open. The three flags permit guesses for rate, channels and
// length; NYK_ENCODING_UNKNOWN or size 0 means the file type imposes nothing there.
int nki_rawstart(nyk_format_t* ft, nyk_bool default_rate, nyk_bool default_channels,
                 nyk_bool default_length, nyk_encoding_t encoding, unsigned size)
{
    if (default_rate && ft->signal.rate == 0) {
        nki_warn("`%s': sample rate not specified; trying 8kHz", ft->filename);
        ft->signal.rate = 8000;
    }
    if (default_channels && ft->signal.channels == 0) {
        nki_warn("`%s': # channels not specified; trying mono", ft->filename);
        ft->signal.channels = 1;
    }
    if (encoding != NYK_ENCODING_UNKNOWN) {
        // When reading, an encoding the caller set wins over the type's: u-law stays u-law though
        // the type says signed. In any other mode the type's encoding replaces it. The size below
        // follows the same rule.
        if (ft->mode == 'r' && ft->encoding.encoding != NYK_ENCODING_UNKNOWN &&
            ft->encoding.encoding != encoding)
            nki_report("`%s': Format options overriding file-type encoding", ft->filename);
        else
            ft->encoding.encoding = encoding;
    }
    if (size != 0) {
        if (ft->mode == 'r' && ft->encoding.bits_per_sample != 0 &&
            ft->encoding.bits_per_sample != size)
            nki_report("`%s': Format options overriding file-type sample-size", ft->filename);
        else
            ft->encoding.bits_per_sample = size;
    }
    // Must follow the size step, whose result is the divisor; the zero test prevents a division by
    // zero. A file of 16000 bytes at 16 bits gives 16000 * 8 / 16 = 8000 samples, counted over all
    // channels together.
    if (ft->mode == 'r' && ft->signal.length == 0 && default_length &&
        ft->encoding.bits_per_sample != 0)
        ft->signal.length = nki_filelength(ft) * 8 / ft->encoding.bits_per_sample;
    return NYK_SUCCESS;
}
