// B += A for a CSR A and a dense B of the same shape, in place.

#include "lib/cpu/csr_add.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "lib/cpu/cache_sizes.h"

// Nonzero: the byte count the prefetch rule takes for the third-level
// cache, so tests reach the prefetching rows with a B of a few megabytes.
extern "C" {
TRELA_EXPORT int64_t trela_tests_l3_bytes = 0;
}

using trela::add_ordered;
using trela::kLanes;
using trela::Span;

namespace {

// True when two of the eight column indices are equal. Comparing against the
// rotations by 1 to 4 lanes covers every pair (a rotation by s meets the same
// pairs as one by 8 - s).
inline bool has_repeat(__m256i cols) {
  const __m256i rot1 = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0);
  const __m256i rot2 = _mm256_setr_epi32(2, 3, 4, 5, 6, 7, 0, 1);
  const __m256i rot3 = _mm256_setr_epi32(3, 4, 5, 6, 7, 0, 1, 2);
  const __m256i rot4 = _mm256_setr_epi32(4, 5, 6, 7, 0, 1, 2, 3);
  __m256i eq = _mm256_cmpeq_epi32(cols, _mm256_permutevar8x32_epi32(cols, rot1));
  eq = _mm256_or_si256(eq, _mm256_cmpeq_epi32(cols, _mm256_permutevar8x32_epi32(cols, rot2)));
  eq = _mm256_or_si256(eq, _mm256_cmpeq_epi32(cols, _mm256_permutevar8x32_epi32(cols, rot3)));
  eq = _mm256_or_si256(eq, _mm256_cmpeq_epi32(cols, _mm256_permutevar8x32_epi32(cols, rot4)));
  return !_mm256_testz_si256(eq, eq);
}

// Rows [begin, end) of thread t of T, cut where the nonzeros reach t/T of the
// whole: a pruned layer's rows differ widely in their counts, and an equal
// count of rows leaves the team waiting on its densest share.
Span rows_of_equal_nnz(const int* A_row_offsets, int p, int T, int t) {
  const auto cut = [&](int u) {
    if (u == 0) return 0;
    if (u == T) return p;
    const int64_t total = int64_t(A_row_offsets[p]) - A_row_offsets[0];
    const int64_t target = A_row_offsets[0] + total * u / T;
    return static_cast<int>(std::lower_bound(A_row_offsets, A_row_offsets + p, target) - A_row_offsets);
  };
  return {cut(t), cut(t + 1)};
}

// Nonzeros ahead whose elements of B a thread prefetches, where B is past
// the third-level cache and a row names from one element per two cache
// lines to three per line on average: there the loop waits on each new line
// from memory, and the prefetches made 4096^2 1.84x faster at 5%, 1.36x at
// 10% and 1.14x at 15% (one thread; 64 ahead: 1.2x at 10%). Sparser rows,
// denser ones (the loop then bound by its instructions) and a B in the L3
// (1024^2 at 10%) were up to 1.2x, 2x and 2.2x slower with them.
constexpr int kAhead = 128;

// The prefetches of one thread: a cursor on the row of the nonzero kAhead
// ahead, which may lie in a later row of the thread's share.
struct Ahead {
  const int* A_row_offsets;
  const int* A_col_idx;
  const float* B;
  int q;
  int64_t k_last;  // one past the share's last nonzero
  int i;

  void fetch(int64_t k) {
    if (k >= k_last) return;
    while (A_row_offsets[i + 1] <= k) ++i;
    _mm_prefetch(reinterpret_cast<const char*>(B + int64_t(i) * q + A_col_idx[k]), _MM_HINT_T0);
  }
};

template <bool kPrefetch>
inline void add_row(const float* A_val, const int* A_col_idx, int k, int k_end, float* B_row, Ahead& ahead) {
  for (const int k_lanes = trela::whole_lanes(k, k_end); k < k_lanes; k += kLanes) {
    if (kPrefetch) {
      for (int s = 0; s < kLanes; ++s) ahead.fetch(int64_t(k) + kAhead + s);
    }
    union {
      __m256i v;
      int s[kLanes];
    } cols;
    cols.v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(A_col_idx + k));
    if (has_repeat(cols.v)) {
      for (int s = 0; s < kLanes; ++s) B_row[cols.s[s]] = add_ordered(B_row[cols.s[s]], A_val[k + s]);
      continue;
    }
    union {
      __m256 v;
      float s[kLanes];
    } sums;
    sums.v = add_ordered(_mm256_i32gather_ps(B_row, cols.v, 4), _mm256_loadu_ps(A_val + k));
    for (int s = 0; s < kLanes; ++s) B_row[cols.s[s]] = sums.s[s];
  }
  for (; k < k_end; ++k) {
    if (kPrefetch) ahead.fetch(int64_t(k) + kAhead);
    B_row[A_col_idx[k]] = add_ordered(B_row[A_col_idx[k]], A_val[k]);
  }
}

}  // namespace

// B (p, q) += A with the CSR A (p + 1 absolute offsets into A_val and
// A_col_idx, columns in [0, q)). Only B's elements at A's positions change,
// each by plain float additions in ascending position, B's element the
// first operand (so a NaN in B wins over one in A_val). Eight nonzeros at a
// time are gathered, added and stored back lane 0 first; a group of eight
// that names a column twice would lose all but its last update that way, so
// such a group is added one nonzero at a time instead, which gives the same
// sums. Rows are split over the team in shares of about equal nonzeros, one
// writer each: independent of the thread count. Caller guarantees: offsets
// do not decrease and stay inside A_val, columns in [0, q), p·q below 2^31.
void csr_add(int p, int q, float* A_val, int* A_row_offsets, int* A_col_idx, float* B) {
  // Below about 4,000 nonzeros one thread is faster than four (1,700 in a
  // 128 x 128 B: 5.6 against 6.3 us; 6,700 in 256 x 256: 12.6 against 8.8).
  constexpr int64_t kMinWork = int64_t(1) << 12;
  const int T = trela::team_threads(int64_t(A_row_offsets[p]) - A_row_offsets[0], kMinWork);
  const int64_t forced_l3 = __atomic_load_n(&trela_tests_l3_bytes, __ATOMIC_RELAXED);
  const bool past_cache = int64_t(p) * q * 4 > (forced_l3 > 0 ? forced_l3 : int64_t(trela::cache_sizes().l3));
#pragma omp parallel num_threads(T)
  {
    const Span rows = rows_of_equal_nnz(A_row_offsets, p, omp_get_num_threads(), omp_get_thread_num());
    Ahead ahead{A_row_offsets, A_col_idx, B, q, rows.begin < rows.end ? A_row_offsets[rows.end] : 0, rows.begin};
    // A B in the L3 takes the plain loop without the test of each row, which
    // cost 4% at 4096^2 and 0.5% density.
    if (!past_cache) {
      for (int i = rows.begin; i < rows.end; ++i) {
        add_row<false>(A_val, A_col_idx, A_row_offsets[i], A_row_offsets[i + 1], B + i * q, ahead);
      }
    } else {
      for (int i = rows.begin; i < rows.end; ++i) {
        const int k = A_row_offsets[i], k_end = A_row_offsets[i + 1];
        // From one nonzero per two 16-float lines of the row to three per line.
        const int64_t nnz = k_end - k;
        if (nnz * 32 >= q && nnz * 16 <= int64_t(3) * q) {
          add_row<true>(A_val, A_col_idx, k, k_end, B + i * q, ahead);
        } else {
          add_row<false>(A_val, A_col_idx, k, k_end, B + i * q, ahead);
        }
      }
    }
  }
}

namespace trela {

void csr_add_wrapper(In<float> A_val_arg, In<int> A_row_offsets_arg, In<int> A_col_idx_arg, Out<float> B) {
  auto A_val = checked_input(A_val_arg, "A_val");
  auto A_row_offsets = checked_input(A_row_offsets_arg, "A_row_offsets");
  auto A_col_idx = checked_input(A_col_idx_arg, "A_col_idx");
  auto B_arr = checked_output(B, "B");
  require_rank(B_arr, "B", 2, "(p, q)");
  require_rank(A_val, "A_val", 1, "(nnz,)");
  const int p = static_cast<int>(B_arr.shape(0));
  const int q = static_cast<int>(B_arr.shape(1));
  const int nnz = static_cast<int>(A_val.shape(0));
  require_length(A_col_idx, "A_col_idx", nnz, "one column per nonzero, as A_val");
  require_length(A_row_offsets, "A_row_offsets", int64_t(p) + 1, "p + 1 row offsets, p = B.shape[0]");
  const int* off = A_row_offsets.data();
  check_offsets(off, int64_t(p) + 1, "A_row_offsets", 0, nnz, "A_val");
  check_indices(A_col_idx.data(), off[0], off[p], q, "A_col_idx", "B with " + std::to_string(q) + " columns");
  // B's writes would change values and indices still to be read.
  require_apart(B_arr, "B", {{A_val, "A_val"}, {A_row_offsets, "A_row_offsets"}, {A_col_idx, "A_col_idx"}});
  csr_add(p, q, ptr(A_val), ptr(A_row_offsets), ptr(A_col_idx), ptr(B_arr));
}

}  // namespace trela
