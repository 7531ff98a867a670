// The tiled dense transpose: XT = transpose of X, bit for bit, in 8 x 8
// register tiles.

#include "lib/cpu/transpose.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>

#include "lib/cpu/cache_sizes.h"

namespace {

template <bool kAligned>
inline __m128 load_half(const float* src) {
  return kAligned ? _mm_load_ps(src) : _mm_loadu_ps(src);
}

template <bool kAligned>
inline __m256 load_rows(const float* upper, const float* lower) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(load_half<kAligned>(upper)), load_half<kAligned>(lower), 1);
}

template <bool kAligned>
inline void store_row(float* dst, __m256 v) {
  if (kAligned) {
    _mm256_store_ps(dst, v);
  } else {
    _mm256_storeu_ps(dst, v);
  }
}

// One 8 x 8 tile in registers: each register holds a 4-float half of tile
// row k and of row k + 4, so the two interleaving steps work inside 128-bit
// halves and no lane crosses them. kAligned needs mat rows on 16-byte and
// matT rows on 32-byte boundaries.
template <bool kAligned>
inline void tile_8x8(const float* mat, float* matT, int lda, int ldb) {
  const __m256 r0 = load_rows<kAligned>(mat + 0 * lda, mat + 4 * lda);
  const __m256 r1 = load_rows<kAligned>(mat + 1 * lda, mat + 5 * lda);
  const __m256 r2 = load_rows<kAligned>(mat + 2 * lda, mat + 6 * lda);
  const __m256 r3 = load_rows<kAligned>(mat + 3 * lda, mat + 7 * lda);
  const __m256 r4 = load_rows<kAligned>(mat + 0 * lda + 4, mat + 4 * lda + 4);
  const __m256 r5 = load_rows<kAligned>(mat + 1 * lda + 4, mat + 5 * lda + 4);
  const __m256 r6 = load_rows<kAligned>(mat + 2 * lda + 4, mat + 6 * lda + 4);
  const __m256 r7 = load_rows<kAligned>(mat + 3 * lda + 4, mat + 7 * lda + 4);

  const __m256 t0 = _mm256_unpacklo_ps(r0, r1);
  const __m256 t1 = _mm256_unpackhi_ps(r0, r1);
  const __m256 t2 = _mm256_unpacklo_ps(r2, r3);
  const __m256 t3 = _mm256_unpackhi_ps(r2, r3);
  const __m256 t4 = _mm256_unpacklo_ps(r4, r5);
  const __m256 t5 = _mm256_unpackhi_ps(r4, r5);
  const __m256 t6 = _mm256_unpacklo_ps(r6, r7);
  const __m256 t7 = _mm256_unpackhi_ps(r6, r7);

  store_row<kAligned>(matT + 0 * ldb, _mm256_shuffle_ps(t0, t2, 0x44));
  store_row<kAligned>(matT + 1 * ldb, _mm256_shuffle_ps(t0, t2, 0xEE));
  store_row<kAligned>(matT + 2 * ldb, _mm256_shuffle_ps(t1, t3, 0x44));
  store_row<kAligned>(matT + 3 * ldb, _mm256_shuffle_ps(t1, t3, 0xEE));
  store_row<kAligned>(matT + 4 * ldb, _mm256_shuffle_ps(t4, t6, 0x44));
  store_row<kAligned>(matT + 5 * ldb, _mm256_shuffle_ps(t4, t6, 0xEE));
  store_row<kAligned>(matT + 6 * ldb, _mm256_shuffle_ps(t5, t7, 0x44));
  store_row<kAligned>(matT + 7 * ldb, _mm256_shuffle_ps(t5, t7, 0xEE));
}

// Rows [i_begin, i_end) of X into the columns [j_begin, j_end) of XT
// (j_begin a multiple of 8): whole 8 x 8 tiles, then the right edge and the
// rows below the last tile one element at a time.
void rows_any(const float* X, float* XT, int N, int M, int i_begin, int i_end, int j_begin, int j_end) {
  const int j_tiles = trela::whole_lanes(j_begin, j_end);
  const int i_tiles = trela::whole_lanes(i_begin, i_end);
  for (int i2 = i_begin; i2 < i_tiles; i2 += 8) {
    for (int j2 = j_begin; j2 < j_tiles; j2 += 8) tile_8x8<false>(X + i2 * M + j2, XT + j2 * N + i2, M, N);
  }
  for (int c = j_begin; c < j_end; ++c) {
    const int r_first = c < j_tiles ? i_tiles : i_begin;
    for (int r = r_first; r < i_end; ++r) XT[c * N + r] = X[r * M + c];
  }
}

// A strip of rows of X is swept across all columns in 8 x 8 register tiles,
// so each of its rows is read as one sequential stream the hardware
// prefetcher follows. Its writes land one XT row apart (a page apart for
// N >= 1024), which no prefetcher follows, and in square blocks every store
// waited on its own miss: 24-33% of the copy bandwidth at 4096^2 and 8192^2.
//
// Streamed (a destination past the team's second-level caches): 32 rows, so
// each XT row receives two whole cache lines per group of eight columns,
// staged in `line` and written with back-to-back non-temporal stores; the
// lines are never read for ownership, and partial lines (eight rows) were
// 3x slower. Sixteen rows (one line) were 1.3x slower at 4096^2 and 8192^2
// on one thread once X was prefetched (47-49% of the measured copy
// bandwidth, against 61-63%), 64 no faster than sixteen.
constexpr int kStreamStrip = 32;
// Floats ahead along each of a streamed strip's 32 X rows that it prefetches
// (four lines): the hardware prefetchers do not keep 32 streams per core
// ahead of the loads, and without it the wider strip gained only 1.05x.
constexpr int kStreamAhead = 64;
// Cached (small, or XT rows not on cache lines): 32 rows, 128 contiguous
// bytes per XT row; sixteen left every store waiting on a fresh page walk
// and were 1.6x slower, 64 were no faster.
constexpr int kCachedStrip = 32;
// Groups of eight columns ahead whose XT lines the cached strips prefetch
// (32 XT rows): 1.8x faster than without at 4096^2, one thread.
constexpr int kAhead = 4;

template <bool kStream>
void strip(const float* X, float* XT, int N, int M, int i) {
  constexpr int kRows = kStream ? kStreamStrip : kCachedStrip;
  const int M8 = trela::whole_lanes(M);
  for (int j2 = 0; j2 < M8; j2 += 8) {
    if (kStream) {
      alignas(64) float line[8 * kStreamStrip];
      // Once per line of each row (16 floats: every second group).
      if (j2 % 16 == 0 && j2 + kStreamAhead < M) {
        for (int u = 0; u < kRows; ++u) {
          _mm_prefetch(reinterpret_cast<const char*>(X + (i + u) * M + j2 + kStreamAhead), _MM_HINT_T0);
        }
      }
      for (int u = 0; u < kRows; u += 8) tile_8x8<false>(X + (i + u) * M + j2, line + u, M, kStreamStrip);
      for (int c = 0; c < 8; ++c) {
        float* dst = XT + (j2 + c) * N + i;
        for (int u = 0; u < kRows; u += 8) _mm256_stream_ps(dst + u, _mm256_load_ps(line + c * kStreamStrip + u));
      }
    } else {
      if (j2 + (kAhead + 1) * 8 <= M8) {
        for (int c = 0; c < 8; ++c) {
          const char* ahead = reinterpret_cast<const char*>(XT + (j2 + kAhead * 8 + c) * N + i);
          for (int u = 0; u < kRows * 4; u += 64) _mm_prefetch(ahead + u, _MM_HINT_T0);
        }
      }
      for (int u = 0; u < kRows; u += 8) tile_8x8<false>(X + (i + u) * M + j2, XT + j2 * N + i + u, M, N);
    }
  }
  for (int c = M8; c < M; ++c) {
    for (int r = i; r < i + kRows; ++r) XT[c * N + r] = X[r * M + c];
  }
}

template <bool kStream>
void strips(const float* X, float* XT, int N, int M, int lead, trela::Span share) {
  constexpr int kRows = kStream ? kStreamStrip : kCachedStrip;
  for (int s = share.begin; s < share.end; ++s) strip<kStream>(X, XT, N, M, lead + s * kRows);
  // Non-temporal stores are weakly ordered: drain them before the team joins.
  if (kStream) _mm_sfence();
}

// Rows of X before the first strip, so that every strip's XT rows start on a
// cache line (or at least on 32 bytes, so no 8-float store splits a line):
// NumPy's large buffers start 16 bytes past one, and split stores made the
// transpose 1.5-2.5x slower. A row of XT keeps one phase only if N is a
// multiple of 16 (of 8 for the 32-byte phase).
int lead_rows(const float* XT, int N) {
  const uintptr_t address = reinterpret_cast<uintptr_t>(XT);
  if (address % 4 != 0) return 0;
  const int to_line = static_cast<int>((64 - address % 64) % 64 / 4);
  if (N % 16 == 0) return to_line;
  if (N % 8 == 0) return to_line % 8;
  return 0;
}

}  // namespace

// matT[c·ldb + r] = mat[r·lda + c] for r, c in 0..7. Caller guarantees: every
// row of mat starts on a 16-byte boundary (mat aligned, lda a multiple of 4)
// and every row of matT on a 32-byte boundary (matT aligned, ldb a multiple
// of 8).
void tran(float* mat, float* matT, const int lda, const int ldb) { tile_8x8<true>(mat, matT, lda, ldb); }

// XT (M, N) = transpose of X (N, M); every element of XT is overwritten, bit
// for bit. X is cut into strips of 32 rows (see strip), each swept
// across all columns in 8 x 8 register tiles, and the strips are split
// statically over the team, so every element of XT has one writer; the few
// rows before the first strip (which put the strips on XT's cache lines) and
// after the last are split by columns. Rows and columns past the last whole
// tile are copied one element at a time.
// block_size is checked by the binding but no longer shapes the traversal:
// square blocks left the stores waiting on misses. Caller guarantees: N·M
// below 2^31, X and XT disjoint.
void transpose(float* __restrict X, float* __restrict XT, const int N, const int M, const int block_size) {
  (void)block_size;
  if (N <= 0 || M <= 0) return;
  const int lead = std::min(lead_rows(XT, N), N);
  // Below about 32,000 elements one thread is faster than four (128 x 128:
  // 5.4 against 10.1 us; 256 x 256: 25.8 against 22.0).
  constexpr int64_t kMinWork = int64_t(1) << 15;
  const int T = trela::team_threads(int64_t(N) * M, kMinWork);
  // Streamed where the strips start on XT's cache lines and a thread's share
  // of XT outruns its second-level cache: at 512^2 (1 MB, one thread, 2 MB of
  // L2) cached strips were 1.5x faster, at 1024^2 streamed ones 1.2x.
  const bool line_phase = N % 16 == 0 && (reinterpret_cast<uintptr_t>(XT + lead) % 64 == 0);
  const bool stream = line_phase && int64_t(N) * M * 4 / T > int64_t(trela::cache_sizes().l2);
  const int rows = stream ? kStreamStrip : kCachedStrip;
  const int count = (N - lead) / rows;
  const int tail = lead + count * rows;
#pragma omp parallel num_threads(T)
  {
    const int team = omp_get_num_threads();
    const int t = omp_get_thread_num();
    const trela::Span share = trela::static_split(count, team, t);
    if (stream) {
      strips<true>(X, XT, N, M, lead, share);
    } else {
      strips<false>(X, XT, N, M, lead, share);
    }
    // The rows outside the strips by groups of eight columns, the ragged
    // ones with the last thread: their partial XT lines are read for
    // ownership, and at 8192^2 in a NumPy buffer (12 rows before the first
    // strip, 20 after the last) they took 0.7 ms, 3.5% of the whole
    // transpose on one thread, all of it on two threads of a team.
    const trela::Span groups = trela::static_split(M / 8, team, t);
    const int j_end = t == team - 1 ? M : groups.end * 8;
    rows_any(X, XT, N, M, 0, lead, groups.begin * 8, j_end);
    rows_any(X, XT, N, M, tail, N, groups.begin * 8, j_end);
  }
}

namespace trela {

void transpose_wrapper(In<float> X_arg, Out<float> XT, IntArg block_size_arg) {
  auto X = checked_input(X_arg, "X");
  const int block_size = checked_int(block_size_arg, "block_size");
  auto XT_arr = checked_output(XT, "XT");
  require_rank(X, "X", 2, "(N, M)");
  const int N = static_cast<int>(X.shape(0));
  const int M = static_cast<int>(X.shape(1));
  require_shape(XT_arr, "XT", {M, N}, "(M, N) for X of shape (N, M)");
  if (block_size <= 0 || block_size % 8 != 0) {
    fail_value("block_size = " + std::to_string(block_size) + " must be a positive multiple of 8");
  }
  // Tiles written into XT would overwrite parts of X not yet read.
  require_apart(XT_arr, "XT", {{X, "X"}});
  transpose(ptr(X), ptr(XT_arr), N, M, block_size);
}

}  // namespace trela
