/* Writes a deterministic music-like 16-bit stereo WAV file for the codec
 * benchmarks: a few voices with harmonics, vibrato and note envelopes over a
 * quiet noise floor, so that a lossless coder works as hard as on real
 * recordings (white noise or silence would not).
 *   bench_music <seconds> <out.wav> */
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{

void put32(std::FILE* f, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        std::fputc((int)(v >> (8 * i)) & 0xFF, f);
}

void put16(std::FILE* f, uint16_t v)
{
    std::fputc(v & 0xFF, f);
    std::fputc(v >> 8, f);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bench_music <seconds> <out.wav>\n");
        return 1;
    }
    const uint32_t rate = 44100;
    const uint64_t frames = (uint64_t)(std::atof(argv[1]) * rate);
    std::FILE* f = std::fopen(argv[2], "wb");
    if (!f || frames == 0 || frames * 4 > 0xFFFFFFF0u) {
        std::fprintf(stderr, "bench_music: bad arguments\n");
        return 1;
    }
    const uint32_t data_bytes = (uint32_t)(frames * 4);
    std::fwrite("RIFF", 1, 4, f);
    put32(f, 36 + data_bytes);
    std::fwrite("WAVEfmt ", 1, 8, f);
    put32(f, 16);
    put16(f, 1);
    put16(f, 2);
    put32(f, rate);
    put32(f, rate * 4);
    put16(f, 4);
    put16(f, 16);
    std::fwrite("data", 1, 4, f);
    put32(f, data_bytes);

    /* Notes of a slow pentatonic walk; each voice changes note every
     * quarter second and decays within it. */
    static const double scale[] = {220.0, 246.94, 277.18, 329.63, 369.99,
                                   440.0, 493.88, 554.37, 659.26, 739.99};
    const int voices = 3;
    double phase[voices] = {};
    uint32_t lcg = 12345;
    std::vector<int16_t> block;
    block.reserve(2 * 4096);
    const double two_pi = 2 * M_PI;
    for (uint64_t i = 0; i < frames;) {
        block.clear();
        for (int k = 0; k < 4096 && i < frames; ++k, ++i) {
            const double t = (double)i / rate;
            double l = 0, r = 0;
            const double vibrato = 1 + 0.003 * std::sin(two_pi * 5 * t);
            for (int v = 0; v < voices; ++v) {
                const uint64_t note_len = rate / 4 * (uint64_t)(v + 1);
                const uint64_t note = i / note_len;
                const double in_note = (double)(i % note_len) / (double)note_len;
                const double freq = scale[(note * 7 + (uint64_t)v * 3) % 10] * (v == 2 ? 0.5 : 1);
                phase[v] += two_pi * freq * vibrato / rate;
                if (phase[v] > two_pi)
                    phase[v] -= two_pi;
                const double env = std::exp(-3 * in_note) * (1 - std::exp(-200 * in_note));
                /* Harmonics 2, 3 and 5 from the fundamental's sine and cosine. */
                const double s1 = std::sin(phase[v]), c1 = std::cos(phase[v]);
                const double s2 = 2 * s1 * c1, c2 = 1 - 2 * s1 * s1;
                const double s3 = s1 * (3 - 4 * s1 * s1);
                const double s4 = 2 * s2 * c2, c4 = 1 - 2 * s2 * s2;
                const double s5 = s4 * c1 + c4 * s1;
                const double s = s1 + 0.5 * s2 + 0.25 * s3 + 0.12 * s5;
                const double pan = 0.3 + 0.2 * v;
                l += s * env * (1 - pan);
                r += s * env * pan;
            }
            lcg = lcg * 1664525u + 1013904223u;
            const double noise = ((int32_t)lcg >> 16) / 32768.0 * 0.002;
            l = std::lround((l * 0.28 + noise) * 32767);
            r = std::lround((r * 0.28 - noise) * 32767);
            block.push_back((int16_t)std::fmax(-32768, std::fmin(32767, l)));
            block.push_back((int16_t)std::fmax(-32768, std::fmin(32767, r)));
        }
        for (int16_t s : block)
            put16(f, (uint16_t)s);
    }
    return std::fclose(f) == 0 ? 0 : 1;
}
