/* Streams: the handler registry and its lookups, the output encoding choice,
 * byte-order resolution, content detection, every way of naming an input or
 * output (files, "-", "|command", URLs, memory, playlists), the failures a
 * user can provoke, and comment lists. */
#include "nyk_http.h"
#include "nyk_i.h"
#include "nyk_messages.h"
#include "nyk_riff.h"
#include "nyk_streams.h"
#include "nyk_test.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using nyk_test::encoding_of;
using nyk_test::HttpServer;
using nyk_test::LocalDownloads;
using nyk_test::MessageLog;
using nyk_test::signal_of;
using nyk_test::TempDir;

namespace
{

// Passing nyk_false makes the lookup accept device handlers such as "null" and "alsa" as well as
// file types. Tests call this to skip checks for handlers that are not in this build, so a smaller
// build skips them instead of failing.
bool have_handler(const char* name) { return nyk_find_format(name, nyk_false) != nullptr; }

/* 16-bit little-endian ramp whose bytes match no detection rule. */
std::string s16_ramp(size_t n)
{
    // The cast wraps each value at 65536: index 1771 gives 65528, and index 1772 gives 65565,
    // stored as 29. ramp_samples() repeats the formula, so the two must change together. Reading
    // the bytes back as "s2" without an order request uses the machine's byte order, so those
    // comparisons need a little-endian machine.
    std::string s;
    for (size_t i = 0; i < n; ++i)
        nyk_test::put_le16(s, (uint16_t)(i * 37 + 1));
    return s;
}

// Builds the samples a reader should deliver for s16_ramp(n). The inner cast wraps to 16 bits as
// the byte writer does and the outer one reinterprets the sign, so index 885 is 32746 and index
// 886, which is 32783 unsigned, becomes -32753.
std::vector<nyk_sample_t> ramp_samples(size_t n)
{
    std::vector<nyk_sample_t> v;
    for (size_t i = 0; i < n; ++i)
        v.push_back(nyk_s16_to_sample((int16_t)(uint16_t)(i * 37 + 1)));
    return v;
}

// Drains the stream in chunks of up to 1000 samples and stops at the first read that returns 0. A
// short read does not end the loop; just the n samples it delivered are appended, since the rest
// of buf still holds older data.
std::vector<nyk_sample_t> read_all(nyk_format_t* ft)
{
    std::vector<nyk_sample_t> out, buf(1000);
    size_t n;
    while ((n = nyk_read(ft, buf.data(), buf.size())) > 0)
        out.insert(out.end(), buf.begin(), buf.begin() + n);
    return out;
}

/* ------------------------------------------------------------------------
 * Registry
 * ---------------------------------------------------------------------- */

/* The main names of every handler the library may carry, in registry order. */
const char* const registry_order[] = {
    "aifc", "aiff",  "al",   "au",   "avr",    "cdda",   "cvsd", "cvu", "dat",  "dff",
    "dsf",  "dvms",  "f4",   "f8",   "gsrt",   "hcom",   "htk",  "ima", "la",   "lu",
    "maud", "null",  "prc",  "raw",  "s1",     "s2",     "s3",   "s4",  "sf",   "sln",
    "smp",  "sndr",  "sndt", "nyk",  "sph",    "8svx",   "txw",  "u1",  "u2",   "u3",
    "u4",   "ul",    "voc",  "vox",  "wav",    "wsd",    "wve",  "xa",  "alsa", "flac",
    "gsm",  "lpc10", "mp3",  "opus", "ossdsp", "vorbis", "wv"};

// Order and uniqueness are proved by one forward walk: each search starts just past the previous
// match, so a handler that repeats or comes too early is not found and the assertion fails. Names
// the build lacks are simply stepped over.
TEST(Registry, HandlersAppearOnceInRegistryOrder)
{
    const nyk_format_tab_t* tab = nyk_get_format_fns();
    size_t next = 0, count = 0;
    // The table has no stored length; an entry with a null fn ends it.
    for (; tab->fn; ++tab, ++count) {
        const nyk_format_handler_t* h = tab->fn();
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(tab->name, nullptr);
        EXPECT_EQ(h->nyk_lib_version_code, (unsigned)NYK_LIB_VERSION_CODE);
        ASSERT_NE(h->names, nullptr);
        ASSERT_NE(h->names[0], nullptr);
        const char* const* end = std::end(registry_order);
        // After "au" at index 3, next is 4 and the search begins at "avr". A second "au", or an
        // "al" that arrives late, therefore runs to the end of the list.
        const char* const* at = std::find_if(
            registry_order + next, end, [&](const char* n) { return !strcmp(n, h->names[0]); });
        ASSERT_NE(at, end) << h->names[0] << " is out of order or unknown";
        next = (size_t)(at - registry_order) + 1;
    }
    // Gaps in the order are allowed, so a separate floor is needed. It equals the 17 different
    // main names that HeaderlessTypesAndTheirNames demands without a skip: raw, s1 to s4, u1 to
    // u4, f4, f8, al, la, ul, lu, sln and null.
    EXPECT_GE(count, 17u);
}

// Several aliases lead to one handler, whose first name is the main one, and the lookup ignores
// case: "S8" and "sb" both give "s1", and "LU" gives "lu". Flags are compared for equality, so an
// extra flag on a handler fails the test too.
TEST(Registry, HeaderlessTypesAndTheirNames)
{
    struct Row {
        const char* name;
        // Expected names[0] of the handler found, whichever alias was used for the lookup.
        const char* main;
        unsigned flags;
        // Whether the handler supplies its own seek function; in this table just raw and sln do.
        bool seek;
    } rows[] = {
        {"raw", "raw", 0, true},
        {"S8", "s1", 0, false},
        {"sb", "s1", 0, false},
        {"s16", "s2", 0, false},
        {"sw", "s2", 0, false},
        {"s24", "s3", 0, false},
        {"sl", "s4", 0, false},
        {"fssd", "u1", 0, false},
        {"sou", "u1", 0, false},
        {"uw", "u2", 0, false},
        {"u24", "u3", 0, false},
        {"u32", "u4", 0, false},
        {"f32", "f4", 0, false},
        {"f64", "f8", 0, false},
        {"al", "al", 0, false},
        {"la", "la", NYK_FILE_BIT_REVERSED, false},
        {"ul", "ul", 0, false},
        {"LU", "lu", NYK_FILE_BIT_REVERSED, false},
        {"sln", "sln", NYK_FILE_FIXED_ENDIAN | NYK_FILE_1_CHANNEL, true},
        {"null", "null", NYK_FILE_OWN_IO | NYK_FILE_DEVICE | NYK_FILE_VIRTUAL, false},
    };
    for (const Row& r : rows) {
        const nyk_format_handler_t* h = nyk_find_format(r.name, nyk_false);
        ASSERT_NE(h, nullptr) << r.name;
        EXPECT_STREQ(h->names[0], r.main);
        EXPECT_EQ(h->flags, r.flags) << r.name;
        EXPECT_EQ(h->seek != nullptr, r.seek) << r.name;
        // A handler may leave out either the start function or the sample function, so one of the
        // pair is enough for each direction.
        EXPECT_TRUE(h->startread || h->read);
        EXPECT_TRUE(h->startwrite || h->write);
        // The null device carries no description, so it needs its own check; the other rows differ
        // in text just for raw and sln.
        if (strcmp(r.main, "null"))
            EXPECT_STREQ(h->description, !strcmp(r.main, "raw")   ? "Raw PCM, mu-law, or A-law"
                                         : !strcmp(r.main, "sln") ? "Asterisk PBX headerless format"
                                                                  : "Raw audio");
        else
            EXPECT_EQ(h->description, nullptr);
    }
}

// The order of calls matters here. The failed search for "nosuch" has to come before
// nyk_format_init(), because the NYK_EOF expected from that call is the result of the earlier
// search.
TEST(Registry, FindFormat)
{
    EXPECT_EQ(nyk_find_format(nullptr, nyk_false), nullptr);
    EXPECT_EQ(nyk_find_format("nosuch", nyk_false), nullptr);
    EXPECT_EQ(nyk_format_init(), NYK_EOF); /* an unsuccessful search marked it */
    EXPECT_STREQ(nyk_find_format("RAW", nyk_false)->names[0], "raw");
    // Anything from the semicolon on is ignored, so a type string with parameters still finds its
    // handler. The MIME type below is cut the same way.
    EXPECT_STREQ(nyk_find_format("raw; rate=8000", nyk_false)->names[0], "raw");
    /* Devices are not found when the name is a file extension. */
    EXPECT_EQ(nyk_find_format("null", nyk_true), nullptr);
    EXPECT_STREQ(nyk_find_format("null", nyk_false)->names[0], "null");
    if (have_handler("wav")) {
        EXPECT_STREQ(nyk_find_format("WAV", nyk_false)->names[0], "wav");
    }
    if (have_handler("mp3")) {
        // A MIME type is accepted where a file extension is expected, which lets a content type
        // select the handler.
        EXPECT_STREQ(nyk_find_format("audio/mpeg; charset=x", nyk_true)->names[0], "mp3");
    }
    if (have_handler("alsa")) {
        EXPECT_EQ(nyk_find_format("alsa", nyk_true), nullptr);
        EXPECT_NE(nyk_find_format("alsa", nyk_false), nullptr);
    }
}

// An explicit type wins over the extension, and the extension is used when no type is given. Each
// refusal has its own message, so the tests tell a missing extension, an unknown one, an unknown
// type and a read-only type apart.
TEST(Registry, WriteHandler)
{
    MessageLog log;
    const char* chosen = nullptr;
    const nyk_format_handler_t* h = nyk_write_handler("dir/x.S2", nullptr, &chosen);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->names[0], "s2");
    // The type is handed back as it was written in the name, not as the handler's main name, so
    // the capital letter survives.
    EXPECT_STREQ(chosen, "S2");
    h = nyk_write_handler("x.s2", "u1", &chosen);
    ASSERT_NE(h, nullptr);
    EXPECT_STREQ(h->names[0], "u1");
    EXPECT_STREQ(chosen, "u1");
    EXPECT_EQ(log.all().size(), 0u);

    // The dot belongs to the directory, not to the file name, so there is no extension to go by.
    EXPECT_EQ(nyk_write_handler("dir.d/noext", nullptr, &chosen), nullptr);
    EXPECT_TRUE(log.has(1, "can't determine type of `dir.d/noext'")) << log.dump();
    EXPECT_EQ(nyk_write_handler("x.nosuch", nullptr, &chosen), nullptr);
    EXPECT_TRUE(log.has(1, "no handler for file extension `nosuch'"));
    // The null device exists but cannot be reached through a file extension, so the name is
    // reported like an unknown one.
    EXPECT_EQ(nyk_write_handler("x.null", nullptr, &chosen), nullptr);
    EXPECT_TRUE(log.has(1, "no handler for file extension `null'"));
    EXPECT_EQ(nyk_write_handler(nullptr, "nosuch", &chosen), nullptr);
    EXPECT_TRUE(log.has(1, "no handler for given file type `nosuch'"));
    EXPECT_EQ(log.all().back().module, "formats");
    if (have_handler("xa")) {
        EXPECT_EQ(nyk_write_handler("x.xa", nullptr, &chosen), nullptr);
        EXPECT_TRUE(log.has(1, "file type `xa' isn't writable"));
    }

    // The messages provoked above have to go first, because the check at the end expects an empty
    // log.
    log.clear();
    // With neither a path nor a type the call fails silently even though there is a place for the
    // type. The two calls after it are silent because that place is null.
    EXPECT_EQ(nyk_write_handler(nullptr, nullptr, &chosen), nullptr);
    EXPECT_EQ(nyk_write_handler("noext", nullptr, nullptr), nullptr);
    EXPECT_EQ(nyk_write_handler("x.nosuch", nullptr, nullptr), nullptr);
    EXPECT_EQ(log.all().size(), 0u) << "no messages without a place for the type";
}

// The handler comes from the type if there is one, otherwise from the path's extension. Encoding
// and size must both match the handler's list: raw takes u-law at 8 bits, yet the same encoding
// with 0 bits is refused.
TEST(Registry, SupportsEncoding)
{
    struct Row {
        const char* path;
        const char* type;
        nyk_encoding_t e;
        unsigned bits;
        bool yes;
    } rows[] = {
        {nullptr, "raw", NYK_ENCODING_SIGN2, 16, true},
        {nullptr, "raw", NYK_ENCODING_SIGN2, 12, false},
        {nullptr, "raw", NYK_ENCODING_UNSIGNED, 24, true},
        {nullptr, "raw", NYK_ENCODING_ULAW, 8, true},
        {nullptr, "raw", NYK_ENCODING_ULAW, 0, false},
        {nullptr, "raw", NYK_ENCODING_FLOAT, 64, true},
        {nullptr, "raw", NYK_ENCODING_GSM, 0, false},
        {nullptr, "s2", NYK_ENCODING_SIGN2, 8, false},
        {nullptr, "null", NYK_ENCODING_SIGN2, 16, false}, /* no list */
        {"a/b.sln", nullptr, NYK_ENCODING_SIGN2, 16, true},
        {"a/b.LA", nullptr, NYK_ENCODING_ALAW, 8, true},
        {"noext", nullptr, NYK_ENCODING_SIGN2, 16, false},
        {"x.null", nullptr, NYK_ENCODING_SIGN2, 16, false},
    };
    for (const Row& r : rows) {
        nyk_encodinginfo_t e = encoding_of(r.e, r.bits);
        EXPECT_EQ(nyk_format_supports_encoding(r.path, r.type, &e), r.yes ? nyk_true : nyk_false)
            << (r.type ? r.type : r.path) << " " << r.e << "/" << r.bits;
    }
    if (have_handler("wav")) {
        nyk_encodinginfo_t gsm = encoding_of(NYK_ENCODING_GSM, 0);
        EXPECT_TRUE(nyk_format_supports_encoding(nullptr, "wav", &gsm));
        // GSM in wav is listed without a sample size, so 0 is the matching value and a real size
        // such as 16 makes the same encoding unsupported.
        gsm.bits_per_sample = 16;
        EXPECT_FALSE(nyk_format_supports_encoding(nullptr, "wav", &gsm));
    }
}

/* ------------------------------------------------------------------------
 * Output choice
 * ---------------------------------------------------------------------- */

struct ChoiceCase {
    // Becomes part of the test's name through the generator at the instantiation, so it has to be
    // unique and made of letters, digits and underscores.
    const char* name;
    const char* type;
    // Rate asked for by the caller; 0 leaves it to the library, which takes 48000 for raw and 8000
    // for sln.
    double rate;
    // Zero means not given for both. Unset channels become 1 for s2, and an unset precision still
    // lets ul settle on its one encoding.
    unsigned channels, precision;
    // NYK_ENCODING_UNKNOWN leaves the choice of encoding to the library, guided by the precision
    // or by the size below.
    nyk_encoding_t encoding;
    // Requested bits per sample, with 0 for no request. A size without an encoding is enough to
    // choose one: 64 on raw gives float.
    unsigned bits;
    double want_rate;
    unsigned want_channels;
    nyk_encoding_t want_encoding;
    // The resulting precision describes what the encoding can hold, not its storage size: 32-bit
    // float counts as 25 bits, 64-bit float as 54, and 8-bit u-law as 14.
    unsigned want_bits, want_precision;
    const char* warning; /* "" = none */
};

// The smallest size that keeps the requested precision is expected. For float, 16 bits fit into
// the 25 of a 32-bit float, while 30 do not and move to 64 bits. If no size is enough, the largest
// is taken: 40 bits unsigned becomes 32. An unusable request is replaced with a warning, and a
// handler without a list, such as null, keeps the encoding unknown and the precision as asked.
const ChoiceCase choice_cases[] = {
    {"lossless_24", "raw", 44100, 2, 24, NYK_ENCODING_UNKNOWN, 0, 44100, 2, NYK_ENCODING_SIGN2, 24,
     24, ""},
    {"lossless_32", "raw", 44100, 2, 32, NYK_ENCODING_UNKNOWN, 0, 44100, 2, NYK_ENCODING_SIGN2, 32,
     32, ""},
    {"lossless_1", "raw", 44100, 2, 1, NYK_ENCODING_UNKNOWN, 0, 44100, 2, NYK_ENCODING_SIGN2, 8, 8,
     ""},
    {"float_smallest", "raw", 8000, 1, 16, NYK_ENCODING_FLOAT, 0, 8000, 1, NYK_ENCODING_FLOAT, 32,
     25, ""},
    {"float_precise", "raw", 8000, 1, 30, NYK_ENCODING_FLOAT, 0, 8000, 1, NYK_ENCODING_FLOAT, 64,
     54, ""},
    {"unsigned_highest", "raw", 8000, 1, 40, NYK_ENCODING_UNSIGNED, 0, 8000, 1,
     NYK_ENCODING_UNSIGNED, 32, 32, ""},
    {"size_given", "raw", 8000, 1, 16, NYK_ENCODING_SIGN2, 8, 8000, 1, NYK_ENCODING_SIGN2, 8, 8,
     ""},
    {"ulaw_bad_size", "raw", 8000, 1, 16, NYK_ENCODING_ULAW, 16, 8000, 1, NYK_ENCODING_ULAW, 8, 14,
     "raw can't encode u-law to 16-bit"},
    {"size_only", "raw", 8000, 1, 16, NYK_ENCODING_UNKNOWN, 64, 8000, 1, NYK_ENCODING_FLOAT, 64, 54,
     ""},
    {"size_unknown", "raw", 8000, 1, 16, NYK_ENCODING_UNKNOWN, 12, 8000, 1, NYK_ENCODING_SIGN2, 16,
     16, "raw can't encode to 12-bit"},
    {"encoding_unknown", "raw", 8000, 1, 16, NYK_ENCODING_GSM, 0, 8000, 1, NYK_ENCODING_SIGN2, 16,
     16, "raw can't encode GSM"},
    {"rate_default", "raw", 0, 1, 16, NYK_ENCODING_UNKNOWN, 0, 48000, 1, NYK_ENCODING_SIGN2, 16, 16,
     ""},
    {"channels_default", "s2", 8000, 0, 16, NYK_ENCODING_UNKNOWN, 0, 8000, 1, NYK_ENCODING_SIGN2,
     16, 16, ""},
    {"lossy_only", "al", 8000, 1, 16, NYK_ENCODING_UNKNOWN, 0, 8000, 1, NYK_ENCODING_ALAW, 8, 13,
     ""},
    {"no_precision", "ul", 8000, 1, 0, NYK_ENCODING_UNKNOWN, 0, 8000, 1, NYK_ENCODING_ULAW, 8, 14,
     ""},
    {"listed_rate", "sln", 0, 1, 16, NYK_ENCODING_UNKNOWN, 0, 8000, 1, NYK_ENCODING_SIGN2, 16, 16,
     ""},
    {"unlisted_rate", "sln", 44101, 1, 16, NYK_ENCODING_UNKNOWN, 0, 8000, 1, NYK_ENCODING_SIGN2, 16,
     16, "sln can't encode at 44101Hz; using 8000Hz"},
    {"no_stereo", "sln", 8000, 2, 16, NYK_ENCODING_UNKNOWN, 0, 8000, 1, NYK_ENCODING_SIGN2, 16, 16,
     "sln can't encode stereo; setting channels to 1"},
    {"no_quad", "sln", 8000, 4, 16, NYK_ENCODING_UNKNOWN, 0, 8000, 1, NYK_ENCODING_SIGN2, 16, 16,
     "sln can't encode quad; setting channels to 1"},
    {"other_counts_stay", "sln", 8000, 3, 16, NYK_ENCODING_UNKNOWN, 0, 8000, 3, NYK_ENCODING_SIGN2,
     16, 16, ""},
    {"no_list", "null", 0, 2, 20, NYK_ENCODING_UNKNOWN, 0, 48000, 2, NYK_ENCODING_UNKNOWN, 0, 20,
     ""},
};

// Adds nothing to the gtest base class; it exists to bind ChoiceCase as the parameter type and to
// name the suite.
class OutputChoice : public ::testing::TestWithParam<ChoiceCase>
{
};

// The choice is made while the output is opened, so the test writes no samples and just inspects
// the stream's signal and encoding. A memory output keeps the file system out of it.
TEST_P(OutputChoice, SignalAndEncoding)
{
    const ChoiceCase& c = GetParam();
    // The log has to exist before the open, since the warnings under test are issued during that
    // call.
    MessageLog log;
    nyk_signalinfo_t sig = signal_of(c.rate, c.channels, c.precision);
    nyk_encodinginfo_t enc = encoding_of(c.encoding, c.bits);
    char* buffer = nullptr;
    size_t size = 0;
    nyk_format_t* ft = nyk_open_memstream_write(&buffer, &size, &sig, &enc, c.type, nullptr);
    ASSERT_NE(ft, nullptr) << log.dump();
    EXPECT_EQ(ft->signal.rate, c.want_rate);
    EXPECT_EQ(ft->signal.channels, c.want_channels);
    EXPECT_EQ(ft->encoding.encoding, c.want_encoding);
    EXPECT_EQ(ft->encoding.bits_per_sample, c.want_bits);
    EXPECT_EQ(ft->signal.precision, c.want_precision);
    // Silence is part of the contract: a case without a warning text must log nothing at level 2.
    if (*c.warning)
        EXPECT_TRUE(log.has(2, c.warning)) << log.dump();
    else
        EXPECT_EQ(log.count(2), 0u) << log.dump();
    nyk_close(ft);
    // The memory belongs to the caller once the stream is closed. Freeing it earlier would pull it
    // from under a stream that still writes to it.
    free(buffer);
}

// Uses the case name instead of a running number, so that a failure names the case directly.
INSTANTIATE_TEST_SUITE_P(Cases, OutputChoice, ::testing::ValuesIn(choice_cases),
                         [](const auto& p) { return std::string(p.param.name); });

// These handlers may be absent from a build, so they are kept apart from the cases that must run.
// The wav rows show a list where 8 bits exist just as unsigned: signed 8-bit falls back to signed
// 16-bit with a warning, whereas asking for 8 bits alone yields unsigned.
TEST(OutputChoiceOtherHandlers, WavMp3Cdda)
{
    struct Row {
        const char* type;
        double rate;
        unsigned channels, precision;
        nyk_encoding_t e;
        unsigned bits;
        double want_rate;
        unsigned want_channels;
        nyk_encoding_t want_e;
        unsigned want_bits;
        const char* warning;
    } rows[] = {
        {"wav", 8000, 1, 24, NYK_ENCODING_UNKNOWN, 0, 8000, 1, NYK_ENCODING_SIGN2, 24, ""},
        {"wav", 8000, 1, 32, NYK_ENCODING_UNKNOWN, 0, 8000, 1, NYK_ENCODING_SIGN2, 32, ""},
        {"wav", 8000, 1, 1, NYK_ENCODING_UNKNOWN, 0, 8000, 1, NYK_ENCODING_UNSIGNED, 8, ""},
        {"wav", 8000, 1, 16, NYK_ENCODING_UNKNOWN, 8, 8000, 1, NYK_ENCODING_UNSIGNED, 8, ""},
        {"wav", 8000, 1, 16, NYK_ENCODING_SIGN2, 8, 8000, 1, NYK_ENCODING_SIGN2, 16,
         "wav can't encode Signed Integer PCM to 8-bit"},
        {"mp3", 44100, 2, 16, NYK_ENCODING_UNKNOWN, 0, 44100, 2, NYK_ENCODING_MP3, 0, ""},
        {"mp3", 44101, 2, 16, NYK_ENCODING_UNKNOWN, 0, 48000, 2, NYK_ENCODING_MP3, 0,
         "mp3 can't encode at 44101Hz; using 48000Hz"},
        {"mp3", 96000, 2, 16, NYK_ENCODING_UNKNOWN, 0, 48000, 2, NYK_ENCODING_MP3, 0,
         "mp3 can't encode at 96000Hz; using 48000Hz"},
        {"cdda", 44100, 1, 16, NYK_ENCODING_UNKNOWN, 0, 44100, 2, NYK_ENCODING_SIGN2, 16,
         "cdda can't encode mono; setting channels to 2"},
    };
    // Counts the rows that really ran, so that a build with none of the handlers is reported as
    // skipped rather than passed.
    int tried = 0;
    for (const Row& r : rows) {
        if (!have_handler(r.type))
            continue;
        ++tried;
        MessageLog log;
        nyk_signalinfo_t sig = signal_of(r.rate, r.channels, r.precision);
        nyk_encodinginfo_t enc = encoding_of(r.e, r.bits);
        char* buffer = nullptr;
        size_t size = 0;
        nyk_format_t* ft = nyk_open_memstream_write(&buffer, &size, &sig, &enc, r.type, nullptr);
        ASSERT_NE(ft, nullptr) << r.type << "\n" << log.dump();
        EXPECT_EQ(ft->signal.rate, r.want_rate) << r.type;
        EXPECT_EQ(ft->signal.channels, r.want_channels) << r.type;
        // For mp3 rows the rate and channel count are checked, but not the encoding or its size.
        if (r.want_e != NYK_ENCODING_MP3) {
            EXPECT_EQ(ft->encoding.encoding, r.want_e) << r.type << " " << r.precision;
            EXPECT_EQ(ft->encoding.bits_per_sample, r.want_bits) << r.type << " " << r.precision;
        }
        // An empty text here means that the warning is not examined, unlike in OutputChoice, where
        // it demands silence.
        if (*r.warning) {
            EXPECT_TRUE(log.has(2, r.warning)) << log.dump();
        }
        nyk_close(ft);
        free(buffer);
    }
    if (!tried)
        GTEST_SKIP() << "none of wav, mp3, cdda is built";
}

// The caller's length counts samples over all channels at the caller's rate, so it must be
// rescaled when sln forces mono at 8000 Hz. A length given as unknown must come through as unknown
// and not be scaled like a number.
TEST(OutputLength, CountedForTheCallersSignalIsConverted)
{
    nyk_signalinfo_t sig = signal_of(44100, 2, 16, 1000);
    char* buffer = nullptr;
    size_t size = 0;
    nyk_format_t* ft = nyk_open_memstream_write(&buffer, &size, &sig, nullptr, "sln", nullptr);
    ASSERT_NE(ft, nullptr);
    // Worked out, 1000 * 8000 / 44100 is about 181.4, and half of that is 90.7, which rounds up to
    // 91.
    EXPECT_EQ(ft->signal.length, 91u); /* 1000 * 8000/44100 * 1/2, rounded */
    nyk_close(ft);
    free(buffer);

    sig.length = NYK_LENGTH_UNKNOWN;
    ft = nyk_open_memstream_write(&buffer, &size, &sig, nullptr, "sln", nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->signal.length, NYK_LENGTH_UNKNOWN);
    nyk_close(ft);
    free(buffer);
}

/* ------------------------------------------------------------------------
 * Byte, bit and nibble order resolution
 * ---------------------------------------------------------------------- */

TEST(Orders, ResolvedFromTypeAndRequestWithReports)
{
    struct Row {
        // The type supplies the defaults: s2 follows the machine, sln fixes its byte order, and la
        // reverses its bits without being asked.
        const char* type;
        // Requests for the three orders; nyk_option_default leaves the decision to the type. A
        // report is expected just when a request departs from what the type would have chosen.
        nyk_option_t bytes, bits, nibbles;
        // Asks for the reverse of the usual byte order. It prevails over the bytes field: sln with
        // nyk_option_no and opposite set still ends up with nyk_option_yes.
        nyk_bool opposite;
        nyk_option_t want_bytes, want_bits, want_nibbles;
        // Starts with an empty quoted name because a memory output has no file name. An empty text
        // demands that nothing is logged at level 3.
        const char* report;
    } rows[] = {
        {"s2", nyk_option_default, nyk_option_default, nyk_option_default, nyk_false, nyk_option_no,
         nyk_option_no, nyk_option_no, ""},
        {"s2", nyk_option_yes, nyk_option_default, nyk_option_default, nyk_false, nyk_option_yes,
         nyk_option_no, nyk_option_no, "`': overriding machine byte-order"},
        {"s2", nyk_option_default, nyk_option_default, nyk_option_default, nyk_true, nyk_option_yes,
         nyk_option_no, nyk_option_no, "`': overriding machine byte-order"},
        {"sln", nyk_option_default, nyk_option_default, nyk_option_default, nyk_false,
         nyk_option_no, nyk_option_no, nyk_option_no, ""},
        {"sln", nyk_option_yes, nyk_option_default, nyk_option_default, nyk_false, nyk_option_yes,
         nyk_option_no, nyk_option_no, "`': overriding file-type byte-order"},
        {"sln", nyk_option_no, nyk_option_default, nyk_option_default, nyk_true, nyk_option_yes,
         nyk_option_no, nyk_option_no, "`': overriding file-type byte-order"},
        {"la", nyk_option_default, nyk_option_default, nyk_option_default, nyk_false, nyk_option_no,
         nyk_option_yes, nyk_option_no, ""},
        {"la", nyk_option_default, nyk_option_no, nyk_option_default, nyk_false, nyk_option_no,
         nyk_option_no, nyk_option_no, "`': overriding file-type bit-order"},
        {"u1", nyk_option_default, nyk_option_default, nyk_option_yes, nyk_false, nyk_option_no,
         nyk_option_no, nyk_option_yes, "`': overriding file-type nibble-order"},
    };
    for (const Row& r : rows) {
        MessageLog log;
        nyk_signalinfo_t sig = signal_of(8000, 1, 16);
        nyk_encodinginfo_t enc = nyk_test::orders_of(r.bytes, r.bits, r.nibbles, r.opposite);
        char* buffer = nullptr;
        size_t size = 0;
        nyk_format_t* ft = nyk_open_memstream_write(&buffer, &size, &sig, &enc, r.type, nullptr);
        ASSERT_NE(ft, nullptr) << log.dump();
        EXPECT_EQ(ft->encoding.reverse_bytes, r.want_bytes) << r.type;
        EXPECT_EQ(ft->encoding.reverse_bits, r.want_bits) << r.type;
        EXPECT_EQ(ft->encoding.reverse_nibbles, r.want_nibbles) << r.type;
        if (*r.report)
            EXPECT_TRUE(log.has(3, r.report)) << r.type << "\n" << log.dump();
        else
            EXPECT_EQ(log.count(3), 0u) << log.dump();
        nyk_close(ft);
        free(buffer);
    }
}

/* ------------------------------------------------------------------------
 * Detection
 * ---------------------------------------------------------------------- */

struct MagicCase {
    // The name that detection should report. Some, such as caf and speex, are absent from
    // registry_order, so a type can be recognised without a handler to read it.
    const char* type;
    // Pairs of byte offset and expected bytes; they must all be present for the rule to hold.
    std::vector<std::pair<size_t, std::string>> patterns;
};

// Patterns that contain a zero byte are built with an explicit length, because a plain literal
// would end at the first zero and the case would test a shorter mark.
const MagicCase magic_cases[] = {
    {"voc", {{0, std::string("Creative Voice File\x1A")}}},
    {"smp", {{0, "SOUND SAMPLE DATA"}}},
    {"wve", {{0, "ALawSoundFile**"}}},
    {"gsrt", {{16, std::string("ring.bin\0", 9)}}},
    {"amr-wb", {{0, "#!AMR-WB\n"}}},
    {"prc", {{0, std::string("\x37\x00\x00\x10\x6D\x00\x00\x10", 8)}}},
    {"sph", {{0, "NIST_1A"}}},
    {"amr-nb", {{0, "#!AMR\n"}}},
    {"txw", {{0, "LM8953"}}},
    {"sndt", {{0, "SOUND\x1A"}}},
    {"vorbis", {{0, "OggS"}, {29, "vorbis"}}},
    {"opus", {{0, "OggS"}, {28, "OpusHead"}}},
    {"speex", {{0, "OggS"}, {28, std::string("Speex\0", 6)}}},
    {"hcom", {{65, "FSSD"}, {128, "HCOM"}}},
    {"wav", {{0, "RIFF"}, {8, "WAVE"}}},
    {"wav", {{0, "RIFX"}, {8, "WAVE"}}},
    {"wav", {{0, "RF64"}, {8, "WAVE"}}},
    {"aiff", {{0, "FORM"}, {8, "AIFF"}}},
    {"aifc", {{0, "FORM"}, {8, "AIFC"}}},
    {"8svx", {{0, "FORM"}, {8, "8SVX"}}},
    {"maud", {{0, "FORM"}, {8, "MAUD"}}},
    {"xa", {{0, std::string("XA\0\0", 4)}}},
    {"xa", {{0, std::string("XAI\0", 4)}}},
    {"xa", {{0, std::string("XAJ\0", 4)}}},
    {"au", {{0, ".snd"}}},
    {"au", {{0, "dns."}}},
    {"au", {{0, std::string("\0ds.", 4)}}},
    {"au", {{0, std::string(".sd\0", 4)}}},
    {"flac", {{0, "fLaC"}}},
    {"avr", {{0, "2BIT"}}},
    {"caf", {{0, "caff"}}},
    {"wv", {{0, "wvpk"}}},
    {"paf", {{0, " paf"}}},
    {"sf", {{0, std::string("\x64\xA3\x01\x00", 4)}}},
    {"sf", {{0, std::string("\x00\x01\xA3\x64", 4)}}},
    {"sf", {{0, std::string("\x64\xA3\x02\x00", 4)}}},
    {"sf", {{0, std::string("\x00\x02\xA3\x64", 4)}}},
    {"sf", {{0, std::string("\x64\xA3\x03\x00", 4)}}},
    {"sf", {{0, std::string("\x00\x03\xA3\x64", 4)}}},
    {"sf", {{0, std::string("\x64\xA3\x04\x00", 4)}}},
    {"nyk", {{0, ".NyK"}}},
    {"nyk", {{0, "KyN."}}},
    {"dsf", {{0, "DSD "}, {28, "fmt "}}},
    {"dff", {{0, "FRM8"}, {12, "DSD "}}},
    {"mp3", {{0, "ID3"}}},
};

// Fills the buffer with 'z' and lays the patterns over it. The size must reach past each pattern's
// end: an offset beyond the buffer makes replace() throw, and a pattern that sticks out would
// lengthen the result.
std::string with_patterns(const MagicCase& m, size_t size)
{
    std::string data(size, 'z');
    for (const auto& [offset, pattern] : m.patterns)
        data.replace(offset, pattern.size(), pattern);
    return data;
}

// Binds MagicCase as the parameter, so that each row of magic_cases becomes a test of its own.
class Detection : public ::testing::TestWithParam<MagicCase>
{
};

// Works at the exact boundary of each rule: first with the shortest data that contains all
// patterns, then with its last byte gone. The verdict is read from the log, because an open on
// such bare data may fail even when the type was recognised.
TEST_P(Detection, RuleNamesTheTypeOnlyWithAllItsBytes)
{
    const MagicCase& m = GetParam();
    // The end of the furthest pattern sets the minimum size. For opus that is 28 + 8 = 36 bytes
    // and for vorbis 29 + 6 = 35.
    size_t need = 0;
    for (const auto& [offset, pattern] : m.patterns)
        need = std::max(need, offset + pattern.size());
    std::string data = with_patterns(m, need);
    MessageLog log;
    nyk_format_t* ft = nyk_open_mem_read(data.data(), data.size(), nullptr, nullptr, nullptr);
    EXPECT_TRUE(log.has(3, std::string("detected file format type `") + m.type + "'"))
        << log.dump();
    // Without a handler the open must fail and say so by the detected name. With a handler either
    // outcome is accepted.
    if (!have_handler(m.type)) {
        EXPECT_EQ(ft, nullptr);
        EXPECT_TRUE(log.has(1, std::string("no handler for detected file type `") + m.type + "'"))
            << log.dump();
    }
    if (ft)
        nyk_close(ft);

    /* One byte fewer and the rule cannot hold: whatever is detected then,
     * it is not this type. */
    log.clear();
    // need is at least 1 because each case has a pattern that is not empty, so the subtraction
    // cannot wrap.
    std::string shorter = data.substr(0, need - 1);
    ft = nyk_open_mem_read(shorter.data(), shorter.size(), nullptr, nullptr, nullptr);
    EXPECT_FALSE(log.has(3, std::string("detected file format type `") + m.type + "'"))
        << log.dump();
    if (ft)
        nyk_close(ft);
}

INSTANTIATE_TEST_SUITE_P(Magic, Detection, ::testing::ValuesIn(magic_cases),
                         [](const ::testing::TestParamInfo<MagicCase>& p) {
                             // Test names may not contain a hyphen, and several types occur more
                             // than once, so the hyphen is replaced and the index added: "amr-wb"
                             // at index 4 becomes "amr_wb_4".
                             std::string n = p.param.type;
                             std::replace(n.begin(), n.end(), '-', '_');
                             return n + "_" + std::to_string(p.index);
                         });

TEST(DetectionEdges, ShortHeadersFallBackToTheExtension)
{
    TempDir dir;
    MessageLog log;
    /* "RIFF" in a 10-byte file is no WAV: the extension decides. */
    std::string riff = std::string("RIFF") + std::string(6, '\x01');
    nyk_test::write_file(dir.file("a.s2"), riff);
    // s2 has no header to take the rate and channels from, so the caller has to supply them once
    // the extension decides.
    nyk_signalinfo_t sig = signal_of(8000, 1);
    nyk_format_t* ft = nyk_open_read(dir.file("a.s2").c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << log.dump();
    EXPECT_STREQ(ft->filetype, "s2");
    // Falling back to the extension is silent; a message at level 3 would mean that some rule had
    // matched.
    EXPECT_EQ(log.count(3), 0u) << log.dump();
    nyk_close(ft);

    /* 35 bytes with the Opus marks is not Opus and is tried further on. */
    std::string ogg = with_patterns({"opus", {{0, "OggS"}, {28, "OpusHe"}}}, 35);
    // Puts the seventh letter at offset 34, the last byte of the file. The full mark needs offsets
    // 28 to 35, so the file ends exactly one byte too early.
    ogg.replace(28, 7, "OpusHea");
    nyk_test::write_file(dir.file("b.s2"), ogg);
    log.clear();
    ft = nyk_open_read(dir.file("b.s2").c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << log.dump();
    EXPECT_STREQ(ft->filetype, "s2");
    nyk_close(ft);
}

/* An ID3v2 tag says MP3 only where the name says nothing else. */
TEST(DetectionEdges, Id3HeadNamesMp3OnlyForUnknownExtensions)
{
    TempDir dir;
    // The explicit length of 10 keeps the six zero bytes of the tag header, which a plain literal
    // would drop.
    const std::string head = std::string("ID3\x04\0\0\0\0\0\0", 10) + std::string(100, 'z');
    for (const char* name : {"x.flac", "x.bin", "noext"}) {
        nyk_test::write_file(dir.file(name), head);
        MessageLog log;
        nyk_format_t* ft = nyk_open_read(dir.file(name).c_str(), nullptr, nullptr, nullptr);
        // The three names share the same content, so the extension alone explains the difference:
        // ".flac" suppresses the mp3 verdict, while ".bin" and a missing extension allow it.
        EXPECT_EQ(log.has(3, "detected file format type `mp3'"), std::string(name) != "x.flac")
            << name << log.dump();
        if (ft)
            nyk_close(ft);
    }
}

// The same bytes are tried under different names to show that two conditions are needed together:
// a .snd extension in either case, and all eight bytes. Seven bytes, or the full eight under .s2,
// must not be taken for sndr.
TEST(DetectionEdges, SounderOnlyForSndFilesWithEightBytes)
{
    TempDir dir;
    std::string eight("\0\0\x01\x02\x03\x04\x05\0", 8);
    nyk_test::write_file(dir.file("x.snd"), eight);
    nyk_test::write_file(dir.file("x7.snd"), eight.substr(0, 7));
    nyk_test::write_file(dir.file("x.SND"), eight);
    nyk_test::write_file(dir.file("x.s2"), eight);
    for (const char* name : {"x.snd", "x.SND"}) {
        MessageLog log;
        nyk_format_t* ft = nyk_open_read(dir.file(name).c_str(), nullptr, nullptr, nullptr);
        EXPECT_TRUE(log.has(3, "detected file format type `sndr'")) << name << log.dump();
        if (ft)
            nyk_close(ft);
    }
    for (const char* name : {"x7.snd", "x.s2"}) {
        MessageLog log;
        // The .s2 file is opened as headerless data once the rule does not apply, and that needs a
        // rate and a channel count.
        nyk_signalinfo_t sig = signal_of(8000, 1);
        nyk_format_t* ft = nyk_open_read(dir.file(name).c_str(), &sig, nullptr, nullptr);
        EXPECT_FALSE(log.has(3, "detected file format type `sndr'")) << name << log.dump();
        if (ft)
            nyk_close(ft);
    }
}

/* A minimal 16-bit mono WAV, for checks that need a detected type whose
 * handler really reads the bytes given back after detection. */
std::string tiny_wav(const std::string& pcm)
{
    using namespace nyk_test;
    // Expects 16-bit little-endian bytes such as s16_ramp() makes. The block size of 2 is one
    // channel times two bytes, so a change to the channels or bits has to change it as well.
    return riff_file(riff_chunk("fmt ", wav_fmt_body(1, 1, 8000, 2, 16)) +
                     riff_chunk("data", pcm, false));
}

/* ------------------------------------------------------------------------
 * Input paths
 * ---------------------------------------------------------------------- */

TEST(InputPaths, CommandOutputIsRead)
{
    // A leading '|' turns the rest of the name into a shell command. The path is put in single
    // quotes there because the shell splits and expands the line.
    TempDir dir;
    nyk_test::write_file(dir.file("data"), s16_ramp(3000));
    nyk_signalinfo_t sig = signal_of(8000, 1);
    std::string cmd = "|cat '" + dir.file("data") + "'";
    nyk_format_t* ft = nyk_open_read(cmd.c_str(), &sig, nullptr, "s2");
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(ft->io_type, nki_io_pipe);
    EXPECT_FALSE(ft->seekable);
    EXPECT_EQ(ft->signal.length, 0u); /* a pipe has no size */
    EXPECT_EQ(read_all(ft), ramp_samples(3000));
    // Even a seek to the start is refused, since bytes already taken from a pipe cannot be read
    // again.
    EXPECT_EQ(nyk_seek(ft, 0, NYK_SEEK_SET), NYK_EOF);
    EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);
}

TEST(InputPaths, UndetectedCommandOutputIsTakenForTheNativeFormat)
{
    // The eight letters match no rule and a command has no extension, so the native type is the
    // last resort. The log quotes the whole command including its own quotes, which is why the
    // expected text seems to have one too many.
    MessageLog log;
    nyk_format_t* ft = nyk_open_read("|printf 'abcdefgh'", nullptr, nullptr, nullptr);
    EXPECT_TRUE(log.has(3, "assuming input pipe `|printf 'abcdefgh'' has file-type `nyk'"))
        << log.dump();
    if (!have_handler("nyk")) {
        EXPECT_EQ(ft, nullptr);
        EXPECT_TRUE(log.has(1, "no handler for file extension `nyk'")) << log.dump();
    }
    if (ft)
        nyk_close(ft);
}

TEST(InputPaths, SmallInputBuffersSwitchOffDetectionOnPipes)
{
    // The buffer size is a process-wide setting. It is put back straight after the open, before
    // the checks, so that later tests run with the original value.
    nyk_globals_t* g = nyk_get_globals();
    size_t saved = g->input_bufsiz;
    g->input_bufsiz = 128;
    MessageLog log;
    // These bytes carry "RIFF" at 0 and "WAVE" at 8, which would normally be detected as wav. The
    // lack of such a message therefore comes from the small buffer and not from the data.
    nyk_format_t* ft = nyk_open_read("|printf 'RIFF1234WAVEfmt '", nullptr, nullptr, nullptr);
    g->input_bufsiz = saved;
    EXPECT_FALSE(log.has_part(3, "detected file format type")) << log.dump();
    EXPECT_TRUE(log.has_part(3, "has file-type `nyk'")) << log.dump();
    if (ft)
        nyk_close(ft);
}

// The type is deliberately left out so that detection has to read ahead on the pipe. Getting all
// 500 samples from the wav handler proves that it saw the header from the first byte.
TEST(InputPaths, CommandOutputIsDetectedAndGivenBack)
{
    if (!have_handler("wav"))
        GTEST_SKIP() << "needs the wav handler";
    TempDir dir;
    nyk_test::write_file(dir.file("w"), tiny_wav(s16_ramp(500)));
    std::string cmd = "|cat '" + dir.file("w") + "'";
    MessageLog log;
    nyk_format_t* ft = nyk_open_read(cmd.c_str(), nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << log.dump();
    EXPECT_TRUE(log.has(3, "detected file format type `wav'"));
    EXPECT_EQ(read_all(ft), ramp_samples(500));
    nyk_close(ft);
}

/* A named pipe cannot be rewound either: the bytes looked at for detection
 * must come back, from the first one. */
TEST(InputPaths, NamedPipeGivesBackTheDetectionBytes)
{
    TempDir dir;
    std::string fifo = dir.file("live.s2");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string data = s16_ramp(5000);
    /* The writer waits for the reader without blocking in open, and gives up
     * after a while, so that a reader that never comes cannot hang the test;
     * a reader that leaves early gives it EPIPE, not a fatal SIGPIPE. */
    std::thread writer([&] {
        // The signal is blocked for this thread alone. A failed write then returns -1 and ends the
        // loop below, while the rest of the process keeps its own handling.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        int fd = -1;
        // A non-blocking open for writing fails as long as nobody reads the pipe. With 1000 tries
        // 10 ms apart the thread waits about 10 s before it gives up.
        for (int tries = 0; fd < 0 && tries < 1000; ++tries) {
            fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0)
                usleep(10000);
        }
        if (fd < 0)
            return;
        // Returns the descriptor to blocking mode. The data is 10000 bytes, and a non-blocking
        // write could fail on a full pipe, which the loop would take for the end.
        fcntl(fd, F_SETFL, 0);
        // write() may accept part of the data, so the offset advances by what was really taken.
        for (size_t off = 0; off < data.size();) {
            ssize_t n = write(fd, data.data() + off, data.size() - off);
            if (n <= 0)
                break;
            off += (size_t)n;
        }
        // Closing the last writing end is what gives the reader its end of file; without it
        // read_all() would wait for more data.
        close(fd);
    });
    nyk_signalinfo_t sig = signal_of(8000, 1);
    MessageLog log;
    nyk_format_t* ft = nyk_open_read(fifo.c_str(), &sig, nullptr, nullptr);
    // This check must not be a fatal one: returning here would destroy the thread object while it
    // is still joinable, which terminates the process.
    EXPECT_NE(ft, nullptr) << log.dump();
    if (ft) {
        EXPECT_FALSE(ft->seekable);
        EXPECT_STREQ(ft->filetype, "s2");
        EXPECT_EQ(read_all(ft), ramp_samples(5000));
        nyk_close(ft);
    }
    writer.join();
}

// Opens 100 samples straight from memory, with the rate, encoding and length all given because raw
// has no header. The buffer stays the test's own and has to outlive the stream.
TEST(InputPaths, MemoryBufferIsSeekable)
{
    std::string data = s16_ramp(100);
    nyk_signalinfo_t sig = signal_of(8000, 1, 0, 100);
    nyk_encodinginfo_t enc = encoding_of(NYK_ENCODING_SIGN2, 16);
    nyk_format_t* ft = nyk_open_mem_read(data.data(), data.size(), &sig, &enc, "raw");
    ASSERT_NE(ft, nullptr);
    EXPECT_STREQ(ft->filename, "");
    EXPECT_TRUE(ft->seekable);
    EXPECT_EQ(nyk_seek(ft, 40, NYK_SEEK_SET), NYK_SUCCESS);
    nyk_sample_t v;
    ASSERT_EQ(nyk_read(ft, &v, 1), 1u);
    // The seek counts samples, not bytes: sample 40 has the 16-bit value 40 * 37 + 1 = 1481,
    // whereas byte offset 40 would be sample 20.
    EXPECT_EQ(v, ramp_samples(41)[40]);
    nyk_close(ft);
}

/* Runs the test helper program (a fresh process owns stdin and stdout). */
nyk_test::RunResult tool(const std::vector<std::string>& args, const nyk_test::RunOptions& o = {})
{
    // The program's path comes first as argv[0], followed by the caller's arguments. They are
    // passed on as a list, so no quoting is needed here.
    std::vector<std::string> argv = {NYK_STREAM_TOOL};
    argv.insert(argv.end(), args.begin(), args.end());
    return nyk_test::run(argv, o);
}

TEST(StandardStreams, DashReadsStdinAndWritesStdout)
{
    nyk_test::RunOptions o;
    o.input = s16_ramp(20000);
    auto r = tool({"copy", "-", "s2", "-", "s4", "8000", "1", "-", "0"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    // Each 2-byte sample becomes 4 bytes, so 20000 samples give 80000. The check is fatal because
    // the copy below trusts this size and would otherwise run past the vector.
    ASSERT_EQ(r.out.size(), 20000u * 4);
    std::vector<nyk_sample_t> got(20000);
    // Output of type s4 is read as samples directly, which relies on both being 32-bit values in
    // the machine's byte order.
    memcpy(got.data(), r.out.data(), r.out.size());
    EXPECT_EQ(got, ramp_samples(20000));
}

// Two parts of one program want the same standard stream, and the second one must be told who
// holds it. Each case runs in a process of its own, so one claim cannot affect the other.
TEST(StandardStreams, SecondClaimantIsRefused)
{
    auto in = tool({"claim-stdin"});
    EXPECT_EQ(in.status, 0) << in.err;
    EXPECT_NE(in.err.find("formats: `-' (stdin) already in use by `audio input'"),
              std::string::npos)
        << in.err;
    auto out = tool({"claim-stdout"});
    EXPECT_EQ(out.status, 0) << out.err;
    EXPECT_NE(out.err.find("formats: `-' (stdout) already in use by `audio output'"),
              std::string::npos)
        << out.err;
}

TEST(StandardStreams, HeaderLengthOnAPipeIsAnnouncedUnknown)
{
    // Picks whichever writable handler in this build patches its header after the data, leaving
    // out the native one. The captured standard output cannot be rewound, so such a handler has to
    // warn about the length.
    const char* type = nullptr;
    for (const nyk_format_tab_t* t = nyk_get_format_fns(); t->fn && !type; ++t) {
        const nyk_format_handler_t* h = t->fn();
        if ((h->flags & NYK_FILE_REWRITE_HEADER) && strcmp(h->names[0], "nyk") != 0 &&
            h->startwrite)
            type = h->names[0];
    }
    if (!type)
        GTEST_SKIP() << "no header-rewriting handler other than the native one is built";
    TempDir dir;
    nyk_test::write_file(dir.file("in.s2"), s16_ramp(100));
    auto r = tool({"copy", dir.file("in.s2"), "auto", "-", type, "8000", "1", "-", "0"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("can't seek in output file `-'; length in file header will be "
                         "unspecified"),
              std::string::npos)
        << r.err;
}

// Unlike a "|command", standard input is not assumed to be in the native format: if no rule
// matches and no type is given, the program fails and names `-'.
TEST(StandardStreams, StdinWithoutTypeIsDetected)
{
    nyk_test::RunOptions o;
    o.input = s16_ramp(100);
    auto r = tool({"copy", "-", "auto", "-", "s2", "0", "0", "-", "0"}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("formats: can't determine type of `-'"), std::string::npos) << r.err;

    if (have_handler("wav")) {
        /* Detection on a pipe: the handler still sees the header bytes. */
        o.input = tiny_wav(s16_ramp(3000));
        r = tool({"copy", "-", "auto", "-", "s2", "0", "0", "-", "0"}, o);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("detected file format type `wav'"), std::string::npos);
        // The rate and channels were passed as 0, so the header had to provide them. Equal bytes
        // show that the data chunk arrived whole and without header bytes in it.
        EXPECT_EQ(r.out, s16_ramp(3000));
    }
}

// Uses each odd name for the input and, with a suffix, for the output. The copy must succeed and
// be identical, which shows that the names were taken literally as file names.
TEST(ShellSafety, FileNamesNeverReachAShell)
{
    TempDir dir;
    const char* names[] = {"$(touch pwned1).s2", "a;touch pwned2;b.s2", "`touch pwned3`.s2",
                           "x|touch pwned4.s2", "'\"; touch pwned5.s2"};
    for (const char* name : names) {
        nyk_test::write_file(dir.file(name), s16_ramp(100));
        nyk_test::RunOptions o;
        // The program runs inside the temporary directory because the names are relative; marker
        // files made by an executed name would be looked for there as well.
        o.cwd = dir.path();
        std::string out = std::string(name) + ".out.s2";
        auto r = tool({"copy", name, "auto", out, "auto", "8000", "1", "-", "0"}, o);
        EXPECT_EQ(r.status, 0) << name << "\n" << r.err;
        EXPECT_EQ(nyk_test::read_file(dir.file(out)), s16_ramp(100)) << name;
    }
    for (const char* p : {"pwned1", "pwned2", "pwned3", "pwned4", "pwned5"})
        EXPECT_FALSE(nyk_test::file_exists(dir.file(p))) << p;
}

/* ------------------------------------------------------------------------
 * URLs, served from this process
 * ---------------------------------------------------------------------- */

class Urls : public ::testing::Test
{
  protected:
    // A skip in SetUp() also keeps the test body from running. The fatal check on the server does
    // the same, so the tests may use its URLs without testing it again.
    void SetUp() override
    {
        if (!nyk_test::have_program("wget"))
            GTEST_SKIP() << "wget is not installed; URL inputs cannot be tested";
        ASSERT_TRUE(server.ok());
    }
    LocalDownloads local;
    HttpServer server;
};

// The document has no header and its bytes match no rule, so the type comes from the extension at
// the end of the URL, just as for a local file.
TEST_F(Urls, DocumentIsReadThroughTheDownloader)
{
    server.put("/dir/tone.s2", s16_ramp(4000));
    nyk_signalinfo_t sig = signal_of(8000, 1);
    MessageLog log;
    nyk_format_t* ft = nyk_open_read(server.url("/dir/tone.s2").c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << log.dump();
    EXPECT_EQ(ft->io_type, nki_io_url);
    EXPECT_STREQ(ft->filetype, "s2");
    EXPECT_EQ(read_all(ft), ramp_samples(4000));
    nyk_close(ft);
}

TEST_F(Urls, ShellMetacharactersStayInTheUrl)
{
    TempDir dir;
    // ${IFS} takes the place of the blanks: a shell would expand it to white space and run the
    // touch, while the URL itself stays free of raw spaces. Three forms are tried: $(), a
    // semicolon and backquotes.
    std::string evil = "/a$(touch${IFS}" + dir.file("pwned1") + ")b;touch${IFS}" +
                       dir.file("pwned2") + ";`touch${IFS}" + dir.file("pwned3") + "`.s2";
    server.put(evil, s16_ramp(10));
    nyk_signalinfo_t sig = signal_of(8000, 1);
    MessageLog log;
    // Whether the open succeeds is left open. What counts is that no marker file appears and that
    // the text reached the server inside a request.
    nyk_format_t* ft = nyk_open_read(server.url(evil).c_str(), &sig, nullptr, nullptr);
    if (ft) {
        read_all(ft);
        nyk_close(ft);
    }
    for (const char* p : {"pwned1", "pwned2", "pwned3"})
        EXPECT_FALSE(nyk_test::file_exists(dir.file(p))) << p;
    auto reqs = server.requests();
    // One request means that the URL was not split into several. The check is fatal because the
    // next line reads the first element.
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_NE(reqs[0].find("touch"), std::string::npos) << reqs[0];
}

// A bare name is joined to the directory of the list's URL. A name that starts with a slash is
// passed on as a plain path and is not turned into a URL on the same host.
TEST_F(Urls, PlaylistEntriesAreRelativeToTheListsUrl)
{
    server.put("/lists/a.m3u", "#EXTM3U\none.s2\n/abs/two.s2\n");
    std::vector<std::string> names;
    auto collect = [](void* p, const char* name) {
        static_cast<std::vector<std::string>*>(p)->push_back(name);
        return 0;
    };
    EXPECT_EQ(nyk_parse_playlist(collect, &names, server.url("/lists/a.m3u").c_str()), NYK_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{server.url("/lists/one.s2"), "/abs/two.s2"}));
}

TEST_F(Urls, FailedDownloadOfAPlaylistIsAnError)
{
    MessageLog log;
    auto none = [](void*, const char*) { return 0; };
    // Nothing was stored on the server under this path, so the download fails. That must be
    // reported and not be taken for an empty playlist.
    std::string url = server.url("/missing.m3u");
    EXPECT_EQ(nyk_parse_playlist(none, nullptr, url.c_str()), NYK_EOF);
    EXPECT_TRUE(log.has(1, "error reading playlist file URL `" + url + "'")) << log.dump();
}

/* An input given up early must not wait for a download that has stalled:
 * the downloader is stopped and reaped, and the server sees it leave. */
TEST_F(Urls, ClosingEarlyDoesNotWaitForAStalledDownload)
{
    server.stall("/slow.s2", s16_ramp(2000));
    nyk_signalinfo_t sig = signal_of(8000, 1);
    MessageLog log;
    nyk_format_t* ft = nyk_open_read(server.url("/slow.s2").c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr) << log.dump();
    std::vector<nyk_sample_t> buf(100);
    // Asks for 100 samples, or 200 bytes, out of the 4000 bytes the server is given, so the read
    // is satisfied although the download never finishes.
    EXPECT_EQ(nyk_read(ft, buf.data(), buf.size()), buf.size());
    nyk_close(ft);
    // The server notices the disconnect in its own time, so the test polls for up to 200 * 50 ms =
    // 10 s.
    for (int i = 0; i < 200 && !server.client_left_stalled(); ++i)
        usleep(50000);
    EXPECT_TRUE(server.client_left_stalled()) << "the close waited for the server";
    int status;
    // With no children at all waitpid() returns -1. A 0 would mean that one is still running, and
    // a process id that one had ended without being reaped.
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << "a child outlived its stream";
}

// Does not use the Urls fixture, which would skip the test on just those machines where wget is
// missing.
TEST(UrlsWithoutDownloader, MissingWgetIsAClearFailure)
{
    TempDir dir;
    std::string saved = getenv("PATH") ? getenv("PATH") : "";
    // Points the program search at an empty directory, so wget cannot be found even where it is
    // installed. The old value is put back right after the open, before any check.
    setenv("PATH", dir.path().c_str(), 1);
    MessageLog log;
    nyk_signalinfo_t sig = signal_of(8000, 1);
    nyk_format_t* ft = nyk_open_read("http://127.0.0.1:9/x.s2", &sig, nullptr, nullptr);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(ft, nullptr);
    EXPECT_TRUE(log.has(1, "can't open input file URL `http://127.0.0.1:9/x.s2': cannot run the "
                           "downloader `wget': No such file or directory"))
        << log.dump();
}

/* ------------------------------------------------------------------------
 * Descriptors and children
 * ---------------------------------------------------------------------- */

/* The process's open descriptors, leaving out sockets: the test's own HTTP
 * server opens and closes those at its own pace, and no stream has one. */
std::set<int> open_descriptors()
{
    std::set<int> fds;
    DIR* d = opendir("/proc/self/fd");
    // Without a readable /proc/self/fd the result is an empty set.
    if (!d)
        return fds;
    int own = dirfd(d);
    while (dirent* e = readdir(d)) {
        // Leaves out the "." and ".." entries and the descriptor of this directory scan itself,
        // which is closed before the function returns and would look like a change between two
        // calls.
        if (e->d_name[0] == '.' || atoi(e->d_name) == own)
            continue;
        // readlink() adds no terminating zero, so the buffer is cleared and its last byte kept
        // free. Cutting off a long target does no harm because just the prefix is compared.
        char target[64] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 && !strncmp(target, "socket:", 7))
            continue;
        fds.insert(atoi(e->d_name));
    }
    closedir(d);
    return fds;
}

/* Every stream's descriptors are close-on-exec while it is open (so that no
 * command or downloader started later inherits them) and gone after it is
 * closed, whichever way it was opened and whether the open succeeded; no
 * child process is left behind, not even a zombie. */
TEST(Resources, NoDescriptorOrChildOutlivesItsStream)
{
    TempDir dir;
    nyk_test::write_file(dir.file("in.s2"), s16_ramp(3000));
    LocalDownloads local;
    // Stays empty when wget is missing, and the later tests of this pointer leave out the URL
    // inputs.
    std::unique_ptr<HttpServer> server;
    if (nyk_test::have_program("wget")) {
        server = std::make_unique<HttpServer>();
        server->put("/in.s2", s16_ramp(3000));
    }
    struct Input {
        std::string path;
        const char* type;
        // Expected outcome of the open. Inputs that fail are listed too, because the way out of a
        // failed open has to close and reap as thoroughly as a normal close.
        bool opens;
    };
    // The command that prints "caff0000" fails late: it must already be running for its output to
    // be detected as caf, and then no handler takes it. The missing file fails at the very start.
    std::vector<Input> inputs = {{dir.file("in.s2"), nullptr, true},
                                 {"|cat '" + dir.file("in.s2") + "'", "s2", true},
                                 {"|printf 'caff0000'", nullptr, false},
                                 {dir.file("missing.s2"), nullptr, false}};
    if (server) {
        inputs.push_back({server->url("/in.s2"), nullptr, true});
        server->put("/caf.s2", "caff" + s16_ramp(3000)); /* detected, then refused */
        inputs.push_back({server->url("/caf.s2"), nullptr, false});
    } else {
        std::cerr << "wget is not installed; URL inputs are left out\n";
    }

    MessageLog quiet;
    // Taken after the server, the log and the directory exist, so that what is found open beyond
    // this set belongs to the stream under test.
    std::set<int> before = open_descriptors();
    for (int round = 0; round < 5; ++round)
        for (const Input& in : inputs) {
            const std::string& path = in.path;
            nyk_signalinfo_t sig = signal_of(8000, 1);
            nyk_format_t* ft = nyk_open_read(path.c_str(), &sig, nullptr, in.type);
            EXPECT_EQ(ft != nullptr, in.opens) << path << "\n" << quiet.dump();
            if (ft) {
                // Looks just at descriptors that were not open before the stream. Those of the
                // test program itself are outside this rule.
                for (int fd : open_descriptors()) {
                    if (!before.count(fd)) {
                        char what[256] = {};
                        std::string link = "/proc/self/fd/" + std::to_string(fd);
                        (void)!readlink(link.c_str(), what, sizeof what - 1);
                        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC)
                            << "descriptor " << fd << " (" << what << ") of " << path
                            << " is inherited";
                    }
                }
                std::vector<nyk_sample_t> buf(500);
                // Reads 500 of 3000 samples and then closes, so the command or downloader may
                // still have output pending when the stream goes away.
                EXPECT_EQ(nyk_read(ft, buf.data(), buf.size()), buf.size()) << path;
                nyk_close(ft);
            }
            // Each input in every round is compared with the same first snapshot, so a leak shows
            // at the input that caused it.
            EXPECT_EQ(open_descriptors(), before) << path;
            int status;
            EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1) << path << " left a child";
        }
}

/* ------------------------------------------------------------------------
 * Playlists
 * ---------------------------------------------------------------------- */

int collect(void* p, const char* name)
{
    // Copies the name into the caller's vector, which arrives through the untyped pointer.
    // Returning 0 lets the parse go on; CallbackStopsTheParse shows that 1 ends it.
    static_cast<std::vector<std::string>*>(p)->push_back(name);
    return 0;
}

// The last extension decides, in either case, so "x.m3u.wav" is no list, and neither is a bare
// "m3u" without a dot. For a URL the part from the first '?' on is ignored. A command is not a
// playlist even if its text ends in .m3u.
TEST(Playlists, Recognised)
{
    struct Row {
        const char* name;
        bool yes;
    } rows[] = {
        {"a.m3u", true},
        {"A.M3U", true},
        {"d/x.pls", true},
        {"x.Pls", true},
        {"x.wav", false},
        {"|cat x.m3u", false},
        {"http://h/x.pls?a=b", true},
        {"http://h/x.m3u?a?b", true},
        {"x.m3u.wav", false},
        {"m3u", false},
    };
    for (const Row& r : rows)
        EXPECT_EQ(nyk_is_playlist(r.name), r.yes ? nyk_true : nyk_false) << r.name;
}

TEST(Playlists, M3uEntriesCommentsAndRelativeNames)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("lists").c_str(), 0700), 0);
    // Nine lines yield six names. The two lines that begin with '#' and the blank one vanish,
    // "x.s2 # note" loses its remark, blanks and carriage returns are trimmed, and the last line
    // counts without a newline. A missing file is still listed, as the parser does not check that
    // entries exist.
    nyk_test::write_file(dir.file("lists/a.m3u"), "#EXTM3U\r\n"
                                                  "a.s2\r\n"
                                                  "   /abs/b.s2  \t\n"
                                                  "\n"
                                                  "missing.s2\n"
                                                  "x.s2 # note\n"
                                                  "# skipped.s2\n"
                                                  "http://host/u.s2\n"
                                                  "sub/c.s2");
    std::vector<std::string> names;
    std::string list = dir.file("lists/a.m3u");
    EXPECT_EQ(nyk_parse_playlist(collect, &names, list.c_str()), NYK_SUCCESS);
    std::string d = dir.file("lists");
    // Relative names get the directory of the list in front; absolute paths and URLs are passed
    // through unchanged.
    EXPECT_EQ(names, (std::vector<std::string>{d + "/a.s2", "/abs/b.s2", d + "/missing.s2",
                                               d + "/x.s2", "http://host/u.s2", d + "/sub/c.s2"}));
}

TEST(Playlists, PlsEntriesOnly)
{
    TempDir dir;
    // Just keys made of "File" and a number count, in either case, so "file3" is taken and "Filex"
    // is not. An empty value as in "File4=" gives no entry, and text after a semicolon is dropped.
    nyk_test::write_file(dir.file("p.pls"), "[playlist]\n"
                                            "File1=a.s2\n"
                                            "Title1=x\n"
                                            "File2=/abs/b.s2\n"
                                            "file3=c.s2 ; comment\n"
                                            "Filex=bad.s2\n"
                                            "File4=\n"
                                            "NumberOfEntries=3\n");
    std::vector<std::string> names;
    EXPECT_EQ(nyk_parse_playlist(collect, &names, dir.file("p.pls").c_str()), NYK_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{dir.file("a.s2"), "/abs/b.s2", dir.file("c.s2")}));
}

// The list comes from a command and so has no directory of its own; its entries are delivered
// exactly as written.
TEST(Playlists, RelativeListNameAndCommandList)
{
    std::vector<std::string> names;
    EXPECT_EQ(nyk_parse_playlist(collect, &names, "|printf 'one.s2\\ntwo.s2\\n'"), NYK_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{"one.s2", "two.s2"}));
}

// A list inside a list is expanded in place, so the entry from inner.pls lands between the
// neighbours of its line, and the callback sees one flat sequence.
TEST(Playlists, NestedListsAndAListNamingItself)
{
    TempDir dir;
    nyk_test::write_file(dir.file("outer.m3u"), "first.s2\ninner.pls\nlast.s2\n");
    nyk_test::write_file(dir.file("inner.pls"), "[playlist]\nFile1=mid.s2\n");
    std::vector<std::string> names;
    EXPECT_EQ(nyk_parse_playlist(collect, &names, dir.file("outer.m3u").c_str()), NYK_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{dir.file("first.s2"), dir.file("mid.s2"),
                                               dir.file("last.s2")}));
}

/* A list that names itself, directly or through the lists it names, would
 * expand without end (three self-references grew by powers of three); a
 * device read as a list would grow one line without end.  Both are
 * refused at once with a message. */
TEST(Playlists, CyclesAndNonTextListsAreRefused)
{
    TempDir dir;
    // The plain entry before the first self-reference is delivered and then the parse stops, so
    // one name is expected although the list mentions itself three times.
    nyk_test::write_file(dir.file("self.m3u"), "x.s2\nself.m3u\nself.m3u\nself.m3u\n");
    nyk_test::write_file(dir.file("a.m3u"), "a.s2\nb.m3u\n");
    nyk_test::write_file(dir.file("b.m3u"), "b.s2\nc.pls\n");
    nyk_test::write_file(dir.file("c.pls"), "[playlist]\nFile1=a.m3u\n");
    /* Twice the same list side by side is no cycle. */
    nyk_test::write_file(dir.file("twice.m3u"), "b.s2\nleaf.m3u\nleaf.m3u\n");
    nyk_test::write_file(dir.file("leaf.m3u"), "l.s2\n");
    // The first line is ordinary and delivered; the second has 100000 characters, too long to be
    // accepted as a line of text.
    nyk_test::write_file(dir.file("long.m3u"), "x.s2\n" + std::string(100000, 'a') + "\n");
    // The length of 11 is given because of the zero byte: 5 bytes for the first line and 6 for
    // "ab", the zero, "cd" and the newline.
    nyk_test::write_file(dir.file("nul.m3u"), std::string("x.s2\nab\0cd\n", 11));
    if (symlink("/dev/zero", dir.file("zero.m3u").c_str()) != 0)
        FAIL() << "symlink: " << strerror(errno);
    struct row {
        const char* list;
        int result;
        const char* message;
        // Number of names delivered before the refusal. Entries already passed to the callback are
        // not taken back: a.m3u delivers a.s2 and b.s2 before c.pls leads back to it.
        size_t names;
    };
    for (const row& r : {row{"self.m3u", NYK_EOF, "playlist `SELF' includes itself", 1},
                         row{"a.m3u", NYK_EOF, "includes a playlist that includes it", 2},
                         row{"twice.m3u", NYK_SUCCESS, nullptr, 3},
                         row{"long.m3u", NYK_EOF, "is not a text file", 1},
                         row{"nul.m3u", NYK_EOF, "is not a text file", 1},
                         row{"zero.m3u", NYK_EOF, "is not a text file", 0}}) {
        SCOPED_TRACE(r.list);
        MessageLog log;
        std::vector<std::string> names;
        EXPECT_EQ(nyk_parse_playlist(collect, &names, dir.file(r.list).c_str()), r.result);
        EXPECT_EQ(names.size(), r.names);
        if (r.message) {
            // SELF is a marker for the full path of self.m3u, which is known just at run time
            // because the temporary directory is new for each run.
            std::string m = r.message;
            if (m.find("SELF") != std::string::npos)
                m.replace(m.find("SELF"), 4, dir.file("self.m3u"));
            EXPECT_TRUE(log.has_part(1, m)) << log.dump();
        }
    }
}

TEST(Playlists, CallbackStopsTheParse)
{
    TempDir dir;
    nyk_test::write_file(dir.file("l.m3u"), "a\nb\nc\n");
    std::vector<std::string> names;
    auto first_only = [](void* p, const char* name) {
        static_cast<std::vector<std::string>*>(p)->push_back(name);
        return 1;
    };
    // Stopping early is the callback's right and not an error, so the result is still success and
    // just the first of the three entries is seen.
    EXPECT_EQ(nyk_parse_playlist(first_only, &names, dir.file("l.m3u").c_str()), NYK_SUCCESS);
    EXPECT_EQ(names, (std::vector<std::string>{dir.file("a")}));
}

TEST(Playlists, MissingOrUnreadableList)
{
    TempDir dir;
    MessageLog log;
    std::vector<std::string> names;
    std::string missing = dir.file("none.m3u");
    EXPECT_EQ(nyk_parse_playlist(collect, &names, missing.c_str()), NYK_EOF);
    EXPECT_TRUE(log.has(1, "Can't open playlist file `" + missing + "': No such file or directory"))
        << log.dump();
    // A directory whose name ends in .m3u passes as a playlist by name, so the failure has to come
    // from opening or reading it and carry the system's reason.
    ASSERT_EQ(mkdir(dir.file("d.m3u").c_str(), 0700), 0);
    EXPECT_EQ(nyk_parse_playlist(collect, &names, dir.file("d.m3u").c_str()), NYK_EOF);
    EXPECT_TRUE(log.has_part(1, "d.m3u': Is a directory")) << log.dump();
}

TEST(Playlists, EntriesOpenOrFailCleanly)
{
    TempDir dir;
    nyk_test::write_file(dir.file("a.s2"), s16_ramp(10));
    // Names the same file once relative to the list and once by its full path. Both must come out
    // as names that can be opened from any working directory.
    nyk_test::write_file(dir.file("l.m3u"), "a.s2\n" + dir.file("a.s2") + "\nmissing.s2\n");
    std::vector<std::string> names;
    ASSERT_EQ(nyk_parse_playlist(collect, &names, dir.file("l.m3u").c_str()), NYK_SUCCESS);
    ASSERT_EQ(names.size(), 3u);
    nyk_signalinfo_t sig = signal_of(8000, 1);
    // Covers the two entries that exist; the third is left for the failure check below.
    for (int i = 0; i < 2; ++i) {
        nyk_format_t* ft = nyk_open_read(names[i].c_str(), &sig, nullptr, nullptr);
        ASSERT_NE(ft, nullptr) << names[i];
        EXPECT_EQ(read_all(ft), ramp_samples(10));
        nyk_close(ft);
    }
    MessageLog log;
    EXPECT_EQ(nyk_open_read(names[2].c_str(), &sig, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has(1, "can't open input file `" + dir.file("missing.s2") +
                               "': No such file or directory"))
        << log.dump();
}

/* ------------------------------------------------------------------------
 * Bad input and outputs
 * ---------------------------------------------------------------------- */

TEST(BadInput, ClearMessageAndNoStream)
{
    // Each row must fail with its exact message and with that message alone at level 1, so one
    // cause is not reported twice on its way up. The x.xyz rows show that a type given by the
    // caller is judged before the extension.
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("adir.s2").c_str(), 0700), 0);
    nyk_test::write_file(dir.file("x.xyz"), "abc");
    nyk_test::write_file(dir.file("noext"), "abc");
    nyk_signalinfo_t sig = signal_of(8000, 1);
    struct Row {
        std::string path;
        const char* type;
        std::string message;
    } rows[] = {
        {dir.file("missing.s2"), nullptr,
         "can't open input file `" + dir.file("missing.s2") + "': No such file or directory"},
        {dir.file("adir.s2"), nullptr,
         "can't open input file `" + dir.file("adir.s2") + "': Is a directory"},
        {dir.file("x.xyz"), "nosuch", "no handler for given file type `nosuch'"},
        {dir.file("x.xyz"), nullptr, "no handler for file extension `xyz'"},
        {dir.file("noext"), nullptr, "can't determine type of file `" + dir.file("noext") + "'"},
        {dir.file(std::string(5000, 'n') + ".s2"), nullptr,
         "can't open input file `" + dir.file(std::string(5000, 'n') + ".s2") +
             "': File name too long"},
    };
    for (const Row& r : rows) {
        MessageLog log;
        EXPECT_EQ(nyk_open_read(r.path.c_str(), &sig, nullptr, r.type), nullptr) << r.path;
        EXPECT_TRUE(log.has(1, r.message)) << log.dump();
        EXPECT_EQ(log.count(1), 1u) << "reported once\n" << log.dump();
    }
}

TEST(BadInput, UnreadableFile)
{
    // The superuser may read a file whatever its mode, so the refusal this test expects would not
    // happen.
    if (geteuid() == 0)
        GTEST_SKIP() << "running as root: permissions do not stop reading";
    TempDir dir;
    std::string path = dir.file("secret.s2");
    nyk_test::write_file(path, "abcd");
    ASSERT_EQ(chmod(path.c_str(), 0), 0);
    MessageLog log;
    nyk_signalinfo_t sig = signal_of(8000, 1);
    EXPECT_EQ(nyk_open_read(path.c_str(), &sig, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has(1, "can't open input file `" + path + "': Permission denied"))
        << log.dump();
}

/* Whatever the bytes, every readable handler opened on them through memory
 * either refuses with a message or delivers a bounded number of samples;
 * nothing crashes or hangs (the sanitizer build makes this bite). */
TEST(BadInput, GarbageThroughEveryHandler)
{
    std::vector<std::string> inputs = {"", "\x01", std::string(3, '\0'), std::string(64, '\xff')};
    // A fixed start value makes the noise the same in each run, so a failure can be repeated.
    uint32_t x = 12345;
    for (size_t size : {7u, 100u, 4096u}) {
        std::string r;
        for (size_t i = 0; i < size; ++i) {
            // The unsigned arithmetic wraps at 32 bits on purpose. The byte is taken from the top
            // because the low bits of such a generator repeat after short periods.
            x = x * 1664525u + 1013904223u;
            r += (char)(x >> 24);
        }
        inputs.push_back(r);
    }
    /* Real magic followed by noise gets each parser past its first check. */
    for (const MagicCase& m : magic_cases)
        inputs.push_back(with_patterns(m, 200));
    std::string wav = tiny_wav(s16_ramp(50));
    // With a 16-byte format chunk the cuts fall after the RIFF header, after the next chunk's
    // header, after its body, after the data header, and 16 bytes into the samples.
    for (size_t cut : {12u, 20u, 36u, 44u, 60u})
        inputs.push_back(wav.substr(0, cut));

    MessageLog quiet;
    for (const nyk_format_tab_t* t = nyk_get_format_fns(); t->fn; ++t) {
        const nyk_format_handler_t* h = t->fn();
        // Leaves out handlers that do their own input and output, since they would not read the
        // buffer, and those that cannot read at all.
        if ((h->flags & NYK_FILE_OWN_IO) || !(h->startread || h->read))
            continue;
        for (std::string& in : inputs) {
            nyk_signalinfo_t sig = signal_of(8000, 1);
            // The type is forced, so each handler gets every input, including those that detection
            // would have given to another one.
            nyk_format_t* ft = nyk_open_mem_read(in.data(), in.size(), &sig, nullptr, h->names[0]);
            if (!ft)
                continue;
            std::vector<nyk_sample_t> buf(4096);
            size_t total = 0, n;
            // The cap is 4194304 samples, which is 1024 full reads. No input here is longer than
            // 4096 bytes, so reaching the cap means that the handler has lost track of the end.
            while (total < (1u << 22) && (n = nyk_read(ft, buf.data(), buf.size())) > 0)
                total += n;
            EXPECT_LT(total, 1u << 22) << h->names[0] << " keeps delivering samples";
            nyk_close(ft);
        }
    }
}

// With no header to miss, zero bytes are a valid s2 file. The open succeeds and the first read
// reports the end.
TEST(BadInput, EmptyFileIsAnEmptyStream)
{
    TempDir dir;
    nyk_test::write_file(dir.file("e.s2"), "");
    nyk_signalinfo_t sig = signal_of(8000, 1);
    nyk_format_t* ft = nyk_open_read(dir.file("e.s2").c_str(), &sig, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(read_all(ft).size(), 0u);
    nyk_close(ft);
}

// Overwrite callback that refuses; returning nyk_false has to make the open fail and leave the
// existing file as it was.
nyk_bool deny(const char*) { return nyk_false; }
// The callback receives a path and no context pointer, so the record has to live outside the
// tests. It persists between them, and a test that looks at it must clear it first.
std::vector<std::string> asked;
// Overwrite callback that agrees and records the question, so a test can tell permission given
// from permission not asked for.
nyk_bool allow_and_note(const char* path)
{
    asked.push_back(path);
    return nyk_true;
}

TEST(Outputs, ExistingFileIsKeptUnlessOverwriteIsAllowed)
{
    TempDir dir;
    std::string path = dir.file("keep.s2");
    nyk_test::write_file(path, "precious");
    nyk_signalinfo_t sig = signal_of(8000, 1, 16);
    MessageLog log;
    EXPECT_EQ(nyk_open_write(path.c_str(), &sig, nullptr, nullptr, nullptr, deny), nullptr);
    EXPECT_TRUE(log.has(1, "permission to overwrite `" + path + "' denied")) << log.dump();
    EXPECT_EQ(nyk_test::read_file(path), "precious");

    asked.clear();
    nyk_format_t* ft =
        nyk_open_write(path.c_str(), &sig, nullptr, nullptr, nullptr, allow_and_note);
    ASSERT_NE(ft, nullptr);
    EXPECT_EQ(asked, std::vector<std::string>{path});
    // The upper 16 bits, 0x0102, are what s2 stores, low byte first as 02 01. The file ends up
    // with just these two bytes, which shows that the old eight-byte content was cut off.
    nyk_sample_t v = 0x01020000;
    EXPECT_EQ(nyk_write(ft, &v, 1), 1u);
    EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);
    EXPECT_EQ(nyk_test::read_file(path), std::string("\x02\x01", 2));

    /* A new file, or something that is not a regular file, is not asked about. */
    asked.clear();
    ft =
        nyk_open_write(dir.file("new.s2").c_str(), &sig, nullptr, nullptr, nullptr, allow_and_note);
    ASSERT_NE(ft, nullptr);
    nyk_close(ft);
    // The type is given because this path has no extension to derive it from.
    ft = nyk_open_write("/dev/null", &sig, nullptr, "s2", nullptr, allow_and_note);
    ASSERT_NE(ft, nullptr);
    EXPECT_FALSE(ft->seekable);
    nyk_close(ft);
    EXPECT_TRUE(asked.empty());
}

// The directory, the missing parent and the overlong name must each report the system's reason. A
// null name and a null signal are refused by the library's own check.
TEST(Outputs, OpenFailures)
{
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("d.s2").c_str(), 0700), 0);
    nyk_signalinfo_t sig = signal_of(8000, 1, 16);
    MessageLog log;
    EXPECT_EQ(nyk_open_write(dir.file("d.s2").c_str(), &sig, nullptr, nullptr, nullptr, nullptr),
              nullptr);
    EXPECT_TRUE(log.has(1, "can't open output file `" + dir.file("d.s2") + "': Is a directory"))
        << log.dump();
    EXPECT_EQ(
        nyk_open_write(dir.file("no/such.s2").c_str(), &sig, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_TRUE(log.has(1, "can't open output file `" + dir.file("no/such.s2") +
                               "': No such file or directory"))
        << log.dump();
    std::string long_name = dir.file(std::string(5000, 'n') + ".s2");
    EXPECT_EQ(nyk_open_write(long_name.c_str(), &sig, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has(1, "can't open output file `" + long_name + "': File name too long"))
        << log.dump().substr(0, 300);
    EXPECT_EQ(nyk_open_write(nullptr, &sig, nullptr, "s2", nullptr, nullptr), nullptr);
    EXPECT_EQ(nyk_open_write("x.s2", nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    // Five failed opens and five messages: three from the file system and two for missing
    // arguments.
    EXPECT_EQ(log.count(1), 5u);
    EXPECT_TRUE(log.has(1, "must specify file name and signal parameters to write file"));
}

TEST(Outputs, OverflowingAFixedBufferIsAFailedClose)
{
    char buffer[16];
    nyk_signalinfo_t sig = signal_of(8000, 1, 16);
    nyk_format_t* ft = nyk_open_mem_write(buffer, sizeof buffer, &sig, nullptr, "s2", nullptr);
    ASSERT_NE(ft, nullptr);
    std::vector<nyk_sample_t> v(100, 0x01000000);
    // The result is not checked because samples may sit in a buffer before they reach the 16 bytes
    // of memory. 100 samples need 200 bytes, so the loss must be known by the time of the close.
    nyk_write(ft, v.data(), v.size());
    EXPECT_EQ(nyk_close(ft), NYK_EOF) << "lost data must not pass for success";

    ft = nyk_open_mem_write(buffer, sizeof buffer, &sig, nullptr, "s2", nullptr);
    ASSERT_NE(ft, nullptr);
    // Eight samples of two bytes fill the buffer exactly, which is still a success.
    EXPECT_EQ(nyk_write(ft, v.data(), 8), 8u);
    EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);
    // The sample 0x01000000 is stored as 0x0100, low byte first, so the second byte holds the 1.
    EXPECT_EQ(buffer[1], 1);
}

/* A handler that states the length in its header must end up stating the
 * real count, on a file and in a growing memory buffer alike: patching the
 * header seeks back, and the memory copy must keep its tail. */
TEST(Outputs, HeaderStatesTheRealLengthOnFilesAndInMemory)
{
    std::vector<const char*> types;
    for (const nyk_format_tab_t* t = nyk_get_format_fns(); t->fn; ++t) {
        const nyk_format_handler_t* h = t->fn();
        // Takes the first handler that patches its header and can also read it back; one is
        // enough, and wav is added when it is built.
        if ((h->flags & NYK_FILE_REWRITE_HEADER) && h->startwrite && h->startread) {
            types.push_back(h->names[0]);
            break;
        }
    }
    if (have_handler("wav"))
        types.push_back("wav");
    if (types.empty())
        GTEST_SKIP() << "no handler with a length in its header is built";
    std::vector<nyk_sample_t> samples = nyk_test::gen_samples_bits(999, 1, 16);
    nyk_signalinfo_t sig = signal_of(8000, 1, 16);
    for (const char* type : types) {
        TempDir dir;
        std::string path = dir.file("h.out");
        nyk_format_t* ft = nyk_open_write(path.c_str(), &sig, nullptr, type, nullptr, nullptr);
        ASSERT_NE(ft, nullptr) << type;
        ASSERT_EQ(nyk_write(ft, samples.data(), samples.size()), samples.size());
        EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);

        char* buffer = nullptr;
        size_t size = 0;
        ft = nyk_open_memstream_write(&buffer, &size, &sig, nullptr, type, nullptr);
        ASSERT_NE(ft, nullptr);
        ASSERT_EQ(nyk_write(ft, samples.data(), samples.size()), samples.size());
        EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);
        std::string file = nyk_test::read_file(path);
        // The same samples take both routes, so the results must match byte for byte. A memory
        // output that lost its tail during the seek back to the header would differ here.
        ASSERT_EQ(std::string(buffer, size), file) << type << ": the memory copy differs";

        /* Read from memory, where no file size can stand in for the header. */
        nyk_format_t* rd = nyk_open_mem_read(buffer, size, nullptr, nullptr, type);
        ASSERT_NE(rd, nullptr) << type;
        EXPECT_EQ(rd->signal.length, samples.size()) << type;
        EXPECT_EQ(read_all(rd), samples) << type;
        nyk_close(rd);
        // The reader works on this memory directly, so the buffer may be freed just after that
        // stream is closed.
        free(buffer);
    }
}

/* The open can still fail after the file exists (the handler refuses the
 * signal while writing its header): a file this open created is removed
 * again, one that was there before is left. */
TEST(Outputs, FailedOpenRemovesOnlyAFileItCreated)
{
    if (!have_handler("wav"))
        GTEST_SKIP() << "needs a handler whose header writer can refuse (wav)";
    TempDir dir;
    // The header writer turns down 17 channels of IMA ADPCM. That happens after the file has been
    // opened, which is the moment this test needs.
    nyk_signalinfo_t sig = signal_of(8000, 17, 16);
    nyk_encodinginfo_t ima = encoding_of(NYK_ENCODING_IMA_ADPCM, 4);
    MessageLog log;
    std::string fresh = dir.file("fresh.wav");
    EXPECT_EQ(nyk_open_write(fresh.c_str(), &sig, &ima, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(log.has_part(1, "can't open output file `" + fresh + "': ")) << log.dump();
    // The failed open must clean up after itself, or an unusable file would stay behind under the
    // wanted name.
    EXPECT_FALSE(nyk_test::file_exists(fresh));

    std::string old = dir.file("old.wav");
    nyk_test::write_file(old, "old");
    // Overwriting is allowed here so that the open gets past that question and fails at the same
    // late point as before.
    EXPECT_EQ(nyk_open_write(old.c_str(), &sig, &ima, nullptr, nullptr, allow_and_note), nullptr);
    EXPECT_TRUE(nyk_test::file_exists(old));
}

/* The far end of a named pipe that an output writes to.  It is opened here
 * (without waiting for a writer) so that the output's open finds a reader;
 * start() then reads from another thread, up to limit bytes (0 = all), and
 * leaves.  A writer still blocked 5 s after the reader left is set free by
 * draining the pipe, so that a regression fails instead of hanging. */
class PipeReader
{
  public:
    // Must be constructed before the output is opened. The non-blocking open returns at once
    // without a writer, and close-on-exec keeps the descriptor out of child processes, where it
    // would count as a reader.
    PipeReader(const std::string& path, size_t limit) : path_(path), limit_(limit)
    {
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    ~PipeReader() { join(); }
    // Call it after the output has been opened: without a writer a read on the pipe returns 0, and
    // the thread would leave at once. Blocking mode is restored so that the reads wait for data
    // instead of failing.
    void start()
    {
        fcntl(fd_, F_SETFL, 0);
        thread_ = std::thread([this] { run(); });
    }
    void writer_done() { writer_done_ = true; }
    // Sets the flag first, which ends the waiting loops in run(), and touches fd_ just after the
    // thread has finished, because run() changes it too. Repeated calls do nothing more, so the
    // destructor may follow an explicit join().
    void join()
    {
        writer_done_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }
    size_t bytes() const { return bytes_; }
    bool had_to_drain() const { return drained_; }

  private:
    void run()
    {
        char b[4096];
        ssize_t n;
        // With a limit it asks for no more than the remaining bytes, so for 100 it takes exactly
        // 100 and leaves the rest in the pipe. Without one it reads until the writer has closed.
        while ((n = read(fd_, b, limit_ ? std::min(sizeof b, limit_ - bytes_) : sizeof b)) > 0) {
            bytes_ += (size_t)n;
            if (limit_ && bytes_ >= limit_)
                break;
        }
        // Closing the reading end is the event under test: it leaves the pipe without a reader, so
        // a write can fail instead of waiting.
        close(fd_);
        fd_ = -1;
        // Gives the writer 500 steps of 10 ms to notice. If it reports back in time, the pipe is
        // not drained.
        for (int ms = 0; ms < 5000 && !writer_done_; ms += 10)
            usleep(10000);
        if (writer_done_)
            return;
        drained_ = true;
        // The first descriptor is closed by now, so the pipe is opened again by path. Reading
        // makes room in it and lets a blocked write return.
        int fd = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        while (fd >= 0 && !writer_done_)
            if (read(fd, b, sizeof b) <= 0)
                usleep(1000);
        if (fd >= 0)
            close(fd);
    }

    std::string path_;
    size_t limit_;
    int fd_ = -1;
    std::thread thread_;
    // The counter and the flags are shared between the reader thread and the test, which may look
    // at them while the thread still runs, so they are atomic.
    std::atomic<size_t> bytes_{0};
    std::atomic<bool> writer_done_{false}, drained_{false};
};

/* Only a regular file is the output's to remove: a named pipe (or a device)
 * written to stays, however the output ends. */
TEST(Outputs, DiscardingLeavesWhatIsNotARegularFile)
{
    TempDir dir;
    std::string fifo = dir.file("p.s2");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Without a limit the thread reads until the writing side is closed, so join() below returns
    // after the stream has let go of the pipe.
    PipeReader reader(fifo, 0);
    nyk_signalinfo_t sig = signal_of(8000, 1, 16);
    nyk_format_t* ft = nyk_open_write(fifo.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    reader.start();
    EXPECT_FALSE(ft->seekable);
    nyk_sample_t v[4] = {};
    EXPECT_EQ(nyk_write(ft, v, 4), 4u);
    nyk_close_discard(ft);
    reader.join();
    // Four samples of two bytes make 8, so what had been written still reaches the reader although
    // the output is discarded.
    EXPECT_EQ(reader.bytes(), 8u);
    struct stat st;
    ASSERT_EQ(stat(fifo.c_str(), &st), 0) << "the named pipe was removed";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

/* A reader that goes away makes the writes to a named pipe fail; they must
 * not block for ever with nobody left to read. */
TEST(Outputs, NamedPipeWhoseReaderLeavesFailsTheWrites)
{
    TempDir dir;
    std::string fifo = dir.file("q.s2");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    sigset_t pipe_signal, saved;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    // A write to a pipe without readers raises SIGPIPE, whose default action ends the process.
    // Blocked, it stays pending, and the write returns an error that the test can see.
    pthread_sigmask(SIG_BLOCK, &pipe_signal, &saved);

    PipeReader reader(fifo, 100);
    nyk_signalinfo_t sig = signal_of(8000, 1, 16);
    nyk_format_t* ft = nyk_open_write(fifo.c_str(), &sig, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(ft, nullptr);
    reader.start();
    // 8192 samples are 16384 bytes, and 200 such blocks come to 3276800. That is far more than a
    // pipe holds by default, so the writer cannot finish before it notices that the reader took
    // 100 bytes and left.
    std::vector<nyk_sample_t> block(8192, 0x01000000);
    size_t written = 0;
    for (int i = 0; i < 200; ++i) {
        size_t n = nyk_write(ft, block.data(), block.size());
        written += n;
        // A short count is how the failed write shows; the test expects one before all 200 blocks
        // have gone through.
        if (n != block.size())
            break;
    }
    nyk_close(ft);
    // Reports that the writer got away by itself. Without it the reader thread would start to
    // drain after 5 s, and had_to_drain() would be true.
    reader.writer_done();
    reader.join();
    EXPECT_FALSE(reader.had_to_drain()) << "the writer stayed blocked after its reader left";
    EXPECT_LT(written, 200u * block.size());

    timespec now = {0, 0};
    // Collects the pending SIGPIPE while it is still blocked. Restoring the old mask first would
    // deliver it and end the process. The zero timeout makes this a poll that stops when nothing
    // is left.
    while (sigtimedwait(&pipe_signal, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

TEST(Outputs, GrowingBufferSeeksLikeAFile)
{
    nyk_signalinfo_t sig = signal_of(8000, 1, 8);
    char* buffer = nullptr;
    size_t size = 0;
    nyk_format_t* ft = nyk_open_memstream_write(&buffer, &size, &sig, nullptr, "u1", nullptr);
    ASSERT_NE(ft, nullptr);
    EXPECT_TRUE(ft->seekable);
    ASSERT_EQ(nki_writes(ft, "abcdefgh"), NYK_SUCCESS);
    // Overwrites two bytes in the middle, which gives "abXYefgh"; the length stays 8, as the seek
    // to the end confirms.
    ASSERT_EQ(nki_seeki(ft, 2, SEEK_SET), NYK_SUCCESS);
    ASSERT_EQ(nki_writes(ft, "XY"), NYK_SUCCESS);
    ASSERT_EQ(nki_seeki(ft, 0, SEEK_END), NYK_SUCCESS);
    EXPECT_EQ(nki_tell(ft), 8u);
    // Goes two bytes past the end. The gap at 8 and 9 is filled with zeros when "z" is written at
    // 10, for a total of 11 bytes.
    ASSERT_EQ(nki_seeki(ft, 10, SEEK_SET), NYK_SUCCESS);
    ASSERT_EQ(nki_writes(ft, "z"), NYK_SUCCESS);
    // Leaves the position near the start before closing. The final size must be the furthest byte
    // written and not the current position, which would give 1.
    ASSERT_EQ(nki_seeki(ft, 1, SEEK_SET), NYK_SUCCESS);
    EXPECT_EQ(nyk_close(ft), NYK_SUCCESS);
    EXPECT_EQ(std::string(buffer, size), std::string("abXYefgh\0\0z", 11));
    // One more zero byte follows the data and is not counted in size, so the buffer can be used as
    // a C string.
    EXPECT_EQ(buffer[size], '\0');
    free(buffer);
}

/* ------------------------------------------------------------------------
 * Comments
 * ---------------------------------------------------------------------- */

TEST(Comments, AppendSplitCopyFindJoinDelete)
{
    // A null pointer is the empty list. It counts as 0, copies to null and joins to an empty
    // string that still has to be freed.
    nyk_comments_t c = nullptr;
    EXPECT_EQ(nyk_num_comments(c), 0u);
    EXPECT_EQ(nyk_copy_comments(c), nullptr);
    char* joined = nki_cat_comments(c);
    EXPECT_STREQ(joined, "");
    free(joined);

    nyk_append_comments(&c, nullptr);
    EXPECT_EQ(c, nullptr);
    // Splits at each newline: the empty line in the middle is kept as an empty comment, but the
    // final newline adds none, so three entries result.
    nyk_append_comments(&c, "a\n\nb\n");
    ASSERT_EQ(nyk_num_comments(c), 3u);
    EXPECT_STREQ(c[0], "a");
    EXPECT_STREQ(c[1], "");
    EXPECT_STREQ(c[2], "b");
    // The array ends with a null pointer, so it can be walked without knowing the count.
    EXPECT_EQ(c[3], nullptr);
    nyk_append_comment(&c, "Artist=Someone");
    nyk_append_comments(&c, "Title=T\nComment=x=y");
    EXPECT_EQ(nyk_num_comments(c), 6u);
    EXPECT_STREQ(nyk_find_comment(c, "artist"), "Someone");
    // The key is compared without regard to case and ends at the first '=', so later ones belong
    // to the value.
    EXPECT_STREQ(nyk_find_comment(c, "COMMENT"), "x=y");
    // The whole key must match; a beginning of "Artist" is not enough. The next check shows that
    // an entry without '=' has no key to be found by.
    EXPECT_EQ(nyk_find_comment(c, "Art"), nullptr);
    EXPECT_EQ(nyk_find_comment(c, "b"), nullptr);

    nyk_comments_t copy = nyk_copy_comments(c);
    ASSERT_EQ(nyk_num_comments(copy), 6u);
    // Different pointers with equal text show that the strings were copied too, so either list can
    // be deleted without touching the other.
    EXPECT_NE(copy[3], c[3]);
    EXPECT_STREQ(copy[3], c[3]);
    joined = nki_cat_comments(copy);
    EXPECT_STREQ(joined, "a\n\nb\nArtist=Someone\nTitle=T\nComment=x=y");
    free(joined);
    nyk_delete_comments(&c);
    EXPECT_EQ(c, nullptr);
    nyk_delete_comments(&copy);
    // Deleting sets the pointer to null, so a second call sees an empty list and does nothing.
    nyk_delete_comments(&copy);
}

TEST(Comments, OutputOwnsADeepCopyOfTheCallersOob)
{
    // The braces clear the structure, so the comment list starts as the null pointer that
    // nyk_append_comment() takes for an empty list.
    nyk_oob_t oob{};
    nyk_append_comment(&oob.comments, "Title=x");
    oob.instr.MIDInote = 60;
    nyk_signalinfo_t sig = signal_of(8000, 1, 16);
    char* buffer = nullptr;
    size_t size = 0;
    nyk_format_t* ft = nyk_open_memstream_write(&buffer, &size, &sig, nullptr, "s2", &oob);
    ASSERT_NE(ft, nullptr);
    EXPECT_NE(ft->oob.comments, oob.comments);
    EXPECT_STREQ(nyk_find_comment(ft->oob.comments, "title"), "x");
    EXPECT_EQ(ft->oob.instr.MIDInote, 60);
    nyk_close(ft);
    // The close has released the stream's own copy by now; the caller's list must still be intact
    // and is the caller's to delete.
    EXPECT_STREQ(oob.comments[0], "Title=x");
    nyk_delete_comments(&oob.comments);
    free(buffer);
}

} // namespace
