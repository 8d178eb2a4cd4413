/* ID3 tags (v1, v2 with header or footer) turned into stream comments.  Not a
 * handler: the MP3 reader and the DSD readers call it on tags they find. */
#ifndef NKI_ID3_H
#define NKI_ID3_H

#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <cstddef>
#include <cstdint>
#include <vector>

/* Reads ID3 tags of ft into its comments.  With search false: the one tag at
 * the current position (works on pipes).  With search true: the tags at the
 * start and at the end of a seekable file, merged.  A TLEN frame of 1 to
 * 4294967294 sets ft->signal.length to that many milliseconds; the caller
 * converts it to samples.  Nothing is reported for a missing or unusable
 * tag, and the position afterwards is wherever the last read left it. */
void nki_id3_read_tag(nyk_format_t* ft, nyk_bool search);

/* The same mapping on a tag already in memory (the bytes of one complete
 * tag, header first).  Appends the comments to *comments and stores the
 * TLEN milliseconds in *length_ms (0 when there is none, or when length_ms
 * is null).  Returns false when the bytes are not a whole, parsable tag. */
bool nki_id3_parse_tag(const uint8_t* data, size_t size, nyk_comments_t* comments,
                       uint64_t* length_ms);

/* The ID3v2 tag that stores comments (the keys the reader maps, UTF-8 text
 * frames; a comment without a key is a comment frame's text), rendered
 * into *out, which is empty when no comment can be stored.  Each comment
 * whose key has no frame is warned about and left out. */
void nki_id3_render_tag(nyk_comments_t comments, std::vector<uint8_t>* out);

/* Bytes taken by an ID3 tag beginning at data (ID3v1 128, ID3v2 its header,
 * body and footer plus the zero padding after it that lies inside the given
 * bytes), 0 when data does not begin with a tag. */
size_t nki_id3_tag_size(const uint8_t* data, size_t length);

#endif
