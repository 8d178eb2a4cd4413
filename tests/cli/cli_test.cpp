/* The command line end to end: personalities, option errors and their exit
 * statuses, NYK_OPTS and its word splitting, effects chains and effects
 * files, help and version texts, and the file information of nyki.
 *
 * Runs that would process audio are avoided where the point is parsing:
 * the information shortcut (-q, null output, no effects) ends the program
 * right after the inputs are opened, and option errors end it earlier. */
#include "nyk_test.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>

using namespace nyk_test;

namespace
{

// The version text is fixed here once; the help, version and banner tests compare against it, some
// of them for exact equality, so a new release number is changed at this one place.
const char* const version_text = "NyK v14.4.2";

/* Every run is bounded so that a fault shows as a failure, not a hang. */
RunResult nyk(const std::vector<std::string>& args, RunOptions opts = {})
{
    // Zero stands for "not given", so a caller can set a longer or shorter limit of its own and
    // keep it.
    if (!opts.timeout_seconds)
        opts.timeout_seconds = 60;
    // A NYK_OPTS left in the tester's own environment would add options to the run and change
    // messages and statuses. The options are taken by value, so the caller's copy doesn't grow
    // when it is used for several runs.
    opts.unset.push_back("NYK_OPTS");
    return run_nyk(args, opts);
}

// The same defaults as nyk(), but the program is started under the given name, which is what makes
// it act as play, rec or nyki.
RunResult personality(const std::string& name, const std::vector<std::string>& args,
                      RunOptions opts = {})
{
    if (!opts.timeout_seconds)
        opts.timeout_seconds = 60;
    opts.unset.push_back("NYK_OPTS");
    return run_personality(name, args, opts);
}

/* Headerless 16-bit data: the size alone decides the length. */
std::string make_s16(const TempDir& dir, const std::string& name, size_t samples)
{
    // A sample takes two bytes, so 8000 samples make a file of 16000 bytes. At the default rate of
    // 8000 Hz and one channel that is exactly one second, which the duration tests below count on.
    std::string path = dir.file(name);
    write_file(path, pack_s16le(gen_samples(samples, 1)));
    return path;
}

// Reads the EFFECTS line of the help text, which lists what this build includes. The help must
// contain that heading: substr throws when find returns npos, and the calling test then fails.
bool has_effect(const std::string& name)
{
    RunResult r = nyk({"--help"});
    std::string line = r.out.substr(r.out.find("EFFECTS:"));
    // The added blank lets the last name on the line match the " " marker like the names before
    // it.
    line = line.substr(0, line.find('\n')) + " ";
    // A name in the list is followed directly by a blank or by one of the marks the help explains:
    // * deprecated, + experimental, # library only. Looking for the blank on both sides keeps a
    // short name from matching inside a longer one.
    for (const char* marker : {" ", "* ", "+ ", "# "})
        if (line.find(" " + name + marker) != std::string::npos)
            return true;
    return false;
}

// Gives the first line that begins with start, or an empty string when there is none. Callers
// compare the result with a full line or search in it, so a missing line shows as a mismatch.
std::string line_starting(const std::string& text, const std::string& start)
{
    std::istringstream in(text);
    std::string line;
    // rfind with position 0 can match only at the very beginning, which makes it a prefix test
    // without a scan of the whole line. The same idiom checks the start of whole outputs in the
    // tests below.
    while (std::getline(in, line))
        if (line.rfind(start, 0) == 0)
            return line;
    return "";
}

/* A case name made of the words of its command line, so that ctest names
 * say what runs: "-r 48kx -n -n" is r_48kx_n_n, "-V-1" is V_neg1. */
std::string words_name(const std::vector<std::string>& args)
{
    // GoogleTest accepts only letters, digits and underscores in a case name and refuses
    // duplicates within a suite. Command lines that differ in punctuation alone, such as "-n" and
    // "--n", would give the same name, so two such rows can't stand in one table.
    std::string name;
    for (const std::string& word : args) {
        // The blank ends the word, which yields the underscore between words, and it also makes
        // text[i + 1] readable when a word ends in "-", as the file name "-" does.
        const std::string text = word + " ";
        for (size_t i = 0; i < text.size(); ++i) {
            // A minus before a digit is spelled out, since "-r -1" and "-r 1" would otherwise both
            // become r_1. The cast is needed because isdigit is undefined for negative char
            // values.
            bool negative = text[i] == '-' && isdigit((unsigned char)text[i + 1]);
            if (isalnum((unsigned char)text[i])) {
                name += text[i];
            } else if (!name.empty() && name.back() != '_') {
                // Runs of punctuation collapse into one underscore, and none is put at the front.
                // For "-V-1" the first dash adds nothing, V is kept, the second dash adds "_" and
                // then "neg", and the digit completes V_neg1.
                name += '_';
            }
            if (negative)
                name += "neg";
        }
    }
    while (!name.empty() && name.back() == '_')
        name.pop_back();
    // The row with an empty command line still needs a name, as GoogleTest doesn't accept an empty
    // one.
    return name.empty() ? "no_arguments" : name;
}

// Joins the words with blanks and no quoting. The text is only for people reading a failure; it
// isn't run.
std::string words_text(const std::vector<std::string>& args)
{
    std::string text;
    for (const std::string& word : args)
        text += (text.empty() ? "" : " ") + word;
    return text;
}

/* --- personalities ----------------------------------------------------- */

TEST(Personality, NykiWithoutArgumentsShowsItsUsage)
{
    RunResult r = personality("nyki", {});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(version_text), std::string::npos);
    // The usage is checked in three separate pieces, so the wording between them may change
    // freely. Within a piece the line ends and tabs count, as they show that the parts follow each
    // other directly.
    EXPECT_NE(r.out.find("\nUsage: nyki [-V[level]] [-T] [-t|-r|-c|-s|-d|-D|-b|-B|-p|-e|-a|--json] "
                         "infile1 ...\n\n-V[n]\tIncrement or set verbosity level (default is 2)\n"),
              std::string::npos);
    EXPECT_NE(r.out.find("-c\tShow number of channels\n-s\tShow number of samples"),
              std::string::npos);
    EXPECT_NE(r.out.find("\neach given file.\n"), std::string::npos);
}

TEST(Personality, InfoAsFirstArgumentBehavesAsNyki)
{
    TempDir dir;
    std::string a = make_s16(dir, "a.s2", 8000);
    RunResult direct = personality("nyki", {"-s", a});
    ASSERT_EQ(direct.status, 0);
    EXPECT_EQ(direct.out, "8000\n");
    // The abbreviation --i means --info only in first place. Further on it is ambiguous with other
    // long options and is refused, as the row "-n --i -n" of the OptionErrors table shows.
    for (const char* first : {"--i", "--info"}) {
        RunResult r = nyk({first, "-s", a});
        EXPECT_EQ(r.status, 0) << first;
        EXPECT_EQ(r.out, direct.out) << first;
    }
}

TEST(Personality, ChosenByBaseNameIgnoringCaseAndExtension)
{
    // The folder, the case and the extension don't count: "/some/where/Play.exe" is play. The rest
    // must match as a whole, so "player" stays the converter although it begins with the same
    // letters.
    struct Case {
        const char* argv0;
        bool player;
    } cases[] = {{"/some/where/Play.exe", true},
                 {"PLAY", true},
                 {"player", false},
                 {"nyk", false},
                 {"nyk.sh", false}};
    for (const Case& c : cases) {
        RunOptions opts;
        opts.argv0 = c.argv0;
        RunResult r = nyk({"--help"}, opts);
        EXPECT_EQ(r.status, 0) << c.argv0;
        // The banner repeats the name exactly as the program was called, with folder, case and
        // extension, even though the choice of personality ignores them.
        EXPECT_EQ(r.out.rfind(std::string(c.argv0) + ":      " + version_text + "\n", 0), 0u)
            << c.argv0;
        std::string usage = line_starting(r.out, "Usage summary:");
        // play sends its sound to the default device, so its usage has no outfile. This is the
        // visible sign of which personality was chosen.
        EXPECT_EQ(usage,
                  c.player
                      ? "Usage summary: [gopts] [[fopts] infile]... [fopts] [effect [effopt]]..."
                      : "Usage summary: [gopts] [[fopts] infile]... [fopts] outfile [effect "
                        "[effopt]]...")
            << c.argv0;
    }
    RunOptions opts;
    opts.argv0 = "/x/NYKI.sh";
    RunResult r = nyk({}, opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: nyki"), std::string::npos);
}

/* With a device driver that names no device, play must fail at its output
 * and rec at its input; the converter itself would only lack inputs. */
TEST(Personality, PlayAndRecAddTheDefaultDevice)
{
    TempDir dir;
    std::string a = make_s16(dir, "a.s2", 100);
    RunOptions opts;
    // The driver name has to be one that no build knows, so that the result doesn't depend on the
    // sound devices of the machine that runs the tests.
    opts.env = {"AUDIODRIVER=nosuchdriver"};
    RunResult play = personality("play", {"-q", a}, opts);
    EXPECT_EQ(play.status, 1);
    EXPECT_NE(play.err.find("FAIL nyk: missing filename"), std::string::npos) << play.err;

    RunResult rec = personality("rec", {"-q", a}, opts);
    EXPECT_EQ(rec.status, 1);
    EXPECT_NE(rec.err.find("FAIL nyk: missing filename"), std::string::npos) << rec.err;

    // The same arguments without a personality: the single name can't serve as both input and
    // output, and the different message proves that the two runs above had a device added to their
    // file lists.
    RunResult plain = nyk({"-q", a}, opts);
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("FAIL nyk: Not enough input filenames specified"), std::string::npos);
}

TEST(Personality, PlayWithoutAnyDeviceSaysSo)
{
    RunResult help = nyk({"--help"});
    // The bare heading means that the list of drivers is empty. Any driver after it makes the
    // outcome depend on the machine, so the test is skipped then.
    if (line_starting(help.out, "AUDIO DEVICE DRIVERS:") != "AUDIO DEVICE DRIVERS:")
        GTEST_SKIP() << "this build has audio device drivers; the machine may have a device";
    TempDir dir;
    std::string a = make_s16(dir, "a.s2", 100);
    RunOptions opts;
    // AUDIODRIVER is removed because it would name a driver and change the message. The wrappers
    // append NYK_OPTS to this list, so both variables are gone in the runs.
    opts.unset = {"AUDIODRIVER"};
    // Three ways to ask for the default device, as output through play and -d and as input through
    // rec, must end in the same message.
    for (const RunResult& r : {personality("play", {"-q", a}, opts), nyk({"-q", a, "-d"}, opts),
                               personality("rec", {"-q", a}, opts)}) {
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("FAIL nyk: Sorry, there is no default audio device configured"),
                  std::string::npos)
            << r.err;
    }
}

/* --- option errors ----------------------------------------------------- */

struct OptionError {
    // The words after the program name. They run in a folder that holds a.s2 alone, so b.s2 and
    // missing.txt in the table are names of files that don't exist.
    std::vector<std::string> args;
    const char* message; /* after "FAIL nyk: " */
    int status;
    // In the table the usage follows when options or files are missing, misplaced or unknown. A
    // bad value, or an option file that can't be opened, gets just its message.
    bool usage; /* the usage text follows on standard error */
};

// GoogleTest prints a parameter through this operator. Without it a failing row would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const OptionError& c)
{
    return os << "nyk " << words_text(c.args);
}

class OptionErrors : public ::testing::TestWithParam<OptionError>
{
};

TEST_P(OptionErrors, StopWithMessageAndStatus)
{
    const OptionError& c = GetParam();
    TempDir dir;
    make_s16(dir, "a.s2", 100);
    RunOptions opts;
    opts.cwd = dir.path();
    // The run must stop before any output is opened, since several rows would otherwise name a
    // valid null input and output and end with status 0.
    RunResult r = nyk(c.args, opts);
    EXPECT_EQ(r.status, c.status) << r.err;
    // The message is looked for as a part of standard error, so warnings before it, such as the
    // one on an ambiguous abbreviation, don't disturb the check.
    EXPECT_NE(r.err.find(std::string("FAIL nyk: ") + c.message), std::string::npos) << r.err;
    // Both sides are truth values, so the row fails when the usage is missing and also when it
    // appears unasked.
    EXPECT_EQ(r.err.find("Usage summary:") != std::string::npos, c.usage) << r.err;
    EXPECT_EQ(r.out, "") << "standard output may be the audio stream";
}

// Shared by the rows for -e and --encoding: the short option reports its error under the long name
// too.
const char* const encodings_list =
    "--encoding: `foo' is not one of: signed-integer, unsigned-integer, floating-point, "
    "ms-adpcm, ima-adpcm, oki-adpcm, gsm-full-rate, u-law, mu-law, a-law.";

// The usual tail "-n -n" gives a complete null input and output, which leaves the option under
// test as the reason to stop. Limits are tried just outside the range: --buffer 16 fails here
// while 17 is accepted below, and --dft-min fails at 7 and 17 around 8 to 16. Mixing needs two
// inputs, so "-m -n -n", which has one input and one output, is short of a file. Options for input
// or output files are refused on the wrong side of the list.
INSTANTIATE_TEST_SUITE_P(
    Cli, OptionErrors,
    ::testing::Values(
        OptionError{{}, "Not enough input filenames specified", 1, true},
        OptionError{{"-n"}, "Not enough input filenames specified", 1, true},
        OptionError{{"-m", "-n", "-n"}, "Not enough input filenames specified", 1, true},
        OptionError{{"--buffer", "16", "-n", "-n"}, "Buffer size `16' must be > 16", 1, false},
        OptionError{{"--buffer", "17x", "-n", "-n"}, "Buffer size `17x' must be > 16", 1, false},
        OptionError{{"--input-buffer", "8", "-n", "-n"}, "Buffer size `8' must be > 16", 1, false},
        OptionError{
            {"-r", "48kx", "-n", "-n"}, "Rate value `48kx' is not a positive number", 1, false},
        OptionError{{"-r", "-1", "-n", "-n"}, "Rate value `-1' is not a positive number", 1, false},
        OptionError{{"-r", "0", "-n", "-n"}, "Rate value `0' is not a positive number", 1, false},
        OptionError{
            {"-r", "nan", "-n", "-n"}, "Rate value `nan' is not a positive number", 1, false},
        OptionError{
            {"-r", "48x", "-n", "-n"}, "Rate value `48x' is not a positive number", 1, false},
        OptionError{{"-b", "0", "-n", "-n"}, "Bits value `0' is not a positive integer", 1, false},
        OptionError{
            {"-c", "2x", "-n", "-n"}, "Channels value `2x' is not a positive integer", 1, false},
        OptionError{{"-c", "99999999999", "-n", "-n"},
                    "Channels value `99999999999' is not a positive integer",
                    1,
                    false},
        OptionError{{"-C", "x", "-n", "-n"}, "Compression value `x' is not a number", 1, false},
        OptionError{{"-v", "half", "-n", "-n"}, "Volume value `half' is not a number", 1, false},
        OptionError{{"-e", "foo", "-n", "-n"}, encodings_list, 1, false},
        OptionError{{"--encoding", "foo", "-n", "-n"}, encodings_list, 1, false},
        OptionError{{"--combine", "add", "-n", "-n"},
                    "--combine: `add' is not one of: sequence, concatenate, mix, mix-power, merge, "
                    "multiply.",
                    1,
                    false},
        OptionError{
            {"--combine", "mix", "-n", "-n"}, "Not enough input filenames specified", 1, true},
        OptionError{{"--plot", "x", "-n", "-n"},
                    "--plot: `x' is not one of: off, octave, gnuplot, data.",
                    1,
                    false},
        OptionError{{"--replay-gain", "x", "-n", "-n"},
                    "--replay-gain: `x' is not one of: off, track, album.",
                    1,
                    false},
        OptionError{{"--endian", "middle", "-n", "-n"},
                    "--endian: `middle' is not one of: little, big, swap.",
                    1,
                    false},
        OptionError{
            {"-Vx", "-n", "-n"}, "Verbosity value `x' is not a non-negative integer", 1, false},
        OptionError{
            {"-V-1", "-n", "-n"}, "Verbosity value `-1' is not a non-negative integer", 1, false},
        OptionError{
            {"--dft-min", "7", "-n", "-n"}, "Min DFT size must be in range 8 to 16", 1, false},
        OptionError{
            {"--dft-min", "17", "-n", "-n"}, "Min DFT size must be in range 8 to 16", 1, false},
        OptionError{
            {"-L", "-x", "-n", "-n"}, "only one endian option per file is allowed", 1, true},
        OptionError{{"-B", "--endian", "big", "-n", "-n"},
                    "only one endian option per file is allowed",
                    1,
                    true},
        OptionError{{"-n", "--i", "-n"}, "invalid option", 1, true},
        OptionError{{"-Q", "-n", "-n"}, "invalid option", 1, true},
        OptionError{{"--no-such-option", "-n", "-n"}, "invalid option", 1, true},
        OptionError{{"a.s2", "b.s2", "-t", "s2"}, "missing filename", 1, true},
        OptionError{{"-C", "5", "-n", "-n"},
                    "A compression factor can be given only for an output file",
                    1,
                    true},
        OptionError{{"--comment", "x", "-n", "-n"},
                    "Comments can be given only for an output file",
                    1,
                    true},
        OptionError{{"-n", "-v", "2", "-n"},
                    "-v can be given only for an input file;\n\tuse the `gain' or `vol' effect "
                    "to set the output file volume",
                    1,
                    true},
        OptionError{{"-n", "--ignore-length", "-n"},
                    "--ignore-length can be given only for an input file",
                    1,
                    true},
        OptionError{{"--comment-file", "missing.txt", "-n", "-n"},
                    "Cannot open comment file `missing.txt'",
                    1,
                    false},
        OptionError{{"--effects-file", "missing.txt", "-n", "-n"},
                    "Cannot open effects file `missing.txt': No such file or directory",
                    1,
                    false}),
    [](const ::testing::TestParamInfo<OptionError>& param) {
        return words_name(param.param.args);
    });

TEST(Options, AmbiguousAbbreviationIsNamed)
{
    // Several long options begin with i, among them --info, --interactive, --input-buffer and
    // --ignore-length. The scanner's warning names the cause, and the general failure still
    // follows it.
    RunResult r = nyk({"-n", "--i", "-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("WARN getopt: parameter `--i' is ambiguous:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("FAIL nyk: invalid option"), std::string::npos);
}

/* A word that is no option, no effect and no existing file is still a file
 * name; opening it is what fails. */
TEST(Options, UnknownWordIsAFileThatCannotBeOpened)
{
    TempDir dir;
    // Status 2 tells a file that can't be opened from an option error, which ends with 1. The path
    // lies in a fresh folder, so it is certain not to exist.
    RunResult r = nyk({"-q", dir.file("nothing-here.s2"), "-n"});
    EXPECT_EQ(r.status, 2);
}

struct Accepted {
    // These words come after "-q -V3", which the test puts in front. The rows end in a null output
    // and name no effects, as the information shortcut needs.
    std::vector<std::string> args;
    const char* expect; /* in the -V3 description of the input on stderr */
};

std::ostream& operator<<(std::ostream& os, const Accepted& c)
{
    return os << "nyk " << words_text(c.args);
}

class AcceptedOptions : public ::testing::TestWithParam<Accepted>
{
};

TEST_P(AcceptedOptions, ReachTheInformationShortcut)
{
    const Accepted& c = GetParam();
    TempDir dir;
    make_s16(dir, "a.s2", 4800);
    RunOptions opts;
    opts.cwd = dir.path();
    // -q is one condition of the information shortcut and -V3 is the level at which the
    // description of the inputs is printed. Either one missing would take away the text that the
    // rows look for.
    std::vector<std::string> args{"-q", "-V3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = nyk(args, opts);
    // Status 0 shows that the options were accepted, and the expected text shows that their values
    // arrived at the input. For the rows that expect just the null input's line, acceptance is the
    // whole point.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.expect), std::string::npos) << r.err;
}

// Values are checked after conversion: "44.1k" is 44.1 times 1000 and prints as 44100. A dot
// before the type, as in ".s2", does no harm, and "signed" is enough for signed-integer. In the
// long row -v is the argument of --play-rate-arg and not a volume option, and its three -n are two
// inputs and an output because mix-power needs more than one input. --magic and a type for a null
// file pass with a warning.
INSTANTIATE_TEST_SUITE_P(
    Cli, AcceptedOptions,
    ::testing::Values(
        Accepted{{"--buffer", "17", "-n", "-n"}, "Input File     : '' (null)"},
        Accepted{{"--input-buffer", "100000", "-n", "-n"}, "Input File     : '' (null)"},
        Accepted{{"-r", "48k", "-n", "-n"}, "Sample Rate    : 48000\n"},
        Accepted{{"-r", "44.1k", "-n", "-n"}, "Sample Rate    : 44100\n"},
        Accepted{{"--rate", "22050", "-n", "-n"}, "Sample Rate    : 22050\n"},
        Accepted{{"--rate=11025", "-n", "-n"}, "Sample Rate    : 11025\n"},
        Accepted{{"-t", ".s2", "-r", "8k", "a.s2", "-n"}, "Input File     : 'a.s2'\n"},
        Accepted{{"-t", "raw", "-r", "8000", "-c", "1", "-e", "u-law", "a.s2", "-n"},
                 "Sample Encoding: 8-bit u-law\n"},
        Accepted{{"-t", "raw", "-r", "8000", "-c", "1", "-e", "a-law", "a.s2", "-n"},
                 "Sample Encoding: 8-bit A-law\n"},
        Accepted{{"-t", "raw", "-r", "8000", "-c", "1", "-e", "signed", "-b", "16", "a.s2", "-n"},
                 "Sample Encoding: 16-bit Signed Integer PCM\n"},
        Accepted{{"-t", "s2", "-r", "8000", "-c", "2", "-B", "a.s2", "-n"},
                 "Endian Type    : big\n"},
        Accepted{{"-t", "s2", "-r", "8000", "-c", "2", "--endian", "swap", "a.s2", "-n"},
                 "Endian Type    : big\n"},
        Accepted{{"-t", "s2", "-r", "8000", "-c", "2", "-L", "a.s2", "-n"},
                 "Endian Type    : little\n"},
        Accepted{{"-t", "s2", "-r", "8000", "-X", "-N", "a.s2", "-n"},
                 "Reverse Nibbles: yes\nReverse Bits   : yes\n"},
        Accepted{{"-v", "0.5", "-t", "s2", "-r", "8000", "a.s2", "-n"},
                 "Level adjust   : 0.5 (linear gain)\n"},
        Accepted{{"-v", "-1", "-t", "s2", "-r", "8000", "a.s2", "-n"},
                 "INFO nyk: Volume adjustment is negative; this will result in a phase change"},
        Accepted{{"-t", "wav", "-n", "-n"}, "WARN nyk: ignoring `-t wav'."},
        Accepted{{"--magic", "-n", "-n"}, "WARN nyk: this build of NyK does not include `magic'"},
        Accepted{{"-n", "--comment", "kept", "--add-comment", "x=y", "-C", "3", "-n"},
                 "Input File     : '' (null)"},
        Accepted{{"-mMT",
                  "-D",
                  "-G",
                  "--norm=-3",
                  "-R",
                  "-S",
                  "-q",
                  "--clobber",
                  "--no-clobber",
                  "--interactive",
                  "--single-threaded",
                  "--multi-threaded",
                  "--play-rate-arg",
                  "-v",
                  "--plot",
                  "octave",
                  "--replay-gain",
                  "album",
                  "--temp",
                  ".",
                  "--output",
                  "x",
                  "--combine",
                  "mix-power",
                  "--dft-min",
                  "12",
                  "-n",
                  "-n",
                  "-n"},
                 "Input File     : '' (null)"},
        Accepted{{"-n", "--null"}, "Input File     : '' (null)"}),
    [](const ::testing::TestParamInfo<Accepted>& param) { return words_name(param.param.args); });

/* --- NYK_OPTS ---------------------------------------------------------- */

RunResult with_env_opts(const std::string& value, const std::vector<std::string>& args)
{
    // This calls run_nyk directly and sets the time limit itself, because nyk() would remove the
    // very variable under test.
    RunOptions opts;
    opts.env = {"NYK_OPTS=" + value};
    opts.timeout_seconds = 60;
    return run_nyk(args, opts);
}

TEST(EnvOpts, RaisesVerbosityBeforeTheCommandLine)
{
    RunResult r = with_env_opts("-V4", {"-q", "-n", "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The message is at the information level, so its presence already shows that -V4 from the
    // variable took effect.
    EXPECT_NE(r.err.find("INFO nyk: using NYK_OPTS=-V4"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(std::string(version_text) + "\n"), std::string::npos);
    EXPECT_NE(r.err.find("\narch:     "), std::string::npos) << "banner details at -V4";
    /* The command line still has the last word. */
    RunResult quiet = with_env_opts("-V4", {"-V1", "-q", "-n", "-n"});
    // -V1 silences everything, the notice about NYK_OPTS included, so that notice must wait until
    // the command line has been read too.
    EXPECT_EQ(quiet.err, "");
}

TEST(EnvOpts, FileOptionsApplyToTheFirstFile)
{
    // The variable's -r lands on the first -n, the input. The 8000 comes after that file and
    // belongs to the output, which the shortcut doesn't describe, so 12345 is the rate to be seen.
    RunResult r = with_env_opts("-r 12345", {"-q", "-V3", "-n", "-r", "8000", "-n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Sample Rate    : 12345\n"), std::string::npos) << r.err;
}

TEST(EnvOpts, SpecialFilesAreRefused)
{
    // The second value puts a harmless option first, which shows that later words are checked as
    // well.
    for (const char* value : {"-n", "-V3 -d", "--pipe", "--null"}) {
        RunResult r = with_env_opts(value, {"-q", "-n", "-n"});
        EXPECT_EQ(r.status, 1) << value;
        EXPECT_NE(r.err.find("FAIL nyk: invalid option for NYK_OPTS"), std::string::npos)
            << value << ": " << r.err;
    }
}

/* The words of NYK_OPTS are split like a shell line; the rate message shows
 * the word exactly as it came out. */
TEST(EnvOpts, WordSplitting)
{
    // Inside double quotes a backslash escapes a quote but stays before an ordinary letter: "a\"b"
    // gives a"b, while "a\b" keeps its backslash. Inside single quotes it is always kept. Pieces
    // that touch join into one word, so a"b c"d is "ab cd". A pair of empty quotes is a word of
    // length zero, an open quote runs to the end, and a last lone backslash is kept.
    struct Case {
        const char* value;
        const char* word;
    } cases[] = {
        {"-r 'a b'", "a b"},
        {"-r \"a b\"", "a b"},
        {"-r a\\ b", "a b"},
        {"-r \"a\\\"b\"", "a\"b"},
        {"-r \"a\\b\"", "a\\b"},
        {"-r 'a\\b'", "a\\b"},
        {"-r 'a\"b'", "a\"b"},
        {"-r \"a'b\"", "a'b"},
        {"-r a\\\\b", "a\\b"},
        {"-r ab\\", "ab\\"},
        {"  -r\t x  ", "x"},
        {"-r a\"b c\"d", "ab cd"},
        {"-r a\\'b", "a'b"},
        {"-r ''", ""},
        {"-r 'unterminated x", "unterminated x"},
    };
    // No expected word is a valid rate, so the run stops at -r and quotes the word it was given. A
    // word that read as a number would be accepted and leave nothing to compare.
    for (const Case& c : cases) {
        RunResult r = with_env_opts(c.value, {"-n", "-n"});
        EXPECT_EQ(r.status, 1) << c.value;
        // The quote marks of the message enclose the word on both sides, so a lost or an extra
        // character at either end makes the search fail.
        EXPECT_NE(r.err.find(std::string("FAIL nyk: Rate value `") + c.word +
                             "' is not a positive number"),
                  std::string::npos)
            << c.value << " -> " << r.err;
    }
}

/* --- effects chains ---------------------------------------------------- */

/* The parsed chains are listed at debug level before processing starts.
 * The effect names used here exist in every build; the run itself may end
 * as the processing decides, only the parse is checked. */
std::vector<std::string> parsed_chains(const RunResult& r)
{
    std::vector<std::string> chains;
    std::istringstream in(r.err);
    std::string line;
    // These lines appear at -V4 and above, so a run at a lower level yields an empty list. Only
    // the part after the tag is returned: the chain's number, a colon and its effects, as in "0:
    // trim 0 0.05".
    const std::string tag = "DBUG nyk: user effects chain ";
    while (std::getline(in, line)) {
        size_t at = line.find(tag);
        if (at != std::string::npos)
            chains.push_back(line.substr(at + tag.size()));
    }
    return chains;
}

// Like the chains this is a debug line, so false means something only for runs at -V4.
bool numbered(const RunResult& r)
{
    return r.err.find("DBUG nyk: numbered output files") != std::string::npos;
}

TEST(Chains, ColonsNewfileAndArguments)
{
    // trim is the one effect used here that does real work, and a build without it would fail the
    // comparison below for a misleading reason.
    ASSERT_TRUE(has_effect("trim"));
    TempDir dir;
    std::string a = make_s16(dir, "a.s2", 800);
    RunResult r =
        nyk({"-q", "-V4", a, "-n", "trim", "0", "0.05", ":", "newfile", ":", "trim", "10"});
    // The colons around newfile add no empty chains: five parts of the command line, two of them
    // colons, become three chains.
    EXPECT_EQ(parsed_chains(r),
              (std::vector<std::string>{"0: trim 0 0.05", "1: newfile", "2: trim 10"}))
        << r.err;
    EXPECT_TRUE(numbered(r));
}

TEST(Chains, SplitIntoChainsOnTheCommandLine)
{
    TempDir dir;
    std::string a = make_s16(dir, "a.s2", 800);
    // newfile and restart form a chain of their own even without colons. Two colons in a row count
    // as one, but a colon or restart at the end opens a last, empty chain. Without a colon the
    // next effect name starts another effect in the same chain, shown after a comma, while "-x" is
    // a plain argument. Names are listed as typed, so OUTPUT stays in capitals. newfile turns on
    // numbered outputs; restart doesn't.
    struct Case {
        std::vector<std::string> effects;
        std::vector<std::string> chains;
        bool numbered;
    } cases[] = {
        {{"input", "1", "2", ":", "newfile", ":", "output", "10"},
         {"0: input 1 2", "1: newfile", "2: output 10"},
         true},
        {{"input", "newfile", "output"}, {"0: input", "1: newfile", "2: output"}, true},
        {{"input", "restart"}, {"0: input", "1: restart", "2: (empty)"}, false},
        {{"input", ":"}, {"0: input", "1: (empty)"}, false},
        {{"input", ":", ":", "OUTPUT", "x"}, {"0: input", "1: OUTPUT x"}, false},
        {{"input", "-x", "output", "input"}, {"0: input -x, output, input"}, false},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"-V4", a, "-n"};
        args.insert(args.end(), c.effects.begin(), c.effects.end());
        RunResult r = nyk(args);
        EXPECT_EQ(parsed_chains(r), c.chains) << r.err;
        EXPECT_EQ(numbered(r), c.numbered) << r.err;
    }
}

/* A word naming an effect ends the file list, so no file is called that. */
TEST(Chains, EffectNameEndsTheFileList)
{
    TempDir dir;
    std::string a = make_s16(dir, "a.s2", 800);
    // "input" is an effect name, so the "-n" behind it becomes its argument instead of the output
    // file. One file remains, which is too few.
    RunResult r = nyk({"-V4", a, "input", "-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FAIL nyk: Not enough input filenames specified"), std::string::npos);
}

class EffectsFile : public ::testing::Test
{
  protected:
    // dir has to be declared before input, because members are initialised in this order and input
    // is made inside the folder.
    TempDir dir;
    std::string input = make_s16(dir, "a.s2", 800);

    RunResult run_with(const std::string& content)
    {
        std::string path = dir.file("effects.txt");
        write_file(path, content);
        // The command line carries a chain of its own, "input ignored". The tests compare the
        // whole list of chains, so any trace of it beside or instead of the file's chains makes
        // them fail.
        return nyk({"-V4", "--effects-file", path, input, "-n", "input", "ignored"});
    }
};

TEST_F(EffectsFile, EveryLineIsAChainAndReplacesTheCommandLine)
{
    // Blank lines make no chain, but a file with nothing else still gives one empty chain. A line
    // end after newfile followed by a colon counts as a single separation. Unlike on the command
    // line, restart at the end leaves no empty chain behind, while a colon on the last line does.
    // The carriage return of a "\r\n" ending isn't part of the last word, and quotes group words
    // but aren't shown in the listing.
    struct Case {
        const char* content;
        std::vector<std::string> chains;
        bool numbered;
    } cases[] = {
        {"input 1 2\noutput \"a b\"\n", {"0: input 1 2", "1: output a b"}, false},
        {"\n   \ninput\n\n", {"0: input"}, false},
        {"newfile\n:\nrestart\n", {"0: newfile", "1: restart"}, true},
        {"input\n:\n", {"0: input", "1: (empty)"}, false},
        {":\n", {"0: (empty)"}, false},
        {"\n", {"0: (empty)"}, false},
        {"input : output\n", {"0: input", "1: output"}, false},
        {"input\r\n", {"0: input"}, false},
    };
    for (const Case& c : cases) {
        RunResult r = run_with(c.content);
        EXPECT_NE(r.err.find("INFO nyk: Reading effects from file `"), std::string::npos);
        EXPECT_EQ(parsed_chains(r), c.chains) << c.content << r.err;
        EXPECT_EQ(numbered(r), c.numbered) << c.content;
    }
}

TEST_F(EffectsFile, LongLinesAreRead)
{
    std::string line = "input";
    // The numbers 0 to 699, each with a blank before it, bring the line to 2695 characters: 5 for
    // "input", then 20, 270 and 2400. It must come through in one piece.
    for (int i = 0; i < 700; ++i)
        line += " " + std::to_string(i);
    RunResult r = run_with(line + "\n");
    // This has to stop the test when it fails, since the next statement reads element 0, which an
    // empty list doesn't have.
    ASSERT_EQ(parsed_chains(r).size(), 1u) << r.err;
    EXPECT_EQ(parsed_chains(r)[0], "0: " + line);
}

TEST_F(EffectsFile, NotATextFile)
{
    // 1023 characters without a line end, and twice that in the loop below. Length by itself is no
    // error, as the test before shows; here the last line isn't ended.
    std::string filled(1023, ' ');
    filled.replace(0, 5, "input");
    // The contents lack a final line end or hold a zero byte. The explicit length 7 is needed for
    // the latter, since a string built from the bare literal would stop at the zero byte.
    for (const std::string& content : {std::string("input\noutput"), std::string("input\n:"),
                                       std::string("in\0put\n", 7), filled, filled + filled}) {
        RunResult r = run_with(content);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("' (not a text file?)"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("FAIL nyk: Error reading effects file `"), std::string::npos);
        // A file that is refused must leave no chains at all, not even those from its good first
        // line.
        EXPECT_TRUE(parsed_chains(r).empty());
    }
}

TEST_F(EffectsFile, FirstWordMustNameAnEffect)
{
    // The first line is valid, so the check must reach later lines as well. On the command line an
    // unknown word before the effects would be taken for a file name; in an effects file there is
    // nothing else it could be.
    RunResult r = run_with("input\nno_such_effect 1 2\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FAIL nyk: Cannot find an effect called `no_such_effect'."),
              std::string::npos)
        << r.err;
}

TEST_F(EffectsFile, ADirectoryIsNotReadable)
{
    // The message is the one for reading, not "Cannot open effects file": on Linux a directory can
    // be opened like a file and fails at the first read.
    RunResult r = nyk({"--effects-file", dir.path(), input, "-n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FAIL nyk: Error reading effects file `" + dir.path() + "'"),
              std::string::npos)
        << r.err;
}

/* --- file lists -------------------------------------------------------- */

TEST(FileList, GlobbingAndNoGlob)
{
    TempDir dir;
    make_s16(dir, "g1.s2", 100);
    make_s16(dir, "g2.s2", 100);
    RunOptions opts;
    opts.cwd = dir.path();
    // Three pattern forms that match the same two files: a star, a list in braces and a set in
    // brackets.
    for (const char* pattern : {"g*.s2", "g{1,2}.s2", "g[12].s2"}) {
        RunResult r = nyk({"-q", "-V3", "-c", "1", pattern, "-n"}, opts);
        EXPECT_EQ(r.status, 0) << pattern << r.err;
        size_t first = r.err.find("Input File     : 'g1.s2'");
        EXPECT_NE(first, std::string::npos) << pattern << r.err;
        // The search starts where the first name was found, so the files must come in sorted
        // order. When the first is missing, the start is npos and this check fails too.
        EXPECT_NE(r.err.find("Input File     : 'g2.s2'", first), std::string::npos) << pattern;
    }
    // With --no-glob the pattern is taken as a literal name. No such file exists, so opening fails
    // with status 2.
    RunResult r = nyk({"-q", "--no-glob", "g*.s2", "-n"}, opts);
    EXPECT_EQ(r.status, 2);
    /* No match leaves the word as it is. */
    r = nyk({"-q", "h*.s2", "-n"}, opts);
    EXPECT_EQ(r.status, 2);
}

/* Names found in a directory are files even when they look like a shell
 * command, a URL or standard input. */
TEST(FileList, GlobResultsNeverReachTheShell)
{
    TempDir dir;
    make_s16(dir, "|touch pwned;.s2", 100);
    make_s16(dir, "http:x.s2", 100);
    RunOptions opts;
    // A command started by the program would run in this folder and leave its file there, which is
    // where the last check looks.
    opts.cwd = dir.path();
    // The bar stands in brackets because a word that begins with "|" is a command to read from.
    // The type is repeated because file options apply to the file that follows them.
    RunResult r = nyk({"-q", "-V3", "-t", "s2", "[|]*.s2", "-t", "s2", "http*.s2", "-n"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    // The "./" in front is what keeps the name a file: it no longer begins with a bar or with
    // "http:". The name in the description shows that it was added.
    EXPECT_NE(r.err.find("Input File     : './|touch pwned;.s2'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Input File     : './http:x.s2'"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(dir.file("pwned")));
}

TEST(FileList, PlaylistEntriesAreFiles)
{
    TempDir dir;
    make_s16(dir, "a.s2", 8000);
    make_s16(dir, "b.s2", 4000);
    write_file(dir.file("list.m3u"), "# a comment\na.s2\nb.s2\n");
    // The second entry has the form of a command. It must be opened as a file of that name, which
    // doesn't exist.
    write_file(dir.file("bad.m3u"), "a.s2\n|touch pwned\n");
    RunOptions opts;
    opts.cwd = dir.path();
    RunResult r = nyk({"-q", "-V3", "list.m3u", "-n"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Input File     : 'a.s2'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Input File     : 'b.s2'"), std::string::npos) << r.err;

    // The converter gives up when one of its inputs can't be opened and returns 2.
    RunResult bad = nyk({"-q", "bad.m3u", "-n"}, opts);
    EXPECT_EQ(bad.status, 2);
    // nyki goes on after a failure: the good entry still prints its 8000 samples, and status 1 is
    // the count of failed files.
    RunResult info = personality("nyki", {"-s", "bad.m3u"}, opts);
    EXPECT_EQ(info.out, "8000\n");
    EXPECT_EQ(info.status, 1);
    EXPECT_FALSE(file_exists(dir.file("pwned")));

    RunResult total = personality("nyki", {"-s", "-T", "list.m3u"}, opts);
    EXPECT_EQ(total.out, "12000.000000\n");

    /* "-" in a list names a file, not standard input. */
    write_file(dir.file("-"), wav16_header(8000, 1, 4000) + std::string(4000, '\0'));
    write_file(dir.file("dash.m3u"), "-\n");
    // Standard input gets different data, without a header. If "-" were read from there, the
    // result could not be the 2000 samples that the file's header states: 4000 bytes at two bytes
    // each.
    opts.input = std::string(64000, '\0');
    RunResult dash = personality("nyki", {"-s", "dash.m3u"}, opts);
    EXPECT_EQ(dash.out, "2000\n") << dash.err;
    // The description shows the name with "./" in front, the same treatment that found names get
    // in the test above.
    RunResult played = nyk({"-V3", "dash.m3u", "-n"}, opts);
    EXPECT_NE(played.err.find("Input File     : './-'"), std::string::npos) << played.err;
}

/* Comments travel to the output, whose description at -V3 lists them. */
TEST(FileList, CommentsForTheOutput)
{
    TempDir dir;
    make_s16(dir, "a.s2", 800);
    // The text mixes three line endings, "\r\n", "\n" and a lone "\r", has an empty line and no
    // line end after the last comment. Three comments must come out, and the empty line must not
    // become a fourth.
    write_file(dir.file("c.txt"), "first line\r\n\nsecond=2\rthird");
    RunOptions opts;
    opts.cwd = dir.path();
    RunResult r = nyk({"-q", "-V3", "-c", "1", "a.s2", "--comment-file", "c.txt", "out.s2"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Output File    : 'out.s2'"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Comments       : \nfirst line\nsecond=2\nthird\n"), std::string::npos)
        << r.err;

    r = nyk({"-q", "-V3", "-c", "1", "a.s2", "--add-comment", "k=v", "out.s2"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    // A single comment is shown on one line in quotes, while several are listed below the heading
    // "Comments". Scripts that read the description meet both forms.
    EXPECT_NE(r.err.find("Comment        : 'k=v'\n"), std::string::npos) << r.err;

    // The folder itself is given as the comment file. The error is again the one for reading, not
    // for opening.
    r = nyk({"-q", "-c", "1", "a.s2", "--comment-file", ".", "out.s2"}, opts);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("FAIL nyk: Error reading comment file `.'"), std::string::npos) << r.err;
}

/* --- help and version -------------------------------------------------- */

TEST(Help, UsageText)
{
    RunResult r = nyk({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The banner begins with the path by which the program was started, and the usage must follow
    // after one empty line.
    EXPECT_EQ(r.out.rfind(nyk_path() + ":      " + version_text + "\n\nUsage summary: ", 0), 0u);
    // Pieces that span several lines check order and spacing as well as words. For example, the
    // playlist formats must be followed directly by the device drivers.
    for (const char* line :
         {"\nSPECIAL FILENAMES (infile, outfile):\n-                        Pipe/redirect",
          "\nSPECIAL FILENAMES (infile only):\n\"|program [options] ...\" Pipe input from external "
          "program (where supported)\n",
          "\n\nGLOBAL OPTIONS (gopts) (can be specified at any point before the first effect):\n",
          "\n-M, --combine merge      Merge multiple input files (instead of concatenating)\n"
          "--multi-threaded         Enable parallel effects channels processing\n"
          "--norm                   Guard (see --guard) & normalise\n",
          "\n--no-glob                Don't `glob' wildcard match the following filename\n\n"
          "AUDIO FILE FORMATS:",
          "\nPLAYLIST FORMATS: m3u pls\nAUDIO DEVICE DRIVERS:",
          "\n  * Deprecated effect    + Experimental effect    # LibNyK-only effect\n"
          "EFFECT OPTIONS (effopts): effect dependent; see --help-effect\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    // This build accepts --magic with a warning but leaves it out of its help.
    EXPECT_EQ(r.out.find("--magic"), std::string::npos);

    /* The URL line lines its text up with the others. */
    std::string url = line_starting(r.out, "http");
    // Descriptions start at column 25, counted from 0: "--multi-threaded" has 16 characters and is
    // followed by 9 blanks. The line for URLs is held to the same column.
    EXPECT_EQ(url.find("Use the given URL"), 25u) << url;

    RunResult shortform = nyk({"-h"});
    EXPECT_EQ(shortform.out, r.out);
}

TEST(Help, BannerOnlyBelowVerbosityThree)
{
    RunResult r = nyk({"-V3", "-h"});
    EXPECT_EQ(r.status, 0);
    // At this level the text on standard output starts with the usage itself, with no version line
    // ahead of it.
    EXPECT_EQ(r.out.rfind("Usage summary: ", 0), 0u) << r.out.substr(0, 200);
}

TEST(Help, FormatListIsSortedAndHasNoDevices)
{
    RunResult r = nyk({"--help"});
    std::string line = line_starting(r.out, "AUDIO FILE FORMATS:");
    std::istringstream in(line.substr(strlen("AUDIO FILE FORMATS:")));
    std::vector<std::string> names;
    for (std::string n; in >> n;)
        names.push_back(n);
    // An empty list counts as sorted, so without this check a lost format line would pass the next
    // one.
    ASSERT_FALSE(names.empty());
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // Other names of a handler are listed too: s16 and sw belong to s2, as the format help below
    // shows.
    for (const char* expected : {"raw", "s2", "s16", "sw", "u8", "f4", "sln"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    // The null handler and the sound devices aren't file formats and must not appear in this list.
    for (const std::string& n : names) {
        EXPECT_NE(n, "null");
        EXPECT_NE(n, "alsa");
        EXPECT_EQ(n.find('/'), std::string::npos);
    }
}

TEST(Help, Version)
{
    RunResult r = nyk({"--version"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, nyk_path() + ":      " + version_text + "\n");
    EXPECT_EQ(r.err, "");
    /* The details come at -V4 and above. */
    RunResult v = nyk({"-V4", "--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_NE(v.out.find("\nuname:    "), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("\narch:     "), std::string::npos) << v.out;
}

TEST(Help, Effect)
{
    RunResult all = nyk({"--help-effect", "all"});
    // Help on one effect or format ends with status 1 even when it is found, unlike --help and
    // --version, which end with 0.
    EXPECT_EQ(all.status, 1);
    EXPECT_NE(all.out.find(std::string(version_text) + "\n\nEffect usage:\n\n"), std::string::npos)
        << all.out;
    // "input" takes no arguments, so a blank follows its name with nothing after it. The quote
    // marks and the three line ends are part of the expected text.
    EXPECT_NE(all.out.find("\ninput \n\n`input' is libNyK-only\n\n\n"), std::string::npos)
        << all.out;
    EXPECT_NE(all.out.find("\noutput \n\n`output' is libNyK-only\n\n\n"), std::string::npos);

    RunResult one = nyk({"--help-effect", "output"});
    EXPECT_EQ(one.status, 1);
    EXPECT_NE(one.out.find("Effect usage:\n\noutput \n"), std::string::npos) << one.out;
    EXPECT_EQ(one.out.find("\ninput \n"), std::string::npos);

    /* Found ignoring case, but listed only under its exact name. */
    RunResult upper = nyk({"--help-effect", "OUTPUT"});
    EXPECT_EQ(upper.status, 1);
    // From the heading to the end nothing but the heading may follow, which shows that the
    // differently written name produced no entry and no error either.
    EXPECT_EQ(upper.out.substr(upper.out.find("Effect usage:")), "Effect usage:\n\n");

    RunResult none = nyk({"--help-effect", "nosuch"});
    EXPECT_EQ(none.status, 1);
    // An unknown name is answered with the list of effects, so the user can pick a valid one. The
    // # after input and output below marks effects for library use.
    EXPECT_NE(none.out.find("Cannot find an effect called `nosuch'.\nEFFECTS:"), std::string::npos)
        << none.out;
    EXPECT_NE(none.out.find(" input#"), std::string::npos);
    EXPECT_NE(none.out.find(" output#"), std::string::npos);
}

TEST(Help, Format)
{
    RunResult s2 = nyk({"--help-format", "s2"});
    EXPECT_EQ(s2.status, 1);
    EXPECT_NE(s2.out.find("\nFormat: s2\nDescription: Raw audio\nAlso handles: s16 sw\n"
                          "Reads: yes\nWrites:\n  16-bit Signed Integer PCM (16-bit precision)\n"),
              std::string::npos)
        << s2.out;

    // The name is found whatever its case, and the entry shows the handler's own spelling. Limits
    // on channels and rate are listed when the handler has them.
    RunResult sln = nyk({"--help-format", "SLN"});
    EXPECT_NE(sln.out.find("\nFormat: sln\nDescription: Asterisk PBX headerless format\n"
                           "Channels restricted to: mono\nSample-rate restricted to: 8000\n"),
              std::string::npos)
        << sln.out;

    RunResult raw = nyk({"--help-format", "raw"});
    // Precision is that of the sample values and not the storage size: 32-bit floating point
    // counts as 25 bits, and 8-bit u-law as 14.
    EXPECT_NE(raw.out.find("  32-bit Floating Point PCM (25-bit precision)\n"), std::string::npos)
        << raw.out;
    EXPECT_NE(raw.out.find("   8-bit u-law (14-bit precision)\n"), std::string::npos);

    RunResult all = nyk({"--help-format", "all"});
    EXPECT_EQ(all.status, 1);
    EXPECT_NE(all.out.find("\nFormat: raw\n"), std::string::npos);
    // The entries come in sorted order, so raw stands before s1.
    EXPECT_LT(all.out.find("\nFormat: raw\n"), all.out.find("\nFormat: s1\n"));
    // The null handler is left out here, as it is in the format list of --help.
    EXPECT_EQ(all.out.find("\nFormat: null\n"), std::string::npos);

    RunResult none = nyk({"--help-format", "nosuch"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.out.find("Cannot find a format called `nosuch'.\nAUDIO FILE FORMATS:"),
              std::string::npos)
        << none.out;
}

/* --- file information -------------------------------------------------- */

TEST(Nyki, FullDescriptionOfAHeaderlessFile)
{
    TempDir dir;
    std::string a = make_s16(dir, "a.s2", 8000);
    RunOptions opts;
    opts.cwd = dir.path();
    RunResult r = personality("nyki", {"a.s2"}, opts);
    EXPECT_EQ(r.status, 0);
    // One second of sound: 8000 samples of 2 bytes are 16.0k, and 8000 times 16 bits are 128k per
    // second. A second is 75 CD sectors, marked with "~" because the rate isn't the 44100 Hz of a
    // CD.
    EXPECT_EQ(r.out, "\nInput File     : 'a.s2'\n"
                     "Channels       : 1\n"
                     "Sample Rate    : 8000\n"
                     "Precision      : 16-bit\n"
                     "Duration       : 00:00:01.00 = 8000 samples ~ 75 CDDA sectors\n"
                     "File Size      : 16.0k\n"
                     "Bit Rate       : 128k\n"
                     "Sample Encoding: 16-bit Signed Integer PCM\n"
                     "\n");
}

TEST(Nyki, Properties)
{
    TempDir dir;
    std::string a = make_s16(dir, "a.s2", 8000);
    // The options print a bare value and a line end, with no label, which is what scripts rely on.
    // -b is the stored size and -p the precision, equal for this encoding. -a prints nothing at
    // all for a file without comments, not even an empty line.
    struct Case {
        const char* option;
        const char* out;
    } cases[] = {{"-t", "s2\n"},
                 {"-r", "8000\n"},
                 {"-c", "1\n"},
                 {"-s", "8000\n"},
                 {"-d", "00:00:01.00\n"},
                 {"-D", "1.000000\n"},
                 {"-b", "16\n"},
                 {"-B", "128k\n"},
                 {"-p", "16\n"},
                 {"-e", "Signed Integer PCM\n"},
                 {"-a", ""}};
    for (const Case& c : cases) {
        RunResult r = personality("nyki", {c.option, a});
        EXPECT_EQ(r.status, 0) << c.option;
        EXPECT_EQ(r.out, c.out) << c.option;
    }
    /* The last property given wins. */
    EXPECT_EQ(personality("nyki", {"-r", "-c", a}).out, "1\n");
}

/* Scripts read rates: a whole number prints whole at any size (the DSD
 * rates included), in nyki's properties, its description and the chain
 * report; other rates keep their fraction. */
TEST(Nyki, WholeRatesPrintWhole)
{
    TempDir dir;
    const std::string dsd = dir.file("dsd-rate.wav");
    // 2822400 has seven digits, one more than C's %g keeps by default, so such a format would turn
    // it into 2.8224e+06. The data is 2822 samples of two bytes.
    write_file(dsd, wav16_header(2822400, 1, 2 * 2822) + std::string(2 * 2822, '\0'));
    EXPECT_EQ(personality("nyki", {"-r", dsd}).out, "2822400\n");
    EXPECT_NE(personality("nyki", {dsd}).out.find("Sample Rate    : 2822400\n"), std::string::npos);
    // An effect keeps the information shortcut from ending the run, since the chain report comes
    // later.
    RunResult chain = nyk({"-V3", dsd, "-n", "trim", "0", "10s"});
    EXPECT_EQ(chain.status, 0) << chain.err;
    EXPECT_NE(chain.err.find("effects chain: input      2822400Hz  1 channels"), std::string::npos)
        << chain.err;
    std::string a = make_s16(dir, "a.s2", 800);
    // The fraction must survive on its way through the option, the description and the chain
    // report.
    RunResult odd = nyk({"-V3", "-r", "44100.5", a, "-n", "trim", "0", "10s"});
    EXPECT_NE(odd.err.find("Sample Rate    : 44100.5\n"), std::string::npos) << odd.err;
    EXPECT_NE(odd.err.find("effects chain: input      44100.5Hz"), std::string::npos) << odd.err;
}

TEST(Nyki, Totals)
{
    TempDir dir;
    std::string a = make_s16(dir, "a.s2", 8000);
    std::string b = make_s16(dir, "b.s2", 4000);
    // A headerless file without data has no length to state, which is what the total with three
    // files below depends on.
    std::string empty = make_s16(dir, "empty.s2", 0);

    EXPECT_EQ(personality("nyki", {"-s", "-T", a, b}).out, "12000.000000\n");
    EXPECT_EQ(personality("nyki", {"-D", "-T", a, b}).out, "1.500000\n");
    EXPECT_EQ(personality("nyki", {"-d", "-T", a, b}).out, "00:00:01.50\n");
    // One file of no length makes the whole sum 0, although the other two have 12000 samples. It
    // is printed as a plain 0, without the decimals of a real total.
    EXPECT_EQ(personality("nyki", {"-s", "-T", a, empty, b}).out, "0\n");
    EXPECT_EQ(personality("nyki", {"-s", a, b}).out, "8000\n4000\n");

    // Rates can't be added up, so -T is dropped with a warning and the run still succeeds.
    RunResult r = personality("nyki", {"-r", "-T", a});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "8000\n");
    EXPECT_NE(r.err.find("nyki: ignoring -T; n/a with other given option"), std::string::npos);

    // The full description adds the total by itself, without -T, when there is more than one file.
    // A single file has no such line.
    RunResult full = personality("nyki", {a, b});
    EXPECT_NE(full.out.find("\nTotal Duration of 2 files: 00:00:01.50\n"), std::string::npos)
        << full.out;
    RunResult single = personality("nyki", {a});
    EXPECT_EQ(single.out.find("Total Duration"), std::string::npos);
}

TEST(Nyki, FailuresAreCountedAndTheRestShown)
{
    TempDir dir;
    std::string a = make_s16(dir, "a.s2", 8000);
    RunResult r = personality("nyki", {"-s", dir.file("missing.s2"), a, dir.file("gone.s2")});
    // For nyki the status is the number of files that failed, here two. The good file between them
    // is still shown, so a failure doesn't end the run.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "8000\n");

    RunResult bad = personality("nyki", {"-Z", a});
    EXPECT_EQ(bad.status, 1);
    // A wrong option puts the usage on standard output, the same text as a call without arguments,
    // but with status 1 instead of 0.
    EXPECT_NE(bad.out.find("Usage: nyki"), std::string::npos);
    RunResult question = personality("nyki", {"-?", a});
    EXPECT_EQ(question.status, 1);

    RunResult verbosity = personality("nyki", {"-Vx", a});
    EXPECT_EQ(verbosity.status, 1);
    EXPECT_NE(verbosity.err.find("FAIL nyk: Verbosity value `x' is not a non-negative integer"),
              std::string::npos)
        << verbosity.err;
}

/* Durations from sparse 8-bit files at the default 8 kHz: nothing is read,
 * the size alone gives the length. */
TEST(Nyki, DurationText)
{
    TempDir dir;
    // One byte is one sample, so bytes divided by 8000 give seconds: 29804000 are 3725.5 s, or 1 h
    // 2 min 5.5 s. The second size is above 2^31, beyond a signed 32-bit number, and needs three
    // digits for the hours. 479992 bytes are 59.999 s, which must round up to a full minute and
    // never show as 60 seconds. 8 bytes are a millisecond and round to zero.
    struct Case {
        uint64_t bytes;
        const char* text;
    } cases[] = {
        {29804000, "01:02:05.50\n"},       /* 3725.5 s */
        {2880000000ull, "100:00:00.00\n"}, /* 100 hours */
        {479992, "00:01:00.00\n"},         /* 59.999 s carries into the minutes */
        {8, "00:00:00.00\n"},
    };
    for (const Case& c : cases) {
        std::string path = dir.file("long.u8");
        // Writing nothing cuts the file to zero bytes, so that no size is left over from the round
        // before. Growing it afterwards allocates no data where the file system supports holes.
        write_file(path, "");
        std::error_code ec;
        std::filesystem::resize_file(path, c.bytes, ec);
        // A file system may refuse a file of nearly 3 GB, which says nothing about the program.
        if (ec)
            GTEST_SKIP() << "cannot make a sparse file here: " << ec.message();
        RunResult r = personality("nyki", {"-d", path});
        EXPECT_EQ(r.out, c.text) << c.bytes;
    }
}

TEST(Info, HandlerNameWhenTheExtensionDoesNotSayIt)
{
    TempDir dir;
    // Each file gets as many samples as its rate, so both last exactly one second and the sector
    // texts can be compared. At 44100 Hz the 75 sectors are exact and shown with "=", at 48000 Hz
    // with "~".
    make_s16(dir, "x.dat", 44100);
    make_s16(dir, "y.s2", 48000);
    RunOptions opts;
    opts.cwd = dir.path();
    RunResult r = nyk(
        {"-q", "-V3", "-t", "s2", "-r", "44100", "x.dat", "-t", "s2", "-r", "48k", "y.s2", "-n"},
        opts);
    EXPECT_EQ(r.status, 0) << r.err;
    // The type follows in brackets because ".dat" doesn't name the handler. For y.s2 the extension
    // says it, so nothing is added.
    EXPECT_NE(r.err.find("Input File     : 'x.dat' (s2)\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Duration       : 00:00:01.00 = 44100 samples = 75 CDDA sectors\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("Input File     : 'y.s2'\n"), std::string::npos);
    EXPECT_NE(r.err.find("Duration       : 00:00:01.00 = 48000 samples ~ 75 CDDA sectors\n"),
              std::string::npos);
    /* Below -V3 the shortcut says nothing at all. */
    RunResult quiet = nyk({"-q", "-t", "s2", "-r", "44100", "-c", "1", "x.dat", "-n"}, opts);
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out + quiet.err, "");
}

/* Standard input has no size, and an ignored length is no length: neither
 * gets a duration line. */
TEST(Info, NoDurationWithoutAKnownLength)
{
    TempDir dir;
    std::string a = make_s16(dir, "a.s2", 8000);
    RunResult ignored =
        nyk({"-q", "-V3", "--ignore-length", "-t", "s2", "-r", "8k", "-c", "1", a, "-n"});
    EXPECT_EQ(ignored.status, 0) << ignored.err;
    // This proves that the description was printed, without which the missing duration below would
    // mean nothing.
    EXPECT_NE(ignored.err.find("Sample Rate    : 8000\n"), std::string::npos) << ignored.err;
    EXPECT_EQ(ignored.err.find("Duration"), std::string::npos) << ignored.err;

    RunOptions opts;
    // The same bytes as in the first run, so the missing duration comes from the way they arrive
    // and not from their content.
    opts.input = read_file(a);
    RunResult piped = nyk({"-q", "-V3", "-t", "s2", "-r", "8k", "-c", "1", "-", "-n"}, opts);
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_NE(piped.err.find("Input File     : '-' (s2)\n"), std::string::npos) << piped.err;
    EXPECT_EQ(piped.err.find("Duration"), std::string::npos) << piped.err;
}

// The printed entry is searched for, since the exit status is 1 for known and unknown names alike.
// The name must be in the handler's own spelling.
bool has_format(const std::string& name)
{
    return nyk({"--help-format", name}).out.find("\nFormat: " + name + "\n") != std::string::npos;
}

/* A canonical 44-byte header over 16-bit PCM. */
std::string wav16(unsigned rate, unsigned channels, size_t frames)
{
    // The data takes frames times channels times 2 bytes, and the header states that size: 44100
    // stereo frames are 176400 bytes.
    std::string data = pack_s16le(gen_samples(frames, channels));
    return wav16_header(rate, channels, (uint32_t)data.size()) + data;
}

TEST(Wav, DescriptionAndHandlerName)
{
    if (!has_format("wav"))
        GTEST_SKIP() << "needs the WAV handler";
    TempDir dir;
    write_file(dir.file("x.wav"), wav16(44100, 2, 44100));
    // The same content under a name that doesn't give the type away, for the run with -t wav
    // below.
    write_file(dir.file("x.dat"), wav16(44100, 2, 44100));
    RunOptions opts;
    opts.cwd = dir.path();
    RunResult r = personality("nyki", {"x.wav"}, opts);
    EXPECT_EQ(r.status, 0) << r.err;
    // 176400 bytes of data and 44 of header show as 176k. 44100 frames of two 16-bit samples are
    // 1411200 bits a second, shown as 1.41M.
    EXPECT_EQ(r.out, "\nInput File     : 'x.wav'\n"
                     "Channels       : 2\n"
                     "Sample Rate    : 44100\n"
                     "Precision      : 16-bit\n"
                     "Duration       : 00:00:01.00 = 44100 samples = 75 CDDA sectors\n"
                     "File Size      : 176k\n"
                     "Bit Rate       : 1.41M\n"
                     "Sample Encoding: 16-bit Signed Integer PCM\n"
                     "\n");
    EXPECT_EQ(personality("nyki", {"-t", "x.wav"}, opts).out, "wav\n");

    RunResult dat = nyk({"-q", "-V3", "-t", "wav", "x.dat", "-n"}, opts);
    EXPECT_EQ(dat.status, 0) << dat.err;
    EXPECT_NE(dat.err.find("Input File     : 'x.dat' (wav)\n"), std::string::npos) << dat.err;
    EXPECT_NE(dat.err.find("Endian Type    : little\n"), std::string::npos) << dat.err;

    RunResult help = nyk({"--help-format", "wav"});
    EXPECT_EQ(help.status, 1);
    EXPECT_NE(help.out.find("\nFormat: wav\nDescription: Microsoft audio format\n"
                            "Also handles: wavpcm amb\nReads: yes\nWrites:\n"
                            "  16-bit Signed Integer PCM (16-bit precision)\n"),
              std::string::npos)
        << help.out;
}

/* ------------------------------------------------------------------------
 * Standard output that is a regular file.
 * ---------------------------------------------------------------------- */

/* Runs a shell line in dir with NYK standing for the program. */
RunResult shell(const TempDir& dir, const std::string& line)
{
    // These runs don't pass through nyk(), so the time limit and the removal of NYK_OPTS are set
    // here again. A real shell is needed because the tests are about how it opens standard output.
    RunOptions opts;
    opts.cwd = dir.path();
    opts.timeout_seconds = 60;
    // The path goes in as a variable, and the lines quote it as "$NYK", so a path with blanks in
    // it still works.
    opts.env = {"NYK=" + nyk_path()};
    opts.unset = {"NYK_OPTS"};
    return run({"sh", "-c", line}, opts);
}

uint32_t le32_at(const std::string& s, size_t at)
{
    uint32_t v = 0;
    // Text that is too short gives 0 instead of a read past its end, and the comparison in the
    // test then fails.
    if (s.size() >= at + 4)
        std::memcpy(&v, s.data() + at, 4);
    return v;
}

TEST(RegularFileStdout, IsPatchedAndLeftAtItsEndForWhatFollows)
{
    TempDir dir;
    write_file(dir.file("in.raw"), pack_s16le(gen_samples(8000, 1, 4)));
    // cat puts a pipe in front of the program. A redirected file would have a size from which the
    // length could be known at the start.
    const std::string piped = "cat in.raw | \"$NYK\" -t s16 -r 8000 -c 1 - -t wav -";
    /* The input's length is unknown until its end: only going back to the
     * header can state it. */
    RunResult r = shell(dir, piped + " > out.wav");
    // The shell reports the status of the last command in a pipeline, which is the program and not
    // cat.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("can't seek"), std::string::npos) << r.err;
    ASSERT_EQ(read_file(dir.file("out.wav")).size(), 44u + 16000);
    // In a header of 44 bytes the length of the data stands at offset 40. The right value there
    // shows that the program went back after the last sample.
    EXPECT_EQ(le32_at(read_file(dir.file("out.wav")), 40), 16000u);

    // The braces give both commands the same open file and so the same position. If the program
    // left it at the header after going back, "tail" would overwrite the beginning of the data.
    r = shell(dir, "{ " + piped + "; printf tail; } > then.wav");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string s = read_file(dir.file("then.wav"));
    EXPECT_EQ(s, read_file(dir.file("out.wav")) + "tail") << "what follows comes after";
}

TEST(RegularFileStdout, GivenPartWayOrForAppendingIsNeverSoughtBack)
{
    TempDir dir;
    write_file(dir.file("in.raw"), pack_s16le(gen_samples(8000, 1, 4)));
    const std::string piped = "cat in.raw | \"$NYK\" -t s16 -r 8000 -c 1 - -t wav -";
    // In the first line the output starts at offset 5 of a file that others have written to. In
    // the second the file is open for appending, where the system puts each write at the end
    // wherever the position is. Going back to a header at offset 0 would damage "hello" in one and
    // add a second header in the other.
    for (const std::string& line : {"{ printf hello; " + piped + "; } > out.wav",
                                    "printf hello > out.wav; " + piped + " >> out.wav"}) {
        SCOPED_TRACE(line);
        RunResult r = shell(dir, line);
        ASSERT_EQ(r.status, 0) << r.err;
        // The length in the header can't be completed here, and the program has to say so. The run
        // still counts as a success.
        EXPECT_NE(r.err.find("can't seek"), std::string::npos) << r.err;
        std::string s = read_file(dir.file("out.wav"));
        EXPECT_EQ(s.substr(0, 9), "helloRIFF");
        // The exact size, 5 bytes of "hello", 44 of header and 16000 of data, shows that nothing
        // was added at the end, and the check before it that the start is untouched.
        EXPECT_EQ(s.size(), 5u + 44 + 16000);
    }
}

} // namespace
