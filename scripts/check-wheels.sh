#!/usr/bin/env bash
# The interpreter matrix (the `core` suite of scripts/test.sh): builds one wheel per claimed CPython
# (scripts/build-dist.sh --wheels), then for each wheel a clean venv of its own interpreter that
# gets the host and the test requirements from the index and the plug-in from dist/ alone, and
# runs there, against the installed module:
#   - the core suite (it refuses to run when the module does not come from site-packages);
#   - the hostile hosts (reliability/hostile.py) under -X dev, each case against the plain-Python
#     class;
#   - on 3.11, the type stub's checks (tests/dist).
# A failure on any claimed interpreter, or a claimed interpreter that is missing, fails the run.
# Ends with one line per interpreter.
#
#   scripts/check-wheels.sh
# Logs in build/dist/logs/; JUnit files in $KORVANE_JUNIT_DIR when set.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
source scripts/lib/dist.sh
STUB_PYTHON=3.11

echo "==> one wheel per claimed CPython (scripts/build-dist.sh --wheels)"
# A wheel that fails to build fails its interpreter's run below; the others are still tested.
bash scripts/build-dist.sh --wheels || echo "core: not every wheel was built"
echo "(built in ${SECONDS} s)"
host_wheel || exit 1

# check_one MINOR: writes $LOGS/check-MINOR.log; the exit status tells.
check_one() {
    local minor=$1 venv=$WORK/venv-$1 python
    python=$(python_for "$minor") || { echo "no CPython $minor under $PYENV_ROOT/versions"; return 1; }
    if [ ! -f "$LOGS/wheel-$minor.status" ]; then
        echo "no wheel: its build failed ($LOGS/wheel-$minor.log)"
        grep -E 'error|Error' "$LOGS/wheel-$minor.log" | head -n 10
        return 1
    fi
    # No byte-compiling at install time: it is most of pip's work here, and imports compile anyway.
    local pip=("$venv/bin/python" -m pip --disable-pip-version-check)
    rm -rf "$venv" && "$python" -m venv "$venv" &&
        "${pip[@]}" install -q --progress-bar off --no-compile -r requirements/test.txt \
            "$HOST_WHEEL" || return 1
    # --isolated: no find-links or index from the machine's pip configuration either.
    "${pip[@]}" --isolated install --no-compile --no-index --find-links dist --only-binary :all: \
        "korvane-write-to-database-table==$VERSION" || return 1
    "$venv/bin/python" -m pytest "${CORE[@]}" --basetemp="$WORK/pytest/core-$minor" \
        --junitxml="$JUNIT/core-$minor.xml" || return 1
    "$venv/bin/python" -X dev -m reliability.hostile > "$LOGS/hostile-$minor.log" 2>&1 \
        || { grep -A3 DIFFERS "$LOGS/hostile-$minor.log" | head -40; tail -n 5 "$LOGS/hostile-$minor.log"; return 1; }
    tail -n 1 "$LOGS/hostile-$minor.log"
    if [ "$minor" = "$STUB_PYTHON" ]; then
        "${pip[@]}" install -q --progress-bar off --no-compile -r requirements/dist-typing.txt &&
            "$venv/bin/python" -m pytest tests/dist -q -p no:cacheprovider --basetemp="$WORK/pytest/dist-stub" \
                --junitxml="$JUNIT/dist-stub.xml" || return 1
    fi
}

mapfile -t minors < <(claimed_minors)
echo "==> each wheel in a clean venv of its interpreter: the core suite and the hostile hosts"
built=$SECONDS
jobs_max=$(nproc)
for minor in "${minors[@]}"; do
    rm -f "$LOGS/check-$minor.status"
    { if check_one "$minor" > "$LOGS/check-$minor.log" 2>&1; then status=passed; else status=failed; fi
      echo $status > "$LOGS/check-$minor.status"; } &
    while (( $(jobs -rp | wc -l) >= jobs_max )); do wait -n || true; done
done
wait
echo "(installed and tested in $((SECONDS - built)) s; ${SECONDS} s in all)"

failed=0
for minor in "${minors[@]}"; do
    status=$(cat "$LOGS/check-$minor.status" 2>/dev/null || echo failed)
    summary=$(grep -E '^[0-9]+ (passed|failed)|^=+ .*[0-9]+ (passed|failed)|^hostile hosts:' "$LOGS/check-$minor.log" \
        | sed 's/=//g; s/^ *//; s/ *$//' | paste -sd ';' | sed 's/;/; /g')
    echo "--- $minor: $status ($summary)"
    if [ "$status" != passed ]; then tail -n 40 "$LOGS/check-$minor.log"; failed=1; fi
done
[ $failed = 0 ]
