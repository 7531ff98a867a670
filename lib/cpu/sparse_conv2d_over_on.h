/*
 * Declares CPU kernels for a sparse 2D convolution in two layers: exported functions on raw
 * pointers with explicit sizes, and wrappers in namespace trela on array arguments. The wrappers
 * have no parameters for B, IC, OC, M, N or W_nnz, so those must come from the arrays. Stride is
 * fixed by the function chosen, not passed at run time.
 */
#pragma once

#include "lib/cpu/common.h"

// The index types bound the weight: int16_t W_idx_IC cannot hold an index past 32767, nor uint8_t
// W_idx_X and W_idx_Y one past 255. __restrict__ obliges the caller to keep O apart from every
// input.
TRELA_EXPORT void sparse_conv2d_vectorized_forward_over_on_stride_1(
    int B, int IC, int OC, int M, int N, int K, int W_nnz, int padding, float* __restrict__ X,
    int* __restrict__ W_idx_OC, int16_t* __restrict__ W_idx_IC, uint8_t* __restrict__ W_idx_X,
    uint8_t* __restrict__ W_idx_Y, float* __restrict__ W_val, float* __restrict__ O);
// Takes dLdO but not O, so the forward output need not be kept for this call; dLdX and dLdW_val
// must not overlap each other or the inputs.
TRELA_EXPORT void sparse_conv2d_vectorized_backward_over_on_stride_1(
    int B, int IC, int OC, int M, int N, int K, int W_nnz, int padding, float* __restrict__ X,
    int* __restrict__ W_idx_OC, int16_t* __restrict__ W_idx_IC, uint8_t* __restrict__ W_idx_X,
    uint8_t* __restrict__ W_idx_Y, float* __restrict__ W_val, float* __restrict__ dLdO, float* __restrict__ dLdX,
    float* __restrict__ dLdW_val);
// Its parameter list equals the stride 1 version's, so the compiler cannot catch a call to the
// wrong one.
TRELA_EXPORT void sparse_conv2d_vectorized_backward_over_on_stride_2(
    int B, int IC, int OC, int M, int N, int K, int W_nnz, int padding, float* __restrict__ X,
    int* __restrict__ W_idx_OC, int16_t* __restrict__ W_idx_IC, uint8_t* __restrict__ W_idx_X,
    uint8_t* __restrict__ W_idx_Y, float* __restrict__ W_val, float* __restrict__ dLdO, float* __restrict__ dLdX,
    float* __restrict__ dLdW_val);

namespace trela {

// kernel_size is passed because nonzero positions cannot reveal it: a 5 x 5 kernel with nonzeros
// only at positions 0 to 2 would look like 3 x 3.
void sparse_conv2d_vectorized_forward_over_on_stride_1_wrapper(In<float> X, In<int32_t> W_idx_OC, In<int16_t> W_idx_IC,
                                                               In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y,
                                                               In<float> W_val, Out<float> O, IntArg kernel_size,
                                                               IntArg padding);
void sparse_conv2d_vectorized_backward_over_on_stride_1_wrapper(In<float> X, In<int32_t> W_idx_OC, In<int16_t> W_idx_IC,
                                                                In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y,
                                                                In<float> W_val, In<float> dLdO, Out<float> dLdX,
                                                                Out<float> dLdW_val, IntArg kernel_size,
                                                                IntArg padding);
void sparse_conv2d_vectorized_backward_over_on_stride_2_wrapper(In<float> X, In<int32_t> W_idx_OC, In<int16_t> W_idx_IC,
                                                                In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y,
                                                                In<float> W_val, In<float> dLdO, Out<float> dLdX,
                                                                Out<float> dLdW_val, IntArg kernel_size,
                                                                IntArg padding);

}  // namespace trela
