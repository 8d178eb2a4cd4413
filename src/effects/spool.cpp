/* The temporary file that holds an effect's whole input between its two
 * passes. */
#include "effects/spool.h"

#include <cerrno>
#include <cstring>

namespace nki
{

int spool_open(nyk_effect_t* effp, FILE** file)
{
    *file = nki_tmpfile();
    if (*file)
        return NYK_SUCCESS;
    // The reason is fetched before another call can change errno.
    const char* reason = strerror(errno);
    nki_message(nki_effect_module(effp), nki_level_fail, "can't create temporary file: %s", reason);
    return NYK_EOF;
}

int spool_append(nyk_effect_t* effp, FILE* file, const nyk_sample_t* buf, size_t len)
{
    // A short count means failure; len 0 writes nothing and succeeds.
    if (fwrite(buf, sizeof *buf, len, file) == len)
        return NYK_SUCCESS;
    // Saved at once, since printing may change errno and nki_effect_failed must get the same error
    // as the message.
    int err = errno;
    nki_message(nki_effect_module(effp), nki_level_fail, "error writing temporary file: %s",
                strerror(err));
    return nki_effect_failed(err);
}

int spool_rewind(nyk_effect_t* effp, FILE* file)
{
    // The seek is also what allows a stream that was just written to be read.
    if (fflush(file) == 0 && fseek(file, 0, SEEK_SET) == 0)
        return NYK_SUCCESS;
    const char* reason = strerror(errno);
    nki_message(nki_effect_module(effp), nki_level_fail, "error writing temporary file: %s",
                reason);
    return NYK_EOF;
}

int spool_read(nyk_effect_t* effp, FILE* file, nyk_sample_t* buf, size_t* len)
{
    const size_t want = *len;
    *len = fread(buf, sizeof *buf, want, file);
    // A short count at the end of the file is normal: with 10 samples left and 4096 wanted, *len
    // becomes 10, and the next call gives 0.
    if (*len == want || feof(file))
        return NYK_SUCCESS;
    int err = errno;
    nki_message(nki_effect_module(effp), nki_level_fail, "error reading temporary file: %s",
                strerror(err));
    return nki_effect_failed(err);
}

void spool_close(FILE** file)
{
    if (*file)
        fclose(*file);
    *file = nullptr;
}

} // namespace nki
