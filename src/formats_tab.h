/* The format handler registry, in lookup order: the first handler with a
 * matching name wins, so entries keep this order.  Each line names a module
 * exporting nki_<name>_format_fn. */
