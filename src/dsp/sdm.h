/* Sigma-delta modulator: turns a PCM-valued stream that already runs at a
 * DSD rate into a 1-bit stream of the same rate and length.  Every output
 * sample is +2147483647 (bit 1) or -2147483647 (bit 0); full-scale PCM drives
 * the loop to half the output level.
 *
 * Two modes:
 * - plain: a one-bit quantiser inside a noise-shaping loop of order 4 .. 8;
 *   one output per input, at once, no delay, nothing to drain;
 * - trellis: a breadth-limited search over candidate bit sequences of the
 *   same loop, keeping the paths of least quantisation error energy; every
 *   bit is decided `latency` samples late.  With one path it is plain mode;
 *   with 8 paths the in-band noise is some 2 dB (order 4) to 7 dB (order
 *   5 .. 8) lower, and every filter stays stable on full-scale DC, square
 *   waves and noise, which overdrive some of them in plain mode.  sdm_process holds back the first
 *   `latency` outputs; sdm_drain gives them back, so over the whole stream
 *   exactly as many samples come out as went in.
 *
 * One modulator handles one channel.  Nothing here allocates after
 * sdm_init; all candidate storage is inside the modulator.
 *
 * Messages (failures of sdm_init, the warnings below) are attributed to the
 * module that was speaking when the call was made (the calling effect).
 */
#ifndef NYK_DSP_SDM_H
#define NYK_DSP_SDM_H

#include "nyk/nyk.h"

#include <cstddef>
#include <cstdint>

/* One noise-shaping loop filter: `order` integrators in a cascade, pairs of
 * them closed into resonators by the small `g` terms, their outputs summed
 * with the weights `a` (plus the input itself) into the quantiser. */
struct sdm_filter_t {
    double a[8];
    double g[8];
    int32_t order;     /* 4 .. 8 */
    unsigned freq;     /* DSD rate in Hz the filter was designed for */
    const char* name;  /* selectable with the sdm effect's -f */
    int trellis_order; /* defaults of the trellis search; 0 = plain mode */
    int trellis_num;   /* 0 = 8 paths */
    int trellis_lat;   /* 0 = 1024 samples */
};

/* The 30 filters: ten for 11289600 Hz, ten for 5644800 Hz, ten for
 * 2822400 Hz, highest rate first, so the first entry of a name whose rate
 * is not above the stream's is the best one for it. */
constexpr size_t sdm_filter_count = 30;
extern const sdm_filter_t sdm_filters[sdm_filter_count];

constexpr unsigned sdm_max_trellis_order = 32;
constexpr unsigned sdm_max_trellis_num = 32;
constexpr unsigned sdm_max_trellis_lat = 2048;

struct sdm_t;

/* Creates a modulator for a stream of `freq` Hz (whole Hz).  filter_name may
 * be null: the "clans-4" filter of the highest band not above freq.  A
 * trellis value of 0 takes the filter's default; with trellis order 0 from
 * both the modulator runs in plain mode, otherwise the number of paths
 * defaults to 8 and the latency to 1024.
 * Returns null after a failure message when a trellis value is too high
 * ("trellis order too high (max 32)", "trellis size too high (max 32)",
 * "trellis latency too high (max 2048)") or no filter matches ("invalid
 * filter name `...'", also for every rate below 2822400 Hz), and null
 * without a message when memory runs out.  Free with sdm_close. */
sdm_t* sdm_init(const char* filter_name, unsigned freq, unsigned trellis_order,
                unsigned trellis_num, unsigned trellis_latency);

/* Takes len = min(*ilen, *olen) samples (*ilen = len) and writes *olen
 * outputs: len in plain mode; in trellis mode fewer while the first
 * `latency` inputs are still owed.  Always NYK_SUCCESS. */
int sdm_process(sdm_t* p, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* ilen, size_t* olen);

/* Writes up to *olen of the outputs still owed (trellis mode) and sets *olen
 * to their number; 0 once everything is out, and always in plain mode.
 * Call it until it gives 0; feeding more input afterwards is not
 * supported.  Always NYK_SUCCESS. */
int sdm_drain(sdm_t* p, nyk_sample_t* obuf, size_t* olen);

/* Warns "failed to converge %lld times" when the trellis ever lost
 * candidates, then frees.  Null is ignored. */
void sdm_close(sdm_t* p);

/* The outputs sdm_process holds back: 0 in plain mode, else the latency. */
size_t sdm_delay(const sdm_t* p);

/* What sdm_init chose, for callers and tests. */
struct sdm_config_t {
    const sdm_filter_t* filter; /* an entry of sdm_filters */
    unsigned trellis_order;     /* 0: plain mode */
    unsigned trellis_num;
    unsigned trellis_lat;
};
sdm_config_t sdm_config(const sdm_t* p);

/* Overload: an input too hot for the filter makes a one-bit loop unstable,
 * and its integrators then run away while the output turns to noise.  The
 * modulator checks its integrators against a bound every few thousand
 * samples; once they leave it, it warns (once per modulator: "loop unstable
 * at this input level ..."), restarts from silence and modulates that stretch
 * again.  The count of such restarts: */
uint64_t sdm_resets(const sdm_t* p);

/* For tests: settle every trellis step with the search that builds the
 * survivor list one child at a time (otherwise kept for ties), which the
 * fast search must match bit for bit. */
void sdm_use_reference_search(sdm_t* p, bool on);
/* For tests: the trellis without AVX2 where the processor has it. */
void sdm_use_narrow_vectors(sdm_t* p, bool on);

#endif
