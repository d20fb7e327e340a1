"""Where the platform's files are: the home folder above the warehouse, the jars, the logs."""
import glob
import hashlib
import os
import shlex
import sys
import tempfile
from pathlib import Path

# All cores: a notebook on one machine has them to itself, and the write runs one task per batch.
DEFAULT_MASTER = "local[*]"
MASTER_ENV = "KORVANE_SPARK_MASTER"
HOME_ENV = "KORVANE_HOME"
JARS_ENV = "KORVANE_JARS_DIR"
REMOTE_ENV = "KORVANE_SPARK_REMOTE"
# "1" makes start_session() start an in-process (classic) session instead of attaching to the engine.
CLASSIC_ENV = "KORVANE_CLASSIC_SESSION"

_PACKAGE = Path(__file__).resolve().parent.parent
# Source checkout layout: platform/korvane_local/ -> platform/jars/lib, platform/jars/own-files
_CHECKOUT_JARS = _PACKAGE.parent / "jars" / "lib"
CHECKOUT_OWN_FILES_JAR = _PACKAGE.parent / "jars" / "own-files" / "korvane-own-files.jar"
LOG_CONFIG = _PACKAGE / "log4j2.properties"
LOG_FOLDER = "logs"


def platform_home(home=None):
    """The folder holding the warehouse and the metastore: the argument, $KORVANE_HOME, or the user cache."""
    if home is None:
        home = os.environ.get(HOME_ENV)
    if not home:
        cache = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
        home = os.path.join(cache, "korvane-local")
    return Path(home).expanduser().resolve()


def delta_jars(jars_dir=None):
    """The jar files to hand to Spark; raises FileNotFoundError when Delta has not been fetched."""
    candidates = [jars_dir] if jars_dir else [os.environ.get(JARS_ENV), _CHECKOUT_JARS]
    for folder in candidates:
        if not folder:
            continue
        jars = sorted(glob.glob(os.path.join(str(folder), "*.jar")))
        if any(os.path.basename(j).startswith("delta-spark_") for j in jars):
            return jars
    raise FileNotFoundError(
        "Delta Lake jars not found in %s; fetch them with "
        "'mvn -q -f platform/jars/pom.xml dependency:copy-dependencies' "
        "(scripts/setup.d/20-spark.sh does this) or point $%s at a folder holding them"
        % (" or ".join(str(c) for c in candidates if c), JARS_ENV))


def jvm_temp_dir(home=None):
    """The temporary folder of the JVM that holds the warehouse (``java.io.tmpdir``): in the
    system's temporary folder, as Spark's own would be, in a folder of the user's own, one per
    warehouse."""
    key = hashlib.sha256(os.fsencode(str(platform_home(home)))).hexdigest()[:16]
    return Path(tempfile.gettempdir()) / ("korvane-%d" % os.getuid()) / ("jvm-" + key)


def log_folder(home=None):
    """Where the full texts go: the warehouse's logs folder, else a temporary one."""
    if home:
        return os.path.join(str(home), LOG_FOLDER)
    # One per user: the folder is its maker's alone.
    return os.path.join(tempfile.gettempdir(), "korvane-logs-%d" % os.getuid())


def stop_command(home):
    """The command line that stops the warehouse's engine, with this interpreter (the venv's:
    another python has no korvane_local)."""
    return shlex.join([os.path.abspath(sys.executable), "-m", "korvane_local.engine", "stop",
                       "--warehouse", str(home)])
