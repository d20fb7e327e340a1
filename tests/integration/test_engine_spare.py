"""The engine's spare session: a process that attaches gets one already warm, as its own session; a
table overwritten by processes in turn, through spares or not, has their rows and history; the
spare leaves nothing in the catalog; a spare the engine has dropped gives way to a new session.
"""
import json
import os
import subprocess
import sys

import pytest

from integration import processes
from integration.conftest import stop_engines_under

pytestmark = pytest.mark.spark

CALL_TIMEOUT_S = 300
# Bounded waits for what the engine does by itself (its warm-up, then the spare).
WAIT_S = 180

WRITE = r"""
import json, sys
import pandas as pd
from korvane_local import start_session
from korvane_local.spark import pyspark_internals
home, table, who = sys.argv[1], sys.argv[2], sys.argv[3]
spark = start_session(home=home)
frame = pd.DataFrame({"id": [1, 2, 3], "who": [who] * 3})
spark.createDataFrame(frame).write.mode("overwrite").saveAsTable(table)
history = [(r["version"], r["operation"]) for r in spark.sql("DESCRIBE HISTORY %s" % table).collect()]
print(json.dumps({
    "session": spark.session_id,
    "engine_session": pyspark_internals.server_session_id(spark),
    "rows": sorted(tuple(r) for r in spark.table(table).collect()),
    "history": sorted(history),
    "tables": sorted(r.tableName for r in spark.sql("SHOW TABLES").collect()),
    "views": [r.viewName for r in spark.sql("SHOW VIEWS").collect()],
    "partitions": spark.conf.get("spark.sql.shuffle.partitions"),
}))
"""

# Ends its session on the engine, then leaves its id as a spare for the next process.
DROPPED = r"""
import json, os, sys
from korvane_local import start_session
from korvane_local.spark import engine
from korvane_local.spark.engine import spare
home = sys.argv[1]
spark = start_session(home=home)
session = spark.session_id
spark.stop()
state = engine.running(home)
folder = spare.spare_dir(home)
folder.mkdir(mode=0o700, exist_ok=True)
(folder / session).write_text(json.dumps({"session_id": session, "user_id": spare.user_id(),
                                          "jvm_pid": state["jvm_pid"], "port": state["port"]}))
print(json.dumps({"session": session}))
"""


def run(script, *args, env=None):
    done = subprocess.run([sys.executable, "-c", script] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=CALL_TIMEOUT_S, env=env)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def spares(home):
    from korvane_local.spark.engine import spare

    folder = spare.spare_dir(home)
    return sorted(p.name for p in folder.iterdir() if not p.name.startswith(".")) \
        if folder.is_dir() else []


@pytest.fixture
def engine_home(tmp_path):
    yield tmp_path / "home"
    stop_engines_under(tmp_path)


def test_processes_in_turn_overwrite_a_table_through_spares_with_its_rows_and_history(engine_home):
    first = run(WRITE, engine_home, "shared", "first")
    processes.wait_until(lambda: len(spares(engine_home)) == 1, "a spare session", WAIT_S,
                         interval=0.2)
    waiting = spares(engine_home)[0]
    made = json.loads((engine_home / "engine" / "spare" / waiting).read_text())
    second = run(WRITE, engine_home, "shared", "second")
    # The spare, on the engine's side too, now that process's own.
    assert (second["session"], second["engine_session"]) == (waiting, made["server_session"])
    assert waiting not in spares(engine_home)
    processes.wait_until(lambda: len(spares(engine_home)) == 1, "the next spare", WAIT_S,
                         interval=0.2)
    third = run(WRITE, engine_home, "shared", "third")
    assert len({first["session"], second["session"], third["session"]}) == 3

    assert third["rows"] == [[1, "third"], [2, "third"], [3, "third"]]
    assert second["rows"] == [[1, "second"], [2, "second"], [3, "second"]]
    # One version per write, each what an overwrite through saveAsTable records.
    assert third["history"] == [[v, "CREATE OR REPLACE TABLE AS SELECT"] for v in range(3)]
    # The spare's warm-up shows nowhere a user looks.
    for seen in (first, second, third):
        assert seen["tables"] == ["shared"] and seen["views"] == []
        assert seen["partitions"] == "2"
    assert not (engine_home / "warehouse" / "spare-warm-up").exists()


def test_a_spare_the_engine_has_dropped_gives_way_to_a_new_session(engine_home):
    env = dict(os.environ, KORVANE_ENGINE_SPARE="0")  # only the dropped one is there
    dropped = run(DROPPED, engine_home, env=env)
    assert spares(engine_home) == [dropped["session"]]
    later = run(WRITE, engine_home, "after_drop", "later", env=env)
    assert later["session"] != dropped["session"]
    assert later["rows"] == [[1, "later"], [2, "later"], [3, "later"]]
    assert spares(engine_home) == []  # claimed, found dropped, not offered again
