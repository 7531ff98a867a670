// The row update shared by the sparse linear forward pass and the
// sparse-dense product, C_row[0..q) += Σ_k val[k] · (row col[k] of B), with
// the nonzeros applied in ascending position, one fused step per nonzero and
// column; and the product C += A · B built on it, which walks B in packed
// column slices that stay in the second-level cache.
#pragma once

#include "lib/cpu/cache_sizes.h"
#include "lib/cpu/common.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

// Nonzero: the byte count the column slices are sized by in place of the
// second-level cache, so tests with small inputs cross slice boundaries.
extern "C" {
extern int64_t trela_tests_l2_bytes;
}

namespace trela {

namespace row_update_detail {

// Nonzeros ahead whose B segment is prefetched: a B row is a random row of a
// matrix that rarely fits in L1, and the hardware prefetcher does not follow
// the column indices. Prefetching took 14% off 4096 x 4096 at 90% sparsity,
// batch 256; 4 or 16 ahead instead of 8 were up to 20% slower on some shapes.
constexpr int kAhead = 8;

// Columns [j0, j0 + 8·R) of the row held in R registers while every nonzero
// lands on them, so C is loaded and stored once per block instead of once
// per nonzero. Each lane still receives the nonzeros in ascending position.
// Rows of B lie ldB floats apart.
template <int R>
inline void block(int ldB, int j0, int k_begin, int k_end, const float* val, const int* col, const float* B,
                  float* C_row, int ahead_end) {
  __m256 acc[R];
  for (int u = 0; u < R; ++u) acc[u] = _mm256_loadu_ps(C_row + j0 + u * kLanes);
  for (int k = k_begin; k < k_end; ++k) {
    // The first line of the segment only: the processor's own prefetch
    // brings the rest once the loads reach it. A prefetch per 64-byte line
    // cost more in issue slots than it saved (4096 x 4096 at 90%, batch 256:
    // 1.09x faster with one instead of four; with every B row in L1, 89
    // instead of 69 GFLOP/s).
    if (k + kAhead < ahead_end)
      _mm_prefetch(reinterpret_cast<const char*>(B + int64_t(col[k + kAhead]) * ldB + j0), _MM_HINT_T0);
    const float* B_row = B + int64_t(col[k]) * ldB + j0;
    const __m256 a = _mm256_set1_ps(val[k]);
    for (int u = 0; u < R; ++u) acc[u] = _mm256_fmadd_ps(a, _mm256_loadu_ps(B_row + u * kLanes), acc[u]);
  }
  for (int u = 0; u < R; ++u) _mm256_storeu_ps(C_row + j0 + u * kLanes, acc[u]);
}

// block<R> out of line, for the narrower blocks picked at run time: inlined
// into the pick, GCC 12 kept their R accumulators on the stack, a store and a
// load on every fused step's chain (batch 24 to 48 ran 2-3x slower than 16).
template <int R>
__attribute__((noinline)) void narrow_block(int ldB, int j0, int k_begin, int k_end, const float* val, const int* col,
                                            const float* B, float* C_row, int ahead_end) {
  block<R>(ldB, j0, k_begin, k_end, val, col, B, C_row, ahead_end);
}

// Columns [j0, j0 + 8·R) of G rows of C at once: their nonzeros are taken in
// lockstep while every row has one left, G·R chains of fused steps side by
// side instead of R, then each row's rest alone. Each element still receives
// its row's nonzeros in ascending position.
template <int R, int G>
__attribute__((noinline)) void block_rows(int ldB, int j0, const int* k_begin, const int* k_end, const float* val,
                                          const int* col, const float* B, float* const* C_row) {
  __m256 acc[G][R];
  int n = k_end[0] - k_begin[0];
  for (int g = 0; g < G; ++g) {
    n = std::min(n, k_end[g] - k_begin[g]);
    for (int u = 0; u < R; ++u) acc[g][u] = _mm256_loadu_ps(C_row[g] + j0 + u * kLanes);
  }
  for (int s = 0; s < n; ++s) {
    for (int g = 0; g < G; ++g) {
      const int k = k_begin[g] + s;
      const float* B_row = B + int64_t(col[k]) * ldB + j0;
      const __m256 a = _mm256_set1_ps(val[k]);
      for (int u = 0; u < R; ++u) acc[g][u] = _mm256_fmadd_ps(a, _mm256_loadu_ps(B_row + u * kLanes), acc[g][u]);
    }
  }
  for (int g = 0; g < G; ++g) {
    for (int u = 0; u < R; ++u) _mm256_storeu_ps(C_row[g] + j0 + u * kLanes, acc[g][u]);
    block<R>(ldB, j0, k_begin[g] + n, k_end[g], val, col, B, C_row[g], k_end[g]);
  }
}

// The last n = q mod 8 columns as four, two and one lanes of 128-bit
// registers (n fixed at compile time), each lane its own chain of fused
// steps; every load and store covers exactly those columns. GCC 12 kept the
// n sums of a plain loop on the stack, a store and a load on every chain
// step (batch 12 ran 3x slower than 16).
template <int n>
__attribute__((noinline)) void tail_of(int ldB, int j0, int k_begin, int k_end, const float* val, const int* col,
                                       const float* B, float* C_row) {
  constexpr bool four = (n & 4) != 0, two = (n & 2) != 0, one = (n & 1) != 0;
  constexpr int at_two = four ? 4 : 0, at_one = at_two + (two ? 2 : 0);
  // Two floats through the unaligned 64-bit integer load and store (those of
  // double require 8-byte alignment).
  auto load_two = [](const float* p) { return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))); };
  float* C_tail = C_row + j0;
  __m128 acc4 = four ? _mm_loadu_ps(C_tail) : _mm_setzero_ps();
  __m128 acc2 = two ? load_two(C_tail + at_two) : _mm_setzero_ps();
  __m128 acc1 = one ? _mm_load_ss(C_tail + at_one) : _mm_setzero_ps();
  for (int k = k_begin; k < k_end; ++k) {
    const float* B_row = B + int64_t(col[k]) * ldB + j0;
    const __m128 a = _mm_set1_ps(val[k]);
    if (four) acc4 = _mm_fmadd_ps(a, _mm_loadu_ps(B_row), acc4);
    if (two) acc2 = _mm_fmadd_ps(a, load_two(B_row + at_two), acc2);
    if (one) acc1 = _mm_fmadd_ss(a, _mm_load_ss(B_row + at_one), acc1);
  }
  if (four) _mm_storeu_ps(C_tail, acc4);
  if (two) _mm_storel_epi64(reinterpret_cast<__m128i*>(C_tail + at_two), _mm_castps_si128(acc2));
  if (one) _mm_store_ss(C_tail + at_one, acc1);
}
inline void tail(int q, int ldB, int j0, int k_begin, int k_end, const float* val, const int* col, const float* B,
                 float* C_row) {
  with_count<kLanes - 1>(q - j0, [&](auto n) { tail_of<n>(ldB, j0, k_begin, k_end, val, col, B, C_row); });
}

}  // namespace row_update_detail

// Blocks of 64 columns (eight registers; twelve were 5-15% slower),
// then one narrower block for the remaining whole groups of eight, then the
// scalar tail, over columns [0, q) of B rows ldB floats apart. Every element
// of C gets exactly the chain of fused steps the nonzero-by-nonzero walk
// gives it, so the bits do not depend on q or on where a column falls.
// Prefetching runs on to the nonzeros before ahead_end (at least k_end), the
// next row's where the caller names them: the last eight nonzeros of a row
// went without it, a fifth of them at 99% and 4096 columns.
inline void csr_row_update(int q, int ldB, int k_begin, int k_end, const float* val, const int* col, const float* B,
                           float* C_row, int ahead_end = 0) {
  using namespace row_update_detail;
  if (k_begin >= k_end) return;
  ahead_end = std::max(ahead_end, k_end);
  constexpr int kWide = 8;
  int j = 0;
  for (; j < whole_lanes<kWide * kLanes>(q); j += kWide * kLanes) {
    block<kWide>(ldB, j, k_begin, k_end, val, col, B, C_row, ahead_end);
  }
  with_count<kWide - 1>((q - j) / kLanes,
                        [&](auto R) { narrow_block<R>(ldB, j, k_begin, k_end, val, col, B, C_row, ahead_end); });
  j = whole_lanes(q);
  if (j < q) tail(q, ldB, j, k_begin, k_end, val, col, B, C_row);
}

// Rows whose q columns hold one or two groups of eight stand on one or two
// chains of fused steps each, bound by the latency of one fused step per
// nonzero: four rows at a time run 4 to 8 chains side by side.
constexpr int kRowsAtOnce = 4;
inline bool few_groups(int q) { return q >= kLanes && q < 3 * kLanes; }

// csr_row_update of rows i0 .. i0 + kRowsAtOnce - 1 (C rows ldC floats
// apart), where few_groups(q).
inline void csr_rows_update(int q, int ldB, int ldC, const int* off, int i0, const float* val, const int* col,
                            const float* B, float* C) {
  using namespace row_update_detail;
  int k_begin[kRowsAtOnce], k_end[kRowsAtOnce];
  float* C_row[kRowsAtOnce];
  for (int g = 0; g < kRowsAtOnce; ++g) {
    k_begin[g] = off[i0 + g];
    k_end[g] = off[i0 + g + 1];
    C_row[g] = C + int64_t(i0 + g) * ldC;
  }
  if (q < 2 * kLanes) {
    block_rows<1, kRowsAtOnce>(ldB, 0, k_begin, k_end, val, col, B, C_row);
  } else {
    block_rows<2, kRowsAtOnce>(ldB, 0, k_begin, k_end, val, col, B, C_row);
  }
  const int j = whole_lanes(q);
  if (j == q) return;
  for (int g = 0; g < kRowsAtOnce; ++g) {
    if (k_begin[g] < k_end[g]) tail(q, ldB, j, k_begin[g], k_end[g], val, col, B, C_row[g]);
  }
}

// The second-level cache of one core as the blocked kernels size their
// blocks by.
inline std::size_t blocking_l2_bytes() {
  const int64_t forced = __atomic_load_n(&trela_tests_l2_bytes, __ATOMIC_RELAXED);
  return forced > 0 ? std::size_t(forced) : cache_sizes().l2;
}

// Columns per packed slice of a B (r, q): all of them where B fits half the
// second-level cache, else one register block of 64 (packed_bands cuts a
// slice too tall for the cache into bands of rows). Measured on one thread
// at 90%, batch 256, 2 MB L2: with 6144 or 8192 rows, 64 columns (1.5 and
// 2 MB) ran the forward pass 1.5-1.6x faster than the 40 or 32 that fit half
// the cache; with 2048 rows, 64 beat 128 and 256 by 3-30%.
inline int packed_slice_columns(int r, int q) {
  const std::size_t l2 = blocking_l2_bytes();
  const std::size_t per_column = std::max<std::size_t>(std::size_t(r) * sizeof(float), 1);
  constexpr int kBlock = 64;
  if (std::size_t(q) * per_column <= l2 / 2) return q;
  return std::min(q, kBlock);
}

// Bands of rows a slice of r rows and S columns is walked in: one where it
// fits the second-level cache, else as many as bring each within half of
// it. With 16384 rows, a 1 MB cache, 2% dense and batch 128, 64 columns in
// eight bands ran the forward pass 2.8x faster than slices of the 8 columns
// that fit half the cache (2.7x with each row's columns shuffled).
inline int packed_bands(int r, int S) {
  const std::size_t l2 = std::max<std::size_t>(blocking_l2_bytes(), 2);
  const std::size_t bytes = std::size_t(r) * std::size_t(S) * sizeof(float);
  if (bytes <= l2) return 1;
  return int(std::min<std::size_t>((bytes + l2 / 2 - 1) / (l2 / 2), std::size_t(r)));
}

// Rows [rows.begin, rows.end) of C (ldC floats apart, from the slice's first
// column) += A · B_slice (r, w; rows ldB floats apart), band by band: in
// band b, each row applies its nonzeros from where band b - 1 stopped up to
// the first whose column lies past the band's rows (the last band takes the
// rest). A row's nonzeros thus still land in ascending position, one run
// per band, whatever its columns; where they ascend, as in a pruned weight,
// each band reads only its own rows of B_slice, which stay in the
// second-level cache. `cursor` holds rows.end - rows.begin positions.
inline void update_rows_in_bands(Span rows, int bands, int r, int w, int ldB, int ldC, const int* off, const float* val,
                                 const int* col, const float* B_slice, float* C, int* cursor) {
  for (int i = rows.begin; i < rows.end; ++i) cursor[i - rows.begin] = off[i];
  for (int band = 0; band < bands; ++band) {
    const bool last = band == bands - 1;
    const int band_end = int(int64_t(r) * (band + 1) / bands);
    for (int i = rows.begin; i < rows.end; ++i) {
      const int k_begin = cursor[i - rows.begin];
      int k_end = off[i + 1];
      if (!last) {
        k_end = k_begin;
        while (k_end < off[i + 1] && col[k_end] < band_end) ++k_end;
      }
      cursor[i - rows.begin] = k_end;
      csr_row_update(w, ldB, k_begin, k_end, val, col, B_slice, C + int64_t(i) * ldC);
    }
  }
}

// n floats starting on a cache line, or null: a slice row of 64 floats at an
// offset of 16 bytes (where large blocks from malloc start) spans five lines
// instead of four.
inline float* aligned_floats(std::size_t n) {
  constexpr std::size_t kLine = 64;
  return static_cast<float*>(std::aligned_alloc(kLine, (n * sizeof(float) + kLine - 1) / kLine * kLine));
}

// Columns [j0, j0 + w) of B (r, q) copied to B_slice (r, w).
inline void pack_slice(int r, int q, int j0, int w, const float* B, float* B_slice) {
  for (int m = 0; m < r; ++m) {
    std::copy(B + int64_t(m) * q + j0, B + int64_t(m) * q + j0 + w, B_slice + int64_t(m) * w);
  }
}

// Reads the n floats of B in sequence, one load per cache line, so that they
// sit in the caches before a product's random rows ask for them one by one,
// each a miss too close to its use for the prefetch eight nonzeros ahead.
__attribute__((noinline)) inline void warm(int64_t n, const float* B) {
  constexpr int kLine = 64 / sizeof(float);
  __m256 seen = _mm256_setzero_ps();
  for (int64_t k = 0; k + kLine <= n; k += kLine) seen = _mm256_or_ps(seen, _mm256_loadu_ps(B + k));
  asm volatile("" : : "x"(seen));
}

// What a row of C costs beyond its nonzeros, in nonzeros: loading and
// storing the C row, as one nonzero loads a B row and updates the C row.
constexpr int64_t kRowCost = 2;

// Row block g of T: rows cut where the running count of nonzeros, plus
// kRowCost per row, crosses g/T of the total, so each block carries an even
// share of the work whatever the rows' lengths. A pruned layer keeps many
// weights in some output rows and few in others: with the first tenth of
// 4096 rows holding half of 10% nonzeros (batch 256), blocks of equal row
// counts ran three threads 1.25x slower than these, and would leave one of
// fifteen a third of the work. Consecutive blocks tile [0, p); the cost of a
// row prefix grows strictly, so empty rows are spread too.
inline Span balanced_rows(int p, const int* off, int T, int g) {
  const int64_t total = int64_t(off[p]) - off[0] + kRowCost * p;
  auto cut = [&](int u) {
    if (u <= 0) return 0;
    if (u >= T) return p;
    // The first row i whose prefix cost reaches total · u / T.
    int lo = 0, hi = p;
    while (lo < hi) {
      const int mid = lo + (hi - lo) / 2;
      const int64_t cost = int64_t(off[mid]) - off[0] + kRowCost * mid;
      if (cost * T >= total * u) {
        hi = mid;
      } else {
        lo = mid + 1;
      }
    }
    return lo;
  };
  return {cut(g), cut(g + 1)};
}
inline std::size_t rows_in(Span rows) { return std::size_t(rows.end - rows.begin); }

// C (p, q) += A · B with the CSR A (p + 1 absolute offsets, columns in
// [0, r)) and B (r, q), on a team of `threads`.
//
// Walking C rows outermost streams all of B once per sweep from the
// third-level cache or memory, one 1 KB row slice per nonzero at q = 256.
// Where B outgrows the second-level cache, it is walked instead one column
// slice at a time, copied into a contiguous buffer that then stays in the
// second-level cache while every row of C lands on that slice: strided
// slices of B in place, 1 KB apart, would fill only a quarter of the cache's
// sets.
//
// The work is a grid of slices by T row blocks, split statically in slice-
// major order: each thread takes as many consecutive (slice, row block) pairs
// as there are slices and copies only the slices they name, once each. Four
// slices on four threads give each thread one slice over all rows; on sixteen,
// a quarter of one slice's rows. Each element of C belongs to one pair, so it
// has one writer and receives its nonzeros in ascending position, one fused
// step each: the bits are those of the row-by-row walk, for any slice width
// and thread count. No thread waits for another (a barrier per slice, on cores
// shared with other work, waited out a whole time slice: 110 ms instead of 3
// to 8 for 384 x 384 at 90%, batch 8192, four threads), and the team copies B
// about (1 + T / slices) times where every thread copying all of it cost T
// times. A product with fewer nonzeros than B has rows reads less of B row by
// row than packing would. A buffer that cannot be had leaves its thread the
// row-by-row walk, with the same bits. A slice (or a B of at most 64
// columns) too tall for the cache is walked in bands of its rows
// (update_rows_in_bands), and rows of 8 to 23 columns four at a time
// (csr_rows_update); neither changes any element's chain.
inline void csr_times_dense(int p, int q, int r, const int* off, const float* val, const int* col, const float* B,
                            float* C, int threads) {
  if (p <= 0 || q <= 0) return;
  const int S = packed_slice_columns(r, q);
  const bool many = int64_t(off[p]) - off[0] >= r;
  const bool sliced = S < q && many;
  const int bands = many ? packed_bands(r, S) : 1;
  const int slices = (q + S - 1) / S;
#pragma omp parallel num_threads(threads)
  {
    const int T = omp_get_num_threads(), t = omp_get_thread_num();
    std::unique_ptr<float, void (*)(void*)> packed(nullptr, std::free);
    if (sliced) packed.reset(aligned_floats(std::size_t(r) * S));
    std::unique_ptr<int, void (*)(void*)> cursor(nullptr, std::free);
    if (bands > 1) {
      // As many positions as the longest row block this thread walks.
      std::size_t longest = rows_in(balanced_rows(p, off, T, t));
      for (int64_t u = int64_t(t) * slices; sliced && u < int64_t(t + 1) * slices; ++u) {
        longest = std::max(longest, rows_in(balanced_rows(p, off, T, int(u % T))));
      }
      cursor.reset(static_cast<int*>(std::malloc(sizeof(int) * (longest + 1))));
    }
    if (packed) {
      // slices · T pairs, exactly `slices` per thread.
      int packed_slice = -1;
      for (int64_t u = int64_t(t) * slices; u < int64_t(t + 1) * slices; ++u) {
        const int slice = int(u / T);
        const Span rows = balanced_rows(p, off, T, int(u % T));
        if (rows.begin == rows.end) continue;
        const int j0 = slice * S, w = std::min(S, q - j0);
        if (slice != packed_slice) {
          pack_slice(r, q, j0, w, B, packed.get());
          packed_slice = slice;
        }
        if (cursor) {
          update_rows_in_bands(rows, bands, r, w, w, q, off, val, col, packed.get(), C + j0, cursor.get());
          continue;
        }
        for (int i = rows.begin; i < rows.end; ++i) {
          csr_row_update(w, w, off[i], off[i + 1], val, col, packed.get(), C + int64_t(i) * q + j0,
                         off[std::min(i + 2, rows.end)]);
        }
      }
    } else if (cursor && S == q) {
      update_rows_in_bands(balanced_rows(p, off, T, t), bands, r, q, q, q, off, val, col, B, C, cursor.get());
    } else {
      const Span rows = balanced_rows(p, off, T, t);
      int i = rows.begin;
      if (few_groups(q)) {
        for (; i + kRowsAtOnce <= rows.end; i += kRowsAtOnce) csr_rows_update(q, q, q, off, i, val, col, B, C);
      }
      for (; i < rows.end; ++i) {
        csr_row_update(q, q, off[i], off[i + 1], val, col, B, C + int64_t(i) * q, off[std::min(i + 2, rows.end)]);
      }
    }
  }
}

}  // namespace trela
