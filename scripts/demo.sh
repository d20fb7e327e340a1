#!/usr/bin/env bash
# The main job: set up what it needs (the first time: virtual environment, pyspark, the Delta jars,
# the host and the plug-in build), then write a data frame through the plug-in to a Delta table on
# the embedded Spark, print the generated line and read the table back.
#
#   scripts/demo.sh [--table NAME] [--database DB [--create-database]] [--overwrite]
#                   [--overwrite-schema] [--csv FILE] [--warehouse DIR] [--master URL]
#                   [--remote sc://HOST:PORT]
#
# Exit status: 0 written; 1 the write failed, or Spark did not start; 2 a usage error or a bad
# input; 3 the plug-in refused the names; 130 interrupted (Ctrl-C). KORVANE_SKIP_SETUP=1 skips
# the set-up.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
PY=$ROOT/.venv/bin/python
if [ "${KORVANE_SKIP_SETUP:-0}" != 1 ]; then
    # --help and mistakes in the arguments answer at once, before any set-up: the job's own
    # checks, run by any Python 3 without the packages (status 99 means "go on").
    pre=$PY
    [ -x "$pre" ] || pre=$(command -v python3 || true)
    if [ -n "$pre" ]; then
        status=0
        KORVANE_DEMO_ARGS_ONLY=1 PYTHONPATH="$ROOT/platform${PYTHONPATH:+:$PYTHONPATH}" \
            "$pre" -m korvane_local.demo "$@" || status=$?
        [ $status = 99 ] || exit $status
    fi
    # The download is named only while pyspark is not installed (the stamp of setup.d/20-spark.sh).
    first=""
    [ -f "$ROOT/.venv/.korvane-spark.sha256" ] \
        || first=" (the first run downloads Spark, about 450 MB, and builds the plug-in)"
    echo "==> set-up for the main job$first"
    bash "$ROOT/scripts/bootstrap.sh" demo
    echo
fi
echo "==> the plug-in on embedded Spark with Delta Lake"
exec "$PY" -m korvane_local.demo "$@"
