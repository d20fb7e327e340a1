#!/usr/bin/env bash
# The Python 3.7 side of the benchmark: .venvs/bench-3.7 with the host, ipywidgets,
# Cython and the C++ module built for 3.7. The module is rebuilt when its sources
# change. Without a 3.7 interpreter the benchmark runs on the main one only.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
DIR="$ROOT/.venvs/bench-3.7"

py37=""
if command -v pyenv >/dev/null 2>&1; then
    for cand in "$(pyenv root)"/versions/3.7.*/bin/python3.7; do
        [ -x "$cand" ] && py37="$cand"
    done
fi
if [ -z "$py37" ] && command -v python3.7 >/dev/null 2>&1; then
    py37="$(command -v python3.7)"
fi
if [ -z "$py37" ]; then
    echo "bench: no Python 3.7 found; only the main virtualenv is measured" >&2
    exit 0
fi

if [ ! -x "$DIR/bin/python" ]; then
    "$py37" -m venv "$DIR"
    "$DIR/bin/python" -m pip install -q --upgrade pip
fi
req_stamp="$DIR/.bench-req"
if [ ! -f "$req_stamp" ] || ! cmp -s "$ROOT/requirements/bench.txt" "$req_stamp"; then
    "$DIR/bin/python" -m pip install -q -r "$ROOT/requirements/bench.txt"
    cp "$ROOT/requirements/bench.txt" "$req_stamp"
fi
# The host and the module: rebuilt only when their sources changed.
sum="$(cd "$ROOT" && cat host/pyproject.toml host/melvaro/*.py pyproject.toml CMakeLists.txt requirements/test.txt \
    $(find src -type f | LC_ALL=C sort) | sha256sum | cut -d' ' -f1)"
if [ "$(cat "$DIR/.module-sum" 2>/dev/null)" != "$sum" ]; then
    echo "bench: building the host and the C++ module for $("$DIR/bin/python" -V)" >&2
    # ipywidgets at the version the test suite pins, as in the main virtualenv
    "$DIR/bin/python" -m pip install -q -c "$ROOT/requirements/test.txt" "$ROOT/host"
    "$DIR/bin/python" -m pip install -q -c "$ROOT/requirements/test.txt" "$ROOT"
    echo "$sum" > "$DIR/.module-sum"
fi
