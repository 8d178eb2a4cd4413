/* Raw GSM 06.10 full-rate frames (33 bytes for 160 samples at 8 kHz)
 * through libgsm.  Several channels take one frame each in turn. */
#define NKI_SUBSYSTEM "gsm"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"

#include <gsm.h>
#include <memory>
#include <type_traits>
#include <vector>

namespace
{

// Decodes and encodes GSM through a heap-allocated codec that the start callbacks create and the
// stop callbacks free. Its two buffers hold one round, that is one frame from each channel, and
// serve whichever direction is open. Reading has decode_frames refill the round once next reaches
// top; writing fills samples one by one and passes a full round to encode_frames. gsm_read,
// gsm_write and gsm_stopwrite dereference the codec, so create must have succeeded first.
constexpr size_t frame_bytes = 33;
constexpr size_t frame_samples = 160;

struct gsm_deleter {
    void operator()(gsm_state* g) const { gsm_destroy(g); }
};
using gsm_ptr = std::unique_ptr<gsm_state, gsm_deleter>;

/* One frame per channel, encoded and as samples, interleaved. */
struct codec {
    // Indexed by channel; GSM prediction carries over from frame to frame, so a channel must keep
    // its own handle for the whole stream.
    std::vector<gsm_ptr> handles;
    std::vector<uint8_t> frames;
    std::vector<int16_t> samples;
    size_t next = 0; /* reading: next sample to give; writing: next to fill */
    size_t top = 0;  /* reading: samples decoded */
};

struct priv_t {
    codec* c; /* created in startread/startwrite, freed in stopread/stopwrite */
};
// ft->priv is cast to priv_t with no constructor or destructor run here, hence a raw pointer that
// gsm_stop deletes by hand.
static_assert(std::is_trivially_copyable_v<priv_t>);

codec* codec_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv)->c; }

int create(nyk_format_t* ft)
{
    const unsigned channels = ft->signal.channels;
    auto c = std::make_unique<codec>();
    for (unsigned i = 0; i < channels; ++i) {
        c->handles.emplace_back(gsm_create());
        // An early return frees the handles made so far, since c still owns them until release.
        if (!c->handles.back())
            return nki_failed(ft, NYK_ENOMEM, "cannot create GSM object");
    }
    c->frames.resize(frame_bytes * channels);
    c->samples.resize(frame_samples * channels);
    static_cast<priv_t*>(ft->priv)->c = c.release();
    return NYK_SUCCESS;
}

int gsm_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        const unsigned channels = ft->signal.channels ? ft->signal.channels : 1;
        // Division drops an incomplete final round: 100 bytes of mono give 3 frames, so 480
        // samples.
        const uint64_t frames = nki_filelength(ft) / (frame_bytes * channels);
        const int rc = nki_check_read_params(ft, channels, 8000., NYK_ENCODING_GSM, 0,
                                             frames * frame_samples * channels, nyk_false);
        if (rc != NYK_SUCCESS)
            return rc;
        return create(ft);
    });
}

/* Decodes the next frame of every channel; false at the end. */
bool decode_frames(nyk_format_t* ft, codec& c)
{
    const unsigned channels = ft->signal.channels;
    // A short read counts as the end, so a partial round is dropped even if some channels' frames
    // are whole.
    if (nki_readbuf(ft, c.frames.data(), c.frames.size()) != c.frames.size())
        return false;
    int16_t one[frame_samples];
    for (unsigned ch = 0; ch < channels; ++ch) {
        if (gsm_decode(c.handles[ch].get(), c.frames.data() + ch * frame_bytes, one) < 0) {
            (void)nki_failed(ft, NYK_EFMT, "invalid GSM frame");
            return false;
        }
        // Interleaves: with two channels, sample 5 of channel 1 lands at 5 * 2 + 1 = 11.
        for (size_t i = 0; i < frame_samples; ++i)
            c.samples[i * channels + ch] = one[i];
    }
    c.next = 0;
    c.top = c.samples.size();
    return true;
}

size_t gsm_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    codec& c = *codec_of(ft);
    size_t done = 0;
    while (done < len) {
        // Both start at 0, so the first call decodes at once; samples beyond len stay for the next
        // call, as when 100 of 160 are taken and 60 remain.
        if (c.next == c.top && !decode_frames(ft, c))
            break;
        while (done < len && c.next < c.top)
            buf[done++] = nyk_s16_to_sample(c.samples[c.next++]);
    }
    return done;
}

int gsm_stop(nyk_format_t* ft) noexcept
{
    delete codec_of(ft);
    static_cast<priv_t*>(ft->priv)->c = nullptr;
    return NYK_SUCCESS;
}

int gsm_startwrite(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&] { return create(ft); });
}

bool encode_frames(nyk_format_t* ft, codec& c)
{
    const unsigned channels = ft->signal.channels;
    int16_t one[frame_samples];
    for (unsigned ch = 0; ch < channels; ++ch) {
        for (size_t i = 0; i < frame_samples; ++i)
            one[i] = c.samples[i * channels + ch];
        gsm_encode(c.handles[ch].get(), one, c.frames.data() + ch * frame_bytes);
    }
    // Cleared before the write, so gsm_stopwrite does not encode this round again if the write
    // fails.
    c.next = 0;
    return nki_writebuf(ft, c.frames.data(), c.frames.size()) == c.frames.size();
}

size_t gsm_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    codec& c = *codec_of(ft);
    for (size_t i = 0; i < len; ++i) {
        c.samples[c.next++] = nyk_sample_to_s16(buf[i], ft->clips);
        if (c.next == c.samples.size() && !encode_frames(ft, c))
            return i;
    }
    return len;
}

/* The last frame is completed with silence. */
int gsm_stopwrite(nyk_format_t* ft) noexcept
{
    codec& c = *codec_of(ft);
    int rc = NYK_SUCCESS;
    // Nonzero only for a part-filled round: 200 mono samples leave 40 here, and 120 zeros complete
    // the frame.
    if (c.next) {
        std::fill(c.samples.begin() + (long)c.next, c.samples.end(), 0);
        if (!encode_frames(ft, c))
            rc = nki_failed(ft, NYK_EOF, "write error");
    }
    // Runs after a failed write too, so the codec is freed either way.
    gsm_stop(ft);
    return rc;
}

const char* const names[] = {"gsm", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_GSM, 0, 0};
const nyk_rate_t write_rates[] = {8000, 0};

} // namespace

const nyk_format_handler_t* nki_gsm_format_fn(void);
const nyk_format_handler_t* nki_gsm_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "GSM 06.10 (full-rate) lossy speech compression",
        .names = names,
        .flags = 0,
        .startread = gsm_startread,
        .read = gsm_read,
        .stopread = gsm_stop,
        .startwrite = gsm_startwrite,
        .write = gsm_write,
        .stopwrite = gsm_stopwrite,
        .seek = nullptr,
        .write_formats = write_encodings,
        .write_rates = write_rates,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
