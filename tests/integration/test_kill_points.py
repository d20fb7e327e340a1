"""A Spark JVM killed at any point of a session's life, on the warehouse's engine and in-process, or the
engine stopped under a write: every call ends, in one line naming the cause, and the process ends
soon after its last line.

The bounds are fault bounds (a wait that does not end), generous for a loaded machine: each call
ends within CALL_END_S of the kill, the process within EXIT_S of its last line.
"""
import glob
import html
import json
import os
import re
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from integration.conftest import stop_engines_under
from integration.processes import demo_command, wait_until
from integration.test_faults import NOISE, big_csv, environment

pytestmark = [pytest.mark.spark, pytest.mark.slow]

CALL_END_S = 30
EXIT_S = 5
START_S = 300
CHILD = str(Path(__file__).with_name("kill_child.py"))
KILLED_AT = r"killed by SIGKILL at \d\d:\d\d:\d\d"


class Watched:
    """A process whose output lines are timed as they come."""

    def __init__(self, command, env, stdin=False):
        self.process = subprocess.Popen(command, env=env, text=True, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE,
                                        stdin=subprocess.PIPE if stdin else subprocess.DEVNULL)
        self.lines = {"out": [], "err": []}
        self._readers = [threading.Thread(target=self._read, args=(stream, name), daemon=True)
                         for stream, name in ((self.process.stdout, "out"),
                                              (self.process.stderr, "err"))]
        for reader in self._readers:
            reader.start()

    def _read(self, stream, name):
        for line in stream:
            self.lines[name].append((time.monotonic(), line.rstrip("\n")))

    def said(self, name):
        return [text for _, text in self.lines[name] if text and not text.startswith(NOISE)]

    def ended_within(self, seconds):
        """The process's exit status and when it ended; None if it still runs after ``seconds``."""
        try:
            status = self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None
        ended = time.monotonic()
        for reader in self._readers:
            reader.join(10)
        return status, ended

    def last_line_at(self):
        return max(at for name in self.lines for at, _ in self.lines[name])

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def jvm_child(process):
    found = subprocess.run(["pgrep", "-P", str(process.pid), "java"], capture_output=True,
                           text=True).stdout.split()
    return int(found[0]) if found else None


def engine_jvm(home):
    return json.loads((home / "engine" / "engine.json").read_text())["jvm_pid"]


# (where, point): the session on the engine or in-process, and when its JVM is killed.
POINTS = [("engine", "as its lease appears"), ("engine", "during a write"),
          ("engine", "stopped during a write"),
          ("engine", "while idle"), ("engine", "at exit"),
          ("in-process", "as it starts"), ("in-process", "during a write"),
          ("in-process", "while idle"), ("in-process", "at exit")]


@pytest.fixture(scope="module")
def csv(tmp_path_factory):
    return big_csv(tmp_path_factory.mktemp("kill-csv") / "rows.csv", 1_000_000)


@pytest.mark.parametrize("where, point", POINTS, ids=["%s, %s" % p for p in POINTS])
def test_a_killed_jvm_ends_every_call_in_one_line(tmp_path, csv, monkeypatch, where, point):
    home = tmp_path / "home"
    monkeypatch.setenv("KORVANE_DRIVER_MEMORY", "2g")
    on_engine = where == "engine"
    env = environment(home, engine=on_engine)
    watched = None
    try:
        if on_engine:
            from korvane_local.spark import engine
            engine.ensure(home)
        if point in ("while idle", "at exit"):
            # A notebook's session that wrote once through the form, then waits.
            watched = Watched([sys.executable, CHILD, str(home),
                               "engine" if on_engine else "classic",
                               "write" if point == "while idle" else "exit"], env, stdin=True)
            wait_until(lambda: watched.said("out") or watched.process.poll() is not None,
                       "the first write", START_S)
            first = watched.said("out")
            assert first and first[0].startswith("ready "), watched.said("err")
            assert json.loads(first[0][len("ready "):])["status"] == "success", first
            jvm = engine_jvm(home) if on_engine else jvm_child(watched.process)
        else:
            # The main job, its JVM killed as it attaches (or starts), or while it writes.
            watched = Watched(demo_command("--warehouse", home, "--csv", csv, "--table", "towns"),
                              env)
            if point.endswith("during a write"):
                wait_until(lambda: glob.glob(str(home / "warehouse" / "towns" / "*.parquet")),
                           "writing its files", START_S, interval=0.02)
                jvm = engine_jvm(home) if on_engine else jvm_child(watched.process)
            elif on_engine:
                wait_until(lambda: glob.glob(str(home / "engine" / "clients" / "*.lease")),
                           "a lease", START_S, interval=0.01)
                jvm = engine_jvm(home)
            else:
                wait_until(lambda: jvm_child(watched.process), "a JVM", START_S, interval=0.01)
                jvm = jvm_child(watched.process)
        if point.startswith("stopped"):  # told to stop, as `engine stop` does
            from korvane_local.spark import engine
            threading.Thread(target=engine.stop, args=(home,), daemon=True).start()
        else:
            os.kill(jvm, signal.SIGKILL)
        killed = time.monotonic()
        if watched.process.stdin is not None:
            watched.process.stdin.close()  # go on: the second write, or the end
        ended = watched.ended_within(CALL_END_S + EXIT_S)
        assert ended is not None, "still running %d s after the kill: %s %s" % (
            CALL_END_S + EXIT_S, watched.said("out")[-3:], watched.said("err")[-3:])
        status, at = ended
        errors = watched.said("err")
        if point == "at exit":
            # Only the exit handlers met the dead JVM: nothing to say, and no wait.
            assert (status, errors) == (0, []), errors
            assert at - killed < EXIT_S
            return
        assert watched.last_line_at() - killed < CALL_END_S, (watched.lines, killed)
        assert at - watched.last_line_at() < EXIT_S, watched.lines
        if point == "while idle":
            result = json.loads(watched.said("out")[-1])
            assert (status, result["status"]) == (0, "error"), (result, errors)
            lines = [html.unescape(result["text"])]  # the form's notification
        else:
            assert status == 1 and len(errors) == 1, errors
            lines = errors
        if point.startswith("stopped"):
            named = (r"the Spark session's engine stopped during this call \(it was told to stop, "
                     r"or stopped when idle\) \(its log: \S+/engine/engine\.log")
        elif on_engine:
            named = r"the warehouse's engine stopped \(%s, sent by " % KILLED_AT
        else:
            named = r"the Spark JVM was killed by signal 9 \(SIGKILL\) at \d\d:\d\d:\d\d, sent by "
        assert re.search(named, lines[0]), lines
        assert len(lines[0].splitlines()) == 1 and "Traceback" not in lines[0], lines
    finally:
        if watched is not None:
            watched.kill()
        stop_engines_under(tmp_path)
