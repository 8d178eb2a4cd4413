/* The remix effect and the two fixed mixes built on it, channels and oops.
 * Every output channel is a weighted sum of chosen input channels; one
 * instance handles all channels.
 *
 * An output channel spec is a list of items separated by ",":
 * an input channel number (1-based, 0x for hex, leading 0 for octal) or a
 * range "a-b" ("a-" is a to the last input channel, either order), then
 * optionally "v" with a linear multiplier, "p" with a gain in dB, or "i"
 * with a gain in dB and inverted sign.  "0" alone is a silent channel.
 * Items without a multiplier share the output equally (1/n, or 1/sqrt(n)
 * for power mixing) in automatic mode, and in the default mode when no item
 * of that channel has one; otherwise they get 1.
 *
 * Delay: none.  Largest output per input: one frame per whole input frame
 * (output channels / input channels samples per sample).
 */
#define NKI_SUBSYSTEM nki_effect_module(effp)
#include "core/records.h"
#include "nyk_i.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

enum mode_t { semi = 0, automatic = 1, manual = 2 };

struct in_spec {
    unsigned channel_num; /* 0-based */
    double multiplier;
};

/* One item of a spec as written, before ranges are expanded. */
struct spec_item {
    unsigned lo, hi; /* 1-based, lo <= hi */
    double multiplier;
    bool has_multiplier;
};

struct out_spec {
    std::string str;
    std::vector<spec_item> items;
    std::vector<in_spec> in_specs;
};

using out_specs_t = std::vector<out_spec>;

/* out_specs is allocated by getopts and freed by kill; the rest is plain. */
struct priv_t {
    int mode;
    nyk_bool mix_power;
    unsigned num_out_channels;
    unsigned min_in_channels; /* the highest input channel referred to */
    out_specs_t* out_specs;
};
static_assert(std::is_trivially_copyable_v<priv_t>);

priv_t* priv_of(const nyk_effect_t* effp) { return static_cast<priv_t*>(effp->priv); }

constexpr char separators[] = "-vpi,";

bool is_separator(char c) { return c && strchr(separators, c); }

/* A channel number as strtol reads it with base 0; false when absent. */
bool read_channel(const char*& s, long& value)
{
    char* end;
    errno = 0;
    long v = strtol(s, &end, 0);
    if (end == s)
        return false;
    value = errno == ERANGE || v > INT_MAX ? LONG_MAX : v;
    s = end;
    return true;
}

/* Parses one spec into items; false on a syntax error.  channels
 * is what an open range end stands for. */
bool parse_spec(const char* text, unsigned channels, std::vector<spec_item>& items)
{
    items.clear();
    const char* s = text;
    while (*s) {
        long chan1 = 1, chan2;
        const char* item_start = s;
        if (read_channel(s, chan1)) {
            if (chan1 < 0 || chan1 == LONG_MAX)
                return false;
            if (chan1 == 0)
                return item_start == text && !*s; /* "0" alone: silence */
        }
        if (*s && !is_separator(*s))
            return false;
        chan2 = chan1;
        if (*s == '-') {
            ++s;
            if (!*s || is_separator(*s))
                chan2 = channels;
            else if (!read_channel(s, chan2) || chan2 <= 0 || chan2 == LONG_MAX)
                return false;
        }
        spec_item item{(unsigned)std::min(chan1, chan2), (unsigned)std::max(chan1, chan2), 1,
                       false};
        if (*s == 'v' || *s == 'p' || *s == 'i') {
            const char kind = *s++;
            char* end;
            double d = strtod(s, &end);
            if (end == s)
                d = kind == 'v' ? 1 : 0;
            s = end;
            item.multiplier = kind == 'v' ? d : std::pow(10.0, d / 20) * (kind == 'i' ? -1 : 1);
            /* nan, inf or huge dB values would make the output undefined. */
            if (!std::isfinite(item.multiplier))
                return false;
            item.has_multiplier = true;
        }
        if (*s == ',')
            ++s;
        else if (*s)
            return false;
        items.push_back(item);
    }
    return true;
}

/* Parses every spec; false on a syntax error. */
bool parse_all(priv_t* p, unsigned channels)
{
    p->min_in_channels = 0;
    for (out_spec& o : *p->out_specs) {
        if (!parse_spec(o.str.c_str(), channels, o.items))
            return false;
        for (const spec_item& item : o.items)
            p->min_in_channels = std::max(p->min_in_channels, item.hi);
    }
    return true;
}

/* Expands ranges into input lists and gives default multipliers; only
 * called once every channel referred to is known to exist. */
void expand_all(priv_t* p)
{
    for (out_spec& o : *p->out_specs) {
        o.in_specs.clear();
        bool any_multiplier = false;
        for (const spec_item& item : o.items)
            any_multiplier |= item.has_multiplier;
        size_t n = 0;
        for (const spec_item& item : o.items)
            n += item.hi - item.lo + 1;
        const bool share = p->mode == automatic || (p->mode == semi && !any_multiplier);
        const double shared =
            share ? (p->mix_power ? 1 / std::sqrt((double)n) : 1.0 / (double)n) : 1;
        for (const spec_item& item : o.items)
            for (unsigned c = item.lo; c <= item.hi; ++c)
                o.in_specs.push_back({c - 1, item.has_multiplier ? item.multiplier : shared});
    }
}

void debug_specs(nyk_effect_t* effp)
{
    const priv_t* p = priv_of(effp);
    for (size_t i = 0; i < p->out_specs->size(); ++i) {
        nki_debug("%i: ", (int)i);
        for (const in_spec& in : (*p->out_specs)[i].in_specs)
            nki_debug("\t%i %g", (int)in.channel_num, in.multiplier);
    }
}

/* Output precision is kept when every multiplier is whole. */
void set_precision(nyk_effect_t* effp)
{
    bool whole = true;
    for (const out_spec& o : *priv_of(effp)->out_specs)
        for (const in_spec& in : o.in_specs)
            whole &= in.multiplier == std::floor(in.multiplier);
    effp->out_signal.precision = whole ? effp->in_signal.precision : 32;
}

int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    --argc, ++argv;
    if (argc && !strcmp(argv[0], "-m"))
        p->mode = manual, --argc, ++argv;
    if (argc && !strcmp(argv[0], "-a"))
        p->mode = automatic, --argc, ++argv;
    if (argc && !strcmp(argv[0], "-p"))
        p->mix_power = nyk_true, --argc, ++argv;
    if (argc <= 0) {
        nki_fail("must specify at least one output channel");
        return NYK_EOF;
    }
    p->num_out_channels = (unsigned)argc;
    p->out_specs = new out_specs_t((size_t)argc);
    for (int i = 0; i < argc; ++i)
        (*p->out_specs)[(size_t)i].str = argv[i];
    if (!parse_all(p, 1))
        return nki_usage(effp);
    /* Tells the front end the channel count of the output file. */
    effp->out_signal.channels = p->num_out_channels;
    return NYK_SUCCESS;
}

int start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    /* Options were never set: there is nothing to mix to. */
    if (!p->out_specs) {
        nki_fail("must specify at least one output channel");
        return NYK_EOF;
    }
    if (!parse_all(p, effp->in_signal.channels))
        return nki_usage(effp);
    /* Even a silent output needs whole input frames to count. */
    if (effp->in_signal.channels < std::max(p->min_in_channels, 1u)) {
        nki_fail("too few input channels");
        return NYK_EOF;
    }
    expand_all(p);
    double max_sum = 0;
    for (const out_spec& o : *p->out_specs) {
        double sum = 0;
        for (const in_spec& in : o.in_specs)
            sum += std::fabs(in.multiplier);
        max_sum = std::max(max_sum, sum);
    }
    if (effp->in_signal.mult && max_sum > 1)
        *effp->in_signal.mult /= max_sum;
    set_precision(effp);
    effp->out_signal.channels = p->num_out_channels;
    debug_specs(effp);
    return NYK_SUCCESS;
}

int flow(nyk_effect_t* effp, const nyk_sample_t* ibuf, nyk_sample_t* obuf, size_t* isamp,
         size_t* osamp) noexcept
{
    const priv_t* p = priv_of(effp);
    const size_t ichannels = effp->in_signal.channels, ochannels = effp->out_signal.channels;
    const size_t ilen = *isamp / ichannels, olen = *osamp / ochannels;
    const size_t len = ilen < olen ? ilen : olen;
    const out_spec* specs = p->out_specs->data();
    for (size_t f = 0; f < len; ++f, ibuf += ichannels)
        for (size_t j = 0; j < ochannels; ++j) {
            double sum = 0;
            for (const in_spec& in : specs[j].in_specs)
                sum += ibuf[in.channel_num] * in.multiplier;
            *obuf++ = nyk_round_clip_count(sum, effp->clips);
        }
    *isamp = len * ichannels;
    *osamp = len * ochannels;
    return NYK_SUCCESS;
}

int kill(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    delete p->out_specs;
    p->out_specs = nullptr;
    return NYK_SUCCESS;
}

int channels_getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    priv_t* p = priv_of(effp);
    p->out_specs = new out_specs_t; /* filled by start */
    if (argc == 2) {
        char* end;
        errno = 0;
        long n = strtol(argv[1], &end, 10);
        if (end == argv[1] || *end || errno == ERANGE || n <= 0 || n > INT_MAX ||
            !(argv[1][0] >= '0' && argv[1][0] <= '9'))
            return nki_usage(effp);
        p->num_out_channels = (unsigned)n;
        effp->out_signal.channels = (unsigned)n;
    } else if (argc > 2)
        return nki_usage(effp);
    return NYK_SUCCESS;
}

int channels_start(nyk_effect_t* effp) noexcept
{
    priv_t* p = priv_of(effp);
    const unsigned n = p->num_out_channels ? p->num_out_channels : effp->out_signal.channels;
    const unsigned c = effp->in_signal.channels;
    /* No count anywhere means nothing was asked for. */
    if (n == c || n == 0 || c == 0)
        return NYK_EFF_NO_EFFECT;
    p->num_out_channels = n;
    if (!p->out_specs)
        p->out_specs = new out_specs_t;
    p->out_specs->assign(n, out_spec{});
    for (unsigned j = 0; j < n; ++j) {
        std::vector<in_spec>& in = (*p->out_specs)[j].in_specs;
        if (n < c) {
            const unsigned count = (c + n - 1 - j) / n;
            for (unsigned k = j; k < c; k += n)
                in.push_back({k, 1.0 / count});
        } else
            in.push_back({j % c, 1});
    }
    effp->out_signal.precision = n < c ? 32 : effp->in_signal.precision;
    effp->out_signal.channels = n;
    debug_specs(effp);
    return NYK_SUCCESS;
}

int oops_getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    if (argc != 1)
        return nki_usage(effp);
    char spec1[] = "1,2i", spec2[] = "1,2i";
    char* args[] = {argv[0], spec1, spec2, nullptr};
    return getopts(effp, 3, args);
}

constexpr unsigned remix_flags =
    NYK_EFF_CHANNELS | NYK_EFF_PRECISION | NYK_EFF_MULTICHANNEL | NYK_EFF_OWN_GAIN;

constexpr nyk_effect_handler_t remix_handler = {
    .name = "remix",
    .usage = "[-m|-a] [-p] <0|in-chan[v|p|i volume]{,in-chan[v|p|i volume]}>",
    .flags = remix_flags,
    .getopts = getopts,
    .start = start,
    .flow = flow,
    .drain = nullptr,
    .stop = nullptr,
    .kill = kill,
    .priv_size = sizeof(priv_t),
};

constexpr nyk_effect_handler_t channels_handler = nki_derived(remix_handler, [](auto& h) {
    h.name = "channels";
    h.usage = "number";
    h.flags = remix_flags & ~NYK_EFF_OWN_GAIN;
    h.getopts = channels_getopts;
    h.start = channels_start;
});

constexpr nyk_effect_handler_t oops_handler = nki_derived(remix_handler, [](auto& h) {
    h.name = "oops";
    h.usage = nullptr;
    h.getopts = oops_getopts;
});

} // namespace

const nyk_effect_handler_t* nki_remix_effect_fn(void) { return &remix_handler; }
const nyk_effect_handler_t* nki_channels_effect_fn(void) { return &channels_handler; }
const nyk_effect_handler_t* nki_oops_effect_fn(void) { return &oops_handler; }
