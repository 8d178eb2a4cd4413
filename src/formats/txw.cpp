/* Yamaha TX-16W sampler waves: a 32-byte header (magic "LM8953", the
 * envelope, loop mode, a rate code and the attack and repeat lengths)
 * before mono 12-bit samples packed two in three bytes: the top eight bits
 * of the first, the low nibbles of both (the first's on top), the top
 * eight bits of the second.  The sampler runs at 33, 50 or 16 kHz. */
#define NKI_SUBSYSTEM "txw"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"

#include <cmath>
#include <cstring>
#include <type_traits>

namespace
{

constexpr char magic[] = "LM8953";
constexpr size_t magic_bytes = 6;
constexpr size_t nulls_bytes = 10;
constexpr size_t envelope_bytes = 6;
constexpr uint8_t not_looped = 0xC9;
/* The largest length the 17-bit length fields can state. */
constexpr uint32_t max_samples = 0x1FFFF;

struct rate_row {
    uint8_t code;     /* the header's rate byte */
    uint8_t atc_bits; /* the rate as the sampler reads it from the lengths */
    uint8_t rpt_bits;
    double rate;
};
constexpr rate_row rates[] = {
    {1, 0x06, 0x52, 100000. / 3},
    {2, 0x10, 0x00, 50000.},
    {3, 0xF6, 0x52, 50000. / 3},
};

struct priv_t {
    int second;      /* reading: the second sample of the last triple */
    bool has_second; /* reading: it is still to be given */
    int first;       /* writing: a sample waiting for its partner */
    bool has_first;
    uint64_t written; /* writing: samples in the file */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv); }

int txw_startread(nyk_format_t* ft) noexcept
{
    uint8_t h[32];
    if (nki_readbuf(ft, h, sizeof h) != sizeof h)
        return nki_failed(ft, NYK_EHDR, "incomplete TX-16W header");
    if (memcmp(h, magic, magic_bytes))
        return nki_failed(ft, NYK_EHDR, "not a TX-16W file (no `LM8953' identifier)");
    const uint8_t code = h[magic_bytes + nulls_bytes + envelope_bytes + 1];
    const uint8_t atc_bits = h[magic_bytes + nulls_bytes + envelope_bytes + 4] & 0xFE;
    double rate = 0;
    for (const rate_row& r : rates)
        if (r.code == code)
            rate = r.rate;
    for (const rate_row& r : rates)
        if (!rate && r.atc_bits == atc_bits)
            rate = r.rate;
    if (!rate) {
        nki_warn("`%s': unknown sample rate code %u; trying 33 kHz", ft->filename, code);
        rate = rates[0].rate;
    }
    const uint64_t bytes = nki_filelength(ft) > sizeof h ? nki_filelength(ft) - sizeof h : 0;
    return nki_check_read_params(ft, 1, rate, NYK_ENCODING_SIGN2, 12, bytes / 3 * 2, nyk_false);
}

nyk_sample_t from12(int v) { return (nyk_sample_t)((uint32_t)(v & 0xFFF) << 20); }

size_t txw_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* p = priv_of(ft);
    size_t done = 0;
    uint8_t t[3 * 1024];
    while (done < len) {
        if (p->has_second) {
            buf[done++] = from12(p->second);
            p->has_second = false;
            continue;
        }
        const size_t triples = std::min(sizeof t / 3, (len - done + 1) / 2);
        const size_t got = nki_readbuf(ft, t, triples * 3) / 3;
        for (size_t i = 0; i < got; ++i) {
            const int a = t[3 * i] << 4 | t[3 * i + 1] >> 4;
            const int b = t[3 * i + 2] << 4 | (t[3 * i + 1] & 0x0F);
            buf[done++] = from12(a);
            if (done < len)
                buf[done++] = from12(b);
            else {
                p->second = b;
                p->has_second = true;
            }
        }
        if (got < triples)
            break;
    }
    return done;
}

int write_header(nyk_format_t* ft, uint64_t samples)
{
    const rate_row* r = &rates[0];
    for (const rate_row& row : rates)
        if (std::fabs(row.rate - ft->signal.rate) < 1)
            r = &row;
    if (samples > max_samples)
        samples = max_samples;
    uint8_t h[32] = {};
    memcpy(h, magic, magic_bytes);
    uint8_t* f = h + magic_bytes + nulls_bytes + envelope_bytes;
    f[0] = not_looped;
    f[1] = r->code;
    f[2] = (uint8_t)samples;
    f[3] = (uint8_t)(samples >> 8);
    f[4] = (uint8_t)((samples >> 16 & 1) | r->atc_bits);
    f[5] = (uint8_t)samples;
    f[6] = (uint8_t)(samples >> 8);
    f[7] = (uint8_t)((samples >> 16 & 1) | r->rpt_bits);
    return nki_writebuf(ft, h, sizeof h) == sizeof h ? NYK_SUCCESS
                                                     : nki_failed(ft, NYK_EOF, "write error");
}

int txw_startwrite(nyk_format_t* ft) noexcept
{
    uint64_t samples = ft->signal.length;
    if (samples == NYK_LENGTH_UNKNOWN || samples == NYK_LENGTH_IGNORE)
        samples = 0;
    return write_header(ft, samples);
}

int to12(nyk_format_t* ft, nyk_sample_t s)
{
    const int16_t v = nyk_sample_to_s16(s, ft->clips);
    /* Rounded to 12 bits, which the top of the range cannot be. */
    const int r = (v + 8) >> 4;
    if (r > 2047) {
        ++ft->clips;
        return 2047;
    }
    return r;
}

size_t txw_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* p = priv_of(ft);
    for (size_t i = 0; i < len; ++i) {
        const int v = to12(ft, buf[i]);
        if (!p->has_first) {
            p->first = v;
            p->has_first = true;
            continue;
        }
        const uint8_t t[3] = {(uint8_t)(p->first >> 4),
                              (uint8_t)((p->first & 0xF) << 4 | (v & 0xF)), (uint8_t)(v >> 4)};
        if (nki_writebuf(ft, t, 3) != 3)
            return i;
        p->has_first = false;
        p->written += 2;
    }
    return len;
}

/* An odd sample gets a silent partner; the lengths are set where the
 * stream can go back. */
int txw_stopwrite(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    if (p->has_first) {
        nyk_sample_t zero = 0;
        if (txw_write(ft, &zero, 1) != 1)
            return nki_failed(ft, NYK_EOF, "write error");
    }
    if (p->written > max_samples)
        nki_warn("`%s': %llu samples are more than a TX-16W wave can state", ft->filename,
                 (unsigned long long)p->written);
    if (!ft->seekable)
        return NYK_SUCCESS;
    if (nki_seeki(ft, 0, SEEK_SET))
        return nki_failed(ft, NYK_EOF, "write error");
    return write_header(ft, p->written);
}

const char* const names[] = {"txw", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_SIGN2, 12, 0, 0};
const nyk_rate_t write_rates[] = {50000. / 3, 100000. / 3, 50000., 0};

} // namespace

const nyk_format_handler_t* nki_txw_format_fn(void);
const nyk_format_handler_t* nki_txw_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Yamaha TX-16W sampler",
        .names = names,
        .flags = NYK_FILE_1_CHANNEL,
        .startread = txw_startread,
        .read = txw_read,
        .stopread = nullptr,
        .startwrite = txw_startwrite,
        .write = txw_write,
        .stopwrite = txw_stopwrite,
        .seek = nullptr,
        .write_formats = write_encodings,
        .write_rates = write_rates,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
