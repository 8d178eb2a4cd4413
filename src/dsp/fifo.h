/* A growable FIFO of fixed-size items for effects that buffer (rate, tempo,
 * the FFT-convolution filter).  Plain record, byte-copyable when empty;
 * whoever calls fifo_create calls fifo_delete.
 *
 * Invariant: begin <= end <= allocation (byte offsets into data);
 * occupancy is (end - begin) / item_size.  Pointers returned by
 * fifo_reserve and fifo_read stay valid until the next reserve or write.
 * The live items move to the front only once more than 16384 bytes were
 * consumed at the head, so a steady stream costs no copying per call.
 */
#ifndef NKI_DSP_FIFO_H
#define NKI_DSP_FIFO_H

#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>

typedef struct fifo_t {
    char* data;
    size_t allocation; /* bytes of data */
    size_t item_size;  /* bytes per item */
    size_t begin;      /* offset of the first unread item */
    size_t end;        /* offset one past the last written item */
} fifo_t;

constexpr size_t fifo_min = 16384;

inline void fifo_clear(fifo_t* f) { f->end = f->begin = 0; }

/* Makes room for n items at the end and returns them (uninitialised). */
inline void* fifo_reserve(fifo_t* f, size_t n)
{
    n *= f->item_size;
    if (f->begin == f->end)
        fifo_clear(f);
    while (true) {
        if (f->end + n <= f->allocation) {
            void* p = f->data + f->end;
            f->end += n;
            return p;
        }
        if (f->begin > fifo_min) {
            std::memmove(f->data, f->data + f->begin, f->end - f->begin);
            f->end -= f->begin;
            f->begin = 0;
            continue;
        }
        f->allocation += n;
        f->data = static_cast<char*>(nki_realloc(f->data, f->allocation));
    }
}

/* Appends n items copied from data (left uninitialised when data is null). */
inline void* fifo_write(fifo_t* f, size_t n, const void* data)
{
    void* s = fifo_reserve(f, n);
    if (data)
        std::memcpy(s, data, n * f->item_size);
    return s;
}

inline void fifo_trim_to(fifo_t* f, size_t n) { f->end = f->begin + n * f->item_size; }

inline void fifo_trim_by(fifo_t* f, size_t n) { f->end -= n * f->item_size; }

inline size_t fifo_occupancy(const fifo_t* f) { return (f->end - f->begin) / f->item_size; }

/* Consumes n items, copying them to data when given; with fewer than n held
 * it returns null and changes nothing. */
inline void* fifo_read(fifo_t* f, size_t n, void* data)
{
    char* ret = f->data + f->begin;
    n *= f->item_size;
    if (n > f->end - f->begin)
        return nullptr;
    if (data)
        std::memcpy(data, ret, n);
    f->begin += n;
    return ret;
}

inline void* fifo_read_ptr(fifo_t* f) { return f->data + f->begin; }

inline void fifo_delete(fifo_t* f)
{
    nki_free(f->data);
    *f = fifo_t{};
}

inline void fifo_create(fifo_t* f, size_t item_size)
{
    f->item_size = item_size;
    f->allocation = fifo_min;
    f->data = static_cast<char*>(nki_malloc(f->allocation));
    fifo_clear(f);
}

#endif
