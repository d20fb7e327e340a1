#!/usr/bin/env bash
# purposes: spark browser
# The Spark JVM's class archive, made once per JDK and Spark before the suites' first JVM starts
# (scripts/lib/class_archive.py). Fast when it is already there.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
VENV=${VENV:-$ROOT/.venv}
PY=${PY:-$VENV/bin/python}
"$PY" "$ROOT/scripts/lib/class_archive.py"
