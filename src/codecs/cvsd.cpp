/* The CVSD coder; the constants are those of speech coding at 16 to 32
 * kbit/s: a 1 ms integrator, a 5 ms syllabic filter, a step range of 1 to
 * 32, and runs of three equal bits (four from 24 kbit/s up) as overload. */
#include "codecs/cvsd.h"

#include "io/bytes.h"
#include "io/guard.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <type_traits>

namespace
{
// Codes a signal as one bit a sample by tracking it with an estimate that moves up or down by an
// adaptive step. Encoding and decoding both advance through the same step function, which is what
// keeps the two estimates equal. The stream functions around the coder pack the bits into bytes,
// first sample lowest, and carry an unfinished byte in the record between calls. Start must come
// before reading, writing or stopping. A writer flushes the unfinished byte before it stops, and a
// seek starts the coder afresh.
constexpr double integrator_s = 0.001;
constexpr double syllabic_s = 0.005;
constexpr double step_range = 32;
/* The largest step follows a full-scale tone of this frequency. */
constexpr double tracked_hz = 1500;
constexpr double cutoff_hz = 3400;
constexpr double pi = 3.14159265358979323846;
} // namespace

// Each time constant becomes a per-sample decay factor: at 16000 bit/s the leak is exp(-1/16),
// about 0.94. The largest step is the steepest rise per sample of a full-scale 1500 Hz tone, about
// 0.59 there, and the smallest is 1/32 of it.
nki_cvsd::nki_cvsd(double bit_rate_hz, bool filtered)
    : leak_(std::exp(-1 / (integrator_s * bit_rate_hz))),
      syllabic_(std::exp(-1 / (syllabic_s * bit_rate_hz))),
      step_min_(2 * pi * tracked_hz / bit_rate_hz / step_range),
      step_max_(2 * pi * tracked_hz / bit_rate_hz), run_mask_(bit_rate_hz < 24000 ? 7 : 15),
      filtered_(filtered), step_(step_min_)
{
    if (!filtered)
        return;
    /* Butterworth low-pass by the bilinear transform, kept below a
     * third of the rate so that slow bit rates stay stable. */
    const double fc = std::min(cutoff_hz, bit_rate_hz / 3);
    // With fc at most a third of the rate, the angle stays at or below pi/3, where the tangent is
    // finite.
    const double k = std::tan(pi * fc / bit_rate_hz), q = std::sqrt(0.5);
    const double norm = 1 / (1 + k / q + k * k);
    b0_ = k * k * norm;
    b1_ = 2 * b0_;
    b2_ = b0_;
    a1_ = 2 * (k * k - 1) * norm;
    a2_ = (1 - k / q + k * k) * norm;
}

void nki_cvsd::step_with(bool bit)
{
    history_ = (history_ << 1 | bit) & run_mask_;
    // A run is all zeros or all ones within the mask. History starts at zero, so a leading 0 bit
    // already counts as a run.
    const bool run = history_ == 0 || history_ == run_mask_;
    // The step glides towards one of the two limits and so stays between them.
    step_ = syllabic_ * step_ + (1 - syllabic_) * (run ? step_max_ : step_min_);
    estimate_ = std::clamp(leak_ * estimate_ + (bit ? step_ : -step_), -1.0, 1.0);
}

bool nki_cvsd::encode(double x)
{
    // The comparison must precede the update, as the bit describes the signal against the estimate
    // before this step.
    const bool bit = x > estimate_;
    step_with(bit);
    return bit;
}

double nki_cvsd::decode(bool bit)
{
    step_with(bit);
    if (!filtered_)
        return estimate_;
    const double y = b0_ * estimate_ + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = estimate_;
    y2_ = y1_;
    y1_ = y;
    return y;
}

static_assert(std::is_trivially_copyable_v<nki_cvsd_io>);

int nki_cvsd_start(nyk_format_t* ft, nki_cvsd_io* io, bool filtered)
{
    // Written as a negation so that a NaN rate is refused too.
    if (!(ft->signal.rate > 0))
        return nki_failed(ft, NYK_EFMT, "CVSD needs a sample rate");
    return nki_guarded(ft, [&] {
        // A seek starts again with a coder in place, so the old one is freed here. The pointer
        // must therefore be null or a live coder on the first call.
        delete io->coder;
        io->coder = new nki_cvsd(ft->signal.rate, filtered);
        io->byte = 0;
        io->bits = 0;
        io->filtered = filtered ? nyk_true : nyk_false;
        return NYK_SUCCESS;
    });
}

size_t nki_cvsd_read(nyk_format_t* ft, nki_cvsd_io* io, nyk_sample_t* buf, size_t len)
{
    uint8_t bytes[4096];
    size_t done = 0;
    auto put = [&](unsigned bit) {
        // An estimate of 1.0 scales to 2^31, one above the largest sample, and the filter may
        // overshoot, hence the clipping.
        buf[done++] = nyk_round_clip_count(io->coder->decode(bit != 0) * 2147483648.0, ft->clips);
    };
    while (done < len) {
        if (io->bits) {
            // The shift runs from 0 to 7 as bits falls from 8 to 1, giving the lowest bit first.
            put(io->byte >> (8 - io->bits--) & 1);
            continue;
        }
        // Only bytes whose eight samples all fit are read in bulk. For 20 samples that is 2 bytes;
        // 4 bits of a third follow singly and its other 4 wait in the record.
        const size_t whole = std::min(sizeof bytes, (len - done) / 8);
        if (whole == 0) {
            if (nki_read_b_buf(ft, &io->byte, 1) != 1)
                break;
            io->bits = 8;
            continue;
        }
        const size_t got = nki_read_b_buf(ft, bytes, whole);
        for (size_t i = 0; i < got; ++i)
            for (unsigned b = 0; b < 8; ++b)
                put(bytes[i] >> b & 1);
        if (got < whole)
            break;
    }
    return done;
}

size_t nki_cvsd_write(nyk_format_t* ft, nki_cvsd_io* io, const nyk_sample_t* buf, size_t len)
{
    uint8_t bytes[4096];
    size_t n = 0, done = 0;
    for (size_t i = 0; i < len; ++i) {
        if (io->coder->encode(buf[i] * (1.0 / 2147483648.0)))
            io->byte |= (uint8_t)(1u << io->bits);
        if (++io->bits == 8) {
            bytes[n++] = io->byte;
            io->byte = 0;
            io->bits = 0;
        }
        if (n == sizeof bytes || i + 1 == len) {
            if (nki_write_b_buf(ft, bytes, n) != n)
                return done;
            // Moves forward only after a successful write, so a failure reports the samples up to
            // the previous one.
            done = i + 1;
            n = 0;
        }
    }
    return len;
}

int nki_cvsd_flush(nyk_format_t* ft, nki_cvsd_io* io)
{
    if (io->bits == 0)
        return NYK_SUCCESS;
    uint8_t b = io->byte;
    io->bits = 0;
    return nki_write_b_buf(ft, &b, 1) == 1 ? NYK_SUCCESS : NYK_EOF;
}

void nki_cvsd_stop(nki_cvsd_io* io)
{
    delete io->coder;
    io->coder = nullptr;
}

int nki_cvsd_seek(nyk_format_t* ft, nki_cvsd_io* io, uint64_t offset)
{
    const int rc = nki_seeki(ft, (int64_t)(ft->data_start + offset / 8), SEEK_SET);
    if (rc != NYK_SUCCESS)
        return rc;
    if (nki_cvsd_start(ft, io, io->filtered) != NYK_SUCCESS)
        return NYK_EOF;
    nyk_sample_t skipped[8];
    // The position inside a byte is reached by decoding and dropping bits: sample 8003 seeks to
    // byte 1000 and drops 3.
    const size_t skip = (size_t)(offset % 8);
    return nki_cvsd_read(ft, io, skipped, skip) == skip ? NYK_SUCCESS : NYK_EOF;
}
