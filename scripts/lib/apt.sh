# Sourced by the set-up scripts.
#
# apt_ensure PKG...: installs those of the Debian packages that are missing. Needs root; without
# it, names the packages and fails. Runs `apt-get update` once per set-up run (bootstrap.sh shares
# $KORVANE_SETUP_STATE between its steps), and only when something is missing. Another apt or dpkg
# at work is waited for, up to $KORVANE_APT_LOCK_TIMEOUT seconds (default 300), then it fails
# with a clear message.

APT_LOCK_TIMEOUT=${KORVANE_APT_LOCK_TIMEOUT:-300}

apt_missing() {
    local pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' \
            || printf '%s\n' "$pkg"
    done
}

# apt-get with a bounded wait for its locks. DPkg::Lock::Timeout covers only dpkg's lock, not the
# lock of the package lists that `update` takes, hence the loop.
_apt_get() {
    local deadline=$((SECONDS + APT_LOCK_TIMEOUT)) err rc waited=0
    err=$(mktemp)
    while :; do
        rc=0
        apt-get -o DPkg::Lock::Timeout="$APT_LOCK_TIMEOUT" "$@" 2>"$err" || rc=$?
        if [ $rc -eq 0 ]; then
            grep -v '^debconf: delaying package configuration' "$err" >&2 || true
            rm -f "$err"
            return 0
        fi
        if ! grep -qE 'Could not get lock|Unable to lock|Unable to acquire the dpkg' "$err"; then
            grep -v '^debconf: delaying package configuration' "$err" >&2 || true
            echo "set-up: 'apt-get $*' failed (exit status $rc)" >&2
            rm -f "$err"
            return 1
        fi
        if [ $SECONDS -ge $deadline ]; then
            sed -n '1p' "$err" >&2
            echo "set-up: apt is still in use by another process after ${APT_LOCK_TIMEOUT} s;" \
                "run the set-up again when it is done (or set KORVANE_APT_LOCK_TIMEOUT)" >&2
            rm -f "$err"
            return 1
        fi
        if [ $waited -eq 0 ]; then
            echo "    apt: another apt or dpkg is at work; waiting for it (up to ${APT_LOCK_TIMEOUT} s)"
            waited=1
        fi
        sleep 5
    done
}

apt_ensure() {
    local need
    mapfile -t need < <(apt_missing "$@")
    [ ${#need[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "set-up: these Debian packages are missing: ${need[*]}" >&2
        echo "set-up: installing them needs root; run: sudo apt-get install ${need[*]}" >&2
        return 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    local updated=${KORVANE_SETUP_STATE:+$KORVANE_SETUP_STATE/apt-updated}
    if [ -z "$updated" ] || [ ! -e "$updated" ]; then
        echo "    apt: updating the package lists"
        _apt_get update -qq || return 1
        [ -z "$updated" ] || : > "$updated"
    fi
    echo "    apt: installing ${need[*]}"
    # -q keeps apt's plain "Get:" lines (one per download) and drops its progress meter.
    _apt_get install -y -q --no-install-recommends "${need[@]}" \
        | { grep -E '^(Get:|Fetched|Need to get)' || true; }
    [ "${PIPESTATUS[0]}" -eq 0 ]
}
