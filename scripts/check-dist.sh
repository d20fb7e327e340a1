#!/usr/bin/env bash
# The dist suite: builds the sdist (scripts/build-dist.sh --sdist, with `twine check`), then
# installs it with pip alone in a clean venv of the newest claimed CPython, as a user without a
# wheel would: the build requirements from the index, no cached wheel, and the shipped default
# (warnings stay warnings). The core suite then runs against the installed module. The wheels and
# the interpreter matrix are the core suite's (scripts/check-wheels.sh).
#
#   scripts/check-dist.sh        (scripts/test.sh runs it as the `dist` suite)
# Logs in build/dist/logs/; JUnit files in $KORVANE_JUNIT_DIR when set.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
source scripts/lib/dist.sh

bash scripts/build-dist.sh --sdist || { echo "dist: the sdist build failed"; exit 1; }
SDIST=$ROOT/dist/korvane_write_to_database_table-$VERSION.tar.gz
newest=$(claimed_minors | tail -n 1)
python=$(python_for "$newest") || { echo "dist: no CPython $newest under $PYENV_ROOT/versions"; exit 1; }

host_wheel || exit 1

check_sdist() {
    local venv=$WORK/venv-sdist build_log=$LOGS/sdist-build.log compiled
    local pip=("$venv/bin/python" -m pip --disable-pip-version-check)
    rm -rf "$venv" && "$python" -m venv "$venv" &&
        "${pip[@]}" install -q --progress-bar off --no-compile -r requirements/test.txt \
            "$HOST_WHEEL" || return 1
    env -u CMAKE_ARGS "${pip[@]}" install -v --no-compile --no-cache-dir \
        --config-settings=build.verbose=true "$SDIST" > "$build_log" 2>&1 \
        || { tail -n 40 "$build_log"; return 1; }
    # The verbose build prints each compiler command: all warn, none turns them into errors.
    compiled=$(grep -c -- '-Wall .* -c .*/src/[a-z]*\.cpp' "$build_log")
    echo "$compiled C++ files compiled from the sdist"
    [ "$compiled" -gt 0 ] || { echo "no compiler command in $build_log"; return 1; }
    if grep -q -- '-Werror' "$build_log"; then
        echo "the sdist build turned warnings into errors"; return 1
    fi
    "$venv/bin/python" -m pytest "${CORE[@]}" --basetemp="$WORK/pytest/sdist" --junitxml="$JUNIT/dist-sdist.xml"
}

echo "==> the sdist installed by pip on CPython $newest, and the core suite against it"
if check_sdist > "$LOGS/check-sdist.log" 2>&1; then
    echo "--- sdist on $newest: passed ($(grep -E '^[0-9]+ passed' "$LOGS/check-sdist.log" | tail -1))"
else
    echo "--- sdist on $newest: failed"; tail -n 40 "$LOGS/check-sdist.log"; exit 1
fi
