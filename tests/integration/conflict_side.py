"""Two form runs of one session at once, on whatever session is given: the test run's embedded
one, or a Spark Connect client in a process of its own (pyspark admits no Connect session next
to an embedded one). Results cross as plain data."""
import threading

PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"
_spark = None


def attach(home):
    global _spark
    from korvane_local import start_session
    _spark = start_session(home=home)
    return type(_spark).__module__


def close():
    if _spark is not None:
        _spark.stop()


def lists_of_two_runs(tables, spark=None, rows=200_000):
    """Each table written by a run of its own, both runs begun before either writes and ended
    after both have written; {table: the paths in that run's list of own files}."""
    from korvane_local.spark import own_files
    from korvane_local.runs.spark_runs import SparkRunHook

    spark = spark or _spark
    both_begun = threading.Barrier(len(tables))
    both_written = threading.Barrier(len(tables))
    listed, errors = {}, []

    def one(table):
        try:
            run = SparkRunHook().begin('df.write.saveAsTable("%s")' % table, {"spark": spark})

            def write():
                both_begun.wait(60)
                spark.range(rows).repartition(2).write.format("delta").saveAsTable(table)
                both_written.wait(120)
                path = spark.conf.get(own_files.setting(run.tag), None)
                with open(path, encoding="utf-8") as stream:
                    listed[table] = stream.read().splitlines()

            run.call(write)
        except BaseException as error:
            errors.append(repr(error))
            both_begun.abort()
            both_written.abort()

    threads = [threading.Thread(target=one, args=(table,)) for table in tables]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(300)
    assert not errors, errors
    return listed


def append_until(table, started, stop, limit=400):
    """Small commits to ``table`` one after another until the file ``stop`` exists (``started``
    is made after the first); how many were committed, and the errors of those that were not.

    Without checkpoints: Delta writes one every tenth commit inside the committing call, and on
    the shared engine its jobs wait behind the racing write's job, so the appends would pause
    there and the racing write would win whenever it ran in that pause."""
    import os
    _spark.sql("ALTER TABLE %s SET TBLPROPERTIES ('delta.checkpointInterval' = '100000')" % table)

    rows = _spark.createDataFrame([(-1, "other", 0.5)], "id long, city string, value double")
    committed, errors = 0, []
    for _ in range(limit):
        if os.path.exists(stop):
            break
        try:
            rows.write.format("delta").mode("append").saveAsTable(table)
            committed += 1
        except Exception as error:
            errors.append(str(error).splitlines()[0])
        if committed == 1:
            open(started, "w").close()
    return committed, errors


def form_overwrite(table, rows):
    """The form overwrites ``table`` with a frame of ``rows`` rows; (status, the notification's
    text, the text of the files left in the table that no commit ever added)."""
    import importlib

    import pandas as pd
    from melvaro.runner import PluginRunner

    frame = pd.DataFrame({"id": range(rows), "city": ["city%d" % (i % 1000) for i in range(rows)],
                          "value": [i + 0.5 for i in range(rows)]})
    plugin = importlib.import_module(PLUGIN).KorvaneWriteToDatabaseTable
    runner = PluginRunner(plugin, {"spark": _spark}, df=frame)
    runner.plugin.table.value = table
    runner.plugin.overwrite_existing_table.value = True
    try:
        result = runner.execute()
    except Exception as error:  # the form raises what it could not explain
        return "raised", "%s: %s" % (type(error).__name__, error)
    return result.status, result.message.message


def plain_overwrite(table, rows):
    """The line a user types, outside the form: the text of its error, or None."""
    import pandas as pd

    frame = pd.DataFrame({"id": range(rows), "city": ["city%d" % (i % 1000) for i in range(rows)],
                          "value": [i + 0.5 for i in range(rows)]})
    try:
        _spark.createDataFrame(frame).write.format("delta").mode("overwrite").saveAsTable(table)
    except Exception as error:
        return str(error)
    return None
