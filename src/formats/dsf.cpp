/* DSF: 1-bit DSD audio in a little-endian container of three chunks
 * ("DSD ", "fmt ", "data") and an optional ID3v2 tag at the end.  The sound
 * data is a series of block groups, one block of block_size bytes per
 * channel, each byte holding 8 samples of its channel, earliest in bit 0.
 *
 * A DSD bit travels through the library as one full-scale sample: 1 is
 * NYK_SAMPLE_MAX, 0 is -NYK_SAMPLE_MAX.  The writer stores every sample
 * above zero as 1, so the output of a sigma-delta modulator (or any other
 * signal) is taken as it comes.
 */
#include "formats/dsd_bits.h"
#include "formats/id3.h"
#include "io/guard.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace
{

using namespace nki_dsd;

constexpr uint32_t id_dsd = 0x20445344;  /* "DSD " */
constexpr uint32_t id_fmt = 0x20746d66;  /* "fmt " */
constexpr uint32_t id_data = 0x61746164; /* "data" */
constexpr uint64_t header_bytes = 92;
constexpr uint32_t written_block_size = 4096;
/* Every writer uses 4096; a block buffer holds one block per channel, so a
 * damaged size must not decide how much memory is taken. */
constexpr uint32_t max_block_size = 1u << 20;
constexpr uint64_t all_ones = ~(uint64_t)0;

/* One block group: chan_num blocks of block_size bytes, back to back.
 * Made in startread/startwrite, freed in stopread/stopwrite. */
struct state_t {
    std::vector<uint8_t> block;
};

struct priv_t {
    uint64_t file_size;
    uint64_t metadata;
    uint32_t version;
    uint32_t format_id;
    uint32_t chan_type;
    uint32_t chan_num;
    uint32_t sfreq;
    uint32_t bps;
    uint64_t scount;
    uint32_t block_size;
    uint32_t block_start; /* where reading resumes in the block after the next refill */
    uint32_t block_pos;   /* current byte inside each channel's block */
    uint32_t bit_pos;     /* next bit (0..7) of the current byte */
    state_t* st;          /* owned */
    uint64_t read_samp;   /* samples per channel delivered so far */
    nyk_bool ended;       /* a short group read: the data ends here */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv); }

int make_state(nyk_format_t* ft, priv_t* dsf)
{
    return nki_guarded(ft, [&] {
        auto st = std::make_unique<state_t>();
        st->block.resize((size_t)dsf->chan_num * dsf->block_size);
        dsf->st = st.release();
        return NYK_SUCCESS;
    });
}

void free_state(priv_t* dsf)
{
    delete dsf->st;
    dsf->st = nullptr;
}

/* ---------------------------------------------------------------- reading */

/* Loads the next block group when the current one is used up; false when
 * the data ends (a partly read group yields nothing). */
bool refill(nyk_format_t* ft, priv_t* dsf)
{
    if (dsf->block_pos < dsf->block_size)
        return true;
    if (dsf->ended)
        return false;
    size_t group = (size_t)dsf->chan_num * dsf->block_size;
    if (nki_read_b_buf(ft, dsf->st->block.data(), group) < group) {
        dsf->ended = nyk_true;
        return false;
    }
    dsf->block_pos = dsf->block_start;
    dsf->block_start = 0;
    return true;
}

/* Moves bits first..last-1 of the current byte of every channel into the
 * last - first frames at buf. */
void read_bits(const priv_t* dsf, nyk_sample_t* buf, unsigned first, unsigned last)
{
    const size_t ch = dsf->chan_num;
    for (size_t c = 0; c < ch; ++c) {
        const nyk_sample_t* s = lsb_samples.s[dsf->st->block[c * dsf->block_size + dsf->block_pos]];
        for (unsigned i = first; i < last; ++i)
            buf[(i - first) * ch + c] = s[i];
    }
}

/* Whole bytes from the current position on: as many as the request holds
 * and the block has left, 8 frames each. */
size_t read_whole_bytes(priv_t* dsf, nyk_sample_t* buf, size_t bytes)
{
    const size_t ch = dsf->chan_num;
    bytes = std::min<size_t>(bytes, dsf->block_size - dsf->block_pos);
    const uint8_t* p = dsf->st->block.data() + dsf->block_pos;
    if (ch == 1) {
        size_t k = 0;
        for (; k + 2 <= bytes; k += 2, buf += 16)
            expand16(p[k] | (uint32_t)p[k + 1] << 8, buf);
        if (k < bytes)
            std::memcpy(buf, lsb_samples.s[p[k]], sizeof lsb_samples.s[0]);
    } else if (ch == 2) {
        const uint8_t* r = p + dsf->block_size;
        for (size_t k = 0; k < bytes; ++k, buf += 16)
            expand16(spread.s[p[k]] | (uint32_t)spread.s[r[k]] << 1, buf);
    } else {
        for (size_t c = 0; c < ch; ++c) {
            const uint8_t* q = p + c * dsf->block_size;
            nyk_sample_t* o = buf + c;
            for (size_t k = 0; k < bytes; ++k) {
                const nyk_sample_t* s = lsb_samples.s[q[k]];
                for (unsigned i = 0; i < 8; ++i, o += ch)
                    *o = s[i];
            }
        }
    }
    dsf->block_pos += (uint32_t)bytes;
    return bytes;
}

size_t dsf_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* dsf = priv_of(ft);
    const size_t ch = dsf->chan_num;
    const uint64_t left = dsf->scount - std::min(dsf->read_samp, dsf->scount);
    uint64_t n = std::min<uint64_t>(len / ch, left);
    uint64_t done = 0;

    while (n >= 8) {
        if (!refill(ft, dsf))
            break;
        if (dsf->bit_pos) {
            unsigned m = 8 - dsf->bit_pos;
            read_bits(dsf, buf + done * ch, dsf->bit_pos, 8);
            dsf->bit_pos = 0;
            ++dsf->block_pos;
            done += m;
            n -= m;
            continue;
        }
        size_t bytes = read_whole_bytes(dsf, buf + done * ch, (size_t)(n / 8));
        done += 8 * bytes;
        n -= 8 * bytes;
    }
    /* The rest of the stream is shorter than a byte: it may begin anywhere
     * in a byte and run on into the next one, which can lie in the next
     * block group. */
    while (n > 0 && left < 8 && refill(ft, dsf)) {
        unsigned last = (unsigned)std::min<uint64_t>(8, dsf->bit_pos + n);
        unsigned m = last - dsf->bit_pos;
        read_bits(dsf, buf + done * ch, dsf->bit_pos, last);
        done += m;
        n -= m;
        dsf->bit_pos = last;
        if (last == 8) {
            dsf->bit_pos = 0;
            ++dsf->block_pos;
        }
    }
    dsf->read_samp += done;
    return (size_t)done * ch;
}

int dsf_seek(nyk_format_t* ft, uint64_t offset) noexcept
{
    priv_t* dsf = priv_of(ft);
    uint64_t p = offset / dsf->chan_num;
    if (p > dsf->scount)
        return NYK_EOF;
    uint64_t byte = p / 8;
    uint64_t group = byte / dsf->block_size;
    uint64_t group_bytes = (uint64_t)dsf->block_size * dsf->chan_num;
    if (group > (uint64_t)(INT64_MAX - ft->data_start) / group_bytes)
        return nki_fail_errno(ft, NYK_EOF, "seek position is beyond the data"), NYK_EOF;
    int rc = nki_seeki(ft, (int64_t)(ft->data_start + group * group_bytes), SEEK_SET);
    if (rc != NYK_SUCCESS)
        return rc;
    dsf->block_pos = dsf->block_size;
    dsf->block_start = (uint32_t)(byte % dsf->block_size);
    dsf->read_samp = p;
    dsf->bit_pos = (uint32_t)(p % 8);
    dsf->ended = nyk_false;
    return NYK_SUCCESS;
}

int header_fail(nyk_format_t* ft, int code, const char* text)
{
    nki_fail_errno(ft, code, "%s", text);
    return NYK_EOF;
}

int read_chunk_id(nyk_format_t* ft, uint32_t want)
{
    uint32_t id;
    return nki_readdw(ft, &id) == NYK_SUCCESS && id == want ? NYK_SUCCESS : NYK_EOF;
}

int read_header(nyk_format_t* ft, priv_t* dsf)
{
    uint64_t size;
    if (read_chunk_id(ft, id_dsd) != NYK_SUCCESS)
        return header_fail(ft, NYK_EHDR, "DSF signature not found");
    if (nki_readqw(ft, &size) != NYK_SUCCESS || size != 28)
        return header_fail(ft, NYK_EHDR, "invalid DSD chunk size");
    if (nki_readqw(ft, &dsf->file_size) != NYK_SUCCESS ||
        nki_readqw(ft, &dsf->metadata) != NYK_SUCCESS)
        return header_fail(ft, NYK_EHDR, "invalid DSD chunk size");
    if (read_chunk_id(ft, id_fmt) != NYK_SUCCESS)
        return header_fail(ft, NYK_EHDR, "fmt chunk not found");
    if (nki_readqw(ft, &size) != NYK_SUCCESS || size != 52)
        return header_fail(ft, NYK_EHDR, "invalid fmt chunk size");
    uint32_t reserved;
    if (nki_readdw(ft, &dsf->version) || nki_readdw(ft, &dsf->format_id) ||
        nki_readdw(ft, &dsf->chan_type) || nki_readdw(ft, &dsf->chan_num) ||
        nki_readdw(ft, &dsf->sfreq) || nki_readdw(ft, &dsf->bps) || nki_readqw(ft, &dsf->scount) ||
        nki_readdw(ft, &dsf->block_size) || nki_readdw(ft, &reserved) || reserved != 0) {
        nki_fail_errno(ft, NYK_EHDR, "%s", "");
        return NYK_EOF;
    }
    if (read_chunk_id(ft, id_data) != NYK_SUCCESS)
        return header_fail(ft, NYK_EHDR, "data chunk not found");
    if (nki_readqw(ft, &size) != NYK_SUCCESS ||
        size < (uint64_t)dsf->chan_num * dsf->block_size + 12)
        return header_fail(ft, NYK_EHDR, "invalid data chunk size");
    if (dsf->version != 1)
        return nki_fail_errno(ft, NYK_EHDR, "unknown format version %d", (int)dsf->version),
               NYK_EOF;
    if (dsf->format_id != 0)
        return nki_fail_errno(ft, NYK_EFMT, "unknown format ID %d", (int)dsf->format_id), NYK_EOF;
    if (dsf->chan_num < 1 || dsf->chan_num > 6)
        return nki_fail_errno(ft, NYK_EHDR, "invalid channel count %d", (int)dsf->chan_num),
               NYK_EOF;
    if (dsf->bps != 1)
        return nki_fail_errno(ft, NYK_EFMT, "unsupported bit depth %d", (int)dsf->bps), NYK_EOF;
    if (dsf->block_size == 0 || dsf->block_size > max_block_size)
        return nki_fail_errno(ft, NYK_EHDR, "invalid block size %u", (unsigned)dsf->block_size),
               NYK_EOF;
    return NYK_SUCCESS;
}

/* The tag the header points at becomes comments; a pipe cannot go there
 * and back, so it keeps none. */
void read_tag(nyk_format_t* ft, priv_t* dsf)
{
    if (!dsf->metadata || !ft->seekable || dsf->metadata > (uint64_t)INT64_MAX)
        return;
    if (nki_seeki(ft, (int64_t)dsf->metadata, SEEK_SET) == NYK_SUCCESS)
        nki_id3_read_tag(ft, nyk_false);
    nki_seeki(ft, (int64_t)ft->data_start, SEEK_SET);
    /* A tag that cannot be found is no failure of the stream. */
    ft->nyk_errno = 0;
    ft->nyk_errstr[0] = '\0';
}

int dsf_startread(nyk_format_t* ft) noexcept
{
    priv_t* dsf = priv_of(ft);
    int rc = read_header(ft, dsf);
    if (rc != NYK_SUCCESS)
        return rc;
    if (make_state(ft, dsf) != NYK_SUCCESS)
        return NYK_EOF;
    ft->data_start = nki_tell(ft);
    read_tag(ft, dsf);

    dsf->block_start = 0;
    dsf->block_pos = dsf->block_size;
    dsf->bit_pos = 0;
    dsf->read_samp = 0;
    ft->signal.channels = dsf->chan_num;
    ft->signal.precision = 1;
    ft->signal.rate = dsf->sfreq;
    /* A writer that could not go back leaves the count all ones: unknown. */
    uint64_t length;
    if (__builtin_mul_overflow(dsf->scount, (uint64_t)dsf->chan_num, &length) ||
        length >= NYK_LENGTH_IGNORE)
        length = NYK_LENGTH_UNKNOWN;
    ft->signal.length = length;
    ft->encoding.encoding = NYK_ENCODING_DSD;
    ft->encoding.bits_per_sample = 1;
    return NYK_SUCCESS;
}

int dsf_stopread(nyk_format_t* ft) noexcept
{
    free_state(priv_of(ft));
    return NYK_SUCCESS;
}

/* ---------------------------------------------------------------- writing */

int dsf_writeheader(nyk_format_t* ft, const priv_t* dsf)
{
    /* The tag, when there is one, follows the data chunk. */
    const uint64_t data_end = dsf->metadata ? dsf->metadata : dsf->file_size;
    uint64_t data_size = data_end ? data_end - header_bytes + 12 : 12;
    bool ok = !nki_writedw(ft, id_dsd) && !nki_writeqw(ft, 28) &&
              !nki_writeqw(ft, dsf->file_size) && !nki_writeqw(ft, dsf->metadata) &&
              !nki_writedw(ft, id_fmt) && !nki_writeqw(ft, 52) && !nki_writedw(ft, dsf->version) &&
              !nki_writedw(ft, dsf->format_id) && !nki_writedw(ft, dsf->chan_type) &&
              !nki_writedw(ft, dsf->chan_num) && !nki_writedw(ft, dsf->sfreq) &&
              !nki_writedw(ft, dsf->bps) &&
              !nki_writeqw(ft, dsf->scount ? dsf->scount : all_ones) &&
              !nki_writedw(ft, dsf->block_size) && !nki_writedw(ft, 0) &&
              !nki_writedw(ft, id_data) && !nki_writeqw(ft, data_size);
    return ok ? NYK_SUCCESS : NYK_EOF;
}

int dsf_startwrite(nyk_format_t* ft) noexcept
{
    priv_t* dsf = priv_of(ft);
    unsigned ch = ft->signal.channels ? ft->signal.channels : 1;
    dsf->version = 1;
    dsf->format_id = 0;
    dsf->chan_num = ch;
    /* Codes 1 to 4 are the counts themselves; 5 (four channels without the
     * quad layout) is skipped, so 5 channels are 6 and 5.1 is 7. */
    dsf->chan_type = ch <= 4 ? ch : ch + 1;
    dsf->sfreq = (uint32_t)std::min(ft->signal.rate, 4294967295.0);
    dsf->bps = 1;
    dsf->block_size = written_block_size;
    if (make_state(ft, dsf) != NYK_SUCCESS)
        return NYK_EOF;
    dsf->file_size = dsf->metadata = dsf->scount = 0;
    ft->encoding.encoding = NYK_ENCODING_DSD;
    ft->encoding.bits_per_sample = 1;
    if (dsf_writeheader(ft, dsf) != NYK_SUCCESS) {
        free_state(dsf);
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

/* Writes the block group once it is full; the buffer is all zero after. */
int dsf_write_buf(nyk_format_t* ft, priv_t* dsf)
{
    if (dsf->block_pos < dsf->block_size)
        return NYK_SUCCESS;
    size_t group = (size_t)dsf->chan_num * dsf->block_size;
    std::vector<uint8_t>& block = dsf->st->block;
    if (nki_write_b_buf(ft, block.data(), group) != group)
        return NYK_EOF;
    std::fill(block.begin(), block.end(), 0);
    dsf->block_pos = 0;
    return NYK_SUCCESS;
}

/* Packs bytes of mono (right null) or interleaved stereo samples. */
void pack_bytes(const nyk_sample_t* s, uint8_t* left, uint8_t* right, size_t bytes)
{
    size_t b = 0;
    if (!right) {
        for (; b + 2 <= bytes; b += 2, s += 16) {
            unsigned w = positive16(s);
            left[b] = (uint8_t)w;
            left[b + 1] = (uint8_t)(w >> 8);
        }
        for (; b < bytes; ++b, s += 8) {
            unsigned byte = 0;
            for (unsigned i = 0; i < 8; ++i)
                byte |= (unsigned)(s[i] > 0) << i;
            left[b] = (uint8_t)byte;
        }
        return;
    }
    for (; b < bytes; ++b, s += 16) {
        unsigned w = positive16(s);
        left[b] = even_byte(w);
        right[b] = even_byte(w >> 1);
    }
}

/* ORs k samples per channel from frames at buf into bits first.. of the
 * current byte of every channel. */
void write_bits(priv_t* dsf, const nyk_sample_t* buf, unsigned first, unsigned k)
{
    const size_t ch = dsf->chan_num;
    for (size_t c = 0; c < ch; ++c) {
        unsigned byte = 0;
        for (unsigned i = 0; i < k; ++i)
            byte |= (unsigned)(buf[i * ch + c] > 0) << (first + i);
        dsf->st->block[c * dsf->block_size + dsf->block_pos] |= (uint8_t)byte;
    }
}

size_t dsf_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* dsf = priv_of(ft);
    const size_t ch = dsf->chan_num;
    size_t n = len / ch, consumed = 0;

    if (dsf->bit_pos && n) {
        unsigned k = (unsigned)std::min<size_t>(n, 8 - dsf->bit_pos);
        write_bits(dsf, buf, dsf->bit_pos, k);
        dsf->bit_pos += k;
        consumed += k;
        if (dsf->bit_pos == 8) {
            dsf->bit_pos = 0;
            ++dsf->block_pos;
            if (dsf_write_buf(ft, dsf) != NYK_SUCCESS)
                return 0;
        }
    }
    if (!dsf->bit_pos) {
        while (n - consumed >= 8) {
            size_t room = dsf->block_size - dsf->block_pos;
            size_t bytes = std::min((n - consumed) / 8, room);
            const nyk_sample_t* from = buf + consumed * ch;
            uint8_t* p = dsf->st->block.data() + dsf->block_pos;
            if (ch <= 2) {
                pack_bytes(from, p, ch == 2 ? p + dsf->block_size : nullptr, bytes);
            } else {
                for (size_t c = 0; c < ch; ++c) {
                    uint8_t* q = p + c * dsf->block_size;
                    const nyk_sample_t* s = from + c;
                    for (size_t b = 0; b < bytes; ++b) {
                        unsigned byte = 0;
                        for (unsigned i = 0; i < 8; ++i, s += ch)
                            byte |= (unsigned)(*s > 0) << i;
                        q[b] = (uint8_t)byte;
                    }
                }
            }
            dsf->block_pos += (uint32_t)bytes;
            consumed += 8 * bytes;
            if (dsf_write_buf(ft, dsf) != NYK_SUCCESS) {
                dsf->scount += consumed;
                return consumed * ch;
            }
        }
        if (n > consumed) {
            unsigned r = (unsigned)(n - consumed);
            write_bits(dsf, buf + consumed * ch, 0, r);
            dsf->bit_pos = r;
            consumed += r;
        }
    }
    dsf->scount += consumed;
    return consumed * ch;
}

int dsf_stopwrite(nyk_format_t* ft) noexcept
{
    priv_t* dsf = priv_of(ft);
    if (!dsf->st)
        return NYK_EOF;
    if (dsf->bit_pos)
        ++dsf->block_pos;
    if (dsf->block_pos) {
        size_t group = (size_t)dsf->chan_num * dsf->block_size;
        if (nki_write_b_buf(ft, dsf->st->block.data(), group) != group) {
            free_state(dsf);
            return NYK_EOF;
        }
    }
    free_state(dsf);
    /* The comments go into an ID3v2 tag after the sound data, where the
     * header's metadata pointer shows readers the way. */
    std::vector<uint8_t> tag;
    nki_id3_render_tag(ft->oob.comments, &tag);
    if (!tag.empty()) {
        dsf->metadata = nki_tell(ft);
        if (nki_write_b_buf(ft, tag.data(), tag.size()) != tag.size())
            return NYK_EOF;
    }
    dsf->file_size = nki_tell(ft);
    if (!ft->seekable || nki_seeki(ft, 0, SEEK_SET) != NYK_SUCCESS) {
        nki_fail_errno(ft, NYK_EOF, "error rewinding output to update header");
        return NYK_EOF;
    }
    return dsf_writeheader(ft, dsf);
}

const char* const names[] = {"dsf", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_DSD, 1, 0, 0};

} // namespace

const nyk_format_handler_t* nki_dsf_format_fn(void);
const nyk_format_handler_t* nki_dsf_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Container for DSD data",
        .names = names,
        .flags = NYK_FILE_FIXED_ENDIAN | NYK_FILE_COMMENTS,
        .startread = dsf_startread,
        .read = dsf_read,
        .stopread = dsf_stopread,
        .startwrite = dsf_startwrite,
        .write = dsf_write,
        .stopwrite = dsf_stopwrite,
        .seek = dsf_seek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
