"""Nothing left behind: the data files a write creates, known by its own list, removed when it fails.

Every file that a task of a write creates is recorded, before it exists, in that write's own list:
the JVM's local file system (platform/jars/own-files) appends the path to the file named by the SQL
setting ``spark.korvane.write.files``, which Spark hands to the tasks of every job the write runs.
A write with a job tag of its own (a form's run) names its list by the setting
``spark.korvane.write.files.<tag>`` instead: the settings are the session's, and two runs of one
session at once keep two lists.
This works alike in an embedded session and through a Spark Connect server. A failed or cancelled
write removes the files of its own list that no commit of the table refers to. Another writer's
files, unreferenced until that writer commits, are never in the list; a committed file is never
touched.

The lists live in ``<home>/own-files/``, named after the JVM that runs the write (its PID and
start time). A list whose JVM has ended belongs to a write that can no longer commit: the next
write on that warehouse removes its files the same way (a JVM killed, the job's process gone).
"""
import json
import logging
import os
import time
import uuid
import zipfile
from pathlib import Path
from urllib.parse import unquote, urlparse

from ..base import access
from ..base import settings as platform_settings
from ..base.paths import CHECKOUT_OWN_FILES_JAR
from ..system import processes
from ..system.waits import wait_until
from . import pyspark_internals
from .engine.state import running as engine_running

CLASS = "local.korvane.fs.OwnFilesFileSystem"
# FileContext's local file system (Delta's log goes through it), with modes set without forks.
CONTEXT_CLASS = "local.korvane.fs.LocalNioFs"
CONTEXT_SETTING = "spark.hadoop.fs.AbstractFileSystem.file.impl"
# After a query that committed to a table, computes the table's new snapshot in the background,
# which its next write would otherwise do first (told of commits by CONTEXT_CLASS).
NEXT_SNAPSHOT_CLASS = "local.korvane.fs.NextSnapshot"
LISTENERS = "spark.extraListeners"
SETTING = "spark.korvane.write.files"
JAR_ENV = platform_settings.env_of("own_files_jar")
# Built by the set-up in the checkout: platform/jars/own-files.
_CHECKOUT_JAR = CHECKOUT_OWN_FILES_JAR
LISTS = Path("own-files")
# Where earlier versions kept them: swept too.
_OLD_LISTS = Path("logs") / "writes"
_log = logging.getLogger("korvane_local.own_files")


def jar(settings=None):
    """The file system's jar, or None when it has not been built (no list is kept then)."""
    path = (settings or platform_settings.load()).own_files_jar or str(_CHECKOUT_JAR)
    return path if os.path.isfile(path) and CLASS in jar_classes(path) else None


def jar_classes(path):
    """The classes a jar holds, by name. A checkout updated without its set-up run again keeps
    the jar built from older sources: only the classes that are there can be named to Spark,
    which fails every file access on a class it cannot load."""
    try:
        found = os.stat(path)
        key = (path, found.st_mtime_ns, found.st_size)
        if key not in _jar_classes:  # asked at every write: read once per built jar
            with zipfile.ZipFile(path) as archive:
                names = archive.namelist()
            _jar_classes[key] = frozenset(name[:-len(".class")].replace("/", ".")
                                          for name in names if name.endswith(".class"))
        return _jar_classes[key]
    except (OSError, zipfile.BadZipFile):
        return frozenset()


_jar_classes = {}  # (path, mtime, size) -> its classes


def with_settings(conf, settings=None):
    """The session settings ``conf`` (a list of pairs) with the recording file system, when built.

    It goes on the JVM's own class path: Spark reads local files (its jars among them) before the
    jars of ``spark.jars`` can be loaded. Only a local master runs the tasks in that JVM.
    """
    path = jar(settings)
    keys = dict(conf)
    # Executors elsewhere would lack the class: on a cluster no list is kept.
    if path is None or not keys.get("spark.master", "local").startswith("local"):
        return conf
    class_path = keys.get("spark.driver.extraClassPath")
    added = [("spark.driver.extraClassPath", "%s:%s" % (class_path, path) if class_path else path),
             ("spark.hadoop.fs.file.impl", CLASS)]
    if CONTEXT_CLASS in jar_classes(path):
        added.append((CONTEXT_SETTING, CONTEXT_CLASS))
    else:
        _log.warning("%s was built from older sources: run the set-up again "
                     "(bash scripts/setup.d/20-spark.sh) for the faster local file system", path)
    names = {key for key, _ in added}
    return [(k, v) for k, v in conf if k not in names] + added


def with_next_snapshot(conf, settings=None):
    """The session settings ``conf`` (pairs, as :func:`with_settings` left them) with the listener
    that keeps each table's next snapshot ready, where the log's file system that tells it of
    commits is in use (a local master) and the jar holds it; the caller's own listeners stay."""
    keys = dict(conf)
    path = jar(settings)
    if keys.get(CONTEXT_SETTING) != CONTEXT_CLASS or path is None or \
            NEXT_SNAPSHOT_CLASS not in jar_classes(path):
        return conf
    listeners = [name for name in (keys.get(LISTENERS) or "").split(",") if name.strip()]
    if NEXT_SNAPSHOT_CLASS not in (name.strip() for name in listeners):
        listeners.append(NEXT_SNAPSHOT_CLASS)
    return [(k, v) for k, v in conf if k != LISTENERS] + [(LISTENERS, ",".join(listeners))]


# --- who runs the write -------------------------------------------------------------------------

def jvm_pid(spark, home=None):
    """The PID of the JVM that runs this session's jobs when it is on this machine, else None."""
    try:
        process = pyspark_internals.jvm_process()
    except ImportError:
        process = None
    client = getattr(spark, "client", None) if type(spark).__module__.startswith(
        "pyspark.sql.connect") else None
    if client is None:
        return process.pid if process is not None else None
    host, port = client.host, pyspark_internals.connect_port(client)
    if host not in ("127.0.0.1", "localhost", "[::1]") or not port:
        return None
    if home is not None:  # the warehouse's engine records its JVM
        state = engine_running(home)
        if state and state.get("port") == int(port):
            return state["jvm_pid"]
    return processes.port_holder(int(port))


# --- what the table's commits refer to --------------------------------------------------------------

def _table_root(path):
    for folder in Path(path).parents:
        if (folder / "_delta_log").is_dir():
            return folder
    return None


def _referenced(root, since):
    """The absolute paths that the table's commits written since ``since`` add."""
    found = set()
    log = root / "_delta_log"
    try:
        commits = [p for p in log.iterdir() if p.suffix == ".json" and p.stat().st_mtime >= since]
    except OSError:
        return found
    for commit in commits:
        try:
            lines = commit.read_text(encoding="utf-8").splitlines()
        except OSError:
            continue
        for line in lines:
            try:
                add = json.loads(line).get("add")
            except ValueError:
                continue
            if add and add.get("path"):
                target = urlparse(add["path"])
                path = unquote(target.path)
                found.add(os.path.normpath(path if path.startswith("/") else str(root / path)))
    return found


def remove_listed(list_path, since=0.0, folders=True):
    """Removes the files in a write's list that no commit made since ``since`` refers to (a commit
    that refers to the write's files cannot be older than the write), with Hadoop's checksum
    files, and, with ``folders``, the folders it left empty; returns (count, bytes) removed."""
    try:
        paths = Path(list_path).read_text(encoding="utf-8").splitlines()
    except OSError:
        return 0, 0
    count = size = 0
    committed = {}
    for path in dict.fromkeys(p for p in paths if p.startswith("/")):
        root = _table_root(path)
        if root is not None:
            if root not in committed:
                # A little slack for file systems that keep times in whole seconds.
                committed[root] = _referenced(root, since - 2)
            if os.path.normpath(path) in committed[root]:
                continue
        folder, name = os.path.split(path)
        for victim in (path, os.path.join(folder, ".%s.crc" % name)):
            try:
                bytes_ = os.lstat(victim).st_size
                os.unlink(victim)
            except OSError:
                continue
            if victim == path:
                count += 1
            size += bytes_
    for root in committed if folders else ():
        _remove_empty_folders(root, since - 2)
    return count, size


def _remove_empty_folders(root, since):
    """The folders a failed write made that it left empty: of a table with no commit, all of them
    and the table's own (its ``_delta_log`` with Delta's ``_staged_commits``); of a committed one,
    the data folders made since ``since`` (partitions). A folder that holds anything stays."""
    log = root / "_delta_log"
    try:
        first = not any(p.suffix == ".json" for p in log.iterdir())
    except OSError:
        return
    for folder, _, _ in os.walk(str(root), topdown=False):
        path = Path(folder)
        if not first and (path == root or path == log or log in path.parents):
            continue
        try:
            if first or path.stat().st_mtime >= since:
                path.rmdir()
        except OSError:  # not empty, or gone
            pass


def sweep(home):
    """Removes the files of writes whose JVM has ended before their list was closed; returns
    (count, bytes) removed."""
    count = size = 0
    lists = []
    for folder in (Path(home) / LISTS, Path(home) / _OLD_LISTS):
        try:
            lists += list(folder.glob("*.files"))
        except OSError:
            pass
    for path in lists:
        parts = path.name.split("-")
        if len(parts) < 4 or not parts[0].isdigit() or processes.alive(int(parts[0]), _number(parts[1])):
            continue
        # A first write's folder is cleared by recover_first_write, which says so.
        removed = remove_listed(path, _created(path), folders=False)
        count, size = count + removed[0], size + removed[1]
        try:
            path.unlink()
        except OSError:
            pass
    return count, size


def _number(text):
    try:
        return int(text)
    except ValueError:
        return None


def _created(path):
    """When a list was opened, in its name (in ms): its file needs no data then, and a full disk
    still takes it."""
    try:
        return int(path.name.split("-")[2]) / 1000.0
    except (IndexError, ValueError):
        return 0.0


def setting(tag=None):
    """The SQL setting that names the list of the jobs with job tag ``tag`` (None: untagged)."""
    return "%s.%s" % (SETTING, tag) if tag else SETTING


class OwnFilesList:
    """One write's list of its own files. ``start()`` names it for the session's jobs (with
    ``tag``, for those of the write's job tag only); after the write, ``done()`` when it
    succeeded, ``undo()`` when it failed or was cancelled."""

    def __init__(self, spark, home, tag=None, settings=None):
        self.spark = spark
        self.home = home  # a Warehouse passes on as it is
        self.settings = settings
        self.setting = setting(tag)
        self.path = None
        self.since = None
        self._jvm = None  # (pid, start time) of the JVM whose tasks write the files

    def start(self):
        if jar(self.settings) is None:
            return self
        pid = jvm_pid(self.spark, self.home)
        started = processes.start_time(pid) if pid else None
        if started is None:
            return self
        folder = Path(self.home) / LISTS
        access.private_dir(folder)
        self.since = time.time()
        path = folder / ("%d-%s-%d-%s.files" % (pid, started, self.since * 1000,
                                                uuid.uuid4().hex))
        path.touch(mode=0o600)
        self.spark.conf.set(self.setting, str(path))
        self.path = path
        self._jvm = (pid, started)
        return self

    def _close(self, keep_list=False):
        try:
            self.spark.conf.unset(self.setting)
        except Exception:  # a session whose JVM has gone
            pass
        if not keep_list:
            try:
                self.path.unlink()
            except OSError:
                pass
        self.path = None

    def listed(self):
        """Whether a task has listed a file."""
        try:
            return self.path is not None and self.path.stat().st_size > 0
        except OSError:
            return False

    def done(self):
        if self.path is not None:
            self._close()

    def undo(self, settle=10.0, quiet=0.2):
        """Removes the write's own files; returns (count, bytes).

        Tasks of a failed or cancelled job may still be ending after the call returned: the list is
        read again until every task that listed a file has marked its end and nothing new came for
        ``quiet`` seconds (up to ``settle`` seconds in all). A list that still grows stays for a
        later sweep; the session's later writes keep lists of their own."""
        if self.path is None:
            return 0, 0
        deadline = time.monotonic() + settle
        count, size = remove_listed(self.path, self.since)
        _wait_for_jobs(self.spark, settle)
        seen, still_since = None, time.monotonic()
        while True:
            text = _read(self.path)
            now = time.monotonic()
            if text != seen:
                seen, still_since = text, now
            elif now - still_since >= quiet and (not open_tasks(text) or
                                                 not processes.alive(*self._jvm)):
                more = remove_listed(self.path, self.since)
                self._close()
                return count + more[0], size + more[1]
            if now >= deadline:
                self._close(keep_list=True)
                return count, size
            time.sleep(0.05)


def _read(path):
    try:
        return Path(path).read_text(encoding="utf-8")
    except OSError:
        return ""


def open_tasks(text):
    """The tasks of a list that have listed a file and not marked their end."""
    begun, ended = set(), set()
    for line in text.splitlines():
        if line.startswith("+task "):
            begun.add(line[6:])
        elif line.startswith("-task "):
            ended.add(line[6:])
    return begun - ended


def _wait_for_jobs(spark, settle):
    """Waits up to ``settle`` seconds for the session's JVM to run no job, where it can tell."""
    try:
        tracker = spark.sparkContext.statusTracker()
    except Exception:  # Spark Connect: no tracker here; the tasks' marks in the list tell
        return

    def idle():
        try:
            return not tracker.getActiveJobsIds() and not tracker.getActiveStageIds()
        except Exception:
            return True

    wait_until(idle, settle, interval=0.05)


# --- a first write stopped before its catalog entry ----------------------------------------------

def table_folder(spark, database, table):
    """Where a new managed table of that name would go, as a local path (None when not local)."""
    name = "`%s`" % database.replace("`", "``") if database else "default"
    rows = spark.sql("DESCRIBE DATABASE %s" % name).collect()
    location = {row[0]: row[1] for row in rows}.get("Location")
    if not location:
        return None
    parsed = urlparse(location)
    if parsed.scheme not in ("", "file"):
        return None
    return Path(unquote(parsed.path)) / table.lower()


def recover_first_write(spark, home, database, table):
    """Before writing a table that the catalog lacks: a folder left at its location by a first write
    stopped before its catalog entry is registered when it holds a committed Delta table, or
    cleared when it holds no commit and nothing but files of ended writes. Returns a line saying
    what was done, or None."""
    quoted = ".".join("`%s`" % p.replace("`", "``") for p in ([database, table] if database
                                                               else [table]))
    # One quoted name: the database as a second argument is deprecated (a warning on stderr), and
    # a name unquoted is parsed (a name Spark refuses is the write's own failure, not this check's).
    if spark.catalog.tableExists(quoted):
        return None
    folder = table_folder(spark, database, table)
    try:
        if folder is None or not folder.is_dir():
            return None
    except OSError:  # a name too long for a file name: the write says so in its own words
        return None
    removed = sweep(home)
    log = folder / "_delta_log"
    commits = sorted(log.glob("*.json")) if log.is_dir() else []
    if commits:
        location = str(folder).replace("'", "\\'")
        spark.sql("CREATE TABLE %s USING delta LOCATION '%s'" % (quoted, location))
        version = int(commits[-1].name.split(".")[0])
        return ("found the Delta table of an earlier write at %s, complete up to version %d but "
                "not in the catalog (that write stopped before registering it): registered it as "
                "%s" % (folder, version, quoted))
    left = [p for p in folder.rglob("*") if p.is_file() and not p.name.endswith(".crc")]
    if left:
        return None  # files no ended write recorded: perhaps a write that is still running
    for path in sorted(folder.rglob("*"), key=lambda p: len(p.parts), reverse=True):
        (path.rmdir if path.is_dir() and not path.is_symlink() else path.unlink)()
    folder.rmdir()
    return ("cleared %s: an earlier first write of this table stopped before its first commit "
            "(%s of it removed)" % (folder, "1 file" if removed[0] == 1 else "%d files" % removed[0]))
