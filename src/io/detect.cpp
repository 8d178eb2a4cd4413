/* Content detection: the first rule of the table that matches an input's
 * first bytes names its type.  A new format with a magic number adds a row. */
#define NKI_SUBSYSTEM "formats"
#include "io/stream_i.h"

#include <cstring>

namespace nki_stream
{
namespace
{

struct magic_test {
    size_t offset;
    size_t length;               /* 0 = no test */
    const char* alternatives[7]; /* any one of them, all of the same length */
};

struct magic_rule {
    const char* type;
    magic_test tests[2];     /* all must hold */
    const char* only_if_ext; /* rule applies only to paths with this extension */
    /* Rule applies only to paths whose extension names no format (pipes,
     * standard input, unknown or no extensions): a prefix that other
     * containers may carry too must not override what the name says. */
    bool only_if_ext_unknown = false;
};

const magic_rule magic_rules[] = {
    {"voc", {{0, 20, {"Creative Voice File\x1A"}}}, nullptr},
    {"smp", {{0, 17, {"SOUND SAMPLE DATA"}}}, nullptr},
    {"wve", {{0, 15, {"ALawSoundFile**"}}}, nullptr},
    {"gsrt", {{16, 9, {"ring.bin\0"}}}, nullptr},
    {"amr-wb", {{0, 9, {"#!AMR-WB\n"}}}, nullptr},
    {"prc", {{0, 8, {"\x37\x00\x00\x10\x6D\x00\x00\x10"}}}, nullptr},
    {"sph", {{0, 7, {"NIST_1A"}}}, nullptr},
    {"amr-nb", {{0, 6, {"#!AMR\n"}}}, nullptr},
    {"txw", {{0, 6, {"LM8953"}}}, nullptr},
    {"sndt", {{0, 6, {"SOUND\x1A"}}}, nullptr},
    {"vorbis", {{0, 4, {"OggS"}}, {29, 6, {"vorbis"}}}, nullptr},
    {"opus", {{0, 4, {"OggS"}}, {28, 8, {"OpusHead"}}}, nullptr},
    {"speex", {{0, 4, {"OggS"}}, {28, 6, {"Speex\0"}}}, nullptr},
    {"hcom", {{65, 4, {"FSSD"}}, {128, 4, {"HCOM"}}}, nullptr},
    {"wav", {{0, 4, {"RIFF", "RIFX", "RF64"}}, {8, 4, {"WAVE"}}}, nullptr},
    {"aiff", {{0, 4, {"FORM"}}, {8, 4, {"AIFF"}}}, nullptr},
    {"aifc", {{0, 4, {"FORM"}}, {8, 4, {"AIFC"}}}, nullptr},
    {"8svx", {{0, 4, {"FORM"}}, {8, 4, {"8SVX"}}}, nullptr},
    {"maud", {{0, 4, {"FORM"}}, {8, 4, {"MAUD"}}}, nullptr},
    {"xa", {{0, 4, {"XA\0\0", "XAI\0", "XAJ\0"}}}, nullptr},
    {"au", {{0, 4, {".snd", "dns.", "\0ds.", ".sd\0"}}}, nullptr},
    {"flac", {{0, 4, {"fLaC"}}}, nullptr},
    {"avr", {{0, 4, {"2BIT"}}}, nullptr},
    {"caf", {{0, 4, {"caff"}}}, nullptr},
    {"wv", {{0, 4, {"wvpk"}}}, nullptr},
    {"paf", {{0, 4, {" paf"}}}, nullptr},
    {"sf",
     {{0,
       4,
       {"\x64\xA3\x01\x00", "\x00\x01\xA3\x64", "\x64\xA3\x02\x00", "\x00\x02\xA3\x64",
        "\x64\xA3\x03\x00", "\x00\x03\xA3\x64", "\x64\xA3\x04\x00"}}},
     nullptr},
    /* The eighth IRCAM magic: a NeXT file in its own (big-endian) order. */
    {"sf", {{0, 4, {"\x00\x04\xA3\x64"}}}, nullptr},
    {"nyk", {{0, 4, {".NyK", "KyN."}}}, nullptr},
    {"dsf", {{0, 4, {"DSD "}}, {28, 4, {"fmt "}}}, nullptr},
    {"dff", {{0, 4, {"FRM8"}}, {12, 4, {"DSD "}}}, nullptr},
    /* Headerless 8-bit Sounder data has no magic; this weak test is kept to
     * files that call themselves .snd. */
    {"sndr", {{0, 2, {"\0\0"}}, {7, 1, {"\0"}}}, "snd"},
    /* An ID3v2 tag mostly heads MP3 audio, but some FLAC files carry one
     * too, and those are named for what they are. */
    {"mp3", {{0, 3, {"ID3"}}}, nullptr, true},
};

bool test_holds(const magic_test& t, const unsigned char* data, size_t len)
{
    if (!t.length)
        return true;
    if (len < t.offset + t.length)
        return false;
    for (const char* alt : t.alternatives)
        if (alt && std::memcmp(data + t.offset, alt, t.length) == 0)
            return true;
    return false;
}

} // namespace

const char* detect_type(const unsigned char* data, size_t len, const char* path)
{
    const char* ext = nki_find_file_extension(path);
    for (const magic_rule& rule : magic_rules) {
        if (rule.only_if_ext && (!ext || nki_strcasecmp(ext, rule.only_if_ext)))
            continue;
        if (rule.only_if_ext_unknown && ext && nyk_find_format(ext, nyk_true))
            continue;
        if (test_holds(rule.tests[0], data, len) && test_holds(rule.tests[1], data, len))
            return rule.type;
    }
    return nullptr;
}

} // namespace nki_stream
