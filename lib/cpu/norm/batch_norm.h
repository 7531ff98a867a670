#pragma once

#include "lib/cpu/common.h"

// Batch normalization over the rows of a (C, L) array: one row per channel
// holding the L values its statistics run over (a batch-innermost (C, H, W,
// B) activation is such an array, L = H·W·B).
TRELA_EXPORT void channel_sums(int C, int64_t L, const float* X, const float* Y, const float* m, float* sum_x,
                               float* sum_xy);
TRELA_EXPORT void channel_affine(int C, int64_t L, const float* X, const float* m, const float* a, const float* Y,
                                 const float* b, const float* c, float* Z);
// Training-mode batch norm of the rows: the forward pass writes Z and each
// row's Σ x and Σ (x − mean)², from which the backward pass finds the same
// mean and 1 / sqrt(var + eps) again; w (weight) and b (bias) may be null.
// The backward pass writes dX (unless null) and the weight's and bias's
// gradients dw and db.
TRELA_EXPORT void batch_norm_train_forward(int C, int64_t L, const float* X, const float* w, const float* b, double eps,
                                           float* Z, float* sum_x, float* sum_sq);
TRELA_EXPORT void batch_norm_train_backward(int C, int64_t L, const float* X, const float* dY, const float* sum_x,
                                            const float* sum_sq, const float* w, double eps, float* dX, float* dw,
                                            float* db);

namespace trela {

void channel_sums_wrapper(In<float> X, In<float> Y, In<float> m, Out<float> sum_x, Out<float> sum_xy);
void channel_affine_wrapper(In<float> X, In<float> m, In<float> a, In<float> Y, In<float> b, In<float> c, Out<float> Z);
void batch_norm_train_forward_wrapper(In<float> X, In<float> w, In<float> b, double eps, Out<float> Z, Out<float> sum_x,
                                      Out<float> sum_sq);
void batch_norm_train_backward_wrapper(In<float> X, In<float> dY, In<float> sum_x, In<float> sum_sq, In<float> w,
                                       double eps, Out<float> dX, Out<float> dw, Out<float> db);

}  // namespace trela
