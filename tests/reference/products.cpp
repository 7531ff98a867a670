#include "reference.h"

namespace {

using ref::In;
using ref::Out;

// C[i, j] += Σ_k A_val[k] · B[A_col_idx[k], j] over the row's positions in
// ascending order, one fused step each.
void spmm_rows(int p, int q, const float* A_val, const int* off, const int* col, const float* B, float* C) {
  for (int i = 0; i < p; ++i)
    for (int k = off[i]; k < off[i + 1]; ++k)
      for (int j = 0; j < q; ++j) C[i * q + j] = std::fma(A_val[k], B[col[k] * q + j], C[i * q + j]);
}

void spmm(In<float> A_val, In<int> A_row_offsets, In<int> A_col_idx, In<float> B, Out<float> C) {
  spmm_rows(C.shape(0), C.shape(1), A_val.data(), A_row_offsets.data(), A_col_idx.data(), B.data(), ref::out_ptr(C));
}

void same_nnz_bspmm(In<float> A_val, In<int> A_row_offsets, In<int> A_col_idx, In<float> B, Out<float> C) {
  const int b = C.shape(0), p = C.shape(1), q = C.shape(2), r = B.shape(1), nnz = A_val.shape(1);
  for (int z = 0; z < b; ++z)
    spmm_rows(p, q, A_val.data() + z * nnz, A_row_offsets.data() + z * (p + 1), A_col_idx.data() + z * nnz,
              B.data() + int64_t(z) * r * q, ref::out_ptr(C) + int64_t(z) * p * q);
}

// The sampled dot product: over the first r / step · step values of k, the
// product at k goes into lane k mod 8 by a fused step, k ascending; the lanes
// are reduced halves-first; the rest of k is a sequential fused sum, added
// last.
float dot(const float* a, const float* b, int r, int step) {
  const int whole = r / step * step;
  float lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int k = 0; k < whole; ++k) lanes[k % 8] = std::fma(a[k], b[k], lanes[k % 8]);
  float tail = 0.0f;
  for (int k = whole; k < r; ++k) tail = std::fma(a[k], b[k], tail);
  return ref::add(ref::lane_sum_halves(lanes), tail);
}

// Blocks of 32 along k: lane l gets the plain product at k0 + l, then fused
// steps at k0 + 8 + l, k0 + 16 + l, k0 + 24 + l; the reduced block sum is
// added to the slot plainly. The remaining k add one fused step each.
float dot_add_blocks(const float* a, const float* b, int r, float c) {
  const int whole = r / 32 * 32;
  for (int k0 = 0; k0 < whole; k0 += 32) {
    float lanes[8];
    for (int l = 0; l < 8; ++l) lanes[l] = a[k0 + l] * b[k0 + l];
    for (int g = 1; g < 4; ++g)
      for (int l = 0; l < 8; ++l) lanes[l] = std::fma(a[k0 + 8 * g + l], b[k0 + 8 * g + l], lanes[l]);
    c = ref::add(c, ref::lane_sum_halves(lanes));
  }
  for (int k = whole; k < r; ++k) c = std::fma(a[k], b[k], c);
  return c;
}

// Assigns the sampled dot product with steps of `step` (8 or 16) to every
// slot of the CSR pattern.
void sddmm_csr(In<float> A, In<float> BT, In<int> C_row_offsets, In<int> C_col_idx, Out<float> C_val, int step) {
  const int p = A.shape(0), r = A.shape(1);
  const int* off = C_row_offsets.data();
  const int* col = C_col_idx.data();
  float* val = ref::out_ptr(C_val);
  for (int i = 0; i < p; ++i)
    for (int j = off[i]; j < off[i + 1]; ++j) val[j] = dot(A.data() + i * r, BT.data() + col[j] * r, r, step);
}

// Adds the blocks-of-32 form into every slot of the CSR pattern.
void sddmm_csr_add_blocks(In<float> A, In<float> BT, In<int> C_row_offsets, In<int> C_col_idx, Out<float> C_val) {
  const int p = A.shape(0), r = A.shape(1);
  const int* off = C_row_offsets.data();
  const int* col = C_col_idx.data();
  float* val = ref::out_ptr(C_val);
  for (int i = 0; i < p; ++i)
    for (int j = off[i]; j < off[i + 1]; ++j)
      val[j] = dot_add_blocks(A.data() + i * r, BT.data() + col[j] * r, r, val[j]);
}

void sddmm_coo(In<float> A, In<float> BT, In<int> C_row_idx, In<int> C_col_idx, Out<float> C_val, int step) {
  const int r = A.shape(1), nnz = C_val.shape(0);
  float* val = ref::out_ptr(C_val);
  for (int j = 0; j < nnz; ++j)
    val[j] = dot(A.data() + C_row_idx.data()[j] * r, BT.data() + C_col_idx.data()[j] * r, r, step);
}

void same_nnz_bsddmm(In<float> A, In<float> BT, In<int> C_row_offsets, In<int> C_col_idx, Out<float> C_val) {
  const int b = A.shape(0), p = A.shape(1), r = A.shape(2), q = BT.shape(1), nnz = C_val.shape(1);
  float* val = ref::out_ptr(C_val);
  for (int z = 0; z < b; ++z) {
    const int* off = C_row_offsets.data() + z * (p + 1);
    const int* col = C_col_idx.data() + z * nnz;
    for (int i = 0; i < p; ++i)
      for (int j = off[i]; j < off[i + 1]; ++j)
        val[z * nnz + j] = dot(A.data() + (z * p + i) * r, BT.data() + (int64_t(z) * q + col[j]) * r, r, 8);
  }
}

void same_nnz_bsddmm_coo(In<float> A, In<float> BT, In<int> C_row_idx, In<int> C_col_idx, Out<float> C_val) {
  const int b = A.shape(0), p = A.shape(1), r = A.shape(2), q = BT.shape(1), nnz = C_val.shape(1);
  float* val = ref::out_ptr(C_val);
  for (int z = 0; z < b; ++z)
    for (int j = 0; j < nnz; ++j) {
      const int i = C_row_idx.data()[z * nnz + j], col = C_col_idx.data()[z * nnz + j];
      val[z * nnz + j] = dot(A.data() + (z * p + i) * r, BT.data() + (int64_t(z) * q + col) * r, r, 8);
    }
}

// B[i, A_col_idx[k]] += A_val[k], one plain addition per position, ascending.
void csr_add(In<float> A_val, In<int> A_row_offsets, In<int> A_col_idx, Out<float> B) {
  const int p = B.shape(0), q = B.shape(1);
  float* out = ref::out_ptr(B);
  for (int i = 0; i < p; ++i)
    for (int k = A_row_offsets.data()[i]; k < A_row_offsets.data()[i + 1]; ++k)
      out[i * q + A_col_idx.data()[k]] = ref::add(out[i * q + A_col_idx.data()[k]], A_val.data()[k]);
}

}  // namespace

TRELA_REFERENCE(products) {
  m.def("spmm", &spmm);
  m.def("same_nnz_bspmm", &same_nnz_bspmm);
  m.def("sddmm_csr", &sddmm_csr);
  m.def("sddmm_csr_add_blocks", &sddmm_csr_add_blocks);
  m.def("sddmm_coo", &sddmm_coo);
  m.def("same_nnz_bsddmm", &same_nnz_bsddmm);
  m.def("same_nnz_bsddmm_coo", &same_nnz_bsddmm_coo);
  m.def("csr_add", &csr_add);
}
