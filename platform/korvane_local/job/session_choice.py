"""The session the main job writes through, and its start in the job's lines: a Spark Connect
server's (``--remote``), the warehouse's engine (the default), or a Spark in this process (a
cluster master, whose executors are awaited through the classic API, or a classic session asked
for)."""
import collections
import os
import time

from ..base import access
from ..base.paths import delta_jars, stop_command
from ..runs import faults
from ..sessions.session import start_session
from ..spark import engine, pyspark_internals
from ..system import processes
from ..system.waits import wait_until
from .exits import EXIT_WRITE_FAILED, PROG, Refused, Said, usage_error
from .terminal import progress, start_failed

EXECUTOR_WAIT_S = 120

# ``home``: the warehouse of a local session; None for a server's (found from its settings).
Started = collections.namedtuple("Started", "spark home")


def start(settings, addresses):
    """The job's session; ``addresses`` are a cluster master's, [] for a local master."""
    if settings.remote:
        return Started(_remote_session(settings), None)
    import pyspark

    try:
        jars = delta_jars(settings=settings)
    except FileNotFoundError as error:  # the set-up has not run
        raise Refused(EXIT_WRITE_FAILED, faults.first_line(error))
    delta = [os.path.basename(j)[:-4] for j in jars if os.path.basename(j).startswith("delta-spark_")]
    versions = "Spark %s with %s" % (pyspark.__version__, delta[0])
    # The warehouse's engine, unless the session is asked to be in-process or the master is a
    # cluster whose executors are awaited through the classic API.
    if not addresses and not settings.classic:
        return Started(_engine_session(settings, versions), settings.warehouse)
    return Started(_in_process_session(settings, versions, addresses), settings.warehouse)


def _remote_session(settings):
    remote = access.shown(settings.remote)
    progress("2/4", "Connecting to the Spark Connect server %s..." % remote)
    started = time.monotonic()
    try:
        spark = start_session(settings=settings)
    except access.UntrustedPath as error:  # its log folder
        raise usage_error(str(error))
    except Exception as error:
        raise Refused(EXIT_WRITE_FAILED, "no Spark Connect session with %s: %s"
                      % (remote, faults.first_line(error)))
    progress("2/4", "Connected to Spark %s after %.1f s" % (spark.version,
                                                           time.monotonic() - started))
    return spark


def _engine_session(settings, versions):
    home = settings.warehouse
    started = time.monotonic()
    warm = engine.running(home)
    if warm:
        progress("2/4", "Attaching to the warehouse's engine at %s..." % warm["url"])
    else:
        progress("2/4", "Starting the warehouse's engine: %s (master %s, warehouse %s); it stays "
                        "warm for the next runs..." % (versions, settings.master, home))
    try:
        # A master left to the default is whatever the running engine has.
        spark = start_session(settings=settings)
    except Exception as error:
        raise Said(start_failed(error, "the engine did not start", "starting the engine", home))
    state = engine.running(home) or {}
    progress("2/4", "%s the engine at %s after %.1f s (Spark %s, master %s; stop it with: %s)"
             % ("Attached to" if warm else "Started", state.get("url"),
                time.monotonic() - started, spark.version, state.get("master"),
                stop_command(home)))
    return spark


def _in_process_session(settings, versions, addresses):
    home = settings.warehouse
    started = time.monotonic()
    # A metastore booted by another JVM fails only after a minute of the metastore's own retries.
    holder = processes.metastore_holder(home.metastore)
    if holder:
        raise Refused(EXIT_WRITE_FAILED, faults.describe(
            cause=faults.metastore_held(home.metastore, holder), home=home, name=PROG,
            step="starting Spark")[0])
    progress("2/4", "Starting %s (master %s, warehouse %s); the JVM takes a few seconds to "
                    "start..." % (versions, settings.master, home))
    try:
        spark = start_session(classic=True, log_level=settings.spark_log_level,
                              settings=settings)
    except Exception as error:
        raise Said(start_failed(error, "Spark did not start", "starting Spark", home))
    if addresses and not wait_for_executor(spark, EXECUTOR_WAIT_S):
        raise Refused(EXIT_WRITE_FAILED, "the Spark master %s started no executor within %d s "
                      "(does it have a worker with free cores and memory?)"
                      % (settings.master, EXECUTOR_WAIT_S))
    progress("2/4", "Spark is up after %.1f s" % (time.monotonic() - started))
    return spark


def wait_for_executor(spark, seconds):
    """On a cluster a write waits, without end, for an executor; a master without a free worker
    would hang the job. The driver itself counts as one executor."""
    return wait_until(lambda: len(pyspark_internals.executor_infos(spark.sparkContext)) >= 2,
                      seconds, interval=0.5)
