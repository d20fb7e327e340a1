"""The main job: write a data frame to a Delta table through the plug-in, on the local platform.

    python -m korvane_local.demo [--table NAME] [--database DB] [--overwrite] [--overwrite-schema]
                                 [--csv FILE] [--warehouse DIR]

Exit status: 0 when the table was written, 1 when the write failed (the notification, or the error
itself when the plug-in has none for it, is printed), 2 when the plug-in refused the names.
"""
import argparse
import html
import os
import re
import sys
import time

PLUGIN_MODULE = "melvaro.transformation_plugins.korvane_write_to_database_table"


def notification_text(message):
    """The HTML of a notification as terminal text."""
    text = re.sub(r"<br\s*/?>", "\n", message)
    # Only the markup notifications use; a "<" or ">" in the text itself stays.
    text = re.sub(r"</?(?:b|code|div)\b[^>]*>", "", text)
    text = re.sub(r"\n[ \t]+", "\n", html.unescape(text))
    return text.strip()


def sample_frame():
    import pandas as pd

    return pd.DataFrame({
        "id": [1, 2, 3],
        "city": ["Lisbon", "Oslo", "Quito"],
        "temperature_c": [18.5, 4.0, 14.25],
    })


def _progress(step, text):
    print("[%s] %s" % (step, text), flush=True)


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="korvane-demo",
        description="Write a data frame to a Delta table through the plug-in on a local Spark.")
    parser.add_argument("--table", default="demo_table", help="table name (default: demo_table)")
    parser.add_argument("--database", default="", help="database; empty for the default database")
    parser.add_argument("--create-database", action="store_true",
                        help="create the database first if it does not exist")
    parser.add_argument("--overwrite", action="store_true",
                        help='tick "Overwrite table if it already exists"')
    parser.add_argument("--overwrite-schema", action="store_true",
                        help='tick "Overwrite existing table schema"')
    parser.add_argument("--csv", metavar="FILE", help="write this CSV file instead of the sample")
    parser.add_argument("--warehouse", metavar="DIR",
                        help="folder for warehouse and metastore (default: $KORVANE_HOME or "
                             "~/.cache/korvane-local)")
    parser.add_argument("--master", help="Spark master URL (default: $KORVANE_SPARK_MASTER or local[2])")
    return parser.parse_args(argv)


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)

    from korvane_local.session import (DEFAULT_MASTER, MASTER_ENV, delta_jars, platform_home,
                                       start_session)

    if args.csv:
        import pandas as pd

        frame = pd.read_csv(args.csv)
        source = "CSV file %s" % args.csv
    else:
        frame = sample_frame()
        source = "sample data"
    _progress("1/4", "Data frame (%s): %d rows, columns %s"
              % (source, len(frame), ", ".join(map(str, frame.columns))))

    home = platform_home(args.warehouse)
    master = args.master or os.environ.get(MASTER_ENV) or DEFAULT_MASTER
    import pyspark

    delta = [os.path.basename(j) for j in delta_jars() if os.path.basename(j).startswith("delta-spark_")]
    _progress("2/4", "Starting Spark %s with %s (master %s, warehouse %s); the JVM takes a few "
                     "seconds to start..." % (pyspark.__version__, delta[0][:-4], master, home))
    started = time.monotonic()
    spark = start_session(home=home, master=master,
                          log_level=os.environ.get("KORVANE_SPARK_LOG_LEVEL", "FATAL"))
    _progress("2/4", "Spark is up after %.1f s" % (time.monotonic() - started))
    if args.create_database and args.database:
        spark.sql("CREATE DATABASE IF NOT EXISTS `%s`" % args.database.replace("`", "``"))

    import importlib

    from melvaro.runner import PluginRunner

    plugin_class = importlib.import_module(PLUGIN_MODULE).KorvaneWriteToDatabaseTable
    runner = PluginRunner(plugin_class, {"spark": spark}, df=frame)
    plugin = runner.plugin
    plugin.database.value = args.database
    plugin.table.value = args.table
    plugin.overwrite_existing_table.value = args.overwrite
    plugin.overwrite_schema.value = args.overwrite_schema
    _progress("3/4", "Running the plug-in (database %r, table %r, overwrite %s, overwrite schema %s)"
              % (args.database, args.table, args.overwrite, args.overwrite_schema))
    started = time.monotonic()
    try:
        result = runner.execute()
    except Exception as error:  # the plug-in has no message for it: show the engine's own words
        print("Generated line:\n    " + plugin.get_code())
        print("The write failed, and the plug-in has no message for this error:\n%s: %s"
              % (type(error).__name__, str(error).split("\n")[0]))
        return 1
    if result.code is not None:
        print("Generated line:\n    " + result.code)
    print(notification_text(result.message.message))
    if result.status != "success":
        return 2 if result.status == "invalid" else 1
    _progress("3/4", "Written in %.1f s" % (time.monotonic() - started))

    parts = [args.database, args.table] if args.database else [args.table]
    name = ".".join("`%s`" % part.replace("`", "``") for part in parts)
    _progress("4/4", "Reading back %s" % name)
    table = spark.table(name)
    table.show(20, truncate=False)
    detail = spark.sql("DESCRIBE DETAIL %s" % name).select("format", "location", "numFiles").first()
    print("%d rows; format %s at %s" % (table.count(), detail["format"], detail["location"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
