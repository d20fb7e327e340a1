#!/usr/bin/env bash
# purposes: browser
# Browser round trip: Debian's Chromium, and Voila + Playwright (Python) in the main virtualenv.
# Playwright's own browser download is not used; the tests start the chromium found on PATH
# (or the one named by MELVARO_CHROMIUM). Idempotent; fast when everything is already there.
set -euo pipefail
ROOT="${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
VENV="${VENV:-$ROOT/.venv}"
PY="${PY:-$VENV/bin/python}"
REQ="$ROOT/requirements/browser.txt"

source "$(dirname "${BASH_SOURCE[0]}")/../lib/apt.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/pip.sh"
apt_ensure chromium fonts-dejavu-core

if [ ! -x "$PY" ]; then
    echo "30-browser: no virtualenv at $VENV" >&2
    exit 1
fi
stamp="$VENV/.korvane-browser.stamp"
if ! stamp_matches "$stamp" "$(files_hash "$REQ")"; then
    pip_install -r "$REQ"
    stamp_write "$stamp" "$(files_hash "$REQ")"
fi
