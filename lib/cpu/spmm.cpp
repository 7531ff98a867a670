// Sparse-dense products C += A · B with a CSR A, single and batched. Each
// nonzero streams one row of B into one row of C, so the output row stays in
// cache while all of its nonzeros land on it.

#include "lib/cpu/spmm.h"

#include "lib/cpu/row_update.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>

using trela::kLanes;
using trela::Span;
using trela::static_split;

namespace {

// Nonzeros times q below which a product runs on one thread: four threads
// beat one from about 50,000 (spmm, q = 32, 10% dense; one thread won at
// 13,000) and 8,000 (eight batched problems).
constexpr int64_t kMinWork = int64_t(1) << 15;

}  // namespace

namespace {

// C_row[0..q) += Σ over the row's nonzeros, in ascending position, of
// value · B row; one fused step per nonzero and column, in the vector groups
// and the tail alike, so where a column falls does not change its bits.
// Prefetching runs on to the nonzeros before ahead_end.
inline void row_update(int q, int k_begin, int k_end, const float* A_val, const int* A_col_idx, const float* B,
                       float* C_row, int ahead_end) {
  trela::csr_row_update(q, q, k_begin, k_end, A_val, A_col_idx, B, C_row, ahead_end);
}

}  // namespace

// C (p, q) += A · B with the CSR A (p + 1 absolute offsets into A_val and
// A_col_idx, columns in [0, r), repeats allowed and added separately) and B
// (r, q). C is added into. Rows of C are split in blocks of even work
// (balanced_rows), one writer each, so the result does not depend on the
// thread count or on how B is sliced (csr_times_dense). A_nnz is not read.
// Caller guarantees: offsets do not decrease and stay inside A_val, columns in
// [0, r), r·q and p·q below 2^31.
void spmm(int p, int q, int r, int A_nnz, float* A_val, int* A_row_offsets, int* A_col_idx, float* B, float* C) {
  (void)A_nnz;
  const int64_t work = (int64_t(A_row_offsets[p]) - A_row_offsets[0]) * q;
  trela::csr_times_dense(p, q, r, A_row_offsets, A_val, A_col_idx, B, C, trela::team_threads(work, kMinWork));
}

namespace {

// Pairs block t of T of the b · p (problem, row) pairs, cut where the
// running count of nonzeros plus kRowCost per row crosses t/T of the total,
// as balanced_rows does for one problem: rows of very different lengths (a
// causal pattern's grow from one nonzero to p) left the last of a team of
// equal pair counts most of the work. `before` holds the nonzeros before
// each problem, b + 1 entries.
Span balanced_pairs(int b, int p, const int* A_row_offsets, const int64_t* before, int T, int t) {
  auto cost = [&](int64_t zi) {
    const int64_t z = zi / p, i = zi - z * p;
    if (z == b) return before[b] + trela::kRowCost * zi;
    const int* off = A_row_offsets + z * (p + 1);
    return before[z] + (off[i] - off[0]) + trela::kRowCost * zi;
  };
  const int64_t n = int64_t(b) * p;
  const int64_t total = cost(n);
  auto cut = [&](int u) {
    if (u <= 0) return int64_t(0);
    if (u >= T) return n;
    int64_t lo = 0, hi = n;
    while (lo < hi) {
      const int64_t mid = lo + (hi - lo) / 2;
      if (cost(mid) * T >= total * u) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  };
  return {int(cut(t)), int(cut(t + 1))};
}

// Reads of each B row, on average, from which a thread reads its problem's
// B in sequence first (same_nnz_bspmm), where B fits the second-level cache
// and its rows span more than one line: a row of one line is prefetched
// whole eight nonzeros ahead already (at q = 16 reading B first did not pay).
constexpr int64_t kWarmUses = 4;
bool warm_fits(int r, int q) {
  const int64_t row_bytes = int64_t(q) * int64_t(sizeof(float));
  return row_bytes > 64 && r * row_bytes <= int64_t(trela::blocking_l2_bytes());
}

}  // namespace

// b problems back to back: A_val and A_col_idx (b, A_nnz), A_row_offsets
// (b, p + 1) counting from 0 inside each problem's segment, B (b, r, q),
// C (b, p, q) added into. The (problem, row) pairs are collapsed into one
// index split in blocks of even work (balanced_pairs), so small batches of
// tall problems and large batches of short ones spread alike. Entries of a segment past its last offset are
// not read. Caller guarantees: offsets do not decrease and stay in
// [0, A_nnz], columns in [0, r), b·p and every array size below 2^31.
void same_nnz_bspmm(int b, int p, int q, int r, int A_nnz, float* A_val, int* A_row_offsets, int* A_col_idx, float* B,
                    float* C) {
  if (b <= 0 || p <= 0) return;
  const int n = static_cast<int>(static_cast<uint32_t>(b) * static_cast<uint32_t>(p));
  const int team = trela::team_threads(int64_t(b) * A_nnz * q, kMinWork);
  // Nonzeros before each problem, where a team shares the pairs and the
  // table can be had.
  std::unique_ptr<int64_t, void (*)(void*)> before(nullptr, std::free);
  if (team > 1) before.reset(static_cast<int64_t*>(std::malloc(sizeof(int64_t) * (std::size_t(b) + 1))));
  if (before) {
    int64_t* at = before.get();
    at[0] = 0;
    for (int z = 0; z < b; ++z) {
      const int* off = A_row_offsets + int64_t(z) * (p + 1);
      at[z + 1] = at[z] + (off[p] - off[0]);
    }
  }
#pragma omp parallel num_threads(team)
  {
    const int T = omp_get_num_threads(), t = omp_get_thread_num();
    const Span pairs = before ? balanced_pairs(b, p, A_row_offsets, before.get(), T, t) : static_split(n, T, t);
    for (int zi = pairs.begin; zi < pairs.end; ++zi) {
      const int z = zi / p;
      const int i = zi - z * p;
      const int* off = A_row_offsets + z * (p + 1);
      if (zi == pairs.begin || i == 0) {
        // This thread's rows of problem z read its B row by row at random;
        // where they read each row many times and B fits the second-level
        // cache, reading B in sequence first brings it there at the
        // streaming rate instead of one miss per row.
        const int i_end = int(std::min<int64_t>(p, int64_t(i) + pairs.end - zi));
        if (int64_t(off[i_end]) - off[i] >= kWarmUses * int64_t(r) && warm_fits(r, q)) {
          trela::warm(int64_t(r) * q, B + z * (r * q));
        }
      }
      // Prefetching runs on into the next row, where it is this thread's and
      // this problem's: a row's last eight nonzeros of some 41 went without.
      const int ahead_end = zi + 1 < pairs.end && i + 1 < p ? off[i + 2] : off[i + 1];
      // r·q first: with q = 0, z·r alone can pass 2^31.
      row_update(q, off[i], off[i + 1], A_val + z * A_nnz, A_col_idx + z * A_nnz, B + z * (r * q), C + zi * q,
                 ahead_end);
    }
  }
}

namespace trela {

void spmm_wrapper(In<float> A_val_arg, In<int> A_row_offsets_arg, In<int> A_col_idx_arg, In<float> B_arg,
                  Out<float> C) {
  auto A_val = checked_input(A_val_arg, "A_val");
  auto A_row_offsets = checked_input(A_row_offsets_arg, "A_row_offsets");
  auto A_col_idx = checked_input(A_col_idx_arg, "A_col_idx");
  auto B = checked_input(B_arg, "B");
  auto C_arr = checked_output(C, "C");
  require_rank(A_val, "A_val", 1, "(A_nnz,)");
  require_rank(B, "B", 2, "(r, q)");
  require_rank(C_arr, "C", 2, "(p, q)");
  const int A_nnz = static_cast<int>(A_val.shape(0));
  const int r = static_cast<int>(B.shape(0));
  const int q = static_cast<int>(B.shape(1));
  const int p = static_cast<int>(C_arr.shape(0));
  require_shape(C_arr, "C", {p, q}, "(p, q) with q = B.shape[1]");
  require_length(A_col_idx, "A_col_idx", A_nnz, "one column per nonzero, as A_val");
  require_length(A_row_offsets, "A_row_offsets", int64_t(p) + 1, "p + 1 row offsets, p = C.shape[0]");
  const int* off = A_row_offsets.data();
  check_offsets(off, int64_t(p) + 1, "A_row_offsets", 0, A_nnz, "A_val");
  check_indices(A_col_idx.data(), off[0], off[p], r, "A_col_idx", "B with " + std::to_string(r) + " rows");
  // C is read and written while A and B are read, possibly by other threads.
  require_apart(C_arr, "C", {{A_val, "A_val"}, {A_row_offsets, "A_row_offsets"}, {A_col_idx, "A_col_idx"}, {B, "B"}});
  spmm(p, q, r, A_nnz, ptr(A_val), ptr(A_row_offsets), ptr(A_col_idx), ptr(B), ptr(C_arr));
}

void same_nnz_bspmm_wrapper(In<float> A_val_arg, In<int> A_row_offsets_arg, In<int> A_col_idx_arg, In<float> B_arg,
                            Out<float> C) {
  auto A_val = checked_input(A_val_arg, "A_val");
  auto A_row_offsets = checked_input(A_row_offsets_arg, "A_row_offsets");
  auto A_col_idx = checked_input(A_col_idx_arg, "A_col_idx");
  auto B = checked_input(B_arg, "B");
  auto C_arr = checked_output(C, "C");
  require_rank(A_val, "A_val", 2, "(b, A_nnz)");
  require_rank(B, "B", 3, "(b, r, q)");
  require_rank(C_arr, "C", 3, "(b, p, q)");
  const int b = static_cast<int>(C_arr.shape(0));
  const int p = static_cast<int>(C_arr.shape(1));
  const int A_nnz = static_cast<int>(A_val.shape(1));
  const int r = static_cast<int>(B.shape(1));
  const int q = static_cast<int>(B.shape(2));
  require_batch_rows_fit(b, p, "C");
  require_shape(C_arr, "C", {b, p, q}, "(b, p, q) with q = B.shape[2]");
  require_shape(B, "B", {b, r, q}, "(b, r, q) with b = C.shape[0]");
  require_shape(A_val, "A_val", {b, A_nnz}, "(b, A_nnz) with b = C.shape[0]");
  require_shape(A_col_idx, "A_col_idx", {b, A_nnz}, "(b, A_nnz) like A_val");
  require_shape(A_row_offsets, "A_row_offsets", {b, int64_t(p) + 1}, "(b, p + 1) with p = C.shape[1]");
  check_batched_csr(A_row_offsets.data(), A_col_idx.data(), b, p, A_nnz, r, "A_row_offsets", "A_col_idx", "A_val", "B",
                    " with " + std::to_string(r) + " rows");
  // C is read and written while A and B are read, possibly by other threads.
  require_apart(C_arr, "C", {{A_val, "A_val"}, {A_row_offsets, "A_row_offsets"}, {A_col_idx, "A_col_idx"}, {B, "B"}});
  same_nnz_bspmm(b, p, q, r, A_nnz, ptr(A_val), ptr(A_row_offsets), ptr(A_col_idx), ptr(B), ptr(C_arr));
}

}  // namespace trela
