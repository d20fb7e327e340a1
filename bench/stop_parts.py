"""Where the time of a Stop goes: an overwrite from the form on the warehouse's engine, stopped
half a second in, at several frame sizes (not a test).

    .venv/bin/python bench/stop_parts.py [--rows 100000,3000000,10000000] [--after 0.5]
                                         [--warehouse DIR]

For each size the table is written once, then overwritten from the form as the kernel runs it
(on an event loop, the line on a worker thread) and Stop is pressed ``--after`` seconds in. The
parts, from the press: until the line's call returned (the frame's upload by file and the
cancel of the write's operation), the removal of the files the stopped write had made, the
versions read for the notification, and the notification itself. The engine is stopped at the
end unless it was running before.
"""
import argparse
import asyncio
import importlib
import os
import sys
import tempfile
import time

PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"


def frame(rows):
    import numpy as np
    import pandas as pd

    return pd.DataFrame({"id": np.arange(rows),
                         "city": np.where(np.arange(rows) % 2 == 0, "Lisbon", "Oslo")})


def timed(marks, name, method):
    def wrapper(self, *args, **kwargs):
        marks.setdefault(name + " begins", time.monotonic())
        try:
            return method(self, *args, **kwargs)
        finally:
            marks[name + " ends"] = time.monotonic()
    return wrapper


def one(spark, plugin_class, rows, after, marks):
    from melvaro.runner import PluginRunner

    data = frame(rows)
    table = "stop_%d" % rows
    spark.createDataFrame(data.head(10)).write.mode("overwrite").saveAsTable(table)
    runner = PluginRunner(plugin_class, {"spark": spark}, df=data)
    runner.plugin.table.value = table
    runner.plugin.overwrite_existing_table.value = True

    async def scenario():
        marks.clear()
        runner.run_button.click()
        await asyncio.sleep(after)
        marks["stop pressed"] = time.monotonic()
        runner.stop()
        result = await runner.pending
        marks["notification"] = time.monotonic()
        return result

    result = asyncio.run(scenario())
    return result.status, (result.changes or "")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rows", default="100000,3000000,10000000")
    parser.add_argument("--after", type=float, default=0.5)
    parser.add_argument("--warehouse")
    args = parser.parse_args(argv)
    home = args.warehouse or tempfile.mkdtemp(prefix="korvane-stop-bench-")

    from korvane_local import start_session
    from korvane_local.runs import spark_runs
    from korvane_local.spark import engine

    was_running = engine.running(home) is not None
    marks = {}
    run = spark_runs._SparkRun
    run._clean_up = timed(marks, "file removal", run._clean_up)
    run.changes = timed(marks, "versions", run.changes)
    run.outcome = timed(marks, "outcome", run.outcome)
    spark_runs.ConnectRun._cancel = timed(marks, "cancel", spark_runs.ConnectRun._cancel)
    spark_runs.ConnectRun._leave = timed(marks, "call returned", spark_runs.ConnectRun._leave)
    spark = start_session(home=home)
    plugin_class = importlib.import_module(PLUGIN).KorvaneWriteToDatabaseTable
    print("rows        status   press->call returned  removal  versions  outcome  "
          "->notification  total")
    try:
        for rows in (int(n) for n in args.rows.split(",")):
            status, changes = one(spark, plugin_class, rows, args.after, marks)
            pressed = marks["stop pressed"]
            returned = marks.get("file removal begins", marks.get("call returned begins",
                                                                 pressed))

            def part(name):
                return marks.get(name + " ends", 0) - marks.get(name + " begins", 0)

            print("%-10s  %-7s  %20.2f  %7.2f  %8.2f  %7.2f  %14.2f  %5.2f   %s"
                  % (format(rows, ","), status, returned - pressed, part("file removal"),
                     part("versions"), part("outcome"),
                     marks["notification"] - marks.get("outcome ends", returned),
                     marks["notification"] - pressed, changes), flush=True)
    finally:
        spark.stop()
        if not was_running:
            engine.stop(home)
    return 0


if __name__ == "__main__":
    sys.exit(main())
