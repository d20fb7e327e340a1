"""Start a Spark session that behaves like the Korvane platform's: Delta tables, a metastore, `spark`.

Everything the session needs is local: pyspark from the virtual environment, the Delta jars that
Maven fetched into a folder (handed over through ``spark.jars``), and a home folder holding the
warehouse and the Derby metastore. Starting a session downloads nothing.
"""
import glob
import os
import subprocess
import sys
import threading
from pathlib import Path

from . import access, javaopts, jvm_death, logfile, memory, own_files, pyspark_internals, transfer

# All cores: a notebook on one machine has them to itself, and the write runs one task per batch.
DEFAULT_MASTER = "local[*]"
MASTER_ENV = "KORVANE_SPARK_MASTER"
HOME_ENV = "KORVANE_HOME"
JARS_ENV = "KORVANE_JARS_DIR"
REMOTE_ENV = "KORVANE_SPARK_REMOTE"
# "1" makes start_session() start an in-process (classic) session instead of attaching to the engine.
CLASSIC_ENV = "KORVANE_CLASSIC_SESSION"

# Source checkout layout: platform/korvane_local/session.py -> platform/jars/lib
_CHECKOUT_JARS = Path(__file__).resolve().parent.parent / "jars" / "lib"
LOG_CONFIG = Path(__file__).resolve().parent / "log4j2.properties"
# Rows per Arrow batch from pandas. Each batch becomes one partition, one task and one Parquet
# file: with Spark's 10,000 a large frame becomes many small files, whose per-file work in the
# write and in Delta's log outweighs the data (bash scripts/bench-write.sh shows it).
ARROW_BATCH_ROWS = 250_000
# What the JVM prints on stderr at every start, before any logging is set up; nothing to act on.
_JVM_START_NOISE = (b"WARNING: Using incubator modules: jdk.incubator.vector",)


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


def session_conf(home=None, master=None, jars_dir=None, extra=None, driver_memory=None,
                 java_options=()):
    """The Spark settings of the platform session, as an ordered list of (key, value).

    ``java_options`` are more options for the driver's JVM (the class archive's), a list.
    """
    home = platform_home(home)
    master = master or os.environ.get(MASTER_ENV) or DEFAULT_MASTER
    metastore = home / "metastore_db"
    java_options = [
        # derby.log goes next to the metastore instead of the current directory.
        "-Dderby.system.home=%s" % home,
        "-Dlog4j2.configurationFile=%s" % LOG_CONFIG.as_uri(),
        # A JVM out of heap ends at once: a JVM that lives on with dead threads leaves the
        # notebook's call waiting for ever.
        "-XX:+ExitOnOutOfMemoryError",
        # The JVM's children are started by vfork: no helper process holds copies of the JVM's
        # sockets and locks while it waits to run its command, nor after the JVM was killed.
        "-Djdk.lang.Process.launchMechanism=VFORK",
    ] + list(java_options)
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
        # Delta tables are kept in the metastore with a placeholder column; the catalog's schema
        # update after each overwrite first tries the Hive-compatible form, which Hive refuses as
        # an incompatible type change (logged as an error), then stores Spark's own form. Without
        # the check the first attempt succeeds.
        ("spark.hadoop.hive.metastore.disallow.incompatible.col.type.changes", "false"),
        # No pool of metastore connections: Derby closes a connection whose thread is interrupted
        # (a Stop through Spark Connect interrupts the operation's thread), the pool never gets
        # that one back, and after eight the metastore's next call waits for ever.
        ("spark.hadoop.datanucleus.connectionPoolingType", "NONE"),
        ("spark.driver.memory", memory.driver_memory(driver_memory)),
        # Quoted as Spark splits it: the paths in it may hold spaces.
        ("spark.driver.extraJavaOptions", javaopts.join(java_options)),
        # Everything stays on the loopback interface.
        ("spark.driver.host", "127.0.0.1"),
        ("spark.driver.bindAddress", "127.0.0.1"),
    ] + access.auth_conf(master) + [
        # Table files for this user only: Hadoop sets their modes by its own umask, not the JVM's.
        ("spark.hadoop.fs.permissions.umask-mode", "077"),
        # Small data: few partitions keep jobs and Delta's log replay quick; no UI to start.
        ("spark.sql.shuffle.partitions", "2"),
        ("spark.databricks.delta.snapshotPartitions", "2"),
        ("spark.ui.enabled", "false"),
        ("spark.ui.showConsoleProgress", "false"),
        # pandas frames go over as Arrow batches, kept in the JVM as they are. Above zero, a frame
        # below the threshold becomes a local relation of JVM rows instead: several times the
        # memory, and each write serialises all rows into its tasks.
        ("spark.sql.execution.arrow.pyspark.enabled", "true"),
        ("spark.sql.execution.arrow.localRelationThreshold", "0"),
        ("spark.sql.execution.arrow.maxRecordsPerBatch", str(ARROW_BATCH_ROWS)),
        # A Python function over a Parquet or Delta read would get its input straight from the
        # reader's columns; in pyspark 4.2.0 the JVM then sends the worker a schema that the
        # worker does not expect, and both wait on each other for ever. Off, the input goes as
        # rows, as it does for frames made in memory.
        ("spark.sql.execution.arrow.pythonUDF.columnarInput.enabled", "false"),
        # Executors (also on a standalone cluster) run the same interpreter as the driver.
        ("spark.pyspark.python", sys.executable),
        ("spark.pyspark.driver.python", sys.executable),
    ]
    # A failed write removes the files it created itself (own_files).
    conf = own_files.with_settings(conf)
    if extra:
        keys = dict(extra)
        conf = [(k, v) for k, v in conf if k not in keys] + list(keys.items())
    return conf


def _pump_stderr(stream, out_fd):
    """Copy the JVM's stderr to ours, without the start-up noise."""
    for line in iter(stream.readline, b""):
        if line.rstrip(b"\r\n") in _JVM_START_NOISE:
            continue
        try:
            os.write(out_fd, line)
        except OSError:
            pass
    stream.close()
    os.close(out_fd)


def _launch_jvm(conf, lock_fd):
    """Start the JVM with its stderr through our filter; pyspark reuses it for the session.

    The JVM shares the warehouse lock's open file: the warehouse stays locked until it has ended.
    """
    from pyspark import SparkConf
    from pyspark.java_gateway import launch_gateway

    spark_conf = SparkConf(loadDefaults=False)
    for key, value in conf:
        spark_conf.set(key, value)
    # Its files (tables, metastore, logs) for this user only; a process group of its own, so
    # that what the JVM spawns dies with it (jvm_death).
    gateway = launch_gateway(spark_conf, popen_kwargs={"stderr": subprocess.PIPE,
                                                       "pass_fds": (lock_fd,),
                                                       "umask": access.UMASK,
                                                       "start_new_session": True})
    threading.Thread(target=_pump_stderr, args=(gateway.proc.stderr, os.dup(2)),
                     name="korvane-jvm-stderr", daemon=True).start()
    jvm_death.watch(gateway.proc, then=[jvm_death.track_connections(gateway)])
    pyspark_internals.use_gateway(gateway)


def _forget_dead_jvm():
    """After the JVM ended (out of heap, killed), let the next session start a new one."""
    gateway = pyspark_internals.gateway()
    process = getattr(gateway, "proc", None)
    if process is None or process.poll() is None:
        return
    try:
        gateway.close()
    except Exception:  # its sockets lead nowhere now
        pass
    pyspark_internals.forget_gateway()


_classic_lock = {}


def _classic_wanted(classic):
    if classic is not None:
        return bool(classic)
    if os.environ.get(CLASSIC_ENV, "").strip().lower() in ("1", "true", "yes", "on"):
        return True
    # A classic session already running in this process stays the one it uses.
    return pyspark_internals.context_running()


def start_session(home=None, master=None, jars_dir=None, extra=None, log_level="ERROR", remote=None,
                  driver_memory=None, classic=None, idle_timeout=None):
    """A SparkSession configured as the platform's: by default attached to the warehouse's engine.

    The engine (``korvane_local.engine``) is a Spark Connect server per warehouse, started here on
    first use and kept warm in the background; every process on the warehouse shares it. The folder
    for warehouse and metastore is created on first use. ``master``, ``jars_dir``, ``extra``,
    ``driver_memory`` (or $KORVANE_DRIVER_MEMORY, such as ``"8g"``; by default a quarter of the
    machine's memory, between 1 and 16 GiB) and ``idle_timeout`` (or $KORVANE_ENGINE_IDLE_TIMEOUT)
    apply when the engine (or the JVM) starts.

    ``classic=True`` (or $KORVANE_CLASSIC_SESSION=1) starts an in-process session instead, for the
    classic API (``sparkContext``, RDDs); it holds the warehouse until this process ends and is
    refused at once (``korvane_local.lock.WarehouseInUse``) while another process holds it. A
    classic session already running in this process is returned as it is: Spark allows one per JVM.

    With ``remote`` (or $KORVANE_SPARK_REMOTE), an ``sc://host:port`` URL, the session is a Spark
    Connect client of that server instead; the server holds warehouse, jars and settings, so the
    other arguments do not apply.
    """
    remote = remote or os.environ.get(REMOTE_ENV)
    # py4j's and the platform's records go to the logs folder, not to the terminal.
    logfile.to_file(None if remote else platform_home(home))
    if remote:
        from pyspark.sql import SparkSession

        return transfer.install(SparkSession.builder.remote(remote).getOrCreate())
    if not _classic_wanted(classic):
        from . import engine, plain_writes

        # A failed write of a line the user types removes its own files too.
        plain_writes.install()
        return transfer.install(
            engine.attach(home, master, jars_dir, extra, driver_memory, idle_timeout),
            home=platform_home(home))
    from . import cds
    from .lock import WarehouseLock

    conf = session_conf(home, master, jars_dir, extra, driver_memory,
                        java_options=cds.plan(make=False).options)
    access.private_dir(platform_home(home))
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    from pyspark.sql import SparkSession

    _forget_dead_jvm()
    if pyspark_internals.gateway() is None and "PYSPARK_GATEWAY_PORT" not in os.environ:
        key = str(platform_home(home))
        if key not in _classic_lock:
            _classic_lock[key] = WarehouseLock(key).acquire("classic")
        _launch_jvm(conf, _classic_lock[key].fd)
    builder = SparkSession.builder
    for key, value in conf:
        builder = builder.config(key, value)
    spark = builder.enableHiveSupport().getOrCreate()
    if log_level:
        spark.sparkContext.setLogLevel(log_level)
    if getattr(spark, "_korvane_guard", None) is None:
        memory.guard_session(spark, spark.sparkContext.getConf().get("spark.driver.memory", "1g"))
    return spark


def stop_session():
    """Stop the active session, if any (the engine stays warm: ``korvane_local.engine stop``)."""
    from pyspark.sql import SparkSession

    spark = SparkSession.getActiveSession()
    if spark is not None:
        spark.stop()
