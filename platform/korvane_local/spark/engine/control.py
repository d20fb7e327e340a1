"""Starting, attaching to and stopping the warehouse's engine, from any process.

``ensure`` finds the running engine or spawns its supervisor and waits for its one-line answer;
``attach`` gives a Connect session on it and leases it for this process's life; ``stop`` ends it,
also one whose state file is damaged or not written yet (found by the warehouse lock it holds).
"""
import json
import logging
import os
import re
import select
import signal
import subprocess
import sys
import time

from ...base import access
from ...base import settings as platform_settings
from ...base.paths import stop_command
from ...base.settings import Warehouse
from ...system import logs, processes
from ...system.lock import WarehouseInUse, held_by
from ...system.waits import Deadline, wait_until
from .. import pyspark_internals, retries
from . import settings as engine_settings
from . import spare
from .state import (client_url, engine_dir, lease, of_an_earlier_version,
                    read_state, running, state_path)

_log = logging.getLogger("korvane_local.engine")

START_TIMEOUT_S = 300
STOP_TIMEOUT_S = 240


class EngineError(RuntimeError):
    """The engine could not be started or reached; the text is one line naming the log."""


def _spawn(home, settings, env):
    folder = engine_dir(home)
    access.private_dir(folder)
    # The supervisor's lines of every start go to one file: moved aside once it is large.
    logs.rotate(str(folder / "engine.log"))
    log = os.fdopen(access.open_private(folder / "engine.log", os.O_WRONLY | os.O_APPEND
                                        | os.O_CREAT), "ab")
    try:
        # Its own session, away from the terminal: it outlives the process that started it.
        return subprocess.Popen([sys.executable, "-m", "korvane_local.engine", "serve",
                                 "--warehouse", str(home), "--settings", json.dumps(settings)],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log,
                                env=env, cwd=str(folder), start_new_session=True,
                                umask=access.UMASK)
    finally:
        log.close()


def _read_handshake(process, deadline):
    fd = process.stdout.fileno()
    data = b""
    while b"\n" not in data:
        left = deadline.left()
        if left <= 0:
            return None
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            data += chunk
    process.stdout.close()
    try:
        return json.loads(data.split(b"\n")[0]) if data.strip() else {}
    except ValueError:
        return {}


def ensure(home=None, master=None, jars_dir=None, extra=None, driver_memory=None, idle=None,
           timeout=START_TIMEOUT_S, settings=None):
    """The state of the warehouse's engine, started first if none runs. Returns (state, started).

    The arguments take precedence over ``settings`` (the environment's when none are given)."""
    settings = platform_settings.from_arguments(settings, home=home, master=master,
                                                jars_dir=jars_dir, driver_memory=driver_memory,
                                                idle_timeout=idle)
    home = settings.warehouse
    # What the supervisor starts its engine with: what was given, the rest left to defaults.
    asked = {"master": settings.asked("master"), "jars_dir": settings.asked("jars_dir"),
             "extra": dict(extra or {}), "driver_memory": settings.asked("driver_memory"),
             "idle_timeout": settings.idle_timeout}
    deadline = Deadline(timeout)
    while True:
        state = running(home)
        if state:
            return state, False
        # An engine that holds the warehouse (starting, or its state file damaged) is waited
        # for rather than raced by a supervisor of our own.
        holder = held_by(home)
        if holder is None:
            process = _spawn(home, asked, settings.child_environment())
            message = _read_handshake(process, deadline)
            if message is None:
                raise EngineError("the engine of %s did not start within %d s; its logs: %s"
                                  % (home, timeout, engine_dir(home)))
            if "ready" in message:
                return message["ready"], True
            if "failed" in message:
                raise EngineError("the engine did not start: %s" % message["failed"])
            if "held" not in message:
                process.wait()
                raise EngineError("the engine ended before it was ready (exit status %s); its "
                                  "log: %s" % (process.returncode, engine_dir(home) / "engine.log"))
            process.wait()
            holder = message["held"]
        if holder.get("kind") != "engine":
            raise WarehouseInUse(home, holder)
        earlier = read_state(home)
        if of_an_earlier_version(earlier) and earlier.get("pid") == holder.get("pid"):
            # Still running from before an upgrade: replaced, as a crashed one would be.
            stop(home)
            continue
        # Another process's engine is starting (or rewrites its state file within a second):
        # wait for its state file, or for it to give up.
        if not wait_until(lambda: running(home), deadline.left(),
                          stop=lambda: not _holder_alive(holder)) and _holder_alive(holder):
            raise EngineError("the engine of %s (PID %s) did not get ready within %d s"
                              % (home, holder.get("pid"), timeout))


def _holder_alive(holder):
    """The lock's holder is the process that took the lock, not a later one with its PID."""
    pid = holder.get("pid")
    return isinstance(pid, int) and processes.start_time(pid) is not None \
        and processes.started_by(pid, holder.get("since"))


def from_lock(home):
    """What is known of a live engine that holds the warehouse's lock, from the lock's record;
    None when no engine holds it. For an engine whose state file is not (or not yet) there."""
    holder = held_by(home)
    if not holder or holder.get("kind") != "engine" or not _holder_alive(holder):
        return None
    pid = holder["pid"]
    state = {"pid": pid, "pid_start": processes.start_time(pid), "jvm_pid": None,
             "jvm_start": None, "started": float(holder.get("since") or time.time()),
             "from_lock": True}
    children = processes.children(pid)
    if children:  # the JVM (spark-submit execs it)
        state.update(jvm_pid=children[0], jvm_start=processes.start_time(children[0]))
    damaged = read_state(home)
    if damaged and damaged.get("pid") == pid:
        state.update(stopping=bool(damaged.get("stopping")), archive=damaged.get("archive"))
    return state


_session = {}
_LOCAL_URL = re.compile(r"sc://(?:localhost|127\.0\.0\.1):(\d{1,5})(?:/|$)")


def check_listener(home, state):
    """Refuses (EngineError) a state whose URL is not a port that its JVM, a process of this
    user's, listens on: the client would send the token to whoever holds it."""
    url = client_url(state)
    found = _LOCAL_URL.match(url or "")
    pid = state.get("jvm_pid")
    if found and processes.mine(pid) and processes.listens(pid, int(found.group(1))):
        return
    raise EngineError("the engine's state file %s names %s, which is not a port held by its JVM "
                      "(PID %s) as your own process: nothing was sent there; stop the engine (%s)"
                      " and start it again" % (state_path(home), access.shown(url), pid,
                                               stop_command(Warehouse.of(home))))


def attach(home=None, master=None, jars_dir=None, extra=None, driver_memory=None, idle=None,
           settings=None):
    """A Spark Connect session on the warehouse's engine, started first if none runs."""
    settings = platform_settings.from_arguments(settings, home=home, master=master,
                                                jars_dir=jars_dir, driver_memory=driver_memory,
                                                idle_timeout=idle)
    home = settings.warehouse
    state, started = ensure(extra=extra, settings=settings)
    check_listener(home, state)
    lease(home)
    if not started:
        # stacklevel: the caller of start_session(), whose line shows with the warning.
        engine_settings.warn_if_different(state, home, 3, extra=extra, settings=settings)
    from pyspark.sql.connect.session import SparkSession

    url = client_url(state)
    current = _session.get("spark")
    if current is not None and _session.get("url") == url:
        return current
    if current is not None:
        try:
            current.stop()
        except Exception:  # the engine it talked to is gone
            pass
    # The Connect session's own builder: pyspark.sql's refuses to start while $MASTER is set,
    # which means nothing to the engine's sessions.
    pyspark_internals.connect_mode()
    spark = _claimed_spare(home, state, settings) or retries.keep_short(
        SparkSession.builder.remote(url).create(), max_backoff_ms=retries.ENGINE_MAX_BACKOFF_MS)
    _session.update(spark=spark, url=url)
    return spark


def _claimed_spare(home, state, settings=None):
    """The engine's warm spare session, now this process's own; None if there is none."""
    from pyspark.sql.connect.session import SparkSession

    claimed = spare.claim(Warehouse.of(home), state, settings)
    if claimed is None:
        return None
    url, server_session = claimed
    spark = retries.keep_short(SparkSession.builder.remote(url).create(),
                               max_backoff_ms=retries.ENGINE_MAX_BACKOFF_MS)
    try:
        # The engine's id of the session as the spare's maker saw it: pyspark then refuses an
        # answer from another session under the same id (one the engine dropped and made again),
        # and the engine refuses a dropped one. One call checks both.
        pyspark_internals.expect_server_session(spark, server_session)
        spark.version
    except Exception as error:
        # A new session is made instead; the reason stays in the session's log.
        _log.info("the engine's spare session %s was not usable: %s", spark.session_id,
                  (str(error).splitlines() or [type(error).__name__])[0])
        spark.release_session_on_close = False
        try:
            spark.stop()
        except Exception:  # nothing of it to release on the engine
            pass
        return None
    return spark


def stop(home=None, timeout=STOP_TIMEOUT_S, waiting=None):
    """Stop the warehouse's engine; returns its state, or None when none was running.

    An engine whose state file is damaged, still starting or stopping is found by the lock it
    holds. ``waiting(state)`` is called once when the engine has not ended after a second.
    """
    state = running(home) or from_lock(home)
    if state is None:
        return None
    try:
        os.kill(state["pid"], signal.SIGTERM)
    except ProcessLookupError:
        return state
    processes_of = ((state["pid"], state["pid_start"]), (state["jvm_pid"], state["jvm_start"]))

    def ended():
        return not any(processes.alive(pid, start) for pid, start in processes_of)

    if not wait_until(ended, 1.0) and waiting is not None:
        waiting(state)
    if not wait_until(ended, max(0.0, timeout - 1.0)):
        for pid, start in processes_of:
            if processes.alive(pid, start):
                os.kill(pid, signal.SIGKILL)
    return state


