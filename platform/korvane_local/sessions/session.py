"""Start a Spark session that behaves like the Korvane platform's: Delta tables, a metastore, `spark`.

Everything the session needs is local: pyspark from the virtual environment, the Delta jars that
Maven fetched into a folder (handed over through ``spark.jars``), and a home folder holding the
warehouse and the Derby metastore. Starting a session downloads nothing.
"""
import os
import subprocess
import sys
import threading
import time

from ..base import access
from ..base import settings as platform_settings
from ..spark import class_archive, jvm_death, memory, pyspark_internals
from ..spark import engine
from ..spark.settings import session_conf
from ..system import jvm_temp, logs
from ..system.lock import WarehouseLock
from . import background, file_route, plain_writes

# What the JVM prints on stderr at every start, before any logging is set up; nothing to act on.
_JVM_START_NOISE = (b"WARNING: Using incubator modules: jdk.incubator.vector",)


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


def _launch_jvm(conf, lock_fd, env):
    """Start the JVM with its stderr through our filter; pyspark reuses it for the session.

    The JVM shares the warehouse lock's open file: the warehouse stays locked until it has ended.
    ``env`` is the JVM's environment (pyspark adds its own few variables).
    """
    from pyspark import SparkConf

    spark_conf = SparkConf(loadDefaults=False)
    for key, value in conf:
        spark_conf.set(key, value)
    # Its files (tables, metastore, logs) for this user only; a process group of its own, so
    # that what the JVM spawns dies with it (jvm_death).
    started = []
    try:
        gateway = pyspark_internals.launch_gateway_recording(
            spark_conf, {"stderr": subprocess.PIPE, "pass_fds": (lock_fd,), "umask": access.UMASK,
                         "start_new_session": True}, started, env=env)
    except Exception as error:
        # Ended before it was up (killed, say): how it ended is the cause to name.
        if started:
            try:
                error.jvm_status = started[0].wait(timeout=10)
                error.jvm_end = {"time": time.time(), "engine": False}
            except subprocess.TimeoutExpired:
                pass
        raise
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


def _classic_wanted(settings):
    # A classic session already running in this process stays the one it uses, unless the
    # call asks for the engine's.
    return settings.classic or (settings.sources["classic"] != "argument"
                                and pyspark_internals.context_running())


def start_session(home=None, master=None, jars_dir=None, extra=None, log_level="ERROR", remote=None,
                  driver_memory=None, classic=None, idle_timeout=None, settings=None):
    """A SparkSession configured as the platform's: by default attached to the warehouse's engine.

    The engine (``korvane_local.engine``) is a Spark Connect server per warehouse, started here on
    first use and kept warm in the background; every process on the warehouse shares it. The folder
    for warehouse and metastore is created on first use. ``master``, ``jars_dir``, ``extra``,
    ``driver_memory`` (or $KORVANE_DRIVER_MEMORY, such as ``"8g"``; by default a quarter of the
    machine's memory, between 1 and 16 GiB, and at most 4 GiB for the engine) and
    ``idle_timeout`` (or $KORVANE_ENGINE_IDLE_TIMEOUT) apply when the engine (or the JVM) starts.

    ``classic=True`` (or $KORVANE_CLASSIC_SESSION=1) starts an in-process session instead, for the
    classic API (``sparkContext``, RDDs); it holds the warehouse until this process ends and is
    refused at once (``korvane_local.lock.WarehouseInUse``) while another process holds it. A
    classic session already running in this process is returned as it is: Spark allows one per JVM.

    With ``remote`` (or $KORVANE_SPARK_REMOTE), an ``sc://host:port`` URL, the session is a Spark
    Connect client of that server instead; the server holds warehouse, jars and settings, so the
    other arguments do not apply.

    ``settings`` (``korvane_local.base.settings.load()``) stand for the environment's; the other
    arguments take precedence over them.
    """
    settings = platform_settings.from_arguments(
        settings, home=home, master=master, jars_dir=jars_dir, remote=remote,
        driver_memory=driver_memory, classic=classic, idle_timeout=idle_timeout)
    warehouse = settings.warehouse
    if not settings.remote:
        # Before a byte is written there or anything connects: a folder that another user made
        # or may change is refused (access.UntrustedPath).
        access.private_dir(warehouse.home, "the warehouse folder")
    # py4j's and the platform's records go to the logs folder, not to the terminal.
    logs.to_file(None if settings.remote else warehouse)
    pyspark_internals.py4j_module_logging_to()
    if settings.remote:
        spark = _remote_session(settings)
    elif not _classic_wanted(settings):
        spark = _engine_session(settings, extra)
    else:
        spark = _classic_session(settings, extra, log_level)
    # What runs on the session later (a run's file list) takes the settings it was started with.
    spark._korvane_settings = settings
    return spark


def _remote_session(settings):
    from pyspark.sql import SparkSession

    return file_route.install(SparkSession.builder.remote(settings.remote).getOrCreate(),
                              settings=settings)


def _engine_session(settings, extra):
    warehouse = settings.warehouse
    # A failed write of a line the user types removes its own files too.
    plain_writes.install()
    # An engine starting in the background: attach to that one, unless it lacks what this call
    # asks for and nobody uses it yet.
    background.give_way_to_settings(warehouse, extra=extra, settings=settings)
    return file_route.install(engine.attach(extra=extra, settings=settings), home=warehouse,
                              settings=settings)


def _classic_session(settings, extra, log_level):
    warehouse = settings.warehouse
    conf = session_conf(extra=extra, settings=settings,
                        java_options=class_archive.prepare(make=False, settings=settings).options)
    from pyspark.sql import SparkSession

    python = settings.environ.get("PYSPARK_PYTHON", sys.executable)
    pyspark_internals.python_for_workers(python)
    _forget_dead_jvm()
    if pyspark_internals.gateway() is None and not settings.gateway_given:
        key = str(warehouse)
        if key not in _classic_lock:
            background.give_way(warehouse)
            _classic_lock[key] = WarehouseLock(key).acquire("classic")
        jvm_temp.fresh(warehouse)
        _launch_jvm(conf, _classic_lock[key].fd, settings.child_environment(
            drop=(), SPARK_LOCAL_IP=settings.environ.get("SPARK_LOCAL_IP", "127.0.0.1"),
            PYSPARK_PYTHON=python))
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
