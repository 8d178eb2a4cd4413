/* Byte-level I/O on a stream, header checks and the outputs still open. */
#ifndef NKI_IO_BYTES_H
#define NKI_IO_BYTES_H

#include "core/messages.h"
#include "nyk/nyk.h"

#include <cstddef>
#include <cstdint>

/* Names that the stream layer fetches with the downloader. */
nyk_bool nki_is_url(const char* name);

/* True when the output stream writes a replacement for a file that existed
 * when it was opened (closing it successfully puts the new data in place;
 * discarding it leaves the original as it was). */
nyk_bool nki_output_replaces_file(const nyk_format_t* ft);
/* True when the output stream writes a regular file that it created (a
 * new output, perhaps behind a symbolic link). */
nyk_bool nki_output_is_new_file(const nyk_format_t* ft);
/* Removes the replacement files of outputs still open, which would
 * otherwise be left behind as hidden siblings, and with new_files_too the
 * new files they were writing.  Safe in a signal handler that ends the
 * program. */
void nki_remove_unfinished_outputs(nyk_bool new_files_too);

/* ------------------------------------------------------------------------
 * Byte-level I/O on a stream; values move between file and host order by
 * encoding.reverse_bytes alone.
 * ---------------------------------------------------------------------- */

int nki_fail_errno(nyk_format_t* ft, int code, const char* fmt, ...) NKI_PRINTF(3, 4);
/* Records the reason on the stream and gives NYK_EOF, the code a handler
 * returns for it:  return nki_failed(ft, NYK_EHDR, "no fmt chunk"); */
[[nodiscard]] int nki_failed(nyk_format_t* ft, int code, const char* fmt, ...) NKI_PRINTF(3, 4);

size_t nki_readbuf(nyk_format_t* ft, void* buf, size_t len);
size_t nki_writebuf(nyk_format_t* ft, const void* buf, size_t len);
int nki_readchars(nyk_format_t* ft, char* chars, size_t len);
int nki_reads(nyk_format_t* ft, char* text, size_t len);
int nki_writes(nyk_format_t* ft, const char* text);
int nki_padbytes(nyk_format_t* ft, size_t n);
int nki_skipbytes(nyk_format_t* ft, size_t n);

size_t nki_read_b_buf(nyk_format_t* ft, uint8_t* buf, size_t len);
size_t nki_read_w_buf(nyk_format_t* ft, uint16_t* buf, size_t len);
size_t nki_read_3_buf(nyk_format_t* ft, uint32_t* buf, size_t len);
size_t nki_read_dw_buf(nyk_format_t* ft, uint32_t* buf, size_t len);
size_t nki_read_qw_buf(nyk_format_t* ft, uint64_t* buf, size_t len);
size_t nki_read_f_buf(nyk_format_t* ft, float* buf, size_t len);
size_t nki_read_df_buf(nyk_format_t* ft, double* buf, size_t len);
/* The writers convert the caller's buffer in place (except the 24-bit one). */
size_t nki_write_b_buf(nyk_format_t* ft, uint8_t* buf, size_t len);
size_t nki_write_w_buf(nyk_format_t* ft, uint16_t* buf, size_t len);
size_t nki_write_3_buf(nyk_format_t* ft, uint32_t* buf, size_t len);
size_t nki_write_dw_buf(nyk_format_t* ft, uint32_t* buf, size_t len);
size_t nki_write_qw_buf(nyk_format_t* ft, uint64_t* buf, size_t len);
size_t nki_write_f_buf(nyk_format_t* ft, float* buf, size_t len);
size_t nki_write_df_buf(nyk_format_t* ft, double* buf, size_t len);

int nki_readb(nyk_format_t* ft, uint8_t* b);
int nki_readw(nyk_format_t* ft, uint16_t* w);
int nki_read3(nyk_format_t* ft, uint32_t* u3);
int nki_readdw(nyk_format_t* ft, uint32_t* dw);
int nki_readqw(nyk_format_t* ft, uint64_t* qw);
int nki_readf(nyk_format_t* ft, float* f);
int nki_readdf(nyk_format_t* ft, double* d);
int nki_writeb(nyk_format_t* ft, unsigned b);
int nki_writesb(nyk_format_t* ft, signed b);
int nki_writew(nyk_format_t* ft, unsigned w);
int nki_writesw(nyk_format_t* ft, signed w);
int nki_write3(nyk_format_t* ft, unsigned u3);
int nki_writedw(nyk_format_t* ft, unsigned dw);
int nki_writeqw(nyk_format_t* ft, uint64_t qw);
int nki_writef(nyk_format_t* ft, double f);
int nki_writedf(nyk_format_t* ft, double d);

uint64_t nki_tell(nyk_format_t* ft);
void nki_rewind(nyk_format_t* ft);
int nki_eof(nyk_format_t* ft);
int nki_error(nyk_format_t* ft);
int nki_flush(nyk_format_t* ft);
void nki_clearerr(nyk_format_t* ft);
int nki_unreadb(nyk_format_t* ft, unsigned b);
uint64_t nki_filelength(nyk_format_t* ft);
int nki_seeki(nyk_format_t* ft, int64_t offset, int whence);
int nki_offset_seek(nyk_format_t* ft, uint64_t byte_offset, uint64_t to_sample);

extern const uint8_t nki_bits_reversed[256];

int nki_check_read_params(nyk_format_t* ft, unsigned channels, nyk_rate_t rate,
                          nyk_encoding_t encoding, unsigned bits_per_sample, uint64_t num_samples,
                          nyk_bool check_length);
void nki_set_signal_defaults(nyk_format_t* ft);

/* All entries joined by line feeds, in a new text (empty for no comments). */
char* nki_cat_comments(nyk_comments_t comments);
/* Appends a copy of comment to a list of *n entries and counts it, so that
 * a reader adding many (a file may hold millions) does not walk the whole
 * list for each, as nyk_append_comment must.  *n starts as
 * nyk_num_comments(*comments). */
void nki_append_comment_counted(nyk_comments_t* comments, size_t* n, const char* comment);

#endif
