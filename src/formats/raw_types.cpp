/* The headerless file types: raw, s1..s4, u1..u4, f4, f8, al, la, ul, lu and
 * sln.  All of them are the raw codec plus a start-up that fills in what a
 * header would have said; each row below makes one handler and its exported
 * nki_<name>_format_fn. */
#include "nyk_i.h"

namespace
{

/* Start-up of a fixed-encoding type: the user's rate and channels win, else
 * 8 kHz mono with a warning; the length comes from the file size. */
template <nyk_encoding_t Encoding, unsigned Bits> int fixed_start(nyk_format_t* ft) noexcept
{
    return nki_rawstart(ft, nyk_true, nyk_true, nyk_true, Encoding, Bits);
}

/* Plain raw: everything must come from the user, so nothing is defaulted and
 * the open fails its format check when the user left something out. */
int raw_start(nyk_format_t* ft) noexcept
{
    return nki_rawstart(ft, nyk_false, nyk_false, nyk_true, NYK_ENCODING_UNKNOWN, 0);
}

int sln_startread(nyk_format_t* ft) noexcept
{
    return nki_check_read_params(ft, 1, 8000., NYK_ENCODING_SIGN2, 16, 0, nyk_false);
}

size_t raw_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    return nki_rawread(ft, buf, len);
}

size_t raw_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    return nki_rawwrite(ft, buf, len);
}

int raw_seek(nyk_format_t* ft, uint64_t offset) noexcept { return nki_rawseek(ft, offset); }

template <unsigned Encoding, unsigned Bits>
constexpr unsigned single_encoding[] = {Encoding, Bits, 0, 0};

/* Each row: an encoding, its sizes in order of preference, 0. */
// clang-format off
constexpr unsigned raw_encodings[] = {
    NYK_ENCODING_SIGN2, 32, 24, 16, 8, 0,
    NYK_ENCODING_UNSIGNED, 32, 24, 16, 8, 0,
    NYK_ENCODING_ULAW, 8, 0,
    NYK_ENCODING_ALAW, 8, 0,
    NYK_ENCODING_FLOAT, 64, 32, 0,
    0};
// clang-format on

constexpr nyk_rate_t sln_rates[] = {8000, 0};

constexpr nyk_format_handler_t headerless(const char* description, const char* const* names,
                                          unsigned flags, nyk_format_handler_startread startread,
                                          nyk_format_handler_startwrite startwrite,
                                          nyk_format_handler_seek seek,
                                          const unsigned* write_formats,
                                          const nyk_rate_t* write_rates = nullptr)
{
    return {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = description,
        .names = names,
        .flags = flags,
        .startread = startread,
        .read = raw_read,
        .stopread = nullptr,
        .startwrite = startwrite,
        .write = raw_write,
        .stopwrite = nullptr,
        .seek = seek,
        .write_formats = write_formats,
        .write_rates = write_rates,
        .priv_size = 0,
    };
}

} // namespace

/* One fixed-encoding type per line: name, flags, encoding, size, names. */
#define NKI_HEADERLESS(name, flags, encoding, bits, ...)                                           \
    const nyk_format_handler_t* nki_##name##_format_fn(void)                                       \
    {                                                                                              \
        static const char* const names[] = {__VA_ARGS__, nullptr};                                 \
        static const nyk_format_handler_t handler =                                                \
            headerless("Raw audio", names, flags, fixed_start<encoding, bits>,                     \
                       fixed_start<encoding, bits>, nullptr, single_encoding<encoding, bits>);     \
        return &handler;                                                                           \
    }

NKI_HEADERLESS(al, 0, NYK_ENCODING_ALAW, 8, "al")
NKI_HEADERLESS(f4, 0, NYK_ENCODING_FLOAT, 32, "f4", "f32")
NKI_HEADERLESS(f8, 0, NYK_ENCODING_FLOAT, 64, "f8", "f64")
NKI_HEADERLESS(la, NYK_FILE_BIT_REVERSED, NYK_ENCODING_ALAW, 8, "la")
NKI_HEADERLESS(lu, NYK_FILE_BIT_REVERSED, NYK_ENCODING_ULAW, 8, "lu")
NKI_HEADERLESS(s1, 0, NYK_ENCODING_SIGN2, 8, "s1", "s8", "sb")
NKI_HEADERLESS(s2, 0, NYK_ENCODING_SIGN2, 16, "s2", "s16", "sw")
NKI_HEADERLESS(s3, 0, NYK_ENCODING_SIGN2, 24, "s3", "s24")
NKI_HEADERLESS(s4, 0, NYK_ENCODING_SIGN2, 32, "s4", "s32", "sl")
NKI_HEADERLESS(u1, 0, NYK_ENCODING_UNSIGNED, 8, "u1", "u8", "ub", "sou", "fssd")
NKI_HEADERLESS(u2, 0, NYK_ENCODING_UNSIGNED, 16, "u2", "u16", "uw")
NKI_HEADERLESS(u3, 0, NYK_ENCODING_UNSIGNED, 24, "u3", "u24")
NKI_HEADERLESS(u4, 0, NYK_ENCODING_UNSIGNED, 32, "u4", "u32")
NKI_HEADERLESS(ul, 0, NYK_ENCODING_ULAW, 8, "ul")

#undef NKI_HEADERLESS

const nyk_format_handler_t* nki_raw_format_fn(void)
{
    static const char* const names[] = {"raw", nullptr};
    static const nyk_format_handler_t handler = headerless(
        "Raw PCM, mu-law, or A-law", names, 0, raw_start, raw_start, raw_seek, raw_encodings);
    return &handler;
}

/* Mono 16-bit little-endian at 8 kHz; writing needs no start-up because the
 * output choice already enforces all of that. */
const nyk_format_handler_t* nki_sln_format_fn(void)
{
    static const char* const names[] = {"sln", nullptr};
    static const unsigned encodings[] = {NYK_ENCODING_SIGN2, 16, 0, 0};
    static const nyk_format_handler_t handler = headerless(
        "Asterisk PBX headerless format", names, NYK_FILE_FIXED_ENDIAN | NYK_FILE_1_CHANNEL,
        sln_startread, nullptr, raw_seek, encodings, sln_rates);
    return &handler;
}
