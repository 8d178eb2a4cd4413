/* Continuously variable slope delta modulation: one bit a sample that
 * says whether the signal is above the decoder's running estimate.  The
 * estimate is a leaky integrator of steps whose size follows the bit
 * pattern: runs of equal bits (the estimate falling behind) make the step
 * grow towards its largest size, anything else lets it decay towards the
 * smallest, both with a syllabic time constant.  Encoder and decoder keep
 * the same state, so the decoder's estimate is the encoder's reference.
 * The filtered decoder follows the estimate with a low-pass that removes
 * most of the granular noise above the speech band. */
#ifndef NKI_CODECS_CVSD_H
#define NKI_CODECS_CVSD_H

class nki_cvsd
{
  public:
    /* bit_rate_hz: samples (bits) a second; filtered: low-pass the output. */
    nki_cvsd(double bit_rate_hz, bool filtered);

    /* x on the scale -1 to 1; gives the bit that codes it. */
    bool encode(double x);
    /* The decoded sample, on the scale -1 to 1, for the next bit. */
    double decode(bool bit);

  private:
    void step_with(bool bit);

    double leak_, syllabic_, step_min_, step_max_;
    unsigned run_mask_;
    bool filtered_;
    double estimate_ = 0, step_;
    unsigned history_ = 0;
    /* The low-pass: a second-order section and its state. */
    double b0_ = 1, b1_ = 0, b2_ = 0, a1_ = 0, a2_ = 0;
    double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

/* The coder between a stream and its samples, for the CVSD file types:
 * eight samples a byte, the first in the least significant bit (the
 * stream's bit order option turns that round).  The owner's priv holds
 * the record; start creates the coder, stop frees it. */
#include "nyk/nyk.h"

#include <cstddef>
#include <cstdint>

struct nki_cvsd_io {
    nki_cvsd* coder;
    uint8_t byte;      /* writing: bits gathered; reading: bits left to give */
    unsigned bits;     /* how many of them */
    nyk_bool filtered; /* decoding with the low-pass */
};

int nki_cvsd_start(nyk_format_t* ft, nki_cvsd_io* io, bool filtered);
size_t nki_cvsd_read(nyk_format_t* ft, nki_cvsd_io* io, nyk_sample_t* buf, size_t len);
size_t nki_cvsd_write(nyk_format_t* ft, nki_cvsd_io* io, const nyk_sample_t* buf, size_t len);
/* Writes the bits of an unfinished byte, the rest of it as zeros. */
int nki_cvsd_flush(nyk_format_t* ft, nki_cvsd_io* io);
void nki_cvsd_stop(nki_cvsd_io* io);
/* Restarts the coder at the sample: the decoder settles within a few ms. */
int nki_cvsd_seek(nyk_format_t* ft, nki_cvsd_io* io, uint64_t offset);

#endif
