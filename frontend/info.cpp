/* Descriptions of open streams (the detailed block shown at -V3 and by
 * nyki, the compact block a player shows when a file starts), the nyki
 * personality, and the time and size texts the progress line shares.
 */
#define NKI_SUBSYSTEM "nyk"
#include "frontend.h"
#include "io/bytes.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

// Describes audio files as text for people or, with --json, as an array for programs. nyki parses
// its options and hands each argument, or each playlist entry through a callback, to nyki1 or
// nyki_json1, which opens the file, prints, closes it and returns 1 on failure; the sum of these
// is nyki's result. nyki_total and nyki_file_count carry the running totals from file to file and
// must be set before the first nyki1 call. Elsewhere in the front end, display_file_info picks the
// detailed or the compact block, and both build on str_time and size_and_bitrate.
typedef enum nyki_t {
    Full,
    Type,
    Rate,
    Channels,
    Samples,
    Duration,
    Duration_secs,
    Bits,
    Bitrate,
    Precision,
    Encoding,
    Annotation
} nyki_t;

/* -1: no totalling; -2: a file had no known length; else the running sum. */
double nyki_total;
// Counts the files that could be opened, so failures don't make the "Total Duration" line appear.
unsigned nyki_file_count;

// The count covers all channels together, so callers divide by the channel number to get a length
// in time. They take 0 as unknown.
uint64_t known_length(const nyk_format_t* ft) { return nki_known_length(ft->signal.length); }

// The range test comes before the table lookup, so a value outside the enumeration gives empty
// text instead of a read beyond the table.
const char* encoding_name(nyk_encoding_t e)
{
    if (e <= NYK_ENCODING_UNKNOWN || e >= NYK_ENCODINGS)
        return "";
    const char* name = nyk_get_encodings_info()[e].name;
    return name ? name : "";
}

const char* rg_mode_name(rg_mode mode)
{
    const nki_enum_item* item = nki_find_enum_value(mode, rg_modes);
    return item ? item->text : "";
}

// Decides whether the detailed block needs to name the format: a file whose extension is already
// one of the handler's names doesn't. Without an extension or a list of names the answer is false,
// so the format is shown.
bool extension_names_handler(const nyk_format_t* ft)
{
    const char* ext = nki_find_file_extension(ft->filename);
    if (!ext || !ft->handler.names)
        return false;
    for (const char* const* name = ft->handler.names; *name; ++name)
        if (!nki_strcasecmp(ext, *name))
            return true;
    return false;
}

// Gives empty text rather than null, because the result goes straight into a %s.
const char* first_name(const nyk_format_t* ft)
{
    return ft->handler.names && ft->handler.names[0] ? ft->handler.names[0] : "";
}

// f may be null, as it is when nyki calls, and then the gain and level lines are left out. Unknown
// values drop their lines instead of printing zeros.
void display_detailed(FILE* output, nyk_format_t* ft, const file_t* f, bool full)
{
    fprintf(output, "\n%s: '%s'", ft->mode == 'r' ? "Input File     " : "Output File    ",
            ft->filename);
    if (!extension_names_handler(ft))
        fprintf(output, " (%s)", first_name(ft));
    fprintf(output, "\n");

    fprintf(output, "Channels       : %u\nSample Rate    : %s\nPrecision      : %u-bit\n",
            ft->signal.channels, nki_rate_text(ft->signal.rate), ft->signal.precision);

    uint64_t length = known_length(ft);
    // The three tests also protect the divisions below. If one fails, the duration, size and bit
    // rate are all omitted.
    if (length && ft->signal.channels && ft->signal.rate) {
        uint64_t ws = length / ft->signal.channels;
        double secs = (double)ws / ft->signal.rate;
        // A CDDA sector holds 588 samples per channel at 44100 Hz, so one second gives 44100 / 588
        // = 75 sectors. At another rate the figure is a conversion, hence the tilde.
        fprintf(output, "Duration       : %s = %llu samples %c %g CDDA sectors\n", str_time(secs),
                (unsigned long long)ws, ft->signal.rate == 44100 ? '=' : '~', secs * 44100 / 588);
        if (ft->mode == 'r') {
            const char* bitrate = nullptr;
            const char* size = size_and_bitrate(ft, &bitrate);
            fprintf(output, "File Size      : %s\n", size);
            if (bitrate)
                fprintf(output, "Bit Rate       : %s\n", bitrate);
        }
    }

    if (ft->encoding.encoding != NYK_ENCODING_UNKNOWN) {
        // Stays empty when the sample size is 0, so that no "0-bit" is printed before the
        // encoding.
        char bits[32] = "";
        if (ft->encoding.bits_per_sample)
            snprintf(bits, sizeof(bits), "%u-bit ", ft->encoding.bits_per_sample);
        fprintf(output, "Sample Encoding: %s%s\n", bits, nki_encoding_desc(ft->encoding.encoding));
    }

    if (full) {
        // Byte order matters only for samples wider than a byte, or where the format itself fixes
        // it.
        if (ft->encoding.bits_per_sample > 8 || (ft->handler.flags & NYK_FILE_FIXED_ENDIAN)) {
            /* reverse_bytes says the data are in the other order than the
             * host's. */
            bool reversed = ft->encoding.reverse_bytes == nyk_option_yes;
            // Reversed data are big-endian on a little-endian host and little-endian on a
            // big-endian one; data not reversed follow the host.
            bool big = NKI_IS_BIGENDIAN ? !reversed : reversed;
            fprintf(output, "Endian Type    : %s\n", big ? "big" : "little");
        }
        if (ft->encoding.bits_per_sample)
            fprintf(output, "Reverse Nibbles: %s\nReverse Bits   : %s\n",
                    ft->encoding.reverse_nibbles == nyk_option_yes ? "yes" : "no",
                    ft->encoding.reverse_bits == nyk_option_yes ? "yes" : "no");
    }

    if (f) {
        // HUGE_VAL marks a gain or volume that was not set, so 0 dB remains a real value and is
        // printed.
        if (f->replay_gain != HUGE_VAL)
            fprintf(output, "Replay gain    : %+g dB (%s)\n", f->replay_gain,
                    rg_mode_name(f->replay_gain_mode));
        if (f->volume != HUGE_VAL)
            fprintf(output, "Level adjust   : %g (linear gain)\n", f->volume);
    }

    if (!(ft->handler.flags & NYK_FILE_DEVICE) && ft->oob.comments) {
        // A single comment fits on the heading's line in quotes; several are listed below it, one
        // per line.
        size_t n = nyk_num_comments(ft->oob.comments);
        if (n == 1)
            fprintf(output, "Comment        : '%s'\n", ft->oob.comments[0]);
        else if (n > 1) {
            fprintf(output, "Comments       : \n");
            for (size_t i = 0; i < n; ++i)
                fprintf(output, "%s\n", ft->oob.comments[i]);
        }
    }
    fprintf(output, "\n");
}

// Prints two columns: stream properties on the left, padded to a fixed width, and tags on the
// right. A missing tag leaves its place blank, but the line is still ended, so the rows keep their
// positions.
void display_compact(FILE* output, nyk_format_t* ft, const file_t* f)
{
    nyk_comments_t comments = ft->oob.comments;
    const char* text;
    char buffer[64];

    fprintf(output, "\n");
    if (ft->filename[0]) {
        fprintf(output, "%s:", ft->filename);
        if (!strcmp(ft->filename, "-") || (ft->handler.flags & NYK_FILE_DEVICE))
            fprintf(output, " (%s)", first_name(ft));
        fprintf(output, "\n\n");
    }

    const char* bitrate = nullptr;
    const char* size = size_and_bitrate(ft, &bitrate);
    fprintf(output, " File Size: %-10s", size);
    if (bitrate)
        fprintf(output, "Bit Rate: %s", bitrate);
    fprintf(output, "\n");

    fprintf(output, "  Encoding: %-14s", encoding_name(ft->encoding.encoding));
    // The first of the three tags that exists is shown; the later ones are tried only when the
    // earlier are absent.
    if ((text = nyk_find_comment(comments, "Comment")) ||
        (text = nyk_find_comment(comments, "Description")) ||
        (text = nyk_find_comment(comments, "Year")))
        fprintf(output, "Info: %s", text);
    fprintf(output, "\n");

    // The parts are joined in the buffer first, so that the padding below applies to the whole
    // text and not to a single number.
    snprintf(buffer, sizeof(buffer), "  Channels: %u @ %u-bit", ft->signal.channels,
             ft->signal.precision);
    fprintf(output, "%-25s", buffer);
    if ((text = nyk_find_comment(comments, "Tracknumber"))) {
        fprintf(output, "Track: %s", text);
        if ((text = nyk_find_comment(comments, "Tracktotal")))
            fprintf(output, " of %s", text);
    }
    fprintf(output, "\n");

    snprintf(buffer, sizeof(buffer), "Samplerate: %sHz", nki_rate_text(ft->signal.rate));
    fprintf(output, "%-25s", buffer);
    if ((text = nyk_find_comment(comments, "Album")))
        fprintf(output, "Album: %s", text);
    fprintf(output, "\n");

    if (f && f->replay_gain != HUGE_VAL) {
        std::string mode = rg_mode_name(f->replay_gain_mode);
        // The first letter is raised for display, so "track" would become "Track". The cast is
        // needed because toupper is undefined for a negative char.
        if (!mode.empty())
            mode[0] = (char)toupper((unsigned char)mode[0]);
        snprintf(buffer, sizeof(buffer), "%s gain: %+.1fdB", mode.c_str(), f->replay_gain);
    } else {
        snprintf(buffer, sizeof(buffer), "Replaygain: off");
    }
    fprintf(output, "%-24s", buffer);
    if ((text = nyk_find_comment(comments, "Artist")))
        fprintf(output, "Artist: %s", text);
    fprintf(output, "\n");

    uint64_t length = known_length(ft);
    // The integer division gives whole samples per channel before the rate turns them into
    // seconds.
    fprintf(output, "  Duration: %-13s",
            length && ft->signal.channels && ft->signal.rate
                ? str_time((double)(length / ft->signal.channels) / ft->signal.rate)
                : "unknown");
    if ((text = nyk_find_comment(comments, "Title")))
        fprintf(output, "Title: %s", text);
    fprintf(output, "\n\n");
}

/* --- machine-readable descriptions ------------------------------------ */

/* A JSON string.  Text in files is not always UTF-8 (tags of old files are
 * often Latin-1): a byte that does not start a valid UTF-8 sequence is
 * taken as the Latin-1 character of that value, so the output is always
 * valid JSON and nothing is dropped. */
std::string json_string(const char* text)
{
    std::string out = "\"";
    const auto* s = reinterpret_cast<const unsigned char*>(text ? text : "");
    char esc[8];
    while (*s) {
        const unsigned c = *s;
        // The leading bits give the sequence length: 0xC3 shifted right by 5 is 6, so two bytes. A
        // continuation byte or another impossible start gives 0.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // Setting len to 0 also ends the loop. The terminating zero is not a continuation byte, so
        // a sequence cut off at the end of the text is never read past it.
        for (size_t i = 1; i < len; ++i)
            if ((s[i] & 0xC0) != 0x80)
                len = 0;
        if (len == 2 && c < 0xC2)
            len = 0; /* overlong */
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7F || len == 0) {
            // A lone 0xE9 is written as the escape for code point 00e9. len becomes 1 so that just
            // this byte is consumed and the next one is judged afresh; without that, len 0 would
            // loop forever.
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
            len = 1;
        } else {
            out.append(reinterpret_cast<const char*>(s), len);
        }
        s += len;
    }
    return out + "\"";
}

/* The failure text of the input being described, kept for its object
 * while it still goes to standard error. */
std::string json_last_failure;
// The handler that was active before nyki_json put json_message in its place; messages are passed
// on to it and it is restored at the end.
nyk_output_message_handler_t json_outer_handler;

void json_message(unsigned level, const char* filename, const char* fmt, va_list ap)
{
    // Level 1 is a failure. A later failure replaces an earlier one, so the object reports the
    // last.
    if (level == 1) {
        va_list copy;
        // Formatting uses up a va_list, and the outer handler still needs ap afterwards, so the
        // text is built from a copy.
        va_copy(copy, ap);
        // Longer messages are cut to 511 characters in the object; the outer handler still gets
        // the full arguments.
        char text[512];
        vsnprintf(text, sizeof text, fmt, copy);
        va_end(copy);
        json_last_failure = text;
    }
    if (json_outer_handler)
        json_outer_handler(level, filename, fmt, ap);
}

/* One object for one file, with what the long description shows. */
int nyki_json1(const char* filename, bool first)
{
    // The comma goes before each object except the first, which avoids a trailing comma that JSON
    // forbids.
    printf("%s\n  {\"file\": %s", first ? "" : ",", json_string(filename).c_str());
    // Cleared for each file, or a failure from the previous one could be reported as the reason
    // for this one.
    json_last_failure.clear();
    nyk_format_t* ft = nyk_open_read(filename, nullptr, nullptr, nullptr);
    if (!ft) {
        const std::string why = json_last_failure.empty() ? "can't open" : json_last_failure;
        printf(", \"error\": %s}", json_string(why.c_str()).c_str());
        return 1;
    }
    const unsigned channels = ft->signal.channels;
    const uint64_t length = known_length(ft);
    const uint64_t ws = channels ? length / channels : 0;
    // An unknown length or rate leaves 0 here, which turns the bit rate below into null instead of
    // dividing by zero.
    const double secs = ws && ft->signal.rate > 0 ? (double)ws / ft->signal.rate : 0;
    const uint64_t size = nki_filelength(ft);
    printf(", \"type\": %s", json_string(ft->filetype).c_str());
    // Seventeen significant digits are enough to read back the same double.
    printf(", \"rate\": %.17g, \"channels\": %u, \"precision\": %u", ft->signal.rate, channels,
           ft->signal.precision);
    printf(", \"samples\": %llu, \"duration\": %.6f", (unsigned long long)ws, secs);
    printf(", \"size\": %llu", (unsigned long long)size);
    // Bytes times 8 over seconds: 1000000 bytes lasting 10 s give 800000.
    if (secs > 0)
        printf(", \"bitrate\": %.0f", 8.0 * (double)size / secs);
    else
        printf(", \"bitrate\": null");
    printf(", \"encoding\": %s, \"bits\": %u",
           json_string(nki_encoding_desc(ft->encoding.encoding)).c_str(),
           ft->encoding.bits_per_sample);
    printf(", \"comments\": [");
    for (char** c = ft->oob.comments; c && *c; ++c) {
        // A comment is split at its first equals sign, so later ones stay in the value. One
        // without any becomes a key with an empty value.
        const char* eq = strchr(*c, '=');
        const std::string key = eq ? std::string(*c, (size_t)(eq - *c)) : std::string(*c);
        printf("%s{\"key\": %s, \"value\": %s}", c == ft->oob.comments ? "" : ", ",
               json_string(key.c_str()).c_str(), json_string(eq ? eq + 1 : "").c_str());
    }
    printf("]}");
    return nyk_close(ft) != NYK_SUCCESS ? 1 : 0;
}

// Carried through the playlist parser as its client data, so listed and directly named files share
// one failure count and one comma state.
struct json_list {
    int failures;
    bool first;
};

// Returns 0 even for a file that failed, so the rest of the playlist is still described;
// nyki1_listed returns the failure instead.
int nyki_json_listed(void* p, const char* filename)
{
    json_list* list = (json_list*)p;
    /* A listed "|..." or "-" is a file's name, not a command or standard input. */
    const int failed = filename[0] == '|' || !strcmp(filename, "-")
                           ? nyki_json1((std::string("./") + filename).c_str(), list->first)
                           : nyki_json1(filename, list->first);
    // Cleared after a failure as well, because a file that can't be opened has still printed an
    // object with its error.
    list->first = false;
    list->failures += failed;
    return 0;
}

/* Every named file as one JSON array; playlists give their entries. */
int nyki_json(int argc, char** argv, int first)
{
    nyk_globals_t* g = nyk_get_globals();
    // Saved before the swap, since json_message forwards through this variable.
    json_outer_handler = g->output_message_handler;
    g->output_message_handler = json_message;
    json_list list = {0, true};
    printf("[");
    for (int i = first; i < argc; ++i) {
        if (nyk_is_playlist(argv[i])) {
            // A playlist that can't be parsed counts as one failure on top of those of its
            // entries.
            if (nyk_parse_playlist(nyki_json_listed, &list, argv[i]) != NYK_SUCCESS)
                ++list.failures;
        } else {
            list.failures += nyki_json1(argv[i], list.first);
            list.first = false;
        }
    }
    // With no objects the result is the compact "[]"; otherwise the bracket goes on a line of its
    // own.
    printf("%s]\n", list.first ? "" : "\n");
    g->output_message_handler = json_outer_handler;
    return list.failures;
}

// Does not return: the status is 0 when nyki was called without arguments and 1 after a bad
// option.
void nyki_usage(int status)
{
    display_NyK_version(stdout);
    printf(
        "\nUsage: nyki [-V[level]] [-T] [-t|-r|-c|-s|-d|-D|-b|-B|-p|-e|-a|--json] infile1 ...\n\n"
        "-V[n]\tIncrement or set verbosity level (default is 2)\n"
        "-T\tWith -s, -d or -D, display the total across all given files\n\n"
        "-t\tShow detected file-type\n"
        "-r\tShow sample-rate\n"
        "-c\tShow number of channels\n"
        "-s\tShow number of samples (0 if unavailable)\n"
        "-d\tShow duration in hours, minutes and seconds (0 if unavailable)\n"
        "-D\tShow duration in seconds (0 if unavailable)\n"
        "-b\tShow number of bits per sample (0 if not applicable)\n"
        "-B\tShow the bitrate averaged over the whole file (0 if unavailable)\n"
        "-p\tShow estimated sample precision in bits\n"
        "-e\tShow the name of the audio encoding\n"
        "-a\tShow file comments (annotations) if available\n"
        "--json\tDescribe every file in one JSON array\n\n"
        "With no options, as much information as is available is shown for\n"
        "each given file.\n");
    exit(status);
}

/* Examines one file; also the playlist callback, with p pointing to the
 * property wanted.  Returns 1 when the file could not be opened or closed. */
int nyki1(void* p, const char* filename)
{
    nyki_t type = *(const nyki_t*)p;
    nyk_format_t* ft = nyk_open_read(filename, nullptr, nullptr, nullptr);
    if (!ft)
        return 1;
    // A channel count of 0 is replaced by 1, and likewise the rate below, so neither division can
    // fail.
    uint64_t ws = known_length(ft) / (ft->signal.channels ? ft->signal.channels : 1);
    double secs = (double)ws / (ft->signal.rate > 0 ? ft->signal.rate : 1);
    ++nyki_file_count;
    // Files of 2 s and 3 s bring the sum to 5; one of unknown length then sets -2, and since that
    // is negative, later files no longer change it.
    if (nyki_total >= 0) {
        if (!ws)
            nyki_total = -2;
        else
            nyki_total += type == Samples ? (double)ws : secs;
    }

    const char* text = nullptr;
    switch (type) {
    case Full:
        // The null file_t and the false flag leave out the gain, byte order and bit order lines.
        display_file_info(ft, nullptr, nyk_false);
        break;
    case Type:
        printf("%s\n", ft->filetype ? ft->filetype : "");
        break;
    case Rate:
        printf("%s\n", nki_rate_text(ft->signal.rate));
        break;
    case Channels:
        printf("%u\n", ft->signal.channels);
        break;
    case Samples:
        // Only -1 prints the value per file. While totalling, even after the sum was given up with
        // -2, nothing is printed until the end.
        if (nyki_total == -1)
            printf("%llu\n", (unsigned long long)ws);
        break;
    case Duration:
        if (nyki_total == -1)
            printf("%s\n", str_time(secs));
        break;
    case Duration_secs:
        if (nyki_total == -1)
            printf("%f\n", secs);
        break;
    case Bits:
        printf("%u\n", ft->encoding.bits_per_sample);
        break;
    case Bitrate:
        // Only the bit rate is wanted, so the returned size is ignored; text stays null when the
        // rate is unknown and is shown as 0.
        size_and_bitrate(ft, &text);
        printf("%s\n", text ? text : "0");
        break;
    case Precision:
        printf("%u\n", ft->signal.precision);
        break;
    case Encoding:
        printf("%s\n", nki_encoding_desc(ft->encoding.encoding));
        break;
    case Annotation:
        for (char** c = ft->oob.comments; c && *c; ++c)
            printf("%s\n", *c);
        break;
    }
    return nyk_close(ft) != NYK_SUCCESS ? 1 : 0;
}

// Passes the wanted property to the callback and brings the failure count back to nyki, which adds
// it to its own.
struct listed_files {
    nyki_t type;
    int failures;
};

/* The playlist callback.  A failing entry stops the list, as a failing
 * file would, and is counted: the parse itself reports only its own
 * errors.  Entries are file names, never commands for the shell. */
int nyki1_listed(void* p, const char* filename)
{
    listed_files* list = (listed_files*)p;
    int failed = filename[0] == '|' || !strcmp(filename, "-")
                     ? nyki1(&list->type, (std::string("./") + filename).c_str())
                     : nyki1(&list->type, filename);
    list->failures += failed;
    return failed;
}

} // namespace

const char* str_time(double seconds)
{
    // The sixteen buffers are used in turn, so a result stays valid until the sixteenth call after
    // it. Callers must not free it or keep it for long.
    static char buffers[16][50];
    static unsigned next;
    char* text = buffers[next++ % 16];
    if (!std::isfinite(seconds) || seconds < 0)
        seconds = 0;
    /* Beyond this the hour count no longer fits the integer types used. */
    if (seconds > 1e15)
        seconds = 1e15;
    /* Rounded to the hundredths shown first, so that 59.999 s carries into
     * the minutes instead of printing as 60.00 seconds. */
    uint64_t centis = (uint64_t)std::llround(seconds * 100);
    // A minute is 6000 hundredths. For 3725.5 s, 372550 hundredths give 62 minutes and 550 left
    // over, printed as 01:02:05.50.
    uint64_t mins = centis / 6000;
    snprintf(text, sizeof(buffers[0]), "%02llu:%02llu:%05.2f", (unsigned long long)(mins / 60),
             (unsigned long long)(mins % 60), (double)(centis % 6000) / 100);
    return text;
}

// Returns the size as text and, when text isn't null, also stores the average bit rate there, or
// null if the length, channels or rate are unknown.
const char* size_and_bitrate(nyk_format_t* ft, const char** text)
{
    uint64_t size = nki_filelength(ft);
    if (text) {
        *text = nullptr;
        uint64_t length = known_length(ft);
        if (length && ft->signal.channels && ft->signal.rate) {
            uint64_t ws = length / ft->signal.channels;
            // A length smaller than the channel count divides down to 0, which would make secs
            // zero and the rate infinite.
            if (ws) {
                double secs = (double)ws / ft->signal.rate;
                *text = nki_sigfigs3(8.0 * (double)size / secs);
            }
        }
    }
    return nki_sigfigs3((double)size);
}

void display_file_info(nyk_format_t* ft, file_t* f, nyk_bool full)
{
    // For nyki the description is the result itself and goes to standard output; in the other
    // modes it goes to standard error, apart from audio that may be piped.
    FILE* output = nyk_mode == nyk_nyki ? stdout : stderr;
    if (!is_player || nyk_get_globals()->verbosity >= 3)
        display_detailed(output, ft, f, full);
    else
        display_compact(output, ft, f);
}

// Needs f->ft to be open already, and stays silent below verbosity 3.
void report_file_info(file_t* f)
{
    if (nyk_get_globals()->verbosity > 2)
        display_file_info(f->ft, f, nyk_true);
}

int nyki(int argc, char** argv)
{
    // Each letter's position matches the order of nyki_t starting at Type: 's' is at index 3, and
    // Type + 3 is Samples. A new property must be added at the same place in both, and in the
    // option string below.
    static const char properties[] = "trcsdDbBpea";
    nyki_t type = Full;
    bool do_total = false;
    int failures = 0;

    if (argc < 2)
        nyki_usage(0);

    // The value 'j' is not among the short options; it only identifies --json in the loop.
    static const nki_option_t long_options[] = {{"json", nki_option_arg_none, nullptr, 'j'},
                                                {nullptr, nki_option_arg_none, nullptr, 0}};
    bool json = false;
    nki_getopt_init(argc, argv, "trcsdDbBpea?TV::", long_options, nki_getopt_flag_opterr, 1,
                    &optstate);
    int opt;
    while ((opt = nki_getopt(&optstate)) > 0) {
        const char* p;
        if (opt == 'j') {
            json = true;
        } else if (opt == 'V') {
            set_verbosity(optstate.arg);
        } else if (opt == 'T') {
            do_total = true;
        } else if (opt != '?' && (p = strchr(properties, opt))) {
            // Each property option replaces the one before it, so the last on the command line
            // wins.
            type = (nyki_t)(Type + (p - properties));
        } else {
            nyki_usage(1);
        }
    }

    // JSON output ignores the property options and -T, as each object carries its own values.
    if (json)
        return nyki_json(argc, argv, optstate.ind);
    // The full description totals durations without being asked; -T otherwise makes sense only for
    // samples and durations.
    if (type == Full)
        do_total = true;
    else if (do_total && type != Samples && type != Duration && type != Duration_secs) {
        fprintf(stderr, "nyki: ignoring -T; n/a with other given option");
        do_total = false;
    }
    // A start of 0 turns totalling on, and -1 turns it off for the whole run.
    nyki_total = do_total ? 0 : -1;
    nyki_file_count = 0;

    for (int i = optstate.ind; i < argc; ++i) {
        if (nyk_is_playlist(argv[i])) {
            // A fresh record for each playlist, so its failures are added exactly once.
            listed_files list = {type, 0};
            if (nyk_parse_playlist(nyki1_listed, &list, argv[i]) != NYK_SUCCESS)
                ++failures;
            failures += list.failures;
        } else {
            failures += nyki1(&type, argv[i]);
        }
    }

    if (type == Full) {
        // One file needs no total, and a sum given up with -2 prints nothing here.
        if (nyki_file_count > 1 && nyki_total > 0)
            printf("Total Duration of %u files: %s\n", nyki_file_count, str_time(nyki_total));
    } else if (do_total) {
        // A single file of unknown length makes the whole total 0, matching "0 if unavailable" in
        // the usage text.
        if (nyki_total < 0)
            printf("0\n");
        else if (type == Duration)
            printf("%s\n", str_time(nyki_total));
        else
            printf("%f\n", nyki_total);
    }
    return failures;
}
