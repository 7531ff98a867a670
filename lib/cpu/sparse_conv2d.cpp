// Sparse 2-D convolution, batch-vectorized: activations are batch-innermost,
// X (IC, M, N, B) and O (OC, OM, ON, B), so the eight lanes of a vector hold
// eight consecutive samples of one pixel and every stored weight is applied
// to eight samples per fused step. Stride 1 and stride 2 share one body; the
// stride only changes the output size, the clipping and the input step.

#include "lib/cpu/sparse_conv2d.h"

#include <omp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

#include "lib/cpu/conv_weight.h"

using trela::kLanes;
using trela::Span;
using trela::conv_window;
using trela::output_side;
using trela::static_split;

namespace {

// One nonzero on one output row: O[qo, b] += v · X[S·qo, b] for qo < count,
// pointers at the first column of the clipped window. Four columns per step
// give four independent load–FMA–store chains; the batch tail of each group
// runs right after its vector steps.
template <int S>
inline void forward_row(const float* __restrict X_col, float* __restrict O_col, int count, int B, float v) {
  const __m256 vv = _mm256_set1_ps(v);
  const std::ptrdiff_t XB = std::ptrdiff_t(S) * B;  // input step per output column
  int qo = 0;
  for (; qo < count - 3; qo += 4) {
    const float* x = X_col + qo * XB;
    float* o = O_col + std::ptrdiff_t(qo) * B;
    int b = 0;
    for (; b < B - 7; b += kLanes) {
      const __m256 o0 = _mm256_loadu_ps(o + b), o1 = _mm256_loadu_ps(o + B + b);
      const __m256 o2 = _mm256_loadu_ps(o + 2 * B + b), o3 = _mm256_loadu_ps(o + 3 * B + b);
      const __m256 x0 = _mm256_loadu_ps(x + b), x1 = _mm256_loadu_ps(x + XB + b);
      const __m256 x2 = _mm256_loadu_ps(x + 2 * XB + b), x3 = _mm256_loadu_ps(x + 3 * XB + b);
      _mm256_storeu_ps(o + b, _mm256_fmadd_ps(x0, vv, o0));
      _mm256_storeu_ps(o + B + b, _mm256_fmadd_ps(x1, vv, o1));
      _mm256_storeu_ps(o + 2 * B + b, _mm256_fmadd_ps(x2, vv, o2));
      _mm256_storeu_ps(o + 3 * B + b, _mm256_fmadd_ps(x3, vv, o3));
    }
    for (; b < B; ++b) {
      for (int k = 0; k < 4; ++k) o[k * B + b] = std::fma(v, x[k * XB + b], o[k * B + b]);
    }
  }
  for (; qo < count; ++qo) {
    const float* x = X_col + qo * XB;
    float* o = O_col + std::ptrdiff_t(qo) * B;
    int b = 0;
    for (; b < B - 7; b += kLanes) {
      _mm256_storeu_ps(o + b, _mm256_fmadd_ps(_mm256_loadu_ps(x + b), vv, _mm256_loadu_ps(o + b)));
    }
    for (; b < B; ++b) o[b] = std::fma(v, x[b], o[b]);
  }
}

// O (OC, OM, ON, B) += conv(X, W) at stride S. Output channels are split
// statically, so each element has one writer and takes its contributions in
// the order (input channel, stored position), one fused step each, whatever
// B mod 8 or the thread count.
template <int S>
void forward(int B, int IC, int OC, int M, int N, int K, int padding, const float* __restrict X,
             const int* __restrict W_idx_OC, const int16_t* __restrict W_idx_IC, const uint8_t* __restrict W_idx_X,
             const uint8_t* __restrict W_idx_Y, const float* __restrict W_val, float* __restrict O) {
  const int OM = output_side<S>(M, K, padding);
  const int ON = output_side<S>(N, K, padding);
#pragma omp parallel num_threads(trela::team_threads())
  {
    const Span channels = static_split(OC, omp_get_num_threads(), omp_get_thread_num());
    for (int oc = channels.begin; oc < channels.end; ++oc) {
      const int oc_s = W_idx_OC[oc];
      const int16_t* block = W_idx_IC + std::ptrdiff_t(oc) * (IC + 1);
      for (int ic = 0; ic < IC; ++ic) {
        const int ic_e = oc_s + block[ic + 1];
        for (int si = oc_s + block[ic]; si < ic_e; ++si) {
          const int pdmi = padding - W_idx_X[si], pdmj = padding - W_idx_Y[si];
          const Span rows = conv_window<S>(pdmi, M, OM), cols = conv_window<S>(pdmj, N, ON);
          if (rows.begin >= rows.end || cols.begin >= cols.end) continue;
          const float v = W_val[si];
          for (int po = rows.begin; po < rows.end; ++po) {
            const int px = S * po - pdmi, qx = S * cols.begin - pdmj;
            forward_row<S>(X + ((std::ptrdiff_t(ic) * M + px) * N + qx) * B,
                           O + ((std::ptrdiff_t(oc) * OM + po) * ON + cols.begin) * B, cols.end - cols.begin, B, v);
          }
        }
      }
    }
  }
}

// dLdX (IC, M, N, B) += the adjoint of the forward pass, and dLdW_val[si] +=
// Σ dLdO · X over the window of nonzero si. Input channels are split
// statically, so each dLdX element has one writer and takes its contributions
// in the order (output channel, stored position). A nonzero belongs to one
// input channel and hence to one thread: its gradient is eight lane sums
// (reduced halves-first) plus the sequential batch tail, added last, into the
// thread's private array; the private arrays are folded into dLdW_val under
// the runtime's global critical section. The other threads fold zeros for it,
// so the result does not depend on the thread count.
template <int S>
void backward(int B, int IC, int OC, int M, int N, int K, int W_nnz, int padding, const float* __restrict X,
              const int* __restrict W_idx_OC, const int16_t* __restrict W_idx_IC, const uint8_t* __restrict W_idx_X,
              const uint8_t* __restrict W_idx_Y, const float* __restrict W_val, const float* __restrict dLdO,
              float* __restrict dLdX, float* __restrict dLdW_val) {
  const int OM = output_side<S>(M, K, padding);
  const int ON = output_side<S>(N, K, padding);
  // One private gradient array per thread, on the heap (W_nnz floats each is
  // more than a worker stack holds for a large weight), zeroed here, once.
  const int T = trela::team_threads();
  std::vector<float> partial(std::size_t(T) * std::size_t(std::max(W_nnz, 0)), 0.0f);
#pragma omp parallel num_threads(T)
  {
    const int t = omp_get_thread_num();
    float* mine = partial.data() + std::size_t(t) * std::size_t(std::max(W_nnz, 0));
    const Span channels = static_split(IC, omp_get_num_threads(), t);
    for (int ic = channels.begin; ic < channels.end; ++ic) {
      for (int oc = 0; oc < OC; ++oc) {
        const int oc_s = W_idx_OC[oc];
        const int16_t* block = W_idx_IC + std::ptrdiff_t(oc) * (IC + 1);
        const int ic_e = oc_s + block[ic + 1];
        for (int si = oc_s + block[ic]; si < ic_e; ++si) {
          const int pdmi = padding - W_idx_X[si], pdmj = padding - W_idx_Y[si];
          const Span rows = conv_window<S>(pdmi, M, OM), cols = conv_window<S>(pdmj, N, ON);
          const float v = W_val[si];
          const __m256 vv = _mm256_set1_ps(v);
          __m256 dwv = _mm256_setzero_ps();
          float dw = 0.0f;
          for (int po = rows.begin; po < rows.end; ++po) {
            const int px = S * po - pdmi;
            for (int qo = cols.begin; qo < cols.end; ++qo) {
              const float* o = dLdO + ((std::ptrdiff_t(oc) * OM + po) * ON + qo) * B;
              const int qx = S * qo - pdmj;
              const std::ptrdiff_t Xi = ((std::ptrdiff_t(ic) * M + px) * N + qx) * B;
              const float* x = X + Xi;
              float* dx = dLdX + Xi;
              int b = 0;
              for (; b < B - 7; b += kLanes) {
                const __m256 g = _mm256_loadu_ps(o + b);
                _mm256_storeu_ps(dx + b, _mm256_fmadd_ps(g, vv, _mm256_loadu_ps(dx + b)));
                dwv = _mm256_fmadd_ps(g, _mm256_loadu_ps(x + b), dwv);
              }
              for (; b < B; ++b) {
                dx[b] = std::fma(o[b], v, dx[b]);
                dw = std::fma(o[b], x[b], dw);
              }
            }
          }
          mine[si] += trela::reduce_lanes_halves(dwv) + dw;
        }
      }
    }
#pragma omp critical
    for (int k = 0; k < W_nnz; ++k) dLdW_val[k] += mine[k];
    // The merged gradient is complete only once every thread has folded.
#pragma omp barrier
  }
}

}  // namespace

// The four entry functions. Shapes: X (IC, M, N, B), O and dLdO (OC, OM, ON,
// B), dLdX like X, dLdW_val one entry per W_val entry; the weight over OC
// output and IC input channels in the five-array form. OM and ON are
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
  backward<1>(B, IC, OC, M, N, K, W_nnz, padding, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, dLdX,
              dLdW_val);
}

void sparse_conv2d_vectorized_backward_stride_2(int B, int IC, int OC, int M, int N, int K, int W_nnz, int padding,
                                                float* __restrict X, int* __restrict W_idx_OC,
                                                int16_t* __restrict W_idx_IC, uint8_t* __restrict W_idx_X,
                                                uint8_t* __restrict W_idx_Y, float* __restrict W_val,
                                                float* __restrict dLdO, float* __restrict dLdX,
                                                float* __restrict dLdW_val) {
  backward<2>(B, IC, OC, M, N, K, W_nnz, padding, X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, dLdX,
              dLdW_val);
}

namespace trela {

namespace {

struct ConvDims {
  int B, IC, M, N, OC, K, OM, ON, W_nnz;
};

// X (IC, M, N, B), the weight over OC (from `channels_from`, the output or the
// output gradient) and IC channels, padding, and the output-size rule for
// `channels_from`'s shape.
ConvDims check_conv(const py::array& X, const In<int>& W_idx_OC, const In<int16_t>& W_idx_IC,
                    const In<uint8_t>& W_idx_X, const In<uint8_t>& W_idx_Y, const In<float>& W_val,
                    const py::array& channels_from, const char* channels_name, int kernel_size, int padding,
                    int stride) {
  require_rank(X, "X", 4, "(IC, M, N, B)");
  require_rank(channels_from, channels_name, 4, "(OC, OM, ON, B)");
  ConvDims d;
  d.IC = static_cast<int>(X.shape(0));
  d.M = static_cast<int>(X.shape(1));
  d.N = static_cast<int>(X.shape(2));
  d.B = static_cast<int>(X.shape(3));
  d.OC = static_cast<int>(channels_from.shape(0));
  d.K = kernel_size;
  const ConvWeight w = check_conv_weight(W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, d.OC, d.IC, kernel_size);
  d.W_nnz = w.W_nnz;
  check_padding(padding);
  d.OM = conv_output_side(d.M, kernel_size, padding, stride, "M = X.shape[1]");
  d.ON = conv_output_side(d.N, kernel_size, padding, stride, "N = X.shape[2]");
  const char* layout = stride == 1 ? "(OC, OM, ON, B) with OM = M + 2*padding - K + 1, ON likewise"
                                   : "(OC, OM, ON, B) with OM = floor((M + 2*padding - K) / 2) + 1, ON likewise";
  require_shape(channels_from, channels_name, {d.OC, d.OM, d.ON, d.B}, layout);
  return d;
}

template <int S>
void forward_wrapper(In<float>& X, In<int>& W_idx_OC, In<int16_t>& W_idx_IC, In<uint8_t>& W_idx_X,
                     In<uint8_t>& W_idx_Y, In<float>& W_val, Out<float>& O, int kernel_size, int padding) {
  auto O_arr = checked_output(O, "O");
  const ConvDims d = check_conv(X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, O_arr, "O", kernel_size, padding, S);
  require_apart_from_conv_inputs(O_arr, "O", X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val);
  py::buffer_info buf_X = X.request(), buf_W_idx_OC = W_idx_OC.request(), buf_W_idx_IC = W_idx_IC.request(),
                  buf_W_idx_X = W_idx_X.request(), buf_W_idx_Y = W_idx_Y.request(), buf_W_val = W_val.request(),
                  buf_O = O_arr.request();
  auto kernel = S == 1 ? &sparse_conv2d_vectorized_forward_stride_1 : &sparse_conv2d_vectorized_forward_stride_2;
  kernel(d.B, d.IC, d.OC, d.M, d.N, d.K, d.W_nnz, padding, static_cast<float*>(buf_X.ptr),
         static_cast<int*>(buf_W_idx_OC.ptr), static_cast<int16_t*>(buf_W_idx_IC.ptr),
         static_cast<uint8_t*>(buf_W_idx_X.ptr), static_cast<uint8_t*>(buf_W_idx_Y.ptr),
         static_cast<float*>(buf_W_val.ptr), static_cast<float*>(buf_O.ptr));
}

template <int S>
void backward_wrapper(In<float>& X, In<int>& W_idx_OC, In<int16_t>& W_idx_IC, In<uint8_t>& W_idx_X,
                      In<uint8_t>& W_idx_Y, In<float>& W_val, In<float>& dLdO, Out<float>& dLdX,
                      Out<float>& dLdW_val, int kernel_size, int padding) {
  auto dLdX_arr = checked_output(dLdX, "dLdX");
  auto dLdW_val_arr = checked_output(dLdW_val, "dLdW_val");
  const ConvDims d =
      check_conv(X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, "dLdO", kernel_size, padding, S);
  require_shape(dLdX_arr, "dLdX", {d.IC, d.M, d.N, d.B}, "(IC, M, N, B) like X");
  require_length(dLdW_val_arr, "dLdW_val", d.W_nnz, "one gradient per nonzero, as W_val");
  require_apart_from_conv_inputs(dLdX_arr, "dLdX", X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val);
  require_apart_from_conv_inputs(dLdW_val_arr, "dLdW_val", X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val);
  require_disjoint(dLdX_arr, "dLdX", dLdO, "dLdO");
  require_disjoint(dLdW_val_arr, "dLdW_val", dLdO, "dLdO");
  require_disjoint(dLdX_arr, "dLdX", dLdW_val_arr, "dLdW_val");
  py::buffer_info buf_X = X.request(), buf_W_idx_OC = W_idx_OC.request(), buf_W_idx_IC = W_idx_IC.request(),
                  buf_W_idx_X = W_idx_X.request(), buf_W_idx_Y = W_idx_Y.request(), buf_W_val = W_val.request(),
                  buf_dLdO = dLdO.request(), buf_dLdX = dLdX_arr.request(), buf_dLdW_val = dLdW_val_arr.request();
  auto kernel = S == 1 ? &sparse_conv2d_vectorized_backward_stride_1 : &sparse_conv2d_vectorized_backward_stride_2;
  kernel(d.B, d.IC, d.OC, d.M, d.N, d.K, d.W_nnz, padding, static_cast<float*>(buf_X.ptr),
         static_cast<int*>(buf_W_idx_OC.ptr), static_cast<int16_t*>(buf_W_idx_IC.ptr),
         static_cast<uint8_t*>(buf_W_idx_X.ptr), static_cast<uint8_t*>(buf_W_idx_Y.ptr),
         static_cast<float*>(buf_W_val.ptr), static_cast<float*>(buf_dLdO.ptr), static_cast<float*>(buf_dLdX.ptr),
         static_cast<float*>(buf_dLdW_val.ptr));
}

}  // namespace

void sparse_conv2d_vectorized_forward_stride_1_wrapper(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                                                       In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val,
                                                       Out<float> O, int kernel_size, int padding) {
  forward_wrapper<1>(X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, O, kernel_size, padding);
}

void sparse_conv2d_vectorized_backward_stride_1_wrapper(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                                                        In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val,
                                                        In<float> dLdO, Out<float> dLdX, Out<float> dLdW_val,
                                                        int kernel_size, int padding) {
  backward_wrapper<1>(X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, dLdX, dLdW_val, kernel_size, padding);
}

void sparse_conv2d_vectorized_forward_stride_2_wrapper(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                                                       In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val,
                                                       Out<float> O, int kernel_size, int padding) {
  forward_wrapper<2>(X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, O, kernel_size, padding);
}

void sparse_conv2d_vectorized_backward_stride_2_wrapper(In<float> X, In<int> W_idx_OC, In<int16_t> W_idx_IC,
                                                        In<uint8_t> W_idx_X, In<uint8_t> W_idx_Y, In<float> W_val,
                                                        In<float> dLdO, Out<float> dLdX, Out<float> dLdW_val,
                                                        int kernel_size, int padding) {
  backward_wrapper<2>(X, W_idx_OC, W_idx_IC, W_idx_X, W_idx_Y, W_val, dLdO, dLdX, dLdW_val, kernel_size, padding);
}

}  // namespace trela
