/* Creative Voice files: a 26-byte header (magic, header size, version and
 * its check word) and then typed blocks, each a type byte and a 24-bit
 * little-endian length.  Read: sound data in the old form (1, with 8 for
 * stereo) and the new one (9), continuations (2), silence (3), markers
 * (4), text (5) and repeats (6, 7); 8- and 16-bit PCM, A-law and u-law.
 * Written: one new-form block followed by a continuation per write, so
 * no length is ever patched and a pipe does as well as a file. */
#define NKI_SUBSYSTEM "voc"
#include "core/messages.h"
#include "io/bytes.h"
#include "io/guard.h"
#include "io/raw.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

// Treats a Creative Voice file as a chain of blocks. When reading, next_block works through
// headers until it has left sound bytes or silence pending in the reader, and voc_read uses those
// up before asking for more. voc_startread makes the first such call to learn the stream's form
// and, if the input can seek, lets scan_length walk on with a copy of the reader to count samples.
// The first block that gives samples fixes the rate and channels for the whole stream. When
// writing, a header and a sound block without data come first, each voc_write adds continuations,
// and voc_stopwrite adds the end mark.
constexpr char magic[] = "Creative Voice File\x1A";
constexpr size_t magic_bytes = 20;
// The 20 bytes of magic and three 16-bit words: header size, version and check word.
constexpr unsigned header_bytes = 26;
constexpr unsigned version = 0x0114;
/* The check word is the version's complement plus this constant. */
constexpr unsigned check_base = 0x1234;
// The most a 24-bit block length can state.
constexpr uint32_t max_block_bytes = 0xFFFFFF;
constexpr unsigned endless_repeat = 0xFFFF;
/* Text blocks larger than this are skipped, not kept as comments. */
constexpr uint32_t max_text_bytes = 1u << 16;

enum block_type : uint8_t {
    block_end = 0,
    block_sound = 1,
    block_more = 2,
    block_silence = 3,
    block_marker = 4,
    block_text = 5,
    block_repeat = 6,
    block_repeat_end = 7,
    block_extended = 8,
    block_sound_new = 9,
};

/* How one block's samples are stored. */
struct sample_form {
    double rate = 0;
    // Zero marks a form not yet known. next_block tests the stream's channels to find the first
    // block, and the current form's bits before it accepts a continuation.
    unsigned channels = 0;
    nyk_encoding_t encoding = NYK_ENCODING_UNKNOWN;
    unsigned bits = 0;
};

struct codec_row {
    unsigned code;
    nyk_encoding_t encoding;
    unsigned bits;
};

/* Codes of the new-form block; 1 to 3 and 0x200 are Creative's ADPCM. */
constexpr codec_row codecs[] = {
    {0, NYK_ENCODING_UNSIGNED, 8},
    {4, NYK_ENCODING_SIGN2, 16},
    {6, NYK_ENCODING_ALAW, 8},
    {7, NYK_ENCODING_ULAW, 8},
};

// Everything parsing has to remember between calls. It can be copied as a value, which scan_length
// uses to walk ahead without disturbing the real reader.
struct reader {
    sample_form stream;  /* the form of the first sound block */
    sample_form current; /* the form of the block being read */
    sample_form pending; /* an extended block's rate and channels, for the next block 1 */
    bool have_pending = false;
    bool rate_warned = false;
    uint64_t data_left = 0;    /* bytes of the current block not yet read */
    uint64_t silence_left = 0; /* samples of silence still to give */
    // Zero also stands for no repeat seen, as a real position lies behind the file header.
    uint64_t repeat_from = 0;  /* where the repeated blocks begin */
    unsigned repeats_left = 0; /* further passes of them */
    bool repeated = false;     /* a pass after the first has begun */
    // Once set, voc_read gives nothing more.
    bool ended = false;
    // Raw bytes on their way to decode, kept here so that the buffer is reused from one read to
    // the next.
    std::vector<uint8_t> bytes;
};

struct priv_t {
    reader* rd; /* created in startread, freed in stopread */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

// The value end covers both the end mark and a file that breaks off inside a block header, so a
// cut file finishes quietly with what it had.
enum class next { sound, silence, end, failed };

// A time constant of 131 gives 1000000 / 125 = 8000 Hz. As it comes from a single byte, the
// divisor is at least 1.
double time_constant_rate(unsigned tc, unsigned channels) { return 1e6 / (256 - tc) / channels; }

/* Reads block headers up to the next one that gives samples, handling
 * the others on the way.  With `reading` false (the length scan) repeats
 * and text are passed over. */
next next_block(nyk_format_t* ft, reader& rd, bool reading)
{
    // In the switch, continue moves on to the next block, while break leads to the checks below
    // it, which the three kinds of sound block share.
    for (;;) {
        uint8_t type;
        if (nki_readb(ft, &type))
            return next::end;
        // The end mark is a lone type byte with no length after it, so it has to be tested before
        // the three length bytes are read.
        if (type == block_end)
            return next::end;
        uint8_t b[3];
        if (nki_readbuf(ft, b, 3) != 3)
            return next::end;
        // The low byte comes first: 02 01 00 means 258.
        uint32_t length = b[0] | b[1] << 8 | (uint32_t)b[2] << 16;
        sample_form form;
        switch (type) {
        case block_sound: {
            uint8_t tc, codec;
            if (length < 2 || nki_readb(ft, &tc) || nki_readb(ft, &codec))
                return next::end;
            if (codec != 0) {
                (void)nki_failed(ft, NYK_EFMT, "Creative ADPCM data (code %u) is not supported",
                                 codec);
                return next::failed;
            }
            // An extended block just before takes the place of this block's own time constant. It
            // serves one block only; the next block of type 1 without its own extended block goes
            // back to its time constant and mono.
            form = rd.have_pending ? rd.pending : sample_form{time_constant_rate(tc, 1), 1};
            rd.have_pending = false;
            form.encoding = NYK_ENCODING_UNSIGNED;
            form.bits = 8;
            length -= 2;
            break;
        }
        case block_sound_new: {
            uint32_t rate, reserved;
            uint8_t bits, channels;
            uint16_t codec;
            // The fields read make up the 12 bytes taken off the length below, and what remains is
            // sample data.
            if (length < 12 || nki_readdw(ft, &rate) || nki_readb(ft, &bits) ||
                nki_readb(ft, &channels) || nki_readw(ft, &codec) || nki_readdw(ft, &reserved))
                return next::end;
            const codec_row* row = nullptr;
            for (const codec_row& c : codecs)
                if (c.code == codec)
                    row = &c;
            if (!row) {
                (void)nki_failed(ft, NYK_EFMT, "unsupported VOC sample coding %#x", codec);
                return next::failed;
            }
            // The sample size comes from the codec table and not from the header's own bits field,
            // so it is 8 or 16 and the byte counts worked out from it agree with what decode
            // reads.
            form = {(double)rate, channels, row->encoding, row->bits};
            length -= 12;
            break;
        }
        case block_more:
            // A continuation has no form of its own, so one that comes before any sound or silence
            // cannot be understood and ends the stream.
            if (!rd.current.bits)
                return next::end;
            form = rd.current;
            break;
        case block_silence: {
            uint16_t period;
            uint8_t tc;
            if (length < 3 || nki_readw(ft, &period) || nki_readb(ft, &tc) ||
                nki_skipbytes(ft, length - 3))
                return next::end;
            // Silence at the very start has to supply the form itself: one channel at this block's
            // rate. Later sound blocks are then compared with it.
            if (!rd.stream.channels) {
                rd.stream = {time_constant_rate(tc, 1), 1, NYK_ENCODING_UNSIGNED, 8};
                rd.current = rd.stream;
            }
            // The stored period is one less than the length: 999 means 1000 frames, or 2000
            // samples in stereo. Widening first keeps 65535 + 1 and the product exact.
            rd.silence_left = ((uint64_t)period + 1) * rd.stream.channels;
            return next::silence;
        }
        case block_extended: {
            uint16_t tc;
            uint8_t pack, mode;
            if (length < 4 || nki_readw(ft, &tc) || nki_readb(ft, &pack) || nki_readb(ft, &mode) ||
                nki_skipbytes(ft, length - 4))
                return next::end;
            if (pack != 0) {
                (void)nki_failed(ft, NYK_EFMT, "Creative ADPCM data (code %u) is not supported",
                                 pack);
                return next::failed;
            }
            // The stored mode is one less than the channel count. Values above 1 pass here and are
            // refused by the channel check once a sound block uses them.
            const unsigned channels = mode + 1u;
            // This time constant covers all channels together: 60536 in stereo gives 256000000 /
            // 5000 = 51200, or 25600 Hz a channel. A 16-bit value keeps the divisor at 1 or more.
            rd.pending = {256e6 / (65536 - tc) / channels, channels};
            rd.have_pending = true;
            continue;
        }
        case block_text:
            /* A text inside repeated blocks is the file's once, however
             * often the sound around it plays (up to 65534 passes). */
            if (reading && !rd.repeated && length <= max_text_bytes) {
                std::string text(length, '\0');
                if (nki_readchars(ft, text.data(), length))
                    return next::end;
                // Cuts the text at its first NUL, so the terminator does not become part of the
                // comment.
                text = text.c_str();
                if (!text.empty())
                    nyk_append_comment(&ft->oob.comments, text.c_str());
                continue;
            }
            if (nki_skipbytes(ft, length))
                return next::end;
            continue;
        case block_repeat: {
            uint16_t count;
            if (length < 2 || nki_readw(ft, &count) || nki_skipbytes(ft, length - 2))
                return next::end;
            // The length scan goes through repeated blocks once and needs no position to return
            // to.
            if (!reading)
                continue;
            if (!ft->seekable) {
                nki_warn("`%s': cannot repeat blocks of an input that cannot seek", ft->filename);
                continue;
            }
            if (count == endless_repeat)
                nki_warn("`%s': endless repeat played once", ft->filename);
            // The position just behind this block, so that going back does not read the repeat
            // header again and reset the count.
            rd.repeat_from = nki_tell(ft);
            // The count gives the passes after the first: 2 means the blocks play three times. An
            // endless repeat gets no further pass, so the read comes to an end.
            rd.repeats_left = count == endless_repeat ? 0 : count;
            continue;
        }
        case block_repeat_end:
            if (nki_skipbytes(ft, length))
                return next::end;
            // With no passes left, or with no repeat begun, the block is simply stepped over and
            // reading goes on behind it.
            if (reading && rd.repeats_left && rd.repeat_from) {
                --rd.repeats_left;
                rd.repeated = true;
                if (nki_seeki(ft, (int64_t)rd.repeat_from, SEEK_SET))
                    return next::failed;
            }
            continue;
        // Markers and unknown types come here; their stated length is enough to step over them.
        default:
            if (nki_skipbytes(ft, length))
                return next::end;
            continue;
        }

        // The negated comparison refuses a rate of zero, which a new-form block can state.
        if (!form.channels || !(form.rate > 0)) {
            (void)nki_failed(ft, NYK_EHDR, "VOC block gives no sample rate or channels");
            return next::failed;
        }
        if (form.channels > 2) {
            (void)nki_failed(ft, NYK_EFMT, "VOC block gives %u channels", form.channels);
            return next::failed;
        }
        if (!rd.stream.channels)
            rd.stream = form;
        // Samples are handed out interleaved for a fixed number of channels, so a change cannot be
        // carried on. A change of rate is only warned of, and the samples are passed on as they
        // are.
        if (form.channels != rd.stream.channels) {
            (void)nki_failed(ft, NYK_EFMT, "the number of channels changes from %u to %u",
                             rd.stream.channels, form.channels);
            return next::failed;
        }
        // Rates worked out from time constants are seldom whole: 1000000 / 90 is 11111.1 Hz, which
        // should not count as a change from 11111.
        if (std::fabs(form.rate - rd.stream.rate) > 0.5 && !rd.rate_warned) {
            nki_warn("`%s': sample rate changes from %g to %g Hz; ignored", ft->filename,
                     rd.stream.rate, form.rate);
            rd.rate_warned = true;
        }
        // The whole form is taken over, so the encoding may differ from block to block even though
        // the stream was announced with the first one's.
        rd.current = form;
        rd.data_left = length;
        // A sound block without data only sets the form, and the loop goes on to the next block.
        // Files from voc_startwrite begin this way, with the samples in the continuations that
        // follow.
        if (length)
            return next::sound;
    }
}

/* Samples in the file when it can be walked (repeats make it unknown). */
uint64_t scan_length(nyk_format_t* ft, reader rd)
{
    rd.rate_warned = true; /* the reader itself says it */
    const uint64_t start = nki_tell(ft);
    uint64_t samples = 0;
    bool known = true;
    for (;;) {
        // What the reader already has pending is counted first, since voc_startread has read the
        // first block's header before the scan starts.
        samples += rd.silence_left;
        rd.silence_left = 0;
        if (rd.data_left) {
            // Counts samples over all channels, not frames: 1000 bytes of 16-bit data are 500
            // samples, stereo or not.
            samples += rd.data_left / (rd.current.bits / 8);
            if (nki_seeki(ft, (int64_t)rd.data_left, SEEK_CUR))
                break;
            rd.data_left = 0;
        }
        const uint64_t before = nki_tell(ft);
        uint8_t type;
        if (nki_readb(ft, &type) == NYK_SUCCESS &&
            (type == block_repeat || type == block_repeat_end))
            known = false;
        // The type byte was only looked at, so the position goes back for next_block to read the
        // same header from its start.
        if (nki_seeki(ft, (int64_t)before, SEEK_SET))
            break;
        const next n = next_block(ft, rd, false);
        if (n == next::end || n == next::failed)
            break;
    }
    // A block the scan cannot use must not make the opening fail. The error is wiped, the samples
    // before it still count, and voc_read meets the block again in its turn.
    ft->nyk_errno = 0;
    ft->nyk_errstr[0] = '\0';
    // The real reader still has its first block pending, so the stream has to stand where that
    // block's data begins.
    if (nki_seeki(ft, (int64_t)start, SEEK_SET))
        return 0;
    return known ? samples : 0;
}

int voc_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        char text[magic_bytes];
        uint16_t size, file_version, check;
        if (nki_readchars(ft, text, magic_bytes) || memcmp(text, magic, magic_bytes))
            return nki_failed(ft, NYK_EHDR, "not a VOC file (no `Creative Voice File' identifier)");
        if (nki_readw(ft, &size) || nki_readw(ft, &file_version) || nki_readw(ft, &check))
            return nki_failed(ft, NYK_EHDR, "incomplete VOC header");
        // The stated size covers the whole header, and a longer one is skipped over below.
        // Refusing smaller ones keeps that subtraction from going negative.
        if (size < header_bytes)
            return nki_failed(ft, NYK_EHDR, "VOC header size %u is too small", size);
        // For version 0x0114 the complement is 0xFEEB, and adding 0x1234 gives 0x111F in 16 bits.
        // A mismatch brings a warning but does not stop the reading.
        if (((~file_version + check_base) & 0xFFFF) != check)
            nki_warn("`%s': the header's check word does not match its version", ft->filename);
        if (nki_skipbytes(ft, size - header_bytes))
            return nki_failed(ft, NYK_EHDR, "incomplete VOC header");

        auto rd = std::make_unique<reader>();
        const next n = next_block(ft, *rd, true);
        if (n == next::failed)
            return NYK_EOF;
        if (n == next::end)
            return nki_failed(ft, NYK_EHDR, "VOC file holds no sound data");
        // The scan gets a copy of the reader and passes over texts, so rd keeps its pending block
        // and no comment is taken twice.
        const uint64_t length = ft->seekable ? scan_length(ft, *rd) : 0;
        const sample_form& f = rd->stream;
        const int rc =
            nki_check_read_params(ft, f.channels, f.rate, f.encoding, f.bits, length, nyk_false);
        // Ownership moves to the private area only on success; on any other way out the unique_ptr
        // frees the reader.
        if (rc == NYK_SUCCESS)
            static_cast<priv_t*>(ft->priv)->rd = rd.release();
        return rc;
    });
}

// Follows the current block's encoding and not the stream's. The input must hold n whole samples,
// which is two bytes each for the 16-bit form.
void decode(const reader& rd, const uint8_t* in, nyk_sample_t* out, size_t n)
{
    switch (rd.current.encoding) {
    case NYK_ENCODING_SIGN2:
        // Put together from bytes, low one first, so the host's own byte order does not matter: 34
        // 12 becomes 0x1234.
        for (size_t i = 0; i < n; ++i)
            out[i] = nyk_s16_to_sample((int16_t)(in[2 * i] | in[2 * i + 1] << 8));
        break;
    case NYK_ENCODING_ALAW:
        for (size_t i = 0; i < n; ++i)
            out[i] = nyk_alaw_to_sample(in[i]);
        break;
    case NYK_ENCODING_ULAW:
        for (size_t i = 0; i < n; ++i)
            out[i] = nyk_ulaw_to_sample(in[i]);
        break;
    default:
        for (size_t i = 0; i < n; ++i)
            out[i] = nyk_u8_to_sample(in[i]);
    }
}

size_t voc_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    return nki_guarded(
        ft,
        [&]() -> size_t {
            reader& rd = *static_cast<priv_t*>(ft->priv)->rd;
            size_t done = 0;
            while (done < len && !rd.ended) {
                // Silence and data are never pending together, because next_block is asked for
                // more only when both are used up.
                if (rd.silence_left) {
                    const size_t n = (size_t)std::min<uint64_t>(rd.silence_left, len - done);
                    std::fill_n(buf + done, n, 0);
                    rd.silence_left -= n;
                    done += n;
                    continue;
                }
                const unsigned width = rd.current.bits / 8;
                if (width && rd.data_left >= width) {
                    const size_t n = (size_t)std::min<uint64_t>(rd.data_left / width, len - done);
                    rd.bytes.resize(n * width);
                    // The division drops a sample of which only a part could be read.
                    const size_t got = nki_readbuf(ft, rd.bytes.data(), n * width) / width;
                    decode(rd, rd.bytes.data(), buf + done, got);
                    done += got;
                    rd.data_left -= got * width;
                    // The file ended inside the block. The samples that did arrive are still
                    // returned, and later calls give none.
                    if (got < n)
                        rd.ended = true;
                    continue;
                }
                // What is left here is smaller than one sample, such as the odd last byte of a
                // 16-bit block. It must be passed over or the next header would be read from the
                // wrong place.
                if (rd.data_left && nki_skipbytes(ft, (size_t)rd.data_left))
                    rd.ended = true;
                rd.data_left = 0;
                // Either sound or silence keeps the loop going. An end or a failure stops it, and
                // the samples gathered so far are still returned.
                if (!rd.ended && next_block(ft, rd, true) != next::sound && !rd.silence_left)
                    rd.ended = true;
            }
            return done;
        },
        (size_t)0);
}

int voc_startwrite(nyk_format_t* ft) noexcept
{
    const double rate = std::floor(ft->signal.rate + 0.5);
    // The rate field is 32 bits wide. The rounded value is tested, and the negation refuses a NaN
    // as well.
    if (!(rate >= 1 && rate < 4294967296.0))
        return nki_failed(ft, NYK_EFMT, "VOC cannot store a sample rate of %g Hz", ft->signal.rate);
    /* The block has a byte for the channels, but readers (this one too)
     * take only mono and stereo: more would make a file nothing reads. */
    if (ft->signal.channels > 2)
        return nki_failed(ft, NYK_EFMT, "VOC cannot store %u channels", ft->signal.channels);
    const bool wide = ft->encoding.bits_per_sample == 16;
    // The length is 12, the block's own fields and no samples, written as a low byte and a zero
    // word. It is final from the start, since each sample goes into a continuation with a length
    // of its own.
    if (nki_writebuf(ft, magic, magic_bytes) != magic_bytes || nki_writew(ft, header_bytes) ||
        nki_writew(ft, version) || nki_writew(ft, (~version + check_base) & 0xFFFF) ||
        nki_writeb(ft, block_sound_new) || nki_writeb(ft, 12) || nki_writew(ft, 0) ||
        nki_writedw(ft, (unsigned)rate) || nki_writeb(ft, wide ? 16 : 8) ||
        nki_writeb(ft, ft->signal.channels) || nki_writew(ft, wide ? 4 : 0) || nki_writedw(ft, 0))
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

size_t voc_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    const unsigned width = ft->encoding.bits_per_sample / 8;
    // Rounded down to whole frames so that no block splits one. For 16-bit stereo, 16777215 / 2 =
    // 8388607 samples becomes 8388606, or 16777212 bytes.
    const size_t per_block = max_block_bytes / width / ft->signal.channels * ft->signal.channels;
    size_t done = 0;
    while (done < len) {
        const size_t n = std::min(per_block, len - done);
        const uint32_t bytes = (uint32_t)(n * width);
        // The 24-bit length goes out as its low byte and then the upper 16 bits as a word:
        // 0x012345 is written as 0x45 and 0x0123.
        if (nki_writeb(ft, block_more) || nki_writeb(ft, bytes & 0xFF) ||
            nki_writew(ft, bytes >> 8))
            break;
        const size_t written = nki_rawwrite(ft, buf + done, n);
        // Counts just the samples that got out, so the caller can tell a failed write by the
        // smaller result.
        done += written;
        if (written < n)
            break;
    }
    return done;
}

// The end mark is all that remains to be written, as every block already states its length.
int voc_stopwrite(nyk_format_t* ft) noexcept
{
    if (nki_writeb(ft, block_end))
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

const char* const names[] = {"voc", nullptr};
// Each encoding is followed by its sizes in bits and a 0, and one more 0 closes the list.
// voc_startwrite relies on there being just these two: whatever is not 16 bits wide is labelled as
// unsigned 8-bit.
const unsigned write_encodings[] = {NYK_ENCODING_SIGN2, 16, 0, NYK_ENCODING_UNSIGNED, 8, 0, 0};

} // namespace

const nyk_format_handler_t* nki_voc_format_fn(void);
const nyk_format_handler_t* nki_voc_format_fn(void)
{
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Creative Technology Sound Blaster format",
        .names = names,
        .flags = NYK_FILE_FIXED_ENDIAN | NYK_FILE_1_CHANNEL | NYK_FILE_2_CHANNELS,
        .startread = voc_startread,
        .read = voc_read,
        .stopread = nki_stop_owned<&priv_t::rd>,
        .startwrite = voc_startwrite,
        .write = voc_write,
        .stopwrite = voc_stopwrite,
        .seek = nullptr,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
