#!/usr/bin/env bash
# One more interpreter for the benchmark:  bench/venv.sh MINOR  (3.7, 3.13, ...)
# makes .venvs/bench-MINOR with the host, ipywidgets, Cython and the C++ module built
# for it. The module is rebuilt when its sources change. Without that interpreter the
# benchmark runs without it.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
MINOR="$1"
DIR="$ROOT/.venvs/bench-$MINOR"

py=""
root="${PYENV_ROOT:-$HOME/.pyenv}"
command -v pyenv >/dev/null 2>&1 && root="$(pyenv root)"
for cand in "$root"/versions/"$MINOR".*/bin/python"$MINOR"; do
    [ -x "$cand" ] && py="$cand"
done
if [ -z "$py" ] && command -v "python$MINOR" >/dev/null 2>&1; then
    py="$(command -v "python$MINOR")"
fi
if [ -z "$py" ]; then
    echo "bench: no Python $MINOR found; it is not measured" >&2
    exit 0
fi

if [ ! -x "$DIR/bin/python" ]; then
    "$py" -m venv "$DIR"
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
