// Values of b segments carried into another entry order, out[z][k] =
// values[z][perm[k]]: the values of a pattern's entries in the order of its
// transpose. torch's index_select along the second axis took 10 ms for
// 8 x 1 M entries on 15 threads, where this split takes a tenth of that.

#include "lib/cpu/attention/gather.h"

#include <omp.h>

#include <algorithm>
#include <cstdint>

using trela::Span;
using trela::static_split;

namespace {

// Entries below which a call runs on one thread.
constexpr int64_t kMinWork = int64_t(1) << 16;

}  // namespace

// values (b, n), perm (nnz) in [0, n), out (b, nnz) overwritten. The (segment,
// entry) pairs are collapsed into one index and split statically, so every
// thread copies the same count; each thread runs its pairs segment by
// segment in a plain loop. A prefetch of the source 16 entries ahead and a
// test for the segment's end at every entry made it 4.9x slower (8 x 168K
// entries on one thread: 2.0 against 0.41 ms); AVX2 gathers took 0.50.
// Caller guarantees: perm in [0, n), b·nnz and b·n below 2^31.
void gather_segments(int b, int nnz, int n, float* values, int* perm, float* out) {
  if (b <= 0 || nnz <= 0) return;
  const int total = static_cast<int>(static_cast<uint32_t>(b) * static_cast<uint32_t>(nnz));
#pragma omp parallel num_threads(trela::team_threads(total, kMinWork))
  {
    const Span span = static_split(total, omp_get_num_threads(), omp_get_thread_num());
    for (int zk = span.begin; zk < span.end;) {
      const int z = zk / nnz, k0 = zk - z * nnz;
      const int k1 = std::min(nnz, k0 + (span.end - zk));
      const float* segment = values + int64_t(z) * n;
      float* o = out + int64_t(z) * nnz;
      int k = k0;
      for (; k + 4 <= k1; k += 4) {
        const float v0 = segment[perm[k]], v1 = segment[perm[k + 1]];
        const float v2 = segment[perm[k + 2]], v3 = segment[perm[k + 3]];
        o[k] = v0;
        o[k + 1] = v1;
        o[k + 2] = v2;
        o[k + 3] = v3;
      }
      for (; k < k1; ++k) o[k] = segment[perm[k]];
      zk += k1 - k0;
    }
  }
}

namespace trela {

void gather_segments_wrapper(In<float> values_arg, In<int> perm_arg, Out<float> out) {
  auto values = checked_input(values_arg, "values");
  auto perm = checked_input(perm_arg, "perm");
  auto out_arr = checked_output(out, "out");
  require_rank(values, "values", 2, "(b, n)");
  require_rank(perm, "perm", 1, "(nnz,)");
  require_rank(out_arr, "out", 2, "(b, nnz)");
  const int b = static_cast<int>(values.shape(0));
  const int n = static_cast<int>(values.shape(1));
  const int nnz = static_cast<int>(perm.shape(0));
  require_shape(out_arr, "out", {b, nnz}, "(b, nnz) with b = values.shape[0], nnz = perm.shape[0]");
  check_indices(perm.data(), 0, nnz, n, "perm", "values with " + std::to_string(n) + " columns");
  // out is written while values and perm are read, possibly by other threads.
  require_apart(out_arr, "out", {{values, "values"}, {perm, "perm"}});
  gather_segments(b, nnz, n, ptr(values), ptr(perm), ptr(out_arr));
}

}  // namespace trela
