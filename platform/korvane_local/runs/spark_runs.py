"""The platform's side of the host's runs (``melvaro.runhooks``): Spark state carried to the worker
thread, a Stop that cancels the run's own Spark jobs, progress from the engine, and the tables'
Delta versions before and after.

The code of a run uses the session bound to ``spark`` in its namespace. On an embedded (classic)
session the worker thread gets the notebook thread's local properties (job group, scheduler pool,
description) and job tags, as pyspark's ``inheritable_thread_target`` carries them, plus a tag of
the run's own; Stop cancels the jobs with that tag, and the progress comes from Spark's status
tracker. On a Spark Connect session the worker gets the notebook thread's tags and the run's
tag; Stop interrupts the operations with that tag, and the progress is what the server reports
to the client while an operation runs (stages and tasks, every few seconds), else none.

Delta records the run's mark with every commit the run makes (the session's commit metadata:
where the write came from, who, when, and the run's tag, ``runs.history``), so that after the
run the tables' histories tell which versions are the run's: nothing is read from a table before
a run. A session with commit metadata of the user's own keeps it; its runs read the versions
before they start instead. After the run, ``outcome`` reads what it wrote from that commit and
offers Undo (``runs.outcomes``); while an overwrite runs, ``headline`` names what it replaces.

A run whose code raises (a failure, a Stop) removes the data files that its own tasks created
(``own_files``), unless its caller keeps that list itself, as the main job does.

Nothing here is imported before a run needs it: registering the hook costs no import of pyspark.
"""
import ast
import os
import threading
import time
import uuid

from ..spark import engine, own_files, pyspark_internals
from . import faults
from . import history as hist

TAG_PREFIX = hist.TAG_PREFIX
USER_METADATA = hist.USER_METADATA
# The run's commits are found among a table's newest versions: one per written table, unless
# other writers commit this many times during one run.
HISTORY_LIMIT = 20
# The write methods whose first argument names the table that a line changes.
_TABLE_WRITES = ("saveAsTable", "insertInto", "toTable")
# What a run on an engine that is still warming up shows, alone or after Spark's progress.
WARMING = "The warehouse's engine is warming up: its first writes take longer."
# While the engine's JVM waits on memory (its files read again from disk): what its log says.
MEMORY_WAIT = ("The warehouse's engine waits on memory (%s): this write may take minutes, until "
               "memory is freed.")
# Where the runs of this process come from, as their commits say it.
_origin = ["the form"]


def set_origin(text):
    """Names where this process's runs come from ("the main job"); returns the previous name."""
    previous, _origin[0] = _origin[0], text
    return previous


def register():
    """Registers the platform's hook with the host, if the host is installed; True if it was."""
    try:
        from melvaro import runhooks
    except ImportError:
        return False
    if not isinstance(runhooks.registered(), SparkRunHook):
        runhooks.register(SparkRunHook())
    return True


def written_tables(code):
    """The table names that the line's ``saveAsTable("…")`` (and the like) write, in order."""
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return []
    names = []
    for node in ast.walk(tree):
        if (isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
                and node.func.attr in _TABLE_WRITES and node.args
                and isinstance(node.args[0], ast.Constant) and isinstance(node.args[0].value, str)
                and node.args[0].value not in names):
            names.append(node.args[0].value)
    return names


def overwrites(code):
    """Whether the line writes with ``mode("overwrite")``."""
    try:
        tree = ast.parse(code)
    except SyntaxError:
        return False
    return any(isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute)
               and node.func.attr == "mode" and node.args
               and isinstance(node.args[0], ast.Constant)
               and str(node.args[0].value).lower() == "overwrite" for node in ast.walk(tree))


quoted_name = hist.quoted_name


def delta_history(spark, name, limit=HISTORY_LIMIT):
    """The table's newest (version, commit metadata) pairs, newest first; [] without a table."""
    # A local table's log is read, in milliseconds: a stopped run's versions come sooner.
    _, commits = hist.read_recent(spark, name, limit)
    return [(commit.version, commit.metadata) for commit in commits]


def delta_version(spark, name):
    """The table's current Delta version, or None when it does not exist."""
    history = delta_history(spark, name, limit=1)
    return history[0][0] if history else None


def run_versions(history, tag):
    """(before, after) of a run from the table's history after it: the run's first commit tells
    what it found; without one the table did not change."""
    after = history[0][0] if history else None
    mine = [version for version, metadata in history if hist.run_tag(metadata) == tag]
    if not mine:
        return after, after
    return (min(mine) - 1 if min(mine) > 0 else None), after


def changes_sentence(name, before, after):
    """What a stopped run did to one table, from its versions (None: no table)."""
    table = "`%s`" % name
    if before is None and after is None:
        return "The table %s was not created." % table
    if before is None:
        return "The table %s was created (Delta version %d)." % (table, after)
    if after is None:
        return "The table %s no longer exists (Delta version %d before)." % (table, before)
    if before == after:
        return "The table %s did not change (Delta version %d before and after)." % (table, before)
    return ("The table %s changed: Delta version %d before, %d after (the write was committed "
            "before it could be stopped)." % (table, before, after))


# Told (count, bytes) when a run removed the files its failed or stopped write had created:
# the main job says so on its terminal. The run owns the list; listeners only hear of it.
_removed_listeners = []


def listen_for_removed_files(listener):
    """Calls ``listener(count, size)`` after each run that removed files; returns the function
    that stops it."""
    _removed_listeners.append(listener)
    return lambda: _removed_listeners.remove(listener)


class SparkRunHook:
    """Begins a run for the Spark session that the namespace binds to ``spark``."""

    def begin(self, code, namespace):
        spark = namespace.get("spark")
        kind = session_kind(spark)
        if kind is None:
            return None
        return (ConnectRun if kind == "connect" else ClassicRun)(
            spark, written_tables(code), replaces=overwrites(code))


def session_kind(spark):
    """"classic", "connect" or None (no Spark session), without importing pyspark for None."""
    module = type(spark).__module__ or ""
    if not module.startswith("pyspark."):
        return None
    from pyspark.sql import SparkSession

    if isinstance(spark, SparkSession):
        return "classic"
    try:
        from pyspark.sql.connect.session import SparkSession as ConnectSession
    except ImportError:  # the Connect client's packages are not installed
        return None
    return "connect" if isinstance(spark, ConnectSession) else None


class _SparkRun:
    """What classic and Connect runs share: the tag, the versions, the progress text."""

    can_stop = True

    def __init__(self, spark, tables, replaces=False, origin=None, keep_files=True):
        from pyspark.util import inheritable_thread_target

        self.spark = spark
        self.tables = tables
        self.tag = TAG_PREFIX + uuid.uuid4().hex
        self.origin = origin or _origin[0]
        # Whether the line overwrites its table: the busy form names what it replaces.
        self.replaces = replaces
        self._keep_files = keep_files
        self.headline_text = None
        # What a stopped run waits for once its code has returned; the form shows it.
        self._waiting = None
        # Seconds the code took, once it has returned.
        self.took = None
        self.before = {}
        self.unknown = {}
        # True when the session's commits carry the run's tag.
        self._marked = False
        self._stop_asked = False
        self._progress = None
        self._lock = threading.Lock()
        # Wrapped here, on the thread that begins the run (the notebook's): that is when
        # pyspark takes that thread's properties and tags.
        try:
            self._carried = inheritable_thread_target(spark)(self._tagged)
        except Exception:  # a session whose JVM has gone: the run's own call says why
            self._carried = self._tagged
        # Known before the run: an engine that dies with it no longer answers.
        route = getattr(spark, "_korvane_file_route", None)
        # The settings the session was started with (start_session), its warehouse resolved.
        self._settings = getattr(spark, "_korvane_settings", None)
        if route is not None and route.home is not None:
            self._home = route.home
        else:
            self._home = faults.home_of(spark)

    def _mark(self):
        if not self.tables:
            return
        try:
            if self.spark.conf.get(USER_METADATA, None) is None:
                self.spark.conf.set(USER_METADATA, hist.mark_text(self.tag, self.origin))
                self._marked = True
                return
        except Exception as error:  # the session is gone: the run fails with it
            for name in self.tables:
                self.unknown[name] = faults.first_line(error)
            return
        for name in self.tables:
            try:
                self.before[name] = delta_version(self.spark, name)
            except Exception as error:
                self.unknown[name] = faults.first_line(error)

    def _own_files(self):
        """A list of the files that the run's tasks create."""
        if not self.tables or self._home is None or not self._keep_files:
            return None
        try:
            # Keyed by the run's tag: another run of the session keeps a list of its own.
            return own_files.OwnFilesList(self.spark, self._home, tag=self.tag,
                                          settings=self._settings).start()
        except Exception:  # no list: nothing to remove if the write fails
            return None

    def cancel(self):
        self._stop_asked = True
        self._cancel()

    def _clean_up(self, own, failed):
        # A task lists its file before it makes it: code that raised with an empty list and no
        # Stop failed before any task wrote (a table that exists, a schema refused).
        if failed and (self._stop_asked or own.listed()):
            self._waiting = ("removing the files the stopped write made, once the engine's "
                             "tasks have ended")
            # What the code left running is cancelled before its files go; an engine gone with
            # the error has nothing left running, and its files go all the same.
            try:
                self._cancel()
            except Exception:
                pass
            count, size = own.undo()
            if count:
                for listener in list(_removed_listeners):
                    listener(count, size)
        else:
            own.done()

    def _end(self, own, failed):
        """Every step of leaving the run, each tried; the first error is raised."""
        steps = [self._leave]
        if own is not None:
            steps.insert(0, lambda: self._clean_up(own, failed))
        if self._marked:
            steps.append(lambda: self.spark.conf.unset(USER_METADATA))
        first = None
        for step in steps:
            try:
                step()
            except Exception as error:
                first = first or error
        if first is not None:
            raise first

    def call(self, fn):
        return self._carried(fn)

    def _tagged(self, fn):
        self._mark()
        own = self._own_files()
        if self.replaces and len(self.tables) == 1:
            threading.Thread(target=self._read_headline, name="korvane-headline",
                             daemon=True).start()
        try:
            self._enter()
            began = time.monotonic()
            result = fn()
            self.took = time.monotonic() - began
        except BaseException:
            try:
                self._end(own, failed=True)
            except Exception:  # the engine went with the error: the error is what counts
                pass
            raise
        self._end(own, failed=False)
        return result

    @property
    def marked(self):
        """Whether the run's commits carry its mark (else the session's own metadata)."""
        return self._marked

    def headline(self):
        return self.headline_text

    def _read_headline(self):
        """Beside the write, on a thread of its own: the table it replaces, as it was before."""
        name = self.tables[0]
        try:
            found = [c for c in hist.read_recent(self.spark, name, 5)[1] if c.tag != self.tag]
            if not found:
                return
            version = found[0].version
            # Counted only where the commit's own figures do not say it: a count is a Spark job
            # beside the write's.
            rows = found[0].table_rows
            if rows is None:
                rows = self.spark.sql("SELECT COUNT(*) AS n FROM %s VERSION AS OF %d" % (
                    hist.sql_name(name), version)).first()["n"]
            shown = hist.full_name(self.spark, name)
        except Exception:  # the write says what is wrong with the table; the form waits on
            return
        self.headline_text = "Replacing %s (%s, version %d)\u2026" % (
            shown, "1 row" if rows == 1 else "{:,} rows".format(rows), version)

    def outcome(self, error):
        from . import outcomes

        return outcomes.outcome(self, error)

    def step(self, tables, origin):
        """A run of the same kind on the same session, for an action after this run (Undo): its
        commits carry a mark of its own; it keeps no list of files (it writes none)."""
        return type(self)(self.spark, tables, origin=origin, keep_files=False)

    def _versions(self, name):
        if not self._marked:
            return self.before.get(name), delta_version(self.spark, name)
        return run_versions(delta_history(self.spark, name), self.tag)

    def explain(self, error):
        """One line for an error of known cause (a killed engine, a full disk, ...), else None."""
        home = self.home
        # The table a line writes, for causes whose Java text does not name it.
        table = self.tables[0] if len(self.tables) == 1 else None
        return faults.known_line(error, home=home, step="the write", name="korvane-run",
                                 folder=os.path.join(home, "warehouse") if home else None,
                                 table=table, status=self._jvm_status(error))

    def _jvm_status(self, error):
        """How the JVM that ran the run ended, once it has (see faults.jvm_status)."""
        return faults.jvm_status(error, home=self.home)

    @property
    def home(self):
        """The session's warehouse folder on this machine (None elsewhere), read when the run began."""
        return self._home

    def changes(self):
        self._waiting = "reading the table's Delta versions"
        sentences = []
        for name in self.tables:
            if name not in self.unknown:
                try:
                    sentences.append(changes_sentence(name, *self._versions(name)))
                    continue
                except Exception as error:
                    self.unknown[name] = self._reason(error)
            sentences.append("Whether the table `%s` changed is not known: %s"
                             % (name, self.unknown[name]))
        return " ".join(sentences) or None

    def _reason(self, error):
        """Why the versions are not known: the run's own cause when it is known (an engine that
        was killed), else the error's first line."""
        try:
            cause = faults.recognise(error, status=self._jvm_status(error))
        except Exception:  # what is known of it is the error itself
            cause = None
        return cause.text if cause is not None else faults.first_line(error)

    def progress(self):
        with self._lock:
            return self._progress

    def _set_progress(self, text):
        with self._lock:
            self._progress = text


def tasks_text(stages):
    """Progress from (tasks, completed tasks, done) of each stage seen so far."""
    stages = list(stages)
    if not stages:
        return None
    done = sum(1 for _, _, finished in stages if finished)
    tasks = sum(total for total, _, _ in stages)
    completed = sum(min(completed, total) for total, completed, _ in stages)
    return "Spark: %d of %d %s done, %d of %d tasks" % (
        done, len(stages), "stage" if len(stages) == 1 else "stages", completed, tasks)


class ClassicRun(_SparkRun):
    """A run on an embedded session: a job tag, ``cancelJobsWithTag``, the status tracker."""

    def __init__(self, spark, tables, **kwargs):
        super().__init__(spark, tables, **kwargs)
        self._sc = spark.sparkContext

    def _enter(self):
        self._sc.addJobTag(self.tag)

    def _leave(self):
        # The worker thread may serve another run later: it keeps nothing of this one.
        sc = self._sc
        pyspark_internals.clear_local_properties(sc)
        self.spark.clearTags()

    def _cancel(self):
        self._sc.cancelJobsWithTag(self.tag)

    def progress(self):
        from py4j.protocol import Py4JError

        if self._waiting:
            return self._waiting
        try:
            return tasks_text(self._stages())
        except (Py4JError, OSError):  # a JVM that has gone: the run's own error says why
            return None

    def _stages(self):
        sc = self._sc
        tracker = sc.statusTracker()
        stages = []
        for job_id in pyspark_internals.job_ids_for_tag(sc, self.tag):
            job = tracker.getJobInfo(job_id)
            if job is None:
                continue
            finished = job.status == "SUCCEEDED"
            for stage_id in job.stageIds:
                stage = tracker.getStageInfo(stage_id)
                if stage is not None:
                    stages.append((stage.numTasks, stage.numCompletedTasks,
                                   finished or stage.numCompletedTasks >= stage.numTasks))
        return stages


class ConnectRun(_SparkRun):
    """A run on a Spark Connect session: an operation tag, ``interruptTag``, the server's
    progress reports."""

    def __init__(self, spark, tables, **kwargs):
        super().__init__(spark, tables, **kwargs)
        self._worker = None
        self._upload_stop = threading.Event()
        self._stages = {}
        self._warm = self.home is None  # another machine's server: not ours to tell

    def progress(self):
        if self._waiting:
            return self._waiting
        text = super().progress()
        if self.home is None:
            return text
        # Read each time: the engine may start waiting on memory at any point of a run.
        try:
            state = engine.read_state(self.home) or {}
        except OSError:  # refused: the attach said why
            state = {}
        self._warm = self._warm or not state.get("warming")
        notes = [] if self._warm else [WARMING]
        if isinstance(state.get("memory_wait"), str):
            notes.append(MEMORY_WAIT % state["memory_wait"])
        if not notes:
            return text
        return " ".join(([text + "."] if text is not None else []) + notes)

    def _enter(self):
        self._worker = threading.get_ident()
        if self._route is not None:
            self._route.stops[self._worker] = self._upload_stop
        self.spark.addTag(self.tag)
        self.spark.registerProgressHandler(self._on_progress)

    def _leave(self):
        if self._route is not None and self._route.stops.get(self._worker) is self._upload_stop:
            del self._route.stops[self._worker]
        self.spark.removeProgressHandler(self._on_progress)
        self.spark.removeTag(self.tag)

    def _on_progress(self, stages, inflight_tasks, operation_id, done):
        # Called by the client for every operation of the session: this run's are on its thread.
        if threading.get_ident() != self._worker or not stages:
            return
        with self._lock:
            for stage in stages:
                self._stages[(operation_id, stage.stage_id)] = (
                    stage.num_tasks, stage.num_completed_tasks, stage.done)
            self._progress = tasks_text(self._stages.values())

    def _cancel(self):
        # The frame's files are written here, before any operation that an interrupt reaches.
        self._upload_stop.set()
        self.spark.interruptTag(self.tag)

    @property
    def _route(self):
        return getattr(self.spark, "_korvane_file_route", None)

    def _jvm_status(self, error):
        # The engine's JVM ran it, whatever in-process JVM this process may have besides.
        status = getattr(error, "jvm_status", None)
        if status is None and self.home is not None:
            status = engine.ended_status(self.home)
        return status
