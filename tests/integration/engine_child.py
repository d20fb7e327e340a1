"""The engine's side of test_write_sizes.py, in a process of its own: a Connect client beside no
classic session, one engine with a small heap, frames large enough to go by file, each compared
with Connect's own path.

    python tests/integration/engine_child.py HOME ROWS

Prints one JSON line of what it saw; when it fails, what it saw so far goes to stderr first.
"""
import datetime
import decimal
import gc
import importlib
import json
import os
import signal
import sys
import time

import numpy as np
import pandas as pd
from pyspark.sql import SparkSession

from korvane_local.sessions import file_route
from korvane_local.spark.connect_server import start_connect_server
from melvaro.runner import PluginRunner

PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"


def main(home, rows):
    plugin_class = importlib.import_module(PLUGIN).KorvaneWriteToDatabaseTable
    server = start_connect_server(home=home, master="local[2]", extra={"spark.driver.memory": "512m"})
    out = {}
    routed = []
    by_file = file_route.FileRoute.by_file
    def recording(self, data):
        frame = by_file(self, data)
        routed.append(frame is not None)
        return frame
    file_route.FileRoute.by_file = recording
    try:
        spark = file_route.install(SparkSession.builder.remote(server.remote).getOrCreate())
        scratch = os.path.join(home, "scratch")
        def left():
            return sorted(os.listdir(scratch)) if os.path.isdir(scratch) else []
        def run(frame, table, overwrite=False, schema=False):
            runner = PluginRunner(plugin_class, {"spark": spark}, df=frame)
            runner.plugin.table.value = table
            runner.plugin.overwrite_existing_table.value = overwrite
            runner.plugin.overwrite_schema.value = schema
            routed.clear()
            started = time.monotonic()
            try:
                result = runner.execute()
                got = {"status": result.status, "message": getattr(result.message, "message", None)}
            except Exception as error:
                got = {"status": "raised", "error": type(error).__name__, "text": str(error),
                       "message": runner.plugin.get_exception_message(error)}
            got.update(seconds=time.monotonic() - started, routed=list(routed), left=left())
            return got
        def connect_path(call):
            saved = file_route.ROUTE_MIN_BYTES
            file_route.ROUTE_MIN_BYTES = float("inf")
            try:
                return call()
            finally:
                file_route.ROUTE_MIN_BYTES = saved
        def table(name):
            t = spark.table(name)
            return t, [[f.name, f.dataType.simpleString(), f.nullable] for f in t.schema.fields]

        def compare(by_file, by_connect, key, first_rows):
            """The two tables' schemas, row count, rows only in either and first rows, into out
            under ``key``; returns both tables."""
            ours, schema = table(by_file)
            theirs, their_schema = table(by_connect)
            out[key + "schema"], out[key + "connect_schema"] = schema, their_schema
            out[key + "rows"] = ours.count()
            out[key + "only_ours"] = ours.exceptAll(theirs).count()
            out[key + "only_theirs"] = theirs.exceptAll(ours).count()
            first = "n < %d" % first_rows
            out[key + "first"] = [repr(tuple(r)) for r in ours.where(first).orderBy("n").collect()]
            out[key + "connect_first"] = [repr(tuple(r))
                                          for r in theirs.where(first).orderBy("n").collect()]
            return ours, theirs

        # First, on a fresh engine. More than the engine's heap would hold on Connect's path: by file, in bounded memory.
        big = pd.DataFrame({"id": np.arange(4 * 10**6, dtype=np.int64), "x": np.ones(4 * 10**6),
                            "s": np.array(["abcdefgh"], dtype=object)[np.zeros(4 * 10**6, dtype=int)]})
        out["big"] = run(big, "big", overwrite=True)
        out["big_rows"] = spark.table("big").count()
        out["big_connect"] = run(big.assign(u=np.zeros(len(big), dtype=np.uint64)), "big_u")

        awkward = pd.DataFrame({
            "id": pd.Series([1, None, -(2**62), 3], dtype=object),
            "amount": [1.5, None, float("inf"), -0.0],
            "label": ["Zürich", None, "", "日本語 ✓"],
            "flag": pd.Series([True, None, False, True], dtype=object),
            "at": pd.to_datetime(["2024-02-29 23:59:59.123456", None, "1970-01-01", "2038-01-19 03:14:08"],
                                 format="ISO8601"),
            "zoned": pd.to_datetime(["2024-03-31 01:30", None, "1969-12-31 23:59:59.999999", "2024-10-27 02:30"],
                                    format="ISO8601").tz_localize("Europe/Zurich", ambiguous=True),
            "small": np.array([1, 0, -128, 127], dtype=np.int8),
            "ratio": np.array([0.5, np.nan, -1e30, 3.25], dtype=np.float32),
        })
        frame = pd.concat([awkward] * (rows // 4), ignore_index=True)
        frame.insert(0, "n", np.arange(len(frame), dtype=np.int64))
        out["written"] = run(frame, "by_file")
        connect_path(lambda: out.__setitem__("written_connect", run(frame, "by_connect")))
        ours, theirs = compare("by_file", "by_connect", "", 8)
        out["last"] = repr(tuple(ours.where("n = %d" % (len(frame) - 1)).first()))
        out["connect_last"] = repr(tuple(theirs.where("n = %d" % (len(frame) - 1)).first()))

        # The extension dtypes, dates, Decimals, categoricals and strings; dates and instants
        # before the Gregorian calendar's start, which a reader of another calendar would move.
        day, D = datetime.date, decimal.Decimal
        typed = pd.DataFrame({
            "count": pd.Series([1, None, -(2**63), 2**63 - 1], dtype="Int64"),
            "small": pd.Series([1, None, -128, 127], dtype="Int8"),
            "share": pd.Series([0.5, None, float("inf"), -0.0], dtype="Float64"),
            "ok": pd.Series([True, None, False, True], dtype="boolean"),
            "day": [day(2024, 2, 29), None, day(1, 1, 1), day(1582, 10, 4)],
            "price": [D("1.50"), None, D("-123456789012.345678"), D("0")],
            "kind": pd.Series(["a", None, "Zürich", ""], dtype="category"),
            "name": pd.Series(["x", None, "", "日本語 ✓"], dtype="string[python]"),
            "code": pd.Series(["x", None, "", "日本語 ✓"], dtype="string[pyarrow]"),
            "at": pd.Series(pd.DatetimeIndex(np.array(
                ["2024-03-31T01:30:00.123456", "NaT", "0001-01-01", "1582-10-04T12:00"],
                dtype="datetime64[us]")).tz_localize("UTC").tz_convert("Europe/Zurich")),
        })
        # A third of the narrow frame's rows, still well above the route's threshold: Connect's
        # own path keeps its copy as JVM rows in this server's 512 MiB heap, and 300,000 rows of
        # these types ran it out of heap in the read that followed.
        typed = pd.concat([typed] * (rows // 12), ignore_index=True)
        # In one chunk, as Connect's own path needs an Arrow-backed column.
        typed["code"] = typed["code"].astype(object).astype("string[pyarrow]")
        typed.insert(0, "n", np.arange(len(typed), dtype=np.int64))
        out["typed"] = run(typed, "typed_by_file")
        connect_path(lambda: out.__setitem__("typed_connect", run(typed, "typed_by_connect")))
        ours, theirs = compare("typed_by_file", "typed_by_connect", "typed_", 4)
        # A session that reads other Parquet files in the legacy hybrid calendar.
        spark.conf.set("spark.sql.parquet.datetimeRebaseModeInRead", "LEGACY")
        try:
            out["typed_legacy"] = run(typed, "typed_legacy")
        finally:
            spark.conf.unset("spark.sql.parquet.datetimeRebaseModeInRead")
        out["typed_legacy_differs"] = spark.table("typed_legacy").exceptAll(theirs).count()
        # What a reader of the table gets back in pandas.
        read = ours.where("n < 2").orderBy("n").toPandas()  # pandas ends in 1677
        out["typed_pandas"] = {name: str(dtype) for name, dtype in read.dtypes.items()}
        out["typed_pandas_at"] = [str(value) for value in read["at"]]
        out["session_time_zone"] = spark.conf.get("spark.sql.session.timeZone")

        # Errors the plug-in names, by file and by Connect's own path.
        retyped = frame.assign(amount=frame["amount"].astype(str))
        badly_named = frame.rename(columns={"label": "two words"})
        for key, args in (("exists", (frame, "by_file")), ("retyped", (retyped, "by_file", True)),
                          ("columns", (badly_named, "badly_named"))):
            out[key] = run(*args)
            out[key + "_connect"] = connect_path(lambda: run(*args))

        made = spark.createDataFrame(frame)
        out["made"] = {"left": left(), "count": made.count()}
        made.write.mode("overwrite").saveAsTable("once")
        # A DataFrame stays usable after its write, as do those made from it.
        derived = made.where("n % 2 = 0")
        made.write.mode("overwrite").saveAsTable("twice")
        out["again"] = {"twice": spark.table("twice").count(), "count": made.count()}
        del made
        gc.collect()
        out["again"].update(derived=derived.count(), left=left())
        del derived
        gc.collect()
        out["again"]["dropped"] = left()
        unwritten = spark.createDataFrame(frame)
        out["unwritten"] = {"before": left()}
        del unwritten
        gc.collect()
        out["unwritten"]["after"] = left()

        # The engine killed: the next write fails at once, naming it, instead of retrying for minutes.
        os.kill(server.process.pid, signal.SIGKILL)
        server.process.wait()
        out["dead"] = run(frame, "after_death", overwrite=True)
    except BaseException:
        print(json.dumps(out), file=sys.stderr)
        raise
    finally:
        server.stop()
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
