"""Write benchmark: pandas frames into Delta tables through the plug-in's line, beside delta-rs and Parquet.

    python bench/write_bench.py [--sizes 10000,100000,1000000,10000000] [--out DIR] [--quick]

Not a test. For each frame it writes, in one warm embedded session and in the same process:
the plug-in's generated line (run by the host's runner, overwrite ticked), `deltalake.write_deltalake`
and `pyarrow.parquet.write_table`; several rounds, min and median; then reads each table back and
compares the row count and a checksum of every column with the frame's. It also splits the plug-in's
write into its stages, compares the session settings that matter, writes 20 frames of 10^6 rows in a
row with the heap after each, checks that a frame too large for the heap fails fast, and times the
session start cold and warm. Results: `<out>/results.json` and a Markdown report `<out>/report.md`.
"""
import argparse
import json
import os
import platform
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parents[1]
PLUGIN = "melvaro.transformation_plugins.korvane_write_to_database_table"
STRINGS = np.array(["s%04d" % i for i in range(999)] + ["", "Zürich", "日本語"], dtype=object)


def narrow_frame(rows, seed=0):
    """The five column types of a typical frame: int, float, short str, bool, timestamp."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "id": np.arange(rows, dtype=np.int64),
        "amount": rng.random(rows) * 1000,
        "label": STRINGS[rng.integers(0, len(STRINGS), rows)],
        "flag": rng.random(rows) < 0.5,
        "at": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s"),
    })


def typed_frame(rows, seed=0):
    """The column types beyond numpy's: nullable Int64 and boolean, dates, Decimals, a categorical,
    Arrow-backed strings and a zoned timestamp."""
    import datetime
    import decimal

    rng = np.random.default_rng(seed)
    every = np.arange(rows)
    days = np.datetime64("2000-01-01") + rng.integers(0, 10**4, rows).astype("timedelta64[D]")
    return pd.DataFrame({
        "id": pd.Series(np.where(every % 10 == 0, None, every), dtype="Int64"),
        "flag": pd.Series(np.where(every % 7 == 0, None, rng.random(rows) < 0.5), dtype="boolean"),
        "day": np.array(days.astype(datetime.date), dtype=object),
        "price": [decimal.Decimal(int(c)).scaleb(-2) for c in rng.integers(0, 10**8, rows)],
        "kind": pd.Categorical(STRINGS[rng.integers(0, 50, rows)]),
        "label": pd.Series(STRINGS[rng.integers(0, len(STRINGS), rows)], dtype="string[pyarrow]"),
        "at": (pd.Timestamp("2024-01-01", tz="Europe/Zurich")
               + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s")),
    })


def wide_frame(rows, seed=0, copies=10):
    """The five types of the narrow frame, ``copies`` columns of each (50 by default)."""
    base = narrow_frame(rows, seed)
    return pd.DataFrame({"%s_%d" % (name, i): base[name] for i in range(copies) for name in base.columns})


def frame_for(spec):
    """A frame named as the benchmarks name it: ``"10000"`` a narrow frame of so many rows,
    ``"1000x500"`` 1,000 rows of 500 columns (the narrow frame's five types, a hundred of each)."""
    rows, _, columns = str(spec).partition("x")
    if not columns:
        return narrow_frame(int(rows))
    if int(columns) % 5:
        raise ValueError("a wide frame's columns come in fives, not %s" % columns)
    return wide_frame(int(rows), copies=int(columns) // 5)


def plain_session(home, memory="4g"):
    """Spark with Delta as a user sets it up by hand, none of the platform's settings: Delta's two
    documented settings and its jars, Arrow on (as pyspark's pandas guide says), Delta as the
    default format so that the plug-in's line writes Delta, the heap given; Spark's defaults
    otherwise (all cores, its in-memory catalog, a warehouse folder under ``home``)."""
    from pyspark.sql import SparkSession

    jars = sorted(str(p) for p in (ROOT / "platform" / "jars" / "lib").glob("*.jar"))
    if not jars:
        raise RuntimeError("no Delta jars in platform/jars/lib: run bash scripts/setup.d/20-spark.sh")
    return (SparkSession.builder.master("local[*]")
            .config("spark.jars", ",".join(jars))
            .config("spark.sql.extensions", "io.delta.sql.DeltaSparkSessionExtension")
            .config("spark.sql.catalog.spark_catalog", "org.apache.spark.sql.delta.catalog.DeltaCatalog")
            .config("spark.sql.sources.default", "delta")
            .config("spark.sql.execution.arrow.pyspark.enabled", "true")
            .config("spark.sql.warehouse.dir", str(Path(home) / "warehouse"))
            .config("spark.driver.memory", memory)
            .getOrCreate())


def expected_checksum(frame):
    out = {"rows": len(frame)}
    for name, column in frame.items():
        kind = column.dtype.kind
        if kind == "M":
            micros = column.astype("int64").to_numpy() // 1000  # Spark keeps microseconds
            out[name] = int((micros // 10**6).sum())
            out[name + "_us"] = int((micros % 10**6).sum())
        elif kind == "O":
            out[name] = int(column.str.len().sum())
        elif kind == "b":
            out[name] = int(column.sum())
        elif kind == "f":
            out[name] = float(column.sum())
        else:
            out[name] = int(column.sum())
    return out


def spark_checksum(spark, table, frame):
    from pyspark.sql import functions as F

    columns = []
    for name, column in frame.items():
        kind = column.dtype.kind
        if kind == "M":
            columns.append(F.sum(F.unix_seconds(name)).alias(name))
            columns.append(F.sum(F.unix_micros(name) % 10**6).alias(name + "_us"))
        elif kind == "O":
            columns.append(F.sum(F.length(name)).alias(name))
        elif kind == "b":
            columns.append(F.sum(F.col(name).cast("int")).alias(name))
        else:
            columns.append(F.sum(name).alias(name))
    row = spark.table(table).agg(F.count(F.lit(1)).alias("rows"), *columns).first().asDict()
    return {k: (float(v) if isinstance(v, float) else int(v)) for k, v in row.items()}


def arrow_checksum(table, frame):
    import pyarrow.compute as pc

    out = {"rows": table.num_rows}
    for name, column in frame.items():
        kind = column.dtype.kind
        data = table.column(name)
        if kind == "M":
            micros = pc.cast(pc.cast(data, "timestamp[us]"), "int64").to_numpy()
            out[name] = int((micros // 10**6).sum())
            out[name + "_us"] = int((micros % 10**6).sum())
        elif kind == "O":
            out[name] = int(pc.sum(pc.utf8_length(data)).as_py())
        elif kind == "b":
            out[name] = int(pc.sum(pc.cast(data, "int64")).as_py())
        else:
            out[name] = pc.sum(data).as_py()
    return out


def same_checksum(got, want):
    for key, value in want.items():
        if isinstance(value, float):
            if abs(got.get(key, float("nan")) - value) > 1e-9 * max(1.0, abs(value)):
                return False
        elif got.get(key) != value:
            return False
    return True


class PeakRss:
    """Highest resident set of some processes while the block runs, sampled every 20 ms."""

    def __init__(self, pids):
        import psutil

        self.processes = {name: psutil.Process(pid) for name, pid in pids.items()}
        self.peak = {name: 0 for name in pids}
        self._stop = threading.Event()

    def _sample(self):
        for name, process in self.processes.items():
            try:
                self.peak[name] = max(self.peak[name], process.memory_info().rss)
            except Exception:
                pass

    def _loop(self):
        while not self._stop.wait(0.02):
            self._sample()

    def __enter__(self):
        self._sample()
        self._thread = threading.Thread(target=self._loop, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()
        self._sample()


class Heap:
    """The driver's heap: peak since the last reset (sum of the pools' peaks), and used after a GC."""

    def __init__(self, spark):
        self.jvm = spark._jvm
        management = self.jvm.java.lang.management.ManagementFactory
        self.pools = [p for p in management.getMemoryPoolMXBeans() if str(p.getType()) == "Heap memory"]
        self.bean = management.getMemoryMXBean()
        self.max = self.bean.getHeapMemoryUsage().getMax()

    def reset_peak(self):
        for pool in self.pools:
            pool.resetPeakUsage()

    def peak(self):
        return sum(pool.getPeakUsage().getUsed() for pool in self.pools)

    def used_after_gc(self):
        self.bean.gc()
        return self.bean.getHeapMemoryUsage().getUsed()


def timed(call):
    started = time.perf_counter()
    call()
    return time.perf_counter() - started


def summary(times):
    return {"min": min(times), "median": statistics.median(times), "all": times}


class Bench:
    def __init__(self, spark, work):
        import importlib

        from melvaro.runner import PluginRunner

        self.spark = spark
        self.work = Path(work)
        self.plugin_class = importlib.import_module(PLUGIN).KorvaneWriteToDatabaseTable
        self.runner_class = PluginRunner
        self.heap = Heap(spark)
        self.pids = {"python": os.getpid(), "jvm": spark.sparkContext._gateway.proc.pid}

    def plugin_write(self, frame, table):
        runner = self.runner_class(self.plugin_class, {"spark": self.spark}, df=frame)
        runner.plugin.table.value = table
        runner.plugin.overwrite_existing_table.value = True
        result = runner.execute()
        if result.status != "success":
            raise RuntimeError("the plug-in's line failed: %s" % result.message.message)
        return result.code

    def case(self, name, frame, rounds):
        from deltalake import DeltaTable, write_deltalake
        import pyarrow as pa
        import pyarrow.parquet as pq

        table = "bench_%s" % name
        delta_path = str(self.work / ("deltars_" + name))
        parquet_path = str(self.work / ("parquet_%s.parquet" % name))
        times = {"plugin": [], "delta-rs": [], "parquet": []}
        peaks = {"plugin": {}, "delta-rs": {}, "parquet": {}}
        heap_peak = []
        code = None

        def keep_peak(method, meter):
            for proc, value in meter.peak.items():
                peaks[method][proc] = max(peaks[method].get(proc, 0), value)

        for _ in range(rounds):
            self.heap.used_after_gc()
            self.heap.reset_peak()
            with PeakRss(self.pids) as meter:
                started = time.perf_counter()
                code = self.plugin_write(frame, table)
                times["plugin"].append(time.perf_counter() - started)
            heap_peak.append(self.heap.peak())
            keep_peak("plugin", meter)
            with PeakRss({"python": os.getpid()}) as meter:
                times["delta-rs"].append(timed(lambda: write_deltalake(delta_path, frame, mode="overwrite")))
            keep_peak("delta-rs", meter)
            with PeakRss({"python": os.getpid()}) as meter:
                times["parquet"].append(timed(lambda: pq.write_table(
                    pa.Table.from_pandas(frame, preserve_index=False), parquet_path)))
            keep_peak("parquet", meter)
        want = expected_checksum(frame)
        checks = {
            "plugin": same_checksum(spark_checksum(self.spark, table, frame), want),
            "delta-rs": same_checksum(arrow_checksum(DeltaTable(delta_path).to_pyarrow_table(), frame), want),
            "parquet": same_checksum(arrow_checksum(pq.read_table(parquet_path), frame), want),
        }
        files = self.spark.sql("DESCRIBE DETAIL %s" % table).first()["numFiles"]
        return {"name": name, "rows": len(frame), "columns": len(frame.columns), "code": code,
                "times": {k: summary(v) for k, v in times.items()}, "peak_rss": peaks,
                "heap_peak": max(heap_peak), "heap_max": self.heap.max, "checksum_ok": checks,
                "files": files, "arrow_bytes": int(pa.Table.from_pandas(frame).nbytes)}

    def stages(self, frame, rounds):
        """The plug-in's write split up, each stage on the same Spark frame."""
        sc = self.spark.sparkContext
        spent = {}
        serialize = sc._serialize_to_jvm

        def timed_serialize(*args, **kwargs):
            started = time.perf_counter()
            try:
                return serialize(*args, **kwargs)
            finally:
                spent["transfer"] = time.perf_counter() - started

        out = {}
        sc._serialize_to_jvm = timed_serialize
        try:
            for _ in range(rounds):
                holder = {}
                create = timed(lambda: holder.setdefault("frame", self.spark.createDataFrame(frame)))
                sdf = holder["frame"]
                row = {
                    "createDataFrame": create,
                    "pandas->Arrow (Python)": create - spent["transfer"],
                    "Arrow file to the JVM": spent["transfer"],
                    "JVM scan, no output (noop)": timed(
                        lambda: sdf.write.format("noop").mode("overwrite").save()),
                    "Parquet files": timed(
                        lambda: sdf.write.mode("overwrite").parquet(str(self.work / "stage.parquet"))),
                    "Delta table at a path": timed(
                        lambda: sdf.write.format("delta").mode("overwrite").save(str(self.work / "stage_delta"))),
                }
                self.spark.conf.set("spark.databricks.delta.stats.collect", "false")
                row["Delta at a path, no statistics"] = timed(
                    lambda: sdf.write.format("delta").mode("overwrite").save(str(self.work / "stage_delta")))
                self.spark.conf.unset("spark.databricks.delta.stats.collect")
                row["saveAsTable (metastore too)"] = timed(
                    lambda: sdf.write.mode("overwrite").saveAsTable("bench_stage"))
                row["the whole line"] = timed(lambda: self.plugin_write(frame, "bench_stage"))
                for key, value in row.items():
                    out.setdefault(key, []).append(value)
        finally:
            sc._serialize_to_jvm = serialize
        return {k: summary(v) for k, v in out.items()}

    def settings(self, frame, rounds):
        """The plug-in's line under other values of the settings the session chooses."""
        variants = [
            ("session defaults", {}),
            ("Spark's batch size, 10,000 rows", {"spark.sql.execution.arrow.maxRecordsPerBatch": "10000"}),
            ("batch size 1,000,000 rows", {"spark.sql.execution.arrow.maxRecordsPerBatch": "1000000"}),
            ("Spark's local relation threshold (48 MiB)", {"spark.sql.execution.arrow.localRelationThreshold": "48m"}),
            ("both Spark defaults", {"spark.sql.execution.arrow.maxRecordsPerBatch": "10000",
                                     "spark.sql.execution.arrow.localRelationThreshold": "48m"}),
        ]
        out = {}
        for _ in range(rounds):
            for name, conf in variants:
                before = {k: self.spark.conf.get(k) for k in conf}
                for key, value in conf.items():
                    self.spark.conf.set(key, value)
                try:
                    out.setdefault(name, []).append(timed(lambda: self.plugin_write(frame, "bench_settings")))
                finally:
                    for key, value in before.items():
                        self.spark.conf.set(key, value)
        return {k: summary(v) for k, v in out.items()}

    def arrow_off(self, frame, rounds):
        out = {}
        for _ in range(rounds):
            for enabled in ("true", "false"):
                self.spark.conf.set("spark.sql.execution.arrow.pyspark.enabled", enabled)
                try:
                    out.setdefault("Arrow " + ("on" if enabled == "true" else "off"), []).append(
                        timed(lambda: self.plugin_write(frame, "bench_arrow")))
                finally:
                    self.spark.conf.set("spark.sql.execution.arrow.pyspark.enabled", "true")
        return {k: summary(v) for k, v in out.items()}

    def repeated(self, frame, count):
        """``count`` writes in a row: time, and the heap after a GC, after each."""
        out = []
        for _ in range(count):
            spent = timed(lambda: self.plugin_write(frame, "bench_repeat"))
            out.append({"seconds": spent, "heap_after_gc": self.heap.used_after_gc()})
        return out


CHILD_START = r"""
import json, sys, time
started = time.perf_counter()
from korvane_local import start_session
spark = start_session(home=sys.argv[1], master=sys.argv[2] if len(sys.argv) > 2 else None,
                      classic=True)
up = time.perf_counter() - started
import pandas as pd
first = time.perf_counter()
spark.createDataFrame(pd.DataFrame({"id": [1, 2]})).write.mode("overwrite").saveAsTable("start_probe")
print(json.dumps({"start": up, "first_write": time.perf_counter() - first}))
"""

CHILD_TOO_LARGE = r"""
import json, sys, time
sys.path.insert(0, sys.argv[2])
from write_bench import narrow_frame
from korvane_local import start_session
from korvane_local.spark import memory
spark = start_session(home=sys.argv[1], driver_memory="1g", classic=True)
frame = narrow_frame(int(sys.argv[3]))
out = {}
for name, factor in (("guard", memory.HEAP_PER_ARROW_BYTE), ("no guard", 0)):
    memory.HEAP_PER_ARROW_BYTE = factor
    memory.HEAP_FIXED = memory.HEAP_FIXED if factor else 0
    started = time.perf_counter()
    try:
        spark.createDataFrame(frame).write.mode("overwrite").saveAsTable("too_large")
        out[name] = {"error": None}
    except Exception as error:
        out[name] = {"error": type(error).__name__, "text": str(error)}
    out[name]["seconds"] = time.perf_counter() - started
    if name == "no guard":
        started = time.perf_counter()
        spark = start_session(home=sys.argv[1], driver_memory="1g", classic=True)
        out["restart"] = {"seconds": time.perf_counter() - started,
                          "rows": spark.createDataFrame(frame.head(3)).count()}
print(json.dumps(out))
"""


# Large frames through the warehouse engine (a Spark Connect server of the platform's settings),
# in a process of its own: a Connect client cannot share a process with the classic session.
CHILD_ENGINE = r"""
import json, os, statistics, sys, time
import pyarrow as pa
sys.path.insert(0, sys.argv[2])
from write_bench import PeakRss, narrow_frame, timed, typed_frame
from deltalake import write_deltalake
from pyspark.sql import SparkSession
from korvane_local.sessions import file_route
from korvane_local.spark.connect_server import start_connect_server
home, sizes, connect_sizes, rounds = sys.argv[1], json.loads(sys.argv[3]), json.loads(sys.argv[4]), int(sys.argv[5])
stage_rows = int(sys.argv[6])
typed_sizes = json.loads(sys.argv[7])
# No server settings beyond the platform's: frames large enough to matter go by file, and on
# Connect's own path no transfer setting moved the engine's conversion (docs/performance.md).
server = start_connect_server(home=home)
out = {"cases": [], "stages": {}, "settings": {}}
def summary(times):
    return {"min": min(times), "median": statistics.median(times), "all": times}
try:
    spark = file_route.install(SparkSession.builder.remote(server.remote).getOrCreate())
    out["engine_heap"] = spark.conf.get("spark.driver.memory")
    out["client_conf"] = {k: spark.conf.get(k) for k in (
        "spark.sql.session.localRelationCacheThreshold", "spark.sql.session.localRelationChunkSizeRows",
        "spark.sql.session.localRelationChunkSizeBytes", "spark.sql.session.localRelationBatchOfChunksSizeBytes",
        "spark.sql.session.localRelationSizeLimit", "spark.connect.session.planCompression.threshold")}
    pids = {"python": os.getpid(), "engine": server.process.pid}
    def line(frame, table):
        spark.createDataFrame(frame).write.mode("overwrite").saveAsTable(table)
    def by_connect(call):
        saved, file_route.ROUTE_MIN_BYTES = file_route.ROUTE_MIN_BYTES, float("inf")
        try:
            return call()
        finally:
            file_route.ROUTE_MIN_BYTES = saved
    started = time.perf_counter()
    warm = narrow_frame(10**6, seed=9)
    out["first_writes"] = [timed(lambda: line(warm, "engine_warm")) for _ in range(3)]
    for kind, rows in [("narrow", n) for n in sizes] + [("typed", n) for n in typed_sizes]:
        frame = (narrow_frame if kind == "narrow" else typed_frame)(rows)
        table = "engine_%s_%d" % (kind, rows)
        n = rounds if rows < 10**7 else min(rounds, 3)
        times = {"by file": [], "delta-rs": []}
        peaks = {}
        methods = [("by file", lambda: line(frame, table)),
                   ("delta-rs", lambda: write_deltalake(os.path.join(home, "deltars_" + table), frame, mode="overwrite"))]
        if rows in connect_sizes:
            times["Connect's own path"] = []
            methods.insert(1, ("Connect's own path", lambda: by_connect(lambda: line(frame, table + "_c"))))
        for _ in range(n):
            for name, call in methods:
                with PeakRss(pids) as meter:
                    times[name].append(timed(call))
                for proc, value in meter.peak.items():
                    peaks.setdefault(name, {})[proc] = max(peaks.get(name, {}).get(proc, 0), value)
        count = spark.table(table).count()
        # Whether the frame went by file (its files go with the DataFrame).
        routed = spark._korvane_file_route.by_file(frame) is not None
        out["cases"].append({"frame": kind, "rows": rows, "times": {k: summary(v) for k, v in times.items()},
                             "peak_rss": peaks, "rows_read_back": count, "by_file": routed,
                             "schema": spark.table(table).schema.simpleString(),
                             "connect_schema": (spark.table(table + "_c").schema.simpleString()
                                                if rows in connect_sizes else None)})
        print(json.dumps({table: out["cases"][-1]["times"]}), file=sys.stderr, flush=True)
    # Where the time goes, each stage on its own.
    print(json.dumps(out), file=sys.stderr, flush=True)
    out["stage_rows"] = stage_rows
    if not stage_rows:  # the cases alone
        print(json.dumps(out))
        sys.exit(0)
    frame = narrow_frame(stage_rows)
    typed = typed_frame(stage_rows)
    stages = {}
    for _ in range(rounds):
        holder = {}
        row = {"by file: createDataFrame (conversion, Parquet files)":
                   timed(lambda: holder.setdefault("f", spark.createDataFrame(frame)))}
        row["by file: saveAsTable"] = timed(lambda: holder["f"].write.mode("overwrite").saveAsTable("engine_stage"))
        row["Connect: createDataFrame (client conversion, upload)"] = timed(
            lambda: holder.setdefault("c", by_connect(lambda: spark.createDataFrame(frame))))
        row["Connect: scan, no output (engine's conversion to rows)"] = timed(
            lambda: holder["c"].write.format("noop").mode("overwrite").save())
        row["Connect: saveAsTable"] = timed(lambda: holder["c"].write.mode("overwrite").saveAsTable("engine_stage_c"))
        if typed_sizes:
            # The typed frame by file: its conversion, the Decimal column's share of it, its write.
            row["typed frame by file: createDataFrame (conversion, Parquet files)"] = timed(
                lambda: holder.setdefault("t", spark.createDataFrame(typed)))
            row["typed frame: Arrow conversion of the Decimal column alone (pyarrow)"] = timed(
                lambda: pa.Array.from_pandas(typed["price"]))
            row["typed frame by file: saveAsTable"] = timed(
                lambda: holder["t"].write.mode("overwrite").saveAsTable("engine_stage_t"))
        for key, value in row.items():
            stages.setdefault(key, []).append(value)
    out["stages"] = {k: summary(v) for k, v in stages.items()}
    # Connect's own path under the client's settings that shape the file_route.
    variants = [
        ("defaults", {}),
        ("chunks of 250,000 rows", {"spark.sql.session.localRelationChunkSizeRows": "250000"}),
        ("chunks of 1,000,000 rows, 256 MiB", {"spark.sql.session.localRelationChunkSizeRows": "1000000",
                                              "spark.sql.session.localRelationChunkSizeBytes": str(256 << 20),
                                              "spark.sql.session.localRelationBatchOfChunksSizeBytes": str(256 << 20)}),
        ("inline in the plan (cache threshold 1 GiB)", {"spark.sql.session.localRelationCacheThreshold": str(1 << 30)}),
        ("inline, plan compressed (zstd)", {"spark.sql.session.localRelationCacheThreshold": str(1 << 30),
                                            "spark.connect.session.planCompression.threshold": str(1 << 20)}),
        ("Arrow batches of 10,000 rows", {"spark.sql.execution.arrow.maxRecordsPerBatch": "10000"}),
    ]
    settings = {}
    for _ in range(max(2, rounds - 2)):
        for name, conf in variants:
            before = {k: spark.conf.get(k) for k in conf}
            try:
                for key, value in conf.items():
                    spark.conf.set(key, value)
                settings.setdefault(name, []).append(timed(lambda: by_connect(lambda: line(frame, "engine_settings"))))
            except Exception as error:
                settings.setdefault(name, []).append(None)
                out.setdefault("setting_errors", {})[name] = str(error).splitlines()[0][:300]
            finally:
                for key, value in before.items():
                    spark.conf.set(key, value)
    out["settings"] = {k: summary([t for t in v if t is not None]) if any(t is not None for t in v) else None
                       for k, v in settings.items()}
    out["scratch_left"] = sorted(os.listdir(os.path.join(home, "scratch")))
    spark.stop()
finally:
    server.stop()
print(json.dumps(out))
"""


def large_engine_cases(work, sizes, connect_sizes, rounds, stage_rows=10**6, typed_sizes=()):
    """The plug-in's line through the engine for large frames, by file and by Connect's own path."""
    out, _ = child(CHILD_ENGINE, work / "engine_home", Path(__file__).parent, json.dumps(sizes),
                   json.dumps(connect_sizes), rounds, stage_rows, json.dumps(list(typed_sizes)),
                   timeout=3600)
    return out


def large_engine_report(engine, cases):
    """Markdown lines for the engine's cases, beside the in-process session's figures of the same run."""
    in_process = {c["rows"]: c["times"]["plugin"] for c in cases if c["name"].startswith("narrow_")}
    lines = ["", "Through the engine (Spark Connect server, heap %s; the platform's settings):" % (
        engine["engine_heap"]), "",
        "| frame | rows | by file min / median | Connect's own path min / median | in-process min / median | "
        "delta-rs min / median | by file ÷ in-process (median) | by file ÷ delta-rs (median) | "
        "peak RSS Python / engine (by file) | rows read back |",
        "|---|---|---|---|---|---|---|---|---|---|"]
    for case in engine["cases"]:
        t = case["times"]
        conn = t.get("Connect's own path")
        kind = case.get("frame", "narrow")
        here = in_process.get(case["rows"]) if kind == "narrow" else None
        lines.append("| %s | %s | %s / %s | %s | %s | %s / %s | %s | %.1f× | %s / %s | %s |" % (
            kind if case.get("by_file", True) else kind + " (not by file)", "{:,}".format(case["rows"]), fmt_s(t["by file"]["min"]), fmt_s(t["by file"]["median"]),
            "%s / %s" % (fmt_s(conn["min"]), fmt_s(conn["median"])) if conn else "—",
            "%s / %s" % (fmt_s(here["min"]), fmt_s(here["median"])) if here else "—",
            fmt_s(t["delta-rs"]["min"]), fmt_s(t["delta-rs"]["median"]),
            "%.2f×" % (t["by file"]["median"] / here["median"]) if here else "—",
            t["by file"]["median"] / t["delta-rs"]["median"],
            fmt_b(case["peak_rss"]["by file"]["python"]), fmt_b(case["peak_rss"]["by file"]["engine"]),
            "{:,}".format(case["rows_read_back"])))
    for case in engine["cases"]:
        if case.get("frame") == "typed":
            lines += ["", "Schema of the typed frame's table by file: `%s`; by Connect's own path: `%s`" % (
                case["schema"], case["connect_schema"] or "not written")]
    lines.append("")
    lines.append("First writes of a new engine (10^6 rows): %s" % ", ".join(
        fmt_s(x) for x in engine["first_writes"]))
    rows = "{:,}".format(engine["stage_rows"])
    for key, title in (("stages", "Engine stages"), ("settings", "Connect's own path, client settings")):
        if not engine.get(key):
            continue
        lines += ["", "%s, %s rows (min / median):" % (title, rows), "", "| what | min | median |", "|---|---|---|"]
        for name, v in engine[key].items():
            lines.append("| %s | %s | %s |" % (name, fmt_s(v["min"]), fmt_s(v["median"])) if v else
                         "| %s | failed: %s | |" % (name, engine.get("setting_errors", {}).get(name)))
    lines.append("")
    lines.append("Scratch files left after the run: %s" % (engine.get("scratch_left") or "none"))
    return lines


def child(script, *args, timeout=900):
    done = subprocess.run([sys.executable, "-c", script] + [str(a) for a in args], capture_output=True,
                          text=True, timeout=timeout)
    if done.returncode != 0:
        raise RuntimeError("child failed (%d): %s" % (done.returncode, done.stderr[-3000:]))
    return json.loads(done.stdout.strip().splitlines()[-1]), done.stderr


def session_starts(work, rounds):
    out = {"cold": [], "warm": [], "stderr": []}
    for i in range(rounds):
        home = work / ("start_home_%d" % i)
        cold, err_cold = child(CHILD_START, home)
        warm, err_warm = child(CHILD_START, home)
        out["cold"].append(cold)
        out["warm"].append(warm)
        out["stderr"].extend([err_cold, err_warm])
    return out


# --- small writes and the main job, through the warehouse's engine ------------------------------

# A new process's first write of 3 rows: on the warehouse's engine (or in-process, with
# KORVANE_CLASSIC_SESSION=1), or, given the bench folder, on a session set up by hand (its
# in-memory catalog forgets the table: give it a new warehouse each time).
ENGINE_FIRST_WRITE = r"""
import json, sys, time
started = time.perf_counter()
import pandas as pd
if len(sys.argv) > 2:
    sys.path.insert(0, sys.argv[2])
    from write_bench import plain_session as start_session
else:
    from korvane_local import start_session
spark = start_session(home=sys.argv[1])
attached = time.perf_counter()
frame = pd.DataFrame({"id": [1, 2, 3], "city": ["Lisbon", "Oslo", "Quito"]})
spark.createDataFrame(frame).write.mode("overwrite").saveAsTable("first_write")
done = time.perf_counter()
print(json.dumps({"session": attached - started, "write": done - attached, "in_process": done - started}))
"""

DELTARS_FIRST_WRITE = r"""
import json, sys, time
started = time.perf_counter()
import pandas as pd
from deltalake import write_deltalake
frame = pd.DataFrame({"id": [1, 2, 3], "city": ["Lisbon", "Oslo", "Quito"]})
write_deltalake(sys.argv[1], frame, mode="overwrite")
print(json.dumps({"in_process": time.perf_counter() - started}))
"""

ENGINE_WARM = r"""
import json, sys, time
sys.path.insert(0, sys.argv[2])
import pandas as pd
from deltalake import write_deltalake
from write_bench import PLUGIN, narrow_frame
import importlib
from melvaro.runner import PluginRunner
from korvane_local import start_session
spark = start_session(home=sys.argv[1])
plugin = importlib.import_module(PLUGIN).KorvaneWriteToDatabaseTable
rounds = int(sys.argv[3])
out = {}
for rows in (3, 10**4):
    frame = narrow_frame(rows)
    table = "warm_%d" % rows
    times = {"plugin (engine)": [], "delta-rs": []}
    for i in range(rounds + 1):
        runner = PluginRunner(plugin, {"spark": spark}, df=frame)
        runner.plugin.table.value = table
        runner.plugin.overwrite_existing_table.value = True
        started = time.perf_counter()
        result = runner.execute()
        spent = time.perf_counter() - started
        assert result.status == "success", result.message.message
        started = time.perf_counter()
        write_deltalake(sys.argv[4] + "/deltars_%d" % rows, frame, mode="overwrite")
        delta = time.perf_counter() - started
        if i:  # the first round makes the tables
            times["plugin (engine)"].append(spent)
            times["delta-rs"].append(delta)
    assert spark.table(table).count() == rows
    out[str(rows)] = times
print(json.dumps(out))
"""


def _wall(command, env=None, cwd=None, timeout=900):
    started = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, env=env, cwd=cwd, timeout=timeout)
    spent = time.perf_counter() - started
    if done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s" % (command[:3], done.returncode, done.stderr[-3000:]))
    return spent, done


def engine_cases(work, rounds):
    """The main job's wall time, a new process's first write (engine warm, and cold with and
    without the class archive), and warm overwrites through the engine; delta-rs beside each."""
    from korvane_local.spark import class_archive, engine
    home = work / "engine_home"
    env = dict(os.environ)
    env.pop("KORVANE_CLASSIC_SESSION", None)
    out = {"archive": str(class_archive.archive_path()), "load": [], "rounds": rounds}

    def load():
        out["load"].append(" ".join("%.1f" % x for x in os.getloadavg()))

    demo = ["bash", str(ROOT / "scripts" / "demo.sh"), "--warehouse", str(home), "--table", "people",
            "--overwrite"]
    try:
        load()
        _wall(demo, env=env, cwd=str(ROOT))  # the first run: a new warehouse, the engine starts
        job, job_dr = [], []
        for i in range(rounds):
            job.append(_wall(demo, env=env, cwd=str(ROOT))[0])
            job_dr.append(_wall([sys.executable, "-c", DELTARS_FIRST_WRITE,
                                 str(work / "deltars_job")], env=env)[0])
        out["main job"] = {"plugin (engine)": summary(job), "delta-rs (new process)": summary(job_dr)}
        load()

        first = {"wall": [], "session": [], "write": []}
        for i in range(rounds):
            spent, done = _wall([sys.executable, "-c", ENGINE_FIRST_WRITE, str(home)], env=env)
            inner = json.loads(done.stdout.strip().splitlines()[-1])
            first["wall"].append(spent)
            first["session"].append(inner["session"])
            first["write"].append(inner["write"])
        out["first write, engine running"] = {k: summary(v) for k, v in first.items()}
        load()

        warm, _ = child(ENGINE_WARM, home, Path(__file__).parent, rounds, work)
        out["warm overwrites"] = {rows: {k: summary(v) for k, v in t.items()} for rows, t in warm.items()}
        load()

        for label, archive in (("cold, class archive used", "1"), ("cold, no class archive", "0")):
            cold = {"wall": [], "session": [], "write": []}
            for i in range(max(2, rounds // 2)):
                engine.stop(home)
                spent, done = _wall([sys.executable, "-c", ENGINE_FIRST_WRITE, str(home)],
                                    env=dict(env, KORVANE_CDS=archive))
                inner = json.loads(done.stdout.strip().splitlines()[-1])
                cold["wall"].append(spent)
                cold["session"].append(inner["session"])
                cold["write"].append(inner["write"])
                state = engine.running(home) or {}
                cold.setdefault("archive state", []).append(state.get("archive"))
                if state.get("ready_after") is not None:  # the engine's start to Connect answering
                    cold.setdefault("ready", []).append(state["ready_after"])
            out[label] = {k: (summary(v) if k != "archive state" else v) for k, v in cold.items()}
            load()
        dr = [_wall([sys.executable, "-c", DELTARS_FIRST_WRITE, str(work / "deltars_first")], env=env)[0]
              for _ in range(rounds)]
        out["delta-rs, new process"] = summary(dr)
    finally:
        engine.stop(home)
    return out


def engine_report(results):
    e = results["engine"]
    ms = lambda v: "%s / %s" % (fmt_s(v["min"]), fmt_s(v["median"]))
    lines = ["", "Through the warehouse's engine (%d rounds; min / median; load average %s):" % (
        e["rounds"], " → ".join(e["load"])), "",
             "| case | plug-in / platform | delta-rs |", "|---|---|---|"]
    lines.append("| main job `scripts/demo.sh --table people --overwrite`, second run on the warehouse "
                 "(wall) | %s | %s (a new process writing the same 3 rows) |"
                 % (ms(e["main job"]["plugin (engine)"]), ms(e["main job"]["delta-rs (new process)"])))
    for label in ("first write, engine running", "cold, class archive used", "cold, no class archive"):
        c = e[label]
        lines.append("| new process, first write of 3 rows, %s (wall; of which `start_session()` %s%s, "
                     "the write %s)%s | %s | %s |" % (
                         label, ms(c["session"]),
                         " (the engine ready, Connect answering, after %s)" % ms(c["ready"])
                         if "ready" in c else "", ms(c["write"]),
                         "; archive: %s" % ", ".join(map(str, c["archive state"])) if "archive state" in c else "",
                         ms(c["wall"]), ms(e["delta-rs, new process"])))
    for rows, t in e["warm overwrites"].items():
        lines.append("| warm overwrite, %s rows, through the plug-in's line | %s | %s |" % (
            "{:,}".format(int(rows)), ms(t["plugin (engine)"]), ms(t["delta-rs"])))
    return lines


def fmt_s(seconds):
    return "%.3f s" % seconds if seconds < 10 else "%.1f s" % seconds


def fmt_b(size):
    return "%.2f GiB" % (size / 2**30) if size >= 2**30 else "%d MiB" % round(size / 2**20)


def report(results):
    lines = ["Machine: %s; load before/after: %s / %s; Spark %s, driver memory %s, master %s" % (
        results["machine"], results["load_before"], results["load_after"], results["spark"],
        results["driver_memory"], results["master"]), ""]
    lines += ["| frame | rows | plug-in min / median | delta-rs min / median | parquet min / median | "
              "rows/s (plug-in, median) | plug-in ÷ delta-rs (median) | plug-in ÷ parquet (median) | "
              "peak RSS Python / JVM (plug-in) | JVM heap peak / max | files | checksums |",
              "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for case in results["cases"]:
        t = case["times"]
        med = {k: v["median"] for k, v in t.items()}
        lines.append("| %s | %s | %s / %s | %s / %s | %s / %s | %s | %.1f× | %.1f× | %s / %s | %s / %s | %d | %s |" % (
            case["name"], "{:,}".format(case["rows"]),
            fmt_s(t["plugin"]["min"]), fmt_s(med["plugin"]), fmt_s(t["delta-rs"]["min"]),
            fmt_s(med["delta-rs"]), fmt_s(t["parquet"]["min"]), fmt_s(med["parquet"]),
            "{:,.0f}".format(case["rows"] / med["plugin"]), med["plugin"] / med["delta-rs"],
            med["plugin"] / med["parquet"], fmt_b(case["peak_rss"]["plugin"]["python"]),
            fmt_b(case["peak_rss"]["plugin"]["jvm"]), fmt_b(case["heap_peak"]), fmt_b(case["heap_max"]),
            case["files"], "ok" if all(case["checksum_ok"].values()) else "MISMATCH %s" % case["checksum_ok"]))
    for key, title in (("stages", "Stages"), ("settings", "Settings"), ("arrow", "Arrow on/off")):
        for rows, table in sorted(results.get(key, {}).items(), key=lambda kv: int(kv[0])):
            lines += ["", "%s, %s rows (min / median):" % (title, "{:,}".format(int(rows))), "",
                      "| what | min | median |", "|---|---|---|"]
            lines += ["| %s | %s | %s |" % (name, fmt_s(v["min"]), fmt_s(v["median"])) for name, v in table.items()]
    if results.get("repeated"):
        rep = results["repeated"]
        lines += ["", "%d writes of %s rows in one session: %s to %s each; heap after GC %s" % (
            len(rep["writes"]), "{:,}".format(rep["rows"]), fmt_s(min(w["seconds"] for w in rep["writes"])),
            fmt_s(max(w["seconds"] for w in rep["writes"])),
            ", ".join(fmt_b(w["heap_after_gc"]) for w in rep["writes"]))]
    if results.get("too_large"):
        lines += ["", "Too large for a 1 GiB heap: %s" % json.dumps(results["too_large"], ensure_ascii=False)]
    if results.get("engine"):
        lines += engine_report(results)
    if results.get("large_engine"):
        lines += large_engine_report(results["large_engine"], results.get("cases", []))
    if results.get("starts"):
        st = results["starts"]
        for kind in ("cold", "warm"):
            lines.append("Session start %s: %s; first write %s" % (
                kind, ", ".join(fmt_s(r["start"]) for r in st[kind]),
                ", ".join(fmt_s(r["first_write"]) for r in st[kind])))
        lines.append("stderr of the start processes: %s" % (
            "empty" if not any(st["stderr"]) else repr(st["stderr"])))
    return "\n".join(lines) + "\n"


def main(argv=None):
    parser = argparse.ArgumentParser(prog="write_bench")
    parser.add_argument("--sizes", default="10000,100000,1000000,10000000")
    parser.add_argument("--wide-sizes", default="10000,100000,1000000")
    parser.add_argument("--rounds", type=int, default=5, help="rounds up to 10^6 rows (10^7: 3)")
    parser.add_argument("--repeat", type=int, default=20, help="writes of 10^6 rows in a row")
    parser.add_argument("--out", default=str(ROOT / "build" / "bench-write"))
    parser.add_argument("--quick", action="store_true", help="small sizes, two rounds: a smoke run")
    parser.add_argument("--skip", default="",
                        help="comma list of: starts,stages,settings,arrow,repeated,too_large,engine,"
                             "large_engine,engine_stages")
    parser.add_argument("--engine-only", action="store_true",
                        help="only the small writes and the main job through the engine")
    parser.add_argument("--engine-rounds", type=int, default=5)
    parser.add_argument("--engine-sizes", default="1000000,10000000",
                        help="frame sizes written through the warehouse engine")
    parser.add_argument("--engine-typed-sizes", default="1000000",
                        help="sizes of the frame of extension dtypes, dates, Decimals and categoricals")
    parser.add_argument("--engine-connect-sizes", default="1000000",
                        help="of those, the sizes also written by Connect's own path")
    args = parser.parse_args(argv)
    if args.quick:
        args.sizes, args.wide_sizes, args.rounds, args.repeat = "10000,100000", "10000", 2, 3
        args.engine_sizes = args.engine_connect_sizes = args.engine_typed_sizes = "300000"
    skip = set(filter(None, args.skip.split(",")))
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    work = Path(tempfile.mkdtemp(prefix="korvane-bench-write-"))
    results = {"machine": "%d cores, %s, Python %s" % (os.cpu_count(), platform.machine(), platform.python_version()),
               "load_before": " ".join("%.1f" % x for x in os.getloadavg())}
    try:
        if "engine" not in skip:
            results["engine"] = engine_cases(work, 2 if args.quick else args.engine_rounds)
        if args.engine_only:
            import pyspark

            results.update(cases=[], spark=pyspark.__version__, driver_memory="the engine's",
                           master="the engine's (local[*])")
            results["load_after"] = " ".join("%.1f" % x for x in os.getloadavg())
            return _finish(results, out)
        if "starts" not in skip:
            results["starts"] = session_starts(work, 1 if args.quick else 2)
        if "too_large" not in skip and not args.quick:
            results["too_large"], _ = child(CHILD_TOO_LARGE, work / "large_home", Path(__file__).parent, 10**7)
        if "large_engine" not in skip:
            # Before the session starts: one JVM of 6 GiB at a time on a shared machine.
            results["large_engine"] = large_engine_cases(
                work, [int(n) for n in args.engine_sizes.split(",") if n],
                [int(n) for n in args.engine_connect_sizes.split(",") if n], args.rounds,
                0 if "engine_stages" in skip else 10**5 if args.quick else 10**6,
                [int(n) for n in args.engine_typed_sizes.split(",") if n])

        from korvane_local import start_session
        spark = start_session(home=work / "home", classic=True)
        results.update(spark=spark.version, driver_memory=spark.conf.get("spark.driver.memory"),
                       master=spark.sparkContext.master)
        bench = Bench(spark, work)
        bench.plugin_write(narrow_frame(1000), "bench_warm")  # the metastore's first table, Delta's classes
        cases = []
        for rows in map(int, args.sizes.split(",")):
            rounds = 3 if rows >= 10**7 else args.rounds
            cases.append(bench.case("narrow_%d" % rows, narrow_frame(rows), rounds))
            print(json.dumps(cases[-1]["times"]["plugin"]), file=sys.stderr, flush=True)
        for rows in map(int, filter(None, args.wide_sizes.split(","))):
            cases.append(bench.case("wide_%d" % rows, wide_frame(rows), args.rounds))
        results["cases"] = cases
        stage_rows = [10**5] if args.quick else [10**6, 10**7]
        if "stages" not in skip:
            results["stages"] = {str(n): bench.stages(narrow_frame(n), 2 if n >= 10**7 else 3)
                                 for n in stage_rows}
        if "settings" not in skip:
            n = 10**5 if args.quick else 10**6
            results["settings"] = {str(n): bench.settings(narrow_frame(n), 3)}
        if "arrow" not in skip:
            results["arrow"] = {"100000": bench.arrow_off(narrow_frame(10**5), 2)}
        if "repeated" not in skip:
            n = 10**5 if args.quick else 10**6
            results["repeated"] = {"rows": n, "writes": bench.repeated(narrow_frame(n, seed=1), args.repeat)}
        results["load_after"] = " ".join("%.1f" % x for x in os.getloadavg())
        spark.stop()
    finally:
        shutil.rmtree(str(work), ignore_errors=True)
    return _finish(results, out)


def _finish(results, out):
    (out / "results.json").write_text(json.dumps(results, indent=1, default=str))
    text = report(results)
    (out / "report.md").write_text(text)
    print(text)
    return 0 if all(all(c["checksum_ok"].values()) for c in results["cases"]) else 1


if __name__ == "__main__":
    sys.exit(main())
