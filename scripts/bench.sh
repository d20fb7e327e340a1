#!/usr/bin/env bash
# Benchmark: the C++ module against the same class in plain Python and built with
# Cython, on the main virtualenv (3.11) and on Python 3.7; rewrites docs/performance.md.
#   bash scripts/bench.sh                 full run (a few minutes)
#   bash scripts/bench.sh --quick         smoke run, prints the report instead
#   bash scripts/bench.sh --no-callgrind  without the instruction counts
#   bash scripts/bench.sh --report-only   rewrite the report from the last full run
# Not a test: it fails only when something cannot be built or loaded.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PY="$ROOT/.venv/bin/python"
if [ ! -x "$PY" ]; then
    echo "bench: no .venv; run bash scripts/bootstrap.sh first" >&2
    exit 1
fi
ROOT="$ROOT" VENV="$ROOT/.venv" PY="$PY" bash "$ROOT/scripts/setup.d/40-bench.sh"
bash "$ROOT/bench/venv37.sh"
cd "$ROOT"
exec "$PY" bench/run.py "$@"
