/* The resampler behind the rate effect: a cascade of stages planned once
 * from the ratio and the quality wanted, each reading its own FIFO of
 * doubles and appending to the next one's.
 *
 *   half-band decimators (by 2, at the highest rates, cheap FIRs)
 *   -> FFT-convolution pre-stage (small integer up/down factor, the sharp
 *      filtering at the lowest rate)
 *   -> polyphase stage (the irreducible ratio, rational or interpolated)
 *   -> FFT-convolution post-stage (large power-of-two up-sampling)
 *
 * Quality 0 (bits = 0) is one cubic interpolator instead.
 *
 * Delay: none seen from outside (every stage starts with the zeros that
 * cancel its filter's delay).  Length: after rate_flush the output of a
 * stream of N input samples is floor(N / factor + 0.5) samples.
 *
 * Filter coefficients live in a rate_shared_t that every channel of one
 * effect shares: the first rate_init designs them, the others find them
 * there.  The first rate_close frees them and clears the store, so the
 * other channels' calls free nothing.
 */
#ifndef NKI_DSP_RATE_H
#define NKI_DSP_RATE_H
#include "dsp/dft_filter.h"
#include "dsp/fifo.h"

#include <cstdint>

typedef enum rate_rolloff_t {
    rolloff_none = 0,
    rolloff_small = 1,
    rolloff_medium = 2
} rate_rolloff_t;

typedef struct rate_shared_t {
    double* poly_fir_coefs;
    dft_filter_t dft_filter[2]; /* [0] pre-stage, [1] post-stage */
    double* doubling[2];        /* their two-phase form, for doubling the rate */
} rate_shared_t;

typedef enum rate_stage_kind_t {
    rate_stage_half_band = 1,
    rate_stage_dft = 2,
    rate_stage_poly = 3,
    rate_stage_cubic = 4
} rate_stage_kind_t;

struct stage_t;
typedef void (*stage_fn_t)(struct stage_t* stage, fifo_t* output_fifo);

typedef struct stage_t {
    stage_fn_t fn;
    fifo_t fifo;
    int pre;      /* past samples the kernel needs before the current one */
    int pre_post; /* pre + future samples needed */
    int preload;  /* zeros put into the FIFO at start */
    double out_in_ratio;
    rate_shared_t* shared;
    unsigned dft_filter_num;
    /* 32.32 fixed point (high word the integer part), or, with
     * use_hi_prec_clock, the extended-precision pair. */
    uint64_t at, step;
    long double at_hp, step_hp;
    bool use_hi_prec_clock;
    int L, remL, remM;
    int n; /* taps (polyphase), coefficients (half-band) */
    int phase_bits;
    /* Not part of the kernels' contract; what a caller or test may read. */
    rate_stage_kind_t kind;
    int order;    /* polyphase coefficient-interpolation order */
    int M;        /* FFT stage: down-sampling factor */
    bool freq_up; /* FFT stage: spectrum repeated instead of zero-stuffing */
    int step_int; /* FFT stage: M, or -m for decimation by 2^m in frequency */
    double* work; /* scratch of the half-band stages */
    size_t work_len;
    /* First half-band stage of a one-bit stream (every sample +-full
     * scale): the odd taps summed from packed signs through a table per 8
     * taps.  Outputs are counted from the stream's start so that which
     * kernel makes an output depends on the signal alone, never on how it
     * arrives; from the first sample of any other value on (the drain's
     * zeros included) the plain kernel makes the rest. */
    double* lut;         /* null: plain kernel only */
    unsigned char* bits; /* packed signs, 8 bytes of slack for word loads */
    size_t bits_len;
    uint64_t outputs_done, checked_to, other_at; /* stage-input positions */
} stage_t;

typedef struct rate_t {
    double factor;            /* input rate / output rate */
    double in_rate, out_rate; /* when known (else 0): exact output lengths */
    uint64_t samples_in, samples_out;
    int num_stages;
    stage_t* stages; /* num_stages + 1: the last one only holds the output FIFO */
    /* The plan, for callers and tests. */
    double att, att_arb, att_other;
    int shift;
} rate_t;

typedef struct rate_params_t {
    double factor;
    /* Optional (0: unknown): whole rates make the output length exact where
     * factor, rounded, would miss a half by an ulp. */
    double in_rate, out_rate;
    double bits;  /* 0: quick cubic interpolation */
    double phase; /* 0 minimum .. 50 linear .. 100 maximum */
    double bw_pc; /* 0 dB point, % of the output Nyquist */
    double anti_aliasing_pc;
    int rolloff; /* rate_rolloff_t */
    bool maintain_3dB_pt;
    bool use_hi_prec_clock;
    int interpolator;   /* -1 automatic, 0 .. 2 */
    int max_coefs_size; /* kilobytes */
    bool noSmallIntOpt;
    /* 1: every input sample is +-(2^31 - 1), a one-bit stream (a faster
     * first decimator, the same output within 1e-12 of full scale). */
    unsigned in_precision;
} rate_params_t;

/* Plans the stages and designs the filters not yet in *shared.  The
 * parameter ranges are the caller's to keep (factor > 0; bits 0 or
 * 15 .. 33; phase 0 .. 100; bw_pc 53 .. 100; anti_aliasing_pc 85 .. 100). */
void rate_init(rate_t* p, rate_shared_t* shared, const rate_params_t& params);
/* Room for n input samples (to be filled by the caller) at the head of the
 * cascade. */
double* rate_input(rate_t* p, size_t n);
/* Runs every stage once, in order. */
void rate_process(rate_t* p);
/* Takes up to *n output samples (*n becomes the count taken). */
const double* rate_output(rate_t* p, size_t* n);
size_t rate_output_available(const rate_t* p);
/* Feeds zeros until the whole stream's output is there and cuts it to
 * floor(samples_in / factor + 0.5) in total; a second call adds nothing. */
void rate_flush(rate_t* p);
/* Frees the stages and the shared filters (clearing *shared). */
void rate_close(rate_t* p, rate_shared_t* shared);

/* Kernels, for tests of their contracts. */
void nki_rate_half_band_stage(stage_t* p, int num_coefs);
/* Makes a half-band stage the one-bit kernel (see stage_t::lut). */
void nki_rate_one_bit_stage(stage_t* p);
/* The one-bit kernel's sign bits of 64 samples (bit t set: x[t] positive
 * or +0), by the vector code where the machine has it or by the plain. */
uint64_t nki_rate_signs64(const double* x, bool vector);
void nki_rate_dft_stage_init(unsigned instance, double Fp, double Fs, double Fn, double att,
                             double phase, stage_t* stage, int L, int M);
#endif
