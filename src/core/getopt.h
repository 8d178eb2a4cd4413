/* The option scanner of the command line and of the effects. */
#ifndef NKI_CORE_GETOPT_H
#define NKI_CORE_GETOPT_H

/* ------------------------------------------------------------------------
 * Option scanner
 * ---------------------------------------------------------------------- */

typedef enum nki_option_arg_t {
    nki_option_arg_none = 0,
    nki_option_arg_required = 1,
    nki_option_arg_optional = 2
} nki_option_arg_t;

/* The values are separate bits, so they can be combined; in C++ the result of | is an int and
   needs a cast back to this type. */
typedef enum nki_getopt_flags_t {
    nki_getopt_flag_none = 0,
    nki_getopt_flag_opterr = 1,
    nki_getopt_flag_longonly = 2
} nki_getopt_flags_t;

typedef struct nki_option_t {
    const char* name;
    nki_option_arg_t has_arg;
    int* flag;
    int val;
} nki_option_t;

/* nki_getopt takes no other argument than this state, so nki_getopt_init has to fill it before the
   first call. */
typedef struct nki_getopt_t {
    int argc;
    /* The element pointers are const here, so arguments cannot be reordered through this member. */
    char* const* argv;
    const char* shortopts;
    const nki_option_t* longopts;
    nki_getopt_flags_t flags;
    const char* curpos;
    int ind;
    int opt;
    char* arg;
    int lngind;
} nki_getopt_t;

void nki_getopt_init(int argc, char* const* argv, const char* shortopts,
                     const nki_option_t* longopts, nki_getopt_flags_t flags, int first,
                     nki_getopt_t* state);
int nki_getopt(nki_getopt_t* state);

#endif
