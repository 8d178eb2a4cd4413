/* Printing a FIR filter for a plotting program (--plot). */
#include "dsp/dsp.h"

#include <cmath>
#include <cstdio>
#include <vector>

// Writes a filter's taps to out in one of three plotting formats. The gnuplot branch computes the
// response here from a zero-padded copy, the Octave branch prints the taps and leaves that to
// freqz, and the data branch prints a matrix with its header. Another type writes nothing.
void nki_plot_fir(double h[], int num_points, nyk_rate_t rate, nyk_plot_t type, const char* title,
                  double y1, double y2, FILE* out)
{
    int const N = nki_set_dft_length(num_points);
    if (type == nyk_plot_gnuplot) {
        std::vector<double> padded(size_t(N), 0.0), power(size_t(N) / 2 + 1);
        for (int i = 0; i < num_points && i < N; ++i)
            padded[size_t(i)] = h[i];
        nki_power_spectrum(N, padded.data(), power.data());
        std::fprintf(out,
                     "# gnuplot file\n"
                     "set title '%s'\n"
                     "set xlabel 'Frequency (Hz)'\n"
                     "set ylabel 'Amplitude Response (dB)'\n"
                     "set grid xtics ytics\n"
                     "set key off\n"
                     "plot '-' with lines\n",
                     title);
        // Bin i lies at i * rate / N: with N = 1024 and rate 48000, bin 512 is 24000 Hz, the
        // Nyquist end. The factor is 10, not 20, because the values are powers.
        for (int i = 0; i <= N / 2; ++i)
            std::fprintf(out, "%g %g\n", i * rate / N, 10 * std::log10(power[size_t(i)]));
        // The e line ends the inline data that plot '-' reads.
        std::fprintf(out, "e\npause -1 'Hit return to continue'\n");
    } else if (type == nyk_plot_octave) {
        std::fprintf(out, "%% GNU Octave file (may also work with MATLAB(R) )\nb=[");
        for (int i = 0; i < num_points; ++i)
            std::fprintf(out, "%24.16e\n", h[i]);
        // freqz gives w in radians per sample, so rate / 2 * w / pi is in Hz: w = pi / 2 at rate
        // 48000 is 12000.
        std::fprintf(out,
                     "];\n"
                     "[h,w]=freqz(b,1,%i);\n"
                     "plot(%g*w/pi,20*log10(h))\n"
                     "title('%s')\n"
                     "xlabel('Frequency (Hz)')\n"
                     "ylabel('Amplitude Response (dB)')\n"
                     "grid on\n"
                     "axis([0 %g %g %g])\n"
                     "disp('Hit return to continue')\n"
                     "pause\n",
                     N, rate / 2, title, rate / 2, y1, y2);
    } else if (type == nyk_plot_data) {
        std::fprintf(out,
                     "# %s\n"
                     "# FIR filter\n"
                     "# rate: %g\n"
                     "# name: b\n"
                     "# type: matrix\n"
                     "# rows: %i\n"
                     "# columns: 1\n",
                     title, rate, num_points);
        // Seventeen significant digits bring a double back exactly; the number of lines must match
        // the rows header.
        for (int i = 0; i < num_points; ++i)
            std::fprintf(out, "%24.16e\n", h[i]);
    }
}
