#include "reference.h"

#include <algorithm>

namespace {

using ref::In;
using ref::Out;

// Batch-innermost convolution at stride S over the five-array weight: every
// output position (po, qo) reads input (S·po + i − padding, S·qo + j −
// padding) when that lies inside the image. OM and ON come from the shape of
// the output the test passes, which it sizes by its own formula.

// O[oc, po, qo, b] += Σ v · X[ic, px, qx, b], one fused step per nonzero in
// the order (input channel, stored position).
void conv2d_forward(int S, In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC, In<uint8_t> W_idx_X,
                    In<uint8_t> W_idx_Y, In<float> W_val, Out<float> O, int padding) {
  const int IC = X.shape(0), M = X.shape(1), N = X.shape(2), B = X.shape(3);
  const int OC = O.shape(0), OM = O.shape(1), ON = O.shape(2);
  auto x = X.unchecked<4>();
  auto off = W_idx_OC.unchecked<1>();
  auto rel = W_idx_IC.unchecked<1>();
  auto ki = W_idx_X.unchecked<1>();
  auto kj = W_idx_Y.unchecked<1>();
  auto val = W_val.unchecked<1>();
  auto o = O.mutable_unchecked<4>();
  for (int oc = 0; oc < OC; ++oc)
    for (int ic = 0; ic < IC; ++ic)
      for (int si = off(oc) + rel(oc * (IC + 1) + ic); si < off(oc) + rel(oc * (IC + 1) + ic + 1); ++si)
        for (int po = 0; po < OM; ++po)
          for (int qo = 0; qo < ON; ++qo) {
            const int px = S * po + ki(si) - padding, qx = S * qo + kj(si) - padding;
            if (px < 0 || px >= M || qx < 0 || qx >= N) continue;
            for (int b = 0; b < B; ++b) o(oc, po, qo, b) = std::fma(val(si), x(ic, px, qx, b), o(oc, po, qo, b));
          }
}

// dLdX[ic, px, qx, b] += v · dLdO[oc, po, qo, b] in the order (output
// channel, stored position). The gradient of nonzero si is accumulated over
// its window as eight lane sums (samples of whole groups of eight, lane b mod
// 8) and a sequential sum of the remaining samples, reduced halves-first with
// the tail added last; it lands in a zeroed private array, which is then
// added into dLdW_val entry by entry, up to the stored count or the furthest
// position a group reaches, whichever is further. Entries past that stay as
// they are.
void conv2d_backward(int S, In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC, In<uint8_t> W_idx_X,
                     In<uint8_t> W_idx_Y, In<float> W_val, In<float> dLdO, Out<float> dLdX, Out<float> dLdW_val,
                     int padding) {
  const int IC = X.shape(0), M = X.shape(1), N = X.shape(2), B = X.shape(3);
  const int OC = dLdO.shape(0), OM = dLdO.shape(1), ON = dLdO.shape(2);
  const int W_nnz = W_val.shape(0);
  auto x = X.unchecked<4>();
  auto off = W_idx_OC.unchecked<1>();
  auto rel = W_idx_IC.unchecked<1>();
  auto ki = W_idx_X.unchecked<1>();
  auto kj = W_idx_Y.unchecked<1>();
  auto val = W_val.unchecked<1>();
  auto g = dLdO.unchecked<4>();
  auto dx = dLdX.mutable_unchecked<4>();
  auto dw = dLdW_val.mutable_unchecked<1>();
  std::vector<float> priv(W_nnz, 0.0f);
  const int whole = B / 8 * 8;
  for (int oc = 0; oc < OC; ++oc)
    for (int ic = 0; ic < IC; ++ic)
      for (int si = off(oc) + rel(oc * (IC + 1) + ic); si < off(oc) + rel(oc * (IC + 1) + ic + 1); ++si) {
        float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        float tail = 0.0f;
        for (int po = 0; po < OM; ++po)
          for (int qo = 0; qo < ON; ++qo) {
            const int px = S * po + ki(si) - padding, qx = S * qo + kj(si) - padding;
            if (px < 0 || px >= M || qx < 0 || qx >= N) continue;
            for (int b = 0; b < B; ++b) {
              dx(ic, px, qx, b) = std::fma(val(si), g(oc, po, qo, b), dx(ic, px, qx, b));
              if (b < whole)
                lanes[b % 8] = std::fma(g(oc, po, qo, b), x(ic, px, qx, b), lanes[b % 8]);
              else
                tail = std::fma(g(oc, po, qo, b), x(ic, px, qx, b), tail);
            }
          }
        priv[si] = ref::add(priv[si], ref::add(ref::lane_sum_halves(lanes), tail));
      }
  int reach = off(OC);
  for (int oc = 0; oc < OC; ++oc) reach = std::max(reach, off(oc) + rel(oc * (IC + 1) + IC));
  for (int k = 0; k < reach; ++k) dw(k) = ref::add(dw(k), priv[k]);
}

void conv2d_forward_stride_1(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC, In<uint8_t> W_idx_X,
                             In<uint8_t> W_idx_Y, In<float> W_val, Out<float> O, int padding) {
  conv2d_forward(1, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, O, padding);
}
void conv2d_forward_stride_2(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC, In<uint8_t> W_idx_X,
                             In<uint8_t> W_idx_Y, In<float> W_val, Out<float> O, int padding) {
  conv2d_forward(2, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, O, padding);
}
void conv2d_backward_stride_1(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC, In<uint8_t> W_idx_X,
                              In<uint8_t> W_idx_Y, In<float> W_val, In<float> dLdO, Out<float> dLdX,
                              Out<float> dLdW_val, int padding) {
  conv2d_backward(1, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, dLdX, dLdW_val, padding);
}
void conv2d_backward_stride_2(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC, In<uint8_t> W_idx_X,
                              In<uint8_t> W_idx_Y, In<float> W_val, In<float> dLdO, Out<float> dLdX,
                              Out<float> dLdW_val, int padding) {
  conv2d_backward(2, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, dLdX, dLdW_val, padding);
}

// Dense (OC, IC, K, K) to the five arrays: pairs in (oc, ic) order, kernel
// positions row-major, storing what is < 0 or > 0.
void sparsify_conv2d(int OC, int IC, int K, In<float> W, Out<int> W_idx_OC, Out<int16_t> W_idx_IC, Out<uint8_t> W_idx_X,
                     Out<uint8_t> W_idx_Y, Out<float> W_val) {
  const float* w = W.data();
  int* off = W_idx_OC.mutable_data();
  int16_t* rel = W_idx_IC.mutable_data();
  uint8_t* ki = W_idx_X.mutable_data();
  uint8_t* kj = W_idx_Y.mutable_data();
  float* val = W_val.mutable_data();
  int n = 0;
  off[0] = 0;
  for (int oc = 0; oc < OC; ++oc) {
    const int first = n;
    rel[oc * (IC + 1)] = 0;
    for (int ic = 0; ic < IC; ++ic) {
      for (int x = 0; x < K; ++x)
        for (int y = 0; y < K; ++y) {
          const float v = w[((oc * IC + ic) * K + x) * K + y];
          if (v < 0.0f || v > 0.0f) {
            ki[n] = x;
            kj[n] = y;
            val[n] = v;
            ++n;
          }
        }
      rel[oc * (IC + 1) + ic + 1] = static_cast<int16_t>(n - first);
    }
    off[oc + 1] = n;
  }
}

// Stored values assigned at their positions, later entries of a pair last.
void densify_conv2d(int OC, int IC, int K, Out<float> W, In<int> W_idx_OC, In<int16_t> W_idx_IC, In<uint8_t> W_idx_X,
                    In<uint8_t> W_idx_Y, In<float> W_val) {
  float* w = W.mutable_data();
  auto off = W_idx_OC.unchecked<1>();
  auto rel = W_idx_IC.unchecked<1>();
  auto ki = W_idx_X.unchecked<1>();
  auto kj = W_idx_Y.unchecked<1>();
  auto val = W_val.unchecked<1>();
  for (int oc = 0; oc < OC; ++oc)
    for (int ic = 0; ic < IC; ++ic)
      for (int si = off(oc) + rel(oc * (IC + 1) + ic); si < off(oc) + rel(oc * (IC + 1) + ic + 1); ++si)
        w[((oc * IC + ic) * K + ki(si)) * K + kj(si)] = val(si);
}

// The entries whose mask is not 0, in stored order, with offsets counted anew.
void further_sparsify_conv2d(int OC, int IC, In<int> W_idx_OC, In<int16_t> W_idx_IC, In<uint8_t> W_idx_X,
                             In<uint8_t> W_idx_Y, In<float> W_val, Out<int> W_idx_OC_new, Out<int16_t> W_idx_IC_new,
                             Out<uint8_t> W_idx_X_new, Out<uint8_t> W_idx_Y_new, Out<float> W_val_new, In<int> mask) {
  auto off = W_idx_OC.unchecked<1>();
  auto rel = W_idx_IC.unchecked<1>();
  auto ki = W_idx_X.unchecked<1>();
  auto kj = W_idx_Y.unchecked<1>();
  auto val = W_val.unchecked<1>();
  auto keep = mask.unchecked<1>();
  int* off_new = W_idx_OC_new.mutable_data();
  int16_t* rel_new = W_idx_IC_new.mutable_data();
  uint8_t* ki_new = W_idx_X_new.mutable_data();
  uint8_t* kj_new = W_idx_Y_new.mutable_data();
  float* val_new = W_val_new.mutable_data();
  int n = 0;
  off_new[0] = 0;
  for (int oc = 0; oc < OC; ++oc) {
    const int first = n;
    rel_new[oc * (IC + 1)] = 0;
    for (int ic = 0; ic < IC; ++ic) {
      for (int si = off(oc) + rel(oc * (IC + 1) + ic); si < off(oc) + rel(oc * (IC + 1) + ic + 1); ++si)
        if (keep(si) != 0) {
          ki_new[n] = ki(si);
          kj_new[n] = kj(si);
          val_new[n] = val(si);
          ++n;
        }
      rel_new[oc * (IC + 1) + ic + 1] = static_cast<int16_t>(n - first);
    }
    off_new[oc + 1] = n;
  }
}

}  // namespace

TRELA_REFERENCE(sparse_conv2d) {
  m.def("conv2d_forward_stride_1", &conv2d_forward_stride_1);
  m.def("conv2d_forward_stride_2", &conv2d_forward_stride_2);
  m.def("conv2d_backward_stride_1", &conv2d_backward_stride_1);
  m.def("conv2d_backward_stride_2", &conv2d_backward_stride_2);
  m.def("sparsify_conv2d", &sparsify_conv2d);
  m.def("densify_conv2d", &densify_conv2d);
  m.def("further_sparsify_conv2d", &further_sparsify_conv2d);
}
