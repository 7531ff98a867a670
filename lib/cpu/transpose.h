#pragma once

#include "lib/cpu/common.h"

// Internal to the module; only the tile kernel is exported.
void transpose(float* __restrict X, float* __restrict XT, const int N, const int M, const int block_size);
TRELA_EXPORT void tran(float* mat, float* matT, const int lda, const int ldb);

namespace trela {

void transpose_wrapper(In<float> X, Out<float> XT, IntArg block_size);

}  // namespace trela
