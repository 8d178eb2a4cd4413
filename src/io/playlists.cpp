/* Playlists: m3u (one name a line, "#" comments) and pls ("FileN=name"
 * lines, ";" comments).  Relative names are taken from the list's own
 * directory; a name that is itself a playlist is read in its place. */
#define NKI_SUBSYSTEM "formats"
#include "io/stream_i.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

using namespace nki_stream;

namespace
{

enum class playlist_kind { none, m3u, pls };

playlist_kind kind_of_playlist(const std::string& name)
{
    if (!name.empty() && name[0] == '|')
        return playlist_kind::none;
    auto ends_with = [&](const char* ext) {
        size_t n = strlen(ext);
        return name.size() >= n && !nki_strcasecmp(name.c_str() + name.size() - n, ext);
    };
    if (ends_with(".m3u"))
        return playlist_kind::m3u;
    if (ends_with(".pls"))
        return playlist_kind::pls;
    size_t q = name.rfind('?');
    if (q != std::string::npos)
        return kind_of_playlist(name.substr(0, q)); /* a URL with a query string */
    return playlist_kind::none;
}

/* Playlists may name playlists; a list that names itself (or a cycle of
 * them) must end somewhere. */
constexpr int max_playlist_depth = 16;

/* One walk through a list and the lists it names. */
struct playlist_walk {
    nyk_playlist_callback_t callback;
    void* p;
    int depth; /* lists being read around the current one */
};

/* The next entry of the list in line (comments and trailing blanks gone),
 * or false at its end. */
bool next_line(FILE* fp, int comment_char, std::string& line)
{
    int c = getc(fp);
    while (c != EOF && isspace(c))
        c = getc(fp);
    if (c == EOF)
        return false;
    line.clear();
    bool comment = false;
    while (c != EOF && c != '\r' && c != '\n') {
        if (c == comment_char)
            comment = true;
        if (!comment)
            line += (char)c;
        c = getc(fp);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\f'))
        line.pop_back();
    return true;
}

/* The name a line gives, or null when it gives none (a pls line other than
 * FileN=...). */
const char* entry_of(const std::string& line, bool pls)
{
    const char* entry = line.c_str();
    if (pls) {
        char dummy;
        if (nki_strncasecmp(entry, "file", 4) || sscanf(entry + 4, "%*u=%c", &dummy) != 1)
            return nullptr;
        const char* eq = strchr(entry + 5, '=');
        if (!eq)
            return nullptr;
        entry = eq + 1;
    }
    return *entry ? entry : nullptr;
}

int parse_playlist(playlist_walk& walk, const char* listname);

/* Hands one entry on; true when the callback asks to stop. */
bool visit(playlist_walk& walk, const char* listname, const std::string& name)
{
    if (!nyk_is_playlist(name.c_str()))
        return walk.callback(walk.p, name.c_str()) != 0;
    if (walk.depth >= max_playlist_depth) {
        nki_fail("playlist `%s' nests other playlists too deeply", listname);
    } else {
        ++walk.depth;
        parse_playlist(walk, name.c_str());
        --walk.depth;
    }
    return false;
}

int parse_playlist(playlist_walk& walk, const char* listname)
{
    bool pls = kind_of_playlist(listname) == playlist_kind::pls;
    std::string dir(listname);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? std::string() : dir.substr(0, slash);

    std::string why;
    opened_source src = open_named_source(listname, why);
    if (!src.fp) {
        nki_fail("Can't open playlist file `%s': %s", listname, why.c_str());
        return NYK_EOF;
    }
    FILE* fp = src.fp;
    bool stopped = false;
    std::string line;
    line.reserve(100);
    while (!stopped && next_line(fp, pls ? ';' : '#', line)) {
        const char* entry = entry_of(line, pls);
        if (!entry)
            continue;
        bool as_is = dir.empty() || nki_is_url(entry) || entry[0] == '/';
        stopped = visit(walk, listname, as_is ? std::string(entry) : dir + "/" + entry);
    }

    int result = NYK_SUCCESS;
    if (ferror(fp)) {
        nki_fail("error reading playlist file `%s': %s", listname, strerror(errno));
        result = NYK_EOF;
    }
    /* A download cut short by the caller stopping is not a failure of it. */
    bool download_failed = fclose(fp) != 0 && src.io_type == nki_io_url && !stopped;
    if (result == NYK_SUCCESS && download_failed) {
        nki_fail("error reading playlist file URL `%s'", listname);
        result = NYK_EOF;
    }
    return result;
}

} // namespace

nyk_bool nyk_is_playlist(const char* filename)
{
    return kind_of_playlist(filename) != playlist_kind::none ? nyk_true : nyk_false;
}

int nyk_parse_playlist(nyk_playlist_callback_t callback, void* p, const char* listname)
{
    playlist_walk walk{.callback = callback, .p = p, .depth = 0};
    return parse_playlist(walk, listname);
}
