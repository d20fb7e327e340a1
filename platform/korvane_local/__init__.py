"""A local stand-in for the Korvane platform: a Spark session whose tables are Delta tables."""
from .session import (DEFAULT_MASTER, delta_jars, platform_home, session_conf, start_session,
                      stop_session)

__all__ = ["DEFAULT_MASTER", "delta_jars", "platform_home", "session_conf", "start_session",
           "stop_session"]

# The host's runs of generated code get Stop, progress and the Spark state of the notebook's thread.
from . import runs as _runs

_runs.register()
