/* The repeat effect: plays the audio, then plays it again count more times
 * ("-": until interrupted).  The first pass flows straight through and is
 * kept in an unlinked temporary file, from which the repeats are read, so
 * nothing is left behind however the run ends.
 *
 * Delay: none.  Largest output per input: one sample per sample while
 * flowing; the repeats come on drain.
 */
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <type_traits>

namespace
{

constexpr unsigned forever = UINT_MAX;

/* tmp_file is opened in start and closed in stop. */
struct priv_t {
    unsigned num_repeats, remaining_repeats; /* forever: until interrupted */
    uint64_t num_samples, remaining_samples;
    FILE* tmp_file;
    /* Set once the file lost data: what it holds must not be played. */
    nyk_bool failed;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

/* "-" repeats until interrupted; a count of passes has no fraction. */
int read_count(nyk_effect_t* effp, void* target, const char* text) noexcept
{
    priv_t& p = *static_cast<priv_t*>(target);
    if (std::strcmp(text, "-") == 0) {
        p.num_repeats = forever;
        return NYK_SUCCESS;
    }
    double n;
    if (!nki::read_number(effp, text, "num_repeats", 0, forever - 1.0, n) || n != std::floor(n))
        return nki_usage(effp);
    p.num_repeats = (unsigned)n;
    return NYK_SUCCESS;
}

constexpr nki::option_row options[] = {nki::custom(0, read_count)};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_of(effp)->num_repeats = 1;
    return nki::parse_options(effp, *priv_of(effp), options, argc, argv);
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    if (p->num_repeats == 0)
        return NYK_EFF_NO_EFFECT;
    p->tmp_file = nki_tmpfile();
    if (!p->tmp_file) {
        const char* reason = strerror(errno);
        nki_fail("can't create temporary file: %s", reason);
        return NYK_EOF;
    }
    p->remaining_repeats = p->num_repeats;
    p->num_samples = p->remaining_samples = 0;
    p->failed = nyk_false;
    const uint64_t length = effp->in_signal.length;
    uint64_t total;
    if (length == NYK_LENGTH_UNKNOWN || p->num_repeats == forever ||
        __builtin_mul_overflow(length, (uint64_t)p->num_repeats + 1, &total))
        total = NYK_LENGTH_UNKNOWN;
    effp->out_signal.length = total;
    return NYK_SUCCESS;
}

int write_failed(nyk_effect_t* effp) noexcept
{
    int err = errno;
    nki_fail("error writing temporary file: %s", strerror(err));
    priv_of(effp)->failed = nyk_true;
    return nki_effect_failed(err);
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t len = std::min(*isamp, *osamp);
    *isamp = *osamp = len;
    std::memcpy(obuf, ibuf, len * sizeof *obuf);
    if (p->failed)
        return nki_effect_failed(0);
    if (std::fwrite(ibuf, sizeof *ibuf, len, p->tmp_file) != len)
        return write_failed(effp);
    p->num_samples += len;
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    const size_t channels = effp->in_signal.channels ? effp->in_signal.channels : 1;
    const size_t space = *osamp - *osamp % channels;
    size_t done = 0;
    *osamp = 0;
    if (p->failed)
        return nki_effect_failed(0);
    while (done < space) {
        if (p->remaining_samples == 0) {
            if (p->remaining_repeats == 0 || p->num_samples == 0)
                break;
            if (p->remaining_repeats != forever)
                --p->remaining_repeats;
            p->remaining_samples = p->num_samples;
            /* The last writes may only fail when they are flushed. */
            if (std::fflush(p->tmp_file) != 0)
                return write_failed(effp);
            if (std::fseek(p->tmp_file, 0, SEEK_SET) != 0) {
                int err = errno;
                nki_fail("error reading temporary file: %s", strerror(err));
                p->failed = nyk_true;
                return nki_effect_failed(err);
            }
        }
        const size_t n = (size_t)std::min<uint64_t>(p->remaining_samples, space - done);
        if (std::fread(obuf + done, sizeof *obuf, n, p->tmp_file) != n) {
            int err = std::ferror(p->tmp_file) ? errno : 0;
            nki_fail("error reading temporary file: %s", err ? strerror(err) : "unexpected end");
            p->failed = nyk_true;
            return nki_effect_failed(err);
        }
        done += n;
        p->remaining_samples -= n;
    }
    *osamp = done;
    const bool finished =
        p->remaining_samples == 0 && (p->remaining_repeats == 0 || p->num_samples == 0);
    return finished ? NYK_EOF : NYK_SUCCESS;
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
    .name = "repeat",
    .usage = "[count (1)]",
    .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_DURATION | NYK_EFF_KEEPS_VALUES,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = drain,
    .stop = stop,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

} // namespace

const nyk_effect_handler_t* nki_repeat_effect_fn(void) { return &handler; }
