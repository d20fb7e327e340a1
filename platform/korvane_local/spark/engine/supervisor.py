"""The engine's supervisor: a small Python process that holds the warehouse, runs the Connect
server's JVM, keeps the state file, and stops the engine when stopped, idle, or its JVM ends.

``python -m korvane_local.engine serve`` runs it (the engine's control spawns that); it tells its
starter how the start went in one JSON line on its stdout, then writes only to its log.
"""
import json
import os
import signal
import sys
import time

from ...base import access
from ...base import settings as platform_settings
from ...system import processes
from ...system.lock import WarehouseInUse, WarehouseLock
from .. import class_archive, memory, own_files
from ..connect_server import ConnectServer
from ..settings import session_conf
from . import settings as engine_settings
from .state import (DEFAULT_IDLE_S, attached, engine_dir, exit_path, read_state, state_path,
                    write_exit, write_state)
from .spare import Spares
from .spare import clear as clear_spares
from .stalls import StallWatch, available_memory
from .stalls import sample as page_faults
from .warm_up import WarmUp

EXIT_HELD = 3
JAVA_OPTIONS = "spark.driver.extraJavaOptions"
SNAPSHOT_CACHE = "spark.databricks.delta.snapshotCache.storageLevel"


class _Stop(Exception):
    pass


def _raise_stop(signum, frame):
    raise _Stop(signal.Signals(signum).name)


def _say(text):
    print("%s %s" % (time.strftime("%Y-%m-%d %H:%M:%S"), text), file=sys.stderr, flush=True)


def _handshake(message):
    """One JSON line to the starter on the original stdout; a starter gone is no matter."""
    try:
        os.write(1, (json.dumps(message) + "\n").encode())
    except OSError:
        pass
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, 1)
    os.close(devnull)


def _read_own_state(home):
    try:
        return read_state(home)
    except access.UntrustedPath:
        return None  # not what this engine wrote: written again


def serve(home, settings, platform=None):
    """Run the engine of ``home`` until stopped, idle, or its JVM ends. Returns an exit status.

    ``settings`` are those its starter gave (``control.ensure``); ``platform`` the process's own
    (``base.settings``; the environment's, which its starter built, when none are given)."""
    platform = platform_settings.from_arguments(platform, home=home)
    home = platform.warehouse
    os.umask(access.UMASK)  # what it and its JVM write is for this user alone
    _on_stop_signals(_raise_stop)
    try:
        lock = WarehouseLock(home).acquire("engine")
    except WarehouseInUse as error:
        _handshake({"held": error.holder})
        return EXIT_HELD
    try:
        _clear_earlier_state(home)
    except access.UntrustedPath as error:
        lock.release()
        _handshake({"failed": str(error)})
        return 1
    idle = float(settings.get("idle_timeout", DEFAULT_IDLE_S))
    archive = class_archive.prepare(settings=platform)
    server = ConnectServer(home, log_path=engine_dir(home) / "spark.log", lock=lock,
                           conf=_server_conf(home, settings, platform, archive),
                           settings=platform)
    started = time.monotonic()
    reason = "error"
    written = None
    warm_up = WarmUp(server.home, _say)
    spares = None
    try:
        if not _start_server(server, home):
            return 1
        _check_class_archive(archive, server)
        state = _ready_state(home, settings, server, archive, idle, started)
        write_state(home, state)
        written = state
        _say("engine at %s ready after %.1f s (supervisor PID %d, JVM PID %d, class archive %s, "
             "idle timeout %gs)" % (server.url, state["ready_after"], os.getpid(),
                                   server.process.pid, archive.state, idle))
        _handshake({"ready": state})
        # Ready as soon as Connect answers: the warm-up runs behind it, and sessions that attach
        # meanwhile just wait where they would have waited anyway.
        warm_up.start(server.remote)
        # A warm session for the next process that attaches, made once the warm-up is done.
        if platform.engine_spare:
            spares = Spares(home, state, _say, settings=platform)
            spares.start(after=warm_up.join)
        reason = _watch(home, server, idle, state, warm_up, started)
        return 0 if reason != "the JVM ended" else 1
    except _Stop as stop:
        reason = "signal %s" % stop.args[0]
        return 0
    finally:
        _on_stop_signals(signal.SIG_IGN)
        warm_up.cancel()  # its calls fail at once from now on, none of them retried
        if spares is not None:
            spares.cancel()
        _shut_down(home, server, lock, archive, written, reason)


def _on_stop_signals(handler):
    for name in ("SIGTERM", "SIGHUP", "SIGINT"):
        signal.signal(getattr(signal, name), handler)


def _clear_earlier_state(home):
    """The state file and exit record of an engine before this one, gone; raises
    access.UntrustedPath for a state file that is not this user's."""
    exit_path(home).unlink(missing_ok=True)
    stale = read_state(home)
    if stale:
        _say("replacing a stale state file (engine PID %s, JVM PID %s: not running)"
             % (stale.get("pid"), stale.get("jvm_pid")))
    state_path(home).unlink(missing_ok=True)  # also one that is not JSON


def _server_conf(home, settings, platform, archive):
    extra = dict(settings.get("extra") or {})
    # Sessions share the engine's Delta log: one session's commit installs the table's new
    # snapshot and drops the cached state of the one before, which another session's job may
    # still be reading (it fails: "Block rdd_… does not exist"). Uncached, each job reads the
    # table's log itself (some 0.06 s more per overwrite of a small table).
    extra.setdefault(SNAPSHOT_CACHE, "NONE")
    # Built once, whole: the caller's own Java options stay as they were written (quoted as Spark
    # splits them already), after the platform's and before the class archive's.
    conf = session_conf(home, settings.get("master"), settings.get("jars_dir"), extra,
                        memory.driver_memory(settings.get("driver_memory"),
                                             most=memory.ENGINE_MAX_DEFAULT, settings=platform),
                        java_options=archive.options,
                        java_text=extra.pop(JAVA_OPTIONS, ""), settings=platform)
    # A table's next write finds its snapshot's state computed (some 0.2-0.5 s of a small
    # overwrite): the engine computes it once the query that committed has ended.
    return own_files.with_next_snapshot(conf, platform)


def _start_server(server, home):
    """Starts the Connect server; False when it did not start, which its starter is told."""
    try:
        server.start()
    except _Stop:
        raise
    except Exception as error:
        text = str(error).splitlines()[0]
        _say("the engine did not start: %s" % text)
        # The first line may end by introducing the log's tail, which stays in the log.
        text = text.rstrip(" :")
        # Refused before the JVM had a log: the line above is in the supervisor's.
        log = server.log_path if server.log_path.exists() else engine_dir(home) / "engine.log"
        if str(log) not in text:
            text = "%s (log: %s)" % (text, log)
        _handshake({"failed": text})
        return False
    return True


def _check_class_archive(archive, server):
    if archive.state == "used" and not archive.mapped_by(server.process.pid):
        _say("the class archive %s was not accepted by the JVM; removed, the next start "
             "makes it again" % archive.archive)
        class_archive.discard(archive.archive)
        archive.state = "did not fit"


def _ready_state(home, settings, server, archive, idle, started):
    """The state file's first contents: how sessions find and judge the engine."""
    return {
        "url": server.url, "remote": server.remote, "port": server.port,
        "version": server.version, "home": str(home),
        "pid": os.getpid(), "pid_start": processes.start_time(os.getpid()),
        "jvm_pid": server.process.pid, "jvm_start": processes.start_time(server.process.pid),
        "master": server.command[server.command.index("--master") + 1], "idle_timeout": idle,
        "started": time.time(), "ready_after": round(time.monotonic() - started, 2),
        "archive": archive.state, "log": str(engine_dir(home) / "engine.log"),
        "spark_log": str(server.log_path),
        "settings": engine_settings.record(settings, server.command),
        # Until the warm-up ends: a run's first write is slower then, and its form says so.
        "warming": True,
    }


def _shut_down(home, server, lock, archive, written, reason):
    """The engine stopped: no new session attaches meanwhile, its JVM ends, its files go."""
    if written:  # no new session attaches to an engine on its way out
        write_state(home, dict(written, stopping=True))
    # The JVM writes the class archive on its way out: give it the time that takes.
    status = server.stop(timeout=180 if archive.pending else 30)
    if written:
        state_path(home).unlink(missing_ok=True)
        clear_spares(home)
    lock.release()
    made = archive.finish(clean_exit=status in (0, 143))
    _say("engine stopped (%s; JVM exit status %s%s)"
         % (reason, status, "; class archive written" if made else ""))


def _watch(home, server, idle, state, warm_up, started):
    last_used = time.monotonic()
    expected = json.loads(json.dumps(state))
    alive_at = time.time()
    stalls = StallWatch(_say)

    def publish(**changes):
        # Written here only, by the thread that also repairs the file: one writer.
        nonlocal state, expected
        state = dict(state, **changes)
        expected = json.loads(json.dumps(state))
        write_state(home, state)

    while True:
        now = time.time()
        faults = page_faults(server.process.pid)
        stalls.feed(time.monotonic(), faults,
                    available_memory(server.process.pid) if faults is not None else None)
        if stalls.waiting != state.get("memory_wait"):
            # For the runs' progress while it lasts: a write then waits minutes with no event.
            publish(memory_wait=stalls.waiting)
        if state.get("warming") and warm_up.join(0):
            publish(warming=False, warm_after=round(time.monotonic() - started, 2))
        if server.process.poll() is not None:
            # For the sessions whose calls failed with it: killed by a signal, or out of heap.
            write_exit(home, server.process.returncode, alive_at)
            _say("the JVM ended by itself (exit status %s); the end of its log:\n%s"
                 % (server.process.returncode, server.log_tail(20)))
            return "the JVM ended"
        alive_at = now
        if _read_own_state(home) != expected:
            # Emptied or overwritten under a running engine: sessions find it by this file.
            _say("the state file %s was not what this engine wrote; written again"
                 % state_path(home))
            write_state(home, state)
        in_use = attached(home) > 0
        if in_use:
            last_used = time.monotonic()
        # Once per change, for `engine status`: since when nobody is attached (so when it stops).
        idle_since = None if in_use else state.get("idle_since") or \
            time.time() - (time.monotonic() - last_used)
        if idle_since != state.get("idle_since"):
            publish(idle_since=idle_since)
        if not in_use and idle and time.monotonic() - last_used >= idle:
            return "idle for %gs with no session attached" % idle
        time.sleep(min(1.0, max(0.1, idle / 10)) if idle else 1.0)


