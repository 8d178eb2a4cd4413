/* The output choice: the rate, channels and encoding an output's handler
 * can write, as near the caller's wishes as it allows, with a warning for
 * every wish it cannot keep. */
#define NKI_SUBSYSTEM "formats"
#include "io/stream_i.h"

namespace nki_stream
{
namespace
{

bool is_lossy(nyk_encoding_t e)
{
    if ((unsigned)e >= NYK_ENCODINGS)
        return false;
    return nyk_get_encodings_info()[e].flags & (nyk_encodings_lossy1 | nyk_encodings_lossy2);
}

void choose_rate(nyk_format_t* ft, const char* name)
{
    const nyk_rate_t* rates = ft->handler.write_rates;
    nyk_rate_t& rate = ft->signal.rate;
    if (!rates) {
        if (rate == 0)
            rate = 48000;
        return;
    }
    if (rate == 0) {
        rate = rates[0];
        return;
    }
    nyk_rate_t above = 0, largest = 0;
    for (const nyk_rate_t* r = rates; *r; ++r) {
        if (*r == rate)
            return;
        if (*r > rate && (above == 0 || *r < above))
            above = *r;
        if (*r > largest)
            largest = *r;
    }
    nyk_rate_t chosen = above ? above : largest;
    nki_warn("%s can't encode at %sHz; using %sHz", name, nki_rate_text(rate),
             nki_rate_text(chosen));
    rate = chosen;
}

void choose_channels(nyk_format_t* ft, const char* name)
{
    unsigned flags = ft->handler.flags;
    unsigned& ch = ft->signal.channels;
    if (!(flags & NYK_FILE_CHANNEL_MASK)) {
        if (ch == 0)
            ch = 1;
        return;
    }
    bool can1 = flags & NYK_FILE_1_CHANNEL, can2 = flags & NYK_FILE_2_CHANNELS,
         can4 = flags & NYK_FILE_4_CHANNELS;
    if (ch == 1 && !can1) {
        ch = can2 ? 2 : 4;
        nki_warn("%s can't encode mono; setting channels to %u", name, ch);
    } else if (ch == 2 && !can2) {
        ch = can4 ? 4 : 1;
        nki_warn("%s can't encode stereo; setting channels to %u", name, ch);
    } else if (ch == 4 && !can4) {
        ch = can2 ? 2 : 1;
        nki_warn("%s can't encode quad; setting channels to %u", name, ch);
    }
}

/* The encoding the caller named, with the smallest listed size that keeps
 * the precision (else the most precise one); a size the caller named that
 * is not listed gives way with a warning.  False, with the encoding
 * forgotten, when the handler cannot write that encoding at all. */
bool keep_named_encoding(nyk_encodinginfo_t& enc, unsigned precision, const unsigned* list,
                         const char* name)
{
    const unsigned* sizes = nullptr;
    for_each_encoding(list, [&](nyk_encoding_t e, const unsigned* s) {
        if (e == enc.encoding)
            sizes = s;
        return sizes != nullptr;
    });
    if (!sizes) {
        nki_warn("%s can't encode %s", name, nki_encoding_desc(enc.encoding));
        enc.encoding = NYK_ENCODING_UNKNOWN;
        return false;
    }
    unsigned picked = 0, best_prec = 0, highest = 0;
    bool fits = false, given_listed = false;
    for (const unsigned* s = sizes; *s; ++s) {
        unsigned p = nyk_precision(enc.encoding, *s);
        if (p >= precision && (!fits || *s < picked)) {
            picked = *s;
            fits = true;
        }
        if (p > best_prec) {
            best_prec = p;
            highest = *s;
        }
        given_listed |= *s == enc.bits_per_sample;
    }
    if (!fits)
        picked = highest;
    if (enc.bits_per_sample && !given_listed)
        nki_warn("%s can't encode %s to %u-bit", name, nki_encoding_desc(enc.encoding),
                 enc.bits_per_sample);
    if (!enc.bits_per_sample || !given_listed)
        enc.bits_per_sample = picked;
    return true;
}

/* The first encoding listed with the size the caller named.  False, with
 * the size forgotten, when no encoding has it. */
bool encoding_of_named_size(nyk_encodinginfo_t& enc, const unsigned* list, const char* name)
{
    nyk_encoding_t found = NYK_ENCODING_UNKNOWN;
    for_each_encoding(list, [&](nyk_encoding_t e, const unsigned* s) {
        for (; *s; ++s)
            if (*s == enc.bits_per_sample)
                found = e;
        return found != NYK_ENCODING_UNKNOWN;
    });
    if (found != NYK_ENCODING_UNKNOWN) {
        enc.encoding = found;
        return true;
    }
    nki_warn("%s can't encode to %u-bit", name, enc.bits_per_sample);
    enc.bits_per_sample = 0;
    return false;
}

/* Lossless first: the smallest size that keeps the precision. */
bool smallest_lossless(nyk_encodinginfo_t& enc, unsigned precision, const unsigned* list)
{
    nyk_encoding_t best_e = NYK_ENCODING_UNKNOWN;
    unsigned best_size = 0;
    for_each_encoding(list, [&](nyk_encoding_t e, const unsigned* s) {
        if (is_lossy(e))
            return false;
        for (; *s; ++s)
            if (nyk_precision(e, *s) >= precision &&
                (best_e == NYK_ENCODING_UNKNOWN || *s < best_size)) {
                best_e = e;
                best_size = *s;
            }
        return false;
    });
    if (best_e == NYK_ENCODING_UNKNOWN)
        return false;
    enc.encoding = best_e;
    enc.bits_per_sample = best_size;
    return true;
}

/* Anything, lossy or without sizes (tried with size 0); failing that the
 * most precise pair.  A pair of precision 0 is no encoding at all and is
 * never taken, even when the caller asked for no precision. */
void any_encoding(nyk_encodinginfo_t& enc, unsigned precision, const unsigned* list)
{
    nyk_encoding_t taken_e = NYK_ENCODING_UNKNOWN, high_e = NYK_ENCODING_UNKNOWN;
    unsigned taken_size = 0, high_size = 0, high_prec = 0;
    bool taken = false;
    for_each_encoding(list, [&](nyk_encoding_t e, const unsigned* s) {
        for (;; ++s) {
            unsigned p = nyk_precision(e, *s);
            if (p && p >= precision && (!taken || *s < taken_size)) {
                taken = true;
                taken_e = e;
                taken_size = *s;
            } else if (p > high_prec) {
                high_prec = p;
                high_e = e;
                high_size = *s;
            }
            if (!*s)
                break;
        }
        return false;
    });
    enc.encoding = taken ? taken_e : high_e;
    enc.bits_per_sample = taken ? taken_size : high_size;
}

/* What the caller named comes first: the encoding, else the size; then the
 * handler's best lossless choice, then whatever it has. */
void choose_encoding(nyk_format_t* ft, const char* name)
{
    const unsigned* list = ft->handler.write_formats;
    nyk_encodinginfo_t& enc = ft->encoding;
    unsigned precision = ft->signal.precision;

    bool chosen =
        (enc.encoding != NYK_ENCODING_UNKNOWN && keep_named_encoding(enc, precision, list, name)) ||
        (enc.bits_per_sample && encoding_of_named_size(enc, list, name)) ||
        smallest_lossless(enc, precision, list);
    if (!chosen)
        any_encoding(enc, precision, list);
    ft->signal.precision = nyk_precision(enc.encoding, enc.bits_per_sample);
}

} // namespace

void choose_output(nyk_format_t* ft)
{
    const char* name = ft->handler.names[0];
    choose_rate(ft, name);
    choose_channels(ft, name);
    if (ft->handler.write_formats)
        choose_encoding(ft, name);
}

} // namespace nki_stream
