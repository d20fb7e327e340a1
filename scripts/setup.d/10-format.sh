#!/usr/bin/env bash
# purposes: format
# clang-format keeps the C++ in one style; the test run checks it.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib/apt.sh"
command -v clang-format >/dev/null 2>&1 || apt_ensure clang-format
clang-format --version
