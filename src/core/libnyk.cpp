/* The library's door: start and stop, version information and error
 * texts.  It may use every folder of the library. */
#include "nyk_i.h"

#include <cstdio>
#include <cstring>
#include <sys/types.h>

namespace
{

// The version code packs one byte per part: 0x0E0402 would give 14, 4 and 2.
constexpr int version_major = (NYK_LIB_VERSION_CODE >> 16) & 0xFF;
constexpr int version_minor = (NYK_LIB_VERSION_CODE >> 8) & 0xFF;
constexpr int version_patch = NYK_LIB_VERSION_CODE & 0xFF;

#ifdef NYK_BUILD_COMPILER
const char* const build_compiler = NYK_BUILD_COMPILER;
#else
const char* const build_compiler = nullptr;
#endif

/* Texts of the library's own codes, NYK_EHDR upwards. */
const char* const error_texts[] = {
    "Invalid Audio Header",    "Unsupported data format", "Can't allocate memory",
    "Operation not permitted", "Operation not supported", "Invalid argument",
};

} // namespace

// The new-handler goes in first, so that containers which run out of memory while the effects
// start already end in the library's own report.
int nyk_init(void)
{
    nki_install_new_handler();
    return nki_effects_init();
}

int nyk_quit(void)
{
    nyk_format_quit();
    nki_effects_quit();
    return NYK_SUCCESS;
}

const char* nyk_version(void)
{
    // Three parts of at most 255 need 11 characters and a terminator, so the text fits.
    static char text[20];
    snprintf(text, sizeof text, "%d.%d.%d", version_major, version_minor, version_patch);
    return text;
}

const nyk_version_info_t* nyk_version_info(void)
{
    static char arch[30];
    static nyk_version_info_t info = {
        .size = sizeof(nyk_version_info_t),
        .flags = nyk_version_flags_t(nyk_version_have_popen | nyk_version_have_memopen |
                                     nyk_version_have_threads),
        .version_code = NYK_LIB_VERSION_CODE,
        .version = nullptr,
        .version_extra = nullptr,
        .time = __DATE__ " " __TIME__,
        .distro = nullptr,
        .compiler = build_compiler,
        .arch = nullptr,
    };
    if (!info.version)
        info.version = nyk_version();
    if (!info.arch) {
        /* Sizes of the basic types, byte order and threading, so that a bug
         * report says what kind of machine the library was built for. */
        snprintf(arch, sizeof arch, "%u%u%u%u %u%u %u%u %c %s", (unsigned)sizeof(char),
                 (unsigned)sizeof(short), (unsigned)sizeof(long), (unsigned)sizeof(off_t),
                 (unsigned)sizeof(float), (unsigned)sizeof(double), (unsigned)sizeof(void*),
                 (unsigned)sizeof(void (*)()), NKI_IS_BIGENDIAN ? 'B' : 'L',
                 (info.flags & nyk_version_have_threads) ? "OMP" : "");
        info.arch = arch;
    }
    return &info;
}

const char* nyk_strerror(int code)
{
    // Codes below NYK_EHDR are taken as errno values, so both kinds can share one error field.
    if (code < NYK_EHDR)
        return strerror(code);
    // NYK_EINVAL is the last code with a text. A new code needs its text appended to error_texts
    // and this bound moved with it, or the index runs past the array.
    if (code <= NYK_EINVAL)
        return error_texts[code - NYK_EHDR];
    return "Unknown error";
}
