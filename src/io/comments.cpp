/* Comment lists: null-terminated arrays of owned "key=value" texts. */
#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"
#include "io/bytes.h"
#include "io/raw.h"

#include <cstring>
#include <string>

// Counts by walking to the terminating null; a null list counts as empty. Appending keeps that
// terminator in place after every entry, and the other functions rely on it to find the end.
size_t nyk_num_comments(nyk_comments_t comments)
{
    size_t n = 0;
    if (comments)
        while (comments[n])
            ++n;
    return n;
}

// Makes room for the new entry and the terminator, hence + 2. The array may move, so older copies
// of the list pointer become stale, and *n must match the real count or entries are overwritten.
void nki_append_comment_counted(nyk_comments_t* comments, size_t* n, const char* comment)
{
    *comments = static_cast<nyk_comments_t>(nki_realloc(*comments, (*n + 2) * sizeof **comments));
    (*comments)[*n] = nki_strdup(comment);
    (*comments)[*n + 1] = nullptr;
    ++*n;
}

void nyk_append_comment(nyk_comments_t* comments, const char* comment)
{
    size_t n = nyk_num_comments(*comments);
    nki_append_comment_counted(comments, &n, comment);
}

// Splits at line feeds: "a\n\nb\n" adds "a", an empty entry and "b", with nothing after the last
// line feed. Null or empty text adds nothing.
void nyk_append_comments(nyk_comments_t* comments, const char* comment)
{
    if (!comment)
        return;
    size_t n = nyk_num_comments(*comments);
    while (*comment) {
        const char* end = strchr(comment, '\n');
        if (!end) {
            nki_append_comment_counted(comments, &n, comment);
            return;
        }
        std::string piece(comment, end);
        nki_append_comment_counted(comments, &n, piece.c_str());
        comment = end + 1;
    }
}

// Copies the texts too, so both lists are deleted separately; an empty list gives null.
nyk_comments_t nyk_copy_comments(nyk_comments_t comments)
{
    nyk_comments_t copy = nullptr;
    size_t n = 0;
    if (comments)
        for (char** c = comments; *c; ++c)
            nki_append_comment_counted(&copy, &n, *c);
    return copy;
}

// Leaves the caller's pointer null, so a repeated call does nothing.
void nyk_delete_comments(nyk_comments_t* comments)
{
    if (*comments) {
        for (char** c = *comments; *c; ++c)
            nki_free(*c);
        nki_free(*comments);
    }
    *comments = nullptr;
}

char* nki_cat_comments(nyk_comments_t comments)
{
    std::string all;
    if (comments)
        for (char** c = comments; *c; ++c) {
            if (c != comments)
                all += '\n';
            all += *c;
        }
    return nki_strdup(all.c_str());
}

// The first match wins, ignoring case: "title" finds "TITLE=x" but not "TITLES=x". The result
// points into the list and must not be freed or outlive its entry.
const char* nyk_find_comment(nyk_comments_t comments, const char* id)
{
    size_t len = strlen(id);
    if (comments)
        for (char** c = comments; *c; ++c)
            if (!nki_strncasecmp(*c, id, len) && (*c)[len] == '=')
                return *c + len + 1;
    return nullptr;
}
