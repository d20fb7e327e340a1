"""What a write changed, and Undo, on real Spark with Delta: the line under the form's
notification read from Delta's commit, Undo of an overwrite (RESTORE) and of a table the run
created (DROP, once confirmed), Undo refused after another writer's commit, and the button that
creates a missing database; in-process, and on a Spark Connect server through the same hook."""
import multiprocessing
import re
from concurrent.futures import ProcessPoolExecutor

import pandas as pd
import pytest

import integration.undo_side as side
from korvane_local.runs import history as hist
from melvaro.runner import PluginRunner

pytestmark = pytest.mark.spark

FIRST = pd.DataFrame({"id": [1, 2, 3], "city": ["Lisbon", "Oslo", "Quito"]})
SECOND = pd.DataFrame({"id": [7], "city": ["Lima"]})
CALL_TIMEOUT_S = 300


def rows_of(frame):
    return sorted(tuple(row) for row in frame.itertuples(index=False))


def stored(spark, table):
    return sorted(tuple(row) for row in spark.table(table).collect())


def form(spark, plugin_class, frame, table, database="", overwrite=True):
    runner = PluginRunner(plugin_class, {"spark": spark}, df=frame)
    runner.plugin.database.value = database
    runner.plugin.table.value = table
    runner.plugin.overwrite_existing_table.value = overwrite
    return runner


def written_line(table, rows, columns, versions, location):
    return re.compile(r"%s: %s × %s written in \d+\.\d s; %s \([\d.]+ (?:bytes|KB)\); the table "
                      r"lives at %s\.$" % (re.escape(table), rows, columns, re.escape(versions),
                                           re.escape(location)))


def test_the_form_says_what_the_write_changed_and_undo_restores_the_version_before(
        spark, plugin_class, table_name):
    runner = form(spark, plugin_class, FIRST, table_name)
    result = runner.execute()
    location = spark.sql("DESCRIBE DETAIL `%s`" % table_name).first()["location"]
    (line,) = result.outcome.lines
    assert written_line("default." + table_name, "3 rows", "2 columns", "a new table, version 0",
                        location).fullmatch(line), line
    assert result.message.message.endswith("<br>" + line)

    runner.df = SECOND
    result = runner.execute()
    (line,) = result.outcome.lines
    assert written_line("default." + table_name, "1 row", "2 columns", "Delta version 0 → 1",
                        location).fullmatch(line), line
    # The rows are Delta's own count in the commit, which carries the run's mark.
    newest = spark.sql("DESCRIBE HISTORY `%s` LIMIT 1" % table_name).first()
    assert newest["operationMetrics"]["numOutputRows"] == "1"
    assert hist.short_origin(newest["userMetadata"]) == "the form"
    assert [action.label for action in runner.actions] == ["Undo"]

    undone = runner.perform(runner.actions[0])
    assert undone.status == "success", undone.message.message
    assert undone.said == "default.%s is back at version 0; the undo is version 2." % table_name
    assert [n.type for n in runner.output.children] == ["success", "success"]
    assert stored(spark, table_name) == rows_of(FIRST)
    restore = spark.sql("DESCRIBE HISTORY `%s` LIMIT 1" % table_name).first()
    assert restore["operation"] == "RESTORE"
    assert hist.short_origin(restore["userMetadata"]) == "Undo in the form"
    # The session's commit metadata is left as it was.
    assert spark.conf.get(hist.USER_METADATA, None) is None
    assert runner.actions == ()


def test_the_history_read_from_the_log_is_the_one_spark_gives(spark, plugin_class, table_name):
    """The success line reads a local table's commits from its Delta log: the same versions,
    operations, figures and marks as DESCRIBE HISTORY, whatever wrote them."""
    form(spark, plugin_class, FIRST, table_name).execute()
    spark.createDataFrame(SECOND).write.mode("append").saveAsTable(table_name)
    form(spark, plugin_class, SECOND, table_name).execute()
    spark.sql("RESTORE TABLE `%s` TO VERSION AS OF 1" % table_name).collect()
    location = spark.sql("DESCRIBE DETAIL `%s`" % table_name).first()["location"]

    def seen(commits):
        return [(c.version, c.operation, c.parameters, c.metrics, c.metadata, c.read_version)
                for c in commits]

    local = hist.read_local_history(location, 50)
    assert local is not None and [c.version for c in local] == [3, 2, 1, 0]
    assert seen(local) == seen(hist.read_history(spark, table_name, 50))
    assert seen(hist.read_local_history(location, 2)) == seen(local[:2])


def test_undo_refuses_after_another_write_and_leaves_the_table(spark, plugin_class, table_name):
    spark.createDataFrame(FIRST).write.saveAsTable(table_name)
    runner = form(spark, plugin_class, SECOND, table_name)
    runner.execute()
    spark.createDataFrame(FIRST).write.mode("append").saveAsTable(table_name)
    before = stored(spark, table_name)

    refused = runner.perform(runner.actions[0])
    assert refused.status == "refused"
    assert refused.message.type == "warning"
    assert refused.message.message == (
        "Not undone: default.%s has a later write, version 2 (WRITE, a plain line); an undo now "
        "would take it back too." % table_name)
    assert stored(spark, table_name) == before
    assert spark.sql("DESCRIBE HISTORY `%s` LIMIT 1" % table_name).first()["version"] == 2


def test_undo_of_a_table_the_run_created_drops_it_once_confirmed(spark, plugin_class,
                                                                 table_name):
    runner = form(spark, plugin_class, FIRST, table_name, overwrite=False)
    runner.execute()
    (undo,) = runner.actions
    assert undo.confirm.startswith("Drop default.%s? This run created it" % table_name)
    assert runner.perform(undo) is None and spark.catalog.tableExists(table_name)
    dropped = runner.perform(undo, confirmed=True)
    assert dropped.said == "default.%s, which this run created, was dropped." % table_name
    assert not spark.catalog.tableExists(table_name)


def test_a_missing_database_is_created_from_the_form_and_the_write_runs(spark, plugin_class,
                                                                       table_name):
    database = "new_" + table_name
    runner = form(spark, plugin_class, FIRST, table_name, database=database)
    result = runner.execute()
    assert result.status == "error" and "database does not exist" in result.message.message
    assert [action.label for action in runner.actions] == [
        "Create database %s and write" % database]
    written = runner.perform(runner.actions[0])
    assert written.status == "success"
    assert written.outcome.lines[0].startswith("%s.%s: 3 rows × 2 columns" % (database,
                                                                              table_name))
    assert stored(spark, "%s.%s" % (database, table_name)) == rows_of(FIRST)


@pytest.fixture(scope="module")
def connect_side(connect_server):
    """A notebook process holding only a client of the run's Connect server; ``call(name,
    *args)`` runs a function of ``undo_side`` there."""
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        def call(name, *args):
            return pool.submit(getattr(side, name), *args).result(timeout=CALL_TIMEOUT_S)

        assert call("connect", connect_server.remote).startswith("pyspark.sql.connect")
        call.remote = connect_server.remote
        yield call
        call("close")


def test_on_spark_connect_undo_restores_and_refuses_after_another_sessions_write(
        connect_side, table_name):
    call, table = connect_side, "c" + table_name
    assert call("write", FIRST, table)["status"] == "success"
    seen = call("write", SECOND, table)
    assert re.search(r"<br>default\.%s: 1 row × 2 columns written in \d+\.\d s; Delta version 0 "
                     r"→ 1 " % table, seen["shown"][0][1]), seen
    assert seen["actions"] == ["Undo"]
    undone = call("undo")
    assert undone["said"] == "default.%s is back at version 0; the undo is version 2." % table
    assert call("rows", table) == rows_of(FIRST)

    call("write", SECOND, table)  # version 3
    call("other_session_appends", call.remote, FIRST, table)  # version 4
    refused = call("undo")
    assert refused["status"] == "refused"
    assert refused["shown"][-1] == ("warning", "Not undone: default.%s has a later write, version "
                                               "4 (WRITE, a plain line); an undo now would take "
                                               "it back too." % table)
    assert [version for version, _, _ in call("history", table)][0] == 4
