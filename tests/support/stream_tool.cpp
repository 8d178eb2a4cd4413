/* A tiny program over the stream interface, for tests that need a fresh
 * process: standard input and output can be claimed only once per process,
 * and their pipes must be real.
 *
 *   nyk_stream_tool copy IN ITYPE OUT OTYPE RATE CHANNELS ENCODING BITS
 *       copies every sample; a type "auto" means detect / use the extension,
 *       ENCODING is one of - s u f ul al ("-" = let the library choose)
 *   nyk_stream_tool claim-stdin | claim-stdout
 *       opens "-" twice; succeeds when the second claim is refused
 *
 * Exit status 0 on success, 1 on failure; messages go to standard error. */
#include "nyk/nyk.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

nyk_encoding_t encoding_named(const std::string& name)
{
    if (name == "s")
        return NYK_ENCODING_SIGN2;
    if (name == "u")
        return NYK_ENCODING_UNSIGNED;
    if (name == "f")
        return NYK_ENCODING_FLOAT;
    if (name == "ul")
        return NYK_ENCODING_ULAW;
    if (name == "al")
        return NYK_ENCODING_ALAW;
    return NYK_ENCODING_UNKNOWN;
}

const char* type_arg(const char* t) { return strcmp(t, "auto") ? t : nullptr; }

int copy(char** argv)
{
    nyk_signalinfo_t sig{};
    sig.rate = atof(argv[4]);
    sig.channels = (unsigned)atoi(argv[5]);
    nyk_encodinginfo_t enc{};
    enc.encoding = encoding_named(argv[6]);
    enc.bits_per_sample = (unsigned)atoi(argv[7]);
    enc.compression = HUGE_VAL;
    enc.reverse_bytes = enc.reverse_bits = enc.reverse_nibbles = nyk_option_default;
    bool given = enc.encoding != NYK_ENCODING_UNKNOWN;

    nyk_format_t* in = nyk_open_read(argv[0], &sig, given ? &enc : nullptr, type_arg(argv[1]));
    if (!in)
        return 1;
    nyk_signalinfo_t out_sig = in->signal;
    out_sig.length = 0;
    nyk_format_t* out = nyk_open_write(argv[2], &out_sig, given ? &enc : nullptr, type_arg(argv[3]),
                                       nullptr, nullptr);
    if (!out) {
        nyk_close(in);
        return 1;
    }
    std::vector<nyk_sample_t> buf(4096);
    size_t n;
    bool ok = true;
    while ((n = nyk_read(in, buf.data(), buf.size())) > 0)
        if (nyk_write(out, buf.data(), n) != n) {
            ok = false;
            break;
        }
    nyk_close(in);
    ok &= nyk_close(out) == NYK_SUCCESS;
    return ok ? 0 : 1;
}

int claim(bool input)
{
    nyk_signalinfo_t sig{};
    sig.rate = 8000;
    sig.channels = 1;
    sig.precision = 16;
    nyk_format_t* first = input ? nyk_open_read("-", &sig, nullptr, "s2")
                                : nyk_open_write("-", &sig, nullptr, "s2", nullptr, nullptr);
    if (!first)
        return 1;
    nyk_format_t* second = input ? nyk_open_read("-", &sig, nullptr, "s2")
                                 : nyk_open_write("-", &sig, nullptr, "s2", nullptr, nullptr);
    nyk_close(first);
    if (second) {
        nyk_close(second);
        return 1;
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    nyk_init();
    nyk_get_globals()->verbosity = 3;
    int status = 2;
    if (argc == 10 && !strcmp(argv[1], "copy"))
        status = copy(argv + 2);
    else if (argc == 2 && !strcmp(argv[1], "claim-stdin"))
        status = claim(true);
    else if (argc == 2 && !strcmp(argv[1], "claim-stdout"))
        status = claim(false);
    else
        fprintf(stderr, "usage: nyk_stream_tool copy|claim-stdin|claim-stdout ...\n");
    nyk_quit();
    return status;
}
