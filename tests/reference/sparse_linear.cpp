#include "reference.h"

namespace {

using ref::In;
using ref::Out;

// O[i, b] += Σ_k W_val[k] · X[W_idx_M[k], b], one fused step per nonzero in
// ascending position.
void sparse_linear_forward(In<float> X, In<int> W_idx_N, In<int> W_idx_M, In<float> W_val, Out<float> O) {
  const int M = X.shape(0), B = X.shape(1), N = O.shape(0);
  (void)M;
  auto x = X.unchecked<2>();
  auto off = W_idx_N.unchecked<1>();
  auto col = W_idx_M.unchecked<1>();
  auto val = W_val.unchecked<1>();
  auto o = O.mutable_unchecked<2>();
  for (int i = 0; i < N; ++i)
    for (int k = off(i); k < off(i + 1); ++k)
      for (int b = 0; b < B; ++b) o(i, b) = std::fma(val(k), x(col(k), b), o(i, b));
}

// dLdX[m, b] += W_val[k] · dLdO[i, b] in ascending row order; dLdW_val[k] is
// the dot product of dLdO row i and X row m, accumulated as eight lane sums
// over whole groups of eight items, reduced halves-first, plus the sequential
// sum over the remaining items.
void sparse_linear_backward(In<float> X, In<int> W_idx_N, In<int> W_idx_M, In<float> W_val, In<float> dLdO,
                            Out<float> dLdX, Out<float> dLdW_val) {
  const int B = X.shape(1), N = dLdO.shape(0);
  auto x = X.unchecked<2>();
  auto off = W_idx_N.unchecked<1>();
  auto col = W_idx_M.unchecked<1>();
  auto val = W_val.unchecked<1>();
  auto g = dLdO.unchecked<2>();
  auto dx = dLdX.mutable_unchecked<2>();
  auto dw = dLdW_val.mutable_unchecked<1>();
  const int whole = B / 8 * 8;
  for (int i = 0; i < N; ++i) {
    for (int k = off(i); k < off(i + 1); ++k) {
      const int m = col(k);
      for (int b = 0; b < B; ++b) dx(m, b) = std::fma(val(k), g(i, b), dx(m, b));
      float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
      for (int b = 0; b < whole; ++b) lanes[b % 8] = std::fma(g(i, b), x(m, b), lanes[b % 8]);
      float tail = 0.0f;
      for (int b = whole; b < B; ++b) tail = std::fma(g(i, b), x(m, b), tail);
      dw(k) = ref::add(ref::lane_sum_halves(lanes), tail);
    }
  }
}

}  // namespace

TRELA_REFERENCE(sparse_linear) {
  m.def("sparse_linear_forward", &sparse_linear_forward);
  m.def("sparse_linear_backward", &sparse_linear_backward);
}
