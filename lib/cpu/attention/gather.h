/*
 * The kernel copies values[z][perm[k]] without checking perm; the wrapper validates the arrays
 * first.
 */
#pragma once

#include "lib/cpu/common.h"

TRELA_EXPORT void gather_segments(int b, int nnz, int n, float* values, int* perm, float* out);

namespace trela {

void gather_segments_wrapper(In<float> values, In<int> perm, Out<float> out);

}  // namespace trela
