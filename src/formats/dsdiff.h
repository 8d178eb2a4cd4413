/* The private record shared by the DSDIFF and WSD handlers: both hold the
 * same byte-interleaved sound data (one byte per channel per frame, earliest
 * sample in bit 7), so the WSD handler reads, seeks and stops with the
 * DSDIFF handler's operations and only parses its own header. */
#ifndef NKI_DSDIFF_H
#define NKI_DSDIFF_H

#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <type_traits>

/* A startread that succeeds leaves buf allocated (nki_malloc, frame_bytes
 * bytes) and the stream at data_start; the shared stopread frees it. */
struct nki_dsdiff_priv {
    uint64_t data_size; /* bytes of sound data (reading: as stated; writing: so far) */
    /* Reading: whole frames between the position and the data's end.
     * Writing: complete frames held in buf, not yet written. */
    uint64_t frames_left;
    uint8_t* buf; /* frames being moved, frame_bytes bytes */
    size_t frame_bytes;
    uint32_t bit_pos;    /* next bit (0..7, from the most significant end) of the current frame */
    uint64_t tail_bytes; /* writing: bytes after the sound data (its pad byte, the tag chunk) */
};
static_assert(std::is_trivially_copyable_v<nki_dsdiff_priv>);

/* The frame buffer's size: about 64 KiB whatever the channel count (a
 * header may claim 65535 channels), and never fewer than two frames, since
 * the writer keeps a partial frame behind the complete ones. */
inline size_t nki_dsdiff_buffer_bytes(size_t channels)
{
    return channels * (65536 / channels > 2 ? 65536 / channels : 2);
}

#endif
