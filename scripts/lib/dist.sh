# Sourced by check-wheels.sh and check-dist.sh, from the repository's root: their folders, the
# package's version, the core suite's pytest arguments, and the host as a wheel.
source scripts/lib/pythons.sh
WORK=$ROOT/build/dist
LOGS=$WORK/logs
JUNIT=${KORVANE_JUNIT_DIR:-$LOGS}
mkdir -p "$LOGS" "$JUNIT" "$WORK/pytest"
VERSION=$(sed -n 's/^version = "\(.*\)"$/\1/p' pyproject.toml | head -n 1)
# The core suite against the installed module (it refuses to run when the module does not come
# from site-packages).
CORE=(tests -q -p no:cacheprovider --ignore=tests/integration --ignore=tests/e2e
      --ignore=tests/platform --ignore=tests/reliability --ignore=tests/dist
      -m "not spark and not browser and not reliability" --require-installed-plugin)

# host_wheel: the substitute host built once as a wheel into $WORK/host, HOST_WHEEL set to it;
# parallel installs of ./host would share host/build.
host_wheel() {
    rm -rf "$WORK/host"
    "$WORK/tools/bin/python" -m pip --disable-pip-version-check -q wheel --no-deps \
        -w "$WORK/host" ./host > "$LOGS/host.log" 2>&1 || { cat "$LOGS/host.log"; return 1; }
    HOST_WHEEL=$(ls "$WORK"/host/*.whl)
}
