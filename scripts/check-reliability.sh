#!/usr/bin/env bash
# The reliability checks, all of them (a few minutes):
#   1. reference leaks: the module built against Debian's debug CPython, every path in a loop
#      with warm-up and measured rounds (reliability/refleak.py); then the regular suite on
#      that interpreter under -X dev;
#   2. memory growth: 100,000 calls of each method on the normal interpreter (RSS, tracemalloc);
#   3. property and lifetime tests (tests/reliability, hypothesis profile "thorough");
#   4. the regular suite with the module built with AddressSanitizer + UndefinedBehaviorSanitizer;
#   5. valgrind memcheck over every path;
# The hostile hosts (reliability/hostile.py) run in steps 1, 3 and 4 through
# tests/reliability/test_hostile.py, and on the wheel of every claimed CPython in the interpreter
# matrix (scripts/check-wheels.sh).
# Needs scripts/bootstrap.sh to have run (.venv with the plug-in). Logs and JSON figures go to
# build/reliability/; with KORVANE_JUNIT_DIR set, JUnit files go there too.
#   RELIABILITY_STEPS="refleak debug-suite memgrowth properties asan valgrind"  to run only some
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
VENV=${VENV:-$ROOT/.venv}
PY=$VENV/bin/python
OUT=$ROOT/build/reliability
JUNIT=${KORVANE_JUNIT_DIR:-$OUT/junit}
STEPS=${RELIABILITY_STEPS:-"refleak debug-suite memgrowth properties asan valgrind"}
PLUGIN=melvaro.transformation_plugins.korvane_write_to_database_table
mkdir -p "$OUT" "$JUNIT" "$OUT/pytest"
export PIP_PROGRESS_BAR=off PIP_DISABLE_PIP_VERSION_CHECK=1

passed=0; failed=0; failures=()
wants() { [[ " $STEPS " == *" $1 "* ]]; }
step() { printf '\n==> %s\n' "$*"; }
result() {  # name rc: kept in $OUT/steps for the count at the end (the lanes are processes)
    echo "$2" > "$OUT/steps/$1.status"
    if [ "$2" = 0 ]; then echo "reliability step $1: ok"; else echo "reliability step $1: FAILED (rc $2)"; fi
}

if ! "$PY" -c "import $PLUGIN" 2>/dev/null; then
    echo "the plug-in is not installed in $VENV: run scripts/bootstrap.sh first"
    exit 1
fi
step "set-up (scripts/bootstrap.sh reliability)"
VENV=$VENV bash scripts/bootstrap.sh reliability > "$OUT/setup.log" 2>&1 \
    || { tail -n 30 "$OUT/setup.log"; exit 1; }

# Installs the host and the plug-in into a venv, the plug-in built with extra CMake settings.
build_into() {  # venv build-dir config-settings...
    local venv=$1 build=$2; shift 2
    "$venv/bin/python" -m pip install -q -r requirements/test.txt -r requirements/reliability.txt ./host &&
    "$venv/bin/python" -m pip install -q --no-deps --force-reinstall -C build-dir="$build" "$@" .
}

DBG=$ROOT/.venvs/dbg
dbg_built=
# Debian's debug headers are symlinks into the release ones; GCC resolves a system header to
# its real path, and Python.h would then include the release pyconfig.h (no Py_DEBUG).
# -fno-canonical-system-headers keeps the debug directory; refleak.py checks the result.
build_dbg() {
    [ -n "$dbg_built" ] && return "$dbg_built"
    build_into "$DBG" "$OUT/build-dbg" -C cmake.build-type=Debug \
        -C cmake.define.CMAKE_CXX_FLAGS=-fno-canonical-system-headers > "$OUT/build-dbg.log" 2>&1
    dbg_built=$?
    [ "$dbg_built" = 0 ] || tail -30 "$OUT/build-dbg.log"
    return "$dbg_built"
}

# Each step as a function; each ends by calling result.
step_refleak() {
    step "reference leaks on the debug interpreter"
    if build_dbg; then
        "$DBG/bin/python" -m reliability.refleak --json "$OUT/refleak.json" \
            --junit "$JUNIT/reliability-refleak.xml" 2>&1 | tee "$OUT/refleak.log"
        result refleak "${PIPESTATUS[0]}"
    else
        result refleak 1
    fi
}

step_debug_suite() {
    step "regular suite on the debug interpreter under -X dev (CPython's own refcount and GC assertions)"
    if build_dbg; then
        "$DBG/bin/python" -X dev -m pytest tests -q -m "not spark and not browser" \
            --ignore=tests/integration --ignore=tests/e2e --ignore=tests/platform --basetemp="$OUT/pytest/debug-suite" \
            --junitxml="$JUNIT/reliability-debug-suite.xml" \
            > "$OUT/debug-suite.log" 2>&1
        rc=$?
        tail -3 "$OUT/debug-suite.log"
    else
        rc=1
    fi
    result debug-suite $rc
}

step_memgrowth() {
    step "memory growth over 100,000 calls of each method"
    "$PY" -m reliability.memgrowth --json "$OUT/memgrowth.json" \
        --junit "$JUNIT/reliability-memgrowth.xml" 2>&1 | tee "$OUT/memgrowth.log"
    result memgrowth "${PIPESTATUS[0]}"
}

step_properties() {
    step "property and lifetime tests (hypothesis profile thorough)"
    HYPOTHESIS_PROFILE=thorough "$PY" -m pytest tests/reliability -q \
        --hypothesis-show-statistics --basetemp="$OUT/pytest/properties" --junitxml="$JUNIT/reliability-properties.xml" \
        > "$OUT/properties.log" 2>&1
    rc=$?
    grep -E '^tests/|passing,|[0-9]+ (passed|failed)' "$OUT/properties.log" | sed 's/^  *- /    /'
    [ $rc = 0 ] || tail -60 "$OUT/properties.log"
    result properties $rc
}

step_asan() {
    step "regular suite with AddressSanitizer + UndefinedBehaviorSanitizer"
    ASAN_VENV=$ROOT/.venvs/asan
    if [ ! -x "$ASAN_VENV/bin/python" ]; then
        "$("$PY" -c 'import sys; print(sys._base_executable)')" -m venv "$ASAN_VENV"
        "$ASAN_VENV/bin/python" -m pip install -q "pip>=23.1"  # for --config-settings
    fi
    LOGS=$OUT/sanitizer-logs
    rm -rf "$LOGS"; mkdir -p "$LOGS"
    export_sanitizers() {
        export LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libubsan.so)"
        # CPython leaks by design at exit; every other report stops the process.
        # The paths quoted: the sanitizers' option parser splits on spaces too.
        export ASAN_OPTIONS="detect_leaks=0:halt_on_error=1:abort_on_error=1:log_path='$LOGS/asan'"
        export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path='$LOGS/ubsan'"
        # Objects through malloc, so that ASan sees every use of a freed or overrun object.
        export PYTHONMALLOC=malloc
    }
    rc=0
    build_into "$ASAN_VENV" "$OUT/build-asan" -C cmake.build-type=Debug \
        -C cmake.define.KORVANE_SANITIZE=ON > "$OUT/build-asan.log" 2>&1 || { tail -30 "$OUT/build-asan.log"; rc=1; }
    if [ $rc = 0 ]; then
        # The canary: an instrumented overrun must be reported, or the set-up checks nothing.
        printf '#include <stdlib.h>\nint overrun(void){char*p=malloc(8);int r=p[8];free(p);return r;}\n' \
            > "$OUT/canary.c"
        gcc -shared -fPIC -fsanitize=address -o "$OUT/canary.so" "$OUT/canary.c"
        ( export_sanitizers; "$ASAN_VENV/bin/python" -c \
            "import ctypes,sys; ctypes.CDLL(sys.argv[1]).overrun()" "$OUT/canary.so"; exit 0 ) 2>/dev/null
        if grep -qs heap-buffer-overflow "$LOGS"/asan.*; then
            echo "canary: ASan reported the deliberate overrun"; rm -f "$LOGS"/*
        else
            echo "canary: ASan did NOT report a deliberate overrun"; rc=1
        fi
        ( export_sanitizers; "$ASAN_VENV/bin/python" - <<'EOF'
import sys
import melvaro.transformation_plugins.korvane_write_to_database_table as m
maps = open("/proc/self/maps").read()
assert "libasan" in maps and "libubsan" in maps, "sanitizer runtimes not loaded"
assert b"__asan_report" in open(m.__file__, "rb").read(), m.__file__ + " is not instrumented"
print("sanitized module:", m.__file__)
EOF
        ) || rc=1
        ( export_sanitizers; "$ASAN_VENV/bin/python" -m pytest tests -q -m "not spark and not browser" \
            --ignore=tests/integration --ignore=tests/e2e --ignore=tests/platform --basetemp="$OUT/pytest/asan" \
            --junitxml="$JUNIT/reliability-asan.xml" ) \
            > "$OUT/asan-suite.log" 2>&1 || rc=1
        tail -3 "$OUT/asan-suite.log"
        reports=$(find "$LOGS" -type f | wc -l)
        echo "sanitizer reports: $reports"
        if [ "$reports" != 0 ]; then head -60 "$LOGS"/*; rc=1; fi
    fi
    result asan $rc
}

step_valgrind() {
    step "valgrind memcheck over every path"
    PYTHONMALLOC=malloc valgrind --tool=memcheck --xml=yes --xml-file="$OUT/valgrind.xml" \
        --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
        --num-callers=40 "$PY" -m reliability.valgrind_paths 2 > "$OUT/valgrind.log" 2>&1
    rc=$?
    tail -1 "$OUT/valgrind.log"
    if [ $rc = 0 ]; then
        "$PY" -m reliability.vgreport "$OUT/valgrind.xml" --junit "$JUNIT/reliability-valgrind.xml" \
            | tee "$OUT/valgrind-summary.txt"
        rc=${PIPESTATUS[0]}
    else
        tail -20 "$OUT/valgrind.log"
    fi
    result valgrind $rc
}

# Two lanes, each a process of its own with its output in a file: the debug and sanitizer builds
# and their suites in one, the steps on .venv in the other. Their steps are independent and mostly
# single-threaded, so two cores run them in about half the time. One lane when there is one core.
lane_builds() {
    wants refleak && step_refleak
    wants debug-suite && step_debug_suite
    wants asan && step_asan
    return 0
}
lane_venv() {
    wants memgrowth && step_memgrowth
    wants properties && step_properties
    wants valgrind && step_valgrind
    return 0
}
rm -rf "$OUT/steps" && mkdir -p "$OUT/steps"
if [ "$(nproc)" -ge 2 ]; then
    lane_builds > "$OUT/lane-builds.log" 2>&1 &
    lane_venv > "$OUT/lane-venv.log" 2>&1 &
    wait
    cat "$OUT/lane-builds.log" "$OUT/lane-venv.log"
else
    lane_builds
    lane_venv
fi
# A wanted step that left no result failed too.
for name in $STEPS; do
    status=$(cat "$OUT/steps/$name.status" 2>/dev/null || echo missing)
    if [ "$status" = 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); failures+=("$name"); fi
done

echo
[ ${#failures[@]} -gt 0 ] && echo "failed reliability steps: ${failures[*]}"
echo "reliability: $passed passed, $failed failed"
[ "$failed" = 0 ]
