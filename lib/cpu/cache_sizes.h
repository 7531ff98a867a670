// Cache sizes of the processor the module runs on, read once, so kernels
// size their blocks for this machine instead of for the one they were tuned
// on (second-level caches range from 512 KB to 2 MB per core on the servers
// we run on).
#pragma once

#include <cstddef>

namespace trela {

struct CacheSizes {
  std::size_t l1d;  // bytes, per core
  std::size_t l2;   // bytes, per core
  std::size_t l3;   // bytes, one instance of the shared level (several cores)
};

// Read from /sys, then sysconf, with conservative defaults (32 KB, 512 KB,
// 8 MB) where neither reports; the first call reads, later calls return the
// same values.
const CacheSizes& cache_sizes();

}  // namespace trela
