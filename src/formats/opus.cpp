/* Ogg Opus: decoding through opusfile, encoding through libopusenc.  Both
 * reach the file only through the stream layer's byte I/O, so pipes, memory
 * buffers and downloads work like files.
 *
 * Opus always decodes at 48 kHz.  opusfile trims the encoder's pre-skip and
 * the end of the last page itself and applies the header's output gain, so
 * what it hands out is the gapless signal; the writer leaves that gain at 0
 * and lets libopusenc mark pre-skip and end. */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "formats/vorbis_order.h"
#include "io/bytes.h"
#include "io/guard.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <opusenc.h>
#include <opusfile.h>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

constexpr nyk_rate_t decode_rate = 48000;
constexpr double min_write_rate = 100;
/* Floats fetched per refill: 120 ms of stereo, the longest Opus packet. */
constexpr size_t decode_floats = 5760 * 2;
/* opusenc's bounds, per channel. */
constexpr double min_kbps = 6, max_kbps_per_channel = 256;

/* The order of a surround layout, or none. */
const unsigned char* surround_order_of(int family, unsigned channels)
{
    return family == 1 ? nki::vorbis_order(channels) : nullptr;
}

struct decoder_t {
    OggOpusFile* of = nullptr;
    const unsigned char* order = nullptr; /* of the first link; none: as stored */
    std::vector<float> buf;               /* decoded, interleaved */
    size_t start = 0, end = 0;
    int link = -1;
    ~decoder_t()
    {
        if (of)
            op_free(of);
    }
};

struct encoder_t {
    OggOpusEnc* enc = nullptr;
    const unsigned char* order = nullptr; /* none: as the stream has them */
    OggOpusComments* comments = nullptr;
    std::vector<float> buf;
    bool write_failed = false;
    ~encoder_t()
    {
        if (enc)
            ope_encoder_destroy(enc);
        if (comments)
            ope_comments_destroy(comments);
    }
};

struct priv_t {
    decoder_t* dec; /* owned; reading */
    encoder_t* enc; /* owned; writing */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

inline priv_t* priv_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv); }

/* ------------------------------------------------------------------------
 * Reading
 * ---------------------------------------------------------------------- */

int read_cb(void* stream, unsigned char* ptr, int nbytes)
{
    if (nbytes <= 0)
        return 0;
    auto* ft = static_cast<nyk_format_t*>(stream);
    size_t got = nki_readbuf(ft, ptr, (size_t)nbytes);
    /* A short read that is not the end is an error opusfile must see. */
    return got == 0 && !nki_eof(ft) && nki_error(ft) ? -1 : (int)got;
}

int seek_cb(void* stream, opus_int64 offset, int whence)
{
    auto* ft = static_cast<nyk_format_t*>(stream);
    return nki_seeki(ft, (int64_t)offset, whence) == NYK_SUCCESS ? 0 : -1;
}

opus_int64 tell_cb(void* stream)
{
    uint64_t pos = nki_tell(static_cast<nyk_format_t*>(stream));
    return pos > (uint64_t)INT64_MAX ? -1 : (opus_int64)pos;
}

int startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        auto dec = std::make_unique<decoder_t>();
        /* Without seek and tell opusfile reads the stream once, in order. */
        const OpusFileCallbacks callbacks = {read_cb, ft->seekable ? seek_cb : nullptr,
                                             ft->seekable ? tell_cb : nullptr, nullptr};
        int error = 0;
        dec->of = op_open_callbacks(ft, &callbacks, nullptr, 0, &error);
        if (!dec->of)
            return nki_failed(ft, NYK_EHDR, "Input not an Ogg Opus audio stream");
        const int channels = op_channel_count(dec->of, -1);
        if (channels < 1)
            return nki_failed(ft, NYK_EHDR, "Input not an Ogg Opus audio stream");
        ft->encoding.encoding = NYK_ENCODING_OPUS;
        ft->encoding.bits_per_sample = 0;
        ft->signal.rate = decode_rate;
        ft->signal.channels = (unsigned)channels;
        const bool ignore_length = ft->signal.length == NYK_LENGTH_IGNORE;
        ft->signal.length = 0;
        if (ft->seekable && !ignore_length) {
            ogg_int64_t frames = op_pcm_total(dec->of, -1);
            if (frames > 0)
                ft->signal.length = (uint64_t)frames * ft->signal.channels;
        }
        if (const OpusTags* tags = op_tags(dec->of, -1)) {
            size_t n = nyk_num_comments(ft->oob.comments);
            for (int i = 0; i < tags->comments; ++i)
                if (tags->user_comments[i])
                    nki_append_comment_counted(&ft->oob.comments, &n, tags->user_comments[i]);
        }
        const OpusHead* head = op_head(dec->of, -1);
        dec->order = surround_order_of(head ? head->mapping_family : 0, (unsigned)channels);
        /* Room for one packet of the largest layout opusfile decodes. */
        dec->buf.resize(decode_floats * (size_t)channels);
        priv_of(ft)->dec = dec.release();
        return NYK_SUCCESS;
    });
}

/* Decodes the next packet into the buffer; false at the end or an error. */
bool refill(nyk_format_t* ft, decoder_t* dec)
{
    dec->start = dec->end = 0;
    for (;;) {
        int link = -1;
        int got = op_read_float(dec->of, dec->buf.data(), (int)dec->buf.size(), &link);
        if (got == OP_HOLE) {
            nki_warn("Warning: hole in stream; probably harmless");
            continue;
        }
        if (got < 0) {
            (void)nki_failed(ft, NYK_EOF, "Ogg Opus stream is damaged");
            return false;
        }
        if (got == 0)
            return false;
        if (link != dec->link) {
            /* A chained stream may change its layout; samples of another
             * channel count or order cannot go on in this stream. */
            const OpusHead* head = op_head(dec->of, link);
            if ((unsigned)op_channel_count(dec->of, link) != ft->signal.channels || !head ||
                surround_order_of(head->mapping_family, ft->signal.channels) != dec->order) {
                (void)nki_failed(ft, NYK_EOF, "Ogg Opus chain changes the number of channels");
                return false;
            }
            dec->link = link;
        }
        dec->end = (size_t)got * ft->signal.channels;
        return true;
    }
}

size_t read_samples(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    decoder_t* dec = priv_of(ft)->dec;
    size_t done = 0;
    while (done < len) {
        if (dec->start >= dec->end && !refill(ft, dec))
            break;
        size_t n = std::min(len - done, dec->end - dec->start);
        const float* f = dec->buf.data() + dec->start;
        if (dec->order) {
            /* Reordering takes whole frames; packets hold whole frames. */
            const size_t channels = ft->signal.channels;
            n -= n % channels;
            if (n == 0)
                break;
            for (size_t i = 0; i < n; i += channels)
                for (size_t c = 0; c < channels; ++c)
                    buf[done + i + dec->order[c]] = nyk_f32_to_sample(f[i + c], ft->clips);
        } else {
            for (size_t i = 0; i < n; ++i)
                buf[done + i] = nyk_f32_to_sample(f[i], ft->clips);
        }
        done += n;
        dec->start += n;
    }
    return done;
}

int seek(nyk_format_t* ft, uint64_t offset) noexcept
{
    decoder_t* dec = priv_of(ft)->dec;
    dec->start = dec->end = 0;
    if (op_pcm_seek(dec->of, (ogg_int64_t)(offset / ft->signal.channels)) != 0)
        return nki_failed(ft, NYK_EOF, "Ogg Opus seek failed");
    return NYK_SUCCESS;
}

/* ------------------------------------------------------------------------
 * Writing
 * ---------------------------------------------------------------------- */

/* libopusenc hands over whole pages; a page written in part is a damaged
 * file, so only a whole page counts. */
int write_cb(void* user_data, const unsigned char* ptr, opus_int32 len)
{
    auto* ft = static_cast<nyk_format_t*>(user_data);
    if (nki_writebuf(ft, ptr, (size_t)len) == (size_t)len)
        return 0;
    priv_of(ft)->enc->write_failed = true;
    return 1;
}

/* The stream layer closes the file. */
int close_cb(void*) { return 0; }

int startwrite(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        auto e = std::make_unique<encoder_t>();
        priv_t* p = priv_of(ft);
        ft->encoding.encoding = NYK_ENCODING_OPUS;
        const unsigned channels = ft->signal.channels;
        const double rate = std::round(ft->signal.rate);
        /* libopusenc resamples to 48 kHz and, from a rate much below a
         * hundred hertz, overruns its own buffer when it pads the end
         * (an assertion that aborts the program), so such rates are
         * refused here. */
        if (channels < 1 || channels > 255 || !(rate >= min_write_rate && rate <= INT_MAX))
            return nki_failed(ft, NYK_EFMT,
                              "libopusenc cannot encode this sample-rate or # of "
                              "channels");
        const double kbps = ft->encoding.compression;
        const double max_kbps = max_kbps_per_channel * channels;
        if (kbps != HUGE_VAL && !(kbps >= min_kbps && kbps <= max_kbps))
            return nki_failed(ft, NYK_EINVAL, "Opus bit-rate must be between %g and %g kbit/s",
                              min_kbps, max_kbps);

        e->comments = ope_comments_create();
        if (!e->comments)
            throw std::bad_alloc();
        for (char** t = ft->oob.comments; t && *t; ++t) {
            const char* text = *t;
            std::string line = std::strchr(text, '=') ? text : "Comment=" + std::string(text);
            if (ope_comments_add_string(e->comments, line.c_str()) != OPE_OK)
                return nki_failed(ft, NYK_EINVAL, "cannot store the comment `%s'", text);
        }
        /* Mono and stereo are one stream; up to 8 channels take the
         * surround layouts, beyond that channels are independent. */
        const int family = channels <= 2 ? 0 : channels <= 8 ? 1 : 255;
        e->order = surround_order_of(family, channels);
        const OpusEncCallbacks callbacks = {write_cb, close_cb};
        int error = 0;
        p->enc = e.get();
        e->enc = ope_encoder_create_callbacks(&callbacks, ft, e->comments, (opus_int32)rate,
                                              (int)channels, family, &error);
        if (!e->enc) {
            p->enc = nullptr;
            return nki_failed(ft, NYK_EFMT,
                              "libopusenc cannot encode this sample-rate or # of "
                              "channels: %s",
                              ope_strerror(error));
        }
        ope_encoder_ctl(e->enc, OPE_SET_SERIALNO(nki_ranqd1_step() & 0x7fffffff));
        if (kbps != HUGE_VAL)
            ope_encoder_ctl(e->enc, OPUS_SET_BITRATE((opus_int32)std::lround(kbps * 1000)));
        p->enc = e.release();
        return NYK_SUCCESS;
    });
}

size_t write_samples(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    return nki_guarded(
        ft,
        [&]() -> size_t {
            encoder_t* e = priv_of(ft)->enc;
            const size_t channels = ft->signal.channels;
            /* The encoder counts frames in int. */
            constexpr size_t max_frames = 1 << 16;
            const size_t frames = len / channels;
            for (size_t done = 0; done < frames;) {
                size_t n = std::min(frames - done, max_frames);
                e->buf.resize(n * channels);
                const nyk_sample_t* in = buf + done * channels;
                constexpr float scale = 1.0f / 2147483648.0f;
                if (e->order) {
                    for (size_t i = 0; i < n * channels; i += channels)
                        for (size_t c = 0; c < channels; ++c)
                            e->buf[i + c] = (float)in[i + e->order[c]] * scale;
                } else {
                    for (size_t i = 0; i < n * channels; ++i)
                        e->buf[i] = (float)in[i] * scale;
                }
                if (ope_encoder_write_float(e->enc, e->buf.data(), (int)n) != OPE_OK ||
                    e->write_failed)
                    return 0;
                done += n;
            }
            return frames * channels;
        },
        0);
}

int stopwrite(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    encoder_t* e = p->enc;
    const bool ok = ope_encoder_drain(e->enc) == OPE_OK && !e->write_failed;
    delete e;
    p->enc = nullptr;
    return ok ? NYK_SUCCESS : nki_failed(ft, NYK_EOF, "Error writing Ogg Opus audio stream");
}

const char* const names[] = {"opus", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_OPUS, 0, 0};

} // namespace

const nyk_format_handler_t* nki_opus_format_fn(void);
const nyk_format_handler_t* nki_opus_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Ogg Opus lossy audio compression",
        .names = names,
        .flags = 0,
        .startread = startread,
        .read = read_samples,
        .stopread = nki_stop_owned<&priv_t::dec>,
        .startwrite = startwrite,
        .write = write_samples,
        .stopwrite = stopwrite,
        .seek = seek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
