/* DSDIFF: uncompressed 1-bit DSD audio in a big-endian "FRM8" container
 * with 64-bit chunk sizes.  The sound data is a series of frames, one byte
 * per channel, each byte holding 8 samples of its channel, earliest in
 * bit 7.  The read, seek and stopread operations also serve the WSD handler,
 * whose data has the same layout (see dsdiff.h).
 *
 * Samples are full-scale: bit 1 is NYK_SAMPLE_MAX, bit 0 -NYK_SAMPLE_MAX;
 * the writer stores every sample above zero as 1.
 */
#include "formats/dsdiff.h"

#include "formats/dsd_bits.h"
#include "formats/id3.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{

using namespace nki_dsd;
using priv_t = nki_dsdiff_priv;

priv_t* priv_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv); }

constexpr uint64_t all_ones = ~(uint64_t)0;
/* A channel ID holds the channel index in three digits. */
constexpr unsigned max_channels = 1000;

bool id_is(const char* id, const char* want) { return std::memcmp(id, want, 4) == 0; }

/* ---------------------------------------------------------------- reading */

size_t dff_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* dff = priv_of(ft);
    const size_t ch = ft->signal.channels;
    size_t n = len / ch, done = 0;
    if (n < 8)
        return 0;
    const size_t cap = dff->frame_bytes / ch;
    while (n >= 8 && dff->frames_left) {
        /* The first frame gives 8 - bit_pos samples, every other one 8. */
        size_t first = 8 - dff->bit_pos;
        uint64_t want = std::min<uint64_t>({1 + (n - first) / 8, cap, dff->frames_left});
        size_t got = nki_read_b_buf(ft, dff->buf, (size_t)want * ch) / ch;
        dff->frames_left = got < want ? 0 : dff->frames_left - want;
        for (size_t f = 0; f < got; ++f) {
            const uint8_t* frame = dff->buf + f * ch;
            unsigned skip = dff->bit_pos;
            nyk_sample_t* o = buf + done * ch;
            if (ch == 2 && !skip) {
                expand16(spread.s[nki_bits_reversed[frame[0]]] |
                             (uint32_t)spread.s[nki_bits_reversed[frame[1]]] << 1,
                         o);
            } else {
                for (size_t c = 0; c < ch; ++c) {
                    const nyk_sample_t* s = msb_samples.s[frame[c]];
                    for (unsigned i = skip; i < 8; ++i)
                        o[(i - skip) * ch + c] = s[i];
                }
            }
            done += 8 - skip;
            n -= 8 - skip;
            dff->bit_pos = 0;
        }
    }
    return done * ch;
}

int dff_seek(nyk_format_t* ft, uint64_t offset) noexcept
{
    priv_t* dff = priv_of(ft);
    const uint64_t ch = ft->signal.channels;
    uint64_t p = offset / ch, frame = p / 8;
    if (frame > ((uint64_t)INT64_MAX - ft->data_start) / ch)
        return nki_failed(ft, NYK_EOF, "seek position is beyond the data");
    int rc = nki_seeki(ft, (int64_t)(ft->data_start + frame * ch), SEEK_SET);
    if (rc != NYK_SUCCESS)
        return rc;
    /* Whatever follows the sound data (comments, tags) is never audio. */
    uint64_t frames = dff->data_size / ch;
    dff->frames_left = frame < frames ? frames - frame : 0;
    dff->bit_pos = (uint32_t)(p % 8);
    return NYK_SUCCESS;
}

int dff_stopread(nyk_format_t* ft) noexcept
{
    priv_t* dff = priv_of(ft);
    nki_free(dff->buf);
    dff->buf = nullptr;
    return NYK_SUCCESS;
}

/* A failure without a text of its own: the chunk structure is damaged. */
int damaged(nyk_format_t* ft) { return nki_failed(ft, NYK_EHDR, "%s", ""); }
int fail(nyk_format_t* ft, const char* text) { return nki_failed(ft, NYK_EHDR, "%s", text); }

/* Reads the chunks up to the sound data; the stream is left at its first
 * byte. */
int scan_chunks(nyk_format_t* ft, uint32_t* rate, uint16_t* channels, uint64_t* data_size)
{
    char id[4];
    uint64_t size;
    if (nki_readbuf(ft, id, 4) != 4 || !id_is(id, "FRM8"))
        return fail(ft, "FRM8 tag not found");
    if (nki_readqw(ft, &size) != NYK_SUCCESS)
        return fail(ft, "error reading chunk size");
    if (nki_readbuf(ft, id, 4) != 4 || !id_is(id, "DSD "))
        return fail(ft, "DSD tag not found");
    const uint64_t form_end = size > all_ones - 12 ? all_ones : size + 12;

    for (;;) {
        if (nki_readbuf(ft, id, 4) != 4 || nki_readqw(ft, &size) != NYK_SUCCESS)
            return fail(ft, "read error");
        const uint64_t body = nki_tell(ft);
        char type[4];
        uint32_t word;
        uint16_t half;
        if (id_is(id, "FVER")) {
            if (size != 4 || nki_readdw(ft, &word) != NYK_SUCCESS)
                return damaged(ft);
            if (word >> 24 != 1)
                return fail(ft, "unknown version");
        } else if (id_is(id, "PROP")) {
            if (size < 4 || nki_readbuf(ft, type, 4) != 4)
                return damaged(ft);
            /* The sound properties are read as if their sub-chunks stood at
             * the top level. */
            if (id_is(type, "SND "))
                size = 4;
        } else if (id_is(id, "FS  ")) {
            if (size < 4 || nki_readdw(ft, rate) != NYK_SUCCESS)
                return damaged(ft);
        } else if (id_is(id, "CHNL")) {
            if (size < 4 || nki_readw(ft, &half) != NYK_SUCCESS)
                return damaged(ft);
            *channels = half;
        } else if (id_is(id, "CMPR")) {
            if (size < 4 || nki_readbuf(ft, type, 4) != 4)
                return damaged(ft);
            if (!id_is(type, "DSD "))
                return fail(ft, "unsupported compression");
        } else if (id_is(id, "DSD ")) {
            /* Any size will do: a short file of two stereo frames has 4
             * bytes of data, and an empty one is refused by the caller. */
            *data_size = size;
            return NYK_SUCCESS;
        }
        /* Odd sizes are padded to even.  A chunk of size 0 is skipped like
         * any other, so an empty comment chunk does not end the scan. */
        if (size > (uint64_t)INT64_MAX - body - 1)
            return damaged(ft);
        const uint64_t end = body + size + (size & 1), pos = nki_tell(ft);
        if (pos > end)
            return damaged(ft);
        if (pos != end && nki_seeki(ft, (int64_t)(end - pos), SEEK_CUR) != NYK_SUCCESS)
            return fail(ft, "read error");
        if (end >= form_end)
            return NYK_SUCCESS;
    }
}

/* Tags stand in an "ID3 " chunk after the sound data, by the custom the
 * tagging tools follow.  A pipe cannot go there and back, so it keeps none;
 * what cannot be found or read is no failure of the stream. */
void read_tag(nyk_format_t* ft, uint64_t data_size)
{
    /* A damaged file may hold any number of tiny chunks. */
    constexpr int max_chunks = 64;
    if (!ft->seekable || data_size > (uint64_t)INT64_MAX - ft->data_start - 1)
        return;
    uint64_t at = ft->data_start + data_size + (data_size & 1);
    for (int i = 0; i < max_chunks; ++i) {
        char id[4];
        uint64_t size;
        if (nki_seeki(ft, (int64_t)at, SEEK_SET) != NYK_SUCCESS || nki_readbuf(ft, id, 4) != 4 ||
            nki_readqw(ft, &size) != NYK_SUCCESS)
            break;
        if (id_is(id, "ID3 ")) {
            nki_id3_read_tag(ft, nyk_false);
            break;
        }
        if (size > (uint64_t)INT64_MAX - at - 13)
            break;
        at += 12 + size + (size & 1);
    }
    nki_seeki(ft, (int64_t)ft->data_start, SEEK_SET);
    ft->nyk_errno = 0;
    ft->nyk_errstr[0] = '\0';
}

int dff_startread(nyk_format_t* ft) noexcept
{
    priv_t* dff = priv_of(ft);
    uint32_t rate = 0;
    uint16_t channels = 0;
    uint64_t data_size = 0;
    int rc = scan_chunks(ft, &rate, &channels, &data_size);
    if (rc != NYK_SUCCESS)
        return rc;
    if (!rate || !channels || !data_size)
        return fail(ft, "invalid file header");

    dff->data_size = data_size;
    dff->frames_left = data_size / channels;
    dff->frame_bytes = nki_dsdiff_buffer_bytes(channels);
    dff->buf = static_cast<uint8_t*>(nki_malloc(dff->frame_bytes));
    dff->bit_pos = 0;
    ft->data_start = nki_tell(ft);
    read_tag(ft, data_size);
    ft->signal.channels = channels;
    ft->signal.precision = 1;
    ft->signal.rate = rate;
    /* Only whole frames are audio; a size left all ones by a writer that
     * could not go back is no length at all. */
    uint64_t frames = dff->frames_left;
    ft->signal.length = frames <= (NYK_LENGTH_IGNORE - 1) / 8 / channels ? frames * 8 * channels
                                                                         : NYK_LENGTH_UNKNOWN;
    ft->encoding.encoding = NYK_ENCODING_DSD;
    ft->encoding.bits_per_sample = 1;
    return NYK_SUCCESS;
}

/* ---------------------------------------------------------------- writing */

int dff_writeheader(nyk_format_t* ft, const priv_t* dff)
{
    const unsigned c = ft->signal.channels;
    const uint64_t data_size = dff->data_size ? dff->data_size : all_ones;
    const uint64_t form_size =
        dff->data_size ? 110 + 4 * (uint64_t)c + dff->data_size + dff->tail_bytes : all_ones;
    auto put = [ft](const char* id) { return nki_writebuf(ft, id, 4) == 4; };
    bool ok = put("FRM8") && !nki_writeqw(ft, form_size) && put("DSD ") && put("FVER") &&
              !nki_writeqw(ft, 4) && !nki_writedw(ft, 0x01050000) && put("PROP") &&
              !nki_writeqw(ft, 66 + 4 * (uint64_t)c) && put("SND ") && put("FS  ") &&
              !nki_writeqw(ft, 4) &&
              !nki_writedw(ft, (uint32_t)std::min(ft->signal.rate, 4294967295.0)) && put("CHNL") &&
              !nki_writeqw(ft, 2 + 4 * (uint64_t)c) && !nki_writew(ft, c);
    for (unsigned i = 0; ok && i < c; ++i) {
        char name[16];
        if (c == 2)
            std::memcpy(name, i ? "SRGT" : "SLFT", 4);
        else
            std::snprintf(name, sizeof name, "C%03u", i);
        ok = put(name);
    }
    /* The name length counts the zero after the name, which makes the chunk
     * even without a pad byte. */
    ok = ok && put("CMPR") && !nki_writeqw(ft, 20) && put("DSD ") && !nki_writeb(ft, 15) &&
         nki_writebuf(ft, "not compressed", 14) == 14 && !nki_writeb(ft, 0) && put("DSD ") &&
         !nki_writeqw(ft, data_size);
    return ok ? NYK_SUCCESS : NYK_EOF;
}

int dff_startwrite(nyk_format_t* ft) noexcept
{
    priv_t* dff = priv_of(ft);
    if (ft->signal.channels > max_channels)
        return nki_failed(ft, NYK_EOF, "too many channels");
    if (!ft->signal.channels)
        ft->signal.channels = 1;
    dff->data_size = 0;
    dff->bit_pos = 0;
    dff->frames_left = 0; /* frames complete in buf, not yet written */
    dff->frame_bytes = nki_dsdiff_buffer_bytes(ft->signal.channels);
    dff->buf = static_cast<uint8_t*>(nki_calloc(dff->frame_bytes, 1));
    ft->encoding.encoding = NYK_ENCODING_DSD;
    ft->encoding.bits_per_sample = 1;
    if (dff_writeheader(ft, dff) != NYK_SUCCESS) {
        nki_free(dff->buf);
        dff->buf = nullptr;
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

/* Writes the complete frames held; false on a short write.  The buffer is
 * all zero afterwards except for a partly filled frame, which moves to its
 * start. */
bool write_frames(nyk_format_t* ft, priv_t* dff)
{
    const size_t ch = ft->signal.channels;
    size_t bytes = (size_t)dff->frames_left * ch;
    if (!bytes)
        return true;
    size_t put = nki_write_b_buf(ft, dff->buf, bytes);
    dff->data_size += put - put % ch;
    uint8_t* partial = dff->buf + bytes;
    std::memmove(dff->buf, partial, ch);
    std::memset(dff->buf + ch, 0, bytes);
    dff->frames_left = 0;
    return put == bytes;
}

size_t dff_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* dff = priv_of(ft);
    if (!dff->buf)
        return 0;
    const size_t ch = ft->signal.channels;
    const size_t cap = dff->frame_bytes / ch - 1; /* one frame stays for the partial one */
    size_t n = len / ch, consumed = 0;
    while (consumed < n) {
        uint8_t* frame = dff->buf + dff->frames_left * ch;
        unsigned k = (unsigned)std::min<size_t>(n - consumed, 8 - dff->bit_pos);
        const nyk_sample_t* s = buf + consumed * ch;
        if (ch == 2 && k == 8) {
            unsigned w = positive16(s);
            frame[0] = nki_bits_reversed[even_byte(w)];
            frame[1] = nki_bits_reversed[even_byte(w >> 1)];
        } else {
            for (size_t c = 0; c < ch; ++c) {
                unsigned byte = 0;
                for (unsigned i = 0; i < k; ++i)
                    byte |= (unsigned)(s[i * ch + c] > 0) << (7 - dff->bit_pos - i);
                frame[c] |= (uint8_t)byte;
            }
        }
        consumed += k;
        dff->bit_pos += k;
        if (dff->bit_pos < 8)
            break;
        dff->bit_pos = 0;
        if (++dff->frames_left == cap && !write_frames(ft, dff))
            return consumed * ch;
    }
    return consumed * ch;
}

/* The comments, as an ID3v2 tag in an "ID3 " chunk after the sound data
 * (padded to an even size first, as every chunk); false on a short write. */
bool write_tag(nyk_format_t* ft, priv_t* dff)
{
    std::vector<uint8_t> tag;
    nki_id3_render_tag(ft->oob.comments, &tag);
    dff->tail_bytes = 0;
    if (tag.empty() || !dff->data_size)
        return true;
    const uint64_t pad = dff->data_size & 1, tag_pad = tag.size() & 1;
    bool ok = (!pad || !nki_writeb(ft, 0)) && nki_writebuf(ft, "ID3 ", 4) == 4 &&
              !nki_writeqw(ft, tag.size()) &&
              nki_write_b_buf(ft, tag.data(), tag.size()) == tag.size() &&
              (!tag_pad || !nki_writeb(ft, 0));
    dff->tail_bytes = pad + 12 + tag.size() + tag_pad;
    return ok;
}

int dff_stopwrite(nyk_format_t* ft) noexcept
{
    priv_t* dff = priv_of(ft);
    if (!dff->buf)
        return NYK_EOF;
    const size_t ch = ft->signal.channels;
    if (dff->bit_pos) {
        /* The bits not yet filled take those of the idle pattern 0x69. */
        uint8_t* frame = dff->buf + dff->frames_left * ch;
        for (size_t c = 0; c < ch; ++c)
            frame[c] |= (uint8_t)((0xffu >> dff->bit_pos) & 0x69);
        ++dff->frames_left;
        dff->bit_pos = 0;
    }
    bool ok = write_frames(ft, dff) && write_tag(ft, dff);
    nki_free(dff->buf);
    dff->buf = nullptr;
    if (!ok)
        return NYK_EOF;
    if (!ft->seekable || nki_seeki(ft, 0, SEEK_SET) != NYK_SUCCESS) {
        nki_fail_errno(ft, NYK_EOF, "error rewinding output to update header");
        return NYK_EOF;
    }
    return dff_writeheader(ft, dff);
}

const char* const names[] = {"dff", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_DSD, 1, 0, 0};

} // namespace

const nyk_format_handler_t* nki_dsdiff_format_fn(void);
const nyk_format_handler_t* nki_dsdiff_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Direct Stream Digital Interchange File Format (DSDIFF)",
        .names = names,
        .flags = NYK_FILE_FIXED_ENDIAN | NYK_FILE_BIG_ENDIAN | NYK_FILE_COMMENTS,
        .startread = dff_startread,
        .read = dff_read,
        .stopread = dff_stopread,
        .startwrite = dff_startwrite,
        .write = dff_write,
        .stopwrite = dff_stopwrite,
        .seek = dff_seek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
