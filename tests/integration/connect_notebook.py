"""The notebook side of the Spark Connect tests, run in a process of its own.

pyspark admits no classic session next to a Connect one in a process (and once a Connect session
has existed it refuses to create a SparkContext), so the client lives apart from the test run's
own embedded session, as a notebook talking to a remote engine would. Everything crosses the
process boundary as plain data: status, message texts, exception class and text, rows.
"""
import importlib

PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"

_spark = None


def _plugin_class():
    return importlib.import_module(PLUGIN).KorvaneWriteToDatabaseTable


def prepare(modules):
    """Import what the notebook needs, before there is anything to connect to."""
    for name in modules:
        importlib.import_module(name)


def connect(url):
    """Start the Connect session through the platform package; what kind of session it is."""
    global _spark
    from korvane_local import start_session
    from pyspark import SparkContext

    _spark = start_session(remote=url)
    return {"class": "%s.%s" % (type(_spark).__module__, type(_spark).__name__),
            "version": _spark.version,
            "jvm_in_notebook": SparkContext._gateway is not None}


def attach(home):
    """The platform's default session: attached to the warehouse's engine."""
    global _spark
    from korvane_local import start_session
    from pyspark import SparkContext

    _spark = start_session(home=home)
    return {"class": "%s.%s" % (type(_spark).__module__, type(_spark).__name__),
            "version": _spark.version,
            "jvm_in_notebook": SparkContext._gateway is not None}


def _exception(error):
    if error is None:
        return None
    return {"class": "%s.%s" % (type(error).__module__, type(error).__name__), "text": str(error)}


def run(frame, table, database="", overwrite=False, schema=False, with_spark=True):
    """One run of the form through the host runner, as the user presses Run."""
    from melvaro.runner import PluginRunner

    runner = PluginRunner(_plugin_class(), {"spark": _spark} if with_spark else {}, df=frame)
    runner.plugin.database.value = database
    runner.plugin.table.value = table
    runner.plugin.overwrite_existing_table.value = overwrite
    runner.plugin.overwrite_schema.value = schema
    try:
        result = runner.execute()
    except Exception as error:  # the plug-in had no message: the runner hands the error on
        return {"status": "raised", "code": runner.plugin.get_code(), "exception": _exception(error)}
    return {"status": result.status, "code": result.code,
            "type": result.message.type, "message": result.message.message,
            "exception": _exception(result.exception),
            "only_output": runner.output.children == (result.message,)}


def translate_line(frame, line):
    """Run a line of the notebook's own and ask the plug-in for its message."""
    try:
        exec(line, {"spark": _spark, "df": frame})
    except Exception as error:
        notification = _plugin_class()().get_exception_message(error)
        return {"exception": _exception(error),
                "message": None if notification is None else notification.message}
    return {"exception": None, "message": None}


def sql(statement):
    return [tuple(row) for row in _spark.sql(statement).collect()]


def rows(name):
    return sorted(tuple(row) for row in _spark.table(name).collect())


def detail(name):
    row = _spark.sql("DESCRIBE DETAIL %s" % name).first()
    return {"format": row["format"], "location": row["location"]}


def history(name):
    return sorted(row.version for row in _spark.sql("DESCRIBE HISTORY %s" % name).collect())


def columns(name):
    return _spark.table(name).columns


def table_exists(name):
    return _spark.catalog.tableExists(name)


def interrupted_writes(frame, name, derby_log, enough, limit=150):
    """Overwrites of ``name``, each interrupted after a random time, until Derby has closed
    ``enough`` connections for an interrupt (or ``limit`` writes); how many it closed."""
    import random
    import threading

    def closed():
        try:
            with open(derby_log, errors="replace") as stream:
                return stream.read().count("Connection closed by unknown interrupt")
        except FileNotFoundError:
            return 0

    _spark.createDataFrame(frame).write.mode("overwrite").saveAsTable(name)
    chance = random.Random(7)
    for _ in range(limit):
        if closed() >= enough:
            break
        _spark.addTag("stop-me")
        stopper = threading.Timer(chance.uniform(0.0, 1.2), _spark.interruptTag, ("stop-me",))
        stopper.start()
        try:
            _spark.createDataFrame(frame).write.mode("overwrite").saveAsTable(name)
        except Exception:  # stopped or not: what counts is whether the metastore lives
            pass
        stopper.join()
        _spark.removeTag("stop-me")
    return closed()


def close():
    global _spark
    if _spark is not None:
        _spark.stop()
        _spark = None
