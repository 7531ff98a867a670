// The module definition: checks the processor, then registers the functions
// in the order of the published table. Compiled at the baseline instruction
// set, so an old processor gets an ImportError instead of an illegal
// instruction.

#include "lib/cpu/conv_conversions.h"
#include "lib/cpu/csr_add.h"
#include "lib/cpu/processor.h"
#include "lib/cpu/sddmm.h"
#include "lib/cpu/sparse_conv2d.h"
#include "lib/cpu/sparse_conv2d_over_on.h"
#include "lib/cpu/sparse_linear.h"
#include "lib/cpu/spmm.h"
#include "lib/cpu/transpose.h"

// Runs once, when Python first imports the module. It tests the processor, installs the fork
// guard, then binds each wrapper under a public name that drops the `_wrapper` suffix. The order
// matters: throwing before any other step means a refused import has registered nothing.
PYBIND11_MODULE(trela_backend_cpu, m) {
  if (!trela::processor_has_avx2_fma()) {
    // pybind11 turns this C++ exception into Python's ImportError, so a caller can catch it and
    // fall back.
    throw pybind11::import_error(
        "trela_backend_cpu needs a processor with AVX2 and FMA instructions, and this one lacks them");
  }
  using namespace trela;
  install_fork_guard();
  // No argument names are given here or below, so Python callers pass arguments by position only.
  // Reordering a wrapper's parameters therefore changes the Python interface, even though this
  // table still compiles.
  m.def("sparse_linear_vectorized_forward", &sparse_linear_vectorized_forward_wrapper);    // 1
  m.def("sparse_linear_vectorized_backward", &sparse_linear_vectorized_backward_wrapper);  // 2
  // 3-9: convolutions
  m.def("sparse_conv2d_vectorized_forward_stride_1", &sparse_conv2d_vectorized_forward_stride_1_wrapper);    // 3
  m.def("sparse_conv2d_vectorized_backward_stride_1", &sparse_conv2d_vectorized_backward_stride_1_wrapper);  // 4
  m.def("sparse_conv2d_vectorized_forward_stride_2", &sparse_conv2d_vectorized_forward_stride_2_wrapper);    // 5
  m.def("sparse_conv2d_vectorized_backward_stride_2", &sparse_conv2d_vectorized_backward_stride_2_wrapper);  // 6
  // 7-9: width-vectorized convolutions
  m.def("sparse_conv2d_vectorized_forward_over_on_stride_1",
        &sparse_conv2d_vectorized_forward_over_on_stride_1_wrapper);  // 7
  m.def("sparse_conv2d_vectorized_backward_over_on_stride_1",
        &sparse_conv2d_vectorized_backward_over_on_stride_1_wrapper);  // 8
  // Stride is part of the name, not an argument. In this group stride 2 has a backward entry only,
  // unlike entries 3-6, which pair both directions at each stride.
  m.def("sparse_conv2d_vectorized_backward_over_on_stride_2",
        &sparse_conv2d_vectorized_backward_over_on_stride_2_wrapper);  // 9
  // 10: transpose
  m.def("transpose", &transpose_wrapper);  // 10
  // 11-13: convolution weight conversions
  m.def("sparsify_conv2d", &sparsify_conv2d_wrapper);                  // 11
  m.def("densify_conv2d", &densify_conv2d_wrapper);                    // 12
  m.def("further_sparsify_conv2d", &further_sparsify_conv2d_wrapper);  // 13
  // 14-23: sparse matrix products and csr_add
  m.def("spmm", &spmm_wrapper);                                // 14
  m.def("sddmm", &sddmm_wrapper);                              // 15
  // Variants need distinct names: pybind11 would chain a repeated name as an overload, tried in
  // registration order, instead of replacing the first.
  m.def("sddmm_v2", &sddmm_v2_wrapper);                        // 16
  m.def("sddmm_v3", &sddmm_v3_wrapper);                        // 17
  m.def("csr_add", &csr_add_wrapper);                          // 18
  m.def("sddmm_coo", &sddmm_coo_wrapper);                      // 19
  m.def("sddmm_coo_v2", &sddmm_coo_v2_wrapper);                // 20
  m.def("same_nnz_bspmm", &same_nnz_bspmm_wrapper);            // 21
  m.def("same_nnz_bsddmm", &same_nnz_bsddmm_wrapper);          // 22
  // The trailing numbers are plain comments, so inserting an entry means renumbering them and the
  // group headings by hand.
  m.def("same_nnz_bsddmm_coo", &same_nnz_bsddmm_coo_wrapper);  // 23
}
