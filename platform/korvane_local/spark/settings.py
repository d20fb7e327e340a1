"""The Spark settings of the platform's session: Delta tables, a Derby metastore, everything local.

One list, built once per JVM start: the in-process session, a Connect server and the engine all
start theirs from it.
"""
import re
import sys
from pathlib import Path

from ..base import access, javaopts
from ..base import settings as platform_settings
from ..base.paths import LOG_CONFIG, delta_jars
from . import class_archive, memory, own_files

# Rows per Arrow batch from pandas. Each batch becomes one partition, one task and one Parquet
# file: with Spark's 10,000 a large frame becomes many small files, whose per-file work in the
# write and in Delta's log outweighs the data (bash scripts/bench-write.sh shows it).
ARROW_BATCH_ROWS = 250_000
# "1": JVMs that start quickly and use little CPU (the client compiler alone, the serial
# collector), for test runs whose subject is not the JVM's speed or heap; about half the CPU
# time of a short-lived session. Never for a user's engine.
QUICK_ENV = platform_settings.env_of("jvm_quick")
# The client compiler alone gets the small code cache of a JVM without tiers (48 MB): Spark and
# Delta fill it within a minute, and the JVM then stops compiling and runs the rest interpreted
# ("CodeCache is full. Compiler has been disabled"). The tiered default's size keeps it compiling.
QUICK_OPTIONS = ["-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC", "-XX:ReservedCodeCacheSize=240m"]


def quick_jvm(settings=None):
    return (settings or platform_settings.load()).jvm_quick


def _jdk_version(java=None):
    """(feature, update) of the JDK that starts Spark, from its release file; None if unknown."""
    java = java or class_archive.java_binary()
    if not java:
        return None
    try:
        text = (Path(java).resolve().parent.parent / "release").read_text(errors="replace")
    except OSError:
        return None
    found = re.search(r'^JAVA_VERSION="(\d+)(?:\.\d+\.(\d+))?', text, re.M)
    return (int(found.group(1)), int(found.group(2) or 0)) if found else None


def _native_trim(java=None):
    """The option that returns malloc's free pages, on the JDKs that know it (17.0.9, 21.0.1,
    22 and later); an option the JVM does not know keeps it from starting."""
    version = _jdk_version(java)
    if version and (version >= (22, 0) or version >= (21, 1) and version[0] == 21
                    or version >= (17, 9) and version[0] == 17):
        return ["-XX:TrimNativeHeapInterval=30000"]
    return []


def session_conf(home=None, master=None, jars_dir=None, extra=None, driver_memory=None,
                 java_options=(), java_text="", settings=None):
    """The Spark settings of the platform session, as an ordered list of (key, value).

    ``java_options`` are more options for the driver's JVM (the class archive's), a list;
    ``java_text`` more of them as a user wrote them, quoted as Spark splits them already. The
    arguments take precedence over ``settings`` (the environment's when none are given).
    """
    settings = platform_settings.from_arguments(settings, home=home, master=master,
                                                jars_dir=jars_dir, driver_memory=driver_memory)
    warehouse = settings.warehouse
    home, master, metastore = warehouse.home, settings.master, warehouse.metastore
    platform_options = [
        # derby.log goes next to the metastore instead of the current directory.
        "-Dderby.system.home=%s" % home,
        "-Dlog4j2.configurationFile=%s" % LOG_CONFIG.as_uri(),
        # Its temporary files in a folder of the user's own for this warehouse (system.jvm_temp),
        # which the lock's holder makes before the JVM starts. In local mode Spark's blocks go
        # there too.
        "-Djava.io.tmpdir=%s" % warehouse.jvm_temp,
        # A JVM out of heap ends at once: a JVM that lives on with dead threads leaves the
        # notebook's call waiting for ever.
        "-XX:+ExitOnOutOfMemoryError",
        # An idle JVM gives its memory back: a full collection after 30 s with none, the heap
        # shrunk to what is live, malloc's free pages returned. Without, an engine that wrote big
        # frames held 2.5 GB for its whole idle time; with, 0.75 GB within a minute, and the
        # next small write no slower (bench/idle_memory.py).
        "-XX:G1PeriodicGCInterval=30000",
        "-XX:-G1PeriodicGCInvokesConcurrent",
        "-XX:MaxHeapFreeRatio=10",
        "-XX:MinHeapFreeRatio=5",
    ] + _native_trim(class_archive.java_binary(settings)) + (
        QUICK_OPTIONS if settings.jvm_quick else []) + [
        # The JVM's children are started by vfork: no helper process holds copies of the JVM's
        # sockets and locks while it waits to run its command, nor after the JVM was killed.
        "-Djdk.lang.Process.launchMechanism=VFORK",
    ]
    conf = [
        ("spark.master", master),
        ("spark.app.name", "korvane-local"),
        ("spark.jars", ",".join(delta_jars(settings=settings))),
        # What makes the platform's `saveAsTable` write Delta tables.
        ("spark.sql.extensions", "io.delta.sql.DeltaSparkSessionExtension"),
        ("spark.sql.catalog.spark_catalog", "org.apache.spark.sql.delta.catalog.DeltaCatalog"),
        ("spark.sql.sources.default", "delta"),
        ("spark.sql.catalogImplementation", "hive"),
        ("spark.sql.warehouse.dir", str(warehouse.tables)),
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
        ("spark.driver.memory", memory.driver_memory(settings=settings)),
        # Quoted as Spark splits it: the paths in it may hold spaces.
        ("spark.driver.extraJavaOptions", " ".join(filter(None, [
            javaopts.join(platform_options), java_text, javaopts.join(java_options)]))),
        # Everything stays on the loopback interface.
        ("spark.driver.host", "127.0.0.1"),
        ("spark.driver.bindAddress", "127.0.0.1"),
    ] + access.auth_conf(master) + [
        # Table files for this user only: Hadoop sets their modes by its own umask, not the JVM's.
        ("spark.hadoop.fs.permissions.umask-mode", "077"),
        # Small data: few partitions keep jobs and Delta's log replay quick; no UI to start.
        ("spark.sql.shuffle.partitions", "2"),
        ("spark.databricks.delta.snapshotPartitions", "2"),
        # Spark's 10,000 is the task count of Delta's file listing: a VACUUM of a three-row table
        # ran 100,071 tasks in 24.5 s on two cores, with 8 it runs 151 in 2.8 s.
        ("spark.sql.sources.parallelPartitionDiscovery.parallelism", "8"),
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
    conf = own_files.with_settings(conf, settings)
    if extra:
        keys = dict(extra)
        conf = [(k, v) for k, v in conf if k not in keys] + list(keys.items())
    return conf
