"""Start a Spark session that behaves like the Korvane platform's: Delta tables, a metastore, `spark`.

Everything the session needs is local: pyspark from the virtual environment, the Delta jars that
Maven fetched into a folder (handed over through ``spark.jars``), and a home folder holding the
warehouse and the Derby metastore. Starting a session downloads nothing.
"""
import glob
import os
import sys
from pathlib import Path

DEFAULT_MASTER = "local[2]"
MASTER_ENV = "KORVANE_SPARK_MASTER"
HOME_ENV = "KORVANE_HOME"
JARS_ENV = "KORVANE_JARS_DIR"
REMOTE_ENV = "KORVANE_SPARK_REMOTE"

# Source checkout layout: platform/korvane_local/session.py -> platform/jars/lib
_CHECKOUT_JARS = Path(__file__).resolve().parent.parent / "jars" / "lib"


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


def session_conf(home=None, master=None, jars_dir=None, extra=None):
    """The Spark settings of the platform session, as an ordered list of (key, value)."""
    home = platform_home(home)
    master = master or os.environ.get(MASTER_ENV) or DEFAULT_MASTER
    metastore = home / "metastore_db"
    conf = [
        ("spark.master", master),
        ("spark.app.name", "korvane-local"),
        ("spark.jars", ",".join(delta_jars(jars_dir))),
        # What makes the platform's `saveAsTable` write Delta tables.
        ("spark.sql.extensions", "io.delta.sql.DeltaSparkSessionExtension"),
        ("spark.sql.catalog.spark_catalog", "org.apache.spark.sql.delta.catalog.DeltaCatalog"),
        ("spark.sql.sources.default", "delta"),
        ("spark.sql.catalogImplementation", "hive"),
        ("spark.sql.warehouse.dir", str(home / "warehouse")),
        ("spark.hadoop.javax.jdo.option.ConnectionURL",
         "jdbc:derby:;databaseName=%s;create=true" % metastore),
        # derby.log goes next to the metastore instead of the current directory.
        ("spark.driver.extraJavaOptions", "-Dderby.system.home=%s" % home),
        # Everything stays on the loopback interface.
        ("spark.driver.host", "127.0.0.1"),
        ("spark.driver.bindAddress", "127.0.0.1"),
        # Small data: few partitions keep jobs and Delta's log replay quick; no UI to start.
        ("spark.sql.shuffle.partitions", "2"),
        ("spark.databricks.delta.snapshotPartitions", "2"),
        ("spark.ui.enabled", "false"),
        ("spark.ui.showConsoleProgress", "false"),
        # Executors (also on a standalone cluster) run the same interpreter as the driver.
        ("spark.pyspark.python", sys.executable),
        ("spark.pyspark.driver.python", sys.executable),
    ]
    if extra:
        keys = dict(extra)
        conf = [(k, v) for k, v in conf if k not in keys] + list(keys.items())
    return conf


def start_session(home=None, master=None, jars_dir=None, extra=None, log_level="ERROR", remote=None):
    """Start (or return the running) SparkSession configured as the platform's.

    The folder for warehouse and metastore is created on first use. A session already running in
    this process is returned as it is: Spark allows one per JVM and its jars cannot change.

    With ``remote`` (or $KORVANE_SPARK_REMOTE), an ``sc://host:port`` URL, the session is a Spark
    Connect client of that server instead; the server holds warehouse, jars and settings, so the
    other arguments do not apply.
    """
    remote = remote or os.environ.get(REMOTE_ENV)
    if remote:
        from pyspark.sql import SparkSession

        return SparkSession.builder.remote(remote).getOrCreate()
    conf = session_conf(home, master, jars_dir, extra)
    os.makedirs(platform_home(home), exist_ok=True)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    builder = SparkSession.builder
    for key, value in conf:
        builder = builder.config(key, value)
    spark = builder.enableHiveSupport().getOrCreate()
    if log_level:
        spark.sparkContext.setLogLevel(log_level)
    return spark


def stop_session():
    """Stop the active session, if any."""
    from pyspark.sql import SparkSession

    spark = SparkSession.getActiveSession()
    if spark is not None:
        spark.stop()
