/* What a new user meets first: where the usage text goes, a mistyped effect
 * name, the manual pages and completion, machine-readable file information,
 * and converting a whole tree of files on every core. */
#include "nyk/nyk.h"
#include "nyk_test.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

using namespace nyk_test;

namespace
{

// The tests run the built program on small generated WAV files and look for fixed phrases in its
// output, and they hand the manual pages, the completion script and the JSON report to the tools
// that would really read them. The samples depend only on length, channels and seed, so expected
// audio is generated again instead of being stored. Each test works in its own temporary folder,
// or from the root folder when it only reads the documents in docs_dir. Tests that need man or GNU
// parallel skip themselves without it, while bash and python3 must be present.
const std::string docs_dir = NYK_BINARY_DIR;

bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Environment entries have the form NAME=value. With no second argument only the working folder is
// set.
RunOptions in_dir(const std::string& cwd, std::vector<std::string> env = {})
{
    RunOptions o;
    o.cwd = cwd;
    o.env = std::move(env);
    return o;
}

/* A short 16-bit stereo WAV file. */
std::string make_wav(const std::string& path, size_t frames, uint32_t seed = 1)
{
    const std::string raw = pack_s16le(gen_samples(frames, 2, seed));
    write_file(path, wav16_header(44100, 2, (uint32_t)raw.size()) + raw);
    return path;
}

TEST(Usage, AfterAMistakeOnlyStandardErrorHearsOfIt)
{
    TempDir dir;
    const std::string in = make_wav(dir.file("in.wav"), 100);
    // The output is named as standard output, so usage text printed there would end up inside the
    // audio.
    RunResult r = run_nyk({"--bad-option", in, "-t", "wav", "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "") << "standard output may be the audio stream";
    EXPECT_TRUE(contains(r.err, "Usage summary")) << r.err;

    r = run_nyk({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(contains(r.out, "Usage summary"));
    EXPECT_FALSE(contains(r.err, "Usage summary"));
}

TEST(Usage, AMistypedEffectIsNamed)
{
    TempDir dir;
    const std::string a = make_wav(dir.file("a.wav"), 100);
    // The word is no effect name, so it is read as one more file name, and the failure is that of
    // an input that can't be opened.
    RunResult r = run_nyk({a, dir.file("x.wav"), "gian", "3"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(contains(r.err, "can't open input file `gian'")) << r.err;
    EXPECT_TRUE(contains(r.err, "(an effect called `gain' exists)")) << r.err;

    /* The typo's arguments are taken for options or for file names that
     * fail to open before the typo does; the hint still comes. */
    struct typo_case {
        std::vector<std::string> words;
        int status;
        const char* effect;
    };
    // The status shows which stage failed. A word such as -3 is rejected as an option, which gives
    // 1; "trimm 0 1" has no such word, so the run gets as far as opening files and gives 2.
    const typo_case typos[] = {
        {{"gian", "-3"}, 1, "gain"},
        {{"gian", "-n", "-3"}, 1, "gain"},
        {{"trimm", "0", "1"}, 2, "trim"},
        {{"trimm", "-0", "1"}, 1, "trim"},
    };
    for (const typo_case& t : typos) {
        std::vector<std::string> argv = {a, dir.file("o.wav")};
        argv.insert(argv.end(), t.words.begin(), t.words.end());
        // Running in the temporary folder makes bare words such as gian, 0 and 1 resolve there, so
        // a file of that name where the tests were started can't change the result.
        r = run_nyk(argv, in_dir(dir.path()));
        EXPECT_EQ(r.status, t.status) << t.words[0] << " " << t.words[1];
        EXPECT_TRUE(contains(r.err, std::string("(an effect called `") + t.effect + "' exists)"))
            << t.words[0] << " " << t.words[1] << ": " << r.err;
    }

    /* An existing file of that name is the user's file, not a typo. */
    make_wav(dir.file("gian"), 10);
    r = run_nyk({"-q", a, dir.file("gian"), dir.file("x.wav")}, in_dir(dir.path()));
    EXPECT_FALSE(contains(r.err, "an effect called")) << r.err;

    /* A name far from every effect gets no hint. */
    r = run_nyk({a, "zzzzzz", dir.file("x.wav")});
    EXPECT_EQ(r.status, 2);
    // This looks for the bare word, so it rules out both the spelling hint and the message about
    // an effect the build lacks.
    EXPECT_FALSE(contains(r.err, "effect")) << r.err;

    // Which effects exist depends on the build, so the library is asked first. The first name it
    // doesn't know is tried and the loop ends; if it knows them all, nothing is checked here.
    for (const char* missing : {"reverb", "chorus", "flanger", "phaser", "spectrogram", "vad"})
        if (!nyk_find_effect(missing)) {
            r = run_nyk({a, missing, dir.file("x.wav")});
            EXPECT_TRUE(contains(r.err, std::string("`") + missing +
                                            "' is an effect that this build of NyK lacks"))
                << r.err;
            break;
        }
}

/* A format option before a headered input that contradicts the header
 * still wins, with one warning that says what the header said. */
TEST(Usage, AnOptionThatContradictsTheHeaderWarnsOnce)
{
    TempDir dir;
    const std::string wav = make_wav(dir.file("a.wav"), 4410);
    struct override_case {
        const char* type;
        std::vector<std::string> option;
        const char* said; /* the header's value, as the warning gives it */
        double rate;
        unsigned channels;
    };
    // In the first case a 44100 Hz file is read with -r 48000: the warning must quote 44100 and
    // the run must report 48000. Each type words its warning differently, hence the separate
    // texts.
    const override_case cases[] = {
        {"wav", {"-r", "48000"}, "(44100 Hz)", 48000, 2},
        {"wav", {"-c", "1"}, "(2 channels)", 44100, 1},
        {"aiff", {"-r", "48000"}, "(44100 Hz in the header)", 48000, 2},
        {"au", {"-c", "1"}, "(2 in the header)", 44100, 1},
        {"wv", {"-r", "48000"}, "(44100 Hz in the file)", 48000, 2},
    };
    for (const override_case& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.option[0]);
        const std::string in = dir.file(std::string("in.") + c.type);
        ASSERT_EQ(run_nyk({wav, in}).status, 0);
        std::vector<std::string> argv = c.option;
        // A format option applies to the file named after it, so it has to stand before the input.
        // The -V3 goes in front of everything and brings out the chain and format reports searched
        // below.
        argv.insert(argv.end(), {in, "-t", "raw", "-e", "signed", "-b", "16", dir.file("o.raw")});
        argv.insert(argv.begin(), "-V3");
        RunResult r = run_nyk(argv);
        ASSERT_EQ(r.status, 0) << r.err;
        size_t warnings = 0;
        // Stepping on by one after a match makes the next search start beyond it; without that the
        // loop would find the same warning forever.
        for (size_t at = 0; (at = r.err.find(" WARN ", at)) != std::string::npos; ++at)
            ++warnings;
        EXPECT_EQ(warnings, 1u) << r.err;
        EXPECT_TRUE(contains(r.err, c.said)) << r.err;
        /* The option applies: the output runs at the rate and with the
         * channels given, without a conversion. */
        EXPECT_TRUE(contains(r.err, "effects chain: input ")) << r.err;
        EXPECT_FALSE(contains(r.err, "effects chain: rate")) << r.err;
        EXPECT_FALSE(contains(r.err, "effects chain: channels")) << r.err;
        char rate[32];
        // Six significant digits are enough for %g to print these rates as plain whole numbers,
        // such as 48000.
        snprintf(rate, sizeof rate, "Sample Rate    : %g", c.rate);
        EXPECT_TRUE(contains(r.err, rate)) << r.err;
        EXPECT_TRUE(contains(r.err, "Channels       : " + std::to_string(c.channels))) << r.err;
    }
}

/* Comments given for an output that has nowhere to keep them are named in
 * one warning; outputs that keep them say nothing. */
TEST(Usage, CommentsAFileTypeCannotStoreAreWarnedAbout)
{
    TempDir dir;
    const std::string wav = make_wav(dir.file("a.wav"), 441);
    const char* warning = "this file type can't store comments; they are left out";
    // Two comments are given by two different options, yet they must share one warning.
    RunResult r = run_nyk(
        {wav, "--comment", "Title=x", "--add-comment", "y", "-t", "s16", dir.file("o.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(contains(r.err, "`" + dir.file("o.raw") + "': " + warning)) << r.err;
    // The first and the last occurrence are at the same place only when the text appears once.
    EXPECT_EQ(r.err.find(warning), r.err.rfind(warning)) << "more than one warning";
    // The first two write raw audio, once with no comment and once with an empty one, so nothing
    // is lost and no warning is due. The first list names its type because the type of the whole
    // set is deduced from it.
    for (const std::vector<std::string>& quiet :
         {std::vector<std::string>{wav, "-t", "s16", dir.file("p.raw")},
          {wav, "--comment", "", "-t", "s16", dir.file("q.raw")},
          {wav, "--comment", "Title=x", dir.file("o.wav")},
          {wav, "--comment", "Title=x", dir.file("o.wv")},
          {wav, "--comment", "Title=x", dir.file("o.flac")}}) {
        r = run_nyk(quiet);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(contains(r.err, warning)) << quiet.back() << ": " << r.err;
    }
}

TEST(Docs, ManualPagesRenderWithoutWarnings)
{
    if (!have_program("man"))
        GTEST_SKIP() << "man is not installed";
    for (const char* page : {"nyk.1", "nyki.1", "nyk-effects.7"}) {
        RunOptions o;
        // A fixed width keeps the line breaks, and so the phrases searched for, independent of the
        // terminal.
        o.env = {"MANWIDTH=80", "MAN_KEEP_FORMATTING=0"};
        // The --warnings option sends formatting complaints to standard error, which is why that
        // must be empty even when the status is 0.
        RunResult r = run({"man", "--warnings", "-l", docs_dir + "/" + page}, o);
        EXPECT_EQ(r.status, 0) << page << r.err;
        EXPECT_EQ(r.err, "") << page;
        EXPECT_TRUE(contains(r.out, "gain")) << page;
    }
    RunResult r = run({"man", "-l", docs_dir + "/nyk.1"}, in_dir("/", {"MANWIDTH=80"}));
    EXPECT_TRUE(contains(r.out, "nyki")) << "the name the help refers to has a page";
    EXPECT_TRUE(contains(r.out, "--default-device"));
}

TEST(Docs, CompletionOffersEffectsOptionsAndTypes)
{
    struct Case {
        std::string words;
        // Null means that no particular word has to be offered; the word that must not appear is
        // still checked.
        const char* offered;
        const char* not_offered;
    };
    for (const Case& c :
         {Case{"nyk a.wav b.wav g", "gain", "remix"}, Case{"nyk -t fl", nullptr, "gain"},
          Case{"nyk -t w", "wav", "gain"}, Case{"nyk --no-cl", "--no-clobber", "gain"},
          Case{"play --help-effect re", "remix", "wav"}}) {
        // This does what bash does when Tab is pressed: it fills COMP_WORDS, points COMP_CWORD at
        // the last word, calls the function and prints the replies one per line. For "nyk a.wav
        // b.wav g" there are four words, so the index is 3 and g is completed.
        const std::string script = "source '" + docs_dir + "/nyk.bash'; COMP_WORDS=(" + c.words +
                                   "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _nyk; "
                                   "printf '%s\\n' \"${COMPREPLY[@]}\"";
        RunResult r = run({"bash", "-c", script}, in_dir("/"));
        ASSERT_EQ(r.status, 0) << r.err;
        if (c.offered) {
            // The newline put in front lets the first reply match as well, and the newlines on
            // both sides demand a whole line, so a longer word containing the name doesn't count.
            EXPECT_TRUE(contains("\n" + r.out, std::string("\n") + c.offered + "\n"))
                << c.words << ": " << r.out;
        }
        EXPECT_FALSE(contains("\n" + r.out, std::string("\n") + c.not_offered + "\n"))
            << c.words << ": " << r.out;
    }
}

TEST(InfoJson, ValidJsonWithEveryFieldAndAnErrorObject)
{
    TempDir dir;
    const std::string good = make_wav(dir.file("good \"quoted\".wav"), 4410);
    // The comment holds a Latin-1 byte, quotes, a tab and a backslash, all of which need
    // converting or escaping in JSON.
    RunResult tagged =
        run_nyk({"-q", good, "--comment", "Title=caf\xe9 \"x\"\t\\", dir.file("t.wav")});
    // Thirty bytes end inside the 44-byte header, before any audio data.
    std::string damaged = read_file(good).substr(0, 30);
    write_file(dir.file("damaged.wav"), damaged);

    RunResult r = run_personality("nyki", {"--json", good, dir.file("damaged.wav"),
                                           dir.file("missing.wav"), dir.file("t.wav")});
    EXPECT_EQ(r.status, 2) << "one failure per file that could not be read";
    write_file(dir.file("out.json"), r.out);
    // The entries are expected in command-line order, with failed files keeping their places. For
    // the first, 4410 frames at 44100 Hz last 0.1 seconds and the file takes 44 + 17640 = 17684
    // bytes. The last line prints the tagged file's comments, or its whole entry if it has none,
    // for the check on the accented character below.
    const std::string check = R"(
import json, sys
d = json.load(open(sys.argv[1], encoding='utf-8'))
assert len(d) == 4, d
g = d[0]
for k in ('file', 'type', 'rate', 'channels', 'precision', 'samples', 'duration', 'size',
          'bitrate', 'encoding', 'bits', 'comments'):
    assert k in g, k
assert g['type'] == 'wav' and g['rate'] == 44100 and g['channels'] == 2
assert g['samples'] == 4410 and abs(g['duration'] - 0.1) < 1e-9 and g['precision'] == 16
assert g['size'] == 44 + 4410 * 4 and g['file'].endswith('good "quoted".wav')
assert 'error' in d[1] and 'error' in d[2], d
print(d[3].get('comments', d[3]))
)";
    write_file(dir.file("check.py"), check);
    RunResult py = run({"python3", dir.file("check.py"), dir.file("out.json")});
    EXPECT_EQ(py.status, 0) << py.err << r.out;
    RunResult tool = run({"python3", "-m", "json.tool", dir.file("out.json")});
    EXPECT_EQ(tool.status, 0) << tool.err;
    // The character is checked only if the tagged file was written and holds an INFO list, as
    // otherwise there is no comment to read back.
    if (tagged.status == 0 && contains(read_file(dir.file("t.wav")), "INFO")) {
        EXPECT_TRUE(contains(py.out, "caf\xc3\xa9")) << "a Latin-1 byte becomes its character";
    }
}

/* The README's recipe for a whole tree on every core, run as written. */
TEST(ScaleOut, ParallelConvertsATreeAndSkipsWhatExists)
{
    if (!have_program("parallel"))
        GTEST_SKIP() << "GNU parallel is not installed";
    TempDir dir;
    const std::string src = dir.file("src"), dst = dir.file("dst");
    // Parents come first, because mkdir creates one level at a time.
    mkdir(src.c_str(), 0777);
    mkdir((src + "/a").c_str(), 0777);
    mkdir((src + "/a/b").c_str(), 0777);
    const std::vector<std::pair<std::string, size_t>> files = {
        {"one.wav", 1000}, {"a/two.wav", 2000}, {"a/b/three.wav", 3000}, {"a/b/four.wav", 4000}};
    for (size_t i = 0; i < files.size(); ++i)
        make_wav(src + "/" + files[i].first, files[i].second, (uint32_t)i + 1);
    mkdir(dst.c_str(), 0777);
    // This stands for a result of an earlier run. Its text is no audio, so a conversion that
    // overwrote it would show.
    write_file(dst + "/one.s16", "kept");

    // GNU parallel replaces {} with the path, {//} with its folder and {.} with the path without
    // its extension, so ./a/two.wav goes to ../dst/./a/two.s16. The single quotes leave $NYK to
    // the shell of each job, which finds it in the environment set below.
    const std::string recipe =
        "cd src && find . -name '*.wav' | parallel --will-cite "
        "'mkdir -p ../dst/{//} && { [ -e ../dst/{.}.s16 ] || \"$NYK\" -q {} ../dst/{.}.s16; }'";
    RunResult r = run({"sh", "-c", recipe}, in_dir(dir.path(), {"NYK=" + nyk_path()}));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dst + "/one.s16"), "kept");
    // The count starts at 1 because the first file was skipped. File i was made with seed i + 1,
    // and the output has no header, so it must equal the generated samples byte for byte.
    for (size_t i = 1; i < files.size(); ++i) {
        std::string name = files[i].first;
        name.replace(name.size() - 3, 3, "s16");
        EXPECT_EQ(read_file(dst + "/" + name),
                  pack_s16le(gen_samples(files[i].second, 2, (uint32_t)i + 1)))
            << name;
    }
}

} // namespace
