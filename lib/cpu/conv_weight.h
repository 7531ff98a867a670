// Checks of the five-array sparse convolution weight and of the convolution
// geometry, shared by both convolution families and the weight conversions,
// and the binding frame of both families' passes.
//
// The weight over OC output and IC input channels:
//   W_idx_OC  int32  (OC + 1,)        absolute offsets, W_idx_OC[0] = 0
//   W_idx_IC  int16  (OC * (IC + 1),) one block of IC + 1 offsets per output
//                                     channel, relative to W_idx_OC[oc]
//   W_idx_X, W_idx_Y  uint8, W_val  float32: one entry per nonzero, all three
//                                     of the same length W_nnz
// The nonzeros of the pair (oc, ic) are the positions
//   [W_idx_OC[oc] + W_idx_IC[oc*(IC+1) + ic], W_idx_OC[oc] + W_idx_IC[oc*(IC+1) + ic + 1]).
//
// check_conv_weight_offsets accepts the weight when
//   - the lengths are as above and every size fits in 32 bits;
//   - W_idx_OC starts at 0, does not decrease, and W_idx_OC[OC] <= W_nnz;
//   - every W_idx_IC block starts at 0 and does not decrease (so no entry is
//     negative), and W_idx_OC[oc] + its last entry <= W_nnz, which keeps
//     every group inside the per-nonzero arrays.
// check_conv_weight adds: the kernel side K in 1..256 and, for every position
// of every group, W_idx_X and W_idx_Y below K (K_name names the argument that
// carries K in the messages). Positions that no group
// reaches (past the stored count) are not looked at.
// Both raise ValueError naming the argument, the position and the value, and
// only read, so a binding that runs them before its first write changes
// nothing when they refuse.
//
// Geometry: check_padding refuses a negative padding. conv_output_side gives
// the output height or width for an input side, kernel side, padding and
// stride 1 or 2:
//   stride 1: size + 2p - K + 1
//   stride 2: floor((size + 2p - K) / 2) + 1   (= ceil((size + 2p - K + 1) / 2))
// in exact integer arithmetic. A result <= 0 means the convolution has no
// output position along that axis: the function then returns 0, and the
// output (or output gradient) must have extent 0 there. The kernels accept
// such sizes and touch nothing. It refuses (ValueError) an input side plus
// twice the padding that does not fit in 32 bits, since the kernels form
// that sum in int.
#pragma once

#include <algorithm>

#include "lib/cpu/common.h"

namespace trela {

constexpr int kMaxKernelSize = 256;  // kernel coordinates are uint8

struct ConvWeight {
  int OC, IC;
  int W_nnz;        // entries of W_val, W_idx_X and W_idx_Y
  int stored;       // W_idx_OC[OC]
  int end;          // one past the furthest position any group reaches; <= W_nnz
  int64_t grouped;  // positions the groups cover in all; above `stored` where channels share positions
};

ConvWeight check_conv_weight_offsets(const InArray<int32_t>& W_idx_OC, const InArray<int16_t>& W_idx_IC,
                                     const InArray<uint8_t>& W_idx_X, const InArray<uint8_t>& W_idx_Y,
                                     const InArray<float>& W_val, int OC, int IC);

ConvWeight check_conv_weight(const InArray<int32_t>& W_idx_OC, const InArray<int16_t>& W_idx_IC,
                             const InArray<uint8_t>& W_idx_X, const InArray<uint8_t>& W_idx_Y,
                             const InArray<float>& W_val, int OC, int IC, int K, const char* K_name = "kernel_size");

// K in 1..256; `name` is the argument that carries it ("kernel_size", "K").
void check_kernel_size(int K, const char* name);

void check_padding(int padding);

// The weight rule of a convolution call, the same for both families: the
// kernel size, the weight (check_conv_weight), then the padding, so one
// malformed call gets the same first error whatever its layout.
ConvWeight check_conv_weight_and_padding(const InArray<int32_t>& W_idx_OC, const InArray<int16_t>& W_idx_IC,
                                         const InArray<uint8_t>& W_idx_X, const InArray<uint8_t>& W_idx_Y,
                                         const InArray<float>& W_val, int OC, int IC, int kernel_size, int padding);

// `axis` names the input side for the message, e.g. "M = X.shape[1]".
int conv_output_side(int size, int K, int padding, int stride, const char* axis);

// Calls f(oc, begin, end) for every output channel with the absolute range
// [begin, end) that its groups cover, on a weight that passed the checks.
template <class F>
void for_each_channel_range(const int32_t* W_idx_OC, const int16_t* W_idx_IC, int OC, int IC, F f) {
  for (int oc = 0; oc < OC; ++oc) {
    const int64_t begin = W_idx_OC[oc];
    f(oc, begin, begin + W_idx_IC[int64_t(oc) * (IC + 1) + IC]);
  }
}

// ---------------------------------------------------------------------------
// The bindings of both families' passes. Their kernels take the same
// arguments in the same order; a family differs in where the axes of X and
// of the output sit, which its check reads.
// ---------------------------------------------------------------------------
struct ConvDims {
  int B, IC, OC, M, N, K, W_nnz, padding;
};

// A family's checks of one call: X, the weight over the output channels of
// `out` (O or dLdO, named `out_name`), and `out`'s shape by the output-size
// rule of `stride`. Runs check_conv_weight_and_padding.
using ConvCheck = ConvDims (*)(const InArray<float>& X, const InArray<int32_t>& W_idx_OC,
                               const InArray<int16_t>& W_idx_IC, const InArray<uint8_t>& W_idx_X,
                               const InArray<uint8_t>& W_idx_Y, const InArray<float>& W_val, const py::array& out,
                               const char* out_name, int kernel_size, int padding, int stride);

struct ConvFamily {
  ConvCheck check;
  const char* dLdX_layout;  // dLdX has X's shape, e.g. "(IC, M, N, B) like X"
};

using ConvForwardKernel = void (*)(int, int, int, int, int, int, int, int, float*, int*, int16_t*, uint8_t*, uint8_t*,
                                   float*, float*);
using ConvBackwardKernel = void (*)(int, int, int, int, int, int, int, int, float*, int*, int16_t*, uint8_t*, uint8_t*,
                                    float*, float*, float*, float*);

void conv_forward_binding(const ConvFamily& family, ConvForwardKernel kernel, int stride, const In<float>& X,
                          const In<int32_t>& W_idx_OC, const In<int16_t>& W_idx_IC, const In<uint8_t>& W_idx_X,
                          const In<uint8_t>& W_idx_Y, const In<float>& W_val, const Out<float>& O,
                          const IntArg& kernel_size, const IntArg& padding);

void conv_backward_binding(const ConvFamily& family, ConvBackwardKernel kernel, int stride, const In<float>& X,
                           const In<int32_t>& W_idx_OC, const In<int16_t>& W_idx_IC, const In<uint8_t>& W_idx_X,
                           const In<uint8_t>& W_idx_Y, const In<float>& W_val, const In<float>& dLdO,
                           const Out<float>& dLdX, const Out<float>& dLdW_val, const IntArg& kernel_size,
                           const IntArg& padding);

// Kernel geometry, in the kernels' int arithmetic (the bindings have checked
// the sizes with conv_output_side).

// Exact halves toward minus and plus infinity: the stride-2 bounds take odd
// arguments of either sign, where a truncating division is one off and
// reaches a row or column outside the image.
template <class I>
inline I floor_half(I a) {
  return a >= 0 ? a / 2 : -((1 - a) / 2);
}
template <class I>
inline I ceil_half(I a) {
  return -floor_half(-a);
}

// Output side along one axis at stride S; <= 0 means no position.
template <int S>
inline int output_side(int size, int K, int padding) {
  const int padded_span = size + 2 * padding - K;
  return S == 1 ? padded_span + 1 : floor_half(padded_span) + 1;
}

// The output positions o in [begin, end) along one axis whose input position
// S·o − pd lies in [0, size), with pd = padding − kernel coordinate. Positions
// that would read the padding are skipped instead of multiplied by zero.
template <int S>
inline Span conv_window(int pd, int size, int out) {
  if (S == 1) return {std::max(pd, 0), std::min(pd + size, out)};
  return {std::max(0, ceil_half(pd)), std::min(out, floor_half(size - 1 + pd) + 1)};
}

}  // namespace trela
