/* WavPack: integer PCM of 8 to 32 bits and 32-bit float, read and written
 * through the WavPack library, which reaches the file only through the
 * stream layer's byte I/O. */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <strings.h>
#include <type_traits>
#include <utility>
#include <vector>
#include <wavpack/wavpack.h>

namespace
{

/* Buffers and the library context of one stream, owned through
 * priv_t::codec. */
struct codec_t {
    WavpackContext* wpc = nullptr;
    std::vector<int32_t> packed;      /* writing: samples in the library's widths */
    std::vector<uint8_t> first_block; /* writing: copy of the first block, for the count patch */
    bool unusable = false;            /* reading: a failed seek leaves the context unusable */
    ~codec_t()
    {
        if (wpc)
            WavpackCloseFile(wpc);
    }
};

struct priv_t {
    codec_t* codec;            /* owned; created by start_read/start_write */
    uint32_t first_block_size; /* bytes of the first block written */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

inline priv_t* priv_of(nyk_format_t* ft) { return static_cast<priv_t*>(ft->priv); }
inline nyk_format_t* stream_of(void* id) { return static_cast<nyk_format_t*>(id); }

/* ------------------------------------------------------------------------
 * The library's view of the stream
 * ---------------------------------------------------------------------- */

int32_t read_bytes(void* id, void* data, int32_t bcount)
{
    if (bcount <= 0)
        return 0;
    return (int32_t)nki_read_b_buf(stream_of(id), static_cast<uint8_t*>(data), (size_t)bcount);
}

int32_t write_bytes(void* id, void* data, int32_t bcount)
{
    if (bcount <= 0)
        return 0;
    return (int32_t)nki_write_b_buf(stream_of(id), static_cast<uint8_t*>(data), (size_t)bcount);
}

int64_t get_pos(void* id) { return (int64_t)nki_tell(stream_of(id)); }
int set_pos_abs(void* id, int64_t pos) { return nki_seeki(stream_of(id), pos, SEEK_SET); }
int set_pos_rel(void* id, int64_t delta, int mode) { return nki_seeki(stream_of(id), delta, mode); }
int push_back_byte(void* id, int c) { return nki_unreadb(stream_of(id), (unsigned)c); }
int64_t get_length(void* id) { return (int64_t)nki_filelength(stream_of(id)); }
int can_seek(void* id) { return stream_of(id)->seekable ? 1 : 0; }

WavpackStreamReader64 stream_reader = {
    read_bytes,     write_bytes, get_pos,  set_pos_abs, set_pos_rel,
    push_back_byte, get_length,  can_seek, nullptr,     nullptr,
};

/* The library takes a block as written only when every byte went out.  The
 * first block is kept: its sample count is patched on close when the length
 * was not known in advance. */
int write_block(void* id, void* data, int32_t bcount)
{
    nyk_format_t* ft = stream_of(id);
    priv_t* p = priv_of(ft);
    if (bcount < 0)
        return 0;
    if (p->first_block_size == 0 && bcount > 0) {
        p->first_block_size = (uint32_t)bcount;
        auto* bytes = static_cast<const uint8_t*>(data);
        p->codec->first_block.assign(bytes, bytes + bcount);
    }
    return write_bytes(id, data, bcount) == bcount;
}

/* ------------------------------------------------------------------------
 * Tags: APEv2 text items are comments "Key=value"
 * ---------------------------------------------------------------------- */

/* Every text item of the file's tag (APEv2, or the ID3v1 the library also
 * reads) becomes one comment per value: APEv2 keeps several values of a key
 * in one item, separated by NULs. */
void read_tags(nyk_format_t* ft, WavpackContext* wpc)
{
    const int items = WavpackGetNumTagItems(wpc);
    size_t n = nyk_num_comments(ft->oob.comments);
    for (int i = 0; i < items; ++i) {
        const int key_len = WavpackGetTagItemIndexed(wpc, i, nullptr, 0);
        if (key_len <= 0)
            continue;
        std::string key((size_t)key_len + 1, '\0');
        WavpackGetTagItemIndexed(wpc, i, key.data(), key_len + 1);
        key.resize((size_t)key_len);
        const int value_len = WavpackGetTagItem(wpc, key.c_str(), nullptr, 0);
        if (value_len < 0)
            continue;
        std::string value((size_t)value_len + 1, '\0');
        WavpackGetTagItem(wpc, key.c_str(), value.data(), value_len + 1);
        value.resize((size_t)value_len);
        for (size_t from = 0;;) {
            const size_t end = value.find('\0', from);
            nki_append_comment_counted(&ft->oob.comments, &n,
                                       (key + "=" + value.substr(from, end - from)).c_str());
            if (end == std::string::npos)
                break;
            from = end + 1;
        }
    }
}

/* The stream's comments as one APEv2 item per key; a key given again adds
 * a value to its item.  A comment without a key is a "Comment". */
bool add_tags(nyk_format_t* ft, WavpackContext* wpc)
{
    std::vector<std::pair<std::string, std::string>> items;
    for (char** c = ft->oob.comments; c && *c; ++c) {
        const char* eq = std::strchr(*c, '=');
        std::string key = eq ? std::string(*c, (size_t)(eq - *c)) : "Comment";
        std::string value = eq ? std::string(eq + 1) : std::string(*c);
        /* APEv2 keys are 2 to 255 printable ASCII characters. */
        bool legal =
            key.size() >= 2 && key.size() <= 255 &&
            std::all_of(key.begin(), key.end(), [](char k) { return k >= 0x20 && k < 0x7f; });
        if (!legal) {
            nki_warn("can't store comment `%s'", *c);
            continue;
        }
        auto same = std::find_if(items.begin(), items.end(), [&](const auto& item) {
            return strcasecmp(item.first.c_str(), key.c_str()) == 0;
        });
        if (same != items.end())
            same->second += std::string(1, '\0') + value;
        else
            items.emplace_back(key, value);
    }
    for (const auto& [key, value] : items)
        if (!WavpackAppendTagItem(wpc, key.c_str(), value.data(), (int)value.size()))
            return false;
    return items.empty() || WavpackWriteTag(wpc);
}

/* ------------------------------------------------------------------------
 * Reading
 * ---------------------------------------------------------------------- */

int start_read(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    auto codec = std::make_unique<codec_t>();
    char error[128] = "";
    /* The library finds a tag by seeking to the end of the file. */
    const int flags = OPEN_NORMALIZE | (ft->seekable ? OPEN_TAGS : 0);
    codec->wpc = WavpackOpenFileInputEx64(&stream_reader, ft, nullptr, error, flags, 0);
    if (!codec->wpc) {
        error[sizeof error - 1] = '\0';
        nki_fail_errno(ft, NYK_EHDR, "%s", *error ? error : "not a WavPack file");
        return NYK_EOF;
    }
    WavpackContext* wpc = codec->wpc;
    const int bytes = WavpackGetBytesPerSample(wpc);
    const int channels = WavpackGetNumChannels(wpc);
    const bool is_float = (WavpackGetMode(wpc) & MODE_FLOAT) != 0;
    if (bytes < 1 || bytes > 4 || channels < 1 || (is_float && bytes != 4)) {
        nki_fail_errno(ft, NYK_EHDR, "WavPack file of an unsupported layout");
        return NYK_EOF;
    }
    ft->encoding.bits_per_sample = 8 * (unsigned)bytes;
    ft->signal.channels = (unsigned)channels;
    const uint32_t rate = WavpackGetSampleRate(wpc);
    if (rate && ft->signal.rate && ft->signal.rate != rate)
        nki_warn("`%s': overriding sample rate (%u Hz in the file)", ft->filename, (unsigned)rate);
    else if (rate)
        ft->signal.rate = rate;
    /* An unknown count (a stream written to a pipe) leaves the length
     * unknown instead of turning -1 into a huge one. */
    const int64_t frames = WavpackGetNumSamples64(wpc);
    const bool ignore_length = ft->signal.length == NYK_LENGTH_IGNORE;
    ft->signal.length = frames > 0 && !ignore_length ? (uint64_t)frames * (unsigned)channels : 0;
    ft->encoding.encoding = is_float ? NYK_ENCODING_WAVPACKF : NYK_ENCODING_WAVPACK;
    read_tags(ft, wpc);
    p->codec = codec.release();
    return NYK_SUCCESS;
}

size_t read_samples(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    codec_t* codec = priv_of(ft)->codec;
    if (codec->unusable)
        return 0;
    const unsigned channels = ft->signal.channels;
    const size_t want = std::min(len / channels, (size_t)UINT32_MAX);
    const size_t frames = WavpackUnpackSamples(codec->wpc, buf, (uint32_t)want);
    const size_t n = std::min(frames, want) * channels;
    /* Shifts on unsigned values: a damaged block may decode beyond the
     * stored width, and that must wrap, not overflow. */
    auto shift = [&](unsigned by) {
        for (size_t i = 0; i < n; ++i)
            buf[i] = (nyk_sample_t)((uint32_t)buf[i] << by);
    };
    switch (ft->encoding.bits_per_sample) {
    case 8:
        shift(24);
        break;
    case 16:
        shift(16);
        break;
    case 24:
        shift(8);
        break;
    default:
        if (ft->encoding.encoding == NYK_ENCODING_WAVPACKF)
            for (size_t i = 0; i < n; ++i) {
                float f;
                std::memcpy(&f, &buf[i], sizeof f);
                buf[i] = nyk_f32_to_sample(f, ft->clips);
            }
        break;
    }
    return n;
}

int seek(nyk_format_t* ft, uint64_t offset) noexcept
{
    codec_t* codec = priv_of(ft)->codec;
    if (codec->unusable ||
        !WavpackSeekSample64(codec->wpc, (int64_t)(offset / ft->signal.channels))) {
        codec->unusable = true;
        nki_fail_errno(ft, NYK_EOF, "WavPack seek failed");
        return NYK_EOF;
    }
    return NYK_SUCCESS;
}

int stop_read(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    /* Blocks that fail their checksum decode as silence; say so rather than
     * pass the damage off as audio. */
    if (p->codec && p->codec->wpc)
        if (int errors = WavpackGetNumErrors(p->codec->wpc))
            nki_warn("`%s': %d damaged WavPack block%s decoded as silence", ft->filename, errors,
                     errors == 1 ? "" : "s");
    delete p->codec;
    p->codec = nullptr;
    return NYK_SUCCESS;
}

/* ------------------------------------------------------------------------
 * Writing
 * ---------------------------------------------------------------------- */

/* What -C selects: the library's modes from fastest to smallest, the
 * last with its extra processing; very high is the default. */
struct level_mode {
    int flags;
    int xmode;
};
constexpr level_mode modes[] = {
    {CONFIG_FAST_FLAG, 0},
    {0, 0},
    {CONFIG_HIGH_FLAG, 0},
    {CONFIG_VERY_HIGH_FLAG, 0},
    {CONFIG_VERY_HIGH_FLAG | CONFIG_EXTRA_MODE, 4},
};
constexpr int max_compression = (int)(sizeof modes / sizeof modes[0]) - 1;
constexpr int default_compression = 3;

const char compression_help[] = "0 fast, 1 normal, 2 high, 3 very high (the default), "
                                "4 very high with extra processing";

/* Front centre for mono, front left and right for stereo, else the first
 * speakers in their standard order. */
int32_t channel_mask(unsigned channels)
{
    if (channels == 1)
        return 4;
    if (channels == 2)
        return 3;
    return channels >= 32 ? -1 : (int32_t)((1u << channels) - 1);
}

int start_write(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    const double level = ft->encoding.compression;
    int mode = default_compression;
    if (level <= std::numeric_limits<double>::max()) {
        if (!(level >= 0 && level <= max_compression && level == std::floor(level))) {
            nki_fail_errno(ft, NYK_EINVAL,
                           "WavPack compression level must be a whole number from 0 to %i",
                           max_compression);
            return NYK_EOF;
        }
        mode = (int)level;
    }
    auto codec = std::make_unique<codec_t>();
    p->codec = codec.get(); /* the block writer keeps the first block there */
    p->first_block_size = 0;
    codec->wpc = WavpackOpenFileOutput(write_block, ft, nullptr);
    if (!codec->wpc) {
        p->codec = nullptr;
        nki_fail_errno(ft, NYK_ENOMEM, "cannot create a WavPack encoder");
        return NYK_EOF;
    }
    const unsigned bits = ft->encoding.bits_per_sample;
    const unsigned channels = ft->signal.channels;
    const double rate = std::round(ft->signal.rate);
    WavpackConfig config{};
    config.bits_per_sample = (int)bits;
    config.bytes_per_sample = (int)bits / 8;
    config.channel_mask = channel_mask(channels);
    config.num_channels = (int)channels;
    config.flags = modes[mode].flags;
    config.xmode = modes[mode].xmode;
    config.sample_rate = rate >= 1 && rate <= INT32_MAX ? (int32_t)rate : 0;
    /* Samples in [-1, 1] as floats carry the exponent of 1.0. */
    if (ft->encoding.encoding == NYK_ENCODING_WAVPACKF)
        config.float_norm_exp = 127;
    const uint64_t frames = channels ? ft->signal.length / channels : 0;
    const bool known = ft->signal.length != NYK_LENGTH_UNKNOWN && frames != 0 &&
                       frames <= (uint64_t)MAX_WAVPACK_SAMPLES;
    if (!WavpackSetConfiguration64(codec->wpc, &config, known ? (int64_t)frames : -1, nullptr)) {
        p->codec = nullptr;
        nki_fail_errno(ft, NYK_EHDR, "%s", WavpackGetErrorMessage(codec->wpc));
        return NYK_EOF;
    }
    if (!WavpackPackInit(codec->wpc)) {
        p->codec = nullptr;
        nki_fail_errno(ft, NYK_EHDR, "%s", WavpackGetErrorMessage(codec->wpc));
        return NYK_EOF;
    }
    codec->packed.reserve(nyk_get_globals()->bufsiz);
    codec.release();
    return NYK_SUCCESS;
}

size_t write_samples(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    codec_t* codec = priv_of(ft)->codec;
    const unsigned channels = ft->signal.channels;
    const size_t frames = std::min(len / channels, (size_t)UINT32_MAX);
    const size_t n = frames * channels;
    if (codec->packed.size() < n)
        codec->packed.resize(n);
    int32_t* out = codec->packed.data();
    uint64_t& clips = ft->clips;
    switch (ft->encoding.bits_per_sample) {
    case 8:
        for (size_t i = 0; i < n; ++i)
            out[i] = nyk_sample_to_s8(buf[i], clips);
        break;
    case 16:
        for (size_t i = 0; i < n; ++i)
            out[i] = nyk_sample_to_s16(buf[i], clips);
        break;
    case 24:
        for (size_t i = 0; i < n; ++i)
            out[i] = nyk_sample_to_s24(buf[i], clips);
        break;
    default:
        if (ft->encoding.encoding == NYK_ENCODING_WAVPACKF)
            for (size_t i = 0; i < n; ++i) {
                float f = nyk_sample_to_f32(buf[i], clips);
                std::memcpy(&out[i], &f, sizeof f);
            }
        else
            std::copy(buf, buf + n, out);
        break;
    }
    if (!WavpackPackSamples(codec->wpc, out, (uint32_t)frames)) {
        nki_fail_errno(ft, NYK_EOF, "%s", WavpackGetErrorMessage(codec->wpc));
        return 0;
    }
    return n;
}

int stop_write(nyk_format_t* ft) noexcept
{
    priv_t* p = priv_of(ft);
    std::unique_ptr<codec_t> codec(p->codec);
    WavpackContext* wpc = codec->wpc;
    /* Flushing may write the first block, which the block writer keeps in
     * the codec. */
    const bool flushed = WavpackFlushSamples(wpc);
    p->codec = nullptr;
    if (!flushed) {
        nki_fail_errno(ft, NYK_EINVAL, "%s", WavpackGetErrorMessage(wpc));
        return NYK_EOF;
    }
    /* The library writes no block for a stream without samples, and an
     * empty file is no WavPack file that anything (this reader included)
     * can open: refuse it rather than leave it behind. */
    if (WavpackGetSampleIndex64(wpc) == 0) {
        nki_fail_errno(ft, NYK_EFMT, "can't write a WavPack file without samples");
        return NYK_EOF;
    }
    /* The tag follows the last block. */
    if (!add_tags(ft, wpc)) {
        nki_fail_errno(ft, NYK_EOF, "can't write the WavPack tag: %s", WavpackGetErrorMessage(wpc));
        return NYK_EOF;
    }
    /* A count unknown at the start (or one the signal got wrong) is put
     * right in the first block, where readers look for it. */
    if (ft->seekable && WavpackGetSampleIndex64(wpc) != WavpackGetNumSamples64(wpc) &&
        p->first_block_size > 3 && codec->first_block.size() == p->first_block_size &&
        std::memcmp(codec->first_block.data(), "wvpk", 4) == 0) {
        WavpackUpdateNumSamples(wpc, codec->first_block.data());
        if (nki_seeki(ft, 0, SEEK_SET) != NYK_SUCCESS ||
            nki_writebuf(ft, codec->first_block.data(), p->first_block_size) !=
                p->first_block_size) {
            nki_fail_errno(ft, NYK_EOF, "cannot rewrite the WavPack sample count");
            return NYK_EOF;
        }
    }
    return NYK_SUCCESS;
}

const char* const names[] = {"wv", nullptr};
const unsigned write_encodings[] = {NYK_ENCODING_WAVPACK,  8,  16, 24, 32, 0,
                                    NYK_ENCODING_WAVPACKF, 32, 0,  0};

} // namespace

const nyk_format_handler_t* nki_wavpack_format_fn(void);
const nyk_format_handler_t* nki_wavpack_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Lossless, lossy, and hybrid audio compression",
        .names = names,
        .flags = NYK_FILE_COMMENTS,
        .startread = start_read,
        .read = read_samples,
        .stopread = stop_read,
        .startwrite = start_write,
        .write = write_samples,
        .stopwrite = stop_write,
        .seek = seek,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
        .compression_help = compression_help,
    };
    return &handler;
}
