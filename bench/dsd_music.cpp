/* Writes a deterministic DSD stereo DSF (or DSDIFF) file for the DSD
 * benchmarks: three tones through a second-order
 * sigma-delta loop, so that the bits look like real 1-bit audio (neither
 * silence nor a fixed pattern).
 *   dsd_music <seconds> <rate> <out.dsf|out.dff> */
#include "nyk/nyk.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: dsd_music <seconds> <rate> <out.dsf|out.dff>\n");
        return 1;
    }
    const double seconds = std::atof(argv[1]), rate = std::atof(argv[2]);
    nyk_init();
    nyk_signalinfo_t sig{};
    sig.rate = rate;
    sig.channels = 2;
    sig.precision = 1;
    nyk_format_t* ft = nyk_open_write(argv[3], &sig, nullptr, nullptr, nullptr, nullptr);
    if (!ft)
        return 2;
    const size_t total = (size_t)(seconds * rate), block = 1 << 16;
    std::vector<nyk_sample_t> buf(2 * block);
    /* Three tones as rotating phasors, renormalised every block. */
    const double freqs[3] = {440, 3000, 250}, amps[3] = {0.3, 0.1, 0.35};
    std::complex<double> ph[3], step[3];
    for (int j = 0; j < 3; ++j) {
        ph[j] = 1;
        step[j] = std::polar(1.0, 2 * M_PI * freqs[j] / rate);
    }
    double i1[2] = {}, i2[2] = {};
    for (size_t at = 0; at < total; at += block) {
        size_t n = std::min(block, total - at);
        for (size_t k = 0; k < n; ++k) {
            double x[2] = {amps[0] * ph[0].imag() + amps[1] * ph[1].imag(), amps[2] * ph[2].imag()};
            for (int j = 0; j < 3; ++j)
                ph[j] *= step[j];
            for (int c = 0; c < 2; ++c) {
                double y = i2[c] >= 0 ? 1 : -1;
                i1[c] += x[c] - y;
                i2[c] += i1[c] - y;
                buf[2 * k + c] = y > 0 ? NYK_SAMPLE_MAX : -NYK_SAMPLE_MAX;
            }
        }
        for (int j = 0; j < 3; ++j)
            ph[j] /= std::abs(ph[j]);
        if (nyk_write(ft, buf.data(), 2 * n) != 2 * n)
            return 2;
    }
    return nyk_close(ft) == NYK_SUCCESS ? 0 : 2;
}
