// Scalar reference kernels: plain loops written for clarity, following the
// order of additions each kernel promises. They are the tests' oracle, so
// they share no code with the kernels.
//
// Each family adds one source file here and registers its functions with
// TRELA_REFERENCE(function_name_suffix) { m.def(...); }.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ref {

namespace py = pybind11;

// Inputs: dense copies in the declared type. Outputs: the caller's array,
// which the tests always pass as a fresh C-contiguous array of that type.
template <class T>
using In = py::array_t<T, py::array::forcecast | py::array::c_style>;
template <class T>
using Out = py::array_t<T, 0>;

template <class T>
T* out_ptr(Out<T>& a) {
  return a.mutable_data();
}

// A NaN with its quiet bit set, as x86 arithmetic passes it on.
inline float quieted(float nan) {
  uint32_t bits;
  std::memcpy(&bits, &nan, sizeof bits);
  bits |= 0x00400000u;
  std::memcpy(&nan, &bits, sizeof nan);
  return nan;
}

// a + b as x86 adds with a as the first operand: a NaN operand gives its own
// payload, quieted, and a takes precedence when both are NaN. Spelled out
// because a compiler is free to swap the operands of a plain a + b.
inline float add(float a, float b) {
  if (std::isnan(a)) return quieted(a);
  if (std::isnan(b)) return quieted(b);
  return a + b;
}

// Eight lane sums a0..a7 reduced as ((a0 + a4) + (a2 + a6)) + ((a1 + a5) + (a3 + a7)).
inline float lane_sum_halves(const float a[8]) {
  return add(add(add(a[0], a[4]), add(a[2], a[6])), add(add(a[1], a[5]), add(a[3], a[7])));
}

// Eight lane sums reduced as ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)).
inline float lane_sum_pairs(const float a[8]) {
  return add(add(add(a[0], a[1]), add(a[2], a[3])), add(add(a[4], a[5]), add(a[6], a[7])));
}

using Registrar = void (*)(py::module_&);
std::vector<Registrar>& registry();

struct Register {
  explicit Register(Registrar r) { registry().push_back(r); }
};

}  // namespace ref

#define TRELA_REFERENCE_CONCAT2(a, b) a##b
#define TRELA_REFERENCE_CONCAT(a, b) TRELA_REFERENCE_CONCAT2(a, b)
#define TRELA_REFERENCE(family)                                                                                \
  static void TRELA_REFERENCE_CONCAT(register_, family)(ref::py::module_ & m);                                 \
  static ref::Register TRELA_REFERENCE_CONCAT(registrar_, family){&TRELA_REFERENCE_CONCAT(register_, family)}; \
  static void TRELA_REFERENCE_CONCAT(register_, family)(ref::py::module_ & m)
