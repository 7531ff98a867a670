#include "reference.h"

namespace {

using ref::In;
using ref::Out;

// Input position of output position o for kernel coordinate k.
int input_of(int o, int k, int padding, int stride) { return stride * o + k - padding; }

// The output positions o in [0, out) whose input position lies in [0, size):
// one run [first, first + count) along an axis.
void valid_run(int out, int size, int k, int padding, int stride, int& first, int& count) {
  first = 0;
  count = 0;
  for (int o = 0; o < out; ++o) {
    const int x = input_of(o, k, padding, stride);
    if (x >= 0 && x < size) {
      if (count == 0) first = o;
      ++count;
    }
  }
}

// O[b, oc, p, q] += Σ v · X[b, ic, p + i - padding, q + j - padding], one
// fused step per nonzero, input channel ascending, nonzeros in stored order.
void conv2d_over_on_forward(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC, In<uint8_t> W_idx_X,
                            In<uint8_t> W_idx_Y, In<float> W_val, Out<float> O, int kernel_size, int padding) {
  (void)kernel_size;
  const int B = X.shape(0), IC = X.shape(1), M = X.shape(2), N = X.shape(3);
  const int OC = O.shape(1), OM = O.shape(2), ON = O.shape(3);
  auto x = X.unchecked<4>();
  auto oc_off = W_idx_OC.unchecked<1>();
  auto ic_off = W_idx_IC.unchecked<1>();
  auto wi = W_idx_X.unchecked<1>();
  auto wj = W_idx_Y.unchecked<1>();
  auto wv = W_val.unchecked<1>();
  auto o = O.mutable_unchecked<4>();
  for (int b = 0; b < B; ++b)
    for (int oc = 0; oc < OC; ++oc)
      for (int ic = 0; ic < IC; ++ic) {
        const int begin = oc_off(oc) + ic_off(oc * (IC + 1) + ic);
        const int end = oc_off(oc) + ic_off(oc * (IC + 1) + ic + 1);
        for (int si = begin; si < end; ++si)
          for (int p = 0; p < OM; ++p)
            for (int q = 0; q < ON; ++q) {
              const int px = input_of(p, wi(si), padding, 1), qx = input_of(q, wj(si), padding, 1);
              if (px < 0 || px >= M || qx < 0 || qx >= N) continue;
              o(b, oc, p, q) = std::fma(wv(si), x(b, ic, px, qx), o(b, oc, p, q));
            }
      }
}

// Backward at stride 1 or 2. dLdX[b, ic, px, qx] += v · dLdO[b, oc, p, q],
// output channel ascending, nonzeros in stored order. For each nonzero and
// sample the weight gradient is accumulated row by row: the first whole
// groups of eight columns of the nonzero's column run into eight lane sums
// (column k of the run into lane k mod 8), the remaining columns into one
// sequential sum; the lanes are reduced neighbours first, the sequential sum
// added last, and the per-sample results are added into dLdW_val for
// b = 0, 1, ... in turn.
void conv2d_over_on_backward(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC, In<uint8_t> W_idx_X,
                             In<uint8_t> W_idx_Y, In<float> W_val, In<float> dLdO, Out<float> dLdX, Out<float> dLdW_val,
                             int kernel_size, int padding, int stride) {
  (void)kernel_size;
  const int B = X.shape(0), IC = X.shape(1), M = X.shape(2), N = X.shape(3);
  const int OC = dLdO.shape(1), OM = dLdO.shape(2), ON = dLdO.shape(3);
  auto x = X.unchecked<4>();
  auto oc_off = W_idx_OC.unchecked<1>();
  auto ic_off = W_idx_IC.unchecked<1>();
  auto wi = W_idx_X.unchecked<1>();
  auto wj = W_idx_Y.unchecked<1>();
  auto wv = W_val.unchecked<1>();
  auto g = dLdO.unchecked<4>();
  auto dx = dLdX.mutable_unchecked<4>();
  auto dw = dLdW_val.mutable_unchecked<1>();
  for (int b = 0; b < B; ++b)
    for (int ic = 0; ic < IC; ++ic)
      for (int oc = 0; oc < OC; ++oc) {
        const int begin = oc_off(oc) + ic_off(oc * (IC + 1) + ic);
        const int end = oc_off(oc) + ic_off(oc * (IC + 1) + ic + 1);
        for (int si = begin; si < end; ++si) {
          const int i = wi(si), j = wj(si);
          const float v = wv(si);
          int p_first, p_count, q_first, q_count;
          valid_run(OM, M, i, padding, stride, p_first, p_count);
          valid_run(ON, N, j, padding, stride, q_first, q_count);
          const int whole = q_count / 8 * 8;
          float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
          float tail = 0.0f;
          for (int p = p_first; p < p_first + p_count; ++p) {
            const int px = input_of(p, i, padding, stride);
            for (int k = 0; k < q_count; ++k) {
              const int q = q_first + k;
              const int qx = input_of(q, j, padding, stride);
              const float o = g(b, oc, p, q);
              dx(b, ic, px, qx) = std::fma(v, o, dx(b, ic, px, qx));
              if (k < whole)
                lanes[k % 8] = std::fma(o, x(b, ic, px, qx), lanes[k % 8]);
              else
                tail = std::fma(o, x(b, ic, px, qx), tail);
            }
          }
          dw(si) = ref::add(dw(si), ref::add(ref::lane_sum_pairs(lanes), tail));
        }
      }
}

}  // namespace

TRELA_REFERENCE(sparse_conv2d_over_on) {
  m.def("conv2d_over_on_forward", &conv2d_over_on_forward);
  m.def("conv2d_over_on_backward", &conv2d_over_on_backward);
}
