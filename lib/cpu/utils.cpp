// Layout helpers: the convolution weight conversions, which run serially on
// the calling thread, and the tiled dense transpose.

#include "lib/cpu/utils.h"

// ---- convolution weight conversions (serial) ----

// ---- dense transpose ----
