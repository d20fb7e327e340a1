"""A cold engine: ready once its Connect server answers, its warm-up behind it; and started in the
background by a notebook that imports the platform.

The warm-up tested here is held before its end (its Delta part does its real work, then waits),
so what the tests see happens during the warm-up whatever the machine's speed.
"""
import json
import subprocess
import sys

import pytest

from integration import processes
from integration.conftest import stop_engines_under

pytestmark = pytest.mark.spark

CALL_TIMEOUT_S = 300
# Bounds that turn a hang into a failure: a stop held up by pyspark's retries lasts minutes.
STOP_BOUND_S = 90

# A supervisor whose warm-up's Delta part never ends: "held" once its real work is done.
HELD_SUPERVISOR = r"""
import sys, threading
from pathlib import Path
from korvane_local.spark.engine import supervisor, warm_up
home, marker = sys.argv[1], Path(sys.argv[2])
real = warm_up.WORK["Delta"]
def held(spark, folder):
    real(spark, folder)
    marker.write_text("held")
    threading.Event().wait()
warm_up.WORK["Delta"] = held
sys.exit(supervisor.serve(home, {"idle_timeout": 120}))
"""

SESSION = r"""
import json, sys
import pandas as pd
from korvane_local import start_session
from korvane_local.spark import engine
spark = start_session(home=sys.argv[1])
spark.createDataFrame(pd.DataFrame({"id": [1, 2, 3]})).write.mode("overwrite").saveAsTable("first")
print(json.dumps({"pid": engine.running(sys.argv[1])["pid"],
                  "rows": spark.table("first").count()}))
"""


def gone(pid):
    from korvane_local.system import processes as system_processes

    return system_processes.start_time(pid) is None


@pytest.fixture
def engine_home(tmp_path):
    yield tmp_path / "home"
    stop_engines_under(tmp_path)


def test_ready_before_the_warm_up_ends_a_first_write_works_and_a_stop_ends_it_promptly(
        engine_home, tmp_path):
    from korvane_local.spark import engine
    from korvane_local.system.lock import is_free

    marker = tmp_path / "held"
    log_path = engine.engine_dir(engine_home) / "engine.log"
    log_path.parent.mkdir(mode=0o700, parents=True)
    with open(log_path, "ab") as log:  # where the engine's control sends a supervisor's lines
        supervisor = subprocess.Popen([sys.executable, "-c", HELD_SUPERVISOR, str(engine_home),
                                       str(marker)], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.PIPE, stderr=log, start_new_session=True)
    try:
        answer = json.loads(supervisor.stdout.readline() or "{}")
        assert "ready" in answer, log_path.read_text()
        # A session's first write meanwhile: it attaches to this engine and its table is there.
        done = subprocess.run([sys.executable, "-c", SESSION, str(engine_home)],
                              capture_output=True, text=True, timeout=CALL_TIMEOUT_S)
        assert done.returncode == 0, done.stderr
        assert json.loads(done.stdout.splitlines()[-1]) == {"pid": supervisor.pid, "rows": 3}
        processes.wait_until(marker.exists, "the warm-up's Delta part done and held",
                             CALL_TIMEOUT_S, interval=0.2)
        log = log_path.read_text()
        assert log.index(" ready after ") < log.index("warm-up (metastore) took"), log
        assert "warm-up (Delta)" not in log  # it has not ended

        state = engine.stop(engine_home, timeout=STOP_BOUND_S)
        assert state["pid"] == supervisor.pid
        assert supervisor.wait(timeout=STOP_BOUND_S) == 0  # not killed: it ended by itself
    finally:
        if supervisor.poll() is None:
            supervisor.kill()
            supervisor.wait()
    assert gone(state["jvm_pid"]) and is_free(engine_home)
    assert not (engine_home / "engine" / "engine.json").exists()
    log = (engine_home / "engine" / "engine.log").read_text()
    assert "engine stopped (signal SIGTERM; JVM exit status 143)" in log
    assert "failed" not in log  # the cut-off warm-up is not reported as a failure


# Cells of a notebook: the platform imported, then (with the start on) a session once the engine
# that the import started is running.
IMPORT_CELL = """\
import json
import korvane_local
from korvane_local.sessions import background
from korvane_local.spark import engine
print(json.dumps(sorted(background._starts)))
"""
SESSION_CELL = """\
import time
import pandas as pd
deadline = time.monotonic() + 300
while engine.running() is None and time.monotonic() < deadline:
    time.sleep(0.2)
before = engine.running()["pid"]
spark = korvane_local.start_session()
spark.createDataFrame(pd.DataFrame({"id": [1, 2, 3]})).write.mode("overwrite").saveAsTable("t")
print(json.dumps({"before": before, "after": engine.running()["pid"]}))
"""
NOTHING_CELL = """\
print(json.dumps({"running": engine.running() is not None,
                  "engine folder": (korvane_local.platform_home() / "engine").exists()}))
"""


def run_notebook(folder, *cells):
    import nbformat
    from nbclient import NotebookClient

    notebook = nbformat.v4.new_notebook(cells=[nbformat.v4.new_code_cell(c) for c in cells])
    NotebookClient(notebook, timeout=CALL_TIMEOUT_S, kernel_name="python3",
                   resources={"metadata": {"path": str(folder)}}).execute()
    return [json.loads("".join(o.get("text", "") for o in cell.outputs
                               if o.get("output_type") == "stream"))
            for cell in notebook.cells]


def test_a_notebook_that_imports_the_platform_starts_its_engine_in_the_background(
        engine_home, tmp_path, monkeypatch):
    monkeypatch.setenv("KORVANE_HOME", str(engine_home))
    monkeypatch.delenv("KORVANE_ENGINE_BACKGROUND", raising=False)
    starts, session = run_notebook(tmp_path, IMPORT_CELL, SESSION_CELL)
    assert starts == [str(engine_home)]
    assert session["before"] == session["after"]  # the session attached to that engine
    log = (engine_home / "engine" / "engine.log").read_text()
    assert log.count(" ready after ") == 1, log


def test_the_background_start_is_off_when_switched_off(engine_home, tmp_path, monkeypatch):
    monkeypatch.setenv("KORVANE_HOME", str(engine_home))
    monkeypatch.setenv("KORVANE_ENGINE_BACKGROUND", "0")
    starts, nothing = run_notebook(tmp_path, IMPORT_CELL, NOTHING_CELL)
    assert starts == []
    assert nothing == {"running": False, "engine folder": False}
