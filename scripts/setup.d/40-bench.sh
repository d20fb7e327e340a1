#!/usr/bin/env bash
# purposes: bench
# Benchmark tools: Cython for the compiled baseline (into the main virtualenv) and
# valgrind for the instruction counts. The 3.7 benchmark virtualenv is made by
# scripts/bench.sh itself, on first use. Idempotent; fast when already done.
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
VENV="${VENV:-$ROOT/.venv}"
PY="${PY:-$VENV/bin/python}"
REQ="$ROOT/requirements/bench.txt"

source "$(dirname "${BASH_SOURCE[0]}")/../lib/apt.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/pip.sh"
command -v valgrind >/dev/null 2>&1 || apt_ensure valgrind

if [ -x "$PY" ]; then
    stamp="$VENV/.korvane-bench.stamp"
    if ! stamp_matches "$stamp" "$(files_hash "$REQ")"; then
        pip_install -r "$REQ"
        stamp_write "$stamp" "$(files_hash "$REQ")"
    fi
fi
