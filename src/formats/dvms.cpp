/* DVMS (VMS) files: CVSD after a 120-byte little-endian header that gives
 * the bit rate and the data length and ends with a check word, the sum of
 * the bytes before it. */
#define NKI_SUBSYSTEM "dvms"
#include "codecs/cvsd.h"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace
{

constexpr size_t header_bytes = 120;
// The length takes four bytes, 26 to 29, so the rate field follows it directly at 30.
constexpr size_t length_at = 26;
constexpr size_t rate_at = 30;
constexpr size_t info_at = 38;
// The check word fills the last two bytes, 118 and 119, which keeps it out of its own sum.
constexpr size_t check_at = 118;

// Values are put together byte by byte, so neither the host's byte order nor the alignment of p
// matters.
unsigned get16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t get32(const uint8_t* p) { return get16(p) | (uint32_t)get16(p + 2) << 16; }
void put16(uint8_t* p, unsigned v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
void put32(uint8_t* p, uint32_t v)
{
    put16(p, v & 0xFFFF);
    put16(p + 2, v >> 16);
}

// The largest possible sum is 118 * 255 = 30090, so it fits the 16-bit field without wrapping.
unsigned check_word(const uint8_t* header)
{
    unsigned sum = 0;
    for (size_t i = 0; i < check_at; ++i)
        sum += header[i];
    return sum & 0xFFFF;
}

// The handler's priv_size is the size of this struct; the two must change together.
nki_cvsd_io* io_of(nyk_format_t* ft) { return static_cast<nki_cvsd_io*>(ft->priv); }

int dvms_startread(nyk_format_t* ft) noexcept
{
    uint8_t header[header_bytes];
    if (nki_readbuf(ft, header, header_bytes) != header_bytes)
        return nki_failed(ft, NYK_EHDR, "incomplete DVMS header");
    // A mismatch only warns: reading goes on with the rate and length as the header gives them.
    if (check_word(header) != get16(header + check_at))
        nki_warn("`%s': DVMS header check word does not match", ft->filename);
    const unsigned rate = get16(header + rate_at);
    if (rate == 0)
        return nki_failed(ft, NYK_EHDR, "DVMS header gives a bit rate of zero");
    // Each data byte holds eight one-bit samples. The length is widened before the multiplication,
    // since 0x20000000 bytes already make 2^32 samples.
    const int rc = nki_check_read_params(ft, 1, rate, NYK_ENCODING_CVSD, 1,
                                         (uint64_t)get32(header + length_at) * 8, nyk_true);
    return rc == NYK_SUCCESS ? nki_cvsd_start(ft, io_of(ft), true) : rc;
}

size_t dvms_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    return nki_cvsd_read(ft, io_of(ft), buf, len);
}

int dvms_stopread(nyk_format_t* ft) noexcept
{
    nki_cvsd_stop(io_of(ft));
    return NYK_SUCCESS;
}

// Runs at the start of writing and perhaps again at the end; the fixed size lets the second header
// replace the first without touching the data.
int write_header(nyk_format_t* ft, uint64_t samples)
{
    uint8_t header[header_bytes] = {};
    // A partly filled last byte counts as a whole one: 9 samples give (9 + 7) / 8 = 2 bytes.
    const uint64_t bytes = (samples + 7) / 8;
    // A length beyond 32 bits is stored as 0, just as startwrite stores an unknown one.
    put32(header + length_at, bytes > 0xFFFFFFFFu ? 0 : (uint32_t)bytes);
    put16(header + rate_at, (unsigned)std::floor(ft->signal.rate + 0.5));
    memcpy(header + info_at, "nyk", 3);
    // Must come after every other field is set, because the sum covers them.
    put16(header + check_at, check_word(header));
    return nki_writebuf(ft, header, header_bytes) == header_bytes
               ? NYK_SUCCESS
               : nki_failed(ft, NYK_EOF, "write error");
}

int dvms_startwrite(nyk_format_t* ft) noexcept
{
    const double rate = std::floor(ft->signal.rate + 0.5);
    // The negated test also refuses NaN. A rate of 0.4 rounds to 0 and is refused, while 65535.4
    // rounds to 65535 and still fits the 16-bit field.
    if (!(rate >= 1 && rate <= 65535))
        return nki_failed(ft, NYK_EFMT, "DVMS cannot store a bit rate of %g Hz", ft->signal.rate);
    uint64_t samples = ft->signal.length;
    if (samples == NYK_LENGTH_UNKNOWN || samples == NYK_LENGTH_IGNORE)
        samples = 0;
    const int rc = write_header(ft, samples);
    return rc == NYK_SUCCESS ? nki_cvsd_start(ft, io_of(ft), true) : rc;
}

size_t dvms_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    return nki_cvsd_write(ft, io_of(ft), buf, len);
}

/* The length is set where the stream can go back to the header. */
int dvms_stopwrite(nyk_format_t* ft) noexcept
{
    // Flushing has to precede both the release of the codec state and the seek back to the header.
    // Its result is kept until after the stop, so the state is released on failure too.
    int rc = nki_cvsd_flush(ft, io_of(ft));
    nki_cvsd_stop(io_of(ft));
    if (rc != NYK_SUCCESS)
        return nki_failed(ft, NYK_EOF, "write error");
    // The header written at the start already holds this length, so no seek is needed, even on a
    // pipe.
    if (ft->olength == ft->signal.length)
        return NYK_SUCCESS;
    if (!ft->seekable) {
        nki_warn("`%s': the header's data length could not be set", ft->filename);
        return NYK_SUCCESS;
    }
    if (nki_seeki(ft, 0, SEEK_SET))
        return NYK_EOF;
    return write_header(ft, ft->olength);
}

const char* const names[] = {"dvms", "vms", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_CVSD, 1, 0, 0};

} // namespace

const nyk_format_handler_t* nki_dvms_format_fn(void);
const nyk_format_handler_t* nki_dvms_format_fn(void)
{
    // Static, so the returned pointer stays valid after the call.
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "MIL Std 188 113 Continuously Variable Slope Delta modulation with header",
        .names = names,
        .flags = NYK_FILE_1_CHANNEL,
        .startread = dvms_startread,
        .read = dvms_read,
        .stopread = dvms_stopread,
        .startwrite = dvms_startwrite,
        .write = dvms_write,
        .stopwrite = dvms_stopwrite,
        .seek = nullptr,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(nki_cvsd_io),
    };
    return &handler;
}
