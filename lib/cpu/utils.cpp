// Layout helpers: the convolution weight conversions, which run serially on
// the calling thread, and the tiled dense transpose.

#include "lib/cpu/utils.h"

// ---- convolution weight conversions (serial) ----

#include <cstddef>
#include <limits>
#include <string>
#include <utility>

#include "lib/cpu/conv_weight.h"

// What counts as a nonzero: less than or greater than zero, so +0.0, -0.0
// and NaN are never stored.
static inline bool stored_value(float w) { return w < 0.0f || w > 0.0f; }

// Dense W (OC, IC, K, K) to the five arrays: output channels, then input
// channels ascending, kernel positions row-major within a pair. Every offset
// entry is written; of the per-nonzero arrays only the first nnz. Caller
// guarantees (the binding checks it): room for nnz entries, K <= 256, at most
// 32767 nonzeros per output channel.
void sparsify_conv2d(int IC, int OC, int K, float* __restrict W, int* __restrict W_idx_OC,
                     int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X, uint8_t* __restrict W_idx_Y,
                     float* __restrict W_val) {
  W_idx_OC[0] = 0;
  int new_si = 0;
  for (int oc = 0; oc < OC; ++oc) {
    int16_t* block = W_idx_IC + std::ptrdiff_t(oc) * (IC + 1);
    block[0] = 0;
    for (int ic = 0; ic < IC; ++ic) {
      int counter = 0;
      for (int x = 0; x < K; ++x) {
        for (int y = 0; y < K; ++y) {
          const float w = W[((std::ptrdiff_t(oc) * IC + ic) * K + x) * K + y];
          if (stored_value(w)) {
            W_val[new_si] = w;
            W_idx_X[new_si] = static_cast<uint8_t>(x);
            W_idx_Y[new_si] = static_cast<uint8_t>(y);
            ++new_si;
            ++counter;
          }
        }
      }
      block[ic + 1] = static_cast<int16_t>(block[ic] + counter);
    }
    W_idx_OC[oc + 1] = new_si;
  }
}

// The stored values back into W at their positions (plain assignment; other
// positions keep their contents, the later of two entries for one position
// wins). Caller guarantees a well-formed weight with coordinates below K.
void densify_conv2d(int IC, int OC, int K, float* __restrict W, int* __restrict W_idx_OC,
                    int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X, uint8_t* __restrict W_idx_Y,
                    float* __restrict W_val) {
  if (OC <= 0 || IC <= 0) return;
  for (int oc = 0; oc < OC; ++oc) {
    const int oc_s = W_idx_OC[oc];
    const int16_t* block = W_idx_IC + std::ptrdiff_t(oc) * (IC + 1);
    for (int ic = 0; ic < IC; ++ic) {
      float* W_pair = W + (std::ptrdiff_t(oc) * IC + ic) * K * K;
      const int ic_e = oc_s + block[ic + 1];
      for (int si = oc_s + block[ic]; si < ic_e; ++si) W_pair[W_idx_X[si] * K + W_idx_Y[si]] = W_val[si];
    }
  }
}

// Copies the nonzeros whose mask entry is not 0, in order, into the new
// arrays and rebuilds the offsets for them. Caller guarantees (the binding
// checks it): a well-formed old weight, a mask entry for every stored
// position, room for the kept count, and no overlap between old and new
// arrays (old offsets are read after new ones have been written).
void further_sparsify_conv2d(int IC, int OC, int* __restrict W_idx_OC, int16_t* __restrict W_idx_IC,
                             uint8_t* __restrict W_idx_X, uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                             int* __restrict W_idx_OC_new, int16_t* __restrict W_idx_IC_new,
                             uint8_t* __restrict W_idx_X_new, uint8_t* __restrict W_idx_Y_new,
                             float* __restrict W_val_new, int* __restrict mask) {
  W_idx_OC_new[0] = 0;
  int new_si = 0;
  for (int oc = 0; oc < OC; ++oc) {
    const int16_t* block = W_idx_IC + std::ptrdiff_t(oc) * (IC + 1);
    int16_t* block_new = W_idx_IC_new + std::ptrdiff_t(oc) * (IC + 1);
    block_new[0] = 0;
    const int oc_s = W_idx_OC[oc];
    for (int ic = 0; ic < IC; ++ic) {
      int counter = 0;
      const int ic_e = oc_s + block[ic + 1];
      for (int si = oc_s + block[ic]; si < ic_e; ++si) {
        if (mask[si] != 0) {
          W_idx_X_new[new_si] = W_idx_X[si];
          W_idx_Y_new[new_si] = W_idx_Y[si];
          W_val_new[new_si] = W_val[si];
          ++new_si;
          ++counter;
        }
      }
      block_new[ic + 1] = static_cast<int16_t>(block_new[ic] + counter);
    }
    W_idx_OC_new[oc + 1] = W_idx_OC_new[oc] + block_new[IC];
  }
}

namespace trela {

namespace {

void require_channels(int OC, int IC) {
  if (OC < 0) fail_value("OC = " + std::to_string(OC) + " output channels must not be negative");
  if (IC < 0) fail_value("IC = " + std::to_string(IC) + " input channels must not be negative");
}

// The dense weight is addressed only through its flat row-major index.
void require_dense_weight(const py::array& W, int OC, int IC, int K) {
  const int64_t size = int64_t(OC) * IC * K * K;
  if (size > std::numeric_limits<int32_t>::max()) {
    fail_value("OC * IC * K * K = " + std::to_string(size) + " does not fit in 32 bits");
  }
  if (static_cast<int64_t>(W.size()) != size) {
    fail_value("W has " + std::to_string(W.size()) + " elements, but OC * IC * K * K = " + std::to_string(OC) +
               " * " + std::to_string(IC) + " * " + std::to_string(K) + " * " + std::to_string(K) + " = " +
               std::to_string(size));
  }
  // An empty W may still claim an axis of 2^31 or more; every size fits in 32 bits, as for shape-read arrays.
  require_fits_int32(W, "W");
}

void require_offset_arrays(const py::array& W_idx_OC, const char* OC_name, const py::array& W_idx_IC,
                           const char* IC_name, int OC, int IC) {
  const int64_t block_entries = int64_t(OC) * (int64_t(IC) + 1);
  if (block_entries > std::numeric_limits<int32_t>::max()) {
    fail_value("OC * (IC + 1) = " + std::to_string(block_entries) + " offsets do not fit in 32 bits");
  }
  require_length(W_idx_OC, OC_name, int64_t(OC) + 1, "OC + 1 offsets, OC = " + std::to_string(OC));
  require_length(W_idx_IC, IC_name, block_entries,
                 "OC * (IC + 1) offsets, OC = " + std::to_string(OC) + ", IC = " + std::to_string(IC));
}

// A per-nonzero target array: rank 1 with room for `count` entries.
void require_room(const py::array& a, const char* name, int64_t count, const char* what) {
  require_rank(a, name, 1, "(nnz,)");
  if (a.shape(0) < count) {
    fail_value(std::string(name) + " has " + std::to_string(a.shape(0)) + " entries, fewer than the " +
               std::to_string(count) + " " + what);
  }
}

bool overlaps(const py::array& a, const py::array& b) {
  const auto* a0 = static_cast<const char*>(a.data());
  const auto* b0 = static_cast<const char*>(b.data());
  return a.nbytes() > 0 && b.nbytes() > 0 && a0 < b0 + b.nbytes() && b0 < a0 + a.nbytes();
}

using Named = std::pair<const py::array*, const char*>;

// The five arrays of a weight being written, apart from each other: one
// array's entries written over another's leave a weight that reads back
// wrong, and nothing would say so.
void require_targets_apart(const Named (&targets)[5]) {
  for (int i = 0; i < 5; ++i) {
    for (int j = i + 1; j < 5; ++j) {
      if (overlaps(*targets[i].first, *targets[j].first)) {
        fail_value(std::string(targets[i].second) + " shares memory with " + targets[j].second +
                   "; each array of the new weight needs memory of its own");
      }
    }
  }
}

}  // namespace

void sparsify_conv2d_wrapper(IntArg OC_arg, IntArg IC_arg, IntArg K_arg, In<float> W_arg, Out<int> W_idx_OC,
                             Out<int16_t> W_idx_IC, Out<uint8_t> W_idx_X, Out<uint8_t> W_idx_Y, Out<float> W_val) {
  const int OC = checked_int(OC_arg, "OC");
  const int IC = checked_int(IC_arg, "IC");
  const int K = checked_int(K_arg, "K");
  auto W = checked_input(W_arg, "W");
  auto W_idx_OC_arr = checked_output(W_idx_OC, "W_idx_OC");
  auto W_idx_IC_arr = checked_output(W_idx_IC, "W_idx_IC");
  auto W_idx_X_arr = checked_output(W_idx_X, "W_idx_X");
  auto W_idx_Y_arr = checked_output(W_idx_Y, "W_idx_Y");
  auto W_val_arr = checked_output(W_val, "W_val");
  require_channels(OC, IC);
  check_kernel_size(K, "K");
  require_dense_weight(W, OC, IC, K);
  require_offset_arrays(W_idx_OC_arr, "W_idx_OC", W_idx_IC_arr, "W_idx_IC", OC, IC);

  // Count first: the format holds at most 32767 nonzeros per output channel
  // (int16 offsets), and the targets must have room for all of them.
  const float* w = W.data();
  const int64_t per_channel = int64_t(IC) * K * K;
  int64_t nnz = 0;
  for (int64_t oc = 0; oc < OC; ++oc) {
    int64_t count = 0;
    for (int64_t k = oc * per_channel; k < (oc + 1) * per_channel; ++k) count += stored_value(w[k]);
    if (count > std::numeric_limits<int16_t>::max()) {
      fail_value("output channel " + std::to_string(oc) + " of W has " + std::to_string(count) +
                 " nonzeros, more than the 32767 that the int16 offsets of W_idx_IC can count");
    }
    nnz += count;
  }
  require_room(W_idx_X_arr, "W_idx_X", nnz, "nonzeros of W");
  require_room(W_idx_Y_arr, "W_idx_Y", nnz, "nonzeros of W");
  require_room(W_val_arr, "W_val", nnz, "nonzeros of W");
  // Writes into W would change the count just taken and overrun the room.
  require_disjoint(W_idx_OC_arr, "W_idx_OC", W, "W");
  require_disjoint(W_idx_IC_arr, "W_idx_IC", W, "W");
  require_disjoint(W_idx_X_arr, "W_idx_X", W, "W");
  require_disjoint(W_idx_Y_arr, "W_idx_Y", W, "W");
  require_disjoint(W_val_arr, "W_val", W, "W");
  require_targets_apart({{&W_idx_OC_arr, "W_idx_OC"}, {&W_idx_IC_arr, "W_idx_IC"}, {&W_idx_X_arr, "W_idx_X"},
                         {&W_idx_Y_arr, "W_idx_Y"}, {&W_val_arr, "W_val"}});

  py::buffer_info buf_W = W.request(), buf_W_idx_OC = W_idx_OC_arr.request(), buf_W_idx_IC = W_idx_IC_arr.request(),
                  buf_W_idx_X = W_idx_X_arr.request(), buf_W_idx_Y = W_idx_Y_arr.request(),
                  buf_W_val = W_val_arr.request();
  sparsify_conv2d(IC, OC, K, static_cast<float*>(buf_W.ptr), static_cast<int*>(buf_W_idx_OC.ptr),
                  static_cast<int16_t*>(buf_W_idx_IC.ptr), static_cast<uint8_t*>(buf_W_idx_X.ptr),
                  static_cast<uint8_t*>(buf_W_idx_Y.ptr), static_cast<float*>(buf_W_val.ptr));
}

void densify_conv2d_wrapper(IntArg OC_arg, IntArg IC_arg, IntArg K_arg, Out<float> W, In<int> W_idx_OC_arg,
                            In<int16_t> W_idx_IC_arg, In<uint8_t> W_idx_X_arg, In<uint8_t> W_idx_Y_arg,
                            In<float> W_val_arg) {
  const int OC = checked_int(OC_arg, "OC");
  const int IC = checked_int(IC_arg, "IC");
  const int K = checked_int(K_arg, "K");
  auto W_idx_OC = checked_input(W_idx_OC_arg, "W_idx_OC");
  auto W_idx_IC = checked_input(W_idx_IC_arg, "W_idx_IC");
  auto W_idx_X = checked_input(W_idx_X_arg, "W_idx_X");
  auto W_idx_Y = checked_input(W_idx_Y_arg, "W_idx_Y");
  auto W_val = checked_input(W_val_arg, "W_val");
  auto W_arr = checked_output(W, "W");
  require_channels(OC, IC);
  check_kernel_size(K, "K");
  require_dense_weight(W_arr, OC, IC, K);
  check_conv_weight(W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, OC, IC, K, "K");
  // Writes into the offsets or coordinates still to be read would send the
  // stores outside W.
  require_disjoint(W_arr, "W", W_idx_OC, "W_idx_OC");
  require_disjoint(W_arr, "W", W_idx_IC, "W_idx_IC");
  require_disjoint(W_arr, "W", W_idx_X, "W_idx_X");
  require_disjoint(W_arr, "W", W_idx_Y, "W_idx_Y");
  require_disjoint(W_arr, "W", W_val, "W_val");

  py::buffer_info buf_W = W_arr.request(), buf_W_idx_OC = W_idx_OC.request(), buf_W_idx_IC = W_idx_IC.request(),
                  buf_W_idx_X = W_idx_X.request(), buf_W_idx_Y = W_idx_Y.request(), buf_W_val = W_val.request();
  densify_conv2d(IC, OC, K, static_cast<float*>(buf_W.ptr), static_cast<int*>(buf_W_idx_OC.ptr),
                 static_cast<int16_t*>(buf_W_idx_IC.ptr), static_cast<uint8_t*>(buf_W_idx_X.ptr),
                 static_cast<uint8_t*>(buf_W_idx_Y.ptr), static_cast<float*>(buf_W_val.ptr));
}

void further_sparsify_conv2d_wrapper(IntArg OC_arg, IntArg IC_arg, In<int> W_idx_OC_arg, In<int16_t> W_idx_IC_arg,
                                     In<uint8_t> W_idx_X_arg, In<uint8_t> W_idx_Y_arg, In<float> W_val_arg,
                                     Out<int> W_idx_OC_new, Out<int16_t> W_idx_IC_new, Out<uint8_t> W_idx_X_new,
                                     Out<uint8_t> W_idx_Y_new, Out<float> W_val_new, In<int> mask_arg) {
  const int OC = checked_int(OC_arg, "OC");
  const int IC = checked_int(IC_arg, "IC");
  auto W_idx_OC = checked_input(W_idx_OC_arg, "W_idx_OC");
  auto W_idx_IC = checked_input(W_idx_IC_arg, "W_idx_IC");
  auto W_idx_X = checked_input(W_idx_X_arg, "W_idx_X");
  auto W_idx_Y = checked_input(W_idx_Y_arg, "W_idx_Y");
  auto W_val = checked_input(W_val_arg, "W_val");
  auto mask = checked_input(mask_arg, "mask");
  auto W_idx_OC_new_arr = checked_output(W_idx_OC_new, "W_idx_OC_new");
  auto W_idx_IC_new_arr = checked_output(W_idx_IC_new, "W_idx_IC_new");
  auto W_idx_X_new_arr = checked_output(W_idx_X_new, "W_idx_X_new");
  auto W_idx_Y_new_arr = checked_output(W_idx_Y_new, "W_idx_Y_new");
  auto W_val_new_arr = checked_output(W_val_new, "W_val_new");
  const ConvWeight w = check_conv_weight_offsets(W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, OC, IC);
  require_rank(mask, "mask", 1, "(nnz,)");
  if (mask.shape(0) < w.end) {
    fail_value("mask has " + std::to_string(mask.shape(0)) + " entries, fewer than the " + std::to_string(w.end) +
               " stored positions of the weight (W_idx_OC[OC] = " + std::to_string(w.stored) + ")");
  }
  require_offset_arrays(W_idx_OC_new_arr, "W_idx_OC_new", W_idx_IC_new_arr, "W_idx_IC_new", OC, IC);

  const int* keep = mask.data();
  int64_t kept = 0;
  for_each_channel_range(W_idx_OC.data(), W_idx_IC.data(), OC, IC, [&](int, int64_t begin, int64_t end) {
    for (int64_t si = begin; si < end; ++si) kept += keep[si] != 0;
  });
  require_room(W_idx_X_new_arr, "W_idx_X_new", kept, "nonzeros the mask keeps");
  require_room(W_idx_Y_new_arr, "W_idx_Y_new", kept, "nonzeros the mask keeps");
  require_room(W_val_new_arr, "W_val_new", kept, "nonzeros the mask keeps");

  // The old offsets are read after new ones are written, and the mask after
  // new entries are copied: shared memory would corrupt the result.
  const Named old_arrays[] = {
      {&W_idx_OC, "W_idx_OC"}, {&W_idx_IC, "W_idx_IC"}, {&W_idx_X, "W_idx_X"},
      {&W_idx_Y, "W_idx_Y"},   {&W_val, "W_val"},       {&mask, "mask"}};
  const Named new_arrays[] = {
      {&W_idx_OC_new_arr, "W_idx_OC_new"}, {&W_idx_IC_new_arr, "W_idx_IC_new"}, {&W_idx_X_new_arr, "W_idx_X_new"},
      {&W_idx_Y_new_arr, "W_idx_Y_new"},   {&W_val_new_arr, "W_val_new"}};
  for (const auto& n : new_arrays) {
    for (const auto& o : old_arrays) {
      if (overlaps(*n.first, *o.first)) {
        fail_value(std::string(n.second) + " shares memory with " + o.second +
                   "; the new weight must be written to separate arrays");
      }
    }
  }
  require_targets_apart(new_arrays);

  py::buffer_info buf_W_idx_OC = W_idx_OC.request(), buf_W_idx_IC = W_idx_IC.request(),
                  buf_W_idx_X = W_idx_X.request(), buf_W_idx_Y = W_idx_Y.request(), buf_W_val = W_val.request(),
                  buf_W_idx_OC_new = W_idx_OC_new_arr.request(), buf_W_idx_IC_new = W_idx_IC_new_arr.request(),
                  buf_W_idx_X_new = W_idx_X_new_arr.request(), buf_W_idx_Y_new = W_idx_Y_new_arr.request(),
                  buf_W_val_new = W_val_new_arr.request(), buf_mask = mask.request();
  further_sparsify_conv2d(IC, OC, static_cast<int*>(buf_W_idx_OC.ptr), static_cast<int16_t*>(buf_W_idx_IC.ptr),
                          static_cast<uint8_t*>(buf_W_idx_X.ptr), static_cast<uint8_t*>(buf_W_idx_Y.ptr),
                          static_cast<float*>(buf_W_val.ptr), static_cast<int*>(buf_W_idx_OC_new.ptr),
                          static_cast<int16_t*>(buf_W_idx_IC_new.ptr), static_cast<uint8_t*>(buf_W_idx_X_new.ptr),
                          static_cast<uint8_t*>(buf_W_idx_Y_new.ptr), static_cast<float*>(buf_W_val_new.ptr),
                          static_cast<int*>(buf_mask.ptr));
}

}  // namespace trela


// ---- dense transpose ----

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

// Rows [i_begin, i_end) of X into columns of XT: whole 8 x 8 tiles, then the
// right edge and the rows below the last tile one element at a time.
void rows_any(const float* X, float* XT, int N, int M, int i_begin, int i_end) {
  const int M8 = M - M % 8;
  const int i_tiles = i_begin + (i_end - i_begin) / 8 * 8;
  for (int i2 = i_begin; i2 < i_tiles; i2 += 8) {
    for (int j2 = 0; j2 < M8; j2 += 8) tile_8x8<false>(X + i2 * M + j2, XT + j2 * N + i2, M, N);
  }
  for (int c = 0; c < M; ++c) {
    const int r_first = c < M8 ? i_tiles : i_begin;
    for (int r = r_first; r < i_end; ++r) XT[c * N + r] = X[r * M + c];
  }
}

// A strip of rows of X is swept across all columns in 8 x 8 register tiles,
// so each of its rows is read as one sequential stream the hardware
// prefetcher follows. Its writes land one XT row apart (a page apart for
// N >= 1024), which no prefetcher follows, and in square blocks every store
// waited on its own miss: 24-33% of the copy bandwidth at 4096^2 and 8192^2.
//
// Streamed (a destination past the team's second-level caches): 16 rows, so
// each XT row receives one whole cache line per group of eight columns,
// staged in `line` and written with two back-to-back non-temporal stores;
// the line is never read for ownership, and partial lines (eight rows) were
// 3x slower. 2-3x faster than square blocks, 86-133% of the measured copy
// bandwidth, which reads each line it writes.
constexpr int kStreamStrip = 16;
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
  const int M8 = M - M % 8;
  for (int j2 = 0; j2 < M8; j2 += 8) {
    if (kStream) {
      alignas(32) float line[8 * kStreamStrip];
      tile_8x8<false>(X + i * M + j2, line, M, kStreamStrip);
      tile_8x8<false>(X + (i + 8) * M + j2, line + 8, M, kStreamStrip);
      for (int c = 0; c < 8; ++c) {
        float* dst = XT + (j2 + c) * N + i;
        _mm256_stream_ps(dst, _mm256_load_ps(line + c * kStreamStrip));
        _mm256_stream_ps(dst + 8, _mm256_load_ps(line + c * kStreamStrip + 8));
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
// for bit. X is cut into strips of 16 or 32 rows (see strip), each swept
// across all columns in 8 x 8 register tiles, and the strips are split
// statically over the team, so every element of XT has one writer; the few
// rows before the first strip (which put the strips on XT's cache lines) and
// after the last go with the first and the last thread's share. Rows and
// columns past the last whole tile are copied one element at a time.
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
    if (t == 0) rows_any(X, XT, N, M, 0, lead);
    if (stream) {
      strips<true>(X, XT, N, M, lead, share);
    } else {
      strips<false>(X, XT, N, M, lead, share);
    }
    if (t == team - 1) rows_any(X, XT, N, M, tail, N);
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
