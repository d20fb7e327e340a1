"""The engine on a real JVM: many starts at once, its settings, a damaged state file, a kill while
idle.

One engine serves the module's settings and state-file tests; the cold start and the kill have
warehouses of their own.
"""
import json
import os
import re
import subprocess
import sys
import threading
import time

import pytest

from integration.conftest import stop_engines_under
from korvane_local.base import access
from integration.test_engine import CALL_TIMEOUT_S, finished, gone, session_process, wait_until

pytestmark = pytest.mark.spark

# start_session() with the settings given as JSON; writes a table, says what the engine has.
SESSION = r"""
import json, sys
from korvane_local.spark import engine
from korvane_local import start_session
home, table, settings = sys.argv[1], sys.argv[2], json.loads(sys.argv[3])
spark = start_session(home=home, **settings)
spark.range(3).write.mode("overwrite").saveAsTable(table)
state = engine.running(home)
print(json.dumps({"pid": state["pid"], "jvm_pid": state["jvm_pid"],
                  "memory": spark.conf.get("spark.driver.memory"),
                  "partitions": spark.conf.get("spark.sql.shuffle.partitions"),
                  "rows": spark.table(table).count()}), flush=True)
"""


def session(home, table, env=None, **settings):
    """(what the session saw, its stderr) of start_session(**settings) in a process of its own."""
    ran = subprocess.run([sys.executable, "-c", SESSION, str(home), table, json.dumps(settings)],
                         capture_output=True, text=True, timeout=CALL_TIMEOUT_S,
                         env=dict(os.environ, **(env or {})))
    assert ran.returncode == 0, ran.stderr
    return json.loads(ran.stdout.splitlines()[0]), ran.stderr


def engine_cli(home, *words):
    return subprocess.run([sys.executable, "-m", "korvane_local.engine", *words, "--warehouse",
                           str(home)], capture_output=True, text=True, timeout=CALL_TIMEOUT_S)


@pytest.fixture(scope="module")
def shared(tmp_path_factory):
    """A warehouse whose engine the first session starts, with its own settings."""
    folder = tmp_path_factory.mktemp("lifecycle")
    home = folder / "home"
    seen, err = session(home, "first", driver_memory="1g",
                        extra={"spark.sql.shuffle.partitions": "3"})
    yield home, seen, err
    stop_engines_under(folder)


def test_the_settings_of_the_call_that_starts_the_engine_reach_it(shared):
    home, seen, err = shared
    assert seen["memory"] == "1g" and seen["partitions"] == "3"
    with open("/proc/%d/cmdline" % seen["jvm_pid"], "rb") as stream:
        assert b"-Xmx1g" in stream.read().split(b"\0")
    assert "EngineSettingsWarning" not in err


def test_status_shows_what_the_engine_holds_and_when_it_stops(shared):
    import re
    import time

    home, first, _ = shared
    # Nobody attached (each session of this module is a process that has ended): idle.
    wait_until(lambda: json.loads((home / "engine" / "engine.json").read_text()).get("idle_since"),
               "the engine to see no session attached")
    status = engine_cli(home, "status")
    assert status.returncode == 0, status.stderr
    memory_line = status.stdout.splitlines()[-1]
    found = re.match(r"Memory: ([\d.]+ [MG]iB) resident, heap ([\d.]+ [MG]iB) used of "
                     r"([\d.]+ [MG]iB) committed \(heap at most 1g\); idle for (.+), stops at "
                     r"(\d\d:\d\d:\d\d)$", memory_line)
    assert found, status.stdout
    state = json.loads((home / "engine" / "engine.json").read_text())
    assert found.group(5) == time.strftime("%H:%M:%S", time.localtime(state["idle_since"]
                                                                       + state["idle_timeout"]))
    # While a session is attached it is in use.
    script = ("import sys; from korvane_local import start_session; start_session(home=sys.argv[1])"
              "; print('attached', flush=True); sys.stdin.readline()")
    holder = subprocess.Popen([sys.executable, "-c", script, str(home)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "attached"
        wait_until(lambda: json.loads((home / "engine" / "engine.json").read_text())
                   .get("idle_since") is None, "the engine to see the session attached")
        status = engine_cli(home, "status")
        assert status.stdout.splitlines()[-1].endswith("; in use"), status.stdout
    finally:
        holder.communicate("\n", timeout=CALL_TIMEOUT_S)


def test_a_spark_master_in_the_environment_does_not_keep_a_session_off_the_engine(shared):
    # $MASTER is for in-process sessions; pyspark's own builder refuses it with a remote URL.
    home, first, _ = shared
    seen, _ = session(home, "with_master", env={"MASTER": "local[2]"})
    assert seen["rows"] == 3 and seen["pid"] == first["pid"]


@pytest.mark.parametrize("settings, said", [
    # Nothing given, or what it has in other words: nothing to say.
    ({}, None),
    ({"driver_memory": "1024m", "extra": {"spark.sql.shuffle.partitions": 3}}, None),
    ({"driver_memory": "2g"}, "driver_memory=2g (the engine's: 1g)"),
    ({"master": "local[1]", "extra": {"spark.sql.shuffle.partitions": "5"}},
     "master=local[1] (the engine's: local[*]), spark.sql.shuffle.partitions=5 (the engine's: 3)"),
], ids=["none given", "the same", "other memory", "other master and setting"])
def test_a_call_with_other_settings_than_the_running_engine_says_so(shared, settings, said):
    from korvane_local.base.paths import stop_command

    home, first, _ = shared
    seen, err = session(home, "again", **settings)
    assert seen["pid"] == first["pid"] and seen["memory"] == "1g"
    lines = [line for line in err.splitlines() if "EngineSettingsWarning" in line]
    if said is None:
        assert lines == [], err
        return
    assert len(lines) == 1, err
    assert ("EngineSettingsWarning: The warehouse engine (PID %d) was started with other settings "
            "than this call gave: %s; this session uses the engine's. To start it with these, stop "
            "it first: %s" % (first["pid"], said, stop_command(home))) in lines[0]


@pytest.mark.parametrize("damage", [b"", b'{"url": "sc://127.0.0.1:', b"\x00garbage\xff"],
                         ids=["empty", "partial", "garbage"])
def test_a_damaged_state_file_under_a_running_engine(shared, damage):
    from korvane_local.spark import engine
    home, first, _ = shared
    engine.state_path(home).write_bytes(damage)
    # The subprocess's timeout turns the old wait of 300 s into a failure.
    seen, _ = session(home, "after_damage")
    assert seen["pid"] == first["pid"] and seen["rows"] == 3
    engine.state_path(home).write_bytes(damage)
    status = engine_cli(home, "status")
    assert status.returncode == 0 and status.stdout.startswith("Engine at sc://"), status
    assert "PID %d (JVM %d)" % (first["pid"], first["jvm_pid"]) in status.stdout
    assert "the state file %s was not what this engine wrote; written again" \
        % engine.state_path(home) in (home / "engine" / "engine.log").read_text()


def test_stop_stops_an_engine_whose_state_file_is_damaged(shared):
    from korvane_local.spark import engine
    from korvane_local.system.lock import is_free

    home, first, _ = shared
    engine.state_path(home).write_bytes(b"")
    stopped = engine_cli(home, "stop")
    assert stopped.returncode == 0, stopped.stderr
    assert stopped.stdout.splitlines()[-1].startswith("Engine stopped after")
    assert "PID %d" % first["pid"] in stopped.stdout
    assert gone(first["pid"]) and gone(first["jvm_pid"]) and is_free(home)


def engine_jvms(home):
    """The PIDs of the JVMs running a Connect server on ``home``, by their command lines: Spark's
    launcher JVM (which has the same arguments for a moment) and the shell scripts before it
    are none, nor is a child that the JVM forked to run a command, which shows the
    JVM's program and command line until its exec."""
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            words = open("/proc/%s/cmdline" % pid, "rb").read().split(b"\0")
            program = os.path.basename(os.readlink("/proc/%s/exe" % pid))
            parent = int(open("/proc/%s/stat" % pid).read().rsplit(")", 1)[1].split()[1])
        except OSError:  # ended meanwhile
            continue
        if (program == "java" and b"org.apache.spark.sql.connect.service.SparkConnectServer" in words
                and b"org.apache.spark.launcher.Main" not in words
                and any(str(home).encode() in word for word in words)):
            found[int(pid)] = parent
    return {pid for pid, parent in found.items() if parent not in found}


class Counting(threading.Thread):
    """Counts the engine JVMs of ``home`` every few milliseconds until stopped."""

    def __init__(self, home):
        super().__init__(daemon=True)
        self.home, self.most, self.ever = home, set(), set()
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            alive = engine_jvms(self.home)
            self.ever |= alive
            if len(alive) > len(self.most):
                self.most = alive
            time.sleep(0.005)


def test_eight_sessions_starting_at_once_on_a_cold_warehouse(tmp_path):
    home = tmp_path / "home"
    counting = Counting(home)
    counting.start()
    try:
        starters = [session_process(home, "from_%d" % number) for number in range(8)]
        seen = [finished(starter) for starter in starters]
        counting.done.set()
        counting.join(10)
        assert len({s["pid"] for s in seen}) == 1
        # One engine JVM at every moment of the start, and it is the one that serves them.
        assert len(counting.most) == 1 and counting.ever == counting.most, counting.__dict__
        assert counting.ever == {json.loads((home / "engine" / "engine.json").read_text())["jvm_pid"]}
        later = finished(session_process(home, "from_later"))
        assert later["tables"] == sorted(["from_%d" % n for n in range(8)] + ["from_later"])
        log = (home / "engine" / "engine.log").read_text()
        assert log.count(" ready after ") == 1, log
    finally:
        counting.done.set()
        stop_engines_under(tmp_path)


# Attached, then told to write again after its engine's JVM was killed while it was idle.
IDLE_THEN_WRITE = r"""
import json, sys
import pandas as pd
from korvane_local import start_session
spark = start_session(home=sys.argv[1])
spark.range(3).write.mode("overwrite").saveAsTable("before")
print("ready", flush=True)
sys.stdin.readline()
try:
    spark.createDataFrame(pd.DataFrame({"id": [1, 2]})).write.mode("overwrite").saveAsTable("after")
except Exception as error:
    print(json.dumps({"type": type(error).__name__, "text": str(error)}), flush=True)
"""


def test_a_kill_while_idle_is_not_said_to_be_during_the_call(tmp_path):
    import os
    import signal

    from korvane_local.spark import engine
    home = tmp_path / "home"
    try:
        state, _ = engine.ensure(home)
        notebook = subprocess.Popen([sys.executable, "-c", IDLE_THEN_WRITE, str(home)],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True)
        assert notebook.stdout.readline() == "ready\n", notebook.stderr.read()
        os.kill(state["jvm_pid"], signal.SIGKILL)
        wait_until(lambda: engine.ended(home, wait=0) is not None, "recorded as ended")
        out, err = notebook.communicate("go\n", timeout=CALL_TIMEOUT_S)
        said = json.loads(out.splitlines()[-1])
        assert said["type"] == "EngineKilledError", err
        # The address the session connected to: "localhost", where the client sends its token.
        assert re.match(r"The warehouse engine \(%s:%d\) stopped \(killed by SIGKILL at "
                        r"\d\d:\d\d:\d\d\) before this call; " % (access.CLIENT_HOST, state["port"]),
                        said["text"]), said
    finally:
        stop_engines_under(tmp_path)


def test_an_engine_killed_with_its_supervisor_leaves_no_temporary_files_to_the_next(tmp_path):
    import signal

    from korvane_local.base.paths import jvm_temp_dir
    from korvane_local.spark import engine
    home = tmp_path / "home"
    temp = jvm_temp_dir(home)
    try:
        state, _ = engine.ensure(home)
        session(home, "killed")
        left = {p.name for p in temp.iterdir()}
        assert any(name.startswith("blockmgr-") for name in left), left
        # Both killed, so that nobody clears them: the supervisor held still first, as it
        # clears them once its JVM has ended, and a JVM told to end clears its own.
        os.kill(state["pid"], signal.SIGSTOP)
        os.kill(state["jvm_pid"], signal.SIGKILL)
        os.kill(state["pid"], signal.SIGKILL)
        wait_until(lambda: gone(state["pid"]) and gone(state["jvm_pid"]), "supervisor and JVM gone")
        assert {p.name for p in temp.iterdir()} == left
        state, _ = engine.ensure(home)
        again, _ = session(home, "killed")
        assert again["rows"] == 3 and again["jvm_pid"] == state["jvm_pid"]
        # What the killed JVM made under names of its own (random ones) is gone.
        assert not {n for n in left if any(c.isdigit() for c in n)} & {p.name for p in temp.iterdir()}
        assert engine.stop(home)
        assert not temp.exists()  # a clean stop takes the folder with it
    finally:
        stop_engines_under(tmp_path)
