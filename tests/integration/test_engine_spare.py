"""The engine's spare session: a process that attaches gets one already warm, as its own session; a
table overwritten by processes in turn, through spares or not, has their rows and history; the
spare leaves nothing in the catalog; a spare the engine has dropped gives way to a new session.
"""
import json
import os
import subprocess
import sys
import time

import pytest

from integration import processes
from integration.conftest import stop_engines_under
from korvane_local.spark.engine import spare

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


# Attaches (taking the spare if there is one) and overwrites its table once: when the write
# began and ended.
TIMED_WRITE = r"""
import json, sys, time
from korvane_local import start_session
home, table = sys.argv[1], sys.argv[2]
spark = start_session(home=home)
began = time.time()
spark.range(3).write.mode("overwrite").saveAsTable(table)
print(json.dumps({"began": began, "ended": time.time(), "session": spark.session_id}))
"""

# Brings tables (the spare's own by its path) to where their next commit is a tenth one, which
# writes a Delta checkpoint.
TO_A_CHECKPOINT = r"""
import sys
from korvane_local import start_session
spark = start_session(home=sys.argv[1])
for table in sys.argv[2:]:
    def versions():
        if table.startswith("/"):
            return spark.sql("DESCRIBE HISTORY delta.`%s` LIMIT 1" % table).first()["version"] + 1
        if not spark.catalog.tableExists(table):
            return 0
        return spark.sql("DESCRIBE HISTORY %s LIMIT 1" % table).first()["version"] + 1
    while versions() % 10 or not versions():
        writer = spark.range(3).write.format("delta").mode("overwrite")
        writer.save(table) if table.startswith("/") else writer.saveAsTable(table)
"""
# A fault bound (a wait that does not end), not a goal: such a write takes seconds.
PROMPT_S = 60


def newest_commit(folder):
    commits = sorted(folder.glob("_delta_log/*.json"))
    return commits[-1].stat().st_mtime if commits else 0.0


def test_a_first_write_while_the_spare_is_made_and_checkpoints_run_returns_promptly(engine_home):
    """A process takes the spare; the engine makes the next one a moment later. A second
    process's first write falls into that making, and both its table's commit and the spare's
    own commit write a Delta checkpoint."""
    from korvane_local.spark import engine

    engine.ensure(engine_home)
    spare_table = engine_home / "engine" / "spare-warm-up"
    processes.wait_until(lambda: spares(engine_home), "a spare session", WAIT_S, interval=0.2)
    overlapped = False
    for attempt in range(3):
        tables = ["claimed_%d" % attempt, "checkpointed_%d" % attempt]
        # The spare's table too: the spare made next writes a checkpoint as well.
        done = subprocess.run([sys.executable, "-c", TO_A_CHECKPOINT, str(engine_home), *tables,
                               str(spare_table)], capture_output=True, text=True,
                              timeout=CALL_TIMEOUT_S)
        assert done.returncode == 0, done.stderr
        processes.wait_until(lambda: spares(engine_home), "a spare session", WAIT_S, interval=0.2)
        versions = len(list(spare_table.glob("_delta_log/*.json")))
        claimant = subprocess.Popen([sys.executable, "-c", TIMED_WRITE, str(engine_home),
                                     tables[0]], stdout=subprocess.PIPE, text=True)
        # The next spare is made spare.PAUSE_S after the claim, while this one starts.
        time.sleep(spare.PAUSE_S)
        second = run(TIMED_WRITE, engine_home, tables[1])
        out, _ = claimant.communicate(timeout=CALL_TIMEOUT_S)
        first = json.loads(out.splitlines()[-1])
        for seen in (first, second):
            assert seen["ended"] - seen["began"] < PROMPT_S, seen
        folder = engine_home / "warehouse" / tables[1]
        assert list(folder.glob("_delta_log/*.checkpoint.parquet")), "no checkpoint"
        processes.wait_until(lambda: len(list(spare_table.glob("_delta_log/*.json"))) > versions,
                             "the next spare's commit", WAIT_S, interval=0.2)
        # The spare's commit ended its making: within the second write, or after it began.
        if newest_commit(spare_table) > second["began"]:
            overlapped = True
            break
    assert overlapped, "no write fell into the making of a spare in three tries"
