# Sourced by the scripts: the CPython interpreters the package claims and where they are.
#
# claimed_minors: the minor versions pyproject.toml's classifiers claim (3.7 ... 3.13), in order.
# python_for MINOR: the newest patch release of that minor version under pyenv
#   ($PYENV_ROOT/versions/MINOR.PATCH/bin/python3); prints nothing and fails when there is none.
PYENV_ROOT=${PYENV_ROOT:-$HOME/.pyenv}

claimed_minors() {
    sed -n 's/^ *"Programming Language :: Python :: \(3\.[0-9]*\)",$/\1/p' \
        "$(dirname "${BASH_SOURCE[0]}")/../../pyproject.toml" | sort -V
}

python_for() {
    local minor=$1 dir best=
    for dir in "$PYENV_ROOT"/versions/"$minor".*; do
        [[ "${dir##*/}" =~ ^${minor//./\\.}\.[0-9]+$ && -x "$dir/bin/python3" ]] || continue
        if [ -z "$best" ] || [ "$(printf '%s\n%s\n' "${best##*/}" "${dir##*/}" | sort -V | tail -1)" = "${dir##*/}" ]; then
            best=$dir
        fi
    done
    [ -n "$best" ] && echo "$best/bin/python3"
}
