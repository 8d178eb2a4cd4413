/* The compander transfer function: reading the points, rounding the knees,
 * showing and plotting the curve. */
#define NKI_SUBSYSTEM "compandt"
#include "effects/compandt.h"

#include "nyk_i.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace
{

/* The level of one step of a 32-bit sample: what "-inf" stands for. */
constexpr double minus_inf_dB = -186.63859731166835;
constexpr double dB_to_log = std::numbers::ln10 / 20;

bool read_value(const std::string& text, double& value)
{
    if (text == "-inf") {
        value = minus_inf_dB;
        return true;
    }
    if (!nki_compand_number(text.c_str(), value)) {
        nki_fail("syntax error trying to read transfer function value");
        return false;
    }
    if (value > 0) {
        nki_fail("transfer function values are relative to maximum volume so can't exceed 0dB");
        return false;
    }
    return true;
}

/* Rounds each corner: the straight part before it ends where a parabola
 * takes over, which meets the next straight part further on.  Points sit
 * in the even segments; the odd ones receive the curves. */
size_t round_knees(nyk_compandt_segment_t* s, double radius)
{
    size_t i = 4;
    for (; s[i - 2].x != 0; i += 2) {
        nyk_compandt_segment_t& line1 = s[i - 4];
        nyk_compandt_segment_t& curve = s[i - 3];
        nyk_compandt_segment_t& line2 = s[i - 2];
        const nyk_compandt_segment_t& line3 = s[i];

        line1.a = 0;
        line1.b = (line2.y - line1.y) / (line2.x - line1.x);
        line2.a = 0;
        line2.b = (line3.y - line2.y) / (line3.x - line2.x);

        double theta = std::atan2(line2.y - line1.y, line2.x - line1.x);
        double r = std::min(radius, std::hypot(line2.x - line1.x, line2.y - line1.y));
        curve.x = line2.x - r * std::cos(theta);
        curve.y = line2.y - r * std::sin(theta);

        theta = std::atan2(line3.y - line2.y, line3.x - line2.x);
        r = std::min(radius, std::hypot(line3.x - line2.x, line3.y - line2.y) / 2);
        const double x = line2.x + r * std::cos(theta);
        const double y = line2.y + r * std::sin(theta);

        const double cx = (curve.x + line2.x + x) / 3;
        const double cy = (curve.y + line2.y + y) / 3;
        line2.x = x;
        line2.y = y;

        const double in1 = cx - curve.x, out1 = cy - curve.y;
        const double in2 = line2.x - curve.x, out2 = line2.y - curve.y;
        curve.a = (out2 / in2 - out1 / in1) / (in2 - in1);
        curve.b = out1 / in1 - curve.a * in1;
    }
    /* The slot between the last corner and the last point ends the list, so
     * that the straight part leading to the last point reaches 0 dB (and a
     * curve without corners is one flat gain, the last point's). */
    nyk_compandt_segment_t& end = s[i - 3];
    end.x = 0;
    end.y = s[i - 2].y;
    end.a = end.b = 0;
    return i - 3;
}

} // namespace

const char nki_compand_usage[] =
    "attack1,decay1{,attack2,decay2} [soft-knee-dB:]in-dB1[,out-dB1]{,in-dB2,out-dB2} "
    "[gain [initial-volume-dB [delay]]]\n"
    "\twhere {} means optional and repeatable and [] means optional.\n"
    "\tdB values are floating point or -inf'; times are in seconds.";

bool nki_compandt_parse(nyk_compandt_t* t, const char* points, const char* gain)
{
    nki_compandt_kill(t);
    *t = nyk_compandt_t{};

    const char* list = points;
    double curve_dB = 0;
    {
        char c;
        if (std::sscanf(points, "%lf %c", &curve_dB, &c) == 2 && c == ':') {
            /* A knee of nan or inf turns the whole curve into nan: silence
             * or full-scale clipping. */
            if (!(curve_dB < HUGE_VAL)) {
                nki_fail("syntax error trying to read transfer function value");
                return false;
            }
            list = std::strchr(points, ':') + 1;
        } else
            curve_dB = 0;
    }
    /* A knee narrower than 0.01 dB is raised to it. */
    t->curve_dB = curve_dB >= 0.01 ? curve_dB : 0.01;

    const size_t commas = (size_t)std::count(points, points + std::strlen(points), ',');
    const size_t size = commas / 2 * 2 + 5;
    auto* s =
        static_cast<nyk_compandt_segment_t*>(nki_calloc(size, sizeof(nyk_compandt_segment_t)));
    t->segments = s;

    std::vector<std::string> words;
    for (const char* w = list;; ++w) {
        const char* comma = std::strchr(w, ',');
        words.emplace_back(w, comma ? comma : w + std::strlen(w));
        if (!comma)
            break;
        w = comma;
    }
    /* An even number of commas makes the first point an input alone. */
    size_t n = 0; /* points read; point j sits in segment 2 (j + 1) */
    for (size_t w = 0; w < words.size(); ++n) {
        double in, out;
        if (!read_value(words[w++], in))
            return false;
        if (n == 0 && commas % 2 == 0)
            out = in;
        else if (!read_value(w < words.size() ? words[w++] : std::string(), out))
            return false;
        /* Equal inputs would make a vertical step, whose slope is infinite. */
        if (n && in <= s[2 * n].x) {
            nki_fail("transfer function input values must be strictly increasing");
            return false;
        }
        s[2 * n + 2].x = in;
        s[2 * n + 2].y = out - in;
    }

    if (n == 0 || s[2 * n].x != 0) {
        ++n;
        s[2 * n].x = s[2 * n].y = 0;
    }

    if (gain && !nki_compand_number(gain, t->outgain_dB)) {
        nki_fail("syntax error trying to read post-processing gain value");
        return false;
    }

    /* A flat tail below the first point. */
    s[0].x = s[2].x - 2 * t->curve_dB;
    s[0].y = s[2].y;
    ++n; /* now counting segment 0 too: points sit in 0, 2, ..., 2 (n - 1) */

    for (size_t i = 2; i < n; ++i) {
        const nyk_compandt_segment_t& p0 = s[2 * (i - 2)];
        const nyk_compandt_segment_t& p1 = s[2 * (i - 1)];
        const nyk_compandt_segment_t& p2 = s[2 * i];
        if ((p1.y - p0.y) * (p2.x - p1.x) != (p2.y - p1.y) * (p1.x - p0.x))
            continue;
        --n;
        --i;
        for (size_t j = i; j < n; ++j)
            s[2 * j] = s[2 * (j + 1)];
        s[2 * n] = nyk_compandt_segment_t{};
    }

    for (size_t i = 0; i < n; ++i) {
        s[2 * i].y += t->outgain_dB;
        s[2 * i].x *= dB_to_log;
        s[2 * i].y *= dB_to_log;
    }
    t->last = round_knees(s, t->curve_dB * dB_to_log);
    t->in_min_lin = std::exp(s[1].x);
    t->out_min_lin = std::exp(s[1].y);
    return true;
}

bool nki_compandt_show(const nyk_compandt_t* t, nyk_plot_t plot)
{
    for (size_t i = 0; i <= t->last; ++i) {
        const nyk_compandt_segment_t& s = t->segments[i];
        nki_debug("TF: %g %g %g %g", s.x / dB_to_log, s.y / dB_to_log, s.a / dB_to_log,
                  s.b / dB_to_log);
    }
    if (plot != nyk_plot_octave && plot != nyk_plot_gnuplot)
        return true;
    auto out_dB = [t](int i) {
        const double in = -99.5 + 0.5 * i;
        return 20 * std::log10(nki_compandt(t, std::pow(10.0, in / 20))) + in;
    };
    if (plot == nyk_plot_octave) {
        std::printf("%% GNU Octave file (may also work with MATLAB(R) )\n"
                    "in=linspace(-99.5,0,200);\nout=[");
        for (int i = 0; i < 200; ++i)
            std::printf("%g ", out_dB(i));
        std::printf("];\nplot(in,out)\ntitle('NyK effect: compand')\n"
                    "xlabel('Input level (dB)')\nylabel('Output level (dB)')\ngrid on\n"
                    "disp('Hit return to continue')\npause");
    } else {
        std::printf("# gnuplot file\nset title 'NyK effect: compand'\n"
                    "set xlabel 'Input level (dB)'\nset ylabel 'Output level (dB)'\n"
                    "set grid xtics ytics\nset key off\nplot '-' with lines\n");
        for (int i = 0; i < 200; ++i)
            std::printf("%g %g\n", -99.5 + 0.5 * i, out_dB(i));
        std::printf("e\npause -1 'Hit return to continue'");
    }
    return false;
}

void nki_compandt_kill(nyk_compandt_t* t)
{
    nki_free(t->segments);
    t->segments = nullptr;
}

bool nki_compand_pairs_fit(const nyk_effect_t* effp, unsigned npairs, unsigned channels)
{
    if (npairs > 1 && npairs < channels) {
        nki_message(nki_effect_module(effp), nki_level_fail,
                    "%u attack/decay pairs for %u channels: give one pair for all channels or "
                    "one for each",
                    npairs, channels);
        return false;
    }
    return true;
}

bool nki_compand_initial_volume_fits(const nyk_effect_t* effp, double dB)
{
    if (dB > 0) {
        nki_message(nki_effect_module(effp), nki_level_fail,
                    "initial volume is relative to maximum volume so can't exceed 0dB");
        return false;
    }
    return true;
}

bool nki_compand_number(const char* text, double& value)
{
    char dummy;
    return std::sscanf(text, "%lf %c", &value, &dummy) == 1 && !std::isnan(value);
}
