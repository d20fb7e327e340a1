#!/usr/bin/env bash
# The whole test run on a fresh machine or a used one: set-up, the C++ format check, the core
# suite on every CPython from 3.7 up found under pyenv, then the suites on real Spark with Delta,
# in headless Chromium, and the reliability checks. Ends with the interpreter matrix and one
# "N passed, N failed" line.
#
#   scripts/test.sh                  everything (what CI runs)
#   KORVANE_SUITES="core" scripts/test.sh      only some of: format core spark browser reliability dist
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
SUITES=${KORVANE_SUITES:-"format core spark browser reliability dist"}
LOGS=$ROOT/build/test-logs
rm -rf "$LOGS" && mkdir -p "$LOGS"
PYENV_ROOT=${PYENV_ROOT:-$HOME/.pyenv}
failed_suites=()
wants() { [[ " $SUITES " == *" $1 "* ]]; }
# Our own builds turn warnings into errors (set-up, every suite, CI); the shipped build only warns.
export CMAKE_ARGS="${CMAKE_ARGS:+$CMAKE_ARGS }-DKORVANE_WERROR=ON"

# Set-up for the suites picked; all of it when none are picked.
if ! bash scripts/bootstrap.sh ${KORVANE_SUITES:+$SUITES}; then
    echo "set-up failed"
    exit 1
fi
PY=$ROOT/.venv/bin/python
DEFAULT=$("$PY" -c 'import sys; print("%d.%d" % sys.version_info[:2])')

if wants format; then
    echo; echo "==> clang-format check"
    if clang-format --dry-run --Werror src/*.cpp src/*.hpp; then echo "format: clean"
    else failed_suites+=("format"); fi
fi

# One interpreter: its own venv with the test requirements, the host and the plug-in built for
# it, then the core suite. Writes build/test-logs/core-<minor>.{log,xml,status}.
# A fourth argument is passed to pip when the plug-in is built (the generic-path build).
core_run() {
    local minor=$1 python=$2 venv=$3 build=${4:-}
    local log=$LOGS/core-$minor.log
    {
        if [ "$venv" != "$ROOT/.venv" ]; then
            [ -x "$venv/bin/python" ] || "$python" -m venv "$venv"
            { "$venv/bin/python" -m pip install --progress-bar off -q -r requirements/test.txt \
                "$HOST_WHEEL" && "$venv/bin/python" -m pip install --progress-bar off -q $build .; } \
                || { echo setup-failed > "$LOGS/core-$minor.status"; exit 0; }
        fi
        "$venv/bin/python" -m pytest tests -q --ignore=tests/integration --ignore=tests/e2e \
            --ignore=tests/reliability --ignore=tests/dist \
            -m "not spark and not browser and not reliability" \
            --junitxml="$LOGS/core-$minor.xml"
        local rc=$?
        [ $rc = 0 ] && echo passed > "$LOGS/core-$minor.status" \
            || echo failed > "$LOGS/core-$minor.status"
    } > "$log" 2>&1
}

matrix=()
if wants core; then
    echo; echo "==> core suite on every CPython from 3.7 up"
    declare -A pythons=()
    for dir in "$PYENV_ROOT"/versions/3.*; do
        [ -x "$dir/bin/python3" ] || continue
        version=$(basename "$dir")
        minor=${version%.*}
        [[ "$version" =~ ^3\.([0-9]+)\.[0-9]+$ ]] || continue
        (( ${BASH_REMATCH[1]} >= 7 )) || continue
        # the newest patch release of each minor version
        if [ -z "${pythons[$minor]:-}" ] || [ "$(printf '%s\n%s\n' "${pythons[$minor]##*/}" "$version" | sort -V | tail -1)" = "$version" ]; then
            pythons[$minor]=$dir/bin/python3
        fi
    done
    pythons[$DEFAULT]=default
    # The host as a wheel, built once: parallel installs of ./host would share host/build.
    rm -rf "$ROOT/build/host-wheel"
    "$PY" -m pip wheel --progress-bar off -q --no-deps -w "$ROOT/build/host-wheel" ./host \
        > "$LOGS/host-wheel.log" 2>&1 || { cat "$LOGS/host-wheel.log"; failed_suites+=("core host wheel"); }
    HOST_WHEEL=$(ls "$ROOT"/build/host-wheel/*.whl 2>/dev/null | head -1)
    jobs_max=$(( $(nproc) > 4 ? 4 : $(nproc) ))
    for minor in $(printf '%s\n' "${!pythons[@]}" | sort -V); do
        if [ "${pythons[$minor]}" = default ]; then
            core_run "$minor" "$PY" "$ROOT/.venv" &
        else
            core_run "$minor" "${pythons[$minor]}" "$ROOT/.venvs/$minor" &
        fi
        while (( $(jobs -rp | wc -l) >= jobs_max )); do wait -n; done
    done
    # The default interpreter once more, with every lookup cache compiled out (in a build
    # directory of its own, so that the option never reaches another build's CMake cache).
    core_run "$DEFAULT-generic" "$PY" "$ROOT/.venvs/$DEFAULT-generic" \
        "--config-settings=cmake.define.KORVANE_GENERIC=ON \
         --config-settings=build-dir=build/generic-{wheel_tag}" &
    wait
    pythons[$DEFAULT-generic]=generic
    for minor in $(printf '%s\n' "${!pythons[@]}" | sort -V); do
        status=$(cat "$LOGS/core-$minor.status" 2>/dev/null || echo failed)
        label=$minor; [ "$minor" = "$DEFAULT" ] && label="$minor (default)"
        echo "--- $label: $status ($(tail -n 1 "$LOGS/core-$minor.log"))"
        matrix+=("$label → $status")
        if [ "$status" != passed ]; then
            tail -n 40 "$LOGS/core-$minor.log"
            if [ "$minor" = "$DEFAULT" ] || [ "$minor" = 3.7 ] || [ "$minor" = "$DEFAULT-generic" ]; then
                failed_suites+=("core $minor")
            else echo "(CPython $minor failed: reported, not required)"; fi
        fi
    done
    if [ -z "${pythons[3.7]:-}" ]; then
        echo "WARNING: CPython 3.7, the platform's interpreter, was not found under $PYENV_ROOT/versions: it was NOT tested"
        matrix+=("3.7 → not found, NOT tested")
    fi
fi

if wants dist; then
    echo; echo "==> dist: the wheels and the sdist, each installed in a clean venv and tested (scripts/check-dist.sh)"
    KORVANE_JUNIT_DIR=$LOGS bash scripts/check-dist.sh || failed_suites+=("dist")
fi

pytest_suite() {
    local name=$1; shift
    echo; echo "==> $name"
    if "$PY" -m pytest "$@" --junitxml="$LOGS/$name.xml"; then :; else
        local rc=$?
        [ $rc = 5 ] && echo "$name: no tests collected" 
        failed_suites+=("$name")
    fi
}
wants spark && pytest_suite spark tests/integration -q -m "spark"
wants browser && pytest_suite browser tests/e2e -q -m "browser"
if wants reliability; then
    echo; echo "==> reliability checks (scripts/check-reliability.sh)"
    if [ -f scripts/check-reliability.sh ]; then
        KORVANE_JUNIT_DIR=$LOGS bash scripts/check-reliability.sh || failed_suites+=("reliability")
    else
        echo "scripts/check-reliability.sh is missing"; failed_suites+=("reliability")
    fi
fi

echo
[ ${#matrix[@]} -gt 0 ] && echo "matrix: $(IFS='|'; echo "${matrix[*]}" | sed 's/|/ | /g')"
[ ${#failed_suites[@]} -gt 0 ] && echo "failed suites: ${failed_suites[*]}"
"$PY" - "$LOGS" <<'PYEOF'
import glob, sys, xml.etree.ElementTree as ET
passed = failed = skipped = 0
for path in glob.glob(sys.argv[1] + "/*.xml"):
    root = ET.parse(path).getroot()
    for suite in ([root] if root.tag == "testsuite" else root.iter("testsuite")):
        tests = int(suite.get("tests", 0)); bad = int(suite.get("failures", 0)) + int(suite.get("errors", 0))
        skip = int(suite.get("skipped", 0))
        passed += tests - bad - skip; failed += bad; skipped += skip
print("tests: %d passed, %d failed, %d skipped" % (passed, failed, skipped))
PYEOF
[ ${#failed_suites[@]} -eq 0 ]
