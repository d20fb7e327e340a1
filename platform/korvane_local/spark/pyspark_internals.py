"""The few private attributes of pyspark (and of py4j under it) that the platform reads or sets,
because no public API does the job. Each is reached only through this module, so that a pyspark
upgrade that moves one breaks here, and in tests/platform/test_pyspark_internals.py, first.
"""
import logging
import os


# --- Spark Connect ---------------------------------------------------------------------------------

def connect_port(client):
    """The port a Connect client talks to. Its host is public (``client.host``), its port is not."""
    return client._builder._port


def frame_plan(frame):
    """A Connect DataFrame's logical plan. Every DataFrame made from it holds this plan as a child,
    so what must live as long as any of them can read it (scratch files) hangs on the plan."""
    return frame._plan


def writer_plan(writer):
    """The plan of the frame a Connect DataFrameWriter writes (the writer keeps no DataFrame)."""
    return writer._df


def writer_write(writer):
    """The write operation (a plan whose child is the written frame's) of a Connect DataFrameWriter."""
    return writer._write


def write_partitions(writer, count):
    """Makes a Connect DataFrameWriter write its frame as ``count`` partitions, without a shuffle
    (a ``coalesce`` of the written plan alone; the frame's own plan is left as it is)."""
    from pyspark.sql.connect import plan

    operation = writer_write(writer)
    if operation._child is writer._df:
        operation._child = plan.Repartition(writer._df, num_partitions=count, shuffle=False)


def writer_session(writer):
    """The session of a Connect DataFrameWriter."""
    return writer._spark


def server_session_id(spark):
    """The server's own id of a Connect session, as its client last heard it (None before a call).
    A session the server dropped and made again under the same session id has another."""
    return spark.client._server_session_id


def expect_server_session(spark, server_session):
    """Make a Connect client refuse answers of any server-side session but ``server_session``."""
    spark.client._server_session_id = server_session


# --- the classic (in-process) session --------------------------------------------------------------

def writer_frame(writer):
    """The DataFrame a classic DataFrameWriter writes."""
    return writer._df


def session_jvm(spark):
    """The py4j view of a classic session's JVM (``java.lang.Runtime``: its heap)."""
    return spark._jvm


def gateway():
    """This process's py4j gateway to its Spark JVM, or None. Its ``proc`` is the JVM's process
    when this process started the JVM."""
    from pyspark import SparkContext

    return SparkContext._gateway


def jvm_process():
    """The Spark JVM's process (a ``subprocess.Popen``) when this process started it, else None."""
    return getattr(gateway(), "proc", None)


# What pyspark's launcher adds to the JVM's environment itself.
_GATEWAY_ENV = ("SPARK_CONNECT_MODE", "_PYSPARK_DRIVER_CONN_INFO_PATH", "SPARK_HOME")


def launch_gateway_recording(conf, popen_kwargs, started, env=None):
    """pyspark's ``launch_gateway(conf, popen_kwargs)``, with the JVM's process appended to
    ``started`` as soon as it is spawned: a JVM that ends before it sends its port leaves its
    exit status there (pyspark's error has none). pyspark names ``Popen`` as a global of its
    gateway module: that global is replaced for the call. ``env``, when given, is the JVM's
    environment instead of this process's, with pyspark's own variables."""
    from pyspark import java_gateway

    spawn = java_gateway.Popen

    def recording(*args, **kwargs):
        if env is not None:
            made = kwargs.get("env") or {}
            kwargs["env"] = dict(env, **{k: made[k] for k in _GATEWAY_ENV if k in made})
        process = spawn(*args, **kwargs)
        started.append(process)
        return process

    java_gateway.Popen = recording
    try:
        return java_gateway.launch_gateway(conf, popen_kwargs=popen_kwargs)
    finally:
        java_gateway.Popen = spawn


def use_gateway(started):
    """Make the next SparkContext use a gateway started here (``pyspark.java_gateway.launch_gateway``
    with our own stderr pipe) instead of launching a JVM of its own."""
    from pyspark import SparkContext

    SparkContext._gateway = started
    SparkContext._jvm = started.jvm


def forget_gateway():
    """Drop the gateway, context and sessions of a JVM that has ended, so that the next session
    launches a new one (pyspark keeps them for the life of the process)."""
    from pyspark import SparkContext
    from pyspark.sql import SparkSession

    SparkContext._gateway = None
    SparkContext._jvm = None
    SparkContext._active_spark_context = None
    SparkSession._instantiatedSession = None
    SparkSession._activeSession = None


def context_running():
    """Whether a classic SparkContext runs in this process (pyspark allows one per JVM)."""
    from pyspark import SparkContext

    return SparkContext._active_spark_context is not None


def job_ids_for_tag(sc, tag):
    """The ids of the jobs carrying a job tag: Spark's status tracker has no Python form of this."""
    return sc._jsc.sc().statusTracker().getJobIdsForTag(tag)


def executor_infos(sc):
    """The executors known to the driver, itself included (Scala's status tracker only)."""
    return sc._jsc.sc().statusTracker().getExecutorInfos()


def clear_local_properties(sc):
    """Drop every local property of the calling thread (job tags, group, description): the Python
    API clears only some of them, one by one."""
    sc._jsc.sc().setLocalProperties(sc._jvm.java.util.Properties())


# --- py4j ------------------------------------------------------------------------------------------

def gateway_client(started):
    """The py4j client of a gateway: it holds the pool of connections to the JVM."""
    return started._gateway_client


def pooled_connections(client):
    """The idle connections a py4j client keeps for reuse."""
    return client.deque


def connection_factory_name(client):
    """The name of the py4j client's method that opens a new connection (renamed across releases)."""
    return ("_create_new_connection" if hasattr(client, "_create_new_connection")
            else "_create_connection")


# --- py4j's module-level logging ---------------------------------------------------------------

class _ModuleLogging:
    """The ``logging`` module as py4j's gateway module sees it, its module-level calls on one logger."""

    def __init__(self, name):
        self._logger = logging.getLogger(name)

    def __getattr__(self, name):
        if name in ("debug", "info", "warning", "warn", "error", "exception", "critical", "log"):
            return getattr(self._logger, "warning" if name == "warn" else name)
        return getattr(logging, name)


def py4j_module_logging_to(name="py4j.java_gateway"):
    """py4j's gateway module logs some failures through the root logger (``logging.exception``),
    which sets up the root logger to print on stderr; those calls go to logger ``name`` instead.
    It names the ``logging`` module as a global of its own: that global is replaced."""
    try:
        from py4j import java_gateway
    except ImportError:
        return
    if not isinstance(java_gateway.logging, _ModuleLogging):
        java_gateway.logging = _ModuleLogging(name)


def connect_mode():
    """The mode pyspark.sql's builder sets for a Connect session: pyspark.sql.functions and the
    thread helpers read it from this process's environment to take the Connect side, so it is
    set there (the platform's one change to its own environment)."""
    os.environ["SPARK_CONNECT_MODE_ENABLED"] = "1"


def python_for_workers(python):
    """The interpreter of a classic session's Python workers: pyspark reads it from this
    process's environment (a user's own choice there stays)."""
    os.environ.setdefault("PYSPARK_PYTHON", python)
