"""Driver memory: what the session gets by default, and a guard so that a frame too large fails fast.

The embedded session runs everything in one JVM, the driver. ``spark.createDataFrame(pandas_frame)``
ships the whole frame to that JVM as Arrow batches and keeps them there until the frame is written,
so the heap bounds the largest frame a notebook can write. Two things keep a frame that does not
fit from hanging the notebook:

- before the frame is sent, its Arrow size is estimated and compared with the heap that is free;
  a frame that needs more raises :class:`DriverMemoryError` at once, the JVM untouched;
- should the JVM run out of heap all the same, it ends at once (``-XX:+ExitOnOutOfMemoryError``)
  instead of living on with dead threads that later calls wait for; the call that was running
  raises :class:`DriverMemoryError`, and the next ``start_session()`` starts a fresh JVM.
"""
import os
import re
import subprocess
import weakref

from ..base import settings as platform_settings
from ..base.units import format_size
from . import pyspark_internals, writer_hooks

MEMORY_ENV = platform_settings.env_of("driver_memory")
# A quarter of the machine, within these bounds: the notebook's Python process holds the frame too
# (pandas, then pyspark's Arrow copy), and a machine is often shared.
_MIN_DEFAULT = 1 << 30
_MAX_DEFAULT = 16 << 30
# The engine takes big frames as files its tasks read in batches, not as Arrow batches in its heap
# (sessions.file_route): a quarter of a large machine would be held for the engine's whole life.
ENGINE_MAX_DEFAULT = 4 << 30
# Heap a frame needs: its Arrow batches, the copies the running tasks deserialise, and a share for
# Spark, Delta and the Parquet writers, with room to spare: a frame refused at once costs less than
# a JVM that runs out of heap halfway.
HEAP_PER_ARROW_BYTE = 2
HEAP_FIXED = 256 << 20
_SAMPLE = 2000
# HotSpot's exit status under -XX:+ExitOnOutOfMemoryError.
OUT_OF_MEMORY_STATUS = 3

class DriverMemoryError(MemoryError):
    """The data frame does not fit in the driver's heap, or the driver ran out of heap."""


def machine_memory():
    """Physical memory, or the cgroup's limit when that is lower (a container)."""
    total = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    for path in ("/sys/fs/cgroup/memory.max", "/sys/fs/cgroup/memory/memory.limit_in_bytes"):
        try:
            with open(path) as limit:
                value = limit.read().strip()
        except OSError:
            continue
        if value.isdigit():
            total = min(total, int(value))
    return total


def driver_memory(value=None, most=_MAX_DEFAULT, settings=None):
    """The ``spark.driver.memory`` setting: the argument, the settings' (the environment's when
    none are given: $KORVANE_DRIVER_MEMORY), or a quarter of the machine, at most ``most`` bytes."""
    value = platform_settings.from_arguments(settings, driver_memory=value).driver_memory
    if value:
        return value
    size = min(max(machine_memory() // 4, _MIN_DEFAULT), most)
    return "%dm" % (size >> 20)


# One line per heap (G1) or per generation (serial, parallel): "… total 3203072K, used 1921811K".
_HEAP_INFO = re.compile(r"\btotal (\d+)K, used (\d+)K")


def jvm_heap(pid, timeout=10.0):
    """(used, committed) heap bytes of this user's JVM ``pid``, as ``jcmd GC.heap_info`` tells;
    None when it cannot be asked."""
    import psutil

    try:
        java = psutil.Process(pid).exe()
    except (psutil.Error, ValueError):
        return None
    jcmd = os.path.join(os.path.dirname(java), "jcmd")
    try:
        done = subprocess.run([jcmd, str(pid), "GC.heap_info"], capture_output=True, text=True,
                              timeout=timeout)
    except (OSError, subprocess.SubprocessError):
        return None
    found = _HEAP_INFO.findall(done.stdout)
    if done.returncode != 0 or not found:
        return None
    return (sum(int(used) for _, used in found) << 10, sum(int(total) for total, _ in found) << 10)


def arrow_size(frame):
    """About how many bytes the frame takes as Arrow batches, from its metadata alone.

    Fixed-width columns count their item size, Arrow-backed columns their buffers; columns of
    Python objects (strings, categories) are estimated from an even sample of their values. No
    column is converted: sizing stays a small share of the write at any size.
    """
    rows = len(frame)
    total = 0
    for _, column in frame.items():
        total += _column_size(column, rows) + rows // 8  # and its validity bitmap
    return total


def _column_size(column, rows):
    import numpy as np
    import pandas as pd

    dtype = column.dtype
    if isinstance(dtype, np.dtype):
        if dtype.kind != "O":
            return rows * dtype.itemsize
    elif not (isinstance(dtype, pd.CategoricalDtype)
              or (isinstance(dtype, pd.StringDtype) and dtype.storage == "python")):
        try:
            # Arrow-backed columns: their buffers; tz-aware timestamps, nullable numbers: values and mask.
            return int(column.array.nbytes)
        except (AttributeError, NotImplementedError, TypeError):
            pass
    return int(rows * (_sampled_width(column, rows) + 4))  # and its offset


def _sampled_width(column, rows):
    """Mean bytes per value of an even sample: UTF-8 length for text, 8 for anything else."""
    import numpy as np

    if not rows:
        return 0
    step = max(1, rows // _SAMPLE)
    if column.dtype == object:
        sample = column.to_numpy()[::step][:_SAMPLE]  # a view of the column's own objects
    else:
        sample = np.asarray(column.iloc[np.arange(0, rows, step)[:_SAMPLE]], dtype=object)
    width = 0
    for value in sample:
        if isinstance(value, str):
            width += len(value.encode("utf-8", "replace"))
        elif isinstance(value, (bytes, bytearray)):
            width += len(value)
        else:
            width += 8
    return width / len(sample)


def _advice(configured):
    return ("The session was started with driver memory %s. Give it more in a new Python process "
            "(the heap of a running JVM cannot grow): start_session(driver_memory=\"8g\") or "
            "KORVANE_DRIVER_MEMORY=8g, or write the frame in parts." % configured)


class Guard:
    """Checks frames before they reach the driver and names the cause when the driver dies."""

    def __init__(self, spark, configured):
        self.spark = spark
        self.configured = configured

    def heap(self):
        runtime = pyspark_internals.session_jvm(self.spark).java.lang.Runtime.getRuntime()
        return runtime.maxMemory(), runtime.totalMemory() - runtime.freeMemory()

    def check(self, frame):
        need = arrow_size(frame) * HEAP_PER_ARROW_BYTE + HEAP_FIXED
        limit, used = self.heap()
        if need <= limit - used:
            return
        # Much of what is used may be garbage from earlier writes: ask before refusing.
        pyspark_internals.session_jvm(self.spark).java.lang.System.gc()
        limit, used = self.heap()
        if need > limit - used:
            raise DriverMemoryError(
                "This data frame (%d rows, %d columns) needs about %s in the Spark driver, which has "
                "%s of heap with %s free. %s" % (
                    len(frame), len(frame.columns), format_size(need), format_size(limit),
                    format_size(max(0, limit - used)), _advice(self.configured)))

    def jvm_died(self, error):
        process = pyspark_internals.jvm_process()
        if process is None:
            return False
        if process.poll() is not None:
            return True
        from py4j.protocol import Py4JError, Py4JJavaError

        # The socket closes as the JVM ends, a moment before the process can be reaped.
        if isinstance(error, (ConnectionError, Py4JError)) and not isinstance(error, Py4JJavaError):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                return False
            return True
        return False

    def died_error(self):
        status = pyspark_internals.jvm_process().poll()
        if status == OUT_OF_MEMORY_STATUS:
            cause = "ran out of heap (java.lang.OutOfMemoryError) and stopped"
        else:
            cause = "stopped (exit status %s)" % status
        return DriverMemoryError("The Spark driver %s; this session cannot be used any more, "
                                 "start_session() starts a new one. %s" % (cause, _advice(self.configured)))


# Frames made from pandas on a guarded session -> its Guard.
_guarded_frames = weakref.WeakKeyDictionary()


def _dead_driver_named(writer, write):
    guard = _guarded_frames.get(pyspark_internals.writer_frame(writer))
    if guard is None:
        return write()
    try:
        return write()
    except Exception as error:
        if guard.jvm_died(error):
            raise guard.died_error() from error
        raise


def guard_session(spark, configured):
    """Make ``spark.createDataFrame`` check pandas frames first, and their writers name a dead driver."""
    from pyspark.sql import DataFrame, DataFrameWriter

    guard = Guard(spark, configured)
    create = spark.createDataFrame
    writer_hooks.add(DataFrameWriter, writer_hooks.DEAD_DRIVER, _dead_driver_named)

    def createDataFrame(data, *args, **kwargs):
        pandas_frame = type(data).__module__.startswith("pandas") and hasattr(data, "columns")
        if pandas_frame:
            guard.check(data)
        try:
            frame = create(data, *args, **kwargs)
        except Exception as error:
            if guard.jvm_died(error):
                raise guard.died_error() from error
            raise
        if pandas_frame and isinstance(frame, DataFrame):
            _guarded_frames[frame] = guard
        return frame

    createDataFrame.__doc__ = create.__doc__
    createDataFrame.__wrapped__ = create
    spark.createDataFrame = createDataFrame
    spark._korvane_guard = guard
    return guard
