// Sampled dense-dense products: the dot products of rows of A with rows of
// BT (B given transposed, so both operands are contiguous) at the positions
// of a sparse pattern, over CSR and COO patterns, single and batched.

#include "lib/cpu/sddmm.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "lib/cpu/cache_sizes.h"

using trela::add_ordered;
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
  for (; k < trela::whole_lanes(r); k += kLanes) {
    acc = _mm256_fmadd_ps(_mm256_loadu_ps(A_row + k), _mm256_loadu_ps(BT_row + k), acc);
  }
  for (; k < r; ++k) sacc = std::fma(A_row[k], BT_row[k], sacc);
  return add_ordered(reduce_lanes_halves(acc), sacc);
}

// Up to eight dot products side by side, each its own accumulator: alone, a
// dot product is one chain of dependent fused steps that waits on the FMA
// latency, and each paid its own lane reduction; eight at once with one vector
// reduction took 15-30% off sddmm at r = 64 and 256 on one thread. Per product
// the arithmetic is exactly dot_step8's at Step = 1; at Step = 2 sixteen k go
// into the one accumulator per step, so each lane still sees its products in
// ascending k, and the tail takes up to fifteen (equal to dot_step8 bit for
// bit when r is a multiple of 16). The lanes are reduced in the halves order
// and the sequential tail is added last. SharedA: every product reads the same
// A row, loaded once per step.
constexpr int kGroup = 8;

// Entries times r below which a product runs on one thread: four threads
// beat one from about 26,000 (5% of 128 x 128, r = 32; one thread won at
// 6,000).
constexpr int64_t kMinWork = int64_t(1) << 14;

// Lane u of the result: acc[u] reduced ((l0 + l4) + (l2 + l6)) +
// ((l1 + l5) + (l3 + l7)), the same additions reduce_lanes_halves makes, each
// with its operands in that order, for eight accumulators at once.
inline __m256 reduce_halves_8(const __m256* acc) {
  // h[v]: l0 + l4, l1 + l5, l2 + l6, l3 + l7 of acc[2v] | of acc[2v + 1].
  __m256 h[4];
  for (int v = 0; v < 4; ++v) {
    h[v] = add_ordered(_mm256_permute2f128_ps(acc[2 * v], acc[2 * v + 1], 0x20),
                       _mm256_permute2f128_ps(acc[2 * v], acc[2 * v + 1], 0x31));
  }
  // g[w]: (l0 + l4) + (l2 + l6), (l1 + l5) + (l3 + l7) of acc[4w], acc[4w + 2] | of acc[4w + 1], acc[4w + 3].
  __m256 g[2];
  for (int w = 0; w < 2; ++w) {
    g[w] = add_ordered(_mm256_shuffle_ps(h[2 * w], h[2 * w + 1], _MM_SHUFFLE(1, 0, 1, 0)),
                       _mm256_shuffle_ps(h[2 * w], h[2 * w + 1], _MM_SHUFFLE(3, 2, 3, 2)));
  }
  // The sums of accumulators 0, 2, 4, 6 | 1, 3, 5, 7, put back in order.
  const __m256 t = add_ordered(_mm256_shuffle_ps(g[0], g[1], _MM_SHUFFLE(2, 0, 2, 0)),
                               _mm256_shuffle_ps(g[0], g[1], _MM_SHUFFLE(3, 1, 3, 1)));
  return _mm256_permutevar8x32_ps(t, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Inlined into each caller's loop: called, with the row pointers passed
// through memory and the accumulators stored for the reduction, it made
// sddmm take 1.12-1.19x longer at r = 64 (4096 x 4096, 1% to 5%, one thread).
template <int Step, bool SharedA, int U>
__attribute__((always_inline)) inline void dots(const float* const* A_rows, const float* const* BT_rows, int r,
                                                float* out) {
  constexpr int kWidth = Step * kLanes;
  __m256 acc[U];
  // Unrolled here, or the compiler turns the loop into a memset of the array:
  // a rep stos per group, a fifth of the samples at r = 64.
#pragma GCC unroll 8
  for (int u = 0; u < U; ++u) acc[u] = _mm256_setzero_ps();
  int k = 0;
  for (; k < trela::whole_lanes<kWidth>(r); k += kWidth) {
    for (int s = 0; s < Step; ++s) {
      const __m256 a = _mm256_loadu_ps(A_rows[0] + k + s * kLanes);
      for (int u = 0; u < U; ++u) {
        const __m256 a_u = SharedA ? a : _mm256_loadu_ps(A_rows[u] + k + s * kLanes);
        acc[u] = _mm256_fmadd_ps(a_u, _mm256_loadu_ps(BT_rows[u] + k + s * kLanes), acc[u]);
      }
    }
  }
  if constexpr (U == kGroup) {
    // Without a tail the sums are +0.0, added all the same (it turns a -0.0 into +0.0).
    __m256 tails = _mm256_setzero_ps();
    if (k < r) {
      alignas(32) float sacc[U];
      for (int u = 0; u < U; ++u) {
        sacc[u] = 0.0f;
        for (int kk = k; kk < r; ++kk) sacc[u] = std::fma(A_rows[u][kk], BT_rows[u][kk], sacc[u]);
      }
      tails = _mm256_load_ps(sacc);
    }
    _mm256_storeu_ps(out, add_ordered(reduce_halves_8(acc), tails));
  } else {
    float sacc[U];
    for (int u = 0; u < U; ++u) {
      sacc[u] = 0.0f;
      for (int kk = k; kk < r; ++kk) sacc[u] = std::fma(A_rows[u][kk], BT_rows[u][kk], sacc[u]);
    }
    for (int u = 0; u < U; ++u) out[u] = add_ordered(reduce_lanes_halves(acc[u]), sacc[u]);
  }
}

// n <= kGroup products, the u-th of A_row(u) and BT_row(u), into out[0..n).
template <int Step, bool SharedA, class ARow, class BTRow>
inline void dot_group(int n, ARow A_row, BTRow BT_row, int r, float* out) {
  const float* A_rows[kGroup];
  const float* BT_rows[kGroup];
  for (int u = 0; u < n; ++u) {
    A_rows[u] = A_row(u);
    BT_rows[u] = BT_row(u);
  }
  trela::with_count<kGroup>(n, [&](auto U) { dots<Step, SharedA, U>(A_rows, BT_rows, r, out); });
}

// Eight products in up to three runs of A rows: the first M1 read A row
// A_0, the next M2 - M1 A_1 and the others A_2. A group of slots sorted by
// row that crosses one row's end (M2 = 8), or two: at 1% of 4096 x 4096,
// r = 256, a third of the banded groups spanned three rows, and with one
// A load a step for each run instead of one a slot, sddmm and sddmm_coo
// took 1.03-1.05x less time there (one thread). Per product
// the arithmetic is exactly dots'.
template <int Step, int M1, int M2>
inline void dots_runs(const float* A_0, const float* A_1, const float* A_2, const float* const* BT_rows, int r,
                      float* out) {
  constexpr int kWidth = Step * kLanes;
  __m256 acc[kGroup];
#pragma GCC unroll 8
  for (int u = 0; u < kGroup; ++u) acc[u] = _mm256_setzero_ps();
  int k = 0;
  for (; k < trela::whole_lanes<kWidth>(r); k += kWidth) {
    for (int s = 0; s < Step; ++s) {
      const __m256 a_0 = _mm256_loadu_ps(A_0 + k + s * kLanes);
      const __m256 a_1 = _mm256_loadu_ps(A_1 + k + s * kLanes);
      const __m256 a_2 = M2 < kGroup ? _mm256_loadu_ps(A_2 + k + s * kLanes) : a_1;
#pragma GCC unroll 8
      for (int u = 0; u < kGroup; ++u) {
        const __m256 a_u = u < M1 ? a_0 : u < M2 ? a_1 : a_2;
        acc[u] = _mm256_fmadd_ps(a_u, _mm256_loadu_ps(BT_rows[u] + k + s * kLanes), acc[u]);
      }
    }
  }
  __m256 tails = _mm256_setzero_ps();
  if (k < r) {
    alignas(32) float sacc[kGroup];
    for (int u = 0; u < kGroup; ++u) {
      const float* A_row = u < M1 ? A_0 : u < M2 ? A_1 : A_2;
      sacc[u] = 0.0f;
      for (int kk = k; kk < r; ++kk) sacc[u] = std::fma(A_row[kk], BT_rows[u][kk], sacc[u]);
    }
    tails = _mm256_load_ps(sacc);
  }
  _mm256_storeu_ps(out, add_ordered(reduce_halves_8(acc), tails));
}

// Column bands: where BT is larger than half of L2, each thread takes its
// slots in chunks and computes a chunk band by band, BT rows [c0, c0 + width)
// at a time, so the gathered rows come from L2 instead of L3 or memory
// (r = 256, 4096 x 4096 at 1%: 111 cycles a slot gathering from all of BT,
// 53 from 1024 of its rows, 37 from L1). The A rows of a chunk (at most a
// quarter of L2) stay cached over its bands. Each slot is still one dot
// product computed as above, in whichever band its column falls.
struct Bands {
  int shift;  // band of column c: c >> shift
  int count;
  int chunk_rows;  // A rows a chunk may span
};

// Slots one chunk buckets: its scratch is 8 bytes a slot, 256 KB a thread.
constexpr int kChunk = 1 << 15;
// Bands beyond this many are widened: their counters are scratch too.
constexpr int kMaxBands = 1 << 12;

// Bands of a power of two of BT rows (a shift, not a division, per slot),
// between a quarter and a half of L2. One band where BT is less than twice
// L2: at r = 128 (2 MB of BT, 2 MB of L2) two bands were 0.8-1.06x.
Bands bands_for(int q, int r) {
  const int64_t l2 = int64_t(trela::cache_sizes().l2);
  const int64_t row_bytes = int64_t(std::max(r, 1)) * 4;
  if (int64_t(q) * row_bytes < 2 * l2) return {30, 1, 0};
  int shift = 3;
  while (shift < 30 && (int64_t(2) << shift) * row_bytes <= l2 / 2) ++shift;
  while (shift < 30 && (int64_t(q - 1) >> shift) >= kMaxBands) ++shift;
  const int count = static_cast<int>((int64_t(q - 1) >> shift) + 1);
  const int chunk_rows = static_cast<int>(std::max<int64_t>(1, l2 / 4 / row_bytes));
  return {shift, count, chunk_rows};
}

// Per thread: the slots of a chunk ordered by band (stable, so by slot within
// a band), their A rows, and one counter a band.
struct Scratch {
  int* order;
  int* row;
  int* start;
};

// Bit u set: slot u of a group of eight begins a new run of A rows (its row
// differs from slot u - 1's); no bit for slot 0.
inline unsigned run_starts(const int* row) {
  const __m256i rows = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row));
  const __m256i before = _mm256_permutevar8x32_epi32(rows, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
  return ~unsigned(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(rows, before)))) & 0xFEu;
}

// row_group's groups over more than one run: two or three runs of rows (a
// group of slots sorted by row that crosses row ends, whose A rows are those
// of the neighbouring groups, still in L1), or any rows.
template <int Step>
void runs_group(const int* row, unsigned starts, const float* const* BT_rows, int r, const float* A, float* out) {
  const int runs = 1 + __builtin_popcount(starts);
  const float* A_0 = A + row[0] * r;
  const float* A_last = A + row[kGroup - 1] * r;
  const int end_0 = __builtin_ctz(starts);
  if (runs == 2) {
    trela::with_count<kGroup - 1>(end_0,
                                  [&](auto M1) { dots_runs<Step, M1, kGroup>(A_0, A_last, A_last, BT_rows, r, out); });
  } else if (runs == 3) {
    const int end_1 = __builtin_ctz(starts & (starts - 1));
    const float* A_1 = A + row[end_0] * r;
    trela::with_count<kGroup - 2>(end_0, [&](auto M1) {
      trela::with_count<kGroup - 1>(end_1, [&](auto M2) {
        if constexpr (M2 > M1) dots_runs<Step, M1, M2>(A_0, A_1, A_last, BT_rows, r, out);
      });
    });
  } else {
    const float* A_rows[kGroup];
    for (int u = 0; u < kGroup; ++u) A_rows[u] = A + row[u] * r;
    dots<Step, false, kGroup>(A_rows, BT_rows, r, out);
  }
}

// Eight products, the u-th of A row row[u] and BT row BT_row(u), into out.
// The group of one row, the common case, is computed here, inlined into the
// caller's loop: through a call, sddmm_coo took 1.1x longer at r = 64
// (4096 x 4096, 1% to 5%, one thread).
template <int Step, class BTRow>
inline void row_group(const int* row, BTRow BT_row, int r, const float* A, float* out) {
  const unsigned starts = run_starts(row);
  if (starts == 0) {
    const float* A_row = A + row[0] * r;
    dot_group<Step, true>(kGroup, [&](int) { return A_row; }, BT_row, r, out);
    return;
  }
  const float* BT_rows[kGroup];
  for (int u = 0; u < kGroup; ++u) BT_rows[u] = BT_row(u);
  runs_group<Step>(row, starts, BT_rows, r, A, out);
}

template <int Step>
inline void band_group(const int* order, const int* row, int r, const float* A, const float* BT, int ld,
                       const int* C_col_idx, float* sums) {
  row_group<Step>(row, [&](int u) { return BT + C_col_idx[order[u]] * ld; }, r, A, sums);
}

// Slots [j0, j1), slot s with A row row_of(s) (asked in ascending s),
// bucketed by band and computed eight at a time, band after band.
template <int Step, class RowOf>
void chunk_by_bands(int j0, int j1, RowOf row_of, const Bands& bands, int r, const float* A, const float* BT, int ld,
                    const int* C_col_idx, float* C_val, const Scratch& w) {
  // Long runs of one band (a row's columns often come sorted) are counted
  // and placed a run at a time, a slot's place kept in a register: slot by
  // slot, each waited on the store of the slot before, and the bucketing
  // took a fifth of sddmm's time at r = 256, 4096 x 4096 at 5% (runs of 26
  // slots in 8 bands). Each run's end is a mispredicted branch, so short
  // runs stay slot by slot: at 1% (runs of 5) a run at a time was 1.15x
  // slower, at 2% (10) even. The first slots tell which.
  const int shift = bands.shift;
  for (int b = 0; b <= bands.count; ++b) w.start[b] = 0;
  int runs = 1;
  const int sample = std::min(j1 - j0, 256);
  for (int s = j0 + 1; s < j0 + sample; ++s) runs += C_col_idx[s] >> shift != C_col_idx[s - 1] >> shift;
  if (sample < 12 * runs) {
    for (int s = j0; s < j1; ++s) ++w.start[(C_col_idx[s] >> shift) + 1];
    for (int b = 0; b < bands.count; ++b) w.start[b + 1] += w.start[b];
    for (int s = j0; s < j1; ++s) {
      const int at = w.start[C_col_idx[s] >> shift]++;
      w.order[at] = s;
      w.row[at] = row_of(s);
    }
  } else {
    for (int s = j0; s < j1;) {
      const int band = C_col_idx[s] >> shift;
      int e = s + 1;
      while (e < j1 && C_col_idx[e] >> shift == band) ++e;
      w.start[band + 1] += e - s;
      s = e;
    }
    for (int b = 0; b < bands.count; ++b) w.start[b + 1] += w.start[b];
    for (int s = j0; s < j1;) {
      const int band = C_col_idx[s] >> shift;
      int at = w.start[band];
      do {
        w.order[at] = s;
        w.row[at] = row_of(s);
        ++at;
        ++s;
      } while (s < j1 && C_col_idx[s] >> shift == band);
      w.start[band] = at;
    }
  }
  // start[b] now ends band b.
  int g = 0;
  for (int b = 0; b < bands.count; ++b) {
    const int g_end = w.start[b];
    float sums[kGroup];
    for (const int g_lanes = trela::whole_lanes<kGroup>(g, g_end); g < g_lanes; g += kGroup) {
      band_group<Step>(w.order + g, w.row + g, r, A, BT, ld, C_col_idx, sums);
      for (int u = 0; u < kGroup; ++u) C_val[w.order[g + u]] = sums[u];
    }
    // The band's last slots, fewer than eight, row by row.
    while (g < g_end) {
      int n = 1;
      while (g + n < g_end && w.row[g + n] == w.row[g]) ++n;
      const float* A_row = A + w.row[g] * r;
      dot_group<Step, true>(
          n, [&](int) { return A_row; }, [&](int u) { return BT + C_col_idx[w.order[g + u]] * ld; }, r, sums);
      for (int u = 0; u < n; ++u) C_val[w.order[g + u]] = sums[u];
      g += n;
    }
  }
}

// The CSR row holding slot s: the last row whose offset is at most s.
inline int row_of_slot(const int* C_row_offsets, int p, int s) {
  return static_cast<int>(std::upper_bound(C_row_offsets, C_row_offsets + p + 1, s) - C_row_offsets) - 1;
}

// Blocks a thread keeps from one call to the next: fresh pages fault on
// first touch, and the 110-170 faults of the 1 MB copy of BT (r = 64,
// 4096 x 4096 at 1%) took sddmm on two threads from 0.28 to 0.55 ms a call.
// Up to four times L2 is kept a thread and kind; a larger block is
// allocated for the call alone.
struct KeptBlock {
  void* mem = nullptr;
  std::size_t bytes = 0;
  KeptBlock() = default;
  KeptBlock(const KeptBlock&) = delete;
  KeptBlock& operator=(const KeptBlock&) = delete;
  ~KeptBlock() { std::free(mem); }
};

thread_local KeptBlock kept_copy;     // copies of BT
thread_local KeptBlock kept_scratch;  // the bands' bucketing

using Owned = std::unique_ptr<void, void (*)(void*)>;

// At least `bytes` on a cache line, or null if memory cannot be had: the
// calling thread's kept block, grown to fit, or a block owned by `fresh`.
void* thread_block(KeptBlock& kept, std::size_t bytes, Owned& fresh) {
  bytes = (bytes + 63) / 64 * 64;
  if (bytes <= kept.bytes) return kept.mem;
  void* mem = std::aligned_alloc(64, bytes);
  if (bytes > 4 * trela::cache_sizes().l2) {
    fresh.reset(mem);
  } else if (mem) {
    std::free(kept.mem);
    kept.mem = mem;
    kept.bytes = bytes;
  }
  return mem;
}

// The team's scratch where slots are banded, null where they are not.
int* bands_scratch(const Bands& bands, int64_t ints, Owned& fresh) {
  if (bands.count == 1) return nullptr;
  void* mem = thread_block(kept_scratch, std::size_t(ints) * sizeof(int), fresh);
  if (!mem) throw std::bad_alloc();
  return static_cast<int*>(mem);
}

// BT copied with its rows on cache lines. NumPy's buffers start 16 bytes
// past a line, so half the 8-float loads of a gathered row split a line:
// with BT line-aligned, sddmm took 1.25x less time at r = 64 and 1.16x at
// r = 256 (one thread, 4096 x 4096 at 2%).
//
// Banded, one copy shared by the team, where the slots gather at least
// kBandedGathers times a row and the copy fits in L3: the copy of a 4 MB BT
// (r = 256, 4096 x 4096) cost sddmm_v3 1.17x at 1% (41 gathers a row) on one
// thread, and the products 1.05-1.15x at 2% (82) on two; at 5% (205) it saved
// 1.09-1.24x on two threads.
struct PackedBT {
  Owned fresh{nullptr, std::free};  // a copy too large to keep, freed with this
  float* mem = nullptr;             // null: no copy, read BT itself
  int ld = 0;                       // floats from one row to the next: r rounded up to 16
};

constexpr int kBandedGathers = 128;
constexpr int kSlicedGathers = 8;
constexpr int kOwnGathers = 16;
constexpr int kOwnBandedGathers = 64;

inline bool on_lines(const float* BT, int r) { return reinterpret_cast<uintptr_t>(BT) % 64 == 0 && r % 16 == 0; }

// Floats of one copy of a (q, r) BT with rows on lines, or 0 where none is
// made: rows shorter than a vector, or a copy larger than `max_bytes`.
int64_t packed_floats(int q, int r, int64_t max_bytes) {
  if (r < kLanes) return 0;
  const int64_t ld = (int64_t(r) + 15) / 16 * 16;
  return int64_t(q) * ld * 4 > max_bytes ? 0 : int64_t(q) * ld;
}

// The unbanded bound: twice L2, plus the padding of the rows.
int64_t packed_floats(int q, int r) {
  return packed_floats(q, r, 2 * int64_t(trela::cache_sizes().l2) + 64 * int64_t(q));
}

// A copy is only worth its time: where memory is short the slots read BT
// itself.
PackedBT pack_plan(const float* BT, int q, int r, int64_t gathers, bool banded) {
  PackedBT packed;
  const int64_t floats = banded ? packed_floats(q, r, int64_t(trela::cache_sizes().l3)) : 0;
  if (on_lines(BT, r) || floats == 0 || gathers < kBandedGathers * int64_t(q)) return packed;
  packed.mem = static_cast<float*>(thread_block(kept_copy, std::size_t(floats) * 4, packed.fresh));
  packed.ld = static_cast<int>(floats / q);
  return packed;
}

// Unbanded (BT of at most twice L2, so the copy is bounded by the cache),
// one copy a thread: a thread copies the BT it gathers from kOwnGathers
// times a row, into its own kept block (and so its own L2), and no thread
// waits for another. A copy shared by the team cost two threads more than a
// third of sddmm's time at r = 64 (4096 x 4096 at 1%): each thread's writes
// took the lines of the last call's copy back from the other's cache, and
// the team waited for the slowest. Batched, 16 problems of 2048 x 2048 at
// 5%, r = 128, took 1.12x less time on one thread with these copies.
struct ThreadCopies {
  int64_t floats = 0;  // 0: no copies
  int ld = 0;

  // BT_z itself, or its copy in the calling thread's block when the thread
  // gathers from it `gathers` times; *ld_z is set to the row stride of the
  // result. A copy too large to keep goes into `fresh`.
  const float* rows_of(const float* BT_z, int q, int r, int64_t gathers, Owned& fresh, int* ld_z) const {
    float* own = nullptr;
    if (floats > 0 && gathers >= kOwnGathers * int64_t(q) && !on_lines(BT_z, r)) {
      own = static_cast<float*>(thread_block(kept_copy, std::size_t(floats) * 4, fresh));
    }
    if (!own) {
      *ld_z = r;
      return BT_z;
    }
    for (int c = 0; c < q; ++c) std::memcpy(own + int64_t(c) * ld, BT_z + int64_t(c) * r, sizeof(float) * r);
    *ld_z = ld;
    return own;
  }
};

// Banded, one copy a thread instead of the team's shared one, where each
// thread gathers kOwnBandedGathers times a row and T copies fit in half of
// L3: no barrier, and no lines of the last call's copy taken back from
// another core (three threads at 5% of 4096 x 4096, r = 256, 68 gathers a
// row each: 1.1x less time than with the shared copy). Fewer gathers do not
// repay a copy, as the shared copy's figures show.
ThreadCopies banded_copies(int q, int r, int64_t gathers_per_thread, int T) {
  ThreadCopies copies;
  const int64_t floats = packed_floats(q, r, int64_t(trela::cache_sizes().l3));
  if (floats == 0 || gathers_per_thread < kOwnBandedGathers * int64_t(q) ||
      T * floats * 4 > int64_t(trela::cache_sizes().l3) / 2) {
    return copies;
  }
  copies.floats = floats;
  copies.ld = static_cast<int>(floats / q);
  return copies;
}

ThreadCopies thread_copies(int q, int r, int64_t gathers_per_thread) {
  ThreadCopies copies;
  const int64_t floats = packed_floats(q, r);
  if (floats == 0 || gathers_per_thread < kOwnGathers * int64_t(q)) return copies;
  copies.floats = floats;
  copies.ld = static_cast<int>(floats / q);
  return copies;
}

// Thread t of the team copies its share of BT's rows; the caller waits at a
// barrier before any thread reads the copy.
inline void pack_rows(const PackedBT& packed, const float* BT, int q, int r, int T, int t) {
  const Span rows = static_split(q, T, t);
  for (int c = rows.begin; c < rows.end; ++c) {
    std::memcpy(packed.mem + int64_t(c) * packed.ld, BT + int64_t(c) * r, sizeof(float) * r);
  }
}

// Called by every thread of the team at the start of its region: the rows
// the thread gathers from, `gathers` times, and their stride in *ld: the
// team's shared copy (filled here, behind a barrier), the thread's own copy,
// or BT itself.
inline const float* team_rows(const PackedBT& packed, const ThreadCopies& copies, const float* BT, int q, int r,
                              int64_t gathers, Owned& fresh, int* ld) {
  if (packed.mem) {
    pack_rows(packed, BT, q, r, omp_get_num_threads(), omp_get_thread_num());
#pragma omp barrier
    *ld = packed.ld;
    return packed.mem;
  }
  return copies.rows_of(BT, q, r, gathers, fresh, ld);
}

// Whether csr_slots fetches ahead (below).
inline bool fetch_ahead(int q, int r) { return int64_t(q) * r * 4 > int64_t(trela::cache_sizes().l2) / 2; }

// Slots [j_begin, j_stop) of rows from i on, in groups of eight consecutive
// slots across row ends: a group cut at each row's end left one short group
// a row, as slow as a full one (its chains of fused steps wait on their
// latency). Ahead: the next group's BT rows are fetched while this group
// is computed, their first two lines, where BT is more than half of L2 and
// its rows come from L3: 1.01-1.11x at 1 MB of BT (r = 64 and 128, one and
// three threads); at 256 KB, in L2, it cost 1.08x.
template <int Step>
void csr_slots(int i, int j_begin, int j_stop, const int* C_row_offsets, const int* C_col_idx, int r, const float* A,
               const float* BT, int ld, float* C_val, bool ahead) {
  int g = j_begin;
  for (const int g_lanes = trela::whole_lanes<kGroup>(g, j_stop); g < g_lanes; g += kGroup) {
    if (ahead && g + 2 * kGroup <= j_stop) {
      for (int u = 0; u < kGroup; ++u) {
        const char* next = reinterpret_cast<const char*>(BT + C_col_idx[g + kGroup + u] * ld);
        _mm_prefetch(next, _MM_HINT_T0);
        if (r > 16) _mm_prefetch(next + 64, _MM_HINT_T0);
      }
    }
    while (C_row_offsets[i + 1] <= g) ++i;
    if (C_row_offsets[i + 1] >= g + kGroup) {  // the common case: the group stays in row i
      const float* A_row = A + i * r;
      dot_group<Step, true>(
          kGroup, [&](int) { return A_row; }, [&](int u) { return BT + C_col_idx[g + u] * ld; }, r, C_val + g);
      continue;
    }
    int row[kGroup];
    const float* BT_rows[kGroup];
    for (int u = 0; u < kGroup; ++u) {
      while (C_row_offsets[i + 1] <= g + u) ++i;
      row[u] = i;
      BT_rows[u] = BT + C_col_idx[g + u] * ld;
    }
    runs_group<Step>(row, run_starts(row), BT_rows, r, A, C_val + g);
  }
  // The last slots, fewer than eight, row by row.
  while (g < j_stop) {
    while (C_row_offsets[i + 1] <= g) ++i;
    const int j_end = std::min(C_row_offsets[i + 1], j_stop);
    const float* A_row = A + i * r;
    dot_group<Step, true>(
        j_end - g, [&](int) { return A_row; }, [&](int u) { return BT + C_col_idx[g + u] * ld; }, r, C_val + g);
    g = j_end;
  }
}

// The slots, not the rows, are split statically over the team, each thread
// starting in the row that holds its first slot: a few crowded rows no longer
// leave threads idle, and every slot still has one writer.
template <int Step>
void csr_rows(int p, int q, int r, const float* A, const float* BT, int C_nnz, const int* C_row_offsets,
              const int* C_col_idx, float* C_val) {
  (void)C_nnz;
  if (p <= 0) return;
  const int first = C_row_offsets[0];
  const int slots = C_row_offsets[p] - first;
  if (slots <= 0) return;
  const Bands bands = bands_for(q, r);
  const int T = trela::team_threads(int64_t(slots) * r, kMinWork);
  const int64_t per_thread = 2 * int64_t(kChunk) + bands.count + 1;
  Owned scratch_fresh{nullptr, std::free};
  int* scratch = bands_scratch(bands, per_thread * T, scratch_fresh);
  const ThreadCopies copies = bands.count > 1 ? banded_copies(q, r, slots / T, T) : thread_copies(q, r, slots / T);
  const PackedBT packed = copies.floats ? PackedBT{} : pack_plan(BT, q, r, slots, bands.count > 1);
#pragma omp parallel num_threads(T)
  {
    const Span share = static_split(slots, omp_get_num_threads(), omp_get_thread_num());
    Owned fresh{nullptr, std::free};
    int ld = r;
    const float* BT_read = team_rows(packed, copies, BT, q, r, share.end - share.begin, fresh, &ld);
    const int j_begin = first + share.begin;
    const int j_stop = first + share.end;
    int i = share.begin < share.end ? row_of_slot(C_row_offsets, p, j_begin) : p;
    if (bands.count == 1) {
      csr_slots<Step>(i, j_begin, j_stop, C_row_offsets, C_col_idx, r, A, BT_read, ld, C_val, fetch_ahead(q, r));
    } else {
      int* own = scratch + per_thread * omp_get_thread_num();
      const Scratch w{own, own + kChunk, own + 2 * kChunk};
      // Chunks of at most kChunk slots over at most chunk_rows rows; a row
      // longer than a chunk is taken in pieces.
      for (int j = j_begin; j < j_stop;) {
        int i_end = i + 1;
        while (i_end < p && i_end - i < bands.chunk_rows && C_row_offsets[i_end + 1] - j <= kChunk) ++i_end;
        const int j_end = std::min({C_row_offsets[i_end], j + kChunk, j_stop});
        int row = i;
        const auto row_of = [&](int slot) {
          while (C_row_offsets[row + 1] <= slot) ++row;
          return row;
        };
        chunk_by_bands<Step>(j, j_end, row_of, bands, r, A, BT_read, ld, C_col_idx, C_val, w);
        j = j_end;
        while (C_row_offsets[i + 1] <= j && i + 1 < p) ++i;
      }
    }
  }
}

template <int Step>
void coo_run(int j_begin, int j_end, int r, const float* A, const float* BT, int ld, const int* C_row_idx,
             const int* C_col_idx, float* C_val) {
  {
    const Span entries{j_begin, j_end};
    for (int j = entries.begin; j < entries.end; j += kGroup) {
      const int n = std::min(kGroup, entries.end - j);
      if (n == kGroup) {
        // Entries listed row by row share their A rows: one or two loads per step.
        row_group<Step>(C_row_idx + j, [&](int u) { return BT + C_col_idx[j + u] * ld; }, r, A, C_val + j);
        continue;
      }
      bool one_row = true;
      for (int u = 1; u < n && one_row; ++u) one_row = C_row_idx[j + u] == C_row_idx[j];
      if (one_row) {
        const float* A_row = A + C_row_idx[j] * r;
        dot_group<Step, true>(
            n, [&](int) { return A_row; }, [&](int u) { return BT + C_col_idx[j + u] * ld; }, r, C_val + j);
      } else {
        dot_group<Step, false>(
            n, [&](int u) { return A + C_row_idx[j + u] * r; }, [&](int u) { return BT + C_col_idx[j + u] * ld; }, r,
            C_val + j);
      }
    }
  }
}

template <int Step>
void coo_entries(int q, int r, const float* A, const float* BT, int C_nnz, const int* C_row_idx, const int* C_col_idx,
                 float* C_val) {
  if (C_nnz <= 0) return;
  const Bands bands = bands_for(q, r);
  const int T = trela::team_threads(int64_t(C_nnz) * r, kMinWork);
  const int64_t per_thread = 2 * int64_t(kChunk) + bands.count + 1;
  Owned scratch_fresh{nullptr, std::free};
  int* scratch = bands_scratch(bands, per_thread * T, scratch_fresh);
  const ThreadCopies copies = bands.count > 1 ? banded_copies(q, r, C_nnz / T, T) : thread_copies(q, r, C_nnz / T);
  const PackedBT packed = copies.floats ? PackedBT{} : pack_plan(BT, q, r, C_nnz, bands.count > 1);
#pragma omp parallel num_threads(T)
  {
    const Span entries = static_split(C_nnz, omp_get_num_threads(), omp_get_thread_num());
    Owned fresh{nullptr, std::free};
    int ld = r;
    const float* BT_read = team_rows(packed, copies, BT, q, r, entries.end - entries.begin, fresh, &ld);
    if (bands.count > 1) {
      // As sddmm's bands, in chunks of entries; the A rows of a chunk are as
      // many as the entries name (few when they come row by row).
      int* own = scratch + per_thread * omp_get_thread_num();
      const Scratch w{own, own + kChunk, own + 2 * kChunk};
      for (int j = entries.begin; j < entries.end; j += kChunk) {
        const int j_end = std::min(entries.end - j, kChunk) + j;
        chunk_by_bands<Step>(
            j, j_end, [&](int s) { return C_row_idx[s]; }, bands, r, A, BT_read, ld, C_col_idx, C_val, w);
      }
    } else {
      coo_run<Step>(entries.begin, entries.end, r, A, BT_read, ld, C_row_idx, C_col_idx, C_val);
    }
  }
}

// One block of 32 along k of sddmm_v3 for n slots of one A row: A_block is
// the row's block, the u-th slot's is at BT_block + cols[u] * ld; each slot's
// reduced partial sum is added into vals[u].
inline void v3_block(const float* A_block, const int* cols, int n, const float* BT_block, int ld, float* vals) {
  const __m256 a0 = _mm256_loadu_ps(A_block);
  const __m256 a1 = _mm256_loadu_ps(A_block + kLanes);
  const __m256 a2 = _mm256_loadu_ps(A_block + 2 * kLanes);
  const __m256 a3 = _mm256_loadu_ps(A_block + 3 * kLanes);
  int j = 0;
  // Eight slots at a time share one vector lane reduction and one vector add
  // into vals, lane u the same plain addition as alone.
  for (const int j_lanes = trela::whole_lanes<kGroup>(j, n); j < j_lanes; j += kGroup) {
    __m256 acc[kGroup];
    for (int u = 0; u < kGroup; ++u) {
      const float* BT_row = BT_block + cols[j + u] * ld;
      acc[u] = _mm256_mul_ps(a0, _mm256_loadu_ps(BT_row));
      acc[u] = _mm256_fmadd_ps(a1, _mm256_loadu_ps(BT_row + kLanes), acc[u]);
      acc[u] = _mm256_fmadd_ps(a2, _mm256_loadu_ps(BT_row + 2 * kLanes), acc[u]);
      acc[u] = _mm256_fmadd_ps(a3, _mm256_loadu_ps(BT_row + 3 * kLanes), acc[u]);
    }
    _mm256_storeu_ps(vals + j, add_ordered(_mm256_loadu_ps(vals + j), reduce_halves_8(acc)));
  }
  for (; j < n; ++j) {
    const float* BT_row = BT_block + cols[j] * ld;
    __m256 acc = _mm256_mul_ps(a0, _mm256_loadu_ps(BT_row));
    acc = _mm256_fmadd_ps(a1, _mm256_loadu_ps(BT_row + kLanes), acc);
    acc = _mm256_fmadd_ps(a2, _mm256_loadu_ps(BT_row + 2 * kLanes), acc);
    acc = _mm256_fmadd_ps(a3, _mm256_loadu_ps(BT_row + 3 * kLanes), acc);
    vals[j] = add_ordered(vals[j], reduce_lanes_halves(acc));
  }
}

// The k past the last whole block of sddmm_v3, one fused step per slot and
// k, k ascending.
inline void v3_rest(const float* A_row, int r, const int* cols, int n, const float* BT, int ld, float* vals) {
  for (int k = trela::whole_lanes<4 * kLanes>(r); k < r; ++k) {
    const float af = A_row[k];
    for (int j = 0; j < n; ++j) vals[j] = std::fma(af, BT[cols[j] * ld + k], vals[j]);
  }
}

// sddmm_v3 by k slices, where BT is more than half of L2: a thread copies one
// slice of BT's blocks (q rows of `width` floats, contiguous, at most half of
// L2) into its own block, sweeps all its slots over it, then copies the next,
// so the gathers read the slice from L2, where it was just written, instead
// of BT's rows from L3 (4096 x 4096 at r = 256 streamed 1 KB of BT from L3 a
// slot); the slots' columns and values stream once a slice. Each slot still
// receives its blocks' sums in ascending k, then its rest. All slices copied
// up front and swept chunk by chunk went back to L3 between chunks, and the
// copy was a quarter of the call: one slice at a time took 1.07-1.27x less
// time at r = 256, 1% to 5%, on one thread (1.14-1.6x on three), and a
// team's copies, a slice each, fit any L3. The copy is the thread's own: one
// shared by a team of three made the call 1.3-1.7x slower at 1% and 2%.
struct Slices {
  int width = 0;  // 0: not sliced; else floats of a slice's row, whole blocks
  int count = 0;
  int64_t floats = 0;  // of one slice's copy
};

// Each thread gathers at least kSlicedGathers times a row: a thread reads all
// of BT for its slices. At 4096 x 4096 on three threads, 3 gathers a row lost
// 1.35x at r = 256, 7 lost 1.04x at r = 64 and 256, 8 to 11 gained
// 1.01-1.12x and 14 gained 1.2-1.6x.
Slices slices_for(int q, int r, int64_t gathers_per_thread) {
  Slices slices;
  const int64_t l2 = int64_t(trela::cache_sizes().l2);
  const int blocks = r / (4 * kLanes);
  const int64_t block_bytes = int64_t(q) * 4 * kLanes * 4;
  if (int64_t(q) * r * 4 <= l2 / 2 || blocks == 0 || block_bytes > l2 / 2 ||
      gathers_per_thread < kSlicedGathers * int64_t(q)) {
    return slices;
  }
  const int per_slice = static_cast<int>(std::min<int64_t>(blocks, l2 / 2 / block_bytes));
  slices.width = per_slice * 4 * kLanes;
  slices.count = (blocks + per_slice - 1) / per_slice;
  slices.floats = int64_t(q) * slices.width;
  return slices;
}

// Slots [j_begin, j_stop) from row i on, slice by slice, each slice copied
// into `copy` just before its sweep.
void v3_sliced(int i, int j_begin, int j_stop, const int* C_row_offsets, const int* C_col_idx, int q, int r,
               const float* A, const Slices& sliced, float* copy, const float* BT, float* C_val) {
  const int whole = r / (4 * kLanes) * 4 * kLanes;
  // Row i's slots from j_begin on, and the rows after it up to j_stop.
  const auto rows = [&](auto f) {
    for (int ii = i, j = j_begin; j < j_stop; ++ii) {
      const int j_end = std::min(C_row_offsets[ii + 1], j_stop);
      if (j < j_end) f(ii, j, j_end);
      j = std::max(j, j_end);
    }
  };
  for (int s = 0; s < sliced.count; ++s) {
    const int k0 = s * sliced.width;
    const int width = std::min(sliced.width, whole - k0);
    for (int c = 0; c < q; ++c) std::memcpy(copy + int64_t(c) * width, BT + int64_t(c) * r + k0, sizeof(float) * width);
    rows([&](int ii, int j, int j_end) {
      for (int k = 0; k < width; k += 4 * kLanes) {
        v3_block(A + ii * r + k0 + k, C_col_idx + j, j_end - j, copy + k, width, C_val + j);
      }
    });
  }
  if (whole < r) {
    rows([&](int ii, int j, int j_end) { v3_rest(A + ii * r, r, C_col_idx + j, j_end - j, BT, r, C_val + j); });
  }
}

}  // namespace

// C_val[j] = A row i · BT row C_col_idx[j] for every slot j of row i of the
// CSR pattern (p + 1 absolute offsets into C_col_idx and C_val, repeats
// allowed). C_val is overwritten at the pattern's slots only. The slots are
// split statically and each has one writer: independent of the thread count.
// q only chooses whether slots are taken in column bands; C_nnz is not read.
// Scratch (bands only): 256 KB a thread, MemoryError if it cannot be had.
// Copies of BT with rows on cache lines, where they pay, are skipped when
// memory is short. Scratch and copies up to four times L2 stay allocated to
// the thread for its next call.
// Caller guarantees: offsets do not decrease and stay inside C_val, columns
// in [0, q), p·r and q·r below 2^31.
void sddmm(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_offsets, int* C_col_idx, float* C_val) {
  csr_rows<1>(p, q, r, A, BT, C_nnz, C_row_offsets, C_col_idx, C_val);
}

// As sddmm with the sixteen-wide step; same contract.
void sddmm_v2(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_offsets, int* C_col_idx, float* C_val) {
  csr_rows<2>(p, q, r, A, BT, C_nnz, C_row_offsets, C_col_idx, C_val);
}

// As sddmm, but C_val is added into: for every block of 32 along k the A
// block stays in four registers while the row's slots are swept, and each slot
// receives one plain addition of the block's reduced partial sum (first
// product plain, three fused steps, halves order); each remaining k then adds
// one fused step per slot, k ascending. Where BT is more than half of L2,
// a thread may take its slots' blocks slice by slice from its own copy of one
// slice of BT at a time (kept as sddmm's copies), each slot's additions in the
// same order. Same
// contract as sddmm.
void sddmm_v3(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_offsets, int* C_col_idx, float* C_val) {
  (void)C_nnz;
  if (p <= 0) return;
  const int first = C_row_offsets[0];
  const int slots = C_row_offsets[p] - first;
  if (slots <= 0) return;
  const bool banded = bands_for(q, r).count > 1;
  const int T = trela::team_threads(int64_t(slots) * r, kMinWork);
  const Slices sliced = slices_for(q, r, slots / T);
  const PackedBT packed = sliced.width ? PackedBT{} : pack_plan(BT, q, r, slots, banded);
  const ThreadCopies copies = banded ? ThreadCopies{} : thread_copies(q, r, slots / T);
#pragma omp parallel num_threads(T)
  {
    // Slots split as in sddmm: a thread may start and end inside a row.
    const Span share = static_split(slots, omp_get_num_threads(), omp_get_thread_num());
    const int j_stop = first + share.end;
    int i = share.begin < share.end ? row_of_slot(C_row_offsets, p, first + share.begin) : p;
    Owned fresh{nullptr, std::free};
    float* copy = nullptr;
    if (sliced.width && share.begin < share.end) {
      copy = static_cast<float*>(thread_block(kept_copy, std::size_t(sliced.floats) * 4, fresh));
    }
    if (copy) {
      v3_sliced(i, first + share.begin, j_stop, C_row_offsets, C_col_idx, q, r, A, sliced, copy, BT, C_val);
    } else {
      int ld = r;
      const float* BT_read = team_rows(packed, copies, BT, q, r, share.end - share.begin, fresh, &ld);
      for (int j = first + share.begin; j < j_stop; ++i) {
        const int j_end = std::min(C_row_offsets[i + 1], j_stop);
        const float* A_row = A + i * r;
        for (int k = 0; k < trela::whole_lanes<4 * kLanes>(r); k += 4 * kLanes) {
          v3_block(A_row + k, C_col_idx + j, j_end - j, BT_read + k, ld, C_val + j);
        }
        v3_rest(A_row, r, C_col_idx + j, j_end - j, BT_read, ld, C_val + j);
        j = j_end;
      }
    }
  }
}

// C_val[j] = A row C_row_idx[j] · BT row C_col_idx[j] for every entry j, in
// any order, repeats allowed; C_val is overwritten. The entries are split
// statically, so threads get equal counts however the rows are filled. Gives
// exactly what sddmm gives for the same position. p is not read; q only
// chooses whether entries are taken in column bands (scratch as sddmm's).
// Caller guarantees: rows in [0, p), columns in [0, q), p·r and q·r below 2^31.
void sddmm_coo(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_idx, int* C_col_idx, float* C_val) {
  (void)p;
  coo_entries<1>(q, r, A, BT, C_nnz, C_row_idx, C_col_idx, C_val);
}

// As sddmm_coo with the sixteen-wide step of sddmm_v2; same contract.
void sddmm_coo_v2(int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_idx, int* C_col_idx, float* C_val) {
  (void)p;
  coo_entries<2>(q, r, A, BT, C_nnz, C_row_idx, C_col_idx, C_val);
}

// b problems back to back: A (b, p, r), BT (b, q, r), C_row_offsets
// (b, p + 1) counting from 0 inside each problem's segment, C_col_idx and
// C_val (b, C_nnz) with problem-local columns. C_val is overwritten at the
// pattern's slots; slots of a segment past its last offset keep their
// content. The (problem, row) pairs are collapsed into one index split
// statically. Each value equals what sddmm gives for that problem alone.
// Caller guarantees: offsets do not decrease and stay in [0, C_nnz], columns
// in [0, q), b·p and every array size below 2^31.
void same_nnz_bsddmm(int b, int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_offsets, int* C_col_idx,
                     float* C_val) {
  if (b <= 0 || p <= 0) return;
  const int n = static_cast<int>(static_cast<uint32_t>(b) * static_cast<uint32_t>(p));
  const int T = trela::team_threads(int64_t(b) * C_nnz * r, kMinWork);
  const ThreadCopies copies = thread_copies(q, r, int64_t(b) * C_nnz / T);
#pragma omp parallel num_threads(T)
  {
    Owned fresh{nullptr, std::free};
    const Span pairs = static_split(n, omp_get_num_threads(), omp_get_thread_num());
    // The thread's rows of each problem it reaches, as one run of slots.
    for (int zi = pairs.begin; zi < pairs.end;) {
      const int z = zi / p;
      const int i = zi - z * p;
      const int i_end = std::min(p, i + (pairs.end - zi));
      const int* off = C_row_offsets + z * (p + 1);
      const float* A_z = A + z * (p * r);
      const float* BT_z = BT + z * (q * r);  // q·r first: with r = 0, z·q alone can pass 2^31
      if (off[i] < off[i_end]) {
        int ld = r;
        const float* BT_read = copies.rows_of(BT_z, q, r, off[i_end] - off[i], fresh, &ld);
        csr_slots<1>(i, off[i], off[i_end], off, C_col_idx + z * C_nnz, r, A_z, BT_read, ld, C_val + z * C_nnz,
                     fetch_ahead(q, r));
      }
      zi += i_end - i;
    }
  }
}

// b problems of C_nnz COO entries each: C_row_idx, C_col_idx and C_val
// (b, C_nnz) with problem-local indices, A (b, p, r), BT (b, q, r). Every slot
// is overwritten. The (problem, entry) pairs are collapsed into one index
// split statically. Each value equals what sddmm_coo gives for that problem
// alone. Caller guarantees: rows in [0, p), columns in [0, q), every array
// size below 2^31.
void same_nnz_bsddmm_coo(int b, int p, int q, int r, float* A, float* BT, int C_nnz, int* C_row_idx, int* C_col_idx,
                         float* C_val) {
  if (b <= 0 || C_nnz <= 0) return;
  const int n = static_cast<int>(static_cast<uint32_t>(b) * static_cast<uint32_t>(C_nnz));
  const int T = trela::team_threads(int64_t(b) * C_nnz * r, kMinWork);
  const ThreadCopies copies = thread_copies(q, r, int64_t(b) * C_nnz / T);
#pragma omp parallel num_threads(T)
  {
    Owned fresh{nullptr, std::free};
    const Span entries = static_split(n, omp_get_num_threads(), omp_get_thread_num());
    // Groups of eight entries of one problem, as in sddmm_coo.
    for (int zj = entries.begin; zj < entries.end;) {
      const int z = zj / C_nnz;
      const int end = std::min(entries.end, (z + 1) * C_nnz);  // below b·C_nnz < 2^31
      const float* A_z = A + z * (p * r);
      int ld = r;
      const float* BT_z = copies.rows_of(BT + z * (q * r), q, r, end - zj, fresh, &ld);
      for (const int zj_lanes = trela::whole_lanes<kGroup>(zj, end); zj < zj_lanes; zj += kGroup) {
        row_group<1>(C_row_idx + zj, [&](int u) { return BT_z + C_col_idx[zj + u] * ld; }, r, A_z, C_val + zj);
      }
      for (; zj < end; ++zj) C_val[zj] = dot_step8(A_z + C_row_idx[zj] * r, BT_z + C_col_idx[zj] * ld, r);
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
SddmmDims check_dense_operands(const InArray<float>& A, const InArray<float>& BT, const InArray<int>& C_col_idx,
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

SddmmDims check_csr(const InArray<float>& A, const InArray<float>& BT, const InArray<int>& C_row_offsets,
                    const InArray<int>& C_col_idx, const py::array& C_val) {
  const SddmmDims d = check_dense_operands(A, BT, C_col_idx, C_val);
  require_length(C_row_offsets, "C_row_offsets", int64_t(d.p) + 1, "p + 1 row offsets, p = A.shape[0]");
  const int* off = C_row_offsets.data();
  check_offsets(off, int64_t(d.p) + 1, "C_row_offsets", 0, d.C_nnz, "C_val");
  check_indices(C_col_idx.data(), off[0], off[d.p], d.q, "C_col_idx", "BT with " + std::to_string(d.q) + " rows");
  return d;
}

SddmmDims check_coo(const InArray<float>& A, const InArray<float>& BT, const InArray<int>& C_row_idx,
                    const InArray<int>& C_col_idx, const py::array& C_val) {
  const SddmmDims d = check_dense_operands(A, BT, C_col_idx, C_val);
  require_length(C_row_idx, "C_row_idx", d.C_nnz, "one row per slot, as C_val");
  check_indices(C_row_idx.data(), 0, d.C_nnz, d.p, "C_row_idx", "A with " + std::to_string(d.p) + " rows");
  check_indices(C_col_idx.data(), 0, d.C_nnz, d.q, "C_col_idx", "BT with " + std::to_string(d.q) + " rows");
  return d;
}

// A (b, p, r), BT (b, q, r), C_val (b, C_nnz) and the (b, C_nnz) indices.
SddmmDims check_batched_operands(const InArray<float>& A, const InArray<float>& BT, const InArray<int>& C_col_idx,
                                 const py::array& C_val) {
  require_rank(A, "A", 3, "(b, p, r)");
  require_rank(BT, "BT", 3, "(b, q, r)");
  require_rank(C_val, "C_val", 2, "(b, C_nnz)");
  const int b = static_cast<int>(A.shape(0));
  const int p = static_cast<int>(A.shape(1));
  const int r = static_cast<int>(A.shape(2));
  const int q = static_cast<int>(BT.shape(1));
  const int C_nnz = static_cast<int>(C_val.shape(1));
  require_batch_rows_fit(b, p, "A");
  require_shape(BT, "BT", {b, q, r}, "(b, q, r) with b = A.shape[0], r = A.shape[2]");
  require_shape(C_val, "C_val", {b, C_nnz}, "(b, C_nnz) with b = A.shape[0]");
  require_shape(C_col_idx, "C_col_idx", {b, C_nnz}, "(b, C_nnz) like C_val");
  return {b, p, q, r, C_nnz};
}

// C_val is written while the operands and the pattern are still being read,
// possibly by other threads: the bindings keep it apart from all four.
void run(Kernel kernel, const SddmmDims& d, const InArray<float>& A, const InArray<float>& BT,
         const InArray<int>& C_rows, const InArray<int>& C_col_idx, const OutArray<float>& C_val) {
  kernel(d.p, d.q, d.r, ptr(A), ptr(BT), d.C_nnz, ptr(C_rows), ptr(C_col_idx), ptr(C_val));
}

void run(BatchedKernel kernel, const SddmmDims& d, const InArray<float>& A, const InArray<float>& BT,
         const InArray<int>& C_rows, const InArray<int>& C_col_idx, const OutArray<float>& C_val) {
  kernel(d.b, d.p, d.q, d.r, ptr(A), ptr(BT), d.C_nnz, ptr(C_rows), ptr(C_col_idx), ptr(C_val));
}

void csr_wrapper(Kernel kernel, const In<float>& A_arg, const In<float>& BT_arg, const In<int>& C_row_offsets_arg,
                 const In<int>& C_col_idx_arg, const Out<float>& C_val) {
  auto A = checked_input(A_arg, "A");
  auto BT = checked_input(BT_arg, "BT");
  auto C_row_offsets = checked_input(C_row_offsets_arg, "C_row_offsets");
  auto C_col_idx = checked_input(C_col_idx_arg, "C_col_idx");
  auto C_val_arr = checked_output(C_val, "C_val");
  const SddmmDims d = check_csr(A, BT, C_row_offsets, C_col_idx, C_val_arr);
  require_apart(C_val_arr, "C_val", {{A, "A"}, {BT, "BT"}, {C_row_offsets, "C_row_offsets"}, {C_col_idx, "C_col_idx"}});
  run(kernel, d, A, BT, C_row_offsets, C_col_idx, C_val_arr);
}

void coo_wrapper(Kernel kernel, const In<float>& A_arg, const In<float>& BT_arg, const In<int>& C_row_idx_arg,
                 const In<int>& C_col_idx_arg, const Out<float>& C_val) {
  auto A = checked_input(A_arg, "A");
  auto BT = checked_input(BT_arg, "BT");
  auto C_row_idx = checked_input(C_row_idx_arg, "C_row_idx");
  auto C_col_idx = checked_input(C_col_idx_arg, "C_col_idx");
  auto C_val_arr = checked_output(C_val, "C_val");
  const SddmmDims d = check_coo(A, BT, C_row_idx, C_col_idx, C_val_arr);
  require_apart(C_val_arr, "C_val", {{A, "A"}, {BT, "BT"}, {C_row_idx, "C_row_idx"}, {C_col_idx, "C_col_idx"}});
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

void same_nnz_bsddmm_wrapper(In<float> A_arg, In<float> BT_arg, In<int> C_row_offsets_arg, In<int> C_col_idx_arg,
                             Out<float> C_val) {
  auto A = checked_input(A_arg, "A");
  auto BT = checked_input(BT_arg, "BT");
  auto C_row_offsets = checked_input(C_row_offsets_arg, "C_row_offsets");
  auto C_col_idx = checked_input(C_col_idx_arg, "C_col_idx");
  auto C_val_arr = checked_output(C_val, "C_val");
  const SddmmDims d = check_batched_operands(A, BT, C_col_idx, C_val_arr);
  require_shape(C_row_offsets, "C_row_offsets", {d.b, int64_t(d.p) + 1}, "(b, p + 1) with p = A.shape[1]");
  check_batched_csr(C_row_offsets.data(), C_col_idx.data(), d.b, d.p, d.C_nnz, d.q, "C_row_offsets", "C_col_idx",
                    "C_val", "BT", " with " + std::to_string(d.q) + " rows");
  require_apart(C_val_arr, "C_val", {{A, "A"}, {BT, "BT"}, {C_row_offsets, "C_row_offsets"}, {C_col_idx, "C_col_idx"}});
  run(&same_nnz_bsddmm, d, A, BT, C_row_offsets, C_col_idx, C_val_arr);
}

void same_nnz_bsddmm_coo_wrapper(In<float> A_arg, In<float> BT_arg, In<int> C_row_idx_arg, In<int> C_col_idx_arg,
                                 Out<float> C_val) {
  auto A = checked_input(A_arg, "A");
  auto BT = checked_input(BT_arg, "BT");
  auto C_row_idx = checked_input(C_row_idx_arg, "C_row_idx");
  auto C_col_idx = checked_input(C_col_idx_arg, "C_col_idx");
  auto C_val_arr = checked_output(C_val, "C_val");
  const SddmmDims d = check_batched_operands(A, BT, C_col_idx, C_val_arr);
  require_shape(C_row_idx, "C_row_idx", {d.b, d.C_nnz}, "(b, C_nnz) like C_val");
  check_batched_indices(C_row_idx.data(), d.b, d.C_nnz, d.p, "C_row_idx", "A",
                        " with " + std::to_string(d.p) + " rows");
  check_batched_indices(C_col_idx.data(), d.b, d.C_nnz, d.q, "C_col_idx", "BT",
                        " with " + std::to_string(d.q) + " rows");
  require_apart(C_val_arr, "C_val", {{A, "A"}, {BT, "BT"}, {C_row_idx, "C_row_idx"}, {C_col_idx, "C_col_idx"}});
  run(&same_nnz_bsddmm_coo, d, A, BT, C_row_idx, C_col_idx, C_val_arr);
}

}  // namespace trela
