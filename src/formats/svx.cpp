/* Amiga 8SVX files: an IFF FORM holding a voice header (VHDR), an
 * optional channel word (CHAN), text chunks and the samples (BODY), 8-bit
 * signed and stored one channel after the other, plain or packed with
 * Fibonacci deltas (two 4-bit codes a byte).  Whole channels follow each
 * other, so anything but plain mono is taken into memory to be
 * interleaved, and the writer keeps its samples until the close. */
#define NKI_SUBSYSTEM "8svx"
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

// Reading walks the IFF chunks up to BODY and then takes one of two paths. Plain mono is streamed
// straight from the file under a count of samples left, while several channels or packed data are
// loaded whole into a state and interleaved as svx_read hands them out. A null st in priv_t is
// what selects streaming. Writing uses the same state as a store: svx_write only appends to it,
// and svx_stopwrite puts out the whole file once the sizes are known, so no header has to be
// patched.
constexpr uint32_t vhdr_bytes = 20;
constexpr unsigned chan_stereo = 6;
constexpr unsigned chan_quad = 30;
constexpr uint8_t compression_none = 0;
constexpr uint8_t compression_fibonacci = 1;
/* Unit gain in the header's 16.16 fixed-point volume. */
constexpr uint32_t full_volume = 0x10000;
/* The deltas of the 4-bit codes of the Fibonacci packing. */
constexpr int8_t fibonacci[16] = {-34, -21, -13, -8, -5, -3, -2, -1, 0, 1, 2, 3, 5, 8, 13, 21};

// The id has a fifth byte for the literal's NUL, so it can be printed with %s, while matching
// compares just the four bytes a chunk id has.
struct text_chunk {
    char id[5];
    const char* key;
};
constexpr text_chunk text_chunks[] = {
    {"NAME", "Title"}, {"AUTH", "Artist"}, {"ANNO", "Comment"}, {"(c) ", "Copyright"}};

/* The channels, one after the other, as stored or unpacked. */
struct state {
    // While reading, channel c starts at index c * frames. While writing, the same vector holds
    // interleaved samples in order of arrival and frames stays 0, as write_file works out its own
    // count.
    std::vector<int8_t> samples;
    size_t frames = 0;
    // The next sample to give is next_channel of next_frame. Both are kept between calls, so a
    // read may stop in the middle of a frame.
    size_t next_frame = 0;
    unsigned next_channel = 0;
};

// svx_startread does not touch st for plain mono, so the private area has to start out with a null
// pointer there.
struct priv_t {
    state* st;          /* reading several channels or packed data, and every write */
    uint64_t mono_left; /* reading plain mono: samples of the BODY still to come */
};
// ft->priv is merely cast to this type and the handler states just its size, so no constructor or
// destructor runs. That is why st is a raw pointer freed by hand and not a smart one.
static_assert(std::is_trivially_copyable_v<priv_t>);

// Unpacks one channel: byte 0 is passed over, byte 1 is the starting value, and each further byte
// holds two codes, high nibble first. For {0, 10, 0x9A} the codes 9 and 10 add 1 and 2, giving 11
// and 13; the starting value 10 is not itself put out.
std::vector<int8_t> unpack(const std::vector<int8_t>& part)
{
    std::vector<int8_t> out;
    // Without a starting value there is nothing to decode, and the subtraction in the reserve
    // below would wrap round.
    if (part.size() < 2)
        return out;
    int8_t x = part[1];
    out.reserve((part.size() - 2) * 2);
    for (size_t i = 2; i < part.size(); ++i)
        for (unsigned code : {(uint8_t)part[i] >> 4, (uint8_t)part[i] & 0xF}) {
            // The sum is cut back to 8 bits, so it wraps and does not saturate: 120 + 21 = 141
            // becomes -115.
            x = (int8_t)(x + fibonacci[code]);
            out.push_back(x);
        }
    return out;
}

/* The body as the channels' samples back to back, read as far as it goes. */
std::unique_ptr<state> load_body(nyk_format_t* ft, uint32_t bytes, unsigned channels, bool packed)
{
    std::vector<int8_t> body;
    char piece[65536];
    // The vector grows with what really arrives instead of being sized from the header, so a short
    // file that claims gigabytes does not cause an allocation of that size.
    while (body.size() < bytes) {
        const size_t want = std::min<size_t>(sizeof piece, bytes - body.size());
        const size_t got = nki_readbuf(ft, piece, want);
        body.insert(body.end(), piece, piece + got);
        if (got < want)
            break;
    }
    auto st = std::make_unique<state>();
    // Taken from the declared size and not from what was read, because the later channels'
    // starting points depend on it even when the body is cut short.
    const size_t part = bytes / channels;
    if (packed) {
        std::vector<std::vector<int8_t>> parts;
        for (unsigned c = 0; c < channels; ++c) {
            // Both ends are held within the bytes read. A channel the data never reached becomes
            // an empty range, which unpack turns into no samples.
            const size_t from = std::min(body.size(), c * part);
            const size_t to = std::min(body.size(), from + part);
            parts.push_back(
                unpack(std::vector<int8_t>(body.begin() + (long)from, body.begin() + (long)to)));
        }
        // The shortest channel sets the frame count and the others are trimmed to it, since
        // svx_read finds a channel at a multiple of frames.
        st->frames = parts[0].size();
        for (const auto& p : parts)
            st->frames = std::min(st->frames, p.size());
        for (const auto& p : parts)
            st->samples.insert(st->samples.end(), p.begin(), p.begin() + (long)st->frames);
    } else {
        /* A cut body shortens every channel to what the last one kept. */
        const size_t last = (channels - 1) * part;
        // With 100 bytes declared for two channels and 80 read, part is 50, the last channel
        // starts at 50 and keeps 30, so both channels get 30 frames. A cut before the last channel
        // begins leaves no frames at all.
        st->frames = body.size() > last ? std::min(part, body.size() - last) : 0;
        // With no frames the copy is left out altogether, as c * part could then lie beyond the
        // end of a cut body.
        for (unsigned c = 0; c < channels && st->frames; ++c)
            st->samples.insert(st->samples.end(), body.begin() + (long)(c * part),
                               body.begin() + (long)(c * part + st->frames));
    }
    return st;
}

// VHDR, CHAN and text chunks may come in any order before BODY. The loop stops right at the first
// byte of the samples, so chunks that follow BODY have no effect here.
int svx_startread(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        char id[4];
        uint32_t size;
        if (nki_readchars(ft, id, 4) || memcmp(id, "FORM", 4) || nki_readdw(ft, &size) ||
            nki_readchars(ft, id, 4) || memcmp(id, "8SVX", 4))
            return nki_failed(ft, NYK_EHDR, "not an 8SVX file (no `FORM' and `8SVX' identifiers)");
        bool have_vhdr = false;
        uint16_t rate = 0;
        uint8_t compression = 0;
        unsigned channels = 1;
        for (;;) {
            if (nki_readchars(ft, id, 4) || nki_readdw(ft, &size))
                return nki_failed(ft, NYK_EHDR, "8SVX file has no BODY chunk");
            if (!memcmp(id, "BODY", 4))
                break;
            // IFF chunks are padded to an even length that the size does not count: 5 bytes of
            // content take up 6. A size of 0xFFFFFFFF would wrap to 0, which the next test
            // catches.
            const uint32_t padded = size + (size & 1);
            if (padded < size)
                return nki_failed(ft, NYK_EHDR, "8SVX chunk size %u is too large", size);
            if (!memcmp(id, "VHDR", 4)) {
                uint32_t one_shot, repeat, cycle, volume;
                uint8_t octaves;
                // The fields read add up to the 20 bytes of vhdr_bytes, and the skip then takes
                // any extra content and the pad byte. Testing the size first keeps padded -
                // vhdr_bytes from going below zero.
                if (size < vhdr_bytes || nki_readdw(ft, &one_shot) || nki_readdw(ft, &repeat) ||
                    nki_readdw(ft, &cycle) || nki_readw(ft, &rate) || nki_readb(ft, &octaves) ||
                    nki_readb(ft, &compression) || nki_readdw(ft, &volume) ||
                    nki_skipbytes(ft, padded - vhdr_bytes))
                    return nki_failed(ft, NYK_EHDR, "incomplete 8SVX VHDR chunk");
                have_vhdr = true;
                continue;
            }
            // A CHAN of any other size goes on to the general skip at the end of the loop and
            // leaves the channel count as it was.
            if (!memcmp(id, "CHAN", 4) && size == 4) {
                uint32_t chan;
                if (nki_readdw(ft, &chan))
                    return nki_failed(ft, NYK_EHDR, "incomplete 8SVX CHAN chunk");
                channels = chan == chan_stereo ? 2 : chan == chan_quad ? 4 : 1;
                continue;
            }
            const text_chunk* text = nullptr;
            for (const text_chunk& t : text_chunks)
                if (!memcmp(id, t.id, 4))
                    text = &t;
            // A text chunk of 65536 bytes or more is stepped over like an unknown one, which
            // bounds the allocation.
            if (text && size < 65536) {
                std::string value(padded, '\0');
                if (nki_readchars(ft, value.data(), padded))
                    return nki_failed(ft, NYK_EHDR, "incomplete 8SVX %s chunk", text->id);
                // Cuts the text at its first NUL, which also drops a zero pad byte: the six bytes
                // of "Song" and two NULs become the comment Title=Song.
                value = value.c_str();
                if (!value.empty())
                    nyk_append_comment(&ft->oob.comments,
                                       (std::string(text->key) + "=" + value).c_str());
                continue;
            }
            if (nki_skipbytes(ft, padded))
                return nki_failed(ft, NYK_EHDR, "8SVX file has no BODY chunk");
        }
        if (!have_vhdr)
            return nki_failed(ft, NYK_EHDR, "8SVX file has no VHDR chunk before its BODY");
        if (rate == 0)
            return nki_failed(ft, NYK_EHDR, "8SVX header gives a sample rate of zero");
        if (compression != compression_none && compression != compression_fibonacci)
            return nki_failed(ft, NYK_EFMT, "unsupported 8SVX compression %u", compression);
        const bool packed = compression == compression_fibonacci;
        uint64_t length =
            packed ? (size / channels >= 2 ? (size / channels - 2) * 2 : 0) : size / channels;
        length *= channels;
        if (channels > 1 || packed) {
            // size still holds the BODY's length, from the chunk header that ended the loop.
            std::unique_ptr<state> st = load_body(ft, size, channels, packed);
            // Counted from what was loaded and not from the header, so a cut file reports the
            // samples it can really give.
            length = (uint64_t)st->frames * channels;
            static_cast<priv_t*>(ft->priv)->st = st.release();
        }
        static_cast<priv_t*>(ft->priv)->mono_left = length;
        const int rc =
            nki_check_read_params(ft, channels, rate, NYK_ENCODING_SIGN2, 8, length, nyk_false);
        // A refused stream gives up its state at once, and clearing the pointer keeps a later stop
        // from freeing it again.
        if (rc != NYK_SUCCESS) {
            delete static_cast<priv_t*>(ft->priv)->st;
            static_cast<priv_t*>(ft->priv)->st = nullptr;
        }
        return rc;
    });
}

size_t svx_read(nyk_format_t* ft, nyk_sample_t* buf, size_t len) noexcept
{
    state* st = static_cast<priv_t*>(ft->priv)->st;
    if (!st) {
        /* Plain mono: no more than the BODY, which a trailing chunk may follow. */
        uint64_t& left = static_cast<priv_t*>(ft->priv)->mono_left;
        const size_t n = nki_rawread(ft, buf, (size_t)std::min<uint64_t>(len, left));
        // left refers to the field in the private area, so the count carries over to the next
        // call.
        left -= n;
        return n;
    }
    const unsigned channels = ft->signal.channels;
    size_t done = 0;
    while (done < len && st->next_frame < st->frames) {
        // Turns the stored order into interleaved order: with two channels of 3 frames the indices
        // run 0, 3, 1, 4, 2, 5.
        buf[done++] = nyk_s8_to_sample(st->samples[st->next_channel * st->frames + st->next_frame]);
        if (++st->next_channel == channels) {
            st->next_channel = 0;
            ++st->next_frame;
        }
    }
    return done;
}

int svx_startwrite(nyk_format_t* ft) noexcept
{
    return nki_guarded(ft, [&]() -> int {
        // The header has 16 bits for the rate, and zero is refused on reading. 65535.4 Hz still
        // rounds to 65535, while 65535.5 becomes 65536 and is turned away. Written as a negation,
        // the test also refuses a NaN.
        if (!(ft->signal.rate >= 1 && std::floor(ft->signal.rate + 0.5) <= 65535))
            return nki_failed(ft, NYK_EFMT, "8SVX cannot store a sample rate of %g Hz",
                              ft->signal.rate);
        static_cast<priv_t*>(ft->priv)->st = new state;
        return NYK_SUCCESS;
    });
}

// Nothing reaches the file here, so an output error first shows in svx_stopwrite. Memory use grows
// by one byte a sample.
size_t svx_write(nyk_format_t* ft, const nyk_sample_t* buf, size_t len) noexcept
{
    return nki_guarded(
        ft,
        [&]() -> size_t {
            state* st = static_cast<priv_t*>(ft->priv)->st;
            for (size_t i = 0; i < len; ++i)
                st->samples.push_back(nyk_sample_to_s8(buf[i], ft->clips));
            return len;
        },
        (size_t)0);
}

int write_file(nyk_format_t* ft, const state& st)
{
    const unsigned channels = ft->signal.channels;
    // The division drops a last frame that lacks some of its channels.
    const size_t frames = st.samples.size() / channels;
    const uint64_t body = (uint64_t)frames * channels;
    const bool chan = channels > 1;
    // Counts everything after the FORM size field: the type, the VHDR header and content, an
    // optional CHAN, the BODY header, the samples and their pad. Five mono frames give 4 + 8 + 20
    // + 0 + 8 + 5 + 1 = 46. The sum is 64 bits wide so that an excess is seen before any byte is
    // written; once it fits, body and frames fit their fields too.
    const uint64_t form = 4 + 8 + vhdr_bytes + (chan ? 12 : 0) + 8 + body + (body & 1);
    if (form > 0xFFFFFFFFu)
        return nki_failed(ft, NYK_EOF, "too much audio for an 8SVX file");
    const unsigned rate = (unsigned)std::floor(ft->signal.rate + 0.5);
    // The fields follow the order in which svx_startread takes them. All frames are stated as the
    // one-shot part, with no repeat or cycle, in one octave.
    if (nki_writebuf(ft, "FORM", 4) != 4 || nki_writedw(ft, (unsigned)form) ||
        nki_writebuf(ft, "8SVXVHDR", 8) != 8 || nki_writedw(ft, vhdr_bytes) ||
        nki_writedw(ft, (unsigned)frames) || nki_writedw(ft, 0) || nki_writedw(ft, 0) ||
        nki_writew(ft, rate) || nki_writeb(ft, 1) || nki_writeb(ft, compression_none) ||
        nki_writedw(ft, full_volume))
        return nki_failed(ft, NYK_EOF, "write error");
    // These are the 12 bytes that form allows for when chan is set, so the two must change
    // together. Anything but two channels is marked as quad here, which rests on the handler's
    // flags offering 1, 2 and 4 channels.
    if (chan && (nki_writebuf(ft, "CHAN", 4) != 4 || nki_writedw(ft, 4) ||
                 nki_writedw(ft, channels == 2 ? chan_stereo : chan_quad)))
        return nki_failed(ft, NYK_EOF, "write error");
    if (nki_writebuf(ft, "BODY", 4) != 4 || nki_writedw(ft, (unsigned)body))
        return nki_failed(ft, NYK_EOF, "write error");
    std::vector<int8_t> part(frames);
    // Undoes the interleaving one channel at a time, so the extra memory is a single channel's
    // worth.
    for (unsigned c = 0; c < channels; ++c) {
        for (size_t f = 0; f < frames; ++f)
            part[f] = st.samples[f * channels + c];
        if (nki_writebuf(ft, part.data(), frames) != frames)
            return nki_failed(ft, NYK_EOF, "write error");
    }
    // The pad byte is counted in the FORM size but not in the BODY size.
    if ((body & 1) && nki_writeb(ft, 0))
        return nki_failed(ft, NYK_EOF, "write error");
    return NYK_SUCCESS;
}

// Needs the state made by svx_startwrite. It is freed whether or not the file could be written,
// and the result is kept aside until then.
int svx_stopwrite(nyk_format_t* ft) noexcept
{
    priv_t* p = static_cast<priv_t*>(ft->priv);
    const int rc = nki_guarded(ft, [&] { return write_file(ft, *p->st); });
    delete p->st;
    p->st = nullptr;
    return rc;
}

const char* const names[] = {"8svx", nullptr};
// The encoding is followed by its sizes in bits up to a 0, and a second 0 ends the list.
const unsigned write_encodings[] = {NYK_ENCODING_SIGN2, 8, 0, 0};

} // namespace

const nyk_format_handler_t* nki_svx_format_fn(void);
const nyk_format_handler_t* nki_svx_format_fn(void)
{
    // Being static, the table outlives the call, so the caller may keep the pointer.
    static const nyk_format_handler_t handler = {
        .nyk_lib_version_code = NYK_LIB_VERSION_CODE,
        .description = "Amiga audio format (a subformat of the Interchange File Format)",
        .names = names,
        .flags = NYK_FILE_FIXED_ENDIAN | NYK_FILE_BIG_ENDIAN | NYK_FILE_1_CHANNEL |
                 NYK_FILE_2_CHANNELS | NYK_FILE_4_CHANNELS,
        .startread = svx_startread,
        .read = svx_read,
        .stopread = nki_stop_owned<&priv_t::st>,
        .startwrite = svx_startwrite,
        .write = svx_write,
        .stopwrite = svx_stopwrite,
        .seek = nullptr,
        .write_formats = write_encodings,
        .write_rates = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
