#pragma once

#include "lib/cpu/common.h"

// ---- convolution weight conversions (serial) ----

// ---- dense transpose ----
