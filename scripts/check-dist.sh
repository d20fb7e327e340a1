#!/usr/bin/env bash
# The dist suite: builds dist/ (scripts/build-dist.sh), then for every wheel a clean venv of its
# own interpreter that gets the host and the test requirements from the index and the plug-in from
# dist/ alone, and runs the core suite there against the installed module (the suite refuses to
# run when the module does not come from site-packages). On 3.11 the type stub is checked too.
# The sdist is built and tested the same way by pip alone, on the newest interpreter, without
# -Werror. Ends with one line per run; exit status 0 only when all passed.
#
#   scripts/check-dist.sh        (scripts/test.sh runs it as the `dist` suite)
# Logs in build/dist/logs/; JUnit files in $KORVANE_JUNIT_DIR when set.
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$ROOT"
WORK=$ROOT/build/dist
LOGS=$WORK/logs
JUNIT=${KORVANE_JUNIT_DIR:-$LOGS}
PYENV_ROOT=${PYENV_ROOT:-$HOME/.pyenv}
STUB_PYTHON=3.11
mkdir -p "$LOGS" "$JUNIT"

echo "==> building the distributions (scripts/build-dist.sh)"
bash scripts/build-dist.sh || { echo "dist: the build failed"; exit 1; }
echo "(built in ${SECONDS} s)"
VERSION=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml | head -n 1)
SDIST=$ROOT/dist/korvane_write_to_database_table-$VERSION.tar.gz

# The substitute host as a wheel, built once: parallel installs of ./host would share host/build.
rm -rf "$WORK/host"
"$WORK/tools/bin/python" -m pip --disable-pip-version-check -q wheel --no-deps -w "$WORK/host" \
    ./host > "$LOGS/host.log" 2>&1 || { cat "$LOGS/host.log"; exit 1; }
HOST_WHEEL=$(ls "$WORK/host"/*.whl)

CORE=(tests -q -p no:cacheprovider --ignore=tests/integration --ignore=tests/e2e
      --ignore=tests/reliability --ignore=tests/dist
      -m "not spark and not browser and not reliability" --require-installed-plugin)

# check_one NAME PYTHON KIND: KIND is "wheel" or "sdist". Writes $LOGS/check-NAME.{log,status}.
check_one() {
    local name=$1 python=$2 kind=$3 venv=$WORK/venv-$1
    # No byte-compiling at install time: it is most of pip's work here, and imports compile anyway.
    local pip=("$venv/bin/python" -m pip --disable-pip-version-check)
    {
        rm -rf "$venv" && "$python" -m venv "$venv" &&
            "${pip[@]}" install -q --progress-bar off --no-compile -r requirements/test.txt \
                "$HOST_WHEEL" || return 1
        if [ "$kind" = wheel ]; then
            # --isolated: no find-links or index from the machine's pip configuration either.
            "${pip[@]}" --isolated install --no-compile --no-index --find-links dist --only-binary :all: \
                "korvane-write-to-database-table==$VERSION" || return 1
        else
            # Build requirements from the index, no cached wheel of an earlier build, and the
            # shipped default: warnings stay warnings.
            local build_log=$LOGS/sdist-build-$name.log compiled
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
        fi
        "$venv/bin/python" -m pytest "${CORE[@]}" --junitxml="$JUNIT/dist-$name.xml" || return 1
        if [ "$kind" = wheel ] && [ "$name" = "$STUB_PYTHON" ]; then
            "${pip[@]}" install -q --progress-bar off --no-compile -r requirements/dist-typing.txt &&
                "$venv/bin/python" -m pytest tests/dist -q -p no:cacheprovider \
                    --junitxml="$JUNIT/dist-stub.xml" || return 1
        fi
    } > "$LOGS/check-$name.log" 2>&1
}

runs=()
declare -A run_python=() run_kind=()
for wheel in dist/korvane_write_to_database_table-"$VERSION"-cp3*.whl; do
    tag=$(basename "$wheel" | cut -d- -f3)          # cp37, cp313, ...
    minor=3.${tag#cp3}
    version=$(ls "$PYENV_ROOT/versions" | grep -E "^${minor//./\\.}\.[0-9]+$" | sort -V | tail -1)
    runs+=("$minor"); run_python[$minor]=$PYENV_ROOT/versions/$version/bin/python3; run_kind[$minor]=wheel
done
newest=${runs[${#runs[@]}-1]}
for minor in "${runs[@]}"; do newest=$(printf '%s\n%s\n' "$newest" "$minor" | sort -V | tail -1); done
runs+=("sdist-$newest"); run_python[sdist-$newest]=${run_python[$newest]}; run_kind[sdist-$newest]=sdist

echo "==> installing each distribution in a clean venv and running the core suite against it"
built=$SECONDS
jobs_max=$(nproc)
for name in "${runs[@]}"; do
    rm -f "$LOGS/check-$name.status"
    { check_one "$name" "${run_python[$name]}" "${run_kind[$name]}" \
        && echo passed > "$LOGS/check-$name.status"; } &
    while (( $(jobs -rp | wc -l) >= jobs_max )); do wait -n || true; done
done
wait
echo "(installed and tested in $((SECONDS - built)) s; ${SECONDS} s in all)"

failed=0
for name in $(printf '%s\n' "${runs[@]}" | sort -V); do
    status=$(cat "$LOGS/check-$name.status" 2>/dev/null || echo failed)
    label="$name ${run_kind[$name]}"; [ "${run_kind[$name]}" = sdist ] && label="sdist on ${name#sdist-}"
    echo "--- $label: $status ($(grep -E '^[0-9]+ (passed|failed)|^=+ .*[0-9]+ (passed|failed)' "$LOGS/check-$name.log" | sed 's/=//g; s/^ *//; s/ *$//' | paste -sd ';' | sed 's/;/; /g'))"
    if [ "$status" != passed ]; then tail -n 40 "$LOGS/check-$name.log"; failed=1; fi
done
[ $failed = 0 ]
