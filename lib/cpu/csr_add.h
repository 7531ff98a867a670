/*
 * Declares in-place addition of a sparse matrix to a dense one, plus its argument-checking
 * wrapper.
 */
#pragma once

#include "lib/cpu/common.h"

TRELA_EXPORT void csr_add(int p, int q, float* A_val, int* A_row_offsets, int* A_col_idx, float* B);

namespace trela {

void csr_add_wrapper(In<float> A_val, In<int> A_row_offsets, In<int> A_col_idx, Out<float> B);

}  // namespace trela
