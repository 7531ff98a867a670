/*
 * CSR times dense products added into C; the wrappers check the arrays, then call the unchecked
 * kernels.
 */
#pragma once

#include "lib/cpu/common.h"

TRELA_EXPORT void spmm(int p, int q, int r, int A_nnz, float* A_val, int* A_row_offsets, int* A_col_idx, float* B,
                       float* C);
// With p = 3, problem 2 reads its offsets from A_row_offsets + 8.
TRELA_EXPORT void same_nnz_bspmm(int b, int p, int q, int r, int A_nnz, float* A_val, int* A_row_offsets,
                                 int* A_col_idx, float* B, float* C);

namespace trela {

void spmm_wrapper(In<float> A_val, In<int> A_row_offsets, In<int> A_col_idx, In<float> B, Out<float> C);
void same_nnz_bspmm_wrapper(In<float> A_val, In<int> A_row_offsets, In<int> A_col_idx, In<float> B, Out<float> C);

}  // namespace trela
