#!/usr/bin/env bash
# purposes: notebook
# JupyterLab in the main virtualenv, for scripts/notebook.sh. Idempotent; fast when already done.
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
VENV="${VENV:-$ROOT/.venv}"
PY="${PY:-$VENV/bin/python}"
REQ="$ROOT/requirements/notebook.txt"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/pip.sh"

stamp="$VENV/.korvane-notebook.stamp"
if ! stamp_matches "$stamp" "$(files_hash "$REQ")" || [ ! -x "$VENV/bin/jupyter-lab" ]; then
    pip_install -r "$REQ"
    stamp_write "$stamp" "$(files_hash "$REQ")"
else
    echo "    notebook: JupyterLab already installed"
fi
