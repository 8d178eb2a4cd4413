/* MPEG audio: layers I to III read through libmad; layer III written
 * through LAME and layer II (type names containing "2") through twolame.
 * Around the codecs: finding the first frame behind tags and junk, the
 * duration before decoding, frame-accurate seeking, the compression number,
 * and ID3 tags both ways. */
#include "codecs/mpeg_synth.h"
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "formats/id3.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <lame/lame.h>
#include <mad.h>
#include <memory>
#include <string>
#include <twolame.h>
#include <type_traits>
#include <vector>

namespace
{

/* The input buffer holds several of the largest frames (about 2.9 kB), so a
 * frame is never cut by the buffer end twice; larger buffers cost nothing
 * and mean fewer refills. */
constexpr size_t min_input_bytes = 65536;
/* Frames decoded, output discarded, before the frame a seek lands in: enough
 * to refill the bit reservoir (up to 511 bytes behind a frame, which at the
 * lowest bit rates spans a dozen frames) and the synthesis and overlap
 * state, so the samples after a seek equal those of a plain read. */
constexpr unsigned seek_preroll_frames = 16;
/* Frames scanned with one bit rate before the duration is extrapolated from
 * the file size, and before a seek jumps by the mean frame size. */
constexpr unsigned cbr_duration_frames = 25;
constexpr unsigned cbr_seek_frames = 64;
constexpr size_t lametag_bytes = 2880;
/* The synthesis filterbank's delay, in samples, on top of the encoder's
 * own: what a gapless decoder drops at the start beside the tag's delay. */
constexpr unsigned decoder_delay = 529;
constexpr size_t tag_padding = 128;

/* One libmad input: a stream over a buffer refilled from the file. */
struct mad_input {
    std::vector<unsigned char> buf;
    mad_stream stream{};
    bool guard_added = false; /* the end of the file has been reached */
    uint64_t buf_offset = 0;  /* file offset of buf[0] */
    uint64_t read_offset = 0; /* file offset of the next byte to read */

    explicit mad_input(size_t bytes) : buf(bytes + MAD_BUFFER_GUARD) { mad_stream_init(&stream); }
    ~mad_input() { mad_stream_finish(&stream); }
    mad_input(const mad_input&) = delete;
    mad_input& operator=(const mad_input&) = delete;

    /* Restarts reading at file offset `at` (the file is already there). */
    void restart(uint64_t at)
    {
        mad_stream_finish(&stream);
        mad_stream_init(&stream);
        guard_added = false;
        buf_offset = read_offset = at;
    }
    uint64_t offset_of(const unsigned char* p) const
    {
        return buf_offset + (uint64_t)(p - buf.data());
    }
};

/* Moves the unread bytes to the front and reads more behind them.  At the
 * end of the file, zero bytes are added once so that libmad decodes the
 * last frame.  False when nothing more can come. */
bool refill(nyk_format_t* ft, mad_input& in, bool skip_leading_zeros = false)
{
    if (in.guard_added)
        return false;
    size_t keep = 0;
    if (in.stream.next_frame && in.stream.buffer) {
        keep = (size_t)(in.stream.bufend - in.stream.next_frame);
        std::memmove(in.buf.data(), in.stream.next_frame, keep);
    }
    const size_t room = in.buf.size() - MAD_BUFFER_GUARD - keep;
    size_t got = room ? nki_readbuf(ft, in.buf.data() + keep, room) : 0;
    in.buf_offset = in.read_offset - keep;
    in.read_offset += got;
    size_t have = keep + got;
    if (got == 0) {
        std::memset(in.buf.data() + keep, 0, MAD_BUFFER_GUARD);
        have += MAD_BUFFER_GUARD;
        in.guard_added = true;
    }
    size_t start = 0;
    if (skip_leading_zeros)
        while (start < keep + got && in.buf[start] == 0)
            ++start;
    in.buf_offset += start;
    std::memmove(in.buf.data(), in.buf.data() + start, have - start);
    mad_stream_buffer(&in.stream, in.buf.data(), have - start);
    return true;
}

/* After a decoding error other than the end of the buffer: skips a tag at
 * the point where sync was lost.  False for an unrecoverable error. */
bool skip_tag_or_resync(mad_input& in)
{
    mad_stream& s = in.stream;
    if (!MAD_RECOVERABLE(s.error))
        return false;
    if (s.error == MAD_ERROR_LOSTSYNC && s.this_frame) {
        size_t tag = nki_id3_tag_size(s.this_frame, (size_t)(s.bufend - s.this_frame));
        if (tag > 0)
            mad_stream_skip(&s, tag);
    }
    return true;
}

/* What a Xing or Info frame says about the stream: its frame count and,
 * from the LAME extension behind it, the encoder's delay and padding. */
struct info_tag {
    unsigned long frames = 0; /* 0: not stated */
    bool gapless = false;     /* delay and padding are known */
    unsigned delay = 0, padding = 0;
};

/* Reads the Xing or Info header of the frame at s.this_frame (its header
 * decoded into h): true when the frame is one.  Encoders put it behind the
 * side information, with the CRC word counted or not, so both places are
 * looked at. */
bool read_info_tag(const mad_stream& s, const mad_header& h, info_tag* tag)
{
    *tag = info_tag{};
    if (h.layer != MAD_LAYER_III || !s.this_frame || s.next_frame <= s.this_frame)
        return false;
    const unsigned char* const end = s.next_frame;
    const unsigned nch = MAD_NCHANNELS(&h);
    const size_t side = (h.flags & MAD_FLAG_LSF_EXT) ? (nch == 1 ? 9 : 17) : (nch == 1 ? 17 : 32);
    auto be32 = [](const unsigned char* p) {
        return (unsigned long)p[0] << 24 | (unsigned long)p[1] << 16 | (unsigned long)p[2] << 8 |
               p[3];
    };
    const size_t crc = (h.flags & MAD_FLAG_PROTECTION) ? 2 : 0;
    for (size_t at : {4 + side, 4 + crc + side}) {
        const unsigned char* p = s.this_frame + at;
        if (end - p < 8 || (std::memcmp(p, "Xing", 4) != 0 && std::memcmp(p, "Info", 4) != 0))
            continue;
        const unsigned long flags = be32(p + 4);
        p += 8;
        const size_t fields[] = {4, 4, 100, 4}; /* frames, bytes, TOC, quality */
        for (unsigned i = 0; i < 4; ++i) {
            if (!(flags & (1ul << i)))
                continue;
            if (end - p < (ptrdiff_t)fields[i])
                return true;
            if (i == 0)
                tag->frames = be32(p);
            p += fields[i];
        }
        /* The encoder's name (9 bytes) and 12 bytes of levels and settings
         * come before delay and padding, 12 bits each. */
        if (end - p >= 24 && std::memcmp(p, "LAME", 4) == 0 && tag->frames) {
            tag->delay = (unsigned)p[21] << 4 | p[22] >> 4;
            tag->padding = (unsigned)(p[22] & 15) << 8 | p[23];
            tag->gapless = true;
        }
        return true;
    }
    return false;
}

unsigned samples_per_frame(const mad_header& h)
{
    if (h.layer == MAD_LAYER_I)
        return 384;
    if (h.layer == MAD_LAYER_III && (h.flags & MAD_FLAG_LSF_EXT))
        return 576;
    return 1152;
}

/* Buffers and codec state of one stream, owned through priv_t::codec. */
struct codec_t {
    /* reading */
    std::unique_ptr<mad_input> in;
    mad_frame frame{};
    mad_synth synth{}; /* used when the float filterbank is not available */
    bool mad_ready = false;
    std::unique_ptr<nki_mpeg_synth> fast[2];
    alignas(32) float pcm_out[2][1152]; /* the synthesised frame, full scale 1.0 */
    size_t pcm_length = 0;              /* frames in pcm_out */
    unsigned pcm_channels = 0;
    /* writing */
    std::vector<float> pcm;   /* interleaved (layer II) or left */
    std::vector<float> right; /* layer III stereo */
    std::vector<unsigned char> out;
    lame_global_flags* gfp = nullptr;
    twolame_options* opt = nullptr;

    codec_t() = default;
    codec_t(const codec_t&) = delete;
    codec_t& operator=(const codec_t&) = delete;
    ~codec_t()
    {
        if (mad_ready) {
            mad_synth_finish(&synth);
            mad_frame_finish(&frame);
        }
        if (gfp)
            lame_close(gfp);
        if (opt)
            twolame_close(&opt);
    }
};

struct priv_t {
    codec_t* codec;       /* owned; created by startread/startwrite */
    size_t cursamp;       /* next frame of the synthesised frame to hand out */
    uint64_t FrameCount;  /* audio frames decoded */
    uint64_t audio_start; /* file offset of the first audio frame */
    unsigned spf;         /* samples per frame of the first audio frame */
    unsigned long first_bitrate;
    nyk_bool mp2;
    nyk_bool vbr_tag; /* a VBR tag is written at close */
    nyk_bool ignore_length;
    uint64_t num_samples; /* per channel, given to LAME at start */
    /* Gapless reading (an encoder's tag gave delay and padding): frames of
     * the decoded stream before the first one handed out, frames handed
     * out in all (UINT64_MAX: no limit), and the position among them. */
    uint64_t skip_frames, total_frames, position;
    uint64_t skip_left; /* of skip_frames, still to drop */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv); }

void free_codec(priv_t* p)
{
    delete p->codec;
    p->codec = nullptr;
}

uint64_t stream_length(nyk_format_t* ft)
{
    uint64_t n = nki_filelength(ft);
    if (n || !ft->seekable || !ft->fp)
        return n;
    /* Memory buffers have no file status; ask the stream itself. */
    off_t here = ftello(ft->fp);
    if (here < 0 || fseeko(ft->fp, 0, SEEK_END) != 0)
        return 0;
    off_t end = ftello(ft->fp);
    fseeko(ft->fp, here, SEEK_SET);
    return end > 0 ? (uint64_t)end : 0;
}

size_t input_bytes() { return std::max(nyk_get_globals()->bufsiz, min_input_bytes); }

/* ------------------------------------------------------------------------
 * Duration
 * ---------------------------------------------------------------------- */

/* Samples per channel before decoding: from a Xing or Info frame count,
 * by extrapolating the first frames of one bit rate to the file size, or by
 * counting every frame.  Reads the file from its start; the caller rewinds
 * afterwards.  0 when no frame is found. */
uint64_t mp3_duration(nyk_format_t* ft)
{
    nki_rewind(ft);
    mad_input in(input_bytes());
    in.restart(0);
    mad_header header;
    mad_header_init(&header);
    mad_frame frame;
    mad_frame_init(&frame);
    bool first = true;
    uint64_t frames = 0, samples = 0, bytes = 0, lead = 0;
    unsigned long bitrate = 0;
    bool one_bitrate = true;
    const uint64_t file_bytes = stream_length(ft);
    uint64_t result = 0;
    bool done = false;
    if (!refill(ft, in, true))
        done = true;
    while (!done) {
        int rc =
            first ? mad_frame_decode(&frame, &in.stream) : mad_header_decode(&header, &in.stream);
        if (rc == -1) {
            if (in.stream.error == MAD_ERROR_BUFLEN) {
                if (!refill(ft, in))
                    break;
                continue;
            }
            if (in.stream.error == MAD_ERROR_LOSTSYNC && in.stream.this_frame &&
                nki_id3_tag_size(in.stream.this_frame,
                                 (size_t)(in.stream.bufend - in.stream.this_frame)) > 0) {
                skip_tag_or_resync(in);
                continue;
            }
            if (MAD_RECOVERABLE(in.stream.error)) {
                /* A damaged first frame is no reason to stop looking. */
                if (in.stream.error == MAD_ERROR_LOSTSYNC)
                    nki_warn("MAD lost sync");
                else if (!first)
                    nki_warn("recoverable MAD error");
                continue;
            }
            nki_warn("unrecoverable MAD error");
            break;
        }
        const mad_header& h = first ? frame.header : header;
        const uint64_t frame_bytes = (uint64_t)(in.stream.next_frame - in.stream.this_frame);
        if (first) {
            first = false;
            lead = in.offset_of(in.stream.this_frame);
            info_tag tag;
            if (read_info_tag(in.stream, h, &tag)) {
                if (const unsigned long n = tag.frames) {
                    nki_debug("got exact duration from XING frame count (%lu)", n);
                    result = (uint64_t)n * samples_per_frame(h);
                    done = true;
                    break;
                }
                /* The tag frame holds no audio. */
                lead += frame_bytes;
                continue;
            }
        }
        ++frames;
        samples += samples_per_frame(h);
        bytes += frame_bytes;
        if (frames == 1)
            bitrate = h.bitrate;
        else if (h.bitrate != bitrate)
            one_bitrate = false;
        if (frames == cbr_duration_frames && one_bitrate && file_bytes > lead) {
            result =
                (uint64_t)((double)(file_bytes - lead) / (double)bytes * (double)samples + 0.5);
            nki_debug("got approx. duration by CBR extrapolation");
            done = true;
        }
    }
    if (!done) {
        nki_debug("got exact duration by scan to EOF (frames=%lu leftover=%lu)",
                  (unsigned long)frames, (unsigned long)(in.stream.bufend - in.stream.next_frame));
        result = samples;
    }
    mad_frame_finish(&frame);
    mad_header_finish(&header);
    nki_rewind(ft);
    return result;
}

/* ------------------------------------------------------------------------
 * Reading
 * ---------------------------------------------------------------------- */

/* ------------------------------------------------------------------------
 * Headroom
 *
 * libmad requantises layer III into 4.28 fixed point, and values from 8
 * up wrap around instead of saturating: a loud stream whose frames decode
 * beyond full scale (which other decoders clip) comes out as noise at full
 * scale.  So every layer III frame is decoded with its global gain lowered
 * by 4 steps per bit of headroom (each step is 2^(1/4), so every value is
 * exactly 2^-headroom_bits as large, overlap and bit reservoir included),
 * and the synthesis, in float, scales it back.  The bits given up leave 24
 * fraction bits, far finer than any output precision.
 * ---------------------------------------------------------------------- */

constexpr int headroom_bits = 4;

/* The fraction bits the decoded subband samples of this frame carry. */
int fraction_bits(const mad_header& h)
{
    return h.layer == MAD_LAYER_III ? MAD_F_FRACBITS - headroom_bits : MAD_F_FRACBITS;
}

/* The side information of the layer III frame whose header was just
 * decoded, with the global gain of every granule lowered; the original
 * bytes are kept to be put back once libmad has read them, so the buffer
 * always holds the file's bytes. */
class lowered_gain
{
  public:
    lowered_gain(mad_stream& s, mad_header& h)
    {
        if (h.layer != MAD_LAYER_III)
            return;
        const bool lsf = h.flags & MAD_FLAG_LSF_EXT;
        const unsigned nch = MAD_NCHANNELS(&h);
        const unsigned granules = lsf ? 1 : 2;
        /* main_data_begin, private bits and (MPEG-1) scfsi come first; a
         * granule's part2_3_length and big_values precede its gain. */
        const unsigned head = lsf ? 8 + (nch == 1 ? 1 : 2) : 9 + (nch == 1 ? 5 : 3) + 4 * nch;
        const unsigned per_channel = lsf ? 63 : 59, gain_at = 12 + 9;
        len_ = lsf ? (nch == 1 ? 9 : 17) : (nch == 1 ? 17 : 32);
        at_ = const_cast<unsigned char*>(s.this_frame) + 4 +
              ((h.flags & MAD_FLAG_PROTECTION) ? 2 : 0);
        if (at_ + len_ > s.bufend) {
            len_ = 0;
            return;
        }
        std::memcpy(saved_, at_, len_);
        mad_bitptr crc_from;
        mad_bit_init(&crc_from, at_);
        const bool crc_was_right = (h.flags & MAD_FLAG_PROTECTION) &&
                                   mad_bit_crc(crc_from, len_ * 8, h.crc_check) == h.crc_target;
        for (unsigned g = 0; g < granules * nch; ++g) {
            const unsigned bit = head + g * per_channel + gain_at;
            unsigned gain = 0;
            for (unsigned i = 0; i < 8; ++i)
                gain = gain << 1 | ((at_[(bit + i) / 8] >> (7 - (bit + i) % 8)) & 1);
            /* Gains this low scale values below the last fraction bit. */
            gain = gain > 4 * headroom_bits ? gain - 4 * headroom_bits : 0;
            for (unsigned i = 0; i < 8; ++i) {
                unsigned char& b = at_[(bit + i) / 8];
                const unsigned shift = 7 - (bit + i) % 8;
                b = (unsigned char)((b & ~(1u << shift)) | (((gain >> (7 - i)) & 1) << shift));
            }
        }
        /* A damaged frame must stay damaged, a sound one sound. */
        if (crc_was_right)
            h.crc_target = mad_bit_crc(crc_from, len_ * 8, h.crc_check);
    }
    ~lowered_gain()
    {
        if (len_)
            std::memcpy(at_, saved_, len_);
    }
    lowered_gain(const lowered_gain&) = delete;
    lowered_gain& operator=(const lowered_gain&) = delete;

  private:
    unsigned char* at_ = nullptr;
    unsigned len_ = 0;
    unsigned char saved_[32] = {};
};

/* mad_frame_decode, with the headroom above. */
int decode_frame(mad_frame& frame, mad_stream& stream)
{
    if (mad_header_decode(&frame.header, &stream) == -1)
        return -1;
    lowered_gain lowered(stream, frame.header);
    frame.header.flags |= MAD_FLAG_INCOMPLETE;
    return mad_frame_decode(&frame, &stream);
}

/* ------------------------------------------------------------------------
 * Synthesis
 *
 * libmad's fixed-point filterbank takes half of its decoding time; the
 * same filterbank in float is several times faster.  Its window is measured
 * from libmad itself once (the response to one subband impulse gives each
 * coefficient), so the scale is libmad's by construction, and a check on
 * random subband samples must then agree with libmad's output, else libmad
 * keeps synthesising.
 * ---------------------------------------------------------------------- */

struct synth_window {
    bool ok = false;
    float d[nki_mpeg_synth::window_size] = {};
};

synth_window measure_window()
{
    synth_window w;
    mad_frame f;
    mad_frame_init(&f);
    f.header.layer = MAD_LAYER_III;
    f.header.mode = MAD_MODE_SINGLE_CHANNEL;
    f.header.flags = 0;
    f.header.samplerate = 44100;
    f.options = 0;
    mad_synth s;
    const double unit = std::ldexp(1.0, -MAD_F_FRACBITS);
    double best[nki_mpeg_synth::window_size] = {};
    for (int k = 0; k < 32; ++k) {
        std::memset(f.sbsample, 0, sizeof f.sbsample);
        f.sbsample[0][0][k] = MAD_F_ONE;
        mad_synth_init(&s);
        mad_synth_frame(&s, &f);
        /* An impulse in slot 0 reaches output slot t through one window
         * coefficient per output: D[64 i + j] times V[j] for t = 2 i, and
         * D[64 i + 32 + j] times V[32 + j] for t = 2 i + 1. */
        for (int t = 0; t < 16; ++t)
            for (int j = 0; j < 32; ++j) {
                const int v = (t & 1) ? 32 + j : j;
                const int idx = 64 * (t / 2) + ((t & 1) ? 32 : 0) + j;
                const double n = std::cos(M_PI * (16 + v) * (2 * k + 1) / 64.0);
                if (std::fabs(n) > best[idx]) {
                    best[idx] = std::fabs(n);
                    w.d[idx] = (float)(s.pcm.samples[0][32 * t + j] * unit / n);
                }
            }
        mad_synth_finish(&s);
    }
    /* V[16] is zero for every input, so its coefficients never count. */
    for (size_t i = 0; i < nki_mpeg_synth::window_size; ++i)
        if (best[i] < 0.5)
            w.d[i] = 0;

    /* Both filterbanks on the same random subband samples, three frames so
     * that the history counts. */
    nki_mpeg_synth mine(w.d);
    mad_synth_init(&s);
    uint32_t x = 12345;
    double worst = 0;
    float out[1152];
    for (int frame = 0; frame < 3; ++frame) {
        for (int t = 0; t < 36; ++t)
            for (int k = 0; k < 32; ++k) {
                x = x * 1664525u + 1013904223u;
                f.sbsample[0][t][k] = (mad_fixed_t)((int32_t)x >> 4) / (k + 1);
            }
        mad_synth_frame(&s, &f);
        mine.run(f.sbsample[0], 36, MAD_F_FRACBITS, out);
        for (int i = 0; i < 1152; ++i)
            worst = std::max(worst, std::fabs(out[i] - s.pcm.samples[0][i] * unit));
    }
    mad_synth_finish(&s);
    mad_frame_finish(&f);
    /* libmad's own rounding is near 2^-28 per step; a wrong window shows as
     * errors of the order of the signal. */
    w.ok = worst < 1e-5;
    return w;
}

const synth_window& window()
{
    static const synth_window w = measure_window();
    return w;
}

/* The decoded frame through the filterbank into pcm_out. */
void synthesise(codec_t& c)
{
    const mad_header& h = c.frame.header;
    const unsigned channels = MAD_NCHANNELS(&h);
    const unsigned slots = MAD_NSBSAMPLES(&h);
    if (window().ok) {
        for (unsigned ch = 0; ch < channels; ++ch) {
            if (!c.fast[ch])
                c.fast[ch] = std::make_unique<nki_mpeg_synth>(window().d);
            c.fast[ch]->run(c.frame.sbsample[ch], slots, fraction_bits(h), c.pcm_out[ch]);
        }
        c.pcm_length = 32 * slots;
        c.pcm_channels = channels;
        return;
    }
    mad_synth_frame(&c.synth, &c.frame);
    const mad_pcm& pcm = c.synth.pcm;
    const float unit = std::ldexp(1.0f, -fraction_bits(h));
    for (unsigned ch = 0; ch < pcm.channels; ++ch)
        for (unsigned i = 0; i < pcm.length; ++i)
            c.pcm_out[ch][i] = (float)pcm.samples[ch][i] * unit;
    c.pcm_length = pcm.length;
    c.pcm_channels = pcm.channels;
}

void reset_synthesis(codec_t& c)
{
    mad_synth_finish(&c.synth);
    mad_synth_init(&c.synth);
    for (auto& f : c.fast)
        if (f)
            f->reset();
    c.pcm_length = 0;
}

enum class next_result { frame, end, error };

/* Errors from this value on come after the frame header was read: the frame
 * is there (and passed) but its audio is damaged. */
constexpr int first_frame_level_error = 0x0200;

/* Decodes the next frame into frame (and synth when synthesise).  Tags and
 * lost sync in the stream are skipped.  With keep_damaged, a frame whose
 * header is sound but whose audio is damaged is muted and kept, so that the
 * timeline holds (what follows a seek, the durations counted from headers);
 * otherwise it is skipped. */
next_result decode_next(nyk_format_t* ft, codec_t& c, bool synthesise, bool keep_damaged = true)
{
    mad_input& in = *c.in;
    for (;;) {
        if (decode_frame(c.frame, in.stream) == 0)
            break;
        if (in.stream.error == MAD_ERROR_BUFLEN) {
            if (!refill(ft, in)) {
                nki_debug("nyk_mp3_input EOF");
                return next_result::end;
            }
            continue;
        }
        if (keep_damaged && MAD_RECOVERABLE(in.stream.error) &&
            in.stream.error >= first_frame_level_error) {
            mad_frame_mute(&c.frame);
            break;
        }
        if (!skip_tag_or_resync(in)) {
            nki_report("unrecoverable frame level error (%s).", mad_stream_errorstr(&in.stream));
            return next_result::error;
        }
    }
    if (synthesise)
        ::synthesise(c);
    return next_result::frame;
}

int startread_impl(nyk_format_t* ft)
{
    priv_t* p = priv_of(ft);
    p->ignore_length = ft->signal.length == NYK_LENGTH_IGNORE ? nyk_true : nyk_false;
    ft->signal.length = 0;
    uint64_t length_ms = 0, length_frames = 0;
    if (ft->seekable) {
        nki_id3_read_tag(ft, nyk_true);
        nki_rewind(ft);
        length_ms = ft->signal.length;
        ft->signal.length = 0;
        if (!p->ignore_length && !length_ms)
            length_frames = mp3_duration(ft);
    }

    auto owned = std::make_unique<codec_t>();
    codec_t& c = *owned;
    c.in = std::make_unique<mad_input>(input_bytes());
    mad_frame_init(&c.frame);
    mad_synth_init(&c.synth);
    c.mad_ready = true;
    ft->encoding.encoding = NYK_ENCODING_MP3;

    c.in->restart(nki_tell(ft));
    if (!refill(ft, *c.in, true) || nki_error(ft)) {
        nki_fail_errno(ft, NYK_EOF, "No valid MP3 frame found");
        return NYK_EOF;
    }
    /* The first frame that decodes; a Xing or Info frame before the audio
     * is a tag, not sound. */
    info_tag tag;
    for (bool tag_frame_allowed = true;;) {
        next_result r = decode_next(ft, c, false, false);
        if (r != next_result::frame) {
            nki_fail_errno(ft, NYK_EOF, "No valid MP3 frame found");
            return NYK_EOF;
        }
        if (tag_frame_allowed && read_info_tag(c.in->stream, c.frame.header, &tag)) {
            tag_frame_allowed = false;
            continue;
        }
        break;
    }
    const mad_header& h = c.frame.header;
    p->skip_frames = 0;
    p->total_frames = UINT64_MAX;
    if (tag.frames) {
        /* The frame count is exact for what decodes; an ID3 length is the
         * encoder's input length, which leaves out the codec's delay and so
         * would cut off the end. */
        length_ms = 0;
        length_frames = (uint64_t)tag.frames * samples_per_frame(h);
        /* A tag that would cut away everything is damaged: all is kept. */
        const uint64_t cut = (uint64_t)tag.delay + tag.padding;
        if (tag.gapless && cut < length_frames) {
            /* The encoder's input exactly: its delay and the filterbank's
             * dropped at the start, its padding at the end. */
            p->skip_frames = (uint64_t)tag.delay + decoder_delay;
            length_frames -= cut;
            if (!p->ignore_length)
                p->total_frames = length_frames;
            nki_debug("gapless: encoder delay %u, padding %u", tag.delay, tag.padding);
        }
    }
    p->skip_left = p->skip_frames;
    p->position = 0;
    if ((unsigned)h.mode > 3) {
        nki_fail_errno(ft, NYK_EFMT, "Cannot determine number of channels");
        return NYK_EOF;
    }
    p->audio_start = c.in->offset_of(c.in->stream.this_frame);
    p->spf = samples_per_frame(h);
    p->first_bitrate = h.bitrate;
    p->FrameCount = 1;
    synthesise(c);

    ft->signal.channels = h.mode == MAD_MODE_SINGLE_CHANNEL ? 1 : 2;
    ft->signal.precision = 16;
    ft->signal.rate = h.samplerate;
    if (p->ignore_length)
        ft->signal.length = 0;
    else if (length_ms)
        ft->signal.length = (uint64_t)std::llround(ft->signal.rate * (double)length_ms / 1000.0) *
                            ft->signal.channels;
    else
        ft->signal.length = length_frames * ft->signal.channels;
    p->cursamp = 0;
    p->codec = owned.release();
    return NYK_SUCCESS;
}

int mp3_startread(nyk_format_t* ft) noexcept
{
    try {
        int rc = startread_impl(ft);
        if (rc != NYK_SUCCESS)
            free_codec(priv_of(ft));
        return rc;
    } catch (...) {
        free_codec(priv_of(ft));
        nki_fail_errno(ft, NYK_ENOMEM, "out of memory");
        return NYK_EOF;
    }
}

size_t mp3_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* p = priv_of(ft);
    if (!p->codec)
        return 0;
    codec_t& c = *p->codec;
    const unsigned ch = ft->signal.channels;
    const size_t frames_wanted = (size_t)std::min<uint64_t>(
        len / ch, p->total_frames - std::min(p->total_frames, p->position));
    size_t done = 0;
    uint64_t clips = 0;
    while (done < frames_wanted) {
        if (p->cursamp >= c.pcm_length) {
            if (decode_next(ft, c, true) != next_result::frame)
                break;
            ++p->FrameCount;
            p->cursamp = 0;
            continue;
        }
        if (p->skip_left) {
            const size_t n = (size_t)std::min<uint64_t>(p->skip_left, c.pcm_length - p->cursamp);
            p->cursamp += n;
            p->skip_left -= n;
            continue;
        }
        const size_t n = std::min<size_t>(frames_wanted - done, c.pcm_length - p->cursamp);
        nyk_sample_t* out = buf + done * ch;
        const float* left = c.pcm_out[0] + p->cursamp;
        if (ch == 1) {
            for (size_t i = 0; i < n; ++i)
                out[i] = nyk_f32_to_sample(left[i], clips);
        } else {
            /* A damaged stream may switch to one channel midway. */
            const float* right = c.pcm_out[c.pcm_channels > 1 ? 1 : 0] + p->cursamp;
            for (size_t i = 0; i < n; ++i) {
                out[2 * i] = nyk_f32_to_sample(left[i], clips);
                out[2 * i + 1] = nyk_f32_to_sample(right[i], clips);
            }
        }
        p->cursamp += n;
        done += n;
    }
    p->position += done;
    ft->clips += clips;
    return done * ch;
}

int mp3_stopread(nyk_format_t* ft) noexcept
{
    free_codec(priv_of(ft));
    return NYK_SUCCESS;
}

/* Scans frame headers from the first audio frame up to audio frame `index`,
 * leaving the stream at it.  After a run of frames of one bit rate it jumps
 * there by the mean frame size.  False at the end of the input. */
bool scan_to_frame(nyk_format_t* ft, priv_t* p, uint64_t index)
{
    mad_input& in = *p->codec->in;
    mad_header header;
    mad_header_init(&header);
    uint64_t count = 0, bytes = 0;
    bool one_bitrate = true, jumped = false;
    bool ok = false;
    for (;;) {
        if (count == index) {
            ok = true;
            break;
        }
        if (mad_header_decode(&header, &in.stream) == -1) {
            if (in.stream.error == MAD_ERROR_BUFLEN) {
                if (!refill(ft, in))
                    break;
                continue;
            }
            if (!skip_tag_or_resync(in)) {
                nki_warn("unrecoverable MAD error");
                break;
            }
            continue;
        }
        ++count;
        bytes += (uint64_t)(in.stream.next_frame - in.stream.this_frame);
        if (header.bitrate != p->first_bitrate)
            one_bitrate = false;
        if (!jumped && one_bitrate && count == cbr_seek_frames && index > count + 1) {
            /* Constant bit rate: frame k starts k mean frame sizes in.  The
             * mean is taken from the header rather than the frames seen, as
             * the padding pattern makes any finite average drift; the frames
             * seen only confirm it.  Landing half a frame early, the sync
             * search then finds frame `index` itself. */
            const double mean =
                (double)p->spf / 8.0 * (double)header.bitrate / (double)header.samplerate;
            if (std::fabs(mean - (double)bytes / (double)count) > 1.0)
                continue;
            const uint64_t at = p->audio_start + (uint64_t)(mean * (double)index - mean / 2);
            if (nki_seeki(ft, (int64_t)at, SEEK_SET) != NYK_SUCCESS)
                break;
            in.restart(at);
            if (!refill(ft, in))
                break;
            jumped = true;
            count = index;
        }
    }
    mad_header_finish(&header);
    if (!ok)
        nki_debug("seek failure. unexpected EOF (frames=%lu leftover=%lu)", (unsigned long)count,
                  (unsigned long)(in.stream.bufend - in.stream.next_frame));
    return ok;
}

int mp3_seek(nyk_format_t* ft, uint64_t offset) noexcept
{
    priv_t* p = priv_of(ft);
    if (!p->codec || !p->spf)
        return NYK_EOF;
    codec_t& c = *p->codec;
    const uint64_t wanted = offset / ft->signal.channels;
    if (wanted > p->total_frames)
        return NYK_EOF;
    /* The decoded stream's frame, the dropped start included. */
    const uint64_t t = wanted + p->skip_frames;
    const uint64_t target = t / p->spf;
    const uint64_t first = target > seek_preroll_frames ? target - seek_preroll_frames : 0;

    if (nki_seeki(ft, (int64_t)p->audio_start, SEEK_SET) != NYK_SUCCESS)
        return NYK_EOF;
    mad_frame_finish(&c.frame);
    mad_frame_init(&c.frame);
    reset_synthesis(c);
    c.in->restart(p->audio_start);
    p->cursamp = 0;
    if (!refill(ft, *c.in) || !scan_to_frame(ft, p, first))
        return NYK_EOF;
    for (uint64_t i = first; i <= target; ++i) {
        if (decode_next(ft, c, true) != next_result::frame) {
            nki_debug("seek failure. unexpected EOF (frames=%lu leftover=%lu)", (unsigned long)i,
                      0ul);
            c.pcm_length = 0;
            return NYK_EOF;
        }
    }
    p->FrameCount = target + 1;
    p->cursamp = (size_t)(t % p->spf);
    if (p->cursamp > c.pcm_length)
        p->cursamp = c.pcm_length;
    p->skip_left = 0;
    p->position = wanted;
    return NYK_SUCCESS;
}

/* ------------------------------------------------------------------------
 * Writing
 * ---------------------------------------------------------------------- */

void vformat(void (*emit)(const char*), const char* fmt, va_list ap)
{
    char text[512];
    vsnprintf(text, sizeof text, fmt, ap);
    size_t n = std::strlen(text);
    while (n && (text[n - 1] == '\n' || text[n - 1] == '\r'))
        text[--n] = 0;
    if (n)
        emit(text);
}

void lame_error(const char* fmt, va_list ap)
{
    vformat([](const char* t) { nki_fail("%s", t); }, fmt, ap);
}
void lame_debug(const char* fmt, va_list ap)
{
    vformat([](const char* t) { nki_debug("%s", t); }, fmt, ap);
}
void lame_msg(const char* fmt, va_list ap)
{
    vformat([](const char* t) { nki_report("%s", t); }, fmt, ap);
}

bool is_ascii(const char* s)
{
    for (; *s; ++s)
        if ((unsigned char)*s >= 0x80)
            return false;
    return true;
}

/* UTF-8 to zero-terminated UTF-16 with a byte-order mark, as LAME's
 * Unicode tag calls take it.  Malformed bytes become U+FFFD. */
std::vector<unsigned short> utf16(const char* s)
{
    std::vector<unsigned short> out{0xFEFF};
    const unsigned char* u = reinterpret_cast<const unsigned char*>(s);
    while (*u) {
        uint32_t cp;
        int extra;
        if (*u < 0x80) {
            cp = *u;
            extra = 0;
        } else if ((*u & 0xE0) == 0xC0) {
            cp = *u & 0x1F;
            extra = 1;
        } else if ((*u & 0xF0) == 0xE0) {
            cp = *u & 0x0F;
            extra = 2;
        } else if ((*u & 0xF8) == 0xF0) {
            cp = *u & 0x07;
            extra = 3;
        } else {
            cp = 0xFFFD;
            extra = 0;
        }
        ++u;
        for (int i = 0; i < extra; ++i, ++u) {
            if ((*u & 0xC0) != 0x80) {
                cp = 0xFFFD;
                break;
            }
            cp = (cp << 6) | (*u & 0x3F);
        }
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000))
            cp = 0xFFFD;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back((unsigned short)(0xD800 + (cp >> 10)));
            out.push_back((unsigned short)(0xDC00 + (cp & 0x3FF)));
        } else
            out.push_back((unsigned short)cp);
    }
    out.push_back(0);
    return out;
}

/* The stream's comments as ID3 frames.  Comments stay UTF-8 inside the
 * system; LAME's plain calls take Latin-1, so other text goes through its
 * Unicode calls. */
void set_tags(nyk_format_t* ft, lame_global_flags* gfp)
{
    struct text_field {
        const char* key;
        const char* frame;
        void (*set)(lame_global_flags*, const char*);
    };
    static const text_field fields[] = {
        {"Title", "TIT2", id3tag_set_title},
        {"Artist", "TPE1", id3tag_set_artist},
        {"Album", "TALB", id3tag_set_album},
        {"Year", "TYER", id3tag_set_year},
    };
    nyk_comments_t comments = ft->oob.comments;
    id3tag_init(gfp);
    id3tag_set_pad(gfp, tag_padding);
    for (const text_field& f : fields) {
        const char* v = nyk_find_comment(comments, f.key);
        if (!v)
            continue;
        if (is_ascii(v))
            f.set(gfp, v);
        else
            id3tag_set_textinfo_utf16(gfp, f.frame, utf16(v).data());
    }
    if (const char* v = nyk_find_comment(comments, "Tracknumber"))
        id3tag_set_track(gfp, v);
    if (const char* v = nyk_find_comment(comments, "Comment")) {
        if (is_ascii(v))
            id3tag_set_comment(gfp, v);
        else {
            static const unsigned short empty[] = {0xFEFF, 0};
            id3tag_set_comment_utf16(gfp, "eng", empty, utf16(v).data());
        }
    }
    if (const char* v = nyk_find_comment(comments, "Genre")) {
        if (id3tag_set_genre(gfp, v) != 0)
            nki_warn("\"%s\" is not a recognized ID3v1 genre.", v);
    }
    if (const char* v = nyk_find_comment(comments, "Discnumber")) {
        std::string field = std::string("TPOS=") + v;
        id3tag_set_fieldvalue(gfp, field.c_str());
    }
}

size_t out_bytes_for(size_t frames) { return 5 * ((frames + 3) / 4) + 7200; }

int startwrite_impl(nyk_format_t* ft)
{
    priv_t* p = priv_of(ft);
    if (ft->encoding.encoding != NYK_ENCODING_MP3) {
        if (ft->encoding.encoding)
            nki_report("Encoding forced to MP2/MP3");
        ft->encoding.encoding = NYK_ENCODING_MP3;
    }
    p->mp2 = std::strchr(ft->filetype ? ft->filetype : "", '2') ? nyk_true : nyk_false;
    const char* name = p->mp2 ? "MP2" : "MP3";

    auto owned = std::make_unique<codec_t>();
    codec_t& c = *owned;
    const size_t bufsiz = nyk_get_globals()->bufsiz;
    const unsigned ch0 = ft->signal.channels ? ft->signal.channels : 1;
    c.out.resize(out_bytes_for(bufsiz / ch0));
    c.pcm.resize(bufsiz);

    if (p->mp2) {
        c.opt = twolame_init();
        if (!c.opt) {
            nki_fail_errno(ft, NYK_EOF, "Initialization of Twolame library failed");
            return NYK_EOF;
        }
    } else {
        c.gfp = lame_init();
        if (!c.gfp) {
            nki_fail_errno(ft, NYK_EOF, "Initialization of LAME library failed");
            return NYK_EOF;
        }
        lame_set_errorf(c.gfp, lame_error);
        lame_set_debugf(c.gfp, lame_debug);
        lame_set_msgf(c.gfp, lame_msg);
        p->num_samples = ft->signal.length == NYK_LENGTH_IGNORE || !ft->signal.channels
                             ? 0
                             : ft->signal.length / ft->signal.channels;
        lame_set_num_samples(c.gfp,
                             p->num_samples > 0xFFFFFFFFu ? 0 : (unsigned long)p->num_samples);
    }

    ft->signal.precision = 24;
    if (ft->signal.channels) {
        int rc = p->mp2 ? twolame_set_num_channels(c.opt, (int)ft->signal.channels)
                        : lame_set_num_channels(c.gfp, (int)ft->signal.channels);
        if (rc < 0 || ft->signal.channels > 2) {
            nki_fail_errno(ft, NYK_EFMT, "Unsupported number of channels");
            return NYK_EOF;
        }
    } else {
        ft->signal.channels =
            (unsigned)(p->mp2 ? twolame_get_num_channels(c.opt) : lame_get_num_channels(c.gfp));
    }
    const int rate = (int)ft->signal.rate;
    if (p->mp2) {
        twolame_set_in_samplerate(c.opt, rate);
        twolame_set_out_samplerate(c.opt, rate);
    } else {
        lame_set_in_samplerate(c.gfp, rate);
        lame_set_out_samplerate(c.gfp, rate);
        set_tags(ft, c.gfp);
    }

    const double cmp = ft->encoding.compression;
    nki_debug("-C option is %f", cmp);
    if (!std::isfinite(cmp)) {
        nki_report("using %s encoding defaults", name);
    } else {
        const double whole = std::floor(std::fabs(cmp));
        const double fraction = std::fabs(cmp) - whole;
        const int q = fraction != 0 ? (int)std::lround(fraction * 10) : -1;
        const int iwhole = whole > 100000 ? 100000 : (int)whole;
        if (cmp < 0.5) {
            if (p->mp2) {
                nki_fail_errno(ft, NYK_EFMT,
                               "Variable bitrate encoding not supported for MP2 audio");
                return NYK_EOF;
            }
            if (lame_get_VBR(c.gfp) == vbr_off)
                lame_set_VBR(c.gfp, vbr_default);
            if (ft->seekable)
                p->vbr_tag = nyk_true;
            else
                nki_warn("unable to write VBR tag because we can't seek");
            if (lame_set_VBR_q(c.gfp, iwhole) < 0 || iwhole > 9) {
                nki_fail_errno(ft, NYK_EFMT,
                               "lame_set_VBR_q(%d) failed (should be between 0 and 9)", iwhole);
                return NYK_EOF;
            }
            nki_report("lame_set_VBR_q(%d)", iwhole);
        } else {
            int rc = p->mp2 ? twolame_set_brate(c.opt, iwhole) : lame_set_brate(c.gfp, iwhole);
            if (rc < 0) {
                nki_fail_errno(ft, NYK_EFMT, "%slame_set_brate(%d) failed", p->mp2 ? "two" : "",
                               iwhole);
                return NYK_EOF;
            }
            nki_report("%slame_set_brate(%d)", p->mp2 ? "two" : "", iwhole);
        }
        if (q < 0 || p->mp2) {
            nki_report("using %s default quality", name);
        } else {
            if (lame_set_quality(c.gfp, q) < 0) {
                nki_fail_errno(ft, NYK_EFMT, "lame_set_quality(%d) failed", q);
                return NYK_EOF;
            }
            nki_report("lame_set_quality(%d)", q);
        }
    }

    if (p->mp2) {
        if (twolame_init_params(c.opt) != 0) {
            nki_fail_errno(ft, NYK_EOF, "Twolame initialization failed");
            return NYK_EOF;
        }
    } else {
        /* Constant bit rate files get the tag frame too (as an "Info"
         * frame) when it can be filled in at close: its frame count gives
         * readers the exact length, where the ID3 length alone (the input's
         * length, without the codec's delay) would cut off the end. */
        if (ft->seekable)
            p->vbr_tag = nyk_true;
        lame_set_bWriteVbrTag(c.gfp, p->vbr_tag ? 1 : 0);
        if (lame_init_params(c.gfp) < 0) {
            nki_fail_errno(ft, NYK_EOF, "LAME initialization failed");
            return NYK_EOF;
        }
    }
    p->codec = owned.release();
    return NYK_SUCCESS;
}

int mp3_startwrite(nyk_format_t* ft) noexcept
{
    try {
        int rc = startwrite_impl(ft);
        if (rc != NYK_SUCCESS)
            free_codec(priv_of(ft));
        return rc;
    } catch (...) {
        free_codec(priv_of(ft));
        nki_fail_errno(ft, NYK_ENOMEM, "out of memory");
        return NYK_EOF;
    }
}

size_t write_impl(nyk_format_t* ft, const nyk_sample_t* buf, size_t samp)
{
    priv_t* p = priv_of(ft);
    codec_t& c = *p->codec;
    const unsigned ch = ft->signal.channels;
    const size_t n = samp / ch;
    samp = n * ch;
    if (c.out.size() < out_bytes_for(n))
        c.out.resize(out_bytes_for(n));
    uint64_t clips = 0;
    int bytes;
    if (p->mp2) {
        if (c.pcm.size() < samp)
            c.pcm.resize(samp);
        for (size_t i = 0; i < samp; ++i)
            c.pcm[i] = nyk_sample_to_f32(buf[i], clips);
        bytes = twolame_encode_buffer_float32_interleaved(c.opt, c.pcm.data(), (int)n, c.out.data(),
                                                          (int)c.out.size());
    } else {
        if (c.pcm.size() < n)
            c.pcm.resize(n);
        if (ch == 2) {
            if (c.right.size() < n)
                c.right.resize(n);
            for (size_t i = 0; i < n; ++i) {
                c.pcm[i] = nyk_sample_to_f32(buf[2 * i], clips) * 32768.0f;
                c.right[i] = nyk_sample_to_f32(buf[2 * i + 1], clips) * 32768.0f;
            }
        } else {
            for (size_t i = 0; i < n; ++i)
                c.pcm[i] = nyk_sample_to_f32(buf[i], clips) * 32768.0f;
        }
        bytes = lame_encode_buffer_float(c.gfp, c.pcm.data(), ch == 2 ? c.right.data() : nullptr,
                                         (int)n, c.out.data(), (int)c.out.size());
    }
    ft->clips += clips;
    if (bytes < 0) {
        nki_fail_errno(ft, NYK_EOF, "Encoding failed");
        return 0;
    }
    if (nki_writebuf(ft, c.out.data(), (size_t)bytes) != (size_t)bytes) {
        nki_fail_errno(ft, NYK_EOF, "File write failed");
        return 0;
    }
    return samp;
}

size_t mp3_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t samp) noexcept
{
    priv_t* p = priv_of(ft);
    if (!p->codec || !ft->signal.channels)
        return 0;
    /* Large requests go in pieces so that the encoders' int counts hold. */
    constexpr size_t piece = (size_t)1 << 20;
    try {
        size_t done = 0;
        while (done < samp) {
            size_t n = std::min(piece, samp - done);
            size_t w = write_impl(ft, buf + done, n);
            if (w == 0)
                break;
            done += w;
        }
        return done;
    } catch (...) {
        nki_fail_errno(ft, NYK_ENOMEM, "Out of memory");
        return 0;
    }
}

/* Rewrites the ID3v2 tag with the final length and the VBR tag frame after
 * it.  Every problem here is a warning: the audio is already complete. */
void rewrite_tags(nyk_format_t* ft, uint64_t count)
{
    priv_t* p = priv_of(ft);
    codec_t& c = *p->codec;
    if (nki_seeki(ft, 0, SEEK_END) != NYK_SUCCESS) {
        nki_warn("cannot update tags - seek to end failed");
        return;
    }
    if (nki_tell(ft) == 0) {
        nki_warn("cannot update tags - file size is 0");
        return;
    }
    if (nki_seeki(ft, 0, SEEK_SET) != NYK_SUCCESS) {
        nki_warn("cannot update id3 tag - failed to seek to beginning");
        return;
    }
    unsigned char head[10];
    if (nki_readbuf(ft, head, sizeof head) != sizeof head) {
        nki_warn("cannot update id3 tag - failed to read id3 header");
        return;
    }
    size_t size = 0;
    if (std::memcmp(head, "ID3", 3) == 0)
        size = 10 + ((size_t)(head[6] & 0x7f) << 21 | (size_t)(head[7] & 0x7f) << 14 |
                     (size_t)(head[8] & 0x7f) << 7 | (size_t)(head[9] & 0x7f));

    if (count != p->num_samples && size) {
        if (count > 0xFFFFFFFFu) {
            nki_warn("cannot accurately update track length info - file is too long");
            count = 0;
        }
        lame_set_num_samples(c.gfp, (unsigned long)count);
        nki_debug("updated MP3 TLEN to %lu samples", (unsigned long)count);
        std::vector<unsigned char> tag(size);
        size_t need = lame_get_id3v2_tag(c.gfp, tag.data(), size);
        if (need != size && need <= size + tag_padding && need + tag_padding >= size) {
            /* Change the padding so the tag keeps its place exactly. */
            long pad = (long)tag_padding + ((long)size - (long)need);
            if (pad >= 0) {
                id3tag_set_pad(c.gfp, (size_t)pad);
                need = lame_get_id3v2_tag(c.gfp, tag.data(), size);
            }
        }
        if (need == size && nki_seeki(ft, 0, SEEK_SET) == NYK_SUCCESS &&
            nki_writebuf(ft, tag.data(), size) == size)
            nki_debug("Rewrote Id3v2 tag (%u bytes)", (unsigned)size);
        else
            nki_warn("cannot update track length info - failed to adjust tag size");
    }

    if (p->vbr_tag) {
        if (nki_seeki(ft, (int64_t)size, SEEK_SET) != NYK_SUCCESS) {
            nki_warn("cannot write VBR tag - seek to tag block failed");
            return;
        }
        std::vector<unsigned char> frame(lametag_bytes);
        size_t n = lame_get_lametag_frame(c.gfp, frame.data(), frame.size());
        if (n > frame.size()) {
            nki_warn("cannot write VBR tag - VBR tag too large for buffer");
            return;
        }
        if (n == 0)
            return;
        if (nki_writebuf(ft, frame.data(), n) != n) {
            nki_warn("cannot write VBR tag - VBR tag write failed");
            return;
        }
        nki_debug("rewrote VBR tag (%u bytes)", (unsigned)n);
    }
}

int mp3_stopwrite(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    if (!p->codec)
        return NYK_SUCCESS;
    int rc = NYK_SUCCESS;
    try {
        codec_t& c = *p->codec;
        const uint64_t count = ft->signal.length == NYK_LENGTH_IGNORE || !ft->signal.channels
                                   ? 0
                                   : ft->olength / ft->signal.channels;
        int bytes = p->mp2 ? twolame_encode_flush(c.opt, c.out.data(), (int)c.out.size())
                           : lame_encode_flush(c.gfp, c.out.data(), (int)c.out.size());
        if (bytes < 0) {
            nki_fail_errno(ft, NYK_EOF, "Encoding failed");
            rc = NYK_EOF;
        } else if (nki_writebuf(ft, c.out.data(), (size_t)bytes) != (size_t)bytes) {
            nki_fail_errno(ft, NYK_EOF, "File write failed");
            rc = NYK_EOF;
        } else if (!p->mp2 && ft->seekable && (count != p->num_samples || p->vbr_tag)) {
            nki_flush(ft);
            rewrite_tags(ft, count);
        }
    } catch (...) {
        nki_fail_errno(ft, NYK_ENOMEM, "out of memory");
        rc = NYK_EOF;
    }
    free_codec(p);
    return rc;
}

constexpr const char* names[] = {"mp3", "mp2", "audio/mpeg", nullptr};
constexpr unsigned write_encodings[] = {NYK_ENCODING_MP3, 0, 0};
constexpr nyk_rate_t write_rates[] = {8000,  11025, 12000, 16000, 22050,
                                      24000, 32000, 44100, 48000, 0};

} // namespace

const nyk_format_handler_t* nki_mp3_format_fn(void);
const nyk_format_handler_t* nki_mp3_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "MPEG Layer 2/3 lossy audio compression",
        .names = names,
        .flags = NYK_FILE_COMMENTS,
        .startread = mp3_startread,
        .read = mp3_read,
        .stopread = mp3_stopread,
        .startwrite = mp3_startwrite,
        .write = mp3_write,
        .stopwrite = mp3_stopwrite,
        .seek = mp3_seek,
        .write_formats = write_encodings,
        .write_rates = write_rates,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
