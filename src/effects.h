/* The effect registry, in lookup and listing order: the first effect with a
 * matching name wins, so entries keep this order.  Each line names a module
 * exporting nki_<name>_effect_fn. */
