#!/usr/bin/env bash
# Set-up on a fresh machine, for the purposes named (default: all):
#
#   scripts/bootstrap.sh [PURPOSE...]
#
#   demo         the main job: .venv with the substitute host and the plug-in, pyspark, Delta jars
#   notebook     the example notebook in JupyterLab: demo, and JupyterLab
#   core         the core test suite: .venv with the test requirements, the host and the plug-in
#   format       clang-format
#   spark        the integration suite: core and what demo sets up
#   platform     the platform's fast tests (no JVM starts): what spark sets up
#   browser      the browser round trip: spark, and Chromium, Voila, Playwright
#   bench        the benchmark tools (Cython, valgrind)
#   reliability  the reliability checks (debug CPython, sanitizers, valgrind, hypothesis)
#   dist         the distribution check (it makes its own virtual environments)
#   all          all of them (what scripts/test.sh sets up)
#
# First the virtual environment (.venv, Python 3.11 by default), the host and the plug-in build,
# then each scripts/setup.d/*.sh whose line "# purposes: ..." names one of the purposes asked for
# (a script without that line runs for "all" only). Idempotent: a second run only redoes what
# changed. KORVANE_CORE_ONLY=1 stops after the plug-in build.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=${VENV:-$ROOT/.venv}
BASE_PYTHON=${BASE_PYTHON:-python3}
export ROOT VENV PY="$VENV/bin/python"

# The fixed purposes, and whatever a set-up script declares.
KNOWN="demo notebook core format spark platform browser bench reliability dist all"
KNOWN=$(printf '%s\n' $KNOWN $(sed -n 's/^# purposes: *//p' "$ROOT"/scripts/setup.d/*.sh 2>/dev/null) \
    | awk '!seen[$0]++' | tr '\n' ' ')
purposes=" ${*:-all} "
for purpose in $purposes; do
    if [[ " $KNOWN " != *" $purpose "* ]]; then
        echo "bootstrap.sh: unknown purpose '$purpose'; one or more of: $KNOWN" >&2
        exit 2
    fi
done
# What each purpose includes besides itself.
[[ $purposes == *" notebook "* ]] && purposes+="demo "
[[ $purposes == *" browser "* ]] && purposes+="spark "
[[ $purposes == *" platform "* ]] && purposes+="spark "
[[ $purposes == *" spark "* ]] && purposes+="core demo "
wants() { [[ $purposes == *" all "* || $purposes == *" $1 "* ]]; }
# Python packages and the plug-in are needed by everything but the format check alone.
needs_venv=0
for purpose in $purposes; do [ "$purpose" = format ] || needs_venv=1; done

step() { printf '\n==> %s\n' "$*"; }
source "$ROOT/scripts/lib/pip.sh"

# State shared by the steps of this run (apt updates its lists once).
KORVANE_SETUP_STATE=$(mktemp -d)
export KORVANE_SETUP_STATE
trap 'rm -rf "$KORVANE_SETUP_STATE"' EXIT

if [ $needs_venv = 1 ]; then
    if [ ! -x "$PY" ]; then
        if ! command -v "$BASE_PYTHON" >/dev/null 2>&1; then
            echo "set-up: '$BASE_PYTHON' not found; Python 3.10 or newer with its venv module is needed" >&2
            exit 1
        fi
        step "creating the virtual environment $VENV ($("$BASE_PYTHON" --version 2>&1))"
        if ! "$BASE_PYTHON" -m venv "$VENV"; then
            echo "set-up: '$BASE_PYTHON -m venv' failed; on Debian: apt-get install python3-venv" >&2
            rm -rf "$VENV"
            exit 1
        fi
    fi
    # The test requirements for the test suites; the main job only takes their ipywidgets pin.
    base=tests
    if ! wants all; then
        base=demo
        for purpose in $purposes; do
            case $purpose in demo | notebook | format | bench | bench-write) ;; *) base=tests ;; esac
        done
    fi
    if [ $base = tests ]; then requirements=(-r "$ROOT/requirements/test.txt")
    else requirements=(-c "$ROOT/requirements/test.txt"); fi
    stamp="$VENV/.korvane-base.stamp"
    hash=$( (cat "$ROOT/requirements/test.txt" "$ROOT/pyproject.toml" "$ROOT/CMakeLists.txt" \
        "$ROOT/host/pyproject.toml"; find "$ROOT/host/melvaro" "$ROOT/src" -type f \
        \( -name '*.py' -o -name '*.cpp' -o -name '*.hpp' \) -print0 | LC_ALL=C sort -z \
        | xargs -0 cat) | sha256sum | cut -d' ' -f1)
    plugin=melvaro.transformation_plugins.korvane_write_to_database_table
    # What the test set-up installed also covers the main job.
    if { stamp_matches "$stamp" "$base $hash" || stamp_matches "$stamp" "tests $hash"; } \
        && "$PY" -c "import $plugin" 2>/dev/null; then
        step "the substitute host and the plug-in are installed and up to date"
    else
        step "installing the substitute host and building the plug-in (CMake through scikit-build-core)"
        pip_install "${requirements[@]}" "$ROOT/host"
        pip_install "$ROOT"
        stamp_write "$stamp" "$base $hash"
    fi
fi

if [ "${KORVANE_CORE_ONLY:-0}" != 1 ]; then
    for script in "$ROOT"/scripts/setup.d/*.sh; do
        [ -e "$script" ] || continue
        serves=$(sed -n 's/^# purposes: *//p' "$script" | head -n 1)
        run=0
        if [[ $purposes == *" all "* ]]; then run=1; fi
        for purpose in $serves; do wants "$purpose" && run=1; done
        [ $run = 1 ] || continue
        step "setup: $(basename "$script")"
        bash "$script"
    done
fi
step "set-up done"
