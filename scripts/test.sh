#!/usr/bin/env bash
# The whole test run on a fresh machine or a used one: set-up, the C++ format check, the core
# suite on the wheel of every claimed CPython (the interpreter matrix), the sdist, then the suites
# on real Spark with Delta, in headless Chromium, and the reliability checks. A failure on any
# claimed interpreter fails the run. Ends with the matrix and one "N passed, N failed" line.
#
#   scripts/test.sh                  everything (what CI runs)
#   KORVANE_SUITES="core" scripts/test.sh      only some of: format core platform spark browser reliability dist
#   KORVANE_SPARK_WORKERS=3 scripts/test.sh    the Spark suite in 3 worker processes (default 1)
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
SUITES=${KORVANE_SUITES:-"format core platform spark browser reliability dist"}
spark_workers=${KORVANE_SPARK_WORKERS:-1}
if ! [[ $spark_workers =~ ^[1-9][0-9]*$ ]]; then
    echo "KORVANE_SPARK_WORKERS must be a whole number from 1 up, not '$spark_workers'" >&2
    exit 2
fi
LOGS=$ROOT/build/test-logs
rm -rf "$LOGS" && mkdir -p "$LOGS"
failed_suites=()
times=()
# took NAME START: the wall time of a step since START (a value of $SECONDS), for the last line.
took() { times+=("$1 $((SECONDS - $2)) s"); }
wants() { [[ " $SUITES " == *" $1 "* ]]; }
# Engines that the suites start stop by themselves soon after their last session, should a
# suite's own teardown miss one; the suites stop theirs.
export KORVANE_ENGINE_IDLE_TIMEOUT=${KORVANE_ENGINE_IDLE_TIMEOUT:-120s}
# The suites' JVMs start with the client compiler alone and the serial collector: their subject
# is not the JVM's speed, and that takes a quarter off the Spark suite's time on two cores. The
# tests that measure the heap start theirs as a user's would (KORVANE_JVM_QUICK=0).
export KORVANE_JVM_QUICK=${KORVANE_JVM_QUICK:-1}
# Our own builds turn warnings into errors (set-up, every suite, CI); the shipped build only warns.
export CMAKE_ARGS="${CMAKE_ARGS:+$CMAKE_ARGS }-DKORVANE_WERROR=ON"

# Set-up for the suites picked; all of it when none are picked.
if ! bash scripts/bootstrap.sh ${KORVANE_SUITES:+$SUITES}; then
    echo "set-up failed"
    exit 1
fi
took set-up 0
PY=$ROOT/.venv/bin/python

if wants format; then
    start=$SECONDS
    echo; echo "==> clang-format check"
    if clang-format --dry-run --Werror src/*.cpp src/*.hpp; then echo "format: clean"
    else failed_suites+=("format"); fi
    took format $start
fi

if wants core; then
    start=$SECONDS
    echo; echo "==> core: one wheel per claimed CPython, each tested in a clean venv (scripts/check-wheels.sh)"
    if KORVANE_JUNIT_DIR=$LOGS bash scripts/check-wheels.sh; then :; else failed_suites+=("core"); fi
    took core $start
fi

if wants dist; then
    start=$SECONDS
    echo; echo "==> dist: the sdist built, installed by pip and tested (scripts/check-dist.sh)"
    KORVANE_JUNIT_DIR=$LOGS bash scripts/check-dist.sh || failed_suites+=("dist")
    took dist $start
fi

pytest_suite() {
    local name=$1 start=$SECONDS; shift
    echo; echo "==> $name"
    if "$PY" -m pytest "$@" --junitxml="$LOGS/$name.xml"; then :; else
        local rc=$?
        [ $rc = 5 ] && echo "$name: no tests collected" 
        failed_suites+=("$name")
    fi
    took "$name" $start
}
# The platform's own logic, no JVM: it fails in seconds, before the Spark suite's half hour.
wants platform && pytest_suite platform tests/platform -q
# The Spark suite in KORVANE_SPARK_WORKERS worker processes (pytest-xdist; 1: in this one). A module
# stays on one worker, so that what its tests share starts once (tests/integration/conftest.py).
spark_args=()
[ "$spark_workers" -gt 1 ] && spark_args=(-n "$spark_workers" --dist loadfile)
wants spark && pytest_suite spark tests/integration -q -m "spark" "${spark_args[@]}"
wants browser && pytest_suite browser tests/e2e -q -m "browser"
if wants reliability; then
    start=$SECONDS
    echo; echo "==> reliability checks (scripts/check-reliability.sh)"
    if [ -f scripts/check-reliability.sh ]; then
        KORVANE_JUNIT_DIR=$LOGS bash scripts/check-reliability.sh || failed_suites+=("reliability")
    else
        echo "scripts/check-reliability.sh is missing"; failed_suites+=("reliability")
    fi
    took reliability $start
fi

echo
if wants core; then
    echo "matrix: $(for f in "$ROOT"/build/dist/logs/check-3.*.status; do m=${f##*/check-}; m=${m%.status}; echo "$m $(cat "$f")"; done | sort -V | paste -sd '|' | sed 's/|/ | /g')"
fi
echo "times: $(printf '%s\n' "${times[@]}" | paste -sd '|' | sed 's/|/ | /g')"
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
