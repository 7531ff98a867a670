// Sparse fully connected layer: a CSR weight (N output features by M input
// features) against batch-innermost activations, so the eight lanes of a
// vector always run over eight consecutive batch items of one feature.

#include "lib/cpu/sparse_linear.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

using trela::kLanes;
using trela::Span;
using trela::static_split;

// O (N, B) += W · X, with X (M, B) and the CSR weight W_idx_N (N + 1 absolute
// offsets), W_idx_M (column per nonzero), W_val. O is added into. Rows of O
// are split statically over the team, so every element has one writer and its
// nonzeros are applied in ascending position, one fused step each: the result
// does not depend on B mod 8 or the thread count. Repeated columns add twice.
// Caller guarantees: offsets do not decrease and stay inside W_val, columns in
// [0, M), M·B and N·B below 2^31.
void sparse_linear_vectorized_forward(int B, int M, int N, int W_nnz, float* X, int* W_idx_N, int* W_idx_M,
                                      float* W_val, float* O) {
  (void)M;
  (void)W_nnz;
#pragma omp parallel
  {
    const Span rows = static_split(N, omp_get_num_threads(), omp_get_thread_num());
    for (int i = rows.begin; i < rows.end; ++i) {
      float* O_row = O + i * B;
      // The output row stays in cache while all of its nonzeros land on it.
      for (int k = W_idx_N[i]; k < W_idx_N[i + 1]; ++k) {
        const float* X_row = X + W_idx_M[k] * B;
        const float sv = W_val[k];
        const __m256 v = _mm256_set1_ps(sv);
        int j = 0;
        for (; j < B - 7; j += kLanes) {
          _mm256_storeu_ps(O_row + j, _mm256_fmadd_ps(_mm256_loadu_ps(X_row + j), v, _mm256_loadu_ps(O_row + j)));
        }
        for (; j < B; ++j) O_row[j] = std::fma(sv, X_row[j], O_row[j]);
      }
    }
  }
}

// dLdX (M, B) += Wᵀ · dLdO and dLdW_val[k] = Σ_b dLdO[i, b] · X[m, b] for the
// nonzero k at (i, m), in one pass. dLdX is added into, dLdW_val overwritten.
// Each thread owns a static block of dLdX rows (weight columns) and walks the
// whole weight in ascending row order, taking the nonzeros of its columns: a
// dLdX element receives its rows' contributions in ascending row order, one
// fused step each, from a single writer. This gives the same bits as a split
// of each row's nonzeros with a barrier after every row, without the N
// barriers (at 99% sparsity, 4096 rows and 15 threads they cost 12 of 13 ms).
// Each dLdW_val entry is eight lane sums reduced in the fixed halves order
// plus the sequential tail, added last. Independent of the thread count.
// Caller guarantees (the binding checks): as the forward pass, and the
// columns of a row are distinct.
void sparse_linear_vectorized_backward(int B, int M, int N, int W_nnz, float* X, int* W_idx_N, int* W_idx_M,
                                       float* W_val, float* dLdO, float* dLdX, float* dLdW_val) {
  (void)W_nnz;
#pragma omp parallel
  {
    const Span cols = static_split(M, omp_get_num_threads(), omp_get_thread_num());
    for (int i = 0; i < N; ++i) {
      const float* dLdO_row = dLdO + i * B;
      for (int j = W_idx_N[i]; j < W_idx_N[i + 1]; ++j) {
        const int r = W_idx_M[j];
        if (r < cols.begin || r >= cols.end) continue;
        const float* X_row = X + r * B;
        float* dLdX_row = dLdX + r * B;
        const float sv = W_val[j];
        const __m256 v = _mm256_set1_ps(sv);
        __m256 acc = _mm256_setzero_ps();
        float sacc = 0.0f;
        int k = 0;
        for (; k < B - 7; k += kLanes) {
          const __m256 g = _mm256_loadu_ps(dLdO_row + k);
          _mm256_storeu_ps(dLdX_row + k, _mm256_fmadd_ps(g, v, _mm256_loadu_ps(dLdX_row + k)));
          acc = _mm256_fmadd_ps(g, _mm256_loadu_ps(X_row + k), acc);
        }
        for (; k < B; ++k) {
          dLdX_row[k] = std::fma(sv, dLdO_row[k], dLdX_row[k]);
          sacc = std::fma(dLdO_row[k], X_row[k], sacc);
        }
        dLdW_val[j] = trela::reduce_lanes_halves(acc) + sacc;
      }
    }
  }
}

namespace trela {

namespace {

// Checks shared by both passes: X (M, B), the CSR weight, and the row count
// N taken from `rows_from` (O or dLdO), which must be (N, B).
struct LinearDims {
  int B, M, N, W_nnz;
};

LinearDims check_linear(const py::array& X, const In<int>& W_idx_N, const In<int>& W_idx_M,
                        const In<float>& W_val, const py::array& rows_from, const char* rows_name) {
  require_rank(X, "X", 2, "(M, B)");
  require_rank(rows_from, rows_name, 2, "(N, B)");
  const int M = static_cast<int>(X.shape(0));
  const int B = static_cast<int>(X.shape(1));
  const int N = static_cast<int>(rows_from.shape(0));
  require_shape(rows_from, rows_name, {N, B}, "(N, B)");
  require_rank(W_val, "W_val", 1, "(nnz,)");
  const int W_nnz = static_cast<int>(W_val.shape(0));
  require_length(W_idx_M, "W_idx_M", W_nnz, "one column per nonzero, as W_val");
  require_length(W_idx_N, "W_idx_N", int64_t(N) + 1, std::string("N + 1 row offsets, N = ") + rows_name + ".shape[0]");
  const int* off = W_idx_N.data();
  check_offsets(off, int64_t(N) + 1, "W_idx_N", 0, W_nnz, "W_val");
  check_indices(W_idx_M.data(), off[0], off[N], M, "W_idx_M", "X with " + std::to_string(M) + " rows");
  return {B, M, N, W_nnz};
}

// Refuses a column repeated within a row, naming its second position. A mark
// per column is one pass, but costs M ints: that is bounded by X or by
// W_idx_M except when B = 0, where X may claim 2^31 - 1 empty rows. Then each
// row's columns are sorted instead, which needs memory for one row only.
void check_distinct_columns(const int* off, const int* col, const LinearDims& d) {
  auto refuse = [&](int i, int k) {
    fail_value("W_idx_M[" + std::to_string(k) + "] = " + std::to_string(col[k]) + " repeats a column of row " +
               std::to_string(i) + "; the backward pass needs distinct columns within a row");
  };
  const int64_t stored = int64_t(off[d.N]) - off[0];
  if (int64_t(d.M) <= std::max(int64_t(d.M) * d.B, stored)) {
    std::vector<int> seen_in_row(d.M, -1);
    for (int i = 0; i < d.N; ++i) {
      for (int k = off[i]; k < off[i + 1]; ++k) {
        if (seen_in_row[col[k]] == i) refuse(i, k);
        seen_in_row[col[k]] = i;
      }
    }
    return;
  }
  std::vector<int> row;
  for (int i = 0; i < d.N; ++i) {
    row.assign(col + off[i], col + off[i + 1]);
    std::sort(row.begin(), row.end());
    const auto twice = std::adjacent_find(row.begin(), row.end());
    if (twice == row.end()) continue;
    bool first = true;
    for (int k = off[i];; ++k) {
      if (col[k] != *twice) continue;
      if (!first) refuse(i, k);
      first = false;
    }
  }
}

// An output apart from every input: threads write it while they read
// offsets, columns and values that its writes would change.
void require_apart_from_inputs(const py::array& out, const char* out_name, const py::array& X,
                               const In<int>& W_idx_N, const In<int>& W_idx_M, const In<float>& W_val) {
  require_disjoint(out, out_name, X, "X");
  require_disjoint(out, out_name, W_idx_N, "W_idx_N");
  require_disjoint(out, out_name, W_idx_M, "W_idx_M");
  require_disjoint(out, out_name, W_val, "W_val");
}

}  // namespace

void sparse_linear_vectorized_forward_wrapper(In<float> X, In<int> W_idx_N, In<int> W_idx_M, In<float> W_val,
                                              Out<float> O) {
  auto O_arr = checked_output(O, "O");
  const LinearDims d = check_linear(X, W_idx_N, W_idx_M, W_val, O_arr, "O");
  require_apart_from_inputs(O_arr, "O", X, W_idx_N, W_idx_M, W_val);
  py::buffer_info buf_X = X.request(), buf_W_idx_N = W_idx_N.request(), buf_W_idx_M = W_idx_M.request(),
                  buf_W_val = W_val.request(), buf_O = O_arr.request();
  sparse_linear_vectorized_forward(d.B, d.M, d.N, d.W_nnz, static_cast<float*>(buf_X.ptr),
                                   static_cast<int*>(buf_W_idx_N.ptr), static_cast<int*>(buf_W_idx_M.ptr),
                                   static_cast<float*>(buf_W_val.ptr), static_cast<float*>(buf_O.ptr));
}

void sparse_linear_vectorized_backward_wrapper(In<float> X, In<int> W_idx_N, In<int> W_idx_M, In<float> W_val,
                                               In<float> dLdO, Out<float> dLdX, Out<float> dLdW_val) {
  auto dLdX_arr = checked_output(dLdX, "dLdX");
  auto dLdW_val_arr = checked_output(dLdW_val, "dLdW_val");
  const LinearDims d = check_linear(X, W_idx_N, W_idx_M, W_val, dLdO, "dLdO");
  require_shape(dLdX_arr, "dLdX", {d.M, d.B}, "(M, B) like X");
  require_length(dLdW_val_arr, "dLdW_val", d.W_nnz, "one gradient per nonzero, as W_val");

  // The contract of the backward pass: a row's columns are distinct (two
  // nonzeros of one row in one column would update a dLdX row concurrently
  // under a split of the row's nonzeros).
  check_distinct_columns(W_idx_N.data(), W_idx_M.data(), d);
  for (const auto& out : {std::make_pair(&dLdX_arr, "dLdX"), std::make_pair(&dLdW_val_arr, "dLdW_val")}) {
    require_apart_from_inputs(*out.first, out.second, X, W_idx_N, W_idx_M, W_val);
    require_disjoint(*out.first, out.second, dLdO, "dLdO");
  }
  require_disjoint(dLdX_arr, "dLdX", dLdW_val_arr, "dLdW_val");

  py::buffer_info buf_X = X.request(), buf_W_idx_N = W_idx_N.request(), buf_W_idx_M = W_idx_M.request(),
                  buf_W_val = W_val.request(), buf_dLdO = dLdO.request(), buf_dLdX = dLdX_arr.request(),
                  buf_dLdW_val = dLdW_val_arr.request();
  sparse_linear_vectorized_backward(
      d.B, d.M, d.N, d.W_nnz, static_cast<float*>(buf_X.ptr), static_cast<int*>(buf_W_idx_N.ptr),
      static_cast<int*>(buf_W_idx_M.ptr), static_cast<float*>(buf_W_val.ptr), static_cast<float*>(buf_dLdO.ptr),
      static_cast<float*>(buf_dLdX.ptr), static_cast<float*>(buf_dLdW_val.ptr));
}

}  // namespace trela
