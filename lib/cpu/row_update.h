// The row update shared by the sparse linear forward pass and the
// sparse-dense product: C_row[0..q) += Σ_k val[k] · (row col[k] of B), with
// the nonzeros applied in ascending position, one fused step per nonzero and
// column.
#pragma once

#include "lib/cpu/common.h"

#include <cmath>

namespace trela {

namespace row_update_detail {

// Nonzeros ahead whose B segment is prefetched: a B row is a random row of a
// matrix that rarely fits in L2, and the hardware prefetcher does not follow
// the column indices. Prefetching took 14% off 4096 x 4096 at 90% sparsity,
// batch 256; 4 or 16 ahead instead of 8 were up to 20% slower on some shapes.
constexpr int kAhead = 8;

// Columns [j0, j0 + 8·R) of the row held in R registers while every nonzero
// lands on them, so C is loaded and stored once per block instead of once
// per nonzero. Each lane still receives the nonzeros in ascending position.
template <int R>
inline void block(int q, int j0, int k_begin, int k_end, const float* val, const int* col, const float* B,
                  float* C_row) {
  __m256 acc[R];
  for (int u = 0; u < R; ++u) acc[u] = _mm256_loadu_ps(C_row + j0 + u * kLanes);
  for (int k = k_begin; k < k_end; ++k) {
    if (k + kAhead < k_end) {
      const char* ahead = reinterpret_cast<const char*>(B + col[k + kAhead] * q + j0);
      // One prefetch per 64-byte line of the segment; the last byte read is
      // j0 + 8·R - 1, inside the row.
      for (int u = 0; u < R * kLanes * 4; u += 64) _mm_prefetch(ahead + u, _MM_HINT_T0);
    }
    const float* B_row = B + col[k] * q + j0;
    const __m256 a = _mm256_set1_ps(val[k]);
    for (int u = 0; u < R; ++u) acc[u] = _mm256_fmadd_ps(a, _mm256_loadu_ps(B_row + u * kLanes), acc[u]);
  }
  for (int u = 0; u < R; ++u) _mm256_storeu_ps(C_row + j0 + u * kLanes, acc[u]);
}

// The last q mod 8 columns, scalar, each its own chain of fused steps.
inline void tail(int q, int j0, int k_begin, int k_end, const float* val, const int* col, const float* B,
                 float* C_row) {
  float acc[kLanes - 1];
  const int n = q - j0;
  for (int t = 0; t < n; ++t) acc[t] = C_row[j0 + t];
  for (int k = k_begin; k < k_end; ++k) {
    const float* B_row = B + col[k] * q + j0;
    const float sv = val[k];
    for (int t = 0; t < n; ++t) acc[t] = std::fma(sv, B_row[t], acc[t]);
  }
  for (int t = 0; t < n; ++t) C_row[j0 + t] = acc[t];
}

}  // namespace row_update_detail

// Blocks of 64 columns (eight registers; twelve were 5-15% slower),
// then one narrower block for the remaining whole groups of eight, then the
// scalar tail. Every element of C gets exactly the chain of fused steps the
// nonzero-by-nonzero walk gives it, so the bits do not depend on q or on
// where a column falls.
inline void csr_row_update(int q, int k_begin, int k_end, const float* val, const int* col, const float* B,
                           float* C_row) {
  using namespace row_update_detail;
  if (k_begin >= k_end) return;
  constexpr int kWide = 8;
  int j = 0;
  for (; j <= q - kWide * kLanes; j += kWide * kLanes) block<kWide>(q, j, k_begin, k_end, val, col, B, C_row);
  switch ((q - j) / kLanes) {
    case 7: block<7>(q, j, k_begin, k_end, val, col, B, C_row); break;
    case 6: block<6>(q, j, k_begin, k_end, val, col, B, C_row); break;
    case 5: block<5>(q, j, k_begin, k_end, val, col, B, C_row); break;
    case 4: block<4>(q, j, k_begin, k_end, val, col, B, C_row); break;
    case 3: block<3>(q, j, k_begin, k_end, val, col, B, C_row); break;
    case 2: block<2>(q, j, k_begin, k_end, val, col, B, C_row); break;
    case 1: block<1>(q, j, k_begin, k_end, val, col, B, C_row); break;
    default: break;
  }
  j = q - q % kLanes;
  if (j < q) tail(q, j, k_begin, k_end, val, col, B, C_row);
}

}  // namespace trela
