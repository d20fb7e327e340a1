"""The notebook side of the Undo tests on Spark Connect (a remote server, or the warehouse's
engine), in a process of its own: pyspark admits no Connect session next to the test run's
embedded one. Results cross as plain data."""
import importlib

PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"

_spark = None
_runner = None


def connect(remote=None, home=None):
    global _spark
    from korvane_local import start_session
    _spark = start_session(remote=remote) if remote else start_session(home=home)
    return type(_spark).__module__


def _seen(result):
    return {"status": result.status, "said": result.said,
            "shown": [(n.type, n.message) for n in _runner.output.children],
            "actions": [action.label for action in _runner.actions]}


def write(frame, table, overwrite=True):
    """The form's run of the line, as Run does it; what the form then shows."""
    global _runner
    from melvaro.runner import PluginRunner

    _runner = PluginRunner(importlib.import_module(PLUGIN).KorvaneWriteToDatabaseTable,
                           {"spark": _spark}, df=frame)
    _runner.plugin.table.value = table
    _runner.plugin.overwrite_existing_table.value = overwrite
    return _seen(_runner.execute())


def undo(confirmed=False):
    """What the last form's Undo button does."""
    return _seen(_runner.perform(_runner.actions[0], confirmed=confirmed))


def other_session_appends(remote, frame, table):
    """Another session of the same server appends to the table: a plain line."""
    from pyspark.sql import SparkSession

    other = SparkSession.builder.remote(remote).create()
    try:
        other.createDataFrame(frame).write.mode("append").saveAsTable(table)
    finally:
        other.stop()


def history(table):
    return [(row["version"], row["operation"], row["userMetadata"])
            for row in _spark.sql("DESCRIBE HISTORY `%s`" % table).collect()]


def rows(table):
    return sorted(tuple(row) for row in _spark.table(table).collect())


def close():
    if _spark is not None:
        _spark.stop()
