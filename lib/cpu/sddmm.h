/*
 * Declares seven exported functions at global scope that take raw pointers with explicit int
 * sizes, and for each a counterpart in trela that takes array arguments and no sizes.
 */
#pragma once

#include "lib/cpu/common.h"

// The pointers carry no lengths, so the int arguments are the only bounds passed in. In row-offset
// form, rows holding 2, 0 and 3 nonzeros give offsets 0, 2, 2, 5 with C_nnz 5.
TRELA_EXPORT void sddmm(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_offsets, int* C_col_idx,
                        float* C_val);
TRELA_EXPORT void sddmm_v2(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_offsets, int* C_col_idx,
                           float* C_val);
TRELA_EXPORT void sddmm_v3(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_offsets, int* C_col_idx,
                           float* C_val);
// Takes one row index per nonzero instead: the same pattern is 0, 0, 2, 2, 2. Both forms are int*,
// so the compiler accepts one in place of the other.
TRELA_EXPORT void sddmm_coo(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_idx, int* C_col_idx,
                            float* C_val);
TRELA_EXPORT void sddmm_coo_v2(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_idx, int* C_col_idx,
                               float* C_val);
TRELA_EXPORT void same_nnz_bsddmm(int b, int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_offsets,
                                  int* C_col_idx, float* C_val);
TRELA_EXPORT void same_nnz_bsddmm_coo(int b, int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_idx,
                                      int* C_col_idx, float* C_val);

namespace trela {

// With no size parameters, dimensions and the nonzero count have to come from the arrays
// themselves.
void sddmm_wrapper(In<float> A, In<float> BT, In<int> C_row_offsets, In<int> C_col_idx, Out<float> C_val);
void sddmm_v2_wrapper(In<float> A, In<float> BT, In<int> C_row_offsets, In<int> C_col_idx, Out<float> C_val);
void sddmm_v3_wrapper(In<float> A, In<float> BT, In<int> C_row_offsets, In<int> C_col_idx, Out<float> C_val);
void sddmm_coo_wrapper(In<float> A, In<float> BT, In<int> C_row_idx, In<int> C_col_idx, Out<float> C_val);
void sddmm_coo_v2_wrapper(In<float> A, In<float> BT, In<int> C_row_idx, In<int> C_col_idx, Out<float> C_val);
void same_nnz_bsddmm_wrapper(In<float> A, In<float> BT, In<int> C_row_offsets, In<int> C_col_idx, Out<float> C_val);
void same_nnz_bsddmm_coo_wrapper(In<float> A, In<float> BT, In<int> C_row_idx, In<int> C_col_idx, Out<float> C_val);

}  // namespace trela
