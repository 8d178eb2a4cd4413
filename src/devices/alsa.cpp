/* ALSA PCM devices: playing is writing, recording is reading.  The device is
 * driven in blocking, interleaved read/write mode; samples are converted
 * between the library's 32-bit samples and the one of nine integer layouts
 * that the device accepts and comes closest to the request. */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <alsa/asoundlib.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <unistd.h>

namespace
{

// bits is the sample's depth and bytes its room in the buffer. They differ for 24-bit samples,
// which occupy either 4 or 3 bytes.
struct format_row {
    unsigned bits;
    snd_pcm_format_t alsa_fmt;
    unsigned bytes;
    nyk_encoding_t enc;
};

/* The search below depends on this order: rows of one depth stand together,
 * signed before unsigned, and the 4-byte 24-bit layout before the packed
 * one. */
const format_row formats[] = {
    {8, SND_PCM_FORMAT_S8, 1, NYK_ENCODING_SIGN2},
    {8, SND_PCM_FORMAT_U8, 1, NYK_ENCODING_UNSIGNED},
    {16, SND_PCM_FORMAT_S16_LE, 2, NYK_ENCODING_SIGN2},
    {16, SND_PCM_FORMAT_U16_LE, 2, NYK_ENCODING_UNSIGNED},
    {24, SND_PCM_FORMAT_S24_LE, 4, NYK_ENCODING_SIGN2},
    {24, SND_PCM_FORMAT_U24_LE, 4, NYK_ENCODING_UNSIGNED},
    {24, SND_PCM_FORMAT_S24_3LE, 3, NYK_ENCODING_SIGN2},
    {32, SND_PCM_FORMAT_S32_LE, 4, NYK_ENCODING_SIGN2},
    {32, SND_PCM_FORMAT_U32_LE, 4, NYK_ENCODING_UNSIGNED},
    {0, SND_PCM_FORMAT_UNKNOWN, 0, NYK_ENCODING_UNKNOWN},
};
// Leaves out the closing row, so valid row numbers run from 0 to 8.
constexpr unsigned format_rows = sizeof formats / sizeof formats[0] - 1;

// These values are the row numbers of formats[], and priv_t::format is switched on directly with
// them. Reordering one list without the other would make the converters use the wrong layout.
enum layout : unsigned { S8, U8, S16, U16, S24, U24, S24_3, S32, U32 };

struct priv_t {
    // While configure runs this counts frames, the unit ALSA works in; it is multiplied by the
    // channel count only at the end.
    snd_pcm_uframes_t buf_len; /* after setup: capacity in samples */
    snd_pcm_uframes_t period;  /* frames */
    snd_pcm_t* pcm;
    unsigned char* buf; /* buf_len * bytes per sample, owned */
    unsigned format;    /* row of formats[] */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv); }

/* Everything a failing setup must give back, in one place. */
struct setup_guard {
    snd_pcm_hw_params_t* params = nullptr;
    snd_pcm_format_mask_t* mask = nullptr;
    // configure frees both objects early on its successful path and nulls them here, so that this
    // destructor releases only what is left.
    ~setup_guard()
    {
        if (mask)
            snd_pcm_format_mask_free(mask);
        if (params)
            snd_pcm_hw_params_free(params);
    }
};

// Returns NYK_EOF so that a failing step can report and leave in one statement.
int fail_call(nyk_format_t* ft, const char* call, int err)
{
    nki_fail_errno(ft, NYK_EPERM, "%s error: %s", call, snd_strerror(err));
    return NYK_EOF;
}

/* Chooses the row for the requested depth and encoding: first every depth at
 * or above the request, preferring an exact encoding; only when none of those
 * is offered, each lower depth in turn. */
int select_format(nyk_format_t* ft, const snd_pcm_format_mask_t* mask)
{
    const unsigned want_bits = ft->encoding.bits_per_sample;
    const nyk_encoding_t want_enc = ft->encoding.encoding;
    unsigned from = 0;
    // A request above 32 bits runs to the end of the table. The first pass is then empty and the
    // search goes down from the 32-bit rows.
    while (from < format_rows && formats[from].bits < want_bits)
        ++from;
    unsigned to = format_rows;
    int chosen = -1;
    for (;;) {
        for (unsigned i = from; i < to; ++i) {
            nki_debug_most("select_format: trying #%u", i);
            if (!snd_pcm_format_mask_test(mask, formats[i].alsa_fmt))
                continue;
            // An exact encoding ends the pass, while any other accepted row is only remembered,
            // the first one winning. If 16-bit unsigned is requested and the device offers S16 and
            // U24, S16 is remembered but U24 is chosen.
            if (formats[i].enc == want_enc) {
                chosen = (int)i;
                break;
            }
            if (chosen < 0)
                chosen = (int)i;
        }
        if (chosen >= 0)
            break;
        // The passes move downwards, so a range starting at row 0 means that the whole table has
        // been tried.
        if (from == 0) {
            nki_debug("select_format: no suitable ALSA format found");
            return fail_call(ft, "select_format", -1);
        }
        // Moves the range to the rows of the next lower depth. Coming from 24 bits, from is 4: to
        // becomes 4 and from goes back to 2, which covers the two 16-bit rows.
        to = from;
        --from;
        while (from > 0 && formats[from - 1].bits == formats[to - 1].bits)
            --from;
    }
    const format_row& row = formats[chosen];
    if (row.bits != want_bits || row.enc != want_enc) {
        nki_warn("can't encode %u-bit %s", want_bits, nyk_get_encodings_info()[want_enc].desc);
        // The request is overwritten with what the device gets, so the caller sees the real
        // encoding.
        ft->encoding.bits_per_sample = row.bits;
        ft->encoding.encoding = row.enc;
    }
    nki_debug("selecting format %d: %s (%s)", chosen, snd_pcm_format_name(row.alsa_fmt),
              snd_pcm_format_description(row.alsa_fmt));
    priv_of(ft)->format = (unsigned)chosen;
    return NYK_SUCCESS;
}

// Each set call narrows the parameter space held in g.params, so order matters: the buffer limits
// queried later already reflect the chosen format, rate and channels. Nothing reaches the device
// until snd_pcm_hw_params installs the result.
int configure(nyk_format_t* ft, priv_t* p, setup_guard& g)
{
    int err;
    if ((err = snd_pcm_hw_params_malloc(&g.params)) < 0)
        return fail_call(ft, "snd_pcm_hw_params_malloc", err);
    if ((err = snd_pcm_hw_params_any(p->pcm, g.params)) < 0)
        return fail_call(ft, "snd_pcm_hw_params_any", err);
    /* A rate the device does not have natively is the caller's to convert,
     * with a resampler of known quality. */
    if ((err = snd_pcm_hw_params_set_rate_resample(p->pcm, g.params, 0)) < 0)
        return fail_call(ft, "snd_pcm_hw_params_set_rate_resample", err);
    if ((err = snd_pcm_hw_params_set_access(p->pcm, g.params, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0)
        return fail_call(ft, "snd_pcm_hw_params_set_access", err);

    if ((err = snd_pcm_format_mask_malloc(&g.mask)) < 0)
        return fail_call(ft, "snd_pcm_format_mask_malloc", err);
    snd_pcm_hw_params_get_format_mask(g.params, g.mask);
    if (select_format(ft, g.mask) != NYK_SUCCESS)
        return NYK_EOF;
    const format_row& row = formats[p->format];
    if ((err = snd_pcm_hw_params_set_format(p->pcm, g.params, row.alsa_fmt)) < 0)
        return fail_call(ft, "snd_pcm_hw_params_set_format", err);
    snd_pcm_format_mask_free(g.mask);
    g.mask = nullptr;

    // Converting a double outside the range of unsigned is undefined, so such a rate becomes 0 and
    // the device's nearest rate is taken.
    unsigned rate =
        ft->signal.rate > 0 && ft->signal.rate < 4294967296.0 ? (unsigned)ft->signal.rate : 0;
    if ((err = snd_pcm_hw_params_set_rate_near(p->pcm, g.params, &rate, nullptr)) < 0)
        return fail_call(ft, "snd_pcm_hw_params_set_rate_near", err);
    // The granted rate may differ from the requested one; storing it is how the caller learns of
    // it, and the same holds for the channels below.
    ft->signal.rate = rate;

    unsigned channels = ft->signal.channels;
    if ((err = snd_pcm_hw_params_set_channels_near(p->pcm, g.params, &channels)) < 0)
        return fail_call(ft, "snd_pcm_hw_params_set_channels_near", err);
    ft->signal.channels = channels;

    // The significant bits can be fewer than the container holds. A result of 0 or less means
    // unknown and leaves the precision untouched.
    const int sbits = snd_pcm_hw_params_get_sbits(g.params);
    if (sbits > 0)
        ft->signal.precision = sbits < 32 ? (unsigned)sbits : 32;
    else
        nki_debug("snd_pcm_hw_params_get_sbits can't tell precision: %s", snd_strerror(sbits));

    snd_pcm_uframes_t min, max;
    if ((err = snd_pcm_hw_params_get_buffer_size_min(g.params, &min)) < 0)
        return fail_call(ft, "snd_pcm_hw_params_get_buffer_size_min", err);
    if ((err = snd_pcm_hw_params_get_buffer_size_max(g.params, &max)) < 0)
        return fail_call(ft, "snd_pcm_hw_params_get_buffer_size_max", err);
    const unsigned ch = channels ? channels : 1;
    // Converts eight times the library's buffer size from bytes to frames. With 8192 bytes and
    // 16-bit stereo this is 65536 / 2 / 2 = 16384 frames, before the device's limits apply.
    snd_pcm_uframes_t wanted = nyk_get_globals()->bufsiz * 8 / row.bytes / ch;
    wanted = wanted < min ? min : wanted;
    wanted = wanted > max ? max : wanted;
    p->period = wanted / 8;
    // Makes the buffer eight equal periods. This has to happen before the next call, which
    // replaces p->period with the size the device grants.
    wanted = p->period * 8;
    if ((err = snd_pcm_hw_params_set_period_size_near(p->pcm, g.params, &p->period, nullptr)) < 0)
        return fail_call(ft, "snd_pcm_hw_params_set_period_size_near", err);
    p->buf_len = wanted;
    if ((err = snd_pcm_hw_params_set_buffer_size_near(p->pcm, g.params, &p->buf_len)) < 0)
        return fail_call(ft, "snd_pcm_hw_params_set_buffer_size_near", err);
    // Streaming needs room for two periods at least, one in transfer while the other is filled or
    // emptied.
    if (p->period * 2 > p->buf_len) {
        nki_fail_errno(ft, NYK_EPERM, "buffer too small");
        return NYK_EOF;
    }
    if ((err = snd_pcm_hw_params(p->pcm, g.params)) < 0)
        return fail_call(ft, "snd_pcm_hw_params", err);
    snd_pcm_hw_params_free(g.params);
    g.params = nullptr;
    if ((err = snd_pcm_prepare(p->pcm)) < 0)
        return fail_call(ft, "snd_pcm_prepare", err);

    // From here on the capacity counts samples: 16384 stereo frames become 32768, and the 16-bit
    // buffer takes 65536 bytes.
    p->buf_len *= ch;
    p->buf = static_cast<unsigned char*>(nki_malloc(p->buf_len * row.bytes));
    return NYK_SUCCESS;
}

/* The library's own diagnostics would go straight to standard error, around
 * the progress line; each failing call is reported here with its text, so
 * they are kept for debugging. */
void alsa_lib_message(const char* file, int line, const char* function, int, const char* fmt, ...)
{
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    nki_debug("%s:%d:(%s) %s", file, line, function, text);
}

int setup(nyk_format_t* ft) noexcept
{
    // The handler applies to the whole process and is set before opening, so that messages from a
    // failing open pass through it as well.
    snd_lib_error_set_handler(alsa_lib_message);
    priv_t* p = priv_of(ft);
    const snd_pcm_stream_t dir = ft->mode == 'r' ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK;
    // Mode 0 opens the device blocking, which lets the transfer loops wait inside ALSA instead of
    // polling.
    int err = snd_pcm_open(&p->pcm, ft->filename, dir, 0);
    if (err < 0) {
        p->pcm = nullptr;
        return fail_call(ft, "snd_pcm_open", err);
    }
    setup_guard g;
    if (configure(ft, p, g) == NYK_SUCCESS)
        return NYK_SUCCESS;
    // The buffer is allocated in configure's last step, so a failure leaves p->buf as it was on
    // entry. Nulling both pointers keeps a later stop from releasing them again.
    snd_pcm_close(p->pcm);
    p->pcm = nullptr;
    nki_free(p->buf);
    p->buf = nullptr;
    return NYK_EOF;
}

/* A negative transfer result becomes a retry after re-preparing the device,
 * or a failure when even that is refused. */
int recover(nyk_format_t* ft, snd_pcm_t* pcm, int err)
{
    // An overrun or underrun stops the stream, and it accepts transfers again only after the
    // snd_pcm_prepare below.
    if (err == -EPIPE) {
        nki_warn("%s-run", ft->mode == 'r' ? "over" : "under");
    } else if (err == -ESTRPIPE) {
        // -EAGAIN means the suspend is not over yet, so resuming is tried once a second. If it
        // ends in another error, control falls through to snd_pcm_prepare, which restarts the
        // stream instead.
        while ((err = snd_pcm_resume(pcm)) == -EAGAIN) {
            nki_report("suspended");
            sleep(1);
        }
        if (err >= 0)
            return 0;
    } else {
        nki_warn("%s", snd_strerror(err));
    }
    if ((err = snd_pcm_prepare(pcm)) < 0)
        nki_fail_errno(ft, NYK_EPERM, "%s", snd_strerror(err));
    // Zero or more tells read_ and write_ to repeat the transfer; a negative value makes them give
    // up.
    return err;
}

// memcpy allows any alignment in the byte buffer. The width written is that of the deduced T, so
// the argument's type decides how many bytes are stored.
template <typename T> void put(unsigned char* d, T v) { std::memcpy(d, &v, sizeof v); }
template <typename T> T get(const unsigned char* s)
{
    T v;
    std::memcpy(&v, s, sizeof v);
    return v;
}

void to_device(unsigned format, const nyk_sample_t* in, unsigned char* out, size_t n, bool swap,
               uint64_t& clips)
{
    switch (format) {
    case S8:
        for (size_t i = 0; i < n; ++i)
            out[i] = (unsigned char)nyk_sample_to_s8(in[i], clips);
        break;
    case U8:
        for (size_t i = 0; i < n; ++i)
            out[i] = nyk_sample_to_u8(in[i], clips);
        break;
    case S16:
    case U16: {
        // Inverting the top bit turns two's complement into offset binary: -32768, 0x8000, becomes
        // 0 and silence becomes 0x8000.
        const uint16_t flip = format == U16 ? 0x8000 : 0;
        for (size_t i = 0; i < n; ++i) {
            uint16_t v = (uint16_t)nyk_sample_to_s16(in[i], clips) ^ flip;
            // Only the two 16-bit layouts look at swap; the order of steps matters, as the sign
            // bit must be flipped before the bytes change places.
            put(out + 2 * i, swap ? __builtin_bswap16(v) : v);
        }
        break;
    }
    case S24:
    case U24: {
        const uint32_t flip = format == U24 ? 0x800000 : 0;
        // The mask clears the sign extension in the unused top byte: -1 is stored as 0x00FFFFFF,
        // or as 0x007FFFFF once flipped for U24.
        for (size_t i = 0; i < n; ++i)
            put(out + 4 * i, ((uint32_t)nyk_sample_to_s24(in[i], clips) & 0xFFFFFFu) ^ flip);
        break;
    }
    case S24_3:
        for (size_t i = 0; i < n; ++i) {
            const uint32_t v = (uint32_t)nyk_sample_to_s24(in[i], clips);
            // Written byte by byte, lowest first, as no integer type is three bytes wide.
            out[3 * i] = (unsigned char)v;
            out[3 * i + 1] = (unsigned char)(v >> 8);
            out[3 * i + 2] = (unsigned char)(v >> 16);
        }
        break;
    case S32:
        // The library's samples are already signed 32-bit values, so nothing is converted and
        // nothing can clip.
        std::memcpy(out, in, n * 4);
        break;
    case U32:
        for (size_t i = 0; i < n; ++i)
            put(out + 4 * i, (uint32_t)in[i] ^ 0x80000000u);
        break;
    }
}

void from_device(unsigned format, const unsigned char* in, nyk_sample_t* out, size_t n, bool swap)
{
    switch (format) {
    case S8:
        for (size_t i = 0; i < n; ++i)
            out[i] = nyk_s8_to_sample((int8_t)in[i]);
        break;
    case U8:
        for (size_t i = 0; i < n; ++i)
            out[i] = nyk_u8_to_sample(in[i]);
        break;
    case S16:
    case U16:
        for (size_t i = 0; i < n; ++i) {
            uint16_t v = get<uint16_t>(in + 2 * i);
            // The mirror of to_device: bytes are put in order first, and only then is the value
            // read as signed or unsigned.
            v = swap ? __builtin_bswap16(v) : v;
            out[i] = format == U16 ? nyk_u16_to_sample(v) : nyk_s16_to_sample((int16_t)v);
        }
        break;
    case S24:
    case U24:
        for (size_t i = 0; i < n; ++i) {
            const uint32_t v = get<uint32_t>(in + 4 * i);
            out[i] = format == U24 ? nyk_u24_to_sample(v) : nyk_s24_to_sample(v);
        }
        break;
    case S24_3:
        for (size_t i = 0; i < n; ++i)
            out[i] = nyk_s24_to_sample(in[3 * i] | (uint32_t)in[3 * i + 1] << 8 |
                                       (uint32_t)in[3 * i + 2] << 16);
        break;
    case S32:
        std::memcpy(out, in, n * 4);
        break;
    case U32:
        for (size_t i = 0; i < n; ++i)
            out[i] = nyk_u32_to_sample(get<uint32_t>(in + 4 * i));
        break;
    }
}

// Returns the number of samples delivered, which may be less than asked for, or 0 on failure, even
// when part of buf has already been filled.
size_t read_(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* p = priv_of(ft);
    if (p->format >= format_rows) {
        nki_fail_errno(ft, NYK_EFMT, "invalid format");
        return 0;
    }
    const unsigned ch = ft->signal.channels ? ft->signal.channels : 1;
    // One call delivers at most one buffer, cut to whole frames: with two channels a request for 5
    // samples yields 4.
    len = len < p->buf_len ? len : p->buf_len;
    len -= len % ch;
    size_t done = 0;
    while (done < len) {
        // ALSA counts frames here, hence the division by ch. Every block starts at the front of
        // p->buf because it is converted before the next one is read.
        const snd_pcm_sframes_t n = snd_pcm_readi(p->pcm, p->buf, (len - done) / ch);
        if (n < 0) {
            if (recover(ft, p->pcm, (int)n) < 0)
                return 0;
            continue;
        }
        const size_t samples = (size_t)n * ch;
        from_device(p->format, p->buf, buf + done, samples,
                    ft->encoding.reverse_bytes == nyk_option_yes);
        done += samples;
    }
    return len;
}

// Returns len once everything is handed over, or 0 when the device cannot be recovered, however
// much was written before.
size_t write_(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* p = priv_of(ft);
    if (p->format >= format_rows) {
        nki_fail_errno(ft, NYK_EFMT, "invalid format");
        return 0;
    }
    const unsigned ch = ft->signal.channels ? ft->signal.channels : 1;
    const unsigned bytes = formats[p->format].bytes;
    for (size_t done = 0; done < len;) {
        // The input is converted in pieces that fit p->buf; clipped samples are counted in
        // ft->clips once per piece, since a retried write reuses the converted bytes.
        size_t n = len - done < p->buf_len ? len - done : p->buf_len;
        to_device(p->format, buf + done, p->buf, n, ft->encoding.reverse_bytes == nyk_option_yes,
                  ft->clips);
        for (size_t written = 0; written < n;) {
            const snd_pcm_sframes_t f =
                snd_pcm_writei(p->pcm, p->buf + written * bytes, (n - written) / ch);
            // The result f alone decides whether the write failed, so a leftover EAGAIN is cleared
            // from errno.
            if (errno == EAGAIN)
                errno = 0;
            if (f < 0) {
                if (recover(ft, p->pcm, (int)f) < 0)
                    return 0;
                // written has not moved, so the same frames are offered again.
                continue;
            }
            /* A partial frame cannot be written; the caller sends whole
             * frames, so this only guards against a stuck loop. */
            if (f == 0 && (n - written) < ch)
                break;
            // The device may take fewer frames than offered; the next round continues behind them.
            written += (size_t)f * ch;
        }
        done += n;
    }
    return len;
}

// Closes without draining, so stop_write has to drain before it calls this.
int stop(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    if (p->pcm)
        snd_pcm_close(p->pcm);
    p->pcm = nullptr;
    nki_free(p->buf);
    p->buf = nullptr;
    return NYK_SUCCESS;
}

/* The device is given whole periods, so the last one plays out instead of
 * waiting for samples that never come. */
int stop_write(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    const unsigned ch = ft->signal.channels ? ft->signal.channels : 1;
    const uint64_t period_samples = (uint64_t)p->period * ch;
    if (p->pcm && period_samples && ft->olength % period_samples) {
        /* Whole frames were written, so the shortfall is whole frames too. */
        nyk_sample_t zeros[1024] = {};
        // Rounds the block down to whole frames: 1024 samples for stereo, 1020 for six channels.
        const size_t most = sizeof zeros / sizeof *zeros / ch * ch;
        // With 2048-frame stereo periods, 4096 samples, and 10000 written, 1808 lie in the last
        // period. The missing 2288 go out as 1024, 1024 and 240.
        for (size_t left = (size_t)(period_samples - ft->olength % period_samples); left;) {
            const size_t n = left < most ? left : most;
            if (write_(ft, zeros, n) != n)
                break;
            left -= n;
        }
    }
    // Waits until the queued samples have been played; closing the device first would discard
    // them.
    if (p->pcm)
        snd_pcm_drain(p->pcm);
    return stop(ft);
}

const char* const names[] = {"alsa", nullptr};

// Each encoding is followed by its depths and a 0; the extra 0 at the end stands where another
// encoding would begin.
const unsigned write_encodings[] = {
    NYK_ENCODING_SIGN2, 32, 24, 16, 8, 0, NYK_ENCODING_UNSIGNED, 32, 24, 16, 8, 0, 0,
};

const nyk_format_handler_t handler = {
    .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
    .description = "Advanced Linux Sound Architecture device driver",
    .names = names,
    .flags = NYK_FILE_OWN_IO | NYK_FILE_DEVICE,
    .startread = setup,
    .read = read_,
    .stopread = stop,
    .startwrite = setup,
    .write = write_,
    .stopwrite = stop_write,
    .seek = nullptr,
    .write_formats = write_encodings,
    .write_rates = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_format_handler_t* nki_alsa_format_fn(void) { return &handler; }
