/* OSS DSP devices, through open, ioctl, read, write and close.  The layout,
 * channel count and rate are negotiated with a fixed set of requests; where
 * the driver refuses the layout asked for, the handler falls back to the
 * other byte order or the other sample width it offers. */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <type_traits>
#include <unistd.h>

namespace
{

/* The driver's request numbers and format codes, fixed by its ABI, so the
 * handler builds without the driver's header. */
constexpr unsigned long dsp_reset = 0x5000;
constexpr unsigned long dsp_sync = 0x5001;
constexpr unsigned long dsp_speed = 0xc0045002;
constexpr unsigned long dsp_stereo = 0xc0045003;
constexpr unsigned long dsp_setfmt = 0xc0045005;
constexpr unsigned long dsp_getfmts = 0x8004500b;
constexpr int afmt_u8 = 0x8;
constexpr int afmt_s16_le = 0x10;
constexpr int afmt_s16_be = 0x20;
constexpr int afmt_s32_le = 0x1000;
constexpr int afmt_s32_be = 0x2000;

/* The system calls the handler makes, in one place, so that a stand-in
 * driver can answer them where no device node exists. */
struct system_calls {
    int (*open)(const char* path, int flags);
    int (*ioctl)(int fd, unsigned long request, int* arg);
    ssize_t (*read)(int fd, void* buf, size_t n);
    ssize_t (*write)(int fd, const void* buf, size_t n);
    int (*close)(int fd);
};

// POSIX declares open and ioctl as variadic, so lambdas give them the fixed signatures the table
// needs; read, write and close already match and are pointed to directly.
const system_calls real_calls = {
    [](const char* path, int flags) { return ::open(path, flags); },
    [](int fd, unsigned long request, int* arg) { return ::ioctl(fd, request, arg); },
    ::read,
    ::write,
    ::close,
};
// The device functions below go through this pointer, so whatever table it points at must have all
// five entries filled in.
const system_calls* sys = &real_calls;

// State of one stream, kept in ft->priv. ossinit fills it, the read and write hooks use it, and
// ossstop puts device and pOutput back to their closed state.
struct priv_t {
    unsigned char* pOutput; /* bufsiz bytes, writing only, owned */
    // bufsiz >> sample_shift: a buffer of 8192 bytes holds 4096 samples of 16 bits.
    unsigned cOutput;       /* capacity in samples */
    int device;             /* descriptor + 1, so that zero is "not open" */
    // 0, 1 or 2 for 8, 16 or 32 bits. It must change together with encoding.bits_per_sample,
    // because the read and write paths size their bytes from this field alone.
    unsigned sample_shift;  /* log2 of bytes per sample */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv); }
int fd_of(const priv_t* p) { return p->device - 1; }
// Only an explicit yes counts as swapped; any other setting reads as no, so toggle_swap turns it
// into yes.
bool swapped(const nyk_format_t* ft) { return ft->encoding.reverse_bytes == nyk_option_yes; }
void toggle_swap(nyk_format_t* ft)
{
    ft->encoding.reverse_bytes = swapped(ft) ? nyk_option_no : nyk_option_yes;
}

// Looks first at the stream's file name, then the environment, then the built-in default. An empty
// name or "default" in any letter case moves on to the next source. The result may point into
// ft->filename or the environment, so the caller must not free it.
const char* device_path(const nyk_format_t* ft)
{
    const char* name = ft->filename;
    if (name && *name && nki_strcasecmp(name, "default") != 0) {
        nki_report("Using user-specified device name: %s", name);
        return name;
    }
    if (const char* env = getenv("OSS_AUDIODEV")) {
        nki_report("Using device name from OSS_AUDIODEV environment variable: %s", env);
        return env;
    }
    nki_report("Using default OSS device name: %s", "/dev/dsp");
    return "/dev/dsp";
}

/* The layout the stream asks for, adjusted to what the driver can take. */
int requested_format(nyk_format_t* ft, priv_t* p)
{
    nyk_encodinginfo_t& e = ft->encoding;
    // Selects the big-endian code when set and the little-endian one when not; 8-bit samples
    // ignore it.
    const bool reverse = swapped(ft);
    switch (e.bits_per_sample) {
    case 8:
        p->sample_shift = 0;
        if (e.encoding == NYK_ENCODING_UNKNOWN)
            e.encoding = NYK_ENCODING_UNSIGNED;
        else if (e.encoding != NYK_ENCODING_UNSIGNED) {
            nki_report("OSS driver only supports unsigned with bytes");
            nki_report("Forcing to unsigned");
            e.encoding = NYK_ENCODING_UNSIGNED;
        }
        return afmt_u8;
    case 16:
    case 32:
        p->sample_shift = e.bits_per_sample == 16 ? 1 : 2;
        if (e.encoding == NYK_ENCODING_UNKNOWN)
            e.encoding = NYK_ENCODING_SIGN2;
        else if (e.encoding != NYK_ENCODING_SIGN2) {
            nki_report("OSS driver only supports signed with words");
            nki_report("Forcing to signed linear");
            e.encoding = NYK_ENCODING_SIGN2;
        }
        if (e.bits_per_sample == 16)
            return reverse ? afmt_s16_be : afmt_s16_le;
        return reverse ? afmt_s32_be : afmt_s32_le;
    default:
        nki_report("OSS driver only supports bytes and words");
        nki_report("Forcing to signed linear word");
        // Any width other than 8, 16 or 32, such as 24 or an unset 0, ends up here as signed
        // 16-bit. The encoding fields are rewritten too, so the stream describes what will really
        // be exchanged with the device.
        p->sample_shift = 1;
        e.bits_per_sample = 16;
        e.encoding = NYK_ENCODING_SIGN2;
        return reverse ? afmt_s16_be : afmt_s16_le;
    }
}

/* Falls back when the driver's mask lacks the format: the other byte order
 * of 16-bit words, else unsigned bytes; signed words for unsigned bytes.
 * 32 bits has nothing to fall back to; setting the format then fails. */
int fall_back(nyk_format_t* ft, priv_t* p, int format, int offered)
{
    // Each format code is a single bit of the mask: with 0x18 offered, 0x10 is present and is
    // kept.
    if (offered & format)
        return format;
    nyk_encodinginfo_t& e = ft->encoding;
    if (e.bits_per_sample == 16) {
        // With only 0x8 offered neither word order is possible, so width, encoding and shift all
        // move to bytes together.
        if (!(offered & (afmt_s16_le | afmt_s16_be))) {
            nki_report("OSS driver doesn't like signed words");
            nki_report("Forcing to unsigned bytes");
            e.bits_per_sample = 8;
            e.encoding = NYK_ENCODING_UNSIGNED;
            p->sample_shift = 0;
            return afmt_u8;
        }
        // Asked for 0x10 with only 0x20 offered, this returns 0x20. The swap setting has to flip
        // with it, or samples would be converted in the order the driver refused.
        toggle_swap(ft);
        return format == afmt_s16_le ? afmt_s16_be : afmt_s16_le;
    }
    if (e.bits_per_sample == 8) {
        nki_report("OSS driver doesn't like unsigned bytes");
        nki_report("Forcing to signed words");
        e.bits_per_sample = 16;
        e.encoding = NYK_ENCODING_SIGN2;
        p->sample_shift = 1;
        // The mask is not tested for the big-endian code: if it has neither word format, that code
        // is returned all the same and dsp_setfmt in negotiate decides.
        if (offered & afmt_s16_le)
            return afmt_s16_le;
        toggle_swap(ft);
        return afmt_s16_be;
    }
    return format;
}

// Settles the format, then the channels, then the rate, writing what the driver accepts back into
// ft. A failed reset, format or sync ends the start; a refused channel count or rate does not. The
// descriptor stays open on failure, and ossinit releases it through ossstop.
int negotiate(nyk_format_t* ft, priv_t* p)
{
    const int fd = fd_of(p);
    int format = requested_format(ft, p);
    // The stereo request carries only a flag, so two channels are the most that can be asked for.
    if (ft->signal.channels > 2)
        ft->signal.channels = 2;

    int arg = 0;
    if (sys->ioctl(fd, dsp_reset, &arg) < 0) {
        nki_fail_errno(ft, NYK_EOF,
                       "Unable to reset OSS device %s. Possibly accessing an invalid file/device",
                       ft->filename);
        return NYK_EOF;
    }
    int offered = 0;
    // A driver that cannot report its mask leaves the requested format in place, to be tried as it
    // is.
    if (sys->ioctl(fd, dsp_getfmts, &offered) >= 0)
        format = fall_back(ft, p, format, offered);

    arg = format;
    // The driver may succeed yet write back another format. That counts as failure, because
    // sample_shift and the swap setting describe only the format asked for.
    if (sys->ioctl(fd, dsp_setfmt, &arg) < 0 || arg != format) {
        nki_fail_errno(ft, NYK_EOF, "Unable to set the sample size to %d",
                       (int)ft->encoding.bits_per_sample);
        return NYK_EOF;
    }

    const bool stereo = ft->signal.channels == 2;
    arg = stereo ? 1 : 0;
    // The flag comes back as the driver set it, and channels is that flag plus one: asking for
    // stereo and getting 0 leaves one channel.
    if (sys->ioctl(fd, dsp_stereo, &arg) < 0)
        nki_warn("Couldn't set to %s", stereo ? "stereo" : "mono");
    else if (arg != (stereo ? 1 : 0))
        ft->signal.channels = (unsigned)arg + 1;

    /* A driver that runs a little off the rate asked for is close enough;
     * beyond 1% the stream takes the driver's rate, so it is resampled. */
    const int asked =
        ft->signal.rate > 0 && ft->signal.rate < 2147483647.0 ? (int)ft->signal.rate : 0;
    arg = asked;
    // Asked for 44100 and given 44101, the difference of 1 is under 441.01 and the stream keeps
    // its rate. Asked for 48000 and given 44100, the difference of 3900 is over 441, so the rate
    // becomes 44100.
    if ((sys->ioctl(fd, dsp_speed, &arg) < 0 || arg != asked) &&
        std::abs((double)arg - ft->signal.rate) > 0.01 * arg)
        ft->signal.rate = arg;

    arg = 0;
    if (sys->ioctl(fd, dsp_sync, &arg) < 0) {
        nki_fail_errno(ft, NYK_EOF, "Unable to sync dsp");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

// Serves as the stop hook for both directions and as the clean-up after a failed negotiation, when
// the output buffer has not been allocated yet.
int ossstop(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    if (p->device > 0)
        sys->close(fd_of(p));
    // Zero marks the device closed, so a second call does not close a descriptor number that may
    // since belong to something else.
    p->device = 0;
    nki_free(p->pOutput);
    p->pOutput = nullptr;
    return NYK_SUCCESS;
}

// Start hook for both directions; ft->mode chooses how the device is opened and whether an output
// buffer is needed.
int ossinit(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    const char* path = device_path(ft);
    const int fd = sys->open(path, ft->mode == 'r' ? O_RDONLY : O_WRONLY);
    if (fd < 0) {
        nki_fail_errno(ft, errno, "open failed for device: %s", path);
        return NYK_EOF;
    }
    // Stored before negotiating, since negotiate takes its descriptor from here and ossstop needs
    // it to close the device. Descriptor 0 is stored as 1.
    p->device = fd + 1;
    if (negotiate(ft, p) != NYK_SUCCESS) {
        ossstop(ft);
        return NYK_EOF;
    }
    if (ft->mode != 'r') {
        // Allocated only now because negotiation may still have changed sample_shift. bufsiz must
        // hold at least one sample: with cOutput at zero, osswrite would never advance.
        const size_t bytes = nyk_get_globals()->bufsiz;
        p->cOutput = (unsigned)(bytes >> p->sample_shift);
        p->pOutput = static_cast<unsigned char*>(nki_malloc(bytes));
    }
    return NYK_SUCCESS;
}

// Reads the device's bytes straight into buf, then widens them there, which works because no
// device sample is wider than nyk_sample_t. Returns fewer than len samples when the data ends
// early, and 0 after an error, even if some bytes had arrived.
size_t ossread(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* p = priv_of(ft);
    const size_t want = len << p->sample_shift;
    unsigned char* bytes = reinterpret_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < want) {
        const ssize_t n = sys->read(fd_of(p), bytes + got, want - got);
        if (n < 0) {
            nki_fail_errno(ft, errno, "Error reading from device");
            return 0;
        }
        // Zero bytes means end of data; what has been gathered so far is still converted and
        // returned.
        if (n == 0)
            break;
        got += (size_t)n;
    }
    // Drops an incomplete last sample: 5 bytes of 16-bit data give 2 samples.
    const size_t samples = got >> p->sample_shift;
    const bool swap = swapped(ft);
    /* In place, from the end, since every sample grows. */
    for (size_t i = samples; i-- > 0;) {
        // At 16 bits, sample 3 is read from bytes 6 and 7 and stored in bytes 12 to 15. Going
        // upwards, storing sample 0 would overwrite sample 1 before it was read.
        if (p->sample_shift == 0) {
            buf[i] = nyk_u8_to_sample(bytes[i]);
        } else if (p->sample_shift == 1) {
            uint16_t v;
            std::memcpy(&v, bytes + 2 * i, 2);
            buf[i] = nyk_s16_to_sample((int16_t)(swap ? __builtin_bswap16(v) : v));
        } else if (swap) {
            // Samples of 32 bits already fill their slots, so without a swap they need no work.
            buf[i] = (nyk_sample_t)__builtin_bswap32((uint32_t)buf[i]);
        }
    }
    return samples;
}

// Narrows n samples to the device's width, rounding to nearest and clipping at the top. out must
// have room for n << shift bytes.
void convert_out(const nyk_sample_t* in, unsigned char* out, size_t n, unsigned shift, bool swap)
{
    for (size_t i = 0; i < n; ++i) {
        const nyk_sample_t x = in[i];
        if (shift == 0) {
            // Adds half a step, keeps the top byte and moves zero to 128: silence gives 128, the
            // lowest sample 0. Above 0x7F7FFFFF the rounding would carry into the sign bit, so
            // those samples become 255.
            out[i] =
                x > 0x7F7FFFFF ? 255 : (unsigned char)((((uint32_t)x + 0x800000u) >> 24) - 128);
        } else if (shift == 1) {
            // 0x18000, one and a half steps, rounds to 2. Near the top, rounding would reach
            // 0x8000, which the device reads as the most negative value, hence the limit.
            uint16_t v = x > 0x7FFF7FFF ? 0x7FFF : (uint16_t)(((int64_t)x + 0x8000) >> 16);
            v = swap ? __builtin_bswap16(v) : v;
            std::memcpy(out + 2 * i, &v, 2);
        } else {
            const uint32_t v = swap ? __builtin_bswap32((uint32_t)x) : (uint32_t)x;
            std::memcpy(out + 4 * i, &v, 4);
        }
    }
}

// Converts and sends the samples in pieces that fit pOutput. Returns len once everything is
// written, or 0 on an error even if earlier pieces went out.
size_t osswrite(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* p = priv_of(ft);
    for (size_t done = 0; done < len;) {
        // With room for 4096 samples, 10000 are sent as 4096, 4096 and 1808.
        const size_t n = len - done < p->cOutput ? len - done : p->cOutput;
        convert_out(buf + done, p->pOutput, n, p->sample_shift, swapped(ft));
        const size_t bytes = n << p->sample_shift;
        for (size_t off = 0; off < bytes;) {
            // The device may take only part of the bytes, so the loop goes on from off until the
            // piece is finished.
            const ssize_t w = sys->write(fd_of(p), p->pOutput + off, bytes - off);
            if (w <= 0) {
                nki_fail_errno(ft, errno, "Error writing to device");
                return 0;
            }
            off += (size_t)w;
        }
        done += n;
    }
    return len;
}

const char* const names[] = {"ossdsp", "oss", nullptr};

// Each encoding is followed by its widths and a 0; a 0 in place of an encoding ends the list.
const unsigned write_encodings[] = {
    NYK_ENCODING_SIGN2, 32, 16, 0, NYK_ENCODING_UNSIGNED, 8, 0, 0,
};

const nyk_format_handler_t handler = {
    .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
    .description = "Open Sound System device driver for unix-like systems",
    .names = names,
    .flags = NYK_FILE_OWN_IO | NYK_FILE_DEVICE,
    .startread = ossinit,
    .read = ossread,
    .stopread = ossstop,
    .startwrite = ossinit,
    .write = osswrite,
    .stopwrite = ossstop,
    .seek = nullptr,
    .write_formats = write_encodings,
    .write_rates = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_format_handler_t* nki_oss_format_fn(void) { return &handler; }
