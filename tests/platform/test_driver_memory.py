"""The driver's memory: the size asked for, and the guard that sizes a frame before it is sent to
the JVM (no JVM starts here)."""
import numpy as np
import pandas as pd
import pytest


@pytest.mark.parametrize("argument,environment,expected", [
    ("8g", "2g", "8g"),          # the argument wins
    (None, "2g", "2g"),
    (None, None, "default"),
    ("lots", None, ValueError),  # a typo fails here, not as a JVM that does not start
], ids=["argument", "environment", "machine", "typo"])
def test_driver_memory_from_argument_environment_or_machine(monkeypatch, tmp_path, argument,
                                                            environment, expected):
    from korvane_local import session_conf
    from korvane_local.base import units
    from korvane_local.spark import memory
    if environment is None:
        monkeypatch.delenv(memory.MEMORY_ENV, raising=False)
    else:
        monkeypatch.setenv(memory.MEMORY_ENV, environment)
    if expected is ValueError:
        with pytest.raises(ValueError, match="lots"):
            session_conf(home=tmp_path, driver_memory=argument)
        return
    conf = dict(session_conf(home=tmp_path, driver_memory=argument))
    if expected == "default":
        size = units.parse_size(conf["spark.driver.memory"])
        assert 1 << 30 <= size <= 16 << 30
        assert size <= max(1 << 30, memory.machine_memory() // 4)
    else:
        assert conf["spark.driver.memory"] == expected
    assert "-XX:+ExitOnOutOfMemoryError" in conf["spark.driver.extraJavaOptions"]


_ROWS = 200_000
_WORDS = np.array(["w%03d" % i for i in range(500)] + ["", "Zürich"], dtype=object)


@pytest.mark.parametrize("column", [
    lambda n: np.arange(n, dtype=np.int32),
    lambda n: np.random.default_rng(0).random(n),
    lambda n: np.zeros(n, dtype=bool),
    lambda n: pd.Series(pd.Timestamp("2024-01-01") + pd.to_timedelta(np.arange(n), unit="s")),
    lambda n: pd.Series(pd.Timestamp("2024-01-01", tz="Europe/Zurich") + pd.to_timedelta(np.arange(n), unit="s")),
    lambda n: _WORDS[np.arange(n) % len(_WORDS)],
    lambda n: pd.Series(_WORDS[np.arange(n) % len(_WORDS)], dtype="string[pyarrow]"),
    lambda n: pd.Series(_WORDS[np.arange(n) % len(_WORDS)], dtype="string[python]"),
    lambda n: pd.Series(_WORDS[np.arange(n) % len(_WORDS)], dtype="category"),
    lambda n: pd.Series(np.where(np.arange(n) % 3 == 0, None, np.arange(n)), dtype="Int64"),
], ids=["int32", "float64", "bool", "timestamp", "timestamp-tz", "object-str", "string-pyarrow",
        "string-python", "category-str", "nullable-int"])
def test_guard_sizes_a_column_near_its_arrow_size_without_converting_it(column):
    import tracemalloc

    import pyarrow as pa
    from korvane_local.spark import memory
    frame = pd.DataFrame({"c": column(_ROWS)})
    # What pyspark sends: categories as their values, timestamps in microseconds.
    arrow = pa.Table.from_pandas(frame.astype({"c": frame["c"].cat.categories.dtype})
                                 if isinstance(frame["c"].dtype, pd.CategoricalDtype) else frame,
                                 preserve_index=False).nbytes
    if frame["c"].dtype == bool:
        arrow = _ROWS  # a byte each, as numpy holds them: the share the guard's factor was measured with
    tracemalloc.start()
    estimate = memory.arrow_size(frame)
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    assert 0.6 * arrow <= estimate <= 1.6 * arrow, (estimate, arrow)
    # Metadata and a sample only: a converted column of 200,000 values would take megabytes.
    assert peak < 512 << 10, peak


def test_guard_still_refuses_a_frame_larger_than_the_heap():
    from korvane_local.spark import memory
    class Heap:
        calls = 0

        class _jvm:
            class java:
                class lang:
                    class System:
                        @staticmethod
                        def gc():
                            Heap.calls += 1

    guard = memory.Guard(Heap, "1g")
    guard.heap = lambda: (1 << 30, 64 << 20)
    text = pd.Series(np.array(["x" * 200], dtype=object)[np.zeros(3 * 10**6, dtype=int)],
                     dtype="string[pyarrow]")
    with pytest.raises(memory.DriverMemoryError, match=r"3000000 rows, 1 columns.*1g.*KORVANE_DRIVER_MEMORY"):
        guard.check(pd.DataFrame({"s": text}))
    assert Heap.calls == 1  # garbage collected once before refusing
    guard.check(pd.DataFrame({"s": text.iloc[:10**6]}))  # 200 MB as Arrow: fits


def test_the_engines_heap_is_at_most_its_own_ceiling_unless_asked(monkeypatch):
    from korvane_local.spark import memory
    from korvane_local.base.units import parse_size

    monkeypatch.delenv(memory.MEMORY_ENV, raising=False)
    monkeypatch.setattr(memory, "machine_memory", lambda: 64 << 30)
    assert memory.driver_memory() == "16384m"
    assert memory.driver_memory(most=memory.ENGINE_MAX_DEFAULT) == "4096m"
    # What the user asks for is what the engine gets, above the ceiling too.
    assert memory.driver_memory("12g", most=memory.ENGINE_MAX_DEFAULT) == "12g"
    monkeypatch.setenv(memory.MEMORY_ENV, "6g")
    assert parse_size(memory.driver_memory(most=memory.ENGINE_MAX_DEFAULT)) == 6 << 30
