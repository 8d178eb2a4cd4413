/* DSP code that reaches up for an effect's header: built in the DSP layer
 * it must fail, built in the effects layer it must compile. */
#include "dsp/fft.h"
#include "effects/effect_options.h"

int probe() { return 0; }
