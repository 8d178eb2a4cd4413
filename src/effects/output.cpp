/* The library's output pseudo-effect: the end of a chain, writing every
 * sample it is given to a stream the caller opened for writing.  The stream
 * is passed as the single argument, so only programs calling the library
 * can use it. */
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
    p->file = nki_stream_argument(argc, argv, 'w');
    return p->file ? NYK_SUCCESS : NYK_EOF;
}

/* Consumes all input and produces nothing, so the scheduler never has to
 * look past this slot. */
int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t*, size_t* isamp,
         size_t* osamp) noexcept
{
    auto* p = static_cast<priv_t*>(effp->priv);
    *osamp = 0;
    if (*isamp && nyk_write(p->file, ibuf, *isamp) != *isamp) {
        nki_fail("%s: %s", p->file->filename, p->file->nyk_errstr);
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "output",
    .usage = nullptr,
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_LIBRARY_ONLY,
    .getopts = getopts,
    .start = nullptr,
    .flow = flow,
    .drain = nullptr,
    .stop = nullptr,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_output_effect_fn(void) { return &handler; }
