"""Frames of real size through the plug-in's line: repeated writes, Arrow transfer, memory limits."""
import datetime
import json
import math
import os
import subprocess
import sys
import textwrap
from pathlib import Path

import numpy as np
import pandas as pd
import pytest

pytestmark = pytest.mark.spark


def heap_after_gc(spark):
    bean = spark._jvm.java.lang.management.ManagementFactory.getMemoryMXBean()
    bean.gc()
    return bean.getHeapMemoryUsage().getUsed()


def moderate_frame(rows, seed):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "id": np.arange(rows, dtype=np.int64) + seed,
        "amount": rng.random(rows),
        "label": np.array(["a%03d" % i for i in range(1000)], dtype=object)[rng.integers(0, 1000, rows)],
        "flag": rng.random(rows) < 0.5,
        "at": pd.Timestamp("2024-01-01") + pd.to_timedelta(rng.integers(0, 10**8, rows), unit="s"),
    })


@pytest.mark.slow
def test_repeated_overwrites_succeed_and_leave_the_heap_flat(spark, run, table_name):
    rows, writes = 200_000, 12
    heap = []
    for i in range(writes):
        frame = moderate_frame(rows, seed=i)
        result = run({"spark": spark}, frame, table_name, overwrite=True)
        assert result.status == "success", result.exception
        heap.append(heap_after_gc(spark))
    # What the last write left is what the table holds: its rows, not an earlier frame's.
    stats = spark.table(table_name).selectExpr("count(*)", "min(id)", "sum(id)").first()
    assert tuple(stats) == (rows, writes - 1, int(frame["id"].sum()))
    # Warm after a few writes; from then on the heap does not grow with each write.
    settled = min(heap[2:6])
    assert max(heap[6:]) < settled + (96 << 20), ["%.0f MiB" % (h / 2**20) for h in heap]


def awkward_frame():
    """Nulls in every column type, timestamps, non-ASCII and empty strings."""
    return pd.DataFrame({
        "id": pd.Series([1, None, -(2**62), 3], dtype=object),
        "amount": [1.5, None, float("inf"), -0.0],
        "label": ["Zürich", None, "", "日本語 ✓"],
        "flag": pd.Series([True, None, False, True], dtype=object),
        "at": pd.to_datetime(["2024-02-29 23:59:59.123456", None, "1970-01-01", "2038-01-19 03:14:08"],
                             format="ISO8601"),
    })


EXPECTED_AWKWARD = [
    (-(2**62), float("inf"), "", False, datetime.datetime(1970, 1, 1)),
    (1, 1.5, "Zürich", True, datetime.datetime(2024, 2, 29, 23, 59, 59, 123456)),
    (3, -0.0, "日本語 ✓", True, datetime.datetime(2038, 1, 19, 3, 14, 8)),
    (None, None, None, None, None),
]


def test_arrow_on_and_off_read_back_identical(spark, run, table_name):
    frame = awkward_frame()
    written = {}
    for arrow in ("true", "false"):
        spark.conf.set("spark.sql.execution.arrow.pyspark.enabled", arrow)
        try:
            name = "%s_arrow_%s" % (table_name, arrow)
            result = run({"spark": spark}, frame, name)
            assert result.status == "success", result.exception
        finally:
            spark.conf.set("spark.sql.execution.arrow.pyspark.enabled", "true")
        table = spark.table(name)
        rows = sorted((tuple(r) for r in table.collect()), key=lambda r: (r[0] is None, r[0] or 0))
        written[arrow] = ([(f.name, f.dataType.simpleString()) for f in table.schema.fields], rows)
    schema = [("id", "bigint"), ("amount", "double"), ("label", "string"), ("flag", "boolean"),
              ("at", "timestamp")]
    assert written["true"] == (schema, EXPECTED_AWKWARD)
    # The one difference: without Arrow, pandas' missing float (NaN) is kept as a NaN value, not NULL.
    off_schema, off_rows = written["false"]
    assert off_schema == schema
    assert off_rows[:-1] == EXPECTED_AWKWARD[:-1]
    assert math.isnan(off_rows[-1][1])
    assert off_rows[-1][:1] + off_rows[-1][2:] == (None, None, None, None)


# One process of its own: its stderr from the first moment, a small heap, and a JVM that dies.
_CHILD = textwrap.dedent(r"""
    import json, os, sys, tempfile, time
    import numpy as np, pandas as pd
    log = tempfile.TemporaryFile()
    saved = os.dup(2)
    os.dup2(log.fileno(), 2)
    from korvane_local.spark import memory
    from korvane_local import start_session
    from melvaro.runner import PluginRunner
    import importlib
    plugin_class = importlib.import_module(
        "melvaro.transformation_plugins.korvane_write_to_database_table").KorvaneWriteToDatabaseTable
    out = {}
    spark = start_session(home=sys.argv[1], driver_memory="512m", classic=True)
    small = pd.DataFrame({"id": [1, 2], "city": ["Lisbon", "Oslo"]})
    for _ in range(2):
        spark.createDataFrame(small).write.mode("overwrite").saveAsTable("quiet")
    log.seek(0)
    out["stderr"] = log.read().decode("utf-8", "replace")
    os.dup2(saved, 2)

    def frame(rows):
        return pd.DataFrame({"id": np.arange(rows), "x": np.ones(rows), "b": np.zeros(rows, dtype=bool),
                             "s": np.array(["abcdefgh"], dtype=object)[np.zeros(rows, dtype=int)]})

    def attempt(key, big):
        runner = PluginRunner(plugin_class, {"spark": spark}, df=big)
        runner.plugin.table.value = "too_big"
        runner.plugin.overwrite_existing_table.value = True
        started = time.monotonic()
        try:
            result = runner.execute()
            error, shown = result.exception, getattr(result.message, "message", None)
        except Exception as raised:
            error, shown = raised, None
        out[key] = {"error": None, "shown": shown}
        if error is not None:
            out[key].update(error=type(error).__name__, text=str(error),
                            message=runner.plugin.get_exception_message(error),
                            is_memory_error=isinstance(error, MemoryError))
        out[key]["seconds"] = time.monotonic() - started

    attempt("refused", frame(10**7))
    out["alive_after_refusal"] = spark.range(3).count()
    # Past the guard, the JVM itself runs out of heap: one Arrow batch (250,000 rows of 3,000
    # characters, 750 MB) is more than the whole heap, however few tasks run at once; the frame
    # above fits in 512 MiB when only two tasks run.
    memory.HEAP_PER_ARROW_BYTE, memory.HEAP_FIXED = 0, 0
    wide = np.array(["x" * 3000], dtype=object)[np.zeros(250_000, dtype=int)]
    attempt("died", pd.DataFrame({"s": wide}))
    started = time.monotonic()
    spark = start_session(home=sys.argv[1], driver_memory="512m", classic=True)
    out["restarted_rows"] = spark.createDataFrame(small).count()
    out["restart_seconds"] = time.monotonic() - started
    spark.stop()
    print(json.dumps(out))
""")


# The heap is the subject here: the JVMs of these children start as a user's would.
PRODUCTION_JVM = dict(os.environ, KORVANE_JVM_QUICK="0")


@pytest.mark.slow
def test_quiet_start_and_a_frame_too_large_for_the_heap(tmp_path):
    done = subprocess.run([sys.executable, "-c", _CHILD, str(tmp_path / "home")], capture_output=True,
                          text=True, timeout=600, env=PRODUCTION_JVM)
    assert done.returncode == 0, done.stderr[-4000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    # A normal start and two overwrites print nothing at all.
    assert out["stderr"] == ""

    refused = out["refused"]
    assert refused["error"] == "DriverMemoryError" and refused["is_memory_error"]
    assert "512m" in refused["text"] and "KORVANE_DRIVER_MEMORY" in refused["text"]
    assert "driver_memory=" in refused["text"]
    # No notification of the plug-in's: the platform's one line, with the advice, on the form.
    assert refused["message"] is None and "KORVANE_DRIVER_MEMORY" in refused["shown"]
    assert refused["seconds"] < 30
    assert out["alive_after_refusal"] == 3

    died = out["died"]
    assert died["error"] == "DriverMemoryError", died
    assert "OutOfMemoryError" in died["text"] and "512m" in died["text"]
    assert died["message"] is None and "OutOfMemoryError" in died["shown"]
    assert died["seconds"] < 240
    assert out["restarted_rows"] == 2


# The engine's side, in a process of its own (engine_child.py).
ENGINE_CHILD = Path(__file__).with_name("engine_child.py")


@pytest.fixture(scope="module")
def engine_child(tmp_path_factory):
    home = tmp_path_factory.mktemp("engine-home")
    done = subprocess.run([sys.executable, str(ENGINE_CHILD), str(home), "300000"],
                          capture_output=True, text=True, timeout=900, env=PRODUCTION_JVM)
    # Without the JVM's stack frames, the partial results and the Python traceback show.
    assert done.returncode == 0, "\n".join(
        line for line in done.stderr.splitlines() if not line.lstrip().startswith("at "))[-6000:]
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.slow
def test_a_large_frame_by_file_reads_back_as_through_connect(engine_child):
    out = engine_child
    assert out["written"]["status"] == "success" and out["written"]["routed"] == [True], out["written"]
    assert out["written_connect"]["status"] == "success" and out["written_connect"]["routed"] == [False]
    assert out["written"]["left"] == []
    assert out["schema"] == out["connect_schema"]
    assert [name for name, _, _ in out["schema"]] == ["n", "id", "amount", "label", "flag", "at", "zoned",
                                                     "small", "ratio"]
    assert [kind for _, kind, _ in out["schema"]] == ["bigint", "bigint", "double", "string", "boolean",
                                                     "timestamp", "timestamp", "tinyint", "float"]
    assert out["rows"] == 300_000 and out["only_ours"] == out["only_theirs"] == 0
    # Row for row, in Python's own spelling: -0.0, inf, nulls (NaN among them) and microseconds.
    assert out["first"] == out["connect_first"] and out["last"] == out["connect_last"]
    assert out["first"][1] == "(1, None, None, None, None, None, None, 0, None)"
    assert "-0.0" in out["first"][3] and "inf" in out["first"][2] and "123456" in out["first"][0]


@pytest.mark.slow
def test_extension_dtypes_dates_decimals_and_categoricals_by_file_read_back_as_through_connect(engine_child):
    out = engine_child
    assert out["typed"]["status"] == "success" and out["typed"]["routed"] == [True], out["typed"]
    assert out["typed_connect"]["status"] == "success" and out["typed_connect"]["routed"] == [False]
    assert out["typed"]["left"] == []
    assert out["typed_schema"] == out["typed_connect_schema"]
    assert [kind for _, kind, _ in out["typed_schema"]] == [
        "bigint", "bigint", "tinyint", "double", "boolean", "date", "decimal(18,6)", "string", "string",
        "string", "timestamp"]
    assert out["typed_rows"] == 100_000 and out["typed_only_ours"] == out["typed_only_theirs"] == 0
    # Nulls, extreme integers, -0.0, the Decimals' scale, dates and instants before 1582.
    assert out["typed_first"] == out["typed_connect_first"]
    assert out["typed_first"][1] == "(1" + ", None" * 10 + ")"
    assert "datetime.date(1, 1, 1)" in out["typed_first"][2]
    assert "Decimal('-123456789012.345678')" in out["typed_first"][2]
    assert "datetime.date(1582, 10, 4)" in out["typed_first"][3]
    assert out["typed_legacy"]["routed"] == [True] and out["typed_legacy_differs"] == 0, out["typed_legacy"]
    # A reader gets the instant in the session's time zone, without a zone of its own.
    assert out["typed_pandas"]["at"].startswith("datetime64[")
    assert out["typed_pandas_at"][1] == "NaT"
    instant = pd.Timestamp("2024-03-31 01:30:00.123456", tz="UTC").tz_convert(out["session_time_zone"])
    assert pd.Timestamp(out["typed_pandas_at"][0]) == instant.tz_localize(None)


@pytest.mark.slow
@pytest.mark.parametrize("case,status,message", [
    ("exists", "error", "The table already exists."),
    ("retyped", "raised", None),  # not one the plug-in names: the user sees Spark's own error
    ("columns", "error", "There are invalid characters"),
], ids=["table-exists", "schema-differs", "invalid-column-names"])
def test_errors_by_file_are_those_of_connect_and_leave_no_files(engine_child, case, status, message):
    ours, theirs = engine_child[case], engine_child[case + "_connect"]
    assert ours["status"] == theirs["status"] == status, (ours, theirs)
    assert ours["message"] == theirs["message"]
    assert ours.get("error") == theirs.get("error")
    assert ours.get("text", "").split("\n")[0] == theirs.get("text", "").split("\n")[0]
    if message:
        assert ours["message"].startswith(message)
    # Names Spark or Delta would treat specially take Connect's own path; the others go by file.
    assert ours["routed"] == ([False] if case == "columns" else [True])
    assert ours["left"] == theirs["left"] == []


@pytest.mark.slow
def test_scratch_files_live_as_long_as_a_dataframe_reads_them(engine_child):
    made = engine_child["made"]
    assert len(made["left"]) == 1 and made["count"] == 300_000
    again = engine_child["again"]
    assert again["twice"] == again["count"] == 300_000
    # The DataFrame made from it still reads the files after the first is dropped.
    assert again["derived"] == 150_000 and len(again["left"]) == 1
    assert again["dropped"] == []
    assert len(engine_child["unwritten"]["before"]) == 1
    assert engine_child["unwritten"]["after"] == []


@pytest.mark.slow
def test_engine_memory_bounded_by_file_guarded_on_connect_and_a_dead_engine_named(engine_child):
    # 4*10^6 rows need more than the engine's 512 MiB on Connect's path; by file they stream.
    assert engine_child["big"]["status"] == "success", engine_child["big"]
    assert engine_child["big"]["routed"] == [True] and engine_child["big_rows"] == 4 * 10**6
    # Causes the platform knows are one line on the form, not a raised exception.
    refused = engine_child["big_connect"]
    assert refused["status"] == "error" and "DriverMemoryError" not in refused["message"], refused
    assert "512m" in refused["message"] and refused["routed"] == [False]
    # A bare server has no supervisor to tell how its JVM ended (the warehouse engine's does).
    dead = engine_child["dead"]
    # Killed before the write: not "during this call".
    assert dead["status"] == "error" and "stopped before this call" in dead["message"], dead
    assert dead["seconds"] < 60  # retrying a dead engine would take ten minutes
    assert dead["left"] == []
