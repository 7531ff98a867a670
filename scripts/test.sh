#!/usr/bin/env bash
# The whole test suite, on a fresh machine: builds trela with its scalar
# reference into virtual environments and runs every test in each,
#   CPython 3.11 with NumPy 2 (and PyTorch, scikit-learn and matplotlib, for
#   the layer and demo tests),
#   CPython 3.10 with NumPy 1.26,
# so both of NumPy's interface-loading paths run, and then
#   CPython 3.11 with NumPy 2 and PyTorch against a build with address and
#   undefined-behaviour checks, where any report fails the run.
#
#   bash scripts/test.sh [--mode all|plain|sanitize] [pytest arguments...]
#
# Before the first suite, the C/C++ formatting, the Python lint and the
# package's types are checked with the tools pinned in pyproject.toml (the
# `lint` extra); a finding fails the run, but the suites still run.
#
# `--mode plain` runs the first two suites only, `--mode sanitize` the last.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh

mode=all
if [ "${1:-}" = --mode ]; then
  mode=${2:-}
  shift $(($# < 2 ? $# : 2))
fi
case $mode in
  all | plain | sanitize) ;;
  *) echo "usage: bash scripts/test.sh [--mode all|plain|sanitize] [pytest arguments...]" >&2; exit 2 ;;
esac

# The old-processor import test emulates one; it is skipped where the
# emulator cannot be installed.
if [ "$mode" != sanitize ] && ! command -v qemu-x86_64 >/dev/null && [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
  (apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq qemu-user) >/dev/null 2>&1 \
    || echo "note: qemu-user could not be installed; the old-processor test will be skipped"
fi

status=0
# prepare_suite NAME PYTHON NUMPY EXTRAS [cmake defines...] -> the venv .venv/NAME with trela installed.
prepare_suite() {
  local name=$1 python=$2 numpy=$3 extras=$4
  shift 4
  local venv=.venv/$name
  echo "== $name: $("$python" --version), numpy$numpy"
  make_venv "$venv" "$python"
  pip_quiet "$venv/bin/python" -m pip install -q --disable-pip-version-check "numpy$numpy"
  install_trela "$venv" ".[$extras]" TRELA_BUILD_REFERENCE=ON "$@"
}

# check NAME COMMAND... -> runs one source check; a failure fails the run.
check() {
  local name=$1
  shift
  echo "== $name"
  "$@" || { echo "== $name: failed"; status=1; }
}

# lint VENV -> the formatting, lint and type checks, with the tools of the venv VENV.
lint() {
  local bin=$1/bin sources
  mapfile -t sources < <(find lib tests/reference python trela_backend_cpu.cpp \
    \( -name '*.c' -o -name '*.cpp' -o -name '*.h' \) -print | sort)
  check "clang-format: ${#sources[@]} C/C++ sources" "$bin/clang-format" --dry-run --Werror "${sources[@]}"
  check "ruff" "$bin/ruff" check python tests examples
  check "mypy" "$bin/mypy"
}

if [ "$mode" != sanitize ]; then
  prepare_suite py311-numpy2 "$(find_python 3.11)" ">=2,<3" "test,demo,lint,pretrained"
  lint .venv/py311-numpy2
  .venv/py311-numpy2/bin/python -m pytest -q -p no:cacheprovider tests "$@" || status=1
  prepare_suite py310-numpy1 "$(find_python 3.10)" "==1.26.4" "test"
  .venv/py310-numpy1/bin/python -m pytest -q -p no:cacheprovider tests "$@" || status=1
fi

if [ "$mode" != plain ]; then
  name=py311-sanitize
  prepare_suite "$name" "$(find_python 3.11)" ">=2,<3" "test,demo" TRELA_SANITIZE=ON
  # The interpreter is not built with the checks, so their runtime is
  # preloaded (it must come first). PyTorch runs fine with it, so the layer
  # tests run here too. The interpreter's own allocations are not ours to
  # check for leaks; PYTHONMALLOC=malloc sends Python objects through the
  # checked allocator, so a stale object reference in a binding is caught.
  # Address reports go to files (child processes included) and UB reports to
  # the terminal (--capture=sys leaves file descriptor 2 alone); both abort.
  reports=$PWD/.venv/$name/reports
  rm -rf "$reports" && mkdir -p "$reports"
  cxx=${CXX:-c++}
  env LD_PRELOAD="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)" \
    ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:log_path=$reports/asan" \
    UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1" \
    PYTHONMALLOC=malloc \
    ".venv/$name/bin/python" -m pytest -q -p no:cacheprovider --capture=sys tests "$@" || status=1
  if compgen -G "$reports/*" >/dev/null; then
    cat "$reports"/*
    echo "== $name: address checker reports above"
    status=1
  fi
fi
exit $status
