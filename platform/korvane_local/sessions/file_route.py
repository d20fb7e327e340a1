"""Large pandas frames to the warehouse engine by a local file, and the memory guard for the engine.

Through Spark Connect, ``spark.createDataFrame(pandas_frame)`` sends the frame as Arrow batches in
gRPC messages; the engine turns them into a local relation of JVM rows, which each write then
serialises into its tasks: a large frame's write is several times slower than by file (bash
scripts/bench-write.sh), and the rows stay in the engine's heap. The engine runs on this machine, so a large frame goes by file instead:
the same Arrow conversion as Connect's, written by pyarrow as Parquet files (one per Arrow batch,
one write task each) into the scratch folder next to the warehouse, and read there by the engine
with the schema Connect would have given the frame. The engine then streams the files; its heap
does not hold the frame.

The generated line does not change: ``install(spark)`` wraps the session's ``createDataFrame``.
Frames the route cannot carry exactly (other column types, a schema argument, column names Spark
would read differently, a conversion that fails) take Connect's own path, so its results and its
errors stay Connect's. A frame's scratch files are removed once nothing can read them (the
DataFrame and every DataFrame made from it dropped: the plug-in's line drops its own as soon as it
ends), when a write of it fails, or at exit; folders of processes that ended are swept.
"""
import os
import re
import shutil
import threading
import time
import uuid
import weakref
from pathlib import Path

from ..base import access
from ..base import settings as platform_settings
from ..base.units import format_size, parse_size
from ..spark import engine, memory, pyspark_internals, retries, writer_hooks
from ..system import processes
from ..system.waits import wait_until
from . import arrow_columns

# Frames at least this large as Arrow (some 30,000 narrow rows) go by file; tiny frames keep
# Connect's own path, where they travel inside the plan and no file is worth its set-up.
ROUTE_MIN_BYTES = 1 << 20
# Rows per file: as many as the in-process session puts in an Arrow batch, one write task each.
FILE_ROWS = 250_000
COMPRESSION = "snappy"
# Threads that convert and write a large frame's parts (write_threads), and the memory their parts
# in flight may take: a part as Arrow, and as much again in the Parquet writer's buffers.
ROUTE_THREADS = 4
THREADS_ENV = platform_settings.env_of("route_threads")
PARTS_MEMORY = 1 << 30
PART_MEMORY_PER_ARROW_BYTE = 2
# Heap a frame needs on Connect's own path: the Arrow batches as the engine keeps them, the rows
# made of them, and their copies in the write's tasks.
CONNECT_HEAP_PER_ARROW_BYTE = 4
# An engine out of heap closes its connections a moment before its port.
ENGINE_END_WAIT_S = 10
SCRATCH = "scratch"
# Characters that Spark's and Delta's column-name checks treat specially.
_PLAIN_NAME = re.compile(r"[^ ,;{}()\n\t=]+")
_LOCAL_HOSTS = {"127.0.0.1", "localhost", "::1", "[::1]"}


# A memory error: an engine whose end nobody recorded most likely ran out of heap (it exits at
# once then); a recorded end is classed by its exit status first (faults.recognise).
class EngineStoppedError(memory.DriverMemoryError):
    """The warehouse engine ended by itself during the call, out of heap (it ends at once then,
    with exit status 3) or with no status recorded: a memory error, as callers of a write expect."""

    jvm_status = None


class EngineExitedError(RuntimeError):
    """The warehouse engine ended by itself with another exit status: no matter of memory."""

    def __init__(self, text, jvm_status):
        super().__init__(text)
        self.jvm_status = jvm_status


class EngineKilledError(RuntimeError):
    """The warehouse engine's JVM was killed by a signal during the call: no matter of memory."""

    def __init__(self, text, jvm_status, ended_at=None):
        super().__init__(text)
        self.jvm_status = jvm_status
        self.jvm_end = {"time": ended_at, "engine": True}


def install(spark, home=None, settings=None):
    """Make a Spark Connect session's ``createDataFrame`` guard pandas frames and send large ones by file.

    ``home`` is the warehouse folder of a local engine, whose supervisor records how its JVM
    ended; ``settings`` those the session was started with. Returns the session; a classic
    session, or one already set up, is returned as it is.
    """
    client = getattr(spark, "client", None)
    if client is None or getattr(spark, "_korvane_file_route", None) is not None:
        return spark
    route = FileRoute(spark, home, settings)
    from pyspark.sql.connect.readwriter import DataFrameWriter

    writer_hooks.add(DataFrameWriter, writer_hooks.SCRATCH_FILES, _scratch_write)
    create = spark.createDataFrame

    def createDataFrame(data, schema=None, *args, **kwargs):
        if not _is_pandas_frame(data):
            return create(data, schema, *args, **kwargs)
        frame = None
        if schema is None and not args and not kwargs:
            frame = route.guarded(lambda: route.by_file(data))
        if frame is None:
            route.check(data)
            frame = route.guarded(lambda: create(data, schema, *args, **kwargs))
            _note_small(frame, data)
        return frame

    createDataFrame.__doc__ = create.__doc__
    createDataFrame.__wrapped__ = create
    spark.createDataFrame = createDataFrame
    spark._korvane_file_route = route
    return spark


def _note_small(frame, data):
    """A small frame on Connect's own path is written as one partition, as the in-process session
    makes it: the engine splits a frame sent in the plan into a task per core (a task per row for a
    few rows), and each write of it would make that many files, each recorded in Delta's log.
    Only its write: queries on the frame keep the engine's split."""
    if 0 < len(data) and memory.arrow_size(data) < ROUTE_MIN_BYTES:
        _small_frames[pyspark_internals.frame_plan(frame)] = True


def _is_pandas_frame(data):
    return type(data).__module__.startswith("pandas") and hasattr(data, "columns")


class UploadStopped(Exception):
    """A Stop came while the frame's files were being written: none of them is sent."""


class FileRoute:
    """A Connect session's route for pandas frames: large ones by Parquet file, every one checked
    against the engine's heap first, and the engine's end told apart from a write's failure."""

    settings = None  # the platform's, when the session was started with them

    def __init__(self, spark, home=None, settings=None):
        self.spark = spark
        self.home = home
        self.settings = settings
        self.host, self.port = spark.client.host, int(pyspark_internals.connect_port(spark.client))
        self._scratch = None
        self._heap = None
        # A run's Stop, by the thread its code runs on: once set, the parts of that thread's
        # frame not yet begun are not written (the write that would read them is interrupted
        # anyway). Each run has its own, so a late Stop of one never reaches the next.
        self.stops = {}
        # Before the first call: one made under pyspark's own policy retries a dead engine for
        # some ten minutes.
        self.keep_failures_short()
        self.heap()  # asked now: a dead engine cannot be asked

    # -- the engine's state -------------------------------------------------------------------

    def engine_alive(self):
        return retries.listening(self.host, self.port)

    def keep_failures_short(self):
        """Retry only while the engine still listens: a dead engine fails the call at once."""
        retries.keep_short(self.spark, self.engine_alive)

    def guarded(self, call):
        """Run ``call``; an engine that ended meanwhile is named as the cause."""
        began = time.time()
        # Without a supervisor's record, whether the engine answered at the start tells when.
        answering = self.engine_alive() if self.home is None else None
        try:
            return call()
        except Exception as error:
            if self.engine_ended(error):
                record = self.ended()
                status = None if record is None else record["status"]
                when = _when(record, began, answering)
                if status is not None and (status < 0 or status > 128):
                    number = -status if status < 0 else status - 128
                    at = " at %s" % time.strftime("%H:%M:%S", time.localtime(record["time"])) \
                        if record.get("time") else ""
                    raise EngineKilledError(
                        "The warehouse engine (%s:%d) stopped (killed by %s%s)%s; this session "
                        "cannot be used any more, the next one starts a new engine."
                        % (self.host, self.port, _signal_name(number), at,
                           when.split(" (at ")[0]), status, record.get("time")) from error
                if status is not None and status != memory.OUT_OF_MEMORY_STATUS:
                    raise EngineExitedError(
                        "The warehouse engine (%s:%d) stopped by itself (exit status %d)%s; this "
                        "session cannot be used any more, the next one starts a new engine. Its "
                        "log says why: %s" % (self.host, self.port, status, when.split(" (at ")[0],
                                              engine.engine_dir(self.home) / "engine.log"),
                        status) from error
                stopped = EngineStoppedError(
                    "The warehouse engine (%s:%d) stopped%s (it ends at once when it runs out of "
                    "heap, java.lang.OutOfMemoryError); this session cannot be used any more. %s"
                    % (self.host, self.port, when, self._advice()))
                stopped.jvm_status = status
                raise stopped from error
            raise

    def ended(self):
        """How the engine's JVM ended, as its supervisor recorded it; None where not known."""
        if self.home is None:
            return None
        return engine.ended(self.home)

    def ended_status(self):
        record = self.ended()
        return None if record is None else record["status"]

    def engine_ended(self, error, wait=ENGINE_END_WAIT_S):
        """Whether the engine has gone; a lost connection gives it ``wait`` seconds to close its port."""
        from pyspark.errors.exceptions.connect import SparkConnectGrpcException

        # Errors the server raised (analysis, Delta) are subclasses; a lost connection is not.
        lost = type(error) is SparkConnectGrpcException or isinstance(error, ConnectionError)
        return wait_until(lambda: not self.engine_alive(), wait if lost else 0, interval=0.2)

    def _advice(self):
        return ("The engine was started with driver memory %s; start it with more "
                "(KORVANE_DRIVER_MEMORY=8g), or write the frame in parts." % self.heap()[0])

    def heap(self):
        """The engine's heap setting and its size in bytes."""
        if self._heap is None:
            configured = self.spark.conf.get("spark.driver.memory", "1g")
            self._heap = (configured, parse_size(configured))
        return self._heap

    def check(self, frame):
        """Refuse a frame that Connect's path would hold in a heap too small for it."""
        need = memory.arrow_size(frame) * CONNECT_HEAP_PER_ARROW_BYTE + memory.HEAP_FIXED
        configured, limit = self.heap()
        if need > limit:
            raise memory.DriverMemoryError(
                "This data frame (%d rows, %d columns) needs about %s in the warehouse engine, "
                "which has %s of heap. %s" % (len(frame), len(frame.columns), format_size(need),
                                              format_size(limit), self._advice()))

    # -- the route by file --------------------------------------------------------------------

    def scratch_root(self):
        """``<home>/scratch`` next to the engine's warehouse, or None when the engine is not local."""
        if self._scratch is None:
            self._scratch = False
            warehouse = self.spark.conf.get("spark.sql.warehouse.dir", "")
            if self.host in _LOCAL_HOSTS and warehouse:
                path = Path(re.sub(r"^file:(//)?", "", warehouse))
                # The warehouse folder itself appears with the first table; its home is there.
                if path.is_absolute() and path.parent.is_dir():
                    self._scratch = path.parent / SCRATCH
                    _sweep(self._scratch)
        return self._scratch or None

    def by_file(self, data):
        """The frame as a DataFrame read from scratch files, or None when it takes Connect's path."""
        names = list(data.columns)
        if (len(data) == 0 or not names or memory.arrow_size(data) < ROUTE_MIN_BYTES
                or not all(isinstance(n, str) and _PLAIN_NAME.fullmatch(n) for n in names)
                or len({n.lower() for n in names}) != len(names)
                or not all(arrow_columns.routable(dtype) for dtype in data.dtypes)):
            return None
        root = self.scratch_root()
        if root is None:
            return None
        settings = self.spark.client.get_config_dict(
            "spark.sql.timestampType", "spark.sql.session.timeZone",
            "spark.sql.execution.pandas.convertToArrowArraySafely",
            "spark.sql.execution.arrow.useLargeVarTypes")
        if settings["spark.sql.timestampType"] == "TIMESTAMP_NTZ":
            return None
        try:
            folder = Scratch(root)
        except OSError:  # a scratch folder the client cannot write: Connect's own path
            return None
        stop = self.stops.get(threading.get_ident())
        try:
            schema = _write_files(data, names, folder.path, settings,
                                  stop.is_set if stop is not None else _never, self.settings)
        except UploadStopped:
            folder.remove()
            raise
        except Exception:
            # Connect's own path converts the frame again and raises its own error, if any.
            folder.remove()
            return None
        if schema is None:
            folder.remove()
            return None
        # pyarrow writes dates and instants in the proleptic Gregorian calendar, as Connect sends
        # them; a session's legacy calendar setting for Parquet files is not for these.
        frame = (self.spark.read.schema(schema).option("datetimeRebaseMode", "CORRECTED")
                 .parquet(str(folder.path)))
        _keep_with(frame, folder, self)
        return frame


def _signal_name(number):
    import signal

    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def _when(record, began, answering=None):
    """' during this call', ' before this call (at 09:12:03)', or '' where that is not known."""
    if record is not None:
        alive_at, ended = record.get("alive_at"), record.get("time")
        if alive_at is not None and alive_at >= began:
            return " during this call"
        if ended is not None and ended <= began:
            return " before this call (at %s)" % time.strftime("%H:%M:%S", time.localtime(ended))
        return ""
    return {True: " during this call", False: " before this call"}.get(answering, "")


def _never():
    return False


def _write_files(data, names, folder, settings, stopped=_never, platform=None):
    """Connect's Arrow conversion of the frame, FILE_ROWS at a time, as Parquet files; its Spark schema.

    None when a column converts to a type the engine would read back as another. The parts are
    converted and written by several threads (pyarrow lets go of the GIL for most of it), each
    checked against the first part's types; the outcome is the one writing them in order would
    have: that of the first part that fails, a conversion's error raised, and no thread still
    writing once this returns. Once ``stopped()`` is true, the parts not yet begun raise
    UploadStopped.
    """
    import pyarrow as pa
    import pyarrow.parquet as pq
    from pyspark.sql.pandas.conversion import create_arrow_array_from_pandas
    from pyspark.sql.pandas.types import from_arrow_schema

    kinds = arrow_columns.spark_types(data)

    def convert(column, kind):
        array = create_arrow_array_from_pandas(
            column, kind, timezone=settings["spark.sql.session.timeZone"],
            safecheck=settings["spark.sql.execution.pandas.convertToArrowArraySafely"] == "true",
            prefers_large_types=settings["spark.sql.execution.arrow.useLargeVarTypes"] == "true")
        # An Arrow-backed column of several chunks (pd.concat's, a Parquet file's) comes chunked;
        # a batch takes one array (Connect's own path fails on such a column).
        return array.combine_chunks() if isinstance(array, pa.ChunkedArray) else array

    # Columns whose type only the whole column decides are converted as one, then cut in parts.
    whole = {number: convert(column, kind) for number, ((_, column), kind)
             in enumerate(zip(data.items(), kinds)) if arrow_columns.inferred_whole(column)}
    # Cut here, on one thread: the parts' threads only read their own slice.
    pieces = [data.iloc[start:start + FILE_ROWS] for start in range(0, len(data), FILE_ROWS)]
    first = _First()

    def part(number):
        """Part ``number`` converted, checked and written; False where the frame takes Connect's path."""
        if stopped():
            raise UploadStopped("stopped before part %d of the frame's %d was written"
                                % (number + 1, len(pieces)))
        start, piece = number * FILE_ROWS, pieces[number]
        batch = pa.RecordBatch.from_arrays(
            [whole[index].slice(start, FILE_ROWS) if index in whole else convert(column, kind)
             for index, ((_, column), kind) in enumerate(zip(piece.items(), kinds))], names)
        if number == 0:
            if not all(arrow_columns.readable(field.type) for field in batch.schema):
                return False
            first.decided(batch.schema)
        else:
            schema = first.schema()
            if schema is None:  # the first part failed: its outcome is the frame's
                return False
            # An object column whose later values Arrow infers as another type: Connect's path,
            # which converts the frame as one, decides.
            batch = arrow_columns.same_types(batch, schema)
            if batch is None:
                return False
        pq.write_table(pa.Table.from_batches([batch]), str(folder / ("part-%05d.parquet" % number)),
                       compression=COMPRESSION)
        return True

    if not _Parts(part, len(pieces), first).run(write_threads(data, len(pieces), platform)):
        return None
    return from_arrow_schema(first.schema())


def write_threads(data, parts, platform=None):
    """Threads that write a frame's parts: $KORVANE_ROUTE_THREADS, or ROUTE_THREADS, within the
    cores this process may use, the parts, and PARTS_MEMORY for the parts in flight."""
    threads = (platform or platform_settings.load()).route_threads or ROUTE_THREADS
    try:
        cores = len(os.sched_getaffinity(0))
    except (AttributeError, OSError):
        cores = os.cpu_count() or 1
    part_bytes = memory.arrow_size(data) * PART_MEMORY_PER_ARROW_BYTE * min(FILE_ROWS, len(data)) \
        // max(len(data), 1)
    return max(1, min(threads, cores, parts, PARTS_MEMORY // max(part_bytes, 1)))


class _First:
    """The first part's Arrow schema, which every later part must have: waited for by the others."""

    def __init__(self):
        import threading

        self._done = threading.Event()
        self._schema = None

    def decided(self, schema):
        self._schema = schema
        self._done.set()

    def failed(self):
        self._done.set()

    def schema(self):
        self._done.wait()
        return self._schema


class _Parts:
    """Runs ``part(number)`` for each part, in order on one thread or taken in order by several.

    A part that fails (False, or an error) stops the parts after it from starting; those before
    it still run, as in order they would have before it, so the first failing part decides.
    """

    def __init__(self, part, count, first):
        import threading

        self._part = part
        self._count = count
        self._first = first
        self._lock = threading.Lock()
        self._next = 0
        # The first part that failed, and how: (number, the error or None).
        self._failure = None

    def run(self, threads):
        """True once every part is written, False where the frame takes Connect's path."""
        import threading

        started = []
        for n in range(threads if threads > 1 else 0):
            worker = threading.Thread(target=self._work, name="korvane-route-%d" % n, daemon=True)
            try:
                worker.start()
            except RuntimeError:  # no more threads to be had: those running do all the parts
                break
            started.append(worker)
        if not started:
            self._work()
        # Only once every part has ended: the caller may remove the folder. An interrupt stops
        # the parts not begun and is raised once the others have ended.
        interrupted = None
        for worker in started:
            while worker.is_alive():
                try:
                    worker.join()
                except BaseException as error:
                    self._stop()
                    interrupted = interrupted or error
        if interrupted is not None:
            raise interrupted
        if self._failure is None:
            return True
        error = self._failure[1]
        if error is not None:
            raise error
        return False

    def _stop(self):
        with self._lock:
            self._failure = (-1, None)
        self._first.failed()

    def _work(self):
        while True:
            with self._lock:
                number = self._next
                if number >= self._count or (self._failure is not None
                                             and number > self._failure[0]):
                    return
                self._next += 1
            error = None
            try:
                done = self._part(number)
            except BaseException as failed:
                done, error = False, failed
            if done:
                continue
            with self._lock:
                if self._failure is None or number < self._failure[0]:
                    self._failure = (number, error)
            if number == 0:
                self._first.failed()
            if error is not None and not isinstance(error, Exception):
                return  # KeyboardInterrupt and its kind end this thread at once


class Scratch:
    """One frame's folder of files: ``<root>/<pid>-<random>``, removed once and for all.

    It goes with the plan that holds it when that is dropped, or at exit.
    """

    def __init__(self, root):
        self.path = Path(root) / ("%d-%s" % (os.getpid(), uuid.uuid4().hex))
        # A pending frame's data: this user's alone (the files inside take pyarrow's modes).
        access.private_dir(root)
        self.path.mkdir(0o700)
        self._finalizer = weakref.finalize(self, shutil.rmtree, str(self.path), True)

    @property
    def removed(self):
        return not self._finalizer.alive

    def remove(self):
        self._finalizer()


def _sweep(root):
    """Remove the folders of processes that ended without removing their own (killed, crashed)."""
    try:
        entries = list(os.scandir(str(root)))
    except OSError:
        return
    for entry in entries:
        pid = entry.name.split("-", 1)[0]
        if pid.isdigit() and int(pid) != os.getpid() and not processes.exists(int(pid)):
            shutil.rmtree(entry.path, ignore_errors=True)




# The plan of each frame read from scratch files -> (its Scratch, its FileRoute). Weak keys: the
# entry holds the folder for exactly as long as some DataFrame holds the plan.
_scratch_of = weakref.WeakKeyDictionary()
# The plans of small frames on Connect's own path (_note_small).
_small_frames = weakref.WeakKeyDictionary()


def _keep_with(frame, folder, route):
    """The files live as long as a plan that reads them: this DataFrame's, and those of the
    DataFrames made from it, which hold it as their child. A write of this frame itself removes
    them when it fails."""
    _scratch_of[pyspark_internals.frame_plan(frame)] = (folder, route)


def _scratch_write(writer, write):
    """A write of a frame read from scratch files: its failure names an engine that ended meanwhile
    and removes the files at once, as the exception's traceback holds the writer, and with it the
    plan, for as long as the error is kept (a full disk would stay full). A write of a small
    frame on Connect's own path is one partition (_note_small)."""
    plan = pyspark_internals.writer_plan(writer)
    if plan in _small_frames:
        pyspark_internals.write_partitions(writer, 1)
        return write()
    entry = _scratch_of.get(plan)
    if entry is None:
        return write()
    folder, route = entry
    try:
        return route.guarded(write)
    except BaseException:
        folder.remove()
        raise
