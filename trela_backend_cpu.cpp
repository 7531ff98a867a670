// The module definition: checks the processor, then registers the functions
// in the order of the published table. Compiled at the baseline instruction
// set, so an old processor gets an ImportError instead of an illegal
// instruction.

#include "lib/cpu/sparse_linear.h"

namespace {

bool processor_has_avx2_fma() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

}  // namespace

PYBIND11_MODULE(trela_backend_cpu, m) {
  if (!processor_has_avx2_fma()) {
    throw pybind11::import_error(
        "trela_backend_cpu needs a processor with AVX2 and FMA instructions, and this one lacks them");
  }
  using namespace trela;
  m.def("sparse_linear_vectorized_forward", &sparse_linear_vectorized_forward_wrapper);    // 1
  m.def("sparse_linear_vectorized_backward", &sparse_linear_vectorized_backward_wrapper);  // 2
  // 3-9: convolutions
  // 10: transpose
  // 11-13: convolution weight conversions
  // 14-23: sparse matrix products and csr_add
}
