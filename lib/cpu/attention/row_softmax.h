/*
 * Softmax within each CSR row and its gradient: pointer kernels that check nothing, and wrappers
 * that validate arrays first.
 */
#pragma once

#include "lib/cpu/common.h"

TRELA_EXPORT void row_softmax(int b, int p, int nnz, float scale, float* S, int* row_offsets, float* P);
// scale must equal the forward call's, since the chain rule multiplies dLdS by it.
TRELA_EXPORT void row_softmax_backward(int b, int p, int nnz, float scale, float* P, float* dLdP, int* row_offsets,
                                       float* dLdS);

namespace trela {

void row_softmax_wrapper(In<float> S, In<int> row_offsets, double scale, Out<float> P);
void row_softmax_backward_wrapper(In<float> P, In<float> dLdP, In<int> row_offsets, double scale, Out<float> dLdS);

}  // namespace trela
