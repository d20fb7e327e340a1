#!/usr/bin/env bash
# clang-format keeps the C++ in one style; the test run checks it.
set -euo pipefail
if ! command -v clang-format >/dev/null 2>&1; then
    if [ "$(id -u)" = 0 ]; then
        apt-get update -qq
        DEBIAN_FRONTEND=noninteractive apt-get install -y -qq clang-format >/dev/null
    else
        echo "clang-format is missing: install Debian's clang-format package (as root)" >&2
        exit 1
    fi
fi
clang-format --version
