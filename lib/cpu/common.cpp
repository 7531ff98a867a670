#include "lib/cpu/common.h"

#include <fcntl.h>
#include <omp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <unordered_set>

// Set to nonzero by the test suite (through the exported symbol) so that
// calls below their size threshold run on the whole team too: the exactness
// tests use small inputs and must still exercise the split over the threads.
extern "C" {
TRELA_EXPORT int trela_tests_ignore_min_work = 0;
}

namespace trela {

namespace {
std::atomic<bool> team_has_run{false};
std::atomic<bool> parent_had_threads{false};
std::atomic<bool> forked_after_team{false};

// Threads of this process as the kernel counts them (field 20 of
// /proc/self/stat), or 0 when that cannot be read. Plain system calls on a
// stack buffer: this runs inside fork.
int process_threads() {
  const int fd = open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[1024];
  ssize_t n = 0, got;
  while (n < ssize_t(sizeof buf) - 1 && (got = read(fd, buf + n, sizeof buf - 1 - n)) > 0) n += got;
  close(fd);
  buf[n > 0 ? n : 0] = '\0';
  // The command name may hold spaces and parentheses: fields count from the last ')'.
  const char* p = strrchr(buf, ')');
  if (p == nullptr) return 0;
  for (int field = 2; field < 20; ++field) {
    p = strchr(p + 1, ' ');
    if (p == nullptr) return 0;
  }
  return atoi(p + 1);
}

// Whatever library started them (torch runs its parallel ops on the same
// runtime), worker threads of the parent are not copied into the child, and
// the runtime's next team there would wait for them forever. Any thread
// besides the forking one may be such a worker, so the child then keeps to
// one thread; unreadable counts are taken as threads.
void note_threads_before_fork() { parent_had_threads.store(process_threads() != 1, std::memory_order_relaxed); }

void note_fork_in_child() {
  if (team_has_run.load(std::memory_order_relaxed) || parent_had_threads.load(std::memory_order_relaxed)) {
    forked_after_team.store(true, std::memory_order_relaxed);
  }
}
}  // namespace

void install_fork_guard() {
  static const bool installed = pthread_atfork(note_threads_before_fork, nullptr, note_fork_in_child) == 0;
  (void)installed;
}

int team_threads(int64_t work, int64_t min_work) {
  if (forked_after_team.load(std::memory_order_relaxed)) return 1;
  if (work < min_work && __atomic_load_n(&trela_tests_ignore_min_work, __ATOMIC_RELAXED) == 0) return 1;
  const int T = omp_get_max_threads();
  if (T > 1 && !team_has_run.load(std::memory_order_relaxed)) team_has_run.store(true, std::memory_order_relaxed);
  return T;
}

void fail_type(const std::string& message) { throw py::type_error(message); }
void fail_value(const std::string& message) { throw py::value_error(message); }

std::string dims_text(std::initializer_list<int64_t> dims) {
  std::string s = "(";
  bool first = true;
  for (int64_t d : dims) {
    if (!first) s += ", ";
    s += std::to_string(d);
    first = false;
  }
  if (dims.size() == 1) s += ",";
  return s + ")";
}

std::string shape_text(const py::array& a) {
  std::string s = "(";
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (i > 0) s += ", ";
    s += std::to_string(a.shape(i));
  }
  if (a.ndim() == 1) s += ",";
  return s + ")";
}

py::array checked_output_array(const py::object& obj, const py::dtype& dtype, const char* name, const char* type_name) {
  const auto& api = py::detail::npy_api::get();
  if (!api.PyArray_Check_(obj.ptr())) {
    fail_type(std::string(name) + " must be a numpy.ndarray of " + type_name + " (an output), got " +
              std::string(py::str(py::type::of(obj).attr("__name__"))));
  }
  auto a = py::reinterpret_borrow<py::array>(obj);
  if (!api.PyArray_EquivTypes_(py::detail::array_proxy(a.ptr())->descr, dtype.ptr())) {
    fail_type(std::string(name) + " must be a numpy.ndarray of " + type_name +
              " in native byte order (an output), got dtype " + std::string(py::str(a.dtype())));
  }
  if (!py::detail::check_flags(a.ptr(), py::array::c_style)) {
    // Written out by hand: a std::vector has no caster here without the STL
    // header, and a failed cast would leave a Python error pending.
    std::string strides = "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) strides += (i > 0 ? ", " : "") + std::to_string(a.strides(i));
    if (a.ndim() == 1) strides += ",";
    fail_value(std::string(name) + " must be C-contiguous (an output is written in place), got strides " + strides +
               ")");
  }
  if (!a.writeable()) {
    fail_value(std::string(name) + " must be writable (an output is written in place)");
  }
  if (reinterpret_cast<uintptr_t>(a.data()) % a.itemsize() != 0) {
    fail_value(std::string(name) + " must be aligned to its " + std::to_string(a.itemsize()) +
               "-byte elements (an output is written in place as " + type_name + ")");
  }
  require_fits_int32(a, name);
  return a;
}

namespace {

// NumPy quotes the offending value in its messages, which may be a string of
// any length; a couple of hundred bytes name it well enough.
constexpr std::size_t kQuotedBytes = 200;

std::string clipped(std::string s) {
  if (s.size() <= kQuotedBytes) return s;
  std::size_t n = kQuotedBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;  // not inside a UTF-8 character
  return s.substr(0, n) + "...";
}

// str(obj), clipped, or "" where str fails (an int of more digits than
// Python prints).
std::string text_of(py::handle obj) {
  PyObject* s = PyObject_Str(obj.ptr());
  if (s == nullptr) {
    PyErr_Clear();
    return "";
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(s, &size);
  std::string text = utf8 != nullptr ? clipped(std::string(utf8, size)) : "";
  if (utf8 == nullptr) PyErr_Clear();
  Py_DECREF(s);
  return text;
}

std::string type_name_of(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// An object that is not an ndarray may still tell its shape (a tensor, a
// memoryview): read before its data are, and refused like an array's.
void require_stated_shape_fits_int32(py::handle obj, const char* name) {
  const py::object shape = py::getattr(obj, "shape", py::none());
  if (!PyTuple_Check(shape.ptr())) return;
  int64_t count = 1;
  bool empty = false, past_int64 = false;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(shape.ptr()); ++i) {
    PyObject* d = PyTuple_GET_ITEM(shape.ptr(), i);
    if (!PyLong_Check(d)) return;  // not a shape; the conversion decides
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(d, &overflow);
    if (overflow > 0 || v > kInt32Max) {
      fail_value(std::string(name) + ".shape[" + std::to_string(i) + "] = " + text_of(d) + " does not fit in 32 bits");
    }
    if (overflow < 0 || v < 0) return;
    empty |= v == 0;
    past_int64 |= __builtin_mul_overflow(count, static_cast<int64_t>(v), &count);
  }
  if (!empty && (past_int64 || count > kInt32Max)) {
    fail_value(std::string(name) + " has " + (past_int64 ? "over 2^63" : std::to_string(count)) +
               " elements, more than 2^31 - 1");
  }
}

[[noreturn]] void fail_conversion(const char* name, const char* type_name) {
  const std::string wanted = std::string(name) + " must be convertible to an array of " + type_name;
  if (!PyErr_Occurred()) fail_type(wanted);
  py::error_already_set e;
  // Not a fault of the argument: passed on as raised.
  if (e.matches(PyExc_MemoryError) || !e.matches(PyExc_Exception)) throw e;
  std::string why = text_of(e.value());
  fail_type(wanted + ": " + (why.empty() ? type_name_of(e.value()) : why));
}

}  // namespace

py::array checked_input_array(const py::object& obj, py::dtype dtype, const char* name, const char* type_name) {
  const auto& api = py::detail::npy_api::get();
  const bool is_array = api.PyArray_Check_(obj.ptr());
  if (is_array) {
    require_fits_int32(py::reinterpret_borrow<py::array>(obj), name);
  } else {
    require_stated_shape_fits_int32(obj, name);
  }
  // As pybind11's array_t caster converts (PyArray_FromAny steals the dtype).
  PyObject* converted = api.PyArray_FromAny_(obj.ptr(), dtype.release().ptr(), 0, 0,
                                             py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_ | kInFlags, nullptr);
  if (converted == nullptr) fail_conversion(name, type_name);
  auto a = py::reinterpret_steal<py::array>(converted);
  if (!is_array) require_fits_int32(a, name);
  return a;
}

int checked_int(const IntArg& arg, const char* name) {
  py::detail::make_caster<int> caster;
  if (caster.load(arg.obj, true)) return py::detail::cast_op<int>(caster);
  // TypeError for a value out of range too, as pybind11 raises for it.
  if (PyLong_Check(arg.obj.ptr()) || PyIndex_Check(arg.obj.ptr())) {
    const std::string value = text_of(arg.obj);
    fail_type(std::string(name) + " must fit in a 32-bit int, got " +
              (value.empty() ? "an int too long to print" : value));
  }
  fail_type(std::string(name) + " must be an int, got " + type_name_of(arg.obj));
}

void require_rank(const py::array& a, const char* name, int ndim, const char* layout) {
  if (a.ndim() != ndim) {
    fail_value(std::string(name) + " must have " + std::to_string(ndim) + (ndim == 1 ? " axis " : " axes ") + layout +
               ", got shape " + shape_text(a));
  }
  require_fits_int32(a, name);
}

void require_fits_int32(const py::array& a, const char* name) {
  for (py::ssize_t i = 0; i < a.ndim(); ++i) {
    if (a.shape(i) > kInt32Max) {
      fail_value(std::string(name) + ".shape[" + std::to_string(i) + "] = " + std::to_string(a.shape(i)) +
                 " does not fit in 32 bits");
    }
  }
  if (static_cast<int64_t>(a.size()) > kInt32Max) {
    fail_value(std::string(name) + " has " + std::to_string(a.size()) + " elements, more than 2^31 - 1");
  }
}

void require_shape(const py::array& a, const char* name, std::initializer_list<int64_t> dims, const char* layout) {
  bool same = a.ndim() == static_cast<py::ssize_t>(dims.size());
  py::ssize_t i = 0;
  for (int64_t d : dims) {
    if (!same) break;
    same = a.shape(i++) == d;
  }
  if (!same) {
    fail_value(std::string(name) + " must have shape " + layout + " = " + dims_text(dims) + ", got " + shape_text(a));
  }
  require_fits_int32(a, name);
}

void require_length(const py::array& a, const char* name, int64_t length, const std::string& why) {
  if (a.ndim() != 1 || a.shape(0) != length) {
    fail_value(std::string(name) + " must have shape " + dims_text({length}) + " (" + why + "), got " + shape_text(a));
  }
}

void require_min_length(const py::array& a, const char* name, int64_t length, const std::string& why) {
  if (a.ndim() != 1 || a.shape(0) < length) {
    fail_value(std::string(name) + " must have at least " + std::to_string(length) + " entries (" + why +
               "), got shape " + shape_text(a));
  }
}

uint32_t max_unsigned(const int32_t* idx, int64_t begin, int64_t end) {
  // The two halves side by side, two accumulators each: two streams keep
  // more lines in flight than one, and 13 MB of indices fresh from memory
  // went 1.25x faster on one thread (1.15x on three) than read as one
  // stream into four accumulators.
  constexpr int kStep = 2 * kLanes;
  const int64_t half = (end - begin) / 2 / kStep * kStep;
  const int32_t* lo = idx + begin;
  const int32_t* hi = lo + half;
  __m256i lo0 = _mm256_setzero_si256(), lo1 = lo0, hi0 = lo0, hi1 = lo0;
  for (int64_t k = 0; k < half; k += kStep) {
    lo0 = _mm256_max_epu32(lo0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + k)));
    lo1 = _mm256_max_epu32(lo1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lo + k + kLanes)));
    hi0 = _mm256_max_epu32(hi0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + k)));
    hi1 = _mm256_max_epu32(hi1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(hi + k + kLanes)));
  }
  const __m256i all = _mm256_max_epu32(_mm256_max_epu32(lo0, lo1), _mm256_max_epu32(hi0, hi1));
  __m128i h = _mm_max_epu32(_mm256_castsi256_si128(all), _mm256_extracti128_si256(all, 1));
  h = _mm_max_epu32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(1, 0, 3, 2)));
  h = _mm_max_epu32(h, _mm_shuffle_epi32(h, _MM_SHUFFLE(2, 3, 0, 1)));
  uint32_t m = static_cast<uint32_t>(_mm_cvtsi128_si32(h));
  for (int64_t k = begin + 2 * half; k < end; ++k) m = std::max(m, static_cast<uint32_t>(idx[k]));
  return m;
}

void check_offsets(const int32_t* off, int64_t count, const char* name, int64_t lo, int64_t hi, const char* target) {
  if (count == 0) return;
  // Offsets that do not decrease lie between the first and the last: a
  // branch-free pass that vectorises, and the walk below names a fault only.
  bool ok = off[0] >= lo && off[count - 1] <= hi;
  for (int64_t i = 1; i < count; ++i) ok &= off[i - 1] <= off[i];
  if (ok) return;
  for (int64_t i = 0; i < count; ++i) {
    const int64_t v = off[i];
    if (v < lo || v > hi) {
      fail_value(std::string(name) + "[" + std::to_string(i) + "] = " + std::to_string(v) + " is out of range [" +
                 std::to_string(lo) + ", " + std::to_string(hi) + "] for " + target + " with " + std::to_string(hi) +
                 " entries");
    }
    if (i > 0 && v < off[i - 1]) {
      fail_value(std::string(name) + "[" + std::to_string(i) + "] = " + std::to_string(v) + " is below " + name + "[" +
                 std::to_string(i - 1) + "] = " + std::to_string(off[i - 1]) + "; offsets must not decrease");
    }
  }
}

namespace {

std::string problem(const char* name, int64_t z) { return std::string(name) + "[" + std::to_string(z) + "]"; }

bool segment_offsets_ok(const int32_t* off, int64_t p, int64_t seg) {
  bool ok = off[0] >= 0 && off[p] <= seg;
  for (int64_t i = 0; i < p; ++i) ok &= off[i] <= off[i + 1];
  return ok;
}

// Exact, an empty range included: with bound 0 a flag on every empty problem
// would make the batch check, which names only the lowest flagged problem,
// pass the faults of the later ones unchecked.
bool indices_in_range(const int32_t* idx, int64_t begin, int64_t end, int64_t bound) {
  return all_below(idx, begin, end, bound);
}

}  // namespace

void check_batched_csr(const int32_t* off, const int32_t* idx, int64_t b, int64_t p, int64_t seg, int64_t bound,
                       const char* off_name, const char* idx_name, const char* seg_target, const char* bound_target,
                       const std::string& bound_what) {
  // The lowest problem with a fault, found on the team; it is then checked
  // again alone, offsets before indices, to name the first fault. Offsets go
  // problem by problem, the indices they cover in equal parts of the whole
  // batch: split by problem, 16 problems on 15 threads left one thread
  // twice the work of the others.
  int64_t bad = b;
  const int T = team_threads(b * (p + 1 + seg), kIndexCheckWork);
  if (T == 1) {
    for (int64_t z = 0; z < b && bad == b; ++z) {
      const int32_t* off_z = off + z * (p + 1);
      // Indices only after the offsets they are read through passed.
      if (!segment_offsets_ok(off_z, p, seg) || !indices_in_range(idx + z * seg, off_z[0], off_z[p], bound)) bad = z;
    }
  } else {
    std::unique_ptr<bool[]> offsets_ok(new bool[b]);
#pragma omp parallel num_threads(T) reduction(min : bad)
    {
#pragma omp for schedule(static)
      for (int64_t z = 0; z < b; ++z) {
        offsets_ok[z] = segment_offsets_ok(off + z * (p + 1), p, seg);
        if (!offsets_ok[z]) bad = std::min(bad, z);
      }
      // The implicit barrier above: every problem's offsets are known here.
      const int64_t n = b * seg, team = omp_get_num_threads(), t = omp_get_thread_num();
      const int64_t part_begin = n * t / team, part_end = n * (t + 1) / team;
      for (int64_t z = part_begin / std::max<int64_t>(seg, 1); z < b && z * seg < part_end; ++z) {
        if (!offsets_ok[z]) continue;
        const int32_t* off_z = off + z * (p + 1);
        const int64_t begin = std::max(z * seg + off_z[0], part_begin), end = std::min(z * seg + off_z[p], part_end);
        if (!indices_in_range(idx, begin, end, bound)) bad = std::min(bad, z);
      }
    }
  }
  // From the lowest flagged problem on, one at a time: every flag marks a
  // fault, so the first one named is the first in order.
  for (int64_t z = bad; z < b; ++z) {
    const int32_t* off_z = off + z * (p + 1);
    if (!segment_offsets_ok(off_z, p, seg)) {
      check_offsets(off_z, p + 1, problem(off_name, z).c_str(), 0, seg, problem(seg_target, z).c_str());
    }
    if (!indices_in_range(idx + z * seg, off_z[0], off_z[p], bound)) {
      check_indices(idx + z * seg, off_z[0], off_z[p], bound, problem(idx_name, z).c_str(),
                    problem(bound_target, z) + bound_what);
    }
  }
}

void check_batched_indices(const int32_t* idx, int64_t b, int64_t seg, int64_t bound, const char* idx_name,
                           const char* bound_target, const std::string& bound_what) {
  if (all_below_on_team(idx, 0, b * seg, bound)) return;
  for (int64_t z = 0; z < b; ++z) {
    check_indices(idx + z * seg, 0, seg, bound, problem(idx_name, z).c_str(), problem(bound_target, z) + bound_what);
  }
}

namespace {

// Whether col[begin..end) rises strictly; then its first and last entries
// bound the rest, and no column repeats.
bool strictly_rising(const int32_t* col, int64_t begin, int64_t end) {
  __m256i rising = _mm256_set1_epi32(-1);
  int64_t k = begin;
  for (; k + kLanes < end; k += kLanes) {
    const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + k));
    const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(col + k + 1));
    rising = _mm256_and_si256(rising, _mm256_cmpgt_epi32(next, here));
  }
  bool ok = _mm256_movemask_epi8(rising) == -1;
  for (; k + 1 < end; ++k) ok &= col[k] < col[k + 1];
  return ok;
}

// The first position of row [begin, end) whose column appeared earlier in the
// row; only called for a row known to hold a repeat.
int64_t first_repeat_in_row(const int32_t* col, int64_t begin, int64_t end) {
  std::unordered_set<int32_t> seen;
  for (int64_t k = begin; k < end; ++k) {
    if (!seen.insert(col[k]).second) return k;
  }
  return end;
}

// Columns of rows [first, last) in range (rising rows by their two ends)
// and whether every such row rises strictly; `longest` widened to the
// longest row.
struct RowScan {
  bool in_range = true, rising = true;
  int64_t longest = 0;
};

RowScan scan_rows(const int32_t* off, const int32_t* col, int64_t first, int64_t last, int64_t M) {
  const uint32_t bound = static_cast<uint32_t>(std::min<int64_t>(M, int64_t(1) << 31));
  RowScan s;
  for (int64_t i = first; i < last; ++i) {
    const int64_t begin = off[i], end = off[i + 1];
    if (begin == end) continue;
    s.longest = std::max(s.longest, end - begin);
    if (strictly_rising(col, begin, end)) {
      s.in_range &= col[begin] >= 0 && int64_t(col[end - 1]) < M;
    } else {
      s.rising = false;
      s.in_range &= max_unsigned(col, begin, end) < bound;
    }
  }
  return s;
}

// The lowest of rows [first, last) that is not strictly rising and repeats a
// column, or `none`; every column is in range. `seen` holds M marks (the row
// where the column was last met, -1 before), or is null: then such a row's
// columns are sorted in `sorted`, as long as the longest row.
int64_t lowest_repeating_row(const int32_t* off, const int32_t* col, int64_t first, int64_t last, int64_t none,
                             int32_t* seen, int32_t* sorted) {
  for (int64_t i = first; i < last; ++i) {
    if (strictly_rising(col, off[i], off[i + 1])) continue;
    if (seen != nullptr) {
      const int32_t row = static_cast<int32_t>(i);
      for (int64_t k = off[i]; k < off[i + 1]; ++k) {
        if (seen[col[k]] == row) return i;
        seen[col[k]] = row;
      }
    } else {
      int32_t* row_end = std::copy(col + off[i], col + off[i + 1], sorted);
      std::sort(sorted, row_end);
      if (std::adjacent_find(sorted, row_end) != row_end) return i;
    }
  }
  return none;
}

}  // namespace

void check_columns_distinct(const int32_t* off, const int32_t* col, int64_t N, int64_t M, const char* name,
                            const std::string& what, const char* why) {
  // Pruned weights keep each row's columns in ascending order: such a row is
  // checked by one vector pass over neighbours and by its two ends, several
  // times faster than marking its columns. Rows are split over the team in
  // equal shares of entries, so every thread reads as much; the lowest row
  // any thread finds is then the lowest overall. Rows in another order are
  // marked, or sorted where M marks would dwarf the data, in a second pass
  // that only runs once every column is known to be in range.
  const int64_t nnz = int64_t(off[N]) - off[0];
  const int T = team_threads(nnz, kIndexCheckWork);
  std::unique_ptr<int64_t[]> first_row(new int64_t[T + 1]);
  first_row[0] = 0;
  for (int t = 1; t < T; ++t) first_row[t] = std::lower_bound(off, off + N + 1, off[0] + nnz * t / T) - off;
  first_row[T] = N;
  RowScan all;
  if (T == 1) {
    all = scan_rows(off, col, 0, N, M);
  } else {
    bool in_range = true, rising = true;
    int64_t longest = 0;
#pragma omp parallel num_threads(T) reduction(&& : in_range, rising) reduction(max : longest)
    {
      const int t = omp_get_thread_num();
      const RowScan s = scan_rows(off, col, first_row[t], first_row[t + 1], M);
      in_range = s.in_range;
      rising = s.rising;
      longest = s.longest;
    }
    all = {in_range, rising, longest};
  }
  // Names the first column out of range.
  if (!all.in_range) check_indices(col, off[0], off[N], M, name, what);
  if (all.rising) return;
  constexpr int64_t kMarkedColumns = int64_t(1) << 20;
  const bool marks = M <= kMarkedColumns;
  // Allocated before the parallel region, where an exception could not leave it.
  const size_t per_thread = static_cast<size_t>(marks ? M : all.longest);
  std::unique_ptr<int32_t[]> buffer(new int32_t[size_t(T) * per_thread]);
  if (marks) std::fill(buffer.get(), buffer.get() + size_t(T) * per_thread, -1);
  const auto lowest = [&](int t) {
    int32_t* own = buffer.get() + size_t(t) * per_thread;
    return lowest_repeating_row(off, col, first_row[t], first_row[t + 1], N, marks ? own : nullptr,
                                marks ? nullptr : own);
  };
  int64_t bad_row = N;
  if (T == 1) {
    bad_row = lowest(0);
  } else {
#pragma omp parallel num_threads(T) reduction(min : bad_row)
    bad_row = lowest(omp_get_thread_num());
  }
  if (bad_row < N) {
    const int64_t k = first_repeat_in_row(col, off[bad_row], off[bad_row + 1]);
    fail_value(std::string(name) + "[" + std::to_string(k) + "] = " + std::to_string(col[k]) +
               " repeats a column of row " + std::to_string(bad_row) + "; " + why);
  }
}

void require_batch_rows_fit(int64_t b, int64_t p, const char* name) {
  if (b * p > kInt32Max) {
    fail_value(std::string(name) + " has b * p = " + std::to_string(b * p) + " rows in all, more than 2^31 - 1");
  }
}

namespace {

// Both arrays are C-contiguous here, so each spans exactly nbytes from its start.
bool overlaps(const py::array& a, const py::array& b) {
  const char* a0 = static_cast<const char*>(a.data());
  const char* b0 = static_cast<const char*>(b.data());
  return a.nbytes() > 0 && b.nbytes() > 0 && a0 < b0 + b.nbytes() && b0 < a0 + a.nbytes();
}

[[noreturn]] void fail_shared(const Named& out, const Named& other) {
  fail_value(std::string(out.name) + " shares memory with " + other.name + "; an output needs memory of its own");
}

}  // namespace

void require_apart(std::initializer_list<Named> outputs, std::initializer_list<Named> inputs) {
  for (const Named& out : outputs) {
    for (const Named& in : inputs) {
      if (overlaps(out.array, in.array)) fail_shared(out, in);
    }
  }
  for (auto i = outputs.begin(); i != outputs.end(); ++i) {
    for (auto j = i + 1; j != outputs.end(); ++j) {
      if (overlaps(i->array, j->array)) fail_shared(*i, *j);
    }
  }
}

}  // namespace trela
