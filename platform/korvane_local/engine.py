"""The warehouse's engine: one warm Spark Connect server per warehouse, shared by every session.

    python -m korvane_local.engine start  [--warehouse DIR] [--master URL] [--idle-timeout 30m]
    python -m korvane_local.engine stop   [--warehouse DIR]
    python -m korvane_local.engine status [--warehouse DIR]

``start_session()`` and the main job start the engine on first use and attach to it; it stays warm
after they end and stops by ``stop`` or once no session has been attached for the idle time
(default 30 minutes; ``$KORVANE_ENGINE_IDLE_TIMEOUT`` or ``--idle-timeout``: seconds, or with a
unit, ``90s``, ``30m``, ``2h``; 0 never). It runs in the background as a small Python supervisor
and its JVM (the Connect server with the platform's settings, ``korvane_local.connect``).

What is in the warehouse folder, ``<home>/engine/``: ``engine.json`` (URL, PIDs, settings; written
once the server answers, again when the supervisor finds it damaged, removed when it stops),
``engine.log`` (the supervisor's lines), ``spark.log`` (the JVM's output) and ``clients/`` (one
lease per attached process). The supervisor holds the
warehouse's metastore lock (``korvane_local.lock``) for its life and its JVM shares it, so two
engines, or an engine and an in-process session, never run on one warehouse. The JVM dies with the
supervisor however it ends; a state file left by a crash names dead processes and is replaced by
the next start. Only the user who started it gets in: the state file holds the token its Connect
port asks for, and it, ``engine/`` and the logs are for that user alone (``korvane_local.access``).
"""
import argparse
import fcntl
import json
import os
import re
import select
import signal
import subprocess
import sys
import time
import uuid

from . import access, javaopts
from .lock import WarehouseInUse, WarehouseLock, held_by, stop_command
from .session import platform_home

IDLE_ENV = "KORVANE_ENGINE_IDLE_TIMEOUT"
DEFAULT_IDLE_S = 30 * 60
START_TIMEOUT_S = 300
STOP_TIMEOUT_S = 240
EXIT_HELD = 3
_CLIENT_ENV = ("SPARK_REMOTE", "SPARK_CONNECT_MODE_ENABLED", "SPARK_API_MODE", "KORVANE_SPARK_REMOTE",
               "PYSPARK_GATEWAY_PORT", "PYSPARK_GATEWAY_SECRET")


class EngineError(RuntimeError):
    """The engine could not be started or reached; the text is one line naming the log."""


def parse_duration(text):
    """Seconds from '1800', '90s', '30m', '2h' or '0'."""
    found = re.fullmatch(r"\s*(\d+(?:\.\d+)?)\s*([smh]?)\s*", str(text))
    if not found:
        raise ValueError("not a duration: %r (use seconds, or 90s, 30m, 2h)" % (text,))
    return float(found.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[found.group(2)]


def idle_timeout(value=None):
    if value is None:
        value = os.environ.get(IDLE_ENV)
    return DEFAULT_IDLE_S if value in (None, "") else parse_duration(value)


def engine_dir(home):
    return platform_home(home) / "engine"


def state_path(home):
    return engine_dir(home) / "engine.json"


def _start_time(pid):
    """The process's start time in clock ticks since boot (tells a reused PID apart)."""
    try:
        with open("/proc/%d/stat" % pid, encoding="ascii", errors="replace") as stream:
            fields = stream.read().rsplit(")", 1)[1].split()
    except OSError:
        return None
    try:
        if fields[0] == "Z" and len(os.listdir("/proc/%d/task" % pid)) <= 1:
            return None  # a zombie has ended (a leader alone in Z has threads still running)
        return int(fields[19])
    except (IndexError, ValueError, OSError):
        return None


def _alive(pid, started):
    return bool(pid) and started is not None and _start_time(pid) == started


def read_state(home):
    try:
        state = json.loads(state_path(home).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return None
    # A damaged file may still be JSON: only an object is a state.
    return state if isinstance(state, dict) else None


def running(home=None):
    """The state of the warehouse's live engine, or None (no file, or a file left by a crash)."""
    state = read_state(home)
    if state and not state.get("stopping") and _alive(state.get("pid"), state.get("pid_start")) \
            and _alive(state.get("jvm_pid"), state.get("jvm_start")):
        return state
    return None


def _write_state(home, state):
    path = state_path(home)
    tmp = path.with_name(".%s.%d" % (path.name, os.getpid()))
    with os.fdopen(access.open_private(tmp), "w", encoding="utf-8") as stream:  # holds the token
        stream.write(json.dumps(state, indent=1))
    os.replace(str(tmp), str(path))


def client_url(state):
    """The URL a client connects to the engine of ``state`` with (it holds the token)."""
    return state.get("remote") or state["url"]


# --- leases: who is attached ------------------------------------------------------------------

_leases = {}


def lease(home):
    """Mark this process as attached to the warehouse's engine, for the rest of its life.

    A shared flock on a file of its own: the kernel drops it when the process ends however it ends,
    and the supervisor sees a file it can lock exclusively as a process gone.
    """
    folder = engine_dir(home) / "clients"
    key = str(folder)
    if key in _leases:
        return
    access.private_dir(folder)
    name = "%d-%s" % (os.getpid(), uuid.uuid4().hex[:8])
    tmp = folder / (name + ".new")
    fd = access.open_private(tmp, os.O_RDWR | os.O_CREAT)
    fcntl.flock(fd, fcntl.LOCK_SH)
    os.replace(str(tmp), str(folder / (name + ".lease")))  # visible only once locked
    _leases[key] = fd


def release_lease(home):
    fd = _leases.pop(str(engine_dir(home) / "clients"), None)
    if fd is not None:
        os.close(fd)


def attached(home):
    """How many processes hold a lease; removes the leases of processes gone."""
    count = 0
    for path in (engine_dir(home) / "clients").glob("*.lease"):
        try:
            fd = os.open(str(path), os.O_RDWR | os.O_CLOEXEC)
        except OSError:
            continue
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            count += 1
        else:
            path.unlink(missing_ok=True)
        finally:
            os.close(fd)
    return count


# --- the supervisor -----------------------------------------------------------------------------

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


def serve(home, settings):
    """Run the engine of ``home`` until stopped, idle, or its JVM ends. Returns an exit status."""
    from . import cds, engine_settings
    from .connect import ConnectServer

    home = platform_home(home)
    os.umask(access.UMASK)  # what it and its JVM write is for this user alone
    for name in ("SIGTERM", "SIGHUP", "SIGINT"):
        signal.signal(getattr(signal, name), _raise_stop)
    try:
        lock = WarehouseLock(home).acquire("engine")
    except WarehouseInUse as error:
        _handshake({"held": error.holder})
        return EXIT_HELD
    exit_path(home).unlink(missing_ok=True)
    stale = read_state(home)
    if stale:
        _say("replacing a stale state file (engine PID %s, JVM PID %s: not running)"
             % (stale.get("pid"), stale.get("jvm_pid")))
    state_path(home).unlink(missing_ok=True)  # also one that is not JSON
    idle = float(settings.get("idle_timeout", DEFAULT_IDLE_S))
    archive = cds.plan()
    extra = dict(settings.get("extra") or {})
    # The caller's own options stay as they were written (quoted as Spark splits them already).
    java = " ".join(filter(None, [extra.pop("spark.driver.extraJavaOptions", ""),
                                  javaopts.join(archive.options)]))
    from .session import session_conf

    base = dict(session_conf(home, settings.get("master"), settings.get("jars_dir"), extra,
                             settings.get("driver_memory")))
    extra["spark.driver.extraJavaOptions"] = " ".join(
        filter(None, [base["spark.driver.extraJavaOptions"], java]))
    server = ConnectServer(home, settings.get("master"), settings.get("jars_dir"), extra,
                           log_path=engine_dir(home) / "spark.log", lock=lock,
                           driver_memory=settings.get("driver_memory"))
    started = time.monotonic()
    reason = "error"
    written = None
    try:
        try:
            server.start()
        except _Stop:
            raise
        except Exception as error:
            text = str(error).splitlines()[0]
            _say("the engine did not start: %s" % text)
            # The first line may end by introducing the log's tail, which stays in the log.
            text = text.rstrip(" :")
            if str(server.log_path) not in text:
                text = "%s (log: %s)" % (text, server.log_path)
            _handshake({"failed": text})
            return 1
        _warm_up(server)
        if archive.state == "used" and not archive.mapped_by(server.process.pid):
            _say("the class archive %s was not accepted by the JVM; removed, the next start "
                 "makes it again" % archive.archive)
            cds.discard(archive.archive)
            archive.state = "did not fit"
        state = {
            "url": server.url, "remote": server.remote, "port": server.port,
            "version": server.version, "home": str(home),
            "pid": os.getpid(), "pid_start": _start_time(os.getpid()),
            "jvm_pid": server.process.pid, "jvm_start": _start_time(server.process.pid),
            "master": server.command[server.command.index("--master") + 1], "idle_timeout": idle,
            "started": time.time(), "ready_after": round(time.monotonic() - started, 2),
            "archive": archive.state, "log": str(engine_dir(home) / "engine.log"),
            "spark_log": str(server.log_path),
            "settings": engine_settings.record(settings, server.command),
        }
        _write_state(home, state)
        written = state
        _say("engine at %s ready after %.1f s (supervisor PID %d, JVM PID %d, class archive %s, "
             "idle timeout %gs)" % (server.url, state["ready_after"], os.getpid(),
                                   server.process.pid, archive.state, idle))
        _handshake({"ready": state})
        reason = _watch(home, server, idle, state)
        return 0 if reason != "the JVM ended" else 1
    except _Stop as stop:
        reason = "signal %s" % stop.args[0]
        return 0
    finally:
        for name in ("SIGTERM", "SIGHUP", "SIGINT"):
            signal.signal(getattr(signal, name), signal.SIG_IGN)
        mine = written  # what is in the file now may be anything
        if mine:  # no new session attaches to an engine on its way out
            _write_state(home, dict(mine, stopping=True))
        # The JVM writes the class archive on its way out: give it the time that takes.
        status = server.stop(timeout=180 if archive.pending else 30)
        if mine:
            state_path(home).unlink(missing_ok=True)
        lock.release()
        made = archive.finish(clean_exit=status in (0, 143))
        _say("engine stopped (%s; JVM exit status %s%s)"
             % (reason, status, "; class archive written" if made else ""))


def _warm_up(server):
    """Boot the metastore and load Delta's classes now, not in the first session's first write."""
    began = time.monotonic()
    try:
        from pyspark.sql.connect.session import SparkSession

        spark = SparkSession.builder.remote(server.remote).create()
        try:
            spark.sql("SHOW TABLES IN default").collect()
            path = str(server.home / "engine" / "warm-up")
            spark.range(3).write.format("delta").mode("overwrite").save(path)
            spark.read.format("delta").load(path).count()
        finally:
            spark.stop()
    except Exception as error:  # a real problem shows again in the first session, with its cause
        _say("warm-up failed: %s" % str(error).splitlines()[0])
        return
    _say("warm-up (metastore, Delta) took %.1f s" % (time.monotonic() - began))


def exit_path(home):
    """Where the supervisor records the exit status of a JVM that ended by itself."""
    return engine_dir(home) / "jvm-exit.json"


def ended(home=None, wait=5.0):
    """How the warehouse engine's JVM ended if it ended by itself and no engine has started since:
    {"status", "time" (seen ended), "alive_at" (last seen running)}, else None; waits up to
    ``wait`` s for the supervisor to record it."""
    path = exit_path(platform_home(home))
    deadline = time.monotonic() + wait
    while True:
        try:
            record = json.loads(path.read_text())
            record["status"] = int(record["status"])
            return record
        except (OSError, ValueError, KeyError, TypeError):
            pass
        if time.monotonic() >= deadline or running(home):
            return None
        time.sleep(0.1)


def ended_status(home=None, wait=5.0):
    """The exit status of the warehouse engine's JVM as ``ended`` finds it, or None."""
    record = ended(home, wait)
    return None if record is None else record["status"]


def _watch(home, server, idle, state):
    last_used = time.monotonic()
    expected = json.loads(json.dumps(state))
    alive_at = time.time()
    while True:
        now = time.time()
        if server.process.poll() is not None:
            # For the sessions whose calls failed with it: killed by a signal, or out of heap.
            try:
                exit_path(home).write_text(json.dumps({"status": server.process.returncode,
                                                       "time": time.time(),
                                                       "alive_at": alive_at}))
            except OSError:
                pass
            _say("the JVM ended by itself (exit status %s); the end of its log:\n%s"
                 % (server.process.returncode, server.log_tail(20)))
            return "the JVM ended"
        alive_at = now
        if read_state(home) != expected:
            # Emptied or overwritten under a running engine: sessions find it by this file.
            _say("the state file %s was not what this engine wrote; written again"
                 % state_path(home))
            _write_state(home, state)
        if attached(home):
            last_used = time.monotonic()
        elif idle and time.monotonic() - last_used >= idle:
            return "idle for %gs with no session attached" % idle
        time.sleep(min(1.0, max(0.1, idle / 10)) if idle else 1.0)


# --- starting, stopping, attaching -------------------------------------------------------------

def _spawn(home, settings):
    folder = engine_dir(home)
    access.private_dir(folder)
    env = {k: v for k, v in os.environ.items() if k not in _CLIENT_ENV}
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
        left = deadline - time.monotonic()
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
           timeout=START_TIMEOUT_S):
    """The state of the warehouse's engine, started first if none runs. Returns (state, started)."""
    home = platform_home(home)
    settings = {"master": master, "jars_dir": jars_dir, "extra": dict(extra or {}),
                "driver_memory": driver_memory, "idle_timeout": idle_timeout(idle)}
    deadline = time.monotonic() + timeout
    while True:
        state = running(home)
        if state:
            return state, False
        # An engine that holds the warehouse (starting, or its state file damaged) is waited
        # for rather than raced by a supervisor of our own.
        holder = held_by(home)
        if holder is None:
            process = _spawn(home, settings)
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
        # Another process's engine is starting (or rewrites its state file within a second):
        # wait for its state file, or for it to give up.
        while not running(home):
            if time.monotonic() > deadline:
                raise EngineError("the engine of %s (PID %s) did not get ready within %d s"
                                  % (home, holder.get("pid"), timeout))
            if not _holder_alive(holder):
                break
            time.sleep(0.1)


def _holder_alive(holder):
    """The lock's holder is the process that took the lock, not a later one with its PID."""
    pid = holder.get("pid")
    if not isinstance(pid, int) or _start_time(pid) is None:
        return False
    try:
        import psutil

        return psutil.Process(pid).create_time() <= float(holder.get("since") or 0) + 1.0
    except ImportError:
        return True
    except Exception:  # gone meanwhile
        return False


def _from_lock(home):
    """What is known of a live engine that holds the warehouse's lock, from the lock's record;
    None when no engine holds it. For an engine whose state file is not (or not yet) there."""
    holder = held_by(home)
    if not holder or holder.get("kind") != "engine" or not _holder_alive(holder):
        return None
    pid = holder["pid"]
    state = {"pid": pid, "pid_start": _start_time(pid), "jvm_pid": None, "jvm_start": None,
             "started": float(holder.get("since") or time.time()), "from_lock": True}
    try:
        import psutil

        children = psutil.Process(pid).children()
    except Exception:
        children = []
    if children:  # the JVM (spark-submit execs it)
        state.update(jvm_pid=children[0].pid, jvm_start=_start_time(children[0].pid))
    damaged = read_state(home)
    if damaged and damaged.get("pid") == pid:
        state.update(stopping=bool(damaged.get("stopping")), archive=damaged.get("archive"))
    return state


_session = {}


def attach(home=None, master=None, jars_dir=None, extra=None, driver_memory=None, idle=None):
    """A Spark Connect session on the warehouse's engine, started first if none runs."""
    state, started = ensure(home, master, jars_dir, extra, driver_memory, idle)
    lease(home)
    if not started:
        from . import engine_settings

        # stacklevel: the caller of start_session(), whose line shows with the warning.
        engine_settings.warn_if_different(state, platform_home(home), 3, master=master,
                                          jars_dir=jars_dir, extra=extra,
                                          driver_memory=driver_memory, idle=idle)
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
    # The Connect session's own builder, with the mode that pyspark.sql's builder would set
    # (pyspark.sql.functions and the thread helpers take the Connect side only in it): that
    # builder refuses to start while $MASTER is set, which means nothing to the engine's sessions.
    os.environ["SPARK_CONNECT_MODE_ENABLED"] = "1"
    spark = SparkSession.builder.remote(url).create()
    _session.update(spark=spark, url=url)
    return spark


def stop(home=None, timeout=STOP_TIMEOUT_S, waiting=None):
    """Stop the warehouse's engine; returns its state, or None when none was running.

    An engine whose state file is damaged, still starting or stopping is found by the lock it
    holds. ``waiting(state)`` is called once when the engine has not ended after a second.
    """
    state = running(home) or _from_lock(home)
    if state is None:
        return None
    try:
        os.kill(state["pid"], signal.SIGTERM)
    except ProcessLookupError:
        return state
    began = time.monotonic()
    deadline = began + timeout
    while _alive(state["pid"], state["pid_start"]) or _alive(state["jvm_pid"], state["jvm_start"]):
        if waiting is not None and time.monotonic() - began > 1.0:
            waiting(state)
            waiting = None
        if time.monotonic() > deadline:
            for pid, start in ((state["pid"], state["pid_start"]),
                               (state["jvm_pid"], state["jvm_start"])):
                if _alive(pid, start):
                    os.kill(pid, signal.SIGKILL)
            break
        time.sleep(0.1)
    return state


def _age(seconds):
    seconds = int(seconds)
    if seconds >= 60 and seconds % 60 == 0:
        return "%dh" % (seconds // 3600) if seconds % 3600 == 0 else "%d min" % (seconds // 60)
    return "%dh%02dm" % (seconds // 3600, seconds // 60 % 60) if seconds >= 3600 else \
        "%dm%02ds" % (seconds // 60, seconds % 60) if seconds >= 60 else "%ds" % seconds


def _say_waiting(state):
    if state.get("archive") in ("making", "did not fit"):
        print("Waiting for the engine to write its class archive (once per JDK and Spark)...",
              flush=True)
    else:
        print("Waiting for the engine to stop...", flush=True)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="korvane-engine",
                                     description="The warehouse's Spark engine, kept warm in the "
                                                 "background.")
    parser.add_argument("command", choices=["start", "stop", "status", "serve"])
    parser.add_argument("--warehouse", metavar="DIR",
                        help="warehouse folder (default: $KORVANE_HOME or ~/.cache/korvane-local)")
    parser.add_argument("--master", help="Spark master for a new engine (default: local[*])")
    parser.add_argument("--idle-timeout", metavar="TIME",
                        help="stop after this long with no session attached (default: $%s or "
                             "30m; 0: never)" % IDLE_ENV)
    parser.add_argument("--settings", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    home = platform_home(args.warehouse)
    prog = "korvane-engine"
    if args.command == "serve":
        return serve(home, json.loads(args.settings or "{}"))
    if args.command == "status":
        state = running(home)
        found = None if state else _from_lock(home)
        if found and not found.get("stopping"):
            # Its supervisor writes a damaged state file again within a second.
            wait_until = time.monotonic() + 3
            while state is None and time.monotonic() < wait_until \
                    and _alive(found["pid"], found["pid_start"]):
                time.sleep(0.1)
                state = running(home)
        if state is None and found and _alive(found["pid"], found["pid_start"]):
            print("The engine of warehouse %s (PID %d) is %s; logs in %s"
                  % (home, found["pid"], "stopping" if found.get("stopping") else "starting",
                     engine_dir(home)))
            return 0
        if state is None:
            print("No engine is running on warehouse %s." % home)
            return 3
        print("Engine at %s (Spark %s, master %s), warehouse %s, PID %d (JVM %d), up %s, %d "
              "session(s) attached, stops after %s idle; logs in %s"
              % (state["url"], state["version"], state["master"], home, state["pid"],
                 state["jvm_pid"], _age(time.time() - state["started"]), attached(home),
                 _age(state["idle_timeout"]) if state["idle_timeout"] else "never",
                 engine_dir(home)))
        return 0
    if args.command == "stop":
        began = time.monotonic()
        state = stop(home, waiting=_say_waiting)
        if state is None:
            print("No engine is running on warehouse %s." % home)
        else:
            print("Engine stopped after %.1f s (warehouse %s, PID %d, up %s)."
                  % (time.monotonic() - began, home, state["pid"],
                     _age(time.time() - state["started"])))
        return 0
    try:
        idle = idle_timeout(args.idle_timeout)
        began = time.monotonic()
        state, started = ensure(home, args.master, idle=idle)
    except (EngineError, WarehouseInUse, ValueError) as error:
        print("%s: %s" % (prog, error), file=sys.stderr)
        return 1
    if started:
        print("Engine started at %s in %.1f s (warehouse %s, PID %d); it stops after %s with no "
              "session attached, or by: %s"
              % (state["url"], time.monotonic() - began, home, state["pid"],
                 _age(state["idle_timeout"]) if state["idle_timeout"] else "never",
                 stop_command(home)))
    else:
        from . import engine_settings

        found = engine_settings.differences(state, master=args.master, idle=args.idle_timeout)
        if found:
            print(engine_settings.line(state, home, found), file=sys.stderr)
        print("Engine already running at %s (warehouse %s, PID %d, up %s)."
              % (state["url"], home, state["pid"], _age(time.time() - state["started"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
