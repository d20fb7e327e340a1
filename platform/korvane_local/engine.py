"""The warehouse's engine: one warm Spark Connect server per warehouse, shared by every session.

    python -m korvane_local.engine start  [--warehouse DIR] [--master URL] [--idle-timeout 30m]
    python -m korvane_local.engine stop   [--warehouse DIR]
    python -m korvane_local.engine status [--warehouse DIR]

``start_session()`` and the main job start the engine on first use and attach to it; it stays warm
after they end and stops by ``stop`` or once no session has been attached for the idle time
(default 30 minutes; ``$KORVANE_ENGINE_IDLE_TIMEOUT`` or ``--idle-timeout``: seconds, or with a
unit, ``90s``, ``30m``, ``2h``; 0 never). It runs in the background as a small Python supervisor
and its JVM (a Connect server with the platform's settings, ``korvane_local.spark.connect_server``).

What is in the warehouse folder, ``<home>/engine/``: ``engine.json`` (URL, PIDs, settings; written
once the server answers, again when the supervisor finds it damaged, removed when it stops),
``engine.log`` (the supervisor's lines; moved to ``engine.log.1`` once large), ``spark.log`` (the
JVM's output), ``clients/`` (one lease per attached process) and ``spare/`` (a warm session for
the next process, ``korvane_local.spark.engine.spare``). The supervisor holds the
warehouse's metastore lock (``korvane_local.system.lock``) for its life and its JVM shares it, so
two engines, or an engine and an in-process session, never run on one warehouse. The JVM dies with
the supervisor however it ends; a state file left by a crash names dead processes and is replaced
by the next start. Only the user who started it gets in: the state file holds the token its
Connect port asks for, and it, ``engine/`` and the logs are for that user alone
(``korvane_local.base.access``). The code is in ``korvane_local.spark.engine``; this is its
command line.
"""
import argparse
import json
import sys
import time

import psutil

from .base import settings as platform_settings
from .base.access import UntrustedPath
from .base.paths import stop_command
from .base.units import format_duration, format_size
from .spark import engine, memory
from .spark.engine import settings as engine_settings
from .spark.engine.supervisor import serve
from .system import processes
from .system.lock import WarehouseInUse
from .system.waits import wait_until


def _say_waiting(state):
    if state.get("archive") in ("making", "did not fit"):
        print("Waiting for the engine to write its class archive (once per JDK and Spark)...",
              flush=True)
    else:
        print("Waiting for the engine to stop...", flush=True)


def usage_line(state, now=None):
    """What the engine holds now, and how long it has been idle: 'Memory: 812 MiB resident, heap
    210 MiB used of 640 MiB committed (heap at most 6024m); idle for 3 min 5 s, stops at
    08:35:10'."""
    now = time.time() if now is None else now
    parts = []
    try:
        parts.append("%s resident" % format_size(psutil.Process(state["jvm_pid"]).memory_info().rss))
    except psutil.Error:
        pass
    heap = memory.jvm_heap(state["jvm_pid"])
    if heap:
        parts.append("heap %s used of %s committed" % (format_size(heap[0]), format_size(heap[1])))
    ceiling = ((state.get("settings") or {}).get("conf") or {}).get("spark.driver.memory")
    text = "Memory: %s%s" % (", ".join(parts) or "not visible",
                             " (heap at most %s)" % ceiling if ceiling else "")
    since, timeout = state.get("idle_since"), state.get("idle_timeout")
    if since is None:
        return text + "; in use"
    text += "; idle for %s" % format_duration(max(0.0, now - since))
    if timeout:
        text += ", stops at %s" % time.strftime("%H:%M:%S", time.localtime(since + timeout))
    return text


def main(argv=None):
    try:
        return _main(argv)
    except (UntrustedPath,  # a folder or state file another user could have made
            platform_settings.SettingError) as error:
        print("korvane-engine: %s" % error, file=sys.stderr)
        return 2


def _main(argv):
    parser = argparse.ArgumentParser(prog="korvane-engine",
                                     description="The warehouse's Spark engine, kept warm in the "
                                                 "background.")
    parser.add_argument("command", choices=["start", "stop", "status", "serve"])
    parser.add_argument("--warehouse", metavar="DIR",
                        help="warehouse folder (default: $KORVANE_HOME or ~/.cache/korvane-local)")
    parser.add_argument("--master", help="Spark master for a new engine (default: "
                                           "$KORVANE_SPARK_MASTER, else local[*])")
    parser.add_argument("--idle-timeout", metavar="TIME",
                        help="stop after this long with no session attached (default: $%s or "
                             "30m; 0: never)" % engine.IDLE_ENV)
    parser.add_argument("--settings", help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    settings = platform_settings.load(home=args.warehouse)
    home = settings.warehouse
    prog = "korvane-engine"
    if args.command == "serve":
        return serve(home, json.loads(args.settings or "{}"), settings)
    if args.command == "status":
        state = engine.running(home)
        found = None if state else engine.from_lock(home)
        if found and not found.get("stopping"):
            # Its supervisor writes a damaged state file again within a second.
            state = wait_until(lambda: engine.running(home), 3,
                               stop=lambda: not processes.alive(found["pid"], found["pid_start"]))
        if state is None and found and processes.alive(found["pid"], found["pid_start"]):
            print("The engine of warehouse %s (PID %d) is %s; logs in %s"
                  % (home, found["pid"], "stopping" if found.get("stopping") else "starting",
                     engine.engine_dir(home)))
            return 0
        if state is None:
            print("No engine is running on warehouse %s." % home)
            return 3
        print("Engine at %s (Spark %s, master %s), warehouse %s, PID %d (JVM %d), up %s%s, %d "
              "session(s) attached, stops after %s idle; logs in %s"
              % (state["url"], state["version"], state["master"], home, state["pid"],
                 state["jvm_pid"], format_duration(time.time() - state["started"]),
                 " (warming up)" if state.get("warming") else "", engine.attached(home),
                 format_duration(state["idle_timeout"]) if state["idle_timeout"] else "never",
                 engine.engine_dir(home)))
        print(usage_line(state))
        return 0
    if args.command == "stop":
        began = time.monotonic()
        state = engine.stop(home, waiting=_say_waiting)
        if state is None:
            print("No engine is running on warehouse %s." % home)
        else:
            print("Engine stopped after %.1f s (warehouse %s, PID %d, up %s)."
                  % (time.monotonic() - began, home, state["pid"],
                     format_duration(time.time() - state["started"])))
        return 0
    try:
        settings = settings.replace(master=args.master, idle_timeout=args.idle_timeout)
    except platform_settings.SettingError as error:
        if error.name != "idle_timeout" or args.idle_timeout is None:
            raise
        raise platform_settings.SettingError("--idle-timeout: " + error.reason) from None
    try:
        began = time.monotonic()
        state, started = engine.ensure(settings=settings)
    except (engine.EngineError, WarehouseInUse) as error:
        print("%s: %s" % (prog, error), file=sys.stderr)
        return 1
    if started:
        print("Engine started at %s in %.1f s (warehouse %s, PID %d); it stops after %s with no "
              "session attached, or by: %s"
              % (state["url"], time.monotonic() - began, home, state["pid"],
                 format_duration(state["idle_timeout"]) if state["idle_timeout"] else "never",
                 stop_command(home)))
    else:
        found = engine_settings.differences(state, idle=args.idle_timeout, settings=settings)
        if found:
            print(engine_settings.line(state, home, found), file=sys.stderr)
        print("Engine already running at %s (warehouse %s, PID %d, up %s)."
              % (state["url"], home, state["pid"], format_duration(time.time() - state["started"])))
    return 0


if __name__ == "__main__":
    sys.exit(main())
