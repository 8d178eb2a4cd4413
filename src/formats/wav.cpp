/* RIFF WAVE files: little-endian "RIFF", big-endian "RIFX" and (reading)
 * 64-bit "RF64"; integer and float PCM, u-law, A-law, IMA and Microsoft
 * ADPCM, and GSM 06.10 in the WAV49 packing. */
#include "codecs/adpcm.h"
#include "codecs/adpcm_blocks.h"
#include "codecs/gsm_wav49.h"
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

enum : uint16_t {
    WAVE_FORMAT_UNKNOWN = 0x0000,
    WAVE_FORMAT_PCM = 0x0001,
    WAVE_FORMAT_ADPCM = 0x0002,
    WAVE_FORMAT_IEEE_FLOAT = 0x0003,
    WAVE_FORMAT_ALAW = 0x0006,
    WAVE_FORMAT_MULAW = 0x0007,
    WAVE_FORMAT_IMA_ADPCM = 0x0011,
    WAVE_FORMAT_GSM610 = 0x0031,
    WAVE_FORMAT_EXTENSIBLE = 0xFFFE,
};

struct tag_info {
    uint16_t tag;
    const char* name;
    const char* refused_as; /* null: read with encoding below */
    nyk_encoding_t encoding;
};

/* Every tag named in messages; any other tag is "Unknown" and refused. */
constexpr tag_info tag_table[] = {
    {0x0000, "Microsoft Official Unknown", "", NYK_ENCODING_UNKNOWN},
    {0x0001, "Microsoft PCM", nullptr, NYK_ENCODING_UNKNOWN},
    {0x0002, "Microsoft ADPCM", nullptr, NYK_ENCODING_MS_ADPCM},
    {0x0003, "IEEE Float", nullptr, NYK_ENCODING_FLOAT},
    {0x0006, "Microsoft A-law", nullptr, NYK_ENCODING_ALAW},
    {0x0007, "Microsoft U-law", nullptr, NYK_ENCODING_ULAW},
    {0x0010, "OKI ADPCM format.", "OKI ADPCM", NYK_ENCODING_UNKNOWN},
    {0x0011, "IMA ADPCM", nullptr, NYK_ENCODING_IMA_ADPCM},
    {0x0015, "Digistd format.", "Digistd", NYK_ENCODING_UNKNOWN},
    {0x0016, "Digifix format.", "Digifix", NYK_ENCODING_UNKNOWN},
    {0x0030, "Dolby AC2", "Dolby AC2", NYK_ENCODING_UNKNOWN},
    {0x0031, "GSM 6.10", nullptr, NYK_ENCODING_GSM},
    {0x003B, "Rockwell ADPCM", "Rockwell ADPCM", NYK_ENCODING_UNKNOWN},
    {0x003C, "Rockwell DIGITALK", "Rockwell DIGITALK", NYK_ENCODING_UNKNOWN},
    {0x0040, "G.721 ADPCM", "G.721 ADPCM", NYK_ENCODING_UNKNOWN},
    {0x0041, "G.728 CELP", "G.728 CELP", NYK_ENCODING_UNKNOWN},
    {0x0050, "MPEG", "MPEG", NYK_ENCODING_UNKNOWN},
    {0x0055, "MPEG Layer 3", "MP3", NYK_ENCODING_UNKNOWN},
    {0x0064, "G.726 ADPCM", "G.726 ADPCM", NYK_ENCODING_UNKNOWN},
    {0x0065, "G.722 ADPCM", "G.722 ADPCM", NYK_ENCODING_UNKNOWN},
};

const tag_info* find_tag(uint16_t tag)
{
    for (const tag_info& t : tag_table)
        if (t.tag == tag)
            return &t;
    return nullptr;
}

const char* tag_name(uint16_t tag)
{
    const tag_info* t = find_tag(tag);
    return t ? t->name : "Unknown";
}

/* Speaker masks for the channel counts with a customary layout. */
uint32_t channel_mask(unsigned channels)
{
    switch (channels) {
    case 1:
        return 0x4;
    case 2:
        return 0x3;
    case 4:
        return 0x33;
    case 6:
        return 0x3F;
    case 8:
        return 0x63F;
    default:
        return 0;
    }
}

/* The sub-format GUID after its two-byte tag: the standard one and the
 * ambisonic B-format one. */
constexpr uint8_t guid_tail[14] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80,
                                   0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
constexpr uint8_t amb_guid_tail[14] = {0x00, 0x00, 0x21, 0x07, 0xD3, 0x11, 0x86,
                                       0x44, 0xC8, 0xC1, 0xCA, 0x00, 0x00, 0x00};

constexpr uint32_t pipe_data_length = 0x7FFFF000;
constexpr uint32_t ds64_chunk_bytes = 8 + 28;
constexpr uint64_t no_cue_position = ~(uint64_t)1;
constexpr size_t gsm_block_bytes = nki_gsm_wav49_block_bytes;
constexpr size_t gsm_block_samples = nki_gsm_wav49_block_samples;

/* The block codec of one stream, owned through priv_t::codec: one of the
 * two for a block encoding, neither for sample data. */
struct codec_t {
    std::unique_ptr<nki_adpcm_blocks> adpcm;
    std::unique_ptr<nki_gsm_wav49> gsm;
};

struct priv_t {
    uint64_t numSamples; /* frames still to read / frames written */
    uint64_t dataLength; /* bytes of audio data */
    uint16_t formatTag;
    uint16_t samplesPerBlock;
    uint16_t blockAlign;
    uint64_t dataStart;
    int ignoreSize;
    codec_t* codec; /* owned; created by startread/startwrite */
    size_t gsmbytecount;
    nyk_bool isRF64;
    uint64_t ds64_dataSize;
    uint64_t totalFrames;     /* reading: frames the header announced */
    uint64_t samplesWritten;  /* writing through the raw codec */
    uint64_t announcedFrames; /* writing: frames the last header stated */
    nyk_bool announcedMax;    /* writing: the header stated the pipe maximum */
    nyk_bool writeRF64;       /* writing: the header is RF64 with a ds64 chunk */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

inline priv_t* priv_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv); }

void free_codec(priv_t* wav)
{
    delete wav->codec;
    wav->codec = nullptr;
}

bool is_adpcm_tag(uint16_t tag) { return tag == WAVE_FORMAT_ADPCM || tag == WAVE_FORMAT_IMA_ADPCM; }

int create_gsm(nyk_format_t* ft, codec_t& codec)
{
    codec.gsm = std::make_unique<nki_gsm_wav49>();
    if (const char* why = codec.gsm->open())
        return nki_fail_errno(ft, NYK_EOF, "%s", why), NYK_EOF;
    return NYK_SUCCESS;
}

/* ---------------------------------------------------------------- reading */

enum chunk_result { chunk_found, chunk_missing, chunk_bad };

/* Skips forward; lengths come from the file, so anything that cannot be a
 * stream offset is refused rather than wrapped. */
bool skip_forward(nyk_format_t* ft, uint64_t bytes)
{
    if (bytes > (uint64_t)INT64_MAX)
        return false;
    return bytes == 0 || nki_seeki(ft, (int64_t)bytes, SEEK_CUR) == NYK_SUCCESS;
}

/* The LIST/INFO fields kept as comments, under the keys the other formats
 * use.  IPRT is another writer's track number. */
struct info_field {
    const char id[5];
    const char* key;
};
constexpr info_field info_fields[] = {
    {"INAM", "Title"},       {"IART", "Artist"},   {"IPRD", "Album"},
    {"ICMT", "Comment"},     {"ICRD", "Year"},     {"IGNR", "Genre"},
    {"ITRK", "Tracknumber"}, {"ISFT", "Software"}, {"IPRT", "Tracknumber"},
};
/* A text field longer than this is no tag. */
constexpr uint32_t info_text_max = 65536;

const info_field* find_info_field(const char* id)
{
    for (const info_field& f : info_fields)
        if (std::memcmp(f.id, id, 4) == 0)
            return &f;
    return nullptr;
}

/* Reads one INFO text of len bytes (plus its pad byte) into the comments;
 * false when the stream ended or the field is too long to be a tag. */
bool read_info_text(nyk_format_t* ft, const info_field& field, uint32_t len)
{
    if (len > info_text_max) {
        nki_warn("ignoring a %s text of %lu bytes", field.id, (unsigned long)len);
        return false;
    }
    std::string text(len, '\0');
    if (len && nki_readbuf(ft, text.data(), len) != len)
        return false;
    if ((len & 1) && !skip_forward(ft, 1))
        return false;
    text.resize(std::strlen(text.c_str())); /* up to the terminating zero */
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    if (!text.empty())
        nyk_append_comment(&ft->oob.comments, (std::string(field.key) + "=" + text).c_str());
    return true;
}

/* A LIST chunk of len bytes met before the data; the stream is at its data
 * and is left at its end.  Only an INFO list is read; anything in it that
 * is not a known text is skipped. */
bool read_info_list(nyk_format_t* ft, uint64_t len)
{
    char type[5] = {0};
    if (len < 4 || nki_readchars(ft, type, 4) != NYK_SUCCESS)
        return false;
    uint64_t left = len - 4;
    if (std::memcmp(type, "INFO", 4) != 0)
        return skip_forward(ft, left + (len & 1));
    while (left >= 8) {
        char id[5] = {0};
        uint32_t sub;
        if (nki_readchars(ft, id, 4) != NYK_SUCCESS || nki_readdw(ft, &sub) != NYK_SUCCESS)
            return false;
        left -= 8;
        const uint64_t whole = (uint64_t)sub + (sub & 1);
        if (whole > left)
            return skip_forward(ft, left + (len & 1)); /* a size that lies ends the list */
        const info_field* field = find_info_field(id);
        if (field ? !read_info_text(ft, *field, sub) : !skip_forward(ft, whole))
            return false;
        left -= whole;
    }
    return skip_forward(ft, left + (len & 1));
}

/* Finds the chunk id from the current position and leaves the stream at
 * its data with its length in *len.  Records the reason on failure. */
chunk_result find_chunk(nyk_format_t* ft, priv_t* wav, const char* id, uint64_t* len)
{
    nki_debug("Searching for %2x %2x %2x %2x", id[0], id[1], id[2], id[3]);
    for (;;) {
        char found[5] = {0};
        uint32_t len32;
        if (nki_readchars(ft, found, 4) != NYK_SUCCESS) {
            nki_fail_errno(ft, NYK_EHDR, "WAVE file has missing %s chunk", id);
            return chunk_missing;
        }
        if (nki_readdw(ft, &len32) != NYK_SUCCESS) {
            nki_fail_errno(ft, NYK_EHDR, "WAVE file %s chunk is too short", found);
            return chunk_bad;
        }
        nki_debug("WAV Chunk %s", found);
        uint64_t l = len32;
        if (wav->isRF64 && len32 == 0xFFFFFFFF) {
            if (std::memcmp(found, "data", 4) != 0) {
                nki_fail_errno(ft, NYK_EHDR,
                               "Cannot yet read block sizes of arbitary RF64 chunks, cannot find "
                               "chunk '%s'",
                               id);
                return chunk_bad;
            }
            l = wav->ds64_dataSize;
        }
        /* Some writers state 32 for a ds64 chunk of 28 bytes: if a fmt
         * chunk starts 28 bytes in, believe the fmt chunk. */
        if (std::strcmp(id, "ds64") == 0 && std::memcmp(found, "ds64", 4) == 0 && l == 32) {
            char ahead[5] = {0};
            uint64_t here = nki_tell(ft);
            bool looked = nki_seeki(ft, 28, SEEK_CUR) == NYK_SUCCESS &&
                          nki_readchars(ft, ahead, 4) == NYK_SUCCESS;
            if (here > (uint64_t)INT64_MAX ||
                nki_seeki(ft, (int64_t)here, SEEK_SET) != NYK_SUCCESS) {
                nki_fail_errno(ft, NYK_EHDR,
                               "Cannot seek backwards to work around possible broken header.");
                return chunk_bad;
            }
            if (looked && std::memcmp(ahead, "fmt ", 4) == 0) {
                nki_debug("File had libsndfile bug, working around tell=%ld", (long)here);
                l = 28;
            }
        }
        if (std::memcmp(found, id, 4) == 0) {
            *len = l;
            return chunk_found;
        }
        if (std::memcmp(found, "LIST", 4) == 0 && std::strcmp(id, "data") == 0) {
            if (!read_info_list(ft, l)) {
                nki_fail_errno(ft, NYK_EHDR, "WAVE file has a damaged LIST chunk");
                return chunk_bad;
            }
            continue;
        }
        if (!skip_forward(ft, l + (l & 1))) {
            nki_fail_errno(ft, NYK_EHDR, "WAV chunk appears to have invalid size %ld.", (long)l);
            return chunk_bad;
        }
    }
}

/* Reads the fields that follow within the fmt chunk, keeping count of what
 * is left so that nothing is taken from beyond the chunk. */
struct fmt_reader {
    nyk_format_t* ft;
    uint64_t left;
    bool ok = true;
    uint16_t w()
    {
        uint16_t v = 0;
        if (left < 2 || nki_readw(ft, &v) != NYK_SUCCESS)
            ok = false;
        else
            left -= 2;
        return v;
    }
    uint32_t dw()
    {
        uint32_t v = 0;
        if (left < 4 || nki_readdw(ft, &v) != NYK_SUCCESS)
            ok = false;
        else
            left -= 4;
        return v;
    }
};

void cue_scan(nyk_format_t* ft, priv_t* wav)
{
    uint64_t list_len;
    if (!skip_forward(ft, wav->dataLength + (wav->dataLength & 1)) ||
        find_chunk(ft, wav, "LIST", &list_len) != chunk_found)
        return;
    for (;;) {
        char id[5] = {0};
        if (nki_reads(ft, id, 4) != NYK_SUCCESS)
            return;
        if (std::strcmp(id, "INFO") == 0 || std::strcmp(id, "adtl") == 0) {
            nki_debug("Type %s", id);
            continue;
        }
        uint32_t len;
        if (nki_readdw(ft, &len) != NYK_SUCCESS)
            return;
        uint32_t pad = len & 1;
        if (std::strcmp(id, "cue ") == 0) {
            nki_debug("Chunk cue ");
            uint32_t last;
            if (len < 4 || !skip_forward(ft, len - 4) || nki_readdw(ft, &last) != NYK_SUCCESS)
                return;
            ft->oob.loops[0].start = last;
            if (!skip_forward(ft, pad))
                return;
        } else if (std::strcmp(id, "ltxt") == 0) {
            nki_debug("Chunk ltxt");
            uint32_t v;
            if (nki_readdw(ft, &v) != NYK_SUCCESS)
                return;
            ft->oob.loops[0].length = (uint64_t)v - ft->oob.loops[0].start;
            if (len > 4 && !skip_forward(ft, len - 4 + pad))
                return;
        } else if (const info_field* field = find_info_field(id)) {
            nki_debug("Chunk %s", id);
            if (len > 254 && (std::strcmp(id, "ICRD") == 0 || std::strcmp(id, "ISFT") == 0)) {
                nki_warn("Possible buffer overflow hack attack (%s)!", id);
                return;
            }
            if (!read_info_text(ft, *field, len))
                return;
        } else {
            nki_debug("Attempting to seek beyond unsupported chunk `%c%c%c%c' of length %ld bytes",
                      id[0], id[1], id[2], id[3], (long)len);
            if (!skip_forward(ft, (uint64_t)len + pad))
                return;
        }
    }
}

/* A writer that cannot go back to its header announces the largest whole
 * number of blocks below the customary pipe length, which for most block
 * sizes falls just short of it.  That exact length, on a data chunk that
 * the RIFF length says ends the file, is as unknown as the customary one;
 * reading to the end of such a file gives the same data either way. */
bool is_streaming_length(const priv_t* wav, uint64_t len, uint32_t riff_len, uint16_t block_align,
                         uint16_t tag)
{
    if (wav->isRF64 || block_align == 0)
        return false;
    uint64_t announced = pipe_data_length / block_align * block_align;
    if (tag == WAVE_FORMAT_GSM610)
        announced += announced & 1;
    return len == announced && wav->dataStart >= 8 &&
           riff_len == len + (len & 1) + wav->dataStart - 8;
}

int refuse_fmt(nyk_format_t* ft, const char* text)
{
    nki_fail_errno(ft, NYK_EHDR, "%s", text);
    return NYK_EOF;
}

/* A header being read: what the steps below have found so far.  Each step
 * returns NYK_SUCCESS or, with the reason recorded, NYK_EOF. */
struct header_read {
    explicit header_read(nyk_format_t* stream) : ft(stream), wav(priv_of(stream)) {}
    nyk_format_t* ft;
    priv_t* wav;
    uint32_t riff_len = 0;
    fmt_reader in{ft, 0}; /* within the fmt chunk */
    uint64_t fmt_len = 0;
    uint16_t tag = 0; /* the sub-format's tag for an extensible file */
    uint16_t channels = 0, block_align = 0, bits = 0, ext_size = 0;
    uint32_t rate = 0;
    bool extensible = false;
    unsigned bytes_per_sample = 0;
    std::unique_ptr<codec_t> codec; /* the block codecs' buffers */
};

/* "RIFF", "RIFX" (big-endian) or "RF64", a length, "WAVE". */
int read_riff_header(header_read& h)
{
    nyk_format_t* ft = h.ft;
    char magic[5] = {0};
    if (nki_readchars(ft, magic, 4) != NYK_SUCCESS)
        return refuse_fmt(ft, "WAVE: RIFF header not found");
    bool big_endian;
    if (std::strcmp(magic, "RIFF") == 0)
        big_endian = false;
    else if (std::strcmp(magic, "RIFX") == 0) {
        big_endian = true;
        nki_debug("Found RIFX header");
    } else if (std::strcmp(magic, "RF64") == 0) {
        big_endian = false;
        h.wav->isRF64 = nyk_true;
    } else
        return refuse_fmt(ft, "WAVE: RIFF header not found");
    ft->encoding.reverse_bytes = big_endian != NKI_IS_BIGENDIAN ? nyk_option_yes : nyk_option_no;

    if (nki_readdw(ft, &h.riff_len) != NYK_SUCCESS || nki_readchars(ft, magic, 4) != NYK_SUCCESS ||
        std::strcmp(magic, "WAVE") != 0)
        return refuse_fmt(ft, "WAVE header not found");
    return NYK_SUCCESS;
}

/* RF64's 64-bit lengths; the data size stands in for the data chunk's. */
int read_ds64(header_read& h)
{
    nyk_format_t* ft = h.ft;
    uint64_t len;
    if (!h.wav->isRF64 || find_chunk(ft, h.wav, "ds64", &len) != chunk_found)
        return NYK_SUCCESS;
    nki_debug("Found ds64 header");
    uint64_t riff64 = 0, data64 = 0;
    if (len < 16)
        return refuse_fmt(ft, "WAVE file ds64 chunk is too short");
    if (h.riff_len == 0xFFFFFFFF ? nki_readqw(ft, &riff64) != NYK_SUCCESS : !skip_forward(ft, 8))
        return refuse_fmt(ft, "WAVE file ds64 chunk is too short");
    if (nki_readqw(ft, &data64) != NYK_SUCCESS || !skip_forward(ft, len - 16 + (len & 1)))
        return refuse_fmt(ft, "WAVE file ds64 chunk is too short");
    h.wav->ds64_dataSize = data64;
    return NYK_SUCCESS;
}

/* The fmt chunk's common fields and, for an extensible file, the
 * sub-format that stands for its tag. */
int read_fmt(header_read& h)
{
    nyk_format_t* ft = h.ft;
    uint64_t len;
    chunk_result cr = find_chunk(ft, h.wav, "fmt ", &len);
    if (cr == chunk_missing)
        return refuse_fmt(ft, "WAVE chunk fmt not found");
    if (cr != chunk_found)
        return NYK_EOF;
    if (len < 16)
        return refuse_fmt(ft, "WAVE file fmt chunk is too short");
    h.fmt_len = len;
    fmt_reader& in = h.in;
    in.left = len;
    h.tag = in.w();
    h.channels = in.w();
    h.rate = in.dw();
    in.dw(); /* average bytes per second: derived, not needed */
    h.block_align = in.w();
    h.bits = in.w();
    if (!in.ok)
        return refuse_fmt(ft, "WAVE file fmt chunk is too short");

    h.extensible = h.tag == WAVE_FORMAT_EXTENSIBLE;
    if (!h.extensible)
        return NYK_SUCCESS;
    uint16_t cb_size = in.w();
    if (!in.ok || cb_size < 22 || in.left < 22)
        return refuse_fmt(ft, "WAVE file fmt chunk is too short");
    uint16_t valid_bits = in.w();
    in.dw(); /* the speaker mask does not change how samples are read */
    h.tag = in.w();
    for (int i = 0; i < 7; ++i)
        in.w();
    if (!in.ok)
        return refuse_fmt(ft, "WAVE file fmt chunk is too short");
    if (valid_bits != h.bits)
        return refuse_fmt(ft, "WAVE file fmt with padded samples is not supported yet");
    nki_report("EXTENSIBLE");
    return NYK_SUCCESS;
}

/* The tag, channels and rate, unless the user said otherwise; the size of
 * the extension that the block codecs read their parameters from. */
int apply_fmt(header_read& h)
{
    nyk_format_t* ft = h.ft;
    const tag_info* info = find_tag(h.tag);
    if (!info) {
        nki_fail_errno(ft, NYK_EHDR, "Unknown WAV file encoding (type %x)", h.tag);
        return NYK_EOF;
    }
    if (h.tag == WAVE_FORMAT_UNKNOWN)
        return refuse_fmt(ft, "WAVE file is in unsupported Microsoft Official Unknown format.");
    if (info->refused_as) {
        nki_fail_errno(ft, NYK_EHDR, "WAV file encoding `%s' is not supported", info->refused_as);
        return NYK_EOF;
    }
    h.wav->formatTag = h.tag;

    /* An option that contradicts the header still wins (it is how a file
     * with a wrong header is read), but never silently: the user hears
     * what the header said. */
    nyk_encoding_t user_encoding = ft->encoding.encoding;
    const char* header_encoding =
        h.tag == WAVE_FORMAT_PCM ? "integer PCM" : nyk_get_encodings_info()[info->encoding].desc;
    if (h.tag == WAVE_FORMAT_PCM) {
        if (user_encoding != NYK_ENCODING_UNKNOWN && user_encoding != NYK_ENCODING_SIGN2 &&
            user_encoding != NYK_ENCODING_UNSIGNED)
            nki_warn("User options overriding encoding read in .wav header (%s)", header_encoding);
    } else if (user_encoding != NYK_ENCODING_UNKNOWN && user_encoding != info->encoding)
        nki_warn("User options overriding encoding read in .wav header (%s)", header_encoding);
    else
        ft->encoding.encoding = info->encoding;

    if (ft->signal.channels && ft->signal.channels != h.channels)
        nki_warn("User options overriding channels read in .wav header (%u channel%s)",
                 (unsigned)h.channels, h.channels == 1 ? "" : "s");
    else
        ft->signal.channels = h.channels;
    if (ft->signal.rate != 0 && ft->signal.rate != h.rate)
        nki_warn("User options overriding rate read in .wav header (%u Hz)", (unsigned)h.rate);
    else
        ft->signal.rate = h.rate;
    /* Every frame count below divides by the channel count. */
    if (ft->signal.channels == 0)
        return refuse_fmt(ft, "WAVE file fmt chunk gives 0 channels");

    if (h.tag != WAVE_FORMAT_PCM && h.tag != WAVE_FORMAT_ALAW && h.tag != WAVE_FORMAT_MULAW) {
        if (h.in.left >= 2)
            h.ext_size = h.in.w();
        else if (!h.extensible) /* its extension has been read already */
            nki_warn("wave header missing extended part of fmt chunk");
    }
    if (h.ext_size > h.in.left) {
        nki_fail_errno(ft, NYK_EOF, "wave header error: wExtSize inconsistent with wFmtLen");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

#define fail(...) (nki_fail_errno(h.ft, NYK_EOF, __VA_ARGS__), NYK_EOF)

int ima_params(header_read& h)
{
    priv_t* wav = h.wav;
    const char* name = tag_name(h.tag);
    const unsigned channels = h.ft->signal.channels;
    if (h.ext_size < 2)
        return fail("format[%s]: expects wExtSize >= %d", name, 2);
    if (h.bits != 4)
        return fail("Can only handle 4-bit IMA ADPCM in wav files");
    wav->samplesPerBlock = h.in.w();
    wav->blockAlign = h.block_align;
    if (!h.in.ok)
        return refuse_fmt(h.ft, "WAVE file fmt chunk is too short");
    const nki_adpcm_geometry g = {nki_adpcm_kind::ima, channels, h.block_align,
                                  wav->samplesPerBlock};
    if (!nki_adpcm_geometry_fits(g))
        return fail("format[%s]: samplesPerBlock(%d) incompatible with blockAlign(%d)", name,
                    wav->samplesPerBlock, h.block_align);
    h.codec = std::make_unique<codec_t>();
    h.codec->adpcm = std::make_unique<nki_adpcm_blocks>(g);
    h.bytes_per_sample = 2;
    return NYK_SUCCESS;
}

int gsm_params(header_read& h)
{
    priv_t* wav = h.wav;
    const char* name = tag_name(h.tag);
    if (h.ext_size < 2)
        return fail("format[%s]: expects wExtSize >= %d", name, 2);
    wav->samplesPerBlock = h.in.w();
    wav->blockAlign = h.block_align;
    if (!h.in.ok)
        return refuse_fmt(h.ft, "WAVE file fmt chunk is too short");
    if (h.block_align != gsm_block_bytes)
        return fail("format[%s]: expects blockAlign(%d) = %d", name, h.block_align,
                    (int)gsm_block_bytes);
    if (wav->samplesPerBlock != gsm_block_samples)
        return fail("format[%s]: expects samplesPerBlock(%d) = %d", name, wav->samplesPerBlock,
                    (int)gsm_block_samples);
    h.codec = std::make_unique<codec_t>();
    h.bytes_per_sample = 2;
    return NYK_SUCCESS;
}

/* The block geometry and the coefficient pairs, which the file may change
 * from the standard seven. */
int ms_adpcm_params(header_read& h)
{
    priv_t* wav = h.wav;
    fmt_reader& in = h.in;
    const char* name = tag_name(h.tag);
    const unsigned channels = h.ft->signal.channels;
    if (h.ext_size < 4)
        return fail("format[%s]: expects wExtSize >= %d", name, 4);
    if (h.bits != 4)
        return fail("Can only handle 4-bit MS ADPCM in wav files");
    wav->samplesPerBlock = in.w();
    wav->blockAlign = h.block_align;
    if (!in.ok)
        return refuse_fmt(h.ft, "WAVE file fmt chunk is too short");
    const nki_adpcm_geometry g = {nki_adpcm_kind::ms, channels, h.block_align,
                                  wav->samplesPerBlock};
    if (!nki_adpcm_geometry_fits(g))
        return fail("format[%s]: samplesPerBlock(%d) incompatible with blockAlign(%d)", name,
                    wav->samplesPerBlock, h.block_align);
    const uint16_t n_coefs = in.w();
    if (!in.ok)
        return refuse_fmt(h.ft, "WAVE file fmt chunk is too short");
    if (n_coefs < 7 || n_coefs > 0x100)
        return fail("ADPCM file nCoefs (%.4hx) makes no sense", n_coefs);
    if (h.ext_size < 4 + 4 * n_coefs)
        return fail("wave header error: wExtSize(%d) too small for nCoefs(%d)", h.ext_size,
                    n_coefs);
    std::vector<int16_t> coefs(2 * (size_t)n_coefs);
    for (int16_t& c : coefs)
        c = (int16_t)in.w();
    if (!in.ok)
        return refuse_fmt(h.ft, "WAVE file fmt chunk is too short");
    int differ = 0;
    for (int i = 0; i < 14; ++i)
        differ += coefs[i] != nki_ms_adpcm_i_coef[i / 2][i % 2];
    if (differ)
        nki_warn("base nki_ms_adpcm_i_coefs differ in %d/14 positions", differ);
    h.codec = std::make_unique<codec_t>();
    h.codec->adpcm = std::make_unique<nki_adpcm_blocks>(g, std::move(coefs));
    h.bytes_per_sample = 2;
    return NYK_SUCCESS;
}

#undef fail

/* The block codecs' parameters from the fmt extension; plain sample data
 * needs none. */
int read_codec_params(header_read& h)
{
    /* Plain sample data is framed by the sample size alone, so a zero block
     * align does no harm there; the block codecs refuse it below. */
    if (h.block_align == 0 && h.tag != WAVE_FORMAT_ADPCM && h.tag != WAVE_FORMAT_IMA_ADPCM &&
        h.tag != WAVE_FORMAT_GSM610)
        nki_warn("WAVE file fmt chunk gives block align 0; using the sample size");
    h.bytes_per_sample = (h.bits + 7) / 8;
    switch (h.tag) {
    case WAVE_FORMAT_IMA_ADPCM:
        return ima_params(h);
    case WAVE_FORMAT_GSM610:
        return gsm_params(h);
    case WAVE_FORMAT_ADPCM:
        return ms_adpcm_params(h);
    default:
        return NYK_SUCCESS;
    }
}

/* The sample size, unless the user said otherwise, and an encoding for
 * plain data whose tag did not give one. */
int settle_sample_size(header_read& h)
{
    nyk_format_t* ft = h.ft;
    if (ft->encoding.bits_per_sample && ft->encoding.bits_per_sample != h.bits)
        nki_warn("User options overriding size read in .wav header");
    else
        ft->encoding.bits_per_sample = h.bits;
    if (ft->encoding.encoding != NYK_ENCODING_UNKNOWN)
        return NYK_SUCCESS;
    switch (h.bytes_per_sample) {
    case 1:
        ft->encoding.encoding = NYK_ENCODING_UNSIGNED;
        break;
    case 2:
    case 3:
    case 4:
        ft->encoding.encoding = NYK_ENCODING_SIGN2;
        break;
    case 8:
        ft->encoding.encoding = NYK_ENCODING_FLOAT;
        break;
    default:
        nki_fail_errno(ft, NYK_EFMT, "Sorry, don't understand .wav size");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

/* Past the rest of the fmt chunk to the data chunk, whose length is
 * believed unless it is one that writers use when they cannot know it. */
int read_data_chunk(header_read& h)
{
    nyk_format_t* ft = h.ft;
    priv_t* wav = h.wav;
    if (!skip_forward(ft, h.in.left + (h.fmt_len & 1))) {
        nki_fail_errno(ft, NYK_EHDR, "WAV chunk appears to have invalid size %ld.",
                       (long)h.fmt_len);
        return NYK_EOF;
    }
    uint64_t len;
    chunk_result cr = find_chunk(ft, wav, "data", &len);
    if (cr != chunk_found) {
        if (cr == chunk_missing)
            nki_fail_errno(ft, NYK_EOF, "Could not find data chunk.");
        return NYK_EOF;
    }
    wav->dataLength = len;
    wav->dataStart = nki_tell(ft);
    if (len == pipe_data_length || (len == 0xFFFFFFFFu && !wav->isRF64) ||
        is_streaming_length(wav, len, h.riff_len, h.block_align, h.tag)) {
        nki_debug("WAV Chunk data's length is value often used in pipes or 4G files.  Ignoring "
                  "length.");
        wav->ignoreSize = 1;
    } else if (len == 0 && h.riff_len == 0) {
        /* Both lengths zero is what writers that could not go back to fix
         * their header leave behind; a finished empty file has a RIFF
         * length covering at least its fmt chunk. */
        nki_warn("WAVE header gives no lengths; reading to the end of the data");
        wav->ignoreSize = 1;
    }
    return NYK_SUCCESS;
}

/* The frames the data chunk holds, and the stream's length from them. */
int count_frames(header_read& h)
{
    nyk_format_t* ft = h.ft;
    priv_t* wav = h.wav;
    const size_t channels = ft->signal.channels;
    const unsigned bits = ft->encoding.bits_per_sample;
    switch (h.tag) {
    case WAVE_FORMAT_IMA_ADPCM:
    case WAVE_FORMAT_ADPCM:
        wav->numSamples = nki_adpcm_frames_in(h.codec->adpcm->geometry(), wav->dataLength);
        break;
    case WAVE_FORMAT_GSM610:
        wav->numSamples = nki_gsm_wav49_samples_in(wav->dataLength);
        break;
    default:
        if (bits == 0) {
            nki_fail_errno(ft, NYK_EFMT, "Sorry, don't understand .wav size");
            return NYK_EOF;
        }
        /* dataLength * 8 / bits without overflow for 64-bit lengths. */
        wav->numSamples =
            (wav->dataLength / bits * 8 + wav->dataLength % bits * 8 / bits) / channels;
        break;
    }
    wav->totalFrames = wav->numSamples;
    uint64_t max_frames = ~(uint64_t)0 / channels;
    ft->signal.length = wav->ignoreSize ? 0 : std::min(wav->numSamples, max_frames) * channels;
    return NYK_SUCCESS;
}

/* Codec set-up, the cue points after the data (when the file can be gone
 * back in) and the checks the stream layer would otherwise make too late. */
int prepare_reading(header_read& h)
{
    nyk_format_t* ft = h.ft;
    priv_t* wav = h.wav;
    const unsigned channels = ft->signal.channels;
    nki_debug("Reading Wave file: %s format, %u channel%s, %u samp/sec", tag_name(h.tag), channels,
              channels == 1 ? "" : "s", h.rate);
    nki_debug("        %u block align, %u bits/samp, %lu data bytes", h.block_align, h.bits,
              (unsigned long)wav->dataLength);

    if (h.tag == WAVE_FORMAT_GSM610 && create_gsm(ft, *h.codec) != NYK_SUCCESS)
        return NYK_EOF;

    ft->oob.loops[0].start = no_cue_position;
    if (ft->seekable) {
        cue_scan(ft, wav);
        nki_clearerr(ft);
        if (nki_seeki(ft, (int64_t)wav->dataStart, SEEK_SET) != NYK_SUCCESS)
            return NYK_EOF;
    }

    /* The stream layer refuses these after a successful start without
     * stopping the handler, which would lose the codec state. */
    if (ft->signal.rate == 0) {
        nki_fail_errno(ft, NYK_EFMT, "sampling rate was not specified");
        return NYK_EOF;
    }
    if (nyk_precision(ft->encoding.encoding, ft->encoding.bits_per_sample) == 0) {
        nki_fail_errno(ft, NYK_EFMT, "data encoding or sample size was not specified");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

/* The header in the order the format lays it out; the codec state goes to
 * the stream only when every step succeeded. */
int startread_impl(nyk_format_t* ft)
{
    header_read h(ft);
    h.wav->ignoreSize = ft->signal.length == NYK_LENGTH_IGNORE;
    int (*const steps[])(header_read&) = {
        read_riff_header,   read_ds64,       read_fmt,     apply_fmt,       read_codec_params,
        settle_sample_size, read_data_chunk, count_frames, prepare_reading,
    };
    for (auto step : steps)
        if (step(h) != NYK_SUCCESS)
            return NYK_EOF;
    h.wav->codec = h.codec.release();
    return nki_rawstart(ft, nyk_false, nyk_false, nyk_false, NYK_ENCODING_UNKNOWN, 0);
}

int wav_startread(nyk_format_t* ft) noexcept
{
    try {
        int rc = startread_impl(ft);
        if (rc != NYK_SUCCESS)
            free_codec(priv_of(ft));
        return rc;
    } catch (...) {
        nki_fail_errno(ft, NYK_ENOMEM, "out of memory");
        return NYK_EOF;
    }
}

/* Reads and decodes the next block; false at the end. */
bool next_adpcm_block(nyk_format_t* ft, priv_t* wav)
{
    nki_adpcm_blocks& c = *wav->codec->adpcm;
    size_t bytes = nki_readbuf(ft, c.bytes(), wav->blockAlign);
    const char* warning;
    if (c.decode(bytes, &warning) == 0) {
        if (bytes || (!wav->ignoreSize && wav->numSamples))
            nki_warn("Premature EOF on .wav input file");
        return false;
    }
    if (warning)
        nki_warn("%s", warning);
    return true;
}

size_t read_adpcm(nyk_format_t* ft, priv_t* wav, nyk_sample_t* buf, size_t len)
{
    nki_adpcm_blocks& c = *wav->codec->adpcm;
    size_t done = 0;
    while (done < len) {
        if (c.drained() && !next_adpcm_block(ft, wav))
            break;
        done += c.take(buf + done, len - done);
    }
    return done;
}

size_t read_gsm(nyk_format_t* ft, priv_t* wav, nyk_sample_t* buf, size_t len)
{
    nki_gsm_wav49& c = *wav->codec->gsm;
    size_t done = 0;
    while (done < len) {
        if (c.drained()) {
            size_t bytes = nki_readbuf(ft, c.bytes(), gsm_block_bytes);
            if (bytes == 0)
                break;
            if (bytes < gsm_block_bytes) {
                nki_warn("invalid wav gsm frame size: %d bytes", (int)bytes);
                break;
            }
            if (!c.decode()) {
                nki_fail_errno(ft, NYK_EOF, "error during gsm decode");
                break;
            }
        }
        done += c.take(buf + done, len - done);
    }
    return done;
}

size_t wav_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* wav = priv_of(ft);
    const size_t ch = ft->signal.channels;
    if (!wav->ignoreSize && wav->numSamples < len / ch)
        len = (size_t)wav->numSamples * ch;
    len -= len % ch;
    if (len == 0)
        return 0;

    size_t done;
    switch (wav->formatTag) {
    case WAVE_FORMAT_IMA_ADPCM:
    case WAVE_FORMAT_ADPCM:
        done = read_adpcm(ft, wav, buf, len);
        if (done == 0)
            wav->numSamples = 0;
        break;
    case WAVE_FORMAT_GSM610:
        done = read_gsm(ft, wav, buf, len);
        break;
    default:
        done = nki_rawread(ft, buf, len);
        break;
    }
    done -= done % ch;
    uint64_t frames = done / ch;
    wav->numSamples = frames > wav->numSamples ? 0 : wav->numSamples - frames;
    if (done == 0 && wav->numSamples && !wav->ignoreSize && !is_adpcm_tag(wav->formatTag)) {
        nki_warn("Premature EOF on .wav input file");
        wav->numSamples = 0;
    }
    return done;
}

int wav_stopread(nyk_format_t* ft) noexcept
{
    free_codec(priv_of(ft));
    return NYK_SUCCESS;
}

int wav_seek(nyk_format_t* ft, uint64_t offset) noexcept
{
    priv_t* wav = priv_of(ft);
    const uint64_t ch = ft->signal.channels;
    if (ft->encoding.bits_per_sample % 8 != 0 || is_adpcm_tag(wav->formatTag)) {
        nki_fail_errno(ft, NYK_ENOTSUP, "seeking not supported with this encoding");
        return NYK_ENOTSUP;
    }
    if (wav->formatTag == WAVE_FORMAT_GSM610) {
        /* Go to the block holding the sample and drop the samples before it
         * once the block is decoded. */
        uint64_t block = offset / gsm_block_samples;
        if (block > (uint64_t)INT64_MAX / gsm_block_bytes ||
            nki_seeki(ft, (int64_t)(wav->dataStart + block * gsm_block_bytes), SEEK_SET) !=
                NYK_SUCCESS)
            return NYK_EOF;
        wav->codec->gsm->skip_to(offset % gsm_block_samples);
    } else {
        uint64_t whole = offset - offset % ch;
        uint64_t bits = ft->encoding.bits_per_sample;
        if (whole > ((uint64_t)INT64_MAX - wav->dataStart) / (bits ? bits : 1) * 8)
            return nki_fail_errno(ft, NYK_EOF, "seek position is beyond the data"), NYK_EOF;
        if (nki_seeki(ft, (int64_t)(wav->dataStart + whole * bits / 8), SEEK_SET) != NYK_SUCCESS)
            return NYK_EOF;
    }
    uint64_t frames = offset / ch;
    wav->numSamples = frames > wav->totalFrames ? 0 : wav->totalFrames - frames;
    return NYK_SUCCESS;
}

/* ---------------------------------------------------------------- writing */

struct write_params {
    uint16_t tag;
    uint16_t blockAlign;
    uint16_t bitsPerSample;
    uint16_t samplesPerBlock;
    int extSize; /* -1: the fmt chunk has no extension size field */
};

int header_params(nyk_format_t* ft, bool second, write_params* p)
{
    const unsigned bits = ft->encoding.bits_per_sample;
    unsigned ch = ft->signal.channels;
    /* The header holds the rate and the byte rate in 32 bits, and the
     * channel count in 16. */
    if (!(ft->signal.rate >= 1 && ft->signal.rate <= 0xFFFFFFFFu) || ch > 0xFFFF) {
        nki_fail_errno(ft, NYK_EFMT, "the WAV format cannot store %s Hz with %u channels",
                       nki_rate_text(ft->signal.rate), ch);
        return NYK_EOF;
    }
    const size_t frame_bytes = (size_t)ch * ((bits + 7) / 8);
    switch (ft->encoding.encoding) {
    case NYK_ENCODING_SIGN2:
    case NYK_ENCODING_UNSIGNED:
        *p = {WAVE_FORMAT_PCM, (uint16_t)frame_bytes, (uint16_t)bits, 1, -1};
        break;
    case NYK_ENCODING_FLOAT:
        *p = {WAVE_FORMAT_IEEE_FLOAT, (uint16_t)frame_bytes, (uint16_t)bits, 1, 0};
        break;
    case NYK_ENCODING_ULAW:
        *p = {WAVE_FORMAT_MULAW, (uint16_t)ch, (uint16_t)bits, 1, 0};
        break;
    case NYK_ENCODING_ALAW:
        *p = {WAVE_FORMAT_ALAW, (uint16_t)ch, (uint16_t)bits, 1, 0};
        break;
    case NYK_ENCODING_MS_ADPCM:
    case NYK_ENCODING_IMA_ADPCM: {
        if (ch > 16)
            return nki_fail_errno(ft, NYK_EOF, "Channels(%d) must be <= 16", ch), NYK_EOF;
        const bool ms = ft->encoding.encoding == NYK_ENCODING_MS_ADPCM;
        const nki_adpcm_geometry g = nki_adpcm_writer_geometry(
            ms ? nki_adpcm_kind::ms : nki_adpcm_kind::ima, ch, ft->signal.rate);
        *p = {ms ? WAVE_FORMAT_ADPCM : WAVE_FORMAT_IMA_ADPCM, (uint16_t)g.block_align, 4,
              (uint16_t)g.samples_per_block, ms ? 32 : 2};
        break;
    }
    case NYK_ENCODING_GSM:
        if (ch > 1) {
            nki_report("Overriding GSM audio from %d channel to 1", ch);
            if (!second)
                ft->signal.length /= ch;
            ft->signal.channels = 1;
        }
        *p = {WAVE_FORMAT_GSM610, (uint16_t)gsm_block_bytes, 0, (uint16_t)gsm_block_samples, 2};
        break;
    default:
        nki_fail_errno(ft, NYK_EFMT, "the WAV format cannot store this encoding");
        return NYK_EOF;
    }
    bool framed = p->tag == WAVE_FORMAT_PCM || p->tag == WAVE_FORMAT_IEEE_FLOAT;
    if (p->blockAlign == 0 || (framed && frame_bytes > 0xFFFF)) {
        nki_fail_errno(ft, NYK_EFMT, "the WAV format cannot store this encoding");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

/* The INFO texts the output's comments give, one per field (values of a
 * key given more than once are joined), in the order of the field table. */
std::vector<std::pair<const char*, std::string>> info_entries(const nyk_format_t* ft)
{
    std::vector<std::pair<const char*, std::string>> entries;
    for (const info_field& f : info_fields) {
        if (std::strcmp(f.id, "IPRT") == 0)
            continue;
        std::string value;
        const size_t key_len = std::strlen(f.key);
        for (char** c = ft->oob.comments; c && *c; ++c)
            if (nki_strncasecmp(*c, f.key, key_len) == 0 && (*c)[key_len] == '=' &&
                (*c)[key_len + 1]) {
                value += value.empty() ? "" : "; ";
                value += *c + key_len + 1;
            }
        if (!value.empty() && value.size() < info_text_max)
            entries.emplace_back(f.id, std::move(value));
    }
    return entries;
}

/* Bytes of the LIST chunk for the entries, header included; 0 for none. */
uint32_t info_list_bytes(const std::vector<std::pair<const char*, std::string>>& entries)
{
    if (entries.empty())
        return 0;
    uint32_t bytes = 12;
    for (const auto& e : entries) {
        const uint32_t text = (uint32_t)e.second.size() + 1;
        bytes += 8 + text + (text & 1);
    }
    return bytes;
}

/* Everything the header states, worked out before a byte is written. */
struct header_layout {
    std::vector<std::pair<const char*, std::string>> info; /* the LIST/INFO texts */
    uint32_t info_bytes;
    bool rf64;      /* RF64 with a ds64 chunk: the sizes live there */
    bool oversized; /* plain RIFF whose data no longer fit its 32-bit sizes */
    write_params p;
    unsigned ch;
    bool big;        /* RIFX */
    bool pcm;        /* integer PCM, whose fmt chunk has no extension size */
    bool amb;        /* ambisonic B-format */
    bool extensible; /* WAVE_FORMAT_EXTENSIBLE with a sub-format */
    uint32_t fmt_len;
    uint32_t riff_len;
    uint64_t riff_len64;
    uint32_t avg_bytes;
    uint64_t frames;
    uint64_t blocks;
    uint64_t data_len;
};

int plan_header(nyk_format_t* ft, priv_t* wav, bool second, header_layout& l)
{
    write_params& p = l.p;
    if (header_params(ft, second, &p) != NYK_SUCCESS)
        return NYK_EOF;
    l.ch = ft->signal.channels;
    l.big = (ft->encoding.reverse_bytes == nyk_option_yes) != NKI_IS_BIGENDIAN;
    l.pcm = p.tag == WAVE_FORMAT_PCM;
    const char* type = ft->filetype ? ft->filetype : "wav";
    l.amb = nki_strcasecmp(type, "amb") == 0;
    l.extensible =
        l.pcm && (l.ch > 2 || p.bitsPerSample > 16) && nki_strcasecmp(type, "wavpcm") != 0;
    l.fmt_len = l.pcm ? (l.extensible ? 40 : 16) : 18 + (uint32_t)p.extSize;
    l.info = info_entries(ft);
    l.info_bytes = info_list_bytes(l.info);
    const uint32_t overhead = (p.tag == WAVE_FORMAT_GSM610 ? 52
                               : l.pcm                     ? (l.extensible ? 72 : 36)
                                                           : 50 + (uint32_t)p.extSize) +
                              l.info_bytes;

    l.frames = second ? wav->numSamples : ft->signal.length / l.ch;
    l.blocks = (l.frames + p.samplesPerBlock - 1) / p.samplesPerBlock;
    l.data_len = l.blocks * p.blockAlign;
    if (p.tag == WAVE_FORMAT_GSM610)
        l.data_len += l.data_len & 1;
    const bool too_big =
        l.frames > 0xFFFFFFFFu || l.data_len + (l.data_len & 1) + overhead > 0xFFFFFFFFu;
    /* Known at the start to need more than 32-bit sizes: RF64, whose ds64
     * chunk holds 64-bit ones, and stays RF64 when the header is rewritten,
     * since its layout is fixed by then. */
    if (!second)
        wav->writeRF64 = too_big && !l.big ? nyk_true : nyk_false;
    l.rf64 = wav->writeRF64;
    /* Grown past them only while writing: the sizes are left at their
     * largest value, which readers take as "read to the end". */
    l.oversized = second && too_big && !l.rf64;
    /* An unknown length announces the largest whole number of blocks below
     * the customary pipe length. */
    bool max = !l.rf64 && !l.oversized && ((!second && ft->signal.length == 0) || too_big);
    if (max) {
        l.blocks = pipe_data_length / p.blockAlign;
        l.data_len = l.blocks * p.blockAlign;
        l.frames = l.blocks * p.samplesPerBlock;
        if (p.tag == WAVE_FORMAT_GSM610)
            l.data_len += l.data_len & 1;
    }
    wav->announcedFrames = l.frames;
    wav->announcedMax = max ? nyk_true : nyk_false;
    const uint32_t pad = p.tag == WAVE_FORMAT_GSM610 ? 0 : (uint32_t)(l.data_len & 1);
    l.riff_len64 = l.data_len + pad + overhead + (l.rf64 ? ds64_chunk_bytes : 0);
    l.riff_len = l.rf64 || l.oversized ? 0xFFFFFFFFu : (uint32_t)l.riff_len64;
    l.avg_bytes = (uint32_t)std::min(ft->signal.rate * p.blockAlign / p.samplesPerBlock + 0.5,
                                     (double)0xFFFFFFFFu);
    return NYK_SUCCESS;
}

void report_header(nyk_format_t* ft, const priv_t* wav, bool second, const header_layout& l)
{
    const write_params& p = l.p;
    if (l.oversized)
        nki_warn("`%s' holds more audio than a WAV header can state; its sizes say \"unknown\", "
                 "so readers must read it to the end",
                 ft->filename);
    if (!second) {
        if (l.big)
            nki_report("Requested to swap bytes so writing RIFX header");
        nki_debug("Writing Wave file: %s format, %d channel%s, %d samp/sec", tag_name(p.tag), l.ch,
                  l.ch == 1 ? "" : "s", (int)ft->signal.rate);
        nki_debug("        %d byte/sec, %d block align, %d bits/samp", l.avg_bytes, p.blockAlign,
                  p.bitsPerSample);
    } else if (p.tag == WAVE_FORMAT_GSM610) {
        nki_debug("GSM6.10 format: %li blocks %u padded samples %u padded data bytes",
                  (long)l.blocks, (unsigned)(l.blocks * p.samplesPerBlock), (unsigned)l.data_len);
        if (l.data_len != wav->gsmbytecount)
            nki_warn("help ! internal inconsistency - data_written %u gsmbytecount %lu",
                     (unsigned)l.data_len, (unsigned long)wav->gsmbytecount);
    }
}

/* The RIFF header, the fmt chunk with its extension, a fact chunk where the
 * format has one, and the data chunk's header; non-zero on a write error. */
int emit_header(nyk_format_t* ft, const header_layout& l)
{
    const write_params& p = l.p;
    int rc = 0;
    rc |= nki_writes(ft, l.rf64 ? "RF64" : l.big ? "RIFX" : "RIFF");
    rc |= nki_writedw(ft, l.riff_len);
    rc |= nki_writes(ft, "WAVE");
    if (l.rf64) {
        rc |= nki_writes(ft, "ds64");
        rc |= nki_writedw(ft, 28);
        rc |= nki_writeqw(ft, l.riff_len64);
        rc |= nki_writeqw(ft, l.data_len);
        rc |= nki_writeqw(ft, l.frames);
        rc |= nki_writedw(ft, 0); /* no table of other chunks' sizes */
    }
    rc |= nki_writes(ft, "fmt ");
    rc |= nki_writedw(ft, l.fmt_len);
    rc |= nki_writew(ft, l.extensible ? (unsigned)WAVE_FORMAT_EXTENSIBLE : p.tag);
    rc |= nki_writew(ft, l.ch);
    rc |= nki_writedw(ft, (uint32_t)ft->signal.rate);
    rc |= nki_writedw(ft, l.avg_bytes);
    rc |= nki_writew(ft, p.blockAlign);
    rc |= nki_writew(ft, p.bitsPerSample);
    if (l.extensible) {
        rc |= nki_writew(ft, 22);
        rc |= nki_writew(ft, p.bitsPerSample);
        rc |= nki_writedw(ft, l.amb ? 0 : channel_mask(l.ch));
        rc |= nki_writew(ft, p.tag);
        const uint8_t* tail = l.amb ? amb_guid_tail : guid_tail;
        rc |= nki_writebuf(ft, tail, 14) == 14 ? NYK_SUCCESS : NYK_EOF;
    } else if (p.extSize >= 0) {
        rc |= nki_writew(ft, (unsigned)p.extSize);
    }
    if (p.tag == WAVE_FORMAT_ADPCM) {
        rc |= nki_writew(ft, p.samplesPerBlock);
        rc |= nki_writew(ft, 7);
        for (const auto& pair : nki_ms_adpcm_i_coef) {
            rc |= nki_writesw(ft, pair[0]);
            rc |= nki_writesw(ft, pair[1]);
        }
    } else if (p.tag == WAVE_FORMAT_IMA_ADPCM || p.tag == WAVE_FORMAT_GSM610) {
        rc |= nki_writew(ft, p.samplesPerBlock);
    }
    if (!l.pcm || l.extensible) {
        rc |= nki_writes(ft, "fact");
        rc |= nki_writedw(ft, 4);
        rc |= nki_writedw(ft, l.frames > 0xFFFFFFFFu ? 0xFFFFFFFFu : (uint32_t)l.frames);
    }
    if (l.info_bytes) {
        rc |= nki_writes(ft, "LIST");
        rc |= nki_writedw(ft, l.info_bytes - 8);
        rc |= nki_writes(ft, "INFO");
        for (const auto& [id, text] : l.info) {
            const uint32_t len = (uint32_t)text.size() + 1;
            rc |= nki_writes(ft, id);
            rc |= nki_writedw(ft, len);
            rc |= nki_writebuf(ft, text.c_str(), len) == len ? NYK_SUCCESS : NYK_EOF;
            if (len & 1)
                rc |= nki_writeb(ft, 0);
        }
    }
    rc |= nki_writes(ft, "data");
    rc |= nki_writedw(ft, l.rf64 || l.oversized ? 0xFFFFFFFFu : (uint32_t)l.data_len);
    return rc;
}

int write_header(nyk_format_t* ft, priv_t* wav, bool second)
{
    header_layout l;
    if (plan_header(ft, wav, second, l) != NYK_SUCCESS)
        return NYK_EOF;
    report_header(ft, wav, second, l);
    if (emit_header(ft, l) != NYK_SUCCESS) {
        /* The write itself has recorded the system's reason. */
        if (!ft->nyk_errno)
            nki_fail_errno(ft, EIO, "write error");
        return NYK_EOF;
    }
    if (!second) {
        wav->blockAlign = l.p.blockAlign;
        wav->samplesPerBlock = l.p.samplesPerBlock;
        wav->formatTag = l.p.tag;
    }
    return NYK_SUCCESS;
}

int startwrite_impl(nyk_format_t* ft)
{
    priv_t* wav = priv_of(ft);
    nyk_encoding_t enc = ft->encoding.encoding;
    bool adpcm = enc == NYK_ENCODING_MS_ADPCM || enc == NYK_ENCODING_IMA_ADPCM;
    if (!adpcm && enc != NYK_ENCODING_GSM)
        nki_rawstart(ft, nyk_false, nyk_false, nyk_false, NYK_ENCODING_UNKNOWN, 0);
    wav->numSamples = 0;
    wav->dataLength = 0;
    if (ft->signal.channels == 0)
        ft->signal.channels = 1;
    if (ft->signal.length == 0 && !ft->seekable)
        nki_warn("Length in output .wav header will be wrong since can't seek to fix it");
    if (write_header(ft, wav, false) != NYK_SUCCESS)
        return NYK_EOF;

    auto codec = std::make_unique<codec_t>();
    if (enc == NYK_ENCODING_GSM && create_gsm(ft, *codec) != NYK_SUCCESS)
        return NYK_EOF;
    if (adpcm)
        codec->adpcm = std::make_unique<nki_adpcm_blocks>(nki_adpcm_geometry{
            enc == NYK_ENCODING_MS_ADPCM ? nki_adpcm_kind::ms : nki_adpcm_kind::ima,
            ft->signal.channels, wav->blockAlign, wav->samplesPerBlock});
    wav->codec = codec.release();
    return NYK_SUCCESS;
}

int wav_startwrite(nyk_format_t* ft) noexcept
{
    try {
        return startwrite_impl(ft);
    } catch (...) {
        nki_fail_errno(ft, NYK_ENOMEM, "out of memory");
        return NYK_EOF;
    }
}

int write_adpcm_block(nyk_format_t* ft, priv_t* wav)
{
    nki_adpcm_blocks& c = *wav->codec->adpcm;
    const size_t frames = c.encode();
    if (frames == 0)
        return NYK_SUCCESS;
    if (nki_writebuf(ft, c.bytes(), wav->blockAlign) != wav->blockAlign) {
        if (!ft->nyk_errno)
            nki_fail_errno(ft, EIO, "write error");
        return NYK_EOF;
    }
    wav->numSamples += frames;
    wav->dataLength += wav->blockAlign;
    return NYK_SUCCESS;
}

int write_gsm_block(nyk_format_t* ft, priv_t* wav)
{
    nki_gsm_wav49& c = *wav->codec->gsm;
    c.encode();
    if (nki_writebuf(ft, c.bytes(), gsm_block_bytes) != gsm_block_bytes) {
        nki_fail_errno(ft, NYK_EOF, "write error");
        return NYK_EOF;
    }
    wav->gsmbytecount += gsm_block_bytes;
    return NYK_SUCCESS;
}

size_t wav_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    priv_t* wav = priv_of(ft);
    const unsigned ch = ft->signal.channels;
    size_t done = 0;
    switch (wav->formatTag) {
    case WAVE_FORMAT_ADPCM:
    case WAVE_FORMAT_IMA_ADPCM: {
        nki_adpcm_blocks& c = *wav->codec->adpcm;
        while (done < len) {
            done += c.put(buf + done, len - done);
            /* A block that cannot be written stops the count short of the
             * sample that completed it. */
            if (c.full() && write_adpcm_block(ft, wav) != NYK_SUCCESS)
                return done - 1;
        }
        return len;
    }
    case WAVE_FORMAT_GSM610: {
        nki_gsm_wav49& c = *wav->codec->gsm;
        while (done < len) {
            done += c.put(buf + done, len - done, ft->clips);
            if (c.full() && write_gsm_block(ft, wav) != NYK_SUCCESS)
                return 0;
        }
        wav->numSamples += len;
        return len;
    }
    default: {
        size_t n = nki_rawwrite(ft, buf, len);
        wav->samplesWritten += n;
        wav->numSamples = wav->samplesWritten / ch;
        return n;
    }
    }
}

int wav_stopwrite(nyk_format_t* ft) noexcept
{
    priv_t* wav = priv_of(ft);
    int rc = NYK_SUCCESS;
    if (wav->codec) {
        switch (wav->formatTag) {
        case WAVE_FORMAT_ADPCM:
        case WAVE_FORMAT_IMA_ADPCM:
            rc = write_adpcm_block(ft, wav);
            break;
        case WAVE_FORMAT_GSM610:
            if (wav->codec->gsm->gathered())
                rc = write_gsm_block(ft, wav);
            if (wav->gsmbytecount & 1) {
                if (nki_writeb(ft, 0) != NYK_SUCCESS) {
                    nki_fail_errno(ft, NYK_EOF, "write error");
                    rc = NYK_EOF;
                } else
                    ++wav->gsmbytecount;
            }
            break;
        default:
            if ((wav->numSamples * wav->blockAlign) & 1)
                rc = nki_writeb(ft, 0);
            break;
        }
        free_codec(wav);
    }
    if (rc != NYK_SUCCESS)
        return rc;
    if (!wav->announcedMax && wav->announcedFrames == wav->numSamples)
        return NYK_SUCCESS;
    /* Every sample reached the pipe; only the header cannot say how many.
     * An unknown length was announced as such when the output was opened. */
    if (!ft->seekable) {
        if (!wav->announcedMax)
            nki_warn("Length in output .wav header will be wrong since can't seek to fix it");
        return NYK_SUCCESS;
    }
    if (nki_seeki(ft, 0, SEEK_SET) != NYK_SUCCESS) {
        nki_fail_errno(ft, NYK_EOF, "Can't rewind output file to rewrite .wav header.");
        return NYK_EOF;
    }
    return write_header(ft, wav, true);
}

const char* const names[] = {"wav", "wavpcm", "amb", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_SIGN2,
                                    16,
                                    24,
                                    32,
                                    0,
                                    NYK_ENCODING_UNSIGNED,
                                    8,
                                    0,
                                    NYK_ENCODING_ULAW,
                                    8,
                                    0,
                                    NYK_ENCODING_ALAW,
                                    8,
                                    0,
                                    NYK_ENCODING_GSM,
                                    0,
                                    NYK_ENCODING_MS_ADPCM,
                                    4,
                                    0,
                                    NYK_ENCODING_IMA_ADPCM,
                                    4,
                                    0,
                                    NYK_ENCODING_FLOAT,
                                    32,
                                    64,
                                    0,
                                    0};

} // namespace

const nyk_format_handler_t* nki_wav_format_fn(void);
const nyk_format_handler_t* nki_wav_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Microsoft audio format",
        .names = names,
        .flags = NYK_FILE_FIXED_ENDIAN | NYK_FILE_COMMENTS,
        .startread = wav_startread,
        .read = wav_read,
        .stopread = wav_stopread,
        .startwrite = wav_startwrite,
        .write = wav_write,
        .stopwrite = wav_stopwrite,
        .seek = wav_seek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
