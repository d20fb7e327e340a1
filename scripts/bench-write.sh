#!/usr/bin/env bash
# Write benchmark: pandas frames of 10^4 to 10^7 rows into Delta tables through the plug-in's line
# in a warm embedded session, beside delta-rs and plain Parquet. Not a test; CI does not run it.
#   bash scripts/bench-write.sh              full run (about half an hour; the 10^7 rows dominate)
#   bash scripts/bench-write.sh --quick      smoke run with small frames
#   bash scripts/bench-write.sh --sizes 1000000 --skip starts,settings,arrow,repeated,too_large
# Report and raw figures: build/bench-write/report.md and results.json.
set -euo pipefail
ROOT="$(cd "$(dirname "$0")/.." && pwd)"
PY="$ROOT/.venv/bin/python"
bash "$ROOT/scripts/bootstrap.sh" demo bench-write
cd "$ROOT"
exec "$PY" bench/write_bench.py "$@"
