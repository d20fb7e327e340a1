#!/usr/bin/env bash
# The whole test run on a fresh machine or a used one: set-up, the C++ format check, the core
# suite on the wheel of every claimed CPython (the interpreter matrix), the sdist, then the suites
# on real Spark with Delta, in headless Chromium, and the reliability checks. A failure on any
# claimed interpreter fails the run. Ends with the matrix and one "N passed, N failed" line.
#
#   scripts/test.sh                  everything (what CI runs)
#   KORVANE_SUITES="core" scripts/test.sh      only some of: format core platform spark browser reliability dist
#   KORVANE_SPARK_WORKERS=3 scripts/test.sh    the Spark suite in 3 worker processes (default 1)
#   KORVANE_TEST_LANES=1 scripts/test.sh       the suites one after another instead of beside the Spark suite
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

lanes=${KORVANE_TEST_LANES:-$([ "$(nproc)" -ge 2 ] && echo 2 || echo 1)}
# Set-up for the suites picked; all of it when none are picked. With two lanes the Spark JVM's
# class archive is made at the head of the Spark suite's lane (below), beside the first suites of
# the other, instead of before them all.
if [ "$lanes" -ge 2 ] && wants spark; then archive_later=(env KORVANE_CDS=0); else archive_later=(); fi
if ! "${archive_later[@]}" bash scripts/bootstrap.sh ${KORVANE_SUITES:+$SUITES}; then
    echo "set-up failed"
    exit 1
fi
took set-up 0
PY=$ROOT/.venv/bin/python

# Each suite's output goes to $LOGS/NAME.log and is shown whole once the suite ends; its exit
# status and time go beside it (NAME.rc, NAME.time), since a lane is a process of its own.
PYTEST_TMP=$ROOT/build/pytest
rm -rf "$PYTEST_TMP" && mkdir -p -m 700 "$PYTEST_TMP"
run_suite() {  # NAME FUNCTION
    local name=$1 start=$SECONDS rc
    "$2" > "$LOGS/$name.log" 2>&1
    rc=$?
    echo "$rc" > "$LOGS/$name.rc"
    echo "$name $((SECONDS - start)) s" > "$LOGS/$name.time"
    # One suite's text at a time: the other lane may end a suite meanwhile.
    { printf '\n==> %s (%s s, exit status %s; log: %s)\n' "$name" "$((SECONDS - start))" "$rc" \
        "${LOGS#$ROOT/}/$name.log"; cat "$LOGS/$name.log"; } | flock "$LOGS/.show" cat
}

suite_format() {
    echo "clang-format check"
    clang-format --dry-run --Werror src/*.cpp src/*.hpp && echo "format: clean"
}
suite_core() {
    echo "one wheel per claimed CPython, each tested in a clean venv (scripts/check-wheels.sh)"
    KORVANE_JUNIT_DIR=$LOGS bash scripts/check-wheels.sh
}
suite_dist() {
    echo "the sdist built, installed by pip and tested (scripts/check-dist.sh)"
    KORVANE_JUNIT_DIR=$LOGS bash scripts/check-dist.sh
}
# pytest_suite NAME ARGS...: each run with a temporary folder of its own, since suites run side by side.
pytest_suite() {
    local name=$1 rc=0; shift
    "$PY" -m pytest "$@" --basetemp="$PYTEST_TMP/$name" --junitxml="$LOGS/$name.xml" || rc=$?
    [ $rc = 5 ] && echo "$name: no tests collected"
    return $rc
}
# The platform's own logic, no JVM: it fails in seconds, before the Spark suite's end.
suite_platform() { pytest_suite platform tests/platform -q; }
# The Spark suite in KORVANE_SPARK_WORKERS worker processes (pytest-xdist; 1: in this one). A module
# stays on one worker, so that what its tests share starts once (tests/integration/conftest.py).
# With two lanes and one worker the Spark suite is split by file: the other lane runs the files of
# SPARK_SIDE_FILES once its own suites are done (about 11 min in, on two cores), in a pytest of its
# own (the spark-side suite), beside the rest. Alone, the Spark suite keeps some 1.1 of two cores
# busy (its tests wait for JVMs that start and stop one at a time), so the two fill each other's
# waits. The side files share no session fixture with the others (an in-process session or a
# Connect server would start twice), and hold little memory: the Spark lane runs the files of
# SPARK_LANE_FIRST first, in that order, so that test_write_sizes' large frames come while the
# other lane builds, not beside the side files' JVMs.
SPARK_SIDE_FILES="test_engine_lifecycle.py test_engine_noise.py test_engine_spare.py test_kill_points.py
    test_paths.py test_tables_cli.py"
SPARK_LANE_FIRST="test_access.py test_cluster.py test_conflicts.py test_connect.py test_demo_cli.py
    test_engine.py test_write_sizes.py"
# Only in the whole run, as measured: with fewer suites in the other lane the side files would
# start at once, beside test_write_sizes (8.9 GB in a trial).
split_spark() {
    local name
    [ "$lanes" -ge 2 ] && [ "$spark_workers" = 1 ] || return 1
    for name in spark platform browser core dist reliability; do wants $name || return 1; done
}
# spark_files lane|side: the files of that part, in their order.
spark_files() {
    local name first=" $(echo $SPARK_LANE_FIRST) " side=" $(echo $SPARK_SIDE_FILES) "
    if [ "$1" = side ]; then
        for name in $SPARK_SIDE_FILES; do echo "tests/integration/$name"; done
        return
    fi
    for name in $SPARK_LANE_FIRST; do echo "tests/integration/$name"; done
    for name in $(cd tests/integration && ls test_*.py); do
        [[ $first == *" $name "* || $side == *" $name "* ]] || echo "tests/integration/$name"
    done
}
# The class archive for the Spark JVMs, once: whichever part of the Spark suite comes first makes
# it, the other waits for that and finds it there.
class_archive_later() {
    if [ ${#archive_later[@]} -gt 0 ]; then
        echo "set-up: the class archive (scripts/setup.d/25-class-archive.sh)"
        flock "$LOGS/.archive" bash scripts/setup.d/25-class-archive.sh
    fi
}
suite_spark() {
    local spark_args=()
    class_archive_later || return 1
    [ "$spark_workers" -gt 1 ] && spark_args=(-n "$spark_workers" --dist loadfile)
    if split_spark; then
        mapfile -t files < <(spark_files lane)
        pytest_suite spark "${files[@]}" -q -m "spark"
    else
        pytest_suite spark tests/integration -q -m "spark" "${spark_args[@]}"
    fi
}
suite_spark-side() {
    class_archive_later || return 1
    mapfile -t files < <(spark_files side)
    KORVANE_SPARK_SIDE_PART=1 KORVANE_CPU_REPORT=$LOGS/spark-side-cpu.txt \
        pytest_suite spark-side "${files[@]}" -q -m "spark"
}
suite_browser() { pytest_suite browser tests/e2e -q -m "browser"; }
suite_reliability() {
    echo "reliability checks (scripts/check-reliability.sh)"
    if [ -f scripts/check-reliability.sh ]; then
        KORVANE_JUNIT_DIR=$LOGS bash scripts/check-reliability.sh
    else
        echo "scripts/check-reliability.sh is missing"; return 1
    fi
}

# Two lanes side by side: the Spark suite, the longest, in one; every other suite one after
# another in the other. The builds and the reliability checks there (CPU-bound, no timing in
# them) run at a lower priority (nice), so that they take the CPU the Spark suite leaves idle
# rather than slow its tests, which wait for JVMs with deadlines; the platform and browser suites,
# which wait with deadlines too, run at the normal one. The browser suite (Chromium, notebook
# servers, an engine: some 3 GB) comes early, while the Spark suite's first modules hold under
# 4 GB; test_write_sizes reaches 6.4 GB, beside builds that need little. The Spark files of the
# other lane come last there (spark-side, above). One worker per part: two workers of the whole
# suite held 9 GB within minutes. One lane, in the order below, with KORVANE_TEST_LANES=1 or on
# one core.
nice_level=${KORVANE_SIDE_NICE:-10}
SIDE="format platform browser core dist reliability"
split_spark && SIDE+=" spark-side"
side_lane() {
    local name
    for name in $SIDE; do
        [ $name = spark-side ] || wants $name || continue
        case $name in
            format | core | dist | reliability)
                ( renice -n "$nice_level" -p $BASHPID > /dev/null; run_suite $name suite_$name ) ;;
            *) run_suite $name suite_$name ;;
        esac
    done
    return 0
}
if [ "$lanes" -ge 2 ] && wants spark; then
    echo; echo "==> spark$([ "$spark_workers" -gt 1 ] && echo " ($spark_workers workers)") in one lane; $(for n in $SIDE; do [ $n = spark-side ] || wants $n && echo $n; done | paste -sd ' ') in the other (logs: ${LOGS#$ROOT/}/NAME.log)"
    run_suite spark suite_spark &
    side_lane &
    wait
else
    side_lane
    wants spark && run_suite spark suite_spark
fi
for name in format core dist platform spark spark-side browser reliability; do
    if [ $name = spark-side ]; then split_spark || continue; else wants $name || continue; fi
    [ -f "$LOGS/$name.time" ] && times+=("$(cat "$LOGS/$name.time")")
    [ "$(cat "$LOGS/$name.rc" 2>/dev/null)" = 0 ] || failed_suites+=("$name")
done
took "all" 0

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
