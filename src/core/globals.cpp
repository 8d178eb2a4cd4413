/* The library's settings shared by every module, and the random generator
 * that draws from them. */
#include "core/messages.h"
#include "core/util.h"

namespace
{

// With verbosity 2, output_message prints levels 1 and 2, failures and warnings, and drops reports
// and debug texts.
nyk_globals_t globals = {
    .verbosity = 2,
    .output_message_handler = output_message,
    .repeatable = nyk_false,
    .bufsiz = 8192,
    .input_bufsiz = 0,
    .ranqd1 = 0,
    .stdin_in_use_by = nullptr,
    .stdout_in_use_by = nullptr,
    .subsystem = nullptr,
    .tmp_path = nullptr,
    .use_magic = nyk_false,
    .use_threads = nyk_false,
    .log2_dft_min_size = 10,
};

nyk_effects_globals_t effects_globals = {
    .plot = nyk_plot_off, .global_info = &globals, .input_name = nullptr};

} // namespace

nyk_globals_t* nyk_get_globals(void) { return &globals; }
nyk_effects_globals_t* nyk_get_effects_globals(void) { return &effects_globals; }

int32_t nki_ranqd1_step(void)
{
    // Unsigned arithmetic makes the product wrap modulo 2^32, where signed overflow would be
    // undefined. From the initial 0 the first result is 1013904223.
    globals.ranqd1 = (int32_t)((uint32_t)globals.ranqd1 * 1664525u + 1013904223u);
    return globals.ranqd1;
}
