/* One way to derive a handler record from a sibling's: the base record is a
 * constant, the derived one is the base with named fields overridden, made
 * at compile time and never written again:
 *
 *   constexpr nyk_effect_handler_t oops_handler = nki_derived(remix_handler, [](auto& h) {
 *       h.name = "oops";
 *       h.getopts = oops_getopts;
 *   });
 */
#ifndef NKI_RECORDS_H
#define NKI_RECORDS_H

template <class Record, class Edit> constexpr Record nki_derived(Record base, Edit edit)
{
    edit(base);
    return base;
}

#endif
