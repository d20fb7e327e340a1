"""The warehouse's engine: one Spark Connect server per warehouse, shared by every process on it.

Sessions run in processes of their own, as notebooks and the main job do. Each test stops the
engines it started; the conftest's session fixture stops any left under the run's folder.
"""
import json
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from integration import processes
from integration.conftest import stop_engines_under
from integration.processes import start_demo

pytestmark = pytest.mark.spark

CALL_TIMEOUT_S = 300
# Bounded waits for something that happens by itself (an idle stop, a process ending).
WAIT_S = 120

# A session in a process of its own: writes its table, says what it sees, and with "hold" keeps
# the session open until its stdin closes (a notebook left open).
SESSION = r"""
import json, sys
import pandas as pd
from korvane_local.spark import engine
from korvane_local import start_session
home, table, hold = sys.argv[1], sys.argv[2], sys.argv[3] == "hold"
spark = start_session(home=home)
frame = pd.DataFrame({"id": [1, 2, 3], "who": [table] * 3})
spark.createDataFrame(frame).write.mode("overwrite").saveAsTable(table)
state = engine.running(home)
print(json.dumps({"pid": state["pid"], "url": state["url"],
                  "tables": sorted(r.tableName for r in spark.sql("SHOW TABLES").collect())}),
      flush=True)
if hold:
    sys.stdin.read()
"""


def session_process(home, table, hold=False, env=None):
    return subprocess.Popen([sys.executable, "-c", SESSION, str(home), table,
                             "hold" if hold else "once"],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, env=env)


def first_line(process):
    line = process.stdout.readline()
    assert line, process.stderr.read() if process.poll() is not None else "no output"
    return json.loads(line)


def finished(process):
    out, err = process.communicate(timeout=CALL_TIMEOUT_S)
    assert process.returncode == 0, err
    return json.loads(out.splitlines()[0])


def gone(pid):
    from korvane_local.system import processes

    return processes.start_time(pid) is None  # no such process, or a zombie whose threads have all ended


def wait_until(condition, what, seconds=WAIT_S):
    processes.wait_until(condition, what, seconds, interval=0.2)


def port_closed(port):
    with socket.socket() as probe:
        return probe.connect_ex(("127.0.0.1", port)) != 0


@pytest.fixture
def engine_home(tmp_path):
    home = tmp_path / "home"
    yield home
    stop_engines_under(tmp_path)


def test_one_engine_serves_a_notebook_the_main_job_and_a_later_session(engine_home):
    from korvane_local.spark import engine
    from korvane_local.system.lock import is_free

    # A notebook opens a session and stays open: it starts the engine.
    notebook = session_process(engine_home, "from_notebook", hold=True)
    seen = first_line(notebook)
    try:
        # The main job runs meanwhile on the same warehouse, and a third session writes at once.
        job = start_demo("--warehouse", engine_home, "--table", "from_job", "--overwrite")
        other = session_process(engine_home, "from_other")
        out, err = job.communicate(timeout=CALL_TIMEOUT_S)
        assert job.returncode == 0, out + err
        assert "Attached to the engine at %s" % seen["url"] in out
        assert "3 rows; format delta at file:%s" % (engine_home / "warehouse" / "from_job") in out
        assert finished(other)["pid"] == seen["pid"]
    finally:
        notebook.stdin.close()
        notebook.wait(timeout=CALL_TIMEOUT_S)
    # Afterwards the engine is still warm, and a new session sees every table.
    later = finished(session_process(engine_home, "from_later"))
    assert later["pid"] == seen["pid"] and later["url"] == seen["url"]
    assert later["tables"] == ["from_job", "from_later", "from_notebook", "from_other"]
    log = (engine_home / "engine" / "engine.log").read_text()
    assert log.count(" ready after ") == 1, log

    state = engine.stop(engine_home)
    assert state["pid"] == seen["pid"]
    assert gone(state["pid"]) and gone(state["jvm_pid"]) and port_closed(state["port"])
    assert not (engine_home / "engine" / "engine.json").exists()
    assert is_free(engine_home)
    assert "engine stopped (signal SIGTERM; JVM exit status 143" in \
        (engine_home / "engine" / "engine.log").read_text()


# A run's progress on a new engine, taken together with the engine's state each time: right
# after the start (the warm-up runs for seconds behind Connect answering), then once it ended.
WARMING = r"""
import json, sys, time
from korvane_local import start_session
from korvane_local.runs import spark_runs
from korvane_local.spark import engine
home = sys.argv[1]
spark = start_session(home=home)

def look():
    run = spark_runs.ConnectRun(spark, [])
    return {"progress": run.progress(), "warming": engine.running(home).get("warming")}

seen = [look()]
deadline = time.monotonic() + 240
while engine.running(home).get("warming") and time.monotonic() < deadline:
    time.sleep(0.2)
seen.append(look())
state = engine.running(home)
print(json.dumps({"seen": seen, "state": {k: state.get(k) for k in ("ready_after", "warm_after")}}))
"""


def test_a_run_says_that_a_new_engine_is_warming_up_until_its_warm_up_ends(engine_home):
    from korvane_local.runs.spark_runs import WARMING as TEXT

    done = subprocess.run([sys.executable, "-c", WARMING, str(engine_home)], capture_output=True,
                          text=True, timeout=CALL_TIMEOUT_S)
    assert done.returncode == 0, done.stderr
    got = json.loads(done.stdout.splitlines()[-1])
    first, last = got["seen"]
    # What the form shows follows the state; no Spark stage has run for these runs.
    assert first["progress"] == (TEXT if first["warming"] else None), got
    assert last == {"progress": None, "warming": False}, got
    state = got["state"]
    assert state["warm_after"] >= state["ready_after"], state
    log = (engine_home / "engine" / "engine.log").read_text()
    assert "warm-up (metastore) took" in log and "warm-up (Delta) took" in log, log


def test_the_engine_stops_when_idle_and_a_crashed_one_is_replaced(engine_home, monkeypatch):
    from korvane_local.spark import engine
    monkeypatch.setenv("KORVANE_ENGINE_IDLE_TIMEOUT", "2s")
    first = finished(session_process(engine_home, "before_crash"))
    state = engine.running(engine_home)
    assert state["pid"] == first["pid"] and state["idle_timeout"] == 2

    # A lease keeps the engine warm however long it is idle; once it goes, the idle time runs.
    engine.lease(engine_home)
    time.sleep(4)
    assert engine.running(engine_home) is not None
    engine.release_lease(engine_home)
    wait_until(lambda: gone(state["pid"]), "stopped when idle")
    assert engine.running(engine_home) is None
    assert gone(state["jvm_pid"]) and port_closed(state["port"])
    assert "engine stopped (idle for 2s with no session attached" in \
        (engine_home / "engine" / "engine.log").read_text()

    # An engine killed outright (SIGKILL, no clean-up) takes its JVM along and leaves its file.
    monkeypatch.setenv("KORVANE_ENGINE_IDLE_TIMEOUT", "120s")
    crashed, started = engine.ensure(engine_home)
    assert started
    os.kill(crashed["pid"], signal.SIGKILL)
    wait_until(lambda: gone(crashed["jvm_pid"]), "the JVM gone with its supervisor")
    assert json.loads((engine_home / "engine" / "engine.json").read_text())["pid"] == crashed["pid"]
    assert engine.running(engine_home) is None

    # The next session finds the file stale, starts a new engine and sees the old table.
    after = finished(session_process(engine_home, "after_crash"))
    assert after["pid"] != crashed["pid"]
    assert after["tables"] == ["after_crash", "before_crash"]
    assert "replacing a stale state file (engine PID %d" % crashed["pid"] in \
        (engine_home / "engine" / "engine.log").read_text()


def test_a_held_warehouse_is_refused_at_once_naming_the_holder(engine_home, spark, warehouse_home):
    from korvane_local.spark import engine
    from korvane_local.base.paths import stop_command
    from korvane_local.spark.connect_server import ConnectServer
    from korvane_local.spark.engine import supervisor
    from korvane_local.system.lock import WarehouseInUse

    # This test run's own in-process session holds its warehouse: no engine starts there, nor a
    # second in-process session in another process.
    with pytest.raises(WarehouseInUse, match=r"an in-process Spark session \(PID %d" % os.getpid()):
        engine.ensure(warehouse_home)
    other = subprocess.run(
        [sys.executable, "-c", "from korvane_local import start_session\n"
                               "start_session(home=%r, classic=True)" % str(warehouse_home)],
        capture_output=True, text=True, timeout=60)
    assert other.returncode == 1
    assert other.stderr.strip().splitlines()[-1].startswith(
        "korvane_local.system.lock.WarehouseInUse: the metastore of warehouse %s is in use by an "
        "in-process Spark session (PID %d: " % (warehouse_home, os.getpid())), other.stderr

    state, _ = engine.ensure(engine_home)
    # A second engine, a Connect server and an in-process session on the engine's warehouse.
    second = subprocess.run([sys.executable, "-m", "korvane_local.engine", "serve", "--warehouse",
                             str(engine_home)], capture_output=True, text=True, timeout=60)
    assert second.returncode == supervisor.EXIT_HELD
    assert json.loads(second.stdout)["held"]["pid"] == state["pid"]
    with pytest.raises(WarehouseInUse, match=r"the warehouse's engine \(PID %d" % state["pid"]):
        ConnectServer(home=engine_home).start()
    began = time.monotonic()
    classic = subprocess.run(
        [sys.executable, "-c", "from korvane_local import start_session\n"
                               "start_session(home=%r, classic=True)" % str(engine_home)],
        capture_output=True, text=True, timeout=60)
    spent = time.monotonic() - began
    assert classic.returncode == 1
    last = classic.stderr.strip().splitlines()[-1]
    assert last == ("korvane_local.system.lock.WarehouseInUse: the metastore of warehouse %s is in use "
                    "by the warehouse's engine (PID %d); attach to it (start_session() without "
                    "classic=True) or stop it: %s"
                    % (engine_home, state["pid"], stop_command(engine_home))), last
    print("classic session refused after %.2f s (interpreter start included)" % spent)
    assert engine.running(engine_home)["pid"] == state["pid"]


def test_an_archive_that_does_not_fit_is_made_again(engine_home, tmp_path, monkeypatch):
    from korvane_local.spark import class_archive, engine
    monkeypatch.setenv("KORVANE_CDS_DIR", str(tmp_path / "cds"))
    archive = class_archive.archive_path()
    archive.parent.mkdir(parents=True)
    archive.write_bytes(b"not an archive" * 1000)
    archive.with_suffix(".json").write_text(json.dumps({"size": 14000}))

    state, _ = engine.ensure(engine_home)
    assert state["archive"] == "did not fit"
    assert finished(session_process(engine_home, "with_a_bad_archive"))["pid"] == state["pid"]
    engine.stop(engine_home)
    # The JVM wrote a new archive on its way out; the next engine maps it.
    assert class_archive.fits(archive) and archive.stat().st_size > 10 * 2**20
    assert "class archive written" in (engine_home / "engine" / "engine.log").read_text()
    state, _ = engine.ensure(engine_home)
    assert state["archive"] == "used"
    assert class_archive.ArchiveUse(archive).mapped_by(state["jvm_pid"])
    engine.stop(engine_home)


def _children(pid):
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/children" % (pid, task)) as stream:
                found += [int(p) for p in stream.read().split()]
        except FileNotFoundError:  # a thread that has just ended
            pass
    return found


@pytest.mark.parametrize("signum", [signal.SIGKILL, signal.SIGHUP, signal.SIGTERM],
                         ids=["SIGKILL", "SIGHUP", "SIGTERM"])
def test_a_connect_server_dies_with_its_launcher(tmp_path, signum):
    from korvane_local.system.lock import is_free

    launcher = subprocess.Popen([sys.executable, "-m", "korvane_local.connect", "--warehouse",
                                 str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                text=True)
    try:
        for line in launcher.stdout:
            if " Connect server at sc://" in line:
                break
        else:
            pytest.fail("the server did not start: %s" % launcher.wait())
        port = int(line.split("sc://127.0.0.1:")[1].split()[0])
        jvm = _children(launcher.pid)
        assert len(jvm) == 1 and not port_closed(port)

        launcher.send_signal(signum)
        launcher.wait(timeout=60)
        wait_until(lambda: gone(jvm[0]), "the JVM gone with its launcher")
        assert port_closed(port) and is_free(tmp_path)
    finally:
        if launcher.poll() is None:
            launcher.kill()
            launcher.wait()
