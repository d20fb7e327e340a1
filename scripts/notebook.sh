#!/usr/bin/env bash
# The example notebook (examples/write_to_table.ipynb) in JupyterLab, on the embedded Spark with
# Delta Lake: sets up what it needs (the main job's set-up, and JupyterLab), then starts JupyterLab
# on 127.0.0.1 with the notebook open. Stop it with Ctrl-C.
#
#   scripts/notebook.sh [JUPYTERLAB OPTIONS]      e.g. --port 8890 --no-browser
#
# KORVANE_SKIP_SETUP=1 skips the set-up; KORVANE_HOME is the warehouse the notebook writes to.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
case "${1:-}" in
    -h | --help)
        sed -n '2,9s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
        exit 0
        ;;
esac
if [ "${KORVANE_SKIP_SETUP:-0}" != 1 ]; then
    # Only what is not installed yet is named (pyspark: the stamp of setup.d/20-spark.sh).
    todo=""
    [ -f "$ROOT/.venv/.korvane-spark.sha256" ] || todo="Spark, about 450 MB"
    [ -x "$ROOT/.venv/bin/jupyter-lab" ] || todo="${todo:+$todo, and }JupyterLab"
    echo "==> set-up for the notebook${todo:+ (this run downloads $todo)}"
    bash "$ROOT/scripts/bootstrap.sh" notebook
    echo
fi
cd "$ROOT"
extra=()
if [ "$(id -u)" -eq 0 ]; then
    # JupyterLab refuses root unless told; it listens on 127.0.0.1 only, behind its token.
    echo "    (running as root: JupyterLab is started with --allow-root)"
    extra+=(--allow-root)
fi
echo "==> JupyterLab with examples/write_to_table.ipynb (Ctrl-C stops it)"
exec "$ROOT/.venv/bin/jupyter-lab" --ServerApp.ip=127.0.0.1 "${extra[@]}" "$@" \
    examples/write_to_table.ipynb
