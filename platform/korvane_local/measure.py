"""Measure what the engine says when the plug-in's line fails, and what the schema checkbox does.

    python -m korvane_local.measure [--warehouse DIR] [--connect | --remote URL] > report.md

Prints two Markdown tables: the failure situations with the exact exception text, the first of the
rules that the plain-Python reference applies to it, and the message the installed plug-in gives; then the
outcome of schema changes for each combination of the two checkboxes.
"""
import argparse
import functools
import importlib.util
import os
import tempfile
from pathlib import Path

import pandas as pd

from .base.paths import delta_jars
from .sessions.session import start_session
from .spark.connect_server import start_connect_server

PLUGIN_MODULE = "melvaro.transformation_plugins.korvane_write_to_database_table"

# The plain-Python class is the reference of what the plug-in says: the rule a measured text meets
# is named by the message the reference gives for it, matched against its message for one sample
# engine text of each rule.
REFERENCE = Path(__file__).resolve().parents[2] / "bench" / "baseline" / "korvane_write_to_database_table.py"
RULE_SAMPLES = [
    ("1 (not on the platform)", "name 'spark' is not defined"),
    ("2 (no database)", "Database 'd' not found"),
    ("3 (table exists)", "Table t already exists"),
    ("4 (invalid column names)", "Found invalid character(s) in the column names"),
    ("5 (schema differs)", "A schema mismatch detected when writing to the Delta table"),
]


@functools.lru_cache(maxsize=None)
def _reference():
    """The reference's get_exception_message, and the start of its message for each rule."""
    spec = importlib.util.spec_from_file_location("korvane_reference", str(REFERENCE))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    translate = functools.partial(module.KorvaneWriteToDatabaseTable.get_exception_message, None)
    heads = []
    for name, sample in RULE_SAMPLES:
        message = translate(Exception(sample)).message
        heads.append((name, message[:-len(sample)] if message.endswith(sample) else message))
    return translate, heads


def message_number(notification):
    """The rule whose message `notification` is."""
    if notification is None:
        return "None (re-raised)"
    for name, head in _reference()[1]:
        if notification.message.startswith(head):
            return "rule " + name
    return "unknown: " + notification.message[:40]


def first_rule(text):
    """The rule the reference applies to an exception of this text."""
    given = message_number(_reference()[0](Exception(text)))
    return given[len("rule "):] if given.startswith("rule ") else "none"


BASE = pd.DataFrame({"id": [1, 2], "city": ["Lisbon", "Oslo"]})


def cell(text):
    return text.replace("|", "\\|").replace("\n", "\\n")


def line(database, table, overwrite=False, schema=False):
    plugin = _plugin_class()()
    plugin.database.value = database
    plugin.table.value = table
    plugin.overwrite_existing_table.value = overwrite
    plugin.overwrite_schema.value = schema
    return plugin, plugin.get_code()


def _plugin_class():
    import importlib

    return importlib.import_module(PLUGIN_MODULE).KorvaneWriteToDatabaseTable


def attempt(namespace, frame, code):
    scope = dict(namespace, df=frame)
    try:
        exec(code, scope)
    except Exception as error:  # what the engine raised is the measurement
        return error
    return None


def failure_rows(spark):
    counter = iter(range(10_000))

    def fresh(frame=BASE):
        name = "m%d" % next(counter)
        spark.createDataFrame(frame).write.saveAsTable(name)
        return name

    spark.sql("CREATE DATABASE IF NOT EXISTS measured")
    cases = []
    cases.append(("no `spark` in the namespace", {}, BASE, line("", "m_none")))
    cases.append(("database does not exist", {"spark": spark}, BASE, line("no_such_db", "t")))
    cases.append(("database does not exist, overwrite", {"spark": spark}, BASE,
                  line("no_such_db", "t", overwrite=True)))
    cases.append(("table exists, no overwrite (default db)", {"spark": spark}, BASE, line("", fresh())))
    spark.createDataFrame(BASE).write.saveAsTable("measured.there")
    cases.append(("table exists, no overwrite (named db)", {"spark": spark}, BASE,
                  line("measured", "there")))
    cases.append(("table exists, schema checkbox only", {"spark": spark}, BASE,
                  line("", fresh(), schema=True)))
    for column in (" ", ";", "=", ","):
        frame = pd.DataFrame({"id": [1], "a%sb" % column: ["x"]})
        cases.append(("column name with %r" % column, {"spark": spark}, frame, line("", "m_bad")))
    cases.append(("overwrite, frame adds a column", {"spark": spark}, BASE.assign(extra=[1, 2]),
                  line("", fresh(), overwrite=True)))
    cases.append(("overwrite, frame changes a column's type", {"spark": spark},
                  BASE.assign(id=["one", "two"]), line("", fresh(), overwrite=True)))
    out = []
    for situation, namespace, frame, (plugin, code) in cases:
        error = attempt(namespace, frame, code)
        if error is None:
            out.append((situation, code, "(no error)", "-", "-"))
            continue
        text = str(error)
        out.append((situation, code, text, first_rule(text),
                    message_number(plugin.get_exception_message(error))))
    # Appends cannot come from the form, but a notebook writes them; the schema rule meets them too.
    for situation, frame in (("append, frame adds a column", BASE.assign(extra=[1, 2])),
                             ("append, frame changes a column's type", BASE.assign(id=["one", "two"]))):
        name = fresh()
        code = 'spark.createDataFrame(df).write.mode("append").saveAsTable("%s")' % name
        error = attempt({"spark": spark}, frame, code)
        text = "(no error)" if error is None else str(error)
        out.append((situation, code, text, first_rule(text) if error else "-",
                    message_number(_plugin_class()().get_exception_message(error)) if error else "-"))
    return out


def schema_rows(spark):
    changes = {
        "adds a column": BASE.assign(extra=[10, 20]),
        "drops a column": BASE[["id"]],
        "changes a type (long -> string)": BASE.assign(id=["one", "two"]),
    }
    out = []
    counter = iter(range(10_000))
    for change, frame in changes.items():
        for overwrite in (False, True):
            for schema in (False, True):
                name = "s%d" % next(counter)
                spark.createDataFrame(BASE).write.saveAsTable(name)
                plugin, code = line("", name, overwrite, schema)
                error = attempt({"spark": spark}, frame, code)
                if error is None:
                    table = spark.table(name)
                    fields = ", ".join("%s %s" % (f.name, f.dataType.simpleString())
                                       for f in table.schema.fields)
                    data = sorted(tuple(r) for r in table.collect())
                    outcome = "written: (%s), rows %s" % (fields, data)
                else:
                    text = str(error)
                    outcome = "error: %s -> rule %s, %s" % (
                        text.split("\n")[0][:120], first_rule(text),
                        message_number(plugin.get_exception_message(error)))
                out.append((change, overwrite, schema, outcome))
    return out


JVM_STACK = "\n\nJVM stacktrace:"


def text_length(text):
    """Characters of the text, and before the JVM stack a Connect server appends, if there is one."""
    at = text.find(JVM_STACK)
    return "%d" % len(text) if at < 0 else "%d / %d" % (len(text), at)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="korvane-measure")
    parser.add_argument("--warehouse", help="folder for warehouse and metastore (default: a temporary one)")
    parser.add_argument("--connect", action="store_true",
                        help="start a local Spark Connect server on the warehouse and measure through it")
    parser.add_argument("--remote", metavar="URL", help="measure through this Spark Connect server")
    args = parser.parse_args(argv)
    home = args.warehouse or tempfile.mkdtemp(prefix="korvane-measure-")
    server = None
    if args.connect:
        server = start_connect_server(home=home)
    remote = server.remote if server else args.remote
    spark = start_session(home=home, log_level="OFF", remote=remote)
    delta = [os.path.basename(j)[:-4] for j in delta_jars() if os.path.basename(j).startswith("delta-spark_")]
    print("Spark %s, %s%s\n" % (spark.version, "the server's Delta" if args.remote else delta[0],
                                ", through Spark Connect" if remote else ""))
    print("| situation | generated line | exception text (first 200 characters) | the reference's rule "
          "| plug-in gives | characters (whole / before a JVM stack) |")
    print("|---|---|---|---|---|---|")
    for situation, code, text, rule, given in failure_rows(spark):
        print("| %s | `%s` | %s | %s | %s | %s |" % (cell(situation), code, cell(text[:200]), rule, given,
                                                     text_length(text)))
    print("\n| new frame | overwrite table | overwrite schema | outcome |")
    print("|---|---|---|---|")
    for change, overwrite, schema, outcome in schema_rows(spark):
        print("| %s | %s | %s | %s |" % (change, "on" if overwrite else "off", "on" if schema else "off",
                                        cell(outcome)))
    spark.stop()
    if server is not None:
        server.stop()


if __name__ == "__main__":
    main()
