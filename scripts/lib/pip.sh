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

# The one stamp scheme: a file beside what was installed holds the hash of what it was installed
# from (files_hash below), so that a second run skips the step while the inputs are the same.
# stamp_matches FILE TEXT / stamp_write FILE TEXT.
stamp_matches() { [ -f "$1" ] && [ "$(cat "$1")" = "$2" ]; }
stamp_write() { printf '%s\n' "$2" > "$1"; }

# files_hash FILE...: one hash of the files' contents, in the order given, for a stamp's text.
files_hash() { cat "$@" | sha256sum | cut -d' ' -f1; }
