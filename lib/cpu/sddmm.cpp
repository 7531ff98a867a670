// Sampled dense-dense products: the dot products of rows of A with rows of
// BT (B given transposed, so both operands are contiguous) at the positions
// of a sparse pattern, over CSR and COO patterns, single and batched.

#include "lib/cpu/sddmm.h"

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <limits>

using trela::kLanes;
using trela::reduce_lanes_halves;
using trela::Span;
using trela::static_split;

namespace {

// Lane l sums the products at k = l, l + 8, ... over the whole groups of
// eight, one fused step each; the lanes are reduced in the fixed halves order
// and the sequential tail of at most seven fused steps is added last.
inline float dot_step8(const float* A_row, const float* BT_row, int r) {
  __m256 acc = _mm256_setzero_ps();
  float sacc = 0.0f;
  int k = 0;
  for (; k < r - 7; k += kLanes) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(A_row + k), _mm256_loadu_ps(BT_row + k), acc);
  }
  for (; k < r; ++k) sacc = std::fma(A_row[k], BT_row[k], sacc);
  return reduce_lanes_halves(acc) + sacc;
}

// Sixteen per step into the one accumulator, so each lane still sees its
// products in ascending k; no step of eight follows, the tail takes up to
// fifteen. Equal to dot_step8 bit for bit when r is a multiple of 16.
inline float dot_step16(const float* A_row, const float* BT_row, int r) {
  __m256 acc = _mm256_setzero_ps();
  float sacc = 0.0f;
  int k = 0;
  for (; k < r - 15; k += 2 * kLanes) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(A_row + k), _mm256_loadu_ps(BT_row + k), acc);
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(A_row + k + kLanes), _mm256_loadu_ps(BT_row + k + kLanes), acc);
  }
  for (; k < r; ++k) sacc = std::fma(A_row[k], BT_row[k], sacc);
  return reduce_lanes_halves(acc) + sacc;
}

template <float (*dot)(const float*, const float*, int)>
void csr_rows(int p, int r, const float* A, const float* BT, const int* C_row_offsets, const int* C_col_idx,
              float* C_val) {
#pragma omp parallel num_threads(trela::team_threads())
  {
    const Span rows = static_split(p, omp_get_num_threads(), omp_get_thread_num());
    for (int i = rows.begin; i < rows.end; ++i) {
      const float* A_row = A + i * r;
      for (int j = C_row_offsets[i]; j < C_row_offsets[i + 1]; ++j) {
        C_val[j] = dot(A_row, BT + C_col_idx[j] * r, r);
      }
    }
  }
}

template <float (*dot)(const float*, const float*, int)>
void coo_entries(int r, const float* A, const float* BT, int C_nnz, const int* C_row_idx, const int* C_col_idx,
                 float* C_val) {
#pragma omp parallel num_threads(trela::team_threads())
  {
    const Span entries = static_split(C_nnz, omp_get_num_threads(), omp_get_thread_num());
    for (int j = entries.begin; j < entries.end; ++j) {
      C_val[j] = dot(A + C_row_idx[j] * r, BT + C_col_idx[j] * r, r);
    }
  }
}

}  // namespace

// C_val[j] = A row i · BT row C_col_idx[j] for every slot j of row i of the
// CSR pattern (p + 1 absolute offsets into C_col_idx and C_val, repeats
// allowed). C_val is overwritten at the pattern's slots only. Rows are split
// statically and each slot has one writer: independent of the thread count.
// q and C_nnz are not read. Caller guarantees: offsets do not decrease and
// stay inside C_val, columns in [0, q), p·r and q·r below 2^31.
void sddmm(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_offsets, int* C_col_idx, float* C_val) {
  (void)q;
  (void)C_nnz;
  csr_rows<dot_step8>(p, r, A, BT, C_row_offsets, C_col_idx, C_val);
}

// As sddmm with the sixteen-wide step; same contract.
void sddmm_v2(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_offsets, int* C_col_idx,
              float* C_val) {
  (void)q;
  (void)C_nnz;
  csr_rows<dot_step16>(p, r, A, BT, C_row_offsets, C_col_idx, C_val);
}

// As sddmm, but C_val is added into: for every block of 32 along k the A
// block stays in four registers while the row's slots are swept, and each slot
// receives one plain addition of the block's reduced partial sum (first
// product plain, three fused steps, halves order); each remaining k then adds
// one fused step per slot, k ascending. Same contract as sddmm.
void sddmm_v3(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_offsets, int* C_col_idx,
              float* C_val) {
  (void)q;
  (void)C_nnz;
#pragma omp parallel num_threads(trela::team_threads())
  {
    const Span rows = static_split(p, omp_get_num_threads(), omp_get_thread_num());
    for (int i = rows.begin; i < rows.end; ++i) {
      const float* A_row = A + i * r;
      const int j_begin = C_row_offsets[i];
      const int j_end = C_row_offsets[i + 1];
      int k = 0;
      for (; k < r - 31; k += 4 * kLanes) {
        const __m256 a0 = _mm256_loadu_ps(A_row + k);
        const __m256 a1 = _mm256_loadu_ps(A_row + k + kLanes);
        const __m256 a2 = _mm256_loadu_ps(A_row + k + 2 * kLanes);
        const __m256 a3 = _mm256_loadu_ps(A_row + k + 3 * kLanes);
        for (int j = j_begin; j < j_end; ++j) {
          const float* BT_row = BT + C_col_idx[j] * r + k;
          __m256 acc = _mm256_mul_ps(a0, _mm256_loadu_ps(BT_row));
          acc = _mm256_fmadd_ps(a1, _mm256_loadu_ps(BT_row + kLanes), acc);
          acc = _mm256_fmadd_ps(a2, _mm256_loadu_ps(BT_row + 2 * kLanes), acc);
          acc = _mm256_fmadd_ps(a3, _mm256_loadu_ps(BT_row + 3 * kLanes), acc);
          C_val[j] = C_val[j] + reduce_lanes_halves(acc);
        }
      }
      for (; k < r; ++k) {
        const float af = A_row[k];
        for (int j = j_begin; j < j_end; ++j) C_val[j] = std::fma(af, BT[C_col_idx[j] * r + k], C_val[j]);
      }
    }
  }
}

// C_val[j] = A row C_row_idx[j] · BT row C_col_idx[j] for every entry j, in
// any order, repeats allowed; C_val is overwritten. The entries are split
// statically, so threads get equal counts however the rows are filled. Gives
// exactly what sddmm gives for the same position. p and q are not read.
// Caller guarantees: rows in [0, p), columns in [0, q), p·r and q·r below 2^31.
void sddmm_coo(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_idx, int* C_col_idx,
               float* C_val) {
  (void)p;
  (void)q;
  coo_entries<dot_step8>(r, A, BT, C_nnz, C_row_idx, C_col_idx, C_val);
}

// As sddmm_coo with the sixteen-wide step of sddmm_v2; same contract.
void sddmm_coo_v2(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_idx, int* C_col_idx,
                  float* C_val) {
  (void)p;
  (void)q;
  coo_entries<dot_step16>(r, A, BT, C_nnz, C_row_idx, C_col_idx, C_val);
}

// b problems back to back: A (b, p, r), BT (b, q, r), C_row_offsets
// (b, p + 1) counting from 0 inside each problem's segment, C_col_idx and
// C_val (b, C_nnz) with problem-local columns. C_val is overwritten at the
// pattern's slots; slots of a segment past its last offset keep their
// content. The (problem, row) pairs are collapsed into one index split
// statically. Each value equals what sddmm gives for that problem alone.
// Caller guarantees: offsets do not decrease and stay in [0, C_nnz], columns
// in [0, q), b·p and every array size below 2^31.
void same_nnz_bsddmm(int b, int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_offsets,
                     int* C_col_idx, float* C_val) {
  if (b <= 0 || p <= 0) return;
  const int n = static_cast<int>(static_cast<uint32_t>(b) * static_cast<uint32_t>(p));
#pragma omp parallel num_threads(trela::team_threads())
  {
    const Span pairs = static_split(n, omp_get_num_threads(), omp_get_thread_num());
    for (int zi = pairs.begin; zi < pairs.end; ++zi) {
      const int z = zi / p;
      const int i = zi - z * p;
      const int* off = C_row_offsets + z * (p + 1);
      const int* col = C_col_idx + z * C_nnz;
      float* val = C_val + z * C_nnz;
      const float* A_row = A + zi * r;
      const float* BT_z = BT + z * (q * r);  // q·r first: with r = 0, z·q alone can pass 2^31
      for (int j = off[i]; j < off[i + 1]; ++j) val[j] = dot_step8(A_row, BT_z + col[j] * r, r);
    }
  }
}

// b problems of C_nnz COO entries each: C_row_idx, C_col_idx and C_val
// (b, C_nnz) with problem-local indices, A (b, p, r), BT (b, q, r). Every slot
// is overwritten. The (problem, entry) pairs are collapsed into one index
// split statically. Each value equals what sddmm_coo gives for that problem
// alone. Caller guarantees: rows in [0, p), columns in [0, q), every array
// size below 2^31.
void same_nnz_bsddmm_coo(int b, int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_idx,
                         int* C_col_idx, float* C_val) {
  if (b <= 0 || C_nnz <= 0) return;
  const int n = static_cast<int>(static_cast<uint32_t>(b) * static_cast<uint32_t>(C_nnz));
#pragma omp parallel num_threads(trela::team_threads())
  {
    const Span entries = static_split(n, omp_get_num_threads(), omp_get_thread_num());
    for (int zj = entries.begin; zj < entries.end; ++zj) {
      const int z = zj / C_nnz;
      C_val[zj] = dot_step8(A + (z * p + C_row_idx[zj]) * r, BT + z * (q * r) + C_col_idx[zj] * r, r);
    }
  }
}

namespace trela {

namespace {

struct SddmmDims {
  int b, p, q, r, C_nnz;
};

using Kernel = void (*)(int, int, int, float*, float*, int, int*, int*, float*);
using BatchedKernel = void (*)(int, int, int, int, float*, float*, int, int*, int*, float*);

// A (p, r), BT (q, r), C_val (C_nnz,), and C_col_idx with one column per slot.
SddmmDims check_dense_operands(const In<float>& A, const In<float>& BT, const In<int>& C_col_idx,
                               const py::array& C_val) {
  require_rank(A, "A", 2, "(p, r)");
  require_rank(BT, "BT", 2, "(q, r)");
  require_rank(C_val, "C_val", 1, "(C_nnz,)");
  const int p = static_cast<int>(A.shape(0));
  const int r = static_cast<int>(A.shape(1));
  const int q = static_cast<int>(BT.shape(0));
  const int C_nnz = static_cast<int>(C_val.shape(0));
  require_shape(BT, "BT", {q, r}, "(q, r) with r = A.shape[1]");
  require_length(C_col_idx, "C_col_idx", C_nnz, "one column per slot, as C_val");
  return {1, p, q, r, C_nnz};
}

SddmmDims check_csr(const In<float>& A, const In<float>& BT, const In<int>& C_row_offsets, const In<int>& C_col_idx,
                    const py::array& C_val) {
  const SddmmDims d = check_dense_operands(A, BT, C_col_idx, C_val);
  require_length(C_row_offsets, "C_row_offsets", int64_t(d.p) + 1, "p + 1 row offsets, p = A.shape[0]");
  const int* off = C_row_offsets.data();
  check_offsets(off, int64_t(d.p) + 1, "C_row_offsets", 0, d.C_nnz, "C_val");
  check_indices(C_col_idx.data(), off[0], off[d.p], d.q, "C_col_idx", "BT with " + std::to_string(d.q) + " rows");
  return d;
}

SddmmDims check_coo(const In<float>& A, const In<float>& BT, const In<int>& C_row_idx, const In<int>& C_col_idx,
                    const py::array& C_val) {
  const SddmmDims d = check_dense_operands(A, BT, C_col_idx, C_val);
  require_length(C_row_idx, "C_row_idx", d.C_nnz, "one row per slot, as C_val");
  check_indices(C_row_idx.data(), 0, d.C_nnz, d.p, "C_row_idx", "A with " + std::to_string(d.p) + " rows");
  check_indices(C_col_idx.data(), 0, d.C_nnz, d.q, "C_col_idx", "BT with " + std::to_string(d.q) + " rows");
  return d;
}

// A (b, p, r), BT (b, q, r), C_val (b, C_nnz) and the (b, C_nnz) indices.
SddmmDims check_batched_operands(const In<float>& A, const In<float>& BT, const In<int>& C_col_idx,
                                 const py::array& C_val) {
  require_rank(A, "A", 3, "(b, p, r)");
  require_rank(BT, "BT", 3, "(b, q, r)");
  require_rank(C_val, "C_val", 2, "(b, C_nnz)");
  const int b = static_cast<int>(A.shape(0));
  const int p = static_cast<int>(A.shape(1));
  const int r = static_cast<int>(A.shape(2));
  const int q = static_cast<int>(BT.shape(1));
  const int C_nnz = static_cast<int>(C_val.shape(1));
  // Rows z·p + i of A are counted in int even when r = 0 leaves A empty.
  if (int64_t(b) * p > std::numeric_limits<int32_t>::max()) {
    fail_value("A has b * p = " + std::to_string(int64_t(b) * p) + " rows in all, more than 2^31 - 1");
  }
  require_shape(BT, "BT", {b, q, r}, "(b, q, r) with b = A.shape[0], r = A.shape[2]");
  require_shape(C_val, "C_val", {b, C_nnz}, "(b, C_nnz) with b = A.shape[0]");
  require_shape(C_col_idx, "C_col_idx", {b, C_nnz}, "(b, C_nnz) like C_val");
  return {b, p, q, r, C_nnz};
}

// C_val is written while the operands and the pattern are still being read,
// possibly by other threads.
void require_inputs_apart(const py::array& C_val, const In<float>& A, const In<float>& BT, const In<int>& C_rows,
                          const char* rows_name, const In<int>& C_col_idx) {
  require_disjoint(C_val, "C_val", A, "A");
  require_disjoint(C_val, "C_val", BT, "BT");
  require_disjoint(C_val, "C_val", C_rows, rows_name);
  require_disjoint(C_val, "C_val", C_col_idx, "C_col_idx");
}

void run(Kernel kernel, const SddmmDims& d, In<float>& A, In<float>& BT, In<int>& C_rows, In<int>& C_col_idx,
         py::array& C_val) {
  py::buffer_info buf_A = A.request(), buf_BT = BT.request(), buf_C_rows = C_rows.request(),
                  buf_C_col_idx = C_col_idx.request(), buf_C_val = C_val.request();
  kernel(d.p, d.q, d.r, static_cast<float*>(buf_A.ptr), static_cast<float*>(buf_BT.ptr), d.C_nnz,
         static_cast<int*>(buf_C_rows.ptr), static_cast<int*>(buf_C_col_idx.ptr), static_cast<float*>(buf_C_val.ptr));
}

void run(BatchedKernel kernel, const SddmmDims& d, In<float>& A, In<float>& BT, In<int>& C_rows, In<int>& C_col_idx,
         py::array& C_val) {
  py::buffer_info buf_A = A.request(), buf_BT = BT.request(), buf_C_rows = C_rows.request(),
                  buf_C_col_idx = C_col_idx.request(), buf_C_val = C_val.request();
  kernel(d.b, d.p, d.q, d.r, static_cast<float*>(buf_A.ptr), static_cast<float*>(buf_BT.ptr), d.C_nnz,
         static_cast<int*>(buf_C_rows.ptr), static_cast<int*>(buf_C_col_idx.ptr), static_cast<float*>(buf_C_val.ptr));
}

void csr_wrapper(Kernel kernel, In<float>& A, In<float>& BT, In<int>& C_row_offsets, In<int>& C_col_idx,
                 const Out<float>& C_val) {
  py::array C_val_arr = checked_output(C_val, "C_val");
  const SddmmDims d = check_csr(A, BT, C_row_offsets, C_col_idx, C_val_arr);
  require_inputs_apart(C_val_arr, A, BT, C_row_offsets, "C_row_offsets", C_col_idx);
  run(kernel, d, A, BT, C_row_offsets, C_col_idx, C_val_arr);
}

void coo_wrapper(Kernel kernel, In<float>& A, In<float>& BT, In<int>& C_row_idx, In<int>& C_col_idx,
                 const Out<float>& C_val) {
  py::array C_val_arr = checked_output(C_val, "C_val");
  const SddmmDims d = check_coo(A, BT, C_row_idx, C_col_idx, C_val_arr);
  require_inputs_apart(C_val_arr, A, BT, C_row_idx, "C_row_idx", C_col_idx);
  run(kernel, d, A, BT, C_row_idx, C_col_idx, C_val_arr);
}

}  // namespace

void sddmm_wrapper(In<float> A, In<float> BT, In<int> C_row_offsets, In<int> C_col_idx, Out<float> C_val) {
  csr_wrapper(&sddmm, A, BT, C_row_offsets, C_col_idx, C_val);
}

void sddmm_v2_wrapper(In<float> A, In<float> BT, In<int> C_row_offsets, In<int> C_col_idx, Out<float> C_val) {
  csr_wrapper(&sddmm_v2, A, BT, C_row_offsets, C_col_idx, C_val);
}

void sddmm_v3_wrapper(In<float> A, In<float> BT, In<int> C_row_offsets, In<int> C_col_idx, Out<float> C_val) {
  csr_wrapper(&sddmm_v3, A, BT, C_row_offsets, C_col_idx, C_val);
}

void sddmm_coo_wrapper(In<float> A, In<float> BT, In<int> C_row_idx, In<int> C_col_idx, Out<float> C_val) {
  coo_wrapper(&sddmm_coo, A, BT, C_row_idx, C_col_idx, C_val);
}

void sddmm_coo_v2_wrapper(In<float> A, In<float> BT, In<int> C_row_idx, In<int> C_col_idx, Out<float> C_val) {
  coo_wrapper(&sddmm_coo_v2, A, BT, C_row_idx, C_col_idx, C_val);
}

void same_nnz_bsddmm_wrapper(In<float> A, In<float> BT, In<int> C_row_offsets, In<int> C_col_idx, Out<float> C_val) {
  py::array C_val_arr = checked_output(C_val, "C_val");
  const SddmmDims d = check_batched_operands(A, BT, C_col_idx, C_val_arr);
  require_shape(C_row_offsets, "C_row_offsets", {d.b, int64_t(d.p) + 1}, "(b, p + 1) with p = A.shape[1]");
  check_batched_csr(C_row_offsets.data(), C_col_idx.data(), d.b, d.p, d.C_nnz, d.q, "C_row_offsets", "C_col_idx",
                    "C_val", "BT", " with " + std::to_string(d.q) + " rows");
  require_inputs_apart(C_val_arr, A, BT, C_row_offsets, "C_row_offsets", C_col_idx);
  run(&same_nnz_bsddmm, d, A, BT, C_row_offsets, C_col_idx, C_val_arr);
}

void same_nnz_bsddmm_coo_wrapper(In<float> A, In<float> BT, In<int> C_row_idx, In<int> C_col_idx,
                                 Out<float> C_val) {
  py::array C_val_arr = checked_output(C_val, "C_val");
  const SddmmDims d = check_batched_operands(A, BT, C_col_idx, C_val_arr);
  require_shape(C_row_idx, "C_row_idx", {d.b, d.C_nnz}, "(b, C_nnz) like C_val");
  check_batched_indices(C_row_idx.data(), d.b, d.C_nnz, d.p, "C_row_idx", "A",
                        " with " + std::to_string(d.p) + " rows");
  check_batched_indices(C_col_idx.data(), d.b, d.C_nnz, d.q, "C_col_idx", "BT",
                        " with " + std::to_string(d.q) + " rows");
  require_inputs_apart(C_val_arr, A, BT, C_row_idx, "C_row_idx", C_col_idx);
  run(&same_nnz_bsddmm_coo, d, A, BT, C_row_idx, C_col_idx, C_val_arr);
}

}  // namespace trela
