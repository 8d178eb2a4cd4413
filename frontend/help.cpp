/* Version banner, usage summary, the lists of formats and effects (built
 * from the registries, so they follow what this build contains), and the
 * per-effect and per-format help.
 */
#define NKI_SUBSYSTEM "nyk"
#include "frontend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <vector>

namespace
{

// Writes the help a user asks for and the summary that follows a bad command line. The fixed
// option text lives in string arrays, while format and effect names are gathered by
// format_handlers and named_effects, which walk the library's tables afresh on each call. The
// version banner, the two list printers and usage_format1 return to their caller; usage,
// usage_effect and usage_format end the process. After a mistake, usage also calls
// hint_effect_name, which measures the file names given so far against effect names by edit
// distance.
const char* const special_lines[] = {
    "SPECIAL FILENAMES (infile, outfile):",
    "-                        Pipe/redirect input/output (stdin/stdout); may need -t",
    "-d, --default-device     Use the default audio device (where available)",
    "-n, --null               Use the `null' file handler; e.g. with synth effect",
    "-p, --nyk-pipe           Alias for `-t nyk -'",
};

// The global options are split over two arrays because usage prints the --magic and
// --multi-threaded lines between them, and only when the build flags report those features.
const char* const global_lines[] = {
    "",
    "GLOBAL OPTIONS (gopts) (can be specified at any point before the first effect):",
    "--buffer BYTES           Set the size of all processing buffers (default 8192)",
    "--clobber                Don't prompt to overwrite output file (default)",
    "--combine concatenate    Concatenate all input files (default for nyk, rec)",
    "--combine sequence       Sequence all input files (default for play)",
    "-D, --no-dither          Don't dither automatically",
    "--dft-min NUM            Minimum size (log2) for DFT processing (default 10)",
    "--effects-file FILENAME  File containing effects and options",
    "-G, --guard              Use temporary files to guard against clipping",
    "-h, --help               Display version number and usage information",
    "--help-effect NAME       Show usage of effect NAME, or NAME=all for all",
    "--help-format NAME       Show info on format NAME, or NAME=all for all",
    "--i, --info              Behave as nyki(1)",
    "--input-buffer BYTES     Override the input buffer size (default: as --buffer)",
    "--no-clobber             Prompt to overwrite output file",
    "-m, --combine mix        Mix multiple input files (instead of concatenating)",
    "--combine mix-power      Mix to equal power (instead of concatenating)",
    "-M, --combine merge      Merge multiple input files (instead of concatenating)",
};

// The empty last string leaves a blank line before the format list, whose heading starts without a
// newline of its own.
const char* const further_lines[] = {
    "--norm                   Guard (see --guard) & normalise",
    "--play-rate-arg ARG      Default `rate' argument for auto-resample with `play'",
    "--plot gnuplot|octave    Generate script to plot response of filter effect",
    "-q, --no-show-progress   Run in quiet mode; opposite of -S",
    "--replay-gain track|album|off  Default: off (nyk, rec), track (play)",
    "-R                       Use default random numbers (same on each run of NyK)",
    "-S, --show-progress      Display progress while processing audio data",
    "--single-threaded        Disable parallel effects channels processing",
    "--temp DIRECTORY         Specify the directory to use for temporary files",
    "-T, --combine multiply   Multiply samples of corresponding channels from all",
    "                         input files (instead of concatenating)",
    "--version                Display version number of NyK and exit",
    "-V[LEVEL]                Increment or set verbosity level (default 2); levels:",
    "                           1: failure messages",
    "                           2: warnings",
    "                           3: details of processing",
    "                           4-6: increasing levels of debug messages",
    "FORMAT OPTIONS (fopts):",
    "Input file format options need only be supplied for files that are headerless.",
    "Output files will have the same format as the input file where possible and not",
    "overridden by any of various means including providing output format options.",
    "",
    "-v|--volume FACTOR       Input file volume adjustment factor (real number)",
    "--ignore-length          Ignore input file length given in header; read to EOF",
    "-t|--type FILETYPE       File type of audio",
    "-e|--encoding ENCODING   Set encoding (ENCODING may be one of signed-integer,",
    "                         unsigned-integer, floating-point, mu-law, a-law,",
    "                         ima-adpcm, ms-adpcm, gsm-full-rate)",
    "-b|--bits BITS           Encoded sample size in bits",
    "-N|--reverse-nibbles     Encoded nibble-order",
    "-X|--reverse-bits        Encoded bit-order",
    "--endian little|big|swap Encoded byte-order; swap means opposite to default",
    "-L/-B/-x                 Short options for the above",
    "-c|--channels CHANNELS   Number of channels of audio data; e.g. 2 = stereo",
    "-r|--rate RATE           Sample rate of audio",
    "-C|--compression FACTOR  Compression factor for output format",
    "--add-comment TEXT       Append output file comment",
    "--comment TEXT           Specify comment text for the output file",
    "--comment-file FILENAME  File containing comment text for the output file",
    "--no-glob                Don't `glob' wildcard match the following filename",
    "",
};

// A forgotten comma would silently join two neighbouring strings into one line of help; the count
// then drops by one and the build stops here. Adding or removing a line means changing the number
// too.
static_assert(sizeof(global_lines) / sizeof(*global_lines) == 19);
static_assert(sizeof(further_lines) / sizeof(*further_lines) == 41);

// N is deduced from the array, so the tables need no terminator, and an empty string prints as a
// blank line. A plain pointer can't be passed here.
template <size_t N> void print_lines(FILE* out, const char* const (&lines)[N])
{
    for (const char* line : lines)
        fprintf(out, "%s\n", line);
}

/* Every handler of the registry, in registry order. */
std::vector<const nyk_format_handler_t*> format_handlers(void)
{
    std::vector<const nyk_format_handler_t*> handlers;
    // The table ends at an entry whose fn is null. An entry whose function returns null is passed
    // over, so callers can use each pointer without a check.
    for (const nyk_format_tab_t* t = nyk_get_format_fns(); t && t->fn; ++t)
        if (const nyk_format_handler_t* h = t->fn())
            handlers.push_back(h);
    return handlers;
}

// Prints either the device drivers or the file formats, by name. A handler with several names
// appears once for each of them.
void print_sorted_names(FILE* out, bool devices)
{
    std::vector<const char*> names;
    for (const nyk_format_handler_t* h : format_handlers()) {
        bool is_device = (h->flags & NYK_FILE_DEVICE) != 0;
        // For the device list this drops whatever is not a device, and virtual devices as well.
        // For the format list it drops just the devices, so a virtual handler without the device
        // flag still appears there.
        if (devices ? !is_device || (h->flags & NYK_FILE_VIRTUAL) : is_device)
            continue;
        // Names containing a slash are left out of the format list but kept in the device list.
        for (const char* const* n = h->names; n && *n; ++n)
            if (devices || !strchr(*n, '/'))
                names.push_back(*n);
    }
    // Without the lambda, sort would order the pointers by address instead of the text they point
    // to. strcmp compares bytes, so capitals come before small letters.
    std::sort(names.begin(), names.end(),
              [](const char* a, const char* b) { return strcmp(a, b) < 0; });
    for (const char* n : names)
        fprintf(out, " %s", n);
}

// The order of the tests decides which single mark is shown: an effect both deprecated and
// experimental gets the star. The marks must agree with the legend that display_supported_effects
// prints.
const char* effect_marker(unsigned flags)
{
    if (flags & NYK_EFF_DEPRECATED)
        return "*";
    if (flags & NYK_EFF_EXPERIMENTAL)
        return "+";
    if (flags & NYK_EFF_LIBRARY_ONLY)
        return "#";
    return "";
}

std::vector<const nyk_effect_handler_t*> named_effects(void)
{
    std::vector<const nyk_effect_handler_t*> effects;
    // The table ends with a null function pointer. Handlers that are null or have no name are
    // skipped here, which lets the callers print and compare e->name directly.
    for (const nyk_effect_fn_t* fn = nyk_get_effect_fns(); fn && *fn; ++fn)
        if (const nyk_effect_handler_t* e = (*fn)(); e && e->name)
            effects.push_back(e);
    return effects;
}

} // namespace

void display_NyK_version(FILE* file)
{
    const nyk_version_info_t* info = nyk_version_info();
    // The extra part is joined with a hyphen only when there is one: version 2 with extra rc1
    // would show as v2-rc1, and without it as v2.
    fprintf(file, "%s:      NyK v%s%s%s\n", myname, info->version, info->version_extra ? "-" : "",
            info->version_extra ? info->version_extra : "");
    // The build and host details below are for verbosity 4 and up; each is left out when it isn't
    // known.
    if (nyk_get_globals()->verbosity < 4)
        return;
    if (info->time)
        fprintf(file, "time:     %s\n", info->time);
    if (info->distro)
        fprintf(file, "issue:    %s\n", info->distro);
    struct utsname uts;
    if (uname(&uts) == 0)
        fprintf(file, "uname:    %s %s %s %s %s\n", uts.sysname, uts.nodename, uts.release,
                uts.version, uts.machine);
    if (info->compiler)
        fprintf(file, "compiler: %s\n", info->compiler);
    if (info->arch)
        fprintf(file, "arch:     %s\n", info->arch);
}

void display_supported_formats(FILE* out)
{
    nyk_format_init();
    fprintf(out, "AUDIO FILE FORMATS:");
    print_sorted_names(out, false);
    // The playlist types are fixed text, not taken from the registry, so a new one has to be added
    // by hand.
    fprintf(out, "\nPLAYLIST FORMATS: m3u pls\nAUDIO DEVICE DRIVERS:");
    print_sorted_names(out, true);
    fprintf(out, "\n\n");
}

void display_supported_effects(FILE* out)
{
    fprintf(out, "EFFECTS:");
    for (const nyk_effect_handler_t* e : named_effects())
        fprintf(out, " %s%s", e->name, effect_marker(e->flags));
    fprintf(out, "\n  * Deprecated effect    + Experimental effect    # LibNyK-only effect\n");
}

/* After a mistake the summary goes to standard error: standard output may
 * be the audio stream, read by another program. */
void usage(const char* message)
{
    FILE* const out = message ? stderr : stdout;
    if (nyk_get_globals()->verbosity < 3) {
        display_NyK_version(out);
        fprintf(out, "\n");
    }
    if (message) {
        // The message is passed as an argument to a "%s" format, so a percent sign in it prints as
        // it stands.
        nki_fail("%s", message);
        // The hint comes straight after the failure text, ahead of the long summary, so the two
        // read together.
        hint_effect_name();
        fprintf(out, "\n");
    }
    // A player takes no output file, so that word is left out of its summary.
    fprintf(out, "Usage summary: [gopts] [[fopts] infile]... [fopts]%s [effect [effopt]]...\n\n",
            nyk_mode == nyk_play ? "" : " outfile");
    print_lines(out, special_lines);
    // Both the pipe and the URL lines depend on the popen flag of the build.
    if (nyk_version_info()->flags & nyk_version_have_popen) {
        fprintf(out, "\nSPECIAL FILENAMES (infile only):\n");
        fprintf(out,
                "\"|program [options] ...\" Pipe input from external program (where supported)\n");
        // The width of 25 lines the description up with the hand-spaced text in the arrays.
        fprintf(out, "%-25s%s\n", "http://server/file",
                "Use the given URL as input file (where supported)");
    }
    print_lines(out, global_lines);
    if (nyk_version_info()->flags & nyk_version_have_magic)
        fprintf(out, "--magic                  Use `magic' file-type detection\n");
    if (nyk_version_info()->flags & nyk_version_have_threads)
        fprintf(out, "--multi-threaded         Enable parallel effects channels processing\n");
    print_lines(out, further_lines);
    display_supported_formats(out);
    display_supported_effects(out);
    fprintf(out, "EFFECT OPTIONS (effopts): effect dependent; see --help-effect\n");
    exit(message ? 1 : 0);
}

void usage_effect(const char* name)
{
    display_NyK_version(stdout);
    printf("\n");
    // The word "all" is taken as a request for every effect before any lookup, and it skips the
    // existence check below.
    bool all = !strcmp(name, "all");
    if (!all && !nyk_find_effect(name)) {
        printf("Cannot find an effect called `%s'.\n", name);
        display_supported_effects(stdout);
        exit(1);
    }
    printf("Effect usage:\n\n");
    for (const nyk_effect_handler_t* e : named_effects()) {
        // One loop serves both cases: with "all" no effect is skipped, otherwise only an exact
        // match of the name is printed.
        if (!all && strcmp(e->name, name))
            continue;
        printf("%s %s\n", e->name, e->usage ? e->usage : "");
        // The blank line is printed once, before whichever notes follow. The notes are tested
        // separately, so an effect with two flags gets two notes, unlike the single mark in the
        // effect list.
        if (e->flags & (NYK_EFF_DEPRECATED | NYK_EFF_EXPERIMENTAL | NYK_EFF_LIBRARY_ONLY))
            printf("\n");
        if (e->flags & NYK_EFF_DEPRECATED)
            printf("`%s' is deprecated\n", e->name);
        if (e->flags & NYK_EFF_EXPERIMENTAL)
            printf("`%s' is experimental/incomplete\n", e->name);
        if (e->flags & NYK_EFF_LIBRARY_ONLY)
            printf("`%s' is libNyK-only\n", e->name);
        printf("\n\n");
    }
    // The status is 1 whether or not the effect was found.
    exit(1);
}

// Describes one handler from its fields, many of which may be null: a missing name or description
// prints as empty text, and a missing list drops its line or section.
void usage_format1(const nyk_format_handler_t* handler)
{
    const char* const* names = handler->names;
    printf("\nFormat: %s\n", names && names[0] ? names[0] : "");
    printf("Description: %s\n", handler->description ? handler->description : "");
    // The first name is the heading, so the aliases start at the second, and the line appears only
    // if there is a second.
    if (names && names[0] && names[1]) {
        printf("Also handles:");
        for (const char* const* n = names + 1; *n; ++n)
            printf(" %s", *n);
        printf("\n");
    }
    // The mask test keeps the heading from appearing with nothing after it. The flags below add
    // up, so a handler can list mono and stereo together.
    if (handler->flags & NYK_FILE_CHANNEL_MASK) {
        printf("Channels restricted to:");
        if (handler->flags & NYK_FILE_1_CHANNEL)
            printf(" mono");
        if (handler->flags & NYK_FILE_2_CHANNELS)
            printf(" stereo");
        if (handler->flags & NYK_FILE_4_CHANNELS)
            printf(" quad");
        printf("\n");
    }
    if (handler->write_rates) {
        printf("Sample-rate restricted to:");
        // The list of rates ends with a zero; a null list means that no restriction is printed.
        for (const nyk_rate_t* r = handler->write_rates; *r != 0; ++r)
            printf(" %s", nki_rate_text(*r));
        printf("\n");
    }
    // Either callback is enough to count as readable, and the same rule decides about writing
    // below.
    printf("Reads: %s\n", handler->startread || handler->read ? "yes" : "no");
    if (!handler->startwrite && !handler->write) {
        printf("Writes: no\n");
    } else if (handler->write_formats) {
        printf("Writes:\n");
        // A flat list of groups: an encoding, its sizes, then a zero, with a zero in place of an
        // encoding to end the list. So E, 16, 24, 0, 0 describes one encoding in two sizes.
        const unsigned* w = handler->write_formats;
        while (unsigned e = *w++) {
            unsigned size;
            // The body runs before the zero is tested, so size 0 is looked up too. That is how an
            // encoding without a size of its own gets a line: for E, 0 the loop runs once, with
            // size 0.
            do {
                size = *w++;
                unsigned precision = nyk_precision((nyk_encoding_t)e, size);
                // A precision of 0 means there is nothing to show for this pair, which also keeps
                // the closing zero of a group from printing a line when it has no meaning for the
                // encoding.
                if (precision) {
                    printf("  ");
                    if (size)
                        printf("%2u-bit ", size);
                    printf("%s (%u-bit precision)\n", nki_encoding_desc(e), precision);
                }
            } while (size);
        }
    } else {
        printf("Writes: yes\n");
    }
    if (handler->compression_help)
        printf("Compression (-C): %s\n", handler->compression_help);
}

void usage_format(const char* name)
{
    display_NyK_version(stdout);
    if (!strcmp(name, "all")) {
        // Virtual handlers are left out of the full listing, yet asking for one by name below
        // still describes it.
        for (const nyk_format_handler_t* h : format_handlers())
            if (!(h->flags & NYK_FILE_VIRTUAL))
                usage_format1(h);
    } else if (const nyk_format_handler_t* h = nyk_find_format(name, nyk_false)) {
        usage_format1(h);
    } else {
        printf("Cannot find a format called `%s'.\n", name);
        display_supported_formats(stdout);
    }
    exit(1);
}

namespace
{

/* Every effect of the full set, built here or not, so that a name the user
 * knows from elsewhere is recognised even where this build lacks it. */
const char* const all_effect_names[] = {
    "allpass",  "band",        "bandpass",  "bandreject", "bass",     "bend",      "biquad",
    "chorus",   "channels",    "compand",   "contrast",   "dcshift",  "deemph",    "delay",
    "dither",   "divide",      "dop",       "downsample", "earwax",   "ebur128",   "echo",
    "echos",    "equalizer",   "fade",      "fir",        "firfit",   "flanger",   "gain",
    "highpass", "hilbert",     "loudness",  "lowpass",    "mcompand", "noiseprof", "noisered",
    "norm",     "oops",        "overdrive", "pad",        "phaser",   "pitch",     "rate",
    "remix",    "repeat",      "reverb",    "reverse",    "riaa",     "sdm",       "silence",
    "sinc",     "spectrogram", "speed",     "splice",     "stat",     "stats",     "stretch",
    "swap",     "synth",       "tempo",     "treble",     "tremolo",  "trim",      "upsample",
    "vad",      "vol",
};

/* Edits (insertions, deletions, substitutions, swaps of neighbours) that
 * turn a into b. */
size_t edit_distance(const std::string& a, const std::string& b)
{
    // d[i][j] holds the distance between the first i letters of a and the first j of b. The extra
    // row and column stand for the empty prefixes.
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    // Turning i letters into nothing takes i deletions; the row below is the same for j
    // insertions.
    for (size_t i = 0; i <= a.size(); ++i)
        d[i][0] = i;
    for (size_t j = 0; j <= b.size(); ++j)
        d[0][j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
        for (size_t j = 1; j <= b.size(); ++j) {
            // The cheapest of a deletion, an insertion and a substitution. The comparison adds 1
            // when the letters differ and 0 when they match.
            d[i][j] = std::min(
                {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1])});
            // Two swapped neighbours cost one edit instead of two substitutions: "ehco" becomes
            // "echo" at distance 1. The index test keeps i - 2 and j - 2 from running below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    return d[a.size()][b.size()];
}

/* Says so when name is no file but a near miss of an effect name; returns
 * whether it said anything. */
bool hint_one_name(const char* name)
{
    struct stat st;
    // Anything that exists under this name, a directory included, was plausibly meant as a path,
    // so no hint is given.
    if (!name || !*name || stat(name, &st) == 0)
        return false;
    const std::string word(name);
    const char* closest = nullptr;
    // Starting at 3 accepts at most two edits. The comparison below is strict, so on a tie the
    // effect that comes first in the registry wins.
    size_t best = 3;
    for (const nyk_effect_handler_t* e : named_effects()) {
        // Library-only effects are never offered as the closest name.
        if (e->flags & NYK_EFF_LIBRARY_ONLY)
            continue;
        // The limit shrinks with the name: for the three letters of "vol" only one edit passes,
        // since d must be below 2, while four letters or more allow two.
        const size_t d = edit_distance(word, e->name);
        /* A change of two letters in a name of three is another word. */
        if (d < best && d < std::string_view(e->name).size() - 1) {
            best = d;
            closest = e->name;
        }
    }
    // Distance 0 means the word is an available effect spelled correctly, so there is no typo to
    // point out and the caller goes on to the next name.
    if (best == 0)
        return false;
    /* The exact name of a missing effect is no typo of a near one
     * (reverb and reverse). */
    for (const char* e : all_effect_names)
        if (word == e) {
            nki_fail("(`%s' is an effect that this build of NyK lacks)", e);
            return true;
        }
    if (closest)
        nki_fail("(an effect called `%s' exists)", closest);
    return closest != nullptr;
}

} // namespace

/* A mistyped effect name is taken for a file name, and what fails first is
 * often another word: the typo's arguments taken for file names or
 * options.  So every name given as a file is looked at, in order. */
void hint_effect_name()
{
    // The search stops at the first name that produced a hint, so at most one hint is printed.
    for (size_t i = 0; i < file_count; ++i)
        if (hint_one_name(files[i]->filename))
            return;
}
