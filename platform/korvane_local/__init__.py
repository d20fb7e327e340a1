"""A local stand-in for the Korvane platform: a Spark session whose tables are Delta tables.

The package in layers, each importing only those below it:

    demo, engine, connect, measure, tables   the main job and the command lines
    job                              the main job's steps: inputs, terminal, session, write
    runs                             a run of generated code: Stop, progress, faults in one line
    sessions                         start_session(): on the engine, in-process, or remote
    spark                            Spark's settings and internals, a Connect server, the engine
    system                           processes, the warehouse lock, waits, logs
    base                             paths, private files, durations and sizes
"""
from .base.paths import DEFAULT_MASTER, delta_jars, platform_home
from .sessions.session import start_session, stop_session
from .spark.memory import DriverMemoryError
from .spark.settings import session_conf
from .system.lock import WarehouseInUse

__all__ = ["DEFAULT_MASTER", "DriverMemoryError", "WarehouseInUse", "delta_jars", "platform_home",
           "session_conf", "start_session", "stop_session"]

# The host's runs of generated code get Stop, progress and the Spark state of the notebook's thread.
from .runs import spark_runs as _runs

_runs.register()

# In a notebook's kernel the engine starts now, in the background (sessions.background).
from .sessions import background as _background

_background.on_import()
