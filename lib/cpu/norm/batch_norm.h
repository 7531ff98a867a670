#pragma once

#include "lib/cpu/common.h"

// Batch normalization over the rows of a (C, L) array: one row per channel
// holding the L values its statistics run over (a batch-innermost (C, H, W,
// B) activation is such an array, L = H·W·B).
TRELA_EXPORT void channel_sums(int C, int64_t L, const float* X, const float* Y, const float* m, float* sum_x,
                               float* sum_xy);
TRELA_EXPORT void channel_centered_squares(int C, int64_t L, const float* X, const float* mean, float* sum_sq);
TRELA_EXPORT void channel_affine(int C, int64_t L, const float* X, const float* m, const float* a, const float* Y,
                                 const float* b, const float* c, float* Z);

namespace trela {

void channel_sums_wrapper(In<float> X, In<float> Y, In<float> m, Out<float> sum_x, Out<float> sum_xy);
void channel_centered_squares_wrapper(In<float> X, In<float> mean, Out<float> sum_sq);
void channel_affine_wrapper(In<float> X, In<float> m, In<float> a, In<float> Y, In<float> b, In<float> c, Out<float> Z);

}  // namespace trela
