#!/usr/bin/env bash
# Incremental developer build into a directory of your own (default build/dev):
#   scripts/dev-build.sh [BUILD_DIR]
# then run tests with: PYTHONPATH=BUILD_DIR:python python -m pytest tests
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/dev}
python=${PYTHON:-python3}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTRELA_BUILD_REFERENCE=ON \
  -DPython_EXECUTABLE="$(command -v "$python")" -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" >/dev/null
cmake --build "$build"
