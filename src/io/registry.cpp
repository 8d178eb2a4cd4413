/* The format handler registry (formats_tab.h, one line per handler, in
 * lookup order: the first handler with a matching name wins) and its
 * lookups, including the choice of a handler to write with. */
#define NKI_SUBSYSTEM "formats"
#include "io/stream_i.h"

#include <string>

using namespace nki_stream;

// The table header is included twice with different meanings of NYK_FORMAT: here it declares each
// handler function, below it makes the table entries, so the two cannot drift apart.
#define NYK_FORMAT(name) const nyk_format_handler_t* nki_##name##_format_fn(void);
#include "formats/formats_tab.h"
#undef NYK_FORMAT

namespace
{

// Ends with a null fn, which stops the loop in nyk_find_format. The first member is null in each
// entry; the names used for matching come from the handler itself.
const nyk_format_tab_t format_tab[] = {
#define NYK_FORMAT(name) {nullptr, nki_##name##_format_fn},
#include "formats/formats_tab.h"
#undef NYK_FORMAT
    {nullptr, nullptr}};

bool registry_initialised = false;

} // namespace

// Succeeds at most once: a further call returns NYK_EOF, and nyk_format_quit does not clear the
// flag.
int nyk_format_init(void)
{
    if (registry_initialised)
        return NYK_EOF;
    registry_initialised = true;
    return NYK_SUCCESS;
}

void nyk_format_quit(void) {}

const nyk_format_tab_t* nyk_get_format_fns(void) { return format_tab; }

// Compares names without regard to case. With no_dev set, device handlers are passed over, so a
// later handler of the same name can still match.
const nyk_format_handler_t* nyk_find_format(const char* name, nyk_bool no_dev)
{
    if (!name)
        return nullptr;
    std::string wanted(name);
    // Without a ';' find gives npos and the whole name is kept.
    wanted = wanted.substr(0, wanted.find(';')); /* "audio/mpeg; ..." */
    for (const nyk_format_tab_t* t = format_tab; t->fn; ++t) {
        const nyk_format_handler_t* h = t->fn();
        if (no_dev && (h->flags & NYK_FILE_DEVICE))
            continue;
        for (const char* const* n = h->names; *n; ++n)
            if (!nki_strcasecmp(*n, wanted.c_str()))
                return h;
    }
    registry_initialised = true;
    return nullptr;
}

// A null filetype1 also silences the failure messages. Otherwise it receives the type used, but
// only on success.
const nyk_format_handler_t* nyk_write_handler(const char* path, const char* filetype,
                                              const char** filetype1)
{
    const char* type = filetype;
    bool from_path = false;
    if (!type) {
        if (!path)
            return nullptr;
        type = nki_find_file_extension(path);
        if (!type) {
            if (filetype1)
                nki_fail("can't determine type of `%s'", path);
            return nullptr;
        }
        from_path = true;
    }
    // A type guessed from a file extension must not select a device; one the caller named may.
    const nyk_format_handler_t* h = nyk_find_format(type, from_path ? nyk_true : nyk_false);
    if (!h) {
        if (filetype1) {
            if (from_path)
                nki_fail("no handler for file extension `%s'", type);
            else
                nki_fail("no handler for given file type `%s'", type);
        }
        return nullptr;
    }
    if (!writable(h)) {
        if (filetype1)
            nki_fail("file type `%s' isn't writable", type);
        return nullptr;
    }
    if (filetype1)
        *filetype1 = type;
    return h;
}

// The type is chosen as in nyk_write_handler, but without messages.
nyk_bool nyk_format_supports_encoding(const char* path, const char* filetype,
                                      const nyk_encodinginfo_t* encoding)
{
    const char* type = filetype ? filetype : nki_find_file_extension(path);
    if (!type)
        return nyk_false;
    const nyk_format_handler_t* h = nyk_find_format(type, filetype ? nyk_false : nyk_true);
    if (!h || !h->write_formats)
        return nyk_false;
    nyk_bool result = nyk_false;
    for_each_encoding(h->write_formats, [&](nyk_encoding_t e, const unsigned* s) {
        if (e != encoding->encoding)
            return false;
        // An encoding listed without sizes matches only a request for 0 bits. One listed with 16
        // and 24 accepts 24 but refuses 0, as 0 ends the list.
        if (!*s)
            result = encoding->bits_per_sample == 0 ? nyk_true : nyk_false;
        for (; *s; ++s)
            if (*s == encoding->bits_per_sample)
                result = nyk_true;
        // Returning true ends the walk, so the first listing of the encoding decides.
        return true;
    });
    return result;
}
