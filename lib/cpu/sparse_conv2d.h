/*
 * Declares sparse 2D convolution at strides 1 and 2 in two layers: raw kernels over plain
 * pointers, and wrappers in the trela namespace over array arguments. A forward call turns X and
 * the sparse weight into O; the matching backward call takes the same X and weight plus dLdO, and
 * yields dLdX and dLdW_val. The stride is fixed by the function chosen, so both passes of one
 * layer must use the same stride.
 */
#pragma once

#include "lib/cpu/common.h"

// The pointers carry no lengths, so the sizes must describe the buffers exactly. __restrict also
// requires that O overlap no input. Kernel coordinates are uint8_t, which limits them to 0..255.
TRELA_EXPORT void sparse_conv2d_vectorized_forward_stride_1(int B, int IC, int OC, int M, int N, int K, int W_nnz,
                                                            int padding, float* __restrict X, int* __restrict W_idx_OC,
                                                            int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                                            uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                                                            float* __restrict O);
// X is needed again because each weight gradient sums products of dLdO and X, while dLdX needs
// W_val. Neither output may overlap the other or an input.
TRELA_EXPORT void sparse_conv2d_vectorized_backward_stride_1(int B, int IC, int OC, int M, int N, int K, int W_nnz,
                                                             int padding, float* __restrict X, int* __restrict W_idx_OC,
                                                             int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                                             uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                                                             float* __restrict dLdO, float* __restrict dLdX,
                                                             float* __restrict dLdW_val);
// With M = 28, K = 3 and padding 1, the output side is floor((28 + 2 - 3) / 2) + 1 = 14, against
// 28 at stride 1.
TRELA_EXPORT void sparse_conv2d_vectorized_forward_stride_2(int B, int IC, int OC, int M, int N, int K, int W_nnz,
                                                            int padding, float* __restrict X, int* __restrict W_idx_OC,
                                                            int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                                            uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                                                            float* __restrict O);
// M and N cannot be recovered from dLdO: sides 27 and 28 both give 14 for K = 3, padding 1.
TRELA_EXPORT void sparse_conv2d_vectorized_backward_stride_2(int B, int IC, int OC, int M, int N, int K, int W_nnz,
                                                             int padding, float* __restrict X, int* __restrict W_idx_OC,
                                                             int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                                             uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                                                             float* __restrict dLdO, float* __restrict dLdX,
                                                             float* __restrict dLdW_val);

namespace trela {

// kernel_size is explicit because stored coordinates only bound it from below: a 3x3 kernel may
// have no nonzero in its last row or column.
void sparse_conv2d_vectorized_forward_stride_1_wrapper(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                                                       In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val,
                                                       Out<float> O, IntArg kernel_size, IntArg padding);
// Gradients exist for the stored values only; the index arrays have no gradient output.
void sparse_conv2d_vectorized_backward_stride_1_wrapper(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                                                        In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val,
                                                        In<float> dLdO, Out<float> dLdX, Out<float> dLdW_val,
                                                        IntArg kernel_size, IntArg padding);
void sparse_conv2d_vectorized_forward_stride_2_wrapper(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                                                       In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val,
                                                       Out<float> O, IntArg kernel_size, IntArg padding);
void sparse_conv2d_vectorized_backward_stride_2_wrapper(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                                                        In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val,
                                                        In<float> dLdO, Out<float> dLdX, Out<float> dLdW_val,
                                                        IntArg kernel_size, IntArg padding);

}  // namespace trela
