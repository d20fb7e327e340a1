#!/usr/bin/env bash
# The main job: set everything up (first time: virtual environment, packages, Delta jars, the build),
# then write a data frame through the plug-in to a Delta table on the embedded Spark, print the
# generated line and read the table back.
#
#   scripts/demo.sh [--table NAME] [--database DB [--create-database]] [--overwrite]
#                   [--overwrite-schema] [--csv FILE] [--warehouse DIR] [--master URL]
#
# Exit status: 0 written, 1 the write failed (the plug-in's notification is printed), 2 the names
# were refused. KORVANE_SKIP_SETUP=1 skips the set-up step when it is known to be done.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
if [ "${KORVANE_SKIP_SETUP:-0}" != 1 ]; then
    echo "==> set-up (the first run downloads Spark, about 450 MB, and builds the plug-in)"
    bash "$ROOT/scripts/bootstrap.sh"
fi
echo
echo "==> the plug-in on embedded Spark with Delta Lake"
exec "$ROOT/.venv/bin/python" -m korvane_local.demo "$@"
