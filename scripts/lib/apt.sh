# Sourced by the set-up scripts.
# apt_ensure PKG...: installs those of the Debian packages that are missing; apt needs root.
apt_ensure() {
    local need=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' \
            || need+=("$pkg")
    done
    [ ${#need[@]} -eq 0 ] && return 0
    if [ "$(id -u)" -ne 0 ]; then
        echo "set-up: these Debian packages are missing and need root to install: ${need[*]}" >&2
        return 1
    fi
    echo "    installing with apt: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
}
