"""The warehouse's engine: one warm Spark Connect server per warehouse, shared by every session.

Its state on disk (``state``), the settings it was started with (``settings``), its supervisor
process (``supervisor``), and starting, attaching and stopping it from any process (``control``).
What callers use is here.
"""
from .control import EngineError, attach, ensure, from_lock, stop
from .state import (DEFAULT_IDLE_S, IDLE_ENV, attached, client_url, ended, ended_status,
                    engine_dir, exit_path, idle_timeout, lease, read_state, release_lease, running,
                    state_path, write_state)

__all__ = ["DEFAULT_IDLE_S", "EngineError", "IDLE_ENV", "attach", "attached", "client_url", "ended",
           "ended_status", "engine_dir", "ensure", "exit_path", "from_lock", "idle_timeout",
           "lease", "read_state", "release_lease", "running", "state_path", "stop", "write_state"]
