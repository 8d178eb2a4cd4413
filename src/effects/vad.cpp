/* The vad effect: outputs nothing until it detects voice, then the audio
 * from shortly before the detection onwards.  Each measurement windows a
 * block of recent samples, takes its spectrum, subtracts an adaptive noise
 * estimate, band-limits it, takes the spectrum of that (a cepstrum) and
 * reduces the energy in a band of it to one number; a smoothed run of
 * those numbers crossing the trigger level is voice.
 *
 * Delay: until the trigger, everything is held (up to the pre-trigger
 * time, one measurement block and the search time).  Largest output per
 * input: the held audio once, then one sample per sample.  Audio that
 * never triggers gives no output.
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "dsp/dsp.h"
#include "dsp/fft.h"
#include "effects/effect_options.h"
#include "nyk_i.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace
{

// Analysis state of one channel. spectrum holds smoothed magnitudes while noiseSpectrum holds
// squared ones, so measure squares the first before comparing the two. dftBuf is scratch,
// overwritten by every measurement; measures is a ring indexed by the shared measuresIndex, and
// meanMeas is the smoothed value that search tests against the trigger level.
struct chan_t {
    std::vector<double> dftBuf, noiseSpectrum, spectrum, measures;
    double meanMeas = 0;
};

// The mode only moves forward, search to flush to copy, and one call of flow can pass through all
// three. There is no way back to search, so later silence is copied like anything else.
enum class mode_t : unsigned char { search, flush, copy };

/* The run: derived sizes (_ws wide samples, _ns samples of all channels),
 * the circular sample buffer and each channel's analysis. */
struct run_state {
    // samplesIndex_ns is the next write position while searching and the next read position while
    // flushing. flushedLen_ns counts the part of the buffer already skipped or given out; flushing
    // ends when it equals samplesLen_ns.
    unsigned dftLen_ws = 0, samplesLen_ns = 0, samplesIndex_ns = 0, flushedLen_ns = 0;
    unsigned gapLen = 0, measurePeriod_ns = 0, measuresLen = 0, measuresIndex = 0;
    unsigned measureTimer_ns = 0, measureLen_ws = 0, measureLen_ns = 0;
    unsigned spectrumStart = 0, spectrumEnd = 0, cepstrumStart = 0, cepstrumEnd = 0;
    // bootCount runs from 0 to bootCountMax and then stays at -1, which marks the end of the boot
    // phase.
    int bootCountMax = 0, bootCount = 0;
    double noiseTcUpMult = 0, noiseTcDownMult = 0, measureTcMult = 0, triggerMeasTcMult = 0;
    std::vector<double> spectrumWindow, cepstrumWindow;
    std::vector<nyk_sample_t> samples;
    uint64_t received_ns = 0; /* samples ever stored, up to samplesLen_ns */
    std::vector<chan_t> channels;
    mode_t mode = mode_t::search;
};

// The option values, set by getopts and only read afterwards, plus the run. The vectors live
// behind a pointer because as direct members they would break the trivially-copyable check below.
struct priv_t {
    double bootTime, noiseTcUp, noiseTcDown, noiseReductionAmount;
    double measureFreq, measureDuration, measureTc, preTriggerTime;
    double hpFilterFreq, lpFilterFreq, hpLifterFreq, lpLifterFreq;
    double triggerTc, triggerLevel, searchTime, gapTime;
    run_state* state; /* created in start, deleted in stop */
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

/* A filter or lifter frequency: below its least or with anything after it,
 * the usage. */
template <double priv_t::*M, int least>
int read_frequency(nyk_effect_t* effp, void* target, const char* text) noexcept
{
    char* end;
    const double f = nki_parse_frequency_k(text, &end, INT_MAX);
    // Both checks come before the store, so a rejected argument leaves the earlier value in place.
    if (f < least || *end)
        return nki_usage(effp);
    static_cast<priv_t*>(target)->*M = f;
    return NYK_SUCCESS;
}

// The lower bounds matter to start: 5 measurements a second over .1 s of search still round up to
// a measuresLen of 1, so the modulo operations on the ring never divide by zero.
constexpr nki::option_row options[] = {
    nki::number<&priv_t::bootTime>('b', "p->bootTime", .1, 10),
    nki::number<&priv_t::noiseTcUp>('N', "p->noiseTcUp", .1, 10),
    nki::number<&priv_t::noiseTcDown>('n', "p->noiseTcDown", .001, .1),
    nki::number<&priv_t::noiseReductionAmount>('r', "p->noiseReductionAmount", 0, 2),
    nki::number<&priv_t::measureFreq>('f', "p->measureFreq", 5, 50),
    nki::number<&priv_t::measureDuration>('m', "p->measureDuration", .01, 1),
    nki::number<&priv_t::measureTc>('M', "p->measureTc", .1, 1),
    nki::number<&priv_t::preTriggerTime>('p', "p->preTriggerTime", 0, 4),
    nki::custom('h', read_frequency<&priv_t::hpFilterFreq, 10>),
    nki::custom('l', read_frequency<&priv_t::lpFilterFreq, 1000>),
    nki::custom('H', read_frequency<&priv_t::hpLifterFreq, 10>),
    nki::custom('L', read_frequency<&priv_t::lpLifterFreq, 1000>),
    nki::number<&priv_t::triggerTc>('T', "p->triggerTc", .01, 1),
    nki::number<&priv_t::triggerLevel>('t', "p->triggerLevel", 0, 20),
    nki::number<&priv_t::searchTime>('s', "p->searchTime", .1, 4),
    nki::number<&priv_t::gapTime>('g', "p->gapTime", .1, 1),
};

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    // Defaults go in before parsing, so options given on the command line override them. The same
    // values are printed in usage_lines and have to be changed together.
    priv_t* p = priv_of(effp);
    p->bootTime = .35;
    p->noiseTcUp = .1;
    p->noiseTcDown = .01;
    p->noiseReductionAmount = 1.35;
    p->measureFreq = 20;
    p->measureDuration = .1;
    p->measureTc = .4;
    p->preTriggerTime = 0;
    p->hpFilterFreq = 50;
    p->lpFilterFreq = 6000;
    p->hpLifterFreq = 150;
    p->lpLifterFreq = 2000;
    p->triggerTc = .25;
    p->triggerLevel = 7;
    p->searchTime = 1;
    p->gapTime = .25;
    return nki::parse_options(effp, *p, options, argc, argv);
}

// Derives all sizes and multipliers from the rate and the options. The run is owned by a
// unique_ptr until everything has succeeded, so each failing return frees it and leaves p->state
// unassigned.
int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const double r = effp->in_signal.rate;
    const unsigned ch = effp->in_signal.channels;
    try {
        auto s = std::make_unique<run_state>();
        s->measureLen_ws = (unsigned)(r * p->measureDuration + .5);
        s->measureLen_ns = ch * s->measureLen_ws;
        // The smallest power of two, at least 16, that holds a block. At 16000 Hz the default .1 s
        // gives 1600 samples and a transform of 2048; measure fills the difference with zeros.
        for (s->dftLen_ws = 16; s->dftLen_ws < s->measureLen_ws; s->dftLen_ws <<= 1) {
        }
        nki_debug("dftLen_ws=%u measureLen_ws=%u", s->dftLen_ws, s->measureLen_ws);

        // Rounded per wide sample first and multiplied by the channels afterwards, so the period
        // stays a whole number of wide samples and the countdown in search lands exactly on zero.
        s->measurePeriod_ns = (unsigned)(r / p->measureFreq + .5) * ch;
        s->measuresLen = (unsigned)std::ceil(p->measureFreq * p->searchTime);
        s->gapLen = (unsigned)(p->gapTime * p->measureFreq + .5);

        // Room for the pre-trigger time, one block and the whole search time. Mono at 16000 Hz
        // with the defaults: 0 + 1600 + 20 * 800 = 17600 samples.
        s->samplesLen_ns = ch * (unsigned)(r * p->preTriggerTime + .5) + s->measureLen_ns +
                           s->measuresLen * s->measurePeriod_ns;
        s->samples.assign(s->samplesLen_ns, 0);

        // Dividing by the square root of the length keeps the sum of the squared weights the same
        // for any block length, so the trigger level does not depend on rate or duration through
        // it. The constant has to be filled in before the Hann shape is applied.
        s->spectrumWindow.assign(s->measureLen_ws,
                                 std::ldexp(1.0, -30) / std::sqrt((double)s->measureLen_ws));
        nki_apply_hann(s->spectrumWindow.data(), (int)s->measureLen_ws);

        // Bin limits of the band-pass, rounded to the nearest bin. With 2048 points at 16000 Hz,
        // 50 Hz gives 6.4, so bin 6, and 6000 Hz gives bin 768. The start is at least 1, which
        // measure relies on; the end is capped at half the transform so that pairs stay inside
        // dftBuf.
        s->spectrumStart = std::max(1u, (unsigned)(s->dftLen_ws * p->hpFilterFreq / r + .5));
        s->spectrumEnd =
            std::min(s->dftLen_ws / 2, (unsigned)(s->dftLen_ws * p->lpFilterFreq / r + .5));
        // Limits in the second transform, where the higher lifter frequency gives the lower index:
        // at 16000 Hz, 2000 Hz gives 4 and 150 Hz gives 53. The cap is a quarter of dftLen_ws
        // because that transform has half the length and its values come in pairs.
        s->cepstrumStart = (unsigned)std::ceil(r / 2 / p->lpLifterFreq);
        s->cepstrumEnd = std::min((unsigned)std::floor(r / 2 / p->hpLifterFreq), s->dftLen_ws / 4);
        /* Too low a rate, or lifter frequencies the wrong way round: said,
         * so that the run does not end with a bare exit status. */
        if (s->cepstrumStart >= s->cepstrumEnd) {
            nki_fail("the lifter band is empty at %g Hz (the high-pass lifter frequency must be "
                     "below the low-pass one)",
                     r);
            return NYK_EOF;
        }
        // Has to precede the subtraction below, which is unsigned and would wrap to a huge band.
        if (s->spectrumEnd <= s->spectrumStart) {
            nki_fail("the high-pass filter frequency must be below the low-pass one");
            return NYK_EOF;
        }
        const unsigned band = s->spectrumEnd - s->spectrumStart;
        s->cepstrumWindow.assign(band, 2 / std::sqrt((double)band));
        nki_apply_hann(s->cepstrumWindow.data(), (int)band);

        // Per-measurement decay factors; a larger one means slower change. With the defaults the
        // noise estimate keeps exp(-.5), about .61, of its old value when rising but only exp(-5),
        // about .007, when falling, so it drops to a quiet level almost at once and climbs slowly
        // under speech.
        s->noiseTcUpMult = std::exp(-1 / (p->noiseTcUp * p->measureFreq));
        s->noiseTcDownMult = std::exp(-1 / (p->noiseTcDown * p->measureFreq));
        s->measureTcMult = std::exp(-1 / (p->measureTc * p->measureFreq));
        s->triggerMeasTcMult = std::exp(-1 / (p->triggerTc * p->measureFreq));

        // Counting starts at 0, so the default .35 * 20 - .5 = 6.5 is cut to 6 and gives seven
        // boot measurements.
        s->bootCountMax = (int)(p->bootTime * p->measureFreq - .5);
        // The first measurement waits for a full block; the later ones follow at measurePeriod_ns.
        s->measureTimer_ns = s->measureLen_ns;
        s->channels.resize(ch);
        for (chan_t& c : s->channels) {
            c.dftBuf.assign(s->dftLen_ws, 0);
            c.noiseSpectrum.assign(s->dftLen_ws, 0);
            c.spectrum.assign(s->dftLen_ws, 0);
            c.measures.assign(s->measuresLen, 0);
        }
        p->state = s.release();
    } catch (const std::bad_alloc&) {
        nki_fail("out of memory");
        return NYK_EOF;
    }
    // How much is cut depends on the audio, so the length cannot be known here.
    effp->out_signal.length = NYK_LENGTH_UNKNOWN;
    return NYK_SUCCESS;
}

/* One measurement of a channel from buffer index x. */
double measure(const priv_t* p, run_state& s, chan_t& c, size_t x, size_t channels)
{
    double* d = c.dftBuf.data();
    // Steps by the channel count through the interleaved ring and wraps at its end, since a block
    // may straddle it.
    for (unsigned j = 0; j < s.measureLen_ws; ++j) {
        d[j] = s.samples[x] * s.spectrumWindow[j];
        x += channels;
        if (x >= s.samplesLen_ns)
            x -= s.samplesLen_ns;
    }
    // dftBuf still holds the previous measurement's results, so the tail must be cleared for the
    // padding to be zeros.
    std::fill(d + s.measureLen_ws, d + s.dftLen_ws, 0.0);
    nki_safe_rdft((int)s.dftLen_ws, 1, d);

    std::fill(d, d + s.spectrumStart, 0.0);
    const bool boot = s.bootCount >= 0;
    // Gives a plain running mean while booting: the weight of the old value is 0, then 1/2, then
    // 2/3, so the first measurement replaces the initial zeros entirely.
    const double boot_mult = boot ? s.bootCount / (1.0 + s.bootCount) : 0;
    // Works in place: d[j] is written while the pairs at 2j are read. It is correct only because j
    // starts at 1 or more and ascends, so a write never reaches a pair not yet read.
    for (unsigned j = s.spectrumStart; j < s.spectrumEnd; ++j) {
        double v = std::hypot(d[2 * j], d[2 * j + 1]);
        if (boot) {
            c.spectrum[j] = c.spectrum[j] * boot_mult + v * (1 - boot_mult);
            v = c.spectrum[j] * c.spectrum[j];
            // While booting the noise estimate equals the signal, so any reduction amount of 1 or
            // more, such as the default 1.35, leaves nothing after the subtraction below and the
            // measurement comes out as 0.
            c.noiseSpectrum[j] = v;
        } else {
            c.spectrum[j] = c.spectrum[j] * s.measureTcMult + v * (1 - s.measureTcMult);
            v = c.spectrum[j] * c.spectrum[j];
            const double mult = v > c.noiseSpectrum[j] ? s.noiseTcUpMult : s.noiseTcDownMult;
            c.noiseSpectrum[j] = c.noiseSpectrum[j] * mult + v * (1 - mult);
        }
        v = std::max(0.0, v - p->noiseReductionAmount * c.noiseSpectrum[j]);
        d[j] = std::sqrt(v) * s.cepstrumWindow[j - s.spectrumStart];
    }
    // Clears what the first transform left above the band; the second one reads only the first
    // half of the buffer.
    std::fill(d + s.spectrumEnd, d + s.dftLen_ws / 2, 0.0);
    nki_safe_rdft((int)s.dftLen_ws / 2, 1, d);

    double sum = 0;
    for (unsigned j = s.cepstrumStart; j < s.cepstrumEnd; ++j)
        sum += d[2 * j] * d[2 * j] + d[2 * j + 1] * d[2 * j + 1];
    // The natural log of the mean energy, shifted by 21 and floored at 0. A mean of exp(-14) gives
    // 7, the default trigger level. A sum of 0 gives minus infinity, which the floor turns into 0,
    // the value search takes as silence.
    return std::max(0.0, 21 + std::log(sum / (s.cepstrumEnd - s.cepstrumStart)));
}

/* Consumes wide samples until voice is found; true on a trigger, with the
 * buffer positioned at the first sample to output. */
bool search(const priv_t* p, run_state& s, const nyk_sample_t* ibuf, size_t& i, size_t in,
            size_t ch, nyk_effect_t* effp)
{
    bool triggered = false;
    unsigned keep = 0; /* measurement periods kept before the trigger */
    // The wide sample that triggers is still stored and counted as consumed, so flow can flush the
    // buffer and go on copying from i without losing or repeating one.
    for (; i < in && !triggered; i += ch) {
        s.measureTimer_ns -= (unsigned)ch;
        for (size_t c = 0; c < ch; ++c) {
            s.samples[s.samplesIndex_ns++] = ibuf[i + c];
            if (s.measureTimer_ns)
                continue;
            chan_t& cs = s.channels[c];
            const size_t x =
                (s.samplesIndex_ns + s.samplesLen_ns - s.measureLen_ns) % s.samplesLen_ns;
            const double m = measure(p, s, cs, x, ch);
            cs.measures[s.measuresIndex] = m;
            cs.meanMeas = cs.meanMeas * s.triggerMeasTcMult + m * (1 - s.triggerMeasTcMult);
            if (!(cs.meanMeas >= p->triggerLevel))
                continue;
            // The loop goes on to the remaining channels, and the largest keep among those that
            // trigger at this measurement decides how far back the output starts.
            triggered = true;
            /* Back from the newest measurement: the earliest run of voice
             * with gaps no longer than allowed, and the silence before it. */
            unsigned jTrigger = s.measuresLen, jZero = s.measuresLen;
            // j is the age in measurements. Both marks start at measuresLen, so the first loud
            // value is accepted at any age; later ones must lie within gapLen of the last
            // accepted. Level 7, gap 5, newest first 20 20 3 20 2 0 0: jTrigger ends at 3, the
            // first zero beyond it sets jZero to 5, and the next zero changes nothing.
            for (unsigned j = 0, k = s.measuresIndex; j < s.measuresLen; ++j) {
                if (cs.measures[k] >= p->triggerLevel && j <= jTrigger + s.gapLen)
                    jTrigger = jZero = j;
                else if (cs.measures[k] == 0 && jTrigger >= jZero)
                    jZero = j;
                k = (k + s.measuresLen - 1) % s.measuresLen;
            }
            keep = std::max(keep, std::min(jZero, s.measuresLen));
            nki_debug_more("%12g %12g %u", m, cs.meanMeas, keep);
        }
        s.received_ns = std::min<uint64_t>(s.received_ns + ch, s.samplesLen_ns);
        if (s.samplesIndex_ns == s.samplesLen_ns)
            s.samplesIndex_ns = 0;
        // Advanced once per wide sample, after the channel loop, because all channels share the
        // timer, the ring position and the boot count.
        if (!s.measureTimer_ns) {
            s.measureTimer_ns = s.measurePeriod_ns;
            s.measuresIndex = (s.measuresIndex + 1) % s.measuresLen;
            if (s.bootCount >= 0)
                s.bootCount = s.bootCount == s.bootCountMax ? -1 : s.bootCount + 1;
        }
    }
    if (!triggered)
        return false;
    // Skips the search periods not kept; the block and pre-trigger time are not part of the
    // product and so remain. Mono at 16000 Hz with keep 5: 15 * 800 = 12000 of 17600 skipped, 5600
    // given out.
    s.flushedLen_ns = (s.measuresLen - keep) * s.measurePeriod_ns;
    /* Early in the input the buffer is not yet full: only what came in goes
     * out, never the zeros it started with. */
    s.flushedLen_ns =
        std::max<unsigned>(s.flushedLen_ns, s.samplesLen_ns - (unsigned)s.received_ns);
    // The write position is also the oldest sample, so adding the skipped length gives the first
    // one to output. With 4800 received of 17600, at least 12800 are skipped and the index wraps
    // to 0, the first sample stored.
    s.samplesIndex_ns = (s.samplesIndex_ns + s.flushedLen_ns) % s.samplesLen_ns;
    return true;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    priv_t* p = priv_of(effp);
    run_state& s = *p->state;
    const size_t ch = effp->in_signal.channels;
    // Rounded down to whole wide samples, so that a call never splits one between channels.
    const size_t in = *isamp / ch * ch, room = *osamp / ch * ch;
    size_t i = 0, o = 0;
    if (s.mode == mode_t::search && search(p, s, ibuf, i, in, ch, effp))
        s.mode = mode_t::flush;
    if (s.mode == mode_t::flush) {
        // Each pass copies up to the end of the ring, the end of the held audio or the end of
        // obuf, whichever is nearest. If obuf fills first, the mode stays at flush and the next
        // call resumes here.
        while (o < room && s.flushedLen_ns < s.samplesLen_ns) {
            const size_t n = std::min({room - o, (size_t)(s.samplesLen_ns - s.flushedLen_ns),
                                       (size_t)(s.samplesLen_ns - s.samplesIndex_ns)});
            std::memcpy(obuf + o, s.samples.data() + s.samplesIndex_ns, n * sizeof *obuf);
            o += n;
            s.flushedLen_ns += (unsigned)n;
            s.samplesIndex_ns = (unsigned)((s.samplesIndex_ns + n) % s.samplesLen_ns);
        }
        if (s.flushedLen_ns == s.samplesLen_ns)
            s.mode = mode_t::copy;
    }
    if (s.mode == mode_t::copy && i < in) {
        const size_t n = std::min(in - i, room - o);
        std::memcpy(obuf + o, ibuf + i, n * sizeof *obuf);
        i += n, o += n;
    }
    *isamp = i;
    *osamp = o;
    return NYK_SUCCESS;
}

int drain(nyk_effect_t* effp, nyk_sample_t* obuf, size_t* osamp) noexcept
{
    // With no input, flow can only continue a flush; its search and copy steps never touch the
    // null ibuf. Without a trigger nothing is written, and the zero count ends the drain at once.
    size_t none = 0;
    flow(effp, nullptr, obuf, &none, osamp);
    return *osamp ? NYK_SUCCESS : NYK_EOF;
}

int stop(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    // Frees the run that start released to p->state; clearing the pointer makes a repeated stop
    // harmless.
    delete p->state;
    p->state = nullptr;
    return NYK_SUCCESS;
}

char* usage_cache;
const char* const usage_lines[] = {
    "[options]",
    "\t-t trigger-level                (7)",
    "\t-T trigger-time-constant        (0.25 s)",
    "\t-s search-time                  (1 s)",
    "\t-g allowed-gap                  (0.25 s)",
    "\t-p pre-trigger-time             (0 s)",
    "Advanced options:",
    "\t-b noise-est-boot-time          (0.35 s)",
    "\t-N noise-est-time-constant-up   (0.1 s)",
    "\t-n noise-est-time-constant-down (0.01 s)",
    "\t-r noise-reduction-amount       (1.35)",
    "\t-f measurement-frequency        (20 Hz)",
    "\t-m measurement-duration         (0.1 s)",
    "\t-M measurement-time-constant    (0.4 s)",
    "\t-h high-pass-filter             (50 Hz)",
    "\t-l low-pass-filter              (6000 Hz)",
    "\t-H high-pass-lifter             (150 Hz)",
    "\t-L low-pass-lifter              (2000 Hz)",
};

} // namespace

// The record is a static local, so the returned pointer stays valid after the call. kill is null
// because stop already frees the only allocation kept in priv_t.
const nyk_effect_handler_t* nki_vad_effect_fn(void)
{
    static const nyk_effect_handler_t handler = {
        .name = "vad",
        .usage = NKI_USAGE_LINES(usage_lines),
        .flags = NYK_EFF_MULTICHANNEL | NYK_EFF_KEEPS_VALUES | NYK_EFF_DURATION,
        .getopts = getopts,
        .start = start,
        .flow = flow,
        .drain = drain,
        .stop = stop,
        .kill = nullptr,
        .priv_size = sizeof(priv_t),
    };
    return &handler;
}
