/* Native FLAC streams through libFLAC's stream decoder and encoder.  libFLAC
 * does all bitstream work; this handler feeds it bytes through the stream
 * layer (so pipes work), converts between FLAC's integers and 32-bit samples,
 * carries Vorbis comments both ways and turns libFLAC's push model (a whole
 * frame arrives in a callback) into the library's pull model. */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_decoder.h>
#include <FLAC/stream_encoder.h>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

/* The libFLAC interface version the callbacks below are written for. */
constexpr unsigned flac_api_version = 11;
constexpr int max_compression = 8;
/* One seek point every ten seconds. */
constexpr double seek_point_seconds = 10;
/* Room left after the tags, as the reference encoder leaves it, so that a
 * tag editor can grow them in place instead of rewriting the whole file. */
constexpr unsigned padding_bytes = 8192;
/* A metadata block's length has 24 bits and a seek point takes 18 bytes. */
constexpr uint64_t max_seek_points = ((1u << 24) - 1) / 18;

struct decoder_deleter {
    void operator()(FLAC__StreamDecoder* d) const { FLAC__stream_decoder_delete(d); }
};
struct encoder_deleter {
    void operator()(FLAC__StreamEncoder* e) const { FLAC__stream_encoder_delete(e); }
};
struct metadata_deleter {
    void operator()(FLAC__StreamMetadata* m) const { FLAC__metadata_object_delete(m); }
};
using decoder_ptr = std::unique_ptr<FLAC__StreamDecoder, decoder_deleter>;
using encoder_ptr = std::unique_ptr<FLAC__StreamEncoder, encoder_deleter>;
using metadata_ptr = std::unique_ptr<FLAC__StreamMetadata, metadata_deleter>;

/* Everything a stream owns, behind priv_t::codec: created by startread or
 * startwrite, destroyed by stopread or stopwrite. */
struct codec_t {
    decoder_ptr decoder;
    /* Decoded samples of the last frame that did not fit into the read that
     * decoded it; the next read starts at leftover_pos. */
    std::vector<nyk_sample_t> leftover_buf;
    size_t leftover_pos = 0;

    encoder_ptr encoder;
    /* Conversion buffer for the encoder; it only grows. */
    std::vector<FLAC__int32> decoded_samples;
    metadata_ptr seek_table;
    metadata_ptr comments;
    metadata_ptr padding;
};

struct priv_t {
    unsigned bits_per_sample; /* STREAMINFO (reading) or the encoding (writing) */
    unsigned channels;
    unsigned sample_rate;
    uint64_t total_samples; /* per channel from STREAMINFO; 0: not stated */
    nyk_bool got_streaminfo;
    /* Where the frame callback writes and how many samples the read in
     * progress still wants; req_buffer is set only during a read. */
    nyk_sample_t* req_buffer;
    size_t number_of_requested_samples;
    nyk_bool eof;
    nyk_bool seek_pending;
    nyk_bool seeked;         /* some part of the stream was skipped */
    uint64_t seek_offset;    /* in samples over all channels */
    uint64_t decoded_frames; /* frames delivered since the start, without seeks */
    codec_t* codec;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

inline priv_t* priv_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv); }
inline nyk_format_t* stream_of(void* client_data)
{
    return static_cast<nyk_format_t*>(client_data);
}

void free_codec(priv_t* p)
{
    delete p->codec;
    p->codec = nullptr;
}

/* ---------------------------------------------------------------- reading */

FLAC__StreamDecoderReadStatus decoder_read(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                           size_t* bytes, void* client_data)
{
    nyk_format_t* ft = stream_of(client_data);
    if (*bytes == 0)
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    *bytes = nki_readbuf(ft, buffer, *bytes);
    if (nki_error(ft))
        return FLAC__STREAM_DECODER_READ_STATUS_ABORT;
    return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                       : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus decoder_seek(const FLAC__StreamDecoder*, FLAC__uint64 offset,
                                           void* client_data)
{
    nyk_format_t* ft = stream_of(client_data);
    if (offset > (FLAC__uint64)INT64_MAX || nki_seeki(ft, (int64_t)offset, SEEK_SET) != NYK_SUCCESS)
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus decoder_tell(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                           void* client_data)
{
    uint64_t pos = nki_tell(stream_of(client_data));
    if ((int64_t)pos < 0)
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = pos;
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

/* libFLAC's seek searches between the first frame and this length, so a
 * seekable stream without a file size (a memory buffer) is measured by
 * seeking to its end. */
FLAC__StreamDecoderLengthStatus decoder_length(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                               void* client_data)
{
    nyk_format_t* ft = stream_of(client_data);
    uint64_t len = nki_filelength(ft);
    if (len == 0) {
        uint64_t here = nki_tell(ft);
        if (nki_seeki(ft, 0, SEEK_END) == NYK_SUCCESS) {
            len = nki_tell(ft);
            if ((int64_t)len < 0)
                len = 0;
        }
        nki_seeki(ft, (int64_t)here, SEEK_SET);
    }
    *length = len;
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool decoder_eof(const FLAC__StreamDecoder*, void* client_data)
{
    return nki_eof(stream_of(client_data)) ? true : false;
}

/* Interleaves frames [from, from + n) of a decoded frame into dst at the
 * 32-bit scale.  Depths other than 8, 16, 24 and 32 are scaled the same way
 * (by 32 - bits), so every depth shares full scale. */
void interleave(const FLAC__int32* const channel[], unsigned channels, unsigned shift, size_t from,
                size_t n, nyk_sample_t* dst)
{
    auto scale = [shift](FLAC__int32 d) { return (nyk_sample_t)((uint32_t)d << shift); };
    if (channels == 2) {
        const FLAC__int32* l = channel[0] + from;
        const FLAC__int32* r = channel[1] + from;
        for (size_t i = 0; i < n; ++i) {
            dst[2 * i] = scale(l[i]);
            dst[2 * i + 1] = scale(r[i]);
        }
        return;
    }
    for (unsigned c = 0; c < channels; ++c) {
        const FLAC__int32* s = channel[c] + from;
        nyk_sample_t* d = dst + c;
        for (size_t i = 0; i < n; ++i)
            d[i * channels] = scale(s[i]);
    }
}

FLAC__StreamDecoderWriteStatus decoder_write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                             const FLAC__int32* const buffer[], void* client_data)
{
    nyk_format_t* ft = stream_of(client_data);
    priv_t* p = priv_of(ft);
    const FLAC__FrameHeader& h = frame->header;
    if (h.bits_per_sample != p->bits_per_sample || h.channels != p->channels ||
        h.sample_rate != p->sample_rate) {
        nki_fail_errno(ft, NYK_EINVAL, "FLAC ERROR: parameters differ between frame and header");
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    if (!p->req_buffer) {
        nki_warn("FLAC ERROR: entered write callback without a buffer (NyK bug)");
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    const unsigned ch = p->channels;
    const unsigned shift = 32 - p->bits_per_sample;
    const size_t frames = h.blocksize;
    const size_t total = frames * ch;
    size_t& wanted = p->number_of_requested_samples;
    p->decoded_frames += frames;
    try {
        if (total > wanted) {
            const size_t fit = wanted / ch;
            interleave(buffer, ch, shift, 0, fit, p->req_buffer);
            codec_t& c = *p->codec;
            c.leftover_buf.resize((frames - fit) * ch);
            c.leftover_pos = 0;
            interleave(buffer, ch, shift, fit, frames - fit, c.leftover_buf.data());
            p->req_buffer += fit * ch;
            wanted = 0;
        } else {
            interleave(buffer, ch, shift, 0, frames, p->req_buffer);
            p->req_buffer += total;
            wanted -= total;
        }
    } catch (...) {
        nki_fail_errno(ft, NYK_ENOMEM, "out of memory");
        return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void decoder_metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* client_data)
{
    nyk_format_t* ft = stream_of(client_data);
    priv_t* p = priv_of(ft);
    if (m->type == FLAC__METADATA_TYPE_STREAMINFO) {
        const FLAC__StreamMetadata_StreamInfo& si = m->data.stream_info;
        p->bits_per_sample = si.bits_per_sample;
        p->channels = si.channels;
        p->sample_rate = si.sample_rate;
        p->total_samples = si.total_samples;
        p->got_streaminfo = nyk_true;
    } else if (m->type == FLAC__METADATA_TYPE_VORBIS_COMMENT) {
        const FLAC__StreamMetadata_VorbisComment& vc = m->data.vorbis_comment;
        if (vc.num_comments == 0)
            return;
        if (ft->oob.comments) {
            nki_warn("multiple Vorbis comment block ignored");
            return;
        }
        /* Entries are counted bytes; a zero inside one ends the text. */
        size_t n = 0;
        for (FLAC__uint32 i = 0; i < vc.num_comments; ++i) {
            const FLAC__StreamMetadata_VorbisComment_Entry& e = vc.comments[i];
            std::string text(e.entry ? (const char*)e.entry : "", e.entry ? e.length : 0);
            nki_append_comment_counted(&ft->oob.comments, &n, text.c_str());
        }
    }
}

/* Damage in the audio frames: the decoder skips to the next frame it can
 * read, so what can be decoded still arrives.  Like a file that ends early,
 * that is worth a warning, not a failed conversion, and a file and a pipe of
 * the same bytes end the same way. */
void decoder_error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status,
                   void* client_data)
{
    nyk_format_t* ft = stream_of(client_data);
    nki_warn("`%s': damaged FLAC data skipped (%s)", ft->filename,
             FLAC__StreamDecoderErrorStatusString[status]);
}

int startread_impl(nyk_format_t* ft, priv_t* p)
{
    nki_debug("API version %u", flac_api_version);
    p->codec->decoder.reset(FLAC__stream_decoder_new());
    FLAC__StreamDecoder* dec = p->codec->decoder.get();
    if (!dec)
        return nki_fail_errno(ft, NYK_ENOMEM, "FLAC ERROR creating the decoder instance"), NYK_EOF;
    FLAC__stream_decoder_set_md5_checking(dec, true);
    FLAC__stream_decoder_set_metadata_respond_all(dec);
    const bool seekable = ft->seekable;
    if (FLAC__stream_decoder_init_stream(
            dec, decoder_read, seekable ? decoder_seek : nullptr, seekable ? decoder_tell : nullptr,
            seekable ? decoder_length : nullptr, seekable ? decoder_eof : nullptr, decoder_write,
            decoder_metadata, decoder_error, ft) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return nki_fail_errno(ft, NYK_EHDR, "FLAC ERROR initialising decoder"), NYK_EOF;
    if (!FLAC__stream_decoder_process_until_end_of_metadata(dec))
        return nki_fail_errno(ft, NYK_EHDR, "FLAC ERROR whilst decoding metadata"), NYK_EOF;
    if (FLAC__stream_decoder_get_state(dec) > FLAC__STREAM_DECODER_END_OF_STREAM)
        return nki_fail_errno(ft, NYK_EHDR, "FLAC ERROR during metadata decoding"), NYK_EOF;
    /* Without STREAMINFO the frames cannot be checked against anything, and
     * a frame could hold more channels than the caller's buffer expects. */
    if (!p->got_streaminfo || p->channels == 0 || p->bits_per_sample == 0 ||
        p->bits_per_sample > 32)
        return nki_fail_errno(ft, NYK_EHDR, "FLAC ERROR: no valid STREAMINFO block"), NYK_EOF;

    ft->encoding.encoding = NYK_ENCODING_FLAC;
    ft->encoding.bits_per_sample = p->bits_per_sample;
    /* 12 and 20-bit streams (and any other depth) are read at full scale;
     * the precision rule knows only 8, 16, 24 and 32. */
    ft->signal.precision = p->bits_per_sample;
    ft->signal.channels = p->channels;
    ft->signal.rate = p->sample_rate;
    ft->signal.length = ft->signal.length == NYK_LENGTH_IGNORE ? 0 : p->total_samples * p->channels;
    return NYK_SUCCESS;
}

int flac_startread(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    try {
        p->codec = new codec_t;
        int rc = startread_impl(ft, p);
        if (rc != NYK_SUCCESS)
            free_codec(p);
        return rc;
    } catch (...) {
        free_codec(p);
        nki_fail_errno(ft, NYK_ENOMEM, "out of memory");
        return NYK_EOF;
    }
}

size_t flac_read(nyk_format_t* ft, nyk_sample_t* buf, size_t requested) noexcept
{
    priv_t* p = priv_of(ft);
    codec_t& c = *p->codec;
    FLAC__StreamDecoder* dec = c.decoder.get();
    requested -= requested % p->channels;

    p->req_buffer = buf;
    p->number_of_requested_samples = requested;
    if (p->seek_pending) {
        p->seek_pending = nyk_false;
        p->seeked = nyk_true;
        c.leftover_buf.clear();
        c.leftover_pos = 0;
        /* The decoder delivers the frame holding the target, from the
         * target on, through the frame callback. */
        const uint64_t target = p->seek_offset / p->channels;
        if (!FLAC__stream_decoder_seek_absolute(dec, target)) {
            p->req_buffer = nullptr;
            /* A failed seek leaves the decoder in an error state; flushing
             * lets a later seek try again. */
            FLAC__stream_decoder_flush(dec);
            nki_fail_errno(ft, NYK_EOF, "FLAC ERROR: cannot seek to sample %llu",
                           (unsigned long long)target);
            return 0;
        }
        p->eof = nyk_false;
    } else if (c.leftover_pos < c.leftover_buf.size()) {
        const size_t avail = c.leftover_buf.size() - c.leftover_pos;
        const size_t n = std::min(avail, requested);
        std::copy_n(c.leftover_buf.data() + c.leftover_pos, n, buf);
        if (n < avail) {
            c.leftover_pos += n;
            p->req_buffer = nullptr;
            return n;
        }
        c.leftover_buf.clear();
        c.leftover_pos = 0;
        p->req_buffer += n;
        p->number_of_requested_samples -= n;
    }

    while (p->number_of_requested_samples && !p->eof) {
        const size_t before = p->number_of_requested_samples;
        if (!FLAC__stream_decoder_process_single(dec))
            break;
        /* A step that skips a damaged frame yields nothing too; only the
         * decoder's own end of stream ends the data. */
        if (p->number_of_requested_samples == before &&
            FLAC__stream_decoder_get_state(dec) >= FLAC__STREAM_DECODER_END_OF_STREAM)
            p->eof = nyk_true;
    }
    p->req_buffer = nullptr;
    return requested - p->number_of_requested_samples;
}

int flac_seek(nyk_format_t* ft, uint64_t offset) noexcept
{
    if (ft->mode != 'r')
        return NYK_EOF;
    priv_t* p = priv_of(ft);
    p->seek_offset = offset;
    p->seek_pending = nyk_true;
    return NYK_SUCCESS;
}

int flac_stopread(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    if (!p->codec)
        return NYK_SUCCESS;
    /* The signature covers the whole stream: it can be judged only when
     * every frame was decoded, at the decoder's end of stream or when the
     * frames STREAMINFO announced have all arrived without a seek. */
    const bool whole =
        p->eof || (!p->seeked && p->total_samples && p->decoded_frames >= p->total_samples);
    if (!FLAC__stream_decoder_finish(p->codec->decoder.get()) && whole)
        nki_warn("decoder MD5 checksum mismatch.");
    free_codec(p);
    return NYK_SUCCESS;
}

/* ---------------------------------------------------------------- writing */

FLAC__StreamEncoderWriteStatus encoder_write(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                             size_t bytes, uint32_t, uint32_t, void* client_data)
{
    return nki_writebuf(stream_of(client_data), buffer, bytes) == bytes
               ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
               : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
}

FLAC__StreamEncoderSeekStatus encoder_seek(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                           void* client_data)
{
    nyk_format_t* ft = stream_of(client_data);
    if (!ft->seekable)
        return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
    if (offset > (FLAC__uint64)INT64_MAX || nki_seeki(ft, (int64_t)offset, SEEK_SET) != NYK_SUCCESS)
        return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
    return FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
}

FLAC__StreamEncoderTellStatus encoder_tell(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                           void* client_data)
{
    nyk_format_t* ft = stream_of(client_data);
    if (!ft->seekable)
        return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
    uint64_t pos = nki_tell(ft);
    if ((int64_t)pos < 0)
        return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
    *offset = pos;
    return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
}

bool is_standard_rate(unsigned rate)
{
    static constexpr unsigned standard[] = {8000, 16000, 22050, 24000, 32000, 44100, 48000, 96000};
    return std::find(std::begin(standard), std::end(standard), rate) != std::end(standard);
}

int startwrite_impl(nyk_format_t* ft, priv_t* p)
{
    codec_t& c = *p->codec;
    double level = ft->encoding.compression;
    if (level > std::numeric_limits<double>::max())
        level = max_compression;
    else if (!(level >= 0 && level <= max_compression && level == std::floor(level)))
        return nki_fail_errno(ft, NYK_EINVAL,
                              "FLAC compression level must be a whole number from 0 to %i",
                              max_compression),
               NYK_EOF;

    c.encoder.reset(FLAC__stream_encoder_new());
    FLAC__StreamEncoder* enc = c.encoder.get();
    if (!enc)
        return nki_fail_errno(ft, NYK_ENOMEM, "FLAC ERROR creating the encoder instance"), NYK_EOF;

    const unsigned bits = ft->encoding.bits_per_sample;
    if (bits != 8 && bits != 16 && bits != 24)
        return nki_fail_errno(ft, NYK_EFMT, "FLAC can't encode %u-bit samples", bits), NYK_EOF;
    p->bits_per_sample = bits;
    p->channels = ft->signal.channels;
    ft->signal.precision = bits;
    nki_report("encoding at %i bits per sample", (int)bits);

    const double r = std::floor(ft->signal.rate + 0.5);
    p->sample_rate = r >= 0 && r <= UINT32_MAX ? (unsigned)r : 0;
    /* A DSD stream arrives at its bit rate, far above what FLAC can state;
     * the user is told what to add rather than the encoder's complaint. */
    if (!FLAC__format_sample_rate_is_valid(p->sample_rate)) {
        unsigned suggested = p->sample_rate;
        while (suggested > 192000 && suggested % 2 == 0)
            suggested /= 2;
        if (suggested > FLAC__MAX_SAMPLE_RATE || suggested == 0)
            suggested = 48000;
        return nki_fail_errno(ft, NYK_EFMT,
                              "FLAC can't store a rate of %u Hz, only up to %u Hz: give the "
                              "output a rate with -r, for example -r %u",
                              p->sample_rate, (unsigned)FLAC__MAX_SAMPLE_RATE, suggested),
               NYK_EOF;
    }
    FLAC__stream_encoder_set_channels(enc, p->channels);
    FLAC__stream_encoder_set_bits_per_sample(enc, bits);
    FLAC__stream_encoder_set_sample_rate(enc, p->sample_rate);
    if (!is_standard_rate(p->sample_rate)) {
        nki_report("non-standard rate; output may not be streamable");
        FLAC__stream_encoder_set_streamable_subset(enc, false);
    }
    FLAC__stream_encoder_set_compression_level(enc, (uint32_t)level);

    FLAC__StreamMetadata* blocks[3];
    unsigned num_metadata = 0;
    const uint64_t length = ft->signal.length;
    if (length != 0 && length != NYK_LENGTH_UNKNOWN && p->channels) {
        const uint64_t frames = length / p->channels;
        FLAC__stream_encoder_set_total_samples_estimate(enc, frames);
        /* The encoder can fill the points in only where it can go back to
         * them: on a pipe they would stay placeholders. */
        if (ft->seekable) {
            c.seek_table.reset(FLAC__metadata_object_new(FLAC__METADATA_TYPE_SEEKTABLE));
            if (!c.seek_table)
                return nki_fail_errno(ft, NYK_ENOMEM,
                                      "FLAC ERROR creating the encoder seek table template"),
                       NYK_EOF;
            uint64_t spacing = (uint64_t)std::floor(seek_point_seconds * ft->signal.rate + 0.5);
            spacing = std::max({spacing, (uint64_t)1, frames / max_seek_points + 1});
            if (!FLAC__metadata_object_seektable_template_append_spaced_points_by_samples(
                    c.seek_table.get(), (uint32_t)std::min<uint64_t>(spacing, UINT32_MAX), frames))
                return nki_fail_errno(ft, NYK_ENOMEM,
                                      "FLAC ERROR creating the encoder seek table points"),
                       NYK_EOF;
            c.seek_table->is_last = false;
            blocks[num_metadata++] = c.seek_table.get();
        }
    }

    if (ft->oob.comments && *ft->oob.comments) {
        c.comments.reset(FLAC__metadata_object_new(FLAC__METADATA_TYPE_VORBIS_COMMENT));
        if (!c.comments)
            return nki_fail_errno(ft, NYK_ENOMEM, "out of memory"), NYK_EOF;
        /* libFLAC's decoder (flac's, ours) takes a block of more comments
         * for damage and refuses the whole file, so the rest stay out. */
        constexpr size_t max_comments = 100000;
        const size_t count = nyk_num_comments(ft->oob.comments);
        if (count > max_comments)
            nki_warn("FLAC files are read with at most %zu comments; the last %zu are left out",
                     max_comments, count - max_comments);
        for (char** t = ft->oob.comments; *t && t - ft->oob.comments < (ptrdiff_t)max_comments;
             ++t) {
            std::string text =
                std::strchr(*t, '=') ? std::string(*t) : "Comment=" + std::string(*t);
            FLAC__StreamMetadata_VorbisComment_Entry entry;
            entry.length = (FLAC__uint32)text.size();
            entry.entry = (FLAC__byte*)text.data();
            /* libFLAC refuses entries whose key or text is not legal (a
             * value that is not UTF-8, for one). */
            if (!FLAC__metadata_object_vorbiscomment_append_comment(c.comments.get(), entry, true))
                nki_warn("can't store comment `%s'", *t);
        }
        blocks[num_metadata++] = c.comments.get();
    }
    c.padding.reset(FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING));
    if (!c.padding)
        return nki_fail_errno(ft, NYK_ENOMEM, "out of memory"), NYK_EOF;
    c.padding->length = padding_bytes;
    blocks[num_metadata++] = c.padding.get();
    if (!FLAC__stream_encoder_set_metadata(enc, blocks, num_metadata))
        return nki_fail_errno(ft, NYK_ENOMEM, "out of memory"), NYK_EOF;

    FLAC__StreamEncoderInitStatus status = FLAC__stream_encoder_init_stream(
        enc, encoder_write, encoder_seek, encoder_tell, nullptr, ft);
    if (status != FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
        if (status == FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR)
            return nki_fail_errno(ft, NYK_EINVAL, "%s",
                                  FLAC__stream_encoder_get_resolved_state_string(enc)),
                   NYK_EOF;
        return nki_fail_errno(ft, NYK_EINVAL, "%s", FLAC__StreamEncoderInitStatusString[status]),
               NYK_EOF;
    }
    return NYK_SUCCESS;
}

int flac_startwrite(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    try {
        p->codec = new codec_t;
        int rc = startwrite_impl(ft, p);
        if (rc != NYK_SUCCESS)
            free_codec(p);
        return rc;
    } catch (...) {
        free_codec(p);
        nki_fail_errno(ft, NYK_ENOMEM, "out of memory");
        return NYK_EOF;
    }
}

/* Rounds to n bits, ties up, saturating (and counting) at the positive end
 * only: the negative end cannot overflow. */
template <unsigned n>
void to_width(const nyk_sample_t* in, FLAC__int32* out, size_t len, uint64_t& clips)
{
    constexpr int32_t h = (int32_t)1 << (31 - n);
    constexpr int32_t top = (int32_t)((1u << (n - 1)) - 1);
    uint64_t clipped = 0;
    for (size_t i = 0; i < len; ++i) {
        const int32_t x = in[i];
        const bool over = x > INT32_MAX - h;
        clipped += over;
        out[i] = over ? top : (FLAC__int32)((x + (over ? 0 : h)) >> (32 - n));
    }
    clips += clipped;
}

size_t flac_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* p = priv_of(ft);
    codec_t& c = *p->codec;
    FLAC__StreamEncoder* enc = c.encoder.get();
    try {
        if (c.decoded_samples.size() < len)
            c.decoded_samples.resize(len);
    } catch (...) {
        nki_fail_errno(ft, NYK_ENOMEM, "out of memory");
        return 0;
    }
    FLAC__int32* out = c.decoded_samples.data();
    switch (p->bits_per_sample) {
    case 8:
        to_width<8>(buf, out, len, ft->clips);
        break;
    case 16:
        to_width<16>(buf, out, len, ft->clips);
        break;
    default:
        to_width<24>(buf, out, len, ft->clips);
        break;
    }
    FLAC__stream_encoder_process_interleaved(enc, out, (uint32_t)(len / p->channels));
    if (FLAC__stream_encoder_get_state(enc) == FLAC__STREAM_ENCODER_OK)
        return len;
    if (ft->nyk_errno == 0)
        nki_fail_errno(ft, NYK_EINVAL, "%s", FLAC__stream_encoder_get_resolved_state_string(enc));
    return 0;
}

int flac_stopwrite(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    if (!p->codec)
        return NYK_SUCCESS;
    FLAC__StreamEncoder* enc = p->codec->encoder.get();
    const bool was_ok = FLAC__stream_encoder_get_state(enc) == FLAC__STREAM_ENCODER_OK;
    /* finish encodes the last frame and rewrites STREAMINFO and the seek
     * table; a failure there loses the end of the stream too. */
    const bool finished = FLAC__stream_encoder_finish(enc);
    free_codec(p);
    if (!was_ok || !finished) {
        nki_fail_errno(ft, NYK_EINVAL, "FLAC ERROR: failed to encode to end of stream");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

const char* const names[] = {"flac", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_FLAC, 8, 16, 24, 0, 0};

} // namespace

const nyk_format_handler_t* nki_flac_format_fn(void);
const nyk_format_handler_t* nki_flac_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Free Lossless Audio CODEC compressed audio",
        .names = names,
        .flags = NYK_FILE_COMMENTS,
        .startread = flac_startread,
        .read = flac_read,
        .stopread = flac_stopread,
        .startwrite = flac_startwrite,
        .write = flac_write,
        .stopwrite = flac_stopwrite,
        .seek = flac_seek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
        .compression_help = "libFLAC's presets, 0 (fastest) to 8 (smallest, the default)",
    };
    return &handler;
}
