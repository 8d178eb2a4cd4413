/* Command-line option scanner with long options.
 *
 * Arguments are never reordered: the first argument that is not an option
 * ends the scan, so effect names and file names after the options stay where
 * the user put them.  Long options may be abbreviated to any unambiguous
 * prefix; an exact name wins over longer names that begin with it.
 */
#include "core/getopt.h"

#include "core/alloc.h"
#include "core/messages.h"
#include "core/util.h"

#include <cassert>
#include <cstring>
#include <functional>

namespace
{

// Scans argv one option per call, keeping its place in the caller's state: ind is the argument
// being read and curpos the next letter inside a cluster of short options. nki_getopt_init must
// run first; each nki_getopt call then clears the previous result and passes a short or long
// option to the function that stores its argument and moves ind. The scan ends with -1. Errors
// return '?', or ':' for a missing argument when the short option string starts with a colon.
int missing_argument_code(const nki_getopt_t* state)
{
    return state->shortopts[0] == ':' ? ':' : '?';
}

bool opterr(const nki_getopt_t* state) { return state->flags & nki_getopt_flag_opterr; }

/* One short option at position p of argv[ind]; p is inside that argument. */
int short_option(nki_getopt_t* state, const char* p)
{
    char* const current = state->argv[state->ind];
    int c = (unsigned char)*p;
    state->opt = c;
    ++p;
    state->curpos = p;
    const bool more = *p != '\0';

    // A colon is only a marker in shortopts, and strchr would find the terminator for a null
    // character, so neither may be looked up.
    const char* spec = (c == ':' || c == '\0') ? nullptr : strchr(state->shortopts, c);
    if (!spec) {
        if (opterr(state))
            nki_warn("option `%c' not recognized", c);
        if (!more) {
            state->curpos = nullptr;
            ++state->ind;
        }
        return '?';
    }

    if (spec[1] != ':') {
        if (!more) {
            state->curpos = nullptr;
            ++state->ind;
        }
        return c;
    }

    // The option takes an argument, so the rest of this argv entry can no longer be a cluster: in
    // -n5 the argument is 5.
    state->curpos = nullptr;
    if (more) {
        state->arg = current + (p - current);
        ++state->ind;
        return c;
    }
    // Two colons make the argument optional, and then only attached text counts; in `-n 5` the 5
    // is left for the next call.
    if (spec[2] == ':') {
        ++state->ind;
        return c;
    }
    // Steps over the option and its argument together. With argc 3 and the option at 2, ind
    // becomes 4, past argc, which shows that the argument is missing.
    state->ind += 2;
    if (state->ind > state->argc) {
        if (opterr(state))
            nki_warn("option `%c' requires an argument", c);
        return missing_argument_code(state);
    }
    state->arg = state->argv[state->ind - 1];
    return c;
}

/* Outcome of matching a name against the long options. */
struct long_match {
    int index; /* the option taken, or -1 */
    int count; /* number of prefix matches */
};

// An exact name returns at once with count 1, whatever prefixes came before it. With rate and
// rate-limit in the table, `rate` takes the first while `ra` counts 2; the index identifies the
// option only when count is 1.
long_match find_long_option(const nki_option_t* longopts, const char* name, size_t namelen)
{
    long_match m{-1, 0};
    for (int i = 0; longopts[i].name; ++i) {
        if (strncmp(longopts[i].name, name, namelen) != 0)
            continue;
        if (strlen(longopts[i].name) == namelen)
            return {i, 1};
        ++m.count;
        m.index = i;
    }
    return m;
}

int take_long_option(nki_getopt_t* state, int index, const char* name, size_t namelen)
{
    const nki_option_t& option = state->longopts[index];
    char* const whole = state->argv[state->ind];
    ++state->ind;
    if (name[namelen] == '=') {
        if (option.has_arg == nki_option_arg_none) {
            if (opterr(state))
                nki_warn("`%s' did not expect an argument from `%s'", option.name, whole);
            return '?';
        }
        state->arg = whole + (name + namelen + 1 - whole);
    } else if (option.has_arg == nki_option_arg_required) {
        /* argv[argc] need not exist, so it is never read. */
        if (state->ind >= state->argc) {
            ++state->ind;
            if (opterr(state))
                nki_warn("`%s' requires an argument from `%s'", option.name, whole);
            return missing_argument_code(state);
        }
        state->arg = state->argv[state->ind];
        ++state->ind;
    }
    state->lngind = index;
    // With a flag the value goes there and 0 is returned; lngind tells the caller which option it
    // was.
    if (option.flag) {
        *option.flag = option.val;
        return 0;
    }
    return option.val;
}

} // namespace

void nki_getopt_init(int argc, char* const* argv, const char* shortopts,
                     const nki_option_t* longopts, nki_getopt_flags_t flags, int first,
                     nki_getopt_t* state)
{
    assert(argc >= 0);
    assert(argv != nullptr);
    assert(shortopts != nullptr);
    assert(first >= 0 && first <= argc);
    assert(state != nullptr);

    state->argc = argc;
    state->argv = argv;
    // Drops a leading + or -, so that a colon after it is where missing_argument_code looks. The
    // string and arrays are kept by pointer and must outlive the state.
    state->shortopts = shortopts + (shortopts[0] == '+' || shortopts[0] == '-');
    state->longopts = longopts;
    state->flags = flags;
    state->curpos = nullptr;
    state->ind = first;
    state->opt = '?';
    state->arg = nullptr;
    state->lngind = -1;
}

int nki_getopt(nki_getopt_t* state)
{
    assert(state != nullptr);
    assert(state->argv != nullptr);
    assert(state->shortopts != nullptr);
    assert(state->argc >= 0);
    assert(state->ind >= 0 && state->ind <= state->argc + 1);

    state->opt = 0;
    state->arg = nullptr;
    state->lngind = -1;

    const char* current = state->ind < state->argc ? state->argv[state->ind] : nullptr;
    // A lone - is not an option, so ind stays on it, whereas the -- below is stepped over.
    if (!current || current[0] != '-' || current[1] == '\0') {
        state->curpos = nullptr;
        return -1;
    }
    if (current[1] == '-' && current[2] == '\0') {
        state->curpos = nullptr;
        ++state->ind;
        return -1;
    }

    const char* param = current + 1;
    const size_t param_len = strlen(param);
    /* std::less gives a total order even for pointers into other arguments. */
    std::less<const char*> before;
    // Resumes a cluster only if curpos lies past the first letter of this argument; if the caller
    // has moved ind to another argument, the old position is ignored.
    if (state->curpos && before(param, state->curpos) && before(state->curpos, param + param_len))
        return short_option(state, state->curpos);

    state->curpos = nullptr;
    if (!state->longopts)
        return short_option(state, param);

    const char* name;
    bool double_dash;
    if (param[0] == '-') {
        name = param + 1;
        double_dash = true;
    } else if ((state->flags & nki_getopt_flag_longonly) && param[0] != '=') {
        name = param;
        double_dash = false;
    } else {
        return short_option(state, param);
    }
    const size_t namelen = strcspn(name, "=");
    if (!double_dash && namelen <= 1)
        return short_option(state, param);

    const long_match m = find_long_option(state->longopts, name, namelen);
    if (m.count == 1)
        return take_long_option(state, m.index, name, namelen);
    if (m.count == 0) {
        // With single-dash long options, an argument such as -abc that matches no long name is
        // tried as short options instead.
        if (!double_dash)
            return short_option(state, param);
        if (opterr(state))
            nki_warn("parameter not recognized from `%s'", current);
        ++state->ind;
        return '?';
    }
    if (opterr(state)) {
        nki_warn("parameter `%s' is ambiguous:", current);
        for (int i = 0; state->longopts[i].name; ++i)
            if (strncmp(state->longopts[i].name, name, namelen) == 0)
                nki_warn("parameter `%s' could be `--%s'", current, state->longopts[i].name);
    }
    // Without this step the next call would meet the same ambiguous argument again.
    ++state->ind;
    return '?';
}
