#!/usr/bin/env bash
# Benchmark: the C++ module against the same class in plain Python and built with
# Cython, on the main virtualenv (3.11), Python 3.7 and 3.13; rewrites docs/performance.md.
#   bash scripts/bench.sh                 full run (several minutes)
#   bash scripts/bench.sh --quick         smoke run on every interpreter from 3.7 up that
#                                         pyenv carries; prints the report instead
#   bash scripts/bench.sh --no-callgrind  without the instruction counts
#   bash scripts/bench.sh --report-only   rewrite the report from the last full run
# Not a test: it fails only when something cannot be built or loaded.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="$ROOT/.venv/bin/python"
bash "$ROOT/scripts/bootstrap.sh" bench
minors="3.7 3.13"
for arg in "$@"; do
    [ "$arg" = --quick ] && minors="3.7 3.8 3.9 3.10 3.11 3.12 3.13"
done
default="$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
for minor in $minors; do
    [ "$minor" = "$default" ] || bash "$ROOT/bench/venv.sh" "$minor"
done
cd "$ROOT"
exec "$PY" bench/run.py --interpreters "$minors" "$@"
