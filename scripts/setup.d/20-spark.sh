#!/usr/bin/env bash
# The local platform: Java and Maven (from apt when missing), the pinned Spark/Delta Python packages,
# our platform package, and the Delta jars fetched by Maven. Fast when everything is already there.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
VENV=${VENV:-$ROOT/.venv}
PY=${PY:-$VENV/bin/python}
JARS_POM="$ROOT/platform/jars/pom.xml"
JARS_DIR="$ROOT/platform/jars/lib"

say() { printf '    spark: %s\n' "$*"; }

missing=()
command -v java >/dev/null 2>&1 || missing+=(openjdk-17-jre-headless)
command -v mvn >/dev/null 2>&1 || missing+=(maven)
source "$(dirname "${BASH_SOURCE[0]}")/../lib/apt.sh"
[ ${#missing[@]} -eq 0 ] || apt_ensure "${missing[@]}"
# `java -version` prints e.g. openjdk version "17.0.15" (or "1.8.0_x" for Java 8).
java_major=$(java -version 2>&1 | sed -n '1s/.*version "\(1\.\)\{0,1\}\([0-9]*\).*/\2/p')
if [ "${java_major:-0}" -lt 17 ]; then
    echo "Spark 4 needs Java 17 or newer; 'java' is version ${java_major:-unknown}" >&2
    exit 1
fi

pip_stamp="$VENV/.korvane-spark.sha256"
pip_want=$(cat "$ROOT/requirements/spark.txt" "$ROOT/platform/pyproject.toml" | sha256sum | cut -d' ' -f1)
if [ -f "$pip_stamp" ] && [ "$(cat "$pip_stamp")" = "$pip_want" ] \
    && [ "$("$PY" -c 'import pyspark, korvane_local; print(korvane_local.__file__)' 2>/dev/null)" \
         = "$ROOT/platform/korvane_local/__init__.py" ]; then
    say "Python packages already installed"
else
    say "Python packages (pyspark is a 450 MB download the first time, then built into a wheel)"
    # Show what is being fetched, but not the long list of what is already there.
    "$PY" -m pip install --progress-bar off -r "$ROOT/requirements/spark.txt" -e "$ROOT/platform" \
        | { grep -v '^Requirement already satisfied' || true; }
    echo "$pip_want" > "$pip_stamp"
fi

stamp="$JARS_DIR/.pom.sha256"
want=$(sha256sum "$JARS_POM" | cut -d' ' -f1)
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$want" ] && ls "$JARS_DIR"/delta-spark_*.jar >/dev/null 2>&1; then
    say "Delta jars already in $JARS_DIR"
else
    say "fetching the Delta jars with Maven into $JARS_DIR"
    rm -rf "$JARS_DIR"
    mvn -B -q -Dstyle.color=never -f "$JARS_POM" dependency:copy-dependencies
    echo "$want" > "$stamp"
    say "$(ls "$JARS_DIR"/*.jar | wc -l) jars, $(du -sh "$JARS_DIR" | cut -f1)"
fi
