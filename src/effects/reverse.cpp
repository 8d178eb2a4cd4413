/* The reverse effect: keeps all of the audio, then plays it backwards.  It
 * runs as one instance per channel, each with its own unlinked temporary
 * file, so every channel is reversed on its own and nothing is left
 * behind however the run ends.
 *
 * Delay: the whole input, given back on drain.  Largest output per input:
 * nothing while flowing.
 */
#include "nyk_i.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <type_traits>

namespace
{

/* tmp_file is opened in start and closed in stop. */
struct priv_t {
    uint64_t pos; /* samples not yet played back */
    FILE* tmp_file;
    nyk_bool draining;
    /* Set once the file lost data: what it holds must not be played. */
    nyk_bool failed;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

/* The engine keeps the instances of a slot in one array. */
nyk_effect_t* sibling(nyk_effect_t* effp, size_t i) { return effp - effp->flow + i; }

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    p->pos = 0;
    p->draining = p->failed = nyk_false;
    p->tmp_file = nki_tmpfile();
    if (!p->tmp_file) {
        const char* reason = strerror(errno);
        nki_fail("can't create temporary file: %s", reason);
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

int fail(nyk_effect_t* effp, const char* what) noexcept
{
    int err = errno;
    nki_fail("%s: %s", what, strerror(err));
    priv_of(effp)->failed = nyk_true;
    return nki_effect_failed(err);
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t*, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    *osamp = 0;
    if (p->failed)
        return nki_effect_failed(0);
    if (std::fwrite(ibuf, sizeof *ibuf, *isamp, p->tmp_file) != *isamp)
        return fail(effp, "error writing temporary file");
    return NYK_SUCCESS;
}

/* Takes the size of what was stored: false when it cannot be played. */
bool begin_playback(nyk_effect_t* effp)
{
    priv_t* p = priv_of(effp);
    p->draining = nyk_true;
    if (p->failed)
        return false;
    /* The last writes may only fail when they are flushed. */
    if (std::fflush(p->tmp_file) != 0) {
        fail(effp, "error writing temporary file");
        return false;
    }
    struct stat st;
    if (fstat(fileno(p->tmp_file), &st) != 0) {
        fail(effp, "error reading temporary file");
        return false;
    }
    if (st.st_size % sizeof(nyk_sample_t)) {
        nki_fail("temporary file has incorrect size");
        p->failed = nyk_true;
        return false;
    }
    p->pos = (uint64_t)st.st_size / sizeof(nyk_sample_t);
    return true;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    /* One channel that cannot be played stops all of them, so that the
     * channels never drift apart: every channel's file is checked before
     * the first of them plays. */
    for (size_t i = 0; i < effp->flows; ++i)
        if (!priv_of(sibling(effp, i))->draining)
            begin_playback(sibling(effp, i));
    for (size_t i = 0; i < effp->flows; ++i)
        if (priv_of(sibling(effp, i))->failed) {
            *osamp = 0;
            return nki_effect_failed(0);
        }
    const size_t n = (size_t)std::min<uint64_t>(*osamp, p->pos);
    p->pos -= n;
    if (n) {
        if (fseeko(p->tmp_file, (off_t)(p->pos * sizeof *obuf), SEEK_SET) != 0 ||
            std::fread(obuf, sizeof *obuf, n, p->tmp_file) != n) {
            if (!std::ferror(p->tmp_file))
                errno = EIO;
            *osamp = 0;
            return fail(effp, "error reading temporary file");
        }
        std::reverse(obuf, obuf + n);
    }
    *osamp = n;
    return p->pos ? NYK_SUCCESS : NYK_EOF;
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->tmp_file)
        std::fclose(p->tmp_file);
    p->tmp_file = nullptr;
    return NYK_SUCCESS;
}

const nyk_effect_handler_t handler = {
    .name = "reverse",
    .usage = nullptr,
    /* A drain starts every sibling's playback, so that none plays while
     * another cannot. */
    .flags = NYK_EFF_KEEPS_VALUES | NYK_EFF_IN_TURN,
    .getopts = nullptr,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = stop,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_reverse_effect_fn(void) { return &handler; }
