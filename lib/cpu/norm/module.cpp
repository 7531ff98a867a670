// The normalization kernels' module definition: checks the processor, then
// registers the functions. Compiled at the baseline instruction set, so an
// old processor gets an ImportError instead of an illegal instruction.

#include "lib/cpu/norm/batch_norm.h"
#include "lib/cpu/processor.h"

PYBIND11_MODULE(_norm_cpu, m) {
  if (!trela::processor_has_avx2_fma()) {
    throw pybind11::import_error(
        "trela._norm_cpu needs a processor with AVX2 and FMA instructions, and this one lacks them");
  }
  using namespace trela;
  install_fork_guard();
  m.def("channel_sums", &channel_sums_wrapper);
  m.def("channel_affine", &channel_affine_wrapper);
  m.def("batch_norm_train_forward", &batch_norm_train_forward_wrapper);
  m.def("batch_norm_train_backward", &batch_norm_train_backward_wrapper);
}
