#!/usr/bin/env bash
# Builds korvane-own-files.jar, the file system that records the files each write creates, against
# the Hadoop and Spark jars of the pyspark it runs with. Fast when the jar is newer than its source.
# Usage: build.sh PYTHON (the interpreter whose pyspark is used)
set -euo pipefail
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PY=${1:?usage: build.sh PYTHON}
JAR="$HERE/korvane-own-files.jar"
SRC="$HERE/src/main/java"
stamp="$HERE/.source.sha256"
want=$(find "$SRC" -name '*.java' -print0 | sort -z | xargs -0 cat | sha256sum | cut -d' ' -f1)
if [ -f "$JAR" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
    exit 0
fi
if ! command -v javac >/dev/null 2>&1; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "set-up: building $JAR needs a Java compiler (Debian: sudo apt-get install openjdk-17-jdk-headless)" >&2
        exit 1
    fi
    source "$HERE/../../../scripts/lib/apt.sh"
    apt_ensure openjdk-17-jdk-headless
fi
jars=$("$PY" -c 'import os, pyspark; print(os.path.join(os.path.dirname(pyspark.__file__), "jars"))')
classes=$(mktemp -d)
trap 'rm -rf "$classes"' EXIT
# The sources as a list: a clone's folder may hold spaces.
sources=()
while IFS= read -r -d '' file; do sources+=("$file"); done < <(find "$SRC" -name '*.java' -print0 | sort -z)
javac -nowarn --release 17 -d "$classes" -cp "$jars/*" "${sources[@]}"
jar cf "$JAR.tmp" -C "$classes" .
mv "$JAR.tmp" "$JAR"
echo "$want" > "$stamp"
