#!/usr/bin/env bash
# Benchmark: the C++ module against the same class in plain Python (bench/baseline/) and built
# with Cython 3, on every claimed CPython (the main virtualenv, and .venvs/bench-MINOR for the
# others); rewrites docs/performance.md.
#   bash scripts/bench.sh                 full run (about 15 minutes)
#   bash scripts/bench.sh --quick         smoke run; prints the report instead
#   bash scripts/bench.sh --no-callgrind  without the instruction counts
#   bash scripts/bench.sh --report-only   rewrite the report from the last full run
#   bash scripts/bench.sh --jobs 4        four interpreters at a time
# Not a test: it fails only when something cannot be built or loaded.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
PY="$ROOT/.venv/bin/python"
source "$ROOT/scripts/lib/pythons.sh"
bash "$ROOT/scripts/bootstrap.sh" bench
minors=$(claimed_minors | tr '\n' ' ')
default="$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')"
for minor in $minors; do
    [ "$minor" = "$default" ] || bash "$ROOT/bench/venv.sh" "$minor"
done
cd "$ROOT"
exec "$PY" bench/run.py --interpreters "$minors" "$@"
