// Sparse fully connected layer: a CSR weight (N output features by M input
// features) against batch-innermost activations, so the eight lanes of a
// vector always run over eight consecutive batch items of one feature.

#include "lib/cpu/sparse_linear.h"

#include "lib/cpu/row_update.h"

#include <omp.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <utility>
#include <vector>

using trela::kLanes;
using trela::Span;
using trela::static_split;

extern "C" {
TRELA_EXPORT int64_t trela_tests_l2_bytes = 0;
}

namespace {

// Nonzeros times batch below which a pass runs on one thread: at 4096 x 4096
// scaled down, batch 32, 10% dense, four threads first beat one at about
// 13,000 (forward; one thread won at 3,000) and 200,000 (backward; even at
// 52,000), each team start costing some 5 us.
constexpr int64_t kForwardMinWork = int64_t(1) << 13;
constexpr int64_t kBackwardMinWork = int64_t(1) << 16;

int64_t nonzeros(const int* W_idx_N, int N) { return int64_t(W_idx_N[N]) - W_idx_N[0]; }

}  // namespace

// O (N, B) += W · X, with X (M, B) and the CSR weight W_idx_N (N + 1 absolute
// offsets), W_idx_M (column per nonzero), W_val. O is added into. Rows of O
// are split over the team in blocks of even work (balanced_rows), so every
// element has one writer and its nonzeros are applied in ascending position,
// one fused step each: the result does not depend on B mod 8 or the thread
// count. Repeated columns add twice.
// Caller guarantees: offsets do not decrease and stay inside W_val, columns in
// [0, M), M·B and N·B below 2^31.
void sparse_linear_vectorized_forward(int B, int M, int N, int W_nnz, float* X, int* W_idx_N, int* W_idx_M,
                                      float* W_val, float* O) {
  (void)W_nnz;
  trela::csr_times_dense(N, B, M, W_idx_N, W_val, W_idx_M, X, O,
                         trela::team_threads(nonzeros(W_idx_N, N) * B, kForwardMinWork));
}

namespace {

// The batch columns [k0, k1) of one walk over the weight; k0 and, except
// where k1 = B, k1 are multiples of eight.
struct BatchSlice {
  int k0, k1;
  bool first() const { return k0 == 0; }
};

// reduce_lanes_halves of four lane sums at once: the same additions, each
// with the same first operand, side by side in the lanes of three adds
// instead of three per sum: at 4096 x 4096, 99%, batch 8 to 16, where a
// nonzero's products are one or two groups of eight, the backward pass ran
// 1.05x faster on one thread and 1.08x on three.
inline void reduce_lanes_halves_4(const __m256* acc, float* sum) {
  using trela::add_ordered;
  const __m256 s_ab = add_ordered(_mm256_permute2f128_ps(acc[0], acc[1], 0x20),  // a lo, b lo
                                  _mm256_permute2f128_ps(acc[0], acc[1], 0x31));
  const __m256 s_cd =
      add_ordered(_mm256_permute2f128_ps(acc[2], acc[3], 0x20), _mm256_permute2f128_ps(acc[2], acc[3], 0x31));
  // s0 s1 of a, c | of b, d, plus their s2 s3.
  const __m256 t = add_ordered(_mm256_shuffle_ps(s_ab, s_cd, _MM_SHUFFLE(1, 0, 1, 0)),
                               _mm256_shuffle_ps(s_ab, s_cd, _MM_SHUFFLE(3, 2, 3, 2)));
  // t0 of a, c | of b, d, plus their t1.
  const __m256 r =
      add_ordered(_mm256_shuffle_ps(t, t, _MM_SHUFFLE(2, 0, 2, 0)), _mm256_shuffle_ps(t, t, _MM_SHUFFLE(3, 1, 3, 1)));
  alignas(32) float lanes[kLanes];
  _mm256_store_ps(lanes, r);
  sum[0] = lanes[0];
  sum[1] = lanes[4];
  sum[2] = lanes[1];
  sum[3] = lanes[5];
}

// Nonzeros j[0..U) of one row at distinct columns r[0..U): dLdX row r[u] +=
// W_val[j[u]] · dLdO row, and dLdW_val[j[u]] = the dot product of the dLdO row
// and X row r[u], as eight lane sums reduced halves-first plus the sequential
// tail, added last. The U dot products run side by side: each is one chain of
// dependent fused steps that alone waits on the FMA latency; four side by side
// took a tenth off the one-thread call (4096 x 4096 at 90%, batch 256; the
// rest is the traffic of the X and dLdX rows). Each chain and each dLdX
// element still sees its steps in ascending batch order, across slices too:
// a lane's chain resumes from carry[u] (eight floats; unused when the slice
// is all of B) where the previous slice left it.
template <int U>
inline void backward_nonzeros(int B, BatchSlice slice, const int* j, const int* r, float* const* carry, const float* X,
                              const float* W_val, const float* dLdO_row, float* dLdX, float* dLdW_val) {
  const float* X_row[U];
  float* dLdX_row[U];
  float sv[U];
  __m256 v[U], acc[U];
  for (int u = 0; u < U; ++u) {
    X_row[u] = X + r[u] * B;
    dLdX_row[u] = dLdX + r[u] * B;
    sv[u] = W_val[j[u]];
    v[u] = _mm256_set1_ps(sv[u]);
    acc[u] = slice.first() ? _mm256_setzero_ps() : _mm256_load_ps(carry[u]);
  }
  int k = slice.k0;
  for (const int k_end = std::min(slice.k1, trela::whole_lanes(B)); k < k_end; k += kLanes) {
    const __m256 g = _mm256_loadu_ps(dLdO_row + k);
    for (int u = 0; u < U; ++u) {
      _mm256_storeu_ps(dLdX_row[u] + k, _mm256_fmadd_ps(g, v[u], _mm256_loadu_ps(dLdX_row[u] + k)));
      acc[u] = _mm256_fmadd_ps(g, _mm256_loadu_ps(X_row[u] + k), acc[u]);
    }
  }
  if (slice.k1 < B) {
    for (int u = 0; u < U; ++u) _mm256_store_ps(carry[u], acc[u]);
    return;
  }
  float sum[U];
  if constexpr (U == 4) {
    reduce_lanes_halves_4(acc, sum);
  } else {
    for (int u = 0; u < U; ++u) sum[u] = trela::reduce_lanes_halves(acc[u]);
  }
  for (int u = 0; u < U; ++u) {
    float sacc = 0.0f;
    for (int kk = k; kk < B; ++kk) {
      dLdX_row[u][kk] = std::fma(sv[u], dLdO_row[kk], dLdX_row[u][kk]);
      sacc = std::fma(dLdO_row[kk], X_row[u][kk], sacc);
    }
    dLdW_val[j[u]] = trela::add_ordered(sum[u], sacc);
  }
}

// How a thread finds the nonzeros of its columns in a row: all of them are,
// they form one run of ascending columns, or each is compared.
enum class Walk { kAll, kSorted, kCompare };

// Whether the columns of rows [rows.begin, rows.end) ascend within each row.
bool rows_ascend(const int* W_idx_N, const int* W_idx_M, Span rows) {
  for (int i = rows.begin; i < rows.end; ++i) {
    for (int k = W_idx_N[i] + 1; k < W_idx_N[i + 1]; ++k) {
      if (W_idx_M[k] <= W_idx_M[k - 1]) return false;
    }
  }
  return true;
}

// The first of the ascending columns [c, end) at or past `bound`, eight at a
// time while a whole group lies below it: a compare per entry mispredicted
// once per row and chunk and took an eighth of the call at batch 64, 90%.
inline const int* run_end(const int* c, const int* end, int bound) {
  const __m256i limit = _mm256_set1_epi32(bound);
  for (; c + kLanes <= end; c += kLanes) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(c));
    const unsigned below = unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(limit, v))));
    if (below != 0xFFu) return c + __builtin_ctz(~below);
  }
  while (c < end && *c < bound) ++c;
  return c;
}

// Collects one thread's nonzeros of a row and runs them four at a time.
struct Pending {
  static constexpr int kWidth = 4;
  int j[kWidth], r[kWidth];
  float* carry[kWidth];
  int n = 0;
};

}  // namespace

namespace {

// The nonzeros in columns [cols.begin, cols.end), all rows walked in
// ascending order.
// Rows whose columns ascend (as those of a mask's nonzeros do) hold the
// columns of the range as one run, found by binary search: a thread then
// reads a few entries of each row instead of all of them (with four threads
// at 90% and batch 8, reading every entry took two thirds of the call).
// With `cursor` (N entries), a chunk other than the first (`fresh`) starts
// each row where the previous chunk ended, and scans to its own end: the two
// searches per row and chunk, each a few misses on a 6.7 MB index array,
// were a tenth of the one-thread call at 4096 x 4096, 90%, batch 256.
// Where the batch is sliced, `carry` holds the nonzeros' lane sums in the
// order the walk meets them, the same in every slice, so they stream through
// in sequence; returns the end of the part used.
float* backward_columns(Span cols, Walk walk, int* cursor, bool fresh, int B, BatchSlice slice, float* carry, int N,
                        const float* X, const int* W_idx_N, const int* W_idx_M, const float* W_val, const float* dLdO,
                        float* dLdX, float* dLdW_val) {
  const __m256i sign = _mm256_set1_epi32(INT32_MIN);
  Pending pend;
  auto take = [&](int jj, const float* dLdO_row) {
    pend.j[pend.n] = jj;
    pend.r[pend.n] = W_idx_M[jj];
    pend.carry[pend.n] = carry;
    if (carry != nullptr) carry += kLanes;
    if (++pend.n == Pending::kWidth) {
      backward_nonzeros<Pending::kWidth>(B, slice, pend.j, pend.r, pend.carry, X, W_val, dLdO_row, dLdX, dLdW_val);
      pend.n = 0;
    }
  };
  // The next row may name the same columns: finish this one first.
  auto finish_row = [&](const float* dLdO_row) {
    trela::with_count<Pending::kWidth - 1>(pend.n, [&](auto U) {
      backward_nonzeros<U>(B, slice, pend.j, pend.r, pend.carry, X, W_val, dLdO_row, dLdX, dLdW_val);
    });
    pend.n = 0;
  };
  const __m256i first = _mm256_set1_epi32(cols.begin);
  const __m256i width = _mm256_xor_si256(_mm256_set1_epi32(cols.end - cols.begin), sign);
  for (int i = 0; i < N; ++i) {
    const float* dLdO_row = dLdO + int64_t(i) * B;
    if (walk != Walk::kCompare) {
      const int* row = W_idx_M + W_idx_N[i];
      const int* row_end = W_idx_M + W_idx_N[i + 1];
      const int* lo = walk == Walk::kAll            ? row
                      : cursor != nullptr && !fresh ? W_idx_M + cursor[i]
                                                    : std::lower_bound(row, row_end, cols.begin);
      const int* hi = lo;
      if (cursor != nullptr) {
        // The next row's run starts where the previous chunk left it: its
        // columns and values, a few entries apart from this row's, missed
        // the cache (a tenth of the call at batch 64, 90%).
        if (!fresh && i + 1 < N) {
          _mm_prefetch(reinterpret_cast<const char*>(W_idx_M + cursor[i + 1]), _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(W_val + cursor[i + 1]), _MM_HINT_T0);
        }
        hi = run_end(lo, row_end, cols.end);
        cursor[i] = int(hi - W_idx_M);
      } else {
        hi = walk == Walk::kAll ? row_end : std::lower_bound(lo, row_end, cols.end);
      }
      for (const int* c = lo; c < hi; ++c) take(int(c - W_idx_M), dLdO_row);
      finish_row(dLdO_row);
      continue;
    }
    // Pick this thread's columns eight at a time: every thread reads the
    // whole index array, and a compare per entry cost 1.2 ns, about a
    // quarter of the call at 90% sparsity and batch 64.
    int j = W_idx_N[i];
    for (const int j_lanes = trela::whole_lanes(j, W_idx_N[i + 1]); j < j_lanes; j += kLanes) {
      const __m256i rel = _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(W_idx_M + j)), first);
      // rel < width as unsigned: also refuses columns below cols.begin.
      unsigned mine = _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpgt_epi32(width, _mm256_xor_si256(rel, sign))));
      for (; mine != 0; mine &= mine - 1) take(j + __builtin_ctz(mine), dLdO_row);
    }
    for (; j < W_idx_N[i + 1]; ++j) {
      const int r = W_idx_M[j];
      if (r >= cols.begin && r < cols.end) take(j, dLdO_row);
    }
    finish_row(dLdO_row);
  }
  return carry;
}

}  // namespace

namespace {

// Columns a chunk should hold at least before the batch is sliced: with
// fewer, every chunk streams all of dLdO again (at 1536 x 384, batch 8192,
// the 8-column chunks that 64 KB rows allowed read it 48 times on one thread).
constexpr int64_t kChunkColumns = 64;

// Batch columns per slice for a thread owning `cols` columns: all of B when
// min(cols, kChunkColumns) X and dLdX rows fit half the second-level cache,
// else as many groups of eight as let them fit, at least eight.
int batch_slice_width(int B, int cols) {
  const int64_t half = int64_t(trela::blocking_l2_bytes() / 2);
  const int64_t per_column = std::max<int64_t>(std::min<int64_t>(cols, kChunkColumns), 1) * 2 * int64_t(sizeof(float));
  if (int64_t(B) * per_column <= half) return B;
  return int(std::max<int64_t>(half / per_column / kLanes * kLanes, kLanes));
}

// Chunks of a thread's `cols` columns for rows of `width` batch columns:
// each holds as many columns as fit half the second-level cache with their
// X and dLdX rows, at least eight.
int chunk_count(Span cols, int width) {
  const int64_t row_bytes = int64_t(width) * 2 * sizeof(float);
  const int64_t chunk =
      row_bytes == 0 ? INT_MAX : std::max<int64_t>(int64_t(trela::blocking_l2_bytes() / 2) / row_bytes, kLanes);
  return int((int64_t(cols.end) - cols.begin + chunk - 1) / chunk);
}

// How many nonzeros lie in columns [cols.begin, cols.end).
int64_t nonzeros_in(Span cols, Walk walk, int N, const int* W_idx_N, const int* W_idx_M) {
  if (walk == Walk::kAll) return nonzeros(W_idx_N, N);
  int64_t count = 0;
  for (int i = 0; i < N; ++i) {
    const int* row = W_idx_M + W_idx_N[i];
    const int* row_end = W_idx_M + W_idx_N[i + 1];
    if (walk == Walk::kSorted) {
      const int* lo = std::lower_bound(row, row_end, cols.begin);
      count += std::lower_bound(lo, row_end, cols.end) - lo;
    } else {
      for (const int* c = row; c < row_end; ++c) count += *c >= cols.begin && *c < cols.end;
    }
  }
  return count;
}

// Where each thread's columns begin in every row: bounds[i·(T + 1) + u] is
// the position of row i's first column in thread u's block or past it, for
// u in [0, T], so thread t's run of row i is [bounds[..t], bounds[..t + 1]).
// Each thread fills in its own rows in one merge-like pass per row, while it
// checks that they ascend: the two binary searches per row and thread it
// replaces cost each of 15 threads all 4096 rows' worth at 99% (rows of 41),
// more than its share of the products.
void fill_bounds(Span rows, int T, const int* cut, const int* W_idx_N, const int* W_idx_M, int* bounds) {
  for (int i = rows.begin; i < rows.end; ++i) {
    int k = W_idx_N[i];
    int* row_bounds = bounds + int64_t(i) * (T + 1);
    for (int u = 0; u < T; ++u) {
      const int first = cut[u];
      while (k < W_idx_N[i + 1] && W_idx_M[k] < first) ++k;
      row_bounds[u] = k;
    }
    row_bounds[T] = W_idx_N[i + 1];
  }
}

// Calls f(j) for each nonzero j of row i in columns [cols.begin, cols.end),
// in ascending position; with `bounds` (of rows that ascend, Walk::kSorted),
// the columns are thread t's of T.
template <class F>
inline void for_each_in_row(int i, Span cols, Walk walk, const int* bounds, int T, int t, const int* W_idx_N,
                            const int* W_idx_M, F&& f) {
  if (walk == Walk::kSorted && bounds != nullptr) {
    const int* row_bounds = bounds + int64_t(i) * (T + 1);
    for (int j = row_bounds[t]; j < row_bounds[t + 1]; ++j) f(j);
    return;
  }
  const int* row = W_idx_M + W_idx_N[i];
  const int* row_end = W_idx_M + W_idx_N[i + 1];
  if (walk == Walk::kCompare) {
    for (const int* c = row; c < row_end; ++c) {
      if (*c >= cols.begin && *c < cols.end) f(int(c - W_idx_M));
    }
    return;
  }
  const int* lo = walk == Walk::kAll ? row : std::lower_bound(row, row_end, cols.begin);
  const int* hi = walk == Walk::kAll ? row_end : std::lower_bound(lo, row_end, cols.end);
  for (const int* c = lo; c < hi; ++c) f(int(c - W_idx_M));
}

// Nonzeros per thread the column cuts count, from a sample of rows: the cuts
// need shares, not counts, and counting every row took 3% of a three-thread
// call at 4096 x 4096, 90%, batch 256.
constexpr int64_t kSampledPerThread = 256;

// One row in this many is counted.
inline int sampled_rows(int64_t nonzeros, int N, int T) {
  return int(std::clamp<int64_t>(nonzeros / (kSampledPerThread * T), 1, std::max(N, 1)));
}

// What a column costs beyond its nonzeros, in nonzeros: its X and dLdX rows
// are brought in and written back once per walk.
constexpr int64_t kColumnCost = 2;

// Equal column counts stay where none of their blocks carries more than
// this share of an even one, in percent: the walks take a thread's columns
// in chunks of a fixed count, and at 384 -> 1536 features, batch 8192, three
// even-work blocks of 127 to 129 columns gave one thread a third chunk (5%
// slower).
constexpr int64_t kEvenEnoughPercent = 110;

// The column blocks of T threads, thread u owning dLdX rows [cut[u],
// cut[u + 1]), T + 1 entries, cut on the counts (M entries, filled here)
// of a sample of rows (one in `stride`) so each block carries an even share
// of the nonzeros, plus kColumnCost per column: pruning keeps many weights
// of some input features and few of others, and blocks of equal column
// counts left the thread with the dense features the whole wait (three
// threads at 4096 x 4096, 90%, batch 256, the first tenth of the columns
// holding half the nonzeros: 1.5x slower). Counted on the calling thread
// before the team starts, so no thread waits for another (a few thousand
// entries: a few microseconds).
void column_cuts(int T, int M, int N, int stride, const int* W_idx_N, const int* W_idx_M, int* counts, int* cut) {
  for (int u = 0; u < T; ++u) cut[u] = static_split(M, T, u).begin;
  cut[T] = M;
  std::fill(counts, counts + M, 0);
  for (int i = 0; i < N; i += stride) {
    for (int k = W_idx_N[i]; k < W_idx_N[i + 1]; ++k) ++counts[W_idx_M[k]];
  }
  int64_t total = 0, heaviest = 0;
  for (int u = 0; u < T; ++u) {
    int64_t block = 0;
    for (int c = cut[u]; c < cut[u + 1]; ++c) block += int64_t(counts[c]) * stride + kColumnCost;
    total += block;
    heaviest = std::max(heaviest, block);
  }
  if (heaviest * T * 100 <= total * kEvenEnoughPercent) return;
  int64_t prefix = 0;
  int u = 1;
  // cut[u] is the first column whose prefix cost reaches total · u / T.
  for (int c = 0; c < M && u < T; ++c) {
    while (u < T && prefix * T >= total * u) cut[u++] = c;
    prefix += int64_t(counts[c]) * stride + kColumnCost;
  }
  while (u < T) cut[u++] = M;
}

// A nonzero in the column walk's lists: its row and its position.
struct ColumnEntry {
  int row, at;
};

// Nonzeros e[0..U) of one column, at ascending rows: dLdX_row += W_val[at] ·
// dLdO row `row` for each in turn, and dLdW_val[at] = the dot
// product of that dLdO row and X_row, eight lane sums reduced halves-first
// plus the sequential tail, added last: the chains of the row walk, element
// by element. The dLdX group stays in a register while the U rows land on it.
template <int U>
inline void column_nonzeros(int B, const ColumnEntry* e, const float* X_row, float* dLdX_row, const float* W_val,
                            const float* dLdO, float* dLdW_val) {
  const float* dLdO_row[U];
  float sv[U];
  __m256 v[U], acc[U];
  for (int u = 0; u < U; ++u) {
    dLdO_row[u] = dLdO + int64_t(e[u].row) * B;
    sv[u] = W_val[e[u].at];
    v[u] = _mm256_set1_ps(sv[u]);
    acc[u] = _mm256_setzero_ps();
  }
  int k = 0;
  for (const int k_end = trela::whole_lanes(B); k < k_end; k += kLanes) {
    const __m256 x = _mm256_loadu_ps(X_row + k);
    __m256 d = _mm256_loadu_ps(dLdX_row + k);
    for (int u = 0; u < U; ++u) {
      const __m256 g = _mm256_loadu_ps(dLdO_row[u] + k);
      d = _mm256_fmadd_ps(g, v[u], d);
      acc[u] = _mm256_fmadd_ps(g, x, acc[u]);
    }
    _mm256_storeu_ps(dLdX_row + k, d);
  }
  // Lane sums leave their registers once, after the loop: reduced straight
  // from them one by one, GCC 12 kept them on the stack and stored them at
  // every step.
  float sum[U];
  if constexpr (U == 4) {
    reduce_lanes_halves_4(acc, sum);
  } else {
    alignas(32) float lanes[U][kLanes];
    for (int u = 0; u < U; ++u) _mm256_store_ps(lanes[u], acc[u]);
    for (int u = 0; u < U; ++u) sum[u] = trela::reduce_lanes_halves(_mm256_load_ps(lanes[u]));
  }
  for (int u = 0; u < U; ++u) {
    float sacc = 0.0f;
    for (int kk = k; kk < B; ++kk) {
      dLdX_row[kk] = std::fma(sv[u], dLdO_row[u][kk], dLdX_row[kk]);
      sacc = std::fma(dLdO_row[u][kk], X_row[kk], sacc);
    }
    dLdW_val[e[u].at] = trela::add_ordered(sum[u], sacc);
  }
}

// Rows of dLdO a block of the column walk holds: as many as fit half the
// second-level cache; 0 where fewer than kColumnWalkRows would.
constexpr int64_t kColumnWalkRows = 64;
// The batch from which the column walk is taken whatever the density, the
// nonzeros per row and chunk of the row walk below which it is taken at
// shorter batches, and the batch below which a lone thread that walks whole
// rows keeps the row walk (see sparse_linear_vectorized_backward).
constexpr int kColumnWalkBatch = 192;
constexpr int kColumnWalkShortBatch = 24;
constexpr int64_t kColumnWalkMeets = 48;
int column_walk_rows(int B, int N) {
  if (B == 0) return std::max(N, 1);
  const int64_t rows = int64_t(trela::blocking_l2_bytes() / 2) / (int64_t(B) * int64_t(sizeof(float)));
  return rows < kColumnWalkRows ? 0 : int(std::min<int64_t>(rows, std::max(N, 1)));
}

// The backward pass of columns [cols.begin, cols.end) walked column by
// column: dLdO is taken in blocks of `rows` rows that stay in the
// second-level cache and, for each of the thread's columns in turn, the
// nonzeros of that column in the block. The X and dLdX rows of a column stay
// in the first-level cache while its nonzeros land on them, four at a time
// with the dLdX group in a register; the row walk instead read both rows and
// wrote one back through the second-level cache for every nonzero. The
// thread first lists its nonzeros by block, then column, then row (a
// counting and a filling pass over its rows), so each block reads its part
// of the lists in sequence: kept column by column instead, a block's run of
// each column began with a miss, an eighth of the one-thread call at
// 4096 x 4096, 90%, batch 256. Each dLdX element still receives its rows in
// ascending order and each dLdW_val entry the whole batch in one chain.
// Returns false, having written nothing, where the lists cannot be had.
bool backward_by_columns(Span cols, Walk walk, const int* bounds, int T, int t, int rows, int B, int N, const float* X,
                         const int* W_idx_N, const int* W_idx_M, const float* W_val, const float* dLdO, float* dLdX,
                         float* dLdW_val) {
  const int64_t C = cols.end - cols.begin;
  const int64_t runs = (int64_t(N) + rows - 1) / rows * C;  // run b·C + c: column c in block b
  // A table of runs larger than the weight's arrays (many rows, few nonzeros)
  // is not worth its memory.
  if (runs > nonzeros(W_idx_N, N) + N + C) return false;
  // Counts of the runs one place on, then their starts, then (filled) their ends.
  std::unique_ptr<int, void (*)(void*)> run_at(static_cast<int*>(std::calloc(std::size_t(runs) + 1, sizeof(int))),
                                               std::free);
  if (!run_at) return false;
  int* at = run_at.get();
  for (int i = 0; i < N; ++i) {
    int* block = at + 1 + i / rows * C - cols.begin;
    for_each_in_row(i, cols, walk, bounds, T, t, W_idx_N, W_idx_M, [&](int j) { ++block[W_idx_M[j]]; });
  }
  for (int64_t x = 1; x <= runs; ++x) at[x] += at[x - 1];
  std::unique_ptr<ColumnEntry, void (*)(void*)> lists(
      static_cast<ColumnEntry*>(std::malloc(std::max<std::size_t>(std::size_t(at[runs]), 1) * sizeof(ColumnEntry))),
      std::free);
  if (!lists) return false;
  ColumnEntry* entry = lists.get();
  for (int i = 0; i < N; ++i) {
    int* block = at + i / rows * C - cols.begin;
    for_each_in_row(i, cols, walk, bounds, T, t, W_idx_N, W_idx_M,
                    [&](int j) { entry[block[W_idx_M[j]]++] = ColumnEntry{i, j}; });
  }
  int e = 0;
  for (int64_t x = 0; x < runs; ++x) {
    const int e_end = at[x];
    const int64_t m = cols.begin + x % C;
    const float* X_row = X + m * B;
    float* dLdX_row = dLdX + m * B;
    constexpr int kWidth = Pending::kWidth;
    for (; e + kWidth <= e_end; e += kWidth) {
      column_nonzeros<kWidth>(B, entry + e, X_row, dLdX_row, W_val, dLdO, dLdW_val);
    }
    trela::with_count<kWidth - 1>(
        e_end - e, [&](auto U) { column_nonzeros<U>(B, entry + e, X_row, dLdX_row, W_val, dLdO, dLdW_val); });
    e = e_end;
  }
  return true;
}

}  // namespace

namespace {

// dLdW_val of nonzeros j[0..U) of one row, over the batch slice [k0, k1) of
// X rows m[u] packed ldX floats apart from the slice's first column: lane
// sums resume from carry[u] and, in the slice holding the end of the batch,
// are reduced halves-first plus the sequential tail, added last. The chains
// of backward_nonzeros, step by step.
template <int U>
inline void slice_dots(int B, BatchSlice slice, int ldX, const float* X_slice, const int* j, const int* m,
                       float* const* carry, const float* dLdO_row, float* dLdW_val) {
  const float* X_row[U];
  __m256 acc[U];
  for (int u = 0; u < U; ++u) {
    X_row[u] = X_slice + int64_t(m[u]) * ldX;
    acc[u] = slice.first() ? _mm256_setzero_ps() : _mm256_load_ps(carry[u]);
  }
  int k = slice.k0;
  for (const int k_end = std::min(slice.k1, trela::whole_lanes(B)); k < k_end; k += kLanes) {
    const __m256 g = _mm256_loadu_ps(dLdO_row + k);
    for (int u = 0; u < U; ++u) acc[u] = _mm256_fmadd_ps(g, _mm256_loadu_ps(X_row[u] + (k - slice.k0)), acc[u]);
  }
  if (slice.k1 < B) {
    for (int u = 0; u < U; ++u) _mm256_store_ps(carry[u], acc[u]);
    return;
  }
  for (int u = 0; u < U; ++u) {
    float sacc = 0.0f;
    for (int kk = k; kk < B; ++kk) sacc = std::fma(dLdO_row[kk], X_row[u][kk - slice.k0], sacc);
    dLdW_val[j[u]] = trela::add_ordered(trela::reduce_lanes_halves(acc[u]), sacc);
  }
}

// dLdX_row[0..w) += v · dLdO_row[0..w), one fused step per element, as the
// row walk takes them.
inline void slice_axpy(int w, float v, const float* dLdO_row, float* dLdX_row) {
  const __m256 vv = _mm256_set1_ps(v);
  int k = 0;
  for (; k + kLanes <= w; k += kLanes) {
    _mm256_storeu_ps(dLdX_row + k, _mm256_fmadd_ps(_mm256_loadu_ps(dLdO_row + k), vv, _mm256_loadu_ps(dLdX_row + k)));
  }
  for (; k < w; ++k) dLdX_row[k] = std::fma(v, dLdO_row[k], dLdX_row[k]);
}

// Batch columns per packed slice of M rows: as many groups of eight as fit
// half the second-level cache, all of the batch at most; 0 where not even
// eight fit.
int packed_batch_width(int B, int M) {
  const int64_t fit = int64_t(trela::blocking_l2_bytes() / 2) / (std::max<int64_t>(M, 1) * int64_t(sizeof(float)));
  if (fit >= B) return B;
  return fit < kLanes ? 0 : int(fit / kLanes * kLanes);
}

// Nonzeros per weight row below which the two passes do not pay: their
// second walks every row for each slice of the batch, and at 384 -> 1536
// features, 99% (four per row), batch 8192, three threads ran them 1.3x
// slower than the column split.
constexpr int64_t kSplitRowNonzeros = 16;

// Whether a long batch's backward pass runs as two passes over the team.
// Split by columns, every thread streams all of dLdO (N·B floats) from
// memory, T times in all; the passes stream it twice and read X once per
// thread, mostly from the third-level cache, so they pay from about
// (T - 1)·N > (T + 1)·M. At 384 -> 1536 features, 90%, batch 8192, 15
// threads read 750 MB of dLdO per call where the passes read 100 MB: on
// fifteen threads time-shared over three cores the team's CPU time fell
// 1.23x; on three threads alone, 1.0-1.1x.
bool split_passes(int T, int B, int M, int N, int rows, int64_t nonzeros) {
  return T > 1 && rows == 0 && nonzeros >= kSplitRowNonzeros * N && int64_t(T - 1) * N > int64_t(T + 1) * M &&
         packed_batch_width(B, M) > 0;
}

// The two passes of thread t of T. The first takes a block of weight rows
// of even work (balanced_rows) and computes their dLdW_val, walking the
// batch in slices of X packed into X_slice (M rows of wA floats) while its
// own rows of dLdO stream past once; `carry` holds the lane sums of its
// nonzeros, in order, where wA < B. The second takes a block of batch
// columns and adds Wᵀ · dLdO into them, walking every weight row in
// ascending order over slices of dLdX packed into dLdX_slice (M rows of wB
// floats). No element of either output has two writers, and each receives
// the steps of the row walk in its order, so the bits are the row walk's;
// no thread waits for another.
constexpr int64_t kPackedUses = 2;
void backward_split(int T, int t, int B, int M, int N, int wA, int wB, const float* X, const int* W_idx_N,
                    const int* W_idx_M, const float* W_val, const float* dLdO, float* dLdX, float* dLdW_val,
                    float* X_slice, float* dLdX_slice, float* carry) {
  constexpr int kWidth = Pending::kWidth;
  const Span rows = trela::balanced_rows(N, W_idx_N, T, t);
  // Packing all of X pays only where its rows serve a few nonzeros each;
  // fewer read their X rows whole, in place.
  if (int64_t(W_idx_N[rows.end]) - W_idx_N[rows.begin] < kPackedUses * int64_t(M)) wA = B;
  for (int k0 = 0; k0 < B; k0 += wA) {
    const BatchSlice slice{k0, std::min(B, k0 + wA)};
    const int w = slice.k1 - slice.k0;
    const float* X_packed = X;
    int ldX = B;
    if (w < B) {
      trela::pack_slice(M, B, k0, w, X, X_slice);
      X_packed = X_slice;
      ldX = w;
    }
    float* slots = carry == nullptr ? nullptr : carry + int64_t(W_idx_N[rows.begin] - W_idx_N[0]) * kLanes;
    for (int i = rows.begin; i < rows.end; ++i) {
      const float* dLdO_row = dLdO + int64_t(i) * B;
      int j[kWidth], m[kWidth];
      float* c[kWidth];
      int n = 0;
      auto run = [&](auto U) { slice_dots<U>(B, slice, ldX, X_packed, j, m, c, dLdO_row, dLdW_val); };
      for (int k = W_idx_N[i]; k < W_idx_N[i + 1]; ++k) {
        j[n] = k;
        m[n] = W_idx_M[k];
        c[n] = slots;
        if (slots != nullptr) slots += kLanes;
        if (++n == kWidth) {
          run(std::integral_constant<int, kWidth>());
          n = 0;
        }
      }
      trela::with_count<kWidth - 1>(n, run);
    }
  }
  const int groups = trela::whole_lanes(B) / kLanes;
  const Span own = static_split(groups, T, t);
  const int b0 = own.begin * kLanes, b1 = t == T - 1 ? B : own.end * kLanes;
  for (int s0 = b0; s0 < b1; s0 += wB) {
    const int w = std::min(wB, b1 - s0);
    trela::pack_slice(M, B, s0, w, dLdX, dLdX_slice);
    for (int i = 0; i < N; ++i) {
      const float* dLdO_row = dLdO + int64_t(i) * B + s0;
      for (int k = W_idx_N[i]; k < W_idx_N[i + 1]; ++k) {
        slice_axpy(w, W_val[k], dLdO_row, dLdX_slice + int64_t(W_idx_M[k]) * w);
      }
    }
    for (int r = 0; r < M; ++r)
      std::copy(dLdX_slice + int64_t(r) * w, dLdX_slice + int64_t(r + 1) * w, dLdX + int64_t(r) * B + s0);
  }
}

}  // namespace

// dLdX (M, B) += Wᵀ · dLdO and dLdW_val[k] = Σ_b dLdO[i, b] · X[m, b] for the
// nonzero k at (i, m), in one pass. dLdX is added into, dLdW_val overwritten.
// Each thread owns a block of dLdX rows (weight columns) holding an even share
// of the nonzeros (column_cuts). Where 64 dLdO rows fit half the second-level
// cache and the batch is long or the weight sparse enough (by_columns
// below), it walks its columns one by one
// (backward_by_columns: 1.15-1.2x faster on one thread and 1.3-1.5x on three
// than the row walk at 4096 x 4096, 90%, batch 256; 1.3-1.9x at 99%).
// Otherwise, or where it cannot have the lists that takes, the thread walks the
// whole weight in ascending row order, taking the nonzeros of its columns: a
// dLdX element receives its rows' contributions in ascending row order, one
// fused step each, from a single writer. This gives the same bits as a split of
// each row's nonzeros with a barrier after every row, without the N barriers
// (at 99% sparsity, 4096 rows and 15 threads they cost 12 of 13 ms).
// The nonzeros of one row touch distinct dLdX rows, so a thread may work on
// several of them at once. A thread takes its columns in chunks whose X and
// dLdX rows fit half the second-level cache, one walk of the weight per chunk:
// taking all at once, each nonzero fetched its two rows from the third-level
// cache or memory (8 MB of them at 4096 features, batch 256), and one thread
// ran 1.7-1.9x slower at 80-99% sparsity. Where rows are so long that a chunk
// would hold few columns, the thread first slices the batch, walking the
// weight once per slice and chunk, and keeps its nonzeros' eight lane sums
// between slices (a thread that cannot have that buffer walks whole rows).
// The chunks and slices partition the columns and the batch, so each element
// still has one writer and the same order, and each lane sum the same chain.
// Each dLdW_val entry is eight lane sums reduced in the fixed halves order
// plus the sequential tail, added last. Independent of the thread count.
// Caller guarantees (the binding checks): as the forward pass, and the
// columns of a row are distinct.
void sparse_linear_vectorized_backward(int B, int M, int N, int W_nnz, float* X, int* W_idx_N, int* W_idx_M,
                                       float* W_val, float* dLdO, float* dLdX, float* dLdW_val) {
  // The lane sums kept between slices take no more memory than X and dLdO.
  const bool may_slice = int64_t(W_nnz) * kLanes <= (int64_t(M) + N) * B;
  const int team = trela::team_threads(nonzeros(W_idx_N, N) * B, kBackwardMinWork);
  const int rows = column_walk_rows(B, N);
  // The two passes' buffers, shared out by thread.
  const int wA = packed_batch_width(B, M), wB = wA / kLanes * kLanes;
  std::unique_ptr<float, void (*)(void*)> split_slices(nullptr, std::free);
  std::unique_ptr<float, void (*)(void*)> split_carry(nullptr, std::free);
  bool split = split_passes(team, B, M, N, rows, nonzeros(W_idx_N, N)) && wB > 0 && (wA == B || may_slice);
  if (split) {
    split_slices.reset(trela::aligned_floats(std::size_t(team) * std::size_t(M) * std::size_t(wA + wB)));
    if (wA < B) split_carry.reset(trela::aligned_floats((std::size_t(nonzeros(W_idx_N, N)) + 1) * kLanes));
    split = split_slices && (wA == B || split_carry);
  }
  if (split) {
#pragma omp parallel num_threads(team)
    {
      const int T = omp_get_num_threads(), t = omp_get_thread_num();
      float* mine = split_slices.get() + int64_t(t) * M * (wA + wB);
      backward_split(T, t, B, M, N, wA, wB, X, W_idx_N, W_idx_M, W_val, dLdO, dLdX, dLdW_val, mine,
                     mine + int64_t(M) * wA, split_carry.get());
    }
    return;
  }
  // The bounds table, where it takes no more memory than dLdO and the weight.
  std::unique_ptr<int, void (*)(void*)> bounds(nullptr, std::free);
  if (team > 1 && rows > 0 && (int64_t(team) + 1) * N <= int64_t(N) * B + W_nnz) {
    bounds.reset(static_cast<int*>(std::malloc(sizeof(int) * (std::size_t(team) + 1) * std::size_t(N))));
  }
  // The column counts of a sample of rows and the threads' column blocks,
  // where that serial work is no more than a thread's share of the entries.
  const int stride = sampled_rows(nonzeros(W_idx_N, N), N, team);
  std::unique_ptr<int, void (*)(void*)> counts(nullptr, std::free);
  std::unique_ptr<int, void (*)(void*)> cuts(nullptr, std::free);
  if (team > 1 && int64_t(M) + N / stride <= nonzeros(W_idx_N, N) / team) {
    counts.reset(static_cast<int*>(std::malloc(sizeof(int) * (std::size_t(M) + 1))));
    cuts.reset(static_cast<int*>(std::malloc(sizeof(int) * (std::size_t(team) + 1))));
    if (counts && cuts) {
      column_cuts(team, M, N, stride, W_idx_N, W_idx_M, counts.get(), cuts.get());
    } else {
      cuts.reset();
    }
  }
  int descending = 0;
#pragma omp parallel num_threads(team)
  {
    const int T = omp_get_num_threads(), t = omp_get_thread_num();
    // The cuts were made for the team asked for.
    const int* cut = cuts && T == team ? cuts.get() : nullptr;
    const Span cols = cut ? Span{cut[t], cut[t + 1]} : static_split(M, T, t);
    int width = may_slice ? batch_slice_width(B, cols.end - cols.begin) : B;
    int chunks = chunk_count(cols, width);
    Walk walk = Walk::kAll;
    // The column walk first lists every nonzero, some twenty cycles each; it
    // pays where the batch is long, or where the row walk would meet few of
    // the thread's nonzeros per row and chunk. At 4096 x 4096 on one thread
    // the row walk won at 90%, batch 64 and 128 (1.4x and 1.1x) and the
    // column walk at batch 256 (1.15x) and at 99% from batch 64 (1.25-1.55x);
    // on three threads the column walk won from batch 128 at 90%.
    const int64_t visits = int64_t(N) * chunks * (width > 0 ? (int64_t(B) + width - 1) / width : 0);
    int64_t mine = nonzeros(W_idx_N, N) * (cols.end - cols.begin) / std::max(M, 1);
    if (cut) mine = std::accumulate(counts.get() + cols.begin, counts.get() + cols.end, int64_t(0)) * stride;
    // A lone thread walking whole rows in one chunk meets its nonzeros at no
    // cost per row: at 99%, batch 8 to 16, it beat the column walk by 1.25x.
    const bool whole_rows = T == 1 && visits == N;
    const bool by_columns = rows > 0 && (B >= kColumnWalkBatch || mine < kColumnWalkMeets * visits) &&
                            !(whole_rows && B < kColumnWalkShortBatch);
    // A lone thread owns every column: its column walk takes whole rows.
    bool done =
        T == 1 && by_columns &&
        backward_by_columns(cols, walk, nullptr, T, t, rows, B, N, X, W_idx_N, W_idx_M, W_val, dLdO, dLdX, dLdW_val);
    if (!done && (T > 1 || chunks > 1 || width < B)) {
      const Span own_rows = static_split(N, T, t);
      if (!rows_ascend(W_idx_N, W_idx_M, own_rows)) {
#pragma omp atomic write
        descending = 1;
      } else if (bounds && cut) {
        fill_bounds(own_rows, T, cut, W_idx_N, W_idx_M, bounds.get());
      }
#pragma omp barrier
      int any;
#pragma omp atomic read
      any = descending;
      walk = any ? Walk::kCompare : Walk::kSorted;
    }
    if (T > 1 && by_columns) {
      done = backward_by_columns(cols, walk, cut ? bounds.get() : nullptr, T, t, rows, B, N, X, W_idx_N, W_idx_M, W_val,
                                 dLdO, dLdX, dLdW_val);
    }
    std::unique_ptr<float, void (*)(void*)> carry(nullptr, std::free);
    if (!done && width < B) {
      carry.reset(trela::aligned_floats(std::size_t(nonzeros_in(cols, walk, N, W_idx_N, W_idx_M) + 1) * kLanes));
      if (!carry) {
        width = B;
        chunks = chunk_count(cols, B);
      }
    }
    std::unique_ptr<int, void (*)(void*)> cursor(nullptr, std::free);
    if (!done && walk == Walk::kSorted && chunks > 1)
      cursor.reset(static_cast<int*>(std::malloc(sizeof(int) * std::size_t(N))));
    for (int k0 = 0; !done; k0 += width) {
      const BatchSlice slice{k0, std::min(B, k0 + width)};
      float* slots = carry.get();
      for (int c = 0; c < chunks; ++c) {
        const Span part = static_split(cols.end - cols.begin, chunks, c);
        slots = backward_columns({cols.begin + part.begin, cols.begin + part.end}, walk, cursor.get(), c == 0, B, slice,
                                 slots, N, X, W_idx_N, W_idx_M, W_val, dLdO, dLdX, dLdW_val);
      }
      if (slice.k1 == B) break;
    }
  }
}

namespace trela {

namespace {

void check_columns_in_range(const int* off, const int* col, int N, int M) {
  check_indices(col, off[0], off[N], M, "W_idx_M", "X with " + std::to_string(M) + " rows");
}

// Checks shared by both passes: X (M, B), the CSR weight, and the row count
// N taken from `rows_from` (O or dLdO), which must be (N, B).
struct LinearDims {
  int B, M, N, W_nnz;
};

LinearDims check_linear(const py::array& X, const InArray<int>& W_idx_N, const InArray<int>& W_idx_M,
                        const InArray<float>& W_val, const py::array& rows_from, const char* rows_name,
                        bool check_columns = true) {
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
  if (check_columns) check_columns_in_range(off, W_idx_M.data(), N, M);
  return {B, M, N, W_nnz};
}

// The backward pass's contract on the columns: in range, then distinct
// within a row.
void check_columns_distinct_and_in_range(const int* off, const int* col, const LinearDims& d) {
  check_columns_distinct(off, col, d.N, d.M, "W_idx_M", "X with " + std::to_string(d.M) + " rows",
                         "the backward pass needs distinct columns within a row");
}

}  // namespace

void sparse_linear_vectorized_forward_wrapper(In<float> X_arg, In<int> W_idx_N_arg, In<int> W_idx_M_arg,
                                              In<float> W_val_arg, Out<float> O) {
  auto X = checked_input(X_arg, "X");
  auto W_idx_N = checked_input(W_idx_N_arg, "W_idx_N");
  auto W_idx_M = checked_input(W_idx_M_arg, "W_idx_M");
  auto W_val = checked_input(W_val_arg, "W_val");
  auto O_arr = checked_output(O, "O");
  const LinearDims d = check_linear(X, W_idx_N, W_idx_M, W_val, O_arr, "O");
  // Threads write O while they read offsets, columns and values that its
  // writes would change.
  require_apart(O_arr, "O", {{X, "X"}, {W_idx_N, "W_idx_N"}, {W_idx_M, "W_idx_M"}, {W_val, "W_val"}});
  sparse_linear_vectorized_forward(d.B, d.M, d.N, d.W_nnz, ptr(X), ptr(W_idx_N), ptr(W_idx_M), ptr(W_val), ptr(O_arr));
}

void sparse_linear_vectorized_backward_wrapper(In<float> X_arg, In<int> W_idx_N_arg, In<int> W_idx_M_arg,
                                               In<float> W_val_arg, In<float> dLdO_arg, Out<float> dLdX,
                                               Out<float> dLdW_val) {
  auto X = checked_input(X_arg, "X");
  auto W_idx_N = checked_input(W_idx_N_arg, "W_idx_N");
  auto W_idx_M = checked_input(W_idx_M_arg, "W_idx_M");
  auto W_val = checked_input(W_val_arg, "W_val");
  auto dLdO = checked_input(dLdO_arg, "dLdO");
  auto dLdX_arr = checked_output(dLdX, "dLdX");
  auto dLdW_val_arr = checked_output(dLdW_val, "dLdW_val");
  const LinearDims d = check_linear(X, W_idx_N, W_idx_M, W_val, dLdO, "dLdO", false);
  // The contract of the backward pass: a row's columns are distinct (two
  // nonzeros of one row in one column would update a dLdX row concurrently
  // under a split of the row's nonzeros). Checked in one pass with their range.
  check_columns_distinct_and_in_range(W_idx_N.data(), W_idx_M.data(), d);
  require_shape(dLdX_arr, "dLdX", {d.M, d.B}, "(M, B) like X");
  require_length(dLdW_val_arr, "dLdW_val", d.W_nnz, "one gradient per nonzero, as W_val");
  require_apart({{dLdX_arr, "dLdX"}, {dLdW_val_arr, "dLdW_val"}},
                {{X, "X"}, {W_idx_N, "W_idx_N"}, {W_idx_M, "W_idx_M"}, {W_val, "W_val"}, {dLdO, "dLdO"}});
  sparse_linear_vectorized_backward(d.B, d.M, d.N, d.W_nnz, ptr(X), ptr(W_idx_N), ptr(W_idx_M), ptr(W_val), ptr(dLdO),
                                    ptr(dLdX_arr), ptr(dLdW_val_arr));
}

}  // namespace trela
