/* The effects' option table on a test effect of its own: what each kind of
 * row stores, the words after the switches, and every error with its
 * message, so that effects built on the table all speak alike. */
#include "effects/effect_options.h"
#include "nyk/nyk.h"
#include "nyk_chain.h"
#include "nyk_messages.h"

#include <gtest/gtest.h>
#include <string>
#include <type_traits>
#include <vector>

using namespace nyk_test;

namespace
{

// Both values differ from 0, so a colour field still at zero matches neither name.
enum colour_t { red = 1, green = 2 };
const nki_enum_item colours[] = {{"red", red}, {"green", green}, {nullptr, 0}};

struct priv_t {
    double level;
    unsigned order;
    nyk_bool fast;
    colour_t colour;
    double freq;
    const char* name;
    const char* length;
    double first, second;
    int custom_seen;
};
// The handler describes this state by its size alone, so the struct must bear being treated as
// plain bytes; text is therefore held as const char*, not std::string.
static_assert(std::is_trivially_copyable_v<priv_t>);

// Gets the whole priv_t as its target, since a custom row names no member. Any word but "odd"
// returns what nki_usage gives and leaves the counter unchanged.
int read_odd(nyk_effect_t* effp, void* target, const char* text)
{
    if (std::string(text) != "odd")
        return nki_usage(effp);
    ++static_cast<priv_t*>(target)->custom_seen;
    return NYK_SUCCESS;
}

// Rows with a letter are switches; the two rows with 0 in its place take plain words in table
// order, so swapping them would swap first and second.
constexpr nki::option_row rows[] = {
    nki::number<&priv_t::level>('g', "level", -10, 10),
    nki::whole<&priv_t::order>('o', "order", 1, 8),
    nki::flag<&priv_t::fast>('f', nyk_true),
    nki::enumeration<&priv_t::colour>('c', colours),
    nki::frequency<&priv_t::freq>('F', "freq", 20000),
    nki::text<&priv_t::name>('n'),
    nki::duration<&priv_t::length>('d'),
    nki::custom('x', read_odd),
    nki::number<&priv_t::first>(0, "first", -100, 100),
    nki::number<&priv_t::second>(0, "second", 0, 1),
};

/* Which table settings the test effect uses. */
nki::option_settings settings;

// A getopts handler has no parameter for table settings, so they come from the variable above,
// which parse must fill before it calls nyk_effect_options.
int getopts(nyk_effect_t* effp, int argc, char* argv[]) noexcept
{
    return nki::parse_options(effp, *static_cast<priv_t*>(effp->priv), rows, argc, argv, settings);
}

const nyk_effect_handler_t handler = {
    .name = "tabled",
    .usage = "[-g level] [first [second]]",
    .flags = 0,
    .getopts = getopts,
    .start = nullptr,
    .flow = nullptr,
    .drain = nullptr,
    .stop = nullptr,
    .kill = nullptr,
    .priv_size = sizeof(priv_t),
};

struct parsed {
    int result;
    priv_t p;
};

// Runs one command line through a new effect and returns the result with a copy of the state. The
// name and length pointers in that copy hold only until the next call replaces kept.
parsed parse(const std::vector<std::string>& words, nki::option_settings s = {})
{
    settings = s;
    /* Text rows point into the words: they live until the next parse, as an
     * effect's arguments live as long as the effect. */
    static std::vector<std::string> kept;
    kept = words;
    std::vector<char*> argv;
    for (std::string& w : kept)
        argv.push_back(w.data());
    nyk_effect_t* e = nyk_create_effect(&handler);
    // Braced initialisers run left to right, so the options are parsed before the state is copied;
    // the copy must also come before discard.
    parsed r{nyk_effect_options(e, (int)argv.size(), argv.data()), *static_cast<priv_t*>(e->priv)};
    nyk_test::chain_detail::discard(e);
    return r;
}

TEST(EffectOptions, EveryKindOfRowStoresItsValue)
{
    MessageLog log;
    // "-fc" joins a flag to a switch whose value is the next word, 3.9 must be stored as 3, and
    // "1k" as 1000.
    std::vector<std::string> words = {"-g", "-2.5", "-o", "3.9",  "-fc", "green", "-F", "1k",
                                      "-n", "name", "-d", "1:30", "-x",  "odd",   "42", "0.5"};
    parsed r = parse(words);
    ASSERT_EQ(r.result, NYK_SUCCESS) << log.dump();
    EXPECT_EQ(r.p.level, -2.5);
    EXPECT_EQ(r.p.order, 3u) << "a whole number drops its fraction";
    EXPECT_EQ(r.p.fast, nyk_true);
    EXPECT_EQ(r.p.colour, green);
    EXPECT_EQ(r.p.freq, 1000);
    EXPECT_STREQ(r.p.name, "name");
    EXPECT_STREQ(r.p.length, "1:30");
    EXPECT_EQ(r.p.custom_seen, 1);
    EXPECT_EQ(r.p.first, 42);
    EXPECT_EQ(r.p.second, 0.5);
    EXPECT_EQ(log.count(1), 0u) << log.dump();

    // With numbers_are_words, "-42" must fill first instead of being read as a switch.
    parsed words_only = parse({"-f", "-42", "0.5"}, {.numbers_are_words = true});
    ASSERT_EQ(words_only.result, NYK_SUCCESS);
    EXPECT_EQ(words_only.p.first, -42);
    EXPECT_EQ(words_only.p.second, 0.5);

    int rest = 0;
    // The index counts the effect's name as word 0: name, "-f", "7", "0", then "more" at 4.
    parsed some = parse({"-f", "7", "0", "more", "words"}, {.rest = &rest});
    ASSERT_EQ(some.result, NYK_SUCCESS);
    EXPECT_EQ(some.p.first, 7);
    EXPECT_EQ(rest, 4) << "the words the rows did not take start after the two positionals";
}

TEST(EffectOptions, ErrorsSpeakForTheEffectAndShowItsUsage)
{
    const char* usage = "usage: [-g level] [first [second]]";
    struct row {
        std::vector<std::string> words;
        const char* message; /* null: the usage alone */
        nki::option_settings settings;
    } rows_[] = {
        {{"-g", "11"}, "parameter `level' must be between -10 and 10", {}},
        {{"-g", "loud"}, "parameter `level' must be between -10 and 10", {}},
        {{"-g", "1x"}, "parameter `level' must be between -10 and 10", {}},
        {{"-o", "0.5"}, "parameter `order' must be between 1 and 8", {}},
        {{"-F", "30k"}, "parameter `freq' must be between 0 and 20000", {}},
        {{"-F", "-5"}, nullptr, {}},
        {{"-F", "1kHz"}, nullptr, {}},
        {{"-d", "1.5s"}, nullptr, {}},
        {{"-x", "even"}, nullptr, {}},
        {{"-q"}, "invalid option `-q'", {}},
        {{"-fq"}, "invalid option `-q'", {}},
        {{"-q"}, "unknown option `-q'", {.unknown = "unknown"}},
        {{"-3"}, "invalid option `-3'", {}},
        {{"-g"}, nullptr, {}},
        {{"1", "0.5", "2"}, nullptr, {}},
        {{"1", "2"}, "parameter `second' must be between 0 and 1", {}},
        {{"-101"}, "parameter `first' must be between -100 and 100", {.numbers_are_words = true}},
    };
    for (const row& w : rows_) {
        SCOPED_TRACE(::testing::PrintToString(w.words));
        MessageLog log;
        EXPECT_EQ(parse(w.words, w.settings).result, NYK_EOF);
        EXPECT_TRUE(log.has(1, "tabled", usage)) << log.dump();
        // An error without a message of its own may log just one line at level 1, and the check
        // above makes that line the usage.
        if (w.message)
            EXPECT_TRUE(log.has(1, "tabled", w.message)) << log.dump();
        else
            EXPECT_EQ(log.count(1), 1u) << log.dump();
    }

    /* A name outside the list: the list's own message, no usage. */
    MessageLog log;
    EXPECT_EQ(parse({"-c", "blue"}).result, NYK_EOF);
    EXPECT_EQ(log.count(1), 1u) << log.dump();
    EXPECT_FALSE(log.has(1, "tabled", usage));
}

} // namespace
