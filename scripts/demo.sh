#!/usr/bin/env bash
# The main job on a fresh machine: builds trela with its PyTorch layers into a
# virtual environment and runs the demo, which trains dense and 90% sparse
# networks on the handwritten digits that ship with scikit-learn. Extra
# arguments go to the demo (e.g. --plot digits.png).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
venv=.venv/demo
make_venv "$venv" "$(find_python 3.11)"
install_trela "$venv" ".[demo]"
"$venv/bin/python" -m trela.demo "$@"
