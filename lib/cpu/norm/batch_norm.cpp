// The passes of batch normalization over a channel-major (C, L) array, where
// torch's own batch norm takes a batch-innermost activation as (1, C, L, 1)
// and runs its contiguous path: fwd + bwd of (32, 256, 16, 16) took 4.3 ms
// on one thread there against 2.4 ms for a channels_last tensor.
//
// Sums run in double, eight lanes of float widened to two groups of four,
// over the row in order, so a channel's sums do not depend on the number of
// threads (channels are split among them, one writer per row).

#include "lib/cpu/norm/batch_norm.h"

#include <immintrin.h>
#include <omp.h>

#include <cmath>
#include <cstdint>
#include <utility>

using trela::kLanes;
using trela::Span;
using trela::static_split;

namespace {

// Values below which a call runs on one thread.
constexpr int64_t kMinWork = int64_t(1) << 16;

inline double lanes_sum(__m256d lo, __m256d hi) {
  const __m256d s = _mm256_add_pd(lo, hi);
  const __m128d h = _mm_add_pd(_mm256_castpd256_pd128(s), _mm256_extractf128_pd(s, 1));
  return _mm_cvtsd_f64(_mm_add_sd(h, _mm_unpackhi_pd(h, h)));
}

template <class F>
void for_channels(int C, int64_t L, F f) {
#pragma omp parallel num_threads(trela::team_threads(int64_t(C) * L, kMinWork))
  {
    const Span span = static_split(C, omp_get_num_threads(), omp_get_thread_num());
    for (int c = span.begin; c < span.end; ++c) f(c);
  }
}

}  // namespace

// sum_x[c] = Σ X[c, :], and, where Y is given, sum_xy[c] = Σ X[c, :]·(Y[c, :]
// − m[c]): centred in double before the product, so a large mean does not
// cancel the sum's digits away.
void channel_sums(int C, int64_t L, const float* X, const float* Y, const float* m, float* sum_x, float* sum_xy) {
  const int64_t whole = L - L % kLanes;
  for_channels(C, L, [&](int c) {
    const float* x = X + int64_t(c) * L;
    const float* y = Y ? Y + int64_t(c) * L : nullptr;
    const double mc = Y ? double(m[c]) : 0.0;
    const __m256d mv = _mm256_set1_pd(mc);
    __m256d s0 = _mm256_setzero_pd(), s1 = s0, p0 = s0, p1 = s0;
    for (int64_t l = 0; l < whole; l += kLanes) {
      const __m256 v = _mm256_loadu_ps(x + l);
      const __m256d lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v)), hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
      s0 = _mm256_add_pd(s0, lo);
      s1 = _mm256_add_pd(s1, hi);
      if (y) {
        const __m256 w = _mm256_loadu_ps(y + l);
        p0 = _mm256_fmadd_pd(lo, _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(w)), mv), p0);
        p1 = _mm256_fmadd_pd(hi, _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(w, 1)), mv), p1);
      }
    }
    double s = lanes_sum(s0, s1), p = lanes_sum(p0, p1);
    for (int64_t l = whole; l < L; ++l) {
      s += x[l];
      if (y) p += double(x[l]) * (double(y[l]) - mc);
    }
    sum_x[c] = static_cast<float>(s);
    if (y) sum_xy[c] = static_cast<float>(p);
  });
}

// sum_sq[c] = Σ (X[c, :] − mean[c])², the difference and its square in double.
void channel_centered_squares(int C, int64_t L, const float* X, const float* mean, float* sum_sq) {
  const int64_t whole = L - L % kLanes;
  for_channels(C, L, [&](int c) {
    const float* x = X + int64_t(c) * L;
    const __m256d m = _mm256_set1_pd(mean[c]);
    __m256d s0 = _mm256_setzero_pd(), s1 = s0;
    for (int64_t l = 0; l < whole; l += kLanes) {
      const __m256 v = _mm256_loadu_ps(x + l);
      const __m256d lo = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), m);
      const __m256d hi = _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), m);
      s0 = _mm256_fmadd_pd(lo, lo, s0);
      s1 = _mm256_fmadd_pd(hi, hi, s1);
    }
    double s = lanes_sum(s0, s1);
    for (int64_t l = whole; l < L; ++l) {
      const double d = double(x[l]) - double(mean[c]);
      s += d * d;
    }
    sum_sq[c] = static_cast<float>(s);
  });
}

// Z[c, :] = a[c]·(X[c, :] − m[c]) + c[c] (+ b[c]·Y[c, :] where Y is given),
// each step rounded as written: the normalization of a forward pass, and
// the input gradient of a backward pass. The centring comes first: a·x +
// (c − a·m) lost the spread's digits of values far from their mean.
void channel_affine(int C, int64_t L, const float* X, const float* m, const float* a, const float* Y, const float* b,
                    const float* c, float* Z) {
  const int64_t whole = L - L % kLanes;
  for_channels(C, L, [&](int ch) {
    const int64_t at = int64_t(ch) * L;
    const float* x = X + at;
    const float* y = Y ? Y + at : nullptr;
    float* z = Z + at;
    const __m256 mv = _mm256_set1_ps(m[ch]), av = _mm256_set1_ps(a[ch]), cv = _mm256_set1_ps(c[ch]);
    const __m256 bv = _mm256_set1_ps(y ? b[ch] : 0.0f);
    for (int64_t l = 0; l < whole; l += kLanes) {
      __m256 r = _mm256_fmadd_ps(av, _mm256_sub_ps(_mm256_loadu_ps(x + l), mv), cv);
      if (y) r = _mm256_fmadd_ps(bv, _mm256_loadu_ps(y + l), r);
      _mm256_storeu_ps(z + l, r);
    }
    for (int64_t l = whole; l < L; ++l) {
      float r = std::fma(a[ch], x[l] - m[ch], c[ch]);
      if (y) r = std::fma(b[ch], y[l], r);
      z[l] = r;
    }
  });
}

namespace trela {

namespace {

// X as (C, L); returns C and L.
std::pair<int, int64_t> rows_of(const InArray<float>& X) {
  require_rank(X, "X", 2, "(C, L)");
  return {static_cast<int>(X.shape(0)), X.shape(1)};
}

void require_channels(const py::array& a, const char* name, int C) {
  require_shape(a, name, {C}, "(C,) with C = X.shape[0]");
}

// The optional (C, L) operand Y and the per-channel vector that goes with it,
// both checked, where Y is not None; empty arrays else.
struct Optional {
  bool given;
  InArray<float> rows, per_channel;
};

Optional optional_rows(const In<float>& Y_arg, const In<float>& v_arg, const char* v_name, int C, int64_t L) {
  Optional o{!Y_arg.obj.is_none(), {}, {}};
  if (o.given) {
    o.rows = checked_input(Y_arg, "Y");
    o.per_channel = checked_input(v_arg, v_name);
    require_shape(o.rows, "Y", {C, L}, "(C, L) like X");
    require_channels(o.per_channel, v_name, C);
  }
  return o;
}

}  // namespace

void channel_sums_wrapper(In<float> X_arg, In<float> Y_arg, In<float> m_arg, Out<float> sum_x, Out<float> sum_xy) {
  auto X = checked_input(X_arg, "X");
  const auto [C, L] = rows_of(X);
  auto [with_y, Y, m] = optional_rows(Y_arg, m_arg, "m", C, L);
  auto sx = checked_output(sum_x, "sum_x");
  require_channels(sx, "sum_x", C);
  OutArray<float> sxy;
  if (with_y) {
    sxy = checked_output(sum_xy, "sum_xy");
    require_channels(sxy, "sum_xy", C);
    require_apart({{sx, "sum_x"}, {sxy, "sum_xy"}}, {{X, "X"}, {Y, "Y"}, {m, "m"}});
  } else {
    require_apart(sx, "sum_x", {{X, "X"}});
  }
  channel_sums(C, L, ptr(X), with_y ? ptr(Y) : nullptr, with_y ? ptr(m) : nullptr, ptr(sx),
               with_y ? ptr(sxy) : nullptr);
}

void channel_centered_squares_wrapper(In<float> X_arg, In<float> mean_arg, Out<float> sum_sq) {
  auto X = checked_input(X_arg, "X");
  auto mean = checked_input(mean_arg, "mean");
  const auto [C, L] = rows_of(X);
  require_channels(mean, "mean", C);
  auto s = checked_output(sum_sq, "sum_sq");
  require_channels(s, "sum_sq", C);
  require_apart(s, "sum_sq", {{X, "X"}, {mean, "mean"}});
  channel_centered_squares(C, L, ptr(X), ptr(mean), ptr(s));
}

void channel_affine_wrapper(In<float> X_arg, In<float> m_arg, In<float> a_arg, In<float> Y_arg, In<float> b_arg,
                            In<float> c_arg, Out<float> Z) {
  auto X = checked_input(X_arg, "X");
  auto m = checked_input(m_arg, "m");
  auto a = checked_input(a_arg, "a");
  auto c = checked_input(c_arg, "c");
  const auto [C, L] = rows_of(X);
  require_channels(m, "m", C);
  require_channels(a, "a", C);
  require_channels(c, "c", C);
  auto [with_y, Y, b] = optional_rows(Y_arg, b_arg, "b", C, L);
  auto Z_arr = checked_output(Z, "Z");
  require_shape(Z_arr, "Z", {C, L}, "(C, L) like X");
  // Z may be X itself (an in-place pass: each element is read before it is
  // written) but must not overlap anything else.
  if (with_y) {
    require_apart(Z_arr, "Z", {{m, "m"}, {a, "a"}, {Y, "Y"}, {b, "b"}, {c, "c"}});
  } else {
    require_apart(Z_arr, "Z", {{m, "m"}, {a, "a"}, {c, "c"}});
  }
  channel_affine(C, L, ptr(X), ptr(m), ptr(a), with_y ? ptr(Y) : nullptr, with_y ? ptr(b) : nullptr, ptr(c),
                 ptr(Z_arr));
}

}  // namespace trela
