// What every kernel family shares: the export macro, the static split of a
// loop over a thread team, the end of the whole groups of lanes, the pick of
// a template instance by a run-time count, the two fixed-order eight-lane
// reductions, and the argument frame of the binding functions (array
// parameters and the checks that run before any kernel writes).
#pragma once

#include <omp.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>

#if defined(__AVX2__)
#include <immintrin.h>
#endif

// Kernel entry functions are ordinary external functions of the shared
// object; everything else keeps the hidden visibility pybind11 builds with.
#define TRELA_EXPORT __attribute__((visibility("default")))

namespace trela {

namespace py = pybind11;

constexpr int kLanes = 8;

// Kernels count and index in int: every size a binding passes stays at or
// below this.
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();

// ---------------------------------------------------------------------------
// Static split: n iterations over T threads; the first n mod T threads take
// one iteration more. Collapsed loops apply it to the flattened index.
// ---------------------------------------------------------------------------
struct Span {
  int begin;
  int end;
};

inline Span static_split(int n, int T, int t) {
  const int q = n / T;
  const int rem = n % T;
  const int begin = t < rem ? t * (q + 1) : t * q + rem;
  return {begin, begin + (t < rem ? q + 1 : q)};
}

// End of the whole groups of G lanes in [begin, end), begin <= end: the
// elements from there to end go through the scalar tail. A loop from begin
// in steps of G below this end runs exactly while a whole group remains.
template <int G = kLanes>
constexpr int whole_lanes(int begin, int end) {
  return end - (end - begin) % G;
}
template <int G = kLanes>
constexpr int whole_lanes(int n) {
  return whole_lanes<G>(0, n);
}

// f(std::integral_constant<int, n>()) for a count n in [1, Max] known only at
// run time, which picks the template instance sized for n; nothing for any
// other n.
template <class F, int... I>
inline void with_count_of(int n, F& f, std::integer_sequence<int, I...>) {
  (void)((n == I + 1 && (f(std::integral_constant<int, I + 1>()), true)) || ...);
}
template <int Max, class F>
inline void with_count(int n, F&& f) {
  with_count_of(n, f, std::make_integer_sequence<int, Max>());
}

#if defined(__AVX2__)
// a + b with a as the first source operand. When both are NaN, x86 returns
// the first source's NaN; a compiler treats + as commutative and swaps the
// operands to suit its registers (GCC 12 did for half the sums of one
// reduction), so every addition whose NaN result must follow the written
// order, as the reference's, goes through these.
inline __m256 add_ordered(__m256 a, __m256 b) {
  __m256 sum;
  asm("vaddps %2, %1, %0" : "=x"(sum) : "x"(a), "xm"(b));
  return sum;
}
inline __m128 add_ordered(__m128 a, __m128 b) {
  __m128 sum;
  asm("vaddps %2, %1, %0" : "=x"(sum) : "x"(a), "xm"(b));
  return sum;
}
inline float add_ordered(float a, float b) {
  float sum;
  asm("vaddss %2, %1, %0" : "=x"(sum) : "x"(a), "xm"(b));
  return sum;
}

// ((l0 + l4) + (l2 + l6)) + ((l1 + l5) + (l3 + l7)): the order every
// batch-lane dot product promises, so the reference can replay it exactly,
// NaN payloads included.
inline float reduce_lanes_halves(__m256 acc) {
  const __m128 s = add_ordered(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  const __m128 t = add_ordered(s, _mm_movehl_ps(s, s));
  return add_ordered(_mm_cvtss_f32(t), _mm_cvtss_f32(_mm_shuffle_ps(t, t, 1)));
}

// ((l0 + l1) + (l2 + l3)) + ((l4 + l5) + (l6 + l7)): neighbouring lanes first.
// Shuffles and plain adds rather than horizontal adds, whose operand order
// for NaNs the instruction set does not spell out.
inline float reduce_lanes_pairs(__m256 acc) {
  const __m128 lo = _mm256_castps256_ps128(acc), hi = _mm256_extractf128_ps(acc, 1);
  const __m128 s = add_ordered(_mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0)),   // l0 l2 l4 l6
                               _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1)));  // l1 l3 l5 l7
  const __m128 t = add_ordered(s, _mm_movehdup_ps(s));  // (l0 + l1) + (l2 + l3), _, (l4 + l5) + (l6 + l7), _
  return add_ordered(_mm_cvtss_f32(t), _mm_cvtss_f32(_mm_movehl_ps(t, t)));
}
#endif

// ---------------------------------------------------------------------------
// Team size of one kernel call (use as `num_threads(...)` on every parallel
// region): the runtime's default, or one thread
//  - for a call whose `work` (any measure the kernel scales with) is below
//    `min_work`, where starting a team costs more than it saves;
//  - in a process forked after a team had run here, or while the parent had
//    other threads (another library's team among them): the runtime would
//    wait for worker threads that fork did not copy, and the child would hang.
// The result does not depend on the team size: one writer per element.
// ---------------------------------------------------------------------------
int team_threads(int64_t work = 1, int64_t min_work = 0);

// Registers the fork handlers behind team_threads' rule for forked children.
// Called once at import, after the processor check: a process that forks
// before its first trela call must be guarded too.
void install_fork_guard();

// ---------------------------------------------------------------------------
// Argument frame.
//
// Every argument reaches the binding function as the object the caller
// passed, so each error can name its argument. The binding converts them in
// argument order before any other check:
//  - an input with checked_input, which checks its logical size first: a
//    broadcast view of a few bytes may claim 2^32 elements, and converting it
//    would copy all of them (16 GB for a float32 view of shape (2^31, 2));
//  - an int with checked_int.
// Outputs are taken as they are and checked: a temporary would receive the
// results and drop them.
// ---------------------------------------------------------------------------
// NumPy's "aligned" request flag: an input whose start is not a multiple of
// its element size is copied too, since reading it in place as T* is
// undefined behaviour.
constexpr int kNpyAligned = 0x0100;

// An input converted with forced casting and made C-contiguous (a strided
// view of the right type is copied rather than read as if it were dense).
constexpr int kInFlags = py::array::forcecast | py::array::c_style | kNpyAligned;
template <class T>
using InArray = py::array_t<T, kInFlags>;

template <class T>
struct In {
  py::object obj;
};

template <class T>
struct Out {
  py::object obj;
};

// A C int argument.
struct IntArg {
  py::object obj;
};

[[noreturn]] void fail_type(const std::string& message);
[[noreturn]] void fail_value(const std::string& message);

std::string shape_text(const py::array& a);
std::string dims_text(std::initializer_list<int64_t> dims);

// The output as a writable C-contiguous array of exactly type T, or an error
// naming it.
py::array checked_output_array(const py::object& obj, const py::dtype& dtype, const char* name, const char* type_name);

// The NumPy name of an element type the bindings take.
template <class T>
constexpr const char* type_name() {
  static_assert(std::is_same_v<T, float> || std::is_same_v<T, int32_t> || std::is_same_v<T, int16_t> ||
                std::is_same_v<T, uint8_t>);
  if constexpr (std::is_same_v<T, float>) return "float32";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
}

template <class T>
using OutArray = py::array_t<T, py::array::forcecast>;

template <class T>
OutArray<T> checked_output(const Out<T>& out, const char* name) {
  return py::reinterpret_borrow<OutArray<T>>(checked_output_array(out.obj, py::dtype::of<T>(), name, type_name<T>()));
}

// The input as InArray<T>: every axis and the element count below 2^31
// (require_fits_int32, on the shape an object that is not an ndarray states,
// if any), then converted as NumPy converts it; an array of that type and
// layout already is passed through, not copied. A failed conversion is a
// TypeError naming the argument and the type.
py::array checked_input_array(const py::object& obj, py::dtype dtype, const char* name, const char* type_name);

template <class T>
InArray<T> checked_input(const In<T>& in, const char* name) {
  return py::reinterpret_steal<InArray<T>>(
      checked_input_array(in.obj, py::dtype::of<T>(), name, type_name<T>()).release());
}

// The data of a converted input or a checked output, of the array's own
// element type, so a pointer of another type cannot be taken. Kernel entries
// take T* for what they only read too; const is dropped here and nowhere else.
template <class T, int Flags>
T* ptr(const py::array_t<T, Flags>& a) {
  return const_cast<T*>(a.data());
}

// The value as pybind11 converts a C int; otherwise a TypeError naming the
// argument.
int checked_int(const IntArg& arg, const char* name);

// Rank and 32-bit limits. `layout` names the axes, e.g. "(M, B)".
void require_rank(const py::array& a, const char* name, int ndim, const char* layout);
// Every axis and the flat element count below 2^31: kernels index in int.
void require_fits_int32(const py::array& a, const char* name);
// Shape equal to `dims`; `layout` names the axes, e.g. "(N, B)".
void require_shape(const py::array& a, const char* name, std::initializer_list<int64_t> dims, const char* layout);
// Rank 1 with `length` entries; `why` says where the length comes from.
void require_length(const py::array& a, const char* name, int64_t length, const std::string& why);
// Rank 1 with at least `length` entries: an output whose tail the call leaves
// alone, so a buffer reused across calls may be longer.
void require_min_length(const py::array& a, const char* name, int64_t length, const std::string& why);

// Offsets off[0..count) that do not decrease and stay inside [lo, hi], where
// hi is the length of `target`.
void check_offsets(const int32_t* off, int64_t count, const char* name, int64_t lo, int64_t hi, const char* target);

// Batched segments: b problems, problem z with the offsets off[z·(p + 1) ..]
// (p + 1 of them, counting from 0 inside its segment) and the indices
// idx[z·seg ..]. The offsets must not decrease and stay in [0, seg]; the
// indices they cover must lie in [0, bound). Errors name the problem, e.g.
// "A_col_idx[2][5] = 9 is out of range [0, 6) for B[2] with 6 rows", where
// seg_target is "A_val", bound_target "B" and bound_what " with 6 rows".
// The names are built only for a problem that fails, so long batches of
// small problems cost no more than one pass over their arrays.
void check_batched_csr(const int32_t* off, const int32_t* idx, int64_t b, int64_t p, int64_t seg, int64_t bound,
                       const char* off_name, const char* idx_name, const char* seg_target, const char* bound_target,
                       const std::string& bound_what);
// Every index of b segments of seg entries in [0, bound), named as above.
void check_batched_indices(const int32_t* idx, int64_t b, int64_t seg, int64_t bound, const char* idx_name,
                           const char* bound_target, const std::string& bound_what);

// The columns col[off[0]..off[N]) of a CSR pattern of N rows over M columns
// (offsets already checked) in [0, M), then distinct within each row. The
// first column out of range is named as check_indices names it ("for
// <what>"), before any repeat; else the first repeat of the lowest row with
// one: "<name>[k] = v repeats a column of row i; <why>".
void check_columns_distinct(const int32_t* off, const int32_t* col, int64_t N, int64_t M, const char* name,
                            const std::string& what, const char* why);

// The rows z·p + i of a batch of b problems of p rows, counted in int even
// when an empty axis leaves `name` without data.
void require_batch_rows_fit(int64_t b, int64_t p, const char* name);

// An array and the argument name it goes by in messages.
struct Named {
  const py::array& array;
  const char* name;
};

// Outputs apart from the inputs they are computed from, and from each other:
// a write into shared memory would change indices or values still to be
// read, or one output's results would overwrite another's. Pairs are checked
// output by output against every input in the listed order, then the outputs
// among themselves; the first overlap is a ValueError naming both.
void require_apart(std::initializer_list<Named> outputs, std::initializer_list<Named> inputs);
inline void require_apart(const py::array& out, const char* out_name, std::initializer_list<Named> inputs) {
  require_apart({{out, out_name}}, inputs);
}

// The greatest of idx[begin..end) read as unsigned, 0 for an empty range: a
// negative index reads as 2^31 or more, above every bound a binding passes,
// so one comparison tests both ends of the range. Several accumulators: with
// one, the pass waited on its own maxima and read a 13 MB array at 60 GB/s
// from the third-level cache, with four at 103 GB/s (one thread). They read
// the two halves of the range side by side, then a tail of fewer than 32.
uint32_t max_unsigned(const int32_t* idx, int64_t begin, int64_t end);
template <class I>
std::make_unsigned_t<I> max_unsigned(const I* idx, int64_t begin, int64_t end) {
  using U = std::make_unsigned_t<I>;
  U h = 0;
  for (int64_t k = begin; k < end; ++k) h = std::max(h, static_cast<U>(idx[k]));
  return h;
}

// Whether every idx[begin..end) lies in [0, bound), for int32 or unsigned
// indices (a narrower signed type would let a negative index through a bound
// past its unsigned reading).
template <class I>
bool all_below(const I* idx, int64_t begin, int64_t end, int64_t bound) {
  static_assert(std::is_unsigned_v<I> || std::is_same_v<I, int32_t>);
  if (begin >= end) return true;
  // Any bound past the type's positive values lets exactly its non-negative
  // indices through.
  constexpr int64_t kAbove = int64_t(std::numeric_limits<I>::max()) + 1;
  return int64_t(max_unsigned(idx, begin, end)) < std::min(bound, kAbove);
}

// Entries from which an index pass is split over the team: shorter ranges
// run outside any parallel region, since entering one, even for one thread,
// allocates the team and calls the kernel (about 1 us). Counted in int32
// entries: a pass over narrower ones takes its team from as many bytes.
constexpr int64_t kIndexCheckWork = int64_t(1) << 16;
constexpr int64_t kIndexCheckBytes = kIndexCheckWork * int64_t(sizeof(int32_t));

// all_below, split over the team in equal parts for long ranges: serial, the
// pass over a layer's 1.7 M columns took a sixth of a 7-thread forward call.
template <class I>
bool all_below_on_team(const I* idx, int64_t begin, int64_t end, int64_t bound) {
  const int T = team_threads((end - begin) * int64_t(sizeof(I)), kIndexCheckBytes);
  if (T == 1) return all_below(idx, begin, end, bound);
  bool ok = true;
#pragma omp parallel num_threads(T) reduction(&& : ok)
  {
    const int64_t n = end - begin, team = omp_get_num_threads(), t = omp_get_thread_num();
    ok = all_below(idx, begin + n * t / team, begin + n * (t + 1) / team, bound);
  }
  return ok;
}

// idx[begin..end) inside [0, bound); `what` completes "for <what>".
template <class I>
void check_indices(const I* idx, int64_t begin, int64_t end, int64_t bound, const char* name, const std::string& what) {
  // The range first; the element-wise walk below then only runs to name the
  // offending position.
  if (all_below_on_team(idx, begin, end, bound)) return;
  for (int64_t k = begin; k < end; ++k) {
    const int64_t v = idx[k];
    if (v < 0 || v >= bound) {
      fail_value(std::string(name) + "[" + std::to_string(k) + "] = " + std::to_string(v) + " is out of range [0, " +
                 std::to_string(bound) + ") for " + what);
    }
  }
}

}  // namespace trela

namespace pybind11 {
namespace detail {

// Arguments accept any object so the binding function can name the argument
// in its error; the signature shows the type `Shown` they stand for.
template <class Arg, class Shown>
struct any_object_caster {
  PYBIND11_TYPE_CASTER(Arg, make_caster<Shown>::name);

  bool load(handle src, bool /*convert*/) {
    if (!src) return false;
    value.obj = reinterpret_borrow<object>(src);
    return true;
  }

  static handle cast(const Arg& src, return_value_policy, handle) { return src.obj.inc_ref(); }
};

template <class T>
struct type_caster<trela::In<T>> : any_object_caster<trela::In<T>, trela::InArray<T>> {};

template <class T>
struct type_caster<trela::Out<T>> : any_object_caster<trela::Out<T>, array_t<T, array::forcecast>> {};

template <>
struct type_caster<trela::IntArg> : any_object_caster<trela::IntArg, int> {};

}  // namespace detail
}  // namespace pybind11
