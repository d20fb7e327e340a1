"""Where the platform's files are: the home folder above the warehouse, the jars, the logs."""
import glob
import os
import shlex
import sys
import tempfile
from pathlib import Path

from . import settings as _settings
from .settings import DEFAULT_MASTER, Warehouse

MASTER_ENV = _settings.env_of("master")
HOME_ENV = _settings.env_of("home")
JARS_ENV = _settings.env_of("jars_dir")
REMOTE_ENV = _settings.env_of("remote")
CLASSIC_ENV = _settings.env_of("classic")

_PACKAGE = Path(__file__).resolve().parent.parent
# Source checkout layout: platform/korvane_local/ -> platform/jars/lib, platform/jars/own-files
_CHECKOUT_JARS = _PACKAGE.parent / "jars" / "lib"
CHECKOUT_OWN_FILES_JAR = _PACKAGE.parent / "jars" / "own-files" / "korvane-own-files.jar"
LOG_CONFIG = _PACKAGE / "log4j2.properties"
LOG_FOLDER = "logs"


def platform_home(home=None):
    """The folder holding the warehouse and the metastore: the argument (a Warehouse as it is),
    $KORVANE_HOME, or the user cache."""
    return Warehouse.of(home).home


def delta_jars(jars_dir=None, settings=None):
    """The jar files to hand to Spark; raises FileNotFoundError when Delta has not been fetched.
    ``jars_dir``, else the settings' (the environment's when none are given) or the checkout's."""
    candidates = [jars_dir] if jars_dir else [
        folder for folder in ((settings or _settings.load()).jars_dir, _CHECKOUT_JARS) if folder]
    for folder in candidates:
        jars = sorted(glob.glob(os.path.join(str(folder), "*.jar")))
        if any(os.path.basename(j).startswith("delta-spark_") for j in jars):
            return jars
    raise FileNotFoundError(
        "Delta Lake jars not found in %s; fetch them with "
        "'mvn -q -f platform/jars/pom.xml dependency:copy-dependencies' "
        "(scripts/setup.d/20-spark.sh does this) or point $%s at a folder holding them"
        % (" or ".join(str(c) for c in candidates), JARS_ENV))


def jvm_temp_dir(home=None):
    """The temporary folder of the JVM that holds the warehouse (``Warehouse.jvm_temp``)."""
    return Warehouse.of(home).jvm_temp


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
