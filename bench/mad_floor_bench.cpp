/* libmad by itself: decodes every frame of a file held in memory and runs
 * libmad's own fixed-point synthesis, with no conversion, chain or output,
 * and prints the seconds taken.  mp3_bench.sh sets it beside nyk (libmad's
 * decoding with nyk's float synthesis, plus the whole program) and mpg123.
 *   mad_floor_bench file.mp3 */
#include <chrono>
#include <cstdio>
#include <mad.h>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: mad_floor_bench file.mp3\n");
        return 1;
    }
    std::FILE* f = std::fopen(argv[1], "rb");
    if (!f) {
        std::perror(argv[1]);
        return 1;
    }
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        data.insert(data.end(), chunk, chunk + n);
    std::fclose(f);
    data.resize(data.size() + MAD_BUFFER_GUARD, 0);

    const auto t0 = std::chrono::steady_clock::now();
    mad_stream stream;
    mad_frame frame;
    mad_synth synth;
    mad_stream_init(&stream);
    mad_frame_init(&frame);
    mad_synth_init(&synth);
    mad_stream_buffer(&stream, data.data(), data.size());
    unsigned long frames = 0;
    long long check = 0; /* keeps the synthesis from being optimised away */
    for (;;) {
        if (mad_frame_decode(&frame, &stream) != 0) {
            if (MAD_RECOVERABLE(stream.error))
                continue;
            break;
        }
        mad_synth_frame(&synth, &frame);
        check += synth.pcm.samples[0][synth.pcm.length / 2];
        ++frames;
    }
    mad_synth_finish(&synth);
    mad_frame_finish(&frame);
    mad_stream_finish(&stream);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%.3f\n", s);
    std::fprintf(stderr, "%lu frames, check %lld\n", frames, check);
    return 0;
}
