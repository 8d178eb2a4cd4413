/* The program under faults: signals mid-run, inputs and effects that fail,
 * a full disk, outputs that are hard-linked, owned by another user, in a
 * closed directory or reached through symbolic links, and two writers of
 * one name.  Each scenario runs once over an existing output and once with
 * a new one; whatever happens, an existing file is either left byte for
 * byte as it was or replaced by a finished output, a link stays the link
 * it was, and nothing is left behind but what the run produced. */
#include "nyk_test.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <grp.h>
#include <gtest/gtest.h>
#include <ostream>
#include <pwd.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace nyk_test;

namespace
{

/* A second of 8 kHz mono 16-bit WAV, and a longer one for the full-disk
 * cases (larger than their file size limit). */
std::string wav_of(size_t samples, uint32_t seed)
{
    std::string data = pack_s16le(gen_samples(samples, 1, seed));
    return wav16_header(8000, 1, (uint32_t)data.size()) + data;
}

const std::string raw_in = "-t s16 -r 8000 -c 1";
/* Inputs that keep the run going until it is interrupted: one that feeds
 * data steadily, and one that feeds a little and then blocks. */
const std::string steady = "|while head -c 16000 /dev/zero; do sleep 0.05; done";
const std::string blocking = "|head -c 16000 /dev/zero; exec sleep 3";

enum class mode { existing, fresh };

/* How the name given reaches the file written: directly, or through a
 * symbolic link beside it, one into another directory, or a chain of two
 * (with mode::fresh each link leads nowhere yet). */
enum class via { name, link, link_elsewhere, link_chain };

/* What becomes of out.wav. */
enum class outcome {
    untouched, /* existing: byte for byte as it was; new: not there */
    written,   /* a finished WAV in its place */
    partial,   /* existing: untouched; new: kept with what it received */
    other,     /* the other writer's finished output */
};

struct scenario {
    const char* name;
    std::vector<std::string> args; /* "OUT" is the output, "DIR" the directory */
    int status;                    /* expected exit status (128 + signal when killed) */
    const char* message;           /* on standard error, or null */
    outcome after;
    /* On standard error as well, with a new output only. */
    const char* fresh_message = nullptr;
    std::vector<int> signals = {};     /* sent once the output exists, 0.2 s apart */
    rlim_t file_size_limit = 16 << 20; /* never fill the disk */
    bool as_other_user = false;        /* the run is not the file's owner */
    bool closed_directory = false;     /* the output's directory is read-only to the run */
    bool hard_link = false;            /* another name links to the existing output */
    bool second_writer = false;        /* another run writes OUT meanwhile */
    std::vector<mode> modes = {mode::existing, mode::fresh};
    via path = via::name;
};

void PrintTo(const scenario& sc, std::ostream* os) { *os << sc.name; }

std::vector<std::string> words(const std::string& s)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        size_t j = s.find(' ', i);
        if (j == std::string::npos)
            j = s.size();
        if (j > i)
            out.push_back(s.substr(i, j - i));
        i = j + 1;
    }
    return out;
}

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<std::string> raw = words(raw_in);

const scenario scenarios[] = {
    {.name = "Succeeds",
     .args = {"in.wav", "OUT"},
     .status = 0,
     .message = nullptr,
     .after = outcome::written},
    {.name = "SIGINT",
     .args = cat({raw, {steady, "OUT"}}),
     .status = 0,
     .message = nullptr,
     .after = outcome::partial,
     .fresh_message = "' keeps the ",
     .signals = {SIGINT}},
    {.name = "SIGTERM",
     .args = cat({raw, {steady, "OUT"}}),
     .status = 128 + SIGTERM,
     .message = nullptr,
     .after = outcome::untouched,
     .fresh_message = "' was cut short and is removed",
     .signals = {SIGTERM}},
    {.name = "SIGHUP",
     .args = cat({raw, {steady, "OUT"}}),
     .status = 128 + SIGHUP,
     .message = nullptr,
     .after = outcome::untouched,
     .fresh_message = "' was cut short and is removed",
     .signals = {SIGHUP}},
    {.name = "SecondSignalInABlockedRead",
     .args = cat({raw, {blocking, "OUT"}}),
     .status = 128 + SIGTERM,
     .message = nullptr,
     .after = outcome::untouched,
     .fresh_message = "' was cut short and is removed",
     .signals = {SIGTERM, SIGTERM}},
    {.name = "SecondCtrlCInABlockedRead",
     .args = cat({raw, {blocking, "OUT"}}),
     .status = 128 + SIGINT,
     .message = nullptr,
     .after = outcome::partial,
     .signals = {SIGINT, SIGINT}},
    {.name = "ReaderFails",
     .args = cat({raw, {"/proc/self/mem", "OUT"}}),
     .status = 2,
     .message = "Input/output error",
     .after = outcome::untouched},
    {.name = "CommandFails",
     .args = cat({raw, {"|head -c 8000 /dev/zero; exit 3", "OUT"}}),
     .status = 2,
     .message = "failed with exit status 3",
     .after = outcome::untouched},
    {.name = "CommandFailsAfterItsStream",
     .args = {"|cat in.wav; sleep 0.3; exit 3", "OUT"},
     .status = 2,
     .message = "failed with exit status 3",
     .after = outcome::untouched},
    {.name = "SIGTERMWhileACommandFinishes",
     .args = {"|cat in.wav; exec sleep 30", "OUT"},
     .status = 128 + SIGTERM,
     .message = nullptr,
     .after = outcome::untouched,
     .fresh_message = "' was cut short and is removed",
     .signals = {SIGTERM}},
    {.name = "DownloadFailsPartWay",
     .args = cat({raw, {"http://127.0.0.1:9/in.raw", "OUT"}}),
     .status = 2,
     .message = "download `http://127.0.0.1:9/in.raw' failed with exit status 4",
     .after = outcome::untouched},
    {.name = "PlaylistNestedTooDeeply",
     .args = {"DIR/l0.m3u", "OUT"},
     .status = 1,
     .message = "nests other playlists too deeply",
     .after = outcome::untouched},
    {.name = "PlaylistIncludesItself",
     .args = {"DIR/self.m3u", "OUT"},
     .status = 1,
     .message = "includes itself",
     .after = outcome::untouched},
    {.name = "NormTemporaryFileFills",
     .args = {"-D", "big.wav", "OUT", "gain", "-n"},
     .status = 2,
     .message = "error writing temporary file: File too large",
     .after = outcome::untouched,
     .file_size_limit = 64 << 10},
    {.name = "ReverseTemporaryFileFills",
     .args = {"big.wav", "OUT", "reverse"},
     .status = 2,
     .message = "error writing temporary file: File too large",
     .after = outcome::untouched,
     .file_size_limit = 64 << 10},
    {.name = "DiskFills",
     .args = {"big.wav", "OUT"},
     .status = 2,
     .message = "File too large",
     .after = outcome::untouched,
     .file_size_limit = 64 << 10},
    {.name = "AdpcmDiskFills",
     .args = {"-D", "huge.wav", "-e", "ms-adpcm", "OUT"},
     .status = 2,
     .message = "error writing output file: File too large",
     .after = outcome::untouched,
     .file_size_limit = 64 << 10},
    {.name = "TruncatedInputOnlyWarns",
     .args = {"short.wav", "OUT"},
     .status = 0,
     .message = "Premature EOF",
     .after = outcome::written},
    {.name = "TrimEndsACommandEarly",
     .args = cat({raw, {steady, "OUT", "trim", "0", "0.5"}}),
     .status = 0,
     .message = nullptr,
     .after = outcome::written},
    {.name = "HardLinkedOutputFails",
     .args = {"big.wav", "OUT"},
     .status = 2,
     .message = "File too large",
     .after = outcome::untouched,
     .file_size_limit = 64 << 10,
     .hard_link = true,
     .modes = {mode::existing}},
    {.name = "HardLinkedOutputSucceeds",
     .args = {"in.wav", "OUT"},
     .status = 0,
     .message = nullptr,
     .after = outcome::written,
     .hard_link = true,
     .modes = {mode::existing}},
    {.name = "OtherUsersOutputFails",
     .args = cat({raw, {"|head -c 8000 /dev/zero; exit 3", "OUT"}}),
     .status = 2,
     .message = "failed with exit status 3",
     .after = outcome::untouched,
     .as_other_user = true},
    {.name = "OtherUsersOutputSucceeds",
     .args = {"in.wav", "OUT"},
     .status = 0,
     .message = nullptr,
     .after = outcome::written,
     .as_other_user = true},
    {.name = "ClosedDirectoryFails",
     .args = cat({raw, {"|head -c 8000 /dev/zero; exit 3", "OUT"}}),
     .status = 2,
     .message = "failed with exit status 3",
     .after = outcome::untouched,
     .as_other_user = true,
     .closed_directory = true,
     .modes = {mode::existing}},
    {.name = "ClosedDirectorySucceeds",
     .args = {"in.wav", "OUT"},
     .status = 0,
     .message = nullptr,
     .after = outcome::written,
     .as_other_user = true,
     .closed_directory = true,
     .modes = {mode::existing}},
    {.name = "ClosedDirectoryNewOutput",
     .args = {"in.wav", "OUT"},
     .status = 2,
     .message = "Permission denied",
     .after = outcome::untouched,
     .as_other_user = true,
     .closed_directory = true,
     .modes = {mode::fresh}},
    {.name = "TwoWritersTheFirstFails",
     .args = cat({raw, {"|head -c 16000 /dev/zero; sleep 1; exit 3", "OUT"}}),
     .status = 2,
     .message = "failed with exit status 3",
     .after = outcome::other,
     .second_writer = true},
};

struct child_options {
    std::string cwd;
    std::vector<std::string> env;
    rlim_t file_size_limit = RLIM_INFINITY;
    uid_t uid = 0; /* 0: as we are */
    gid_t gid = 0;
    std::string err_path;
};

pid_t start(const std::vector<std::string>& args, const child_options& o)
{
    std::vector<std::string> argv{nyk_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv)
        cargv.push_back(a.data());
    cargv.push_back(nullptr);
    std::vector<std::string> env = o.env;
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    setsid();
    int in = open("/dev/null", O_RDONLY);
    int out = open("/dev/null", O_WRONLY);
    int err = open(o.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    for (int fd = 3; fd < 1024; ++fd)
        close(fd);
    if (chdir(o.cwd.c_str()) != 0)
        _exit(126);
    for (auto& e : env)
        putenv(e.data());
    struct rlimit rl = {o.file_size_limit, o.file_size_limit};
    setrlimit(RLIMIT_FSIZE, &rl);
    if (o.uid && (setgroups(0, nullptr) != 0 || setgid(o.gid) != 0 || setuid(o.uid) != 0))
        _exit(125);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    execv(cargv[0], cargv.data());
    _exit(127);
}

/* Exit status, 128 + signal when killed; the child is killed after 20 s. */
int finish(pid_t pid)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::set<std::string> entries(const std::string& dir)
{
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") && strcmp(e->d_name, ".."))
                names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

/* True once the run has begun writing: its new file or its hidden
 * replacement is there, in one of the directories it may write in. */
bool output_started(const std::vector<std::pair<std::string, std::set<std::string>>>& dirs)
{
    for (const auto& [dir, before] : dirs)
        for (const auto& name : entries(dir))
            if (!before.count(name))
                return true;
    return false;
}

bool wait_until(const std::function<bool()>& ready)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

/* A finished WAV: its sizes agree with the file. */
bool finished_wav(const std::string& path)
{
    std::string s = read_file(path);
    if (s.size() < 44 || s.compare(0, 4, "RIFF") != 0)
        return false;
    uint32_t riff;
    std::memcpy(&riff, s.data() + 4, 4);
    return riff == s.size() - 8;
}

class Faults : public ::testing::TestWithParam<std::tuple<scenario, mode>>
{
};

TEST_P(Faults, KeepTheFileAndTellTheTruth)
{
    const auto& [sc, m] = GetParam();
    const struct passwd* nobody = getpwnam("nobody");
    bool drop = sc.as_other_user && geteuid() == 0;
    if (drop && !nobody)
        GTEST_SKIP() << "no user `nobody' to run as";
    /* Without root the files are our own: a closed directory still shows
     * the case, another owner cannot be made. */
    if (sc.as_other_user && !sc.closed_directory && geteuid() != 0)
        GTEST_SKIP() << "making a file another user owns needs root";

    TempDir top;
    std::string dir = top.file("work"), tmp = top.file("tmp"), bin = top.file("bin");
    std::string elsewhere = top.file("elsewhere");
    for (const auto& d : {dir, tmp, bin, elsewhere})
        ASSERT_EQ(mkdir(d.c_str(), 0777), 0);
    chmod(top.path().c_str(), 0755);
    for (const auto& d : {dir, tmp, elsewhere})
        chmod(d.c_str(), 0777);
    write_file(dir + "/in.wav", wav_of(8000, 1));
    write_file(dir + "/big.wav", wav_of(100000, 2));
    /* Enough ADPCM to pass the output's buffer, so that a write fails
     * while the run goes on, not only on closing. */
    if (std::find(sc.args.begin(), sc.args.end(), "huge.wav") != sc.args.end())
        write_file(dir + "/huge.wav", wav_of(2400000, 4));
    std::string shortened = wav_of(8000, 3);
    write_file(dir + "/short.wav", shortened.substr(0, shortened.size() / 2));
    for (int i = 0; i < 18; ++i)
        write_file(dir + "/l" + std::to_string(i) + ".m3u",
                   "in.wav\nl" + std::to_string(i + 1) + ".m3u\n");
    write_file(dir + "/self.m3u", "in.wav\nself.m3u\nself.m3u\n");
    /* A downloader that delivers part of the data, then reports failure. */
    write_file(bin + "/wget", "#!/bin/sh\nhead -c 8000 /dev/zero\nexit 4\n");
    chmod((bin + "/wget").c_str(), 0755);

    /* out is the name the run is given, target the file it writes. */
    std::string out = dir + "/out.wav", target = out;
    std::vector<std::pair<std::string, std::string>> links; /* name, what it says */
    switch (sc.path) {
    case via::name:
        break;
    case via::link:
        target = dir + "/target.wav";
        links = {{out, "target.wav"}};
        break;
    case via::link_elsewhere:
        target = elsewhere + "/target.wav";
        links = {{out, target}};
        break;
    case via::link_chain:
        target = elsewhere + "/target.wav";
        links = {{out, "hop.wav"}, {dir + "/hop.wav", "../elsewhere/target.wav"}};
        break;
    }
    for (const auto& [name, text] : links)
        ASSERT_EQ(symlink(text.c_str(), name.c_str()), 0);
    std::string original = wav_of(4000, 9);
    if (m == mode::existing) {
        write_file(target, original);
        if (sc.hard_link) {
            ASSERT_EQ(link(out.c_str(), (dir + "/backup.wav").c_str()), 0);
        }
    }
    for (const auto& f : entries(dir)) {
        struct stat lst;
        if (lstat((dir + "/" + f).c_str(), &lst) == 0 && !S_ISLNK(lst.st_mode))
            chmod((dir + "/" + f).c_str(), 0644);
    }
    if (m == mode::existing)
        chmod(target.c_str(), 0666);
    struct stat before_st {
    };
    stat(out.c_str(), &before_st);

    child_options o;
    o.cwd = dir;
    o.err_path = top.file("stderr");
    o.file_size_limit = sc.file_size_limit;
    o.env = {"TMPDIR=" + tmp, "PATH=" + bin + ":" + (getenv("PATH") ? getenv("PATH") : "")};
    if (drop) {
        o.uid = nobody->pw_uid;
        o.gid = nobody->pw_gid;
    }
    if (sc.closed_directory)
        chmod(dir.c_str(), 0555);

    std::vector<std::string> args;
    for (const auto& a : sc.args)
        args.push_back(a == "OUT" ? out : a.rfind("DIR/", 0) == 0 ? dir + a.substr(3) : a);
    std::set<std::string> before = entries(dir), before_elsewhere = entries(elsewhere);

    pid_t pid = start(args, o);
    /* A failed assertion must not leave the run going. */
    struct reaper {
        pid_t pid;
        ~reaper()
        {
            if (pid > 0 && kill(pid, SIGKILL) == 0)
                waitpid(pid, nullptr, 0);
        }
    } reap{pid};
    std::string other_ref;
    if (!sc.signals.empty() || sc.second_writer) {
        ASSERT_TRUE(wait_until([&] {
            return output_started({{dir, before}, {elsewhere, before_elsewhere}});
        })) << read_file(o.err_path);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    for (int sig : sc.signals) {
        kill(pid, sig);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (sc.second_writer) {
        child_options o2 = o;
        o2.err_path = top.file("stderr2");
        pid_t second = start({dir + "/in.wav", out}, o2);
        ASSERT_EQ(finish(second), 0) << read_file(o2.err_path);
        other_ref = read_file(out);
    }
    int status = finish(pid);
    reap.pid = 0;
    std::string err = read_file(o.err_path);
    chmod(dir.c_str(), 0777);

    EXPECT_EQ(status, sc.status) << err;
    bool existing = m == mode::existing;
    if (sc.message) {
        EXPECT_NE(err.find(sc.message), std::string::npos) << err;
    }
    if (sc.fresh_message && !existing) {
        EXPECT_NE(err.find("`" + out + sc.fresh_message), std::string::npos) << err;
    }

    switch (sc.after) {
    case outcome::untouched:
    case outcome::partial:
        if (existing) {
            EXPECT_EQ(read_file(target), original) << err;
            if (sc.signals.size() == 1) {
                EXPECT_NE(err.find("`" + out + "' was left as it was"), std::string::npos) << err;
            }
        } else if (sc.after == outcome::untouched) {
            EXPECT_FALSE(file_exists(target)) << err;
        } else {
            EXPECT_TRUE(file_exists(target)) << err;
            if (sc.signals.size() == 1) {
                EXPECT_TRUE(finished_wav(target)) << "what a new output received is kept whole";
                /* The warning tells how much that is (16-bit mono). */
                size_t at = err.find(" samples) it received");
                size_t open_paren = err.rfind('(', at);
                ASSERT_NE(at, std::string::npos) << err;
                EXPECT_EQ(err.substr(open_paren + 1, at - open_paren - 1),
                          std::to_string((read_file(target).size() - 44) / 2))
                    << err;
            }
        }
        break;
    case outcome::written:
        EXPECT_TRUE(finished_wav(target)) << err;
        if (existing) {
            EXPECT_NE(read_file(target), original);
        }
        break;
    case outcome::other:
        EXPECT_EQ(read_file(target), other_ref) << "the failing writer removed the other's file\n"
                                                << err;
        EXPECT_TRUE(finished_wav(target));
        break;
    }
    /* A link is never replaced by the file it leads to. */
    for (const auto& [name, text] : links) {
        char said[4096];
        ssize_t n = readlink(name.c_str(), said, sizeof said);
        EXPECT_EQ(n > 0 ? std::string(said, (size_t)n) : std::string(), text) << name;
    }

    if (existing) {
        /* Replaced in place or by renaming, the name keeps its owner and
         * mode; a file with other names is replaced for all of them. */
        struct stat st {
        };
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, before_st.st_uid);
        EXPECT_EQ(st.st_mode & 07777, before_st.st_mode & 07777);
        if (sc.hard_link) {
            EXPECT_EQ(st.st_ino, before_st.st_ino);
            EXPECT_EQ(read_file(dir + "/backup.wav"), read_file(out));
        }
        if (sc.as_other_user || sc.closed_directory) {
            EXPECT_EQ(st.st_ino, before_st.st_ino) << "copied into the original";
        }
    }

    /* Nothing left behind: no hidden replacement, no temporary file. */
    std::set<std::string> want = before, want_elsewhere = before_elsewhere;
    if (file_exists(target)) {
        std::string base = target.substr(target.rfind('/') + 1);
        (target.rfind(elsewhere, 0) == 0 ? want_elsewhere : want).insert(base);
    }
    EXPECT_EQ(entries(dir), want) << err;
    EXPECT_EQ(entries(elsewhere), want_elsewhere) << err;
    EXPECT_TRUE(entries(tmp).empty()) << err;
}

std::string scenario_name(const ::testing::TestParamInfo<std::tuple<scenario, mode>>& info)
{
    return std::string(std::get<0>(info.param).name) +
           (std::get<1>(info.param) == mode::existing ? "_ExistingOutput" : "_NewOutput");
}

/* The scenarios run again with the output reached through symbolic links:
 * a finished run, a failing input, an abort from outside and a full disk. */
std::vector<scenario> through_links()
{
    static const std::pair<via, const char*> ways[] = {
        {via::link, "ThroughALink"},
        {via::link_elsewhere, "ThroughALinkElsewhere"},
        {via::link_chain, "ThroughALinkChain"},
    };
    static std::deque<std::string> names; /* stay where they are as more come */
    std::vector<scenario> rows;
    for (const char* base : {"Succeeds", "CommandFails", "SIGTERM", "DiskFills"})
        for (const auto& [way, label] : ways)
            for (const scenario& sc : scenarios)
                if (std::string(sc.name) == base) {
                    scenario row = sc;
                    row.path = way;
                    row.name = names.emplace_back(std::string(base) + label).c_str();
                    rows.push_back(row);
                }
    return rows;
}

std::vector<std::tuple<scenario, mode>> cases()
{
    std::vector<std::tuple<scenario, mode>> all;
    std::vector<scenario> rows(std::begin(scenarios), std::end(scenarios));
    for (const scenario& sc : through_links())
        rows.push_back(sc);
    for (const scenario& sc : rows)
        for (mode m : sc.modes)
            all.emplace_back(sc, m);
    return all;
}

INSTANTIATE_TEST_SUITE_P(Runs, Faults, ::testing::ValuesIn(cases()), scenario_name);

} // namespace

namespace
{

/* The run as a careful user tried it: a new output through a link that
 * leads nowhere yet, and a command that fails after part of its data. */
TEST(FaultsThroughLinks, AFailedRunLeavesTheTargetOfADanglingLinkAbsent)
{
    TempDir dir;
    write_file(dir.file("short.wav"), wav_of(250000, 5));
    ASSERT_EQ(symlink(dir.file("tgt.wav").c_str(), dir.file("dang.wav").c_str()), 0);
    child_options o;
    o.cwd = dir.path();
    o.err_path = dir.file("stderr");
    pid_t pid = start({"|head -c 400000 short.wav; exit 3", "dang.wav"}, o);
    std::string err = (finish(pid), read_file(o.err_path));
    EXPECT_NE(err.find("failed with exit status 3"), std::string::npos) << err;
    EXPECT_FALSE(file_exists(dir.file("tgt.wav"))) << err;
    struct stat st;
    ASSERT_EQ(lstat(dir.file("dang.wav").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

/* The state field of a process, or 0 once it is gone. */
char process_state(pid_t pid)
{
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? 0 : stat[paren + 2];
}

/* However the run ends, even killed, what it started does not go on
 * running for nobody. */
TEST(FaultsChildren, ACommandOrADownloadDiesWithAKilledRun)
{
    for (const char* input : {"|echo $$ > child.pid; exec sleep 30", "http://127.0.0.1:9/x.wav"}) {
        SCOPED_TRACE(input);
        TempDir dir;
        std::string bin = dir.file("bin");
        ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
        write_file(bin + "/wget", "#!/bin/sh\necho $$ > child.pid\nexec sleep 30\n");
        chmod((bin + "/wget").c_str(), 0755);
        child_options o;
        o.cwd = dir.path();
        o.err_path = dir.file("stderr");
        o.env = {"PATH=" + bin + ":" + (getenv("PATH") ? getenv("PATH") : "")};
        pid_t pid = start({input, dir.file("out.wav")}, o);
        std::string said;
        ASSERT_TRUE(wait_until([&] {
            said = read_file(dir.file("child.pid"));
            return !said.empty() && said.back() == '\n';
        }));
        pid_t child = (pid_t)std::stol(said);
        ASSERT_NE(process_state(child), 0);
        kill(pid, SIGKILL);
        EXPECT_EQ(finish(pid), 128 + SIGKILL);
        EXPECT_TRUE(wait_until([&] {
            char st = process_state(child);
            return st == 0 || st == 'Z' || st == 'X';
        })) << "the child of a killed run still runs";
    }
}

std::vector<std::string> scratch_files(const std::string& dir)
{
    std::vector<std::string> found;
    for (const auto& name : entries(dir))
        if (name.rfind(".out.wav.nyk-", 0) == 0)
            found.push_back(name);
    return found;
}

/* A killed run cannot clean up after itself: the next run that writes the
 * same output does, but never takes the scratch file of a run that is
 * still writing. */
TEST(FaultsChildren, TheNextRunRemovesTheScratchFileOfAKilledOneOnly)
{
    TempDir dir;
    std::string out = dir.file("out.wav");
    write_file(dir.file("in.wav"), wav_of(8000, 1));
    write_file(out, wav_of(4000, 9));
    child_options o;
    o.cwd = dir.path();
    o.err_path = dir.file("stderr");
    auto args = cat({raw, {steady, out}});

    pid_t killed = start(args, o);
    ASSERT_TRUE(wait_until([&] { return !scratch_files(dir.path()).empty(); }));
    kill(killed, SIGKILL);
    EXPECT_EQ(finish(killed), 128 + SIGKILL);
    std::vector<std::string> left = scratch_files(dir.path());
    ASSERT_EQ(left.size(), 1u);

    child_options o2 = o;
    o2.err_path = dir.file("stderr2");
    pid_t living = start(args, o2);
    ASSERT_TRUE(wait_until([&] {
        return scratch_files(dir.path()).size() == 1 && scratch_files(dir.path())[0] != left[0];
    })) << read_file(o2.err_path);
    std::vector<std::string> in_use = scratch_files(dir.path());

    pid_t next = start({dir.file("in.wav"), out}, o);
    EXPECT_EQ(finish(next), 0) << read_file(o.err_path);
    EXPECT_TRUE(finished_wav(out));
    EXPECT_EQ(scratch_files(dir.path()), in_use) << "the living run's file stays";

    kill(living, SIGINT);
    EXPECT_EQ(finish(living), 0);
    EXPECT_TRUE(scratch_files(dir.path()).empty());
}

} // namespace
