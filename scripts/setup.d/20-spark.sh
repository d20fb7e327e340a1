#!/usr/bin/env bash
# purposes: demo spark browser notebook
# The local platform: Java (from apt when missing), the pinned Spark/Delta Python packages, our
# platform package, and the Delta jars fetched by Maven (from apt when missing, and only when the
# jars must be fetched). Fast when everything is already there.
set -euo pipefail
ROOT=${ROOT:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}
VENV=${VENV:-$ROOT/.venv}
PY=${PY:-$VENV/bin/python}
JARS_POM="$ROOT/platform/jars/pom.xml"
JARS_DIR=${KORVANE_JARS_DIR:-$ROOT/platform/jars/lib}
# Spark 4 runs on Java 17 and newer.
JAVA_NEEDED=17

say() { printf '    spark: %s\n' "$*"; }
source "$(dirname "${BASH_SOURCE[0]}")/../lib/apt.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../lib/pip.sh"

# The java that pyspark starts: $JAVA_HOME/bin/java when JAVA_HOME is set, else the one on PATH.
java_cmd() {
    if [ -n "${JAVA_HOME:-}" ]; then echo "$JAVA_HOME/bin/java"; else command -v java || true; fi
}
# `java -version` prints e.g. openjdk version "17.0.15" (or "1.8.0_x" for Java 8).
java_major() {
    "$1" -version 2>&1 | sed -n '1s/.*version "\(1\.\)\{0,1\}\([0-9]*\).*/\2/p'
}
java=$(java_cmd)
if [ -z "$java" ] && [ -z "${JAVA_HOME:-}" ]; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "set-up: Spark needs Java $JAVA_NEEDED or newer, and no 'java' was found on PATH;" \
            "install it (Debian: sudo apt-get install openjdk-17-jdk-headless) or set JAVA_HOME" >&2
        exit 1
    fi
    say "no Java found; installing Java $JAVA_NEEDED"
    # A JDK: the set-up compiles the own-files jar with javac.
    apt_ensure openjdk-17-jdk-headless
    java=$(java_cmd)
fi
if [ -z "$java" ] || [ ! -x "$java" ]; then
    echo "set-up: Spark needs Java $JAVA_NEEDED or newer, and '${java:-java}' is not a program" \
        "(JAVA_HOME=${JAVA_HOME:-unset})" >&2
    exit 1
fi
major=$(java_major "$java")
if [ "${major:-0}" -lt $JAVA_NEEDED ]; then
    echo "set-up: Spark needs Java $JAVA_NEEDED or newer; $java is version ${major:-unknown}." \
        "Install a newer one (Debian: openjdk-17-jdk-headless) and put it first on PATH or set JAVA_HOME" >&2
    exit 1
fi
say "Java $major ($java)"

pip_stamp="$VENV/.korvane-spark.sha256"
pip_want=$(cat "$ROOT/requirements/spark.txt" "$ROOT/platform/pyproject.toml" | sha256sum | cut -d' ' -f1)
if stamp_matches "$pip_stamp" "$pip_want" \
    && [ "$("$PY" -c 'import pyspark, korvane_local; print(korvane_local.__file__)' 2>/dev/null)" \
         = "$ROOT/platform/korvane_local/__init__.py" ]; then
    say "Python packages already installed"
else
    say "Python packages (pyspark is a 450 MB download the first time, then built into a wheel)"
    pip_install -r "$ROOT/requirements/spark.txt" -e "$ROOT/platform"
    stamp_write "$pip_stamp" "$pip_want"
fi

# The file system that records the files each write creates, so that a failed write removes its own.
bash "$ROOT/platform/jars/own-files/build.sh" "$PY"

stamp="$JARS_DIR/.pom.sha256"
want=$(sha256sum "$JARS_POM" | cut -d' ' -f1)
if stamp_matches "$stamp" "$want" && ls "$JARS_DIR"/delta-spark_*.jar >/dev/null 2>&1; then
    say "Delta jars already in $JARS_DIR"
    exit 0
fi
command -v mvn >/dev/null 2>&1 || apt_ensure maven
say "fetching the Delta jars with Maven into $JARS_DIR (the first time Maven downloads about 115 MB into its repository, ~/.m2; 13 MB of jars land here)"
rm -rf "$JARS_DIR"
log=$(mktemp)
# Batch mode prints one line per finished download and no progress meter; they are counted
# instead of shown (the first time, Maven also fetches its own plug-ins: some 300 files). Escape
# codes are removed (Maven 3.8 emits some even with colour off).
tty=0; [ -t 1 ] && tty=1
set +e
mvn -B -Dstyle.color=never -Dkorvane.jars.dir="$JARS_DIR" -f "$JARS_POM" \
    dependency:copy-dependencies 2>&1 \
    | sed -u 's/\x1b\[[0-9;]*[A-Za-z]//g' | tee "$log" \
    | awk -v tty=$tty '
        /Downloaded from / {
            n++; s = $0; sub(/.* \(/, "", s); split(s, part, " ")
            unit = part[2]; mult = unit == "kB" ? 1e3 : unit == "MB" ? 1e6 : unit == "GB" ? 1e9 : 1
            bytes += part[1] * mult
            if (tty) printf "\r    spark: Maven: %d files downloaded, %.1f MB", n, bytes / 1e6
            else if (n % 50 == 0) printf "    spark: Maven: %d files downloaded, %.1f MB so far\n", n, bytes / 1e6
            fflush()
        }
        END {
            if (tty && n) printf "\r"
            if (n) printf "    spark: Maven: %d files downloaded, %.1f MB in all\n", n, bytes / 1e6
        }'
rc=${PIPESTATUS[0]}
set -e
if [ "$rc" -ne 0 ]; then
    grep -E '^\[(ERROR|FATAL)\]' "$log" | head -n 20 >&2 || tail -n 20 "$log" >&2
    echo "set-up: Maven could not fetch the Delta jars (exit status $rc); full output: $log" >&2
    exit 1
fi
rm -f "$log"
stamp_write "$stamp" "$want"
say "$(ls "$JARS_DIR"/*.jar | wc -l) jars in $JARS_DIR, $(du -sh "$JARS_DIR" | cut -f1)"
