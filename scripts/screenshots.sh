#!/usr/bin/env bash
# Screenshots of the form in a real browser: runs the browser round trip (tests/e2e), which
# opens examples/browser_roundtrip.ipynb in Voila and in JupyterLab (Light and Dark) on
# 127.0.0.1 and drives it in headless Chromium, saving one PNG per state and front end
# (voila-*, lab-light-*, lab-dark-*). Needs the set-up of scripts/bootstrap.sh.
#
#   scripts/screenshots.sh                 PNGs into build/screenshots/
#   MELVARO_SCREENSHOTS=DIR scripts/screenshots.sh
#   scripts/screenshots.sh -k lab-dark     extra arguments go to pytest
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY=${PY:-$ROOT/.venv/bin/python}
export MELVARO_SCREENSHOTS=${MELVARO_SCREENSHOTS:-$ROOT/build/screenshots}
mkdir -p "$MELVARO_SCREENSHOTS"
rm -f "$MELVARO_SCREENSHOTS"/*.png "$MELVARO_SCREENSHOTS"/contrast.jsonl
cd "$ROOT"
"$PY" -m pytest tests/e2e -q -m browser "$@"
status=$?
echo
echo "screenshots in $MELVARO_SCREENSHOTS:"
ls -1 "$MELVARO_SCREENSHOTS"/*.png 2>/dev/null || echo "  (none)"
exit $status
