/* The progress line, the level meter with its headroom hold, and the
 * interactive volume keys.  The effects engine calls update_status after
 * every scheduler step, so everything here is cheap unless a line is due. */
#define NKI_SUBSYSTEM "nyk"

#include "frontend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <unistd.h>

#if __has_include(<sys/soundcard.h>)
#include <sys/soundcard.h>
#else
/* The two OSS mixer requests used here: master volume, read and write. */
#define SOUND_MIXER_READ_VOLUME _IOR('M', 0, int)
#define SOUND_MIXER_WRITE_VOLUME _IOWR('M', 0, int)
#endif

nyk_sample_t omax[2], omin[2];

nyk_bool since(struct timeval* then, double secs, nyk_bool always_reset)
{
    struct timeval now;
    gettimeofday(&now, nullptr);
    time_t d = now.tv_sec - then->tv_sec;
    bool ret = d > std::ceil(secs) ||
               (double)(now.tv_usec - then->tv_usec) + (double)d * 1e6 >= secs * 1e6;
    if (ret || always_reset)
        *then = now;
    return ret ? nyk_true : nyk_false;
}

namespace
{

double min_headroom = 6.0; /* dB; above the meter's range until a peak comes */
struct timeval headroom_time;

/* Two dB a row; the last row marks overload.  The right channel's text is
 * the mirror image of the left's. */
const char* const vu_text[14][2] = {
    {"", ""},
    {"-", "-"},
    {"=", "="},
    {"-=", "=-"},
    {"==", "=="},
    {"-==", "==-"},
    {"===", "==="},
    {"-===", "===-"},
    {"====", "===="},
    {"-====", "====-"},
    {"=====", "====="},
    {"-=====", "=====-"},
    {"======", "======"},
    {"!=====", "=====!"},
};

const char* vu(unsigned channel)
{
    double linear = std::max(omax[channel] / 2147483647.0, omin[channel] / -2147483648.0);
    double dB = 20 * std::log10(linear);
    int row = 0;
    if (linear != 0) {
        /* 27 = two dB for each of the 13 white rows plus one for the red. */
        int v = (int)std::floor(dB + 27);
        row = v >= 26 ? 13 : v < -1 ? 0 : v / 2;
    }
    omax[channel] = omin[channel] = 0;
    if (-dB < min_headroom) {
        min_headroom = -dB;
        gettimeofday(&headroom_time, nullptr);
    } else if (since(&headroom_time, 3, nyk_false)) {
        min_headroom = -dB;
    }
    return vu_text[row][channel];
}

const char* headroom()
{
    static char buf[16];
    if (min_headroom < 6) {
        unsigned h = (unsigned)std::max(min_headroom * 10, 0.0);
        snprintf(buf, sizeof buf, "Hd:%u.%u", h / 10, h % 10);
        return buf;
    }
    return "      ";
}

uint64_t total_clips()
{
    uint64_t clips = mixing_clips;
    for (size_t i = 0; i < file_count; ++i) {
        if (files[i]->ft)
            clips += files[i]->ft->clips;
        clips += files[i]->volume_clips;
    }
    if (effects_chain)
        clips += nyk_effects_clips(effects_chain);
    return clips;
}

void display_status(bool all_done)
{
    double rate = combiner_signal.rate > 0 ? combiner_signal.rate : 1;
    double read_time = read_wide_samples / rate;
    double percentage = 0, left_time = 0;
    if (input_wide_samples) {
        percentage = std::max(100.0 * (double)read_wide_samples / (double)input_wide_samples, 0.0);
        left_time = std::max(input_wide_samples / rate - read_time, 0.0);
    }
    const char* right = vu(1);
    const char* left = vu(0);
    fprintf(stderr, "\rIn:%-5s %s [%s] Out:%-5s [%6s|%-6s] %s Clip:%-5s", nki_sigfigs3p(percentage),
            str_time(read_time), str_time(left_time), nki_sigfigs3((double)output_samples), left,
            right, headroom(), nki_sigfigs3((double)total_clips()));
    if (all_done)
        fputc('\n', stderr);
}

bool key_pending()
{
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(STDIN_FILENO, &fds);
    struct timeval zero = {0, 0};
    return select(STDIN_FILENO + 1, &fds, nullptr, nullptr, &zero) > 0;
}

void adjust_volume(int delta)
{
    const char* from_env = getenv("MIXERDEV");
    int old_value = 0, new_value = 0;
    bool changed = false;
    int fd = open(from_env ? from_env : "/dev/mixer", O_RDWR);
    if (fd >= 0) {
        if (ioctl(fd, SOUND_MIXER_READ_VOLUME, &old_value) != -1) {
            int left = old_value & 0xff, right = (old_value >> 8) & 0xff;
            if (delta < 0)
                delta = std::max(delta, -std::min(left, right));
            else
                delta = std::max(0, std::min(delta, 100 - std::max(left, right)));
            new_value = (old_value & 0xffff) + delta * 257;
            nki_debug("%04x %04x", (unsigned)old_value, (unsigned)new_value);
            changed = new_value != (old_value & 0xffff) &&
                      ioctl(fd, SOUND_MIXER_WRITE_VOLUME, &new_value) != -1;
        }
        close(fd);
    }
    if (!changed)
        fputc('\a', stderr);
}

void read_keys()
{
    while (key_pending()) {
        unsigned char ch;
        if (read(STDIN_FILENO, &ch, 1) != 1)
            break;
        if (ch == 'V')
            adjust_volume(+7);
        else if (ch == 'v')
            adjust_volume(-7);
    }
}

} // namespace

int update_status(nyk_bool all_done, void* client_data)
{
    (void)client_data;
    static struct timeval then;
    bool shown = show_progress == nyk_option_yes;
    if (interactive)
        read_keys();
    /* Read once: the signal handler may set it at any moment, and the line
     * drawn must agree with the verdict returned. */
    bool aborted = user_abort;
    if (all_done) {
        if (shown)
            display_status(true);
    } else if (aborted) {
        if (shown)
            display_status(true);
    } else if (shown && since(&then, 0.1, nyk_false)) {
        display_status(false);
    }
    return aborted ? NYK_EOF : NYK_SUCCESS;
}
