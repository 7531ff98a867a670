// The machine's limits, for the benchmark suite to compare the kernels with.
//
// Compiled on the fly by trela.bench with the system C compiler (the same
// -mavx2 -mfma as the kernels and no flag for the host processor) and called through
// ctypes. It stays out of the extension module on purpose: the module holds
// the kernels and nothing else, and these loops are only ever measured.
//
// - fma_peak: every thread runs independent chains of _mm256_fmadd_ps on
//   registers, enough of them to cover the FMA latency on both FMA ports, so
//   the loop is bound by FMA throughput alone (8 lanes x 2 flops per FMA).
// - copy: a STREAM-style copy c[i] = a[i] split over the team exactly as the
//   kernels split their work (contiguous static spans, the first threads take
//   one element more), on arrays the caller makes much larger than L3.
//   fill touches the arrays first with the same split, so each thread's span
//   is mapped by the thread that later copies it.
//
// The thread count is an argument rather than the runtime's default, so the
// caller states exactly what it measures.

#include <immintrin.h>
#include <stdint.h>

// Twelve chains: four cycles of latency times two ports needs eight; the
// spare ones keep the loop throughput-bound on cores with longer latency.
#define CHAINS 12

static float fma_chains(int64_t iterations) {
  // Named registers rather than an array: an array would live on the stack.
  __m256 c0 = _mm256_set1_ps(1.000f), c1 = _mm256_set1_ps(1.001f), c2 = _mm256_set1_ps(1.002f);
  __m256 c3 = _mm256_set1_ps(1.003f), c4 = _mm256_set1_ps(1.004f), c5 = _mm256_set1_ps(1.005f);
  __m256 c6 = _mm256_set1_ps(1.006f), c7 = _mm256_set1_ps(1.007f), c8 = _mm256_set1_ps(1.008f);
  __m256 c9 = _mm256_set1_ps(1.009f), c10 = _mm256_set1_ps(1.010f), c11 = _mm256_set1_ps(1.011f);
  const __m256 a = _mm256_set1_ps(0.999999f);
  const __m256 b = _mm256_set1_ps(1e-7f);
  for (int64_t i = 0; i < iterations; ++i) {
    c0 = _mm256_fmadd_ps(c0, a, b);
    c1 = _mm256_fmadd_ps(c1, a, b);
    c2 = _mm256_fmadd_ps(c2, a, b);
    c3 = _mm256_fmadd_ps(c3, a, b);
    c4 = _mm256_fmadd_ps(c4, a, b);
    c5 = _mm256_fmadd_ps(c5, a, b);
    c6 = _mm256_fmadd_ps(c6, a, b);
    c7 = _mm256_fmadd_ps(c7, a, b);
    c8 = _mm256_fmadd_ps(c8, a, b);
    c9 = _mm256_fmadd_ps(c9, a, b);
    c10 = _mm256_fmadd_ps(c10, a, b);
    c11 = _mm256_fmadd_ps(c11, a, b);
    // The empty asm keeps the compiler from collapsing the loop.
    __asm__ volatile("" : "+x"(c0), "+x"(c1), "+x"(c2), "+x"(c3), "+x"(c4), "+x"(c5), "+x"(c6), "+x"(c7),
                     "+x"(c8), "+x"(c9), "+x"(c10), "+x"(c11));
  }
  const __m256 s = _mm256_add_ps(
      _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(c0, c1), _mm256_add_ps(c2, c3)),
                    _mm256_add_ps(_mm256_add_ps(c4, c5), _mm256_add_ps(c6, c7))),
      _mm256_add_ps(_mm256_add_ps(c8, c9), _mm256_add_ps(c10, c11)));
  float lanes[8];
  _mm256_storeu_ps(lanes, s);
  return lanes[0] + lanes[7];
}

// Flops done per thread: iterations x CHAINS x 8 lanes x 2.
int64_t trela_bench_fma_flops_per_thread(int64_t iterations) { return iterations * CHAINS * 8 * 2; }

// Runs the chains on `threads` threads; the returned sum keeps the work alive.
float trela_bench_fma_peak(int64_t iterations, int threads) {
  float total = 0.0f;
#pragma omp parallel num_threads(threads) reduction(+ : total)
  total += fma_chains(iterations);
  return total;
}

static void span(int64_t n, int T, int t, int64_t* begin, int64_t* end) {
  const int64_t q = n / T, rem = n % T;
  *begin = t < rem ? t * (q + 1) : t * q + rem;
  *end = *begin + (t < rem ? q + 1 : q);
}

#ifdef _OPENMP
#include <omp.h>
#else
static int omp_get_thread_num(void) { return 0; }
static int omp_get_num_threads(void) { return 1; }
#endif

void trela_bench_fill(float* a, float* c, int64_t n, int threads) {
#pragma omp parallel num_threads(threads)
  {
    int64_t begin, end;
    span(n, omp_get_num_threads(), omp_get_thread_num(), &begin, &end);
    for (int64_t i = begin; i < end; ++i) {
      a[i] = (float)(i & 1023);
      c[i] = 0.0f;
    }
  }
}

void trela_bench_copy(const float* a, float* c, int64_t n, int threads) {
#pragma omp parallel num_threads(threads)
  {
    int64_t begin, end;
    span(n, omp_get_num_threads(), omp_get_thread_num(), &begin, &end);
    int64_t i = begin;
    for (; i + 8 <= end; i += 8) _mm256_storeu_ps(c + i, _mm256_loadu_ps(a + i));
    for (; i < end; ++i) c[i] = a[i];
  }
}
