# Sourced by the set-up scripts; needs $PY (the virtual environment's python).
#
# pip_install ARGS...: `pip install` showing pip's progress bar on a terminal; in a log (CI) plain
# lines, without the bar and without the list of what is already there.
pip_install() {
    if [ -t 1 ]; then
        "$PY" -m pip install --progress-bar on "$@"
    else
        "$PY" -m pip install --progress-bar off "$@" \
            | { grep -v '^Requirement already satisfied' || true; }
        return "${PIPESTATUS[0]}"
    fi
}

# stamp_matches FILE TEXT / stamp_write FILE TEXT: what was installed last, so that a second run
# skips pip.
stamp_matches() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }
stamp_write() { printf '%s\n' "$2" > "$1"; }
