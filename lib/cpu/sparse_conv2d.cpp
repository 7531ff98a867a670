// Sparse 2-D convolution, batch-vectorized: activations are batch-innermost,
// X (IC, M, N, B) and O (OC, OM, ON, B), so the eight lanes of a vector hold
// eight consecutive samples of one pixel and every stored weight is applied
// to eight samples per fused step. Stride 1 and stride 2 share one body.
//
// Every element of O (and of dLdX) takes its contributions one fused step
// each, in a fixed order over the nonzeros, and every weight gradient is one
// fixed chain over its window. Neither order says which element or which
// chain is worked on first, so the passes below are free to keep a block of
// outputs in registers while they walk a channel's whole list of nonzeros,
// and to visit the image tile by tile so the input rows a tile needs stay in
// cache for all output channels: the bits are those of the one-nonzero-at-a-
// time loop. Small maps, whose sources stay in the L2 for every channel,
// are worked one channel at a time instead (see "Small maps" below).

#include "lib/cpu/sparse_conv2d.h"

#include <omp.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/cpu/cache_sizes.h"
#include "lib/cpu/conv_weight.h"
#include "lib/cpu/row_update.h"

using trela::conv_window;
using trela::kLanes;
using trela::output_side;
using trela::Span;
using trela::static_split;

namespace {

using Coords = std::bitset<trela::kMaxKernelSize>;

// One nonzero as the passes see it, in the order its channel must apply it.
// 16 bytes: the lists are built from these once per row segment.
struct Pair {
  int channel;  // the channel read from: ic for an output channel's list, oc for an input channel's
  float v;
  int slot;      // position in the per-output-channel order: the nonzero's weight-gradient state
  uint8_t i, j;  // kernel row and column
};

// Scratch arrays that each calling thread keeps from one call to the next,
// one per use, left uninitialised (every element is written before it is
// read). Fresh arrays of a few megabytes are fresh pages, and their zeroing
// on first touch cost 10-17% of a pass on a 2 x 2 or 4 x 4 map of 512
// channels and of a 56 x 56 pass at 98%. A thread keeps at most kKeptBytes
// between calls: a larger call frees what it took when it ends.
enum class Use { by_oc, by_ic, lists, lists_w, counts, counts_w, lanes, tail, scratch, sums, fill, kinds };

class Workspace {
 public:
  template <class T>
  T* get(Use use, std::size_t n) {
    static_assert(std::is_trivially_default_constructible_v<T> && std::is_trivially_destructible_v<T>);
    Buffer& b = buffers_[std::size_t(use)];
    const std::size_t bytes = std::max<std::size_t>(n, 1) * sizeof(T);
    if (bytes > b.bytes) {
      b.data.reset();
      b.bytes = 0;
      b.data.reset(static_cast<char*>(::operator new(bytes, std::align_val_t(64))));
      b.bytes = bytes;
    }
    return reinterpret_cast<T*>(b.data.get());
  }
  // Called when a call ends.
  void trim() {
    std::size_t held = 0;
    for (const Buffer& b : buffers_) held += b.bytes;
    if (held <= kKeptBytes) return;
    for (Buffer& b : buffers_) {
      b.data.reset();
      b.bytes = 0;
    }
  }

 private:
  static constexpr std::size_t kKeptBytes = std::size_t(64) << 20;
  struct Free {
    void operator()(char* p) const { ::operator delete(p, std::align_val_t(64)); }
  };
  struct Buffer {
    std::unique_ptr<char, Free> data;
    std::size_t bytes = 0;
  };
  std::array<Buffer, std::size_t(Use::kinds)> buffers_;
};

Workspace& workspace() {
  thread_local Workspace w;
  return w;
}

// Trims the calling thread's workspace when a call ends, by return or by throw.
struct TrimAtEnd {
  ~TrimAtEnd() { workspace().trim(); }
};

template <class T>
T* zeroed(Use use, std::size_t n) {
  T* p = workspace().get<T>(use, n);
  std::fill(p, p + n, T(0));
  return p;
}

// The stored nonzeros twice over: by output channel (input channel
// ascending, stored order), and by input channel (output channel ascending,
// stored order), the orders in which O and dLdX elements take them.
struct Lists {
  std::vector<int> oc_start, ic_start;      // OC + 1, IC + 1
  Pair *by_oc = nullptr, *by_ic = nullptr;  // oc_start[OC] and ic_start[IC] pairs, in the workspace
  Coords rows, cols;                        // kernel rows and columns that occur
  int max_run = 0;                          // longest list of one channel
};

// The channels' first positions in the lists, from the counts of W_idx_IC.
// An output channel's count is the last offset of its block (blocks of a
// checked weight start at 0 and do not decrease); an input channel's is
// summed over the blocks in a loop the compiler vectorises: on a 512 x 512
// weight at 98% the two walks over its 262,656 offsets took a third of a
// forward pass on a 1 x 1 map.
Lists count_lists(int IC, int OC, const int16_t* W_idx_IC, bool by_input) {
  Lists w;
  w.oc_start.assign(OC + 1, 0);
  w.ic_start.assign(IC + 1, 0);
  int* ic_count = w.ic_start.data() + 1;
  for (int oc = 0; oc < OC; ++oc) {
    const int16_t* block = W_idx_IC + std::ptrdiff_t(oc) * (IC + 1);
    for (int ic = 0; ic < IC; ++ic) ic_count[ic] += std::max(int(block[ic + 1]) - int(block[ic]), 0);
    w.oc_start[oc + 1] = block[IC];
  }
  for (int oc = 0; oc < OC; ++oc) {
    w.max_run = std::max(w.max_run, w.oc_start[oc + 1]);
    w.oc_start[oc + 1] += w.oc_start[oc];
  }
  for (int ic = 0; ic < IC; ++ic) {
    if (by_input) w.max_run = std::max(w.max_run, w.ic_start[ic + 1]);
    w.ic_start[ic + 1] += w.ic_start[ic];
  }
  return w;
}

// The first group at or after `ic` and before `end` that holds a nonzero
// (`end` if none): the offsets of a block do not decrease, so group g is
// empty while block[g + 1] equals block[ic]. Sixteen offsets a compare.
inline int next_group(const int16_t* block, int ic, int end) {
  const int16_t at = block[ic];
  const __m256i v_at = _mm256_set1_epi16(at);
  for (; ic + 16 <= end; ic += 16) {
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + ic + 1));
    const unsigned mask = unsigned(_mm256_movemask_epi8(_mm256_cmpgt_epi16(next, v_at)));
    if (mask) return ic + int(__builtin_ctz(mask) >> 1);
  }
  while (ic < end && block[ic + 1] <= at) ++ic;
  return ic;
}

Span nonzero_split(const std::vector<int>& start, int nt, int t);

// Fills the lists of count_lists on a team of T, output channels a share
// each for by_oc, then input channels a share each for by_ic: a serial fill
// took 10% of a 512 -> 512 forward pass on one thread and left the other
// threads of a team waiting. The slot of a nonzero, its position in by_oc,
// is oc_start[oc] + (si - W_idx_OC[oc]), as the blocks of a checked weight
// start at 0 and do not decrease. Nothing branches on the size of a group,
// which no predictor guesses: walking the groups one by one took a quarter
// of a forward pass on a 2 x 2 map of 512 channels at 90%.
void fill_lists(Lists& w, int T, int IC, int OC, const int* W_idx_OC, const int16_t* W_idx_IC, const uint8_t* W_idx_X,
                const uint8_t* W_idx_Y, const float* W_val, bool by_input) {
  w.by_oc = workspace().get<Pair>(Use::by_oc, std::size_t(w.oc_start[OC]));
  if (by_input) w.by_ic = workspace().get<Pair>(Use::by_ic, std::size_t(w.ic_start[IC]));
  Pair* by_oc = w.by_oc;
  Pair* by_ic = w.by_ic;
  // Each input channel's next position in by_ic, written by the thread that
  // owns the channel; taken here, as nothing may throw inside the team.
  int* fill = by_input ? workspace().get<int>(Use::fill, std::size_t(IC)) : nullptr;
  if (by_input) std::copy(w.ic_start.begin(), w.ic_start.end() - 1, fill);
  Coords rows, cols;
#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    // Flags set by plain stores: setting a bit of a bitset is a read-modify-
    // write whose chain through memory cost half the fill.
    uint8_t seen_i[trela::kMaxKernelSize] = {}, seen_j[trela::kMaxKernelSize] = {};
    const Span ocs = nonzero_split(w.oc_start, nt, t);
    for (int oc = ocs.begin; oc < ocs.end; ++oc) {
      const int oc_s = W_idx_OC[oc], k0 = w.oc_start[oc], n = w.oc_start[oc + 1] - k0;
      const int16_t* block = W_idx_IC + std::ptrdiff_t(oc) * (IC + 1);
      Pair* out = by_oc + k0;
      // The input channel of position r is the last one whose group starts
      // at or before r: each channel marks its start (a later, empty-handed
      // channel that starts at the same place is overwritten by the one that
      // holds r), and a running maximum carries the marks forward.
      // Where runs of sixteen empty groups are the rule (a 1 x 1 kernel at
      // 98%), only the others mark, found sixteen offsets at a time: 1.2x on
      // a forward pass of 256 -> 512 channels on 8 x 8. Denser (a 3 x 3 kernel
      // of 512 channels at 98%), the walk mispredicted at each group.
      for (int r = 0; r < n; ++r) out[r].channel = -1;
      if (n * 16 < IC) {
        for (int ic = next_group(block, 0, IC); ic < IC; ic = next_group(block, ic + 1, IC)) {
          out[block[ic]].channel = ic;
        }
      } else {
        int sink;
        for (int ic = 0; ic < IC; ++ic) {
          const int at = block[ic];
          *(at < n ? &out[at].channel : &sink) = ic;
        }
      }
      int ic = 0;
      for (int r = 0; r < n; ++r) {
        ic = std::max(ic, out[r].channel);
        const int si = oc_s + r;
        out[r] = Pair{ic, W_val[si], k0 + r, W_idx_X[si], W_idx_Y[si]};
        seen_i[W_idx_X[si]] = 1;
        seen_j[W_idx_Y[si]] = 1;
      }
    }
    if (by_input) {
      // The pairs of an output channel are in input-channel order, so those
      // of this thread's channels are one run of them.
#pragma omp barrier
      const Span ics = static_split(IC, nt, t);
      for (int oc = 0; oc < OC; ++oc) {
        const int16_t* block = W_idx_IC + std::ptrdiff_t(oc) * (IC + 1);
        const int k_end = w.oc_start[oc] + block[ics.end];
        for (int k = w.oc_start[oc] + block[ics.begin]; k < k_end; ++k) {
          const Pair& p = by_oc[k];
          by_ic[fill[p.channel]++] = Pair{oc, p.v, k, p.i, p.j};
        }
      }
    }
#pragma omp critical(trela_conv_coords)
    for (int c = 0; c < trela::kMaxKernelSize; ++c) {
      if (seen_i[c]) rows.set(c);
      if (seen_j[c]) cols.set(c);
    }
  }
  w.rows = rows;
  w.cols = cols;
}

// The passes keep about 160 bytes per grouped position (a position counts once
// for every output channel that groups it): two lists of pairs, the lists of
// entries, the lane sums. 65536 output channels that all group the same 32767
// positions make 2^31 of them from under 1 MB of input, so the output channels
// are worked through in pieces of at most this many grouped positions: at most
// about 630 MiB for a backward pass at stride 2 and 190 MiB for a forward
// pass, whatever the weight. A dense 512 x 512 x 3 x 3 weight (2.4 million) is
// one piece. O and dLdX take the channels' contributions in ascending order
// piece after piece, and each weight gradient is summed over the pieces in
// output-channel order, so where the cuts fall does not change a bit.
constexpr int kPieceSlots = 1 << 22;

// Consecutive output channels, [begin, end) each, of at most kPieceSlots
// grouped positions (one channel groups at most 32767), of about equal
// size rather than full ones and a remainder of a few channels that would
// still pay for a whole pass over the image.
std::vector<Span> output_channel_pieces(int OC, int IC, const int16_t* W_idx_IC) {
  auto count_of = [&](int oc) { return int(W_idx_IC[std::ptrdiff_t(oc) * (IC + 1) + IC]); };
  int64_t total = 0;
  for (int oc = 0; oc < OC; ++oc) total += count_of(oc);
  const int64_t n = std::max<int64_t>((total + kPieceSlots - 1) / kPieceSlots, 1);
  const int share = int((total + n - 1) / n);
  std::vector<Span> pieces;
  int begin = 0, grouped = 0;
  for (int oc = 0; oc < OC; ++oc) {
    const int count = count_of(oc);
    if (oc > begin && count > share - grouped) {
      pieces.push_back({begin, oc});
      begin = oc;
      grouped = 0;
    }
    grouped += count;
  }
  if (OC > begin) pieces.push_back({begin, OC});
  return pieces;
}

// One axis (rows or columns) of an accumulated array. Its targets t fall in
// `classes` interleaved classes t = cls + tstep·u; for kernel coordinate c,
// target u of class cls reads source position a[cls·K + c] + sstep·u where
// that lies inside the source. A segment is a run of targets of one class
// that the same coordinates reach, so its inner loops need no bounds test.
struct Segment {
  int cls, u0, count;
  Coords on;
  bool full;  // `on` holds every coordinate that reaches its class
  // `on` as bytes for the list filters: a bitset's test is a shift and a
  // mask per nonzero.
  std::array<uint8_t, trela::kMaxKernelSize> keep;
};

struct Axis {
  int tstep = 1, sstep = 1, classes = 1, K = 0;
  int64_t extent = 0;  // targets in the largest class
  std::vector<int64_t> a;
  std::vector<Coords> reach;
  std::vector<Segment> segs;  // class by class, u ascending
};

// lo/hi[cls·K + c]: the targets [lo, hi) of the class that coordinate c reaches.
void cut_segments(Axis& ax, const std::vector<int64_t>& count, const std::vector<int64_t>& lo,
                  const std::vector<int64_t>& hi, const Coords& present) {
  const int K = ax.K;
  ax.extent = *std::max_element(count.begin(), count.end());
  ax.reach.assign(ax.classes, Coords());
  for (int cls = 0; cls < ax.classes; ++cls) {
    std::vector<int64_t> cuts{0, count[cls]};
    for (int c = 0; c < K; ++c) {
      if (!present[c] || lo[cls * K + c] >= hi[cls * K + c]) continue;
      ax.reach[cls].set(c);
      cuts.push_back(lo[cls * K + c]);
      cuts.push_back(hi[cls * K + c]);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    for (std::size_t s = 0; s + 1 < cuts.size(); ++s) {
      Coords on;
      for (int c = 0; c < K; ++c) {
        if (ax.reach[cls][c] && lo[cls * K + c] <= cuts[s] && cuts[s] < hi[cls * K + c]) on.set(c);
      }
      if (on.any()) {
        Segment seg{cls, int(cuts[s]), int(cuts[s + 1] - cuts[s]), on, on == ax.reach[cls], {}};
        for (int c = 0; c < K; ++c) seg.keep[c] = on[c];
        ax.segs.push_back(seg);
      }
    }
  }
}

// Targets are the `out` output positions; coordinate c reads input position
// S·u − (padding − c) inside [0, size): the clipping window of each nonzero.
template <int S>
Axis output_axis(int size, int out, int K, int padding, const Coords& present) {
  Axis ax;
  ax.sstep = S;
  ax.K = K;
  ax.a.resize(K);
  std::vector<int64_t> lo(K, 0), hi(K, 0);
  for (int c = 0; c < K; ++c) {
    ax.a[c] = int64_t(c) - padding;
    if (out > 0) {
      const Span w = conv_window<S>(padding - c, size, out);
      lo[c] = w.begin;
      hi[c] = w.end;
    }
  }
  cut_segments(ax, {std::max(out, 0)}, lo, hi, present);
  return ax;
}

// Targets are the `size` input positions x; coordinate c adds output
// position o with x = S·o − (padding − c), o in [0, out): the same pairs as
// the clipping windows. At stride 2 only one parity of x meets a given c, so
// the targets split into even and odd classes.
template <int S>
Axis input_axis(int size, int out, int K, int padding, const Coords& present) {
  Axis ax;
  ax.tstep = S;
  ax.classes = S;
  ax.K = K;
  const std::size_t cells = static_cast<std::size_t>(S) * K;
  ax.a.resize(cells);
  std::vector<int64_t> count(S), lo(cells, 0), hi(cells, 0);
  for (int cls = 0; cls < S; ++cls) {
    count[cls] = size > cls ? (int64_t(size) - cls + S - 1) / S : 0;
    for (int c = 0; c < K; ++c) {
      const int64_t shifted = cls + int64_t(padding) - c;  // S·o − u·S for target u of the class
      if (shifted % S != 0) continue;                      // this parity never meets c
      const int64_t a = shifted / S;
      ax.a[cls * K + c] = a;
      lo[cls * K + c] = std::max<int64_t>(0, -a);
      hi[cls * K + c] = std::min<int64_t>(count[cls], int64_t(std::max(out, 0)) - a);
    }
  }
  cut_segments(ax, count, lo, hi, present);
  return ax;
}

// ---------------------------------------------------------------------------
// Accumulating a block of targets over a list of nonzeros.
// ---------------------------------------------------------------------------
// 16 bytes: the lists are read once per row and column tile, and on small
// maps of many channels they, not the fused steps, set the pace. A slot is
// below 2^23 (a piece holds at most kPieceSlots and one more channel).
struct Entry {
  int64_t off;  // source offset of target u = 0 of the row and column class
  float v;
  uint32_t slot_j;  // slot << 8 | kernel column
  int slot() const { return int(slot_j >> 8); }
  int j() const { return int(slot_j & 0xFF); }
};

// On a long list each nonzero asks for the sources of the one kAhead places
// on: they come from L2, and the loads of a block alone did not cover the
// wait (1.07x-1.09x on the forward pass at 56 x 56, 90%). On a short list
// (98%) asking cost more than it saved, and blocks of several pixels (batch
// 32), which ask for more lines a nonzero, need longer lists still: at batch
// 32, 90%, 1.1x-1.16x without on 64 channels, 1.05x with on 512.
constexpr int kAhead = 4, kAheadMinEntries = 32, kAheadMinEntriesPixels = 192;

// dst[p·dstep + 8k ..] += Σ_q v_q · src[base + off_q + p·sstep + 8k ..] for
// P pixels and V vectors of eight samples: the P·V sums stay in registers
// while the list is walked in order, one fused step per nonzero, as if each
// nonzero had been applied to the whole image in turn.
template <int P, int V, bool Ahead, class E>
void gather_block(float* __restrict dst, std::ptrdiff_t dstep, const float* __restrict src, std::ptrdiff_t base,
                  std::ptrdiff_t sstep, const E* __restrict e, int n) {
  __m256 acc[P][V];
  for (int p = 0; p < P; ++p)
    for (int k = 0; k < V; ++k) acc[p][k] = _mm256_loadu_ps(dst + p * dstep + k * kLanes);
  for (int q = 0; q < n; ++q) {
    if (Ahead && q + kAhead < n) {
      const char* ahead = reinterpret_cast<const char*>(src + (base + e[q + kAhead].off));
      for (int p = 0; p < P; ++p)
        for (int byte = 0; byte < V * kLanes * 4; byte += 64) _mm_prefetch(ahead + p * sstep * 4 + byte, _MM_HINT_T0);
    }
    const __m256 vv = _mm256_set1_ps(e[q].v);
    const float* s = src + (base + e[q].off);
    for (int p = 0; p < P; ++p)
      for (int k = 0; k < V; ++k)
        acc[p][k] = _mm256_fmadd_ps(_mm256_loadu_ps(s + p * sstep + k * kLanes), vv, acc[p][k]);
  }
  for (int p = 0; p < P; ++p)
    for (int k = 0; k < V; ++k) _mm256_storeu_ps(dst + p * dstep + k * kLanes, acc[p][k]);
}

// Lanes [0, count) of a vector, count in [1, 8): masked loads and stores
// touch those samples only.
inline __m256i tail_lanes(int count) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// The samples past the whole groups of eight (B mod 8 of them) of P pixels,
// a masked vector each, so the P sums run side by side: one sample at a time
// they were one chain each, which the latency of the fused step held to an
// eighth of its rate (a batch of 100 spent two thirds of its time on its
// last four samples). Each lane takes the fused steps of the one-sample loop.
template <int P, class E>
void gather_tail(float* __restrict dst, std::ptrdiff_t dstep, const float* __restrict src, std::ptrdiff_t base,
                 std::ptrdiff_t sstep, const E* __restrict e, int n, __m256i tail) {
  __m256 acc[P];
  for (int p = 0; p < P; ++p) acc[p] = _mm256_maskload_ps(dst + p * dstep, tail);
  for (int q = 0; q < n; ++q) {
    const __m256 vv = _mm256_set1_ps(e[q].v);
    const float* s = src + (base + e[q].off);
    for (int p = 0; p < P; ++p) acc[p] = _mm256_fmadd_ps(_mm256_maskload_ps(s + p * sstep, tail), vv, acc[p]);
  }
  for (int p = 0; p < P; ++p) _mm256_maskstore_ps(dst + p * dstep, tail, acc[p]);
}

// Twelve sums per block: enough independent chains to cover the latency of
// the fused step with room for the broadcast weight.
constexpr int kSums = 12;

// `count` targets dstep apart (sources sstep apart), all B samples. A block
// is one pixel of up to twelve vectors (the batch in as few equal passes as
// that allows), and several pixels only where the batch is narrower: one
// pixel's samples are contiguous, so each nonzero reads whole cache lines
// from one base address. Against three pixels of four vectors at batch 64,
// 1.09x (90%) and 1.3x (98%) on a 56 x 56 map of 64 channels on one thread,
// 1.35x on 32 x 32 at 98%.
template <class E>
void gather_run(float* dst, std::ptrdiff_t dstep, const float* src, std::ptrdiff_t base, std::ptrdiff_t sstep,
                const E* e, int n, int count, int B) {
  const int B_lanes = trela::whole_lanes(B);
  const int vectors = B_lanes / kLanes;
  const int passes = (vectors + kSums - 1) / kSums;
  const int width = passes > 0 ? (vectors + passes - 1) / passes : 0;
  for (int b = 0; b < B_lanes;) {
    trela::with_count<kSums>(std::min(width, (B_lanes - b) / kLanes), [&](auto V) {
      constexpr int P = kSums / decltype(V)::value;
      for (int u = 0; u < count; u += P) {
        trela::with_count<P>(std::min(P, count - u), [&](auto pixels) {
          if (n >= (pixels == 1 ? kAheadMinEntries : kAheadMinEntriesPixels)) {
            gather_block<pixels, V, true>(dst + u * dstep + b, dstep, src, base + u * sstep + b, sstep, e, n);
          } else {
            gather_block<pixels, V, false>(dst + u * dstep + b, dstep, src, base + u * sstep + b, sstep, e, n);
          }
        });
      }
      b += V * kLanes;
    });
  }
  if (B_lanes == B) return;
  const __m256i tail = tail_lanes(B - B_lanes);
  for (int u = 0; u < count; u += kSums) {
    trela::with_count<kSums>(std::min(kSums, count - u), [&](auto pixels) {
      gather_tail<pixels>(dst + u * dstep + B_lanes, dstep, src, base + u * sstep + B_lanes, sstep, e, n, tail);
    });
  }
}

// Weight gradients of G nonzeros of one output channel over `count`
// consecutive output columns: each nonzero's eight lane sums and its
// batch-tail sum advance position by position, eight samples at a time, in
// the order of the one-nonzero loop; the G chains are independent, so they
// run side by side and share each loaded dLdO vector.
// Out of line: inlined into the list walk, the backward pass at stride 2 ran
// 4-6% slower (batch 64, 64 channels of 28x28, 90% sparse, four threads).
template <int G>
__attribute__((noinline)) void weight_block(const float* __restrict dLdO, const float* __restrict X,
                                            std::ptrdiff_t base, std::ptrdiff_t sstep, const Entry* __restrict e,
                                            int count, int B, float* __restrict lanes, float* __restrict tail) {
  const int B_lanes = trela::whole_lanes(B);
  std::ptrdiff_t off[G];
  for (int g = 0; g < G; ++g) off[g] = base + e[g].off;
  if (B_lanes > 0) {
    __m256 acc[G];
    for (int g = 0; g < G; ++g) acc[g] = _mm256_loadu_ps(lanes + std::ptrdiff_t(e[g].slot()) * kLanes);
    for (int u = 0; u < count; ++u) {
      const float* o_ptr = dLdO + std::ptrdiff_t(u) * B;
      const std::ptrdiff_t us = u * sstep;
      for (int b = 0; b < B_lanes; b += kLanes) {
        const __m256 o = _mm256_loadu_ps(o_ptr + b);
        for (int g = 0; g < G; ++g) acc[g] = _mm256_fmadd_ps(o, _mm256_loadu_ps(X + (off[g] + us + b)), acc[g]);
      }
    }
    for (int g = 0; g < G; ++g) _mm256_storeu_ps(lanes + std::ptrdiff_t(e[g].slot()) * kLanes, acc[g]);
  }
  if (B_lanes < B) {
    float dw[G];
    for (int g = 0; g < G; ++g) dw[g] = tail[e[g].slot()];
    for (int u = 0; u < count; ++u) {
      const float* o_ptr = dLdO + std::ptrdiff_t(u) * B;
      const std::ptrdiff_t us = u * sstep;
      for (int b = B_lanes; b < B; ++b) {
        for (int g = 0; g < G; ++g) dw[g] = std::fma(o_ptr[b], X[off[g] + us + b], dw[g]);
      }
    }
    for (int g = 0; g < G; ++g) tail[e[g].slot()] = dw[g];
  }
}

// Columns per tile: the source columns that a tile of all channels reads
// (K rows and the row fetched ahead, of every source channel) fill three
// quarters of the core's L2, so they stay in it from row to row. Measured at
// batch 64, 64 channels, 56 x 56: on a 512 KB L2 three columns ran the
// forward pass 15% faster than six and twelve; on a 2 MB L2 twelve ran 10%
// (stride 1) to 30% (stride 2, 98% sparse) faster than three, and 24 slower
// again, hence the cap. On a 1 MB L2, with blocks of one pixel's whole batch,
// three quarters (ten columns at stride 1) ran 1.03x (90%) to 1.11x (98%)
// faster than half, and the whole L2 no faster again. Fewer than three split
// a small map into more pieces than it saves (0.91x on a 4 x 4 map of 512
// channels with two).
constexpr int kMinTileColumns = 3, kMaxTileColumns = 16;
int tile_columns(int src_channels, int K, int B, int sstep) {
  const std::size_t column = std::size_t(std::max(src_channels, 1)) * (K + 1) * std::max(B, 1) * sizeof(float);
  // t targets sstep apart read sstep·(t − 1) + K source columns.
  const int64_t fit = (int64_t(trela::cache_sizes().l2 * 3 / 4 / column) - K) / sstep + 1;
  return int(std::clamp<int64_t>(fit, kMinTileColumns, kMaxTileColumns));
}

// The sums of the next channel's tile come from memory: asking for them one
// tile ahead hides the latency that otherwise stalls each block at its start.
inline void prefetch_pixels(const float* first, int count, int64_t step, int B) {
  for (int u = 0; u < count; ++u) {
    const char* p = reinterpret_cast<const char*>(first + u * step);
    for (int64_t byte = 0; byte < int64_t(B) * 4; byte += 64) _mm_prefetch(p + byte, _MM_HINT_T0);
  }
}

// Source offsets a[cls·K + c] over the coordinates `on`: [least, greatest + 1).
struct Range {
  int64_t begin, end;
};
Range coordinate_range(const Axis& ax, int cls, const Coords& on) {
  Range r{0, 0};
  bool first = true;
  for (int c = 0; c < ax.K; ++c) {
    if (!on[c]) continue;
    const int64_t a = ax.a[cls * ax.K + c];
    r.begin = first ? a : std::min(r.begin, a);
    r.end = first ? a + 1 : std::max(r.end, a + 1);
    first = false;
  }
  return r;
}

// Entries of a thread's scratch list: a multiple of kSums, so the weight
// chains of a long list still run twelve side by side.
constexpr int kScratchEntries = 256 * kSums;

// Calls f(e, n) on the targets of one segment pair, in list order: the
// channel's list when the column segment meets every coordinate of its
// class, else the part that reaches it, kScratchEntries at a time (the list
// of an input channel holds the nonzeros of every output channel). Running
// a list in consecutive parts gives the bits of one run: the sums between
// the parts pass through memory as the floats they are.
template <class F>
void for_segment_list(const Entry* list, int n, const Segment& cs, Entry* scratch, F f) {
  if (cs.full) {
    if (n > 0) f(list, n);
    return;
  }
  // Written whether kept or not, so the coordinates, in no order a branch
  // could predict, cost no branch: m stays below q + 1 and kScratchEntries,
  // inside the scratch list.
  int m = 0;
  for (int q = 0; q < n; ++q) {
    scratch[m] = list[q];
    m += cs.keep[list[q].j()];
    if (m == kScratchEntries) {
      f(scratch, m);
      m = 0;
    }
  }
  if (m > 0) f(scratch, m);
}

// Builds, for every channel of `channels`, its nonzeros that reach row
// segment `rs` and column class `cc`, with their source offsets.
void build_lists(const Axis& R, const Axis& C, const Segment& rs, int cc, Span channels, const std::vector<int>& start,
                 const Pair* pairs, int64_t src_plane, int64_t srcW, int64_t B, Entry* lists, int* counts) {
  // Flags as bytes, as in Segment.
  uint8_t keep_j[trela::kMaxKernelSize];
  for (int c = 0; c < C.K; ++c) keep_j[c] = C.reach[cc][c];
  const uint8_t* keep_i = rs.keep.data();
  for (int ch = channels.begin; ch < channels.end; ++ch) {
    Entry* out = lists + start[ch];
    int n = 0;
    // Branch-free as in for_segment_list; n stays below k - start[ch] + 1.
    for (int k = start[ch]; k < start[ch + 1]; ++k) {
      const Pair& p = pairs[k];
      out[n] = Entry{p.channel * src_plane + (R.a[rs.cls * R.K + p.i] * srcW + C.a[cc * C.K + p.j]) * B, p.v,
                     uint32_t(p.slot) << 8 | uint32_t(p.j)};
      n += keep_i[p.i] & keep_j[p.j];
    }
    counts[ch] = n;
  }
}

struct Span64 {
  int64_t begin, end;
};

// The static rule of common.h over a count that may pass 2^31 (rows times
// channels).
Span64 static_split64(int64_t n, int T, int t) {
  const int64_t q = n / T, rem = n % T;
  const int64_t begin = t < rem ? t * (q + 1) : t * q + rem;
  return {begin, begin + (t < rem ? q + 1 : q)};
}

// Channels [begin, end) from `begin` on whose per-nonzero state, `bytes`
// per nonzero, fills at most a quarter of the core's L2 (at least one
// channel): the passes walk a block's lists once per row and column tile,
// and on small maps of many channels (a 4 x 4 map of 512 channels) lists
// that no cache held were read from memory a dozen times per call.
Span channel_block(const std::vector<int>& start, int begin, std::size_t bytes) {
  const int nch = int(start.size()) - 1;
  const int64_t budget = int64_t(trela::cache_sizes().l2 / 4 / std::max<std::size_t>(bytes, 1));
  int end = begin + 1;
  while (end < nch && start[end + 1] - start[begin] <= budget) ++end;
  return {begin, std::min(end, nch)};
}

// dst (channels, dstH, dstW, B) += the nonzeros of each channel applied to
// src (src_channels, srcH, srcW, B). A tile of columns (of every column
// class, so the interleaved classes of one tile share their cache lines) is
// walked down the rows, all channels at each row: the sources of the tile
// stay in cache from row to row and across channels. Thread t of nt takes a
// static share of each row segment's (row, channel) pairs, row-major, so it
// reads only the source rows around its own, and a segment of fewer rows
// than threads (the maps of deep layers are 2 to 7 rows high) still keeps
// the whole team busy. `lists` and `counts` hold one block per column class.
void gather_pass(const Axis& R, const Axis& C, int t, int nt, const std::vector<int>& start, const Pair* pairs,
                 Entry* lists, int* counts, Entry* scratch, float* dst, int dstH, int dstW, const float* src,
                 int src_channels, int srcH, int srcW, int B) {
  const int64_t dst_plane = int64_t(dstH) * dstW * B, src_plane = int64_t(srcH) * srcW * B;
  const int nch = int(start.size()) - 1;
  const std::size_t total = std::size_t(start[nch]);
  struct Piece {
    const Segment* cs;
    int u0, count;
  };
  // A tile holds at most one piece per column and class; a fixed array, as
  // nothing may throw inside the team.
  std::array<Piece, kMaxTileColumns * 2> pieces;
  const int tile = tile_columns(src_channels, R.K, B, C.sstep);
  for (const Segment& rs : R.segs) {
    // The lists of the segment, built by the team a slice of channels each;
    // the barrier after the rows keeps them until every thread is done.
    for (int cc = 0; cc < C.classes; ++cc) {
      build_lists(R, C, rs, cc, static_split(nch, nt, t), start, pairs, src_plane, srcW, B, lists + cc * total,
                  counts + cc * nch);
    }
#pragma omp barrier
    const Span64 share = static_split64(int64_t(rs.count) * nch, nt, t);
    const bool any = share.begin < share.end;
    const int row_first = any ? int(share.begin / nch) : 0, row_last = any ? int((share.end - 1) / nch) : -1;
    const Span rows{row_first, row_last + 1};
    const Range a_row = coordinate_range(R, rs.cls, rs.on);
    const bool ahead = R.tstep == 1;
    for (Span block{0, 0}; block.end < nch;) {
      block = channel_block(start, block.end, C.classes * sizeof(Entry));
      for (int64_t w0 = 0; w0 < C.extent; w0 += tile) {
        const int64_t w1 = w0 + tile;
        int np = 0;
        int64_t col_lo = srcW, col_hi = 0;  // source columns of the tile
        for (const Segment& cs : C.segs) {
          const int64_t lo = std::max<int64_t>(cs.u0, w0), hi = std::min<int64_t>(int64_t(cs.u0) + cs.count, w1);
          if (lo >= hi) continue;
          pieces[np++] = Piece{&cs, int(lo), int(hi - lo)};
          const Range a_col = coordinate_range(C, cs.cls, cs.on);
          col_lo = std::min<int64_t>(col_lo, std::max<int64_t>(0, a_col.begin + C.sstep * lo));
          col_hi = std::max<int64_t>(col_hi, std::min<int64_t>(srcW, a_col.end + C.sstep * (hi - 1)));
        }
        if (np == 0) continue;
        for (int u_r = rs.u0 + rows.begin; u_r < rs.u0 + rows.end; ++u_r) {
          const int64_t t_r = rs.cls + int64_t(R.tstep) * u_r;
          const int64_t src_row = int64_t(R.sstep) * u_r * srcW * B;
          // Ahead of each row, the source rows the next one adds (the others
          // are still in cache): 1.09x on the forward pass at stride 2 too,
          // since its blocks read one pixel's whole batch at a time. The
          // input gradient's targets (tstep 2) keep up unaided. They are
          // asked for a share per channel of the row, not all at its start:
          // at batch 64 a row asks for thousands of lines, far more than
          // the misses a core keeps in flight, and a burst of them was worth
          // nothing (the same time with none asked for at all).
          int64_t row_lo = 0, row_hi = 0;
          if (ahead && u_r + 1 < rs.u0 + rows.end && col_lo < col_hi) {
            const int64_t S = R.sstep;
            row_hi = std::min<int64_t>(srcH, a_row.end + S * (u_r + 1));
            row_lo = std::max<int64_t>(0, std::max(a_row.end + S * u_r, a_row.begin + S * (u_r + 1)));
          }
          // The (source channel, row) pairs of the next row, (pf_ch, pf_row)
          // the next to ask for; each of `shares` calls asks for its share.
          const int64_t pf_rows = std::max<int64_t>(row_hi - row_lo, 0), pf_pairs = src_channels * pf_rows;
          int64_t pf_ch = pf_rows > 0 ? 0 : src_channels, pf_row = 0, owed = 0;
          const auto ask = [&](int64_t shares) {
            for (owed += pf_pairs; owed >= shares && pf_ch < src_channels; owed -= shares) {
              prefetch_pixels(src + pf_ch * src_plane + ((row_lo + pf_row) * srcW + col_lo) * B, int(col_hi - col_lo),
                              B, B);
              if (++pf_row == pf_rows) pf_row = 0, ++pf_ch;
            }
          };
          for (int k = 0; k < np; ++k) {
            const Segment& cs = *pieces[k].cs;
            const int cc = cs.cls, count = pieces[k].count;
            const int64_t u_c = pieces[k].u0;
            const int64_t at = (t_r * dstW + cc + int64_t(C.tstep) * u_c) * B;
            const Entry* class_lists = lists + cc * total;
            const int* class_counts = counts + cc * nch;
            const int u = u_r - rs.u0;
            const int ch_begin = std::max(block.begin, u == row_first ? int(share.begin % nch) : 0);
            const int ch_end = std::min(block.end, u == row_last ? int((share.end - 1) % nch) + 1 : nch);
            for (int ch = ch_begin; ch < ch_end; ++ch) {
              if (k == 0) ask(ch_end - ch_begin);
              if (ch + 1 < ch_end) prefetch_pixels(dst + (ch + 1) * dst_plane + at, count, C.tstep * B, B);
              for_segment_list(class_lists + start[ch], class_counts[ch], cs, scratch, [&](const Entry* e, int n) {
                gather_run(dst + ch * dst_plane + at, std::ptrdiff_t(C.tstep) * B, src, src_row + C.sstep * u_c * B,
                           std::ptrdiff_t(C.sstep) * B, e, n, count, B);
              });
            }
          }
          ask(1);
        }
      }
    }  // channel blocks
#pragma omp barrier
  }
}

constexpr int64_t kStepsPerPrefetch = 8;

// Weight-gradient chains of the nonzeros of `channels` (output channels),
// raster order over each window: rows ascending, and within a row the column
// segments and tiles ascending.
void weight_pass(const Axis& R, const Axis& C, Span channels, const Lists& w, Entry* lists, int* counts, Entry* scratch,
                 const float* dLdO, int OM, int ON, const float* X, int IC, int M, int N, int B, float* lanes,
                 float* tail) {
  const int tile = tile_columns(IC, R.K, B, C.sstep);
  const int64_t o_plane = int64_t(OM) * ON * B, x_plane = int64_t(M) * N * B;
  // Per nonzero: its entry and its lane and tail sums.
  const std::size_t slot_bytes = sizeof(Entry) + (kLanes + 1) * sizeof(float);
  const int nsegs = int(C.segs.size());
  for (Span block{channels.begin, channels.begin}; block.end < channels.end;) {
    block = channel_block(w.oc_start, block.end, slot_bytes);
    block.end = std::min(block.end, channels.end);
    const int n_oc = block.end - block.begin;
    for (const Segment& rs : R.segs) {
      build_lists(R, C, rs, 0, block, w.oc_start, w.by_oc, x_plane, N, B, lists, counts);
      const Range a_row = coordinate_range(R, rs.cls, rs.on);
      int64_t listed = 0;
      for (int oc = block.begin; oc < block.end; ++oc) listed += counts[oc];
      const bool row_spills =
          uint64_t(IC) * (a_row.end - a_row.begin) * N * B * sizeof(float) > trela::cache_sizes().l2;
      for (int u_r = rs.u0; u_r < rs.u0 + rs.count; ++u_r) {
        const int64_t x_row = int64_t(R.sstep) * u_r * N * B;
        for (int si = 0; si < nsegs; ++si) {
          const Segment& cs = C.segs[si];
          for (int c0 = 0; c0 < cs.count; c0 += tile) {
            const int count = std::min(tile, cs.count - c0);
            const int64_t u_c = int64_t(cs.u0) + c0;
            // The chains must go row by row, and a row's sources (K rows of
            // every input channel, 2.6 MB at 64 channels of 56 x 56, batch 64)
            // do not stay in L2 until the next: the sources of the next tile
            // are asked for a share per output channel while this one runs
            // (1.04x to 1.09x at 56 x 56 on one thread), where the tile holds
            // at least kStepsPerPrefetch fused steps per line asked for: at
            // 98% on three threads, asking cost 4-7%.
            int next_u_r = u_r, next_si = si, next_c0 = c0 + tile;
            if (next_c0 >= cs.count) {
              next_c0 = 0;
              if (++next_si == nsegs) next_si = 0, ++next_u_r;
            }
            Range rows{0, 0}, cols{0, 0};
            if (next_u_r < rs.u0 + rs.count) {
              const Segment& ns = C.segs[next_si];
              const int64_t nu_c = int64_t(ns.u0) + next_c0, ncount = std::min(tile, ns.count - next_c0);
              const Range a_col = coordinate_range(C, ns.cls, ns.on);
              rows = {std::max<int64_t>(0, a_row.begin + int64_t(R.sstep) * next_u_r),
                      std::min<int64_t>(M, a_row.end + int64_t(R.sstep) * next_u_r)};
              cols = {std::max<int64_t>(0, a_col.begin + C.sstep * nu_c),
                      std::min<int64_t>(N, a_col.end + C.sstep * (nu_c + ncount - 1))};
            }
            const int64_t nrows = std::max<int64_t>(rows.end - rows.begin, 0);
            const int64_t lines = int64_t(IC) * nrows * std::max<int64_t>(cols.end - cols.begin, 0) * B / 16;
            const bool worth = row_spills && listed * count * (B / kLanes) >= kStepsPerPrefetch * lines;
            const int64_t ahead = worth && cols.end > cols.begin ? int64_t(IC) * nrows : 0;
            for (int oc = block.begin; oc < block.end; ++oc) {
              const int64_t k = oc - block.begin;
              for (int64_t pair = ahead * k / n_oc; pair < ahead * (k + 1) / n_oc; ++pair) {
                prefetch_pixels(X + (pair / nrows) * x_plane + ((rows.begin + pair % nrows) * N + cols.begin) * B,
                                int(cols.end - cols.begin), B, B);
              }
              const float* o_ptr = dLdO + oc * o_plane + (u_r * int64_t(ON) + u_c) * B;
              if (oc + 1 < block.end) prefetch_pixels(o_ptr + o_plane, count, B, B);
              for_segment_list(lists + w.oc_start[oc], counts[oc], cs, scratch, [&](const Entry* e, int n) {
                for (int g = 0; g < n; g += kSums) {
                  trela::with_count<kSums>(std::min(kSums, n - g), [&](auto G) {
                    weight_block<G>(o_ptr, X, x_row + C.sstep * u_c * B, std::ptrdiff_t(C.sstep) * B, e + g, count, B,
                                    lanes, tail);
                  });
                }
              });
            }
          }
        }
      }
    }
  }  // channel blocks
}

// ---------------------------------------------------------------------------
// Small maps: one channel at a time, straight from the weight.
// ---------------------------------------------------------------------------
// Where the sources of every channel fit in the core's L2 (the deep layers'
// 2 x 2, 4 x 4 and 8 x 8 maps at batch 32), a channel's nonzeros are listed
// for every segment pair in one walk over its stored positions and each list
// is applied where it reaches: no list of the whole weight is built, sorted
// by input channel or rebuilt per row segment. On a 2 x 2 map of 512
// channels those lists, not the fused steps, took three quarters of a pass.

// 8 bytes: every offset of a checked array is below 2^31.
struct Near {
  int32_t off;
  float v;
};
static_assert(sizeof(Near) == 8, "an entry is stored as one 64-bit word, offset low");

// Segment pairs (row segment × column segment) that a small map may have,
// and kernel positions (K·K): each nonzero is written into a list per pair,
// and the weight gradients are grouped by position.
constexpr int kMaxPairs = 16, kMaxSmallPositions = 64;

// What kernel position c = i·K + j adds to the source offset of the first
// target of a segment pair (in floats), and whether it reaches the pair.
struct Cell {
  int32_t off, keep;
};

// The segment pairs of an image, pair k = a·nC + b of row segment a and
// column segment b: cells[k·K·K + c] for kernel position c.
struct Grid {
  const Axis *R = nullptr, *C = nullptr;
  int nR = 0, nC = 0, K = 0;
  std::vector<Cell> cells;
};

Grid make_grid(const Axis& R, const Axis& C, int srcW, int B) {
  Grid g;
  g.R = &R;
  g.C = &C;
  g.nR = int(R.segs.size());
  g.nC = int(C.segs.size());
  g.K = R.K;
  const int KK = g.K * g.K;
  g.cells.resize(std::size_t(g.nR) * g.nC * KK);
  for (int a = 0; a < g.nR; ++a) {
    const Segment& rs = R.segs[a];
    for (int b = 0; b < g.nC; ++b) {
      const Segment& cs = C.segs[b];
      for (int i = 0; i < g.K; ++i) {
        for (int j = 0; j < g.K; ++j) {
          const int64_t off = (R.a[rs.cls * R.K + i] * srcW + C.a[cs.cls * C.K + j]) * B;
          g.cells[(a * g.nC + b) * KK + i * g.K + j] = Cell{int32_t(off), rs.keep[i] & cs.keep[j]};
        }
      }
    }
  }
  return g;
}

// Appends one nonzero (source plane at `plane`, value v; `cell` its kernel
// position's cell of pair 0, the others K·K apart) to the lists of the NP
// pairs, lists[k·stride ..] of count[k] entries, kept only where it
// reaches: written whether kept or not, so the coordinates cost no branch.
template <int NP>
inline void list_nonzero(const Cell* cell, int KK, int64_t plane, float v, Near* lists, std::size_t stride,
                         int* count) {
  // One 8-byte store an entry: as two, the stores set the pace.
  uint32_t v_bits;
  std::memcpy(&v_bits, &v, sizeof v_bits);
  const uint64_t high = uint64_t(v_bits) << 32;
  for (int k = 0; k < NP; ++k) {
    const Cell e = cell[k * KK];
    const uint64_t entry = high | uint32_t(int32_t(plane + e.off));
    std::memcpy(lists + (k * stride + count[k]), &entry, sizeof entry);
    count[k] += e.keep;
  }
}

// Two one-pixel runs of V vectors side by side, as gather_block<1, V> each:
// alone, the V sums of one pixel were too few chains to cover the latency
// of the fused step (2 x 2 maps have no wider runs).
template <int V>
void gather_pair(float* __restrict dst_a, std::ptrdiff_t base_a, const Near* __restrict e_a, int n_a,
                 float* __restrict dst_b, std::ptrdiff_t base_b, const Near* __restrict e_b, int n_b,
                 const float* __restrict src) {
  __m256 acc_a[V], acc_b[V];
  for (int k = 0; k < V; ++k) {
    acc_a[k] = _mm256_loadu_ps(dst_a + k * kLanes);
    acc_b[k] = _mm256_loadu_ps(dst_b + k * kLanes);
  }
  const int n = std::min(n_a, n_b);
  for (int q = 0; q < n; ++q) {
    const __m256 va = _mm256_set1_ps(e_a[q].v), vb = _mm256_set1_ps(e_b[q].v);
    const float* sa = src + (base_a + e_a[q].off);
    const float* sb = src + (base_b + e_b[q].off);
    for (int k = 0; k < V; ++k) {
      acc_a[k] = _mm256_fmadd_ps(_mm256_loadu_ps(sa + k * kLanes), va, acc_a[k]);
      acc_b[k] = _mm256_fmadd_ps(_mm256_loadu_ps(sb + k * kLanes), vb, acc_b[k]);
    }
  }
  for (int q = n; q < n_a; ++q) {
    const __m256 va = _mm256_set1_ps(e_a[q].v);
    const float* sa = src + (base_a + e_a[q].off);
    for (int k = 0; k < V; ++k) acc_a[k] = _mm256_fmadd_ps(_mm256_loadu_ps(sa + k * kLanes), va, acc_a[k]);
  }
  for (int q = n; q < n_b; ++q) {
    const __m256 vb = _mm256_set1_ps(e_b[q].v);
    const float* sb = src + (base_b + e_b[q].off);
    for (int k = 0; k < V; ++k) acc_b[k] = _mm256_fmadd_ps(_mm256_loadu_ps(sb + k * kLanes), vb, acc_b[k]);
  }
  for (int k = 0; k < V; ++k) {
    _mm256_storeu_ps(dst_a + k * kLanes, acc_a[k]);
    _mm256_storeu_ps(dst_b + k * kLanes, acc_b[k]);
  }
}

// One run of a pair's list: `count` targets from dst, sources from base.
struct Run {
  float* dst;
  std::ptrdiff_t base;
  const Near* e;
  int n, count;
};

// Runs of one pixel two by two where the batch is at most six vectors (the
// sums of both stay in registers), every other run alone.
void apply_runs(const Run* runs, int nruns, std::ptrdiff_t dstep, const float* src, std::ptrdiff_t sstep, int B) {
  const int B_lanes = trela::whole_lanes(B), vectors = B_lanes / kLanes;
  const Run* single = nullptr;
  for (int k = 0; k < nruns; ++k) {
    const Run& r = runs[k];
    if (r.count != 1 || vectors == 0 || vectors > kSums / 2) {
      gather_run(r.dst, dstep, src, r.base, sstep, r.e, r.n, r.count, B);
      continue;
    }
    if (single == nullptr) {
      single = &r;
      continue;
    }
    trela::with_count<kSums / 2>(vectors, [&](auto V) {
      gather_pair<V>(single->dst, single->base, single->e, single->n, r.dst, r.base, r.e, r.n, src);
    });
    if (B_lanes < B) {
      const __m256i tail = tail_lanes(B - B_lanes);
      gather_tail<1>(single->dst + B_lanes, dstep, src, single->base + B_lanes, sstep, single->e, single->n, tail);
      gather_tail<1>(r.dst + B_lanes, dstep, src, r.base + B_lanes, sstep, r.e, r.n, tail);
    }
    single = nullptr;
  }
  if (single != nullptr) gather_run(single->dst, dstep, src, single->base, sstep, single->e, single->n, 1, B);
}

// dst channel plane += the lists of every pair applied to src, a target row
// at a time, the pair's columns as one run.
void apply_lists(const Grid& g, float* dst, int dstW, const float* src, int srcW, int B, const Near* lists,
                 std::size_t stride, const int* count) {
  const Axis &R = *g.R, &C = *g.C;
  constexpr int kMaxRuns = 64;
  std::array<Run, kMaxRuns> runs;
  int nruns = 0;
  for (int a = 0; a < g.nR; ++a) {
    const Segment& rs = R.segs[a];
    for (int b = 0; b < g.nC; ++b) {
      const int k = a * g.nC + b;
      if (count[k] == 0) continue;
      const Segment& cs = C.segs[b];
      for (int u_r = rs.u0; u_r < rs.u0 + rs.count; ++u_r) {
        const int64_t t_r = rs.cls + int64_t(R.tstep) * u_r;
        runs[nruns++] = Run{dst + (t_r * dstW + cs.cls + int64_t(C.tstep) * cs.u0) * B,
                            int64_t(R.sstep) * u_r * srcW * B + int64_t(C.sstep) * cs.u0 * B, lists + k * stride,
                            count[k], cs.count};
        if (nruns == kMaxRuns) {
          apply_runs(runs.data(), nruns, std::ptrdiff_t(C.tstep) * B, src, std::ptrdiff_t(C.sstep) * B, B);
          nruns = 0;
        }
      }
    }
  }
  apply_runs(runs.data(), nruns, std::ptrdiff_t(C.tstep) * B, src, std::ptrdiff_t(C.sstep) * B, B);
}

// The input channels of the n positions from block[ic_begin] on of one
// output channel's block, those of input channels [ic_begin, ic_end), into
// ch: each channel marks where its group starts (an empty one is overwritten
// by the next that starts there) and a running maximum carries the marks.
void channels_of(const int16_t* block, int ic_begin, int ic_end, int n, int* ch) {
  const int base = block[ic_begin];
  for (int r = 0; r < n; ++r) ch[r] = -1;
  if (n * 16 < ic_end - ic_begin) {
    for (int ic = next_group(block, ic_begin, ic_end); ic < ic_end; ic = next_group(block, ic + 1, ic_end)) {
      ch[block[ic] - base] = ic;
    }
  } else {
    int sink;
    for (int ic = ic_begin; ic < ic_end; ++ic) {
      const int at = block[ic] - base;
      *(at < n ? &ch[at] : &sink) = ic;
    }
  }
  int ic = ic_begin;
  for (int r = 0; r < n; ++r) {
    ic = std::max(ic, ch[r]);
    ch[r] = ic;
  }
}

// Whether the small-map passes apply: the sources they reread for every
// channel fit in the core's L2, and the image has few segment pairs. With
// sources of a whole 1 MB L2 (128 channels of 8 x 8, batch 32) they still
// ran 1.1x-1.2x faster than the tiled passes on one thread and 1.1x-1.8x on
// three; with twice that, 0.85x.
bool fits_in_l2(int64_t src_floats) { return uint64_t(src_floats) * sizeof(float) <= trela::blocking_l2_bytes(); }
bool fits_small(const Axis& R, const Axis& C, int64_t src_floats) {
  return R.segs.size() * C.segs.size() <= std::size_t(kMaxPairs) && fits_in_l2(src_floats);
}

Coords every_coordinate() {
  Coords all;
  all.set();
  return all;
}

// Whether the output channels' stored positions are consecutive runs that
// neither overlap nor leave gaps before the first: then every position below
// W_idx_OC[OC] belongs to exactly one channel, from its first position to
// the next channel's.
bool disjoint_channels(int OC, int IC, const int* W_idx_OC, const int16_t* W_idx_IC) {
  if (W_idx_OC[0] != 0) return false;
  for (int oc = 0; oc < OC; ++oc) {
    if (W_idx_OC[oc] + int64_t(W_idx_IC[std::ptrdiff_t(oc) * (IC + 1) + IC]) > W_idx_OC[oc + 1]) return false;
  }
  return true;
}
// Per-thread scratch of the small passes, carved from the workspace before
// the team starts.
struct SmallScratch {
  Near* lists;
  int* ch;
  int* count;
  int* order;
  float* g;
};

// The forward pass of forward_piece on a small map: thread t takes output
// channels of about an equal share of the nonzeros, and each element of O
// takes its channel's nonzeros in stored order, as in gather_pass.
void small_forward(const Grid& g, const Lists& w, int IC, const int* W_idx_OC, const int16_t* W_idx_IC,
                   const uint8_t* W_idx_X, const uint8_t* W_idx_Y, const float* W_val, const float* X, int M, int N,
                   float* O, int OM, int ON, int B, SmallScratch s, int t, int nt) {
  const int64_t x_plane = int64_t(M) * N * B, o_plane = int64_t(OM) * ON * B;
  const std::size_t stride = std::size_t(std::max(w.max_run, 1));
  const int pairs = g.nR * g.nC, KK = g.K * g.K;
  const Span ocs = nonzero_split(w.oc_start, nt, t);
  for (int oc = ocs.begin; oc < ocs.end; ++oc) {
    const int n = w.oc_start[oc + 1] - w.oc_start[oc];
    if (n == 0) continue;
    const int first = W_idx_OC[oc];
    channels_of(W_idx_IC + std::ptrdiff_t(oc) * (IC + 1), 0, IC, n, s.ch);
    trela::with_count<kMaxPairs>(pairs, [&](auto NP) {
      // The counts in registers: through memory, each nonzero waited for the
      // last one's stores.
      int count[NP] = {};
      for (int r = 0; r < n; ++r) {
        const int si = first + r;
        list_nonzero<NP>(g.cells.data() + W_idx_X[si] * g.K + W_idx_Y[si], KK, s.ch[r] * x_plane, W_val[si], s.lists,
                         stride, count);
      }
      std::copy(count, count + NP, s.count);
    });
    apply_lists(g, O + oc * o_plane, ON, X, N, B, s.lists, stride, s.count);
  }
}

// Eight lane sums reduced as reduce_lanes_halves reduces each, side by side:
// one at a time, the reductions cost as many instructions as the fused steps
// of a chain over a 2 x 2 map. Sum k lands in lane (k odd ? 4 : 0) + k / 2.
inline __m256 reduce_eight_halves(const __m256* a) {
  using trela::add_ordered;
  // Sum k's lanes l0 + l4, l1 + l5, l2 + l6, l3 + l7 in one half of a vector.
  auto halves = [](__m256 x, __m256 y) {
    return add_ordered(_mm256_permute2f128_ps(x, y, 0x20), _mm256_permute2f128_ps(x, y, 0x31));
  };
  const __m256 t01 = halves(a[0], a[1]), t23 = halves(a[2], a[3]);
  const __m256 t45 = halves(a[4], a[5]), t67 = halves(a[6], a[7]);
  // (l0 + l4) + (l2 + l6) and (l1 + l5) + (l3 + l7) of two sums per half.
  const __m256 u = add_ordered(_mm256_shuffle_ps(t01, t23, _MM_SHUFFLE(1, 0, 1, 0)),
                               _mm256_shuffle_ps(t01, t23, _MM_SHUFFLE(3, 2, 3, 2)));
  const __m256 v = add_ordered(_mm256_shuffle_ps(t45, t67, _MM_SHUFFLE(1, 0, 1, 0)),
                               _mm256_shuffle_ps(t45, t67, _MM_SHUFFLE(3, 2, 3, 2)));
  return add_ordered(_mm256_shuffle_ps(u, v, _MM_SHUFFLE(2, 0, 2, 0)),
                     _mm256_shuffle_ps(u, v, _MM_SHUFFLE(3, 1, 3, 1)));
}

// Chains per window_chains call: eight ran 1.02x-1.08x faster than twelve
// (the L2 lines of twelve input channels at once) and than ten, six or
// sixteen, on 2 x 2 to 8 x 8 maps at batch 32 on one and three threads.
constexpr int kWindowChains = 8;

// Weight-gradient chains of G nonzeros of one output channel that share a
// kernel row and column, so a window: each chain in raster order over it,
// eight samples at a time, and the batch-tail chain beside it, as in
// weight_block; the G chains share each loaded dLdO vector. off[g]: the X
// offset of position (0, 0) of nonzero g; rstep, cstep: X floats per output
// row and column. gs[g]: the lane sums reduced halves first, tail added last.
template <int G>
__attribute__((noinline)) void window_chains(const float* __restrict dLdO, const float* __restrict X,
                                             const int64_t* __restrict off, Span rows, Span cols, int64_t rstep,
                                             int64_t cstep, int ON, int B, float* __restrict gs) {
  const int B_lanes = trela::whole_lanes(B);
  __m256 acc[G];
  float dw[G];
  for (int g = 0; g < G; ++g) {
    acc[g] = _mm256_setzero_ps();
    dw[g] = 0.0f;
  }
  for (int po = rows.begin; po < rows.end; ++po) {
    for (int qo = cols.begin; qo < cols.end; ++qo) {
      const float* o_ptr = dLdO + (int64_t(po) * ON + qo) * B;
      const int64_t at = po * rstep + qo * cstep;
      for (int b = 0; b < B_lanes; b += kLanes) {
        const __m256 o = _mm256_loadu_ps(o_ptr + b);
        for (int g = 0; g < G; ++g) acc[g] = _mm256_fmadd_ps(o, _mm256_loadu_ps(X + (off[g] + at + b)), acc[g]);
      }
      for (int b = B_lanes; b < B; ++b) {
        for (int g = 0; g < G; ++g) dw[g] = std::fma(o_ptr[b], X[off[g] + at + b], dw[g]);
      }
    }
  }
  // Eight chains at a time, unused ones zero.
  constexpr int kGroups = (G + kLanes - 1) / kLanes;
  for (int group = 0; group < kGroups; ++group) {
    __m256 eight[kLanes];
    for (int k = 0; k < kLanes; ++k) eight[k] = group * kLanes + k < G ? acc[group * kLanes + k] : _mm256_setzero_ps();
    alignas(32) float sums[kLanes];
    _mm256_store_ps(sums, reduce_eight_halves(eight));
    for (int k = 0; k < kLanes && group * kLanes + k < G; ++k) {
      gs[group * kLanes + k] = trela::add_ordered(sums[(k & 1) * 4 + k / 2], dw[group * kLanes + k]);
    }
  }
}

// The backward pass of backward_piece on a small map, for a weight of
// disjoint channels: each entry of dLdW_val has one channel, so its thread
// adds (0 + the gradient) into it directly, as the fold of backward would.
// Thread t first takes output channels of about an equal share of the
// nonzeros and sums each one's gradient in its own chain; then input
// channels likewise, a run of them at a time whose lists fill at most a
// quarter of the L2, and adds into their dLdX planes: each element takes its
// nonzeros in the order (output channel, stored position).
template <int S>
void small_backward(const Grid& g, const Lists& w, int IC, int OC, int K, int padding, const int* W_idx_OC,
                    const int16_t* W_idx_IC, const uint8_t* W_idx_X, const uint8_t* W_idx_Y, const float* W_val,
                    const float* X, int M, int N, const float* dLdO, int OM, int ON, int B, float* dLdX,
                    float* dLdW_val, int* counts_x, SmallScratch s, std::size_t list_room, int t, int nt) {
  const int64_t x_plane = int64_t(M) * N * B, o_plane = int64_t(OM) * ON * B;
  const int pairs = g.nR * g.nC, KK = g.K * g.K;
  const int positions = K * K;
  const Span ocs = nonzero_split(w.oc_start, nt, t);
  for (int oc = ocs.begin; oc < ocs.end; ++oc) {
    const int n = w.oc_start[oc + 1] - w.oc_start[oc];
    const int first = W_idx_OC[oc];
    // The positions up to the next channel's that no group holds take the
    // zero that every position's sum starts from.
    for (int si = first + n; si < W_idx_OC[oc + 1]; ++si) dLdW_val[si] = trela::add_ordered(dLdW_val[si], 0.0f);
    if (n == 0) continue;
    channels_of(W_idx_IC + std::ptrdiff_t(oc) * (IC + 1), 0, IC, n, s.ch);
    // The chains are independent, so they run grouped by kernel position.
    int start[kMaxSmallPositions + 1] = {};
    for (int r = 0; r < n; ++r) ++start[W_idx_X[first + r] * K + W_idx_Y[first + r] + 1];
    for (int c = 0; c < positions; ++c) start[c + 1] += start[c];
    int fill[kMaxSmallPositions];
    std::copy(start, start + positions, fill);
    for (int r = 0; r < n; ++r) s.order[fill[W_idx_X[first + r] * K + W_idx_Y[first + r]]++] = r;
    const float* o_oc = dLdO + oc * o_plane;
    for (int c = 0; c < positions; ++c) {
      const int i = c / K, j = c % K;
      const Span rows = trela::conv_window<S>(padding - i, M, OM), cols = trela::conv_window<S>(padding - j, N, ON);
      const int64_t at = (int64_t(i) - padding) * N * B + (int64_t(j) - padding) * B;
      for (int q = start[c]; q < start[c + 1]; q += kWindowChains) {
        const int G = std::min(kWindowChains, start[c + 1] - q);
        int64_t off[kWindowChains];
        for (int e = 0; e < G; ++e) off[e] = s.ch[s.order[q + e]] * x_plane + at;
        float gs[kWindowChains];
        trela::with_count<kWindowChains>(G, [&](auto Gc) {
          window_chains<Gc>(o_oc, X, off, rows, cols, int64_t(S) * N * B, int64_t(S) * B, ON, B, gs);
        });
        for (int e = 0; e < G; ++e) s.g[s.order[q + e]] = gs[e];
      }
    }
    // In stored order: scattered over the channel's positions, the first
    // touch of each line of dLdW_val (zeroed by the caller's thread) stalled
    // the other threads of a team.
    for (int r = 0; r < n; ++r)
      dLdW_val[first + r] = trela::add_ordered(dLdW_val[first + r], trela::add_ordered(0.0f, s.g[r]));
  }
  const Span ics = nonzero_split(w.ic_start, nt, t);
  for (int c0 = ics.begin, c1 = c0; c0 < ics.end; c0 = c1) {
    // Input channels [c0, c1): the lists of channel ic from (ic_start[ic] −
    // ic_start[c0])·pairs on, ic_start[ic + 1] − ic_start[ic] entries each.
    c1 = c0 + 1;
    while (c1 < ics.end && std::size_t(w.ic_start[c1 + 1] - w.ic_start[c0]) * pairs <= list_room) ++c1;
    for (int k = c0 * pairs; k < c1 * pairs; ++k) counts_x[k] = 0;
    for (int oc = 0; oc < OC; ++oc) {
      const int16_t* block = W_idx_IC + std::ptrdiff_t(oc) * (IC + 1);
      const int n = block[c1] - block[c0];
      if (n == 0) continue;
      channels_of(block, c0, c1, n, s.ch);
      const int first = W_idx_OC[oc] + block[c0];
      trela::with_count<kMaxPairs>(pairs, [&](auto NP) {
        for (int r = 0; r < n; ++r) {
          const int si = first + r, ic = s.ch[r];
          const std::size_t stride = std::size_t(w.ic_start[ic + 1] - w.ic_start[ic]);
          list_nonzero<NP>(g.cells.data() + W_idx_X[si] * g.K + W_idx_Y[si], KK, oc * o_plane, W_val[si],
                           s.lists + std::size_t(w.ic_start[ic] - w.ic_start[c0]) * pairs, stride,
                           counts_x + ic * pairs);
        }
      });
    }
    for (int ic = c0; ic < c1; ++ic) {
      const std::size_t stride = std::size_t(w.ic_start[ic + 1] - w.ic_start[ic]);
      apply_lists(g, dLdX + ic * x_plane, N, dLdO, ON, B,
                  s.lists + std::size_t(w.ic_start[ic] - w.ic_start[c0]) * pairs, stride, counts_x + ic * pairs);
    }
  }
}

// Contiguous channels for thread t of nt with about an equal share of the
// nonzeros (start: the channels' first positions and the total), so output
// channels of unequal counts still give every thread the same work.
Span nonzero_split(const std::vector<int>& start, int nt, int t) {
  const int channels = int(start.size()) - 1;
  const int64_t total = start[channels];
  auto bound = [&](int k) {
    if (k >= nt) return channels;
    const int64_t share = total * k / nt;
    return int(std::lower_bound(start.begin(), start.end() - 1, share) - start.begin());
  };
  return {bound(t), bound(t + 1)};
}

// Calls smaller than this (stored nonzeros × OM × ON × B, about the number
// of fused steps) run on one thread: measured on 3 cores with 3 x 3 kernels,
// batches 8 to 64, 4 to 28 pixels a side, a forward team first wins from
// about 5·10^5 (stride 1) and 3·10^5 (stride 2). Backward, on 2 and 7
// threads of a 15-core server with 2 to 16 pixels a side, since the lists
// are filled by the team: from about 5·10^5 (stride 1; 1.85x faster on 2
// threads at 1.5·10^6, where the old bound of 4·10^6 kept it on one) and
// 10^5 (stride 2; 1.6x on 2 threads at 9·10^4).
template <int S>
constexpr int64_t kForwardMinWork = S == 1 ? int64_t(1) << 19 : int64_t(1) << 18;
template <int S>
constexpr int64_t kBackwardMinWork = S == 1 ? int64_t(1) << 19 : int64_t(1) << 17;
// Weight gradients added into dLdW_val (one plain add each) below which the
// final fold runs on one thread.
constexpr int64_t kFoldMinWork = int64_t(1) << 16;

int64_t fused_steps(const Lists& w, int OM, int ON, int B) {
  return int64_t(w.oc_start.back()) * std::max(OM, 0) * std::max(ON, 0) * std::max(B, 0);
}

// O (OC, OM, ON, B) += conv(X, W) at stride S for the OC output channels of
// one piece. The (row, channel) pairs of each row segment are split
// statically; each element of O has one writer and takes its contributions
// in the order (input channel, stored position), one fused step each,
// whatever B mod 8, the tiling, the channel blocks or the thread count.
template <int S>
void forward_piece(int B, int IC, int OC, int M, int N, int K, int padding, const float* __restrict X,
                   const int* __restrict W_idx_OC, const int16_t* __restrict W_idx_IC,
                   const uint8_t* __restrict W_idx_X, const uint8_t* __restrict W_idx_Y, const float* __restrict W_val,
                   float* __restrict O) {
  const int OM = output_side<S>(M, K, padding);
  const int ON = output_side<S>(N, K, padding);
  Lists w = count_lists(IC, OC, W_idx_IC, false);
  const int T = trela::team_threads(fused_steps(w, OM, ON, B), kForwardMinWork<S>);
  {
    const Axis R = output_axis<S>(M, OM, K, padding, every_coordinate()),
               C = output_axis<S>(N, ON, K, padding, every_coordinate());
    if (K * K <= kMaxSmallPositions && fits_small(R, C, int64_t(IC) * M * N * B)) {
      const Grid g = make_grid(R, C, N, B);
      const std::size_t run = std::size_t(std::max(w.max_run, 1)), room = run * g.nR * g.nC;
      Near* lists = workspace().get<Near>(Use::lists, std::size_t(T) * room);
      int* ch = workspace().get<int>(Use::scratch, std::size_t(T) * run);
      int* count = workspace().get<int>(Use::counts, std::size_t(T) * kMaxPairs);
#pragma omp parallel num_threads(T)
      {
        const int t = omp_get_thread_num();
        const SmallScratch mine{lists + t * room, ch + t * run, count + t * kMaxPairs, nullptr, nullptr};
        small_forward(g, w, IC, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, X, M, N, O, OM, ON, B, mine, t,
                      omp_get_num_threads());
      }
      return;
    }
  }
  fill_lists(w, T, IC, OC, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, false);
  const Axis R = output_axis<S>(M, OM, K, padding, w.rows), C = output_axis<S>(N, ON, K, padding, w.cols);
  Entry* lists = workspace().get<Entry>(Use::lists, std::size_t(w.oc_start[OC]));
  int* counts = zeroed<int>(Use::counts, std::size_t(OC));
  const std::size_t run = std::size_t(std::min(w.max_run, kScratchEntries));
  Entry* scratch = workspace().get<Entry>(Use::scratch, std::size_t(T) * run);
#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num();
    gather_pass(R, C, t, omp_get_num_threads(), w.oc_start, w.by_oc, lists, counts, scratch + std::size_t(t) * run, O,
                OM, ON, X, IC, M, N, B);
  }
}

template <int S>
void forward(int B, int IC, int OC, int M, int N, int K, int padding, const float* __restrict X,
             const int* __restrict W_idx_OC, const int16_t* __restrict W_idx_IC, const uint8_t* __restrict W_idx_X,
             const uint8_t* __restrict W_idx_Y, const float* __restrict W_val, float* __restrict O) {
  const int OM = output_side<S>(M, K, padding);
  const int ON = output_side<S>(N, K, padding);
  if (OM <= 0 || ON <= 0 || B <= 0 || OC <= 0) return;
  const TrimAtEnd trim;
  const std::ptrdiff_t o_plane = std::ptrdiff_t(OM) * ON * B;
  for (const Span piece : output_channel_pieces(OC, IC, W_idx_IC)) {
    forward_piece<S>(B, IC, piece.end - piece.begin, M, N, K, padding, X, W_idx_OC + piece.begin,
                     W_idx_IC + std::ptrdiff_t(piece.begin) * (IC + 1), W_idx_X, W_idx_Y, W_val,
                     O + piece.begin * o_plane);
  }
}

// dLdX (IC, M, N, B) += the adjoint of the forward pass for the OC output
// channels of one piece, and sums[si] += their gradients of nonzero si,
// each Σ dLdO · X over its window. The (row, channel) pairs of dLdX are split
// statically as in the forward pass, so each element has one writer and takes
// its contributions in the order (output channel, stored position). Each
// weight gradient is eight lane sums and a batch-tail sum, each one chain over
// the window in raster order whichever thread runs it (the chains are divided
// by output channel so a thread shares each dLdO vector among all the chains
// of its channel); after a barrier every thread takes a static share of the
// `reach` entries of sums and adds the chains of each, reduced halves-first
// with the tail added last, output channel by output channel.
template <int S>
void backward_piece(int B, int IC, int OC, int M, int N, int K, int padding, const float* __restrict X,
                    const int* __restrict W_idx_OC, const int16_t* __restrict W_idx_IC,
                    const uint8_t* __restrict W_idx_X, const uint8_t* __restrict W_idx_Y, const float* __restrict W_val,
                    const float* __restrict dLdO, float* __restrict dLdX, float* __restrict sums, int reach) {
  const int OM = output_side<S>(M, K, padding);
  const int ON = output_side<S>(N, K, padding);
  Lists w = count_lists(IC, OC, W_idx_IC, true);
  const int T = trela::team_threads(fused_steps(w, OM, ON, B), kBackwardMinWork<S>);
  fill_lists(w, T, IC, OC, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, true);
  const Axis RX = input_axis<S>(M, OM, K, padding, w.rows), CX = input_axis<S>(N, ON, K, padding, w.cols);
  const Axis RW = output_axis<S>(M, OM, K, padding, w.rows), CW = output_axis<S>(N, ON, K, padding, w.cols);
  const std::size_t slots = std::size_t(w.oc_start[OC]);
  Entry* lists_x = workspace().get<Entry>(Use::lists, slots * S);
  Entry* lists_w = workspace().get<Entry>(Use::lists_w, slots);
  int* counts_x = zeroed<int>(Use::counts, std::size_t(IC) * S);
  int* counts_w = zeroed<int>(Use::counts_w, std::size_t(OC));
  float* lanes = zeroed<float>(Use::lanes, slots * kLanes);
  float* tail = zeroed<float>(Use::tail, slots);
  const std::size_t run = std::size_t(std::min(w.max_run, kScratchEntries));
  Entry* scratch = workspace().get<Entry>(Use::scratch, std::size_t(T) * run);
#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num(), nt = omp_get_num_threads();
    const Span ocs = nonzero_split(w.oc_start, nt, t);
    Entry* mine_scratch = scratch + std::size_t(t) * run;
    gather_pass(RX, CX, t, nt, w.ic_start, w.by_ic, lists_x, counts_x, mine_scratch, dLdX, M, N, dLdO, OC, OM, ON, B);
    weight_pass(RW, CW, ocs, w, lists_w, counts_w, mine_scratch, dLdO, OM, ON, X, IC, M, N, B, lanes, tail);
    // The chains of this thread's share may have run elsewhere.
#pragma omp barrier
    // The groups of one output channel cover its stored positions first,
    // first + 1, ... in the order of its chains.
    const Span mine = static_split(reach, nt, t);
    for (int oc = 0; oc < OC; ++oc) {
      const int first = W_idx_OC[oc], chain0 = w.oc_start[oc];
      const int end = std::min(first + (w.oc_start[oc + 1] - chain0), mine.end);
      for (int si = std::max(first, mine.begin); si < end; ++si) {
        const std::size_t slot = std::size_t(chain0) + (si - first);
        const float g =
            trela::add_ordered(trela::reduce_lanes_halves(_mm256_loadu_ps(lanes + slot * kLanes)), tail[slot]);
        sums[si] = trela::add_ordered(sums[si], g);
      }
    }
  }
}

// backward_piece on a small map of a weight of disjoint channels.
template <int S>
void small_backward_piece(const Axis& RX, const Axis& CX, int B, int IC, int OC, int M, int N, int K, int padding,
                          const float* X, const int* W_idx_OC, const int16_t* W_idx_IC, const uint8_t* W_idx_X,
                          const uint8_t* W_idx_Y, const float* W_val, const float* dLdO, float* dLdX, float* dLdW_val) {
  const int OM = output_side<S>(M, K, padding);
  const int ON = output_side<S>(N, K, padding);
  const Lists w = count_lists(IC, OC, W_idx_IC, true);
  const int T = trela::team_threads(fused_steps(w, OM, ON, B), kBackwardMinWork<S>);
  const Grid g = make_grid(RX, CX, ON, B);
  const int pairs = g.nR * g.nC;
  const std::size_t run = std::size_t(std::max(w.max_run, 1));
  const std::size_t room = std::max(trela::blocking_l2_bytes() / 4 / sizeof(Near), run * pairs);
  Near* lists = workspace().get<Near>(Use::lists, std::size_t(T) * room);
  int* ch = workspace().get<int>(Use::scratch, std::size_t(T) * run);
  int* order = workspace().get<int>(Use::fill, std::size_t(T) * run);
  float* gs = workspace().get<float>(Use::lanes, std::size_t(T) * run);
  int* counts_x = workspace().get<int>(Use::counts, std::size_t(IC) * pairs);
#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num();
    const SmallScratch mine{lists + t * room, ch + t * run, nullptr, order + t * run, gs + t * run};
    small_backward<S>(g, w, IC, OC, K, padding, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, X, M, N, dLdO, OM, ON, B,
                      dLdX, dLdW_val, counts_x, mine, room, t, omp_get_num_threads());
  }
}

// The weight gradient of every stored position is summed in a zeroed float
// of its own over the pieces and only then added into dLdW_val, so each
// entry becomes dLdW_val[si] + (((0 + g0) + g1) + ...), g0, g1, ... its
// gradients in output-channel order, whatever the thread count, each
// addition with its operands in that order (so NaN payloads too). Positions
// from `reach` on, which no group reaches, are not touched. One float per
// stored position in all, rather than one W_val-long array per thread
// folded under a lock: on 16 threads, a 64 MiB W_val holding 1000 stored
// entries took 1.10 GiB and 1.5 s that way, 4 KB and 22 ms this way.
// Small maps of a weight of disjoint channels, whose positions each hold at
// most one gradient, add (0 + g0) into each entry below W_idx_OC[OC] (reach,
// then) directly, the same bits.
template <int S>
void backward(int B, int IC, int OC, int M, int N, int K, int padding, const float* __restrict X,
              const int* __restrict W_idx_OC, const int16_t* __restrict W_idx_IC, const uint8_t* __restrict W_idx_X,
              const uint8_t* __restrict W_idx_Y, const float* __restrict W_val, const float* __restrict dLdO,
              float* __restrict dLdX, float* __restrict dLdW_val) {
  const int OM = output_side<S>(M, K, padding);
  const int ON = output_side<S>(N, K, padding);
  if (OM > 0 && ON > 0 && B > 0 && K * K <= kMaxSmallPositions && fits_in_l2(int64_t(IC) * M * N * B) &&
      disjoint_channels(OC, IC, W_idx_OC, W_idx_IC)) {
    const Axis RX = input_axis<S>(M, OM, K, padding, every_coordinate()),
               CX = input_axis<S>(N, ON, K, padding, every_coordinate());
    if (fits_small(RX, CX, int64_t(OC) * OM * ON * B)) {
      const TrimAtEnd trim;
      const std::ptrdiff_t o_plane = std::ptrdiff_t(OM) * ON * B;
      for (const Span piece : output_channel_pieces(OC, IC, W_idx_IC)) {
        small_backward_piece<S>(RX, CX, B, IC, piece.end - piece.begin, M, N, K, padding, X, W_idx_OC + piece.begin,
                                W_idx_IC + std::ptrdiff_t(piece.begin) * (IC + 1), W_idx_X, W_idx_Y, W_val,
                                dLdO + piece.begin * o_plane, dLdX, dLdW_val);
      }
      return;
    }
  }
  int64_t reach = W_idx_OC[OC];
  trela::for_each_channel_range(W_idx_OC, W_idx_IC, OC, IC,
                                [&](int, int64_t, int64_t end) { reach = std::max(reach, end); });
  const TrimAtEnd trim;
  float* sums = zeroed<float>(Use::sums, std::size_t(reach));
  if (OM > 0 && ON > 0 && B > 0) {
    const std::ptrdiff_t o_plane = std::ptrdiff_t(OM) * ON * B;
    for (const Span piece : output_channel_pieces(OC, IC, W_idx_IC)) {
      backward_piece<S>(B, IC, piece.end - piece.begin, M, N, K, padding, X, W_idx_OC + piece.begin,
                        W_idx_IC + std::ptrdiff_t(piece.begin) * (IC + 1), W_idx_X, W_idx_Y, W_val,
                        dLdO + piece.begin * o_plane, dLdX, sums, int(reach));
    }
  }
  const int T = trela::team_threads(reach, kFoldMinWork);
#pragma omp parallel for num_threads(T) schedule(static)
  for (int64_t k = 0; k < reach; ++k) dLdW_val[k] = trela::add_ordered(dLdW_val[k], sums[k]);
}

}  // namespace

// The four entry functions. Shapes: X (IC, M, N, B), O and dLdO (OC, OM, ON,
// B), dLdX like X, dLdW_val at least one entry per W_val entry (entries
// past the stored count that no group reaches are not touched); the weight
// over OC output and IC input channels in the five-array form. OM and ON are
// M + 2·padding − K + 1 at stride 1 and floor((M + 2·padding − K) / 2) + 1 at
// stride 2 (likewise from N); a side <= 0 leaves nothing to compute. All
// outputs are added into. Caller guarantees (the bindings check it): the
// shapes above, a well-formed weight with coordinates below K, padding >= 0,
// W_idx_OC[OC] <= W_nnz, every array below 2^31 elements.

void sparse_conv2d_vectorized_forward_stride_1(int B, int IC, int OC, int M, int N, int K, int W_nnz, int padding,
                                               float* __restrict X, int* __restrict W_idx_OC,
                                               int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                               uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                                               float* __restrict O) {
  (void)W_nnz;
  forward<1>(B, IC, OC, M, N, K, padding, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, O);
}

void sparse_conv2d_vectorized_forward_stride_2(int B, int IC, int OC, int M, int N, int K, int W_nnz, int padding,
                                               float* __restrict X, int* __restrict W_idx_OC,
                                               int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                               uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                                               float* __restrict O) {
  (void)W_nnz;
  forward<2>(B, IC, OC, M, N, K, padding, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, O);
}

void sparse_conv2d_vectorized_backward_stride_1(int B, int IC, int OC, int M, int N, int K, int W_nnz, int padding,
                                                float* __restrict X, int* __restrict W_idx_OC,
                                                int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                                uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                                                float* __restrict dLdO, float* __restrict dLdX,
                                                float* __restrict dLdW_val) {
  (void)W_nnz;
  backward<1>(B, IC, OC, M, N, K, padding, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, dLdX, dLdW_val);
}

void sparse_conv2d_vectorized_backward_stride_2(int B, int IC, int OC, int M, int N, int K, int W_nnz, int padding,
                                                float* __restrict X, int* __restrict W_idx_OC,
                                                int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                                uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                                                float* __restrict dLdO, float* __restrict dLdX,
                                                float* __restrict dLdW_val) {
  (void)W_nnz;
  backward<2>(B, IC, OC, M, N, K, padding, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, dLdX, dLdW_val);
}

namespace trela {

namespace {

// X (IC, M, N, B) and `out` (OC, OM, ON, B).
ConvDims check_conv(const InArray<float>& X, const InArray<int32_t>& W_idx_OC, const InArray<int16_t>& W_idx_IC,
                    const InArray<uint8_t>& W_idx_X, const InArray<uint8_t>& W_idx_Y, const InArray<float>& W_val,
                    const py::array& out, const char* out_name, int kernel_size, int padding, int stride) {
  require_rank(X, "X", 4, "(IC, M, N, B)");
  require_rank(out, out_name, 4, "(OC, OM, ON, B)");
  const int IC = static_cast<int>(X.shape(0));
  const int M = static_cast<int>(X.shape(1));
  const int N = static_cast<int>(X.shape(2));
  const int B = static_cast<int>(X.shape(3));
  const int OC = static_cast<int>(out.shape(0));
  const ConvWeight w =
      check_conv_weight_and_padding(W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, OC, IC, kernel_size, padding);
  // The passes list every grouped position once per channel that groups it,
  // numbered in int.
  if (w.grouped > kInt32Max) {
    fail_value("the groups of W_idx_IC cover " + std::to_string(w.grouped) +
               " positions in all (output channels share positions), more than 2^31 - 1");
  }
  const int OM = conv_output_side(M, kernel_size, padding, stride, "M = X.shape[1]");
  const int ON = conv_output_side(N, kernel_size, padding, stride, "N = X.shape[2]");
  const char* layout = stride == 1 ? "(OC, OM, ON, B) with OM = M + 2*padding - K + 1, ON likewise"
                                   : "(OC, OM, ON, B) with OM = floor((M + 2*padding - K) / 2) + 1, ON likewise";
  require_shape(out, out_name, {OC, OM, ON, B}, layout);
  return {B, IC, OC, M, N, kernel_size, w.W_nnz, padding};
}

constexpr ConvFamily kBatchInner{&check_conv, "(IC, M, N, B) like X"};

}  // namespace

void sparse_conv2d_vectorized_forward_stride_1_wrapper(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                                                       In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val,
                                                       Out<float> O, IntArg kernel_size, IntArg padding) {
  conv_forward_binding(kBatchInner, &sparse_conv2d_vectorized_forward_stride_1, 1, X, W_idx_OC, W_idx_IC, W_idx_X,
                       W_idx_Y, W_val, O, kernel_size, padding);
}

void sparse_conv2d_vectorized_backward_stride_1_wrapper(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                                                        In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val,
                                                        In<float> dLdO, Out<float> dLdX, Out<float> dLdW_val,
                                                        IntArg kernel_size, IntArg padding) {
  conv_backward_binding(kBatchInner, &sparse_conv2d_vectorized_backward_stride_1, 1, X, W_idx_OC, W_idx_IC, W_idx_X,
                        W_idx_Y, W_val, dLdO, dLdX, dLdW_val, kernel_size, padding);
}

void sparse_conv2d_vectorized_forward_stride_2_wrapper(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                                                       In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val,
                                                       Out<float> O, IntArg kernel_size, IntArg padding) {
  conv_forward_binding(kBatchInner, &sparse_conv2d_vectorized_forward_stride_2, 2, X, W_idx_OC, W_idx_IC, W_idx_X,
                       W_idx_Y, W_val, O, kernel_size, padding);
}

void sparse_conv2d_vectorized_backward_stride_2_wrapper(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                                                        In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val,
                                                        In<float> dLdO, Out<float> dLdX, Out<float> dLdW_val,
                                                        IntArg kernel_size, IntArg padding) {
  conv_backward_binding(kBatchInner, &sparse_conv2d_vectorized_backward_stride_2, 2, X, W_idx_OC, W_idx_IC, W_idx_X,
                        W_idx_Y, W_val, dLdO, dLdX, dLdW_val, kernel_size, padding);
}

}  // namespace trela
