/* Re-phasing a linear-phase FIR through its real cepstrum: the log magnitude
 * response folded onto positive quefrencies is the minimum-phase filter of
 * the same magnitude; phases between blend the minimum phase with the
 * linear one (whose slope the unwrapped phase gives), and maximum phase is
 * minimum phase reversed in time.
 */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "dsp/dsp.h"
#include "dsp/fft.h"

#include <cmath>
#include <cstring>
#include <vector>

namespace
{

/* Adds multiples of `detect` to `angle` to keep it within 0.7 detect of the
 * previous one; `cum` carries the sum of the adjustments so far. */
double unwrap(double angle, double& previous, double& cum, double detect, double* abs_sum)
{
    double const delta = angle - previous;
    double const adjust = detect * ((delta < -detect * 0.7) - (delta > detect * 0.7));
    previous = angle;
    cum += adjust;
    if (abs_sum)
        *abs_sum += std::fabs(adjust);
    return angle + cum;
}

} // namespace

void nki_fir_to_phase(double** h, int* len, int* post_len, double phase)
{
    double const phase1 = (phase > 50 ? 100 - phase : phase) / 50;
    int work_len = 32;
    for (int i = *len; i > 1; i >>= 1)
        work_len <<= 1;
    std::vector<double> work(size_t(work_len) + 2, 0.0);
    std::vector<double> pi_wraps(size_t(work_len) / 2 + 1);
    std::memcpy(work.data(), *h, size_t(*len) * sizeof(double));
    nki_safe_rdft(work_len, 1, work.data());
    nki_fft_unpack(work.data(), work_len);

    /* Unwrap the phase twice: once against the raw angles (2 pi jumps) and
     * once more against the unwrapped ones, counting the pi jumps that a
     * zero on the unit circle leaves; pi_wraps holds their running total. */
    double prev_raw = 0, cum_2pi = 0, prev_unwrapped = 0, cum_pi = 0, cum_1pi = 0;
    for (int i = 0; i <= work_len; i += 2) {
        double const raw = std::atan2(work[size_t(i) + 1], work[size_t(i)]);
        double const a = unwrap(raw, prev_raw, cum_2pi, 2 * M_PI, nullptr);
        unwrap(a, prev_unwrapped, cum_pi, M_PI, &cum_1pi);
        pi_wraps[size_t(i) / 2] = cum_1pi;
        double const mag = std::sqrt(work[size_t(i)] * work[size_t(i)] +
                                     work[size_t(i) + 1] * work[size_t(i) + 1]);
        if (mag == 0)
            nki_debug("log(0)");
        work[size_t(i)] = mag != 0 ? std::log(mag) : -26;
        work[size_t(i) + 1] = 0;
    }

    nki_fft_pack(work.data(), work_len);
    nki_safe_rdft(work_len, -1, work.data());
    for (int i = 0; i < work_len; ++i)
        work[size_t(i)] *= 2.0 / work_len;
    /* The causal part of the cepstrum is the minimum-phase filter's. */
    for (int i = 1; i < work_len / 2; ++i) {
        work[size_t(i)] *= 2;
        work[size_t(i + work_len / 2)] = 0;
    }
    nki_safe_rdft(work_len, 1, work.data());

    double const total_wraps = pi_wraps[size_t(work_len) / 2];
    for (int i = 2; i < work_len; i += 2) {
        double& im = work[size_t(i) + 1];
        im = phase1 * i / work_len * total_wraps + (1 - phase1) * (im + pi_wraps[size_t(i) / 2]) -
             pi_wraps[size_t(i) / 2];
    }
    work[0] = std::exp(work[0]);
    work[1] = std::exp(work[1]);
    for (int i = 2; i < work_len; i += 2) {
        double const x = std::exp(work[size_t(i)]);
        double const im = work[size_t(i) + 1];
        work[size_t(i)] = x * std::cos(im);
        work[size_t(i) + 1] = x * std::sin(im);
    }
    nki_safe_rdft(work_len, -1, work.data());
    for (int i = 0; i < work_len; ++i)
        work[size_t(i)] *= 2.0 / work_len;

    /* The peak of the running sum is where the energy the caller cares
     * about (the step response) is concentrated; step back over a rising
     * edge of the same sign so nothing of the main lobe is cut. */
    int peak = 0, imp_peak = 0;
    double peak_sum = 0, imp_sum = 0, max_abs = 0;
    int const last = int(std::floor(total_wraps / M_PI + 0.5));
    for (int i = 0; i <= last && i < work_len; ++i) {
        imp_sum += work[size_t(i)];
        if (std::fabs(imp_sum) > std::fabs(peak_sum)) {
            peak_sum = imp_sum;
            peak = i;
        }
        if (std::fabs(work[size_t(i)]) > max_abs) {
            max_abs = std::fabs(work[size_t(i)]);
            imp_peak = i;
        }
    }
    while (peak > 0 && std::fabs(work[size_t(peak) - 1]) > std::fabs(work[size_t(peak)]) &&
           work[size_t(peak) - 1] * work[size_t(peak)] > 0)
        --peak;

    int begin;
    if (phase1 == 0)
        begin = 0;
    else if (phase1 == 1)
        begin = peak - *len / 2;
    else {
        int const b = int(std::floor((0.997 - (2 - phase1) * 0.22) * *len + 0.5));
        int const e = int(std::floor((0.997 - phase1 * 0.22) * *len + 0.5));
        begin = peak - (b & ~3);
        int const end = peak + 1 + ((e + 3) & ~3);
        *len = end - begin;
        *h = static_cast<double*>(nki_realloc(*h, size_t(*len) * sizeof(double)));
    }
    for (int i = 0; i < *len; ++i)
        (*h)[i] = work[size_t(((begin + (phase > 50 ? *len - 1 - i : i)) % work_len + work_len) %
                              work_len)];
    *post_len = phase > 50 ? peak - begin : begin + *len - (peak + 1);
    nki_debug("nPI=%g peak-sum@%i=%g (val@%i=%g); len=%i post=%i (%g%%)", total_wraps / M_PI, peak,
              peak_sum, imp_peak, work[size_t(imp_peak)], *len, *post_len,
              100 - 100. * *post_len / (*len - 1));
}
