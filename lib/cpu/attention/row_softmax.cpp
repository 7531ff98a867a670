// Softmax over the entries of each row of a sparse score matrix, and its
// backward pass, for b value segments that share one CSR row structure (the
// (batch, head) slices of an attention pattern). Only the entries are
// stored, so memory grows with them, never with the square of the length.

#include "lib/cpu/attention/row_softmax.h"

#include <omp.h>

#include <cmath>
#include <cstdint>
#include <cstring>

using trela::kLanes;
using trela::Span;
using trela::static_split;
using trela::whole_lanes;

namespace {

// Entries below which a call runs on one thread: starting a team costs
// about as much as exponentials of a few thousand entries.
constexpr int64_t kMinWork = int64_t(1) << 14;

// exp(x) by range reduction x = n ln 2 + t, |t| <= ln 2 / 2, and a degree-7
// polynomial in t (relative error below 2 ulp). The scalar form repeats the
// vector steps one by one, so an entry's result does not depend on whether
// it falls in a group of eight or in the tail. Below kExpLow the result
// underflows and is 0; above kExpHigh (never reached by x - max) it
// saturates. A NaN passes through every step and stays NaN.
constexpr float kExpLow = -87.33654f;
constexpr float kExpHigh = 88.0f;
constexpr float kLog2e = 1.44269504088896341f;
constexpr float kLn2High = 0.693359375f;
constexpr float kLn2Low = -2.12194440e-4f;
constexpr float kC6 = 1.9875691500e-4f;
constexpr float kC5 = 1.3981999507e-3f;
constexpr float kC4 = 8.3334519073e-3f;
constexpr float kC3 = 4.1665795894e-2f;
constexpr float kC2 = 1.6666665459e-1f;
constexpr float kC1 = 5.0000001201e-1f;

inline __m256 exp_lanes(__m256 x) {
  const __m256 low = _mm256_set1_ps(kExpLow);
  // max and min return their second operand when either is NaN.
  const __m256 c = _mm256_min_ps(_mm256_set1_ps(kExpHigh), _mm256_max_ps(low, x));
  const __m256 n =
      _mm256_round_ps(_mm256_mul_ps(c, _mm256_set1_ps(kLog2e)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 t = _mm256_fmadd_ps(n, _mm256_set1_ps(-kLn2High), c);
  t = _mm256_fmadd_ps(n, _mm256_set1_ps(-kLn2Low), t);
  __m256 y = _mm256_set1_ps(kC6);
  y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(kC5));
  y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(kC4));
  y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(kC3));
  y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(kC2));
  y = _mm256_fmadd_ps(y, t, _mm256_set1_ps(kC1));
  y = _mm256_fmadd_ps(y, _mm256_mul_ps(t, t), t);
  y = _mm256_add_ps(y, _mm256_set1_ps(1.0f));
  const __m256i bits = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  y = _mm256_mul_ps(y, _mm256_castsi256_ps(bits));
  // Strictly below the floor: exact zero, as the true value rounds there.
  return _mm256_andnot_ps(_mm256_cmp_ps(x, low, _CMP_LT_OQ), y);
}

// exp_lanes one entry at a time, step for step.
inline float exp_one(float x) {
  if (std::isnan(x)) return x + 0.0f;  // quieted, as the vector steps pass it on
  const float lowered = kExpLow > x ? kExpLow : x;
  const float c = kExpHigh < lowered ? kExpHigh : lowered;
  const float n = std::nearbyint(c * kLog2e);
  float t = std::fma(n, -kLn2High, c);
  t = std::fma(n, -kLn2Low, t);
  float y = kC6;
  y = std::fma(y, t, kC5);
  y = std::fma(y, t, kC4);
  y = std::fma(y, t, kC3);
  y = std::fma(y, t, kC2);
  y = std::fma(y, t, kC1);
  y = std::fma(y, t * t, t);
  y = y + 1.0f;
  const uint32_t bits = static_cast<uint32_t>(static_cast<int>(n) + 127) << 23;
  float power;
  std::memcpy(&power, &bits, sizeof power);
  y = y * power;
  return x < kExpLow ? 0.0f : y;
}

// The largest of eight lanes; max is exact, so the order does not matter.
inline float max_of_lanes(__m256 v) {
  alignas(32) float lanes[kLanes];
  _mm256_store_ps(lanes, v);
  float m = lanes[0];
  for (int l = 1; l < kLanes; ++l) m = lanes[l] > m ? lanes[l] : m;
  return m;
}

// P[begin..end) = softmax(scale · S[begin..end)): x = scale · S, the row's
// largest x subtracted before the exponential so none overflows, the
// exponentials summed in eight lanes over the whole groups (reduced in
// neighbouring pairs) and then the tail in ascending order, each divided by
// that sum. P holds x, then the exponentials, between the passes.
void softmax_row(int begin, int end, float scale, const float* S, float* P) {
  if (begin == end) return;
  const int vend = whole_lanes(begin, end);
  const __m256 scale8 = _mm256_set1_ps(scale);
  __m256 max8 = _mm256_set1_ps(-INFINITY);
  int k = begin;
  for (; k < vend; k += kLanes) {
    const __m256 x = _mm256_mul_ps(_mm256_loadu_ps(S + k), scale8);
    _mm256_storeu_ps(P + k, x);
    max8 = _mm256_max_ps(x, max8);
  }
  float max = max_of_lanes(max8);
  for (; k < end; ++k) {
    P[k] = S[k] * scale;
    max = P[k] > max ? P[k] : max;
  }

  const __m256 max_lanes = _mm256_set1_ps(max);
  __m256 sum8 = _mm256_setzero_ps();
  for (k = begin; k < vend; k += kLanes) {
    const __m256 e = exp_lanes(_mm256_sub_ps(_mm256_loadu_ps(P + k), max_lanes));
    _mm256_storeu_ps(P + k, e);
    sum8 = trela::add_ordered(sum8, e);
  }
  float sum = trela::reduce_lanes_pairs(sum8);
  for (; k < end; ++k) {
    P[k] = exp_one(P[k] - max);
    sum = trela::add_ordered(sum, P[k]);
  }

  const __m256 sum_lanes = _mm256_set1_ps(sum);
  for (k = begin; k < vend; k += kLanes) _mm256_storeu_ps(P + k, _mm256_div_ps(_mm256_loadu_ps(P + k), sum_lanes));
  for (; k < end; ++k) P[k] = P[k] / sum;
}

// dLdS[begin..end) = scale · (P · (dLdP − t)) with t = Σ P · dLdP, fused
// steps in eight lanes over the whole groups (reduced in neighbouring pairs),
// then the tail's fused steps in ascending order.
void softmax_backward_row(int begin, int end, float scale, const float* P, const float* dLdP, float* dLdS) {
  if (begin == end) return;
  const int vend = whole_lanes(begin, end);
  __m256 t8 = _mm256_setzero_ps();
  int k = begin;
  for (; k < vend; k += kLanes) t8 = _mm256_fmadd_ps(_mm256_loadu_ps(P + k), _mm256_loadu_ps(dLdP + k), t8);
  float t = trela::reduce_lanes_pairs(t8);
  for (; k < end; ++k) t = std::fma(P[k], dLdP[k], t);

  const __m256 t_lanes = _mm256_set1_ps(t), scale8 = _mm256_set1_ps(scale);
  for (k = begin; k < vend; k += kLanes) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(dLdP + k), t_lanes);
    _mm256_storeu_ps(dLdS + k, _mm256_mul_ps(_mm256_mul_ps(_mm256_loadu_ps(P + k), d), scale8));
  }
  for (; k < end; ++k) dLdS[k] = (P[k] * (dLdP[k] - t)) * scale;
}

// Calls row(begin, end) with the entry range of every row of every segment.
// The (segment, row) pairs are collapsed into one index split statically,
// one writer per row, so results do not depend on the thread count.
template <class Row>
void for_each_row(int b, int p, int nnz, const int* row_offsets, Row row) {
  if (b <= 0 || p <= 0) return;
  const int n = static_cast<int>(static_cast<uint32_t>(b) * static_cast<uint32_t>(p));
#pragma omp parallel num_threads(trela::team_threads(int64_t(b) * nnz, kMinWork))
  {
    const Span pairs = static_split(n, omp_get_num_threads(), omp_get_thread_num());
    for (int zi = pairs.begin; zi < pairs.end; ++zi) {
      const int z = zi / p;
      const int i = zi - z * p;
      const int base = z * nnz;
      row(base + row_offsets[i], base + row_offsets[i + 1]);
    }
  }
}

}  // namespace

// b segments of nnz values (S, P: (b, nnz)) sharing the p + 1 row offsets;
// P overwritten on every entry of every row, the slots past row_offsets[p]
// left alone; rows split over the team as for_each_row does. Caller
// guarantees: offsets do not decrease and stay in [0, nnz],
// b·nnz and b·p below 2^31.
void row_softmax(int b, int p, int nnz, float scale, float* S, int* row_offsets, float* P) {
  for_each_row(b, p, nnz, row_offsets, [&](int begin, int end) { softmax_row(begin, end, scale, S, P); });
}

// The backward pass of row_softmax: P its result, dLdP the gradient of P,
// dLdS (overwritten like P) the gradient of S. Same layout, split and
// guarantees as row_softmax.
void row_softmax_backward(int b, int p, int nnz, float scale, float* P, float* dLdP, int* row_offsets, float* dLdS) {
  for_each_row(b, p, nnz, row_offsets,
               [&](int begin, int end) { softmax_backward_row(begin, end, scale, P, dLdP, dLdS); });
}

namespace trela {

namespace {

// The row offsets as (p + 1,) with p >= 0, checked against segments of nnz
// entries; returns p.
int checked_rows(const InArray<int>& row_offsets, int nnz, const char* target) {
  require_rank(row_offsets, "row_offsets", 1, "(p + 1,)");
  if (row_offsets.shape(0) == 0) fail_value("row_offsets is empty; it needs p + 1 >= 1 offsets");
  const int p = static_cast<int>(row_offsets.shape(0)) - 1;
  check_offsets(row_offsets.data(), int64_t(p) + 1, "row_offsets", 0, nnz, target);
  return p;
}

}  // namespace

void row_softmax_wrapper(In<float> S_arg, In<int> row_offsets_arg, double scale, Out<float> P) {
  auto S = checked_input(S_arg, "S");
  auto row_offsets = checked_input(row_offsets_arg, "row_offsets");
  auto P_arr = checked_output(P, "P");
  require_rank(S, "S", 2, "(b, nnz)");
  const int b = static_cast<int>(S.shape(0));
  const int nnz = static_cast<int>(S.shape(1));
  require_shape(P_arr, "P", {b, nnz}, "(b, nnz) like S");
  const int p = checked_rows(row_offsets, nnz, "S");
  require_batch_rows_fit(b, p, "S");
  // P is written while S is read, possibly by other threads.
  require_apart(P_arr, "P", {{S, "S"}, {row_offsets, "row_offsets"}});
  row_softmax(b, p, nnz, static_cast<float>(scale), ptr(S), ptr(row_offsets), ptr(P_arr));
}

void row_softmax_backward_wrapper(In<float> P_arg, In<float> dLdP_arg, In<int> row_offsets_arg, double scale,
                                  Out<float> dLdS) {
  auto P = checked_input(P_arg, "P");
  auto dLdP = checked_input(dLdP_arg, "dLdP");
  auto row_offsets = checked_input(row_offsets_arg, "row_offsets");
  auto dLdS_arr = checked_output(dLdS, "dLdS");
  require_rank(P, "P", 2, "(b, nnz)");
  const int b = static_cast<int>(P.shape(0));
  const int nnz = static_cast<int>(P.shape(1));
  require_shape(dLdP, "dLdP", {b, nnz}, "(b, nnz) like P");
  require_shape(dLdS_arr, "dLdS", {b, nnz}, "(b, nnz) like P");
  const int p = checked_rows(row_offsets, nnz, "P");
  require_batch_rows_fit(b, p, "P");
  // dLdS is written while P and dLdP are read, possibly by other threads.
  require_apart(dLdS_arr, "dLdS", {{P, "P"}, {dLdP, "dLdP"}, {row_offsets, "row_offsets"}});
  row_softmax_backward(b, p, nnz, static_cast<float>(scale), ptr(P), ptr(dLdP), ptr(row_offsets), ptr(dLdS_arr));
}

}  // namespace trela
