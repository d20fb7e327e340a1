"""Which columns go by file, and that the files hold what Connect's own conversion of the same frame
sends: the same Arrow types, hence the same Spark schema, and the same values and nulls. No JVM: the
engine's side (Parquet read back as those Spark types) is in tests/integration/test_write_sizes.py."""
import datetime
import decimal
import os
import threading
from pathlib import Path

import numpy as np
import pandas as pd
import pyarrow as pa
import pyarrow.parquet as pq
import pytest
from pyspark.sql.pandas.conversion import create_arrow_batch_from_pandas
from pyspark.sql.pandas.types import from_arrow_schema

from korvane_local.sessions import arrow_columns, file_route

D = decimal.Decimal
SETTINGS = {"spark.sql.session.timeZone": "America/New_York",
            "spark.sql.execution.pandas.convertToArrowArraySafely": "false",
            "spark.sql.execution.arrow.useLargeVarTypes": "false"}
PART = 3  # rows per file here: three files of 3, 3 and 2 rows


def connect_table(frame, settings=SETTINGS):
    """What Connect's createDataFrame sends for the frame: one conversion of all of it."""
    from pyspark.sql.types import TimestampType
    from pandas.api.types import is_datetime64_dtype

    kinds = [TimestampType() if is_datetime64_dtype(t) or isinstance(t, pd.DatetimeTZDtype) else None
             for t in frame.dtypes]
    batch = create_arrow_batch_from_pandas(
        [(c, k) for (_, c), k in zip(frame.items(), kinds)],
        timezone=settings["spark.sql.session.timeZone"],
        safecheck=settings["spark.sql.execution.pandas.convertToArrowArraySafely"] == "true",
        prefers_large_types=settings["spark.sql.execution.arrow.useLargeVarTypes"] == "true")
    return pa.Table.from_batches([batch]).rename_columns(list(frame.columns))


def by_file(frame, folder, monkeypatch, settings=SETTINGS):
    """The route's decision for the frame: None, or (its Spark schema, the files' table)."""
    monkeypatch.setattr(file_route, "FILE_ROWS", PART)
    if not all(arrow_columns.routable(t) for t in frame.dtypes):
        return None
    schema = file_route._write_files(frame, list(frame.columns), folder, settings)
    if schema is None:
        return None
    files = sorted(folder.glob("part-*.parquet"))
    assert len(files) == -(-len(frame) // PART)
    return schema, pa.concat_tables([pq.read_table(f) for f in files])


# Microseconds: pandas' nanoseconds end in 1677 and 2262.
zurich = pd.DatetimeIndex(np.array(
    ["2024-03-31T01:30", "NaT", "1969-12-31T23:59:59.999999", "2024-10-27T02:30", "0001-01-02",
     "1582-10-04T12:00", "2024-01-01", "9999-12-30T23:59:59.999999"], dtype="datetime64[us]")
).tz_localize("UTC").tz_convert("Europe/Zurich")
strings = ["Zürich", None, "", "日本語 ✓", "a", "b", None, "c"]
# One column of eight rows each, with a null where the type has one.
ROUTED = {
    "Int64": pd.Series([1, None, -(2**63), 2**63 - 1, 0, 5, 6, 7], dtype="Int64"),
    "Int32": pd.Series([1, None, -(2**31), 2**31 - 1, 0, 5, 6, 7], dtype="Int32"),
    "Int8": pd.Series([1, None, -128, 127, 0, 5, 6, 7], dtype="Int8"),
    "Float64": pd.Series([1.5, None, float("inf"), -0.0, 0, 5, 6, 7], dtype="Float64"),
    "Float32": pd.Series([1.5, None, 3e38, -0.0, 0, 5, 6, 7], dtype="Float32"),
    "boolean": pd.Series([True, None, False, True, None, False, True, True], dtype="boolean"),
    "date": pd.Series([datetime.date(2024, 2, 29), None, datetime.date(1, 1, 1),
                       datetime.date(9999, 12, 31), datetime.date(1582, 10, 4), datetime.date(1970, 1, 1),
                       datetime.date(1969, 12, 31), datetime.date(2000, 1, 1)]),
    # Wider values in the last part than in the first: the whole column decides the precision.
    "decimal": pd.Series([D("1.5"), None, D("-0.25"), D("0"), D("1e3"), D("7"), D("-123456789.125"),
                          D("0.000001")]),
    # As pandas and Arrow take them: a Decimal NaN is missing; integers among Decimals are Decimals.
    "decimal-nan": pd.Series([D(1), D("NaN")] + [D(1)] * 6),
    "object-ints-and-decimals": pd.Series([1, 2, 3, 4, D("1.5"), D("2.5"), 7, 8], dtype=object),
    "decimal-38": pd.Series([D("1"), None, D("9" * 38), D("-" + "9" * 38), D("0"), D(0), D(1), D(2)]),
    "category-str": pd.Series(strings, dtype="category"),
    "category-int": pd.Series([3, 1, 2, 3, 1, 2, 3, 1], dtype="category"),
    "string-python": pd.Series(strings, dtype="string[python]"),
    "string-pyarrow": pd.Series(strings, dtype="string[pyarrow]"),
    "str": pd.Series(strings, dtype=pd.StringDtype("pyarrow", na_value=np.nan)),
    "arrow-string": pd.Series(strings, dtype=pd.ArrowDtype(pa.string())),
    "arrow-int64": pd.Series([1, None, 3, 4, 5, 6, 7, 8], dtype=pd.ArrowDtype(pa.int64())),
    # A part without a value converts to Arrow's null type on its own; Connect's whole column is str.
    "object-str-null-part": pd.Series(["a", "b", "c", None, None, None, "d", None], dtype=object),
    "timestamp-tz": pd.Series(zurich),
    "timestamp-utc": pd.Series(zurich.tz_convert("UTC")),
    "timestamp-naive-s": pd.Series(zurich.tz_localize(None)[[0, 1, 2, 3, 6, 6, 0, 2]]).astype("datetime64[s]"),
    "timestamp-naive-ns": pd.Series(pd.to_datetime(["2024-01-01 00:00:00.123456789"] * 8)),
}
# Columns Connect's own path keeps: the engine would read their files back as another type, or the
# conversion fails (where Connect then raises its own error).
NOT_ROUTED = {
    "uint8": pd.Series(np.arange(8, dtype=np.uint8)),
    "UInt16": pd.Series(range(8), dtype="UInt16"),
    "timedelta": pd.Series(pd.to_timedelta(range(8), unit="s")),
    "complex": pd.Series(np.zeros(8, dtype=np.complex64)),
    "category-int-null": pd.Series([3, None, 2, 3, 1, 2, 3, 1], dtype="category"),
    "object-datetime": pd.Series([datetime.datetime(2024, 1, 1)] * 8, dtype=object),
    "object-bytes": pd.Series([b"x"] * 8),
    "decimal-39-digits": pd.Series([D("9" * 39)] + [D(1)] * 7),
    "arrow-timestamp": pd.Series(zurich, dtype=pd.ArrowDtype(pa.timestamp("us", tz="UTC"))),
    "object-first-part-null": pd.Series([None, None, None, "a", "b", "c", "d", "e"], dtype=object),
}


@pytest.mark.parametrize("name", ROUTED)
def test_a_column_goes_by_file_as_connect_converts_it(name, tmp_path, monkeypatch):
    frame = pd.DataFrame({"n": np.arange(8), "c": ROUTED[name]})
    got = by_file(frame, tmp_path, monkeypatch)
    assert got is not None, frame.dtypes
    schema, files = got
    theirs = connect_table(frame)
    # The Spark schema the engine reads the files with is the one Connect's Arrow types give.
    assert schema == from_arrow_schema(theirs.schema)
    assert files.schema.types == theirs.schema.types
    # Value for value and null for null, -0.0 and NaN included: Arrow's equality is exact.
    assert files.equals(theirs), (files.column("c"), theirs.column("c"))


def test_an_arrow_backed_column_of_several_chunks_goes_by_file(tmp_path, monkeypatch):
    # As pd.concat leaves it; Connect's own conversion fails on it (a chunked array for a batch).
    column = pd.concat([ROUTED["string-pyarrow"].iloc[:5], ROUTED["string-pyarrow"].iloc[5:]],
                       ignore_index=True)
    assert pa.Array.from_pandas(column).num_chunks == 2
    frame = pd.DataFrame({"n": np.arange(8), "c": column})
    with pytest.raises(TypeError, match="ChunkedArray"):
        connect_table(frame)
    schema, files = by_file(frame, tmp_path, monkeypatch)
    theirs = connect_table(frame.assign(c=ROUTED["string-pyarrow"]))
    assert schema == from_arrow_schema(theirs.schema) and files.equals(theirs)


@pytest.mark.parametrize("name", NOT_ROUTED)
def test_a_column_the_engine_would_read_otherwise_keeps_connects_path(name, tmp_path, monkeypatch):
    frame = pd.DataFrame({"n": np.arange(8), "c": NOT_ROUTED[name]})
    try:
        got = by_file(frame, tmp_path, monkeypatch)
    except Exception:
        got = None  # a conversion that fails: by_file hands the frame to Connect's own path
    assert got is None


def test_zoned_timestamps_keep_their_instants(tmp_path, monkeypatch):
    frame = pd.DataFrame({"at": ROUTED["timestamp-tz"]})
    _, files = by_file(frame, tmp_path, monkeypatch)
    at = files.column("at")
    # UTC instants in the file, whatever the session's zone (the zone's name is not kept).
    assert at.type == pa.timestamp("us", tz="America/New_York")
    assert at.to_pylist()[0] == datetime.datetime(2024, 3, 31, 1, 30, tzinfo=datetime.timezone.utc)
    instants = frame["at"].dt.tz_convert("UTC").dt.tz_localize(None).to_numpy()
    assert at.cast(pa.int64()).to_pylist() == [
        None if np.isnat(t) else int(t.astype("datetime64[us]").astype(np.int64)) for t in instants]


# -- the parts written by several threads -----------------------------------------------------------

ROUTE_THREADS = [t for t in threading.enumerate() if t.name.startswith("korvane-route")]
PARTS = 8  # of PART rows each


def with_parts(faults):
    """An object column of integers in PARTS parts; ``faults`` maps a part to its values instead."""
    values = []
    for number in range(PARTS):
        values += faults.get(number, [number * PART + i for i in range(PART)])
    return pd.DataFrame({"n": np.arange(PARTS * PART), "c": pd.Series(values, dtype=object)})


STRINGS_PART = ["a", "b", "c"]  # a part that converts to another Arrow type: Connect's path decides
MIXED_PART = [1, "x", 2]  # a part whose conversion fails
# A failure in a later part found while the first part is still being written: the outcome is
# that of the first failing part, as when the parts are written in order; of two, the later one
# is made to fail first.
FAILURES = {
    "later-part-other-type": (with_parts({7: STRINGS_PART}), 7, None),
    "later-part-conversion-fails": (with_parts({7: MIXED_PART}), 7, None),
    "other-type-before-a-failing-conversion": (with_parts({2: STRINGS_PART, 6: MIXED_PART}), 2, 6),
    "failing-conversion-before-other-type": (with_parts({2: MIXED_PART, 6: STRINGS_PART}), 2, 6),
}


def outcome(frame, folder):
    try:
        schema = file_route._write_files(frame, list(frame.columns), folder, SETTINGS)
    except Exception as error:
        return (type(error), str(error))
    return ("Connect's path",) if schema is None else ("schema", schema)


@pytest.fixture
def held_first_part(monkeypatch):
    """``hold(failing, later)``: the first part's file is written only once part ``failing``'s
    column ``c`` has been converted (or failed to), and that only once part ``later``'s has."""
    import pyspark.sql.pandas.conversion as conversion

    convert, write = conversion.create_arrow_array_from_pandas, pq.write_table
    done = {}

    def converting(column, *args, **kwargs):
        number = column.index[0] // PART
        if column.name == "c" and number == held["failing"] and held["later"] is not None:
            done[held["later"]].wait(10)
        try:
            return convert(column, *args, **kwargs)
        finally:
            if column.name == "c" and number in done:
                done[number].set()

    def writing(table, where, **kwargs):
        if where.endswith("part-00000.parquet"):
            done[held["failing"]].wait(10)
        return write(table, where, **kwargs)

    held = {}

    def hold(failing, later):
        held.update(failing=failing, later=later)
        done.update({n: threading.Event() for n in (failing, later) if n is not None})
        monkeypatch.setattr(conversion, "create_arrow_array_from_pandas", converting)
        monkeypatch.setattr(pq, "write_table", writing)
        return done

    return hold


needs_two_cores = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="one core: parts in order")


@needs_two_cores
@pytest.mark.parametrize("threads", [3, 8])
@pytest.mark.parametrize("name", FAILURES)
def test_a_failing_later_part_fails_as_in_order_and_leaves_no_writer(name, threads, tmp_path, monkeypatch,
                                                                     held_first_part):
    frame, failing, later = FAILURES[name]
    monkeypatch.setattr(file_route, "FILE_ROWS", PART)
    # The threads asked for, whatever the cores here: the cap by cores is test_threads_for_a_frames_parts'.
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(64)))
    monkeypatch.setenv(file_route.THREADS_ENV, "1")
    (tmp_path / "in-order").mkdir()
    want = outcome(frame, tmp_path / "in-order")
    assert want[0] != "schema"
    monkeypatch.setenv(file_route.THREADS_ENV, str(threads))
    # As many threads as asked on a machine (or a taskset) with fewer cores too.
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(threads)))
    assert file_route.write_threads(frame, PARTS) == threads
    converted = held_first_part(failing, later)
    (tmp_path / "threads").mkdir()
    got = outcome(frame, tmp_path / "threads")
    assert all(e.is_set() for e in converted.values()), "the parts did not fail in the order held"
    assert got == want
    # Every part had ended when it returned: the first part's file is complete, no thread writes on.
    assert [t for t in threading.enumerate() if t.name.startswith("korvane-route")] == ROUTE_THREADS
    assert pq.read_table(tmp_path / "threads" / "part-00000.parquet").num_rows == PART


class _Client:
    def get_config_dict(self, *keys):
        return dict(SETTINGS, **{"spark.sql.timestampType": "TIMESTAMP_LTZ"})


@needs_two_cores
@pytest.mark.parametrize("name", FAILURES)
def test_a_frame_whose_later_part_fails_takes_connects_path_and_leaves_no_files(name, tmp_path, monkeypatch,
                                                                               held_first_part):
    frame, failing, later = FAILURES[name]
    monkeypatch.setattr(file_route, "FILE_ROWS", PART)
    monkeypatch.setattr(file_route, "ROUTE_MIN_BYTES", 0)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(64)))
    monkeypatch.setenv(file_route.THREADS_ENV, "4")
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(4)))  # on fewer cores too
    route = file_route.FileRoute.__new__(file_route.FileRoute)
    route.spark = type("Spark", (), {"client": _Client()})()
    route._scratch = tmp_path / "scratch"
    route.stops = {}
    converted = held_first_part(failing, later)
    assert route.by_file(frame) is None
    assert all(e.is_set() for e in converted.values())
    assert list(route._scratch.iterdir()) == []


@pytest.mark.parametrize("threads", [2, 3, 8])
def test_parts_written_by_threads_are_the_files_written_in_order(threads, tmp_path, monkeypatch):
    # A column whose type the whole column decides, one with a part of nulls only, zoned instants.
    rows = PARTS * PART
    frame = pd.DataFrame({
        "n": np.arange(rows),
        "price": [D(i).scaleb(-(i % 5)) for i in range(rows)],
        "label": pd.Series([None if 6 <= i < 9 else "s%d" % i for i in range(rows)], dtype=object),
        "at": pd.Series(pd.date_range("2024-03-30", periods=rows, freq="7h", tz="Europe/Zurich")),
    })
    monkeypatch.setattr(file_route, "FILE_ROWS", PART)
    files = {}
    for count in (1, threads):
        monkeypatch.setenv(file_route.THREADS_ENV, str(count))
        folder = tmp_path / str(count)
        folder.mkdir()
        schema = file_route._write_files(frame, list(frame.columns), folder, SETTINGS)
        files[count] = (schema, {p.name: p.read_bytes() for p in sorted(folder.iterdir())})
    assert len(files[1][1]) == PARTS
    assert files[threads] == files[1]
    theirs = connect_table(frame)
    ours = pa.concat_tables([pq.read_table(pa.BufferReader(b)) for b in files[threads][1].values()])
    assert ours.equals(theirs)


@pytest.mark.parametrize("setting,parts_in_memory,want", [
    ("", None, "default"),
    ("1", None, 1),
    ("3", None, 3),
    # The parts in flight stay within PARTS_MEMORY, whatever the setting: a wide frame's are large.
    ("", 3, 3),
    ("16", 2, 2),
    ("", 0.5, 1),
], ids=["default", "one", "three", "memory-for-three", "memory-for-two",
        "memory-for-less-than-one"])
def test_threads_for_a_frames_parts(setting, parts_in_memory, want, monkeypatch):
    from korvane_local.spark import memory

    frame = pd.DataFrame(np.zeros((20_000, 5)))
    monkeypatch.setattr(file_route, "FILE_ROWS", 1_000)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: set(range(64)))
    monkeypatch.setenv(file_route.THREADS_ENV, setting)
    if parts_in_memory is not None:
        part = memory.arrow_size(frame) // 20 * file_route.PART_MEMORY_PER_ARROW_BYTE
        monkeypatch.setattr(file_route, "PARTS_MEMORY", int(part * parts_in_memory) + 1)
    expected = min(file_route.ROUTE_THREADS, 20) if want == "default" else want
    assert file_route.write_threads(frame, 20) == expected
    # Never more threads than parts, nor than the cores this process may use.
    assert file_route.write_threads(frame, 2) == min(expected, 2)
    monkeypatch.setattr(os, "sched_getaffinity", lambda pid: {0})
    assert file_route.write_threads(frame, 20) == 1


@pytest.mark.parametrize("threads", [1, 4])
def test_a_stop_during_the_upload_ends_it_without_connects_path(threads, tmp_path, monkeypatch):
    """Stop while parts are written: the parts not begun are not written, the frame does not go
    Connect's way instead (which would convert all of it again), and nothing is left."""
    monkeypatch.setattr(file_route, "FILE_ROWS", PART)
    monkeypatch.setattr(file_route, "ROUTE_MIN_BYTES", 0)
    monkeypatch.setenv(file_route.THREADS_ENV, str(threads))
    frame = pd.DataFrame({"n": np.arange(PARTS * PART), "s": ["x%d" % i for i in range(PARTS * PART)]})
    route = file_route.FileRoute.__new__(file_route.FileRoute)
    route.spark = type("Spark", (), {"client": _Client()})()
    route._scratch = tmp_path / "scratch"
    stop = threading.Event()
    route.stops = {threading.get_ident(): stop}
    write, written = pq.write_table, []

    def writing(table, where, **kwargs):
        written.append(where)
        stop.set()  # pressed while the first part is written
        return write(table, where, **kwargs)

    monkeypatch.setattr(pq, "write_table", writing)
    with pytest.raises(file_route.UploadStopped):
        route.by_file(frame)
    assert len(written) <= threads < PARTS
    assert list(route._scratch.iterdir()) == []
    assert [t for t in threading.enumerate() if t.name.startswith("korvane-route")] == ROUTE_THREADS
    # A frame of another thread (another run of the session) is not stopped by it.
    monkeypatch.setattr(file_route, "_keep_with", lambda frame, folder, route: None)
    route.spark.read = _Reader()
    other = {}
    worker = threading.Thread(target=lambda: other.update(frame=route.by_file(frame)))
    worker.start()
    worker.join()
    assert other["frame"] == PARTS


class _Reader:
    """spark.read.schema(...).option(...).parquet(folder): the files the folder holds then."""

    def schema(self, schema):
        return self

    def option(self, key, value):
        return self

    def parquet(self, folder):
        return len(list(Path(folder).glob("part-*.parquet")))
