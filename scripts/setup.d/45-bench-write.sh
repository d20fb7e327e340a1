#!/usr/bin/env bash
# purposes: bench-write
# The write benchmark's own packages (delta-rs and its peers), into the main virtualenv; the main
# job does not need them. Idempotent; fast when already done.
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
VENV="${VENV:-$ROOT/.venv}"
PY="${PY:-$VENV/bin/python}"
REQ="$ROOT/requirements/bench-write.txt"

source "$(dirname "${BASH_SOURCE[0]}")/../lib/pip.sh"
stamp="$VENV/.korvane-bench-write.stamp"
if ! stamp_matches "$stamp" "$(files_hash "$REQ")"; then
    pip_install -r "$REQ"
    stamp_write "$stamp" "$(files_hash "$REQ")"
fi
