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
// - read: every thread sums a buffer of its own, sized by the caller from
//   the cache sizes below to live in L1, L2 or L3, with eight independent
//   accumulators (two loads a cycle, four cycles of add latency), so the loop
//   is bound by the level's read bandwidth. 32-byte loads, as the kernels
//   make: a core that loads 64 bytes at a time reaches more from L1 than
//   any kernel here can use.
//
// The thread count is an argument rather than the runtime's default, so the
// caller states exactly what it measures.

#include <immintrin.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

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
    __asm__ volatile(""
                     : "+x"(c0), "+x"(c1), "+x"(c2), "+x"(c3), "+x"(c4), "+x"(c5), "+x"(c6), "+x"(c7), "+x"(c8),
                       "+x"(c9), "+x"(c10), "+x"(c11));
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_add_ps(c0, c1), _mm256_add_ps(c2, c3)),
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
#include <time.h>
static int omp_get_thread_num(void) { return 0; }
static int omp_get_num_threads(void) { return 1; }
static double omp_get_wtime(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + 1e-9 * ts.tv_nsec;
}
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

// Bytes of the data or unified cache at `level` (1, 2, 3) as /sys reports it
// for cpu0 ("48K", "2048K", "32M"), or 0.
static int64_t sys_cache_bytes(int level) {
  for (int index = 0; index < 8; ++index) {
    char path[96], type[32] = {0}, unit = 0;
    int got = 0;
    unsigned long value = 0;
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/level", index);
    FILE* f = fopen(path, "r");
    if (f == NULL) return 0;
    const int read_level = fscanf(f, "%d", &got) == 1;
    fclose(f);
    if (!read_level || got != level) continue;
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/type", index);
    if ((f = fopen(path, "r")) == NULL) continue;
    const int read_type = fscanf(f, "%31s", type) == 1;
    fclose(f);
    if (!read_type || strcmp(type, "Instruction") == 0) continue;
    snprintf(path, sizeof path, "/sys/devices/system/cpu/cpu0/cache/index%d/size", index);
    if ((f = fopen(path, "r")) == NULL) continue;
    const int n = fscanf(f, "%lu%c", &value, &unit);
    fclose(f);
    if (n < 1) continue;
    if (n == 2 && (unit == 'K' || unit == 'k')) value <<= 10;
    if (n == 2 && (unit == 'M' || unit == 'm')) value <<= 20;
    return (int64_t)value;
  }
  return 0;
}

// Bytes of one cache of `level`: L1 data and L2 per core, L3 one instance of
// the shared level; from /sys, then sysconf (which may report a whole host's
// L3 inside a virtual machine), as the kernels read them; 0 when neither
// reports it.
int64_t trela_bench_cache_bytes(int level) {
  const int names[] = {_SC_LEVEL1_DCACHE_SIZE, _SC_LEVEL2_CACHE_SIZE, _SC_LEVEL3_CACHE_SIZE};
  if (level < 1 || level > 3) return 0;
  const int64_t s = sys_cache_bytes(level);
  if (s > 0) return s;
  const long v = sysconf(names[level - 1]);
  return v > 0 ? (int64_t)v : 0;
}

// sysconf's L3 size, 0 where it reports none: inside a virtual machine it
// may be the host's whole L3, more than the guest's /sys shows, and the copy
// bandwidth must be measured over arrays that neither holds.
int64_t trela_bench_sysconf_l3_bytes(void) {
  const long v = sysconf(_SC_LEVEL3_CACHE_SIZE);
  return v > 0 ? (int64_t)v : 0;
}

// Floats a read step takes: eight vectors, one per accumulator.
#define READ_STEP 64

static float sum_buffer(const float* a, int64_t n) {
  __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0, s4 = s0, s5 = s0, s6 = s0, s7 = s0;
  for (int64_t i = 0; i < n; i += READ_STEP) {
    s0 = _mm256_add_ps(s0, _mm256_load_ps(a + i));
    s1 = _mm256_add_ps(s1, _mm256_load_ps(a + i + 8));
    s2 = _mm256_add_ps(s2, _mm256_load_ps(a + i + 16));
    s3 = _mm256_add_ps(s3, _mm256_load_ps(a + i + 24));
    s4 = _mm256_add_ps(s4, _mm256_load_ps(a + i + 32));
    s5 = _mm256_add_ps(s5, _mm256_load_ps(a + i + 40));
    s6 = _mm256_add_ps(s6, _mm256_load_ps(a + i + 48));
    s7 = _mm256_add_ps(s7, _mm256_load_ps(a + i + 56));
  }
  const __m256 s = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)),
                                 _mm256_add_ps(_mm256_add_ps(s4, s5), _mm256_add_ps(s6, s7)));
  float lanes[8];
  _mm256_storeu_ps(lanes, s);
  return lanes[0] + lanes[7];
}

// Bytes a read buffer holds for a request of `bytes`: whole read steps, at
// least one.
int64_t trela_bench_read_bytes(int64_t bytes) {
  const int64_t step = READ_STEP * (int64_t)sizeof(float);
  return bytes < step ? step : bytes - bytes % step;
}

// The best of `trials` seconds in which every one of `threads` threads sums
// its own buffer of trela_bench_read_bytes(bytes) bytes `passes` times, or a
// negative number when a buffer could not be allocated. Each thread
// allocates and first touches its buffer, so the buffer sits in that core's
// caches and, past them, in its memory node; the team meets at a barrier
// before and after each trial, so a trial lasts as long as its slowest
// thread.
double trela_bench_read(int64_t bytes, int64_t passes, int trials, int threads) {
  const int64_t n = trela_bench_read_bytes(bytes) / (int64_t)sizeof(float);
  double best = -1.0;
  int failed = 0;
  volatile float sink = 0.0f;
#pragma omp parallel num_threads(threads)
  {
    float* a = (float*)aligned_alloc(64, (size_t)n * sizeof(float));
    if (a == NULL) {
#pragma omp atomic write
      failed = 1;
    } else {
      for (int64_t i = 0; i < n; ++i) a[i] = (float)(i & 1023) * 1e-3f;
    }
    // The barrier makes every thread's verdict visible: all time or none.
#pragma omp barrier
    if (!failed) {
      float total = 0.0f;
      for (int trial = 0; trial < trials; ++trial) {
        double t0 = 0.0;
#pragma omp barrier
#pragma omp master
        t0 = omp_get_wtime();
        for (int64_t pass = 0; pass < passes; ++pass) total += sum_buffer(a, n);
#pragma omp barrier
#pragma omp master
        {
          const double t = omp_get_wtime() - t0;
          if (best < 0.0 || t < best) best = t;
        }
      }
#pragma omp critical
      sink = sink + total;
    }
    free(a);
  }
  return failed ? -1.0 : best;
}
