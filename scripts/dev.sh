#!/usr/bin/env bash
# Quick edit-build-test loop for one or more services, without reinstalling the package:
#   scripts/dev.sh vec                 build only vec (others empty) into build/dev-vec, run tests/vec
#   scripts/dev.sh "store;engine" tests/engine -k lexer
# The extension is loaded from the build folder (PYTHONPATH), ahead of any installed copy.
set -euo pipefail
cd "$(dirname "$0")/.."
services=${1:?usage: scripts/dev.sh SERVICES [pytest args...]}
shift || true
root=$(git rev-parse --show-toplevel)
main_root=$(dirname "$(git rev-parse --path-format=absolute --git-common-dir)")
PY=${VUV_PY:-$main_root/.venv/bin/python}
tag=${services//;/-}
bdir=build/dev-$tag
if [ ! -f "$bdir/build.ninja" ]; then
  cmake -S . -B "$bdir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUV_BUILD_TESTS=ON \
    "-DVUV_ONLY=$services" -DPython_EXECUTABLE="$PY" \
    -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
fi
cmake --build "$bdir" -j 2
if [ $# -eq 0 ]; then
  set -- $(for s in ${services//;/ }; do [ -d "tests/$s" ] && echo "tests/$s"; done)
fi
"$(dirname "$PY")/ctest" --test-dir "$bdir" --output-on-failure -j 2 | tail -n 3
PYTHONPATH="$root/$bdir" VUV_PROBE_DIR="$root/$bdir/tests/cpp" "$PY" -m pytest -q "$@"
