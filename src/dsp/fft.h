/* Real and complex FFT of power-of-two lengths, and the table cache the
 * effects share.
 *
 * Conventions every caller relies on (n is the length in doubles, a power of
 * two, n >= 2):
 *
 *   nki_rdft(n, 1, a) replaces the n reals a[j] by
 *       R[k] = sum_j a[j] cos(2 pi j k / n),  I[k] = sum_j a[j] sin(2 pi j k / n)
 *   (note the plus sign: the kernel is e^(+2 pi i j k / n)), packed as
 *       a[0] = R[0], a[1] = R[n/2], a[2k] = R[k], a[2k+1] = I[k] (0 < k < n/2).
 *   nki_rdft(n, -1, a) takes that packing back to
 *       a[j] = (R[0] + R[n/2] cos(pi j)) / 2
 *            + sum_{k=1}^{n/2-1} (R[k] cos(2 pi j k / n) + I[k] sin(2 pi j k / n)),
 *   so forward then inverse multiplies by n/2: callers scale by 2/n.
 *
 *   nki_cdft(n, isgn, a) transforms n/2 complex values interleaved (a[2j] real,
 *   a[2j+1] imaginary): X[k] = sum_j x[j] e^(isgn 2 pi i j k / (n/2)), unscaled,
 *   so the pair isgn = 1 then -1 also multiplies by n/2.
 *
 *   To see the Nyquist bin as an ordinary complex pair, use n + 2 doubles:
 *   nki_fft_unpack after the forward transform, nki_fft_pack before the
 *   inverse.  nki_fft_multiply forms the product of two packed spectra.
 *
 * The transforms are allocation-free once the tables cover the length; the
 * tables of a longer transform serve every shorter one.  Nothing is locked:
 * the library is single-threaded.  The array needs no alignment.
 *
 * Cost: a real transform of n points takes roughly 0.15 n log2(n) ns on a
 * current x86-64 core while the data stays in the core's own caches (about
 * 7 us at 4096), more beyond them (0.5 ms at 2^17); the inverse costs the
 * same, nki_fft_multiply about a sixth of either.  Fast convolution pays one
 * forward transform, one nki_fft_multiply and one inverse per block (see
 * dsp/dft_filter.h).
 */
#ifndef NKI_DSP_FFT_H
#define NKI_DSP_FFT_H

#include <cstddef>
#include <vector>

namespace nki
{

/* Twiddle tables and scratch for every transform up to max_length() doubles.
 * reserve() may reallocate (and invalidates nothing the caller holds); the
 * transforms call it themselves, so a fresh object works at once. */
class fft_tables
{
  public:
    void reserve(int n);
    int max_length() const { return max_len_; }
    void rdft(int n, int isgn, double* a);
    void cdft(int n, int isgn, double* a);
    void clear();

  private:
    void build(int n);
    void scratch(size_t m, double*& pr, double*& pi, double*& qr, double*& qi);
    static constexpr size_t scratch_pad = 72;
    int max_len_ = 0;
    /* Per power of two L (complex stage length 2^L): radix-4 twiddles
     * w1r, w1i, w2r, w2i, w3r, w3i, L/4 values each, at stage_off_[L]. */
    std::vector<double> stage_tw_;
    std::vector<size_t> stage_off_;
    /* Per real length 2^L: e^(2 pi i k / 2^L) for k = 0 .. 2^L/4, cos then
     * sin, at real_off_[L]. */
    std::vector<double> real_tw_;
    std::vector<size_t> real_off_;
    std::vector<double> work_; /* two split complex buffers */
};

} // namespace nki

/* A transform with tables the caller owns (for code that keeps its own). */
void nki_rdft(int n, int isgn, double a[], nki::fft_tables* tables);
void nki_cdft(int n, int isgn, double a[], nki::fft_tables* tables);

/* The same with the calling thread's cache, which they grow as needed. */
void nki_safe_rdft(int len, int type, double d[]);
void nki_safe_cdft(int len, int type, double d[]);

/* Each thread has its own cache (a worker's goes with the thread).  The
 * calling thread's lives from init_fft_cache (effects initialisation) to
 * clear_fft_cache (effects shutdown).  A second init is a no-op, and a
 * transform before any init sets the cache up itself, so library callers
 * that never initialise still work.  clear releases every table. */
void init_fft_cache(void);
void clear_fft_cache(void);
/* The longest transform the cache serves so far: -1 before init, 0 empty. */
int nki_fft_cache_length(void);

/* Nyquist bin as a complex pair: a has n + 2 doubles. */
inline void nki_fft_unpack(double a[], int n)
{
    a[n] = a[1];
    a[1] = a[n + 1] = 0;
}
inline void nki_fft_pack(double a[], int n) { a[1] = a[n]; }

/* out = a * b in the packed layout (out may be a or b). */
void nki_fft_multiply(int n, const double a[], const double b[], double out[]);

#endif
