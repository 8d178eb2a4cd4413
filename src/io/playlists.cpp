/* Playlists: m3u (one name a line, "#" comments) and pls ("FileN=name"
 * lines, ";" comments).  Relative names are taken from the list's own
 * directory; a name that is itself a playlist is read in its place. */
#define NKI_SUBSYSTEM "formats"
#include "io/stream_i.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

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

/* Playlists may name playlists.  A list that names itself, or one of the
 * lists that name it, is refused; lists that name lists that name lists
 * stop somewhere all the same, and so does a walk through lists that name
 * the same lists over and over. */
constexpr int max_playlist_depth = 16;
constexpr size_t max_playlist_entries = 100000;

/* A line longer than any name is not a playlist line (a binary file, or a
 * device that never ends a line). */
constexpr size_t max_line_bytes = 32768;

/* What a list is, to know it again under another name: its file, or for a
 * command or a download, the name itself. */
struct list_identity {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;
    bool operator==(const list_identity& o) const
    {
        return name.empty() ? o.name.empty() && dev == o.dev && ino == o.ino : name == o.name;
    }
};

list_identity identity_of(const char* listname, FILE* fp, nki_io_type io_type)
{
    list_identity id;
    struct stat st;
    if (io_type == nki_io_file && fstat(fileno(fp), &st) == 0) {
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    } else {
        id.name = listname;
    }
    return id;
}

/* One walk through a list and the lists it names. */
struct playlist_walk {
    nyk_playlist_callback_t callback;
    void* p;
    std::vector<list_identity> open_lists; /* the list being read and those around it */
    size_t entries;                        /* names handed on so far */
    bool failed;
};

enum class line_result { line, end, bad };

/* The next entry of the list in line (comments and trailing blanks gone). */
line_result next_line(FILE* fp, int comment_char, std::string& line)
{
    int c = getc(fp);
    while (c != EOF && isspace(c))
        c = getc(fp);
    if (c == EOF)
        return line_result::end;
    line.clear();
    bool comment = false;
    size_t length = 0;
    while (c != EOF && c != '\r' && c != '\n') {
        if (++length > max_line_bytes || c == '\0')
            return line_result::bad;
        if (c == comment_char)
            comment = true;
        if (!comment)
            line += (char)c;
        c = getc(fp);
    }
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\f'))
        line.pop_back();
    return line_result::line;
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

/* Hands one entry on; true when the walk is to stop (the callback asks to,
 * or a list failed). */
bool visit(playlist_walk& walk, const char* listname, const std::string& name)
{
    if (++walk.entries > max_playlist_entries) {
        nki_fail("playlist `%s': more than %zu entries", listname, max_playlist_entries);
        walk.failed = true;
        return true;
    }
    if (!nyk_is_playlist(name.c_str()))
        return walk.callback(walk.p, name.c_str()) != 0;
    if (walk.open_lists.size() >= (size_t)max_playlist_depth) {
        nki_fail("playlist `%s' nests other playlists too deeply", listname);
        walk.failed = true;
        return true;
    }
    return parse_playlist(walk, name.c_str()) != NYK_SUCCESS || walk.failed;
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
        walk.failed = true;
        return NYK_EOF;
    }
    FILE* fp = src.fp;
    list_identity id = identity_of(listname, fp, src.io_type);
    for (const list_identity& around : walk.open_lists) {
        if (around == id) {
            if (&around == &walk.open_lists.back())
                nki_fail("playlist `%s' includes itself", listname);
            else
                nki_fail("playlist `%s' includes a playlist that includes it", listname);
            fclose(fp);
            walk.failed = true;
            return NYK_EOF;
        }
    }
    walk.open_lists.push_back(id);

    bool stopped = false;
    bool bad = false;
    std::string line;
    line.reserve(100);
    while (!stopped) {
        line_result got = next_line(fp, pls ? ';' : '#', line);
        if (got != line_result::line) {
            bad = got == line_result::bad;
            break;
        }
        const char* entry = entry_of(line, pls);
        if (!entry)
            continue;
        bool as_is = dir.empty() || nki_is_url(entry) || entry[0] == '/';
        stopped = visit(walk, listname, as_is ? std::string(entry) : dir + "/" + entry);
    }
    walk.open_lists.pop_back();

    int result = NYK_SUCCESS;
    if (bad) {
        nki_fail("playlist file `%s' is not a text file (binary data or a line over %zu bytes)",
                 listname, max_line_bytes);
        result = NYK_EOF;
    } else if (ferror(fp)) {
        nki_fail("error reading playlist file `%s': %s", listname, strerror(errno));
        result = NYK_EOF;
    }
    /* A download cut short by the caller stopping is not a failure of it. */
    bool download_failed = fclose(fp) != 0 && src.io_type == nki_io_url && !stopped;
    if (result == NYK_SUCCESS && download_failed) {
        nki_fail("error reading playlist file URL `%s'", listname);
        result = NYK_EOF;
    }
    if (result != NYK_SUCCESS)
        walk.failed = true;
    return walk.failed ? NYK_EOF : result;
}

} // namespace

nyk_bool nyk_is_playlist(const char* filename)
{
    return kind_of_playlist(filename) != playlist_kind::none ? nyk_true : nyk_false;
}

int nyk_parse_playlist(nyk_playlist_callback_t callback, void* p, const char* listname)
{
    playlist_walk walk{
        .callback = callback, .p = p, .open_lists = {}, .entries = 0, .failed = false};
    return parse_playlist(walk, listname);
}
