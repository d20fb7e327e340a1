#!/usr/bin/env bash
# One more interpreter for the benchmark:  bench/venv.sh MINOR  (3.7, 3.13, ...)
# makes .venvs/bench-MINOR with the host, ipywidgets, Cython and the C++ module built for it; the
# module is rebuilt when its sources change. Without that interpreter the benchmark runs without it.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
MINOR="$1"
DIR="$ROOT/.venvs/bench-$MINOR"
source "$ROOT/scripts/lib/pythons.sh"
source "$ROOT/scripts/lib/pip.sh"

if ! py=$(python_for "$MINOR"); then
    echo "bench: no CPython $MINOR under $PYENV_ROOT/versions; it is not measured" >&2
    exit 0
fi
if [ ! -x "$DIR/bin/python" ]; then
    "$py" -m venv "$DIR"
    "$DIR/bin/python" -m pip install -q --upgrade pip
fi
cd "$ROOT"
stamp="$DIR/.korvane-bench.stamp"
want=$( { files_hash requirements/bench.txt requirements/test.txt host/pyproject.toml pyproject.toml \
    CMakeLists.txt; find host/melvaro src -type f -print0 | LC_ALL=C sort -z | xargs -0 cat \
    | sha256sum; } | sha256sum | cut -d' ' -f1)
if ! stamp_matches "$stamp" "$want"; then
    echo "bench: installing the host and building the C++ module for $("$DIR/bin/python" -V)" >&2
    # ipywidgets at the version the test suite pins, as in the main virtualenv
    "$DIR/bin/python" -m pip install -q -r requirements/bench.txt
    "$DIR/bin/python" -m pip install -q -c requirements/test.txt ./host
    "$DIR/bin/python" -m pip install -q -c requirements/test.txt .
    stamp_write "$stamp" "$want"
fi
