# Shared by the set-up scripts: find an interpreter, make a virtual environment,
# install trela into it.

# find_python 3.11 -> path of a CPython 3.11 (PATH first, then pyenv's versions).
find_python() {
  local v=$1 exe
  for exe in "$(command -v "python$v" 2>/dev/null)" "$HOME"/.pyenv/versions/"$v".*/bin/"python$v"; do
    if [ -x "$exe" ] && "$exe" -c "import sys; assert sys.version_info[:2] == tuple(map(int, '$v'.split('.')))" 2>/dev/null; then
      echo "$exe"
      return 0
    fi
  done
  echo "CPython $v not found (looked on PATH and under ~/.pyenv/versions)" >&2
  return 1
}

# pip_quiet CMD... -> runs a pip command without the warnings this machine's
# pip configuration prints for package indexes it cannot find.
pip_quiet() {
  "$@" 2>&1 | { grep -v "is ignored: it is neither a file nor a directory" || true; }
  return "${PIPESTATUS[0]}"
}

# make_venv DIR PYTHON -> a virtual environment in DIR (reused when present).
make_venv() {
  local dir=$1 python=$2
  [ -x "$dir/bin/python" ] || "$python" -m venv "$dir"
  pip_quiet "$dir/bin/python" -m pip install -q --disable-pip-version-check --upgrade "pip>=23"
}

# install_trela DIR REQUIREMENT [cmake defines...] -> builds and installs trela into the venv DIR.
# The build directory is kept per virtual environment (so per interpreter and
# set of defines) so a second run only rebuilds what changed.
install_trela() {
  local dir=$1 requirement=$2
  shift 2
  local defines=()
  for d in "$@"; do defines+=("-Ccmake.define.$d"); done
  pip_quiet "$dir/bin/python" -m pip install -q --disable-pip-version-check "$requirement" \
    -Cbuild-dir="build/${dir##*/}" "${defines[@]}"
}
