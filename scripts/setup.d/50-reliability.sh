#!/usr/bin/env bash
# purposes: reliability
# Tools for the reliability checks: a debug CPython (total refcount), the sanitizer
# runtimes, valgrind, and the Python packages of requirements/reliability.txt.
# Idempotent; fast when everything is already there.
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
VENV="${VENV:-$ROOT/.venv}"
PY="${PY:-$VENV/bin/python}"
REQ="$ROOT/requirements/reliability.txt"

source "$(dirname "${BASH_SOURCE[0]}")/../lib/apt.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/pip.sh"
apt_ensure python3.11-dbg libpython3.11-dbg python3.11-venv libasan8 libubsan1 valgrind

# Test-only packages into the main virtualenv.
if [ -x "$PY" ] && ! stamp_matches "$VENV/.korvane-reliability.stamp" "$(files_hash "$REQ")"; then
    pip_install -r "$REQ"
    stamp_write "$VENV/.korvane-reliability.stamp" "$(files_hash "$REQ")"
fi

# The debug interpreter's own virtualenv; the packages and the module (built against this
# interpreter's headers) are installed into it by scripts/check-reliability.sh.
DBG="$ROOT/.venvs/dbg"
if [ ! -x "$DBG/bin/python" ]; then
    python3.11-dbg -m venv "$DBG"
fi
"$DBG/bin/python" -c 'import sys; assert hasattr(sys, "gettotalrefcount"), "not a debug build"'
# Debian's bundled pip is too old for --config-settings (-C), which the builds pass.
"$DBG/bin/python" -m pip install -q --disable-pip-version-check "pip>=23.1"
