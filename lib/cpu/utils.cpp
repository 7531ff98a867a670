// Layout helpers: the convolution weight conversions, which run serially on
// the calling thread, and the tiled dense transpose.

#include "lib/cpu/utils.h"

// ---- convolution weight conversions (serial) ----

// ---- dense transpose ----

#include <omp.h>

#include <algorithm>
#include <cstdint>

namespace {

// One 8 x 8 tile in registers: each register holds a 4-float half of tile
// row k and of row k + 4, so the two interleaving steps work inside 128-bit
// halves and no lane crosses them. kAligned needs mat rows on 16-byte and
// matT rows on 32-byte boundaries.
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

inline bool aligned_to(const float* ptr, uintptr_t bytes) { return reinterpret_cast<uintptr_t>(ptr) % bytes == 0; }

}  // namespace

// matT[c·ldb + r] = mat[r·lda + c] for r, c in 0..7. Caller guarantees: every
// row of mat starts on a 16-byte boundary (mat aligned, lda a multiple of 4)
// and every row of matT on a 32-byte boundary (matT aligned, ldb a multiple
// of 8).
void tran(float* mat, float* matT, const int lda, const int ldb) { tile_8x8<true>(mat, matT, lda, ldb); }

// XT (M, N) = transpose of X (N, M); every element of XT is overwritten, bit
// for bit. Square blocks of block_size keep both the source and the
// destination rows in cache; bands of block_size rows of X are split
// statically, so every element of XT has one writer. Whole 8 x 8 tiles use
// tran when every tile row is aligned as it needs, the same shuffles with
// unaligned accesses otherwise; rows and columns past the last whole tile are
// copied one element at a time. Band and block bounds are formed in 64 bits,
// so a block_size near 2^31 cannot wrap. Caller guarantees: block_size a
// positive multiple of 8, N·M below 2^31, X and XT disjoint.
void transpose(float* __restrict X, float* __restrict XT, const int N, const int M, const int block_size) {
  const int bands = static_cast<int>((int64_t(N) + block_size - 1) / block_size);
  const int N8 = N - N % 8;
  const int M8 = M - M % 8;
  const bool aligned = aligned_to(X, 16) && M % 4 == 0 && aligned_to(XT, 32) && N % 8 == 0;
#pragma omp parallel
  {
    const trela::Span share = trela::static_split(bands, omp_get_num_threads(), omp_get_thread_num());
    for (int band = share.begin; band < share.end && M > 0; ++band) {
      const int i = band * block_size;
      const int max_i2 = static_cast<int>(std::min<int64_t>(int64_t(i) + block_size, N));
      const int i_tiles = std::min(max_i2, std::max(i, N8));  // rows [i, i_tiles) are whole tiles
      for (int64_t j_start = 0; j_start < M; j_start += block_size) {
        const int j = static_cast<int>(j_start);
        const int max_j2 = static_cast<int>(std::min<int64_t>(j_start + block_size, M));
        const int j_tiles = std::min(max_j2, std::max(j, M8));
        for (int i2 = i; i2 < i_tiles; i2 += 8) {
          for (int j2 = j; j2 < j_tiles; j2 += 8) {
            if (aligned) {
              tran(X + i2 * M + j2, XT + j2 * N + i2, M, N);
            } else {
              tile_8x8<false>(X + i2 * M + j2, XT + j2 * N + i2, M, N);
            }
          }
        }
        // Right edge of the tiled rows, then the rows below the last tile.
        for (int r = i; r < i_tiles; ++r) {
          for (int c = j_tiles; c < max_j2; ++c) XT[c * N + r] = X[r * M + c];
        }
        for (int c = j; c < max_j2; ++c) {
          for (int r = i_tiles; r < max_i2; ++r) XT[c * N + r] = X[r * M + c];
        }
      }
    }
  }
}

namespace trela {

void transpose_wrapper(In<float> X, Out<float> XT, int block_size) {
  auto XT_arr = checked_output(XT, "XT");
  require_rank(X, "X", 2, "(N, M)");
  const int N = static_cast<int>(X.shape(0));
  const int M = static_cast<int>(X.shape(1));
  require_shape(XT_arr, "XT", {M, N}, "(M, N) for X of shape (N, M)");
  if (block_size <= 0 || block_size % 8 != 0) {
    fail_value("block_size = " + std::to_string(block_size) + " must be a positive multiple of 8");
  }
  // Tiles written into XT would overwrite parts of X not yet read.
  const char* X_begin = reinterpret_cast<const char*>(X.data());
  const char* XT_begin = reinterpret_cast<const char*>(XT_arr.data());
  if (X.nbytes() > 0 && XT_arr.nbytes() > 0 && X_begin < XT_begin + XT_arr.nbytes() &&
      XT_begin < X_begin + X.nbytes()) {
    fail_value("XT shares memory with X; the transpose needs a separate destination");
  }

  py::buffer_info buf_X = X.request(), buf_XT = XT_arr.request();
  transpose(static_cast<float*>(buf_X.ptr), static_cast<float*>(buf_XT.ptr), N, M, block_size);
}

}  // namespace trela
