// What the module definitions check before any kernel code can run. Kept
// free of vector code: both definitions compile at the baseline
// instruction set.
#pragma once

namespace trela {

inline bool processor_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace trela
