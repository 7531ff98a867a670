// The convolution weight conversions: dense to the five-array sparse form,
// back, and pruning by a keep-mask. They run serially on the calling thread.

#include "lib/cpu/conv_conversions.h"

#include <cstddef>
#include <limits>
#include <string>

#include "lib/cpu/conv_weight.h"

// What counts as a nonzero: less than or greater than zero, so +0.0, -0.0
// and NaN are never stored.
static inline bool stored_value(float w) { return w < 0.0f || w > 0.0f; }

// Dense W (OC, IC, K, K) to the five arrays: output channels, then input
// channels ascending, kernel positions row-major within a pair. Every offset
// entry is written; of the per-nonzero arrays only the first nnz. Caller
// guarantees (the binding checks it): room for nnz entries, K <= 256, at most
// 32767 nonzeros per output channel.
void sparsify_conv2d(int IC, int OC, int K, float* __restrict W, int* __restrict W_idx_OC, int16_t* __restrict W_idx_IC,
                     uint8_t* __restrict W_idx_X, uint8_t* __restrict W_idx_Y, float* __restrict W_val) {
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
void densify_conv2d(int IC, int OC, int K, float* __restrict W, int* __restrict W_idx_OC, int16_t* __restrict W_idx_IC,
                    uint8_t* __restrict W_idx_X, uint8_t* __restrict W_idx_Y, float* __restrict W_val) {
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
  if (size > kInt32Max) {
    fail_value("OC * IC * K * K = " + std::to_string(size) + " does not fit in 32 bits");
  }
  if (static_cast<int64_t>(W.size()) != size) {
    fail_value("W has " + std::to_string(W.size()) + " elements, but OC * IC * K * K = " + std::to_string(OC) + " * " +
               std::to_string(IC) + " * " + std::to_string(K) + " * " + std::to_string(K) + " = " +
               std::to_string(size));
  }
  // An empty W may still claim an axis of 2^31 or more; every size fits in 32 bits, as for shape-read arrays.
  require_fits_int32(W, "W");
}

void require_offset_arrays(const py::array& W_idx_OC, const char* OC_name, const py::array& W_idx_IC,
                           const char* IC_name, int OC, int IC) {
  const int64_t block_entries = int64_t(OC) * (int64_t(IC) + 1);
  if (block_entries > kInt32Max) {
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
  // Writes into W would change the count just taken and overrun the room;
  // one target's entries written over another's leave a weight that reads
  // back wrong, and nothing would say so.
  require_apart({{W_idx_OC_arr, "W_idx_OC"},
                 {W_idx_IC_arr, "W_idx_IC"},
                 {W_idx_X_arr, "W_idx_X"},
                 {W_idx_Y_arr, "W_idx_Y"},
                 {W_val_arr, "W_val"}},
                {{W, "W"}});
  sparsify_conv2d(IC, OC, K, ptr(W), ptr(W_idx_OC_arr), ptr(W_idx_IC_arr), ptr(W_idx_X_arr), ptr(W_idx_Y_arr),
                  ptr(W_val_arr));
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
  require_apart(
      W_arr, "W",
      {{W_idx_OC, "W_idx_OC"}, {W_idx_IC, "W_idx_IC"}, {W_idx_X, "W_idx_X"}, {W_idx_Y, "W_idx_Y"}, {W_val, "W_val"}});
  densify_conv2d(IC, OC, K, ptr(W_arr), ptr(W_idx_OC), ptr(W_idx_IC), ptr(W_idx_X), ptr(W_idx_Y), ptr(W_val));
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
  // new entries are copied: shared memory would corrupt the result, as would
  // one new array written over another.
  require_apart({{W_idx_OC_new_arr, "W_idx_OC_new"},
                 {W_idx_IC_new_arr, "W_idx_IC_new"},
                 {W_idx_X_new_arr, "W_idx_X_new"},
                 {W_idx_Y_new_arr, "W_idx_Y_new"},
                 {W_val_new_arr, "W_val_new"}},
                {{W_idx_OC, "W_idx_OC"},
                 {W_idx_IC, "W_idx_IC"},
                 {W_idx_X, "W_idx_X"},
                 {W_idx_Y, "W_idx_Y"},
                 {W_val, "W_val"},
                 {mask, "mask"}});
  further_sparsify_conv2d(IC, OC, ptr(W_idx_OC), ptr(W_idx_IC), ptr(W_idx_X), ptr(W_idx_Y), ptr(W_val),
                          ptr(W_idx_OC_new_arr), ptr(W_idx_IC_new_arr), ptr(W_idx_X_new_arr), ptr(W_idx_Y_new_arr),
                          ptr(W_val_new_arr), ptr(mask));
}

}  // namespace trela
