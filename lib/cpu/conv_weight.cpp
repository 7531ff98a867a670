#include "lib/cpu/conv_weight.h"

#include <omp.h>

#include <algorithm>

namespace trela {

namespace {

std::string at(const char* name, int64_t i, int64_t v) {
  return std::string(name) + "[" + std::to_string(i) + "] = " + std::to_string(v);
}

// Whether the W_idx_IC blocks of output channels [first, last) start at 0, do
// not decrease and keep their groups inside W_val, with the furthest position
// they reach and the positions they cover.
struct BlockScan {
  bool ok = true;
  int64_t end = 0, grouped = 0;
};

BlockScan scan_blocks(const int32_t* off, const int16_t* rel, int64_t block, int64_t first, int64_t last,
                      int64_t W_nnz) {
  constexpr int kShorts = 16;  // int16 lanes of a vector
  BlockScan s;
  for (int64_t oc = first; oc < last; ++oc) {
    const int16_t* blk = rel + oc * block;
    __m256i down = _mm256_setzero_si256();
    int64_t ic = 1;
    for (; ic + kShorts <= block; ic += kShorts) {
      const __m256i before = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + ic - 1));
      const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(blk + ic));
      down = _mm256_or_si256(down, _mm256_cmpgt_epi16(before, here));
    }
    bool ok = blk[0] == 0 && _mm256_testz_si256(down, down);
    for (; ic < block; ++ic) ok &= blk[ic - 1] <= blk[ic];
    const int64_t reach = int64_t(off[oc]) + blk[block - 1];
    s.ok &= ok && reach <= W_nnz;
    s.end = std::max(s.end, reach);
    s.grouped += blk[block - 1];
  }
  return s;
}

// scan_blocks over all OC channels, split over the team for large weights:
// walked element by element in one thread, the blocks took most of the 80 us
// that checking a 512 x 512 3x3 weight at 90% cost, 6% of a 15-thread
// forward call on 2 x 2 maps (1.25 ms); now 22 us on one thread, in all.
BlockScan scan_all_blocks(const int32_t* off, const int16_t* rel, int64_t block, int64_t OC, int64_t W_nnz) {
  const int T = team_threads(OC * block * int64_t(sizeof(int16_t)), kIndexCheckBytes);
  if (T == 1) return scan_blocks(off, rel, block, 0, OC, W_nnz);
  bool ok = true;
  int64_t end = 0, grouped = 0;
#pragma omp parallel num_threads(T) reduction(&& : ok) reduction(max : end) reduction(+ : grouped)
  {
    const int64_t team = omp_get_num_threads(), t = omp_get_thread_num();
    const BlockScan s = scan_blocks(off, rel, block, OC * t / team, OC * (t + 1) / team, W_nnz);
    ok = s.ok;
    end = s.end;
    grouped = s.grouped;
  }
  return {ok, end, grouped};
}

}  // namespace

ConvWeight check_conv_weight_offsets(const InArray<int32_t>& W_idx_OC, const InArray<int16_t>& W_idx_IC,
                                     const InArray<uint8_t>& W_idx_X, const InArray<uint8_t>& W_idx_Y,
                                     const InArray<float>& W_val, int OC, int IC) {
  if (OC < 0) fail_value("OC = " + std::to_string(OC) + " output channels must not be negative");
  if (IC < 0) fail_value("IC = " + std::to_string(IC) + " input channels must not be negative");
  require_rank(W_val, "W_val", 1, "(nnz,)");
  const int W_nnz = static_cast<int>(W_val.shape(0));
  require_length(W_idx_X, "W_idx_X", W_nnz, "one kernel row per nonzero, as W_val");
  require_length(W_idx_Y, "W_idx_Y", W_nnz, "one kernel column per nonzero, as W_val");
  require_length(W_idx_OC, "W_idx_OC", int64_t(OC) + 1, "OC + 1 offsets, OC = " + std::to_string(OC));
  const int64_t block = int64_t(IC) + 1;
  if (int64_t(OC) * block > kInt32Max) {
    fail_value("OC * (IC + 1) = " + std::to_string(int64_t(OC) * block) + " W_idx_IC entries do not fit in 32 bits");
  }
  require_length(W_idx_IC, "W_idx_IC", int64_t(OC) * block,
                 "OC * (IC + 1) offsets, OC = " + std::to_string(OC) + ", IC = " + std::to_string(IC));

  const int32_t* off = W_idx_OC.data();
  if (off[0] != 0) fail_value(at("W_idx_OC", 0, off[0]) + " must be 0: the offsets start at the first nonzero");
  check_offsets(off, int64_t(OC) + 1, "W_idx_OC", 0, W_nnz, "W_val");

  const int16_t* rel = W_idx_IC.data();
  // A pass that vectorises and splits over the team first; the walk below
  // only runs on a weight that fails, to name the first fault in order.
  const BlockScan all = scan_all_blocks(off, rel, block, OC, W_nnz);
  if (all.ok) return {OC, IC, W_nnz, off[OC], static_cast<int>(std::max<int64_t>(all.end, off[OC])), all.grouped};
  int64_t end = off[OC], grouped = 0;
  for (int64_t oc = 0; oc < OC; ++oc) {
    const int16_t* blk = rel + oc * block;
    if (blk[0] != 0) {
      fail_value(at("W_idx_IC", oc * block, blk[0]) + " must be 0: the block of output channel " + std::to_string(oc) +
                 " (IC + 1 = " + std::to_string(block) + " entries) starts at its first nonzero");
    }
    for (int64_t ic = 1; ic < block; ++ic) {
      if (blk[ic] < blk[ic - 1]) {
        fail_value(at("W_idx_IC", oc * block + ic, blk[ic]) + " is below " +
                   at("W_idx_IC", oc * block + ic - 1, blk[ic - 1]) +
                   "; offsets must not decrease within the block of output channel " + std::to_string(oc));
      }
    }
    const int64_t last = int64_t(off[oc]) + blk[block - 1];
    if (last > W_nnz) {
      fail_value(at("W_idx_IC", oc * block + block - 1, blk[block - 1]) + " puts the groups of output channel " +
                 std::to_string(oc) + " at [" + std::to_string(off[oc]) + ", " + std::to_string(last) +
                 "), past the end of W_val with " + std::to_string(W_nnz) + " entries (W_idx_OC[" + std::to_string(oc) +
                 "] = " + std::to_string(off[oc]) + ")");
    }
    end = std::max(end, last);
    grouped += blk[block - 1];
  }
  return {OC, IC, W_nnz, off[OC], static_cast<int>(end), grouped};
}

void check_kernel_size(int K, const char* name) {
  if (K < 1 || K > kMaxKernelSize) {
    fail_value(std::string(name) + " = " + std::to_string(K) + " is out of range [1, " +
               std::to_string(kMaxKernelSize) + "]: kernel coordinates are 8-bit");
  }
}

ConvWeight check_conv_weight(const InArray<int32_t>& W_idx_OC, const InArray<int16_t>& W_idx_IC,
                             const InArray<uint8_t>& W_idx_X, const InArray<uint8_t>& W_idx_Y,
                             const InArray<float>& W_val, int OC, int IC, int K, const char* K_name) {
  check_kernel_size(K, K_name);
  const ConvWeight w = check_conv_weight_offsets(W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, OC, IC);
  // Every position a group reaches lies in [0, end): one pass over that span
  // on the team first, channel by channel only to name a fault (or to pass
  // one at a position no group reaches).
  const bool X_in = all_below_on_team(W_idx_X.data(), 0, w.end, K);
  if (X_in && all_below_on_team(W_idx_Y.data(), 0, w.end, K)) return w;
  const std::string what = std::string(K_name) + " " + std::to_string(K);
  for_each_channel_range(W_idx_OC.data(), W_idx_IC.data(), OC, IC, [&](int, int64_t begin, int64_t end) {
    check_indices(W_idx_X.data(), begin, end, K, "W_idx_X", what);
    check_indices(W_idx_Y.data(), begin, end, K, "W_idx_Y", what);
  });
  return w;
}

void check_padding(int padding) {
  if (padding < 0) fail_value("padding = " + std::to_string(padding) + " must not be negative");
}

ConvWeight check_conv_weight_and_padding(const InArray<int32_t>& W_idx_OC, const InArray<int16_t>& W_idx_IC,
                                         const InArray<uint8_t>& W_idx_X, const InArray<uint8_t>& W_idx_Y,
                                         const InArray<float>& W_val, int OC, int IC, int kernel_size, int padding) {
  const ConvWeight w = check_conv_weight(W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, OC, IC, kernel_size);
  check_padding(padding);
  return w;
}

// Any stride other than 1 is computed as stride 2. Size 2, K 3, no padding and stride 2 give
// floor(-1 / 2) + 1 = 0, where a truncating division would give 1.
int conv_output_side(int size, int K, int padding, int stride, const char* axis) {
  const int64_t padded = int64_t(size) + 2 * int64_t(padding);
  if (padded > kInt32Max) {
    fail_value(std::string(axis) + " plus twice padding = " + std::to_string(padded) + " does not fit in 32 bits");
  }
  const int64_t side = stride == 1 ? padded - K + 1 : floor_half(padded - K) + 1;
  return static_cast<int>(std::max<int64_t>(side, 0));
}

namespace {

// X and the five weight arrays, converted in argument order.
struct ConvInputs {
  InArray<float> X;
  InArray<int32_t> W_idx_OC;
  InArray<int16_t> W_idx_IC;
  InArray<uint8_t> W_idx_X, W_idx_Y;
  InArray<float> W_val;
};

ConvInputs convert_conv_inputs(const In<float>& X, const In<int32_t>& W_idx_OC, const In<int16_t>& W_idx_IC,
                               const In<uint8_t>& W_idx_X, const In<uint8_t>& W_idx_Y, const In<float>& W_val) {
  // A braced list is evaluated left to right: the arguments' order.
  return {checked_input(X, "X"),
          checked_input(W_idx_OC, "W_idx_OC"),
          checked_input(W_idx_IC, "W_idx_IC"),
          checked_input(W_idx_X, "W_idx_X"),
          checked_input(W_idx_Y, "W_idx_Y"),
          checked_input(W_val, "W_val")};
}

}  // namespace

void conv_forward_binding(const ConvFamily& family, ConvForwardKernel kernel, int stride, const In<float>& X_arg,
                          const In<int32_t>& W_idx_OC_arg, const In<int16_t>& W_idx_IC_arg,
                          const In<uint8_t>& W_idx_X_arg, const In<uint8_t>& W_idx_Y_arg, const In<float>& W_val_arg,
                          const Out<float>& O, const IntArg& kernel_size_arg, const IntArg& padding_arg) {
  const ConvInputs in = convert_conv_inputs(X_arg, W_idx_OC_arg, W_idx_IC_arg, W_idx_X_arg, W_idx_Y_arg, W_val_arg);
  const int kernel_size = checked_int(kernel_size_arg, "kernel_size");
  const int padding = checked_int(padding_arg, "padding");
  auto O_arr = checked_output(O, "O");
  const ConvDims d = family.check(in.X, in.W_idx_OC, in.W_idx_IC, in.W_idx_X, in.W_idx_Y, in.W_val, O_arr, "O",
                                  kernel_size, padding, stride);
  // The kernels write O while they, and other threads, still read X and the
  // weight, and a write into W_idx_OC or W_idx_IC would send them outside
  // the arrays.
  require_apart(O_arr, "O",
                {{in.X, "X"},
                 {in.W_idx_OC, "W_idx_OC"},
                 {in.W_idx_IC, "W_idx_IC"},
                 {in.W_idx_X, "W_idx_X"},
                 {in.W_idx_Y, "W_idx_Y"},
                 {in.W_val, "W_val"}});
  kernel(d.B, d.IC, d.OC, d.M, d.N, d.K, d.W_nnz, d.padding, ptr(in.X), ptr(in.W_idx_OC), ptr(in.W_idx_IC),
         ptr(in.W_idx_X), ptr(in.W_idx_Y), ptr(in.W_val), ptr(O_arr));
}

void conv_backward_binding(const ConvFamily& family, ConvBackwardKernel kernel, int stride, const In<float>& X_arg,
                           const In<int32_t>& W_idx_OC_arg, const In<int16_t>& W_idx_IC_arg,
                           const In<uint8_t>& W_idx_X_arg, const In<uint8_t>& W_idx_Y_arg, const In<float>& W_val_arg,
                           const In<float>& dLdO_arg, const Out<float>& dLdX, const Out<float>& dLdW_val,
                           const IntArg& kernel_size_arg, const IntArg& padding_arg) {
  const ConvInputs in = convert_conv_inputs(X_arg, W_idx_OC_arg, W_idx_IC_arg, W_idx_X_arg, W_idx_Y_arg, W_val_arg);
  auto dLdO = checked_input(dLdO_arg, "dLdO");
  const int kernel_size = checked_int(kernel_size_arg, "kernel_size");
  const int padding = checked_int(padding_arg, "padding");
  auto dLdX_arr = checked_output(dLdX, "dLdX");
  auto dLdW_val_arr = checked_output(dLdW_val, "dLdW_val");
  const ConvDims d = family.check(in.X, in.W_idx_OC, in.W_idx_IC, in.W_idx_X, in.W_idx_Y, in.W_val, dLdO, "dLdO",
                                  kernel_size, padding, stride);
  const auto& X = in.X;
  require_shape(dLdX_arr, "dLdX", {X.shape(0), X.shape(1), X.shape(2), X.shape(3)}, family.dLdX_layout);
  require_min_length(dLdW_val_arr, "dLdW_val", d.W_nnz, "one gradient per nonzero of W_val");
  // As for O; the weight gradient is added into atomically while dLdX is
  // written, so the two need memory of their own too.
  require_apart({{dLdX_arr, "dLdX"}, {dLdW_val_arr, "dLdW_val"}}, {{in.X, "X"},
                                                                   {in.W_idx_OC, "W_idx_OC"},
                                                                   {in.W_idx_IC, "W_idx_IC"},
                                                                   {in.W_idx_X, "W_idx_X"},
                                                                   {in.W_idx_Y, "W_idx_Y"},
                                                                   {in.W_val, "W_val"},
                                                                   {dLdO, "dLdO"}});
  kernel(d.B, d.IC, d.OC, d.M, d.N, d.K, d.W_nnz, d.padding, ptr(in.X), ptr(in.W_idx_OC), ptr(in.W_idx_IC),
         ptr(in.W_idx_X), ptr(in.W_idx_Y), ptr(in.W_val), ptr(dLdO), ptr(dLdX_arr), ptr(dLdW_val_arr));
}

}  // namespace trela
