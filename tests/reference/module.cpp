/*
 * Runs each listed registrar when the module is imported.
 */
#include "reference.h"

namespace ref {

std::vector<Registrar>& registry() {
  // Built on first call, even during static initialization.
  static std::vector<Registrar> functions;
  return functions;
}

}  // namespace ref

PYBIND11_MODULE(trela_reference, m) {
  for (ref::Registrar r : ref::registry()) r(m);
}
