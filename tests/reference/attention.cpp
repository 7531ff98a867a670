// The attention row softmax and its backward pass, one entry at a time.

#include "reference.h"

namespace {

using ref::In;
using ref::Out;

// x86's max and min: the second operand when the first does not win (so
// when either is NaN).
float max_x86(float a, float b) { return a > b ? a : b; }
float min_x86(float a, float b) { return a < b ? a : b; }

// The exponential the kernel promises: x = n ln 2 + t with n = round(x log2 e)
// (x first clamped to [-87.33654, 88]), t by two fused steps, e^t by Horner's
// rule in fused steps, scaled by 2^n; 0 below -87.33654.
float exp_ref(float x) {
  if (std::isnan(x)) return ref::quieted(x);
  const float c = min_x86(88.0f, max_x86(-87.33654f, x));
  const float n = std::nearbyint(c * 1.44269504088896341f);
  float t = std::fma(n, -0.693359375f, c);
  t = std::fma(n, 2.12194440e-4f, t);
  const float coefficients[] = {1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f, 1.6666665459e-1f,
                                5.0000001201e-1f};
  float y = 1.9875691500e-4f;
  for (float a : coefficients) y = std::fma(y, t, a);
  y = std::fma(y, t * t, t) + 1.0f;
  const float power = std::ldexp(1.0f, static_cast<int>(n));
  return x < -87.33654f ? 0.0f : y * power;
}

// Sum of v[begin..end): eight lane sums over the whole groups of eight from
// begin (lane l takes the entries begin + 8g + l), reduced in neighbouring
// pairs, then the rest added one by one.
template <class Term>
float row_sum(int begin, int end, Term term, bool fused) {
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  const int groups = (end - begin) / 8;
  for (int g = 0; g < groups; ++g)
    for (int l = 0; l < 8; ++l) {
      const int k = begin + 8 * g + l;
      lanes[l] = fused ? term.fma(k, lanes[l]) : ref::add(lanes[l], term.value(k));
    }
  float sum = ref::lane_sum_pairs(lanes);
  for (int k = begin + 8 * groups; k < end; ++k) sum = fused ? term.fma(k, sum) : ref::add(sum, term.value(k));
  return sum;
}

struct Values {
  const float* v;
  float value(int k) const { return v[k]; }
  float fma(int, float) const { return 0; }
};

struct Products {
  const float* a;
  const float* b;
  float value(int) const { return 0; }
  float fma(int k, float acc) const { return std::fma(a[k], b[k], acc); }
};

void row_softmax(In<float> S, In<int> row_offsets, float scale, Out<float> P) {
  const int b = S.shape(0), nnz = S.shape(1), p = row_offsets.shape(0) - 1;
  const int* off = row_offsets.data();
  float* out = ref::out_ptr(P);
  for (int z = 0; z < b; ++z)
    for (int i = 0; i < p; ++i) {
      const int begin = z * nnz + off[i], end = z * nnz + off[i + 1];
      if (begin == end) continue;
      float max = -INFINITY;
      for (int k = begin; k < end; ++k) max = max_x86(S.data()[k] * scale, max);
      for (int k = begin; k < end; ++k) out[k] = exp_ref(S.data()[k] * scale - max);
      const float sum = row_sum(begin, end, Values{out}, false);
      for (int k = begin; k < end; ++k) out[k] = out[k] / sum;
    }
}

void row_softmax_backward(In<float> P, In<float> dLdP, In<int> row_offsets, float scale, Out<float> dLdS) {
  const int b = P.shape(0), nnz = P.shape(1), p = row_offsets.shape(0) - 1;
  const int* off = row_offsets.data();
  float* out = ref::out_ptr(dLdS);
  for (int z = 0; z < b; ++z)
    for (int i = 0; i < p; ++i) {
      const int begin = z * nnz + off[i], end = z * nnz + off[i + 1];
      const float t = row_sum(begin, end, Products{P.data(), dLdP.data()}, true);
      for (int k = begin; k < end; ++k) out[k] = (P.data()[k] * (dLdP.data()[k] - t)) * scale;
    }
}

}  // namespace

TRELA_REFERENCE(attention) {
  m.def("row_softmax", &row_softmax);
  m.def("row_softmax_backward", &row_softmax_backward);
}
