/* Ogg Vorbis: decoding through vorbisfile, encoding through vorbisenc and
 * libogg.  Both libraries reach the file only through the stream layer's
 * byte I/O, so pipes, memory buffers and downloads work like files. */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "formats/vorbis_order.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <ogg/ogg.h>
#include <string>
#include <type_traits>
#include <vector>
#include <vorbis/vorbisenc.h>
/* The header's ready-made callback tables are unused statics here. */
#define OV_EXCLUDE_STATIC_CALLBACKS
#include <vorbis/vorbisfile.h>

namespace
{

/* Bytes of 16-bit decoded audio fetched per refill; cut to whole frames. */
constexpr size_t decode_bytes = 4096;
constexpr double default_quality = 0.3;

struct decoder_t {
    OggVorbis_File vf{};
    std::vector<int16_t> buf;             /* decoded 16-bit little-endian words */
    const unsigned char* order = nullptr; /* none: stored as the stream's */
    ~decoder_t() { ov_clear(&vf); }
};

/* Encoder state; each part is cleared only if it was set up, in the reverse
 * order of setting up. */
struct encoder_t {
    ogg_stream_state os{};
    ogg_page og{};
    ogg_packet op{};
    vorbis_dsp_state vd{};
    vorbis_block vb{};
    vorbis_info vi{};
    bool have_vi = false, have_vd = false, have_vb = false, have_os = false;
    ~encoder_t()
    {
        if (have_os)
            ogg_stream_clear(&os);
        if (have_vb)
            vorbis_block_clear(&vb);
        if (have_vd)
            vorbis_dsp_clear(&vd);
        if (have_vi)
            vorbis_info_clear(&vi);
    }
};

struct priv_t {
    decoder_t* vf;  /* owned; reading */
    size_t buf_len; /* bytes of buf filled by one refill */
    size_t start;   /* unread part of buf, in bytes */
    size_t end;
    int current_section;
    nyk_bool eof;
    encoder_t* vorbis_enc_data; /* owned; writing */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

inline priv_t* priv_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv); }

/* ------------------------------------------------------------------------
 * Reading
 * ---------------------------------------------------------------------- */

size_t read_cb(void* ptr, size_t size, size_t nmemb, void* datasource)
{
    auto* ft = static_cast<nyk_format_t*>(datasource);
    if (size == 0 || nmemb > SIZE_MAX / size)
        return 0;
    return nki_readbuf(ft, ptr, size * nmemb) / size;
}

/* vorbisfile takes only -1 as a failed seek, so every failure must be -1. */
int seek_cb(void* datasource, ogg_int64_t offset, int whence)
{
    auto* ft = static_cast<nyk_format_t*>(datasource);
    if (!ft->seekable)
        return -1;
    return nki_seeki(ft, (int64_t)offset, whence) == NYK_SUCCESS ? 0 : -1;
}

/* The stream layer closes the file. */
int close_cb(void*) { return 0; }

long tell_cb(void* datasource)
{
    uint64_t pos = nki_tell(static_cast<nyk_format_t*>(datasource));
    return pos > (uint64_t)LONG_MAX ? -1 : (long)pos;
}

int startread(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    auto dec = std::make_unique<decoder_t>();
    const ov_callbacks callbacks = {read_cb, seek_cb, close_cb, tell_cb};
    if (ov_open_callbacks(ft, &dec->vf, nullptr, 0, callbacks) < 0) {
        /* A failed open has already cleared the decoder; clearing twice is
         * harmless because it leaves the record zeroed. */
        nki_fail_errno(ft, NYK_EHDR, "Input not an Ogg Vorbis audio stream");
        return NYK_EOF;
    }
    const vorbis_info* vi = ov_info(&dec->vf, -1);
    if (!vi || vi->channels < 1 || vi->rate < 1) {
        nki_fail_errno(ft, NYK_EHDR, "Input not an Ogg Vorbis audio stream");
        return NYK_EOF;
    }
    ft->encoding.encoding = NYK_ENCODING_VORBIS;
    ft->encoding.bits_per_sample = 0;
    ft->signal.rate = (nyk_rate_t)vi->rate;
    ft->signal.channels = (unsigned)vi->channels;
    const bool ignore_length = ft->signal.length == NYK_LENGTH_IGNORE;
    ft->signal.length = 0;
    if (ft->seekable && !ignore_length) {
        ogg_int64_t frames = ov_pcm_total(&dec->vf, -1);
        if (frames > 0)
            ft->signal.length = (uint64_t)frames * ft->signal.channels;
    }
    if (const vorbis_comment* vc = ov_comment(&dec->vf, -1)) {
        size_t n = nyk_num_comments(ft->oob.comments);
        for (int i = 0; i < vc->comments; ++i)
            if (vc->user_comments[i])
                nki_append_comment_counted(&ft->oob.comments, &n, vc->user_comments[i]);
    }

    const size_t frame_bytes = 2 * (size_t)vi->channels;
    p->buf_len = decode_bytes - decode_bytes % frame_bytes;
    if (p->buf_len == 0)
        p->buf_len = frame_bytes;
    dec->buf.resize(p->buf_len / 2);
    p->start = p->end = 0;
    p->eof = nyk_false;
    p->current_section = -1;
    dec->order = nki::vorbis_order(ft->signal.channels);
    p->vf = dec.release();
    return NYK_SUCCESS;
}

/* The decoder hands out whole frames in the stored order. */
void to_stream_order(int16_t* words, size_t n, unsigned channels, const unsigned char* order)
{
    int16_t frame[8];
    for (size_t i = 0; i + channels <= n; i += channels) {
        std::copy(words + i, words + i + channels, frame);
        for (unsigned c = 0; c < channels; ++c)
            words[i + order[c]] = frame[c];
    }
}

/* Fills the buffer from its start with whole frames, or sets eof. */
void refill(nyk_format_t* ft, priv_t* p)
{
    decoder_t* dec = p->vf;
    char* bytes = reinterpret_cast<char*>(dec->buf.data());
    p->start = p->end = 0;
    while (p->end < p->buf_len) {
        int section = p->current_section;
        long got = ov_read(&dec->vf, bytes + p->end, (int)(p->buf_len - p->end), 0, 2, 1, &section);
        if (got == OV_HOLE) {
            nki_warn("Warning: hole in stream; probably harmless");
            continue;
        }
        if (got <= 0) {
            if (got < 0)
                nki_fail_errno(ft, NYK_EOF, "Ogg Vorbis stream is damaged");
            p->eof = nyk_true;
            return;
        }
        if (section != p->current_section) {
            /* A chained stream may change its layout (and the decoder may
             * start in a later link than the one it described); samples of
             * another channel count cannot go on in this stream. */
            const vorbis_info* vi = ov_info(&dec->vf, section);
            if (!vi || (unsigned)vi->channels != ft->signal.channels) {
                nki_fail_errno(ft, NYK_EOF, "Ogg Vorbis chain changes the number of channels");
                p->eof = nyk_true;
                return;
            }
            p->current_section = section;
        }
        if (dec->order)
            to_stream_order(dec->buf.data() + p->end / 2, (size_t)got / 2, ft->signal.channels,
                            dec->order);
        p->end += (size_t)got;
    }
}

size_t read_samples(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* p = priv_of(ft);
    size_t done = 0;
    while (done < len) {
        if (p->start >= p->end) {
            if (p->eof)
                break;
            refill(ft, p);
            if (p->start >= p->end)
                break;
        }
        const int16_t* words = p->vf->buf.data() + p->start / 2;
        size_t n = std::min(len - done, (p->end - p->start) / 2);
        for (size_t i = 0; i < n; ++i)
            buf[done + i] = nyk_s16_to_sample(words[i]);
        done += n;
        p->start += 2 * n;
    }
    return done;
}

int seek(nyk_format_t* ft, uint64_t offset) noexcept
{
    priv_t* p = priv_of(ft);
    p->start = p->end = 0;
    p->eof = nyk_false;
    if (ov_pcm_seek(&p->vf->vf, (ogg_int64_t)(offset / ft->signal.channels)) != 0) {
        nki_fail_errno(ft, NYK_EOF, "Ogg Vorbis seek failed");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

/* ------------------------------------------------------------------------
 * Writing
 * ---------------------------------------------------------------------- */

/* A page written in part is a damaged file, so only a whole page counts. */
bool write_page(nyk_format_t* ft, const ogg_page& og)
{
    return nki_writebuf(ft, og.header, (size_t)og.header_len) == (size_t)og.header_len &&
           nki_writebuf(ft, og.body, (size_t)og.body_len) == (size_t)og.body_len;
}

/* Hands frames (or, with frames 0 and end set, the end of the stream) to
 * the encoder and writes every page that is complete.  False when a page
 * could not be written. */
bool encode(nyk_format_t* ft, encoder_t* e, const nyk_sample_t* buf, size_t frames, bool end)
{
    const unsigned channels = ft->signal.channels;
    if (end) {
        vorbis_analysis_wrote(&e->vd, 0);
    } else {
        float** in = vorbis_analysis_buffer(&e->vd, (int)frames);
        constexpr float scale = 1.0f / 2147483648.0f;
        const unsigned char* order = nki::vorbis_order(channels);
        for (unsigned c = 0; c < channels; ++c) {
            float* out = in[c];
            const nyk_sample_t* s = buf + (order ? order[c] : c);
            for (size_t i = 0; i < frames; ++i)
                out[i] = (float)s[i * channels] * scale;
        }
        vorbis_analysis_wrote(&e->vd, (int)frames);
    }
    bool eos = false;
    while (vorbis_analysis_blockout(&e->vd, &e->vb) == 1) {
        vorbis_analysis(&e->vb, nullptr);
        vorbis_bitrate_addblock(&e->vb);
        while (vorbis_bitrate_flushpacket(&e->vd, &e->op)) {
            ogg_stream_packetin(&e->os, &e->op);
            while (!eos && ogg_stream_pageout(&e->os, &e->og)) {
                if (!write_page(ft, e->og))
                    return false;
                eos = ogg_page_eos(&e->og) != 0;
            }
        }
    }
    return true;
}

int startwrite(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    auto e = std::make_unique<encoder_t>();
    ft->encoding.encoding = NYK_ENCODING_VORBIS;
    vorbis_info_init(&e->vi);
    e->have_vi = true;

    double quality = default_quality;
    const double compression = ft->encoding.compression;
    if (compression != HUGE_VAL) {
        if (!(compression >= -1 && compression <= 10)) {
            nki_fail_errno(ft, NYK_EINVAL, "Vorbis compression quality nust be between -1 and 10");
            return NYK_EOF;
        }
        quality = compression / 10;
    }
    const double rate = std::round(ft->signal.rate);
    if (!(rate >= 1 && rate <= INT_MAX) || ft->signal.channels > INT_MAX ||
        vorbis_encode_init_vbr(&e->vi, (long)ft->signal.channels, (long)rate, (float)quality)) {
        nki_fail_errno(ft, NYK_EFMT, "libVorbis cannot encode this sample-rate or # of channels");
        return NYK_EOF;
    }
    vorbis_analysis_init(&e->vd, &e->vi);
    e->have_vd = true;
    vorbis_block_init(&e->vd, &e->vb);
    e->have_vb = true;
    ogg_stream_init(&e->os, nki_ranqd1_step() & 0x7fffffff);
    e->have_os = true;

    vorbis_comment vc;
    vorbis_comment_init(&vc);
    for (char** t = ft->oob.comments; t && *t; ++t) {
        const char* text = *t;
        if (std::strchr(text, '='))
            vorbis_comment_add(&vc, text);
        else
            vorbis_comment_add(&vc, ("Comment=" + std::string(text)).c_str());
    }
    ogg_packet header, header_comm, header_code;
    vorbis_analysis_headerout(&e->vd, &vc, &header, &header_comm, &header_code);
    ogg_stream_packetin(&e->os, &header);
    ogg_stream_packetin(&e->os, &header_comm);
    ogg_stream_packetin(&e->os, &header_code);
    vorbis_comment_clear(&vc);
    /* The headers stand on pages of their own, so audio starts on a fresh
     * page as players expect. */
    while (ogg_stream_flush(&e->os, &e->og)) {
        if (!write_page(ft, e->og)) {
            nki_fail_errno(ft, NYK_EHDR, "Error writing header for Ogg Vorbis audio stream");
            return NYK_EOF;
        }
    }
    p->vorbis_enc_data = e.release();
    return NYK_SUCCESS;
}

size_t write_samples(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    encoder_t* e = priv_of(ft)->vorbis_enc_data;
    const size_t frames = len / ft->signal.channels;
    /* No frames must not reach the encoder: it takes them as the end. */
    if (frames == 0)
        return 0;
    /* The encoder counts frames in int. */
    constexpr size_t max_frames = 1 << 20;
    for (size_t done = 0; done < frames;) {
        size_t n = std::min(frames - done, max_frames);
        if (!encode(ft, e, buf + done * ft->signal.channels, n, false))
            return 0;
        done += n;
    }
    return len;
}

int stopwrite(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    encoder_t* e = p->vorbis_enc_data;
    bool ok = encode(ft, e, nullptr, 0, true);
    delete e;
    p->vorbis_enc_data = nullptr;
    return ok ? NYK_SUCCESS : NYK_EOF;
}

const char* const names[] = {"vorbis", "ogg", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_VORBIS, 0, 0};

} // namespace

const nyk_format_handler_t* nki_vorbis_format_fn(void);
const nyk_format_handler_t* nki_vorbis_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Ogg Vorbis lossy audio compression",
        .names = names,
        .flags = NYK_FILE_COMMENTS,
        .startread = startread,
        .read = read_samples,
        .stopread = nki_stop_owned<&priv_t::vf>,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .seek = seek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
        .compression_help = "Vorbis quality, -1 to 10 (3 by default)",
    };
    return &handler;
}
