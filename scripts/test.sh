#!/usr/bin/env bash
# The whole test suite, on a fresh machine: builds trela with its scalar
# reference into two virtual environments and runs every test in each,
#   CPython 3.11 with NumPy 2 (and PyTorch, scikit-learn and matplotlib, for
#   the layer and demo tests),
#   CPython 3.10 with NumPy 1.26,
# so both of NumPy's interface-loading paths run. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

# The old-processor import test emulates one; it is skipped where the
# emulator cannot be installed.
if ! command -v qemu-x86_64 >/dev/null && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-user) >/dev/null 2>&1 \
    || echo "note: qemu-user could not be installed; the old-processor test will be skipped"
fi

status=0
run_suite() {
  local name=$1 python=$2 numpy=$3 extras=$4
  shift 4
  local venv=.venv/$name
  echo "== $name: $("$python" --version), numpy$numpy"
  make_venv "$venv" "$python"
  pip_quiet "$venv/bin/python" -m pip install -q --disable-pip-version-check "numpy$numpy"
  install_trela "$venv" ".[$extras]" TRELA_BUILD_REFERENCE=ON
  "$venv/bin/python" -m pytest -q -p no:cacheprovider tests "$@" || status=1
}

run_suite py311-numpy2 "$(find_python 3.11)" ">=2,<3" "test,demo" "$@"
run_suite py310-numpy1 "$(find_python 3.10)" "==1.26.4" "test" "$@"
exit $status
