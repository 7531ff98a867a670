// The passes of batch normalization over a channel-major (C, L) array, where
// torch's own batch norm takes a batch-innermost activation as (1, C, L, 1)
// and runs its contiguous path: fwd + bwd of (32, 256, 16, 16) took 4.3 ms
// on one thread there against 2.4 ms for a channels_last tensor.
//
// Sums run in double, floats widened to four chains of four lanes, over the
// row in order, so a channel's sums do not depend on the number of threads
// (channels are split among them, one writer per row).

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

// Eight floats from p as two groups of four doubles.
inline void widen(const float* p, __m256d& lo, __m256d& hi) {
  const __m256 v = _mm256_loadu_ps(p);
  lo = _mm256_cvtps_pd(_mm256_castps256_ps128(v));
  hi = _mm256_cvtps_pd(_mm256_extractf128_ps(v, 1));
}

// Runs step(l, k), which takes values l .. l + 8 into chains k and k + 1,
// sixteen values at a time into four chains, then eight into the first two;
// returns where the scalar tail starts.
template <class Step>
int64_t in_four_chains(int64_t L, Step step) {
  int64_t l = 0;
  for (; l + 2 * kLanes <= L; l += 2 * kLanes) {
    step(l, 0);
    step(l + kLanes, 2);
  }
  if (l + kLanes <= L) {
    step(l, 0);
    l += kLanes;
  }
  return l;
}

inline double chains_sum(const __m256d* c) { return lanes_sum(_mm256_add_pd(c[0], c[2]), _mm256_add_pd(c[1], c[3])); }

// Σ x[:], and, where y is given, Σ x[:]·(y[:] − mc): centred in double
// before the product, so a large mean does not cancel the sum's digits away.
// Four chains of four lanes over sixteen values a step: with two, each step
// waited on its own additions, 20 us of a 65K-value forward pass.
struct RowSums {
  double x, xy;
};

RowSums row_sums(const float* x, const float* y, double mc, int64_t L) {
  const __m256d mv = _mm256_set1_pd(mc);
  __m256d s[4], p[4];
  for (int k = 0; k < 4; ++k) s[k] = p[k] = _mm256_setzero_pd();
  auto step = [&](int64_t l, int k) {  // values l .. l + 8 into chains k and k + 1
    __m256d lo, hi;
    widen(x + l, lo, hi);
    s[k] = _mm256_add_pd(s[k], lo);
    s[k + 1] = _mm256_add_pd(s[k + 1], hi);
    if (y) {
      __m256d ylo, yhi;
      widen(y + l, ylo, yhi);
      p[k] = _mm256_fmadd_pd(lo, _mm256_sub_pd(ylo, mv), p[k]);
      p[k + 1] = _mm256_fmadd_pd(hi, _mm256_sub_pd(yhi, mv), p[k + 1]);
    }
  };
  int64_t l = in_four_chains(L, step);
  double sx = chains_sum(s), sxy = chains_sum(p);
  for (; l < L; ++l) {
    sx += x[l];
    if (y) sxy += double(x[l]) * (double(y[l]) - mc);
  }
  return {sx, sxy};
}

// Σ (x[:] − mean)², the difference and its square in double, in four chains
// as row_sums.
double row_centered_squares(const float* x, double mean, int64_t L) {
  const __m256d m = _mm256_set1_pd(mean);
  __m256d s[4];
  for (auto& v : s) v = _mm256_setzero_pd();
  auto step = [&](int64_t l, int k) {
    __m256d lo, hi;
    widen(x + l, lo, hi);
    lo = _mm256_sub_pd(lo, m);
    hi = _mm256_sub_pd(hi, m);
    s[k] = _mm256_fmadd_pd(lo, lo, s[k]);
    s[k + 1] = _mm256_fmadd_pd(hi, hi, s[k + 1]);
  };
  int64_t l = in_four_chains(L, step);
  double sq = chains_sum(s);
  for (; l < L; ++l) {
    const double d = double(x[l]) - mean;
    sq += d * d;
  }
  return sq;
}

// z[:] = a·(x[:] − m) + c (+ b·y[:] where y is given), each step rounded as
// written: the normalization of a forward pass, and the input gradient of a
// backward pass. The centring comes first: a·x + (c − a·m) lost the spread's
// digits of values far from their mean.
void row_affine(const float* x, float m, float a, const float* y, float b, float c, float* z, int64_t L) {
  const int64_t whole = L - L % kLanes;
  const __m256 mv = _mm256_set1_ps(m), av = _mm256_set1_ps(a), cv = _mm256_set1_ps(c), bv = _mm256_set1_ps(b);
  for (int64_t l = 0; l < whole; l += kLanes) {
    __m256 r = _mm256_fmadd_ps(av, _mm256_sub_ps(_mm256_loadu_ps(x + l), mv), cv);
    if (y) r = _mm256_fmadd_ps(bv, _mm256_loadu_ps(y + l), r);
    _mm256_storeu_ps(z + l, r);
  }
  for (int64_t l = whole; l < L; ++l) {
    float r = std::fma(a, x[l] - m, c);
    if (y) r = std::fma(b, y[l], r);
    z[l] = r;
  }
}

// A channel's statistics in double from its float32 sums: the batch mean,
// and a = weight / sqrt(var + eps).
struct Stats {
  double mean, invstd, a;
};

Stats stats_of(float sum_x, float sum_sq, const float* w, int c, double eps, int64_t L) {
  const double n = double(L);
  const double invstd = 1.0 / std::sqrt(double(sum_sq) / n + eps);
  return {double(sum_x) / n, invstd, (w ? double(w[c]) : 1.0) * invstd};
}

}  // namespace

void channel_sums(int C, int64_t L, const float* X, const float* Y, const float* m, float* sum_x, float* sum_xy) {
  for_channels(C, L, [&](int c) {
    const RowSums s = row_sums(X + int64_t(c) * L, Y ? Y + int64_t(c) * L : nullptr, Y ? double(m[c]) : 0.0, L);
    sum_x[c] = static_cast<float>(s.x);
    if (Y) sum_xy[c] = static_cast<float>(s.xy);
  });
}

void channel_affine(int C, int64_t L, const float* X, const float* m, const float* a, const float* Y, const float* b,
                    const float* c, float* Z) {
  for_channels(C, L, [&](int ch) {
    const int64_t at = int64_t(ch) * L;
    row_affine(X + at, m[ch], a[ch], Y ? Y + at : nullptr, Y ? b[ch] : 0.0f, c[ch], Z + at, L);
  });
}

// Each channel's three passes run back to back, while its row is in cache,
// in one team: the three calls of separate passes cost 0.15 ms fwd + bwd of
// (32, 512, 2, 2) on one thread, a few times the passes themselves.
void batch_norm_train_forward(int C, int64_t L, const float* X, const float* w, const float* b, double eps, float* Z,
                              float* sum_x, float* sum_sq) {
  for_channels(C, L, [&](int c) {
    const float* x = X + int64_t(c) * L;
    sum_x[c] = static_cast<float>(row_sums(x, nullptr, 0.0, L).x);
    const float mean = static_cast<float>(double(sum_x[c]) / double(L));
    sum_sq[c] = static_cast<float>(row_centered_squares(x, double(mean), L));
    const Stats s = stats_of(sum_x[c], sum_sq[c], w, c, eps, L);
    row_affine(x, mean, static_cast<float>(s.a), nullptr, 0.0f, b ? b[c] : 0.0f, Z + int64_t(c) * L, L);
  });
}

void batch_norm_train_backward(int C, int64_t L, const float* X, const float* dY, const float* sum_x,
                               const float* sum_sq, const float* w, double eps, float* dX, float* dw, float* db) {
  for_channels(C, L, [&](int c) {
    const int64_t at = int64_t(c) * L;
    const Stats s = stats_of(sum_x[c], sum_sq[c], w, c, eps, L);
    const float mean = static_cast<float>(s.mean);
    const RowSums r = row_sums(dY + at, X + at, double(mean), L);
    const double sdy = static_cast<float>(r.x), S = static_cast<float>(r.xy), n = double(L);
    if (dX) {
      // The statistics depend on x too: dx = a·dy − a·invstd²·S/n·(x − mean) − a·Σdy/n.
      const float k = static_cast<float>(-s.a * s.invstd * s.invstd * S / n);
      row_affine(X + at, mean, k, dY + at, static_cast<float>(s.a), static_cast<float>(-s.a * sdy / n), dX + at, L);
    }
    dw[c] = static_cast<float>(S * s.invstd);
    db[c] = static_cast<float>(sdy);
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

// A per-channel vector, checked; an optional one is an empty array where None.
InArray<float> channels_in(const In<float>& arg, const char* name, int C) {
  auto v = checked_input(arg, name);
  require_channels(v, name, C);
  return v;
}

InArray<float> optional_channels(const In<float>& arg, const char* name, int C) {
  return arg.obj.is_none() ? InArray<float>() : channels_in(arg, name, C);
}

OutArray<float> channels_out(const Out<float>& arg, const char* name, int C) {
  auto v = checked_output(arg, name);
  require_channels(v, name, C);
  return v;
}

OutArray<float> rows_out(const Out<float>& arg, const char* name, int C, int64_t L) {
  auto v = checked_output(arg, name);
  require_shape(v, name, {C, L}, "(C, L) like X");
  return v;
}

const float* ptr_or_null(const py::array& a, bool given) {
  return given ? static_cast<const float*>(a.data()) : nullptr;
}

}  // namespace

void channel_sums_wrapper(In<float> X_arg, In<float> Y_arg, In<float> m_arg, Out<float> sum_x, Out<float> sum_xy) {
  auto X = checked_input(X_arg, "X");
  const auto [C, L] = rows_of(X);
  auto [with_y, Y, m] = optional_rows(Y_arg, m_arg, "m", C, L);
  auto sx = channels_out(sum_x, "sum_x", C);
  OutArray<float> sxy;
  if (with_y) {
    sxy = channels_out(sum_xy, "sum_xy", C);
    require_apart({{sx, "sum_x"}, {sxy, "sum_xy"}}, {{X, "X"}, {Y, "Y"}, {m, "m"}});
  } else {
    require_apart(sx, "sum_x", {{X, "X"}});
  }
  channel_sums(C, L, ptr(X), with_y ? ptr(Y) : nullptr, with_y ? ptr(m) : nullptr, ptr(sx),
               with_y ? ptr(sxy) : nullptr);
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
  auto Z_arr = rows_out(Z, "Z", C, L);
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

void batch_norm_train_forward_wrapper(In<float> X_arg, In<float> w_arg, In<float> b_arg, double eps, Out<float> Z,
                                      Out<float> sum_x, Out<float> sum_sq) {
  auto X = checked_input(X_arg, "X");
  const auto [C, L] = rows_of(X);
  auto w = optional_channels(w_arg, "weight", C);
  auto b = optional_channels(b_arg, "bias", C);
  auto Z_arr = rows_out(Z, "Z", C, L);
  auto sx = channels_out(sum_x, "sum_x", C);
  auto sq = channels_out(sum_sq, "sum_sq", C);
  require_apart({{Z_arr, "Z"}, {sx, "sum_x"}, {sq, "sum_sq"}}, {{X, "X"}, {w, "weight"}, {b, "bias"}});
  batch_norm_train_forward(C, L, ptr(X), ptr_or_null(w, !w_arg.obj.is_none()), ptr_or_null(b, !b_arg.obj.is_none()),
                           eps, ptr(Z_arr), ptr(sx), ptr(sq));
}

void batch_norm_train_backward_wrapper(In<float> X_arg, In<float> dY_arg, In<float> sum_x_arg, In<float> sum_sq_arg,
                                       In<float> w_arg, double eps, Out<float> dX, Out<float> dw, Out<float> db) {
  auto X = checked_input(X_arg, "X");
  const auto [C, L] = rows_of(X);
  auto dY = checked_input(dY_arg, "dY");
  require_shape(dY, "dY", {C, L}, "(C, L) like X");
  auto sx = channels_in(sum_x_arg, "sum_x", C);
  auto sq = channels_in(sum_sq_arg, "sum_sq", C);
  auto w = optional_channels(w_arg, "weight", C);
  const bool with_dx = !dX.obj.is_none();
  OutArray<float> dX_arr = with_dx ? rows_out(dX, "dX", C, L) : OutArray<float>();
  auto dw_arr = channels_out(dw, "dw", C);
  auto db_arr = channels_out(db, "db", C);
  require_apart({{dX_arr, "dX"}, {dw_arr, "dw"}, {db_arr, "db"}},
                {{X, "X"}, {dY, "dY"}, {sx, "sum_x"}, {sq, "sum_sq"}, {w, "weight"}});
  batch_norm_train_backward(C, L, ptr(X), ptr(dY), ptr(sx), ptr(sq), ptr_or_null(w, !w_arg.obj.is_none()), eps,
                            with_dx ? ptr(dX_arr) : nullptr, ptr(dw_arr), ptr(db_arr));
}

}  // namespace trela
