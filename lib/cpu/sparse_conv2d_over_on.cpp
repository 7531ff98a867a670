// Width-vectorized sparse convolutions: activations batch-outermost
// (B, C, rows, columns), so the eight lanes of a vector run over eight
// consecutive output columns of one row. Forward at stride 1, backward at
// strides 1 and 2, all with the five-array sparse weight and symmetric zero
// padding. Work is split over (sample, channel) pairs, so a batch of one
// still spreads over the channels.

#include "lib/cpu/sparse_conv2d_over_on.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "lib/cpu/cache_sizes.h"
#include "lib/cpu/conv_weight.h"

// Set by the test suite (through the exported symbol) to take one layout
// whatever the rule below picks: 1 the row kernels, 2 the sample lanes, 3
// the sample lanes with the forward in bands of two output rows, so that
// all are checked on the same small cases.
extern "C" {
TRELA_EXPORT int trela_tests_over_on_layout = 0;
}

using trela::conv_window;
using trela::kLanes;
using trela::output_side;
using trela::Span;
using trela::static_split;

namespace {

// One lock-free addition of a per-sample partial sum: the B samples of a
// nonzero are owned by whichever threads hold the pairs (b, ic). The target
// is the first operand, as in the reference, so a lone writer (one thread,
// or one sample) also passes on the reference's NaN payloads.
inline void atomic_add(float* target, float value) {
  float old, sum;
  __atomic_load(target, &old, __ATOMIC_RELAXED);
  do {
    sum = trela::add_ordered(old, value);
  } while (!__atomic_compare_exchange(target, &old, &sum, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

// The partial sums of n samples added one after another, in sample order,
// as one atomic update: the same additions as n calls of atomic_add that no
// other thread came between, at one compare-and-swap instead of n (each
// costs about 20 cycles even uncontended, more than the sums of a 4x4 map).
inline void atomic_add_each(float* target, const float* values, int n) {
  float old, sum;
  __atomic_load(target, &old, __ATOMIC_RELAXED);
  do {
    sum = old;
    for (int l = 0; l < n; ++l) sum = trela::add_ordered(sum, values[l]);
  } while (!__atomic_compare_exchange(target, &old, &sum, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED));
}

// All-ones in lanes [lo, hi) of eight, zero elsewhere.
inline __m256i lane_mask(int lo, int hi) {
  const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  return _mm256_and_si256(_mm256_cmpgt_epi32(iota, _mm256_set1_epi32(lo - 1)),
                          _mm256_cmpgt_epi32(_mm256_set1_epi32(hi), iota));
}

// Masked lanes are neither read nor written (no access, no fault), so a
// partial vector at the edge of a row stays inside it.
inline __m256 load_lanes(const float* p, __m256i m) { return _mm256_maskload_ps(p, m); }
inline void store_lanes(float* p, __m256i m, __m256 v) { _mm256_maskstore_ps(p, m, v); }

// Calls with less work (stored nonzeros x samples x output positions: one
// fused step each forward, two backward) run on one thread. Measured with
// K = 3, padding 1, 90% sparse, 4 to 32 channels, sides 8 to 28, one against
// three threads: the team first paid off near 16000 at stride 1 and 8000 at
// stride 2 (whose output has a quarter of the positions); below, one thread
// was up to 2 us faster.
constexpr int64_t kForwardMinWork = 12000;
constexpr int64_t kBackwardS1MinWork = 12000;
constexpr int64_t kBackwardS2MinWork = 6000;

// Work of one call by the measure above.
inline int64_t conv_work(const int* W_idx_OC, int OC, int B, int OM, int ON) {
  return (OC > 0 && OM > 0 && ON > 0) ? int64_t(W_idx_OC[OC]) * B * OM * ON : 0;
}

// Columns of one output row held in registers while every nonzero of the
// channel adds into them: up to eight vectors of eight.
constexpr int kTileVectors = 8;
constexpr int kTileCols = kTileVectors * kLanes;

// One nonzero as a tile reads it: the offset of its input plane within the
// sample, the row and column shifts, and the value.
struct Nonzero {
  int x_off;  // of input column 0 under output column 0 (may lie outside the plane)
  int pdmi;
  int q_begin, q_end;  // output columns it reaches
  float v;
};

// Nonzeros whose records a thread keeps at once (20 KiB of stack).
constexpr int kRecords = 1024;

// Output rows a thread takes in each channel of its block before the next
// channel: the input rows they read (kBandRows + K - 1 of every input
// channel) stay in cache for the block's other channels. On rows of 56
// columns, 16 ran 3% to 20% faster than 8, 32 or the whole plane at 90% and
// 98% sparsity, except the whole plane at 98% (10% faster there).
constexpr int kBandRows = 16;

// O[b, oc, p, t0 .. t0 + cols) += the contributions of the nonzeros nz[0, n)
// (one output channel, input channel ascending, stored order): the tile stays
// in NV registers, so each element still takes one fused step per nonzero in
// the order of the plain loop. cols lies in (8·(NV-1), 8·NV]. Vectors
// [full_lo, full_hi) lie inside every nonzero's columns; the others take a
// masked step, without a branch that depends on the nonzero.
template <int NV>
void forward_tile(const Nonzero* nz, int n, const float* X_b, int M, int N, int p, float* O_row, int t0, int cols,
                  int full_lo, int full_hi) {
  const __m256i last_mask = lane_mask(0, cols - kLanes * (NV - 1));
  __m256 acc[NV];
#pragma GCC unroll 8
  for (int u = 0; u < NV - 1; ++u) acc[u] = _mm256_loadu_ps(O_row + t0 + kLanes * u);
  acc[NV - 1] = load_lanes(O_row + t0 + kLanes * (NV - 1), last_mask);
  for (int k = 0; k < n; ++k) {
    const int px = p - nz[k].pdmi;
    if (px < 0 || px >= M) continue;
    // Lanes of the tile this nonzero reaches, counted from t0.
    const int lo = std::max(nz[k].q_begin, t0) - t0;
    const int hi = std::min(nz[k].q_end, t0 + cols) - t0;
    if (lo >= hi) continue;
    // x_row[c] is the input under tile column c (only read inside [lo, hi)).
    const float* x_row = X_b + nz[k].x_off + px * N + t0;
    const __m256 vv = _mm256_set1_ps(nz[k].v);
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) {
      const int c0 = kLanes * u;
      if (u >= full_lo && u < full_hi) {
        acc[u] = _mm256_fmadd_ps(vv, _mm256_loadu_ps(x_row + c0), acc[u]);
      } else {
        const __m256i m = lane_mask(lo - c0, hi - c0);
        const __m256 sum = _mm256_fmadd_ps(vv, load_lanes(x_row + c0, m), acc[u]);
        acc[u] = _mm256_blendv_ps(acc[u], sum, _mm256_castsi256_ps(m));
      }
    }
  }
#pragma GCC unroll 8
  for (int u = 0; u < NV - 1; ++u) _mm256_storeu_ps(O_row + t0 + kLanes * u, acc[u]);
  store_lanes(O_row + t0 + kLanes * (NV - 1), last_mask, acc[NV - 1]);
}

// Output row p of one channel, O_row, += the records nz[0, n), in tiles of
// up to kTileCols columns.
inline void forward_row(const Nonzero* nz, int n, const float* X_b, int M, int N, int ON, int padding, int p,
                        float* O_row) {
  for (int t0 = 0; t0 < ON; t0 += kTileCols) {
    const int cols = std::min(kTileCols, ON - t0);
    const int nv = (cols + kLanes - 1) / kLanes;
    // Vectors inside [padding, ON - padding), which every kernel column
    // reaches.
    const int full_lo = std::min(nv, std::max(0, (padding - t0 + kLanes - 1) / kLanes));
    const int full_hi = std::max(full_lo, std::min(nv, (ON - padding - t0) / kLanes));
    trela::with_count<kTileVectors>(
        nv, [&](auto NV) { forward_tile<NV>(nz, n, X_b, M, N, p, O_row, t0, cols, full_lo, full_hi); });
  }
}

// The records of a block of channels of one sample, from channel oc_lo on,
// at most `channels` of them, while their nonzeros fit kRecords: nz, with
// first[c] .. first[c + 1] the records of channel oc_lo + c. The first
// channel starts at nonzero `resume` if resume >= 0. A channel with more
// nonzeros is split over blocks, in stored order: `resume` is left at its
// next nonzero, else at -1.
struct RecordBlock {
  int channels;
  bool split;
};

RecordBlock channel_records(int oc_lo, int channels, int IC, int M, int N, int ON, int padding, const int* W_idx_OC,
                            const int16_t* W_idx_IC, const uint8_t* W_idx_X, const uint8_t* W_idx_Y, const float* W_val,
                            int& resume, Nonzero* nz, int* first) {
  int n = 0, nch = 0;
  bool split = false;
  first[0] = 0;
  while (!split && nch < channels) {
    const int oc = oc_lo + nch;
    const int oc_s = W_idx_OC[oc];
    const int16_t* ic_off = W_idx_IC + oc * (IC + 1);
    int si = (nch == 0 && resume >= 0) ? resume : oc_s;
    for (int ic = 0; ic < IC && !split; ++ic) {
      for (const int ic_e = oc_s + ic_off[ic + 1]; si < ic_e; ++si) {
        if (n == kRecords) {
          split = true;
          break;
        }
        const int pdmj = padding - W_idx_Y[si];
        const Span qs = conv_window<1>(pdmj, N, ON);
        nz[n++] = {ic * M * N - pdmj, padding - W_idx_X[si], qs.begin, qs.end, W_val[si]};
      }
    }
    first[++nch] = n;
    if (split) resume = si;
  }
  if (!split) resume = -1;
  return {nch, split};
}

// Lines [next, end) of a contiguous range, asked for a few at a time.
struct LineRange {
  const char* next = nullptr;
  const char* end = nullptr;
  void set(const float* from, int64_t floats) {
    next = reinterpret_cast<const char*>(from) - reinterpret_cast<std::uintptr_t>(from) % 64;
    end = reinterpret_cast<const char*>(from + floats);
  }
  void ask(int lines) {
    for (; lines > 0 && next < end; --lines, next += 64) _mm_prefetch(next, _MM_HINT_T0);
  }
};

// The planes O_b + c·OM·ON, c < channels, += the block's records, in bands
// of kBandRows output rows. While a channel's rows of a band run, the next
// channel's rows are asked for, and a share of the next band's input rows
// (every input channel's): each is a short run of lines, which the
// prefetcher only picks up after its first misses.
void forward_block(const Nonzero* nz, const int* first, int channels, const float* X_b, int IC, int M, int N, int OM,
                   int ON, int padding, int K, float* O_b) {
  for (int p0 = 0; p0 < OM; p0 += kBandRows) {
    const int p1 = std::min(OM, p0 + kBandRows), rows = p1 - p0;
    // Input rows the next band reads that this one does not.
    const int x0 = std::min(M, std::max(0, p1 + K - 1 - padding));
    const int x1 = std::min(M, std::max(x0, std::min(OM, p1 + kBandRows) + K - 1 - padding));
    const int64_t x_lines = int64_t(IC) * ((int64_t(x1 - x0) * N + 15) / 16);
    int ic_next = 0;
    LineRange x_ahead;
    for (int c = 0; c < channels; ++c) {
      LineRange o_ahead;
      if (c + 1 < channels) o_ahead.set(O_b + ((c + 1) * OM + p0) * ON, int64_t(rows) * ON);
      // This channel's share of the next band's input lines, a row at a time.
      const int64_t x_share = (x_lines * (c + 1) / channels - x_lines * c / channels + rows - 1) / rows;
      const int o_share = int((int64_t(rows) * ON / 16 + rows) / rows);
      for (int p = p0; p < p1; ++p) {
        o_ahead.ask(o_share);
        for (int64_t asked = 0; asked < x_share;) {
          if (x_ahead.next >= x_ahead.end) {
            if (ic_next >= IC || x0 >= x1) break;
            x_ahead.set(X_b + (int64_t(ic_next++) * M + x0) * N, int64_t(x1 - x0) * N);
          }
          const int64_t n = std::min<int64_t>(x_share - asked, (x_ahead.end - x_ahead.next + 63) / 64);
          x_ahead.ask(int(n));
          asked += n;
        }
        forward_row(nz + first[c], first[c + 1] - first[c], X_b, M, N, ON, padding, p, O_b + (c * OM + p) * ON);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Sample lanes. On narrow maps (the deep layers of a network: 2x2 to 7x7) a
// row fills less than one vector and every nonzero costs a few branches for a
// few columns: 0.1x to 0.3x the dense product. There, and on mid-sized maps
// whose group fits in L2, the eight lanes run over eight samples: a group's
// planes are copied sample-innermost into per-thread scratch, every element
// keeps its own chain of fused steps in the order of the row kernels, and each
// sample's weight-gradient partial is rebuilt from the same lane chains (eight
// for the vector columns, one for the scalar tail), so all results keep their
// bits.
// ---------------------------------------------------------------------------

// r[0 .. 8) transposed in place: lane l of r[k] becomes lane k of r[l].
inline void transpose8(__m256* r) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 s0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const __m256 s6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const __m256 s7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(s0, s4, 0x20);
  r[1] = _mm256_permute2f128_ps(s1, s5, 0x20);
  r[2] = _mm256_permute2f128_ps(s2, s6, 0x20);
  r[3] = _mm256_permute2f128_ps(s3, s7, 0x20);
  r[4] = _mm256_permute2f128_ps(s0, s4, 0x31);
  r[5] = _mm256_permute2f128_ps(s1, s5, 0x31);
  r[6] = _mm256_permute2f128_ps(s2, s6, 0x31);
  r[7] = _mm256_permute2f128_ps(s3, s7, 0x31);
}

// Samples b0 .. b0 + nb - 1 of n floats each, `stride` apart in src, copied
// to dst[k·8 + l] (lane l, element k); lanes past nb are zeroed and never
// copied back. Eight elements at a time by an 8x8 transpose: element by
// element, the copies took nearly half the time of the sample-lane backward
// pass on 56x56 maps.
void pack_samples(const float* src, int64_t stride, int nb, int n, float* dst) {
  int k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    __m256 r[kLanes];
    for (int l = 0; l < kLanes; ++l) r[l] = l < nb ? _mm256_loadu_ps(src + l * stride + k) : _mm256_setzero_ps();
    transpose8(r);
    for (int e = 0; e < kLanes; ++e) _mm256_storeu_ps(dst + (k + e) * kLanes, r[e]);
  }
  for (; k < n; ++k) {
    for (int l = 0; l < nb; ++l) dst[k * kLanes + l] = src[l * stride + k];
    for (int l = nb; l < kLanes; ++l) dst[k * kLanes + l] = 0.0f;
  }
}

void unpack_samples(const float* src, int nb, int n, float* dst, int64_t stride) {
  int k = 0;
  for (; k + kLanes <= n; k += kLanes) {
    __m256 r[kLanes];
    for (int e = 0; e < kLanes; ++e) r[e] = _mm256_loadu_ps(src + (k + e) * kLanes);
    transpose8(r);
    for (int l = 0; l < nb; ++l) _mm256_storeu_ps(dst + l * stride + k, r[l]);
  }
  for (int l = 0; l < nb; ++l) {
    for (int kk = k; kk < n; ++kk) dst[l * stride + kk] = src[kk * kLanes + l];
  }
}

// Calls f(k, ic) for the stored nonzeros k = 0 .. n-1 of one output channel
// (ic_off its IC + 1 group offsets), returning n. The input channel of each
// comes from a running count of the group starts marked in `starts` (n + 1
// ints), not from a loop over each group: group sizes of 0 to 3, in no
// pattern, cost a mispredicted loop exit per input channel (as much as the
// arithmetic of a 2x2 map).
template <class F>
int for_each_entry_channel(const int16_t* ic_off, int IC, int* starts, F f) {
  const int n = ic_off[IC];
  std::fill(starts, starts + n + 1, 0);
  for (int ic = 1; ic < IC; ++ic) ++starts[ic_off[ic]];
  int ic = 0;
  for (int k = 0; k < n; ++k) {
    ic += starts[k];
    f(k, ic);
  }
  return n;
}

// Where a thread starts in its share of (sample, input channel) pairs. With
// whole samples per thread every thread would visit input channel 0, then 1,
// ... at the same time, and their atomic additions would meet on the same
// dLdW_val lines; starting thread t near channel t·C/T (and wrapping) keeps
// them apart. A plane's order of additions does not depend on when its pair
// is visited.
inline int rotation(Span share, int C, int t, int T) {
  const int count = share.end - share.begin;
  if (count <= 0) return 0;
  const int want = int(int64_t(t) * C / T);
  return ((want - share.begin % C) % C + C) % C % count;
}

// Whether the sample lanes pay, given the floats of what a unit reads from a
// thread's scratch (forward: the packed planes of a narrow map, else one
// band of K input rows of every channel; backward: one packed output
// gradient plane and a channel's two planes) and the nonzeros a unit visits
// on average. Below eight columns a row fills no vector and they always do
// (3x to 7x on 2x2 to 7x7 maps), up to a bound on the scratch. From eight
// columns on, the row kernels keep whole vectors and read their planes in
// place; with the planes packed by transposes the sample lanes still won
// wherever what a unit reads fit in L2 and a unit had a few nonzeros to
// repay packing: at 90% and 98% (12 nonzeros a unit on 64 channels) on 16x16
// to 56x56 maps, forward 1.1x to 2.4x, backward 1.2x to 5x (1.5x at stride 2
// on 56x56 at 98%, which the row kernels had won before).
constexpr int64_t kSampleLanesMinNonzeros = 8;

inline bool sample_lanes_pay(int ON, int64_t floats, int64_t nonzeros_per_unit) {
  const int forced = __atomic_load_n(&trela_tests_over_on_layout, __ATOMIC_RELAXED);
  if (forced != 0) return forced >= 2;
  const int64_t bytes = floats * int64_t(sizeof(float)), l2 = int64_t(trela::cache_sizes().l2);
  if (ON < kLanes) return bytes <= 16 * l2;
  return bytes <= l2 && nonzeros_per_unit >= kSampleLanesMinNonzeros;
}

// Whether a group's whole packed input planes fit in L2 (else the forward
// takes them in bands of rows).
inline bool sample_planes_fit(int IC, int M, int N) {
  if (__atomic_load_n(&trela_tests_over_on_layout, __ATOMIC_RELAXED) == 3) return false;
  return int64_t(IC) * M * N * kLanes * int64_t(sizeof(float)) <= int64_t(trela::cache_sizes().l2);
}

// On rows of 48 columns and more the row kernels run mostly whole vectors,
// and forward bands pay only with more nonzeros a unit to repay packing
// each band's rows and outputs: 1.05x over the row kernels on 64 channels
// of 56x56 at 90% (58 a unit), 0.94x at 98% (12); on 28x28 and 32x32 maps
// they won at both (1.07x to 1.7x).
constexpr int kSampleBandsWideRow = 48;
constexpr int64_t kSampleBandsWideMinNonzeros = 32;

// The nonzeros of every input channel: output channel ascending, stored
// order, the order in which a dLdX plane takes them. Listed once per call,
// so that the units of a channel walk one list instead of OC groups of 0 to
// 3 nonzeros each, whose loop exits the branch predictor cannot follow.
struct ByInput {
  std::vector<int> start;  // IC + 1: channel ic's entries are [start[ic], start[ic + 1])
  std::vector<int> oc, si;
};

ByInput by_input_channel(int IC, int OC, const int* W_idx_OC, const int16_t* W_idx_IC) {
  ByInput lists;
  lists.start.assign(std::size_t(IC) + 1, 0);
  int longest = 0;
  for (int oc = 0; oc < OC; ++oc) {
    const int16_t* ic_off = W_idx_IC + oc * (IC + 1);
    for (int ic = 0; ic < IC; ++ic) lists.start[ic + 1] += ic_off[ic + 1] - ic_off[ic];
    longest = std::max(longest, int(ic_off[IC]));
  }
  for (int ic = 0; ic < IC; ++ic) lists.start[ic + 1] += lists.start[ic];
  lists.oc.resize(std::size_t(lists.start[IC]));
  lists.si.resize(std::size_t(lists.start[IC]));
  std::vector<int> next(lists.start.begin(), lists.start.end() - 1), starts(std::size_t(longest) + 1);
  for (int oc = 0; oc < OC; ++oc) {
    const int oc_s = W_idx_OC[oc];
    for_each_entry_channel(W_idx_IC + oc * (IC + 1), IC, starts.data(), [&](int k, int ic) {
      const int e = next[ic]++;
      lists.oc[e] = oc;
      lists.si[e] = oc_s + k;
    });
  }
  return lists;
}

// Planes copied with `pad` rows and columns of zeros around them (pad 0: as
// they are), for the narrow-map kernels below.
void pack_samples_padded(const float* src, int64_t stride, int nb, int M, int N, int pad, float* dst) {
  // Without a ring the plane is one run: no scalar tail at the end of each
  // row that is not a multiple of eight.
  if (pad == 0) return pack_samples(src, stride, nb, M * N, dst);
  const int Np = N + 2 * pad;
  for (int r = 0; r < M + 2 * pad; ++r) {
    float* d = dst + r * Np * kLanes;
    if (r < pad || r >= M + pad) {
      std::fill(d, d + Np * kLanes, 0.0f);
      continue;
    }
    std::fill(d, d + pad * kLanes, 0.0f);
    pack_samples(src + (r - pad) * N, stride, nb, N, d + pad * kLanes);
    std::fill(d + (pad + N) * kLanes, d + Np * kLanes, 0.0f);
  }
}

void unpack_samples_padded(const float* src, int nb, int M, int N, int pad, float* dst, int64_t stride) {
  if (pad == 0) return unpack_samples(src, nb, M * N, dst, stride);
  const int Np = N + 2 * pad;
  for (int r = 0; r < M; ++r) unpack_samples(src + ((r + pad) * Np + pad) * kLanes, nb, N, dst + r * N, stride);
}

// Narrow maps (at most kNarrowMaxPositions outputs, fewer than eight columns,
// so every column is a scalar step of the row kernels) visit every output
// position of every nonzero instead of its window, against padded planes, and
// keep or drop each step by a lane mask: no branch depends on the nonzero's
// kernel position, which the branch predictor cannot follow (a 2x2 map spent
// ~50 cycles a nonzero on mispredicted loop exits). A dropped step leaves its
// element's bits alone, so each element still takes exactly the steps of its
// window, in order.
struct NarrowMaps {
  bool on = false;
  int pad = 0;  // rows and columns of zeros around packed input planes
  // Eight lanes per entry (i·K + j)·OM·ON + p·ON + q: all-ones where
  // output (p, q) reads inside the image through kernel position (i, j).
  std::vector<int32_t> masks;

  __m256 mask(int entry) const {
    return _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(masks.data()) + entry));
  }
};

// Output planes up to this many positions take the masked steps: 1.3x to
// 3.5x faster than the windows on 2x2 and 3x3 maps, 1.7x forward and 1.2x
// backward on 4x4; beyond, the steps over the padding are few and each
// masked step costs a mask load and a blend more (0.6x to 0.7x on 7x7).
constexpr int kNarrowMaxPositions = 16;

// K up to 16 bounds the mask table by 16·16·16 entries of 32 bytes (128 KB;
// 4.5 KB for K = 3).
inline bool narrow_map(int OM, int ON, int K) { return ON < kLanes && OM * ON <= kNarrowMaxPositions && K <= 16; }

// Floats of one packed input plane of eight samples, with the zero ring on
// narrow maps (whose few outputs bound the padded side by 2·16 + K).
inline int64_t packed_plane(int M, int N, int OM, int ON, int K, int padding) {
  const int pad = narrow_map(OM, ON, K) ? padding : 0;
  return (int64_t(M) + 2 * pad) * (int64_t(N) + 2 * pad) * kLanes;
}

template <int S>
NarrowMaps narrow_maps(int M, int N, int OM, int ON, int K, int padding) {
  NarrowMaps nm;
  if (!narrow_map(OM, ON, K)) return nm;
  nm.on = true;
  nm.pad = padding;
  nm.masks.resize(std::size_t(K) * K * OM * ON * kLanes);
  for (int i = 0; i < K; ++i) {
    for (int j = 0; j < K; ++j) {
      for (int p = 0; p < OM; ++p) {
        for (int q = 0; q < ON; ++q) {
          const int px = S * p + i - padding, qx = S * q + j - padding;
          const bool inside = px >= 0 && px < M && qx >= 0 && qx < N;
          const int entry = ((i * K + j) * OM + p) * ON + q;
          std::fill_n(nm.masks.begin() + entry * kLanes, kLanes, inside ? -1 : 0);
        }
      }
    }
  }
  return nm;
}

// One nonzero as the narrow forward reads it: where its input window starts
// in the packed planes, its first mask entry, its value.
struct Tap {
  int x_off;  // of its kernel position's input under output (0, 0), padded planes
  int mask;
  float v;
  uint8_t i, j;
};

// The taps of output channel oc, input channel ascending, stored order;
// `starts` holds at least the channel's nonzeros plus one ints.
int taps_of(int oc, int IC, int Mp, int Np, int K, int NP, const int* W_idx_OC, const int16_t* W_idx_IC,
            const uint8_t* W_idx_X, const uint8_t* W_idx_Y, const float* W_val, int* starts, Tap* taps) {
  const int oc_s = W_idx_OC[oc];
  return for_each_entry_channel(W_idx_IC + oc * (IC + 1), IC, starts, [&](int k, int ic) {
    const int si = oc_s + k;
    const int i = W_idx_X[si], j = W_idx_Y[si];
    taps[k] = {((ic * Mp + i) * Np + j) * kLanes, (i * K + j) * NP, W_val[si], uint8_t(i), uint8_t(j)};
  });
}

// acc[u] (output position u) takes the tap's fused step where its mask keeps it.
template <int NP>
inline void narrow_step(const float* Xg, const int* offs, const __m256i* masks, const Tap& t, __m256* acc) {
  const __m256 vv = _mm256_set1_ps(t.v);
  const float* x = Xg + t.x_off;
  const __m256i* m = masks + t.mask;
#pragma GCC unroll 16
  for (int u = 0; u < NP; ++u) {
    acc[u] = _mm256_blendv_ps(acc[u], _mm256_fmadd_ps(vv, _mm256_loadu_ps(x + offs[u]), acc[u]),
                              _mm256_castsi256_ps(_mm256_loadu_si256(m + u)));
  }
}

// Og_a (NP positions of 8 lanes) and, if Og_b, Og_b += the taps a[0, na)
// and b[0, nb): every position in a register, and two channels' chains in
// flight at once, since each position's chain of fused steps is serial.
template <int NP>
void forward_narrow(const float* Xg, const int* offs, const __m256i* masks, const Tap* a, int na, const Tap* b, int nb,
                    float* Og_a, float* Og_b) {
  __m256 acc_a[NP], acc_b[NP] = {};
  for (int u = 0; u < NP; ++u) acc_a[u] = _mm256_loadu_ps(Og_a + u * kLanes);
  if (Og_b) {
    for (int u = 0; u < NP; ++u) acc_b[u] = _mm256_loadu_ps(Og_b + u * kLanes);
  } else {
    nb = 0;
  }
  int k = 0;
  for (; k < na && k < nb; ++k) {
    narrow_step<NP>(Xg, offs, masks, a[k], acc_a);
    narrow_step<NP>(Xg, offs, masks, b[k], acc_b);
  }
  for (; k < na; ++k) narrow_step<NP>(Xg, offs, masks, a[k], acc_a);
  for (; k < nb; ++k) narrow_step<NP>(Xg, offs, masks, b[k], acc_b);
  for (int u = 0; u < NP; ++u) _mm256_storeu_ps(Og_a + u * kLanes, acc_a[u]);
  if (Og_b) {
    for (int u = 0; u < NP; ++u) _mm256_storeu_ps(Og_b + u * kLanes, acc_b[u]);
  }
}

// Two channels' positions fit the sixteen registers up to this many.
constexpr int kPairMaxPositions = 6;

// backward_samples on a narrow map: Xg and dXg (M + 2·pad, N + 2·pad, 8).
// Every column is a tail step, so each sample's partial is the one scalar
// chain over the window in row order, added to the empty lane sum (+0).
template <int S>
void backward_samples_narrow(const float* Xg, const float* dOg, float* dXg, int nb, int N, int OM, int ON, int K,
                             const NarrowMaps& nm, int ic, const ByInput& lists, const uint8_t* W_idx_X,
                             const uint8_t* W_idx_Y, const float* W_val, float* dLdW_val) {
  const int Np = N + 2 * nm.pad;
  for (int e = lists.start[ic]; e < lists.start[ic + 1]; ++e) {
    const int oc = lists.oc[e], si = lists.si[e];
    const float* o_plane = dOg + oc * OM * ON * kLanes;
    const int i = W_idx_X[si], j = W_idx_Y[si];
    const int x0 = (i * Np + j) * kLanes;
    const int mask0 = (i * K + j) * OM * ON;
    const __m256 vv = _mm256_set1_ps(W_val[si]);
    __m256 tail = _mm256_setzero_ps();
    for (int p = 0; p < OM; ++p) {
      for (int q = 0; q < ON; ++q) {
        const __m256 m = nm.mask(mask0 + p * ON + q);
        const __m256 o = _mm256_loadu_ps(o_plane + (p * ON + q) * kLanes);
        const int xi = x0 + (S * p * Np + S * q) * kLanes;
        // A step outside the image lands in dXg's zero ring, which is
        // never copied back: only the weight gradient needs the mask.
        _mm256_storeu_ps(dXg + xi, _mm256_fmadd_ps(vv, o, _mm256_loadu_ps(dXg + xi)));
        tail = _mm256_blendv_ps(tail, _mm256_fmadd_ps(o, _mm256_loadu_ps(Xg + xi), tail), m);
      }
    }
    alignas(32) float partial[kLanes];
    _mm256_store_ps(partial, trela::add_ordered(_mm256_setzero_ps(), tail));
    atomic_add_each(dLdW_val + si, partial, nb);
  }
}

// Output rows of one band of the windowed sample-lane forward, at most OM:
// the band's input rows of every channel, eight samples each, fit the L2,
// and the bands are of even height (a thin last band repacks its halo for
// few rows: 0.8x on 16x16 maps cut into 14 and 2 rows).
inline int sample_band_rows(int IC, int N, int K, int OM) {
  const int64_t row_bytes = int64_t(IC) * N * kLanes * int64_t(sizeof(float));
  if (row_bytes == 0) return OM;  // N = 0: nothing is read
  int64_t most = std::clamp<int64_t>(int64_t(trela::cache_sizes().l2) / row_bytes - (K - 1), 1, OM);
  if (__atomic_load_n(&trela_tests_over_on_layout, __ATOMIC_RELAXED) == 3) most = std::min<int64_t>(most, 2);
  const int64_t bands = (OM + most - 1) / most;
  return int((OM + bands - 1) / bands);
}

// Scratch whose blocks start on cache lines: the packed vectors are 32
// bytes, and from the 16-byte aligned start of a vector every other one
// split across two lines (on 64 channels of 56x56 the forward ran 1.1x and
// the backward 1.13x slower).
constexpr int64_t kLineFloats = 64 / sizeof(float);
inline int64_t line_floats(int64_t n) { return (n + kLineFloats - 1) / kLineFloats * kLineFloats; }
using Scratch = std::unique_ptr<float, void (*)(void*)>;
inline Scratch line_scratch(std::size_t n) {
  const std::size_t floats = std::size_t(std::max(line_floats(int64_t(n)), kLineFloats));
  return Scratch(static_cast<float*>(std::aligned_alloc(64, floats * sizeof(float))), std::free);
}

// One tap as the windowed forward reads it: its input under output (0, 0)
// in the packed band (may lie outside it) and its value; the output rows
// and columns it reaches are kept apart (Reach), read only at the edges.
struct BandTap {
  int64_t x_off;
  float v;
};

// Output rows [p_begin, p_end) and columns [q_begin, q_end): those of one
// tap, or those every tap of a block reaches (empty if none).
struct Reach {
  int p_begin, p_end, q_begin, q_end;
};

// The taps of a band's tiles, in segments: segment s = b·channels + c holds
// channel c's taps of input channels [b·ICB, (b + 1)·ICB), input channel
// ascending, stored order, at [first[s], first[s + 1]). A tile walks the
// segments in order, so each element still takes its channel's taps in
// order, and the input rows of ICB channels under the tile serve all the
// channels from L1.
struct BandTaps {
  std::vector<BandTap> tap;
  std::vector<Reach> reach;
  std::vector<int> first;
  int segments = 0;
};

// The taps of channels [oc_lo, oc_lo + channels) for a band (IC, `rows`
// input rows from r0, N, 8), into `out`; returns the positions all reach.
Reach band_taps(int oc_lo, int channels, int ICB, int IC, int M, int N, int OM, int ON, int padding, int r0, int rows,
                const int* W_idx_OC, const int16_t* W_idx_IC, const uint8_t* W_idx_X, const uint8_t* W_idx_Y,
                const float* W_val, int* starts, BandTaps& out) {
  const int blocks = (IC + ICB - 1) / ICB;
  out.segments = blocks * channels;
  int* first = out.first.data();
  for (int bl = 0; bl < blocks; ++bl) {
    for (int c = 0; c < channels; ++c) {
      const int16_t* ic_off = W_idx_IC + (oc_lo + c) * (IC + 1);
      first[bl * channels + c + 1] = ic_off[std::min(IC, (bl + 1) * ICB)] - ic_off[bl * ICB];
    }
  }
  first[0] = 0;
  for (int s = 0; s < out.segments; ++s) first[s + 1] += first[s];
  Reach all{0, OM, 0, ON};
  for (int c = 0; c < channels; ++c) {
    const int oc = oc_lo + c;
    const int oc_s = W_idx_OC[oc];
    const int16_t* ic_off = W_idx_IC + oc * (IC + 1);
    for_each_entry_channel(ic_off, IC, starts, [&](int k, int ic) {
      const int si = oc_s + k;
      const int pdmi = padding - W_idx_X[si], pdmj = padding - W_idx_Y[si];
      const Span rows_out = conv_window<1>(pdmi, M, OM), cols_out = conv_window<1>(pdmj, N, ON);
      const int bl = ic / ICB;
      const int e = first[bl * channels + c] + k - ic_off[bl * ICB];
      out.tap[e] = {((int64_t(ic) * rows - pdmi - r0) * N - pdmj) * kLanes, W_val[si]};
      out.reach[e] = {rows_out.begin, rows_out.end, cols_out.begin, cols_out.end};
      all = {std::max(all.p_begin, rows_out.begin), std::min(all.p_end, rows_out.end),
             std::max(all.q_begin, cols_out.begin), std::min(all.q_end, cols_out.end)};
    });
  }
  return all;
}

// The taps of `from` that reach output row p, in the same segments.
void taps_of_row(const BandTaps& from, int p, BandTaps& out) {
  out.segments = from.segments;
  int e = 0;
  out.first[0] = 0;
  for (int s = 0; s < from.segments; ++s) {
    for (int k = from.first[s]; k < from.first[s + 1]; ++k) {
      if (p < from.reach[k].p_begin || p >= from.reach[k].p_end) continue;
      out.tap[e] = from.tap[k];
      out.reach[e++] = from.reach[k];
    }
    out.first[s + 1] = e;
  }
}

// Lines of the next output row of a band's channels, to fetch a few at a
// time while the tiles of this one run: its packing read 64 channels times
// eight samples of short rows, too many streams for the hardware to follow,
// and waited on each.
struct Prefetches {
  std::vector<const char*> line;
  std::size_t next = 0, per_step = 0;

  // Rows O_row + l·o_stride + c·plane, ON floats each, of nb samples and
  // `channels` channels, over `steps` calls of issue().
  void plan(const float* O_row, int64_t o_stride, int64_t plane, int nb, int channels, int ON, std::size_t steps) {
    line.clear();
    next = 0;
    for (int c = 0; c < channels; ++c) {
      for (int l = 0; l < nb; ++l) {
        const char* row = reinterpret_cast<const char*>(O_row + l * o_stride + c * plane);
        const char* end = row + int64_t(ON) * int64_t(sizeof(float));
        const auto skew = reinterpret_cast<std::uintptr_t>(row) % 64;
        for (const char* a = row - skew; a < end; a += 64) line.push_back(a);
      }
    }
    per_step = steps == 0 ? line.size() : (line.size() + steps - 1) / steps;
  }
  void issue() {
    for (std::size_t i = 0; i < per_step && next < line.size(); ++i) _mm_prefetch(line[next++], _MM_HINT_T0);
  }
};

// Og_row (channels, ON, 8) at output row p, positions [q0, q0 + NV), += the
// taps of `ts`, all of which reach row p: each segment's NV positions stay
// in registers through its taps, one fused step each, and the channels are
// the inner loop, so the input under the tile (K rows of NV + K - 1
// positions of ICB input channels) serves all of them from L1. Positions
// [full_lo, full_hi) are reached by every tap; the others, at the ends of a
// row, take a masked step without a branch that depends on the tap (stepped
// through memory one tap at a time, the two end columns had cost a fifth of
// the forward on 64 channels of 56x56 at 90%).
template <int NV>
void band_tile(const BandTaps& ts, int channels, const float* Xg, int p, int N, int ON, int q0, int full_lo,
               int full_hi, float* Og_row, Prefetches& pf) {
  const float* x_at = Xg + (int64_t(p) * N + q0) * kLanes;
  const BandTap* t = ts.tap.data();
  for (int s = 0; s < ts.segments; ++s) {
    pf.issue();
    const int k_begin = ts.first[s], k_end = ts.first[s + 1];
    if (k_begin == k_end) continue;
    float* o = Og_row + (int64_t(s % channels) * ON + q0) * kLanes;
    __m256 acc[NV];
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) acc[u] = _mm256_loadu_ps(o + u * kLanes);
    if (full_lo == 0 && full_hi == NV) {
      for (int k = k_begin; k < k_end; ++k) {
        const float* x = x_at + t[k].x_off;
        const __m256 vv = _mm256_set1_ps(t[k].v);
#pragma GCC unroll 8
        for (int u = 0; u < NV; ++u) acc[u] = _mm256_fmadd_ps(vv, _mm256_loadu_ps(x + u * kLanes), acc[u]);
      }
    } else {
      for (int k = k_begin; k < k_end; ++k) {
        const float* x = x_at + t[k].x_off;
        const __m256 vv = _mm256_set1_ps(t[k].v);
        // Tile positions (lo_m1, hi) it reaches.
        const __m256i lo_m1 = _mm256_set1_epi32(ts.reach[k].q_begin - q0 - 1);
        const __m256i hi = _mm256_set1_epi32(ts.reach[k].q_end - q0);
#pragma GCC unroll 8
        for (int u = 0; u < NV; ++u) {
          if (u >= full_lo && u < full_hi) {
            acc[u] = _mm256_fmadd_ps(vv, _mm256_loadu_ps(x + u * kLanes), acc[u]);
          } else {
            const __m256i uv = _mm256_set1_epi32(u);
            const __m256i m = _mm256_and_si256(_mm256_cmpgt_epi32(uv, lo_m1), _mm256_cmpgt_epi32(hi, uv));
            const __m256 sum = _mm256_fmadd_ps(vv, load_lanes(x + u * kLanes, m), acc[u]);
            acc[u] = _mm256_blendv_ps(acc[u], sum, _mm256_castsi256_ps(m));
          }
        }
      }
    }
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) _mm256_storeu_ps(o + u * kLanes, acc[u]);
  }
}

// e (NV output rows of one column, eight samples each) += the taps t[k_begin,
// k_end), every one of which reaches them; x_at is the input under the
// first row at offset 0, a row's input row_stride floats on.
template <int NV>
void band_column(const BandTap* t, int k_begin, int k_end, const float* x_at, int64_t row_stride, float* e) {
  __m256 acc[NV];
#pragma GCC unroll 8
  for (int u = 0; u < NV; ++u) acc[u] = _mm256_loadu_ps(e + u * kLanes);
  for (int k = k_begin; k < k_end; ++k) {
    const float* x = x_at + t[k].x_off;
    const __m256 vv = _mm256_set1_ps(t[k].v);
#pragma GCC unroll 8
    for (int u = 0; u < NV; ++u) acc[u] = _mm256_fmadd_ps(vv, _mm256_loadu_ps(x + u * row_stride), acc[u]);
  }
#pragma GCC unroll 8
  for (int u = 0; u < NV; ++u) _mm256_storeu_ps(e + u * kLanes, acc[u]);
}

// The end columns of a band: those not every tap reaches, and per column
// and channel the taps that do, in channel order; the rows of every tap
// take them in runs down the column (band_column), so their tiles along the
// row need no masks.
struct EndColumns {
  std::vector<int> q;
  std::vector<BandTap> tap;
  std::vector<int> first;    // column e, channel c: tap[first[e·channels + c], first[e·channels + c + 1])
  std::vector<float> value;  // column e, channel c, band row r: 8 samples at ((c·columns + e)·R + r)·8

  void list(const BandTaps& ts, const Reach& all, int ON, int channels) {
    q.clear();
    for (int c = 0; c < std::min(all.q_begin, ON); ++c) q.push_back(c);
    for (int c = std::max(all.q_end, all.q_begin); c < ON; ++c) q.push_back(c);
    int n = 0;
    first[0] = 0;
    const int blocks = ts.segments / channels;
    for (std::size_t e = 0; e < q.size(); ++e) {
      for (int c = 0; c < channels; ++c) {
        for (int bl = 0; bl < blocks; ++bl) {
          const int s = bl * channels + c;
          for (int k = ts.first[s]; k < ts.first[s + 1]; ++k) {
            if (q[e] >= ts.reach[k].q_begin && q[e] < ts.reach[k].q_end) tap[n++] = ts.tap[k];
          }
        }
        first[e * channels + c + 1] = n;
      }
    }
  }
};

// Output channels whose packed rows (ON positions, eight samples) a band
// walks at once: they take an eighth of the L2, beside the band's input.
inline int band_channel_block(int ON, int OC) {
  const int64_t row_bytes = int64_t(ON) * kLanes * int64_t(sizeof(float));
  return int(std::clamp<int64_t>(int64_t(trela::cache_sizes().l2) / 8 / std::max<int64_t>(row_bytes, 1), 1, OC));
}

// Input channels of a segment: the input under a tile (K rows of
// kTileVectors + K - 1 positions each) of ICB channels takes a third of the
// L1 (1.07x over one segment a channel on 64 channels of 56x56, whose
// tiles then read 61 KB; at a quarter of that, the segments' loop exits and
// register reloads cost more than the L1 saved).
inline int band_input_block(int K, int IC) {
  const int64_t tile_bytes = int64_t(K) * (kTileVectors + K - 1) * kLanes * int64_t(sizeof(float));
  return int(std::clamp<int64_t>(int64_t(trela::cache_sizes().l1d) / 3 / tile_bytes, 1, IC));
}

// The windowed forward over (group of eight samples, band of output rows,
// output channel) units: a thread packs the band's input rows of its group
// (every input channel) once for its channels of the band, then walks the
// band row by row, tile by tile, all the channels over each tile. Units are
// split in that order, so a team packs each band about once: split over
// (group, channel) with all bands, every thread packed whole groups' input,
// 2.9 times the input at 15 threads on batch 64, and 15 threads ran no
// faster than 7. Each element belongs to one band and takes its taps in order
// there.
void forward_over_sample_bands(int B, int IC, int OC, int M, int N, int K, int OM, int ON, int padding, const float* X,
                               const int* W_idx_OC, const int16_t* W_idx_IC, const uint8_t* W_idx_X,
                               const uint8_t* W_idx_Y, const float* W_val, float* O, int T) {
  const int G = (B + kLanes - 1) / kLanes;
  const int R = sample_band_rows(IC, N, K, OM);
  const int bands = (OM + R - 1) / R;
  const int in_rows = std::min(M, R + K - 1);
  const int CB = band_channel_block(ON, OC);
  const int ICB = band_input_block(K, IC);
  // The most taps of one channel and of any CB consecutive channels.
  int max_taps = 0, block_taps = 0;
  for (int oc = 0, window = 0; oc < OC; ++oc) {
    const int n = W_idx_IC[oc * (IC + 1) + IC];
    max_taps = std::max(max_taps, n);
    window += n - (oc >= CB ? W_idx_IC[(oc - CB) * (IC + 1) + IC] : 0);
    block_taps = std::max(block_taps, window);
  }
  const int64_t x_floats = line_floats(int64_t(IC) * in_rows * N * kLanes);
  const int64_t o_floats = line_floats(int64_t(CB) * ON * kLanes);
  const Scratch scratch = line_scratch(std::size_t(T) * std::size_t(x_floats + o_floats));
  std::vector<int> starts(std::size_t(T) * (max_taps + 1));
  const int64_t o_stride = int64_t(OC) * OM * ON, x_stride = int64_t(IC) * M * N;
  const std::size_t segments = std::size_t((IC + ICB - 1) / ICB) * CB;
#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num();
    float* Xg = scratch.get() + std::size_t(t) * std::size_t(x_floats + o_floats);
    float* Og = Xg + x_floats;
    int* starts_t = starts.data() + std::size_t(t) * (max_taps + 1);
    BandTaps ts, row_ts;  // the block's taps; those that reach an edge row
    Prefetches pf;
    for (BandTaps* b : {&ts, &row_ts}) {
      b->tap.resize(std::size_t(block_taps));
      b->reach.resize(std::size_t(block_taps));
      b->first.resize(segments + 1);
    }
    EndColumns ends;
    const std::size_t most_ends = std::size_t(std::min(ON, 2 * padding));
    ends.tap.resize(most_ends * std::size_t(block_taps));
    ends.first.resize(most_ends * std::size_t(CB) + 1);
    ends.value.resize(most_ends * std::size_t(CB) * std::size_t(R) * kLanes);
    const Span units = static_split(G * bands * OC, omp_get_num_threads(), t);
    // The share's channels [oc_lo, oc_hi) of one band of one group at a time.
    for (int f = units.begin; f < units.end;) {
      const int g = f / OC / bands, band = f / OC % bands, oc_lo = f % OC;
      const int oc_hi = std::min(OC, oc_lo + (units.end - f));
      f += oc_hi - oc_lo;
      const int b0 = g * kLanes, nb = std::min(kLanes, B - b0);
      const int p0 = band * R, p1 = std::min(OM, p0 + R);
      const int r0 = std::max(0, p0 - padding), r1 = std::min(M, p1 + K - 1 - padding);
      if (r0 >= r1) continue;  // no input row under the band: nothing adds
      for (int ic = 0; ic < IC; ++ic) {
        pack_samples(X + int64_t(b0) * x_stride + (int64_t(ic) * M + r0) * N, x_stride, nb, (r1 - r0) * N,
                     Xg + int64_t(ic) * (r1 - r0) * N * kLanes);
      }
      for (int c_lo = oc_lo; c_lo < oc_hi; c_lo += CB) {
        const int channels = std::min(CB, oc_hi - c_lo);
        const Reach all = band_taps(c_lo, channels, ICB, IC, M, N, OM, ON, padding, r0, r1 - r0, W_idx_OC, W_idx_IC,
                                    W_idx_X, W_idx_Y, W_val, starts_t, ts);
        if (ts.first[ts.segments] == 0) continue;
        // Rows [pr0, pr1) every tap reaches; there, on rows of two tiles and
        // more, the end columns go down the column after the rows, and the
        // rows' tiles take the columns every tap reaches, unmasked (1.05x
        // on 56x56 maps, 1.1x on 16x16; 0.8x on 8x8, whose few positions a
        // channel did not repay copying the ends out and back).
        const int pr0 = std::max(p0, all.p_begin), pr1 = std::min(p1, all.p_end);
        const bool by_columns =
            ON >= 2 * kTileVectors && all.q_begin < all.q_end && pr0 < pr1 && (all.q_begin > 0 || all.q_end < ON);
        if (by_columns) ends.list(ts, all, ON, channels);
        const int columns = by_columns ? int(ends.q.size()) : 0;
        for (int p = p0; p < p1; ++p) {
          float* O_row = O + (int64_t(b0) * OC + c_lo) * OM * ON + int64_t(p) * ON;
          for (int c = 0; c < channels; ++c) {
            pack_samples(O_row + int64_t(c) * OM * ON, o_stride, nb, ON, Og + int64_t(c) * ON * kLanes);
          }
          // Rows that not every tap reaches take the taps that do.
          const bool row_full = p >= pr0 && p < pr1;
          if (!row_full) taps_of_row(ts, p, row_ts);
          const BandTaps& row = row_full ? ts : row_ts;
          const bool ends_apart = row_full && by_columns;
          const int q_begin = ends_apart ? all.q_begin : 0, q_end = ends_apart ? all.q_end : ON;
          if (ends_apart) {
            for (int c = 0; c < channels; ++c) {
              for (int e = 0; e < columns; ++e) {
                std::copy_n(Og + (int64_t(c) * ON + ends.q[e]) * kLanes, kLanes,
                            ends.value.data() + ((int64_t(c) * columns + e) * R + (p - p0)) * kLanes);
              }
            }
          }
          if (p + 1 < p1) {
            pf.plan(O_row + ON, o_stride, int64_t(OM) * ON, nb, channels, ON,
                    std::size_t(row.segments) * ((q_end - q_begin + kTileVectors - 1) / kTileVectors));
          } else {
            pf.line.clear();
          }
          for (int q0 = q_begin; q0 < q_end; q0 += kTileVectors) {
            const int nv = std::min(kTileVectors, q_end - q0);
            const int full_lo = std::clamp(all.q_begin - q0, 0, nv);
            const int full_hi = std::clamp(all.q_end - q0, full_lo, nv);
            trela::with_count<kTileVectors>(
                nv, [&](auto NV) { band_tile<NV>(row, channels, Xg, p, N, ON, q0, full_lo, full_hi, Og, pf); });
          }
          for (int c = 0; c < channels; ++c) {
            unpack_samples(Og + int64_t(c) * ON * kLanes, nb, ON, O_row + int64_t(c) * OM * ON, o_stride);
          }
        }
        // The end columns of rows [pr0, pr1), after the rows' unpacking
        // wrote back their old values.
        for (int c = 0; c < channels; ++c) {
          for (int e = 0; e < columns; ++e) {
            const int q = ends.q[e];
            float* value = ends.value.data() + (int64_t(c) * columns + e) * R * kLanes;
            for (int u0 = pr0; u0 < pr1; u0 += kTileVectors) {
              trela::with_count<kTileVectors>(std::min(kTileVectors, pr1 - u0), [&](auto NV) {
                band_column<NV>(ends.tap.data(), ends.first[e * channels + c], ends.first[e * channels + c + 1],
                                Xg + (int64_t(u0) * N + q) * kLanes, int64_t(N) * kLanes,
                                value + int64_t(u0 - p0) * kLanes);
              });
            }
            float* O_col = O + (int64_t(b0) * OC + c_lo + c) * OM * ON + q;
            for (int p = pr0; p < pr1; ++p) {
              for (int l = 0; l < nb; ++l) O_col[l * o_stride + int64_t(p) * ON] = value[(p - p0) * kLanes + l];
            }
          }
        }
      }
    }
  }
}

// The forward pass over (group of eight samples, output channel) units:
// narrow maps over padded whole planes, the others by bands.
void forward_over_samples(int B, int IC, int OC, int M, int N, int K, int OM, int ON, int padding, const float* X,
                          const int* W_idx_OC, const int16_t* W_idx_IC, const uint8_t* W_idx_X, const uint8_t* W_idx_Y,
                          const float* W_val, float* O, int T) {
  const int G = (B + kLanes - 1) / kLanes;
  const NarrowMaps nm = narrow_maps<1>(M, N, OM, ON, K, padding);
  if (!nm.on) {
    forward_over_sample_bands(B, IC, OC, M, N, K, OM, ON, padding, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, O,
                              T);
    return;
  }
  const int Mp = M + 2 * nm.pad, Np = N + 2 * nm.pad;
  const int NP = OM * ON;
  // Input offsets of the output positions within a tap's window.
  std::vector<int> offs(NP);
  for (int u = 0; u < int(offs.size()); ++u) offs[u] = ((u / ON) * Np + u % ON) * kLanes;
  int max_taps = 0;
  for (int oc = 0; oc < OC; ++oc) max_taps = std::max(max_taps, int(W_idx_IC[oc * (IC + 1) + IC]));
  // Not the line-aligned scratch: with it these maps ran 1.3x slower (256
  // channels of 4x4, batch 32), for a cause not pinned down.
  const int64_t x_floats = int64_t(IC) * Mp * Np * kLanes, o_floats = 2 * int64_t(NP) * kLanes;
  std::vector<float> scratch(std::size_t(T) * std::size_t(x_floats + o_floats));
  std::vector<Tap> taps(std::size_t(T) * 2 * max_taps);
  std::vector<int> starts(std::size_t(T) * (max_taps + 1));
  const __m256i* masks = reinterpret_cast<const __m256i*>(nm.masks.data());
#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num();
    float* Xg = scratch.data() + std::size_t(t) * std::size_t(x_floats + o_floats);
    float* Og = Xg + x_floats;
    Tap* taps_a = taps.data() + std::size_t(t) * 2 * max_taps;
    Tap* taps_b = taps_a + max_taps;
    int* starts_t = starts.data() + std::size_t(t) * (max_taps + 1);
    const Span units = static_split(G * OC, omp_get_num_threads(), t);
    const int64_t o_stride = int64_t(OC) * NP;
    int packed = -1;
    for (int f = units.begin; f < units.end;) {
      const int g = f / OC, oc = f % OC;
      const int b0 = g * kLanes, nb = std::min(kLanes, B - b0);
      if (g != packed) {
        for (int ic = 0; ic < IC; ++ic) {
          pack_samples_padded(X + (int64_t(b0) * IC + ic) * M * N, int64_t(IC) * M * N, nb, M, N, nm.pad,
                              Xg + int64_t(ic) * Mp * Np * kLanes);
        }
        packed = g;
      }
      float* O_plane = O + (int64_t(b0) * OC + oc) * NP;
      // The next channel of the same group too, when the share has it.
      const bool pair = NP <= kPairMaxPositions && f + 1 < units.end && oc + 1 < OC;
      const int na = taps_of(oc, IC, Mp, Np, K, NP, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, starts_t, taps_a);
      const int nb2 =
          pair ? taps_of(oc + 1, IC, Mp, Np, K, NP, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, starts_t, taps_b) : 0;
      float* Og_b = pair ? Og + NP * kLanes : nullptr;
      pack_samples(O_plane, o_stride, nb, NP, Og);
      if (pair) pack_samples(O_plane + NP, o_stride, nb, NP, Og_b);
      trela::with_count<kNarrowMaxPositions>(
          NP, [&](auto P) { forward_narrow<P>(Xg, offs.data(), masks, taps_a, na, taps_b, nb2, Og, Og_b); });
      unpack_samples(Og, nb, NP, O_plane, o_stride);
      if (pair) unpack_samples(Og_b, nb, NP, O_plane + NP, o_stride);
      f += pair ? 2 : 1;
    }
  }
}

// ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)), lane by lane: a
// sample's lane sums in the order of reduce_lanes_pairs.
inline __m256 reduce_chains(const __m256* a) {
  using trela::add_ordered;
  return add_ordered(add_ordered(add_ordered(a[0], a[1]), add_ordered(a[2], a[3])),
                     add_ordered(add_ordered(a[4], a[5]), add_ordered(a[6], a[7])));
}

// One sample-lane step at output column q, input column qx: the chain `acc`
// takes o·x, the input gradient v·o (in the operand order of the row kernel
// whose step this replays).
template <bool kVectorOrder2>
inline void backward_step(const float* o_row, const float* x_row, float* dx_row, int q, int qx, __m256 vv,
                          __m256& acc) {
  const __m256 o = _mm256_loadu_ps(o_row + q * kLanes);
  const __m256 dx = _mm256_loadu_ps(dx_row + qx * kLanes);
  _mm256_storeu_ps(dx_row + qx * kLanes, kVectorOrder2 ? _mm256_fmadd_ps(o, vv, dx) : _mm256_fmadd_ps(vv, o, dx));
  acc = _mm256_fmadd_ps(o, _mm256_loadu_ps(x_row + qx * kLanes), acc);
}

// The planes of the next unit of the banded sample-lane backward (X and
// dLdX of its samples), asked for a few lines at a time while this unit
// runs: its packing started each of the sixteen short streams with misses,
// which the prefetcher only follows after a few (into L1 1.03x faster than
// into L2).
struct PlanesAhead {
  const float* plane[2 * kLanes];
  int planes = 0, at = 0;
  int64_t floats = 0;
  int per_call = 0;
  const char* next = nullptr;
  const char* end = nullptr;

  void plan(const float* X, const float* dLdX, int64_t first, int64_t stride, int nb, int64_t plane_floats, int calls) {
    planes = 0;
    for (int l = 0; l < nb; ++l) {
      plane[planes++] = X + first + l * stride;
      plane[planes++] = dLdX + first + l * stride;
    }
    floats = plane_floats;
    at = -1;
    next = end = nullptr;
    const int64_t lines = planes * ((plane_floats + 15) / 16 + 1);
    per_call = calls > 0 ? int((lines + calls - 1) / calls) : 0;
  }
  void clear() { planes = per_call = 0; }
  void ask() {
    for (int n = 0; n < per_call; ++n, next += 64) {
      if (next >= end) {
        if (++at >= planes) return;
        next = reinterpret_cast<const char*>(plane[at]) - reinterpret_cast<std::uintptr_t>(plane[at]) % 64;
        end = reinterpret_cast<const char*>(plane[at] + floats);
      }
      _mm_prefetch(next, _MM_HINT_T0);
    }
  }
};

// One nonzero's chains in the sample lanes, kept from band to band: the
// eight lane chains of the vector columns and the one of the scalar tail.
struct SampleChains {
  __m256 lane[kLanes];
  __m256 tail;
};

// dXg (M, N, 8) += the gradient of the list entries [e_begin, e_end) of
// one input channel at input rows [px0, px1), from dOg (OC, OM, ON, 8) and
// Xg (M, N, 8); the chains of entry e, ch[e - e_begin], take the products.
// kWhole: the band is the whole plane, the chains live in registers, and
// the nb per-sample partials of every nonzero go to dLdW_val in one atomic
// update (kept apart: storing the chains cost 0.9x on 8x8 maps).
template <int S, bool kWhole>
void backward_samples(const float* Xg, const float* dOg, float* dXg, int M, int N, int OM, int ON, int padding,
                      int e_begin, int e_end, int px0, int px1, const ByInput& lists, const uint8_t* W_idx_X,
                      const uint8_t* W_idx_Y, const float* W_val, SampleChains* ch, int nb, float* dLdW_val,
                      PlanesAhead& ahead) {
  for (int e = e_begin; e < e_end; ++e) {
    ahead.ask();
    const int oc = lists.oc[e], si = lists.si[e];
    const int pdmi = padding - W_idx_X[si];
    const int pdmj = padding - W_idx_Y[si];
    const Span rows = conv_window<S>(pdmi, M, OM);
    const Span cols = conv_window<S>(pdmj, N, ON);
    // Its output rows whose input rows S·p - pdmi lie in the band.
    const int p_begin = std::max(rows.begin, S == 1 ? px0 + pdmi : trela::ceil_half(px0 + pdmi));
    const int p_end = std::min(rows.end, (S == 1 ? px1 - 1 + pdmi : trela::floor_half(px1 - 1 + pdmi)) + 1);
    __m256 acc[kLanes];
    __m256 tail;
    if (kWhole) {
      for (int L = 0; L < kLanes; ++L) acc[L] = _mm256_setzero_ps();
      tail = _mm256_setzero_ps();
    } else {
      if (p_begin >= p_end || cols.begin >= cols.end) continue;
      for (int L = 0; L < kLanes; ++L) acc[L] = ch[e - e_begin].lane[L];
      tail = ch[e - e_begin].tail;
    }
    const int q_lanes = trela::whole_lanes(cols.begin, std::max(cols.begin, cols.end));
    const __m256 vv = _mm256_set1_ps(W_val[si]);
    for (int p = p_begin; p < p_end && cols.begin < cols.end; ++p) {
      const float* o_row = dOg + (int64_t(oc) * OM + p) * ON * kLanes;
      const int px = S * p - pdmi;
      const float* x_row = Xg + px * N * kLanes;
      float* dx_row = dXg + px * N * kLanes;
      int q = cols.begin;
      for (; q < q_lanes; q += kLanes) {
#pragma GCC unroll 8
        for (int L = 0; L < kLanes; ++L) {
          backward_step<S == 2>(o_row, x_row, dx_row, q + L, S * (q + L) - pdmj, vv, acc[L]);
        }
      }
      for (; q < cols.end; ++q) backward_step<false>(o_row, x_row, dx_row, q, S * q - pdmj, vv, tail);
    }
    if (kWhole) {
      alignas(32) float partial[kLanes];
      _mm256_store_ps(partial, trela::add_ordered(reduce_chains(acc), tail));
      atomic_add_each(dLdW_val + si, partial, nb);
    } else {
      for (int L = 0; L < kLanes; ++L) ch[e - e_begin].lane[L] = acc[L];
      ch[e - e_begin].tail = tail;
    }
  }
}

// Input rows of one band of the sample-lane backward pass: the band's rows
// of a channel's two planes (X and dLdX, eight samples each) take half the
// L1, so every nonzero of the channel finds them there (whole planes came
// from L2 for each nonzero: bands 1.3x at stride 2 on 56x56); at least four
// rows, so a band keeps a few output rows at stride 2 too. Planes that fit
// take one band.
inline int sample_band_input_rows(int N, int M) {
  const int64_t row_bytes = 2 * int64_t(N) * kLanes * int64_t(sizeof(float));
  const int64_t half_l1 = int64_t(trela::cache_sizes().l1d) / 2;
  if (row_bytes * M <= half_l1) return std::max(M, 1);
  return int(std::clamp<int64_t>(half_l1 / std::max<int64_t>(row_bytes, 1), 4, std::max(M, 4)));
}

// The backward pass over (group of eight samples, input channel) units. The
// group's output gradients are packed once per thread and group; each unit
// walks its channel's whole list band by band, so its dLdX plane takes the
// nonzeros in list order. Units take one channel each: where a group's
// packed gradient passed the L2, blocks of channels walked output channel
// by output channel had let one plane of it serve several input channels,
// but split the lists into runs of about one nonzero (one channel a unit:
// 1.04x at stride 1 and 1.14x at stride 2 on 64 channels of 56x56, 1.5x on
// 64 to 128 channels of 32x32 at stride 2, on one thread; 1.05x to 1.4x on
// three).
template <int S>
void backward_over_samples(int B, int IC, int OC, int M, int N, int OM, int ON, int padding, const float* X,
                           const int* W_idx_OC, const int16_t* W_idx_IC, const uint8_t* W_idx_X, const uint8_t* W_idx_Y,
                           const float* W_val, const float* dLdO, float* dLdX, float* dLdW_val, int K, int T) {
  const int G = (B + kLanes - 1) / kLanes;
  const NarrowMaps nm = narrow_maps<S>(M, N, OM, ON, K, padding);
  const ByInput lists = by_input_channel(IC, OC, W_idx_OC, W_idx_IC);
  const int64_t o_floats = line_floats(int64_t(OC) * OM * ON * kLanes);
  const int64_t x_floats = line_floats(int64_t(M + 2 * nm.pad) * (N + 2 * nm.pad) * kLanes);
  const std::size_t per_thread = std::size_t(o_floats + 2 * x_floats);
  // Every element is written before it is read: no zeroing on the calling thread.
  const Scratch scratch = line_scratch(std::size_t(T) * per_thread);
  const int R = sample_band_input_rows(N, M);
  const bool whole = R >= M;
#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num();
    float* dOg = scratch.get() + std::size_t(t) * per_thread;
    float* Xg = dOg + o_floats;
    float* dXg = Xg + x_floats;
    const Span units = static_split(G * IC, omp_get_num_threads(), t);
    const int share_size = units.end - units.begin;
    const int start = rotation(units, IC, t, omp_get_num_threads());
    int packed = -1;
    std::vector<SampleChains> chains;
    PlanesAhead ahead;
    for (int k = 0; k < share_size; ++k) {
      const int f = units.begin + (k + start) % share_size;
      const int g = f / IC, ic = f % IC;
      const int b0 = g * kLanes, nb = std::min(kLanes, B - b0);
      if (g != packed) {
        pack_samples(dLdO + int64_t(b0) * OC * OM * ON, int64_t(OC) * OM * ON, nb, OC * OM * ON, dOg);
        packed = g;
      }
      const int64_t stride = int64_t(IC) * M * N;
      const int64_t plane = (int64_t(b0) * IC + ic) * M * N;
      pack_samples_padded(X + plane, stride, nb, M, N, nm.pad, Xg);
      pack_samples_padded(dLdX + plane, stride, nb, M, N, nm.pad, dXg);
      const int e_begin = lists.start[ic], e_end = lists.start[ic + 1];
      if (nm.on) {
        backward_samples_narrow<S>(Xg, dOg, dXg, nb, N, OM, ON, K, nm, ic, lists, W_idx_X, W_idx_Y, W_val, dLdW_val);
      } else if (whole) {
        ahead.clear();
        backward_samples<S, true>(Xg, dOg, dXg, M, N, OM, ON, padding, e_begin, e_end, 0, M, lists, W_idx_X, W_idx_Y,
                                  W_val, nullptr, nb, dLdW_val, ahead);
      } else {
        ahead.clear();
        if (k + 1 < share_size) {
          const int f_next = units.begin + (k + 1 + start) % share_size;
          const int b_next = f_next / IC * kLanes;
          ahead.plan(X, dLdX, (int64_t(b_next) * IC + f_next % IC) * M * N, stride, std::min(kLanes, B - b_next),
                     int64_t(M) * N, (e_end - e_begin) * ((M + R - 1) / R));
        }
        chains.assign(std::size_t(e_end - e_begin), SampleChains{});
        for (int px0 = 0; px0 < M; px0 += R) {
          backward_samples<S, false>(Xg, dOg, dXg, M, N, OM, ON, padding, e_begin, e_end, px0, std::min(M, px0 + R),
                                     lists, W_idx_X, W_idx_Y, W_val, chains.data(), nb, dLdW_val, ahead);
        }
        for (int e = e_begin; e < e_end; ++e) {
          const SampleChains& ch = chains[std::size_t(e - e_begin)];
          alignas(32) float partial[kLanes];
          _mm256_store_ps(partial, trela::add_ordered(reduce_chains(ch.lane), ch.tail));
          atomic_add_each(dLdW_val + lists.si[e], partial, nb);
        }
      }
      unpack_samples_padded(dXg, nb, M, N, nm.pad, dLdX + plane, stride);
    }
  }
}

// The backward pass over sample lanes where they pay for this call; false
// leaves it to the row kernels. What a unit reads from scratch: one packed
// output-gradient plane and a channel's two planes.
template <int S>
bool backward_over_samples_where_it_pays(int B, int IC, int OC, int M, int N, int OM, int ON, int padding,
                                         const float* X, const int* W_idx_OC, const int16_t* W_idx_IC,
                                         const uint8_t* W_idx_X, const uint8_t* W_idx_Y, const float* W_val,
                                         const float* dLdO, float* dLdX, float* dLdW_val, int K, int T) {
  if (B <= 0 || IC <= 0 || OC <= 0 || OM <= 0 || ON <= 0 ||
      !sample_lanes_pay(ON, int64_t(OM) * ON * kLanes + 2 * packed_plane(M, N, OM, ON, K, padding), W_idx_OC[OC] / IC))
    return false;
  // Each thread packs whole groups' output gradients: a team whose packs
  // pass the L3 together streams them from memory. 64 channels of 56x56
  // (6.4 MB a pack) took 22.7 ms on 15 threads this way, 20.4 on 7.
  const int64_t packs = int64_t(std::min(T, (B + kLanes - 1) / kLanes * IC)) * OC * OM * ON * kLanes;
  if (T > 1 && packs * int64_t(sizeof(float)) > int64_t(trela::cache_sizes().l3)) return false;
  backward_over_samples<S>(B, IC, OC, M, N, OM, ON, padding, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, dLdX,
                           dLdW_val, K, T);
  return true;
}

// ---------------------------------------------------------------------------
// Row kernels of the backward passes. A thread takes one (sample, input
// channel) pair at a time and walks its input rows; on each row a tile of up
// to kTileCols dLdX columns stays in registers while every nonzero of the
// input channel that reaches the row adds into it, in the channel's list
// order (output channel ascending, stored order), so each dLdX element takes
// its fused steps in the order of the plain loop. Each nonzero keeps its own
// weight-gradient chains (eight lanes and the scalar tail) from row to row,
// and the tile runs kBackGroup nonzeros side by side, so that independent
// chains are in flight instead of one: walked nonzero by nonzero, every row
// waited on its chains' latency and on store-to-load forwarding through dLdX
// (1.1x on 64 channels of 56x56 at 90%, both strides).
//
// At stride 2 an input row is taken as its even and its odd columns (two
// phases): a nonzero reaches the columns of one phase only, in the rows of
// one parity, and in phase coordinates its output columns are consecutive,
// as at stride 1, so the same tile runs on copies of the phase's X and dLdX
// columns. That replaces the permutes, interleaves and blends of a
// sixteen-float window, half of whose lanes the nonzero did not reach.
//
// Chains take a fused step with both factors zero where a nonzero does not
// reach: x + 0·0 is x for every x but -0.0, and a chain starts at +0.0 and
// never becomes -0.0 (a sum is -0.0 only of two -0.0), so such a step leaves
// its bits alone. dLdX elements may hold -0.0 and keep theirs by a blend.
// ---------------------------------------------------------------------------

// One nonzero as a backward tile reads it, in the coordinates of its phase
// row (at stride 1 the input row itself): phase column c takes output
// column c + shift, whose gradient in input row px is dLdO[o_off + (px / S)·ON + c].
struct alignas(32) BackNonzero {
  __m256 dwv;                          // lane chains: lane l is lane (l - c_lo) mod 8 of the vector steps
  __m256i c_lo_m1_v, c_hi_v, c_vec_v;  // c_lo - 1, c_hi, c_vec in every lane, for partial vectors
  int o_off;
  int px_begin, px_end;   // input rows it reaches (at stride 2, those of its parity)
  int c_lo, c_hi, c_vec;  // phase columns it reaches; [c_lo, c_vec) the vector steps, then the tail
  float v;
  float dw;  // the scalar tail's chain
  int si;
  int pdmj;
  bool in_place;  // rows by StridedRowSteps: dwv in its spread order
};

// Rows of a nonzero in a short phase list at stride 2 (kPhaseTileMinNonzeros)
// go nonzero by nonzero in place, without the phase copies: output column q
// takes input column qx = 2q - pdmj. run() takes the whole groups of eight
// output columns [q, q_lanes) of a row (X_row and dLdX_row at input column
// 0) and returns where the scalar tail starts. A vector step covers
// output columns q..q+7 and the input columns qx, qx+2, ..., qx+14 through a
// window of sixteen floats. Its even positions take the gradients; its odd
// positions are written back with their own bits (a blend, so -0.0 and NaN
// payloads survive). When qx + 14 is the last column of the row, the
// sixteenth float belongs to the next row, the next plane (another thread's)
// or lies past the array: that step, at most one per row and always the
// last, moves its upper half one float down so that nothing outside the row
// is read or written. Its lane sums are the same, so the result does not
// depend on which step ran. The lane sums accumulate in the order
// (0, 1, 4, 5, 2, 3, 6, 7) of the spread gradients; each lane is still its
// own chain.
struct StridedRowSteps {
  // Orders eight gradients so that interleaving within each 128-bit half
  // with zeros yields o0..o3 and o4..o7 on even lanes.
  const __m256i spread_mask = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  const __m256 zv = _mm256_setzero_ps();
  __m256 v0v, zv0v;
  // v on the even lanes and on the odd lanes, zeros between.
  explicit StridedRowSteps(float sv)
      : v0v(_mm256_blend_ps(zv, _mm256_set1_ps(sv), 0x55)), zv0v(_mm256_blend_ps(zv, _mm256_set1_ps(sv), 0xAA)) {}

  int run(const float* __restrict dLdO_row, const float* __restrict X_row, float* __restrict dLdX_row, int q,
          int q_lanes, int pdmj, int N, __m256& dwp) const {
    int qx = 2 * q - pdmj;
    // Whole sixteen-float windows inside the row.
    for (; q < q_lanes && qx + 16 <= N; q += kLanes, qx += 2 * kLanes) {
      const __m256 op = _mm256_permutevar8x32_ps(_mm256_loadu_ps(dLdO_row + q), spread_mask);
      // x0 x2 x8 x10 | x4 x6 x12 x14: the inputs of o0 o1 o4 o5 | o2 o3 o6 o7.
      const __m256 xp =
          _mm256_shuffle_ps(_mm256_loadu_ps(X_row + qx), _mm256_loadu_ps(X_row + qx + 8), _MM_SHUFFLE(2, 0, 2, 0));
      dwp = _mm256_fmadd_ps(op, xp, dwp);
      const __m256 ov0 = _mm256_unpacklo_ps(op, zv);
      const __m256 ov1 = _mm256_unpackhi_ps(op, zv);
      const __m256 dx0 = _mm256_loadu_ps(dLdX_row + qx);
      const __m256 dx1 = _mm256_loadu_ps(dLdX_row + qx + 8);
      _mm256_storeu_ps(dLdX_row + qx, _mm256_blend_ps(dx0, _mm256_fmadd_ps(ov0, v0v, dx0), 0x55));
      _mm256_storeu_ps(dLdX_row + qx + 8, _mm256_blend_ps(dx1, _mm256_fmadd_ps(ov1, v0v, dx1), 0x55));
    }
    // The last step of the row, when its window would end one float past
    // the row: upper half taken from qx + 7.
    if (q < q_lanes) {
      const __m256 op = _mm256_permutevar8x32_ps(_mm256_loadu_ps(dLdO_row + q), spread_mask);
      // Upper window from qx + 7: x8 .. x14 sit on its odd lanes.
      const __m256 xp =
          _mm256_shuffle_ps(_mm256_loadu_ps(X_row + qx), _mm256_loadu_ps(X_row + qx + 7), _MM_SHUFFLE(3, 1, 2, 0));
      dwp = _mm256_fmadd_ps(op, xp, dwp);
      const __m256 ov0 = _mm256_unpacklo_ps(op, zv);
      const __m256 dx0 = _mm256_loadu_ps(dLdX_row + qx);
      _mm256_storeu_ps(dLdX_row + qx, _mm256_blend_ps(dx0, _mm256_fmadd_ps(ov0, v0v, dx0), 0x55));
      // Gradients o4..o7 on the odd lanes of the shifted window, which are
      // the even columns qx + 8 .. qx + 14.
      const __m256 ov1 = _mm256_unpackhi_ps(zv, op);
      const __m256 dx1 = _mm256_loadu_ps(dLdX_row + qx + 7);
      _mm256_storeu_ps(dLdX_row + qx + 7, _mm256_blend_ps(dx1, _mm256_fmadd_ps(ov1, zv0v, dx1), 0xAA));
      q += kLanes;
    }
    return q;
  }
};

// Phase lists shorter than this take their rows in place: copying a row's
// phase out and back cost more than the tile saved for few nonzeros (0.75x
// on 64 to 128 channels of 32x32, 1x1 at 98%, 2.5 nonzeros a list).
constexpr int kPhaseTileMinNonzeros = 8;

// Nonzeros of one input channel a thread walks at once.
constexpr int kBackChunk = 512;

// Nonzeros a tile runs side by side.
constexpr int kBackGroup = 4;

// Nonzeros of a chunk that meet one phase of the rows of one parity (at
// stride 1 one list holds all), in list order; the rows where all of them
// reach, and the phase columns inside all their vector steps.
struct PhaseList {
  std::vector<BackNonzero> nz;
  int px_all_begin = 0, px_all_end = 0;
  int c_lo_max = 0, c_vec_min = 0;
};

// acc (the tile's dLdX vectors) += the nonzeros z[0, G) at input row px, in
// that order; their chains take the products. Vectors [full_lo, full_hi)
// lie in each one's vector steps; the others are masked, by the phase
// columns `col` of their lanes. `last`: the tile ends the row, and the
// tails (whole, wherever they start) go to the dw chains.
template <int NV, int S, int G>
inline void backward_group(BackNonzero* z, int px, int ON, const float* dLdO, const float* x_row, int t0,
                           const __m256i* col, int full_lo, int full_hi, bool last, __m256* acc) {
  const float* o_row[G];  // o_row[g][c]: the gradient under phase column c
  __m256 d[G];
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    o_row[g] = dLdO + (z[g].o_off + (px / S) * ON);
    d[g] = z[g].dwv;
  }
#pragma GCC unroll 8
  for (int u = 0; u < NV; ++u) {
    const int c0 = t0 + kLanes * u;
    if (u >= full_lo && u < full_hi) {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const __m256 o = _mm256_loadu_ps(o_row[g] + c0);
        acc[u] = _mm256_fmadd_ps(_mm256_set1_ps(z[g].v), o, acc[u]);
        d[g] = _mm256_fmadd_ps(o, _mm256_loadu_ps(x_row + c0), d[g]);
      }
    } else {
#pragma GCC unroll 4
      for (int g = 0; g < G; ++g) {
        const __m256i from_lo = _mm256_cmpgt_epi32(col[u], z[g].c_lo_m1_v);
        const __m256i reach = _mm256_and_si256(from_lo, _mm256_cmpgt_epi32(z[g].c_hi_v, col[u]));
        const __m256i steps = _mm256_and_si256(from_lo, _mm256_cmpgt_epi32(z[g].c_vec_v, col[u]));
        const __m256 o = load_lanes(o_row[g] + c0, reach);
        acc[u] =
            _mm256_blendv_ps(acc[u], _mm256_fmadd_ps(_mm256_set1_ps(z[g].v), o, acc[u]), _mm256_castsi256_ps(reach));
        d[g] = _mm256_fmadd_ps(_mm256_and_ps(o, _mm256_castsi256_ps(steps)), load_lanes(x_row + c0, steps), d[g]);
      }
    }
  }
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) z[g].dwv = d[g];
  if (!last) return;
#pragma GCC unroll 4
  for (int g = 0; g < G; ++g) {
    float s = z[g].dw;
    for (int c = z[g].c_vec; c < z[g].c_hi; ++c) s = std::fma(o_row[g][c], x_row[c], s);
    z[g].dw = s;
  }
}

// dx_row (phase row, tile [t0, t0 + cols)) += the list's nonzeros at input
// row px. cols lies in (8·(NV-1), 8·NV].
template <int NV, int S>
void backward_tile(PhaseList& list, int px, int ON, const float* dLdO, const float* x_row, float* dx_row, int t0,
                   int cols, bool last) {
  const __m256i last_mask = lane_mask(0, cols - kLanes * (NV - 1));
  const int full_lo = std::min(NV, std::max(0, (list.c_lo_max - t0 + kLanes - 1) / kLanes));
  const int full_hi = std::max(full_lo, std::min(NV, (list.c_vec_min - t0) / kLanes));
  __m256i col[NV];
  __m256 acc[NV];
#pragma GCC unroll 8
  for (int u = 0; u < NV; ++u)
    col[u] = _mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(t0 + kLanes * u));
#pragma GCC unroll 8
  for (int u = 0; u < NV - 1; ++u) acc[u] = _mm256_loadu_ps(dx_row + t0 + kLanes * u);
  acc[NV - 1] = load_lanes(dx_row + t0 + kLanes * (NV - 1), last_mask);
  BackNonzero* z = list.nz.data();
  const int n = int(list.nz.size());
  if (px >= list.px_all_begin && px < list.px_all_end) {
    int k = 0;
    for (; k + kBackGroup <= n; k += kBackGroup) {
      backward_group<NV, S, kBackGroup>(z + k, px, ON, dLdO, x_row, t0, col, full_lo, full_hi, last, acc);
    }
    for (; k < n; ++k) backward_group<NV, S, 1>(z + k, px, ON, dLdO, x_row, t0, col, full_lo, full_hi, last, acc);
  } else {
    for (int k = 0; k < n; ++k) {
      if (px < z[k].px_begin || px >= z[k].px_end) continue;
      backward_group<NV, S, 1>(z + k, px, ON, dLdO, x_row, t0, col, full_lo, full_hi, last, acc);
    }
  }
#pragma GCC unroll 8
  for (int u = 0; u < NV - 1; ++u) _mm256_storeu_ps(dx_row + t0 + kLanes * u, acc[u]);
  store_lanes(dx_row + t0 + kLanes * (NV - 1), last_mask, acc[NV - 1]);
}

// Phase row dx_row (nph columns) += the list's nonzeros at input row px, in
// tiles of up to kTileCols columns.
template <int S>
void backward_phase_row(PhaseList& list, int px, int ON, int nph, const float* dLdO, const float* x_row,
                        float* dx_row) {
  for (int t0 = 0; t0 < nph; t0 += kTileCols) {
    const int cols = std::min(kTileCols, nph - t0);
    const bool last = t0 + cols == nph;
    trela::with_count<kTileVectors>((cols + kLanes - 1) / kLanes, [&](auto NV) {
      backward_tile<NV, S>(list, px, ON, dLdO, x_row, dx_row, t0, cols, last);
    });
  }
}

// One nonzero's weight gradient of one pair: its lane chains in the order of
// the vector steps, reduced neighbours first, the tail added last, as one
// atomic addition.
inline void add_weight_gradient(const BackNonzero& z, float* dLdW_val) {
  // The spread order of StridedRowSteps is its own inverse.
  const __m256i order =
      z.in_place
          ? _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7)
          : _mm256_and_si256(_mm256_add_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(z.c_lo)),
                             _mm256_set1_epi32(7));
  atomic_add(dLdW_val + z.si,
             trela::add_ordered(trela::reduce_lanes_pairs(_mm256_permutevar8x32_ps(z.dwv, order)), z.dw));
}

// One plane (X_plane, dLdX_plane) += a nonzero of a short list, row by row
// in place. A short list goes nonzero by nonzero: each streams its gradient
// plane in order, which the prefetcher follows (row by row, the few
// nonzeros' rows came from planes far apart: 0.75x where the operands
// passed the L3).
inline void backward_in_place(BackNonzero& z, int N, int ON, const float* dLdO, const float* X_plane,
                              float* dLdX_plane) {
  const int shift = (z.pdmj + (z.pdmj & 1)) / 2;
  const int q_begin = z.c_lo + shift, q_lanes = z.c_vec + shift, q_end = z.c_hi + shift;
  const StridedRowSteps steps(z.v);
  // Chains in registers: through the record every step waited on the last one's store.
  __m256 dwv = z.dwv;
  float dw = z.dw;
  for (int px = z.px_begin; px < z.px_end; px += 2) {
    const float* dLdO_row = dLdO + (z.o_off - shift + (px / 2) * ON);
    const float* X_row = X_plane + px * N;
    float* dLdX_row = dLdX_plane + px * N;
    for (int q = steps.run(dLdO_row, X_row, dLdX_row, q_begin, q_lanes, z.pdmj, N, dwv); q < q_end; ++q) {
      const int qx = 2 * q - z.pdmj;
      const float o = dLdO_row[q];
      dLdX_row[qx] = std::fma(z.v, o, dLdX_row[qx]);
      dw = std::fma(o, X_row[qx], dw);
    }
  }
  z.dwv = dwv;
  z.dw = dw;
}

// The backward pass at stride S, over sample lanes where they pay, else by
// the row kernels above: (b, ic) pairs split statically, each nonzero's
// weight gradient per pair by one atomic addition.
template <int S>
void backward_over_on(int B, int IC, int OC, int M, int N, int K, int padding, const float* __restrict X,
                      const int* __restrict W_idx_OC, const int16_t* __restrict W_idx_IC,
                      const uint8_t* __restrict W_idx_X, const uint8_t* __restrict W_idx_Y,
                      const float* __restrict W_val, const float* __restrict dLdO, float* __restrict dLdX,
                      float* __restrict dLdW_val) {
  const int OM = output_side<S>(M, K, padding);
  const int ON = output_side<S>(N, K, padding);
  const int T =
      trela::team_threads(conv_work(W_idx_OC, OC, B, OM, ON), S == 1 ? kBackwardS1MinWork : kBackwardS2MinWork);
  if (backward_over_samples_where_it_pays<S>(B, IC, OC, M, N, OM, ON, padding, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y,
                                             W_val, dLdO, dLdX, dLdW_val, K, T))
    return;
  if (B <= 0 || IC <= 0 || OC <= 0) return;
  const ByInput lists = by_input_channel(IC, OC, W_idx_OC, W_idx_IC);
#pragma omp parallel num_threads(T)
  {
    PhaseList phase_lists[S][S];  // [row parity][column phase]
    for (auto& by_row : phase_lists) {
      for (PhaseList& l : by_row) l.nz.reserve(kBackChunk);
    }
    // At stride 2: one phase of an X row and of a dLdX row.
    std::vector<float> x_phase(S == 2 ? std::size_t(N) : 0), dx_phase(S == 2 ? std::size_t(N) : 0);
    const Span pairs = static_split(B * IC, omp_get_num_threads(), omp_get_thread_num());
    const int share_size = pairs.end - pairs.begin;
    const int start = rotation(pairs, IC, omp_get_thread_num(), omp_get_num_threads());
    for (int f_k = 0; f_k < share_size; ++f_k) {
      const int f = pairs.begin + (f_k + start) % share_size;
      const int b = f / IC;
      const int ic = f % IC;
      const float* X_plane = X + (b * IC + ic) * M * N;
      float* dLdX_plane = dLdX + (b * IC + ic) * M * N;
      for (int e0 = lists.start[ic]; e0 < lists.start[ic + 1]; e0 += kBackChunk) {
        const int e1 = std::min(lists.start[ic + 1], e0 + kBackChunk);
        for (auto& by_row : phase_lists) {
          for (PhaseList& l : by_row) {
            l.nz.clear();
            l.px_all_begin = l.c_lo_max = 0;
            l.px_all_end = l.c_vec_min = std::numeric_limits<int>::max();
          }
        }
        for (int e = e0; e < e1; ++e) {
          const int oc = lists.oc[e], si = lists.si[e];
          const int pdmi = padding - W_idx_X[si];
          const int pdmj = padding - W_idx_Y[si];
          const Span rows = conv_window<S>(pdmi, M, OM);
          const Span cols = conv_window<S>(pdmj, N, ON);
          if (rows.begin >= rows.end || cols.begin >= cols.end) {
            atomic_add(dLdW_val + si, trela::add_ordered(trela::reduce_lanes_pairs(_mm256_setzero_ps()), 0.0f));
            continue;
          }
          // Input rows S·p - pdmi; input columns S·q - pdmj, phase column c
          // at q = c + shift.
          const int parity = pdmi & (S - 1), phase = pdmj & (S - 1);
          const int shift = (pdmj + phase) / S;
          const int c_lo = cols.begin - shift, c_hi = cols.end - shift;
          const int c_vec = trela::whole_lanes(cols.begin, cols.end) - shift;
          BackNonzero z;
          z.dwv = _mm256_setzero_ps();
          z.c_lo_m1_v = _mm256_set1_epi32(c_lo - 1);
          z.c_hi_v = _mm256_set1_epi32(c_hi);
          z.c_vec_v = _mm256_set1_epi32(c_vec);
          z.o_off = ((b * OC + oc) * OM + (pdmi + parity) / S) * ON + shift;
          z.px_begin = S * rows.begin - pdmi;
          z.px_end = S * (rows.end - 1) - pdmi + 1;
          z.c_lo = c_lo;
          z.c_hi = c_hi;
          z.c_vec = c_vec;
          z.v = W_val[si];
          z.dw = 0.0f;
          z.si = si;
          z.pdmj = pdmj;
          z.in_place = false;
          PhaseList& l = phase_lists[parity][phase];
          l.nz.push_back(z);
          l.px_all_begin = std::max(l.px_all_begin, z.px_begin);
          l.px_all_end = std::min(l.px_all_end, z.px_end);
          l.c_lo_max = std::max(l.c_lo_max, c_lo);
          l.c_vec_min = std::min(l.c_vec_min, c_vec);
        }
        if (S == 2) {
          for (auto& by_row : phase_lists) {
            for (PhaseList& l : by_row) {
              if (l.nz.size() >= std::size_t(kPhaseTileMinNonzeros)) continue;
              for (BackNonzero& z : l.nz) z.in_place = true;
            }
          }
        }
        for (int px = 0; px < M; ++px) {
          const float* X_row = X_plane + px * N;
          float* dLdX_row = dLdX_plane + px * N;
          for (int phase = 0; phase < S; ++phase) {
            // Output row (px + pdmi) / 2 is whole where pdmi has px's parity.
            PhaseList& l = phase_lists[px & (S - 1)][phase];
            if (l.nz.empty()) continue;
            if (S == 1) {
              backward_phase_row<S>(l, px, ON, N, dLdO, X_row, dLdX_row);
              continue;
            }
            if (l.nz.size() < std::size_t(kPhaseTileMinNonzeros)) continue;  // in place below
            const int nph = (N - phase + 1) / 2;
            for (int c = 0; c < nph; ++c) {
              x_phase[c] = X_row[2 * c + phase];
              dx_phase[c] = dLdX_row[2 * c + phase];
            }
            backward_phase_row<S>(l, px, ON, nph, dLdO, x_phase.data(), dx_phase.data());
            for (int c = 0; c < nph; ++c) dLdX_row[2 * c + phase] = dx_phase[c];
          }
        }
        for (auto& by_row : phase_lists) {
          for (PhaseList& l : by_row) {
            if (S == 2 && l.nz.size() < std::size_t(kPhaseTileMinNonzeros)) {
              // Their elements are theirs alone: the other lists reach the
              // other rows or columns.
              for (BackNonzero& z : l.nz) backward_in_place(z, N, ON, dLdO, X_plane, dLdX_plane);
            }
            for (const BackNonzero& z : l.nz) add_weight_gradient(z, dLdW_val);
          }
        }
      }
    }
  }
}

}  // namespace

// O (B, OC, OM, ON) += the stride-1 convolution of X (B, IC, M, N) with the
// sparse weight, OM = M + 2·padding - K + 1 and ON likewise. O is added into.
// The (b, oc) pairs are split statically; the owner of a plane adds into each
// element input channel by input channel, nonzeros in stored order, one fused
// step each, so the result is that of the batch-innermost forward bit for bit
// and does not depend on the thread count. Caller guarantees (the binding
// checks): a consistent weight with coordinates below K, O of the output size,
// every flat index and B·OC below 2^31.
//
// A thread takes its planes of one sample in bands of output rows: the
// band's input rows of every channel stay in cache from one plane to the
// next. Within a row, tiles of up to 64 columns stay in registers while all
// the channel's nonzeros add into them; a nonzero's columns that start or end
// inside a vector take a masked step.
void sparse_conv2d_vectorized_forward_over_on_stride_1(int B, int IC, int OC, int M, int N, int K, int W_nnz,
                                                       int padding, float* __restrict X, int* __restrict W_idx_OC,
                                                       int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                                       uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                                                       float* __restrict O) {
  (void)W_nnz;
  const int OM = output_side<1>(M, K, padding);
  const int ON = output_side<1>(N, K, padding);
  const int T = trela::team_threads(conv_work(W_idx_OC, OC, B, OM, ON), kForwardMinWork);
  if (B > 0 && OC > 0 && IC > 0 && OM > 0 && ON > 0 &&
      (narrow_map(OM, ON, K) || ON < kLanes || sample_planes_fit(IC, M, N)
           ? sample_lanes_pay(ON, IC * packed_plane(M, N, OM, ON, K, padding), W_idx_OC[OC] / OC)
           : sample_lanes_pay(ON, int64_t(IC) * std::min(M, K) * N * kLanes,
                              ON < kSampleBandsWideRow || W_idx_OC[OC] / OC >= kSampleBandsWideMinNonzeros
                                  ? W_idx_OC[OC] / OC
                                  : 0))) {
    forward_over_samples(B, IC, OC, M, N, K, OM, ON, padding, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, O, T);
    return;
  }
#pragma omp parallel num_threads(T)
  {
    if (B > 0 && OC > 0 && IC > 0 && OM > 0 && ON > 0) {
      const Span pairs = static_split(B * OC, omp_get_num_threads(), omp_get_thread_num());
      Nonzero nz[kRecords];
      int first[kRecords + 2];  // records of channel oc_lo + c: [first[c], first[c + 1])
      int resume = -1;
      for (int f = pairs.begin; f < pairs.end;) {
        const int b = f / OC;
        const int oc_lo = f % OC;
        const RecordBlock block = channel_records(oc_lo, std::min(pairs.end - f, OC - oc_lo), IC, M, N, ON, padding,
                                                  W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, resume, nz, first);
        forward_block(nz, first, block.channels, X + b * IC * M * N, IC, M, N, OM, ON, padding, K,
                      O + (b * OC + oc_lo) * OM * ON);
        // A split channel's next block starts on it again.
        f += block.split ? block.channels - 1 : block.channels;
      }
    }
  }
}

// dLdX (B, IC, M, N) += the stride-1 input gradient and dLdW_val[si] += the
// weight-value gradient, from dLdO (B, OC, OM, ON). Both are added into. The
// (b, ic) pairs are split statically, so a dLdX plane has one writer, which
// adds output channel by output channel, nonzeros in stored order: dLdX does
// not depend on the thread count. Per nonzero and sample, the eight lane sums
// of the vector columns are reduced neighbours first, the scalar tail is added
// last, and the result reaches dLdW_val by one atomic addition, so the order
// of the B partial sums (and the last bits of dLdW_val) follows the threads.
// Caller guarantees as for the forward pass, with B·IC below 2^31.
void sparse_conv2d_vectorized_backward_over_on_stride_1(int B, int IC, int OC, int M, int N, int K, int W_nnz,
                                                        int padding, float* __restrict X, int* __restrict W_idx_OC,
                                                        int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                                        uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                                                        float* __restrict dLdO, float* __restrict dLdX,
                                                        float* __restrict dLdW_val) {
  (void)W_nnz;
  backward_over_on<1>(B, IC, OC, M, N, K, padding, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, dLdX,
                      dLdW_val);
}

// The stride-2 counterpart: output (p, q) takes input (2p - pdmi, 2q - pdmj),
// OM = floor((M + 2·padding - K) / 2) + 1 and ON likewise, in exact integer
// arithmetic. Same split, order and atomic weight gradient as stride 1.
void sparse_conv2d_vectorized_backward_over_on_stride_2(int B, int IC, int OC, int M, int N, int K, int W_nnz,
                                                        int padding, float* __restrict X, int* __restrict W_idx_OC,
                                                        int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                                        uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                                                        float* __restrict dLdO, float* __restrict dLdX,
                                                        float* __restrict dLdW_val) {
  (void)W_nnz;
  backward_over_on<2>(B, IC, OC, M, N, K, padding, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, dLdX,
                      dLdW_val);
}

namespace trela {

namespace {

// The (sample, channel) pairs a kernel splits are counted in int.
void require_pairs_fit(int B, int C, const char* what) {
  if (int64_t(B) * C > kInt32Max) {
    fail_value(std::string("B * ") + what + " = " + std::to_string(int64_t(B) * C) +
               " (sample, channel) pairs do not fit in 32 bits");
  }
}

// X (B, IC, M, N) and `out` (B, OC, OM, ON).
ConvDims check_over_on(const InArray<float>& X, const InArray<int32_t>& W_idx_OC, const InArray<int16_t>& W_idx_IC,
                       const InArray<uint8_t>& W_idx_X, const InArray<uint8_t>& W_idx_Y, const InArray<float>& W_val,
                       const py::array& out, const char* out_name, int kernel_size, int padding, int stride) {
  require_rank(X, "X", 4, "(B, IC, M, N)");
  require_rank(out, out_name, 4, "(B, OC, OM, ON)");
  const int B = static_cast<int>(X.shape(0));
  const int IC = static_cast<int>(X.shape(1));
  const int M = static_cast<int>(X.shape(2));
  const int N = static_cast<int>(X.shape(3));
  const int OC = static_cast<int>(out.shape(1));
  const ConvWeight w =
      check_conv_weight_and_padding(W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, OC, IC, kernel_size, padding);
  const int OM = conv_output_side(M, kernel_size, padding, stride, "M = X.shape[2]");
  const int ON = conv_output_side(N, kernel_size, padding, stride, "N = X.shape[3]");
  require_shape(out, out_name, {B, OC, OM, ON},
                stride == 1 ? "(B, OC, OM, ON) with OM, ON = M, N + 2 * padding - kernel_size + 1"
                            : "(B, OC, OM, ON) with OM, ON = floor((M, N + 2 * padding - kernel_size) / 2) + 1");
  require_pairs_fit(B, OC, "OC");
  require_pairs_fit(B, IC, "IC");
  return {B, IC, OC, M, N, kernel_size, w.W_nnz, padding};
}

constexpr ConvFamily kBatchOuter{&check_over_on, "(B, IC, M, N) like X"};

}  // namespace

void sparse_conv2d_vectorized_forward_over_on_stride_1_wrapper(In<float> X, In<int32_t> W_idx_OC, In<int16_t> W_idx_IC,
                                                               In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y,
                                                               In<float> W_val, Out<float> O, IntArg kernel_size,
                                                               IntArg padding) {
  conv_forward_binding(kBatchOuter, &sparse_conv2d_vectorized_forward_over_on_stride_1, 1, X, W_idx_OC, W_idx_IC,
                       W_idx_X, W_idx_Y, W_val, O, kernel_size, padding);
}

void sparse_conv2d_vectorized_backward_over_on_stride_1_wrapper(In<float> X, In<int32_t> W_idx_OC, In<int16_t> W_idx_IC,
                                                                In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y,
                                                                In<float> W_val, In<float> dLdO, Out<float> dLdX,
                                                                Out<float> dLdW_val, IntArg kernel_size,
                                                                IntArg padding) {
  conv_backward_binding(kBatchOuter, &sparse_conv2d_vectorized_backward_over_on_stride_1, 1, X, W_idx_OC, W_idx_IC,
                        W_idx_X, W_idx_Y, W_val, dLdO, dLdX, dLdW_val, kernel_size, padding);
}

void sparse_conv2d_vectorized_backward_over_on_stride_2_wrapper(In<float> X, In<int32_t> W_idx_OC, In<int16_t> W_idx_IC,
                                                                In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y,
                                                                In<float> W_val, In<float> dLdO, Out<float> dLdX,
                                                                Out<float> dLdW_val, IntArg kernel_size,
                                                                IntArg padding) {
  conv_backward_binding(kBatchOuter, &sparse_conv2d_vectorized_backward_over_on_stride_2, 2, X, W_idx_OC, W_idx_IC,
                        W_idx_X, W_idx_Y, W_val, dLdO, dLdX, dLdW_val, kernel_size, padding);
}

}  // namespace trela
