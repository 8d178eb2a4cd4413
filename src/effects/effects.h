/* The effect registry, in lookup and listing order: the first effect with a
 * matching name wins, so entries keep this order.  Each line names a module
 * exporting nki_<name>_effect_fn. */
NYK_EFFECT(channels)
NYK_EFFECT(dither)
NYK_EFFECT(fade)
NYK_EFFECT(gain)
NYK_EFFECT(input)
NYK_EFFECT(norm)
NYK_EFFECT(oops)
NYK_EFFECT(output)
NYK_EFFECT(pad)
NYK_EFFECT(rate)
NYK_EFFECT(remix)
NYK_EFFECT(repeat)
NYK_EFFECT(reverse)
NYK_EFFECT(sdm)
NYK_EFFECT(trim)
NYK_EFFECT(vol)
