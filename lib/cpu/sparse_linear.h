/*
 * Declares the forward and backward passes of a sparse linear layer twice: as exported kernels
 * over raw pointers with explicit sizes, and as wrappers that take array arguments and no sizes.
 */
#pragma once

#include "lib/cpu/common.h"

TRELA_EXPORT void sparse_linear_vectorized_forward(int B, int M, int N, int W_nnz, float* X, int* W_idx_N, int* W_idx_M,
                                                   float* W_val, float* O);
// Takes the same X and weight arrays as the forward pass; gradients cover X and the weight values,
// not the integer indices.
TRELA_EXPORT void sparse_linear_vectorized_backward(int B, int M, int N, int W_nnz, float* X, int* W_idx_N,
                                                    int* W_idx_M, float* W_val, float* dLdO, float* dLdX,
                                                    float* dLdW_val);

namespace trela {

void sparse_linear_vectorized_forward_wrapper(In<float> X, In<int> W_idx_N, In<int> W_idx_M, In<float> W_val,
                                              Out<float> O);
void sparse_linear_vectorized_backward_wrapper(In<float> X, In<int> W_idx_N, In<int> W_idx_M, In<float> W_val,
                                               In<float> dLdO, Out<float> dLdX, Out<float> dLdW_val);

}  // namespace trela
