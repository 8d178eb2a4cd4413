/* The library's input pseudo-effect: the source of a chain, reading samples
 * from a stream the caller opened for reading.  The stream itself is passed
 * as the single argument, so only programs calling the library can use it. */
#include "nyk/nyk.h"
#include "nyk_i.h"

#include <type_traits>

namespace
{

struct priv_t {
    nyk_format_t* file; /* not owned: the caller closes it */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    auto* p = static_cast<priv_t*>(effp->priv);
    p->file = nki_stream_argument(argc, argv, 'r');
    return p->file ? NYK_SUCCESS : NYK_EOF;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    auto* p = static_cast<priv_t*>(effp->priv);
    unsigned const channels = effp->out_signal.channels ? effp->out_signal.channels : 1;
    /* Whole wide samples only: the engine refuses a partial frame. */
    *osamp -= *osamp % channels;
    *osamp = *osamp ? nyk_read(p->file, obuf, *osamp) : 0;
    if (*osamp)
        return NYK_SUCCESS;
    if (p->file->nyk_errno)
        nki_fail("%s: %s", p->file->filename, p->file->nyk_errstr);
    return NYK_EOF;
}

const nyk_effect_handler_t handler = {
    .name = "input",
    .usage = nullptr,
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_DURATION | NYK_EFF_LIBRARY_ONLY,
    .getopts = getopts,
    .start = nullptr,
    .flow = nullptr,
    .drain = drain,
    .stop = nullptr,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_input_effect_fn(void) { return &handler; }
