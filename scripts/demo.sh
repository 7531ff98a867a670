#!/usr/bin/env bash
# The main job on a fresh machine: builds trela into a virtual environment and
# runs the demo. Extra arguments go to the demo.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
venv=.venv/demo
make_venv "$venv" "$(find_python 3.11)"
install_trela "$venv" "."
"$venv/bin/python" examples/sparse_linear.py "$@"
