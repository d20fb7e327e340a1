"""A table's next write finds its snapshot's state computed: after a query that committed to a
table has ended, the engine computes the table's new snapshot in the background, which the write
would otherwise do first (three Spark jobs over the table's log). Seen in Spark's event log.

The session runs in a process of its own, as a notebook's does: a Connect session in this one
would turn the in-process sessions of the tests after it into Connect sessions too.
"""
import json
import subprocess
import sys

import pytest

from integration.conftest import stop_engines_under
from integration.processes import wait_until

pytestmark = pytest.mark.spark

WAIT_S = 120
COMPUTE = "Compute snapshot for version: "

# Overwrites default.people once per line read, under the tag the line names, and says so.
WRITER = r"""
import json, sys
import pandas as pd
from korvane_local import start_session
home, events = sys.argv[1], sys.argv[2]
spark = start_session(home=home, extra={"spark.eventLog.enabled": "true",
                                        "spark.eventLog.compress": "false",
                                        "spark.eventLog.dir": events})
frame = pd.DataFrame({"id": [1, 2, 3], "who": ["a", "b", "c"]})
print(json.dumps({"ready": True}), flush=True)
for number, tag in enumerate(line.strip() for line in sys.stdin):
    spark.addTag(tag)
    spark.createDataFrame(frame.assign(id=frame.id + number)).write.format("delta") \
        .mode("overwrite").saveAsTable("default.people")
    spark.removeTag(tag)
    print(json.dumps({"written": tag}), flush=True)
rows = spark.sql("SELECT id, who FROM default.people ORDER BY id").collect()
versions = sorted(r.version for r in spark.sql("DESCRIBE HISTORY default.people").collect())
print(json.dumps({"rows": [[r.id, r.who] for r in rows], "versions": versions}), flush=True)
"""


def _jobs(events, table="people"):
    """(description, tags) of every job the engine has started on the table's log, in order."""
    found = []
    for path in sorted(p for p in events.rglob("*") if p.is_file()):
        with open(path, encoding="utf-8", errors="replace") as log:
            for line in log:
                try:
                    event = json.loads(line)
                except ValueError:
                    continue  # a line being written
                if event.get("Event") == "SparkListenerJobStart" and "/%s/_delta_log" % table in \
                        json.dumps(event.get("Stage Infos")):
                    props = event.get("Properties") or {}
                    found.append((props.get("spark.job.description") or "",
                                  props.get("spark.job.tags") or ""))
    return found


def _computed_in_background(events, version):
    return any(description.endswith(COMPUTE + str(version)) and "probe-" not in tags
               for description, tags in _jobs(events))


def test_the_next_write_finds_its_snapshot_computed(tmp_path):
    events = tmp_path / "events"
    events.mkdir()
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(tmp_path / "home"),
                               events.as_uri()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True)
    try:
        assert json.loads(writer.stdout.readline()) == {"ready": True}, writer.stderr.read()
        for version in range(3):
            if version:
                # The snapshot the last write installed, computed with no tag of a write's.
                wait_until(lambda: _computed_in_background(events, version - 1),
                           "computed in the background: version %d" % (version - 1), WAIT_S)
            tag = "probe-%d" % version
            writer.stdin.write(tag + "\n")
            writer.stdin.flush()
            assert json.loads(writer.stdout.readline()) == {"written": tag}, writer.stderr.read()
            mine = [description for description, tags in _jobs(events) if tag in tags]
            if version:
                assert mine, "an overwrite reads the table's log"
                assert not [d for d in mine if COMPUTE in d], mine
        writer.stdin.close()
        assert json.loads(writer.stdout.readline()) == {
            "rows": [[3, "a"], [4, "b"], [5, "c"]], "versions": [0, 1, 2]}
        assert writer.wait(timeout=WAIT_S) == 0, writer.stderr.read()
    finally:
        if writer.poll() is None:
            writer.kill()
        stop_engines_under(tmp_path)
