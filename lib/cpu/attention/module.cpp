// The attention kernels' module definition (the row softmax and the gather
// of values into a transpose's order): checks the processor, then
// registers the functions. Compiled at the baseline instruction set, so an
// old processor gets an ImportError instead of an illegal instruction.

#include "lib/cpu/attention/gather.h"
#include "lib/cpu/attention/row_softmax.h"
#include "lib/cpu/processor.h"

PYBIND11_MODULE(_attention_cpu, m) {
  if (!trela::processor_has_avx2_fma()) {
    throw pybind11::import_error(
        "trela._attention_cpu needs a processor with AVX2 and FMA instructions, and this one lacks them");
  }
  using namespace trela;
  install_fork_guard();
  m.def("row_softmax", &row_softmax_wrapper);
  m.def("row_softmax_backward", &row_softmax_backward_wrapper);
  m.def("gather_segments", &gather_segments_wrapper);
}
