/* The encodings table and the rule that gives each encoding's precision
 * from its stored size. */
#include "core/util.h"

#include <cmath>

namespace
{

// Answers questions about sample encodings from two constant tables, both indexed by the encoding
// value: one holds the loss flag and the names, the other a rule that turns a stored sample size
// into significant bits. nyk_precision range-checks the encoding, picks its rule and applies it,
// giving 0 where the rule accepts no such size. The other functions hand out the names table, look
// up one description in it, or put a caller's format options at their defaults. Both tables must
// keep the row order of the encoding enumeration.
const nyk_encodings_info_t encodings_info[] = {
    {nyk_encodings_none, "n/a", "Unknown or not applicable"},
    {nyk_encodings_none, "Signed PCM", "Signed Integer PCM"},
    {nyk_encodings_none, "Unsigned PCM", "Unsigned Integer PCM"},
    {nyk_encodings_none, "F.P. PCM", "Floating Point PCM"},
    {nyk_encodings_none, "F.P. PCM", "Floating Point (text) PCM"},
    {nyk_encodings_none, "FLAC", "FLAC"},
    {nyk_encodings_none, "HCOM", "HCOM"},
    {nyk_encodings_none, "WavPack", "WavPack"},
    {nyk_encodings_none, "F.P. WavPack", "Floating Point WavPack"},
    {nyk_encodings_lossy1, "u-law", "u-law"},
    {nyk_encodings_lossy1, "A-law", "A-law"},
    {nyk_encodings_lossy1, "G.721 ADPCM", "G.721 ADPCM"},
    {nyk_encodings_lossy1, "G.723 ADPCM", "G.723 ADPCM"},
    {nyk_encodings_lossy1, "CL ADPCM (8)", "CL ADPCM (from 8-bit)"},
    {nyk_encodings_lossy1, "CL ADPCM (16)", "CL ADPCM (from 16-bit)"},
    {nyk_encodings_lossy1, "MS ADPCM", "MS ADPCM"},
    {nyk_encodings_lossy1, "IMA ADPCM", "IMA ADPCM"},
    {nyk_encodings_lossy1, "OKI ADPCM", "OKI ADPCM"},
    {nyk_encodings_lossy1, "DPCM", "DPCM"},
    {nyk_encodings_none, "DWVW", "DWVW"},
    {nyk_encodings_none, "DWVWN", "DWVWN"},
    {nyk_encodings_lossy2, "GSM", "GSM"},
    {nyk_encodings_lossy2, "MPEG audio", "MPEG audio (layer I, II or III)"},
    {nyk_encodings_lossy2, "Vorbis", "Vorbis"},
    {nyk_encodings_lossy2, "AMR-WB", "AMR-WB"},
    {nyk_encodings_lossy2, "AMR-NB", "AMR-NB"},
    {nyk_encodings_lossy2, "CVSD", "CVSD"},
    {nyk_encodings_lossy2, "LPC10", "LPC10"},
    {nyk_encodings_lossy2, "Opus", "Opus"},
    {nyk_encodings_none, "DSD", "Direct Stream Digital"},
};
// Checks the number of rows but not their order: two rows swapped would still compile and give
// wrong names.
static_assert(sizeof encodings_info / sizeof *encodings_info == NYK_ENCODINGS);

/* How the significant bits follow from the stored size. */
enum class precision_kind {
    none,       /* always 0: unknown, or the handler decides */
    same,       /* b, whatever it is */
    same_to_32, /* b for 0 <= b <= 32 */
    same_whole, /* b for whole bytes of 8, 16, 24 or 32 bits */
    at_least_1, /* the first pair's precision for any b >= 1 */
    pairs,      /* only the listed stored sizes */
};

// The pairs matter only to at_least_1, which reads the first pair's precision and ignores its
// bits, and to the kind named pairs, which searches both; the other kinds leave them zero.
struct precision_rule {
    precision_kind kind;
    struct {
        unsigned bits, precision;
    } pairs[2];
};

constexpr precision_rule none{precision_kind::none, {}};
constexpr precision_rule same{precision_kind::same, {}};
constexpr precision_rule whole{precision_kind::same_whole, {}};
// The second pair is left zero-filled and so never yields a precision. A stored size of 0 is a
// real key: single(0, 16) answers 16 for 0 bits and 0 for any other size.
constexpr precision_rule single(unsigned b, unsigned p)
{
    return {precision_kind::pairs, {{b, p}}};
}
constexpr precision_rule two(unsigned b1, unsigned p1, unsigned b2, unsigned p2)
{
    return {precision_kind::pairs, {{b1, p1}, {b2, p2}}};
}

/* Indexed by encoding, in the order of encodings_info. */
const precision_rule precision_rules[] = {
    none,                                   /* UNKNOWN */
    {precision_kind::same_to_32, {}},       /* SIGN2 */
    whole,                                  /* UNSIGNED */
    two(32, 25, 64, 54),                    /* FLOAT: the mantissa and its sign */
    single(0, 54),                          /* FLOAT_TEXT */
    whole,                                  /* FLAC */
    single(8, 8),                           /* HCOM */
    whole,                                  /* WAVPACK */
    two(32, 25, 64, 54),                    /* WAVPACKF */
    single(8, 14),                          /* ULAW */
    single(8, 13),                          /* ALAW */
    single(4, 12),                          /* G721 */
    two(3, 8, 5, 14),                       /* G723 */
    {precision_kind::at_least_1, {{0, 8}}}, /* CL_ADPCM */
    single(4, 13),                          /* CL_ADPCM16 */
    single(4, 14),                          /* MS_ADPCM */
    single(4, 13),                          /* IMA_ADPCM */
    single(4, 12),                          /* OKI_ADPCM */
    same,                                   /* DPCM */
    same,                                   /* DWVW */
    single(0, 16),                          /* DWVWN */
    single(0, 16),                          /* GSM */
    none,                                   /* MP3: the handler sets it */
    single(0, 16),                          /* VORBIS */
    single(0, 16),                          /* AMR_WB */
    single(0, 16),                          /* AMR_NB */
    single(1, 16),                          /* CVSD */
    single(0, 16),                          /* LPC10 */
    single(0, 16),                          /* OPUS */
    same,                                   /* DSD */
};
static_assert(sizeof precision_rules / sizeof *precision_rules == NYK_ENCODINGS);

} // namespace

unsigned nyk_precision(nyk_encoding_t encoding, unsigned bits_per_sample)
{
    // The cast turns a negative value into a large one, so a single comparison guards both ends of
    // the table.
    if ((unsigned)encoding >= NYK_ENCODINGS)
        return 0;
    const precision_rule& rule = precision_rules[encoding];
    unsigned b = bits_per_sample;
    switch (rule.kind) {
    case precision_kind::none:
        return 0;
    case precision_kind::same:
        return b;
    case precision_kind::same_to_32:
        return b <= 32 ? b : 0;
    case precision_kind::same_whole:
        return (b == 8 || b == 16 || b == 24 || b == 32) ? b : 0;
    case precision_kind::at_least_1:
        // CL_ADPCM at 2, 3 or 4 stored bits gives 8 each time; at 0 bits it gives 0.
        return b >= 1 ? rule.pairs[0].precision : 0;
    case precision_kind::pairs:
        // FLOAT at 64 bits misses the first pair (32) and matches the second, giving 54; at 16
        // bits neither matches and the result is 0.
        for (const auto& pair : rule.pairs)
            if (pair.precision && pair.bits == b)
                return pair.precision;
        return 0;
    }
    return 0;
}

// The array has no end marker, so callers must stop after NYK_ENCODINGS rows.
const nyk_encodings_info_t* nyk_get_encodings_info(void) { return encodings_info; }

const char* nki_encoding_desc(unsigned encoding)
{
    // The unknown encoding has a row of its own in the table, yet gets an empty string here, as
    // does an index past the end; the result is never null.
    if (encoding == NYK_ENCODING_UNKNOWN || encoding >= NYK_ENCODINGS)
        return "";
    return encodings_info[encoding].desc;
}

void nyk_init_encodinginfo(nyk_encodinginfo_t* e)
{
    e->reverse_bytes = nyk_option_default;
    e->reverse_nibbles = nyk_option_default;
    e->reverse_bits = nyk_option_default;
    // HUGE_VAL stands apart from an ordinary compression figure, so an untouched field can be told
    // from one set to 0.
    e->compression = HUGE_VAL;
}
