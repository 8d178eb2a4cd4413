/* Macintosh HCOM files, read: a MacBinary header (file type "FSSD") and a
 * data fork holding "HCOM", the sample count, a check word, the kind of
 * coding (plain or delta), the rate divisor of 22050 Hz and a Huffman
 * dictionary, then the code bits, most significant first.  A dictionary
 * entry is a pair of child indices; a left child of -1 makes it a leaf
 * whose right child is the byte (or the delta) it stands for.  The first
 * sample is stored whole, as a byte before the code bits. */
#define NKI_SUBSYSTEM "hcom"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"

#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

namespace
{

constexpr size_t macbinary_bytes = 128;
constexpr size_t type_at = 65;
constexpr size_t fork_length_at = 83;
constexpr uint32_t base_rate = 22050;
constexpr unsigned max_divisor = 4;
constexpr unsigned max_entries = 511;

struct node {
    int16_t left, right;
};

struct decoder {
    std::vector<node> dict;
    bool delta = false;
    uint8_t sample = 0;
    unsigned entry = 0;
    uint8_t byte = 0;
    unsigned bits = 0;    /* of `byte` still to use */
    uint64_t left = 0;    /* samples still to decode */
    bool started = false; /* the first sample, stored whole, is read */
};

struct priv_t {
    decoder* d; /* created in startread, freed in stopread */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

int hcom_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        uint8_t mac[macbinary_bytes];
        if (nki_readbuf(ft, mac, sizeof mac) != sizeof mac)
            return nki_failed(ft, NYK_EHDR, "incomplete MacBinary header");
        if (memcmp(mac + type_at, "FSSD", 4))
            return nki_failed(ft, NYK_EHDR, "not an HCOM file (its MacBinary type is not FSSD)");
        const uint32_t fork = (uint32_t)mac[fork_length_at] << 24 | mac[fork_length_at + 1] << 16 |
                              mac[fork_length_at + 2] << 8 | mac[fork_length_at + 3];
        char magic[4];
        uint32_t count, check, coding, divisor;
        uint16_t entries;
        if (nki_readchars(ft, magic, 4) || memcmp(magic, "HCOM", 4))
            return nki_failed(ft, NYK_EHDR, "not an HCOM file (no `HCOM' identifier)");
        if (nki_readdw(ft, &count) || nki_readdw(ft, &check) || nki_readdw(ft, &coding) ||
            nki_readdw(ft, &divisor) || nki_readw(ft, &entries))
            return nki_failed(ft, NYK_EHDR, "incomplete HCOM header");
        if (coding > 1)
            return nki_failed(ft, NYK_EFMT, "unsupported HCOM coding %u", coding);
        if (divisor < 1 || divisor > max_divisor)
            return nki_failed(ft, NYK_EHDR, "invalid HCOM rate divisor %u", divisor);
        if (entries < 1 || entries > max_entries)
            return nki_failed(ft, NYK_EHDR, "invalid HCOM dictionary size %u", entries);
        auto d = std::make_unique<decoder>();
        d->dict.resize(entries);
        for (node& n : d->dict) {
            uint16_t l, r;
            if (nki_readw(ft, &l) || nki_readw(ft, &r))
                return nki_failed(ft, NYK_EHDR, "incomplete HCOM dictionary");
            n = {(int16_t)l, (int16_t)r};
        }
        for (const node& n : d->dict)
            if (n.left >= 0 && (n.left >= entries || n.right < 0 || n.right >= entries))
                return nki_failed(ft, NYK_EHDR, "HCOM dictionary entry points outside it");
        if (d->dict[0].left < 0)
            return nki_failed(ft, NYK_EHDR, "HCOM dictionary has no tree");
        uint8_t pad;
        if (nki_readb(ft, &pad))
            return nki_failed(ft, NYK_EHDR, "incomplete HCOM header");
        /* A fork too short for its dictionary cannot hold the count either. */
        (void)fork;
        d->delta = coding == 1;
        d->left = count;
        const int rc = nki_check_read_params(ft, 1, (double)base_rate / divisor, NYK_ENCODING_HCOM,
                                             8, count, nyk_false);
        if (rc == NYK_SUCCESS)
            static_cast<priv_t*>(ft->priv)->d = d.release();
        return rc;
    });
}

size_t hcom_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    decoder& d = *static_cast<priv_t*>(ft->priv)->d;
    size_t done = 0;
    if (!d.started && done < len && d.left) {
        if (nki_readb(ft, &d.sample))
            return 0;
        d.started = true;
        buf[done++] = nyk_u8_to_sample(d.sample);
        --d.left;
    }
    while (done < len && d.left) {
        if (d.bits == 0) {
            if (nki_readb(ft, &d.byte))
                break;
            d.bits = 8;
        }
        const bool bit = d.byte >> --d.bits & 1;
        const node& n = d.dict[d.entry];
        d.entry = (unsigned)(bit ? n.right : n.left);
        const node& next = d.dict[d.entry];
        if (next.left >= 0)
            continue;
        const uint8_t datum = (uint8_t)next.right;
        d.sample = d.delta ? (uint8_t)(d.sample + datum) : datum;
        buf[done++] = nyk_u8_to_sample(d.sample);
        --d.left;
        d.entry = 0;
    }
    return done;
}

const char* const names[] = {"hcom", nullptr};

} // namespace

const nyk_format_handler_t* nki_hcom_format_fn(void);
const nyk_format_handler_t* nki_hcom_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Mac FSSD files with Huffman compression",
        .names = names,
        .flags = NYK_FILE_FIXED_ENDIAN | NYK_FILE_BIG_ENDIAN | NYK_FILE_1_CHANNEL,
        .startread = hcom_startread,
        .read = hcom_read,
        .stopread = nki_stop_owned<&priv_t::d>,
        .startwrite = nullptr,
        .write = nullptr,
        .stopwrite = nullptr,
        .seek = nullptr,
        .write_formats = nullptr,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
