"""The plug-in's part of the main job: its check of the names, its run of the generated line with
what the job shows meanwhile, and the table read back.

A write that fails removes the data files it created itself (the run keeps their list:
``runs.spark_runs``, ``spark.own_files``).
"""
import importlib
import os
import sys
import time

from ..base.units import plural
from ..runs import faults, history, spark_runs
from .exits import (EXIT_INTERRUPTED, EXIT_NAMES_REFUSED, EXIT_WRITE_FAILED, EXIT_WRITTEN, PROG,
                    Refused)
from .recovery import recover_earlier_writes, say_removed
from .terminal import (WriteProgress, fail, handled, interrupted_text, notification_text, progress,
                       write_failed)

PLUGIN_MODULE = "melvaro.transformation_plugins.korvane_write_to_database_table"


def plugin_runner(args):
    """The plug-in's runner with the job's names and boxes, the names checked by the plug-in's own
    check first: nothing is created for names it refuses."""
    from melvaro.plugins import MelvaroError
    from melvaro.runner import PluginRunner

    plugin_class = importlib.import_module(PLUGIN_MODULE).KorvaneWriteToDatabaseTable
    runner = PluginRunner(plugin_class, {})
    plugin = runner.plugin
    plugin.database.value = args.database
    plugin.table.value = args.table
    plugin.overwrite_existing_table.value = args.overwrite
    plugin.overwrite_schema.value = args.overwrite_schema
    try:
        plugin.is_valid_transformation()
    except MelvaroError as error:
        text = notification_text(str(error.args[0]) if error.args else "")
        raise Refused(EXIT_NAMES_REFUSED, "the names were refused: " + text)
    return runner


def write_and_read_back(args, spark, runner, home=None):
    """The write of ``runner.df`` on ``spark``, then the table read back: the job's exit status.
    ``home``: the warehouse of a local session; a server's is found from its settings."""
    runner.namespace["spark"] = spark
    home = home or faults.home_of(spark)
    warehouse = os.path.join(home, "warehouse") if home else None
    prepare(args, spark, home, warehouse)
    status = write(args, runner, home, warehouse)
    if status == EXIT_WRITTEN:
        read_back(args, spark, home, warehouse)
    return status


def prepare(args, spark, home, warehouse):
    """The database asked for, and what earlier writes left on this warehouse mended."""
    if args.create_database:
        with handled("creating the database", home, warehouse):
            spark.sql("CREATE DATABASE IF NOT EXISTS `%s`" % args.database.replace("`", "``"))
    if home:
        with handled("checking for what earlier writes left", home, warehouse):
            recover_earlier_writes(spark, home, args)


def write(args, runner, home, warehouse):
    """The plug-in's run, shown while it takes long; the exit status of the write."""
    progress("3/4", "Running the plug-in (database %r, table %r, overwrite %s, overwrite schema %s)"
             % (args.database, args.table, args.overwrite, args.overwrite_schema))
    print("Generated line:\n    " + runner.plugin.get_code(), flush=True)
    started = time.monotonic()
    table = ".".join(p for p in (args.database, args.table) if p)
    # The run keeps the list of the files its write creates and removes them if it fails.
    stop_listening = spark_runs.listen_for_removed_files(say_removed)
    spark_runs.set_origin("the main job")
    try:
        with WriteProgress(len(runner.df), runner):
            result = runner.execute()
    except KeyboardInterrupt:  # the runner has stopped the write's Spark jobs
        fail(interrupted_text(runner.last_result))
        return EXIT_INTERRUPTED
    except Exception as error:  # the plug-in has no message for it: its cause, or Spark's words
        return write_failed(error, home, warehouse, table)
    finally:
        stop_listening()
    if result.status == "error":
        line = faults.known_line(result.exception, home, "the write", warehouse, table, PROG)
        if line is not None:
            fail(line)
            return EXIT_WRITE_FAILED
    if result.status != "success":
        print(notification_text(result.message.message), file=sys.stderr, flush=True)
        return EXIT_NAMES_REFUSED if result.status == "invalid" else EXIT_WRITE_FAILED
    # What the write changed, from Delta's own commit (runs.outcomes), in one line.
    lines = result.outcome.lines if result.outcome is not None else ()
    progress("3/4", " ".join(lines) or "Written in %.1f s" % (time.monotonic() - started))
    return EXIT_WRITTEN


def read_back(args, spark, home, warehouse):
    """The table's rows as Spark shows them, their count, its format and location."""
    parts = [args.database, args.table] if args.database else [args.table]
    name = ".".join("`%s`" % part.replace("`", "``") for part in parts)
    progress("4/4", "Reading back %s" % name)
    with handled("reading the table back", home, warehouse):
        table = spark.table(name)
        table.show(20, truncate=False)
        # The catalog's entry: DESCRIBE DETAIL would also work out the table's size and files.
        place = history.read_place(spark, ".".join(parts))
        print("%s; format %s at %s" % (plural(table.count(), "row"), place.format,
                                       place.location))

