#!/usr/bin/env bash
# Sets up everything on a fresh machine: the virtual environment (.venv, Python 3.11 by default),
# the Python packages, the substitute host, the plug-in build, then every scripts/setup.d/*.sh
# (Spark and Delta jars, the browser, the benchmark and reliability tools).
# Idempotent: a second run only rebuilds what changed.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${VENV:-$ROOT/.venv}
BASE_PYTHON=${BASE_PYTHON:-python3}
export ROOT VENV PY="$VENV/bin/python"

step() { printf '\n==> %s\n' "$*"; }

if [ ! -x "$PY" ]; then
    step "creating the virtual environment $VENV ($("$BASE_PYTHON" --version))"
    "$BASE_PYTHON" -m venv "$VENV"
fi
step "installing the test requirements and the substitute host"
"$PY" -m pip install --progress-bar off -q -r "$ROOT/requirements/test.txt" "$ROOT/host"
step "building and installing the plug-in (CMake through scikit-build-core)"
"$PY" -m pip install --progress-bar off -q "$ROOT"

if [ "${KORVANE_CORE_ONLY:-0}" != 1 ]; then
    for script in "$ROOT"/scripts/setup.d/*.sh; do
        [ -e "$script" ] || continue
        step "setup: $(basename "$script")"
        bash "$script"
    done
fi
step "set-up done"
